/*
 * Works out which folders the program uses and whether its data is kept per user or in a common
 * place. OsCfgGetStartupFolders splits the application path into model, program and company, then
 * takes the roots from GetRoots and lets WriteableRoot choose one through OsCfgUseUsersFolder.
 * That decision draws on the environment, the service context, a settings file and the model's
 * installed libraries. Answers that need probing are kept in process-wide variables on first use,
 * so later changes of the environment go unseen until OsCfgDirsResetProcessState. Values set in
 * s_probes take the place of the real answers.
 */
#include "internal/core/cosstring_case.h"
#include "os_coscfgdirs.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#include "internal/cfg/coscfg_impl.h"
#include "internal/cfg/coscfg_tags.h"
#include "internal/cfg/coscfgdirs_impl.h"
#include "os_cosargs.h"
#include "os_coscfg.h"
#include "os_coscfgdump.h"
#include "os_coscfgenv.h"
#include "os_coscfginfo.h"
#include "os_cosencode.h"
#include "os_cosfileio.h"
#include "os_cosfileops.h"
#include "os_cosglobals.h"
#include "os_coslog.h"
#include "os_costhread.h"
#include "os_costime.h"
#include "os_cosxmltext.h"
#include "osp_file.h"
#include "osp_fs.h"
#include "osp_sysinfo.h"

namespace {

constexpr size_t kPath = kCfgPathSize;

// Empty means not looked up yet.
char s_szApplicationPath[kPath];
// -1 means undecided. Afterwards bit 1 asks for per-user folders and bit 2 marks a service
// context; QXR_USEUSERSFOLDER may add other bits.
int32_t s_i32UseUsersFolder = -1;
bool s_bUseLocal = false;
int32_t s_i32ServiceContext = -1;
// With the two flags below, a cache of one entry: the last text asked of
// OsCfgModelUsesUsersFolder, whether it is valid, and its answer.
char s_szModelAsked[kPath];
bool s_bModelAsked = false;
bool s_bModelAnswer = true;
// Stays open from TakeLogLock until OsCfgReleaseLogLock; the lock lasts as long as the handle.
osp::File s_fileLogLock;
// Empty means no name was handed in. A name here outranks lastuser.txt.
char s_szTaskUserName[256];

void Copy(char* a_szOut, size_t a_sizeOut, const char* a_sz) { coscfgdirs::CopyPath(a_szOut, a_sizeOut, a_sz); }
void Join(char* a_szDst, const char* a_szFolder, const char* a_szPart) {
  coscfgdirs::JoinPath(a_szDst, a_szFolder, a_szPart);
}

void Slashes(char* a_sz) {
  for (; *a_sz; ++a_sz) {
    if (*a_sz == '\\') *a_sz = '/';
  }
}

// Stops at one character, so "/" itself survives while "/opt//" becomes "/opt".
void StripTrailing(char* a_sz) {
  size_t size = std::strlen(a_sz);
  while (size > 1 && a_sz[size - 1] == '/') a_sz[--size] = 0;
}

// The last component of a path (no trailing separator); NULL when none.
const char* LastComponent(const char* a_sz) {
  // "/a/b" gives "b"; "/a/b/" and "abc" both give NULL, so callers strip trailing separators
  // first.
  const char* szSlash = std::strrchr(a_sz, '/');
  if (szSlash == nullptr || szSlash[1] == 0) return nullptr;
  return szSlash + 1;
}

// Cuts the last component off; false when there is no separator.
bool CutLast(char* a_sz) {
  // The root separator is kept: "/opt/x" becomes "/opt", "/opt" becomes "/". Cutting "/" changes
  // nothing and still returns true, so a true result does not prove that a component was removed.
  char* szSlash = std::strrchr(a_sz, '/');
  if (szSlash == nullptr) return false;
  *szSlash = (szSlash == a_sz) ? (szSlash[1] = 0, '/') : 0;
  return true;
}

using coscfgdirs::Env;
using coscfgdirs::EnvNumberSet;
using coscfgdirs::IsDirectory;

// An XDG variable counts only when it holds an absolute path; a relative one is ignored in favour
// of the folder below HOME. Without HOME the output is empty, which OsCfgGetSpecialFolder reports
// as OS_STS_NODATA.
void HomeFolder(char* a_szOut, size_t a_sizeOut, const char* a_szXdg, const char* a_szBelowHome) {
  char sz[kPath];
  if (a_szXdg != nullptr && Env(a_szXdg, sz, sizeof(sz)) && sz[0] == '/') {
    Copy(a_szOut, a_sizeOut, sz);
    return;
  }
  if (!Env("HOME", sz, sizeof(sz)) ||
      SStrPrintf(a_szOut, a_sizeOut, "%s%s%s", sz, a_szBelowHome[0] ? "/" : "", a_szBelowHome) < 0) {
    a_szOut[0] = 0;
  }
}

// The applications menu every user sees: "applications" in the first
// absolute folder of $XDG_DATA_DIRS, else in /usr/share.
void SharedApplicationsMenu(char* a_szOut, size_t a_sizeOut) {
  char szDirs[kPath];
  std::string strData = "/usr/share";
  if (Env("XDG_DATA_DIRS", szDirs, sizeof(szDirs))) {
    // With "share:/usr/local/share/:/usr/share" the relative first entry is passed over and the
    // second one taken, giving "/usr/local/share/applications" once the trailing slash is dropped.
    // A bare "/" is too short to count.
    for (const char* sz = szDirs; *sz != 0;) {
      const char* szEnd = std::strchr(sz, ':');
      const size_t size = szEnd ? size_t(szEnd - sz) : std::strlen(sz);
      if (size > 1 && sz[0] == '/') {
        strData.assign(sz, size);
        break;
      }
      // The colon is stepped over only when there was one; otherwise the scan would run past the
      // terminator.
      sz += size + (szEnd ? 1 : 0);
    }
  }
  while (strData.size() > 1 && strData.back() == '/') strData.pop_back();
  if (SStrPrintf(a_szOut, a_sizeOut, "%s/applications", strData.c_str()) < 0) a_szOut[0] = 0;
}

// <modeldir> of the driver-let information a parent handed down in Base64.
bool DrvletModelDir(char* a_szOut, size_t a_sizeOut) {
  a_szOut[0] = 0;
  char szB64[4096];
  if (!Env("QXR_DRVLETINFOB64", szB64, sizeof(szB64))) return false;
  uint8_t au8Xml[4096];
  size_t sizeXml = 0;
  // One byte of the buffer is held back for the terminator added below, since the decoded bytes
  // are then read as text.
  if (OsMemBase64Decode(au8Xml, sizeof(au8Xml) - 1, &sizeXml, szB64, std::strlen(szB64)) != OS_STS_SUCCESS) {
    return false;
  }
  au8Xml[sizeXml] = 0;
  if (!OsXmlGetTagData(reinterpret_cast<const char*>(au8Xml), "<modeldir>", "</modeldir>", a_szOut, a_sizeOut, 1, 0)) {
    a_szOut[0] = 0;
  }
  return a_szOut[0] != 0;
}

// Gives a non-empty name even when no brand has been loaded yet.
const char* CompanyShort(const char* a_szShort) { return a_szShort && a_szShort[0] ? a_szShort : "vorel"; }

// The company folder: QXR_COMPANYNAMESHORT, else "qxr_vorel" for the short
// name "Vorel", else the short name.
void CompanyFolder(char* a_szOut, const char* a_szShort) {
  char sz[kPath];
  if (Env("QXR_COMPANYNAMESHORT", sz, sizeof(sz))) {
    // The environment name is used as it stands, without the mapping to "qxr_vorel".
    Copy(a_szOut, kPath, sz);
  } else {
    const char* szShort = CompanyShort(a_szShort);
    Copy(a_szOut, kPath, coscfg::CfgSameName(szShort, "vorel") ? "qxr_vorel" : szShort);
  }
}

struct Roots {
  char szLegacy[kPath];
  char szUser[kPath];
  char szShared[kPath];
};

// The roots from the special folders; the per-user root is the legacy one
// outside per-user folders.
bool GetRoots(const char* a_szCompany, Roots* a_proots) {
  // szRootDirectory is the input of GetFolders; the roots copied below are its results.
  coscfgdirs::Folders folders{};
  Copy(folders.szRootDirectory, sizeof(folders.szRootDirectory), a_szCompany);
  if (coscfgdirs::GetFolders(&folders, true, false) != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "could not get folders...");
    return false;
  }
  Copy(a_proots->szLegacy, kPath, folders.szLegacy);
  Copy(a_proots->szUser, kPath, folders.szUser);
  Copy(a_proots->szShared, kPath, folders.szShared);
  return true;
}

