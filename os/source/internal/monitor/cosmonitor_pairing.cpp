// Pairing a computer with a network scanner: the user names the scanner by
// its address, its host name or the pairing code its panel shows; the first
// address whose web interface answers is the scanner, and the filter then
// names it under every connection it reports.

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "internal/core/cosbyteorder.h"
#include "internal/core/cosstring_case.h"
#include "internal/monitor/cosmonitor_filterset.h"
#include "internal/monitor/cosmonitor_impl.h"
#include "internal/monitor/cosmonitor_service.h"
#include "os_coscfg.h"
#include "os_cosfileio.h"
#include "os_cosfileops.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cossocket.h"
#include "os_cosstring.h"
#include "os_cosusbhttp.h"
#include "osp_socket.h"

namespace {

constexpr size_t kPairingTextMax = 511;
constexpr size_t kPairingCodeDigits = 8;

using cosmonitor::FilterRun;
using cosmonitor::FilterStep;

// A pairing code is the scanner's IPv4 address in hexadecimal, typed by
// hand: letters that look like digits count as those digits.
std::string Address(const std::string& a_strItem) {
  if (a_strItem.find('.') != std::string::npos || a_strItem.size() < kPairingCodeDigits) return a_strItem;
  size_t sizeBegin = 0;
  size_t sizeEnd = a_strItem.size();
  while (sizeBegin < sizeEnd && std::isspace(static_cast<unsigned char>(a_strItem[sizeBegin]))) ++sizeBegin;
  while (sizeEnd > sizeBegin && std::isspace(static_cast<unsigned char>(a_strItem[sizeEnd - 1]))) --sizeEnd;
  std::string strCode = a_strItem.substr(sizeBegin, sizeEnd - sizeBegin);
  for (char& c : strCode) {
    c = char(std::tolower(static_cast<unsigned char>(c)));
    if (c == 'o') c = '0';
    if (c == 'l' || c == 'i') c = '1';
    if (!std::isxdigit(static_cast<unsigned char>(c))) return a_strItem;
  }
  if (strCode.size() < kPairingCodeDigits) return a_strItem;
  const uint32_t u32 = uint32_t(std::strtoul(strCode.substr(0, kPairingCodeDigits).c_str(), nullptr, 16));
  uint8_t au8[4];
  cosbyteorder::StoreBe32(au8, u32);
  char szAddress[osp::kInet4TextSize] = {};
  if (OsSocketInetNtop(osp::kFamilyInet, au8, szAddress, sizeof(szAddress)) == nullptr) return a_strItem;
  return szAddress;
}

// One GET of the scanner's web interface: true with a reply.
bool Get(FilterRun* a_prun, const char* a_szUrl, int32_t a_i32TimeoutMs, const char* a_szPairing,
         std::string* a_pstrReply) {
  OSTRACE(OS_LOG_TRACE, "event>>> COsMonitor::FilterSet: HttpRequest(GET,%s,%u)", a_szUrl, unsigned(a_i32TimeoutMs));
  void* pvReply = nullptr;
  int32_t i32Length = 0;
  int32_t i32Status = 0;
  const EOSSTS eossts = a_prun->possocket->HttpRequest(a_szUrl, "GET", nullptr, 0, &pvReply, &i32Length, a_i32TimeoutMs,
                                                       nullptr, nullptr, &i32Status);
  const bool bAnswered = eossts == OS_STS_SUCCESS && pvReply != nullptr && i32Length > 0;
  if (bAnswered) a_pstrReply->assign(static_cast<const char*>(pvReply), size_t(i32Length));
  if (pvReply != nullptr) OsMemFree(pvReply, __FILE__, __LINE__, OS_LOG_MEM, true);
  if (!bAnswered) {
    OSLOG(OS_LOG_ERROR, "event>>> COsMonitor::FilterSet: HttpRequest failed...<%d> <%d> <%s> <%s>", int(eossts),
          int(i32Status), a_szUrl, a_szPairing);
    cosmonitor::FilterFail(a_prun, eossts);
  }
  return bAnswered;
}

// The scanner's answer into the status record.
bool Load(FilterRun* a_prun, const std::string& a_strReply, bool a_bClear) {
  if (COsWebApi::Load(a_strReply.c_str(), &a_prun->oswebapistatus, a_bClear)) return true;
  OSLOG(OS_LOG_ERROR, "event>>> COsMonitor::FilterSet: Load failed...<%s>", a_strReply.c_str());
  cosmonitor::FilterFail(a_prun, OS_STS_FAIL);
  return false;
}

// No scanner was found: the family keeps the scanners it had registered.
// The filter file goes back to what it held before the call (none at all
// when there was none).
void PutBack(FilterRun* a_prun, const char* a_szPrevious) {
  OSLOG(OS_LOG_ERROR, "event>>> COsMonitor::FilterSet: no scanner found, the filter is put back...<%s>",
        a_prun->szFilter);
  if (a_szPrevious == nullptr) {
    OsFileDelete(a_prun->szFilter, OS_FILEINFO_FILE, false, false, false);
    return;
  }
  const EOSSTS eossts = OsFileReplaceFile(a_prun->szFilter, a_szPrevious, true, 0, kFileModeShared);
  if (eossts != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "event>>> COsMonitor::FilterSet: OsFileWriteFile failed...<%s>", a_prun->szFilter);
    cosmonitor::FilterFail(a_prun, eossts);
  }
}

