/*
 * Checks the path-text functions and the file-system functions against real files and folders. The
 * text tests run small tables of input and expected output through fixed char buffers, each with a
 * second look at null, empty or overlong input. The tree tests start from FileTree, which builds a
 * small known tree before each test, or from LinkedTree, which adds links leading out of it.
 * Results are read back with lstat, so a link is seen as a link and not as its target. Copy tests
 * steer the copy through callbacks whose state travels in pvUser. Process-wide state is handled
 * apart: the trace file is named during static initialisation, and TMPDIR and the current folder
 * are put back after use.
 */
#include "os_cosfileops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_files.h"
#include "test_log.h"

TEST(PathText, NormalizeCollapsesRunsOfMixedSeparators) {
  struct Case {
    const char* szIn;
    const char* szOut;
  } const acases[] = {
      {"a//b\\\\c/\\d", "a/b/c/d"},
      {"\\\\server\\share//x", "//server/share/x"},  // a network path keeps its two leading separators
      {"\\\\", "\\\\"},
      {"//x//y", "//x/y"},  // the same path normalised once already
      {"/plain/path", "/plain/path"},
      {"trailing\\", "trailing/"},
  };
  for (const auto& c : acases) {
    char sz[64];
    std::snprintf(sz, sizeof(sz), "%s", c.szIn);
    // The return value is the length of the text as it came in, not of the result: "a//b\\c/\d"
    // has 10 characters and answers 10, although "a/b/c/d" has only 7. A caller that needs the new
    // length must measure it.
    EXPECT_EQ(std::string(c.szIn).size(), OsFilePathNormalize(sz, '/')) << c.szIn;
    EXPECT_STREQ(c.szOut, sz) << c.szIn;
  }
  EXPECT_EQ(0u, OsFilePathNormalize(nullptr, '/'));
  // An empty string needs a buffer of just its terminator; nothing before or after it may be
  // touched.
  char szEmpty[1] = {0};
  EXPECT_EQ(0u, OsFilePathNormalize(szEmpty, '/'));
}

// A network path \\server\share becomes "//server/share"; every reader
// normalises what it gets again, so the pair must survive a second pass too.
TEST(PathText, NetworkPathKeepsItsLeadingPairThroughEveryReader) {
  struct Case {
    const char* szIn;
    char chSeparator;
    const char* szOut;
  } const acases[] = {
      {"\\\\server\\share\\x", '/', "//server/share/x"},
      {"//server/share/x", '/', "//server/share/x"},
      {"\\/server", '/', "//server"},
      {"//server//share", '\\', "\\\\server\\share"},
      {"\\\\server\\share", '\\', "\\\\server\\share"},
      {"\\\\\\server", '/', "/server"},  // three are no network path
      {"///", '/', "/"},
      {"//", '/', "/"},  // the root stays the root
      {"\\\\", '/', "\\\\"},
  };
  // Each row runs twice on the same buffer, because a result that changed on a second pass would
  // depend on how many readers the path went through.
  for (const auto& c : acases) {
    char sz[64];
    std::snprintf(sz, sizeof(sz), "%s", c.szIn);
    OsFilePathNormalize(sz, c.chSeparator);
    EXPECT_STREQ(c.szOut, sz) << c.szIn;
    OsFilePathNormalize(sz, c.chSeparator);
    EXPECT_STREQ(c.szOut, sz) << c.szIn << " normalised twice";
  }

  // From here the same pair goes through the functions that normalise inside: copy, append, split
  // and strip.
  char sz[64];
  ASSERT_EQ(OS_STS_SUCCESS, OsFilePathCopy(sz, sizeof(sz), "\\\\server\\share\\"));
  EXPECT_STREQ("//server/share/", sz);
  ASSERT_EQ(OS_STS_SUCCESS, PathAppend(sz, sizeof(sz), "dir\\file.txt"));
  EXPECT_STREQ("//server/share/dir/file.txt", sz);
  uint32_t u32Folder = 0;
  char* szName = nullptr;
  OsFilePathSplit(sz, &u32Folder, &szName);
  // The folder length is the index of the last separator: "//server/share/dir" is 2 + 6 + 1 + 5 +
  // 1 + 3 = 18 characters, so sz[18] is the separator before "file.txt".
  EXPECT_EQ(18u, u32Folder);
  EXPECT_STREQ("file.txt", szName);
  std::snprintf(sz, sizeof(sz), "%s", "\\\\server\\share\\");
  OsFilePathStripTrailingSeparator(sz);
  EXPECT_STREQ("//server/share", sz);

  // Joining the root and a name makes no network path of it.
  struct Join {
    const char* szPath;
    const char* szPart;
    const char* szOut;
  } const ajoins[] = {{"/", "c", "/c"}, {"", "/c", "/c"}, {"\\", "c", "/c"}, {"\\\\server", "c", "//server/c"}};
  // Appending puts a separator between the parts before or while it normalises. For "/" and "c" a
  // plain join would give "//c", which reads as a network path, so the root's own separator has to
  // serve as the joint.
  for (const auto& j : ajoins) {
    std::snprintf(sz, sizeof(sz), "%s", j.szPath);
    ASSERT_EQ(OS_STS_SUCCESS, PathAppend(sz, sizeof(sz), j.szPart));
    EXPECT_STREQ(j.szOut, sz) << j.szPath << " + " << j.szPart;
  }
  OsFileInfo osfileinfo;
  ASSERT_EQ(OS_STS_SUCCESS, OsFileFindFirst("/*", &osfileinfo));
  do {
    EXPECT_NE('/', osfileinfo.szFullPath[1]) << osfileinfo.szFullPath;
  } while (OsFileFindNext(&osfileinfo) == OS_STS_SUCCESS);
}

// A refused folder is refused however its leading separators are written
// (checked only: nothing is deleted whatever the answer).
TEST(FileSystem, DeleteTreeRefusesRootFoldersWrittenWithALeadingPair) {
  // The flag true in the calls below asks for the verdict only. The three spellings mix both
  // separators in the leading pair, and all must come down to the top-level folder "/opt".
  ostest::TestMem testmem;
  for (const char* sz : {"\\\\opt", "//opt", "\\/opt/"}) {
    EXPECT_EQ(OS_STS_FILE_ACCESSDENIED, OsFileDeleteTree(sz, true)) << sz;
  }
}

// Covers the joint in its four forms: no separator, one on both sides, backslashes on both sides,
// and an empty path, which turns the part into a name under the root.
TEST(PathText, AppendJoinsWithOneSeparator) {
  struct Case {
    const char* szPath;
    const char* szPart;
    const char* szOut;
  } const acases[] = {
      {"/a/b", "c.txt", "/a/b/c.txt"}, {"/a/b/", "/c.txt", "/a/b/c.txt"}, {"a\\b\\", "\\c", "a/b/c"}, {"", "c", "/c"},
      {"/a", "c:\\x\\y", "/a/x/y"},  // the drive letter goes
  };
  // The log is opened before the loop because the drive-letter message is written by the last row
  // and looked up only afterwards.
  ostest::TestLog testlog(0x4);
  for (const auto& c : acases) {
    char sz[64];
    std::snprintf(sz, sizeof(sz), "%s", c.szPath);
    EXPECT_EQ(OS_STS_SUCCESS, PathAppend(sz, sizeof(sz), c.szPart));
    EXPECT_STREQ(c.szOut, sz) << c.szPath << " + " << c.szPart;
  }
  EXPECT_TRUE(testlog.Has("PathAppend stripping drive letter...<c:\\x\\y>"));
  // "/abc", a separator and "toolong" make 4 + 1 + 7 = 12 characters plus the terminator, which 8
  // bytes cannot hold. A failed append empties the buffer instead of leaving the old path or a cut
  // one, so a caller that ignores the status does not go on with a wrong path.
  char szSmall[8] = "/abc";
  EXPECT_NE(OS_STS_SUCCESS, PathAppend(szSmall, sizeof(szSmall), "toolong"));
  EXPECT_STREQ("", szSmall);
}

TEST(PathText, CopyNormalisesAndRefusesWhatDoesNotFit) {
  ostest::TestLog testlog(0);
  // The 16 bytes hold the first input easily, while the second has 24 characters. As with append,
  // the refused copy leaves an empty string, and the log line names the buffer size and the text.
  char sz[16];
  EXPECT_EQ(OS_STS_SUCCESS, OsFilePathCopy(sz, sizeof(sz), "a\\\\b//c"));
  EXPECT_STREQ("a/b/c", sz);
  EXPECT_NE(OS_STS_SUCCESS, OsFilePathCopy(sz, sizeof(sz), "/a/path/that/is/too/long"));
  EXPECT_STREQ("", sz);
  EXPECT_TRUE(testlog.Has("buffer overflow...16 </a/path/that/is/too/long>"));
  EXPECT_NE(OS_STS_SUCCESS, OsFilePathCopy(nullptr, 4, "x"));
  EXPECT_TRUE(testlog.Has("null argument..."));
}

