/*
 * Reads and edits XML texts by searching for exact tag strings and copying the bytes between them,
 * so the first match counts and nesting is never examined. The byte and UTF-16 getters share one
 * path: find the opening tag, find the closing tag behind it, strip CDATA, check the size, then
 * move the value. The setter builds on the byte getter and then swaps the whole element, while the
 * list search does its own bounded matching per item. The envelope readers all go through one
 * number parser. Output may be the input buffer itself, so the input must stay intact until the
 * value has been moved or the overflow logged.
 */
#include "os_cosxmltext.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "internal/task/cosxmltext_mask.h"
#include "os_coslocale.h"
#include "os_coslog.h"
#include "os_cosglobals.h"

namespace {

constexpr char s_szCdataOpen[] = "<![CDATA[";
// Excludes the terminator, giving 9; with the 3 closing characters a CDATA wrapper costs 12.
constexpr size_t s_sizeCdataOpen = sizeof(s_szCdataOpen) - 1;
constexpr size_t s_sizeCdataClose = 3;  // "]]>"

// Log lines show at most this much of a text, with secrets hidden.
constexpr size_t s_sizeLogText = 1024;

// Finds the first match as strstr does, an empty pattern matching at the start. The inner loop
// cannot run past the text, because the text's terminator differs from any pattern unit still to
// be compared.
const char16_t* WcsStr(const char16_t* a_wszText, const char16_t* a_wszPattern) {
  if (a_wszPattern[0] == 0) return a_wszText;
  for (const char16_t* wsz = a_wszText; *wsz != 0; ++wsz) {
    size_t ii = 0;
    while (a_wszPattern[ii] != 0 && wsz[ii] == a_wszPattern[ii]) ++ii;
    if (a_wszPattern[ii] == 0) return wsz;
  }
  return nullptr;
}

size_t WcsLen(const char16_t* a_wsz) {
  size_t size = 0;
  while (a_wsz[size] != 0) ++size;
  return size;
}

bool WcsStartsWith(const char16_t* a_wsz, const char* a_szAscii) {
  for (size_t ii = 0; a_szAscii[ii] != 0; ++ii) {
    if (a_wsz[ii] != static_cast<char16_t>(a_szAscii[ii])) return false;
  }
  return true;
}

// Must run before the caller empties its output, which may be the very text being logged. Masking
// comes first so the log receives only the masked copy.
void LogOverflow(const char* a_szOpen, const char* a_szXml) {
  if (g_poslog == nullptr) return;
  char szText[s_sizeLogText];
  cosxmltext::MaskSecrets(szText, sizeof(szText), a_szXml);
  OSLOG(OS_LOG_ALWAYS, "data overflow: %s %s", a_szOpen, szText);
}

void LogOverflowW(const char16_t* a_wszOpen, const char16_t* a_wszXml) {
  if (g_poslog == nullptr) return;
  char szOpen[256];
  char szXml[s_sizeLogText];
  if (CopyUtf8FromUnicode(szOpen, sizeof(szOpen), a_wszOpen, -1) < 0) szOpen[0] = 0;
  // The text may be long: convert a bounded prefix.
  size_t sizeXml = WcsLen(a_wszXml);
  // Cuts the text to 256 units. A UTF-16 unit needs at most 3 bytes in UTF-8, so 768 bytes plus
  // terminator fit the 1024-byte buffer.
  if (sizeXml > s_sizeLogText / 4) sizeXml = s_sizeLogText / 4;
  char szRaw[s_sizeLogText];
  if (CopyUtf8FromUnicode(szRaw, sizeof(szRaw), a_wszXml, static_cast<int32_t>(sizeXml)) < 0) szRaw[0] = 0;
  cosxmltext::MaskSecrets(szXml, sizeof(szXml), szRaw);
  OSLOG(OS_LOG_ALWAYS, "data overflow: %s %s", szOpen, szXml);
}

// The element is rebuilt around the value in out; with size 0 the bounded
// functions refuse and out keeps the bare value. False when a nonzero size
// cannot hold the element (out is then empty).
bool Rewrap(char* a_szOut, size_t a_sizeOut, const char* a_szOpen, const char* a_szClose) {
  bool bDone;
  // An empty value has no first character to hang the opening tag on, so the element is simply
  // written as opening tag plus closing tag.
  if (a_szOut[0] == 0) {
    bDone = SStrCpy(a_szOut, a_sizeOut, a_szOpen) == 0 && SStrCat(a_szOut, a_sizeOut, a_szClose) == 0;
  } else {
    // Puts the opening tag in front without a second full-size buffer: the first character is
    // replaced by the tag followed by that character. With the value ok, the o becomes tag plus o,
    // and the closing tag is then appended.
    const char szFirst[2] = {a_szOut[0], 0};
    char szReplace[128];
    bDone = SStrPrintf(szReplace, sizeof(szReplace), "%s%s", a_szOpen, szFirst) >= 0 &&
            SStrReplace(a_szOut, a_sizeOut, szFirst, szReplace, false) == OS_STS_SUCCESS &&
            SStrCat(a_szOut, a_sizeOut, a_szClose) == 0;
  }
  if (a_sizeOut == 0) return true;
  if (!bDone) a_szOut[0] = 0;
  return bDone;
}

// Shared reader for the envelope numbers: checks the start of the text, finds the attribute within
// the first 256 bytes and parses the decimal digits behind the quote. The output is written only
// on success, so callers must test the answer before using it.
bool TaskGetNumber(const char* a_szXml, uint64_t* a_pu64Out, const char* a_szOutName, const char* a_szKey,
                   bool a_bNeedsClose) {
  if (a_szXml == nullptr) {
    OSLOG(OS_LOG_ALWAYS, "a_szXml is null");
    return false;
  }
  if (a_pu64Out == nullptr) {
    OSLOG(OS_LOG_ALWAYS, "%s is null", a_szOutName);
    return false;
  }
  if (std::strncmp(a_szXml, "<task ", 6) != 0) {
    OSLOG(OS_LOG_ALWAYS, "not an XML task");
    return false;
  }
  const char* szAt = StrNstr(a_szXml, a_szKey, 256, false);
  if (szAt == nullptr) return false;
  szAt += std::strlen(a_szKey);
  if (a_bNeedsClose && std::strchr(szAt, '\'') == nullptr) return false;
  errno = 0;
  // Parsing stops at the first non-digit, normally the closing quote. An untouched placeholder
  // beginning with @ has no digits and therefore reads as 0, still with a true answer.
  long long llValue = std::strtoll(szAt, nullptr, 10);
  // Limits the value to the signed 32-bit range before widening: 4294967296 becomes 2147483647.
  // Negative values are sign-extended, so -1 arrives in the unsigned output as all bits set.
  if (llValue > INT32_MAX) llValue = INT32_MAX;
  if (llValue < INT32_MIN) llValue = INT32_MIN;
  *a_pu64Out = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(llValue)));
  return true;
}

}  // namespace

