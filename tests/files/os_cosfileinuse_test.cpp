/*
 * Checks FilesInUse against a second process that holds one data file open and has two copies of a
 * library loaded. The fixture makes the files in a temporary folder, StartPeer launches the
 * process and waits for its "ready" line, and Walk then fetches the records and keeps those with
 * the peer's process id. StartPeer has to come before Walk, since the files must be held by then.
 * The last two tests call FilesInUse directly, without a peer.
 */
#include "os_cosfileinuse.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "os_cosfile.h"
#include "os_cosmem.h"
#include "peer_process.h"
#include "test_files.h"
#include "test_log.h"

namespace {

// Holds the first argument open, loads the others as libraries, says so and
// waits until its input ends.
OS_TEST_PEER(holdfiles) {
  const int iFd = ::open(argv[1], O_RDONLY | O_CLOEXEC);
  if (iFd < 0) return 2;
  for (int i = 2; i < argc; ++i) {
    // The handle is dropped on purpose of the test: with no dlclose the library stays mapped until
    // the process ends.
    if (::dlopen(argv[i], RTLD_NOW | RTLD_LOCAL) == nullptr) return 3;
  }
  std::printf("ready\n");
  // Output to a pipe is buffered in full, so without the flush the line would stay here while the
  // read below blocks, and the test would wait for "ready".
  std::fflush(stdout);
  char ach[16];
  while (::read(0, ach, sizeof(ach)) > 0) {}
  ::close(iFd);
  return 0;
}

// The copies have to be separate files. The loader knows a loaded library by its device and inode,
// so two links to one file would be mapped once.
void CopyFile(const std::string& a_strFrom, const std::string& a_strTo) {
  ostest::WriteFile(a_strTo, ostest::ReadFile(a_strFrom));
}

class FilesInUseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_strData = m_dir.File("held.dat");
    m_strLibA = m_dir.File("fiu_a.so");
    m_strLibB = m_dir.File("fiu_b.so");
    ostest::WriteFile(m_strData, "data");
    CopyFile(FILEINUSE_LIBRARY, m_strLibA);
    CopyFile(FILEINUSE_LIBRARY, m_strLibB);
  }
  void StartPeer() {
    ASSERT_TRUE(m_peer.Start("holdfiles", {m_strData, m_strLibA, m_strLibB}));
    ASSERT_EQ("ready", m_peer.ReadLine());
  }
  // The records of the peer only: other test programs may run beside us.
  std::vector<OsFilesInUseEntry> Walk(std::vector<const char*> a_vecNames, bool a_bOneMatch) {
    // FilesInUse reads names up to a null pointer; the list is taken by value so that the end mark
    // can be added here.
    a_vecNames.push_back(nullptr);
    OsFilesInUseEntry* pentries = nullptr;
    EXPECT_EQ(OS_STS_SUCCESS, FilesInUse(a_vecNames.data(), &pentries, a_bOneMatch, false));
    std::vector<OsFilesInUseEntry> vec;
    if (pentries == nullptr) return vec;
    // An empty process name ends the records; the bound covers an array filled to its last place.
    for (int i = 0; i < OS_FILESINUSE_ENTRIES && pentries[i].szProcess[0] != 0; ++i) {
      if (pentries[i].u32ProcessId == uint32_t(m_peer.pid)) vec.push_back(pentries[i]);
    }
    OsMemFree(pentries, __FILE__, __LINE__, OS_LOG_MEM, true);
    return vec;
  }
  static const OsFilesInUseEntry* Find(const std::vector<OsFilesInUseEntry>& a_vec, const std::string& a_strPath) {
    for (const OsFilesInUseEntry& e : a_vec) {
      if (a_strPath == e.szPath) return &e;
    }
    return nullptr;
  }

  ostest::TestLog m_log;
  ostest::TestMem m_mem;
  ostest::TempDir m_dir;
  ostest::PeerProcess m_peer;
  std::string m_strData, m_strLibA, m_strLibB;
};

