// The tool-text parsers over outside lines: the same lines go to the lsusb
// reader, to both udevadm readers and to the Wi-Fi name reader. Every record
// keeps its texts inside their fields, its endpoints inside the pipe table
// and its ids in 16 bits; a name never outgrows its buffer or its text.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

// The Wi-Fi name reader is internal to the tools' component.
#include "internal/device/coslinuxtools_parse.h"
#include "os_coslinuxtools.h"
#include "os_cosmem.h"
#include "../fuzz_check.h"

namespace {

using osfuzz::Check;
using osfuzz::Ends;

void CheckRecord(const OsUsbFind& o) {
  Check(o.lVid <= 0xFFFF && o.lPid <= 0xFFFF);
  Check(o.lPnp >= 0 && o.lPnp <= 2);
  Ends(o.szSerialNumber), Ends(o.szUsbSerialNumber), Ends(o.szAdapterDescription), Ends(o.szNicFriendlyName);
  Ends(o.szNicGuid);
}

// A kind from the name's first letter, so that every branch is reached
// without the system's interfaces.
uint32_t IfType(const char* a_szName) {
  switch (a_szName[0]) {
    case 'e': return 6;
    case 'w': return 71;
    case 'l': return 24;
    default: return 0;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* a_pu8Data, size_t a_sizeData) {
  static COsMem* s_posmem = g_posmem ? g_posmem : new COsMem(OS_MEMMETHOD_GLOBALALLOC, true);
  (void)s_posmem;
  COsLinuxLsUsb lsusb(nullptr);
  COsLinuxUdevadm udevadmUsb(nullptr);
  COsLinuxUdevadm udevadmNet(nullptr);
  udevadmNet.SetIfTypeReader(IfType);
  OsUsbOpen osusbopen;
  OsUsbFind osusbfindUsb;
  OsUsbFind osusbfindNet;
  std::memset(&osusbopen, 0, sizeof(osusbopen));
  std::memset(&osusbfindUsb, 0, sizeof(osusbfindUsb));
  std::memset(&osusbfindNet, 0, sizeof(osusbfindNet));
  const std::string str(reinterpret_cast<const char*>(a_pu8Data), a_sizeData);
  size_t sizeStart = 0;
  while (sizeStart <= str.size()) {
    size_t sizeEnd = str.find('\n', sizeStart);
    if (sizeEnd == std::string::npos) sizeEnd = str.size();
    // A line as ReadLine hands it over: up to its line feed, NUL-ended.
    const std::string strLine = str.substr(sizeStart, sizeEnd - sizeStart) + "\n";
    if (lsusb.ParseLine(&osusbopen, strLine.c_str())) {
      CheckRecord(osusbopen.osusbfind);
      Check(osusbopen.osusbfind.eosusbwire == OS_USBWIRE_USB);
      Check(osusbopen.osusbfind.eosusbversion == 0 || osusbopen.osusbfind.eosusbversion == 0x101 ||
            osusbopen.osusbfind.eosusbversion == 0x200 || osusbopen.osusbfind.eosusbversion == 0x300);
      std::memset(&osusbopen, 0, sizeof(osusbopen));
    }
    if (udevadmUsb.ParseLineUsb(&osusbfindUsb, strLine.c_str())) {
      CheckRecord(osusbfindUsb);
      Check(osusbfindUsb.eosusbwire == OS_USBWIRE_USB && osusbfindUsb.lVid != 0 && osusbfindUsb.lPid != 0);
    }
    if (udevadmNet.ParseLineNet(&osusbfindNet, strLine.c_str())) {
      CheckRecord(osusbfindNet);
      Check(osusbfindNet.szNicFriendlyName[0] != 0);
      Check(osusbfindNet.eosusbwire == OS_USBWIRE_ETHER || osusbfindNet.eosusbwire == OS_USBWIRE_WIFI ||
            osusbfindNet.lPnp == 2);
    }
    uint8_t abName[32];
    size_t sizeName = 0;
    if (coslinuxtools::EssidOfLine(strLine.c_str(), coslinuxtools::EssidText::IwEscaped, abName, sizeof(abName),
                                   &sizeName)) {
      Check(sizeName <= sizeof(abName) && sizeName <= strLine.size());
      size_t sizeRaw = 0;
      uint8_t abRaw[sizeof(abName)];
      Check(coslinuxtools::EssidOfLine(strLine.c_str(), coslinuxtools::EssidText::Raw, abRaw, sizeof(abRaw), &sizeRaw));
      Check(sizeRaw >= sizeName);
    }
    sizeStart = sizeEnd + 1;
  }
  return 0;
}
