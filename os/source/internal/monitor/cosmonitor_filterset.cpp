// A driver's filter: the devices of its family that the scanner service
// watches. The driver writes the family's filter file and waits for the
// service's answer, the family's list file: first an empty filter, so that
// the service drops the family's devices (the list shrinks to at most 50
// bytes), then the new one, so that it reports the matching devices again
// (the list grows past 50 bytes).

#include <cstring>
#include <string>

#include "internal/core/cosstring_case.h"
#include "internal/monitor/cosmonitor_filterset.h"
#include "internal/monitor/cosmonitor_impl.h"
#include "internal/monitor/cosmonitor_service.h"
#include "os_coscfg.h"
#include "os_coscfgpath.h"
#include "os_coscfgprofile.h"
#include "os_cosdevicelist.h"
#include "os_cosfileio.h"
#include "os_cosfileops.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosmonitor.h"
#include "os_cossocket.h"
#include "os_cosstring.h"
#include "os_cosusbdeviceconfig.h"
#include "os_cosusbhttp.h"
#include "os_cosxmltext.h"
#include "osp_udevqueue.h"

namespace {

// Pause between two looks at a file that OsFileWaitForFile waits for; the list, inquiry and
// pistatus waits share it.
constexpr int32_t kPollMs = 500;
// Passed on unchanged, while the waits for the family's files go through TestScaledMs first.
constexpr int32_t kInstallWaitMs = 20000;
// The longest list file of a family without devices.
constexpr uint32_t kListEmptyMax = 50;
// Size bound for the ">" wait on the inquiry file, so a file that exists but is still nearly empty
// does not end the wait.
constexpr uint32_t kInquiryMin = 10;
constexpr uint32_t kPiStatusMin = 1;
// Size of the work buffer in NetworkDevice, terminator included: a longer device list is cut to
// 262143 characters.
constexpr size_t kNetworkTextSize = 262144;
constexpr size_t kOutFallbackSize = 256;
// What the wait for device installs reports in the log.
constexpr uint32_t kInstallWaitDone = 0;
constexpr uint32_t kInstallWaitTimedOut = 258;
constexpr uint32_t kInstallWaitFailed = 1;

using cosmonitor::FilterRun;
using cosmonitor::FilterStep;
using cosmonitor::kFilterEmpty;
using cosmonitor::kFilterNetWaitMs;
using cosmonitor::kFilterReadLockMs;
using cosmonitor::kFilterUsbWaitMs;

// NULL and "" count as the same absent argument. FilterSet relies on this to choose between
// removal, pairing and configuration.
bool Empty(const char* a_sz) { return a_sz == nullptr || a_sz[0] == '\0'; }

const char* Family() { return cosmonitor::CfgText(OS_CFGTAG_MODELDIRECTORYREAL); }

// A file of the filters folder: the name and its extension.
void FolderFile(const COsMonitorImpl* a_p, const char* a_szName, const char* a_szExtension, char* a_szOut) {
  // a_szOut must hold OS_FILE_PATH_SIZE bytes. With family "abc" and ".filter" the result is
  // "abc.filter" inside the filters folder. If any step fails the path becomes empty instead of
  // staying half built, and FilterDelete skips an empty path.
  a_szOut[0] = '\0';
  if (SStrCpy(a_szOut, OS_FILE_PATH_SIZE, a_p->m_szfiltersfolder) != 0 ||
      PathAppend(a_szOut, OS_FILE_PATH_SIZE, a_szName) != OS_STS_SUCCESS ||
      SStrCat(a_szOut, OS_FILE_PATH_SIZE, a_szExtension) != 0)
    a_szOut[0] = '\0';
}

// Takes NULL, so callers can free without a test. FilterSet also frees the found-device array
// through it, with a cast.
void FreeText(char* a_sz) {
  if (a_sz != nullptr) OsMemFree(a_sz, __FILE__, __LINE__, OS_LOG_MEM, true);
}

// A copy the caller frees with OsMemFree; NULL without memory.
char* Copy(const std::string& a_str, size_t a_sizeMin = 0) {
  // The larger of the text with its terminator and a_sizeMin; the rest is zeroed. The 26
  // characters of "<devicelist>\n</devicelist>" need 27 bytes but get 256 when kOutFallbackSize is
  // given.
  const size_t size = (a_str.size() + 1 > a_sizeMin) ? a_str.size() + 1 : a_sizeMin;
  char* sz = static_cast<char*>(OsMemAlloc(size, __FILE__, __LINE__, OS_LOG_MEM, true, "COsMonitor::FilterSet"));
  if (sz == nullptr) return nullptr;
  std::memset(sz, 0, size);
  std::memcpy(sz, a_str.data(), a_str.size());
  return sz;
}

// A plain, case-sensitive search for the opening tags: one of them anywhere in the text is enough,
// whichever device it belongs to.
bool NetworkCapable(const char* a_sz) {
  return std::strstr(a_sz, "<ether>") != nullptr || std::strstr(a_sz, "<wifi>") != nullptr ||
         std::strstr(a_sz, "<staticip>") != nullptr;
}

// The TLS level of the settings request: a computer with the exempt family
// installed talks plain HTTP.
int32_t TlsLevel() {
  // Level 0 needs the exempt family's folder to exist below the system directory. An empty
  // directory setting or a path that doesn't fit falls through to the configured level.
  char szFolder[OS_FILE_PATH_SIZE];
  if (SStrCpy(szFolder, sizeof(szFolder), cosmonitor::CfgText(OS_CFGTAG_SYSTEMDIRECTORY)) == 0 && szFolder[0] != '\0' &&
      PathAppend(szFolder, sizeof(szFolder), OS_MONITOR_EXEMPT_FAMILY) == OS_STS_SUCCESS && OsFileExists(szFolder))
    return 0;
  return OsCfgGetTlsSecurityLevel();
}

void Removal(FilterRun* a_prun) {
  OSTRACE(OS_LOG_TRACE, "event>>> COsMonitor::FilterSet: Removing .filter (and related files)...<%s>",
          a_prun->szFilter);
  // Every file of the family: the filter path up to its last "." and "*".
  std::string strPattern = a_prun->szFilter;
  // "/x/abc.filter" becomes "/x/abc.*", and "/x/a.b.filter" becomes "/x/a.b.*", because the last
  // dot counts. The dot must come after the last "/", so a dot in a folder name can't widen the
  // pattern. An empty path has no dot and deletes nothing.
  const size_t sizeDot = strPattern.rfind('.');
  if (sizeDot != std::string::npos && sizeDot > strPattern.rfind('/')) {
    strPattern.resize(sizeDot + 1);
    strPattern += "*";
    OsFileDelete(strPattern.c_str(), OS_FILEINFO_FILE, false, true, false);
  }
  // There is no wait for the service here, and the call succeeds even when no file matched.
  a_prun->bConfirmed = true;
}

// The user's display image and text for the scanner's panel; an image once
// copied stays.
void DisplayData(const COsMonitorImpl* a_p, const char* a_szImageFile, const char* a_szText) {
  // NULL means the caller gave no display data, which is no error; an empty text or a missing
  // image file is logged below. Neither touches the result of the FilterSet call.
  if (a_szImageFile == nullptr || a_szText == nullptr) return;
  if (a_szText[0] == '\0' || a_szImageFile[0] == '\0' || !OsFileExists(a_szImageFile)) {
    OSLOG(OS_LOG_ERROR, "event>>> COsMonitor::FilterSet: Error getting displaystring or displayimage...<%s> <%s>",
          a_szText, a_szImageFile);
    return;
  }
  // These two files are named after the user, not the family, so Removal's family pattern is not
  // built from their names.
  const char* szUser = cosmonitor::CfgText(OS_CFGTAG_USERNAME);
  char szImage[OS_FILE_PATH_SIZE];
  char szString[OS_FILE_PATH_SIZE];
  FolderFile(a_p, szUser, ".displayimage", szImage);
  FolderFile(a_p, szUser, ".displaystring", szString);
  // A failed copy is only logged, and the text is still written after it.
  if (OsFileCopy(a_szImageFile, szImage, false) != OS_STS_SUCCESS)
    OSLOG(OS_LOG_ERROR, "event>>> COsMonitor::FilterSet: Error copying displayimage...<%s> <%s>", a_szImageFile,
          szImage);
  if (OsFileReplaceFile(szString, a_szText, true, 0, kFileModeShared) != OS_STS_SUCCESS)
    OSLOG(OS_LOG_ERROR, "event>>> COsMonitor::FilterSet: Error writing displaystring...<%s> <%s>", a_szText, szString);
}

// Bounce 1 and bounce 2 with the given text; the service's answers end the
// call.
FilterStep TwoBounces(FilterRun* a_prun, const char* a_szText, int32_t a_i32WaitMs) {
  // The list must shrink before the new filter goes out. Otherwise a list already longer than 50
  // bytes from the previous filter would meet the ">" wait below at once, and an old answer would
  // pass for the new one. On failure FilterWrite or FilterWaitList has already set the run's
  // status, so returning kExit is enough.
  if (cosmonitor::FilterWrite(a_prun, a_prun->szFilter, kFilterEmpty) != OS_STS_SUCCESS ||
      !cosmonitor::FilterWaitList(a_prun, "empty-or-notfound", a_i32WaitMs))
    return FilterStep::kExit;
  if (cosmonitor::FilterWrite(a_prun, a_prun->szFilter, a_szText) != OS_STS_SUCCESS ||
      !cosmonitor::FilterWaitList(a_prun, ">", a_i32WaitMs))
    return FilterStep::kExit;
  a_prun->bConfirmed = true;
  return FilterStep::kExit;
}

// One network scanner's description, without what ties it to this
// computer's connection to it.
FilterStep NetworkDevice(FilterRun* a_prun, const char* a_szDeviceList) {
  // A buffer of fixed size, because OsXmlSetTagData below edits the text in place and is told this
  // size as its limit.
  char* szText =
      static_cast<char*>(OsMemAlloc(kNetworkTextSize, __FILE__, __LINE__, OS_LOG_MEM, true, "COsMonitor::FilterSet"));
  if (szText == nullptr) {
    OSLOG(OS_LOG_ERROR, "event>>> COsMonitor::FilterSet: OsMemAlloc failed...<%s>", a_prun->szFilter);
    cosmonitor::FilterFail(a_prun, OS_STS_FAIL);
    return FilterStep::kExit;
  }
  // Zeroing first and copying at most one byte less than the size keeps the text terminated even
  // when the list is cut.
  std::memset(szText, 0, kNetworkTextSize);
  SStrNcpy(szText, kNetworkTextSize, a_szDeviceList, kNetworkTextSize - 1);
  static const char* const s_aszConnection[] = {"devicefilename", "adapterindex", "nicfriendlyname",
                                                "nicguid",        "ssidname",     "ssidnamehex",
                                                "ipv4",           "lockportin",   "lockportout"};
  // Read before the loop starts to change the text.
  const bool bAdhoc = std::strstr(szText, "<ssidadhoc>true</ssidadhoc>") != nullptr;
  for (const char* szName : s_aszConnection) {
    // For an ad hoc connection only the adapter index is emptied and the other eight values stay;
    // otherwise all nine are emptied.
    if (bAdhoc && std::strcmp(szName, "adapterindex") != 0) continue;
    const std::string strOpen = std::string("<") + szName + ">";
    const std::string strClose = std::string("</") + szName + ">";
    OsXmlSetTagData(szText, kNetworkTextSize, strOpen.c_str(), strClose.c_str(), "");
  }
  const FilterStep filterstep = TwoBounces(a_prun, szText, kFilterNetWaitMs);
  // The text can go now: TwoBounces has written it to the filter file by the time it returns.
  FreeText(szText);
  return filterstep;
}

// Removes every element from the opening to the closing tag.
void RemoveElements(std::string* a_pstr, const char* a_szOpen, const char* a_szClose) {
  // After an erase the search goes on at the same position, where the following text now begins:
  // "a<validate>1</validate>b" becomes "ab". An opening tag without its closing tag ends the loop
  // and stays in the text.
  for (size_t size = a_pstr->find(a_szOpen); size != std::string::npos; size = a_pstr->find(a_szOpen, size)) {
    const size_t sizeClose = a_pstr->find(a_szClose, size);
    if (sizeClose == std::string::npos) break;
    a_pstr->erase(size, sizeClose + std::strlen(a_szClose) - size);
  }
}

// Each search starts again at the beginning, so matches that a replacement creates are found too:
// three line feeds become two, then one. a_szReplace must not contain a_szSearch, or the loop
// would not end.
void ReplaceAll(std::string* a_pstr, const char* a_szSearch, const char* a_szReplace) {
  const size_t sizeSearch = std::strlen(a_szSearch);
  for (size_t size = a_pstr->find(a_szSearch); size != std::string::npos; size = a_pstr->find(a_szSearch))
    a_pstr->replace(size, sizeSearch, a_szReplace);
}

// The driver's device list cut to its USB document feeders, without what
// only the driver itself reads.
std::string UsbFeeders(const char* a_szList) {
  // Copies the text piece by piece. What lies between devices is kept, and a device is added only
  // if it carries both the usb tag and the adf device type. sz marks the end of what has been
  // handled; the rest after the last complete device is appended as it is.
  std::string str;
  const char* sz = a_szList;
  for (const char* szDevice = std::strstr(sz, "<device>"); szDevice != nullptr;
       szDevice = std::strstr(sz, "<device>")) {
    const char* szEnd = std::strstr(szDevice, "</device>");
    if (szEnd == nullptr) break;
    szEnd += std::strlen("</device>");
    str.append(sz, size_t(szDevice - sz));
    const std::string strDevice(szDevice, size_t(szEnd - szDevice));
    if (strDevice.find("<usb>") != std::string::npos &&
        strDevice.find("<devicetype>adf</devicetype>") != std::string::npos)
      str += strDevice;
    sz = szEnd;
  }
  str += sz;
  ReplaceAll(&str, "<usenewpnplist>true</usenewpnplist>", "");
  RemoveElements(&str, "<validate>", "</validate>");
  RemoveElements(&str, "<compname>", "</compname>");
  // One pass can create work for the next. CR LF LF CR LF has no doubled CR LF at first; the last
  // replacement makes it CR LF CR LF, and the second pass shortens that to one CR LF. Every
  // replacement here shortens the text, so an unchanged size means nothing was left to replace.
  for (bool bChanged = true; bChanged;) {
    const size_t size = str.size();
    ReplaceAll(&str, " \r\n", "\r\n");
    ReplaceAll(&str, " \n", "\n");
    ReplaceAll(&str, "\r\n\r\n", "\r\n");
    ReplaceAll(&str, "\n\n", "\n");
    bChanged = str.size() != size;
  }
  return str;
}

// The system has finished setting up the devices that the new filter
// brought.
void WaitForInstalls() {
  OSTRACE(OS_LOG_TRACE,
          "event>>> COsMonitor::FilterSet: CMP_WaitNoPendingInstallEvents before...(waiting for up to twenty "
          "seconds)");
  bool bEmpty = false;
  // Blocks the caller for up to twenty seconds. The outcome goes to the log and nowhere else, so a
  // timeout or an error doesn't stop the filter call. The error is tested first, so bEmpty counts
  // only when the wait itself worked.
  const int iError = osp::UdevQueueWaitEmpty(kInstallWaitMs, &bEmpty);
  const uint32_t u32Status = iError != 0 ? kInstallWaitFailed : bEmpty ? kInstallWaitDone : kInstallWaitTimedOut;
  OSTRACE(OS_LOG_TRACE, "event>>> COsMonitor::FilterSet: CMP_WaitNoPendingInstallEvents after...status=%u", u32Status);
}

// A USB scanner that can also be reached over the network: the event
// channel tells who it is (the inquiry file), and the filter names it under
// every connection.
FilterStep UsbNetwork(FilterRun* a_prun, const std::string& a_strText, bool a_bNetworkCapable) {
  OSTRACE(OS_LOG_TRACE, "event>>> COsMonitor::FilterSet: bounce 1 of 2 (usb)...");
  // An inquiry file left from an earlier call would satisfy the wait further down with old data,
  // so it goes before the filter changes.
  cosmonitor::FilterDelete(a_prun->szInquiry);
  if (cosmonitor::FilterWrite(a_prun, a_prun->szFilter, kFilterEmpty) != OS_STS_SUCCESS ||
      !cosmonitor::FilterWaitList(a_prun, "<", kFilterUsbWaitMs))
    return FilterStep::kExit;
  OSTRACE(OS_LOG_TRACE, "event>>> COsMonitor::FilterSet: write the filter file...");
  // This filter is an interim one: it brings the devices back so that the inquiry can arrive.
  // Bounce2 replaces it with the list built from that inquiry.
  if (cosmonitor::FilterWrite(a_prun, a_prun->szFilter, a_strText.c_str()) != OS_STS_SUCCESS) return FilterStep::kExit;
  OSTRACE(OS_LOG_TRACE, "event>>> COsMonitor::FilterSet: wait for wia...");
  WaitForInstalls();

  OSTRACE(OS_LOG_TRACE, "event>>> COsMonitor::FilterSet: wait for .inquiry...");
  // Filled by the wait below and owned here. It is freed after the Load failure has been logged,
  // since that log line still prints it.
  char* szInquiry = nullptr;
  const EOSSTS eossts = OsFileWaitForFile(a_prun->szInquiry, cosmonitor::TestScaledMs(kFilterUsbWaitMs), kPollMs,
                                          &szInquiry, nullptr, ">", kInquiryMin, nullptr);
  if (eossts != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "event>>> COsMonitor::FilterSet: .inquiry data never arrived...");
    cosmonitor::FilterFail(a_prun, eossts);
    return FilterStep::kExit;
  }
  OSTRACE(OS_LOG_TRACE, "event>>> COsMonitor::FilterSet: USB <%s>", szInquiry);
  const bool bLoaded = COsWebApi::Load(szInquiry, &a_prun->oswebapistatus, true);
  if (!bLoaded) OSLOG(OS_LOG_ERROR, "event>>> COsMonitor::FilterSet: Load failed...<%s>", szInquiry);
  FreeText(szInquiry);
  if (!bLoaded) {
    cosmonitor::FilterFail(a_prun, OS_STS_FAIL);
    return FilterStep::kExit;
  }
  // Needs both network tags in the driver's whole configuration and the user mode "SINGLE" in any
  // case. Once set, PairingStatus waits for the scanner's answer, so it must be set before any
  // return that leads to kCheck.
  a_prun->bSinglePc = a_bNetworkCapable && cosstring::CompareNoCase(a_prun->oswebapistatus.szUserMode, "SINGLE") == 0;
  a_prun->posusbfindArray =
      COsWebApi::BuildOsUsbFindArray(&a_prun->oswebapistatus, a_prun->p->m_posdevicelistconfig, "");
  // kCheck instead of kExit: the pairing answer is still read for a single-computer scanner, and
  // its status can replace the failure set here.
  if (a_prun->posusbfindArray == nullptr) {
    OSLOG(OS_LOG_ERROR, "event>>> COsMonitor::FilterSet: BuildOsUsbFindArray failed...");
    cosmonitor::FilterFail(a_prun, OS_STS_FAIL);
    return FilterStep::kCheck;
  }
  // The array stays in the run for Bounce2; FilterSet frees it at the end.
  return FilterStep::kBounce2;
}

