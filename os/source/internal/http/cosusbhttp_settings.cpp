// The scanner's settings and status: kept in the model's inquiry file and,
// inside the scanner service, turned into the model's filter file so that
// the device monitor finds the scanner under every connection it reports.

#include <cctype>
#include <cstring>
#include <string>

#include "internal/core/cosstring_case.h"
#include "internal/http/cosusbhttp_buttons.h"
#include "internal/http/cosusbhttp_impl.h"
#include "internal/http/cosusbhttp_json.h"
#include "internal/http/cosusbhttp_util.h"
#include "os_coscfg.h"
#include "os_cosdevicelist.h"
#include "os_cosencode.h"
#include "os_cosfileio.h"
#include "os_cosfileops.h"
#include "os_cosglobals.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosstring.h"
#include "os_cossync.h"
#include "os_costime.h"
#include "os_cosusb.h"
#include "os_cosusbdeviceconfig.h"
#include "os_cosusbhttp.h"
#include "os_cosusbvms.h"
#include "os_cosxmltext.h"

namespace {

// Upper bound on the inquiry text. WriteInquiry turns away a text of this size or more, so the
// longest one written has 65535 bytes.
constexpr size_t kInquirySize = 65536;

// Clears the caller's pointer as well as releasing the block, so a second call on the same field
// does nothing. The steps below free fields early and FreeInquiry still passes over all of them at
// the end.
void Free(char** a_psz) {
  if (*a_psz) OsMemFree(*a_psz, __FILE__, __LINE__, OS_LOG_MEM, true);
  *a_psz = nullptr;
}

// The inquiry text: every value escaped, so that a name from the scanner
// stays inside its string.
std::string InquiryText(const OsWebApiStatus& s) {
  // Sixteen bytes hold the longest result, "0xFFFFFFFF" with its terminator. Short ids are padded
  // to four digits, so 0x4A becomes "0x004A".
  char szVid[16], szPid[16];
  SStrPrintf(szVid, sizeof(szVid), "0x%04X", s.u32Vid);
  SStrPrintf(szPid, sizeof(szPid), "0x%04X", s.u32Pid);
  // A later call reads these names back through COsWebApi::Load, so they are a file format and not
  // just labels. Numbers are written as strings too, since the loop below puts quotes round every
  // value.
  const std::string astr[][2] = {
      {"USB_HOST_CONNECTED", std::to_string(s.lUsbHostConnected)},
      {"ETH0_CARRIER_DETECTED", "1"},
      {"ETH0_IP_ADDRESS", s.szEthIpAddress},
      {"WIFI_IP_ADDRESS", s.szWifiIpAddress},
      {"ETH0_NETMASK", s.szEthNetmask},
      {"WIFI_NETMASK", s.szWifiNetmask},
      {"ETH0_MAC_ADDRESS", s.szEthMacAddress},
      {"WIFI_MAC_ADDRESS", s.szWifiMacAddress},
      {"WIFI_SIGNAL_STRENGTH", std::to_string(s.lWifiSignalStrength)},
      {"WIFI_LINK_QUALITY", std::to_string(s.lWifiLinkQuality)},
      {"WIFI_BITRATE", s.szWifiBitrate},
      {"WIFI_ESSID", s.szWifiEssid},
      {"LOW_POWER_MODE", std::to_string(s.lLowPowerMode)},
      {"FLATBED_CONNECTED", std::to_string(s.lFlatbedConnected)},
      {"SW_UPDATE_STATUS", s.szSwUpdateStatus},
      {"WIFI_MODE", s.szWifiMode},
      {"ETH0_IP_MODE", s.szEthIpMode},
      {"WIFI_STA_IP_MODE", s.szWifiStaIpMode},
      {"Vid", szVid},
      {"Pid", szPid},
      {"Mfg", s.szMfg},
      {"Mdl", s.szMdl},
      {"DisplayName", s.szDisplayName},
      {"HostName", s.szHostName},
      {"SerialNum", s.szSerialNum},
      {"PlatformVersion", s.szPlatformVersion},
      {"OCPGraphicFormat", s.szOcpGraphicFormat},
      {"OCPGraphicWidth", s.szOcpGraphicWidth},
      {"OCPGraphicHeight", s.szOcpGraphicHeight},
      {"UserMode", s.szUserMode},
      {"HCC_ENABLE_SSL", s.szHccEnableSsl},
  };
  std::string str = "{\n\t\"SystemStatus\": {\n";
  const size_t sizeCount = sizeof(astr) / sizeof(astr[0]);
  for (size_t i = 0; i < sizeCount; i++) {
    // Only the value is escaped. The names are literals from the table above and must stay free of
    // quotes and backslashes.
    str += "\t\t\"" + astr[i][0] + "\":\"" + cosusbhttp::JsonEscaped(astr[i][1].c_str()) + "\"";
    // JSON allows no comma after the last member, so the last pair gets a bare line end.
    str += i + 1 < sizeCount ? ",\n" : "\n";
  }
  str += "\t}\n}";
  return str;
}

// The merged record: the new answer, with what it lacks taken from the
// previous inquiry of the same model.
OsWebApiStatus Merge(const OsWebApiStatus& a_old, const OsWebApiStatus& a_new) {
  // Works on a copy of the old record and zeroes it when either id differs, so that the fallbacks
  // below can't carry data over from another model. Merging with zeros simply leaves the gaps
  // empty.
  OsWebApiStatus o = a_old;
  if (o.u32Vid != a_new.u32Vid || o.u32Pid != a_new.u32Pid) memset(&o, 0, sizeof(o));
  OsWebApiStatus m = a_new;
  // A zero can't be told from a missing value here, so the old value wins: old 1 and new 0 merge
  // to 1. Code that must know whether USB is connected now has to look at the new record, as
  // ScannerChanged and FilterRewriteWanted do.
  if (m.lUsbHostConnected == 0) m.lUsbHostConnected = o.lUsbHostConnected;
  m.lEthCarrierDetected = 1;
  // The address decides for the whole Ethernet group. Without a new address the mode, MAC address
  // and netmask are all taken from the old record, even where the new one has them, so that the
  // group describes one connection.
  if (a_new.szEthIpAddress[0] == '\0') {
    memcpy(m.szEthIpAddress, o.szEthIpAddress, sizeof(m.szEthIpAddress));
    memcpy(m.szEthIpMode, o.szEthIpMode, sizeof(m.szEthIpMode));
    memcpy(m.szEthMacAddress, o.szEthMacAddress, sizeof(m.szEthMacAddress));
    memcpy(m.szEthNetmask, o.szEthNetmask, sizeof(m.szEthNetmask));
  }
  // The same rule for Wi-Fi: signal, quality and bit rate follow the address, so old readings are
  // kept along with the old address.
  if (a_new.szWifiIpAddress[0] == '\0') {
    memcpy(m.szWifiBitrate, o.szWifiBitrate, sizeof(m.szWifiBitrate));
    m.lWifiLinkQuality = o.lWifiLinkQuality;
    m.lWifiSignalStrength = o.lWifiSignalStrength;
    memcpy(m.szWifiEssid, o.szWifiEssid, sizeof(m.szWifiEssid));
    memcpy(m.szWifiIpAddress, o.szWifiIpAddress, sizeof(m.szWifiIpAddress));
    memcpy(m.szWifiNetmask, o.szWifiNetmask, sizeof(m.szWifiNetmask));
    memcpy(m.szWifiMode, o.szWifiMode, sizeof(m.szWifiMode));
    memcpy(m.szWifiMacAddress, o.szWifiMacAddress, sizeof(m.szWifiMacAddress));
    memcpy(m.szWifiStaIpMode, o.szWifiStaIpMode, sizeof(m.szWifiStaIpMode));
  }
  // These two fall back one by one. Fields not named in this function, such as the serial number
  // and the display name, come from the new answer alone and stay empty if it lacks them.
  if (a_new.szHostName[0] == '\0') memcpy(m.szHostName, o.szHostName, sizeof(m.szHostName));
  if (a_new.szHccEnableSsl[0] == '\0') memcpy(m.szHccEnableSsl, o.szHccEnableSsl, sizeof(m.szHccEnableSsl));
  return m;
}

// Compares what identifies and locates a scanner, byte for byte. Readings that vary from call to
// call, such as the signal strength, are left out so that they don't count as a change.
bool SameScanner(const OsWebApiStatus& a, const OsWebApiStatus& b) {
  return a.u32Vid == b.u32Vid && a.u32Pid == b.u32Pid && strcmp(a.szHostName, b.szHostName) == 0 &&
         strcmp(a.szSerialNum, b.szSerialNum) == 0 && strcmp(a.szEthIpAddress, b.szEthIpAddress) == 0 &&
         strcmp(a.szWifiIpAddress, b.szWifiIpAddress) == 0 && strcmp(a.szHccEnableSsl, b.szHccEnableSsl) == 0;
}

// The first serial number of a filter text, CDATA unwrapped.
std::string FilterSerialNumber(const char* a_szFilter) {
  char sz[256] = {};
  // An absent tag and an empty one both give an empty string, so a caller can't tell them apart.
  if (!OsXmlGetTagData(a_szFilter, "<serialnumber>", "</serialnumber>", sz, sizeof(sz), 1, 0)) return "";
  return sz;
}

// Two filter texts compare equal when they differ only in case, white
// space, CDATA wrappers, the simulator default or a leading zero of an id.
uint16_t NormalisedChecksum(const char* a_szText) {
  std::string str;
  for (const char* sz = a_szText; *sz; sz++) {
    // The cast keeps tolower defined for bytes above 127, which may be negative as plain char.
    // Lower case comes first because the patterns replaced below are written in lower case.
    const char c = char(tolower(static_cast<unsigned char>(*sz)));
    if (c != '\t' && c != ' ' && c != '\r' && c != '\n') str += c;
  }
  // The search goes on behind the inserted text, so each match is shortened once and the loop ends
  // even though "<vid>0x" could match again with a following zero. Thus 0x012A and 0x12A become
  // equal, while 0x002A becomes 0x02A and still differs from 0x2A.
  auto replace = [&str](const std::string& a_strFrom, const std::string& a_strTo) {
    for (size_t size = str.find(a_strFrom); size != std::string::npos; size = str.find(a_strFrom, size)) {
      str.replace(size, a_strFrom.size(), a_strTo);
      size += a_strTo.size();
    }
  };
  // The wrappers must go before the ids are handled: in "<vid><![cdata[0x012a]]></vid>" the
  // wrapper stands between the tag and the number, and "<vid>0x0" would not be found.
  replace("<![cdata[", "");
  replace("]]>", "");
  replace("<simdefault>true</simdefault>", "");
  replace("<simdefault>false</simdefault>", "");
  replace("<vid>0x0", "<vid>0x");
  replace("<pid>0x0", "<pid>0x");
  return OsMemChecksum(str.data(), int64_t(str.size()));
}

// Looks for the service's name anywhere in the configured application name, in any case. Without a
// configuration the name is empty and only the test tool check can answer true.
bool IsScannerService() {
  const char* szApplication = g_poscfg ? g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_APPLICATION) : "";
  std::string str = szApplication ? szApplication : "";
  for (char& c : str) c = char(tolower(static_cast<unsigned char>(c)));
  return str.find("vmscannerservice") != std::string::npos || OsUsbIsTestToolAsScannerService();
}

