// The device list: records in a locked list, matching, the found-flag sweep,
// snapshots and loading.
#include "os_cosdevicelist.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <vector>

#include "internal/device/cosdevicelist_impl.h"
#include "os_coscfg.h"
#include "os_coscfgpath.h"
#include "os_cosfileops.h"
#include "os_cosglobals.h"
#include "os_coslnk.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosstring.h"

namespace {

constexpr uint32_t kChunk = 64;

// The filter rule's "no serial number": empty, or digits that read as 0. A
// serial that begins with a letter is a real serial number.
bool SerialIsAny(const char* a_sz) {
  if (a_sz[0] == '\0') return true;
  if (a_sz[0] < '0' || a_sz[0] > '9') return false;
  return strtoull(a_sz, nullptr, 10) == 0;
}

bool SkipSerialNumberLock() {
  return g_poscfg != nullptr && strtol(g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_FORCEUSBSKIPSERIALNUMBERLOCK),
                                       OsCfgGetEndPointer(), 0) != 0;
}

// The key's serial number within the record's range. A bound or serial that
// does not read as a number that fits refuses the match.
bool InSerialRange(const OsUsbFind* a_posusbfindRecord, const OsUsbFind* a_posusbfindKey) {
  const char* szMin = a_posusbfindRecord->szMinimumSerialNumber;
  const char* szMax = a_posusbfindRecord->szMaximumSerialNumber;
  if (a_posusbfindKey->szSerialNumber[0] == '\0' || (szMin[0] == '\0' && szMax[0] == '\0')) return true;
  uint64_t u64Key = 0, u64Min = 0, u64Max = 0;
  if (!cosdevicelist::SerialValue(a_posusbfindKey->szSerialNumber, &u64Key)) return false;
  if (szMin[0] != '\0' && (!cosdevicelist::SerialValue(szMin, &u64Min) || u64Key < u64Min)) return false;
  if (szMax[0] != '\0' && (!cosdevicelist::SerialValue(szMax, &u64Max) || u64Key > u64Max)) return false;
  return true;
}

bool MatchFilter(const OsUsbFind* a_posusbfindRecord, const OsUsbFind* a_posusbfindKey, bool a_bVidPidOnly) {
  if (a_posusbfindRecord->lVid != a_posusbfindKey->lVid || a_posusbfindRecord->lPid != a_posusbfindKey->lPid)
    return false;
  if (a_bVidPidOnly) return true;
  if (SerialIsAny(a_posusbfindRecord->szSerialNumber) || SerialIsAny(a_posusbfindKey->szSerialNumber) ||
      SkipSerialNumberLock())
    return true;
  return strcmp(a_posusbfindRecord->szSerialNumber, a_posusbfindKey->szSerialNumber) == 0;
}

bool MatchDevice(const OsUsbFind* r, const OsUsbFind* k) {
  if (r->lVid != k->lVid || r->lPid != k->lPid) return false;
  if (k->eosusbwire != 0 && r->eosusbwire != k->eosusbwire) return false;
  if (r->lAdapterIndex != 0 && k->lAdapterIndex != 0 && r->lAdapterIndex != k->lAdapterIndex) return false;
  if (r->szSerialNumber[0] && k->szSerialNumber[0] && strcmp(r->szSerialNumber, k->szSerialNumber) != 0) return false;
  if (k->szSsidAdhoc[0]) {
    if (strcmp(k->szSsidAdhoc, "true") != 0) return false;
    if (strcasecmp(r->szNicGuid, k->szNicGuid) != 0) return false;
    if (strcmp(r->osusbssid.szSsidHex, k->osusbssid.szSsidHex) != 0) return false;
  }
  if (r->eosusbwire == OS_USBWIRE_USB && r->szDevicefilename[0] &&
      strcasecmp(r->szDevicefilename, k->szDevicefilename) != 0)
    return false;
  return InSerialRange(r, k);
}

}  // namespace

COsDeviceList::COsDeviceList() : m_poslnk(nullptr) {
  memset(&m_osusbfind, 0, sizeof(m_osusbfind));
  m_poslnk = OsMemNew(COsLnk, uint32_t(sizeof(OsUsbFind)), kChunk, nullptr);
  if (m_poslnk == nullptr) OSLOG(OS_LOG_ALWAYS, "OsMemNew failed...");
}

COsDeviceList::~COsDeviceList() {
  if (m_poslnk) OsMemDelete(m_poslnk);
  m_poslnk = nullptr;
}

bool COsDeviceList::LinkCreate(const OsUsbFind* a_posusbfind, OsUsbFind* a_posusbfindAfter, bool a_bNewHead) {
  if (m_poslnk == nullptr || a_posusbfind == nullptr) return false;
  return m_poslnk->Add(a_posusbfind, a_posusbfindAfter, a_bNewHead);
}

