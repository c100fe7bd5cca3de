/*
 * Finds named resources inside program files and hands out their bytes or their names. A path is
 * first turned into a module path, the file's kind is read from its leading bytes, and the file is
 * then mapped whole so that its footer, appended or held in an ELF section, can give each entry's
 * name, offset and size. Open leaves the file mapped and its data pointing into that mapping until
 * Close, while FindFirst copies the names out and unmaps at once, so FindNext needs no file. File
 * kinds and footers go through caches outside the objects, so a second object can profit from the
 * first one's work.
 */
#include "os_cosresource.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "internal/core/coscfg_read.h"
#include "internal/core/cosimpl.h"
#include "internal/files/cosresource_cache.h"
#include "internal/files/cosresource_footer.h"
#include "os_cosglobals.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "osp_dl.h"
#include "osp_fs.h"
#include "osp_lasterror.h"
#include "osp_mapping.h"
#include "osp_sysinfo.h"

namespace {

// Bytes for the names of one walk, packed one after another with their zeros and closed by an
// empty name.
constexpr size_t kNameListSize = 4096;
// A marker compared by content, not a path: it asks for the module that holds this code.
const char s_szLocal[] = "OsResourceGetLocal";

bool IsLocal(const char* a_szFile) { return a_szFile != nullptr && std::strcmp(a_szFile, s_szLocal) == 0; }

// The resource-editor tool reads footers fresh every time.
bool RunningEditor() {
  // Without a configuration the application is unknown, so the caller is taken for an ordinary one
  // and footers may be cached.
  if (g_poscfg == nullptr) return false;
  const char* szApp = coscfgread::Get(OS_CFGSECTION_MAIN, OS_CFGTAG_APPLICATION);
  if (szApp == nullptr) return false;
  for (const char* szEnd : {"kelmo", "kelmo.exe", "kelmo64", "kelmo64.exe"}) {
    // Only the end of the configured name is compared, so a folder in front of it does not matter.
    if (StrEndsWith(szApp, szEnd, true)) return true;
  }
  return false;
}

// Tools that never start the library still read resources: they get a
// memory manager of their own, kept for the life of the process.
void EnsureMemoryManager() {
  static COsMem* s_posmemOwn = nullptr;
  // The static pointer keeps a second call from making another manager; if the allocation failed
  // it is still NULL and the next call tries again.
  if (g_posmem == nullptr && s_posmemOwn == nullptr) {
    s_posmemOwn = new (std::nothrow) COsMem(OS_MEMMETHOD_GLOBALALLOC, true);
  }
}

// Overwrites the view without unmapping what it held, so a view in use must be released first. The
// view is written on failure too.
bool MapFile(const char* a_szPath, OsResourceView* a_posview) {
  const void* pv = nullptr;
  uint64_t u64Size = 0;
  const bool bOk = osp::MapWholeFile(a_szPath, &pv, &u64Size) == 0;
  a_posview->pu8Data = static_cast<const uint8_t*>(pv);
  a_posview->u64Size = u64Size;
  return bOk;
}

// A program file reached through a link (a versioned library's usual name)
// is read from the file it points to, so that its kind, footer and stamp are
// that file's and not the link's.
const char* ThroughLink(const char* a_szPath, char* a_szTarget, size_t a_sizeTarget) {
  // The result may point into a_szTarget, which must therefore live as long as the result is used.
  // A path that is no link, or a link that cannot be resolved, comes back unchanged.
  osp::FsStat fsstat;
  if (osp::FsLstat(a_szPath, &fsstat) == 0 && fsstat.bLink &&
      osp::FsRealPath(a_szPath, a_szTarget, a_sizeTarget) == 0) {
    return a_szTarget;
  }
  return a_szPath;
}

}  // namespace

// The state behind one COsResource. m_pu8Data points into the mapping of m_osview and is not
// owned, so the two have to be cleared together.
class COsResourceImpl {
 public:
  const uint8_t* m_pu8Data = nullptr;
  uint32_t m_u32Size = 0;
  uint32_t m_u32FileOffset = 0;
  // Owned by the object, with the cursor pointing inside it. Reset leaves both alone; FindClose or
  // the destructor frees the list.
  char* m_szNameList = nullptr;
  char* m_szNameCursor = nullptr;
  OsResourceView m_osview = {nullptr, 0};
  uint8_t m_aosresourcefooter[OS_RESOURCEFOOTER_SIZE] = {};
  EOSRESOURCETYPE m_eosresourcetype = OS_RESOURCETYPE_RCDATA;

  // Ends the open resource but not a name walk. The last error is cleared as well, so a failed
  // lookup leaves no stale code for the caller.
  void Reset() {
    COsResource::ReleaseView(&m_osview);
    m_pu8Data = nullptr;
    m_u32Size = 0;
    m_u32FileOffset = 0;
    std::memset(m_aosresourcefooter, 0, sizeof(m_aosresourcefooter));
    osp::SetLastError(0);
  }
};

