// The button caches of one device monitor, and the choice of the one cache
// per scanner that runs the reconnection thread: the one on the lowest wire.
//
// A scanner is its vendor id, product id and serial number; an empty serial
// (a USB record often has none) matches any. Two scanners of one model with
// their own serial numbers each get their own thread.
//
// Threads are started and stopped outside the list's spin lock: a stop may
// wait a long time for a session to end, and the list is walked by the
// monitor's event threads. New and Delete of every manager run one at a time
// instead, so that no cache taken from the list under the lock is deleted
// before it has been acted on.

#include <mutex>
#include <string>
#include <vector>

#include "internal/core/cosimpl.h"
#include "internal/core/cosstring_case.h"
#include "os_coslnk.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosmonitorcache.h"

namespace {

std::mutex& ChangesMutex() {
  static std::mutex s_mutex;
  return s_mutex;
}

struct Scanner {
  EOSUSBWIRE eosusbwire;
  uint32_t u32Vid;
  uint32_t u32Pid;
  std::string strSerial;
};

Scanner ScannerOf(COsMonitorCache* a_pos) {
  const char* szSerial = a_pos->GetSerialNumber();
  return Scanner{a_pos->GetWire(), a_pos->GetVid(), a_pos->GetPid(), szSerial ? szSerial : ""};
}

bool SameScanner(const Scanner& a_a, const Scanner& a_b) {
  if (a_a.u32Vid != a_b.u32Vid || a_a.u32Pid != a_b.u32Pid) return false;
  return a_a.strSerial.empty() || a_b.strSerial.empty() ||
         cosstring::CompareNoCase(a_a.strSerial.c_str(), a_b.strSerial.c_str()) == 0;
}

COsMonitorCache* CacheOf(void* a_pvItem) {
  return a_pvItem != nullptr ? *static_cast<COsMonitorCache**>(a_pvItem) : nullptr;
}

}  // namespace

COsMonitorCacheMgr::COsMonitorCacheMgr() : m_poslnkcaches(nullptr), m_pvcursor(nullptr) {}

COsMonitorCacheMgr::~COsMonitorCacheMgr() {
  if (m_poslnkcaches == nullptr) return;
  for (;;) {
    void* pvItem = m_poslnkcaches->GetFirst("COsMonitorCacheMgr::~COsMonitorCacheMgr", __FILE__, __LINE__, true, false);
    COsMonitorCache* pos = CacheOf(pvItem);
    if (pvItem != nullptr) m_poslnkcaches->Remove(&pos, false, false);
    m_poslnkcaches->Unlock();
    if (pvItem == nullptr) break;
    OsMemDelete(pos);
  }
  cosimpl::Delete(m_poslnkcaches, __FILE__, __LINE__);
  m_pvcursor = nullptr;
}

COsMonitorCache* COsMonitorCacheMgr::New(bool a_bStartPrograms, bool a_bStartReconnection, const char* a_szDevice,
                                         const char* a_szLoggedIn, const char* a_szSessionId, const char* a_szUserName,
                                         OsMonitorCacheOwnerCallback a_pfnowner, void* a_pvOwner) {
  std::lock_guard<std::mutex> lockChanges(ChangesMutex());
  if (m_poslnkcaches == nullptr) {
    m_poslnkcaches = OsMemNew(COsLnk, uint32_t(sizeof(COsMonitorCache*)), 8u, nullptr);
    if (m_poslnkcaches == nullptr) return nullptr;
  }
  COsMonitorCache* posnew = OsMemNew(COsMonitorCache, a_bStartPrograms, a_szDevice, a_szLoggedIn, a_szSessionId,
                                     a_szUserName, a_pfnowner, a_pvOwner);
  if (posnew == nullptr) return nullptr;

  if (a_bStartReconnection) {
    // The lowest wire wins; on equal wires the newest.
    const Scanner scannerNew = ScannerOf(posnew);
    COsMonitorCache* poschoice = posnew;
    EOSUSBWIRE eosusbwireChoice = scannerNew.eosusbwire;
    std::vector<COsMonitorCache*> vecStop;
    for (void* pvItem = m_poslnkcaches->GetFirst("COsMonitorCacheMgr::New", __FILE__, __LINE__, true, false);
         pvItem != nullptr; pvItem = m_poslnkcaches->GetNext(pvItem)) {
      COsMonitorCache* pos = CacheOf(pvItem);
      if (pos == nullptr || !SameScanner(ScannerOf(pos), scannerNew)) continue;
      if (pos->GetWire() < eosusbwireChoice) {
        poschoice = pos;
        eosusbwireChoice = pos->GetWire();
      } else {
        vecStop.push_back(pos);
      }
    }
    m_poslnkcaches->Unlock();
    for (COsMonitorCache* pos : vecStop) {
      if (pos != poschoice) pos->StopReconnection();
    }
    poschoice->StartReconnection();
  }

  if (!m_poslnkcaches->Add(&posnew)) {
    OSLOG(OS_LOG_ERROR, "Add failed...");
    OsMemDelete(posnew);
    return nullptr;
  }
  return posnew;
}

