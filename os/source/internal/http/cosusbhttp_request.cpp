// HTTP requests of the event channel: over TCP through the socket's HTTP
// client, over USB as frames on the scanner's bulk pipes, plus the opening
// and draining of those pipes, the traffic dump and the test request.
#include "internal/http/cosusbhttp_request.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "internal/http/cosusbhttp_impl.h"
#include "internal/http/cosusbhttp_util.h"
#include "os_coscfg.h"
#include "os_coscfgenv.h"
#include "os_coscfgprofile.h"
#include "os_cosfileio.h"
#include "os_cosfileops.h"
#include "os_cosjson.h"
#include "os_coslnk.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cossocket.h"
#include "os_cosstring.h"
#include "os_cossync.h"
#include "os_costhread.h"
#include "os_costime.h"
#include "os_cosusbdeviceconfig.h"
#include "os_cosusbhttp.h"
#include "os_cosusbvms.h"
#include "os_cosxmltext.h"
#include "osp_event.h"
#include "osp_stillimage.h"

namespace cosusbhttp {

namespace {

// Room for the request line and headers. UsbRequestText holds the complete text against it, so a
// GET whose text comes to 505 bytes is refused.
constexpr size_t kRoom = 504;
constexpr size_t kRawRoom = 65528;
// Counts the terminating NUL, so WriteRead can build a URL of at most 255 characters.
constexpr size_t kUrlSize = 256;

// The text room of a request of that method.
size_t RoomFor(const char* a_szMethod, size_t a_sizeBody) {
  // The body comes on top of the fixed room: a POST with a 100 byte body may have a text of 604
  // bytes, which leaves 504 for its request line and headers.
  if (std::strcmp(a_szMethod, "POST") == 0) return a_sizeBody + kRoom;
  if (std::strcmp(a_szMethod, "RAW") == 0) return a_sizeBody + kRawRoom;
  return kRoom;
}
// How long the answer of a request that gave up may still come: within this
// time a late answer is recognised and dropped; after it, answers still
// owed count as lost.
constexpr int64_t kLateGraceMs = 10000;

// A number for a new request whose answer comes through the list: the
// answers of requests that gave up long ago count as lost.
uint32_t RegisterRequest(COsUsbHttpImpl* a_p, bool a_bAwait) {
  // The two counters and the awaited number change together under this lock. HandOverSolicited
  // takes it too, so an answer cannot be counted between the check and the new number.
  OsSyncSpinLock(&a_p->m_lTagLock);
  // Answers are matched by their order alone, so one lost answer would shift the numbers of those
  // after it. With 7 sent and 5 read, and the last request given up more than 10 seconds ago, the
  // read count jumps to 7; the new request becomes 8 and the next answer counts as 8 too.
  if (a_p->m_u32AnswersRead.load() != a_p->m_u32RequestsSent.load() &&
      NowMs() - a_p->m_i64LastAbandonMs.load() > kLateGraceMs) {
    OSTRACE(OS_LOG_TRACE, "event>>> %u answers never came, forgotten",
            a_p->m_u32RequestsSent.load() - a_p->m_u32AnswersRead.load());
    a_p->m_u32AnswersRead = a_p->m_u32RequestsSent.load();
  }
  const uint32_t u32Tag = ++a_p->m_u32RequestsSent;
  // There is one slot for the awaited number. That is enough because WriteRead holds the write
  // lock from before this call until its answer is in or given up.
  if (a_bAwait) a_p->m_u32AwaitedTag = u32Tag;
  OsSyncSpinUnlock(&a_p->m_lTagLock);
  return u32Tag;
}

// The request's frame never went out: nothing is owed for it.
void UnregisterRequest(COsUsbHttpImpl* a_p, uint32_t a_u32Tag) {
  // Takes the number back, so the next request gets the same one. If number 8 never started, the
  // sent count returns to 7; left at 8, the next answer to arrive would be counted as the answer
  // to a request the scanner never saw.
  OsSyncSpinLock(&a_p->m_lTagLock);
  if (a_p->m_u32RequestsSent.load() == a_u32Tag) --a_p->m_u32RequestsSent;
  if (a_p->m_u32AwaitedTag.load() == a_u32Tag) a_p->m_u32AwaitedTag = 0;
  OsSyncSpinUnlock(&a_p->m_lTagLock);
}

// The request stops waiting: its answer, should it still come, is dropped.
void AbandonRequest(COsUsbHttpImpl* a_p, uint32_t a_u32Tag) {
  // The sent count stays as it is, unlike in UnregisterRequest: the answer may still arrive, and
  // it must use up this number instead of passing for the answer to the next request.
  OsSyncSpinLock(&a_p->m_lTagLock);
  if (a_p->m_u32AwaitedTag.load() == a_u32Tag) a_p->m_u32AwaitedTag = 0;
  // Restarts the grace time that RegisterRequest checks before it writes off missing answers.
  a_p->m_i64LastAbandonMs = NowMs();
  OsSyncSpinUnlock(&a_p->m_lTagLock);
}

// Takes the item of that number from the list: true with its status and a
// tracked copy of its text.
bool TakeItem(COsLnk* a_poslnk, uint32_t a_u32Tag, uint32_t* a_pu32Status, char** a_ppszText) {
  bool bFound = false;
  // The walk leaves through the Unlock below whether or not the item is found, which is why a
  // match breaks out of the loop and does not return.
  Item* pitem = static_cast<Item*>(a_poslnk->GetFirst("COsUsbHttp::WriteRead", __FILE__, __LINE__, true, false));
  for (; pitem != nullptr; pitem = static_cast<Item*>(a_poslnk->GetNext(pitem))) {
    if (pitem->u32Tag != a_u32Tag) continue;
    *a_pu32Status = pitem->u32Status;
    *a_ppszText = pitem->pszText;
    // The text now belongs to the caller, so the item must no longer point to it when it is
    // removed.
    pitem->pszText = nullptr;
    a_poslnk->Remove(pitem, false, false);
    bFound = true;
    break;
  }
  a_poslnk->Unlock();
  return bFound;
}

const char* CfgText(int32_t a_i32Tag) {
  // Gives an empty string, never null, when there is no configuration or no value, so that callers
  // can copy the result without a check.
  const char* sz = g_poscfg != nullptr ? g_poscfg->Get(OS_CFGSECTION_MAIN, a_i32Tag) : nullptr;
  return sz != nullptr ? sz : "";
}

// The PIN a buttons post carries goes only over TLS: on a plain connection
// its value is sent empty.
std::string WithoutPin(const char* a_pchBody, size_t a_sizeBody, bool* a_pbWithheld) {
  // Works on a copy; the caller's body keeps its PIN. The result can be shorter than a_sizeBody,
  // so the length to send must be taken from the returned string.
  std::string str(a_pchBody, a_sizeBody);
  *a_pbWithheld = false;
  static const char kKey[] = "\"SecurityPin\":\"";
  // Searches on from just behind each hit, so a body with several such keys has each value
  // emptied.
  for (size_t pos = str.find(kKey); pos != std::string::npos; pos = str.find(kKey, pos + 1)) {
    const size_t posValue = pos + sizeof(kKey) - 1;
    const size_t posEnd = str.find('"', posValue);
    // A value that is already empty, or that has no closing quote, is left alone and does not
    // count as withheld.
    if (posEnd == std::string::npos || posEnd == posValue) continue;
    // Removes what stands between the quotes and keeps the quotes, so the JSON stays well formed:
    // "SecurityPin":"1234" becomes "SecurityPin":"".
    str.erase(posValue, posEnd - posValue);
    *a_pbWithheld = true;
  }
  return str;
}

void GiveRequest(const COsUsbHttpImpl* a_p, const char* a_szMethod, const char* a_szUrl, const char* a_szBody) {
  // Without a trace function there is nobody to tell. A null body leaves out the body line, while
  // a null reply in GiveResponse is given as an empty one.
  if (a_p->m_pfnTrace == nullptr) return;
  GiveTrace(a_p, "\n>>> REQUEST BEGIN");
  GiveTrace(a_p, a_szMethod);
  GiveTrace(a_p, a_szUrl);
  if (a_szBody != nullptr) GiveTrace(a_p, a_szBody);
  GiveTrace(a_p, ">>> REQUEST END");
}

void GiveResponse(const COsUsbHttpImpl* a_p, const char* a_szReply) {
  if (a_p->m_pfnTrace == nullptr) return;
  GiveTrace(a_p, "\n>>> RESPONSE BEGIN");
  GiveTrace(a_p, a_szReply != nullptr ? a_szReply : "");
  GiveTrace(a_p, ">>> RESPONSE END");
}

}  // namespace

void MakeBaseUrl(COsUsbHttpImpl* a_p) {
  int32_t i32Level = OsCfgGetTlsSecurityLevel();
  const OsUsbFind& f = a_p->m_osusbfind;
  // Level 2 asks for TLS whatever the scanner reports, level 1 only when the found scanner's lTls
  // is 2, and any other level stays on plain HTTP. The two schemes take the host from different
  // fields of the find record.
  if (i32Level == 2 || (i32Level == 1 && f.lTls == 2)) {
    SStrPrintf(a_p->m_szBaseUrl, sizeof(a_p->m_szBaseUrl), "https://%s", f.szIpdns);
  } else {
    SStrPrintf(a_p->m_szBaseUrl, sizeof(a_p->m_szBaseUrl), "http://%s", f.szNetworkAddress);
  }
  OSTRACE(OS_LOG_TRACE, "event>>> server <%s>", a_p->m_szBaseUrl);
}

// The bulk packet sizes of USB: 512 bytes at 2.0 and 1024 at 3.0. Any other version value gets 64.
// SendUsbFrame needs the size to tell whether a frame ends on a packet boundary.
uint32_t MaxPacketSize(uint32_t a_u32UsbVersion) {
  if (a_u32UsbVersion == 0x200) return 512;
  if (a_u32UsbVersion == 0x300) return 1024;
  return 64;
}

// Polls for the lock so that a stop request can end the wait. The constructor may return without
// the lock, so the caller has to ask Held() before it writes.
WriteLock::WriteLock(COsUsbHttpImpl* a_p, int32_t a_i32TimeoutMs) : m_p(a_p) {
  const int64_t i64End = NowMs() + a_i32TimeoutMs;
  while (OsSyncSpinLockNoWait(&m_p->m_lWriteLock) != OS_STS_SUCCESS) {
    // A timeout of 0 gives up after the first failed try; a negative one waits until the lock is
    // free or the channel stops.
    if (m_p->m_bStopping || (a_i32TimeoutMs >= 0 && NowMs() >= i64End)) return;
    OsSleep(1);
  }
  m_bHeld = true;
}

WriteLock::~WriteLock() {
  // A lock that was not obtained belongs to another writer at this point, and releasing it would
  // let two requests onto the pipe.
  if (m_bHeld) OsSyncSpinUnlock(&m_p->m_lWriteLock);
}

// Starts the write, waits for its completion and collects the result. The outcome tells the caller
// how far it came: after kStartFailed nothing went out, after the other failures part or all of
// the data may have.
WriteOutcome WritePipe(COsUsbHttpImpl* a_p, const void* a_pvData, uint32_t a_u32Length, int32_t a_i32TimeoutMs,
                       uint32_t* a_pu32Error) {
  *a_pu32Error = 0;
  osp::StiFile* pfile = a_p->m_hBulkoutinterrupt;
  if (pfile == nullptr) {
    *a_pu32Error = osp::kStiErrorInvalidHandle;
    return WriteOutcome::kStartFailed;
  }
  uint32_t u32Error = osp::StiStartWrite(pfile, a_pvData, a_u32Length);
  // A write that succeeds at once takes the same path as a pending one; its completion is still
  // waited for and its result still collected.
  if (u32Error != osp::kStiErrorIoPending && u32Error != osp::kStiErrorSuccess) {
    *a_pu32Error = u32Error;
    return WriteOutcome::kStartFailed;
  }
  const int iFd = osp::StiCompletionFd(pfile);
  const int iWait = osp::WaitReadable(&iFd, 1, a_i32TimeoutMs < 0 ? -1 : a_i32TimeoutMs);
  uint32_t u32Done = 0;
  if (iWait != 0) {
    // The cancelled write is collected before returning because a_pvData belongs to the caller,
    // who may free it right afterwards. The result itself no longer matters here.
    osp::StiCancel(pfile);
    osp::StiGetResult(pfile, &u32Done, true, nullptr);
    // The value -1 from the wait means that the time ran out; any other value but 0 counts as a
    // failed wait.
    return iWait == -1 ? WriteOutcome::kTimeout : WriteOutcome::kWaitFailed;
  }
  u32Error = osp::StiGetResult(pfile, &u32Done, false, nullptr);
  if (u32Error != osp::kStiErrorSuccess) {
    *a_pu32Error = u32Error;
    return WriteOutcome::kResultFailed;
  }
  return WriteOutcome::kDone;
}

void DumpFrame(const COsUsbHttpImpl* a_p, bool a_bSend, const void* a_pvData, uint32_t a_u32Length) {
  // Off unless configured, since the default is 0.
  if (CfgNumber(OS_CFGTAG_FORCEUSBEVENTDUMP, 0) == 0) return;
  // A frame without text behind its header has nothing to mask and is dumped as it came, null data
  // included.
  if (a_pvData == nullptr || a_u32Length <= sizeof(OsUsbHttpHeader)) {
    COsUsbHttp::DumpTraffic(a_bSend, a_p->m_osusbfind.szSerialNumber, a_pvData, a_u32Length);
    return;
  }
  // The header as it went, the text with the secrets masked.
  const uint8_t* pu8 = static_cast<const uint8_t*>(a_pvData);
  std::string str(reinterpret_cast<const char*>(pu8), sizeof(OsUsbHttpHeader));
  // The text is taken up to its first NUL but never beyond the frame's length, so a frame without
  // a terminator is not read past its end. The dump can therefore be shorter than the frame.
  str += Masked(
      a_p, reinterpret_cast<const char*>(pu8) + sizeof(OsUsbHttpHeader),
      strnlen(reinterpret_cast<const char*>(pu8) + sizeof(OsUsbHttpHeader), a_u32Length - sizeof(OsUsbHttpHeader)));
  COsUsbHttp::DumpTraffic(a_bSend, a_p->m_osusbfind.szSerialNumber, str.data(), static_cast<uint32_t>(str.size()));
}

// Reads the two counters without the lock, so the result is a snapshot that may be outdated as
// soon as it is returned.
bool AnswersOwed(const COsUsbHttpImpl* a_p) { return a_p->m_u32AnswersRead.load() < a_p->m_u32RequestsSent.load(); }

void HandOverSolicited(COsUsbHttpImpl* a_p, uint32_t a_u32Status, const char* a_szText) {
  OsSyncSpinLock(&a_p->m_lTagLock);
  uint32_t u32Tag = 0;
  // An answer gets the next number in order. With 8 sent, 6 read and 8 awaited, the first answer
  // becomes 7 and is dropped, the second becomes 8 and goes to the list. If nothing is owed, the
  // number stays 0 and the counter does not move.
  if (a_p->m_u32AnswersRead.load() < a_p->m_u32RequestsSent.load()) u32Tag = ++a_p->m_u32AnswersRead;
  const bool bAwaited = u32Tag != 0 && u32Tag == a_p->m_u32AwaitedTag.load();
  bool bAdded = false;
  // Whatever its status: the request has its answer (as over TCP), and a
  // DELETE answered 404 is done rather than timed out.
  if (bAwaited && a_p->m_poslnkSolicited != nullptr) {
    // The item is added while the tag lock is held. AbandonRequest takes the same lock, so once it
    // returns, the answer is either in the list already or will not be put there.
    Item item = {};
    item.u32Status = a_u32Status;
    item.u32Tag = u32Tag;
    item.pszText = OsStrDup(a_szText != nullptr ? a_szText : "", __FILE__, __LINE__, 0, 0);
    bAdded = item.pszText != nullptr && a_p->m_poslnkSolicited->Add(&item);
    if (!bAdded) {
      OSLOG(OS_LOG_ERROR, "event>>> COsUsbHttp::ReadUsb: Add solicited...<%s>", Masked(a_p, a_szText).c_str());
      // The text passes to the list only when Add succeeds; otherwise it still belongs to this
      // method and is freed here.
      if (item.pszText != nullptr) OsMemFree(item.pszText, __FILE__, __LINE__, OS_LOG_MEM, true);
    }
  }
  OsSyncSpinUnlock(&a_p->m_lTagLock);
  if (!bAdded) {
    OSTRACE(OS_LOG_TRACE, "event>>> rsp <dropped> answer %u has no request waiting for it", u32Tag);
  }
}

}  // namespace cosusbhttp