// Step of the writeable root shared by both modes: the writeable folder
// (QXR_SHGETFOLDERPATH) with the per-user or legacy root below it.
void WriteableRoot(char* a_szOut, const char* a_szWriteable, const Roots& a_roots) {
  // A service context sets bit 2, so OsCfgUseUsersFolder answers 0 there and the legacy root is
  // chosen even if per-user folders were asked for.
  const char* szBelow = OsCfgUseUsersFolder(false, nullptr) != 0 ? a_roots.szUser : a_roots.szLegacy;
  // A writeable folder that does not exist is ignored, and the root is used without a prefix.
  if (a_szWriteable[0] != 0 && IsDirectory(a_szWriteable)) {
    Join(a_szOut, a_szWriteable, szBelow);
  } else {
    Copy(a_szOut, kPath, szBelow);
  }
}

}  // namespace

namespace coscfgdirs {

// A path that does not fit becomes empty instead of being cut, since a cut path could name a
// different folder. A NULL or zero-sized output is ignored, which lets callers leave out results
// they do not need.
void CopyPath(char* a_szOut, size_t a_sizeOut, const char* a_sz) {
  if (a_szOut != nullptr && a_sizeOut != 0 && SStrCpy(a_szOut, a_sizeOut, a_sz ? a_sz : "") != 0) a_szOut[0] = 0;
}

// An unset variable and an empty one both give false.
bool Env(const char* a_szName, char* a_szOut, size_t a_sizeOut) {
  return GetEnv(a_szName, nullptr, a_sizeOut, a_szOut, false) == OS_STS_SUCCESS && a_szOut[0] != 0;
}

// Text without a leading number, such as "yes", counts as 0 and therefore as not set.
bool EnvNumberSet(const char* a_szName) {
  char sz[32];
  return Env(a_szName, sz, sizeof(sz)) && std::strtol(sz, nullptr, 0) != 0;
}

bool IsDirectory(const char* a_sz) {
  osp::FsStat fsstat;
  return a_sz[0] != 0 && osp::FsStatFollow(a_sz, &fsstat) == 0 && fsstat.bFolder;
}

// The work happens in a local buffer, so the destination may be the folder argument itself, as in
// Join(szLib, szLib, szModel). Separators at the front of the part are dropped to keep it below
// the folder. The destination must have kCfgPathSize bytes; a path that does not fit comes out
// empty.
void JoinPath(char* a_szDst, const char* a_szFolder, const char* a_szPart) {
  char szTmp[kCfgPathSize];
  CopyPath(szTmp, sizeof(szTmp), a_szFolder);
  while (*a_szPart == '/' || *a_szPart == '\\') ++a_szPart;
  if (a_szPart[0] != 0 && PathAppend(szTmp, sizeof(szTmp), a_szPart) != 0) szTmp[0] = 0;
  CopyPath(a_szDst, kCfgPathSize, szTmp);
}

// A number of 0 or more and a pointer other than NULL override the real answer; negative numbers
// and NULL leave it in force.
Probes s_probes;

int32_t ServiceContextBits() {
  if (s_probes.i32ServiceContext >= 0) return s_probes.i32ServiceContext;
  if (s_i32ServiceContext < 0) {
    // No session 0 here: the scanner service itself stands for the service
    // session, and a still-image host inside it adds the second bit.
    s_i32ServiceContext = 0;
    if (OsCfgIsScannerServiceProcess()) s_i32ServiceContext = 1 | 2;
  }
  return s_i32ServiceContext;
}

int32_t IntegrityLevel() {
  return s_probes.i32IntegrityLevel >= 0 ? s_probes.i32IntegrityLevel : OsGetIntegrityLevel();
}

// NULL names are turned into empty texts, so callers can test the first character directly.
const char* SessionUser(const char** a_pszOther) {
  const char* szOther = nullptr;
  const char* szUser = OsCfgGetSessionUserName(&szOther);
  if (s_probes.szOtherUser != nullptr) szOther = s_probes.szOtherUser;
  if (a_pszOther != nullptr) *a_pszOther = szOther ? szOther : "";
  return szUser ? szUser : "";
}

EOSSTS BrowserCacheFolder(char* a_szOut, size_t a_sizeOut) {
  if (s_probes.szBrowserCache != nullptr) {
    Copy(a_szOut, a_sizeOut, s_probes.szBrowserCache);
    return a_szOut[0] ? OS_STS_SUCCESS : OS_STS_NODATA;
  }
  Copy(a_szOut, a_sizeOut, "");
  OSTRACE(OS_LOG_TRACE, "cfg>>> there is no browser cache folder here...");
  return OS_STS_NODATA;
}

// Only the first whole component that matches is replaced: with "al" and "bo", "/home/al/alan"
// becomes "/home/bo/alan". On false the path is unchanged, either because nothing matched or
// because the result would not fit.
bool ReplaceComponent(char* a_szPath, size_t a_sizePath, const char* a_szFrom, const char* a_szTo) {
  const size_t sizeFrom = std::strlen(a_szFrom);
  // An empty name would match the empty part after a trailing separator.
  if (sizeFrom == 0) return false;
  for (char* sz = a_szPath; *sz;) {
    while (*sz == '/') ++sz;
    const size_t sizePart = std::strcspn(sz, "/");
    if (sizePart == sizeFrom && std::strncmp(sz, a_szFrom, sizeFrom) == 0) {
      char szOut[kPath];
      // Built in a second buffer because the tail is still read from a_szPath while the result is
      // written.
      if (SStrPrintf(szOut, sizeof(szOut), "%.*s%s%s", int(sz - a_szPath), a_szPath, a_szTo, sz + sizePart) < 0 ||
          std::strlen(szOut) >= a_sizePath) {
        return false;
      }
      std::memcpy(a_szPath, szOut, std::strlen(szOut) + 1);
      return true;
    }
    sz += sizePart;
  }
  return false;
}

void TakeLogLock(const char* a_szLogDirectory) {
  // A lock already held is kept, even if the log folder given now is a different one.
  if (osp::FileIsValid(&s_fileLogLock)) return;
  char szLock[kPath];
  Join(szLock, a_szLogDirectory, "log.lock");
  // The file is removed again when the handle closes. If either step fails the handle is closed,
  // so a later call can try again.
  if (!osp::FileCreate(&s_fileLogLock, szLock, osp::kGenericRead | osp::kGenericWrite, 0, osp::kCreateAlways,
                       osp::kFlagDeleteOnClose, 0600) ||
      !osp::FileLockRegion(&s_fileLogLock, 0, 1)) {
    OSLOG(OS_LOG_ERROR, "cfg>>> log lock failed...<%s>", szLock);
    osp::FileClose(&s_fileLogLock);
  }
}

}  // namespace coscfgdirs

