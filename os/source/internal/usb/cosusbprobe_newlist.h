// The probe strategy on a device-list file the scanner service writes: its
// usb.list, or the model's own .pnp.list.
#pragma once

#include <cstdint>

#include "internal/usb/cosusbprobe_common.h"
#include "os_cossts.h"
#include "os_cosusbprobe.h"

class COsDeviceList;
class COsFile;
struct OsUsbFind;

namespace cosusbprobe {
struct NewListState;

// Waits (a_i32StepMs apart, a_i32Steps times at most) for the file to
// exist; true once it does.
bool WaitForFile(const char* a_szPath, int32_t a_i32Steps, int32_t a_i32StepMs);
}  // namespace cosusbprobe

class COsUsbProbeNewPnpList : public cosusbprobe::Walks {
 public:
  explicit COsUsbProbeNewPnpList(const char* a_szListPath);
  ~COsUsbProbeNewPnpList();
  COsUsbProbeNewPnpList(const COsUsbProbeNewPnpList&) = delete;
  COsUsbProbeNewPnpList& operator=(const COsUsbProbeNewPnpList&) = delete;

  EOSSTS RegisterDevicesForProbe(const char* a_szDeviceList, const char* a_szOptions);
  EOSSTS Probe();
  bool Online(OsUsbFind* a_posusbfind, COsFile* a_posfileWatcher);

  // The list file this strategy reads.
  const char* Path() const;

 private:
  cosusbprobe::NewListState* m_pstate;
};
