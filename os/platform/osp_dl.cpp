#include "osp_dl.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstring>
#include <string>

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

// Tries the program's folder first for a bare name, as the design's loader
// searches the application's folder before the system's.
template <typename F>
void* OpenSearched(const char* a_szPath, F&& a_fopen) {
  if (std::strchr(a_szPath, '/') == nullptr) {
    const std::string strFolder = ProgramFolder();
    if (!strFolder.empty()) {
      const std::string strBeside = strFolder + a_szPath;
      if (::access(strBeside.c_str(), F_OK) == 0) return a_fopen(strBeside.c_str());
    }
  }
  return a_fopen(a_szPath);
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
  void* pvHandle = nullptr;
  if (!CrashGuard(
          [&] {
            pvHandle =
                OpenSearched(a_szPath, [](const char* a_sz) { return ::dlopen(a_sz, RTLD_NOW | RTLD_LOCAL); });
          },
          &pr->crashreport)) {
    pr->bCrashed = true;
    return;
  }
  pr->pvHandle = pvHandle;
  if (pvHandle == nullptr) CopyError(pr->szError, sizeof(pr->szError));
}

void* DlFindLoaded(const char* a_szPath) {
  if (a_szPath == nullptr) return nullptr;
  ::dlerror();
  void* pvHandle =
      OpenSearched(a_szPath, [](const char* a_sz) { return ::dlopen(a_sz, RTLD_NOW | RTLD_NOLOAD | RTLD_LOCAL); });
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

void* DlSelf() {
  // The program is always loaded: the reference taken here is never freed.
  static void* s_pvSelf = ::dlopen(nullptr, RTLD_NOW);
  return s_pvSelf;
}

}  // namespace osp
