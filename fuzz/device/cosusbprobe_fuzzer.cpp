// The pnp-list probe's reader of change-report devices over outside texts:
// each "<device>" element the probe would read becomes a record whose wire is
// known, whose texts end inside their fields and whose ids are not zero.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "internal/usb/cosusbprobe_pnplist.h"
#include "os_cosmem.h"
#include "os_cosusbfind.h"
#include "../fuzz_check.h"

namespace {

using osfuzz::Check;
using osfuzz::Ends;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* a_pu8Data, size_t a_sizeData) {
  const std::string strReport(reinterpret_cast<const char*>(a_pu8Data), a_sizeData);
  const char* szReport = strReport.c_str();
  for (const char* sz = strstr(szReport, "<device>"); sz != nullptr; sz = strstr(sz + 1, "<device>")) {
    const char* szEnd = strstr(sz + 8, "</device>");
    if (szEnd == nullptr) break;
    const std::string strDevice(sz + 8, size_t(szEnd - (sz + 8)));
    OsUsbFind o;
    if (!cosusbprobe::ReadPnpDevice(strDevice.c_str(), szReport, &o)) continue;
    Check(o.eosusbwire == OS_USBWIRE_USB || o.eosusbwire == OS_USBWIRE_ETHER || o.eosusbwire == OS_USBWIRE_WIFI ||
          o.eosusbwire == OS_USBWIRE_STATICIP);
    Check(o.lVid != 0 && o.lPid != 0 && o.szModelName[0] && o.szDirectory[0]);
    Check(o.eosusbwire != OS_USBWIRE_USB || o.szDevicefilename[0]);
    Check(o.eosusbwire != OS_USBWIRE_WIFI || (o.osusbssid.szSsidHex[0] && o.osusbssid.bSsidLength <= 32));
    Ends(o.szModelName), Ends(o.szDeviceFriendlyName), Ends(o.szDeviceType), Ends(o.szDevicefilename);
    Ends(o.szMdnsName), Ends(o.szIpdns), Ends(o.szSerialNumber), Ends(o.szDirectory), Ends(o.szNetworkAddress);
    Ends(o.szIpv4), Ends(o.szLockPortIn), Ends(o.szLockPortOut), Ends(o.szEventPortIn), Ends(o.osusbssid.szSsid);
    Ends(o.szResourceModelName), Ends(o.szResourceDeviceType), Ends(o.szResourceDeviceFilename);
  }
  return 0;
}
