/*
 * Writes a plain text snapshot of the loaded configuration for diagnosis: the environment, machine
 * information, configuration items and the directory and brand fields. The public entry points
 * narrow step by step from a COsCfg object to its implementation and then to the OsCfgData, where
 * one function picks the file name, opens the file and runs the section writers in a fixed order.
 * The writers share the open COsFile and only read the data. Environment entries, ini text, main
 * items and local items pass through a masking step chosen by name or tag before they are written.
 */
#include "os_coscfgdump.h"


#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "internal/cfg/coscfg_impl.h"
#include "internal/cfg/coscfg_tags.h"
#include "os_coscfg.h"
#include "os_coscfgenv.h"
#include "os_coscfginfo.h"
#include "os_cosfile.h"
#include "os_cosfileops.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "osp_env.h"
#include "os_costime.h"

namespace {

// Measures the text with strlen, so the argument must be a terminated, non-null string. It has no
// length limit of its own, which is why long values go through here and not through WriteLine.
void WriteText(COsFile* a_posfile, const char* a_sz) {
  uint32_t u32Done = 0;
  a_posfile->Write(a_sz, uint32_t(std::strlen(a_sz)), &u32Done);
}

// One line assembled in a 1,024-character buffer; longer lines are cut.
void WriteLine(COsFile* a_posfile, const char* a_szFormat, ...) __attribute__((format(printf, 2, 3)));
// The format attribute on the declaration lets the compiler check the arguments against the format
// string. Line ends are not added; callers put "\r\n" into the format themselves.
void WriteLine(COsFile* a_posfile, const char* a_szFormat, ...) {
  char szLine[1024];
  va_list args;
  va_start(args, a_szFormat);
  const int i = std::vsnprintf(szLine, sizeof(szLine), a_szFormat, args);
  va_end(args);
  // A negative result means the formatting failed and the buffer can't be relied on, so nothing is
  // written. A result above 1,023 only means the text was cut, and the buffer is still terminated.
  if (i < 0) return;
  WriteText(a_posfile, szLine);
}

// A name that reads like a secret: its value is never written.
bool IsSecretName(const char* a_szName) {
  static const char* const s_aszWords[] = {"password", "passwd", "secret", "token", "passphrase", "pfxpin"};
  for (const char* sz : s_aszWords) {
    // The match ignores case and accepts the word anywhere in the name, so "DB_Password2" counts
    // as secret through "password". This prefers masking too much: "tokenizer" is caught by
    // "token" as well.
    if (strcasestr(a_szName, sz) != nullptr) return true;
  }
  return false;
}

// Returns either a literal or the caller's own pointer, so the result must not be freed and lives
// no longer than a_szValue. Null becomes "" to suit %s, and an empty secret stays empty so that
// the dump still tells a missing value from a hidden one.
const char* Masked(const char* a_szName, const char* a_szValue) {
  if (a_szValue == nullptr) return "";
  return (a_szValue[0] != 0 && IsSecretName(a_szName)) ? "****" : a_szValue;
}

// A const.ini text with the values of secret keys masked.
void WriteIniText(COsFile* a_posfile, const char* a_szName, const char* a_szText) {
  // The opening "<" is written without a line end, so the ini text starts right behind it; the ">"
  // after the loop closes the block. a_szText must not be null, while an empty text yields just
  // "<>".
  WriteLine(a_posfile, "%-36s= <", a_szName);
  const char* sz = a_szText;
  while (*sz != 0) {
    // Each pass handles one line and then the run of line breaks behind it. For "a=1\r\nb" the
    // first pass takes 3 characters plus 2 break characters, the second takes 1 plus 0, and the
    // loop ends on the terminator.
    const size_t sizeLine = std::strcspn(sz, "\r\n");
    char szLine[1024];
    // Only the copy is limited, to 1,023 characters; the source pointer later advances by the full
    // sizeLine, so the rest of an overlong line is skipped and not mistaken for a new one.
    SStrNcpy(szLine, sizeof(szLine), sz, sizeLine < sizeof(szLine) ? sizeLine : sizeof(szLine) - 1);
    char* szEquals = std::strchr(szLine, '=');
    if (szEquals != nullptr) {
      *szEquals = 0;
      // The line is cut at its first "=", leaving the key in szLine and the value behind it.
      // Either test is enough to hide the value: a known tag marked secret, or a key that merely
      // reads like a secret, which also covers keys missing from the tag table.
      const int32_t i32Tag = coscfg::CfgNamedIdFind(coscfg::s_aoscfgnamedidTag, szLine);
      const bool bSecret = (i32Tag != 0 && coscfg::CfgIsSecretTag(i32Tag)) || IsSecretName(szLine);
      WriteLine(a_posfile, "%s=%s", szLine, bSecret && szEquals[1] != 0 ? "****" : szEquals + 1);
    } else {
      // A line without "=", such as a section heading or a remark, has no key to judge and is
      // copied as it is.
      WriteText(a_posfile, szLine);
    }
    sz += sizeLine;
    // The original line breaks are copied instead of a fixed "\r\n", so the dump shows which style
    // the text uses. Up to 7 break characters of a run are kept.
    const size_t sizeEnd = std::strspn(sz, "\r\n");
    char szEnd[8] = {};
    SStrNcpy(szEnd, sizeof(szEnd), sz, sizeEnd < sizeof(szEnd) ? sizeEnd : sizeof(szEnd) - 1);
    WriteText(a_posfile, szEnd);
    sz += sizeEnd;
  }
  WriteText(a_posfile, ">\r\n");
}

// One output row: the label is printed as it stands, including its dots for alignment, and cKind
// selects both the COsCfg getter and the print format. The kind must therefore fit the type of the
// information asked for.
struct InfoRow {
  const char* szLabel;
  EOSCFGINFO eosinfo;
  char cKind;  // 's' text, 'q' 64-bit, 'u' 32-bit unsigned, 'd' number
};

// The table order is the output order. A row with OS_CFGINFO_UNDEFINED asks for nothing and is
// printed as "(nodata)", which keeps its label in the dump.
const InfoRow s_ainforow[] = {
    {"OS_CFGINFO_OS_BUILDSTRING.............", OS_CFGINFO_OS_BUILDSTRING, 's'},
    {"OS_CFGINFO_OS_NAMESTRING..............", OS_CFGINFO_OS_NAMESTRING, 's'},
    {"OS_CFGINFO_OS_NAMERAWSTRING...........", OS_CFGINFO_UNDEFINED, 's'},
    {"OS_CFGINFO_OS_VERSIONSTRING...........", OS_CFGINFO_OS_VERSIONSTRING, 's'},
    {"OS_CFGINFO_OS_KERNELVERSIONSTRING.....", OS_CFGINFO_OS_KERNELVERSIONSTRING, 's'},
    {"OS_CFGINFO_OS_USERNAME................", OS_CFGINFO_OS_USERNAME, 's'},
    {"OS_CFGINFO_MEM_TOTALPHYSICAL..........", OS_CFGINFO_MEM_TOTALPHYSICAL, 'q'},
    {"OS_CFGINFO_MEM_AVAILABLEPHYSICAL......", OS_CFGINFO_MEM_AVAILABLEPHYSICAL, 'q'},
    {"OS_CFGINFO_MEM_TOTALVIRTUAL...........", OS_CFGINFO_MEM_TOTALVIRTUAL, 'q'},
    {"OS_CFGINFO_MEM_AVAILABLEVIRTUAL.......", OS_CFGINFO_MEM_AVAILABLEVIRTUAL, 'q'},
    {"OS_CFGINFO_MEM_TOTALPAGEFILE..........", OS_CFGINFO_MEM_TOTALPAGEFILE, 'q'},
    {"OS_CFGINFO_MEM_AVAILABLEPAGEFILE......", OS_CFGINFO_MEM_AVAILABLEPAGEFILE, 'q'},
    {"OS_CFGINFO_MEM_LOAD...................", OS_CFGINFO_MEM_LOAD, 'u'},
    {"OS_CFGINFO_CPU_CACHESIZE..............", OS_CFGINFO_CPU_CACHESIZE, 'd'},
    {"OS_CFGINFO_CPU_FAMILY.................", OS_CFGINFO_CPU_FAMILY, 'd'},
    {"OS_CFGINFO_CPU_IS_3DNOW...............", OS_CFGINFO_CPU_IS_3DNOW, 'd'},
    {"OS_CFGINFO_CPU_IS_FPU.................", OS_CFGINFO_CPU_IS_FPU, 'd'},
    {"OS_CFGINFO_CPU_IS_HYPERTHREADING......", OS_CFGINFO_CPU_IS_HYPERTHREADING, 'd'},
    {"OS_CFGINFO_CPU_IS_MMX.................", OS_CFGINFO_CPU_IS_MMX, 'd'},
    {"OS_CFGINFO_CPU_IS_POPCNT..............", OS_CFGINFO_CPU_IS_POPCNT, 'd'},
    {"OS_CFGINFO_CPU_IS_SSE.................", OS_CFGINFO_CPU_IS_SSE, 'd'},
    {"OS_CFGINFO_CPU_IS_SSE2................", OS_CFGINFO_CPU_IS_SSE2, 'd'},
    {"OS_CFGINFO_CPU_IS_SSE3................", OS_CFGINFO_CPU_IS_SSE3, 'd'},
    {"OS_CFGINFO_CPU_IS_SSE41...............", OS_CFGINFO_CPU_IS_SSE41, 'd'},
    {"OS_CFGINFO_CPU_IS_SSE42...............", OS_CFGINFO_CPU_IS_SSE42, 'd'},
    {"OS_CFGINFO_CPU_IS_SSE4A...............", OS_CFGINFO_CPU_IS_SSE4A, 'd'},
    {"OS_CFGINFO_CPU_LEVEL..................", OS_CFGINFO_CPU_LEVEL, 'd'},
    {"OS_CFGINFO_CPU_MACHINEBITS............", OS_CFGINFO_CPU_MACHINEBITS, 'd'},
    {"OS_CFGINFO_CPU_MHZ....................", OS_CFGINFO_CPU_MHZ, 'd'},
    {"OS_CFGINFO_CPU_MODEL..................", OS_CFGINFO_CPU_MODEL, 'd'},
    {"OS_CFGINFO_CPU_MODELSTRING............", OS_CFGINFO_CPU_MODELSTRING, 's'},
    {"OS_CFGINFO_CPU_PROCESSBITS............", OS_CFGINFO_CPU_PROCESSBITS, 'd'},
    {"OS_CFGINFO_CPU_STEPPING...............", OS_CFGINFO_CPU_STEPPING, 'd'},
    {"OS_CFGINFO_CPU_TOTAL..................", OS_CFGINFO_CPU_TOTAL, 'd'},
    {"OS_CFGINFO_CPU_VENDORSTRING...........", OS_CFGINFO_CPU_VENDORSTRING, 's'},
    {"OS_CFGINFO_CPU_HYPERVENDORSTRING......", OS_CFGINFO_CPU_HYPERVENDORSTRING, 's'},
};

void WriteInfo(COsFile* a_posfile) {
  // Must come before the loop, because the memory rows are read from there on.
  OsCfgRefreshMemoryStatus();
  for (const InfoRow& r : s_ainforow) {
    switch (r.cKind) {
      case 's': {
        // A text getter may yield null, which the write below turns into "(nodata)" so that %s
        // never receives a null pointer.
        const char* sz = r.eosinfo == OS_CFGINFO_UNDEFINED ? "(nodata)" : COsCfg::InfoGetString(r.eosinfo, 0, false);
        WriteLine(a_posfile, "%s%s\r\n", r.szLabel, sz ? sz : "(nodata)");
        break;
      }
      case 'q':
        WriteLine(a_posfile, "%s%llu\r\n", r.szLabel,
                  static_cast<unsigned long long>(COsCfg::InfoGetLongLong(r.eosinfo, 0, false)));
        break;
      case 'u':
        WriteLine(a_posfile, "%s%lu\r\n", r.szLabel,
                  static_cast<unsigned long>(uint32_t(COsCfg::InfoGetLong(r.eosinfo, 0, false))));
        break;
      // Takes 'd' and any kind not listed above, printing it as a signed 32-bit number.
      default: WriteLine(a_posfile, "%s%d\r\n", r.szLabel, COsCfg::InfoGetLong(r.eosinfo, 0, false)); break;
    }
  }
}

// An unset entry is a null pointer in the table and is shown as empty text. The section and tag
// are not checked against the table's bounds, so callers must pass valid indexes.
const char* Value(const OsCfgData* a_p, int32_t a_i32Section, int32_t a_i32Tag) {
  const char* sz = a_p->OsCfgValueTable[a_i32Section][a_i32Tag];
  return sz ? sz : "";
}

void WriteItems(COsFile* a_posfile, const OsCfgData* a_p) {
  WriteText(a_posfile, "\r\n*** OS Library Items *************************************\r\n");
  WriteText(a_posfile, "\r\nOS_CFGSECTION_MAIN\r\n");
  for (int32_t i32Tag = 1; i32Tag <= 313; ++i32Tag) {
    const char* szName = coscfg::CfgNamedIdName(coscfg::s_aoscfgnamedidTag, i32Tag);
    // Declared outside the if because szName may point into it until the line is written. A tag
    // without a name is shown by its number, for example tag 10 as "0x00000a".
    char szId[16];
    if (szName == nullptr) {
      std::snprintf(szId, sizeof(szId), "0x%06x", unsigned(i32Tag));
      szName = szId;
    }
    // The value goes through CfgValueForLog together with its tag, so the choice of what to show
    // depends on the tag and not on the printed name.
    WriteLine(a_posfile, "%-48s <%s>\r\n", szName,
              coscfg::CfgValueForLog(i32Tag, Value(a_p, OS_CFGSECTION_MAIN, i32Tag)));
  }
  WriteText(a_posfile, "\r\nOS_CFGSECTION_SUPPORTEDSIZES\r\n");
  for (int32_t i32Tag = 361; i32Tag <= 411; ++i32Tag) {
    char szName[16];
    // Names count from zero at the first tag of the range: tag 361 is "N00" and tag 411 is "N50".
    std::snprintf(szName, sizeof(szName), "N%02d", int(i32Tag - 361));
    WriteLine(a_posfile, "%-48s <%s>\r\n", szName, Value(a_p, 4, i32Tag));
  }
  WriteText(a_posfile, "\r\nOS_CFGSECTION_QXR_ALL\r\n");
  for (int32_t i32Tag = 319; i32Tag <= 360; ++i32Tag) {
    // Tags come in pairs, Y before CBCR, and each pair moves the number on by 5. Tag 319 gives row
    // 0, "Y_00"; tag 322 gives row 3, "CBCR_05"; the last tag, 360, gives row 41, "CBCR_100".
    const int32_t i32Row = i32Tag - 319;
    char szName[64];
    std::snprintf(szName, sizeof(szName), "OS_CFGTAG_JPEGQUANTIZATION_%s_%02d", (i32Row % 2) ? "CBCR" : "Y",
                  int(i32Row / 2 * 5));
    WriteLine(a_posfile, "%-48s <%s>\r\n", szName, Value(a_p, 5, i32Tag));
  }
  // Without an external value table there is nothing to index, so a note is written and the
  // function stops before the loops below.
  if (a_p->m_ppszExternalValues == nullptr) {
    WriteText(a_posfile, "\r\n*** There are no local items ************************\r\n");
    return;
  }
  WriteText(a_posfile, "\r\n*** Local Items *************************************\r\n");
  // Sections and tags both count from 1; index 0 is not printed. Names are looked up at
  // OS_CFG_EXTERNALBASE plus the index, while the value table uses the bare index.
  for (int32_t s = 1; s < a_p->m_lExternalSections; ++s) {
    const char* szSection = coscfg::CfgNamedIdName(a_p->m_pExternalSections, OS_CFG_EXTERNALBASE + s);
    if (szSection != nullptr) {
      WriteLine(a_posfile, "\r\n[%s]\r\n", szSection);
    } else {
      WriteLine(a_posfile, "\r\n[0x%06x]\r\n", unsigned(s));
    }
    for (int32_t t = 1; t < a_p->m_lExternalTags; ++t) {
      const char* szTag = coscfg::CfgNamedIdName(a_p->m_pExternalTags, OS_CFG_EXTERNALBASE + t);
      char szId[16];
      if (szTag == nullptr) {
        std::snprintf(szId, sizeof(szId), "0x%06x", unsigned(t));
        szTag = szId;
      }
      // The table is one flat array, a row of m_lExternalTags entries per section. With 10 tags,
      // section 2 and tag 3 are at 2 * 10 + 3 = 23.
      const char* szValue = a_p->m_ppszExternalValues[size_t(s) * size_t(a_p->m_lExternalTags) + size_t(t)];
      // Local tags have no secret marking consulted here, so masking goes by the tag's name alone.
      // A tag without a name is judged by its hexadecimal text and is shown in clear.
      WriteLine(a_posfile, "%-48s <%s>\r\n", szTag, Masked(szTag, szValue));
    }
  }
}

// Uses the member's own name as the label, so renaming a field changes the dump too. It expects
// a_posfile and a_p in scope and a member that is a non-null string.
#define OS_DUMPDIR(member) WriteLine(a_posfile, "%-36s= <%s>\r\n", #member, a_p->member)

void WriteDirectories(COsFile* a_posfile, const OsCfgData* a_p) {
  WriteText(a_posfile, "\r\n*** Directories *************************************\r\n\r\n");
  WriteText(a_posfile, "---\r\n");
  OS_DUMPDIR(m_szSystemDirectory);
  OS_DUMPDIR(m_szHomeDirectory);
  OS_DUMPDIR(m_szLibraryPath);
  WriteText(a_posfile, "---\r\n");
  OS_DUMPDIR(m_szLegacyRootWriteableDirectory);
  OS_DUMPDIR(m_szLegacyRootCommonDirectory);
  OS_DUMPDIR(m_szLegacyRootModelDirectory);
  OS_DUMPDIR(m_szLegacyCommonDirectory);
  OS_DUMPDIR(m_szLegacyDeviceDirectory);
  OS_DUMPDIR(m_szLegacyUserDirectory);
  WriteText(a_posfile, "---\r\n");
  OS_DUMPDIR(m_szUserRootWriteableDirectory);
  OS_DUMPDIR(m_szUserRootCommonDirectory);
  OS_DUMPDIR(m_szUserRootModelDirectory);
  WriteText(a_posfile, "---\r\n");
  OS_DUMPDIR(m_szSharedRootWriteableDirectory);
  OS_DUMPDIR(m_szSharedRootCommonDirectory);
  OS_DUMPDIR(m_szSharedRootModelDirectory);
  OS_DUMPDIR(m_szSharedCommonDirectory);
  OS_DUMPDIR(m_szSharedDeviceDirectory);
  OS_DUMPDIR(m_szSharedUserDirectory);
  WriteText(a_posfile, "---\r\n");
  OS_DUMPDIR(m_szRootWriteableDirectory);
  OS_DUMPDIR(m_szRootCommonDirectory);
  OS_DUMPDIR(m_szRootModelDirectory);
  OS_DUMPDIR(m_szCommonDirectory);
  OS_DUMPDIR(m_szUserDirectory);
  OS_DUMPDIR(m_szDriverDirectory);
  OS_DUMPDIR(m_szLogDirectory);
  OS_DUMPDIR(m_szFwDirectory);
  OS_DUMPDIR(m_szVexilDirectory);
  OS_DUMPDIR(m_szUiDirectory);
  OS_DUMPDIR(m_szTmpDirectory);
  WriteText(a_posfile, "---\r\n");
  OS_DUMPDIR(m_szConfigFilenameConstIni);
  OS_DUMPDIR(m_szSharedConfigFilenameConstIni);
  OS_DUMPDIR(m_szLegacyConfigFilenameConstIni);
  OS_DUMPDIR(m_szLogFilename);
  WriteText(a_posfile, "---\r\n");
  OS_DUMPDIR(m_szDesktopDirectory);
  OS_DUMPDIR(m_szSharedDesktopDirectory);
  OS_DUMPDIR(m_szMultimediaDirectory);
  OS_DUMPDIR(m_szVirtualizedDirectory);
  WriteText(a_posfile, "---\r\n");
  OS_DUMPDIR(m_szApplication);
  WriteText(a_posfile, "---\r\n");
  OS_DUMPDIR(m_szFudge);
  OS_DUMPDIR(m_szRootDirectory);
  OS_DUMPDIR(m_szModelDirectory);
  OS_DUMPDIR(m_szModelDirectoryReal);
  OS_DUMPDIR(m_szProgramFileName);
  // Written out by hand because this member is a pointer that may be null, which the macro does
  // not handle.
  WriteLine(a_posfile, "%-36s= <%s>\r\n", "m_szLibraryName", a_p->m_szLibraryName ? a_p->m_szLibraryName : "");
  OS_DUMPDIR(m_szLogTimeStamp);
  WriteText(a_posfile, "---\r\n");
  OS_DUMPDIR(m_szTmp);
  // The two ini texts go through WriteIniText and not the macro, since they can be longer than one
  // line buffer and may hold keys whose values must be masked.
  WriteIniText(a_posfile, "m_szFileData", a_p->m_szFileData);
  WriteIniText(a_posfile, "m_szFileDataLegacy", a_p->m_szFileDataLegacy);
  OS_DUMPDIR(m_szUnitsBehavior);
  WriteText(a_posfile, "---\r\n");
  OS_DUMPDIR(m_szLogDebug);
  OS_DUMPDIR(m_szLogFilter);
  OS_DUMPDIR(m_szDebugDisplayLength);
  OS_DUMPDIR(m_szForceSocketMonitorTimeout);
  OS_DUMPDIR(m_szForceUsbMonitorTimeout);
  OS_DUMPDIR(m_szUiTimeout);
  WriteText(a_posfile, "---\r\n");
  OS_DUMPDIR(m_szCompanyName);
  OS_DUMPDIR(m_szCompanyNameShort);
  OS_DUMPDIR(m_szCopyright);
  OS_DUMPDIR(m_szProductFamily);
  OS_DUMPDIR(m_szProductName);
  OS_DUMPDIR(m_szServiceName);
  OS_DUMPDIR(m_szDefaultLanguageOnNoMatch);
  WriteText(a_posfile, "---\r\n");
}

#undef OS_DUMPDIR

}  // namespace

