// The device-list reader: a template binds every element of the vocabulary to
// an exported handler, and the handlers fill the list's current record until
// </device> completes it.
#include <cstdlib>
#include <cstring>

#include "internal/device/cosdevicelist_impl.h"
#include "os_cosdevicelist.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosstring.h"
#include "os_cosxml.h"

// The family that shares its driver library with others; the build names it.
#ifndef OS_DEVICE_SHARED_FAMILY_FOLDER
#define OS_DEVICE_SHARED_FAMILY_FOLDER ""
#endif

namespace {

// Turns device-list XML, taken from a driver library or passed in, into OsUsbFind records. A load
// first looks for this exact text and skips the parse when it is absent. Otherwise the XML object
// matches the document against the template and calls the handlers, which share one current
// record, m_osusbfind: entering a device clears it, the child elements fill it, and leaving the
// device checks it and passes it to LinkCreate. ParseDeviceList does this with a temporary list
// and copies the linked records into an array. Handlers act as elements arrive, so the order of
// elements in a document can matter.
constexpr char kszServiceGate[] = "<vmscannerservice>true</vmscannerservice>";

// The argument becomes part of the handler name: "Ether" with the vid line gives
// EnterDevicelistDeviceEtherVid, the name OS_DL_COMMON(Ether) builds by token pasting further
// down. The names here are plain string contents, so the compiler does not notice when the two
// sides drift apart.
#define OS_DL_NET(w)                                           \
  "\t\t\t<vid enter='this.EnterDevicelistDevice" w             \
  "Vid'></vid>\n"                                              \
  "\t\t\t<pid enter='this.EnterDevicelistDevice" w             \
  "Pid'></pid>\n"                                              \
  "\t\t\t<mfg enter='this.EnterDevicelistDevice" w             \
  "Mfg'></mfg>\n"                                              \
  "\t\t\t<mdl enter='this.EnterDevicelistDevice" w             \
  "Mdl'></mdl>\n"                                              \
  "\t\t\t<serialnumber enter='this.EnterDevicelistDevice" w    \
  "Serialnumber'></serialnumber>\n"                            \
  "\t\t\t<nicfriendlyname enter='this.EnterDevicelistDevice" w \
  "Nicfriendlyname'></nicfriendlyname>\n"                      \
  "\t\t\t<nicguid enter='this.EnterDevicelistDevice" w "Nicguid'></nicguid>\n"
// Kept apart from OS_DL_NET because the wifi block places its three ssid elements between the two
// halves.
#define OS_DL_NETTAIL(w)                                    \
  "\t\t\t<ipv4 enter='this.EnterDevicelistDevice" w         \
  "Ipv4'></ipv4>\n"                                         \
  "\t\t\t<mdnsname enter='this.EnterDevicelistDevice" w     \
  "Mdnsname'></mdnsname>\n"                                 \
  "\t\t\t<adapterindex enter='this.EnterDevicelistDevice" w \
  "Adapterindex'></adapterindex>\n"                         \
  "\t\t\t<lockportout enter='this.EnterDevicelistDevice" w  \
  "Lockportout'></lockportout>\n"                           \
  "\t\t\t<lockportin enter='this.EnterDevicelistDevice" w   \
  "Lockportin'></lockportin>\n"                             \
  "\t\t\t<eventportin enter='this.EnterDevicelistDevice" w  \
  "Eventportin'></eventportin>\n"                           \
  "\t\t\t<tls enter='this.EnterDevicelistDevice" w          \
  "Tls'></tls>\n"                                           \
  "\t\t\t<mdnsneeded enter='this.EnterDevicelistDevice" w "Mdnsneeded'></mdnsneeded>\n"

// Each enter or exit value is the object name "this", registered in LoadDeviceConfig, followed by
// a handler of COsDeviceList. A new element needs a line here and a handler of the same name. The
// nesting counts too: vid under usb and vid under ether are bound to different handlers, although
// both fill lVid.
const char kszTemplate[] =
    "<devicelist enter='this.EnterDevicelist' exit='this.ExitDevicelist'>\n"
    "\t<device enter='this.EnterDevicelistDevice' exit='this.ExitDevicelistDevice'>\n"
    "\t\t<pnp enter='this.EnterDevicelistDevicePnp'></pnp>\n"
    "\t\t<group enter='this.EnterDevicelistDeviceGroup'></group>\n"
    "\t\t<devicetype enter='this.EnterDevicelistDeviceDevicetype'></devicetype>\n"
    "\t\t<model enter='this.EnterDevicelistDeviceModel'></model>\n"
    "\t\t<devicefriendlyname enter='this.EnterDevicelistDeviceDevicefriendlyname'></devicefriendlyname>\n"
    "\t\t<flatbedintegrated enter='this.EnterDevicelistDeviceFlatbedintegrated'></flatbedintegrated>\n"
    "\t\t<folder enter='this.EnterDevicelistDeviceFolder'></folder>\n"
    "\t\t<minimumserialnumber enter='this.EnterDevicelistDeviceMinimumserialnumber'></minimumserialnumber>\n"
    "\t\t<maximumserialnumber enter='this.EnterDevicelistDeviceMaximumserialnumber'></maximumserialnumber>\n"
    "\t\t<devicefilename enter='this.EnterDevicelistDeviceDevicefilename'></devicefilename>\n"
    "\t\t<mdnsname enter='this.EnterDevicelistDeviceMdnsname'></mdnsname>\n"
    "\t\t<simdefault enter='this.EnterDevicelistDeviceSimdefault'></simdefault>\n"
    "\t\t<usb enter='this.EnterDevicelistDeviceUsb' exit='this.ExitDevicelistDeviceUsb'>\n"
    "\t\t\t<vid enter='this.EnterDevicelistDeviceUsbVid'></vid>\n"
    "\t\t\t<pid enter='this.EnterDevicelistDeviceUsbPid'></pid>\n"
    "\t\t\t<mfg enter='this.EnterDevicelistDeviceUsbMfg'></mfg>\n"
    "\t\t\t<mdl enter='this.EnterDevicelistDeviceUsbMdl'></mdl>\n"
    "\t\t\t<serialnumber enter='this.EnterDevicelistDeviceUsbSerialnumber'></serialnumber>\n"
    "\t\t\t<devicefilename enter='this.EnterDevicelistDeviceUsbDevicefilename'></devicefilename>\n"
    "\t\t\t<speed enter='this.EnterDevicelistDeviceUsbSpeed'></speed>\n"
    "\t\t</usb>\n"
    "\t\t<ether enter='this.EnterDevicelistDeviceEther' exit='this.ExitDevicelistDeviceEther'>\n" OS_DL_NET(
        "Ether") OS_DL_NETTAIL("Ether")
    "\t\t</ether>\n"
    "\t\t<wifi enter='this.EnterDevicelistDeviceWifi' exit='this.ExitDevicelistDeviceWifi'>\n" OS_DL_NET("Wifi")
    "\t\t\t<ssidname enter='this.EnterDevicelistDeviceWifiSsidname'></ssidname>\n"
    "\t\t\t<ssidnamehex enter='this.EnterDevicelistDeviceWifiSsidnamehex'></ssidnamehex>\n"
    "\t\t\t<ssidadhoc enter='this.EnterDevicelistDeviceWifiSsidadhoc'></ssidadhoc>\n" OS_DL_NETTAIL("Wifi")
    "\t\t</wifi>\n"
    "\t\t<staticip enter='this.EnterDevicelistDeviceStaticip' exit='this.ExitDevicelistDeviceStaticip'>\n"
    "\t\t\t<vid enter='this.EnterDevicelistDeviceStaticipVid'></vid>\n"
    "\t\t\t<pid enter='this.EnterDevicelistDeviceStaticipPid'></pid>\n"
    "\t\t\t<mfg enter='this.EnterDevicelistDeviceStaticipMfg'></mfg>\n"
    "\t\t\t<mdl enter='this.EnterDevicelistDeviceStaticipMdl'></mdl>\n"
    "\t\t\t<serialnumber enter='this.EnterDevicelistDeviceStaticipSerialnumber'></serialnumber>\n"
    "\t\t\t<hostname enter='this.EnterDevicelistDeviceStaticipHostname'></hostname>\n"
    "\t\t\t<ipdns enter='this.EnterDevicelistDeviceStaticipIpdns'></ipdns>\n"
    "\t\t\t<ipv4 enter='this.EnterDevicelistDeviceStaticipIpv4'></ipv4>\n"
    "\t\t\t<lockportout enter='this.EnterDevicelistDeviceStaticipLockportout'></lockportout>\n"
    "\t\t\t<lockportin enter='this.EnterDevicelistDeviceStaticipLockportin'></lockportin>\n"
    "\t\t\t<eventportin enter='this.EnterDevicelistDeviceStaticipEventportin'></eventportin>\n"
    "\t\t\t<tls enter='this.EnterDevicelistDeviceStaticipTls'></tls>\n"
    "\t\t</staticip>\n"
    "\t</device>\n"
    "</devicelist>";

// Longest element text any field takes (acTxt is never read).
constexpr size_t kTextMax = 512;

}  // namespace