// The family's USB scanners as the driver's own device configuration lists
// them.
FilterStep UsbConfiguration(FilterRun* a_prun, const char* a_szImmediate) {
  OSTRACE(OS_LOG_TRACE, "event>>> COsMonitor::FilterSet: write an empty filter file...");
  // Removes an older answer before the pairing file is written, so that PairingStatus can't take
  // it for the answer to this call.
  cosmonitor::FilterDelete(a_prun->szPiStatus);
  // A failed write here is logged and the call goes on.
  if (OsFileReplaceFile(a_prun->szPi, "", true, 0, kFileModeShared) != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "event>>> COsMonitor::FilterSet: pairingid failed to write file...<%s> <%s>", a_prun->szPi, "");
  } else {
    OSTRACE(OS_LOG_TRACE, "event>>> COsMonitor::FilterSet: pairingid write...<%s> <%s>", a_prun->szPi, "");
  }
  char* szConfig = OsUsbDeviceConfig(nullptr, false, nullptr);
  if (szConfig == nullptr) {
    OSLOG(OS_LOG_ERROR, "event>>> COsMonitor::FilterSet: OsMemNew failed...<%s>", a_prun->szFilter);
    cosmonitor::FilterFail(a_prun, OS_STS_FAIL);
    return FilterStep::kExit;
  }
  // Taken from the whole configuration, before UsbFeeders drops devices. The choice of UsbNetwork
  // below looks at the reduced text instead.
  const bool bNetworkCapable = NetworkCapable(szConfig);
  // The closing tag is searched from the opening one on, so an earlier stray closing tag is not
  // matched.
  const char* szBegin = std::strstr(szConfig, "<devicelist>");
  const char* szEnd = szBegin != nullptr ? std::strstr(szBegin, "</devicelist>") : nullptr;
  if (szBegin == nullptr || szEnd == nullptr) {
    if (szBegin == nullptr) {
      OSLOG(OS_LOG_ERROR, "event>>> COsMonitor::FilterSet: <devicelist> missing...<%s>", szConfig);
    } else {
      OSLOG(OS_LOG_ERROR, "event>>> COsMonitor::FilterSet: </devicelist> missing...<%s>", szConfig);
    }
    FreeText(szConfig);
    cosmonitor::FilterFail(a_prun, OS_STS_FAIL);
    return FilterStep::kExit;
  }
  // The copy includes both devicelist tags and no longer depends on szConfig, which is freed next.
  const std::string strText =
      UsbFeeders(std::string(szBegin, size_t(szEnd + std::strlen("</devicelist>") - szBegin)).c_str());
  FreeText(szConfig);

  // Only the exact text "true" counts. An immediate call skips the empty filter and both waits, so
  // its success means that the filter was written, not that the service answered.
  const bool bImmediate = a_szImmediate != nullptr && std::strcmp(a_szImmediate, "true") == 0;
  if (!bImmediate && NetworkCapable(strText.c_str()) && !a_prun->bExempt)
    return UsbNetwork(a_prun, strText, bNetworkCapable);
  if (!bImmediate && (cosmonitor::FilterWrite(a_prun, a_prun->szFilter, kFilterEmpty) != OS_STS_SUCCESS ||
                      !cosmonitor::FilterWaitList(a_prun, "empty-or-notfound", kFilterUsbWaitMs)))
    return FilterStep::kExit;
  if (cosmonitor::FilterWrite(a_prun, a_prun->szFilter, strText.c_str()) != OS_STS_SUCCESS) return FilterStep::kExit;
  if (!bImmediate && !cosmonitor::FilterWaitList(a_prun, ">", kFilterUsbWaitMs)) return FilterStep::kExit;
  // pszDeviceListOut can be used without a test, because FilterSet sends a call without it to
  // NetworkDevice. The caller receives the text that was written, not the service's list.
  a_prun->bConfirmed = true;
  *a_prun->pszDeviceListOut = Copy(strText);
  return FilterStep::kExit;
}

