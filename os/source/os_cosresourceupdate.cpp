// The maintenance side of COsResource: rewriting the resource area of a
// program file, moving it into the ELF section, saving and checking.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "internal/core/cosstring_case.h"
#include "internal/files/cosresource_footer.h"
#include "os_cosfile.h"
#include "os_cosfileio.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosresource.h"
#include "os_cosstring.h"
#include "os_costhread.h"
#include "osp_fs.h"
#include "osp_mapping.h"

namespace {

namespace cr = cosresource;

// Two minutes for one objcopy run; RunObjCopy kills the process and reports failure when this
// passes.
constexpr int32_t kObjCopyWaitMs = 120000;
// Only a first guess at the size. SaveToFile reads again with the exact size when a resource is
// larger.
constexpr uint32_t kVersionBuffer = 65535;

// Compares the whole text, case included, and refuses NULL. Callers start their architecture as
// "unknown", so a file whose instruction set GetFileType did not fill in stops here, before a
// process is started.
bool KnownArchitecture(const char* a_szArch) {
  for (const char* sz : {"x86", "x64", "mips64el", "arm64"}) {
    if (a_szArch != nullptr && std::strcmp(a_szArch, sz) == 0) return true;
  }
  OSLOG(OS_LOG_ERROR, "Update>>> unsupported instruction set <%s>", a_szArch ? a_szArch : "(null)");
  return false;
}

// objcopy on a_szIn: with a_szSection the area file is added as the
// resource section, else that section is removed. Written to a_szOut, or in
// place without it. Run as an argument vector, never through a shell.
EOSSTS RunObjCopy(const char* a_szArch, const char* a_szIn, const char* a_szOut, const char* a_szSection) {
  if (!KnownArchitecture(a_szArch)) return OS_STS_FAIL;
  std::string strAction = a_szSection != nullptr ? "--add-section" : "--remove-section";
  // The argument is the bare section name for removal and "name=file" for adding, where objcopy
  // takes the section's bytes from that file.
  std::string strArg = cr::SectionName();
  if (a_szSection != nullptr) strArg += std::string("=") + a_szSection;
  COsThread osthread;
  OSTRACE(OS_LOG_TRACE, "Update>>> <objcopy %s %s %s %s>", strAction.c_str(), strArg.c_str(), a_szIn,
          a_szOut ? a_szOut : "");
  // The argument list ends at the first NULL. Without a_szOut it ends right after a_szIn, and
  // objcopy, given one file, rewrites that file in place.
  const EOSSTS eossts = osthread.Spawn(OS_SPAWNFLAGS_NORETRY, "objcopy", "objcopy", strAction.c_str(), strArg.c_str(),
                                       a_szIn, a_szOut, nullptr);
  if (eossts != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "Update>>> objcopy could not be started...<%s>", a_szIn);
    return OS_STS_FAIL;
  }
  // A process that outlives the wait is killed before the return, because the callers go on to
  // unlink the files it works on.
  if (osthread.WaitProcess(kObjCopyWaitMs) != OS_STS_SUCCESS) {
    osthread.Kill(1000);
    OSLOG(OS_LOG_ERROR, "Update>>> objcopy did not end...<%s>", a_szIn);
    return OS_STS_FAIL;
  }
  const uint32_t u32Exit = osthread.GetExitCode();
  OSTRACE(OS_LOG_TRACE, "Update>>> iResult=%d", int(u32Exit));
  if (u32Exit != 0) {
    OSLOG(OS_LOG_ERROR, "objcopy.sh failed...%d <%s>", int(u32Exit), a_szIn);
    return OS_STS_FAIL;
  }
  return OS_STS_SUCCESS;
}

// The whole file; the first a_u64Keep bytes only when that is not ~0.
bool ReadWhole(const char* a_szPath, std::vector<uint8_t>* a_pvec, uint64_t a_u64Keep = ~uint64_t(0)) {
  const void* pv = nullptr;
  uint64_t u64Size = 0;
  if (osp::MapWholeFile(a_szPath, &pv, &u64Size) != 0) return false;
  // A length beyond the end of the file is a failure, not a shorter read, and so is a mapping
  // without an address. The bytes are copied because the mapping ends before the return and the
  // callers may then replace the file.
  const bool bOk = pv != nullptr && (a_u64Keep == ~uint64_t(0) || a_u64Keep <= u64Size);
  if (bOk) {
    const uint8_t* pu8 = static_cast<const uint8_t*>(pv);
    a_pvec->assign(pu8, pu8 + (a_u64Keep == ~uint64_t(0) ? u64Size : a_u64Keep));
  }
  osp::UnmapWholeFile(pv, u64Size);
  return bOk;
}

