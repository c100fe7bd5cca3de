/*
 * Supplies the steps that package writing shares: building names with '\' inside a package,
 * deciding which files to skip, reading files that are in use, and writing entries. OpenSource is
 * the centre: it tries the source through OpenWithRetry, then a copy, then a one-line substitute
 * text, and the last two live in a work folder that TempPath makes on first need. The caller owns
 * the buffer with that folder's name, which starts empty and carries the state between calls, so
 * TempRemove has to run once the last copy has been read. PatchSize completes an entry whose
 * length was unknown when WriteAll stored it.
 */
#include "cosfilepackage_common.h"

#include <cstring>
#include <initializer_list>

#include "os_coscfg.h"
#include "os_cosglobals.h"
#include "os_coslog.h"
#include "os_cosstring.h"
#include "os_costime.h"
// The link test and the private folder come from the Linux layer.
#include "internal/core/cosstring_case.h"
#include "osp_fs.h"
#include "osp_tempfolder.h"

namespace cosfilepackage {

EOSSTS PackageJoin(char* a_szPath, size_t a_sizePath, const char* a_szName) {
  // An empty path gets no separator: "" and "a" give "a", and adding "b" gives "a\b". When only
  // the name does not fit, the separator has already been added.
  if (a_szPath[0] != 0 && SStrCat(a_szPath, a_sizePath, "\\") != 0) return OS_STS_FAIL;
  return SStrCat(a_szPath, a_sizePath, a_szName) == 0 ? OS_STS_SUCCESS : OS_STS_FAIL;
}

void PackageCutLast(char* a_szPath) {
  for (char* p = a_szPath; *p; ++p) {
    if (*p == '/') *p = '\\';
  }
  char* pLast = std::strrchr(a_szPath, '\\');
  if (pLast == nullptr) {
    a_szPath[0] = 0;
  } else {
    *pLast = 0;
  }
}

bool IsLink(const char* a_szPath) {
  osp::FsStat fsstat{};
  return osp::FsLstat(a_szPath, &fsstat) == 0 && fsstat.bLink;
}

bool IsLeftOut(const OsFileInfo* a_posfileinfo) {
  return cosstring::CompareNoCase(a_posfileinfo->szName, "thumbs.db") == 0 ||
         std::strstr(a_posfileinfo->szNameLower, ".nolog") || std::strstr(a_posfileinfo->szNameLower, ".socket") ||
         std::strstr(a_posfileinfo->szFullPath, "vexil/tmp") || std::strstr(a_posfileinfo->szFullPath, "vexil\\tmp");
}

bool IsImage(const OsFileInfo* a_posfileinfo) {
  for (const char* sz : {".jpg", ".tif", ".bmp", ".pdf", ".png"}) {
    if (std::strstr(a_posfileinfo->szNameLower, sz)) return true;
  }
  return false;
}

// The words are looked for in the whole path and with case, so a folder called "online" marks
// every file below it.
bool IsHeldOnPurpose(const char* a_szPath) {
  for (const char* sz : {".lock", ".xml", "ui.log", "online"}) {
    if (std::strstr(a_szPath, sz)) return true;
  }
  return false;
}

EOSSTS TempPath(char* a_szFolder, size_t a_sizeFolder, const char* a_szName, char* a_szOut, size_t a_sizeOut) {
  if (a_szFolder[0] == 0) {
    char szTemplate[OS_FILE_PATH_SIZE];
    if (OsFileGetTempPath(szTemplate, sizeof(szTemplate)) != OS_STS_SUCCESS ||
        SStrCat(szTemplate, sizeof(szTemplate), "ospackage-XXXXXX") != 0) {
      return OS_STS_FAIL;
    }
    const int iErr = osp::TempFolderMake(szTemplate);
    if (iErr != 0) {
      OSLOG(OS_LOG_ERROR, "mkdtemp failed...%d <%s>", iErr, szTemplate);
      return OS_STS_FILE_CREATEFAILED;
    }
    // The folder exists but its name does not fit the caller's buffer, so it is removed here; no
    // later call would know its name.
    if (SStrCpy(a_szFolder, a_sizeFolder, szTemplate) != 0) {
      TempRemove(szTemplate);
      return OS_STS_FAIL;
    }
  }
  if (SStrCpy(a_szOut, a_sizeOut, a_szFolder) != 0 || PathAppend(a_szOut, a_sizeOut, a_szName) != OS_STS_SUCCESS) {
    a_szOut[0] = 0;
    return OS_STS_FAIL;
  }
  return OS_STS_SUCCESS;
}

void TempRemove(char* a_szFolder) {
  if (a_szFolder[0] == 0) return;
  OsFileDelete(a_szFolder, OS_FILEINFO_FOLDER, true, false, false);
  a_szFolder[0] = 0;
}

// Formats the same text that OpenSource writes, so the two lengths agree: status 0x5 gives 36
// bytes, 0x12 gives 37.
uint64_t ProxyLength(EOSSTS a_eosstsOpen) {
  char sz[128];
  const int i = SStrPrintf(sz, sizeof(sz), kProxyFormat, static_cast<unsigned>(a_eosstsOpen));
  return i > 0 ? static_cast<uint64_t>(i) : 0;
}

EOSSTS OpenWithRetry(COsFile* a_posfileRead, const char* a_szSource) {
  EOSSTS eossts = OS_STS_FAIL;
  for (int iTry = 0; iTry < 2; ++iTry) {
    eossts = a_posfileRead->Open(a_szSource, OS_FILEOPEN_OPEN, OS_FILEACCESS_READ, OS_FILESHARE_READ);
    // Only a file in use is worth a second try; success and other failures leave at once with
    // their status.
    if (eossts != OS_STS_FILE_INUSE || IsHeldOnPurpose(a_szSource)) break;
    OsSleep(100);
  }
  return eossts;
}

EOSSTS OpenSource(COsFile* a_posfileRead, const char* a_szSource, char* a_szFolder, size_t a_sizeFolder, char* a_szTemp,
                  size_t a_sizeTemp) {
  a_szTemp[0] = 0;
  const EOSSTS eosstsOpen = OpenWithRetry(a_posfileRead, a_szSource);
  if (eosstsOpen == OS_STS_SUCCESS) return OS_STS_SUCCESS;

  // A copy of a busy file; the work folder is private, so the name is free.
  if (TempPath(a_szFolder, a_sizeFolder, kCopyName, a_szTemp, a_sizeTemp) == OS_STS_SUCCESS) {
    if (OsFileCopy(a_szSource, a_szTemp, false) == OS_STS_SUCCESS &&
        a_posfileRead->Open(a_szTemp, OS_FILEOPEN_OPEN, OS_FILEACCESS_READ, OS_FILESHARE_READ) == OS_STS_SUCCESS) {
      return OS_STS_SUCCESS;
    }
    // The copy may be partial or unreadable, so it goes before its name is replaced by the
    // proxy's.
    OsFileDelete(a_szTemp, OS_FILEINFO_FILE, false, false, false);
    OSLOG(OS_LOG_ERROR, "Unable to copy file's contents...<%s>", a_szSource);
  }

  // The proxy: one line that says why the file is missing.
  EOSSTS eossts = TempPath(a_szFolder, a_sizeFolder, kProxyName, a_szTemp, a_sizeTemp);
  if (eossts != OS_STS_SUCCESS) {
    a_szTemp[0] = 0;
    return eossts;
  }
  char szText[128];
  // Reports the status of opening the source, not that of the failed copy.
  SStrPrintf(szText, sizeof(szText), kProxyFormat, static_cast<unsigned>(eosstsOpen));
  eossts = a_posfileRead->Open(a_szTemp, OS_FILEOPEN_CREATE, OS_FILEACCESS_READWRITE, OS_FILESHARE_READWRITE);
  if (eossts != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "Open failed...<%s>", a_szTemp);
  } else if ((eossts = WriteAll(a_posfileRead, szText, static_cast<uint32_t>(std::strlen(szText)))) != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "Write failed...<%s>", a_szTemp);
  } else if ((eossts = a_posfileRead->SetFilePointer64(OS_FILEPOINTER_BEGIN, 0)) != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "SetFilePointer64 failed...<%s>", a_szTemp);
  } else {
    return OS_STS_SUCCESS;
  }
  a_posfileRead->Close();
  OsFileDelete(a_szTemp, OS_FILEINFO_FILE, false, false, false);
  a_szTemp[0] = 0;
  return eossts;
}

