#include "internal/core/cosstring_case.h"
#include "os_cosservices.h"


#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "internal/cfg/cosargs_state.h"
#include "internal/cfg/coscfg_impl.h"
#include "internal/cfg/coscfg_seams.h"
#include "internal/services/cosservices_cleanup.h"
#include "internal/services/cosservices_interface.h"
#include "os_cosargs.h"
#include "os_coscfg.h"
#include "os_coscfgdirs.h"
#include "os_coscfgdump.h"
#include "os_coscfgenv.h"
#include "os_coscfginfo.h"
#include "os_coscfgprofile.h"
#include "os_coscfgsecurity.h"
#include "os_cosfileops.h"
#include "os_cosglobals.h"
#include "os_coslocale.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosresource.h"
#include "os_costhread.h"
#include "os_cosusb.h"
#include "os_cosxmltext.h"
#include "osp_signal.h"

// The host's own description; a program's definition replaces it.
__attribute__((weak)) const char* OsServicesDefaultArguments =
    "<arguments>\n\t<uniquename>*</uniquename>\n\t<entity>apputility</entity>\n\t<loglevel>0</loglevel>\n</arguments>";

namespace {

constexpr size_t kPath = 512;

// What start-up keeps beside the settings for children.
struct CosServicesState {
  char szCallersUniqueName[64];
  bool bRepublishPending;
  // Only a memory manager that start-up made is deleted by shut-down.
  COsMem* posmemOwn;
};
CosServicesState s_cosservicesstate;

bool IsNoFile(const char* a_sz) { return std::strcmp(a_sz, "0") == 0 || cosstring::CompareNoCase(a_sz, "NULL") == 0; }

// A name written as a wide source literal, _T("..."), loses its wrapper;
// "0" and NULL mean none.
void Unwrap(char* a_sz) {
  const size_t size = std::strlen(a_sz);
  if (size >= 6 && std::strncmp(a_sz, "_T(\"", 4) == 0) {
    std::memmove(a_sz, a_sz + 4, size - 4);
    a_sz[size - 6] = 0;
  }
  if (IsNoFile(a_sz)) a_sz[0] = 0;
}

void Tag(const char* a_szXml, const char* a_szName, char* a_szOut, size_t a_sizeOut) {
  char szOpen[64];
  char szClose[64];
  SStrPrintf(szOpen, sizeof(szOpen), "<%s>", a_szName);
  SStrPrintf(szClose, sizeof(szClose), "</%s>", a_szName);
  if (!OsXmlGetTagData(a_szXml, szOpen, szClose, a_szOut, a_sizeOut, 1, 0)) a_szOut[0] = 0;
}

EOSCFGENTITY KindOf(const char* a_szEntity) {
  static const char* const s_aszKinds[] = {"application", "driver", "utility", "apputility", "dll"};
  for (int i = 0; i < 5; ++i) {
    if (std::strcmp(a_szEntity, s_aszKinds[i]) == 0) return static_cast<EOSCFGENTITY>(i + 1);
  }
  return OS_CFGENTITY_NONE;
}

// "*": the program's file name in lower case, cut at "wia.dll" and at its
// first dot.
void UniqueNameFromPath(const char* a_szPath, char* a_szOut, size_t a_sizeOut) {
  const char* szName = a_szPath;
  for (const char* sz = a_szPath; *sz; ++sz) {
    if (*sz == '/' || *sz == '\\') szName = sz + 1;
  }
  char sz[kPath];
  if (SStrCpy(sz, sizeof(sz), szName) != 0) sz[0] = 0;
  cosstring::LowerAscii(sz);
  char* szWia = sz[0] ? std::strstr(sz + 1, "wia.dll") : nullptr;
  if (szWia != nullptr) *szWia = 0;
  char* szDot = std::strchr(sz, '.');
  if (szDot != nullptr) *szDot = 0;
  SStrNcpy(a_szOut, a_sizeOut, sz, a_sizeOut - 1);
}

void ReadVersion(const char* a_szDefaults, const char* a_szApplication, char (*a_aszVersion)[16]) {
  for (int i = 0; i < 7; ++i) a_aszVersion[i][0] = 0;
  if (std::strstr(a_szDefaults, "<version>") != nullptr) {
    static const char* const s_aszNames[] = {"major", "minor", "patch", "build", "day", "month", "year"};
    for (int i = 0; i < 7; ++i) {
      char sz[32];
      Tag(a_szDefaults, s_aszNames[i], sz, sizeof(sz));
      if (sz[0] != 0) SStrPrintf(a_aszVersion[i], 16, i == 6 ? "%04d" : "%02d", std::atoi(sz));
    }
    return;
  }
  int aiPart[4] = {};
  char szText[64];
  if (OsResourceGetFileVersion(a_szApplication, szText, sizeof(szText), false) == OS_STS_SUCCESS) {
    std::sscanf(szText, "%d.%d.%d.%d", &aiPart[0], &aiPart[1], &aiPart[2], &aiPart[3]);
  }
  for (int i = 0; i < 4; ++i) SStrPrintf(a_aszVersion[i], 16, "%02d", aiPart[i]);
  SStrCpy(a_aszVersion[4], 16, "00");
  SStrCpy(a_aszVersion[5], 16, "00");
  SStrCpy(a_aszVersion[6], 16, "0000");
}

// <path>/<unique name>, created, then <unique name>[_<model>].log in it.
void UniqueLogFile(char* a_szLogFile, const char* a_szUniqueName, const char* a_szModel) {
  PathAppend(a_szLogFile, kPath, a_szUniqueName);
  OsFileCreateDirectory(a_szLogFile, nullptr);
  char szName[160];
  SStrPrintf(szName, sizeof(szName), "%s%s%s.log", a_szUniqueName, a_szModel[0] ? "_" : "", a_szModel);
  PathAppend(a_szLogFile, kPath, szName);
}

const char* CfgMain(EOSCFGTAG a_eoscfgtag) { return g_poscfg->Get(OS_CFGSECTION_MAIN, a_eoscfgtag); }

void BuildForChildren(EOSCFGENTITY a_eKind) {
  if (g_poscfg == nullptr) return;
  CosArgsState* pst = cosargs::GetState();
  switch (a_eKind) {
    case OS_CFGENTITY_APPLICATION:
    case OS_CFGENTITY_DLL:
    case OS_CFGENTITY_DRIVER:
      OsServicesBuildArguments(CfgMain(OS_CFGTAG_LOGDIRECTORY),
                               a_eKind == OS_CFGENTITY_DRIVER ? CfgMain(OS_CFGTAG_MODELDIRECTORYREAL) : "",
                               CfgMain(OS_CFGTAG_DEBUG), nullptr, CfgMain(OS_CFGTAG_ROOTPATH),
                               CfgMain(OS_CFGTAG_ROOTPATHLEGACY), nullptr, false, false);
      break;
    case OS_CFGENTITY_UTILITY:
    case OS_CFGENTITY_APPUTILITY: {
      if (!s_cosservicesstate.bRepublishPending) break;
      Tag(pst->szArguments, "callersuniquename", pst->szUniqueName, sizeof(pst->szUniqueName));
      char szParent[kPath];
      if (SStrCpy(szParent, sizeof(szParent), CfgMain(OS_CFGTAG_LOGDIRECTORY)) != 0) szParent[0] = 0;
      uint32_t u32Folder = 0;
      OsFilePathSplit(szParent, &u32Folder, nullptr);
      szParent[u32Folder] = 0;
      OsServicesBuildArguments(szParent, CfgMain(OS_CFGTAG_MODELDIRECTORYREAL), CfgMain(OS_CFGTAG_DEBUG), nullptr,
                               CfgMain(OS_CFGTAG_ROOTPATH), CfgMain(OS_CFGTAG_ROOTPATHLEGACY), nullptr, true, false);
      break;
    }
    default: break;
  }
}

// What OsServicesStart learns from the defaults, the early settings and the
// environment before it makes the singletons.
struct Start {
  const char* szDefaults;
  int32_t i32DebugEnv;
  EOSCFGENTITY eKind;
  char szApplication[kPath];
  char szLogFile[kPath];
  int32_t i32Mask;
  char szFilter[512];
  bool bForceSetAccess;
  char aszVersion[7][16];
};

// Forgets the names of a previous session, ignores broken pipes, and reads
// the defaults, the early settings and QXR_DEBUG.
void BeginStart(CosArgsState* pst, CosServicesState* pss, Start* a_pstart) {
  pst->szUniqueName[0] = 0;
  pss->szCallersUniqueName[0] = 0;
  osp::IgnoreBrokenPipe();
  a_pstart->szDefaults = OsServicesDefaultArguments ? OsServicesDefaultArguments : "";
  SStrNcpy(pst->szDefaultArguments, sizeof(pst->szDefaultArguments), a_pstart->szDefaults,
           sizeof(pst->szDefaultArguments) - 1);
  OsServicesReadEarlySettings(false);
  cosservices::ResolveInetFunctions();
  a_pstart->i32DebugEnv = GetEnvLong("QXR_DEBUG", 0);
}

// Who this process is: its unique name, kind and application.
void IdentifyProcess(CosArgsState* pst, const OsServicesEarlySettings* pes, Start* a_pstart) {
  const char* szDefaults = a_pstart->szDefaults;
  char szName[64];
  if (pes->bOverride) {
    Tag(pes->szOverride, "callersuniquename", szName, sizeof(szName));
  } else {
    Tag(szDefaults, "uniquename", szName, sizeof(szName));
  }
  if (szName[0] != 0) SStrNcpy(pst->szUniqueName, sizeof(pst->szUniqueName), szName, sizeof(pst->szUniqueName) - 1);
  char szEntity[32];
  Tag(szDefaults, "entity", szEntity, sizeof(szEntity));
  a_pstart->eKind = KindOf(szEntity);
  OsCfgGetModuleHandle();
  OsCfgGetApplicationPath(a_pstart->szApplication, sizeof(a_pstart->szApplication));
  if (pst->szUniqueName[0] == '*')
    UniqueNameFromPath(a_pstart->szApplication, pst->szUniqueName, sizeof(pst->szUniqueName));
}

// Where and how it logs, and its version.
void ReadLogSettings(const OsServicesEarlySettings* pes, Start* a_pstart) {
  const char* szDefaults = a_pstart->szDefaults;
  char* szLogFile = a_pstart->szLogFile;
  if (pes->szLogPath[0] != 0) {
    SStrCpy(szLogFile, kPath, pes->szLogPath);
  } else {
    Tag(szDefaults, "logfile", szLogFile, kPath);
  }
  Unwrap(szLogFile);
  char szLevel[32];
  if (pes->szLogLevel[0] != 0) {
    SStrCpy(szLevel, sizeof(szLevel), pes->szLogLevel);
  } else {
    Tag(szDefaults, "loglevel", szLevel, sizeof(szLevel));
  }
  a_pstart->i32Mask = a_pstart->i32DebugEnv | static_cast<int32_t>(std::strtol(szLevel, nullptr, 10));
  Tag(szDefaults, "logfilter", a_pstart->szFilter, sizeof(a_pstart->szFilter));
  Unwrap(a_pstart->szFilter);
  char szForce[16];
  Tag(szDefaults, "forcesetaccess", szForce, sizeof(szForce));
  a_pstart->bForceSetAccess = std::strcmp(szForce, "true") == 0;
  ReadVersion(szDefaults, a_pstart->szApplication, a_pstart->aszVersion);
}

// Only a memory manager made here is deleted by shut-down.
void MakeMemoryManagerIfNone(CosServicesState* pss) {
  if (g_posmem == nullptr) {
    pss->posmemOwn = new (std::nothrow) COsMem(OS_MEMMETHOD_GLOBALALLOC, true);
  }
}

// A utility without inherited arguments works out its log folder before
// any store exists and publishes the arguments its children inherit.
EOSSTS PublishUtilityArguments(const Start& a_start, char* a_szLogFile, size_t a_sizeLogFile, char* a_szModel,
                               size_t a_sizeModel) {
  char szFolderModel[kPath];
  if (OsCfgGetStartupFolders(a_start.szApplication, "", a_szLogFile, a_sizeLogFile, szFolderModel,
                             sizeof(szFolderModel), nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0) != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "SetDirectories failed...");
    return OS_STS_FAIL;
  }
  if (a_szModel[0] == 0) SStrNcpy(a_szModel, a_sizeModel, szFolderModel, a_sizeModel - 1);
  if (a_szModel[0] != 0) PathAppend(a_szLogFile, a_sizeLogFile, a_szModel);
  PathAppend(a_szLogFile, a_sizeLogFile, "vuzo");
  PathAppend(a_szLogFile, a_sizeLogFile, "log");
  OsServicesBuildArguments(a_szLogFile, a_szModel, "0", nullptr, nullptr, nullptr, nullptr, false, false);
  OsServicesPublishArguments(true);
  OsServicesPublishArguments(false);
  return OS_STS_SUCCESS;
}

