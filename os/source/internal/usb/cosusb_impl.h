// The state of one scanner connection and the object that works on it.
// Every part of the connection (finding, locking, opening, transfers, remote
// control, callbacks, threads, closing) reads and writes OsUsbImplPod under
// these names. Flags that one thread sets and another reads are atomics.
//
// Where the members of COsUsbImpl are defined, file by file (under os/source):
//   internal/monitor/cosusb_monitorhost.cpp  MonitorStart, MonitorStop, MonitorUserChanged, MonitorGetSnapshot,
//                                            FilterGet, FilterSet, NicsGet, NicsSet, NicsRevert, NicsScanSsid,
//                                            DeviceListFree, DeviceListGetFirst, DeviceListGetNext, DeviceListUnlock
//   internal/usb/cosusb_callback.cpp         RegisterCallback, InvokeCallback, SimulateIoControl
//   internal/usb/cosusb_chunk.cpp            GetChunkSize, GetDeviceInfo, IsResourceAvailable, PnpListSerialNumbers,
//                                            PnpAdd, Remove
//   internal/usb/cosusb_close.cpp            Close, Reopen
//   internal/usb/cosusb_connection.cpp       OsUsbSetConnection, ConnectionReport, ConnectionGone, ConnectionBack,
//                                            SetOffline
//   internal/usb/cosusb_find.cpp             SetUsbInfo, FindFirst, FindNext, WalkEntry, FindFirstRegistered,
//                                            FindNextRegistered, FindFirstProbed, FindNextProbed
//   internal/usb/cosusb_interrupt.cpp        StartInterruptThread, InterruptTake, InterruptBegin, InterruptRefuse,
//                                            InterruptResume, InterruptEnd, InterruptThread, InterruptWaitOnline,
//                                            InterruptFrame, InterruptThreadSocket, InterruptFrameAttempts,
//                                            InterruptDeliver
//   internal/usb/cosusb_ioctlsocket.cpp      IoctlSocket
//   internal/usb/cosusb_lock.cpp             DeviceLock
//   internal/usb/cosusb_lockprotocol.cpp     GetResourceLockTask
//   internal/usb/cosusb_monitor.cpp          MonitorUsbThread, MonitorPnpList
//   internal/usb/cosusb_object.cpp           Constructor, Destructor, InstallSimulator, Init
//   internal/usb/cosusb_open.cpp             LoadOsUsbOpen, SetInfoFromFind, GetWireName
//   internal/usb/cosusb_opennet.cpp          NetSlots, OpenSocketAndDeviceLock
//   internal/usb/cosusb_openusb.cpp          Open, OpenAndDeviceLock, StartMonitor, OpenPipes, OpenFailed
//   internal/usb/cosusb_remote.cpp           RemoteControlDevice, RemoteControl
//   internal/usb/cosusb_staticip.cpp         DiscoverStaticipModel
//   internal/usb/cosusb_unlock.cpp           DeviceUnlock, FreeSockets, IsDeviceLocked
//   os_cosusb.cpp                            DeviceListUnlock
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "os_cosmonitorstate.h"
#include "os_cossts.h"
#include "os_cossync.h"
#include "os_cosusb.h"
#include "os_cosusbopen.h"
#include "os_cosxml.h"
#include "osp_stillimage.h"

class COsDeviceList;
class COsFile;
class COsMonitor;
class COsResource;
class COsThread;
class COsUsbPnpList;
class COsUsbProbe;
class COsXmlTask;

// Per-pipe entries of the tables indexed by pipe 0..12.
constexpr int32_t kUsbImplPipes = 13;
constexpr int32_t kUsbImplTimeoutDefault = 120000;
constexpr int32_t kUsbImplRetries = 15;

struct OsUsbRetry {
  uint32_t u32Count;
  uint32_t u32DelayMs;
};

