// COsJson: loading and reading by key path. The tree holds positions into
// one UTF-16 copy of the text; values become UTF-8 only when asked for.
#include "os_cosjson.h"

#include <cstring>
#include <string>

#include "internal/core/cosimpl.h"
#include "internal/task/cosjson_impl.h"
#include "os_coslog.h"
#include "os_cosmem.h"

namespace {

// Both limits are inclusive: a path of 255 characters or 31 components passes, 256 or 32 fails.
// Find and TooDeep must apply them alike, and FindKey holds its two halves to the same length.
constexpr size_t kPathMax = 255;
constexpr size_t kComponentsMax = 31;

// The node's name (delimiters removed, escapes decoded) equals the key.
bool NameEquals(const COsJsonImpl* a_pimpl, const OsJsonNode* a_pnode, const char* a_pchKey, size_t a_sizeKey) {
  // The flags carry the number of units that delimit the name on one side, so it is taken off
  // twice from the length and skipped once at the start. A name stored with length 6 and delimiter
  // 1 has 4 units, beginning one unit in.
  const uint32_t u32Delimiter = (a_pnode->u32Flags & kNameDelimiterMask) >> kNameDelimiterShift;
  const uint32_t u32Length = a_pnode->u32NameLength - 2 * u32Delimiter;
  const char16_t* pwsz = a_pimpl->m_pwszText + a_pnode->u32NameStart + u32Delimiter;
  // A name without escapes needs no conversion. The length test comes first, because the key is
  // not terminated at a_sizeKey and the loop relies on both sides being equally long.
  if ((a_pnode->u32Flags & kNameEscaped) == 0) {
    if (u32Length != a_sizeKey) return false;
    for (uint32_t i = 0; i < u32Length; ++i) {
      if (pwsz[i] != static_cast<unsigned char>(a_pchKey[i])) return false;
    }
    return true;
  }
  std::string str;
  cosjson::AppendUtf8(pwsz, u32Length, true, &str);
  return str.size() == a_sizeKey && std::memcmp(str.data(), a_pchKey, a_sizeKey) == 0;
}

// The element at the index, or NULL; steps on from the last element reached
// in the same array when the index has not gone back.
const OsJsonNode* Element(COsJsonImpl* a_pimpl, const OsJsonNode* a_pnodeArray, uint32_t a_u32Index) {
  // The last hit is remembered in the impl, so reading an array in rising order does not start
  // over. After element 3, asking for 5 takes two steps; asking for 2 starts again at the first
  // child. Even a plain read therefore changes the object.
  const OsJsonNode* pnode = a_pnodeArray->posjsonnodeChild;
  uint32_t u32 = 0;
  if (a_pimpl->m_posjsonnodeArray == a_pnodeArray && a_pimpl->m_u32Element <= a_u32Index) {
    pnode = a_pimpl->m_posjsonnodeElement;
    u32 = a_pimpl->m_u32Element;
  }
  for (; pnode != nullptr && u32 < a_u32Index; ++u32) pnode = pnode->posjsonnodeNext;
  // A miss leaves the remembered position as it was. The position is a raw node pointer, so it
  // must not outlive the tree.
  if (pnode != nullptr) {
    a_pimpl->m_posjsonnodeArray = a_pnodeArray;
    a_pimpl->m_posjsonnodeElement = pnode;
    a_pimpl->m_u32Element = a_u32Index;
  }
  return pnode;
}

// The node a key path names, or NULL after the message (a missing key only
// without the quiet flag).
// The characters that end a key in a path: the end, '.' and '['.
constexpr struct StopTable {
  uint8_t au8[256] = {};
  // Marking index 0 is what stops Find's key scan at the end of the string. The table has an entry
  // for each unsigned char value, so the scan needs no range check.
  constexpr StopTable() { au8[0] = au8[static_cast<unsigned char>('.')] = au8[static_cast<unsigned char>('[')] = 1; }
  constexpr uint8_t operator[](size_t a_size) const { return au8[a_size]; }
} s_au8Stop;

// Counts dots up to the first 256 characters, so an overlong path is not read to its end. It logs
// its own message, and its true answer keeps NotFound from logging a second one.
bool TooDeep(const char* a_szPath) {
  size_t sizePath = 0;
  size_t sizeComponents = 1;
  for (; a_szPath[sizePath] != 0 && sizePath <= kPathMax; ++sizePath) {
    if (a_szPath[sizePath] == '.') ++sizeComponents;
  }
  if (sizePath <= kPathMax && sizeComponents <= kComponentsMax) return false;
  OSLOG(OS_LOG_ERROR, "json>>> Get: key goes too deep...");
  return true;
}

// At the top of the loop pnode is the first of the siblings among which the next key is searched;
// among duplicate names the first match is taken. An object root is entered at once, while any
// other root is itself the candidate, so "[0]" compares an empty key with the root's own name.
const OsJsonNode* Find(COsJsonImpl* a_pimpl, const char* a_szPath, bool a_bQuiet) {
  // The path's bounds are checked on the way (a found value) or before the
  // message (a missing key), so that the walk reads the path once.
  auto NotFound = [&]() -> const OsJsonNode* {
    // TooDeep stands first on purpose: a path beyond the limits is logged even with the quiet
    // flag, which silences just the missing key.
    if (!TooDeep(a_szPath) && !a_bQuiet) OSLOG(OS_LOG_ERROR, "json>>> Get: key not found...%s", a_szPath);
    return nullptr;
  };
  auto Found = [&](const OsJsonNode* a_pnode, const char* a_pchEnd, size_t a_sizeComponents) -> const OsJsonNode* {
    // Found is called for the last component, where a_pchEnd is the end of the string, so the
    // difference is the whole path's length.
    if (static_cast<size_t>(a_pchEnd - a_szPath) > kPathMax || a_sizeComponents > kComponentsMax) {
      OSLOG(OS_LOG_ERROR, "json>>> Get: key goes too deep...");
      return nullptr;
    }
    return a_pnode;
  };
  size_t sizeComponents = 0;
  const OsJsonNode* pnodeRoot = a_pimpl->m_posjsonnodeRoot;
  const OsJsonNode* pnode = pnodeRoot->eosjsontype == OS_JSONTYPE_OBJECT ? pnodeRoot->posjsonnodeChild : pnodeRoot;
  for (const char* pch = a_szPath;;) {
    // One component: its key ends at '[', the component at '.' or the end.
    const char* pchEnd = pch;
    while (s_au8Stop[static_cast<unsigned char>(*pchEnd)] == 0) ++pchEnd;
    const char* pchBracket = nullptr;
    if (*pchEnd == '[') {
      pchBracket = pchEnd;
      while (*pchEnd != 0 && *pchEnd != '.') ++pchEnd;
    }
    // For "list[1].name" the first component gives the key "list" with size 4, pchBracket at '['
    // and pchEnd at the dot. Without a bracket the key runs up to pchEnd.
    const size_t sizeKey = static_cast<size_t>((pchBracket == nullptr ? pchEnd : pchBracket) - pch);
    const bool bLast = *pchEnd == 0;
    if (++sizeComponents > kComponentsMax) return NotFound();
    while (pnode != nullptr && !NameEquals(a_pimpl, pnode, pch, sizeKey)) pnode = pnode->posjsonnodeNext;
    if (pnode == nullptr) return NotFound();
    switch (pnode->eosjsontype) {
      case OS_JSONTYPE_STRING:
      case OS_JSONTYPE_BOOLEAN:
      case OS_JSONTYPE_NUMBER:
      // Plain values have no members, so a path that goes on below one names nothing.
      case OS_JSONTYPE_NULL: return bLast ? Found(pnode, pchEnd, sizeComponents) : NotFound();
      case OS_JSONTYPE_OBJECT:
        if (bLast) return Found(pnode, pchEnd, sizeComponents);
        pnode = pnode->posjsonnodeChild;
        break;
      case OS_JSONTYPE_ARRAY: {
        if (pchBracket == nullptr) return bLast ? Found(pnode, pchEnd, sizeComponents) : NotFound();
        // The shortest index is "[7]", three characters, so "[]" is refused here. "[1][2]" ends in
        // ']' but fails in the digit loop at the inner bracket: an array directly inside an array
        // cannot be reached by one component.
        if (pchEnd - pchBracket < 3 || pchEnd[-1] != ']') return NotFound();
        uint64_t u64 = 0;
        for (const char* pchDigit = pchBracket + 1; pchDigit < pchEnd - 1; ++pchDigit) {
          // Testing the size before multiplying keeps the 64-bit value from wrapping, however many
          // digits follow. 4294967296 still leaves the loop and is refused by the test after it.
          if (*pchDigit < '0' || *pchDigit > '9' || u64 > UINT32_MAX) return NotFound();
          u64 = u64 * 10 + static_cast<uint64_t>(*pchDigit - '0');
        }
        if (u64 > UINT32_MAX) return NotFound();
        const OsJsonNode* pnodeElement = Element(a_pimpl, pnode, static_cast<uint32_t>(u64));
        if (pnodeElement == nullptr) return NotFound();
        if (bLast) return Found(pnodeElement, pchEnd, sizeComponents);
        // The next component is a member name, which just an object element can have.
        if (pnodeElement->eosjsontype != OS_JSONTYPE_OBJECT) return NotFound();
        pnode = pnodeElement->posjsonnodeChild;
        break;
      }
      default: OSLOG(OS_LOG_ERROR, "json>>> Get: unexpected error...%s", a_szPath); return nullptr;
    }
    if (bLast) return NotFound();
    // Steps over the dot. A path ending in a dot, such as "a.", goes on with an empty key, which
    // matches a member whose name is empty.
    pch = pchEnd + 1;
  }
}

}  // namespace

