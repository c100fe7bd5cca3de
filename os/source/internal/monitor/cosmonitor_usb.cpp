// The scanner service's USB arrival watcher, "usbmonitornew": it follows the
// still-image driver's instance list and its change notification, reads
// each listed scanner's keys and channel alignment, compares the scan with
// its cache, reports removals, writes usb.list and reports additions.
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "internal/core/cosimpl.h"
#include "internal/monitor/cosmonitor_impl.h"
#include "internal/monitor/cosmonitor_usb.h"
#include "os_coscfg.h"
#include "os_coscfgregistry.h"
#include "os_cosdevicelist.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosmonitor.h"
#include "os_cosstring.h"
#include "os_costhread.h"
#include "os_costime.h"
#include "os_cosusbvms.h"
// The still-image registry view, its notification, the device files and the
// stop event are the platform layer's.
#include "osp_event.h"
#include "osp_namedsync.h"
#include "osp_registry.h"
#include "osp_stillimage.h"

namespace {

// The values under this key are "Count" and one entry per instance, named by its index. The two
// keys below end in a backslash because a subkey name is appended to them directly.
constexpr char kszEnumKey[] = "SYSTEM\\CurrentControlSet\\Services\\usbscan\\Enum";
constexpr char kszUsbKey[] = "SYSTEM\\CurrentControlSet\\Enum\\Usb\\";
constexpr char kszClassKey[] = "SYSTEM\\CurrentControlSet\\Control\\Class\\";
constexpr int32_t kKeyWaitMs = 5000;
constexpr int32_t kSettleMs = 1000;
constexpr int32_t kCreateFileNameStepMs = 1000;
// Access denied gets few tries with long waits, other errors many tries with short ones. As no
// wait follows the last try, that is at most 4 waits of 5000 ms, or 20 seconds, against 49 waits
// of 500 ms, or 24.5 seconds, when the error stays the same.
constexpr int32_t kDeniedWaitMs = 5000;
constexpr int32_t kDeniedTries = 5;
constexpr int32_t kOtherWaitMs = 500;
constexpr int32_t kOtherTries = 50;

// The thread's end: what the caller does next.
enum class End { Stop, Restart, Fail };

using cosmonitor::CfgText;

// With no setting the limit is 15000 ms. A setting of 0, or text that is not a number, allows a
// single read.
int32_t RetryCreateFileNameMs() {
  const char* sz = CfgText(OS_CFGTAG_FORCERETRYCREATEFILENAME);
  return sz[0] ? static_cast<int32_t>(std::strtol(sz, nullptr, 10)) : 15000;
}

// The registry's error as the design's numbers: 2 not found, else the errno.
int RegError(int a_iErrno) { return a_iErrno == ENOENT ? 2 : a_iErrno; }

int QueryText(const char* a_szTop, const std::string& a_strKey, const char* a_szName, std::string* a_pstr) {
  a_pstr->clear();
  char sz[512];
  // One byte is held back for the terminator, which is added below because the value's size need
  // not include one.
  uint32_t u32Type = 0, u32Size = sizeof(sz) - 1;
  const int i = osp::RegQueryValue(a_szTop, a_strKey.c_str(), a_szName, &u32Type, sz, &u32Size);
  if (i != 0) return i;
  // Keeps the index of the terminator inside the buffer whatever size came back.
  if (u32Size >= sizeof(sz)) u32Size = sizeof(sz) - 1;
  sz[u32Size] = '\0';
  a_pstr->assign(sz);
  return 0;
}

int QueryCount(const char* a_szTop, uint32_t* a_pu32Count) {
  *a_pu32Count = 0;
  uint32_t u32Type = 0, u32Size = sizeof(*a_pu32Count);
  // The value is read straight into the caller's 32-bit counter. The result is 0 or an errno, and
  // callers tell ENOENT apart from other errors.
  return osp::RegQueryValue(a_szTop, kszEnumKey, "Count", &u32Type, a_pu32Count, &u32Size);
}

std::string Lower(std::string a_str) {
  // The cast matters: std::tolower is undefined for negative values, which a plain char above 127
  // can have.
  for (char& ch : a_str) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  return a_str;
}

// True when the stop event is set (after waiting up to the time given).
bool StopWait(int a_hstop, int32_t a_i32TimeoutMs) {
  const int ai[] = {a_hstop};
  // The stop event is the one descriptor in the array, so index 0 means it is set; a time-out or
  // an error counts as not set. A time of 0 merely looks.
  return osp::WaitReadable(ai, 1, a_i32TimeoutMs) == 0;
}

// A stop can arrive by the thread's run request or by the event, and either one is enough.
bool Stopping(COsThread* a_posthread, int a_hstop) { return a_posthread->GetRunRequest() != 1 || StopWait(a_hstop, 0); }

using cosmonitor::UsbInstance;

void BuildRecord(const UsbInstance& a_instance, OsUsbFind* a_posusbfind) {
  // Fields that the instance does not supply stay zero or empty, including the ids when the
  // hardware name is too short.
  std::memset(a_posusbfind, 0, sizeof(*a_posusbfind));
  a_posusbfind->eosusbwire = OS_USBWIRE_USB;
  const uint32_t u32Align = a_instance.channel.u32ReadDataAlignment;
  // The alignment reported by the driver stands in for the USB version: 1024 and up gives 0x300,
  // 512 and up gives 0x200, and smaller values give 0x101.
  a_posusbfind->eosusbversion = u32Align >= 1024 ? 0x300 : u32Align >= 512 ? 0x200 : 0x101;
  const std::string& strHw = a_instance.strHardware;
  // The offsets fit names of the form VID_1234&PID_5678: the vendor digits start at 4 and the
  // product digits at 13. strtoul stops at the ampersand, giving 0x1234 and 0x5678.
  if (strHw.size() > 4) a_posusbfind->lVid = uint32_t(std::strtoul(strHw.c_str() + 4, nullptr, 16));
  if (strHw.size() > 13) a_posusbfind->lPid = uint32_t(std::strtoul(strHw.c_str() + 13, nullptr, 16));
  const std::string strLower = Lower(strHw);
  // The revision is searched for, since it is optional, and in lower case, since the registry's
  // case may vary. The 5 skips "&rev_", so "&REV_0100" gives 0x100.
  const size_t sizeRev = strLower.find("&rev_");
  if (sizeRev != std::string::npos) {
    a_posusbfind->lRevision = uint32_t(std::strtoul(strLower.c_str() + sizeRev + 5, nullptr, 16));
  }
  SStrNcpy(a_posusbfind->szDevicefilename, sizeof(a_posusbfind->szDevicefilename), a_instance.strFileName.c_str(),
           sizeof(a_posusbfind->szDevicefilename) - 1);
  // The instance part of the registry path serves as the serial number in both fields. When it is
  // empty, both stay empty.
  if (!a_instance.strInstance.empty()) {
    SStrNcpy(a_posusbfind->szSerialNumber, sizeof(a_posusbfind->szSerialNumber), a_instance.strInstance.c_str(),
             sizeof(a_posusbfind->szSerialNumber) - 1);
    SStrNcpy(a_posusbfind->szUsbSerialNumber, sizeof(a_posusbfind->szUsbSerialNumber), a_instance.strInstance.c_str(),
             sizeof(a_posusbfind->szUsbSerialNumber) - 1);
  }
  a_posusbfind->bInUse = 1;
  a_posusbfind->bFound = 1;
}

// The device file name of an instance, waiting for it to be written; false
// when it never is (or is not a still-image name) within the time allowed.
bool ReadCreateFileName(const char* a_szTop, const std::string& a_strClass, int a_hstop, std::string* a_pstrName) {
  const std::string strClass = std::string(kszClassKey) + a_strClass;
  const int32_t i32LimitMs = RetryCreateFileNameMs();
  // The time is counted in steps, not by a clock. With the default limit of 15000 the value is
  // read at 0, 1000 and so on up to 15000, which makes 16 reads and 15 waits.
  for (int32_t i32Waited = 0;; i32Waited += kCreateFileNameStepMs) {
    const int i = QueryText(a_szTop, strClass, "CreateFileName", a_pstrName);
    if (i == 0 && !a_pstrName->empty()) break;
    // Waiting can help when the value is missing or still empty. Other registry errors give up at
    // once.
    if (i != 0 && i != ENOENT) return false;
    if (i != 0) {
      OSLOG(OS_LOG_ERROR,
            "usbpnp>>> COsUsbMonitor::MonitorThread: RegQueryValueExW failed...%d %x (%s\\CreateFileName)", RegError(i),
            RegError(i), a_strClass.c_str());
    } else {
      OSLOG(OS_LOG_ERROR,
            "usbpnp>>> COsUsbMonitor::MonitorThread: RegQueryValueExW succeded, but entry is empty...%d %x "
            "(%s\\CreateFileName)",
            0, 0, a_strClass.c_str());
    }
    // The name never came: opening an empty name could only fail, or worse
    // find another device.
    if (i32Waited >= i32LimitMs || StopWait(a_hstop, 0)) {
      OSLOG(OS_LOG_ERROR, "usbpnp>>> COsUsbMonitor::MonitorThread: no CreateFileName, skipping...(%s)",
            a_strClass.c_str());
      return false;
    }
    // The result is not needed: if the stop ended the wait, the next pass reads once more and,
    // with still no name, leaves at the check above.
    StopWait(a_hstop, kCreateFileNameStepMs);
  }
  // The name must contain "usbscan" in upper or lower case; another driver's device must not be
  // opened and asked for a channel alignment.
  if (Lower(*a_pstrName).find("usbscan") == std::string::npos) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> COsUsbMonitor::MonitorThread: Bad registry entry for CreateFileName...(%s\\%s)",
          a_strClass.c_str(), a_pstrName->c_str());
    return false;
  }
  return true;
}