// ---------------------------------------------------------------------------

EOSSTS OsCfgGetSpecialFolder(char* a_szOut, size_t a_sizeOut, EOSSPECIALFOLDER a_eosspecialfolder) {
  if (a_szOut == nullptr || a_sizeOut == 0) return OS_STS_BADARG;
  a_szOut[0] = 0;
  switch (a_eosspecialfolder) {
    case OS_SPECIALFOLDER_APPDATA:
    case OS_SPECIALFOLDER_DEFAULT_APPDATA:
      // Reads the variable itself, so a "uselocal" line in the settings file has no effect on this
      // choice.
      if (EnvNumberSet("QXR_USEUSERSFOLDERLOCAL")) {
        HomeFolder(a_szOut, a_sizeOut, "XDG_DATA_HOME", ".local/share");
      } else {
        HomeFolder(a_szOut, a_sizeOut, "XDG_CONFIG_HOME", ".config");
      }
      break;
    case OS_SPECIALFOLDER_DESKTOP:
    case OS_SPECIALFOLDER_DEFAULT_DESKTOP: HomeFolder(a_szOut, a_sizeOut, nullptr, "Desktop"); break;
    case OS_SPECIALFOLDER_PROFILE:
    case OS_SPECIALFOLDER_DEFAULT_PROFILE: HomeFolder(a_szOut, a_sizeOut, nullptr, ""); break;
    case OS_SPECIALFOLDER_COMMON_APPDATA: Copy(a_szOut, a_sizeOut, "/var/lib"); break;
    case OS_SPECIALFOLDER_PROGRAMFILES:
    case OS_SPECIALFOLDER_PROGRAMFILESX86: Copy(a_szOut, a_sizeOut, "/opt"); break;
    case OS_SPECIALFOLDER_WINDOWS: Copy(a_szOut, a_sizeOut, "/usr/share"); break;
    case OS_SPECIALFOLDER_SYSTEM: Copy(a_szOut, a_sizeOut, "/usr/lib"); break;
    case OS_SPECIALFOLDER_COMMON_PROGRAMS: SharedApplicationsMenu(a_szOut, a_sizeOut); break;
    default: OSLOG(OS_LOG_ERROR, "unrecognized eosspecialfolder...%d", int(a_eosspecialfolder)); return OS_STS_FAIL;
  }
  if (a_szOut[0] == 0) return OS_STS_NODATA;
  // This relies on the order of the enumeration: values up to OS_SPECIALFOLDER_DEFAULT_PROFILE are
  // treated as lying inside a home. A new value has to be placed on the right side of that limit.
  if (a_eosspecialfolder <= OS_SPECIALFOLDER_DEFAULT_PROFILE) {
    // A process of another account works for the session's user: that
    // user's folder is ours with the account's name replaced.
    const char* szOther = nullptr;
    const char* szUser = coscfgdirs::SessionUser(&szOther);
    // The name is checked because it becomes a path component. With the process account "scan" and
    // the session user "ana", "/home/scan/.config" becomes "/home/ana/.config". If the account
    // name is not in the path, the folder stays as it is.
    if (szOther[0] != 0 && OsCfgIsValidUserName(szUser)) {
      coscfgdirs::ReplaceComponent(a_szOut, a_sizeOut, szOther, szUser);
    }
  }
  return OS_STS_SUCCESS;
}

