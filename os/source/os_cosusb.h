// The scanner connection as far as it is built: the static tear-downs of
// the device stack and of the USB enumeration (run once by shut-down), the
// reachability probe and the host search.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os_cossts.h"
#include "os_cosusbtypes.h"

// Frees the host search's resolver and the driver INF texts.
void OsUsbTerminateStatic();
void OsUsbEnumUnload();

// The model folder of the one family whose lock port neither echoes nor
// tells its TLS state: a probe of it only connects.
constexpr char OS_USB_NOECHO_MODEL_FOLDER[] = "qxrnoecho";

// The scanner connection; what the host search and the probes use so far.
class COsUsb {
 public:
  // Whether the scanner answers on its lock port (0: "5000"); the event
  // port (0: "5001") is only named. Without tries or time-out nothing can
  // be reached: false. *a_pi32Tls: 0 no connection (or the family above),
  // 1 plain, 2 TLS. The address out gets the looked-up address, and only
  // on success. A failed connection is logged when asked, at most once per
  // ForceStaticipLogThrottle seconds for each host.
  static bool Ping(const char* a_szHost, int32_t a_i32LockPort, int32_t a_i32EventPort, int32_t a_i32Tries,
                   int32_t a_i32TimeoutMs, int32_t* a_pi32Tls, char* a_szAddress, size_t a_sizeAddress,
                   bool a_bLogNotFound, int32_t a_i32TlsMode, const char* a_szModelFolder);
};

// The fully qualified name under which a scanner answers: the short host
// name under each adapter's DNS suffix (OS_USBWIRE_ETHER wired adapters
// only, OS_USBWIRE_WIFI Wi-Fi only, else all), the first that resolves (to a_szAddress unless it
// is empty), confirmed on the lock port. OS_STS_SUCCESS with the name in
// a_szName; OS_STS_FILE_NOTFOUND when no adapter of that kind has a DNS
// suffix; OS_STS_FAIL otherwise (the buffer empty).
EOSSTS OsUsbFindHostNameByAdapter(const char* a_szHost, EOSUSBWIRE a_eosusbwire, const char* a_szAddress,
                                  char* a_szName, size_t a_sizeName, int32_t a_i32TlsMode);
