/*
 * Answers the folders and names that file code asks for, taking them from the configuration store,
 * the environment or the running program. The temporary and log folders share one path: a
 * configured tag value wins, and an empty one falls back to the system's temporary folder. Results
 * go into the caller's buffer through a copy that gives an empty string instead of a cut one.
 */
#include "internal/files/cosfileops_cfg.h"

#include <cstring>
#include <string>

#include "os_coscfg.h"
#include "os_coscfgdirs.h"
#include "os_cosglobals.h"
#include "os_cosstring.h"
#include "osp_dl.h"
#include "osp_env.h"
#include "osp_fs.h"
#include "osp_sysinfo.h"

namespace cosfileops {

namespace {

// A shortened path could name another place, so text that does not fit gives "": a buffer of 4
// takes "tmp" but not "logs".
void CopyOrEmpty(char* a_szOut, size_t a_sizeOut, const char* a_szText) {
  if (a_szOut == nullptr || a_sizeOut == 0) return;
  if (std::strlen(a_szText) >= a_sizeOut) {
    a_szOut[0] = 0;
    return;
  }
  std::strcpy(a_szOut, a_szText);
}

// The file name without folder and extension.
void BareName(const char* a_szPath, char* a_szOut, size_t a_sizeOut) {
  const char* szSlash = std::strrchr(a_szPath, '/');
  CopyOrEmpty(a_szOut, a_sizeOut, szSlash ? szSlash + 1 : a_szPath);
  char* szDot = std::strchr(a_szOut, '.');
  // Cuts at the first dot, so "a.tar.gz" becomes "a"; a leading dot stays, or ".tool" would end up
  // empty.
  if (szDot != nullptr && szDot != a_szOut) *szDot = 0;
}

}  // namespace

void SystemTempPath(char* a_szOut, size_t a_sizeOut) {
  std::string strTmp;
  // A relative TMPDIR is passed over, since it would depend on the current folder.
  CopyOrEmpty(a_szOut, a_sizeOut, osp::EnvGet("TMPDIR", &strTmp) && strTmp[0] == '/' ? strTmp.c_str() : "/tmp");
}

namespace {

// A folder tag of the configuration, else the system's temporary folder.
void ConfiguredOrTemp(int32_t a_i32Tag, char* a_szOut, size_t a_sizeOut) {
  const char* sz = g_poscfg != nullptr ? g_poscfg->Get(OS_CFGSECTION_MAIN, a_i32Tag) : "";
  if (sz[0] != 0) {
    CopyOrEmpty(a_szOut, a_sizeOut, sz);
  } else {
    SystemTempPath(a_szOut, a_sizeOut);
  }
}

}  // namespace

void TmpDirectory(char* a_szOut, size_t a_sizeOut) { ConfiguredOrTemp(OS_CFGTAG_TMPDIRECTORY, a_szOut, a_sizeOut); }

void LogDirectory(char* a_szOut, size_t a_sizeOut) { ConfiguredOrTemp(OS_CFGTAG_LOGDIRECTORY, a_szOut, a_sizeOut); }

void SpecialFolder(int a_iId, char* a_szOut, size_t a_sizeOut) {
  if (a_szOut == nullptr || a_sizeOut == 0) return;
  if (OsCfgGetSpecialFolder(a_szOut, a_sizeOut, static_cast<EOSSPECIALFOLDER>(a_iId)) != OS_STS_SUCCESS) a_szOut[0] = 0;
}

const char* TraceFileName() {
  // A copy per thread: the caller reads it at once.
  thread_local std::string t_strName;
  // The pointer holds until the same thread calls again.
  return osp::EnvGet("QXR_TRACE_COSFILE_CREATE", &t_strName) && !t_strName.empty() ? t_strName.c_str() : nullptr;
}

void ProgramAndModuleNames(char* a_szProgram, size_t a_sizeProgram, char* a_szModule, size_t a_sizeModule) {
  char szPath[512];
  osp::GetProgramPath(szPath, sizeof(szPath));
  BareName(szPath, a_szProgram, a_sizeProgram);
  char szModule[4096];
  // This function's own address identifies the module it was linked into.
  if (osp::DlObjectName(reinterpret_cast<const void*>(&ProgramAndModuleNames), szModule, sizeof(szModule))) {
    BareName(szModule, a_szModule, a_sizeModule);
  } else {
    CopyOrEmpty(a_szModule, a_sizeModule, a_szProgram);
  }
}

EOSSTS SetFileSecurity(const char* a_szPath, int a_iKind) {
  if (a_iKind != 3) return OS_STS_SUCCESS;
  char szPath[512];
  if (a_szPath == nullptr || SStrCpy(szPath, sizeof(szPath), a_szPath) != 0) return OS_STS_FAIL;
  // Trailing separators are trimmed from the copy, but the first character stays so that "/"
  // remains the root.
  size_t sizePath = std::strlen(szPath);
  while (sizePath > 1 && (szPath[sizePath - 1] == '/' || szPath[sizePath - 1] == '\\')) szPath[--sizePath] = 0;
  return osp::FsSetShared(szPath) == 0 ? OS_STS_SUCCESS : OS_STS_FAIL;
}

}  // namespace cosfileops