bool OsXmlContains(const char* a_szXml, const char* a_szPattern, int32_t a_i32Max) {
  if (a_szXml == nullptr || a_szPattern == nullptr) return false;
  if (a_i32Max < 0) return std::strstr(a_szXml, a_szPattern) != nullptr;
  return StrNstr(a_szXml, a_szPattern, static_cast<size_t>(a_i32Max), false) != nullptr;
}

// Both searches start at the beginning of the text and share the same limit, so the patterns may
// occur in either order or overlap.
bool OsXmlContainsBoth(const char* a_szXml, const char* a_szFirst, const char* a_szSecond, int32_t a_i32Max) {
  if (!OsXmlContains(a_szXml, a_szSecond, a_i32Max)) return false;
  return OsXmlContains(a_szXml, a_szFirst, a_i32Max);
}

bool OsXmlGetTagData(const char* a_szXml, const char* a_szOpen, const char* a_szClose, char* a_szOut, size_t a_sizeOut,
                     uint8_t a_u8Unwrap, uint8_t a_u8Rewrap) {
  if (a_szOut == nullptr) return false;
  const bool bInPlace = a_szOut == a_szXml;
  if (a_szXml == nullptr || a_szOpen == nullptr || a_szClose == nullptr) {
    a_szOut[0] = 0;
    return false;
  }
  // Separate output is emptied up front, so later failures leave it empty. In-place output is
  // still the input here and can be emptied only when the search is over, which the fail helper
  // does.
  if (!bInPlace) a_szOut[0] = 0;
  auto fail = [&]() {
    if (bInPlace) a_szOut[0] = 0;
    return false;
  };

  const char* szBegin = std::strstr(a_szXml, a_szOpen);
  if (szBegin == nullptr) return fail();
  szBegin += std::strlen(a_szOpen);
  const char* szEnd = std::strstr(szBegin, a_szClose);
  if (szEnd == nullptr) return fail();
  ptrdiff_t iLength = szEnd - szBegin;
  // Relies on the CDATA end standing directly before the closing tag. The start moves by 9 and the
  // length shrinks by 12, so a wrapped ok goes from 14 bytes to 2.
  if ((a_u8Unwrap || bInPlace) && std::strncmp(szBegin, s_szCdataOpen, s_sizeCdataOpen) == 0) {
    szBegin += s_sizeCdataOpen;
    iLength -= static_cast<ptrdiff_t>(s_sizeCdataOpen + s_sizeCdataClose);
  }
  // Equality is refused too, because the terminator needs a byte: size 8 holds at most 7
  // characters.
  if (a_sizeOut != 0 && iLength >= static_cast<ptrdiff_t>(a_sizeOut)) {
    LogOverflow(a_szOpen, a_szXml);
    return fail();
  }
  // An empty value is a success with empty output when the buffers differ, but a failure in place.
  if (iLength <= 0) {
    if (bInPlace) return fail();
    a_szOut[0] = 0;
  } else {
    // Source and target overlap when working in place, so memmove is required; memcpy would be
    // undefined there.
    std::memmove(a_szOut, szBegin, static_cast<size_t>(iLength));
    a_szOut[iLength] = 0;
  }
  if (a_u8Rewrap && !Rewrap(a_szOut, a_sizeOut, a_szOpen, a_szClose)) return fail();
  return true;
}