// With a_bKeep the text buffer and its capacity stay for the next Load, while the document itself
// goes. Without it the buffer is freed too, as the destructor needs.
void COsJsonImpl::FreeAll(bool a_bKeep) {
  if (!a_bKeep && m_pwszBuffer != nullptr) {
    OsMemFree(m_pwszBuffer, __FILE__, __LINE__, OS_LOG_MEM, true);
    m_pwszBuffer = nullptr;
    m_sizeText = 0;
  }
  // A null text pointer marks the object as empty; Get and FindKey test it before they touch the
  // tree.
  m_pwszText = nullptr;
  m_u64Length = 0;
  FreeTree(a_bKeep);
  cosjson::EditFree(m_poslnkEdit);
}

#define COSJSON_IMPL_OR_RETURN(...) COSIMPL_OR_RETURN(m_posjsonimpl, OS_LOG_ALWAYS, "null impl...", __VA_ARGS__)

COsJson::COsJson() : m_posjsonimpl(cosimpl::New<COsJsonImpl>(__FILE__, __LINE__, "COsJsonImpl")) {}

COsJson::~COsJson() {
  if (m_posjsonimpl != nullptr) m_posjsonimpl->FreeAll(false);
  cosimpl::Delete(m_posjsonimpl, __FILE__, __LINE__);
}

