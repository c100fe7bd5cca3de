// Package data: the items of a log package gathered in blocks of 2,048
// before anything is written, so the writer knows the totals up front.

#include <cstring>
#include <initializer_list>
#include <new>

#include "cosfilepackage_common.h"
#include "internal/core/cosstring_case.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosstring.h"

namespace {

// The caller sets u32Size before its first call; a request of another size is refused before its
// other fields are used.
bool RequestOk(const OsFilePackageRequest* a_posrequest) {
  return a_posrequest != nullptr && a_posrequest->u32Size == OS_FILEPACKAGEREQUEST_SIZE;
}

OsFilePackageData* DataOf(const OsFilePackageRequest* a_posrequest) {
  return RequestOk(a_posrequest) ? a_posrequest->posfilepackagedata : nullptr;
}

// OsMemAlloc gives raw memory, so the block is constructed in place; NULL is passed on for the
// caller to log.
OsFilePackageBlock* NewBlock() {
  void* pv = OsMemAlloc(sizeof(OsFilePackageBlock), __FILE__, __LINE__, OS_LOG_MEM, true, "OsFilePackageBlock");
  return pv ? new (pv) OsFilePackageBlock() : nullptr;
}

// The current block when it has room, else the next one, or NULL.
OsFilePackageBlock* NextBlock(OsFilePackageData* a_posdata) {
  // Needs at least one block, since with u32Blocks at 0 the index would wrap. Only the last block
  // can have room, because a new one is added only when this one is full.
  OsFilePackageBlock* posblock = a_posdata->aposblock[a_posdata->u32Blocks - 1];
  if (posblock->u32Items < OS_FILEPACKAGE_BLOCKITEMS) return posblock;
  if (a_posdata->u32Blocks >= OS_FILEPACKAGE_BLOCKS) {
    OSLOG(OS_LOG_ERROR, "NO MORE FILE BLOCKS");
    return nullptr;
  }
  OSTRACE(OS_LOG_TRACE, "Allocate another file block: %d", static_cast<int>(a_posdata->u32Blocks));
  posblock = NewBlock();
  if (posblock == nullptr) {
    OSLOG(OS_LOG_ERROR, "OsMemAlloc failed...");
    return nullptr;
  }
  a_posdata->aposblock[a_posdata->u32Blocks++] = posblock;
  return posblock;
}

// The folder names that the log-package writer treats as special; the list has to match its
// kSpecial. Only "windows" is compared without case, there and here.
bool CountsTwice(const char* a_szSource) {
  for (const char* sz :
       {"/images/", "\\images\\", "/twainimages/", "\\twainimages\\", "/zvlog_data/", "\\zvlog_data\\"}) {
    if (std::strstr(a_szSource, sz)) return true;
  }
  return StrIstr(a_szSource, "/windows/") != nullptr || StrIstr(a_szSource, "\\windows\\") != nullptr;
}

EOSSTS AddItem(OsFilePackageData* a_posdata, const char* a_szSource, const char* a_szName, uint64_t a_u64Size,
               uint32_t a_u32Type, uint32_t a_u32Access, uint8_t a_u8Image) {
  OsFilePackageBlock* posblock = NextBlock(a_posdata);
  if (posblock == nullptr) {
    OSLOG(OS_LOG_ERROR, "No room for the item");
    return OS_STS_LOWMEMORY;
  }
  OsFilePackageItem* positem = &posblock->aitem[posblock->u32Items];
  // The slot is filled in place but counted only at the end, so an item whose names do not fit is
  // not seen by the writers and its slot is used again.
  std::memset(positem, 0, sizeof(*positem));
  if (SStrCpy(positem->szSource, sizeof(positem->szSource), a_szSource) != 0 ||
      SStrCpy(positem->szPackage, sizeof(positem->szPackage), a_posdata->szBase) != 0 ||
      cosfilepackage::PackageJoin(positem->szPackage, sizeof(positem->szPackage), a_szName) != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "Name too long...<%s>", a_szSource);
    return OS_STS_FAIL;
  }
  positem->u64Size = a_u64Size;
  positem->u32Type = a_u32Type;
  positem->u32Access = a_u32Access;
  positem->u8DeleteSource = a_posdata->u8DeleteSources;
  positem->u8Image = a_u8Image;
  ++posblock->u32Items;
  OsFilePackageProgress* posprogress = &a_posdata->osfilepackageprogress;
  // A 1,000-byte file under "/images/" adds 2 items and 2,000 bytes to the totals; elsewhere it
  // adds 1 and 1,000.
  const int iTimes = CountsTwice(a_szSource) ? 2 : 1;
  posprogress->u32ItemsTotal += iTimes;
  posprogress->u64BytesTotal += a_u64Size * iTimes;
  return OS_STS_SUCCESS;
}

