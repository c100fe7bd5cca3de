// The new-list probe: registered devices as a list, the service's list file
// read and matched against them, and the online check that the device is
// still in that file.
#include "internal/usb/cosusbprobe_newlist.h"

#include <cstdlib>
#include <cstring>

#include "internal/usb/cosusbprobe_common.h"
#include "os_coscfg.h"
#include "os_coscfginfo.h"
#include "os_cosdevicelist.h"
#include "os_cosfileio.h"
#include "os_cosfileops.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosstring.h"
#include "os_costime.h"

// Model folders whose simulated scanner keeps the all-zero serial number,
// separated by ";"; the build names them.
#ifndef OS_PROBE_SIMULATION_ZERO_SERIAL_FOLDERS
#define OS_PROBE_SIMULATION_ZERO_SERIAL_FOLDERS ""
#endif

namespace cosusbprobe {

// Finds scanners by reading a list file that the service keeps and matching its entries against
// devices registered beforehand. RegisterDevicesForProbe must come first, as it fills the
// registered list and the simulation options that Probe works with. Probe keeps the known entries
// in a table and remembers the serial number and range of the first. Online reads the file again
// and compares it with what Probe left. They share this state under the mutex in entries, and the
// path fixed at construction selects between the usb.list rules and those for another file.
struct NewListState {
  COsDeviceList* posdevicelistRegistered = nullptr;
  char szSerialNumber[256] = {};
  char szMinimumSerialNumber[256] = {};
  char szMaximumSerialNumber[256] = {};
  COsDeviceList* posdevicelistProbed = nullptr;
  char szPath[512] = {};
  OsUsbInfo* aosusbinfoPrevious = nullptr;
  Entries entries;
};

// Looks before each sleep and once more after the last, so a file that appears during the final
// pause still counts. 60 steps of 1000 ms give up after about a minute; zero steps make a single
// check.
bool WaitForFile(const char* a_szPath, int32_t a_i32Steps, int32_t a_i32StepMs) {
  for (int32_t l = 0; l < a_i32Steps; ++l) {
    if (OsFileExists(a_szPath)) return true;
    OSLOG(OS_LOG_ERROR, "usbpnp>>> COsUsbProbeNewPnpList::Probe: waiting for the usb.list file to show up...");
    OsSleep(a_i32StepMs);
  }
  return OsFileExists(a_szPath);
}

}  // namespace cosusbprobe

namespace {

using cosusbprobe::NewListState;

constexpr int32_t kAttempts = 10;
constexpr int32_t kAttemptPauseMs = 1000;
// Under a WIA host the service may not have written its list yet; the wait
// ends after a minute so that the driver's call returns.
constexpr int32_t kListWaitSteps = 60;

// Searches the whole path, so a directory name with usb.list in it counts too. The answer switches
// several rules: registration leaves other wires out of its table, Probe may wait for the file,
// and Online retries longer and looks up one device instead of rebuilding the table.
bool IsUsbList(const NewListState* a_pstate) { return strstr(a_pstate->szPath, "usb.list") != nullptr; }

// Compares whole items, so part of a longer name does not match. With the list "ab;abc" and the
// folder "abc", the first item has size 2 and is passed over, the pointer moves 3 characters on,
// and the second item matches.
bool KeepsZeroSerial(const char* a_szFolder) {
  const char* szList = OS_PROBE_SIMULATION_ZERO_SERIAL_FOLDERS;
  const size_t size = strlen(a_szFolder);
  // An empty folder would equal an empty item, such as one between two separators, so it is ruled
  // out first.
  if (size == 0) return false;
  for (const char* sz = szList; *sz;) {
    const char* szEnd = strchr(sz, ';');
    const size_t sizeItem = szEnd ? size_t(szEnd - sz) : strlen(sz);
    if (sizeItem == size && strncmp(sz, a_szFolder, size) == 0) return true;
    sz += sizeItem + (szEnd ? 1 : 0);
  }
  return false;
}

// Reads and loads the list file into the probed list; false when the read,
// the load or an empty list ends the attempt. a_i32Reads reads at most,
// 500 ms apart, while the read answers OS_STS_FAIL.
bool LoadListFile(NewListState* a_pstate, int32_t a_i32LockMs, int32_t a_i32Reads) {
  char* szText = nullptr;
  EOSSTS eossts = OS_STS_FAIL;
  for (int32_t l = 0; l < a_i32Reads; ++l) {
    if (l) OsSleep(500);
    eossts = OsFileReadNoFollow(a_pstate->szPath, &szText, true, 0, nullptr, a_i32LockMs);
    // Only OS_STS_FAIL earns another read; success and other errors end the loop at once. Three
    // reads sleep 2 x 500 ms at most.
    if (eossts != OS_STS_FAIL) break;
  }
  if (eossts != OS_STS_SUCCESS || szText == nullptr) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> OsFileReadFile failed...");
    return false;
  }
  eossts = a_pstate->posdevicelistProbed->Load(true, szText);
  // Freed before the result of the load is looked at, so that both outcomes release the text.
  OsMemFree(szText, __FILE__, __LINE__, OS_LOG_MEM, true);
  if (eossts != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> Load failed...");
    return false;
  }
  if (a_pstate->posdevicelistProbed->IsEmpty()) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> LinkIsEmpty is true...");
    return false;
  }
  return true;
}

