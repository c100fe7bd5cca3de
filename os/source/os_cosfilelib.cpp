// The shared-library part of the file object.
#include <cstring>

#include "internal/core/coscfg_read.h"
#include "internal/core/cosimpl.h"
#include "internal/files/cosfile_impl.h"
#include "internal/files/cosfilelib_names.h"
#include "os_cosfile.h"
#include "os_cosfileops.h"
#include "os_coslog.h"
#include "osp_dl.h"
#include "osp_lasterror.h"

namespace {

// Loads a shared library for the file object, looks up procedures in it and lets it go again. The
// handle and a loaded flag sit in the object's pod: loading fills them, the look-up reads the
// handle, and freeing clears both. The flag is 1 when the library was loaded here and 0 when it
// was merely found in the process, which decides whether freeing releases it. Callback procedures
// are given as readable names, split into scope, class and rest, then rebuilt as the mangled C++
// name the symbol table holds. The existence check stands apart and needs no object.
constexpr size_t kNameSize = 512;

// The trace at the top of SharedLibraryLoad runs before the null check of the library name, and
// the alternate may rightly be null, so both go through here before they reach a %s.
const char* Text(const char* a_sz) { return a_sz != nullptr ? a_sz : ""; }

// The file name the loader is given: "/" separators, and ".so" when the last
// part of the name has no extension of its own.
bool LoaderName(const char* a_szLibrary, char* a_szOut, size_t a_sizeOut) {
  if (OsFilePathCopy(a_szOut, a_sizeOut, a_szLibrary) != OS_STS_SUCCESS) return false;
  // Dots are looked for after the last "/", so one in a folder name does not count:
  // "/opt/v1.2/foo" becomes "/opt/v1.2/foo.so", while "/opt/foo.so.1" stays as it is.
  const char* szLast = std::strrchr(a_szOut, '/');
  szLast = szLast != nullptr ? szLast + 1 : a_szOut;
  if (std::strchr(szLast, '.') != nullptr) return true;
  return SStrCat(a_szOut, a_sizeOut, ".so") >= 0;
}

// The design's decorated names of the last form tried, for the message.
constexpr const char* kszXmlPublicFormat = "?%s@%.*s@%s@SA?AW4EOSSTS@@PAUOsXmlCallback@@@Z";
constexpr const char* kszSimFreeFormat = "?%s@@YA?AW4EOSSTS@%s@PAUSimCallback@@@Z";

}  // namespace

// ---------------------------------------------------------------- names

namespace cosfilelib {

// Splits at the first "::" and the first underscore after it. "Ns::CFoo_Bar" gives the scope "Ns",
// the rest "CFoo_Bar" and a class length of 4. The rest keeps the class part, because the full
// callback name repeats it. A name without an underscore is refused, and after a false answer the
// fields may be half filled.
bool SplitCallbackName(const char* a_szProcedure, CallbackName* a_pcallbackname) {
  CallbackName* pn = a_pcallbackname;
  pn->szScope[0] = 0;
  pn->szRest[0] = 0;
  pn->sizeClass = 0;
  const char* szColons = std::strstr(a_szProcedure, "::");
  const char* szRest = a_szProcedure;
  if (szColons != nullptr) {
    // A part that does not fit fails the whole split; a shortened one would lead to the look-up of
    // a different symbol.
    if (SStrNcpy(pn->szScope, sizeof(pn->szScope), a_szProcedure, static_cast<size_t>(szColons - a_szProcedure)) < 0) {
      return false;
    }
    szRest = szColons + 2;
  }
  if (SStrCpy(pn->szRest, sizeof(pn->szRest), szRest) < 0) return false;
  const char* szUnderscore = std::strchr(pn->szRest, '_');
  if (szUnderscore == nullptr) return false;
  pn->sizeClass = static_cast<size_t>(szUnderscore - pn->szRest);
  return true;
}

namespace {

// Adds one name part in the Itanium C++ mangling, its decimal length followed by its text: "CFoo"
// becomes "4CFoo". An empty part adds nothing, so a missing scope leaves no stray 0.
bool AppendSource(char* a_szOut, size_t a_sizeOut, const char* a_sz, size_t a_size) {
  if (a_size == 0) return true;
  return SStrCatf(a_szOut, a_sizeOut, "%zu%.*s", a_size, static_cast<int>(a_size), a_sz) >= 0;
}

}  // namespace

// For Ns::CFoo_Bar with an XML callback this builds _ZN, 2Ns, 4CFoo, 8CFoo_Bar, E and
// P13OsXmlCallback, in that order. The free form leaves out the class part; without a scope it is
// _Z8CFoo_BarP11SimCallback. The return type of an ordinary function is not part of such a name,
// so a wrong one goes unnoticed here.
bool LinkerName(const CallbackName& a_callbackname, EOSFILEPROC a_eosfileproc, bool a_bFree, char* a_szOut,
                size_t a_sizeOut) {
  const CallbackName& n = a_callbackname;
  // P marks a pointer, and the number is the length of the type name after it, so renaming either
  // callback type means changing this text too.
  const char* szParameter = a_eosfileproc == OS_FILEPROC_SIMCALLBACK ? "P11SimCallback" : "P13OsXmlCallback";
  const size_t sizeScope = std::strlen(n.szScope);
  const size_t sizeRest = std::strlen(n.szRest);
  // A name inside a class or namespace is nested: N <parts> E.
  const bool bNested = !a_bFree || sizeScope != 0;
  if (SStrCpy(a_szOut, a_sizeOut, bNested ? "_ZN" : "_Z") < 0) return false;
  if (!AppendSource(a_szOut, a_sizeOut, n.szScope, sizeScope)) return false;
  if (!a_bFree && !AppendSource(a_szOut, a_sizeOut, n.szRest, n.sizeClass)) return false;
  if (!AppendSource(a_szOut, a_sizeOut, n.szRest, sizeRest)) return false;
  if (bNested && SStrCat(a_szOut, a_sizeOut, "E") < 0) return false;
  return SStrCat(a_szOut, a_sizeOut, szParameter) >= 0;
}

}  // namespace cosfilelib

