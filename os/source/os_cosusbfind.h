// The one record that describes a scanner, however it was found: USB
// enumeration, multicast DNS, a static-IP entry, a list file or a driver
// library's device configuration. It has no constructor: a record is made by
// zero-filling it, and every text is a NUL-terminated array of fixed size that
// the bounded copy refuses to overflow.
//
// The layout is the same in 32-bit and 64-bit processes (6,192 bytes), since
// records are handed between such processes as bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os_cosusbtypes.h"

struct OsUsbInfo;

// The Wi-Fi network: a plain block, always copied whole.
struct OsUsbSsid {
  char szSsid[33];      // the raw bytes, NUL-terminated
  uint8_t abSsid[32];   // the raw bytes
  uint8_t bSsidLength;  // 0 to 32
  char szSsidHex[65];   // two hexadecimal digits per byte
};

struct OsUsbFind {
  EOSUSBWIRE eosusbwire;
  char szGroup[16];  // "models" or "flatbed"
  char szModelName[32];
  char szSerialNumber[256];  // the one used for matching
  uint32_t sizetMaxChunkSize;
  OsUsbInfo* posusbinfo;  // not owned
#if UINTPTR_MAX == 0xffffffffu
  uint32_t u32PosusbinfoPad;  // keeps the 64-bit layout
#endif
  uint32_t eosusbversion;  // 0x100, 0x101, 0x200, 0x300
  uint32_t lVid;
  uint32_t lPid;
  uint8_t ab1394[256];  // kept only for wire 8
  EOSUSBCONNECTION eosusbconnection;
  char szNetworkAddress[256];
  char szDevicefilename[32];
  char szDeviceType[32];  // "adf", "flatbedaccessory", "flatbedintegrated"
  char szFlatbedIntegrated[32];
  uint8_t bSimDefault;
  int32_t lPnp;  // 1 added, 2 removed
  uint8_t bMonitorCache;
  char szDeviceFriendlyName[64];
  char szFolder[32];
  char szMfg[256];
  char szMdl[256];
  uint8_t bInUse;
  uint8_t bFound;
  char szDirectory[512];
  char szResourceModelName[32];
  char szResourceDeviceType[32];
  char szResourceDeviceFilename[32];
  int32_t lAdapterIndex;
  char szDnsSuffix[256];
  char szAdapterDescription[128];
  char szNicFriendlyName[128];
  char szNicGuid[64];
  OsUsbSsid osusbssid;
  char szSsidAdhoc[16];
  int32_t lMtu;
  char szIpdns[256];
  char szIpv4[32];
  char szIpv6[64];
  uint8_t abIpv4[4];
  uint8_t abIpv6[16];
  char szLockPortIn[16];
  char szLockPortOut[16];
  char szEventPortIn[16];
  char szService[256];
  uint32_t lTtl;
  char szHost[256];
  char szMdnsName[256];
  uint16_t u16Priority;
  uint16_t u16Weight;
  char szNetSerialNumber[256];
  char acTxt[1024];  // NUL-terminated strings one after the other, an empty one last
  uint8_t bStaticipOnline;
  int32_t lTls;         // 0 unset, 1 off, 2 on, 3 try
  int32_t lMdnsNeeded;  // 0 unset, 1 false, 2 true
  uint32_t lRevision;
  char szUsbSerialNumber[256];
  char szMinimumSerialNumber[256];
  char szMaximumSerialNumber[256];
  uint8_t bSurprisePending;
  int32_t lSurpriseCountdown;
  alignas(8) uint64_t u64DnsAnswerTime;
  alignas(8) uint64_t u64LastSeen;
};

static_assert(sizeof(OsUsbSsid) == 131, "OsUsbSsid layout");
static_assert(sizeof(OsUsbFind) == 6192, "OsUsbFind layout");
static_assert(offsetof(OsUsbFind, eosusbversion) == 320, "OsUsbFind layout");
static_assert(offsetof(OsUsbFind, u64LastSeen) == 6184, "OsUsbFind layout");

// SSID block converters: true when the block was filled; on false the block
// is left as it was.
bool OsUsbSsidFromHex(OsUsbSsid* a_posusbssid, const char* a_szHex);
bool OsUsbSsidFromText(OsUsbSsid* a_posusbssid, const char* a_szText);
bool OsUsbSsidFromBytes(OsUsbSsid* a_posusbssid, const uint8_t* a_pbBytes, size_t a_sizeBytes);

// Writes the record to the log (level 4) when logging is on, and to the
// console as well for the text test tool.
void OsUsbDumpDevice(const char* a_szTitle, const OsUsbFind* a_posusbfind);
