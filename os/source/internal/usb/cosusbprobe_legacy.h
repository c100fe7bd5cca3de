// The probe strategy without the scanner service: it reads the driver's
// device list itself through the XML dispatcher and finds its scanners in
// the still-image registry keys and device files.
#pragma once

#include <cstdint>

#include "internal/usb/cosusbprobe_common.h"
#include "os_cossts.h"
#include "os_cosusbprobe.h"

class COsUsb;
struct OsXmlCallback;

// The handlers the registration template names; the dispatcher finds each
// as COsUsbProbeLegacy_<name>.
#define OS_USBPROBELEGACY_HANDLERS(X)         \
  X(EnterDevicelist)                          \
  X(ExitDevicelist)                           \
  X(EnterDevicelistDevice)                    \
  X(ExitDevicelistDevice)                     \
  X(EnterDevicelistDeviceGroup)               \
  X(EnterDevicelistDeviceDevicetype)          \
  X(EnterDevicelistDeviceModel)               \
  X(EnterDevicelistDeviceDevicefilename)      \
  X(EnterDevicelistDeviceMdnsname)            \
  X(EnterDevicelistDeviceSimdefault)          \
  X(EnterDevicelistDeviceDevicefriendlyname)  \
  X(EnterDevicelistDeviceFlatbedintegrated)   \
  X(EnterDevicelistDeviceFolder)              \
  X(EnterDevicelistDeviceMinimumserialnumber) \
  X(EnterDevicelistDeviceMaximumserialnumber) \
  X(EnterDevicelistDeviceUsb)                 \
  X(ExitDevicelistDeviceUsb)                  \
  X(EnterDevicelistDeviceUsbVid)              \
  X(EnterDevicelistDeviceUsbPid)              \
  X(EnterDevicelistDeviceUsbMfg)              \
  X(EnterDevicelistDeviceUsbMdl)

class COsUsbProbeLegacy : public cosusbprobe::Walks {
 public:
  explicit COsUsbProbeLegacy(COsUsb* a_posusb);
  ~COsUsbProbeLegacy();
  COsUsbProbeLegacy(const COsUsbProbeLegacy&) = delete;
  COsUsbProbeLegacy& operator=(const COsUsbProbeLegacy&) = delete;

  EOSSTS RegisterDevicesForProbe(const char* a_szDeviceList, const char* a_szOptions);
  EOSSTS Probe();
  // True when the found device is attached and held by the owner.
  bool Online();

  // The registration template, as the dispatcher loads it.
  static const char* Template();

#define OS_USBPROBELEGACY_DECLARE(name) \
  __attribute__((visibility("default"))) static EOSSTS COsUsbProbeLegacy_##name(OsXmlCallback* a_posxmlcallback);
  OS_USBPROBELEGACY_HANDLERS(OS_USBPROBELEGACY_DECLARE)
#undef OS_USBPROBELEGACY_DECLARE

 private:
  cosusbprobe::Entries* m_pentries;
};

namespace cosusbprobe {

// How the legacy online check holds the device: the owner's lock count and
// its lock. Tests stand in for a connection whose lock is not built.
struct LegacyLock {
  int32_t (*pfnIsLocked)(COsUsb* a_posusb);
  EOSSTS (*pfnLock)(COsUsb* a_posusb, int32_t a_lTimeoutMs);
};
void SetLegacyLock(const LegacyLock* a_plegacylock);  // NULL: the owner's own

}  // namespace cosusbprobe
