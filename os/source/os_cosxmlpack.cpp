#include "os_cosxmlpack.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal/task/cosxml_impl.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosstring.h"
#include "os_cosxml.h"

namespace {

constexpr int32_t kNameSize = 64;     // a name and its terminator
constexpr int32_t kValueSize = 1024;  // a leaf value and its terminator
constexpr int32_t kMaxTabs = 20;
constexpr char kTabs[] = "\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t";

// The offset of a word in the dictionary, -1 when it holds none such.
int64_t DictionaryFind(const char* a_pchDictionary, const char* a_szWord) {
  if (a_pchDictionary == nullptr) return -1;
  int64_t i64Offset = 0;
  while (a_pchDictionary[i64Offset] != 0) {
    const char* szEntry = a_pchDictionary + i64Offset;
    if (std::strcmp(szEntry, a_szWord) == 0) return i64Offset;
    i64Offset += static_cast<int64_t>(std::strlen(szEntry)) + 1;
  }
  return -1;
}

// Where the dictionary's closing empty word stands: every valid reference
// lies below it.
uint32_t DictionaryEnd(const char* a_pchDictionary) {
  if (a_pchDictionary == nullptr) return 0;
  uint32_t u32 = 0;
  while (a_pchDictionary[u32] != 0) u32 += static_cast<uint32_t>(std::strlen(a_pchDictionary + u32)) + 1;
  return u32;
}

// The stream being written; every write checks the room left.
struct PackOut {
  uint8_t* pu8;
  uint32_t u32Size;
  uint32_t u32Used;
};

bool PutBytes(PackOut* a_p, const void* a_pv, uint32_t a_u32) {
  if (a_u32 > a_p->u32Size - a_p->u32Used) {
    OSLOG(OS_LOG_ERROR, "overflow...");
    return false;
  }
  std::memcpy(a_p->pu8 + a_p->u32Used, a_pv, a_u32);
  a_p->u32Used += a_u32;
  return true;
}

bool PutKind(PackOut* a_p, uint8_t a_u8Kind) { return PutBytes(a_p, &a_u8Kind, 1); }

// A dictionary reference when the dictionary holds the text, else the
// literal kind followed by the text and its terminator.
bool PutWord(PackOut* a_p, const char* a_pchDictionary, const char* a_szWord, uint8_t a_u8Literal,
             uint8_t a_u8Dictionary) {
  const int64_t i64Offset = DictionaryFind(a_pchDictionary, a_szWord);
  if (i64Offset < 0) {
    return PutKind(a_p, a_u8Literal) && PutBytes(a_p, a_szWord, static_cast<uint32_t>(std::strlen(a_szWord)) + 1);
  }
  if (i64Offset > OS_XML_PACK_DICTIONARY_MAX) {
    OSLOG(OS_LOG_ERROR, "offset overflow...");
    return false;
  }
  const uint16_t u16 = static_cast<uint16_t>(a_u8Dictionary + 16 * i64Offset);
  const uint8_t au8[2] = {static_cast<uint8_t>(u16 & 0xFF), static_cast<uint8_t>(u16 >> 8)};
  return PutBytes(a_p, au8, 2);
}

// A whole decimal number (leading white space and a sign allowed), clamped
// to 32 bits; false for anything else.
bool ReadNumber(const char* a_szText, int32_t* a_pi32) {
  if (a_szText[0] == 0) return false;
  char* szEnd = nullptr;
  errno = 0;
  const long long ll = std::strtoll(a_szText, &szEnd, 10);
  if (szEnd == a_szText || *szEnd != 0) return false;
  if (ll > INT32_MAX) {
    *a_pi32 = INT32_MAX;
  } else if (ll < INT32_MIN) {
    *a_pi32 = INT32_MIN;
  } else {
    *a_pi32 = static_cast<int32_t>(ll);
  }
  return true;
}

bool PutNumber(PackOut* a_p, int32_t a_i32) {
  const uint32_t u32 = static_cast<uint32_t>(a_i32);
  uint8_t u8Kind;
  uint32_t u32Bytes;
  if (a_i32 >= 0) {
    u32Bytes = a_i32 <= 0xFF ? 1 : (a_i32 <= 0xFFFF ? 2 : (a_i32 <= 0xFFFFFF ? 3 : 4));
    u8Kind = static_cast<uint8_t>(OS_XML_PACKTOKEN_UINT8 + u32Bytes - 1);
  } else {
    u32Bytes = a_i32 >= -0xFF ? 1 : (a_i32 >= -0xFFFF ? 2 : (a_i32 >= -0xFFFFFF ? 3 : 4));
    u8Kind = static_cast<uint8_t>(OS_XML_PACKTOKEN_NEG8 + u32Bytes - 1);
  }
  const uint8_t au8[4] = {static_cast<uint8_t>(u32), static_cast<uint8_t>(u32 >> 8), static_cast<uint8_t>(u32 >> 16),
                          static_cast<uint8_t>(u32 >> 24)};
  return PutKind(a_p, u8Kind) && PutBytes(a_p, au8, u32Bytes);
}

// The current leaf: its start token and its value token.
bool PutLeaf(COsXml* a_posxml, PackOut* a_p, const char* a_pchDictionary, const char* a_szName) {
  char szValue[kValueSize];
  const EOSSTS eossts = a_posxml->NodeGetText(szValue, sizeof(szValue), 0);
  if (eossts != OS_STS_SUCCESS) {
    // A value cut short would come back as another value.
    OSLOG(OS_LOG_ERROR, "value too long...<%s>", a_szName);
    return false;
  }
  if (!PutWord(a_p, a_pchDictionary, a_szName, OS_XML_PACKTOKEN_LEAF, OS_XML_PACKTOKEN_LEAF_DICT)) return false;
  int32_t i32 = 0;
  if (ReadNumber(szValue, &i32)) return PutNumber(a_p, i32);
  return PutWord(a_p, a_pchDictionary, szValue, OS_XML_PACKTOKEN_TEXT, OS_XML_PACKTOKEN_TEXT_DICT);
}

// The walk over the loaded document in document order.
bool PackTree(COsXml* a_posxml, PackOut* a_p, const char* a_pchDictionary) {
  if (a_posxml->NodeReset() != OS_STS_SUCCESS) return false;
  int32_t i32Depth = 0;
  for (;;) {
    char szName[kNameSize];
    if (a_posxml->NodeGetName(szName, sizeof(szName)) != OS_STS_SUCCESS) {
      OSLOG(OS_LOG_ERROR, "name too long...");
      return false;
    }
    const EOSSTS eosstsPush = a_posxml->NodePush();
    if (eosstsPush != OS_STS_SUCCESS) return false;
    if (a_posxml->NodeFirstChild() == OS_STS_SUCCESS) {
      if (!PutWord(a_p, a_pchDictionary, szName, OS_XML_PACKTOKEN_TAG, OS_XML_PACKTOKEN_TAG_DICT)) return false;
      ++i32Depth;
      continue;
    }
    a_posxml->NodePop();
    if (!PutLeaf(a_posxml, a_p, a_pchDictionary, szName)) return false;
    // On to the next sibling, closing every parent that has none left.
    for (;;) {
      if (i32Depth == 0) return true;
      if (a_posxml->NodeNextSibling() == OS_STS_SUCCESS) break;
      if (!PutKind(a_p, OS_XML_PACKTOKEN_TAG_END)) return false;
      a_posxml->NodePop();
      --i32Depth;
    }
  }
}

}  // namespace

