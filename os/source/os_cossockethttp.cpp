// HTTP requests of the socket object, over libcurl (osp_curl).

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>

#include "internal/core/cosimpl.h"
#include "internal/core/cosstring_case.h"
#include "internal/http/cossockethttp_state.h"
#include "internal/http/cossockethttp_text.h"
#include "internal/task/cossocket_impl.h"
#include "os_coscfgprofile.h"
#include "os_cosdnsresolver.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cossocket.h"
#include "os_cossslclient.h"
#include "os_cosstring.h"
#include "os_cossync.h"
#include "osp_curl.h"
#include "osp_time.h"

namespace {

constexpr char kUserAgent[] = "QXR HttpRequest/1.0";
// The lowest limit a request can run with; HttpRequest raises shorter ones to it and lets negative
// ones through.
constexpr int32_t kMinTimeoutMs = 5000;
// Name lookup and connecting share one limit: DescribeRequest adds this to kConnectTimeoutMs, so a
// request has 2000 ms for both together.
constexpr int kResolveTimeoutMs = 1000;
constexpr int kConnectTimeoutMs = 1000;
constexpr int32_t kBusyWaitMs = 1000;
constexpr int32_t kBusyStepMs = 10;
constexpr int32_t kCancelWaitMs = 500;
constexpr int32_t kTimeoutPauseMs = 1000;
constexpr size_t kBodyTraceSize = 512;

// The waits are measured on the clock, not counted in steps: under load a
// step's sleep lasts longer than asked.
int32_t MsSince(uint64_t a_u64StartNs) { return static_cast<int32_t>((osp::MonotonicNs() - a_u64StartNs) / 1000000u); }

// Sockets whose request state holds transfers; the library's stop leaves
// the machinery alone while there are any.
std::atomic<int> s_iLiveStates{0};

// A trace copy of a URL, header or body with its secrets hidden.
struct Masked {
  // The masked text is made at construction, so a temporary's sz can go straight into a log call:
  // the object lives to the end of that full expression. Text needed longer wants a named object,
  // as in HttpRun.
  Masked(const char* a_pch, size_t a_size) { cossockethttp::MaskSecrets(sz, sizeof(sz), a_pch, a_size); }
  explicit Masked(const char* a_sz) : Masked(a_sz, a_sz ? std::strlen(a_sz) : 0) {}
  char sz[1024];
};

// Response header lines as they come: a status line starts the block anew
// (an interim 1xx answer comes before the real one).
bool OnHeaderLine(void* a_pvHttp, const char* a_pch, size_t a_size) {
  // Every path returns true, so a header line never ends the transfer; lines that cannot be kept
  // are dropped.
  OsSocketHttp* ph = static_cast<OsSocketHttp*>(a_pvHttp);
  if (a_size == 0) return true;
  // The length test comes first, because the text arrives with a length and strncmp must not read
  // past it.
  const bool bStatusLine = a_size > 5 && std::strncmp(a_pch, "HTTP/", 5) == 0;
  if (bStatusLine) {
    ph->i32Status = 0;
    ph->sizeHeaders = 0;
    ph->iHeaderLines = 0;
    // The pointers lead into achHeaders, which the new block overwrites, so the old ones are
    // cleared with it.
    std::memset(ph->apszHeaderLines, 0, sizeof(ph->apszHeaderLines));
  }
  // The last pointer slot stays NULL, and a line needs room for its bytes and a zero. A status
  // line too long to be kept leaves i32Status at 0, and HttpRun then takes the transfer's own
  // status.
  if (ph->iHeaderLines >= kOsHttpHeaderLines - 1 || ph->sizeHeaders + a_size + 1 > sizeof(ph->achHeaders)) return true;
  char* szLine = ph->achHeaders + ph->sizeHeaders;
  std::memcpy(szLine, a_pch, a_size);
  szLine[a_size] = 0;
  ph->sizeHeaders += a_size + 1;
  OSTRACE(OS_LOG_TRACE, "event>>> header[%d]: %s", ph->iHeaderLines, Masked(szLine).sz);
  ph->apszHeaderLines[ph->iHeaderLines++] = szLine;
  if (bStatusLine) {
    // "HTTP/1.1 404 Not Found": the number after the version.
    const char* szBlank = std::strchr(szLine, ' ');
    if (szBlank != nullptr) ph->i32Status = static_cast<int32_t>(std::strtol(szBlank + 1, nullptr, 10));
  }
  return true;
}

// The body into the reply buffer, never past it; without a buffer (no
// reply asked for) it is read and dropped.
bool OnBody(void* a_pvHttp, const char* a_pch, size_t a_size) {
  OsSocketHttp* ph = static_cast<OsSocketHttp*>(a_pvHttp);
  if (ph->pu8Reply == nullptr) return true;
  // Comparing with the room left, instead of adding to the length, cannot overflow, and the length
  // never passes the size. With 2097152 bytes of buffer and 2097000 filled, a piece of 152 bytes
  // still fits and one of 153 is refused.
  if (a_size > static_cast<size_t>(ph->i32ReplySize - ph->i32ReplyLength)) {
    // Returning false aborts the transfer; this mark lets OutcomeStatus tell a reply that is too
    // long from another abort.
    ph->bReplyTooLong = true;
    return false;
  }
  std::memcpy(ph->pu8Reply + ph->i32ReplyLength, a_pch, a_size);
  ph->i32ReplyLength += static_cast<int32_t>(a_size);
  return true;
}

// Accepting a certificate unchecked is never silent.
void LogAcceptedCertificate(const osp::CurlOutcome& a_outcome, const char* a_szUrl) {
  // A SHA-256 in hex has 64 digits; the last place is for the zero.
  char szHex[65];
  if (cossockethttp::PemFingerprint(a_outcome.szCertificatePem, szHex, sizeof(szHex))) {
    OSLOG(OS_LOG_ERROR, "event>>> server certificate accepted without checks, SHA-256 %s <%s>", szHex,
          Masked(a_szUrl).sz);
  } else {
    OSLOG(OS_LOG_ERROR, "event>>> server certificate accepted without checks (%s) <%s>",
          a_outcome.curlend == osp::CurlEnd::Done ? "no certificate information" : "no handshake", Masked(a_szUrl).sz);
  }
}

}  // namespace

