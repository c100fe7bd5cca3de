// Feeds typed text to the pairing text's reader: at most eight addresses,
// each one ending within its slot.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "../fuzz_check.h"
// The reader is an internal helper of the driver's filter.
#include "internal/monitor/cosmonitor_filterset.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* a_pu8Data, size_t a_sizeData) {
  std::string strText(reinterpret_cast<const char*>(a_pu8Data), a_sizeData);
  strText = strText.substr(0, strText.find('\0'));
  char asz[cosmonitor::kPairingAddressMax][cosmonitor::kPairingAddressSize];
  std::memset(asz, 'x', sizeof(asz));
  const size_t sizeCount = cosmonitor::PairingAddresses(strText.c_str(), asz);
  osfuzz::Check(sizeCount <= cosmonitor::kPairingAddressMax);
  for (size_t ii = 0; ii < cosmonitor::kPairingAddressMax; ++ii) {
    osfuzz::Ends(asz[ii]);
    // Every address it gives is a non-empty item without a space; the rest
    // of the slots are empty.
    const size_t sizeLength = std::strlen(asz[ii]);
    osfuzz::Check(ii < sizeCount ? sizeLength > 0 : sizeLength == 0);
    osfuzz::Check(std::strchr(asz[ii], ' ') == nullptr);
  }
  return 0;
}
