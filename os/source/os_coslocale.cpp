/*
 * Keeps the language the program works in and converts text between UTF-16, UTF-8 and that
 * language's code page. A language is an index into a fixed table of rows, and a process-wide
 * array beside it holds one state per row, filled by table resets and registrations and shared by
 * all locale objects. Setting a language by code or TWAIN number ends in SetLanguageByIndex, which
 * makes sure the states are filled, replaces "auto" by the user's locale, climbs from an unusable
 * variant to its neutral row and otherwise takes the default. The row stored there then decides
 * the fallback order, the language XML and the code page of the conversions.
 */
#include "os_coslocale.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "internal/core/cosimpl.h"
#include "internal/core/coslocale_cfg.h"
#include "internal/core/coslocale_table.h"
#include "internal/core/cosstring_case.h"
#include "internal/core/cosstring_utf.h"
#include "os_cosglobals.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "osp_iconv.h"
#include "osp_locale.h"

using coslocale::kLanguageEnd;
using coslocale::kLanguageLast;
using coslocale::kLanguageRows;
using coslocale::s_au8languagestate;
using coslocale::s_oslanguagelookup;

// The state of one locale object. The row states and the cached default live outside it, so a
// second object starts with its own language but sees the same registrations.
class COsLocaleImpl {
 public:
  // Used as a table index without a further check by the code page copies and GetLanguageCode, so
  // only a valid row may be stored here.
  int32_t m_i32Language = OS_LANGUAGE_EN_USA;
  // Stays 0 until SetLanguageByIndex has succeeded once. Without it, a first request for the
  // language the constructor already put in place would take the "already set" exit and skip the
  // table reset.
  uint8_t m_u8Chosen = 0;
  int32_t m_i32UiLanguage = 0;  // 0 until looked up
};

