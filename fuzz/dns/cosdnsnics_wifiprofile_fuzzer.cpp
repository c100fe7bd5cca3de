// The profile document of a join request, read from a file beside the
// request: any text is read within its bounds, and a document read as
// usable holds a network and a key that fits its security.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

// The reader is internal: the join hands its settings to the Wi-Fi backend.
#include "internal/dns/cosdnsnics_wifijoin.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* a_pu8Data, size_t a_sizeData) {
  const std::string str(reinterpret_cast<const char*>(a_pu8Data), a_sizeData);
  osp::WifiProfileSettings settings;
  const char* szWhy = nullptr;
  if (!cosdnsnics::ProfileFromDocument(str.c_str(), &settings, &szWhy)) {
    if (szWhy == nullptr) std::abort();
    return 0;
  }
  const size_t sizeKey = strnlen(settings.szKey, sizeof(settings.szKey));
  if (settings.szName[0] == 0 || settings.u8SsidLength == 0 || settings.u8SsidLength > 32) std::abort();
  if (sizeKey == sizeof(settings.szKey)) std::abort();
  if ((settings.wifisecurity == osp::WifiSecurity::Open) != (sizeKey == 0)) std::abort();
  return 0;
}