// Does the actual work for the other entry points. With logging not switched on it returns success
// without creating a folder or file, so success alone does not prove that a dump exists. A null
// a_szFolder selects the log directory.
EOSSTS OsCfgDumpConfiguration(const OsCfgData* a_posdata, const char* a_szFolder) {
  if (a_posdata == nullptr) return OS_STS_FAIL;
  if (OsLogGetState() != OS_LOGSTATE_ON) return OS_STS_SUCCESS;
  const OsCfgData* p = a_posdata;
  char szFolder[kCfgPathSize];
  if (OsFilePathCopy(szFolder, sizeof(szFolder), a_szFolder ? a_szFolder : p->m_szLogDirectory) != OS_STS_SUCCESS) {
    szFolder[0] = 0;
  }
  const EOSSTS eossts = OsFileCreateDirectory(szFolder, nullptr);
  // A folder that is already there is the normal case on later runs and counts as success.
  if (eossts != OS_STS_SUCCESS && eossts != OS_STS_FILE_ALREADYEXISTS) {
    OSLOG(OS_LOG_ERROR, "Error creating...<%s>", szFolder);
    return OS_STS_FILE_CREATEFAILED;
  }
  char szFile[kCfgPathSize + 128];
  char szDumpDir[1025];
  // A non-empty QXR_OSCFGDIR overrides the folder for the file itself, though the folder above has
  // been created by then. The UTC stamp in the name keeps dumps made at different times apart,
  // whereas the other branch reuses one name.
  if (GetEnv("QXR_OSCFGDIR", nullptr, sizeof(szDumpDir), szDumpDir, false) == OS_STS_SUCCESS && szDumpDir[0] != 0) {
    OsTimeRecord ostimerecord;
    char szStamp[32];
    OsTimeGetUtc(&ostimerecord, nullptr);
    OsTimeToString(&ostimerecord, szStamp, sizeof(szStamp));
    SStrPrintf(szFile, sizeof(szFile), "%s/qxroscfg_%s.txt", szDumpDir, szStamp);
  } else {
    SStrCpy(szFile, sizeof(szFile), szFolder);
    PathAppend(szFile, sizeof(szFile), "qxroscfg");
    // For these two entities the real model directory becomes part of the name, so dumps for
    // different models don't replace each other: "abc" gives "qxroscfg_abc.txt", while other
    // entities get "qxroscfg.txt".
    if (p->m_eoscfgentity == OS_CFGENTITY_UTILITY || p->m_eoscfgentity == OS_CFGENTITY_APPUTILITY) {
      SStrCat(szFile, sizeof(szFile), "_");
      SStrCat(szFile, sizeof(szFile), p->m_szModelDirectoryReal);
    }
    SStrCat(szFile, sizeof(szFile), ".txt");
  }

  COsFile* posfile = OsMemNew(COsFile);
  if (posfile == nullptr) {
    OSLOG(OS_LOG_ALWAYS, "OsMemNew failed...<%s>", "COsFile");
    return OS_STS_FAIL;
  }
  // Opening keeps the content of an existing file, which is why the end of file has to be set
  // after the last write. From here on, each return must delete posfile first.
  if (posfile->Open(szFile, OS_FILEOPEN_OPENORCREATE, OS_FILEACCESS_WRITE, OS_FILESHARE_NONE) != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "Error creating...<%s>", szFile);
    OsMemDelete(posfile);
    return OS_STS_FILE_CREATEFAILED;
  }

  WriteText(posfile, "\r\n*** Environmentals ***************************************\r\n\r\n");
  std::vector<std::string> vstrEnvironment;
  if (!osp::EnvSnapshot(&vstrEnvironment)) {
    OsMemDelete(posfile);
    return OS_STS_FAIL;
  }
  for (const std::string& strEntry : vstrEnvironment) {
    const char* szEntry = strEntry.c_str();
    char szVar[8192];
    // An entry that does not fit is cut to 8,191 characters instead of being dropped. The copy is
    // needed in any case, because the split below writes a terminator into the text.
    if (SStrCpy(szVar, sizeof(szVar), szEntry) != 0) SStrNcpy(szVar, sizeof(szVar), szEntry, sizeof(szVar) - 1);
    // Only the first "=" separates name and value, so "A=b=c" is written as "A" and "b=c". The
    // parts go through WriteText because WriteLine would cut them at its smaller buffer.
    char* szEquals = std::strchr(szVar, '=');
    if (szEquals != nullptr) {
      *szEquals = 0;
      WriteText(posfile, szVar);
      WriteText(posfile, "=");
      WriteText(posfile, Masked(szVar, szEquals + 1));
    } else {
      WriteText(posfile, szVar);
    }
    WriteText(posfile, "\r\n");
  }
  WriteText(posfile, "\r\n*** CFG Info *********************************************\r\n\r\n");
  WriteInfo(posfile);
  WriteItems(posfile, p);
  WriteDirectories(posfile, p);
  // A shorter dump over an older one leaves no stale tail.
  posfile->SetEndOfFile();
  // Closing comes after the end of file is set, which needs the open file, and before the object
  // is deleted.
  posfile->Close();
  OsMemDelete(posfile);
  return OS_STS_SUCCESS;
}

// Hands the implementation's own data to the function above; a null m_poscfgdata is answered there
// with OS_STS_FAIL.
EOSSTS COsCfgImpl::DumpConfiguration(const char* a_szFolder) const {
  return OsCfgDumpConfiguration(m_poscfgdata, a_szFolder);
}

// Checks the implementation pointer first, so a COsCfg without one logs and fails instead of
// crashing.
EOSSTS COsCfg::DumpConfiguration(const char* a_szFolder) const {
  if (m_poscfgimpl == nullptr) {
    OSLOG(OS_LOG_ALWAYS, "null impl...");
    return OS_STS_FAIL;
  }
  return m_poscfgimpl->DumpConfiguration(a_szFolder);
}

// Overload for callers that hold a COsCfg pointer, which may be null. Since the other overload
// takes an OsCfgData pointer, a bare nullptr as first argument would be ambiguous and needs a
// typed pointer.
EOSSTS OsCfgDumpConfiguration(const COsCfg* a_poscfg, const char* a_szFolder) {
  if (a_poscfg == nullptr) {
    OSLOG(OS_LOG_ALWAYS, "null impl...");
    return OS_STS_FAIL;
  }
  return a_poscfg->DumpConfiguration(a_szFolder);
}
