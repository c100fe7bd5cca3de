
/*
 * Tests whether a network scanner answers on its lock port, and finds the full DNS name under
 * which a short host name reaches it. The name search joins the host with the system's DNS
 * suffixes, queries them through one shared resolver and confirms the match with COsUsb::Ping,
 * which connects and exchanges a short echo. The resolver, the cached echo setting and the table
 * that limits not-found lines are shared by the whole process. cosusbhost::Terminate resets these
 * three and must run when no search is still using the resolver.
 */
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "internal/cfg/coscfg_impl.h"
#include "internal/core/cosimpl.h"
#include "internal/core/cosstring_case.h"
#include "internal/device/cosdevicelist_impl.h"
#include "internal/device/cosdnsnics_resolvconf.h"
#include "internal/device/cosusbhost_state.h"
#include "os_coscfg.h"
#include "os_coscfgenv.h"
#include "os_cosdnsresolver.h"
#include "os_cosglobals.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cossocket.h"
#include "os_cosstring.h"
#include "os_costime.h"
#include "os_cosusb.h"
#include "osp_netif.h"

namespace {

constexpr size_t kAddressSize = 256;
constexpr size_t kNameSize = 512;
constexpr size_t kAdapters = 64;

// Guards making and deleting the shared resolver, not the queries made on it.
std::mutex s_mutexResolver;
COsDnsResolver* s_posdnsresolver = nullptr;
// -1 means not read yet, 0 off and 1 on.
std::atomic<int32_t> s_i32Echo{-1};

// The scanner-not-found line is rate-limited per host: a scanner that stays
// away must not hide another one's line.
struct NotFound {
  // An empty name marks a free slot.
  char szHost[kAddressSize];
  int64_t i64Last;
};
constexpr size_t kNotFoundHosts = 64;
std::mutex s_mutexNotFound;
NotFound s_anotfound[kNotFoundHosts];

// The default applies only while there is no configuration to ask. Once there is one, a value
// without digits counts as 0, not as a_i32Default.
int32_t CfgLong(int32_t a_i32Tag, int32_t a_i32Default) {
  if (g_poscfg == nullptr || COsCfgImpl::Of(*g_poscfg) == nullptr) return a_i32Default;
  return static_cast<int32_t>(std::strtol(g_poscfg->Get(OS_CFGSECTION_MAIN, a_i32Tag), OsCfgGetEndPointer(), 0));
}

// True when a not-found line for the host is due now; the time is kept.
bool NotFoundLineDue(const char* a_szHost) {
  const int64_t i64Now = OsTimeNow();
  // Read before the lock is taken, so that the configuration is not consulted while other threads
  // wait for the table.
  const int64_t i64Throttle = CfgLong(OS_CFGTAG_FORCESTATICIPLOGTHROTTLE, 300);
  std::lock_guard<std::mutex> lock(s_mutexNotFound);
  NotFound* pnotfound = nullptr;
  NotFound* pnotfoundOldest = &s_anotfound[0];
  for (NotFound& notfound : s_anotfound) {
    // Host names are compared without regard to case, so "Scanner1" and "scanner1" share one slot.
    if (notfound.szHost[0] != 0 && cosstring::CompareNoCase(notfound.szHost, a_szHost) == 0) {
      pnotfound = &notfound;
      break;
    }
    // Remembers the slot to reuse if the host is not in the table. Free slots carry time 0, so
    // they go before any slot with a later time.
    if (notfound.i64Last < pnotfoundOldest->i64Last) pnotfoundOldest = &notfound;
  }
  // A host without a slot is due at once and may push out the one whose line is oldest. For a
  // known host with a line at 1000 and a throttle of 300, a call at 1299 is refused and one at
  // 1300 is due.
  if (pnotfound == nullptr) {
    pnotfound = pnotfoundOldest;
    SStrCpy(pnotfound->szHost, sizeof(pnotfound->szHost), a_szHost);
  } else if (i64Now >= pnotfound->i64Last && i64Now - pnotfound->i64Last < i64Throttle) {
    return false;
  }
  // A clock set back writes at once and starts the period again.
  pnotfound->i64Last = i64Now;
  return true;
}

// The setting is read at the first call and kept, so a later change takes effect only after
// Terminate has put -1 back.
bool EchoOn() {
  int32_t i32 = s_i32Echo.load();
  if (i32 < 0) {
    i32 = GetEnvLong("QXR_NETCONNECTECHO", CfgLong(OS_CFGTAG_FORCENETCONNECTECHO, 1)) != 0 ? 1 : 0;
    s_i32Echo.store(i32);
  }
  return i32 != 0;
}

// The echo exchange on a fresh lock-port connection; failures are logged only.
void Echo(COsSocket* a_possocket) {
  // A timeout of 0 switches the echo off, just as the setting itself does.
  const int32_t i32Timeout = CfgLong(OS_CFGTAG_FORCENETTIMEOUTLOCKOUTCONNECTECHO, 20000);
  if (!EchoOn() || i32Timeout == 0) return;
  static const char kEcho[] = "ping";
  uint32_t u32Written = 0;
  // sizeof counts the terminator, so five bytes go out: "ping" and its NUL.
  EOSSTS eossts = a_possocket->Write(kEcho, sizeof(kEcho), &u32Written, 0, nullptr, true);
  if (eossts != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR,
          "usb>>> COsUsbImpl::DeviceLock: write echo failed: %s, we're changing this to a busy...%d <%s> %d", "lockout",
          int(eossts), kEcho, int(u32Written));
    return;
  }
  char szReply[33] = {};
  uint32_t u32Read = 0;
  // At most 32 bytes go into a zeroed buffer of 33, so the reply is terminated whatever the
  // scanner sends.
  eossts = a_possocket->Read(szReply, 32, &u32Read, i32Timeout, 0, nullptr, nullptr, true);
  if (eossts != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR,
          "usb>>> COsUsbImpl::DeviceLock: read echo failed: %s, we're changing this to a busy...%d <%s> %d", "lockout",
          int(eossts), kEcho, int(u32Read));
    return;
  }
  // A mismatch changes nothing for the caller: Echo returns no result, and Ping still reports the
  // scanner as reached.
  if (std::strcmp(szReply, kEcho) != 0) {
    OSLOG(OS_LOG_ERROR,
          "usb>>> COsUsbImpl::DeviceLock: echo compare failed(%s,%s): %s, we're changing this to a busy...", szReply,
          kEcho, "lockout");
  }
}

}  // namespace