namespace {

// Process-wide: what is computed once, and the language XML last built.
int32_t s_i32DefaultLanguage = -1;
// Limits the unforced reset to one run. A forced reset sets it too, so a SetLanguage that comes
// after registrations does not wipe them.
bool s_bTableResetDone = false;
// LanguageInfoXml hands out this buffer itself, so a pointer a caller kept sees its text change
// when the XML is built for another language.
char s_szLanguageInfoXml[512];
int32_t s_i32LanguageInfoXmlBuilt = -1;

// Accepts row 0 and the "auto" row as well; it only promises that the index can be looked up, not
// that the row is a supported language.
bool IsLanguageIndex(int32_t a_i32) { return a_i32 >= 0 && a_i32 <= kLanguageLast; }

// Does no range check, so the index must have been checked or come from a search of the table.
const coslocale::OsLanguageLookup& Row(int32_t a_i32) { return s_oslanguagelookup[a_i32]; }

// A row whose neutral index is its own heads its group. Climbing from row to row has to stop here,
// since the next step would lead to the same row again.
bool IsNeutral(int32_t a_i32) { return Row(a_i32).i32Neutral == a_i32; }

const char* Printable(const char* a_sz) { return a_sz != nullptr ? a_sz : "null"; }

// Returns the string by value, so a c_str() taken from it inside a log call lives just until that
// statement ends.
std::string Printable(const char16_t* a_wsz) {
  return a_wsz != nullptr ? cosstring::Utf16ToUtf8(a_wsz) : std::string("null");
}

// The first row from a_i32First to the last language whose code (or folder
// name) equals the text, ignoring case; -1 when none.
int32_t FindRow(const char* a_szText, int32_t a_i32First, bool a_bFolder) {
  // Callers pass their text on unchecked; a NULL ends up in their "not found" branch through this
  // answer.
  if (a_szText == nullptr) return -1;
  // The start row decides which special rows can be named: starting at 2 keeps "auto" out. When
  // several rows share a text, the lowest one wins.
  for (int32_t i = a_i32First; i <= kLanguageLast; ++i) {
    const char* sz = a_bFolder ? Row(i).szFolder : Row(i).szCode;
    if (cosstring::CompareNoCase(sz, a_szText) == 0) return i;
  }
  return -1;
}

// The table's ISO tag against a tag built from the locale: '_' and '-' are
// the same, case is ignored, and trailing blanks of the stored tag too.
bool IsoTagEquals(const char* a_szStored, const char* a_szTag) {
  size_t i = 0;
  for (; a_szTag[i] != 0; ++i) {
    char c1 = a_szStored[i], c2 = a_szTag[i];
    // The stored tag ended first, so the two differ; leaving here also keeps the index from
    // passing its terminator.
    if (c1 == 0) return false;
    if (c1 == '_') c1 = '-';
    if (c2 == '_') c2 = '-';
    // Folding by hand changes only A to Z, so the result does not depend on the C library's
    // current locale.
    if (c1 >= 'A' && c1 <= 'Z') c1 = static_cast<char>(c1 - 'A' + 'a');
    if (c2 >= 'A' && c2 <= 'Z') c2 = static_cast<char>(c2 - 'A' + 'a');
    if (c1 != c2) return false;
  }
  while (a_szStored[i] == ' ') ++i;
  // The stored tag must be used up as well. "en_US  " against "en-us" matches five characters,
  // skips two blanks and ends, so it is equal; "en-US" against "en" stops at '-' and is not.
  return a_szStored[i] == 0;
}

// Answers the id of the first row with this tag. Rows whose id is 0 are passed over, because 0 is
// the answer for "no such tag".
int32_t LanguageIdOfIsoTag(const char* a_szTag) {
  for (int32_t i = 2; i <= kLanguageLast; ++i) {
    if (Row(i).lLanguageId != 0 && IsoTagEquals(Row(i).szIso, a_szTag)) return Row(i).lLanguageId;
  }
  return 0;
}

// The user's interface language as a Windows language id, from the POSIX
// locale through the table's ISO tags: the whole tag gives the row's id, the
// language alone its primary id; 0 when there is no usable locale.
int32_t UserUiLanguageId() {
  char szName[256], szLanguage[32], szTerritory[32], szModifier[64];
  if (!osp::GetUiLocaleName(szName, sizeof(szName)) ||
      !osp::ParseLocaleName(szName, szLanguage, sizeof(szLanguage), szTerritory, sizeof(szTerritory), szModifier,
                            sizeof(szModifier))) {
    return 0;
  }
  char szTag[128];
  // The attempts below run from the most specific tag to the loosest; when none has a row, or
  // there is no territory, the search by language alone follows.
  if (szTerritory[0] != 0) {
    // The table names Chinese by script where POSIX names the territory.
    if (std::strcmp(szLanguage, "zh") == 0 && std::strcmp(szTerritory, "CN") == 0) return 0x0804;
    // Both Chinese ids share their low ten bits (0x0804 & 0x3FF and 0x0404 & 0x3FF are both
    // 0x004), so the search by language alone could not tell the two apart.
    if (std::strcmp(szLanguage, "zh") == 0 && std::strcmp(szTerritory, "TW") == 0) return 0x0404;
    // Serbian rows carry the script: "@latin" asks for Latin, Cyrillic otherwise.
    const bool bLatin = std::strcmp(szModifier, "latin") == 0;
    // "sr_RS@latin" becomes "sr-Latn-RS" here. The tag is built for any language but looked up
    // only when the modifier asks for Latin.
    SStrPrintf(szTag, sizeof(szTag), "%s-Latn-%s", szLanguage, szTerritory);
    if (bLatin) {
      // A Latin tag without a row is no failure; the plain tag gets its turn next.
      if (int32_t i32Id = LanguageIdOfIsoTag(szTag)) return i32Id;
    }
    SStrPrintf(szTag, sizeof(szTag), "%s-%s", szLanguage, szTerritory);
    if (int32_t i32Id = LanguageIdOfIsoTag(szTag)) return i32Id;
    // Tried only after the plain tag has failed, so "sr_RS" reaches a "sr-Cyrl-RS" row while a
    // language without script rows has already been answered above.
    SStrPrintf(szTag, sizeof(szTag), "%s-Cyrl-%s", szLanguage, szTerritory);
    if (int32_t i32Id = LanguageIdOfIsoTag(szTag)) return i32Id;
  }
  size_t sizeLanguage = std::strlen(szLanguage);
  for (int32_t i = 2; i <= kLanguageLast; ++i) {
    const char* szIso = Row(i).szIso;
    // The character after the language must be a separator or the end, so that a two-letter
    // language does not match a longer one that starts with the same letters. Reading it is within
    // bounds because all the letters before it matched.
    if (Row(i).lLanguageId != 0 && cosstring::CompareNoCaseN(szIso, szLanguage, sizeLanguage) == 0 &&
        (szIso[sizeLanguage] == '-' || szIso[sizeLanguage] == '_' || szIso[sizeLanguage] == 0)) {
      // Keeps the low ten bits, the primary language: 0x0407 gives 0x007. That tells
      // GetCurrentLanguage that the territory is not known.
      return Row(i).lLanguageId & 0x3FF;
    }
  }
  return 0;
}

// UTF-8 to UTF-16 into at most a_sizeMax units: the units written, -1 for
// text that is not UTF-8, -2 when it does not fit.
int64_t Utf8ToUtf16(const char* a_szSrc, char16_t* a_wszDst, size_t a_sizeMax) {
  // Writes no terminator. Callers pass one unit less than their buffer holds and add the zero
  // themselves.
  size_t sizeUnits = 0;
  while (*a_szSrc != 0) {
    uint32_t u32;
    size_t size = cosstring::Utf8Decode(a_szSrc, &u32);
    if (size == 0) return -1;
    a_szSrc += size;
    if (u32 >= 0x10000) {
      // Room for both units is checked before either is written, so a full buffer does not end in
      // half a surrogate pair.
      if (sizeUnits + 2 > a_sizeMax) return -2;
      // Splits the code point into a surrogate pair. U+1F600 leaves 0xF600; its upper bits are
      // 0x3D and its lower ten 0x200, which gives 0xD83D and 0xDE00.
      u32 -= 0x10000;
      a_wszDst[sizeUnits++] = static_cast<char16_t>(0xD800 + (u32 >> 10));
      a_wszDst[sizeUnits++] = static_cast<char16_t>(0xDC00 + (u32 & 0x3FF));
    } else {
      if (sizeUnits + 1 > a_sizeMax) return -2;
      a_wszDst[sizeUnits++] = static_cast<char16_t>(u32);
    }
  }
  return static_cast<int64_t>(sizeUnits);
}

// The units of a wide text: up to the terminator, or at most a_i32Length.
size_t WideUnits(const char16_t* a_wszSrc, int32_t a_i32Length) {
  // The sign is tested before the cast, since a negative length turned into size_t would become a
  // huge limit.
  return a_i32Length < 0 ? cosstring::WcsLen(a_wszSrc) : cosstring::WcsNLen(a_wszSrc, static_cast<size_t>(a_i32Length));
}

// Zeroes the whole buffer, counted in units and not bytes, so a failed copy leaves an empty text
// and nothing of the old one. Callers run it before checking their arguments, hence the tests
// here.
void ClearWide(char16_t* a_wszDst, size_t a_sizeDst) {
  if (a_wszDst != nullptr && a_sizeDst > 0) std::memset(a_wszDst, 0, a_sizeDst * sizeof(char16_t));
}

void ClearNarrow(char* a_szDst, size_t a_sizeDst) {
  if (a_szDst != nullptr && a_sizeDst > 0) std::memset(a_szDst, 0, a_sizeDst);
}

// Code page text to UTF-16 with the terminator: the units written with it, or 0.
int32_t CodePageToWide(uint32_t a_u32CodePage, const char* a_szSrc, char16_t* a_wszDst, size_t a_sizeDst) {
  if (a_szSrc == nullptr || a_wszDst == nullptr || a_sizeDst == 0) return 0;
  // One unit is held back for the terminator, so a destination of one unit has room for an empty
  // text only.
  int64_t i64 = osp::IconvCodePageToUtf16(a_u32CodePage, a_szSrc, std::strlen(a_szSrc), a_wszDst, a_sizeDst - 1);
  if (i64 < 0) {
    // The conversion may have written part of the text before it failed; clearing keeps a cut-off
    // text from reaching the caller.
    ClearWide(a_wszDst, a_sizeDst);
    return 0;
  }
  a_wszDst[i64] = 0;
  // Counting the terminator keeps 0 free for failure: three converted units answer 4, and a
  // conversion to nothing answers 1.
  return static_cast<int32_t>(i64 + 1);
}

// The opposite of CodePageToWide with the same rules for arguments and failure. The answer counts
// bytes, which can be more than the characters where the code page uses several bytes for one.
int32_t WideToCodePage(uint32_t a_u32CodePage, const char16_t* a_wszSrc, char* a_szDst, size_t a_sizeDst) {
  if (a_wszSrc == nullptr || a_szDst == nullptr || a_sizeDst == 0) return 0;
  int64_t i64 = osp::IconvUtf16ToCodePage(a_u32CodePage, a_wszSrc, cosstring::WcsLen(a_wszSrc), a_szDst, a_sizeDst - 1);
  if (i64 < 0) {
    ClearNarrow(a_szDst, a_sizeDst);
    return 0;
  }
  a_szDst[i64] = 0;
  return static_cast<int32_t>(i64 + 1);
}

// UTF-16 to UTF-8 with the terminator into a_sizeDst bytes: the bytes with
// it, or 0 when it does not fit (a_psizeNeeded gets what it needed).
int32_t WideToUtf8(const char16_t* a_wszSrc, size_t a_sizeUnits, char* a_szDst, size_t a_sizeDst,
                   size_t* a_psizeNeeded) {
  // Converts into a string first, so the needed size is known even when the text does not fit.
  // Nothing has been written to the destination at that point: "abc" needs 4 bytes and is refused
  // whole by a buffer of 3.
  std::string str = cosstring::Utf16ToUtf8(a_wszSrc, a_sizeUnits);
  if (a_psizeNeeded != nullptr) *a_psizeNeeded = str.size() + 1;
  if (str.size() + 1 > a_sizeDst) return 0;
  std::memcpy(a_szDst, str.c_str(), str.size() + 1);
  return static_cast<int32_t>(str.size() + 1);
}

}  // namespace

namespace coslocale {

// Puts the cached values back to "not computed" and zeroes the row states. Existing COsLocale
// objects keep the language they have stored.
void ResetProcessState() {
  s_i32DefaultLanguage = -1;
  s_bTableResetDone = false;
  s_i32LanguageInfoXmlBuilt = -1;
  s_szLanguageInfoXml[0] = 0;
  std::memset(s_au8languagestate, 0, sizeof(s_au8languagestate));
}

}  // namespace coslocale

