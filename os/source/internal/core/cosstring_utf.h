// UTF-8 and UTF-16 conversions private to the text functions: the wide texts
// of the library are char16_t, and their messages print as UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace cosstring {

size_t WcsLen(const char16_t* a_wsz);
size_t WcsNLen(const char16_t* a_wsz, size_t a_sizeMax);

// A wide text as UTF-8, at most a_sizeMax units of it; a lone surrogate
// becomes U+FFFD. NULL gives the empty text.
std::string Utf16ToUtf8(const char16_t* a_wsz, size_t a_sizeMax = SIZE_MAX);

// Appends the code point (at most U+10FFFF) as UTF-8.
void AppendUtf8(std::string& a_str, uint32_t a_u32);

// Decodes one code point of strict UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF). Answers the bytes used, or 0 for a bad sequence.
size_t Utf8Decode(const char* a_sz, uint32_t* a_pu32CodePoint);
// The same for a text of a_sizeLeft bytes that need not end in a NUL.
size_t Utf8Decode(const char* a_pch, size_t a_sizeLeft, uint32_t* a_pu32CodePoint);

// The UTF-16 units of a UTF-8 text, or -1 when the text is not UTF-8.
int64_t Utf8WideLength(const char* a_sz);

}  // namespace cosstring
