// The system tools that tell of USB devices and network interfaces: the
// attached devices from "lsusb -v", hot-plug events from "udevadm monitor",
// and for Wi-Fi interfaces the current and the visible networks from
// "iwgetid" and "iwlist". Each tool runs with an argument vector from the
// first of a fixed list of absolute paths that exists; its text is read by a
// parser that takes one line at a time and touches nothing else.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os_cossts.h"
#include "os_cosusbfind.h"
#include "os_cosusbopen.h"

class COsDeviceList;
class COsLnk;
class COsThread;
class COsXmlTask;

// The tools, in the order of OsLinuxToolPath's lists.
enum EOSLINUXTOOL : uint32_t {
  OS_LINUXTOOL_LSUSB = 0,
  OS_LINUXTOOL_UDEVADM = 1,
  OS_LINUXTOOL_IWGETID = 2,
  OS_LINUXTOOL_IWLIST = 3,
  OS_LINUXTOOL_STDBUF = 4,
  OS_LINUXTOOL_LAST = 5,
};

// The first path of the tool's list that is an executable file:
// OS_STS_SUCCESS with it in a_szPath, OS_STS_NODATA when none is there.
EOSSTS OsLinuxToolPath(EOSLINUXTOOL a_eoslinuxtool, char* a_szPath, size_t a_sizePath);

// Called for every completed event with the event's record.
typedef void (*OsLinuxUdevadmCallback)(const OsUsbFind* a_posusbfind, void* a_pvUser);

// Tells the kind of a network interface: osp::kIfTypeEthernet 6,
// kIfTypeWifi 71, another type, or 0 when the interface is not there.
typedef uint32_t (*OsLinuxIfTypeReader)(const char* a_szInterface);

class COsLinuxLsUsb {
 public:
  // With an owner list only the devices it holds are read, and their stored
  // fields are merged in.
  explicit COsLinuxLsUsb(COsDeviceList* a_posdevicelistOwner);
  ~COsLinuxLsUsb();
  COsLinuxLsUsb(const COsLinuxLsUsb&) = delete;
  COsLinuxLsUsb& operator=(const COsLinuxLsUsb&) = delete;

  // Lists the devices (only when ForceUseLsusb is set) and answers the first
  // record with the record list locked; every walk ends with
  // ClearAndUnlock, also after NULL.
  OsUsbOpen* GetFirstAndLock();
  OsUsbOpen* GetNext(OsUsbOpen* a_posusbopen);
  void ClearAndUnlock();

  // One line of the listing: true when it completed a device's record.
  bool ParseLine(OsUsbOpen* a_posusbopen, const char* a_szLine);

 private:
  COsDeviceList* m_posdevicelistOwner;
  COsLnk* m_poslnk;
  uint8_t m_bInDevice;
  int32_t m_i32Interface;
  int32_t m_i32Endpoint;
};

class COsLinuxUdevadm {
 public:
  static constexpr int32_t kModeUsb = 1;
  static constexpr int32_t kModeNet = 2;

  explicit COsLinuxUdevadm(COsDeviceList* a_posdevicelistKnown);
  ~COsLinuxUdevadm();
  COsLinuxUdevadm(const COsLinuxUdevadm&) = delete;
  COsLinuxUdevadm& operator=(const COsLinuxUdevadm&) = delete;

  // Starts the monitor thread and, in USB mode, writes the first usb.list
  // from the listing. In USB mode the caller's list is kept current; in
  // network mode the monitor keeps a list of its own (the caller's is left
  // alone). False when the thread cannot be started or ends before it runs
  // (no udevadm tool): nothing is left running then.
  bool MonitorStart(int32_t a_i32Mode, COsDeviceList* a_posdevicelist, OsLinuxUdevadmCallback a_pfncallback,
                    void* a_pvUser);
  void MonitorStop();

  // One line of "udevadm monitor --udev --property": true when it completed
  // an event of a USB device (never of one of its interfaces) or of a
  // network interface.
  bool ParseLineUsb(OsUsbFind* a_posusbfind, const char* a_szLine);
  bool ParseLineNet(OsUsbFind* a_posusbfind, const char* a_szLine);

  // The interface kinds come from the system unless a reader is set.
  void SetIfTypeReader(OsLinuxIfTypeReader a_pfnreader);

  // Adds the interface's visible networks to the nic.list text being built.
  void AddSsids(const char* a_szInterface, COsXmlTask* a_posxmltask);

  // The network monitor's own list (NULL outside network mode); walk it
  // with its lock as any list.
  COsDeviceList* GetNicList() { return m_posdevicelistNic; }

  static int32_t MonitorUdevadmUsbThreadProc(COsThread* a_posthread);
  static int32_t MonitorUdevadmNicThreadProc(COsThread* a_posthread);

 private:
  void MonitorUdevadm();
  void MonitorUdevadmNic();
  bool SpawnMonitor();
  void Report(const OsUsbFind* a_posusbfind);
  void WriteNicList(COsXmlTask* a_posxmltask);
  // Starts an event block at its "UDEV " line; true for a line inside one.
  bool BlockLine(OsUsbFind* a_posusbfind, const char* a_szLine, const char* a_szSubsystem);
  bool EndBlockNet(OsUsbFind* a_posusbfind);

  int32_t m_i32Mode;
  COsDeviceList* m_posdevicelist;
  COsDeviceList* m_posdevicelistKnown;
  COsDeviceList* m_posdevicelistNic;
  COsThread* m_posthreadChild;
  COsThread* m_posthreadMonitor;
  volatile uint8_t m_bRunning;
  uint8_t m_bInBlock;
  uint8_t m_bUsbDevice;  // the block's DEVTYPE is usb_device
  uint8_t m_bWlan;       // the block's DEVTYPE is wlan
  OsLinuxUdevadmCallback m_pfncallback;
  void* m_pvUser;
  volatile uint32_t m_u32CallbackLock;
  uint16_t m_u16NicListChecksum;
  uint8_t m_bNicListWritten;
  OsLinuxIfTypeReader m_pfnIfTypeReader;
};
