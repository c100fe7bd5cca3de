/*
 * Writes lines through g_poslog or a local COsLog, reads the file back and checks what arrived:
 * the fixed columns, the header block, the file chosen, and the effect of debug bits and filter
 * words. Parse splits a line into its fields, and Body first drops the lines that carry the " ###
 * " mark, so that a test sees its own. The last error belongs to the thread, while g_poslog, the
 * logging state and the environment are shared by the process. Tests that change the state
 * therefore put it back or run in a child process.
 */
#include "os_coslog.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "os_costhread.h"
// The thread's last error is set directly.
#include "osp_lasterror.h"
#include "test_files.h"
#include "test_log.h"

namespace {

using ostest::ScopedEnv;

// counter, hhmmssmmm, microseconds, base name, line, last error, thread, line state, letter, message
const std::regex kLine(
    R"(^(\d{5,}) (\d{2})(\d{2})(\d{2})(\d{3})(\d{3}) (.{32}) ( *-?\d+) ( *-?\d+) T(\d{4,}) S(\d+) V(.) (.*)$)");

// One log line taken apart. The counter starts at -1, a value Parse cannot store, since the
// pattern accepts just digits there.
struct Fields {
  int iCounter = -1;
  int iMsOfDay = 0;
  int iMicro = 0;
  std::string base;
  int iLine = 0;
  int iError = 0;
  unsigned long long ullThread = 0;
  int iState = 0;
  char chLevel = 0;
  std::string message;
};

// Returns false and leaves the fields untouched if the line does not have the fixed format, so
// callers assert on the result before reading them.
bool Parse(const std::string& a_line, Fields* a_pfields) {
  std::smatch m;
  if (!std::regex_match(a_line, m, kLine)) return false;
  a_pfields->iCounter = std::stoi(m[1]);
  // Turns the clock digits into milliseconds since midnight: 010203004 gives ((1 * 60 + 2) * 60 +
  // 3) * 1000 + 4 = 3723004.
  a_pfields->iMsOfDay = ((std::stoi(m[2]) * 60 + std::stoi(m[3])) * 60 + std::stoi(m[4])) * 1000 + std::stoi(m[5]);
  a_pfields->iMicro = std::stoi(m[6]);
  // The name keeps the blanks that pad it to 32 characters, so it is compared with a Pad32 text.
  a_pfields->base = m[7];
  // std::stoi skips the leading blanks of the right-aligned fields.
  a_pfields->iLine = std::stoi(m[8]);
  a_pfields->iError = std::stoi(m[9]);
  a_pfields->ullThread = std::stoull(m[10]);
  a_pfields->iState = std::stoi(m[11]);
  a_pfields->chLevel = m[12].str()[0];
  a_pfields->message = m[13];
  return true;
}

int MsOfDayNow() {
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tmNow;
  ::localtime_r(&ts.tv_sec, &tmNow);
  // The same unit and local time as Fields::iMsOfDay, cut down to whole milliseconds, so a line
  // written between two calls lies between their results.
  return ((tmNow.tm_hour * 60 + tmNow.tm_min) * 60 + tmNow.tm_sec) * 1000 + static_cast<int>(ts.tv_nsec / 1000000);
}

// Lines of the file that are not header lines.
std::vector<std::string> Body(const std::vector<std::string>& a_lines) {
  std::vector<std::string> body;
  for (const auto& line : a_lines) {
    // The header lines and "### OsServicesStart..." carry this mark. A test message containing it
    // would be dropped as well.
    if (line.find(" ### ") == std::string::npos) body.push_back(line);
  }
  return body;
}

// Adding 32 blanks and then cutting at 32 serves both cases: short names are padded and long ones
// shortened.
std::string Pad32(const std::string& a_text) { return (a_text + std::string(32, ' ')).substr(0, 32); }

}  // namespace

