// Windows code pages through iconv: the library's ANSI texts are in the
// current language's code page, its wide texts are UTF-16 (char16_t).
#pragma once

#include <cstddef>
#include <cstdint>

namespace osp {

// The iconv name of a code page ("CP1252"); false for 9999, "none".
bool IconvCodePageName(uint32_t a_u32CodePage, char* a_szName, size_t a_sizeName);

// Converts a_sizeIn bytes of code-page text to at most a_sizeOut UTF-16 units
// (no terminator added). Bytes the code page cannot decode become U+FFFD, as
// the platform's own conversion substitutes them. Answers the units written,
// or -1 when the code page has no converter or the result does not fit.
int64_t IconvCodePageToUtf16(uint32_t a_u32CodePage, const char* a_szIn, size_t a_sizeIn, char16_t* a_wszOut,
                             size_t a_sizeOut);

// Converts a_sizeIn UTF-16 units to at most a_sizeOut bytes of the code page
// (no terminator added); characters it lacks, and lone surrogates, become
// '?'. Answers the bytes written, or -1 as above.
int64_t IconvUtf16ToCodePage(uint32_t a_u32CodePage, const char16_t* a_wszIn, size_t a_sizeIn, char* a_szOut,
                             size_t a_sizeOut);

}  // namespace osp
