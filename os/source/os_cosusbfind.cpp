// The device record's helpers: SSID conversions, the field-wise merge, the
// surprise-removal countdown and the diagnostic dump.
#include "os_cosusbfind.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "os_coscfg.h"
#include "os_cosdevicelist.h"
#include "os_cosglobals.h"
#include "os_coslog.h"
#include "os_cosstring.h"

namespace {

const char* const kaszWireNames[] = {"OS_USBWIRE_UNDEFINED", "OS_USBWIRE_USB", "OS_USBWIRE_ETHER", "OS_USBWIRE_3",
                                     "OS_USBWIRE_WIFI",      "OS_USBWIRE_5",   "OS_USBWIRE_6",     "OS_USBWIRE_7",
                                     "OS_USBPIPE_1394",      "OS_USBPIPE_9",   "OS_USBPIPE_10",    "OS_USBPIPE_11",
                                     "OS_USBPIPE_12",        "OS_USBPIPE_13",  "OS_USBPIPE_14",    "OS_USBPIPE_15",
                                     "OS_USBPIPE_STATICIP",  "OS_USBPIPE_LAST"};

// The value of a hexadecimal digit pair, stopping at the first other
// character (so "4g" is 4 and "g4" is 0).
uint8_t HexPairValue(const char* a_sz) {
  uint32_t u32 = 0;
  for (int ii = 0; ii < 2; ++ii) {
    const char ch = a_sz[ii];
    uint32_t u32Digit;
    if (ch >= '0' && ch <= '9')
      u32Digit = uint32_t(ch - '0');
    else if (ch >= 'a' && ch <= 'f')
      u32Digit = uint32_t(ch - 'a' + 10);
    else if (ch >= 'A' && ch <= 'F')
      u32Digit = uint32_t(ch - 'A' + 10);
    else
      break;
    u32 = u32 * 16 + u32Digit;
  }
  return uint8_t(u32);
}

void FillFromBytes(OsUsbSsid* a_posusbssid, const uint8_t* a_pb, size_t a_size) {
  memset(a_posusbssid, 0, sizeof(*a_posusbssid));
  a_posusbssid->bSsidLength = uint8_t(a_size);
  for (size_t ii = 0; ii < a_size; ++ii) {
    a_posusbssid->abSsid[ii] = a_pb[ii];
    a_posusbssid->szSsid[ii] = char(a_pb[ii]);
    SStrCatf(a_posusbssid->szSsidHex, sizeof(a_posusbssid->szSsidHex), "%02x", unsigned(a_pb[ii]));
  }
}

bool Has(const char* a_sz) { return a_sz != nullptr && a_sz[0] != '\0'; }

// A value the field cannot hold carries nothing it could store: the field
// keeps what it had rather than being emptied by the refused copy.
bool Fits(const char* a_sz, size_t a_sizeField) {
  if (strnlen(a_sz, a_sizeField) < a_sizeField) return true;
  OSLOG(OS_LOG_ERROR, "usb>>> value too long for its field, kept the old one...<%.64s> %u", a_sz,
        unsigned(a_sizeField));
  return false;
}

void Text(char* a_szField, size_t a_sizeField, const char* a_sz) {
  if (Has(a_sz) && Fits(a_sz, a_sizeField)) SStrCpy(a_szField, a_sizeField, a_sz);
}

}  // namespace

const char* OsUsbWireName(uint32_t a_u32Wire) {
  const uint32_t u32Last = sizeof(kaszWireNames) / sizeof(kaszWireNames[0]) - 1;
  return kaszWireNames[a_u32Wire < u32Last ? a_u32Wire : u32Last];
}

bool OsUsbSsidFromHex(OsUsbSsid* a_posusbssid, const char* a_szHex) {
  if (a_posusbssid == nullptr || a_szHex == nullptr) return false;
  // A text that does not fit the buffer is too big as well: it must not
  // empty the record it was meant for.
  char szHex[128];
  if (SStrCpy(szHex, sizeof(szHex), a_szHex) != 0 || strlen(szHex) > 64) {
    OSLOG(OS_LOG_ERROR, "usb>>> ssid is too big...<%.64s>", a_szHex);
    return false;
  }
  const size_t sizeDigits = strlen(szHex);
  if (sizeDigits % 2 != 0) {
    OSLOG(OS_LOG_ERROR, "usb>>> odd number of hexits, that can't be right...<%s> %d", szHex, int(sizeDigits));
    return false;
  }
  memset(a_posusbssid, 0, sizeof(*a_posusbssid));
  a_posusbssid->bSsidLength = uint8_t(sizeDigits / 2);
  for (size_t ii = 0; ii < sizeDigits / 2; ++ii) {
    a_posusbssid->szSsidHex[ii * 2] = szHex[ii * 2];
    a_posusbssid->szSsidHex[ii * 2 + 1] = szHex[ii * 2 + 1];
    const uint8_t b = HexPairValue(szHex + ii * 2);
    a_posusbssid->abSsid[ii] = b;
    a_posusbssid->szSsid[ii] = char(b);
  }
  return true;
}