bool COsJson::Load(const char* a_szText, uint32_t* a_pu32ErrorPosition, bool a_bEdit) {
  if (a_pu32ErrorPosition != nullptr) *a_pu32ErrorPosition = 0;
  COSJSON_IMPL_OR_RETURN(false);
  COsJsonImpl* pimpl = m_posjsonimpl;
  // The old document goes before the new text is looked at, so a failed Load leaves an empty
  // object instead of the previous content.
  pimpl->FreeAll(true);
  if (a_szText == nullptr) {
    // A null text with a_bEdit gives an empty edit list, from which EditAdd can build a document.
    // Get still fails, since there is no text.
    if (a_bEdit) {
      pimpl->m_poslnkEdit = OsMemNew(COsLnk, static_cast<uint32_t>(sizeof(OsJsonEditItem)), 8u, nullptr);
      if (pimpl->m_poslnkEdit == nullptr) return false;
    }
    return true;
  }
  const size_t sizeBytes = std::strlen(a_szText);
  // Positions are 32-bit, and a value's UTF-8 bound (3 bytes a unit) must
  // fit a size_t also in a 32-bit process.
  if (sizeBytes > 0x7FFFFFF0u || sizeBytes > SIZE_MAX / 4) {
    OSLOG(OS_LOG_ERROR, "json>>> Load: OsMemAlloc failed...");
    return false;
  }
  // The buffer of an earlier document is used again unless it is far too
  // large.
  const size_t sizeUnits = sizeBytes + 4;
  // UTF-16 needs no more units than UTF-8 has bytes, so byte length plus 4 is enough: 10 bytes
  // need 14 units, allocated as 28 bytes. A buffer of 100,000 units is kept for a text of 30,000
  // bytes but replaced for one of 1,000, as a quarter of it exceeds 1,004.
  if (pimpl->m_sizeText < sizeUnits || (pimpl->m_sizeText > 65536 && pimpl->m_sizeText / 4 > sizeUnits)) {
    pimpl->FreeAll(false);
    pimpl->m_pwszBuffer =
        static_cast<char16_t*>(OsMemAlloc(2 * sizeBytes + 8, __FILE__, __LINE__, OS_LOG_MEM, true, "COsJson text"));
    if (pimpl->m_pwszBuffer == nullptr) {
      OSLOG(OS_LOG_ERROR, "json>>> Load: OsMemAlloc failed...");
      return false;
    }
    pimpl->m_sizeText = sizeUnits;
  }
  int64_t i64Units = cosjson::Utf8ToText(a_szText, sizeBytes, pimpl->m_pwszBuffer);
  // Text that is not UTF-8 goes on as an empty one, so Deserialize decides the result and the
  // error position.
  if (i64Units < 0) {
    OSLOG(OS_LOG_ERROR, "json>>> Load: the text is not UTF-8...");
    i64Units = 0;
    pimpl->m_pwszBuffer[0] = 0;
  }
  pimpl->m_pwszText = pimpl->m_pwszBuffer;
  pimpl->m_u64Length = static_cast<uint64_t>(i64Units);
  uint32_t u32Position = 0;
  if (!cosjson::Deserialize(pimpl, &u32Position)) {
    OSTRACE(OS_LOG_TRACE, "json>>> Load: Deserialize failed...");
    if (a_pu32ErrorPosition != nullptr) *a_pu32ErrorPosition = u32Position;
    pimpl->FreeAll(true);
    return false;
  }
  // The edit list is made from the parsed tree, so it comes after Deserialize. If it fails, the
  // tree is dropped as well and the error position stays 0.
  if (a_bEdit && !cosjson::EditLoad(pimpl)) {
    OSLOG(OS_LOG_ERROR, "json>>> Load: EditJsonLoad failed...");
    pimpl->FreeAll(true);
    return false;
  }
  return true;
}

