// The multicast DNS querier: its state, start and stop, its threads and
// what the owner calls.
#include "os_cosdnsmonitor.h"

#include <cstdlib>
#include <cstring>

#include "internal/core/cosimpl.h"
#include "internal/dns/cosdnsmessage.h"
#include "internal/dns/cosdnsmonitor_impl.h"
#include "os_coscfg.h"
#include "os_cosdevicelist.h"
#include "os_cosdnsnics.h"
#include "os_cosdnsrecord.h"
#include "os_cosdnsresolver.h"
#include "os_cosglobals.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cossocket.h"
#include "os_cosstring.h"
#include "os_costhread.h"
#include "os_costime.h"

// Reads a number from the main configuration section with base 0, so "0x10" gives 16 and "010"
// gives 8. No configuration, no value and text without digits all give 0, so a caller cannot tell
// an unset tag from a zero.
int32_t cosdnsmonitor::CfgNumber(int32_t a_i32Tag) {
  if (g_poscfg == nullptr) return 0;
  const char* sz = g_poscfg->Get(OS_CFGSECTION_MAIN, a_i32Tag);
  return sz ? int32_t(strtol(sz, OsCfgGetEndPointer(), 0)) : 0;
}

// Fills the querier's table of service names from a comma-separated text and returns how many were
// stored. The table is zeroed first, so slots past the count are empty strings. The list is cut at
// 255 characters and copied because the tokenizer needs text it may write to.
int32_t cosdnsmonitor::SetServiceNames(COsDnsMonitorImpl* a_p, const char* a_szServiceList) {
  memset(a_p->aszService, 0, sizeof(a_p->aszService));
  if (a_szServiceList == nullptr) return 0;
  char szList[256];
  SStrNcpy(szList, sizeof(szList), a_szServiceList, sizeof(szList) - 1);
  int32_t i32Names = 0;
  char* szContext = nullptr;
  for (char* sz = SStrTok(szList, ",", &szContext); sz != nullptr; sz = SStrTok(nullptr, ",", &szContext)) {
    if (sz[0] == 0 || i32Names >= OS_DNSMONITOR_SERVICES) continue;
    // The count moves on only when the name fitted its 32-byte slot. A name that is too long is
    // dropped and the next one takes the same slot, so the stored names have no gap between them.
    if (SStrCpy(a_p->aszService[i32Names], OS_DNSMONITOR_SERVICESIZE, sz) == 0) i32Names++;
  }
  return i32Names;
}

namespace {

// The thread body lives in PopenStart, which gets the thread object as well as the state. Exit is
// called even without a state, so whoever waits for the thread sees it end.
int32_t PopenThreadProc(COsThread* a_posthread) {
  auto* p = static_cast<COsDnsMonitorImpl*>(a_posthread->GetArg());
  if (p != nullptr) cosdnsmonitor::PopenStart(p, a_posthread);
  a_posthread->Exit();
  return 0;
}

// dns-sd mode: the adapter layer tells each instance's adapter, the tool
// does the asking. A tool that is not there, or a browse run that cannot be
// started, fails the start at once.
bool PopenMonitorStart(COsDnsMonitorImpl* p) {
  if (!cosdnsmonitor::DnsSdPath(p->szDnsSdPath, sizeof(p->szDnsSdPath))) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> dns-sd tool not found...<%s>", p->szDnsSdPath);
    return false;
  }
  // The filter list goes to the adapter layer, which uses it to choose Wi-Fi networks to join.
  p->posdnsnics = OsMemNew(COsDnsNics, p->posdevicelistFilter);
  if (p->posdnsnics == nullptr || p->posthreadMonitor == nullptr || !cosdnsmonitor::PopenPrepare(p)) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> OsMemNew failed...");
    return false;
  }
  // The adapters are scanned before the thread starts, so the browse run begins with the adapter
  // list filled. The result is ignored because it says only whether a new nic.list was written.
  p->posdnsnics->UpdateList(nullptr, nullptr, nullptr);
  if (p->posthreadMonitor->Start("dnsmonitor", PopenThreadProc, p) != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> Start failed...");
    return false;
  }
  while (!p->bMonitorStarted.load() && p->posthreadMonitor->IsRunning() == 2) OsSleep(1);
  // The wait above ends either because the flag was set or because the thread left state 2.
  // Reading the flag again tells the two apart, and its value is the result of the start.
  if (!p->bMonitorStarted.load()) OSLOG(OS_LOG_ERROR, "usbpnp>>> the dns-sd browse run did not start...");
  return p->bMonitorStarted.load();
}

}  // namespace

