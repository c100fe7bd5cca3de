// The configuration store's implementation and its data block.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os_coscfg.h"
#include "os_cossts.h"

class COsFile;
class COsThread;

constexpr size_t kCfgPathSize = 512;
constexpr size_t kCfgFileDataSize = 65536;

// Allocated in one piece and zero-filled; never reallocated, so every text
// handed out stays where it is while the store lives.
struct OsCfgData {
  const char* OsCfgValueTable[OS_CFG_SECTIONS][OS_CFG_TAGS];

  char m_szSystemDirectory[kCfgPathSize];
  char m_szHomeDirectory[kCfgPathSize];
  char m_szLibraryPath[kCfgPathSize];
  char m_szLegacyRootWriteableDirectory[kCfgPathSize];
  char m_szLegacyRootCommonDirectory[kCfgPathSize];
  char m_szLegacyUsernameDirectory[kCfgPathSize];
  char m_szLegacyRootModelDirectory[kCfgPathSize];
  char m_szLegacyCommonDirectory[kCfgPathSize];
  char m_szLegacyDeviceDirectory[kCfgPathSize];
  char m_szLegacyUserDirectory[kCfgPathSize];
  char m_szUserRootWriteableDirectory[kCfgPathSize];
  char m_szUserRootCommonDirectory[kCfgPathSize];
  char m_szUserRootModelDirectory[kCfgPathSize];
  char m_szSharedRootWriteableDirectory[kCfgPathSize];
  char m_szSharedRootCommonDirectory[kCfgPathSize];
  char m_szSharedRootModelDirectory[kCfgPathSize];
  char m_szSharedCommonDirectory[kCfgPathSize];
  char m_szSharedDeviceDirectory[kCfgPathSize];
  char m_szSharedUserDirectory[kCfgPathSize];
  char m_szRootWriteableDirectory[kCfgPathSize];
  char m_szRootCommonDirectory[kCfgPathSize];
  char m_szRootModelDirectory[kCfgPathSize];
  char m_szCommonDirectory[kCfgPathSize];
  char m_szUserDirectory[kCfgPathSize];
  char m_szDriverDirectory[kCfgPathSize];
  char m_szLogDirectory[kCfgPathSize];
  char m_szFwDirectory[kCfgPathSize];
  char m_szVexilDirectory[kCfgPathSize];
  char m_szUiDirectory[kCfgPathSize];
  char m_szTmpDirectory[kCfgPathSize];
  char m_szConfigFilenameConstIni[kCfgPathSize];
  char m_szSharedConfigFilenameConstIni[kCfgPathSize];
  char m_szLegacyConfigFilenameConstIni[kCfgPathSize];
  char m_szLogFilename[kCfgPathSize];
  char m_szDesktopDirectory[kCfgPathSize];
  char m_szSharedDesktopDirectory[kCfgPathSize];
  char m_szMultimediaDirectory[kCfgPathSize];
  char m_szVirtualizedDirectory[kCfgPathSize];
  char m_szLocalLowDirectory[kCfgPathSize];
  char m_szApplication[kCfgPathSize];
  char m_szMainProgram[kCfgPathSize];

  char m_szFudge[128];
  char m_szRootDirectory[kCfgPathSize];
  char m_szModelDirectory[kCfgPathSize];
  char m_szModelDirectoryReal[kCfgPathSize];
  char m_szProgramFileName[kCfgPathSize];
  const char* m_szLibraryName;
  char m_szLogTimeStamp[kCfgPathSize];
  char m_szUsername[256];
  char m_szTmp[2560];
  char m_szFileData[kCfgFileDataSize];
  char m_szFileDataLegacy[kCfgFileDataSize];
  char m_szUnitsBehavior[10];
  bool m_bForceSetAccess;
  char m_szLogDebug[16];
  char m_szLogFilter[128];
  char m_szDebugDisplayLength[16];
  char m_szForceSocketMonitorTimeout[16];
  char m_szForceUsbMonitorTimeout[16];
  char m_szUiTimeout[16];