// The permission bits of a_szFrom onto a_szTo.
void KeepMode(const char* a_szFrom, const char* a_szTo) {
  osp::FsStat fsstat;
  // The mask drops the file type bits and keeps the permission, set-id and sticky bits: 0100755
  // becomes 0755. When the source cannot be examined the target keeps the mode it has; no failure
  // is reported.
  if (osp::FsStatFollow(a_szFrom, &fsstat) == 0) osp::FsChmod(a_szTo, uint32_t(fsstat.modeMode) & 07777);
}

// A new file beside a_szPath, for a step whose result is renamed over it.
bool TempBeside(const char* a_szPath, char* a_szTemp, size_t a_sizeTemp) {
  // The same folder means the same file system, which a rename needs. The X characters are
  // replaced within a_szTemp, so it must be a writable buffer. The suffix and its terminator take
  // 8 bytes, hence the callers' OS_FILE_PATH_SIZE + 8.
  return SStrPrintf(a_szTemp, a_sizeTemp, "%s.XXXXXX", a_szPath) > 0 && osp::FsMakeTemp(a_szTemp) == 0;
}

// a_pu8Old: the resource area with relative offsets (NULL: none yet).
// Builds the new area into a_pvec (empty when no resource is left).
EOSSTS RebuildArea(const uint8_t* a_pu8Old, uint64_t a_u64OldLength, const char* a_szName, uint32_t a_u32Size,
                   const void* a_pvData, std::vector<uint8_t>* a_pvec) {
  // Edits happen in this local copy, so the old area stays as it was and can still be read through
  // its own table further down. The footer is the last part of an area: with 100 data bytes before
  // it, the table starts at byte 100.
  uint8_t au8Table[cr::kFooterSize] = {};
  if (a_pu8Old != nullptr) {
    std::memcpy(au8Table, a_pu8Old + a_u64OldLength - cr::kFooterSize, cr::kFooterSize);
  } else {
    std::memcpy(au8Table + cr::kFooterMarkerOffset, cr::EndMarker(), cr::kEndMarkerLength);
  }
  // Every entry counts, the first one too: none is dropped on the way.
  int iFound = -1;
  for (size_t i = 0; i < cr::kFooterEntries && iFound < 0; ++i) {
    if (cr::EntryMatches(au8Table, i, a_szName)) iFound = int(i);
  }
  if (iFound >= 0) {
    // Size 0 clears the whole entry, which makes the slot free. A size of 0 for a name that is not
    // in the table enters neither branch, and the area is rebuilt with the same resources.
    if (a_u32Size == 0) {
      std::memset(cr::Entry(au8Table, size_t(iFound)), 0, cr::kFooterEntrySize);
    } else {
      // An entry holds its name first, the data offset at byte 32 and the data size at byte 40.
      // Only the size is set here, since every offset is worked out again below.
      cr::Put64(cr::Entry(au8Table, size_t(iFound)) + 40, a_u32Size);
    }
  } else if (a_u32Size != 0) {
    int iFree = -1;
    // The search runs down from the last slot because used entries are packed at the high end; a
    // new entry therefore lands just in front of them. A full table ends the update before
    // anything has been written to disk.
    for (int i = int(cr::kFooterEntries) - 1; i >= 0 && iFree < 0; --i) {
      if (!cr::EntryUsed(au8Table, size_t(i))) iFree = i;
    }
    if (iFree < 0) {
      OSLOG(OS_LOG_ERROR, "Update ran out of room in the footer...");
      return OS_STS_LOWMEMORY;
    }
    uint8_t* pu8 = cr::Entry(au8Table, size_t(iFree));
    SStrNcpy(reinterpret_cast<char*>(pu8), cr::kFooterNameSize, a_szName, cr::kFooterNameSize - 1);
    cr::Put64(pu8 + 32, 0);
    cr::Put64(pu8 + 40, a_u32Size);
  }

  // The used entries packed at the top of the new table, in their order.
  uint8_t au8New[cr::kFooterSize] = {};
  std::memcpy(au8New + cr::kFooterMarkerOffset, au8Table + cr::kFooterMarkerOffset,
              cr::kFooterSize - cr::kFooterMarkerOffset);
  // Both indexes run downwards, which closes gaps and keeps the order. With four slots of which 0
  // and 2 are used, entry 2 moves to slot 3 and entry 0 to slot 2.
  size_t iTo = cr::kFooterEntries;
  for (size_t i = cr::kFooterEntries; i-- > 0;) {
    if (cr::EntryUsed(au8Table, i)) std::memcpy(cr::Entry(au8New, --iTo), cr::Entry(au8Table, i), cr::kFooterEntrySize);
  }
  // The data blocks follow one another in table order with no padding. Sizes 10, 20 and 5 get the
  // offsets 0, 10 and 30, and the total is 35.
  uint64_t u64Total = 0;
  for (size_t i = 0; i < cr::kFooterEntries; ++i) {
    if (!cr::EntryUsed(au8New, i)) continue;
    cr::Put64(cr::Entry(au8New, i) + 32, u64Total);
    u64Total += cr::EntrySize(au8New, i);
  }
  a_pvec->clear();
  // An empty vector tells Update to append nothing at all, so deleting the last resource removes
  // the footer too.
  if (u64Total == 0) return OS_STS_SUCCESS;
  a_pvec->assign(size_t(u64Total), 0);
  for (size_t i = 0; i < cr::kFooterEntries; ++i) {
    if (!cr::EntryUsed(au8New, i)) continue;
    // The named resource takes its bytes from the caller, the others from the old area. Reaching
    // the code below this test implies that an old area exists: without one, the table holds only
    // the entry just added.
    uint8_t* pu8To = a_pvec->data() + cr::EntryOffset(au8New, i);
    if (cr::EntryMatches(au8New, i, a_szName)) {
      std::memcpy(pu8To, a_pvData, a_u32Size);
      continue;
    }
    // The old table's offsets are those of the old area copy.
    const std::string strName = cr::EntryName(au8New, i);
    // Position and size must come from the old table, as a changed size shifts the blocks behind
    // it. If the first of two blocks grows from 10 to 15 bytes, the second is read at offset 10
    // and written at 15.
    const uint8_t* pu8OldTable = a_pu8Old + a_u64OldLength - cr::kFooterSize;
    for (size_t j = 0; j < cr::kFooterEntries; ++j) {
      if (!cr::EntryMatches(pu8OldTable, j, strName.c_str())) continue;
      std::memcpy(pu8To, a_pu8Old + cr::EntryOffset(pu8OldTable, j), size_t(cr::EntrySize(pu8OldTable, j)));
      break;
    }
  }
  // The offsets count from the start of the area, and the flag says so. The length covers data and
  // footer together, so a reader that knows where the area ends can subtract it to find the start.
  cr::Put32(au8New + cr::kFooterFlagsOffset, cr::Flags(au8New) | cr::kFooterFlagRelative);
  cr::Put64(au8New + cr::kFooterAreaLengthOffset, u64Total + cr::kFooterSize);
  a_pvec->insert(a_pvec->end(), au8New, au8New + cr::kFooterSize);
  return OS_STS_SUCCESS;
}