namespace cosusbhost {

// Makes the resolver at first use and keeps ownership, so callers must not delete it. NULL means
// that the allocation failed; the next call tries again.
COsDnsResolver* SharedResolver() {
  std::lock_guard<std::mutex> lock(s_mutexResolver);
  if (s_posdnsresolver == nullptr) s_posdnsresolver = OsMemNew(COsDnsResolver);
  return s_posdnsresolver;
}

void Terminate() {
  {
    // The inner block releases this lock before the other one is taken, so the two are never held
    // together.
    std::lock_guard<std::mutex> lock(s_mutexResolver);
    cosimpl::Delete(s_posdnsresolver, __FILE__, __LINE__);
  }
  std::lock_guard<std::mutex> lock(s_mutexNotFound);
  // Zeroed slots are free ones: the next not-found line for any host is due immediately.
  std::memset(s_anotfound, 0, sizeof(s_anotfound));
  s_i32Echo.store(-1);
}

}  // namespace cosusbhost

// True when one of the tries connected. The outputs are cleared first: a_pi32Tls then becomes 1
// for a plain or 2 for a TLS connection, and the address is written only after a success.
bool COsUsb::Ping(const char* a_szHost, int32_t a_i32LockPort, int32_t a_i32EventPort, int32_t a_i32Tries,
                  int32_t a_i32TimeoutMs, int32_t* a_pi32Tls, char* a_szAddress, size_t a_sizeAddress,
                  bool a_bLogNotFound, int32_t a_i32TlsMode, const char* a_szModelFolder) {
  char szAddress[kAddressSize] = {};
  const bool bAddressOut = a_szAddress != nullptr && a_sizeAddress != 0;
  if (bAddressOut) a_szAddress[0] = 0;
  if (a_pi32Tls != nullptr) *a_pi32Tls = 0;
  // Without a try or any time to wait nothing was reached.
  if (a_szHost == nullptr || a_szHost[0] == 0 || a_i32Tries <= 0 || a_i32TimeoutMs == 0) {
    OSTRACE(OS_LOG_TRACE, "usbpnp>>> COsUsb::Ping: nothing to try...<%s> %d %d", a_szHost ? a_szHost : "",
            int(a_i32Tries), int(a_i32TimeoutMs));
    return false;
  }
  char szLockPort[16];
  char szEventPort[16];
  // Port 0 stands for the default, 5000.
  SStrPrintf(szLockPort, sizeof(szLockPort), "%d", a_i32LockPort != 0 ? int(a_i32LockPort) : 5000);
  SStrPrintf(szEventPort, sizeof(szEventPort), "%d", a_i32EventPort != 0 ? int(a_i32EventPort) : 5001);
  // A caller that asks for the TLS state but not for the address skips this lookup; a name that
  // does not resolve then shows up as a failed connection.
  if ((bAddressOut || a_pi32Tls == nullptr) && OsDnsResolve(a_szHost, szAddress, sizeof(szAddress)) != OS_STS_SUCCESS) {
    OSTRACE(OS_LOG_TRACE, "QueryA failed...<%s>", a_szHost);
    return false;
  }
  COsSocket* possocket = OsMemNew(COsSocket);
  if (possocket == nullptr) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> COsUsb::Ping: OsMemNew failed...");
    return false;
  }
  bool bConnected = false;
  // The first success ends the loop. Each try gets the full timeout, so 3 tries of 1000 ms can
  // take about 3 seconds.
  for (int32_t i = 0; i < a_i32Tries && !bConnected; i++) {
    bConnected = possocket->Connect(a_szHost, szLockPort, "COsUsb::Ping:Lockportout", 0, 0, a_i32TimeoutMs, false,
                                    false, a_i32TlsMode) == OS_STS_SUCCESS;
  }
  // For this model folder the connection alone counts: there is no echo and no not-found line, and
  // a_pi32Tls stays 0 even when connected.
  const bool bNoEcho = a_szModelFolder != nullptr && std::strcmp(a_szModelFolder, OS_USB_NOECHO_MODEL_FOLDER) == 0;
  if (!bNoEcho && !bConnected && a_bLogNotFound && NotFoundLineDue(a_szHost)) {
    OSTRACE(OS_LOG_TRACE, "usbpnp>>> COsUsb::Ping: Scanner not found...<%s> <%s> <%s>", a_szHost, szLockPort,
            szAddress);
  }
  if (!bNoEcho && bConnected) {
    if (a_pi32Tls != nullptr) *a_pi32Tls = possocket->GetTlsVersion() != 0 ? 2 : 1;
    Echo(possocket);
  }
  possocket->Close(false);
  OsMemDelete(possocket);
  if (bConnected && bAddressOut && szAddress[0] != 0) SStrCpy(a_szAddress, a_sizeAddress, szAddress);
  return bConnected;
}