// The folder length counts the characters before the last separator, and the name points just
// behind it. So "/a/b\c.log" gives 4 and "c.log", while "/c.log" gives 0, the same as a name
// without any folder: the number alone does not tell the root from no folder.
TEST(PathText, SplitFindsFolderAndName) {
  struct Case {
    const char* szIn;
    uint32_t u32Folder;
    const char* szName;
  } const acases[] = {
      {"/a/b\\c.log", 4, "c.log"},
      {"c.log", 0, "c.log"},
      {"/c.log", 0, "c.log"},
      {"a/", 1, ""},
  };
  for (const auto& c : acases) {
    char sz[64];
    std::snprintf(sz, sizeof(sz), "%s", c.szIn);
    // 99 is a value no row expects, so a row expecting 0 fails if the function leaves the variable
    // unwritten.
    uint32_t u32Folder = 99;
    char* szName = nullptr;
    OsFilePathSplit(sz, &u32Folder, &szName);
    EXPECT_EQ(c.u32Folder, u32Folder) << c.szIn;
    EXPECT_STREQ(c.szName, szName) << c.szIn;
  }
}

TEST(FileSystem, ExistsForFilesFoldersAndPatterns) {
  ostest::TempDir dir;
  const std::string file = dir.File("one.txt");
  FILE* pfile = std::fopen(file.c_str(), "w");
  ASSERT_NE(nullptr, pfile);
  std::fclose(pfile);
  EXPECT_TRUE(OsFileExists(file.c_str()));
  EXPECT_TRUE(OsFileExists(dir.Path().c_str()));
  // A trailing or inner backslash has to work like a slash, although Linux would take it as part
  // of a name; the path is therefore normalised before the system sees it.
  EXPECT_TRUE(OsFileExists((dir.Path() + "\\").c_str()));
  EXPECT_TRUE(OsFileExists((dir.Path() + "\\one.txt").c_str()));
  // With a pattern the question becomes whether at least one entry matches: "*.txt" finds one.txt,
  // "*.log" finds nothing.
  EXPECT_TRUE(OsFileExists((dir.Path() + "/*.txt").c_str()));
  EXPECT_FALSE(OsFileExists((dir.Path() + "/*.log").c_str()));
  EXPECT_FALSE(OsFileExists(dir.File("two.txt").c_str()));
  EXPECT_FALSE(OsFileExists(""));
  ostest::TestLog testlog(0);
  EXPECT_FALSE(OsFileExists(nullptr));
  EXPECT_TRUE(testlog.Has("a_szFilename is NULL"));
}

TEST(FileSystem, CreateDirectoryMakesEveryMissingFolder) {
  ostest::TempDir dir;
  // Both separators are mixed on purpose. If the backslash were not converted, a single folder
  // called "b\c" would appear and the stat of "a/b/c" below would fail.
  const std::string deep = dir.File("a/b\\c");
  EXPECT_EQ(OS_STS_SUCCESS, OsFileCreateDirectory(deep.c_str(), nullptr));
  struct stat st;
  ASSERT_EQ(0, ::stat(dir.File("a/b/c").c_str(), &st));
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(0u, st.st_mode & 07);  // never open to everyone
  EXPECT_EQ(OS_STS_FILE_ALREADYEXISTS, OsFileCreateDirectory(deep.c_str(), nullptr));

  const std::string shared = dir.File("shared");
  // The second argument is only the address of an int here, so its being non-null is what picks
  // the shared mode over the private one.
  int iMarker = 0;
  EXPECT_EQ(OS_STS_SUCCESS, OsFileCreateDirectory(shared.c_str(), &iMarker));
  ASSERT_EQ(0, ::stat(shared.c_str(), &st));
  // 02770 is full access for owner and group plus the set-group-ID bit, through which new entries
  // inherit the folder's group. mkdir alone is cut by the umask: under 022 the group would lose
  // its write bit, so the exact mode cannot be left to mkdir.
  EXPECT_EQ(02770u, st.st_mode & 07777);

  // A plain file standing where a parent folder is needed cannot be descended into, and this is
  // answered as not found rather than as already existing.
  const std::string file = dir.File("plain");
  FILE* pfile = std::fopen(file.c_str(), "w");
  ASSERT_NE(nullptr, pfile);
  std::fclose(pfile);
  EXPECT_EQ(OS_STS_FILE_NOTFOUND, OsFileCreateDirectory((file + "/below").c_str(), nullptr));
  EXPECT_EQ(OS_STS_FAIL, OsFileCreateDirectory(nullptr, nullptr));
}

// ---------------------------------------------------------------------------

namespace {

// The folder-creation trace file is read once per process: name it before
// any test runs.
std::string MakeTraceFile() {
  // mkstemp writes the chosen name over the X characters, so the template must be a writable array
  // and not a string literal. The file is left in place, closed and empty, for the code under test
  // to append to.
  char szTemplate[] = "/tmp/fileops-trace-XXXXXX";
  int fd = ::mkstemp(szTemplate);
  if (fd >= 0) ::close(fd);
  ::setenv("QXR_TRACE_COSFILE_CREATE", szTemplate, 1);
  return szTemplate;
}
// As a namespace-scope object this is initialised before main starts the tests, which is what puts
// the environment variable in place early enough.
const std::string g_strTraceFile = MakeTraceFile();
// Must stay declared after g_strTraceFile: objects of one source file are destroyed in reverse
// order, so the remover still finds the string alive when it unlinks the file.
struct TraceFileRemover {
  ~TraceFileRemover() { ::unlink(g_strTraceFile.c_str()); }
} g_tracefileremover;

// Uses lstat so a link reports its own type. 0 stands for "nothing there"; a real entry cannot
// give 0, because its mode carries file-type bits even when every permission is off.
mode_t ModeOf(const std::string& a_path) {
  struct stat st;
  if (::lstat(a_path.c_str(), &st) != 0) return 0;
  return st.st_mode;
}

bool IsLinkAt(const std::string& a_path) { return S_ISLNK(ModeOf(a_path)); }
bool IsFolderAt(const std::string& a_path) { return S_ISDIR(ModeOf(a_path)); }
// Counts a link as existing even if its target is gone, which stat would deny.
bool ExistsAt(const std::string& a_path) { return ModeOf(a_path) != 0; }

// The names a search gives, in order.
std::vector<std::string> FindNames(const std::string& a_pattern) {
  // Runs a search from first to last match. A pattern without matches fails in OsFileFindFirst and
  // gives an empty list.
  std::vector<std::string> names;
  OsFileInfo osfileinfo;
  for (EOSSTS eossts = OsFileFindFirst(a_pattern.c_str(), &osfileinfo); eossts == OS_STS_SUCCESS;
       eossts = OsFileFindNext(&osfileinfo)) {
    names.push_back(osfileinfo.szName);
  }
  // A search that ran to its end, or never began, has to have released its handle by itself, since
  // callers with this loop never call OsFileFindClose.
  EXPECT_EQ(nullptr, osfileinfo.hFind);
  return names;
}

// Restores an environment variable.
class EnvGuard {
 public:
  // The old value is copied into a string before setenv runs, because the pointer from getenv may
  // no longer be valid once the variable is changed.
  EnvGuard(const char* a_szName, const char* a_szValue) : m_name(a_szName) {
    const char* sz = std::getenv(a_szName);
    m_bHad = sz != nullptr;
    if (m_bHad) m_old = sz;
    ::setenv(a_szName, a_szValue, 1);
  }
  // Whether the variable existed is kept apart from its value, so one that was unset is removed
  // again and does not come back as an empty one.
  ~EnvGuard() {
    if (m_bHad) {
      ::setenv(m_name.c_str(), m_old.c_str(), 1);
    } else {
      ::unsetenv(m_name.c_str());
    }
  }

 private:
  std::string m_name;
  std::string m_old;
  bool m_bHad;
};

}  // namespace

