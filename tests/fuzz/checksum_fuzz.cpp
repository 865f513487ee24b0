// A patch's "checksum.tova": the input is the file, verified against a
// directory that holds one file of each kind the verifier tells apart, and
// gathered by path for a copy of part of the patch.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "lib/cksum/cksum.h"
#include "tests/fuzz/fuzz_machine.h"
#include "tests/sandbox/sandbox_test.h"
#include "updater/checksum_lines.h"

namespace {

constexpr const char *kDir = "/tmp/fuzz/patch";
constexpr const char *kChecksumFile = "/tmp/fuzz/patch/checksum.tova";
constexpr const char *kGathered = "/tmp/fuzz/gathered.tova";

// A regular file (read for its sample), an empty one, a FIFO and a link
// (never opened), a file below a directory, and a link that leads out.
void MakePatchDirectory()
{
    fuzz::Write(std::string(kDir) + "/hlx.img", "0123456789");
    fuzz::Write(std::string(kDir) + "/empty", "");
    fuzz::Write(std::string(kDir) + "/texts/enu/strings", "key=value\n");
    FUZZ_CHECK(mkfifo((std::string(kDir) + "/fifo").c_str(), 0644) == 0);
    FUZZ_CHECK(symlink("hlx.img", (std::string(kDir) + "/link").c_str()) == 0);
    FUZZ_CHECK(symlink("/etc/hostname", (std::string(kDir) + "/outside").c_str()) == 0);
}

// Every line gathered is a line of the input, a line feed added at its end
// when it had none.
bool GatheredFromInput(std::string_view input)
{
    for (const std::string &line : fuzz::Lines(sandbox::ReadFile(kGathered))) {
        const std::string bare = line.substr(0, line.size() - 1);
        if (input.find(line) == std::string::npos && !input.ends_with(bare))
            return false;
    }
    return true;
}

}  // namespace

void fuzz::Prepare()
{
    MakePatchDirectory();
}

void fuzz::Test(std::string_view input)
{
        fuzz::Write(kChecksumFile, input);

    const int loose = TOVACksumCheckDir(kDir);
    const int strict = TOVACksumCheckDirEx(kDir, 1);
    // The totals line only ever adds a requirement.
    if (strict == 0)
        FUZZ_CHECK(loose == 0);

    ChecksumLines lines(kGathered);
    for (const char *name : {"hlx.img", "texts", "fifo"}) {
        const ChecksumLines::Result result = lines.Collect(kChecksumFile, name);
        FUZZ_CHECK(result == ChecksumLines::kFound || result == ChecksumLines::kNoLine);
    }
    FUZZ_CHECK(lines.Finish());
    FUZZ_CHECK(GatheredFromInput(input));
}
