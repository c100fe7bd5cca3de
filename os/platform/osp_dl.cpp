/*
 * Wraps the run-time loader: it opens and closes libraries, looks up symbols, and maps addresses
 * and handles back to file names. A load clears the caller's result, resolves the name, then runs
 * dlopen under the crash guard and copies out the handle or the error text. The search for an
 * already loaded library resolves names through the same helper, so both follow one rule. No table
 * of handles is kept; the loader's own reference counts decide when a library goes.
 */
#include "osp_dl.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "osp_fs.h"

namespace osp {

namespace {

// dlerror hands out its message once and clears it, so this must run right after the failed call.
// The size must be at least 1: the terminator is written by hand, as strncpy leaves it out when
// the text fills the buffer.
void CopyError(char* a_szOut, size_t a_sizeOut) {
  const char* sz = ::dlerror();
  if (sz == nullptr) sz = "";
  std::strncpy(a_szOut, sz, a_sizeOut - 1);
  a_szOut[a_sizeOut - 1] = 0;
}

// The program's own folder with a trailing "/", or empty.
std::string ProgramFolder() {
  char szPath[4096];
  // readlink adds no terminator, so one byte is held back for it.
  const ssize_t ssize = ::readlink("/proc/self/exe", szPath, sizeof(szPath) - 1);
  if (ssize <= 0) return std::string();
  szPath[ssize] = 0;
  char* szSlash = std::strrchr(szPath, '/');
  if (szSlash == nullptr) return std::string();
  // Keeps the slash: "/opt/app/tool" becomes "/opt/app/".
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
      // Only existence is tested: a file here that is no library makes the load fail, with no
      // second try elsewhere.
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
  // The lambda writes to a local, so after a crash the result keeps the NULL handle set above.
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
    // A name without a leading "/" ends here too, such as the kernel's linux-vdso.so.1.
    return false;
  }
  return FsRealPath(plinkmap->l_name, a_szOut, a_sizeOut) == 0;
}

void* DlSelf() {
  // The program is always loaded: the reference taken here is never freed.
  static void* s_pvSelf = ::dlopen(nullptr, RTLD_NOW);
  return s_pvSelf;
}

namespace {

struct ModuleWalk {
  void (*pfnproc)(const DlModule&, void*);
  void* pvArg;
};

int OnObject(struct dl_phdr_info* a_pinfo, size_t, void* a_pvArg) {
  const ModuleWalk* pwalk = static_cast<const ModuleWalk*>(a_pvArg);
  uint64_t u64Low = UINT64_MAX, u64High = 0;
  for (int i = 0; i < a_pinfo->dlpi_phnum; ++i) {
    const auto& phdr = a_pinfo->dlpi_phdr[i];
    if (phdr.p_type != PT_LOAD) continue;
    if (phdr.p_vaddr < u64Low) u64Low = phdr.p_vaddr;
    // Segments at 0x0 (size 0x1000) and 0x3000 (size 0x500) give low 0 and high 0x3500, so the
    // module's size is 0x3500 with the gap included.
    if (phdr.p_vaddr + phdr.p_memsz > u64High) u64High = phdr.p_vaddr + phdr.p_memsz;
  }
  DlModule dlmodule{};
  // Without a PT_LOAD segment u64High stays 0 and u64Low stays UINT64_MAX, so neither may be used.
  dlmodule.bLoaded = u64High != 0;
  if (dlmodule.bLoaded) {
    dlmodule.u64Base = a_pinfo->dlpi_addr + u64Low;
    dlmodule.u64Size = u64High - u64Low;
  }
  dlmodule.szName = a_pinfo->dlpi_name != nullptr ? a_pinfo->dlpi_name : "";
  pwalk->pfnproc(dlmodule, pwalk->pvArg);
  // Any other value would stop dl_iterate_phdr after this object.
  return 0;
}

}  // namespace

void DlForEachModule(void (*a_pfnproc)(const DlModule&, void*), void* a_pvArg) {
  ModuleWalk walk{a_pfnproc, a_pvArg};
  ::dl_iterate_phdr(OnObject, &walk);
}

const char* DlFileOf(const void* a_pvAddress) {
  Dl_info dlinfo{};
  if (::dladdr(a_pvAddress, &dlinfo) == 0) return nullptr;
  // The text belongs to the loader and is not copied, unlike in DlObjectName.
  return dlinfo.dli_fname;
}

int DlModulePath(void* a_pvHandle, char* a_szOut, size_t a_sizeOut) {
  if (a_szOut == nullptr || a_sizeOut == 0) return EINVAL;
  a_szOut[0] = 0;
  struct link_map* plinkmap = nullptr;
  if (a_pvHandle == nullptr || ::dlinfo(a_pvHandle, RTLD_DI_LINKMAP, &plinkmap) != 0 || plinkmap == nullptr ||
      plinkmap->l_name == nullptr || plinkmap->l_name[0] == 0) {
    return ENOENT;
  }
  const size_t sizeName = std::strlen(plinkmap->l_name);
  // The terminator needs a byte too: 255 characters fit in 256, 256 do not.
  if (sizeName >= a_sizeOut) return ENAMETOOLONG;
  std::memcpy(a_szOut, plinkmap->l_name, sizeName + 1);
  return 0;
}

}  // namespace osp