bool OsUsbSsidFromText(OsUsbSsid* a_posusbssid, const char* a_szText) {
  if (a_posusbssid == nullptr || a_szText == nullptr) return false;
  char szName[64];
  if (SStrCpy(szName, sizeof(szName), a_szText) != 0 || strlen(szName) > 32) {
    OSLOG(OS_LOG_ERROR, "usb>>> ssid is too big...<%.64s>", a_szText);
    return false;
  }
  FillFromBytes(a_posusbssid, reinterpret_cast<const uint8_t*>(szName), strlen(szName));
  return true;
}

bool OsUsbSsidFromBytes(OsUsbSsid* a_posusbssid, const uint8_t* a_pbBytes, size_t a_sizeBytes) {
  if (a_posusbssid == nullptr || a_pbBytes == nullptr || a_sizeBytes == 0) return false;
  if (a_sizeBytes > 32) {
    OSLOG(OS_LOG_ERROR, "usb>>> ssid is too big...<%.32s>", reinterpret_cast<const char*>(a_pbBytes));
    return false;
  }
  FillFromBytes(a_posusbssid, a_pbBytes, a_sizeBytes);
  return true;
}

bool COsDeviceList::UpdateFields(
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
    const char* a_szMinimumSerialNumber, const char* a_szMaximumSerialNumber, uint64_t a_u64DnsAnswerTime) {
  OsUsbFind* p = a_posusbfind;
  if (p == nullptr) {
    OSLOG(OS_LOG_ERROR, "null argument...");
    return false;
  }
  if (a_eosusbwire) p->eosusbwire = EOSUSBWIRE(a_eosusbwire);
  Text(p->szGroup, sizeof(p->szGroup), a_szGroup);
  Text(p->szModelName, sizeof(p->szModelName), a_szModelName);
  Text(p->szSerialNumber, sizeof(p->szSerialNumber), a_szSerialNumber);
  if (a_sizetMaxChunkSize) p->sizetMaxChunkSize = a_sizetMaxChunkSize;
  if (a_posusbinfo) p->posusbinfo = a_posusbinfo;
  if (a_eosusbversion) p->eosusbversion = a_eosusbversion;
  if (a_lVid) p->lVid = a_lVid;
  if (a_lPid) p->lPid = a_lPid;
  // The pointer may be the record's own block (Update from itself).
  if (a_pab1394 && a_pab1394 != p->ab1394) memcpy(p->ab1394, a_pab1394, sizeof(p->ab1394));
  if (a_eosusbconnection) p->eosusbconnection = EOSUSBCONNECTION(a_eosusbconnection);
  Text(p->szNetworkAddress, sizeof(p->szNetworkAddress), a_szNetworkAddress);
  Text(p->szDevicefilename, sizeof(p->szDevicefilename), a_szDevicefilename);
  Text(p->szDeviceType, sizeof(p->szDeviceType), a_szDeviceType);
  Text(p->szFlatbedIntegrated, sizeof(p->szFlatbedIntegrated), a_szFlatbedIntegrated);
  if (a_bSimDefault & 0xFF) p->bSimDefault = uint8_t(a_bSimDefault);
  if (a_lPnp) p->lPnp = a_lPnp;
  if (a_bMonitorCache & 0xFF) p->bMonitorCache = uint8_t(a_bMonitorCache);
  Text(p->szDeviceFriendlyName, sizeof(p->szDeviceFriendlyName), a_szDeviceFriendlyName);
  Text(p->szFolder, sizeof(p->szFolder), a_szFolder);
  Text(p->szMfg, sizeof(p->szMfg), a_szMfg);
  Text(p->szMdl, sizeof(p->szMdl), a_szMdl);
  if (a_bInUse & 0xFF) p->bInUse = uint8_t(a_bInUse);
  if (a_bFound & 0xFF) p->bFound = uint8_t(a_bFound);
  Text(p->szDirectory, sizeof(p->szDirectory), a_szDirectory);
  Text(p->szResourceModelName, sizeof(p->szResourceModelName), a_szResourceModelName);
  Text(p->szResourceDeviceType, sizeof(p->szResourceDeviceType), a_szResourceDeviceType);
  Text(p->szResourceDeviceFilename, sizeof(p->szResourceDeviceFilename), a_szResourceDeviceFilename);
  if (a_lAdapterIndex) p->lAdapterIndex = a_lAdapterIndex;
  Text(p->szDnsSuffix, sizeof(p->szDnsSuffix), a_szDnsSuffix);
  Text(p->szAdapterDescription, sizeof(p->szAdapterDescription), a_szAdapterDescription);
  Text(p->szNicFriendlyName, sizeof(p->szNicFriendlyName), a_szNicFriendlyName);
  Text(p->szNicGuid, sizeof(p->szNicGuid), a_szNicGuid);
  if (a_posusbssid && a_posusbssid->szSsidHex[0] != '\0' && a_posusbssid != &p->osusbssid) {
    p->osusbssid = *a_posusbssid;
  }
  Text(p->szSsidAdhoc, sizeof(p->szSsidAdhoc), a_szSsidAdhoc);
  if (a_lMtu) p->lMtu = a_lMtu;
  Text(p->szIpdns, sizeof(p->szIpdns), a_szIpdns);
  Text(p->szIpv4, sizeof(p->szIpv4), a_szIpv4);
  Text(p->szIpv6, sizeof(p->szIpv6), a_szIpv6);
  if (a_pabIpv4 && a_pabIpv4[0] != 0) memmove(p->abIpv4, a_pabIpv4, sizeof(p->abIpv4));
  if (a_pabIpv6 && a_pabIpv6[0] != 0) memmove(p->abIpv6, a_pabIpv6, sizeof(p->abIpv6));
  Text(p->szLockPortIn, sizeof(p->szLockPortIn), a_szLockPortIn);
  Text(p->szLockPortOut, sizeof(p->szLockPortOut), a_szLockPortOut);
  Text(p->szEventPortIn, sizeof(p->szEventPortIn), a_szEventPortIn);
  Text(p->szService, sizeof(p->szService), a_szService);
  if (a_lTtl) p->lTtl = a_lTtl;
  Text(p->szHost, sizeof(p->szHost), a_szHost);
  Text(p->szMdnsName, sizeof(p->szMdnsName), a_szMdnsName);
  if (a_u16Priority & 0xFFFF) p->u16Priority = uint16_t(a_u16Priority);
  if (a_u16Weight & 0xFFFF) p->u16Weight = uint16_t(a_u16Weight);
  if (Has(a_szNetSerialNumber) && Fits(a_szNetSerialNumber, sizeof(p->szNetSerialNumber))) {
    SStrCpy(p->szNetSerialNumber, sizeof(p->szNetSerialNumber), a_szNetSerialNumber);
    SStrCpy(p->szSerialNumber, sizeof(p->szSerialNumber), p->szNetSerialNumber);
  }
  if (a_acTxt && a_acTxt[0] != '\0') memmove(p->acTxt, a_acTxt, sizeof(p->acTxt));
  if (a_bStaticipOnline & 0xFF) p->bStaticipOnline = uint8_t(a_bStaticipOnline);
  if (a_lTls) p->lTls = a_lTls;
  if (a_lMdnsNeeded) p->lMdnsNeeded = a_lMdnsNeeded;
  if (a_lRevision) p->lRevision = a_lRevision;
  if (Has(a_szUsbSerialNumber) && Fits(a_szUsbSerialNumber, sizeof(p->szUsbSerialNumber))) {
    SStrCpy(p->szUsbSerialNumber, sizeof(p->szUsbSerialNumber), a_szUsbSerialNumber);
    SStrCpy(p->szSerialNumber, sizeof(p->szSerialNumber), p->szUsbSerialNumber);
  }
  Text(p->szMinimumSerialNumber, sizeof(p->szMinimumSerialNumber), a_szMinimumSerialNumber);
  Text(p->szMaximumSerialNumber, sizeof(p->szMaximumSerialNumber), a_szMaximumSerialNumber);
  if (a_u64DnsAnswerTime) p->u64DnsAnswerTime = a_u64DnsAnswerTime;
  return true;
}

