// The panel's display image: any common image file scaled to the panel's
// size and written as PNG. The codecs work on memory only; the files go
// through the library's own file calls.
#include <cstdint>
#include <cstring>
#include <string>

#include "os_coscfg.h"
#include "os_cosfileio.h"
#include "os_cosfileops.h"
#include "os_cosglobals.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosstring.h"
#include "os_cosusbhttp.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_NO_STDIO
#define STBI_NO_HDR
#define STBI_NO_LINEAR
#include <stb/stb_image.h>
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBI_WRITE_NO_STDIO
#include <stb/stb_image_write.h>
#define STB_IMAGE_RESIZE_STATIC
#define STB_IMAGE_RESIZE_IMPLEMENTATION
#include <stb/stb_image_resize.h>
#pragma GCC diagnostic pop

namespace {

// Larger images are not for a panel; the bound keeps a hostile file from
// asking for gigabytes.
constexpr int kMaxSide = 8192;
// 64 MiB, that is 67108864 bytes, which also keeps the size within the int that the decoder takes.
constexpr uint32_t kMaxFileSize = 64u * 1024u * 1024u;

// The PNG writer hands over its output through this callback. The context must be the std::string
// that collects it; each piece is appended, so the order of the calls is the order of the file.
void Collect(void* a_pvContext, void* a_pvData, int a_iSize) {
  static_cast<std::string*>(a_pvContext)->append(static_cast<const char*>(a_pvData), size_t(a_iSize));
}

}  // namespace

// Reads the source, decodes it to RGB, scales it and writes user.png to the log directory, whose
// path is given back in a_szPath. The path is emptied first, so failures in the steps before the
// final copy leave it empty.
bool OsUsbUserImageToPng(char* a_szPath, size_t a_sizePath, int32_t a_i32Width, int32_t a_i32Height,
                         const char* a_szSource) {
  if (a_szPath == nullptr || a_sizePath == 0) return false;
  a_szPath[0] = '\0';
  if (a_szSource == nullptr || a_szSource[0] == '\0') return false;
  // A source with ".png" in its path is given back as it is, neither opened nor scaled; the size
  // arguments play no part then.
  if (strstr(a_szSource, ".png") != nullptr) return SStrCpy(a_szPath, a_sizePath, a_szSource) == 0;
  if (a_i32Width <= 0 || a_i32Height <= 0 || a_i32Width > kMaxSide || a_i32Height > kMaxSide) return false;

  const char* szLogDirectory = g_poscfg ? g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_LOGDIRECTORY) : "";
  char szOut[OS_FILE_PATH_SIZE];
  if (szLogDirectory == nullptr || SStrCpy(szOut, sizeof(szOut), szLogDirectory) != 0 ||
      PathAppend(szOut, sizeof(szOut), "user.png") != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "CreateStream failed...%x <%s>", 1u, a_szSource);
    return false;
  }

  uint8_t* pbFile = nullptr;
  uint32_t u32Read = 0;
  if (OsFileReadFile(a_szSource, &pbFile, false, 0, &u32Read, 5000) != OS_STS_SUCCESS || pbFile == nullptr ||
      u32Read > kMaxFileSize) {
    if (pbFile) OsMemFree(pbFile, __FILE__, __LINE__, OS_LOG_MEM, true);
    OSLOG(OS_LOG_ERROR, "CreateDecoderFromFilename failed...%x <%s>", 2u, a_szSource);
    return false;
  }
  int iWidth = 0, iHeight = 0, iChannels = 0;
  // Only the header is read here, so the sides are checked before the decoder allocates. At the
  // limit, 8192 x 8192 x 3 makes 201326592 bytes.
  bool bOk = stbi_info_from_memory(pbFile, int(u32Read), &iWidth, &iHeight, &iChannels) != 0 && iWidth > 0 &&
             iHeight > 0 && iWidth <= kMaxSide && iHeight <= kMaxSide;
  // The last argument asks for three channels whatever the file holds, so the steps below can
  // count on 3 bytes per pixel; iChannels only receives the file's own number.
  stbi_uc* pbSource = bOk ? stbi_load_from_memory(pbFile, int(u32Read), &iWidth, &iHeight, &iChannels, 3) : nullptr;
  OsMemFree(pbFile, __FILE__, __LINE__, OS_LOG_MEM, true);
  if (pbSource == nullptr) {
    OSLOG(OS_LOG_ERROR, "GetFrame failed...%x <%s>", 3u, a_szSource);
    return false;
  }

  // The sizes are widened before they are multiplied. A panel of 800 x 480 needs 1152000 bytes.
  std::string strScaled(size_t(a_i32Width) * size_t(a_i32Height) * 3, '\0');
  // A stride of 0 means rows without padding, on both sides. The writer below relies on that with
  // its row length of width x 3, 2400 bytes for a width of 800.
  bOk = stbir_resize_uint8(pbSource, iWidth, iHeight, 0, reinterpret_cast<unsigned char*>(&strScaled[0]), a_i32Width,
                           a_i32Height, 0, 3) != 0;
  stbi_image_free(pbSource);
  if (!bOk) {
    OSLOG(OS_LOG_ERROR, "CreateBitmapScaler failed...%x <%s>", 4u, a_szSource);
    return false;
  }
  std::string strPng;
  if (stbi_write_png_to_func(Collect, &strPng, a_i32Width, a_i32Height, 3, strScaled.data(), a_i32Width * 3) == 0 ||
      strPng.empty()) {
    OSLOG(OS_LOG_ERROR, "WriteSource failed...%x <%s>", 5u, a_szSource);
    return false;
  }
  const EOSSTS eossts = OsFileWriteFile(szOut, strPng.data(), false, true, 5000, uint32_t(strPng.size()), false);
  if (eossts != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "Commit failed...%x <%s>", unsigned(eossts), a_szSource);
    return false;
  }
  // If the caller's buffer is too small for the path the result is false, although the file has
  // been written.
  return SStrCpy(a_szPath, a_sizePath, szOut) == 0;
}
