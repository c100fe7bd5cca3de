// The store's folders: roots, model, common, user and device folders, the
// session log folder and the const.ini files.
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "internal/core/cosstring_case.h"
#include "internal/cfg/coscfg_impl.h"
#include "internal/cfg/coscfg_tags.h"
#include "internal/cfg/coscfgdirs_impl.h"
#include "os_cosargs.h"
#include "os_coscfgdirs.h"
#include "os_coscfgdump.h"
#include "os_coscfgenv.h"
#include "os_coscfginfo.h"
#include "os_coscfgprofile.h"
#include "os_cosfileio.h"
#include "os_cosfileops.h"
#include "os_cosglobals.h"
#include "os_coslog.h"
#include "os_costime.h"
#include "osp_file.h"
#include "osp_fs.h"
#include "osp_sysinfo.h"

namespace {

constexpr size_t kPath = kCfgPathSize;

// The size passed on is fixed at kPath and is not that of the buffer, so a_szOut must hold at
// least kPath bytes. Smaller fields such as szFolderName and m_szUsername go through SStrCpy with
// their own size instead.
void Copy(char* a_szOut, const char* a_sz) { coscfgdirs::CopyPath(a_szOut, kPath, a_sz); }
// Callers also pass a_szDst as one of the two inputs (szSystem, m_szLocalLowDirectory), so
// JoinPath must keep working when they overlap.
void Join(char* a_szDst, const char* a_szFolder, const char* a_szPart) {
  coscfgdirs::JoinPath(a_szDst, a_szFolder, a_szPart);
}

using coscfgdirs::Env;
using coscfgdirs::EnvNumberSet;
using coscfgdirs::IsDirectory;

// "/a/b.so" gives "/a" and "/b" gives an empty text; a path without a slash is kept whole.
void FolderOf(char* a_szOut, const char* a_szPath) {
  Copy(a_szOut, a_szPath);
  char* sz = std::strrchr(a_szOut, '/');
  if (sz != nullptr) *sz = 0;
}

// The result points into a_sz and lives only as long as it does. A path that ends in a slash gives
// an empty name.
const char* Last(const char* a_sz) {
  const char* sz = std::strrchr(a_sz, '/');
  return sz ? sz + 1 : a_sz;
}

// Replaces every "@@@BRAND@@@" by the brand's short name.
void ReplaceBrand(char* a_sz, const char* a_szBrand) {
  // Built in a second buffer, so a brand text that itself held the marker would not be replaced
  // again.
  char szOut[kPath] = {};
  const char* sz = a_sz;
  const char* szHit;
  while ((szHit = std::strstr(sz, "@@@BRAND@@@")) != nullptr) {
    SStrNcat(szOut, sizeof(szOut), sz, size_t(szHit - sz));
    SStrCat(szOut, sizeof(szOut), a_szBrand);
    // 11 is the length of "@@@BRAND@@@"; the search goes on right behind the marker.
    sz = szHit + 11;
  }
  SStrCat(szOut, sizeof(szOut), sz);
  Copy(a_sz, szOut);
}

// "/a//" becomes "/a", while a lone "/" stays, since the loop stops at one character.
void StripTrailing(char* a_sz) {
  size_t size = std::strlen(a_sz);
  while (size > 1 && a_sz[size - 1] == '/') a_sz[--size] = 0;
}

void MakeShared(const char* a_szFolder) {
  // An empty path is what a copy or join that did not fit leaves behind; there is no folder to
  // make then.
  if (a_szFolder[0] == 0) return;
  OsFileCreateDirectory(a_szFolder, nullptr);
  // Runs whether or not the folder was just created, so one that existed already gets the shared
  // mode too.
  osp::FsSetShared(a_szFolder);
}

}  // namespace