bool OsXmlGetTagDataW(const char16_t* a_wszXml, const char16_t* a_wszOpen, const char16_t* a_wszClose,
                      char16_t* a_wszOut, size_t a_sizeOut, uint8_t a_u8Unwrap) {
  if (a_wszOut == nullptr) return false;
  const bool bInPlace = a_wszOut == a_wszXml;
  if (a_wszXml == nullptr || a_wszOpen == nullptr || a_wszClose == nullptr) {
    a_wszOut[0] = 0;
    return false;
  }
  // Unlike the byte version, the output is not emptied in advance; each exit below sets it, which
  // keeps an in-place input readable until then.
  const char16_t* wszBegin = WcsStr(a_wszXml, a_wszOpen);
  if (wszBegin == nullptr) {
    a_wszOut[0] = 0;
    return true;
  }
  wszBegin += WcsLen(a_wszOpen);
  const char16_t* wszEnd = WcsStr(wszBegin, a_wszClose);
  if (wszEnd == nullptr) {
    a_wszOut[0] = 0;
    return true;
  }
  ptrdiff_t iLength = wszEnd - wszBegin;
  if ((a_u8Unwrap || bInPlace) && WcsStartsWith(wszBegin, s_szCdataOpen)) {
    wszBegin += s_sizeCdataOpen;
    iLength -= static_cast<ptrdiff_t>(s_sizeCdataOpen + s_sizeCdataClose);
  }
  if (a_sizeOut != 0 && iLength >= static_cast<ptrdiff_t>(a_sizeOut)) {
    LogOverflowW(a_wszOpen, a_wszXml);
    a_wszOut[0] = 0;
    return false;
  }
  if (iLength <= 0) {
    a_wszOut[0] = 0;
    return true;
  }
  // Lengths here count UTF-16 units, so the byte count is scaled by the unit size.
  std::memmove(a_wszOut, wszBegin, static_cast<size_t>(iLength) * sizeof(char16_t));
  a_wszOut[iLength] = 0;
  return true;
}

