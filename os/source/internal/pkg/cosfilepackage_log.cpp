// The log-package writer: the gathered items as a zip log package (special
// subfolders packed into encrypted nested archives) or as a package whose
// busy files are read through a copy or replaced by a one-line proxy. Work
// files live in a private folder; the current folder is never changed.

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "cosfilepackage_common.h"
#include "internal/core/cosstring_case.h"
#include "os_coscfg.h"
#include "os_cosfilesplit.h"
#include "os_cosglobals.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosstring.h"
#include "os_coszip.h"

namespace {

// BuildNested appends this both to the archive's file name and to its name in the outer zip, and
// PackageType recognises nested archives by it.
constexpr char kNestedSuffix[] = ".zvlog.zip";

struct Special {
  const char* szName;
  bool bIgnoreCase;
};
// CountsTwice in the gathering code has the same names, so a name added here belongs there too.
// The longest, "twainimages", needs 14 bytes with two separators and the closing zero, which the
// 32-byte buffers below can hold.
constexpr Special kSpecial[] = {{"images", false}, {"twainimages", false}, {"zvlog_data", false}, {"windows", true}};

// A separator has to come before the name, so "/data/images" matches while "/data/myimages" and a
// bare "images" do not.
bool EndsWithFolder(const char* a_szPath, const Special& a_special) {
  char szSlash[32];
  char szBack[32];
  SStrPrintf(szSlash, sizeof(szSlash), "/%s", a_special.szName);
  SStrPrintf(szBack, sizeof(szBack), "\\%s", a_special.szName);
  return StrEndsWith(a_szPath, szSlash, a_special.bIgnoreCase) || StrEndsWith(a_szPath, szBack, a_special.bIgnoreCase);
}

const char* Find(const char* a_szText, const char* a_szPart, bool a_bIgnoreCase) {
  return a_bIgnoreCase ? StrIstr(a_szText, a_szPart) : std::strstr(a_szText, a_szPart);
}

// The special subfolder the source lies in, or NULL.
const Special* InsideSpecial(const char* a_szSource) {
  // Needs a separator on both sides: the special folder's own item "/data/images" is not inside
  // it, but "/data/images/a.jpg" is. When several names occur in a path, the first in kSpecial
  // wins, not the outermost.
  for (const Special& special : kSpecial) {
    char szSlash[32];
    char szBack[32];
    SStrPrintf(szSlash, sizeof(szSlash), "/%s/", special.szName);
    SStrPrintf(szBack, sizeof(szBack), "\\%s\\", special.szName);
    if (Find(a_szSource, szSlash, special.bIgnoreCase) || Find(a_szSource, szBack, special.bIgnoreCase)) {
      return &special;
    }
  }
  return nullptr;
}

// WriteZip passes over such an item, since the folder is represented by the nested archive made
// from its contents.
bool IsSpecialFolderItem(const OsFilePackageItem* a_positem) {
  if (a_positem->u32Type != OS_FILEINFO_FOLDER) return false;
  for (const Special& special : kSpecial) {
    if (EndsWithFolder(a_positem->szSource, special)) return true;
  }
  return false;
}

// Cuts a path back to the special subfolder that holds it.
void CutToSpecial(char* a_szPath, const Special& a_special) {
  // Drops one component per round: "/data/images/x/a.jpg" becomes "\data\images\x" and then
  // "\data\images". Separators turn into '\' but what is kept has the same length, which
  // BuildNested relies on. Without a match it stops at the first component, so "images\a.jpg" ends
  // as "images".
  while (!EndsWithFolder(a_szPath, a_special)) {
    for (char* p = a_szPath; *p; ++p) {
      if (*p == '/') *p = '\\';
    }
    char* pLast = std::strrchr(a_szPath, '\\');
    if (pLast == nullptr || pLast == a_szPath) return;
    *pLast = 0;
  }
}

const char* PackageType(const char* a_szName) {
  // This longer suffix also ends in kNestedSuffix, so it has to be tested first or it would never
  // be reached.
  if (StrEndsWith(a_szName, "scannertrace.zvlog.zip", false)) return "7";
  if (StrEndsWith(a_szName, kNestedSuffix, false)) return "5";
  return nullptr;
}

// Does nothing without a callback, not even counting. a_bCount needs an item; NULL with a_bCount
// false reports again with the path set last. A callback status other than success goes back
// through the callers and ends the write.
EOSSTS Report(OsFilePackageData* a_posdata, const OsFilePackageItem* a_positem, bool a_bCount) {
  if (a_posdata->pfncallback == nullptr) return OS_STS_SUCCESS;
  OsFilePackageProgress* posprogress = &a_posdata->osfilepackageprogress;
  if (a_bCount) {
    ++posprogress->u32ItemsTotal;
    posprogress->u64BytesTotal += a_positem->u64Size;
  }
  if (a_positem) SStrCpy(posprogress->szPath, sizeof(posprogress->szPath), a_positem->szSource);
  const EOSSTS eossts = a_posdata->pfncallback(posprogress);
  if (eossts != OS_STS_SUCCESS) OSLOG(OS_LOG_ERROR, "Progress callback error...<%d>", static_cast<int>(eossts));
  return eossts;
}

// A cursor over the items of all file blocks, in order.
struct Cursor {
  uint32_t u32Block = 0;
  uint32_t u32Item = 0;
};

// NULL means the end: the cursor is past the last block, or its block has no further item. Only
// the last block can be empty, as a new one is begun only when the one before is full.
OsFilePackageItem* ItemAt(OsFilePackageData* a_posdata, const Cursor& a_cursor) {
  if (a_cursor.u32Block >= a_posdata->u32Blocks) return nullptr;
  OsFilePackageBlock* posblock = a_posdata->aposblock[a_cursor.u32Block];
  return a_cursor.u32Item < posblock->u32Items ? &posblock->aitem[a_cursor.u32Item] : nullptr;
}

// Only for a cursor that ItemAt resolves, since the block is read without a check. From the last
// item of block 0 it goes to item 0 of block 1.
void Advance(OsFilePackageData* a_posdata, Cursor* a_pcursor) {
  if (++a_pcursor->u32Item >= a_posdata->aposblock[a_pcursor->u32Block]->u32Items) {
    ++a_pcursor->u32Block;
    a_pcursor->u32Item = 0;
  }
}

// Packs the subfolder's items that follow the cursor (across file blocks)
// into one nested archive; the cursor ends on the last item taken.
EOSSTS BuildNested(OsFilePackageData* a_posdata, const Special& a_special, Cursor* a_pcursor, char* a_szArchive,
                   size_t a_sizeArchive, char* a_szOuterName, size_t a_sizeOuterName, const char* a_szTarget) {
  const OsFilePackageItem* positemFirst = ItemAt(a_posdata, *a_pcursor);
  char szFolder[OS_FILE_PATH_SIZE];
  SStrCpy(szFolder, sizeof(szFolder), positemFirst->szSource);
  // For source "/data/images/a.jpg" szFolder becomes "\data\images" and the archive file
  // "images.zvlog.zip"; the package name "logs\images\a.jpg" becomes "logs\images.zvlog.zip".
  CutToSpecial(szFolder, a_special);
  const char* szBase = std::strrchr(szFolder, '\\');
  szBase = szBase ? szBase + 1 : szFolder;
  char szFile[128];
  SStrPrintf(szFile, sizeof(szFile), "%s%s", szBase, kNestedSuffix);
  for (char* p = szFile; *p; ++p) *p = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
  EOSSTS eossts = cosfilepackage::TempPath(a_posdata->szTempFolder, sizeof(a_posdata->szTempFolder), szFile,
                                           a_szArchive, a_sizeArchive);
  if (eossts != OS_STS_SUCCESS) return eossts;
  SStrCpy(a_szOuterName, a_sizeOuterName, positemFirst->szPackage);
  CutToSpecial(a_szOuterName, a_special);
  SStrCat(a_szOuterName, a_sizeOuterName, kNestedSuffix);

  COsZip* poszip = OsMemNew(COsZip);
  if (poszip == nullptr) {
    OSLOG(OS_LOG_ERROR, "OsMemNew failed...<%s>", a_szTarget);
    return OS_STS_FAIL;
  }
  char szPassword[64];
  SStrCpy(szPassword, sizeof(szPassword), OsZipGetPassword("service", nullptr, nullptr));
  eossts = poszip->CompressStart(a_szArchive, szPassword, true, true);
  std::memset(szPassword, 0, sizeof(szPassword));
  if (eossts != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "CompressStart failed...%d <%s>", static_cast<int>(eossts), a_szTarget);
    OsMemDelete(poszip);
    OsFileDelete(a_szArchive, OS_FILEINFO_FILE, false, false, false);
    return eossts;
  }
  // The subfolder's path as the items spell it, with its separator.
  char szPrefix[OS_FILE_PATH_SIZE];
  SStrCpy(szPrefix, sizeof(szPrefix), positemFirst->szSource);
  // Cutting szFolder changed its separators, so the prefix is taken from the first item's own
  // spelling at the same length: the first 12 characters of "/data/images/a.jpg" are
  // "/data/images".
  szPrefix[std::strlen(szFolder) < sizeof(szPrefix) ? std::strlen(szFolder) : 0] = 0;
  const size_t sizePrefix = std::strlen(szPrefix);

