// The text of one cached profile: its lines, each ended by one NUL, empty
// lines dropped; the first empty line (a lone NUL) ends the text and every
// byte after it is zero. These functions never write past the area they are
// given and leave the text unchanged when a change does not fit.
#pragma once

#include <cstddef>

#include "os_cossts.h"

namespace coscfgprofile {

// The text area of one cache entry.
constexpr size_t kTextSize = 8192;

// Rewrites raw file bytes in place into lines: carriage returns and NUL bytes
// dropped, each line feed ending a line, empty lines dropped, and every UTF-8
// byte-order mark at the start of the resulting text skipped. The buffer must hold a_sizeRaw + 2 bytes.
// Answers the length used (the end marker sits at that offset).
size_t TextParse(char* a_pcText, size_t a_sizeRaw);
// The length used, up to the end marker; never beyond a_sizeText - 1.
size_t TextLength(const char* a_pcText, size_t a_sizeText);
// The length of the longest run of whole lines that leaves room for the end
// marker in an area of a_sizeText bytes.
size_t TextFit(const char* a_pcText, size_t a_sizeUsed, size_t a_sizeText);

// The value of a key in a section, or for a key "@N" the text after the
// first "=" of the N-th line after the header. Points into the text.
bool TextRead(const char* a_pcText, size_t a_sizeText, const char* a_szSection, const char* a_szKey,
              const char** a_ppcValue);
// Sets a key: replaces the value of its line, else adds a line after the
// section's last key line (or after its header), else appends the section.
// OS_STS_SUCCESS, or OS_STS_FAIL when the result would not fit (nothing
// changed).
EOSSTS TextWrite(char* a_pcText, size_t a_sizeText, const char* a_szSection, const char* a_szKey,
                 const char* a_szValue);
// Removes the key's line from the section. Answers true when the text must
// be written back: a line went, or the search ran to the end of the text.
bool TextDeleteKey(char* a_pcText, size_t a_sizeText, const char* a_szSection, const char* a_szKey);
// The file form: every line followed by CR LF, a blank line before each
// section header after the first and before a line that is neither a key
// line nor a header but follows a key line. Answers the length of the form;
// it is written (with a NUL) only when a_sizeOut holds it and the NUL.
size_t TextSerialise(const char* a_pcText, size_t a_sizeText, char* a_pcOut, size_t a_sizeOut);

// A key a profile line can hold and a read can find: not empty, no "=", CR
// or LF, not beginning with "[" or ";" (which would make a header or a
// comment), and not "@" with digits only (which reads a line by its index).
bool TextKeyValid(const char* a_szKey);
// A section or value that stays on one line: no CR or LF.
bool TextLineValid(const char* a_sz);

}  // namespace coscfgprofile