// The memory manager is seen to before the state block is made. The block may still be NULL
// afterwards, which is why the methods test it before use.
COsResource::COsResource() : m_posresourceimpl(nullptr) {
  EnsureMemoryManager();
  m_posresourceimpl = cosimpl::New<COsResourceImpl>(__FILE__, __LINE__, "COsResourceImpl");
  cosresource::EndMarker();
}

COsResource::~COsResource() {
  if (m_posresourceimpl == nullptr) return;
  // Unmaps the file first, because deleting the block would lose the only record of the mapping.
  m_posresourceimpl->Reset();
  if (m_posresourceimpl->m_szNameList != nullptr) {
    OsMemFree(m_posresourceimpl->m_szNameList, __FILE__, __LINE__, OS_LOG_MEM, true);
  }
  cosimpl::Delete(m_posresourceimpl, __FILE__, __LINE__);
}

// Three cases: a real name becomes a full path, or an empty string if that fails; the local marker
// gives the shared library with this code; NULL gives the running program.
void COsResource::GetModulePath(const char* a_szFile, char* a_szPath, size_t a_sizePath) {
  if (a_szPath == nullptr || a_sizePath == 0) return;
  a_szPath[0] = 0;
  if (a_szFile != nullptr && !IsLocal(a_szFile)) {
    if (OsFileGetFullPathName(a_szPath, a_sizePath, a_szFile) != OS_STS_SUCCESS) a_szPath[0] = 0;
    return;
  }
  // The module holding this code: a shared library by its loaded name; the
  // main program (an empty name) as the running program.
  if (IsLocal(a_szFile) &&
      osp::DlLibraryPath(reinterpret_cast<const void*>(&COsResource::GetModulePath), a_szPath, a_sizePath)) {
    return;
  }
  // Reached for NULL, and for the local marker when no library path was found.
  osp::GetProgramPath(a_szPath, a_sizePath);
}

// Tells the kind and processor from the file's first bytes. The architecture is preset to
// "unknown", so it can be read after a failure as well.
int32_t COsResource::GetFileType(const char* a_szPath, const char** a_pszArchitecture) {
  const char* szArch = "unknown";
  if (a_pszArchitecture != nullptr) *a_pszArchitecture = szArch;
  if (a_szPath == nullptr || a_szPath[0] == 0) return OS_RESOURCEFILE_UNKNOWN;
  int32_t i32Kind = 0;
  // This can be called without any COsResource having been made, so the constructor's call cannot
  // be relied on.
  EnsureMemoryManager();
  // The cache is asked with the path as given, before any link is followed; the store below uses
  // the same key.
  if (cosresource::FileTypeCacheFind(a_szPath, &i32Kind, &szArch)) {
    if (a_pszArchitecture != nullptr) *a_pszArchitecture = szArch;
    return i32Kind;
  }
  char szTarget[OS_FILE_PATH_SIZE];
  const char* szFile = ThroughLink(a_szPath, szTarget, sizeof(szTarget));
  OsFileInfo osfileinfo;
  // 64 bytes cover the fixed reads below: byte 18 for ELF and the four bytes at 60 to 63 for a
  // Windows program.
  if (OsFileGetFileInfo(szFile, &osfileinfo) != OS_STS_SUCCESS || osfileinfo.u32Type != OS_FILEINFO_FILE ||
      osfileinfo.u64Size < 64) {
    return OS_RESOURCEFILE_UNKNOWN;
  }
  OsResourceView osview = {nullptr, 0};
  // The file may have changed since its information was read: the view's
  // own size bounds every read below.
  if (!MapFile(szFile, &osview) || osview.u64Size < 64) {
    OSLOG(OS_LOG_ERROR, "GetFileType>>> OsMemSharedAllocAndFlags failed...<%s>", a_szPath);
    // Needed for a file that was mapped but turned out too short; when nothing was mapped it does
    // nothing.
    ReleaseView(&osview);
    return OS_RESOURCEFILE_UNKNOWN;
  }
  const uint8_t* au8 = osview.pu8Data;
  const uint32_t u32Magic = cosresource::Get32(au8);
  if (au8[0] == 0x4D && au8[1] == 0x5A) {
    // The field at byte 60 holds the PE header's offset. Four signature bytes and two machine
    // bytes must fit behind it: an offset of 128 needs 134 bytes. The sum is made in 64 bits
    // because 0xFFFFFFFF + 6 would wrap to 5 in 32 bits and pass.
    const uint32_t u32Header = cosresource::Get32(au8 + 60);
    if (uint64_t(u32Header) + 6 > osview.u64Size) {
      OSLOG(OS_LOG_ERROR, "GetFileType>>> OsMemSharedRemap failed...<%s>", a_szPath);
      ReleaseView(&osview);
      return OS_RESOURCEFILE_UNKNOWN;
    }
    const uint8_t* au8Machine = au8 + u32Header + 4;
    // The machine number is stored low byte first: 0x64 followed by 0x86 gives 0x8664, which is
    // x64.
    switch (au8Machine[0] | (au8Machine[1] << 8)) {
      case 0x014C: szArch = "x86"; break;
      case 0x01C0: szArch = "arm"; break;
      case 0x8664: szArch = "x64"; break;
      case 0xAA64: szArch = "arm64"; break;
      default: break;
    }
    i32Kind = OS_RESOURCEFILE_PE;
  } else if (u32Magic == 0x464C457F) {
    // Byte 18 is the low byte of the machine field in a little-endian ELF file, enough to tell
    // these values apart.
    switch (au8[18]) {
      case 3: szArch = "x86"; break;
      case 8: szArch = "mips64el"; break;
      case 40: szArch = "arm"; break;
      case 62: szArch = "x64"; break;
      case 183: szArch = "arm64"; break;
      default: break;
    }
    i32Kind = OS_RESOURCEFILE_ELF;
  } else if (u32Magic == 0xBEBAFECA || u32Magic == 0xFEEDFACE || u32Magic == 0xFEEDFACF) {
    // 0xBEBAFECA is the multi-architecture header CA FE BA BE read as a little-endian number.
    szArch = "x64";
    i32Kind = OS_RESOURCEFILE_MACHO;
  } else {
    OSLOG(OS_LOG_ERROR, "GetFileType>>> unrecognized file...(0x%02x 0x%02x 0x%02x 0x%02x)", au8[0], au8[1], au8[2],
          au8[3]);
  }
  ReleaseView(&osview);
  // An unrecognized file is stored too, but the early returns above store nothing, so a file that
  // was missing or too short is looked at again next time.
  cosresource::FileTypeCacheStore(a_szPath, i32Kind, szArch);
  if (a_pszArchitecture != nullptr) *a_pszArchitecture = szArch;
  return i32Kind;
}

