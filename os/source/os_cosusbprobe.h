// How a scanner connection finds its scanner: one probe holding one
// strategy, chosen when the connection is made. Without the scanner service
// the strategy reads the still-image devices itself (legacy); with it, it
// reads the shared pnp list or the list files the service writes. Every
// strategy registers the driver's devices, probes, picks the device to use,
// hands out the entries and checks later that the device is still there.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os_cossts.h"

class COsFile;
class COsUsb;
class COsUsbPnpList;
class COsUsbProbeLegacy;
class COsUsbProbeNewPnpList;
class COsUsbProbePnpList;
struct OsUsbFind;
struct OsUsbInfo;

// Registered and probed entries each strategy keeps.
constexpr int32_t OS_USBPROBE_ENTRIES = 128;

class COsUsbProbe {
 public:
  COsUsbProbe(COsUsb* a_posusb, COsUsbPnpList* a_posusbpnplist, bool a_blUseNewPnpList);
  ~COsUsbProbe();
  COsUsbProbe(const COsUsbProbe&) = delete;
  COsUsbProbe& operator=(const COsUsbProbe&) = delete;

  // The driver's devices (device-list XML) and the options text
  // ("<simulation>", "<mdl>", "<devicefilename>").
  EOSSTS RegisterDevicesForProbe(const char* a_szDeviceList, const char* a_szOptions);
  // OS_STS_SUCCESS with the found entry set, OS_STS_ENDOFLIST without a
  // device, OS_STS_FAIL (or the failing call's status) on error.
  EOSSTS Probe();

  // The probed entries, the found entry in place of the first "models" one.
  OsUsbInfo* GetFirst();
  OsUsbInfo* GetNext();
  OsUsbInfo* GetFirstRegistered();
  OsUsbInfo* GetNextRegistered();
  // The probed entries as they are; the walk keeps its place in the probed
  // count.
  OsUsbInfo* GetFirstProbed();
  OsUsbInfo* GetNextProbed();

  bool IsSimulation();
  // Whether the found device is still there; the list strategies fill the
  // record (when given) with its current one.
  bool Online(OsUsbFind* a_posusbfind, COsFile* a_posfileWatcher);

  // Watches the list file the strategy reads (once); true without one.
  bool MonitorStart();
  static EOSSTS PnpListCallback(COsFile* a_posfile);
  EOSSTS ProbePnpList();

  // Which strategy was made (for the connection's traces and tests).
  COsUsbProbeLegacy* Legacy() const { return m_posusbprobelegacy; }
  COsUsbProbePnpList* PnpList() const { return m_posusbprobepnplist; }
  COsUsbProbeNewPnpList* NewPnpList() const { return m_posusbprobenewpnplist; }

 private:
  COsUsbProbeLegacy* m_posusbprobelegacy = nullptr;
  COsUsbProbePnpList* m_posusbprobepnplist = nullptr;
  COsUsbProbeNewPnpList* m_posusbprobenewpnplist = nullptr;
  COsFile* m_posfileWatcher = nullptr;
};