void OsSocketHttpTerminateStatic() {
  // Live states may still hold transfer handles that need libcurl, so its global clean-up is left
  // out until HttpRelease has counted all of them down.
  if (s_iLiveStates.load() == 0) osp::CurlGlobalCleanup();
}

// Runs one request at a time per socket: claims bHttpBusy, makes the request state on first use,
// lets HttpRun do the transfer and gives the claim back. The state stays with the socket for later
// requests until HttpRelease frees it.
EOSSTS COsSocketImpl::HttpRequest(const char* a_szUrl, const char* a_szVerb, const void* a_pvBody,
                                  uint32_t a_u32BodyLength, void** a_ppvReply, int32_t* a_pi32ReplyLength,
                                  int32_t a_i32TimeoutMs, int32_t* a_pi32Status) {
  OsSocketState* ps = m_psocketstate;
  // The cancelled mark is tested before the destroying one, so a socket with both answers
  // OS_STS_OFFLINE.
  if (ps->bHttpCancelled) return OS_STS_OFFLINE;
  if (ps->bDestroying) return OS_STS_CANCEL;
  OsSocketSetHttpTeardown(
      {[](COsSocketImpl* a_posocketimpl) { a_posocketimpl->HttpRelease(); }, OsSocketHttpTerminateStatic});
  // Cleared before anything can fail below; HandOverReply fills both only once the copy is made,
  // so a request that fails after this point leaves NULL and 0.
  if (a_ppvReply != nullptr) *a_ppvReply = nullptr;
  if (a_pi32ReplyLength != nullptr) *a_pi32ReplyLength = 0;
  if (a_szUrl == nullptr || a_szVerb == nullptr) {
    OSLOG(OS_LOG_ERROR, "event>>> HttpRequest bad argument...");
    return OS_STS_FAIL;
  }
  // The unsigned comparison leaves negative values alone: 3000 becomes 5000, while -1 counts as
  // 4294967295 and stays -1, which DescribeRequest passes on as no limit.
  if (static_cast<uint32_t>(a_i32TimeoutMs) < static_cast<uint32_t>(kMinTimeoutMs)) a_i32TimeoutMs = kMinTimeoutMs;
  OSTRACE(OS_LOG_TRACE, "event>>> HttpRequest %s %s", a_szVerb, Masked(a_szUrl).sz);

  const uint64_t u64BusySinceNs = osp::MonotonicNs();
  // The elapsed time is taken before each try, so a last try is still made once 1000 ms have
  // passed, and only then does the request give up.
  for (;;) {
    const int32_t i32WaitedMs = MsSince(u64BusySinceNs);
    OsSyncSpinLock(&ps->u32HttpLock);
    const bool bBusy = ps->bHttpBusy;
    // Testing and setting the flag under one lock lets only one thread win. Clearing the pending
    // cancel in the same step separates requests: a cancel before this point belonged to the
    // previous one, a cancel after it counts for this one.
    if (!bBusy) {
      ps->bHttpBusy = true;
      ps->bHttpCancelPending = false;
    }
    // The lock is let go before tracing and sleeping, since the running request needs it to give
    // up its claim and HttpCancel needs it to signal.
    OsSyncSpinUnlock(&ps->u32HttpLock);
    if (!bBusy) break;
    OSTRACE(OS_LOG_TRACE, "event>>> HttpRequest already running...(%d of %d) %s %s", i32WaitedMs, kBusyWaitMs, a_szVerb,
            Masked(a_szUrl).sz);
    if (i32WaitedMs >= kBusyWaitMs) return OS_STS_CANCEL;
    osp::SleepMs(kBusyStepMs);
  }

  EOSSTS eossts = OS_STS_FAIL;
  // Read without the lock: only the holder of bHttpBusy creates the state, and HttpRelease does
  // not detach it while the flag is set.
  if (ps->posockethttp == nullptr) {
    // Made whole before HttpCancel can see it.
    OsSocketHttp* ph = new (std::nothrow) OsSocketHttp();
    if (ph == nullptr) {
      OSLOG(OS_LOG_ERROR, "event>>> WinHttpOpen failed...");
    } else if (!ph->ospeventDone.Create(true, false) || !ph->ospeventError.Create(true, false)) {
      OSLOG(OS_LOG_ERROR, "event>>> CreateEventW failed...<%s>", Masked(a_szUrl).sz);
      delete ph;
    } else {
      // Counted before the state is published; HttpRelease takes it off again after destroying the
      // handles.
      ++s_iLiveStates;
      OsSyncSpinLock(&ps->u32HttpLock);
      ps->posockethttp = ph;
      OsSyncSpinUnlock(&ps->u32HttpLock);
    }
  }
  if (ps->posockethttp != nullptr) {
    OsSocketHttp* ph = ps->posockethttp;
    // The state is reused, so the last request's status must not be reported for one that fails
    // before an answer comes.
    ph->i32Status = 0;
    ph->i32ReplyLength = 0;
    eossts = HttpRun(a_szUrl, a_szVerb, a_pvBody, a_u32BodyLength, a_ppvReply, a_pi32ReplyLength, a_i32TimeoutMs);
    // Written after failures too: a refused certificate, for instance, reports 400, and a request
    // that got no answer reports 0.
    if (a_pi32Status != nullptr) *a_pi32Status = ph->i32Status;
  }
  // OS_STS_TIMEOUT stays inside: the caller sees OS_STS_FAIL after a pause of 1000 ms. The socket
  // still counts as busy during the pause.
  if (eossts == OS_STS_TIMEOUT) {
    osp::SleepMs(kTimeoutPauseMs);
    eossts = OS_STS_FAIL;
  }
  // Every path after the claim has to come through here. A return that skipped it would leave the
  // socket busy, and each later request would wait its 1000 ms and answer OS_STS_CANCEL.
  OsSyncSpinLock(&ps->u32HttpLock);
  ps->bHttpBusy = false;
  OsSyncSpinUnlock(&ps->u32HttpLock);
  // A cancelled mark set while the request ran overrides its result.
  return ps->bHttpCancelled ? OS_STS_OFFLINE : eossts;
}