// The inquiry file's path: "test.inquiry" in a test folder (made when
// missing), else the model's.
std::string InquiryFile(const COsUsbHttpImpl* p) {
  if (p->m_szTestFolder[0] == '\0') return p->m_szInquiryFile;
  OsFileCreateDirectory(p->m_szTestFolder, nullptr);
  char sz[OS_FILE_PATH_SIZE];
  // A test path that does not fit the buffer falls back to the model's file instead of using a
  // cut-off name.
  if (SStrCpy(sz, sizeof(sz), p->m_szTestFolder) != 0 || PathAppend(sz, sizeof(sz), "test.inquiry") != OS_STS_SUCCESS)
    return p->m_szInquiryFile;
  return sz;
}

// What one GetApiConfigSettings reads, makes and gives back at its end.
struct Inquiry {
  // These two are borrowed from the caller and are not released by FreeInquiry.
  COsUsbHttp* posusbhttp;
  COsUsbHttpImpl* p;
  std::string strInquiryFile;
  // The old record is what the file said, the new one what the scanner says now, and the merged
  // one feeds the inquiry file and the filter text. None has an initialiser, so
  // GetApiConfigSettings must zero them before the first step.
  OsWebApiStatus oswebapistatusOld;
  OsWebApiStatus oswebapistatusNew;
  OsWebApiStatus oswebapistatusMerged;
  // From here on the record owns what the pointers refer to. They start as null so that
  // FreeInquiry can run after any step, however far the call got.
  char* pszInquiry = nullptr;
  char* pszReply = nullptr;
  char* pszFilter = nullptr;
  char* pszConfig = nullptr;
  char* pszNewFilter = nullptr;
  OsUsbFind* posusbfindArray = nullptr;
  COsDeviceList* posdevicelist = nullptr;
  // A step that returns false ends the call, and this says why: still OS_STS_SUCCESS means there
  // was nothing more to do, another value is the result to report.
  EOSSTS eossts = OS_STS_SUCCESS;