namespace cosdevicelist {

// Copies the element's text to a_szOut, as it stands for CDATA and with entities decoded
// otherwise. The first byte is written unconditionally, so a_sizeOut must be at least 1. An
// element without data counts as success with an empty text.
bool ElementText(OsXmlCallback* a_posxmlcallback, char* a_szOut, size_t a_sizeOut) {
  a_szOut[0] = '\0';
  const char* szData = a_posxmlcallback->szData;
  if (szData == nullptr) return true;
  int32_t lOffset = 0, lSize = 0;
  bool bCdata = false;
  // The look-back reads nine bytes before szData, so it is made just when the node's data offset
  // shows that at least nine bytes of the document precede the text. If the offset cannot be had,
  // the text is treated as ordinary text.
  if (a_posxmlcallback->posxml && a_posxmlcallback->posxml->NodeGetDataOffset(&lOffset, &lSize) == OS_STS_SUCCESS &&
      lOffset >= 9) {
    // The CDATA opening marker is nine characters long and would stand directly before the text.
    bCdata = memcmp(szData - 9, "<![CDATA[", 9) == 0;
  }
  // Entities have no meaning inside CDATA, so "a&amp;b" keeps all its characters there, while as
  // ordinary text it becomes "a&b".
  if (bCdata) return SStrCpy(a_szOut, a_sizeOut, szData) == 0;
  size_t sizeOut = 0;
  for (const char* sz = szData; *sz;) {
    char ch = *sz;
    // One input character is taken unless an entity matches below, so a stray ampersand or an
    // unknown entity passes through unchanged.
    size_t sizeTake = 1;
    if (ch == '&') {
      static const struct {
        const char* sz;
        char ch;
      } kaentity[] = {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
      // Decoding is a single pass: after a match the loop moves beyond the whole entity and does
      // not look at the result again. "&amp;lt;" therefore becomes "&lt;" and not "<".
      for (const auto& e : kaentity) {
        if (strncmp(sz, e.sz, strlen(e.sz)) == 0) {
          ch = e.ch;
          sizeTake = strlen(e.sz);
          break;
        }
      }
      // Reached when no named entity matched. Reading sz[2] stays within the string, because sz[1]
      // is '#' and so the terminator comes later.
      if (sizeTake == 1 && sz[1] == '#') {
        char* szEnd = nullptr;
        const bool bHex = sz[2] == 'x' || sz[2] == 'X';
        // The digits start after "&#" or "&#x". For "&#65;" the value is 65 and szEnd is at index
        // 4, so five characters are taken and 'A' is stored; "&#x41;" gives the same letter from
        // six.
        const unsigned long ul = strtoul(sz + (bHex ? 3 : 2), &szEnd, bHex ? 16 : 10);
        // Values from 1 to 127 are decoded, because the result goes into a single char and a zero
        // would end the string early. "&#233;" fails the test and is copied as its six characters.
        if (szEnd && *szEnd == ';' && ul > 0 && ul < 0x80) {
          ch = char(ul);
          sizeTake = size_t(szEnd - sz) + 1;
        }
      }
    }
    // One byte is kept for the terminator: a 512-byte buffer takes 511 characters, and the next
    // one empties the output and fails. Callers therefore do not see a shortened text from this
    // loop.
    if (sizeOut + 1 >= a_sizeOut) {
      a_szOut[0] = '\0';
      return false;
    }
    a_szOut[sizeOut++] = ch;
    sz += sizeTake;
  }
  a_szOut[sizeOut] = '\0';
  return true;
}

}  // namespace cosdevicelist

namespace {

using cosdevicelist::ElementText;

// The element's text into a field; a text longer than the field leaves it
// empty.
void TextField(OsXmlCallback* a_posxmlcallback, char* a_szField, size_t a_sizeField) {
  // Decoding goes through a buffer of kTextMax bytes because the length that counts for the field
  // is that of the decoded text: "&amp;" takes five characters in the document and one in the
  // field.
  char szText[kTextMax];
  if (!ElementText(a_posxmlcallback, szText, sizeof(szText)) || SStrCpy(a_szField, a_sizeField, szText) != 0)
    a_szField[0] = '\0';
}

// Usable where both a_posxmlcallback and p are in scope, which OS_DL_HANDLER arranges for its
// bodies. The member must be a char array, since sizeof of a pointer would give the wrong bound. A
// nested member such as osusbssid.szSsid works as well.
#define FIELD(name) TextField(a_posxmlcallback, p->name, sizeof(p->name))

}  // namespace

namespace {

// Keeps the low 16 bits, so a parsed value of 0x12345 is stored as 0x2345.
uint32_t Hex16(OsXmlCallback* a_posxmlcallback) {
  char sz[kTextMax];
  ElementText(a_posxmlcallback, sz, sizeof(sz));
  return SStrHexToU32(sz) & 0xFFFF;
}

// The index of the text among the words (1 for the first), 0 for none.
int32_t Word(OsXmlCallback* a_posxmlcallback, const char* a_sz1, const char* a_sz2, const char* a_sz3 = nullptr) {
  // The position of a word in the argument list is the number stored in the record, and the
  // writer's TlsWord and MdnsNeededWord turn those numbers back into words. Reordering the
  // arguments of a call would change the meaning of the stored values. The comparison is exact,
  // including case and surrounding blanks.
  char sz[kTextMax];
  ElementText(a_posxmlcallback, sz, sizeof(sz));
  if (a_sz1 && strcmp(sz, a_sz1) == 0) return 1;
  if (a_sz2 && strcmp(sz, a_sz2) == 0) return 2;
  if (a_sz3 && strcmp(sz, a_sz3) == 0) return 3;
  return 0;
}

// The same text goes into both address fields, decoded separately for each, so one that is too
// long for its field is emptied without affecting the other.
void Ipv4(OsXmlCallback* a_posxmlcallback, OsUsbFind* p) {
  FIELD(szIpv4);
  FIELD(szNetworkAddress);
}

// A static-IP entry with a DNS name connects to what the name resolves to
// now; the stored address is the fall-back when it does not resolve.
void StaticIpv4(OsXmlCallback* a_posxmlcallback, OsUsbFind* p) {
  // The choice rests on szIpdns at the moment the ipv4 element arrives, so ipdns has to come first
  // in the document. The writer emits them in that order; with the order reversed, the stored
  // address would be used without a lookup.
  if (p->szIpdns[0] == '\0') {
    Ipv4(a_posxmlcallback, p);
    return;
  }
  char szAddress[32] = {};
  // Resolve returns 1 for an address, 0 when the name does not resolve and -1 when no resolver
  // could be created. With -1 the address fields keep what they held, which is empty after the
  // clearing at the start of the device unless an earlier ipv4 element filled them.
  const int i = cosdevicelist::Resolve(nullptr, p->szIpdns, szAddress, sizeof(szAddress));
  if (i < 0) return;
  if (i == 0) {
    OSTRACE(OS_LOG_TRACE, "QueryA failed...<%s>", p->szIpdns);
    Ipv4(a_posxmlcallback, p);
    return;
  }
  SStrCpy(p->szIpv4, sizeof(p->szIpv4), szAddress);
  SStrCpy(p->szNetworkAddress, sizeof(p->szNetworkAddress), szAddress);
}

// Stores 1 for off, 2 for on and 3 for try; 0 means that the text was none of these.
void Tls(OsXmlCallback* a_posxmlcallback, OsUsbFind* p) { p->lTls = Word(a_posxmlcallback, "off", "on", "try"); }

// Stores 1 for false and 2 for true. Any other text gives 0, which the writer shows as
// "undefined", and that word reads back as 0 again.
void MdnsNeeded(OsXmlCallback* a_posxmlcallback, OsUsbFind* p) {
  p->lMdnsNeeded = Word(a_posxmlcallback, "false", "true");
}

// strtol returns 0 when the text does not start with a number, so an empty element gives index 0.
void AdapterIndex(OsXmlCallback* a_posxmlcallback, OsUsbFind* p) {
  char sz[kTextMax];
  ElementText(a_posxmlcallback, sz, sizeof(sz));
  p->lAdapterIndex = int32_t(strtol(sz, nullptr, 10));
}

}  // namespace

// Defines one handler: it recovers the list from pvObject and runs the body with p at the current
// record. A body is a macro argument, so a comma in it must stand inside parentheses; "int a, b;"
// would split it in two. A body may return early with a status. Otherwise the handler reports
// success, also for a null callback or object, and an unusable value does not stop the parse.
#define OS_DL_HANDLER(name, body)                                                                              \
  EOSSTS COsDeviceList::COsDeviceList_##name(OsXmlCallback* a_posxmlcallback) {                                \
    COsDeviceList* pos = a_posxmlcallback ? static_cast<COsDeviceList*>(a_posxmlcallback->pvObject) : nullptr; \
    if (pos != nullptr) {                                                                                      \
      OsUsbFind* p = &pos->m_osusbfind;                                                                        \
      (void)p;                                                                                                 \
      body;                                                                                                    \
    }                                                                                                          \
    return OS_STS_SUCCESS;                                                                                     \
  }

