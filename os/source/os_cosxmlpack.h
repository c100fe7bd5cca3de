// The packed-token stream: a compact binary form of an element-and-text XML
// document. Names and texts found in a dictionary shared by both ends become
// 12-bit offsets into it, numbers take one to four bytes, and indentation,
// end-tag names and attributes are dropped. Only the element tree, the names
// and one value per leaf element survive.
#pragma once

#include <cstdint>

#include "os_cossts.h"

// The low 4 bits of a token's first byte.
enum EOSXMLPACKTOKEN : uint8_t {
  OS_XML_PACKTOKEN_TAG = 0,        // element with children, name follows
  OS_XML_PACKTOKEN_TAG_DICT = 1,   // the same, name from the dictionary
  OS_XML_PACKTOKEN_LEAF = 2,       // leaf element, name follows
  OS_XML_PACKTOKEN_LEAF_DICT = 3,  // the same, name from the dictionary
  OS_XML_PACKTOKEN_TAG_END = 4,    // closes the last open element with children
  OS_XML_PACKTOKEN_TEXT = 5,       // leaf value, text follows
  OS_XML_PACKTOKEN_TEXT_DICT = 6,  // leaf value from the dictionary
  OS_XML_PACKTOKEN_UINT8 = 7,      // 0 to 255
  OS_XML_PACKTOKEN_UINT16 = 8,     // to 65,535
  OS_XML_PACKTOKEN_UINT24 = 9,     // to 16,777,215
  OS_XML_PACKTOKEN_UINT32 = 10,    // larger positive
  OS_XML_PACKTOKEN_NEG8 = 11,      // -1 to -255, low byte
  OS_XML_PACKTOKEN_NEG16 = 12,     // to -65,535, low 16 bits
  OS_XML_PACKTOKEN_NEG24 = 13,     // to -16,777,215, low 24 bits
  OS_XML_PACKTOKEN_NEG32 = 14,     // smaller negative
  OS_XML_PACKTOKEN_INVALID = 15,
};

// Dictionary offsets fit in 12 bits.
constexpr uint32_t OS_XML_PACK_DICTIONARY_MAX = 4095;
// Open elements an unpacker follows.
constexpr int32_t OS_XML_PACK_DEPTH = 10;
// The unpacked text, its terminator included.
constexpr uint32_t OS_XML_UNPACK_SIZE = 65536;

// Packs a document. The dictionary is NUL-terminated words ending with an
// empty word, or NULL for none. True with the new stream in *a_ppu8Out (the
// caller frees it with OsMemFree) and its size; false with NULL and 0 when
// the document does not load, a name (64 bytes or more) or value (1,024 or
// more) is too long, a dictionary offset does not fit or the stream outgrows
// the document's size; false too when an out pointer is NULL.
bool OsXmlPack(uint8_t** a_ppu8Out, uint32_t* a_pu32Size, const char* a_szDocument, const char* a_pchDictionary);

// Unpacks a stream into tab-indented XML text (a new OS_XML_UNPACK_SIZE-byte
// block the caller frees with OsMemFree), starting at the indent given.
// False on a NULL argument or empty stream; false with *a_pszOut NULL on an
// invalid or cut-off token, a dictionary reference outside the dictionary,
// nesting deeper than OS_XML_PACK_DEPTH or a text that does not fit; false
// with the partial text kept when an end token or a leaf value has nothing
// open to close.
bool OsXmlUnpack(char** a_pszOut, const uint8_t* a_pu8Stream, uint32_t a_u32Length, const char* a_pchDictionary,
                 int32_t a_i32Indent);