bool COsDeviceList::Update(OsUsbFind* a_posusbfindDst, const OsUsbFind* a_posusbfindSrc) {
  if (a_posusbfindSrc == nullptr) {
    OSLOG(OS_LOG_ERROR, "null argument...");
    return false;
  }
  // A copy, so that a source that is the destination (or overlaps it) reads
  // the values it had before the merge began.
  static_assert(sizeof(OsUsbFind) < 8192, "the record is copied on the stack");
  OsUsbFind s = *a_posusbfindSrc;
  return UpdateFields(a_posusbfindDst, s.eosusbwire, s.szGroup, s.szModelName, s.szSerialNumber, s.sizetMaxChunkSize,
                      s.posusbinfo, s.eosusbversion, s.lVid, s.lPid, s.ab1394, s.eosusbconnection, s.szNetworkAddress,
                      s.szDevicefilename, s.szDeviceType, s.szFlatbedIntegrated, s.bSimDefault, s.lPnp, s.bMonitorCache,
                      s.szDeviceFriendlyName, s.szFolder, s.szMfg, s.szMdl, s.bInUse, s.bFound, s.szDirectory,
                      s.szResourceModelName, s.szResourceDeviceType, s.szResourceDeviceFilename, s.lAdapterIndex,
                      s.szDnsSuffix, s.szAdapterDescription, s.szNicFriendlyName, s.szNicGuid, &s.osusbssid,
                      s.szSsidAdhoc, s.lMtu, s.szIpdns, s.szIpv4, s.szIpv6, s.abIpv4, s.abIpv6, s.szLockPortIn,
                      s.szLockPortOut, s.szEventPortIn, s.szService, s.lTtl, s.szHost, s.szMdnsName, s.u16Priority,
                      s.u16Weight, s.szNetSerialNumber, s.acTxt, s.bStaticipOnline, s.lTls, s.lMdnsNeeded, s.lRevision,
                      s.szUsbSerialNumber, s.szMinimumSerialNumber, s.szMaximumSerialNumber, s.u64DnsAnswerTime);
}

