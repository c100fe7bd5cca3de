/*
 * Exercises COsFile against real files in a temporary folder, checking returned statuses, log
 * texts and the content left on disk. The tests share one fixture that supplies the log, the
 * memory manager, the folder and a path; the lock tests extend it with two objects opened on the
 * same file. Conflicts between processes are staged through a child peer, whose first printed line
 * tells the test that it has got its file or lock, and which then holds on until the test ends it.
 * That handshake must be read before the conflicting call, or the outcome would depend on timing.
 * Process-wide settings changed by a test are put back before its assertions run.
 */
#include "os_cosfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "os_cosfile_peers.h"
#include "test_files.h"
#include "test_log.h"

namespace {

// Uses lstat, so a symbolic link counts as existing even when its target is gone.
bool Exists(const std::string& a_strPath) {
  struct stat st;
  return ::lstat(a_strPath.c_str(), &st) == 0;
}

// GoogleTest builds a fresh fixture for each test, so files and log entries do not carry over from
// one test to the next.
class FileTest : public ::testing::Test {
 protected:
  ostest::TestLog m_log;
  ostest::TestMem m_mem;
  ostest::TempDir m_dir;
  // Must stay below m_dir, because members are initialized in declaration order and this one calls
  // m_dir.File. It is a path only: tests that need the file write or create it themselves.
  std::string m_strFile = m_dir.File("data.bin");
};

// ---------------------------------------------------------------- open codes

TEST_F(FileTest, OpenCodesCreateOpenAndKeepContentAsDesigned) {
  // One open code tried with and without a file in place. The existing file holds the 5 bytes of
  // "hello", so 5 afterwards means the content was kept and 0 means the file was emptied or newly
  // created.
  struct Case {
    EOSFILEOPEN eosfileopen;
    bool bExisting;
    EOSSTS eosstsExpected;
    int iSizeAfter;  // -1: no file afterwards
  } acase[] = {
      {OS_FILEOPEN_CREATE, true, OS_STS_SUCCESS, 0},       {OS_FILEOPEN_CREATE, false, OS_STS_SUCCESS, 0},
      {OS_FILEOPEN_OPEN, true, OS_STS_SUCCESS, 5},         {OS_FILEOPEN_OPEN, false, OS_STS_FILE_NOTFOUND, -1},
      {OS_FILEOPEN_OPENORCREATE, true, OS_STS_SUCCESS, 5}, {OS_FILEOPEN_OPENORCREATE, false, OS_STS_SUCCESS, 0},
      {OS_FILEOPEN_FOLDER, true, OS_STS_SUCCESS, 5},       {OS_FILEOPEN_FOLDER, false, OS_STS_FILE_NOTFOUND, -1},
  };
  for (const Case& c : acase) {
    SCOPED_TRACE(testing::Message() << c.eosfileopen << " existing " << c.bExisting);
    // The row before may have left a file behind, which would make a "not existing" row succeed.
    // The result is ignored since there may be nothing to remove.
    std::remove(m_strFile.c_str());
    if (c.bExisting) ostest::WriteFile(m_strFile, "hello");
    COsFile osfile;
    EXPECT_EQ(c.eosstsExpected,
              osfile.Open(m_strFile.c_str(), c.eosfileopen, OS_FILEACCESS_READWRITE, OS_FILESHARE_READWRITE));
    EXPECT_EQ(c.eosstsExpected == OS_STS_SUCCESS, osfile.IsOpen());
    // Also reached after a refused open, so Close has to cope with an object that has no file.
    osfile.Close();
    // A refused open must not leave an empty file behind as a side effect.
    if (c.iSizeAfter < 0) {
      EXPECT_FALSE(Exists(m_strFile));
    } else {
      EXPECT_EQ(static_cast<size_t>(c.iSizeAfter), ostest::ReadFile(m_strFile).size());
    }
  }
}

TEST_F(FileTest, NewFilesAreNeverWritableByEveryone) {
  // With a mask of 0 the mode seen below is exactly the one the object asked for. The mask belongs
  // to the whole process, so it is restored before the first ASSERT, which would leave the
  // function on failure.
  const mode_t modeSaved = ::umask(0);
  COsFile osfile;
  const EOSSTS eossts = osfile.Open(m_strFile.c_str(), OS_FILEOPEN_CREATE, OS_FILEACCESS_WRITE, OS_FILESHARE_READWRITE);
  ::umask(modeSaved);
  ASSERT_EQ(OS_STS_SUCCESS, eossts);
  struct stat st;
  ASSERT_EQ(0, ::stat(m_strFile.c_str(), &st));
  // 0664 lets owner and group read and write but others only read; masking with 0777 drops the
  // file-type bits that st_mode also carries.
  EXPECT_EQ(0664u, st.st_mode & 0777u);
  osfile.Close();
}

TEST_F(FileTest, EveryDescriptorIsClosedOnExec) {
  ostest::WriteFile(m_strFile, "x");
  COsFile osfileRead, osfileWrite;
  // A read-only object that locks and a write-only one both hold a second
  // description besides their own.
  ASSERT_EQ(OS_STS_SUCCESS,
            osfileRead.Open(m_strFile.c_str(), OS_FILEOPEN_OPEN, OS_FILEACCESS_READ, OS_FILESHARE_READWRITE));
  ASSERT_EQ(OS_STS_SUCCESS, osfileRead.Lock(0, 1, 0, nullptr, true, false));
  ASSERT_EQ(OS_STS_SUCCESS,
            osfileWrite.Open(m_strFile.c_str(), OS_FILEOPEN_OPEN, OS_FILEACCESS_WRITE, OS_FILESHARE_READWRITE));
  int iFound = 0;
  DIR* pdir = ::opendir("/proc/self/fd");
  ASSERT_NE(nullptr, pdir);
  // Entries of this folder are symbolic links named by descriptor number, so reading the link
  // gives the path and atoi of the name gives the descriptor.
  while (struct dirent* pent = ::readdir(pdir)) {
    // readlink does not terminate its result. Zero filling and passing one byte less than the size
    // keep szLink a valid string.
    char szLink[600] = {};
    const std::string strEntry = std::string("/proc/self/fd/") + pent->d_name;
    // Skips "." and "..", which are not links, and descriptors of other files. The match relies on
    // m_strFile being spelled just as the kernel reports it.
    if (::readlink(strEntry.c_str(), szLink, sizeof(szLink) - 1) <= 0 || m_strFile != szLink) continue;
    ++iFound;
    EXPECT_NE(0, ::fcntl(std::atoi(pent->d_name), F_GETFD) & FD_CLOEXEC) << pent->d_name;
  }
  ::closedir(pdir);
  // Two objects with two descriptors each. The exact count also keeps the test from passing when
  // the loop matched nothing.
  EXPECT_EQ(4, iFound);
}

TEST_F(FileTest, FailedOpenKeepsNameButGetNameNeedsAnOpenFile) {
  COsFile osfile;
  EXPECT_EQ(OS_STS_FILE_NOTFOUND,
            osfile.Open(m_strFile.c_str(), OS_FILEOPEN_OPEN, OS_FILEACCESS_READ, OS_FILESHARE_READWRITE));
  EXPECT_TRUE(m_log.Has("CreateFileW failed...257"));
  char szName[512];
  // The failed open above must leave the object closed, so there is no name to hand out.
  EXPECT_EQ(OS_STS_FAIL, osfile.GetName(szName, sizeof(szName)));
  EXPECT_TRUE(m_log.Has("file must be open to get the name..."));
  ostest::WriteFile(m_strFile, "x");
  // The same object is used again after its failed open, without a Close in between.
  ASSERT_EQ(OS_STS_SUCCESS,
            osfile.Open(m_strFile.c_str(), OS_FILEOPEN_OPEN, OS_FILEACCESS_READ, OS_FILESHARE_READWRITE));
  ASSERT_EQ(OS_STS_SUCCESS, osfile.GetName(szName, sizeof(szName)));
  EXPECT_EQ(m_strFile, szName);
}

TEST_F(FileTest, OpenMapsSystemFailures) {
  COsFile osfile;
  // A folder is refused unless opened as one.
  EXPECT_EQ(OS_STS_FILE_ACCESSDENIED,
            osfile.Open(m_dir.Path().c_str(), OS_FILEOPEN_OPEN, OS_FILEACCESS_READ, OS_FILESHARE_READWRITE));
  EXPECT_EQ(OS_STS_SUCCESS,
            osfile.Open(m_dir.Path().c_str(), OS_FILEOPEN_FOLDER, OS_FILEACCESS_READWRITE, OS_FILESHARE_READWRITE));
  osfile.Close();
  // The parent folder does not exist, and creating a file must not create it; the answer is "not
  // found" even for the create code.
  const std::string strDeep = m_dir.File("missing/inner.txt");
  EXPECT_EQ(OS_STS_FILE_NOTFOUND,
            osfile.Open(strDeep.c_str(), OS_FILEOPEN_CREATE, OS_FILEACCESS_WRITE, OS_FILESHARE_READWRITE));
  // Backslashes are separators too.
  ostest::WriteFile(m_strFile, "x");
  // The literal holds a single backslash, so the path mixes both separators and must still reach
  // data.bin.
  std::string strBack = m_dir.Path() + "\\data.bin";
  EXPECT_EQ(OS_STS_SUCCESS, osfile.Open(strBack.c_str(), OS_FILEOPEN_OPEN, OS_FILEACCESS_READ, OS_FILESHARE_READWRITE));
  osfile.Close();
  // Root may read a file whatever its mode bits say, so the refusal can only be provoked as an
  // ordinary user.
  if (::geteuid() != 0) {
    ::chmod(m_strFile.c_str(), 0);
    EXPECT_EQ(OS_STS_FILE_ACCESSDENIED,
              osfile.Open(m_strFile.c_str(), OS_FILEOPEN_OPEN, OS_FILEACCESS_READ, OS_FILESHARE_READWRITE));
  }
}

TEST_F(FileTest, BadArgumentsAnswer3InOrder) {
  COsFile osfile;
  const char* sz = m_strFile.c_str();
  EXPECT_EQ(OS_STS_BADARG, osfile.Open(nullptr, OS_FILEOPEN_OPEN, OS_FILEACCESS_READ, OS_FILESHARE_READ));
  EXPECT_TRUE(m_log.Has("a_szFilename is null..."));
  EXPECT_EQ(OS_STS_BADARG,
            osfile.Open(sz, static_cast<EOSFILEOPEN>(6), static_cast<EOSFILEACCESS>(0), OS_FILESHARE_READ));
  EXPECT_TRUE(m_log.Has("a_eosfileopen is bad..."));
  // Shows that checking stopped at the open code. It has to stand before the next Open, which does
  // log this text, because the log keeps earlier entries.
  EXPECT_FALSE(m_log.Has("a_eosfileaccess is bad..."));
  EXPECT_EQ(OS_STS_BADARG, osfile.Open(sz, OS_FILEOPEN_OPEN, static_cast<EOSFILEACCESS>(5), OS_FILESHARE_READ));
  EXPECT_TRUE(m_log.Has("a_eosfileaccess is bad..."));
  EXPECT_EQ(OS_STS_BADARG, osfile.Open(sz, OS_FILEOPEN_OPEN, OS_FILEACCESS_READ, static_cast<EOSFILESHARE>(0)));
  EXPECT_TRUE(m_log.Has("a_eosfileshare is bad..."));
}

// ---------------------------------------------------------------- share codes

struct ShareCase {
  // The first pair of codes is opened and stays open while the second pair is tried on the same
  // file.
  EOSFILEACCESS eosfileaccessFirst;
  EOSFILESHARE eosfileshareFirst;
  EOSFILEACCESS eosfileaccessSecond;
  EOSFILESHARE eosfileshareSecond;
  // Status of the second open only; the first open has to succeed in each row.
  EOSSTS eosstsSecond;
};

// Sharing is checked in both directions: each side's share code must admit the other side's
// access. A reader sharing read/write followed by a writer sharing read succeeds, as each admits
// the other. A writer followed by a reader sharing only read is refused, although the writer would
// have admitted the reader. Sharing for write alone does not admit a second reader.
const ShareCase s_asharecase[] = {
    {OS_FILEACCESS_READWRITE, OS_FILESHARE_NONE, OS_FILEACCESS_READ, OS_FILESHARE_READWRITE, OS_STS_FILE_INUSE},
    {OS_FILEACCESS_READ, OS_FILESHARE_READWRITE, OS_FILEACCESS_READ, OS_FILESHARE_NONE, OS_STS_FILE_INUSE},
    {OS_FILEACCESS_READ, OS_FILESHARE_READ, OS_FILEACCESS_READ, OS_FILESHARE_READ, OS_STS_SUCCESS},
    {OS_FILEACCESS_READ, OS_FILESHARE_READ, OS_FILEACCESS_WRITE, OS_FILESHARE_READWRITE, OS_STS_FILE_INUSE},
    {OS_FILEACCESS_READ, OS_FILESHARE_READWRITE, OS_FILEACCESS_WRITE, OS_FILESHARE_READ, OS_STS_SUCCESS},
    {OS_FILEACCESS_WRITE, OS_FILESHARE_READWRITE, OS_FILEACCESS_READ, OS_FILESHARE_READ, OS_STS_FILE_INUSE},
    {OS_FILEACCESS_READ, OS_FILESHARE_WRITE, OS_FILEACCESS_READ, OS_FILESHARE_READWRITE, OS_STS_FILE_INUSE},
    {OS_FILEACCESS_WRITE, OS_FILESHARE_WRITE, OS_FILEACCESS_WRITE, OS_FILESHARE_WRITE, OS_STS_SUCCESS},
    {OS_FILEACCESS_READWRITE, OS_FILESHARE_READWRITE, OS_FILEACCESS_READWRITE, OS_FILESHARE_READWRITE, OS_STS_SUCCESS},
    // No data access takes no part in sharing.
    {OS_FILEACCESS_NONE, OS_FILESHARE_NONE, OS_FILEACCESS_READWRITE, OS_FILESHARE_READWRITE, OS_STS_SUCCESS},
    {OS_FILEACCESS_READWRITE, OS_FILESHARE_NONE, OS_FILEACCESS_NONE, OS_FILESHARE_READWRITE, OS_STS_SUCCESS},
};

TEST_F(FileTest, ShareCodesBetweenTwoObjects) {
  ostest::WriteFile(m_strFile, "shared");
  for (const ShareCase& c : s_asharecase) {
    SCOPED_TRACE(testing::Message() << c.eosfileaccessFirst << "/" << c.eosfileshareFirst << " then "
                                    << c.eosfileaccessSecond << "/" << c.eosfileshareSecond);
    // Declared inside the loop, so that both files are closed again before the next row even if an
    // assertion fails.
    COsFile osfileFirst, osfileSecond;
    ASSERT_EQ(OS_STS_SUCCESS,
              osfileFirst.Open(m_strFile.c_str(), OS_FILEOPEN_OPEN, c.eosfileaccessFirst, c.eosfileshareFirst));
    EXPECT_EQ(c.eosstsSecond,
              osfileSecond.Open(m_strFile.c_str(), OS_FILEOPEN_OPEN, c.eosfileaccessSecond, c.eosfileshareSecond));
    // Once the first is closed nothing stands in the way.
    osfileFirst.Close();
    osfileSecond.Close();
    // Opening with the same codes now succeeds, which shows that a refusal above came from the
    // conflict and not from the codes themselves.
    EXPECT_EQ(OS_STS_SUCCESS,
              osfileSecond.Open(m_strFile.c_str(), OS_FILEOPEN_OPEN, c.eosfileaccessSecond, c.eosfileshareSecond));
  }
}

TEST_F(FileTest, ExclusiveOpenRefusesAnotherProcessUntilItCloses) {
  ostest::WriteFile(m_strFile, "shared");
  {
    ostest::FilePeer peer;
    // The peer converts the two numbers directly to an access and a share code, so they must match
    // the numeric values of those enumerations.
    ASSERT_TRUE(peer.Start({"open", m_strFile, "3", "1"}));
    // The peer prints its status after opening, so reading "0" proves both that the open worked
    // and that the file is held from here on.
    ASSERT_EQ("0", peer.ReadLine());
    COsFile osfile;
    EXPECT_EQ(OS_STS_FILE_INUSE,
              osfile.Open(m_strFile.c_str(), OS_FILEOPEN_OPEN, OS_FILEACCESS_READ, OS_FILESHARE_READWRITE));
    // Creating (which would empty the file) is refused before anything is emptied.
    EXPECT_EQ(OS_STS_FILE_INUSE,
              osfile.Open(m_strFile.c_str(), OS_FILEOPEN_CREATE, OS_FILEACCESS_WRITE, OS_FILESHARE_READWRITE));
    // Would be empty if the create code truncated the file before the share check.
    EXPECT_EQ("shared", ostest::ReadFile(m_strFile));
    // Ends the peer and thereby closes its file; the open below would still be refused without
    // this.
    EXPECT_EQ(0, peer.Finish());
    EXPECT_EQ(OS_STS_SUCCESS,
              osfile.Open(m_strFile.c_str(), OS_FILEOPEN_OPEN, OS_FILEACCESS_READ, OS_FILESHARE_READWRITE));
  }
  // And the other way round.
  COsFile osfile;
  // Shares reading only, so a peer that wants to write must be turned away.
  ASSERT_EQ(OS_STS_SUCCESS, osfile.Open(m_strFile.c_str(), OS_FILEOPEN_OPEN, OS_FILEACCESS_READ, OS_FILESHARE_READ));
  ostest::FilePeer peer;
  ASSERT_TRUE(peer.Start({"open", m_strFile, "2", "4"}));
  // The peer prints the status as a decimal number, hence the comparison with text. The object and
  // the peer end with the test.
  EXPECT_EQ("260", peer.ReadLine());
}

// ---------------------------------------------------------------- data

TEST_F(FileTest, ReadWriteSeekAndSize) {
  COsFile osfile;
  ASSERT_EQ(OS_STS_SUCCESS,
            osfile.Open(m_strFile.c_str(), OS_FILEOPEN_CREATE, OS_FILEACCESS_READWRITE, OS_FILESHARE_READWRITE));
  uint32_t u32Done = 0;
  ASSERT_EQ(OS_STS_SUCCESS, osfile.Write("hello world", 11, &u32Done));
  EXPECT_EQ(11u, u32Done);
  uint32_t u32Position = 0;
  ASSERT_EQ(OS_STS_SUCCESS, osfile.GetFilePointer(&u32Position));
  EXPECT_EQ(11u, u32Position);

  // Zero filled so that the 5 bytes read below are followed by a terminator for EXPECT_STREQ.
  char ac[32] = {};
  // Five back from the end of 11 bytes is position 6, the "w" of "world". The read asks for 32
  // bytes and gets the 5 that are left.
  ASSERT_EQ(OS_STS_SUCCESS, osfile.SetFilePointer(OS_FILEPOINTER_END, -5));
  ASSERT_EQ(OS_STS_SUCCESS, osfile.Read(ac, sizeof(ac), &u32Done));
  EXPECT_EQ(5u, u32Done);
  EXPECT_STREQ("world", ac);
  // At the end: nothing read, and that is no failure.
  EXPECT_EQ(OS_STS_SUCCESS, osfile.Read(ac, sizeof(ac), &u32Done));
  EXPECT_EQ(0u, u32Done);

  // An unknown origin is the beginning for the 32-bit seek ...
  ASSERT_EQ(OS_STS_SUCCESS, osfile.SetFilePointer(static_cast<EOSFILEPOINTER>(7), 6));
  // The unknown origin put the position at 6, so two back from there gives the 4 expected below.
  ASSERT_EQ(OS_STS_SUCCESS, osfile.SetFilePointer(OS_FILEPOINTER_CURRENT, -2));
  uint64_t u64Position = 0;
  ASSERT_EQ(OS_STS_SUCCESS, osfile.GetFilePointer64(&u64Position));
  EXPECT_EQ(4u, u64Position);
  // ... and no move at all for the 64-bit one.
  EXPECT_EQ(OS_STS_SUCCESS, osfile.SetFilePointer64(static_cast<EOSFILEPOINTER>(7), 100));
  ASSERT_EQ(OS_STS_SUCCESS, osfile.GetFilePointer64(&u64Position));
  EXPECT_EQ(4u, u64Position);

  // Cuts the file at the current position, 4, not at the last byte written.
  ASSERT_EQ(OS_STS_SUCCESS, osfile.SetEndOfFile());
  // A start value that is not the answer, so a Size that stored nothing would show.
  size_t sizeBytes = 99;
  ASSERT_EQ(OS_STS_SUCCESS, osfile.Size(&sizeBytes));
  EXPECT_EQ(4u, sizeBytes);
  // Ending the file further on extends it.
  ASSERT_EQ(OS_STS_SUCCESS, osfile.SetFilePointer64(OS_FILEPOINTER_BEGIN, 5000000000LL));
  ASSERT_EQ(OS_STS_SUCCESS, osfile.SetEndOfFile());
  uint64_t u64Size = 0;
  ASSERT_EQ(OS_STS_SUCCESS, osfile.Size64(&u64Size));
  EXPECT_EQ(5000000000ULL, u64Size);
  ASSERT_EQ(OS_STS_SUCCESS, osfile.Size(&sizeBytes));
  // The size_t form reports the low 32 bits only: 5000000000 - 4294967296 = 705032704. Files of 4
  // GiB and more need Size64.
  EXPECT_EQ(static_cast<size_t>(5000000000ULL & 0xFFFFFFFFu), sizeBytes);
  EXPECT_EQ(OS_STS_SUCCESS, osfile.Flush());
}

TEST_F(FileTest, MethodsOnAClosedFileAnswerTheirFailure) {
  COsFile osfile;
  char ac[4];
  uint32_t u32 = 0;
  uint64_t u64 = 0;
  // Starts at 7 to show that Size sets its output to 0 even when it fails.
  size_t sizeBytes = 7;
  EXPECT_EQ(OS_STS_BADARG, osfile.Read(ac, sizeof(ac), &u32));
  EXPECT_EQ(OS_STS_BADARG, osfile.Write(ac, sizeof(ac), &u32));
  EXPECT_EQ(OS_STS_BADARG, osfile.Flush());
  EXPECT_EQ(OS_STS_BADARG, osfile.SetEndOfFile());
  EXPECT_EQ(OS_STS_BADARG, osfile.SetFilePointer(OS_FILEPOINTER_BEGIN, 0));
  EXPECT_EQ(OS_STS_BADARG, osfile.SetFilePointer64(OS_FILEPOINTER_BEGIN, 0));
  EXPECT_EQ(OS_STS_BADARG, osfile.GetFilePointer(&u32));
  // Differs from the 32-bit form, which answers BADARG on a closed file; callers may rely on
  // either code.
  EXPECT_EQ(OS_STS_FAIL, osfile.GetFilePointer64(&u64));
  EXPECT_EQ(OS_STS_BADARG, osfile.Size(&sizeBytes));
  EXPECT_EQ(0u, sizeBytes);
  EXPECT_EQ(OS_STS_BADARG, osfile.Size64(&u64));
  EXPECT_EQ(OS_STS_FAIL, osfile.Lock(0, 1, 0, nullptr, true, false));
  EXPECT_EQ(OS_STS_FAIL, osfile.Unlock(0, 1));
  // One entry for each of the twelve calls above. More are allowed, since a method may log again
  // through another one it calls.
  EXPECT_GE(m_log.Count("Need to open a file first..."), 12);
  // Null outputs are tested before the open file.
  EXPECT_EQ(OS_STS_FAIL, osfile.Size(nullptr));
  EXPECT_TRUE(m_log.Has("a_psizetBytes is null..."));
  EXPECT_EQ(OS_STS_FAIL, osfile.Size64(nullptr));
  EXPECT_EQ(OS_STS_FAIL, osfile.GetFilePointer64(nullptr));
  EXPECT_TRUE(m_log.Has("a_pu64Bytes is NULL..."));

  ASSERT_EQ(OS_STS_SUCCESS,
            osfile.Open(m_strFile.c_str(), OS_FILEOPEN_CREATE, OS_FILEACCESS_READWRITE, OS_FILESHARE_READWRITE));
  // The file is open now, so BADARG can only stem from the null buffer.
  EXPECT_EQ(OS_STS_BADARG, osfile.Read(nullptr, 4, &u32));
  EXPECT_EQ(OS_STS_BADARG, osfile.Write(nullptr, 4, &u32));
  EXPECT_EQ(2, m_log.Count("a_pBuffer is NULL..."));
  // The 32-bit form answers BADARG to a null output, where the 64-bit one answered FAIL above.
  EXPECT_EQ(OS_STS_BADARG, osfile.GetFilePointer(nullptr));
}

TEST_F(FileTest, AccessCodesLimitWhatTheObjectMayDo) {
  ostest::WriteFile(m_strFile, "abc");
  COsFile osfile;
  char ac[4] = {};
  uint32_t u32 = 0;
  ASSERT_EQ(OS_STS_SUCCESS,
            osfile.Open(m_strFile.c_str(), OS_FILEOPEN_OPEN, OS_FILEACCESS_READ, OS_FILESHARE_READWRITE));
  // The open itself succeeds; the access code takes effect at the call that oversteps it.
  EXPECT_EQ(OS_STS_FAIL, osfile.Write("x", 1, &u32));
  ASSERT_EQ(OS_STS_SUCCESS,
            osfile.Open(m_strFile.c_str(), OS_FILEOPEN_OPEN, OS_FILEACCESS_WRITE, OS_FILESHARE_READWRITE));
  EXPECT_EQ(OS_STS_FAIL, osfile.Read(ac, 3, &u32));
  ASSERT_EQ(OS_STS_SUCCESS,
            osfile.Open(m_strFile.c_str(), OS_FILEOPEN_OPEN, OS_FILEACCESS_NONE, OS_FILESHARE_READWRITE));
  EXPECT_EQ(OS_STS_FAIL, osfile.Read(ac, 3, &u32));
  EXPECT_EQ(OS_STS_FAIL, osfile.Write("x", 1, &u32));
  uint64_t u64 = 0;
  // Without data access the object can neither read nor write, yet it can still ask for the size.
  EXPECT_EQ(OS_STS_SUCCESS, osfile.Size64(&u64));
  EXPECT_EQ(3u, u64);
  EXPECT_EQ("abc", ostest::ReadFile(m_strFile));
}

// ---------------------------------------------------------------- times

TEST_F(FileTest, FileTimesRoundTripInUtc) {
  COsFile osfile;
  ASSERT_EQ(OS_STS_SUCCESS,
            osfile.Open(m_strFile.c_str(), OS_FILEOPEN_CREATE, OS_FILEACCESS_READWRITE, OS_FILESHARE_READWRITE));
  // The day is the fourth value, after a third one left at 0, as the check for day 3 confirms. The
  // milliseconds are set to see that fractions of a second survive.
  const OsTimeRecord timerecordAccess = {2001, 2, 0, 3, 4, 5, 6, 789};
  const OsTimeRecord timerecordWrite = {1970, 1, 0, 1, 0, 0, 1, 0};
  ASSERT_EQ(OS_STS_SUCCESS, osfile.SetFileTimes(&timerecordAccess, &timerecordWrite));
  OsTimeRecord timerecordA, timerecordW;
  ASSERT_EQ(OS_STS_SUCCESS, osfile.GetFileTimes(&timerecordA, &timerecordW));
  EXPECT_EQ(2001, timerecordA.u16Year);
  EXPECT_EQ(3, timerecordA.u16Day);
  EXPECT_EQ(4, timerecordA.u16Hour);
  EXPECT_EQ(789, timerecordA.u16Millisecond);
  EXPECT_EQ(1, timerecordW.u16Second);
  uint64_t u64Access = 0, u64Write = 0;
  // The 64-bit overload counts 10000000 units to the second. A conversion through local time would
  // shift the result by the zone's offset.
  ASSERT_EQ(OS_STS_SUCCESS, osfile.GetFileTimes(&u64Access, &u64Write));
  // One second after 1970 in 100 ns units since 1601.
  EXPECT_EQ(116444736000000000ULL + 10000000ULL, u64Write);

  // Only an access record: the last-write time stays.
  const OsTimeRecord timerecordAccess2 = {2010, 6, 0, 15, 12, 0, 0, 0};
  ASSERT_EQ(OS_STS_SUCCESS, osfile.SetFileTimes(&timerecordAccess2, nullptr));
  ASSERT_EQ(OS_STS_SUCCESS, osfile.GetFileTimes(&timerecordA, &timerecordW));
  EXPECT_EQ(2010, timerecordA.u16Year);
  EXPECT_EQ(1970, timerecordW.u16Year);
  // A bare nullptr would fit both overloads, so the cast picks the record form. Both outputs may
  // be null.
  EXPECT_EQ(OS_STS_SUCCESS, osfile.GetFileTimes(static_cast<OsTimeRecord*>(nullptr), nullptr));
}

// ---------------------------------------------------------------- formatted writes

TEST_F(FileTest, PrintfWritesThroughItsBufferAndRefusesWhatDoesNotFit) {
  COsFile osfile;
  ASSERT_EQ(OS_STS_SUCCESS,
            osfile.Open(m_strFile.c_str(), OS_FILEOPEN_CREATE, OS_FILEACCESS_WRITE, OS_FILESHARE_READWRITE));
  // "abcd", the dash and "0007" make 9 characters; the return value is the number written.
  EXPECT_EQ(9, osfile.Printf("%s-%04d", "abcd", 7));
  const std::string strLong(70000, 'z');
  // 70000 characters exceed the buffer of 65536 in force here, and the call must refuse them as a
  // whole instead of writing a part.
  EXPECT_EQ(-1, osfile.Printf("%s", strLong.c_str()));
  EXPECT_EQ(-1, osfile.Printf(nullptr));
  EXPECT_TRUE(m_log.Has("a_szFormat is null..."));
  // Answers the size in force before the call, not the new one.
  EXPECT_EQ(65536, osfile.SetBufferSize(131072));
  EXPECT_EQ(70000, osfile.Printf("%s", strLong.c_str()));
  osfile.Close();
  // The long text appears once, directly after the first write, so the refused call left nothing
  // in the file.
  EXPECT_EQ("abcd-0007" + strLong, ostest::ReadFile(m_strFile));
}

// ---------------------------------------------------------------- locks

class FileLockTest : public FileTest {
 protected:
  // A failed ASSERT here makes GoogleTest skip the test body, so the lock tests can count on both
  // objects being open.
  void SetUp() override {
    ostest::WriteFile(m_strFile, "0123456789");
    for (COsFile* posfile : {&m_osfileA, &m_osfileB}) {
      ASSERT_EQ(OS_STS_SUCCESS,
                posfile->Open(m_strFile.c_str(), OS_FILEOPEN_OPEN, OS_FILEACCESS_READWRITE, OS_FILESHARE_READWRITE));
    }
  }
  // Members of the derived fixture are destroyed first, so both files are closed while the folder
  // and the log of the base still exist.
  COsFile m_osfileA;
  COsFile m_osfileB;
};

TEST_F(FileLockTest, TwoObjectsInOneProcessExcludeEachOther) {
  ASSERT_EQ(OS_STS_SUCCESS, m_osfileA.Lock(0, 10, 0, "A", true, false));
  // Held by this object: at once again.
  EXPECT_EQ(OS_STS_SUCCESS, m_osfileA.Lock(0, 10, 0, "A", true, false));
  EXPECT_EQ(OS_STS_BUSY, m_osfileB.Lock(0, 10, 0, "B", true, false));
  // Bytes 5 to 14 overlap the held bytes 0 to 9, and a partial overlap is enough for a refusal.
  EXPECT_EQ(OS_STS_BUSY, m_osfileB.Lock(5, 10, 0, nullptr, true, false));
  EXPECT_TRUE(m_log.Has("File is already locked...<B>"));
  EXPECT_TRUE(m_log.Has("File is already locked...<(not specified)>"));
  // A time-out is reported as busy, never as a time-out.
  EXPECT_EQ(OS_STS_BUSY, m_osfileB.Lock(0, 1, 250, "B", false, false));
  // Starts right behind the last byte held by A and lies past the end of the 10-byte file; neither
  // stands in the way of a lock.
  EXPECT_EQ(OS_STS_SUCCESS, m_osfileB.Lock(10, 5, 0, "B", true, false));
  // A locked this region twice, but a single Unlock frees it: repeated locks are not counted.
  EXPECT_EQ(OS_STS_SUCCESS, m_osfileA.Unlock(0, 10));
  EXPECT_EQ(OS_STS_SUCCESS, m_osfileB.Lock(0, 10, 0, "B", true, false));
}

TEST_F(FileLockTest, ReadOnlyObjectsExcludeEachOtherToo) {
  COsFile osfileR1, osfileR2;
  for (COsFile* posfile : {&osfileR1, &osfileR2}) {
    ASSERT_EQ(OS_STS_SUCCESS,
              posfile->Open(m_strFile.c_str(), OS_FILEOPEN_OPEN, OS_FILEACCESS_READ, OS_FILESHARE_READWRITE));
  }
  ASSERT_EQ(OS_STS_SUCCESS, osfileR1.Lock(0, 1, 0, nullptr, true, false));
  // The lock of a read-only object has to be exclusive; a shared one would let the second reader
  // in.
  EXPECT_EQ(OS_STS_BUSY, osfileR2.Lock(0, 1, 0, nullptr, true, false));
  EXPECT_EQ(OS_STS_BUSY, m_osfileA.Lock(0, 1, 0, nullptr, true, false));
}

TEST_F(FileLockTest, AnOverlappingRegionOfTheSameObjectIsNotGranted) {
  ASSERT_EQ(OS_STS_SUCCESS, m_osfileA.Lock(0, 10, 0, nullptr, true, false));
  // Only a region with the same offset and length counts as already held. This one shares bytes 5
  // to 9 with the first and is refused, even though the same object asks.
  EXPECT_EQ(OS_STS_BUSY, m_osfileA.Lock(5, 10, 0, nullptr, true, false));
  // So releasing the first region leaves nothing half held.
  ASSERT_EQ(OS_STS_SUCCESS, m_osfileA.Unlock(0, 10));
  // Covers bytes 0 to 14, so it would be busy if the refused request had left bytes 10 to 14
  // locked.
  EXPECT_EQ(OS_STS_SUCCESS, m_osfileB.Lock(0, 15, 0, nullptr, true, false));
}

TEST_F(FileLockTest, TestLockNeverReleasesAHeldRegion) {
  // A free region: answered 0 and left free.
  EXPECT_EQ(OS_STS_SUCCESS, m_osfileA.TestLock(0, 4));
  // Another object getting the region proves that the test before it kept nothing.
  EXPECT_EQ(OS_STS_SUCCESS, m_osfileB.Lock(0, 4, 0, nullptr, true, false));
  EXPECT_EQ(OS_STS_BUSY, m_osfileA.TestLock(0, 4));
  ASSERT_EQ(OS_STS_SUCCESS, m_osfileB.Unlock(0, 4));
  // A region this object holds stays held.
  ASSERT_EQ(OS_STS_SUCCESS, m_osfileA.Lock(0, 4, 0, nullptr, true, false));
  EXPECT_EQ(OS_STS_SUCCESS, m_osfileA.TestLock(0, 4));
  // Without this check, a TestLock that locked and then unlocked the region would go unnoticed,
  // having silently dropped A's lock.
  EXPECT_EQ(OS_STS_BUSY, m_osfileB.Lock(0, 4, 0, nullptr, true, false));
  // The test flag of Lock releases at once and records nothing.
  EXPECT_EQ(OS_STS_SUCCESS, m_osfileB.Lock(20, 4, 0, nullptr, true, true));
  // Succeeds only if B's lock with the test flag was really given back.
  EXPECT_EQ(OS_STS_SUCCESS, m_osfileA.Lock(20, 4, 0, nullptr, true, false));
}

TEST_F(FileLockTest, SixtyFourSlots) {
  for (uint32_t u = 0; u < OS_FILE_LOCKSLOTS; ++u) {
    // Offsets 0, 2, 4 and so on leave a free byte between regions, so byte 10 is held and byte 3
    // is not, which the steps below depend on.
    ASSERT_EQ(OS_STS_SUCCESS, m_osfileA.Lock(u * 2, 1, 0, nullptr, true, false)) << u;
  }
  // Byte 1000 is free, so this is FAIL for want of a slot and not BUSY.
  EXPECT_EQ(OS_STS_FAIL, m_osfileA.Lock(1000, 1, 0, nullptr, true, false));
  EXPECT_TRUE(m_log.Has("lock slots are all full..."));
  // Held regions still answer, and a freed slot is used again.
  EXPECT_EQ(OS_STS_SUCCESS, m_osfileA.Lock(10, 1, 0, nullptr, true, false));
  // Testing records no region and therefore works even while the slots are full.
  EXPECT_EQ(OS_STS_SUCCESS, m_osfileA.TestLock(1000, 1));
  ASSERT_EQ(OS_STS_SUCCESS, m_osfileA.Unlock(10, 1));
  // B takes the freed byte while A puts its slot to new use, so both the lock and the slot were
  // given up.
  EXPECT_EQ(OS_STS_SUCCESS, m_osfileB.Lock(10, 1, 0, nullptr, true, false));
  EXPECT_EQ(OS_STS_SUCCESS, m_osfileA.Lock(1000, 1, 0, nullptr, true, false));
  // An unknown region unlocks nothing and is no failure; length 0 is.
  EXPECT_EQ(OS_STS_SUCCESS, m_osfileA.Unlock(3, 1));
  // Byte 2 is still held by A: unlocking the unknown region at 3 did not touch its neighbour.
  EXPECT_EQ(OS_STS_BUSY, m_osfileB.Lock(2, 1, 0, nullptr, true, false));
  EXPECT_EQ(OS_STS_FAIL, m_osfileA.Lock(0, 0, 0, nullptr, true, false));
  EXPECT_TRUE(m_log.Has("a_sizetRegion must be greater than zero..."));
}

TEST_F(FileLockTest, CloseForgetsTheRegions) {
  ASSERT_EQ(OS_STS_SUCCESS, m_osfileA.Lock(0, 1, 0, nullptr, true, false));
  // Close has to release the system's lock, so that B can have the byte, and also clear the
  // object's own record of regions. A stale record would make the last Lock succeed without asking
  // the system.
  m_osfileA.Close();
  ASSERT_EQ(OS_STS_SUCCESS, m_osfileB.Lock(0, 1, 0, nullptr, true, false));
  ASSERT_EQ(OS_STS_SUCCESS,
            m_osfileA.Open(m_strFile.c_str(), OS_FILEOPEN_OPEN, OS_FILEACCESS_READWRITE, OS_FILESHARE_READWRITE));
  // Not "already held": the region belongs to B now.
  EXPECT_EQ(OS_STS_BUSY, m_osfileA.Lock(0, 1, 0, nullptr, true, false));
}

TEST_F(FileLockTest, AnotherProcessIsBlockedAndClosingOtherDescriptorsReleasesNothing) {
  ASSERT_EQ(OS_STS_SUCCESS, m_osfileA.Lock(0, 1, 0, nullptr, true, false));
  // Another object and a plain descriptor of the same file come and go.
  m_osfileB.Close();
  // Classic POSIX record locks vanish when the process closes any descriptor of the file. This
  // open and close would therefore drop A's lock if it were of that kind.
  const int iFd = ::open(m_strFile.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(iFd, 0);
  ::close(iFd);
  // Runs a child that tries once and passes the lock's status back as its exit code.
  EXPECT_EQ(OS_STS_BUSY, ostest::PeerTryLock(m_strFile, 0, 1));
  // The child is refused only for the locked byte, not for the file; its lock ends with it.
  EXPECT_EQ(OS_STS_SUCCESS, ostest::PeerTryLock(m_strFile, 1, 1));
  ASSERT_EQ(OS_STS_SUCCESS, m_osfileA.Unlock(0, 1));
  EXPECT_EQ(OS_STS_SUCCESS, ostest::PeerTryLock(m_strFile, 0, 1));
}

TEST_F(FileLockTest, ARegionHeldByAnotherProcessBlocksUntilItEnds) {
  ostest::FilePeer peer;
  ASSERT_TRUE(peer.Start({"hold", m_strFile, "0", "1"}));
  // The peer prints this after it has the lock. Trying earlier could let this process win the
  // region.
  ASSERT_EQ("ready", peer.ReadLine());
  EXPECT_EQ(OS_STS_BUSY, m_osfileA.Lock(0, 1, 0, nullptr, true, false));
  // The peer keeps its lock through the whole wait, so the request must end as busy.
  EXPECT_EQ(OS_STS_BUSY, m_osfileA.Lock(0, 1, 250, "peer's", true, false));
  EXPECT_TRUE(m_log.Has("File is already locked...<peer's>"));
  EXPECT_EQ(OS_STS_BUSY, m_osfileA.TestLock(0, 1));
  EXPECT_EQ(OS_STS_SUCCESS, m_osfileA.Lock(1, 9, 0, nullptr, true, false));
  // Must come before the last Lock: it lets the peer leave and waits for its exit code, after
  // which the region is free.
  EXPECT_EQ(0, peer.Finish());
  EXPECT_EQ(OS_STS_SUCCESS, m_osfileA.Lock(0, 1, 0, nullptr, true, false));
}

// ---------------------------------------------------------------- delete on close

TEST_F(FileTest, TemporaryFileIsDeletedOnClose) {
  ostest::WriteFile(m_strFile, "old content");
  {
    COsFile osfile;
    ASSERT_EQ(OS_STS_SUCCESS,
              osfile.Open(m_strFile.c_str(), OS_FILEOPEN_TEMPORARY, OS_FILEACCESS_READWRITE, OS_FILESHARE_READWRITE));
    EXPECT_EQ("", ostest::ReadFile(m_strFile));  // created anew
    // The count of bytes written is optional.
    ASSERT_EQ(OS_STS_SUCCESS, osfile.Write("tmp", 3, nullptr));
    EXPECT_EQ("tmp", ostest::ReadFile(m_strFile));
    osfile.Close();
    EXPECT_FALSE(Exists(m_strFile));
    // The destructor closes as well.
    ASSERT_EQ(OS_STS_SUCCESS,
              osfile.Open(m_strFile.c_str(), OS_FILEOPEN_TEMPORARY, OS_FILEACCESS_WRITE, OS_FILESHARE_READWRITE));
    // Has to be checked inside the block, because the destructor at its end removes the file.
    EXPECT_TRUE(Exists(m_strFile));
  }
  EXPECT_FALSE(Exists(m_strFile));
  // A file put in its place meanwhile is not the one to delete.
  COsFile osfile;
  ASSERT_EQ(OS_STS_SUCCESS,
            osfile.Open(m_strFile.c_str(), OS_FILEOPEN_TEMPORARY, OS_FILEACCESS_WRITE, OS_FILESHARE_READWRITE));
  const std::string strOther = m_dir.File("other.bin");
  ostest::WriteFile(strOther, "keep");
  // The rename gives the path to the other file, while the object still has its own, now nameless
  // one open. Close must notice that the path leads elsewhere, or it would delete "keep".
  ASSERT_EQ(0, std::rename(strOther.c_str(), m_strFile.c_str()));
  osfile.Close();
  EXPECT_EQ("keep", ostest::ReadFile(m_strFile));
}

// ---------------------------------------------------------------- failures are failures

TEST_F(FileTest, ShortWritesAndFailedSystemCallsAreFailures) {
  COsFile osfile;
  ASSERT_EQ(OS_STS_SUCCESS,
            osfile.Open(m_strFile.c_str(), OS_FILEOPEN_CREATE, OS_FILEACCESS_READWRITE, OS_FILESHARE_READWRITE));
  EXPECT_EQ(OS_STS_FAIL, osfile.SetFilePointer(OS_FILEPOINTER_BEGIN, -5));
  // The file is still empty, so 1000 before its end is a negative position too.
  EXPECT_EQ(OS_STS_FAIL, osfile.SetFilePointer64(OS_FILEPOINTER_END, -1000));

  // A file-size limit cuts a write short.
  struct rlimit rlimitSaved;
  ASSERT_EQ(0, ::getrlimit(RLIMIT_FSIZE, &rlimitSaved));
  // The default action of SIGXFSZ ends the process; ignored, it lets the write return to the
  // caller.
  void (*pfnSaved)(int) = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit rlimitSmall = rlimitSaved;
  // Only the soft limit is lowered. With the hard limit unchanged, the saved value can be restored
  // without special rights.
  rlimitSmall.rlim_cur = 50;
  ASSERT_EQ(0, ::setrlimit(RLIMIT_FSIZE, &rlimitSmall));
  char ac[100];
  std::memset(ac, 'w', sizeof(ac));
  uint32_t u32Written = 0;
  // The status is kept and checked after the limit is restored, so that test output going to a
  // file is not cut off as well.
  const EOSSTS eossts = osfile.Write(ac, sizeof(ac), &u32Written);
  ::setrlimit(RLIMIT_FSIZE, &rlimitSaved);
  std::signal(SIGXFSZ, pfnSaved);
  EXPECT_EQ(OS_STS_FAIL, eossts);
  // The failed seeks left the position at 0, so 50 of the 100 bytes fit under the limit. The count
  // is reported although the write as a whole fails.
  EXPECT_EQ(50u, u32Written);
  osfile.Close();

  // A device that takes no writes, flushes or new ends.
  ASSERT_EQ(OS_STS_SUCCESS, osfile.Open("/dev/full", OS_FILEOPEN_OPEN, OS_FILEACCESS_WRITE, OS_FILESHARE_READWRITE));
  EXPECT_EQ(OS_STS_FAIL, osfile.Write("x", 1, nullptr));
  EXPECT_EQ(OS_STS_FAIL, osfile.Flush());
  EXPECT_EQ(OS_STS_FAIL, osfile.SetEndOfFile());
  // A formatted write that the device refuses answers -1, not the 4 characters it formatted.
  EXPECT_EQ(-1, osfile.Printf("%s", "lost"));
}

}  // namespace
