/*
 * Runs the client side of TLS over memory buffers instead of a socket, and loads, makes and stores
 * certificates. After TlsCreate the caller feeds received bytes to TlsPutInput, calls
 * TlsHandshake, TlsRead or TlsWrite, and sends what TlsTakeOutput yields. OpenSSL's callbacks
 * reach the session through the SSL's app data and leave their findings there for TlsPeer and
 * TlsErrorText. A TlsCert holds its own references to a certificate and perhaps a key, and a
 * TlsStore owns the ones put into it.
 */
#include "osp_tls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/rsa.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace osp {

// The SSL's app data points back here, so a session must keep its address as long as its SSL
// lives.
struct TlsSession {
  SSL_CTX* pctx = nullptr;
  SSL* pssl = nullptr;
  BIO* pbioIn = nullptr;   // owned by the SSL once attached
  BIO* pbioOut = nullptr;  // owned by the SSL once attached
  std::string strHost;
  bool bIpAddress = false;
  bool bStrict = false;
  // Set at the first chain failure and not reset, so later failures can't replace the recorded
  // text and TlsPeer reports the peer as not trusted.
  bool bChainFailed = false;
  std::string strPassPhrase;
  TlsPeerInfo peerinfo;
  char szError[256] = "";
  bool bChosen = false;  // the client certificate was chosen
  X509* px509Chosen = nullptr;
  EVP_PKEY* pkeyChosen = nullptr;
};