// A utility's log file, log level, inherited root and caller from the
// arguments it inherited (or published itself).
EOSSTS SetUpUtility(CosArgsState* pst, CosServicesState* pss, const OsServicesEarlySettings* pes, Start* a_pstart) {
  char* szLogFile = a_pstart->szLogFile;
  char szModel[64] = "";
  SStrCpy(szModel, sizeof(szModel), pes->szModelName);
  if (pst->szArguments[0] == 0 && !pes->bOverride &&
      PublishUtilityArguments(*a_pstart, szLogFile, kPath, szModel, sizeof(szModel)) != OS_STS_SUCCESS) {
    return OS_STS_FAIL;
  }
  if (pst->szArguments[0] != 0) {
    if (szLogFile[0] == 0) {
      char szLogPath[kPath];
      Tag(pst->szArguments, "logpath", szLogPath, sizeof(szLogPath));
      SStrNcpy(szLogFile, kPath, szLogPath, kPath - 1);
    }
    if (!pes->bOverride && pes->szOverrideFolderName[0] != 0 && pes->szCallersUniqueName[0] != 0) {
      PathAppend(szLogFile, kPath, pes->szCallersUniqueName);
    }
    UniqueLogFile(szLogFile, pst->szUniqueName, szModel);
  } else if (szLogFile[0] != 0 && !IsNoFile(szLogFile)) {
    UniqueLogFile(szLogFile, pst->szUniqueName, szModel);
  } else {
    szLogFile[0] = 0;
  }
  const char* szLevelTag = std::strstr(pst->szArguments, "<loglevel>");
  if (a_pstart->i32Mask == 0 && szLevelTag != nullptr) {
    a_pstart->i32Mask = static_cast<int32_t>(std::strtol(szLevelTag + 10, nullptr, 10));
  }
  Tag(pst->szArguments, "rootpath", pst->szInheritedRootPath, sizeof(pst->szInheritedRootPath));
  if (std::strcmp(pst->szInheritedRootPath, "(null)") == 0) pst->szInheritedRootPath[0] = 0;
  Tag(pst->szArguments, "callersuniquename", pss->szCallersUniqueName, sizeof(pss->szCallersUniqueName));
  return OS_STS_SUCCESS;
}

