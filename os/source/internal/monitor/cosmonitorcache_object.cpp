// A button cache's life and the one road by which its tasks reach the
// model's library.
#include <cstring>
#include <mutex>
#include <string>

#include "internal/core/cosimpl.h"
#include "internal/monitor/cosmonitorcache_impl.h"
#include "internal/monitor/cosmonitorcache_tasks.h"
#include "os_cosfile.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosmonitorcache.h"
#include "os_cosstring.h"
#include "os_costhread.h"
#include "os_costime.h"
#include "os_cosusbpnplist.h"
#include "os_cosxmltask.h"
#include "os_cosxmltext.h"
// The thread's last error is cleared around every call into the library.
#include "osp_lasterror.h"

namespace {

// The wire a device text names: the first of its wire tags, tested in this
// order.
EOSUSBWIRE WireOf(const char* a_szDevice) {
  static const struct {
    const char* szTag;
    EOSUSBWIRE eosusbwire;
  } s_awires[] = {
      {"<usb>", OS_USBWIRE_USB},
      {"<ether>", OS_USBWIRE_ETHER},
      {"<wifi>", OS_USBWIRE_WIFI},
      {"<staticip>", OS_USBWIRE_STATICIP},
  };
  for (const auto& w : s_awires) {
    if (std::strstr(a_szDevice, w.szTag) != nullptr) return w.eosusbwire;
  }
  return EOSUSBWIRE(0);
}

// The reply handed back stays valid on the calling thread until its next
// task, whatever another thread sends meanwhile.
thread_local std::string t_strReply;

}  // namespace

COsMonitorCache::COsMonitorCache(bool a_bStartPrograms, const char* a_szDevice, const char* a_szLoggedIn,
                                 const char* a_szSessionId, const char* a_szUserName,
                                 OsMonitorCacheOwnerCallback a_pfnowner, void* a_pvOwner)
    : m_posmonitorcacheimpl(OsMemNew(COsMonitorCacheImpl)) {
  COsMonitorCacheImpl* p = m_posmonitorcacheimpl;
  if (p == nullptr) {
    OSLOG(OS_LOG_ALWAYS, "Nope nope nope...");
    return;
  }
  cosmonitorcache::RegisterLive(this);

  p->m_bstartprograms = a_bStartPrograms ? 1 : 0;
  SStrNcpy(p->m_szdevice, sizeof(p->m_szdevice), a_szDevice != nullptr ? a_szDevice : "", sizeof(p->m_szdevice) - 1);
  SStrNcpy(p->m_szloggedin, sizeof(p->m_szloggedin), a_szLoggedIn != nullptr ? a_szLoggedIn : "",
           sizeof(p->m_szloggedin) - 1);
  SStrNcpy(p->m_szsessionid, sizeof(p->m_szsessionid), a_szSessionId != nullptr ? a_szSessionId : "",
           sizeof(p->m_szsessionid) - 1);
  SStrNcpy(p->m_szusername, sizeof(p->m_szusername), a_szUserName != nullptr ? a_szUserName : "",
           sizeof(p->m_szusername) - 1);
  p->m_pfnowner = a_pfnowner;
  p->m_pvowner = a_pvOwner;

  p->m_eosusbwire = WireOf(p->m_szdevice);
  if (p->m_eosusbwire == EOSUSBWIRE(0)) OSLOG(OS_LOG_ERROR, "unrecognized wire...<%s>", p->m_szdevice);

  char szNumber[16];
  szNumber[0] = '\0';
  OsXmlGetTagData(p->m_szdevice, "<vid>", "</vid>", szNumber, sizeof(szNumber), 1, 0);
  p->m_ulvid = SStrHexToU32(szNumber);
  szNumber[0] = '\0';
  OsXmlGetTagData(p->m_szdevice, "<pid>", "</pid>", szNumber, sizeof(szNumber), 1, 0);
  p->m_ulpid = SStrHexToU32(szNumber);
  OsXmlGetTagData(p->m_szdevice, "<serialnumber>", "</serialnumber>", p->m_szserialnumber, sizeof(p->m_szserialnumber),
                  1, 0);

  p->m_posusbpnplist = OsMemNew(COsUsbPnpList, nullptr, nullptr, nullptr);
}