// The filter built from what was found, and the service's answer to it.
FilterStep Bounce2(FilterRun* a_prun) {
  // The text belongs to this method and is freed before the answer is tested, so both outcomes
  // release it.
  char* szText =
      COsWebApi::CreateDeviceList(&a_prun->oswebapistatus, a_prun->posusbfindArray, a_prun->p->m_posdevicelistconfig);
  if (szText == nullptr) {
    OSLOG(OS_LOG_ERROR, "event>>> COsMonitor::FilterSet: CreateDeviceList failed...");
    cosmonitor::FilterFail(a_prun, OS_STS_FAIL);
    return FilterStep::kCheck;
  }
  OSTRACE(OS_LOG_TRACE, "event>>> COsMonitor::FilterSet: bounce 2 of 2 (usb/net)...");
  const bool bAnswered = cosmonitor::FilterWrite(a_prun, a_prun->szFilter, szText) == OS_STS_SUCCESS &&
                         cosmonitor::FilterWaitList(a_prun, ">", kFilterNetWaitMs);
  FreeText(szText);
  if (!bAnswered) return FilterStep::kCheck;
  // The caller gets the service's own list and frees it. If the file can't be read, an empty
  // device list takes its place and the call still counts as confirmed, since the wait has already
  // seen the list grow.
  char* szList = nullptr;
  if (OsFileReadNoFollow(a_prun->szList, &szList, true, 0, nullptr, kFilterReadLockMs) != OS_STS_SUCCESS ||
      szList == nullptr)
    szList = Copy("<devicelist>\n</devicelist>", kOutFallbackSize);
  *a_prun->pszDeviceListOut = szList;
  a_prun->bConfirmed = true;
  return FilterStep::kCheck;
}

