// The process's configuration for a network scanner test, shared by the
// network pipe, open and interrupt tests and the network pipe benchmark.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <string>

#include "internal/usb/cosusb_lock.h"
#include "os_coscfg.h"
#include "os_cosglobals.h"

namespace ostest {

// The process's configuration for a network scanner test: lock folders
// under the test's folder and short waits, the lock's retry wait shortened;
// the one before comes back at the end.
class NetScannerConfig {
 public:
  NetScannerConfig(const std::string& a_strDir, const char* a_szName) : m_poscfgSaved(g_poscfg) {
    m_poscfg = new COsCfg(a_szName, OS_CFGENTITY_APPUTILITY, nullptr, nullptr, false, "");
    g_poscfg = m_poscfg;
    Set(OS_CFGTAG_DEVICEDIRECTORYLEGACY, a_strDir + "/device");
    Set(OS_CFGTAG_LOGDIRECTORY, a_strDir + "/log");
    Set(OS_CFGTAG_ROOTCOMMONDIRECTORYSHARED, a_strDir + "/shared");
    Set(OS_CFGTAG_FORCEDEVICELOCKINTERVAL, "50");
    Set(OS_CFGTAG_FORCENETPINGLOCKTIMEOUT, "100");
    Set(OS_CFGTAG_FORCEDELAYAFTERTLS, "0");
    Set(OS_CFGTAG_FORCENETCONNECTECHO, "1");
    for (int32_t lTag : {OS_CFGTAG_FORCENETTIMEOUTLOCKOUTCONNECT, OS_CFGTAG_FORCENETTIMEOUTLOCKINCONNECT,
                         OS_CFGTAG_FORCENETTIMEOUTBULKINCONNECT, OS_CFGTAG_FORCENETTIMEOUTBULKOUTCONNECT,
                         OS_CFGTAG_FORCENETTIMEOUTLOCKOUTWRITE, OS_CFGTAG_FORCENETTIMEOUTLOCKINREAD,
                         OS_CFGTAG_FORCENETTIMEOUTBULKINREAD, OS_CFGTAG_FORCENETTIMEOUTBULKOUTWRITE}) {
      Set(lTag, "3000");
    }
    for (int32_t lTag : {OS_CFGTAG_FORCENETTIMEOUTLOCKOUTCONNECTECHO, OS_CFGTAG_FORCENETTIMEOUTLOCKINCONNECTECHO,
                         OS_CFGTAG_FORCENETTIMEOUTBULKINCONNECTECHO, OS_CFGTAG_FORCENETTIMEOUTBULKOUTCONNECTECHO}) {
      Set(lTag, "500");
    }
    cosusb::LockSetRetryDelayForTests(5);
    cosusb::LockConnectEchoResetForTests();
    // The lock files' folder exists where the scanner service made it.
    std::filesystem::create_directories(a_strDir + "/device/usb");
  }
  ~NetScannerConfig() {
    cosusb::LockSetRetryDelayForTests(0);
    cosusb::LockConnectEchoResetForTests();
    g_poscfg = m_poscfgSaved;
    delete m_poscfg;
  }
  NetScannerConfig(const NetScannerConfig&) = delete;
  NetScannerConfig& operator=(const NetScannerConfig&) = delete;

  // The configuration keeps the texts, not copies.
  void Set(int32_t a_lTag, const std::string& a_str) {
    m_deqValues.push_back(a_str);
    m_poscfg->Set(OS_CFGSECTION_MAIN, a_lTag, m_deqValues.back().c_str());
  }

 private:
  COsCfg* m_poscfgSaved;
  COsCfg* m_poscfg = nullptr;
  std::deque<std::string> m_deqValues;
};

}  // namespace ostest