// Entering a device zeroes the whole record, so nothing carries over from the device before.
// Leaving it drops a record without a wire, group or device type. The group and devicetype
// handlers store known words alone, so a device with an unknown word there, and no valid one, is
// dropped as well. bInUse is set before LinkCreate, which lets readers of the records tell them
// from zeroed ones. For the network name, the hex form is converted in preference to the text
// form.
OS_DL_HANDLER(EnterDevicelist, {})
OS_DL_HANDLER(ExitDevicelist, {})
OS_DL_HANDLER(EnterDevicelistDevice, memset(p, 0, sizeof(*p)))
OS_DL_HANDLER(ExitDevicelistDevice, {
  if (p->eosusbwire == 0 || p->szGroup[0] == '\0' || p->szDeviceType[0] == '\0') return OS_STS_SUCCESS;
  p->bInUse = 1;
  // A name that does not convert keeps the block that was read.
  OsUsbSsid osusbssid = p->osusbssid;
  if (p->osusbssid.szSsidHex[0] ? OsUsbSsidFromHex(&osusbssid, p->osusbssid.szSsidHex)
                                : OsUsbSsidFromText(&osusbssid, p->osusbssid.szSsid))
    p->osusbssid = osusbssid;
  if (!pos->LinkCreate(p)) OSLOG(OS_LOG_ERROR, "LinkCreate failed...");
})
OS_DL_HANDLER(EnterDevicelistDevicePnp, {
  const int32_t l = Word(a_posxmlcallback, "added", "removed");
  if (l) p->lPnp = l;
})
OS_DL_HANDLER(EnterDevicelistDeviceGroup, {
  char sz[kTextMax];
  ElementText(a_posxmlcallback, sz, sizeof(sz));
  if (strcmp(sz, "models") == 0 || strcmp(sz, "flatbed") == 0)
    SStrCpy(p->szGroup, sizeof(p->szGroup), sz);
  else
    OSTRACE(OS_LOG_TRACE, "usbpnp>>> error unrecognized group...<%s>", sz);
})
OS_DL_HANDLER(EnterDevicelistDeviceDevicetype, {
  char sz[kTextMax];
  ElementText(a_posxmlcallback, sz, sizeof(sz));
  if (strcmp(sz, "adf") == 0 || strcmp(sz, "flatbedaccessory") == 0 || strcmp(sz, "flatbedintegrated") == 0)
    SStrCpy(p->szDeviceType, sizeof(p->szDeviceType), sz);
  else
    OSTRACE(OS_LOG_TRACE, "usbpnp>>> error unrecognized devicetype...<%s>", sz);
})
OS_DL_HANDLER(EnterDevicelistDeviceModel, FIELD(szModelName))
OS_DL_HANDLER(EnterDevicelistDeviceDevicefriendlyname, FIELD(szDeviceFriendlyName))
OS_DL_HANDLER(EnterDevicelistDeviceFlatbedintegrated, FIELD(szFlatbedIntegrated))
OS_DL_HANDLER(EnterDevicelistDeviceFolder, FIELD(szFolder))
OS_DL_HANDLER(EnterDevicelistDeviceMinimumserialnumber, FIELD(szMinimumSerialNumber))
OS_DL_HANDLER(EnterDevicelistDeviceMaximumserialnumber, FIELD(szMaximumSerialNumber))
OS_DL_HANDLER(EnterDevicelistDeviceDevicefilename, FIELD(szDevicefilename))
OS_DL_HANDLER(EnterDevicelistDeviceMdnsname, FIELD(szMdnsName))
OS_DL_HANDLER(EnterDevicelistDeviceSimdefault, p->bSimDefault = Word(a_posxmlcallback, "true", nullptr) == 1)

