#include "internal/services/cosservices_interface.h"


#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "internal/cfg/cosargs_state.h"
#include "internal/cfg/coscfg_impl.h"
#include "internal/cfg/coscfg_seams.h"
#include "internal/core/cosimpl.h"
#include "internal/core/cosstring_case.h"
#include "os_cosargs.h"
#include "os_coscfgdirs.h"
#include "os_cosfileops.h"
#include "os_coslog.h"
#include "os_cosstring.h"
#include "os_costime.h"
#include "os_cosxmltext.h"
#include "osp_file.h"

namespace {

constexpr size_t kPath = kCfgPathSize;
constexpr size_t kNameWidth = 64;
constexpr size_t kUserWidth = 256;

// The value of one element of the task; "" when missing or empty.
std::string TaskValue(const char* a_szTask, const char* a_szName) {
  const std::string strOpen = std::string("<") + a_szName + ">";
  const std::string strClose = std::string("</") + a_szName + ">";
  std::vector<char> vch(std::strlen(a_szTask) + 1);
  if (!OsXmlGetTagData(a_szTask, strOpen.c_str(), strClose.c_str(), vch.data(), vch.size(), 1, 0)) return "";
  return vch.data();
}

// A name that becomes a folder of the session path: one component that
// fits its field, or nothing.
bool NameFits(const std::string& a_str, size_t a_sizeWidth) {
  return a_str.size() < a_sizeWidth && OsCfgIsValidUserName(a_str.c_str());
}

struct Folders {
  char szRoot[kPath];
  char szLegacy[kPath];
  char szCompany[kPath];
};

// The folders-only computation for the caller, with the brand's short name.
bool CallerFolders(const char* a_szCaller, Folders* a_pfolders) {
  COsCfgImpl* pimpl = cosimpl::New<COsCfgImpl>(__FILE__, __LINE__, "COsCfgImpl", a_szCaller, OS_CFGENTITY_UTILITY);
  if (pimpl == nullptr) return false;
  bool bOk = false;
  if (pimpl->Data() != nullptr) {
    coscfg::SetBrand(pimpl->Data());
    char szApplication[kPath];
    OsCfgGetApplicationPath(szApplication, sizeof(szApplication));
    bOk = OsCfgGetStartupFolders(szApplication, pimpl->Data()->m_szCompanyNameShort, a_pfolders->szRoot, kPath, nullptr,
                                 0, a_pfolders->szCompany, kPath, nullptr, 0, a_pfolders->szLegacy, kPath, nullptr,
                                 0) == OS_STS_SUCCESS;
  }
  cosimpl::Delete(pimpl, __FILE__, __LINE__);
  return bOk;
}

// "debug=<n>" near the start of the caller's const.ini; false when the file
// does not open.
bool ConstIniLevel(const char* a_szFile, int32_t* a_pi32Level) {
  osp::File file;
  if (!osp::FileCreate(&file, a_szFile, osp::kGenericRead, osp::kShareRead | osp::kShareWrite, osp::kOpenExisting, 0,
                       0)) {
    return false;
  }
  char sz[128] = {};
  size_t sizeRead = 0;
  if (!osp::FileRead(&file, sz, sizeof(sz) - 1, &sizeRead)) sizeRead = 0;
  osp::FileClose(&file);
  sz[sizeRead] = 0;
  cosstring::LowerAscii(sz);
  const char* szDebug = std::strstr(sz, "debug=");
  if (szDebug != nullptr) {
    const long lLevel = std::strtol(szDebug + 6, nullptr, 10);
    if (lLevel != 0) *a_pi32Level = static_cast<int32_t>(lLevel);
  }
  return true;
}

}  // namespace