// ---------------------------------------------------------------- COsFile

EOSSTS COsFile::SharedLibraryLoad(const char* a_szLibrary, EOSFILEOPEN a_eosfileopen, const char* a_szAlternate,
                                  uint32_t a_u32Flags) {
  COSIMPL_OR_RETURN(m_posfileimpl, OS_LOG_ERROR, "m_posfileimpl is null...", OS_STS_FAIL);
  OsFileImplPod* pod = m_posfileimpl->Pod();
  OSTRACE(OS_LOG_TRACE, "SharedLibraryLoad(%s,%d,%s,0x%x)", Text(a_szLibrary), static_cast<int>(a_eosfileopen),
          Text(a_szAlternate), a_u32Flags);
  OsLogProcessMemory();

  // An empty alternate is refused as well, since it does not start with the plus sign; callers
  // without one pass null.
  if (a_szAlternate != nullptr && a_szAlternate[0] != '+') {
    OSLOG(OS_LOG_ALWAYS, "Alternate library must started with + sign");
    return OS_STS_FAIL;
  }
  if (a_szLibrary == nullptr) {
    OSLOG(OS_LOG_ERROR, "a_szLibrary is NULL...");
    return OS_STS_BADARG;
  }
  if (a_eosfileopen != OS_FILEOPEN_CREATE && a_eosfileopen != OS_FILEOPEN_OPEN) {
    OSLOG(OS_LOG_ERROR, "Unrecognized a_eosfileopen...%d", static_cast<int>(a_eosfileopen));
    return OS_STS_BADARG;
  }
  // Overwriting a held handle would leak the library's reference.
  if (pod->hLibrary != nullptr) SharedLibraryFree();

  char szAlternateName[kNameSize];
  // The text after the plus sign is a suffix to the library name: "foo" with "+64" gives "foo64".
  // If the joined name does not fit, no alternate is tried.
  const bool bAlternate = a_szAlternate != nullptr && SStrPrintf(szAlternateName, sizeof(szAlternateName), "%s%s",
                                                                 a_szLibrary, a_szAlternate + 1) >= 0;
  char szLoader[kNameSize];
  const bool bName = LoaderName(a_szLibrary, szLoader, sizeof(szLoader));

  if (a_eosfileopen == OS_FILEOPEN_OPEN) {
    OSTRACE(OS_LOG_TRACE, "LoadLibrary(%s) - existing", a_szLibrary);
    // Stays 0 for a library found in the process, so SharedLibraryFree forgets the handle without
    // releasing it.
    pod->u32LibraryLoaded = 0;
    pod->hLibrary = bName ? osp::DlFindLoaded(szLoader) : nullptr;
    if (pod->hLibrary != nullptr) {
      OSTRACE(OS_LOG_TRACE, "SharedLibrary: load %p <%s>", pod->hLibrary, a_szLibrary);
      OsLogProcessMemory();
      return OS_STS_SUCCESS;
    }
    // The second try passes no alternate, so the recursion goes one level deep at most.
    if (bAlternate) return SharedLibraryLoad(szAlternateName, OS_FILEOPEN_OPEN, nullptr, 0);
    osp::SetLastError(0);
    return OS_STS_FAIL;
  }

  // The library's start-up reads the settings for children, so they are
  // published (and held) across the load.
  coscfgread::PublishArguments(true);
  OSTRACE(OS_LOG_TRACE, "LoadLibrary(%s) - new", a_szLibrary);
  osp::DlLoadResult dlloadresult{};
  if (bName) osp::DlLoad(szLoader, &dlloadresult);
  if (dlloadresult.bCrashed) {
    OSLOG(OS_LOG_ERROR, "LoadLibrary threw an exception...%s", a_szLibrary);
    if (dlloadresult.crashreport.bException) {
      OSLOG(OS_LOG_ERROR, "LoadLibrary exception <%s>", dlloadresult.crashreport.szWhat);
    } else {
      OSLOG(OS_LOG_ERROR, "LoadLibrary signal <%s> at %p", osp::CrashSignalName(dlloadresult.crashreport.iSignal),
            dlloadresult.crashreport.pvAddress);
    }
  }
  // The handle decides between success and failure; a crash report above is logged but does not
  // return.
  pod->hLibrary = dlloadresult.pvHandle;
  // Ends the publishing started above. No return lies between the two calls, and the alternate is
  // tried after this one because its own load publishes again.
  coscfgread::PublishArguments(false);

  if (pod->hLibrary != nullptr) {
    OSTRACE(OS_LOG_TRACE, "LoadLibrary succeeded...<%s>", a_szLibrary);
    OSTRACE(OS_LOG_TRACE, "SharedLibrary: load %p <%s>", pod->hLibrary, a_szLibrary);
    pod->u32LibraryLoaded = 1;
    OsLogProcessMemory();
    return OS_STS_SUCCESS;
  }
  if (bAlternate) {
    OsLogProcessMemory();
    return SharedLibraryLoad(szAlternateName, OS_FILEOPEN_CREATE, nullptr, 0);
  }
  OSTRACE(OS_LOG_TRACE, "LoadLibrary failed...<%s>", a_szLibrary);
  if (dlloadresult.szError[0] != 0) OSTRACE(OS_LOG_TRACE, "LoadLibrary reason <%s>", dlloadresult.szError);
  pod->u32LibraryLoaded = 0;
  osp::SetLastError(0);
  return OS_STS_FAIL;
}