// ---------------------------------------------------------------- free functions

EOSLANGUAGE OsLocaleGetDefaultLanguage() {
  // -1 means not computed yet. From the first call on the configured value is not read again until
  // ResetProcessState.
  if (s_i32DefaultLanguage >= 0) return static_cast<EOSLANGUAGE>(s_i32DefaultLanguage);
  int32_t i32Language = OS_LANGUAGE_EN_USA;
  const char* szDefault = coslocale::CfgDefaultLanguageOnNoMatch();
  if (szDefault != nullptr && szDefault[0] != 0) {
    // Only a real language can be the default: not "auto", nor the empty rows.
    int32_t i32Row = FindRow(szDefault, 2, false);
    if (i32Row > 0) {
      i32Language = i32Row;
    } else {
      OSLOG(OS_LOG_ERROR, "GetLanguageId: not found (%s)...", szDefault);
    }
  }
  // An unknown configured code is remembered as US English as well, so the error is logged once
  // and not on each call.
  s_i32DefaultLanguage = i32Language;
  return static_cast<EOSLANGUAGE>(i32Language);
}

// Steps through the supported languages: the search starts after the given row, so passing the
// last answer back in gives the next one, until OS_LANGUAGE_NONE. The last row as argument gives
// that answer at once.
EOSLANGUAGE GetRegisteredLanguage(EOSLANGUAGE a_eoslanguage) {
  if (a_eoslanguage < 0 || a_eoslanguage > kLanguageLast) {
    OSLOG(OS_LOG_ERROR, "GetRegisteredLanguage bad arg (%d)...", static_cast<int>(a_eoslanguage));
    return OS_LANGUAGE_NONE;
  }
  for (int32_t i = a_eoslanguage + 1; i <= kLanguageLast; ++i) {
    // Variants that came in with their neutral count here too, but a row that is merely usable
    // does not.
    if (s_au8languagestate[i] == coslocale::LANGUAGE_STATE_VARIANT ||
        s_au8languagestate[i] == coslocale::LANGUAGE_STATE_REGISTERED) {
      OSTRACE(OS_LOG_TRACE, "GetRegisteredLanguage supported language %d", static_cast<int>(i));
      return static_cast<EOSLANGUAGE>(i);
    }
  }
  OSTRACE(OS_LOG_TRACE, "GetRegisteredLanguage no more supported languages (%d)...", static_cast<int>(a_eoslanguage));
  return OS_LANGUAGE_NONE;
}

// Looks for a registered row: the given one first, then its neutral if the caller allows that.
// Unlike GetRegisteredLanguage it does not accept a row in the variant state, which therefore
// leads on to the neutral.
EOSLANGUAGE CheckLanguageAndNeutralByIndex(EOSLANGUAGE a_eoslanguage, bool a_bNeutral, const char** a_pszCode) {
  // The code pointer is optional, but when given it must already point to some text, although that
  // text is only replaced. A bad argument leaves it as it was.
  if (!IsLanguageIndex(a_eoslanguage) || (a_pszCode != nullptr && *a_pszCode == nullptr)) {
    OSLOG(OS_LOG_ERROR, "CheckLanguageAndNeutral bad arg (%d)...", static_cast<int>(a_eoslanguage));
    return OS_LANGUAGE_NONE;
  }
  int32_t i32Answer = OS_LANGUAGE_NONE;
  const int32_t i32Neutral = Row(a_eoslanguage).i32Neutral;
  if (s_au8languagestate[a_eoslanguage] == coslocale::LANGUAGE_STATE_REGISTERED) {
    OSTRACE(OS_LOG_TRACE, "CheckLanguageAndNeutral: given language is supported");
    i32Answer = a_eoslanguage;
  } else if (i32Neutral == a_eoslanguage) {
    OSTRACE(OS_LOG_TRACE, "CheckLanguageAndNeutral: at neutral and it is not supported");
  } else if (a_bNeutral && s_au8languagestate[i32Neutral] == coslocale::LANGUAGE_STATE_REGISTERED) {
    OSTRACE(OS_LOG_TRACE, "CheckLanguageAndNeutral: neutral is supported (%d)", static_cast<int>(i32Neutral));
    i32Answer = i32Neutral;
  }
  // Also written when nothing is supported; the caller then gets the code of the OS_LANGUAGE_NONE
  // row.
  if (a_pszCode != nullptr) *a_pszCode = Row(i32Answer).szCode;
  return static_cast<EOSLANGUAGE>(i32Answer);
}

// An unknown or NULL code is refused before the caller's code pointer is touched.
EOSLANGUAGE CheckLanguageAndNeutral(const char* a_szCode, bool a_bNeutral, const char** a_pszCode) {
  int32_t i32Row = FindRow(a_szCode, 1, false);
  if (i32Row < 0) {
    OSLOG(OS_LOG_ERROR, "CheckLanguageAndNeutral not found (%s)...", Printable(a_szCode));
    return OS_LANGUAGE_NONE;
  }
  return CheckLanguageAndNeutralByIndex(static_cast<EOSLANGUAGE>(i32Row), a_bNeutral, a_pszCode);
}

// Tells whether the text begins with one of the items of a list separated by semicolons, ignoring
// case.
bool OsLocaleListMatch(const char* a_szList, const char* a_szText) {
  if (a_szList == nullptr || a_szText == nullptr) return false;
  const char* sz = a_szList;
  while (*sz != 0) {
    size_t sizeItem = std::strcspn(sz, ";");
    // Only the item's length is compared, so the item "de" matches the text "de_DE", while "de_DE"
    // does not match the text "de". Empty items, as in "a;;b", are left out because comparing zero
    // characters would match any text.
    if (sizeItem > 0 && cosstring::CompareNoCaseN(a_szText, sz, sizeItem) == 0) return true;
    sz += sizeItem;
    if (*sz == ';') ++sz;
  }
  return false;
}

// An empty source is a success here and answers 1 for the terminator; 0 means failure.
int32_t CopyStringFromUtf8(char16_t* a_wszDst, size_t a_sizeDst, const char* a_szSrc) {
  ClearWide(a_wszDst, a_sizeDst);
  if (a_wszDst == nullptr || a_sizeDst == 0 || a_szSrc == nullptr) {
    OSLOG(OS_LOG_ERROR, "CopyStringFromUtf8 failed <%s>", Printable(a_szSrc));
    return 0;
  }
  int64_t i64 = Utf8ToUtf16(a_szSrc, a_wszDst, a_sizeDst - 1);
  if (i64 < 0) {
    // Units decoded before the bad byte or the full buffer are already in the destination, so it
    // is cleared a second time.
    ClearWide(a_wszDst, a_sizeDst);
    OSLOG(OS_LOG_ERROR, "CopyStringFromUtf8 failed <%s>", a_szSrc);
    return 0;
  }
  a_wszDst[i64] = 0;
  return static_cast<int32_t>(i64 + 1);
}

// Counts bytes without a terminator: one unit U+00E9 answers 2. A negative length means up to the
// terminator.
int32_t Utf8LengthFromUnicode(const char16_t* a_wszSrc, int32_t a_i32Length) {
  if (a_wszSrc == nullptr || a_i32Length == 0) return 0;
  return static_cast<int32_t>(cosstring::Utf16ToUtf8(a_wszSrc, WideUnits(a_wszSrc, a_i32Length)).size());
}