namespace coscfgdirs {

namespace {

// What the steps of SetDirectories hand on to the ones after them.
struct Setting {
  EOSCFGENTITY eKind;
  // True for both utility kinds. Such a process takes its user and log folders from the log file
  // that is already open instead of building them below the roots.
  bool bUtility;
  char szApp[kPath];
  char szAppFolder[kPath];
  char szProgram[kPath];
  // At most one of szOverrideRoot and szWriteable is filled: each source of szWriteable is asked
  // only while szOverrideRoot is empty. SetRoots relies on this when it chooses where the main
  // root goes.
  char szOverrideRoot[kPath] = {};
  char szWriteable[kPath] = {};
  // Set only when QXR_SHGETFOLDERPATH supplied szWriteable, hence never together with an override
  // root.
  bool bCollapse = false;
  bool bLogging;
  // Points into the OsCfgData or at a literal; not owned.
  const char* szShort;
  char szFolderName[64] = {};
  Folders folders{};
  // Points either into the OsCfgData or at szFolderName in this same struct, so a copied Setting
  // would still refer to the first one. It has no value before SetCommonFolders has run.
  const char* szModelOrName;
  char szLogFile[kPath] = {};
  // The folder that holds "firmware", "vexil" and "ui": the session's log folder, or for a utility
  // the parent of its log folder.
  char szLogBase[kPath];
};

void FindProgramAndApplication(OsCfgData* p, Setting* a_ps) {
  // A main program that is already filled in is kept; the system is asked only when the field is
  // empty.
  if (p->m_szMainProgram[0] == 0) {
    char sz[kPath];
    osp::GetProgramPath(sz, sizeof(sz));
    Copy(p->m_szMainProgram, sz);
  }
  // The module's own file places the installation; a name a parent handed
  // down (m_szApplication) names the application only.
  OsCfgGetApplicationPath(a_ps->szApp, sizeof(a_ps->szApp));
  // FolderOf and Last look for '/' only, so backslashes have to be turned before either is called.
  // "/opt/x/Foo.ds" then gives the folder "/opt/x" and the program "foo.ds".
  for (char* sz = a_ps->szApp; *sz; ++sz) {
    if (*sz == '\\') *sz = '/';
  }
  FolderOf(a_ps->szAppFolder, a_ps->szApp);
  Copy(a_ps->szProgram, Last(a_ps->szApp));
  cosstring::LowerAscii(a_ps->szProgram);
}

// The override profile beside the application: a root for the whole
// installation, handed to children in QXR_OVERRIDEINI, or a writeable folder.
void ReadOverrideProfile(Setting* a_ps) {
  char* szOverrideRoot = a_ps->szOverrideRoot;
  char szProfile[kPath];
  Copy(szProfile, a_ps->szApp);
  char* szDot = std::strrchr(szProfile, '.');
  // Only a dot behind the last slash starts an extension: "/opt/a.b/drv" stays whole, while
  // "/opt/a.b/drv.so" loses ".so" and leads to "/opt/a.b/drv_override.ini".
  if (szDot != nullptr && szDot > std::strrchr(szProfile, '/')) *szDot = 0;
  if (SStrCat(szProfile, sizeof(szProfile), "_override.ini") == 0 && OsFileExists(szProfile)) {
    if (OsCfgProfileRead(szProfile, "main", "root", szOverrideRoot, kPath, true) == OS_STS_SUCCESS &&
        szOverrideRoot[0] != 0) {
      // Failing to publish the root is only logged; this process still uses it.
      if (SetEnv("QXR_OVERRIDEINI", szOverrideRoot) != OS_STS_SUCCESS) {
        OSLOG(OS_LOG_ERROR, "SetEnv error...<%s> <%s>", "QXR_OVERRIDEINI", szOverrideRoot);
      }
    } else {
      // The variable carries the root folder a parent published.
      szOverrideRoot[0] = 0;
      // Asked only when the profile exists but names no root; without a profile beside the
      // application the variable has no effect here.
      Env("QXR_OVERRIDEINI", szOverrideRoot, kPath);
      if (szOverrideRoot[0] == 0 &&
          OsCfgProfileRead(szProfile, "main", "writeable", a_ps->szWriteable, kPath, true) != OS_STS_SUCCESS) {
        a_ps->szWriteable[0] = 0;
      }
    }
    // Turned before the trailing slashes go, so that a root written with a backslash at its end
    // loses that one as well.
    for (char* sz = szOverrideRoot; *sz; ++sz) {
      if (*sz == '\\') *sz = '/';
    }
    StripTrailing(szOverrideRoot);
  }
}

// QXR_SHGETFOLDERPATH collapses every twin onto the main folders; a
// low-integrity process may write only below its own folder.
void ChooseWriteableFolder(OsCfgData* p, Setting* a_ps) {
  // The override profile comes first; the variable counts only when the profile gave neither a
  // root nor a writeable folder.
  if (a_ps->szOverrideRoot[0] == 0 && a_ps->szWriteable[0] == 0) {
    a_ps->bCollapse = Env("QXR_SHGETFOLDERPATH", a_ps->szWriteable, kPath);
  }
  a_ps->bLogging = !EnvNumberSet("QXR_NOLOGGING");
  a_ps->szShort = p->m_szCompanyNameShort[0] ? p->m_szCompanyNameShort : "vorel";
  {
    // The low-integrity folder is the local application data here.
    char szData[kPath] = {};
    char szXdg[kPath];
    // A relative XDG_DATA_HOME is passed over in favour of HOME. With HOME "/home/u" and the short
    // name "vorel" the result is "/home/u/.local/share/vorel".
    if (Env("XDG_DATA_HOME", szXdg, sizeof(szXdg)) && szXdg[0] == '/') {
      Copy(szData, szXdg);
    } else if (Env("HOME", szXdg, sizeof(szXdg))) {
      Join(szData, szXdg, ".local/share");
    }
    if (a_ps->bLogging && szData[0] != 0 && !IsDirectory(szData)) OsFileCreateDirectory(szData, nullptr);
    Join(p->m_szLocalLowDirectory, szData, a_ps->szShort);
  }
  p->m_szVirtualizedDirectory[0] = 0;
  {
    char szCache[kPath];
    if (BrowserCacheFolder(szCache, sizeof(szCache)) == OS_STS_SUCCESS) {
      Join(p->m_szVirtualizedDirectory, szCache, "Virtualized");
    }
  }
  // The low-integrity folder is the last choice for szWriteable. In every other case the
  // virtualized path is emptied, which makes RemoveVirtualizedFiles do nothing.
  if (a_ps->szOverrideRoot[0] == 0 && a_ps->szWriteable[0] == 0 && IntegrityLevel() == 1) {
    Copy(a_ps->szWriteable, p->m_szLocalLowDirectory);
  } else {
    p->m_szVirtualizedDirectory[0] = 0;
  }
}

void NameCompanyFolder(OsCfgData* p, const Setting& a_s) {
  char szEnvCompany[kPath];
  if (Env("QXR_COMPANYNAMESHORT", szEnvCompany, sizeof(szEnvCompany))) {
    Copy(p->m_szRootDirectory, szEnvCompany);
  } else {
    // "vorel" in any letter case becomes "qxr_vorel"; another short name is used as it is. Only
    // the company folder changes, as the system folder and the log brand go on using szShort.
    Copy(p->m_szRootDirectory, coscfg::CfgSameName(a_s.szShort, "vorel") ? "qxr_vorel" : a_s.szShort);
  }
}

// The folder the process kind names its own: the unique name, the driver's
// folder, or for a utility the folder four levels above its log.
EOSSTS NameFolder(const OsCfgData* p, Setting* a_ps) {
  char* szFolderName = a_ps->szFolderName;
  const size_t sizeFolderName = sizeof(a_ps->szFolderName);
  const EOSCFGENTITY eKind = a_ps->eKind;
  // A unique name wins for every kind, even one that would be refused below. An application or a
  // DLL without one succeeds with an empty folder name.
  if (p->m_szFudge[0] != 0) {
    SStrCpy(szFolderName, sizeFolderName, p->m_szFudge);
  } else if (eKind == OS_CFGENTITY_DRIVER) {
    SStrCpy(szFolderName, sizeFolderName, Last(a_ps->szAppFolder));
  } else if (a_ps->bUtility) {
    char szLog[kPath] = {};
    if (g_poslog != nullptr) g_poslog->GetPath(szLog, sizeof(szLog));
    // "/data/m1/a/b/c/x.log" is cut to "/data/m1", which names the folder "m1". Without a log
    // object the path is empty and the first round fails.
    for (int i = 0; i < 4; ++i) {
      char* sz = std::strrchr(szLog, '/');
      if (sz == nullptr) {
        OSLOG(OS_LOG_ALWAYS, "slash not found...<%s>", szLog);
        return OS_STS_FAIL;
      }
      *sz = 0;
    }
    SStrCpy(szFolderName, sizeFolderName, Last(szLog));
  } else if (eKind != OS_CFGENTITY_APPLICATION && eKind != OS_CFGENTITY_DLL) {
    OSLOG(OS_LOG_ALWAYS, "Unsupported m_eoscfgentity...%d", int(eKind));
    return OS_STS_FAIL;
  }
  return OS_STS_SUCCESS;
}

// The readable brand folder.
void SetSystemFolder(OsCfgData* p, const Setting& a_s) {
  char szSystem[kPath];
  OsCfgGetSpecialFolder(szSystem, sizeof(szSystem), OS_SPECIALFOLDER_SYSTEM);
  // The whole system path goes below the override root: "/s" under "/o" becomes "/o/s".
  if (a_s.szOverrideRoot[0] != 0) Join(szSystem, a_s.szOverrideRoot, szSystem);
  Join(p->m_szSystemDirectory, szSystem, a_s.szShort);
}

EOSSTS SetRoots(OsCfgData* p, Setting* a_ps) {
  char szCommonAppData[kPath];
  OsCfgGetSpecialFolder(szCommonAppData, sizeof(szCommonAppData), OS_SPECIALFOLDER_COMMON_APPDATA);
  Join(p->m_szLegacyRootWriteableDirectory, szCommonAppData, p->m_szRootDirectory);
  const bool bUsers = OsCfgUseUsersFolder(false, nullptr) != 0;
  Folders& folders = a_ps->folders;
  Copy(folders.szRootDirectory, p->m_szRootDirectory);
  if (GetFolders(&folders, true, false) != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "could not get folders...");
    return OS_STS_FAIL;
  }
  Copy(p->m_szLegacyRootWriteableDirectory, folders.szLegacy);
  Copy(p->m_szUserRootWriteableDirectory, folders.szUser);
  Copy(p->m_szSharedRootWriteableDirectory, folders.szShared);
  SStrCpy(p->m_szUsername, sizeof(p->m_szUsername), folders.szUsername);
  // Points into one of the root fields of p and copies nothing, so it changes when that field is
  // written.
  const char* szBelow = bUsers ? p->m_szUserRootWriteableDirectory : p->m_szLegacyRootWriteableDirectory;
  if (a_ps->szOverrideRoot[0] != 0) {
    // Every root of an installation moved by its override profile lies under
    // that root: nothing is shared with the system's folders.
    Join(p->m_szRootWriteableDirectory, a_ps->szOverrideRoot, szBelow);
    Copy(p->m_szLegacyRootWriteableDirectory, p->m_szRootWriteableDirectory);
    Copy(p->m_szSharedRootWriteableDirectory, p->m_szRootWriteableDirectory);
    Copy(p->m_szUserRootWriteableDirectory, p->m_szRootWriteableDirectory);
  } else if (a_ps->szWriteable[0] != 0 && IsDirectory(a_ps->szWriteable)) {
    Join(p->m_szRootWriteableDirectory, a_ps->szWriteable, szBelow);
  } else {
    Copy(p->m_szRootWriteableDirectory, szBelow);
  }
  return OS_STS_SUCCESS;
}

// The session's time stamp, the desktops, the program and the common folder
// of every root.
EOSSTS SetStampDesktopsAndRootCommon(OsCfgData* p, Setting* a_ps) {
  OsTimeRecord ostimerecord;
  uint64_t u64Us = 0;
  OsTimeGetUtc(&ostimerecord, &u64Us);
  // SetLogFolders names the session folder after this text, and the housekeeping reads the start
  // time back from that name.
  OsTimeToStringUs(&ostimerecord, u64Us, p->m_szLogTimeStamp, sizeof(p->m_szLogTimeStamp));
  // Uses the same Folders as SetRoots: when a service works for another user, the desktop path is
  // built with the user name found by that first call.
  if (GetFolders(&a_ps->folders, false, true) != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "could not get folders...");
    return OS_STS_FAIL;
  }
  Copy(p->m_szSharedDesktopDirectory, a_ps->folders.szSharedDesktop);
  Copy(p->m_szDesktopDirectory, a_ps->folders.szDesktop);
  Copy(p->m_szHomeDirectory, a_ps->szAppFolder);
  Copy(p->m_szProgramFileName, a_ps->szProgram);
  Join(p->m_szRootCommonDirectory, p->m_szRootWriteableDirectory, "common");
  Join(p->m_szSharedRootCommonDirectory, p->m_szSharedRootWriteableDirectory, "common");
  Join(p->m_szLegacyRootCommonDirectory, p->m_szLegacyRootWriteableDirectory, "common");
  Join(p->m_szUserRootCommonDirectory, p->m_szUserRootWriteableDirectory, "common");
  return OS_STS_SUCCESS;
}