EOSSTS OsCfgGetApplicationPath(char* a_szOut, size_t a_sizeOut) {
  // A probe also overwrites the cached path, which then remains until the process state is reset.
  if (coscfgdirs::s_probes.szApplicationPath != nullptr) {
    Copy(s_szApplicationPath, sizeof(s_szApplicationPath), coscfgdirs::s_probes.szApplicationPath);
  } else if (s_szApplicationPath[0] == 0) {
    // The module whose exports hold the callbacks: a host's own library when
    // it stored its handle, else the program.
    OsCfgGetModuleFileName(OsCfgGetModuleHandle(), s_szApplicationPath, sizeof(s_szApplicationPath), false);
  }
  // Checked after the lookup, so a call without a buffer still fills the cache.
  if (a_szOut == nullptr || a_sizeOut == 0) return OS_STS_BADARG;
  return SStrCpy(a_szOut, a_sizeOut, s_szApplicationPath) == 0 ? OS_STS_SUCCESS : OS_STS_FAIL;
}

EOSSTS OsCfgGetConstIniPath(char* a_szOut, size_t a_sizeOut, const char* a_szFolder) {
  if (a_szOut == nullptr || a_sizeOut == 0 || a_szFolder == nullptr || a_szFolder[0] == 0) return OS_STS_BADARG;
  char szPath[kPath];
  char szTxt[kPath];
  Join(szPath, a_szFolder, "const.ini");
  if (szPath[0] == 0 || SStrPrintf(szTxt, sizeof(szTxt), "%s.txt", szPath) < 0) {
    a_szOut[0] = 0;
    return OS_STS_FAIL;
  }
  const char* szAnswer = szPath;
  // Asking for the path can rename a file: a lone const.ini.txt is moved to const.ini, and only if
  // that fails is the .txt path returned. With neither file present the const.ini path is
  // returned, so success does not mean that the file exists.
  if (!OsFileExists(szPath) && OsFileExists(szTxt) && OsFileMove(szTxt, szPath) != 0) szAnswer = szTxt;
  return SStrCpy(a_szOut, a_sizeOut, szAnswer) == 0 ? OS_STS_SUCCESS : OS_STS_FAIL;
}

