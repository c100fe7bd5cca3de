/*
 * Hands an <arguments> text from one process to its children and loaded libraries through
 * environment variables, and reads it back on the other side. OsServicesReadEarlySettings runs
 * once, decodes what the parent left and, if no text is held yet, has OsServicesReadArguments
 * search the variables for one. OsServicesBuildArguments composes a new text from the
 * configuration and its arguments, or adopts a finished one, and OsServicesPublishArguments writes
 * the held text out in up to three forms. They share s_cosargsstate, and its spin lock is taken by
 * publishing with true and released by publishing with false, so those two calls belong together.
 */
#include "os_cosargs.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "internal/cfg/cosargs_state.h"
#include "internal/cfg/coscfg_impl.h"
#include "internal/core/cosstring_case.h"
#include "internal/task/cosxmltext_mask.h"
#include "os_coscfg.h"
#include "os_coscfgenv.h"
#include "os_cosencode.h"
#include "os_cosglobals.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cossync.h"
#include "os_costhread.h"
#include "os_cosxmltext.h"
#include "osp_env.h"

namespace {

// The other names in this group start with this one. OsServicesClearArguments relies on that when
// it removes variables by prefix, so a renamed variable has to keep the common start.
constexpr char s_szArgumentsName[] = "QXR_OSSERVICESARGUMENTS";
constexpr char s_szWideName[] = "QXR_OSSERVICESARGUMENTSUNICODE";
constexpr char s_szB64Name[] = "QXR_OSSERVICESARGUMENTSB64";
constexpr char s_szDisabledName[] = "QXR_OSSERVICESARGUMENTSDISABLED";
constexpr char s_szMaskName[] = "QXR_OSSERVICESARGUMENTSMASK";

// The eleven placeholders are filled by position in OsServicesBuildArguments, so a change of order
// here needs the same change there. The paths and the application sit in CDATA sections and may
// hold "&" or "<"; the model and the names do not.
constexpr char s_szFormatModel[] =
    "<arguments>\n\t<rootpath><![CDATA[%s]]></rootpath>\n\t<legacyrootpath><![CDATA[%s]]></legacyrootpath>\n"
    "\t<userrootpath><![CDATA[%s]]></userrootpath>\n\t<logpath><![CDATA[%s]]></logpath>\n"
    "\t<logmodel>%s</logmodel>\n\t<loglevel>%d</loglevel>\n\t<callersuniquename>%s</callersuniquename>\n"
    "\t<overridefoldername>%s</overridefoldername>\n\t<frominterfaceopen>%s</frominterfaceopen>\n"
    "\t<forcesetaccess>%s</forcesetaccess>\n\t<app><![CDATA[%s]]></app>\n</arguments>";
// The same text without the <logmodel> element. OsServicesPublishArguments looks for that missing
// element and puts in the model folder of the early settings when there is one.
constexpr char s_szFormatNoModel[] =
    "<arguments>\n\t<rootpath><![CDATA[%s]]></rootpath>\n\t<legacyrootpath><![CDATA[%s]]></legacyrootpath>\n"
    "\t<userrootpath><![CDATA[%s]]></userrootpath>\n\t<logpath><![CDATA[%s]]></logpath>\n"
    "\t<loglevel>%d</loglevel>\n\t<callersuniquename>%s</callersuniquename>\n"
    "\t<overridefoldername>%s</overridefoldername>\n\t<frominterfaceopen>%s</frominterfaceopen>\n"
    "\t<forcesetaccess>%s</forcesetaccess>\n\t<app><![CDATA[%s]]></app>\n</arguments>";

// A mask of -1 means "not read yet". A zero-filled state would pass for a mask that was already
// read and has no bits set, and then nothing would be published.
CosArgsState s_cosargsstate = [] {
  CosArgsState st{};
  st.i32PublishMask = -1;
  return st;
}();

// The configuration values this component stores; COsCfg::Set keeps the
// pointer, so they live here.
char s_szCfgLogDirectory[512];
char s_szCfgModelDirectory[512];

const char* NonNull(const char* a_sz) { return a_sz != nullptr ? a_sz : ""; }
bool IsEmpty(const char* a_sz) { return a_sz == nullptr || a_sz[0] == 0; }

// "_%llx_%llx" with this process's and this thread's ids.
void ThreadName(char* a_szName, size_t a_sizeName, const char* a_szBase) {
  // The ids are written in hexadecimal: process 6699 and thread 6700 turn
  // "QXR_OSSERVICESARGUMENTS" into "QXR_OSSERVICESARGUMENTS_1a2b_1a2c". Writer and reader both
  // build the name here, so they meet only if their ids are the same.
  SStrPrintf(a_szName, a_sizeName, "%s_%llx_%llx", a_szBase, static_cast<unsigned long long>(OsGetCurrentProcessId()),
             static_cast<unsigned long long>(OsGetCurrentThreadId()));
}

// Both tags are required, so a text that was cut off before its end tag is refused.
bool IsArguments(const char* a_szText) {
  return a_szText[0] != 0 && std::strstr(a_szText, "<arguments>") != nullptr &&
         std::strstr(a_szText, "</arguments>") != nullptr;
}

// The COsCfg constructor sets g_poscfg before its implementation exists, and leaves it set when an
// allocation fails. The pointer alone therefore does not prove that values can be read.
bool HasConfiguration() { return g_poscfg != nullptr && COsCfgImpl::Of(*g_poscfg) != nullptr; }

void LogMasked(const char* a_szFormat, const char* a_szText) {
  if (g_poslog == nullptr) return;
  // Masking goes into a copy, so the text that is handed down keeps its real values and only the
  // log sees the masked ones.
  std::vector<char> vch(std::strlen(a_szText) + 64);
  cosxmltext::MaskSecrets(vch.data(), vch.size(), a_szText);
  OSTRACE(OS_LOG_TRACE, a_szFormat, vch.data());
}

void SetEnvLogged(const char* a_szName, const char* a_szValue, bool a_bWide) {
  // SetEnv logs its own failure with the name and the value.
  if (a_bWide) {
    SetEnvW(a_szName, a_szValue);
  } else {
    SetEnv(a_szName, a_szValue);
  }
}

// A candidate variable into the buffer; true when it holds an arguments text.
bool ReadCandidate(const char* a_szName, char* a_szBuffer, size_t a_sizeBuffer, bool a_bWide, bool a_bBase64) {
  a_szBuffer[0] = 0;
  if (GetEnvIsMissing(a_szName)) return false;
  if (!a_bBase64) {
    // A failed read may have left something in the buffer, so it is emptied again before the
    // candidate is refused.
    if (GetEnv(a_szName, "", a_sizeBuffer, a_szBuffer, a_bWide) != OS_STS_SUCCESS) {
      a_szBuffer[0] = 0;
      return false;
    }
    if (IsArguments(a_szBuffer)) return true;
    a_szBuffer[0] = 0;
    return false;
  }
  // The Base64 form is a third longer than the text it carries: read it into
  // a buffer of its own so that a text which fits the caller's buffer is
  // never refused for the length of its encoding.
  std::vector<char> vchEncoded((a_sizeBuffer / 3 + 2) * 4 + 1);
  // For a 2048-byte buffer the encoded one has (682 + 2) * 4 + 1 = 2737 bytes. The longest text
  // that fits, 2047 bytes, encodes to 2732 characters, which leaves room for the terminator.
  if (GetEnv(a_szName, "", vchEncoded.size(), vchEncoded.data(), false) != OS_STS_SUCCESS) return false;
  std::vector<uint8_t> vu8Decoded(a_sizeBuffer);
  size_t sizeDecoded = 0;
  // One byte of the decode buffer is held back for the terminator that is added below.
  if (OsMemBase64Decode(vu8Decoded.data(), vu8Decoded.size() - 1, &sizeDecoded, vchEncoded.data(),
                        std::strlen(vchEncoded.data())) != OS_STS_SUCCESS ||
      sizeDecoded >= a_sizeBuffer) {
    return false;
  }
  vu8Decoded[sizeDecoded] = 0;
  // A zero byte inside the decoded data would end the text early for the string functions, so such
  // data is refused as a whole.
  if (std::memchr(vu8Decoded.data(), 0, sizeDecoded) != nullptr) return false;
  if (!IsArguments(reinterpret_cast<const char*>(vu8Decoded.data()))) return false;
  // The caller's buffer is written only after every check has passed; until then it stays empty.
  std::memcpy(a_szBuffer, vu8Decoded.data(), sizeDecoded + 1);
  return true;
}

// Decodes a Base64 variable into the work buffer; empty when it is missing
// or not Base64.
bool ReadBase64(const char* a_szName, char* a_szWork, size_t a_sizeWork) {
  a_szWork[0] = 0;
  std::vector<char> vchEncoded(a_sizeWork);
  if (GetEnv(a_szName, "", vchEncoded.size(), vchEncoded.data(), false) != OS_STS_SUCCESS || vchEncoded[0] == 0) {
    return false;
  }
  size_t sizeDecoded = 0;
  // Base64 decodes to about three quarters of its length, so a work buffer as large as the encoded
  // one has room for the result and its terminator.
  if (OsMemBase64Decode(reinterpret_cast<uint8_t*>(a_szWork), a_sizeWork - 1, &sizeDecoded, vchEncoded.data(),
                        std::strlen(vchEncoded.data())) != OS_STS_SUCCESS) {
    a_szWork[0] = 0;
  } else {
    a_szWork[sizeDecoded < a_sizeWork ? sizeDecoded : a_sizeWork - 1] = 0;
  }
  // The result says that the variable was set, not that it could be decoded. After a failed
  // decoding the caller gets true with an empty text, and tag lookups in it find nothing.
  return true;
}

// A value in the source-text wide-literal form _T("...") is unwrapped; "0"
// and "NULL" count as empty.
void CleanAdoptedValue(char* a_szValue, size_t a_sizeValue) {
  // Example: _T("/var/log") loses its first four characters and then the closing quote and
  // bracket, which leaves /var/log. The rest goes through a string of its own because source and
  // target are the same buffer.
  if (std::strncmp(a_szValue, "_T(\"", 4) == 0) {
    std::string str(a_szValue + 4);
    if (str.size() >= 2 && str.compare(str.size() - 2, 2, "\")") == 0) str.resize(str.size() - 2);
    SStrCpy(a_szValue, a_sizeValue, str.c_str());
  }
  // This test comes after the unwrapping, so _T("0") ends up empty just like a bare 0.
  if (std::strcmp(a_szValue, "0") == 0 || cosstring::CompareNoCase(a_szValue, "NULL") == 0) a_szValue[0] = 0;
}

// The value is copied into static storage first because the configuration keeps only the pointer,
// and OsServicesBuildArguments passes in a local array. Without a configuration nothing is stored.
void StoreLogDirectory(const char* a_szValue) {
  if (!HasConfiguration()) return;
  SStrCpy(s_szCfgLogDirectory, sizeof(s_szCfgLogDirectory), a_szValue);
  g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_LOGDIRECTORY, s_szCfgLogDirectory);
}

