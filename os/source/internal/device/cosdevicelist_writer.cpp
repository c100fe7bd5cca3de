// The device-list writer: a list, or one record, as device-list XML. Texts
// that come from a scanner or the network cannot change the document: a
// CDATA value with "]]>" is split over two sections, values outside CDATA are
// escaped, and bytes that XML does not allow are replaced.
#include <cstdarg>
#include <cstring>
#include <string>

#include "internal/device/cosdevicelist_impl.h"
#include "os_coscfg.h"
#include "os_cosdevicelist.h"
#include "os_cosglobals.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cossocket.h"
#include "os_cosstring.h"
#include "os_costhread.h"

namespace {

// Writes OsUsbFind records as device-list XML into one bounded buffer. CreateDeviceList prepares
// the buffer and an Options block, then passes each record of a list, or a single record, to
// WriteDevice, which skips or formats it. For a static-IP record StaticIpChoice first settles the
// name and address, and may drop it. Values holds the escaped copies while a record is formatted,
// and Output collects the text and remembers a failed append. That flag is checked at the end, so
// a caller gets the complete text or null, not a part of it.
constexpr int kFamilyInet = 2;
constexpr int kFolderTable = 8;

// The output buffer: every append is bounded, and the first one that does
// not fit makes the whole text a failure.
class Output {
 public:
  Output(char* a_sz, size_t a_size) : m_sz(a_sz), m_size(a_size) {}
  void Catf(const char* a_szFormat, ...) OS_PRINTF_FORMAT(2, 3) {
    // Once an append has failed, later ones do nothing. Callers can therefore write a whole record
    // without checking each call and ask Failed afterwards.
    if (m_bFailed) return;
    va_list args;
    va_start(args, a_szFormat);
    // Writes at the end of the text so far, with what is left of the buffer as the bound.
    // m_sizeUsed moves on success alone, so the next append overwrites the terminator of the last
    // one.
    const int i = SStrVprintf(m_sz + m_sizeUsed, m_size - m_sizeUsed, a_szFormat, args);
    va_end(args);
    if (i < 0)
      m_bFailed = true;
    else
      m_sizeUsed += size_t(i);
  }
  bool Failed() const { return m_bFailed; }

 private:
  char* m_sz;
  size_t m_size;
  size_t m_sizeUsed = 0;
  bool m_bFailed = false;
};

// The values of one device, made safe for where they go; they live as long
// as this object.
class Values {
 public:
  // For inside "<![CDATA[...]]>".
  const char* Cdata(const char* a_sz) { return Safe(a_sz, true); }
  // For plain element text.
  const char* Text(const char* a_sz) { return Safe(a_sz, false); }

