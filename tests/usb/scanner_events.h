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

#include "netscanner_config.h"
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

using ostest::NetScannerConfig;

}  // namespace usbtest