// Clearing the pointer makes a second release harmless. Open depends on this: LoadFooter releases
// the view on failure and Close then does so again.
void COsResource::ReleaseView(OsResourceView* a_posview) {
  if (a_posview == nullptr || a_posview->pu8Data == nullptr) return;
  osp::UnmapWholeFile(a_posview->pu8Data, a_posview->u64Size);
  a_posview->pu8Data = nullptr;
  a_posview->u64Size = 0;
}

// Maps the file and fills the footer from the cache, the appended data or the ELF section. On
// success the view stays mapped for the caller to release, and any footer or area buffer allocated
// here is the caller's to free. OS_STS_NODATA means no footer; a damaged one gives OS_STS_FAIL.
EOSSTS COsResource::LoadFooter(const char* a_szPath, OsResourceView* a_posview, uint8_t** a_ppu8Footer,
                               OsFileInfo* a_posfileinfo, uint64_t* a_pu64AreaStart, uint64_t* a_pu64AreaEnd,
                               uint8_t** a_ppu8Area, uint64_t* a_pu64AreaLength) {
  // The area is copied only if all four pointers are given; with fewer, those present just get
  // zero or NULL.
  const bool bArea = a_pu64AreaStart && a_pu64AreaEnd && a_ppu8Area && a_pu64AreaLength;
  if (a_pu64AreaStart) *a_pu64AreaStart = 0;
  if (a_pu64AreaEnd) *a_pu64AreaEnd = 0;
  if (a_ppu8Area) *a_ppu8Area = nullptr;
  if (a_pu64AreaLength) *a_pu64AreaLength = 0;
  if (a_szPath == nullptr || a_posview == nullptr || a_ppu8Footer == nullptr || a_posfileinfo == nullptr) {
    OSLOG(OS_LOG_ALWAYS, "LoadFooter>>> bad argument...");
    return OS_STS_FAIL;
  }
  // Remembers who owns the footer buffer, since fail may free only one made here. A buffer passed
  // in must hold OS_RESOURCEFOOTER_SIZE bytes; Open and FindFirst pass the array inside their
  // state block.
  const bool bOwnFooter = *a_ppu8Footer == nullptr;
  if (bOwnFooter) {
    *a_ppu8Footer = static_cast<uint8_t*>(
        OsMemAlloc(OS_RESOURCEFOOTER_SIZE, __FILE__, __LINE__, OS_LOG_MEM, true, "OsResourceFooter"));
    if (*a_ppu8Footer == nullptr) {
      OSLOG(OS_LOG_ERROR, "LoadFooter>>> OsMemAlloc failed...<%s>", a_szPath);
      return OS_STS_FAIL;
    }
  }
  uint8_t* pu8Footer = *a_ppu8Footer;
  // Undoes what was done so far, so the caller has neither a mapping nor a footer allocated here
  // to clean up.
  auto fail = [&](EOSSTS a_eossts) {
    if (bOwnFooter) {
      OsMemFree(*a_ppu8Footer, __FILE__, __LINE__, OS_LOG_MEM, true);
      *a_ppu8Footer = nullptr;
    }
    ReleaseView(a_posview);
    return a_eossts;
  };
  char szTarget[OS_FILE_PATH_SIZE];
  const char* szFile = ThroughLink(a_szPath, szTarget, sizeof(szTarget));
  if (OsFileGetFileInfo(szFile, a_posfileinfo) != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "LoadFooter>>> OsFileGetFileInfo failed...%d <%s>", int(osp::GetLastError()), a_szPath);
    return fail(OS_STS_FAIL);
  }
  // The view may still hold an earlier file, whose mapping would be lost once MapFile overwrites
  // it.
  ReleaseView(a_posview);
  if (!MapFile(szFile, a_posview)) {
    OSLOG(OS_LOG_ERROR, "LoadFooter>>> OsMemSharedAlloc failed...<%s>", a_szPath);
    return fail(OS_STS_FAIL);
  }
  const uint8_t* pu8File = a_posview->pu8Data;
  const uint64_t u64Size = a_posview->u64Size;
  // The cache gives back a footer but not where its area lies, so a call that wants the area has
  // to read the file.
  const bool bCache = !bArea && a_szPath[0] != 0 && !RunningEditor();
  // The key is the resolved file with its write time and mapped size, so a changed stamp or size
  // misses. A hit still returns with the file mapped, because Open needs the data.
  if (bCache && cosresource::FooterCacheFind(szFile, a_posfileinfo->timeLastWrite, u64Size, pu8Footer)) {
    OSTRACE(OS_LOG_TRACE, "LoadFooter>>> using cache...");
    return OS_STS_SUCCESS;
  }

  cosresource::FooterPlace place = {0, 0, false};
  // The appended form is tried first, and the ELF section only if there is none. A damaged
  // appended footer is refused below without trying the section.
  cosresource::Found found = cosresource::ReadAppended(pu8File, u64Size, pu8Footer, &place);
  if (found == cosresource::Found::kNone) {
    OSTRACE(OS_LOG_TRACE, "LoadFooter>>> ELF or no footer...");
    found = cosresource::ReadElf(pu8File, u64Size, pu8Footer, &place);
    if (found == cosresource::Found::kNone) {
      OSTRACE(OS_LOG_TRACE,
              "LoadFooter>>> failed to find the ELF section footer (this is okay, it just means there's no resource "
              "section in the file)...");
      return fail(OS_STS_NODATA);
    }
  } else {
    OSTRACE(OS_LOG_TRACE, "LoadFooter>>> detected old style footer...");
  }
  if (found == cosresource::Found::kBad) {
    OSLOG(OS_LOG_ERROR, "LoadFooter>>> damaged resource footer refused...<%s>", a_szPath);
    return fail(OS_STS_FAIL);
  }

  bool bAnyEntry = false;
  for (size_t i = 0; i < cosresource::kFooterEntries; ++i) bAnyEntry |= cosresource::EntryUsed(pu8Footer, i);
  // An appended footer without a used entry yields no area, and the length stays 0. An ELF section
  // yields its area even when it is empty.
  if (bArea && (bAnyEntry || place.bElf)) {
    // The area includes its footer as the last OS_RESOURCEFOOTER_SIZE bytes, so it must be at
    // least that long and lie within the file.
    const uint64_t u64Length = place.u64AreaEnd - place.u64AreaStart;
    uint8_t* pu8Area =
        static_cast<uint8_t*>(OsMemAlloc(size_t(u64Length), __FILE__, __LINE__, OS_LOG_MEM, true, "OsResourceArea"));
    if (pu8Area == nullptr) {
      OSLOG(OS_LOG_ERROR, "LoadFooter>>> OsMemAlloc failed...");
      return fail(OS_STS_FAIL);
    }
    std::memcpy(pu8Area, pu8File + place.u64AreaStart, size_t(u64Length));
    // The copy's own footer says relative offsets over the copied length.
    uint8_t* pu8CopyFooter = pu8Area + u64Length - OS_RESOURCEFOOTER_SIZE;
    std::memcpy(pu8CopyFooter, pu8Footer, OS_RESOURCEFOOTER_SIZE);
    for (size_t i = 0; i < cosresource::kFooterEntries; ++i) {
      if (cosresource::EntryUsed(pu8CopyFooter, i)) {
        // Turns a file offset into one from the area's start: with the area at 1000, a resource at
        // 1200 is written as 200.
        cosresource::Put64(cosresource::Entry(pu8CopyFooter, i) + 32,
                           cosresource::EntryOffset(pu8CopyFooter, i) - place.u64AreaStart);
      }
    }
    cosresource::Put64(pu8CopyFooter + cosresource::kFooterAreaLengthOffset, u64Length);
    // The flag is set after the offsets were rewritten, so that it matches what the copy now
    // holds.
    cosresource::Put32(pu8CopyFooter + cosresource::kFooterFlagsOffset,
                       cosresource::Flags(pu8CopyFooter) | cosresource::kFooterFlagRelative);
    *a_pu64AreaStart = place.u64AreaStart;
    *a_pu64AreaEnd = place.u64AreaEnd;
    *a_ppu8Area = pu8Area;
    *a_pu64AreaLength = u64Length;
  }
  if (bCache) {
    cosresource::FooterCacheStore(szFile, a_posfileinfo->timeLastWrite, u64Size, pu8Footer);
  }
  return OS_STS_SUCCESS;
}