void SetCommonFolders(OsCfgData* p, Setting* a_ps) {
  // A model folder set beforehand wins over the name from NameFolder. The pointer is used by the
  // device and model steps too, so this step must precede them.
  a_ps->szModelOrName = p->m_szModelDirectory[0] ? p->m_szModelDirectory : a_ps->szFolderName;
  char szPart[kPath];
  Copy(szPart, a_ps->szModelOrName);
  if (a_ps->bUtility) {
    SStrCat(szPart, sizeof(szPart), "/");
    SStrCat(szPart, sizeof(szPart), p->m_szFudge);
    // Cuts the last component at its first underscore when the tail, underscore included, is
    // shorter than 20 characters. With model "m1" and unique name "tool_123" the part is
    // "m1/tool"; a longer tail stays.
    char* szUnderscore = std::strchr(std::strrchr(szPart, '/') + 1, '_');
    if (szUnderscore != nullptr && std::strlen(szUnderscore) < 20) *szUnderscore = 0;
  } else {
    SStrCat(szPart, sizeof(szPart), "/common");
  }
  Join(p->m_szCommonDirectory, p->m_szRootWriteableDirectory, szPart);
  Join(p->m_szSharedCommonDirectory, p->m_szSharedRootWriteableDirectory, szPart);
  Join(p->m_szLegacyCommonDirectory, p->m_szLegacyRootWriteableDirectory, szPart);
}