  // Never null, so it can go straight into a %s of the trace lines, also after the reply has been
  // freed.
  const char* Reply() const { return pszReply ? pszReply : ""; }
};

// The previous inquiry. A broken one would block every later call: it is
// dropped and written anew from the scanner's answer.
void ReadPreviousInquiry(Inquiry* a_pi) {
  uint32_t u32Read = 0;
  // A file that can't be read leaves the old record at zeros. Its Vid of 0 is what ScannerChanged
  // takes as "no previous scanner".
  if (OsFileReadNoFollow(a_pi->strInquiryFile.c_str(), &a_pi->pszInquiry, true, 0, &u32Read, 2000) == OS_STS_SUCCESS &&
      a_pi->pszInquiry != nullptr) {
    OSTRACE(OS_LOG_TRACE, "usbpnp>>> USB <%s>", a_pi->pszInquiry);
    if (!COsWebApi::Load(a_pi->pszInquiry, &a_pi->oswebapistatusOld, true)) {
      OSLOG(OS_LOG_ERROR, "event>>> Load failed...<%s>", a_pi->pszInquiry);
      memset(&a_pi->oswebapistatusOld, 0, sizeof(a_pi->oswebapistatusOld));
    }
  }
  Free(&a_pi->pszInquiry);
}

// The scanner's settings, asked again while it is busy and up to three
// times when it fails; false when there are none.
bool GetSettings(Inquiry* a_pi, uint8_t a_bWithdraw) {
  COsUsbHttpImpl* p = a_pi->p;
  int32_t i32Attempts = 0;
  bool bAnswered = false;
  while (!bAnswered) {
    // Done before every attempt, so a retry withdraws again before it asks.
    if (a_bWithdraw) a_pi->posusbhttp->DeleteApiScannerEvent(1, 1, 0);
    int32_t i32Length = 0;
    uint32_t u32Status = 0;
    const EOSSTS eosstsRead = a_pi->posusbhttp->WriteRead("GET", "api/config/settings", nullptr, 0, &a_pi->pszReply,
                                                          &i32Length, 5000, 0, &u32Status, 0);
    // Status 0 counts like 200, but only together with a successful call and a text that is not
    // empty.
    bAnswered = eosstsRead == OS_STS_SUCCESS && (u32Status == 200 || u32Status == 0) && a_pi->pszReply != nullptr &&
                a_pi->pszReply[0] != '\0';
    if (bAnswered) break;
    OSTRACE(OS_LOG_TRACE, "event>>> WriteRead failed...GET %s/api/config/settings - %d %d <%s> %d", p->m_szBaseUrl,
            int(eosstsRead), int(u32Status), a_pi->Reply(), int(i32Length));
    // Must come before the next attempt, which stores a new pointer in the same field; the trace
    // above still needs the text.
    Free(&a_pi->pszReply);
    // Checked ahead of the retry rules, because a busy scanner is asked again without a limit and
    // this is one of the ways out of that loop.
    if (p->m_bStopping) {
      OSTRACE(OS_LOG_TRACE, "event>>> exit requested...");
      a_pi->eossts = OS_STS_FAIL;
      break;
    }
    // Busy answers are not held to the limit of three, yet they count towards it: after two of
    // them, one failure of another kind raises the count to 3 and ends the loop.
    if (u32Status == 429 || u32Status == 408) {
      OSTRACE(OS_LOG_TRACE, "event>>> WriteRead failed...GET %s/api/config/settings, retrying", p->m_szBaseUrl);
      OsSleep(100);
      i32Attempts++;
      continue;
    }
    // Other failures are retried without a pause. With no busy answers in between, the third one
    // gives up.
    if (++i32Attempts >= 3) {
      OSTRACE(OS_LOG_TRACE, "event>>> WriteRead failed...GET %s/api/config/settings, retrying", p->m_szBaseUrl);
      a_pi->eossts = OS_STS_FAIL;
      break;
    }
  }
  if (!bAnswered) return false;
  OSTRACE(OS_LOG_TRACE, "event>>> inquiry=<%s>", a_pi->pszReply);
  OSTRACE(OS_LOG_TRACE, "event>>> USB <%s>", a_pi->pszReply);
  if (!COsWebApi::Load(a_pi->pszReply, &a_pi->oswebapistatusNew, true)) {
    OSLOG(OS_LOG_ERROR, "event>>> Load failed...<%s>", a_pi->pszReply);
    a_pi->eossts = OS_STS_FAIL;
    return false;
  }
  return true;
}

