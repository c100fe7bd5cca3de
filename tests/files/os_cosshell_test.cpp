/*
 * Checks the console, prompt, link, key, print, sound and copy calls by their status codes and by
 * what they leave behind. Console output is observed by swapping descriptor 2 for a pipe or
 * pseudo-terminal while a callable runs, and prompt input by swapping descriptor 0 for a prefilled
 * pipe. Both swaps affect the whole process, so each saved descriptor must be put back before the
 * results are compared. The file tests work on paths obtained from the fixture's temporary
 * directory.
 */
#include "os_cosshell.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "os_cosfile.h"
#include "test_files.h"
#include "test_log.h"

namespace {

// Runs the call with our standard error on a pipe or on a terminal (a
// pseudo-terminal in raw mode) and answers what came out there.
template <typename F>
std::string CaptureError(bool a_bTerminal, F a_f) {
  // The checks below are EXPECT, not ASSERT, because a fatal assertion can only return from a void
  // function.
  int iRead = -1, iWrite = -1;
  if (a_bTerminal) {
    iRead = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(iRead, 0);
    EXPECT_EQ(0, ::grantpt(iRead));
    EXPECT_EQ(0, ::unlockpt(iRead));
    iWrite = ::open(::ptsname(iRead), O_RDWR | O_NOCTTY | O_CLOEXEC);
    // Raw mode turns off output processing; otherwise a newline written here could be read back as
    // carriage return plus newline.
    termios tio;
    ::tcgetattr(iWrite, &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(iWrite, TCSANOW, &tio);
  } else {
    int aiPipe[2];
    EXPECT_EQ(0, ::pipe2(aiPipe, O_CLOEXEC));
    iRead = aiPipe[0];
    iWrite = aiPipe[1];
  }
  // Text already buffered must leave through the old descriptor, or it would show up in the
  // capture. The flush after the call likewise pushes the callable's own text out before
  // descriptor 2 is restored.
  std::fflush(stderr);
  const int iSaved = ::dup(2);
  ::dup2(iWrite, 2);
  // Nothing reads the other end until this returns, so the callable's output must fit in the pipe
  // or terminal buffer or it would block.
  a_f();
  std::fflush(stderr);
  ::dup2(iSaved, 2);
  ::close(iSaved);
  ::close(iWrite);
  // By now the write ends held here are closed, so a drained pipe reads as 0 and a drained
  // terminal as an error; both end the loop. Non-blocking mode keeps it from hanging if another
  // copy is still open.
  std::string str;
  ::fcntl(iRead, F_SETFL, O_NONBLOCK);
  char ach[256];
  ssize_t n;
  while ((n = ::read(iRead, ach, sizeof(ach))) > 0) str.append(ach, size_t(n));
  ::close(iRead);
  return str;
}

class ShellTest : public ::testing::Test {
 protected:
  // Members are built top to bottom and destroyed in reverse, so the log outlives the file object.
  ostest::TestLog m_log{0x5};
  ostest::TestMem m_mem;
  ostest::TempDir m_dir;
  COsFile m_osfile;
};

TEST_F(ShellTest, ColourCodesReachATerminalAndNeverAPipe) {
  struct Case {
    const char* szText;
    const char* szTerminal;
    const char* szPipe;
  } acase[] = {
      {"no codes at all", "no codes at all", "no codes at all"},
      {"\033[31mred\033[0m plain", "\033[31mred\033[0m plain", "red plain"},
      {"a\033[1m\033[44mbold on blue\033[0m", "a\033[1m\033[44mbold on blue\033[0m", "abold on blue"},
      // Not a colour code: the piece is written whole, without its ESC.
      {"\033[99mx", "[99mx", "[99mx"},
  };
  for (const Case& c : acase) {
    SCOPED_TRACE(c.szPipe);
    // The inner check tests the call's status while standard error is redirected, the outer one
    // the bytes that arrived.
    EXPECT_EQ(c.szTerminal, CaptureError(true, [&] { EXPECT_EQ(OS_STS_SUCCESS, m_osfile.ConsolePrint(c.szText)); }));
    EXPECT_EQ(c.szPipe, CaptureError(false, [&] { EXPECT_EQ(OS_STS_SUCCESS, m_osfile.ConsolePrint(c.szText)); }));
  }
}

TEST_F(ShellTest, PromptShowsItselfAndReadsOneLine) {
  int aiPipe[2];
  ASSERT_EQ(0, ::pipe2(aiPipe, O_CLOEXEC));
  // The 14 bytes are 11 for the first line and 3 for the second, newlines included. Closing the
  // write end gives a reader that goes too far an end of file instead of a wait.
  ASSERT_EQ(14, ::write(aiPipe[1], "yes please\nno\n", 14));
  ::close(aiPipe[1]);
  const int iSaved = ::dup(0);
  ::dup2(aiPipe[0], 0);
  // The old text makes an untouched buffer distinguishable from a filled one.
  char szAnswer[64] = "old";
  const std::string strShown =
      CaptureError(false, [&] { m_osfile.ConsolePrompt("\033[32m", "Go on?", szAnswer, sizeof(szAnswer)); });
  ::dup2(iSaved, 0);
  ::close(iSaved);
  ::close(aiPipe[0]);
  // The colour code is dropped because the capture is a pipe, and a space follows the prompt. The
  // answer ends before its newline, without the second line.
  EXPECT_EQ("Go on? ", strShown);
  EXPECT_STREQ("yes please", szAnswer);
}

TEST_F(ShellTest, DesktopServicesAnswerTheirFailure) {
  const std::string strTarget = m_dir.File("target.txt");
  ostest::WriteFile(strTarget, "t");
  const std::string strLink = m_dir.File("link");
  EXPECT_EQ(OS_STS_FILE_NOTFOUND, CreateLink(m_dir.File("missing").c_str(), strLink.c_str(), nullptr, nullptr, 0,
                                             nullptr, 0, 1, false, false));
  EXPECT_EQ(OS_STS_FAIL, CreateLink(strTarget.c_str(), strLink.c_str(), "d", nullptr, 0, nullptr, 0, 1, false, false));
  char szTarget[64];
  // Neither CreateLink call above left a link behind, so the lookup finds nothing.
  EXPECT_EQ(OS_STS_FILE_NOTFOUND, OsFileReadLink(strLink.c_str(), szTarget, sizeof(szTarget), nullptr, 0, nullptr, 0,
                                                 nullptr, nullptr, 0, nullptr, nullptr));
  EXPECT_EQ(OS_STS_BADARG, OsFileReadLink(strTarget.c_str(), nullptr, 0, nullptr, 0, nullptr, 0, nullptr, nullptr, 0,
                                          nullptr, nullptr));
  EXPECT_EQ(OS_STS_FAIL, OsFileSendKey(EOSFILEKEY(2), false, false, false));
  // A bad key and the valid one below both answer OS_STS_FAIL; only the log message tells the bad
  // one apart.
  EXPECT_TRUE(m_log.Has("a_eosFileKey is bad..."));
  EXPECT_EQ(OS_STS_FAIL, OsFileSendKey(OS_FILEKEY_F11, true, false, false));
  EXPECT_EQ(OS_STS_FAIL, OsFileRawPrint("printer", "x", 1));
  EXPECT_EQ(OS_STS_BADARG, m_osfile.PlaySound(nullptr));
  EXPECT_EQ(OS_STS_FAIL, m_osfile.PlaySound("ding.wav"));
  OsFileSoundStop();
}

TEST_F(ShellTest, ProtectedModeCopyIsThePlainCopy) {
  const std::string strFrom = m_dir.File("from.txt");
  const std::string strTo = m_dir.File("to.txt");
  ostest::WriteFile(strFrom, "content");
  EXPECT_EQ(OS_STS_BADARG, OsFileProtectedModeCopy(nullptr, strTo.c_str()));
  EXPECT_EQ(OS_STS_BADARG, OsFileProtectedModeCopy(strFrom.c_str(), nullptr));
  EXPECT_EQ(OS_STS_SUCCESS, OsFileProtectedModeCopy(strFrom.c_str(), strTo.c_str()));
  EXPECT_EQ("content", ostest::ReadFile(strTo));
  ostest::WriteFile(strFrom, "other");
  // The destination now exists, so the copy is refused. The changed source text would reveal an
  // overwrite in the last check.
  EXPECT_NE(OS_STS_SUCCESS, OsFileProtectedModeCopy(strFrom.c_str(), strTo.c_str()));
  EXPECT_EQ("content", ostest::ReadFile(strTo));
}

}  // namespace
