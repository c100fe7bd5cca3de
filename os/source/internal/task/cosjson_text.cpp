// Texts out of the tree: UTF-16 to UTF-8 with the JSON escapes decoded, and
// the escaping that every written JSON string gets.
#include <cstring>

#include "internal/core/cosstring_utf.h"
#include "internal/task/cosjson_impl.h"
#include "os_cosmem.h"

namespace cosjson {

namespace {

// Writes one to four bytes and answers the position behind them; no terminator is added. U+20AC
// takes the three-byte branch and gives E2 82 AC.
inline char* PutCodePoint(uint32_t a_u32, char* a_pch) {
  if (a_u32 < 0x80) {
    *a_pch++ = static_cast<char>(a_u32);
  } else if (a_u32 < 0x800) {
    *a_pch++ = static_cast<char>(0xC0 | (a_u32 >> 6));
    *a_pch++ = static_cast<char>(0x80 | (a_u32 & 0x3F));
  } else if (a_u32 < 0x10000) {
    *a_pch++ = static_cast<char>(0xE0 | (a_u32 >> 12));
    *a_pch++ = static_cast<char>(0x80 | ((a_u32 >> 6) & 0x3F));
    *a_pch++ = static_cast<char>(0x80 | (a_u32 & 0x3F));
  } else {
    *a_pch++ = static_cast<char>(0xF0 | (a_u32 >> 18));
    *a_pch++ = static_cast<char>(0x80 | ((a_u32 >> 12) & 0x3F));
    *a_pch++ = static_cast<char>(0x80 | ((a_u32 >> 6) & 0x3F));
    *a_pch++ = static_cast<char>(0x80 | (a_u32 & 0x3F));
  }
  return a_pch;
}

inline int HexValue(char16_t a_wch) {
  if (a_wch >= '0' && a_wch <= '9') return a_wch - '0';
  if (a_wch >= 'a' && a_wch <= 'f') return a_wch - 'a' + 10;
  if (a_wch >= 'A' && a_wch <= 'F') return a_wch - 'A' + 10;
  return -1;
}

// Four hex digits at a_pwsz (within a_sizeLeft units), or -1.
inline int32_t Hex4(const char16_t* a_pwsz, size_t a_sizeLeft) {
  // Tested before any digit is read, since the range need not be followed by a terminator.
  if (a_sizeLeft < 4) return -1;
  int32_t i32 = 0;
  for (int i = 0; i < 4; ++i) {
    const int iDigit = HexValue(a_pwsz[i]);
    if (iDigit < 0) return -1;
    // Each digit shifts the earlier ones up by four bits: 00e9 goes 0, 0, 0xE, 0xE9.
    i32 = (i32 << 4) | iDigit;
  }
  return i32;
}

inline bool IsHigh(uint32_t a_u32) { return a_u32 >= 0xD800 && a_u32 <= 0xDBFF; }
inline bool IsLow(uint32_t a_u32) { return a_u32 >= 0xDC00 && a_u32 <= 0xDFFF; }

}  // namespace

// Three bytes per unit are enough: a unit outside the surrogates gives at most three, a pair gives
// four for two units, and an escape is longer than what it decodes to.
size_t Utf8Into(const char16_t* a_pwsz, size_t a_sizeUnits, bool a_bDecode, char* a_pchOut) {
  char* pch = a_pchOut;
  size_t i = 0;
  while (i < a_sizeUnits) {
    // Four ASCII units at a time, none of them a backslash.
    if (i + 4 <= a_sizeUnits) {
      uint64_t u64;
      // Copied instead of read through a cast pointer, because a_pwsz + i need not be aligned for
      // eight bytes.
      std::memcpy(&u64, a_pwsz + i, 8);
      // A unit that is a backslash becomes a zero lane. Subtracting one from each lane then sets
      // the top bit of a lane that was zero: 0x0000 gives 0xFFFF, while A gives 0x1D and then
      // 0x1C.
      const uint64_t u64Slash = u64 ^ 0x005C005C005C005Cull;
      const bool bSlash = ((u64Slash - 0x0001000100010001ull) & ~u64Slash & 0x8000800080008000ull) != 0;
      // The mask is zero when all four units are below 0x80. Otherwise one character goes through
      // the slow path below and the next round tries four units again.
      if ((u64 & 0xFF80FF80FF80FF80ull) == 0 && !(a_bDecode && bSlash)) {
        pch[0] = static_cast<char>(a_pwsz[i]);
        pch[1] = static_cast<char>(a_pwsz[i + 1]);
        pch[2] = static_cast<char>(a_pwsz[i + 2]);
        pch[3] = static_cast<char>(a_pwsz[i + 3]);
        pch += 4;
        i += 4;
        continue;
      }
    }
    uint32_t u32 = a_pwsz[i];
    if (u32 < 0x80 && !(a_bDecode && u32 == '\\')) {
      *pch++ = static_cast<char>(u32);
      ++i;
      continue;
    }
    // Reached with a backslash only when decoding, since the test above has copied it otherwise.
    if (u32 == '\\') {
      if (i + 1 >= a_sizeUnits) {
        *pch++ = '\\';
        ++i;
        continue;
      }
      const char16_t wch = a_pwsz[i + 1];
      i += 2;
      switch (wch) {
        case 'b': *pch++ = '\b'; continue;
        case 'f': *pch++ = '\f'; continue;
        case 'n': *pch++ = '\n'; continue;
        case 'r': *pch++ = '\r'; continue;
        case 't': *pch++ = '\t'; continue;
        case 'u': {
          const int32_t i32 = Hex4(a_pwsz + i, a_sizeUnits - i);
          if (i32 < 0) {
            *pch++ = '\\';
            *pch++ = 'u';
            continue;
          }
          i += 4;
          u32 = static_cast<uint32_t>(i32);
          if (IsHigh(u32) && i + 1 < a_sizeUnits && a_pwsz[i] == '\\' && a_pwsz[i + 1] == 'u') {
            const int32_t i32Low = Hex4(a_pwsz + i + 2, a_sizeUnits - i - 2);
            if (i32Low >= 0 && IsLow(static_cast<uint32_t>(i32Low))) {
              i += 6;
              pch = PutCodePoint(0x10000 + ((u32 - 0xD800) << 10) + (static_cast<uint32_t>(i32Low) - 0xDC00), pch);
              continue;
            }
          }
          // Here i stands behind the first escape only, so a second escape that did not complete a
          // pair is decoded by itself in the next round.
          pch = PutCodePoint((IsHigh(u32) || IsLow(u32)) ? 0xFFFD : u32, pch);
          continue;
        }
        default:
          // '"', '/' and '\' stand for themselves; the reader let nothing
          // else through.
          pch = PutCodePoint(wch, pch);
          continue;
      }
    }
    ++i;
    // The same joining for surrogates that stand in the text as units instead of escapes. This
    // also serves calls without decoding.
    if (IsHigh(u32) && i < a_sizeUnits && IsLow(a_pwsz[i])) {
      u32 = 0x10000 + ((u32 - 0xD800) << 10) + (a_pwsz[i] - 0xDC00u);
      ++i;
    } else if (IsHigh(u32) || IsLow(u32)) {
      u32 = 0xFFFD;
    }
    pch = PutCodePoint(u32, pch);
  }
  return static_cast<size_t>(pch - a_pchOut);
}

void AppendUtf8(const char16_t* a_pwsz, size_t a_sizeUnits, bool a_bDecode, std::string* a_pstr) {
  const size_t sizeOld = a_pstr->size();
  // Grown to the worst case first, so that Utf8Into can write without checks, then cut to the
  // bytes written. What a_pstr held before stays in front.
  a_pstr->resize(sizeOld + 3 * a_sizeUnits);
  a_pstr->resize(sizeOld + Utf8Into(a_pwsz, a_sizeUnits, a_bDecode, a_pstr->data() + sizeOld));
}

// A UTF-8 sequence never gives more units than it has bytes (four bytes give two units), so
// a_sizeBytes units and the terminator are enough.
int64_t Utf8ToText(const char* a_sz, size_t a_sizeBytes, char16_t* a_pwsz) {
  size_t sizeUnits = 0;
  size_t i = 0;
  while (i < a_sizeBytes) {
    // Eight ASCII bytes at a time.
    uint64_t u64 = 0;
    // The copy runs only when eight bytes are left; the mask then tests the top bit of each of
    // them.
    if (i + 8 <= a_sizeBytes && (std::memcpy(&u64, a_sz + i, 8), (u64 & 0x8080808080808080ull) == 0)) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
      // Each byte to a unit, four to a word.
      auto Widen = [](uint64_t a_u64) {
        // Spreads four bytes in two steps. For ABCD, 0x44434241 becomes 0x0000444300004241 and
        // then 0x0044004300420041, which lies in memory as the units A, B, C, D.
        a_u64 = (a_u64 | (a_u64 << 16)) & 0x0000FFFF0000FFFFull;
        return (a_u64 | (a_u64 << 8)) & 0x00FF00FF00FF00FFull;
      };
      const uint64_t au64[2] = {Widen(u64 & 0xFFFFFFFFull), Widen(u64 >> 32)};
      std::memcpy(a_pwsz + sizeUnits, au64, sizeof(au64));
#else
      for (int k = 0; k < 8; ++k) a_pwsz[sizeUnits + k] = static_cast<unsigned char>(a_sz[i + k]);
#endif
      sizeUnits += 8;
      i += 8;
      continue;
    }
    const unsigned char uch = static_cast<unsigned char>(a_sz[i]);
    if (uch < 0x80) {
      a_pwsz[sizeUnits++] = uch;
      ++i;
      continue;
    }
    uint32_t u32 = 0;
    const size_t size = cosstring::Utf8Decode(a_sz + i, &u32);
    // The buffer is left partly filled and without a terminator, so a caller must not use it after
    // -1.
    if (size == 0) return -1;
    i += size;
    if (u32 >= 0x10000) {
      // The reverse of the joining in Utf8Into: U+1F600 leaves 0xF600, whose upper ten bits give
      // D83D and lower ten DE00.
      u32 -= 0x10000;
      a_pwsz[sizeUnits++] = static_cast<char16_t>(0xD800 + (u32 >> 10));
      a_pwsz[sizeUnits++] = static_cast<char16_t>(0xDC00 + (u32 & 0x3FF));
    } else {
      a_pwsz[sizeUnits++] = static_cast<char16_t>(u32);
    }
  }
  a_pwsz[sizeUnits] = 0;
  return static_cast<int64_t>(sizeUnits);
}