int32_t CopyUtf8FromUnicode(char* a_szDst, size_t a_sizeDst, const char16_t* a_wszSrc, int32_t a_i32Length) {
  // Without a destination this is a size query, and its answer leaves out the terminator that a
  // successful copy counts: "abc" answers 3 here and 4 when copied. A buffer sized from the query
  // needs one byte more.
  if (a_szDst == nullptr || a_sizeDst == 0) return Utf8LengthFromUnicode(a_wszSrc, a_i32Length);
  ClearNarrow(a_szDst, a_sizeDst);
  if (a_wszSrc == nullptr || a_wszSrc[0] == 0 || a_i32Length == 0) return 0;
  const size_t sizeUnits = WideUnits(a_wszSrc, a_i32Length);
  size_t sizeNeeded = 0;
  // Unlike the query, the copy is all or nothing; a text that does not fit leaves the cleared
  // buffer and answers 0.
  int32_t i32 = WideToUtf8(a_wszSrc, sizeUnits, a_szDst, a_sizeDst, &sizeNeeded);
  if (i32 == 0) {
    OSLOG(OS_LOG_ERROR, "WideCharToMultiByte failed...s=%d d=%d", static_cast<int>(sizeUnits),
          static_cast<int>(sizeNeeded));
  }
  return i32;
}

// ---------------------------------------------------------------- COsLocale

COsLocale::COsLocale() : m_poslocaleimpl(nullptr) {
  // The newest object becomes the global one, already before its own state exists.
  g_poslocale = this;
  // This can fail, and a constructor has no status to answer; so the methods test the pointer
  // first and give a fixed answer when it is NULL.
  m_poslocaleimpl = cosimpl::New<COsLocaleImpl>(__FILE__, __LINE__, "COsLocaleImpl");
  if (m_poslocaleimpl != nullptr) m_poslocaleimpl->m_i32Language = OsLocaleGetDefaultLanguage();
}

COsLocale::~COsLocale() {
  cosimpl::Delete(m_poslocaleimpl, __FILE__, __LINE__);
  // An object created later may have taken the global pointer over; destroying this one must not
  // take it away.
  if (g_poslocale == this) g_poslocale = nullptr;
}

// NULL asks for the current language. A code is just looked up in the table, so the answer says
// nothing about whether that language is supported.
EOSLANGUAGE COsLocale::GetLanguageId(const char* a_szCode) {
  COsLocaleImpl* pimpl = m_poslocaleimpl;
  COSIMPL_OR_RETURN(pimpl, OS_LOG_ALWAYS, "m_poslocaleimpl is null...", OS_LANGUAGE_NONE);
  if (a_szCode == nullptr) return static_cast<EOSLANGUAGE>(pimpl->m_i32Language);
  int32_t i32Row = FindRow(a_szCode, 0, false);
  if (i32Row < 0) {
    OSLOG(OS_LOG_ERROR, "GetLanguageId: not found (%s)...", a_szCode);
    return OS_LANGUAGE_NONE;
  }
  return static_cast<EOSLANGUAGE>(i32Row);
}

// The search starts at the "auto" row, so "auto" is a valid request and is settled in
// SetLanguageByIndex.
EOSSTS COsLocale::SetLanguage(const char* a_szCode) {
  COSIMPL_OR_RETURN(m_poslocaleimpl, OS_LOG_ALWAYS, "m_poslocaleimpl is null...", OS_STS_FAIL);
  OSTRACE(OS_LOG_TRACE, "SetLanguage(%s)", Printable(a_szCode));
  int32_t i32Row = FindRow(a_szCode, 1, false);
  if (i32Row < 0) {
    OSLOG(OS_LOG_ERROR, "SetLanguage could not find language %s", Printable(a_szCode));
    return OS_STS_FAIL;
  }
  OSTRACE(OS_LOG_TRACE, "eoslanguage = %d", static_cast<int>(i32Row));
  return SetLanguageByIndex(static_cast<EOSLANGUAGE>(i32Row));
}

// Rows are tried in table order, so when several share a TWAIN number the first one is set.
EOSSTS COsLocale::SetLanguageFromTwain(uint16_t a_u16Twain) {
  COSIMPL_OR_RETURN(m_poslocaleimpl, OS_LOG_ALWAYS, "m_poslocaleimpl is null...", OS_STS_FAIL);
  OSTRACE(OS_LOG_TRACE, "SetLanguageFromTwain(%d)", static_cast<int>(a_u16Twain));
  for (int32_t i = 1; i <= kLanguageLast; ++i) {
    if (Row(i).u16Twain == a_u16Twain) return SetLanguageByIndex(static_cast<EOSLANGUAGE>(i));
  }
  OSLOG(OS_LOG_ERROR, "SetLanguageFromTwain could not find TWAIN language %d", static_cast<int>(a_u16Twain));
  return OS_STS_FAIL;
}

// Whatever valid language is asked for, some language gets stored: the request itself, its
// neutral, or the default. Success therefore does not mean that the requested one is now current;
// GetLanguageId(NULL) tells which is.
EOSSTS COsLocale::SetLanguageByIndex(EOSLANGUAGE a_eoslanguage) {
  COsLocaleImpl* pimpl = m_poslocaleimpl;
  COSIMPL_OR_RETURN(pimpl, OS_LOG_ALWAYS, "m_poslocaleimpl is null...", OS_STS_FAIL);
  // Compares with the stored result and not with the earlier request, so asking again for a
  // variant that was replaced by its neutral goes through the whole resolution again.
  if (pimpl->m_u8Chosen != 0 && pimpl->m_i32Language == a_eoslanguage) {
    OSTRACE(OS_LOG_TRACE, "SetLanguage already %d", static_cast<int>(a_eoslanguage));
    return OS_STS_SUCCESS;
  }
  if (!IsLanguageIndex(a_eoslanguage)) {
    OSLOG(OS_LOG_ERROR, "SetLanguage bad arg...");
    return OS_STS_BADARG;
  }
  // The states must be filled before ResolveLanguage reads them. Unforced, this does nothing when
  // an earlier reset or a registration with reset has done it.
  LanguageTableReset(coslocale::LANGUAGE_STATE_USABLE, false);
  EOSLANGUAGE eoslanguage = a_eoslanguage;
  if (eoslanguage == OS_LANGUAGE_NONE || eoslanguage == OS_LANGUAGE_AUTO) eoslanguage = GetCurrentLanguage();
  EOSLANGUAGE eoslanguageResolved = ResolveLanguage(eoslanguage, true);
  if (eoslanguageResolved == OS_LANGUAGE_NONE) {
    OSTRACE(OS_LOG_TRACE, "SetLanguage: not supported, so use default");
    // The default is taken as it is, without looking at its state, so this step cannot fail.
    eoslanguageResolved = OsLocaleGetDefaultLanguage();
  }
  pimpl->m_i32Language = eoslanguageResolved;
  pimpl->m_u8Chosen = 1;
  return OS_STS_SUCCESS;
}

