// The zip reader on an outside archive: the end-record search and the
// entry-comment reader on the raw bytes, then a whole extraction of the
// bytes as a file. Whatever the archive says, nothing may be written
// outside the destination folder.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

// The end-record search and the comment reader are driven directly.
#include "internal/pkg/coszip_format.h"
#include "os_cosmem.h"
#include "os_coszip.h"
#include "../fuzz_check.h"

namespace fs = std::filesystem;

namespace {

using osfuzz::Check;

const fs::path& WorkFolder() {
  static const fs::path s_path = [] {
    std::string str = (fs::temp_directory_path() / "coszipfuzzXXXXXX").string();
    Check(mkdtemp(str.data()) != nullptr);
    return fs::path(str);
  }();
  return s_path;
}

struct Cleanup {
  ~Cleanup() {
    std::error_code ec;
    fs::remove_all(WorkFolder(), ec);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* a_pu8Data, size_t a_sizeData) {
  static COsMem* s_posmem = g_posmem ? g_posmem : new COsMem(OS_MEMMETHOD_GLOBALALLOC, true);
  (void)s_posmem;
  WorkFolder();  // made before its clean-up, so removed after it
  static Cleanup s_cleanup;
  static COsZip* s_poszip = new COsZip();

  coszip::EndRecord endrecord = {};
  if (coszip::FindEnd(a_pu8Data, a_sizeData, a_sizeData, &endrecord, nullptr, nullptr)) {
    Check(endrecord.u64EndOffset + coszip::kEndSize <= a_sizeData);
    Check(endrecord.u64CentralOffset + endrecord.u64CentralSize <= endrecord.u64EndOffset);
  }
  coszip::PackageComment packagecomment;
  coszip::ParsePackageComment(reinterpret_cast<const char*>(a_pu8Data), a_sizeData, &packagecomment);

  // The reader refuses anything else at once; spare the file system.
  if (a_sizeData < 4 || a_pu8Data[0] != 'P' || a_pu8Data[1] != 'K') return 0;
  const fs::path pathZip = WorkFolder() / "in.zip";
  const fs::path pathDest = WorkFolder() / "dest";
  std::error_code ec;
  if (!fs::is_empty(pathDest, ec)) fs::remove_all(pathDest, ec);
  fs::create_directories(pathDest);
  {
    std::ofstream ofs(pathZip, std::ios::binary | std::ios::trunc);
    ofs.write(reinterpret_cast<const char*>(a_pu8Data), std::streamsize(a_sizeData));
  }
  s_poszip->Decompress(pathZip.c_str(), (a_sizeData & 1) ? "pw" : "", pathDest.c_str(), nullptr, nullptr,
                       (a_sizeData & 2) != 0);
  int iEntries = 0;
  for (const auto& entry : fs::directory_iterator(WorkFolder())) {
    Check(entry.path() == pathZip || entry.path() == pathDest);
    ++iEntries;
  }
  Check(iEntries == 2);
  return 0;
}