// Returns OS_STS_FILE_NOTFOUND when there was no name to try, and OS_STS_FAIL when names were
// tried without a match or the match did not answer. An empty a_szAddress accepts the first name
// that resolves.
EOSSTS OsUsbFindHostNameByAdapter(const char* a_szHost, EOSUSBWIRE a_eosusbwire, const char* a_szAddress,
                                  char* a_szName, size_t a_sizeName, int32_t a_i32TlsMode) {
  if (a_szHost == nullptr || a_szAddress == nullptr || a_szName == nullptr || a_sizeName == 0) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> null argument...");
    return OS_STS_FAIL;
  }
  a_szName[0] = 0;
  osp::NetAdapter anetadapter[kAdapters];
  size_t sizeAdapters = 0;
  const int iErr = osp::NetAdapters(anetadapter, kAdapters, &sizeAdapters);
  if (iErr != 0) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> GetAdapterAddresses failed...%d", iErr);
    return OS_STS_FAIL;
  }
  // Every adapter here shares the resolver's search list as its suffixes.
  char aszSuffix[cosdnsnics::kSuffixes][cosdnsnics::kSuffixSize];
  const size_t sizeSuffixes = cosdnsnics::SystemDnsSuffixes(aszSuffix, cosdnsnics::kSuffixes);
  char aszTried[cosdnsnics::kSuffixes][kNameSize];
  size_t sizeTried = 0;
  EOSSTS eossts = OS_STS_FILE_NOTFOUND;
  char szName[kNameSize] = {};
  for (size_t i = 0; i < sizeAdapters && szName[0] == 0; i++) {
    const osp::NetAdapter& netadapter = anetadapter[i];
    if (netadapter.u32Type == osp::kIfTypeLoopback) continue;
    // Ethernet leaves out Wi-Fi adapters and Wi-Fi takes nothing else; other wires accept any
    // adapter but loopback.
    if (a_eosusbwire == OS_USBWIRE_ETHER && netadapter.u32Type == osp::kIfTypeWifi) continue;
    if (a_eosusbwire == OS_USBWIRE_WIFI && netadapter.u32Type != osp::kIfTypeWifi) continue;
    for (size_t j = 0; j < sizeSuffixes && szName[0] == 0; j++) {
      char szTry[kNameSize];
      if (SStrPrintf(szTry, sizeof(szTry), "%s.%s", a_szHost, aszSuffix[j]) < 0) continue;
      bool bTried = false;
      // Since the adapters share their suffixes, a second one produces the same names again. Two
      // adapters and two suffixes cost two queries, not four.
      for (size_t k = 0; k < sizeTried && !bTried; k++) bTried = std::strcmp(aszTried[k], szTry) == 0;
      // Reaching a name at all turns "nothing to try" into "tried and failed".
      if (eossts == OS_STS_FILE_NOTFOUND) eossts = OS_STS_FAIL;
      if (bTried) continue;
      if (sizeTried < cosdnsnics::kSuffixes) SStrCpy(aszTried[sizeTried++], kNameSize, szTry);
      COsDnsResolver* posdnsresolver = cosusbhost::SharedResolver();
      if (posdnsresolver == nullptr) {
        OSLOG(OS_LOG_ERROR, "usbpnp>>> COsDsnResolver failed...");
        return OS_STS_FAIL;
      }
      char szResolved[kAddressSize];
      if (posdnsresolver->Query(szTry, szResolved, sizeof(szResolved)) != OS_STS_SUCCESS) continue;
      // The addresses are compared as text, so a_szAddress must be written the way the resolver
      // writes it. Filling szName ends both loops.
      if (a_szAddress[0] == 0 || std::strcmp(szResolved, a_szAddress) == 0) SStrCpy(szName, sizeof(szName), szTry);
    }
  }
  if (szName[0] == 0) {
    if (eossts == OS_STS_FAIL) OSLOG(OS_LOG_ERROR, "usbpnp>>> no adapter name found...<%s>", a_szHost);
    return eossts;
  }
  int32_t i32Tls = 0;
  const char* szModel = g_poscfg != nullptr ? g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_MODELDIRECTORYREAL) : "";
  // Passing i32Tls without an address buffer keeps Ping from resolving the name again.
  if (!COsUsb::Ping(szName, 5000, 5001, 1, 1000, &i32Tls, nullptr, 0, false, a_i32TlsMode, szModel)) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> scanner not answering...<%s>", szName);
    return OS_STS_FAIL;
  }
  // A name that does not fit is reported as a failure with an empty result, not handed out cut
  // short.
  if (SStrCpy(a_szName, a_sizeName, szName) != 0) {
    a_szName[0] = 0;
    return OS_STS_FAIL;
  }
  return OS_STS_SUCCESS;
}

namespace cosdevicelist {

// The record must not be NULL. Its lTls value is used as the TLS mode of the connection.
bool HostNameByAdapter(const OsUsbFind* a_posusbfind, const char* a_szWanted, char* a_szName, size_t a_sizeName) {
  return OsUsbFindHostNameByAdapter(a_posusbfind->szHost, a_posusbfind->eosusbwire, a_szWanted, a_szName, a_sizeName,
                                    a_posusbfind->lTls) == OS_STS_SUCCESS;
}

}  // namespace cosdevicelist
