// A set of device records in a locked list, with the questions the device
// stack asks of it (is this scanner here, which entry describes it, which
// vanished since the last scan), its XML form and the list files the scanner
// service publishes.
//
// A record pointer handed out by a walk or a find is valid only while the
// list stays locked; Find and FindNetwork always return with it locked.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os_cossts.h"
#include "os_cosusbfind.h"

class COsLnk;
class COsDnsResolver;
struct OsXmlCallback;

// Receives a copy of each record removed by DeviceFoundRemoveIfNotFound,
// after the list's lock has been released.
typedef void (*OsDeviceListRemoveCallback)(const OsUsbFind* a_posusbfind, void* a_pvUser);

// Records in the array ParseDeviceList hands out.
constexpr int32_t OS_DEVICELIST_PARSEMAX = 64;
// Size of a list text the writer allocates itself.
constexpr size_t OS_DEVICELIST_TEXTSIZE = 262144;

// Every handler the device-list template names; the dispatcher finds each as
// COsDeviceList_<name>.
#define OS_DEVICELIST_HANDLERS(X)              \
  X(EnterDevicelist)                           \
  X(ExitDevicelist)                            \
  X(EnterDevicelistDevice)                     \
  X(ExitDevicelistDevice)                      \
  X(EnterDevicelistDevicePnp)                  \
  X(EnterDevicelistDeviceGroup)                \
  X(EnterDevicelistDeviceDevicetype)           \
  X(EnterDevicelistDeviceModel)                \
  X(EnterDevicelistDeviceDevicefriendlyname)   \
  X(EnterDevicelistDeviceFlatbedintegrated)    \
  X(EnterDevicelistDeviceFolder)               \
  X(EnterDevicelistDeviceMinimumserialnumber)  \
  X(EnterDevicelistDeviceMaximumserialnumber)  \
  X(EnterDevicelistDeviceDevicefilename)       \
  X(EnterDevicelistDeviceMdnsname)             \
  X(EnterDevicelistDeviceSimdefault)           \
  X(EnterDevicelistDeviceUsb)                  \
  X(ExitDevicelistDeviceUsb)                   \
  X(EnterDevicelistDeviceUsbVid)               \
  X(EnterDevicelistDeviceUsbPid)               \
  X(EnterDevicelistDeviceUsbMfg)               \
  X(EnterDevicelistDeviceUsbMdl)               \
  X(EnterDevicelistDeviceUsbSerialnumber)      \
  X(EnterDevicelistDeviceUsbDevicefilename)    \
  X(EnterDevicelistDeviceUsbSpeed)             \
  X(EnterDevicelistDeviceEther)                \
  X(ExitDevicelistDeviceEther)                 \
  X(EnterDevicelistDeviceEtherVid)             \
  X(EnterDevicelistDeviceEtherPid)             \
  X(EnterDevicelistDeviceEtherMfg)             \
  X(EnterDevicelistDeviceEtherMdl)             \
  X(EnterDevicelistDeviceEtherSerialnumber)    \
  X(EnterDevicelistDeviceEtherNicfriendlyname) \
  X(EnterDevicelistDeviceEtherNicguid)         \
  X(EnterDevicelistDeviceEtherIpv4)            \
  X(EnterDevicelistDeviceEtherMdnsname)        \
  X(EnterDevicelistDeviceEtherAdapterindex)    \
  X(EnterDevicelistDeviceEtherLockportout)     \
  X(EnterDevicelistDeviceEtherLockportin)      \
  X(EnterDevicelistDeviceEtherEventportin)     \
  X(EnterDevicelistDeviceEtherTls)             \
  X(EnterDevicelistDeviceEtherMdnsneeded)      \
  X(EnterDevicelistDeviceWifi)                 \
  X(ExitDevicelistDeviceWifi)                  \
  X(EnterDevicelistDeviceWifiVid)              \
  X(EnterDevicelistDeviceWifiPid)              \
  X(EnterDevicelistDeviceWifiMfg)              \
  X(EnterDevicelistDeviceWifiMdl)              \
  X(EnterDevicelistDeviceWifiSerialnumber)     \
  X(EnterDevicelistDeviceWifiNicfriendlyname)  \
  X(EnterDevicelistDeviceWifiNicguid)          \
  X(EnterDevicelistDeviceWifiSsidname)         \
  X(EnterDevicelistDeviceWifiSsidnamehex)      \
  X(EnterDevicelistDeviceWifiSsidadhoc)        \
  X(EnterDevicelistDeviceWifiIpv4)             \
  X(EnterDevicelistDeviceWifiMdnsname)         \
  X(EnterDevicelistDeviceWifiAdapterindex)     \
  X(EnterDevicelistDeviceWifiLockportout)      \
  X(EnterDevicelistDeviceWifiLockportin)       \
  X(EnterDevicelistDeviceWifiEventportin)      \
  X(EnterDevicelistDeviceWifiTls)              \
  X(EnterDevicelistDeviceWifiMdnsneeded)       \
  X(EnterDevicelistDeviceStaticip)             \
  X(ExitDevicelistDeviceStaticip)              \
  X(EnterDevicelistDeviceStaticipVid)          \
  X(EnterDevicelistDeviceStaticipPid)          \
  X(EnterDevicelistDeviceStaticipMfg)          \
  X(EnterDevicelistDeviceStaticipMdl)          \
  X(EnterDevicelistDeviceStaticipSerialnumber) \
  X(EnterDevicelistDeviceStaticipHostname)     \
  X(EnterDevicelistDeviceStaticipIpdns)        \
  X(EnterDevicelistDeviceStaticipIpv4)         \
  X(EnterDevicelistDeviceStaticipLockportout)  \
  X(EnterDevicelistDeviceStaticipLockportin)   \
  X(EnterDevicelistDeviceStaticipEventportin)  \
  X(EnterDevicelistDeviceStaticipTls)