void StoreModelDirectory(const char* a_szValue) {
  if (HasConfiguration()) g_poscfg->SetModelDirectory(a_szValue);
}

// An empty level leaves the current one alone. Text that does not start with a number is read as
// 0.
void SetLogLevel(const char* a_szLevel) {
  if (g_poslog == nullptr || IsEmpty(a_szLevel)) return;
  g_poslog->SetDebug(static_cast<uint32_t>(std::strtoul(a_szLevel, OsCfgGetEndPointer(), 10)));
}

// Works in two passes, so that mixed separators also collapse: "\opt\/scan" first becomes
// "/opt//scan" and then "/opt/scan". A double separator at the very start is reduced to one as
// well.
void NormaliseSeparators(std::string* a_pstr) {
  for (char& ch : *a_pstr) {
    if (ch == '\\') ch = '/';
  }
  std::string strOut;
  for (char ch : *a_pstr) {
    if (ch == '/' && !strOut.empty() && strOut.back() == '/') continue;
    strOut.push_back(ch);
  }
  *a_pstr = strOut;
}

// A text without a separator is returned whole, and one that ends in a separator gives an empty
// name.
std::string LastComponent(const std::string& a_str) {
  size_t sizeAt = a_str.find_last_of('/');
  return sizeAt == std::string::npos ? a_str : a_str.substr(sizeAt + 1);
}

}  // namespace