// One input per row goes through three functions, each on a fresh copy in sz. "/" keeps its
// separator when stripped, since it would otherwise become empty, and "x.SO" gets no second
// extension because the comparison ignores case.
TEST(PathText, StripExtensionsAndSafeNames) {
  struct Case {
    const char* szIn;
    const char* szStripped;
    const char* szDll;
  } const acases[] = {
      {"/a/b/", "/a/b", "/a/b/.so"}, {"a\\\\b\\", "a/b", "a/b/.so"},        {"/", "/", "/.so"},
      {"x.SO", "x.SO", "x.SO"},      {"drv\\lib", "drv/lib", "drv/lib.so"},
  };
  for (const auto& c : acases) {
    char sz[64];
    std::snprintf(sz, sizeof(sz), "%s", c.szIn);
    // As with normalising, the answer is the length of the input: for "a\\b\" it is 5, although
    // "a/b" has 3 characters.
    EXPECT_EQ(std::strlen(c.szIn), OsFilePathStripTrailingSeparator(sz));
    EXPECT_STREQ(c.szStripped, sz) << c.szIn;
    std::snprintf(sz, sizeof(sz), "%s", c.szIn);
    EXPECT_EQ(OS_STS_SUCCESS, OsFileAddDllExtension(sz, sizeof(sz)));
    EXPECT_STREQ(c.szDll, sz) << c.szIn;
    std::snprintf(sz, sizeof(sz), "%s", c.szIn);
    EXPECT_EQ(OS_STS_SUCCESS, OsFileAddExeExtension(sz, sizeof(sz)));  // programs have no extension
    char szNorm[64];
    std::snprintf(szNorm, sizeof(szNorm), "%s", c.szIn);
    OsFilePathNormalize(szNorm, '/');
    EXPECT_STREQ(szNorm, sz);
  }
  // "abcd" fills the 5 bytes with its terminator; ".so" would need 8.
  char szSmall[5] = "abcd";
  EXPECT_NE(OS_STS_SUCCESS, OsFileAddDllExtension(szSmall, sizeof(szSmall)));

  ostest::TestLog testlog(0);
  char szSafe[32];
  // Letters, digits, "-" and "_" stay and each other byte becomes "_". The accented letter at the
  // end is two bytes in UTF-8 and so gives two underscores; the result always has as many bytes as
  // the name.
  EXPECT_EQ(OS_STS_SUCCESS, GetSafeFileName(szSafe, sizeof(szSafe), "a b/c.d-E_9\xc3\xa9"));
  EXPECT_STREQ("a_b_c_d-E_9__", szSafe);
  // The name and its terminator must fit.
  EXPECT_NE(OS_STS_SUCCESS, GetSafeFileName(szSafe, 4, "abcd"));
  EXPECT_TRUE(testlog.Has("GetSafeFileName failed (destination string is too short...abcd"));
  EXPECT_EQ(OS_STS_SUCCESS, GetSafeFileName(szSafe, 5, "abcd"));
  EXPECT_EQ(OS_STS_BADARG, GetSafeFileName(nullptr, 5, "abcd"));
  EXPECT_TRUE(testlog.Has("GetSafeFileName failed (bad argument)..."));
}

// Nothing here creates /a/b or x/y, so dots and double separators are resolved from the text and
// the current folder, not by asking the file system. A final separator is kept, and ".." at the
// root stays at the root.
TEST(PathText, FullPathResolvesDotsFromTheCurrentFolder) {
  char szCwd[512];
  ASSERT_EQ(OS_STS_SUCCESS, OsFileGetCurrentDirectory(szCwd, sizeof(szCwd)));
  const std::string cwd = szCwd;
  struct Case {
    const char* szIn;
    std::string strOut;
  } const acases[] = {
      {"/a/./b/../c", "/a/c"}, {"\\a\\\\b\\", "/a/b/"}, {"/../..", "/"}, {"x/y/..", cwd + "/x"}, {".", cwd},
  };
  for (const auto& c : acases) {
    char sz[512];
    EXPECT_EQ(OS_STS_SUCCESS, OsFileGetFullPathName(sz, sizeof(sz), c.szIn));
    EXPECT_EQ(c.strOut, sz) << c.szIn;
  }
  ostest::TestLog testlog(0x1);
  // An empty name counts as success but writes nothing, so the caller's buffer keeps what it held.
  // A caller must not take success as a sign that the buffer was filled.
  char szUntouched[16] = "keep";
  EXPECT_EQ(OS_STS_SUCCESS, OsFileGetFullPathName(szUntouched, sizeof(szUntouched), ""));
  EXPECT_STREQ("keep", szUntouched);
  EXPECT_TRUE(testlog.Has("a_szName is empty..."));
  EXPECT_EQ(OS_STS_FAIL, OsFileGetFullPathName(szUntouched, sizeof(szUntouched), "/a/path/longer/than/that"));
  EXPECT_TRUE(testlog.Has("LockGetFullPathName failed...</a/path/longer/than/that>"));
  EXPECT_EQ(OS_STS_FAIL, OsFileGetFullPathName(nullptr, 4, "x"));
  EXPECT_EQ(OS_STS_FAIL, OsFileGetFullPathName(szUntouched, sizeof(szUntouched), nullptr));
}

TEST(PathText, MacrosExpandToTheirFolders) {
  // The macro values have to be set up by this call before any expansion.
  OsFileMacroInit();
  char szRoot[128];
  OsFileGetSystemRoot(szRoot, sizeof(szRoot));
  EXPECT_STREQ("/usr/share", szRoot);
  // The buffer is expanded in place and needs room for the result. The text has one macro twice,
  // at the start and at the very end, and PROGRAMFILES next to PROGRAMFILESX86: the closing "@@@"
  // is what keeps the shorter name from matching inside the longer one.
  char sz[256] = "@@@SYSTEMROOT@@@/a;@@@PROGRAMFILES@@@/b;@@@PROGRAMFILESX86@@@/c;@@@PROGRAMDATA@@@/d;@@@SYSTEMROOT@@@";
  // With the last argument false, PROGRAMDATA stays as written; with true it is replaced too. The
  // second call works on the already expanded text and must leave the finished parts alone.
  EXPECT_EQ(OS_STS_SUCCESS, OsFileMacroExpand(sz, sizeof(sz), false));
  EXPECT_STREQ("/usr/share/a;/opt/b;/opt/c;@@@PROGRAMDATA@@@/d;/usr/share", sz);
  EXPECT_EQ(OS_STS_SUCCESS, OsFileMacroExpand(sz, sizeof(sz), true));
  EXPECT_STREQ("/usr/share/a;/opt/b;/opt/c;/var/lib/d;/usr/share", sz);
  char szNone[32] = "no macro here";
  EXPECT_EQ(OS_STS_SUCCESS, OsFileMacroExpand(szNone, sizeof(szNone), true));
  EXPECT_STREQ("no macro here", szNone);
  ostest::TestLog testlog(0);
  EXPECT_EQ(OS_STS_BADARG, OsFileMacroExpand(nullptr, 8, false));
}

// A tree of four files and two folders, two of the files and one folder at the top level. The
// tests below count callback calls against these numbers, so an entry added here changes their
// expected results. The tree sits one level below the temporary folder, which leaves room beside
// it for copies and for things that must stay untouched.
class FileTree : public ::testing::Test {
 protected:
  void SetUp() override {
    m_root = m_dir.File("tree");
    ASSERT_EQ(0, ::mkdir(m_root.c_str(), 0700));
    ASSERT_EQ(0, ::mkdir((m_root + "/sub").c_str(), 0700));
    ASSERT_EQ(0, ::mkdir((m_root + "/sub/deep").c_str(), 0700));
    ostest::WriteFile(m_root + "/a.txt", "alpha");
    ostest::WriteFile(m_root + "/b.log", "bravo");
    ostest::WriteFile(m_root + "/sub/c.txt", "charlie");
    ostest::WriteFile(m_root + "/sub/deep/d.txt", "delta");
  }
  std::string Path(const std::string& a_name) const { return m_root + "/" + a_name; }

  ostest::TempDir m_dir;
  std::string m_root;
};

