// The USB arrival watcher's reading of one listed scanner, on its own so
// that its waits and skips can be driven from keys a test writes.
#pragma once

#include <string>

// The channel answer is the platform layer's record.
#include "osp_stillimage.h"

namespace cosmonitor {

struct UsbInstance {
  std::string strHardware;  // "VID_vvvv&PID_pppp"
  std::string strInstance;  // the serial, or the port path
  std::string strFileName;  // "\\.\Usbscan<n>"
  osp::StiChannelInfo channel{};
};

// Under the class key of the driver key given: the device file name, waited
// for up to ForceRetryCreateFileName ms (the stop event ends the wait), then
// the device file's channel alignment. False leaves the scanner out of this
// scan; a name that never came is never opened.
bool UsbInstanceFile(const char* a_szTop, const char* a_szDriver, int a_hstop, UsbInstance* a_pinstance);

}  // namespace cosmonitor
