// A button cache's "reconnectionthread": it opens button monitoring, watches
// the model's button file and the thread's event, and opens the session again
// after a connection loss or a change of the file.
#include <atomic>
#include <cstring>
#include <string>

#include "internal/cfg/coscfg_impl.h"
#include "internal/monitor/cosmonitor_impl.h"
#include "internal/monitor/cosmonitor_service.h"
#include "internal/monitor/cosmonitorcache_impl.h"
#include "internal/monitor/cosmonitorcache_records.h"
#include "os_coscfg.h"
#include "os_coscfgpath.h"
#include "os_cosfileops.h"
#include "os_cosglobals.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosmonitorcache.h"
#include "os_cossync.h"
#include "os_costhread.h"
#include "os_costime.h"
#include "os_cosusbvms.h"

namespace {

constexpr int32_t kStopTimeoutMs = 70000;
// How long a start waits for the thread to run before it gives up waiting.
constexpr int32_t kStartWaitMs = 10000;
// The watch looks at the button file this often; also the wait while the
// file is missing.
constexpr int32_t kWatchMs = 10000;

bool ButtonFileExists(const COsMonitorCacheImpl* a_p) {
  char szPath[1024];
  return cosmonitorcache::ModelPath(OS_PATH_WRITEABLE_FILE_VMSCANNERSERVICE_XMODELDIRX_BUTTONS,
                                    cosmonitorcache::ModelFolder(a_p->m_szdevice).c_str(), szPath, sizeof(szPath)) &&
         OsFileExists(szPath);
}

// A wait on the thread's own event; true when the thread is asked to stop.
bool WaitAndStop(COsThread* a_posthread, int32_t a_i32Ms, EOSSTS* a_peossts = nullptr) {
  const EOSSTS eossts = a_posthread->WaitEvent(a_i32Ms, __FILE__, __LINE__);
  if (a_peossts != nullptr) *a_peossts = eossts;
  return a_posthread->GetRunRequest() != 1;
}

}  // namespace

void COsMonitorCache::StartReconnection() {
  COsMonitorCacheImpl* p = m_posmonitorcacheimpl;
  if (p == nullptr || g_poscfg == nullptr || COsCfgImpl::Of(*g_poscfg) == nullptr) return;
  if (cosmonitor::CfgLong(OS_CFGTAG_FORCERECONENCTIONSTART) == 0) return;

  OsSyncSpinLock(&p->m_ulspinlockreconnection);
  if (std::atomic_ref<COsThread*>(p->m_posthreadreconnection).load() != nullptr) {
    OsSyncSpinUnlock(&p->m_ulspinlockreconnection);
    return;
  }
  COsThread* posthread = OsMemNew(COsThread);
  if (posthread == nullptr) {
    OsSyncSpinUnlock(&p->m_ulspinlockreconnection);
    return;
  }
  __atomic_store_n(&p->m_breconnectionstarted, uint8_t(0), __ATOMIC_RELEASE);
  // Known before it runs: the opening waits on this thread's event.
  std::atomic_ref<COsThread*>(p->m_posthreadreconnection).store(posthread);
  const EOSSTS eossts = posthread->Start("reconnectionthread", &COsMonitorCache::ReconnectionThreadProc, this);
  OsSyncSpinUnlock(&p->m_ulspinlockreconnection);
  if (eossts != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "Start failed...");
    return;
  }
  // Bounded: a thread that never reports must not hold up the caller (the
  // device monitor's event threads).
  const uint64_t u64Start = OsTimeGetCounter();
  while (__atomic_load_n(&p->m_breconnectionstarted, __ATOMIC_ACQUIRE) == 0) {
    if (OsTimeGetElapsed(u64Start) * 1000.0 >= kStartWaitMs) {
      OSLOG(OS_LOG_ERROR, "event>>> COsMonitorCache::StartReconnection: the thread did not start within %d ms...<%s>",
            kStartWaitMs, p->m_szdevice);
      return;
    }
    OsSleep(1);
  }
}

bool COsMonitorCache::StopReconnection() {
  COsMonitorCacheImpl* p = m_posmonitorcacheimpl;
  if (p == nullptr) return false;
  OsSyncSpinLock(&p->m_ulspinlockreconnection);
  COsThread* posthread = std::atomic_ref<COsThread*>(p->m_posthreadreconnection).load();
  if (posthread != nullptr) {
    posthread->Stop(false, kStopTimeoutMs);
    std::atomic_ref<COsThread*>(p->m_posthreadreconnection).store(nullptr);
    OsMemDelete(posthread);
  }
  OsSyncSpinUnlock(&p->m_ulspinlockreconnection);
  return posthread != nullptr;
}