EOSSTS AddInfo(OsFilePackageData* a_posdata, const OsFileInfo* a_posfileinfo, uint64_t a_u64Size, uint8_t a_u8Image) {
  return AddItem(a_posdata, a_posfileinfo->szFullPath, a_posfileinfo->szName, a_u64Size, a_posfileinfo->u32Type,
                 a_posfileinfo->u32Access, a_u8Image);
}

// Decides on one file and adds it; 0 also when it is left out.
EOSSTS Filter(OsFilePackageData* a_posdata, const OsFileInfo* a_posfileinfo) {
  if (cosfilepackage::IsLeftOut(a_posfileinfo) || cosstring::CompareNoCase(a_posfileinfo->szName, "desktop.ini") == 0 ||
      (std::strstr(a_posfileinfo->szFullPath, "profiles") && std::strstr(a_posfileinfo->szFullPath, "more stamps")) ||
      cosfilepackage::IsLink(a_posfileinfo->szFullPath)) {
    return OS_STS_SUCCESS;
  }
  uint8_t u8Image = 0;
  // Pictures under a "profiles" path count as ordinary files: they go in even when images are not
  // wanted, and without the image mark.
  if (cosfilepackage::IsImage(a_posfileinfo) && !std::strstr(a_posfileinfo->szFullPath, "profiles")) {
    if (!a_posdata->u8IncludeImages) return OS_STS_SUCCESS;
    u8Image = 1;
  }
  // The listing's size is the fallback for a file that cannot be opened now. The item is still
  // added, since the writer has its own ways to deal with a busy source.
  uint64_t u64Size = a_posfileinfo->u64Size;
  COsFile* posfile = a_posdata->posfileRead;
  if (posfile->Open(a_posfileinfo->szFullPath, OS_FILEOPEN_OPEN, OS_FILEACCESS_READ, OS_FILESHARE_READ) ==
      OS_STS_SUCCESS) {
    const EOSSTS eossts = posfile->Size64(&u64Size);
    posfile->Close();
    if (eossts != OS_STS_SUCCESS) {
      OSLOG(OS_LOG_ERROR, "Size64 failed...<%s>", a_posfileinfo->szName);
      return eossts;
    }
  }
  return AddInfo(a_posdata, a_posfileinfo, u64Size, u8Image);
}

// The depth is the level at which the folder is found: 0 is the first folder's own listing, and an
// exclusion with -1 holds at every level.
bool Excluded(const OsFilePackageRequest* a_posrequest, const OsFileInfo* a_posfileinfo, uint32_t a_u32Depth) {
  for (const OsFilePackageExclusion& exclusion : a_posrequest->aexclusion) {
    if (exclusion.szName[0] && cosstring::CompareNoCase(exclusion.szName, a_posfileinfo->szName) == 0 &&
        (exclusion.i32Depth == -1 || exclusion.i32Depth == static_cast<int32_t>(a_u32Depth))) {
      return true;
    }
  }
  return false;
}

