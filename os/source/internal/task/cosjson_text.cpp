// Texts out of the tree: UTF-16 to UTF-8 with the JSON escapes decoded, and
// the escaping that every written JSON string gets.
#include <cstring>

#include "internal/task/cosjson_impl.h"
#include "os_cosmem.h"

namespace cosjson {

namespace {

inline void PutCodePoint(uint32_t a_u32, std::string* a_pstr) {
  char ach[4];
  size_t size;
  if (a_u32 < 0x80) {
    a_pstr->push_back(static_cast<char>(a_u32));
    return;
  }
  if (a_u32 < 0x800) {
    ach[0] = static_cast<char>(0xC0 | (a_u32 >> 6));
    ach[1] = static_cast<char>(0x80 | (a_u32 & 0x3F));
    size = 2;
  } else if (a_u32 < 0x10000) {
    ach[0] = static_cast<char>(0xE0 | (a_u32 >> 12));
    ach[1] = static_cast<char>(0x80 | ((a_u32 >> 6) & 0x3F));
    ach[2] = static_cast<char>(0x80 | (a_u32 & 0x3F));
    size = 3;
  } else {
    ach[0] = static_cast<char>(0xF0 | (a_u32 >> 18));
    ach[1] = static_cast<char>(0x80 | ((a_u32 >> 12) & 0x3F));
    ach[2] = static_cast<char>(0x80 | ((a_u32 >> 6) & 0x3F));
    ach[3] = static_cast<char>(0x80 | (a_u32 & 0x3F));
    size = 4;
  }
  a_pstr->append(ach, size);
}

inline int HexValue(char16_t a_wch) {
  if (a_wch >= '0' && a_wch <= '9') return a_wch - '0';
  if (a_wch >= 'a' && a_wch <= 'f') return a_wch - 'a' + 10;
  if (a_wch >= 'A' && a_wch <= 'F') return a_wch - 'A' + 10;
  return -1;
}

// Four hex digits at a_pwsz (within a_sizeLeft units), or -1.
inline int32_t Hex4(const char16_t* a_pwsz, size_t a_sizeLeft) {
  if (a_sizeLeft < 4) return -1;
  int32_t i32 = 0;
  for (int i = 0; i < 4; ++i) {
    const int iDigit = HexValue(a_pwsz[i]);
    if (iDigit < 0) return -1;
    i32 = (i32 << 4) | iDigit;
  }
  return i32;
}

inline bool IsHigh(uint32_t a_u32) { return a_u32 >= 0xD800 && a_u32 <= 0xDBFF; }
inline bool IsLow(uint32_t a_u32) { return a_u32 >= 0xDC00 && a_u32 <= 0xDFFF; }

}  // namespace

void AppendUtf8(const char16_t* a_pwsz, size_t a_sizeUnits, bool a_bDecode, std::string* a_pstr) {
  a_pstr->reserve(a_pstr->size() + a_sizeUnits);
  size_t i = 0;
  while (i < a_sizeUnits) {
    // Plain ASCII runs go across in one append.
    size_t j = i;
    while (j < a_sizeUnits && a_pwsz[j] < 0x80 && !(a_bDecode && a_pwsz[j] == '\\')) ++j;
    if (j > i) {
      const size_t sizeOld = a_pstr->size();
      a_pstr->resize(sizeOld + (j - i));
      char* pch = &(*a_pstr)[sizeOld];
      for (size_t k = i; k < j; ++k) *pch++ = static_cast<char>(a_pwsz[k]);
      i = j;
      if (i >= a_sizeUnits) break;
    }
    uint32_t u32 = a_pwsz[i];
    if (u32 == '\\' && a_bDecode) {
      if (i + 1 >= a_sizeUnits) {
        a_pstr->push_back('\\');
        ++i;
        continue;
      }
      const char16_t wch = a_pwsz[i + 1];
      i += 2;
      switch (wch) {
        case 'b': a_pstr->push_back('\b'); continue;
        case 'f': a_pstr->push_back('\f'); continue;
        case 'n': a_pstr->push_back('\n'); continue;
        case 'r': a_pstr->push_back('\r'); continue;
        case 't': a_pstr->push_back('\t'); continue;
        case 'u': {
          const int32_t i32 = Hex4(a_pwsz + i, a_sizeUnits - i);
          if (i32 < 0) {
            a_pstr->append("\\u");
            continue;
          }
          i += 4;
          u32 = static_cast<uint32_t>(i32);
          if (IsHigh(u32) && i + 1 < a_sizeUnits && a_pwsz[i] == '\\' && a_pwsz[i + 1] == 'u') {
            const int32_t i32Low = Hex4(a_pwsz + i + 2, a_sizeUnits - i - 2);
            if (i32Low >= 0 && IsLow(static_cast<uint32_t>(i32Low))) {
              i += 6;
              PutCodePoint(0x10000 + ((u32 - 0xD800) << 10) + (static_cast<uint32_t>(i32Low) - 0xDC00), a_pstr);
              continue;
            }
          }
          PutCodePoint((IsHigh(u32) || IsLow(u32)) ? 0xFFFD : u32, a_pstr);
          continue;
        }
        default:
          // '"', '/' and '\\' stand for themselves; the reader let nothing
          // else through.
          PutCodePoint(wch, a_pstr);
          continue;
      }
    }
    ++i;
    if (IsHigh(u32) && i < a_sizeUnits && IsLow(a_pwsz[i])) {
      u32 = 0x10000 + ((u32 - 0xD800) << 10) + (a_pwsz[i] - 0xDC00u);
      ++i;
    } else if (IsHigh(u32) || IsLow(u32)) {
      u32 = 0xFFFD;
    }
    PutCodePoint(u32, a_pstr);
  }
}

void StringContent(const char16_t* a_pwszText, uint32_t a_u32Start, uint32_t a_u32Length, uint32_t* a_pu32Start,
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

void ValueText(const COsJsonImpl* a_pimpl, const OsJsonNode* a_pnode, std::string* a_pstr) {
  if (a_pnode->eosjsontype == OS_JSONTYPE_STRING) {
    uint32_t u32Start = 0, u32Length = 0;
    StringContent(a_pimpl->m_pwszText, a_pnode->u32ValueStart, a_pnode->u32ValueLength, &u32Start, &u32Length);
    AppendUtf8(a_pimpl->m_pwszText + u32Start, u32Length, true, a_pstr);
  } else {
    AppendUtf8(a_pimpl->m_pwszText + a_pnode->u32ValueStart, a_pnode->u32ValueLength, false, a_pstr);
  }
}

void NameText(const COsJsonImpl* a_pimpl, const OsJsonNode* a_pnode, std::string* a_pstr) {
  if (a_pnode->u32NameLength == 0) return;
  uint32_t u32Start = 0, u32Length = 0;
  StringContent(a_pimpl->m_pwszText, a_pnode->u32NameStart, a_pnode->u32NameLength, &u32Start, &u32Length);
  AppendUtf8(a_pimpl->m_pwszText + u32Start, u32Length, true, a_pstr);
}

void AppendEscaped(const std::string& a_str, std::string* a_pstr) {
  static const char s_achHex[] = "0123456789abcdef";
  for (const char ch : a_str) {
    const unsigned char uch = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': a_pstr->append("\\\""); break;
      case '\\': a_pstr->append("\\\\"); break;
      case '\b': a_pstr->append("\\b"); break;
      case '\f': a_pstr->append("\\f"); break;
      case '\n': a_pstr->append("\\n"); break;
      case '\r': a_pstr->append("\\r"); break;
      case '\t': a_pstr->append("\\t"); break;
      default:
        if (uch < 0x20 || uch == 0x7F) {
          const char ach[] = {'\\', 'u', '0', '0', s_achHex[uch >> 4], s_achHex[uch & 0xF]};
          a_pstr->append(ach, sizeof(ach));
        } else {
          a_pstr->push_back(ch);
        }
    }
  }
}

}  // namespace cosjson