using cosusbhttp::CfgNumber;
using cosusbhttp::Masked;

namespace {

// The request's URL below the channel's base; false, logged, when it does
// not fit.
bool MakeUrl(COsUsbHttpImpl* p, const char* a_szPath, char* a_szUrl, size_t a_sizeUrl) {
  // Built on the first request over the network and then kept, so a later change of the TLS level
  // does not alter the base of a running channel.
  if (p->m_possocket != nullptr && p->m_szBaseUrl[0] == '\0') cosusbhttp::MakeBaseUrl(p);
  const char* szBase = p->m_szBaseUrl[0] != '\0' ? p->m_szBaseUrl : "http://usb";
  if (SStrPrintf(a_szUrl, a_sizeUrl, "%s/%s", szBase, a_szPath) < 0 ||
      std::strlen(szBase) + 1 + std::strlen(a_szPath) >= a_sizeUrl) {
    OSLOG(OS_LOG_ERROR, "event>>> req <url too long> <%s>", Masked(p, a_szPath).c_str());
    return false;
  }
  return true;
}

// The request through the socket's HTTP client. The security PIN goes over
// TLS only.
EOSSTS RequestOverNetwork(COsUsbHttpImpl* p, const char* a_szMethod, const char* a_szUrl, const char* a_szBody,
                          size_t a_sizeBody, char** a_ppszReply, int32_t* a_pi32ReplyLength, int32_t a_i32TimeoutMs,
                          uint32_t* a_pu32HttpStatus) {
  std::string strBody = a_sizeBody != 0 ? std::string(a_szBody, a_sizeBody) : std::string();
  // The scheme of the finished URL decides, so the check follows the connection actually used and
  // not the configured level.
  const bool bTls = std::strncmp(a_szUrl, "https://", 8) == 0;
  if (!bTls && a_sizeBody != 0) {
    bool bWithheld = false;
    strBody = cosusbhttp::WithoutPin(a_szBody, a_sizeBody, &bWithheld);
    if (bWithheld) OSLOG(OS_LOG_ERROR, "event>>> SecurityPin not sent: the connection is not TLS <%s>", a_szUrl);
  }
  const std::string strMaskedUrl = Masked(p, a_szUrl);
  const std::string strMaskedBody = Masked(p, strBody.c_str());
  cosusbhttp::GiveRequest(p, a_szMethod, a_szUrl, a_sizeBody != 0 ? strBody.c_str() : nullptr);
  if (a_sizeBody != 0) {
    OSTRACE(OS_LOG_TRACE, "event>>> req <%s> <%s> <%d> <%s>", a_szMethod, strMaskedUrl.c_str(), a_i32TimeoutMs,
            strMaskedBody.c_str());
  } else {
    OSTRACE(OS_LOG_TRACE, "event>>> req <%s> <%s> <%d>", a_szMethod, strMaskedUrl.c_str(), a_i32TimeoutMs);
  }
  // The cancel comes before this request's own HttpRequest call, so it is not aimed at the DELETE
  // itself.
  if (std::strcmp(a_szMethod, "DELETE") == 0) p->m_possocket->HttpCancel(0);
  void* pvReply = nullptr;
  int32_t i32Length = 0;
  int32_t i32Status = 0;
  const EOSSTS eossts = p->m_possocket->HttpRequest(a_szUrl, a_szMethod, a_sizeBody != 0 ? strBody.data() : nullptr,
                                                    static_cast<uint32_t>(strBody.size()), &pvReply, &i32Length,
                                                    a_i32TimeoutMs, nullptr, nullptr, &i32Status);
  // Handed out before the result is checked, so the caller gets the status of a failed request
  // too. Reply and length are set on success only.
  if (a_pu32HttpStatus != nullptr) *a_pu32HttpStatus = static_cast<uint32_t>(i32Status);
  if (eossts != OS_STS_SUCCESS) {
    // On failure the reply is freed here and the caller's pointer stays null, as WriteRead left
    // it.
    if (pvReply != nullptr) OsMemFree(pvReply, __FILE__, __LINE__, OS_LOG_MEM, true);
    return eossts;
  }
  const char* szReply = pvReply != nullptr ? static_cast<const char*>(pvReply) : "";
  cosusbhttp::GiveResponse(p, szReply);
  OSTRACE(OS_LOG_TRACE, "event>>> rsp <%d> <%s>", 0, Masked(p, szReply).c_str());
  if (a_pi32ReplyLength != nullptr) *a_pi32ReplyLength = pvReply != nullptr ? i32Length : 0;
  // The reply's memory passes to the caller, who frees it with OsMemFree as HttpTest does. If the
  // caller wanted no text, it is freed here.
  if (a_ppszReply != nullptr && pvReply != nullptr) {
    *a_ppszReply = static_cast<char*>(pvReply);
  } else if (pvReply != nullptr) {
    OsMemFree(pvReply, __FILE__, __LINE__, OS_LOG_MEM, true);
  }
  return OS_STS_SUCCESS;
}

// The HTTP text of a request over USB and the frame kind it goes in; false,
// logged, for a method the channel does not know or a text too long.
bool UsbRequestText(const char* a_szMethod, const char* a_szUrl, const char* a_szPath, const char* a_szBody,
                    size_t a_sizeBody, uint8_t* a_pu8Kind, std::string* a_pstrText) {
  const bool bRaw = std::strcmp(a_szMethod, "RAW") == 0;
  std::string& strText = *a_pstrText;
  *a_pu8Kind = OS_USBHTTP_KIND_REQUEST;
  const size_t sizeRoom = cosusbhttp::RoomFor(a_szMethod, a_sizeBody);
  if (std::strcmp(a_szMethod, "GET") == 0) {
    strText = std::string("GET ") + a_szUrl + " HTTP/1.1\r\nHost: USB\r\n\r\n";
  } else if (std::strcmp(a_szMethod, "DELETE") == 0) {
    *a_pu8Kind = OS_USBHTTP_KIND_DELETE;
    strText = std::string("DELETE ") + a_szUrl + " HTTP/1.1\r\nHost: USB\r\nAccept: text/html, */*; q=0.01\r\n\r\n";
  } else if (std::strcmp(a_szMethod, "POST") == 0) {
    // Content-Length must be the exact number of bytes appended below, which is why both use
    // a_sizeBody. A POST without a body still carries the header, with 0.
    strText = std::string("POST ") + a_szUrl +
              " HTTP/1.1\r\nHost: USB\r\nContent-Length: " + std::to_string(a_sizeBody) +
              "\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n";
    if (a_sizeBody != 0) strText.append(a_szBody, a_sizeBody);
  } else if (bRaw) {
    // For RAW the path is no path but the complete text of the request, sent as it stands. Its
    // body is appended only when that text starts with POST.
    strText = a_szPath;
    if (a_sizeBody != 0 && std::strncmp(a_szPath, "POST", 4) == 0) strText.append(a_szBody, a_sizeBody);
  } else {
    OSLOG(OS_LOG_ERROR, "unrecognized method...<%s>", a_szMethod);
    return false;
  }
  // The text is checked once it is complete, before a frame is built, a number given out or the
  // pipe touched.
  if (strText.size() > sizeRoom) {
    OSLOG(OS_LOG_ERROR, "event>>> req <too long> %u bytes", static_cast<unsigned>(strText.size()));
    return false;
  }
  return true;
}

// The frame: its header, then the text.
std::vector<char> UsbFrame(uint8_t a_u8Kind, const std::string& a_strText) {
  std::vector<char> vecFrame;
  const uint32_t u32Total = static_cast<uint32_t>(a_strText.size() + sizeof(OsUsbHttpHeader));
  // The byte beyond the total stays zero and is not sent. It ends the text with a NUL for anything
  // that reads the frame as a string.
  vecFrame.resize(u32Total + 1);
  OsUsbHttpHeader header = {};
  // The length in the header includes the header itself, so a text of 100 bytes gives 100 plus the
  // header's size.
  header.u32TotalLength = u32Total;  // little-endian on every platform this runs on
  header.u8Kind = a_u8Kind;
  std::memcpy(vecFrame.data(), &header, sizeof(header));
  std::memcpy(vecFrame.data() + sizeof(header), a_strText.data(), a_strText.size());
  return vecFrame;
}

void TraceUsbRequest(COsUsbHttpImpl* p, const char* a_szMethod, const char* a_szUrl, const std::string& a_strText,
                     uint32_t a_u32Total, uint8_t a_u8Kind, int32_t a_i32TimeoutMs) {
  // WriteRead calls this with the write lock held, so the traces of two USB requests appear in the
  // order in which they use the pipe.
  const std::string strMaskedText = Masked(p, a_strText.c_str());
  OSTRACE(OS_LOG_TRACE, "event>>> req usb header=(%u,%u)", a_u32Total, unsigned(a_u8Kind));
  if (p->m_pfnTrace != nullptr) {
    cosusbhttp::GiveTrace(p, "\n>>> REQUEST BEGIN");
    cosusbhttp::GiveTrace(p, a_strText.c_str());
    cosusbhttp::GiveTrace(p, ">>> REQUEST END");
  }
  OSTRACE(OS_LOG_TRACE, "event>>> req <%s> <%s> <%d>", a_szMethod, Masked(p, a_szUrl).c_str(), a_i32TimeoutMs);
  OSTRACE(OS_LOG_TRACE, "event>>> usb <%s>", strMaskedText.c_str());
}

// Writes the frame, and the empty packet that ends a frame of whole
// packets. A request whose write fails gives up its number.
EOSSTS SendUsbFrame(COsUsbHttpImpl* p, const std::vector<char>& a_vecFrame, uint32_t a_u32Total, int32_t a_i32TimeoutMs,
                    uint32_t a_u32Tag) {
  // Dumped before the write, so a frame that fails to go out is in the dump as well.
  cosusbhttp::DumpFrame(p, true, a_vecFrame.data(), a_u32Total);
  uint32_t u32Error = 0;
  const cosusbhttp::WriteOutcome outcome =
      cosusbhttp::WritePipe(p, a_vecFrame.data(), a_u32Total, a_i32TimeoutMs, &u32Error);
  if (outcome != cosusbhttp::WriteOutcome::kDone) {
    // The number 0 stands for a request whose answer the Monitor thread reads itself; it was never
    // registered and has nothing to give back.
    if (a_u32Tag != 0) {
      // Only a write that never started may return its number. After a timeout or a failed result
      // the scanner may have received the frame and may answer it, so the number stays owed.
      if (outcome == cosusbhttp::WriteOutcome::kStartFailed) {
        cosusbhttp::UnregisterRequest(p, a_u32Tag);
      } else {
        cosusbhttp::AbandonRequest(p, a_u32Tag);
      }
    }
    switch (outcome) {
      case cosusbhttp::WriteOutcome::kStartFailed:
        OSLOG(OS_LOG_ERROR, "event>>> rsp <writefile failed>...%u", u32Error);
        // A scanner that is gone is reported as offline, which lets the caller tell it from an
        // ordinary write error.
        return u32Error == osp::kStiErrorDeviceNotConnected ? OS_STS_OFFLINE : OS_STS_FAIL;
      case cosusbhttp::WriteOutcome::kTimeout:
        OSLOG(OS_LOG_ERROR, "event>>> rsp <waitforsingleobject timeout>");
        return OS_STS_TIMEOUT;
      case cosusbhttp::WriteOutcome::kWaitFailed:
        OSLOG(OS_LOG_ERROR, "event>>> rsp <waitforsingleobject failed>");
        return OS_STS_FAIL;
      default:
        OSLOG(OS_LOG_ERROR, "event>>> rsp <getoverlappedresult failed>...%u", u32Error);
        return u32Error == osp::kStiErrorDeviceNotConnected ? OS_STS_OFFLINE : OS_STS_FAIL;
    }
  }
  const uint32_t u32MaxPacket = cosusbhttp::MaxPacketSize(p->m_osusbfind.eosusbversion);
  // A bulk transfer ends with a packet shorter than the maximum. At 512 bytes a packet, a frame of
  // 1000 ends with one of 488, but a frame of 1024 fills two packets exactly, and the scanner
  // would go on waiting for more without the empty one.
  if (a_u32Total != 0 && a_u32Total % u32MaxPacket == 0) {
    OSTRACE(OS_LOG_TRACE, "event>>> sending a termination packet...%u", a_u32Total);
    const cosusbhttp::WriteOutcome outcomeZlp =
        cosusbhttp::WritePipe(p, a_vecFrame.data(), 0, a_i32TimeoutMs, &u32Error);
    if (outcomeZlp != cosusbhttp::WriteOutcome::kDone) {
      // The frame itself has already gone out, so its answer may still come. The request is
      // therefore abandoned even when the empty write did not start.
      if (a_u32Tag != 0) cosusbhttp::AbandonRequest(p, a_u32Tag);
      OSLOG(OS_LOG_ERROR,
            "event>>> sending a termination packet failed...speedenum=%d datalen=%u termresult=%d %u %u %u",
            int(p->m_osusbfind.eosusbversion), a_u32Total, 0, u32Error, unsigned(outcomeZlp), 0u);
      return OS_STS_FAIL;
    }
  }
  return OS_STS_SUCCESS;
}

// Waits for the numbered answer the Monitor thread hands over through the
// list; gives the request up when it does not come in time.
EOSSTS AwaitListedAnswer(COsUsbHttpImpl* p, uint32_t a_u32Tag, char** a_ppszReply, int32_t* a_pi32ReplyLength,
                         int32_t a_i32TimeoutMs, uint32_t* a_pu32HttpStatus) {
  const int64_t i64End = cosusbhttp::NowMs() + a_i32TimeoutMs;
  uint32_t u32Status = 0;
  char* pszText = nullptr;
  bool bTaken = false;
  for (;;) {
    // The list is looked at before the time, so an answer that came during the last sleep is still
    // taken, and a timeout of 0 still gets one look.
    if (p->m_poslnkSolicited != nullptr && cosusbhttp::TakeItem(p->m_poslnkSolicited, a_u32Tag, &u32Status, &pszText)) {
      bTaken = true;
      break;
    }
    // A negative timeout waits until the channel stops. Stopping is reported as a timeout below.
    if (p->m_bStopping || (a_i32TimeoutMs >= 0 && cosusbhttp::NowMs() >= i64End)) break;
    OsSleep(20);
  }
  if (!bTaken) {
    // Giving up must come before the second look at the list. After it no answer to this number
    // can be added, so one look is enough; the other way round, an answer arriving in between
    // would stay in the list for good.
    cosusbhttp::AbandonRequest(p, a_u32Tag);
    // An answer handed over while giving up goes with the request.
    if (p->m_poslnkSolicited != nullptr && cosusbhttp::TakeItem(p->m_poslnkSolicited, a_u32Tag, &u32Status, &pszText)) {
      OsMemFree(pszText, __FILE__, __LINE__, OS_LOG_MEM, true);
    }
    OSLOG(OS_LOG_ERROR, "Timeout waiting for event reply on USB...");
    return OS_STS_TIMEOUT;
  }
  if (a_pu32HttpStatus != nullptr) *a_pu32HttpStatus = u32Status;
  // The length is counted up to the first NUL of the text.
  if (a_pi32ReplyLength != nullptr) *a_pi32ReplyLength = static_cast<int32_t>(std::strlen(pszText));
  if (a_ppszReply != nullptr) {
    *a_ppszReply = pszText;
    pszText = nullptr;
  }
  if (pszText != nullptr) OsMemFree(pszText, __FILE__, __LINE__, OS_LOG_MEM, true);
  return OS_STS_SUCCESS;
}

}  // namespace

