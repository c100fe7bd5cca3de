// Texts made from the tree: XML, the log dump, and the edit list with the
// JSON it writes. The writer quotes and escapes every name and string it
// writes, also those read leniently or added later, so that a value cannot
// close its string and add a key; the XML is well-formed whatever the tree
// holds, or is not made.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "internal/core/cosimpl.h"
#include "internal/task/cosjson_impl.h"
#include "internal/task/cosxml_safe.h"
#include "os_coslocale.h"
#include "os_coslog.h"
#include "os_cosmem.h"

namespace cosjson {

namespace {

// The largest number of bytes of a member name that go into a tag; the type letter and colon are
// not counted.
constexpr size_t kNameMax = 509;
constexpr size_t kDumpValueMax = 65535;
// Reached at depth 20 with four spaces a level; deeper levels get no further indent.
constexpr size_t kIndentMax = 80;
// The units of an edit text with its terminator, and so the size of the buffer EditMakeString
// allocates.
constexpr size_t kEditUnits = 65536;
constexpr uint32_t kChunk = 8;

// ------------------------------------------------------------------ XML

struct XmlContext {
  // The pointers are borrowed for the length of one Xml call; only str is owned here.
  const COsJsonImpl* pimpl;
  int32_t i32Escape;
  // XmlNodes gives up when str reaches this size, since a short text can grow a lot through its
  // repeated tags.
  size_t sizeLimit;
  const char* szRootTag;     // NULL or a name
  const char* szWrapperTag;  // NULL or a name
  bool bStripTypes;
  std::string str;
};

// A member name as the end of a tag: it must be an XML name without a colon
// (the type letter and ':' go before it), cut to kNameMax bytes at a
// character's start.
bool AppendTagName(const std::string& a_strName, std::string* a_pstrTag) {
  // The whole name is checked, also the part that is cut off below. On false the tag has not been
  // touched.
  if (!cosxml::IsNcName(a_strName.data(), a_strName.size())) return false;
  // If a three-byte character fills bytes 507 to 509, the cut at 509 falls on a continuation byte;
  // the loop below goes back to 507 and leaves the character out entirely.
  size_t size = std::min(a_strName.size(), kNameMax);
  while (size < a_strName.size() && (static_cast<unsigned char>(a_strName[size]) & 0xC0) == 0x80) --size;
  a_pstrTag->append(a_strName, 0, size);
  return true;
}

// A string value as element text in the context's escape mode: 1 as it is,
// so a value that would be markup there fails; 3 with '&', '<' and '>' as
// entities; any other in a CDATA section. Characters XML cannot hold become
// "?" in every mode.
bool AppendXmlValue(XmlContext& a_ctx, const std::string& a_strValue) {
  // The two tests differ for a plain '>', which is special but no markup. So a>b is written as it
  // is in mode 1, while a&b is refused there. In mode 3 both get entities.
  const bool bSpecial = a_strValue.find_first_of("<>&") != std::string::npos;
  const bool bMarkup =
      a_strValue.find_first_of("<&") != std::string::npos || a_strValue.find("]]>") != std::string::npos;
  const char* pch = a_strValue.data();
  const size_t size = a_strValue.size();
  if (!bSpecial || (a_ctx.i32Escape == 1 && !bMarkup)) {
    // Without a "]]>" the CDATA form changes only what XML cannot hold.
    cosxml::AppendXmlSafe(&a_ctx.str, pch, size, cosxml::kSafeCdata | cosxml::kSafeLineBreaks);
  } else if (a_ctx.i32Escape == 1) {
    // Refused instead of escaped: in this mode the caller gets either the value as it stands or no
    // XML at all.
    return false;
  } else if (a_ctx.i32Escape == 3) {
    cosxml::AppendXmlSafe(&a_ctx.str, pch, size, cosxml::kSafeLineBreaks);
  } else {
    a_ctx.str += "<![CDATA[";
    cosxml::AppendXmlSafe(&a_ctx.str, pch, size, cosxml::kSafeCdata | cosxml::kSafeLineBreaks);
    a_ctx.str += "]]>";
  }
  return true;
}

// Writes one element per node, going along the siblings in the loop and into children by
// recursion, so the stack depth follows the nesting and not the number of members. On false
// a_ctx.str holds a broken-off text that must be dropped.
bool XmlNodes(XmlContext& a_ctx, const OsJsonNode* a_pnode, bool a_bRoot) {
  // Indexed by the EOSJSONTYPE value, so the letters must keep the order of that enumeration.
  // bKnown guards the index.
  static const char s_achLetter[] = {'z', 'a', 'o', 's', 'b', 'n', 'u'};
  for (const OsJsonNode* pnode = a_pnode; pnode != nullptr; pnode = pnode->posjsonnodeNext) {
    const int32_t i32Type = pnode->eosjsontype;
    const bool bKnown = i32Type >= OS_JSONTYPE_ARRAY && i32Type <= OS_JSONTYPE_NULL;
    std::string strTag;
    if (pnode->u32NameLength != 0) {
      // With bStripTypes the name stands alone. {"k":[1,2]} without root and wrapper tags then
      // gives <o><k><z>1</z><z>2</z></k></o>.
      if (!bKnown || !a_ctx.bStripTypes) {
        strTag.push_back(bKnown ? s_achLetter[i32Type] : 'z');
        strTag.push_back(':');
      }
      std::string strName;
      NameText(a_ctx.pimpl, pnode, &strName);
      if (!AppendTagName(strName, &strTag)) {
        OSLOG(OS_LOG_ERROR, "json>>> GetXml: member name is not an XML name at (%u)...", pnode->u32NameStart);
        return false;
      }
    } else if (a_bRoot && a_ctx.szRootTag != nullptr &&
               (i32Type == OS_JSONTYPE_OBJECT || i32Type == OS_JSONTYPE_ARRAY)) {
      // At the root the root tag goes before the wrapper tag; the wrapper is for unnamed objects,
      // such as those in an array.
      strTag = a_ctx.szRootTag;
    } else if (i32Type == OS_JSONTYPE_OBJECT) {
      strTag = a_ctx.szWrapperTag != nullptr ? a_ctx.szWrapperTag : "o";
    } else {
      strTag = i32Type == OS_JSONTYPE_ARRAY ? "a" : "z";
    }
    a_ctx.str += '<' + strTag + '>';
    // A container with children is written through them. One without children has no element to
    // show, so its own text, such as {}, becomes the content.
    if (pnode->posjsonnodeChild != nullptr) {
      if (!XmlNodes(a_ctx, pnode->posjsonnodeChild, false)) return false;
    } else {
      std::string strValue;
      ValueText(a_ctx.pimpl, pnode, &strValue);
      if (i32Type != OS_JSONTYPE_STRING) {
        // A number or literal as written, or an empty object's or array's
        // brackets with the white space between them (which may be a
        // vertical tab or form feed).
        cosxml::AppendXmlSafe(&a_ctx.str, strValue.data(), strValue.size(),
                              cosxml::kSafeCdata | cosxml::kSafeLineBreaks);
      } else if (!AppendXmlValue(a_ctx, strValue)) {
        OSLOG(OS_LOG_ERROR, "json>>> GetXml: value holds markup at (%u)...", pnode->u32ValueStart);
        return false;
      }
    }
    a_ctx.str += "</" + strTag + '>';
    // Checked after each closed element, so the text may pass the limit by what that element added
    // before the walk stops.
    if (a_ctx.str.size() >= a_ctx.sizeLimit) return false;
  }
  return true;
}

// ------------------------------------------------------------------ dump

void DumpLine(const std::string& a_str, bool a_bPrint) {
  // Passed as an argument and not as the format, so a percent sign in a value is printed and not
  // interpreted.
  OSLOG(OS_LOG_ERROR, "%s", a_str.c_str());
  if (a_bPrint) std::printf("%s\r\n", a_str.c_str());
}

// Prints a node and then its children one level deeper. A container's line shows its whole text,
// and its members follow on lines of their own. a_bElements says whether the siblings are array
// elements, labelled by index, or members, labelled by name.
void DumpNodes(const COsJsonImpl* a_pimpl, const OsJsonNode* a_pnode, size_t a_sizeDepth, bool a_bElements,
               bool a_bPrint) {
  int32_t i32Index = 0;
  for (const OsJsonNode* pnode = a_pnode; pnode != nullptr; pnode = pnode->posjsonnodeNext, ++i32Index) {
    std::string strLine(std::min(a_sizeDepth * 4, kIndentMax), ' ');
    if (a_sizeDepth == 0) {
      strLine += "root";
    } else if (a_bElements) {
      strLine += std::to_string(i32Index);
    } else {
      NameText(a_pimpl, pnode, &strLine);
    }
    strLine += ": ";
    std::string strValue;
    ValueText(a_pimpl, pnode, &strValue);
    // Cut before the filter below, so the limit counts the value's bytes and not the characters
    // printed.
    if (strValue.size() > kDumpValueMax) strValue.resize(kDumpValueMax);
    for (const char ch : strValue) {
      // Keeps a value on one log line: a line feed shows as a dollar sign, and other control
      // characters are dropped.
      if (ch == '\n') {
        strLine += '$';
      } else if (static_cast<unsigned char>(ch) >= 0x20 && ch != 0x7F) {
        strLine += ch;
      }
    }
    DumpLine(strLine, a_bPrint);
    if (pnode->posjsonnodeChild != nullptr) {
      DumpNodes(a_pimpl, pnode->posjsonnodeChild, a_sizeDepth + 1, pnode->eosjsontype == OS_JSONTYPE_ARRAY, a_bPrint);
    }
  }
}

// ------------------------------------------------------------------ edit list

COsLnk* NewList() { return OsMemNew(COsLnk, static_cast<uint32_t>(sizeof(OsJsonEditItem)), kChunk, nullptr); }

// The destination must hold kEditText units. At most 127 are copied, so there is room for the
// terminator.
void CopyText(char16_t* a_pwszDst, const char16_t* a_pwszSrc, size_t a_sizeUnits) {
  const size_t size = std::min(a_sizeUnits, kEditText - 1);
  std::memcpy(a_pwszDst, a_pwszSrc, size * sizeof(char16_t));
  a_pwszDst[size] = 0;
}

// The raw value into the item, inline or in an allocated copy.
bool SetValue(OsJsonEditItem* a_pitem, const char16_t* a_pwsz, size_t a_sizeUnits) {
  // Both places are reset first, so after a failed allocation the item has an empty value and no
  // pointer to free.
  a_pitem->wszValue[0] = 0;
  a_pitem->pwszLongValue = nullptr;
  // Values up to 126 units are held in the item itself; from 127 on they get an allocation of
  // their own, which FreeItem releases.
  if (a_sizeUnits < kEditText - 1) {
    CopyText(a_pitem->wszValue, a_pwsz, a_sizeUnits);
    return true;
  }
  a_pitem->pwszLongValue = static_cast<char16_t*>(
      OsMemAlloc((a_sizeUnits + 1) * sizeof(char16_t), __FILE__, __LINE__, OS_LOG_MEM, true, "OsJsonEditItem"));
  if (a_pitem->pwszLongValue == nullptr) {
    OSLOG(OS_LOG_ERROR, "OsMemAlloc failed...");
    return false;
  }
  std::memcpy(a_pitem->pwszLongValue, a_pwsz, a_sizeUnits * sizeof(char16_t));
  a_pitem->pwszLongValue[a_sizeUnits] = 0;
  return true;
}

// Releases what the item points to, not the item, so it serves both a local item and one that sits
// in a list. It and EditFree call each other down through the nested lists.
void FreeItem(OsJsonEditItem* a_pitem) {
  if (a_pitem->pwszLongValue != nullptr) OsMemFree(a_pitem->pwszLongValue, __FILE__, __LINE__, OS_LOG_MEM, true);
  a_pitem->pwszLongValue = nullptr;
  EditFree(a_pitem->poslnkChildren);
}

// Copies the siblings from a_pnode on into the list, and containers recursively into lists of
// their own. The list then holds copies of the raw texts and does not depend on the tree.
bool BuildList(const COsJsonImpl* a_pimpl, const OsJsonNode* a_pnode, COsLnk* a_poslnk) {
  for (const OsJsonNode* pnode = a_pnode; pnode != nullptr; pnode = pnode->posjsonnodeNext) {
    if (pnode->eosjsontype < OS_JSONTYPE_ARRAY || pnode->eosjsontype > OS_JSONTYPE_NULL) {
      OSLOG(OS_LOG_ERROR, "unrecognized property...%d", static_cast<int>(pnode->eosjsontype));
      return false;
    }
    OsJsonEditItem item{};
    item.u32Type = static_cast<uint32_t>(pnode->eosjsontype);
    // The name is stored raw with its quotes. An empty name "" is therefore two units and stays
    // distinct from an array element, whose stored name is empty.
    CopyText(item.wszName, a_pimpl->m_pwszText + pnode->u32NameStart, pnode->u32NameLength);
    if (!SetValue(&item, a_pimpl->m_pwszText + pnode->u32ValueStart, pnode->u32ValueLength)) return false;
    if (pnode->eosjsontype == OS_JSONTYPE_ARRAY || pnode->eosjsontype == OS_JSONTYPE_OBJECT) {
      // Made for an empty container too, so that EditAdd finds a list to add to.
      item.poslnkChildren = NewList();
      if (item.poslnkChildren == nullptr || !BuildList(a_pimpl, pnode->posjsonnodeChild, item.poslnkChildren)) {
        FreeItem(&item);
        return false;
      }
    }
    if (!a_poslnk->Add(&item)) {
      // Only a failed Add frees the item here. After a successful one its long value and children
      // belong to the list and are released by EditFree.
      FreeItem(&item);
      return false;
    }
  }
  return true;
}

// The text between a raw name's or string's delimiters, decoded.
std::string Decoded(const char16_t* a_pwsz) {
  // The stored text carries no length, so it is counted up to the terminator. The forms "a", 'a',
  // \"a\" and a bare a all come out as a, which lets EditAdd find a name however it was written.
  size_t sizeUnits = 0;
  while (a_pwsz[sizeUnits] != 0) ++sizeUnits;
  uint32_t u32Start = 0, u32Length = 0;
  StringContent(a_pwsz, 0, static_cast<uint32_t>(sizeUnits), &u32Start, &u32Length);
  std::string str;
  AppendUtf8(a_pwsz + u32Start, u32Length, true, &str);
  return str;
}

// Takes decoded text and always writes double quotes: a"b becomes "a\"b" whatever delimiters the
// document used.
std::string Quoted(const std::string& a_str) {
  std::string str = "\"";
  AppendEscaped(a_str, &str);
  return str + '"';
}

bool ToWide(const std::string& a_str, std::u16string* a_pwstr) {
  // UTF-16 never needs more units than the UTF-8 has bytes, so this size also holds the
  // terminator.
  a_pwstr->assign(a_str.size() + 1, u'\0');
  const int32_t i32 = CopyStringFromUtf8(a_pwstr->data(), a_pwstr->size(), a_str.c_str());
  if (i32 <= 0) return false;
  // The answered count includes the terminator, which is cut off again, so size() is the length of
  // the text.
  a_pwstr->resize(static_cast<size_t>(i32 - 1));
  return true;
}

void TrimSeparator(std::string* a_pstr) {
  // Takes away the comma and keeps the line break. After an opening bracket without members there
  // is no comma, and nothing changes.
  if (a_pstr->size() >= 3 && a_pstr->compare(a_pstr->size() - 3, 3, ",\r\n") == 0) a_pstr->erase(a_pstr->size() - 3, 1);
}

// Writes each item on its own line with a comma behind it; the comma after the last one is removed
// by the caller. For {"a":[1,2]} the line of the 2 loses its comma before the closing bracket is
// written.
bool WriteList(COsLnk* a_poslnk, size_t a_sizeDepth, std::string* a_pstr) {
  const std::string strIndent(std::min(a_sizeDepth * 4, kIndentMax), ' ');
  bool bOk = true;
  for (auto* pitem =
           static_cast<OsJsonEditItem*>(a_poslnk->GetFirst("COsJson::EditMakeString", __FILE__, __LINE__, true, false));
       pitem != nullptr && bOk; pitem = static_cast<OsJsonEditItem*>(a_poslnk->GetNext(pitem))) {
    std::string strName;
    if (pitem->wszName[0] != 0) strName = Quoted(Decoded(pitem->wszName)) + ": ";
    // A long value leaves wszValue empty, so the pointer must be tried first.
    const char16_t* pwszValue = pitem->pwszLongValue != nullptr ? pitem->pwszLongValue : pitem->wszValue;
    switch (pitem->u32Type) {
      case OS_JSONTYPE_ARRAY:
      case OS_JSONTYPE_OBJECT: {
        const bool bArray = pitem->u32Type == OS_JSONTYPE_ARRAY;
        *a_pstr += strIndent + strName + (bArray ? "[\r\n" : "{\r\n");
        if (pitem->poslnkChildren != nullptr) bOk = WriteList(pitem->poslnkChildren, a_sizeDepth + 1, a_pstr);
        // a_pstr now ends with the last child's line, so this is the moment to drop its comma,
        // before the bracket goes behind it.
        TrimSeparator(a_pstr);
        *a_pstr += strIndent + (bArray ? "],\r\n" : "},\r\n");
        break;
      }
      // Decoded and then escaped anew, so the output has one form whether the value was read with
      // single quotes, paired delimiters or needless escapes.
      case OS_JSONTYPE_STRING: *a_pstr += strIndent + strName + Quoted(Decoded(pwszValue)) + ",\r\n"; break;
      case OS_JSONTYPE_BOOLEAN:
      case OS_JSONTYPE_NUMBER:
      case OS_JSONTYPE_NULL: {
        // Read by the parser or checked by EditAdd: a token, nothing to escape.
        *a_pstr += strIndent + strName;
        AppendUtf8(pwszValue, std::char_traits<char16_t>::length(pwszValue), false, a_pstr);
        *a_pstr += ",\r\n";
        break;
      }
      default: bOk = false;
    }
    // a_pstr is shared by all levels, so this limits the whole text and not one list. It counts
    // UTF-8 bytes, which are never fewer than the units.
    if (a_pstr->size() >= kEditUnits) bOk = false;
  }
  a_poslnk->Unlock();
  return bOk;
}

// A new empty object item at the end of the list, or NULL.
OsJsonEditItem* AddObject(COsLnk* a_poslnk, const char16_t* a_pwszName) {
  OsJsonEditItem item{};
  item.u32Type = OS_JSONTYPE_OBJECT;
  // Cuts a name that is too long, so EditAdd checks the length before it calls.
  CopyText(item.wszName, a_pwszName, std::char_traits<char16_t>::length(a_pwszName));
  CopyText(item.wszValue, u"{}", 2);
  item.poslnkChildren = NewList();
  if (item.poslnkChildren == nullptr) return nullptr;
  // Answers the item as it sits in the list, not the local one, because EditAdd goes on into its
  // children.
  auto* pitem = static_cast<OsJsonEditItem*>(a_poslnk->AddAndLock(&item, nullptr, true, false));
  if (pitem == nullptr) {
    FreeItem(&item);
    return nullptr;
  }
  a_poslnk->Unlock();
  return pitem;
}

// The value is exactly one token of the type, as the reader takes it.
bool IsToken(const char* a_szValue, EOSJSONTYPE a_eosjsontype) {
  if (a_eosjsontype == OS_JSONTYPE_BOOLEAN)
    return std::strcmp(a_szValue, "true") == 0 || std::strcmp(a_szValue, "false") == 0;
  if (a_eosjsontype == OS_JSONTYPE_NULL) return std::strcmp(a_szValue, "null") == 0;
  // Objects and arrays are refused here, so EditAdd cannot set a whole container as a value.
  if (a_eosjsontype != OS_JSONTYPE_NUMBER || a_szValue[0] == 0) return false;
  COsJson osjson;
  // Lets the reader judge the number as the only element of an array. 12 gives [12] with element
  // length 2, which matches. 1,2 gives [1,2], where element 0 has length 1 against 3 and is
  // refused.
  const std::string strDocument = std::string("[") + a_szValue + "]";
  EOSJSONTYPE eosjsontype = OS_JSONTYPE_NONE;
  size_t sizeLength = 0;
  // The length test also refuses white space around the number, which the reader itself would
  // skip.
  return osjson.Load(strDocument.c_str(), nullptr, false) &&
         osjson.Get("[0]", nullptr, 0, &eosjsontype, true, &sizeLength) && eosjsontype == OS_JSONTYPE_NUMBER &&
         sizeLength == std::strlen(a_szValue);
}

}  // namespace

bool Xml(const COsJsonImpl* a_pimpl, char** a_pszXml, const char* a_szRootTag, const char* a_szWrapperTag,
         bool a_bStripTypes, int32_t a_i32Escape) {
  // An empty tag counts as none, so XmlNodes has to test for NULL only.
  const char* szRootTag = (a_szRootTag != nullptr && a_szRootTag[0] != 0) ? a_szRootTag : nullptr;
  const char* szWrapperTag = (a_szWrapperTag != nullptr && a_szWrapperTag[0] != 0) ? a_szWrapperTag : nullptr;
  // The caller's tags go into the text unescaped, so they must be XML names before anything is
  // built.
  for (const char* szTag : {szRootTag, szWrapperTag}) {
    if (szTag != nullptr && !cosxml::IsNcName(szTag, std::strlen(szTag))) {
      OSLOG(OS_LOG_ERROR, "json>>> GetXml: tag is not an XML name...");
      return false;
    }
  }
  // The length is below SIZE_MAX / 4 (Load refuses longer texts).
  XmlContext ctx{a_pimpl,   a_i32Escape,  static_cast<size_t>(((4 * a_pimpl->m_u64Length) | 1) + 65536),
                 szRootTag, szWrapperTag, a_bStripTypes,
                 {}};
  if (!XmlNodes(ctx, a_pimpl->m_posjsonnodeRoot, true)) return false;
  const std::string& str = ctx.str;
  // The result is allocated only when the whole text is finished, so *a_pszXml is untouched on
  // failure. On success the caller owns it and must release it with OsMemFree.
  char* sz = static_cast<char*>(OsMemAlloc(str.size() + 1, __FILE__, __LINE__, OS_LOG_MEM, true, "COsJson xml"));
  if (sz == nullptr) {
    OSLOG(OS_LOG_ERROR, "OsMemAlloc failed...");
    return false;
  }
  std::memcpy(sz, str.c_str(), str.size() + 1);
  *a_pszXml = sz;
  return true;
}

void Dump(const COsJsonImpl* a_pimpl, bool a_bPrint) {
  if (a_pimpl->m_posjsonnodeRoot == nullptr) return;
  // The root is the only node at depth 0, which is where DumpNodes prints the label root.
  DumpNodes(a_pimpl, a_pimpl->m_posjsonnodeRoot, 0, false, a_bPrint);
}

bool EditLoad(COsJsonImpl* a_pimpl) {
  // The pointer is overwritten, so a list from an earlier load must have gone through EditFree
  // before.
  a_pimpl->m_poslnkEdit = NewList();
  if (a_pimpl->m_poslnkEdit == nullptr) return false;
  // The top list gets the root as its single item, and everything else hangs below it. If this
  // fails, the part built so far stays in m_poslnkEdit.
  return BuildList(a_pimpl, a_pimpl->m_posjsonnodeRoot, a_pimpl->m_poslnkEdit);
}

void EditFree(COsLnk*& a_rposlnk) {
  // Items without children reach this through FreeItem with a NULL list.
  if (a_rposlnk == nullptr) return;
  for (auto* pitem =
           static_cast<OsJsonEditItem*>(a_rposlnk->GetFirst("COsJson::EditClear", __FILE__, __LINE__, true, false));
       pitem != nullptr; pitem = static_cast<OsJsonEditItem*>(a_rposlnk->GetNext(pitem))) {
    // Frees only what the item points to; the item must still be there for the GetNext that
    // follows. The items go before the list is deleted, as afterwards their pointers could not be
    // reached.
    FreeItem(pitem);
  }
  a_rposlnk->Unlock();
  cosimpl::Delete(a_rposlnk, __FILE__, __LINE__);
}

// Sets the value at a dotted path, replacing a member that exists and adding one that does not,
// with the objects on the way. The value is checked and converted before the list is touched, so a
// bad value changes nothing.
bool EditAdd(COsJsonImpl* a_pimpl, const char* a_szPath, const char* a_szValue, EOSJSONTYPE a_eosjsontype) {
  if (a_pimpl->m_poslnkEdit == nullptr || a_szPath == nullptr || a_szPath[0] == 0 || a_szValue == nullptr) return false;
  std::string strRaw;
  if (a_eosjsontype == OS_JSONTYPE_STRING) {
    // A string comes as plain text, not as JSON: it needs no quotes, and any it contains are
    // escaped.
    strRaw = Quoted(a_szValue);
  } else if (IsToken(a_szValue, a_eosjsontype)) {
    strRaw = a_szValue;
  } else {
    OSLOG(OS_LOG_ERROR, "json>>> EditAdd: not a value of its type...");
    return false;
  }
  std::u16string wstrValue;
  if (!ToWide(strRaw, &wstrValue)) return false;
  // Paths name members of the root object, as Get's do; an empty list gets
  // one.
  COsLnk* poslnk = a_pimpl->m_poslnkEdit;
  auto* pitemRoot = static_cast<OsJsonEditItem*>(poslnk->GetFirst("COsJson::EditAdd", __FILE__, __LINE__, true, false));
  poslnk->Unlock();
  if (pitemRoot == nullptr) pitemRoot = AddObject(poslnk, u"");
  // A document whose root is an array cannot be edited by path.
  if (pitemRoot == nullptr || pitemRoot->u32Type != OS_JSONTYPE_OBJECT || pitemRoot->poslnkChildren == nullptr)
    return false;
  poslnk = pitemRoot->poslnkChildren;
  const std::string strPath(a_szPath);
  // One round per key. For a.b the dot is at 1, so the first round takes a and goes into its
  // children; the second starts at 2, finds no further dot and sets b.
  for (size_t sizeStart = 0;;) {
    const size_t sizeDot = strPath.find('.', sizeStart);
    const std::string strKey =
        strPath.substr(sizeStart, sizeDot == std::string::npos ? std::string::npos : sizeDot - sizeStart);
    const bool bLast = sizeDot == std::string::npos;
    std::u16string wstrName;
    // An empty key, as in a..b or a trailing dot, is refused. The name is measured with its quotes
    // and escapes and must stay below 128 units, or CopyText would cut off its closing quote.
    if (strKey.empty() || !ToWide(Quoted(strKey), &wstrName) || wstrName.size() >= kEditText) return false;
    OsJsonEditItem* pitemFound = nullptr;
    for (auto* pitem =
             static_cast<OsJsonEditItem*>(poslnk->GetFirst("COsJson::EditAdd", __FILE__, __LINE__, true, false));
         pitem != nullptr; pitem = static_cast<OsJsonEditItem*>(poslnk->GetNext(pitem))) {
      if (pitem->wszName[0] != 0 && Decoded(pitem->wszName) == strKey) {
        pitemFound = pitem;
        break;
      }
    }
    poslnk->Unlock();
    if (bLast) {
      if (pitemFound != nullptr) {
        // The old long value or children must be released before SetValue overwrites the pointer.
        // The name and the place in the list stay as they are.
        FreeItem(pitemFound);
        pitemFound->u32Type = static_cast<uint32_t>(a_eosjsontype);
        return SetValue(pitemFound, wstrValue.data(), wstrValue.size());
      }
      OsJsonEditItem item{};
      item.u32Type = static_cast<uint32_t>(a_eosjsontype);
      // wstrName already has its quotes, which is the raw form that Decoded and WriteList expect.
      CopyText(item.wszName, wstrName.data(), wstrName.size());
      if (!SetValue(&item, wstrValue.data(), wstrValue.size())) return false;
      if (!poslnk->Add(&item)) {
        FreeItem(&item);
        return false;
      }
      return true;
    }
    if (pitemFound == nullptr) {
      pitemFound = AddObject(poslnk, wstrName.c_str());
      if (pitemFound == nullptr) return false;
    } else if (pitemFound->u32Type != OS_JSONTYPE_OBJECT) {
      return false;
    } else if (pitemFound->poslnkChildren == nullptr) {
      pitemFound->poslnkChildren = NewList();
      if (pitemFound->poslnkChildren == nullptr) return false;
    }
    poslnk = pitemFound->poslnkChildren;
    sizeStart = sizeDot + 1;
  }
}

// Writes the edited list as JSON text. *a_pwszText is not touched until the whole text has been
// made and fits.
bool EditMakeString(const COsJsonImpl* a_pimpl, char16_t** a_pwszText) {
  if (a_pimpl->m_poslnkEdit == nullptr) return false;
  std::string str;
  if (!WriteList(a_pimpl->m_poslnkEdit, 0, &str)) return false;
  // The root's own line ends with a comma like the others, and no caller of WriteList is left to
  // take it off.
  TrimSeparator(&str);
  std::u16string wstr;
  // At most 65535 units pass, which leaves one for the terminator in a buffer of kEditUnits.
  if (!ToWide(str, &wstr) || wstr.size() >= kEditUnits) return false;
  // A NULL pointer asks for a buffer, which the caller then owns. A buffer passed in must have
  // room for kEditUnits units, since its size is not known here.
  const bool bOwn = *a_pwszText == nullptr;
  if (bOwn) {
    *a_pwszText = static_cast<char16_t*>(
        OsMemAlloc(kEditUnits * sizeof(char16_t), __FILE__, __LINE__, OS_LOG_MEM, true, "COsJson text"));
    if (*a_pwszText == nullptr) {
      OSLOG(OS_LOG_ERROR, "OsMemAlloc failed...");
      return false;
    }
  }
  std::memcpy(*a_pwszText, wstr.c_str(), (wstr.size() + 1) * sizeof(char16_t));
  return true;
}

}  // namespace cosjson