// Builds what can be built without starting anything. A constructor cannot report failure, so a
// part that could not be made stays unset and MonitorStart or the other methods test for it and
// answer false or NULL.
COsDnsMonitor::COsDnsMonitor(COsDeviceList* a_posdevicelistConfig, COsDeviceList* a_posdevicelistFilter)
    : m_posdnsmonitorimpl(nullptr) {
  COsDnsMonitorImpl* p = OsMemNew(COsDnsMonitorImpl);
  if (p == nullptr) {
    OSLOG(OS_LOG_ALWAYS, "Nope nope nope...");
    return;
  }
  m_posdnsmonitorimpl = p;
  p->posdnsresolver = OsMemNew(COsDnsResolver);
  if (p->posdnsresolver == nullptr) OSLOG(OS_LOG_ERROR, "OsMemNew failed...");
  const int32_t i32DnsSd = cosdnsmonitor::CfgNumber(OS_CFGTAG_FORCEUSEDNSSD);
  // Values 0 and 2 leave the built-in querier in charge; another number, such as 1, selects dns-sd
  // mode. The choice is made once here and MonitorStart follows it.
  p->bPopen = i32DnsSd != 0 && i32DnsSd != 2;
  // Leaving here means that no monitor thread object was made, and without one MonitorStart
  // returns false in both modes.
  if (!OsSocketInitializeStatic()) {
    OSTRACE(OS_LOG_TRACE, "usbpnp>>> WSAStartup failed...");
    return;
  }
  // Datagrams are split by our own reader: there is no DNS library to load.
  p->posdevicelistConfig = a_posdevicelistConfig;
  p->posdevicelistFilter = a_posdevicelistFilter;
  p->posdevicelist = OsMemNew(COsDeviceList);
  if (p->posdevicelist == nullptr) OSLOG(OS_LOG_ALWAYS, "OsMemNew failed...");
  p->posthreadMonitor = OsMemNew(COsThread);
  if (p->posthreadMonitor == nullptr) OSLOG(OS_LOG_ERROR, "usbpnp>>> OsMemNew failed...");
  // A nonzero setting leaves the surprise thread object unmade. MonitorStart takes its absence as
  // a normal case and still succeeds.
  if (cosdnsmonitor::CfgNumber(OS_CFGTAG_FORCEDISABLESURPRISEREMOVALS) == 0) {
    p->posthreadSurprise = OsMemNew(COsThread);
    if (p->posthreadSurprise == nullptr) OSLOG(OS_LOG_ERROR, "usbpnp>>> OsMemNew failed...");
  }
}

// MonitorStop ends the threads and frees what they used. The resolver is not touched there, so it
// is freed here, once no thread is left.
COsDnsMonitor::~COsDnsMonitor() {
  COsDnsMonitorImpl* p = m_posdnsmonitorimpl;
  if (p == nullptr) return;
  MonitorStop();
  OsMemDelete(p->posdnsresolver);
  // Stopped: the threads that used what is left are gone.
  OsMemDelete(p->posthreadSurprise);
  OsMemDelete(p->posthreadMonitor);
  OsMemDelete(p->posdevicelist);
  cosimpl::Delete(m_posdnsmonitorimpl, __FILE__, __LINE__);
}