namespace {

// Cuts a text that is too long and still terminates it; a null source gives an empty text.
void Copy(char* a_szDst, size_t a_sizeDst, const char* a_szSrc) {
  if (a_sizeDst == 0) return;
  std::snprintf(a_szDst, a_sizeDst, "%s", a_szSrc ? a_szSrc : "");
}

// The provider's text of its oldest queued failure (or the fall-back), and
// the queue cleared.
void KeepError(TlsSession* a_psession, const char* a_szFallback) {
  const unsigned long ulErr = ERR_get_error();
  if (ulErr != 0) {
    ERR_error_string_n(ulErr, a_psession->szError, sizeof(a_psession->szError));
  } else {
    Copy(a_psession->szError, sizeof(a_psession->szError), a_szFallback);
  }
  // Leftover entries would mislead the next call, because SSL_get_error also looks at this queue.
  ERR_clear_error();
}

void Wipe(std::string* a_pstr) {
  // Clearing a string only resets its length, so the bytes are overwritten first, with a call the
  // compiler may not optimise away.
  if (!a_pstr->empty()) OPENSSL_cleanse(a_pstr->data(), a_pstr->size());
  a_pstr->clear();
}

// A whole file read through a close-on-exec descriptor.
bool ReadWholeFile(const char* a_szPath, std::string* a_pstr) {
  const int iFd = ::open(a_szPath, O_RDONLY | O_CLOEXEC);
  if (iFd < 0) return false;
  char ach[4096];
  for (;;) {
    const ssize_t ss = ::read(iFd, ach, sizeof(ach));
    if (ss < 0 && errno == EINTR) continue;
    if (ss < 0) {
      ::close(iFd);
      return false;
    }
    if (ss == 0) break;
    // Appends to what the string already holds, so callers pass an empty one.
    a_pstr->append(ach, static_cast<size_t>(ss));
  }
  ::close(iFd);
  return true;
}

// The key's pass phrase, never asked for on a terminal: without one an
// encrypted key does not load.
int PassPhrase(char* a_szBuffer, int a_iSize, int, void* a_pvSession) {
  const TlsSession* psession = static_cast<const TlsSession*>(a_pvSession);
  if (psession == nullptr || psession->strPassPhrase.empty() || a_iSize <= 0) return 0;
  // The library gets the length as the return value, so the phrase needs no terminator. One longer
  // than the buffer is cut to fit.
  const size_t size = std::min(psession->strPassPhrase.size(), static_cast<size_t>(a_iSize));
  std::memcpy(a_szBuffer, psession->strPassPhrase.data(), size);
  return static_cast<int>(size);
}

bool IsIpAddress(const char* a_sz) {
  unsigned char au8[16];
  return ::inet_pton(AF_INET, a_sz, au8) == 1 || ::inet_pton(AF_INET6, a_sz, au8) == 1;
}

// Addresses are compared with the certificate's IP entries and names with its host names. Both
// checks can also return negative values on errors, so only 1 counts as a match.
bool NameMatchesHost(X509* a_px509, const char* a_szHost, bool a_bIpAddress) {
  if (a_bIpAddress) return X509_check_ip_asc(a_px509, a_szHost, 0) == 1;
  return X509_check_host(a_px509, a_szHost, 0, 0, nullptr) == 1;
}

bool NameMatches(TlsSession* a_psession, X509* a_px509) {
  return NameMatchesHost(a_px509, a_psession->strHost.c_str(), a_psession->bIpAddress);
}

void RecordLeaf(TlsSession* a_psession, X509* a_px509) {
  TlsPeerInfo* p = &a_psession->peerinfo;
  p->bCertificate = true;
  p->bNameMatched = NameMatches(a_psession, a_px509);
  unsigned char au8[EVP_MAX_MD_SIZE];
  unsigned int uLen = 0;
  if (X509_digest(a_px509, EVP_sha256(), au8, &uLen) == 1) {
    size_t sizeAt = 0;
    // The first byte takes two characters and each later one three with its colon. The 32 bytes of
    // SHA-256 thus need 2 + 31 * 3 = 95 characters and a terminator; the bound leaves room for
    // three characters and the terminator at each step.
    for (unsigned int u = 0; u < uLen && sizeAt + 3 < sizeof(p->szFingerprint); ++u) {
      std::snprintf(p->szFingerprint + sizeAt, sizeof(p->szFingerprint) - sizeAt, u ? ":%02X" : "%02X", au8[u]);
      sizeAt += u ? 3 : 2;
    }
  }
  X509_NAME_oneline(X509_get_subject_name(a_px509), p->szSubject, sizeof(p->szSubject));
}

// Sees every certificate of the chain: the leaf's name and fingerprint and
// the first chain failure are recorded in every session; only a strict one
// lets a failure end the handshake.
int VerifyCallback(int a_iOk, X509_STORE_CTX* a_pstorectx) {
  SSL* pssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(a_pstorectx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  TlsSession* psession = pssl ? static_cast<TlsSession*>(SSL_get_app_data(pssl)) : nullptr;
  // Without a session there is nowhere to record anything, so the library's own verdict stands.
  if (psession == nullptr) return a_iOk;
  X509* pleaf = X509_STORE_CTX_get0_cert(a_pstorectx);
  // The leaf is taken from the context, not from the certificate being looked at, because the
  // first call may concern one higher up the chain. The flag keeps this to one recording per
  // session.
  if (!psession->peerinfo.bCertificate && pleaf != nullptr) RecordLeaf(psession, pleaf);
  if (!a_iOk && !psession->bChainFailed) {
    psession->bChainFailed = true;
    Copy(psession->peerinfo.szTrustError, sizeof(psession->peerinfo.szTrustError),
         X509_verify_cert_error_string(X509_STORE_CTX_get_error(a_pstorectx)));
  }
  // Returning 1 overrides a failure, so a session that isn't strict carries on and its caller
  // judges by what TlsPeer reports.
  if (!psession->bStrict) return 1;
  if (!a_iOk) return 0;
  // Depth 0 is the leaf, the one certificate whose name has to fit the host. The error is set by
  // hand since the library saw no failure here, and ResultOf later takes its text from it.
  if (X509_STORE_CTX_get_error_depth(a_pstorectx) == 0 && !psession->peerinfo.bNameMatched) {
    X509_STORE_CTX_set_error(a_pstorectx,
                             psession->bIpAddress ? X509_V_ERR_IP_ADDRESS_MISMATCH : X509_V_ERR_HOSTNAME_MISMATCH);
    return 0;
  }
  return 1;
}

int VersionOf(uint32_t a_u32Bit) {
  switch (a_u32Bit) {
    case kTlsV10: return TLS1_VERSION;
    case kTlsV11: return TLS1_1_VERSION;
    case kTlsV12: return TLS1_2_VERSION;
    default: return TLS1_3_VERSION;
  }
}

// Allows the span from the lowest to the highest wanted version and then switches off the gaps.
// For TLS 1.1 and 1.3, iLow is 1 and iHigh is 3, and the loop at the end forbids 1.2. A mask of 0
// keeps the library's defaults; one with none of the four known bits fails.
bool SetVersions(SSL_CTX* a_pctx, uint32_t a_u32Versions) {
  if (a_u32Versions == 0) return true;
  const uint32_t au32[4] = {kTlsV10, kTlsV11, kTlsV12, kTlsV13};
  const uint64_t au64No[4] = {SSL_OP_NO_TLSv1, SSL_OP_NO_TLSv1_1, SSL_OP_NO_TLSv1_2, SSL_OP_NO_TLSv1_3};
  int iLow = -1;
  int iHigh = -1;
  for (int i = 0; i < 4; ++i) {
    if (a_u32Versions & au32[i]) {
      if (iLow < 0) iLow = i;
      iHigh = i;
    }
  }
  if (iLow < 0) return false;
  if (SSL_CTX_set_min_proto_version(a_pctx, VersionOf(au32[iLow])) != 1 ||
      SSL_CTX_set_max_proto_version(a_pctx, VersionOf(au32[iHigh])) != 1) {
    return false;
  }
  for (int i = iLow; i <= iHigh; ++i) {
    if ((a_u32Versions & au32[i]) == 0) SSL_CTX_set_options(a_pctx, au64No[i]);
  }
  return true;
}

bool LoadClientCertificate(TlsSession* a_psession, const TlsOptions& a_options) {
  std::string strCert;
  if (!ReadWholeFile(a_options.szCertificateFile, &strCert)) {
    std::snprintf(a_psession->szError, sizeof(a_psession->szError), "cannot read the certificate file (%d)", errno);
    return false;
  }
  std::string strKey;
  if (a_options.szKeyFile != nullptr && a_options.szKeyFile[0] != '\0') {
    if (!ReadWholeFile(a_options.szKeyFile, &strKey)) {
      std::snprintf(a_psession->szError, sizeof(a_psession->szError), "cannot read the key file (%d)", errno);
      return false;
    }
  } else {
    // One PEM file may hold both, and the key reader skips blocks of other kinds.
    strKey = strCert;
  }
  bool bOk = false;
  BIO* pbioCert = BIO_new_mem_buf(strCert.data(), static_cast<int>(strCert.size()));
  BIO* pbioKey = BIO_new_mem_buf(strKey.data(), static_cast<int>(strKey.size()));
  X509* px509 = pbioCert ? PEM_read_bio_X509(pbioCert, nullptr, nullptr, nullptr) : nullptr;
  EVP_PKEY* pkey = pbioKey ? PEM_read_bio_PrivateKey(pbioKey, nullptr, PassPhrase, a_psession) : nullptr;
  if (px509 == nullptr) {
    KeepError(a_psession, "no certificate in the certificate file");
  } else if (pkey == nullptr) {
    KeepError(a_psession, "no usable key");
  } else if (SSL_CTX_use_certificate(a_psession->pctx, px509) != 1 ||
             SSL_CTX_use_PrivateKey(a_psession->pctx, pkey) != 1 || SSL_CTX_check_private_key(a_psession->pctx) != 1) {
    KeepError(a_psession, "the key does not fit the certificate");
  } else {
    bOk = true;
    // The rest of the file is the chain the server may need.
    while (X509* pchain = PEM_read_bio_X509(pbioCert, nullptr, nullptr, nullptr)) {
      // The context takes over the certificate only on success, so it is freed here just on
      // failure.
      if (SSL_CTX_add0_chain_cert(a_psession->pctx, pchain) != 1) X509_free(pchain);
    }
    // Running off the end of the file leaves a "no start line" error queued, though that is how
    // the loop normally ends.
    ERR_clear_error();
  }
  // The context holds its own references by now, so these are released on success as well as on
  // failure.
  X509_free(px509);
  EVP_PKEY_free(pkey);
  BIO_free(pbioCert);
  BIO_free(pbioKey);
  if (!strKey.empty()) OPENSSL_cleanse(strKey.data(), strKey.size());
  return bOk;
}

// Holds the handshake until the certificate is chosen, then hands it over.
int ClientCertificate(SSL* a_pssl, X509** a_ppx509, EVP_PKEY** a_ppkey) {
  TlsSession* psession = static_cast<TlsSession*>(SSL_get_app_data(a_pssl));
  if (psession == nullptr) return 0;
  // A negative answer suspends the handshake, which ResultOf reports as WantCertificate. The
  // caller then calls TlsChooseCertificate, with null for none, and TlsHandshake again.
  if (!psession->bChosen) return -1;
  if (psession->px509Chosen == nullptr || psession->pkeyChosen == nullptr) return 0;
  // The library frees what it is handed, so it gets extra references and the session keeps its own
  // until TlsFree.
  if (X509_up_ref(psession->px509Chosen) != 1) return 0;
  if (EVP_PKEY_up_ref(psession->pkeyChosen) != 1) {
    X509_free(psession->px509Chosen);
    return 0;
  }
  *a_ppx509 = psession->px509Chosen;
  *a_ppkey = psession->pkeyChosen;
  return 1;
}

// Must directly follow the failed call on the same thread, since SSL_get_error reads the thread's
// error queue. That is also why the callers clear the queue before they start.
TlsResult ResultOf(TlsSession* a_psession, int a_iRc, const char* a_szWhat) {
  switch (SSL_get_error(a_psession->pssl, a_iRc)) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE: return TlsResult::WantInput;
    case SSL_ERROR_ZERO_RETURN: return TlsResult::Closed;
    case SSL_ERROR_WANT_X509_LOOKUP: return TlsResult::WantCertificate;
    default: break;
  }
  // In a strict session the verification result tells the reason, such as an expired certificate,
  // more exactly than the queued handshake error.
  if (a_psession->bStrict && SSL_get_verify_result(a_psession->pssl) != X509_V_OK) {
    Copy(a_psession->szError, sizeof(a_psession->szError),
         X509_verify_cert_error_string(SSL_get_verify_result(a_psession->pssl)));
    ERR_clear_error();
  } else {
    KeepError(a_psession, a_szWhat);
  }
  return TlsResult::Failed;
}

}  // namespace

