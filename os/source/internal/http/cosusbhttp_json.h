// The values the event channel puts into the JSON texts it writes (events
// records, request bodies) come from scanners and users: each is escaped
// before it goes in, so that it can neither end its string nor add a key,
// and the text stays UTF-8 that every JSON reader takes.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace cosusbhttp {

// The text as the inside of a JSON string: quote, backslash and every
// control character escaped, valid UTF-8 kept, and each byte of 0x80 and
// above that is not part of valid UTF-8 escaped as \u00XX (read as
// Latin-1). NULL gives an empty text.
std::string JsonEscaped(const char* a_szValue);

// The same into a buffer, zero-terminated; false (buffer cleared) when it
// does not fit.
bool JsonEscape(const char* a_szValue, char* a_szBuffer, size_t a_sizeBuffer);

// One member at the top level of a JSON object.
struct JsonMember {
  std::string strName;  // decoded (escapes resolved, UTF-8)
  // The member as written, with the white space around it, its strings
  // made safe: control characters escaped, bytes that are not UTF-8 as
  // \u00XX, a lone surrogate escape as \ufffd.
  std::string strText;
};

// Whether the a_sizeText bytes are exactly one JSON object, white space
// around it allowed; with a_pvecmembers its top-level members in order.
// Anything else is refused: a text cut short, trailing text, a NUL byte,
// a name or string not in double quotes, nesting deeper than the library's
// reader takes or a number it refuses (a zero with a fraction and an
// exponent, 0.5e3). Strings may hold control characters and bytes that are not
// UTF-8 (made safe in the member texts).
bool SplitJsonObject(const char* a_szText, size_t a_sizeText, std::vector<JsonMember>* a_pvecmembers);

}  // namespace cosusbhttp
