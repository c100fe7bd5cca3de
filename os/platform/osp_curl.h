// HTTP requests over libcurl's multi interface: one easy handle per
// request, and one wait (curl_multi_poll) that also ends on a cancel
// descriptor of the caller, so another thread can end a request at once.
#pragma once

#include <cstddef>
#include <cstdint>

namespace osp {

// Once per process; 0 or the library's error code. Cleanup only when no
// request runs.
int CurlGlobalInit();
void CurlGlobalCleanup();

// A transfer stack of one caller (a socket): it keeps the connections that
// may be used again. Not shared between threads at the same time.
struct CurlMulti;
int CurlMultiCreate(CurlMulti** a_ppcurlmulti);
void CurlMultiDestroy(CurlMulti* a_pcurlmulti);

// Called with each response header line (its CR LF cut) and each piece of
// the body; false ends the transfer.
typedef bool (*CurlSink)(void* a_pvContext, const char* a_pch, size_t a_size);

struct CurlRequest {
  const char* szUrl = nullptr;
  const char* szVerb = nullptr;              // "GET", "POST", or sent as it stands
  const char* const* apszHeaders = nullptr;  // "Name: value", or "Name:" to leave one out
  int iHeaders = 0;
  const void* pvBody = nullptr;  // sent when not NULL (also with length 0)
  size_t sizeBody = 0;
  const char* szUserAgent = nullptr;
  // "host:port:address:port": where to connect while the request, TLS
  // server name and name check included, still names the host.
  const char* szConnectTo = nullptr;
  int iConnectTimeoutMs = 0;  // name look-up and connection
  // Chain and name; false accepts any certificate. The trusted authorities
  // are the system's, or SSL_CERT_FILE / SSL_CERT_DIR when set, as for the
  // TLS client.
  bool bVerifyPeer = true;
  // The client certificate offered over https (PEM files; the key may be
  // in the certificate file), NULL for none.
  const char* szCertificateFile = nullptr;
  const char* szKeyFile = nullptr;
  const char* szPassPhrase = nullptr;
  // Each phase (up to the first response line, then up to the end of the
  // body) ends after this long; negative: no limit.
  int64_t i64PhaseTimeoutMs = -1;
  void* pvContext = nullptr;
  CurlSink pfnHeader = nullptr;
  CurlSink pfnData = nullptr;
};

enum class CurlEnd {
  Done,               // the whole response was read
  Cancelled,          // the cancel descriptor became readable
  TimedOut,           // a phase ran out of time
  TlsRefused,         // the server's certificate was not accepted
  ClientCertificate,  // the client certificate or its key could not be used
  NoConnection,       // the name did not resolve or no connection came about in time
  Aborted,            // a sink said stop
  Failed,             // any other failure (iCode tells)
};

struct CurlOutcome {
  CurlEnd curlend = CurlEnd::Failed;
  bool bResponseStarted = false;  // a response line had come
  int iCode = 0;                  // the library's code of the failure
  long lStatus = 0;               // the HTTP status it read
  char szError[256] = {};
  // The server certificate (PEM) when the library gave it, else empty.
  char szCertificatePem[8192] = {};
};

// Runs one request to its end. The cancel descriptor (-1 none) is only
// polled, never read. 0, or the library's code when the transfer could not
// even be set up (outcome then Failed).
int CurlPerform(CurlMulti* a_pcurlmulti, const CurlRequest& a_request, int a_iCancelFd, CurlOutcome* a_poutcome);

}  // namespace osp