// Returns 0 with a session to be released by TlsFree, or an errno value with the reason in
// a_szError and no session. Nothing is sent yet: the first TlsHandshake produces the opening
// message.
int TlsCreate(const TlsOptions& a_options, TlsSession** a_ppsession, char* a_szError, size_t a_sizeError) {
  *a_ppsession = nullptr;
  TlsSession* psession = new (std::nothrow) TlsSession();
  if (psession == nullptr) {
    Copy(a_szError, a_sizeError, "out of memory");
    return ENOMEM;
  }
  ERR_clear_error();
  psession->strHost = a_options.szServerName ? a_options.szServerName : "";
  psession->bIpAddress = IsIpAddress(psession->strHost.c_str());
  psession->bStrict = a_options.bStrict;
  if (a_options.szPassPhrase != nullptr) psession->strPassPhrase = a_options.szPassPhrase;

  int iRc = 0;
  psession->pctx = SSL_CTX_new(TLS_client_method());
  if (psession->pctx == nullptr) {
    KeepError(psession, "no TLS context");
    iRc = EIO;
  } else if (!SetVersions(psession->pctx, a_options.u32Versions)) {
    KeepError(psession, "no protocol version allowed");
    iRc = EINVAL;
  } else if (SSL_CTX_set_default_verify_paths(psession->pctx) != 1) {
    KeepError(psession, "no trust store");
    iRc = EIO;
  } else if (a_options.szCertificateFile != nullptr && a_options.szCertificateFile[0] != '\0' &&
             !LoadClientCertificate(psession, a_options)) {
    iRc = EINVAL;
  }
  if (iRc == 0) {
    psession->pssl = SSL_new(psession->pctx);
    psession->pbioIn = BIO_new(BIO_s_mem());
    psession->pbioOut = BIO_new(BIO_s_mem());
    if (psession->pssl == nullptr || psession->pbioIn == nullptr || psession->pbioOut == nullptr) {
      // No SSL owns the buffers yet, and TlsFree counts on the SSL to free them, so they must go
      // here.
      BIO_free(psession->pbioIn);
      BIO_free(psession->pbioOut);
      psession->pbioIn = psession->pbioOut = nullptr;
      KeepError(psession, "no TLS session");
      iRc = EIO;
    }
  }
  if (iRc == 0) {
    // An empty input asks for more instead of reading as the end.
    BIO_set_mem_eof_return(psession->pbioIn, -1);
    SSL_set_bio(psession->pssl, psession->pbioIn, psession->pbioOut);
    SSL_set_app_data(psession->pssl, psession);
    // The callback is installed in both modes, so name, fingerprint and chain failures are
    // recorded even where they don't end the handshake.
    SSL_set_verify(psession->pssl, psession->bStrict ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, VerifyCallback);
    // The server name extension carries host names only, not literal addresses.
    if (!psession->bIpAddress && !psession->strHost.empty()) {
      SSL_set_tlsext_host_name(psession->pssl, psession->strHost.c_str());
    }
    // The callback belongs to the context, which serves just this one session.
    if (a_options.bSelectCertificate) SSL_CTX_set_client_cert_cb(psession->pctx, ClientCertificate);
    SSL_set_connect_state(psession->pssl);
  }
  // The pass phrase is needed only while the key loads.
  Wipe(&psession->strPassPhrase);
  if (iRc != 0) {
    // The text lies inside the session, so it is copied out before the session is freed.
    Copy(a_szError, a_sizeError, psession->szError);
    TlsFree(psession);
    return iRc;
  }
  *a_ppsession = psession;
  return 0;
}