// Success leaves the file mapped until Close, and each object holds one resource at a time. Once
// the mapping has been tried, failures go through Close, so the object can be used again.
EOSSTS COsResource::Open(const char* a_szFile, const char* a_szResourceName, EOSRESOURCETYPE a_eosresourcetype) {
  COSIMPL_OR_RETURN(m_posresourceimpl, OS_LOG_ALWAYS, "m_posresourceimpl is null...", OS_STS_FAIL);
  COsResourceImpl* p = m_posresourceimpl;
  OSTRACE(OS_LOG_TRACE, "Open>>> <%s> <%s> %d", a_szFile ? a_szFile : "(null)",
          a_szResourceName ? a_szResourceName : "(null)", int(a_eosresourcetype));
  if (a_szResourceName == nullptr) {
    OSLOG(OS_LOG_ALWAYS, "a_szResourceName is NULL...");
    return OS_STS_BADARG;
  }
  // Refused rather than replaced, because unmapping the old file would invalidate the pointer
  // GetData has handed out.
  if (p->m_pu8Data != nullptr || p->m_osview.pu8Data != nullptr) {
    OSLOG(OS_LOG_ALWAYS, "this osresource is already in use...");
    return OS_STS_FAIL;
  }
  char szPath[OS_FILE_PATH_SIZE];
  GetModulePath(a_szFile, szPath, sizeof(szPath));
  const int32_t i32Kind = GetFileType(szPath, nullptr);
  // An empty path from GetModulePath ends here too, since GetFileType reports it as unknown.
  if (i32Kind == OS_RESOURCEFILE_UNKNOWN) {
    OSLOG(OS_LOG_ERROR, "file not found...<%s>", szPath);
    return OS_STS_FAIL;
  }
  if (i32Kind == OS_RESOURCEFILE_PE) {
    // The resource type matters only for Windows programs; the footer lookup below ignores it.
    if (a_eosresourcetype != OS_RESOURCETYPE_RCDATA && a_eosresourcetype != OS_RESOURCETYPE_ICONGROUP) {
      OSLOG(OS_LOG_ALWAYS, "Unrecognized resource type: %d", int(a_eosresourcetype));
      return OS_STS_FAIL;
    }
    // Windows program-file resources have no reader on this system.
    OSTRACE(OS_LOG_TRACE, "FindResource failed...<%s>", szPath);
    return OS_STS_NODATA;
  }
  OsFileInfo osfileinfo;
  uint8_t* pu8Footer = p->m_aosresourcefooter;
  // A damaged footer or a failed mapping is reported like a missing resource, as OS_STS_NODATA.
  if (LoadFooter(szPath, &p->m_osview, &pu8Footer, &osfileinfo, nullptr, nullptr, nullptr, nullptr) != OS_STS_SUCCESS) {
    OSTRACE(OS_LOG_TRACE, "LoadFooter failed...<%s>", szPath);
    Close();
    return OS_STS_NODATA;
  }
  for (size_t i = 0; i < cosresource::kFooterEntries; ++i) {
    // With duplicate names the first matching entry wins.
    if (!cosresource::EntryMatches(pu8Footer, i, a_szResourceName)) continue;
    const uint64_t u64Offset = cosresource::EntryOffset(pu8Footer, i);
    // The size is compared with what remains after the offset, as adding the two could wrap. In a
    // 1000-byte file, offset 900 with size 200 is refused because only 100 bytes remain. The
    // 32-bit limits come from the fields that keep both values.
    const uint64_t u64Size = cosresource::EntrySize(pu8Footer, i);
    // A cached footer may outlive a file rewritten within the same stamp.
    if (u64Offset > p->m_osview.u64Size || u64Size > p->m_osview.u64Size - u64Offset || u64Offset > UINT32_MAX ||
        u64Size > UINT32_MAX) {
      OSTRACE(OS_LOG_TRACE, "OsMemSharedRemap failed...<%s> <%s> %d %d", szPath, a_szResourceName, int(u64Offset),
              int(u64Size));
      Close();
      return OS_STS_NODATA;
    }
    p->m_pu8Data = p->m_osview.pu8Data + u64Offset;
    p->m_u32Size = uint32_t(u64Size);
    p->m_u32FileOffset = uint32_t(u64Offset);
    return OS_STS_SUCCESS;
  }
  OSTRACE(OS_LOG_TRACE, "FindResource failed...<%s>", a_szResourceName);
  Close();
  return OS_STS_NODATA;
}