namespace cosservices {

void InterfaceOpen(const char* a_szTask, bool a_bFlag, bool* a_pbRepublishPending) {
  // Only an interface-open task changes the session.
  if (a_szTask == nullptr || std::strstr(a_szTask, "<interfaceopen>") == nullptr) return;
  OsServicesReadEarlySettings(a_bFlag);
  CosArgsState* pst = cosargs::GetState();
  const OsServicesEarlySettings* pes = OsServicesGetEarlySettings();

  // Names from the task become folders: anything but one plain component
  // would climb out of the tree or into another user's, so such a task
  // changes nothing.
  std::string strCaller =
      pes->szCallersUniqueName[0] != 0 ? pes->szCallersUniqueName : TaskValue(a_szTask, "callername");
  if (strCaller.empty()) strCaller = "vuzo";
  const std::string strUser = TaskValue(a_szTask, "username");
  if (!NameFits(strCaller, kNameWidth) || (!strUser.empty() && !NameFits(strUser, kUserWidth))) {
    OSLOG(OS_LOG_ERROR, "cfg>>> interface open refused: caller or user name is not one folder name...");
    return;
  }

  // A process that received its parent's settings keeps its session
  // unless told otherwise.
  if (!pes->bOwnsLogFolder) {
    if (cosstring::CompareNoCase(TaskValue(a_szTask, "inherit").c_str(), "false") != 0) return;
    OsServicesClearArguments(OS_CLEARARGUMENTS_THREAD);
  }

  // The caller's name, log level, access and user from the task.
  SStrNcpy(pst->szUniqueName, sizeof(pst->szUniqueName), strCaller.c_str(), sizeof(pst->szUniqueName) - 1);
  const std::string strLogging = TaskValue(a_szTask, "logging");
  const std::string strLevel = TaskValue(a_szTask, "logginglevel");
  const bool bOff = cosstring::CompareNoCase(strLogging.c_str(), "off") == 0;
  int32_t i32Level = cosstring::CompareNoCase(strLogging.c_str(), "on") == 0 ? 1 : 0;
  if (!bOff && !strLevel.empty()) i32Level = static_cast<int32_t>(std::strtol(strLevel.c_str(), nullptr, 10));
  const bool bForceSetAccess = TaskValue(a_szTask, "forcesetaccess") == "true";
  if (!strUser.empty()) OsCfgSetTaskUserName(strUser.c_str());

  // The caller's folders; its company folder is never the bare brand.
  Folders folders{};
  if (!CallerFolders(strCaller.c_str(), &folders)) return;
  if (folders.szCompany[0] == 0 || cosstring::CompareNoCase(folders.szCompany, "vorel") == 0) {
    SStrCpy(folders.szCompany, sizeof(folders.szCompany), "qxr_vorel");
  }

  // The session folder, <root>[/<company>][/<model>][/<override>]/<caller>/log.<stamp>.
  OsTimeRecord ostimerecord;
  uint64_t u64Us = 0;
  char szStamp[32] = "";
  OsTimeGetUtc(&ostimerecord, &u64Us);
  OsTimeToStringUs(&ostimerecord, u64Us, szStamp, sizeof(szStamp));
  char szSession[kPath];
  bool bFits = SStrCpy(szSession, sizeof(szSession), folders.szRoot) == 0;
  if (bFits && StrIstr(folders.szRoot, folders.szCompany) == nullptr) {
    bFits = PathAppend(szSession, sizeof(szSession), folders.szCompany) == OS_STS_SUCCESS;
  }
  if (bFits && pes->szModelFolder[0] != 0) {
    bFits = PathAppend(szSession, sizeof(szSession), pes->szModelFolder) == OS_STS_SUCCESS;
  }
  if (bFits && pes->szOverrideFolderName[0] != 0) {
    bFits = PathAppend(szSession, sizeof(szSession), pes->szOverrideFolderName) == OS_STS_SUCCESS;
  }
  if (bFits) bFits = PathAppend(szSession, sizeof(szSession), strCaller.c_str()) == OS_STS_SUCCESS;
  if (!bFits) {
    OSLOG(OS_LOG_ERROR, "cfg>>> session folder too long...<%s>", folders.szRoot);
    return;
  }
  if (!OsFileExists(szSession)) OsFileCreateDirectory(szSession, nullptr);
  char szConstIni[kPath];
  if (OsCfgGetConstIniPath(szConstIni, sizeof(szConstIni), szSession) != OS_STS_SUCCESS) szConstIni[0] = 0;
  char szLogFolder[kPath];
  if (SStrPrintf(szLogFolder, sizeof(szLogFolder), "%s/log.%s", szSession, szStamp) < 0) {
    OSLOG(OS_LOG_ERROR, "cfg>>> session folder too long...<%s>", szSession);
    return;
  }

  // The caller's own const.ini may raise the level.
  if (!pes->bOverride) *a_pbRepublishPending = true;
  if (szConstIni[0] != 0 && ConstIniLevel(szConstIni, &i32Level)) *a_pbRepublishPending = false;

  // The arguments children inherit, published.
  char szLevel[16];
  SStrPrintf(szLevel, sizeof(szLevel), "%d", static_cast<int>(i32Level));
  OsServicesBuildArguments(szLogFolder, pes->szModelFolder, szLevel, nullptr, folders.szRoot, folders.szLegacy,
                           pes->szDrvletApp, true, bForceSetAccess);
  OsServicesPublishArguments(a_bFlag);
  OsServicesPublishArguments(false);
}

}  // namespace cosservices
