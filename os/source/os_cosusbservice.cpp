// Small answers the scanner service, the device monitor and the probes ask
// when they decide how a scanner is reached.

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "internal/cfg/coscfg_impl.h"
#include "internal/core/cosstring_case.h"
#include "os_coscfg.h"
#include "os_coscfgdirs.h"
#include "os_coscfgenv.h"
#include "os_coslog.h"
#include "os_cosstring.h"
#include "os_cosusb.h"
#include "os_cosxmltext.h"

namespace {

// -1 means the environment has not been read yet; other values are the cached answer.
std::atomic<int32_t> s_lTestToolAsService{-1};

// Text that does not start with a number yields 0, which callers of OsUsbForceProbe treat as a
// real setting and not as missing.
int32_t LeadingDecimal(const char* a_sz) { return int32_t(strtol(a_sz, nullptr, 10)); }

// Strictly more than four characters are needed, so a bare ".ini" is taken for a model name.
bool IsIniPath(const char* a_sz) {
  const size_t size = strlen(a_sz);
  return size > 4 && cosstring::CompareNoCase(a_sz + size - 4, ".ini") == 0;
}

}  // namespace

// The environment variable wins over const.ini, and 3 is the answer when neither holds a value.
// The argument is either an ini path, used as it is, or a model name, which is turned into the
// const.ini path of that model's device folder.
int32_t OsUsbForceProbe(const char* a_szModelOrIni) {
  char szValue[16];
  GetEnv("QXR_FORCEPROBE", "", sizeof(szValue), szValue, false);
  if (szValue[0]) {
    OSTRACE(OS_LOG_TRACE, "usbpnp>>> force probe from QXR_FORCEPROBE...<%s>", szValue);
    return LeadingDecimal(szValue);
  }
  if (a_szModelOrIni == nullptr) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> force probe without a model...");
    return 3;
  }
  char szProfile[1024] = "";
  if (IsIniPath(a_szModelOrIni)) {
    SStrCpy(szProfile, sizeof(szProfile), a_szModelOrIni);
  } else if (g_poscfg && COsCfgImpl::Of(*g_poscfg)) {
    char szFolder[1024];
    SStrPrintf(szFolder, sizeof(szFolder), "%s/%s/device", g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_ROOTPATH),
               a_szModelOrIni);
    OsCfgGetConstIniPath(szProfile, sizeof(szProfile), szFolder);
  }
  // The buffer is emptied again so that a skipped profile read falls through to the default.
  szValue[0] = '\0';
  if (szProfile[0] && g_poscfg && COsCfgImpl::Of(*g_poscfg)) {
    g_poscfg->ProfileGetString(szProfile, "dsidentity", "ForceProbe", szValue, sizeof(szValue), true);
  }
  if (szValue[0]) {
    OSTRACE(OS_LOG_TRACE, "usbpnp>>> force probe from const.ini...<%s> <%s>", szValue, szProfile);
    return LeadingDecimal(szValue);
  }
  OSTRACE(OS_LOG_TRACE, "usbpnp>>> force probe default...<%d>", 3);
  return 3;
}

// No configuration means the new list. Otherwise a force-probe value of 0 for the configured
// folder overrides the tag, and without the exact tag text the answer is false.
bool OsUsbUseNewPnpList(const char* a_szDeviceConfig) {
  if (a_szDeviceConfig == nullptr) return true;
  char szFolder[32];
  OsXmlGetTagData(a_szDeviceConfig, "<folder>", "</folder>", szFolder, sizeof(szFolder), true, false);
  if (OsUsbForceProbe(szFolder) == 0) return false;
  return strstr(a_szDeviceConfig, "<usenewpnplist>true</usenewpnplist>") != nullptr;
}

// Two threads may both find -1 and both read the environment. They store the same value, so no
// lock is needed.
bool OsUsbIsTestToolAsScannerService() {
  int32_t l = s_lTestToolAsService.load();
  if (l == -1) {
    l = GetEnvLong("QXR_TAVTSTASVMSCANNERSERVICE", 0);
    s_lTestToolAsService.store(l);
  }
  return l != 0;
}

uint32_t OsUsbFreeSystemPtes() {
  // The counter is a Windows performance-data value; this system cannot be
  // asked for it, which the design treats as a refused query: plenty.
  OSTRACE(OS_LOG_TRACE, "RegQueryValueExW access denied, assume plenty of memory...");
  return 0xFFFFFFFFu;
}

bool OsUsbSsidClear(OsUsbSsid* a_posusbssid) {
  if (a_posusbssid == nullptr) return false;
  memset(a_posusbssid, 0, sizeof(*a_posusbssid));
  return true;
}

// Returns false without touching the target when either pointer is null.
bool OsUsbSsidCopy(OsUsbSsid* a_posusbssidDst, const OsUsbSsid* a_posusbssidSrc) {
  if (a_posusbssidDst == nullptr || a_posusbssidSrc == nullptr) return false;
  memcpy(a_posusbssidDst, a_posusbssidSrc, sizeof(*a_posusbssidDst));
  return true;
}
