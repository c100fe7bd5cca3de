// A scanner's own description of itself, read from the JSON of its web
// interface (settings, status, the model's inquiry file), and what the device
// monitor makes of it: one device record per connection the scanner offers,
// and the device-list text of a filter file.
//
// COsWebApi holds no state; its calls use only their arguments.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os_cossts.h"
#include "os_cosusbfind.h"

class COsDeviceList;

// The scanner status; texts are NUL-terminated within their width.
struct OsWebApiStatus {
  int32_t iUsbHostConnected;
  int32_t iEth0CarrierDetected;
  char szEth0IpAddress[64];
  char szWifiIpAddress[64];
  char szEth0Netmask[64];
  char szWifiNetmask[64];
  char szEth0MacAddress[64];
  char szWifiMacAddress[64];
  int32_t iWifiSignalStrength;
  int32_t iWifiLinkQuality;
  char szWifiBitrate[16];
  char szWifiEssid[64];
  int32_t iLowPowerMode;
  int32_t iFlatbedConnected;
  char szSwUpdateStatus[64];
  char szWifiMode[16];
  char szEth0IpMode[16];
  char szWifiStaIpMode[16];
  char szUserMode[16];
  char szHccEnableSsl[16];
  uint32_t u32Vid;
  uint32_t u32Pid;
  char szMfg[64];
  char szMdl[64];
  char szDisplayName[256];
  char szHostName[256];
  char szSerialNum[64];
  char szPlatformVersion[32];
  char szOcpGraphicFormat[64];
  char szOcpGraphicWidth[16];
  char szOcpGraphicHeight[16];
};

// Entries of the find array, indexed by EOSUSBWIRE (1 USB, 2 Ethernet,
// 4 Wi-Fi, 16 static IP).
constexpr size_t OS_WEBAPI_FINDARRAY = 17;

class COsWebApi {
 public:
  // Reads the "SystemStatus" object of the text, or, without one, the older
  // "Status" object. Values are percent-decoded; a value too long for its
  // field leaves the field as it was. An empty or NULL text changes nothing.
  // False only when the text does not parse (or no reader could be made).
  bool Load(const char* a_szJson, OsWebApiStatus* a_poswebapistatus, bool a_bClear);

  // OS_WEBAPI_FINDARRAY records in one block the caller frees with
  // OsMemFree; a record is present when its bInUse is set. The list (may be
  // NULL) fills in what it knows of each. NULL when out of memory.
  OsUsbFind* BuildOsUsbFindArray(const OsWebApiStatus* a_poswebapistatus, COsDeviceList* a_posdevicelist,
                                 const char* a_szStaticIpName);

  // The device-list text of a filter file, in a block of
  // OS_DEVICELIST_TEXTSIZE bytes the caller frees with OsMemFree; NULL when
  // out of memory.
  char* CreateDeviceList(const OsWebApiStatus* a_poswebapistatus, const OsUsbFind* a_posusbfindArray,
                         COsDeviceList* a_posdevicelist);
};