// Also serves for a half-built session from TlsCreate, as the OpenSSL free functions accept null.
void TlsFree(TlsSession* a_psession) {
  if (a_psession == nullptr) return;
  SSL_free(a_psession->pssl);  // frees the attached BIOs
  SSL_CTX_free(a_psession->pctx);
  X509_free(a_psession->px509Chosen);
  EVP_PKEY_free(a_psession->pkeyChosen);
  Wipe(&a_psession->strPassPhrase);
  delete a_psession;
}

bool TlsPutInput(TlsSession* a_psession, const void* a_pvData, size_t a_sizeData) {
  if (a_sizeData == 0) return true;
  size_t sizeWritten = 0;
  return BIO_write_ex(a_psession->pbioIn, a_pvData, a_sizeData, &sizeWritten) == 1 && sizeWritten == a_sizeData;
}

size_t TlsPendingOutput(TlsSession* a_psession) { return BIO_ctrl_pending(a_psession->pbioOut); }

// Moves out up to a buffer's worth of bytes for the peer and removes them from the session. Call
// it until it returns 0, since one call may leave some behind.
size_t TlsTakeOutput(TlsSession* a_psession, void* a_pvBuffer, size_t a_sizeBuffer) {
  size_t sizeRead = 0;
  if (a_sizeBuffer == 0 || BIO_read_ex(a_psession->pbioOut, a_pvBuffer, a_sizeBuffer, &sizeRead) != 1) return 0;
  return sizeRead;
}

// Call again after each new input until it returns Done. Output may be waiting even when the
// result is WantInput, and it must be sent before waiting for the peer, or both sides would wait
// for each other.
TlsResult TlsHandshake(TlsSession* a_psession) {
  ERR_clear_error();
  const int iRc = SSL_do_handshake(a_psession->pssl);
  if (iRc == 1) return TlsResult::Done;
  return ResultOf(a_psession, iRc, "handshake failed");
}

TlsResult TlsRead(TlsSession* a_psession, void* a_pvBuffer, size_t a_sizeBuffer, size_t* a_psizeRead) {
  *a_psizeRead = 0;
  ERR_clear_error();
  const int iRc = SSL_read_ex(a_psession->pssl, a_pvBuffer, a_sizeBuffer, a_psizeRead);
  if (iRc == 1) return TlsResult::Done;
  return ResultOf(a_psession, iRc, "read failed");
}

// These bytes are already decrypted and no longer in the input buffer. A caller that waited on its
// socket alone could leave them unread.
bool TlsHasBuffered(TlsSession* a_psession) { return SSL_pending(a_psession->pssl) > 0; }

TlsResult TlsWrite(TlsSession* a_psession, const void* a_pvData, size_t a_sizeData) {
  ERR_clear_error();
  size_t sizeWritten = 0;
  const int iRc = SSL_write_ex(a_psession->pssl, a_pvData, a_sizeData, &sizeWritten);
  if (iRc == 1 && sizeWritten == a_sizeData) return TlsResult::Done;
  // Called for the error text it may record; its verdict isn't used. Encrypted data goes into
  // memory, so a write needn't wait for a socket, and less than the whole block counts as failed.
  ResultOf(a_psession, iRc, "write failed");
  return TlsResult::Failed;
}

void TlsShutdown(TlsSession* a_psession) {
  // Before the handshake is finished there is no connection to close, and SSL_shutdown would only
  // raise an error.
  if (!SSL_is_init_finished(a_psession->pssl)) return;
  ERR_clear_error();
  // Puts the closing message into the output buffer, so the caller still has to take and send it.
  // The peer's own closing message is not awaited.
  SSL_shutdown(a_psession->pssl);
  ERR_clear_error();
}