// The program without its resource section, read through a copy that
// objcopy makes beside it.
bool WithoutSection(const char* a_szArch, const char* a_szPath, std::vector<uint8_t>* a_pvec) {
  char szTemp[OS_FILE_PATH_SIZE + 8];
  if (!TempBeside(a_szPath, szTemp, sizeof(szTemp))) {
    OSLOG(OS_LOG_ERROR, "Update>>> no temporary file beside...<%s>", a_szPath);
    return false;
  }
  // Both steps work on the temporary copy, so the program itself is not touched. The copy is
  // unlinked whatever the outcome, and an empty result counts as failure because it would
  // otherwise replace the program.
  const bool bOk = RunObjCopy(a_szArch, a_szPath, szTemp, nullptr) == OS_STS_SUCCESS && ReadWhole(szTemp, a_pvec);
  osp::FsUnlink(szTemp);
  return bOk && !a_pvec->empty();
}

// A program file's mapping with its footer and area copies, as LoadFooter
// hands them out; everything goes with the holder.
struct LoadedFooter {
  OsResourceView osview = {nullptr, 0};
  // NULL makes LoadFooter allocate the footer. The holder owns this block and the area copy and
  // frees both in its destructor, so it must not be copied, and Load is meant to be called once on
  // each holder.
  uint8_t* pu8Footer = nullptr;
  OsFileInfo osfileinfo;
  uint64_t u64Start = 0, u64End = 0, u64Length = 0;
  uint8_t* pu8Area = nullptr;

