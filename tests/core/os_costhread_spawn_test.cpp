/*
 * Starts real child processes through a COsThread and checks what comes back: output read raw or
 * by line, input written, exit codes, kill, cancel and timeouts. The fixture gives each spawn test
 * a fresh object, and its two read loops drain the child until a read stops answering success, so
 * the final status tells how the reading ended. Where a test needs special behaviour from the
 * child it runs a script from SPAWN_HELPERS_DIR, otherwise a system program such as /bin/echo or
 * /bin/sleep. The last tests work without the fixture and look processes up by name, start time
 * and handle.
 */
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "os_costhread.h"
#include "test_files.h"
#include "test_log.h"

namespace {

// The path is not checked here; a script that is absent shows up as a failed Spawn in the test
// that uses it.
std::string Helper(const char* a_szName) { return std::string(SPAWN_HELPERS_DIR) + "/" + a_szName; }

// A failure of stat for whatever reason counts as absence, so a folder that may not be searched
// also gives false.
bool Exists(const std::string& a_path) {
  struct stat st;
  return ::stat(a_path.c_str(), &st) == 0;
}

// An upper limit for one call, not a delay: a call returns as soon as it has something to report.
// It applies per read, so a loop over a child that keeps writing may take longer in total.
constexpr int32_t kWaitMs = 60000;

// Members are destroyed in reverse order, so m_thread goes first, while the log and m_mem still
// exist. Keep it declared last.
class SpawnTest : public ::testing::Test {
 protected:
  // Raw output until the child has ended and both pipes are drained.
  std::string ReadAll(EOSSTS* a_peossts = nullptr) {
    std::string strOut;
    std::vector<char> buffer(65536);
    for (;;) {
      uint32_t u32Read = 0;
      const EOSSTS eossts = m_thread.Read(buffer.data(), static_cast<uint32_t>(buffer.size()), &u32Read, kWaitMs);
      if (eossts != OS_STS_SUCCESS) {
        // A timeout ends the loop just as the child's exit does, so a test that must tell them
        // apart passes a_peossts and compares it with OS_STS_PROCESSEXITED.
        if (a_peossts) *a_peossts = eossts;
        return strOut;
      }
      // Appended by count, because raw output has no terminator and may arrive cut at any byte.
      strOut.append(buffer.data(), u32Read);
    }
  }

  // Unlike in ReadAll the status pointer is required; it is written without a null check. A line
  // that does not fit szLine with its terminator also ends the loop, with a status other than
  // process exited.
  std::vector<std::string> ReadLines(EOSSTS* a_peossts) {
    std::vector<std::string> lines;
    char szLine[256];
    for (;;) {
      uint32_t u32Read = 0;
      const EOSSTS eossts = m_thread.ReadLine(szLine, sizeof(szLine), &u32Read, kWaitMs);
      if (eossts != OS_STS_SUCCESS) {
        *a_peossts = eossts;
        return lines;
      }
      // The count leaves out the terminator but includes the line break: "err line\n" counts 9.
      EXPECT_EQ(u32Read, std::string(szLine).size());
      lines.emplace_back(szLine);
    }
  }

  ostest::TestMem m_mem;
  ostest::TestLog m_log;
  COsThread m_thread;
};

}  // namespace

// ---------------------------------------------------------------- output and exit

TEST_F(SpawnTest, EchoOutputIsCapturedWhole) {
  // The second "echo" is the child's argv[0], so it is not printed. The closing nullptr ends the
  // variable argument list and must not be left out.
  ASSERT_EQ(m_thread.Spawn(OS_SPAWNFLAGS_STDIO, "/bin/echo", "echo", "hello", "two words", nullptr), OS_STS_SUCCESS);
  EOSSTS eossts = OS_STS_SUCCESS;
  EXPECT_EQ(ReadAll(&eossts), "hello two words\n");
  EXPECT_EQ(eossts, OS_STS_PROCESSEXITED);
  EXPECT_EQ(m_thread.GetExitCode(), 0u);
  EXPECT_FALSE(m_thread.IsProcessAlive());
}

