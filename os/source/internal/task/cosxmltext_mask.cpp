/*
 * Copies XML text into a fixed buffer and puts "****" in place of the content of elements whose
 * names hint at a secret. It is a single forward scan without a parser, and the result is cut to
 * fit and terminated.
 */
#include "cosxmltext_mask.h"

#include <cctype>
#include <cstring>

namespace {

// The name is lowered and searched for each word anywhere inside it, so "ApiKey" matches through
// "key".
bool IsSecretName(const char* a_szName, size_t a_sizeName) {
  static const char* const s_aszWords[] = {"password", "passwd", "pin", "key", "secret", "token"};
  char szLower[64];
  if (a_sizeName >= sizeof(szLower)) a_sizeName = sizeof(szLower) - 1;
  for (size_t ii = 0; ii < a_sizeName; ++ii) {
    szLower[ii] = static_cast<char>(std::tolower(static_cast<unsigned char>(a_szName[ii])));
  }
  szLower[a_sizeName] = 0;
  for (const char* szWord : s_aszWords) {
    if (std::strstr(szLower, szWord) != nullptr) return true;
  }
  return false;
}

}  // namespace

namespace cosxmltext {

void MaskSecrets(char* a_szOut, size_t a_sizeOut, const char* a_szXml) {
  if (a_szOut == nullptr || a_sizeOut == 0) return;
  a_szOut[0] = 0;
  if (a_szXml == nullptr) return;
  size_t sizeOut = 0;
  auto put = [&](const char* a_sz, size_t a_size) {
    // The last byte is left for the terminator.
    for (size_t ii = 0; ii < a_size && sizeOut + 1 < a_sizeOut; ++ii) a_szOut[sizeOut++] = a_sz[ii];
  };
  const char* sz = a_szXml;
  while (*sz != 0 && sizeOut + 1 < a_sizeOut) {
    if (*sz != '<' || sz[1] == '/' || sz[1] == '!' || sz[1] == '?') {
      put(sz, 1);
      ++sz;
      continue;
    }
    // An opening tag: its name runs to a blank, '/' or '>'.
    const char* szName = sz + 1;
    size_t sizeName = std::strcspn(szName, " \t\r\n/>");
    const char* szGt = std::strchr(szName, '>');
    if (szGt == nullptr) {
      put(sz, std::strlen(sz));
      break;
    }
    put(sz, static_cast<size_t>(szGt + 1 - sz));
    sz = szGt + 1;
    if (sizeName == 0 || szGt[-1] == '/' || !IsSecretName(szName, sizeName)) continue;
    // Hide everything up to the next closing tag.
    const char* szEnd = std::strstr(sz, "</");
    put("****", 4);
    // The scan resumes at the closing tag, which is then copied as usual; without one, the rest of
    // the text is dropped.
    sz = szEnd != nullptr ? szEnd : sz + std::strlen(sz);
  }
  a_szOut[sizeOut] = 0;
}

}  // namespace cosxmltext
