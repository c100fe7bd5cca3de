// The scanner's status JSON into the status record. Outside text either
// fails to load or fills the record, every text of it terminated within its
// field; loading it again without clearing changes nothing.
#include <cstdint>
#include <cstring>
#include <string>

#include "os_cosmem.h"
#include "os_cosusbhttp.h"
#include "../fuzz_check.h"

namespace {

using osfuzz::Check;
using osfuzz::Ends;

void CheckTexts(const OsWebApiStatus& s) {
  Ends(s.szEthIpAddress);
  Ends(s.szWifiIpAddress);
  Ends(s.szEthNetmask);
  Ends(s.szWifiNetmask);
  Ends(s.szEthMacAddress);
  Ends(s.szWifiMacAddress);
  Ends(s.szWifiBitrate);
  Ends(s.szWifiEssid);
  Ends(s.szSwUpdateStatus);
  Ends(s.szWifiMode);
  Ends(s.szEthIpMode);
  Ends(s.szWifiStaIpMode);
  Ends(s.szUserMode);
  Ends(s.szHccEnableSsl);
  Ends(s.szMfg);
  Ends(s.szMdl);
  Ends(s.szDisplayName);
  Ends(s.szHostName);
  Ends(s.szSerialNum);
  Ends(s.szPlatformVersion);
  Ends(s.szOcpGraphicFormat);
  Ends(s.szOcpGraphicWidth);
  Ends(s.szOcpGraphicHeight);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* a_pu8Data, size_t a_sizeData) {
  static COsMem* s_posmem = g_posmem ? g_posmem : new COsMem(OS_MEMMETHOD_GLOBALALLOC, true);
  (void)s_posmem;
  const std::string strText(reinterpret_cast<const char*>(a_pu8Data), a_sizeData);
  OsWebApiStatus s;
  memset(&s, 0, sizeof(s));
  if (!COsWebApi::Load(strText.c_str(), &s, true)) return 0;
  CheckTexts(s);
  OsWebApiStatus sAgain = s;
  Check(COsWebApi::Load(strText.c_str(), &sAgain, false));
  Check(memcmp(&s, &sAgain, sizeof(s)) == 0);
  return 0;
}