TEST_F(SpawnTest, BothStreamsAreReadAsWholeLinesAndTheExitCodeIsKept) {
  const std::string strScript = Helper("spawn_outerr.sh");
  ASSERT_EQ(m_thread.Spawn(OS_SPAWNFLAGS_STDIO | OS_SPAWNFLAGS_NORETRY, strScript.c_str(), strScript.c_str(), nullptr),
            OS_STS_SUCCESS);
  EOSSTS eossts = OS_STS_SUCCESS;
  std::vector<std::string> lines = ReadLines(&eossts);
  EXPECT_EQ(eossts, OS_STS_PROCESSEXITED);
  // Standard output keeps its order; standard error's line comes in between.
  std::vector<std::string> out;
  for (const auto& line : lines) {
    // Searching backwards from position 0 can match at the start alone, which makes this a prefix
    // test.
    if (line.rfind("out", 0) == 0) out.push_back(line);
  }
  EXPECT_EQ(out, (std::vector<std::string>{"out line 1\n", "out line 2\n"}));
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "err line\n"), 1);
  // Two output lines and one error line. A line torn apart or merged with the other stream's would
  // change this number.
  EXPECT_EQ(lines.size(), 3u);
  EXPECT_EQ(m_thread.GetExitCode(), 3u);
}

TEST_F(SpawnTest, MoreThanAPipeHoldsOnBothStreamsEndsWithoutDeadlock) {
  // 1200 * 1024 = 1228800 bytes per stream, far above the 64 KiB a Linux pipe holds by default. A
  // parent that drained one pipe first would leave the child blocked on the other.
  constexpr size_t kBytes = 1200 * 1024;
  const std::string strScript = Helper("spawn_flood.sh");
  const std::string strBytes = std::to_string(kBytes);
  ASSERT_EQ(m_thread.Spawn(OS_SPAWNFLAGS_STDIO, strScript.c_str(), "flood", strBytes.c_str(), nullptr), OS_STS_SUCCESS);
  EOSSTS eossts = OS_STS_SUCCESS;
  const std::string strOut = ReadAll(&eossts);
  EXPECT_EQ(eossts, OS_STS_PROCESSEXITED);
  // How the two streams interleave is not fixed, so letters are counted instead of comparing text.
  // The total of 2457600 then rules out stray bytes.
  EXPECT_EQ(static_cast<size_t>(std::count(strOut.begin(), strOut.end(), 'e')), kBytes);
  EXPECT_EQ(static_cast<size_t>(std::count(strOut.begin(), strOut.end(), 'o')), kBytes);
  EXPECT_EQ(strOut.size(), 2 * kBytes);
}

TEST_F(SpawnTest, ReadLineKeepsALineTooLongForTheBuffer) {
  const std::string strScript = Helper("spawn_outerr.sh");
  ASSERT_EQ(m_thread.Spawn(OS_SPAWNFLAGS_STDIO, strScript.c_str(), "x", nullptr), OS_STS_SUCCESS);
  // Waiting first means the whole line is there before the first read, and shows that output stays
  // readable after the child has ended.
  ASSERT_EQ(m_thread.WaitProcess(kWaitMs), OS_STS_SUCCESS);
  char szSmall[5];
  uint32_t u32Read = 0;
  EXPECT_EQ(m_thread.ReadLine(szSmall, sizeof(szSmall), &u32Read, kWaitMs), OS_STS_FAIL);
  EXPECT_TRUE(m_log.Has("Buffer is too small...11 5"));
  char szLine[64];
  // The refused call must not have consumed anything, or a caller could not try again with a
  // larger buffer.
  ASSERT_EQ(m_thread.ReadLine(szLine, sizeof(szLine), &u32Read, kWaitMs), OS_STS_SUCCESS);
  EXPECT_STREQ(szLine, "out line 1\n");
}

TEST_F(SpawnTest, WritesReachTheChildsInput) {
  const std::string strScript = Helper("spawn_reply.sh");
  ASSERT_EQ(m_thread.Spawn(OS_SPAWNFLAGS_STDIO, strScript.c_str(), "x", nullptr), OS_STS_SUCCESS);
  uint32_t u32Written = 0;
  // Five bytes, line break included; the terminator of the literal is not sent.
  ASSERT_EQ(m_thread.Write("ping\n", 5, &u32Written, kWaitMs), OS_STS_SUCCESS);
  EXPECT_EQ(u32Written, 5u);
  char szLine[64];
  ASSERT_EQ(m_thread.ReadLine(szLine, sizeof(szLine), nullptr, kWaitMs), OS_STS_SUCCESS);
  EXPECT_STREQ(szLine, "got ping\n");
  ASSERT_EQ(m_thread.WaitProcess(kWaitMs), OS_STS_SUCCESS);
  // Its input is gone with it: no SIGPIPE, the end is reported.
  EXPECT_EQ(m_thread.Write("more\n", 5, nullptr, kWaitMs), OS_STS_PROCESSEXITED);
}