// Starts in dependency order: service names, adapter layer, record manager, first scan, change
// notifications, the monitor thread and last the surprise thread. The callback and its owner are
// stored before a thread exists, so the thread finds them set.
bool COsDnsMonitor::MonitorStart(const char* a_szServiceList, OsDnsMonitorCallback a_pfncallback, void* a_pvOwner) {
  COsDnsMonitorImpl* p = m_posdnsmonitorimpl;
  if (p == nullptr || a_szServiceList == nullptr || a_szServiceList[0] == 0) return false;
  // MonitorStop deletes the thread objects and the device list, which only the constructor makes,
  // so a second start would have nothing to run on.
  if (p->bStopped) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> MonitorStart after MonitorStop: make a new querier...");
    return false;
  }
  p->pfncallback = a_pfncallback;
  p->pvOwner = a_pvOwner;
  const int32_t i32Names = cosdnsmonitor::SetServiceNames(p, a_szServiceList);
  if (i32Names == 0) return false;
  // dns-sd mode takes its own path: it makes no record manager, asks for no change notifications
  // and starts no surprise thread.
  if (p->bPopen) return PopenMonitorStart(p);
  p->posdnsnics = OsMemNew(COsDnsNics, p->posdevicelistFilter);
  if (p->posdnsnics == nullptr) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> OsMemNew failed...");
    return false;
  }
  p->posdnsrecordmgr = OsMemNew(COsDnsRecordMgr);
  if (p->posdnsrecordmgr == nullptr) OSLOG(OS_LOG_ERROR, "usbpnp>>> OsMewNew failed...");
  // False is no reason to stop. It tells that nic.list was not written, while the sockets of the
  // adapters may well be open.
  if (!p->posdnsnics->UpdateList(nullptr, nullptr, nullptr)) {
    OSLOG(OS_LOG_ERROR,
          "usbpnp>>> UpdateList says it didn't write a nic.list file, which is odd, but we'll keep going...");
  }
  // Called after the first scan and before the thread starts, because the thread's reads watch the
  // route netlink socket this opens.
  p->bNotifying = p->posdnsnics->NotifyStart();
  if (!p->bNotifying) OSLOG(OS_LOG_ERROR, "usbpnp>>> m_pfnnotifyipinterfacechange failed...");
  if (p->posthreadMonitor == nullptr ||
      p->posthreadMonitor->Start("dnsmonitor", MonitorThreadProc, this) != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> Start failed...");
    return false;
  }
  while (!p->bMonitorStarted.load()) OsSleep(0);
  // The monitor thread has reported itself running by now. Without a surprise thread object it
  // works alone and the start counts as complete.
  if (p->posthreadSurprise == nullptr) return true;
  // A failure here leaves the monitor thread running, so the owner still has to call MonitorStop
  // or delete the querier.
  if (p->posthreadSurprise->Start("dnssurpriseremovalmonitor", SurpriseRemovalThreadProc, this) != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> Start failed...");
    return false;
  }
  while (!p->bSurpriseStarted.load()) OsSleep(0);
  return true;
}

// Also runs from the destructor, so it has to cope with a querier that was already stopped or
// never started. The stopped mark is set before anything is torn down, which makes a later
// MonitorStart refuse.
void COsDnsMonitor::MonitorStop() {
  OSTRACE(OS_LOG_TRACE, "COsDnsMonitor::MonitorStop begin...");
  COsDnsMonitorImpl* p = m_posdnsmonitorimpl;
  if (p == nullptr) return;
  p->bStopped = true;
  // The surprise thread first: it sends through the adapter layer.
  cosimpl::Delete(p->posthreadSurprise, __FILE__, __LINE__);
  if (p->bPopen) {
    cosdnsmonitor::PopenStop(p);
  } else if (p->posdnsnics != nullptr) {
    // Sets EXIT, wakes the read and waits for the receive thread.
    p->posdnsnics->NotifyStop(p->posthreadMonitor);
    // NotifyStop has already waited up to 5 seconds. This is a second wait of the same length, so
    // a thread that does not react can hold the stop for about 10 seconds before its object is
    // deleted.
    if (p->posthreadMonitor != nullptr && p->posthreadMonitor->WaitForEnd(5000) != OS_STS_SUCCESS) {
      OSLOG(OS_LOG_ERROR, "usbpnp>>> dnsmonitor did not end in time...");
    }
    p->bNotifying = false;
  }
  // Deleting the thread object ends a thread that did not stop in time
  // before anything it uses goes.
  cosimpl::Delete(p->posthreadMonitor, __FILE__, __LINE__);
  cosimpl::Delete(p->posdnsnics, __FILE__, __LINE__);
  cosimpl::Delete(p->posdevicelist, __FILE__, __LINE__);
  cosimpl::Delete(p->posdnsrecordmgr, __FILE__, __LINE__);
  p->vecosusbfindPending.clear();
  OSTRACE(OS_LOG_TRACE, "COsDnsMonitor::MonitorStop end...");
}