  EOSSTS Load(const char* a_szPath) {
    return COsResource::LoadFooter(a_szPath, &osview, &pu8Footer, &osfileinfo, &u64Start, &u64End, &pu8Area,
                                   &u64Length);
  }
  // Runs after a failed Load as well, so each pointer is tested. ReleaseView may see a view that
  // was already released, as Update releases it early.
  ~LoadedFooter() {
    if (pu8Area != nullptr) OsMemFree(pu8Area, __FILE__, __LINE__, OS_LOG_MEM, true);
    if (pu8Footer != nullptr) OsMemFree(pu8Footer, __FILE__, __LINE__, OS_LOG_MEM, true);
    COsResource::ReleaseView(&osview);
  }
};

}  // namespace

// Builds the complete new program in memory and writes it in one replacement: load the old area,
// rebuild it with the change, take the program bytes without it, append the new area. The result
// is an appended area even when the old one was in an ELF section; UpdateSwitchToElf is the
// separate step that moves it back there.
EOSSTS COsResource::Update(const char* a_szFile, const char* a_szResourceName, EOSRESOURCETYPE a_eosresourcetype,
                           uint32_t a_u32Size, const void* a_pvData, bool a_bFlag, uint32_t* a_pu32Size,
                           bool a_bSwitchToElf, bool a_bAbsoluteOffsets) {
  // In the reading case a_pvData is the destination and a_u32Size its capacity, which is why the
  // const is cast away.
  if (a_pu32Size != nullptr) {
    return ReadToBuffer(a_szFile, a_szResourceName, a_u32Size, const_cast<void*>(a_pvData), a_pu32Size,
                        a_eosresourcetype);
  }
  OSTRACE(OS_LOG_TRACE, "Update>>> <%s> <%s> %d %d %p %d %d", a_szFile ? a_szFile : "(null)",
          a_szResourceName ? a_szResourceName : "(null)", int(a_eosresourcetype), int(a_u32Size), a_pvData,
          int(a_bFlag), int(a_bAbsoluteOffsets));
  char szPath[OS_FILE_PATH_SIZE];
  GetModulePath(a_szFile, szPath, sizeof(szPath));
  if (a_bSwitchToElf) return UpdateSwitchToElf(szPath);
  const char* szArch = "unknown";
  const int32_t i32Kind = GetFileType(szPath, &szArch);
  if (i32Kind == OS_RESOURCEFILE_UNKNOWN) {
    OSLOG(OS_LOG_ERROR, "Update>>> file not found...<%s>", szPath);
    return OS_STS_FAIL;
  }
  if (m_posresourceimpl == nullptr) {
    OSLOG(OS_LOG_ERROR, "Update>>> m_posresourceimpl is null...");
    return OS_STS_FAIL;
  }
  if (a_eosresourcetype != OS_RESOURCETYPE_RCDATA && a_eosresourcetype != OS_RESOURCETYPE_ICONGROUP) {
    OSLOG(OS_LOG_ALWAYS, "Unrecognized resource type: %d", int(a_eosresourcetype));
    return OS_STS_FAIL;
  }
  if (i32Kind == OS_RESOURCEFILE_PE) {
    OSTRACE(OS_LOG_TRACE, "BeginUpdateResource failed...<%s>", szPath);
    return OS_STS_FAIL;
  }
  // Data may be NULL only together with size 0, the request to delete.
  if (a_szResourceName == nullptr || a_szResourceName[0] == 0 || (a_u32Size != 0 && a_pvData == nullptr)) {
    OSLOG(OS_LOG_ERROR, "Update>>> bad argument...");
    return OS_STS_FAIL;
  }
  Close();

  LoadedFooter loaded;
  const EOSSTS eosstsLoad = loaded.Load(szPath);
  auto done = [&](EOSSTS a_eossts) {
    Close();
    return a_eossts;
  };
  // OS_STS_NODATA is no error here: the area pointer stays NULL and RebuildArea starts with an
  // empty table.
  if (eosstsLoad != OS_STS_SUCCESS && eosstsLoad != OS_STS_NODATA) {
    OSLOG(OS_LOG_ERROR, "LoadFooter failed: %d", int(eosstsLoad));
    return done(OS_STS_FAIL);
  }
  std::vector<uint8_t> vecArea;
  const EOSSTS eosstsBuild =
      RebuildArea(loaded.pu8Area, loaded.u64Length, a_szResourceName, a_u32Size, a_pvData, &vecArea);
  if (eosstsBuild != OS_STS_SUCCESS) return done(eosstsBuild);

  // The program as it stays: without its old area.
  std::vector<uint8_t> vecFile;
  // An area that ends before the end of the file lies inside it, as a section, and objcopy has to
  // take it out. One that ends exactly at the end was appended, and keeping the bytes before its
  // start is enough: with an area from 6,000 to 10,000 in a file of 10,000 bytes, the first 6,000
  // stay.
  if (loaded.pu8Area != nullptr && loaded.u64End < loaded.osfileinfo.u64Size) {
    if (!WithoutSection(szArch, szPath, &vecFile)) {
      OSLOG(OS_LOG_ERROR, "UpdateRemoveResource failed...");
      return done(OS_STS_FAIL);
    }
  } else {
    if (!ReadWhole(szPath, &vecFile, loaded.pu8Area != nullptr ? loaded.u64Start : ~uint64_t(0))) {
      OSLOG(OS_LOG_ERROR, "Update>>> cannot read...<%s>", szPath);
      return done(OS_STS_FAIL);
    }
  }
  if (!vecArea.empty()) {
    if (a_bAbsoluteOffsets) {
      // File offsets; the area length stays so that readers still find the
      // area's start.
      uint8_t* pu8New = vecArea.data() + vecArea.size() - cr::kFooterSize;
      // This must come before the area is appended, while vecFile.size() is still the position
      // where the area will begin. With a program of 6,000 bytes, relative offset 10 becomes
      // 6,010. The flag is cleared so that readers do not add the start a second time.
      for (size_t i = 0; i < cr::kFooterEntries; ++i) {
        if (cr::EntryUsed(pu8New, i)) {
          cr::Put64(cr::Entry(pu8New, i) + 32, vecFile.size() + cr::EntryOffset(pu8New, i));
        }
      }
      cr::Put32(pu8New + cr::kFooterFlagsOffset, cr::Flags(pu8New) & ~cr::kFooterFlagRelative);
    }
    OSTRACE(OS_LOG_TRACE, "Update>>> appending to the binary (old style)");
    vecFile.insert(vecFile.end(), vecArea.begin(), vecArea.end());
  }
  // The new content is complete in vecFile by now, so the mapping of the old file can go before
  // that file is replaced.
  ReleaseView(&loaded.osview);
  const int iErr = osp::FsReplaceFile(szPath, vecFile.data(), vecFile.size());
  if (iErr != 0) {
    OSLOG(OS_LOG_ERROR, "OsFileWriteFile failed...%d <%s>", iErr, szPath);
    return done(OS_STS_FAIL);
  }
  // Cached footers may describe the layout before the change, so they are dropped once the new
  // file is in place.
  OsResourceFreeFooterCache();
  return done(OS_STS_SUCCESS);
}

