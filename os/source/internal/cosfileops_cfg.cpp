/*
 * Answers the file layer's questions about Linux folders, program names and shared access. Folders
 * come from the environment or from fixed paths, and go out through CopyOrEmpty or HomeFolder,
 * which give a whole path or an empty string.
 */
#include "internal/cosfileops_cfg.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "osp_env.h"
#include "osp_fs.h"

namespace cosfileops {

namespace {

// A text that does not fit gives an empty string, since a cut path could name a different folder.
void CopyOrEmpty(char* a_szOut, size_t a_sizeOut, const char* a_szText) {
  if (a_szOut == nullptr || a_sizeOut == 0) return;
  if (std::strlen(a_szText) >= a_sizeOut) {
    a_szOut[0] = 0;
    return;
  }
  std::strcpy(a_szOut, a_szText);
}

void HomeFolder(char* a_szOut, size_t a_sizeOut, const char* a_szXdg, const char* a_szBelowHome) {
  std::string strXdg;
  // The XDG rules say that relative paths are to be ignored, so such a value falls through to
  // HOME.
  if (osp::EnvGet(a_szXdg, &strXdg) && strXdg[0] == '/') {
    CopyOrEmpty(a_szOut, a_sizeOut, strXdg.c_str());
    return;
  }
  std::string strHome;
  if (!osp::EnvGet("HOME", &strHome) || strHome.empty() ||
      SStrPrintf(a_szOut, a_sizeOut, "%s/%s", strHome.c_str(), a_szBelowHome) < 0) {
    // SpecialFolder has already checked the buffer, so it can be written directly here.
    a_szOut[0] = 0;
  }
}

// The file name without folder and extension.
void BareName(const char* a_szPath, char* a_szOut, size_t a_sizeOut) {
  const char* szSlash = std::strrchr(a_szPath, '/');
  CopyOrEmpty(a_szOut, a_sizeOut, szSlash ? szSlash + 1 : a_szPath);
  // The first dot counts, so scan.tar.gz becomes scan. A name that starts with a dot is kept
  // whole.
  char* szDot = std::strchr(a_szOut, '.');
  if (szDot != nullptr && szDot != a_szOut) *szDot = 0;
}

}  // namespace

void SystemTempPath(char* a_szOut, size_t a_sizeOut) {
  std::string strTmp;
  CopyOrEmpty(a_szOut, a_sizeOut, osp::EnvGet("TMPDIR", &strTmp) && strTmp[0] == '/' ? strTmp.c_str() : "/tmp");
}

void TmpDirectory(char* a_szOut, size_t a_sizeOut) { SystemTempPath(a_szOut, a_sizeOut); }

void LogDirectory(char* a_szOut, size_t a_sizeOut) { SystemTempPath(a_szOut, a_sizeOut); }

void SpecialFolder(int a_iId, char* a_szOut, size_t a_sizeOut) {
  if (a_szOut == nullptr || a_sizeOut == 0) return;
  switch (a_iId) {
    case OS_FOLDER_APPDATA:
      HomeFolder(a_szOut, a_sizeOut, "XDG_CONFIG_HOME", ".config");
      break;
    case OS_FOLDER_PROGRAMDATA:
      CopyOrEmpty(a_szOut, a_sizeOut, "/var/lib");
      break;
    case OS_FOLDER_PROGRAMFILES:
    case OS_FOLDER_PROGRAMFILESX86:
      CopyOrEmpty(a_szOut, a_sizeOut, "/opt");
      break;
    case OS_FOLDER_SYSTEMROOT:
      CopyOrEmpty(a_szOut, a_sizeOut, "/usr/share");
      break;
    default:
      a_szOut[0] = 0;
      break;
  }
}

const char* TraceFileName() {
  // A copy per thread: the caller reads it at once.
  thread_local std::string t_strName;
  // The pointer holds until the same thread calls again. Unset and empty both answer NULL.
  return osp::EnvGet("QXR_TRACE_COSFILE_CREATE", &t_strName) && !t_strName.empty() ? t_strName.c_str() : nullptr;
}

void ProgramAndModuleNames(char* a_szProgram, size_t a_sizeProgram, char* a_szModule, size_t a_sizeModule) {
  char szPath[512];
  ssize_t sz = ::readlink("/proc/self/exe", szPath, sizeof(szPath) - 1);
  szPath[sz > 0 ? sz : 0] = 0;
  BareName(szPath, a_szProgram, a_sizeProgram);
  Dl_info dlinfo;
  // dladdr finds the file that holds this very function, which is the shared library when the code
  // is built into one. Otherwise the module takes the program's name.
  if (::dladdr(reinterpret_cast<void*>(&ProgramAndModuleNames), &dlinfo) != 0 && dlinfo.dli_fname != nullptr) {
    BareName(dlinfo.dli_fname, a_szModule, a_sizeModule);
  } else {
    CopyOrEmpty(a_szModule, a_sizeModule, a_szProgram);
  }
}

EOSSTS SetFileSecurity(const char* a_szPath, int a_iKind) {
  // Other kinds succeed without looking at the path, even when it is NULL.
  if (a_iKind != 3) return OS_STS_SUCCESS;
  char szPath[512];
  if (a_szPath == nullptr || SStrCpy(szPath, sizeof(szPath), a_szPath) != 0) return OS_STS_FAIL;
  // Trailing slashes are cut before the call, but a lone one stays so that the root remains a
  // path.
  size_t sizePath = std::strlen(szPath);
  while (sizePath > 1 && (szPath[sizePath - 1] == '/' || szPath[sizePath - 1] == '\\')) szPath[--sizePath] = 0;
  return osp::FsSetShared(szPath) == 0 ? OS_STS_SUCCESS : OS_STS_FAIL;
}

}  // namespace cosfileops
