/*
 * Exercises reading and writing a whole file in one call, and waiting until a file's size meets a
 * condition. The fixture gives a path in a temporary folder where no file exists until a test
 * writes one. The lock tests hold byte 0 through a second object or run a writer in another
 * process: a lock time-out of 0 or more respects that lock, -1 passes it by. The waiting tests
 * give a total time, a poll time, a condition and a value, and a wait that runs out answers
 * OS_STS_FILE_NOTFOUND. Blocks handed back through a char* belong to the test, which frees them
 * with OsMemFree.
 */
#include "os_cosfileio.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "os_cosfile.h"
#include "os_cosfile_peers.h"
#include "os_cosmem.h"
#include "os_costhread.h"
#include "os_costime.h"
#include "test_files.h"
#include "test_log.h"

namespace {

// The count includes "." and ".." and the descriptor opendir itself uses, so it is three above the
// real number. That excess is the same in each call, so two results can be compared but one alone
// means little.
int OpenDescriptors() {
  int iCount = 0;
  DIR* pdir = ::opendir("/proc/self/fd");
  while (pdir && ::readdir(pdir)) ++iCount;
  if (pdir) ::closedir(pdir);
  return iCount;
}

class FileIoTest : public ::testing::Test {
 protected:
  ostest::TestLog m_log;
  ostest::TestMem m_mem;
  ostest::TempDir m_dir;
  // Built from m_dir, so it has to stay declared after it: members are initialised in the order of
  // their declaration.
  std::string m_strFile = m_dir.File("whole.txt");
  const char* File() const { return m_strFile.c_str(); }
};

// The first byte held by another object, as a writer in the middle of its
// write holds it.
class HeldFirstByte {
 public:
  explicit HeldFirstByte(const char* a_szFile) {
    // Sharing for reading and writing lets the functions under test open the file as well, so that
    // they meet the lock and not a refused open.
    m_osfile.Open(a_szFile, OS_FILEOPEN_OPENORCREATE, OS_FILEACCESS_READWRITE, OS_FILESHARE_READWRITE);
    // Offset 0, length 1. Nothing here unlocks; the tests bound the hold by the scope of this
    // object.
    m_eossts = m_osfile.Lock(0, 1, 0, nullptr, true, false);
  }
  EOSSTS Status() const { return m_eossts; }

