// The probe strategy on the shared pnp list: the devices other processes
// publish there, read through this probe's own reader of the file, and the
// online check that follows the chosen device across wires and addresses.
#pragma once

#include <cstdint>

#include "internal/usb/cosusbprobe_common.h"
#include "os_cossts.h"
#include "os_cosusbprobe.h"

class COsFile;
class COsUsb;
class COsUsbPnpList;
struct OsUsbFind;

namespace cosusbprobe {
struct PnpListState;

// The text inside one "<device>" element of a change report as a record:
// its wire from the wire element, its fields from their elements. False
// (logged with the whole report) when a field the wire needs is missing.
bool ReadPnpDevice(const char* a_szDevice, const char* a_szReport, OsUsbFind* a_posusbfind);
}  // namespace cosusbprobe

class COsUsbProbePnpList : public cosusbprobe::Walks {
 public:
  // The connection's own pnp list is not used: the probe reads the file
  // through a reader of its own.
  COsUsbProbePnpList(COsUsb* a_posusb, COsUsbPnpList* a_posusbpnplist);
  ~COsUsbProbePnpList();
  COsUsbProbePnpList(const COsUsbProbePnpList&) = delete;
  COsUsbProbePnpList& operator=(const COsUsbProbePnpList&) = delete;

  EOSSTS RegisterDevicesForProbe(const char* a_szDeviceList, const char* a_szOptions);
  EOSSTS Probe();
  bool Online(OsUsbFind* a_posusbfind, COsFile* a_posfileWatcher);

  // The device as last confirmed.
  const OsUsbFind* Current() const;
  // The probed count: non-zero while the device was online at the last
  // check.
  uint32_t ProbedCount() const;

 private:
  cosusbprobe::PnpListState* m_pstate;
};