// A scanner that keeps one computer as its owner says through the event
// channel whether this one was taken: only "success" is.
void PairingStatus(FilterRun* a_prun) {
  // Runs after Bounce2 or a failed device search. Without a single owner nobody answers in the
  // pistatus file, and waiting would only cost the full timeout.
  if (!a_prun->bSinglePc || a_prun->bExempt) {
    OSTRACE(OS_LOG_TRACE, "event>>> COsMonitor::FilterSet: skipping .pistatus check...<%s>", a_prun->szPiStatus);
    return;
  }
  OSTRACE(OS_LOG_TRACE, "event>>> COsMonitor::FilterSet: looking for .pistatus <%s>", a_prun->szPiStatus);
  char* szStatus = nullptr;
  const EOSSTS eossts = OsFileWaitForFile(a_prun->szPiStatus, cosmonitor::TestScaledMs(kFilterNetWaitMs), kPollMs,
                                          &szStatus, nullptr, ">", kPiStatusMin, nullptr);
  if (eossts != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "event>>> COsMonitor::FilterSet: .pistatus couldn't read <%s> %d", a_prun->szPiStatus,
          int(eossts));
    // bConfirmed has to be cleared along with the status, because FilterSet reports success
    // whenever it is set.
    a_prun->eossts = eossts;
    a_prun->bConfirmed = false;
    return;
  }
  OSTRACE(OS_LOG_TRACE, "event>>> COsMonitor::FilterSet: .pistatus read %s: <%s>", a_prun->szPiStatus, szStatus);
  std::string strWord = szStatus;
  FreeText(szStatus);
  // "success\r\n" must compare equal to "success", so line ends and blanks at the end are cut.
  while (!strWord.empty() && (strWord.back() == '\n' || strWord.back() == '\r' || strWord.back() == ' '))
    strWord.pop_back();
  if (strWord == "success") return;  // an earlier failure stays the answer
  a_prun->bConfirmed = false;
  // "busy" and "notowner" have results of their own; any other word, or an empty one, is a plain
  // failure.
  a_prun->eossts = strWord == "busy" ? OS_STS_BUSY : strWord == "notowner" ? OS_STS_NOTOWNER : OS_STS_FAIL;
}

}  // namespace

