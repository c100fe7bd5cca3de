/*
 * Splits URLs, hides secrets in trace texts and fingerprints certificates, with no state kept
 * between calls. SplitUrl walks the URL once from scheme to path and stores each piece after
 * checking it, so a false answer can leave the parts half filled. MaskSecrets copies a text in one
 * pass and asks IsSecretKey which values become stars. PemFingerprint strips the PEM text to its
 * Base64, decodes that and hashes the bytes.
 */
#include "cossockethttp_text.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "os_cosencode.h"

namespace cossockethttp {

namespace {

// Lowers the text but not the prefix, so a prefix must be given in lower case. A text shorter than
// the prefix ends the loop at its terminator, which matches no prefix character.
bool StartsNoCase(const char* a_sz, const char* a_szPrefix) {
  for (; *a_szPrefix; ++a_sz, ++a_szPrefix) {
    if (std::tolower(static_cast<unsigned char>(*a_sz)) != *a_szPrefix) return false;
  }
  return true;
}

bool IsHostChar(char a_ch) {
  return std::isalnum(static_cast<unsigned char>(a_ch)) || a_ch == '.' || a_ch == '-' || a_ch == '_';
}

bool IsKeyChar(char a_ch) { return std::isalnum(static_cast<unsigned char>(a_ch)) || a_ch == '_' || a_ch == '-'; }

bool IsSecretKey(const char* a_pch, size_t a_size) {
  // "pcid": the id that names this computer to every scanner.
  static const char* const s_aszWords[] = {"password", "passwd", "pin",           "secret", "token",
                                           "key",      "pcid",   "authorization", "cookie"};
  // A word anywhere in the key counts, so "SecurityPin" is secret through "pin", and so is
  // "shipping"; hiding too much costs only trace detail.
  std::string strLower(a_pch, a_size);
  for (char& ch : strLower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  for (const char* szWord : s_aszWords) {
    if (strLower.find(szWord) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

bool SplitUrl(const char* a_szUrl, UrlParts* a_purlparts) {
  UrlParts& parts = *a_purlparts;
  parts = UrlParts{};
  if (a_szUrl == nullptr) return false;
  const char* sz = a_szUrl;
  parts.u16Port = 80;
  if (StartsNoCase(sz, "https://")) {
    parts.bHttps = true;
    parts.u16Port = 443;
    sz += 8;
  } else if (StartsNoCase(sz, "http://")) {
    sz += 7;
  }
  // The host ends at the first '/' (or a query); a ':' after that is the
  // path's, not a port.
  const size_t sizeAuthority = std::strcspn(sz, "/?#");
  const char* szColon = static_cast<const char*>(std::memchr(sz, ':', sizeAuthority));
  const size_t sizeHost = szColon ? static_cast<size_t>(szColon - sz) : sizeAuthority;
  if (sizeHost == 0 || sizeHost >= sizeof(parts.szHost)) return false;
  for (size_t ii = 0; ii < sizeHost; ++ii) {
    // Refuses '@' and '[' too, so user information and bracketed IPv6 addresses never pass as a
    // host.
    if (!IsHostChar(sz[ii])) return false;
  }
  std::memcpy(parts.szHost, sz, sizeHost);
  if (szColon != nullptr) {
    const char* szPort = szColon + 1;
    const size_t sizePort = static_cast<size_t>(sz + sizeAuthority - szPort);
    // At most five digits keep ulPort far from overflow; "host:" without digits is refused rather
    // than given the scheme's port.
    if (sizePort == 0 || sizePort > 5) return false;
    unsigned long ulPort = 0;
    for (size_t ii = 0; ii < sizePort; ++ii) {
      if (!std::isdigit(static_cast<unsigned char>(szPort[ii]))) return false;
      ulPort = ulPort * 10 + static_cast<unsigned long>(szPort[ii] - '0');
    }
    if (ulPort == 0 || ulPort > 65535) return false;
    parts.u16Port = static_cast<uint16_t>(ulPort);
  }
  const char* szPath = sz + sizeAuthority;
  if (*szPath == 0) szPath = "/";
  const size_t sizePath = std::strlen(szPath);
  // Two spare bytes cover the '/' that may be put in front and the terminator; "?a=1" becomes
  // "/?a=1".
  if (sizePath + 2 >= sizeof(parts.szPath)) return false;
  for (size_t ii = 0; ii < sizePath; ++ii) {
    const unsigned char uch = static_cast<unsigned char>(szPath[ii]);
    if (uch <= 0x20 || uch == 0x7f) return false;
  }
  // A query straight after the host still asks for the root.
  if (*szPath != '/') {
    parts.szPath[0] = '/';
    std::memcpy(parts.szPath + 1, szPath, sizePath + 1);
  } else {
    std::memcpy(parts.szPath, szPath, sizePath + 1);
  }
  return true;
}

void MaskSecrets(char* a_szOut, size_t a_sizeOut, const char* a_pchText, size_t a_sizeText) {
  if (a_szOut == nullptr || a_sizeOut == 0) return;
  size_t sizeOut = 0;
  auto put = [&](const char* a_pch, size_t a_size) {
    for (size_t ii = 0; ii < a_size && sizeOut + 1 < a_sizeOut; ++ii) a_szOut[sizeOut++] = a_pch[ii];
  };
  const char* pch = a_pchText;
  const char* pchEnd = a_pchText ? a_pchText + a_sizeText : nullptr;
  while (pch != nullptr && pch < pchEnd && sizeOut + 1 < a_sizeOut) {
    if (!IsKeyChar(*pch)) {
      put(pch, 1);
      ++pch;
      continue;
    }
    const char* pchKey = pch;
    while (pch < pchEnd && IsKeyChar(*pch)) ++pch;
    put(pchKey, static_cast<size_t>(pch - pchKey));
    // The value of a plain key goes through the loop as ordinary text, so a secret nested in it is
    // still found.
    if (!IsSecretKey(pchKey, static_cast<size_t>(pch - pchKey))) continue;
    // A key followed by ':' or '=' (a quote and blanks may come between).
    const char* pchSep = pch;
    if (pchSep < pchEnd && (*pchSep == '"' || *pchSep == '\'')) ++pchSep;
    while (pchSep < pchEnd && (*pchSep == ' ' || *pchSep == '\t')) ++pchSep;
    if (pchSep >= pchEnd || (*pchSep != ':' && *pchSep != '=')) continue;
    // A header's value runs to the line's end, since it may hold blanks: "Authorization: Basic
    // abc" becomes "Authorization: ****". Elsewhere the value ends at a separator, so
    // "pin=1234&x=1" becomes "pin=****&x=1".
    const bool bHeader = *pchSep == ':' && (pchKey == a_pchText || pchKey[-1] == '\n');
    ++pchSep;
    while (pchSep < pchEnd && (*pchSep == ' ' || *pchSep == '\t')) ++pchSep;
    put(pch, static_cast<size_t>(pchSep - pch));
    pch = pchSep;
    if (pch < pchEnd && (*pch == '"' || *pch == '\'')) {
      // A quoted value, up to its closing quote (escapes skipped).
      const char chQuote = *pch;
      put(pch, 1);
      ++pch;
      while (pch < pchEnd && *pch != chQuote) pch += (*pch == '\\' && pch + 1 < pchEnd) ? 2 : 1;
      // The closing quote is left for the outer loop to copy. A value cut off before its quote is
      // hidden to the end of the text.
      put("****", 4);
      continue;
    }
    const char* szStop = bHeader ? "\r\n" : "&,;}] \t\r\n";
    const char* pchValue = pch;
    while (pch < pchEnd && std::strchr(szStop, *pch) == nullptr) ++pch;
    if (pch > pchValue) put("****", 4);
  }
  a_szOut[sizeOut] = 0;
}

bool PemFingerprint(const char* a_szPem, char* a_szHex, size_t a_sizeHex) {
  if (a_szPem == nullptr) return false;
  const char* szBegin = std::strstr(a_szPem, "-----BEGIN CERTIFICATE-----");
  if (szBegin == nullptr) return false;
  szBegin += std::strlen("-----BEGIN CERTIFICATE-----");
  const char* szEnd = std::strstr(szBegin, "-----END CERTIFICATE-----");
  if (szEnd == nullptr) return false;
  std::string strBase64;
  for (const char* sz = szBegin; sz < szEnd; ++sz) {
    if (!std::isspace(static_cast<unsigned char>(*sz))) strBase64 += *sz;
  }
  // Decoded Base64 is shorter than its text, four characters giving at most three bytes, so this
  // size is enough.
  std::vector<uint8_t> vecDer(strBase64.size());
  size_t sizeDer = 0;
  if (strBase64.empty() ||
      OsMemBase64Decode(vecDer.data(), vecDer.size(), &sizeDer, strBase64.c_str(), strBase64.size()) != 0 ||
      sizeDer == 0)
    return false;
  return OsSha256Hex(a_szHex, a_sizeHex, vecDer.data(), sizeDer) == 0;
}

}  // namespace cossockethttp