void SetDeviceFolders(OsCfgData* p, const Setting& a_s) {
  char szDevice[kPath];
  Join(szDevice, a_s.szModelOrName, "device");
  Join(p->m_szSharedDeviceDirectory, p->m_szSharedRootWriteableDirectory, szDevice);
  Join(p->m_szLegacyDeviceDirectory, p->m_szLegacyRootWriteableDirectory, szDevice);
}

// A utility's user folder is its log's folder; it has no shared twins.
void SetUserFolders(OsCfgData* p, Setting* a_ps) {
  // Kept for SetLogFolders and SetLogFile, which need the same path for a utility. It stays empty
  // when there is no log object.
  if (g_poslog != nullptr) g_poslog->GetPath(a_ps->szLogFile, sizeof(a_ps->szLogFile));
  if (a_ps->bUtility) {
    FolderOf(p->m_szUserDirectory, a_ps->szLogFile);
    Copy(p->m_szSharedUserDirectory, "(not valid)");
    Copy(p->m_szLegacyUserDirectory, "(not valid)");
  } else {
    char szUserPart[kPath];
    // With a unique name "abc" the part is "abc/abc", as NameFolder took the same name; "qxr"
    // gives "qxr/twain".
    Join(szUserPart, a_ps->szFolderName, std::strcmp(p->m_szFudge, "qxr") == 0 ? "twain" : p->m_szFudge);
    Join(p->m_szUserDirectory, p->m_szRootWriteableDirectory, szUserPart);
    Join(p->m_szSharedUserDirectory, p->m_szSharedRootWriteableDirectory, szUserPart);
    Join(p->m_szLegacyUserDirectory, p->m_szLegacyRootWriteableDirectory, szUserPart);
  }
}