// One folder level, recursively; the level's record is the one of the depth.
EOSSTS Walk(OsFilePackageData* a_posdata) {
  // Each depth has its own search record, so a deeper Walk leaves this level's search where it
  // was. szPattern is shared and overwritten below, but it is needed only for OsFileFindFirst;
  // OsFileFindNext goes on from the record.
  OsFileInfo* posfileinfo = &a_posdata->aosfileinfo[a_posdata->u32Depth];
  EOSSTS eossts = OsFileFindFirst(a_posdata->szPattern, posfileinfo);
  if (eossts != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "FindFirst failed...<%s>", a_posdata->szPattern);
    return eossts;
  }
  for (; eossts == OS_STS_SUCCESS; eossts = OsFileFindNext(posfileinfo)) {
    if (posfileinfo->u32Type == OS_FILEINFO_FILE) {
      if ((eossts = Filter(a_posdata, posfileinfo)) != OS_STS_SUCCESS) {
        OSLOG(OS_LOG_ERROR, "Unable to add file...<%s>", posfileinfo->szFullPath);
        break;
      }
      continue;
    }
    if (posfileinfo->u32Type != OS_FILEINFO_FOLDER || !a_posdata->u8Recurse ||
        std::strcmp(posfileinfo->szName, ".") == 0 || std::strcmp(posfileinfo->szName, "..") == 0 ||
        Excluded(a_posdata->posfilepackagerequest, posfileinfo, a_posdata->u32Depth)) {
      continue;
    }
    // The next level would index aosfileinfo at u32Depth + 1, so the last allowed level is
    // OS_FILEPACKAGE_DEPTHS - 1. A deeper tree fails the whole walk instead of being cut short.
    if (a_posdata->u32Depth + 1 >= OS_FILEPACKAGE_DEPTHS) {
      OSLOG(OS_LOG_ERROR, "Directory depth overflow...<%s> %d", a_posdata->szPattern,
            static_cast<int>(OS_FILEPACKAGE_DEPTHS));
      eossts = OS_STS_FAIL;
      break;
    }
    // The folder is added while szBase still names its parent; then szBase and szPattern move into
    // it. With szBase "logs" and folder "a" the item is "logs\a", and a file in it becomes
    // "logs\a\b.txt".
    if (AddInfo(a_posdata, posfileinfo, 0, 0) != OS_STS_SUCCESS ||
        cosfilepackage::PackageJoin(a_posdata->szBase, sizeof(a_posdata->szBase), posfileinfo->szName) !=
            OS_STS_SUCCESS ||
        SStrCpy(a_posdata->szPattern, sizeof(a_posdata->szPattern), posfileinfo->szFullPath) != 0 ||
        PathAppend(a_posdata->szPattern, sizeof(a_posdata->szPattern), "*") != OS_STS_SUCCESS) {
      OSLOG(OS_LOG_ERROR, "Unable to add directory...<%s>", posfileinfo->szName);
      eossts = OS_STS_FAIL;
      break;
    }
    ++a_posdata->u32Depth;
    eossts = Walk(a_posdata);
    --a_posdata->u32Depth;
    // Undoes the PackageJoin above, so "logs\a" is "logs" again and the folder's second item,
    // placed after its contents, gets the same package name as the first.
    cosfilepackage::PackageCutLast(a_posdata->szBase);
    if (eossts != OS_STS_SUCCESS || AddInfo(a_posdata, posfileinfo, 0, 0) != OS_STS_SUCCESS) {
      OSLOG(OS_LOG_ERROR, "Unable to add directory...<%s>", posfileinfo->szName);
      eossts = OS_STS_FAIL;
      break;
    }
  }
  OsFileFindClose(posfileinfo);
  OsFileInfoInit(posfileinfo);
  // A listing that runs out ends the loop with OS_STS_FILE_NOTFOUND, which is the normal way out
  // and not an error.
  return eossts == OS_STS_FILE_NOTFOUND ? OS_STS_SUCCESS : eossts;
}

}  // namespace