EOSSTS COsUsbHttp::WriteRead(const char* a_szMethod, const char* a_szPath, const char* a_szBody,
                             int32_t a_i32BodyLength, char** a_ppszReply, int32_t* a_pi32ReplyLength,
                             int32_t a_i32TimeoutMs, uint8_t a_bErrorReturn, uint32_t* a_pu32HttpStatus,
                             uint8_t a_bWholeReply) {
  COsUsbHttpImpl* p = m_posusbhttpimpl;
  if (p == nullptr || a_szMethod == nullptr || a_szPath == nullptr) return OS_STS_FAIL;
  // Cleared before anything can fail below, so after an error the caller finds no stale reply to
  // read or free.
  if (a_ppszReply != nullptr) *a_ppszReply = nullptr;
  if (a_pi32ReplyLength != nullptr) *a_pi32ReplyLength = 0;
  // A body needs both a pointer and a positive length; a null pointer, a zero or a negative length
  // means no body.
  const size_t sizeBody = a_szBody == nullptr ? 0 : a_i32BodyLength > 0 ? size_t(a_i32BodyLength) : 0;
  const bool bRaw = std::strcmp(a_szMethod, "RAW") == 0;

  char szUrl[cosusbhttp::kUrlSize] = {};
  if (!bRaw && !MakeUrl(p, a_szPath, szUrl, sizeof(szUrl))) return OS_STS_FAIL;

  if (p->m_possocket != nullptr) {
    return RequestOverNetwork(p, a_szMethod, szUrl, a_szBody, sizeBody, a_ppszReply, a_pi32ReplyLength, a_i32TimeoutMs,
                              a_pu32HttpStatus);
  }

  // Over USB, while the monitor has the scanner.
  if (p->m_posthreadMonitor == nullptr) return OS_STS_FAIL;
  // Read once, so that the status tested is also the status returned. The Monitor thread may
  // change it at any moment.
  const int32_t lMonitorStatus = p->m_lMonitorStatus.load();
  if (lMonitorStatus != OS_STS_SUCCESS) return static_cast<EOSSTS>(lMonitorStatus);

  uint8_t u8Kind = OS_USBHTTP_KIND_REQUEST;
  std::string strText;
  // Text and frame are made before the lock is taken, so a request that cannot be sent does not
  // hold up the others.
  if (!UsbRequestText(a_szMethod, szUrl, a_szPath, a_szBody, sizeBody, &u8Kind, &strText)) return OS_STS_FAIL;
  const uint32_t u32Total = static_cast<uint32_t>(strText.size() + sizeof(OsUsbHttpHeader));
  const std::vector<char> vecFrame = UsbFrame(u8Kind, strText);

  // One writer on the pipe from its write until its answer is in; a DELETE
  // too, so that no two requests ever share the pipe.
  cosusbhttp::WriteLock writelock(p, a_i32TimeoutMs);
  // The lock is released when the function returns, on error paths too. The timeout applies to
  // each stage anew: with 5000 ms, a numbered request may wait up to 5 seconds each for the lock,
  // the write, the empty packet and the answer.
  if (!writelock.Held()) {
    OSLOG(OS_LOG_ERROR, "event>>> rsp <write lock busy> %s not sent", a_szMethod);
    return p->m_bStopping ? OS_STS_CANCEL : OS_STS_TIMEOUT;
  }
  TraceUsbRequest(p, a_szMethod, szUrl, strText, u32Total, u8Kind, a_i32TimeoutMs);

  const bool bWantReply = a_ppszReply != nullptr || a_pi32ReplyLength != nullptr;
  // The Monitor thread is the one that fills the list. If it waited there for its own request,
  // nobody would hand the answer over, so it reads the pipe directly instead.
  const bool bOnMonitor = p->m_u64MonitorThreadId.load() != 0 && OsGetCurrentThreadId() == p->m_u64MonitorThreadId;
  // An answer that the Monitor thread does not read at once comes through
  // the list, numbered.
  const uint32_t u32Tag = (bOnMonitor && bWantReply) ? 0 : cosusbhttp::RegisterRequest(p, bWantReply);

  const EOSSTS eosstsSent = SendUsbFrame(p, vecFrame, u32Total, a_i32TimeoutMs, u32Tag);
  if (eosstsSent != OS_STS_SUCCESS) return eosstsSent;
  // The number of such a request stays owed though nobody awaits it: when its answer comes,
  // HandOverSolicited counts it and drops it.
  if (!bWantReply) return OS_STS_SUCCESS;

  if (bOnMonitor) {
    // The answer is read here and now, on the thread that owns the reading. The flags for error
    // returns and whole replies take effect on this path only.
    const EOSSTS eossts = ReadUsb(nullptr, a_ppszReply, a_pi32ReplyLength, a_i32TimeoutMs, 1, a_bErrorReturn, u8Kind,
                                  a_bWholeReply, a_pu32HttpStatus);
    if (eossts != OS_STS_SUCCESS) {
      OSTRACE(OS_LOG_TRACE, "event>>> rsp <%d> <%s>", int(eossts),
              a_ppszReply != nullptr && *a_ppszReply != nullptr ? Masked(p, *a_ppszReply).c_str() : "error");
      return eossts;
    }
  } else {
    const EOSSTS eossts =
        AwaitListedAnswer(p, u32Tag, a_ppszReply, a_pi32ReplyLength, a_i32TimeoutMs, a_pu32HttpStatus);
    if (eossts != OS_STS_SUCCESS) return eossts;
  }
  const char* szReply = a_ppszReply != nullptr && *a_ppszReply != nullptr ? *a_ppszReply : "";
  cosusbhttp::GiveResponse(p, szReply);
  OSTRACE(OS_LOG_TRACE, "event>>> rsp <%d> <%s>", 0, Masked(p, szReply).c_str());
  return OS_STS_SUCCESS;
}