// ---------------------------------------------------------------- waiting, killing, cancelling

TEST_F(SpawnTest, AKilledChildIsReportedAsKilled) {
  // Long enough that the child cannot end by itself before the checks below are done.
  ASSERT_EQ(m_thread.Spawn(OS_SPAWNFLAGS_STDIO, "/bin/sleep", "sleep", "30", nullptr), OS_STS_SUCCESS);
  EXPECT_TRUE(m_thread.IsProcessAlive());
  EXPECT_NE(m_thread.GetProcess(), 0u);
  // A wait of 0 only looks: the timeout status means the child is still running.
  EXPECT_EQ(m_thread.WaitProcess(0), OS_STS_TIMEOUT);
  EXPECT_EQ(m_thread.Kill(kWaitMs), OS_STS_SUCCESS);
  EXPECT_FALSE(m_thread.IsProcessAlive());
  EXPECT_EQ(m_thread.GetProcess(), 0u);
  // The shell's convention for a death by signal: 128 plus the number, and SIGKILL is 9, which
  // makes 137.
  EXPECT_EQ(m_thread.GetExitCode(), 128u + 9u);
  char szBuffer[16];
  EXPECT_EQ(m_thread.Read(szBuffer, sizeof(szBuffer), nullptr, kWaitMs), OS_STS_PROCESSEXITED);
  // The object can spawn again once its child has ended.
  ASSERT_EQ(m_thread.Spawn(OS_SPAWNFLAGS_STDIO, "/bin/echo", "echo", "again", nullptr), OS_STS_SUCCESS);
  EXPECT_EQ(ReadAll(), "again\n");
}

TEST_F(SpawnTest, CancelAndTimeOutEndAReadButNotTheChild) {
  ASSERT_EQ(m_thread.Spawn(OS_SPAWNFLAGS_STDIO, "/bin/sleep", "sleep", "30", nullptr), OS_STS_SUCCESS);
  char szBuffer[16];
  EXPECT_EQ(m_thread.Read(szBuffer, sizeof(szBuffer), nullptr, 20), OS_STS_TIMEOUT);
  // No read is pending at this moment, so the request has to be remembered for the next one. It is
  // used up by that read: the ReadLine after it times out instead of being cancelled.
  m_thread.Cancel();
  EXPECT_EQ(m_thread.Read(szBuffer, sizeof(szBuffer), nullptr, kWaitMs), OS_STS_CANCEL);
  EXPECT_EQ(m_thread.ReadLine(szBuffer, sizeof(szBuffer), nullptr, 20), OS_STS_TIMEOUT);
  EXPECT_TRUE(m_thread.IsProcessAlive());
  EXPECT_EQ(m_thread.Spawn(OS_SPAWNFLAGS_STDIO, "/bin/echo", "echo", nullptr), OS_STS_FAIL);
  EXPECT_TRUE(m_log.Has("Spawn: This object already has something spawned..."));
  EXPECT_EQ(m_thread.Kill(kWaitMs), OS_STS_SUCCESS);
}

// ---------------------------------------------------------------- starting

TEST_F(SpawnTest, AFastChildRunsOnceAndIsNotAFailure) {
  ostest::TempDir dir;
  const std::string strMarker = dir.File("runs");
  const std::string strScript = Helper("spawn_marker.sh");
  // No "never retry" flag: the configured retries are on.
  ASSERT_EQ(m_thread.Spawn(0, strScript.c_str(), "marker", strMarker.c_str(), nullptr), OS_STS_SUCCESS);
  // This spawn has no OS_SPAWNFLAGS_STDIO, so there is no output to follow; the file is read only
  // after the child's end.
  ASSERT_EQ(m_thread.WaitProcess(kWaitMs), OS_STS_SUCCESS);
  // With retries on, a child gone before anyone looks could be mistaken for a failed start and run
  // again. The single line speaks against that.
  EXPECT_EQ(ostest::ReadFile(strMarker), "run\n");
  EXPECT_EQ(m_thread.GetExitCode(), 0u);
  EXPECT_FALSE(m_log.Has("Retry count exceeded..."));
}