  EOSSTS eosstsWalk = OS_STS_SUCCESS;
  Cursor cursorLast = *a_pcursor;
  for (Cursor cursor = *a_pcursor;;) {
    const OsFilePackageItem* positem = ItemAt(a_posdata, cursor);
    // The first source outside the prefix ends the archive, which relies on the items of one
    // folder standing together in the list. The character after the prefix has to be a separator
    // or the end, so "/data/images2/b.jpg" does not pass for "/data/images".
    if (positem == nullptr || cosstring::CompareNoCaseN(positem->szSource, szPrefix, sizePrefix) != 0 ||
        (positem->szSource[sizePrefix] != 0 && positem->szSource[sizePrefix] != '/' &&
         positem->szSource[sizePrefix] != '\\')) {
      break;
    }
    // Set before the steps that can fail and left on the last item taken, because WriteZip
    // advances the cursor once more after adding the archive.
    cursorLast = cursor;
    if ((eosstsWalk = Report(a_posdata, positem, true)) != OS_STS_SUCCESS) break;
    OsFileInfo osfileinfo;
    if ((eosstsWalk = OsFileGetFileInfo(positem->szSource, &osfileinfo)) != OS_STS_SUCCESS) {
      OSLOG(OS_LOG_ERROR, "OsFileGetFileInfo failed...<%d> <%s>", static_cast<int>(eosstsWalk), positem->szSource);
      break;
    }
    const Special* pspecialLeaf = InsideSpecial(positem->szSource);
    // The subfolder's own item, added again after its contents, matches the prefix as well. It has
    // no name relative to itself, so it is taken from the list but not compressed.
    const bool bLeftOut =
        StrEndsWith(osfileinfo.szFullPath, a_special.szName, a_special.bIgnoreCase) || pspecialLeaf == nullptr;
    if (!bLeftOut) {
      // Named relative to the subfolder; read by its full path.
      const char* szRelative = positem->szSource + sizePrefix;
      while (*szRelative == '/' || *szRelative == '\\') ++szRelative;
      if ((eosstsWalk = poszip->CompressItem(&osfileinfo, true, a_posdata->pfncallback,
                                             &a_posdata->osfilepackageprogress, nullptr, nullptr, szRelative, "n")) !=
          OS_STS_SUCCESS) {
        OSLOG(OS_LOG_ERROR, "CompressItem failed...<%d>", static_cast<int>(eosstsWalk));
        break;
      }
    }
    Advance(a_posdata, &cursor);
  }
  *a_pcursor = cursorLast;
  // Runs after a failed walk too and is given that status; the object is deleted only afterwards.
  // The walk's error outranks one from finishing.
  const EOSSTS eosstsFinal = poszip->CompressFinalize(eosstsWalk, "");
  OsMemDelete(poszip);
  if (eosstsWalk != OS_STS_SUCCESS || eosstsFinal != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "CompressFinalize failed...%d %d <%s>", static_cast<int>(eosstsWalk),
          static_cast<int>(eosstsFinal), a_szTarget);
    OsFileDelete(a_szArchive, OS_FILEINFO_FILE, false, false, false);
    return eosstsWalk != OS_STS_SUCCESS ? eosstsWalk : eosstsFinal;
  }
  return OS_STS_SUCCESS;
}

