// What every probe strategy keeps and does the same way: the registered and
// probed entries, the found entry, the walks over them, the options text,
// the simulated device and the models-first order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "os_cossts.h"
#include "os_cosusbopen.h"
#include "os_cosusbprobe.h"

class COsUsb;

namespace cosusbprobe {

// The device file a simulated scanner is given.
inline constexpr char kSimulatedDeviceFile[] = "\\\\.\\Usbscan999";

struct Entries {
  OsUsbInfo* aosusbinfoRegistered = nullptr;  // OS_USBPROBE_ENTRIES each
  OsUsbInfo* aosusbinfoProbed = nullptr;
  OsUsbInfo osusbinfoFound{};
  char szSimulationModel[64] = {};
  char szDeviceFile[64] = {};  // the device-file override
  uint8_t blSimulation = 0;
  uint32_t u32Registered = 0;
  uint32_t u32Probed = 0;  // also the probed walk's position
  int32_t lCursor = 0;
  int32_t lRegisteredCursor = 0;
  uint8_t blModelsPending = 0;
  COsUsb* posusb = nullptr;
  // The connection's thread, its monitor threads and a list watcher's
  // events thread all reach the entries: each operation holds this.
  std::recursive_mutex mutex;
};

// Both arrays, zeroed; false (logged) when either is missing.
bool Allocate(Entries* a_pentries);
void Free(Entries* a_pentries);

// The walks: NULL at the end of the array or at an entry whose wire is 0.
OsUsbInfo* GetFirst(Entries* a_pentries);
OsUsbInfo* GetNext(Entries* a_pentries);
OsUsbInfo* GetFirstRegistered(Entries* a_pentries);
OsUsbInfo* GetNextRegistered(Entries* a_pentries);
OsUsbInfo* GetFirstProbed(Entries* a_pentries);
OsUsbInfo* GetNextProbed(Entries* a_pentries);
// GetFirst, walked again every 100 ms for up to a minute under a WIA host
// while it finds nothing.
OsUsbInfo* GetFirstWaiting(Entries* a_pentries);

// Reads the simulation request and the device-file override. A text that
// asks for no simulation ends an earlier one.
void ReadOptions(Entries* a_pentries, const char* a_szOptions);

// The simulated device as probed entry 0 and the found entry (legacy and
// pnp-list strategies); a_blUsbOnly limits the model search to USB entries.
EOSSTS Simulate(Entries* a_pentries, bool a_blUsbOnly);

// Scanners before flatbed accessories, the probe order kept within each.
void ModelsFirst(OsUsbInfo* a_aosusbinfo, uint32_t a_u32Count);

// The first probed "models" entry into the found entry; false without one.
bool TakeFirstModels(Entries* a_pentries);

// Registration's mark on a registered entry.
void MarkRegistered(OsUsbInfo* a_posusbinfo);

// A configuration tag read as a number (base 0); 0 without a configuration.
int64_t CfgNumber(int32_t a_i32Tag);

// The walks and the simulation flag, the same in every strategy. The list
// strategies' GetFirst waits under a WIA host.
class Walks {
 public:
  OsUsbInfo* GetFirst();
  OsUsbInfo* GetNext();
  OsUsbInfo* GetFirstRegistered();
  OsUsbInfo* GetNextRegistered();
  OsUsbInfo* GetFirstProbed();
  OsUsbInfo* GetNextProbed();
  bool IsSimulation();

 protected:
  void SetWalkEntries(Entries* a_pentries, bool a_blWaits) {
    m_pentriesWalk = a_pentries;
    m_blWaits = a_blWaits;
  }

 private:
  Entries* m_pentriesWalk = nullptr;
  bool m_blWaits = false;
};

}  // namespace cosusbprobe