// Defined here because the storage behind the value lives here. That storage is one static buffer,
// so a pointer fetched earlier with Get shows the new text after this call.
void COsCfg::SetModelDirectory(const char* a_szModelDirectory) {
  SStrCpy(s_szCfgModelDirectory, sizeof(s_szCfgModelDirectory), a_szModelDirectory);
  Set(OS_CFGSECTION_MAIN, OS_CFGTAG_MODELDIRECTORY, s_szCfgModelDirectory);
}

namespace cosargs {

// Tries two layouts. "/opt/scan500/lib/tool" gives "scan500", the folder above the first "/lib/";
// paths containing "/usr/local/" skip this step.
void ModelNameFromPath(const char* a_szPath, OsServicesEarlySettings* a_pes) {
  std::string strPath(a_szPath);
  if (strPath.find("/usr/local/") == std::string::npos) {
    NormaliseSeparators(&strPath);
    size_t sizeLib = strPath.find("/lib/");
    if (sizeLib != std::string::npos) {
      std::string strName = LastComponent(strPath.substr(0, sizeLib));
      // A name that does not fit into the field with its terminator, that is more than 31
      // characters, is dropped and not cut, since a shortened name would stand for another model.
      if (strName.size() < sizeof(a_pes->szModelName)) {
        SStrCpy(a_pes->szModelName, sizeof(a_pes->szModelName), strName.c_str());
      }
    }
  }
  // The second layout is for driver files and applies only while no name is known. It takes the
  // folder that holds the file: "/usr/local/scan500/driver.ds" gives "scan500".
  if (a_pes->szModelName[0] == 0 && (StrEndsWith(a_szPath, ".ds", true) || StrEndsWith(a_szPath, "wia.dll", true))) {
    std::string strFile(a_szPath);
    NormaliseSeparators(&strFile);
    size_t sizeAt = strFile.find_last_of('/');
    if (sizeAt != std::string::npos) {
      std::string strName = LastComponent(strFile.substr(0, sizeAt));
      if (strName.size() < sizeof(a_pes->szModelName)) {
        SStrCpy(a_pes->szModelName, sizeof(a_pes->szModelName), strName.c_str());
      }
    }
  }
}

// Two equal folder names before "/log." mark the session layout; the log
// root is the folder above the second of them.
void LogRootFromLogPath(OsServicesEarlySettings* a_pes) {
  // Cleared first, so each early return below leaves an empty root, meaning that the path does not
  // have the session layout.
  a_pes->szLogRoot[0] = 0;
  std::string str(a_pes->szLogPath);
  for (char& ch : str) {
    if (ch == '\\') ch = '/';
  }
  size_t sizeLog = str.find("/log.");
  if (sizeLog == std::string::npos) return;
  str.resize(sizeLog);
  size_t sizeAt = str.find_last_of('/');
  if (sizeAt == std::string::npos) return;
  std::string strCut = str.substr(sizeAt + 1);
  str.resize(sizeAt);
  // Example: "/var/log/s1/s1/log.txt" is cut to "/var/log/s1/s1", then split into "/var/log/s1"
  // and "s1". The last component of the first part is "s1" too, so the root is "/var/log/s1". With
  // "/var/log/s1/s2/log.txt" the names differ and the root stays empty.
  if (strCut.empty() || LastComponent(str) != strCut) return;
  SStrCpy(a_pes->szLogRoot, sizeof(a_pes->szLogRoot), str.c_str());
}

CosArgsState* GetState() { return &s_cosargsstate; }

void ResetState() {
  CosArgsState* pst = &s_cosargsstate;
  // The lock word is carried over the reset. Another thread may hold the lock or be waiting for
  // it, and wiping the word would release it behind that thread's back.
  const uint32_t u32Lock = pst->u32Lock;
  *pst = CosArgsState{};
  pst->u32Lock = u32Lock;
  pst->i32PublishMask = -1;
}

}  // namespace cosargs