bool OsXmlPack(uint8_t** a_ppu8Out, uint32_t* a_pu32Size, const char* a_szDocument, const char* a_pchDictionary) {
  if (a_ppu8Out == nullptr || a_pu32Size == nullptr) {
    OSLOG(OS_LOG_ERROR, "null arg...");
    return false;
  }
  *a_ppu8Out = nullptr;
  *a_pu32Size = 0;
  if (a_szDocument == nullptr) {
    OSLOG(OS_LOG_ERROR, "null arg...");
    return false;
  }
  COsXml* posxml = OsMemNew(COsXml);
  if (posxml == nullptr || COsXmlImpl::Of(*posxml) == nullptr) {
    OSLOG(OS_LOG_ERROR, "OsXml failed...");
    OsMemDelete(posxml);
    return false;
  }
  const size_t sizeDocument = std::strlen(a_szDocument);
  PackOut packout{nullptr, 0, 0};
  bool bDone = false;
  if (sizeDocument > 0 && sizeDocument <= UINT32_MAX) {
    packout.u32Size = static_cast<uint32_t>(sizeDocument);
    packout.pu8 = static_cast<uint8_t*>(OsMemAlloc(sizeDocument, __FILE__, __LINE__, OS_LOG_MEM, true, "OsXmlPack"));
  }
  if (packout.pu8 == nullptr) {
    OSLOG(OS_LOG_ERROR, "OsXml failed...");
  } else if (posxml->DocumentLoad(a_szDocument) != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "DocumentLoad failed...");
  } else {
    bDone = PackTree(posxml, &packout, a_pchDictionary);
  }
  OsMemDelete(posxml);
  if (!bDone) {
    if (packout.pu8 != nullptr) OsMemFree(packout.pu8, __FILE__, __LINE__, OS_LOG_MEM, true);
    return false;
  }
  *a_ppu8Out = packout.pu8;
  *a_pu32Size = packout.u32Used;
  return true;
}