void COsMonitorCacheMgr::Delete(COsMonitorCache** a_pposmonitorcache) {
  if (a_pposmonitorcache == nullptr || *a_pposmonitorcache == nullptr || m_poslnkcaches == nullptr) return;
  std::lock_guard<std::mutex> lockChanges(ChangesMutex());
  COsMonitorCache* posgone = *a_pposmonitorcache;
  *a_pposmonitorcache = nullptr;
  // Only a listed cache is ours to delete: two removal reports of one
  // scanner may both have found it before the first deleted it.
  if (m_poslnkcaches->FindAndLock("COsMonitorCacheMgr::Delete", __FILE__, __LINE__, &posgone) == nullptr) {
    OSTRACE(OS_LOG_TRACE, "usbpnp>>> COsMonitorCacheMgr::Delete: not listed, already deleted...<%p>",
            static_cast<void*>(posgone));
    return;
  }
  m_poslnkcaches->Remove(&posgone, false, false);
  m_poslnkcaches->Unlock();
  const bool bHadThread = posgone->StopReconnection();
  const Scanner scannerGone = ScannerOf(posgone);
  OsMemDelete(posgone);
  if (!bHadThread) return;

  // The successor: the same scanner on the lowest wire, the first in the
  // list among equals.
  COsMonitorCache* possuccessor = nullptr;
  for (void* pvItem = m_poslnkcaches->GetFirst("COsMonitorCacheMgr::Delete", __FILE__, __LINE__, true, false);
       pvItem != nullptr; pvItem = m_poslnkcaches->GetNext(pvItem)) {
    COsMonitorCache* pos = CacheOf(pvItem);
    if (pos == nullptr || !SameScanner(ScannerOf(pos), scannerGone)) continue;
    if (possuccessor == nullptr || pos->GetWire() < possuccessor->GetWire()) possuccessor = pos;
  }
  m_poslnkcaches->Unlock();
  if (possuccessor != nullptr) possuccessor->StartReconnection();
}

COsMonitorCache* COsMonitorCacheMgr::GetFirstAndLock(const char* a_szOwner, const char* a_szFile, int a_iLine) {
  if (m_poslnkcaches == nullptr) return nullptr;
  m_pvcursor = m_poslnkcaches->GetFirst(a_szOwner, a_szFile, a_iLine, true, false);
  return CacheOf(m_pvcursor);
}

COsMonitorCache* COsMonitorCacheMgr::GetNext() {
  if (m_poslnkcaches == nullptr || m_pvcursor == nullptr) return nullptr;
  m_pvcursor = m_poslnkcaches->GetNext(m_pvcursor);
  return CacheOf(m_pvcursor);
}

void COsMonitorCacheMgr::Unlock() {
  if (m_poslnkcaches != nullptr) m_poslnkcaches->Unlock();
}
