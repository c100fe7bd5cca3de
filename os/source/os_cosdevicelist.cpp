// The device list: records in a locked list, matching, the found-flag sweep,
// snapshots and loading.
#include "os_cosdevicelist.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "internal/core/cosstring_case.h"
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
  // Parsing stops at the first character that is not a digit, so "000" and "0AB" both count as no
  // serial number, while "0012" reads as 12 and is a real one.
  if (a_sz[0] == '\0') return true;
  if (a_sz[0] < '0' || a_sz[0] > '9') return false;
  return strtoull(a_sz, nullptr, 10) == 0;
}

bool SkipSerialNumberLock() {
  // Without a configuration the serial numbers stay significant. Base 0 accepts "1" as well as
  // "0x1"; text that is not a number reads as 0 and leaves the skip off.
  return g_poscfg != nullptr && strtol(g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_FORCEUSBSKIPSERIALNUMBERLOCK),
                                       OsCfgGetEndPointer(), 0) != 0;
}

// The key's serial number within the record's range. A bound or serial that
// does not read as a number that fits refuses the match.
bool InSerialRange(const OsUsbFind* a_posusbfindRecord, const OsUsbFind* a_posusbfindKey) {
  const char* szMin = a_posusbfindRecord->szMinimumSerialNumber;
  const char* szMax = a_posusbfindRecord->szMaximumSerialNumber;
  // A key without a serial number, or a record without bounds, passes before anything is parsed. A
  // serial that is not a number is therefore refused only when a range is set.
  if (a_posusbfindKey->szSerialNumber[0] == '\0' || (szMin[0] == '\0' && szMax[0] == '\0')) return true;
  uint64_t u64Key = 0, u64Min = 0, u64Max = 0;
  if (!cosdevicelist::SerialValue(a_posusbfindKey->szSerialNumber, &u64Key)) return false;
  // An empty bound leaves that side open, and both bounds are inclusive. With "100" and "200", the
  // key "150" passes, "99" fails here and "201" fails on the next line.
  if (szMin[0] != '\0' && (!cosdevicelist::SerialValue(szMin, &u64Min) || u64Key < u64Min)) return false;
  if (szMax[0] != '\0' && (!cosdevicelist::SerialValue(szMax, &u64Max) || u64Key > u64Max)) return false;
  return true;
}

bool MatchFilter(const OsUsbFind* a_posusbfindRecord, const OsUsbFind* a_posusbfindKey, bool a_bVidPidOnly) {
  if (a_posusbfindRecord->lVid != a_posusbfindKey->lVid || a_posusbfindRecord->lPid != a_posusbfindKey->lPid)
    return false;
  if (a_bVidPidOnly) return true;
  // A missing serial number on either side acts as a wildcard. The configuration is asked last,
  // only when both sides carry a real serial number.
  if (SerialIsAny(a_posusbfindRecord->szSerialNumber) || SerialIsAny(a_posusbfindKey->szSerialNumber) ||
      SkipSerialNumberLock())
    return true;
  return strcmp(a_posusbfindRecord->szSerialNumber, a_posusbfindKey->szSerialNumber) == 0;
}

bool MatchDevice(const OsUsbFind* r, const OsUsbFind* k) {
  if (r->lVid != k->lVid || r->lPid != k->lPid) return false;
  // Only the key's 0 is a wildcard here; a record whose wire is 0 does not match a key that names
  // one. The adapter index and serial number below are looser: unset on either side passes.
  if (k->eosusbwire != 0 && r->eosusbwire != k->eosusbwire) return false;
  if (r->lAdapterIndex != 0 && k->lAdapterIndex != 0 && r->lAdapterIndex != k->lAdapterIndex) return false;
  if (r->szSerialNumber[0] && k->szSerialNumber[0] && strcmp(r->szSerialNumber, k->szSerialNumber) != 0) return false;
  // Any text other than "true" refuses the record. With "true", the adapter GUID (ignoring case)
  // and the SSID hex text must both agree, even if empty.
  if (k->szSsidAdhoc[0]) {
    if (strcmp(k->szSsidAdhoc, "true") != 0) return false;
    if (cosstring::CompareNoCase(r->szNicGuid, k->szNicGuid) != 0) return false;
    if (strcmp(r->osusbssid.szSsidHex, k->osusbssid.szSsidHex) != 0) return false;
  }
  // An empty name in the key is no wildcard: once a USB record has a device file name, the key
  // must carry the same one, ignoring case.
  if (r->eosusbwire == OS_USBWIRE_USB && r->szDevicefilename[0] &&
      cosstring::CompareNoCase(r->szDevicefilename, k->szDevicefilename) != 0)
    return false;
  return InSerialRange(r, k);
}

}  // namespace