// The model folders, and the library, media and low-integrity paths.
void SetModelFolders(OsCfgData* p, const Setting& a_s) {
  const char* szModelOrName = a_s.szModelOrName;
  Join(p->m_szRootModelDirectory, p->m_szRootWriteableDirectory, szModelOrName);
  Join(p->m_szSharedRootModelDirectory, p->m_szSharedRootWriteableDirectory, szModelOrName);
  Join(p->m_szLegacyRootModelDirectory, p->m_szLegacyRootWriteableDirectory, szModelOrName);
  Join(p->m_szUserRootModelDirectory, p->m_szUserRootWriteableDirectory, szModelOrName);
  Join(p->m_szLegacyUsernameDirectory, p->m_szLegacyRootCommonDirectory, "vmscannerservice/users");
  // Filled only after the joins above have used szModelOrName. The real model name below then
  // falls back on the same text.
  if (p->m_szModelDirectory[0] == 0) Copy(p->m_szModelDirectory, a_s.szFolderName);
  // Extends the field in place by the whole shared root. ChooseWriteableFolder must have run
  // before, because it copies the shorter form into szWriteable.
  Join(p->m_szLocalLowDirectory, p->m_szLocalLowDirectory, p->m_szSharedRootWriteableDirectory);
  if (p->m_szModelDirectoryReal[0] == 0) Copy(p->m_szModelDirectoryReal, p->m_szModelDirectory);
  char szWindows[kPath];
  OsCfgGetSpecialFolder(szWindows, sizeof(szWindows), OS_SPECIALFOLDER_WINDOWS);
  Join(p->m_szMultimediaDirectory, szWindows, "media");
  Copy(p->m_szLibraryPath, a_s.szApp);
  // Points into this block's own m_szLibraryPath, so in a plain copy of the block it would still
  // refer to the first one.
  p->m_szLibraryName = p->m_szLibraryPath + (Last(p->m_szLibraryPath) - p->m_szLibraryPath);
}

