/*
 * Tests shared memory mappings within one process and between two. The fixture supplies a log, a
 * memory tracker and a temporary folder, and its Map and Free helpers lead to OsMemSharedAlloc and
 * OsMemFree; results are then checked through the returned pointer, the file on disk, the
 * tracker's figures and the log text. Where a second process matters, a Peer takes text commands
 * and answers one line for each, so the two sides run in lockstep. The shared mode decides whether
 * the named file is the memory itself or holds a link text to a section, so tests that depend on
 * it set it before their first mapping.
 */
#include "os_cosmemshared.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "os_cosfile.h"
#include "peer_process.h"
#include "test_files.h"
#include "test_log.h"

extern char** environ;

namespace {

// The "mem" peer, driven one command line at a time.
struct Peer : ostest::PeerProcess {
  // The process starts with the object, so a test has to check pid before it asks anything; a
  // failed start would otherwise show up as empty answers.
  Peer() { Start("mem", {}); }
  // The answer, or "" when the peer is gone.
  std::string Ask(const std::string& a_strCommand) { return WriteLine(a_strCommand) ? ReadLine() : ""; }
};

int64_t FileLength(const std::string& a_strPath) {
  struct stat st;
  // A failed stat gives -1, which the tests use to tell a removed file from an empty one.
  return ::stat(a_strPath.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

std::string PreadText(const std::string& a_strPath, off_t a_off, size_t a_size) {
  std::string str(a_size, '\0');
  const int iFd = ::open(a_strPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (iFd < 0) return "";
  const ssize_t ss = ::pread(iFd, str.data(), a_size, a_off);
  ::close(iFd);
  str.resize(ss > 0 ? static_cast<size_t>(ss) : 0);
  // Going through c_str() cuts the result at the first zero byte, so 16 bytes read over a stored
  // "from-b" compare equal to the bare word. A file that cannot be opened or read gives an empty
  // text.
  return str.c_str();
}

class MemShared : public ::testing::Test {
 protected:
  void* Map(EOSSHAREDALLOC a_type, const std::string& a_strPath, uint64_t a_u64Size, int32_t a_i32View,
            EOSSHAREDLOCK a_lock = OS_SHAREDLOCK_NONE, uint32_t a_u32Flags = 0, EOSSTS* a_peossts = nullptr,
            uint64_t a_u64Offset = 0) {
    // An empty path becomes a null pointer, which asks for a section without a file. The offset
    // comes last in this helper so that it can default to 0, but goes before the view in the real
    // call.
    return OsMemSharedAlloc(a_type, a_strPath.empty() ? nullptr : a_strPath.c_str(), a_u64Size, a_u64Offset, a_i32View,
                            a_lock, a_u32Flags, __FILE__, __LINE__, a_peossts);
  }
  void Free(void* a_pv) { OsMemFree(a_pv, __FILE__, __LINE__, OS_LOG_MEMVIRTUAL, true); }

  ostest::TestLog m_log;
  ostest::TestMem m_mem;
  ostest::TempDir m_dir;
};

// ---------------------------------------------------------------- mode

TEST_F(MemShared, FirstMappingChoosesPageFileModeAndSettingAnswersThePrevious) {
  void* pv = Map(OS_SHAREDALLOC_CREATE, m_dir.File("a"), 4096, 4096);
  ASSERT_NE(nullptr, pv);
  EXPECT_TRUE(m_log.Has("mem>>> ForceMemoryMap=0 Platform=1 Windows=0"));
  EXPECT_TRUE(m_log.Has("mem>>> shared mode is OS_SHAREDMODE_MAPPAGEFILEASNEEDED"));
  // Setting a mode answers the one it replaces, so this shows what the first mapping chose by
  // itself.
  EXPECT_EQ(OS_SHAREDMODE_MAPPAGEFILEASNEEDED, OsMemSetSharedMode(OS_SHAREDMODE_MAPFILEALL));
  EXPECT_TRUE(m_log.Has("mem>>> new shared mode is OS_SHAREDMODE_MAPFILEALL"));
  // A value outside the enumeration is logged as unknown, and the call still answers the previous
  // mode.
  EXPECT_EQ(OS_SHAREDMODE_MAPFILEALL, OsMemSetSharedMode(static_cast<EOSSHAREDMODE>(9)));
  EXPECT_TRUE(m_log.Has("mem>>> new shared mode is unknown...9"));
  Free(pv);
  EXPECT_EQ(static_cast<size_t>(::sysconf(_SC_PAGESIZE)), OsMemGetGranularity());
}

TEST_F(MemShared, QuietModeChangeRulesTheNextMappingAndWritesNoTrace) {
  // Has to come before the first mapping, which would otherwise choose a mode and log its choice.
  ASSERT_EQ(OS_STS_SUCCESS, m_mem.Mem()->SetSharedModeQuiet(OS_SHAREDMODE_MAPFILEALL, __FILE__, __LINE__));
  const std::string strPath = m_dir.File("quiet.shm");
  char* pc = static_cast<char*>(Map(OS_SHAREDALLOC_CREATETEMPORARY, strPath, 8192, 4096));
  ASSERT_NE(nullptr, pc);
  std::strcpy(pc, "in the file");
  EXPECT_EQ("in the file", PreadText(strPath, 0, 16));  // the file itself, no page-file link text
  Free(pc);
  // This check must stay ahead of the next call, because OsMemSetSharedMode logs "new shared mode
  // is", which contains the text searched for here.
  EXPECT_FALSE(m_log.Has("shared mode is"));
  // The answer is the previous mode, which proves that the quiet change was still in force.
  EXPECT_EQ(OS_SHAREDMODE_MAPFILEALL, OsMemSetSharedMode(OS_SHAREDMODE_MAPPAGEFILEASNEEDED));
}

// ---------------------------------------------------------------- link text

TEST_F(MemShared, PageFileModeWritesALinkTextForPeersAndRemovesItWhenFreed) {
  OsMemSetSharedMode(OS_SHAREDMODE_MAPPAGEFILEASNEEDED);
  const std::string strPath = m_dir.File("link.shm");
  char* pc = static_cast<char*>(Map(OS_SHAREDALLOC_CREATETEMPORARY, strPath, 100000, 4096));
  ASSERT_NE(nullptr, pc);
  const std::string strFile = ostest::ReadFile(strPath);
  ASSERT_LT(strFile.size(), OS_MEMSHARED_LINKMAX);
  ASSERT_FALSE(strFile.empty());
  // The terminating zero is part of the file. The pattern below is matched against c_str(), which
  // ends before it.
  EXPECT_EQ('\0', strFile.back());
  char szPid[32];
  // The process id is written in hexadecimal without a 0x prefix, so process 4660 appears as 1234.
  std::snprintf(szPid, sizeof(szPid), "%llx", static_cast<unsigned long long>(::getpid()));
  // The pattern has to match the whole text, tabs and line breaks included. The size in it is the
  // 100,000 bytes of the mapping, not the 4,096 of the view.
  const std::regex re(std::string("<osmem>\n\t<pid>") + szPid +
                      "</pid>\t<maphandle>0x[0-9a-f]+</maphandle>\n<maxsize>100000</maxsize></osmem>\n");
  EXPECT_TRUE(std::regex_match(strFile.c_str(), re)) << strFile;
  struct stat st;
  ASSERT_EQ(0, ::stat(strPath.c_str(), &st));
  EXPECT_EQ(0660u, st.st_mode & 0777);

  // The view is the section, not the file.
  std::strcpy(pc, "in the section");
  // Text written through the view has not replaced the link at the start of the file, so the two
  // are separate storage.
  EXPECT_EQ(0, std::strncmp(ostest::ReadFile(strPath).c_str(), "<osmem>", 7));
  Free(pc);
  EXPECT_EQ(-1, FileLength(strPath));
}

// ---------------------------------------------------------------- two processes

class MemSharedModes : public MemShared, public ::testing::WithParamInterface<EOSSHAREDMODE> {};

TEST_P(MemSharedModes, PeerSeesWritesBothWaysAndAfterBothRemapLarger) {
  const EOSSHAREDMODE eosmode = GetParam();
  // Selects the expectation for the file: in these two modes it holds a link text, in the other
  // two the data itself.
  const bool bPageFile = eosmode == OS_SHAREDMODE_MAPPAGEFILEASNEEDED || eosmode == OS_SHAREDMODE_MAPPAGEFILEALL;
  OsMemSetSharedMode(eosmode);
  const std::string strPath = m_dir.File("two.shm");
  char* pc = static_cast<char*>(Map(OS_SHAREDALLOC_CREATETEMPORARY, strPath, 65536, 4096));
  ASSERT_NE(nullptr, pc);
  std::strcpy(pc, "from-a");
  EXPECT_EQ(bPageFile, ostest::ReadFile(strPath).rfind("<osmem>", 0) == 0);

  Peer peer;
  ASSERT_GT(peer.pid, 0);
  ASSERT_EQ("ok", peer.Ask("mode " + std::to_string(eosmode)));
  // The fields after the path are size, offset, view, lock and flags. The size of 0 leaves the
  // length to what already exists, and the later remap to 65,536 shows that the peer learned the
  // full length.
  ASSERT_EQ("ok", peer.Ask("alloc 3 " + strPath + " 0 0 4096 1 0"));
  EXPECT_EQ("data from-a", peer.Ask("read 0 16"));
  ASSERT_EQ("ok", peer.Ask("write 100 from-b"));
  EXPECT_STREQ("from-b", pc + 100);
  if (!bPageFile) {
    EXPECT_EQ("from-b", PreadText(strPath, 100, 16));  // the file is the memory
  }

  // Both grow their views over the whole mapping while the other holds it.
  char* pcLarge = static_cast<char*>(OsMemSharedRemap(pc, 0, 65536, __FILE__, __LINE__, true, UINT64_MAX));
  ASSERT_NE(nullptr, pcLarge);
  ASSERT_EQ("ok", peer.Ask("remap 0 65536"));
  // Offsets 60,000 and 61,000 lie far outside the first view of 4,096 bytes, so these writes need
  // the larger views on both sides. They are apart from each other so that neither text overwrites
  // the other.
  ASSERT_EQ("ok", peer.Ask("write 60000 far-b"));
  EXPECT_STREQ("far-b", pcLarge + 60000);
  std::strcpy(pcLarge + 61000, "far-a");
  EXPECT_EQ("data far-a", peer.Ask("read 61000 16"));
  // The earlier text is read again through the new pointer, since the view behind pc was given up
  // by the remap.
  EXPECT_STREQ("from-b", pcLarge + 100);
  OsMemSettings settings;
  ASSERT_EQ(OS_STS_SUCCESS, OsMemSharedQuery(pcLarge, &settings, false));
  EXPECT_EQ(65536u, settings.u32ViewSize);

  // The peer lets go first and exits; once this side has freed its view as well, the file of a
  // temporary mapping must be gone.
  EXPECT_EQ("ok", peer.Ask("free"));
  EXPECT_EQ(0, peer.End());
  Free(pcLarge);
  EXPECT_EQ(-1, FileLength(strPath));  // temporary
}

INSTANTIATE_TEST_SUITE_P(AllModes, MemSharedModes,
                         ::testing::Values(OS_SHAREDMODE_MAPFILEASNEEDED, OS_SHAREDMODE_MAPFILEALL,
                                           OS_SHAREDMODE_MAPPAGEFILEASNEEDED, OS_SHAREDMODE_MAPPAGEFILEALL));

// ---------------------------------------------------------------- first-byte lock

TEST_F(MemShared, FirstByteLockExcludesTheOtherProcessUntilReleased) {
  OsMemSetSharedMode(OS_SHAREDMODE_MAPFILEASNEEDED);
  const std::string strPath = m_dir.File("lock.shm");
  void* pv = Map(OS_SHAREDALLOC_CREATE, strPath, 4096, 4096, OS_SHAREDLOCK_LOCK);
  ASSERT_NE(nullptr, pv);
  EXPECT_EQ(OS_STS_LOCKED, OsMemSharedIsLocked(pv, __FILE__, __LINE__));
  // Locking again while this mapping already holds the lock answers the same status each time and
  // does not block.
  EXPECT_EQ(OS_STS_LOCKED, OsMemSharedLock(pv, __FILE__, __LINE__));
  EXPECT_EQ(OS_STS_LOCKED, OsMemSharedLock(pv, __FILE__, __LINE__));

  Peer peer;
  ASSERT_GT(peer.pid, 0);
  ASSERT_EQ("ok", peer.Ask("alloc 3 " + strPath + " 0 0 -1 2 0"));  // asks for the lock, does not get it
  // The peer prints the status as a plain number: 10 while another mapping holds the lock, and 9
  // further down once it has obtained it.
  EXPECT_EQ("sts 10", peer.Ask("islocked"));
  EXPECT_EQ("sts 10", peer.Ask("lock"));

  // A second mapping of the same file in this process is excluded too.
  void* pvSecond = Map(OS_SHAREDALLOC_OPEN, strPath, 0, -1);
  ASSERT_NE(nullptr, pvSecond);
  // The open itself succeeded and only the lock was refused, so the lock belongs to the mapping
  // and not to the process.
  EXPECT_EQ(OS_STS_UNLOCKED, OsMemSharedLock(pvSecond, __FILE__, __LINE__));
  Free(pvSecond);

  EXPECT_EQ(OS_STS_UNLOCKED, OsMemSharedUnlock(pv, __FILE__, __LINE__));
  EXPECT_EQ(OS_STS_UNLOCKED, OsMemSharedIsLocked(pv, __FILE__, __LINE__));
  EXPECT_EQ("sts 9", peer.Ask("lock"));
  // The roles are now reversed: the peer took the lock after the release, so the first owner is
  // the one refused.
  EXPECT_EQ(OS_STS_UNLOCKED, OsMemSharedLock(pv, __FILE__, __LINE__));
  // Freeing the peer's mapping releases its lock.
  EXPECT_EQ("ok", peer.Ask("free"));
  EXPECT_EQ(OS_STS_LOCKED, OsMemSharedLock(pv, __FILE__, __LINE__));
  EXPECT_EQ(0, peer.End());
  Free(pv);
}

TEST_F(MemShared, LockIfCreatedLocksOnlyTheCreator) {
  OsMemSetSharedMode(OS_SHAREDMODE_MAPFILEASNEEDED);
  const std::string strPath = m_dir.File("maybe.shm");
  void* pvCreator = Map(OS_SHAREDALLOC_OPENORCREATE, strPath, 4096, 4096, OS_SHAREDLOCK_LOCKIFCREATED);
  ASSERT_NE(nullptr, pvCreator);
  EXPECT_EQ(OS_STS_LOCKED, OsMemSharedIsLocked(pvCreator, __FILE__, __LINE__));
  // The first mapping must be gone before the second is made. Otherwise an unlocked answer could
  // come from the lock still being held, rather than from the file having existed already.
  Free(pvCreator);
  void* pvOpener = Map(OS_SHAREDALLOC_OPENORCREATE, strPath, 4096, 4096, OS_SHAREDLOCK_LOCKIFCREATED);
  ASSERT_NE(nullptr, pvOpener);
  EXPECT_EQ(OS_STS_UNLOCKED, OsMemSharedIsLocked(pvOpener, __FILE__, __LINE__));
  Free(pvOpener);
}

// ---------------------------------------------------------------- tracker

TEST_F(MemShared, TrackerHoldsTheMappingAsKind4UntilOsMemFree) {
  OsMemSetSharedMode(OS_SHAREDMODE_MAPFILEASNEEDED);
  // Both cases ask for 5,000 bytes, which need two pages of 4,096 and give a file of 8,192. With
  // the truncate flag the file is cut back to 5,000 on free; without flags it keeps the rounded
  // length.
  struct Case {
    uint32_t u32Flags;
    int64_t i64LengthAfterFree;  // the file is 8,192 bytes while mapped
  };
  for (const Case& c : {Case{OS_SHAREDFLAG_TRUNCATE | OS_SHAREDFLAG_FLUSH, 5000}, Case{0, 8192}}) {
    SCOPED_TRACE(c.u32Flags);
    const std::string strPath = m_dir.File("tracked" + std::to_string(c.u32Flags));
    // Count and bytes are noted before the mapping, so the checks compare differences and do not
    // depend on what else is tracked.
    const int32_t i32Count = m_mem.Mem()->GetCurrentCount();
    const uint64_t u64Bytes = m_mem.Mem()->GetCurrentBytes();
    char* pc = static_cast<char*>(
        Map(OS_SHAREDALLOC_CREATE, strPath, 5000, 4096, OS_SHAREDLOCK_NONE, c.u32Flags, nullptr, 100));
    ASSERT_NE(nullptr, pc);
    // The mapping starts at offset 100, so this text lands at byte 100 of the file, where it is
    // looked for after the free.
    std::strcpy(pc, "kept");
    EXPECT_EQ(i32Count + 1, m_mem.Mem()->GetCurrentCount());
    // The tracker is charged with the 5,000 bytes asked for, not with the 4,096 of the view or the
    // 8,192 of the file.
    EXPECT_EQ(u64Bytes + 5000, m_mem.Mem()->GetCurrentBytes());
    EXPECT_EQ(8192, FileLength(strPath));
    EXPECT_TRUE(m_log.Has("mem>>> f+   AD:"));

    OsMemSettings settings;
    ASSERT_EQ(OS_STS_SUCCESS, OsMemSharedQuery(pc, &settings, false));
    EXPECT_EQ(OS_MEMTYPE_MEMORYMAP, settings.eosmemtype);
    EXPECT_EQ(pc, settings.pvAddress);
    EXPECT_EQ(5000u, settings.u64Size);
    EXPECT_EQ(100u, settings.u64Offset);
    EXPECT_EQ(4096u, settings.u32ViewSize);
    EXPECT_EQ(strPath, settings.szName);
    OsMemSettings byFile;
    ASSERT_EQ(OS_STS_SUCCESS, OsMemSharedQueryFile(strPath.c_str(), &byFile, false));
    // Equal indexes show that looking up by path and by address reach the same tracker entry.
    EXPECT_EQ(settings.i32Index, byFile.i32Index);

    Free(pc);
    EXPECT_EQ(i32Count, m_mem.Mem()->GetCurrentCount());
    EXPECT_EQ(u64Bytes, m_mem.Mem()->GetCurrentBytes());
    EXPECT_TRUE(m_log.Has("mem>>> f-"));
    // After the free neither the old address nor the path may find an entry, although the file
    // itself still exists.
    EXPECT_EQ(OS_STS_FAIL, OsMemSharedQuery(pc, &settings, true));
    EXPECT_TRUE(m_log.Has("mem>>> Manage didn't find mapping (this is okay)..."));
    EXPECT_EQ(OS_STS_FAIL, OsMemSharedQueryFile(strPath.c_str(), &settings, false));
    EXPECT_EQ(c.i64LengthAfterFree, FileLength(strPath));
    EXPECT_EQ("kept", PreadText(strPath, 100, 16));
  }
}

TEST_F(MemShared, QueryAnswersOrdinaryBlocksAndLockOpsRefuseThem) {
  void* pv = OsMemAlloc(100, __FILE__, __LINE__, OS_LOG_MEM, true, "plain");
  ASSERT_NE(nullptr, pv);
  OsMemSettings settings;
  ASSERT_EQ(OS_STS_SUCCESS, OsMemSharedQuery(pv, &settings, false));
  EXPECT_EQ(OS_MEMTYPE_GLOBALALLOC, settings.eosmemtype);
  EXPECT_STREQ("plain", settings.szName);
  // An ordinary block answers as unlocked instead of failing, so the log line is what tells this
  // case from a lock held elsewhere.
  EXPECT_EQ(OS_STS_UNLOCKED, OsMemSharedLock(pv, __FILE__, __LINE__));
  EXPECT_TRUE(m_log.Has("mem>>> This isn't a memory mapped pointer..."));
  EXPECT_EQ(nullptr, OsMemSharedRemap(pv, 0, 10, __FILE__, __LINE__, true, UINT64_MAX));
  // The refused remap leaves the block as it was, so it still has to be freed here.
  OsMemFree(pv, __FILE__, __LINE__, OS_LOG_MEM, true);
  EXPECT_EQ(OS_STS_FAIL, OsMemSharedQuery(nullptr, &settings, false));
  EXPECT_TRUE(m_log.Has("mem>>> a_pvMem is NULL..."));
  EXPECT_EQ(OS_STS_FAIL, OsMemSharedQueryFile(nullptr, &settings, false));
  EXPECT_TRUE(m_log.Has("mem>>> a_szFile is NULL..."));
}

// ---------------------------------------------------------------- remap

TEST_F(MemShared, RemapBeyondTheFileKeepsTheOldView) {
  OsMemSetSharedMode(OS_SHAREDMODE_MAPFILEASNEEDED);
  char* pc = static_cast<char*>(Map(OS_SHAREDALLOC_CREATE, m_dir.File("r"), 8192, 4096));
  ASSERT_NE(nullptr, pc);
  std::strcpy(pc, "still here");
  // The file is 8,192 bytes long, so offset 8,192 is the first one with nothing behind it and is
  // already refused.
  EXPECT_EQ(nullptr, OsMemSharedRemap(pc, 8192, 4096, __FILE__, __LINE__, true, UINT64_MAX));
  EXPECT_TRUE(m_log.Has("mem>>> The offset is larger than the file..."));
  EXPECT_STREQ("still here", pc);
  OsMemSettings settings;
  // After a failed remap the old pointer remains tracked and owned by the caller, who must still
  // free it.
  EXPECT_EQ(OS_STS_SUCCESS, OsMemSharedQuery(pc, &settings, false));
  Free(pc);
}

TEST_F(MemShared, RemapMovesTheViewAndCutsTheFileWhenAsked) {
  OsMemSetSharedMode(OS_SHAREDMODE_MAPFILEASNEEDED);
  const std::string strPath = m_dir.File("cut");
  char* pc = static_cast<char*>(Map(OS_SHAREDALLOC_CREATE, strPath, 200000, 4096));
  ASSERT_NE(nullptr, pc);
  std::strcpy(pc, "head");
  const uint64_t u64Bytes = m_mem.Mem()->GetCurrentBytes();

  // An offset inside a granularity unit: the pointer lands on it.
  char* pcMoved = static_cast<char*>(OsMemSharedRemap(pc, 4100, 100, __FILE__, __LINE__, true, UINT64_MAX));
  ASSERT_NE(nullptr, pcMoved);
  std::strcpy(pcMoved, "moved");
  // Offset 4,100 is 4 bytes into the second page. Finding the text at exactly that place in the
  // file shows that the pointer was advanced by those 4 bytes and not left at the page start.
  EXPECT_EQ("moved", PreadText(strPath, 4100, 16));
  EXPECT_TRUE(m_log.Has("mem>>> remap: "));

  // The last argument is the new size of the mapping; UINT64_MAX in the call above left it
  // unchanged.
  char* pcCut = static_cast<char*>(OsMemSharedRemap(pcMoved, 0, 4096, __FILE__, __LINE__, true, 70000));
  ASSERT_NE(nullptr, pcCut);
  EXPECT_STREQ("head", pcCut);
  // 70,000 bytes are rounded up to units of 65,536, which takes two of them and gives 131,072.
  EXPECT_EQ(131072, FileLength(strPath));
  OsMemSettings settings;
  ASSERT_EQ(OS_STS_SUCCESS, OsMemSharedQuery(pcCut, &settings, false));
  EXPECT_EQ(70000u, settings.u64Size);
  // The tracker follows the exact new size of 70,000, not the rounded file length, so the total
  // falls by 130,000.
  EXPECT_EQ(u64Bytes - (200000 - 70000), m_mem.Mem()->GetCurrentBytes());
  Free(pcCut);
}

// ---------------------------------------------------------------- files that cannot back the mapping

TEST_F(MemShared, FileThatCannotBeExtendedFailsInsteadOfMappingPastItsEnd) {
  OsMemSetSharedMode(OS_SHAREDMODE_MAPFILEASNEEDED);
  // A peer whose files may not grow beyond 4,096 bytes: a full target.
  Peer peer;
  ASSERT_GT(peer.pid, 0);
  // The limit applies to the peer process alone, which is why the test does not set it on itself.
  // It has to be sent before the first alloc.
  ASSERT_EQ("ok", peer.Ask("limit 4096"));
  EXPECT_EQ("fail 1", peer.Ask("alloc 4 " + m_dir.File("full4") + " 1048576 0 1048576 1 0"));
  EXPECT_EQ("fail 1", peer.Ask("alloc 1 " + m_dir.File("full1") + " 1048576 0 1048576 1 0"));
  // Exactly 4,096 bytes are still within the limit, so the same command succeeds and the page can
  // be written.
  EXPECT_EQ("ok", peer.Ask("alloc 1 " + m_dir.File("fits") + " 4096 0 4096 1 0"));
  EXPECT_EQ("ok", peer.Ask("write 4000 end"));
  EXPECT_EQ("ok", peer.Ask("free"));
  // A write to a page without file behind it would kill the peer with a signal, and its exit code
  // would not be 0.
  EXPECT_EQ(0, peer.End());  // no SIGBUS

  // Read-only: the file cannot grow to the size asked for.
  const std::string strSmall = m_dir.File("small");
  ostest::WriteFile(strSmall, std::string(300, 'x'));
  EXPECT_EQ(nullptr, Map(OS_SHAREDALLOC_OPEN, strSmall, 8192, 8192, OS_SHAREDLOCK_NONE, OS_SHAREDFLAG_READONLY));
  EXPECT_TRUE(m_log.Has("mem>>> CreateFileMapping failed...<" + strSmall + ">"));
  // The failed attempt must leave the length of the existing file alone.
  EXPECT_EQ(300, FileLength(strSmall));

  // A target that takes no length at all.
  if (::access("/dev/full", W_OK) == 0) {
    EXPECT_EQ(nullptr, Map(OS_SHAREDALLOC_OPENORCREATE, "/dev/full", 4096, 4096));
  }
  // None of the failed mappings may leave an entry behind in the tracker.
  EXPECT_EQ(0, m_mem.Mem()->GetCurrentCount());
}

// ---------------------------------------------------------------- arguments and odd files

TEST_F(MemShared, EmptyFileAnswersNoDataAndViewMinusOneIsOnlyForOpen) {
  const std::string strEmpty = m_dir.File("empty");
  ostest::WriteFile(strEmpty, "");
  // Preset to success so that a status the call failed to write would be noticed.
  EOSSTS eossts = OS_STS_SUCCESS;
  EXPECT_EQ(nullptr, Map(OS_SHAREDALLOC_OPEN, strEmpty, 0, -1, OS_SHAREDLOCK_NONE, 0, &eossts));
  EXPECT_EQ(OS_STS_NODATA, eossts);
  EXPECT_TRUE(m_log.Has("mem>>> attempt to open a 0-length shared memory file...<" + strEmpty + ">"));

  EXPECT_EQ(nullptr, Map(OS_SHAREDALLOC_CREATE, m_dir.File("c"), 4096, -1, OS_SHAREDLOCK_NONE, 0, &eossts));
  EXPECT_EQ(OS_STS_FAIL, eossts);
  EXPECT_TRUE(m_log.Has("mem>>> a_sizetView can only be -1 for OS_SHAREDALLOC_OPEN..."));
  // The bad view is refused before the file is touched, so no empty file is left behind.
  EXPECT_EQ(-1, FileLength(m_dir.File("c")));
  EXPECT_EQ(nullptr, Map(static_cast<EOSSHAREDALLOC>(9), m_dir.File("c"), 4096, 4096));
  EXPECT_TRUE(m_log.Has("mem>>> Unrecognized a_eossharedalloc...<9>"));
  EXPECT_EQ(nullptr, Map(OS_SHAREDALLOC_CREATE, m_dir.File("c"), 4096, 4096, static_cast<EOSSHAREDLOCK>(7)));
  EXPECT_TRUE(m_log.Has("mem>>> Unrecognized a_eossharedlock...<7>"));
}

TEST_F(MemShared, ShortOrdinaryFileIsMappedItselfAndNoPathGivesAPrivateSection) {
  const std::string strFive = m_dir.File("five");
  ostest::WriteFile(strFive, "hello");
  EOSSTS eossts = OS_STS_FAIL;
  // With size 0 and view -1 the mapping takes its length from the file, here 5 bytes. The content
  // does not begin with a link text, so the file itself is mapped.
  char* pc = static_cast<char*>(Map(OS_SHAREDALLOC_OPEN, strFive, 0, -1, OS_SHAREDLOCK_NONE, 0, &eossts));
  ASSERT_NE(nullptr, pc);
  EXPECT_EQ(OS_STS_SUCCESS, eossts);
  EXPECT_EQ(0, std::memcmp(pc, "hello", 5));
  pc[0] = 'j';
  Free(pc);
  // The exact comparison also shows that the file still has 5 bytes and was not extended to a full
  // page.
  EXPECT_EQ("jello", ostest::ReadFile(strFive));

  char* pcAnon = static_cast<char*>(Map(OS_SHAREDALLOC_CREATE, "", 10000, 10000));
  ASSERT_NE(nullptr, pcAnon);
  // Writes the last of the 10,000 bytes, to show that the view covers the full size.
  pcAnon[9999] = 1;
  OsMemSettings settings;
  ASSERT_EQ(OS_STS_SUCCESS, OsMemSharedQuery(pcAnon, &settings, false));
  EXPECT_STREQ("", settings.szName);
  EXPECT_EQ(OS_STS_UNLOCKED, OsMemSharedLock(pcAnon, __FILE__, __LINE__));  // no file to lock
  Free(pcAnon);
}

TEST_F(MemShared, BrokenLinksAreRefusedWithTheirReason) {
  struct Case {
    std::string strText;
    const char* szMessage;
  };
  const std::string strSelf = std::to_string(::getpid());
  char szSelf[32];
  std::snprintf(szSelf, sizeof(szSelf), "%llx", static_cast<unsigned long long>(::getpid()));
  // The cases get further one by one: no pid, a pid that is not hexadecimal, no handle, a size
  // that is not a number, a process that does not exist, and a descriptor that cannot be used. The
  // process id 7fffffff is 2,147,483,647, above the highest id Linux hands out. The last case also
  // shows that a 0x prefix on the pid is accepted.
  const std::vector<Case> cases = {
      {"<osmem>junk", "mem>>> failed to find the pid..."},
      {"<osmem><pid>zz</pid>", "mem>>> failed to convert pid..."},
      {"<osmem><pid>1</pid>", "mem>>> failed to find the maphandle..."},
      {"<osmem><pid>1</pid><maphandle>0x3</maphandle><maxsize>ten</maxsize>", "mem>>> failed to convert maxsize..."},
      {"<osmem><pid>7fffffff</pid><maphandle>0x3</maphandle><maxsize>10</maxsize>", "mem>>> OpenProcess failed..."},
      // Our own process, but descriptor 0 is no section.
      {std::string("<osmem><pid>0x") + szSelf + "</pid><maphandle>0</maphandle><maxsize>10</maxsize>",
       "mem>>> DuplicateHandle failed..."},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].strText);
    const std::string strPath = m_dir.File("link" + std::to_string(i));
    ostest::WriteFile(strPath, cases[i].strText);
    EXPECT_EQ(nullptr, Map(OS_SHAREDALLOC_OPEN, strPath, 0, -1, OS_SHAREDLOCK_NONE, OS_SHAREDFLAG_NOREPORT));
    // The count is taken over the whole test, so a message that also appeared for another case
    // would break it.
    EXPECT_EQ(1, m_log.Count(cases[i].szMessage));
  }
  EXPECT_EQ(0, m_mem.Mem()->GetCurrentCount());
}

TEST_F(MemShared, UnsharedTemporaryKeepsOtherOpensOut) {
  OsMemSetSharedMode(OS_SHAREDMODE_MAPPAGEFILEASNEEDED);
  const std::string strPath = m_dir.File("alone.shm");
  void* pv = Map(OS_SHAREDALLOC_CREATETEMPORARYUNSHARED, strPath, 4096, 4096);
  ASSERT_NE(nullptr, pv);
  EXPECT_EQ(nullptr, Map(OS_SHAREDALLOC_OPEN, strPath, 0, -1));
  EXPECT_TRUE(m_log.Has("mem>>> CreateFile failed...<" + strPath + ">"));
  // Freed first, so that the same path can be created again below, this time shared.
  Free(pv);

  // A shared one lets a second open in and maps the same section.
  char* pcFirst = static_cast<char*>(Map(OS_SHAREDALLOC_CREATETEMPORARY, strPath, 4096, 4096));
  ASSERT_NE(nullptr, pcFirst);
  char* pcSecond = static_cast<char*>(Map(OS_SHAREDALLOC_OPEN, strPath, 0, -1));
  ASSERT_NE(nullptr, pcSecond);
  std::strcpy(pcFirst, "same");
  // The two mappings have separate pointers, but a write through one is read through the other.
  EXPECT_STREQ("same", pcSecond);
  Free(pcSecond);
  Free(pcFirst);
}

}  // namespace

// ---------------------------------------------------------------- share modes

TEST_F(MemShared, UnsharedMappingAndExclusiveFileObjectSeeEachOther) {
  OsMemSetSharedMode(OS_SHAREDMODE_MAPFILEALL);
  const std::string strPath = m_dir.File("shared.bin");
  ostest::WriteFile(strPath, std::string(8192, 'x'));
  {
    // The inner scope closes this file object before the next mapping, which asks for the file
    // without sharing and would otherwise be refused.
    COsFile osfile;
    ASSERT_EQ(OS_STS_SUCCESS,
              osfile.Open(strPath.c_str(), OS_FILEOPEN_OPEN, OS_FILEACCESS_READWRITE, OS_FILESHARE_NONE));
    EOSSTS eossts = OS_STS_SUCCESS;
    EXPECT_EQ(nullptr, Map(OS_SHAREDALLOC_OPEN, strPath, 8192, 4096, OS_SHAREDLOCK_NONE, 0, &eossts));
  }
  void* pv = Map(OS_SHAREDALLOC_OPEN, strPath, 8192, 4096, OS_SHAREDLOCK_NONE, OS_SHAREDFLAG_NOSHARE);
  ASSERT_NE(nullptr, pv);
  COsFile osfile;
  // The file object itself allows sharing; it is the mapping's refusal to share that blocks the
  // open.
  EXPECT_EQ(OS_STS_FILE_INUSE,
            osfile.Open(strPath.c_str(), OS_FILEOPEN_OPEN, OS_FILEACCESS_READ, OS_FILESHARE_READWRITE));
  Free(pv);
  // The same object can be opened again after its failed attempt, once the mapping is gone.
  EXPECT_EQ(OS_STS_SUCCESS, osfile.Open(strPath.c_str(), OS_FILEOPEN_OPEN, OS_FILEACCESS_READ, OS_FILESHARE_READWRITE));
}