OsUsbFind* COsDeviceList::LinkCreateAndLock(const OsUsbFind* a_posusbfind) {
  if (m_poslnk == nullptr) return nullptr;
  return static_cast<OsUsbFind*>(m_poslnk->AddAndLock(a_posusbfind, nullptr, true, false));
}

void COsDeviceList::LinkFree(const OsUsbFind* a_posusbfindKey, bool a_bLock) {
  if (m_poslnk == nullptr || a_posusbfindKey == nullptr) return;
  for (OsUsbFind* p = GetFirst("COsDeviceList::LinkFree", __FILE__, __LINE__, a_bLock); p; p = GetNext(p)) {
    if (p->eosusbwire != a_posusbfindKey->eosusbwire || p->lVid != a_posusbfindKey->lVid ||
        p->lPid != a_posusbfindKey->lPid)
      continue;
    if (p->szSerialNumber[0] && a_posusbfindKey->szSerialNumber[0] &&
        strcmp(p->szSerialNumber, a_posusbfindKey->szSerialNumber) != 0)
      continue;
    m_poslnk->Remove(p, false, false);
    break;
  }
  if (a_bLock) Unlock();
}

void COsDeviceList::LinkFreeItem(OsUsbFind* a_posusbfind, bool a_bLock) {
  if (m_poslnk != nullptr && a_posusbfind != nullptr) m_poslnk->Remove(a_posusbfind, false, a_bLock);
}

void COsDeviceList::LinkFreeAll() {
  if (m_poslnk) m_poslnk->Remove(nullptr, true, true);
}

OsUsbFind* COsDeviceList::GetFirst(const char* a_szOwner, const char* a_szFile, int a_iLine, bool a_bLock) {
  if (m_poslnk == nullptr) return nullptr;
  return static_cast<OsUsbFind*>(m_poslnk->GetFirst(a_szOwner, a_szFile, a_iLine, a_bLock, !a_bLock));
}

OsUsbFind* COsDeviceList::GetNext(OsUsbFind* a_posusbfind) {
  if (m_poslnk == nullptr) return nullptr;
  return static_cast<OsUsbFind*>(m_poslnk->GetNext(a_posusbfind));
}

bool COsDeviceList::IsEmpty() { return m_poslnk == nullptr || m_poslnk->IsEmpty(); }

void COsDeviceList::Unlock() {
  if (m_poslnk) m_poslnk->Unlock();
}

OsUsbFind* COsDeviceList::Find(const char* a_szOwner, const char* a_szFile, int a_iLine,
                               const OsUsbFind* a_posusbfindKey, bool a_bFilter, bool a_bVidPidOnly) {
  OsUsbFind* p = GetFirst(a_szOwner, a_szFile, a_iLine, true);
  if (a_posusbfindKey == nullptr) return nullptr;
  for (; p; p = GetNext(p)) {
    if (a_bFilter ? MatchFilter(p, a_posusbfindKey, a_bVidPidOnly) : MatchDevice(p, a_posusbfindKey)) return p;
  }
  return nullptr;
}

OsUsbFind* COsDeviceList::FindNetwork(const char* a_szOwner, const char* a_szFile, int a_iLine,
                                      const OsUsbFind* a_posusbfindKey) {
  OsUsbFind* p = GetFirst(a_szOwner, a_szFile, a_iLine, true);
  if (a_posusbfindKey == nullptr) return nullptr;
  for (; p; p = GetNext(p)) {
    if (p->lAdapterIndex != a_posusbfindKey->lAdapterIndex) continue;
    if ((a_posusbfindKey->szMdnsName[0] && strcmp(p->szMdnsName, a_posusbfindKey->szMdnsName) == 0) ||
        (a_posusbfindKey->szHost[0] && strcmp(p->szHost, a_posusbfindKey->szHost) == 0))
      return p;
  }
  return nullptr;
}

void COsDeviceList::DeviceFoundClearAll() {
  for (OsUsbFind* p = GetFirst("COsDeviceList::DeviceFoundClearAll", __FILE__, __LINE__, true); p; p = GetNext(p)) {
    if (p->eosusbwire != OS_USBPIPE_STATICIP) p->bFound = 0;
  }
  Unlock();
}

