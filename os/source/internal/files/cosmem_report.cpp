// The memory report file: system memory figures, the largest free and used
// stretches of user space, the loaded modules and a page map.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal/core/coscfg_read.h"
#include "internal/core/cosmem_impl.h"
#include "internal/core/cosmem_report_maps.h"
#include "os_cosfile.h"
#include "os_cosglobals.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_costime.h"
#include "osp_dl.h"
#include "osp_fs.h"
#include "osp_procinfo.h"
#include "osp_virtualmem.h"

namespace {

// The resident count, the residency queries and the columns of the page map all divide by this
// size.
constexpr uint64_t kPage = 4096;
// One line of the page map covers 64 pages, which is 64 * 4096 = 262144 bytes (0x40000). PutPage
// masks addresses with that product, so it must stay a power of two.
constexpr int kBlockPages = 64;
constexpr int kModuleMax = 256;
// The page map shows at most this much of one mapping: reservations of
// many gigabytes (sanitizer shadows and the like) would give millions of
// lines of nothing.
constexpr uint64_t kPageMapPerMapping = uint64_t{1} << 30;
constexpr const char kTildes[] = "~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~";
static_assert(sizeof(kTildes) == 74, "73 tildes");
constexpr double kMillion = 1000000.0;

// A report asks for memory; a failure there must not start another report.
std::atomic<bool> s_bRunning{false};

// Addresses as the design's reports show them: zero-padded upper-case hex
// of the pointer's width.
struct Hex {
  // Sixteen digits and the terminating null fit with room to spare. Callers pass sz of a temporary
  // Hex to Printf, which is valid only until that statement ends, so the pointer must not be kept.
  char sz[20];
  explicit Hex(uint64_t a_u64) {
    std::snprintf(sz, sizeof(sz), "%0*llX", static_cast<int>(sizeof(void*) * 2),
                  static_cast<unsigned long long>(a_u64));
  }
};

uint64_t ResidentPages() {
  uint64_t u64Bytes = 0;
  // A failed query gives 0, so the report then shows no resident pages instead of stopping.
  return osp::ProcessResidentBytes(&u64Bytes) == 0 ? u64Bytes / kPage : 0;
}

// The program's path, empty when it cannot be read.
void ProgramPath(char* a_szPath, size_t a_sizePath) {
  if (osp::ProcessProgramLink(0, a_szPath, a_sizePath) != 0) a_szPath[0] = 0;
}

// The report file's path: the log folder, and the name with the local
// time put before its extension.
bool ReportPath(const char* a_szFileName, char* a_szPath, size_t a_sizePath) {
  const char* szFolder = g_poscfg != nullptr ? coscfgread::Get(OS_CFGSECTION_MAIN, OS_CFGTAG_LOGDIRECTORY) : "";
  // Without a configuration or a log folder the path stays unset, and DumpSystem leaves before it
  // creates anything.
  if (szFolder[0] == 0) return false;
  OsTimeRecord timerecord{};
  OsTimeGetLocal(&timerecord, 0, nullptr);
  char szStamp[16];
  SStrPrintf(szStamp, sizeof(szStamp), "_%02d%02d%02d%03d", timerecord.u16Hour, timerecord.u16Minute,
             timerecord.u16Second, timerecord.u16Millisecond);
  const char* szName = a_szFileName != nullptr ? a_szFileName : "QxrMem.txt";
  const char* szDot = std::strrchr(szName, '.');
  const char* szSlash = std::strrchr(szName, '/');
  // A dot in front of the last slash belongs to a folder, so the name has no extension and the
  // stamp goes at its end. With the default name at 14:05:09.007 the file becomes
  // QxrMem_140509007.txt.
  if (szDot != nullptr && szSlash != nullptr && szDot < szSlash) szDot = nullptr;
  const int iStem = static_cast<int>(szDot != nullptr ? szDot - szName : std::strlen(szName));
  return SStrPrintf(a_szPath, a_sizePath, "%s/%.*s%s%s", szFolder, iStem, szName, szStamp,
                    szDot != nullptr ? szDot : "") > 0;
}

void WriteChunks(COsFile* a_posfile, const char* a_szTitle, const cosmem::ChunkList& a_chunklist) {
  a_posfile->Printf("%s", a_szTitle);
  for (const cosmem::Chunk& chunk : a_chunklist.achunk) {
    // Megabytes are decimal here: 5242880 bytes print as 5.243 MB.
    a_posfile->Printf("  %s:%s %12.3f MB\r\n", Hex(chunk.u64Start).sz, Hex(chunk.u64End).sz,
                      static_cast<double>(chunk.u64Size) / kMillion);
  }
  a_posfile->Printf("\r\n");
}

// ---------------------------------------------------------------- modules

struct Module {
  uint64_t u64Base;
  uint64_t u64Size;
  char szPath[512];
};

// iTotal counts every module handed to OnModule, iStored only the rows filled. Modules that are
// not loaded, or that come after the table is full, raise iTotal alone.
struct ModuleList {
  Module amodule[kModuleMax];
  int iStored;
  int iTotal;
};

void OnModule(const osp::DlModule& a_dlmodule, void* a_pvArg) {
  ModuleList* pml = static_cast<ModuleList*>(a_pvArg);
  pml->iTotal++;
  if (pml->iStored >= kModuleMax || !a_dlmodule.bLoaded) return;
  Module* pm = &pml->amodule[pml->iStored++];
  pm->u64Base = a_dlmodule.u64Base;
  pm->u64Size = a_dlmodule.u64Size;
  if (a_dlmodule.szName[0] == 0) {
    ProgramPath(pm->szPath, sizeof(pm->szPath));  // the program itself
  } else {
    SStrNcpy(pm->szPath, sizeof(pm->szPath), a_dlmodule.szName, sizeof(pm->szPath) - 1);
  }
}

// Orders by base address. It compares instead of subtracting because a 64-bit difference would not
// fit the int that qsort expects.
int CompareModules(const void* a_pvA, const void* a_pvB) {
  const uint64_t u64A = static_cast<const Module*>(a_pvA)->u64Base;
  const uint64_t u64B = static_cast<const Module*>(a_pvB)->u64Base;
  return u64A < u64B ? -1 : u64A > u64B ? 1 : 0;
}

void WriteModules(COsFile* a_posfile) {
  // The table takes about 135 KB (256 rows of 528 bytes), so it lives on the heap. OnModule counts
  // upwards from the zeros that calloc leaves in both counters.
  ModuleList* pml = static_cast<ModuleList*>(std::calloc(1, sizeof(ModuleList)));
  if (pml == nullptr) return;
  osp::DlForEachModule(OnModule, pml);
  if (pml->iTotal > pml->iStored) {
    OSLOG(OS_LOG_ERROR, "mem>>> Only got %d of %d modules...", pml->iStored, pml->iTotal);
  }
  // Only the filled rows are sorted; the zeroed rest would otherwise move to the front with base
  // 0.
  std::qsort(pml->amodule, static_cast<size_t>(pml->iStored), sizeof(Module), CompareModules);
  a_posfile->Printf("DLLs\r\nAddress    Size     Filename\r\n%s\r\n", kTildes);
  for (int i = 0; i < pml->iStored; ++i) {
    const Module& m = pml->amodule[i];
    a_posfile->Printf("%s %10d %s\r\n", Hex(m.u64Base).sz, static_cast<int>(m.u64Size), m.szPath);
  }
  std::free(pml);
}

// ---------------------------------------------------------------- page map

struct PageMap {
  // State carried from one mapping to the next, so that small neighbouring mappings can share one
  // line. u64Block and szBlock mean something only while bAny is set, and u64LastPrinted only once
  // bPrinted is.
  COsFile* posfile;
  uint64_t u64Limit;
  uint64_t u64Block;  // the address of the block being filled
  char szBlock[kBlockPages + 1];
  bool bResident;  // the block holds a resident page
  bool bAny;       // a block is being filled
  bool bPrinted;   // a block was printed
  uint64_t u64LastPrinted;
};

// Prints the pending block if at least one of its pages is resident, and drops it otherwise. An
// empty line marks a jump in addresses: after 0x40000 the next adjoining block is 0x80000, so a
// block at 0xC0000 gets an empty line first.
void FlushBlock(PageMap* a_ppm) {
  if (a_ppm->bAny && a_ppm->bResident) {
    const uint64_t u64BlockBytes = kBlockPages * kPage;
    if (a_ppm->bPrinted && a_ppm->u64LastPrinted + u64BlockBytes != a_ppm->u64Block) a_ppm->posfile->Printf("\r\n");
    a_ppm->posfile->Printf("%s %s\r\n", Hex(a_ppm->u64Block).sz, a_ppm->szBlock);
    a_ppm->bPrinted = true;
    a_ppm->u64LastPrinted = a_ppm->u64Block;
  }
  a_ppm->bAny = false;
  a_ppm->bResident = false;
}

// Pages must arrive in ascending order. A change of block flushes the previous one, so coming back
// to an earlier block would print it a second time with only part of its pages.
void PutPage(PageMap* a_ppm, uint64_t a_u64Page, char a_ch, bool a_bResident) {
  // Rounds down to the block's start: page 0x45000 belongs to block 0x40000 and lands in column 5.
  const uint64_t u64Block = a_u64Page & ~(kBlockPages * kPage - 1);
  if (!a_ppm->bAny || u64Block != a_ppm->u64Block) {
    FlushBlock(a_ppm);
    a_ppm->u64Block = u64Block;
    // Columns that no page fills keep the dot, which the key explains as free.
    std::memset(a_ppm->szBlock, '.', kBlockPages);
    a_ppm->szBlock[kBlockPages] = 0;
    a_ppm->bAny = true;
  }
  a_ppm->szBlock[(a_u64Page - u64Block) / kPage] = a_ch;
  if (a_bResident) a_ppm->bResident = true;
}

// The order of the tests decides: execute wins over write, and write over read. A private writable
// file mapping is 'c', and a mapping with none of the three rights stays 'g'. Sharing turns the
// letter to upper case, so a shared read/write mapping gives 'W'.
char PageLetter(const cosmem::Mapping& a_mapping) {
  char ch = 'g';
  if (a_mapping.bExecute) {
    ch = 'x';
  } else if (a_mapping.bWrite && !a_mapping.bShared && a_mapping.bFile) {
    return 'c';
  } else if (a_mapping.bWrite) {
    ch = 'w';
  } else if (a_mapping.bRead) {
    ch = 'r';
  }
  return a_mapping.bShared ? static_cast<char>(ch - 'a' + 'A') : ch;
}

void OnPageMapMapping(const cosmem::Mapping& a_mapping, void* a_pvArg) {
  PageMap* ppm = static_cast<PageMap*>(a_pvArg);
  if (a_mapping.u64Start >= ppm->u64Limit) return;
  // The end is cut first at the user-space limit and then at 1 GiB, which is 262144 pages or about
  // 4096 lines for one mapping.
  uint64_t u64End = a_mapping.u64End < ppm->u64Limit ? a_mapping.u64End : ppm->u64Limit;
  if (u64End - a_mapping.u64Start > kPageMapPerMapping) u64End = a_mapping.u64Start + kPageMapPerMapping;
  const char chResident = PageLetter(a_mapping);
  unsigned char acResident[1024];
  for (uint64_t u64 = a_mapping.u64Start; u64 < u64End;) {
    // Each pass asks for at most 1024 pages (4 MiB), one result byte per page. The loop moves on
    // by whole pages, so start, end and limit must be multiples of kPage; a smaller remainder
    // would give a step of zero.
    uint64_t u64Pages = (u64End - u64) / kPage;
    if (u64Pages > sizeof(acResident)) u64Pages = sizeof(acResident);
    if (osp::PagesResident(reinterpret_cast<const void*>(static_cast<uintptr_t>(u64)), u64Pages * kPage, acResident) !=
        0) {
      // When the query fails, the pages count as not resident and show as '?', so stale bytes from
      // the previous pass are not taken for an answer.
      std::memset(acResident, 0, sizeof(acResident));
    }
    for (uint64_t i = 0; i < u64Pages; ++i) {
      const bool bResident = (acResident[i] & 1) != 0;
      PutPage(ppm, u64 + i * kPage, bResident ? chResident : '?', bResident);
    }
    u64 += u64Pages * kPage;
  }
}

// The letters must match what PageLetter, OnPageMapMapping and PutPage write.
constexpr const char kKey[] =
    "\r\nKey\r\n~~~\r\n\r\n"
    "r - readonly          w - read/write       x - executable\r\n"
    "c - copy-on-write     g - guard page       ? - not accessed\r\n"
    ". - free              (uppercase means it's shared)\r\n"
    "\r\n";

void WriteReport(COsFile* a_posfile) {
  OsTimeRecord tr{};
  OsTimeGetLocal(&tr, 0, nullptr);
  a_posfile->Printf("QXR Memory Dump (%04d/%02d/%02d %02d:%02d:%02d.%03d)\r\n\r\n", tr.u16Year, tr.u16Month, tr.u16Day,
                    tr.u16Hour, tr.u16Minute, tr.u16Second, tr.u16Millisecond);

  char szApplication[512];
  ProgramPath(szApplication, sizeof(szApplication));
  // The address of a function in this code leads to the file it was loaded from, which differs
  // from the program when this is a shared library.
  const char* szModule = osp::DlFileOf(reinterpret_cast<const void*>(&WriteReport));
  if (szModule == nullptr) szModule = "";
  cosmem::SpaceSummary* pss = static_cast<cosmem::SpaceSummary*>(std::calloc(1, sizeof(cosmem::SpaceSummary)));
  if (pss == nullptr) return;
  if (!cosmem::Summarise(pss)) {
    OSLOG(OS_LOG_ERROR, "mem>>> reading /proc/self/maps failed...");
    std::free(pss);
    return;
  }
  osp::MemInfo mi;
  osp::ReadMemInfo(&mi);
  // The used share in whole percent, rounded down: 16000 in total with 4000 available gives 12000
  // * 100 / 16000 = 75. The test for zero avoids a division by zero.
  const int iLoad = mi.u64Total != 0 ? static_cast<int>((mi.u64Total - mi.u64Available) * 100 / mi.u64Total) : 0;
  const uint64_t u64Pages = ResidentPages();
  // The pagefile figures are physical memory plus swap, and the extended figure is a constant 0.
  // Arguments and format fields must stay in step.
  a_posfile->Printf(
      "Application:          %s\r\nModule:               %s\r\n\r\nMemory Load:          %d%% in use\r\n"
      "Total Physical:   %12.3f MB\r\nTotal Virtual:    %12.3f MB\r\nTotal Pagefile:   %12.3f MB\r\n"
      "Avail Physical:   %12.3f MB\r\nAvail Virtual:    %12.3f MB\r\nAvail Pagefile:   %12.3f MB\r\n"
      "Avail Extended:   %12.3f MB\r\n\r\nBytes:            %12.3f MB\r\nPages:            %12d\r\n"
      "Free Chunks:      %12d\r\nUsed Chunks:      %12d\r\n\r\n",
      szApplication, szModule, iLoad, static_cast<double>(mi.u64Total) / kMillion,
      static_cast<double>(pss->u64Limit) / kMillion, static_cast<double>(mi.u64Total + mi.u64SwapTotal) / kMillion,
      static_cast<double>(mi.u64Available) / kMillion, static_cast<double>(pss->u64FreeBytes) / kMillion,
      static_cast<double>(mi.u64Available + mi.u64SwapFree) / kMillion, 0.0,
      static_cast<double>(u64Pages * kPage) / kMillion, static_cast<int>(u64Pages), pss->i32FreeCount,
      pss->i32UsedCount);
  WriteChunks(a_posfile, "Top 16 Largest Contiguous Free Chunks in User-Space:\r\n", pss->chunklistFree);
  WriteChunks(a_posfile, "Top 16 Largest Contiguous Used Chunks in User-Space:\r\n", pss->chunklistUsed);
  // The page map still needs the limit after the summary is released.
  const uint64_t u64Limit = pss->u64Limit;
  std::free(pss);

  WriteModules(a_posfile);
  a_posfile->Printf("%s", kKey);

  a_posfile->Printf("Memory Dump\r\n%s\r\n\r\n", kTildes);
  PageMap* ppm = static_cast<PageMap*>(std::calloc(1, sizeof(PageMap)));
  if (ppm == nullptr) return;
  ppm->posfile = a_posfile;
  ppm->u64Limit = u64Limit;
  if (!cosmem::ForEachMapping(OnPageMapMapping, ppm)) {
    OSLOG(OS_LOG_ERROR, "mem>>> reading /proc/self/maps failed...");
  }
  // PutPage prints a block only when the next one begins, so the last block is still pending here.
  // This also holds after a failed read, which keeps what was gathered.
  FlushBlock(ppm);
  std::free(ppm);
}

}  // namespace