namespace {

// Level 0 keeps the host's address per socket; the request still names the
// host (TLS server name, name check, Host line), the address only chooses
// where to connect.
void CacheHostAddress(OsSocketHttp* ph, const cossockethttp::UrlParts& a_urlparts) {
  // One host is kept per socket. Names are compared without case, and another host drops both name
  // and address, so an address is never used for the wrong name.
  if (ph->szCachedHost[0] != 0 && cosstring::CompareNoCase(ph->szCachedHost, a_urlparts.szHost) != 0) {
    ph->szCachedHost[0] = 0;
    ph->szCachedAddress[0] = 0;
  }
  // The name is stored before the lookup. If that fails, the address stays empty, later requests
  // to the same host do not look it up here again, and ConnectTo answers NULL, so libcurl resolves
  // the name itself.
  if (ph->szCachedHost[0] == 0) {
    SStrCpy(ph->szCachedHost, sizeof(ph->szCachedHost), a_urlparts.szHost);
    char szAddress[256];
    if (OsDnsResolve(a_urlparts.szHost, szAddress, sizeof(szAddress)) == OS_STS_SUCCESS)
      SStrCpy(ph->szCachedAddress, sizeof(ph->szCachedAddress), szAddress);
  }
}

// "host:port:address:port" for a cached address other than the host; NULL
// otherwise.
const char* ConnectTo(const OsSocketHttp* ph, const cossockethttp::UrlParts& a_urlparts, int32_t a_i32Level,
                      char* a_szOut, size_t a_sizeOut) {
  // The last test covers a URL that already holds the address: there is nothing to redirect.
  if (a_i32Level != 0 || ph->szCachedAddress[0] == 0 || std::strcmp(ph->szCachedAddress, a_urlparts.szHost) == 0)
    return nullptr;
  // Host a on port 443 with cached address b gives "a:443:b:443". The result lies in the caller's
  // buffer, which must last as long as the request that points to it.
  SStrPrintf(a_szOut, a_sizeOut, "%s:%u:%s:%u", a_urlparts.szHost, static_cast<unsigned>(a_urlparts.u16Port),
             ph->szCachedAddress, static_cast<unsigned>(a_urlparts.u16Port));
  return a_szOut;
}

// The verb, the URL the transfer uses and the headers.
struct RequestText {
  // The transfer's description points into this struct, so it must outlive the transfer. The
  // headers are string literals and need no freeing.
  char szVerb[16];
  char szCurlUrl[1400];
  const char* apszHeaders[3];
  int iHeaders;
};

// The request carries only the headers asked for: the library's own
// Accept, Expect and form Content-Type are left out.
void MakeRequestText(const char* a_szVerb, const cossockethttp::UrlParts& a_urlparts, RequestText* a_ptext) {
  // A verb longer than 15 characters is cut to fit.
  std::snprintf(a_ptext->szVerb, sizeof(a_ptext->szVerb), "%s", a_szVerb);
  std::snprintf(a_ptext->szCurlUrl, sizeof(a_ptext->szCurlUrl), "%s://%s:%u%s", a_urlparts.bHttps ? "https" : "http",
                a_urlparts.szHost, static_cast<unsigned>(a_urlparts.u16Port), a_urlparts.szPath);
  const char* szVerb = a_ptext->szVerb;
  int iHeaders = 0;
  // A name with nothing after the colon tells libcurl to leave that header out. A GET therefore
  // sends none of the three, a POST only its Content-Type and a DELETE only its Accept.
  a_ptext->apszHeaders[iHeaders++] = std::strcmp(szVerb, "DELETE") == 0 ? "Accept: text/html, */*; q=0.01" : "Accept:";
  a_ptext->apszHeaders[iHeaders++] =
      std::strcmp(szVerb, "POST") == 0 ? "Content-Type: application/json" : "Content-Type:";
  a_ptext->apszHeaders[iHeaders++] = "Expect:";
  a_ptext->iHeaders = iHeaders;
}

// Resets the request's events; a cancel that came before still counts:
// OS_STS_SUCCESS when there was none.
EOSSTS ResetEventsUnlessCancelled(OsSocketState* ps, OsSocketHttp* ph, const char* a_szUrlTrace) {
  // The reset must come before the cancel marks are read. It may wipe the signal of an HttpCancel
  // that came after the claim, but that call set bHttpCancelPending first, so the test below still
  // finds it. The other way round, a cancel between test and reset would be lost.
  ph->ospeventDone.Reset();
  ph->ospeventError.Reset();
  if (ps->bHttpCancelled) return OS_STS_OFFLINE;
  OsSyncSpinLock(&ps->u32HttpLock);
  const bool bCancelPending = ps->bHttpCancelPending;
  OsSyncSpinUnlock(&ps->u32HttpLock);
  if (bCancelPending) {
    OSTRACE(OS_LOG_TRACE, "event>>> HttpRequest cancelled while starting...<%s>", a_szUrlTrace);
    return OS_STS_CANCEL;
  }
  return OS_STS_SUCCESS;
}

// The socket's reply buffer, made the first time a reply is asked for.
bool EnsureReplyBuffer(OsSocketHttp* ph, const char* a_szUrlTrace) {
  // Allocated once at full size and kept for later requests; HttpRelease frees it.
  if (ph->pu8Reply != nullptr) return true;
  ph->pu8Reply = static_cast<uint8_t*>(OsMemAlloc(kOsHttpReplySize, __FILE__, __LINE__, OS_LOG_MEM, true, "reply"));
  if (ph->pu8Reply == nullptr) {
    OSLOG(OS_LOG_ERROR, "event>>> OsMemAlloc failed...<%s>", a_szUrlTrace);
    return false;
  }
  ph->i32ReplySize = kOsHttpReplySize;
  return true;
}

// Performs the request; at level 0 a request that found no connection at
// the cached address looks the name up again and tries once more.
int Perform(OsSocketHttp* ph, const cossockethttp::UrlParts& a_urlparts, int32_t a_i32Level, char* a_szConnectTo,
            size_t a_sizeConnectTo, osp::CurlRequest* a_prequest, osp::CurlOutcome* a_poutcome) {
  // The error event's descriptor goes along so that HttpCancel, by setting the event, ends the
  // transfer from another thread.
  int iRc = osp::CurlPerform(ph->pcurlmulti, *a_prequest, ph->ospeventError.Fd(), a_poutcome);
  if (iRc == 0 && a_poutcome->curlend == osp::CurlEnd::NoConnection && a_i32Level == 0 && ph->szCachedAddress[0] != 0) {
    // The address may have changed: look the name up again, once.
    char szAddress[256];
    // If the lookup fails, the first outcome stands. If it gives the same address, the request is
    // still tried a second time.
    if (OsDnsResolve(a_urlparts.szHost, szAddress, sizeof(szAddress)) == OS_STS_SUCCESS) {
      if (std::strcmp(szAddress, ph->szCachedAddress) != 0)
        OSTRACE(OS_LOG_TRACE, "event>>> DNS lookup (refresh): %s --> %s", a_urlparts.szHost, szAddress);
      SStrCpy(ph->szCachedAddress, sizeof(ph->szCachedAddress), szAddress);
      // The buffer still holds the old address, so the text is made anew; it becomes NULL if the
      // new address equals the host text.
      a_prequest->szConnectTo = ConnectTo(ph, a_urlparts, a_i32Level, a_szConnectTo, a_sizeConnectTo);
      // The second try fills the buffer from its start again.
      ph->i32ReplyLength = 0;
      iRc = osp::CurlPerform(ph->pcurlmulti, *a_prequest, ph->ospeventError.Fd(), a_poutcome);
    }
  }
  return iRc;
}

// The caller gets a block of the reply's own size (and a zero after it);
// the socket's 2 MiB buffer stays for the next one.
bool HandOverReply(OsSocketHttp* ph, void** a_ppvReply, int32_t* a_pi32ReplyLength, const char* a_szUrlTrace) {
  // The extra byte also keeps the size above zero: an empty body gets a block of 1 byte, a body of
  // 100 bytes one of 101.
  uint8_t* pu8 = static_cast<uint8_t*>(
      OsMemAlloc(static_cast<size_t>(ph->i32ReplyLength) + 1, __FILE__, __LINE__, OS_LOG_MEM, true, "reply"));
  if (pu8 == nullptr) {
    OSLOG(OS_LOG_ERROR, "event>>> OsMemAlloc failed...<%s>", a_szUrlTrace);
    return false;
  }
  std::memcpy(pu8, ph->pu8Reply, static_cast<size_t>(ph->i32ReplyLength));
  *a_ppvReply = pu8;
  *a_pi32ReplyLength = ph->i32ReplyLength;
  ph->i32ReplyLength = 0;
  return true;
}

// The request's result from how the transfer ended, each end logged.
EOSSTS OutcomeStatus(OsSocketHttp* ph, const osp::CurlOutcome& a_outcome, bool a_bWantReply, void** a_ppvReply,
                     int32_t* a_pi32ReplyLength, const char* a_szUrlTrace, const char* a_szHost) {
  switch (a_outcome.curlend) {
    // The HTTP status is not looked at: a completely received 404 is OS_STS_SUCCESS too, and the
    // caller has to read the status.
    case osp::CurlEnd::Done:
      ph->ospeventDone.Set();
      if (a_bWantReply && !HandOverReply(ph, a_ppvReply, a_pi32ReplyLength, a_szUrlTrace)) return OS_STS_FAIL;
      return OS_STS_SUCCESS;
    case osp::CurlEnd::Cancelled:
      if (a_outcome.bResponseStarted) {
        OSTRACE(OS_LOG_TRACE, "event>>> WinHttpReceiveResponse canceled...<%s>", a_szUrlTrace);
      } else {
        OSTRACE(OS_LOG_TRACE, "event>>> WinHttpSendRequest canceled...%d <%s>", ph->i32Status, a_szUrlTrace);
      }
      return OS_STS_CANCEL;
    case osp::CurlEnd::TlsRefused:
      // This 400 is set here, not sent by the server; the caller receives it as the request's
      // status beside OS_STS_FILE_ACCESSDENIED.
      ph->i32Status = 400;
      ph->ospeventError.Set();
      OSLOG(OS_LOG_ERROR, "event>>> WinHttpSendRequest canceled...%d <%s>", ph->i32Status, a_szUrlTrace);
      OSLOG(OS_LOG_ERROR, "event>>> server certificate refused: %s <%s>", a_outcome.szError, a_szUrlTrace);
      return OS_STS_FILE_ACCESSDENIED;
    case osp::CurlEnd::ClientCertificate:
      OSLOG(OS_LOG_ERROR, "event>>> WinHttpSetOption failed to set client certificate...<%s>", a_szUrlTrace);
      OSLOG(OS_LOG_ERROR, "event>>> %d %s <%s>", a_outcome.iCode, a_outcome.szError, a_szUrlTrace);
      return OS_STS_FAIL;
    case osp::CurlEnd::TimedOut:
      OSLOG(OS_LOG_ERROR, "event>>> WinHttpSendRequest timeout, treating it as fail...<%s>", a_szUrlTrace);
      // HttpRequest turns this into OS_STS_FAIL after its pause.
      return OS_STS_TIMEOUT;
    case osp::CurlEnd::Aborted:
      // Of the two callbacks only OnBody ever returns false, and it sets this mark first.
      if (ph->bReplyTooLong) {
        OSLOG(OS_LOG_ERROR, "event>>> HttpRequest reply longer than %d bytes, refused...<%s>", ph->i32ReplySize,
              a_szUrlTrace);
      } else {
        OSLOG(OS_LOG_ERROR, "event>>> WinHttpReadData failed...");
      }
      return OS_STS_FAIL;
    case osp::CurlEnd::NoConnection:
      OSLOG(OS_LOG_ERROR, "event>>> WinHttpConnect failed...<%s> <%s>", a_szUrlTrace, a_szHost);
      OSLOG(OS_LOG_ERROR, "event>>> %d %s <%s>", a_outcome.iCode, a_outcome.szError, a_szUrlTrace);
      return OS_STS_FAIL;
    case osp::CurlEnd::Failed:
      if (a_outcome.bResponseStarted) {
        OSLOG(OS_LOG_ERROR, "event>>> WinHttpReceiveResponse error...<%s>", a_szUrlTrace);
      } else {
        OSLOG(OS_LOG_ERROR, "event>>> WinHttpSendRequest error...%d <%s>", a_outcome.iCode, a_szUrlTrace);
      }
      OSLOG(OS_LOG_ERROR, "event>>> %d %s <%s>", a_outcome.iCode, a_outcome.szError, a_szUrlTrace);
      return OS_STS_FAIL;
  }
  return OS_STS_FAIL;
}

void TraceBody(const void* a_pvBody, uint32_t a_u32BodyLength) {
  if (a_pvBody == nullptr) return;
  // A body of 2000 bytes is traced up to byte 512, one of 100 bytes whole. The length is passed on
  // because the body need not end with a zero.
  const size_t sizeTrace = a_u32BodyLength < kBodyTraceSize ? a_u32BodyLength : kBodyTraceSize;
  OSTRACE(OS_LOG_TRACE, "event>>> HttpRequest body: %s", Masked(static_cast<const char*>(a_pvBody), sizeTrace).sz);
}

// The transfer's description, but for where it connects and the client
// certificate.
void DescribeRequest(osp::CurlRequest* a_prequest, OsSocketHttp* ph, const RequestText& a_text, const void* a_pvBody,
                     uint32_t a_u32BodyLength, bool a_bVerifyPeer, int32_t a_i32TimeoutMs) {
  // Only pointers are stored, here and in OfferClientCertificate, so what they lead to must stay
  // in place until Perform returns.
  a_prequest->szUrl = a_text.szCurlUrl;
  a_prequest->szVerb = a_text.szVerb;
  a_prequest->apszHeaders = a_text.apszHeaders;
  a_prequest->iHeaders = a_text.iHeaders;
  a_prequest->pvBody = a_pvBody;
  // Without a body the length given by the caller is ignored.
  a_prequest->sizeBody = a_pvBody ? a_u32BodyLength : 0;
  a_prequest->szUserAgent = kUserAgent;
  a_prequest->iConnectTimeoutMs = kResolveTimeoutMs + kConnectTimeoutMs;
  a_prequest->bVerifyPeer = a_bVerifyPeer;
  // 5000 becomes 6000, and a negative value becomes -1. Widening before the addition keeps the
  // largest 32-bit time-out, 2147483647, from overflowing.
  a_prequest->i64PhaseTimeoutMs = a_i32TimeoutMs < 0 ? -1 : static_cast<int64_t>(a_i32TimeoutMs) + 1000;
  // Both callbacks cast this pointer back to OsSocketHttp, so it must be exactly that type.
  a_prequest->pvContext = ph;
  a_prequest->pfnHeader = &OnHeaderLine;
  a_prequest->pfnData = &OnBody;
}

// The configured client certificate goes with every https request, at
// every level.
void OfferClientCertificate(osp::CurlRequest* a_prequest, const cossockethttp::UrlParts& a_urlparts,
                            OsClientCertificate* a_pcertificate) {
  // The request borrows the certificate's strings, so that object must stay alive and unchanged
  // during the transfer. An empty key or pass phrase is passed as NULL, meaning none given.
  if (a_urlparts.bHttps && OsClientCertificateRead("event>>> ", a_pcertificate)) {
    a_prequest->szCertificateFile = a_pcertificate->strCertificate.c_str();
    a_prequest->szKeyFile = a_pcertificate->strKey.empty() ? nullptr : a_pcertificate->strKey.c_str();
    a_prequest->szPassPhrase = a_pcertificate->strPassPhrase.empty() ? nullptr : a_pcertificate->strPassPhrase.c_str();
  }
}

}  // namespace