// Follows strtoull: an empty text or one that starts with a letter gives 0, and a number beyond 64
// bits gives the largest value. Compared as numbers, "900" is below "1000", although as text it
// sorts after it.
uint64_t Decimal(const char* a_sz) { return uint64_t(strtoull(a_sz, nullptr, 10)); }

}  // namespace

// Construction reports no error. The two device lists are made last, so an earlier return leaves
// them null, and RegisterDevicesForProbe, Probe and Online test for that and refuse to work.
COsUsbProbeNewPnpList::COsUsbProbeNewPnpList(const char* a_szListPath) : m_pstate(OsMemNew(NewListState)) {
  if (m_pstate == nullptr) {
    OSLOG(OS_LOG_ALWAYS, "Nope nope nope...");
    return;
  }
  SetWalkEntries(&m_pstate->entries, true);
  if (!cosusbprobe::Allocate(&m_pstate->entries)) return;
  m_pstate->aosusbinfoPrevious = static_cast<OsUsbInfo*>(
      OsMemAlloc(sizeof(OsUsbInfo) * OS_USBPROBE_ENTRIES, __FILE__, __LINE__, OS_LOG_MEM, true, "OsUsbInfo previous"));
  if (m_pstate->aosusbinfoPrevious == nullptr) {
    OSLOG(OS_LOG_ALWAYS, "We're in our unhappy place...");
    cosusbprobe::Free(&m_pstate->entries);
    return;
  }
  memset(m_pstate->aosusbinfoPrevious, 0, sizeof(OsUsbInfo) * OS_USBPROBE_ENTRIES);
  SStrNcpy(m_pstate->szPath, sizeof(m_pstate->szPath), a_szListPath ? a_szListPath : "", sizeof(m_pstate->szPath) - 1);
  m_pstate->posdevicelistRegistered = OsMemNew(COsDeviceList);
  if (m_pstate->posdevicelistRegistered == nullptr) OSLOG(OS_LOG_ERROR, "OsMemNew failed...");
  m_pstate->posdevicelistProbed = OsMemNew(COsDeviceList);
  if (m_pstate->posdevicelistProbed == nullptr) OSLOG(OS_LOG_ERROR, "OsMemNew failed...");
}

// The constructor may have stopped halfway, so the lists and the saved table are tested for null.
// The state goes last because it holds the other pointers.
COsUsbProbeNewPnpList::~COsUsbProbeNewPnpList() {
  if (m_pstate == nullptr) return;
  if (m_pstate->posdevicelistProbed) OsMemDelete(m_pstate->posdevicelistProbed);
  if (m_pstate->posdevicelistRegistered) OsMemDelete(m_pstate->posdevicelistRegistered);
  cosusbprobe::Free(&m_pstate->entries);
  if (m_pstate->aosusbinfoPrevious) OsMemFree(m_pstate->aosusbinfoPrevious, __FILE__, __LINE__, OS_LOG_MEM, true);
  OsMemDelete(m_pstate);
}

// The text belongs to the state and lives as long as this object; without a state the answer is an
// empty string, not null.
const char* COsUsbProbeNewPnpList::Path() const { return m_pstate ? m_pstate->szPath : ""; }