// Opens the device file with the design's retries and asks for the channel
// alignment.
bool ReadChannel(UsbInstance* a_pinstance, int a_hstop) {
  const int32_t i32SessionAware = OsUsbFileFlagSessionAware();
  osp::StiFile* pfile = nullptr;
  // The limit follows the latest error. Access denied lowers it to 5 and another error raises it
  // back to 50, so access denied on try 7 ends the loop at once, while on try 3 it waits and goes
  // on.
  int32_t i32Limit = kOtherTries;
  for (int32_t i32Try = 1; i32Try <= i32Limit; ++i32Try) {
    OSTRACE(OS_LOG_TRACE, "usbpnp>>> COsUsbMonitor::MonitorThread: %d - %s %d...", int(i32Try),
            a_pinstance->strFileName.c_str(), int(i32SessionAware));
    const uint32_t u32Error = osp::StiOpen(a_pinstance->strFileName.c_str(), &pfile);
    if (u32Error == osp::kStiErrorSuccess) break;
    // Reset after a failed open, because the test below the loop takes a non-null pointer for an
    // open file.
    pfile = nullptr;
    int32_t i32WaitMs = kOtherWaitMs;
    if (u32Error == osp::kStiErrorAccessDenied) {
      OSTRACE(OS_LOG_TRACE, "usbpnp>>> COsUsbMonitor::MonitorThread: long wait on ERROR_ACCESS_DENIED...");
      i32WaitMs = kDeniedWaitMs;
      i32Limit = kDeniedTries;
    } else {
      i32Limit = kOtherTries;
    }
    // The limit is checked before the wait, so the last failure returns without a pointless pause.
    // A stop also ends the loop here.
    if (i32Try >= i32Limit || StopWait(a_hstop, i32WaitMs)) break;
  }
  if (pfile == nullptr) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> COsUsbMonitor::MonitorThread: Open failed, probably a stale filename...%s",
          a_pinstance->strFileName.c_str());
    return false;
  }
  uint32_t u32Returned = 0;
  const uint32_t u32Error = osp::StiDeviceIoControl(pfile, osp::kStiIoctlGetChannelAlignRqst, nullptr, 0,
                                                    &a_pinstance->channel, sizeof(a_pinstance->channel), &u32Returned);
  // Closed before the result is judged, so the failure path does not leave the device open.
  osp::StiClose(pfile);
  // A short answer counts as a failure even when the call succeeded, since part of the channel
  // data would then not be filled in.
  if (u32Error != osp::kStiErrorSuccess || u32Returned != sizeof(a_pinstance->channel)) {
    OSLOG(OS_LOG_ERROR,
          "usbpnp>>> COsUsbMonitor::MonitorThread: DeviceIoControl failed, probably a stale filename...%s",
          a_pinstance->strFileName.c_str());
    return false;
  }
  if (a_pinstance->channel.u32ReadDataAlignment < 64) {
    OSLOG(OS_LOG_ERROR,
          "usbpnp>>> COsUsbMonitor::MonitorThread: Invalid uReadDataAlignment, assuming 64 (USB 1.1)...%u",
          a_pinstance->channel.u32ReadDataAlignment);
  }
  return true;
}