struct OsUsbImplPod {
  COsUsb* m_posusb;
  std::atomic<int32_t> m_lIsOpen;
  uint32_t m_eosusbwire;
  OsUsbInfo* m_posusbinfo;
  OsUsbOpen m_osusbopen;
  int32_t m_alTimeout[kUsbImplPipes];
  OsUsbRetry m_aRetry[kUsbImplPipes];
  int32_t m_lRetries;
  std::atomic<uint8_t> m_blQuietReconnect;
  std::atomic<uint8_t> m_blDisableOsUsbSetConnection;
  uint8_t m_blSkipClose;
  std::atomic<uint8_t> m_blSessionEnd;
  uint8_t m_blLockEndpoint;
  int32_t m_aeosusbpipeOrder[kUsbImplPipes];
  uint8_t m_ablFramePending[kUsbImplPipes];
  uint8_t m_aFrameHeader[kUsbImplPipes][16];
  uint8_t m_blDebugUsbOverrun;
  char m_szLockFile[512];
  int32_t m_lTaskId;
  COsXmlTask* m_posxmltaskLockInquiry;
  COsXmlTask* m_posxmltaskLock;
  COsXmlTask* m_posxmltaskUnlock;
  uint8_t m_blLockSent;
  uint8_t m_blUnlockSent;
  std::atomic<uint8_t> m_blDeviceIsReady;
  uint8_t m_blSimulation;
  uint16_t m_usFrameVersion;
  int32_t m_lLockId;
  uint32_t m_u32FrameReserved;  // the frame header's reserved word, always 0
  char m_szLockMode[16];
  char m_szLockReply[1024];
  char m_szLockReplyShort[1024];
  uint32_t m_lPortLockIn;
  uint32_t m_lPortLockOut;
  uint32_t m_alPort[10];
  uint32_t m_lReadTimeout;
  uint32_t m_lMinimumDataXfer;
  std::atomic<uint64_t> m_llChunkSize;
  std::atomic<uint8_t> m_blNoSystemResources;
  char* m_pszDeviceChange;
  OsUsbCallbackFunction m_apfnCallback[OS_USBOPEN_PIPES][OS_USBCALLBACK_ROW];
  void* m_apvCallbackContext[OS_USBOPEN_PIPES][OS_USBCALLBACK_ROW];
  OsUsbInterrupt m_osusbinterrupt;
  COsThread* m_posthreadMonitor;
  COsThread* m_posthreadInterrupt;
  COsFile* m_posfileLock;
  COsFile* m_posfileLockLog;
  COsFile* m_posfilePing;
  COsUsbPnpList* m_posusbpnplist;
  COsUsbProbe* m_posusbprobe;
  COsFile* m_posfilePnpListWatch;
  std::atomic<uint8_t> m_blPnpListWatchRunning;
  std::atomic<uint8_t> m_blRelockAfterChange;
  uint8_t m_blDebugUsb;
  std::atomic<uint8_t> m_blDisconnectWontUnlock;
  std::atomic<uint8_t> m_blInterruptThreadStarted;
  char* m_pszDeviceList;
  char* m_pszModelFolder;
  char* m_pszOsUsbOpen;
  uint8_t m_blUseNewPnpList;
  COsFile* m_posfileSimulator;
  int32_t m_lDeviceLockInterval;
  char m_szPcid[64];
  std::atomic<uint8_t> m_vblIsClosing;
  volatile uint32_t m_lSpinLockConnection;
  std::atomic<int32_t> m_eosusbconnection;
  std::atomic<int32_t> m_lLockCount;
  std::atomic<uint8_t> m_blScannerLockGranted;
  volatile uint32_t m_lSpinLockDevice;
  std::atomic<uint8_t> m_ablInterruptRunning[OS_USBOPEN_PIPES];
  std::atomic<uint8_t> m_blInterruptTaken;
  volatile uint32_t m_lSpinLockClose;
  std::atomic<uint8_t> m_blClosing;
  COsMonitor* m_posmonitor;
  char m_szLoggedIn[16];
  char m_szSessionId[16];
  char m_szUserName[256];
  OsSyncHandle m_ahRemoteMutex[OS_USBOPEN_PIPES];
  std::atomic<int32_t> m_lPaused;
  uint8_t m_blInScannerService;
  uint64_t m_llStandbyStamp;
  // m_posusbinfo is the record Init made (no device chosen yet).
  uint8_t m_blOwnUsbInfo;
  // Set while a failing open cleans up: the close then acts although
  // m_lIsOpen is still 0.
  uint8_t m_blOpenCleanup;
  // Set while the network interrupt thread reads its socket: a close that
  // takes the socket away waits until the cancelled read is out.
  std::atomic<uint8_t> m_blInterruptSocketBusy;
  // Set by the interrupt thread when it refused the request handed to it
  // (no room for an event, the pause refused): the requester stops waiting.
  std::atomic<uint8_t> m_blInterruptRefused;
  // Transfers inside the object (cosusb::TransferEntry), and the full
  // close's refusal of new ones from before it sets the cancels until the
  // device record has gone.
  std::atomic<int32_t> m_lTransfersInside;
  std::atomic<uint8_t> m_blRecordGoing;
};

