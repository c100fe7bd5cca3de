/*
 * Turns a scanner's JSON status answer into an OsWebApiStatus, then into an array of OsUsbFind
 * entries, then into the text of a <devicelist>. Load fills the status through one key table;
 * BuildOsUsbFindArray makes USB, Ethernet, Wi-Fi and static-address entries from it, merged with
 * what the device list knows; CreateDeviceList writes the records as XML and strips empty
 * elements. The usual order is Load, BuildOsUsbFindArray, CreateDeviceList, the same status being
 * passed to all three. The methods share no state of their own: everything passes through
 * arguments, and the list is unlocked after each use.
 */
#include "os_cosusbhttp.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "internal/device/cosdevicelist_impl.h"

#include "internal/core/cosstring_case.h"
#include "os_coscfgprofile.h"
#include "os_cosdevicelist.h"
#include "os_cosencode.h"
#include "os_cosjson.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosstring.h"
#include "os_cosusb.h"
#include "os_cosxmltext.h"

namespace {

// Entries of the find array, indexed by wire.
constexpr size_t kFindArrayEntries = 17;

// The two models whose network interface is reached without TLS below the
// strict security level.
constexpr uint32_t kTlsOffVid = 0x3a5e;
constexpr uint32_t kTlsOffPidA = 0x0a01;
constexpr uint32_t kTlsOffPidB = 0x0a02;

// Bounds both the raw JSON value and its decoded form, so a text value has room for 511 characters
// and its NUL.
constexpr size_t kValueSize = 512;
// EmptyElements and WriteOne get the work buffer as a bare pointer and assume this size, so any
// buffer handed to them must be at least this large.
constexpr size_t kWorkSize = 4096;

// Decides how ReadKey converts a value and how many bytes it writes: the two number kinds copy
// four bytes whatever the field's width, so they may only be paired with 32-bit fields. Text is
// URL-decoded and bounded by the width.
enum class Kind { kDecimal, kHex, kText };

// One row of the table: the JSON name below the answer's object, the conversion, and where in
// OsWebApiStatus the result goes.
struct Key {
  const char* szName;
  Kind kind;
  size_t sizeOffset;
  size_t sizeWidth;
};

// Takes offset and width from the field itself, so reordering or resizing OsWebApiStatus needs no
// change in the table.
#define OS_WEBAPI_KEY(name, kind, field) \
  { name, kind, offsetof(OsWebApiStatus, field), sizeof(OsWebApiStatus::field) }

// The order of the rows matters: the older answer is read by position through kStatusFirst and
// kStatusCount. A row added or removed before "Vid" has to move kStatusFirst too.
const Key kaSystemStatus[] = {
    OS_WEBAPI_KEY("USB_HOST_CONNECTED", Kind::kDecimal, lUsbHostConnected),
    OS_WEBAPI_KEY("ETH0_CARRIER_DETECTED", Kind::kDecimal, lEthCarrierDetected),
    OS_WEBAPI_KEY("ETH0_IP_ADDRESS", Kind::kText, szEthIpAddress),
    OS_WEBAPI_KEY("WIFI_IP_ADDRESS", Kind::kText, szWifiIpAddress),
    OS_WEBAPI_KEY("ETH0_NETMASK", Kind::kText, szEthNetmask),
    OS_WEBAPI_KEY("WIFI_NETMASK", Kind::kText, szWifiNetmask),
    OS_WEBAPI_KEY("ETH0_MAC_ADDRESS", Kind::kText, szEthMacAddress),
    OS_WEBAPI_KEY("WIFI_MAC_ADDRESS", Kind::kText, szWifiMacAddress),
    OS_WEBAPI_KEY("WIFI_SIGNAL_STRENGTH", Kind::kDecimal, lWifiSignalStrength),
    OS_WEBAPI_KEY("WIFI_LINK_QUALITY", Kind::kDecimal, lWifiLinkQuality),
    OS_WEBAPI_KEY("WIFI_BITRATE", Kind::kText, szWifiBitrate),
    OS_WEBAPI_KEY("WIFI_ESSID", Kind::kText, szWifiEssid),
    OS_WEBAPI_KEY("LOW_POWER_MODE", Kind::kDecimal, lLowPowerMode),
    OS_WEBAPI_KEY("FLATBED_CONNECTED", Kind::kDecimal, lFlatbedConnected),
    OS_WEBAPI_KEY("SW_UPDATE_STATUS", Kind::kText, szSwUpdateStatus),
    OS_WEBAPI_KEY("WIFI_MODE", Kind::kText, szWifiMode),
    OS_WEBAPI_KEY("ETH0_IP_MODE", Kind::kText, szEthIpMode),
    OS_WEBAPI_KEY("WIFI_STA_IP_MODE", Kind::kText, szWifiStaIpMode),
    OS_WEBAPI_KEY("UserMode", Kind::kText, szUserMode),
    OS_WEBAPI_KEY("HCC_ENABLE_SSL", Kind::kText, szHccEnableSsl),
    // From here the eight the older "Status" answer holds as well.
    OS_WEBAPI_KEY("Vid", Kind::kHex, u32Vid),
    OS_WEBAPI_KEY("Pid", Kind::kHex, u32Pid),
    OS_WEBAPI_KEY("Mfg", Kind::kText, szMfg),
    OS_WEBAPI_KEY("Mdl", Kind::kText, szMdl),
    OS_WEBAPI_KEY("DisplayName", Kind::kText, szDisplayName),
    OS_WEBAPI_KEY("HostName", Kind::kText, szHostName),
    OS_WEBAPI_KEY("SerialNum", Kind::kText, szSerialNum),
    OS_WEBAPI_KEY("PlatformVersion", Kind::kText, szPlatformVersion),
    OS_WEBAPI_KEY("OCPGraphicFormat", Kind::kText, szOcpGraphicFormat),
    OS_WEBAPI_KEY("OCPGraphicWidth", Kind::kText, szOcpGraphicWidth),
    OS_WEBAPI_KEY("OCPGraphicHeight", Kind::kText, szOcpGraphicHeight),
};

#undef OS_WEBAPI_KEY

// The older answer knows only who the scanner is.
constexpr size_t kStatusFirst = 20;
// Rows 20 to 27, "Vid" to "PlatformVersion"; the three graphic rows after them are read for
// "SystemStatus" alone.
constexpr size_t kStatusCount = 8;

// Looks the value up by a dotted path, such as "SystemStatus.Vid", and writes it at the row's
// offset in the status. A key that is not there is handled as an empty string, so a missing
// decimal stores 0 over whatever the field held.
void ReadKey(COsJson* a_posjson, const char* a_szObject, const Key& a_key, OsWebApiStatus* a_p) {
  char szPath[128];
  SStrPrintf(szPath, sizeof(szPath), "%s.%s", a_szObject, a_key.szName);
  char szValue[kValueSize] = {};
  const bool bHave = a_posjson->Get(szPath, szValue, sizeof(szValue), nullptr, true, nullptr);
  if (!bHave) szValue[0] = '\0';
  uint8_t* pb = reinterpret_cast<uint8_t*>(a_p) + a_key.sizeOffset;
  switch (a_key.kind) {
    // strtol stops at the first character that is no digit, so "72%" gives 72 and text without a
    // leading number gives 0.
    case Kind::kDecimal: {
      const int32_t i = int32_t(strtol(szValue, nullptr, 10));
      memcpy(pb, &i, sizeof(i));
      break;
    }
    case Kind::kHex: {
      const uint32_t u = SStrHexToU32(szValue);
      memcpy(pb, &u, sizeof(u));
      break;
    }
    case Kind::kText: {
      // Decoding goes to a local buffer first, so a value that cannot be decoded leaves the field
      // as it was.
      char szDecoded[kValueSize] = {};
      size_t sizeDecoded = 0;
      if (OsMemUrlDecode(reinterpret_cast<uint8_t*>(szDecoded), sizeof(szDecoded) - 1, &sizeDecoded, szValue,
                         strlen(szValue)) != OS_STS_SUCCESS)
        break;
      // The clamp keeps the terminator inside the buffer whatever count the decoder reports. The
      // copy below is all or nothing: a 16-byte field takes up to 15 characters, and a longer text
      // leaves the field unchanged instead of being cut.
      szDecoded[sizeDecoded < sizeof(szDecoded) ? sizeDecoded : sizeof(szDecoded) - 1] = '\0';
      // A decoded NUL ends the text where it stands.
      if (strlen(szDecoded) < a_key.sizeWidth) SStrCpy(reinterpret_cast<char*>(pb), a_key.sizeWidth, szDecoded);
      break;
    }
  }
}

// Needs u32Vid and u32Pid from a loaded status; at security level 2 or above the answer is false
// for every model.
bool TlsOffModel(const OsWebApiStatus* a_p) {
  return OsCfgGetTlsSecurityLevel() < 2 && a_p->u32Vid == kTlsOffVid &&
         (a_p->u32Pid == kTlsOffPidA || a_p->u32Pid == kTlsOffPidB);
}

// Copies what the list knows of the entry into it.
void UpdateFromList(COsDeviceList* a_posdevicelist, OsUsbFind* a_posusbfind, const char* a_szTrace) {
  if (a_posdevicelist == nullptr) return;
  // The entry found belongs to the list, so it is copied before Unlock. Unlock is called whether
  // or not Find had a match; a return added in between would skip it.
  OsUsbFind* p =
      a_posdevicelist->Find("COsWebApi::BuildOsUsbFindArray", __FILE__, __LINE__, a_posusbfind, false, false);
  if (p != nullptr) {
    if (a_szTrace) OSTRACE(OS_LOG_TRACE, "%s", a_szTrace);
    COsDeviceList::Update(a_posusbfind, p);
  }
  a_posdevicelist->Unlock();
}

// Fills the part common to the Ethernet and Wi-Fi entries. The caller makes sure that the host
// name is not empty, as the mDNS name is built from it: "scan1" gives "scan1._scanner._tcp.local".
void NetworkEntry(const OsWebApiStatus* a_p, EOSUSBWIRE a_eosusbwire, OsUsbFind* a_posusbfind) {
  a_posusbfind->eosusbwire = a_eosusbwire;
  a_posusbfind->lVid = a_p->u32Vid;
  a_posusbfind->lPid = a_p->u32Pid;
  a_posusbfind->bInUse = 1;
  SStrPrintf(a_posusbfind->szMdnsName, sizeof(a_posusbfind->szMdnsName), "%s._scanner._tcp.local", a_p->szHostName);
  SStrCpy(a_posusbfind->szHost, sizeof(a_posusbfind->szHost), a_p->szHostName);
  SStrCpy(a_posusbfind->szSerialNumber, sizeof(a_posusbfind->szSerialNumber), a_p->szSerialNum);
  SStrCpy(a_posusbfind->szNetSerialNumber, sizeof(a_posusbfind->szNetSerialNumber), a_p->szSerialNum);
}

// The TLS rule, then a DNS name of the scanner on the adapters of its wire
// that resolves to the address; true when one was found.
bool SearchDnsName(const OsWebApiStatus* a_p, EOSUSBWIRE a_eosusbwire, const char* a_szAddress,
                   OsUsbFind* a_posusbfind) {
  // Set before the lookup because the lookup is given lTls; it stays set when no name is found.
  if (TlsOffModel(a_p)) a_posusbfind->lTls = 1;
  char szName[256] = {};
  if (OsUsbFindHostNameByAdapter(a_p->szHostName, a_eosusbwire, a_szAddress, szName, sizeof(szName),
                                 a_posusbfind->lTls) != OS_STS_SUCCESS ||
      szName[0] == '\0')
    return false;
  // Written on success alone, so a failed search leaves the entry's szIpdns untouched.
  SStrCpy(a_posusbfind->szIpdns, sizeof(a_posusbfind->szIpdns), szName);
  return true;
}

// The comparison ignores case and takes whole words: "static" matches "STATIC", while an empty
// string matches none of the words used here.
bool IsOneOf(const char* a_sz, const char* const* a_aszWords, size_t a_sizeWords) {
  for (size_t i = 0; i < a_sizeWords; i++)
    if (cosstring::CompareNoCase(a_sz, a_aszWords[i]) == 0) return true;
  return false;
}

// The lines must match to the last tab and line end; an element indented differently stays in the
// text.
void RemoveAll(char* a_sz, size_t a_size, const char* const* a_aszLines, size_t a_sizeLines) {
  for (size_t i = 0; i < a_sizeLines; i++) SStrReplace(a_sz, a_size, a_aszLines[i], "", true);
}

// Appends one record's text after a tab when the list text ends a line.
void Append(char* a_szText, size_t a_sizeText, const char* a_szDevice) {
  // The list text starts out ending in a tab, so the first record needs none; after a record that
  // ends in a line end, the next one gets its tab here.
  const size_t size = strlen(a_szText);
  if (size > 0 && a_szText[size - 1] == '\n') SStrCat(a_szText, a_sizeText, "\t");
  SStrCat(a_szText, a_sizeText, a_szDevice);
}

// Sets each named element of the record's text to "".
void EmptyElements(char* a_szWork, const char* const* a_aszNames, size_t a_sizeNames) {
  // The element stays, with empty content; dropping its whole line is left to RemoveAll, which has
  // to run afterwards.
  for (size_t i = 0; i < a_sizeNames; i++) {
    char szOpen[64], szClose[64];
    SStrPrintf(szOpen, sizeof(szOpen), "<%s>", a_aszNames[i]);
    SStrPrintf(szClose, sizeof(szClose), "</%s>", a_aszNames[i]);
    OsXmlSetTagData(a_szWork, kWorkSize, szOpen, szClose, "");
  }
}

// Has the device list class write a single entry into the work buffer, replacing the previous
// record; false means the buffer must not be used for this entry.
bool WriteOne(const OsUsbFind* a_posusbfind, char* a_szWork) {
  return COsDeviceList::CreateDeviceList(nullptr, false, a_posusbfind, a_szWork, kWorkSize, nullptr, false, true,
                                         nullptr, false, false, false) != nullptr;
}

}  // namespace