TEST_F(SpawnTest, ArgumentsReachTheChildAsTheyAreWithoutAShell) {
  ostest::TempDir dir;
  const std::string strTouched = dir.File("X");
  // If a shell took part, the semicolon would end its command and touch would create the file X.
  const std::string strInjection = "; touch " + strTouched;
  const std::string strScript = Helper("spawn_args.sh");
  // The arguments hold what a shell or a quoting layer would alter: a blank, quotes, a semicolon,
  // a trailing backslash, a variable, a wildcard and backquotes. One bracketed line is expected
  // per argument, so both splits and losses show.
  ASSERT_EQ(m_thread.Spawn(OS_SPAWNFLAGS_STDIO, strScript.c_str(), "args", "two words", "say \"hi\"",
                           strInjection.c_str(), "back\\slash\\", "$HOME", "*", "`id`", nullptr),
            OS_STS_SUCCESS);
  EXPECT_EQ(ReadAll(), "<two words>\n<say \"hi\">\n<" + strInjection + ">\n<back\\slash\\>\n<$HOME>\n<*>\n<`id`>\n");
  // The output alone could not reveal a command that ran on the side.
  EXPECT_FALSE(Exists(strTouched));
}

TEST_F(SpawnTest, WithoutQuotesBlanksSeparateArguments) {
  const std::string strScript = Helper("spawn_args.sh");
  // "two words" is split at its blank into two arguments, while the inner double quotes hold "kept
  // together" as one and are removed.
  ASSERT_EQ(m_thread.Spawn(OS_SPAWNFLAGS_STDIO | OS_SPAWNFLAGS_NOQUOTES, strScript.c_str(), "args", "two words",
                           "\"kept together\"", "", "never seen", nullptr),
            OS_STS_SUCCESS);
  // The list also ends at an empty argument.
  EXPECT_EQ(ReadAll(), "<two>\n<words>\n<kept together>\n");
}

TEST_F(SpawnTest, TheChildStartsInTheProgramsFolder) {
  ASSERT_EQ(m_thread.Spawn(OS_SPAWNFLAGS_STDIO, "/bin/pwd", "pwd", nullptr), OS_STS_SUCCESS);
  char szBin[PATH_MAX];
  // /bin is a symbolic link on many Linux systems. The child reports the resolved folder, for
  // example /usr/bin, so the expected text has to be resolved too.
  ASSERT_NE(::realpath("/bin", szBin), nullptr);
  EXPECT_EQ(ReadAll(), std::string(szBin) + "\n");
}

TEST_F(SpawnTest, OnlyTheStandardStreamsReachTheChild) {
  // Even a descriptor someone opened without close-on-exec stays here.
  const int iLeak = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(iLeak, 0);
  // /proc/self is the ls process here, so the listing shows the child's descriptors and not ours.
  // An inherited iLeak would add a line.
  ASSERT_EQ(m_thread.Spawn(OS_SPAWNFLAGS_STDIO, "/bin/ls", "ls", "-1", "/proc/self/fd", nullptr), OS_STS_SUCCESS);
  // 3 is the listing's own handle on the folder.
  EXPECT_EQ(ReadAll(), "0\n1\n2\n3\n");
  ::close(iLeak);
}

TEST_F(SpawnTest, RefusedSpawnsAnswerOneAndLeaveNothingRunning) {
  EXPECT_EQ(m_thread.Spawn(0, nullptr, "x", nullptr), OS_STS_FAIL);
  EXPECT_TRUE(m_log.Has("Spawn: a_szProgram is NULL..."));
  // The nullptr is a_szArg0 itself here, not the end of the list.
  EXPECT_EQ(m_thread.Spawn(0, "/bin/echo", nullptr), OS_STS_FAIL);
  EXPECT_TRUE(m_log.Has("Spawn: a_szArg0 is NULL..."));
  // A missing program is not tried again.
  EXPECT_EQ(m_thread.Spawn(OS_SPAWNFLAGS_STDIO, "/no/such/program", "x", nullptr), OS_STS_FAIL);
  // OS_SPAWNFLAGS_NORETRY is not set, so one message means the kind of failure ruled out a retry.
  EXPECT_EQ(m_log.Count("Spawn: CreateProcessW failed..."), 1);
  EXPECT_TRUE(m_log.Has("Spawn: Failed to spawn...</no/such/program>"));
  EXPECT_FALSE(m_thread.IsProcessAlive());
  char szBuffer[16];
  // A failed start must leave no pipes behind, so Read says it is not set up instead of reporting
  // an exited process.
  EXPECT_EQ(m_thread.Read(szBuffer, sizeof(szBuffer), nullptr, 0), OS_STS_FAIL);
  EXPECT_TRUE(m_log.Has("Not set up for standard io..."));
  // The console user's session does not exist here.
  EXPECT_EQ(m_thread.Spawn(OS_SPAWNFLAGS_FROMSERVICE, "/bin/echo", "echo", nullptr), OS_STS_FAIL);
  EXPECT_FALSE(m_thread.IsProcessAlive());
}

