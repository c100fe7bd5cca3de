// The package writer: a sizing pass that adds up the header's total, then a
// writing pass that stores every folder (before and after its contents) and
// every file with its split stream. The walk is iterative over fixed arrays.
#include <cstring>

#include "cosfilepackage_common.h"
#include "cosfilepackage_internal.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosstring.h"
#include "os_costime.h"
#include "os_cosfilesplit.h"

namespace cosfilepackage {

namespace {

// Builds or extends a package from a file, a folder or a wildcard pattern. Package owns the
// resources and cleans up; Run opens the package, writes or checks its header, adds an optional
// root entry and calls Pass twice, rewriting the header with the total in between. Pass keeps one
// listing per depth in Writer instead of recursing: Enter goes down a level and the end of a
// listing climbs back. Depth, relative name and listings must move together, as stored names and
// closing entries come from them. Entries are appended at the package's current position, so steps
// that move it must return it to the end.
constexpr uint32_t kSlots = 34;

// State of one Package call, shared by both passes. Pass sets the relative name, pattern and depth
// afresh at its start, while the total and the base carry over.
struct Writer {
  COsFile* posfilePackage = nullptr;
  COsFile* posfileRead = nullptr;
  OsFileInfo* aosfileinfoList = nullptr;   // the listing at each depth
  OsFileInfo* aosfileinfoStack = nullptr;  // the folder entered at each depth
  // The stored name of the folder being listed. Enter appends a part on the way down and
  // PackageCutLast drops it on the way up.
  char szRelative[OS_FILE_PATH_SIZE] = {};
  char szPattern[OS_FILE_PATH_SIZE] = {};
  // Filled by CheckExisting from the first folder entry of an existing package; when set, it takes
  // the place of szRoot as the prefix of a source folder.
  char szBase[OS_FILE_PATH_SIZE] = {};
  // Lent to OpenSource for file after file and handed to TempRemove once, at the end of the call.
  char szTempFolder[OS_FILE_PATH_SIZE] = {};
  // Starts from the total of an existing package when appending, so the rewritten header covers
  // old and new files.
  uint64_t u64Total = 0;
  // Index of the current listing. It is 1 for the source's own listing; reaching 0 ends the pass.
  uint32_t u32Depth = 0;
  // The call's arguments.
  const char* szPackage = nullptr;
  const char* szSource = nullptr;
  const char* szRoot = nullptr;
  bool bIncludeImages = false;
  bool bRecurse = false;
  uint32_t u32Method = 0;
};

bool HasWildcard(const char* a_sz) { return std::strpbrk(a_sz, "*?") != nullptr; }

// Entering "." or ".." would list the same folder or its parent again and again.
bool IsDots(const char* a_szName) { return std::strcmp(a_szName, ".") == 0 || std::strcmp(a_szName, "..") == 0; }

void FillEntry(OsFilePackageChunk* a_poschunk, uint32_t a_u32Type, uint32_t a_u32Access, const OsTimeRecord* a_ptAccess,
               const OsTimeRecord* a_ptWrite) {
  // Clears the whole record, so the unused tail of the name does not carry stray memory into the
  // package. It also leaves u64Size at 0, which is right for folders: the next entry follows at
  // once.
  std::memset(a_poschunk, 0, sizeof(*a_poschunk));
  a_poschunk->u32OsFileType = a_u32Type;
  a_poschunk->u32OsFileAccess = a_u32Access;
  a_poschunk->ostimerecordAccessed = *a_ptAccess;
  a_poschunk->ostimerecordModified = *a_ptWrite;
}

// A folder entry named by the relative path, stamped with the folder's last
// write (both times) or, for the source folder, its access and write times.
EOSSTS WriteFolderEntry(Writer* a_pwriter, const OsFileInfo* a_posfileinfo, bool a_bAccessTime) {
  OsFilePackageChunk oschunk;
  FillEntry(&oschunk, a_posfileinfo->u32Type, a_posfileinfo->u32Access,
            a_bAccessTime ? &a_posfileinfo->timeLastAccess : &a_posfileinfo->timeLastWrite,
            &a_posfileinfo->timeLastWrite);
  if (SetEntryName(&oschunk, a_pwriter->szRelative) != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "Name too long...<%s>", a_pwriter->szRelative);
    return OS_STS_FAIL;
  }
  const EOSSTS eossts = WriteAll(a_pwriter->posfilePackage, &oschunk, sizeof(oschunk));
  if (eossts != OS_STS_SUCCESS) OSLOG(OS_LOG_ERROR, "Write failed...<%s>", a_pwriter->szSource);
  return eossts;
}

// Sizing pass: what the file adds to the total.
void SizeFile(Writer* a_pwriter, const OsFileInfo* a_posfileinfo) {
  const EOSSTS eossts = OpenWithRetry(a_pwriter->posfileRead, a_posfileinfo->szFullPath);
  if (eossts != OS_STS_SUCCESS) {
    // A file that cannot be opened still adds to the total, by the length ProxyLength gives for
    // that status.
    a_pwriter->u64Total += ProxyLength(eossts);
    return;
  }
  uint64_t u64Size = 0;
  // A size that cannot be read adds nothing, and the pass goes on.
  if (a_pwriter->posfileRead->Size64(&u64Size) == OS_STS_SUCCESS) a_pwriter->u64Total += u64Size;
  a_pwriter->posfileRead->Close();
}

bool WritingPassLeavesOut(const Writer* a_pwriter, const OsFileInfo* a_posfileinfo) {
  // Images stay out unless they are asked for or "profiles" occurs anywhere in their full path,
  // folder names included.
  if (!a_pwriter->bIncludeImages && IsImage(a_posfileinfo) && !std::strstr(a_posfileinfo->szFullPath, "profiles")) {
    return true;
  }
  return IsLeftOut(a_posfileinfo) || std::strstr(a_posfileinfo->szFullPath, ".socket");
}

// Writes the entry header first and the split stream behind it, then goes back to store the
// stream's length, which is not known until the data has been compressed.
EOSSTS WriteFile(Writer* a_pwriter, const OsFileInfo* a_posfileinfo) {
  char szName[OS_FILE_PATH_SIZE];
  if (SStrCpy(szName, sizeof(szName), a_pwriter->szRelative) != 0 ||
      PackageJoin(szName, sizeof(szName), a_posfileinfo->szName) != OS_STS_SUCCESS ||
      std::strlen(szName) >= OS_FILEPACKAGE_NAME_SIZE) {
    // Stored names hold 255 characters: such a file cannot be named.
    OSLOG(OS_LOG_ERROR, "Name too long, file left out...<%s>", a_posfileinfo->szFullPath);
    // Success on purpose: one file that cannot be named does not end the pass.
    return OS_STS_SUCCESS;
  }
  char szTemp[OS_FILE_PATH_SIZE];
  // May hand back the path of a temporary file in szTemp. An empty szTemp means that the source
  // itself is read.
  EOSSTS eossts = OpenSource(a_pwriter->posfileRead, a_posfileinfo->szFullPath, a_pwriter->szTempFolder,
                             sizeof(a_pwriter->szTempFolder), szTemp, sizeof(szTemp));
  if (eossts != OS_STS_SUCCESS) return eossts;
  uint64_t u64Size = 0;
  eossts = a_pwriter->posfileRead->Size64(&u64Size);
  // This open only served to get the size. OsFileSplitWrite is given a path, not this object.
  a_pwriter->posfileRead->Close();
  if (eossts != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "Size64 failed...<%s>", a_posfileinfo->szName);
  } else {
    OsFilePackageChunk oschunk;
    FillEntry(&oschunk, a_posfileinfo->u32Type, a_posfileinfo->u32Access, &a_posfileinfo->timeLastWrite,
              &a_posfileinfo->timeLastWrite);
    // The original size for now. For an entry at offset 5000 with 10000 bytes of data and a stream
    // of 3200, the header first says 10000 and is then patched at 5000 to 3200. An empty file
    // keeps its 0 and gets no stream.
    oschunk.u64Size = u64Size;
    SetEntryName(&oschunk, szName);
    uint64_t u64Entry = 0;
    // Remembered before the header is written, since afterwards the position has moved past the
    // field to patch.
    eossts = a_pwriter->posfilePackage->GetFilePointer64(&u64Entry);
    if (eossts == OS_STS_SUCCESS) eossts = WriteAll(a_pwriter->posfilePackage, &oschunk, sizeof(oschunk));
    if (eossts != OS_STS_SUCCESS) {
      OSLOG(OS_LOG_ERROR, "Write failed...<%s>", a_pwriter->szSource);
    } else if (u64Size != 0) {
      uint64_t u64Written = 0;
      // Takes the temporary file when there is one, so the stream comes from the same file the
      // size was taken from.
      eossts = OsFileSplitWrite(a_pwriter->posfilePackage, &u64Written, szTemp[0] ? szTemp : a_posfileinfo->szFullPath,
                                a_pwriter->u32Method, nullptr, nullptr, nullptr);
      if (eossts != OS_STS_SUCCESS) {
        OSLOG(OS_LOG_ERROR, "Compress failed...<%s>", a_pwriter->szSource);
      } else if ((eossts = PatchSize(a_pwriter->posfilePackage, u64Entry, u64Written)) != OS_STS_SUCCESS) {
        OSLOG(OS_LOG_ERROR, "SetFilePointer64 failed...<%s>", a_pwriter->szPackage);
      }
    }
  }
  // Reached from the failures above as well, so the temporary file does not outlive its entry.
  if (szTemp[0]) OsFileDelete(szTemp, OS_FILEINFO_FILE, false, false, false);
  return eossts;
}