// One listed instance: its keys, file name and channel; false leaves it out.
bool ReadInstance(const char* a_szTop, uint32_t a_u32Index, int a_hstop, UsbInstance* a_pinstance) {
  std::string strId;
  const std::string strIndex = std::to_string(a_u32Index);
  int i = QueryText(a_szTop, kszEnumKey, strIndex.c_str(), &strId);
  if (i != 0) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> COsUsbMonitor::MonitorThread: RegQueryValueExW failed...%d %x", RegError(i),
          RegError(i));
    return false;
  }
  // Drops the four characters of the leading "USB\" and splits the rest at the first backslash:
  // "USB\VID_1234&PID_5678\ABC" gives the hardware name "VID_1234&PID_5678" and the instance
  // "ABC". Without a backslash the whole rest is the hardware name and the instance stays empty.
  const std::string strRest = strId.size() > 4 ? strId.substr(4) : std::string();
  const size_t sizeSlash = strRest.find('\\');
  a_pinstance->strHardware = strRest.substr(0, sizeSlash);
  a_pinstance->strInstance = sizeSlash == std::string::npos ? std::string() : strRest.substr(sizeSlash + 1);
  const std::string strHardwareKey = kszUsbKey + a_pinstance->strHardware;
  // The keys are followed from the hardware to the instance, to its driver and to the class entry.
  // A break in that chain leaves this one instance out, and the scan goes on with the next index.
  if (!osp::RegKeyExists(a_szTop, strHardwareKey.c_str())) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> COsUsbMonitor::MonitorThread: RegOpenKeyExW failed (%s)...",
          a_pinstance->strHardware.c_str());
    return false;
  }
  const std::string strInstanceKey = strHardwareKey + "\\" + a_pinstance->strInstance;
  if (!osp::RegKeyExists(a_szTop, strInstanceKey.c_str())) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> COsUsbMonitor::MonitorThread: RegOpenKeyExW failed (%s\\%s)...",
          a_pinstance->strHardware.c_str(), a_pinstance->strInstance.c_str());
    return false;
  }
  std::string strDriver;
  // The Driver value is a path below the class key, and the key it names holds CreateFileName.
  i = QueryText(a_szTop, strInstanceKey, "Driver", &strDriver);
  if (i != 0) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> COsUsbMonitor::MonitorThread: RegQueryValueExW failed...%d %x (%s\\%s\\Driver)",
          RegError(i), RegError(i), a_pinstance->strHardware.c_str(), a_pinstance->strInstance.c_str());
    return false;
  }
  if (!osp::RegKeyExists(a_szTop, (kszClassKey + strDriver).c_str())) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> COsUsbMonitor::MonitorThread: RegOpenKeyExW failed... (%s)", strDriver.c_str());
    return false;
  }
  return cosmonitor::UsbInstanceFile(a_szTop, strDriver.c_str(), a_hstop, a_pinstance);
}

}  // namespace

