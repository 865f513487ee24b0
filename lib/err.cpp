#include "lib/tlibc.h"

#include <unistd.h>

#include <cstdio>

#include "lib/unique.h"

namespace {
thread_local TLIBC_ERR tErr{};
}

void TLIBCErrSet(int code, const char *file, int line)
{
    tErr = TLIBC_ERR{code, file, line};
}

int TLIBCErrGet()
{
    return tErr.code;
}

const char *TLIBCErrGetFile()
{
    return tErr.file;
}

int TLIBCErrGetLine()
{
    return tErr.line;
}

int TLIBCErrorLogSet(const char *path, const char *text)
{
    if (path == nullptr || text == nullptr) {
        TLIBC_ERR_SET(TLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    UniqueFile file(fopen(path, "a+e"));
    if (!file) {
        TLIBC_ERR_SET(TLIBC_ERR_OPEN_FAILED);
        return -1;
    }
    // The stream buffers the line, so the flush is where the bytes reach the
    // file: a full disk shows up there, not at fputs.
    if (fputs(text, file.get()) == EOF || fputc('\n', file.get()) == EOF || fflush(file.get()) != 0) {
        TLIBC_ERR_SET(TLIBC_ERR_WRITE_FAILED);
        return -1;
    }
    fsync(fileno(file.get()));
    return 0;
}