// Lists a folder's contents at the next depth.
EOSSTS Enter(Writer* a_pwriter, const OsFileInfo* a_posfileinfo, bool a_bWrite) {
  // Both arrays are indexed by depth, so OS_FILEPACKAGE_DEPTHS must not exceed kSlots. Too deep a
  // tree fails the call instead of being cut short.
  if (a_pwriter->u32Depth + 1 >= OS_FILEPACKAGE_DEPTHS) {
    OSLOG(OS_LOG_ERROR, "Directory depth overflow...<%s> %d", a_posfileinfo->szFullPath,
          static_cast<int>(OS_FILEPACKAGE_DEPTHS));
    return OS_STS_FAIL;
  }
  char szPattern[OS_FILE_PATH_SIZE];
  // The search pattern uses the full path on disk, while the relative name grows by the folder's
  // own name. It must grow before WriteFolderEntry, which stores it.
  if (SStrCpy(szPattern, sizeof(szPattern), a_posfileinfo->szFullPath) != 0 ||
      PathAppend(szPattern, sizeof(szPattern), "*") != OS_STS_SUCCESS ||
      PackageJoin(a_pwriter->szRelative, sizeof(a_pwriter->szRelative), a_posfileinfo->szName) != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "Name too long...<%s>", a_posfileinfo->szFullPath);
    return OS_STS_FAIL;
  }
  if (a_bWrite) {
    // Kept at the depth of the parent's listing: when the folder's own listing ends and the depth
    // drops back, the same index finds the record for the closing entry.
    OsFileInfo* posfileinfoSlot = &a_pwriter->aosfileinfoStack[a_pwriter->u32Depth];
    *posfileinfoSlot = *a_posfileinfo;
    // The search handle belongs to the listing slot alone. The copy must not hold it too, as the
    // parent's listing still goes on with it.
    posfileinfoSlot->hFind = nullptr;
    const EOSSTS eossts = WriteFolderEntry(a_pwriter, a_posfileinfo, false);
    if (eossts != OS_STS_SUCCESS) return eossts;
  }
  // Raised before the search so that the first entry lands in the next slot and the parent's
  // listing stays intact. A failed search takes it back.
  ++a_pwriter->u32Depth;
  const EOSSTS eossts = OsFileFindFirst(szPattern, &a_pwriter->aosfileinfoList[a_pwriter->u32Depth]);
  if (eossts != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "FindFirst failed...<%s>", szPattern);
    --a_pwriter->u32Depth;
  }
  return eossts;
}

