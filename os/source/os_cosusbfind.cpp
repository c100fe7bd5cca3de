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

// The position in the table is the wire's numeric value, so a name inserted out of place would
// mislabel the wires after it. The last entry doubles as the answer for numbers beyond the table
// and has to stay last.
const char* const kaszWireNames[] = {"OS_USBWIRE_UNDEFINED", "OS_USBWIRE_USB", "OS_USBWIRE_ETHER", "OS_USBWIRE_3",
                                     "OS_USBWIRE_WIFI",      "OS_USBWIRE_5",   "OS_USBWIRE_6",     "OS_USBWIRE_7",
                                     "OS_USBPIPE_1394",      "OS_USBPIPE_9",   "OS_USBPIPE_10",    "OS_USBPIPE_11",
                                     "OS_USBPIPE_12",        "OS_USBPIPE_13",  "OS_USBPIPE_14",    "OS_USBPIPE_15",
                                     "OS_USBPIPE_STATICIP",  "OS_USBPIPE_LAST"};

// The value of a hexadecimal digit pair, stopping at the first other
// character (so "4g" is 4 and "g4" is 0).
uint8_t HexPairValue(const char* a_sz) {
  // At most two digits are taken, so the sum cannot pass 255 and the narrowing at the end loses
  // nothing.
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
    // "4f" gives 4 first, then 4 * 16 + 15 = 79.
    u32 = u32 * 16 + u32Digit;
  }
  return uint8_t(u32);
}

// Builds the raw, text and hex forms from the same bytes. The caller must have checked that a_size
// is at most 32: that fills abSsid exactly and leaves one place for the NUL in szSsid and in
// szSsidHex. The source must not lie inside the block, because the block is cleared before the
// bytes are read.
void FillFromBytes(OsUsbSsid* a_posusbssid, const uint8_t* a_pb, size_t a_size) {
  memset(a_posusbssid, 0, sizeof(*a_posusbssid));
  a_posusbssid->bSsidLength = uint8_t(a_size);
  for (size_t ii = 0; ii < a_size; ++ii) {
    a_posusbssid->abSsid[ii] = a_pb[ii];
    a_posusbssid->szSsid[ii] = char(a_pb[ii]);
    // Appending works because the memset left the hex text empty. The width of two keeps a leading
    // zero, so byte 0x0a adds "0a" and the digit pairs stay aligned with the bytes.
    SStrCatf(a_posusbssid->szSsidHex, sizeof(a_posusbssid->szSsidHex), "%02x", unsigned(a_pb[ii]));
  }
}

}  // namespace

// The table has 18 entries, so u32Last is 17: wire 8 gives "OS_USBPIPE_1394", while 17 and 200
// both give "OS_USBPIPE_LAST".
const char* OsUsbWireName(uint32_t a_u32Wire) {
  const uint32_t u32Last = sizeof(kaszWireNames) / sizeof(kaszWireNames[0]) - 1;
  return kaszWireNames[a_u32Wire < u32Last ? a_u32Wire : u32Last];
}

// Checks a local copy before it touches the block, which is how a false return leaves the block
// unchanged. An empty text is accepted and gives a name of length 0. The hex text keeps the
// caller's letter case, whereas the other two converters write lower case.
bool OsUsbSsidFromHex(OsUsbSsid* a_posusbssid, const char* a_szHex) {
  if (a_posusbssid == nullptr || a_szHex == nullptr) return false;
  // A text that does not fit the buffer is too big as well: it must not
  // empty the record it was meant for.
  char szHex[128];
  // The strlen test runs only when the copy fitted. 64 digits are 32 bytes, the most that abSsid
  // holds.
  if (SStrCpy(szHex, sizeof(szHex), a_szHex) != 0 || strlen(szHex) > 64) {
    OSLOG(OS_LOG_ERROR, "usb>>> ssid is too big...<%.64s>", a_szHex);
    return false;
  }
  const size_t sizeDigits = strlen(szHex);
  if (sizeDigits % 2 != 0) {
    OSLOG(OS_LOG_ERROR, "usb>>> odd number of hexits, that can't be right...<%s> %d", szHex, int(sizeDigits));
    return false;
  }
  // The zero fill also supplies the terminators of szSsid and szSsidHex; the loop below writes
  // none.
  memset(a_posusbssid, 0, sizeof(*a_posusbssid));
  // "4f53" has 4 digits, so the length is 2, the bytes are 0x4f and 0x53 and the text is "OS".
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

// The limit of 32 counts bytes, not letters: a UTF-8 letter of two bytes uses up two of them. An
// empty text gives a name of length 0.
bool OsUsbSsidFromText(OsUsbSsid* a_posusbssid, const char* a_szText) {
  if (a_posusbssid == nullptr || a_szText == nullptr) return false;
  char szName[64];
  if (SStrCpy(szName, sizeof(szName), a_szText) != 0 || strlen(szName) > 32) {
    OSLOG(OS_LOG_ERROR, "usb>>> ssid is too big...<%.64s>", a_szText);
    return false;
  }
  // szName is a copy, so the text may be the block's own szSsid, which the fill clears first.
  FillFromBytes(a_posusbssid, reinterpret_cast<const uint8_t*>(szName), strlen(szName));
  return true;
}

// Takes a length because a name may contain zero bytes. Unlike the two text forms it refuses an
// empty name, and a_pbBytes must not point into the block.
bool OsUsbSsidFromBytes(OsUsbSsid* a_posusbssid, const uint8_t* a_pbBytes, size_t a_sizeBytes) {
  if (a_posusbssid == nullptr || a_pbBytes == nullptr || a_sizeBytes == 0) return false;
  if (a_sizeBytes > 32) {
    // The bytes need no terminator: the precision stops the print at 32, and more than 32 are
    // present here.
    OSLOG(OS_LOG_ERROR, "usb>>> ssid is too big...<%.32s>", reinterpret_cast<const char*>(a_pbBytes));
    return false;
  }
  FillFromBytes(a_posusbssid, a_pbBytes, a_sizeBytes);
  return true;
}

// Hands the record field by field to UpdateFields. The surprise-removal flag, its countdown and
// u64LastSeen are not passed on, and a field added to OsUsbFind takes part in the merge only once
// it is listed here too.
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

// Marks a device as possibly gone or withdraws the mark. Only the withdrawal reloads the
// countdown; while marks keep coming, SurpriseRemovalCheck uses up what is left of it.
void COsDeviceList::SetSurpriseRemoval(OsUsbFind* a_posusbfind, bool a_bPending) {
  if (a_posusbfind == nullptr) {
    OSLOG(OS_LOG_ERROR, "a_posusbfind is null");
    return;
  }
  // A static-IP entry can have its mark cleared but not set.
  if (a_bPending && a_posusbfind->eosusbwire == OS_USBPIPE_STATICIP) {
    OSLOG(OS_LOG_ERROR, "Denied attempt to set surprise removal on staticip...");
    return;
  }
  a_posusbfind->bSurprisePending = a_bPending ? 1 : 0;
  if (!a_bPending) {
    // Base 0 lets the setting be decimal, hexadecimal with 0x, or octal with a leading 0, so "010"
    // means 8.
    a_posusbfind->lSurpriseCountdown =
        g_poscfg ? int32_t(strtol(g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_FORCENETSURPRISECOUNTDOWN),
                                  OsCfgGetEndPointer(), 0))
                 : 0;
  }
}

