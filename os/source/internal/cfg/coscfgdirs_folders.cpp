// The shell-folder step of the folder computation: the roots, the user the
// per-user folders are for, and the desktops. A plain service that uses
// per-user folders works for a user it is not: it builds that user's folders
// from the default profile's by replacing the profile's name.
#include <cstring>

#include "internal/cfg/coscfg_impl.h"
#include "internal/cfg/coscfgdirs_impl.h"
#include "os_coscfgdirs.h"
#include "os_coscfgenv.h"
#include "os_coscfginfo.h"
#include "os_cosfileops.h"
#include "os_coslog.h"

namespace coscfgdirs {

namespace {

constexpr size_t kPath = kCfgPathSize;

void Copy(char* a_szOut, size_t a_sizeOut, const char* a_sz) { CopyPath(a_szOut, a_sizeOut, a_sz); }
void Join(char* a_szDst, const char* a_szFolder, const char* a_szPart) { JoinPath(a_szDst, a_szFolder, a_szPart); }

// The default profile's own folder name; false when its path has none.
bool DefaultProfileName(char* a_szOut, size_t a_sizeOut) {
  char sz[kPath];
  if (OsCfgGetSpecialFolder(sz, sizeof(sz), OS_SPECIALFOLDER_DEFAULT_PROFILE) != OS_STS_SUCCESS) return false;
  size_t size = std::strlen(sz);
  while (size > 0 && sz[size - 1] == '/') sz[--size] = 0;
  const char* szSlash = std::strrchr(sz, '/');
  if (szSlash == nullptr || szSlash[1] == 0) return false;
  Copy(a_szOut, a_sizeOut, szSlash + 1);
  return OsCfgIsValidUserName(a_szOut);
}

}  // namespace

EOSSTS GetFolders(Folders* a_p, bool a_bRoots, bool a_bDesktop) {
  if (a_p == nullptr) return OS_STS_FAIL;
  const bool bSubstitute = OsCfgIsServiceContext(false) && (OsCfgUseUsersFolder(true, nullptr) & 1) != 0;
  char szDefault[256] = {};
  if (bSubstitute && !DefaultProfileName(szDefault, sizeof(szDefault))) return OS_STS_FAIL;

  if (a_bRoots) {
    char sz[kPath];
    OsCfgGetSpecialFolder(sz, sizeof(sz), OS_SPECIALFOLDER_COMMON_APPDATA);
    Join(a_p->szLegacy, sz, a_p->szRootDirectory);

    a_p->szUsername[0] = 0;
    if (!OsCfgIsServiceContext(true)) {
      const char* szUser = SessionUser(nullptr);
      if (OsCfgIsValidUserName(szUser)) Copy(a_p->szUsername, sizeof(a_p->szUsername), szUser);
    } else {
      char szCommon[kPath];
      Join(szCommon, a_p->szLegacy, "common");
      OsCfgLoadUserName(szCommon, a_p->szUsername, sizeof(a_p->szUsername));
    }

    if (OsCfgIsWiaHost() != 0) {
      Copy(a_p->szUser, kPath, a_p->szLegacy);
    } else if (bSubstitute) {
      OsCfgGetSpecialFolder(sz, sizeof(sz), OS_SPECIALFOLDER_DEFAULT_APPDATA);
      if (a_p->szUsername[0] != 0) ReplaceComponent(sz, sizeof(sz), szDefault, a_p->szUsername);
      Join(a_p->szUser, sz, a_p->szRootDirectory);
    } else {
      OsCfgGetSpecialFolder(sz, sizeof(sz), OS_SPECIALFOLDER_APPDATA);
      Join(a_p->szUser, sz, a_p->szRootDirectory);
    }

    char szAppData[kPath];
    if (GetEnv("QXR_APPDATADIR", nullptr, sizeof(szAppData), szAppData, false) == OS_STS_SUCCESS && szAppData[0] != 0) {
      Join(a_p->szShared, szAppData, a_p->szRootDirectory);
    } else {
      const bool bUsers = OsCfgUseUsersFolder(false, nullptr) != 0;
      Copy(a_p->szShared, kPath, (bUsers || bSubstitute) ? a_p->szUser : a_p->szLegacy);
    }
  }

  if (a_bDesktop) {
    if (bSubstitute && a_p->szUsername[0] != 0) {
      OsCfgGetSpecialFolder(a_p->szSharedDesktop, kPath, OS_SPECIALFOLDER_DEFAULT_DESKTOP);
      if (!ReplaceComponent(a_p->szSharedDesktop, kPath, szDefault, a_p->szUsername)) {
        OSLOG(OS_LOG_ALWAYS, "user name not found in directory <%s> <%s>", a_p->szSharedDesktop, szDefault);
        return OS_STS_FAIL;
      }
    } else {
      OsCfgGetSpecialFolder(a_p->szSharedDesktop, kPath, OS_SPECIALFOLDER_DESKTOP);
    }
    // A low-integrity process may not write there.
    Copy(a_p->szDesktop, kPath, IntegrityLevel() == 1 ? "" : a_p->szSharedDesktop);
  }
  return OS_STS_SUCCESS;
}

}  // namespace coscfgdirs
