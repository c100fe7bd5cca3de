#include "osp_dl.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "osp_fs.h"

namespace osp {

namespace {

void CopyError(char* a_szOut, size_t a_sizeOut) {
  const char* sz = ::dlerror();
  if (sz == nullptr) sz = "";
  std::strncpy(a_szOut, sz, a_sizeOut - 1);
  a_szOut[a_sizeOut - 1] = 0;
}

// The program's own folder with a trailing "/", or empty.
std::string ProgramFolder() {
  char szPath[4096];
  const ssize_t ssize = ::readlink("/proc/self/exe", szPath, sizeof(szPath) - 1);
  if (ssize <= 0) return std::string();
  szPath[ssize] = 0;
  char* szSlash = std::strrchr(szPath, '/');
  if (szSlash == nullptr) return std::string();
  szSlash[1] = 0;
  return szPath;
}

// A bare name is looked for beside the program first, as the design's
// loader searches the application's folder before the system's.
std::string Searched(const char* a_szPath) {
  if (std::strchr(a_szPath, '/') == nullptr) {
    const std::string strFolder = ProgramFolder();
    if (!strFolder.empty()) {
      std::string strBeside = strFolder + a_szPath;
      if (::access(strBeside.c_str(), F_OK) == 0) return strBeside;
    }
  }
  return a_szPath;
}

}  // namespace

void DlLoad(const char* a_szPath, DlLoadResult* a_pdlloadresult) {
  DlLoadResult* pr = a_pdlloadresult;
  pr->pvHandle = nullptr;
  pr->bCrashed = false;
  pr->szError[0] = 0;
  std::memset(&pr->crashreport, 0, sizeof(pr->crashreport));
  if (a_szPath == nullptr) return;
  ::dlerror();
  // Built before the guard: a jump out of the loader skips destructors.
  const std::string strPath = Searched(a_szPath);
  const char* szPath = strPath.c_str();
  void* pvHandle = nullptr;
  if (!CrashGuard([&] { pvHandle = ::dlopen(szPath, RTLD_NOW | RTLD_LOCAL); }, &pr->crashreport)) {
    pr->bCrashed = true;
    return;
  }
  pr->pvHandle = pvHandle;
  if (pvHandle == nullptr) CopyError(pr->szError, sizeof(pr->szError));
}

void* DlFindLoaded(const char* a_szPath) {
  if (a_szPath == nullptr) return nullptr;
  ::dlerror();
  void* pvHandle = ::dlopen(Searched(a_szPath).c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_LOCAL);
  if (pvHandle == nullptr) return nullptr;
  // RTLD_NOLOAD still counts a reference; give it back so that taking a
  // module never keeps it loaded.
  ::dlclose(pvHandle);
  return pvHandle;
}

void DlFree(void* a_pvHandle) {
  if (a_pvHandle != nullptr) ::dlclose(a_pvHandle);
}

void* DlSymbol(void* a_pvHandle, const char* a_szName) {
  if (a_szName == nullptr) return nullptr;
  ::dlerror();
  return ::dlsym(a_pvHandle == nullptr ? RTLD_DEFAULT : a_pvHandle, a_szName);
}

bool DlObjectName(const void* a_pvAddress, char* a_szOut, size_t a_sizeOut) {
  Dl_info dlinfo;
  if (::dladdr(a_pvAddress, &dlinfo) == 0 || dlinfo.dli_fname == nullptr) return false;
  const size_t sizeName = std::strlen(dlinfo.dli_fname);
  if (sizeName >= a_sizeOut) return false;
  std::memcpy(a_szOut, dlinfo.dli_fname, sizeName + 1);
  return true;
}

bool DlLibraryPath(const void* a_pvAddress, char* a_szOut, size_t a_sizeOut) {
  Dl_info dlinfo;
  struct link_map* plinkmap = nullptr;
  // The program's own entry has an empty name; a library's is the path it
  // was loaded by.
  if (::dladdr1(a_pvAddress, &dlinfo, reinterpret_cast<void**>(&plinkmap), RTLD_DL_LINKMAP) == 0 ||
      plinkmap == nullptr || plinkmap->l_name == nullptr || plinkmap->l_name[0] != '/') {
    return false;
  }
  return FsRealPath(plinkmap->l_name, a_szOut, a_sizeOut) == 0;
}

void* DlSelf() {
  // The program is always loaded: the reference taken here is never freed.
  static void* s_pvSelf = ::dlopen(nullptr, RTLD_NOW);
  return s_pvSelf;
}

}  // namespace osp