// The status, for the serial number the settings did not give.
bool CompleteSerialNumber(Inquiry* a_pi) {
  // Most of the work here is skipped when the settings named the serial number; the second request
  // is made only for a scanner that left it out.
  if (a_pi->oswebapistatusNew.szSerialNum[0] != '\0') return true;
  COsUsbHttpImpl* p = a_pi->p;
  // Drops the settings answer, already loaded into the new record, before the field is used again.
  // Later trace lines that print Reply() therefore show the status answer.
  Free(&a_pi->pszReply);
  int32_t i32Length = 0;
  uint32_t u32Status = 0;
  const int32_t i32Timeout = int32_t(cosusbhttp::CfgNumber(OS_CFGTAG_FORCEAPISCANNERSTATUSTIMEOUT, 30000));
  const EOSSTS eosstsRead = a_pi->posusbhttp->WriteRead("GET", "api/scanner/status", nullptr, 0, &a_pi->pszReply,
                                                        &i32Length, i32Timeout, 0, &u32Status, 0);
  // A failed status request is tolerated: an error answer must not empty
  // the identity the settings gave.
  const bool bStatus = eosstsRead == OS_STS_SUCCESS && (u32Status == 200 || u32Status == 0) &&
                       a_pi->pszReply != nullptr && a_pi->pszReply[0] != '\0';
  if (!bStatus)
    OSTRACE(OS_LOG_TRACE, "event>>> WriteRead failed...GET %s/api/scanner/status - %d %d <%s> %d", p->m_szBaseUrl,
            int(eosstsRead), int(u32Status), a_pi->Reply(), int(i32Length));
  // A stop ends the call even if the status did arrive, so no file is written while the channel
  // shuts down.
  if (p->m_bStopping) {
    OSTRACE(OS_LOG_TRACE, "event>>> exit requested...");
    a_pi->eossts = OS_STS_FAIL;
    return false;
  }
  OSTRACE(OS_LOG_TRACE, "event>>> USB <%s>", a_pi->Reply());
  // Without a usable status the call goes on with an empty serial number: the inquiry is still
  // written, and FilterRewriteWanted stops later. A good status whose text can't be loaded does
  // end the call as failed.
  if (bStatus && !COsWebApi::Load(a_pi->pszReply, &a_pi->oswebapistatusNew, false)) {
    OSLOG(OS_LOG_ERROR, "event>>> Load failed...<%s>", a_pi->pszReply);
    a_pi->eossts = OS_STS_FAIL;
    return false;
  }
  return true;
}