COsMonitorCache::~COsMonitorCache() {
  // Unregistered first: a callback of the library that arrives from here on
  // finds no cache, and one running on this cache is waited for.
  cosmonitorcache::UnregisterLive(this);
  COsMonitorCacheImpl* p = m_posmonitorcacheimpl;
  if (p == nullptr) return;
  StopReconnection();
  CleanupButtonMonitoring(nullptr);
  // A clean-up on another thread (the service's, the reconnection
  // thread's) may still be ending the session: the record outlives it.
  while (__atomic_load_n(&p->m_u32cleanupcallers, __ATOMIC_ACQUIRE) != 0) OsSleep(1);
  if (p->m_posfilebuttons != nullptr) {
    cosimpl::Delete(p->m_posfilebuttons, __FILE__, __LINE__);
  }
  if (p->m_posfiledeviceevent != nullptr) {
    p->m_posfiledeviceevent->SharedLibraryFree();
    cosimpl::Delete(p->m_posfiledeviceevent, __FILE__, __LINE__);
  }
  if (p->m_posusbpnplist != nullptr) {
    cosimpl::Delete(p->m_posusbpnplist, __FILE__, __LINE__);
  }
  m_posmonitorcacheimpl = nullptr;
  OsMemDelete(p);
}

EOSUSBWIRE COsMonitorCache::GetWire() {
  return m_posmonitorcacheimpl != nullptr ? m_posmonitorcacheimpl->m_eosusbwire : EOSUSBWIRE(0);
}

uint32_t COsMonitorCache::GetVid() { return m_posmonitorcacheimpl != nullptr ? m_posmonitorcacheimpl->m_ulvid : 0; }

uint32_t COsMonitorCache::GetPid() { return m_posmonitorcacheimpl != nullptr ? m_posmonitorcacheimpl->m_ulpid : 0; }

const char* COsMonitorCache::GetSerialNumber() {
  return m_posmonitorcacheimpl != nullptr ? m_posmonitorcacheimpl->m_szserialnumber : "";
}

const char* COsMonitorCache::SendTask(char* a_szTask, size_t a_sizeTask, int32_t a_i32Attempts, int32_t a_i32DelayMs) {
  COsMonitorCacheImpl* p = m_posmonitorcacheimpl;
  if (p == nullptr || a_szTask == nullptr) return OsXmlTaskFailText();

  // One task at a time reaches the library: the reconnection thread, the
  // "*.buttons" monitor and user changes may all send at once, and the
  // library's replies and the task ids are not made for that.
  std::lock_guard<std::mutex> lock(p->m_mutextask);

  if (std::strstr(a_szTask, "<monitorend>") != nullptr) p->m_bmonitoring = 0;
  if (std::strstr(a_szTask, "<interfaceclose>") != nullptr) p->m_binterfaceopen = 0;
  OsMonitorCacheEntry pfnentry = p->m_pfnentry;
  if (pfnentry == nullptr) {
    OSLOG(OS_LOG_ERROR, "scannerentry is null...");
    return OsXmlTaskFailText();
  }

  char szNumber[32];
  SStrPrintf(szNumber, sizeof(szNumber), "bytes='%020d'", static_cast<int>(std::strlen(a_szTask)));
  SStrReplace(a_szTask, a_sizeTask, cosmonitorcache::kszBytesPlaceholder, szNumber, false);

  const char* szReply = OsXmlTaskFailText();
  for (int32_t i = 0; i < a_i32Attempts; ++i) {
    p->m_ultaskid += 1;
    SStrPrintf(szNumber, sizeof(szNumber), "id='%020d'", static_cast<int>(p->m_ultaskid));
    SStrReplace(a_szTask, a_sizeTask, cosmonitorcache::kszIdPlaceholder, szNumber, false);
    OSTRACE(OS_LOG_USB, "<OSVMS2DRV>%s</OSVMS2DRV>", a_szTask);

    const char* szCalled = nullptr;
    osp::SetLastError(0);
    const bool bReturned = OsThreadCallGuarded([&] { szCalled = pfnentry(a_szTask); });
    osp::SetLastError(0);
    if (!bReturned) {
      OSLOG(OS_LOG_ERROR, "scannerentry crashed...");
      szCalled = nullptr;
    }
    OSTRACE(OS_LOG_USB, "<DRV2OSVMS>%s</DRV2OSVMS>", szCalled != nullptr ? szCalled : "(null)");
    if (szCalled == nullptr) return OsXmlTaskFailText();

    t_strReply.assign(szCalled);
    szReply = t_strReply.c_str();
    if (std::strstr(szReply, cosmonitorcache::kszStatusBusy) == nullptr ||
        std::strstr(szReply, cosmonitorcache::kszStatusSuccess) != nullptr) {
      return szReply;
    }
    if (i + 1 < a_i32Attempts) OsSleep(a_i32DelayMs);
  }
  return szReply;
}
