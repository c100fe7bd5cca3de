// A scanner object as a driver makes one (no flatbed, no monitor), with a
// log to read back and the memory manager.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "os_cosusb.h"
#include "os_cosusbioctl.h"
#include "test_log.h"

namespace usbtest {

inline std::unique_ptr<COsUsb> MakeUsb() {
  return std::make_unique<COsUsb>(nullptr, nullptr, nullptr, nullptr, false, OS_MONITOR_MODE_NONE, nullptr, nullptr,
                                  nullptr, nullptr, false, nullptr, 0, false);
}

// The last line of the log that holds the text, or "".
inline std::string LastLineWith(const ostest::TestLog& a_log, const std::string& a_text) {
  std::string line;
  for (const std::string& s : a_log.Lines()) {
    if (s.find(a_text) != std::string::npos) line = s;
  }
  return line;
}

// The text out through the bulk-out pipe and back through the bulk-in one of
// a loopback scanner; a wrong echo fails the test.
inline EOSSTS RoundTrip(COsUsb* a_pusb, const std::string& a_str) {
  std::vector<uint8_t> vecOut(a_str.begin(), a_str.end()), vecIn(a_str.size());
  uint32_t u32 = 0;
  EOSSTS eossts = a_pusb->Ioctl(OS_USBIOCTL_BULKOUT, nullptr, 0, vecOut.data(), uint32_t(vecOut.size()), &u32, 0);
  if (eossts != OS_STS_SUCCESS) return eossts;
  eossts = a_pusb->Ioctl(OS_USBIOCTL_BULKIN, nullptr, 0, vecIn.data(), uint32_t(vecIn.size()), &u32, 0);
  if (eossts == OS_STS_SUCCESS) {
    EXPECT_EQ(std::string(vecIn.begin(), vecIn.begin() + u32), a_str);
  }
  return eossts;
}

}  // namespace usbtest
