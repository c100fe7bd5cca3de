// A scanner object as a driver makes one (no flatbed, no monitor), with a
// log to read back and the memory manager.
#pragma once

#include <memory>
#include <string>

#include "os_cosusb.h"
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

}  // namespace usbtest
