// Filling the store: defaults, const.ini overrides, folders, program detection.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "internal/cfg/coscfg_detect.h"
#include "internal/cfg/coscfg_impl.h"
#include "internal/cfg/coscfg_seams.h"
#include "internal/cfg/coscfg_tags.h"
#include "os_cosfile.h"
#include "os_cosfileops.h"
#include "os_cosglobals.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "osp_env.h"

namespace {

char s_szZaraRodorVersion[33];

// Base 0 lets a value carry its own base: "0x10" gives 16, "010" gives 8 and "10" gives 10. Text
// that does not start with a number gives 0.
long ToLong(const char* a_sz) { return std::strtol(a_sz, OsCfgGetEndPointer(), 0); }

void ToForwardSlashes(char* a_sz) {
  for (; *a_sz; ++a_sz) {
    if (*a_sz == '\\') *a_sz = '/';
  }
}

}  // namespace

void COsCfgImpl::SetDefaults() {
  OsCfgData* p = m_poscfgdata;
  if (p == nullptr) {
    return;
  }
  // A pass of an earlier run must not read the tags while they are reset.
  ManageLogDirectoriesStop();
  coscfg::LoadSystemInformation();
  coscfg::SetBrand(p);
  if (coscfg::SetDirectories(p) != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "SetDirectories failed...");
    return;
  }
  OSTRACE(OS_LOG_TRACE, "Setting configuration defaults...");

  std::memset(p->OsCfgValueTable, 0, sizeof(p->OsCfgValueTable));
  std::memset(p->m_szFileData, 0, sizeof(p->m_szFileData));
  std::memset(p->m_szFileDataLegacy, 0, sizeof(p->m_szFileDataLegacy));

  for (size_t i = 0; i < coscfg::s_sizeCfgTagDefaults; ++i) {
    const coscfg::CfgTagDefault& d = coscfg::s_acfgtagdefault[i];
    p->OsCfgValueTable[d.i32Section][d.i32Tag] = d.szDefault;
  }
  const char*(*ppsz)[OS_CFG_TAGS] = p->OsCfgValueTable;
  ppsz[OS_CFGSECTION_MAIN][OS_CFGTAG_DEBUG] = p->m_szLogDebug;
  ppsz[OS_CFGSECTION_MAIN][OS_CFGTAG_DEBUGFILTER] = p->m_szLogFilter;
  ppsz[OS_CFGSECTION_MAIN][OS_CFGTAG_DEBUGDISPLAYLENGTH] = p->m_szDebugDisplayLength;
  // Relies on the seven version tags having consecutive numbers, in the order of m_aszVersion.
  for (int i = 0; i < 7; ++i) {
    ppsz[OS_CFGSECTION_MAIN][OS_CFGTAG_VERSION_MAJORNUM + i] = p->m_aszVersion[i];
  }
  ppsz[OS_CFGSECTION_MAIN][OS_CFGTAG_UITIMEOUT] = p->m_szUiTimeout;
  ppsz[OS_CFGSECTION_MAIN][OS_CFGTAG_FORCESOCKETMONITORTIMEOUT] = p->m_szForceSocketMonitorTimeout;
  ppsz[OS_CFGSECTION_MAIN][OS_CFGTAG_FORCEUSBMONITORTIMEOUT] = p->m_szForceUsbMonitorTimeout;

  // Taken before const.ini is read, so that a version changed by the file can be noticed
  // afterwards.
  const long lMajor = ToLong(ppsz[OS_CFGSECTION_MAIN][OS_CFGTAG_VERSION_MAJORNUM]);
  const long lMinor = ToLong(ppsz[OS_CFGSECTION_MAIN][OS_CFGTAG_VERSION_MINORNUM]);

  // The shared file is read second, so its value wins for a tag that both files set. Each file has
  // its own buffer because stored values keep pointing into it. A missing file just leaves the
  // defaults.
  if (coscfg::UseUsersFolder()) {
    ReadConstIni(p->m_szLegacyConfigFilenameConstIni, p->m_szFileDataLegacy);
  }
  ReadConstIni(p->m_szSharedConfigFilenameConstIni, p->m_szFileData);
  OSTRACE(OS_LOG_TRACE, "Done setting configuration defaults...");

  if (ToLong(Get(OS_CFGSECTION_MAIN, OS_CFGTAG_VERSION_MAJORNUM)) != lMajor ||
      ToLong(Get(OS_CFGSECTION_MAIN, OS_CFGTAG_VERSION_MINORNUM)) != lMinor) {
    p->m_bVersionOverridden = true;
  }

  // One override serves both desktop fields. It has to be copied here because the folder list
  // below points the slots at the fields, whatever const.ini put there.
  const char* szDesktop = Get(OS_CFGSECTION_MAIN, OS_CFGTAG_DESKTOPDIRECTORY);
  if (szDesktop[0] != 0) {
    // The value may point into a const.ini buffer: copy through scratch first.
    SStrCpy(p->m_szTmp, sizeof(p->m_szTmp), szDesktop);
    SStrCpy(p->m_szDesktopDirectory, sizeof(p->m_szDesktopDirectory), p->m_szTmp);
    SStrCpy(p->m_szSharedDesktopDirectory, sizeof(p->m_szSharedDesktopDirectory), p->m_szTmp);
  }
  if (p->m_szModelDirectoryReal[0] == 0) {
    SStrCpy(p->m_szModelDirectoryReal, sizeof(p->m_szModelDirectoryReal), p->m_szModelDirectory);
  }

  // Applied after const.ini, so a file's value for one of these tags gives way to the field. A
  // null library name becomes an empty text to keep its slot from being null.
  struct {
    int32_t i32Tag;
    const char* sz;
  } aFolders[] = {
      {281, p->m_szMainProgram},
      {16, p->m_szLogDirectory},
      {1, p->m_szHomeDirectory},
      {2, p->m_szProgramFileName},
      {3, p->m_szRootCommonDirectory},
      {4, p->m_szSharedRootCommonDirectory},
      {5, p->m_szLegacyRootCommonDirectory},
      {6, p->m_szUserRootCommonDirectory},
      {7, p->m_szCommonDirectory},
      {10, p->m_szUserDirectory},
      {23, p->m_szSharedDeviceDirectory},
      {24, p->m_szLegacyDeviceDirectory},
      {12, p->m_szRootWriteableDirectory},
      {13, p->m_szSharedRootWriteableDirectory},
      {14, p->m_szLegacyRootWriteableDirectory},
      {15, p->m_szUserRootWriteableDirectory},
      {17, p->m_szRootModelDirectory},
      {18, p->m_szSharedRootModelDirectory},
      {19, p->m_szLegacyRootModelDirectory},
      {20, p->m_szUserRootModelDirectory},
      {21, p->m_szLegacyUsernameDirectory},
      {25, p->m_szModelDirectory},
      {26, p->m_szModelDirectoryReal},
      {27, p->m_szMultimediaDirectory},
      {29, p->m_szLibraryName ? p->m_szLibraryName : ""},
      {30, p->m_szLibraryPath},
      {31, p->m_szSystemDirectory},
      {32, p->m_szTmpDirectory},
      {8, p->m_szDesktopDirectory},
      {9, p->m_szSharedDesktopDirectory},
      {28, p->m_szLocalLowDirectory},
      {22, p->m_szUsername},
  };
  for (const auto& f : aFolders) {
    ppsz[OS_CFGSECTION_MAIN][f.i32Tag] = f.sz;
  }

  if (g_poslog != nullptr) {
    // The bits are joined, so the configuration can add to the log's current mask but not clear
    // it: 0x1 from the table and 0x4 in the log give 0x5.
    const int32_t i32Debug = int32_t(ToLong(Get(OS_CFGSECTION_MAIN, OS_CFGTAG_DEBUG))) | int32_t(g_poslog->GetDebug());
    g_poslog->Reconfigure(p->m_szLogFilename[0] ? p->m_szLogFilename : nullptr, i32Debug,
                          Get(OS_CFGSECTION_MAIN, OS_CFGTAG_DEBUGFILTER), nullptr);
  }

  struct {
    int32_t i32Tag;
    const char* sz;
  } aBrand[] = {
      {297, p->m_szCompanyName},
      {298, p->m_szCompanyNameShort},
      {299, p->m_szCopyright},
      {300, p->m_szProductFamily},
      {301, p->m_szProductName},
      {302, p->m_szUrlCompany},
      {303, p->m_szUrlSupport},
      {304, p->m_szUrlSupportModel},
      {305, p->m_szMacMfgIdentity},
      {306, p->m_szServiceName},
      {307, p->m_szDefaultLanguageOnNoMatch},
      {308, p->m_szSupportedLanguages},
      {309, p->m_szQimTitle},
  };
  for (const auto& b : aBrand) {
    // An empty brand field is skipped, which leaves a default or const.ini value in place.
    if (b.sz[0] != 0) {
      ppsz[OS_CFGSECTION_BRAND][b.i32Tag] = b.sz;
    }
  }
  if (p->m_szCompanyName[0] != 0) {
    ppsz[OS_CFGSECTION_MAIN][OS_CFGTAG_MANUFACTURER] = p->m_szCompanyName;
  }

  ppsz[OS_CFGSECTION_MAIN][OS_CFGTAG_QXR_LOG] = p->m_szLogFilename;
  PathAppend(p->m_szFwDirectory, sizeof(p->m_szFwDirectory), "");
  PathAppend(p->m_szVexilDirectory, sizeof(p->m_szVexilDirectory), "");
  PathAppend(p->m_szUiDirectory, sizeof(p->m_szUiDirectory), "");
  if (p->m_eoscfgentity == OS_CFGENTITY_DRIVER && Get(OS_CFGSECTION_MAIN, OS_CFGTAG_VEXIL_LOGPATH)[0] == 0) {
    ppsz[OS_CFGSECTION_MAIN][OS_CFGTAG_VEXIL_LOGPATH] = p->m_szVexilDirectory;
  }
  ppsz[OS_CFGSECTION_MAIN][OS_CFGTAG_OSNAME] = coscfg::OsNameText();
  ppsz[OS_CFGSECTION_MAIN][OS_CFGTAG_CONST_INI] = p->m_szConfigFilenameConstIni;
  ppsz[OS_CFGSECTION_MAIN][OS_CFGTAG_CONST_INI_SHARED] = p->m_szSharedConfigFilenameConstIni;

  // A version that reads as zero is taken from the environment, or becomes "00000000" when that
  // has none. The buffer is static because the slot keeps its address.
  if (ToLong(Get(OS_CFGSECTION_MAIN, OS_CFGTAG_ZARARODORVERSION)) == 0) {
    if (!coscfg::EnvGet("ZARARODOR_VERSION", s_szZaraRodorVersion, sizeof(s_szZaraRodorVersion))) {
      SStrCpy(s_szZaraRodorVersion, sizeof(s_szZaraRodorVersion), "00000000");
    }
    ppsz[OS_CFGSECTION_MAIN][OS_CFGTAG_ZARARODORVERSION] = s_szZaraRodorVersion;
  }

  // Detection must follow const.ini, which can name a forced program. The housekeeping stopped at
  // the top starts last, once the tags are set.
  DetectProgram();
  ManageLogDirectoriesStart();
}