EOSSTS WriteZip(OsFilePackageData* a_posdata, const char* a_szTarget) {
  COsZip* poszip = OsMemNew(COsZip);
  if (poszip == nullptr) {
    OSLOG(OS_LOG_ERROR, "OsMemNew failed...<%s>", a_szTarget);
    return OS_STS_FAIL;
  }
  EOSSTS eossts = poszip->CompressStart(a_szTarget, "", true, false);
  if (eossts != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "CompressStart failed...%d <%s>", static_cast<int>(eossts), a_szTarget);
    OsMemDelete(poszip);
    return eossts;
  }
  // Each round starts at the cursor's item. For a special subfolder BuildNested moves the cursor
  // to the last item it packed, so the Advance at the end of the round goes on right behind the
  // group.
  for (Cursor cursor; eossts == OS_STS_SUCCESS;) {
    const OsFilePackageItem* positem = ItemAt(a_posdata, cursor);
    if (positem == nullptr) break;
    if (IsSpecialFolderItem(positem)) {
      Advance(a_posdata, &cursor);
      continue;
    }
    char szSource[OS_FILE_PATH_SIZE];
    char szName[OS_FILE_PATH_SIZE];
    SStrCpy(szSource, sizeof(szSource), positem->szSource);
    SStrCpy(szName, sizeof(szName), positem->szPackage);
    bool bNested = false;
    OsFilePackageItem ositemNested;
    if (const Special* pspecial = InsideSpecial(positem->szSource)) {
      if ((eossts = BuildNested(a_posdata, *pspecial, &cursor, szSource, sizeof(szSource), szName, sizeof(szName),
                                a_szTarget)) != OS_STS_SUCCESS) {
        break;
      }
      bNested = true;
      // This record takes the place of the group's first item, so progress shows the archive's
      // path and size. A size that cannot be read stays 0.
      std::memset(&ositemNested, 0, sizeof(ositemNested));
      SStrCpy(ositemNested.szSource, sizeof(ositemNested.szSource), szSource);
      OsFileInfo osfileinfoNested;
      if (OsFileGetFileInfo(szSource, &osfileinfoNested) == OS_STS_SUCCESS) {
        ositemNested.u64Size = osfileinfoNested.u64Size;
      }
      positem = &ositemNested;
    }
    if ((eossts = Report(a_posdata, positem, true)) != OS_STS_SUCCESS) break;
    // A root folder given by name alone has no source; it is reported but not compressed.
    if (szSource[0] != 0) {
      OsFileInfo osfileinfo;
      if ((eossts = OsFileGetFileInfo(szSource, &osfileinfo)) != OS_STS_SUCCESS) {
        OSLOG(OS_LOG_ERROR, "OsFileGetFileInfo failed...<%d> <%s>", static_cast<int>(eossts), szSource);
      } else if ((eossts = poszip->CompressItem(&osfileinfo, !bNested, a_posdata->pfncallback,
                                                &a_posdata->osfilepackageprogress, nullptr, nullptr, szName,
                                                PackageType(szName))) != OS_STS_SUCCESS) {
        OSLOG(OS_LOG_ERROR, "CompressItem failed...<%d>", static_cast<int>(eossts));
      }
    }
    // Deleted whether or not CompressItem succeeded, so a later "images" folder can use the same
    // file name. A break before this point leaves the archive to TempRemove in
    // OsFilePackageDataWrite.
    if (bNested) OsFileDelete(szSource, OS_FILEINFO_FILE, false, false, false);
    Advance(a_posdata, &cursor);
  }
  const EOSSTS eosstsFinal = poszip->CompressFinalize(eossts, "");
  OsMemDelete(poszip);
  if (eosstsFinal != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "CompressFinalize failed...%d <%s>", static_cast<int>(eosstsFinal), a_szTarget);
    return eosstsFinal;
  }
  return eossts;
}