// The inquiry file from the merged record. The set-up wizard needs no more
// than that.
bool WriteInquiry(Inquiry* a_pi) {
  a_pi->oswebapistatusMerged = Merge(a_pi->oswebapistatusOld, a_pi->oswebapistatusNew);
  // Merge zeroed only its own copy, so the old record is cleared here for a change of model.
  // ScannerChanged then sees a Vid of 0 and reports a change.
  if (a_pi->oswebapistatusOld.u32Vid != a_pi->oswebapistatusNew.u32Vid ||
      a_pi->oswebapistatusOld.u32Pid != a_pi->oswebapistatusNew.u32Pid)
    memset(&a_pi->oswebapistatusOld, 0, sizeof(a_pi->oswebapistatusOld));
  const std::string strInquiry = InquiryText(a_pi->oswebapistatusMerged);
  if (strInquiry.size() >= kInquirySize) {
    OSLOG(OS_LOG_ERROR, "event>>> OsMemAlloc failed...");
    a_pi->eossts = OS_STS_FAIL;
    return false;
  }
  a_pi->eossts = OsFileReplaceFile(a_pi->strInquiryFile.c_str(), strInquiry.c_str(), false, uint32_t(strInquiry.size()),
                                   kFileModeRecord);
  if (a_pi->eossts != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "event>>> OsFileWriteFile failed...<%s>", a_pi->strInquiryFile.c_str());
    return false;
  }
  // Ends the chain with the status still OS_STS_SUCCESS from the write above, so the caller sees a
  // good result and the filter file is left alone.
  if (OsUsbIsSetupWizardRunning(OS_USB_SETUPWIZARD, nullptr)) {
    OSTRACE(OS_LOG_TRACE, "event>>> installer detected, we wrote .inquiry, we're done...");
    return false;
  }
  return true;
}