// This getter and the two after it return pointers into the shared state, so a later read, build
// or reset changes the content behind a pointer that a caller has kept.
const char* OsServicesGetArguments() { return s_cosargsstate.szArguments; }
const char* OsServicesGetArgumentsSource() { return s_cosargsstate.szSource; }
const OsServicesEarlySettings* OsServicesGetEarlySettings() { return &s_cosargsstate.early; }

void OsServicesReadEarlySettings(bool a_bRemove) {
  CosArgsState* pst = &s_cosargsstate;
  OsServicesEarlySettings* pes = &pst->early;
  if (pst->bEarlyDone) return;
  // Set before the work starts, so a further call returns at once whatever this one finds.
  pst->bEarlyDone = true;

  if (GetEnvLong("QXR_SETERRORMODE", 0) != 0) {
    OSTRACE(OS_LOG_TRACE, "The process error mode is not available here...");
  }

  constexpr size_t sizeWork = 8192;
  std::vector<char> vchWork(sizeWork);
  char* szWork = vchWork.data();

  // The driver-let information is read first, and its model folder therefore takes precedence over
  // the one in the override text below.
  if (ReadBase64("QXR_DRVLETINFOB64", szWork, sizeWork)) {
    pes->bDrvlet = true;
    OsXmlGetTagData(szWork, "<modeldir>", "</modeldir>", pes->szModelFolder, sizeof(pes->szModelFolder), 0, 0);
    OsXmlGetTagData(szWork, "<drvletapp>", "</drvletapp>", pes->szDrvletApp, sizeof(pes->szDrvletApp), 0, 0);
  }
  if (ReadBase64("QXR_OSSERVICESOVERRIDEB64", szWork, sizeWork)) {
    pes->bOverride = true;
    // Taken out of the environment once it has been read, so children of this process do not
    // inherit an override that was addressed to this one.
    SetEnv("QXR_OSSERVICESOVERRIDEB64", nullptr);
    OsXmlGetTagData(szWork, "<callersuniquename>", "</callersuniquename>", pes->szCallersUniqueName,
                    sizeof(pes->szCallersUniqueName), 0, 0);
    OsXmlGetTagData(szWork, "<overridefoldername>", "</overridefoldername>", pes->szOverrideFolderName,
                    sizeof(pes->szOverrideFolderName), 0, 0);
    if (pes->szModelFolder[0] == 0) {
      OsXmlGetTagData(szWork, "<modeldir>", "</modeldir>", pes->szModelFolder, sizeof(pes->szModelFolder), 0, 0);
    }
    // Keeps at most 2047 bytes of the text. The tags above are looked up in the full work buffer,
    // so a longer override still gives its values.
    SStrNcpy(pes->szOverride, sizeof(pes->szOverride), szWork, sizeof(pes->szOverride) - 1);
  }

  // A NULL buffer makes the reader fill the shared arguments text directly. A text that is already
  // there, from an earlier build or read, is kept.
  if (pst->szArguments[0] == 0) OsServicesReadArguments(nullptr, 0, a_bRemove);

  char szApplication[512];
  OsCfgGetModuleFileName(g_hmodule, szApplication, sizeof(szApplication), false);

  // No inherited text means that no parent set up a log folder for this process. This has to
  // follow the read above; OsServicesClearArguments later uses the flag to decide about the
  // generic variables.
  pes->bOwnsLogFolder = pst->szArguments[0] == 0;

  if (pst->szArguments[0] != 0) {
    const char* szArgs = pst->szArguments;
    // Here and in the next three steps a value from the arguments text only fills a gap. What the
    // driver-let information or the override has set stays.
    if (pes->szOverrideFolderName[0] == 0) {
      OsXmlGetTagData(szArgs, "<overridefoldername>", "</overridefoldername>", pes->szOverrideFolderName,
                      sizeof(pes->szOverrideFolderName), 0, 0);
    }
    if (pes->szModelFolder[0] == 0) {
      OsXmlGetTagData(szArgs, "<logmodel>", "</logmodel>", pes->szModelFolder, sizeof(pes->szModelFolder), 0, 0);
    }
    if (pes->szLogPath[0] == 0) {
      OsXmlGetTagData(szArgs, "<logpath>", "</logpath>", pes->szLogPath, sizeof(pes->szLogPath), 1, 0);
    }
    if (pes->szLogLevel[0] == 0) {
      OsXmlGetTagData(szArgs, "<loglevel>", "</loglevel>", pes->szLogLevel, sizeof(pes->szLogLevel), 0, 0);
    }
    if (pes->szOverrideFolderName[0] != 0) {
      // The folder name goes back into the text so that children receive the name in force here,
      // even when it came from the override.
      OsXmlSetTagData(pst->szArguments, sizeof(pst->szArguments), "<overridefoldername>", "</overridefoldername>",
                      pes->szOverrideFolderName);
    }
    if (pes->szOverrideFolderName[0] != 0 && pes->szCallersUniqueName[0] != 0) {
      OsXmlSetTagData(pst->szArguments, sizeof(pst->szArguments), "<callersuniquename>", "</callersuniquename>",
                      pes->szCallersUniqueName);
      // The changed text replaces the inherited one in the environment. No child is created at
      // this point, so the lock is released straight away.
      OsServicesPublishArguments(true);
      OsServicesPublishArguments(false);
    } else if (pes->szCallersUniqueName[0] == 0) {
      OsXmlGetTagData(szArgs, "<callersuniquename>", "</callersuniquename>", pes->szCallersUniqueName,
                      sizeof(pes->szCallersUniqueName), 0, 0);
    }
  }

  if (szApplication[0] != 0) cosargs::ModelNameFromPath(szApplication, pes);
  // Name and folder stand in for each other when only one is known. Both fields have 32 bytes, so
  // the copy always fits.
  if (pes->szModelName[0] != 0 && pes->szModelFolder[0] == 0) {
    SStrCpy(pes->szModelFolder, sizeof(pes->szModelFolder), pes->szModelName);
  } else if (pes->szModelFolder[0] != 0 && pes->szModelName[0] == 0) {
    SStrCpy(pes->szModelName, sizeof(pes->szModelName), pes->szModelFolder);
  }
  if (pes->szLogPath[0] != 0) cosargs::LogRootFromLogPath(pes);
}