// Walks the source once, either adding up sizes or writing entries. Sizing writes nothing and
// leaves the folder stack unused.
EOSSTS Pass(Writer* a_pwriter, bool a_bWrite) {
  const char* szRootOrDot = a_pwriter->szRoot && a_pwriter->szRoot[0] ? a_pwriter->szRoot : ".";
  bool bSourceFolder = false;
  if (HasWildcard(a_pwriter->szSource)) {
    // A pattern or a single file has no folder name of its own to store, so its files go under the
    // root, or "." without one.
    SStrCpy(a_pwriter->szRelative, sizeof(a_pwriter->szRelative), szRootOrDot);
    SStrCpy(a_pwriter->szPattern, sizeof(a_pwriter->szPattern), a_pwriter->szSource);
  } else {
    OsFileInfo osfileinfo;
    EOSSTS eossts = OsFileGetFileInfo(a_pwriter->szSource, &osfileinfo);
    if (eossts != OS_STS_SUCCESS) {
      OSLOG(OS_LOG_ERROR, "FindFirst failed...");
      return eossts;
    }
    if (osfileinfo.u32Type == OS_FILEINFO_FOLDER && osfileinfo.szName[0]) {
      bSourceFolder = true;
      a_pwriter->szRelative[0] = 0;
      // The base wins over the root. With a root "logs" and a source folder "app", the entries go
      // under "app" inside "logs"; with neither, under "app" alone.
      const char* szPrefix = a_pwriter->szBase[0] ? a_pwriter->szBase : a_pwriter->szRoot;
      if (szPrefix && szPrefix[0]) SStrCpy(a_pwriter->szRelative, sizeof(a_pwriter->szRelative), szPrefix);
      if (PackageJoin(a_pwriter->szRelative, sizeof(a_pwriter->szRelative), osfileinfo.szName) != OS_STS_SUCCESS ||
          SStrCpy(a_pwriter->szPattern, sizeof(a_pwriter->szPattern), a_pwriter->szSource) != 0 ||
          PathAppend(a_pwriter->szPattern, sizeof(a_pwriter->szPattern), "*") != OS_STS_SUCCESS) {
        OSLOG(OS_LOG_ERROR, "Name too long...<%s>", a_pwriter->szSource);
        return OS_STS_FAIL;
      }
      // The opening entry of the source folder. Enter writes those of the folders below it.
      if (a_bWrite && (eossts = WriteFolderEntry(a_pwriter, &osfileinfo, true)) != OS_STS_SUCCESS) return eossts;
    } else {
      SStrCpy(a_pwriter->szRelative, sizeof(a_pwriter->szRelative), szRootOrDot);
      SStrCpy(a_pwriter->szPattern, sizeof(a_pwriter->szPattern), a_pwriter->szSource);
    }
  }

  // Starting at 1 leaves stack slot 0 for the source folder, just as slot n holds the folder whose
  // contents are listed at depth n + 1.
  a_pwriter->u32Depth = 1;
  OsFileInfo* aosfileinfoList = a_pwriter->aosfileinfoList;
  EOSSTS eossts = OsFileFindFirst(a_pwriter->szPattern, &aosfileinfoList[1]);
  if (eossts != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "FindFirst failed...<%s>", a_pwriter->szPattern);
    return eossts;
  }
  if (a_bWrite) {
    // The listing of a folder yields "." first: it stands for the source
    // folder and gives its closing entry.
    a_pwriter->aosfileinfoStack[0] = aosfileinfoList[1];
    a_pwriter->aosfileinfoStack[0].hFind = nullptr;
  }
  for (;;) {
    OsFileInfo* posfileinfo = &aosfileinfoList[a_pwriter->u32Depth];
    const uint32_t u32Depth = a_pwriter->u32Depth;
    // Links are left out, both files and folders, so the walk does not leave the source tree or
    // circle through it.
    if (posfileinfo->u32Type == OS_FILEINFO_FILE && !IsLink(posfileinfo->szFullPath)) {
      if (!a_bWrite) {
        if (!IsLeftOut(posfileinfo)) SizeFile(a_pwriter, posfileinfo);
      } else if (!WritingPassLeavesOut(a_pwriter, posfileinfo)) {
        eossts = WriteFile(a_pwriter, posfileinfo);
      }
    } else if (posfileinfo->u32Type == OS_FILEINFO_FOLDER && a_pwriter->bRecurse && !IsDots(posfileinfo->szName) &&
               !IsLink(posfileinfo->szFullPath)) {
      eossts = Enter(a_pwriter, posfileinfo, a_bWrite);
    }
    if (eossts != OS_STS_SUCCESS) break;
    // Enter has already fetched the first entry of the new listing. Asking for the next one now
    // would lose it.
    if (a_pwriter->u32Depth != u32Depth) continue;  // entered: its first entry is next

    // Next entry; a listing that ends climbs back up.
    while ((eossts = OsFileFindNext(&aosfileinfoList[a_pwriter->u32Depth])) == OS_STS_FILE_NOTFOUND) {
      OsFileFindClose(&aosfileinfoList[a_pwriter->u32Depth]);
      --a_pwriter->u32Depth;
      const OsFileInfo* posfileinfoFolder = &a_pwriter->aosfileinfoStack[a_pwriter->u32Depth];
      // A pattern's "." has no folder of its own to close.
      if (a_bWrite && posfileinfoFolder->u32Type == OS_FILEINFO_FOLDER && (a_pwriter->u32Depth != 0 || bSourceFolder) &&
          (eossts = WriteFolderEntry(a_pwriter, posfileinfoFolder, false)) != OS_STS_SUCCESS) {
        return eossts;
      }
      // Returns before the cut, because the source's own name was not added by Enter.
      if (a_pwriter->u32Depth == 0) return OS_STS_SUCCESS;
      PackageCutLast(a_pwriter->szRelative);
    }
    if (eossts != OS_STS_SUCCESS) break;
  }
  return eossts;
}

