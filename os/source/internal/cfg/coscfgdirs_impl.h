// The store's folder computation, called when the store fills itself.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os_cossts.h"

struct OsCfgData;

namespace coscfgdirs {

// A bounded copy into a path-sized field; a text that does not fit leaves
// the field empty. NULL copies as empty.
void CopyPath(char* a_szOut, size_t a_sizeOut, const char* a_sz);
// Appends a part, absolute or not, with one separator, into a path-sized
// field (kCfgPathSize).
void JoinPath(char* a_szDst, const char* a_szFolder, const char* a_szPart);
// An environment variable that is set and not empty, read through the
// library's environment lock; whether it holds a number other than 0.
bool Env(const char* a_szName, char* a_szOut, size_t a_sizeOut);
bool EnvNumberSet(const char* a_szName);
bool IsDirectory(const char* a_sz);

EOSSTS SetDirectories(OsCfgData* a_posdata);
// Creates and locks the session folder's "log.lock" unless held already.
void TakeLogLock(const char* a_szLogDirectory);

// What the shell-folder step finds: the roots below the company folder, the
// user name the per-user folders are for, and the desktops.
struct Folders {
  char szRootDirectory[512];  // in: the company folder
  char szLegacy[512];
  char szUser[512];
  char szShared[512];
  char szUsername[256];
  char szSharedDesktop[512];
  char szDesktop[512];
};
// With a_bRoots the roots and the user name, with a_bDesktop the desktops.
// OS_STS_SUCCESS, or OS_STS_FAIL with its message.
EOSSTS GetFolders(Folders* a_pfolders, bool a_bRoots, bool a_bDesktop);

// Replaces the first component of a_szPath that equals a_szFrom by a_szTo.
// False (path unchanged) when there is none or the result does not fit.
bool ReplaceComponent(char* a_szPath, size_t a_sizePath, const char* a_szFrom, const char* a_szTo);

// What the folders ask of the system, each answered by the real probe unless
// a test set it. Integrity levels, a browser cache and a second account do
// not exist here, so only a set value reaches those paths.
struct Probes {
  int32_t i32ServiceContext = -1;     // the bits of OsCfgIsServiceContext
  int32_t i32IntegrityLevel = -1;     // OsGetIntegrityLevel
  const char* szOtherUser = nullptr;  // the other account of OsCfgGetSessionUserName
  const char* szBrowserCache = nullptr;
  const char* szApplicationPath = nullptr;  // the module's file of OsCfgGetApplicationPath
};
extern Probes s_probes;

int32_t ServiceContextBits();
int32_t IntegrityLevel();
// The session user name; the other account's name (or "") through the pointer.
const char* SessionUser(const char** a_pszOther);
// The browser cache folder: OS_STS_NODATA (one trace line) when there is none.
EOSSTS BrowserCacheFolder(char* a_szOut, size_t a_sizeOut);

}  // namespace coscfgdirs