// False when the scanner is the one of the previous inquiry and the filter
// file already names it (or there is none to update).
bool ScannerChanged(Inquiry* a_pi) {
  const OsWebApiStatus& old = a_pi->oswebapistatusOld;
  if (old.u32Vid == 0) return true;
  // Tests the new answer, not the merged record, where an old 1 could hide that USB is gone.
  if (a_pi->oswebapistatusNew.lUsbHostConnected == 0) return false;
  if (SameScanner(old, a_pi->oswebapistatusNew)) {
    uint32_t u32Read = 0;
    const EOSSTS eosstsFilter = OsFileReadNoFollow(a_pi->p->m_szFilterFile, &a_pi->pszFilter, true, 0, &u32Read, 5000);
    // Only a missing file means there is nothing to update. Any other read error falls through to
    // true, and ReadFilter then reads again and reports its status.
    if (eosstsFilter == OS_STS_FILE_NOTFOUND) return false;
    // Comparing with the old serial number is enough, since SameScanner has just found it equal to
    // the new one.
    if (eosstsFilter == OS_STS_SUCCESS && a_pi->pszFilter != nullptr &&
        cosstring::CompareNoCase(FilterSerialNumber(a_pi->pszFilter).c_str(), old.szSerialNum) == 0)
      return false;
    // ReadFilter loads the file into this same field again, so the first copy has to go.
    Free(&a_pi->pszFilter);
  }
  return true;
}

// Whether this process rewrites the filter file: the scanner service does,
// for a scanner on USB with a serial number, unless the configuration says
// otherwise.
bool FilterRewriteWanted(const Inquiry& a_i) {
  if (cosusbhttp::CfgNumber(OS_CFGTAG_FORCEUSBUPDATESFILTERFILE, 1) == 0) {
    OSTRACE(OS_LOG_TRACE, "event>>> skip updating the filter file (const.ini)...");
    return false;
  }
  if (!IsScannerService()) return false;
  // Not covered by ScannerChanged, which returns true before its own USB test when there is no
  // previous scanner.
  if (a_i.oswebapistatusNew.lUsbHostConnected == 0) {
    OSTRACE(OS_LOG_TRACE, "event>>> USB not detected (this is okay)...<%s>", a_i.Reply());
    return false;
  }
  if (a_i.oswebapistatusNew.szSerialNum[0] == '\0') {
    OSTRACE(OS_LOG_TRACE, "event>>> Missing inquiry's serial number...<%s>", a_i.Reply());
    return false;
  }
  return true;
}

