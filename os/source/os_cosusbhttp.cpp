// The event channel object: its files, its threads, start and stop.
#include "os_cosusbhttp.h"

#include "internal/http/cosusbhttp_impl.h"
#include "os_coslog.h"

COsUsbHttp::COsUsbHttp(int32_t, const char*, OsUsbHttpTraceFunction, uint8_t, char* a_szPcid, size_t a_sizePcid,
                       uint8_t) {
  m_posusbhttpimpl = new COsUsbHttpImpl();
  if (a_szPcid && a_sizePcid) a_szPcid[0] = '\0';
}

COsUsbHttp::~COsUsbHttp() { delete m_posusbhttpimpl; }

bool COsUsbHttp::MonitorStart(const char*, uint8_t, const char*) { return false; }
void COsUsbHttp::MonitorStop(uint8_t) {}
void COsUsbHttp::MonitorUserChanged(const char*, const char*, const char*) {}
int32_t COsUsbHttp::MonitorThreadProc(COsThread*) { return 0; }
int32_t COsUsbHttp::EventThreadProc(COsThread*) { return 0; }
