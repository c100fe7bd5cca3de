// The platform's process information, same-file check and poll.
#include "osp_procinfo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "osp_event.h"
#include "osp_fs.h"
#include "osp_mapping.h"
#include "test_files.h"

namespace {

// The mask can only be read by setting it, so it is put back at once. It belongs to the whole
// process: a file created by another thread between the two calls would get its mode unmasked.
mode_t CurrentUmask() {
  const mode_t mode = ::umask(0);
  ::umask(mode);
  return mode;
}

// Returns true on a match as well, and does not clear the flag for other processes, so a match
// seen early in the list is kept.
bool CollectOwnPid(uint64_t a_u64Pid, void* a_pvArg) {
  if (a_u64Pid == static_cast<uint64_t>(::getpid())) *static_cast<bool*>(a_pvArg) = true;
  return true;
}

struct MapLines {
  uintptr_t uAddress;
  int iLines;
  // Compared with a count that starts at 1, so -1 matches no line and the walk goes to the end,
  // while 2 ends it after the second line.
  int iStopAfter;
  size_t sizeLongest;
  bool bHolds;  // a line's range holds the address
};

bool OnMapLine(const char* a_szLine, void* a_pvArg) {
  MapLines* pmaplines = static_cast<MapLines*>(a_pvArg);
  ++pmaplines->iLines;
  if (std::strlen(a_szLine) > pmaplines->sizeLongest) pmaplines->sizeLongest = std::strlen(a_szLine);
  unsigned long long ullStart = 0, ullEnd = 0;
  // A line starts with its range in hex, and the end is the first address past it, hence the
  // strict comparison.
  if (std::sscanf(a_szLine, "%llx-%llx", &ullStart, &ullEnd) == 2 && pmaplines->uAddress >= ullStart &&
      pmaplines->uAddress < ullEnd) {
    pmaplines->bHolds = true;
  }
  // False ends the walk, and ProcessForEachMapLine still answers 0 then.
  return pmaplines->iLines != pmaplines->iStopAfter;
}

}  // namespace

TEST(PlatformProcInfo, OwnProcessIsListedNamedAndOwned) {
  bool bFound = false;
  ASSERT_EQ(0, osp::ProcessForEach(CollectOwnPid, &bFound));
  EXPECT_TRUE(bFound);

  char szName[64];
  // Process number 0 stands for the calling process, which the lookup by getpid() below confirms.
  ASSERT_EQ(0, osp::ProcessKernelName(0, szName, sizeof(szName)));
  EXPECT_STREQ("osp_procinfo_te", szName);  // cut at 15, no line end
  char szOwn[64];
  ASSERT_EQ(0, osp::ProcessKernelName(static_cast<uint64_t>(::getpid()), szOwn, sizeof(szOwn)));
  EXPECT_STREQ(szName, szOwn);

  char szLink[4096];
  ASSERT_EQ(0, osp::ProcessProgramLink(0, szLink, sizeof(szLink)));
  EXPECT_NE(nullptr, std::strstr(szLink, "osp_procinfo_test"));
  // Room for 7 characters and the terminator. A cut link still counts as success.
  char szCut[8];
  ASSERT_EQ(0, osp::ProcessProgramLink(0, szCut, sizeof(szCut)));
  EXPECT_EQ(std::string(szLink, 7), szCut);

  char szCommand[4096];
  ASSERT_EQ(0, osp::ProcessCommandLine(0, szCommand, sizeof(szCommand)));
  EXPECT_NE(nullptr, std::strstr(szCommand, "osp_procinfo_test"));

  uint32_t u32User = 0;
  ASSERT_EQ(0, osp::ProcessOwner(0, &u32User));
  EXPECT_EQ(static_cast<uint32_t>(::geteuid()), u32User);
}

TEST(PlatformProcInfo, StartTimeIsThisRunsStart) {
  uint64_t u64Start = 0;
  ASSERT_EQ(0, osp::ProcessStartTime(0, &u64Start));
  const uint64_t u64Now = static_cast<uint64_t>(std::time(nullptr));
  EXPECT_LE(u64Start, u64Now + 1);
  // Adding to the start instead of subtracting it from now keeps the unsigned values from wrapping
  // when the start is a second ahead.
  EXPECT_GE(u64Start + 600, u64Now);  // a test program runs minutes, not hours
  uint64_t u64Init = 0;
  ASSERT_EQ(0, osp::ProcessStartTime(1, &u64Init));
  // Process 1 is the first of its process namespace, so it cannot be younger than this one.
  EXPECT_LE(u64Init, u64Start);
  // Far above the highest process number Linux gives out, so there is no such process.
  EXPECT_NE(0, osp::ProcessStartTime(0x7ffffffe, &u64Start));
}