void TlsPeer(TlsSession* a_psession, TlsPeerInfo* a_ppeerinfo) {
  *a_ppeerinfo = a_psession->peerinfo;
  // Trust speaks of the chain alone; whether the name fits is told apart in bNameMatched. Before
  // any certificate has been seen the answer is false.
  a_ppeerinfo->bTrusted = a_psession->peerinfo.bCertificate && !a_psession->bChainFailed;
}

// Returns 0 until the handshake is finished, then the protocol's own number, such as 0x0304 for
// TLS 1.3.
uint32_t TlsProtocolVersion(TlsSession* a_psession) {
  if (!SSL_is_init_finished(a_psession->pssl)) return 0;
  return static_cast<uint32_t>(SSL_version(a_psession->pssl));
}

void TlsErrorText(TlsSession* a_psession, char* a_szText, size_t a_sizeText) {
  Copy(a_szText, a_sizeText, a_psession->szError);
}

// Holds one reference to each object, released by TlsCertFree. The key is null for a certificate
// that came without one.
struct TlsCert {
  X509* px509 = nullptr;
  EVP_PKEY* pkey = nullptr;
};

// Only the certificate is required here. A key that is absent, still encrypted or of another
// certificate leaves pkey null and the call succeeds, so callers that need one ask TlsCertHasKey.
int TlsCertLoad(const char* a_szCertificateFile, const char* a_szKeyFile, const char* a_szPassPhrase,
                TlsCert** a_ppcert, char* a_szError, size_t a_sizeError) {
  *a_ppcert = nullptr;
  std::string strCert;
  if (a_szCertificateFile == nullptr || !ReadWholeFile(a_szCertificateFile, &strCert)) {
    const int iErr = a_szCertificateFile == nullptr ? EINVAL : errno;
    std::snprintf(a_szError, a_sizeError, "cannot read the certificate file (%d)", iErr);
    return iErr;
  }
  std::string strKey;
  const bool bKeyFile = a_szKeyFile != nullptr && a_szKeyFile[0] != '\0';
  if (bKeyFile && !ReadWholeFile(a_szKeyFile, &strKey)) {
    const int iErr = errno;
    std::snprintf(a_szError, a_sizeError, "cannot read the key file (%d)", iErr);
    return iErr;
  }
  if (!bKeyFile) strKey = strCert;
  TlsCert* pcert = new (std::nothrow) TlsCert();
  if (pcert == nullptr) {
    Copy(a_szError, a_sizeError, "out of memory");
    return ENOMEM;
  }
  ERR_clear_error();
  // The alias a PEM file may carry is the certificate's friendly name.
  BIO* pbio = BIO_new_mem_buf(strCert.data(), static_cast<int>(strCert.size()));
  pcert->px509 = pbio ? PEM_read_bio_X509_AUX(pbio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(pbio);
  if (pcert->px509 != nullptr) {
    TlsSession passphrase;  // only carries the pass phrase to the callback
    if (a_szPassPhrase != nullptr) passphrase.strPassPhrase = a_szPassPhrase;
    pbio = BIO_new_mem_buf(strKey.data(), static_cast<int>(strKey.size()));
    pcert->pkey = pbio ? PEM_read_bio_PrivateKey(pbio, nullptr, PassPhrase, &passphrase) : nullptr;
    BIO_free(pbio);
    Wipe(&passphrase.strPassPhrase);
    // A key that doesn't belong to the certificate is dropped, so a pkey loaded here fits its
    // certificate.
    if (pcert->pkey != nullptr && X509_check_private_key(pcert->px509, pcert->pkey) != 1) {
      EVP_PKEY_free(pcert->pkey);
      pcert->pkey = nullptr;
    }
  }
  if (!strKey.empty()) OPENSSL_cleanse(strKey.data(), strKey.size());
  ERR_clear_error();
  if (pcert->px509 == nullptr) {
    Copy(a_szError, a_sizeError, "no certificate in the certificate file");
    TlsCertFree(pcert);
    return EINVAL;
  }
  *a_ppcert = pcert;
  return 0;
}

void TlsCertFree(TlsCert* a_pcert) {
  if (a_pcert == nullptr) return;
  X509_free(a_pcert->px509);
  EVP_PKEY_free(a_pcert->pkey);
  delete a_pcert;
}

bool TlsCertNameMatches(TlsCert* a_pcert, const char* a_szName) {
  if (a_szName == nullptr || a_szName[0] == '\0') return false;
  return NameMatchesHost(a_pcert->px509, a_szName, IsIpAddress(a_szName));
}

bool TlsCertHasKey(TlsCert* a_pcert) { return a_pcert->pkey != nullptr; }

bool TlsCertServerUsage(TlsCert* a_pcert) {
  const bool b = X509_check_purpose(a_pcert->px509, X509_PURPOSE_SSL_SERVER, 0) == 1;
  ERR_clear_error();
  return b;
}

void TlsCertAlias(TlsCert* a_pcert, char* a_szText, size_t a_sizeText) {
  int iLen = 0;
  const unsigned char* pu8 = X509_alias_get0(a_pcert->px509, &iLen);
  // The alias comes with a length and no promised terminator, so it is copied by length before
  // being used as a text.
  const std::string str = pu8 ? std::string(reinterpret_cast<const char*>(pu8), static_cast<size_t>(iLen)) : "";
  Copy(a_szText, a_sizeText, str.c_str());
}

void TlsCertSubject(TlsCert* a_pcert, char* a_szText, size_t a_sizeText) {
  if (a_sizeText == 0) return;
  a_szText[0] = '\0';
  X509_NAME_oneline(X509_get_subject_name(a_pcert->px509), a_szText, static_cast<int>(a_sizeText));
}

// Callers count up from 0 until it returns false. A known extension gives its short name, such as
// extendedKeyUsage, an unknown one its dotted number.
bool TlsCertExtension(TlsCert* a_pcert, int a_iIndex, char* a_szText, size_t a_sizeText) {
  if (a_iIndex < 0 || a_iIndex >= X509_get_ext_count(a_pcert->px509)) return false;
  const ASN1_OBJECT* pobj = X509_EXTENSION_get_object(X509_get_ext(a_pcert->px509, a_iIndex));
  char sz[128] = "";
  const int iNid = OBJ_obj2nid(pobj);
  if (iNid != NID_undef) {
    Copy(sz, sizeof(sz), OBJ_nid2sn(iNid));
  } else {
    OBJ_obj2txt(sz, sizeof(sz), pobj, 1);
  }
  Copy(a_szText, a_sizeText, sz);
  return true;
}

bool TlsCertSha1(TlsCert* a_pcert, uint8_t a_au8Sha1[20]) {
  unsigned char au8[EVP_MAX_MD_SIZE];
  unsigned int uLen = 0;
  if (X509_digest(a_pcert->px509, EVP_sha1(), au8, &uLen) != 1 || uLen != 20) return false;
  std::memcpy(a_au8Sha1, au8, 20);
  return true;
}

// The first call, with a null target, only measures. A result of 0 means that encoding failed or
// the buffer is too small, and the buffer is then untouched.
size_t TlsCertDer(TlsCert* a_pcert, void* a_pvBuffer, size_t a_sizeBuffer) {
  const int iLen = i2d_X509(a_pcert->px509, nullptr);
  if (iLen <= 0 || static_cast<size_t>(iLen) > a_sizeBuffer) return 0;
  // The encoder moves the pointer it is given past the written bytes, so it gets a separate one.
  unsigned char* pu8 = static_cast<unsigned char*>(a_pvBuffer);
  return static_cast<size_t>(i2d_X509(a_pcert->px509, &pu8));
}

}  // namespace osp