void COsDeviceList::SetSurpriseRemoval(OsUsbFind* a_posusbfind, bool a_bPending) {
  if (a_posusbfind == nullptr) {
    OSLOG(OS_LOG_ERROR, "a_posusbfind is null");
    return;
  }
  if (a_bPending && a_posusbfind->eosusbwire == OS_USBPIPE_STATICIP) {
    OSLOG(OS_LOG_ERROR, "Denied attempt to set surprise removal on staticip...");
    return;
  }
  a_posusbfind->bSurprisePending = a_bPending ? 1 : 0;
  if (!a_bPending) {
    a_posusbfind->lSurpriseCountdown =
        g_poscfg ? int32_t(strtol(g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_FORCENETSURPRISECOUNTDOWN),
                                  OsCfgGetEndPointer(), 0))
                 : 0;
  }
}

bool COsDeviceList::SurpriseRemovalCheck(OsUsbFind* a_posusbfind, bool* a_pbDeferred) {
  if (a_pbDeferred) *a_pbDeferred = false;
  if (a_posusbfind == nullptr || !a_posusbfind->bSurprisePending) return false;
  if (a_posusbfind->lSurpriseCountdown <= 0) return true;
  a_posusbfind->bSurprisePending = 0;
  a_posusbfind->lSurpriseCountdown -= 1;
  if (a_pbDeferred) *a_pbDeferred = true;
  return false;
}