// Does the transfer for HttpRequest, which must already hold bHttpBusy and have made posockethttp:
// split the URL, choose the address, check for an early cancel, describe and perform the request,
// then turn its outcome into a result. It works on the shared state without the lock, relying on
// that claim.
EOSSTS COsSocketImpl::HttpRun(const char* a_szUrl, const char* a_szVerb, const void* a_pvBody, uint32_t a_u32BodyLength,
                              void** a_ppvReply, int32_t* a_pi32ReplyLength, int32_t a_i32TimeoutMs) {
  OsSocketHttp* ph = m_psocketstate->posockethttp;
  const Masked maskedUrl(a_szUrl);
  const char* szUrlTrace = maskedUrl.sz;
  // The multi handle is made by the socket's first request and kept, which lets libcurl reuse open
  // connections; HttpRelease destroys it.
  if (osp::CurlGlobalInit() != 0 || (ph->pcurlmulti == nullptr && osp::CurlMultiCreate(&ph->pcurlmulti) != 0)) {
    OSLOG(OS_LOG_ERROR, "event>>> WinHttpOpen failed...");
    return OS_STS_FAIL;
  }
  cossockethttp::UrlParts urlparts;
  if (!cossockethttp::SplitUrl(a_szUrl, &urlparts)) {
    OSLOG(OS_LOG_ERROR, "event>>> HttpRequest bad URL...<%s>", szUrlTrace);
    return OS_STS_FAIL;
  }

  const int32_t i32Level = OsCfgGetTlsSecurityLevel();
  if (i32Level == 0) CacheHostAddress(ph, urlparts);
  char szConnectTo[400];
  if (ConnectTo(ph, urlparts, i32Level, szConnectTo, sizeof(szConnectTo)) != nullptr)
    OSTRACE(OS_LOG_TRACE, "event>>> DNS lookup: %s --> %s", urlparts.szHost, ph->szCachedAddress);

  RequestText text;
  MakeRequestText(a_szVerb, urlparts, &text);

  // Placed after the name lookup, which can take time, so a cancel that came meanwhile stops the
  // request before anything is sent.
  const EOSSTS eosstsStart = ResetEventsUnlessCancelled(m_psocketstate, ph, szUrlTrace);
  if (eosstsStart != OS_STS_SUCCESS) return eosstsStart;

  // Both outputs are needed to hand a reply over; with only one of them the body is dropped as if
  // none had been asked for.
  const bool bWantReply = a_ppvReply != nullptr && a_pi32ReplyLength != nullptr;
  if (bWantReply && !EnsureReplyBuffer(ph, szUrlTrace)) return OS_STS_FAIL;
  // A reply that was not asked for is read and dropped.
  uint8_t* pu8Kept = ph->pu8Reply;
  // NULL makes OnBody drop the body. Each way out after this must put the kept pointer back, or
  // the buffer would be lost and never freed.
  if (!bWantReply) ph->pu8Reply = nullptr;
  ph->i32ReplyLength = 0;
  ph->bReplyTooLong = false;
  TraceBody(a_pvBody, a_u32BodyLength);

  // The request points into text, szConnectTo and certificate, all locals of this method, so they
  // last through Perform.
  osp::CurlRequest request;
  // Level 1 takes the scanners' self-signed certificates; 0 and 2 check.
  DescribeRequest(&request, ph, text, a_pvBody, a_u32BodyLength, !(urlparts.bHttps && i32Level == 1), a_i32TimeoutMs);
  request.szConnectTo = ConnectTo(ph, urlparts, i32Level, szConnectTo, sizeof(szConnectTo));
  OsClientCertificate certificate;
  OfferClientCertificate(&request, urlparts, &certificate);

  osp::CurlOutcome* poutcome = new (std::nothrow) osp::CurlOutcome();
  if (poutcome == nullptr) {
    ph->pu8Reply = pu8Kept;
    OSLOG(OS_LOG_ERROR, "event>>> WinHttpSendRequest failed...<%s>", szUrlTrace);
    return OS_STS_FAIL;
  }
  osp::CurlOutcome& outcome = *poutcome;
  const int iRc = Perform(ph, urlparts, i32Level, szConnectTo, sizeof(szConnectTo), &request, &outcome);
  if (!bWantReply) ph->pu8Reply = pu8Kept;
  // Logged for each https transfer that ran unchecked, whether or not it succeeded.
  if (iRc == 0 && urlparts.bHttps && !request.bVerifyPeer) LogAcceptedCertificate(outcome, a_szUrl);
  // Used when OnHeaderLine found no number in a status line. It comes before OutcomeStatus, which
  // may set its own 400.
  if (ph->i32Status == 0 && outcome.bResponseStarted) ph->i32Status = static_cast<int32_t>(outcome.lStatus);

  EOSSTS eossts = OS_STS_FAIL;
  if (iRc != 0) {
    OSLOG(OS_LOG_ERROR, "event>>> WinHttpSendRequest failed...<%s>", szUrlTrace);
  } else {
    eossts = OutcomeStatus(ph, outcome, bWantReply, a_ppvReply, a_pi32ReplyLength, szUrlTrace, urlparts.szHost);
  }
  if (eossts != OS_STS_SUCCESS) ph->i32ReplyLength = 0;
  delete poutcome;
  return eossts;
}

