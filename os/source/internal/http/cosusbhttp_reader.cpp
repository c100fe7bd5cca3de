// The USB reply reader of the event channel: reply frames on the bulk-in
// pipe, their HTTP status and event sequence number, the hand-over of
// answers and events, and the reader loop that keeps this computer
// registered and long-polls the scanner's events.
#include <cstdlib>
#include <cstring>
#include <string>

#include "internal/http/cosusbhttp_impl.h"
#include "internal/http/cosusbhttp_json.h"
#include "internal/http/cosusbhttp_request.h"
#include "internal/http/cosusbhttp_util.h"
#include "os_coscfg.h"
#include "os_coscfgpath.h"
#include "os_cosfileops.h"
#include "os_cosjson.h"
#include "os_coslnk.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosstring.h"
#include "os_costhread.h"
#include "os_costime.h"
#include "os_cosusbhttp.h"
#include "os_cosusbvms.h"
#include "osp_event.h"
#include "osp_stillimage.h"

namespace {

using cosusbhttp::CfgNumber;
using cosusbhttp::Masked;

constexpr uint32_t kFrameBufferSize = 65536;
constexpr uint32_t kFrameMargin = 63336;
// Reads take whole packets: this much at a time, a multiple of every
// packet size.
constexpr uint32_t kStageSize = 16384;
constexpr size_t kLineMax = 511;

// How a wait on the bulk-in pipe ended.
enum class PipeWait { kData, kStop, kWake, kTimeout, kAbandoned, kOffline, kAborted, kError };

// The result of the channel's own read: data taken, its error kept.
struct PipeRead {
  PipeWait pipewait;
  uint32_t u32Error;
};

bool EnsureStage(COsUsbHttpImpl* a_p) {
  if (a_p->m_pu8Stage != nullptr) return true;
  a_p->m_pu8Stage = static_cast<uint8_t*>(OsMemAlloc(kStageSize, __FILE__, __LINE__, OS_LOG_MEM, true, "stage"));
  return a_p->m_pu8Stage != nullptr;
}

// Takes the result of the running read into the stage.
uint32_t TakeRead(COsUsbHttpImpl* a_p, bool a_bWait) {
  uint32_t u32Done = 0;
  const uint32_t u32Error = osp::StiGetResult(a_p->m_hBulkinterrupt, &u32Done, a_bWait, nullptr);
  a_p->m_overlapped.bPending = false;
  if (u32Error == osp::kStiErrorSuccess) {
    a_p->m_u32StageStart = 0;
    a_p->m_u32StageEnd = u32Done;
  }
  return u32Error;
}

// Cancelling a read: what completed before the cancel stays in the stage.
void CancelRead(COsUsbHttpImpl* a_p) {
  if (a_p->m_hBulkinterrupt == nullptr || !a_p->m_overlapped.bPending) return;
  osp::StiCancel(a_p->m_hBulkinterrupt);
  TakeRead(a_p, true);
}

// Up to a_u32Want bytes of the pipe into the destination. The first wait set
// (a_bWake) also ends on m_hEventWake; a negative time-out waits without
// limit.
PipeRead ReadPipe(COsUsbHttpImpl* a_p, uint8_t* a_pu8Dst, uint32_t a_u32Want, uint32_t* a_pu32Got,
                  int64_t a_i64TimeoutMs, bool a_bWake) {
  *a_pu32Got = 0;
  const int64_t i64End = cosusbhttp::NowMs() + a_i64TimeoutMs;
  for (;;) {
    if (a_p->m_u32StageEnd > a_p->m_u32StageStart) {
      uint32_t u32Take = a_p->m_u32StageEnd - a_p->m_u32StageStart;
      if (u32Take > a_u32Want) u32Take = a_u32Want;
      std::memcpy(a_pu8Dst, a_p->m_pu8Stage + a_p->m_u32StageStart, u32Take);
      a_p->m_u32StageStart += u32Take;
      *a_pu32Got = u32Take;
      return {PipeWait::kData, 0};
    }
    if (a_p->m_hBulkinterrupt == nullptr || !EnsureStage(a_p)) return {PipeWait::kError, osp::kStiErrorInvalidHandle};
    if (!a_p->m_overlapped.bPending) {
      a_p->m_u32StageStart = a_p->m_u32StageEnd = 0;
      const uint32_t u32Error = osp::StiStartRead(a_p->m_hBulkinterrupt, a_p->m_pu8Stage, kStageSize);
      if (u32Error != osp::kStiErrorIoPending && u32Error != osp::kStiErrorSuccess) {
        if (u32Error == osp::kStiErrorDeviceNotConnected || u32Error == osp::kStiErrorGenFailure) {
          return {PipeWait::kOffline, u32Error};
        }
        return {PipeWait::kError, u32Error};
      }
      a_p->m_overlapped.bPending = true;
    }
    int aiFd[3];
    int iCount = 0;
    const int iStop = a_p->m_hEventStop.IsCreated() ? iCount++ : -1;
    if (iStop >= 0) aiFd[iStop] = a_p->m_hEventStop.Fd();
    const int iWake = a_bWake && a_p->m_hEventWake.IsCreated() ? iCount++ : -1;
    if (iWake >= 0) aiFd[iWake] = a_p->m_hEventWake.Fd();
    const int iRead = iCount++;
    aiFd[iRead] = osp::StiCompletionFd(a_p->m_hBulkinterrupt);
    int64_t i64Left = -1;
    if (a_i64TimeoutMs >= 0) {
      i64Left = i64End - cosusbhttp::NowMs();
      if (i64Left < 0) i64Left = 0;
    }
    const int iWait = osp::WaitReadable(aiFd, iCount, i64Left);
    if (iWait == -1) return {PipeWait::kTimeout, 0};
    if (iWait < 0) return {PipeWait::kAbandoned, 0};
    if (iWait == iStop) return {PipeWait::kStop, 0};
    if (iWait == iWake) return {PipeWait::kWake, 0};
    const uint32_t u32Error = TakeRead(a_p, false);
    if (u32Error == osp::kStiErrorSuccess) continue;  // a packet without data reads on
    if (u32Error == osp::kStiErrorGenFailure || u32Error == osp::kStiErrorDeviceNotConnected) {
      return {PipeWait::kOffline, u32Error};
    }
    if (u32Error == osp::kStiErrorSemTimeout || u32Error == osp::kStiErrorOperationAborted) {
      return {PipeWait::kAborted, u32Error};
    }
    return {PipeWait::kError, u32Error};
  }
}

// How reading one frame ended.
enum class FrameEnd { kFrame, kTimeout, kWake, kEnd };

struct Frame {
  uint8_t* pu8;       // the frame buffer
  uint32_t u32Size;   // its size
  uint32_t u32Total;  // the frame's total length
};

bool StopRequested(const COsUsbHttpImpl* a_p, COsThread* a_posthread) {
  return a_p->m_bStopping || (a_posthread != nullptr && a_posthread->GetRunRequest() != 1);
}

// The result of a read that ends the reader: a stop, the scanner gone, or
// a failed read.
EOSSTS EndOfRead(const PipeRead& a_read, const char* a_szErrorFormat) {
  switch (a_read.pipewait) {
    case PipeWait::kAbandoned: OSLOG(OS_LOG_ERROR, "event>>> rsp <abandoned>"); return OS_STS_OFFLINE;
    case PipeWait::kStop: OSTRACE(OS_LOG_TRACE, "event>>> rsp <canceled>"); return OS_STS_CANCEL;
    case PipeWait::kOffline: OSLOG(OS_LOG_ERROR, "event>>> rsp <offline>"); return OS_STS_OFFLINE;
    default:
      OSTRACE(OS_LOG_TRACE, "event>>> rsp <error>");
      OSLOG(OS_LOG_ERROR, a_szErrorFormat, a_read.u32Error);
      return OS_STS_CANCEL;
  }
}

// Reads one whole frame into the buffer (grown when it does not fit).
FrameEnd ReadFrame(COsUsbHttpImpl* a_p, COsThread* a_posthread, Frame* a_pframe, int64_t a_i64TimeoutMs,
                   EOSSTS* a_peossts) {
  std::memset(a_pframe->pu8, 0, a_pframe->u32Size);
  uint32_t u32Have = 0;
  while (u32Have < 4) {
    if (StopRequested(a_p, a_posthread)) {
      *a_peossts = OS_STS_CANCEL;
      return FrameEnd::kEnd;
    }
    uint32_t u32Got = 0;
    // The first bytes wait for the time-out and a wake; once a frame has
    // begun only a stop ends the wait.
    const PipeRead read =
        ReadPipe(a_p, a_pframe->pu8 + u32Have, 4 - u32Have, &u32Got, u32Have == 0 ? a_i64TimeoutMs : -1, u32Have == 0);
    switch (read.pipewait) {
      case PipeWait::kData: u32Have += u32Got; continue;
      case PipeWait::kTimeout:
      case PipeWait::kAborted:
        OSTRACE(OS_LOG_TRACE, "event>>> rsp <timeout>");
        CancelRead(a_p);
        // Bytes of a frame that had begun are kept for the next read.
        if (u32Have != 0) continue;
        return FrameEnd::kTimeout;
      case PipeWait::kWake:
        OSTRACE(OS_LOG_TRACE, "event>>> rsp <canceled-update>");
        a_p->m_hEventWake.Reset();
        CancelRead(a_p);
        if (u32Have != 0) continue;
        return FrameEnd::kWake;
      default: *a_peossts = EndOfRead(read, "GetOverlappedResult failed...%u"); return FrameEnd::kEnd;
    }
  }
  uint32_t u32Total = 0;
  std::memcpy(&u32Total, a_pframe->pu8, 4);
  OSTRACE(OS_LOG_TRACE, "event>>> rsp usb header=(%u,%u)", u32Total, unsigned(a_pframe->pu8[4]));
  if (u32Total < sizeof(OsUsbHttpHeader) || u32Total > 0x7fffffffu - kFrameMargin) {
    OSLOG(OS_LOG_ERROR, "event>>> rsp <error> bad frame length %u", u32Total);
    *a_peossts = OS_STS_CANCEL;
    return FrameEnd::kEnd;
  }
  if (u32Total + 1 > a_pframe->u32Size) {
    const uint32_t u32Size = u32Total + kFrameMargin;
    uint8_t* pu8 = static_cast<uint8_t*>(OsMemAlloc(u32Size, __FILE__, __LINE__, OS_LOG_MEM, true, "frame"));
    if (pu8 == nullptr) {
      OSLOG(OS_LOG_ERROR, "OsMemAlloc failed...");
      *a_peossts = OS_STS_FAIL;
      return FrameEnd::kEnd;
    }
    std::memset(pu8, 0, u32Size);
    std::memcpy(pu8, a_pframe->pu8, 4);
    OsMemFree(a_pframe->pu8, __FILE__, __LINE__, OS_LOG_MEM, true);
    a_pframe->pu8 = pu8;
    a_pframe->u32Size = u32Size;
  }
  while (u32Have < u32Total) {
    if (StopRequested(a_p, a_posthread)) {
      *a_peossts = OS_STS_CANCEL;
      return FrameEnd::kEnd;
    }
    uint32_t u32Got = 0;
    const PipeRead read = ReadPipe(a_p, a_pframe->pu8 + u32Have, u32Total - u32Have, &u32Got, -1, false);
    switch (read.pipewait) {
      case PipeWait::kData:
        u32Have += u32Got;
        OSTRACE(OS_LOG_TRACE, "event>>> rsp <success> %u", u32Have);
        continue;
      case PipeWait::kTimeout:
      case PipeWait::kAborted:
        OSTRACE(OS_LOG_TRACE, "event>>> rsp <timeout>");
        CancelRead(a_p);
        return FrameEnd::kWake;
      default:
        *a_peossts = EndOfRead(read, "event>>> COsUsbHttp::ReadUsb: GetOverlappedResult failed...%u");
        return FrameEnd::kEnd;
    }
  }
  a_pframe->u32Total = u32Total;
  return FrameEnd::kFrame;
}

// The head lines of the reply text (traced; "Status: " gives the status)
// and where the body starts, as an offset into the frame.
uint32_t SplitReply(const COsUsbHttpImpl* a_p, const Frame& a_frame, uint32_t* a_pu32Status) {
  const char* szText = reinterpret_cast<const char*>(a_frame.pu8);
  const uint32_t u32End = a_frame.u32Total;
  uint32_t u32LineStart = sizeof(OsUsbHttpHeader);
  int iFeeds = 0;
  int iIndex = 0;
  auto take = [&](uint32_t a_u32From, uint32_t a_u32To) {
    std::string strLine(szText + a_u32From, a_u32To - a_u32From);
    while (!strLine.empty() && (strLine.back() == '\r' || strLine.back() == '\n')) strLine.pop_back();
    if (strLine.size() > kLineMax) strLine.resize(kLineMax);
    OSTRACE(OS_LOG_TRACE, "event>>> header[%d]: %s", iIndex++, Masked(a_p, strLine.c_str()).c_str());
    const size_t pos = strLine.find("Status: ");
    if (pos != std::string::npos)
      *a_pu32Status = static_cast<uint32_t>(std::strtoul(strLine.c_str() + pos + 8, nullptr, 10));
  };
  for (uint32_t i = sizeof(OsUsbHttpHeader); i < u32End; ++i) {
    const char ch = szText[i];
    if (ch == '\r') continue;
    if (ch != '\n') {
      iFeeds = 0;
      continue;
    }
    if (++iFeeds == 2) {
      take(u32LineStart, i);
      return i + 1;
    }
    if (i + 1 < u32End && szText[i + 1] != '\r' && szText[i + 1] != '\n') {
      take(u32LineStart, i);
      u32LineStart = i + 1;
    }
  }
  if (u32LineStart < u32End) take(u32LineStart, u32End);
  return u32End;
}

// The event sequence number from a reply that names one.
void TakeEventSeqNum(COsUsbHttpImpl* a_p, const char* a_szText) {
  if (std::strstr(a_szText, "EventSeqNum") == nullptr) return;
  COsJson* posjson = OsMemNew(COsJson);
  if (posjson == nullptr) return;
  if (!posjson->Load(a_szText, nullptr, false)) {
    OSLOG(OS_LOG_ERROR, "event>>> rsp load failed...<%s>", Masked(a_p, a_szText).c_str());
  } else {
    char szValue[64] = {};
    const char* szKey = std::strstr(a_szText, "Registered") != nullptr ? "Registered.EventSeqNum" : "EventSeqNum";
    posjson->Get(szKey, szValue, sizeof(szValue), nullptr, true, nullptr);
    if (std::strcmp(szValue, "skip") != 0) {
      a_p->m_ulEventSeqNum = static_cast<uint32_t>(std::strtoul(szValue, nullptr, 10));
      if (a_p->m_ulEventSeqNum == 0 && std::strcmp(szValue, "0") != 0) {
        OSLOG(OS_LOG_ERROR, "event>>> rsp bad EventSeqNum...<%s> (but we'll keep going)",
              Masked(a_p, a_szText).c_str());
      }
    }
  }
  OsMemDelete(posjson);
}

// An event for the Event thread.
void HandOverEvent(COsUsbHttpImpl* a_p, uint32_t a_u32Status, const char* a_szBody, uint32_t a_u32Length) {
  cosusbhttp::Item item = {};
  item.u32Status = a_u32Status;
  item.pszText = OsStrDup(a_szBody, __FILE__, __LINE__, 0, 0);
  const bool bAdded =
      item.pszText != nullptr && a_p->m_poslnkUnsolicited != nullptr && a_p->m_poslnkUnsolicited->Add(&item);
  OSTRACE(OS_LOG_TRACE, "event>>> rsp <%d> <%u> <%s>", int(a_u32Status), a_u32Length, Masked(a_p, a_szBody).c_str());
  if (!bAdded) {
    OSLOG(OS_LOG_ERROR, "event>>> COsUsbHttp::ReadUsb: Add unsolicited...<%s>", Masked(a_p, a_szBody).c_str());
    if (item.pszText != nullptr) OsMemFree(item.pszText, __FILE__, __LINE__, OS_LOG_MEM, true);
  }
  if (a_p->m_posthreadEvent != nullptr) a_p->m_posthreadEvent->SignalEvent(true);
}

// An event frame's body as the event text: as many bytes as its
// Content-Length says when the head names one (the frame's rest is no part
// of it). False, logged, when that is not one whole JSON object: the event
// is dropped and its number is not taken.
bool EventText(COsUsbHttpImpl* a_p, const Frame& a_frame, uint32_t a_u32BodyOffset, std::string* a_pstr) {
  const char* pchFrame = reinterpret_cast<const char*>(a_frame.pu8);
  std::string strHead(pchFrame + sizeof(OsUsbHttpHeader), a_u32BodyOffset - sizeof(OsUsbHttpHeader));
  for (char& ch : strHead) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  a_pstr->assign(pchFrame + a_u32BodyOffset, a_frame.u32Total - a_u32BodyOffset);
  bool bWhole = true;
  const size_t sizeLength = strHead.find("\ncontent-length:");
  if (sizeLength != std::string::npos) {
    const char* psz = strHead.c_str() + sizeLength + std::strlen("\ncontent-length:");
    while (*psz == ' ' || *psz == '\t') ++psz;
    char* pszEnd = nullptr;
    const unsigned long ulLength = std::strtoul(psz, &pszEnd, 10);
    if (pszEnd == psz || ulLength > a_pstr->size()) {
      bWhole = false;
    } else {
      a_pstr->resize(ulLength);
    }
  }
  if (!bWhole || !cosusbhttp::SplitJsonObject(a_pstr->data(), a_pstr->size(), nullptr)) {
    OSLOG(OS_LOG_ERROR, "event>>> rsp event not one JSON object, dropped...<%s>",
          Masked(a_p, pchFrame + a_u32BodyOffset, a_frame.u32Total - a_u32BodyOffset).c_str());
    return false;
  }
  return true;
}

// An event frame of status 200: its number taken and the event handed over
// when it is one whole JSON object.
void HandOverWholeEvent(COsUsbHttpImpl* a_p, uint32_t a_u32Status, const Frame& a_frame, uint32_t a_u32BodyOffset) {
  std::string strEvent;
  if (!EventText(a_p, a_frame, a_u32BodyOffset, &strEvent)) return;
  TakeEventSeqNum(a_p, strEvent.c_str());
  HandOverEvent(a_p, a_u32Status, strEvent.c_str(), static_cast<uint32_t>(strEvent.size()));
}

bool IsAnswerKind(uint8_t a_u8Kind) { return a_u8Kind >= '0' && a_u8Kind <= '9'; }

// The wait of the cool-down and the pauses: ended early by a stop or a
// notice to the thread.
void Pause(COsThread* a_posthread, int64_t a_i64Ms) {
  if (a_posthread != nullptr) {
    a_posthread->WaitEvent(static_cast<int32_t>(a_i64Ms), __FILE__, __LINE__);
  } else {
    OsSleep(static_cast<int32_t>(a_i64Ms));
  }
}

// What one ReadUsb call asks for and what its passes carry on.
struct Reader {
  COsUsbHttp* posusbhttp;
  COsUsbHttpImpl* p;
  COsThread* posthread;
  bool bSingle;
  // What the caller wants of the reply.
  char** ppszReply;
  int32_t* pi32ReplyLength;
  uint8_t bErrorReturn;
  uint8_t u8ExpectedKind;
  uint8_t bWholeReply;
  uint32_t* pu32HttpStatus;
  // The loop's state.
  int64_t i64CoolDown;
  bool bLogoutWatch;
  char szLogout[512] = {};
  Frame frame = {};
  EOSSTS eosstsResult = OS_STS_FAIL;
  int64_t i64Timeout;
  bool bUserPresent = true;
  bool bDeleteFirst = true;
  bool bLogoutSeen = false;
};

// What a step of the reader loop leaves the loop to do.
enum class Next { kRead, kAgain, kEnd };

// A pass of the loop waits while this computer's user has logged out or is
// unknown, and registers it again when its buttons changed or the set-up
// wizard runs.
Next KeepRegistered(Reader* a_pr) {
  COsUsbHttpImpl* p = a_pr->p;
  COsThread* posthread = a_pr->posthread;
  if (StopRequested(p, posthread)) return Next::kEnd;
  if (a_pr->bLogoutWatch && a_pr->szLogout[0] != '\0' && OsFileExists(a_pr->szLogout)) {
    if (!a_pr->bLogoutSeen) a_pr->posusbhttp->DeleteApiScannerEvent(0, 1, 1);
    a_pr->bLogoutSeen = true;
    p->m_bButtonsChanged = 1;
    Pause(posthread, a_pr->i64CoolDown);
    return Next::kAgain;
  }
  if (a_pr->bLogoutWatch) a_pr->bLogoutSeen = false;
  if (p->m_szUserName[0] == '\0') {
    if (a_pr->bUserPresent) {
      OSTRACE(OS_LOG_TRACE, "event>>> COsUsbHttp::ReadUsb: we think our user just disconnected...");
      a_pr->posusbhttp->DeleteApiScannerEvent(0, 1, 1);
    }
    OSTRACE(OS_LOG_TRACE, "event>>> COsUsbHttp::ReadUsb: waiting for a username...");
    a_pr->bUserPresent = false;
    p->m_bButtonsChanged = 1;
    Pause(posthread, a_pr->i64CoolDown);
    return Next::kAgain;
  }
  a_pr->bUserPresent = true;
  const bool bWizard = OsUsbIsSetupWizardRunning(OS_USB_SETUPWIZARD, nullptr);
  if (p->m_bButtonsChanged || bWizard) {
    const int64_t i64Pause = bWizard ? 5000 : a_pr->i64CoolDown;
    if (a_pr->bDeleteFirst) {
      a_pr->eosstsResult = a_pr->posusbhttp->DeleteApiScannerEvent(1, 1, 1);
      if (a_pr->eosstsResult == OS_STS_NOTOWNER) {
        p->m_bButtonsChanged = 1;
        if (StopRequested(p, posthread)) return Next::kEnd;
        Pause(posthread, i64Pause);
        return Next::kAgain;
      }
      a_pr->bDeleteFirst = false;
    }
    p->m_bButtonsChanged = 0;
    a_pr->eosstsResult = a_pr->posusbhttp->PostApiScannerEvent(1, 1);
    if (a_pr->eosstsResult != OS_STS_SUCCESS) {
      p->m_bButtonsChanged = 1;
      if (StopRequested(p, posthread)) return Next::kEnd;
      Pause(posthread, i64Pause);
      return Next::kAgain;
    }
    a_pr->bDeleteFirst = true;
  }
  return Next::kRead;
}

// Writes the long poll for the scanner's next event.
Next SendLongPoll(Reader* a_pr) {
  COsUsbHttpImpl* p = a_pr->p;
  a_pr->i64Timeout = CfgNumber(OS_CFGTAG_FORCEHTTPEVENTTIMEOUTGETEVENT, 35000);
  const int64_t i64Timeout = a_pr->i64Timeout;
  const uint32_t u32Hold = i64Timeout > 5000 ? static_cast<uint32_t>((i64Timeout - 5000) / 1000) : 0;
  char szUrl[512];
  SStrPrintf(szUrl, sizeof(szUrl), "%s/api/scanner/event?PCID=%s&EventSeqNum=%u&Timeout=%u&LP",
             p->m_szBaseUrl[0] != '\0' ? p->m_szBaseUrl : "http://usb", p->m_szPcid, p->m_ulEventSeqNum, u32Hold);
  char szText[504];
  SStrPrintf(szText, sizeof(szText), "GET %s HTTP/1.1\r\nHost: USB\r\n\r\n", szUrl);
  const uint32_t u32TextLength = static_cast<uint32_t>(std::strlen(szText));
  uint8_t au8Frame[512] = {};
  OsUsbHttpHeader header = {};
  header.u32TotalLength = u32TextLength + sizeof(OsUsbHttpHeader);
  header.u8Kind = OS_USBHTTP_KIND_EVENT;
  std::memcpy(au8Frame, &header, sizeof(header));
  std::memcpy(au8Frame + sizeof(header), szText, u32TextLength);
  // Another thread's request owns the pipe until its answer is in, and that
  // answer comes only through this thread: read it first.
  cosusbhttp::WriteLock writelock(p, 0);
  if (!writelock.Held()) {
    a_pr->i64Timeout = 50;
    return Next::kRead;
  }
  OSTRACE(OS_LOG_TRACE, "event>>> req usb header=(%u,%u)", header.u32TotalLength, unsigned(header.u8Kind));
  OSTRACE(OS_LOG_TRACE, "event>>> req <GET> <%s> <%d>", Masked(p, szUrl).c_str(), int(i64Timeout - 5000));
  cosusbhttp::DumpFrame(p, true, au8Frame, header.u32TotalLength);
  uint32_t u32Error = 0;
  const cosusbhttp::WriteOutcome outcome =
      cosusbhttp::WritePipe(p, au8Frame, header.u32TotalLength, static_cast<int32_t>(i64Timeout), &u32Error);
  if (outcome == cosusbhttp::WriteOutcome::kDone) return Next::kRead;
  switch (outcome) {
    case cosusbhttp::WriteOutcome::kTimeout: OSLOG(OS_LOG_ERROR, "event>>> rsp <waitforsingleobject timeout>"); break;
    case cosusbhttp::WriteOutcome::kWaitFailed:
      OSLOG(OS_LOG_ERROR, "event>>> rsp <waitforsingleobject failed> %u", u32Error);
      break;
    case cosusbhttp::WriteOutcome::kResultFailed:
      OSLOG(OS_LOG_ERROR, "event>>> rsp <getoverlappedresult failed> %u", u32Error);
      break;
    default: OSLOG(OS_LOG_ERROR, "event>>> rsp <writefile failed> %u", u32Error); break;
  }
  a_pr->eosstsResult = OS_STS_OFFLINE;
  return Next::kEnd;
}

// A reply that is not this request's answer: still what a waiting thread
// or the Event thread is owed.
void HandOverOther(COsUsbHttpImpl* p, uint8_t a_u8Kind, uint32_t a_u32Status, const Frame& a_frame,
                   uint32_t a_u32BodyOffset) {
  const char* szBody = reinterpret_cast<const char*>(a_frame.pu8) + a_u32BodyOffset;
  const uint32_t u32BodyLength = a_frame.u32Total - a_u32BodyOffset;
  if (IsAnswerKind(a_u8Kind) && cosusbhttp::AnswersOwed(p)) {
    cosusbhttp::HandOverSolicited(p, a_u32Status, szBody);
  } else if (a_u8Kind == OS_USBHTTP_KIND_EVENT && a_u32Status == 200 && u32BodyLength != 0) {
    HandOverWholeEvent(p, a_u32Status, a_frame, a_u32BodyOffset);
  }
}

// A reply whose status is not 200: too many requests, not the owner, the
// caller's error return, or (but for a poll's time-out) a new registration.
Next TakeErrorStatus(Reader* a_pr, uint32_t a_u32Status, const char* a_szBody) {
  OSTRACE(OS_LOG_TRACE, "event>>> rsp <error> <%d> <%s>", int(a_u32Status), Masked(a_pr->p, a_szBody).c_str());
  if (a_u32Status == 429) {
    a_pr->eosstsResult = OS_STS_RETRY;
    return Next::kEnd;
  }
  if (a_u32Status == 403) {
    a_pr->eosstsResult = OS_STS_NOTOWNER;
    return Next::kEnd;
  }
  if (a_pr->bErrorReturn) {
    if (a_pr->bSingle) a_pr->eosstsResult = OS_STS_FAIL;
    return Next::kEnd;
  }
  if (a_u32Status != 408) a_pr->p->m_bButtonsChanged = 1;
  return Next::kAgain;
}

// The single request's answer for the caller: the body, or with bWholeReply
// the head and body.
void CopyReply(Reader* a_pr, const char* a_szBody, uint32_t a_u32HeadLength, uint32_t a_u32BodyLength) {
  if (a_pr->ppszReply != nullptr) {
    const char* szFrom =
        a_pr->bWholeReply ? reinterpret_cast<const char*>(a_pr->frame.pu8) + sizeof(OsUsbHttpHeader) : a_szBody;
    const uint32_t u32Length = a_pr->bWholeReply ? a_u32HeadLength + a_u32BodyLength : a_u32BodyLength;
    char* psz = static_cast<char*>(OsMemAlloc(u32Length + 1, __FILE__, __LINE__, OS_LOG_MEM, true, "reply"));
    if (psz == nullptr) {
      OSLOG(OS_LOG_ERROR, "event>>> COsUsbHttp::ReadUsb: OsMemAlloc failed...");
      if (a_pr->pi32ReplyLength != nullptr) *a_pr->pi32ReplyLength = 0;
      a_pr->eosstsResult = OS_STS_FAIL;
      return;
    }
    std::memcpy(psz, szFrom, u32Length);
    psz[u32Length] = '\0';
    *a_pr->ppszReply = psz;
    if (a_pr->pi32ReplyLength != nullptr) *a_pr->pi32ReplyLength = static_cast<int32_t>(u32Length);
  } else if (a_pr->pi32ReplyLength != nullptr) {
    *a_pr->pi32ReplyLength = static_cast<int32_t>(a_u32BodyLength);
  }
  a_pr->eosstsResult = OS_STS_SUCCESS;
}

// Reads one frame and deals with it: an answer handed over, an event handed
// to the Event thread, or the single request's reply taken.
Next ReadAndTakeFrame(Reader* a_pr) {
  COsUsbHttpImpl* p = a_pr->p;
  Frame& frame = a_pr->frame;
  const bool bSingle = a_pr->bSingle;
  EOSSTS eosstsEnd = OS_STS_FAIL;
  const FrameEnd frameend = ReadFrame(p, a_pr->posthread, &frame, a_pr->i64Timeout, &eosstsEnd);
  if (frameend == FrameEnd::kEnd) {
    a_pr->eosstsResult = eosstsEnd;
    return Next::kEnd;
  }
  if (frameend == FrameEnd::kTimeout) {
    if (bSingle) {
      a_pr->eosstsResult = OS_STS_TIMEOUT;
      return Next::kEnd;
    }
    return Next::kAgain;
  }
  if (frameend == FrameEnd::kWake) return Next::kAgain;
  const uint8_t u8Kind = frame.pu8[4];
  uint32_t u32Status = 0;
  const uint32_t u32BodyOffset = SplitReply(p, frame, &u32Status);
  const char* szBody = reinterpret_cast<const char*>(frame.pu8) + u32BodyOffset;
  const uint32_t u32BodyLength = frame.u32Total - u32BodyOffset;

  if (bSingle && a_pr->u8ExpectedKind != 0 && u8Kind != a_pr->u8ExpectedKind) {
    HandOverOther(p, u8Kind, u32Status, frame, u32BodyOffset);
    return Next::kAgain;
  }
  if (IsAnswerKind(u8Kind) && (!bSingle || cosusbhttp::AnswersOwed(p))) {
    // Answers are numbered as they arrive, whatever their status.
    cosusbhttp::HandOverSolicited(p, u32Status, szBody);
    if (bSingle) return Next::kAgain;
  }
  cosusbhttp::DumpFrame(p, false, frame.pu8, frame.u32Total);
  if (a_pr->pu32HttpStatus != nullptr) *a_pr->pu32HttpStatus = u32Status;
  if (!a_pr->bWholeReply && u32BodyLength == 0) {
    OSLOG(OS_LOG_ERROR, "event>>> rsp no data...");
    if (a_pr->pi32ReplyLength != nullptr) *a_pr->pi32ReplyLength = 0;
    a_pr->eosstsResult = OS_STS_FAIL;
    return Next::kEnd;
  }
  const uint32_t u32HeadLength = u32BodyOffset - sizeof(OsUsbHttpHeader);
  OSTRACE(OS_LOG_TRACE, "event>>> rsp usb header length=(%u) body length=(%u)", u32HeadLength, u32BodyLength);
  if (!a_pr->bWholeReply && u32Status != 200) return TakeErrorStatus(a_pr, u32Status, szBody);
  if (!bSingle && u8Kind == OS_USBHTTP_KIND_EVENT) {
    HandOverWholeEvent(p, u32Status, frame, u32BodyOffset);
    return Next::kAgain;
  }
  const char* szSeq = a_pr->bWholeReply ? reinterpret_cast<const char*>(frame.pu8) + sizeof(OsUsbHttpHeader) : szBody;
  TakeEventSeqNum(p, szSeq);

  if (bSingle) {
    CopyReply(a_pr, szBody, u32HeadLength, u32BodyLength);
    return Next::kEnd;
  }
  if (!IsAnswerKind(u8Kind)) {
    OSTRACE(OS_LOG_TRACE, "event>>> rsp <%d> <unrecognized reply - 0x%x> <%s>", int(frame.u32Total), unsigned(u8Kind),
            Masked(p, szBody).c_str());
    p->m_bButtonsChanged = 1;
  }
  return Next::kAgain;
}

}  // namespace