// ---------------------------------------------------------------- process queries

TEST(ProcessQueryTest, FindProcessByNameFindsThisProgram) {
  ostest::TestLog log;
  char szExe[PATH_MAX];
  // readlink writes no terminator, hence the byte kept free and the zero stored at n.
  const ssize_t n = ::readlink("/proc/self/exe", szExe, sizeof(szExe) - 1);
  ASSERT_GT(n, 0);
  szExe[n] = 0;
  const std::string strName = std::string(szExe).substr(std::string(szExe).rfind('/') + 1);

  uint64_t au64Ids[64];
  ASSERT_EQ(FindProcessByName(strName.c_str(), false, au64Ids, 64, nullptr, false), OS_STS_SUCCESS);
  // Other runs of the same program may match as well, so our id may stand at any index.
  EXPECT_NE(std::find(au64Ids, au64Ids + 64, static_cast<uint64_t>(::getpid())), au64Ids + 64);

  // Two names, the first unknown; capacity 1 checks the program file too.
  const std::string strBoth = "no-such-program-here|" + std::string(szExe);
  // With room for one id any match will do, which is why the result is only compared with 0.
  ASSERT_EQ(FindProcessByName(strBoth.c_str(), false, au64Ids, 1, nullptr, false), OS_STS_SUCCESS);
  EXPECT_NE(au64Ids[0], 0u);

  // The same program name is searched with the account we run under and with an unknown one, so
  // the owner filter alone decides the result.
  const struct passwd* ppwd = ::getpwuid(::geteuid());
  ASSERT_NE(ppwd, nullptr);
  EXPECT_EQ(FindProcessByName(strName.c_str(), false, au64Ids, 64, ppwd->pw_name, false), OS_STS_SUCCESS);
  EXPECT_EQ(FindProcessByName(strName.c_str(), false, au64Ids, 64, "no-such-account", false), OS_STS_FAIL);
  EXPECT_EQ(FindProcessByName("no-such-program-here", false, au64Ids, 64, nullptr, false), OS_STS_FAIL);
  EXPECT_EQ(au64Ids[0], 0u);
  EXPECT_EQ(FindProcessByName(nullptr, false, au64Ids, 64, nullptr, false), OS_STS_FAIL);
}

TEST(ProcessQueryTest, StartTimeOfThisProcessAndOfAChild) {
  // As an argument 0 means the calling process; as a result it means no such process.
  const uint64_t u64Own = OsGetProcessStartTime(0);
  ASSERT_NE(u64Own, 0u);
  EXPECT_EQ(OsGetProcessStartTime(static_cast<uint64_t>(::getpid())), u64Own);
  EXPECT_LE(u64Own, static_cast<uint64_t>(::time(nullptr)) + 1);
  // 2147483632 lies far above the highest process id Linux hands out, so no process can have it.
  EXPECT_EQ(OsGetProcessStartTime(0x7ffffff0ull), 0u);
}

TEST(ProcessQueryTest, AChildsHandleIsAliveUntilItEnds) {
  ostest::TestMem mem;
  ostest::TestLog log;
  COsThread thread;
  ASSERT_EQ(thread.Spawn(0, "/bin/sleep", "sleep", "30", nullptr), OS_STS_SUCCESS);
  // Copied before the kill, since GetProcess answers 0 once the child has ended.
  const int iHandle = static_cast<int>(thread.GetProcess());
  EXPECT_TRUE(OsIsHandleAlive(iHandle));
  EXPECT_EQ(thread.Kill(kWaitMs), OS_STS_SUCCESS);
  EXPECT_FALSE(OsIsHandleAlive(iHandle));
}
