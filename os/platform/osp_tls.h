// The platform's TLS provider: a client session that touches no descriptor.
// Encrypted bytes come in through TlsPutInput and go out through
// TlsTakeOutput, so the caller moves them over its own socket with its own
// waits. The peer's certificate is checked for its name (host name or IP
// address) and its chain (the system store, SSL_CERT_FILE and SSL_CERT_DIR)
// in every session; a strict session refuses the handshake when either
// check fails, the others only record the results.
#pragma once

#include <cstddef>
#include <cstdint>

namespace osp {

struct TlsSession;

// The protocol versions a session may use.
constexpr uint32_t kTlsV10 = 0x1;
constexpr uint32_t kTlsV11 = 0x2;
constexpr uint32_t kTlsV12 = 0x4;
constexpr uint32_t kTlsV13 = 0x8;

struct TlsOptions {
  const char* szServerName = "";  // a host name or an IP address
  bool bStrict = false;           // refuse a certificate that fails a check
  uint32_t u32Versions = 0;       // kTlsV.. bits; 0: the provider's defaults
  // A client certificate (PEM, the chain after it) and its key (PEM; NULL:
  // in the certificate's file), offered when the server asks. An encrypted
  // key needs its pass phrase; none is ever asked for on a terminal.
  const char* szCertificateFile = nullptr;
  const char* szKeyFile = nullptr;
  const char* szPassPhrase = nullptr;
  // When the server asks for a client certificate the handshake stops with
  // WantCertificate until TlsChooseCertificate names one (or none).
  bool bSelectCertificate = false;
};

// 0 and the session, or a non-zero code with its text in a_szError.
int TlsCreate(const TlsOptions& a_options, TlsSession** a_ppsession, char* a_szError, size_t a_sizeError);
void TlsFree(TlsSession* a_psession);

enum class TlsResult {
  Done,             // the step is complete
  WantInput,        // more bytes from the peer are needed
  Closed,           // the peer ended the session (close-notify)
  Failed,           // the session is broken: TlsErrorText tells why
  WantCertificate,  // the server asks for a client certificate
};

// Bytes read from the peer; false when they cannot be kept.
bool TlsPutInput(TlsSession* a_psession, const void* a_pvData, size_t a_sizeData);
// Bytes waiting to go to the peer, and taking up to a_sizeBuffer of them.
size_t TlsPendingOutput(TlsSession* a_psession);
size_t TlsTakeOutput(TlsSession* a_psession, void* a_pvBuffer, size_t a_sizeBuffer);

TlsResult TlsHandshake(TlsSession* a_psession);
// Decrypted bytes, at most a_sizeBuffer; the rest stays for the next call.
TlsResult TlsRead(TlsSession* a_psession, void* a_pvBuffer, size_t a_sizeBuffer, size_t* a_psizeRead);
// Decrypted bytes kept that a read hands out without new input.
bool TlsHasBuffered(TlsSession* a_psession);
// The whole data as records in the output.
TlsResult TlsWrite(TlsSession* a_psession, const void* a_pvData, size_t a_sizeData);
// The close-notify alert into the output.
void TlsShutdown(TlsSession* a_psession);

// What the checks of the peer's certificate found.
struct TlsPeerInfo {
  bool bCertificate = false;  // the peer presented one
  bool bNameMatched = false;
  bool bTrusted = false;        // the chain verified (dates included)
  char szTrustError[128] = "";  // why it did not
  char szFingerprint[96] = "";  // SHA-256, hex pairs with ':'
  char szSubject[256] = "";
};
void TlsPeer(TlsSession* a_psession, TlsPeerInfo* a_ppeerinfo);
// The negotiated protocol as major * 256 + minor (0x0303 for TLS 1.2), 0
// before a handshake.
uint32_t TlsProtocolVersion(TlsSession* a_psession);
// The provider's text for the last failure of the session.
void TlsErrorText(TlsSession* a_psession, char* a_szText, size_t a_sizeText);

// One certificate read from PEM, with its private key when one was given
// and fits it.
struct TlsCert;

// 0 and the certificate (the first of the file), or an errno value / EINVAL
// with its text. The key file may be NULL (then the certificate's file is
// searched for a key) and the key may be missing.
int TlsCertLoad(const char* a_szCertificateFile, const char* a_szKeyFile, const char* a_szPassPhrase,
                TlsCert** a_ppcert, char* a_szError, size_t a_sizeError);
void TlsCertFree(TlsCert* a_pcert);
// The certificate names that host name or IP address, by the rules the
// session uses for its server.
bool TlsCertNameMatches(TlsCert* a_pcert, const char* a_szName);
bool TlsCertHasKey(TlsCert* a_pcert);
// The certificate may authenticate a TLS server.
bool TlsCertServerUsage(TlsCert* a_pcert);
// The alias of the certificate file ("" when none), the subject as one line.
void TlsCertAlias(TlsCert* a_pcert, char* a_szText, size_t a_sizeText);
void TlsCertSubject(TlsCert* a_pcert, char* a_szText, size_t a_sizeText);
// The short names (or dotted numbers) of the extensions, in their order;
// false past the last.
bool TlsCertExtension(TlsCert* a_pcert, int a_iIndex, char* a_szText, size_t a_sizeText);
// The SHA-1 thumbprint.
bool TlsCertSha1(TlsCert* a_pcert, uint8_t a_au8Sha1[20]);
// The DER bytes; the count, 0 when they do not fit.
size_t TlsCertDer(TlsCert* a_pcert, void* a_pvBuffer, size_t a_sizeBuffer);

}  // namespace osp

