// The exchange with a chip's GPIO lines: a command word written to the
// driver's file, the driver's answer read back from the same file.
#include <cstdio>
#include <cstdlib>

#include "ebox/ebox.h"
#include "lib/tlibc.h"
#include "lib/unique.h"

int TOVAEBoxGpioCmdWrite(const char *path, uint32_t command)
{
    if (path == nullptr)
        return 0;
    UniqueFile file(fopen(path, "we"));
    if (!file)
        return 0;
    const bool printed = fprintf(file.get(), "0x%x", command) > 0;
    // The driver takes the text when the stream is flushed: a command it
    // refuses fails the close, not the print.
    return printed && fclose(file.release()) == 0 ? 1 : 0;
}

int TOVAEBoxGpioReplyGet(const char *path, uint32_t *value)
{
    if (path == nullptr || value == nullptr)
        return 0;
    char reply[TOVA_EBOX_GPIO_SIZE] = {};
    if (TLIBCFileGetKeyValue(path, TOVA_EBOX_KEY_GPIO, reply, sizeof reply, 0) <= 0)
        return 0;
    *value = static_cast<uint32_t>(strtoul(reply, nullptr, 16));
    return 1;
}