TEST(LogLine, EveryFieldOfTheFixedFormat) {
  ostest::TestLog testlog(0x4);
  // The time is taken before and after the lines, since their exact moment cannot be known.
  const int iBefore = MsOfDayNow();
  // Two lines further down is the first Print. The others get their numbers passed as iLine plus
  // 1, 2 and 3, so the loop can expect iLine + i wherever the calls stand.
  const int iLine = __LINE__ + 2;
  osp::SetLastError(1234);
  g_poslog->Print(__FILE__, iLine, OS_LOG_ERROR, "first %d", 1);
  // Writing a line makes system calls that could change the last error. Code that logs before it
  // checks an error depends on Print putting the value back.
  EXPECT_EQ(1234u, osp::GetLastError());  // the caller's last error survives
  g_poslog->Print(__FILE__, iLine + 1, OS_LOG_ALWAYS, "second");
  g_poslog->Print(__FILE__, iLine + 2, OS_LOG_LIFECYCLE, "third");
  g_poslog->Print(__FILE__, iLine + 3, OS_LOG_TRACE, "fourth");
  const int iAfter = MsOfDayNow();

  const std::string contents = testlog.Contents();
  ASSERT_GE(contents.size(), 2u);
  // Lines end in CR and LF, the last one included.
  EXPECT_EQ("\r\n", contents.substr(contents.size() - 2));
  const auto body = Body(testlog.Lines());
  ASSERT_EQ(4u, body.size());
  const char achLevels[] = {'E', 'A', 'P', '.'};
  const char* aszMessages[] = {"first 1", "second", "third", "fourth"};
  int iPrevious = -1;
  for (size_t i = 0; i < body.size(); ++i) {
    Fields fields;
    ASSERT_TRUE(Parse(body[i], &fields)) << body[i];
    if (iPrevious >= 0) {
      EXPECT_EQ(iPrevious + 1, fields.iCounter);
    }
    iPrevious = fields.iCounter;
    // If midnight falls between the two readings, the second is smaller and the range means
    // nothing.
    if (iBefore <= iAfter) {  // not across midnight
      EXPECT_GE(fields.iMsOfDay, iBefore);
      EXPECT_LE(fields.iMsOfDay, iAfter);
    }
    EXPECT_LT(fields.iMicro, 1000);
    EXPECT_EQ(Pad32("os_coslog_test"), fields.base);
    EXPECT_EQ(iLine + static_cast<int>(i), fields.iLine);
    EXPECT_EQ(OsGetCurrentThreadId(), fields.ullThread);
    EXPECT_EQ(9, fields.iState);
    EXPECT_EQ(achLevels[i], fields.chLevel);
    EXPECT_EQ(" T", body[i].substr(63, 2)) << "fixed columns: " << body[i];
    EXPECT_EQ(aszMessages[i], fields.message);
  }
  Fields first;
  ASSERT_TRUE(Parse(body[0], &first));
  EXPECT_EQ(1234, first.iError);
  Fields second;
  ASSERT_TRUE(Parse(body[1], &second));
  EXPECT_EQ(1234, second.iError);  // Print kept it for the next line too
}

TEST(LogLine, SourceBaseName) {
  // The name is what follows the last slash of either kind, in lower case, without its last
  // extension, and cut to 32 characters. A file under internal/ is printed as "os_" plus the part
  // before its first underscore, so cosmem_report_maps gives os_cosmem. Outside such a folder the
  // name stays as it is, even with an underscore at its end.
  struct Case {
    const char* szFile;
    const char* szBase;
  } const acases[] = {
      {"c:\\src\\os\\OS_CosFile.cpp", "os_cosfile"},
      {"/home/b/os/source/os_cosfile.cpp", "os_cosfile"},
      {"mixed/dir\\Name.Part.H", "name.part"},
      {"noextension", "noextension"},
      {"/a/very_long_source_file_name_beyond_thirty_two.cpp", "very_long_source_file_name_beyon"},
      // Internal files print as the public source of their component.
      {"/w/os/source/internal/core/cosmem_impl.cpp", "os_cosmem"},
      {"internal/cfg/coscfgdirs_set.cpp", "os_coscfgdirs"},
      {"internal/task/cossocket_shm.cpp", "os_cossocket"},
      {"internal/files/CosFileLib_Names.h", "os_cosfilelib"},
      {"internal/core/cosmem_report_maps.cpp", "os_cosmem"},
      {"os/source/os_cosfile_x.cpp", "os_cosfile_x"},
      {"cosmem.cpp", "cosmem"},
      {"cos_part.cpp", "cos_part"},
      {"cosmem_.cpp", "cosmem_"},
  };
  ostest::TestLog testlog(0x4);
  for (const auto& c : acases) g_poslog->Print(c.szFile, 7, OS_LOG_TRACE, "x");
  const auto body = Body(testlog.Lines());
  // Lines and cases are paired by index below, so the counts must agree first.
  ASSERT_EQ(std::size(acases), body.size());
  for (size_t i = 0; i < body.size(); ++i) {
    Fields fields;
    ASSERT_TRUE(Parse(body[i], &fields)) << body[i];
    EXPECT_EQ(Pad32(acases[i].szBase), fields.base) << acases[i].szFile;
  }
}

// Line number and last error have five columns each. The six and seven digits here push the rest
// of the line to the right and are not cut, while -5 is still padded to five.
TEST(LogLine, WideValuesGrowTheirFields) {
  ostest::TestLog testlog(0x1);
  osp::SetLastError(1234567);
  g_poslog->Print("f.cpp", 123456, OS_LOG_TRACE, "wide");
  g_poslog->Print("f.cpp", -5, OS_LOG_TRACE, "negative");
  const auto body = Body(testlog.Lines());
  ASSERT_EQ(2u, body.size());
  const std::string name = Pad32("f");
  EXPECT_NE(std::string::npos, body[0].find(" " + name + " 123456 1234567 T")) << body[0];
  EXPECT_NE(std::string::npos, body[1].find(" " + name + "    -5 1234567 T")) << body[1];
}

TEST(LogLine, MessageTooLongForTheBufferLeavesThePrefixAlone) {
  osp::SetLastError(0);
  ostest::TestLog testlog(0x4);
  // Two million characters exceed the line buffer. The message is left out as a whole, not
  // shortened, and the line after it must be unharmed.
  const std::string huge(2 * 1048576, 'x');
  g_poslog->Print(__FILE__, __LINE__, OS_LOG_TRACE, "%s", huge.c_str());
  g_poslog->Print(__FILE__, __LINE__, OS_LOG_TRACE, "after");
  const auto body = Body(testlog.Lines());
  ASSERT_EQ(2u, body.size());
  Fields fields;
  ASSERT_TRUE(Parse(body[0], &fields)) << body[0].substr(0, 200);
  EXPECT_EQ("", fields.message);
  ASSERT_TRUE(Parse(body[1], &fields));
  EXPECT_EQ("after", fields.message);
}