// Answers the row itself when its state allows use. Otherwise, with the walk flag, it goes on to
// the neutral row, and without the flag it gives up at once.
EOSLANGUAGE COsLocale::ResolveLanguage(EOSLANGUAGE a_eoslanguage, bool a_bWalk) {
  COSIMPL_OR_RETURN(m_poslocaleimpl, OS_LOG_ALWAYS, "m_poslocaleimpl is null...", OS_LANGUAGE_NONE);
  int32_t i32 = a_eoslanguage;
  if (i32 < 0) return OS_LANGUAGE_NONE;
  while (i32 < kLanguageRows) {
    const uint8_t u8State = s_au8languagestate[i32];
    if (u8State > coslocale::LANGUAGE_STATE_NOTALLOWED) {
      OSLOG(OS_LOG_ERROR, "SetLanguage invalid language state...");
      return OS_LANGUAGE_NONE;
    }
    // Relies on the order of the state constants: everything up to LANGUAGE_STATE_REGISTERED
    // counts as fit for use, so a new state must be placed with that in mind.
    if (u8State <= coslocale::LANGUAGE_STATE_REGISTERED) return static_cast<EOSLANGUAGE>(i32);
    // A neutral row points to itself, and going on from it would loop forever.
    if (!a_bWalk || IsNeutral(i32)) return OS_LANGUAGE_NONE;
    i32 = Row(i32).i32Neutral;
  }
  OSLOG(OS_LOG_ERROR, "SetLanguage overflow...");
  return OS_LANGUAGE_NONE;
}

// Climbs to the neutral like ResolveLanguage, but ends in the fixed text "en_usa" where that
// answers OS_LANGUAGE_NONE. The text is not the caller's to free.
const char* COsLocale::GetLanguageGlossan(EOSLANGUAGE a_eoslanguage) {
  COsLocaleImpl* pimpl = m_poslocaleimpl;
  COSIMPL_OR_RETURN(pimpl, OS_LOG_ALWAYS, "m_poslocaleimpl is null...", "en_usa");
  int32_t i32 = a_eoslanguage == OS_LANGUAGE_NONE ? pimpl->m_i32Language : a_eoslanguage;
  for (;;) {
    if (!IsLanguageIndex(i32)) {
      OSLOG(OS_LOG_ERROR, "SetLanguage out of range...");
      return "en_usa";
    }
    const uint8_t u8State = s_au8languagestate[i32];
    if (u8State == coslocale::LANGUAGE_STATE_USABLE || u8State == coslocale::LANGUAGE_STATE_REGISTERED) {
      return Row(i32).szCode;
    }
    if (IsNeutral(i32)) {
      OSLOG(OS_LOG_ERROR, "GetLanguageGlossan: language not supported %d", static_cast<int>(i32));
      return "en_usa";
    }
    i32 = Row(i32).i32Neutral;
  }
}

// Gives the code of the stored row as it is, without looking at its state or climbing to the
// neutral.
const char* COsLocale::GetLanguageCode() {
  COsLocaleImpl* pimpl = m_poslocaleimpl;
  COSIMPL_OR_RETURN(pimpl, OS_LOG_ALWAYS, "m_poslocaleimpl is null...", "en_usa");
  return Row(pimpl->m_i32Language).szCode;
}

// 0 stands for an index out of range and also for a row that has no Windows id, such as "auto".
int32_t COsLocale::GetWindowsLanguageId(bool a_bNeutral, EOSLANGUAGE a_eoslanguage) {
  COsLocaleImpl* pimpl = m_poslocaleimpl;
  COSIMPL_OR_RETURN(pimpl, OS_LOG_ALWAYS, "m_poslocaleimpl is null...", 0);
  int32_t i32 = a_eoslanguage == OS_LANGUAGE_NONE ? pimpl->m_i32Language : a_eoslanguage;
  if (i32 < 0 || i32 >= kLanguageRows) return 0;
  if (a_bNeutral) i32 = Row(i32).i32Neutral;
  return Row(i32).lLanguageId;
}

// NULL asks about the current language. An unknown code answers 0, the same as a language whose
// row has the flag clear, and differs just by the logged error.
uint8_t COsLocale::GetLanguageRtl(const char* a_szCode) {
  COsLocaleImpl* pimpl = m_poslocaleimpl;
  COSIMPL_OR_RETURN(pimpl, OS_LOG_ALWAYS, "m_poslocaleimpl is null...", 0);
  OSTRACE(OS_LOG_TRACE, "GetLanguageRtl(%s)", Printable(a_szCode));
  if (a_szCode == nullptr) {
    const uint8_t u8Rtl = Row(pimpl->m_i32Language).u8Rtl;
    OSTRACE(OS_LOG_TRACE, "rtl = %d", static_cast<int>(u8Rtl));
    return u8Rtl;
  }
  int32_t i32Row = FindRow(a_szCode, 1, false);
  if (i32Row < 0) {
    OSLOG(OS_LOG_ERROR, "GetLanguageRtl: language not found %s", a_szCode);
    return 0;
  }
  OSTRACE(OS_LOG_TRACE, "eoslanguage = %d, rtl = %d", static_cast<int>(i32Row), static_cast<int>(Row(i32Row).u8Rtl));
  return Row(i32Row).u8Rtl;
}

// Builds the whole list anew on each call and picks one position. Say the current row is 12, its
// neutral 10, rows 11 and 13 are usable siblings and the default is 40: mode 0 lists 12, 10; mode
// 1 lists 12, 10, 11, 13; mode 2 adds 40 at the end.
EOSLANGUAGE COsLocale::GetFallbackLanguage(int32_t a_i32Position, int32_t a_i32Mode) {
  COsLocaleImpl* pimpl = m_poslocaleimpl;
  COSIMPL_OR_RETURN(pimpl, OS_LOG_ALWAYS, "m_poslocaleimpl is null...", OS_LANGUAGE_NONE);
  const int32_t i32Current = pimpl->m_i32Language;
  if (a_i32Position == 0) return static_cast<EOSLANGUAGE>(i32Current);
  if (a_i32Position < 0 || !IsLanguageIndex(i32Current)) return OS_LANGUAGE_NONE;
  // Large enough for each table row once, plus two.
  int32_t ai32List[kLanguageRows + 2];
  int32_t i32Count = 0;
  ai32List[i32Count++] = i32Current;
  const int32_t i32Neutral = Row(i32Current).i32Neutral;
  if (i32Neutral != i32Current) ai32List[i32Count++] = ResolveLanguage(static_cast<EOSLANGUAGE>(i32Neutral), true);
  if (a_i32Mode != 0) {
    // Depends on the table's order: the variants of a group must directly follow their neutral,
    // because the loop ends at the first row of another group.
    for (int32_t i = i32Neutral + 1; i <= kLanguageLast && Row(i).i32Neutral == i32Neutral; ++i) {
      // The current language is already first in the list. Siblings are tested without the walk,
      // since an unusable one would otherwise bring in the neutral again.
      if (i == i32Current || ResolveLanguage(static_cast<EOSLANGUAGE>(i), false) == OS_LANGUAGE_NONE) continue;
      ai32List[i32Count++] = i;
    }
    const EOSLANGUAGE eoslanguageDefault = OsLocaleGetDefaultLanguage();
    // A default that is this group's neutral is already in the list's second place, or in its
    // first when it is the current language.
    if (a_i32Mode == 2 && i32Neutral != eoslanguageDefault) ai32List[i32Count++] = eoslanguageDefault;
  }
  if (a_i32Position >= i32Count) return OS_LANGUAGE_NONE;
  return static_cast<EOSLANGUAGE>(ai32List[a_i32Position]);
}