// Works out two things separately: the host flag from the real module name, and the application
// flag from m_szApplication, which may be a stored or forced name. A forced name therefore changes
// the second but not the first.
void COsCfgImpl::DetectProgram() {
  OsCfgData* p = m_poscfgdata;
  char szModule[kCfgPathSize];
  coscfg::ProgramFileName(szModule, sizeof(szModule));
  if (p->m_szApplication[0] == 0) {
    SStrCpy(p->m_szApplication, sizeof(p->m_szApplication), szModule);
  }
  ToForwardSlashes(p->m_szApplication);

  const int32_t i32Host = coscfg::CfgDetectHost(szModule);
  if (i32Host != 0) {
    Set(OS_CFGSECTION_MAIN, i32Host, "1");
  }

  const char* szForce = Get(OS_CFGSECTION_MAIN, OS_CFGTAG_FORCEPROGRAMNAME);
  if (szForce[0] != 0) {
    OSTRACE(OS_LOG_TRACE, "Real program is...<%s>", p->m_szApplication);
    SStrCpy(p->m_szTmp, sizeof(p->m_szTmp), szForce);
    SStrCpy(p->m_szApplication, sizeof(p->m_szApplication), p->m_szTmp);
    ToForwardSlashes(p->m_szApplication);
  }
  OSTRACE(OS_LOG_TRACE, "Program is...<%s>", p->m_szApplication);
  Set(OS_CFGSECTION_MAIN, OS_CFGTAG_APPLICATION, p->m_szApplication);

  bool bUnits = false;
  const int32_t i32Flag = coscfg::CfgDetectApplication(p->m_szApplication, &bUnits);
  if (i32Flag != 0) {
    Set(OS_CFGSECTION_MAIN, i32Flag, "1");
    // Runs after const.ini, so for a program marked this way the file's units setting is replaced
    // by "1".
    if (bUnits) {
      SStrCpy(p->m_szUnitsBehavior, sizeof(p->m_szUnitsBehavior), "1");
      Set(OS_CFGSECTION_MAIN, OS_CFGTAG_FORCEUNITSBEHAVIOR, p->m_szUnitsBehavior);
    }
  }
}