class COsDeviceList {
 public:
  COsDeviceList();
  ~COsDeviceList();
  COsDeviceList(const COsDeviceList&) = delete;
  COsDeviceList& operator=(const COsDeviceList&) = delete;

  // Storage. LinkCreate appends a copy unless an after-record (caller holds
  // the lock) or the new-head flag says otherwise.
  bool LinkCreate(const OsUsbFind* a_posusbfind, OsUsbFind* a_posusbfindAfter = nullptr, bool a_bNewHead = false);
  OsUsbFind* LinkCreateAndLock(const OsUsbFind* a_posusbfind);
  // Removes the first record of the key's wire, vid and pid whose serial
  // number equals the key's (an empty one on either side matches any).
  void LinkFree(const OsUsbFind* a_posusbfindKey, bool a_bLock);
  void LinkFreeAll();
  // Removes exactly this record (a pointer from a walk; the caller holds the
  // lock unless a_bLock), whatever its fields.
  void LinkFreeItem(OsUsbFind* a_posusbfind, bool a_bLock);

  // Walks: GetFirst ... GetNext ... Unlock (also after a NULL GetFirst).
  OsUsbFind* GetFirst(const char* a_szOwner, const char* a_szFile, int a_iLine, bool a_bLock);
  OsUsbFind* GetNext(OsUsbFind* a_posusbfind);
  bool IsEmpty();
  void Unlock();

  // The first record matching the key: as a filter entry (a_bFilter), by vid
  // and pid alone (a_bVidPidOnly, with a_bFilter), or device to device.
  OsUsbFind* Find(const char* a_szOwner, const char* a_szFile, int a_iLine, const OsUsbFind* a_posusbfindKey,
                  bool a_bFilter, bool a_bVidPidOnly);
  // The first record of the key's adapter with its mDNS name or host name.
  OsUsbFind* FindNetwork(const char* a_szOwner, const char* a_szFile, int a_iLine, const OsUsbFind* a_posusbfindKey);

  // A scan clears the found flags, marks what it sees, then removes the rest
  // (static-IP records keep their flag), reporting each removal.
  void DeviceFoundClearAll();
  void DeviceFoundRemoveIfNotFound(OsDeviceListRemoveCallback a_pfncallback, void* a_pvUser);

  // A new list with copies of the records of one wire (all for NULL or 0),
  // or NULL when none match; the caller deletes it.
  static COsDeviceList* GetSnapshot(COsDeviceList* a_posdevicelist, const EOSUSBWIRE* a_peosusbwire);

  // Empties the list, then reads the text, or the device configuration of
  // every driver library (a_bAllDrivers) or of this model's.
  EOSSTS Load(bool a_bAllDrivers, const char* a_szText);

