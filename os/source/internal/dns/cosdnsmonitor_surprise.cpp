// Surprise removal: keep asking with a growing pause, marking the network
// devices as suspected first; an answer clears the mark, and a device that
// stays silent ages out with the next datagram handled after its expiry.
#include "internal/dns/cosdnsmonitor_impl.h"
#include "os_coscfg.h"
#include "os_cosdevicelist.h"
#include "os_coslog.h"
#include "os_costhread.h"
#include "os_costime.h"

namespace cosdnsmonitor {

namespace {

// Pauses used when no fixed wait is configured. The index stops at the last entry, so after 64
// seconds each further pause is 96.
constexpr int32_t kBackoffMs[] = {1000, 2000, 4000, 8000, 16000, 32000, 64000, 96000};
constexpr int32_t kBackoffSteps = int32_t(sizeof(kBackoffMs) / sizeof(kBackoffMs[0]));

}  // namespace

void SurpriseRemoval(COsDnsMonitorImpl* a_p, COsThread* a_posthread) {
  const int32_t i32Wait = CfgNumber(OS_CFGTAG_FORCENETSURPRISEREMOVALWAIT);
  const int32_t i32Retry = CfgNumber(OS_CFGTAG_FORCENETSURPRISEREMOVALRETRY);
  const int32_t i32Step = CfgNumber(OS_CFGTAG_FORCENETSURPRISEREMOVALTIMEOUT);
  const uint32_t u32Ping = uint32_t(CfgNumber(OS_CFGTAG_FORCEMONITORSERVICEQUERYPING));
  const int32_t i32Repeat = CfgNumber(OS_CFGTAG_FORCEMONITORSERVICEQUERYREPEAT);
  const int32_t i32RepeatDelay = CfgNumber(OS_CFGTAG_FORCEMONITORSERVICEQUERYREPEATDELAY);
  // How many sleeps follow a query. A step of 5 gives ten sleeps of 5; a step of 500 with a retry
  // of 3 gives three of 500, and a retry of 0 counts as 1.
  const int32_t i32Steps = uint32_t(i32Step) < 10 ? 10 : (i32Retry != 0 ? i32Retry : 1);
  a_p->bSurpriseStarted.store(true);
  LogLostSocket(SendQuery(a_p, OS_DNSQUERY_UNICAST, 1, 0));
  if (a_p->posdnsnics == nullptr) return;
  int32_t i32Index = 0;
  while (a_posthread->GetRunRequest() == 1) {
    int32_t i32Pause = 0;
    if (i32Wait != 0) {
      i32Pause = i32Wait;
      i32Index = 0;
    } else {
      i32Pause = kBackoffMs[i32Index];
      if (i32Index < kBackoffSteps - 1) i32Index++;
    }
    if (g_poslog != nullptr && g_poslog->GetDebugMdns()) {
      OSTRACE(OS_LOG_TRACE, "usbpbp>>> ***************************");
      OSTRACE(OS_LOG_TRACE, "usbpbp>>> wait %d", int(i32Pause));
    }
    // The thread's event: a stop request ends the pause at once.
    a_posthread->WaitEvent(i32Pause, __FILE__, __LINE__);
    if (a_posthread->GetRunRequest() != 1) return;
    bool bMarked = false;
    COsDeviceList* l = a_p->posdevicelist;
    if (l == nullptr) return;
    for (OsUsbFind* d = l->GetFirst("COsDnsMonitor::SurpriseRemoval", __FILE__, __LINE__, true); d != nullptr;
         d = l->GetNext(d)) {
      if (a_posthread->GetRunRequest() != 1) {
        // The list is locked since GetFirst, so each way out of the loop has to unlock it.
        l->Unlock();
        return;
      }
      // These come from the configuration and not from answers, so silence says nothing about
      // them.
      if (d->eosusbwire == OS_USBPIPE_STATICIP) continue;
      // Marked before the query goes out: an answer cannot then arrive ahead of the mark it is to
      // clear.
      d->bSurprisePending = 1;
      bMarked = true;
    }
    l->Unlock();
    if (bMarked) {
      LogLostSocket(SendQuery(a_p, u32Ping, i32Repeat, i32RepeatDelay));
      // The wait is cut into steps so that a stop request is seen between them.
      for (int32_t i = 0; i < i32Steps; i++) {
        OsSleep(i32Step);
        if (a_posthread->GetRunRequest() != 1) return;
      }
    }
    if (a_p->posdnsnics == nullptr) return;
  }
}

}  // namespace cosdnsmonitor