// What the user typed goes into a URL as its host: only a host name or an
// address with an optional port, nothing that would add a path, a query or
// a user.
bool HostOnly(const char* a_szAddress) {
  if (a_szAddress[0] == '\0') return false;
  for (const char* pc = a_szAddress; *pc != '\0'; ++pc) {
    const unsigned char uc = static_cast<unsigned char>(*pc);
    if (!std::isalnum(uc) && std::strchr(".-_:[]", *pc) == nullptr) return false;
  }
  return true;
}

// The scanner at one address: kBounce2 when it is the one, kCheck when its
// answer ends the pairing, kExit to try the next address.
FilterStep TryAddress(FilterRun* a_prun, const char* a_szAddress, const char* a_szPairing) {
  if (!HostOnly(a_szAddress)) {
    OSLOG(OS_LOG_ERROR, "event>>> COsMonitor::FilterSet: not a host name or address...<%s>", a_szAddress);
    cosmonitor::FilterFail(a_prun, OS_STS_BADARG);
    return FilterStep::kExit;
  }
  const char* szScheme = a_prun->i32TlsLevel == 0 ? "http" : "https";
  std::string strUrl = std::string(szScheme) + "://" + a_szAddress + "/api/config/settings";
  const int32_t i32SettingsMs = cosmonitor::CfgLong(OS_CFGTAG_FORCEHTTPEVENTTIMEOUTFILTERSET);
  std::string strReply;
  bool bAnswered = Get(a_prun, strUrl.c_str(), i32SettingsMs, a_szPairing, &strReply);
  if (!bAnswered && a_prun->i32TlsLevel == 1) {
    strUrl = std::string("http://") + a_szAddress + "/api/config/settings";
    bAnswered = Get(a_prun, strUrl.c_str(), i32SettingsMs, a_szPairing, &strReply);
  }
  if (!bAnswered) return FilterStep::kExit;
  OSTRACE(OS_LOG_TRACE, "event>>> COsMonitor::FilterSet: GET <%s> <%s>", strUrl.c_str(), strReply.c_str());
  if (!Load(a_prun, strReply, true)) return FilterStep::kCheck;
  if (a_prun->oswebapistatus.szSerialNum[0] == '\0') {
    strUrl = std::string("http://") + a_szAddress + "/api/scanner/status";
    if (!Get(a_prun, strUrl.c_str(), cosmonitor::CfgLong(OS_CFGTAG_FORCEAPISCANNERSTATUSTIMEOUT), a_szPairing,
             &strReply))
      return FilterStep::kExit;
    OSTRACE(OS_LOG_TRACE, "event>>> COsMonitor::FilterSet: GET <%s> <%s>", strUrl.c_str(), strReply.c_str());
    if (!Load(a_prun, strReply, false)) return FilterStep::kCheck;
  }
  a_prun->bSinglePc = cosstring::CompareNoCase(a_prun->oswebapistatus.szUserMode, "SINGLE") == 0;
  a_prun->posusbfindArray =
      COsWebApi::BuildOsUsbFindArray(&a_prun->oswebapistatus, a_prun->p->m_posdevicelistconfig, a_szAddress);
  if (a_prun->posusbfindArray == nullptr) {
    OSLOG(OS_LOG_ERROR, "event>>> COsMonitor::FilterSet: BuildOsUsbFindArray failed...");
    cosmonitor::FilterFail(a_prun, OS_STS_FAIL);
    return FilterStep::kExit;
  }
  cosmonitor::FilterDelete(a_prun->szPiStatus);
  if (OsFileReplaceFile(a_prun->szPi, a_szPairing, true, 0, kFileModeShared) != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "event>>> COsMonitor::FilterSet: pairingid failed to write file...<%s> <%s>", a_prun->szPi,
          a_szPairing);
  } else {
    OSTRACE(OS_LOG_TRACE, "event>>> COsMonitor::FilterSet: pairingid write...<%s> <%s>", a_prun->szPi, a_szPairing);
  }
  OSTRACE(OS_LOG_TRACE, "event>>> COsMonitor::FilterSet: match found...<%s>", a_szAddress);
  return FilterStep::kBounce2;
}

}  // namespace

