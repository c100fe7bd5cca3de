// The filter file primed with the services started around it, for a
// program that has not started them itself.
#include "internal/http/cosusbhttp_filter.h"
#include "os_cosservices.h"
#include "os_cosusbhttp.h"

namespace {

constexpr char kStartTask[] =
    "<task bytes='00000000000000000316' id='00000000000000000001' "
    "reply='00000000000000000000'>\n\t<interfaceopen>\n\t\t"
    "<callername>setup</callername>\n\t\t<logging>on</logging>\n\t\t<logginglevel>1</logginglevel>\n\t"
    "</interfaceopen>\n</task>";

}  // namespace

bool COsUsbHttp::PrimeFilterFile(uint8_t a_bStartServices, const char* a_szFilterFile, const char* a_szDeviceConfig) {
  if (a_bStartServices) {
    OsServicesInterfaceOpen(kStartTask, false);
    OsServicesStart(OsServicesDefaultArguments);
  }
  const bool b = cosusbhttp::Prime(a_szFilterFile, a_szDeviceConfig);
  if (a_bStartServices) OsServicesStop();
  return b;
}