EOSSTS COsResource::UpdateRemoveResource(int32_t a_i32FileType, const char* a_szArchitecture, const char* a_szPath,
                                         uint64_t a_u64FileSize, uint64_t a_u64AreaStart, uint64_t a_u64AreaEnd) {
  // Together with the test below, this order check guarantees that the start lies within the file
  // when the front part is written back.
  if (a_szPath == nullptr || a_u64AreaStart > a_u64AreaEnd) return OS_STS_FAIL;
  if (a_u64AreaEnd == a_u64FileSize) {
    OSTRACE(OS_LOG_TRACE, "Update>>> truncating <%s> %d %d==%d", a_szPath, int(a_u64AreaStart), int(a_u64AreaEnd),
            int(a_u64FileSize));
    std::vector<uint8_t> vec;
    // The size is compared again with the one the caller measured. If the file has changed since,
    // the area bounds no longer fit it and nothing is written.
    const bool bOk = ReadWhole(a_szPath, &vec) && vec.size() == a_u64FileSize &&
                     osp::FsReplaceFile(a_szPath, vec.data(), size_t(a_u64AreaStart)) == 0;
    if (!bOk) {
      OSLOG(OS_LOG_ERROR, "Open failed...<%s>", a_szPath);
      return OS_STS_FAIL;
    }
    OsResourceFreeFooterCache();
    return OS_STS_SUCCESS;
  }
  if (a_i32FileType == OS_RESOURCEFILE_ELF && UpdateObjCopy(a_szArchitecture, a_szPath, false) != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "UpdateObjCopy failed...");
    return OS_STS_FAIL;
  }
  return OS_STS_SUCCESS;
}