 private:
  // Gives each value a string of its own, because one Catf call takes several of these pointers as
  // arguments and all of them must be valid together. A pointer stays good until its slot is used
  // again or the object ends.
  const char* Safe(const char* a_sz, bool a_bCdata) {
    std::string& str = Next();
    cosdevicelist::AppendXmlSafe(&str, a_sz, a_bCdata);
    return str.c_str();
  }
  std::string& Next() {
    if (m_iUsed == kCount) m_iUsed = 0;  // never reached: a device uses fewer
    m_astr[m_iUsed].clear();
    return m_astr[m_iUsed++];
  }
  // The longest case is a long-form wifi record: 6 values in the head, 2 serial-number limits, 14
  // in the wifi block and 3 resource values, 25 in all. Count again when adding elements, since a
  // wrap clears strings that earlier pointers may still refer to.
  static constexpr int kCount = 32;
  std::string m_astr[kCount];
  int m_iUsed = 0;
};

// An unknown wire value is also written as "usb" here, in the long form's wire element, whereas
// the switch in WriteDevice logs it and writes no wire block.
const char* WireWord(uint32_t a_u32Wire) {
  switch (a_u32Wire) {
    case OS_USBWIRE_ETHER: return "ether";
    case OS_USBWIRE_WIFI: return "wifi";
    case OS_USBPIPE_STATICIP: return "staticip";
    default: return "usb";
  }
}

// The reverse of the reader's Tls, except that an unset 0 is written as "off" and so reads back as
// 1.
const char* TlsWord(int32_t a_lTls) { return a_lTls == 2 ? "on" : a_lTls == 3 ? "try" : "off"; }

// Keeps the unset state apart: 0 becomes "undefined", which the reader turns into 0 again.
const char* MdnsNeededWord(int32_t a_lMdnsNeeded) {
  return a_lMdnsNeeded == 2 ? "true" : a_lMdnsNeeded == 1 ? "false" : "undefined";
}

// Reads back unchanged through the IPv4 conversions.
bool IsCanonicalIpv4(const char* a_sz) {
  uint8_t ab[16];
  char sz[64];
  return OsSocketInetPton(kFamilyInet, a_sz, ab) == 1 && OsSocketInetNtop(kFamilyInet, ab, sz, sizeof(sz)) &&
         strcmp(sz, a_sz) == 0;
}

// The name and address a static-IP entry is written with; false drops it.
bool StaticIpChoice(const OsUsbFind* p, bool a_bResolve, COsDnsResolver* a_posdnsresolver, bool a_bKeepIpv4,
                    std::string* a_pstrName, std::string* a_pstrAddress, const char** a_pszComment) {
  // Both results start empty, because several paths below set just one of them or test for an
  // empty name.
  a_pstrName->clear();
  a_pstrAddress->clear();
  // Without a_bResolve the stored entry is refreshed: its name is kept and looked up again. With
  // it, a name is worked out from what the record offers, in the steps further down.
  if (!a_bResolve) {
    if (p->szIpdns[0] == '\0') return false;
    *a_pszComment = "refreshed the ip";
    if (IsCanonicalIpv4(p->szIpdns)) {
      *a_pstrName = *a_pstrAddress = p->szIpdns;
    } else if (a_bKeepIpv4) {
      *a_pstrAddress = p->szIpv4;
    } else {
      *a_pstrName = p->szIpdns;
      // A successful lookup supplies the address and a name that does not resolve falls back to
      // the stored one. If no resolver could be created, the address stays empty.
      char szAddress[32] = {};
      const int i = cosdevicelist::Resolve(a_posdnsresolver, p->szIpdns, szAddress, sizeof(szAddress));
      if (i > 0)
        *a_pstrAddress = szAddress;
      else if (i == 0)
        *a_pstrAddress = p->szIpv4;
    }
    return true;
  }

  // In this mode a record needs a host, as one without szHost is dropped before any lookup.
  if (p->szHost[0] == '\0') return false;
  *a_pszComment = "no choice made";
  std::string strWanted;
  // A dot marks a full host name or an address; a bare name such as "scanner1" skips this lookup
  // and goes on to the adapter lookup.
  if (strchr(p->szIpdns, '.') != nullptr) {
    char szAddress[32] = {};
    if (cosdevicelist::Resolve(a_posdnsresolver, p->szIpdns, szAddress, sizeof(szAddress)) > 0) {
      *a_pstrAddress = szAddress;
      if (strcmp(szAddress, p->szIpdns) != 0) {
        *a_pstrName = p->szIpdns;
        *a_pszComment = "use hostname";
      } else {
        strWanted = p->szIpdns;
      }
    }
  }
  // Runs when no host name was found above. strWanted is empty unless szIpdns turned out to be an
  // address.
  if (a_pstrName->empty()) {
    char szName[1025] = {};
    if (cosdevicelist::HostNameByAdapter(p, strWanted.c_str(), szName, sizeof(szName))) {
      *a_pstrName = szName;
      *a_pszComment = "use hostname (lookup worked)";
    }
  }
  // The last resort uses an address as the name as well, szIpv4 before szIpdns. If that text is
  // not a plain IPv4 address, such as a bare host name left in szIpdns, the entry is dropped.
  if (a_pstrName->empty()) {
    *a_pstrAddress = p->szIpv4[0] ? p->szIpv4 : p->szIpdns;
    if (!a_pstrAddress->empty() && !IsCanonicalIpv4(a_pstrAddress->c_str())) return false;
    *a_pstrName = *a_pstrAddress;
    *a_pszComment = "use raw ip";
  }
  // Equal texts mean that the name is still just an address, so one more lookup tries to replace
  // it, this time starting from szIpv4. If that fails, the address stays as the name.
  if (!a_pstrName->empty() && *a_pstrName == *a_pstrAddress) {
    char szName[512] = {};
    if (cosdevicelist::HostNameByAdapter(p, p->szIpv4, szName, sizeof(szName))) {
      *a_pstrName = szName;
      *a_pszComment = "use reverse dns lookup";
    }
  }
  return true;
}

// What CreateDeviceList was asked for, passed unchanged to each WriteDevice call. The resolver may
// be null, in which case Resolve creates one for each lookup.
struct Options {
  bool bList;
  bool bLongForm;
  const OsUsbFind* posusbfindFilter;
  bool bStaticIpResolve;
  COsDnsResolver* posdnsresolver;
  bool bKeepIpv4;
  bool bProcessId;
  bool bNetworkOnly;
  char aszFolders[kFolderTable][64];
  int iFolders;
};

void WriteDevice(Output* a_pout, const OsUsbFind* p, const Options& a_o) {
  // These checks come before anything is written, so a skipped record leaves no trace in the
  // output.
  if (!p->bInUse || p->szGroup[0] == '\0') return;
  if (a_o.bNetworkOnly && p->eosusbwire == OS_USBWIRE_USB) return;
  // iFolders stays 0 unless the caller asked for the folder table, and then no static-IP entry is
  // dropped here.
  if (p->eosusbwire == OS_USBPIPE_STATICIP) {
    for (int ii = 0; ii < a_o.iFolders; ++ii)
      if (strcmp(a_o.aszFolders[ii], p->szFolder) == 0) return;
  }
  // A filter record counts by its folder alone, and an empty folder in it lets every record
  // through.
  if (a_o.posusbfindFilter && a_o.posusbfindFilter->szFolder[0] &&
      strcmp(a_o.posusbfindFilter->szFolder, p->szFolder) != 0)
    return;

  std::string strName, strAddress;
  const char* szComment = "";
  if (p->eosusbwire == OS_USBPIPE_STATICIP &&
      !StaticIpChoice(p, a_o.bStaticIpResolve, a_o.posdnsresolver, a_o.bKeepIpv4, &strName, &strAddress, &szComment))
    return;

  // Lives to the end of the function, so the pointers it hands out stay valid for the appends
  // below.
  Values v;
  Output& out = *a_pout;
  out.Catf("%s", a_o.bList ? "\t<device>\r\n" : "<device>\r\n");
  if (a_o.bLongForm) {
    // The configuration object may not exist, and the directory is then written empty.
    const char* szLogDirectory = g_poscfg ? g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_LOGDIRECTORY) : "";
    out.Catf(
        "\t\t<wire>%s</wire>\r\n\t\t<version>%d</version>\r\n\t\t<group>%s</group>\r\n\t\t<devicetype>%s</devicetype>"
        "\r\n\t\t<model><![CDATA[%s]]></model>\r\n\t\t<devicefriendlyname><![CDATA[%s]]></devicefriendlyname>\r\n\t\t"
        "<directory><![CDATA[%s]]></directory>\r\n\t\t<folder><![CDATA[%s]]></folder>\r\n",
        WireWord(p->eosusbwire), 1, v.Text(p->szGroup), v.Text(p->szDeviceType), v.Cdata(p->szModelName),
        v.Cdata(p->szDeviceFriendlyName), v.Cdata(szLogDirectory), v.Cdata(p->szFolder));
  } else {
    // The short form carries the vmscannerservice element that LoadDeviceConfig searches for, so a
    // list with at least one device written this way passes that test when it is read.
    out.Catf(
        "\t\t<group>%s</group>\r\n\t\t<devicetype>%s</devicetype>\r\n\t\t<model><![CDATA[%s]]></model>\r\n\t\t"
        "<devicefriendlyname><![CDATA[%s]]></devicefriendlyname>\r\n\t\t<folder><![CDATA[%s]]></folder>\r\n\t\t"
        "<vmscannerservice>true</vmscannerservice>\r\n",
        v.Text(p->szGroup), v.Text(p->szDeviceType), v.Cdata(p->szModelName), v.Cdata(p->szDeviceFriendlyName),
        v.Cdata(p->szFolder));
  }
  if (p->szMinimumSerialNumber[0])
    out.Catf("\t\t<minimumserialnumber>%s</minimumserialnumber>\r\n", v.Text(p->szMinimumSerialNumber));
  if (p->szMaximumSerialNumber[0])
    out.Catf("\t\t<maximumserialnumber>%s</maximumserialnumber>\r\n", v.Text(p->szMaximumSerialNumber));
  // This pid is the process id and sits directly under device. The product id has the same element
  // name but sits inside the wire block, and the reader's template binds pid at that level alone.
  if (a_o.bProcessId) out.Catf("\t\t<pid>%llu</pid>\r\n", static_cast<unsigned long long>(OsGetCurrentProcessId()));