void OsServicesBuildArguments(const char* a_szLogPath, const char* a_szModel, const char* a_szLevel,
                              const char* a_szAdopted, const char* a_szRootPath, const char* a_szLegacyRootPath,
                              const char* a_szApplication, bool a_bFromInterfaceOpen, bool a_bForceSetAccess) {
  CosArgsState* pst = &s_cosargsstate;
  // Default arguments that switch inheritance off end the call before the text, the configuration
  // or the log level is touched.
  if (std::strstr(pst->szDefaultArguments, "<inherit>false</inherit>") != nullptr) return;

  if (a_szAdopted != nullptr) {
    SStrCpy(pst->szArguments, sizeof(pst->szArguments), a_szAdopted);
    if (pst->szArguments[0] == 0) return;
    char szLogFile[512], szLogModel[512], szLogLevel[512];
    OsXmlGetTagData(pst->szArguments, "<logfile>", "</logfile>", szLogFile, sizeof(szLogFile), 0, 0);
    OsXmlGetTagData(pst->szArguments, "<logmodel>", "</logmodel>", szLogModel, sizeof(szLogModel), 0, 0);
    OsXmlGetTagData(pst->szArguments, "<loglevel>", "</loglevel>", szLogLevel, sizeof(szLogLevel), 0, 0);
    CleanAdoptedValue(szLogFile, sizeof(szLogFile));
    CleanAdoptedValue(szLogModel, sizeof(szLogModel));
    CleanAdoptedValue(szLogLevel, sizeof(szLogLevel));
    // With an adopted text the three arguments act only as switches. If a_szModel is "a" and the
    // text holds <logmodel>scan500</logmodel>, the stored model directory is "scan500".
    if (a_szLogPath != nullptr) StoreLogDirectory(szLogFile);
    if (a_szModel != nullptr) StoreModelDirectory(szLogModel);
    if (a_szLevel != nullptr) SetLogLevel(szLogLevel);
    return;
  }

  const bool bCfg = HasConfiguration();
  if (bCfg) {
    // Stored before the values are read back further down, so the new text already carries this
    // log path and model.
    if (a_szLogPath != nullptr) StoreLogDirectory(a_szLogPath);
    if (a_szModel != nullptr) StoreModelDirectory(a_szModel);
  }
  // Has to come before GetDebug below, which then reports the new level for the text.
  if (a_szLevel != nullptr) SetLogLevel(a_szLevel);

  const char* szApplication = a_szApplication;
  // The application comes from the argument, else from the configuration; without a configuration
  // the driver-let application is used.
  if (IsEmpty(szApplication)) {
    szApplication = bCfg ? g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_APPLICATION) : nullptr;
    if (szApplication == nullptr) szApplication = pst->early.szDrvletApp;
  }
  int32_t i32Level = 0;
  if (g_poslog != nullptr) {
    i32Level = static_cast<int32_t>(g_poslog->GetDebug());
  } else if (a_szLevel != nullptr) {
    i32Level = static_cast<int32_t>(std::strtol(a_szLevel, OsCfgGetEndPointer(), 10));
  }

  const char* szRoot;
  const char* szLegacy;
  const char* szUser;
  const char* szLogPath;
  const char* szModel;
  const char* szInherited = pst->szInheritedRootPath;
  if (bCfg) {
    szRoot = g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_ROOTPATH);
    szLegacy = g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_ROOTPATHLEGACY);
    szUser = g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_ROOTPATHUSER);
    szLogPath = g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_LOGDIRECTORY);
    szModel = g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_MODELDIRECTORY);
  } else {
    szLogPath = a_szLogPath;
    szModel = a_szModel;
    const bool bModel = !IsEmpty(szModel);
    szRoot = a_szRootPath != nullptr ? a_szRootPath : (bModel ? szInherited : "(null)");
    // The legacy argument counts only together with a model; otherwise the root path serves for it
    // too. With root "/opt/r" and legacy "/opt/l", a model gives "/opt/r", "/opt/l" and "/opt/r"
    // for root, legacy and user; without a model all three are "/opt/r".
    szLegacy = bModel ? (a_szLegacyRootPath != nullptr ? a_szLegacyRootPath : szInherited)
                      : (a_szRootPath != nullptr ? a_szRootPath : szInherited);
    szUser = a_szRootPath != nullptr ? a_szRootPath : szInherited;
  }
  const char* szInterfaceOpen = a_bFromInterfaceOpen ? "true" : "false";
  const char* szForce = a_bForceSetAccess ? "true" : "false";
  int iWritten;
  if (!IsEmpty(szModel)) {
    iWritten = SStrPrintf(pst->szArguments, sizeof(pst->szArguments), s_szFormatModel, NonNull(szRoot),
                          NonNull(szLegacy), NonNull(szUser), NonNull(szLogPath), szModel, i32Level, pst->szUniqueName,
                          pst->early.szOverrideFolderName, szInterfaceOpen, szForce, NonNull(szApplication));
  } else {
    iWritten = SStrPrintf(pst->szArguments, sizeof(pst->szArguments), s_szFormatNoModel, NonNull(szRoot),
                          NonNull(szLegacy), NonNull(szUser), NonNull(szLogPath), i32Level, pst->szUniqueName,
                          pst->early.szOverrideFolderName, szInterfaceOpen, szForce, NonNull(szApplication));
  }
  // A failed print leaves an empty text, which OsServicesPublishArguments does not write, so no
  // half-written text reaches a child.
  if (iWritten < 0) pst->szArguments[0] = 0;
}