bool OsCfgIsServiceContext(bool a_bAny) {
  const int32_t i32Bits = coscfgdirs::ServiceContextBits();
  // Without a_bAny the bits must be exactly 1; the scanner service, which has 1 and 2 set, gets
  // false.
  return a_bAny ? i32Bits != 0 : i32Bits == 1;
}

// The answer is true unless the model's library folder holds driver.so without deviceevent.so. An
// unknown model therefore counts as using per-user folders.
bool OsCfgModelUsesUsersFolder(const char* a_szModelPath) {
  const char* szText = a_szModelPath ? a_szModelPath : "";
  // Only the text is compared, so another text replaces the entry and a repeated one skips the
  // file checks.
  if (s_bModelAsked && std::strcmp(s_szModelAsked, szText) == 0) return s_bModelAnswer;
  bool bAnswer = true;
  if (szText[0] != 0) {
    char szModel[kPath] = {};
    char szText2[kPath];
    Copy(szText2, sizeof(szText2), szText);
    Slashes(szText2);
    const char* szFound = nullptr;
    for (const char* szBrand : {"/vorel/", "/qxr_vorel/"}) {
      if ((szFound = StrIstr(szText2, szBrand)) != nullptr) {
        szFound += std::strlen(szBrand);
        break;
      }
    }
    // The order sets the priority: the folder named by the parent, then the component after the
    // brand folder, then a text without separators as the model name itself.
    // "/usr/lib/vorel/m100/lib/driver.so" gives "m100".
    if (DrvletModelDir(szModel, sizeof(szModel))) {
      // The parent named the model folder.
    } else if (szFound != nullptr) {
      const char* szEnd = std::strchr(szFound, '/');
      SStrNcpy(szModel, sizeof(szModel), szFound, szEnd ? size_t(szEnd - szFound) : std::strlen(szFound));
    } else if (std::strchr(szText2, '/') == nullptr) {
      Copy(szModel, sizeof(szModel), szText2);
    }
    if (szModel[0] != 0) {
      char szLib[kPath];
      char szSys[kPath];
      OsCfgGetSpecialFolder(szSys, sizeof(szSys), OS_SPECIALFOLDER_SYSTEM);
      // For "m100" this builds "/usr/lib/vorel/m100/lib".
      Join(szLib, szSys, "vorel");
      Join(szLib, szLib, szModel);
      Join(szLib, szLib, "lib");
      char szDriver[kPath];
      char szEvent[kPath];
      Join(szDriver, szLib, "driver.so");
      Join(szEvent, szLib, "deviceevent.so");
      if (OsFileExists(szDriver) && !OsFileExists(szEvent)) bAnswer = false;
    }
  }
  Copy(s_szModelAsked, sizeof(s_szModelAsked), szText);
  s_bModelAsked = true;
  s_bModelAnswer = bAnswer;
  return bAnswer;
}

int32_t OsCfgUseUsersFolder(bool a_bDetail, bool* a_pbUseLocal) {
  // Decided once per process. The value is stored only at the end, after every source has been
  // looked at.
  if (s_i32UseUsersFolder < 0) {
    char szText[kPath] = {};
    char szApp[kPath];
    OsCfgGetApplicationPath(szApp, sizeof(szApp));
    // Lower case and forward slashes let the plain strstr tests below match paths in any spelling.
    cosstring::LowerAscii(szApp);
    Slashes(szApp);
    const size_t sizeApp = std::strlen(szApp);
    char szModelDir[kPath];
    char szLogPath[kPath] = {};
    const char* szArguments = OsServicesGetArguments();
    if (szArguments != nullptr &&
        !OsXmlGetTagData(szArguments, "<logpath>", "</logpath>", szLogPath, sizeof(szLogPath), 1, 0)) {
      szLogPath[0] = 0;
    }
    cosstring::LowerAscii(szLogPath);
    Slashes(szLogPath);
    // For a model folder handed down by the parent it matters only that the text is not empty:
    // OsCfgModelUsesUsersFolder reads the same folder again by itself. If no branch applies the
    // text stays empty and the wish is true.
    if (DrvletModelDir(szModelDir, sizeof(szModelDir))) {
      SStrPrintf(szText, sizeof(szText), "/%s/", szModelDir);
    } else if (std::strstr(szLogPath, "/drvlets/") != nullptr) {
      Copy(szText, sizeof(szText), szLogPath);
    } else if (std::strstr(szApp, "/lib/") != nullptr ||
               (sizeApp > 3 && std::strcmp(szApp + sizeApp - 3, ".ds") == 0)) {
      Copy(szText, sizeof(szText), szApp);
    }
    const bool bWish = OsCfgModelUsesUsersFolder(szText);
    int32_t i32Value = OsCfgIsServiceContext(true) ? 2 : 0;
    s_bUseLocal = EnvNumberSet("QXR_USEUSERSFOLDERLOCAL");
    char szEnv[32];
    if (Env("QXR_USEUSERSFOLDER", szEnv, sizeof(szEnv))) {
      // The bits are added to the service bit: 1 inside a service gives 3. A set variable, even
      // "0", keeps the settings file and the model's wish out of the decision.
      i32Value |= int32_t(std::strtol(szEnv, nullptr, 0));
    } else {
      // The common settings file: the keys count at the start of a line
      // after the first.
      char szFolder[kPath];
      char szFile[kPath];
      OsCfgGetSpecialFolder(szFolder, sizeof(szFolder), OS_SPECIALFOLDER_SYSTEM);
      Join(szFolder, szFolder, "vorel");
      Join(szFolder, szFolder, "common");
      char szData[1024] = {};
      bool bDecided = false;
      if (OsCfgGetConstIniPath(szFile, sizeof(szFile), szFolder) == OS_STS_SUCCESS) {
        // The "e" mode sets close-on-exec, so child programs do not inherit the handle.
        FILE* pfile = std::fopen(szFile, "re");
        if (pfile != nullptr) {
          // Only the first 1023 bytes are looked at; keys further down have no effect.
          const size_t sizeRead = std::fread(szData, 1, sizeof(szData) - 1, pfile);
          szData[sizeRead] = 0;
          std::fclose(pfile);
        }
      }
      cosstring::LowerAscii(szData);
      for (const char* sz = std::strchr(szData, '\n'); sz != nullptr; sz = std::strchr(sz + 1, '\n')) {
        const char* szLine = sz + 1;
        // A line starting with "uselocal" overrides what the environment set, and switches it off
        // unless "=1" follows directly. If there are several such lines, the last one counts.
        if (std::strncmp(szLine, "uselocal", 8) == 0) s_bUseLocal = std::strncmp(szLine, "uselocal=1", 10) == 0;
        if (std::strncmp(szLine, "useusersfolder=", 15) == 0) {
          // "useusersfolder=0" also counts as a decision: the bit stays clear and the model's wish
          // is ignored.
          bDecided = true;
          if (szLine[15] == '1') i32Value |= 1;
        }
      }
      if (!bDecided && bWish) i32Value |= 1;
    }
    s_i32UseUsersFolder = i32Value;
  }
  if (a_pbUseLocal != nullptr) *a_pbUseLocal = s_bUseLocal;
  if (a_bDetail) return s_i32UseUsersFolder;
  // Only exactly 1 means per-user folders; 2 and 3, the service cases, give 0. Callers that need
  // the bits pass a_bDetail.
  return s_i32UseUsersFolder == 1 ? 1 : 0;
}