// Replaces the earlier registration as a whole. The list and the table are emptied before the
// load, so a failed load leaves no device registered.
EOSSTS COsUsbProbeNewPnpList::RegisterDevicesForProbe(const char* a_szDeviceList, const char* a_szOptions) {
  if (m_pstate == nullptr || m_pstate->posdevicelistRegistered == nullptr ||
      m_pstate->entries.aosusbinfoRegistered == nullptr)
    return OS_STS_FAIL;
  cosusbprobe::Entries* pe = &m_pstate->entries;
  std::lock_guard<std::recursive_mutex> lock(pe->mutex);
  const bool blUsbList = IsUsbList(m_pstate);
  cosusbprobe::ReadOptions(pe, a_szOptions);
  m_pstate->posdevicelistRegistered->LinkFreeAll();
  memset(pe->aosusbinfoRegistered, 0, sizeof(OsUsbInfo) * OS_USBPROBE_ENTRIES);
  pe->u32Registered = 0;
  if (m_pstate->posdevicelistRegistered->Load(a_szDeviceList == nullptr, a_szDeviceList) != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> Load failed...");
    return OS_STS_FAIL;
  }
  COsDeviceList* pos = m_pstate->posdevicelistRegistered;
  for (OsUsbFind* p = pos->GetFirst("COsUsbProbePnpList::RegisterDevicesForProbe", __FILE__, __LINE__, true);
       p != nullptr && pe->u32Registered < uint32_t(OS_USBPROBE_ENTRIES); p = pos->GetNext(p)) {
    // For usb.list the table leaves out other wires, but the registered list keeps them, and that
    // list is what Probe searches.
    if (blUsbList && p->eosusbwire != OS_USBWIRE_USB) continue;
    OsUsbInfo* posusbinfo = &pe->aosusbinfoRegistered[pe->u32Registered];
    posusbinfo->osusbfind = *p;
    cosusbprobe::MarkRegistered(posusbinfo);
    pe->u32Registered += 1;
  }
  // The walk holds the list's lock, so this must also run when a full table ended the loop early.
  pos->Unlock();
  return OS_STS_SUCCESS;
}