namespace {

// The unpacker's state: the text, the open names and the indent.
struct Unpack {
  char* sz;
  uint32_t u32Used;
  char aszName[OS_XML_PACK_DEPTH][kNameSize];
  int32_t i32Top;
  int32_t i32Indent;
};

int Tabs(const Unpack& a_u) { return a_u.i32Indent < 0 ? 0 : (a_u.i32Indent > kMaxTabs ? kMaxTabs : a_u.i32Indent); }

bool Append(Unpack* a_pu, const char* a_szFormat, ...) OS_PRINTF_FORMAT(2, 3);

bool Append(Unpack* a_pu, const char* a_szFormat, ...) {
  va_list valist;
  va_start(valist, a_szFormat);
  const size_t sizeRoom = OS_XML_UNPACK_SIZE - a_pu->u32Used;
  const int iLen = std::vsnprintf(a_pu->sz + a_pu->u32Used, sizeRoom, a_szFormat, valist);
  va_end(valist);
  if (iLen < 0 || static_cast<size_t>(iLen) >= sizeRoom) {
    a_pu->sz[a_pu->u32Used] = 0;
    OSLOG(OS_LOG_ERROR, "unpacked text overflow...");
    return false;
  }
  a_pu->u32Used += static_cast<uint32_t>(iLen);
  return true;
}

enum class Step { kNext, kBad, kUnderflow };

// A NUL-terminated text in the stream from a_u32Pos; false when the stream
// ends before its terminator.
bool StreamText(const uint8_t* a_pu8, uint32_t a_u32Length, uint32_t a_u32Pos, const char** a_psz,
                uint32_t* a_pu32Len) {
  const void* pvNul = std::memchr(a_pu8 + a_u32Pos, 0, a_u32Length - a_u32Pos);
  if (pvNul == nullptr) return false;
  *a_psz = reinterpret_cast<const char*>(a_pu8 + a_u32Pos);
  *a_pu32Len = static_cast<uint32_t>(static_cast<const uint8_t*>(pvNul) - (a_pu8 + a_u32Pos));
  return true;
}

// The word a two-byte reference at a_u32Pos names; false for a reference
// that is cut off or lies outside the dictionary.
bool StreamWord(const uint8_t* a_pu8, uint32_t a_u32Length, uint32_t a_u32Pos, const char* a_pchDictionary,
                uint32_t a_u32DictionaryEnd, const char** a_psz) {
  if (a_u32Length - a_u32Pos < 2) return false;
  const uint32_t u32Offset =
      (static_cast<uint32_t>(a_pu8[a_u32Pos]) >> 4) | (static_cast<uint32_t>(a_pu8[a_u32Pos + 1]) << 4);
  if (u32Offset >= a_u32DictionaryEnd) return false;
  *a_psz = a_pchDictionary + u32Offset;
  return true;
}

}  // namespace