// True does not prove that anything was read: with no text or no status it returns true at once
// and leaves the status as it is, even when clearing was asked for. False means that memory or
// parsing failed.
bool COsWebApi::Load(const char* a_szJson, OsWebApiStatus* a_poswebapistatus, bool a_bClear) {
  if (a_szJson == nullptr || a_szJson[0] == '\0' || a_poswebapistatus == nullptr) return true;
  // Clearing comes before parsing, so a text that fails to parse leaves a zeroed status. Without
  // clearing, fields that the answer does not cover keep their earlier values.
  if (a_bClear) memset(a_poswebapistatus, 0, sizeof(*a_poswebapistatus));
  COsJson* posjson = OsMemNew(COsJson);
  if (posjson == nullptr) {
    OSLOG(OS_LOG_ERROR, "OsMemNew failed...");
    return false;
  }
  if (!posjson->Load(a_szJson, nullptr, false)) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> Load failed...<%s>", a_szJson);
    OsMemDelete(posjson);
    return false;
  }
  // The kind of answer is told by searching the raw text, not the parsed tree, so the word
  // anywhere in it selects the full table.
  if (strstr(a_szJson, "SystemStatus") != nullptr) {
    for (const Key& key : kaSystemStatus) ReadKey(posjson, "SystemStatus", key, a_poswebapistatus);
  } else {
    for (size_t i = kStatusFirst; i < kStatusFirst + kStatusCount; i++)
      ReadKey(posjson, "Status", kaSystemStatus[i], a_poswebapistatus);
  }
  OsMemDelete(posjson);
  return true;
}