namespace osp {

// Shares the underlying objects by raising their reference counts, so each copy is freed on its
// own. It is all or nothing: if a reference can't be taken, the result is null rather than a copy
// without its key.
TlsCert* TlsCertCopy(TlsCert* a_pcert) {
  if (a_pcert == nullptr) return nullptr;
  TlsCert* pcert = new (std::nothrow) TlsCert();
  if (pcert == nullptr) return nullptr;
  if (X509_up_ref(a_pcert->px509) == 1) pcert->px509 = a_pcert->px509;
  if (a_pcert->pkey != nullptr && EVP_PKEY_up_ref(a_pcert->pkey) == 1) pcert->pkey = a_pcert->pkey;
  if (pcert->px509 == nullptr || (a_pcert->pkey != nullptr && pcert->pkey == nullptr)) {
    TlsCertFree(pcert);
    return nullptr;
  }
  return pcert;
}

bool TlsCertClientUsage(TlsCert* a_pcert) {
  const bool b = X509_check_purpose(a_pcert->px509, X509_PURPOSE_SSL_CLIENT, 0) == 1;
  ERR_clear_error();
  return b;
}

void TlsCertCommonName(TlsCert* a_pcert, char* a_szText, size_t a_sizeText) {
  Copy(a_szText, a_sizeText, "");
  X509_NAME* pname = X509_get_subject_name(a_pcert->px509);
  const int iIndex = pname ? X509_NAME_get_index_by_NID(pname, NID_commonName, -1) : -1;
  if (iIndex < 0) return;
  unsigned char* pu8 = nullptr;
  // The name may be stored in one of several encodings; this allocates a UTF-8 form, which
  // OPENSSL_free releases. The result is negative on failure, and the text then stays empty.
  const int iLen = ASN1_STRING_to_UTF8(&pu8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(pname, iIndex)));
  if (iLen >= 0)
    Copy(a_szText, a_sizeText, std::string(reinterpret_cast<char*>(pu8), static_cast<size_t>(iLen)).c_str());
  OPENSSL_free(pu8);
}

// Owns its certificates. Pointers from TlsStoreAt are borrowed: they last until the store is freed
// or TlsStoreAdd replaces that entry.
struct TlsStore {
  std::vector<TlsCert*> certs;
};

TlsStore* TlsStoreCreate() { return new (std::nothrow) TlsStore(); }

void TlsStoreFree(TlsStore* a_pstore) {
  if (a_pstore == nullptr) return;
  for (TlsCert* pcert : a_pstore->certs) TlsCertFree(pcert);
  delete a_pstore;
}