TEST(LogLine, ZeroFieldsSwitch) {
  // 0x24 is 0x4 with 0x20 added. The added bit prints counter, time and last error as zeros, so
  // that two logs can be compared. The error set to 55 proves that a value other than zero is
  // suppressed.
  ostest::TestLog testlog(0x24);
  osp::SetLastError(55);
  g_poslog->Print(__FILE__, 42, OS_LOG_TRACE, "a");
  g_poslog->Print(__FILE__, 43, OS_LOG_TRACE, "b");
  // Takes the whole file and not just Body, because the header lines must be zeroed as well.
  const auto lines = testlog.Lines();
  ASSERT_FALSE(lines.empty());
  for (const auto& line : lines) {
    Fields fields;
    ASSERT_TRUE(Parse(line, &fields)) << line;
    EXPECT_EQ(0, fields.iCounter);
    EXPECT_EQ(0, fields.iMsOfDay);
    EXPECT_EQ(0, fields.iError);
  }
  EXPECT_EQ(0u, lines.back().find("00000 000000000"));
}

TEST(LogHeader, BegunFileStartsWithTheHeaderBlock) {
  ostest::TestLog testlog(0x4, "os_coslog_test other");
  g_poslog->Print(__FILE__, __LINE__, OS_LOG_TRACE, "line");
  const auto lines = testlog.Lines();
  // Four header lines and the test's own. The header is written with the first line, and the
  // counter starts at 0 with it.
  ASSERT_EQ(5u, lines.size());
  for (int i = 0; i < 5; ++i) {
    Fields fields;
    ASSERT_TRUE(Parse(lines[i], &fields)) << lines[i];
    EXPECT_EQ(i, fields.iCounter);
    EXPECT_EQ('.', fields.chLevel);
  }
  // Times, process ids and memory sizes differ from run to run, so they are matched by their
  // shape. The debug value and the filter are compared literally.
  EXPECT_TRUE(std::regex_search(
      lines[0], std::regex(R"( ### \(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\) Debug=4 )"
                           R"(DebugFilter=<os_coslog_test other> Version=~17\.36\.0\.0 UseUsersFolder=0$)")))
      << lines[0];
  EXPECT_TRUE(std::regex_search(lines[1], std::regex(R"( ### systemInfo <arch:\d+ ps:\d+ pmask:0x[0-9a-f]{8} ncpu:\d+ )"
                                                     R"(.* stack:\d+ bits:proc-\d+/mach-\d+ .* pid:\d+ pmem:\d+/\d+ )"
                                                     R"(vmem:\d+/\d+ memload:\d+ .* integrity:undefined>$)")))
      << lines[1];
  EXPECT_TRUE(
      std::regex_search(lines[2], std::regex(R"( ### osInfo <Os:windows Major:\d+ Minor:\d+ Build:\d+/0x)"
                                             R"([0-9a-f]{8} Platform:\d+ Info:\[.*\] Raw:\d+\.\d+ Cooked:\d+\.\d+>$)")))
      << lines[2];
  EXPECT_TRUE(
      std::regex_search(lines[3], std::regex(R"( ### appInfo </.*os_coslog_test> cd=\(n/a\) versioninfo=\S+ )"
                                             R"(versioncfg=\(n/a\) versionresource=\(none\) versionsimple=\(none\)$)")))
      << lines[3];
}

TEST(LogReconfigure, SamePathKeepsTheFileOtherPathBeginsANewOne) {
  ostest::TestLog testlog(0x4);
  g_poslog->Print(__FILE__, __LINE__, OS_LOG_TRACE, "one");
  // Naming the file already in use continues it: the header is not written again, and the call
  // adds one "### OsServicesStart..." line.
  g_poslog->Reconfigure(testlog.Path().c_str(), 0x4, nullptr, nullptr);
  g_poslog->Print(__FILE__, __LINE__, OS_LOG_TRACE, "two");
  EXPECT_EQ(1, testlog.Count(" ### ("));
  EXPECT_EQ(1, testlog.Count("### OsServicesStart..."));
  EXPECT_EQ(1, testlog.Count("two"));

  ostest::TempDir dir;
  const std::string other = dir.File("other.log");
  g_poslog->Reconfigure(other.c_str(), 0x4, nullptr, nullptr);
  g_poslog->Print(__FILE__, __LINE__, OS_LOG_TRACE, "three");
  char szPath[512];
  g_poslog->GetPath(szPath, sizeof(szPath));
  EXPECT_EQ(other, szPath);
  EXPECT_EQ(0, testlog.Count("three"));
  const auto lines = ostest::SplitLines(ostest::ReadFile(other));
  ASSERT_EQ(6u, lines.size());  // header, "### OsServicesStart...", "three"
  Fields fields;
  ASSERT_TRUE(Parse(lines[0], &fields));
  EXPECT_EQ(0, fields.iCounter);
  EXPECT_NE(std::string::npos, lines[0].find(" ### ("));
  ASSERT_TRUE(Parse(lines[4], &fields));
  EXPECT_EQ(4, fields.iCounter);
  EXPECT_EQ("### OsServicesStart...", fields.message);
  EXPECT_EQ('P', fields.chLevel);
  ASSERT_TRUE(Parse(lines[5], &fields));
  EXPECT_EQ(5, fields.iCounter);
  EXPECT_EQ("three", fields.message);
}

