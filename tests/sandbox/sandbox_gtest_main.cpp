// main() of every test binary that runs in the machine sandbox: the guard
// comes before any test, so such a binary started on the host cannot mount,
// write or erase anything there.

#include <gtest/gtest.h>

#include "tests/sandbox/sandbox_test.h"

int main(int argc, char **argv)
{
    sandbox::RequireInside();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