class COsUsbImpl {
 public:
  // The handle's implementation, for the library's other parts; NULL when
  // it could not be made.
  static COsUsbImpl* Of(const COsUsb& a_osusb) { return a_osusb.GetImpl(); }

  // The owner first; a_blFromFacade (0 from Reopen) comes before the last
  // argument. Without a state record afterwards the object is unusable.
  COsUsbImpl(COsUsb* a_posusb, COsResource* a_posresource, const char* a_szFlatbedDeviceFile,
             const char* a_szFlatbedFriendlyName, const char* a_szFlatbedSerialNumber, bool a_blSkipClose,
             EOSMONITORMODE a_eosmonitormode, const char* a_szDeviceConfig, const char* a_szMonitorName,
             OsMonitorCallback a_pfnosmonitorcallback, void* a_pvMonitorUser, bool a_blStartPrograms,
             char* a_szFilterReport, int32_t a_lFilterReportSize, bool a_blFromFacade, bool a_blFilterLoad);
  ~COsUsbImpl();
  COsUsbImpl(const COsUsbImpl&) = delete;
  COsUsbImpl& operator=(const COsUsbImpl&) = delete;

  // False when construction was abandoned: the facade then drops the object.
  bool IsUsable() const { return m_ppod != nullptr && m_blUsable; }
  OsUsbImplPod* GetPod() const { return m_ppod; }

  void Constructor(COsUsb* a_posusb, COsResource* a_posresource, const char* a_szFlatbedDeviceFile,
                   const char* a_szFlatbedFriendlyName, const char* a_szFlatbedSerialNumber, bool a_blSkipClose,
                   EOSMONITORMODE a_eosmonitormode, const char* a_szDeviceConfig, const char* a_szMonitorName,
                   OsMonitorCallback a_pfnosmonitorcallback, void* a_pvMonitorUser, bool a_blStartPrograms,
                   char* a_szFilterReport, int32_t a_lFilterReportSize, bool a_blFromFacade, bool a_blFilterLoad);
  void Destructor(bool a_blFull);

  EOSSTS Init(uint32_t a_eosusbwire, const char* a_szDeviceList, const char* a_szModelFolder,
              COsFile* a_posfileSimulator);
  // The simulator library's "SimulationCallback" as the simulation entry of
  // pipes 1 to 12 (Init does this when the probe simulates the device).
  EOSSTS InstallSimulator(COsFile* a_posfileSimulator);

  // Pipe description and open information.
  EOSSTS LoadOsUsbOpen(const char* a_szXml, OsUsbOpen* a_posusbopen);
  EOSSTS SetInfoFromFind(OsUsbFind* a_posusbfind, OsUsbInfo* a_posusbinfo);
  const char* GetWireName(const OsUsbFind* a_posusbfind);

  // Callbacks.
  EOSSTS RegisterCallback(EOSUSBPIPE a_eosusbpipe, EOSUSBCALLBACK a_eosusbcallback,
                          OsUsbCallbackFunction a_pfnosusbcallback, void* a_pvContext);
  EOSSTS InvokeCallback(EOSUSBPIPE a_eosusbpipe, EOSUSBCALLBACK a_eosusbcallback, OsUsbCallback* a_posusbcallback);

  // The simulated driver request of a pipe: a_u32Ioctl is the driver code
  // of the platform layer (0 for a plain read or write).
  EOSSTS SimulateIoControl(int32_t a_lRequest, EOSUSBPIPE a_eosusbpipe, uint32_t a_u32Ioctl, void* a_pvInput,
                           uint32_t a_u32Input, void* a_pvOutput, uint32_t a_u32Output, uint32_t* a_pu32Transferred,
                           int32_t a_lTimeoutMs, OsUsbCallback* a_posusbcallback, COsThread* a_posthread);

  // Chunk size, device information, pnp list calls.
  uint64_t GetChunkSize(uint32_t a_eosusbwire, bool a_blUseCached);
  EOSSTS GetDeviceInfo(char* a_szText, size_t a_sizeText, size_t* a_psizeLength);
  EOSSTS IsResourceAvailable(const char* a_szDeviceFileName);
  EOSSTS PnpListSerialNumbers(char* a_szOut, size_t a_sizeOut);
  EOSSTS PnpAdd(const char* a_szDeviceXml);
  void Remove();