TEST(LogReconfigure, SwitchBitsAreTakenOutAndStaySet) {
  // Of these bits, 0x100, 0x400, 0x2000 and 0x4000 are taken out of the debug value and kept as
  // separate switches. 0x200 stays in it.
  ostest::TestLog testlog(0x4 | 0x100 | 0x400 | 0x2000 | 0x4000 | 0x200);
  COsLog* plog = g_poslog;
  EXPECT_EQ(0x204u, plog->GetDebug());  // flush bit stays until the first line
  EXPECT_TRUE(plog->GetDebugAux());
  EXPECT_TRUE(plog->GetDebugExtra());
  EXPECT_TRUE(plog->GetDebugMdns());
  EXPECT_TRUE(plog->GetDebugUsbOverrun());
  EXPECT_FALSE(plog->GetDebugAlt());
  EXPECT_FALSE(plog->GetFlushAll());
  // The first line turns the flush bit into the GetFlushAll switch, and 0x204 becomes 0x200.
  plog->Print(__FILE__, __LINE__, OS_LOG_TRACE, "x");
  EXPECT_TRUE(plog->GetFlushAll());
  EXPECT_EQ(0x200u, plog->GetDebug());

  // A null path keeps the current file. The debug value is replaced, with 0x2 taken out as a
  // switch and 0x8 left, but the switches set earlier stay on.
  plog->Reconfigure(nullptr, 0x2 | 0x8, nullptr, nullptr);
  EXPECT_EQ(0x8u, plog->GetDebug());
  EXPECT_TRUE(plog->GetDebugAlt());
  EXPECT_TRUE(plog->GetDebugAux());  // never cleared
  EXPECT_TRUE(plog->GetDebugMdns());

  // The line state is passed by pointer, so that null can mean "no change". The value shows up in
  // the S field of the lines that follow.
  uint8_t u8State = 3;
  plog->Reconfigure(nullptr, 0x4, nullptr, &u8State);
  EXPECT_EQ(3, plog->GetLineState());
  EXPECT_EQ(3, plog->GetLineStateSet());
  plog->Print(__FILE__, __LINE__, OS_LOG_TRACE, "stated");
  Fields fields;
  ASSERT_TRUE(Parse(Body(testlog.Lines()).back(), &fields));
  EXPECT_EQ(3, fields.iState);
}

TEST(LogReconfigure, AtSignPathsTakeTheirFolderFromTheEnvironment) {
  ostest::TempDir dir;
  ScopedEnv env("OSTEST_LOGFOLDER", dir.Path().c_str());
  // The name between the two @ signs is an environment variable, and its value becomes the folder.
  // The constructor also adds the program's name and turns .txt into .log; Reconfigure below uses
  // the file name as given.
  COsLog log("n", "@OSTEST_LOGFOLDER@/mine.txt", 0, nullptr);
  char szPath[512];
  log.GetPath(szPath, sizeof(szPath));
  EXPECT_EQ(dir.Path() + "/mine_os_coslog_test.log", szPath);
  log.Reconfigure("@OSTEST_LOGFOLDER@/again.log", 0, nullptr, nullptr);
  log.GetPath(szPath, sizeof(szPath));
  EXPECT_EQ(dir.Path() + "/again.log", szPath);
  // A buffer that cannot hold the path is reported as a bad argument, so the caller can tell a
  // failure from a short path.
  EXPECT_EQ(OS_STS_BADARG, log.GetPathSts(szPath, 4));
  EXPECT_EQ(OS_STS_SUCCESS, log.GetPathSts(szPath, sizeof(szPath)));
  EXPECT_EQ(dir.Path() + "/again.log", szPath);
}

// The logging state "off for good" lasts for the process, so it is tried in
// a child.
TEST(LogState, NoLoggingWritesNothingEvenAfterReconfigure) {
  ostest::TempDir dir;
  const std::string path = dir.File("never.log");
  // The child inherits a copy of the process, so switching logging off there leaves the parent's
  // log working for the other tests.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setenv("QXR_NOLOGGING", "1", 1);
    // The variable is set before this object exists, so the object meets it from its first moment.
    COsLog log("never", path.c_str(), 0x4, nullptr);
    log.Print(__FILE__, __LINE__, OS_LOG_ERROR, "no");
    log.Reconfigure(path.c_str(), 0x4, nullptr, nullptr);
    log.Print(__FILE__, __LINE__, OS_LOG_ALWAYS, "no");
    // Asking for ON does not lift DISABLED. The child reports that through its exit code, because
    // a failed EXPECT in it would not reach the parent.
    OsLogSetState(OS_LOGSTATE_ON);
    log.Print(__FILE__, __LINE__, OS_LOG_ERROR, "no");
    ::_exit(OsLogGetState() == OS_LOGSTATE_DISABLED ? 0 : 1);
  }
  int iStatus = 0;
  ASSERT_EQ(pid, ::waitpid(pid, &iStatus, 0));
  ASSERT_TRUE(WIFEXITED(iStatus));
  EXPECT_EQ(0, WEXITSTATUS(iStatus));
  struct stat st;
  // Not even an empty file may be there: none of the lines, nor the Reconfigure, opened the path.
  EXPECT_NE(0, ::stat(path.c_str(), &st));
}