namespace cosmonitor {

void FilterDelete(const char* a_szPath) {
  // The empty path is what FolderFile leaves when a name could not be built.
  if (a_szPath[0] != '\0' && OsFileExists(a_szPath)) OsFileDelete(a_szPath, OS_FILEINFO_FILE, false, false, false);
}

void FilterFail(FilterRun* a_prun, EOSSTS a_eossts) {
  // A later failure replaces an earlier one. bConfirmed is left alone, so this status counts only
  // while the filter is unconfirmed.
  a_prun->eossts = a_eossts != OS_STS_SUCCESS ? a_eossts : OS_STS_FAIL;
}

EOSSTS FilterWrite(FilterRun* a_prun, const char* a_szPath, const char* a_szText) {
  // A failure is stored in the run as well as returned, so callers only have to choose the next
  // step.
  const EOSSTS eossts = OsFileReplaceFile(a_szPath, a_szText, true, 0, kFileModeShared);
  if (eossts != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "event>>> COsMonitor::FilterSet: OsFileWriteFile failed...<%s>", a_szPath);
    FilterFail(a_prun, eossts);
  }
  return eossts;
}

bool FilterWaitList(FilterRun* a_prun, const char* a_szCondition, int32_t a_i32TimeoutMs) {
  // The condition is measured against 50 bytes: with ">" a list of 50 bytes keeps waiting and one
  // of 51 ends the wait.
  const EOSSTS eossts = OsFileWaitForFile(a_prun->szList, TestScaledMs(a_i32TimeoutMs), kPollMs, nullptr, nullptr,
                                          a_szCondition, kListEmptyMax, nullptr);
  if (eossts == OS_STS_SUCCESS) return true;
  OSLOG(OS_LOG_ERROR, "event>>> COsMonitor::FilterSet: .pnp.list file never got updated...");
  FilterFail(a_prun, eossts);
  return false;
}

}  // namespace cosmonitor