// Turns OS_LANGUAGE_NONE into NULL, so a caller can count positions up from 0 until it gets NULL.
const char* COsLocale::GetFallbackFolder(int32_t a_i32Position, int32_t a_i32Mode) {
  EOSLANGUAGE eoslanguage = GetFallbackLanguage(a_i32Position, a_i32Mode);
  return eoslanguage == OS_LANGUAGE_NONE ? nullptr : Row(eoslanguage).szFolder;
}

// The tag is handed out as the table stores it, including any trailing blanks.
const char* COsLocale::GetFallbackIso(int32_t a_i32Position, int32_t a_i32Mode) {
  EOSLANGUAGE eoslanguage = GetFallbackLanguage(a_i32Position, a_i32Mode);
  return eoslanguage == OS_LANGUAGE_NONE ? nullptr : Row(eoslanguage).szIso;
}

// The code is in the form that SetLanguage and GetLanguageId look up.
const char* COsLocale::GetFallbackCode(int32_t a_i32Position, int32_t a_i32Mode) {
  EOSLANGUAGE eoslanguage = GetFallbackLanguage(a_i32Position, a_i32Mode);
  return eoslanguage == OS_LANGUAGE_NONE ? nullptr : Row(eoslanguage).szCode;
}

const char* COsLocale::LanguageInfoXml() {
  COsLocaleImpl* pimpl = m_poslocaleimpl;
  COSIMPL_OR_RETURN(pimpl, OS_LOG_ALWAYS, "m_poslocaleimpl is null...", "");
  const int32_t i32Current = pimpl->m_i32Language;
  // Calls for the same language reuse the text. The initial -1 equals no row, so the first call
  // builds it.
  if (i32Current != s_i32LanguageInfoXmlBuilt) {
    int32_t i32Neutral = i32Current;
    // The neutral named in the XML is one that may be used; when the group's neutral does not
    // resolve, the current language's own code goes in.
    if (!IsNeutral(i32Current)) {
      EOSLANGUAGE eoslanguage = ResolveLanguage(static_cast<EOSLANGUAGE>(Row(i32Current).i32Neutral), true);
      if (eoslanguage != OS_LANGUAGE_NONE) i32Neutral = eoslanguage;
    }
    const coslocale::OsLanguageLookup& row = Row(i32Current);
    // The folder name sits in a CDATA section, so a character such as '&' in it needs no escaping.
    SStrPrintf(
        s_szLanguageInfoXml, sizeof(s_szLanguageInfoXml),
        "\t\t<languageinfo>\n\t\t\t<language>%s</language>\n\t\t\t<languagefolder><![CDATA[%s]]></languagefolder>"
        "\n\t\t\t<languageiso>%s</languageiso>\n\t\t\t<languageneutral>%s</languageneutral>\n\t\t\t"
        "<languagertl>%s</languagertl>\n\t\t</languageinfo>\n",
        row.szCode, row.szFolder, row.szIso, Row(i32Neutral).szCode, row.u8Rtl != 0 ? "true" : "false");
    s_i32LanguageInfoXmlBuilt = i32Current;
  }
  return s_szLanguageInfoXml;
}

EOSLANGUAGE COsLocale::GetCurrentLanguage() {
  COsLocaleImpl* pimpl = m_poslocaleimpl;
  COSIMPL_OR_RETURN(pimpl, OS_LOG_ALWAYS, "m_poslocaleimpl is null...", OS_LANGUAGE_NONE);
  // The lookup is done once per object; a locale changed later in the run is not noticed by this
  // object.
  if (pimpl->m_i32UiLanguage != 0) {
    OSTRACE(OS_LOG_TRACE, "GetCurrentLanguage: already set to %d", static_cast<int>(pimpl->m_i32UiLanguage));
    return static_cast<EOSLANGUAGE>(pimpl->m_i32UiLanguage);
  }
  const int32_t i32Id = UserUiLanguageId();
  OSTRACE(OS_LOG_TRACE, "GetUserDefaultUILanguage=0x%x", static_cast<unsigned>(i32Id));
  int32_t i32Found = 0;
  // Rows without a language id (auto, the TWAIN-only rows) never match.
  if (i32Id != 0) {
    OSTRACE(OS_LOG_TRACE, "Pass #1...primary and sublanguage, look for 0x%x", static_cast<unsigned>(i32Id));
    // The exact id wins over any row of the same language, wherever they stand in the table, which
    // is why this pass must finish first.
    for (int32_t i = 1; i <= kLanguageLast && i32Found == 0; ++i) {
      OSTRACE(OS_LOG_TRACE, "s_oslanguagelookup[%d]: lLanguageId=0x%x uiCodePage=%d", static_cast<int>(i),
              static_cast<unsigned>(Row(i).lLanguageId), static_cast<int>(Row(i).uiCodePage));
      if (Row(i).lLanguageId != 0 && Row(i).lLanguageId == i32Id) i32Found = i;
    }
  }
  if (i32Id != 0 && i32Found == 0) {
    OSTRACE(OS_LOG_TRACE, "Pass #2...primary only, look for: 0x%x", static_cast<unsigned>(i32Id & 0x3FF));
    for (int32_t i = 1; i <= kLanguageLast && i32Found == 0; ++i) {
      OSTRACE(OS_LOG_TRACE, "s_oslanguagelookup[%d]: lLanguageId=0x%x uiCodePage=%d", static_cast<int>(i),
              static_cast<unsigned>(Row(i).lLanguageId), static_cast<int>(Row(i).uiCodePage));
      // Helps when only the language is known: 0x007 has no exact row unless one stores just that,
      // but 0x0407 & 0x3FF is 0x007, so the first such row is taken.
      if (Row(i).lLanguageId != 0 && (Row(i).lLanguageId & 0x3FF) == (i32Id & 0x3FF)) i32Found = i;
    }
  }
  if (i32Found == 0) i32Found = OsLocaleGetDefaultLanguage();
  pimpl->m_i32UiLanguage = i32Found;
  return static_cast<EOSLANGUAGE>(i32Found);
}

// Answers 1 or 2. A configured 1 or 2 overrides the system and any other configured value is
// ignored; the system's own 0 and 1 are moved up by one, and its failure counts as 2.
int32_t COsLocale::GetMeasurement() {
  COSIMPL_OR_RETURN(m_poslocaleimpl, OS_LOG_ALWAYS, "m_poslocaleimpl is null...", 2);
  const long lForce = coslocale::CfgForceMeasurement();
  if (lForce == 1 || lForce == 2) return static_cast<int32_t>(lForce);
  const int iSystem = osp::GetMeasurementSystem();
  if (iSystem == 0) return 1;
  if (iSystem == 1) return 2;
  OSLOG(OS_LOG_ERROR, "GetLocaleInfo failed...%d", iSystem);
  return 2;
}

EOSSTS COsLocale::RegisterLanguage(const char* a_szLanguage, uint32_t a_u32Flags, bool a_bReset) {
  COSIMPL_OR_RETURN(m_poslocaleimpl, OS_LOG_ALWAYS, "m_poslocaleimpl is null...", OS_STS_FAIL);
  // With the folder flag the text is looked up as a folder name instead of a code. The same flag
  // later leaves out rows whose folder name is blank.
  int32_t i32Row = FindRow(a_szLanguage, 1, (a_u32Flags & OS_LOCALE_REGISTER_FOLDER) != 0);
  if (i32Row < 0) {
    OSTRACE(OS_LOG_TRACE, "RegisterLanguage not found (%s)...", Printable(a_szLanguage));
    return OS_STS_BADARG;
  }
  return RegisterLanguageByIndex(static_cast<EOSLANGUAGE>(i32Row), a_u32Flags, a_bReset);
}