bool OsXmlSetTagData(char* a_szXml, size_t a_sizeXml, const char* a_szOpen, const char* a_szClose,
                     const char* a_szValue) {
  if (a_szXml == nullptr || a_szOpen == nullptr || a_szClose == nullptr) return false;
  char szOld[2048];
  // Unwrapping is off so that a CDATA wrapper stays in the old value and the element rebuilt from
  // it matches the text byte for byte. A value of 2048 bytes or more does not fit and also ends
  // with false.
  if (!OsXmlGetTagData(a_szXml, a_szOpen, a_szClose, szOld, sizeof(szOld), 0, 0)) return false;
  char szOldElement[2048];
  char szNewElement[2048];
  if (SStrPrintf(szOldElement, sizeof(szOldElement), "%s%s%s", a_szOpen, szOld, a_szClose) < 0) return true;
  if (SStrPrintf(szNewElement, sizeof(szNewElement), "%s%s%s", a_szOpen, a_szValue ? a_szValue : "", a_szClose) < 0) {
    return true;
  }
  // Replacing the whole element, not the bare value, keeps an equal value elsewhere in the text
  // from being hit. The new value goes in verbatim, with no escaping or CDATA added.
  SStrReplace(a_szXml, a_sizeXml, szOldElement, szNewElement, false);
  return true;
}