int32_t COsMonitorCache::ReconnectionThreadProc(COsThread* a_posthread) {
  if (a_posthread == nullptr) {
    OSLOG(OS_LOG_ERROR, "a_pvArg is NULL...");
    return 0;
  }
  auto* posmonitorcache = static_cast<COsMonitorCache*>(a_posthread->GetArg());
  if (posmonitorcache == nullptr) {
    OSLOG(OS_LOG_ERROR, "Thread arg is NULL...");
  } else {
    posmonitorcache->ReconnectionThread(a_posthread);
  }
  a_posthread->Exit();
  return 0;
}

void COsMonitorCache::ReconnectionThread(COsThread* a_posthread) {
  COsMonitorCacheImpl* p = m_posmonitorcacheimpl;
  if (p == nullptr || a_posthread == nullptr) return;
  const int32_t i32ChangingWiresMs = cosmonitor::CfgLong(OS_CFGTAG_FORCENETINITIALIZEBUTTONCHANGINGWIRES);
  const int32_t i32DelayMs = cosmonitor::CfgLong(OS_CFGTAG_FORCENETINITIALIZEBUTTONMONITORINGDELAY);
  const int32_t i32Retries = cosmonitor::CfgLong(OS_CFGTAG_FORCENETINITIALIZEBUTTONMONITORINGRETRIES);
  const int32_t i32WatchMs = cosmonitor::TestScaledMs(kWatchMs);

  int32_t i32Delay = 0;
  int32_t i32Failures = 0;
  bool bFilePresent = ButtonFileExists(p);
  bool bFirst = true;
  for (;;) {
    if (i32Delay == 0) {
      if (bFirst) {
        bFirst = false;
        __atomic_store_n(&p->m_breconnectionstarted, uint8_t(1), __ATOMIC_RELEASE);
        if (WaitAndStop(a_posthread, i32ChangingWiresMs)) return;
      }
    } else {
      if (i32Delay != -1 && WaitAndStop(a_posthread, i32Delay)) return;
      // The watch: until the event is set or the file comes or goes.
      for (;;) {
        EOSSTS eossts = OS_STS_SUCCESS;
        if (WaitAndStop(a_posthread, i32WatchMs, &eossts)) return;
        if (eossts != OS_STS_TIMEOUT || ButtonFileExists(p) != bFilePresent) break;
        // A table sent without a button whose program was missing is
        // offered again: it goes out once the program is back.
        if (__atomic_load_n(&p->m_bocpincomplete, __ATOMIC_ACQUIRE) != 0 &&
            __atomic_load_n(&p->m_bsessionopen, __ATOMIC_ACQUIRE) != 0) {
          UpdateOcp(true);
        }
      }
      bFilePresent = ButtonFileExists(p);
      OSTRACE(OS_LOG_TRACE, "event>>> ReconnectionThread waking up...<%d>", bFilePresent ? 1 : 0);
      CleanupButtonMonitoring(nullptr);
      if (WaitAndStop(a_posthread, i32DelayMs)) return;
    }

    if (!ButtonFileExists(p) && !OsUsbIsSetupWizardRunning(OS_USB_SETUPWIZARD, nullptr)) {
      i32Delay = i32WatchMs;
      continue;
    }
    int32_t i32RetryMs = 0;
    const bool bDone = InitializeButtonMonitoring(&i32RetryMs);
    if (!bDone) bFilePresent = false;
    if (bDone) {
      i32Failures = 0;
      i32Delay = -1;
    } else if (i32RetryMs != 0) {
      i32Failures = 0;
      CleanupButtonMonitoring(nullptr);
      i32Delay = i32RetryMs;
    } else if (++i32Failures > i32Retries) {
      OSLOG(OS_LOG_ERROR,
            "event>>> COsMonitorCache::ReconnectionThread: failed on InitializeButtonMonitoring, we hit our retry "
            "limit...");
      i32Delay = -1;
    } else {
      OSLOG(OS_LOG_ERROR,
            "event>>> COsMonitorCache::ReconnectionThread: failed on InitializeButtonMonitoring, we'll try again "
            "soon...");
      i32Delay = i32DelayMs;
    }
  }
}