TEST(LogLevels, MaskAndSwitchesChooseTheLines) {
  // Without a selecting bit, trace lines pass. 0x10 lets through USB lines, 0x40 the memory kinds
  // and 0x800 lifecycle lines, and each shuts out plain traces. Errors and ALWAYS lines pass in
  // each of these cases. EXTRA needs 0x400, but 0x800 still keeps it out.
  struct Case {
    int32_t i32Debug;
    EOSLOGFLAG eoslogflag;
    bool bPrinted;
  } const acases[] = {
      {0, OS_LOG_ERROR, true},      {0, OS_LOG_ALWAYS, true},        {0, OS_LOG_TRACE, true},
      {0, OS_LOG_EXTRA, false},     {0x400, OS_LOG_EXTRA, true},     {0x14, OS_LOG_TRACE, false},
      {0x14, OS_LOG_USB, true},     {0x14, OS_LOG_ERROR, true},      {0x44, OS_LOG_TRACE, false},
      {0x44, OS_LOG_MEM, true},     {0x44, OS_LOG_MEMVIRTUAL, true}, {0x44, OS_LOG_MEMDSM | OS_LOG_MEM, true},
      {0x44, OS_LOG_ALWAYS, true},  {0x804, OS_LOG_TRACE, false},    {0x804, OS_LOG_LIFECYCLE, true},
      {0x804, OS_LOG_ALWAYS, true}, {0x804, OS_LOG_ERROR, true},     {0x804 | 0x400, OS_LOG_EXTRA, false},
  };
  for (const auto& c : acases) {
    ostest::TestLog testlog(c.i32Debug);
    g_poslog->SetAssert(0);
    g_poslog->Print(__FILE__, __LINE__, c.eoslogflag, "the line");
    // Streams the debug value and the flag in hex, the form in which the table gives them.
    EXPECT_EQ(c.bPrinted ? 1 : 0, testlog.Count("the line")) << std::hex << c.i32Debug << " " << c.eoslogflag;
  }
}

TEST(LogLevels, GuardedTraceFollowsGetDebug) {
  ostest::TestLog testlog(0);
  // With a debug value of 0 the OSTRACE macro drops the line, whereas OSLOG writes it. SetDebug
  // takes effect at the next call.
  OSTRACE(OS_LOG_TRACE, "guarded");
  OSLOG(OS_LOG_TRACE, "unguarded");
  g_poslog->SetDebug(0x4);
  OSTRACE(OS_LOG_TRACE, "guarded now");
  // Count looks for a part of a line, so "guarded" is also found inside "unguarded".
  EXPECT_EQ(2, testlog.Count("guarded"));  // "unguarded" and "guarded now"
  EXPECT_EQ(1, testlog.Count("unguarded"));
  EXPECT_EQ(1, testlog.Count("guarded now"));
}

TEST(LogLevels, AlwaysLinesEchoToStandardError) {
  // The echo needs a debug value other than 0 and an unset QXR_ASSERT; even "0" in the variable
  // stops it.
  struct Case {
    int32_t i32Debug;
    const char* szAssert;
    bool bEcho;
  } const acases[] = {{0x1, nullptr, true}, {0, nullptr, false}, {0x1, "1", false}, {0x1, "0", false}};
  for (const auto& c : acases) {
    // Set before the log is prepared, so the log starts under the value of the case.
    ScopedEnv env("QXR_ASSERT", c.szAssert);
    ostest::TestLog testlog(c.i32Debug);
    testing::internal::CaptureStderr();
    g_poslog->Print("some/file.cpp", 77, OS_LOG_ALWAYS, "assert %d", 5);
    g_poslog->Print("some/file.cpp", 78, OS_LOG_ERROR, "an error");
    const std::string err = testing::internal::GetCapturedStderr();
    // The echo shows the format text with its %d, while the file holds "assert 5". The error line
    // is not echoed.
    EXPECT_EQ(c.bEcho ? "<some/file.cpp> <77> <assert %d>\r\n" : "", err) << c.i32Debug;
    EXPECT_EQ(1, testlog.Count("assert 5"));
  }
}