  // Ether and wifi records without a DNS name repeat the address in the ipdns element. The
  // static-IP block uses the result of StaticIpChoice instead.
  const char* szIpdns = p->szIpdns[0] ? p->szIpdns : p->szIpv4;
  switch (p->eosusbwire) {
    case OS_USBWIRE_USB:
      out.Catf(
          "\t\t<usb>\r\n\t\t\t<vid>0x%x</vid>\r\n\t\t\t<pid>0x%x</pid>\r\n\t\t\t<mfg><![CDATA[%s]]></mfg>\r\n\t\t\t"
          "<mdl><![CDATA[%s]]></mdl>\r\n\t\t\t<serialnumber><![CDATA[%s]]></serialnumber>\r\n\t\t\t<devicefilename>"
          "<![CDATA[%s]]></devicefilename>\r\n\t\t\t<speed><![CDATA[0x%x]]></speed>\r\n\t\t</usb>\r\n",
          p->lVid, p->lPid, v.Cdata(p->szMfg), v.Cdata(p->szMdl), v.Cdata(p->szSerialNumber),
          v.Cdata(p->szDevicefilename), p->eosusbversion);
      break;
    case OS_USBWIRE_ETHER:
      // lockportin is written before lockportout, and the arguments follow that order. Both are
      // strings, so a swap would compile and exchange the two ports.
      out.Catf(
          "\t\t<ether>\r\n\t\t\t<vid>0x%x</vid>\r\n\t\t\t<pid>0x%x</pid>\r\n\t\t\t<mfg><![CDATA[%s]]></mfg>\r\n\t\t\t"
          "<mdl><![CDATA[%s]]></mdl>\r\n\t\t\t<serialnumber><![CDATA[%s]]></serialnumber>\r\n\t\t\t<nicfriendlyname>"
          "<![CDATA[%s]]></nicfriendlyname>\r\n\t\t\t<nicguid>%s</nicguid>\r\n\t\t\t<ipdns><![CDATA[%s]]></ipdns>"
          "\r\n\t\t\t<ipv4><![CDATA[%s]]></ipv4>\r\n\t\t\t<mdnsname><![CDATA[%s]]></mdnsname>\r\n\t\t\t"
          "<adapterindex>%u</adapterindex>\r\n\t\t\t<lockportin>%s</lockportin>\r\n\t\t\t<lockportout>%s</lockportout>"
          "\r\n\t\t\t<eventportin>%s</eventportin>\r\n\t\t\t<tls>%s</tls>\r\n\t\t\t<mdnsneeded>%s</mdnsneeded>\r\n\t\t"
          "</ether>\r\n",
          p->lVid, p->lPid, v.Cdata(p->szMfg), v.Cdata(p->szMdl), v.Cdata(p->szSerialNumber),
          v.Cdata(p->szNicFriendlyName), v.Text(p->szNicGuid), v.Cdata(szIpdns), v.Cdata(p->szIpv4),
          v.Cdata(p->szMdnsName), unsigned(p->lAdapterIndex), v.Text(p->szLockPortIn), v.Text(p->szLockPortOut),
          v.Text(p->szEventPortIn), TlsWord(p->lTls), MdnsNeededWord(p->lMdnsNeeded));
      break;
    case OS_USBWIRE_WIFI: {
      // An empty ad hoc value becomes "false" in the long form and stays empty in the short one.
      const char* szAdhoc = p->szSsidAdhoc[0] || !a_o.bLongForm ? p->szSsidAdhoc : "false";
      out.Catf(
          "\t\t<wifi>\r\n\t\t\t<vid>0x%x</vid>\r\n\t\t\t<pid>0x%x</pid>\r\n\t\t\t<mfg><![CDATA[%s]]></mfg>\r\n\t\t\t"
          "<mdl><![CDATA[%s]]></mdl>\r\n\t\t\t<serialnumber><![CDATA[%s]]></serialnumber>\r\n\t\t\t<nicfriendlyname>"
          "<![CDATA[%s]]></nicfriendlyname>\r\n\t\t\t<nicguid>%s</nicguid>\r\n\t\t\t<ssidname><![CDATA[%s]]>"
          "</ssidname>\r\n\t\t\t<ssidnamehex><![CDATA[%s]]></ssidnamehex>\r\n\t\t\t<ssidadhoc>%s</ssidadhoc>\r\n\t\t\t"
          "<ipdns><![CDATA[%s]]></ipdns>\r\n\t\t\t<ipv4><![CDATA[%s]]></ipv4>\r\n\t\t\t<mdnsname><![CDATA[%s]]>"
          "</mdnsname>\r\n\t\t\t<adapterindex>%u</adapterindex>\r\n\t\t\t<lockportin>%s</lockportin>\r\n\t\t\t"
          "<lockportout>%s</lockportout>\r\n\t\t\t<eventportin>%s</eventportin>\r\n\t\t\t<tls>%s</tls>\r\n\t\t\t"
          "<mdnsneeded>%s</mdnsneeded>\r\n\t\t</wifi>\r\n",
          p->lVid, p->lPid, v.Cdata(p->szMfg), v.Cdata(p->szMdl), v.Cdata(p->szSerialNumber),
          v.Cdata(p->szNicFriendlyName), v.Text(p->szNicGuid), v.Cdata(p->osusbssid.szSsid),
          v.Cdata(p->osusbssid.szSsidHex), v.Text(szAdhoc), v.Cdata(szIpdns), v.Cdata(p->szIpv4),
          v.Cdata(p->szMdnsName), unsigned(p->lAdapterIndex), v.Text(p->szLockPortIn), v.Text(p->szLockPortOut),
          v.Text(p->szEventPortIn), TlsWord(p->lTls), MdnsNeededWord(p->lMdnsNeeded));
      break;
    }
    case OS_USBPIPE_STATICIP:
      // The comment goes out unescaped because it is one of the fixed phrases set in
      // StaticIpChoice. ipdns must stay ahead of ipv4, since the reader's StaticIpv4 looks at the
      // name when the address arrives.
      out.Catf(
          "\t\t<staticip>\r\n\t\t\t<comment>%s</comment>\r\n\t\t\t<vid>0x%x</vid>\r\n\t\t\t<pid>0x%x</pid>\r\n\t\t\t"
          "<mfg><![CDATA[%s]]></mfg>\r\n\t\t\t<mdl><![CDATA[%s]]></mdl>\r\n\t\t\t<serialnumber><![CDATA[%s]]>"
          "</serialnumber>\r\n\t\t\t<hostname><![CDATA[%s]]></hostname>\r\n\t\t\t<ipdns><![CDATA[%s]]></ipdns>\r\n"
          "\t\t\t<ipv4><![CDATA[%s]]></ipv4>\r\n\t\t\t<lockportin>%s</lockportin>\r\n\t\t\t<lockportout>%s"
          "</lockportout>\r\n\t\t\t<eventportin>%s</eventportin>\r\n\t\t\t<tls>%s</tls>\r\n\t\t</staticip>\r\n",
          szComment, p->lVid, p->lPid, v.Cdata(p->szMfg), v.Cdata(p->szMdl), v.Cdata(p->szSerialNumber),
          v.Cdata(p->szHost), v.Cdata(strName.c_str()), v.Cdata(strAddress.c_str()), v.Text(p->szLockPortIn),
          v.Text(p->szLockPortOut), v.Text(p->szEventPortIn), TlsWord(p->lTls));
      break;
    // The device element is still closed below, but without a wire block. The reader would drop
    // such a device, because its eosusbwire stays 0.
    default: OSLOG(OS_LOG_ERROR, "Uhhhh...sure...%d", int(p->eosusbwire));
  }
  // The three resource values are written together or not at all.
  if (p->szResourceModelName[0] && p->szResourceDeviceType[0] && p->szResourceDeviceFilename[0]) {
    out.Catf(
        "<resourcemodelname><![CDATA[%s]]></resourcemodelname>\r\n<resourcedevicetype>%s</resourcedevicetype>\r\n"
        "<resourcedevicefilename><![CDATA[%s]]></resourcedevicefilename>\r\n",
        v.Cdata(p->szResourceModelName), v.Text(p->szResourceDeviceType), v.Cdata(p->szResourceDeviceFilename));
  }
  out.Catf("\t</device>\r\n");
}

}  // namespace