// Opened as "file or folder" so that a folder in the way reads as a read
// failure rather than a missing file.
EOSSTS COsCfgImpl::ReadConstIni(const char* a_szFile, char* a_szBuffer) {
  COsFile osfile;
  if (a_szFile == nullptr || a_szFile[0] == 0 ||
      osfile.Open(a_szFile, OS_FILEOPEN_FOLDER, OS_FILEACCESS_READ, OS_FILESHARE_READWRITE) != OS_STS_SUCCESS) {
    return OS_STS_FILE_NOTFOUND;
  }
  uint32_t u32Read = 0;
  // One byte is kept back for the terminator: at most 65535 bytes are read, so u32Read is a valid
  // index below.
  if (osfile.Read(a_szBuffer, uint32_t(kCfgFileDataSize - 1), &u32Read) != OS_STS_SUCCESS) {
    a_szBuffer[0] = 0;
    OSLOG(OS_LOG_ERROR, "ReadFile failed...<%s>", a_szFile);
    return OS_STS_FAIL;
  }
  osfile.Close();
  a_szBuffer[u32Read] = 0;
  ParseConstIni(a_szBuffer);
  return OS_STS_SUCCESS;
}

// Puts terminators into the text and stores pointers to the pieces, so the buffer must not be
// reused while the values are in use. Names are matched without regard to case but with their
// blanks: "Debug =1" looks up "Debug " with the space. Blanks after a value stay part of it.
void COsCfgImpl::ParseConstIni(char* a_szBuffer) {
  OsCfgData* p = m_poscfgdata;
  if (p == nullptr || a_szBuffer == nullptr) {
    return;
  }
  // Zero means no known section. Lines before the first header or under an unknown one are dropped
  // because both ids are zero.
  int32_t i32Section = 0;
  int32_t i32ExternalSection = 0;
  char* sz = a_szBuffer;
  while (*sz != 0) {
    char* szLine = sz;
    while (*sz != 0 && *sz != '\r' && *sz != '\n') ++sz;
    // Steps over one line-end character only; in "\r\n" the second one then forms an empty line,
    // which is skipped below.
    if (*sz != 0) {
      *sz++ = 0;
    }
    if (szLine[0] == 0 || szLine[0] == ';') {
      continue;
    }
    if (szLine[0] == '[') {
      char* szName = szLine + 1;
      char* szEnd = std::strchr(szName, ']');
      if (szEnd != nullptr) {
        *szEnd = 0;
      }
      // A section name can be in the built-in list and in the external one; its lines are then
      // tried against both tag lists.
      i32Section = coscfg::CfgNamedIdFind(coscfg::s_aoscfgnamedidSection, szName);
      i32ExternalSection = p->m_ppszExternalValues ? coscfg::CfgNamedIdFind(p->m_pExternalSections, szName) : 0;
      continue;
    }
    // The first equals sign splits the line, so "Url=a=b" gives the name "Url" and the value
    // "a=b".
    char* szEquals = std::strchr(szLine, '=');
    if (szEquals == nullptr || (i32Section == 0 && i32ExternalSection == 0)) {
      continue;
    }
    *szEquals = 0;
    char* szValue = szEquals + 1;
    while (*szValue == ' ' || *szValue == '\t') ++szValue;
    if (i32Section != 0) {
      const int32_t i32Tag = coscfg::CfgNamedIdFind(coscfg::s_aoscfgnamedidTag, szLine);
      if (i32Tag != 0) {
        Set(i32Section, i32Tag, szValue);
      }
    }
    if (i32ExternalSection != 0) {
      const int32_t i32Tag = coscfg::CfgNamedIdFind(p->m_pExternalTags, szLine);
      if (i32Tag != 0) {
        Set(i32ExternalSection, i32Tag, szValue);
      }
    }
  }
}