void OsServicesPublishArguments(bool a_bPublish) {
  CosArgsState* pst = &s_cosargsstate;
  if (!a_bPublish) {
    OsSyncSpinUnlock(&pst->u32Lock);
    return;
  }
  // The lock is still held on every return below, even when there is nothing to publish. The
  // caller therefore has to make the releasing call in any case.
  OsSyncSpinLock(&pst->u32Lock);
  // Bit 1 stands for the plain form, 2 for the wide and 4 for Base64, so a mask of 5 publishes
  // plain and Base64. A missing, zero or negative setting means 7, all three. The variable is read
  // once and the answer kept until ResetState.
  if (pst->i32PublishMask < 0) {
    const int32_t i32Mask = GetEnvLong(s_szMaskName, 0);
    pst->i32PublishMask = i32Mask <= 0 ? 7 : i32Mask;
  }
  // The element is put in by replacing the end tag of the log path with itself plus <logmodel>.
  // The held text is changed, so the next publishing finds the element and does not add a second
  // one.
  if (pst->early.szModelFolder[0] != 0 && std::strstr(pst->szArguments, "<logmodel>") == nullptr &&
      pst->szArguments[0] != 0) {
    char szReplace[128];
    if (SStrPrintf(szReplace, sizeof(szReplace), "</logpath>\n\t<logmodel>%s</logmodel>", pst->early.szModelFolder) >
        0) {
      SStrReplace(pst->szArguments, sizeof(pst->szArguments), "</logpath>", szReplace, true);
    }
  }
  // Nothing to hand down: what this process inherited passes on unchanged.
  if (pst->szArguments[0] == 0) return;
  if (g_poslog != nullptr) {
    LogMasked("QXR_OSSERVICESARGUMENTS set...<%s>", pst->szArguments);
    LogMasked("QXR_OSSERVICESOVERRIDE set...<%s>", pst->early.szOverride);
  }
  char szName[96];
  if (pst->i32PublishMask & 1) {
    // The name with the ids is what a library loaded by this same thread looks for first. A child
    // process has other ids and finds the generic name that is set next.
    ThreadName(szName, sizeof(szName), s_szArgumentsName);
    SetEnvLogged(szName, pst->szArguments, false);
    SetEnvLogged(s_szArgumentsName, pst->szArguments, false);
  }
  if (pst->i32PublishMask & 2) {
    // The environment is UTF-8 here: the wide form carries the same text,
    // within the limits of the wide call.
    ThreadName(szName, sizeof(szName), s_szWideName);
    SetEnvLogged(szName, pst->szArguments, true);
    SetEnvLogged(s_szWideName, pst->szArguments, true);
  }
  if (pst->i32PublishMask & 4) {
    const size_t sizeText = std::strlen(pst->szArguments);
    // Base64 needs four characters for three bytes, so twice the length plus four is always
    // enough: 300 bytes encode to 400 characters and the buffer has 604.
    const size_t sizeEncoded = sizeText * 2 + 4;
    char* szEncoded =
        static_cast<char*>(OsMemAlloc(sizeEncoded, __FILE__, __LINE__, OS_LOG_MEM, true, "OsServicesPublishArguments"));
    // Without memory only the Base64 form is left out; the other forms are already set.
    if (szEncoded != nullptr) {
      size_t sizeWritten = 0;
      if (OsMemBase64Encode(szEncoded, sizeEncoded - 1, &sizeWritten,
                            reinterpret_cast<const uint8_t*>(pst->szArguments), sizeText, false) == OS_STS_SUCCESS) {
        ThreadName(szName, sizeof(szName), s_szB64Name);
        SetEnvLogged(szName, szEncoded, false);
        SetEnvLogged(s_szB64Name, szEncoded, false);
      }
      OsMemFree(szEncoded, __FILE__, __LINE__, OS_LOG_MEM, true);
    }
  }
}