TEST(LogFilter, WordsChooseSourcesButErrorsAlwaysPass) {
  // A plain word admits the sources whose name contains it, and ~ shuts out those that match. With
  // both, the exclusion wins: os_cosfile_x contains "cosfile" but is stopped by "~cosfile_x". Case
  // does not matter, and words such as wire, Xml and TWAIN stand for groups of source names.
  // Errors pass any of these filters, ALWAYS lines do not.
  struct Case {
    const char* szFilter;
    bool bReconfigure;
    const char* szFile;
    EOSLOGFLAG eoslogflag;
    bool bPrinted;
  } const acases[] = {
      {"~os_coslnk", false, "os/source/os_coslnk.cpp", OS_LOG_TRACE, false},
      {"~os_coslnk", false, "os/source/os_coslnk.cpp", OS_LOG_ERROR, true},
      {"~os_coslnk", false, "os/source/os_cosfile.cpp", OS_LOG_TRACE, true},
      {"os_cossocket", false, "os/source/os_cossocket.cpp", OS_LOG_TRACE, true},
      {"os_cossocket", false, "os/source/os_cosfile.cpp", OS_LOG_TRACE, false},
      {"os_cossocket", false, "os/source/os_cosfile.cpp", OS_LOG_ALWAYS, false},
      {"os_cossocket", false, "os/source/os_cosfile.cpp", OS_LOG_ERROR, true},
      {"cosfile ~cosfile_x", false, "a/os_cosfile_x.cpp", OS_LOG_TRACE, false},
      {"wire Xml", true, "src/qxrprot_link.cpp", OS_LOG_TRACE, true},
      {"wire Xml", true, "src/IMG_CImgVexil.cpp", OS_LOG_TRACE, true},
      {"wire Xml", true, "src/other.cpp", OS_LOG_TRACE, false},
      {"TWAIN", true, "x/db_cdbdatum.cpp", OS_LOG_TRACE, true},
      {"OS_COSFILE", true, "x/os_cosfile.cpp", OS_LOG_TRACE, true},
  };
  for (const auto& c : acases) {
    ostest::TestLog testlog(0x4, c.bReconfigure ? nullptr : c.szFilter);
    // The null path keeps the file of TestLog, so that just the filter changes.
    if (c.bReconfigure) g_poslog->Reconfigure(nullptr, 0x4, c.szFilter, nullptr);
    g_poslog->SetAssert(0);
    g_poslog->Print(c.szFile, 1, c.eoslogflag, "filtered line");
    EXPECT_EQ(c.bPrinted ? 1 : 0, testlog.Count("filtered line")) << c.szFilter << " " << c.szFile;
  }
}

TEST(LogFilter, LinesOfInternalFilesAreSelectedByTheirComponentsWord) {
  struct Case {
    const char* szFilter;
    bool bPrinted;
  } const acases[] = {
      {"os_cosmem", true},
      {"os_cosfile os_cosmem", true},
      {"~os_cosmem", false},
      {"os_cosfile", false},
  };
  for (const auto& c : acases) {
    ostest::TestLog testlog(0x4, c.szFilter);
    g_poslog->SetAssert(0);
    {
      // The inner block ends the memory manager before the log is read.
      ostest::TestMem mem;
      mem.Mem()->GlobalsCreate();
      // The first use of the name must succeed, so that the second is refused as a duplicate.
      ASSERT_TRUE(mem.Mem()->GlobalSet("twice", 1, nullptr));
      // Refused and logged by the memory manager's internal file.
      EXPECT_FALSE(mem.Mem()->GlobalSet("twice", 2, nullptr));
    }
    const std::string message = "duplicate global name...<twice>";
    ASSERT_EQ(c.bPrinted ? 1 : 0, testlog.Count(message)) << c.szFilter;
    if (!c.bPrinted) continue;
    for (const auto& line : Body(testlog.Lines())) {
      if (line.find(message) == std::string::npos) continue;
      Fields fields;
      ASSERT_TRUE(Parse(line, &fields)) << line;
      // The name printed is the word that selects the line, so a reader can copy it from the log
      // into the filter.
      EXPECT_EQ(Pad32("os_cosmem"), fields.base) << line;
      // The line must be of the ALWAYS kind for the excluded cases to work, since an error would
      // pass the filter.
      EXPECT_EQ('A', fields.chLevel);
    }
  }
}

TEST(LogFilter, AliasesAreExpandedInTheHeader) {
  ostest::TestLog testlog(0x4);
  // Tabs and repeated blanks separate words like a single blank. The header shows the list in
  // lower case with the two aliases replaced by four source names, while "Other", which is no
  // alias, stays one word.
  g_poslog->Reconfigure(testlog.Path().c_str(), 0x4, "wire\tXml  Other", nullptr);
  // The line comes from a source the filter lets through, so it is written and not filtered out.
  g_poslog->Print("qxrhal.cpp", 1, OS_LOG_TRACE, "x");
  EXPECT_EQ(1, testlog.Count("DebugFilter=<qxrhal qxrprot twn_ctwngui img_cimgvexil other>"));
}

TEST(LogFile, MissingFolderDropsLinesUntilItExists) {
  ostest::TempDir dir;
  const std::string folder = dir.File("later");
  const std::string path = folder + "/x.log";
  COsLog log("x", path.c_str(), 0x4, nullptr);
  // No folder, no line: the call gives no error, and the text is not kept for later.
  log.Print(__FILE__, __LINE__, OS_LOG_ERROR, "dropped");
  struct stat st;
  EXPECT_NE(0, ::stat(folder.c_str(), &st));  // the log does not create it
  ASSERT_EQ(0, ::mkdir(folder.c_str(), 0700));
  // The path is tried again, so logging starts once the folder exists. The header then comes with
  // the first line that reaches the file.
  log.Print(__FILE__, __LINE__, OS_LOG_ERROR, "kept");
  const std::string contents = ostest::ReadFile(path);
  EXPECT_EQ(std::string::npos, contents.find("dropped"));
  EXPECT_NE(std::string::npos, contents.find("kept"));
  EXPECT_NE(std::string::npos, contents.find(" ### ("));
}