EOSSTS OsFilePackageDataInit(OsFilePackageRequest* a_posrequest, bool a_bIncludeImages,
                             OsFilePackageCallback a_pfncallback, uint32_t a_u32User) {
  // Everything in the request except u32Size is wiped, a data pointer included, so a used request
  // goes through OsFilePackageDataFree first or its data is lost.
  if (!RequestOk(a_posrequest)) return OS_STS_BADARG;
  std::memset(a_posrequest, 0, sizeof(*a_posrequest));
  a_posrequest->u32Size = OS_FILEPACKAGEREQUEST_SIZE;
  void* pv = OsMemAlloc(sizeof(OsFilePackageData), __FILE__, __LINE__, OS_LOG_MEM, true, "OsFilePackageData");
  if (pv == nullptr) {
    OSLOG(OS_LOG_ERROR, "OsMemAlloc failed...");
    return OS_STS_LOWMEMORY;
  }
  OsFilePackageData* posdata = new (pv) OsFilePackageData();
  OsMemLogNew(__FILE__, __LINE__, posdata, sizeof(*posdata), "OsFilePackageData");
  // Linked in before the other allocations so that OsFilePackageDataFree can find and release a
  // half-built set. The data also points back at the request, which therefore has to stay at its
  // address as long as the data is used.
  a_posrequest->posfilepackagedata = posdata;
  posdata->posfilepackagerequest = a_posrequest;
  posdata->u8IncludeImages = a_bIncludeImages ? 1 : 0;
  posdata->pfncallback = a_pfncallback;
  posdata->osfilepackageprogress.u32Size = OS_FILEPACKAGE_PROGRESS_SIZE;
  posdata->osfilepackageprogress.u32User = a_u32User;
  posdata->posfileOutput = OsMemNew(COsFile);
  posdata->posfileRead = OsMemNew(COsFile);
  posdata->aposblock[0] = NewBlock();
  if (posdata->posfileOutput == nullptr || posdata->posfileRead == nullptr || posdata->aposblock[0] == nullptr) {
    OSLOG(OS_LOG_ERROR, "OsMemAlloc failed...");
    OsFilePackageDataFree(a_posrequest);
    return OS_STS_LOWMEMORY;
  }
  posdata->u32Blocks = 1;
  return OS_STS_SUCCESS;
}

// Can be called several times: the items pile up, while the recursion and delete flags belong to
// one call. For source folder "/data/scan" and root "logs" the names are "logs", "logs\scan" and
// "logs\scan\a.txt"; without a root they start at "scan".
EOSSTS OsFilePackageDataAddDirectory(OsFilePackageRequest* a_posrequest, const char* a_szSource, const char* a_szRoot,
                                     bool a_bRecurse, bool a_bDeleteSources) {
  OsFilePackageData* posdata = DataOf(a_posrequest);
  if (posdata == nullptr || posdata->u32Blocks == 0 || a_szSource == nullptr || a_szSource[0] == 0) {
    return OS_STS_BADARG;
  }
  posdata->u8Recurse = a_bRecurse ? 1 : 0;
  posdata->u8DeleteSources = a_bDeleteSources ? 1 : 0;
  if (OsFilePathCopy(posdata->szPattern, sizeof(posdata->szPattern), a_szSource) != OS_STS_SUCCESS) {
    return OS_STS_BADARG;
  }
  posdata->szBase[0] = 0;
  if (a_szRoot && a_szRoot[0]) {
    // szBase is empty here, so the package name is the root alone. The empty source marks a folder
    // that exists only in the package, and the writers look up no file for it.
    if (AddItem(posdata, "", a_szRoot, 0, OS_FILEINFO_FOLDER, 3, 0) != OS_STS_SUCCESS) {
      OSLOG(OS_LOG_ERROR, "Unable to add directory...<%s>", a_szRoot);
      return OS_STS_LOWMEMORY;
    }
    SStrCpy(posdata->szBase, sizeof(posdata->szBase), a_szRoot);
  } else {
    SStrCpy(posdata->szBase, sizeof(posdata->szBase), ".");
  }
  // A source without '*' may name a file or a folder. A file keeps its own path as the pattern; a
  // folder needs "*" appended so that Walk lists what is in it.
  if (!std::strchr(a_szSource, '*')) {
    OsFileInfo osfileinfo;
    const EOSSTS eossts = OsFileGetFileInfo(posdata->szPattern, &osfileinfo);
    if (eossts != OS_STS_SUCCESS) {
      OSLOG(OS_LOG_ERROR, "FindFirst failed...");
      return eossts;
    }
    if (osfileinfo.u32Type == OS_FILEINFO_FOLDER && osfileinfo.szName[0]) {
      // The folder's own item sits under the root, or stands alone.
      if (!(a_szRoot && a_szRoot[0])) posdata->szBase[0] = 0;
      if (AddInfo(posdata, &osfileinfo, 0, 0) != OS_STS_SUCCESS) {
        OSLOG(OS_LOG_ERROR, "Unable to add directory...<%s>", osfileinfo.szName);
        return OS_STS_LOWMEMORY;
      }
      cosfilepackage::PackageJoin(posdata->szBase, sizeof(posdata->szBase), osfileinfo.szName);
      PathAppend(posdata->szPattern, sizeof(posdata->szPattern), "*");
    }
  }
  posdata->u32Depth = 0;
  return Walk(posdata);
}