// The name list is kept, so resources can be opened and closed in the middle of a FindFirst walk.
void COsResource::Close() {
  COSIMPL_OR_RETURN(m_posresourceimpl, OS_LOG_ALWAYS, "m_posresourceimpl is null...");
  m_posresourceimpl->Reset();
}

// The pointer is good only until Close or the object's end, as it leads into the mapped file; NULL
// when nothing is open.
const void* COsResource::GetData() const { return m_posresourceimpl ? m_posresourceimpl->m_pu8Data : nullptr; }
uint32_t COsResource::GetSize() const { return m_posresourceimpl ? m_posresourceimpl->m_u32Size : 0; }
uint32_t COsResource::GetOffset() const { return m_posresourceimpl ? m_posresourceimpl->m_u32FileOffset : 0; }

// Collects all names at once and returns the first. The area copy, when asked for, comes from
// LoadFooter and must be freed by the caller.
EOSSTS COsResource::FindFirst(const char* a_szFile, char* a_szName, size_t a_sizeName, uint64_t* a_pu64AreaStart,
                              uint64_t* a_pu64AreaEnd, uint8_t** a_ppu8Area, uint64_t* a_pu64AreaLength,
                              int32_t* a_pi32FileType, const char** a_pszArchitecture, const char** a_pszStorage,
                              EOSRESOURCETYPE a_eosresourcetype) {
  COSIMPL_OR_RETURN(m_posresourceimpl, OS_LOG_ALWAYS, "m_posresourceimpl is null...", OS_STS_FAIL);
  COsResourceImpl* p = m_posresourceimpl;
  const bool bArea = a_pu64AreaStart && a_pu64AreaEnd && a_ppu8Area && a_pu64AreaLength;
  if (a_szName != nullptr && a_sizeName > 0) a_szName[0] = 0;
  if (a_pu64AreaStart) *a_pu64AreaStart = 0;
  if (a_pu64AreaEnd) *a_pu64AreaEnd = 0;
  if (a_ppu8Area) *a_ppu8Area = nullptr;
  if (a_pu64AreaLength) *a_pu64AreaLength = 0;
  if (a_pi32FileType) *a_pi32FileType = 0;
  if (a_pszArchitecture) *a_pszArchitecture = "unknown";
  if (a_pszStorage) *a_pszStorage = "undefined";

  char szPath[OS_FILE_PATH_SIZE];
  GetModulePath(a_szFile, szPath, sizeof(szPath));
  const char* szArch = "unknown";
  const int32_t i32Kind = GetFileType(szPath, &szArch);
  if (i32Kind == OS_RESOURCEFILE_UNKNOWN) {
    OSLOG(OS_LOG_ERROR, "file not found...<%s>", szPath);
    return OS_STS_FAIL;
  }
  if (a_pi32FileType) *a_pi32FileType = i32Kind;
  if (a_pszArchitecture) *a_pszArchitecture = szArch;

  // The buffer is reused from walk to walk; a new FindFirst discards the names of the one before.
  if (p->m_szNameList == nullptr) {
    p->m_szNameList = static_cast<char*>(OsMemAlloc(kNameListSize, __FILE__, __LINE__, OS_LOG_MEM, true, "NameList"));
    if (p->m_szNameList == nullptr) {
      OSLOG(OS_LOG_ERROR, "OsMemAlloc failed...");
      return OS_STS_FAIL;
    }
  }
  std::memset(p->m_szNameList, 0, kNameListSize);
  // Set before the Windows case returns, so a FindNext after it reports the end of the list and
  // not a missing FindFirst.
  p->m_szNameCursor = p->m_szNameList;
  p->m_eosresourcetype = a_eosresourcetype;

  if (i32Kind == OS_RESOURCEFILE_PE) {
    if (a_eosresourcetype != OS_RESOURCETYPE_RCDATA && a_eosresourcetype != OS_RESOURCETYPE_ICONGROUP) {
      OSLOG(OS_LOG_ALWAYS, "Unrecognized resource type: %d", int(a_eosresourcetype));
      return OS_STS_FAIL;
    }
    OSTRACE(OS_LOG_TRACE, "Windows resources cannot be listed here...<%s>", szPath);
    if (a_pszStorage) *a_pszStorage = "windows";
    return OS_STS_ENDOFLIST;
  }

  OsFileInfo osfileinfo;
  uint8_t* pu8Footer = p->m_aosresourcefooter;
  // A local view, so a resource this object has open keeps its own mapping.
  OsResourceView osview = {nullptr, 0};
  if (LoadFooter(szPath, &osview, &pu8Footer, &osfileinfo, a_pu64AreaStart, a_pu64AreaEnd, a_ppu8Area,
                 a_pu64AreaLength) != OS_STS_SUCCESS) {
    OSTRACE(OS_LOG_TRACE, "LoadFooter failed...<%s>", szPath);
    // Resets the whole object, including a resource that was open before this call.
    Close();
    return OS_STS_NODATA;
  }
  // Names "A" and "BC" are stored as A, 0, B, C, 0, and sizeUsed goes from 0 to 2 to 5; the zeroed
  // buffer supplies the closing empty name. The first name that does not fit ends the collecting.
  size_t sizeUsed = 0;
  for (size_t i = 0; i < cosresource::kFooterEntries; ++i) {
    if (!cosresource::EntryUsed(pu8Footer, i)) continue;
    const std::string strName = cosresource::EntryName(pu8Footer, i);
    OSTRACE(OS_LOG_TRACE, "searching...%02d <%s> <%s>", int(i), strName.c_str(), szPath);
    // Keep room for the name's zero and the list's closing empty name.
    if (sizeUsed + strName.size() + 2 > kNameListSize) break;
    std::memcpy(p->m_szNameList + sizeUsed, strName.c_str(), strName.size() + 1);
    sizeUsed += strName.size() + 1;
  }
  // Taken now because ReleaseView sets the view's size to 0, and the storage test below compares
  // against it.
  const uint64_t u64FileSize = osview.u64Size;
  ReleaseView(&osview);
  std::memset(p->m_aosresourcefooter, 0, sizeof(p->m_aosresourcefooter));
  // An area that reaches the end of the file counts as appended: in a 5000-byte file, an end of
  // 5000 is "appended" and 4200 is "elf". Without the four area pointers the place is unknown,
  // hence "inaccessible".
  if (a_pszStorage) {
    if (!bArea) {
      *a_pszStorage = "inaccessible";
    } else if (*a_pu64AreaLength == 0) {
      *a_pszStorage = "error";
    } else {
      *a_pszStorage = *a_pu64AreaEnd == u64FileSize ? "appended" : "elf";
    }
  }
  // An ELF section without entries gets here with its area already handed out, so the caller has
  // that buffer to free even at the end of the list.
  if (p->m_szNameList[0] == 0) return OS_STS_ENDOFLIST;
  return FindNext(a_szName, a_sizeName);
}

