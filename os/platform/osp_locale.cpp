/*
 * Derives the interface locale and the measurement system from environment variables. Both getters
 * let FirstSet choose the variable that counts and treat a plain locale as no answer;
 * GetMeasurementSystem then splits the name with ParseLocaleName and judges by the territory
 * alone. Nothing is cached, so the variables are looked up again on each call.
 */
#include "osp_locale.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "osp_env.h"

namespace osp {

namespace {

// The first of the variables that is set and not empty, copied into the
// caller's string; NULL when none is.
const char* FirstSet(const char* const* a_pszNames, size_t a_sizeNames, std::string* a_pstrValue) {
  for (size_t i = 0; i < a_sizeNames; ++i) {
    // A variable that is set but empty is passed over. The returned pointer points into the
    // caller's string and is good only while that string is unchanged.
    if (EnvGet(a_pszNames[i], a_pstrValue) && !a_pstrValue->empty()) return a_pstrValue->c_str();
  }
  return nullptr;
}

bool IsPlainLocale(const char* a_sz) {
  // The prefix test covers names such as "C.UTF-8".
  return std::strcmp(a_sz, "C") == 0 || std::strcmp(a_sz, "POSIX") == 0 || std::strncmp(a_sz, "C.", 2) == 0;
}

bool CopyPart(const char* a_szFrom, size_t a_sizeLength, char* a_szTo, size_t a_sizeTo, bool a_bUpper) {
  // The terminator needs a byte too: a part of 2 characters needs room for 3.
  if (a_szTo == nullptr || a_sizeLength >= a_sizeTo) return false;
  for (size_t i = 0; i < a_sizeLength; ++i) {
    char c = a_szFrom[i];
    // Changes ASCII letters only, so the result does not depend on the C library's current locale.
    if (a_bUpper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!a_bUpper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    a_szTo[i] = c;
  }
  a_szTo[a_sizeLength] = 0;
  return true;
}

}  // namespace

bool GetUiLocaleName(char* a_szName, size_t a_sizeName) {
  static const char* const s_aszNames[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
  if (a_szName == nullptr || a_sizeName == 0) return false;
  a_szName[0] = 0;
  std::string strValue;
  const char* sz = FirstSet(s_aszNames, 3, &strValue);
  if (sz == nullptr || IsPlainLocale(sz)) return false;
  size_t sizeLength = std::strlen(sz);
  if (sizeLength >= a_sizeName) return false;
  std::memcpy(a_szName, sz, sizeLength + 1);
  return true;
}

bool ParseLocaleName(const char* a_szName, char* a_szLanguage, size_t a_sizeLanguage, char* a_szTerritory,
                     size_t a_sizeTerritory, char* a_szModifier, size_t a_sizeModifier) {
  if (a_szName == nullptr) return false;
  // "de_DE.UTF-8@euro" gives "de", "DE" and "euro"; the codeset is skipped. Without an underscore
  // the territory's length stays 0 and it comes out empty.
  size_t sizeLanguage = std::strcspn(a_szName, "_.@");
  if (sizeLanguage == 0) return false;
  const char* szRest = a_szName + sizeLanguage;
  size_t sizeTerritory = 0;
  const char* szTerritory = szRest;
  if (*szRest == '_') {
    szTerritory = szRest + 1;
    sizeTerritory = std::strcspn(szTerritory, ".@");
  }
  const char* szAt = std::strchr(a_szName, '@');
  const char* szModifier = szAt != nullptr ? szAt + 1 : "";
  // Copying stops at the first part that does not fit, so earlier buffers may already be filled
  // when the answer is false.
  return CopyPart(a_szName, sizeLanguage, a_szLanguage, a_sizeLanguage, false) &&
         CopyPart(szTerritory, sizeTerritory, a_szTerritory, a_sizeTerritory, true) &&
         CopyPart(szModifier, std::strlen(szModifier), a_szModifier, a_sizeModifier, false);
}

int GetMeasurementSystem() {
  static const char* const s_aszNames[] = {"LC_ALL", "LC_MEASUREMENT", "LANG"};
  std::string strValue;
  const char* sz = FirstSet(s_aszNames, 3, &strValue);
  char szLanguage[32], szTerritory[32], szModifier[64];
  if (sz == nullptr || IsPlainLocale(sz) ||
      !ParseLocaleName(sz, szLanguage, sizeof(szLanguage), szTerritory, sizeof(szTerritory), szModifier,
                       sizeof(szModifier))) {
    return 0;
  }
  // "en_US.UTF-8" gives 1, "en_GB.UTF-8" gives 0, and so does a bare "en", whose territory is
  // empty.
  return (std::strcmp(szTerritory, "US") == 0 || std::strcmp(szTerritory, "LR") == 0 ||
          std::strcmp(szTerritory, "MM") == 0)
             ? 1
             : 0;
}

}  // namespace osp