EOSSTS OsFilePackageDataBuild(OsFilePackageRequest* a_posrequest, const char* a_szTarget, bool a_bOverwrite) {
  OsFilePackageData* posdata = DataOf(a_posrequest);
  if (posdata == nullptr || a_szTarget == nullptr || a_szTarget[0] == 0) {
    OSTRACE(OS_LOG_TRACE, "pointer is null");
    return OS_STS_BADARG;
  }
  posdata->osfilepackageprogress.u32ItemsDone = 0;
  posdata->osfilepackageprogress.u64BytesDone = 0;
  if (OsFileExists(a_szTarget)) {
    if (!a_bOverwrite) return OS_STS_FILE_ALREADYEXISTS;
    const EOSSTS eossts = OsFileDelete(a_szTarget, OS_FILEINFO_FILE, false, false, false);
    if (eossts != OS_STS_SUCCESS) return eossts;
  }
  const EOSSTS eossts = OsFilePackageDataWrite(a_posrequest, a_szTarget);
  // Sources go only after the whole package was written, so a failed or cancelled write leaves
  // them in place. Folders and items without a source are passed over.
  if (eossts == OS_STS_SUCCESS) {
    for (uint32_t uBlock = 0; uBlock < posdata->u32Blocks; ++uBlock) {
      const OsFilePackageBlock* posblock = posdata->aposblock[uBlock];
      for (uint32_t u = 0; u < posblock->u32Items; ++u) {
        const OsFilePackageItem* positem = &posblock->aitem[u];
        if (positem->u8DeleteSource && positem->u32Type != OS_FILEINFO_FOLDER && positem->szSource[0]) {
          OsFileDelete(positem->szSource, OS_FILEINFO_FILE, false, false, false);
        }
      }
    }
  }
  return eossts;
}

void OsFilePackageDataFree(OsFilePackageRequest* a_posrequest) {
  OsFilePackageData* posdata = DataOf(a_posrequest);
  if (posdata == nullptr) {
    OSTRACE(OS_LOG_TRACE, "pointer is null, so nothing to free");
    return;
  }
  OSTRACE(OS_LOG_TRACE, "free package details");
  // All slots are tested, not just the first u32Blocks, because OsFilePackageDataInit may fail
  // after making a block but before setting the count.
  for (uint32_t u = 0; u < OS_FILEPACKAGE_BLOCKS; ++u) {
    if (posdata->aposblock[u]) OsMemFree(posdata->aposblock[u], __FILE__, __LINE__, OS_LOG_MEM, true);
  }
  for (OsFileInfo& osfileinfo : posdata->aosfileinfo) OsFileFindClose(&osfileinfo);
  cosfilepackage::TempRemove(posdata->szTempFolder);
  OsMemDelete(posdata->posfileOutput);
  OsMemDelete(posdata->posfileRead);
  OsMemLogDelete(__FILE__, __LINE__, posdata);
  // The object was built by placement new in OsMemAlloc memory, so destruction and release are two
  // separate steps.
  posdata->~OsFilePackageData();
  OsMemFree(posdata, __FILE__, __LINE__, OS_LOG_MEM, true);
  // Cleared so that a second call finds nothing to free.
  a_posrequest->posfilepackagedata = nullptr;
}
