// Feeds outside bytes to the registry's value-file reader and to the name
// decoder. A value file that reads must rebuild to the same bytes; a name
// that decodes must encode back to itself, and no encoded name may hold a
// separator or a dot.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

// The registry's file format is read directly.
#include "osp_registry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* a_pu8Data, size_t a_sizeData) {
  uint32_t u32Type = 0;
  size_t sizeOffset = 0;
  uint32_t u32Length = 0;
  if (osp::RegParseValueFile(a_pu8Data, a_sizeData, &u32Type, &sizeOffset, &u32Length)) {
    if (sizeOffset + u32Length != a_sizeData) __builtin_trap();
    const std::string strRebuilt = osp::RegBuildValueFile(u32Type, a_pu8Data + sizeOffset, u32Length);
    if (strRebuilt.size() != a_sizeData || std::memcmp(strRebuilt.data(), a_pu8Data, a_sizeData) != 0) {
      __builtin_trap();
    }
  }

  const char* szData = reinterpret_cast<const char*>(a_pu8Data);
  const std::string strText = a_sizeData > 0 ? std::string(szData, strnlen(szData, a_sizeData)) : std::string();
  std::string strDecoded;
  if (osp::RegDecodeName(strText.c_str(), &strDecoded) && osp::RegEncodeName(strDecoded.c_str()) != strText) {
    __builtin_trap();
  }
  const std::string strEncoded = osp::RegEncodeName(strText.c_str());
  if (strEncoded.find_first_of("./\\") != std::string::npos) __builtin_trap();
  if (!osp::RegDecodeName(strEncoded.c_str(), &strDecoded) || strDecoded != strText) __builtin_trap();
  return 0;
}