// The caller owns the returned array and frees it with OsMemFree. NULL means that allocation
// failed; a NULL status gives an array of zeroed entries. The device list may be NULL, and then
// the entries hold what the status and the DNS lookups supply.
OsUsbFind* COsWebApi::BuildOsUsbFindArray(const OsWebApiStatus* a_poswebapistatus, COsDeviceList* a_posdevicelist,
                                          const char* a_szStaticIpName) {
  const size_t sizeArray = sizeof(OsUsbFind) * kFindArrayEntries;
  OsUsbFind* a = static_cast<OsUsbFind*>(
      OsMemAlloc(sizeArray, __FILE__, __LINE__, OS_LOG_MEM, true, "COsWebApi::BuildOsUsbFindArray"));
  if (a == nullptr) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> OsMemAlloc failed...");
    return nullptr;
  }
  memset(a, 0, sizeArray);
  if (a_poswebapistatus == nullptr) return a;
  const OsWebApiStatus* s = a_poswebapistatus;
  OSTRACE(OS_LOG_TRACE, "usbpnp>>> iUsbHostConnected is <%d>", s->lUsbHostConnected);

  // The USB entry is made whatever lUsbHostConnected says; that value is just traced.
  OsUsbFind* pUsb = &a[OS_USBWIRE_USB];
  pUsb->eosusbwire = OS_USBWIRE_USB;
  pUsb->lVid = s->u32Vid;
  pUsb->lPid = s->u32Pid;
  pUsb->bInUse = 1;
  // Nothing else here sets the USB entry's szFolder, so this is where the folder that
  // CreateDeviceList later compares can come from.
  UpdateFromList(a_posdevicelist, pUsb, nullptr);

  OsUsbFind* pEth = &a[OS_USBWIRE_ETHER];
  OsUsbFind* pWifi = &a[OS_USBWIRE_WIFI];
  // Without a host name both network entries stay zeroed, and with their lVid at 0 no static entry
  // is made below either.
  if (s->szHostName[0]) {
    OSTRACE(OS_LOG_TRACE, "usbpnp>>> iEth0CarrierDetected is <%d>", s->lEthCarrierDetected);
    NetworkEntry(s, OS_USBWIRE_ETHER, pEth);
    static const char* const kaszEthNoMdns[] = {"OFF", "STATIC"};
    // 2 asks for mDNS, 1 does without it. "DHCP" or an empty mode gives 2, "static" gives 1; a DNS
    // name found for the address then turns 2 into 1.
    pEth->lMdnsNeeded = IsOneOf(s->szEthIpMode, kaszEthNoMdns, 2) ? 1 : 2;
    if (s->szEthIpAddress[0] && SearchDnsName(s, OS_USBWIRE_ETHER, s->szEthIpAddress, pEth)) pEth->lMdnsNeeded = 1;
    UpdateFromList(a_posdevicelist, pEth, nullptr);

    OSTRACE(OS_LOG_TRACE, "usbpnp>>> szWifiMode is <%s>", s->szWifiMode);
    NetworkEntry(s, OS_USBWIRE_WIFI, pWifi);
    if (s->szWifiMode[0]) {
      static const char* const kaszWifiNoMdns[] = {"OFF", "AP", "STATIC"};
      pWifi->lMdnsNeeded = IsOneOf(s->szWifiMode, kaszWifiNoMdns, 3) ? 1 : 2;
    } else {
      // The addresses a scanner gives itself as its own access point.
      static const char* const kaszOwnAp[] = {"10.0.0.1", "172.16.0.1", "192.168.0.1"};
      bool bOwnAp = false;
      for (const char* sz : kaszOwnAp) bOwnAp = bOwnAp || strcmp(s->szWifiIpAddress, sz) == 0;
      pWifi->lMdnsNeeded = s->szWifiEssid[0] && !bOwnAp ? 2 : 1;
    }
    if (s->szWifiIpAddress[0] && SearchDnsName(s, OS_USBWIRE_WIFI, s->szWifiIpAddress, pWifi)) pWifi->lMdnsNeeded = 1;
    UpdateFromList(a_posdevicelist, pWifi, nullptr);
  }

  const OsUsbFind* pFrom = nullptr;
  EOSUSBWIRE eosusbwireFrom = OS_USBWIRE_UNDEFINED;
  // Ethernet wins when both wires have an address. The vendor and product ids are checked in the
  // entry, not in the status, because the entry stays zeroed when there was no host name.
  if (s->szEthIpAddress[0] && pEth->lVid && pEth->lPid) {
    pFrom = pEth;
    eosusbwireFrom = OS_USBWIRE_ETHER;
  } else if (s->szWifiIpAddress[0] && pWifi->lVid && pWifi->lPid) {
    pFrom = pWifi;
    eosusbwireFrom = OS_USBWIRE_WIFI;
  }
  if (pFrom != nullptr) {
    // The copy is taken after the source entry was merged with the list, so it inherits that data
    // too; the wire has to be set again afterwards because the copy overwrites it.
    OsUsbFind* pStatic = &a[OS_USBPIPE_STATICIP];
    *pStatic = *pFrom;
    pStatic->eosusbwire = OS_USBPIPE_STATICIP;
    pStatic->bInUse = 1;
    const char* szStaticIpName = a_szStaticIpName ? a_szStaticIpName : "";
    if (szStaticIpName[0]) SStrCpy(pStatic->szIpdns, sizeof(pStatic->szIpdns), szStaticIpName);
    // True when the entry is named by its bare IPv4 address; then a DNS name that resolves to it
    // is looked for, and the caller's name is put back if there is none. A caller's name that
    // differs from szIpv4 is kept as given. szIpv4 is not set from the status, so without list
    // data this step is skipped.
    if (pStatic->szIpv4[0] && strcmp(pStatic->szIpv4, pStatic->szIpdns) == 0) {
      if (TlsOffModel(s)) pStatic->lTls = 1;
      char szName[256] = {};
      // Searches the adapters of the wire the entry was copied from, since the entry's own wire is
      // now the static one.
      if (OsUsbFindHostNameByAdapter(s->szHostName, eosusbwireFrom, pStatic->szIpv4, szName, sizeof(szName),
                                     pStatic->lTls) == OS_STS_SUCCESS &&
          szName[0])
        SStrCpy(pStatic->szIpdns, sizeof(pStatic->szIpdns), szName);
      else
        SStrCpy(pStatic->szIpdns, sizeof(pStatic->szIpdns), szStaticIpName);
    }
    SStrCpy(pStatic->szHost, sizeof(pStatic->szHost), s->szHostName);
    UpdateFromList(a_posdevicelist, pStatic,
                   eosusbwireFrom == OS_USBWIRE_ETHER ? "usbpnp>>> going with static ether..."
                                                      : "usbpnp>>> going with static wifi...");
  }
  return a;
}

