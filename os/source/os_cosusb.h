// The scanner connection: one COsUsb per scanner, through which a driver
// finds, describes, opens, drives and closes it; also the static tear-downs
// of the device stack and of the USB enumeration (run once by shut-down),
// the reachability probe and the host search.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os_cosmonitorstate.h"
#include "os_cossts.h"
#include "os_costestaccess.h"
#include "os_cosusbopen.h"
#include "os_cosusbtypes.h"

class COsDeviceList;
class COsDnsResolver;
class COsFile;
class COsResource;
class COsUsbImpl;

// What RemoteControlDevice asks of the process that holds a pipe.
enum EOSUSBREMOTECONTROL : int32_t {
  OS_USBREMOTECONTROL_PAUSE = 1,
  OS_USBREMOTECONTROL_RESUME = 2,
  OS_USBREMOTECONTROL_ALTERNATE = 3,  // the data end the holder's pending read
};

// Frees the host search's resolver and the driver INF texts.
void OsUsbTerminateStatic();
void OsUsbEnumUnload();

// The model folder of the one family whose lock port neither echoes nor
// tells its TLS state: a probe of it only connects.
constexpr char OS_USB_NOECHO_MODEL_FOLDER[] = "qxrnoecho";

// The scanner connection. A thin handle: every call on an object whose
// construction failed logs "m_posusbimpl is null..." and answers a fixed
// failure.
class COsUsb {
 public:
  // The flatbed to register (device configuration, device file, friendly
  // name, serial number; all but the serial number needed), the skip-close
  // flag, the monitor mode (0: a scanner connection only) and what the
  // monitor gets: the driver's device configuration, client name, callback
  // and its user value, start-programs flag, filter-load report buffer and
  // size, filter-load flag.
  COsUsb(COsResource* a_posresource, const char* a_szFlatbedDeviceFile, const char* a_szFlatbedFriendlyName,
         const char* a_szFlatbedSerialNumber, bool a_blSkipClose, EOSMONITORMODE a_eosmonitormode,
         const char* a_szDeviceConfig, const char* a_szMonitorName, OsMonitorCallback a_pfnosmonitorcallback,
         void* a_pvMonitorUser, bool a_blStartPrograms, char* a_szFilterReport, int32_t a_lFilterReportSize,
         bool a_blFilterLoad);
  ~COsUsb();
  COsUsb(const COsUsb&) = delete;
  COsUsb& operator=(const COsUsb&) = delete;

