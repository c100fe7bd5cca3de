// The dns-sd tool's lines as outside input: each line goes through the
// browse, resolve, address and TXT readers, the TXT data and the listing's
// TXT field into the native strings and on into a device record. Texts end
// inside their fields and the data stays inside its buffer.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "internal/dns/cosdnsmonitor_impl.h"
#include "os_cosdnsrecord.h"
#include "os_cosmem.h"
#include "../fuzz_check.h"

namespace {

using osfuzz::Check;

using osfuzz::Ends;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* a_pu8Data, size_t a_sizeData) {
  static COsMem* s_posmem = g_posmem ? g_posmem : new COsMem(OS_MEMMETHOD_GLOBALALLOC, true);
  (void)s_posmem;
  const std::string str(reinterpret_cast<const char*>(a_pu8Data), a_sizeData);
  auto ptxt = std::make_unique<OsDnsRecordTxt>();
  auto pd = std::make_unique<OsUsbFind>();
  size_t sizeStart = 0;
  while (sizeStart <= str.size()) {
    size_t sizeEnd = str.find('\n', sizeStart);
    if (sizeEnd == std::string::npos) sizeEnd = str.size();
    const std::string strLine = str.substr(sizeStart, sizeEnd - sizeStart) + "\n";
    const char* sz = strLine.c_str();
    int32_t i32Index = 0;
    char szInstance[256];
    cosdnsmonitor::BrowseColumns(sz, &i32Index, szInstance, sizeof(szInstance));
    Ends(szInstance);
    const std::string strFull = std::string(szInstance) + "._scanner._tcp.local";
    char szHost[256] = "";
    char szPort[16] = "";
    if (cosdnsmonitor::ResolveAnswer(sz, strFull.c_str(), i32Index, szHost, sizeof(szHost), szPort, sizeof(szPort))) {
      Ends(szHost);
      Ends(szPort);
    }
    char szIpv4[32];
    if (cosdnsmonitor::AddressAnswer(sz, szHost[0] ? szHost : szInstance, i32Index, szIpv4, sizeof(szIpv4)))
      Ends(szIpv4);
    uint8_t ab[1024];
    const size_t size = cosdnsmonitor::TxtAnswer(sz, strFull.c_str(), i32Index, ab, sizeof(ab));
    Check(size <= sizeof(ab));
    std::memset(pd.get(), 0, sizeof(OsUsbFind));
    // Bytes of the line itself as TXT data, so that every length is tried.
    if (cosdnsmonitor::TxtDataToStrings(reinterpret_cast<const uint8_t*>(sz), strLine.size(), ptxt.get())) {
      Check(ptxt->u32Count <= OS_DNSRECORD_TXTSTRINGS);
      OsDnsTxtToDevice(ptxt.get(), pd.get());
    }
    if (cosdnsmonitor::TxtFieldToStrings(sz, ptxt.get())) OsDnsTxtToDevice(ptxt.get(), pd.get());
    Ends(pd->acTxt), Ends(pd->szDeviceFriendlyName), Ends(pd->szSerialNumber), Ends(pd->szLockPortIn);
    Ends(pd->szMdl), Ends(pd->szMfg);
    sizeStart = sizeEnd + 1;
  }
  return 0;
}
