// The private block of COsJson: the UTF-16 copy of the text, the tree of
// positions into it, and the edit list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "os_cosjson.h"
#include "os_coslnk.h"

struct OsJsonNode {
  OsJsonNode* posjsonnodeNext;   // next member or element of the same parent
  OsJsonNode* posjsonnodeChild;  // first member or element
  EOSJSONTYPE eosjsontype;
  uint32_t u32NameStart;  // with its quotes; 0 and 0 without a name
  uint32_t u32NameLength;
  uint32_t u32ValueStart;  // a string with its quotes, a container bracket to bracket
  uint32_t u32ValueLength;
  uint32_t u32Flags;  // kNameEscaped
};

// The name holds an escape or a character outside ASCII: it is compared
// decoded.
constexpr uint32_t kNameEscaped = 1;
// The units of the name's delimiter at each end (0, 1 or 2) in these bits,
// so that a name of another length is passed over without reading it.
constexpr uint32_t kNameDelimiterShift = 1;
constexpr uint32_t kNameDelimiterMask = 3u << kNameDelimiterShift;

constexpr size_t kEditText = 128;

struct OsJsonEditItem {
  uint32_t u32Type;  // EOSJSONTYPE
  char16_t wszName[kEditText];
  char16_t wszValue[kEditText];
  char16_t* pwszLongValue;  // when the value does not fit wszValue
  COsLnk* poslnkChildren;   // members or elements of an object or array
};

namespace cosjson {

// Nodes come from a few large blocks owned by the document, not one tracked
// allocation each: a large document would fill the memory tracker's table.
struct NodeBlock {
  NodeBlock* pnodeblockNext;
  uint32_t u32Used;
  uint32_t u32Size;
  OsJsonNode aosjsonnode[1];
};

}  // namespace cosjson

class COsJsonImpl {
 public:
  char16_t* m_pwszText = nullptr;    // the document's text, NULL without one
  char16_t* m_pwszBuffer = nullptr;  // where it is held
  uint64_t m_u64Length = 0;
  OsJsonNode* m_posjsonnodeRoot = nullptr;
  COsLnk* m_poslnkEdit = nullptr;
  uint32_t m_u32SeparatorLength = 3;

  cosjson::NodeBlock* m_pnodeblock = nullptr;         // the first block
  cosjson::NodeBlock* m_pnodeblockCurrent = nullptr;  // the one nodes come from
  size_t m_sizeText = 0;                              // units m_pwszText holds
  // The last array element reached by index, so that a walk over an array
  // by rising indexes does not step from its start every time.
  const OsJsonNode* m_posjsonnodeArray = nullptr;
  const OsJsonNode* m_posjsonnodeElement = nullptr;
  uint32_t m_u32Element = 0;
  std::string m_strValue;  // Get's work text, kept for its capacity

  // A zeroed node; NULL when no block can be had.
  OsJsonNode* NewNode() {
    cosjson::NodeBlock* pblock = m_pnodeblockCurrent;
    if (pblock == nullptr || pblock->u32Used == pblock->u32Size) return NewBlockNode();
    OsJsonNode* pnode = &pblock->aosjsonnode[pblock->u32Used++];
    *pnode = OsJsonNode{};
    return pnode;
  }
  // The same from the next block, taken or made.
  OsJsonNode* NewBlockNode();
  // With a_bKeep the text buffer and the node blocks stay for the next
  // document (a caller loading one status body after another allocates
  // nothing).
  void FreeTree(bool a_bKeep);
  void FreeAll(bool a_bKeep);
};

namespace cosjson {

// Parses the text into a_pimpl's tree; false with the stop position.
bool Deserialize(COsJsonImpl* a_pimpl, uint32_t* a_pu32Position);

// Strict UTF-8 to UTF-16 with a terminator (a_pwsz holds a_sizeBytes + 1
// units); -1 when the text is not UTF-8.
int64_t Utf8ToText(const char* a_sz, size_t a_sizeBytes, char16_t* a_pwsz);

// The characters between a string's delimiters (or the whole name when it is
// unquoted); positions into the text.
inline void StringContent(const char16_t* a_pwszText, uint32_t a_u32Start, uint32_t a_u32Length, uint32_t* a_pu32Start,
                          uint32_t* a_pu32Length) {
  const char16_t* pwsz = a_pwszText + a_u32Start;
  uint32_t u32Delimiter = 0;
  if (a_u32Length >= 4 && pwsz[0] == '\\' && (pwsz[1] == '"' || pwsz[1] == '\'')) {
    u32Delimiter = 2;
  } else if (a_u32Length >= 2 && (pwsz[0] == '"' || pwsz[0] == '\'')) {
    u32Delimiter = 1;
  }
  *a_pu32Start = a_u32Start + u32Delimiter;
  *a_pu32Length = a_u32Length - 2 * u32Delimiter;
}

// The units Get answers for the node: a string's between its delimiters
// (to be decoded), every other value's as written.
inline void ValueUnits(const COsJsonImpl* a_pimpl, const OsJsonNode* a_pnode, uint32_t* a_pu32Start,
                       uint32_t* a_pu32Length) {
  if (a_pnode->eosjsontype == OS_JSONTYPE_STRING) {
    StringContent(a_pimpl->m_pwszText, a_pnode->u32ValueStart, a_pnode->u32ValueLength, a_pu32Start, a_pu32Length);
  } else {
    *a_pu32Start = a_pnode->u32ValueStart;
    *a_pu32Length = a_pnode->u32ValueLength;
  }
}

// UTF-16 to UTF-8 into a_pchOut, which holds at least 3 bytes per unit; with
// a_bDecode the JSON escapes are decoded (a \uXXXX surrogate pair as one
// character, a lone one as U+FFFD). Answers the bytes written.
size_t Utf8Into(const char16_t* a_pwsz, size_t a_sizeUnits, bool a_bDecode, char* a_pchOut);
// UTF-16 to UTF-8 appended to a_pstr; with a_bDecode the JSON escapes are
// decoded (a \uXXXX surrogate pair as one character, a lone one as U+FFFD).
void AppendUtf8(const char16_t* a_pwsz, size_t a_sizeUnits, bool a_bDecode, std::string* a_pstr);
// The value as Get answers it: a string decoded without its delimiters,
// everything else as written.
void ValueText(const COsJsonImpl* a_pimpl, const OsJsonNode* a_pnode, std::string* a_pstr);
// The name without its delimiters, decoded.
void NameText(const COsJsonImpl* a_pimpl, const OsJsonNode* a_pnode, std::string* a_pstr);
// JSON string escaping of a UTF-8 text: quote, backslash and every control
// character.
void AppendEscaped(const std::string& a_str, std::string* a_pstr);

// The edit list and the texts made from the tree (cosjson_write.cpp).
bool EditLoad(COsJsonImpl* a_pimpl);
void EditFree(COsLnk*& a_rposlnk);
bool EditAdd(COsJsonImpl* a_pimpl, const char* a_szPath, const char* a_szValue, EOSJSONTYPE a_eosjsontype);
bool EditMakeString(const COsJsonImpl* a_pimpl, char16_t** a_pwszText);
bool Xml(const COsJsonImpl* a_pimpl, char** a_pszXml, const char* a_szRootTag, const char* a_szWrapperTag,
         bool a_bStripTypes, int32_t a_i32Escape);
void Dump(const COsJsonImpl* a_pimpl, bool a_bPrint);

}  // namespace cosjson