EOSSTS COsUsbHttp::ReadUsb(COsThread* a_posthread, char** a_ppszReply, int32_t* a_pi32ReplyLength,
                           int32_t a_i32TimeoutMs, uint8_t a_bSingleReply, uint8_t a_bErrorReturn,
                           uint8_t a_u8ExpectedKind, uint8_t a_bWholeReply, uint32_t* a_pu32HttpStatus) {
  COsUsbHttpImpl* p = m_posusbhttpimpl;
  if (p == nullptr) return OS_STS_FAIL;
  if (a_pu32HttpStatus != nullptr) *a_pu32HttpStatus = 0;
  if (a_ppszReply != nullptr) *a_ppszReply = nullptr;
  Reader r;
  r.posusbhttp = this;
  r.p = p;
  r.posthread = a_posthread;
  r.bSingle = a_bSingleReply != 0;
  r.ppszReply = a_ppszReply;
  r.pi32ReplyLength = a_pi32ReplyLength;
  r.bErrorReturn = a_bErrorReturn;
  r.u8ExpectedKind = a_u8ExpectedKind;
  r.bWholeReply = a_bWholeReply;
  r.pu32HttpStatus = a_pu32HttpStatus;
  r.i64CoolDown = CfgNumber(OS_CFGTAG_FORCEHTTPEVENTTIMEOUTPOSTCOOLDOWN, 30000);
  r.bLogoutWatch = CfgNumber(OS_CFGTAG_FORCEHTTPEVENTLOGOUTSUPPORTED, 0) != 0;
  if (r.bLogoutWatch) {
    COsCfg::PathGet(r.szLogout, sizeof(r.szLogout), OS_PATH_WRITEABLE_FILE_VMSCANNERSERVICE_LOGOUT, nullptr, nullptr,
                    nullptr, nullptr);
  }
  r.frame.u32Size = kFrameBufferSize;
  r.frame.pu8 = static_cast<uint8_t*>(OsMemAlloc(r.frame.u32Size, __FILE__, __LINE__, OS_LOG_MEM, true, "frame"));
  if (r.frame.pu8 == nullptr) {
    OSLOG(OS_LOG_ERROR, "event>>> COsUsbHttp::ReadUsb: OsMemAlloc failed...");
    return OS_STS_FAIL;
  }
  p->m_overlapped.bEvent = true;
  // The thread that runs the loop reads the answers of its own requests.
  if (!r.bSingle) p->m_u64MonitorThreadId = OsGetCurrentThreadId();
  r.i64Timeout = a_i32TimeoutMs;

  for (;;) {
    if (!r.bSingle) {
      const Next next = KeepRegistered(&r);
      if (next == Next::kEnd) break;
      if (next == Next::kAgain) continue;
      if (SendLongPoll(&r) == Next::kEnd) break;
    }
    if (ReadAndTakeFrame(&r) == Next::kEnd) break;
  }

  if (!r.bSingle) DeleteApiScannerEvent(0, 0, 1);
  if (p->m_hBulkinterrupt != nullptr && p->m_overlapped.bPending) {
    OSTRACE(OS_LOG_TRACE, "event>>> COsUsbHttp::ReadUsb: cancelio on m_hBulkinterrupt...");
    CancelRead(p);
  }
  OsMemFree(r.frame.pu8, __FILE__, __LINE__, OS_LOG_MEM, true);
  return r.eosstsResult;
}

