// The WHQL merge on an outside INF and configuration: the input is the
// configuration text, a NUL, then the INF text. The merge works in a
// buffer of exactly the stated room, so the sanitizers see any write past
// it; an answer without additions must leave the text as it was.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// The merge is internal: it is what reads the INF.
#include "internal/device/cosusbdeviceconfig_inf.h"
#include "os_cosmem.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* a_pu8Data, size_t a_sizeData) {
  static COsMem* s_posmem = new COsMem(OS_MEMMETHOD_GLOBALALLOC, true);
  (void)s_posmem;
  const std::string str(reinterpret_cast<const char*>(a_pu8Data), a_sizeData);
  const size_t sizeSplit = str.find('\0');
  const std::string strText = str.substr(0, sizeSplit);
  const std::string strInf = sizeSplit == std::string::npos ? std::string() : str.substr(sizeSplit + 1);
  std::vector<char> vchText(strText.size() + 1 + (a_sizeData % 2 ? cosusbdeviceconfig::kWhqlRoom : 16));
  std::memcpy(vchText.data(), strText.c_str(), strText.size() + 1);
  const int32_t i32Added = cosusbdeviceconfig::MergeInf(vchText.data(), vchText.size(), strInf.c_str());
  if (i32Added < 0 || i32Added > cosusbdeviceconfig::kModelLines) std::abort();
  if (std::memchr(vchText.data(), 0, vchText.size()) == nullptr) std::abort();
  if (i32Added == 0 && std::strcmp(vchText.data(), strText.c_str()) != 0) std::abort();
  char szName[64];
  cosusbdeviceconfig::InfNameOfDriver(strInf.c_str(), szName, sizeof(szName));
  cosusbdeviceconfig::WhqlLibraryName(strInf.c_str(), szName, sizeof(szName));
  return 0;
}