  // Transfers: the network wires' request body behind COsUsb::Ioctl (the USB
  // wires' is cosusb::IoctlUsb). The extra argument before the time-out is 0
  // from the facade.
  EOSSTS IoctlSocket(int32_t a_eosusbioctl, void* a_pvCommand, uint32_t a_u32Command, void* a_pvData,
                     uint32_t a_u32Data, uint32_t* a_pu32Transferred, int32_t a_lExtra, int32_t a_lTimeoutMs);

  // Parts built elsewhere; until then each answers its failure.
  // OS_STS_SUCCESS closed (or nothing to do), OS_STS_BUSY while another
  // close runs.
  EOSSTS Close(bool a_blKeepState, const char* a_szCaller, int a_iLine);
  // Rebuilds the object for another device record and opens it again with
  // the kept description and callbacks; answers the open's result.
  EOSSTS Reopen(OsUsbFind* a_posusbfind);
  EOSSTS FindFirst(OsUsbFind* a_posusbfind, const char* a_szGroup);
  EOSSTS FindNext(OsUsbFind* a_posusbfind, const char* a_szGroup);
  EOSSTS FindFirstRegistered(OsUsbFind* a_posusbfind);
  EOSSTS FindNextRegistered(OsUsbFind* a_posusbfind);
  EOSSTS FindFirstProbed(OsUsbFind* a_posusbfind);
  EOSSTS FindNextProbed(OsUsbFind* a_posusbfind);
  EOSSTS Open(OsUsbOpen* a_posusbopen, bool a_blConnect);
  EOSSTS DeviceLock(int32_t a_lTimeoutMs, const char* a_szCaller);
  EOSSTS DeviceUnlock(bool a_blForced);
  int32_t IsDeviceLocked();
  size_t GetResourceLockTask(char* a_szTask, size_t a_sizeTask, size_t* a_psizeLength, int32_t a_lTaskId);
  EOSSTS RemoteControlDevice(uint32_t a_lVid, uint32_t a_lPid, const char* a_szSerialNumber, EOSUSBPIPE a_eosusbpipe,
                             int32_t a_eosusbremotecontrol, uint32_t a_u32Size, const void* a_pvData);
  // The interrupt threads' pause and resume of the same device's holder in
  // another process: only for a pipe described with the pause flag, outside
  // button monitoring.
  EOSSTS RemoteControl(const OsUsbFind* a_posusbfind, EOSUSBPIPE a_eosusbpipe, int32_t a_eosusbremotecontrol);
  void DiscoverStaticipModel(const char* a_szHost, const char* a_szLockPortOut, const char* a_szLockPortIn,
                             const char* a_szEventPortIn, char* a_szOut, size_t a_sizeOut);

  // The device monitor and the device-list helpers, as the facade has them.
  EOSSTS MonitorStart(bool a_blVerbose);
  void MonitorStop();
  void MonitorUserChanged(const char* a_szLoggedIn, const char* a_szSessionId, const char* a_szUserName);
  COsDeviceList* MonitorGetSnapshot(bool a_blFromService, bool a_blCache, EOSUSBWIRE a_eosusbwire);
  const char* FilterGet();
  EOSSTS FilterSet(const char* a_szDeviceList, const char* a_szPairing, const char* a_szImmediate,
                   char** a_pszDeviceListOut, const char* a_szDisplayImageFile, const char* a_szDisplayText);
  char* NicsGet();
  bool NicsSet(const char* a_szSettings, const char* a_szSecond);
  bool NicsRevert(const char* a_szCommandFile, const char* a_szSecond);
  bool NicsScanSsid(const char* a_szCommandFile, const char* a_szSecond, int32_t a_i32Third);
  static void DeviceListFree(COsDeviceList** a_ppdevicelist);
  static OsUsbFind* DeviceListGetFirst(const char* a_szOwner, const char* a_szFile, int a_iLine,
                                       COsDeviceList** a_ppdevicelist);
  static OsUsbFind* DeviceListGetNext(COsDeviceList** a_ppdevicelist, OsUsbFind* a_posusbfind);
  static void DeviceListUnlock(COsDeviceList** a_ppdevicelist);

  // Device lock in full: a_blReconnect remakes the network lock connection,
  // a_blHoldsSpinLock says the caller holds m_lSpinLockDevice, the ids (may
  // be NULL) receive what the scanner reports, a_blPipesOpen resets the USB
  // pipes around the request. The short forms above pass no options.
  EOSSTS DeviceLock(int32_t a_lTimeoutMs, const char* a_szCaller, bool a_blReconnect, bool a_blHoldsSpinLock,
                    uint16_t* a_pu16Vid, uint16_t* a_pu16Pid, bool a_blPipesOpen);
  // a_blSkipSpinLock: the caller holds m_lSpinLockDevice (or does not want it).
  EOSSTS DeviceUnlock(bool a_blForced, bool a_blSkipSpinLock);
  // Closes and deletes every network pipe socket.
  void FreeSockets();

