// The TLS client: one session over one connected TCP socket. Its encrypted
// bytes go through the socket's own raw reads and writes, so the socket's
// waits, Cancel and watched process end a handshake, a read or a write as
// they end any other wait.
//
// The security level (OsCfgGetTlsSecurityLevel) decides what is accepted:
// at 2 the server's certificate must chain to a trusted authority (the
// system store, or SSL_CERT_FILE / SSL_CERT_DIR) and name the server (host
// name or IP address), and the client certificate of
// ForceHttpsClientCertificate ("cert.pem[;key.pem[;pass phrase]]") is
// offered when the server asks; at 0 and 1 both checks are made and
// recorded, and a certificate failing them is accepted with one log line
// that gives its SHA-256 fingerprint.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "os_cossts.h"

// The client certificate that ForceHttpsClientCertificate names
// ("cert.pem[;key.pem[;pass phrase]]"). The pass phrase is wiped when the
// object goes, so it is never copied.
struct OsClientCertificate {
  OsClientCertificate() = default;
  ~OsClientCertificate();
  OsClientCertificate(const OsClientCertificate&) = delete;
  OsClientCertificate& operator=(const OsClientCertificate&) = delete;

  std::string strCertificate;
  std::string strKey;  // empty: the key is in the certificate file
  std::string strPassPhrase;
};

// Reads the setting and traces what it names under that prefix (the pass
// phrase as "****"); false when none is configured.
bool OsClientCertificateRead(const char* a_szTracePrefix, OsClientCertificate* a_pcertificate);

class COsSocketImpl;
class COsSync;
class COsThread;
struct OsSslClientState;

struct OsCertificate;
// Decides on the server's certificate (it is freed after the call): true
// accepts it. Without one, the security level decides.
using OsCertAcceptFn = bool (*)(OsCertificate* a_poscertificate, bool a_bTrusted, bool a_bNameMatched);
// Chooses the client certificate for a server that asks for one, from the
// issuers it names; *a_ppcertificate NULL offers none. It is freed after use.
using OsCertSelectFn = EOSSTS (*)(OsCertificate** a_ppcertificate, const char* const* a_aszIssuers,
                                  size_t a_sizeIssuers, bool a_bFlag);

class CSSLClient {
 public:
  // The most data one SendPartial takes.
  static constexpr uint32_t kMaxSendData = 16000;

  explicit CSSLClient(COsSocketImpl* a_possocketimpl);
  ~CSSLClient();
  CSSLClient(const CSSLClient&) = delete;
  CSSLClient& operator=(const CSSLClient&) = delete;

  bool HasState() const { return m_pstate != nullptr; }

  // Installed before Initialize; NULL removes.
  void SetAcceptance(OsCertAcceptFn a_pfn);
  void SetSelection(OsCertSelectFn a_pfn);

  // The handshake with the server of that name (host name or address);
  // bytes already read from the peer may be handed in. OS_STS_SUCCESS once
  // the session is open.
  EOSSTS Initialize(const char* a_szServerName, const void* a_pvInitial, uint32_t a_u32Initial);

  // Decrypted data, at most a_u32Size bytes; what does not fit is handed out
  // by the next calls without reading the socket. OS_STS_SUCCESS, or
  // OS_STS_OFFLINE when the session or the connection ended.
  EOSSTS RecvPartial(void* a_pvBuffer, uint32_t a_u32Size, uint32_t* a_pu32Read, int32_t a_i32TimeoutMs,
                     int32_t a_i32WaitMode, COsThread* a_posthread, COsSync* a_possync, bool a_bLog);
  // One record of at most kMaxSendData bytes. *a_pu32Written is the length
  // when the whole record went out, else 0 with OS_STS_OFFLINE.
  EOSSTS SendPartial(const void* a_pvData, uint32_t a_u32Length, uint32_t* a_pu32Written, int32_t a_i32TimeoutMs,
                     COsThread* a_posthread, bool a_bLog);
  // Decrypted data is kept that RecvPartial hands out at once.
  bool HasBuffered() const;
  // Once per session: the close-notify alert to the peer; the socket's
  // close follows.
  void Shutdown();

