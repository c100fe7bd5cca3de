// Writing files in a folder others may write to: a whole file replaced
// through a new file beside it, and a kept-open file opened without
// following a link, each with its mode whatever the umask.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <iterator>
#include <string>

#include "test_files.h"
// The Linux layer's own calls are what is checked here.
#include "osp_file.h"
#include "osp_fs.h"

namespace {

using ostest::ScopedUmask;

constexpr mode_t kUmasks[] = {0, 002, 077};
constexpr char kSecret[] = "root only\n";

// A shared folder with a link planted under "name" that leads to a file in a
// folder only its owner may enter, outside the shared one.
class SharedWrite : public ::testing::Test {
 protected:
  SharedWrite() {
    std::filesystem::create_directory(m_strPrivate);
    ::chmod(m_strPrivate.c_str(), 0700);
    std::filesystem::create_directory(m_strShared);
    ::chmod(m_strShared.c_str(), 01777);
  }
  void Plant(bool a_bTargetExists) {
    if (a_bTargetExists) {
      ostest::WriteFile(m_strTarget, kSecret);
      ASSERT_EQ(::chmod(m_strTarget.c_str(), 0600), 0);
    }
    ASSERT_EQ(::symlink(m_strTarget.c_str(), Name().c_str()), 0);
  }
  std::string Name() const { return m_strShared + "/name"; }
  // The entry under the name itself.
  static struct stat Entry(const std::string& a_str) {
    struct stat st {};
    EXPECT_EQ(::lstat(a_str.c_str(), &st), 0) << a_str;
    return st;
  }
  size_t Entries() const {
    const std::filesystem::directory_iterator it(m_strShared);
    return size_t(std::distance(std::filesystem::begin(it), std::filesystem::end(it)));
  }

  ostest::TempDir m_dir;
  const std::string m_strPrivate = m_dir.Path() + "/private";
  const std::string m_strTarget = m_strPrivate + "/target";
  const std::string m_strShared = m_dir.Path() + "/shared";
};

// --- a whole file replaced ------------------------------------------------

TEST_F(SharedWrite, ReplaceWritesANewFileOverThePlantedLinkWithItsModeUnderEveryUmask) {
  for (const bool bTarget : {true, false}) {
    for (const mode_t modeUmask : kUmasks) {
      SCOPED_TRACE("target " + std::to_string(bTarget) + " umask " + std::to_string(modeUmask));
      std::filesystem::remove(Name());
      std::filesystem::remove(m_strTarget);
      Plant(bTarget);
      ScopedUmask umask(modeUmask);
      ASSERT_EQ(osp::FsWriteReplace(Name().c_str(), "list text", 9, 0644), 0);
      const struct stat st = Entry(Name());
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_mode & 07777, 0644u);
      EXPECT_EQ(ostest::ReadFile(Name()), "list text");
      if (bTarget) {
        EXPECT_EQ(ostest::ReadFile(m_strTarget), kSecret);
        EXPECT_EQ(Entry(m_strTarget).st_mode & 07777, 0600u);
      } else {
        EXPECT_FALSE(std::filesystem::exists(m_strTarget));
      }
      EXPECT_EQ(Entries(), 1u);  // no temporary file is left beside it
    }
  }
}

TEST_F(SharedWrite, ReplaceKeepsTheGroupWriteItIsAskedFor) {
  ScopedUmask umask(077);
  ASSERT_EQ(osp::FsWriteReplace(Name().c_str(), "", 0, 0664), 0);
  EXPECT_EQ(Entry(Name()).st_mode & 07777, 0664u);
  EXPECT_EQ(ostest::ReadFile(Name()), "");
}

TEST_F(SharedWrite, AFailedReplaceAnswersItsErrorKeepsTheNameAndLeavesNoTemporaryFile) {
  // A folder under the name: the rename cannot replace it.
  std::filesystem::create_directory(Name());
  EXPECT_EQ(osp::FsWriteReplace(Name().c_str(), "x", 1, 0644), EISDIR);
  EXPECT_TRUE(S_ISDIR(Entry(Name()).st_mode));
  EXPECT_EQ(Entries(), 1u);
  // A folder that does not exist.
  EXPECT_EQ(osp::FsWriteReplace((m_strShared + "/missing/name").c_str(), "x", 1, 0644), ENOENT);
}

// --- a kept-open file -----------------------------------------------------

TEST_F(SharedWrite, NoFollowOpenRefusesAPlantedLinkAndCreatesNothingBehindIt) {
  struct Case {
    uint32_t u32Access;
    uint32_t u32Disposition;
    bool bTarget;
  };
  const Case acase[] = {
      {osp::kGenericRead | osp::kGenericWrite, osp::kOpenAlways, true},
      {osp::kGenericRead | osp::kGenericWrite, osp::kOpenAlways, false},
      {osp::kGenericRead | osp::kGenericWrite, osp::kCreateAlways, true},
      {osp::kGenericRead, osp::kOpenExisting, true},
      {0, osp::kOpenExisting, true},
  };
  for (const Case& c : acase) {
    SCOPED_TRACE(std::to_string(c.u32Access) + " " + std::to_string(c.u32Disposition) + " " +
                 std::to_string(c.bTarget));
    std::filesystem::remove(Name());
    std::filesystem::remove(m_strTarget);
    Plant(c.bTarget);
    osp::File file;
    EXPECT_FALSE(osp::FileCreate(&file, Name().c_str(), c.u32Access, osp::kShareRead | osp::kShareWrite,
                                 c.u32Disposition, osp::kFlagNoFollow | osp::kFlagExactMode, 0664));
    EXPECT_FALSE(osp::FileIsValid(&file));
    EXPECT_TRUE(S_ISLNK(Entry(Name()).st_mode));
    if (c.bTarget) {
      EXPECT_EQ(ostest::ReadFile(m_strTarget), kSecret);
    } else {
      EXPECT_FALSE(std::filesystem::exists(m_strTarget));
    }
  }
}

TEST_F(SharedWrite, ExactModeIsTheCreatedFilesModeUnderEveryUmaskAndAnOldFileKeepsItsOwn) {
  for (const mode_t modeUmask : kUmasks) {
    SCOPED_TRACE(modeUmask);
    std::filesystem::remove(Name());
    ScopedUmask umask(modeUmask);
    osp::File file;
    ASSERT_TRUE(osp::FileCreate(&file, Name().c_str(), osp::kGenericRead | osp::kGenericWrite,
                                osp::kShareRead | osp::kShareWrite, osp::kOpenAlways,
                                osp::kFlagNoFollow | osp::kFlagExactMode, 0664));
    osp::FileClose(&file);
    EXPECT_EQ(Entry(Name()).st_mode & 07777, 0664u);
  }
  // A file that was there is opened as it is.
  ASSERT_EQ(::chmod(Name().c_str(), 0600), 0);
  osp::File file;
  ASSERT_TRUE(osp::FileCreate(&file, Name().c_str(), osp::kGenericRead | osp::kGenericWrite,
                              osp::kShareRead | osp::kShareWrite, osp::kOpenAlways,
                              osp::kFlagNoFollow | osp::kFlagExactMode, 0664));
  osp::FileClose(&file);
  EXPECT_EQ(Entry(Name()).st_mode & 07777, 0600u);
}

}  // namespace