// With OS_FILE_THISLIBRARY the symbol comes from the library held here; any other module value is
// used directly, even when this object holds none. A plain name is looked up unchanged, a callback
// name by its mangled form.
void* COsFile::SharedLibraryGetProc(const char* a_szProcedure, void* a_hModule, EOSFILEPROC a_eosfileproc) {
  COSIMPL_OR_RETURN(m_posfileimpl, OS_LOG_ERROR, "m_posfileimpl is null...", nullptr);
  OsFileImplPod* pod = m_posfileimpl->Pod();
  if (a_szProcedure == nullptr) {
    OSLOG(OS_LOG_ERROR, "a_szProcedure is NULL...");
    return nullptr;
  }
  if (a_hModule == OS_FILE_THISLIBRARY && pod->hLibrary == nullptr) {
    OSLOG(OS_LOG_ERROR, "Must open a library first...");
    return nullptr;
  }
  void* hModule = a_hModule == OS_FILE_THISLIBRARY ? pod->hLibrary : a_hModule;

  if (a_eosfileproc == OS_FILEPROC_NAME) {
    char szName[kNameSize];
    if (SStrCpy(szName, sizeof(szName), a_szProcedure) < 0) return nullptr;
    return osp::DlSymbol(hModule, szName);
  }
  if (a_eosfileproc != OS_FILEPROC_XMLCALLBACK && a_eosfileproc != OS_FILEPROC_SIMCALLBACK) {
    OSLOG(OS_LOG_ALWAYS, "Unrecognized %d...", static_cast<int>(a_eosfileproc));
    return nullptr;
  }

  cosfilelib::CallbackName callbackname;
  if (!cosfilelib::SplitCallbackName(a_szProcedure, &callbackname)) {
    OSLOG(OS_LOG_ALWAYS, "Badly constructed szProcedure...<%s>", a_szProcedure);
    return nullptr;
  }
  // The design's scope argument: the scope and an at sign, or nothing.
  char szScopeAt[kNameSize + 1];
  SStrPrintf(szScopeAt, sizeof(szScopeAt), "%s%s", callbackname.szScope, callbackname.szScope[0] ? "@" : "");

  // Access is not part of a linker name here, so the private, protected and
  // public tries are one try; the message names the design's last form.
  const bool bSim = a_eosfileproc == OS_FILEPROC_SIMCALLBACK;
  char szLinker[kNameSize];
  void* pv = nullptr;
  if (cosfilelib::LinkerName(callbackname, a_eosfileproc, false, szLinker, sizeof(szLinker))) {
    pv = osp::DlSymbol(hModule, szLinker);
  }
  // Simulation callbacks may also be free functions. "CFoo_Bar" is tried first as
  // _ZN4CFoo8CFoo_BarEP11SimCallback, then as _Z8CFoo_BarP11SimCallback.
  if (pv == nullptr && bSim && cosfilelib::LinkerName(callbackname, a_eosfileproc, true, szLinker, sizeof(szLinker))) {
    pv = osp::DlSymbol(hModule, szLinker);
  }
  if (pv != nullptr) return pv;

  char szDecorated[kNameSize];
  if (bSim) {
    SStrPrintf(szDecorated, sizeof(szDecorated), kszSimFreeFormat, a_szProcedure, szScopeAt);
  } else {
    SStrPrintf(szDecorated, sizeof(szDecorated), kszXmlPublicFormat, callbackname.szRest,
               static_cast<int>(callbackname.sizeClass), callbackname.szRest, szScopeAt);
  }
  OSLOG(OS_LOG_ALWAYS, "::GetProcAddress failed...<%s>", szDecorated);
  return nullptr;
}