// Builds the list in one block, the pairs first and the text they point to behind them, so one
// free releases it all. Each call frees the previous list, even if the new one then fails, so
// pointers from an earlier call must not be kept. Null means no data block, no snapshot or no
// memory.
OsCfgEnvironment* COsCfgImpl::GetEnvironment() {
  OsCfgData* p = m_poscfgdata;
  if (p == nullptr) {
    return nullptr;
  }
  if (p->m_posenvironment != nullptr) {
    OsMemFree(p->m_posenvironment, __FILE__, __LINE__, OS_LOG_MEM, true);
    p->m_posenvironment = nullptr;
  }
  // A copy taken under the environment's lock: a writer in another thread
  // cannot move a string while it is measured and copied.
  std::vector<std::string> vstrEnvironment;
  if (!osp::EnvSnapshot(&vstrEnvironment)) {
    return nullptr;
  }
  constexpr size_t kMaxText = 8192;
  // Starts at one for the closing pair. "A=1" and "BC=2" give 3 pairs and 5 + 6 = 11 text bytes;
  // the 2 added per variable cover the terminator and one spare byte.
  size_t sizePairs = 1;
  size_t sizeText = 0;
  for (const std::string& strVar : vstrEnvironment) {
    sizePairs += 1;
    sizeText += std::min(strVar.size(), kMaxText - 1) + 2;
  }
  const size_t sizeBlock = sizePairs * sizeof(OsCfgEnvironment) + sizeText + 1;
  void* pv = OsMemAlloc(sizeBlock, __FILE__, __LINE__, OS_LOG_MEM, true, "OsCfgEnvironment");
  if (pv == nullptr) {
    OSLOG(OS_LOG_ALWAYS, "allocation failed...");
    return nullptr;
  }
  OsCfgEnvironment* posenv = static_cast<OsCfgEnvironment*>(pv);
  char* szText = reinterpret_cast<char*>(posenv + sizePairs);
  size_t sizePair = 0;
  for (size_t i = 0; i < vstrEnvironment.size() && sizePair + 1 < sizePairs; ++i) {
    const char* szVar = vstrEnvironment[i].c_str();
    // Windows keeps per-drive folders in entries such as "=C:=C:\work", whose name would come out
    // empty here.
    if (szVar[0] == '=' || szVar[0] == 0) {
      continue;
    }
    size_t size = std::min(std::strlen(szVar), kMaxText - 1);
    // Never cut a UTF-8 sequence in two.
    while (size > 0 && size < std::strlen(szVar) && (static_cast<unsigned char>(szVar[size]) & 0xC0) == 0x80) --size;
    std::memcpy(szText, szVar, size);
    szText[size] = 0;
    char* szEquals = std::strchr(szText, '=');
    posenv[sizePair].szName = szText;
    // Name and value share the one copied text, cut at the first equals sign. Without that sign
    // the value points at the terminator and reads as empty.
    if (szEquals != nullptr) {
      *szEquals = 0;
      posenv[sizePair].szValue = szEquals + 1;
    } else {
      posenv[sizePair].szValue = szText + size;
    }
    szText += size + 1;
    ++sizePair;
  }
  // A null name ends the list, as no count is returned.
  posenv[sizePair].szName = nullptr;
  posenv[sizePair].szValue = nullptr;
  p->m_posenvironment = posenv;
  return posenv;
}