  char m_szCompanyName[128];
  char m_szCompanyNameShort[128];
  char m_szCopyright[512];
  char m_szProductFamily[128];
  char m_szProductName[128];
  char m_szUrlCompany[512];
  char m_szUrlSupport[512];
  char m_szUrlSupportModel[512];
  char m_szMacMfgIdentity[512];
  char m_szServiceName[128];
  char m_szDefaultLanguageOnNoMatch[64];
  char m_szSupportedLanguages[512];
  char m_szQimTitle[512];

  COsFile* m_pcosfileLogLock;
  EOSCFGENTITY m_eoscfgentity;
  EOSSTS m_eosstsLogDirectory;
  int32_t m_lExternalSections;
  int32_t m_lExternalTags;
  const OsCfgNamedId* m_pExternalSections;
  const OsCfgNamedId* m_pExternalTags;
  const char** m_ppszExternalValues;
  char m_aszVersion[7][16];
  COsFile* m_pPluginLibrary;  // the plug-in, while its reply is kept
  char* m_szPluginReply;
  void* m_pfnPluginEntry;
  bool m_bVersionOverridden;
  char m_szBrand[2048];
  COsThread* m_poscthreadManageLogDirectories;

  OsCfgEnvironment* m_posenvironment;  // the snapshot of OsCfgGetEnvironment
};

// m_eosstsLogDirectory while the session's log folder is not made yet: a
// value no folder creation returns.
constexpr EOSSTS kLogDirectoryNotMade = static_cast<EOSSTS>(262);

class COsCfgImpl {
 public:
  // The handle's implementation, for the library's other parts; NULL when
  // it could not be made.
  static COsCfgImpl* Of(const COsCfg& a_oscfg) { return a_oscfg.GetImpl(); }

  COsCfgImpl(const char* a_szUniqueName, EOSCFGENTITY a_eoscfgentity);
  ~COsCfgImpl();
  COsCfgImpl(const COsCfgImpl&) = delete;
  COsCfgImpl& operator=(const COsCfgImpl&) = delete;

  OsCfgData* Data() const { return m_poscfgdata; }

  const char* Get(int32_t a_i32Section, int32_t a_i32Tag) const;
  EOSSTS Set(int32_t a_i32Section, int32_t a_i32Tag, const char* a_szValue);
  const char* GetByName(const char* a_szSection, const char* a_szTag) const;
  EOSSTS SetByName(const char* a_szSection, const char* a_szTag, const char* a_szValue);

  // Takes the three table addresses from an arguments text; all three or none.
  void ReadExternalTables(const char* a_szArguments);
  void SetDefaults();
  void ManageLogDirectoriesStop();
  // Starts the housekeeping thread where this process made the session
  // folder and QXR_CLEANLOGFOLDERS allows it; its one pass.
  void ManageLogDirectoriesStart();
  void ManageLogDirectories();

  // OS_STS_SUCCESS; OS_STS_FILE_NOTFOUND when the file cannot be opened;
  // OS_STS_FAIL when it cannot be read. Stored values point into a_szBuffer
  // (kCfgFileDataSize bytes), which must live as long as the store.
  EOSSTS ReadConstIni(const char* a_szFile, char* a_szBuffer);
  // The line handling of ReadConstIni over a text already in the buffer
  // (terminated, at most kCfgFileDataSize - 1 bytes); the text is split in place.
  void ParseConstIni(char* a_szBuffer);

  OsCfgEnvironment* GetEnvironment();
  // The configuration dump of this store (OsCfgDumpConfiguration).
  EOSSTS DumpConfiguration(const char* a_szFolder) const;

 private:
  void DetectProgram();
  bool ResolveByName(const char* a_szSection, const char* a_szTag, int32_t* a_pi32Section, int32_t* a_pi32Tag) const;

  OsCfgData* m_poscfgdata = nullptr;
};
