// Text-level XML helpers: plain substring searches over a text, no tree.
// Nesting, attributes and entities are not considered; a tag is found
// wherever its exact text occurs. No state, no lock, no allocation.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os_cossts.h"

// True when the pattern occurs; a maximum of 0 or more searches only the
// first that many bytes, a negative one the whole text.
bool OsXmlContains(const char* a_szXml, const char* a_szPattern, int32_t a_i32Max);
// True when both occur (the second is looked for first).
bool OsXmlContainsBoth(const char* a_szXml, const char* a_szFirst, const char* a_szSecond, int32_t a_i32Max);

// The value between the first opening tag and the first closing tag after
// it ("<status>", "</status>"). Size 0 is unbounded; a value of size bytes or
// more is refused. The unwrap flag removes a CDATA wrapper, the re-wrap flag
// puts the tags back around the value (needs a size). When the output is the
// text itself, the value is moved to its front: a CDATA wrapper is always
// removed, and a missing, empty or oversized value empties the text and
// answers false.
bool OsXmlGetTagData(const char* a_szXml, const char* a_szOpen, const char* a_szClose, char* a_szOut, size_t a_sizeOut,
                     uint8_t a_u8Unwrap, uint8_t a_u8Rewrap);
// The same on UTF-16 texts without re-wrapping: a missing tag or an empty
// value answers true with an empty output; only an oversized value (size in
// UTF-16 units) answers false.
bool OsXmlGetTagDataW(const char16_t* a_wszXml, const char16_t* a_wszOpen, const char16_t* a_wszClose,
                      char16_t* a_wszOut, size_t a_sizeOut, uint8_t a_u8Unwrap);
// Replaces the value of the first element in place (the text holds
// a_sizeXml bytes). False when the element is missing (text unchanged); true
// otherwise, even when the new text did not fit (then logged and unchanged).
bool OsXmlSetTagData(char* a_szXml, size_t a_sizeXml, const char* a_szOpen, const char* a_szClose,
                     const char* a_szValue);
// Finds the first item of a list whose key element equals the key value and
// that holds the required element (either may be NULL). Names are bare
// ("list", not "<list>"). The answer range covers the item's whole line or
// lines: the blanks in front, the item, the blanks and one line end behind.
// OS_STS_SUCCESS found, OS_STS_FAIL list or an item's closing tag missing,
// OS_STS_ENDOFLIST no matching item.
EOSSTS OsXmlFindListItem(const char** a_pszStart, int32_t* a_pi32Length, const char* a_szXml, const char* a_szList,
                         const char* a_szItem, const char* a_szKey, const char* a_szKeyValue, const char* a_szRequired);
// The id, reply and bytes values of a task envelope's start tag.
bool OsXmlTaskGetId(const char* a_szXml, uint64_t* a_pu64Id);
bool OsXmlTaskGetReply(const char* a_szXml, uint64_t* a_pu64Reply);
bool OsXmlTaskGetBytes(const char* a_szXml, uint64_t* a_pu64Bytes);