void COsUsbHttp::DrainUsb(int32_t a_i32TimeoutMs) {
  COsUsbHttpImpl* p = m_posusbhttpimpl;
  if (p == nullptr || p->m_hBulkinterrupt == nullptr) return;
  if (p->m_u64MonitorThreadId.load() == 0 || OsGetCurrentThreadId() != p->m_u64MonitorThreadId) return;
  for (;;) {
    uint32_t u32Got = 0;
    const PipeRead read = ReadPipe(p, p->m_abReadBuffer, sizeof(p->m_abReadBuffer), &u32Got, a_i32TimeoutMs, false);
    if (read.pipewait == PipeWait::kData && u32Got != 0) continue;
    if (read.pipewait == PipeWait::kTimeout) {
      OSLOG(OS_LOG_ERROR, "event>>> draining <timeout>");
    } else if (read.pipewait == PipeWait::kAbandoned) {
      OSLOG(OS_LOG_ERROR, "event>>> draining <abandoned>");
    } else if (read.pipewait != PipeWait::kData) {
      OSTRACE(OS_LOG_TRACE, "usb>>> DrainUsb: cancelio on m_hBulkinterrupt...");
    }
    CancelRead(p);
    // What the cancel still brought in is dropped too.
    p->m_u32StageStart = p->m_u32StageEnd = 0;
    return;
  }
}