TEST(LogFile, RemovedOrReplacedFileIsReopened) {
  ostest::TestLog testlog(0x4);
  g_poslog->Print(__FILE__, __LINE__, OS_LOG_TRACE, "before");
  // Removing the name does not close the open file. Without another look at the path, further
  // lines would go into a file that nobody can open.
  ASSERT_EQ(0, ::unlink(testlog.Path().c_str()));
  // The path is looked up again at most every 50 ms.
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  g_poslog->Print(__FILE__, __LINE__, OS_LOG_TRACE, "after removal");
  EXPECT_EQ(1, testlog.Count("after removal"));
  const std::string other = testlog.Path() + ".new";
  {
    FILE* pfile = std::fopen(other.c_str(), "w");
    ASSERT_NE(nullptr, pfile);
    std::fclose(pfile);
  }
  // Puts a different, empty file under the same name. The path exists throughout, so the log has
  // to notice that it is no longer the file it has open.
  ASSERT_EQ(0, ::rename(other.c_str(), testlog.Path().c_str()));
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  g_poslog->Print(__FILE__, __LINE__, OS_LOG_TRACE, "after replacement");
  EXPECT_EQ(1, testlog.Count("after replacement"));
  // The file opened in its place gets just the new line; the header is not repeated.
  EXPECT_EQ(1u, testlog.Lines().size());

  // Renamed away: the lines written meanwhile are kept in the renamed file,
  // and the log comes back to its path.
  const std::string moved = testlog.Path() + ".1";
  ASSERT_EQ(0, ::rename(testlog.Path().c_str(), moved.c_str()));
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  g_poslog->Print(__FILE__, __LINE__, OS_LOG_TRACE, "after rename");
  EXPECT_EQ(1, testlog.Count("after rename"));
  // After the interval, new lines belong at the original path and not in the renamed file.
  EXPECT_EQ(std::string::npos, ostest::ReadFile(moved).find("after rename"));
}

TEST(LogFile, UnwritableTargetMovesToTheFallbackInTheUsersDataFolder) {
  ostest::TempDir dir;
  const std::string target = dir.File("target.log");
  ASSERT_EQ(0, ::mkdir(target.c_str(), 0700));  // a folder cannot be opened as the file
  const std::string data = dir.File("data");
  // The folder named here does not exist yet. The log creates it for the fallback, which it does
  // not do for the folder of its normal path.
  ScopedEnv env("XDG_DATA_HOME", data.c_str());
  COsLog log("fallbackname", target.c_str(), 0x4, nullptr);
  log.Print(__FILE__, __LINE__, OS_LOG_TRACE, "to the fallback");
  // The fallback file takes its name from the first constructor argument, not from the target's
  // path.
  const std::string fallback = data + "/fallbackname.log";
  EXPECT_EQ(1, static_cast<int>(ostest::ReadFile(fallback).find("to the fallback") != std::string::npos));
  char szPath[512];
  log.GetPath(szPath, sizeof(szPath));
  // From now on GetPath answers the fallback, so callers can find the lines, and logging stays ON.
  EXPECT_EQ(fallback, szPath);
  EXPECT_EQ(OS_LOGSTATE_ON, OsLogGetState());
}

TEST(LogFile, FallbackRefusesASymbolicLink) {
  ostest::TempDir dir;
  const std::string target = dir.File("target.log");
  ASSERT_EQ(0, ::mkdir(target.c_str(), 0700));
  ScopedEnv env("XDG_DATA_HOME", dir.Path().c_str());
  const std::string victim = dir.File("victim");
  // The link sits where the fallback file would go and points to a name that does not exist.
  // Opening through it would create that file, which the stat below rules out.
  ASSERT_EQ(0, ::symlink(victim.c_str(), dir.File("linked.log").c_str()));
  {
    COsLog log("linked", target.c_str(), 0x4, nullptr);
    log.Print(__FILE__, __LINE__, OS_LOG_TRACE, "nowhere");
    // With neither the target nor the fallback usable, logging goes OFF. This state can be set
    // back to ON, unlike DISABLED.
    EXPECT_EQ(OS_LOGSTATE_OFF, OsLogGetState());
  }
  struct stat st;
  EXPECT_NE(0, ::stat(victim.c_str(), &st));
  // The state is shared by the process, so leaving it OFF would silence the tests that follow.
  OsLogSetState(OS_LOGSTATE_ON);
}