// With a list, writes all its records inside a root element. Without one, writes the single record
// a_posusbfind with no root, which works with a caller's buffer alone. Returns the buffer in use,
// or null on failure; a buffer allocated here belongs to the caller, who must free it.
char* COsDeviceList::CreateDeviceList(COsDeviceList* a_posdevicelist, bool a_bLongForm, const OsUsbFind* a_posusbfind,
                                      char* a_szBuffer, size_t a_sizeBuffer, const OsUsbFind* a_posusbfindFilter,
                                      bool a_bFolderTable, bool a_bStaticIpResolve, COsDnsResolver* a_posdnsresolver,
                                      bool a_bKeepIpv4, bool a_bProcessId, bool a_bNetworkOnly) {
  char* szText = a_szBuffer;
  size_t sizeText = a_sizeBuffer;
  const bool bOwn = a_szBuffer == nullptr || a_sizeBuffer == 0;
  if (bOwn) {
    sizeText = OS_DEVICELIST_TEXTSIZE;
    szText = static_cast<char*>(OsMemAlloc(sizeText, __FILE__, __LINE__, OS_LOG_MEM, true, "CreateDeviceList"));
    if (szText == nullptr) {
      OSLOG(OS_LOG_ERROR, "OsMemAlloc failed...");
      return nullptr;
    }
    a_posusbfind = nullptr;  // that form needs the caller's buffer
  }
  // Leaves a valid empty string when nothing is written, for example when the single record is
  // filtered out.
  memset(szText, 0, sizeText);

  Options o = {};
  o.bList = a_posdevicelist != nullptr;
  o.bLongForm = a_bLongForm;
  o.posusbfindFilter = a_posusbfindFilter;
  o.bStaticIpResolve = a_bStaticIpResolve;
  o.posdnsresolver = a_posdnsresolver;
  o.bKeepIpv4 = a_bKeepIpv4;
  o.bProcessId = a_bProcessId;
  o.bNetworkOnly = a_bNetworkOnly;

  Output out(szText, sizeText);
  if (o.bList) {
    out.Catf("%s", a_bLongForm ? "<pnplist>\r\n" : "<devicelist>\r\n");
    // The folders already served by a USB or network record: their static-IP
    // entries are left out.
    if (a_bFolderTable) {
      // A pass of its own, finished before any record is written, because a static-IP entry may
      // stand in the list ahead of the USB or network record with the same folder. It stops once
      // the table's eight places are filled.
      for (OsUsbFind* p = a_posdevicelist->GetFirst("COsDeviceList::CreateDeviceList", __FILE__, __LINE__, true);
           p && o.iFolders < kFolderTable; p = a_posdevicelist->GetNext(p)) {
        if (!p->bInUse || p->szFolder[0] == '\0' ||
            (p->eosusbwire != OS_USBWIRE_USB && p->eosusbwire != OS_USBWIRE_ETHER && p->eosusbwire != OS_USBWIRE_WIFI))
          continue;
        bool bHave = false;
        // Each folder is entered once, so repeated devices of one folder do not use up the table.
        for (int ii = 0; ii < o.iFolders && !bHave; ++ii) bHave = strcmp(o.aszFolders[ii], p->szFolder) == 0;
        if (!bHave) SStrCpy(o.aszFolders[o.iFolders++], sizeof(o.aszFolders[0]), p->szFolder);
      }
      a_posdevicelist->Unlock();
    }
    // Stops at the first append that does not fit, as the text will be discarded anyway.
    for (OsUsbFind* p = a_posdevicelist->GetFirst("COsDeviceList::CreateDeviceList", __FILE__, __LINE__, true);
         p && !out.Failed(); p = a_posdevicelist->GetNext(p)) {
      WriteDevice(&out, p, o);
    }
    a_posdevicelist->Unlock();
    out.Catf("%s", a_bLongForm ? "</pnplist>" : "</devicelist>");
  } else if (a_posusbfind != nullptr) {
    WriteDevice(&out, a_posusbfind, o);
  }

  // A buffer allocated here is freed and a caller's buffer is emptied, so a cut-off document
  // cannot be taken for a complete one.
  if (out.Failed()) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> the device list does not fit its buffer...%u", unsigned(sizeText));
    if (bOwn)
      OsMemFree(szText, __FILE__, __LINE__, OS_LOG_MEM, true);
    else
      szText[0] = '\0';
    return nullptr;
  }
  return szText;
}