EOSSTS COsResource::FindNext(char* a_szName, size_t a_sizeName) {
  COSIMPL_OR_RETURN(m_posresourceimpl, OS_LOG_ALWAYS, "m_posresourceimpl is null...", OS_STS_FAIL);
  COsResourceImpl* p = m_posresourceimpl;
  if (p->m_szNameList == nullptr || p->m_szNameCursor == nullptr) {
    OSLOG(OS_LOG_ERROR, "must call FindFirst first...");
    return OS_STS_FAIL;
  }
  if (a_szName != nullptr && a_sizeName > 0) a_szName[0] = 0;
  // The cursor stays on the empty name, so further calls keep reporting the end.
  if (p->m_szNameCursor[0] == 0) return OS_STS_ENDOFLIST;
  if (a_szName != nullptr && a_sizeName > 0) SStrNcpy(a_szName, a_sizeName, p->m_szNameCursor, a_sizeName - 1);
  // Moves by the stored name's full length, whatever size the caller's buffer has. A call without
  // a buffer simply skips a name.
  p->m_szNameCursor += std::strlen(p->m_szNameCursor) + 1;
  return OS_STS_SUCCESS;
}

// May be called repeatedly. Afterwards FindNext fails until the next FindFirst; an open resource
// is not affected.
void COsResource::FindClose() {
  COSIMPL_OR_RETURN(m_posresourceimpl, OS_LOG_ALWAYS, "m_posresourceimpl is null...");
  if (m_posresourceimpl->m_szNameList != nullptr) {
    OsMemFree(m_posresourceimpl->m_szNameList, __FILE__, __LINE__, OS_LOG_MEM, true);
  }
  m_posresourceimpl->m_szNameList = nullptr;
  m_posresourceimpl->m_szNameCursor = nullptr;
}

