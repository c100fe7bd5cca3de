// Where the installation's files are read and the writeable data is kept:
// special folders, per-user and service decisions, the const.ini paths and
// the folders-only computation that start-up runs before a store exists.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os_cossts.h"

enum EOSSPECIALFOLDER : int32_t {
  OS_SPECIALFOLDER_APPDATA = 1,
  OS_SPECIALFOLDER_DESKTOP = 2,
  OS_SPECIALFOLDER_PROFILE = 3,
  OS_SPECIALFOLDER_DEFAULT_APPDATA = 4,
  OS_SPECIALFOLDER_DEFAULT_DESKTOP = 5,
  OS_SPECIALFOLDER_DEFAULT_PROFILE = 6,
  OS_SPECIALFOLDER_COMMON_APPDATA = 7,
  OS_SPECIALFOLDER_PROGRAMFILES = 8,
  OS_SPECIALFOLDER_PROGRAMFILESX86 = 9,
  OS_SPECIALFOLDER_WINDOWS = 10,
  OS_SPECIALFOLDER_SYSTEM = 11,
  OS_SPECIALFOLDER_COMMON_PROGRAMS = 12,
};

// The folder of a kind; an unknown kind is logged and leaves the buffer
// empty (OS_STS_FAIL). OS_STS_NODATA when the kind has no folder here.
EOSSTS OsCfgGetSpecialFolder(char* a_szOut, size_t a_sizeOut, EOSSPECIALFOLDER a_eosspecialfolder);
// The full file name of the module that holds the callbacks, cached.
EOSSTS OsCfgGetApplicationPath(char* a_szOut, size_t a_sizeOut);
// folder + "const.ini"; a lone "const.ini.txt" is renamed to it first.
EOSSTS OsCfgGetConstIniPath(char* a_szOut, size_t a_sizeOut, const char* a_szFolder);
// Detail 0: 1 when per-user folders are used, else 0. Detail 1: the bits
// (1 per-user folders, 2 service context). Computed once per process.
int32_t OsCfgUseUsersFolder(bool a_bDetail, bool* a_pbUseLocal);
bool OsCfgModelUsesUsersFolder(const char* a_szModelPath);
bool OsCfgIsServiceContext(bool a_bAny);

// A user name fit to be one path component: not empty, not "." or "..", no
// separator, no control character.
bool OsCfgIsValidUserName(const char* a_szName);
// The user name a task handed in at interface open, taken for the per-user
// folders in place of "lastuser.txt"; NULL or "" forgets it. OS_STS_BADARG
// (and nothing kept) when the name is not a single path component.
EOSSTS OsCfgSetTaskUserName(const char* a_szName);
const char* OsCfgGetTaskUserName();
// The user name for the per-user folders of a service: the task's user name
// when one was handed in, else the one kept in a_szFolder's "lastuser.txt"
// (first line, blanks trimmed). OS_STS_FILE_NOTFOUND without either,
// OS_STS_BADARG (and an empty buffer) when the name is not a single path
// component.
EOSSTS OsCfgLoadUserName(const char* a_szFolder, char* a_szOut, size_t a_sizeOut);

// Another user's application data: the folder a_szUserFolder beside our own
// home (found from the desktop folder), else our own (special folder 1);
// then the company folder and, with both flags, the real model folder. True
// when that folder exists.
bool OsCfgGetUserAppDataFolder(const char* a_szUserFolder, char* a_szOut, size_t a_sizeOut, bool a_bAddModel,
                               bool a_bAddCompany);

// The folders-only computation for an application path and the brand's
// short name: each buffer may be NULL. OS_STS_SUCCESS or OS_STS_FAIL.
EOSSTS OsCfgGetStartupFolders(const char* a_szApplication, const char* a_szCompanyNameShort, char* a_szRoot,
                              size_t a_sizeRoot, char* a_szModel, size_t a_sizeModel, char* a_szCompany,
                              size_t a_sizeCompany, char* a_szRoot2, size_t a_sizeRoot2, char* a_szLegacy,
                              size_t a_sizeLegacy, char* a_szProgram, size_t a_sizeProgram);

// True when special folder 1 lies on a network file system; cached.
bool OsCfgIsAppDataRemote();

// Closes the session folder's "log.lock" (OsServicesStop).
void OsCfgReleaseLogLock();
// Forgets the once-per-process answers so that a test can start over.
void OsCfgDirsResetProcessState();