bool COsJson::Get(const char* a_szPath, char* a_szBuffer, size_t a_sizeBuffer, EOSJSONTYPE* a_peosjsontype,
                  bool a_bQuiet, size_t* a_psizeLength) {
  // The outputs are reset before the first test, so an early failure does not leave old values in
  // them.
  if (a_szBuffer != nullptr && a_sizeBuffer > 0) a_szBuffer[0] = 0;
  if (a_peosjsontype != nullptr) *a_peosjsontype = OS_JSONTYPE_NONE;
  if (a_psizeLength != nullptr) *a_psizeLength = 0;
  COSJSON_IMPL_OR_RETURN(false);
  COsJsonImpl* pimpl = m_posjsonimpl;
  if (a_szPath == nullptr) {
    OSLOG(OS_LOG_ERROR, "json>>> Get: null argument...");
    return false;
  }
  if (pimpl->m_pwszText == nullptr || pimpl->m_posjsonnodeRoot == nullptr) {
    OSLOG(OS_LOG_ERROR, "json>>> Get: empty JSON string...");
    return false;
  }
  EOSJSONTYPE eosjsontype;
  uint32_t u32Start = 0, u32Length = 0;
  bool bDecode = false;
  // The empty path gives the text as it was loaded, undecoded: a document that is a single string
  // comes back with its delimiters.
  if (a_szPath[0] == 0) {
    eosjsontype = pimpl->m_posjsonnodeRoot->eosjsontype;
    u32Length = static_cast<uint32_t>(pimpl->m_u64Length);
  } else {
    const OsJsonNode* pnode = Find(pimpl, a_szPath, a_bQuiet);
    if (pnode == nullptr) return false;
    eosjsontype = pnode->eosjsontype;
    cosjson::ValueUnits(pimpl, pnode, &u32Start, &u32Length);
    bDecode = eosjsontype == OS_JSONTYPE_STRING;
  }
  if (a_peosjsontype != nullptr) *a_peosjsontype = eosjsontype;
  const char16_t* pwsz = pimpl->m_pwszText + u32Start;
  // Straight into the caller's buffer when the longest UTF-8 form fits,
  // else through the work text.
  const size_t sizeBound = 3 * static_cast<size_t>(u32Length);
  // The comparison is strict to leave room for the terminator: 10 units may need 30 bytes, so the
  // direct way takes a buffer of at least 31.
  if (a_szBuffer != nullptr && a_sizeBuffer > sizeBound) {
    const size_t size = cosjson::Utf8Into(pwsz, u32Length, bDecode, a_szBuffer);
    a_szBuffer[size] = 0;
    if (a_psizeLength != nullptr) *a_psizeLength = size;
    return true;
  }
  // The work text is a member, so its capacity serves later calls.
  std::string& str = pimpl->m_strValue;
  str.clear();
  cosjson::AppendUtf8(pwsz, u32Length, bDecode, &str);
  if (a_psizeLength != nullptr) *a_psizeLength = str.size();
  if (a_szBuffer == nullptr) return true;
  // The length has already been given out, so a caller can allocate that many bytes plus one and
  // ask again: "abc" reports 3 and needs 4.
  if (a_sizeBuffer < str.size() + 1) {
    if (a_sizeBuffer > 0) a_szBuffer[0] = 0;
    if (eosjsontype == OS_JSONTYPE_STRING) OSLOG(OS_LOG_ERROR, "json>>> GetValue: buffer is too small...");
    return false;
  }
  std::memcpy(a_szBuffer, str.data(), str.size());
  a_szBuffer[str.size()] = 0;
  return true;
}