// The original is only read until the final rename. The area bytes go to one temporary file and
// the program bytes before the area to another, objcopy adds the first to the second as a section,
// and the result takes the original's place. The offsets in the area copy count from its own
// start, so they hold wherever objcopy puts the section.
EOSSTS COsResource::UpdateSwitchToElf(const char* a_szPath) {
  const char* szArch = "unknown";
  const int32_t i32Kind = GetFileType(a_szPath, &szArch);
  if (i32Kind != OS_RESOURCEFILE_ELF) {
    OSLOG(OS_LOG_ERROR, "UpdateSwitchToElf>>> unsupported platform...<%d>", int(i32Kind));
    return OS_STS_FAIL;
  }
  LoadedFooter loaded;
  const EOSSTS eossts = loaded.Load(a_szPath);
  EOSSTS eosstsResult = OS_STS_SUCCESS;
  // An empty name means that there is nothing to unlink at the end. This lets all the branches
  // share one cleanup, whichever of the two files was made.
  char szArea[OS_FILE_PATH_SIZE + 8] = "";
  char szProgram[OS_FILE_PATH_SIZE + 8] = "";
  if (eossts == OS_STS_NODATA) {
    eosstsResult = OS_STS_SUCCESS;
  } else if (eossts != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "UpdateSwitchToElf>>> LoadFooter failed: %d", int(eossts));
    eosstsResult = OS_STS_FAIL;
  } else if (loaded.pu8Area == nullptr || loaded.u64End < loaded.osview.u64Size) {
    eosstsResult = OS_STS_SUCCESS;  // already a section
  } else if (!TempBeside(a_szPath, szArea, sizeof(szArea)) || !TempBeside(a_szPath, szProgram, sizeof(szProgram)) ||
             osp::FsReplaceFile(szArea, loaded.pu8Area, size_t(loaded.u64Length)) != 0 ||
             osp::FsReplaceFile(szProgram, loaded.osview.pu8Data, size_t(loaded.u64Start)) != 0) {
    OSLOG(OS_LOG_ERROR, "OsFileWriteFile failed...");
    eosstsResult = OS_STS_FAIL;
  } else if (RunObjCopy(szArch, szProgram, nullptr, szArea) != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "Update>>> UpdateObjCopy failed...");
    eosstsResult = OS_STS_FAIL;
  } else {
    // The mode is set before the rename, so the program does not appear under its own name without
    // its execute permission.
    KeepMode(a_szPath, szProgram);
    if (osp::FsRenameOver(szProgram, a_szPath) != 0) {
      OSLOG(OS_LOG_ERROR, "Update>>> cannot replace...<%s>", a_szPath);
      eosstsResult = OS_STS_FAIL;
    } else {
      // After the rename the temporary name no longer exists, so the cleanup must skip it.
      szProgram[0] = 0;
    }
  }
  if (szArea[0] != 0) osp::FsUnlink(szArea);
  if (szProgram[0] != 0) osp::FsUnlink(szProgram);
  OsResourceFreeFooterCache();
  return eosstsResult;
}