void CloseListings(Writer* a_pwriter) {
  // A pass that fails can stop at any depth, so all slots are closed, not just those up to the
  // current one.
  for (uint32_t u = 0; u < kSlots; ++u) OsFileFindClose(&a_pwriter->aosfileinfoList[u]);
}

// Checks an existing package: the chain of entries must land on its size.
// In modes 3 to 5 the first folder entry gives the base.
EOSSTS CheckExisting(Writer* a_pwriter, uint64_t a_u64Size, uint32_t a_u32Mode, OsFilePackageHeader* a_posheader) {
  COsFile* posfile = a_pwriter->posfilePackage;
  uint32_t u32Read = 0;
  std::memset(a_posheader, 0, sizeof(*a_posheader));
  EOSSTS eossts = posfile->Read(a_posheader, sizeof(*a_posheader), &u32Read);
  // Reads the package from its start, so this has to run before anything is appended.
  if (eossts != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "Read failed...<%s>", a_pwriter->szSource);
    return eossts;
  }
  if (u32Read < sizeof(*a_posheader) || std::memcmp(a_posheader->au8Tag, OS_FILEPACKAGE_TAG, 8) != 0) {
    OSLOG(OS_LOG_ERROR, "Not a package file...<%s>", a_pwriter->szSource);
    return OS_STS_FAIL;
  }
  // Stricter than the reader, which copes with other entry sizes: new entries have this code's
  // size, and one header can state only one size for all of them.
  if (a_posheader->u32OsFilePackageChunk != OS_FILEPACKAGE_CHUNK_SIZE ||
      a_posheader->u32OsFilePackageHeader < OS_FILEPACKAGE_HEADER_SIZE) {
    // Entries of another size cannot be appended to it.
    OSLOG(OS_LOG_ERROR, "Not a package file...<%s>", a_pwriter->szSource);
    return OS_STS_FAIL;
  }
  a_pwriter->u64Total = a_posheader->u64TotalOriginalBytes;
  uint64_t u64Offset = a_posheader->u32OsFilePackageHeader;
  bool bBase = a_u32Mode >= OS_FILEPACKAGE_MODE_EXTRA && a_u32Mode <= OS_FILEPACKAGE_MODE_NORMAL;
  while (u64Offset < a_u64Size) {
    if ((eossts = posfile->SetFilePointer64(OS_FILEPOINTER_BEGIN, static_cast<int64_t>(u64Offset))) != OS_STS_SUCCESS) {
      OSLOG(OS_LOG_ERROR, "SetFilePointer64 failed...<%s>", a_pwriter->szSource);
      return eossts;
    }
    OsFilePackageChunk oschunk{};
    if ((eossts = posfile->Read(&oschunk, sizeof(oschunk), &u32Read)) != OS_STS_SUCCESS) {
      OSLOG(OS_LOG_ERROR, "Read failed...<%s>", a_pwriter->szSource);
      return eossts;
    }
    if (u32Read < sizeof(oschunk)) {
      OSLOG(OS_LOG_ERROR, "Error reading chunk...<%s>", a_pwriter->szSource);
      return OS_STS_FAIL;
    }
    oschunk.szFilename[sizeof(oschunk.szFilename) - 1] = 0;
    // Takes the first folder entry only. A package whose first folder is "scan" gives the base
    // "scan\extra", "scan_locallow" or "scan_normal", depending on the mode.
    if (bBase && oschunk.u32OsFileType == OS_FILEINFO_FOLDER) {
      bBase = false;
      SStrCpy(a_pwriter->szBase, sizeof(a_pwriter->szBase), oschunk.szFilename);
      const char* szAdd = a_u32Mode == OS_FILEPACKAGE_MODE_EXTRA      ? "\\extra"
                          : a_u32Mode == OS_FILEPACKAGE_MODE_LOCALLOW ? "_locallow"
                                                                      : "_normal";
      SStrCat(a_pwriter->szBase, sizeof(a_pwriter->szBase), szAdd);
    }
    // Leaving here keeps the offset below the package size, so the comparison after the loop
    // reports the package as corrupt.
    if (oschunk.u64Size > a_u64Size) break;  // the sum below would wrap
    u64Offset += OS_FILEPACKAGE_CHUNK_SIZE + oschunk.u64Size;
  }
  // Were the header 24 bytes and an entry 400, a file with a stream of 300 and a folder would give
  // 24 + 700 + 400 = 1124. A package of any other size has a cut or surplus tail, and an entry
  // appended behind it could not be reached.
  if (u64Offset != a_u64Size) {
    OSLOG(OS_LOG_ERROR, "Corrupt package file...%s (%llu != %llu)", a_pwriter->szPackage,
          static_cast<unsigned long long>(u64Offset), static_cast<unsigned long long>(a_u64Size));
    return OS_STS_FAIL;
  }
  // The check has moved the position about; the entries to come belong behind the last one.
  if ((eossts = posfile->SetFilePointer64(OS_FILEPOINTER_END, 0)) != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "SetFilePointer64 failed...<%s>", a_pwriter->szSource);
  }
  return eossts;
}

