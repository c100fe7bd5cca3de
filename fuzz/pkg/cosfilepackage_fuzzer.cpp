// The package reader on an outside package: the input is written as a
// package file (QXRPKG01, or a zip log package when it starts with "PK")
// and restored into a fresh private folder, which is then removed. Whatever
// the package says, nothing may appear outside that folder: not next to it,
// not through the symbolic link planted in it, not in the log folder but
// the dump.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "os_coscfg.h"
#include "os_cosfile.h"
#include "os_cosfilepackage.h"
#include "os_cosglobals.h"
#include "os_cosmem.h"
// The in-house network answer is replaced so that nested log packages are
// unzipped too, without asking the network.
#include "internal/pkg/coszip_passwords.h"
#include "../fuzz_check.h"

namespace fs = std::filesystem;

namespace {

using osfuzz::Check;

bool s_bInHouse = false;
int s_iCalls = 0;
int s_iCancelAt = 0;

EOSSTS Progress(OsFilePackageProgress* a_posprogress) {
  Check(a_posprogress != nullptr && a_posprogress->u32Size == OS_FILEPACKAGE_PROGRESS_SIZE);
  Check(strnlen(a_posprogress->szPath, sizeof(a_posprogress->szPath)) < sizeof(a_posprogress->szPath));
  return ++s_iCalls == s_iCancelAt ? OS_STS_FAIL : OS_STS_SUCCESS;
}

std::set<std::string> Names(const fs::path& a_path) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(a_path)) names.insert(entry.path().filename().string());
  return names;
}

// The process's own folder: the package file, the configuration's folders,
// the log folder and an outside folder that the planted link points at.
struct Work {
  Work() {
    const char* szTmp = std::getenv("TMPDIR");
    std::string str = std::string(szTmp && *szTmp ? szTmp : "/tmp") + "/cosfilepackage-fuzz-XXXXXX";
    Check(::mkdtemp(str.data()) != nullptr);
    root = str;
    fs::create_directories(root / "cfg");
    fs::create_directories(root / "log");
    fs::create_directories(root / "outside");
    ::setenv("QXR_SHGETFOLDERPATH", (root / "cfg").c_str(), 1);
    strLog = (root / "log").string();
    poscfg = new COsCfg("pkgfuzz", OS_CFGENTITY_APPUTILITY, nullptr, nullptr, false, "");
    g_poscfg = poscfg;
    poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_LOGDIRECTORY, strLog.c_str());
    coszip::g_pfninhouse = [] { return s_bInHouse; };
  }
  ~Work() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path root;
  std::string strLog;  // the configuration keeps the pointer
  COsCfg* poscfg = nullptr;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* a_pu8Data, size_t a_sizeData) {
  static COsMem* s_posmem = g_posmem ? g_posmem : new COsMem(OS_MEMMETHOD_GLOBALALLOC, true);
  (void)s_posmem;
  static const Work s_work;
  static const std::set<std::string> s_names = Names(s_work.root);

  // Anything else is refused at its first bytes; spare the file system.
  const bool bZip = a_sizeData >= 4 && a_pu8Data[0] == 'P' && a_pu8Data[1] == 'K';
  if (!bZip && (a_sizeData < 8 || std::memcmp(a_pu8Data, OS_FILEPACKAGE_TAG, 8) != 0)) return 0;

  // The flags come from the input's length so that every seed keeps its own.
  const bool bKeep = (a_sizeData & 1) != 0;
  const bool bDump = (a_sizeData & 2) != 0;
  const bool bCallback = (a_sizeData & 4) != 0;
  s_bInHouse = (a_sizeData & 8) != 0;
  s_iCalls = 0;
  s_iCancelAt = (a_sizeData & 16) ? static_cast<int>(a_sizeData % 7) + 1 : 0;
  const char* szName = !bZip ? "in.pkg" : (a_sizeData & 32) ? "x.scannertrace.zvlog.zip" : "in.zvlog.zip";

  const fs::path pathPackage = s_work.root / szName;
  ::unlink(pathPackage.c_str());
  {
    std::ofstream ofs(pathPackage, std::ios::binary | std::ios::trunc);
    ofs.write(reinterpret_cast<const char*>(a_pu8Data), static_cast<std::streamsize>(a_sizeData));
  }
  std::string strDest = (s_work.root / "destXXXXXX").string();
  Check(::mkdtemp(strDest.data()) != nullptr);
  fs::create_directory_symlink(s_work.root / "outside", fs::path(strDest) / "lnk");

  OsFilePackageProgress osprogress{};
  osprogress.u32Size = OS_FILEPACKAGE_PROGRESS_SIZE;
  COsFile osfile;
  osfile.Unpackage(strDest.c_str(), pathPackage.c_str(), bKeep, bCallback ? Progress : nullptr,
                   bCallback ? &osprogress : nullptr, bDump);
  Check(osprogress.u8UnzippingNested == 0);

  // Nothing beside the destination, nothing through the link, nothing in
  // the log folder but the dump.
  std::set<std::string> names = Names(s_work.root);
  Check(names.erase(szName) == 1);
  Check(names.erase(fs::path(strDest).filename().string()) == 1);
  Check(names == s_names);
  Check(fs::is_empty(s_work.root / "outside"));
  for (const std::string& str : Names(s_work.root / "log")) Check(str == "ospackagedump.txt");

  std::error_code ec;
  fs::remove_all(strDest, ec);
  Check(!fs::exists(strDest));
  ::unlink(pathPackage.c_str());
  return 0;
}
