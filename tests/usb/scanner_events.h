// What a driver's callbacks of an open scanner saw, recorded from the
// threads that call them (the interrupt thread, the connection changes),
// and the configuration the network scanner tests run under.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "internal/usb/cosusb_lock.h"
#include "os_coscfg.h"
#include "os_cosglobals.h"
#include "os_cosusbopen.h"

namespace usbtest {

// Register Transfer on the interrupt pipe and Connection on the device row
// with this object as their context.
struct ScannerEvents {
  std::mutex mutex;
  std::vector<std::string> vecData;  // the bytes of each interrupt event
  int32_t lEnded = 0;                // last records of an interrupt thread that failed
  std::vector<int32_t> vecConnection;

  static EOSSTS Transfer(OsUsbCallback* a_posusbcallback) {
    ScannerEvents* p = static_cast<ScannerEvents*>(a_posusbcallback->pvContext);
    std::lock_guard<std::mutex> lock(p->mutex);
    if (a_posusbcallback->lEnded) {
      p->lEnded++;
    } else {
      const OsUsbInterrupt& interrupt = a_posusbcallback->osusbinterrupt;
      p->vecData.emplace_back(static_cast<const char*>(interrupt.pvData), interrupt.u32Transferred);
    }
    return OS_STS_SUCCESS;
  }
  static EOSSTS Connection(OsUsbCallback* a_posusbcallback) {
    ScannerEvents* p = static_cast<ScannerEvents*>(a_posusbcallback->pvContext);
    std::lock_guard<std::mutex> lock(p->mutex);
    p->vecConnection.push_back(a_posusbcallback->lConnectionEvent);
    return OS_STS_SUCCESS;
  }
  size_t DataCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return vecData.size();
  }
  std::string Data(size_t a_i) {
    std::lock_guard<std::mutex> lock(mutex);
    return a_i < vecData.size() ? vecData[a_i] : std::string();
  }
  int32_t Ended() {
    std::lock_guard<std::mutex> lock(mutex);
    return lEnded;
  }
  std::vector<int32_t> ConnectionEvents() {
    std::lock_guard<std::mutex> lock(mutex);
    return vecConnection;
  }
};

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

}  // namespace usbtest