// An application, driver or library starts from no inherited arguments; a
// utility takes them up.
EOSSTS SetUpByProcessKind(CosArgsState* pst, CosServicesState* pss, const OsServicesEarlySettings* pes,
                          Start* a_pstart) {
  switch (a_pstart->eKind) {
    case OS_CFGENTITY_APPLICATION:
    case OS_CFGENTITY_DRIVER:
    case OS_CFGENTITY_DLL: std::memset(pst->szArguments, 0, sizeof(pst->szArguments)); break;
    case OS_CFGENTITY_UTILITY:
    case OS_CFGENTITY_APPUTILITY: return SetUpUtility(pst, pss, pes, a_pstart);
    default: break;
  }
  return OS_STS_SUCCESS;
}

// The security descriptors, the log, the configuration store and the locale.
void CreateSingletons(CosArgsState* pst, const OsServicesEarlySettings* pes, const char* a_szArguments,
                      Start* a_pstart) {
  OsCfgCreateSecurityDescriptors();
  COsLog* poslog =
      new (std::nothrow) COsLog(pst->szUniqueName, a_pstart->szLogFile, a_pstart->i32Mask, a_pstart->szFilter);
  g_poslog = poslog;
  OsMemNew(COsCfg, pst->szUniqueName, a_pstart->eKind, a_szArguments, a_pstart->aszVersion, a_pstart->bForceSetAccess,
           pes->szDrvletApp);
  OsMemNew(COsLocale);
}