// Opens, copies and closes in one call, so it fails on an object that already has a resource open.
EOSSTS COsResource::ReadToBuffer(const char* a_szFile, const char* a_szResourceName, uint32_t a_u32BufferSize,
                                 void* a_pvBuffer, uint32_t* a_pu32Size, EOSRESOURCETYPE a_eosresourcetype) {
  COSIMPL_OR_RETURN(m_posresourceimpl, OS_LOG_ALWAYS, "m_posresourceimpl is null...", OS_STS_FAIL);
  if (a_pu32Size) *a_pu32Size = 0;
  const EOSSTS eossts = Open(a_szFile, a_szResourceName, a_eosresourcetype);
  if (eossts != OS_STS_SUCCESS) {
    OSTRACE(OS_LOG_TRACE, "Update>>> resource <%s> not found in <%s>", a_szResourceName ? a_szResourceName : "",
            a_szFile ? a_szFile : "(null)");
    return eossts;
  }
  const uint32_t u32Size = GetSize();
  // Set before the buffer test, so a call with a NULL buffer returns OS_STS_LOWMEMORY together
  // with the size to allocate for a second call.
  if (a_pu32Size) *a_pu32Size = u32Size;
  if (a_pvBuffer == nullptr || u32Size > a_u32BufferSize) {
    OSTRACE(OS_LOG_TRACE, "Update>>> buffer too small to get resource <%s> found in <%s>", a_szResourceName,
            a_szFile ? a_szFile : "(null)");
    Close();
    return OS_STS_LOWMEMORY;
  }
  std::memcpy(a_pvBuffer, GetData(), u32Size);
  Close();
  return OS_STS_SUCCESS;
}