// Counts an item as done and reports it.
EOSSTS Done(OsFilePackageData* a_posdata, const OsFilePackageItem* a_positem) {
  // Reports with NULL, so the path shown stays the one that WriteItem set when it began the item.
  if (a_posdata->pfncallback == nullptr) return OS_STS_SUCCESS;
  ++a_posdata->osfilepackageprogress.u32ItemsDone;
  a_posdata->osfilepackageprogress.u64BytesDone += a_positem->u64Size;
  return Report(a_posdata, nullptr, false);
}

// One item of the package form. A folder that is gone, or a source whose
// size or times cannot be had, is left out without failing the write.
EOSSTS WriteItem(OsFilePackageData* a_posdata, const OsFilePackageItem* a_positem, const char* a_szTarget,
                 char* a_szTemp, size_t a_sizeTemp) {
  COsFile* posfileOut = a_posdata->posfileOutput;
  EOSSTS eossts = Report(a_posdata, a_positem, false);
  if (eossts != OS_STS_SUCCESS) return eossts;
  // The previous item's copy or proxy was needed until OsFileSplitWrite had read it, so it is
  // removed when the next item starts; WritePackage removes the last one.
  if (a_szTemp[0]) {
    OsFileDelete(a_szTemp, OS_FILEINFO_FILE, false, false, false);
    a_szTemp[0] = 0;
  }
  uint64_t u64Entry = 0;
  if ((eossts = posfileOut->GetFilePointer64(&u64Entry)) != OS_STS_SUCCESS) return eossts;
  OsFilePackageChunk oschunk;
  std::memset(&oschunk, 0, sizeof(oschunk));
  // Nothing of this entry is in the output yet, so this return and the later ones before WriteAll
  // leave no half entry behind.
  if (cosfilepackage::SetEntryName(&oschunk, a_positem->szPackage) != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "Name too long, item left out...<%s>", a_positem->szPackage);
    return Done(a_posdata, a_positem);
  }
  oschunk.u32OsFileType = a_positem->u32Type;
  oschunk.u32OsFileAccess = a_positem->u32Access;
  OsTimeRecord ostimerecordNow{};
  // Every stamp is UTC, as the folder listing reports the files' times.
  OsTimeGetUtc(&ostimerecordNow, nullptr);
  if (a_positem->u32Type == OS_FILEINFO_FOLDER) {
    oschunk.ostimerecordAccessed = oschunk.ostimerecordModified = ostimerecordNow;
    if (a_positem->szSource[0]) {
      OsFileInfo osfileinfo;
      if (OsFileGetFileInfo(a_positem->szSource, &osfileinfo) != OS_STS_SUCCESS) {
        OSLOG(OS_LOG_ERROR, "Cannot find directory...<%s>", a_positem->szSource);
        return Done(a_posdata, a_positem);
      }
      oschunk.ostimerecordAccessed = oschunk.ostimerecordModified = osfileinfo.timeLastWrite;
    }
  } else if (OsFilePackageOpenSource(a_posdata, a_positem->szSource, a_szTemp, a_sizeTemp) != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "Cannot get file contents...<%s>", a_positem->szSource);
    // Not even a proxy could be made; the entry is still written, with size 0 and the current
    // time.
    oschunk.ostimerecordAccessed = oschunk.ostimerecordModified = ostimerecordNow;
  } else {
    COsFile* posfileRead = a_posdata->posfileRead;
    if (posfileRead->Size64(&oschunk.u64Size) != OS_STS_SUCCESS) {
      OSLOG(OS_LOG_ERROR, "Size64 failed...<%s>", a_positem->szSource);
      posfileRead->Close();
      return Done(a_posdata, a_positem);
    }
    if (posfileRead->GetFileTimes(&oschunk.ostimerecordAccessed, &oschunk.ostimerecordModified) != OS_STS_SUCCESS) {
      OSLOG(OS_LOG_ERROR, "GetFileTimes failed...<%s>", a_positem->szSource);
      posfileRead->Close();
      return Done(a_posdata, a_positem);
    }
    // posfileRead served only for the size and times; OsFileSplitWrite below is given the file's
    // path and not this object.
    posfileRead->Close();
  }
  const uint64_t u64Size = oschunk.u64Size;
  // The entry first goes out with length 0, since the stream's length is known only after
  // OsFileSplitWrite. If a 5,000-byte source is written as 1,200 bytes, PatchSize stores 1,200,
  // the bytes that really follow the entry.
  oschunk.u64Size = 0;
  if ((eossts = cosfilepackage::WriteAll(posfileOut, &oschunk, sizeof(oschunk))) != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "Write failed...<%s>", a_szTarget);
    return eossts;
  }
  // A folder or an empty file has no stream, and the 0 already stored is its final length.
  if (u64Size == 0) return Done(a_posdata, a_positem);
  uint64_t u64Written = 0;
  eossts =
      OsFileSplitWrite(posfileOut, &u64Written, a_szTemp[0] ? a_szTemp : a_positem->szSource, OS_FILESPLIT_METHOD_AUTO,
                       a_posdata->pfncallback, &a_posdata->osfilepackageprogress, &a_positem->u64Size);
  if (eossts == OS_STS_CANCEL) {
    OSLOG(OS_LOG_TRACE, "Compress cancelled...<%s>", a_positem->szSource);
    return eossts;
  }
  if (eossts != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "Compress failed...<%s>", a_positem->szSource);
    return eossts;
  }
  if ((eossts = cosfilepackage::PatchSize(posfileOut, u64Entry, u64Written)) != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "SetFilePointer64...<%s>", a_szTarget);
  }
  return eossts;
}