EOSSTS COsLocale::RegisterLanguageByIndex(EOSLANGUAGE a_eoslanguage, uint32_t a_u32Flags, bool a_bReset) {
  COSIMPL_OR_RETURN(m_poslocaleimpl, OS_LOG_ALWAYS, "m_poslocaleimpl is null...", OS_STS_FAIL);
  if (a_eoslanguage < 0 || a_eoslanguage > kLanguageEnd) {
    OSLOG(OS_LOG_ERROR, "RegisterLanguage bad arg (%d)...", static_cast<int>(a_eoslanguage));
    return OS_STS_BADARG;
  }
  const int32_t i32 = a_eoslanguage;
  OSTRACE(OS_LOG_TRACE, "RegisterLanguage: %d %d", static_cast<int>(i32), a_bReset ? 1 : 0);
  // Has to come before the state test below, because the reset is what marks rows as not allowed.
  // It also stands when the language itself is then passed over.
  if (a_bReset) LanguageTableReset(coslocale::LANGUAGE_STATE_NOTREGISTERED, true);
  const bool bCodePage = (a_u32Flags & OS_LOCALE_REGISTER_CODEPAGE) != 0;
  const bool bFolder = (a_u32Flags & OS_LOCALE_REGISTER_FOLDER) != 0;
  // A row closed by the configured list is passed over quietly with success, as are the two cases
  // below; the caller learns from GetRegisteredLanguage what was really taken.
  if (s_au8languagestate[i32] == coslocale::LANGUAGE_STATE_NOTALLOWED) {
    OSTRACE(OS_LOG_TRACE, "RegisterLanguage: not allowed");
    return OS_STS_SUCCESS;
  }
  if (bCodePage && Row(i32).uiCodePage == coslocale::kCodePageNone) {
    OSTRACE(OS_LOG_TRACE, "RegisterLanguage: not a valid code page");
    return OS_STS_SUCCESS;
  }
  if (bFolder && Row(i32).szFolder[0] == 0) {
    OSTRACE(OS_LOG_TRACE, "RegisterLanguage: documentation name is blank");
    return OS_STS_SUCCESS;
  }
  s_au8languagestate[i32] = coslocale::LANGUAGE_STATE_REGISTERED;
  if ((a_u32Flags & OS_LOCALE_REGISTER_SUBLANGS) == 0) {
    OSTRACE(OS_LOG_TRACE, "RegisterLanguage: caller doesn't want sublangs");
    return OS_STS_SUCCESS;
  }
  // Only a neutral row brings others along. Registering a variant leaves its neutral and its
  // siblings as they were.
  if (!IsNeutral(i32)) {
    OSTRACE(OS_LOG_TRACE, "RegisterLanguage: at sublangs, so we are done");
    return OS_STS_SUCCESS;
  }
  for (int32_t i = i32 + 1; i <= kLanguageLast && Row(i).i32Neutral == i32; ++i) {
    const uint8_t u8State = s_au8languagestate[i];
    // A variant registered in its own right must not be lowered to the weaker variant state, and a
    // closed one must not be opened.
    if (u8State == coslocale::LANGUAGE_STATE_REGISTERED || u8State == coslocale::LANGUAGE_STATE_NOTALLOWED) continue;
    if (bCodePage && Row(i).uiCodePage == coslocale::kCodePageNone) {
      OSTRACE(OS_LOG_TRACE, "RegisterLanguage: sublang %d's code page is not valid", static_cast<int>(i32));
      continue;
    }
    if (bFolder && Row(i).szFolder[0] == 0) {
      OSTRACE(OS_LOG_TRACE, "RegisterLanguage: sublang %d's documentation name is blank", static_cast<int>(i32));
      continue;
    }
    // GetRegisteredLanguage lists a row in this state, while CheckLanguageAndNeutralByIndex does
    // not count it as registered.
    s_au8languagestate[i] = coslocale::LANGUAGE_STATE_VARIANT;
    OSTRACE(OS_LOG_TRACE, "RegisterLanguage: include sublang at %d (%s)", static_cast<int>(i), Row(i).szCode);
  }
  return OS_STS_SUCCESS;
}

// Gives the rows the default state or, when a list of supported languages is configured, gives it
// to the listed ones and closes the rest.
void COsLocale::LanguageTableReset(int32_t a_i32DefaultState, bool a_bForce) {
  if (!a_bForce && s_bTableResetDone) return;
  // Set for forced runs as well, so an unforced reset that follows leaves the new states alone.
  s_bTableResetDone = true;
  const uint8_t u8Default = static_cast<uint8_t>(a_i32DefaultState);
  OSTRACE(OS_LOG_TRACE, "LanguageTableReset: initialize all langauges to default of %d",
          static_cast<int>(a_i32DefaultState));
  const char* szSupported = coslocale::CfgSupportedLanguages();
  const bool bList = szSupported != nullptr && szSupported[0] != 0;
  if (bList) OSTRACE(OS_LOG_TRACE, "LanguageTableReset: initialize all languages to not allowed");
  for (int32_t i = 0; i < kLanguageEnd; ++i) {
    // With a list, all these rows start out closed and the loop below opens the listed ones; a
    // list without a known code leaves them all closed.
    s_au8languagestate[i] = bList ? static_cast<uint8_t>(coslocale::LANGUAGE_STATE_NOTALLOWED) : u8Default;
  }
  if (!bList) return;
  const char* sz = szSupported;
  while (*sz != 0) {
    size_t sizeItem = std::strcspn(sz, ",");
    if (sizeItem > 0) {
      std::string strCode(sz, sizeItem);
      int32_t i32Row = -1;
      for (int32_t i = 0; i <= kLanguageLast && i32Row < 0; ++i) {
        // Compared exactly, unlike FindRow: upper and lower case differ, and a blank after a comma
        // belongs to the code.
        if (strCode == Row(i).szCode) i32Row = i;
      }
      if (i32Row >= 0) {
        OSTRACE(OS_LOG_TRACE, "LanguageTableReset: allow neutral langauge for %s", strCode.c_str());
        s_au8languagestate[i32Row] = u8Default;
        // Opens the rows up to the next neutral as well. With a neutral at 10, variants at 11 and
        // 12 and the next neutral at 13, naming row 10 opens 10 to 12.
        for (int32_t i = i32Row + 1; i <= kLanguageLast && !IsNeutral(i); ++i) s_au8languagestate[i] = u8Default;
      } else {
        OSTRACE(OS_LOG_TRACE, "LanguageTableReset: no neutral langauge for %s", strCode.c_str());
      }
    }
    sz += sizeItem;
    if (*sz == ',') ++sz;
  }
}

// ---------------------------------------------------------------- code pages