 private:
  COsFile m_osfile;
  EOSSTS m_eossts;
};

// ---------------------------------------------------------------- round trips

TEST_F(FileIoTest, WriteThenReadIntoABufferAndAnAllocatedBlock) {
  ASSERT_EQ(OS_STS_SUCCESS, OsFileWriteFile(File(), "hello world", false, true, 1000, 0, false));
  char ac[32];
  // The filling makes the string comparison below prove the terminator: if ac[11] were not set to
  // 0, the text would run on into the x's.
  std::memset(ac, 'x', sizeof(ac));
  uint32_t u32Read = 0;
  ASSERT_EQ(OS_STS_SUCCESS, OsFileReadFile(File(), ac, false, sizeof(ac), &u32Read, 1000));
  EXPECT_EQ(11u, u32Read);
  EXPECT_STREQ("hello world", ac);

  // With size 0 the second argument is the address of a pointer, which receives an allocated,
  // terminated block.
  char* sz = nullptr;
  ASSERT_EQ(OS_STS_SUCCESS, OsFileReadFile(File(), &sz, false, 0, &u32Read, -1));
  ASSERT_NE(nullptr, sz);
  EXPECT_STREQ("hello world", sz);
  OsMemFree(sz, __FILE__, __LINE__, OS_LOG_MEM, true);
  EXPECT_TRUE(m_log.Has("mem>>> addr:"));
  EXPECT_TRUE(m_log.Has("new COsFile"));
  EXPECT_TRUE(m_log.Has("delete-object"));
}

TEST_F(FileIoTest, SizesTruncationAndAppend) {
  // A given size writes exactly that many bytes, 0 the whole text.
  ASSERT_EQ(OS_STS_SUCCESS, OsFileWriteFile(File(), "abcdef", false, false, -1, 3, false));
  EXPECT_EQ("abc", ostest::ReadFile(m_strFile));
  ASSERT_EQ(OS_STS_SUCCESS, OsFileWriteFile(File(), "longer text", false, false, -1, 0, false));
  EXPECT_EQ("longer text", ostest::ReadFile(m_strFile));
  ASSERT_EQ(OS_STS_SUCCESS, OsFileWriteFile(File(), "+more", false, false, 100, 0, true));
  // The append builds on the write before it: 11 bytes and 5 more give 16, so the order of these
  // steps matters.
  EXPECT_EQ("longer text+more", ostest::ReadFile(m_strFile));
  // An empty text empties the file, also one much longer before.
  ASSERT_EQ(OS_STS_SUCCESS, OsFileWriteFile(File(), "", false, false, 100, 0, false));
  EXPECT_EQ("", ostest::ReadFile(m_strFile));

  // The 1 is a mark that is never dereferenced. It shows that the call replaces the pointer: an
  // empty file gives a real block holding only the terminator, which still has to be freed.
  char* sz = reinterpret_cast<char*>(1);
  uint32_t u32Read = 99;
  ASSERT_EQ(OS_STS_SUCCESS, OsFileReadFile(File(), &sz, false, 0, &u32Read, 100));
  EXPECT_EQ(0u, u32Read);
  ASSERT_NE(nullptr, sz);
  EXPECT_EQ(0, sz[0]);
  OsMemFree(sz, __FILE__, __LINE__, OS_LOG_MEM, true);
}

TEST_F(FileIoTest, MissingFilesAndBadArguments) {
  char* sz = reinterpret_cast<char*>(1);
  uint32_t u32Read = 5;
  EXPECT_EQ(OS_STS_FILE_NOTFOUND, OsFileReadFile(File(), &sz, false, 0, &u32Read, 100));
  EXPECT_EQ(nullptr, sz);
  EXPECT_EQ(0u, u32Read);
  // A missing file is an ordinary answer, not an error: both outputs are cleared and no failure is
  // logged.
  EXPECT_FALSE(m_log.Has("failed..."));
  EXPECT_EQ(OS_STS_FAIL, OsFileReadFile(nullptr, &sz, false, 0, nullptr, 100));
  EXPECT_EQ(OS_STS_FAIL, OsFileWriteFile(File(), nullptr, false, false, 100, 0, false));
  // One line from the read without a name and one from the write without a text. Both answer
  // OS_STS_FAIL, whereas OsFileWaitForFile answers OS_STS_BADARG to a null argument.
  EXPECT_EQ(2, m_log.Count("null argument..."));
  const std::string strDeep = m_dir.File("no/such/folder.txt");
  EXPECT_EQ(OS_STS_FAIL, OsFileWriteFile(strDeep.c_str(), "x", false, false, 100, 0, false));
  EXPECT_TRUE(m_log.Has("Open failed...<" + strDeep + ">"));
}

TEST_F(FileIoTest, AFileLargerThanTheBufferFailsCleanlyAndClosesTheFile) {
  ASSERT_EQ(OS_STS_SUCCESS, OsFileWriteFile(File(), "0123456789", false, false, 100, 0, false));
  const int iDescriptors = OpenDescriptors();
  // Eight bytes are offered to the call and four more stand guard behind them; the file has ten
  // bytes, so it cannot fit.
  char ac[8 + 4];
  std::memset(ac, 'x', sizeof(ac));
  uint32_t u32Read = 7;
  EXPECT_EQ(OS_STS_FAIL, OsFileReadFile(File(), ac, false, 8, &u32Read, 100));
  EXPECT_EQ(0u, u32Read);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(0, ac[i]) << i;
  // Nothing beyond the size given was touched.
  EXPECT_EQ('x', ac[8]);
  // An equal count shows that the failing path closed its descriptor too.
  EXPECT_EQ(iDescriptors, OpenDescriptors());
  // And the first byte is free again.
  HeldFirstByte held(File());
  EXPECT_EQ(OS_STS_SUCCESS, held.Status());
}

// ---------------------------------------------------------------- the first-byte lock

TEST_F(FileIoTest, AHeldLockMakesReadersAndWritersAnswerBusy) {
  ASSERT_EQ(OS_STS_SUCCESS, OsFileWriteFile(File(), "before", false, false, 100, 0, false));
  HeldFirstByte held(File());
  ASSERT_EQ(OS_STS_SUCCESS, held.Status());
  char* sz = nullptr;
  // Reported at level 1 also for a quiet caller.
  EXPECT_EQ(OS_STS_BUSY, OsFileReadFile(File(), &sz, true, 0, nullptr, 250));
  EXPECT_EQ(nullptr, sz);
  EXPECT_TRUE(m_log.Has("Lock failed...<" + m_strFile + "> 4"));
  // A time-out of 0 still asks for the lock; only the negative value used further down goes
  // without it.
  EXPECT_EQ(OS_STS_BUSY, OsFileWriteFile(File(), "after", true, false, 0, 0, false));
  EXPECT_EQ(2, m_log.Count("Lock failed..."));
  // The refused write must not have touched the file. This holds only if the lock is taken before
  // the old text is cut off.
  EXPECT_EQ("before", ostest::ReadFile(m_strFile));
  // Without a lock time-out there is no exclusion.
  uint32_t u32Read = 0;
  ASSERT_EQ(OS_STS_SUCCESS, OsFileReadFile(File(), &sz, true, 0, &u32Read, -1));
  EXPECT_STREQ("before", sz);
  OsMemFree(sz, __FILE__, __LINE__, OS_LOG_MEM, true);
  EXPECT_EQ(OS_STS_SUCCESS, OsFileWriteFile(File(), "after", true, false, -1, 0, false));
  EXPECT_EQ("after", ostest::ReadFile(m_strFile));
}

TEST_F(FileIoTest, AWriterInAnotherProcessNeverGivesAHalfWrittenRead) {
  ostest::FilePeer peer;
  ASSERT_TRUE(peer.Start({"write", m_strFile, "300"}));
  // Reading starts after this line because the first read already demands success, so the file has
  // to exist by then.
  ASSERT_EQ("ready", peer.ReadLine());
  int iReads = 0;
  while (!peer.Exited()) {
    char* sz = nullptr;
    uint32_t u32Read = 0;
    ASSERT_EQ(OS_STS_SUCCESS, OsFileReadFile(File(), &sz, false, 0, &u32Read, 10000));
    ASSERT_GT(u32Read, 0u);
    const char c = sz[0];
    ASSERT_TRUE(c >= 'a' && c <= 'z');
    // The first letter tells the length to expect: 'a' stands for 10240 bytes, 'c' for (2 + 1) *
    // 10240 = 30720. A read that fell between two writes would have the wrong size for its letter.
    EXPECT_EQ(static_cast<uint32_t>(c - 'a' + 1) * 10240u, u32Read);
    // strspn counts how many leading characters equal the first one, so a mixture of two texts
    // would stop it before the end.
    EXPECT_EQ(u32Read, std::strspn(sz, std::string(1, c).c_str()));
    OsMemFree(sz, __FILE__, __LINE__, OS_LOG_MEM, true);
    ++iReads;
  }
  EXPECT_EQ(0, peer.ExitCode());
  // Without this the test would pass with nothing checked if the peer were gone before the first
  // read.
  EXPECT_GT(iReads, 0);
}

// ---------------------------------------------------------------- waiting for a file

TEST_F(FileIoTest, WaitForFileEmptyOrNotFound) {
  char* sz = reinterpret_cast<char*>(1);
  uint32_t u32Size = 9;
  EXPECT_EQ(OS_STS_SUCCESS, OsFileWaitForFile(File(), 1000, 100, &sz, &u32Size, "empty-or-notfound", 0, nullptr));
  EXPECT_EQ(nullptr, sz);
  EXPECT_EQ(0u, u32Size);
  ostest::WriteFile(m_strFile, "");
  // The buffer pointer may be null when only the size matters.
  EXPECT_EQ(OS_STS_SUCCESS, OsFileWaitForFile(File(), 1000, 100, nullptr, &u32Size, "empty-or-notfound", 0, nullptr));
  EXPECT_EQ(0u, u32Size);
}

TEST_F(FileIoTest, WaitForFileGivesUpAfterTheTotalTime) {
  ostest::WriteFile(m_strFile, "abc");
  uint32_t u32Size = 9;
  // The file has 3 bytes, so "= 5" cannot come true. The size handed back is then 0, not the 3
  // that was seen.
  EXPECT_EQ(OS_STS_FILE_NOTFOUND, OsFileWaitForFile(File(), 1000, 300, nullptr, &u32Size, "=", 5, nullptr));
  EXPECT_EQ(0u, u32Size);
  // At most four reads: at 0, 300, 600 and 900 ms.
  EXPECT_LE(m_log.Count("OsLogReadFile("), 4);
  // The number of reads is only bounded on both sides, because a busy machine may sleep longer
  // than asked and fit in fewer.
  EXPECT_GE(m_log.Count("OsLogReadFile("), 1);
}

// The reads of the service's shared folders: only a regular file under the
// name is read. A link (here to a file that meets the condition) and a pipe
// read as no file, and the wait ends at its total time instead of blocking
// in the open of the pipe.
TEST_F(FileIoTest, WaitForFileReadsOnlyARegularFileUnderTheName) {
  const std::string strTarget = m_dir.File("target.txt");
  ostest::WriteFile(strTarget, "abcde");
  struct Case {
    const char* szWhat;
    int (*fnMake)(const std::string& a_strTarget, const std::string& a_strName);
  } const acase[] = {
      {"link", [](const std::string& a_strTarget,
                  const std::string& a_strName) { return ::symlink(a_strTarget.c_str(), a_strName.c_str()); }},
      {"pipe", [](const std::string&, const std::string& a_strName) { return ::mkfifo(a_strName.c_str(), 0600); }},
  };
  for (const Case& c : acase) {
    SCOPED_TRACE(c.szWhat);
    ASSERT_EQ(c.fnMake(strTarget, m_strFile), 0);
    // The wait runs on its own thread so that a blocked open shows up as a future that is not
    // ready, instead of hanging the test program.
    std::future<EOSSTS> future = std::async(std::launch::async, [this] {
      char* sz = nullptr;
      const EOSSTS eossts = OsFileWaitForFile(File(), 600, 200, &sz, nullptr, "=", 5, nullptr);
      if (sz != nullptr) OsMemFree(sz, __FILE__, __LINE__, OS_LOG_MEM, true);
      return eossts;
    });
    EXPECT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // A read blocked in the open of the pipe is let go by a writer's open.
    while (future.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
      // With O_NONBLOCK this open fails at once if nobody is reading the pipe, and succeeds if a
      // reader is stuck in its open, which lets that reader go on. The loop is needed since the
      // future of std::async waits for its thread when destroyed.
      const int iFd = ::open(File(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (iFd >= 0) ::close(iFd);
    }
    EXPECT_EQ(future.get(), OS_STS_FILE_NOTFOUND);
    // Removes the link itself, not its target, and frees the name for the next case.
    std::filesystem::remove(m_strFile);
  }
  EXPECT_EQ(ostest::ReadFile(strTarget), "abcde");
}

// The same read once: what OsFileReadFile answers for a regular file, a
// missing one and a held lock; anything else fails at once with the log
// line of a file that cannot be opened.
TEST_F(FileIoTest, ReadNoFollowAnswersAsTheWholeFileReadDoes) {
  ostest::WriteFile(m_strFile, "hello");
  char ac[8];
  uint32_t u32Read = 0;
  ASSERT_EQ(OsFileReadNoFollow(File(), ac, false, sizeof(ac), &u32Read, 1000), OS_STS_SUCCESS);
  EXPECT_EQ(std::string(ac, u32Read), "hello");
  char* sz = nullptr;
  ASSERT_EQ(OsFileReadNoFollow(File(), &sz, false, 0, &u32Read, -1), OS_STS_SUCCESS);
  ASSERT_NE(sz, nullptr);
  EXPECT_STREQ(sz, "hello");
  OsMemFree(sz, __FILE__, __LINE__, OS_LOG_MEM, true);
  // Too large for the buffer: failed, the buffer cleared.
  std::memset(ac, 'x', sizeof(ac));
  // Five bytes do not fit into the four offered, though ac itself has room for them.
  EXPECT_EQ(OsFileReadNoFollow(File(), ac, true, 4, &u32Read, -1), OS_STS_FAIL);
  EXPECT_EQ(std::string(ac, 4), std::string(4, '\0'));
  {
    HeldFirstByte held(File());
    ASSERT_EQ(held.Status(), OS_STS_SUCCESS);
    EXPECT_EQ(OsFileReadNoFollow(File(), &sz, true, 0, &u32Read, 100), OS_STS_BUSY);
    EXPECT_EQ(sz, nullptr);
  }
  EXPECT_EQ(OsFileReadNoFollow(m_dir.File("missing").c_str(), &sz, true, 0, &u32Read, -1), OS_STS_FILE_NOTFOUND);
  const std::string strLink = m_dir.File("link");
  ASSERT_EQ(::symlink(m_strFile.c_str(), strLink.c_str()), 0);
  // A single read answers OS_STS_FAIL for a link, while the wait above keeps polling and ends with
  // OS_STS_FILE_NOTFOUND.
  EXPECT_EQ(OsFileReadNoFollow(strLink.c_str(), &sz, false, 0, &u32Read, -1), OS_STS_FAIL);
  EXPECT_EQ(sz, nullptr);
  EXPECT_TRUE(m_log.Has("Open failed...<" + strLink + ">"));
}

TEST_F(FileIoTest, WaitForFileComparesTheSize) {
  ostest::WriteFile(m_strFile, "abcde");
  // The size stands on the left and the value on the right: with 5 bytes, "<" 6 means 5 < 6 and
  // holds. For "empty-or-notfound" the value counts as well when the file has content: here 5
  // holds and 0 does not.
  struct Case {
    const char* szCondition;
    uint32_t u32Value;
    bool bHolds;
  } acase[] = {
      {"<=", 5, true},
      {"<=", 4, false},
      {"<", 6, true},
      {"<", 5, false},
      {"=", 5, true},
      {"=", 4, false},
      {"!=", 4, true},
      {"!=", 5, false},
      {">", 4, true},
      {">", 5, false},
      {">=", 5, true},
      {">=", 6, false},
      {"empty-or-notfound", 5, true},
      {"empty-or-notfound", 0, false},
  };
  for (const Case& c : acase) {
    SCOPED_TRACE(testing::Message() << c.szCondition << " " << c.u32Value);
    char* sz = nullptr;
    uint32_t u32Size = 0;
    // Total and poll time are both 20 ms, which keeps the rows that must run out short.
    EXPECT_EQ(c.bHolds ? OS_STS_SUCCESS : OS_STS_FILE_NOTFOUND,
              OsFileWaitForFile(File(), 20, 20, &sz, &u32Size, c.szCondition, c.u32Value, nullptr));
    if (c.bHolds) {
      EXPECT_EQ(5u, u32Size);
      ASSERT_NE(nullptr, sz);
      EXPECT_STREQ("abcde", sz);
      OsMemFree(sz, __FILE__, __LINE__, OS_LOG_MEM, true);
    } else {
      EXPECT_EQ(nullptr, sz);
    }
  }
}

TEST_F(FileIoTest, WaitForFileSeesAFileWrittenLater) {
  std::thread thread([this] {
    // The delay lets the wait begin while there is no file yet, so it has to poll and not succeed
    // on its first read.
    OsSleep(150);
    OsFileWriteFile(File(), "arrived", true, false, 1000, 0, false);
  });
  char* sz = nullptr;
  uint32_t u32Size = 0;
  // "arrived" has 7 bytes, so a file seen while still shorter does not end the wait.
  const EOSSTS eossts = OsFileWaitForFile(File(), 30000, 50, &sz, &u32Size, ">=", 7, nullptr);
  // Joined before the first ASSERT: leaving the test with a joinable thread would end the whole
  // program.
  thread.join();
  ASSERT_EQ(OS_STS_SUCCESS, eossts);
  EXPECT_EQ(7u, u32Size);
  EXPECT_STREQ("arrived", sz);
  OsMemFree(sz, __FILE__, __LINE__, OS_LOG_MEM, true);
}

TEST_F(FileIoTest, WaitForFileArguments) {
  char* sz = reinterpret_cast<char*>(1);
  uint32_t u32Size = 3;
  // The outputs are cleared even though the condition is refused before any waiting.
  EXPECT_EQ(OS_STS_BADARG, OsFileWaitForFile(File(), 100, 10, &sz, &u32Size, "=<", 0, nullptr));
  EXPECT_TRUE(m_log.Has("We don't support =<"));
  EXPECT_EQ(nullptr, sz);
  EXPECT_EQ(0u, u32Size);
  EXPECT_EQ(OS_STS_BADARG, OsFileWaitForFile(File(), 100, 10, nullptr, nullptr, nullptr, 0, nullptr));
  EXPECT_TRUE(m_log.Has("null argument"));
  // One fault per row: no name, an empty name, no total time, no poll time. Each logs a single
  // line, which the count of four relies on.
  const struct {
    const char* szName;
    int32_t i32Total;
    int32_t i32Poll;
  } acase[] = {{nullptr, 100, 10}, {"", 100, 10}, {File(), 0, 10}, {File(), 100, 0}};
  for (const auto& c : acase) {
    EXPECT_EQ(OS_STS_BADARG, OsFileWaitForFile(c.szName, c.i32Total, c.i32Poll, nullptr, nullptr, "=", 0, nullptr));
  }
  EXPECT_EQ(4, m_log.Count("bad argument..."));
}

// The thread function receives only its COsThread, so the path goes in and the result comes out
// through these two variables.
EOSSTS s_eosstsWaited = OS_STS_SUCCESS;
std::string s_strWaitFile;

int32_t WaitingThread(COsThread* a_posthread) {
  // The file never exists, so "> 0" cannot hold, and the total time is ten minutes. Handing over
  // the thread object is what lets the wait notice the stop.
  s_eosstsWaited = OsFileWaitForFile(s_strWaitFile.c_str(), 600000, 50, nullptr, nullptr, ">", 0, a_posthread);
  return 0;
}

TEST_F(FileIoTest, WaitForFileEndsWhenItsThreadIsStopped) {
  s_strWaitFile = m_strFile;
  s_eosstsWaited = OS_STS_SUCCESS;
  COsThread osthread;
  ASSERT_EQ(OS_STS_SUCCESS, osthread.Start("waitforfile", WaitingThread, nullptr));
  OsSleep(120);
  // The result is read only after Stop, when the thread has had up to ten seconds to store it.
  osthread.Stop(false, 10000);
  EXPECT_EQ(OS_STS_CANCEL, s_eosstsWaited);
}

}  // namespace
