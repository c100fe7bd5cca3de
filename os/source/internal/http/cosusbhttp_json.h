// The values the event channel puts into the JSON texts it writes (events
// records, request bodies) come from scanners and users: each is escaped
// before it goes in, so that it can neither end its string nor add a key.
#pragma once

#include <cstddef>
#include <string>

namespace cosusbhttp {

// The text as the inside of a JSON string (quote, backslash and every
// control character escaped; other bytes, UTF-8 included, unchanged).
// NULL gives an empty text.
std::string JsonEscaped(const char* a_szValue);

// The same into a buffer, zero-terminated; false (buffer cleared) when it
// does not fit.
bool JsonEscape(const char* a_szValue, char* a_szBuffer, size_t a_sizeBuffer);

}  // namespace cosusbhttp