EOSSTS UpdateObjCopy(const char* a_szArchitecture, const char* a_szPath, bool a_bAdd) {
  char szFull[OS_FILE_PATH_SIZE];
  char szTemp[OS_FILE_PATH_SIZE + 8];
  if (a_szPath == nullptr || OsFileGetFullPathName(szFull, sizeof(szFull), a_szPath) != OS_STS_SUCCESS ||
      !TempBeside(szFull, szTemp, sizeof(szTemp))) {
    OSLOG(OS_LOG_ERROR, "Update>>> bad path...<%s>", a_szPath ? a_szPath : "(null)");
    return OS_STS_FAIL;
  }
  std::string strSection;
  if (a_bAdd) {
    strSection = szFull;
    // Keeps the folder with its slash: "/opt/app/prog" gives "/opt/app/resource.txt". The full
    // path is needed for this, since a bare file name would not tell the folder.
    strSection.resize(strSection.rfind('/') + 1);
    strSection += "resource.txt";
  }
  EOSSTS eossts = RunObjCopy(a_szArchitecture, szFull, szTemp, a_bAdd ? strSection.c_str() : nullptr);
  if (eossts == OS_STS_SUCCESS) {
    KeepMode(szFull, szTemp);
    if (osp::FsRenameOver(szTemp, szFull) != 0) eossts = OS_STS_FAIL;
  }
  // Covers a failed objcopy as well as a failed rename. After success the temporary file has
  // become the program and there is nothing to remove.
  if (eossts != OS_STS_SUCCESS) osp::FsUnlink(szTemp);
  OsResourceFreeFooterCache();
  return eossts;
}

// Names that start with "VERSION" are read into a buffer, so that a missing one can be replaced by
// the file version; other names are written straight from the opened resource.
EOSSTS COsResource::SaveToFile(const char* a_szFile, const char* a_szResourceName, const char* a_szOutput, bool a_bFlag,
                               EOSRESOURCETYPE a_eosresourcetype) {
  if (m_posresourceimpl == nullptr) {
    OSLOG(OS_LOG_ALWAYS, "m_posresourceimpl is null...");
    return OS_STS_FAIL;
  }
  if (a_szResourceName == nullptr || a_szOutput == nullptr) {
    OSLOG(OS_LOG_ERROR, "null argument...");
    return OS_STS_BADARG;
  }
  if (!StrStartsWith(a_szResourceName, "VERSION", true)) {
    EOSSTS eossts = Open(a_szFile, a_szResourceName, a_eosresourcetype);
    if (eossts != OS_STS_SUCCESS) return eossts;
    // The write has to come before Close, which ends the life of the bytes behind GetData.
    eossts = OsFileWriteFile(a_szOutput, GetData(), true, true, -1, GetSize(), false);
    Close();
    return eossts;
  }
  std::vector<uint8_t> vec(kVersionBuffer);
  uint32_t u32Size = 0;
  EOSSTS eossts = Update(a_szFile, a_szResourceName, a_eosresourcetype, uint32_t(vec.size()), vec.data(), a_bFlag,
                         &u32Size, false, false);
  // The failed read has still set u32Size, so one retry is enough. A resource of 70,000 bytes does
  // not fit into 65,535, and the second call gets a buffer of exactly 70,000.
  if (eossts == OS_STS_LOWMEMORY) {
    OSTRACE(OS_LOG_TRACE, "Buffer not big enough <%d> <%d>", int(vec.size()), int(u32Size));
    vec.resize(u32Size);
    eossts = Update(a_szFile, a_szResourceName, a_eosresourcetype, uint32_t(vec.size()), vec.data(), a_bFlag, &u32Size,
                    false, false);
  }
  // The fall-back applies to the exact name only, in upper or lower case. A missing "VERSION2"
  // returns OS_STS_NODATA and no output is written.
  if (eossts == OS_STS_NODATA && cosstring::CompareNoCase(a_szResourceName, "VERSION") == 0) {
    char szVersion[32];
    char szPacked[32];
    eossts = OsResourceGetFileVersion(a_szFile, szVersion, sizeof(szVersion), a_bFlag);
    if (eossts != OS_STS_SUCCESS) return eossts;
    OsVersionFormat(szPacked, sizeof(szPacked), false, szVersion);
    // The text is stored without its terminating zero, and u32Size is set to match because the
    // write below takes its length from there, not from the buffer.
    vec.assign(szPacked, szPacked + std::strlen(szPacked));
    u32Size = uint32_t(vec.size());
  } else if (eossts != OS_STS_SUCCESS) {
    return eossts;
  }
  eossts = OsFileWriteFile(a_szOutput, vec.data(), true, true, -1, u32Size, false);
  if (eossts != OS_STS_SUCCESS) OSLOG(OS_LOG_ERROR, "Write failed...<%s>", a_szOutput);
  return eossts;
}