EOSSTS OsServicesReadArguments(char* a_szBuffer, size_t a_sizeBuffer, bool a_bRemove) {
  CosArgsState* pst = &s_cosargsstate;
  if (a_szBuffer == nullptr || a_sizeBuffer == 0) {
    a_szBuffer = pst->szArguments;
    a_sizeBuffer = sizeof(pst->szArguments);
  }
  a_szBuffer[0] = 0;

  char szThreadB64[96], szThreadWide[96], szThreadNarrow[96];
  ThreadName(szThreadB64, sizeof(szThreadB64), s_szB64Name);
  ThreadName(szThreadWide, sizeof(szThreadWide), s_szWideName);
  ThreadName(szThreadNarrow, sizeof(szThreadNarrow), s_szArgumentsName);

  char szDisabled[16];
  if (GetEnv(s_szDisabledName, "", sizeof(szDisabled), szDisabled, false) != OS_STS_SUCCESS) szDisabled[0] = 0;
  if (szDisabled[0] == '1' || a_bRemove) {
    SetEnv(s_szDisabledName, nullptr);
    SetEnv(szThreadNarrow, nullptr);
    SetEnv(szThreadWide, nullptr);
    SetEnv(s_szArgumentsName, nullptr);
    SetEnv(s_szWideName, nullptr);
  }

  struct Candidate {
    const char* szName;
    bool bWide;
    bool bBase64;
  };
  // The order is the preference, and the first accepted candidate wins. Names with this thread's
  // ids come before the generic ones, which another thread may have overwritten, and within each
  // group Base64 comes before wide and plain.
  const Candidate acandidate[] = {
      {szThreadB64, false, true}, {szThreadWide, true, false}, {szThreadNarrow, false, false},
      {s_szB64Name, false, true}, {s_szWideName, true, false}, {s_szArgumentsName, false, false},
  };
  for (const Candidate& candidate : acandidate) {
    if (ReadCandidate(candidate.szName, a_szBuffer, a_sizeBuffer, candidate.bWide, candidate.bBase64)) {
      // The name is copied because the names with ids live in local arrays of this call.
      SStrCpy(pst->szSource, sizeof(pst->szSource), candidate.szName);
      return OS_STS_SUCCESS;
    }
  }
  a_szBuffer[0] = 0;
  // A source name is recorded even when nothing was found, so only the status tells whether a text
  // was read.
  SStrCpy(pst->szSource, sizeof(pst->szSource), s_szArgumentsName);
  return OS_STS_NODATA;
}