EOSSTS WriteAll(COsFile* a_posfile, const void* a_pv, uint32_t a_u32Bytes) {
  uint32_t u32Written = 0;
  const EOSSTS eossts = a_posfile->Write(a_pv, a_u32Bytes, &u32Written);
  if (eossts != OS_STS_SUCCESS) return eossts;
  return u32Written == a_u32Bytes ? OS_STS_SUCCESS : OS_STS_FAIL;
}

// The eight bytes go to the very start of the entry, so the length has to be the chunk's first
// field. Going back to the end lets the next entry be appended after the stream.
EOSSTS PatchSize(COsFile* a_posfile, uint64_t a_u64Entry, uint64_t a_u64Size) {
  EOSSTS eossts = a_posfile->SetFilePointer64(OS_FILEPOINTER_BEGIN, static_cast<int64_t>(a_u64Entry));
  if (eossts == OS_STS_SUCCESS) eossts = WriteAll(a_posfile, &a_u64Size, sizeof(a_u64Size));
  if (eossts == OS_STS_SUCCESS) eossts = a_posfile->SetFilePointer64(OS_FILEPOINTER_END, 0);
  return eossts;
}

EOSSTS SetEntryName(OsFilePackageChunk* a_poschunk, const char* a_szName) {
  if (std::strlen(a_szName) >= sizeof(a_poschunk->szFilename)) return OS_STS_FAIL;
  std::memcpy(a_poschunk->szFilename, a_szName, std::strlen(a_szName) + 1);
  return OS_STS_SUCCESS;
}

void LogFolder(char* a_szOut, size_t a_sizeOut) {
  a_szOut[0] = 0;
  if (g_poscfg) SStrCpy(a_szOut, a_sizeOut, g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_LOGDIRECTORY));
}

}  // namespace cosfilepackage