  // The connection monitors: the thread "usbmonitor" (its loop; it ends the
  // thread itself) and the check of the pnp list watch after each change of
  // the watched file. Both answer 0.
  int32_t MonitorUsbThread(COsThread* a_posthread);
  int32_t MonitorPnpList(COsFile* a_posfileWatcher);
  // The network open: the description prepared as over USB, the lock ports
  // from the device record and the device lock, which connects the pipe
  // sockets (only with a_blConnect), then the list watch, the control
  // socket's buffers and the interrupt thread. Without a description the
  // kept one is used (a reconnect). a_blHoldsSpinLock: the caller holds
  // m_lSpinLockDevice.
  EOSSTS OpenSocketAndDeviceLock(OsUsbOpen* a_posusbopen, bool a_blConnect, bool a_blHoldsSpinLock);
  // The one place the connection state changes: offline closes the device
  // (a_blQuiet: silently; a_blKeepLock: without the unlock), online reopens
  // it and reports the return. a_blLockHeld: the caller holds
  // m_lSpinLockConnection (and the device spin lock).
  EOSSTS OsUsbSetConnection(int32_t a_eosusbconnection, bool a_blQuiet, bool a_blKeepLock, bool a_blLockHeld);
  // The bodies of the thread "InterruptThread" over USB and over the
  // network.
  int32_t InterruptThread(COsThread* a_posthread);
  int32_t InterruptThreadSocket(COsThread* a_posthread);

 private:
  EOSSTS OpenAndDeviceLock(OsUsbOpen* a_posusbopen);
  EOSSTS OpenPipes();
  // The list watch or the connection monitor; on the network the monitor
  // thread object is made but not started.
  EOSSTS StartMonitor(bool a_blNetwork);
  void OpenFailed();
  // The halves of OsUsbSetConnection and the type-2 callback they make.
  EOSSTS ConnectionGone(bool a_blQuiet, bool a_blKeepLock, bool a_blLockHeld);
  EOSSTS ConnectionBack(bool a_blQuiet, bool a_blLockHeld);
  EOSSTS ConnectionReport(int32_t a_lEvent);
  void SetOffline();
  // Filters the caller's pipe slots into m_osusbopen for a network open.
  void NetSlots(const OsUsbOpen* a_posusbopen);
  // Starts the interrupt thread when the description has an interrupt
  // pipe and none runs; answers the status so far or the start's result
  // (*a_pblFailed set when the start failed).
  EOSSTS StartInterruptThread(EOSSTS a_eosstsSoFar, bool* a_pblFailed);
  bool InterruptBegin(COsThread* a_posthread);
  bool InterruptTake(COsThread* a_posthread, OsUsbInterrupt* a_posusbinterrupt);
  void InterruptResume();
  void InterruptRefuse();
  int32_t InterruptEnd(bool a_blFailed);
  bool InterruptWaitOnline(COsThread* a_posthread);
  EOSSTS InterruptFrame(const OsUsbInterrupt& a_osusbinterrupt, uint32_t* a_pu32Got);
  EOSSTS InterruptFrameAttempts(COsThread* a_posthread, const OsUsbInterrupt& a_osusbinterrupt);
  void InterruptDeliver(const OsUsbInterrupt& a_osusbinterrupt, uint32_t a_u32Got);
  EOSSTS WalkEntry(OsUsbFind* a_posusbfind, bool a_blRegistered, bool a_blFirst);
  // Chooses the device record, freeing the one Init made.
  void SetUsbInfo(OsUsbInfo* a_posusbinfo);

  OsUsbImplPod* m_ppod;
  bool m_blUsable;
};

// The dispatch object that fills a pipe description from its XML.
class COsUsbOpenLoader {
 public:
  COsUsbOpenLoader();
  ~COsUsbOpenLoader() {}
  void SetTarget(OsUsbOpen* a_posusbopen) { posusbopen = a_posusbopen; }