void ValueText(const COsJsonImpl* a_pimpl, const OsJsonNode* a_pnode, std::string* a_pstr) {
  uint32_t u32Start = 0, u32Length = 0;
  ValueUnits(a_pimpl, a_pnode, &u32Start, &u32Length);
  // Appends without clearing a_pstr first. A container gives its whole text from bracket to
  // bracket, children included.
  AppendUtf8(a_pimpl->m_pwszText + u32Start, u32Length, a_pnode->eosjsontype == OS_JSONTYPE_STRING, a_pstr);
}

void NameText(const COsJsonImpl* a_pimpl, const OsJsonNode* a_pnode, std::string* a_pstr) {
  // Array elements and the root have no name, so nothing is appended for them.
  if (a_pnode->u32NameLength == 0) return;
  uint32_t u32Start = 0, u32Length = 0;
  StringContent(a_pimpl->m_pwszText, a_pnode->u32NameStart, a_pnode->u32NameLength, &u32Start, &u32Length);
  AppendUtf8(a_pimpl->m_pwszText + u32Start, u32Length, true, a_pstr);
}

void AppendEscaped(const std::string& a_str, std::string* a_pstr) {
  static const char s_achHex[] = "0123456789abcdef";
  for (const char ch : a_str) {
    // The unsigned value is needed for the range test, as char may be signed and a UTF-8 byte
    // above 0x7F would then count as below 0x20. Such bytes are copied unchanged, which keeps
    // their sequences whole.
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

OsJsonNode* COsJsonImpl::NewBlockNode() {
  // NewNode comes here when there is no current block or it is full. The block that follows the
  // current one is taken if there is one, otherwise a new one is made and linked at the end.
  cosjson::NodeBlock* pblock = m_pnodeblockCurrent;
  if (pblock != nullptr) {
    // The blocks of an earlier document are used again before new ones.
    pblock = pblock->pnodeblockNext;
    // FreeTree resets the count of the first block only, so a later block still carries the count
    // of the earlier document until it is reached here.
    if (pblock != nullptr) pblock->u32Used = 0;
  }
  if (pblock == nullptr) {
    // Blocks grow with the document: a small text takes one small block.
    const uint32_t u32Last = m_pnodeblockCurrent == nullptr ? 0 : m_pnodeblockCurrent->u32Size;
    // The sizes run 64, 256, 1024, 4096, 16384, 65536 and then stay at 65536 nodes.
    const uint32_t u32Size = u32Last == 0 ? 64u : (u32Last < 65536u ? u32Last * 4u : 65536u);
    // NodeBlock already contains one node, so one less is added.
    const size_t sizeBytes = sizeof(cosjson::NodeBlock) + (u32Size - 1) * sizeof(OsJsonNode);
    pblock =
        static_cast<cosjson::NodeBlock*>(OsMemAlloc(sizeBytes, __FILE__, __LINE__, OS_LOG_MEM, true, "OsJsonNode"));
    // The chain and the current block are unchanged at this point, so the nodes handed out before
    // stay valid.
    if (pblock == nullptr) return nullptr;
    pblock->pnodeblockNext = nullptr;
    pblock->u32Used = 0;
    pblock->u32Size = u32Size;
    (m_pnodeblockCurrent == nullptr ? m_pnodeblock : m_pnodeblockCurrent->pnodeblockNext) = pblock;
  }
  m_pnodeblockCurrent = pblock;
  OsJsonNode* pnode = &pblock->aosjsonnode[pblock->u32Used++];
  // A block used again still holds nodes of the earlier document, and the parser relies on zeros
  // for missing names, children and flags.
  std::memset(pnode, 0, sizeof(*pnode));
  return pnode;
}

// Ends the life of every node either way: a kept block is overwritten by the next document.
void COsJsonImpl::FreeTree(bool a_bKeep) {
  if (a_bKeep) {
    // Kept for the next document: the first block starts it.
    if (m_pnodeblock != nullptr) m_pnodeblock->u32Used = 0;
  } else {
    while (m_pnodeblock != nullptr) {
      cosjson::NodeBlock* pblock = m_pnodeblock;
      m_pnodeblock = pblock->pnodeblockNext;
      OsMemFree(pblock, __FILE__, __LINE__, OS_LOG_MEM, true);
    }
  }
  // With a_bKeep this is the first block, without it NULL, which makes the next NewNode allocate.
  m_pnodeblockCurrent = m_pnodeblock;
  m_posjsonnodeRoot = nullptr;
  // The remembered element points into the nodes just given up, so it must go together with the
  // root.
  m_posjsonnodeArray = nullptr;
  m_posjsonnodeElement = nullptr;
  m_u32Element = 0;
}