// Does nothing when no handle is held, so a repeated call does no harm. Procedures obtained from a
// library loaded here must not be called afterwards, as their code may be unmapped.
void COsFile::SharedLibraryFree() {
  COSIMPL_OR_RETURN(m_posfileimpl, OS_LOG_ERROR, "m_posfileimpl is null...");
  OsFileImplPod* pod = m_posfileimpl->Pod();
  if (pod->hLibrary == nullptr) return;
  OSTRACE(OS_LOG_TRACE, "SharedLibrary: free %p", pod->hLibrary);
  if (pod->u32LibraryLoaded == 1) {
    osp::DlFree(pod->hLibrary);
    OsLogProcessMemory();
  }
  pod->hLibrary = nullptr;
  pod->u32LibraryLoaded = 0;
}

// Also true for a library that was found in the process and not loaded by this object.
bool COsFile::SharedLibraryIsLoaded() {
  COSIMPL_OR_RETURN(m_posfileimpl, OS_LOG_ERROR, "m_posfileimpl is null...", false);
  return m_posfileimpl->Pod()->hLibrary != nullptr;
}

// Tests for the file and loads nothing. Unlike LoaderName it appends ".so" whatever the name
// holds: "lib/foo" is tested as "lib/foo.so".
bool OsFileSharedLibraryExists(const char* a_szFilename) {
  if (a_szFilename == nullptr) {
    OSLOG(OS_LOG_ALWAYS, "a_szFilename is null...");
    return false;
  }
  if (a_szFilename[0] == 0) {
    OSLOG(OS_LOG_ALWAYS, "a_szFilename is empty...");
    return false;
  }
  if (std::strstr(a_szFilename, ".so") != nullptr || std::strstr(a_szFilename, ".SO") != nullptr) {
    OSLOG(OS_LOG_ALWAYS, "badly formed name (don't include the extension!)...");
  }
  char szPath[kNameSize];
  if (OsFilePathCopy(szPath, sizeof(szPath), a_szFilename) != OS_STS_SUCCESS) return false;
  if (SStrCat(szPath, sizeof(szPath), ".so") < 0) return false;
  return OsFileExists(szPath);
}