// Overwrites the header in place once the total is known, then returns to the end, where the
// writing pass goes on. In an existing package with a longer header, the bytes beyond this
// structure stay as they are.
EOSSTS WriteHeader(Writer* a_pwriter, const OsFilePackageHeader* a_posheader) {
  EOSSTS eossts = a_pwriter->posfilePackage->SetFilePointer64(OS_FILEPOINTER_BEGIN, 0);
  if (eossts != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "SetFilePointer64...<%s>", a_pwriter->szSource);
    return eossts;
  }
  if ((eossts = WriteAll(a_pwriter->posfilePackage, a_posheader, sizeof(*a_posheader))) != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "Write failed...<%s>", a_pwriter->szSource);
    return eossts;
  }
  eossts = a_pwriter->posfilePackage->SetFilePointer64(OS_FILEPOINTER_END, 0);
  if (eossts != OS_STS_SUCCESS) OSLOG(OS_LOG_ERROR, "SetFilePointer64...<%s>", a_pwriter->szSource);
  return eossts;
}

// Does the work between opening and cleanup. a_pbCreated tells Package whether it may delete the
// file after a failure, and a_pu64Earlier how long an existing package was. It may return with
// files open and arrays allocated; Package releases them.
EOSSTS Run(Writer* a_pwriter, uint32_t a_u32Mode, bool* a_pbCreated, uint64_t* a_pu64Earlier) {
  const bool bAppend = a_u32Mode >= OS_FILEPACKAGE_MODE_APPEND && a_u32Mode <= OS_FILEPACKAGE_MODE_NORMAL;
  *a_pbCreated = !bAppend || !OsFileExists(a_pwriter->szPackage);
  EOSSTS eossts = bAppend ? a_pwriter->posfilePackage->Open(a_pwriter->szPackage, OS_FILEOPEN_OPENORCREATE,
                                                            OS_FILEACCESS_READWRITE, OS_FILESHARE_READWRITE)
                          : a_pwriter->posfilePackage->Open(a_pwriter->szPackage, OS_FILEOPEN_CREATE,
                                                            OS_FILEACCESS_WRITE, OS_FILESHARE_WRITE);
  // A package that could not be opened is not this call's to delete, so the created flag is
  // withdrawn.
  if (eossts != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "Open failed...<%s>", a_pwriter->szSource);
    *a_pbCreated = false;
    return eossts;
  }
  uint64_t u64Size = 0;
  if ((eossts = a_pwriter->posfilePackage->Size64(&u64Size)) != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "Size64 failed...<%s>", a_pwriter->szSource);
    return eossts;
  }
  OsFilePackageHeader osheader{};
  std::memcpy(osheader.au8Tag, OS_FILEPACKAGE_TAG, 8);
  osheader.u32OsFilePackageHeader = OS_FILEPACKAGE_HEADER_SIZE;
  osheader.u32OsFilePackageChunk = OS_FILEPACKAGE_CHUNK_SIZE;
  // An empty file counts as new, also in an append mode. Its header goes out with a total of 0 to
  // hold the place until the sizing pass is done.
  if (u64Size == 0) {
    *a_pbCreated = true;
    if ((eossts = WriteAll(a_pwriter->posfilePackage, &osheader, sizeof(osheader))) != OS_STS_SUCCESS) {
      OSLOG(OS_LOG_ERROR, "Write failed...<%s>", a_pwriter->szSource);
      return eossts;
    }
  } else {
    *a_pu64Earlier = u64Size;
    if ((eossts = CheckExisting(a_pwriter, u64Size, a_u32Mode, &osheader)) != OS_STS_SUCCESS) return eossts;
  }
  // The base applies to a single source folder only.
  OsFileInfo osfileinfo;
  // Pass uses the base just for a folder source; for a pattern, a file or a source that cannot be
  // examined it is dropped.
  if (a_pwriter->szBase[0] &&
      (HasWildcard(a_pwriter->szSource) || OsFileGetFileInfo(a_pwriter->szSource, &osfileinfo) != OS_STS_SUCCESS ||
       osfileinfo.u32Type != OS_FILEINFO_FOLDER)) {
    a_pwriter->szBase[0] = 0;
  }

  // The root folder gets this one entry, ahead of the passes, so it comes before whatever is
  // stored under it. It has no closing entry.
  if (a_pwriter->szRoot && a_pwriter->szRoot[0]) {
    // Stamped in UTC like every file and folder the listing reports.
    OsTimeRecord ostimerecord{};
    OsTimeGetUtc(&ostimerecord, nullptr);
    OsFilePackageChunk oschunk;
    FillEntry(&oschunk, OS_FILEINFO_FOLDER, 3, &ostimerecord, &ostimerecord);
    if (SetEntryName(&oschunk, a_pwriter->szRoot) != OS_STS_SUCCESS) {
      OSLOG(OS_LOG_ERROR, "Name too long...<%s>", a_pwriter->szRoot);
      return OS_STS_FAIL;
    }
    if ((eossts = WriteAll(a_pwriter->posfilePackage, &oschunk, sizeof(oschunk))) != OS_STS_SUCCESS) {
      OSLOG(OS_LOG_ERROR, "Write failed...<%s>", a_pwriter->szSource);
      return eossts;
    }
  }

  const size_t sizeRecords = sizeof(OsFileInfo) * kSlots;
  a_pwriter->aosfileinfoList =
      static_cast<OsFileInfo*>(OsMemAlloc(sizeRecords, __FILE__, __LINE__, OS_LOG_MEM, true, "OsFileInfo"));
  a_pwriter->aosfileinfoStack =
      static_cast<OsFileInfo*>(OsMemAlloc(sizeRecords, __FILE__, __LINE__, OS_LOG_MEM, true, "OsFileInfo"));
  // If only one allocation succeeded, Package still frees it.
  if (a_pwriter->aosfileinfoList == nullptr || a_pwriter->aosfileinfoStack == nullptr) {
    OSLOG(OS_LOG_ERROR, "OsMemAlloc failed...");
    return OS_STS_FAIL;
  }
  // The memory is raw until objects are constructed in it. CloseListings visits all slots, so
  // unused ones need a defined state too.
  for (uint32_t u = 0; u < kSlots; ++u) {
    new (&a_pwriter->aosfileinfoList[u]) OsFileInfo();
    new (&a_pwriter->aosfileinfoStack[u]) OsFileInfo();
  }

  eossts = Pass(a_pwriter, false);
  CloseListings(a_pwriter);
  if (eossts != OS_STS_SUCCESS) return eossts;
  osheader.u64TotalOriginalBytes = a_pwriter->u64Total;
  // Has to wait for the sizing pass and come before the writing pass, so the total stands in the
  // header before the new files are written.
  if ((eossts = WriteHeader(a_pwriter, &osheader)) != OS_STS_SUCCESS) return eossts;
  eossts = Pass(a_pwriter, true);
  CloseListings(a_pwriter);
  return eossts;
}

}  // namespace

