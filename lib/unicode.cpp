// Upper-casing and case-blind comparison of UTF-8 text through ICU, in the
// root locale so that the result never depends on the machine's language.
#include <unicode/ucol.h>
#include <unicode/ustring.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "lib/tlibc.h"

namespace {

// The root locale: no language's special casing rules (Turkish dotless i...).
constexpr const char *kRootLocale = "";

UCollator *gCollator = nullptr;

template <typename T>
struct FreeDeleter {
    void operator()(T *p) const { std::free(p); }
};
template <typename T>
using HeapBuffer = std::unique_ptr<T, FreeDeleter<T>>;

// A heap buffer of `count` elements; the conversions below size their
// buffers from the text's length, so an absurd length is out of memory
// rather than an overflowed size.
template <typename T>
HeapBuffer<T> AllocUnits(int64_t count)
{
    if (count <= 0 || count > INT_MAX)
        return HeapBuffer<T>();
    return HeapBuffer<T>(static_cast<T *>(std::malloc(static_cast<size_t>(count) * sizeof(T))));
}

// src as UTF-16 in a heap buffer; its length in *len. NULL after storing the
// code on failure.
HeapBuffer<UChar> ToUtf16(const char *src, int *len)
{
    const int64_t capacity = 2 * static_cast<int64_t>(std::strlen(src)) + 1;
    HeapBuffer<UChar> buf = AllocUnits<UChar>(capacity);
    if (!buf) {
        TLIBC_ERR_SET(TLIBC_ERR_OUT_OF_MEMORY);
        return buf;
    }
    UErrorCode status = U_ZERO_ERROR;
    u_strFromUTF8(buf.get(), static_cast<int32_t>(capacity), len, src, -1, &status);
    if (U_FAILURE(status)) {
        TLIBC_ERR_SET(TLIBC_ERR_UNICODE);
        buf.reset();
    }
    return buf;
}

// The upper-case form of src (UTF-8) as UTF-16; its length in *len.
HeapBuffer<UChar> UpperUtf16(const char *src, int *len)
{
    int utf16Len = 0;
    HeapBuffer<UChar> utf16 = ToUtf16(src, &utf16Len);
    if (!utf16)
        return utf16;
    const int64_t capacity = 2 * static_cast<int64_t>(utf16Len) + 1;
    HeapBuffer<UChar> upper = AllocUnits<UChar>(capacity);
    if (!upper) {
        TLIBC_ERR_SET(TLIBC_ERR_OUT_OF_MEMORY);
        return upper;
    }
    UChar *raw = upper.release();
    *len = TLIBCUnicodeUtf16StrUpper(utf16.get(), &raw, static_cast<int>(capacity));
    upper.reset(raw);
    if (*len < 0)
        upper.reset();
    return upper;
}

int CaseUpper(UChar *dst, int capacity, const UChar *src, UErrorCode *status)
{
    return u_strToUpper(dst, capacity, src, -1, kRootLocale, status);
}

}  // namespace

UCollator *TLIBCUnicodeOpenCollator()
{
    if (gCollator != nullptr)
        return gCollator;
    UErrorCode status = U_ZERO_ERROR;
    UCollator *collator = ucol_open(kRootLocale, &status);
    if (U_FAILURE(status) || collator == nullptr) {
        TLIBC_ERR_SET(TLIBC_ERR_OPEN_FAILED);
        return nullptr;
    }
    gCollator = collator;
    return gCollator;
}

int TLIBCUnicodeUtf16StrUpper(const UChar *src, UChar **dst, int capacity)
{
    if (src == nullptr || dst == nullptr || capacity <= 0) {
        TLIBC_ERR_SET(TLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    UErrorCode status = U_ZERO_ERROR;
    int len = CaseUpper(*dst, capacity, src, &status);
    // A result that exactly fills the buffer is only a warning to ICU, but it
    // leaves no room for the NUL: grow for that too.
    if (U_SUCCESS(status) && len < capacity)
        return len;
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) {
        TLIBC_ERR_SET(TLIBC_ERR_UNICODE);
        return -1;
    }
    if (len >= INT_MAX) {
        TLIBC_ERR_SET(TLIBC_ERR_OUT_OF_MEMORY);
        return -1;
    }
    auto *grown = static_cast<UChar *>(std::realloc(*dst, (static_cast<size_t>(len) + 1) * sizeof(UChar)));
    if (grown == nullptr) {
        TLIBC_ERR_SET(TLIBC_ERR_OUT_OF_MEMORY);
        return -1;
    }
    *dst = grown;
    status = U_ZERO_ERROR;
    len = CaseUpper(*dst, len + 1, src, &status);
    if (U_FAILURE(status)) {
        TLIBC_ERR_SET(TLIBC_ERR_UNICODE);
        return -1;
    }
    return len;
}

int TLIBCUnicodeUtf8StrUpper(const char *src, char *dst, int size)
{
    if (src == nullptr || size < 0 || (size > 0 && dst == nullptr)) {
        TLIBC_ERR_SET(TLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    if (src[0] == '\0') {
        if (size > 0)
            dst[0] = '\0';
        return 0;
    }
    int upperLen = 0;
    HeapBuffer<UChar> upper = UpperUtf16(src, &upperLen);
    if (!upper)
        return -1;
    const int64_t capacity = 6 * static_cast<int64_t>(upperLen) + 1;
    HeapBuffer<char> utf8 = AllocUnits<char>(capacity);
    if (!utf8) {
        TLIBC_ERR_SET(TLIBC_ERR_OUT_OF_MEMORY);
        return -1;
    }
    int utf8Len = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strToUTF8(utf8.get(), static_cast<int32_t>(capacity), &utf8Len, upper.get(), upperLen, &status);
    if (U_FAILURE(status)) {
        TLIBC_ERR_SET(TLIBC_ERR_UNICODE);
        return -1;
    }
    if (size > 0) {
        if (utf8Len < size)
            std::memcpy(dst, utf8.get(), static_cast<size_t>(utf8Len) + 1);
        else
            dst[0] = '\0';
    }
    return utf8Len;
}

int TLIBCUnicodeUtf8StrCaseCmp(const char *a, const char *b)
{
    if (a == nullptr || b == nullptr) {
        TLIBC_ERR_SET(TLIBC_ERR_BAD_PARAMETER);
        return -2;
    }
    UCollator *collator = TLIBCUnicodeOpenCollator();
    if (collator == nullptr)
        return -2;
    int lenA = 0;
    int lenB = 0;
    HeapBuffer<UChar> upperA = UpperUtf16(a, &lenA);
    if (!upperA)
        return -2;
    HeapBuffer<UChar> upperB = UpperUtf16(b, &lenB);
    if (!upperB)
        return -2;
    switch (ucol_strcoll(collator, upperA.get(), lenA, upperB.get(), lenB)) {
    case UCOL_LESS:
        return -1;
    case UCOL_GREATER:
        return 1;
    default:
        return 0;
    }
}
