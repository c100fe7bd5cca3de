/*
 * Runs one HTTP or HTTPS request at a time to its end on a libcurl multi handle, with a deadline
 * and a descriptor that can cancel it. CurlPerform sets up an easy handle, then alternates between
 * letting libcurl work and waiting; meanwhile OnHeader and OnData pass the response to the
 * caller's procedures and leave their marks in a Transfer that the loop reads. How the transfer
 * ended, its status and any error text go into the CurlOutcome. CurlGlobalInit comes before the
 * other calls, and CurlGlobalCleanup after the last multi handle is destroyed.
 */
#include "osp_curl.h"

#include <curl/curl.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "osp_time.h"

namespace osp {

namespace {

std::mutex s_mutexGlobal;
// A flag, not a count: after several calls of CurlGlobalInit, a single CurlGlobalCleanup releases
// the library. The mutex keeps the flag and the library call together.
bool s_bGlobal = false;

// What the library's callbacks need of one transfer.
struct Transfer {
  const CurlRequest* prequest;
  // Set by the first header line; the loop in CurlPerform restarts the deadline when it sees it.
  bool bResponseStarted;
  // One of the caller's procedures answered false. libcurl reports that as a write error, so this
  // flag is what tells it from a real failure.
  bool bAborted;
};

// libcurl calls this once for each header line. The caller's procedure gets the line without its
// line end, but libcurl must get the full size back, since a different count makes it fail the
// transfer: for "Age: 12" with CR LF, 7 bytes are passed on and 9 returned. The blank line after
// the headers arrives with size 0.
size_t OnHeader(char* a_pch, size_t a_sizeItem, size_t a_sizeCount, void* a_pvTransfer) {
  Transfer* ptransfer = static_cast<Transfer*>(a_pvTransfer);
  size_t size = a_sizeItem * a_sizeCount;
  const size_t sizeWhole = size;
  ptransfer->bResponseStarted = true;
  while (size > 0 && (a_pch[size - 1] == '\n' || a_pch[size - 1] == '\r')) --size;
  const CurlRequest* prequest = ptransfer->prequest;
  if (prequest->pfnHeader != nullptr && !prequest->pfnHeader(prequest->pvContext, a_pch, size)) {
    ptransfer->bAborted = true;
    return 0;
  }
  return sizeWhole;
}

size_t OnData(char* a_pch, size_t a_sizeItem, size_t a_sizeCount, void* a_pvTransfer) {
  Transfer* ptransfer = static_cast<Transfer*>(a_pvTransfer);
  const size_t size = a_sizeItem * a_sizeCount;
  const CurlRequest* prequest = ptransfer->prequest;
  if (prequest->pfnData != nullptr && !prequest->pfnData(prequest->pvContext, a_pch, size)) {
    ptransfer->bAborted = true;
    return 0;
  }
  return size;
}

// Cuts the text to fit and terminates it; null counts as empty. Ten characters into 8 bytes keep
// the first 7.
void CopyText(char* a_szDst, size_t a_sizeDst, const char* a_szSrc) {
  if (a_sizeDst == 0) return;
  size_t size = a_szSrc ? std::strlen(a_szSrc) : 0;
  if (size >= a_sizeDst) size = a_sizeDst - 1;
  if (size > 0) std::memcpy(a_szDst, a_szSrc, size);
  a_szDst[size] = 0;
}

// The server certificate's PEM text from the certificate information.
void KeepCertificate(CURL* a_pcurl, CurlOutcome* a_poutcome) {
  struct curl_certinfo* pcertinfo = nullptr;
  if (curl_easy_getinfo(a_pcurl, CURLINFO_CERTINFO, &pcertinfo) != CURLE_OK || pcertinfo == nullptr ||
      pcertinfo->num_of_certs < 1)
    return;
  // Entry 0 is the server's own certificate, and each list item is a "name:value" text. The list
  // belongs to the easy handle, so the text must be copied before that handle is cleaned up.
  for (struct curl_slist* pslist = pcertinfo->certinfo[0]; pslist != nullptr; pslist = pslist->next) {
    if (std::strncmp(pslist->data, "Cert:", 5) == 0) {
      CopyText(a_poutcome->szCertificatePem, sizeof(a_poutcome->szCertificatePem), pslist->data + 5);
      return;
    }
  }
}

CurlEnd EndOf(CURLcode a_curlcode) {
  switch (a_curlcode) {
    // An HTTP error status such as 404 ends here too, because CURLOPT_FAILONERROR is not set; it
    // shows only in lStatus.
    case CURLE_OK: return CurlEnd::Done;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ISSUER_ERROR: return CurlEnd::TlsRefused;
    case CURLE_SSL_CERTPROBLEM: return CurlEnd::ClientCertificate;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT: return CurlEnd::NoConnection;  // only the connect time-out is set
    default: return CurlEnd::Failed;
  }
}

}  // namespace

// The multi handle holds the connection cache, so requests run one after another on the same
// CurlMulti can reuse a connection.
struct CurlMulti {
  CURLM* pcurlm;
};

int CurlGlobalInit() {
  std::lock_guard<std::mutex> lock(s_mutexGlobal);
  if (s_bGlobal) return 0;
  const CURLcode curlcode = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (curlcode != CURLE_OK) return static_cast<int>(curlcode);
  s_bGlobal = true;
  return 0;
}

void CurlGlobalCleanup() {
  std::lock_guard<std::mutex> lock(s_mutexGlobal);
  if (!s_bGlobal) return;
  curl_global_cleanup();
  s_bGlobal = false;
}

int CurlMultiCreate(CurlMulti** a_ppcurlmulti) {
  *a_ppcurlmulti = nullptr;
  CURLM* pcurlm = curl_multi_init();
  if (pcurlm == nullptr) return static_cast<int>(CURLM_OUT_OF_MEMORY);
  CurlMulti* pcurlmulti = new (std::nothrow) CurlMulti{pcurlm};
  if (pcurlmulti == nullptr) {
    curl_multi_cleanup(pcurlm);
    return static_cast<int>(CURLM_OUT_OF_MEMORY);
  }
  *a_ppcurlmulti = pcurlmulti;
  return 0;
}

void CurlMultiDestroy(CurlMulti* a_pcurlmulti) {
  if (a_pcurlmulti == nullptr) return;
  curl_multi_cleanup(a_pcurlmulti->pcurlm);
  delete a_pcurlmulti;
}

// Answers nonzero only when the transfer could not be set up. Once it is running the answer is 0,
// even if it fails, and the caller must look at curlend. A CurlMulti serves one call at a time:
// the loop discards messages of other handles, and libcurl handles must not be used by two threads
// at once.
int CurlPerform(CurlMulti* a_pcurlmulti, const CurlRequest& a_request, int a_iCancelFd, CurlOutcome* a_poutcome) {
  CurlOutcome& outcome = *a_poutcome;
  outcome.curlend = CurlEnd::Failed;
  outcome.bResponseStarted = false;
  outcome.iCode = 0;
  outcome.lStatus = 0;
  // libcurl writes into this buffer during the transfer, so it must have room for CURL_ERROR_SIZE
  // bytes. Starting empty lets the end of the function see whether any text came.
  outcome.szError[0] = 0;
  outcome.szCertificatePem[0] = 0;

  CURL* pcurl = curl_easy_init();
  if (pcurl == nullptr) {
    outcome.iCode = CURLE_OUT_OF_MEMORY;
    return outcome.iCode;
  }
  Transfer transfer{&a_request, false, false};
  struct curl_slist* pslistHeaders = nullptr;
  struct curl_slist* pslistConnectTo = nullptr;
  bool bListed = true;
  for (int ii = 0; ii < a_request.iHeaders && bListed; ++ii) {
    struct curl_slist* pslist = curl_slist_append(pslistHeaders, a_request.apszHeaders[ii]);
    // A failed append leaves the old list intact, so pslistHeaders keeps it for freeing.
    if (pslist == nullptr)
      bListed = false;
    else
      pslistHeaders = pslist;
  }
  if (bListed && a_request.szConnectTo != nullptr) {
    pslistConnectTo = curl_slist_append(nullptr, a_request.szConnectTo);
    bListed = pslistConnectTo != nullptr;
  }
  const bool bHttps = std::strncmp(a_request.szUrl, "https://", 8) == 0;
  CURLcode curlcode = bListed ? CURLE_OK : CURLE_OUT_OF_MEMORY;
  // The first option that fails is remembered and the later ones are skipped, so one check after
  // the last option is enough. curl_easy_setopt is variadic: numbers must be passed as exactly
  // long or curl_off_t, hence the casts and the L suffixes.
  auto set = [&](CURLoption a_curloption, auto a_value) {
    if (curlcode == CURLE_OK) curlcode = curl_easy_setopt(pcurl, a_curloption, a_value);
  };
  set(CURLOPT_URL, a_request.szUrl);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_PROXY, "");
  set(CURLOPT_NOPROXY, "*");
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_IPRESOLVE, static_cast<long>(CURL_IPRESOLVE_V4));
  set(CURLOPT_USERAGENT, a_request.szUserAgent);
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(a_request.iConnectTimeoutMs));
  set(CURLOPT_SSL_VERIFYPEER, a_request.bVerifyPeer ? 1L : 0L);
  set(CURLOPT_SSL_VERIFYHOST, a_request.bVerifyPeer ? 2L : 0L);
  if (bHttps && !a_request.bVerifyPeer) set(CURLOPT_CERTINFO, 1L);
  if (bHttps && a_request.bVerifyPeer) {
    // The library's built-in bundle would hide the variables OpenSSL reads.
    const char* szFile = ::secure_getenv("SSL_CERT_FILE");
    const char* szDir = ::secure_getenv("SSL_CERT_DIR");
    // secure_getenv answers null in a set-user-ID program, and an empty value counts as unset;
    // either way the library's default stays.
    if (szFile != nullptr && szFile[0] != 0) set(CURLOPT_CAINFO, szFile);
    if (szDir != nullptr && szDir[0] != 0) set(CURLOPT_CAPATH, szDir);
  }
  if (bHttps && a_request.szCertificateFile != nullptr && a_request.szCertificateFile[0] != 0) {
    set(CURLOPT_SSLCERT, a_request.szCertificateFile);
    set(CURLOPT_SSLCERTTYPE, "PEM");
    if (a_request.szKeyFile != nullptr && a_request.szKeyFile[0] != 0) set(CURLOPT_SSLKEY, a_request.szKeyFile);
    set(CURLOPT_SSLKEYTYPE, "PEM");
    if (a_request.szPassPhrase != nullptr) set(CURLOPT_KEYPASSWD, a_request.szPassPhrase);
  }
  set(CURLOPT_HTTPHEADER, pslistHeaders);
  if (pslistConnectTo != nullptr) set(CURLOPT_CONNECT_TO, pslistConnectTo);
  set(CURLOPT_HEADERFUNCTION, &OnHeader);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&transfer));
  set(CURLOPT_WRITEFUNCTION, &OnData);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&transfer));
  set(CURLOPT_ERRORBUFFER, outcome.szError);
  const bool bPost = std::strcmp(a_request.szVerb, "POST") == 0;
  const bool bGet = std::strcmp(a_request.szVerb, "GET") == 0;
  // CURLOPT_POSTFIELDS makes the request a POST, and the custom verb then replaces only the name,
  // so a PUT with a body goes out as PUT. libcurl does not copy the body, which must stay valid
  // until the transfer ends. The explicit size allows zero bytes in it.
  if (a_request.pvBody != nullptr || bPost) {
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(a_request.pvBody ? a_request.sizeBody : 0));
    set(CURLOPT_POSTFIELDS, a_request.pvBody ? static_cast<const char*>(a_request.pvBody) : "");
    if (!bPost) set(CURLOPT_CUSTOMREQUEST, a_request.szVerb);
  } else if (bGet) {
    set(CURLOPT_HTTPGET, 1L);
  } else {
    set(CURLOPT_CUSTOMREQUEST, a_request.szVerb);
  }
  if (curlcode != CURLE_OK || curl_multi_add_handle(a_pcurlmulti->pcurlm, pcurl) != CURLM_OK) {
    outcome.iCode = curlcode != CURLE_OK ? static_cast<int>(curlcode) : static_cast<int>(CURLE_FAILED_INIT);
    curl_easy_cleanup(pcurl);
    curl_slist_free_all(pslistHeaders);
    curl_slist_free_all(pslistConnectTo);
    return outcome.iCode;
  }

  // The limit applies to each phase: with 5000 ms and a first header after 4 seconds, the transfer
  // may run until about 9 seconds.
  uint64_t u64Deadline = DeadlineNs(a_request.i64PhaseTimeoutMs);
  bool bStartedSeen = false;
  bool bEnded = false;
  while (!bEnded) {
    int iRunning = 0;
    CURLMcode curlmcode = curl_multi_perform(a_pcurlmulti->pcurlm, &iRunning);
    int iQueued = 0;
    // Finished transfers are collected before errors, the deadline and cancelling are looked at,
    // so one that has just completed is still reported by its own result.
    while (CURLMsg* pcurlmsg = curl_multi_info_read(a_pcurlmulti->pcurlm, &iQueued)) {
      if (pcurlmsg->msg != CURLMSG_DONE || pcurlmsg->easy_handle != pcurl) continue;
      const CURLcode curlcodeDone = pcurlmsg->data.result;
      outcome.iCode = static_cast<int>(curlcodeDone);
      outcome.curlend = transfer.bAborted ? CurlEnd::Aborted : EndOf(curlcodeDone);
      bEnded = true;
    }
    if (bEnded) break;
    if (curlmcode != CURLM_OK) {
      outcome.iCode = static_cast<int>(curlmcode);
      CopyText(outcome.szError, sizeof(outcome.szError), curl_multi_strerror(curlmcode));
      outcome.curlend = CurlEnd::Failed;
      break;
    }
    if (transfer.bResponseStarted && !bStartedSeen) {
      // The request went out and its answer begins: the second phase.
      bStartedSeen = true;
      u64Deadline = DeadlineNs(a_request.i64PhaseTimeoutMs);
    }
    const int iLeftMs = PollMsLeft(u64Deadline);
    if (iLeftMs == 0) {
      outcome.curlend = CurlEnd::TimedOut;
      break;
    }
    struct curl_waitfd waitfd {
      a_iCancelFd, CURL_WAIT_POLLIN, 0
    };
    int iFds = 0;
    // Bounded, so the deadline is looked at even while nothing happens.
    const int iWaitMs = (iLeftMs < 0 || iLeftMs > 1000) ? 1000 : iLeftMs;
    // This waits on the transfer's own sockets as well as the cancel descriptor; a negative
    // a_iCancelFd means there is none. With 250 ms left it waits at most 250, with 30000 at most
    // 1000.
    curlmcode = curl_multi_poll(a_pcurlmulti->pcurlm, a_iCancelFd >= 0 ? &waitfd : nullptr, a_iCancelFd >= 0 ? 1u : 0u,
                                iWaitMs, &iFds);
    // The descriptor is not read here, so it stays readable, and a later call given the same one
    // is cancelled too unless somebody drains it.
    if (a_iCancelFd >= 0 && (waitfd.revents & CURL_WAIT_POLLIN) != 0) {
      outcome.curlend = CurlEnd::Cancelled;
      break;
    }
    if (curlmcode != CURLM_OK) {
      outcome.iCode = static_cast<int>(curlmcode);
      CopyText(outcome.szError, sizeof(outcome.szError), curl_multi_strerror(curlmcode));
      outcome.curlend = CurlEnd::Failed;
      break;
    }
  }
  outcome.bResponseStarted = transfer.bResponseStarted;
  curl_easy_getinfo(pcurl, CURLINFO_RESPONSE_CODE, &outcome.lStatus);
  if (bHttps && !a_request.bVerifyPeer) KeepCertificate(pcurl, &outcome);
  // Multi errors have brought their text already, so iCode is a CURLcode here. A time-out or a
  // cancel leaves iCode at 0 and gets no text.
  if (outcome.szError[0] == 0 && outcome.curlend != CurlEnd::Done && outcome.iCode != 0)
    CopyText(outcome.szError, sizeof(outcome.szError), curl_easy_strerror(static_cast<CURLcode>(outcome.iCode)));
  // The order matters: the easy handle leaves the multi handle before it is cleaned up, and the
  // lists go last because libcurl uses them without copying.
  curl_multi_remove_handle(a_pcurlmulti->pcurlm, pcurl);
  curl_easy_cleanup(pcurl);
  curl_slist_free_all(pslistHeaders);
  curl_slist_free_all(pslistConnectTo);
  return 0;
}

}  // namespace osp