TEST_F(FileTree, FindListsDotsFirstAndMatchesPatterns) {
  OsFileInfo osfileinfo;
  ASSERT_EQ(OS_STS_SUCCESS, OsFileFindFirst((m_root + "\\*").c_str(), &osfileinfo));
  EXPECT_STREQ(".", osfileinfo.szName);
  EXPECT_EQ(m_root + "/.", osfileinfo.szFullPath);
  EXPECT_EQ(OS_FILEINFO_FOLDER, osfileinfo.u32Type);
  ASSERT_EQ(OS_STS_SUCCESS, OsFileFindNext(&osfileinfo));
  EXPECT_STREQ("..", osfileinfo.szName);
  EXPECT_EQ(m_root + "/..", osfileinfo.szFullPath);
  // Closing early, with matches left, must clear the handle. The next OsFileFindNext then answers
  // not found instead of reading a closed search.
  EXPECT_EQ(OS_STS_SUCCESS, OsFileFindClose(&osfileinfo));
  EXPECT_EQ(nullptr, osfileinfo.hFind);
  EXPECT_EQ(OS_STS_FILE_NOTFOUND, OsFileFindNext(&osfileinfo));

  struct Case {
    const char* szPattern;
    std::set<std::string> names;
  } const acases[] = {
      {"*", {".", "..", "a.txt", "b.log", "sub"}},
      {"*.*", {".", "..", "a.txt", "b.log", "sub"}},  // everything, as "*"
      {"*.txt", {"a.txt"}},
      {"?.log", {"b.log"}},
      {"s?b", {"sub"}},
      {"a.txt", {"a.txt"}},
  };
  // Compared as sets, because the order in which a folder lists its names is up to the file
  // system.
  for (const auto& c : acases) {
    const auto names = FindNames(m_root + "/" + c.szPattern);
    EXPECT_EQ(c.names, std::set<std::string>(names.begin(), names.end())) << c.szPattern;
  }
  EXPECT_TRUE(FindNames(m_root + "/*.doc").empty());
  EXPECT_TRUE(FindNames(m_dir.File("*/a.txt")).empty());  // wildcards name entries, not folders

  // A name without wildcards is answered from the entry itself: there is nothing more to list, so
  // hFind stays null and no close is needed. The size 5 is the length of "alpha", and access 3 is
  // readable and writable, as against 1 for read-only.
  ASSERT_EQ(OS_STS_SUCCESS, OsFileFindFirst(Path("a.txt").c_str(), &osfileinfo));
  EXPECT_STREQ("a.txt", osfileinfo.szName);
  EXPECT_EQ(Path("a.txt"), osfileinfo.szFullPath);
  EXPECT_EQ(5u, osfileinfo.u64Size);
  EXPECT_EQ(OS_FILEINFO_FILE, osfileinfo.u32Type);
  EXPECT_EQ(3u, osfileinfo.u32Access);
  EXPECT_EQ(nullptr, osfileinfo.hFind);

  // Whatever is neither a regular file nor a folder, such as this pipe, is reported as a system
  // entry. The delete and copy tests rely on that difference.
  ASSERT_EQ(0, ::mkfifo(Path("pipe").c_str(), 0600));
  ASSERT_EQ(OS_STS_SUCCESS, OsFileGetFileInfo(Path("pipe").c_str(), &osfileinfo));
  EXPECT_EQ(OS_FILEINFO_SYSTEM, osfileinfo.u32Type);
  ostest::WriteFile(Path("MiXeD.Txt"), "");
  ASSERT_EQ(OS_STS_SUCCESS, OsFileGetFileInfo(Path("MiXeD.Txt").c_str(), &osfileinfo));
  EXPECT_STREQ("mixed.txt", osfileinfo.szNameLower);

  ostest::TestLog testlog(0);
  EXPECT_EQ(OS_STS_BADARG, OsFileFindFirst(nullptr, &osfileinfo));
  EXPECT_TRUE(testlog.Has("a_szFilename is null..."));
  EXPECT_EQ(OS_STS_BADARG, OsFileFindFirst("x", nullptr));
  EXPECT_EQ(OS_STS_BADARG, OsFileFindNext(nullptr));
  EXPECT_EQ(OS_STS_BADARG, OsFileFindClose(nullptr));
  EXPECT_TRUE(testlog.Has("a_posfileinfo is NULL..."));
  EXPECT_EQ(OS_STS_FILE_NOTFOUND, OsFileGetFileInfo(Path("missing").c_str(), &osfileinfo));
  EXPECT_EQ(OS_STS_FILE_NOTFOUND, OsFileGetFileInfo("", &osfileinfo));
}

// A tree holding links to a folder and a file outside it.
class LinkedTree : public FileTree {
 protected:
  // The base set-up has to come first, since the links are placed in folders it makes. One link
  // sits at the top and one a level down, so both the first level and the recursion meet a link.
  void SetUp() override {
    FileTree::SetUp();
    m_outside = m_dir.File("outside");
    ASSERT_EQ(0, ::mkdir(m_outside.c_str(), 0700));
    ostest::WriteFile(m_outside + "/precious", "keep me");
    ASSERT_EQ(0, ::symlink(m_outside.c_str(), Path("sub/to_folder").c_str()));
    ASSERT_EQ(0, ::symlink((m_outside + "/precious").c_str(), Path("to_file").c_str()));
  }
  // Called after an operation on the tree: if a link had been followed, the file outside would be
  // changed or gone.
  void ExpectOutsideIntact() {
    EXPECT_EQ("keep me", ostest::ReadFile(m_outside + "/precious"));
    EXPECT_TRUE(IsFolderAt(m_outside));
  }
  std::string m_outside;
};

TEST_F(LinkedTree, CopyTreeCopiesLinksAsLinks) {
  const std::string copy = m_dir.File("copy");
  EXPECT_EQ(OS_STS_SUCCESS, OsFileCopyTree(m_root.c_str(), copy.c_str(), true, nullptr, nullptr));
  EXPECT_EQ("alpha", ostest::ReadFile(copy + "/a.txt"));
  EXPECT_EQ("delta", ostest::ReadFile(copy + "/sub/deep/d.txt"));
  EXPECT_TRUE(IsLinkAt(copy + "/to_file"));
  EXPECT_TRUE(IsLinkAt(copy + "/sub/to_folder"));  // not descended
  char sz[512] = "";
  // readlink adds no terminator. The zeroed buffer and the size less one make sure that one
  // remains.
  ASSERT_GT(::readlink((copy + "/sub/to_folder").c_str(), sz, sizeof(sz) - 1), 0);
  EXPECT_EQ(m_outside, sz);

  // Existing targets are not overwritten.
  ostest::WriteFile(copy + "/a.txt", "changed");
  // Copying again over a finished copy still succeeds: existing files are passed over and not
  // counted as failures, and the altered text shows that the file was not written again.
  EXPECT_EQ(OS_STS_SUCCESS, OsFileCopyTree(m_root.c_str(), copy.c_str(), true, nullptr, nullptr));
  EXPECT_EQ("changed", ostest::ReadFile(copy + "/a.txt"));

  // Without the recursive flag only the files.
  const std::string flat = m_dir.File("flat");
  EXPECT_EQ(OS_STS_SUCCESS, OsFileCopyTree(m_root.c_str(), flat.c_str(), false, nullptr, nullptr));
  EXPECT_TRUE(ExistsAt(flat + "/a.txt"));
  EXPECT_FALSE(ExistsAt(flat + "/sub"));
  ExpectOutsideIntact();

  ostest::TestLog testlog(0);
  EXPECT_EQ(OS_STS_FILE_NOTFOUND, OsFileCopyTree(m_dir.File("missing").c_str(), flat.c_str(), true, nullptr, nullptr));
}

TEST_F(LinkedTree, DeleteTreeRemovesLinksNotWhatTheyPointTo) {
  ostest::TestMem testmem;
  EXPECT_EQ(OS_STS_SUCCESS, OsFileDeleteTree(m_root.c_str(), true));  // check only
  EXPECT_TRUE(ExistsAt(Path("sub/deep/d.txt")));
  // A link to a folder is not a folder to delete.
  EXPECT_EQ(OS_STS_FILE_ACCESSDENIED, OsFileDeleteTree(Path("sub/to_folder").c_str(), false));
  // Named with a final separator, as a folder, it is still the link: not a folder.
  EXPECT_EQ(OS_STS_FAIL, OsFileDelete(Path("sub/to_folder/").c_str(), 1, true, false, false));
  EXPECT_TRUE(IsLinkAt(Path("sub/to_folder")));
  ExpectOutsideIntact();
  // A read-only folder inside is still emptied.
  ASSERT_EQ(0, ::chmod(Path("sub/deep").c_str(), 0500));
  // The final separator must not matter for a real folder, in contrast to the link above, which is
  // refused with it.
  EXPECT_EQ(OS_STS_SUCCESS, OsFileDeleteTree((m_root + "/").c_str(), false));
  EXPECT_FALSE(ExistsAt(m_root));
  ExpectOutsideIntact();
  EXPECT_EQ(OS_STS_SUCCESS, OsFileDeleteTree(m_root.c_str(), false));  // gone: nothing to do
}

TEST_F(LinkedTree, RecursiveDeleteOfACopyLeavesTheOutsideAlone) {
  const std::string copy = m_dir.File("copy");
  ASSERT_EQ(OS_STS_SUCCESS, OsFileCopyTree(m_root.c_str(), copy.c_str(), true, nullptr, nullptr));
  // The arguments after the name are the type (1 folder, 2 file), recursive, expand wildcards, and
  // whether special entries such as pipes may go too. The copy contains links to the same outside
  // folder, so following one here would reach the original.
  EXPECT_EQ(OS_STS_SUCCESS, OsFileDelete(copy.c_str(), 1, true, false, false));
  EXPECT_FALSE(ExistsAt(copy));
  ExpectOutsideIntact();
}

