// The security records: their descriptor texts, the modes and group they
// stand for, and the file security that applies them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "os_coscfgsecurity.h"
#include "test_files.h"

namespace {

// Gives the permission and special bits of the path itself, links not followed. A path that cannot
// be read gives 0, which matches none of the modes expected here.
mode_t ModeOf(const std::string& a_str) {
  struct stat st;
  return ::lstat(a_str.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

}  // namespace

// Follows the records through freed, created and freed again. They are shared by the whole
// process, so the test frees them first to start from a known state.
TEST(Security, RecordsCarryTextsModesAndGroup) {
  OsCfgFreeSecurityDescriptors();
  // The getters return a record even when nothing has been created; a length of 0 marks it as
  // empty.
  EXPECT_EQ(OsCfgGetFileSecurityAttributes()->nLength, 0u);
  EXPECT_EQ(OsCfgGetMutexSecurityAttributes()->lpSecurityDescriptor, nullptr);

  const char* szLast = OsCfgCreateSecurityDescriptors();
  ASSERT_NE(szLast, nullptr);
  // Compares pointers, not texts: the return value is the mutex record's own string, the last of
  // the three.
  EXPECT_EQ(szLast, OsCfgGetMutexSecurityAttributes()->lpSecurityDescriptor);
  struct Case {
    const OsSecurityAttributes* p;
    const char* szText;
  } acase[] = {
      {OsCfgGetFileSecurityAttributes(),
       "D:(A;OICI;SDGA;;;SY)(A;OICI;SDGA;;;BA)(A;OICI;SDGA;;;WD)(A;OICI;SDGA;;;BU)S:(ML;OICI;NW;;;LW)"},
      {OsCfgGetEventSecurityAttributes(),
       "D:(A;OICI;0x1F0003;;;SY)(A;OICI;0x1F0003;;;BA)(A;OICI;0x1F0003;;;WD)(A;OICI;0x1F0003;;;BU)"
       "S:(ML;OICI;NW;;;LW)"},
      {OsCfgGetMutexSecurityAttributes(),
       "D:(A;OICI;0x1F0001;;;SY)(A;OICI;0x1F0001;;;BA)(A;OICI;0x1F0001;;;WD)(A;OICI;0x1F0001;;;BU)"
       "S:(ML;OICI;NW;;;LW)"},
  };
  for (const Case& c : acase) {
    EXPECT_EQ(c.p->nLength, sizeof(OsSecurityAttributes));
    EXPECT_STREQ(c.p->lpSecurityDescriptor, c.szText);
    EXPECT_FALSE(c.p->bInheritHandle);
    EXPECT_EQ(c.p->u32Mode, 0660u);
    EXPECT_EQ(c.p->u32FolderMode, 02770u);
    EXPECT_EQ(c.p->u32Group, static_cast<uint32_t>(::getegid()));
  }
  OsCfgFreeSecurityDescriptors();
  EXPECT_EQ(OsCfgGetEventSecurityAttributes()->nLength, 0u);
}

// Each step starts from the modes the previous one left, so the order matters.
TEST(Security, FileSecurityGivesGroupModesAndNeverFollowsLinks) {
  ostest::TempDir dir;
  const std::string strFile = dir.File("shared.txt");
  const std::string strFolder = dir.File("shared");
  const std::string strLink = dir.File("link");
  FILE* pfile = std::fopen(strFile.c_str(), "w");
  ASSERT_NE(pfile, nullptr);
  std::fclose(pfile);
  // Others have access and the group has none, so reaching 0660 requires both granting and
  // removing bits.
  ASSERT_EQ(::chmod(strFile.c_str(), 0606), 0);
  ASSERT_EQ(::mkdir(strFolder.c_str(), 0707), 0);
  ASSERT_EQ(::symlink(strFile.c_str(), strLink.c_str()), 0);

  // Without the records there is nothing to apply.
  OsCfgFreeSecurityDescriptors();
  EXPECT_EQ(OsCfgSetFileSecurity(strFile.c_str(), 3), OS_STS_FAIL);
  ASSERT_NE(OsCfgCreateSecurityDescriptors(), nullptr);
  EXPECT_EQ(OsCfgSetFileSecurity(strFile.c_str(), 1), OS_STS_SUCCESS);  // other kinds do nothing
  EXPECT_EQ(ModeOf(strFile), 0606u);
  EXPECT_EQ(OsCfgSetFileSecurity(strFile.c_str(), 3), OS_STS_SUCCESS);
  EXPECT_EQ(ModeOf(strFile), 0660u);
  // Trailing slashes are accepted, and a folder gets the folder mode instead of the file mode.
  EXPECT_EQ(OsCfgSetFileSecurity((strFolder + "//").c_str(), 3), OS_STS_SUCCESS);
  EXPECT_EQ(ModeOf(strFolder), 02770u);
  // Moves the target away from 0660, so a change made through the link would be visible.
  ASSERT_EQ(::chmod(strFile.c_str(), 0600), 0);
  EXPECT_EQ(OsCfgSetFileSecurity(strLink.c_str(), 3), OS_STS_FAIL);
  EXPECT_EQ(ModeOf(strFile), 0600u);
  EXPECT_EQ(OsCfgSetFileSecurity(dir.File("missing").c_str(), 3), OS_STS_FAIL);
  // Leaves no records behind for tests that run later in the same process.
  OsCfgFreeSecurityDescriptors();
}