// The caller owns the returned text and frees it with OsMemFree; NULL means that allocation
// failed. Each argument may be NULL: without the array no records are written, without the list no
// USB records, and without the status the TLS and address corrections are left out.
char* COsWebApi::CreateDeviceList(const OsWebApiStatus* a_poswebapistatus, OsUsbFind* a_posusbfindArray,
                                  COsDeviceList* a_posdevicelist) {
  char* szText = static_cast<char*>(
      OsMemAlloc(OS_DEVICELIST_TEXTSIZE, __FILE__, __LINE__, OS_LOG_MEM, true, "COsWebApi::CreateDeviceList"));
  char* szWork = static_cast<char*>(OsMemAlloc(kWorkSize, __FILE__, __LINE__, OS_LOG_MEM, true, "CreateDeviceList"));
  // Either allocation may have succeeded alone, so each is checked and freed by itself.
  if (szText == nullptr || szWork == nullptr) {
    OSLOG(OS_LOG_ERROR, "OsMemAlloc failed...");
    if (szText) OsMemFree(szText, __FILE__, __LINE__, OS_LOG_MEM, true);
    if (szWork) OsMemFree(szWork, __FILE__, __LINE__, OS_LOG_MEM, true);
    return nullptr;
  }
  memset(szText, 0, OS_DEVICELIST_TEXTSIZE);
  SStrCpy(szText, OS_DEVICELIST_TEXTSIZE, "<devicelist>\r\n\t");

  // Whole lines, in CDATA and plain form, because a record may carry an empty element either way.
  static const char* const kaszUsbEmpty[] = {
      "\t\t\t<serialnumber><![CDATA[]]></serialnumber>\r\n",
      "\t\t\t<devicefilename><![CDATA[]]></devicefilename>\r\n",
      "\t\t\t<speed><![CDATA[0x0]]></speed>\r\n",
      "\t\t\t<serialnumber></serialnumber>\r\n",
      "\t\t\t<devicefilename></devicefilename>\r\n",
      "\t\t\t<speed>0x0</speed>\r\n",
  };
  if (a_posusbfindArray != nullptr && a_posdevicelist != nullptr) {
    const OsUsbFind* pUsb = nullptr;
    // Index 0 is skipped, and the search ends at the first USB entry.
    for (size_t i = 1; i < kFindArrayEntries && pUsb == nullptr; i++)
      if (a_posusbfindArray[i].eosusbwire == OS_USBWIRE_USB) pUsb = &a_posusbfindArray[i];
    if (pUsb != nullptr) {
      // USB records come from the device list, not from the array: each listed USB entry with the
      // same folder is written, so one scanner may give several records. The loop body must not
      // return, as Unlock follows the loop.
      for (OsUsbFind* p = a_posdevicelist->GetFirst("COsWebApi::CreateDeviceList", __FILE__, __LINE__, true); p;
           p = a_posdevicelist->GetNext(p)) {
        if (p->eosusbwire != OS_USBWIRE_USB || strcmp(p->szFolder, pUsb->szFolder) != 0) continue;
        // An entry that cannot be written is left out and the others still follow.
        if (!WriteOne(p, szWork)) continue;
        RemoveAll(szWork, kWorkSize, kaszUsbEmpty, sizeof(kaszUsbEmpty) / sizeof(kaszUsbEmpty[0]));
        Append(szText, OS_DEVICELIST_TEXTSIZE, szWork);
      }
      a_posdevicelist->Unlock();
    }
  }

  static const char* const kaszNetEmpty[] = {
      "\t\t\t<serialnumber><![CDATA[]]></serialnumber>\r\n",
      "\t\t\t<devicefilename></devicefilename>\r\n",
      "\t\t\t<speed><![CDATA[0x0]]></speed>\r\n",
      "\t\t\t<nicfriendlyname></nicfriendlyname>\r\n",
      "\t\t\t<nicfriendlyname><![CDATA[]]></nicfriendlyname>\r\n",
      "\t\t\t<nicguid></nicguid>\r\n",
      "\t\t\t<ipdns><![CDATA[]]></ipdns>\r\n",
      "\t\t\t<ipv4></ipv4>\r\n",
      "\t\t\t<ipv4><![CDATA[]]></ipv4>\r\n",
      "\t\t\t<adapterindex></adapterindex>\r\n",
      "\t\t\t<lockportin></lockportin>\r\n",
      "\t\t\t<lockportout></lockportout>\r\n",
      "\t\t\t<eventportin></eventportin>\r\n",
      "\t\t\t<ssidname><![CDATA[]]></ssidname>\r\n",
      "\t\t\t<ssidnamehex><![CDATA[]]></ssidnamehex>\r\n",
      "\t\t\t<ssidadhoc><![CDATA[]]></ssidadhoc>\r\n",
      "\t\t\t<mdnsname></mdnsname>\r\n",
      "\t\t\t<simdefault></simdefault>\r\n",
  };
  const OsWebApiStatus* s = a_poswebapistatus;
  for (size_t i = 1; a_posusbfindArray != nullptr && i < kFindArrayEntries; i++) {
    const OsUsbFind* p = &a_posusbfindArray[i];
    // USB was dealt with above from the list; writing the array's entry too would repeat it.
    if (p->eosusbwire == OS_USBWIRE_UNDEFINED || p->eosusbwire == OS_USBWIRE_USB) continue;
    if (!WriteOne(p, szWork)) continue;
    // The scanner's own setting overrides the record's: "ON" gives "on", any other non-empty value
    // gives "off", and an empty one leaves the element as written.
    if (s != nullptr && s->szHccEnableSsl[0])
      OsXmlSetTagData(szWork, kWorkSize, "<tls>", "</tls>",
                      cosstring::CompareNoCase(s->szHccEnableSsl, "on") == 0 ? "on" : "off");
    if (i == OS_USBPIPE_STATICIP) {
      // Ethernet before Wi-Fi, the same preference by which BuildOsUsbFindArray picks the static
      // entry's source.
      const char* szAddress = s == nullptr ? "" : s->szEthIpAddress[0] ? s->szEthIpAddress : s->szWifiIpAddress;
      if (szAddress[0]) {
        // The address is the scanner's word: it must not end its CDATA section.
        std::string strAddress;
        cosdevicelist::AppendXmlSafe(&strAddress, szAddress, true);
        const std::string strIpdns = "<ipdns><![CDATA[" + strAddress + "]]></ipdns>";
        const std::string strIpv4 = "<ipv4><![CDATA[" + strAddress + "]]></ipv4>";
        // Matches empty elements in both spellings, so a name or address already in the record is
        // kept. This must precede RemoveAll, which would delete the empty lines.
        SStrReplace(szWork, kWorkSize, "<ipdns></ipdns>", strIpdns.c_str(), true);
        SStrReplace(szWork, kWorkSize, "<ipv4></ipv4>", strIpv4.c_str(), true);
        SStrReplace(szWork, kWorkSize, "<ipdns><![CDATA[]]></ipdns>", strIpdns.c_str(), true);
        SStrReplace(szWork, kWorkSize, "<ipv4><![CDATA[]]></ipv4>", strIpv4.c_str(), true);
      }
    } else if (i == OS_USBWIRE_WIFI && s != nullptr && strstr(s->szWifiMode, "AP") != nullptr) {
      // The test is case-sensitive and finds "AP" anywhere in the mode. An access-point record is
      // marked and loses fewer elements than the ordinary one below; its ssidname and ipv4, for
      // example, stay.
      OsXmlSetTagData(szWork, kWorkSize, "<ssidadhoc>", "</ssidadhoc>", "true");
      static const char* const kaszAdhocEmpty[] = {"adapterindex", "mdnsname", "lockportin", "lockportout",
                                                   "eventportin"};
      EmptyElements(szWork, kaszAdhocEmpty, sizeof(kaszAdhocEmpty) / sizeof(kaszAdhocEmpty[0]));
    } else {
      // Ordinary network records lose their adapter, port, SSID and IPv4 details here, while host
      // and DNS names are left alone.
      static const char* const kaszEmpty[] = {"ssidadhoc",  "devicefilename", "adapterindex", "nicfriendlyname",
                                              "nicguid",    "ssidname",       "ssidnamehex",  "ipv4",
                                              "lockportin", "lockportout",    "eventportin",  "simdefault"};
      EmptyElements(szWork, kaszEmpty, sizeof(kaszEmpty) / sizeof(kaszEmpty[0]));
    }
    // Runs after every change to the record, so that elements emptied just above can go together
    // with those written empty.
    RemoveAll(szWork, kWorkSize, kaszNetEmpty, sizeof(kaszNetEmpty) / sizeof(kaszNetEmpty[0]));
    Append(szText, OS_DEVICELIST_TEXTSIZE, szWork);
  }

  SStrCat(szText, OS_DEVICELIST_TEXTSIZE, "</devicelist>");
  // Drops the tab left in front of the closing tag: with no records,
  // "<devicelist>\r\n\t</devicelist>" becomes "<devicelist>\r\n</devicelist>".
  SStrReplace(szText, OS_DEVICELIST_TEXTSIZE, "\t</devicelist>", "</devicelist>", true);
  OsMemFree(szWork, __FILE__, __LINE__, OS_LOG_MEM, true);
  return szText;
}