// The debug flag a log mask implies, the configuration dump of a debug
// session, the arguments for children and the forced thread affinity.
void ConfigureSession(CosArgsState* pst, const Start& a_start) {
  if (g_poscfg != nullptr && std::strcmp(CfgMain(OS_CFGTAG_DEBUG), "0") == 0 && a_start.i32Mask != 0) {
    g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_DEBUG, "1");
  }
  if (g_poslog != nullptr && g_poslog->GetDebug() != 0) {
    if (g_poscfg == nullptr || COsCfgImpl::Of(*g_poscfg) == nullptr) {
      OSLOG(OS_LOG_ALWAYS, "null impl...");
    } else {
      OsCfgDumpConfiguration(g_poscfg, nullptr);
    }
    OSTRACE(OS_LOG_TRACE, "%s before...<%s>", OsServicesGetArgumentsSource(), pst->szArguments);
  }
  BuildForChildren(a_start.eKind);
  OSTRACE(OS_LOG_TRACE, "%s after...<%s>", OsServicesGetArgumentsSource(), pst->szArguments);
  if (g_poscfg != nullptr) {
    const int32_t i32Affinity = static_cast<int32_t>(std::strtol(CfgMain(OS_CFGTAG_FORCETHREADAFFINITY), nullptr, 0));
    if (i32Affinity != 0) {
      OSTRACE(OS_LOG_TRACE, "ForceThreadAffinity set to %d...", i32Affinity);
      OsThreadSetProcessAffinity(static_cast<uint64_t>(static_cast<int64_t>(i32Affinity)));
    }
  }
}