int32_t COsLocale::CopyUnicodeFromString(char16_t* a_wszDst, size_t a_sizeDst, const char* a_szSrc) {
  COsLocaleImpl* pimpl = m_poslocaleimpl;
  COSIMPL_OR_RETURN(pimpl, OS_LOG_ALWAYS, "m_poslocaleimpl is null...", 0);
  ClearWide(a_wszDst, a_sizeDst);
  // A missing or empty source is not an error here: the destination stays cleared, the answer is 0
  // and nothing is logged.
  if (a_szSrc == nullptr || a_szSrc[0] == 0) return 0;
  int32_t i32 = CodePageToWide(Row(pimpl->m_i32Language).uiCodePage, a_szSrc, a_wszDst, a_sizeDst);
  if (i32 == 0) OSLOG(OS_LOG_ERROR, "CopyUnicodeFromString failed <%s>", a_szSrc);
  return i32;
}

int32_t COsLocale::CopyStringFromUnicode(char* a_szDst, size_t a_sizeDst, const char16_t* a_wszSrc) {
  COsLocaleImpl* pimpl = m_poslocaleimpl;
  COSIMPL_OR_RETURN(pimpl, OS_LOG_ALWAYS, "m_poslocaleimpl is null...", 0);
  // Clearing before the source test means an empty source also empties the destination.
  ClearNarrow(a_szDst, a_sizeDst);
  if (a_wszSrc == nullptr || a_wszSrc[0] == 0) return 0;
  int32_t i32 = WideToCodePage(Row(pimpl->m_i32Language).uiCodePage, a_wszSrc, a_szDst, a_sizeDst);
  if (i32 == 0) OSLOG(OS_LOG_ERROR, "CopyStringFromUnicode failed <%s>", Printable(a_wszSrc).c_str());
  return i32;
}

// Differs from CopyUnicodeFromString in the early exit: an empty source goes through the
// converter, and a NULL one is logged as a failure.
int32_t COsLocale::CopyUnicodeFromMultibyte(char16_t* a_wszDst, size_t a_sizeDst, const char* a_szSrc) {
  COsLocaleImpl* pimpl = m_poslocaleimpl;
  COSIMPL_OR_RETURN(pimpl, OS_LOG_ALWAYS, "m_poslocaleimpl is null...", 0);
  ClearWide(a_wszDst, a_sizeDst);
  int32_t i32 = CodePageToWide(Row(pimpl->m_i32Language).uiCodePage, a_szSrc, a_wszDst, a_sizeDst);
  if (i32 == 0) OSLOG(OS_LOG_ERROR, "CopyUnicodeFromMultibyte failed <%s>", Printable(a_szSrc));
  return i32;
}

// Like CopyUnicodeFromMultibyte it has no early exit, so a NULL source is logged as a failure,
// where CopyStringFromUnicode would answer 0 quietly.
int32_t COsLocale::CopyMultibyteFromUnicode(char* a_szDst, size_t a_sizeDst, const char16_t* a_wszSrc) {
  COsLocaleImpl* pimpl = m_poslocaleimpl;
  COSIMPL_OR_RETURN(pimpl, OS_LOG_ALWAYS, "m_poslocaleimpl is null...", 0);
  ClearNarrow(a_szDst, a_sizeDst);
  int32_t i32 = WideToCodePage(Row(pimpl->m_i32Language).uiCodePage, a_wszSrc, a_szDst, a_sizeDst);
  if (i32 == 0) OSLOG(OS_LOG_ERROR, "CopyMultibyteFromUnicode failed <%s>", Printable(a_wszSrc).c_str());
  return i32;
}

// Goes through UTF-16 in a temporary buffer, because the helpers convert a code page to UTF-16
// only.
int32_t COsLocale::CopyUtf8FromAnsi(char* a_szDst, size_t a_sizeDst, const char* a_szSrc) {
  COsLocaleImpl* pimpl = m_poslocaleimpl;
  COSIMPL_OR_RETURN(pimpl, OS_LOG_ALWAYS, "m_poslocaleimpl is null...", 0);
  ClearNarrow(a_szDst, a_sizeDst);
  if (a_szDst == nullptr || a_sizeDst == 0 || a_szSrc == nullptr) {
    OSLOG(OS_LOG_ERROR, "WideCharToMultiByte overflow...<%s>", Printable(a_szSrc));
    return 0;
  }
  // As many units as the destination has bytes are enough: each UTF-16 unit takes at least one
  // byte in UTF-8, so a text too long for this buffer would not fit the destination either.
  auto* pwsz = static_cast<char16_t*>(std::calloc(a_sizeDst, sizeof(char16_t)));
  if (pwsz == nullptr) {
    OSLOG(OS_LOG_ERROR, "calloc failed...");
    return 0;
  }
  int32_t i32 = CodePageToWide(Row(pimpl->m_i32Language).uiCodePage, a_szSrc, pwsz, a_sizeDst);
  // The count includes the terminator, which is taken off because WideToUtf8 adds its own.
  if (i32 > 0) i32 = WideToUtf8(pwsz, static_cast<size_t>(i32 - 1), a_szDst, a_sizeDst, nullptr);
  // Freed before the result is looked at, so success and failure both release it.
  std::free(pwsz);
  if (i32 == 0) {
    ClearNarrow(a_szDst, a_sizeDst);
    OSLOG(OS_LOG_ERROR, "WideCharToMultiByte overflow...<%s>", a_szSrc);
  }
  return i32;
}

// The way back from CopyUtf8FromAnsi, with the same steps in the opposite order.
int32_t COsLocale::CopyAnsiFromUtf8(char* a_szDst, size_t a_sizeDst, const char* a_szSrc) {
  COsLocaleImpl* pimpl = m_poslocaleimpl;
  COSIMPL_OR_RETURN(pimpl, OS_LOG_ALWAYS, "m_poslocaleimpl is null...", 0);
  ClearNarrow(a_szDst, a_sizeDst);
  if (a_szDst == nullptr || a_sizeDst == 0 || a_szSrc == nullptr) {
    OSLOG(OS_LOG_ERROR, "MultiByteToWideChar overflow...<%s>", Printable(a_szSrc));
    return 0;
  }
  auto* pwsz = static_cast<char16_t*>(std::calloc(a_sizeDst, sizeof(char16_t)));
  if (pwsz == nullptr) {
    OSLOG(OS_LOG_ERROR, "calloc failed...");
    return 0;
  }
  int32_t i32 = 0;
  // Text that is not UTF-8 and text too long for the buffer both give a negative count, which
  // leaves the result at 0 and leads to the shared failure branch below.
  int64_t i64 = Utf8ToUtf16(a_szSrc, pwsz, a_sizeDst - 1);
  if (i64 >= 0) {
    pwsz[i64] = 0;
    i32 = WideToCodePage(Row(pimpl->m_i32Language).uiCodePage, pwsz, a_szDst, a_sizeDst);
  }
  std::free(pwsz);
  if (i32 == 0) {
    ClearNarrow(a_szDst, a_sizeDst);
    OSLOG(OS_LOG_ERROR, "MultiByteToWideChar overflow...<%s>", a_szSrc);
  }
  return i32;
}

// Copies the bytes without any conversion; the current language plays no part. The answer counts
// the terminator, so "abc" gives 4, and 0 means the copy failed.
int32_t COsLocale::CopyString(char* a_szDst, size_t a_sizeDst, const char* a_szSrc) {
  COSIMPL_OR_RETURN(m_poslocaleimpl, OS_LOG_ALWAYS, "m_poslocaleimpl is null...", 0);
  if (SStrCpy(a_szDst, a_sizeDst, a_szSrc) != 0) return 0;
  return static_cast<int32_t>(std::strlen(a_szDst) + 1);
}