void COsSocketImpl::HttpCancel(uint8_t a_u8Flag) {
  OsSocketState* ps = m_psocketstate;
  OSTRACE(OS_LOG_TRACE, "event>>> HttpCancel()");
  OsSyncSpinLock(&ps->u32HttpLock);
  // Any flag but 0 sets the mark. 0 clears it, yet still ends a request that is running.
  ps->bHttpCancelled = a_u8Flag != 0;
  // Covers the time between a request's claim and the reset of its events, when the signal alone
  // would be wiped. Without a running request there is nothing to mark.
  if (ps->bHttpBusy) ps->bHttpCancelPending = true;
  // The event is set under the lock because HttpRelease detaches the state under the same lock
  // before deleting it; outside it the state could vanish between test and use.
  if (ps->posockethttp != nullptr && ps->posockethttp->ospeventError.IsCreated()) ps->posockethttp->ospeventError.Set();
  bool bBusy = ps->bHttpBusy;
  OsSyncSpinUnlock(&ps->u32HttpLock);
  // The running request ends on the error event and closes its own
  // transfer; wait for that a while, without the lock.
  const uint64_t u64CancelNs = osp::MonotonicNs();
  // The wait is limited to 500 ms, so a caller cannot take it that the request has ended when this
  // returns.
  while (bBusy && MsSince(u64CancelNs) < kCancelWaitMs) {
    osp::SleepMs(1);
    OsSyncSpinLock(&ps->u32HttpLock);
    bBusy = ps->bHttpBusy;
    OsSyncSpinUnlock(&ps->u32HttpLock);
  }
}