namespace {

// The decimal endpoint number of the first <endpoint> element behind the
// pipe's name in a device configuration; 0 without one.
uint32_t EndpointAfter(const char* a_szConfig, const char* a_szPipe) {
  // The search for the element starts at the pipe's name, so the endpoints of pipes listed before
  // it are passed over. A value that is not a number also gives 0, which UsbOpen treats as
  // missing.
  const char* sz = std::strstr(a_szConfig, a_szPipe);
  if (sz == nullptr) return 0;
  char szValue[32] = {};
  if (!OsXmlGetTagData(sz, "<endpoint>", "</endpoint>", szValue, sizeof(szValue), 1, 0)) return 0;
  return static_cast<uint32_t>(std::strtoul(szValue, nullptr, 10));
}

void SetPipeName(char16_t* a_wszOut, size_t a_sizeOut, const std::string& a_str) {
  size_t i = 0;
  // The size counts characters, not bytes, and must be at least 1. A longer name is cut, and the
  // result is always terminated.
  for (; i + 1 < a_sizeOut && i < a_str.size(); ++i) a_wszOut[i] = static_cast<char16_t>(a_str[i]);
  a_wszOut[i] = u'\0';
}

// Opens one pipe file and, unless ForceUsbReset is 0, clears its halt.
osp::StiFile* OpenPipe(const std::string& a_strName, const char* a_szWhich) {
  osp::StiFile* pfile = nullptr;
  const uint32_t u32Error = osp::StiOpen(a_strName.c_str(), &pfile);
  if (u32Error != osp::kStiErrorSuccess) {
    OSLOG(OS_LOG_ERROR, "event>>> CreateFileW failed...<%s> %u", a_strName.c_str(), u32Error);
    return nullptr;
  }
  if (CfgNumber(OS_CFGTAG_FORCEUSBRESET, 1) != 0) {
    OSTRACE(OS_LOG_TRACE, "event>>> DeviceIoControl(IOCTL_RESET_PIPE)");
    const uint32_t u32One = 1;
    uint32_t u32Returned = 0;
    // A failed reset is logged and the pipe is used all the same; only a failed open makes the
    // result null.
    if (osp::StiDeviceIoControl(pfile, osp::kStiIoctlResetPipe, &u32One, sizeof(u32One), nullptr, 0, &u32Returned) !=
        osp::kStiErrorSuccess) {
      OSLOG(OS_LOG_ERROR, "event>>> DeviceIoControl(IOCTL_RESET_PIPE) failed...");
    }
  } else {
    OSTRACE(OS_LOG_TRACE, "event>>> DeviceIoControl(IOCTL_RESET_PIPE) disabled for %s", a_szWhich);
  }
  return pfile;
}

}  // namespace

