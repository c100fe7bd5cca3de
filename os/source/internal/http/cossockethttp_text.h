// The pure pieces of an HTTP request: splitting the caller's URL and
// hiding secrets in the texts a request traces.
#pragma once

#include <cstddef>
#include <cstdint>

namespace cossockethttp {

struct UrlParts {
  bool bHttps;  // the scheme alone decides TLS, never the port
  char szHost[256];
  uint16_t u16Port;   // the scheme's port unless the URL gives one
  char szPath[1024];  // from the first '/' after the host; "/" without one
};

// "https://" or "http://" (any case; none is plain HTTP), the host, an
// optional ":port" and the path. false for an empty or over-long host, a
// host with other characters than letters, digits, '.', '-' and '_', a bad
// port, an over-long path or one holding blanks or control characters.
bool SplitUrl(const char* a_szUrl, UrlParts* a_purlparts);

// A copy for a trace line in which the value of every secret key reads
// "****": header lines ("SecurityPin: 1234"), JSON members
// ("password":"x") and form or query pairs (pin=1234). A key is secret
// when it holds "password", "passwd", "pin", "secret", "token", "key",
// "pcid", "authorization" or "cookie" (any case). Always terminated; cut when it
// does not fit.
void MaskSecrets(char* a_szOut, size_t a_sizeOut, const char* a_pchText, size_t a_sizeText);

// The SHA-256 of the DER certificate inside a PEM text as 64 hex digits;
// false when the text holds none.
bool PemFingerprint(const char* a_szPem, char* a_szHex, size_t a_sizeHex);

}  // namespace cossockethttp
