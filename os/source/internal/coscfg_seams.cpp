/*
 * Gives the configuration store its Linux folders, program names and platform facts.
 * SetDirectories works from the top down: the root folder first, then the folders below it, then
 * the shared, legacy and user twins as copies, so each step reads fields set by an earlier one. It
 * also reads m_szFudge, m_szModelDirectory, m_szMainProgram and m_szApplication, which therefore
 * have to be filled before the call if they are to count. The small functions above it read the
 * environment, the /proc files and uname.
 */
#include "internal/coscfg_seams.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal/coscfg_impl.h"
#include "os_coscfgbrand.h"
#include "osp_env.h"
#include "os_cosfileops.h"
#include "os_cosglobals.h"
#include "os_coslog.h"

namespace coscfg {

// The value is emptied before the look-up. SetDirectories tests the first character as well as the
// result, so a variable set to nothing counts as unset there.
bool EnvGet(const char* a_szName, char* a_szValue, size_t a_sizeValue) {
  if (a_szValue == nullptr || a_sizeValue == 0) {
    return false;
  }
  a_szValue[0] = 0;
  return osp::EnvGetInto(a_szName, a_szValue, a_sizeValue, nullptr) == 0;
}

// Linux reports the tracing process on the TracerPid line, with 0 for none. A line holding 1234
// after the tab gives true, as strtol skips the white space. A status file that cannot be opened
// counts as no debugger.
bool DebuggerPresent() {
  char szStatus[4096];
  FILE* pfile = std::fopen("/proc/self/status", "re");
  if (pfile == nullptr) {
    return false;
  }
  bool bTraced = false;
  while (std::fgets(szStatus, sizeof(szStatus), pfile) != nullptr) {
    if (std::strncmp(szStatus, "TracerPid:", 10) == 0) {
      bTraced = std::strtol(szStatus + 10, nullptr, 10) != 0;
      break;
    }
  }
  std::fclose(pfile);
  return bTraced;
}

// readlink writes no terminating NUL, so one byte is held back and the NUL goes at the returned
// length. The size must be at least 1. A longer path is cut, and a failed read gives an empty
// string.
void ProgramFileName(char* a_szPath, size_t a_sizePath) {
  ssize_t ssize = readlink("/proc/self/exe", a_szPath, a_sizePath - 1);
  if (ssize < 0) {
    ssize = 0;
  }
  a_szPath[ssize] = 0;
}

const char* OsNameText() {
  static char s_szName[128];
  // The name is asked for once and kept. A failed uname leaves the buffer empty, so the next call
  // tries again.
  if (s_szName[0] == 0) {
    struct utsname osutsname;
    if (uname(&osutsname) == 0) {
      SStrCpy(s_szName, sizeof(s_szName), osutsname.sysname);
    }
  }
  return s_szName;
}

void LoadSystemInformation() {}

void SetBrand(OsCfgData* a_posdata) { OsCfgBrandSet(a_posdata); }

bool UseUsersFolder() { return false; }

const char* DrvletApp() { return ""; }

namespace {

// No size is passed, so every destination must hold OS_CFG_PATHSIZE bytes.
void Join(char* a_szDst, const char* a_szFolder, const char* a_szPart) {
  SStrCpy(a_szDst, OS_CFG_PATHSIZE, a_szFolder);
  PathAppend(a_szDst, OS_CFG_PATHSIZE, a_szPart);
}

}  // namespace

// Linux stand-ins for the folders: the writeable root is "QXR_SHGETFOLDERPATH"
// when set (every twin then collapses onto the main folder), else the common
// application data folder.
EOSSTS SetDirectories(OsCfgData* a_p) {
  char szRoot[OS_CFG_PATHSIZE];
  if (!EnvGet("QXR_SHGETFOLDERPATH", szRoot, sizeof(szRoot)) || szRoot[0] == 0) {
    SStrCpy(szRoot, sizeof(szRoot), "/var/lib");
  }
  SStrCpy(a_p->m_szRootDirectory, OS_CFG_PATHSIZE, "qxr_vorel");
  // With the default root this gives /var/lib/qxr_vorel, and the common root below it ends in
  // qxr_vorel/common.
  Join(a_p->m_szRootWriteableDirectory, szRoot, a_p->m_szRootDirectory);
  Join(a_p->m_szRootCommonDirectory, a_p->m_szRootWriteableDirectory, "common");
  const char* szFolder = a_p->m_szFudge[0] ? a_p->m_szFudge : "vuzo";
  // A model folder set beforehand wins over both m_szFudge and the fixed name.
  if (a_p->m_szModelDirectory[0] == 0) {
    SStrCpy(a_p->m_szModelDirectory, OS_CFG_PATHSIZE, szFolder);
  }
  Join(a_p->m_szRootModelDirectory, a_p->m_szRootWriteableDirectory, a_p->m_szModelDirectory);
  Join(a_p->m_szCommonDirectory, a_p->m_szRootCommonDirectory, "common");
  Join(a_p->m_szUserDirectory, a_p->m_szRootModelDirectory, "user");
  SStrCpy(a_p->m_szDriverDirectory, OS_CFG_PATHSIZE, a_p->m_szUserDirectory);
  // The four folders after this one hang below the log folder, so it has to be set first.
  Join(a_p->m_szLogDirectory, a_p->m_szRootWriteableDirectory, "log");
  Join(a_p->m_szTmpDirectory, a_p->m_szLogDirectory, "tmp");
  Join(a_p->m_szFwDirectory, a_p->m_szLogDirectory, "firmware");
  Join(a_p->m_szVexilDirectory, a_p->m_szLogDirectory, "vexil");
  Join(a_p->m_szUiDirectory, a_p->m_szLogDirectory, "ui");
  Join(a_p->m_szConfigFilenameConstIni, a_p->m_szRootModelDirectory, "const.ini");
  SStrCpy(a_p->m_szSystemDirectory, OS_CFG_PATHSIZE, "/usr/lib/vorel");
  SStrCpy(a_p->m_szMultimediaDirectory, OS_CFG_PATHSIZE, "/usr/share/sounds");
  Join(a_p->m_szLegacyUsernameDirectory, a_p->m_szRootCommonDirectory, "vmscannerservice");
  PathAppend(a_p->m_szLegacyUsernameDirectory, OS_CFG_PATHSIZE, "users");

  char szHome[OS_CFG_PATHSIZE];
  // Without HOME the desktop field keeps what it held, and the shared desktop takes over that same
  // value.
  if (EnvGet("HOME", szHome, sizeof(szHome)) && szHome[0] != 0) {
    Join(a_p->m_szDesktopDirectory, szHome, "Desktop");
  }
  SStrCpy(a_p->m_szSharedDesktopDirectory, OS_CFG_PATHSIZE, a_p->m_szDesktopDirectory);
  EnvGet("USER", a_p->m_szUsername, sizeof(a_p->m_szUsername));

  // The twins.
  char(*apszRoots[])[OS_CFG_PATHSIZE] = {&a_p->m_szSharedRootWriteableDirectory,
                                         &a_p->m_szLegacyRootWriteableDirectory, &a_p->m_szUserRootWriteableDirectory};
  // The pointers are to whole arrays, so the compiler rejects a field whose size is not
  // OS_CFG_PATHSIZE.
  for (auto psz : apszRoots) SStrCpy(*psz, OS_CFG_PATHSIZE, a_p->m_szRootWriteableDirectory);
  SStrCpy(a_p->m_szSharedRootCommonDirectory, OS_CFG_PATHSIZE, a_p->m_szRootCommonDirectory);
  SStrCpy(a_p->m_szLegacyRootCommonDirectory, OS_CFG_PATHSIZE, a_p->m_szRootCommonDirectory);
  SStrCpy(a_p->m_szUserRootCommonDirectory, OS_CFG_PATHSIZE, a_p->m_szRootCommonDirectory);
  SStrCpy(a_p->m_szSharedRootModelDirectory, OS_CFG_PATHSIZE, a_p->m_szRootModelDirectory);
  SStrCpy(a_p->m_szLegacyRootModelDirectory, OS_CFG_PATHSIZE, a_p->m_szRootModelDirectory);
  SStrCpy(a_p->m_szUserRootModelDirectory, OS_CFG_PATHSIZE, a_p->m_szRootModelDirectory);
  SStrCpy(a_p->m_szSharedCommonDirectory, OS_CFG_PATHSIZE, a_p->m_szCommonDirectory);
  SStrCpy(a_p->m_szLegacyCommonDirectory, OS_CFG_PATHSIZE, a_p->m_szCommonDirectory);
  SStrCpy(a_p->m_szSharedUserDirectory, OS_CFG_PATHSIZE, a_p->m_szUserDirectory);
  SStrCpy(a_p->m_szLegacyUserDirectory, OS_CFG_PATHSIZE, a_p->m_szUserDirectory);
  // The device twins are copies of the common folder.
  SStrCpy(a_p->m_szSharedDeviceDirectory, OS_CFG_PATHSIZE, a_p->m_szCommonDirectory);
  SStrCpy(a_p->m_szLegacyDeviceDirectory, OS_CFG_PATHSIZE, a_p->m_szCommonDirectory);
  SStrCpy(a_p->m_szSharedConfigFilenameConstIni, OS_CFG_PATHSIZE, a_p->m_szConfigFilenameConstIni);
  SStrCpy(a_p->m_szLegacyConfigFilenameConstIni, OS_CFG_PATHSIZE, a_p->m_szConfigFilenameConstIni);

  // The program and the library.
  if (a_p->m_szMainProgram[0] == 0) {
    ProgramFileName(a_p->m_szMainProgram, OS_CFG_PATHSIZE);
  }
  SStrCpy(a_p->m_szLibraryPath, OS_CFG_PATHSIZE,
          a_p->m_szApplication[0] ? a_p->m_szApplication : a_p->m_szMainProgram);
  const char* szSlash = std::strrchr(a_p->m_szLibraryPath, '/');
  // This points into m_szLibraryPath, so it holds only while that buffer stays in place and
  // unchanged. A bytewise copy of the structure would still point into the old one.
  a_p->m_szLibraryName = szSlash ? szSlash + 1 : a_p->m_szLibraryPath;
  // For /opt/app/bin/tool the name starts at offset 13, so the 13 characters of /opt/app/bin/ are
  // taken and the last slash is cut below.
  SStrNcpy(a_p->m_szHomeDirectory, OS_CFG_PATHSIZE, a_p->m_szLibraryPath,
           size_t(a_p->m_szLibraryName - a_p->m_szLibraryPath));
  size_t sizeHome = std::strlen(a_p->m_szHomeDirectory);
  // The length test keeps the single slash of a program that lies in the root folder.
  if (sizeHome > 1 && a_p->m_szHomeDirectory[sizeHome - 1] == '/') a_p->m_szHomeDirectory[sizeHome - 1] = 0;
  SStrCpy(a_p->m_szProgramFileName, OS_CFG_PATHSIZE, a_p->m_szLibraryName);
  // The cast matters because tolower is undefined for the negative values a plain char can have.
  for (char* sz = a_p->m_szProgramFileName; *sz; ++sz) *sz = char(std::tolower(static_cast<unsigned char>(*sz)));

  // The log file stays the one the log already writes.
  if (g_poslog != nullptr) {
    g_poslog->GetPath(a_p->m_szLogFilename, OS_CFG_PATHSIZE);
  }
  return OS_STS_SUCCESS;
}

}  // namespace coscfg