EOSSTS OsXmlFindListItem(const char** a_pszStart, int32_t* a_pi32Length, const char* a_szXml, const char* a_szList,
                         const char* a_szItem, const char* a_szKey, const char* a_szKeyValue,
                         const char* a_szRequired) {
  if (a_pszStart == nullptr || a_pi32Length == nullptr || a_szXml == nullptr || a_szList == nullptr ||
      a_szItem == nullptr) {
    return OS_STS_FAIL;
  }
  char szListOpen[64], szListClose[64];
  const char* szListBegin = nullptr;
  const char* szListEnd = nullptr;
  if (SStrPrintf(szListOpen, sizeof(szListOpen), "<%s>", a_szList) > 0 &&
      SStrPrintf(szListClose, sizeof(szListClose), "</%s>", a_szList) > 0) {
    szListBegin = std::strstr(a_szXml, szListOpen);
    szListEnd = std::strstr(a_szXml, szListClose);
  }
  // A list name too long for the tag buffers leaves both pointers null and is answered like a
  // missing list.
  if (szListBegin == nullptr || szListEnd == nullptr || szListEnd <= szListBegin) {
    OSTRACE(OS_LOG_TRACE, "List tag not found: %s", a_szList);
    return OS_STS_FAIL;
  }
  char szItemOpen[64], szItemClose[64];
  char szKeyOpen[64] = "", szKeyClose[64] = "";
  char szReqOpen[64] = "", szReqClose[64] = "";
  if (SStrPrintf(szItemOpen, sizeof(szItemOpen), "<%s>", a_szItem) <= 0 ||
      SStrPrintf(szItemClose, sizeof(szItemClose), "</%s>", a_szItem) <= 0) {
    return OS_STS_FAIL;
  }
  if (a_szKey != nullptr && (SStrPrintf(szKeyOpen, sizeof(szKeyOpen), "<%s>", a_szKey) <= 0 ||
                             SStrPrintf(szKeyClose, sizeof(szKeyClose), "</%s>", a_szKey) <= 0)) {
    return OS_STS_FAIL;
  }
  if (a_szRequired != nullptr && (SStrPrintf(szReqOpen, sizeof(szReqOpen), "<%s>", a_szRequired) <= 0 ||
                                  SStrPrintf(szReqClose, sizeof(szReqClose), "</%s>", a_szRequired) <= 0)) {
    return OS_STS_FAIL;
  }
  const size_t sizeItemOpen = std::strlen(szItemOpen);
  const size_t sizeItemClose = std::strlen(szItemClose);
  const char* szKeyValue = a_szKeyValue ? a_szKeyValue : "";
  const size_t sizeKeyValue = std::strlen(szKeyValue);

  // An item must open before the list's closing tag. After a rejected item the search resumes just
  // behind its opening tag.
  for (const char* szItem = std::strstr(szListBegin, szItemOpen); szItem != nullptr && szItem < szListEnd;
       szItem = std::strstr(szItem + sizeItemOpen, szItemOpen)) {
    const char* szItemClosing = std::strstr(szItem + sizeItemOpen, szItemClose);
    if (szItemClosing == nullptr) {
      OSTRACE(OS_LOG_TRACE, "No matching end tag found: %s", szItemClose);
      return OS_STS_FAIL;
    }
    const char* szItemEnd = szItemClosing + sizeItemClose;
    if (a_szKey != nullptr) {
      const char* szKeyBegin = std::strstr(szItem, szKeyOpen);
      const char* szKeyEnd = std::strstr(szItem, szKeyClose);
      // The search for the key runs on through the rest of the text, so a hit beyond this item's
      // end belongs to something else and the item is skipped.
      if (szKeyBegin == nullptr || szKeyBegin >= szItemEnd || szKeyEnd == nullptr || szKeyEnd >= szItemEnd) {
        continue;
      }
      szKeyBegin += std::strlen(szKeyOpen);
      if (szKeyEnd < szKeyBegin) continue;
      size_t sizeValue = static_cast<size_t>(szKeyEnd - szKeyBegin);
      // Both ends of the wrapper are checked before 12 bytes are taken off, so the length cannot
      // drop below zero. The comparison is exact and case-sensitive, and a null key value matches
      // an empty key element.
      if (sizeValue >= s_sizeCdataOpen + s_sizeCdataClose &&
          std::strncmp(szKeyBegin, s_szCdataOpen, s_sizeCdataOpen) == 0 &&
          std::strncmp(szKeyEnd - s_sizeCdataClose, "]]>", s_sizeCdataClose) == 0) {
        szKeyBegin += s_sizeCdataOpen;
        sizeValue -= s_sizeCdataOpen + s_sizeCdataClose;
      }
      if (sizeValue != sizeKeyValue || std::memcmp(szKeyBegin, szKeyValue, sizeValue) != 0) continue;
    }
    // Only the presence of the element counts; its value may be empty.
    if (a_szRequired != nullptr) {
      const char* szReqBegin = std::strstr(szItem, szReqOpen);
      const char* szReqEnd = std::strstr(szItem, szReqClose);
      if (szReqBegin == nullptr || szReqEnd == nullptr || szReqBegin >= szReqEnd || szReqBegin >= szItemEnd) {
        continue;
      }
    }
    // Widens the range to the surrounding blanks, stopping at the start of the text and at its
    // terminator, so cutting the range out leaves no stray indent.
    const char* szStart = szItem;
    while (szStart > a_szXml && (szStart[-1] == '\t' || szStart[-1] == ' ')) --szStart;
    const char* szStop = szItemEnd;
    while (*szStop == '\t' || *szStop == ' ') ++szStop;
    // Takes a carriage return plus line feed as one line end, and only one, so a following blank
    // line stays outside the range.
    if (szStop[0] == '\r' && szStop[1] == '\n') {
      szStop += 2;
    } else if (*szStop == '\r' || *szStop == '\n') {
      ++szStop;
    }
    *a_pszStart = szStart;
    *a_pi32Length = static_cast<int32_t>(szStop - szStart);
    OSTRACE(OS_LOG_TRACE, "Found a match");
    return OS_STS_SUCCESS;
  }
  OSTRACE(OS_LOG_TRACE, "No match found");
  return OS_STS_ENDOFLIST;
}

bool OsXmlTaskGetId(const char* a_szXml, uint64_t* a_pu64Id) {
  return TaskGetNumber(a_szXml, a_pu64Id, "a_pu64Id", "id='", false);
}

bool OsXmlTaskGetReply(const char* a_szXml, uint64_t* a_pu64Reply) {
  return TaskGetNumber(a_szXml, a_pu64Reply, "a_pu64Reply", "reply='", false);
}

// Unlike the id and reply readers, this one demands a closing quote, so a start tag cut off inside
// the digits is not taken for a shorter length.
bool OsXmlTaskGetBytes(const char* a_szXml, uint64_t* a_pu64Bytes) {
  return TaskGetNumber(a_szXml, a_pu64Bytes, "a_pu64Bytes", "bytes='", true);
}