TEST(FileSystem, DeleteTreeRefusesRootsAndPatterns) {
  ostest::TestMem testmem;
  // Refused are the empty path, the root, folders directly below it, paths ending in a dot name,
  // patterns and bare drives, each in several spellings. The flag below is false, so these are
  // real delete calls: a path belongs in this list only if it must be refused.
  const char* const aszRefused[] = {"",    "/",    "\\",     "//",      "/usr", "\\usr", "/opt/", "/var\\",
                                    "x/.", "x/..", "/tmp/*", "/tmp/a?", "c:",   "c:\\",  "c:/"};
  for (const char* sz : aszRefused) EXPECT_EQ(OS_STS_FILE_ACCESSDENIED, OsFileDeleteTree(sz, false)) << sz;
  EXPECT_EQ(OS_STS_FILE_ACCESSDENIED, OsFileDeleteTree(nullptr, false));
  ostest::TempDir dir;
  // Deleting a tree that does not exist is a success, while a plain file is refused, because the
  // function takes folders only.
  EXPECT_EQ(OS_STS_SUCCESS, OsFileDeleteTree(dir.File("missing").c_str(), false));
  ostest::WriteFile(dir.File("file"), "x");
  EXPECT_EQ(OS_STS_FILE_ACCESSDENIED, OsFileDeleteTree(dir.File("file").c_str(), false));
  EXPECT_TRUE(ExistsAt(dir.File("file")));
}

TEST(FileSystem, DeleteTreeRefusesTreesDeeperThanItsRecords) {
  ostest::TestMem testmem;
  ostest::TempDir dir;
  std::string deep = dir.File("t");
  // "t" and 33 folders below it make 34 levels, two more than fit. Starting at "t/d/d" leaves out
  // the two upper ones: that folder and the 31 below it are exactly 32.
  for (int i = 0; i < 33; ++i) deep += "/d";
  ASSERT_EQ(OS_STS_SUCCESS, OsFileCreateDirectory(deep.c_str(), nullptr));
  EXPECT_EQ(OS_STS_FILE_ACCESSDENIED, OsFileDeleteTree(dir.File("t").c_str(), false));
  // The deepest folder would be the first to go, so its being there shows that the depth was
  // checked before anything was deleted.
  EXPECT_TRUE(ExistsAt(deep));
  // 32 folder levels, the top one included, fit.
  EXPECT_EQ(OS_STS_SUCCESS, OsFileDeleteTree(dir.File("t/d/d").c_str(), false));
  EXPECT_FALSE(ExistsAt(dir.File("t/d/d")));
  EXPECT_TRUE(ExistsAt(dir.File("t/d")));
}

namespace {
// Holds the answers to give and the paths asked about. Both answers start as success, so a test
// sets only the one it is about.
struct CallbackLog {
  std::vector<std::string> sources;
  EOSSTS eosstsFile = OS_STS_SUCCESS;
  EOSSTS eosstsFolder = OS_STS_SUCCESS;
};
// pvUser hands back the pointer given to OsFileCopyTree. An item with a null posfileinfo is a
// folder being entered, others are entries; that is how one function can answer the two kinds
// differently.
EOSSTS RecordingCallback(OsFileCopyTreeItem* a_pitem) {
  auto* plog = static_cast<CallbackLog*>(a_pitem->pvUser);
  EXPECT_EQ(sizeof(OsFileCopyTreeItem), a_pitem->u32Size);
  // Stored as a string of its own, so the log does not depend on how long the item's text lives.
  plog->sources.push_back(a_pitem->szSource);
  return a_pitem->posfileinfo == nullptr ? plog->eosstsFolder : plog->eosstsFile;
}
}  // namespace

TEST_F(FileTree, CopyTreeAsksTheCallback) {
  // Every file skipped: no folder made.
  CallbackLog skip;
  // Cancel for a file means "leave this one out", not "stop the copy": the folders are still
  // entered and all six calls arrive. As no file is taken, not even the target's top folder may be
  // made.
  skip.eosstsFile = OS_STS_CANCEL;
  const std::string none = m_dir.File("none");
  EXPECT_EQ(OS_STS_SUCCESS, OsFileCopyTree(m_root.c_str(), none.c_str(), true, RecordingCallback, &skip));
  EXPECT_FALSE(ExistsAt(none));
  EXPECT_EQ(6u, skip.sources.size());  // 4 files and 2 folders

  // The folder answered 6 is copied whole without further calls.
  CallbackLog whole;
  whole.eosstsFolder = OS_STS_ENDOFLIST;
  const std::string copy = m_dir.File("copy");
  EXPECT_EQ(OS_STS_SUCCESS, OsFileCopyTree(m_root.c_str(), copy.c_str(), true, RecordingCallback, &whole));
  EXPECT_EQ("delta", ostest::ReadFile(copy + "/sub/deep/d.txt"));
  // The calls stop at the folder level: a.txt and b.log are asked about, sub is asked once, and
  // c.txt, deep and d.txt are copied without a question, which makes 3 instead of 6.
  EXPECT_EQ(3u, whole.sources.size());  // a.txt, b.log, sub

  // Another answer is logged and kept.
  CallbackLog odd;
  // An answer that has no meaning for a file becomes the result of the whole copy, so the caller
  // gets the very status its callback gave.
  odd.eosstsFile = OS_STS_BUSY;
  ostest::TestLog testlog(0);
  EXPECT_EQ(OS_STS_BUSY, OsFileCopyTree(m_root.c_str(), m_dir.File("odd").c_str(), false, RecordingCallback, &odd));
  EXPECT_TRUE(testlog.Has("Unexpected callback status: 4"));
  EXPECT_TRUE(testlog.Has("OsFileCopy failed..."));
}

TEST_F(LinkedTree, CopyTreeHandsLinksToTheCallbackAsEntriesNotFolders) {
  CallbackLog log;
  const std::string copy = m_dir.File("copy");
  EXPECT_EQ(OS_STS_SUCCESS, OsFileCopyTree(m_root.c_str(), copy.c_str(), true, RecordingCallback, &log));
  EXPECT_TRUE(IsLinkAt(copy + "/sub/to_folder"));
  EXPECT_TRUE(IsLinkAt(copy + "/to_file"));
  // "precious" exists only behind the links, so a source path with that name would mean the walk
  // had gone through one.
  for (const std::string& str : log.sources) EXPECT_EQ(std::string::npos, str.find("precious")) << str;
  // Counts paths that contain the link's name. An entry below the link would contain it as well,
  // so exactly 1 means that the link was offered once and not entered.
  EXPECT_EQ(1, std::count_if(log.sources.begin(), log.sources.end(), [](const std::string& a_str) {
              return a_str.find("/sub/to_folder") != std::string::npos;
            }));
  ExpectOutsideIntact();
}

namespace {

// Puts a link to a look-alike folder outside in place of a source folder
// while the copy runs, when the callback sees a chosen entry.
struct Swap {
  // The folder to put aside, with its full path; strOutside is what the link put in its place
  // points to.
  std::string strFolder;
  std::string strOutside;
  std::string strWhen;  // the end of the entry's source path
  // Limits the swap to one time, as later entries may end the same way, and lets the test prove
  // that the swap took place at all.
  bool bDone = false;
};

EOSSTS SwappingCallback(OsFileCopyTreeItem* a_pitem) {
  auto* pswap = static_cast<Swap*>(a_pitem->pvUser);
  const std::string strSource = a_pitem->szSource;
  // The length is checked first: without it, a source path shorter than strWhen would make the
  // subtraction wrap around and compare would throw.
  if (!pswap->bDone && strSource.size() >= pswap->strWhen.size() &&
      strSource.compare(strSource.size() - pswap->strWhen.size(), std::string::npos, pswap->strWhen) == 0) {
    pswap->bDone = true;
    // The folder has to be moved away before the link is made, because symlink fails on a name
    // that is taken. It stays beside its old place as ".moved", with its content whole.
    EXPECT_EQ(0, ::rename(pswap->strFolder.c_str(), (pswap->strFolder + ".moved").c_str()));
    EXPECT_EQ(0, ::symlink(pswap->strOutside.c_str(), pswap->strFolder.c_str()));
  }
  // Success lets the copy go on with the very entry that was just redirected, which is the moment
  // under test.
  return OS_STS_SUCCESS;
}

}  // namespace

