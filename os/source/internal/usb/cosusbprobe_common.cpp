// The shared part of the probe strategies.
#include "internal/usb/cosusbprobe_common.h"

#include <cstdlib>
#include <cstring>

#include "os_coscfg.h"
#include "os_coscfginfo.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosstring.h"
#include "os_costime.h"
#include "os_cosxmltext.h"

namespace cosusbprobe {

namespace {

constexpr int32_t kEntries = OS_USBPROBE_ENTRIES;
// The first walk comes before the loop, which counts from 1, so there are at most 599 sleeps of
// 100 ms, or 59.9 seconds plus the walks themselves.
constexpr int32_t kWaitingWalks = 600;
constexpr int32_t kWaitingStepMs = 100;

// The zeroing matters because a wire of 0 marks the end of the entries: a new array reads as
// empty.
OsUsbInfo* NewArray(const char* a_szName) {
  void* pv = OsMemAlloc(sizeof(OsUsbInfo) * kEntries, __FILE__, __LINE__, OS_LOG_MEM, true, a_szName);
  if (pv != nullptr) memset(pv, 0, sizeof(OsUsbInfo) * kEntries);
  return static_cast<OsUsbInfo*>(pv);
}

// The range test lets the walks pass a cursor that has just stepped past the array, and the null
// test lets them run when allocation failed.
bool InUse(const OsUsbInfo* a_aosusbinfo, int32_t a_lIndex) {
  return a_aosusbinfo != nullptr && a_lIndex >= 0 && a_lIndex < kEntries &&
         a_aosusbinfo[a_lIndex].osusbfind.eosusbwire != 0;
}

}  // namespace

// When only one array could be had, it stays in the structure; Free releases whichever exists.
bool Allocate(Entries* a_pentries) {
  a_pentries->aosusbinfoRegistered = NewArray("OsUsbInfo registered");
  a_pentries->aosusbinfoProbed = NewArray("OsUsbInfo probed");
  if (a_pentries->aosusbinfoRegistered == nullptr || a_pentries->aosusbinfoProbed == nullptr) {
    OSLOG(OS_LOG_ALWAYS, "We're in our unhappy place...");
    return false;
  }
  return true;
}

void Free(Entries* a_pentries) {
  if (a_pentries->aosusbinfoRegistered)
    OsMemFree(a_pentries->aosusbinfoRegistered, __FILE__, __LINE__, OS_LOG_MEM, true);
  if (a_pentries->aosusbinfoProbed) OsMemFree(a_pentries->aosusbinfoProbed, __FILE__, __LINE__, OS_LOG_MEM, true);
  // Cleared pointers make a second Free harmless, and a later walk finds nothing instead of
  // reading freed memory.
  a_pentries->aosusbinfoRegistered = nullptr;
  a_pentries->aosusbinfoProbed = nullptr;
}

OsUsbInfo* GetFirst(Entries* a_pentries) {
  std::lock_guard<std::recursive_mutex> lock(a_pentries->mutex);
  // GetNext steps before it looks, so -1 makes entry 0 the first one examined. GetNext takes the
  // same mutex again, which works because the mutex is recursive.
  a_pentries->lCursor = -1;
  a_pentries->blModelsPending = 1;
  return GetNext(a_pentries);
}

OsUsbInfo* GetNext(Entries* a_pentries) {
  std::lock_guard<std::recursive_mutex> lock(a_pentries->mutex);
  // The step past the last entry leaves the cursor at kEntries, and this test keeps further calls
  // from moving it on.
  if (a_pentries->lCursor >= kEntries) return nullptr;
  a_pentries->lCursor += 1;
  if (!InUse(a_pentries->aosusbinfoProbed, a_pentries->lCursor)) return nullptr;
  OsUsbInfo* p = &a_pentries->aosusbinfoProbed[a_pentries->lCursor];
  // The first "models" entry of a walk is answered with the address of the found entry instead of
  // the array's own. For flatbed, models A, models B, the caller gets the flatbed entry, the found
  // entry and then B's array entry. GetFirst re-arms this for each new walk.
  if (a_pentries->blModelsPending && strcmp(p->osusbfind.szGroup, "models") == 0) {
    a_pentries->blModelsPending = 0;
    return &a_pentries->osusbinfoFound;
  }
  return p;
}

// Each GetFirst takes and releases the mutex itself, so this function does not hold it while
// sleeping and another thread can fill the entries between two walks.
OsUsbInfo* GetFirstWaiting(Entries* a_pentries) {
  OsUsbInfo* p = GetFirst(a_pentries);
  for (int32_t l = 1; p == nullptr && OsCfgIsWiaHost() != 0 && l < kWaitingWalks; ++l) {
    OSTRACE(OS_LOG_TRACE, "usbpnp>>> GetFirst didn't find a device...");
    OsSleep(kWaitingStepMs);
    p = GetFirst(a_pentries);
  }
  return p;
}

OsUsbInfo* GetFirstRegistered(Entries* a_pentries) {
  std::lock_guard<std::recursive_mutex> lock(a_pentries->mutex);
  a_pentries->lRegisteredCursor = 0;
  return InUse(a_pentries->aosusbinfoRegistered, 0) ? &a_pentries->aosusbinfoRegistered[0] : nullptr;
}

// Continues from the cursor that GetFirstRegistered set. Simulate's model search moves the same
// cursor, so a walk must not be resumed after a simulated probe.
OsUsbInfo* GetNextRegistered(Entries* a_pentries) {
  std::lock_guard<std::recursive_mutex> lock(a_pentries->mutex);
  if (a_pentries->lRegisteredCursor >= kEntries) return nullptr;
  a_pentries->lRegisteredCursor += 1;
  const int32_t l = a_pentries->lRegisteredCursor;
  return InUse(a_pentries->aosusbinfoRegistered, l) ? &a_pentries->aosusbinfoRegistered[l] : nullptr;
}

OsUsbInfo* GetFirstProbed(Entries* a_pentries) {
  std::lock_guard<std::recursive_mutex> lock(a_pentries->mutex);
  // Starting this walk overwrites the count that Simulate stored: 1 becomes 0, then grows with
  // each GetNextProbed. After a walk the field is a position, not a number of devices.
  a_pentries->u32Probed = 0;
  return InUse(a_pentries->aosusbinfoProbed, 0) ? &a_pentries->aosusbinfoProbed[0] : nullptr;
}

OsUsbInfo* GetNextProbed(Entries* a_pentries) {
  std::lock_guard<std::recursive_mutex> lock(a_pentries->mutex);
  if (a_pentries->u32Probed >= uint32_t(kEntries)) return nullptr;
  a_pentries->u32Probed += 1;
  const int32_t l = int32_t(a_pentries->u32Probed);
  return InUse(a_pentries->aosusbinfoProbed, l) ? &a_pentries->aosusbinfoProbed[l] : nullptr;
}

// Everything is cleared before the text is examined, so null or empty options leave no simulation,
// model or device file from an earlier registration.
void ReadOptions(Entries* a_pentries, const char* a_szOptions) {
  std::lock_guard<std::recursive_mutex> lock(a_pentries->mutex);
  a_pentries->szSimulationModel[0] = '\0';
  a_pentries->szDeviceFile[0] = '\0';
  // A registration that does not ask for simulation ends an earlier one, so
  // that the connection reaches its real device again.
  a_pentries->blSimulation = 0;
  if (a_szOptions == nullptr || a_szOptions[0] == '\0') return;
  // This is an exact text search, so a blank inside the element or another letter case asks for no
  // simulation. When both forms are present, "true" wins over "once".
  if (strstr(a_szOptions, "<simulation>true</simulation>") != nullptr) {
    OsXmlGetTagData(a_szOptions, "<mdl>", "</mdl>", a_pentries->szSimulationModel,
                    sizeof(a_pentries->szSimulationModel), 1, 0);
    a_pentries->blSimulation = 1;
  } else if (strstr(a_szOptions, "<simulation>once</simulation>") != nullptr) {
    // The asterisk stands for no particular model; Simulate answers it with the default entry.
    SStrCpy(a_pentries->szSimulationModel, sizeof(a_pentries->szSimulationModel), "*");
    a_pentries->blSimulation = 1;
  }
  // Read whether or not simulation was asked for, since the override is independent of it.
  OsXmlGetTagData(a_szOptions, "<devicefilename>", "</devicefilename>", a_pentries->szDeviceFile,
                  sizeof(a_pentries->szDeviceFile), 1, 0);
}

EOSSTS Simulate(Entries* a_pentries, bool a_blUsbOnly) {
  std::lock_guard<std::recursive_mutex> lock(a_pentries->mutex);
  OsUsbInfo* aos = a_pentries->aosusbinfoRegistered;
  OsUsbInfo* posProbed = a_pentries->aosusbinfoProbed;
  if (aos == nullptr || posProbed == nullptr || a_pentries->u32Registered == 0) {
    OSTRACE(OS_LOG_TRACE, "usbpnp>>> probe exit (endoflist)...");
    return OS_STS_ENDOFLIST;
  }
  // The first entry flagged as the simulation default is used, or entry 0 when none is flagged.
  // The scan covers the whole array without looking at the wire, so unused entries must stay
  // zeroed.
  int32_t lDefault = 0;
  for (int32_t l = 0; l < kEntries; ++l) {
    if (aos[l].osusbfind.bSimDefault) {
      lDefault = l;
      break;
    }
  }
  const char* szModel = a_pentries->szSimulationModel;
  if (strcmp(szModel, "*") == 0) {
    posProbed[0] = aos[lDefault];
    OSTRACE(OS_LOG_TRACE, "usbpnp>>> probe: simulation is 'once': first model found is <%s>",
            posProbed[0].osusbfind.szModelName);
  } else if (szModel[0] != '\0') {
    int32_t lFound = -1;
    // Uses the shared registered cursor and stops at the first entry without a wire. Model names
    // must match exactly, including case.
    for (a_pentries->lRegisteredCursor = 0; InUse(aos, a_pentries->lRegisteredCursor);
         ++a_pentries->lRegisteredCursor) {
      const OsUsbFind& o = aos[a_pentries->lRegisteredCursor].osusbfind;
      if (a_blUsbOnly && o.eosusbwire != OS_USBWIRE_USB) continue;
      if (strcmp(o.szModelName, szModel) == 0) {
        lFound = a_pentries->lRegisteredCursor;
        break;
      }
    }
    if (lFound >= 0) {
      posProbed[0] = aos[lFound];
      OSTRACE(OS_LOG_TRACE, "usbpnp>>> probe: simulation model requested and found is <%s>", szModel);
    } else {
      // An unknown model does not fail the probe. The default entry stands in for it, and only the
      // trace tells the difference.
      posProbed[0] = aos[lDefault];
      OSTRACE(OS_LOG_TRACE, "usbpnp>>> probe: simulation model <%s> requested and NOT found; defaulting to model <%s>",
              szModel, aos[lDefault].osusbfind.szModelName);
    }
  }
  // Only the fields set below are replaced. The rest, such as model name, group and ids, stays as
  // it was copied from the registered entry.
  OsUsbFind& o = posProbed[0].osusbfind;
  SStrCpy(o.szDevicefilename, sizeof(o.szDevicefilename), kSimulatedDeviceFile);
  SStrCpy(o.szSerialNumber, sizeof(o.szSerialNumber), "0000000000000000");
  o.lRevision = 0;
  o.eosusbversion = 0x200;
  // Together with the state below, this replaces the offline mark and state 1 that MarkRegistered
  // gave the entry.
  o.eosusbconnection = OS_USBCONNECTION_ONLINE;
  posProbed[0].lState = 2;
  OSTRACE(OS_LOG_TRACE, "usbpnp>>> probe: <%s> <%s> 0x%04x <%s> (simulation)", o.szModelName, o.szDevicefilename,
          unsigned(o.eosusbversion), o.szSerialNumber);
  // Copied only after the changes above, because GetNext may hand out this copy instead of probed
  // entry 0.
  a_pentries->osusbinfoFound = posProbed[0];
  a_pentries->u32Probed = 1;
  OSTRACE(OS_LOG_TRACE, "usbpnp>>> probe exit...");
  return OS_STS_SUCCESS;
}

// A bubble sort that swaps only a flatbed standing directly before a models entry, so entries of
// the same group never pass each other. F1 M1 F2 M2 becomes M1 F1 M2 F2 after one pass and M1 M2
// F1 F2 after the second; a third pass finds nothing to swap and ends it. It takes no lock, so the
// caller must hold one if the array is shared.
void ModelsFirst(OsUsbInfo* a_aosusbinfo, uint32_t a_u32Count) {
  if (a_aosusbinfo == nullptr || a_u32Count < 2) return;
  if (a_u32Count > uint32_t(kEntries)) a_u32Count = kEntries;
  for (bool blSwapped = true; blSwapped;) {
    blSwapped = false;
    for (uint32_t k = 0; k + 1 < a_u32Count; ++k) {
      if (strcmp(a_aosusbinfo[k].osusbfind.szGroup, "flatbed") == 0 &&
          strcmp(a_aosusbinfo[k + 1].osusbfind.szGroup, "models") == 0) {
        // The entries are large: swap through the heap, not the stack.
        OsUsbInfo* posTemp = static_cast<OsUsbInfo*>(
            OsMemAlloc(sizeof(OsUsbInfo), __FILE__, __LINE__, OS_LOG_MEM, true, "OsUsbInfo swap"));
        // Without memory the sort stops early. The swaps already made are complete, so no entry is
        // lost or doubled, but the order may be unfinished.
        if (posTemp == nullptr) {
          OSLOG(OS_LOG_ERROR, "OsMemQuickAlloc failed...");
          return;
        }
        memcpy(posTemp, &a_aosusbinfo[k], sizeof(OsUsbInfo));
        memcpy(&a_aosusbinfo[k], &a_aosusbinfo[k + 1], sizeof(OsUsbInfo));
        memcpy(&a_aosusbinfo[k + 1], posTemp, sizeof(OsUsbInfo));
        OsMemFree(posTemp, __FILE__, __LINE__, OS_LOG_MEM, true);
        blSwapped = true;
      }
    }
  }
}

// Stores a copy, so later changes to the probed array do not reach the found entry. Without a
// match the found entry keeps its former content.
bool TakeFirstModels(Entries* a_pentries) {
  for (int32_t l = 0; InUse(a_pentries->aosusbinfoProbed, l); ++l) {
    if (strcmp(a_pentries->aosusbinfoProbed[l].osusbfind.szGroup, "models") == 0) {
      a_pentries->osusbinfoFound = a_pentries->aosusbinfoProbed[l];
      return true;
    }
  }
  return false;
}

void MarkRegistered(OsUsbInfo* a_posusbinfo) {
  a_posusbinfo->lState = 1;
  a_posusbinfo->osusbfind.eosusbconnection = OS_USBCONNECTION_OFFLINE;
}

int64_t CfgNumber(int32_t a_i32Tag) {
  if (g_poscfg == nullptr) return 0;
  const char* sz = g_poscfg->Get(OS_CFGSECTION_MAIN, a_i32Tag);
  // Base 0 lets the text choose its notation: "12" gives 12, "0x10" gives 16 and "010" gives 8. A
  // missing tag and text that is not a number both give 0.
  return sz ? int64_t(strtoll(sz, nullptr, 0)) : 0;
}

OsUsbInfo* Walks::GetFirst() {
  if (m_pentriesWalk == nullptr) return nullptr;
  // The namespace must be spelled out because the member of the same name hides the free function.
  // Until SetWalkEntries has been called, the walks here answer NULL.
  return m_blWaits ? GetFirstWaiting(m_pentriesWalk) : cosusbprobe::GetFirst(m_pentriesWalk);
}
OsUsbInfo* Walks::GetNext() { return m_pentriesWalk ? cosusbprobe::GetNext(m_pentriesWalk) : nullptr; }
OsUsbInfo* Walks::GetFirstRegistered() {
  return m_pentriesWalk ? cosusbprobe::GetFirstRegistered(m_pentriesWalk) : nullptr;
}
OsUsbInfo* Walks::GetNextRegistered() {
  return m_pentriesWalk ? cosusbprobe::GetNextRegistered(m_pentriesWalk) : nullptr;
}
OsUsbInfo* Walks::GetFirstProbed() { return m_pentriesWalk ? cosusbprobe::GetFirstProbed(m_pentriesWalk) : nullptr; }
OsUsbInfo* Walks::GetNextProbed() { return m_pentriesWalk ? cosusbprobe::GetNextProbed(m_pentriesWalk) : nullptr; }
bool Walks::IsSimulation() { return m_pentriesWalk && m_pentriesWalk->blSimulation != 0; }

}  // namespace cosusbprobe
