// The USB reply reader of the event channel.
#include "internal/http/cosusbhttp_impl.h"
#include "os_coslog.h"
#include "os_cosusbhttp.h"

EOSSTS COsUsbHttp::ReadUsb(COsThread*, char**, int32_t*, int32_t, uint8_t, uint8_t, uint8_t, uint8_t, uint32_t*) {
  return OS_STS_FAIL;
}