namespace cosmonitor {

// The name must be read first, as ReadChannel opens the file it names. Both steps can wait for
// many seconds, so both are given the stop event.
bool UsbInstanceFile(const char* a_szTop, const char* a_szDriver, int a_hstop, UsbInstance* a_pinstance) {
  if (!ReadCreateFileName(a_szTop, a_szDriver, a_hstop, &a_pinstance->strFileName)) return false;
  return ReadChannel(a_pinstance, a_hstop);
}

}  // namespace cosmonitor

namespace {

// Carries the callback and its user pointer through the single void pointer that the list's
// removal function passes on.
struct RemoveContext {
  OsUsbMonitorCallback pfncallback;
  void* pvUser;
};

void OnRemoved(const OsUsbFind* a_posusbfind, void* a_pvUser) {
  const RemoveContext* pcontext = static_cast<const RemoveContext*>(a_pvUser);
  if (pcontext->pfncallback == nullptr) return;
  // The callback takes a record it may change, while this one is const, so it works on a copy.
  // What it marks there is dropped, as the device is leaving the cache.
  OsUsbFind osusbfind = *a_posusbfind;
  pcontext->pfncallback(&osusbfind, pcontext->pvUser);
}

}  // namespace

// The configuration list is borrowed: the destructor deletes the cache but leaves that list alone.
// A failure in here is logged and shows up later through IsValid.
COsUsbMonitor::COsUsbMonitor(COsDeviceList* a_posdevicelistConfig)
    : m_hstop(0),
      m_posthread(nullptr),
      m_posdevicelistcache(nullptr),
      m_posdevicelistconfig(a_posdevicelistConfig),
      m_pfncallback(nullptr),
      m_pvuser(nullptr) {
  m_posdevicelistcache = OsMemNew(COsDeviceList);
  if (m_posdevicelistcache == nullptr) {
    OSLOG(OS_LOG_ALWAYS, "OsMemNew failed...");
    return;
  }
  m_hstop = osp::SyncEventCreate(true, false);
  if (m_hstop == 0) OSLOG(OS_LOG_ERROR, "usbpnp>>> CreateEvent failed...");
}

