/*
 * Decides from a source file's name whether its log lines pass the filter. The filter text goes
 * through FilterExpand and then FilterSplit, whose word table FilterPasses compares with the name
 * from BaseName. Names and expanded words are both in lower case, because the comparison itself is
 * case-sensitive. The table points into the split text, so that text must stay in place and
 * unchanged while the table is used.
 */
#include "coslog_filter.h"
#include "internal/core/cosstring_case.h"

#include <cctype>
#include <cstring>

namespace {

// An internal file "cos<component>_<part>" logs as its component's public
// source "os_cos<component>", so that the component's filter word selects it.
void PublicName(char* a_szBaseName, size_t a_sizeBaseName) {
  if (std::strncmp(a_szBaseName, "cos", 3) != 0) return;
  const char* szUnderscore = std::strchr(a_szBaseName + 3, '_');
  // Both the component and the part must be non-empty: "cos_x" and "coslog_" keep their names.
  if (szUnderscore == nullptr || szUnderscore == a_szBaseName + 3 || szUnderscore[1] == 0) return;
  static const char s_szPrefix[] = "os_";
  constexpr size_t sizePrefix = sizeof(s_szPrefix) - 1;
  size_t sizeComponent = static_cast<size_t>(szUnderscore - a_szBaseName);
  if (sizePrefix + sizeComponent >= a_sizeBaseName) {
    if (a_sizeBaseName <= sizePrefix) return;
    sizeComponent = a_sizeBaseName - 1 - sizePrefix;
  }
  // The component moves up before the prefix is written, since the prefix overwrites its first
  // bytes; the ranges overlap, hence memmove. "coslog_filter" has a component of 6 characters and
  // becomes "os_coslog".
  std::memmove(a_szBaseName + sizePrefix, a_szBaseName, sizeComponent);
  std::memcpy(a_szBaseName, s_szPrefix, sizePrefix);
  a_szBaseName[sizePrefix + sizeComponent] = 0;
}

}  // namespace

namespace coslog {

void BaseName(const char* a_szFile, char* a_szBaseName, size_t a_sizeBaseName) {
  if (a_szBaseName == nullptr || a_sizeBaseName == 0) return;
  a_szBaseName[0] = 0;
  if (a_szFile == nullptr) return;
  const char* szStart = a_szFile;
  for (const char* sz = a_szFile; *sz; ++sz) {
    if (*sz == '/' || *sz == '\\') szStart = sz + 1;
  }
  // Searched from the last separator on, so a dot in a folder name does not count: "/a.b/Log.cpp"
  // gives "log".
  const char* szDot = std::strrchr(szStart, '.');
  size_t sizeName = szDot ? static_cast<size_t>(szDot - szStart) : std::strlen(szStart);
  if (sizeName >= a_sizeBaseName) sizeName = a_sizeBaseName - 1;
  for (size_t i = 0; i < sizeName; ++i) {
    a_szBaseName[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(szStart[i])));
  }
  a_szBaseName[sizeName] = 0;
  PublicName(a_szBaseName, a_sizeBaseName);
}

void FilterExpand(const char* a_szFilter, char* a_szExpanded, size_t a_sizeExpanded) {
  if (a_szExpanded == nullptr || a_sizeExpanded == 0) return;
  a_szExpanded[0] = 0;
  if (a_szFilter == nullptr) return;
  size_t sizeUsed = 0;
  const char* sz = a_szFilter;
  while (*sz) {
    while (*sz == ' ' || *sz == '\t') ++sz;
    if (*sz == 0) break;
    const char* szWord = sz;
    while (*sz && *sz != ' ' && *sz != '\t') ++sz;
    const size_t sizeWord = static_cast<size_t>(sz - szWord);
    const char* szAdd = nullptr;
    size_t sizeAdd = 0;
    if (sizeWord == 5 && cosstring::CompareNoCaseN(szWord, "TWAIN", 5) == 0) {
      szAdd = "qxrdat twn_ db_cdbdatum ";
    } else if (sizeWord == 4 && cosstring::CompareNoCaseN(szWord, "WIRE", 4) == 0) {
      szAdd = "qxrhal qxrprot ";
    } else if (sizeWord == 3 && cosstring::CompareNoCaseN(szWord, "XML", 3) == 0) {
      szAdd = "twn_ctwngui img_cimgvexil ";
    }
    if (szAdd != nullptr) {
      sizeAdd = std::strlen(szAdd);
    } else {
      szAdd = szWord;
      sizeAdd = sizeWord;
    }
    // Whole words only: a word that does not fit ends the list.
    const size_t sizeBlank = (szAdd == szWord) ? 1 : 0;
    // The aliases carry their own closing blank, other words get one added, and >= keeps a byte
    // for the NUL. In an area of 8, "abc" uses 4; "def" needs 4 more, 8 >= 8, and the list ends
    // with "abc".
    if (sizeUsed + sizeAdd + sizeBlank >= a_sizeExpanded) break;
    std::memcpy(a_szExpanded + sizeUsed, szAdd, sizeAdd);
    sizeUsed += sizeAdd;
    if (sizeBlank) a_szExpanded[sizeUsed++] = ' ';
  }
  if (sizeUsed > 0 && a_szExpanded[sizeUsed - 1] == ' ') --sizeUsed;
  a_szExpanded[sizeUsed] = 0;
  for (size_t i = 0; i < sizeUsed; ++i) {
    a_szExpanded[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(a_szExpanded[i])));
  }
}

void FilterSplit(char* a_szText, const char** a_apszWords) {
  int iWords = 0;
  if (a_szText != nullptr) {
    char* sz = a_szText;
    // One slot stays free for the closing NULL. Blanks in front of a word turn into NUL, which
    // also ends the word before it.
    while (*sz && iWords < kFilterWords - 1) {
      while (*sz == ' ' || *sz == '\t') *sz++ = 0;
      if (*sz == 0) break;
      a_apszWords[iWords++] = sz;
      while (*sz && *sz != ' ' && *sz != '\t') ++sz;
    }
  }
  for (int i = iWords; i < kFilterWords; ++i) a_apszWords[i] = nullptr;
}

bool FilterPasses(const char* const* a_apszWords, const char* a_szBaseName) {
  bool bHavePlain = false;
  bool bPlainFound = false;
  for (int i = 0; i < kFilterWords && a_apszWords[i] != nullptr; ++i) {
    const char* szWord = a_apszWords[i];
    if (szWord[0] == '~') {
      // An excluding word rejects at once wherever it stands, so the loop goes on after a plain
      // match. A lone "~" is ignored, as an empty search text would match every name.
      if (szWord[1] != 0 && std::strstr(a_szBaseName, szWord + 1) != nullptr) return false;
    } else {
      bHavePlain = true;
      if (!bPlainFound && std::strstr(a_szBaseName, szWord) != nullptr) bPlainFound = true;
    }
  }
  // Without plain words everything not excluded passes. With "cos ~mem", "os_coslog" passes and
  // "os_cosmem" does not.
  return !bHavePlain || bPlainFound;
}

}  // namespace coslog