// An accepted name can serve as a single path component of at most 255 bytes. Bytes from 0x80 up
// are allowed, so UTF-8 names pass.
bool OsCfgIsValidUserName(const char* a_szName) {
  if (a_szName == nullptr || a_szName[0] == 0 || std::strcmp(a_szName, ".") == 0 || std::strcmp(a_szName, "..") == 0 ||
      std::strlen(a_szName) >= 256) {
    return false;
  }
  // Read as unsigned, since bytes above 0x7f could otherwise be negative and fail the control
  // character test.
  for (const unsigned char* sz = reinterpret_cast<const unsigned char*>(a_szName); *sz; ++sz) {
    if (*sz == '/' || *sz == '\\' || *sz < 0x20 || *sz == 0x7f) return false;
  }
  return true;
}

EOSSTS OsCfgSetTaskUserName(const char* a_szName) {
  // Cleared before the check, so a refused name does not leave the previous user in force.
  s_szTaskUserName[0] = 0;
  if (a_szName == nullptr || a_szName[0] == 0) return OS_STS_SUCCESS;
  if (!OsCfgIsValidUserName(a_szName)) {
    OSLOG(OS_LOG_ERROR, "cfg>>> task user name refused...");
    return OS_STS_BADARG;
  }
  return SStrCpy(s_szTaskUserName, sizeof(s_szTaskUserName), a_szName) == 0 ? OS_STS_SUCCESS : OS_STS_FAIL;
}

const char* OsCfgGetTaskUserName() { return s_szTaskUserName; }

EOSSTS OsCfgLoadUserName(const char* a_szFolder, char* a_szOut, size_t a_sizeOut) {
  if (a_szOut == nullptr || a_sizeOut == 0 || a_szFolder == nullptr) return OS_STS_BADARG;
  a_szOut[0] = 0;
  if (s_szTaskUserName[0] != 0) {
    // Checked when it was handed in; checked again since it names a folder.
    if (!OsCfgIsValidUserName(s_szTaskUserName)) return OS_STS_BADARG;
    return SStrCpy(a_szOut, a_sizeOut, s_szTaskUserName) == 0 ? OS_STS_SUCCESS : OS_STS_FAIL;
  }
  char szFile[kPath];
  Join(szFile, a_szFolder, "lastuser.txt");
  FILE* pfile = std::fopen(szFile, "re");
  if (pfile == nullptr) return OS_STS_FILE_NOTFOUND;
  char szName[256] = {};
  // Longer files are read only up to 255 bytes, which leaves room for the terminator.
  const size_t sizeRead = std::fread(szName, 1, sizeof(szName) - 1, pfile);
  std::fclose(pfile);
  szName[sizeRead] = 0;
  // One line, blanks around it dropped; a NUL inside ends the name early
  // and is refused.
  if (std::strlen(szName) != sizeRead &&
      std::strspn(szName + std::strlen(szName) + 1, "\r\n ") != sizeRead - std::strlen(szName) - 1) {
    // Blanks and line ends after the NUL are tolerated: "ana", NUL, line end passes this test,
    // while "ana", NUL, "bob" is refused.
    OSLOG(OS_LOG_ERROR, "cfg>>> user name refused...<%s>", szFile);
    return OS_STS_BADARG;
  }
  // Only the first line counts: "  ana " followed by a second line gives "ana".
  char* szEnd = szName + std::strcspn(szName, "\r\n");
  *szEnd = 0;
  while (szEnd > szName && (szEnd[-1] == ' ' || szEnd[-1] == '\t')) *--szEnd = 0;
  const char* szStart = szName + std::strspn(szName, " \t");
  if (!OsCfgIsValidUserName(szStart)) {
    OSLOG(OS_LOG_ERROR, "cfg>>> user name refused...<%s>", szFile);
    return OS_STS_BADARG;
  }
  return SStrCpy(a_szOut, a_sizeOut, szStart) == 0 ? OS_STS_SUCCESS : OS_STS_FAIL;
}