EOSSTS WritePackage(OsFilePackageData* a_posdata, const char* a_szTarget) {
  COsFile* posfileOut = a_posdata->posfileOutput;
  EOSSTS eossts = posfileOut->Open(a_szTarget, OS_FILEOPEN_CREATE, OS_FILEACCESS_WRITE, OS_FILESHARE_WRITE);
  if (eossts != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "Open failed...<%s>", a_szTarget);
    return eossts;
  }
  if ((eossts = posfileOut->SetFilePointer64(OS_FILEPOINTER_BEGIN, 0)) != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "SetFilePointer64...<%s>", a_szTarget);
  } else {
    OsFilePackageHeader osheader{};
    std::memcpy(osheader.au8Tag, OS_FILEPACKAGE_TAG, 8);
    osheader.u32OsFilePackageHeader = OS_FILEPACKAGE_HEADER_SIZE;
    osheader.u32OsFilePackageChunk = OS_FILEPACKAGE_CHUNK_SIZE;
    if ((eossts = cosfilepackage::WriteAll(posfileOut, &osheader, sizeof(osheader))) != OS_STS_SUCCESS) {
      OSLOG(OS_LOG_ERROR, "Write failed...<%s>", a_szTarget);
    }
  }
  char szTemp[OS_FILE_PATH_SIZE] = {};
  for (uint32_t uBlock = 0; eossts == OS_STS_SUCCESS && uBlock < a_posdata->u32Blocks; ++uBlock) {
    const OsFilePackageBlock* posblock = a_posdata->aposblock[uBlock];
    for (uint32_t u = 0; eossts == OS_STS_SUCCESS && u < posblock->u32Items; ++u) {
      eossts = WriteItem(a_posdata, &posblock->aitem[u], a_szTarget, szTemp, sizeof(szTemp));
    }
    if (eossts == OS_STS_SUCCESS) eossts = Report(a_posdata, nullptr, false);
  }
  // WriteItem removes only the temporary file of the item before it, so the last one is left for
  // this step.
  if (szTemp[0]) OsFileDelete(szTemp, OS_FILEINFO_FILE, false, false, false);
  posfileOut->Close();
  // Comes after Close, and on failure or cancel removes the partial output, so that no truncated
  // package stays behind.
  if (eossts != OS_STS_SUCCESS && OsFileExists(a_szTarget)) {
    OSLOG(OS_LOG_TRACE, "delete package file...<%s>", a_szTarget);
    OsFileDelete(a_szTarget, OS_FILEINFO_FILE, false, false, false);
  }
  return eossts;
}

}  // namespace