// A folder on the way swapped for a link during the copy leads it nowhere:
// each level is held open and the next name taken inside it.
TEST(CopyTreeRace, AFolderSwappedForALinkIsNotFollowedAtAnyLevel) {
  struct Case {
    const char* szSwapped;  // the source folder put aside for a link
    const char* szWhen;     // the entry whose callback swaps it
  } const acases[] = {
      {"l1", "/l1/l2/l3/f.txt"}, {"l1/l2", "/l1/l2/l3/f.txt"}, {"l1/l2/l3", "/l1/l2/l3/f.txt"},
      {"l1", "/l1/l2/l3"},       {"l1/l2", "/l1/l2/l3"},
  };
  for (const Case& c : acases) {
    ostest::TempDir dir;
    ASSERT_EQ(OS_STS_SUCCESS, OsFileCreateDirectory(dir.File("src/l1/l2/l3").c_str(), nullptr));
    ostest::WriteFile(dir.File("src/l1/l2/l3/f.txt"), "inside");
    ASSERT_EQ(OS_STS_SUCCESS, OsFileCreateDirectory(dir.File("out/l1/l2/l3").c_str(), nullptr));
    ostest::WriteFile(dir.File("out/l1/l2/l3/f.txt"), "outside");
    ostest::WriteFile(dir.File("out/l1/l2/l3/secret.txt"), "outside");
    // The outside tree has the same shape, so a path looked up again would resolve without an
    // error. For "l1/l2" swapped at f.txt, src/l1/l2 becomes a link to out/l1/l2, and opening
    // src/l1/l2/l3/f.txt by its full name would then read "outside".
    Swap swap;
    swap.strFolder = dir.File(std::string("src/") + c.szSwapped);
    swap.strOutside = dir.File(std::string("out/") + c.szSwapped);
    swap.strWhen = c.szWhen;
    const std::string copy = dir.File("copy");
    // The result is not compared, since the rows differ in what is left to do after the swap; what
    // counts is the content that arrives.
    OsFileCopyTree(dir.File("src").c_str(), copy.c_str(), true, SwappingCallback, &swap);
    EXPECT_TRUE(swap.bDone) << c.szSwapped;
    // The text tells the two trees apart: an open folder stays the same folder after a rename, so
    // the file is still read from the one put aside. secret.txt exists only outside and would show
    // that the folder was listed through the link.
    EXPECT_EQ("inside", ostest::ReadFile(copy + "/l1/l2/l3/f.txt")) << c.szSwapped << " at " << c.szWhen;
    EXPECT_FALSE(ExistsAt(copy + "/l1/l2/l3/secret.txt")) << c.szSwapped << " at " << c.szWhen;
    EXPECT_FALSE(ExistsAt(dir.File("out/l1/l2/l3/l3")));
  }
}

// Links already in the target are not followed either: nothing is written
// through them.
TEST_F(FileTree, CopyTreeRefusesLinksInTheTarget) {
  const std::string outside = m_dir.File("outside");
  ASSERT_EQ(0, ::mkdir(outside.c_str(), 0700));
  const std::string copy = m_dir.File("copy");
  ASSERT_EQ(0, ::mkdir(copy.c_str(), 0700));
  ASSERT_EQ(0, ::symlink(outside.c_str(), (copy + "/sub").c_str()));
  ostest::TestLog testlog(0);
  // The copy reports the refusal but does not undo its work: a.txt at the top level is in place
  // afterwards, while nothing from sub is written.
  EXPECT_EQ(OS_STS_FILE_ACCESSDENIED, OsFileCopyTree(m_root.c_str(), copy.c_str(), true, nullptr, nullptr));
  EXPECT_EQ("alpha", ostest::ReadFile(copy + "/a.txt"));
  EXPECT_FALSE(ExistsAt(outside + "/c.txt"));
  EXPECT_FALSE(ExistsAt(outside + "/deep"));

  // Here the target itself is the link, so nothing may be written, not even the top-level files.
  // The callback accepts everything, which shows that its consent does not lift the refusal.
  const std::string linked = m_dir.File("linked");
  ASSERT_EQ(0, ::symlink(outside.c_str(), linked.c_str()));
  CallbackLog log;
  EXPECT_EQ(OS_STS_FILE_ACCESSDENIED, OsFileCopyTree(m_root.c_str(), linked.c_str(), true, RecordingCallback, &log));
  EXPECT_FALSE(ExistsAt(outside + "/a.txt"));
}

// A pipe in the source is not a file to copy: the copy neither waits for a
// writer nor stops there.
TEST_F(FileTree, CopyTreeSkipsAPipeWithoutWaitingOnIt) {
  const std::string pipe = Path("pipe");
  ASSERT_EQ(0, ::mkfifo(pipe.c_str(), 0600));
  const std::string copy = m_dir.File("copy");
  // Opening a pipe for reading blocks until a writer comes, so the copy runs on a thread of its
  // own and a hang becomes a failed test instead of a stuck program.
  auto future = std::async(std::launch::async,
                           [&] { return OsFileCopyTree(m_root.c_str(), copy.c_str(), true, nullptr, nullptr); });
  if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    // Let the blocked open go before failing.
    const int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    // With O_NONBLOCK the open fails at once if nobody is reading, hence the check. If a reader is
    // waiting, the open releases it and the close gives it end of file, so that future.get() below
    // can return.
    if (fd >= 0) ::close(fd);
    ADD_FAILURE() << "the copy waits on the pipe";
  }
  EXPECT_EQ(OS_STS_SUCCESS, future.get());
  EXPECT_EQ("delta", ostest::ReadFile(copy + "/sub/deep/d.txt"));
  // Skipping the pipe does not count as an error: the tree copy succeeds, and only a copy that
  // names the pipe itself fails.
  EXPECT_FALSE(ExistsAt(copy + "/pipe"));
  // A single copy of the pipe is refused at once too.
  EXPECT_EQ(OS_STS_FAIL, OsFileCopy(pipe.c_str(), m_dir.File("pipe-copy").c_str(), false));
}

TEST_F(FileTree, CreateCopyMoveDeleteAnswers) {
  // Create: an existing folder is 261, with an "exists:" line in the trace file.
  EXPECT_EQ(OS_STS_FILE_ALREADYEXISTS, OsFileCreateDirectory(Path("sub").c_str(), nullptr));
  bool bExistsLine = false;
  // Looks for a line that starts with the tag and ends with the path, whatever stands between
  // them. The size test comes before substr, which would throw on a line shorter than the path.
  for (const std::string& line : ostest::SplitLines(ostest::ReadFile(g_strTraceFile))) {
    bExistsLine = bExistsLine || (line.rfind("exists: ", 0) == 0 && line.size() > Path("sub").size() &&
                                  line.substr(line.size() - Path("sub").size()) == Path("sub"));
  }
  EXPECT_TRUE(bExistsLine);
  EXPECT_EQ(OS_STS_SUCCESS, OsFileCreateDirectory(Path("new/one").c_str(), nullptr));
  EXPECT_NE(std::string::npos, ostest::ReadFile(g_strTraceFile).find("pass:   "));

  // Copy: never over an existing file; a missing source fails.
  EXPECT_EQ(OS_STS_SUCCESS, OsFileCopy(Path("a.txt").c_str(), Path("a2.txt").c_str(), false));
  EXPECT_EQ("alpha", ostest::ReadFile(Path("a2.txt")));
  EXPECT_EQ(OS_STS_FAIL, OsFileCopy(Path("b.log").c_str(), Path("a2.txt").c_str(), false));
  EXPECT_EQ("alpha", ostest::ReadFile(Path("a2.txt")));
  EXPECT_EQ(OS_STS_FAIL, OsFileCopy(Path("missing").c_str(), Path("m2").c_str(), false));
  // A copy that fails for want of a source must not leave an empty target behind.
  EXPECT_FALSE(ExistsAt(Path("m2")));

  // Move: never over an existing target.
  EXPECT_EQ(OS_STS_FAIL, OsFileMove(Path("a2.txt").c_str(), Path("b.log").c_str()));
  EXPECT_EQ("bravo", ostest::ReadFile(Path("b.log")));
  EXPECT_EQ(OS_STS_SUCCESS, OsFileMove(Path("a2.txt").c_str(), Path("sub/moved.txt").c_str()));
  EXPECT_FALSE(ExistsAt(Path("a2.txt")));
  EXPECT_EQ("alpha", ostest::ReadFile(Path("sub/moved.txt")));
  // Moving works for folders too, with everything below them, as the next line shows.
  EXPECT_EQ(OS_STS_SUCCESS, OsFileMove(Path("new").c_str(), Path("renamed").c_str()));
  EXPECT_TRUE(IsFolderAt(Path("renamed/one")));

  // Delete: the type must be the entry's.
  EXPECT_EQ(OS_STS_FAIL, OsFileDelete(Path("a.txt").c_str(), 0, false, false, false));
  // a.txt is a file, so type 1 does not fit, nor does 2 fit the folder sub. The type protects a
  // caller from deleting something other than what it meant.
  EXPECT_EQ(OS_STS_FAIL, OsFileDelete(Path("a.txt").c_str(), 1, false, false, false));
  EXPECT_EQ(OS_STS_FAIL, OsFileDelete(Path("sub").c_str(), 2, false, false, false));
  EXPECT_TRUE(ExistsAt(Path("a.txt")));
  // An entry that does not exist counts as deleted, so a clean-up can be repeated without errors.
  EXPECT_EQ(OS_STS_SUCCESS, OsFileDelete(Path("missing").c_str(), 2, false, false, false));
  ASSERT_EQ(0, ::chmod(Path("a.txt").c_str(), 0400));
  EXPECT_EQ(OS_STS_SUCCESS, OsFileDelete(Path("a.txt").c_str(), 2, false, false, false));  // read-only goes too
  EXPECT_FALSE(ExistsAt(Path("a.txt")));
  EXPECT_EQ(OS_STS_FAIL, OsFileDelete(Path("sub").c_str(), 1, false, false, false));  // not empty
  EXPECT_EQ(OS_STS_SUCCESS, OsFileDelete(Path("renamed/one").c_str(), 1, false, false, false));
  ASSERT_EQ(0, ::mkfifo(Path("sub/deep/pipe").c_str(), 0600));
  // Without the last flag a pipe is refused even when its own type is named; the recursive delete
  // below fails for the same reason. With the flag set, the same call removes the folder and the
  // pipe.
  EXPECT_EQ(OS_STS_FAIL, OsFileDelete(Path("sub/deep/pipe").c_str(), 3, false, false, false));
  EXPECT_EQ(OS_STS_FAIL, OsFileDelete(Path("sub").c_str(), 1, true, false, false));  // the pipe stops it
  EXPECT_TRUE(ExistsAt(Path("sub/deep/pipe")));
  EXPECT_EQ(OS_STS_SUCCESS, OsFileDelete(Path("sub").c_str(), 1, true, false, true));
  EXPECT_FALSE(ExistsAt(Path("sub")));

  ostest::TestLog testlog(0x1);
  // A name with wildcards is accepted only when the expand argument is true. Otherwise it is a bad
  // argument, not a search that finds nothing.
  EXPECT_EQ(OS_STS_BADARG, OsFileDelete(Path("*.log").c_str(), 2, false, false, false));
  EXPECT_TRUE(testlog.Has("we don't support deleting with wildcards..."));
  EXPECT_EQ(OS_STS_BADARG, OsFileDelete(nullptr, 2, false, false, false));
  EXPECT_EQ(OS_STS_BADARG, OsFileCopy(nullptr, "x", false));
  EXPECT_EQ(OS_STS_BADARG, OsFileCopy("x", nullptr, false));
  EXPECT_EQ(OS_STS_BADARG, OsFileMove(nullptr, "x"));
  EXPECT_TRUE(testlog.Has("a_szNewFilename is NULL..."));
}