// Calls itself for each entry of a folder, and the first status other than success ends the whole
// walk. With a_bKeepGoing a mismatch is reported as success, which is what lets the walk reach the
// remaining files.
EOSSTS COsResource::VerifyVersion(const char* a_szPath, bool a_bVerbose, bool a_bKeepGoing) {
  if (a_szPath == nullptr) {
    OSLOG(OS_LOG_ERROR, "null argument...");
    return OS_STS_FAIL;
  }
  OsFileInfo osfileinfo;
  if (OsFileGetFileInfo(a_szPath, &osfileinfo) != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "OsFileGetFileInfo failed...");
    return OS_STS_FAIL;
  }
  if (osfileinfo.u32Type == OS_FILEINFO_FOLDER) {
    char szPattern[OS_FILE_PATH_SIZE];
    SStrCpy(szPattern, sizeof(szPattern), a_szPath);
    if (PathAppend(szPattern, sizeof(szPattern), "*") != OS_STS_SUCCESS) return OS_STS_FAIL;
    OsFileInfo osfileinfoEntry;
    EOSSTS eossts = OsFileFindFirst(szPattern, &osfileinfoEntry);
    while (eossts == OS_STS_SUCCESS) {
      // Without this test the walk would enter the same folder again through "." and climb out of
      // it through "..".
      if (std::strcmp(osfileinfoEntry.szName, ".") != 0 && std::strcmp(osfileinfoEntry.szName, "..") != 0) {
        const EOSSTS eosstsEntry = VerifyVersion(osfileinfoEntry.szFullPath, a_bVerbose, a_bKeepGoing);
        if (eosstsEntry != OS_STS_SUCCESS) {
          // The search is closed before the early return too, as every level of the recursion has
          // its own.
          OsFileFindClose(&osfileinfoEntry);
          return eosstsEntry;
        }
      }
      eossts = OsFileFindNext(&osfileinfoEntry);
    }
    OsFileFindClose(&osfileinfoEntry);
    // Running out of entries, or finding none, is the normal end of a folder; another status means
    // the listing broke off and is passed up.
    return eossts == OS_STS_ENDOFLIST || eossts == OS_STS_FILE_NOTFOUND ? OS_STS_SUCCESS : eossts;
  }
  if (osfileinfo.u32Type != OS_FILEINFO_FILE) {
    if (a_bVerbose) std::printf("skip - %s (not a file or a folder)\r\n", a_szPath);
    return OS_STS_SUCCESS;
  }
  // Program files: the design's kinds, and shared libraries as named here.
  bool bProgram = false;
  // Only the end of the path counts, so a library named "libx.so.1" is not checked and passes
  // silently.
  for (const char* szExt : {".exe", ".dll", ".ds", ".so"}) bProgram |= StrEndsWith(a_szPath, szExt, true);
  if (!bProgram) return OS_STS_SUCCESS;
  char szResource[64] = "";
  {
    COsResource osresource;
    if (osresource.Open(a_szPath, "VERSION", OS_RESOURCETYPE_RCDATA) != OS_STS_SUCCESS) {
      if (a_bVerbose) std::printf("skip - %s (no version resource)\r\n", a_szPath);
      return OS_STS_SUCCESS;
    }
    // Copied inside this block because the bytes go away with osresource. The length is limited by
    // the resource size, since the data need not end in a zero, and by the buffer: at most 63
    // characters are compared.
    SStrNcpy(szResource, sizeof(szResource), static_cast<const char*>(osresource.GetData()),
             std::min<size_t>(osresource.GetSize(), sizeof(szResource) - 1));
  }
  char szVersion[32];
  bool bPass = false;
  // A program that has a version resource but no readable file version counts as a mismatch,
  // because bPass stays false.
  if (OsResourceGetFileVersion(a_szPath, szVersion, sizeof(szVersion), false) != OS_STS_SUCCESS) {
    if (a_bVerbose) std::printf("FAIL - %s (no versioninfo)\r\n", a_szPath);
  } else {
    char szPacked[32];
    OsVersionFormat(szPacked, sizeof(szPacked), false, szVersion);
    // The comparison is exact, so even a line break at the end of the resource makes it fail.
    bPass = std::strcmp(szPacked, szResource) == 0;
    if (a_bVerbose && bPass) std::printf("pass - %s (%s)\r\n", a_szPath, szResource);
    if (a_bVerbose && !bPass) std::printf("FAIL - %s (%s != %s)\r\n", a_szPath, szResource, szPacked);
  }
  if (a_bVerbose) std::fflush(stdout);
  return bPass || a_bKeepGoing ? OS_STS_SUCCESS : OS_STS_FAIL;
}