// The session's log folder, read before the store goes.
void ReadLogDirectory(char* a_szLogDirectory, size_t a_sizeLogDirectory) {
  if (g_poscfg == nullptr) return;
  if (COsCfgImpl::Of(*g_poscfg) == nullptr) {
    OSLOG(OS_LOG_ALWAYS, "null impl...");
  } else if (SStrCpy(a_szLogDirectory, a_sizeLogDirectory, CfgMain(OS_CFGTAG_LOGDIRECTORY)) != 0) {
    a_szLogDirectory[0] = 0;
  }
}

// The arguments, files in use, sockets, processes, USB and resource caches.
void StopSubsystems() {
  OsServicesClearArguments(OS_CLEARARGUMENTS_ALL);
  cosservices::FilesInUseStop();
  cosservices::StaticCleanupSockets();
  OsProcessCleanup();
  OsUsbTerminateStatic();
  OsUsbEnumUnload();
  OsResourceFreeFooterCache();
}

// The locale, the store, the memory manager start-up made, then the log:
// the log outlives everything else.
void DeleteSingletons(CosServicesState* pss, bool a_bLogging) {
  COsLocale* poslocale = g_poslocale;
  g_poslocale = nullptr;
  OsMemDelete(poslocale);
  COsCfg* poscfg = g_poscfg;
  g_poscfg = nullptr;
  OsMemDelete(poscfg);
  if (pss->posmemOwn != nullptr) {
    if (g_posmem == pss->posmemOwn) g_posmem = nullptr;
    delete pss->posmemOwn;
    pss->posmemOwn = nullptr;
  }
  COsLog* poslog = g_poslog;
  if (poslog != nullptr) {
    OSTRACE(OS_LOG_TRACE, "mem>>> addr:%p delete-object", static_cast<void*>(poslog));
    OSTRACE(OS_LOG_TRACE, "mem>>> stack:%llu", static_cast<unsigned long long>(OsLogGetStackUse()));
    if (a_bLogging) OsLogProcessMemory();
    OSTRACE(OS_LOG_LIFECYCLE, "### OsServicesStop...");
    g_poslog = nullptr;
    delete poslog;
  }
}