// ---------------------------------------------------------------- the nodes

OsJsonNode* COsJsonImpl::NewNode() {
  cosjson::NodeBlock* pblock = m_pnodeblock;
  if (pblock == nullptr || pblock->u32Used == pblock->u32Size) {
    // Blocks grow with the document: a small text takes one small block.
    const uint32_t u32Size = pblock == nullptr ? 64u : (pblock->u32Size < 65536u ? pblock->u32Size * 4u : 65536u);
    const size_t sizeBytes = sizeof(cosjson::NodeBlock) + (u32Size - 1) * sizeof(OsJsonNode);
    auto* pblockNew =
        static_cast<cosjson::NodeBlock*>(OsMemAlloc(sizeBytes, __FILE__, __LINE__, OS_LOG_MEM, true, "OsJsonNode"));
    if (pblockNew == nullptr) return nullptr;
    pblockNew->pnodeblockNext = pblock;
    pblockNew->u32Used = 0;
    pblockNew->u32Size = u32Size;
    m_pnodeblock = pblock = pblockNew;
  }
  OsJsonNode* pnode = &pblock->aosjsonnode[pblock->u32Used++];
  std::memset(pnode, 0, sizeof(*pnode));
  return pnode;
}

void COsJsonImpl::FreeTree() {
  while (m_pnodeblock != nullptr) {
    cosjson::NodeBlock* pblock = m_pnodeblock;
    m_pnodeblock = pblock->pnodeblockNext;
    OsMemFree(pblock, __FILE__, __LINE__, OS_LOG_MEM, true);
  }
  m_posjsonnodeRoot = nullptr;
  m_posjsonnodeArray = nullptr;
  m_posjsonnodeElement = nullptr;
  m_u32Element = 0;
}
