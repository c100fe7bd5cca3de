/*
 * Checks the path helpers on plain strings first, then the calls that touch the disk inside a
 * temporary directory. The text tests pass writable buffers, because normalising and appending
 * change the path in place, and they fix what is left behind on failure: an emptied buffer, not a
 * half-built path. The disk tests create real files and folders, so the order inside each one
 * matters: something must exist before the call that looks for it. A log object is set up ahead of
 * the calls whose messages are checked.
 */
#include "os_cosfileops.h"

#include <sys/stat.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "test_log.h"

// The answer is the length of the text as it came in, not of the result: "a//b\\c/\d" has 10
// characters and answers 10, though "a/b/c/d" has only 7. Only a leading pair of backslashes
// counts as a network path; a leading "//" shrinks to one, and a pair with nothing after it stays
// as it is.
TEST(PathText, NormalizeCollapsesRunsOfMixedSeparators) {
  struct Case {
    const char* szIn;
    const char* szOut;
  } const acases[] = {
      {"a//b\\\\c/\\d", "a/b/c/d"},
      {"\\\\server\\share//x", "//server/share/x"},  // a network path keeps its two leading separators
      {"\\\\", "\\\\"},
      {"//x//y", "/x/y"},
      {"/plain/path", "/plain/path"},
      {"trailing\\", "trailing/"},
  };
  for (const auto& c : acases) {
    char sz[64];
    std::snprintf(sz, sizeof(sz), "%s", c.szIn);
    EXPECT_EQ(std::string(c.szIn).size(), OsFilePathNormalize(sz, '/')) << c.szIn;
    EXPECT_STREQ(c.szOut, sz) << c.szIn;
  }
  EXPECT_EQ(0u, OsFilePathNormalize(nullptr, '/'));
  char szEmpty[1] = {0};
  EXPECT_EQ(0u, OsFilePathNormalize(szEmpty, '/'));
}

// An empty path still gets a separator, so "" plus "c" becomes the rooted "/c".
TEST(PathText, AppendJoinsWithOneSeparator) {
  struct Case {
    const char* szPath;
    const char* szPart;
    const char* szOut;
  } const acases[] = {
      {"/a/b", "c.txt", "/a/b/c.txt"},
      {"/a/b/", "/c.txt", "/a/b/c.txt"},
      {"a\\b\\", "\\c", "a/b/c"},
      {"", "c", "/c"},
      {"/a", "c:\\x\\y", "/a/x/y"},  // the drive letter goes
  };
  ostest::TestLog testlog(0x4);
  for (const auto& c : acases) {
    char sz[64];
    std::snprintf(sz, sizeof(sz), "%s", c.szPath);
    EXPECT_EQ(OS_STS_SUCCESS, PathAppend(sz, sizeof(sz), c.szPart));
    EXPECT_STREQ(c.szOut, sz) << c.szPath << " + " << c.szPart;
  }
  // The message quotes the part as passed in, before the drive letter is removed and the
  // separators are changed.
  EXPECT_TRUE(testlog.Has("PathAppend stripping drive letter...<c:\\x\\y>"));
  // "/abc", a separator, "toolong" and the terminator need 13 bytes, but there are 8. The failure
  // also loses the path that was there before.
  char szSmall[8] = "/abc";
  EXPECT_NE(OS_STS_SUCCESS, PathAppend(szSmall, sizeof(szSmall), "toolong"));
  EXPECT_STREQ("", szSmall);
}

TEST(PathText, CopyNormalisesAndRefusesWhatDoesNotFit) {
  ostest::TestLog testlog(0);
  char sz[16];
  EXPECT_EQ(OS_STS_SUCCESS, OsFilePathCopy(sz, sizeof(sz), "a\\\\b//c"));
  EXPECT_STREQ("a/b/c", sz);
  // 24 characters and a terminator do not fit in 16 bytes. The buffer still holds "a/b/c" here, so
  // the empty result shows that the failed copy clears it.
  EXPECT_NE(OS_STS_SUCCESS, OsFilePathCopy(sz, sizeof(sz), "/a/path/that/is/too/long"));
  EXPECT_STREQ("", sz);
  EXPECT_TRUE(testlog.Has("buffer overflow...16 </a/path/that/is/too/long>"));
  EXPECT_NE(OS_STS_SUCCESS, OsFilePathCopy(nullptr, 4, "x"));
  EXPECT_TRUE(testlog.Has("null argument..."));
}

// The folder number is the length of the text before the last separator, 4 for "/a/b". A file in
// the root and a bare name both give 0, so that number alone cannot tell them apart.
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
  // A trailing separator or a backslash inside the path does not stop the lookup, even where the
  // disk itself knows only "/".
  EXPECT_TRUE(OsFileExists((dir.Path() + "\\").c_str()));
  EXPECT_TRUE(OsFileExists((dir.Path() + "\\one.txt").c_str()));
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
  const std::string deep = dir.File("a/b\\c");
  EXPECT_EQ(OS_STS_SUCCESS, OsFileCreateDirectory(deep.c_str(), nullptr));
  struct stat st;
  ASSERT_EQ(0, ::stat(dir.File("a/b/c").c_str(), &st));
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(0u, st.st_mode & 07);  // never open to everyone
  // A folder that is already there has its own status, so a caller can tell it from a real
  // failure.
  EXPECT_EQ(OS_STS_FILE_ALREADYEXISTS, OsFileCreateDirectory(deep.c_str(), nullptr));

  const std::string shared = dir.File("shared");
  int iMarker = 0;
  // With a non-null second argument the mode is exactly 02770: owner and group have full access,
  // and the setgid bit hands the folder's group on to what is created in it.
  EXPECT_EQ(OS_STS_SUCCESS, OsFileCreateDirectory(shared.c_str(), &iMarker));
  ASSERT_EQ(0, ::stat(shared.c_str(), &st));
  EXPECT_EQ(02770u, st.st_mode & 07777);

  const std::string file = dir.File("plain");
  FILE* pfile = std::fopen(file.c_str(), "w");
  ASSERT_NE(nullptr, pfile);
  std::fclose(pfile);
  // A plain file in the place of a parent folder answers "not found", while a null path answers
  // the general failure.
  EXPECT_EQ(OS_STS_FILE_NOTFOUND, OsFileCreateDirectory((file + "/below").c_str(), nullptr));
  EXPECT_EQ(OS_STS_FAIL, OsFileCreateDirectory(nullptr, nullptr));
}