// The pointer refers to a buffer inside the monitor's state, so the next call overwrites the text;
// a caller who needs it longer has to copy it.
const char* COsMonitor::FilterGet() {
  COsMonitorImpl* p = m_posmonitorimpl;
  if (p == nullptr) return "";
  char szPath[OS_FILE_PATH_SIZE];
  FolderFile(p, Family(), ".filter", szPath);
  // One byte short of the buffer: the text always ends.
  if (OsFileReadNoFollow(szPath, p->m_szfilter, true, sizeof(p->m_szfilter) - 1, nullptr, kFilterReadLockMs) !=
      OS_STS_SUCCESS) {
    OSTRACE(OS_LOG_TRACE, "usbpnp>>> OsFileReadFile failed (this is okay if installing or configuring)...");
    // Clears whatever a failed read or an earlier call left, so the caller gets "" instead of an
    // old filter.
    p->m_szfilter[0] = '\0';
  }
  return p->m_szfilter;
}

// The arguments choose the path. Neither list nor pairing text removes the family's files.
// Otherwise a missing a_pszDeviceListOut means one network scanner, even if a pairing text is
// given; then a pairing text selects FilterPairing, and what remains is the USB configuration,
// which doesn't use a_szDeviceList's content.
EOSSTS COsMonitor::FilterSet(const char* a_szDeviceList, const char* a_szPairing, const char* a_szImmediate,
                             char** a_pszDeviceListOut, const char* a_szDisplayImageFile, const char* a_szDisplayText) {
  OSTRACE(OS_LOG_TRACE, "event>>> COsMonitor::FilterSet: entered...");
  // Cleared before the first return, so a call that fails early leaves NULL and not the caller's
  // old pointer.
  if (a_pszDeviceListOut != nullptr) *a_pszDeviceListOut = nullptr;
  COsMonitorImpl* p = m_posmonitorimpl;
  if (p == nullptr) {
    OSLOG(OS_LOG_ERROR, "event>>> COsMonitor::FilterSet: exit...%d", int(OS_STS_FAIL));
    return OS_STS_FAIL;
  }
  // Without a family every file name below would be an extension alone,
  // and a removal would take every such file of the folder.
  if (Family()[0] == '\0') {
    OSLOG(OS_LOG_ERROR, "event>>> COsMonitor::FilterSet: no model folder...");
    OSTRACE(OS_LOG_TRACE, "event>>> COsMonitor::FilterSet: exit...%d", int(OS_STS_FAIL));
    return OS_STS_FAIL;
  }
  FilterRun run;
  run.p = p;
  run.pszDeviceListOut = a_pszDeviceListOut;
  run.i32TlsLevel = TlsLevel();
  // Asks whether this family is the exempt one, while TlsLevel asks whether that family is
  // installed on the computer at all.
  run.bExempt = cosstring::CompareNoCase(Family(), OS_MONITOR_EXEMPT_FAMILY) == 0;
  FolderFile(p, Family(), ".pi", run.szPi);
  FolderFile(p, Family(), ".pistatus", run.szPiStatus);
  FolderFile(p, Family(), ".pifilterset", run.szPiFilterSet);
  FolderFile(p, Family(), ".filter", run.szFilter);
  FolderFile(p, Family(), ".inquiry", run.szInquiry);
  if (COsCfg::PathGet(run.szList, sizeof(run.szList), OS_PATH_WRITEABLE_FILE_VMSCANNERSERVICE_MODELDIR_PNPLIST, nullptr,
                      nullptr, nullptr, nullptr) != OS_STS_SUCCESS)
    run.szList[0] = '\0';
  // Its presence tells the service that a call runs.
  OsFileReplaceFile(run.szPiFilterSet, "", true, 0, kFileModeShared);

  // Stays kExit for a removal, which needs neither a second bounce nor a pairing check.
  FilterStep filterstep = FilterStep::kExit;
  if (Empty(a_szDeviceList) && Empty(a_szPairing)) {
    Removal(&run);
  } else {
    DisplayData(p, a_szDisplayImageFile, a_szDisplayText);
    if (a_pszDeviceListOut == nullptr) {
      filterstep = NetworkDevice(&run, a_szDeviceList != nullptr ? a_szDeviceList : "");
    } else if (!Empty(a_szPairing)) {
      filterstep = cosmonitor::FilterPairing(&run, a_szPairing);
    } else {
      filterstep = UsbConfiguration(&run, a_szImmediate);
    }
  }
  // The order matters: Bounce2 ends in kCheck whatever happens, so the next line then runs the
  // pairing check for it too.
  if (filterstep == FilterStep::kBounce2) filterstep = Bounce2(&run);
  if (filterstep == FilterStep::kCheck) PairingStatus(&run);

  // Every path that got a run ends here, whatever its result, so the steps above leave the socket,
  // the array and the marker files to this place. The pistatus file may go only now, after
  // PairingStatus has read it.
  OsMemDelete(run.possocket);
  FreeText(reinterpret_cast<char*>(run.posusbfindArray));
  cosmonitor::FilterDelete(run.szPiFilterSet);
  cosmonitor::FilterDelete(run.szPi);
  cosmonitor::FilterDelete(run.szPiStatus);
  // The run starts with OS_STS_SUCCESS as its status, so a step that ends unconfirmed must have
  // set a failure, or the call would report success.
  const EOSSTS eossts = run.bConfirmed ? OS_STS_SUCCESS : run.eossts;
  OSTRACE(OS_LOG_TRACE, "event>>> COsMonitor::FilterSet: exit...%d", int(eossts));
  return eossts;
}