TEST(PlatformProcInfo, MapLinesAreCutToTheBufferAndStopWhenAsked) {
  // Static, so it lies in the program's mapped data for the whole run and some line's range must
  // hold it.
  static int s_iHere = 0;
  // Too short for a usual line: "7f1234567000-7f123456a000" alone has 25 characters and 23 fit, so
  // the end address loses two digits. That is why bHolds is checked only with the wide buffer.
  char szLine[24];
  MapLines maplines{reinterpret_cast<uintptr_t>(&s_iHere), 0, -1, 0, false};
  ASSERT_EQ(0, osp::ProcessForEachMapLine(0, szLine, sizeof(szLine), OnMapLine, &maplines));
  EXPECT_GT(maplines.iLines, 3);
  EXPECT_EQ(sizeof(szLine) - 1, maplines.sizeLongest);

  char szWide[4608];
  MapLines mapAll{reinterpret_cast<uintptr_t>(&s_iHere), 0, -1, 0, false};
  ASSERT_EQ(0, osp::ProcessForEachMapLine(0, szWide, sizeof(szWide), OnMapLine, &mapAll));
  EXPECT_TRUE(mapAll.bHolds);
  // Equal counts show that the rest of a cut line is dropped and not handed over as a further
  // line.
  EXPECT_EQ(maplines.iLines, mapAll.iLines);

  MapLines mapTwo{0, 0, 2, 0, false};
  ASSERT_EQ(0, osp::ProcessForEachMapLine(0, szWide, sizeof(szWide), OnMapLine, &mapTwo));
  EXPECT_EQ(2, mapTwo.iLines);
}

TEST(PlatformSameFile, ANameReplacedOrALinkIsAnotherFile) {
  ostest::TempDir dir;
  const std::string path = dir.File("record");
  int iFd = -1;
  ASSERT_EQ(0, osp::MapFileOpenRecord(path.c_str(), &iFd));
  struct stat st;
  ASSERT_EQ(0, ::fstat(iFd, &st));
  // The mode is subject to the umask here: with 022, 0660 becomes 0640.
  EXPECT_EQ(0660u & ~CurrentUmask(), st.st_mode & 0777u);
  EXPECT_EQ(0, osp::FsSameFile(iFd, path.c_str()));

  const std::string link = dir.File("link");
  ASSERT_EQ(0, ::symlink(path.c_str(), link.c_str()));
  EXPECT_EQ(ENOENT, osp::FsSameFile(iFd, link.c_str()));  // the link itself is looked at
  int iLinkFd = -1;
  EXPECT_EQ(ELOOP, osp::MapFileOpenRecord(link.c_str(), &iLinkFd));
  EXPECT_EQ(-1, iLinkFd);

  ostest::WriteFile(dir.File("other"), "x");
  // The rename puts another file under the name while iFd still refers to the old one. A different
  // file and a missing name both answer ENOENT.
  ASSERT_EQ(0, ::rename(dir.File("other").c_str(), path.c_str()));
  EXPECT_EQ(ENOENT, osp::FsSameFile(iFd, path.c_str()));
  ASSERT_EQ(0, ::unlink(path.c_str()));
  EXPECT_EQ(ENOENT, osp::FsSameFile(iFd, path.c_str()));
  osp::MapFileClose(iFd);
}

TEST(PlatformPoll, ReadinessAndOtherEventsAreTold) {
  int aiPipe[2];
  ASSERT_EQ(0, ::pipe2(aiPipe, O_CLOEXEC));
  // The last two fields start as the opposite of the answers checked below, so a Poll that left
  // them untouched would fail.
  osp::PollItem apollitem[2] = {{aiPipe[0], false, true, true}, {aiPipe[1], true, false, false}};
  int iCount = -1;
  ASSERT_EQ(0, osp::Poll(apollitem, 2, 0, &iCount));
  EXPECT_EQ(1, iCount);  // only the write end is ready
  EXPECT_FALSE(apollitem[0].bReady);
  EXPECT_FALSE(apollitem[0].bEvent);
  EXPECT_TRUE(apollitem[1].bReady);

  ASSERT_EQ(1, ::write(aiPipe[1], "x", 1));
  ASSERT_EQ(0, osp::Poll(apollitem, 1, 0, &iCount));
  EXPECT_TRUE(apollitem[0].bReady);
  char ch;
  // The byte is taken out so that the hang-up is all that is left to report.
  ASSERT_EQ(1, ::read(aiPipe[0], &ch, 1));

  // A closed writer is a hang-up: an event, though nothing can be read.
  ::close(aiPipe[1]);
  ASSERT_EQ(0, osp::Poll(apollitem, 1, 1000, &iCount));
  EXPECT_EQ(1, iCount);
  EXPECT_TRUE(apollitem[0].bEvent);
  bool bEvent = false;
  EXPECT_EQ(0, osp::PollOne(aiPipe[0], 0, &bEvent));
  EXPECT_TRUE(bEvent);
  ::close(aiPipe[0]);

  // So is a descriptor that is not open.
  EXPECT_EQ(0, osp::PollOne(aiPipe[0], 0, &bEvent));
  EXPECT_TRUE(bEvent);
  // One item more than a call takes is refused as a whole, not polled in part.
  osp::PollItem apollitemMany[17] = {};
  EXPECT_EQ(EINVAL, osp::Poll(apollitemMany, 17, 0, &iCount));
}