namespace osp {

// A second reference to the same certificate and key, freed on its own.
TlsCert* TlsCertCopy(TlsCert* a_pcert);
// The certificate may authenticate a TLS client (no usage named counts).
bool TlsCertClientUsage(TlsCert* a_pcert);
// The subject's common name ("" when none).
void TlsCertCommonName(TlsCert* a_pcert, char* a_szText, size_t a_sizeText);

// A set of certificates held in memory.
struct TlsStore;
TlsStore* TlsStoreCreate();
void TlsStoreFree(TlsStore* a_pstore);
// Every certificate of the PEM file; the first gets the key (its own file
// or the certificate's) when one fits it. 0, or an errno value / EINVAL
// with its text.
int TlsStoreAddFile(TlsStore* a_pstore, const char* a_szCertificateFile, const char* a_szKeyFile,
                    const char* a_szPassPhrase, char* a_szError, size_t a_sizeError);
// The system's bundle of trusted authorities (SSL_CERT_FILE when set).
int TlsStoreAddSystem(TlsStore* a_pstore, char* a_szError, size_t a_sizeError);
size_t TlsStoreCount(TlsStore* a_pstore);
// Borrowed: valid while the store lives.
TlsCert* TlsStoreAt(TlsStore* a_pstore, size_t a_sizeIndex);
// Walks the certificate's issuers through the store: true when the
// certificate or one above it was issued by one of the names (one-line
// form, as TlsCertSubject gives them).
bool TlsStoreChainsTo(TlsStore* a_pstore, TlsCert* a_pcert, const char* const* a_aszIssuers, size_t a_sizeIssuers);

}  // namespace osp

namespace osp {

// A new self-signed certificate with a fresh 2048-bit RSA key (SHA-256):
// subject CN = a_szCommonName, valid a_iDays from now, for client or server
// authentication, the alias and a comment when given. 0, or a code with its
// text.
int TlsCertCreateSelfSigned(const char* a_szCommonName, const char* a_szAlias, const char* a_szComment, bool a_bClient,
                            int a_iDays, TlsCert** a_ppcert, char* a_szError, size_t a_sizeError);
// Takes the certificate over; one of the same subject is replaced.
void TlsStoreAdd(TlsStore* a_pstore, TlsCert* a_pcert);

}  // namespace osp

namespace osp {

// The issuer names (one-line form) the server said it accepts client
// certificates from; false past the last.
bool TlsIssuer(TlsSession* a_psession, int a_iIndex, char* a_szText, size_t a_sizeText);
// The client certificate to offer (NULL: none); the handshake goes on.
void TlsChooseCertificate(TlsSession* a_psession, TlsCert* a_pcert);
// The server's certificate (free it), NULL when none was presented.
TlsCert* TlsPeerCertificate(TlsSession* a_psession);

}  // namespace osp
