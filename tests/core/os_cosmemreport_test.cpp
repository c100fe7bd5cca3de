/*
 * Tests the free-memory list, the memory dump and the log of the RAM clean-up against the live
 * address space of the test process. Expected values come from cosmem::Summarise or from memory
 * the test maps itself: a mapping is placed in a known gap, the code under test runs, and the
 * mapping is removed before the results are judged. The report tests share a fixture that swaps
 * the global configuration for one with a temporary log folder, then read back the file DumpSystem
 * leaves there.
 */
#include <dirent.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// The map reader is fed crafted lines.
#include "internal/core/cosmem_impl.h"
#include "internal/core/cosmem_report_maps.h"
#include "os_coscfg.h"
#include "os_cosglobals.h"
#include "os_cosmem.h"
#include "test_files.h"
#include "test_log.h"

namespace {

using ostest::ScopedEnv;
using ostest::TempDir;

constexpr uint64_t kPage = 4096;

// Entries starting with a dot are skipped, which drops . and .. along with hidden files. A folder
// that cannot be opened gives an empty list, just like an empty one.
std::vector<std::string> Names(const std::string& a_folder) {
  std::vector<std::string> names;
  DIR* pdir = ::opendir(a_folder.c_str());
  if (pdir == nullptr) return names;
  while (dirent* pent = ::readdir(pdir)) {
    if (pent->d_name[0] != '.') names.push_back(pent->d_name);
  }
  ::closedir(pdir);
  return names;
}

// Maps anonymous memory at the given place, never over anything.
void* MapAt(uint64_t a_u64Address, uint64_t a_u64Size, int a_iProt) {
  // MAP_FIXED_NOREPLACE makes mmap fail where something is already mapped instead of replacing it.
  void* pv = ::mmap(reinterpret_cast<void*>(static_cast<uintptr_t>(a_u64Address)), a_u64Size, a_iProt,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
  return pv == MAP_FAILED ? nullptr : pv;
}

// ---------------------------------------------------------------- free list

TEST(MemFreeList, ListsTheLargestGapsLargestFirst) {
  OsMemList osmemlist;
  // The fill makes an unwritten entry visible: 0xA5A5A5A5A5A5A5A5 leaves 0x5A5 over when divided
  // by the page size and fails the check below, while a zero passes it.
  std::memset(&osmemlist, 0xA5, sizeof(osmemlist));
  ASSERT_EQ(OS_STS_SUCCESS, OsMemGetFreeList(&osmemlist));
  EXPECT_EQ(16, osmemlist.i32Count);
  EXPECT_GT(osmemlist.au64Size[0], 0u);
  for (int i = 1; i < OS_MEMLIST_SIZE; ++i) EXPECT_GE(osmemlist.au64Size[i - 1], osmemlist.au64Size[i]) << i;
  for (uint64_t u64 : osmemlist.au64Size) EXPECT_EQ(0u, u64 % kPage);
  // Nothing free lies beyond user space.
  EXPECT_LE(osmemlist.au64Size[0], cosmem::UserSpaceLimit(UINT64_MAX));
}

TEST(MemFreeList, AReservedRangeIsNotFreeAndSplitsItsGap) {
  cosmem::SpaceSummary before;
  ASSERT_TRUE(cosmem::Summarise(&before));
  const cosmem::Chunk largest = before.chunklistFree.achunk[0];
  ASSERT_GT(largest.u64Size, 64 * kPage);
  // An inaccessible reservation of a quarter of it, in its middle.
  const uint64_t u64Size = (largest.u64Size / 4) & ~(kPage - 1);
  // Division binds before the mask, so half of the remainder is rounded down to a page. For a gap
  // of 100 pages the reservation takes 25, and (100 - 25) / 2 = 37.5 gives 37 pages below it and
  // 38 above.
  const uint64_t u64Start = largest.u64Start + ((largest.u64Size - u64Size) / 2 & ~(kPage - 1));
  void* pv = MapAt(u64Start, u64Size, PROT_NONE);
  ASSERT_NE(nullptr, pv);

  OsMemList osmemlist;
  // The status is kept and the range unmapped before any assertion on it, since a failed ASSERT
  // returns at once and would leave the reservation in place for later tests.
  const EOSSTS eossts = OsMemGetFreeList(&osmemlist);
  ::munmap(pv, u64Size);
  ASSERT_EQ(OS_STS_SUCCESS, eossts);
  const uint64_t u64Below = u64Start - largest.u64Start;
  const uint64_t u64Above = largest.u64End - (u64Start + u64Size);
  const std::vector<uint64_t> sizes(osmemlist.au64Size, osmemlist.au64Size + OS_MEMLIST_SIZE);
  EXPECT_LT(sizes[0], largest.u64Size);
  // Both halves are listed at their exact sizes.
  EXPECT_NE(sizes.end(), std::find(sizes.begin(), sizes.end(), u64Below));
  EXPECT_NE(sizes.end(), std::find(sizes.begin(), sizes.end(), u64Above));
}

TEST(MemFreeList, ANullListIsRefused) {
  ostest::TestLog log;
  EXPECT_EQ(OS_STS_FAIL, OsMemGetFreeList(nullptr));
  EXPECT_TRUE(log.Has("mem>>> a_posmemlist is null..."));
}

// ---------------------------------------------------------------- report

// A configuration whose log folder is a temporary folder of the test.
class ReportFixture : public ::testing::Test {
 protected:
  ReportFixture() : m_envRoot("QXR_SHGETFOLDERPATH", m_dirRoot.Path().c_str()) {
    m_poscfgSaved = g_poscfg;
    m_poscfg = new COsCfg("memtest", OS_CFGENTITY_APPUTILITY, nullptr, nullptr, false, "");
    g_poscfg = m_poscfg;
    SetLogFolder(m_dirLog.Path());
  }
  ~ReportFixture() override {
    delete m_poscfg;
    g_poscfg = m_poscfgSaved;
  }
  void SetLogFolder(const std::string& a_folder) {
    // The member keeps the text alive, so the pointer given to the configuration stays valid until
    // the next call; the destructor deletes the configuration before this string goes.
    m_folder = a_folder;
    m_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_LOGDIRECTORY, m_folder.c_str());
  }
  // The one report written into the folder.
  std::string OnlyReport(const std::string& a_folder) {
    const std::vector<std::string> names = Names(a_folder);
    EXPECT_EQ(1u, names.size());
    return names.empty() ? std::string() : names[0];
  }

  ostest::TestMem m_mem;
  ostest::TestLog m_log{0x5};
  // Has to stay declared before m_envRoot, whose initialiser takes its path: members are built in
  // the order of declaration.
  TempDir m_dirRoot;
  TempDir m_dirLog;
  ScopedEnv m_envRoot;
  COsCfg* m_poscfg = nullptr;
  COsCfg* m_poscfgSaved = nullptr;
  std::string m_folder;
};

TEST_F(ReportFixture, TheReportIsNamedWithTheTimeBeforeItsExtension) {
  struct Case {
    const char* szName;
    const char* szPattern;
  };
  const Case acase[] = {
      {"QxrMemExiting.txt", "QxrMemExiting_[0-9]{9}\\.txt"},
      {nullptr, "QxrMem_[0-9]{9}\\.txt"},
      {"QxrMemPlain", "QxrMemPlain_[0-9]{9}"},
  };
  for (const Case& c : acase) {
    SCOPED_TRACE(c.szPattern);
    // A new folder for each case keeps the count of one in OnlyReport true.
    TempDir dir;
    SetLogFolder(dir.Path());
    DumpSystem(c.szName);
    EXPECT_TRUE(std::regex_match(OnlyReport(dir.Path()), std::regex(c.szPattern)));
  }
  EXPECT_EQ(3, m_log.Count("mem>>> DumpSystem running..."));
  EXPECT_EQ(3, m_log.Count("mem>>> DumpSystem complete..."));
}

TEST_F(ReportFixture, TheReportShowsTheAddressSpaceAndThePages) {
  // One block of 64 pages of our own, pages 0 and 2 touched.
  cosmem::SpaceSummary summary;
  ASSERT_TRUE(cosmem::Summarise(&summary));
  const uint64_t u64Block = 64 * kPage;
  // Steps 4 MB into the largest gap and rounds down to 256 KB, the size of the block: a gap at
  // 0x10001000 gives 0x10400000. This keeps the block clear of its neighbours and lets it fill
  // exactly one 64-page row of the dump.
  const uint64_t u64At = (summary.chunklistFree.achunk[0].u64Start + 16 * u64Block) & ~(u64Block - 1);
  char* pc = static_cast<char*>(MapAt(u64At, u64Block, PROT_READ | PROT_WRITE));
  ASSERT_NE(nullptr, pc);
  pc[0] = 1;
  pc[2 * kPage] = 1;
  DumpSystem("QxrMemTest.txt");
  ::munmap(pc, u64Block);

  const std::string text = ostest::ReadFile(m_dirLog.File(OnlyReport(m_dirLog.Path())));
  EXPECT_EQ(0u, text.find("QXR Memory Dump ("));
  // The sections, in order.
  const char* const aszSection[] = {
      "\r\nApplication:          ",
      "\r\nMemory Load:          ",
      "\r\nFree Chunks:      ",
      "\r\nTop 16 Largest Contiguous Free Chunks in User-Space:\r\n",
      "\r\nTop 16 Largest Contiguous Used Chunks in User-Space:\r\n",
      "\r\nDLLs\r\nAddress    Size     Filename\r\n~~~~~~~~~~",
      "\r\nKey\r\n",
      "\r\nMemory Dump\r\n",
  };
  size_t sizeAt = 0;
  for (const char* sz : aszSection) {
    SCOPED_TRACE(sz);
    // Each search starts at the previous hit, so a section that is present but out of order is not
    // found.
    const size_t sizeFound = text.find(sz, sizeAt);
    ASSERT_NE(std::string::npos, sizeFound);
    sizeAt = sizeFound;
  }
  // The free list's sizes, largest first.
  const std::vector<std::string> lines = ostest::SplitLines(text);
  std::vector<double> sizes;
  bool bFree = false;
  for (const std::string& line : lines) {
    if (line.find("Free Chunks in User-Space:") != std::string::npos) {
      bFree = true;
    } else if (bFree && line.size() > 2 && line.compare(0, 2, "  ") == 0) {
      // The backward search starts at the fourth character from the end, passing over a space
      // among the last three, and stod reads the number that follows the space it finds.
      sizes.push_back(std::stod(line.substr(line.rfind(' ', line.size() - 4))));
    } else if (bFree) {
      break;
    }
  }
  ASSERT_EQ(16u, sizes.size());
  for (size_t i = 1; i < sizes.size(); ++i) EXPECT_GE(sizes[i - 1], sizes[i]);

  // This program is among the modules.
  char szExe[512];
  const ssize_t ssize = ::readlink("/proc/self/exe", szExe, sizeof(szExe) - 1);
  ASSERT_GT(ssize, 0);
  // readlink does not terminate the text, hence the byte held back from the buffer size.
  szExe[ssize] = 0;
  EXPECT_NE(std::string::npos, text.find(std::string(" ") + szExe + "\r\n"));

  // Our block: resident read-write pages, the rest mapped but untouched.
  char szAddress[32];
  std::snprintf(szAddress, sizeof(szAddress), "%0*llX ", static_cast<int>(sizeof(void*) * 2),
                static_cast<unsigned long long>(u64At));
  // Pages 0 and 2 were written and show as w; page 1 and the remaining 61 were not, which makes 64
  // characters.
  const std::string expected = std::string(szAddress) + "w?w" + std::string(61, '?') + "\r\n";
  EXPECT_NE(std::string::npos, text.find(expected)) << expected;
}

TEST_F(ReportFixture, WithoutALogFolderNothingIsWritten) {
  SetLogFolder("");
  DumpSystem("QxrMemNowhere.txt");
  EXPECT_TRUE(Names(m_dirLog.Path()).empty());
  EXPECT_TRUE(m_log.Has("mem>>> DumpSystem has no log folder..."));
}

TEST(MemCleanRam, LogsTheFreeMemoryBeforeAndAfter) {
  ostest::TestLog log;
  CleanRam();
  const std::vector<std::string> lines = log.Lines();
  std::regex before("mem>>> CleanRam Before: FreePhysical:[0-9]+ FreeVirtual:[0-9]+");
  std::regex after("mem>>> CleanRam After:  FreePhysical:[0-9]+ FreeVirtual:[0-9]+");
  int iBefore = -1, iAfter = -1;
  for (int i = 0; i < static_cast<int>(lines.size()); ++i) {
    if (std::regex_search(lines[i], before)) iBefore = i;
    if (std::regex_search(lines[i], after)) iAfter = i;
  }
  EXPECT_GE(iBefore, 0);
  // Also fails when the second line is missing, because iAfter then stays at -1.
  EXPECT_GT(iAfter, iBefore);
}

}  // namespace