// The session's log folder and the folders below it.
void SetLogFolders(OsCfgData* p, Setting* a_ps) {
  char* szLogBase = a_ps->szLogBase;
  if (a_ps->bUtility) {
    // A log file "/a/b/x.log" gives the log folder "/a/b" and the base "/a".
    FolderOf(p->m_szLogDirectory, a_ps->szLogFile);
    FolderOf(szLogBase, p->m_szLogDirectory);
  } else {
    char szLogDir[kPath];
    // The variable replaces the user folder as the parent of the session folder. With the short
    // name "Vorel", "/logs/@@@BRAND@@@" becomes "/logs/vorel", and the session's "log." folder is
    // made below that.
    if (Env("QXR_LOGDIR", szLogDir, sizeof(szLogDir))) {
      // Only the brand goes in lower case: the rest names a real folder on
      // a file system that tells cases apart.
      char szBrand[128];
      SStrCpy(szBrand, sizeof(szBrand), a_ps->szShort);
      cosstring::LowerAscii(szBrand);
      ReplaceBrand(szLogDir, szBrand);
    } else {
      Copy(szLogDir, p->m_szUserDirectory);
    }
    char szSession[64];
    SStrPrintf(szSession, sizeof(szSession), "log.%s", p->m_szLogTimeStamp);
    Join(p->m_szLogDirectory, szLogDir, szSession);
    Copy(szLogBase, p->m_szLogDirectory);
  }
  Join(p->m_szTmpDirectory, p->m_szLogDirectory, "tmp");
  Join(p->m_szFwDirectory, szLogBase, "firmware");
  Join(p->m_szVexilDirectory, szLogBase, "vexil");
  Join(p->m_szUiDirectory, szLogBase, "ui");
  Copy(p->m_szDriverDirectory, p->m_szUserDirectory);
}

// A utility's const.ini files lie in its common folders, anyone else's in
// its user folders.
void SetConstIniFiles(OsCfgData* p, const Setting& a_s) {
  // The order main, shared, legacy must match apszIniOut below, as the loop pairs the two by
  // index. A utility cannot use this first set, because its twins hold "(not valid)".
  const char* aszIni[3] = {p->m_szUserDirectory, p->m_szSharedUserDirectory, p->m_szLegacyUserDirectory};
  if (a_s.bUtility) {
    aszIni[0] = p->m_szCommonDirectory;
    aszIni[1] = p->m_szSharedCommonDirectory;
    aszIni[2] = p->m_szLegacyCommonDirectory;
  }
  char* apszIniOut[3] = {p->m_szConfigFilenameConstIni, p->m_szSharedConfigFilenameConstIni,
                         p->m_szLegacyConfigFilenameConstIni};
  for (int i = 0; i < 3; ++i) {
    // A failed look-up empties the field, so no half-built path is left in it.
    if (OsCfgGetConstIniPath(apszIniOut[i], kPath, aszIni[i]) != OS_STS_SUCCESS) apszIniOut[i][0] = 0;
  }
}

void SetLogFile(OsCfgData* p, const Setting& a_s) {
  if (a_s.bUtility) {
    Copy(p->m_szLogFilename, a_s.szLogFile);
  } else {
    char szName[256];
    SStrPrintf(szName, sizeof(szName), "%s.log", p->m_szFudge);
    // The name comes from the unique name: "abc" gives "abc.log" in the session's log folder.
    Join(p->m_szLogFilename, a_s.szLogBase, szName);
  }
}