  // Found by the dispatcher among the program's exports.
#define OS_USBOPEN_LOADER_DECLARE(name) \
  __attribute__((visibility("default"))) static EOSSTS COsUsbOpenLoader_##name(OsXmlCallback* a_posxmlcallback);
  OS_USBOPEN_LOADER_DECLARE(EnterOsusbopen)
  OS_USBOPEN_LOADER_DECLARE(ExitOsusbopen)
  OS_USBOPEN_LOADER_DECLARE(EnterOsusbopenConfiguration)
  OS_USBOPEN_LOADER_DECLARE(EnterOsusbopenInterface)
  OS_USBOPEN_LOADER_DECLARE(EnterOsusbopenAlternate)
  OS_USBOPEN_LOADER_DECLARE(EnterOsusbopenPipe)
  OS_USBOPEN_LOADER_DECLARE(ExitOsusbopenPipe)
  OS_USBOPEN_LOADER_DECLARE(EnterOsusbopenPipeEosusbpipe)
  OS_USBOPEN_LOADER_DECLARE(EnterOsusbopenPipeEndpoint)
  OS_USBOPEN_LOADER_DECLARE(EnterOsusbopenPipeFlag)
  OS_USBOPEN_LOADER_DECLARE(EnterOsusbopenPipeSocketport)
#undef OS_USBOPEN_LOADER_DECLARE

  OsUsbOpen* posusbopen;
  int32_t lPipes;
  int32_t eosusbpipe;
  uint32_t ulFlags;
  uint8_t ucEndpoint;
  char szSocketPort[16];
  // Set when the text has more pipe elements than the record holds.
  bool blOverflow;
};

namespace cosusb {

// The SCSI pass-through request of the still-image driver, which the
// simulation hands on like a transfer (the platform layer serves none).
constexpr uint32_t kIoctlScsiScanCmd = 0x00190012;

// How many entries of a pipe configuration the device's answer holds: its
// count, but never more than the record has room for (logged).
uint32_t PipeConfigurationCount(const osp::StiPipeConfiguration* a_pstipipeconfiguration);

// The wire name of a record whose lock-out socket runs the TLS version
// given (major * 100 + minor, 0 without TLS); formatted names live in a
// buffer of the calling thread.
const char* WireName(const OsUsbFind* a_posusbfind, uint32_t a_u32Tls);

// The dispatch template of the pipe-description XML.
const char* OsUsbOpenTemplate();

// The request a simulated USB transfer on a pipe hands the simulator: the
// request code that stands for the pipe (0 for pipes without one).
int32_t SimulationRequestOfPipe(EOSUSBPIPE a_eosusbpipe);

// The USB chunk size: the configured one, or by the USB version and whether
// the description has both image pipes; cut when the machine is short of
// free page-table entries or a transfer ran out of system resources.
uint64_t ChunkSizeUsb(uint64_t a_u64Forced, uint32_t a_u32UsbVersion, bool a_blBothImagePipes, uint32_t a_u32Ptes,
                      bool a_blNoSystemResources);

// The flag bit of ForceMaxChunkSocket: a value with it is the chunk size
// itself (without the bit), and the socket buffers are left alone.
constexpr uint64_t kChunkSocketFlag = 0x8000000;
// The network chunk size from the configured value (0: 1 MiB).
uint64_t ChunkSizeSocketForced(uint64_t a_u64Configured, bool* a_pblFlagged);

// The flatbed's device record from the device configuration's first
// <device> whose friendly name is the given one (it must name a model and a
// device type); false, logged, when there is none. a_szWork holds the
// element.
bool FlatbedRecord(const char* a_szDeviceConfig, const char* a_szFriendlyName, const char* a_szDeviceFile,
                   const char* a_szSerialNumber, OsUsbFind* a_posusbfind, char* a_szWork, size_t a_sizeWork);

// The entry of m_alPort that holds the interrupt (event) port.
constexpr int32_t kPortInterrupt = 8;
// A port text as a port: a decimal number from 1 to 65535, else 0.
uint32_t PortNumber(const char* a_szPort);

// The interrupt thread's start: its time limit (a value <= 0 restores the
// default) and a procedure in place of the real one (NULL restores it).
void InterruptSetStartForTests(int32_t a_lLimitMs, int32_t (*a_pfnProc)(COsThread*));

// Takes the interrupt socket out of the record, ends its read and frees it
// once the interrupt thread has left it. A socket still read after as long
// as a thread's stop may take is left to the reader, never freed under it.
void InterruptSocketDrop(OsUsbImplPod* a_ppod);

// The device information text from one device record.
EOSSTS DeviceInfoText(const OsUsbFind* a_posusbfind, char* a_szText, size_t a_sizeText, size_t* a_psizeLength);

}  // namespace cosusb