// The filter file as it is.
bool ReadFilter(Inquiry* a_pi) {
  COsUsbHttpImpl* p = a_pi->p;
  uint32_t u32Read = 0;
  // The read status becomes the result of the whole call if this step fails; an empty file stops
  // the rewrite but leaves OS_STS_SUCCESS.
  a_pi->eossts = OsFileReadNoFollow(p->m_szFilterFile, &a_pi->pszFilter, true, 0, &u32Read, 5000);
  if (a_pi->eossts != OS_STS_SUCCESS || a_pi->pszFilter == nullptr || a_pi->pszFilter[0] == '\0') {
    OSTRACE(OS_LOG_TRACE, "event>>> Filter file not found, or empty...<%s> <%s>", a_pi->Reply(), p->m_szFilterFile);
    return false;
  }
  if (FilterSerialNumber(a_pi->pszFilter).empty())
    OSTRACE(OS_LOG_TRACE, "event>>> Missing filter file's serial number (okay for USB)...<%s> <%s>", a_pi->Reply(),
            p->m_szFilterFile);
  return true;
}

// The new filter text from this module's device configuration.
bool MakeNewFilter(Inquiry* a_pi) {
  const char* szFilterFile = a_pi->p->m_szFilterFile;
  a_pi->pszConfig = OsUsbDeviceConfig(nullptr, false, nullptr);
  char* pszConfig = a_pi->pszConfig;
  if (pszConfig == nullptr) {
    OSLOG(OS_LOG_ERROR, "event>>> OsUsbDeviceConfig failed...<%s> <%s>", a_pi->Reply(), szFilterFile);
    a_pi->eossts = OS_STS_FAIL;
    return false;
  }
  // Cuts the text down to the content of the tag within the same buffer, so the pointer stays the
  // one FreeInquiry has to release.
  if (strstr(pszConfig, "<devdevicelist>") != nullptr)
    OsXmlGetTagData(pszConfig, "<devdevicelist>", "</devdevicelist>", pszConfig, 0, 1, 0);
  a_pi->posdevicelist = OsMemNew(COsDeviceList);
  if (a_pi->posdevicelist == nullptr) {
    OSLOG(OS_LOG_ERROR, "event>>> OsMemNew failed...");
    a_pi->eossts = OS_STS_FAIL;
    return false;
  }
  if (a_pi->posdevicelist->Load(false, pszConfig) != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "event>>> Load failed...<%s> <%s>", pszConfig, szFilterFile);
    a_pi->eossts = OS_STS_FAIL;
    return false;
  }
  // Uses the merged record, so that connection data the scanner left out this time still comes
  // from the previous inquiry. The array and the device list both go on into CreateDeviceList.
  a_pi->posusbfindArray = COsWebApi::BuildOsUsbFindArray(&a_pi->oswebapistatusMerged, a_pi->posdevicelist, "");
  if (a_pi->posusbfindArray == nullptr) {
    OSLOG(OS_LOG_ERROR, "event>>> BuildOsUsbFindArray failed...<%s> <%s>", pszConfig, szFilterFile);
    a_pi->eossts = OS_STS_FAIL;
    return false;
  }
  a_pi->pszNewFilter =
      COsWebApi::CreateDeviceList(&a_pi->oswebapistatusMerged, a_pi->posusbfindArray, a_pi->posdevicelist);
  if (a_pi->pszNewFilter == nullptr) {
    OSLOG(OS_LOG_ERROR, "event>>> CreateDeviceList failed...");
    a_pi->eossts = OS_STS_FAIL;
    return false;
  }
  return true;
}