COsUsbMonitor::~COsUsbMonitor() {
  // The thread uses both the cache and the event, so it has to be stopped before either is
  // released.
  MonitorStop();
  cosimpl::Delete(m_posdevicelistcache, __FILE__, __LINE__);
  if (m_hstop != 0) osp::SyncClose(m_hstop);
  m_hstop = 0;
}

bool COsUsbMonitor::IsValid() const { return m_posdevicelistcache != nullptr && m_hstop != 0; }

int32_t COsUsbMonitor::MonitorStart(OsUsbMonitorCallback a_pfncallback, void* a_pvUser) {
  if (!IsValid()) return 1;
  // A second start while a thread exists counts as success, but the new callback and user pointer
  // are ignored.
  if (m_posthread != nullptr) return 0;
  // Set before the thread starts, since its first scan may report devices straight away.
  m_pfncallback = a_pfncallback;
  m_pvuser = a_pvUser;
  // MonitorStop leaves the event set. Without this reset a restarted thread would take the old
  // signal for a new stop and end at once.
  osp::SyncReset(m_hstop);
  m_posthread = OsMemNew(COsThread);
  if (m_posthread == nullptr) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> OsMemNew failed...");
    return 1;
  }
  m_posthread->Start("usbmonitornew", COsUsbMonitor::MonitorThreadProc, this);
  return 0;
}

void COsUsbMonitor::MonitorStop() {
  if (m_posthread == nullptr) return;
  // The thread may be in a wait without a time limit, which this event ends. It also cuts short
  // the waits for the registry key, the file name and the device.
  if (m_hstop != 0) osp::SyncSet(m_hstop);
  OsSleep(100);
  m_posthread->Stop(true, 10000);
  cosimpl::Delete(m_posthread, __FILE__, __LINE__);
}

int32_t COsUsbMonitor::MonitorThreadProc(COsThread* a_posthread) {
  COsUsbMonitor* posusbmonitor = static_cast<COsUsbMonitor*>(a_posthread->GetArg());
  if (posusbmonitor != nullptr) posusbmonitor->MonitorThread(a_posthread);
  a_posthread->Exit();
  return 0;
}