// True means the removal is to be carried out now. With a countdown of 2, the first two marked
// checks return false with a_pbDeferred set and leave 1 and then 0; the third returns true and
// leaves the mark standing.
bool COsDeviceList::SurpriseRemovalCheck(OsUsbFind* a_posusbfind, bool* a_pbDeferred) {
  if (a_pbDeferred) *a_pbDeferred = false;
  if (a_posusbfind == nullptr || !a_posusbfind->bSurprisePending) return false;
  if (a_posusbfind->lSurpriseCountdown <= 0) return true;
  // Clearing the mark means that the next count needs a new SetSurpriseRemoval(true); otherwise
  // repeated checks would run the countdown out on a single report.
  a_posusbfind->bSurprisePending = 0;
  a_posusbfind->lSurpriseCountdown -= 1;
  if (a_pbDeferred) *a_pbDeferred = true;
  return false;
}

// The log's debug state gates the console output as well, so without it neither is written.
void OsUsbDumpDevice(const char* a_szTitle, const OsUsbFind* a_posusbfind) {
  if (g_poslog == nullptr || !g_poslog->GetDebug() || a_posusbfind == nullptr) return;
  const OsUsbFind* p = a_posusbfind;
  const char* szTitle = a_szTitle ? a_szTitle : "";
  const char* szWire = OsUsbWireName(p->eosusbwire);
  OSTRACE(OS_LOG_TRACE, "*** %s ***", szTitle);
  // The number after the wire name is the monitor cache flag, not the wire's value.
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
    // The length is bounded by what is left of the block. For "ty=A", "note=B" and an empty string
    // the offsets are 0, 5 and 12, and the byte at 12 ends the loop.
    const size_t sizeLen = strnlen(p->acTxt + sizeAt, sizeof(p->acTxt) - sizeAt);
    OSTRACE(OS_LOG_TRACE, "Text.......................................%.*s", int(sizeLen), p->acTxt + sizeAt);
    // A last string that fills the block without a NUL puts the offset one past the end, which the
    // loop's first test catches before anything is read.
    sizeAt += sizeLen + 1;
  }

  // A substring test: an application name that merely contains "tavtxt" turns the console output
  // on.
  if (g_poscfg == nullptr || strstr(g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_APPLICATION), "tavtxt") == nullptr)
    return;
  // One format string serves the whole block, so the arguments must keep its order. The adapter
  // index is printed unsigned here but signed in the log: -1 shows as 4294967295.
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
  // The log loop left the offset at the end of the strings, so it has to start over for the
  // console.
  sizeAt = 0;
  while (sizeAt < sizeof(p->acTxt) && p->acTxt[sizeAt] != '\0') {
    const size_t sizeLen = strnlen(p->acTxt + sizeAt, sizeof(p->acTxt) - sizeAt);
    std::printf("Text....................................%.*s\r\n", int(sizeLen), p->acTxt + sizeAt);
    sizeAt += sizeLen + 1;
  }
  // Redirected output is buffered; flushing hands the dump on before the program continues.
  std::fflush(stdout);
}