bool OsXmlUnpack(char** a_pszOut, const uint8_t* a_pu8Stream, uint32_t a_u32Length, const char* a_pchDictionary,
                 int32_t a_i32Indent) {
  if (a_pszOut == nullptr || a_pu8Stream == nullptr || a_u32Length == 0) {
    OSLOG(OS_LOG_ERROR, "null arg...");
    return false;
  }
  *a_pszOut = nullptr;
  char* sz = static_cast<char*>(OsMemAlloc(OS_XML_UNPACK_SIZE, __FILE__, __LINE__, OS_LOG_MEM, true, "OsXmlUnpack"));
  if (sz == nullptr) {
    OSLOG(OS_LOG_ERROR, "OsMemAlloc failed...");
    return false;
  }
  sz[0] = 0;
  // Large: kept off the caller's stack.
  Unpack* pu = static_cast<Unpack*>(OsMemAlloc(sizeof(Unpack), __FILE__, __LINE__, OS_LOG_MEM, true, "OsXmlUnpack"));
  if (pu == nullptr) {
    OSLOG(OS_LOG_ERROR, "OsMemAlloc failed...");
    OsMemFree(sz, __FILE__, __LINE__, OS_LOG_MEM, true);
    return false;
  }
  pu->sz = sz;
  pu->u32Used = 0;
  pu->i32Top = 0;
  pu->i32Indent = a_i32Indent;
  const uint32_t u32DictionaryEnd = DictionaryEnd(a_pchDictionary);
  bool bAutoEndTag = false;
  Step step = Step::kNext;
  uint32_t u32Pos = 0;
  while (step == Step::kNext && u32Pos < a_u32Length) {
    const uint8_t u8Kind = a_pu8Stream[u32Pos] & 0x0F;
    const char* szWord = nullptr;
    uint32_t u32WordLen = 0;
    switch (u8Kind) {
      case OS_XML_PACKTOKEN_TAG:
      case OS_XML_PACKTOKEN_TAG_DICT:
      case OS_XML_PACKTOKEN_LEAF:
      case OS_XML_PACKTOKEN_LEAF_DICT: {
        if (u8Kind == OS_XML_PACKTOKEN_TAG || u8Kind == OS_XML_PACKTOKEN_LEAF) {
          if (!StreamText(a_pu8Stream, a_u32Length, u32Pos + 1, &szWord, &u32WordLen)) {
            step = Step::kBad;
            break;
          }
          u32Pos += u32WordLen + 2;
        } else {
          if (!StreamWord(a_pu8Stream, a_u32Length, u32Pos, a_pchDictionary, u32DictionaryEnd, &szWord)) {
            step = Step::kBad;
            break;
          }
          u32WordLen = static_cast<uint32_t>(std::strlen(szWord));
          u32Pos += 2;
        }
        if (u32WordLen >= static_cast<uint32_t>(kNameSize)) {
          OSLOG(OS_LOG_ERROR, "name too long...");
          step = Step::kBad;
          break;
        }
        if (pu->i32Top >= OS_XML_PACK_DEPTH) {
          OSLOG(OS_LOG_ERROR, "name stack overflow...");
          step = Step::kBad;
          break;
        }
        std::memcpy(pu->aszName[pu->i32Top], szWord, u32WordLen);
        pu->aszName[pu->i32Top][u32WordLen] = 0;
        const bool bLeaf = u8Kind == OS_XML_PACKTOKEN_LEAF || u8Kind == OS_XML_PACKTOKEN_LEAF_DICT;
        if (!Append(pu, bLeaf ? "%.*s<%s>" : "%.*s<%s>\n", Tabs(*pu), kTabs, pu->aszName[pu->i32Top])) {
          step = Step::kBad;
          break;
        }
        ++pu->i32Top;
        ++pu->i32Indent;
        if (bLeaf) bAutoEndTag = true;
        continue;
      }
      case OS_XML_PACKTOKEN_TAG_END: {
        ++u32Pos;
        if (pu->i32Top == 0) {
          OSLOG(OS_LOG_ERROR, "OS_XML_PACKTOKEN_TAG_END underflow...");
          step = Step::kUnderflow;
          break;
        }
        --pu->i32Top;
        --pu->i32Indent;
        const char* szName = pu->aszName[pu->i32Top];
        const bool bOk =
            szName[0] == '@' ? Append(pu, "</%s>\n", szName + 1) : Append(pu, "%.*s</%s>\n", Tabs(*pu), kTabs, szName);
        if (!bOk) step = Step::kBad;
        continue;
      }
      case OS_XML_PACKTOKEN_TEXT:
        if (!StreamText(a_pu8Stream, a_u32Length, u32Pos + 1, &szWord, &u32WordLen)) {
          step = Step::kBad;
          break;
        }
        u32Pos += u32WordLen + 2;
        if (u32WordLen > 0 && !Append(pu, "<![CDATA[%s]]>", szWord)) step = Step::kBad;
        break;
      case OS_XML_PACKTOKEN_TEXT_DICT:
        if (!StreamWord(a_pu8Stream, a_u32Length, u32Pos, a_pchDictionary, u32DictionaryEnd, &szWord)) {
          step = Step::kBad;
          break;
        }
        u32Pos += 2;
        if (!Append(pu, "%s", szWord)) step = Step::kBad;
        break;
      case OS_XML_PACKTOKEN_INVALID: step = Step::kBad; break;
      default: {
        // Numbers: kinds 7 to 10 zero-extended, 11 to 14 with the higher bits set.
        const bool bNegative = u8Kind >= OS_XML_PACKTOKEN_NEG8;
        const uint32_t u32Bytes = u8Kind - (bNegative ? OS_XML_PACKTOKEN_NEG8 : OS_XML_PACKTOKEN_UINT8) + 1;
        if (a_u32Length - u32Pos - 1 < u32Bytes) {
          step = Step::kBad;
          break;
        }
        uint32_t u32 = bNegative ? 0xFFFFFFFFu : 0;
        for (uint32_t ii = 0; ii < u32Bytes; ++ii) {
          u32 &= ~(0xFFu << (8 * ii));
          u32 |= static_cast<uint32_t>(a_pu8Stream[u32Pos + 1 + ii]) << (8 * ii);
        }
        u32Pos += u32Bytes + 1;
        const bool bOk = bNegative ? Append(pu, "%d", static_cast<int32_t>(u32)) : Append(pu, "%u", u32);
        if (!bOk) step = Step::kBad;
        break;
      }
    }
    // Only value tokens arrive here: a leaf open before them is closed.
    if (step != Step::kNext || !bAutoEndTag) continue;
    bAutoEndTag = false;
    if (pu->i32Top == 0) {
      OSLOG(OS_LOG_ERROR, "iAutoEndTag underflow...");
      step = Step::kUnderflow;
      break;
    }
    --pu->i32Top;
    --pu->i32Indent;
    if (!Append(pu, "</%s>\n", pu->aszName[pu->i32Top])) step = Step::kBad;
  }
  OsMemFree(pu, __FILE__, __LINE__, OS_LOG_MEM, true);
  if (step == Step::kBad) {
    OsMemFree(sz, __FILE__, __LINE__, OS_LOG_MEM, true);
    return false;
  }
  *a_pszOut = sz;
  if (step == Step::kUnderflow) return false;
  const size_t sizeText = std::strlen(sz);
  if (sizeText > 0 && sz[sizeText - 1] == '\n') sz[sizeText - 1] = 0;
  return true;
}