void OsServicesClearArguments(uint32_t a_u32Flags) {
  CosArgsState* pst = &s_cosargsstate;
  if (a_u32Flags & OS_CLEARARGUMENTS_TEXT) pst->szArguments[0] = 0;
  if (a_u32Flags & OS_CLEARARGUMENTS_THREAD) {
    char szName[96];
    // The name is built from the calling thread's ids, so the call has to come from the thread
    // that published.
    ThreadName(szName, sizeof(szName), s_szArgumentsName);
    SetEnv(szName, nullptr);
    ThreadName(szName, sizeof(szName), s_szWideName);
    SetEnv(szName, nullptr);
    // A process that inherited its arguments leaves the generic variables in place unless the flag
    // asks for their removal, so children it starts later can still read them.
    if (pst->early.bOwnsLogFolder || (a_u32Flags & OS_CLEARARGUMENTS_GENERIC)) {
      SetEnv(s_szArgumentsName, nullptr);
      SetEnv(s_szWideName, nullptr);
      SetEnv(s_szB64Name, nullptr);
    }
  }
  if (a_u32Flags & OS_CLEARARGUMENTS_ALL) {
    const size_t sizePrefix = sizeof(s_szArgumentsName) - 1;
    for (const std::string& strEntry : osp::EnvSnapshot()) {
      const size_t sizeEq = strEntry.find('=');
      // An entry without "=" is taken whole as the name, and one that begins with "=" has an empty
      // name and is skipped below.
      const std::string strName = strEntry.substr(0, sizeEq);
      if (strName.empty()) {
        OSLOG(OS_LOG_ERROR, "SetEnv bad arg...");
        continue;
      }
      // Compares the first 23 characters without regard to case. This catches all forms, the names
      // with ids of other threads and also the mask and disabling variables, but not
      // "QXR_OSSERVICESOVERRIDEB64".
      if (strName.size() >= sizePrefix &&
          cosstring::CompareNoCaseN(strName.c_str(), s_szArgumentsName, sizePrefix) == 0) {
        SetEnv(strName.c_str(), nullptr);
      }
    }
  }
}