void DumpSystem(const char* a_szFileName) {
  bool bIdle = false;
  // Only the caller that turns the flag from false to true goes on; others return at once without
  // a report. Each later exit must clear the flag, or no further report could be written.
  if (!s_bRunning.compare_exchange_strong(bIdle, true)) return;
  OSTRACE(OS_LOG_TRACE, "mem>>> DumpSystem running...");
  char szPath[512];
  if (!ReportPath(a_szFileName, szPath, sizeof(szPath))) {
    // Without a log folder there is nowhere of ours to write to.
    OSTRACE(OS_LOG_TRACE, "mem>>> DumpSystem has no log folder...");
    s_bRunning = false;
    return;
  }
  COsFile* posfile = OsMemNew(COsFile);
  if (posfile == nullptr) {
    OSLOG(OS_LOG_ERROR, "mem>>> OsMemNew failed...<%s>", szPath);
    s_bRunning = false;
    return;
  }
  // A file that cannot be created is only logged; the object is still deleted and the flag cleared
  // below.
  if (posfile->Open(szPath, OS_FILEOPEN_CREATE, OS_FILEACCESS_WRITE, OS_FILESHARE_NONE) != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "mem>>> error creating...<%s>", szPath);
  } else {
    WriteReport(posfile);
    posfile->Close();
  }
  OsMemDelete(posfile);
  OSTRACE(OS_LOG_TRACE, "mem>>> DumpSystem complete...");
  s_bRunning = false;
}

// The figures are logged before and after the work, so its effect can be read as the difference
// between the two lines.
void CleanRam() {
  OSLOG(OS_LOG_ERROR, "mem>>> CleanRam Before: FreePhysical:%lld FreeVirtual:%lld",
        static_cast<long long>(coscfgread::MemAvailablePhysical()),
        static_cast<long long>(coscfgread::MemAvailableVirtual()));
  // Every volume's dirty data to disk, then the heap's free pages back to the
  // system: the nearest this platform has to trimming the working set.
  osp::FsSyncAll();
  osp::HeapTrim();
  OSLOG(OS_LOG_ERROR, "mem>>> CleanRam After:  FreePhysical:%lld FreeVirtual:%lld",
        static_cast<long long>(coscfgread::MemAvailablePhysical()),
        static_cast<long long>(coscfgread::MemAvailableVirtual()));
}
