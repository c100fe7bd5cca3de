/*
 * Helpers that flatten an adapter's address record into a device entry and supply a seconds clock
 * for records.
 */
#include "internal/dns/cosdnsrecord_nic.h"

#include <cstring>

#include "os_cosstring.h"
#include "os_costime.h"

namespace cosdnsrecord {

// a_sizeDst must be at least 1, since 0 would wrap the count to the largest size_t.
void CopyText(char* a_szDst, size_t a_sizeDst, const char* a_szSrc) {
  SStrNcpy(a_szDst, a_sizeDst, a_szSrc, a_sizeDst - 1);
}

uint32_t NicIndex(const OsNicAddress& a_osnicaddress) { return a_osnicaddress.u32AdapterIndex; }

void NicToDevice(const OsNicAddress& a_osnicaddress, OsUsbFind* a_posusbfind) {
  OsUsbFind* d = a_posusbfind;
  // Any wire type other than Wi-Fi is recorded as Ethernet.
  d->eosusbwire = a_osnicaddress.u32Wire == OS_USBWIRE_WIFI ? OS_USBWIRE_WIFI : OS_USBWIRE_ETHER;
  d->lAdapterIndex = int32_t(a_osnicaddress.u32AdapterIndex);
  CopyText(d->szDnsSuffix, sizeof(d->szDnsSuffix), a_osnicaddress.szDnsSuffix);
  CopyText(d->szAdapterDescription, sizeof(d->szAdapterDescription), a_osnicaddress.szDescription);
  CopyText(d->szNicFriendlyName, sizeof(d->szNicFriendlyName), a_osnicaddress.szFriendlyName);
  CopyText(d->szNicGuid, sizeof(d->szNicGuid), a_osnicaddress.szGuid);
  d->osusbssid = a_osnicaddress.osusbssid;
  d->lMtu = int32_t(a_osnicaddress.u32Mtu);
}

int64_t NowSeconds() {
  const uint64_t u64Frequency = OsTimeGetFrequency();
  // Adding 1 keeps the first second from giving 0: counter 2500 at frequency 1000 gives 2 + 1 = 3.
  return int64_t(OsTimeGetCounter() / (u64Frequency != 0 ? u64Frequency : 1)) + 1;
}

}  // namespace cosdnsrecord