EOSSTS COsUsbHttp::UsbOpen() {
  COsUsbHttpImpl* p = m_posusbhttpimpl;
  if (p == nullptr) return OS_STS_FAIL;
  uint32_t u32In = 0;
  uint32_t u32Out = 0;
  // An endpoint text handed to the start serves once; a test folder without
  // one stands for the usual endpoint 3.
  if (p->m_szEndpoint[0] != '\0') {
    u32In = EndpointAfter(p->m_szEndpoint, "OS_USBPIPE_BULKINTERRUPT");
    u32Out = EndpointAfter(p->m_szEndpoint, "OS_USBPIPE_BULKOUTINTERRUPT");
    p->m_szEndpoint[0] = '\0';
  } else if (p->m_szTestFolder[0] != '\0') {
    u32In = 3;
    u32Out = 3;
  } else {
    char* szConfig = OsUsbDeviceConfig(nullptr, false, nullptr);
    if (szConfig == nullptr) {
      OSLOG(OS_LOG_ERROR, "usbpnp>>> OsMemAlloc failed...");
      return OS_STS_FAIL;
    }
    u32In = EndpointAfter(szConfig, "OS_USBPIPE_BULKINTERRUPT");
    u32Out = EndpointAfter(szConfig, "OS_USBPIPE_BULKOUTINTERRUPT");
    OsMemFree(szConfig, __FILE__, __LINE__, OS_LOG_MEM, true);
  }
  // Both directions are needed, one to send requests and one to read answers and events.
  if (u32In == 0 || u32Out == 0) {
    OSLOG(OS_LOG_ERROR, "missing interrupt info...<%u,%u>", u32In, u32Out);
    return OS_STS_FAIL;
  }

  const std::string strDevice = p->m_osusbfind.szDevicefilename;
  osp::StiFile* pfileDevice = nullptr;
  // The device file serves to ask for the pipe layout and to set the timeouts, and is closed again
  // on each way out. The pipes are opened as files of their own and stay open until UsbClose.
  if (osp::StiOpen(strDevice.c_str(), &pfileDevice) != osp::kStiErrorSuccess) {
    OSLOG(OS_LOG_ERROR, "CreateFileW failed...<%s>", strDevice.c_str());
    return OS_STS_FAIL;
  }
  OSTRACE(OS_LOG_TRACE, "event>>> CreateFile(%s)", strDevice.c_str());
  osp::StiPipeConfiguration config = {};
  uint32_t u32Returned = 0;
  if (osp::StiDeviceIoControl(pfileDevice, osp::kStiIoctlGetPipeConfiguration, nullptr, 0, &config, sizeof(config),
                              &u32Returned) != osp::kStiErrorSuccess) {
    OSLOG(OS_LOG_ERROR, "DeviceIoControl(IOCTL_GET_PIPE_CONFIGURATION) failed...<%s>", strDevice.c_str());
    osp::StiClose(pfileDevice);
    return OS_STS_FAIL;
  }
  OSTRACE(OS_LOG_TRACE, "event>>> DeviceIoControl(IOCTL_GET_PIPE_CONFIGURATION)...%u", config.u32NumberOfPipes);
  // Bounded by the array's size as well as by the count the driver reports, so a larger count
  // cannot lead past the array.
  for (uint32_t i = 0; i < config.u32NumberOfPipes && i < osp::kStiMaxPipes; ++i) {
    const std::string strPipe = strDevice + "\\" + std::to_string(i);
    const uint8_t u8Address = config.apipeinfo[i].u8EndpointAddress;
    // In a USB endpoint address, bit 7 marks the direction towards the host: endpoint 3 is 0x83
    // for reading and 0x03 for writing. The null check makes the first match count.
    if (u8Address == 0x80 + u32In && p->m_hBulkinterrupt == nullptr) {
      p->m_hBulkinterrupt = OpenPipe(strPipe, "bulkinterrupt");
      if (p->m_hBulkinterrupt == nullptr) break;
      SetPipeName(p->m_wszPipeName, sizeof(p->m_wszPipeName) / sizeof(p->m_wszPipeName[0]), strPipe);
    } else if (u8Address == u32Out && p->m_hBulkoutinterrupt == nullptr) {
      p->m_hBulkoutinterrupt = OpenPipe(strPipe, "bulkoutinterrupt");
    }
  }
  osp::StiTimeout timeout = {};
  // The settings are in milliseconds, the driver's timeouts in seconds: 35000 becomes 35 and 10000
  // becomes 10. A remainder is cut off, so 1500 gives 1.
  timeout.u32TimeoutRead = static_cast<uint32_t>(CfgNumber(OS_CFGTAG_FORCEHTTPEVENTTIMEOUTGETEVENT, 35000) / 1000);
  timeout.u32TimeoutWrite = static_cast<uint32_t>(CfgNumber(OS_CFGTAG_FORCEHTTPEVENTTIMEOUTFILTERSET, 10000) / 1000);
  OSTRACE(OS_LOG_TRACE, "event>>> DeviceIoControl(IOCTL_SET_TIMEOUT) read=%u write=%u", timeout.u32TimeoutRead,
          timeout.u32TimeoutWrite);
  if (osp::StiDeviceIoControl(pfileDevice, osp::kStiIoctlSetTimeout, &timeout, sizeof(timeout), nullptr, 0,
                              &u32Returned) != osp::kStiErrorSuccess) {
    OSLOG(OS_LOG_ERROR, "DeviceIoControl(IOCTL_SET_TIMEOUT) failed...");
  }
  if (p->m_hBulkinterrupt == nullptr || p->m_hBulkoutinterrupt == nullptr) {
    OSLOG(OS_LOG_ERROR, "Missing one or more pipes...");
    osp::StiClose(pfileDevice);
    // One pipe may have been opened although the other was not; UsbClose closes whichever is
    // there.
    UsbClose();
    return OS_STS_FAIL;
  }
  osp::StiClose(pfileDevice);
  // The events come last, when both pipes are open. If either cannot be created, the pipes are
  // closed again, so a failed open leaves nothing behind.
  if (!p->m_hEventStop.Create(true, false) || !p->m_hEventWake.Create(false, false)) {
    OSLOG(OS_LOG_ERROR, "CreateEventW failed...");
    UsbClose();
    return OS_STS_FAIL;
  }
  return OS_STS_SUCCESS;
}