// Validates the arguments, runs the job and releases everything in one place, whatever point Run
// reached. Null or empty paths are refused before any file is touched.
EOSSTS Package(const char* a_szPackage, const char* a_szSource, bool a_bIncludeImages, uint32_t a_u32Mode,
               bool a_bRecurse, uint32_t a_u32Method, const char* a_szRoot) {
  if (a_szPackage == nullptr || a_szPackage[0] == 0 || a_szSource == nullptr || a_szSource[0] == 0) {
    return OS_STS_BADARG;
  }
  Writer writer;
  writer.szPackage = a_szPackage;
  writer.szSource = a_szSource;
  writer.szRoot = a_szRoot;
  writer.bIncludeImages = a_bIncludeImages;
  writer.bRecurse = a_bRecurse;
  writer.u32Method = a_u32Method;
  writer.posfilePackage = OsMemNew(COsFile);
  writer.posfileRead = OsMemNew(COsFile);
  bool bCreated = false;
  uint64_t u64Earlier = 0;
  // Stands as the result when an allocation fails and Run is not called.
  EOSSTS eossts = OS_STS_FAIL;
  if (writer.posfilePackage == nullptr || writer.posfileRead == nullptr) {
    OSLOG(OS_LOG_ERROR, "OsMemNew failed...");
  } else {
    eossts = Run(&writer, a_u32Mode, &bCreated, &u64Earlier);
    // Applies to a package that already had content and is still open. One that this call created
    // is deleted further down instead.
    if (eossts != OS_STS_SUCCESS && !bCreated && u64Earlier != 0 && writer.posfilePackage->IsOpen()) {
      // A failed append leaves the earlier package as it was.
      if (writer.posfilePackage->SetFilePointer64(OS_FILEPOINTER_BEGIN, static_cast<int64_t>(u64Earlier)) ==
          OS_STS_SUCCESS) {
        writer.posfilePackage->SetEndOfFile();
      }
    }
  }
  if (writer.aosfileinfoList) OsMemFree(writer.aosfileinfoList, __FILE__, __LINE__, OS_LOG_MEM, true);
  if (writer.aosfileinfoStack) OsMemFree(writer.aosfileinfoStack, __FILE__, __LINE__, OS_LOG_MEM, true);
  // Both files are closed before the temporary folder is removed and before a failed package is
  // deleted, as an open file can block its removal.
  if (writer.posfileRead) writer.posfileRead->Close();
  if (writer.posfilePackage) writer.posfilePackage->Close();
  OsMemDelete(writer.posfileRead);
  OsMemDelete(writer.posfilePackage);
  TempRemove(writer.szTempFolder);
  // A half-written new package is not left behind. An existing one that was appended to has
  // bCreated false and is kept.
  if (eossts != OS_STS_SUCCESS && bCreated) OsFileDelete(a_szPackage, OS_FILEINFO_FILE, false, false, false);
  return eossts;
}

}  // namespace cosfilepackage