  int32_t GetLastError() const;
  // The negotiated protocol as major * 100 + minor (303 for TLS 1.2), 0
  // without a session.
  uint32_t GetTlsVersion() const;
  bool GetNameMatched() const;
  bool GetTrusted() const;
  // Why the handshake failed, and the SHA-256 fingerprint of the server's
  // certificate ("" when none was seen).
  const char* GetFailureText() const;
  const char* GetPeerFingerprint() const;

 private:
  EOSSTS NegotiateLoop();
  // The server asked for a client certificate: the selection function's.
  EOSSTS GetNewClientCredentials();
  // Everything the session has to send, through the raw socket.
  EOSSTS FlushOutput(int32_t a_i32TimeoutMs, COsThread* a_posthread, bool a_bLog, uint32_t* a_pu32Sent);

  OsSslClientState* m_pstate = nullptr;
};

// A certificate read from PEM files, with its private key when one fits it.
// Its friendly name is the alias the PEM may carry.
struct OsCertificate;
// NULL (and the reason logged) when the certificate does not load; the key
// file may be NULL (the certificate's own file is searched) and the key may
// be missing.
OsCertificate* OsCertificateLoad(const char* a_szCertificateFile, const char* a_szKeyFile, const char* a_szPassPhrase);
void OsCertificateFree(OsCertificate* a_poscertificate);
// The friendly name, or "<unknown>"; kept with the certificate.
const char* OsCertificateName(OsCertificate* a_poscertificate);

// The certificate can serve that server: it names it, has its private key
// and may authenticate a server. OS_STS_SUCCESS, else OS_STS_FAIL with the
// first failing check logged.
EOSSTS ValidServerCert(OsCertificate* a_poscertificate, void* a_pvUnused, const char* a_szServerName);
// Traces the certificate's subject, extensions and properties.
void ShowCertInfo(OsCertificate* a_poscertificate);

// Logs up to 16 bytes (all of them when a_bWhole) as hexadecimal lines at
// trace level.
void OsSocketHexDump(uint32_t a_u32Length, const void* a_pvData, bool a_bWhole);

// The certificate stores: the certificates of the file that
// ForceHttpsClientCertificate names (the first with its key) and the
// system's bundle of authorities. The current user's and the machine's are
// kept apart, each read on first use and kept for the process.
struct OsCertStore;
// OS_STS_SUCCESS and the store, or OS_STS_FAIL when it cannot be read.
EOSSTS GetStore(bool a_bCurrentUser, OsCertStore** a_ppstore);
// Drop the machine's (1) and the current user's (2) store; the next use
// reads it again.
void OsSocketCloseStore1();
void OsSocketCloseStore2();

// A SHA-1 thumbprint in hexadecimal: exactly 40 digits, blanks and ':'
// between them allowed. OS_STS_SUCCESS with the certificate (free it), or
// OS_STS_BADARG for a text that is no thumbprint, OS_STS_NODATA when the
// store holds none with it.
EOSSTS CertFindCertificateBySignature(OsCertificate** a_ppcertificate, const char* a_szThumbprint, bool a_bCurrentUser);

// A certificate of the store that may authenticate a client and has its
// private key: the one whose common name is a_szSubject, or the first when
// none is named; else the last usable one. OS_STS_SUCCESS with the
// certificate (free it), OS_STS_NODATA when none is usable.
EOSSTS CertFindClientCertificate(OsCertificate** a_ppcertificate, bool a_bCurrentUser, const char* a_szSubject);
// The first certificate of the machine's store, usable by a client with its
// key, whose chain through the store was issued by one of the names
// (one-line form, "/CN=Root"). OS_STS_SUCCESS with the certificate (free
// it), OS_STS_NODATA when none chains to them.
EOSSTS CertFindFromIssuerList(OsCertificate** a_ppcertificate, const char* const* a_aszIssuers, size_t a_sizeIssuers);

// A new self-signed certificate with its own RSA key: subject "CN=" and
// the name (or "localuser"), valid five years, for client or server
// authentication, with a friendly name and a description (defaults when
// NULL). It is added to the machine's or the current user's store (for the
// process; one of the same subject is replaced). The certificate (free it),
// or NULL with the failing step logged.
OsCertificate* CreateCertificate(bool a_bMachine, const char* a_szSubject, const char* a_szFriendlyName,
                                 const char* a_szDescription, bool a_bClient);