// A session that made its log folder and did not log removes it: the
// "log.<stamp>" folder, or the one above a folder of another name.
void RemoveUnusedLogFolder(char* a_szLogDirectory) {
  OsLogSetState(OS_LOGSTATE_OFF);
  char* szName = nullptr;
  uint32_t u32Folder = 0;
  OsFilePathSplit(a_szLogDirectory, &u32Folder, &szName);
  if (szName != nullptr && cosstring::CompareNoCaseN(szName, "log.", 4) != 0 && u32Folder > 0) {
    a_szLogDirectory[u32Folder] = 0;
    OsFilePathSplit(a_szLogDirectory, &u32Folder, &szName);
  }
  if (szName != nullptr && cosstring::CompareNoCaseN(szName, "log.", 4) == 0) {
    // The tree walk allocates, and the memory manager is gone by now: a
    // short-lived one serves it and leaves the slot as it found it.
    COsMem* posmemWalk = g_posmem == nullptr ? new (std::nothrow) COsMem(OS_MEMMETHOD_MALLOC, true) : nullptr;
    OsFileDeleteTree(a_szLogDirectory, false);
    delete posmemWalk;
  }
}

// The override variable, the security descriptors, the session's names,
// arguments and profile cache.
void ForgetSession(CosArgsState* pst, CosServicesState* pss) {
  SetEnv("QXR_OVERRIDEINI", nullptr);
  OsCfgFreeSecurityDescriptors();
  // The owns-log-folder flag stays: it tells what this process received, and
  // the early settings are not read again, so a later session still removes
  // the folder it made.
  pst->szUniqueName[0] = 0;
  pss->szCallersUniqueName[0] = 0;
  OsServicesClearArguments(OS_CLEARARGUMENTS_TEXT);
  OsCfgProfileClear();
}

}  // namespace

EOSSTS OsServicesStart(const char* a_szArguments) {
  CosArgsState* pst = cosargs::GetState();
  CosServicesState* pss = &s_cosservicesstate;
  const OsServicesEarlySettings* pes = OsServicesGetEarlySettings();

  Start start;
  BeginStart(pst, pss, &start);
  IdentifyProcess(pst, pes, &start);
  ReadLogSettings(pes, &start);
  MakeMemoryManagerIfNone(pss);
  if (SetUpByProcessKind(pst, pss, pes, &start) != OS_STS_SUCCESS) return OS_STS_FAIL;
  CreateSingletons(pst, pes, a_szArguments, &start);
  ConfigureSession(pst, start);
  if (g_posmem == nullptr) return OS_STS_FAIL;
  g_posmem->GlobalsCreate();
  return OS_STS_SUCCESS;
}

void OsServicesInterfaceOpen(const char* a_szTask, bool a_bFlag) {
  cosservices::InterfaceOpen(a_szTask, a_bFlag, &s_cosservicesstate.bRepublishPending);
}

void OsServicesStop() {
  CosArgsState* pst = cosargs::GetState();
  CosServicesState* pss = &s_cosservicesstate;

  if (g_poscfg != nullptr && COsCfgImpl::Of(*g_poscfg) != nullptr) g_poscfg->ManageLogDirectoriesStop();
  if (g_posmem != nullptr) g_posmem->GlobalsDestroy();
  const bool bLogging = g_poslog != nullptr && g_poslog->GetDebug() != 0;
  char szLogDirectory[kPath] = "";
  ReadLogDirectory(szLogDirectory, sizeof(szLogDirectory));
  StopSubsystems();
  DeleteSingletons(pss, bLogging);
  OsCfgFreeSystemInfo();
  cosservices::SoundStop();
  OsCfgReleaseLogLock();
  if (pst->early.bOwnsLogFolder && !bLogging && szLogDirectory[0] != 0 && OsFileExists(szLogDirectory)) {
    RemoveUnusedLogFolder(szLogDirectory);
  }
  ForgetSession(pst, pss);
}