// One root for everything: every twin takes its main folder.
void CollapseOntoMainFolders(OsCfgData* p, bool a_bUtility) {
  Copy(p->m_szLegacyRootWriteableDirectory, p->m_szRootWriteableDirectory);
  Copy(p->m_szUserRootWriteableDirectory, p->m_szRootWriteableDirectory);
  Copy(p->m_szSharedRootWriteableDirectory, p->m_szRootWriteableDirectory);
  Copy(p->m_szLegacyRootCommonDirectory, p->m_szRootCommonDirectory);
  Copy(p->m_szUserRootCommonDirectory, p->m_szRootCommonDirectory);
  Copy(p->m_szSharedRootCommonDirectory, p->m_szRootCommonDirectory);
  Copy(p->m_szLegacyRootModelDirectory, p->m_szRootModelDirectory);
  Copy(p->m_szUserRootModelDirectory, p->m_szRootModelDirectory);
  Copy(p->m_szSharedRootModelDirectory, p->m_szRootModelDirectory);
  Copy(p->m_szLegacyCommonDirectory, p->m_szCommonDirectory);
  Copy(p->m_szSharedCommonDirectory, p->m_szCommonDirectory);
  // A utility's user twins keep their "(not valid)" text.
  if (!a_bUtility) {
    Copy(p->m_szLegacyUserDirectory, p->m_szUserDirectory);
    Copy(p->m_szSharedUserDirectory, p->m_szUserDirectory);
  }
  // There is no main device folder to copy from, so both twins take the common folder.
  Copy(p->m_szLegacyDeviceDirectory, p->m_szCommonDirectory);
  Copy(p->m_szSharedDeviceDirectory, p->m_szCommonDirectory);
  Copy(p->m_szSharedConfigFilenameConstIni, p->m_szConfigFilenameConstIni);
  Copy(p->m_szSharedDesktopDirectory, p->m_szDesktopDirectory);
}

// The ones several users share are 02770.
void CreateFolders(const OsCfgData* p, const Setting& a_s) {
  MakeShared(p->m_szLegacyRootWriteableDirectory);
  OsFileCreateDirectory(p->m_szRootWriteableDirectory, nullptr);
  // The main root is opened to the group when all roots are one, or when the shared root is the
  // legacy one. Otherwise it may be a single user's and keeps the mode it was created with.
  if (a_s.bCollapse || std::strcmp(p->m_szSharedRootWriteableDirectory, p->m_szLegacyRootWriteableDirectory) == 0) {
    MakeShared(p->m_szRootWriteableDirectory);
  }
  MakeShared(p->m_szLegacyRootCommonDirectory);
  OsFileCreateDirectory(p->m_szRootCommonDirectory, nullptr);
  OsFileCreateDirectory(p->m_szCommonDirectory, nullptr);
  // A utility's user folder is the one its log file lies in, so it is not made here.
  if (!a_s.bUtility) OsFileCreateDirectory(p->m_szUserDirectory, nullptr);
}

void ForceSharedSecurityOnLegacyRoot(const OsCfgData* p) {
  char szForce[8];
  // Either the configuration member or a value that begins with '1' is enough. This also runs when
  // logging is off and CreateFolders was skipped.
  if (p->m_bForceSetAccess || (Env("QXR_FORCESETACCESS", szForce, sizeof(szForce)) && szForce[0] == '1')) {
    OsFileSetSecurity(p->m_szLegacyRootWriteableDirectory, 3);
  }
}

// A process of another account sets up the user's root once, so that the
// user's own processes can write there too.
void SetUpUserRootForOtherAccount(const OsCfgData* p) {
  const char* szOther = nullptr;
  SessionUser(&szOther);
  // Nothing to do when there is no other account, or when the user root is the legacy root.
  if (szOther[0] != 0 && std::strcmp(p->m_szUserRootWriteableDirectory, p->m_szLegacyRootWriteableDirectory) != 0) {
    char szFolderSet[kPath];
    Join(szFolderSet, p->m_szUserRootWriteableDirectory, "folderset");
    // The user may plant a link under the name after the check: the
    // marker replaces it, never writes through it.
    if (szFolderSet[0] != 0 && !OsFileExists(szFolderSet)) {
      OsFileReplaceFile(szFolderSet, " ", true, 1, kFileModeShared);
      OsFileSetSecurity(p->m_szUserRootWriteableDirectory, 3);
    }
  }
}