// Each turn of the outer loop makes a scan list, waits for the driver's Enum key, opens the
// notification and then scans until something ends it. End::Restart alone leads to another turn;
// Stop and Fail both end the thread with 0.
int32_t COsUsbMonitor::MonitorThread(COsThread* a_posthread) {
  OSTRACE(OS_LOG_TRACE, "usbpnp>>> COsUsbMonitor::MonitorThread: running...");
  char szTop[512];
  if (!OsCfgRegistryTop("HKEY_LOCAL_MACHINE", szTop, sizeof(szTop))) szTop[0] = '\0';
  const auto ShuttingDown = [] { OSTRACE(OS_LOG_TRACE, "usbpnp>>> COsUsbMonitor::MonitorThread: shutting down..."); };
  const auto Cancel = [] { OSTRACE(OS_LOG_TRACE, "usbpnp>>> COsUsbMonitor::MonitorThread: cancel..."); };
  // Counts restarts since the count was last read successfully at the start of a turn. It lowers
  // repeated messages from error to trace.
  int32_t i32FailuresInRow = 0;
  for (;;) {
    if (a_posthread->GetRunRequest() != 1) {
      ShuttingDown();
      return 0;
    }
    COsDeviceList* posdevicelistScan = OsMemNew(COsDeviceList);
    if (posdevicelistScan == nullptr) {
      OSLOG(OS_LOG_ERROR, "usbpnp>>> COsUsbMonitor::MonitorThread: OsMemNew failed...");
      return 0;
    }
    osp::RegNotify* pnotify = nullptr;
    // Fail is the starting value, so a way out that sets nothing else ends the thread.
    End end = End::Fail;
    for (;;) {
      const int i = osp::RegNotifyOpen(szTop, kszEnumKey, &pnotify);
      if (i == 0) break;
      pnotify = nullptr;
      if (i != ENOENT) {
        OSLOG(OS_LOG_ERROR,
              "usbpnp>>> COsUsbMonitor::MonitorThread: RegOpenKeyExW failed "
              "(SYSTEM\\CurrentControlSet\\Services\\usbscan\\Enum)...%d",
              RegError(i));
        break;
      }
      OSTRACE(OS_LOG_TRACE,
              "usbpnp>>> COsUsbMonitor::MonitorThread: RegOpenKeyExW not found "
              "(SYSTEM\\CurrentControlSet\\Services\\usbscan\\Enum)...%d",
              RegError(i));
      // The key may not exist yet, so a missing key is no failure: it is looked for again every 5
      // seconds until it appears or a stop arrives.
      if (StopWait(m_hstop, kKeyWaitMs) || a_posthread->GetRunRequest() != 1) {
        Cancel();
        end = End::Stop;
        break;
      }
    }
    if (pnotify != nullptr) {
      // The notification's descriptor is the change event.
      const int iChange = osp::RegNotifyFd(pnotify);
      // Armed before the count is read: a device that arrives between the
      // two is in the count or wakes the wait, never lost.
      osp::RegNotifyRearm(pnotify);
      uint32_t u32Count = 0;
      int i = QueryCount(szTop, &u32Count);
      if (i != 0) {
        // The key was there a moment ago but its count is missing, so the list may have been
        // removed or is still being written. That is worth a restart; other errors end the thread.
        const bool bRestart = i == ENOENT;
        if (bRestart && i32FailuresInRow > 0) {
          OSTRACE(OS_LOG_TRACE, "usbpnp>>> COsUsbMonitor::MonitorThread: RegQueryValueExW failed...%d", RegError(i));
        } else {
          OSLOG(OS_LOG_ERROR, "usbpnp>>> COsUsbMonitor::MonitorThread: RegQueryValueExW failed...%d", RegError(i));
        }
        end = bRestart ? End::Restart : End::Fail;
      } else {
        i32FailuresInRow = 0;
        for (;;) {
          OSTRACE(OS_LOG_TRACE, "usbpnp>>> COsUsbMonitor::MonitorThread: waiting for an event...%u", u32Count);
          // Devices already listed at the start are scanned without waiting for a change. The
          // count is set to 0 after each scan, so later passes take the waiting branch.
          if (u32Count != 0) {
            OSTRACE(OS_LOG_TRACE, "usbpnp>>> COsUsbMonitor::MonitorThread: skipped the wait...%u", u32Count);
          } else {
            const int ai[] = {m_hstop, iChange};
            const int iWhich = osp::WaitReadable(ai, 2, -1);
            // Index 1 is the change descriptor. The stop event at index 0 and an error of the wait
            // are both treated as a stop.
            if (iWhich != 1 || a_posthread->GetRunRequest() != 1) {
              Cancel();
              end = End::Stop;
              break;
            }
            // Rearmed right after waking and again after the settling second, in both cases before
            // the count is read. Changes during that second are thus covered by the coming scan,
            // and a change during the scan wakes the next wait.
            osp::RegNotifyRearm(pnotify);
            OSTRACE(OS_LOG_TRACE, "usbpnp>>> COsUsbMonitor::MonitorThread: waking up...%u %d", u32Count, 0);
            // Let the view settle: an arrival comes as several changes.
            if (StopWait(m_hstop, kSettleMs)) {
              Cancel();
              end = End::Stop;
              break;
            }
            osp::RegNotifyRearm(pnotify);
          }
          // Read again even when the wait was skipped, so the loop below works with the current
          // number.
          i = QueryCount(szTop, &u32Count);
          if (i != 0) {
            OSLOG(OS_LOG_ERROR, "usbpnp>>> COsUsbMonitor::MonitorThread: RegQueryValueExW failed...%d", RegError(i));
            end = i == ENOENT ? End::Restart : End::Fail;
            break;
          }
          OSTRACE(OS_LOG_TRACE, "usbpnp>>> COsUsbMonitor::MonitorThread: number of devices to check...%u", u32Count);
          bool bStopping = false;
          for (uint32_t u32 = 0; u32 < u32Count; ++u32) {
            // Checked before each instance, because a single one can take many seconds when its
            // name is late or its file does not open.
            if (Stopping(a_posthread, m_hstop)) {
              bStopping = true;
              break;
            }
            UsbInstance instance;
            // A device left out here is missing from the scan, so if it was in the cache,
            // UpdateCache reports it as removed.
            if (!ReadInstance(szTop, u32, m_hstop, &instance)) continue;
            OsUsbFind osusbfind;
            BuildRecord(instance, &osusbfind);
            if (!posdevicelistScan->LinkCreate(&osusbfind)) {
              OSLOG(OS_LOG_ERROR, "usbpnp>>> COsUsbMonitor::MonitorThread: LinkCreate failed...");
            }
          }
          // A scan cut short must not reach UpdateCache, which would take the devices not yet read
          // for removed ones.
          if (bStopping || Stopping(a_posthread, m_hstop)) {
            ShuttingDown();
            end = End::Stop;
            break;
          }
          u32Count = 0;
          OSTRACE(OS_LOG_TRACE, "usbpnp>>> COsUsbMonitor::MonitorThread: updating our cache...");
          UpdateCache(posdevicelistScan);
          // The same list serves the next scan. Entries kept from this one would make a removed
          // device look present.
          posdevicelistScan->LinkFreeAll();
        }
      }
      osp::RegNotifyClose(pnotify);
    }
    // The notification and the scan list are both released before the pause, and a restart creates
    // them afresh.
    OsMemDelete(posdevicelistScan);
    if (end != End::Restart) return 0;
    ++i32FailuresInRow;
    if (StopWait(m_hstop, kKeyWaitMs) || a_posthread->GetRunRequest() != 1) return 0;
    OSTRACE(OS_LOG_TRACE, "usbpnp>>> COsUsbMonitor::MonitorThread: restart...");
  }
}