void COsUsbHttp::UsbClose() {
  COsUsbHttpImpl* p = m_posusbhttpimpl;
  if (p == nullptr) return;
  // A waiter on the stop event gets 100 ms to notice it before the event and the pipes are closed.
  // Each handle is tested first, so this also works after an open that stopped halfway.
  if (p->m_hEventStop.IsCreated()) {
    p->m_hEventStop.Set();
    OsSleep(100);
    p->m_hEventStop.Close();
  }
  p->m_hEventWake.Close();
  if (p->m_hBulkinterrupt != nullptr) osp::StiClose(p->m_hBulkinterrupt);
  // Reset to null so that a second close does nothing and the next UsbOpen, which opens a pipe
  // only while its pointer is null, opens it afresh.
  p->m_hBulkinterrupt = nullptr;
  if (p->m_hBulkoutinterrupt != nullptr) osp::StiClose(p->m_hBulkoutinterrupt);
  p->m_hBulkoutinterrupt = nullptr;
  p->m_wszPipeName[0] = u'\0';
  p->m_overlapped = {};
  // Start and end both at 0 leave the stage empty, so bytes left from this connection are not
  // taken for the beginning of a frame on the next.
  p->m_u32StageStart = p->m_u32StageEnd = 0;
}

void COsUsbHttp::DumpTraffic(uint8_t a_bSend, const char* a_szName, const void* a_pvData, uint32_t a_u32Length) {
  char szFolder[512];
  SStrCpy(szFolder, sizeof(szFolder), cosusbhttp::CfgText(OS_CFGTAG_LOGDIRECTORY));
  // Without a log directory there is no place for the dump, and the traffic goes on undisturbed.
  if (szFolder[0] == '\0' || PathAppend(szFolder, sizeof(szFolder), "usb") != OS_STS_SUCCESS) return;
  if (!OsFileExists(szFolder)) OsFileCreateDirectory(szFolder, nullptr);
  OsTimeRecord rec = {};
  uint64_t u64Us = 0;
  OsTimeGetLocal(&rec, 0, &u64Us);
  char szBase[600];
  SStrPrintf(szBase, sizeof(szBase), "%s/%04d%02d%02d%02d%02d%02d%06d_%s_%s", szFolder, rec.u16Year, rec.u16Month,
             rec.u16Day, rec.u16Hour, rec.u16Minute, rec.u16Second, int(u64Us % 1000), a_szName ? a_szName : "",
             a_bSend ? "send" : "recv");
  char szFile[640];
  SStrPrintf(szFile, sizeof(szFile), "%s.txt", szBase);
  // A taken name gets the suffix a, then b, then c. If the plain name, a and b all exist, c is
  // used without a further check.
  for (const char* szSuffix : {"a", "b", "c"}) {
    if (!OsFileExists(szFile)) break;
    SStrPrintf(szFile, sizeof(szFile), "%s%s.txt", szBase, szSuffix);
  }
  // A transfer without data still leaves a file, with the pointer and length it was called with.
  if (a_pvData == nullptr || a_u32Length == 0) {
    char szBad[64];
    SStrPrintf(szBad, sizeof(szBad), "bad value: %p %u", a_pvData, a_u32Length);
    OsFileWriteFile(szFile, szBad, true, true, 1000, 0, false);
    return;
  }
  OsFileWriteFile(szFile, a_pvData, true, true, 1000, a_u32Length, false);
}