// Splits "list[].name" at the first "[]." into "list" and "name", then tries "list[0]",
// "list[0].name", "list[1]" and so on through quiet Gets. The position kept by Element makes the
// next index one step away, unless the key part indexes an array too.
int32_t COsJson::FindKey(const char* a_szPath, uint32_t a_u32First, uint32_t a_u32Count) {
  COSJSON_IMPL_OR_RETURN(-1);
  if (a_szPath == nullptr) return -1;
  if (m_posjsonimpl->m_pwszText == nullptr || m_posjsonimpl->m_posjsonnodeRoot == nullptr) {
    OSLOG(OS_LOG_ERROR, "json>>> FindKey: empty JSON string...");
    return -1;
  }
  const char* pchSplit = std::strstr(a_szPath, "[].");
  if (pchSplit == nullptr) return -1;
  const std::string strArray(a_szPath, pchSplit);
  const std::string strKey(pchSplit + 3);
  if (strKey.empty() || strArray.size() > kPathMax || strKey.size() > kPathMax) return -1;
  EOSJSONTYPE eosjsontype = OS_JSONTYPE_NONE;
  if (!Get(strArray.c_str(), nullptr, 0, &eosjsontype, true, nullptr) || eosjsontype != OS_JSONTYPE_ARRAY) return -1;
  // The 64-bit counter keeps first plus count from wrapping, and the INT32_MAX bound keeps the
  // index within the return type. First 2 with count 3 tries 2, 3 and 4.
  for (uint64_t u64 = a_u32First; u64 <= INT32_MAX && (a_u32Count == 0 || u64 < uint64_t(a_u32First) + a_u32Count);
       ++u64) {
    const std::string strElement = strArray + "[" + std::to_string(u64) + "]";
    // Past the last element this Get fails, which is what ends a search without a limit.
    if (!Get(strElement.c_str(), nullptr, 0, &eosjsontype, true, nullptr) || eosjsontype != OS_JSONTYPE_OBJECT) {
      return -1;
    }
    if (Get((strElement + "." + strKey).c_str(), nullptr, 0, nullptr, true, nullptr)) return static_cast<int32_t>(u64);
  }
  return -1;
}