namespace cosmonitor {

size_t PairingAddresses(const char* a_szPairing, char (*a_aszAddress)[kPairingAddressSize]) {
  for (size_t ii = 0; ii < kPairingAddressMax; ++ii) a_aszAddress[ii][0] = '\0';
  if (a_szPairing == nullptr) return 0;
  const std::string strText(a_szPairing, strnlen(a_szPairing, kPairingTextMax));
  size_t sizeCount = 0;
  for (size_t size = 0; sizeCount < kPairingAddressMax;) {
    size = strText.find_first_not_of(' ', size);
    if (size == std::string::npos) break;
    size_t sizeEnd = strText.find(' ', size);
    if (sizeEnd == std::string::npos) sizeEnd = strText.size();
    const std::string strItem = strText.substr(size, std::min(sizeEnd - size, kPairingAddressSize - 1));
    SStrNcpy(a_aszAddress[sizeCount], kPairingAddressSize, Address(strItem).c_str(), kPairingAddressSize - 1);
    ++sizeCount;
    size = sizeEnd;
  }
  return sizeCount;
}

FilterStep FilterPairing(FilterRun* a_prun, const char* a_szPairing) {
  OSTRACE(OS_LOG_TRACE, "event>>> COsMonitor::FilterSet: bounce 1 of 2 (net)...");
  FilterDelete(a_prun->szInquiry);
  // What to put back when no scanner answers.
  char* szPrevious = nullptr;
  if (OsFileReadNoFollow(a_prun->szFilter, &szPrevious, true, 0, nullptr, kFilterReadLockMs) != OS_STS_SUCCESS)
    szPrevious = nullptr;
  FilterStep filterstep = FilterStep::kExit;
  if (FilterWrite(a_prun, a_prun->szFilter, kFilterEmpty) == OS_STS_SUCCESS &&
      FilterWaitList(a_prun, "empty-or-notfound", kFilterNetWaitMs)) {
    a_prun->possocket = OsMemNew(COsSocket);
    if (a_prun->possocket == nullptr) {
      OSLOG(OS_LOG_ERROR, "event>>> COsMonitor::FilterSet: OsMemNew failed...<%s>", a_szPairing);
      FilterFail(a_prun, OS_STS_FAIL);
      PutBack(a_prun, szPrevious);
    } else {
      OSTRACE(OS_LOG_TRACE, "event>>> COsMonitor::FilterSet: a_szPairingId...<%s>", a_szPairing);
      char aszAddress[kPairingAddressMax][kPairingAddressSize];
      const size_t sizeCount = PairingAddresses(a_szPairing, aszAddress);
      for (size_t ii = 0; ii < sizeCount && filterstep == FilterStep::kExit; ++ii)
        filterstep = TryAddress(a_prun, aszAddress[ii], a_szPairing);
      if (filterstep != FilterStep::kBounce2) {
        // A pairing that found no scanner is a failure, whatever the
        // requests answered.
        FilterFail(a_prun, a_prun->eossts);
        PutBack(a_prun, szPrevious);
      }
    }
  }
  if (szPrevious != nullptr) OsMemFree(szPrevious, __FILE__, __LINE__, OS_LOG_MEM, true);
  return filterstep;
}

}  // namespace cosmonitor