void COsSocketImpl::HttpRelease() {
  OsSocketState* ps = m_psocketstate;
  OsSocketHttp* ph = ps->posockethttp;
  if (ph == nullptr) return;
  // Ends a request of another thread and gives it up to 500 ms to finish; the 0 also clears the
  // cancelled mark.
  if (ph->ospeventDone.IsCreated()) HttpCancel(0);
  OsSyncSpinLock(&ps->u32HttpLock);
  const bool bBusy = ps->bHttpBusy;
  // Detached under the lock and only when idle. From here on HttpCancel finds NULL, so the rest
  // can be freed without the lock.
  if (!bBusy) ps->posockethttp = nullptr;
  OsSyncSpinUnlock(&ps->u32HttpLock);
  if (bBusy) {
    // Another thread's request still runs on it: leave the state to it.
    OSLOG(OS_LOG_ERROR, "event>>> HttpRequest still running while the socket closes...");
    // The state also stays counted in s_iLiveStates, so OsSocketHttpTerminateStatic leaves libcurl
    // up for the transfer still using it.
    return;
  }
  if (ph->pu8Reply != nullptr) OsMemFree(ph->pu8Reply, __FILE__, __LINE__, OS_LOG_MEM, true);
  ph->ospeventDone.Close();
  ph->ospeventError.Close();
  osp::CurlMultiDestroy(ph->pcurlmulti);
  delete ph;
  // Counted down last: once this reaches 0, libcurl may be shut down, so the multi handle must be
  // gone by then.
  --s_iLiveStates;
}