  // Field-wise merge: each value overwrites its field only when it carries
  // something (a non-empty text, a nonzero number or flag, a non-NULL block).
  // Arguments follow the record's fields, leaving out the surprise-removal
  // pair and the last-seen stamp.
  static bool UpdateFields(
      OsUsbFind* a_posusbfind, uint32_t a_eosusbwire, const char* a_szGroup, const char* a_szModelName,
      const char* a_szSerialNumber, uint32_t a_sizetMaxChunkSize, OsUsbInfo* a_posusbinfo, uint32_t a_eosusbversion,
      uint32_t a_lVid, uint32_t a_lPid, const uint8_t* a_pab1394, uint32_t a_eosusbconnection,
      const char* a_szNetworkAddress, const char* a_szDevicefilename, const char* a_szDeviceType,
      const char* a_szFlatbedIntegrated, uint32_t a_bSimDefault, int32_t a_lPnp, uint32_t a_bMonitorCache,
      const char* a_szDeviceFriendlyName, const char* a_szFolder, const char* a_szMfg, const char* a_szMdl,
      uint32_t a_bInUse, uint32_t a_bFound, const char* a_szDirectory, const char* a_szResourceModelName,
      const char* a_szResourceDeviceType, const char* a_szResourceDeviceFilename, int32_t a_lAdapterIndex,
      const char* a_szDnsSuffix, const char* a_szAdapterDescription, const char* a_szNicFriendlyName,
      const char* a_szNicGuid, const OsUsbSsid* a_posusbssid, const char* a_szSsidAdhoc, int32_t a_lMtu,
      const char* a_szIpdns, const char* a_szIpv4, const char* a_szIpv6, const uint8_t* a_pabIpv4,
      const uint8_t* a_pabIpv6, const char* a_szLockPortIn, const char* a_szLockPortOut, const char* a_szEventPortIn,
      const char* a_szService, uint32_t a_lTtl, const char* a_szHost, const char* a_szMdnsName, uint32_t a_u16Priority,
      uint32_t a_u16Weight, const char* a_szNetSerialNumber, const char* a_acTxt, uint32_t a_bStaticipOnline,
      int32_t a_lTls, int32_t a_lMdnsNeeded, uint32_t a_lRevision, const char* a_szUsbSerialNumber,
      const char* a_szMinimumSerialNumber, const char* a_szMaximumSerialNumber, uint64_t a_u64DnsAnswerTime);
  // UpdateFields with every field of the source: copies what the source has
  // and keeps what it lacks.
  static bool Update(OsUsbFind* a_posusbfindDst, const OsUsbFind* a_posusbfindSrc);

  // The surprise-removal mark and countdown of a network scanner.
  static void SetSurpriseRemoval(OsUsbFind* a_posusbfind, bool a_bPending);
  static bool SurpriseRemovalCheck(OsUsbFind* a_posusbfind, bool* a_pbDeferred);

  // The list (or the single record, which needs the caller's buffer) as
  // device-list XML: in the caller's buffer, or in a new one of
  // OS_DEVICELIST_TEXTSIZE bytes the caller frees with OsMemFree. NULL when
  // no buffer could be had or the text does not fit (a new buffer is then
  // freed again, a caller's buffer left empty).
  static char* CreateDeviceList(COsDeviceList* a_posdevicelist, bool a_bLongForm, const OsUsbFind* a_posusbfind,
                                char* a_szBuffer, size_t a_sizeBuffer, const OsUsbFind* a_posusbfindFilter,
                                bool a_bFolderTable, bool a_bStaticIpResolve, COsDnsResolver* a_posdnsresolver,
                                bool a_bKeepIpv4, bool a_bProcessId, bool a_bNetworkOnly);

  // Writes, skips (content unchanged and the file there) or, for a NULL
  // list, deletes a list file of the scanner service's lists folder.
  static EOSSTS UpdateFile(const char* a_szFileName, COsDeviceList* a_posdevicelist,
                           const OsUsbFind* a_posusbfindFilter, COsDnsResolver* a_posdnsresolver,
                           COsDeviceList* a_posdevicelistSecond, bool a_bKeepIpv4, bool a_bFolderTable,
                           const char* a_szFile, int a_iLine);
  // Empties every per-user copy of every family list.
  static void TruncatePnpLists();

  // Reads a device-list text, or a driver library's device configuration,
  // when it says it works through the scanner service; records are appended.
  bool LoadDeviceConfig(const char* a_szLibrary, const char* a_szText);
  // The records of such a text as an array of OS_DEVICELIST_PARSEMAX, freed
  // by the caller with OsMemFree; NULL when memory runs out.
  static OsUsbFind* ParseDeviceList(const char* a_szLibrary, const char* a_szText);

#define OS_DEVICELIST_DECLARE(name) \
  __attribute__((visibility("default"))) static EOSSTS COsDeviceList_##name(OsXmlCallback* a_posxmlcallback);
  OS_DEVICELIST_HANDLERS(OS_DEVICELIST_DECLARE)
#undef OS_DEVICELIST_DECLARE

 private:
  COsLnk* m_poslnk;
  OsUsbFind m_osusbfind;  // the record being read
};

// True when the library's device configuration says it works through the
// scanner service; the text (freed by the caller with OsMemFree), whether it
// serves network scanners and whether it counts as a family of its own.
bool OsUsbDeviceDllUsesVmScannerService(const char* a_szLibrary, char** a_pszText, bool* a_pbNetwork, bool* a_pbFamily);