namespace {

// The certificates of a PEM file from the one at that index on.
int AddPemCertificates(TlsStore* a_pstore, const char* a_szFile, size_t a_sizeSkip, char* a_szError,
                       size_t a_sizeError) {
  std::string str;
  if (!ReadWholeFile(a_szFile, &str)) {
    const int iErr = errno;
    std::snprintf(a_szError, a_sizeError, "cannot read <%s> (%d)", a_szFile, iErr);
    return iErr;
  }
  ERR_clear_error();
  BIO* pbio = BIO_new_mem_buf(str.data(), static_cast<int>(str.size()));
  if (pbio == nullptr) {
    Copy(a_szError, a_sizeError, "out of memory");
    return ENOMEM;
  }
  int iRc = 0;
  for (size_t size = 0;; ++size) {
    X509* px509 = PEM_read_bio_X509_AUX(pbio, nullptr, nullptr, nullptr);
    // The end of the file and a block that can't be parsed both end the loop here, with what was
    // added before staying in the store.
    if (px509 == nullptr) break;
    if (size < a_sizeSkip) {
      X509_free(px509);
      continue;
    }
    TlsCert* pcert = new (std::nothrow) TlsCert();
    if (pcert == nullptr) {
      X509_free(px509);
      Copy(a_szError, a_sizeError, "out of memory");
      iRc = ENOMEM;
      break;
    }
    pcert->px509 = px509;
    a_pstore->certs.push_back(pcert);
  }
  BIO_free(pbio);
  ERR_clear_error();
  return iRc;
}

}  // namespace

int TlsStoreAddFile(TlsStore* a_pstore, const char* a_szCertificateFile, const char* a_szKeyFile,
                    const char* a_szPassPhrase, char* a_szError, size_t a_sizeError) {
  TlsCert* pcert = nullptr;
  const int iRc = TlsCertLoad(a_szCertificateFile, a_szKeyFile, a_szPassPhrase, &pcert, a_szError, a_sizeError);
  if (iRc != 0) return iRc;
  a_pstore->certs.push_back(pcert);
  // TlsCertLoad has already taken the file's first certificate together with its key, so that one
  // is skipped and the rest are added without keys. If this step fails, the first one remains in
  // the store.
  return AddPemCertificates(a_pstore, a_szCertificateFile, 1, a_szError, a_sizeError);
}

int TlsStoreAddSystem(TlsStore* a_pstore, char* a_szError, size_t a_sizeError) {
  // The environment variable that OpenSSL itself honours goes before the path built into the
  // library; an empty value counts as unset.
  const char* szFile = std::getenv(X509_get_default_cert_file_env());
  if (szFile == nullptr || szFile[0] == '\0') szFile = X509_get_default_cert_file();
  return AddPemCertificates(a_pstore, szFile, 0, a_szError, a_sizeError);
}

size_t TlsStoreCount(TlsStore* a_pstore) { return a_pstore ? a_pstore->certs.size() : 0; }

TlsCert* TlsStoreAt(TlsStore* a_pstore, size_t a_sizeIndex) {
  return a_pstore && a_sizeIndex < a_pstore->certs.size() ? a_pstore->certs[a_sizeIndex] : nullptr;
}

// Climbs from the certificate by issuer name and compares each issuer with the wanted ones. With
// "/CN=Root" wanted and a leaf issued by "/CN=Mid", the first round finds no match and moves to
// Mid in the store, whose issuer then matches. The root itself needn't be in the store. Signatures
// are not looked at.
bool TlsStoreChainsTo(TlsStore* a_pstore, TlsCert* a_pcert, const char* const* a_aszIssuers, size_t a_sizeIssuers) {
  // A chain longer than this is a loop of cross-signed certificates.
  constexpr int kMaxDepth = 10;
  X509* px509 = a_pcert->px509;
  for (int iDepth = 0; px509 != nullptr && iDepth < kMaxDepth; ++iDepth) {
    char szIssuer[256] = "";
    // The same one-line form and size as in TlsIssuer, so its texts can be passed in and compared
    // directly.
    X509_NAME_oneline(X509_get_issuer_name(px509), szIssuer, sizeof(szIssuer));
    for (size_t size = 0; size < a_sizeIssuers; ++size) {
      if (a_aszIssuers[size] != nullptr && std::strcmp(a_aszIssuers[size], szIssuer) == 0) return true;
    }
    // Self-signed: the top of the chain.
    if (X509_NAME_cmp(X509_get_issuer_name(px509), X509_get_subject_name(px509)) == 0) break;
    X509* pnext = nullptr;
    for (TlsCert* pcert : a_pstore->certs) {
      if (X509_NAME_cmp(X509_get_subject_name(pcert->px509), X509_get_issuer_name(px509)) == 0) {
        pnext = pcert->px509;
        break;
      }
    }
    // Stays null when the store lacks the issuer, which ends the climb with false.
    px509 = pnext;
  }
  return false;
}

}  // namespace osp

namespace osp {

namespace {

bool AddExtension(X509* a_px509, int a_iNid, const char* a_szValue) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate stands for both issuer and subject, as it signs itself.
  X509V3_set_ctx(&ctx, a_px509, a_px509, nullptr, nullptr, 0);
  X509_EXTENSION* pext = X509V3_EXT_conf_nid(nullptr, &ctx, a_iNid, a_szValue);
  const bool b = pext != nullptr && X509_add_ext(a_px509, pext, -1) == 1;
  // X509_add_ext stores a copy, so this one is released either way.
  X509_EXTENSION_free(pext);
  return b;
}

}  // namespace