TEST_F(FileTree, DeleteWithExpandTakesEveryMatchButTheDots) {
  ostest::WriteFile(Path("sub/x.tmp"), "");
  ostest::WriteFile(Path("sub/y.tmp"), "");
  EXPECT_EQ(OS_STS_SUCCESS, OsFileDelete(Path("sub/*.tmp").c_str(), 2, false, true, false));
  EXPECT_FALSE(ExistsAt(Path("sub/x.tmp")));
  EXPECT_FALSE(ExistsAt(Path("sub/y.tmp")));
  EXPECT_TRUE(ExistsAt(Path("sub/c.txt")));
  // "*" matches "." and "..": neither the folder nor its parent may go.
  EXPECT_EQ(OS_STS_SUCCESS, OsFileDelete(Path("sub/*").c_str(), 1, true, true, false));
  EXPECT_FALSE(ExistsAt(Path("sub/deep")));
  // In an expanded delete, matches of another type are passed over: c.txt matches "*" but is no
  // folder, so it stays and the call still succeeds. Named directly, the same mismatch is a
  // failure.
  EXPECT_TRUE(ExistsAt(Path("sub/c.txt")));
  // b.log lies in the parent folder, so it would be gone if ".." had been taken as a match.
  EXPECT_TRUE(ExistsAt(Path("b.log")));
}

TEST_F(FileTree, KeepFlagCopiesTimesAndReadOnly) {
  // The two times differ in every part that could be swapped or cut, and both have milliseconds,
  // so mixing up access and write time or dropping the fraction would show.
  OsTimeRecord access = {2020, 2, 0, 29, 23, 59, 58, 125};
  OsTimeRecord write = {2001, 9, 0, 9, 1, 46, 40, 500};
  ASSERT_EQ(OS_STS_SUCCESS, OsFileSetFileTimes(Path("a.txt").c_str(), &access, &write));
  OsFileInfo osfileinfo;
  ASSERT_EQ(OS_STS_SUCCESS, OsFileGetFileInfo(Path("a.txt").c_str(), &osfileinfo));
  EXPECT_EQ(0, OsTimeCompare(&access, &osfileinfo.timeLastAccess));
  EXPECT_EQ(0, OsTimeCompare(&write, &osfileinfo.timeLastWrite));
  // Compared on its own, so the check does not depend on whether OsTimeCompare looks at
  // milliseconds.
  EXPECT_EQ(500, osfileinfo.timeLastWrite.u16Millisecond);

  // A NULL time is kept.
  OsTimeRecord later = {2022, 1, 0, 1, 0, 0, 0, 0};
  ASSERT_EQ(OS_STS_SUCCESS, OsFileSetFileTimes(Path("a.txt").c_str(), nullptr, &later));
  ASSERT_EQ(OS_STS_SUCCESS, OsFileGetFileInfo(Path("a.txt").c_str(), &osfileinfo));
  EXPECT_EQ(0, OsTimeCompare(&access, &osfileinfo.timeLastAccess));
  EXPECT_EQ(0, OsTimeCompare(&later, &osfileinfo.timeLastWrite));

  // A read-only source: the copy gets its times and stays read-only.
  ASSERT_EQ(OS_STS_SUCCESS, SetFileAccess(Path("a.txt").c_str(), 1, false, 0));
  // The last argument asks to keep times and access. The order matters in such a copy: the times
  // can be set only after the data is written, because a later write would move the write time on
  // again.
  EXPECT_EQ(OS_STS_SUCCESS, OsFileCopy(Path("a.txt").c_str(), Path("kept.txt").c_str(), true));
  ASSERT_EQ(OS_STS_SUCCESS, OsFileGetFileInfo(Path("kept.txt").c_str(), &osfileinfo));
  EXPECT_EQ(1u, osfileinfo.u32Access);
  EXPECT_EQ(0, OsTimeCompare(&later, &osfileinfo.timeLastWrite));
  EXPECT_EQ("alpha", ostest::ReadFile(Path("kept.txt")));

  ostest::TestLog testlog(0);
  // With one time null, the file's present times must be read first so that the null one can be
  // kept. On an absent file that reading fails, which is the message found in the log.
  EXPECT_EQ(OS_STS_FILE_NOTFOUND, OsFileSetFileTimes(Path("missing").c_str(), &access, nullptr));
  EXPECT_TRUE(testlog.Has("OsFileGetFileInfo failed..."));
}

TEST_F(FileTree, AccessMapsToTheWriteBits) {
  ASSERT_EQ(0, ::chmod(Path("a.txt").c_str(), 0664));
  EXPECT_EQ(OS_STS_SUCCESS, SetFileAccess(Path("a.txt").c_str(), 1, false, 0));
  // Only the write bits go: 0664 without 0222 is 0444. Going back adds owner and group write, 0444
  // plus 0220, and so arrives at 0664 again.
  EXPECT_EQ(0444u, ModeOf(Path("a.txt")) & 0777);
  OsFileInfo osfileinfo;
  ASSERT_EQ(OS_STS_SUCCESS, OsFileGetFileInfo(Path("a.txt").c_str(), &osfileinfo));
  EXPECT_EQ(1u, osfileinfo.u32Access);
  // Writable again for the owner and the group, never for everyone.
  EXPECT_EQ(OS_STS_SUCCESS, SetFileAccess(Path("a.txt").c_str(), 3, false, 0));
  EXPECT_EQ(0664u, ModeOf(Path("a.txt")) & 0777);

  // Recursive: every file below, folders stay usable, links inside untouched.
  const std::string outside = m_dir.File("outside.txt");
  ostest::WriteFile(outside, "o");
  ASSERT_EQ(0, ::symlink(outside.c_str(), Path("sub/link").c_str()));
  EXPECT_EQ(OS_STS_SUCCESS, SetFileAccess((m_root + "/").c_str(), 1, true, 0));
  EXPECT_EQ(0u, ModeOf(Path("sub/deep/d.txt")) & 0222);
  EXPECT_EQ(0u, ModeOf(Path("b.log")) & 0222);
  // A folder without its write bit would let nobody but root add or remove entries in it, so the
  // recursive call takes the bit from files only.
  EXPECT_NE(0u, ModeOf(Path("sub/deep")) & 0200);
  // chmod on a link changes the file it points to, so the walk has to leave links out or it would
  // change files outside the tree.
  EXPECT_NE(0u, ModeOf(outside) & 0200);
  EXPECT_EQ(OS_STS_SUCCESS, SetFileAccess(m_root.c_str(), 3, true, 0));
  EXPECT_NE(0u, ModeOf(Path("sub/deep/d.txt")) & 0200);

  ostest::TestLog testlog(0x1);
  // 1 is read-only and 3 is read and write. 2 would be write without read, which is refused with a
  // message and changes nothing.
  EXPECT_EQ(OS_STS_BADARG, SetFileAccess(Path("b.log").c_str(), 2, false, 0));
  EXPECT_TRUE(testlog.Has("Invalid file access for SetFileAccess: 2"));
  EXPECT_EQ(OS_STS_FILE_NOTFOUND, SetFileAccess(Path("missing").c_str(), 1, false, 0));
  EXPECT_TRUE(testlog.Has("Can't find file to set its access: "));
  EXPECT_EQ(OS_STS_BADARG, SetFileAccess(nullptr, 1, false, 0));
}

