// Languages and code pages: the built-in language table, the process's
// current language, the supported-language registration, and conversions
// between UTF-8, UTF-16 and the current language's ANSI code page.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os_cossts.h"

// An index into the language table: 0 none, 1 the user's interface
// language, 2 to 130 languages, 131 the end row.
enum EOSLANGUAGE : int32_t {
  OS_LANGUAGE_NONE = 0,
  OS_LANGUAGE_AUTO = 1,
  OS_LANGUAGE_EN_USA = 39,  // the fall-back default
  OS_LANGUAGE_LAST = 130,
  OS_LANGUAGE_END = 131,
};

// RegisterLanguage flags.
enum : uint32_t {
  OS_LOCALE_REGISTER_CODEPAGE = 1,  // the language must have a code page
  OS_LOCALE_REGISTER_SUBLANGS = 2,  // register a neutral's variants too
  OS_LOCALE_REGISTER_FOLDER = 4,    // must have a folder name; match the text against folder names
};

class COsLocaleImpl;

class COsLocale {
 public:
  // Stores itself in g_poslocale; the current language starts at the default.
  COsLocale();
  ~COsLocale();
  COsLocale(const COsLocale&) = delete;
  COsLocale& operator=(const COsLocale&) = delete;

  // NULL answers the current language; 0 for an unknown code.
  EOSLANGUAGE GetLanguageId(const char* a_szCode);
  EOSSTS SetLanguage(const char* a_szCode);
  EOSSTS SetLanguageFromTwain(uint16_t a_u16Twain);
  EOSSTS SetLanguageByIndex(EOSLANGUAGE a_eoslanguage);
  // A usable row for the language, walking up to its neutrals.
  EOSLANGUAGE ResolveLanguage(EOSLANGUAGE a_eoslanguage, bool a_bWalk);
  // The code of the language (0 the current one), or of its first usable neutral.
  const char* GetLanguageGlossan(EOSLANGUAGE a_eoslanguage);
  const char* GetLanguageCode();
  int32_t GetWindowsLanguageId(bool a_bNeutral, EOSLANGUAGE a_eoslanguage);
  uint8_t GetLanguageRtl(const char* a_szCode);
  // Position 0 the current language, then its neutral and the neutral's
  // variants; mode 0 stops after the neutral, mode 2 adds the default last.
  EOSLANGUAGE GetFallbackLanguage(int32_t a_i32Position, int32_t a_i32Mode);
  const char* GetFallbackFolder(int32_t a_i32Position, int32_t a_i32Mode);
  const char* GetFallbackIso(int32_t a_i32Position, int32_t a_i32Mode);
  const char* GetFallbackCode(int32_t a_i32Position, int32_t a_i32Mode);
  // The <languageinfo> block of the current language (a process-wide buffer).
  const char* LanguageInfoXml();
  // The user's interface language, looked up once.
  EOSLANGUAGE GetCurrentLanguage();
  // 1 metric, 2 US customary.
  int32_t GetMeasurement();
  EOSSTS RegisterLanguage(const char* a_szLanguage, uint32_t a_u32Flags, bool a_bReset);
  EOSSTS RegisterLanguageByIndex(EOSLANGUAGE a_eoslanguage, uint32_t a_u32Flags, bool a_bReset);
  // Sets every row's state; without force only the first call of the process acts.
  void LanguageTableReset(int32_t a_i32DefaultState, bool a_bForce);

  // Conversions through the current language's code page. Sizes count bytes
  // for narrow destinations and UTF-16 units for wide ones; each clears the
  // destination and answers the units written with the terminator, 0 on failure.
  int32_t CopyUnicodeFromString(char16_t* a_wszDst, size_t a_sizeDst, const char* a_szSrc);
  int32_t CopyStringFromUnicode(char* a_szDst, size_t a_sizeDst, const char16_t* a_wszSrc);
  int32_t CopyUnicodeFromMultibyte(char16_t* a_wszDst, size_t a_sizeDst, const char* a_szSrc);
  int32_t CopyMultibyteFromUnicode(char* a_szDst, size_t a_sizeDst, const char16_t* a_wszSrc);
  int32_t CopyUtf8FromAnsi(char* a_szDst, size_t a_sizeDst, const char* a_szSrc);
  int32_t CopyAnsiFromUtf8(char* a_szDst, size_t a_sizeDst, const char* a_szSrc);
  // A bounded copy without conversion: the length copied + 1, 0 on failure.
  int32_t CopyString(char* a_szDst, size_t a_sizeDst, const char* a_szSrc);

 private:
  COsLocaleImpl* m_poslocaleimpl;
};

// The row of DefaultLanguageOnNoMatch when set and known, else 39; computed once.
EOSLANGUAGE OsLocaleGetDefaultLanguage();
// The next row after the given one that is registered (state 1 or 2); 0 at the end.
EOSLANGUAGE GetRegisteredLanguage(EOSLANGUAGE a_eoslanguage);
// The language when registered, else with the flag its registered neutral;
// the out value (when given, it must not hold NULL) receives the answer's code.
EOSLANGUAGE CheckLanguageAndNeutral(const char* a_szCode, bool a_bNeutral, const char** a_pszCode);
EOSLANGUAGE CheckLanguageAndNeutralByIndex(EOSLANGUAGE a_eoslanguage, bool a_bNeutral, const char** a_pszCode);
// True when the text begins, ignoring case, with an item of the ';'-separated list.
bool OsLocaleListMatch(const char* a_szList, const char* a_szText);

// UTF-8 to UTF-16: at most size - 1 units and the terminator; invalid UTF-8 fails.
int32_t CopyStringFromUtf8(char16_t* a_wszDst, size_t a_sizeDst, const char* a_szSrc);
// UTF-16 (a_i32Length units, or -1 up to the terminator) to UTF-8: at most
// size bytes with the terminator; lone surrogates become U+FFFD. Without a
// destination (or size 0) answers Utf8LengthFromUnicode.
int32_t CopyUtf8FromUnicode(char* a_szDst, size_t a_sizeDst, const char16_t* a_wszSrc, int32_t a_i32Length);
// The UTF-8 length of the text without a terminator.
int32_t Utf8LengthFromUnicode(const char16_t* a_wszSrc, int32_t a_i32Length);