EOSSTS COsUsbProbeNewPnpList::Probe() {
  OSTRACE(OS_LOG_TRACE, "usbpnp>>> probe COsUsbProbeNewPnpList::Probe() enter");
  if (m_pstate == nullptr || m_pstate->posdevicelistProbed == nullptr || m_pstate->posdevicelistRegistered == nullptr ||
      m_pstate->entries.aosusbinfoProbed == nullptr) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> Not initialized...");
    return OS_STS_FAIL;
  }
  cosusbprobe::Entries* pe = &m_pstate->entries;
  std::lock_guard<std::recursive_mutex> lock(pe->mutex);
  COsDeviceList* posProbed = m_pstate->posdevicelistProbed;
  COsDeviceList* posRegistered = m_pstate->posdevicelistRegistered;
  posProbed->LinkFreeAll();

  // Simulation reads no file. It succeeds even when no device is registered, with a record that
  // then holds just the values set here.
  if (pe->blSimulation) {
    OSTRACE(OS_LOG_TRACE, "usbpnp>>> probe simulating...");
    OsUsbFind record;
    memset(&record, 0, sizeof(record));
    SStrCpy(record.szDevicefilename, sizeof(record.szDevicefilename), cosusbprobe::kSimulatedDeviceFile);
    record.eosusbversion = 0x200;
    record.eosusbconnection = OS_USBCONNECTION_ONLINE;
    OsUsbFind& o0 = pe->aosusbinfoProbed[0].osusbfind;
    SStrCpy(o0.szSerialNumber, sizeof(o0.szSerialNumber), "0000000000000000");
    const char* szModel = pe->szSimulationModel;
    if (szModel[0] != '\0') {
      const OsUsbFind* posDefault = nullptr;
      const OsUsbFind* posMatch = nullptr;
      const OsUsbFind* posFirst = nullptr;
      for (OsUsbFind* p = posRegistered->GetFirst("COsUsbProbeNewPnpList::Probe", __FILE__, __LINE__, true); p;
           p = posRegistered->GetNext(p)) {
        if (posFirst == nullptr) posFirst = p;
        if (posDefault == nullptr && p->bSimDefault) posDefault = p;
        if (posMatch == nullptr && strcmp(p->szModelName, szModel) == 0) posMatch = p;
      }
      if (posDefault == nullptr) posDefault = posFirst;
      const bool blOnce = strcmp(szModel, "*") == 0;
      // The named model wins, then the first device marked as simulation default, then the first
      // registered. With devices A, B (default) and C, the name "C" gives C, while "*" or an
      // unknown name gives B; without a default these give A.
      const OsUsbFind* posTake = (!blOnce && posMatch) ? posMatch : posDefault;
      if (posTake) COsDeviceList::Update(&record, posTake);
      if (blOnce)
        OSTRACE(OS_LOG_TRACE, "usbpnp>>> probe: simulation is 'once': first model found is <%s>", record.szModelName);
      else if (posMatch)
        OSTRACE(OS_LOG_TRACE, "usbpnp>>> probe: simulation model requested and found is <%s>", szModel);
      else
        OSTRACE(OS_LOG_TRACE,
                "usbpnp>>> probe: simulation model <%s> requested and NOT found; defaulting to model <%s>", szModel,
                record.szModelName);
      // posTake points into the registered list, so the lock is kept until its values are merged
      // into the record.
      posRegistered->Unlock();
      if (posTake) posProbed->LinkCreate(&record);
    }
    COsDeviceList::Update(&o0, &record);
    if (!KeepsZeroSerial(o0.szFolder)) SStrCpy(o0.szSerialNumber, sizeof(o0.szSerialNumber), "12345678");
    OSTRACE(OS_LOG_TRACE, "usbpnp>>> probe: <%s> <%s> 0x%04x <%s> (simulation)", o0.szModelName, o0.szDevicefilename,
            unsigned(o0.eosusbversion), o0.szSerialNumber);
    pe->osusbinfoFound = pe->aosusbinfoProbed[0];
    pe->u32Probed = 1;
    OSTRACE(OS_LOG_TRACE, "usbpnp>>> probe exit...");
    return OS_STS_SUCCESS;
  }

  // The result is not needed: the attempts below run either way and log a file they cannot read.
  if (OsCfgIsWiaHost() != 0 && IsUsbList(m_pstate))
    cosusbprobe::WaitForFile(m_pstate->szPath, kListWaitSteps, kAttemptPauseMs);
  for (int32_t lAttempt = 0; lAttempt < kAttempts; ++lAttempt) {
    if (lAttempt) OsSleep(kAttemptPauseMs);
    if (!LoadListFile(m_pstate, 10000, 1)) continue;
    pe->u32Probed = 0;
    memset(pe->aosusbinfoProbed, 0, sizeof(OsUsbInfo) * OS_USBPROBE_ENTRIES);
    for (OsUsbFind* p = posProbed->GetFirst("COsUsbProbeNewPnpList::Probe", __FILE__, __LINE__, true);
         p != nullptr && pe->u32Probed < uint32_t(OS_USBPROBE_ENTRIES); p = posProbed->GetNext(p)) {
      if (strcmp(p->szGroup, "models") != 0) continue;
      const bool blKnown =
          posRegistered->Find("COsUsbProbeNewPnpList::Probe", __FILE__, __LINE__, p, false, false) != nullptr;
      // Find leaves the registered list locked whether or not it found the device, so the unlock
      // comes before the result is acted on.
      posRegistered->Unlock();
      if (!blKnown) continue;
      OsUsbInfo* posusbinfo = &pe->aosusbinfoProbed[pe->u32Probed];
      posusbinfo->osusbfind = *p;
      posusbinfo->lState = 2;
      // Online compares with these texts when the file is not usb.list. It does not change them,
      // so later checks still measure against the first device Probe kept.
      if (pe->u32Probed == 0) {
        SStrCpy(m_pstate->szSerialNumber, sizeof(m_pstate->szSerialNumber), p->szSerialNumber);
        SStrCpy(m_pstate->szMinimumSerialNumber, sizeof(m_pstate->szMinimumSerialNumber), p->szMinimumSerialNumber);
        SStrCpy(m_pstate->szMaximumSerialNumber, sizeof(m_pstate->szMaximumSerialNumber), p->szMaximumSerialNumber);
      }
      pe->u32Probed += 1;
    }
    posProbed->Unlock();
    // A list without a known device is read again after the pause, just like one that failed to
    // load.
    if (pe->u32Probed) break;
  }
  if (pe->u32Probed == 0 || !cosusbprobe::TakeFirstModels(pe)) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> failed to find a device in the 'models' group...");
    return OS_STS_ENDOFLIST;
  }
  const OsUsbFind& f = pe->osusbinfoFound.osusbfind;
  OSTRACE(OS_LOG_TRACE, "usbpnp>>> probe: <%d:%x> <%s> <%04x:%04x> <%s> <%s> <%s> <%s>", int(f.eosusbwire),
          unsigned(f.eosusbversion), f.szModelName, unsigned(f.lVid), unsigned(f.lPid), f.szDevicefilename,
          f.szSerialNumber, f.szLockPortIn, f.szLockPortOut);
  return OS_STS_SUCCESS;
}