int TlsCertCreateSelfSigned(const char* a_szCommonName, const char* a_szAlias, const char* a_szComment, bool a_bClient,
                            int a_iDays, TlsCert** a_ppcert, char* a_szError, size_t a_sizeError) {
  *a_ppcert = nullptr;
  ERR_clear_error();
  TlsCert* pcert = new (std::nothrow) TlsCert();
  if (pcert == nullptr) {
    Copy(a_szError, a_sizeError, "out of memory");
    return ENOMEM;
  }
  // Names the stage under way, for the error text if it fails.
  const char* szStep = "key";
  pcert->pkey = EVP_RSA_gen(2048);
  X509* px509 = pcert->pkey ? X509_new() : nullptr;
  // From here the TlsCert owns both objects, so one TlsCertFree cleans up after a failure at any
  // stage.
  pcert->px509 = px509;
  bool bOk = px509 != nullptr;
  if (bOk) {
    szStep = "fields";
    BIGNUM* pbn = BN_new();
    // A random number of at most 127 bits fits in 16 bytes with the top bit clear, so the serial
    // number stays positive without an extra byte.
    bOk = pbn != nullptr && BN_rand(pbn, 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
          BN_to_ASN1_INTEGER(pbn, X509_get_serialNumber(px509)) != nullptr;
    BN_free(pbn);
    X509_NAME* pname = X509_get_subject_name(px509);
    bOk = bOk && X509_set_version(px509, X509_VERSION_3) == 1 &&
          X509_NAME_add_entry_by_NID(pname, NID_commonName, MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>(a_szCommonName), -1, -1, 0) == 1 &&
          X509_set_issuer_name(px509, pname) == 1 && X509_gmtime_adj(X509_getm_notBefore(px509), 0) != nullptr &&
          X509_time_adj_ex(X509_getm_notAfter(px509), a_iDays, 0, nullptr) != nullptr &&
          X509_set_pubkey(px509, pcert->pkey) == 1 &&
          AddExtension(px509, NID_ext_key_usage, a_bClient ? "clientAuth" : "serverAuth");
    if (bOk && a_szComment != nullptr && a_szComment[0] != '\0')
      bOk = AddExtension(px509, NID_netscape_comment, a_szComment);
    if (bOk && a_szAlias != nullptr && a_szAlias[0] != '\0') {
      bOk = X509_alias_set1(px509, reinterpret_cast<const unsigned char*>(a_szAlias), -1) == 1;
    }
  }
  if (bOk) {
    szStep = "signature";
    // Comes last because the signature covers the fields and extensions set before; changing them
    // afterwards would invalidate it. The call returns the signature's length, hence the test for
    // more than 0.
    bOk = X509_sign(px509, pcert->pkey, EVP_sha256()) > 0;
  }
  if (!bOk) {
    char szWhy[200] = "";
    const unsigned long ulErr = ERR_get_error();
    if (ulErr != 0) ERR_error_string_n(ulErr, szWhy, sizeof(szWhy));
    std::snprintf(a_szError, a_sizeError, "%s: %s", szStep, szWhy);
    ERR_clear_error();
    TlsCertFree(pcert);
    return EINVAL;
  }
  *a_ppcert = pcert;
  return 0;
}

// Takes ownership of the certificate. One with the same subject is freed and replaced at its old
// index, so a subject already present doesn't gain a second entry.
void TlsStoreAdd(TlsStore* a_pstore, TlsCert* a_pcert) {
  for (TlsCert*& pcert : a_pstore->certs) {
    if (X509_NAME_cmp(X509_get_subject_name(pcert->px509), X509_get_subject_name(a_pcert->px509)) == 0) {
      TlsCertFree(pcert);
      pcert = a_pcert;
      return;
    }
  }
  a_pstore->certs.push_back(a_pcert);
}

}  // namespace osp

namespace osp {

// Lists the authorities the server named when asking for a client certificate, counted from 0
// until it returns false. TlsStoreChainsTo can use these texts to find a fitting certificate.
bool TlsIssuer(TlsSession* a_psession, int a_iIndex, char* a_szText, size_t a_sizeText) {
  const STACK_OF(X509_NAME)* pnames = SSL_get_client_CA_list(a_psession->pssl);
  if (pnames == nullptr || a_iIndex < 0 || a_iIndex >= sk_X509_NAME_num(pnames)) return false;
  char sz[256] = "";
  X509_NAME_oneline(sk_X509_NAME_value(pnames, a_iIndex), sz, sizeof(sz));
  Copy(a_szText, a_sizeText, sz);
  return true;
}

void TlsChooseCertificate(TlsSession* a_psession, TlsCert* a_pcert) {
  X509_free(a_psession->px509Chosen);
  EVP_PKEY_free(a_psession->pkeyChosen);
  a_psession->px509Chosen = nullptr;
  a_psession->pkeyChosen = nullptr;
  // Set even when no certificate follows, because choosing none is an answer too: the handshake
  // then goes on without one instead of stopping again.
  a_psession->bChosen = true;
  if (a_pcert == nullptr || a_pcert->pkey == nullptr) return;
  // The session takes its own references, so the caller keeps a_pcert and may free it at once.
  if (X509_up_ref(a_pcert->px509) == 1) a_psession->px509Chosen = a_pcert->px509;
  if (EVP_PKEY_up_ref(a_pcert->pkey) == 1) a_psession->pkeyChosen = a_pcert->pkey;
}

TlsCert* TlsPeerCertificate(TlsSession* a_psession) {
  // This call returns a new reference, which passes to the TlsCert, so the result outlives the
  // session and is freed with TlsCertFree. It has no key.
  X509* px509 = SSL_get1_peer_certificate(a_psession->pssl);
  if (px509 == nullptr) return nullptr;
  TlsCert* pcert = new (std::nothrow) TlsCert();
  if (pcert == nullptr) {
    X509_free(px509);
    return nullptr;
  }
  pcert->px509 = px509;
  return pcert;
}

}  // namespace osp
