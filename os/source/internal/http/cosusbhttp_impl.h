// The state of one scanner event channel. Every part of the channel (files
// and threads, requests, the USB reader, the monitor cycles, the buttons,
// the settings and the status) reads and writes COsUsbHttpImpl under these
// names. Words and flags that one thread writes and another polls are
// atomics.
//
// Where the members of COsUsbHttp are defined, file by file (under os/source):
//   internal/http/cosusbhttp_buttons.cpp    EnterOcpbuttons, ExitOcpbuttonsDisplayimage,
//                                           ExitOcpbuttonsDisplaystring, ExitOcpbuttonsSecuritypin,
//                                           EnterOcpbuttonsButton, ExitOcpbuttonsButtonButtonnumber,
//                                           ExitOcpbuttonsButtonText, ExitOcpbuttonsButtonPapersource,
//                                           ExitOcpbuttonsButtonOcpgraphiclocation, ExitOcpbuttonsButtonFilename,
//                                           ExitOcpbuttonsButtonProgram, ExitOcpbuttonsButton, ExitOcpbuttons
//   internal/http/cosusbhttp_event.cpp      Event
//   internal/http/cosusbhttp_monitor.cpp    MonitorStart, Monitor, MonitorUsb, MonitorNet, DeleteApiScannerEvent,
//                                           UpdateOcp, UpdateOcpCallback
//   internal/http/cosusbhttp_post.cpp       PostApiScannerEvent
//   internal/http/cosusbhttp_reader.cpp     ReadUsb, DrainUsb
//   internal/http/cosusbhttp_request.cpp    WriteRead, UsbOpen, UsbClose, DumpTraffic, HttpTest
//   internal/http/cosusbhttp_settings.cpp   GetApiConfigSettings
//   internal/services/cosusbhttp_prime.cpp  PrimeFilterFile
//   os_cosusbhttp.cpp                       MonitorStart, MonitorStop, MonitorUserChanged, MonitorThreadProc,
//                                           EventThreadProc
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "os_cossts.h"
#include "os_cosusbfind.h"
#include "os_cosusbhttp.h"
#include "osp_event.h"
#include "osp_stillimage.h"

class COsFile;
class COsLnk;
class COsSocket;
class COsThread;
class COsXml;

namespace cosusbhttp {

// One answer handed from the USB reader to a waiting request (solicited) or
// to the Event thread (unsolicited). u32Tag numbers the solicited answers in
// their order of arrival, so that an answer is given only to the request it
// belongs to; the text is a tracked block the item owns until it is taken.
struct Item {
  uint32_t u32Status;
  uint32_t u32Tag;
  char* pszText;
#if UINTPTR_MAX == 0xffffffffu
  uint32_t u32TextPad;
#endif
  uint64_t au64Reserved[2];
};
static_assert(sizeof(Item) == 32);

// The USB reader's read in progress on the bulk-in pipe: its completion is
// the pipe's completion descriptor.
struct Overlapped {
  bool bEvent;    // the reader's read event is in use
  bool bPending;  // a read runs and its result is not yet taken
};

constexpr int32_t kMaxButtonSlots = 32;
constexpr size_t kReadBufferSize = 8192;

}  // namespace cosusbhttp

class COsUsbHttpImpl {
 public:
  OsUsbFind m_osusbfind;
  COsSocket* m_possocket;
  COsXml* m_posxml;
  uint8_t m_bSkipConfigSettings;
  COsFile* m_posfile;
  char m_szButtonsFolder[512];
  char m_szButtonsName[64];
  char m_szButtonsFile[512];
  uint16_t m_usButtonsChecksum;
  char m_szPiFile[512];
  char m_szPiStatusFile[512];
  char m_szPiFilterSetFile[512];
  char m_szInquiryFile[512];
  char m_szFilterFile[512];
  char m_szEventsFile[512];
  COsLnk* m_poslnkSolicited;
  COsLnk* m_poslnkUnsolicited;
  char m_szTestFolder[512];
  OsUsbHttpTraceFunction m_pfnTrace;
  char* m_pszEventButtons;
  char m_szDisplayImage[512];
  char* m_pszDisplayImage;
  char m_szDisplayString[1024];
  char m_szSecurityPin[16];
  OsOcpButton m_ocpbuttonCurrent;
  OsOcpButton m_aocpbutton[cosusbhttp::kMaxButtonSlots];
  std::atomic<uint8_t> m_bButtonsChanged;
  uint32_t m_ulMaxButtons;
  char m_szLoggedIn[16];
  char m_szSessionId[16];
  char m_szUserName[256];
  uint8_t m_bMonitoringSent;
  char m_szPcid[64];
  uint32_t m_ulEventSeqNum;
  char m_szBaseUrl[256];
  COsThread* m_posthreadMonitor;
  std::atomic<int32_t> m_lMonitorStatus;
  uint8_t m_bStarted;
  COsThread* m_posthreadEvent;
  std::atomic<int32_t> m_lEventStatus;
  char m_szDeviceListFile[512];
  char m_szDeviceList[4096];
  char m_szEndpoint[4096];
  uint8_t m_abReadBuffer[cosusbhttp::kReadBufferSize];
  volatile uint32_t m_lWriteLock;
  volatile uint32_t m_lStatusLock;
  OsWebApiStatus m_oswebapistatus;
  std::atomic<uint8_t> m_bStopping;
  osp::StiFile* m_hBulkinterrupt;
  osp::StiFile* m_hBulkoutinterrupt;
  char16_t m_wszPipeName[32];
  osp::Event m_hEventStop;
  osp::Event m_hEventWake;
  cosusbhttp::Overlapped m_overlapped;

  // Solicited answers over USB: the number of requests written that wait
  // for an answer, of answers read, the number the current waiter expects
  // (0 none), and when a request last gave up waiting (monotonic ms).
  std::atomic<uint32_t> m_u32RequestsSent;
  std::atomic<uint32_t> m_u32AnswersRead;
  std::atomic<uint32_t> m_u32AwaitedTag;
  std::atomic<int64_t> m_i64LastAbandonMs;
  volatile uint32_t m_lTagLock;
  // What the bulk-in pipe delivered beyond the bytes the reader asked for
  // (a read takes whole packets).
  uint8_t* m_pu8Stage;
  uint32_t m_u32StageStart;
  uint32_t m_u32StageEnd;
  // The Monitor thread's id, so that a request knows whether it runs on the
  // thread that reads the bulk-in pipe.
  std::atomic<uint64_t> m_u64MonitorThreadId;
};
