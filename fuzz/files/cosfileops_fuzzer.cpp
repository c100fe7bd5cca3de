// Feeds outside text to the path text functions and the path macros. The
// first byte chooses a buffer size and the separator; the rest is split at
// the first NUL into a path and a part.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "os_cosfileops.h"

namespace {

// After normalising to "/" no "\" is left and no run of separators but a
// network path's two leading ones.
void CheckNormalised(const char* a_sz) {
  if (std::strchr(a_sz, '\\') != nullptr && std::strcmp(a_sz, "\\\\") != 0) __builtin_trap();
  const char* szRun = std::strstr(a_sz, "//");
  if (szRun != nullptr && (szRun != a_sz || std::strstr(a_sz + 1, "//") != nullptr)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* a_pu8Data, size_t a_sizeData) {
  if (a_sizeData < 1) return 0;
  static bool s_bMacros = (OsFileMacroInit(), true);
  (void)s_bMacros;
  const size_t sizeSmall = a_pu8Data[0] % 64 + 1;
  const bool bFlag = (a_pu8Data[0] & 0x80) != 0;
  std::string strAll(reinterpret_cast<const char*>(a_pu8Data + 1), a_sizeData - 1);
  const size_t sizeSplit = strAll.find('\0');
  std::string strPath = strAll.substr(0, sizeSplit);
  std::string strPart = sizeSplit == std::string::npos ? std::string() : strAll.substr(sizeSplit + 1);
  strPart = strPart.substr(0, strPart.find('\0'));

  std::vector<char> buf(OS_FILE_PATH_SIZE);
  std::vector<char> small(sizeSmall);

  // Normalise in place, both separators.
  std::string strNorm = strPath;
  if (OsFilePathNormalize(strNorm.data(), '/') != strPath.size()) __builtin_trap();
  CheckNormalised(strNorm.c_str());
  std::string strBack = strPath;
  OsFilePathNormalize(strBack.data(), '\\');

  // Bounded copies and joins never write past the buffer.
  if (OsFilePathCopy(small.data(), small.size(), strPath.c_str()) == OS_STS_SUCCESS) {
    CheckNormalised(small.data());
  } else if (small[0] != 0) {
    __builtin_trap();
  }
  if (OsFilePathCopy(small.data(), small.size(), strPath.c_str()) == OS_STS_SUCCESS &&
      PathAppend(small.data(), small.size(), strPart.c_str()) == OS_STS_SUCCESS) {
    CheckNormalised(small.data());
  }
  if (OsFilePathCopy(buf.data(), buf.size(), strPath.c_str()) == OS_STS_SUCCESS) {
    uint32_t u32Folder = 0;
    char* szName = nullptr;
    OsFilePathSplit(buf.data(), &u32Folder, &szName);
    if (szName == nullptr || u32Folder > std::strlen(buf.data())) __builtin_trap();
    OsFilePathStripTrailingSeparator(buf.data());
    OsFileAddDllExtension(buf.data(), buf.size());
    OsFileAddExeExtension(buf.data(), buf.size());
  }

  // The absolute form: from the root, with no "." or ".." left.
  if (!strPath.empty() && OsFileGetFullPathName(buf.data(), buf.size(), strPath.c_str()) == OS_STS_SUCCESS) {
    std::string strFull = std::string(buf.data()) + "/";
    if (strFull[0] != '/' || strFull.find("/./") != std::string::npos || strFull.find("/../") != std::string::npos) {
      __builtin_trap();
    }
  }

  if (GetSafeFileName(small.data(), small.size(), strPath.c_str()) == OS_STS_SUCCESS) {
    for (const char* pch = small.data(); *pch != 0; ++pch) {
      const unsigned char uch = static_cast<unsigned char>(*pch);
      const bool bSafe = (uch >= '0' && uch <= '9') || (uch >= 'a' && uch <= 'z') || (uch >= 'A' && uch <= 'Z') ||
                         uch == '-' || uch == '_';
      if (!bSafe) __builtin_trap();
    }
  }

  // Macros grow the text only within its buffer.
  std::string strMacro = strPath + "@@@SYSTEMROOT@@@" + strPart + "@@@APPDATA@@@";
  std::vector<char> text(sizeSmall * 4);
  if (strMacro.size() < text.size()) {
    std::memcpy(text.data(), strMacro.c_str(), strMacro.size() + 1);
    OsFileMacroExpand(text.data(), text.size(), bFlag);
    if (std::strlen(text.data()) >= text.size()) __builtin_trap();
  }
  return 0;
}