TEST(LogThreads, ConcurrentLinesArePresentOnceAndIntact) {
  ostest::TestLog testlog(0x1);
  constexpr int kThreads = 8;
  constexpr int kLines = 400;
  std::vector<std::thread> threads;
  // Holds the threads until all eight exist. They then compete for the log, and none can end early
  // and hand its thread id to a later one, which would upset the count of ids.
  std::atomic<bool> bGo{false};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &bGo] {
      while (!bGo.load()) std::this_thread::yield();
      for (int i = 0; i < kLines; ++i) g_poslog->Print(__FILE__, __LINE__, OS_LOG_TRACE, "thr %d line %d end", t, i);
    });
  }
  bGo = true;
  for (auto& th : threads) th.join();
  const auto lines = testlog.Lines();
  std::set<std::string> seen;
  std::set<int> counters;
  std::map<unsigned long long, int> perThread;
  for (const auto& line : lines) {
    Fields fields;
    ASSERT_TRUE(Parse(line, &fields)) << line;
    // insert answers false in second for a value already present, so a counter used twice shows at
    // the line concerned.
    EXPECT_TRUE(counters.insert(fields.iCounter).second) << line;
    // Header lines take part in the counter check above but have no thread message to examine.
    if (line.find(" ### ") != std::string::npos) continue;
    EXPECT_TRUE(std::regex_match(fields.message, std::regex(R"(thr \d line \d+ end)"))) << line;
    EXPECT_TRUE(seen.insert(fields.message).second) << line;
    ++perThread[fields.ullThread];
  }
  // 8 * 400 = 3200 different messages: none was lost, and the check in the loop rules out doubles.
  EXPECT_EQ(static_cast<size_t>(kThreads * kLines), seen.size());
  EXPECT_EQ(static_cast<size_t>(kThreads), perThread.size());
  EXPECT_EQ(0, *counters.begin());
  // The counters are distinct and start at 0, so if the highest is one less than the number of
  // lines, none was skipped.
  EXPECT_EQ(static_cast<int>(lines.size()) - 1, *counters.rbegin());  // no gaps
}

TEST(LogThreads, SlotsOfEndedThreadsAreReused) {
  ostest::TestLog testlog(0x4);
  for (int t = 0; t < 100; ++t) {
    // Each thread is joined before the next starts, so at most one of them needs a slot at a time.
    // The period in the text keeps "short-lived 1." from also matching 10 to 19.
    std::thread([t] { g_poslog->Print(__FILE__, __LINE__, OS_LOG_TRACE, "short-lived %d.", t); }).join();
  }
  for (int t = 0; t < 100; ++t) EXPECT_EQ(1, testlog.Count("short-lived " + std::to_string(t) + ".")) << t;
}

TEST(LogRecursion, WhatTheLogCallsDoesNotLogBackIntoIt) {
  // The debug folder is created from inside Print, and creating a folder
  // traces through g_poslog.
  ostest::TempDir dir;
  // Two levels that do not exist yet, so that writing the first line has to create folders.
  const std::string debugdir = dir.File("debug/deeper");
  ScopedEnv env("QXR_DEBUGDIR", debugdir.c_str());
  ostest::TestLog testlog(0x4);
  g_poslog->Print(__FILE__, __LINE__, OS_LOG_TRACE, "into the debug folder");
  char szPath[512];
  g_poslog->GetPath(szPath, sizeof(szPath));
  // The variable takes the log away from the path TestLog gave it, so the file is read through the
  // path the log reports. Its name is 17 digits.
  ASSERT_EQ(0u, std::string(szPath).find(debugdir + "/"));
  EXPECT_TRUE(std::regex_match(std::string(szPath), std::regex(".*/\\d{17}\\.log")));
  const auto lines = ostest::SplitLines(ostest::ReadFile(szPath));
  // Four header lines and the test's own. A trace written from inside Print while it created the
  // folder would show up as an additional line.
  ASSERT_EQ(5u, lines.size());
  EXPECT_NE(std::string::npos, lines[4].find("into the debug folder"));
  for (const auto& line : lines) EXPECT_EQ(std::string::npos, line.find("Creating directory")) << line;
}

TEST(LogProcess, StackAndMemoryFigures) {
  EXPECT_GT(OsLogGetStackUse(), 16u * 1024u);
  ostest::TestLog testlog(0x4);
  OsLogProcessMemory();
  EXPECT_EQ(1, testlog.Count("mem>>> pagefaults:"));
}

TEST(LogProcess, LogFormattingFailsToStandardError) {
  char szSmall[8];
  testing::internal::CaptureStderr();
  // A result too long for the buffer gives -1 and leaves it empty, not cut. The return value is
  // otherwise the length without the terminator.
  EXPECT_EQ(-1, LogSStrPrintf(szSmall, sizeof(szSmall), "%s", "far too long"));
  EXPECT_EQ("", std::string(szSmall));
  EXPECT_EQ(3, LogSStrPrintf(szSmall, sizeof(szSmall), "abc"));
  // The result is the length of the whole text, 3 + 2 = 5, not of the part added.
  EXPECT_EQ(5, LogSStrCatf(szSmall, sizeof(szSmall), "%d", 12));
  EXPECT_EQ("abc12", std::string(szSmall));
  // 5 + 3 = 8 characters would fill the buffer and leave no room for the terminator.
  EXPECT_EQ(-1, LogSStrCatf(szSmall, sizeof(szSmall), "%s", "xyz"));
  const std::string err = testing::internal::GetCapturedStderr();
  // The complaint quotes the format, not the text that did not fit, and goes to standard error
  // instead of the log.
  EXPECT_NE(std::string::npos, err.find("LogSStrPrintf failed...<%s>"));
  EXPECT_NE(std::string::npos, err.find("LogSStrCatf failed...<%s>"));
}