EOSSTS OsCfgGetStartupFolders(const char* a_szApplication, const char* a_szCompanyNameShort, char* a_szRoot,
                              size_t a_sizeRoot, char* a_szModel, size_t a_sizeModel, char* a_szCompany,
                              size_t a_sizeCompany, char* a_szRoot2, size_t a_sizeRoot2, char* a_szLegacy,
                              size_t a_sizeLegacy, char* a_szProgram, size_t a_sizeProgram) {
  // All outputs are emptied first, but a failure further down can leave program, model and company
  // already filled. Callers must go by the status.
  Copy(a_szRoot, a_sizeRoot, "");
  Copy(a_szModel, a_sizeModel, "");
  Copy(a_szCompany, a_sizeCompany, "");
  Copy(a_szRoot2, a_sizeRoot2, "");
  Copy(a_szLegacy, a_sizeLegacy, "");
  Copy(a_szProgram, a_sizeProgram, "");
  char szApp[kPath];
  if (a_szApplication != nullptr) {
    Copy(szApp, sizeof(szApp), a_szApplication);
  } else {
    OsCfgGetApplicationPath(szApp, sizeof(szApp));
  }
  Slashes(szApp);
  char szFolder[kPath];
  Copy(szFolder, sizeof(szFolder), szApp);
  // Two traces: "/usr/lib/vorel/m100/lib/driver.so" gives model "m100" and, without a short name,
  // company "vorel". "/opt/vorel/tool/scan.bin" has no "lib" folder, so the model is empty, the
  // program is "scan" and the company is again "vorel".
  const char* szFile = LastComponent(szApp);
  char szProgram[kPath];
  Copy(szProgram, sizeof(szProgram), szFile ? szFile : szApp);
  cosstring::LowerAscii(szProgram);
  // A bare file name has no folder; the empty text then fails at the search for the model folder.
  if (!CutLast(szFolder)) szFolder[0] = 0;
  StripTrailing(szFolder);

  bool bLib = false;
  const char* szLast = LastComponent(szFolder);
  if (szLast != nullptr && coscfg::CfgSameName(szLast, "lib")) {
    bLib = true;
    CutLast(szFolder);
  }
  const char* szCandidate = LastComponent(szFolder);
  if (szCandidate == nullptr) {
    OSLOG(OS_LOG_ALWAYS, "slash not found...<%s>", szFolder);
    return OS_STS_FAIL;
  }
  char szModel[kPath];
  Copy(szModel, sizeof(szModel), szCandidate);
  static const char* const s_aszPlatforms[] = {"winx86",   "winx64",   "arm",    "arm64",
                                               "linuxx86", "linuxx64", "macosx", "mips64el"};
  bool bPlatform = false;
  for (const char* sz : s_aszPlatforms) bPlatform = bPlatform || coscfg::CfgSameName(szModel, sz);
  // A platform folder in the model's place is no model, so such a library is treated like a
  // program. The program name is filled only here and stays empty when there is a model.
  if (!bLib || bPlatform) {
    szModel[0] = 0;
    char* szDot = std::strrchr(szProgram, '.');
    // A dot at the very start is part of the name, not the beginning of an extension.
    if (szDot != nullptr && szDot != szProgram) *szDot = 0;
    Copy(a_szProgram, a_sizeProgram, szProgram);
  }
  Copy(a_szModel, a_sizeModel, szModel);

  char szCompany[kPath];
  bool bFromFolder = false;
  const char* szShort = a_szCompanyNameShort ? a_szCompanyNameShort : "";
  if (coscfg::CfgSameName(szShort, "vorel")) {
    Copy(szCompany, sizeof(szCompany), "qxr_vorel");
  } else if (szShort[0] != 0) {
    Copy(szCompany, sizeof(szCompany), szShort);
  } else {
    char szAbove[kPath];
    Copy(szAbove, sizeof(szAbove), szFolder);
    // The company folder lies one level above the model or program folder. For "/tool/scan" only
    // "/" is left there, and the call fails.
    CutLast(szAbove);
    const char* szName = LastComponent(szAbove);
    if (szName == nullptr) {
      OSLOG(OS_LOG_ALWAYS, "slash not found...<%s>", szAbove);
      return OS_STS_FAIL;
    }
    Copy(szCompany, sizeof(szCompany), szName);
    bFromFolder = true;
  }
  Copy(a_szCompany, a_sizeCompany, szCompany);

  char szRootDirectory[kPath];
  // Built from the short name, not from the company found in the path; the step for bFromFolder
  // below makes up for that.
  CompanyFolder(szRootDirectory, szShort);
  Roots roots;
  if (!GetRoots(szRootDirectory, &roots)) return OS_STS_FAIL;
  char szWriteable[kPath] = {};
  Env("QXR_SHGETFOLDERPATH", szWriteable, sizeof(szWriteable));
  char szRoot[kPath];
  WriteableRoot(szRoot, szWriteable, roots);
  // a_szRoot2 receives the root before a company folder may be added, a_szRoot the one after.
  Copy(a_szRoot2, a_sizeRoot2, szRoot);
  Copy(a_szLegacy, a_sizeLegacy, roots.szLegacy);
  if (bLib && bFromFolder) {
    const char* szAppend = coscfg::CfgSameName(szCompany, "vorel") ? "qxr_vorel" : szCompany;
    char szLowerRoot[kPath];
    char szLowerName[kPath];
    Copy(szLowerRoot, sizeof(szLowerRoot), szRoot);
    Copy(szLowerName, sizeof(szLowerName), szAppend);
    cosstring::LowerAscii(szLowerRoot);
    cosstring::LowerAscii(szLowerName);
    // The company folder is added only if the root does not contain its name yet, in any letter
    // case. A root with "qxr_vorel" in it stays as it is for "vorel", while "acme" is added below
    // it.
    if (std::strstr(szLowerRoot, szLowerName) == nullptr) Join(szRoot, szRoot, szAppend);
  }
  Copy(a_szRoot, a_sizeRoot, szRoot);
  return OS_STS_SUCCESS;
}