// Copies the cache under its lock and hands the copy to the caller, who can then walk it without
// holding up the monitor thread. When a record cannot be copied, the walk ends and the caller gets
// the ones copied so far.
COsDeviceList* COsDnsMonitor::CacheGetSnapshot() {
  COsDnsMonitorImpl* p = m_posdnsmonitorimpl;
  if (p == nullptr || p->posdevicelist == nullptr) return nullptr;
  COsDeviceList* posdevicelistNew = nullptr;
  for (OsUsbFind* d = p->posdevicelist->GetFirst("COsDnsMonitor::CacheGetSnapshot", __FILE__, __LINE__, true);
       d != nullptr; d = p->posdevicelist->GetNext(d)) {
    // The new list is made at the first record, which is how an empty cache gives NULL and not an
    // empty list.
    if (posdevicelistNew == nullptr) {
      posdevicelistNew = OsMemNew(COsDeviceList);
      if (posdevicelistNew == nullptr) {
        OSLOG(OS_LOG_ALWAYS, "OsMemNew failed...");
        break;
      }
    }
    if (!posdevicelistNew->LinkCreate(d)) {
      OSLOG(OS_LOG_ALWAYS, "LinkCreate failed...");
      break;
    }
  }
  p->posdevicelist->Unlock();
  return posdevicelistNew;
}

EOSSTS COsDnsMonitor::SendQuery(uint32_t a_u32Flags, int32_t a_i32Count, int32_t a_i32DelayMs) {
  if (m_posdnsmonitorimpl == nullptr) return OS_STS_FAIL;
  return cosdnsmonitor::SendQuery(m_posdnsmonitorimpl, a_u32Flags, a_i32Count, a_i32DelayMs);
}

void COsDnsMonitor::Dump() {
  if (m_posdnsmonitorimpl != nullptr) cosdnsmonitor::Dump(m_posdnsmonitorimpl);
}

// The adapter layer reports failure when its text does not fit, so a list of more than 65535
// characters gives NULL here and the block is freed again.
char* COsDnsMonitor::NicsGet() {
  COsDnsMonitorImpl* p = m_posdnsmonitorimpl;
  if (p == nullptr || p->posdnsnics == nullptr) return nullptr;
  constexpr size_t kSize = 65536;
  char* sz = static_cast<char*>(OsMemAlloc(kSize, __FILE__, __LINE__, OS_LOG_MEM, true, nullptr));
  if (sz == nullptr) {
    OSLOG(OS_LOG_ERROR, "OsMemAlloc failed...");
    return nullptr;
  }
  if (!p->posdnsnics->NicsGet(sz, kSize)) {
    OSLOG(OS_LOG_ERROR, "NicsGet failed...");
    OsMemFree(sz, __FILE__, __LINE__, OS_LOG_MEM, true);
    return nullptr;
  }
  return sz;
}

bool COsDnsMonitor::NicsRevert(const char* a_szPath, const char* a_szSecond) {
  COsDnsMonitorImpl* p = m_posdnsmonitorimpl;
  if (p == nullptr || p->posdnsnics == nullptr) return false;
  return p->posdnsnics->NicsRevert(a_szPath, a_szSecond);
}