  void Close(bool a_blKeepState, const char* a_szCaller, int a_iLine);
  // Wires (EOSUSBWIRE bits, 1 to 17), the driver's device list, its model
  // folder and the simulator library (not owned). Kept from the first call.
  EOSSTS Init(uint32_t a_eosusbwire, const char* a_szDeviceList, const char* a_szModelFolder,
              COsFile* a_posfileSimulator);
  EOSSTS FindFirst(OsUsbFind* a_posusbfind, const char* a_szGroup);
  EOSSTS FindNext(OsUsbFind* a_posusbfind, const char* a_szGroup);
  EOSSTS FindFirstRegistered(OsUsbFind* a_posusbfind);
  EOSSTS FindNextRegistered(OsUsbFind* a_posusbfind);
  EOSSTS FindFirstProbed(OsUsbFind* a_posusbfind);
  EOSSTS FindNextProbed(OsUsbFind* a_posusbfind);
  // Fills the record in place from pipe-description XML; fields the text
  // does not name keep their values. OS_STS_BADXML for text that does not
  // parse, OS_STS_FAIL for more pipes than the record holds.
  EOSSTS LoadOsUsbOpen(const char* a_szXml, OsUsbOpen* a_posusbopen);
  EOSSTS Open(OsUsbOpen* a_posusbopen, bool a_blConnect);
  // One request (an EOSUSBIOCTL code) on the open device; data larger than
  // the chunk size is refused.
  EOSSTS Ioctl(int32_t a_eosusbioctl, void* a_pvCommand, uint32_t a_u32Command, void* a_pvData, uint32_t a_u32Data,
               uint32_t* a_pu32Transferred, int32_t a_lTimeoutMs);
  // The previous time-out of the pipe.
  int32_t SetTimeout(EOSUSBPIPE a_eosusbpipe, int32_t a_lTimeoutMs);
  EOSSTS Lock(int32_t a_lTimeoutMs);
  EOSSTS DeviceUnlock();
  int32_t IsDeviceLocked();
  void GetResourceLockTask(char* a_szTask, size_t a_sizeTask, size_t* a_psizeLength, int32_t a_lTaskId);
  // OS_STS_SUCCESS available, OS_STS_BUSY held, OS_STS_FILE_NOTFOUND not listed.
  EOSSTS IsResourceAvailable(const char* a_szDeviceFileName);
  EOSSTS PnpAdd(const char* a_szDeviceXml);
  void Remove();
  // The serial numbers of the pnp list's devices as NUL-terminated strings
  // one after the other, an empty one last.
  EOSSTS PnpListSerialNumbers(char* a_szOut, size_t a_sizeOut);
  // The pnp list change being reported; only while the
  // OS_USBCALLBACK_PNPLISTCHANGED callback runs.
  const char* GetDeviceChangeText();
  // Pipe 0 (or any pipe outside 1..12) registers a per-pipe type on every
  // pipe; device-wide types ignore the pipe. A NULL function removes.
  EOSSTS RegisterCallback(EOSUSBPIPE a_eosusbpipe, EOSUSBCALLBACK a_eosusbcallback,
                          OsUsbCallbackFunction a_pfnosusbcallback, void* a_pvContext);
  EOSSTS RemoteControlDevice(uint32_t a_lVid, uint32_t a_lPid, const char* a_szSerialNumber, EOSUSBPIPE a_eosusbpipe,
                             int32_t a_eosusbremotecontrol, uint32_t a_u32Size, const void* a_pvData);
  void DiscoverStaticipModel(const char* a_szHost, const char* a_szLockPortOut, const char* a_szLockPortIn,
                             const char* a_szEventPortIn, char* a_szOut, size_t a_sizeOut);
  // The wire of the record, or of the open device for NULL. The text stays
  // valid on the calling thread until its next call.
  const char* GetWireName(const OsUsbFind* a_posusbfind);
  EOSSTS SetDeviceIsReady();
  EOSSTS SetDeviceConnection(EOSUSBCONNECTION a_eosusbconnection);
  void SetDisconnectWontUnlock(bool a_blDisconnectWontUnlock);
  void SetSessionEnd();

  // Device lists (those MonitorGetSnapshot hands out). Free deletes the
  // list and clears the caller's pointer. A walk: GetFirst takes the list's
  // lock, which the caller keeps until Unlock (also after a NULL GetFirst).
  void DeviceListFree(COsDeviceList** a_ppdevicelist);
  OsUsbFind* DeviceListGetFirst(const char* a_szOwner, const char* a_szFile, int a_iLine,
                                COsDeviceList** a_ppdevicelist);
  OsUsbFind* DeviceListGetNext(COsDeviceList** a_ppdevicelist, OsUsbFind* a_posusbfind);
  void DeviceListUnlock(COsDeviceList** a_ppdevicelist);
  // The records of a device-list text (or of a device library's device
  // configuration) as an array the caller frees with OsMemFree.
  static OsUsbFind* ParseDeviceList(const char* a_szLibrary, const char* a_szText);
  // A list or one record as device-list XML (see
  // COsDeviceList::CreateDeviceList).
  static char* CreateDeviceList(COsDeviceList* a_posdevicelist, bool a_bLongForm, const OsUsbFind* a_posusbfind,
                                char* a_szBuffer, size_t a_sizeBuffer, const OsUsbFind* a_posusbfindFilter,
                                bool a_bFolderTable, bool a_bStaticIpResolve, COsDnsResolver* a_posdnsresolver,
                                bool a_bKeepIpv4, bool a_bProcessId, bool a_bNetworkOnly);

