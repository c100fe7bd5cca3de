// The scanner object's PC id, as the event channel settles it.
#include "internal/usb/cosusb_hosted.h"
#include "os_cosusbhttp.h"

namespace cosusb {

bool PcidRead(char* a_szPcid, size_t a_sizePcid) {
  if (a_szPcid == nullptr || a_sizePcid == 0) return false;
  a_szPcid[0] = '\0';
  // A channel built without its threads only settles the PC id.
  COsUsbHttp osusbhttp(-1, nullptr, nullptr, 0, a_szPcid, a_sizePcid, 0);
  return a_szPcid[0] != '\0';
}

}  // namespace cosusb