TEST_F(FileTree, SharedSecurityIsOwnerAndGroup) {
  // Kind 3 is the shared one: 0660 for a file, and for a folder 02770, the mode that
  // OsFileCreateDirectory gives a shared folder.
  EXPECT_EQ(OS_STS_SUCCESS, OsFileSetSecurity(Path("a.txt").c_str(), 3));
  EXPECT_EQ(0660u, ModeOf(Path("a.txt")) & 07777);
  EXPECT_EQ(OS_STS_SUCCESS, OsFileSetSecurity((Path("sub") + "/").c_str(), 3));
  EXPECT_EQ(02770u, ModeOf(Path("sub")) & 07777);
  // Sets a mode that differs from the shared one, so a change made by mistake would be visible.
  ASSERT_EQ(0, ::chmod(Path("b.log").c_str(), 0600));
  EXPECT_EQ(OS_STS_SUCCESS, OsFileSetSecurity(Path("b.log").c_str(), 1));  // other kinds change nothing
  EXPECT_EQ(0600u, ModeOf(Path("b.log")) & 07777);
  EXPECT_EQ(OS_STS_FAIL, OsFileSetSecurity(Path("missing").c_str(), 3));
}

TEST(FileSystem, TemporaryNamesAreUniqueAndPrivate) {
  ostest::TempDir dir;
  std::set<std::string> names;
  for (int i = 0; i < 20; ++i) {
    char sz[512];
    ASSERT_EQ(OS_STS_SUCCESS, OsFileGetTempName(dir.Path().c_str(), sz, "pre", sizeof(sz)));
    EXPECT_EQ(0, std::string(sz).rfind(dir.Path() + "/pre", 0)) << sz;
    // The folder, one separator, the 3 characters of "pre" and the 6 that mkstemp fills in.
    EXPECT_EQ(dir.Path().size() + 1 + 3 + 6, std::strlen(sz));
    // The function creates the file and does not merely suggest a name. As the files stay, no
    // later call can be given the same name, and 0600 keeps the file to its owner from the start.
    EXPECT_TRUE(S_ISREG(ModeOf(sz)));
    EXPECT_EQ(0600u, ModeOf(sz) & 07777);
    names.insert(sz);
  }
  EXPECT_EQ(20u, names.size());

  ostest::TestLog testlog(0);
  char szSmall[8];
  EXPECT_EQ(OS_STS_FAIL, OsFileGetTempName(dir.Path().c_str(), szSmall, "pre", sizeof(szSmall)));
  // The name is emptied on failure, so a caller cannot go on with a cut path.
  EXPECT_STREQ("", szSmall);
  char sz[512];
  EXPECT_EQ(OS_STS_FAIL, OsFileGetTempName(dir.File("missing").c_str(), sz, "pre", sizeof(sz)));
  EXPECT_TRUE(testlog.Has("mkstemp failed..."));
  EXPECT_EQ(OS_STS_BADARG, OsFileGetTempName(nullptr, sz, "pre", sizeof(sz)));
  EXPECT_TRUE(testlog.Has("a_szTempDir is NULL...512"));
  EXPECT_EQ(OS_STS_BADARG, OsFileGetTempName(dir.Path().c_str(), nullptr, "pre", sizeof(sz)));
  EXPECT_EQ(OS_STS_BADARG, OsFileGetTempName(dir.Path().c_str(), sz, nullptr, sizeof(sz)));
}

TEST(FileSystem, TemporaryAndLogFoldersFollowTmpdir) {
  ostest::TempDir dir;
  // Declared after dir and therefore destroyed before it: TMPDIR has its old value back by the
  // time the temporary folder is cleaned up.
  EnvGuard envguard("TMPDIR", dir.Path().c_str());
  char sz[512];
  EXPECT_EQ(OS_STS_SUCCESS, OsFileGetTempPath(sz, sizeof(sz)));
  // The two functions differ by the final separator: the temporary path ends in one, so a name can
  // be added directly, and the temporary directory does not.
  EXPECT_EQ(dir.Path() + "/", sz);
  char szSmall[4];
  EXPECT_EQ(OS_STS_FAIL, OsFileGetTempPath(szSmall, sizeof(szSmall)));
  EXPECT_EQ(OS_STS_SUCCESS, OsFileGetTempDirectory(sz, sizeof(sz)));
  EXPECT_EQ(dir.Path(), sz);
  EXPECT_EQ(OS_STS_SUCCESS, OsFileGetTimedLogName("run.log", sz, sizeof(sz)));
  const std::string timed = sz;
  // The folder, one separator, 6 digits and the 7 characters of "run.log". The digits are checked
  // by their form only, since their value changes from run to run.
  ASSERT_EQ(dir.Path().size() + 1 + 6 + 7, timed.size()) << timed;
  EXPECT_EQ(0u, timed.rfind(dir.Path() + "/", 0));
  EXPECT_TRUE(SStrIsDigits(timed.substr(dir.Path().size() + 1, 6).c_str()));
  EXPECT_EQ("run.log", timed.substr(timed.size() - 7));
  EXPECT_EQ(OS_STS_FAIL, OsFileGetTimedLogName("run.log", szSmall, sizeof(szSmall)));
  ostest::TestLog testlog(0);
  EXPECT_EQ(OS_STS_BADARG, OsFileGetTempDirectory(nullptr, 4));
  EXPECT_TRUE(testlog.Has("a_szTempDir is null..."));
}

TEST(FileSystem, CurrentFolderAndRedirection) {
  // The current folder belongs to the whole process, so it is saved here and set back before dir
  // goes out of scope. Other tests resolve relative paths from it.
  char szSaved[512];
  ASSERT_EQ(OS_STS_SUCCESS, OsFileGetCurrentDirectory(szSaved, sizeof(szSaved)));
  ostest::TempDir dir;
  EXPECT_EQ(OS_STS_SUCCESS, SetCurrentDir((dir.Path() + "\\").c_str()));
  char sz[512];
  EXPECT_EQ(OS_STS_SUCCESS, OsFileGetCurrentDirectory(sz, sizeof(sz)));
  char szReal[512];
  // The system reports the current folder with links resolved. If the temporary folder is reached
  // through a link, the two texts differ, so the expected path is resolved too.
  ASSERT_NE(nullptr, ::realpath(dir.Path().c_str(), szReal));
  EXPECT_STREQ(szReal, sz);
  char szSmall[4];
  // A buffer that is too small has its own status here, low memory, where the other path functions
  // answer with a plain failure.
  EXPECT_EQ(OS_STS_LOWMEMORY, OsFileGetCurrentDirectory(szSmall, sizeof(szSmall)));
  EXPECT_EQ(OS_STS_FAIL, SetCurrentDir(dir.File("missing").c_str()));
  EXPECT_EQ(OS_STS_SUCCESS, SetCurrentDir(szSaved));
  ostest::TestLog testlog(0);
  EXPECT_EQ(OS_STS_BADARG, SetCurrentDir(""));
  EXPECT_TRUE(testlog.Has("a_szDirectory is NULL or empty..."));
  // No file-system redirection exists here: both directions do nothing.
  EXPECT_EQ(OS_STS_SUCCESS, OsFileWow64Redirection(false));
  EXPECT_EQ(OS_STS_SUCCESS, OsFileWow64Redirection(true));
}