// Writes the new filter text unless it says what the old one does;
// OS_STS_UPDATE when it wrote it.
void WriteFilterIfChanged(Inquiry* a_pi) {
  const char* szFilterFile = a_pi->p->m_szFilterFile;
  // Returning here keeps the OS_STS_SUCCESS that ReadFilter set, which tells the caller that the
  // filter is unchanged.
  if (NormalisedChecksum(a_pi->pszFilter) == NormalisedChecksum(a_pi->pszNewFilter)) {
    OSTRACE(OS_LOG_TRACE, "event>>> No change to the filter data (CRC matches)...");
    return;
  }
  OSTRACE(OS_LOG_TRACE, "event>>> COsMonitor::FilterSet: <%s> <%s>", szFilterFile, a_pi->pszNewFilter);
  a_pi->eossts = OsFileReplaceFile(szFilterFile, a_pi->pszNewFilter, false, 0, kFileModeShared);
  if (a_pi->eossts != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "event>>> COsMonitor::FilterSet: OsFileWriteFile failed...<%s> %d", szFilterFile,
          int(a_pi->eossts));
    return;
  }
  // Set only after the write succeeded, so the caller can tell a rewritten filter file from an
  // unchanged one.
  a_pi->eossts = OS_STS_UPDATE;
}

// Works at any stage because unused fields are still null. The device list was made with OsMemNew
// and so goes through OsMemDelete, unlike the plain blocks.
void FreeInquiry(Inquiry* a_pi) {
  Free(&a_pi->pszInquiry);
  Free(&a_pi->pszReply);
  Free(&a_pi->pszFilter);
  Free(&a_pi->pszConfig);
  Free(&a_pi->pszNewFilter);
  if (a_pi->posusbfindArray) OsMemFree(a_pi->posusbfindArray, __FILE__, __LINE__, OS_LOG_MEM, true);
  if (a_pi->posdevicelist) OsMemDelete(a_pi->posdevicelist);
}

}  // namespace

// Asks the scanner for its settings, brings the inquiry file up to date and, where wanted, the
// filter file. Returns OS_STS_UPDATE if the filter file was rewritten, OS_STS_SUCCESS if there was
// nothing to do, else the failure of the step that stopped.
EOSSTS COsUsbHttp::GetApiConfigSettings(uint8_t a_bWithdraw) {
  COsUsbHttpImpl* p = m_posusbhttpimpl;
  if (p == nullptr) return OS_STS_FAIL;
  OSTRACE(OS_LOG_TRACE, "event>>> GetApiConfigSettings enter...");
  // Held across the requests and file writes up to the single exit, so that calls on the same
  // channel run one after another. A return added in between would leave the lock taken and the
  // buffers unreleased.
  OsSyncSpinLock(&p->m_lStatusLock);

  Inquiry i;
  i.posusbhttp = this;
  i.p = p;
  memset(&i.oswebapistatusOld, 0, sizeof(i.oswebapistatusOld));
  memset(&i.oswebapistatusNew, 0, sizeof(i.oswebapistatusNew));
  memset(&i.oswebapistatusMerged, 0, sizeof(i.oswebapistatusMerged));
  i.strInquiryFile = InquiryFile(p);

  ReadPreviousInquiry(&i);
  // The order matters, as each step uses what earlier ones put into the record: the merge needs
  // the completed serial number, and the new filter needs the merged record. The first false skips
  // the rest, with the reason in eossts.
  if (GetSettings(&i, a_bWithdraw) && CompleteSerialNumber(&i) && WriteInquiry(&i) && ScannerChanged(&i) &&
      FilterRewriteWanted(i) && ReadFilter(&i) && MakeNewFilter(&i)) {
    WriteFilterIfChanged(&i);
  }

  FreeInquiry(&i);
  // Stores the scanner's own answer, not the merged record, and does so after a failure too: if no
  // answer came, the stored status becomes all zeros. It has to happen before the unlock.
  p->m_oswebapistatus = i.oswebapistatusNew;
  OsSyncSpinUnlock(&p->m_lStatusLock);
  if (i.eossts == OS_STS_UPDATE)
    OSTRACE(OS_LOG_TRACE, "event>>> GetApiConfigSettings exit...OS_STS_UPDATE");
  else if (i.eossts == OS_STS_SUCCESS)
    OSTRACE(OS_LOG_TRACE, "event>>> GetApiConfigSettings exit...OS_STS_SUCCESS");
  return i.eossts;
}