// Brings the cache in line with one scan in two passes: the first marks known devices and adds new
// ones, and the second reports the differences. It relies on the scan being complete.
int32_t COsUsbMonitor::UpdateCache(COsDeviceList* a_posdevicelistScan) {
  COsDeviceList* poscache = m_posdevicelistcache;
  if (poscache == nullptr || a_posdevicelistScan == nullptr) return 0;
  // The marks are cleared first. Whatever the walk below neither marks nor adds is what the
  // removal step takes out.
  poscache->DeviceFoundClearAll();
  for (OsUsbFind* ps = a_posdevicelistScan->GetFirst("COsUsbMonitor::UpdateCache", __FILE__, __LINE__, true); ps;
       ps = a_posdevicelistScan->GetNext(ps)) {
    OsUsbFind* pc = poscache->Find("COsUsbMonitor::UpdateCache", __FILE__, __LINE__, ps, false, false);
    if (pc != nullptr) pc->bFound = 1;
    // The record is written to before the Unlock; afterwards the pointer is merely compared with
    // null.
    poscache->Unlock();
    if (pc != nullptr) continue;
    OsUsbFind osusbfind;
    std::memset(&osusbfind, 0, sizeof(osusbfind));
    if (m_posdevicelistconfig != nullptr) {
      const OsUsbFind* pconfig =
          m_posdevicelistconfig->Find("COsUsbMonitor::UpdateCache", __FILE__, __LINE__, ps, true, false);
      // A configured record supplies the starting values and the scan's record is applied to it
      // afterwards. For a device without configuration the start is all zeros.
      if (pconfig != nullptr) osusbfind = *pconfig;
      m_posdevicelistconfig->Unlock();
    }
    COsDeviceList::Update(&osusbfind, ps);
    // Set after the merge so that configured values cannot override them. bFound keeps the new
    // record through the removal step, and lPnp 1 marks it for the additions below.
    osusbfind.bInUse = 1;
    osusbfind.bFound = 1;
    osusbfind.lPnp = 1;
    if (!poscache->LinkCreate(&osusbfind)) {
      OSLOG(OS_LOG_ERROR, "LinkCreate failed...");
      // The device is not in the cache, so it is not reported now and the next scan treats it as
      // new again.
      continue;
    }
    OSTRACE(OS_LOG_TRACE, "usbpnp>>> mdns add usb %04x/%04x rev=%04x sn=%s %s %s", osusbfind.lVid, osusbfind.lPid,
            osusbfind.lRevision, osusbfind.szUsbSerialNumber, osusbfind.szDeviceFriendlyName,
            osusbfind.szDevicefilename);
  }
  a_posdevicelistScan->Unlock();

  // Removals first (each a copy, with the list released), then the file,
  // then the additions.
  RemoveContext context{m_pfncallback, m_pvuser};
  poscache->DeviceFoundRemoveIfNotFound(OnRemoved, &context);
  OSTRACE(OS_LOG_TRACE, "usbpnp>>> COsUsbMonitor::UpdateCache: updating usb.list...");
  COsDeviceList::UpdateFile("usb.list", poscache, nullptr, nullptr, nullptr, false, false, __FILE__, __LINE__);
  // Without a callback the cache and usb.list are still kept up to date.
  if (m_pfncallback == nullptr) return 0;

  // The callback takes other locks and may walk lists of its own: it gets
  // copies, outside the cache's lock, and what it marks on the record (the
  // direct-monitoring flag) is written back.
  std::vector<OsUsbFind> vecAdded;
  for (OsUsbFind* pc = poscache->GetFirst("COsUsbMonitor::UpdateCache", __FILE__, __LINE__, true); pc;
       pc = poscache->GetNext(pc)) {
    if (pc->lPnp != 1) continue;
    // The copy is taken before lPnp goes back to 0: the callback then sees 1, while the cached
    // record is not reported again after the next scan.
    vecAdded.push_back(*pc);
    pc->lPnp = 0;
  }
  poscache->Unlock();
  for (OsUsbFind& osusbfind : vecAdded) {
    m_pfncallback(&osusbfind, m_pvuser);
    // The record is looked up afresh because the list was unlocked during the callback; if it is
    // gone, the flag is dropped. Unlock is called whether or not the record was found.
    OsUsbFind* pc = poscache->Find("COsUsbMonitor::UpdateCache", __FILE__, __LINE__, &osusbfind, false, false);
    if (pc != nullptr) pc->bMonitorCache = osusbfind.bMonitorCache;
    poscache->Unlock();
  }
  return 0;
}

COsDeviceList* COsUsbMonitor::CacheGetSnapshot() { return COsDeviceList::GetSnapshot(m_posdevicelistcache, nullptr); }