// ---------------------------------------------------------------------------
// The handle.

EOSSTS COsSocket::HttpRequest(const char* a_szUrl, const char* a_szVerb, const void* a_pvBody, uint32_t a_u32BodyLength,
                              void** a_ppvReply, int32_t* a_pi32ReplyLength, int32_t a_i32TimeoutMs,
                              void* /*a_pvUnused1*/, void* /*a_pvUnused2*/, int32_t* a_pi32Status) {
  COsSocketImpl* p = GetImpl();
  // Without an implementation object the answer is OS_STS_FAIL and the outputs are not touched.
  COSIMPL_OR_RETURN(p, OS_LOG_ERROR, "m_possocketimpl is null...", OS_STS_FAIL);
  return p->HttpRequest(a_szUrl, a_szVerb, a_pvBody, a_u32BodyLength, a_ppvReply, a_pi32ReplyLength, a_i32TimeoutMs,
                        a_pi32Status);
}

void COsSocket::HttpCancel(uint8_t a_u8Flag) {
  COsSocketImpl* p = GetImpl();
  COSIMPL_OR_RETURN(p, OS_LOG_ERROR, "m_possocketimpl is null...");
  // Called without waiting for a running HttpRequest, since ending that request from another
  // thread is its purpose.
  p->HttpCancel(a_u8Flag);
}