  // The device monitor of an object made in a monitor mode. Without one
  // the calls do nothing and answer their failure (MonitorStart answers
  // OS_STS_SUCCESS all the same). MonitorStart tells a monitor started after
  // the user logged in who that user is.
  EOSSTS MonitorStart(bool a_blVerbose);
  void MonitorStop();
  // Keeps the texts for a later MonitorStart and passes them on as given.
  void MonitorUserChanged(const char* a_szLoggedIn, const char* a_szSessionId, const char* a_szUserName);
  // A new list the caller frees with DeviceListFree, or NULL.
  COsDeviceList* MonitorGetSnapshot(bool a_blFromService, bool a_blCache, EOSUSBWIRE a_eosusbwire);
  const char* FilterGet();
  EOSSTS FilterSet(const char* a_szDeviceList, const char* a_szPairing, const char* a_szImmediate,
                   char** a_pszDeviceListOut, const char* a_szDisplayImageFile, const char* a_szDisplayText);
  char* NicsGet();
  bool NicsSet(const char* a_szSettings, const char* a_szSecond);
  bool NicsRevert(const char* a_szCommandFile, const char* a_szSecond);
  bool NicsScanSsid(const char* a_szCommandFile, const char* a_szSecond, int32_t a_i32Third);

  // Whether a USB scanner that a device configuration lists is attached:
  // a device found by USB enumeration whose vendor and product ids are the
  // <vid> and <pid> (hexadecimal) of one of its <device> entries that holds
  // <usb>. NULL reads the running module's configuration.
  static bool DeviceConfigOnline(const char* a_szDeviceConfig);

  // Host-name resolution of network discovery.
  static EOSSTS ResolveHostName(const char* a_szHost, char* a_szAddress, size_t a_sizeAddress);

  // Whether the scanner answers on its lock port (0: "5000"); the event
  // port (0: "5001") is only named. Without tries or time-out nothing can
  // be reached: false. *a_pi32Tls: 0 no connection (or the family above),
  // 1 plain, 2 TLS. The address out gets the looked-up address, and only
  // on success. A failed connection is logged when asked, at most once per
  // ForceStaticipLogThrottle seconds for each host.
  static bool Ping(const char* a_szHost, int32_t a_i32LockPort, int32_t a_i32EventPort, int32_t a_i32Tries,
                   int32_t a_i32TimeoutMs, int32_t* a_pi32Tls, char* a_szAddress, size_t a_sizeAddress,
                   bool a_bLogNotFound, int32_t a_i32TlsMode, const char* a_szModelFolder);

 private:
  friend class COsUsbImpl;
  friend struct OsTestAccess;

  COsUsbImpl* GetImpl() const { return m_posusbimpl; }

  COsUsbImpl* m_posusbimpl;
};

// The fully qualified name under which a scanner answers: the short host
// name under each adapter's DNS suffix (OS_USBWIRE_ETHER wired adapters
// only, OS_USBWIRE_WIFI Wi-Fi only, else all), the first that resolves (to a_szAddress unless it
// is empty), confirmed on the lock port. OS_STS_SUCCESS with the name in
// a_szName; OS_STS_FILE_NOTFOUND when no adapter of that kind has a DNS
// suffix; OS_STS_FAIL otherwise (the buffer empty).
EOSSTS OsUsbFindHostNameByAdapter(const char* a_szHost, EOSUSBWIRE a_eosusbwire, const char* a_szAddress,
                                  char* a_szName, size_t a_sizeName, int32_t a_i32TlsMode);

// Scanner-service helpers.
// 0 legacy path, 1 the pnp list, anything else decide (3 by default):
// QXR_FORCEPROBE, else "ForceProbe" of the model's const.ini (or of the
// given ".ini" file).
int32_t OsUsbForceProbe(const char* a_szModelOrIni);
// Whether a driver's device configuration asks for the service's new list
// files (true for NULL).
bool OsUsbUseNewPnpList(const char* a_szDeviceConfig);
// QXR_TAVTSTASVMSCANNERSERVICE is not 0 (read once per process).
bool OsUsbIsTestToolAsScannerService();
// Free system page-table entries; this system has no such counter and
// answers 0xFFFFFFFF (plenty).
uint32_t OsUsbFreeSystemPtes();
bool OsUsbSsidClear(OsUsbSsid* a_posusbssid);
bool OsUsbSsidCopy(OsUsbSsid* a_posusbssidDst, const OsUsbSsid* a_posusbssidSrc);