EOSSTS OsResourceGet(const char* a_szFile, char* a_szText, size_t a_sizeText, const char* a_szResourceName,
                     bool a_bNoFallback) {
  if (a_szText != nullptr && a_sizeText > 0) a_szText[0] = 0;
  if (a_szFile == nullptr || a_szFile[0] == 0 || a_szResourceName == nullptr || a_szResourceName[0] == 0 ||
      a_szText == nullptr || a_sizeText == 0) {
    return OS_STS_FILE_NOTFOUND;
  }
  // The local marker is no path and would fail the existence test. The last error is cleared
  // because a missing file is an ordinary answer here.
  if (!IsLocal(a_szFile) && osp::FsCheckExists(a_szFile) != 0) {
    osp::SetLastError(0);
    return OS_STS_FILE_NOTFOUND;
  }
  COsResource* posresource = OsMemNew(COsResource);
  if (posresource == nullptr) {
    OSLOG(OS_LOG_ERROR, "alloc for COsResource failed...");
    return OS_STS_FAIL;
  }
  if (posresource->Open(a_szFile, a_szResourceName, OS_RESOURCETYPE_RCDATA) != OS_STS_SUCCESS) {
    OsMemDelete(posresource);
    // The fallback empties the text and returns OS_STS_NODATA, so callers get the same status with
    // or without it.
    if (!a_bNoFallback) return OsResourceGetFileVersion(a_szFile, a_szText, a_sizeText, false);
    OSTRACE(OS_LOG_TRACE, "Resource %s not found", a_szResourceName);
    return OS_STS_NODATA;
  }
  // The resource need not end in a zero, so one byte is kept for it: 300 bytes read into a 64-byte
  // buffer give 63 and the zero.
  const size_t sizeCopy = std::min<size_t>(posresource->GetSize(), a_sizeText - 1);
  std::memcpy(a_szText, posresource->GetData(), sizeCopy);
  a_szText[sizeCopy] = 0;
  posresource->Close();
  OsMemDelete(posresource);
  // OsVersionFormat writes to a_szText, so its input has to come from a separate copy.
  char szTmp[256];
  SStrCpy(szTmp, sizeof(szTmp), a_szText);
  OsVersionFormat(a_szText, a_sizeText, true, szTmp);
  return OS_STS_SUCCESS;
}

// Leaves the text empty and returns OS_STS_NODATA in either case; the flag only chooses the trace
// message.
EOSSTS OsResourceGetFileVersion(const char* a_szFile, char* a_szText, size_t a_sizeText, bool a_bNonWindows) {
  if (a_szText != nullptr && a_sizeText > 0) a_szText[0] = 0;
  // No program file here carries a Windows version block.
  if (a_bNonWindows) {
    OSTRACE(OS_LOG_TRACE, "Not a Linux/Mac item we can get the version from...<%s>", a_szFile ? a_szFile : "");
  } else {
    OSTRACE(OS_LOG_TRACE, "GetFileVersionInfoSize failed...<%s>", a_szFile ? a_szFile : "");
  }
  return OS_STS_NODATA;
}

// Drops the footers LoadFooter has stored, so the next lookup reads them from the files again.
void OsResourceFreeFooterCache() { cosresource::FooterCacheFree(); }