void OsUsbDumpDevice(const char* a_szTitle, const OsUsbFind* a_posusbfind) {
  if (g_poslog == nullptr || !g_poslog->GetDebug() || a_posusbfind == nullptr) return;
  const OsUsbFind* p = a_posusbfind;
  const char* szTitle = a_szTitle ? a_szTitle : "";
  const char* szWire = OsUsbWireName(p->eosusbwire);
  OSTRACE(OS_LOG_TRACE, "*** %s ***", szTitle);
  OSTRACE(OS_LOG_TRACE, "eosusbwire.................................%s %d", szWire, int(p->bMonitorCache));
  OSTRACE(OS_LOG_TRACE, "Mdns/Service/Host..........................<%s> <%s> <%s>", p->szMdnsName, p->szService,
          p->szHost);
  OSTRACE(OS_LOG_TRACE, "DeviceFriendly/Friendly....................<%s>", p->szDeviceFriendlyName);
  OSTRACE(OS_LOG_TRACE, "Group/Type/Integrated......................<%s> <%s> <%s>", p->szGroup, p->szDeviceType,
          p->szFlatbedIntegrated);
  OSTRACE(OS_LOG_TRACE, "Mfg/Mdl....................................<%s> <%s>", p->szMfg, p->szMdl);
  OSTRACE(OS_LOG_TRACE, "Model/Folder/Directory.....................<%s> <%s> <%s>", p->szModelName, p->szFolder,
          p->szDirectory);
  OSTRACE(OS_LOG_TRACE, "Serial/USB Serial/Net Serial/Minimum.......<%s> <%s> <%s> <%s> <%s>", p->szSerialNumber,
          p->szUsbSerialNumber, p->szNetSerialNumber, p->szMinimumSerialNumber, p->szMaximumSerialNumber);
  OSTRACE(OS_LOG_TRACE, "Version/VID/PID/Rev........................0x%x 0x%04x 0x%04x 0x%04x", p->eosusbversion,
          p->lVid, p->lPid, p->lRevision);
  OSTRACE(OS_LOG_TRACE, "Adapter/IPv4/IPv6/LockIn/LockOut/EventIn...%d <%s>/<%s> <%s>/<%s>/<%s>", p->lAdapterIndex,
          p->szIpv4, p->szIpv6, p->szLockPortIn, p->szLockPortOut, p->szEventPortIn);
  OSTRACE(OS_LOG_TRACE, "Suffix/Description/Friendly/MTU............<%s> <%s> <%s> %d", p->szDnsSuffix,
          p->szAdapterDescription, p->szNicFriendlyName, p->lMtu);
  OSTRACE(OS_LOG_TRACE, "SSID/SSIDHEX...............................<%s> <%s>", p->osusbssid.szSsid,
          p->osusbssid.szSsidHex);
  OSTRACE(OS_LOG_TRACE, "Priority/Weight/TTL........................%d %d %d", int(p->u16Priority), int(p->u16Weight),
          int(p->lTtl));
  OSTRACE(OS_LOG_TRACE, "Resource (flatbed).........................<%s> <%s> <%s>", p->szResourceModelName,
          p->szResourceDeviceType, p->szResourceDeviceFilename);
  // The TXT strings end at an empty one, or at the end of the block.
  size_t sizeAt = 0;
  while (sizeAt < sizeof(p->acTxt) && p->acTxt[sizeAt] != '\0') {
    const size_t sizeLen = strnlen(p->acTxt + sizeAt, sizeof(p->acTxt) - sizeAt);
    OSTRACE(OS_LOG_TRACE, "Text.......................................%.*s", int(sizeLen), p->acTxt + sizeAt);
    sizeAt += sizeLen + 1;
  }

  if (g_poscfg == nullptr || strstr(g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_APPLICATION), "tavtxt") == nullptr)
    return;
  std::printf(
      "\r\n*** %s ***\r\neosusbwire..............................%s\r\nMdns/Service/Host.......................<%s> "
      "<%s> <%s>\r\nDeviceFriendly..........................<%s>\r\nGroup/Type/Integrated...................<%s> "
      "<%s> <%s>\r\nMfg/Mdl.................................<%s> <%s>\r\nModel/Folder/Directory..................<%s> "
      "<%s> <%s>\r\nSerial/USB Serial/Net SN/Min SN/Max.....<%s> <%s> <%s> <%s> "
      "<%s>\r\nVersion/VID/PID/Rev.....................0x%x 0x%04x 0x%04x "
      "0x%04x\r\nAdapter/IPv4/IPv6/LockIn/LockOut........%u <%s> <%s> <%s> "
      "<%s>\r\nSuffix/Description/Friendly/MTU.........<%s> <%s> <%s> "
      "%u\r\nSSID/SSIDHEX............................<%s> <%s>\r\nPriority/Weight/TTL.....................%u %u "
      "%u\r\nResource (flatbed)......................<%s> <%s> <%s>\r\n",
      szTitle, szWire, p->szMdnsName, p->szService, p->szHost, p->szDeviceFriendlyName, p->szGroup, p->szDeviceType,
      p->szFlatbedIntegrated, p->szMfg, p->szMdl, p->szModelName, p->szFolder, p->szDirectory, p->szSerialNumber,
      p->szUsbSerialNumber, p->szNetSerialNumber, p->szMinimumSerialNumber, p->szMaximumSerialNumber, p->eosusbversion,
      p->lVid, p->lPid, p->lRevision, unsigned(p->lAdapterIndex), p->szIpv4, p->szIpv6, p->szLockPortIn,
      p->szLockPortOut, p->szDnsSuffix, p->szAdapterDescription, p->szNicFriendlyName, unsigned(p->lMtu),
      p->osusbssid.szSsid, p->osusbssid.szSsidHex, unsigned(p->u16Priority), unsigned(p->u16Weight), unsigned(p->lTtl),
      p->szResourceModelName, p->szResourceDeviceType, p->szResourceDeviceFilename);
  sizeAt = 0;
  while (sizeAt < sizeof(p->acTxt) && p->acTxt[sizeAt] != '\0') {
    const size_t sizeLen = strnlen(p->acTxt + sizeAt, sizeof(p->acTxt) - sizeAt);
    std::printf("Text....................................%.*s\r\n", int(sizeLen), p->acTxt + sizeAt);
    sizeAt += sizeLen + 1;
  }
  std::fflush(stdout);
}