int32_t COsJson::GetArrayItem(const char* a_szPath, uint32_t a_u32First, uint32_t a_u32Count, char* a_szBuffer,
                              size_t a_sizeBuffer, EOSJSONTYPE* a_peosjsontype, bool a_bQuiet, size_t* a_psizeLength) {
  if (a_szBuffer != nullptr && a_sizeBuffer > 0) a_szBuffer[0] = 0;
  if (a_peosjsontype != nullptr) *a_peosjsontype = OS_JSONTYPE_NONE;
  if (a_psizeLength != nullptr) *a_psizeLength = 0;
  const int32_t i32 = FindKey(a_szPath, a_u32First, a_u32Count);
  if (i32 < 0) return -1;
  // FindKey has already answered -1 for a null path or one without "[].", so the split is found
  // here.
  const char* pchSplit = std::strstr(a_szPath, "[].");
  const std::string strPath =
      std::string(a_szPath, pchSplit) + "[" + std::to_string(i32) + "]." + std::string(pchSplit + 3);
  // -1 can also mean that the item exists but does not fit; the length then tells the size needed.
  return Get(strPath.c_str(), a_szBuffer, a_sizeBuffer, a_peosjsontype, a_bQuiet, a_psizeLength) ? i32 : -1;
}

bool COsJson::GetXml(char** a_pszXml, const char* a_szRootTag, const char* a_szWrapperTag, bool a_bStripTypes,
                     int32_t a_i32Escape) {
  if (a_pszXml != nullptr) *a_pszXml = nullptr;
  COSJSON_IMPL_OR_RETURN(false);
  // An object without a tree, such as after a null or failed Load, gives false and a null result.
  if (a_pszXml == nullptr || m_posjsonimpl->m_posjsonnodeRoot == nullptr) return false;
  return cosjson::Xml(m_posjsonimpl, a_pszXml, a_szRootTag, a_szWrapperTag, a_bStripTypes, a_i32Escape);
}

void COsJson::Dump(bool a_bPrint) {
  COSJSON_IMPL_OR_RETURN();
  cosjson::Dump(m_posjsonimpl, a_bPrint);
}

bool COsJson::EditAdd(const char* a_szPath, const char* a_szValue, EOSJSONTYPE a_eosjsontype, uint32_t) {
  COSJSON_IMPL_OR_RETURN(false);
  return cosjson::EditAdd(m_posjsonimpl, a_szPath, a_szValue, a_eosjsontype);
}

void COsJson::EditClear() {
  COSJSON_IMPL_OR_RETURN();
  cosjson::EditFree(m_posjsonimpl->m_poslnkEdit);
}

bool COsJson::EditMakeString(char16_t** a_pwszText) {
  COSJSON_IMPL_OR_RETURN(false);
  if (a_pwszText == nullptr) return false;
  return cosjson::EditMakeString(m_posjsonimpl, a_pwszText);
}