namespace {
int32_t s_i32AppDataRemote = -1;
}  // namespace

bool OsCfgIsAppDataRemote() {
  if (s_i32AppDataRemote < 0) {
    char sz[kPath];
    bool bRemote = false;
    // Stored before the checks, so a folder that cannot be found or examined counts as local and
    // is not examined again.
    s_i32AppDataRemote = 0;
    if (OsCfgGetSpecialFolder(sz, sizeof(sz), OS_SPECIALFOLDER_APPDATA) == OS_STS_SUCCESS &&
        osp::FsIsRemote(sz, &bRemote) == 0 && bRemote) {
      s_i32AppDataRemote = 1;
    }
  }
  return s_i32AppDataRemote == 1;
}

bool OsCfgGetUserAppDataFolder(const char* a_szUserFolder, char* a_szOut, size_t a_sizeOut, bool a_bAddModel,
                               bool a_bAddCompany) {
  if (a_szOut == nullptr || a_sizeOut == 0) return false;
  a_szOut[0] = 0;
  char szPath[kPath] = {};
  if (a_szUserFolder != nullptr && a_szUserFolder[0] != 0) {
    // Homes lie side by side: the desktop's parent is a home (the per-user
    // desktop), its grandparent the folder of all homes.
    const char* szDesktop = g_poscfg ? g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_DESKTOPDIRECTORY) : nullptr;
    if (szDesktop == nullptr || szDesktop[0] == 0) return false;
    Copy(szPath, sizeof(szPath), szDesktop);
    Slashes(szPath);
    StripTrailing(szPath);
    const int iUp = OsCfgUseUsersFolder(false, nullptr) != 0 ? 1 : 2;
    for (int i = 0; i < iUp; ++i) {
      if (!CutLast(szPath)) return false;
    }
    Join(szPath, szPath, a_szUserFolder);
    // A home's roaming application data.
    Join(szPath, szPath, ".config");
  } else if (OsCfgGetSpecialFolder(szPath, sizeof(szPath), OS_SPECIALFOLDER_APPDATA) != OS_STS_SUCCESS) {
    return false;
  }
  if (a_bAddCompany) {
    const char* szShort = g_poscfg ? g_poscfg->Get(OS_CFGSECTION_BRAND, OS_CFGTAG_COMPANYNAMESHORT) : nullptr;
    szShort = CompanyShort(szShort);
    Join(szPath, szPath, coscfg::CfgSameName(szShort, "vorel") ? "qxr_vorel" : szShort);
    // The model folder lies below the company folder, so a_bAddModel has no effect without
    // a_bAddCompany.
    if (a_bAddModel) {
      const char* szModel = g_poscfg ? g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_MODELDIRECTORYREAL) : nullptr;
      if (szModel != nullptr && szModel[0] != 0) Join(szPath, szPath, szModel);
    }
  }
  if (szPath[0] == 0 || SStrCpy(a_szOut, a_sizeOut, szPath) != 0) {
    a_szOut[0] = 0;
    return false;
  }
  // The path has been written by now, so false with a non-empty output means that the folder does
  // not exist.
  return IsDirectory(a_szOut);
}

// Closing the handle also deletes log.lock, because it was created with the delete-on-close flag.
void OsCfgReleaseLogLock() { osp::FileClose(&s_fileLogLock); }

void OsCfgDirsResetProcessState() {
  s_szApplicationPath[0] = 0;
  s_i32UseUsersFolder = -1;
  s_bUseLocal = false;
  s_i32ServiceContext = -1;
  // Clearing this flag is enough to drop the cached model; its text and answer are not read until
  // the next question fills them.
  s_bModelAsked = false;
  s_i32AppDataRemote = -1;
  s_szTaskUserName[0] = 0;
  coscfgdirs::s_probes = coscfgdirs::Probes();
  OsCfgReleaseLogLock();
}