bool COsUsbProbeNewPnpList::Online(OsUsbFind* a_posusbfind, COsFile*) {
  if (m_pstate == nullptr || m_pstate->posdevicelistProbed == nullptr ||
      m_pstate->entries.aosusbinfoProbed == nullptr) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> Not initialized...");
    return false;
  }
  cosusbprobe::Entries* pe = &m_pstate->entries;
  std::lock_guard<std::recursive_mutex> lock(pe->mutex);
  if (pe->blSimulation) return true;
  COsDeviceList* posProbed = m_pstate->posdevicelistProbed;
  const bool blUsbList = IsUsbList(m_pstate);
  bool blLoaded = false;
  // If each read answers OS_STS_FAIL, usb.list costs 10 x 1000 ms of sleep in LoadListFile and 9 x
  // 1000 ms here, 19 seconds in all. Another file gets one attempt and sleeps 1000 ms at most. The
  // mutex stays held meanwhile.
  const int32_t lAttempts = blUsbList ? kAttempts : 1;
  for (int32_t lAttempt = 0; lAttempt < lAttempts && !blLoaded; ++lAttempt) {
    if (lAttempt) OsSleep(kAttemptPauseMs);
    blLoaded = LoadListFile(m_pstate, 1000, 3);
  }
  if (!blLoaded) return false;

  bool blOnline = false;
  if (blUsbList) {
    OsUsbFind* p = posProbed->Find("COsUsbProbeNewPnpList::Online", __FILE__, __LINE__,
                                   &pe->aosusbinfoProbed[0].osusbfind, false, false);
    blOnline = p != nullptr;
    posProbed->Unlock();
    // The caller gets the entry Probe stored, not the one just read, and gets it even when the
    // answer is false.
    if (a_posusbfind) *a_posusbfind = pe->aosusbinfoProbed[0].osusbfind;
    return blOnline;
  }

  memcpy(m_pstate->aosusbinfoPrevious, pe->aosusbinfoProbed, sizeof(OsUsbInfo) * OS_USBPROBE_ENTRIES);
  memset(pe->aosusbinfoProbed, 0, sizeof(OsUsbInfo) * OS_USBPROBE_ENTRIES);
  const bool blSkipSerial = cosusbprobe::CfgNumber(OS_CFGTAG_FORCEUSBSKIPSERIALNUMBERLOCK) != 0;
  const uint64_t u64Min = Decimal(m_pstate->szMinimumSerialNumber);
  const uint64_t u64Max = Decimal(m_pstate->szMaximumSerialNumber);
  uint32_t u32Written = 0;
  for (OsUsbFind* p = posProbed->GetFirst("COsUsbProbeNewPnpList::Online", __FILE__, __LINE__, true); p;
       p = posProbed->GetNext(p)) {
    // A serial number excludes an entry only when both sides have one. The setting turns off this
    // test but not the range test below.
    if (!blSkipSerial && m_pstate->szSerialNumber[0] && p->szSerialNumber[0] &&
        strcmp(m_pstate->szSerialNumber, p->szSerialNumber) != 0)
      continue;
    const uint64_t u64 = Decimal(p->szSerialNumber);
    // An empty bound is no bound. With "1000" and "2000", the serial number 1500 passes and 2001
    // does not; an entry without a serial number counts as 0 and falls below the minimum.
    if (m_pstate->szMinimumSerialNumber[0] && u64 < u64Min) continue;
    if (m_pstate->szMaximumSerialNumber[0] && u64 > u64Max) continue;
    if (!blOnline && a_posusbfind) *a_posusbfind = *p;
    blOnline = true;
    if (u32Written >= uint32_t(OS_USBPROBE_ENTRIES)) continue;
    OsUsbInfo* posNext = &pe->aosusbinfoProbed[u32Written++];
    memset(posNext, 0, sizeof(*posNext));
    // Takes over the first old entry on the same wire for fields outside osusbfind, such as
    // lState. The fresh device data must be written afterwards, or the old data would replace it.
    // Without an old entry on this wire those fields stay zero.
    for (int32_t l = 0; l < OS_USBPROBE_ENTRIES; ++l) {
      if (m_pstate->aosusbinfoPrevious[l].osusbfind.eosusbwire == p->eosusbwire) {
        *posNext = m_pstate->aosusbinfoPrevious[l];
        break;
      }
    }
    posNext->osusbfind = *p;
  }
  posProbed->Unlock();
  if (!blOnline) posProbed->LinkFreeAll();
  return blOnline;
}
