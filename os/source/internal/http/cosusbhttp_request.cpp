// HTTP requests of the event channel over USB and TCP.
#include "internal/http/cosusbhttp_impl.h"
#include "os_coslog.h"
#include "os_cosusbhttp.h"

EOSSTS COsUsbHttp::WriteRead(const char*, const char*, const char*, int32_t, char**, int32_t*, int32_t, uint8_t,
                             uint32_t*, uint8_t) {
  return OS_STS_FAIL;
}
EOSSTS COsUsbHttp::UsbOpen() { return OS_STS_FAIL; }
void COsUsbHttp::UsbClose() {}
void COsUsbHttp::DrainUsb(int32_t) {}
void COsUsbHttp::DumpTraffic(uint8_t, const char*, const void*, uint32_t) {}
EOSSTS COsUsbHttp::HttpTest() { return OS_STS_FAIL; }