TEST_F(FilesInUseTest, FindsAnOpenFileAndALoadedLibraryOfAnotherProcess) {
  StartPeer();
  // The peer holds the second library too, so a count of two also shows that unasked files are
  // left out.
  const std::vector<OsFilesInUseEntry> vec = Walk({m_strData.c_str(), m_strLibA.c_str()}, false);
  ASSERT_EQ(2u, vec.size());
  for (const std::string& str : {m_strData, m_strLibA}) {
    SCOPED_TRACE(str);
    const OsFilesInUseEntry* pe = Find(vec, str);
    ASSERT_NE(nullptr, pe);
    EXPECT_STREQ(ostest::TestProgram(), pe->szProcess);
    EXPECT_EQ(1, pe->u8Exact);
    EXPECT_EQ(1, pe->u8File);
    EXPECT_EQ(0, pe->u8Session0);
    EXPECT_STREQ("", pe->szDescription);
  }
  // Sorted as whole records.
  EXPECT_LT(std::memcmp(&vec[0], &vec[1], sizeof(OsFilesInUseEntry)), 0);
}

TEST_F(FilesInUseTest, AFolderMatchesEverythingBelowItAsNotExact) {
  StartPeer();
  const std::vector<OsFilesInUseEntry> vec = Walk({m_dir.Path().c_str()}, false);
  ASSERT_EQ(3u, vec.size());
  for (const std::string& str : {m_strData, m_strLibA, m_strLibB}) {
    SCOPED_TRACE(str);
    const OsFilesInUseEntry* pe = Find(vec, str);
    ASSERT_NE(nullptr, pe);
    EXPECT_EQ(0, pe->u8Exact);
  }
}

TEST_F(FilesInUseTest, OneMatchPerProcessGivesOneLibrary) {
  StartPeer();
  EXPECT_EQ(2u, Walk({m_strLibA.c_str(), m_strLibB.c_str()}, false).size());
  EXPECT_EQ(1u, Walk({m_strLibA.c_str(), m_strLibB.c_str()}, true).size());
}

// Walk would not do here, because its filter drops records of this process, the very ones looked
// for.
TEST_F(FilesInUseTest, TheCallingProcessIsNeverReported) {
  COsFile osfile;
  ASSERT_EQ(OS_STS_SUCCESS, osfile.Open(m_strData.c_str(), OS_FILEOPEN_OPEN, OS_FILEACCESS_READ, OS_FILESHARE_READ));
  const char* aszNames[] = {m_strData.c_str(), nullptr};
  OsFilesInUseEntry* pentries = nullptr;
  ASSERT_EQ(OS_STS_SUCCESS, FilesInUse(aszNames, &pentries, false, false));
  ASSERT_NE(nullptr, pentries);
  for (int i = 0; i < OS_FILESINUSE_ENTRIES && pentries[i].szProcess[0] != 0; ++i) {
    EXPECT_NE(uint32_t(::getpid()), pentries[i].u32ProcessId);
  }
  OsMemFree(pentries, __FILE__, __LINE__, OS_LOG_MEM, true);
}

TEST_F(FilesInUseTest, EmptyListsAndNullArguments) {
  const char* aszEmpty[] = {nullptr};
  const char* aszBlank[] = {"", m_strData.c_str(), nullptr};  // ends at the empty name
  for (const char* const* psz : {aszEmpty, aszBlank}) {
    OsFilesInUseEntry* pentries = nullptr;
    ASSERT_EQ(OS_STS_SUCCESS, FilesInUse(psz, &pentries, false, false));
    ASSERT_NE(nullptr, pentries);
    // No names is a success with an allocated array whose first record is already the end mark, so
    // the caller still frees it.
    EXPECT_EQ(0, pentries[0].szProcess[0]);
    OsMemFree(pentries, __FILE__, __LINE__, OS_LOG_MEM, true);
  }
  OsFilesInUseEntry* pentries = nullptr;
  EXPECT_EQ(OS_STS_BADARG, FilesInUse(nullptr, &pentries, false, false));
  EXPECT_EQ(OS_STS_BADARG, FilesInUse(aszEmpty, nullptr, false, false));
}

}  // namespace