COsDeviceList::COsDeviceList() : m_poslnk(nullptr) {
  memset(&m_osusbfind, 0, sizeof(m_osusbfind));
  // A constructor cannot report failure, so a failed allocation leaves the pointer null. The
  // methods test for that and behave as an empty list; GetSnapshot checks the pointer itself to
  // notice the failure.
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

// Removes at most one record, the first that matches. Pass a_bLock as false only when the caller
// already holds the list; Unlock is then left to that caller too.
void COsDeviceList::LinkFree(const OsUsbFind* a_posusbfindKey, bool a_bLock) {
  if (m_poslnk == nullptr || a_posusbfindKey == nullptr) return;
  for (OsUsbFind* p = GetFirst("COsDeviceList::LinkFree", __FILE__, __LINE__, a_bLock); p; p = GetNext(p)) {
    if (p->eosusbwire != a_posusbfindKey->eosusbwire || p->lVid != a_posusbfindKey->lVid ||
        p->lPid != a_posusbfindKey->lPid)
      continue;
    // Serial numbers count only when both sides have one, so a key without a serial number removes
    // the first device with the same wire, vendor and product.
    if (p->szSerialNumber[0] && a_posusbfindKey->szSerialNumber[0] &&
        strcmp(p->szSerialNumber, a_posusbfindKey->szSerialNumber) != 0)
      continue;
    // Remove is told not to lock because the list is already held. The walk must stop here, since
    // p may not be passed to GetNext once it has been removed.
    m_poslnk->Remove(p, false, false);
    break;
  }
  if (a_bLock) Unlock();
}

void COsDeviceList::LinkFreeItem(OsUsbFind* a_posusbfind, bool a_bLock) {
  // A null record is turned away here; LinkFreeAll is the one that passes null on purpose,
  // together with the flag that removes everything.
  if (m_poslnk != nullptr && a_posusbfind != nullptr) m_poslnk->Remove(a_posusbfind, false, a_bLock);
}

void COsDeviceList::LinkFreeAll() {
  if (m_poslnk) m_poslnk->Remove(nullptr, true, true);
}

OsUsbFind* COsDeviceList::GetFirst(const char* a_szOwner, const char* a_szFile, int a_iLine, bool a_bLock) {
  if (m_poslnk == nullptr) return nullptr;
  // The last argument is the opposite of a_bLock, so exactly one of the two flags is set. After a
  // locking call the list must be released even if no record came back, as DeviceFoundClearAll
  // does for an empty list.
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

// Takes the lock through GetFirst and never releases it, whether or not a record is found. The
// caller must call Unlock after it has finished with the returned record, which another thread
// could otherwise remove.
OsUsbFind* COsDeviceList::Find(const char* a_szOwner, const char* a_szFile, int a_iLine,
                               const OsUsbFind* a_posusbfindKey, bool a_bFilter, bool a_bVidPidOnly) {
  OsUsbFind* p = GetFirst(a_szOwner, a_szFile, a_iLine, true);
  // Tested after the lock is taken, so a null key leaves the caller with the same duty to unlock
  // as any other miss.
  if (a_posusbfindKey == nullptr) return nullptr;
  for (; p; p = GetNext(p)) {
    // a_bVidPidOnly has an effect only together with a_bFilter; MatchDevice does not see it.
    if (a_bFilter ? MatchFilter(p, a_posusbfindKey, a_bVidPidOnly) : MatchDevice(p, a_posusbfindKey)) return p;
  }
  return nullptr;
}

// Follows the locking rule of Find: the caller unlocks after a hit and after a miss.
OsUsbFind* COsDeviceList::FindNetwork(const char* a_szOwner, const char* a_szFile, int a_iLine,
                                      const OsUsbFind* a_posusbfindKey) {
  OsUsbFind* p = GetFirst(a_szOwner, a_szFile, a_iLine, true);
  if (a_posusbfindKey == nullptr) return nullptr;
  for (; p; p = GetNext(p)) {
    // The index must be equal even when it is 0, unlike in MatchDevice, where 0 matches any
    // adapter.
    if (p->lAdapterIndex != a_posusbfindKey->lAdapterIndex) continue;
    // Either name is enough. An empty name in the key is skipped, so two blank names do not count
    // as equal, and a key with neither name finds nothing.
    if ((a_posusbfindKey->szMdnsName[0] && strcmp(p->szMdnsName, a_posusbfindKey->szMdnsName) == 0) ||
        (a_posusbfindKey->szHost[0] && strcmp(p->szHost, a_posusbfindKey->szHost) == 0))
      return p;
  }
  return nullptr;
}

// First half of the sweep: clear the flags, let discovery set them again, then call
// DeviceFoundRemoveIfNotFound. The clearing has to happen here because UpdateFields ignores a
// bFound of 0. Static IP entries keep their flag.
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
  // Each removal restarts the walk from the head. With A found and B and C not found, the first
  // pass removes B, the second removes C, and the third removes nothing and ends the loop.
  while (bAgain) {
    bAgain = false;
    for (; p; p = GetNext(p)) {
      if (p->bFound || p->eosusbwire == OS_USBPIPE_STATICIP) continue;
      if (a_pfncallback) {
        // The copy must be taken before Remove, while the record still exists. The two values set
        // next go into the copy alone, so the callback sees them but the list never does.
        vecRemoved.push_back(*p);
        vecRemoved.back().bInUse = 1;
        vecRemoved.back().lPnp = 2;
      }
      OSTRACE(OS_LOG_TRACE, "usbpnp>>> mdns remove usb %04x/%04x rev=%04x sn=%s %s %s", p->lVid, p->lPid, p->lRevision,
              p->szUsbSerialNumber, p->szDeviceFriendlyName, p->szDevicefilename);
      m_poslnk->Remove(p, false, false);
      // The lock is still held from the first call, so this one must not ask for it again. If the
      // list is now empty, p is null and the next pass ends at once.
      p = GetFirst("COsDeviceList::DeviceFoundRemoveIfNotFound", __FILE__, __LINE__, false);
      bAgain = true;
      break;
    }
  }
  Unlock();
  // The vector stays empty without a callback, so a null pointer is never called. Each record
  // passed is valid only during the call, since the vector is destroyed on return.
  for (const OsUsbFind& osusbfind : vecRemoved) a_pfncallback(&osusbfind, a_pvUser);
}

// The caller owns the returned list and frees it with OsMemDelete. NULL comes back for a null
// source, for a failure, and also when no record has the wanted wire. The source stays locked for
// the whole walk, so the snapshot shows one moment.
COsDeviceList* COsDeviceList::GetSnapshot(COsDeviceList* a_posdevicelist, const EOSUSBWIRE* a_peosusbwire) {
  if (a_posdevicelist == nullptr) return nullptr;
  // A null pointer and a wire of 0 both mean records of every wire.
  const uint32_t u32Wire = a_peosusbwire ? uint32_t(*a_peosusbwire) : 0;
  COsDeviceList* posdevicelistNew = nullptr;
  for (OsUsbFind* p = a_posdevicelist->GetFirst("COsDeviceList::GetSnapshot", __FILE__, __LINE__, true); p;
       p = a_posdevicelist->GetNext(p)) {
    if (u32Wire != 0 && p->eosusbwire != u32Wire) continue;
    // The new list is made at the first matching record, which is why an empty result is NULL
    // rather than an empty list.
    if (posdevicelistNew == nullptr) {
      posdevicelistNew = OsMemNew(COsDeviceList);
      if (posdevicelistNew == nullptr || posdevicelistNew->m_poslnk == nullptr) {
        OSLOG(OS_LOG_ALWAYS, "OsMemNew failed...");
        a_posdevicelist->Unlock();
        if (posdevicelistNew) OsMemDelete(posdevicelistNew);
        return nullptr;
      }
    }
    // One record that cannot be added discards the whole new list, so a caller never gets a
    // partial snapshot. The source is unlocked before returning, as on each way out of the loop.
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
  // The old records go first, so a load that fails does not bring them back.
  LinkFreeAll();
  // Given text wins over a_bAllDrivers, and no library is looked up.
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
    // No system directory, or one too long for the pattern, means there is nothing to load: the
    // result is success with an empty list.
    if (szSystem[0] == '\0' || SStrCpy(szPattern, sizeof(szPattern), szSystem) != 0 ||
        PathAppend(szPattern, sizeof(szPattern), "*") != OS_STS_SUCCESS)
      return OS_STS_SUCCESS;
    OsFileInfo osfileinfo;
    for (EOSSTS eossts = OsFileFindFirst(szPattern, &osfileinfo); eossts == OS_STS_SUCCESS;
         eossts = OsFileFindNext(&osfileinfo)) {
      // Skipping names that begin with a dot also drops the "." and ".." entries.
      if (osfileinfo.u32Type != OS_FILEINFO_FOLDER || osfileinfo.szName[0] == '.') continue;
      char szLibrary[OS_FILE_PATH_SIZE];
      // Builds the folder's path plus "lib", "device" and the platform's library extension. A path
      // that does not fit skips this folder alone.
      if (SStrCpy(szLibrary, sizeof(szLibrary), osfileinfo.szFullPath) != 0 ||
          PathAppend(szLibrary, sizeof(szLibrary), "lib") != OS_STS_SUCCESS ||
          PathAppend(szLibrary, sizeof(szLibrary), "device") != OS_STS_SUCCESS ||
          OsFileAddDllExtension(szLibrary, sizeof(szLibrary)) != OS_STS_SUCCESS)
        continue;
      // A folder without the library is passed over silently. One that fails to load is logged and
      // the rest still load, so this branch reports success either way.
      if (OsFileExists(szLibrary) && !LoadDeviceConfig(szLibrary, nullptr))
        OSLOG(OS_LOG_ERROR, "Load failed...<%s>", szLibrary);
    }
    OsFileFindClose(&osfileinfo);
    return OS_STS_SUCCESS;
  }
  char szLibrary[OS_FILE_PATH_SIZE];
  // For the single configured driver, a missing path or a failed load is an error, unlike in the
  // all-drivers branch.
  if (COsCfg::PathGet(szLibrary, sizeof(szLibrary), OS_PATH_READABLE_FILE_MODELDIR_DEVICEDLL, nullptr, nullptr, nullptr,
                      nullptr) != OS_STS_SUCCESS ||
      !LoadDeviceConfig(szLibrary, nullptr)) {
    OSLOG(OS_LOG_ERROR, "Load failed...");
    return OS_STS_FAIL;
  }
  return OS_STS_SUCCESS;
}

namespace {

bool Has(const char* a_sz) { return a_sz != nullptr && a_sz[0] != '\0'; }

// A value the field cannot hold carries nothing it could store: the field
// keeps what it had rather than being emptied by the refused copy.
bool Fits(const char* a_sz, size_t a_sizeField) {
  // The field also needs room for the terminator: one of 8 bytes takes up to 7 characters. strnlen
  // stops at the field size, so an overlong text is not read to its end.
  if (strnlen(a_sz, a_sizeField) < a_sizeField) return true;
  OSLOG(OS_LOG_ERROR, "usb>>> value too long for its field, kept the old one...<%.64s> %u", a_sz,
        unsigned(a_sizeField));
  return false;
}

void Text(char* a_szField, size_t a_sizeField, const char* a_sz) {
  // Null and empty both mean "not given", so a text field can be replaced this way but not
  // emptied.
  if (Has(a_sz) && Fits(a_sz, a_sizeField)) SStrCpy(a_szField, a_sizeField, a_sz);
}

}  // namespace

// Merges the given values into one record: null, 0 or empty text leaves a field as it was, so
// nothing can be reset to 0 here. No lock is taken; for a record in a shared list the caller must
// hold it. The order matters for szSerialNumber, which up to three arguments can set.
bool COsDeviceList::UpdateFields(
    OsUsbFind* a_posusbfind, uint32_t a_eosusbwire, const char* a_szGroup, const char* a_szModelName,
    const char* a_szSerialNumber, uint32_t a_sizetMaxChunkSize, OsUsbInfo* a_posusbinfo, uint32_t a_eosusbversion,
    uint32_t a_lVid, uint32_t a_lPid, const uint8_t* a_pab1394, uint32_t a_eosusbconnection,
    const char* a_szNetworkAddress, const char* a_szDevicefilename, const char* a_szDeviceType,
    const char* a_szFlatbedIntegrated, uint32_t a_bSimDefault, int32_t a_lPnp, uint32_t a_bMonitorCache,
    const char* a_szDeviceFriendlyName, const char* a_szFolder, const char* a_szMfg, const char* a_szMdl,
    uint32_t a_bInUse, uint32_t a_bFound, const char* a_szDirectory, const char* a_szResourceModelName,
    const char* a_szResourceDeviceType, const char* a_szResourceDeviceFilename, int32_t a_lAdapterIndex,
    const char* a_szDnsSuffix, const char* a_szAdapterDescription, const char* a_szNicFriendlyName,
    const char* a_szNicGuid, const OsUsbSsid* a_posusbssid, const char* a_szSsidAdhoc, int32_t a_lMtu,
    const char* a_szIpdns, const char* a_szIpv4, const char* a_szIpv6, const uint8_t* a_pabIpv4,
    const uint8_t* a_pabIpv6, const char* a_szLockPortIn, const char* a_szLockPortOut, const char* a_szEventPortIn,
    const char* a_szService, uint32_t a_lTtl, const char* a_szHost, const char* a_szMdnsName, uint32_t a_u16Priority,
    uint32_t a_u16Weight, const char* a_szNetSerialNumber, const char* a_acTxt, uint32_t a_bStaticipOnline,
    int32_t a_lTls, int32_t a_lMdnsNeeded, uint32_t a_lRevision, const char* a_szUsbSerialNumber,
    const char* a_szMinimumSerialNumber, const char* a_szMaximumSerialNumber, uint64_t a_u64DnsAnswerTime) {
  OsUsbFind* p = a_posusbfind;
  if (p == nullptr) {
    OSLOG(OS_LOG_ERROR, "null argument...");
    return false;
  }
  if (a_eosusbwire) p->eosusbwire = EOSUSBWIRE(a_eosusbwire);
  Text(p->szGroup, sizeof(p->szGroup), a_szGroup);
  Text(p->szModelName, sizeof(p->szModelName), a_szModelName);
  Text(p->szSerialNumber, sizeof(p->szSerialNumber), a_szSerialNumber);
  if (a_sizetMaxChunkSize) p->sizetMaxChunkSize = a_sizetMaxChunkSize;
  // Only the pointer is stored, so the block it points to must stay alive as long as the record
  // uses it.
  if (a_posusbinfo) p->posusbinfo = a_posusbinfo;
  if (a_eosusbversion) p->eosusbversion = a_eosusbversion;
  if (a_lVid) p->lVid = a_lVid;
  if (a_lPid) p->lPid = a_lPid;
  // The pointer may be the record's own block (Update from itself).
  if (a_pab1394 && a_pab1394 != p->ab1394) memcpy(p->ab1394, a_pab1394, sizeof(p->ab1394));
  if (a_eosusbconnection) p->eosusbconnection = EOSUSBCONNECTION(a_eosusbconnection);
  Text(p->szNetworkAddress, sizeof(p->szNetworkAddress), a_szNetworkAddress);
  Text(p->szDevicefilename, sizeof(p->szDevicefilename), a_szDevicefilename);
  Text(p->szDeviceType, sizeof(p->szDeviceType), a_szDeviceType);
  Text(p->szFlatbedIntegrated, sizeof(p->szFlatbedIntegrated), a_szFlatbedIntegrated);
  // The field holds one byte, so the low byte is tested: 0x100 would be stored as 0 and is treated
  // as not given. The other one-byte flags follow the same rule.
  if (a_bSimDefault & 0xFF) p->bSimDefault = uint8_t(a_bSimDefault);
  if (a_lPnp) p->lPnp = a_lPnp;
  if (a_bMonitorCache & 0xFF) p->bMonitorCache = uint8_t(a_bMonitorCache);
  Text(p->szDeviceFriendlyName, sizeof(p->szDeviceFriendlyName), a_szDeviceFriendlyName);
  Text(p->szFolder, sizeof(p->szFolder), a_szFolder);
  Text(p->szMfg, sizeof(p->szMfg), a_szMfg);
  Text(p->szMdl, sizeof(p->szMdl), a_szMdl);
  if (a_bInUse & 0xFF) p->bInUse = uint8_t(a_bInUse);
  if (a_bFound & 0xFF) p->bFound = uint8_t(a_bFound);
  Text(p->szDirectory, sizeof(p->szDirectory), a_szDirectory);
  Text(p->szResourceModelName, sizeof(p->szResourceModelName), a_szResourceModelName);
  Text(p->szResourceDeviceType, sizeof(p->szResourceDeviceType), a_szResourceDeviceType);
  Text(p->szResourceDeviceFilename, sizeof(p->szResourceDeviceFilename), a_szResourceDeviceFilename);
  if (a_lAdapterIndex) p->lAdapterIndex = a_lAdapterIndex;
  Text(p->szDnsSuffix, sizeof(p->szDnsSuffix), a_szDnsSuffix);
  Text(p->szAdapterDescription, sizeof(p->szAdapterDescription), a_szAdapterDescription);
  Text(p->szNicFriendlyName, sizeof(p->szNicFriendlyName), a_szNicFriendlyName);
  Text(p->szNicGuid, sizeof(p->szNicGuid), a_szNicGuid);
  // The SSID record is taken over as a whole, but only when its hex text is set. The address test
  // skips copying the record's own member onto itself.
  if (a_posusbssid && a_posusbssid->szSsidHex[0] != '\0' && a_posusbssid != &p->osusbssid) {
    p->osusbssid = *a_posusbssid;
  }
  Text(p->szSsidAdhoc, sizeof(p->szSsidAdhoc), a_szSsidAdhoc);
  if (a_lMtu) p->lMtu = a_lMtu;
  Text(p->szIpdns, sizeof(p->szIpdns), a_szIpdns);
  Text(p->szIpv4, sizeof(p->szIpv4), a_szIpv4);
  Text(p->szIpv6, sizeof(p->szIpv6), a_szIpv6);
  // A first byte of 0 marks the address as not given. The full field size is read from the
  // argument, and memmove allows it to be the record's own block.
  if (a_pabIpv4 && a_pabIpv4[0] != 0) memmove(p->abIpv4, a_pabIpv4, sizeof(p->abIpv4));
  if (a_pabIpv6 && a_pabIpv6[0] != 0) memmove(p->abIpv6, a_pabIpv6, sizeof(p->abIpv6));
  Text(p->szLockPortIn, sizeof(p->szLockPortIn), a_szLockPortIn);
  Text(p->szLockPortOut, sizeof(p->szLockPortOut), a_szLockPortOut);
  Text(p->szEventPortIn, sizeof(p->szEventPortIn), a_szEventPortIn);
  Text(p->szService, sizeof(p->szService), a_szService);
  if (a_lTtl) p->lTtl = a_lTtl;
  Text(p->szHost, sizeof(p->szHost), a_szHost);
  Text(p->szMdnsName, sizeof(p->szMdnsName), a_szMdnsName);
  // Tested on the low 16 bits, all that the field keeps: 0x10000 would become 0 and is ignored.
  if (a_u16Priority & 0xFFFF) p->u16Priority = uint16_t(a_u16Priority);
  if (a_u16Weight & 0xFFFF) p->u16Weight = uint16_t(a_u16Weight);
  // A network serial number also becomes the general one, replacing what a_szSerialNumber set
  // above. If it does not fit its field, both stay as they were.
  if (Has(a_szNetSerialNumber) && Fits(a_szNetSerialNumber, sizeof(p->szNetSerialNumber))) {
    SStrCpy(p->szNetSerialNumber, sizeof(p->szNetSerialNumber), a_szNetSerialNumber);
    SStrCpy(p->szSerialNumber, sizeof(p->szSerialNumber), p->szNetSerialNumber);
  }
  // The whole block is copied, not just up to the first terminator, so the argument must be at
  // least as large as the field.
  if (a_acTxt && a_acTxt[0] != '\0') memmove(p->acTxt, a_acTxt, sizeof(p->acTxt));
  if (a_bStaticipOnline & 0xFF) p->bStaticipOnline = uint8_t(a_bStaticipOnline);
  if (a_lTls) p->lTls = a_lTls;
  if (a_lMdnsNeeded) p->lMdnsNeeded = a_lMdnsNeeded;
  if (a_lRevision) p->lRevision = a_lRevision;
  // Runs after the network serial number, so USB wins: with "N1" and "U1" given, szNetSerialNumber
  // holds "N1" and szSerialNumber ends as "U1".
  if (Has(a_szUsbSerialNumber) && Fits(a_szUsbSerialNumber, sizeof(p->szUsbSerialNumber))) {
    SStrCpy(p->szUsbSerialNumber, sizeof(p->szUsbSerialNumber), a_szUsbSerialNumber);
    SStrCpy(p->szSerialNumber, sizeof(p->szSerialNumber), p->szUsbSerialNumber);
  }
  Text(p->szMinimumSerialNumber, sizeof(p->szMinimumSerialNumber), a_szMinimumSerialNumber);
  Text(p->szMaximumSerialNumber, sizeof(p->szMaximumSerialNumber), a_szMaximumSerialNumber);
  if (a_u64DnsAnswerTime) p->u64DnsAnswerTime = a_u64DnsAnswerTime;
  // True means only that there was a record to update; a value refused for its length is logged
  // and does not change the result.
  return true;
}