void COsDeviceList::DeviceFoundRemoveIfNotFound(OsDeviceListRemoveCallback a_pfncallback, void* a_pvUser) {
  // The callback may take other locks or walk this list: it gets its copies
  // once the list is released.
  std::vector<OsUsbFind> vecRemoved;
  bool bAgain = true;
  OsUsbFind* p = GetFirst("COsDeviceList::DeviceFoundRemoveIfNotFound", __FILE__, __LINE__, true);
  while (bAgain) {
    bAgain = false;
    for (; p; p = GetNext(p)) {
      if (p->bFound || p->eosusbwire == OS_USBPIPE_STATICIP) continue;
      if (a_pfncallback) {
        vecRemoved.push_back(*p);
        vecRemoved.back().bInUse = 1;
        vecRemoved.back().lPnp = 2;
      }
      OSTRACE(OS_LOG_TRACE, "usbpnp>>> mdns remove usb %04x/%04x rev=%04x sn=%s %s %s", p->lVid, p->lPid, p->lRevision,
              p->szUsbSerialNumber, p->szDeviceFriendlyName, p->szDevicefilename);
      m_poslnk->Remove(p, false, false);
      p = GetFirst("COsDeviceList::DeviceFoundRemoveIfNotFound", __FILE__, __LINE__, false);
      bAgain = true;
      break;
    }
  }
  Unlock();
  for (const OsUsbFind& osusbfind : vecRemoved) a_pfncallback(&osusbfind, a_pvUser);
}

COsDeviceList* COsDeviceList::GetSnapshot(COsDeviceList* a_posdevicelist, const EOSUSBWIRE* a_peosusbwire) {
  if (a_posdevicelist == nullptr) return nullptr;
  const uint32_t u32Wire = a_peosusbwire ? uint32_t(*a_peosusbwire) : 0;
  COsDeviceList* posdevicelistNew = nullptr;
  for (OsUsbFind* p = a_posdevicelist->GetFirst("COsDeviceList::GetSnapshot", __FILE__, __LINE__, true); p;
       p = a_posdevicelist->GetNext(p)) {
    if (u32Wire != 0 && p->eosusbwire != u32Wire) continue;
    if (posdevicelistNew == nullptr) {
      posdevicelistNew = OsMemNew(COsDeviceList);
      if (posdevicelistNew == nullptr || posdevicelistNew->m_poslnk == nullptr) {
        OSLOG(OS_LOG_ALWAYS, "OsMemNew failed...");
        a_posdevicelist->Unlock();
        if (posdevicelistNew) OsMemDelete(posdevicelistNew);
        return nullptr;
      }
    }
    if (!posdevicelistNew->LinkCreate(p)) {
      OSLOG(OS_LOG_ALWAYS, "LinkCreate failed...");
      a_posdevicelist->Unlock();
      OsMemDelete(posdevicelistNew);
      return nullptr;
    }
  }
  a_posdevicelist->Unlock();
  return posdevicelistNew;
}

EOSSTS COsDeviceList::Load(bool a_bAllDrivers, const char* a_szText) {
  LinkFreeAll();
  if (a_szText != nullptr) {
    if (!LoadDeviceConfig(nullptr, a_szText)) {
      OSLOG(OS_LOG_ERROR, "Load failed...");
      return OS_STS_FAIL;
    }
    return OS_STS_SUCCESS;
  }
  if (a_bAllDrivers) {
    const char* szSystem = g_poscfg ? g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_SYSTEMDIRECTORY) : "";
    char szPattern[OS_FILE_PATH_SIZE];
    if (szSystem[0] == '\0' || SStrCpy(szPattern, sizeof(szPattern), szSystem) != 0 ||
        PathAppend(szPattern, sizeof(szPattern), "*") != OS_STS_SUCCESS)
      return OS_STS_SUCCESS;
    OsFileInfo osfileinfo;
    for (EOSSTS eossts = OsFileFindFirst(szPattern, &osfileinfo); eossts == OS_STS_SUCCESS;
         eossts = OsFileFindNext(&osfileinfo)) {
      if (osfileinfo.u32Type != OS_FILEINFO_FOLDER || osfileinfo.szName[0] == '.') continue;
      char szLibrary[OS_FILE_PATH_SIZE];
      if (SStrCpy(szLibrary, sizeof(szLibrary), osfileinfo.szFullPath) != 0 ||
          PathAppend(szLibrary, sizeof(szLibrary), "lib") != OS_STS_SUCCESS ||
          PathAppend(szLibrary, sizeof(szLibrary), "device") != OS_STS_SUCCESS ||
          OsFileAddDllExtension(szLibrary, sizeof(szLibrary)) != OS_STS_SUCCESS)
        continue;
      if (OsFileExists(szLibrary) && !LoadDeviceConfig(szLibrary, nullptr))
        OSLOG(OS_LOG_ERROR, "Load failed...<%s>", szLibrary);
    }
    OsFileFindClose(&osfileinfo);
    return OS_STS_SUCCESS;
  }
  char szLibrary[OS_FILE_PATH_SIZE];
  if (COsCfg::PathGet(szLibrary, sizeof(szLibrary), OS_PATH_READABLE_FILE_MODELDIR_DEVICEDLL, nullptr, nullptr, nullptr,
                      nullptr) != OS_STS_SUCCESS ||
      !LoadDeviceConfig(szLibrary, nullptr)) {
    OSLOG(OS_LOG_ERROR, "Load failed...");
    return OS_STS_FAIL;
  }
  return OS_STS_SUCCESS;
}