EOSSTS COsUsbHttp::HttpTest() {
  COsUsbHttpImpl* p = m_posusbhttpimpl;
  if (p == nullptr) return OS_STS_FAIL;
  char szFile[512] = {};
  if (GetEnv("QXR_USBHTTPTEST", "", sizeof(szFile), szFile, false) != OS_STS_SUCCESS || szFile[0] == '\0' ||
      !OsFileExists(szFile)) {
    return OS_STS_FAIL;
  }
  char* pszText = nullptr;
  uint32_t u32Read = 0;
  if (OsFileReadFile(szFile, &pszText, true, 0, &u32Read, 1000) != OS_STS_SUCCESS || pszText == nullptr) {
    return OS_STS_FAIL;
  }
  // Stays a failure when the JSON object cannot be made or the text cannot be loaded.
  EOSSTS eossts = OS_STS_FAIL;
  COsJson* posjson = OsMemNew(COsJson);
  if (posjson != nullptr && posjson->Load(pszText, nullptr, false)) {
    char szMethod[16] = {};
    char szUri[1024] = {};
    char szTimeout[32] = {};
    // As large as the whole file, since the body is a part of it and cannot be longer once its
    // escapes are resolved.
    std::vector<char> vecBody(u32Read + 1, '\0');
    posjson->Get("method", szMethod, sizeof(szMethod), nullptr, true, nullptr);
    posjson->Get("uri", szUri, sizeof(szUri), nullptr, true, nullptr);
    posjson->Get("timeout", szTimeout, sizeof(szTimeout), nullptr, true, nullptr);
    posjson->Get("body", vecBody.data(), vecBody.size(), nullptr, true, nullptr);
    int32_t i32Timeout = static_cast<int32_t>(std::strtol(szTimeout, nullptr, 10));
    // A missing, unreadable, zero or negative timeout becomes 5 seconds, so the test cannot wait
    // without limit; a value such as 250 is kept.
    if (i32Timeout <= 0) i32Timeout = 5000;
    const bool bBody = vecBody[0] != '\0';
    OSTRACE(OS_LOG_TRACE, "httptest>>> req <%s> <%s> <%s>", szMethod, Masked(p, szUri).c_str(),
            Masked(p, vecBody.data()).c_str());
    char* pszReply = nullptr;
    int32_t i32Length = 0;
    uint32_t u32Status = 0;
    // The uri is passed as the path below the channel's base, unless the method is RAW, where it
    // is the text itself. The test takes the same route, over TCP or USB, as the channel's own
    // requests.
    eossts = WriteRead(szMethod, szUri, bBody ? vecBody.data() : nullptr,
                       bBody ? static_cast<int32_t>(std::strlen(vecBody.data())) : 0, &pszReply, &i32Length, i32Timeout,
                       0, &u32Status, 0);
    OSTRACE(OS_LOG_TRACE, "httptest>>> rsp <%d> <%d> <%s>", int(eossts), int(u32Status),
            pszReply != nullptr ? Masked(p, pszReply).c_str() : "");
    if (pszReply != nullptr) OsMemFree(pszReply, __FILE__, __LINE__, OS_LOG_MEM, true);
  }
  OsMemDelete(posjson);
  OsMemFree(pszText, __FILE__, __LINE__, OS_LOG_MEM, true);
  return eossts;
}