// True says only that the request was passed on, or that there was no adapter layer to take it;
// the outcome of the scan is not reported. The monitor thread goes along so that a stop request
// can cut the scan's delay short.
bool COsDnsMonitor::NicsScanSsid(const char* a_szRequest, const char* a_szSecond) {
  COsDnsMonitorImpl* p = m_posdnsmonitorimpl;
  if (p != nullptr && p->posdnsnics != nullptr) {
    p->posdnsnics->NicsScanSsid(a_szRequest, a_szSecond, p->posthreadMonitor);
  }
  return true;
}

// After the adapter layer accepted the settings, one query of each kind goes out at once, so that
// scanners on a network just joined need not wait for the next regular query. Their results do not
// change the answer.
bool COsDnsMonitor::NicsSet(const char* a_szPath, const char* a_szXml) {
  COsDnsMonitorImpl* p = m_posdnsmonitorimpl;
  if (p == nullptr || p->posdnsnics == nullptr) return false;
  if (!p->posdnsnics->NicsSet(a_szPath, a_szXml)) return false;
  SendQuery(OS_DNSQUERY_UNICAST, 1, 0);
  SendQuery(OS_DNSQUERY_MULTICAST, 1, 0);
  return true;
}

bool COsDnsMonitor::IsPopen() { return m_posdnsmonitorimpl != nullptr && m_posdnsmonitorimpl->bPopen; }

bool COsDnsMonitor::DecodeName(char* a_szOut, size_t a_sizeOut, const uint8_t* a_pbMsg, size_t a_sizeMsg,
                               size_t* a_psizeCursor, int32_t a_i32Depth) {
  if (a_szOut == nullptr || a_sizeOut == 0 || a_psizeCursor == nullptr) return false;
  // At depth 0 the decoder writes straight into the caller's buffer and moves the caller's cursor.
  if (a_i32Depth <= 0) return cosdnsmessage::DecodeName(a_pbMsg, a_sizeMsg, a_psizeCursor, a_szOut, a_sizeOut);
  const size_t sizeHave = strnlen(a_szOut, a_sizeOut - 1);
  // When appending, the decoder works on a copy of the cursor and into a local buffer, so neither
  // the caller's cursor nor the text already there changes if the name is malformed.
  size_t sizeCursor = *a_psizeCursor;
  char szName[cosdnsmessage::kNameSize];
  if (!cosdnsmessage::DecodeName(a_pbMsg, a_sizeMsg, &sizeCursor, szName, sizeof(szName))) return false;
  // Checked before copying so that a name that does not fit leaves the output as it was. With a
  // 16-byte buffer holding 5 characters, a name of 10 still fits (5 + 10 + 1 = 16) and one of 11
  // does not.
  if (sizeHave + strlen(szName) + 1 > a_sizeOut) return false;
  memcpy(a_szOut + sizeHave, szName, strlen(szName) + 1);
  return true;
}

// Runs on the "dnsmonitor" thread with the querier itself as argument, so the querier must outlive
// it; MonitorStop sees to that by ending the thread before it frees anything the thread uses.
int32_t COsDnsMonitor::MonitorThreadProc(COsThread* a_posthread) {
  COsDnsMonitor* posdnsmonitor = static_cast<COsDnsMonitor*>(a_posthread->GetArg());
  COsDnsMonitorImpl* p = posdnsmonitor->m_posdnsmonitorimpl;
  cosdnsmonitor::Probe(p, a_posthread);
  a_posthread->Exit();
  return 0;
}

// The counterpart for the surprise-removal thread. MonitorStop deletes this thread first, while
// the adapter layer it sends through still exists.
int32_t COsDnsMonitor::SurpriseRemovalThreadProc(COsThread* a_posthread) {
  COsDnsMonitor* posdnsmonitor = static_cast<COsDnsMonitor*>(a_posthread->GetArg());
  cosdnsmonitor::SurpriseRemoval(posdnsmonitor->m_posdnsmonitorimpl, a_posthread);
  a_posthread->Exit();
  return 0;
}