// The source is opened in the data's single posfileRead, so the caller closes it before asking for
// the next one. A work folder made here lives until OsFilePackageDataWrite or
// OsFilePackageDataFree removes it.
EOSSTS OsFilePackageOpenSource(OsFilePackageData* a_posdata, const char* a_szSource, char* a_szTemp,
                               size_t a_sizeTemp) {
  if (a_posdata == nullptr || a_szSource == nullptr || a_szTemp == nullptr || a_sizeTemp == 0) return OS_STS_BADARG;
  return cosfilepackage::OpenSource(a_posdata->posfileRead, a_szSource, a_posdata->szTempFolder,
                                    sizeof(a_posdata->szTempFolder), a_szTemp, a_sizeTemp);
}

EOSSTS OsFilePackageDataWrite(OsFilePackageRequest* a_posrequest, const char* a_szTarget) {
  if (a_posrequest == nullptr || a_posrequest->posfilepackagedata == nullptr || a_szTarget == nullptr ||
      a_szTarget[0] == 0) {
    return OS_STS_BADARG;
  }
  OsFilePackageData* posdata = a_posrequest->posfilepackagedata;
  const long lForm =
      g_poscfg ? std::strtol(g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_FORCEPACKAGEZVLOGZIP), nullptr, 0) : 0;
  // A setting of 1 gives the zip and 0 the package whatever the target is called. With another
  // value, such as 2, the name decides: "a.zvlog" becomes a package and "a.zip" a zip.
  const bool bZip = lForm == 1 || (lForm != 0 && !StrEndsWith(a_szTarget, ".zvlog", false));
  const EOSSTS eossts = bZip ? WriteZip(posdata, a_szTarget) : WritePackage(posdata, a_szTarget);
  // Runs for both forms and after failures too, so that copies, proxies and nested archives do not
  // outlive the write.
  cosfilepackage::TempRemove(posdata->szTempFolder);
  return eossts;
}