// An installation moved by its override profile, or a user without a
// desktop, keeps its user files below the model's root.
void SetUserFilesFolder(OsCfgData* p, const Setting& a_s) {
  // A low-integrity process gets here too, because GetFolders leaves its desktop empty.
  if (a_s.szOverrideRoot[0] != 0 || p->m_szDesktopDirectory[0] == 0) {
    Join(p->m_szDesktopDirectory, p->m_szRootModelDirectory, "userfiles");
    if (a_s.bLogging) OsFileCreateDirectory(p->m_szDesktopDirectory, nullptr);
  }
}

// What a low-integrity run left in the virtualised copy of our folders.
void RemoveVirtualizedFiles(const OsCfgData* p) {
  const OsServicesEarlySettings* pearly = OsServicesGetEarlySettings();
  // Left to the process that owns the log folder; without early settings nothing is removed.
  if (p->m_szVirtualizedDirectory[0] != 0 && pearly != nullptr && pearly->bOwnsLogFolder) {
    char szVirtual[kPath];
    Join(szVirtual, p->m_szVirtualizedDirectory, p->m_szSharedRootModelDirectory);
    // The check keeps an empty or absent path from reaching the tree deletion.
    if (szVirtual[0] != 0 && IsDirectory(szVirtual)) {
      OSLOG(OS_LOG_ERROR, "Removing virtualized files...<%s>", szVirtual);
      OsFileDeleteTree(szVirtual, false);
    }
  }
}

// The log folder, once, with its lock held while the session runs.
void MakeLogFolder(OsCfgData* p, const Setting& a_s) {
  // The result of the first attempt stays in m_eosstsLogDirectory, so a later call for the same
  // block does not try again, even after a failure.
  if (a_s.bLogging && p->m_eosstsLogDirectory == kLogDirectoryNotMade) {
    p->m_eosstsLogDirectory = OsFileCreateDirectory(p->m_szLogDirectory, nullptr);
    // A folder that exists already is locked as well. The housekeeping of other processes spares a
    // folder whose "log.lock" is held; a utility takes no lock, since its log folder is just the
    // one its log file lies in.
    if ((p->m_eosstsLogDirectory == OS_STS_SUCCESS || p->m_eosstsLogDirectory == OS_STS_FILE_ALREADYEXISTS) &&
        !a_s.bUtility)
      TakeLogLock(p->m_szLogDirectory);
  }
}

}  // namespace

// Fills the folder fields of the block in steps that pass their findings on in a Setting, then
// creates the folders. The order matters: the application's path leads to the override profile,
// that to the writeable folder, that to the roots, and the roots to everything below them. The
// steps that can fail all come before CreateFolders, so a failure leaves the fields partly filled
// but the roots not yet created.
EOSSTS SetDirectories(OsCfgData* a_p) {
  OsCfgData* p = a_p;
  if (p == nullptr) return OS_STS_FAIL;
  Setting s;
  s.eKind = p->m_eoscfgentity;
  s.bUtility = s.eKind == OS_CFGENTITY_UTILITY || s.eKind == OS_CFGENTITY_APPUTILITY;

  FindProgramAndApplication(p, &s);
  ReadOverrideProfile(&s);
  ChooseWriteableFolder(p, &s);
  NameCompanyFolder(p, s);
  if (NameFolder(p, &s) != OS_STS_SUCCESS) return OS_STS_FAIL;
  SetSystemFolder(p, s);
  if (SetRoots(p, &s) != OS_STS_SUCCESS) return OS_STS_FAIL;
  if (SetStampDesktopsAndRootCommon(p, &s) != OS_STS_SUCCESS) return OS_STS_FAIL;
  SetCommonFolders(p, &s);
  SetDeviceFolders(p, s);
  SetUserFolders(p, &s);
  SetModelFolders(p, s);
  SetLogFolders(p, &s);
  SetConstIniFiles(p, s);
  SetLogFile(p, s);
  // Must follow every step that fills a twin and precede CreateFolders, or folders would be made
  // at the places the twins had before.
  if (s.bCollapse) CollapseOntoMainFolders(p, s.bUtility);
  if (s.bLogging) CreateFolders(p, s);
  ForceSharedSecurityOnLegacyRoot(p);
  SetUpUserRootForOtherAccount(p);
  SetUserFilesFolder(p, s);
  RemoveVirtualizedFiles(p);
  MakeLogFolder(p, s);
  // Dumped last, when no step changes a folder any more.
  if (EnvNumberSet("QXR_DEBUG")) OsCfgDumpConfiguration(p, nullptr);
  return OS_STS_SUCCESS;
}

}  // namespace coscfgdirs