// The children every wire has.
#define OS_DL_COMMON(w)                                                           \
  OS_DL_HANDLER(ExitDevicelistDevice##w, {})                                      \
  OS_DL_HANDLER(EnterDevicelistDevice##w##Vid, p->lVid = Hex16(a_posxmlcallback)) \
  OS_DL_HANDLER(EnterDevicelistDevice##w##Pid, p->lPid = Hex16(a_posxmlcallback)) \
  OS_DL_HANDLER(EnterDevicelistDevice##w##Mfg, FIELD(szMfg))                      \
  OS_DL_HANDLER(EnterDevicelistDevice##w##Mdl, FIELD(szMdl))                      \
  OS_DL_HANDLER(EnterDevicelistDevice##w##Serialnumber, FIELD(szSerialNumber))
#define OS_DL_PORTS(w)                                                       \
  OS_DL_HANDLER(EnterDevicelistDevice##w##Lockportout, FIELD(szLockPortOut)) \
  OS_DL_HANDLER(EnterDevicelistDevice##w##Lockportin, FIELD(szLockPortIn))   \
  OS_DL_HANDLER(EnterDevicelistDevice##w##Eventportin, FIELD(szEventPortIn)) \
  OS_DL_HANDLER(EnterDevicelistDevice##w##Tls, Tls(a_posxmlcallback, p))
#define OS_DL_NETWORK(w)                                                                   \
  OS_DL_HANDLER(EnterDevicelistDevice##w##Nicfriendlyname, FIELD(szNicFriendlyName))       \
  OS_DL_HANDLER(EnterDevicelistDevice##w##Nicguid, FIELD(szNicGuid))                       \
  OS_DL_HANDLER(EnterDevicelistDevice##w##Ipv4, Ipv4(a_posxmlcallback, p))                 \
  OS_DL_HANDLER(EnterDevicelistDevice##w##Mdnsname, FIELD(szMdnsName))                     \
  OS_DL_HANDLER(EnterDevicelistDevice##w##Adapterindex, AdapterIndex(a_posxmlcallback, p)) \
  OS_DL_HANDLER(EnterDevicelistDevice##w##Mdnsneeded, MdnsNeeded(a_posxmlcallback, p))

OS_DL_HANDLER(EnterDevicelistDeviceUsb, p->eosusbwire = OS_USBWIRE_USB)
OS_DL_COMMON(Usb)
OS_DL_HANDLER(EnterDevicelistDeviceUsbDevicefilename, FIELD(szDevicefilename))
OS_DL_HANDLER(EnterDevicelistDeviceUsbSpeed, {
  char sz[kTextMax];
  ElementText(a_posxmlcallback, sz, sizeof(sz));
  p->eosusbversion = SStrHexToU32(sz);
})

OS_DL_HANDLER(EnterDevicelistDeviceEther, p->eosusbwire = OS_USBWIRE_ETHER)
OS_DL_COMMON(Ether)
OS_DL_NETWORK(Ether)
OS_DL_PORTS(Ether)

OS_DL_HANDLER(EnterDevicelistDeviceWifi, p->eosusbwire = OS_USBWIRE_WIFI)
OS_DL_COMMON(Wifi)
OS_DL_NETWORK(Wifi)
OS_DL_PORTS(Wifi)
OS_DL_HANDLER(EnterDevicelistDeviceWifiSsidname, FIELD(osusbssid.szSsid))
OS_DL_HANDLER(EnterDevicelistDeviceWifiSsidnamehex, FIELD(osusbssid.szSsidHex))
OS_DL_HANDLER(EnterDevicelistDeviceWifiSsidadhoc, FIELD(szSsidAdhoc))

OS_DL_HANDLER(EnterDevicelistDeviceStaticip, p->eosusbwire = OS_USBPIPE_STATICIP)
OS_DL_COMMON(Staticip)
OS_DL_PORTS(Staticip)
OS_DL_HANDLER(EnterDevicelistDeviceStaticipHostname, FIELD(szHost))
OS_DL_HANDLER(EnterDevicelistDeviceStaticipIpdns, FIELD(szIpdns))
OS_DL_HANDLER(EnterDevicelistDeviceStaticipIpv4, StaticIpv4(a_posxmlcallback, p))

bool COsDeviceList::LoadDeviceConfig(const char* a_szLibrary, const char* a_szText) {
  // A library without a configuration or without the service element is skipped and counts as
  // success; false means that the XML set-up or the parse failed. The path serves the log messages
  // alone.
  const char* szPath = a_szLibrary ? a_szLibrary : "(passed in)";
  char* szOwned = nullptr;
  const char* szText = a_szText;
  if (szText != nullptr) {
    // This test comes before anything is allocated, so the early return has nothing to free, and
    // the passed-in text stays the caller's. The search is for a literal substring, so blanks
    // inside the element would make it miss. The writer's short form puts this element into each
    // device and its long form does not.
    if (strstr(szText, kszServiceGate) == nullptr) {
      OSTRACE(OS_LOG_TRACE, "usbpnp>>> skipping DEVICECONFIG for...<%s>", szPath);
      return true;
    }
  } else {
    szOwned = cosdevicelist::DeviceConfigText(a_szLibrary);
    if (szOwned == nullptr) {
      OSLOG(OS_LOG_ERROR, "OsUsbDeviceConfig failed...<%s>", szPath);
      OSTRACE(OS_LOG_TRACE, "usbpnp>>> skipping DEVICECONFIG for...<%s>", szPath);
      return true;
    }
    // DeviceConfigText returns the part between the devdevicelist tags, or an empty text when they
    // are missing. An empty text fails this test too. From here on szOwned must be freed on every
    // way out.
    if (strstr(szOwned, kszServiceGate) == nullptr) {
      OSTRACE(OS_LOG_TRACE, "usbpnp>>> Device DLL doesn't use vmscannerservice...<%s>", szPath);
      OSTRACE(OS_LOG_TRACE, "usbpnp>>> skipping DEVICECONFIG for...<%s>", szPath);
      OsMemFree(szOwned, __FILE__, __LINE__, OS_LOG_MEM, true);
      return true;
    }
    OSTRACE(OS_LOG_TRACE, "usbpnp>>> Device DLL uses vmscannerservice...<%s>", szPath);
    szText = szOwned;
  }

  bool bOk = false;
  // The steps depend on each other: the object is registered under "this" before the template that
  // refers to it is loaded, and the template before the document is dispatched. The chain stops at
  // the first failure, and bOk turns true just when all of them succeeded.
  COsXml* posxml = OsMemNew(COsXml);
  if (posxml == nullptr) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> OsMemNew failed...");
  } else if (posxml->DispatchAddObject("this", "COsDeviceList", this) != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> DispatchAddObject failed...");
  } else if (posxml->DispatchLoadBuffer(kszTemplate, int32_t(sizeof(kszTemplate) - 1)) != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> DispatchLoad failed...<%s>", kszTemplate);
  } else if (posxml->DispatchLoadAndDispatch(szText, 0) != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> DocumentLoadAndDispatch failed...<%s>", szText);
  } else {
    bOk = true;
  }
  // The XML object is deleted before the text it was given, so the text outlives it. A failed
  // parse does not remove records that were linked before the error.
  if (posxml) OsMemDelete(posxml);
  if (szOwned) OsMemFree(szOwned, __FILE__, __LINE__, OS_LOG_MEM, true);
  return bOk;
}

// Returns an array of OS_DEVICELIST_PARSEMAX records that the caller owns and must free. Null
// means that memory ran out; a skipped library or a failed parse gives an array that is all zero.
OsUsbFind* COsDeviceList::ParseDeviceList(const char* a_szLibrary, const char* a_szText) {
  COsDeviceList* pos = OsMemNew(COsDeviceList);
  if (pos == nullptr) {
    OSLOG(OS_LOG_ERROR, "OsMemNew failed...");
    return nullptr;
  }
  OsUsbFind* posusbfind = static_cast<OsUsbFind*>(
      OsMemAlloc(sizeof(OsUsbFind) * OS_DEVICELIST_PARSEMAX, __FILE__, __LINE__, OS_LOG_MEM, true, "ParseDeviceList"));
  if (posusbfind == nullptr) {
    OSLOG(OS_LOG_ERROR, "OsMemAlloc failed...");
    OsMemDelete(pos);
    return nullptr;
  }
  // Slots beyond the copied records stay zero, so their bInUse of 0 marks them as unused. A full
  // array has no such slot, and a caller must also stop at OS_DEVICELIST_PARSEMAX.
  memset(posusbfind, 0, sizeof(OsUsbFind) * OS_DEVICELIST_PARSEMAX);
  if (pos->LoadDeviceConfig(a_szLibrary, a_szText)) {
    int32_t l = 0;
    // Copies by value, so the array stays usable after the temporary list is deleted below.
    // Records beyond the array's size are not copied.
    for (OsUsbFind* p = pos->GetFirst("COsDeviceList::ParseDeviceList", __FILE__, __LINE__, true);
         p && l < OS_DEVICELIST_PARSEMAX; p = pos->GetNext(p)) {
      posusbfind[l++] = *p;
    }
    // Ends the walk that GetFirst began, whether the loop ran out of records, hit the limit or
    // found the list empty.
    pos->Unlock();
  }
  OsMemDelete(pos);
  return posusbfind;
}

bool OsUsbDeviceDllUsesVmScannerService(const char* a_szLibrary, char** a_pszText, bool* a_pbNetwork,
                                        bool* a_pbFamily) {
  // The outputs are optional and are set first, so every return of false leaves them null or
  // false.
  if (a_pszText) *a_pszText = nullptr;
  if (a_pbNetwork) *a_pbNetwork = false;
  if (a_pbFamily) *a_pbFamily = false;
  const char* szPath = a_szLibrary ? a_szLibrary : "";
  char* szText = cosdevicelist::DeviceConfigText(a_szLibrary);
  if (szText == nullptr) {
    OSLOG(OS_LOG_ERROR, "OsUsbDeviceConfig failed...<%s>", szPath);
    return false;
  }
  if (strstr(szText, kszServiceGate) == nullptr) {
    OSTRACE(OS_LOG_TRACE, "usbpnp>>> Device DLL doesn't use vmscannerservice...<%s>", szPath);
    OsMemFree(szText, __FILE__, __LINE__, OS_LOG_MEM, true);
    return false;
  }
  // The static-IP element is <staticip>: the network test looks for the
  // element the lists really carry.
  const bool bNetwork = strstr(szText, "<ether>") || strstr(szText, "<wifi>") || strstr(szText, "<staticip>");
  OSTRACE(OS_LOG_TRACE, "usbpnp>>> Device DLL is network capable...<%s> <%s>", bNetwork ? "true" : "false", szPath);
  if (a_pbNetwork) *a_pbNetwork = bNetwork;
  // The family flag turns false when the build names a folder and the library path contains it.
  // The unnamed case is tested separately because strstr finds an empty string in any path, which
  // would turn the flag false for every library.
  const char* szShared = OS_DEVICE_SHARED_FAMILY_FOLDER;
  if (a_pbFamily) *a_pbFamily = szShared[0] == '\0' || strstr(szPath, szShared) == nullptr;
  OSTRACE(OS_LOG_TRACE, "usbpnp>>> Device DLL uses vmscannerservice...<%s>", szPath);
  // The text passes to a caller that asked for it, who must then free it; otherwise it is freed
  // here.
  if (a_pszText)
    *a_pszText = szText;
  else
    OsMemFree(szText, __FILE__, __LINE__, OS_LOG_MEM, true);
  return true;
}
