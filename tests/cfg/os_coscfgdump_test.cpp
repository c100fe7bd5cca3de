/*
 * Runs the configuration dump on a store data block built by hand, reads the written text back and
 * checks its content, order, masking, file name and result codes. The fixture points the block's
 * log folder into a temporary directory, and tests fill in the fields they need. A null folder
 * leaves the place to the environment or the block, while a given folder is used directly. The
 * value tables hold borrowed pointers, so their strings must outlive the dump call. The last two
 * tests go through a real store object and through null stores instead.
 */
#include "os_coscfgdump.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>

// Store data and tags that no public call sets are set directly.
#include "internal/cfg/coscfg_impl.h"
#include "internal/cfg/coscfg_tags.h"
#include "os_coscfg.h"
#include "os_coscfgdirs.h"
#include "os_cosfileops.h"
#include "os_coslog.h"
#include "test_files.h"
#include "test_log.h"

namespace {

using ostest::ScopedEnv;

// A data block of our own: the dump reads nothing else of the store.
class DumpFixture : public ::testing::Test {
 protected:
  // QXR_OSCFGDIR redirects a dump that is given no folder, so DumpFile() names the right file only
  // while that variable is not in force.
  DumpFixture() : m_envDir("QXR_OSCFGDIR", nullptr) {
    // Zeroed memory gives null table entries, empty strings and no external tables, so a test sets
    // only what it wants to see.
    m_p = static_cast<OsCfgData*>(std::calloc(1, sizeof(OsCfgData)));
    std::strcpy(m_p->m_szLogDirectory, (m_dir.Path() + "/log.1").c_str());
    m_p->m_eoscfgentity = OS_CFGENTITY_APPLICATION;
  }
  // Pairs with calloc. The table entries are borrowed and are not released here.
  ~DumpFixture() override { std::free(m_p); }
  std::string DumpFile() const { return m_dir.Path() + "/log.1/qxroscfg.txt"; }

  // Members are built in this order, so m_dir exists before the constructor body asks for its
  // path.
  ostest::TestMem m_mem;
  ostest::TestLog m_log;
  ostest::TempDir m_dir;
  ScopedEnv m_envDir;
  OsCfgData* m_p = nullptr;
};

// The same password text is planted in four places: the environment, the value table, the file
// data and the host's table. One search for it then covers the masking of them all, and the plain
// neighbours show that other values stay readable.
TEST_F(DumpFixture, ContentInOrderWithSecretsMasked) {
  ScopedEnv secret("QXR_TESTPASSWORD", "hunter2");
  ScopedEnv plain("QXR_TESTPLAIN", "visible");
  m_p->OsCfgValueTable[OS_CFGSECTION_MAIN][OS_CFGTAG_DEBUG] = "7";
  // Tags 313 and 314 straddle the end of what is listed for the main section: both are filled, but
  // only the first may appear.
  m_p->OsCfgValueTable[OS_CFGSECTION_MAIN][313] = "last-main";
  m_p->OsCfgValueTable[OS_CFGSECTION_MAIN][314] = "beyond-main";
  m_p->OsCfgValueTable[OS_CFGSECTION_MAIN][OS_CFGTAG_PDFRASTERPFXPASSWORD00] = "hunter2";
  m_p->OsCfgValueTable[4][361] = "size-n00";
  const char* szPasswordTag = coscfg::CfgNamedIdName(coscfg::s_aoscfgnamedidTag, OS_CFGTAG_PDFRASTERPFXPASSWORD00);
  ASSERT_NE(szPasswordTag, nullptr);
  std::snprintf(m_p->m_szFileData, sizeof(m_p->m_szFileData), "[dsIdentity]\r\n%s=hunter2\r\nDebug=1\r\n",
                szPasswordTag);
  // A host's own table with a password among its tags.
  static const OsCfgNamedId s_aSections[] = {{"HostA", 1001}, {nullptr, 0}};
  static const OsCfgNamedId s_aTags[] = {{"ScanPassword", 1001}, {"Colour", 1002}, {nullptr, 0}};
  // Row and column follow the ids less 1000, not the positions in the tables. HostA 1001 is row 1
  // and Colour 1002 is column 2, so "red" sits at 1 * 3 + 2 = 5. Row 0 and column 0 stay null.
  const char* apszValues[2 * 3] = {};
  apszValues[1 * 3 + 1] = "hunter2";
  apszValues[1 * 3 + 2] = "red";
  m_p->m_pExternalSections = s_aSections;
  m_p->m_pExternalTags = s_aTags;
  m_p->m_ppszExternalValues = apszValues;
  // The two counts are the dimensions of the value array, index 0 included, and must agree with
  // the 3 used in the indexing above.
  m_p->m_lExternalSections = 2;
  m_p->m_lExternalTags = 3;

  ASSERT_EQ(OS_STS_SUCCESS, OsCfgDumpConfiguration(m_p, nullptr));
  const std::string text = ostest::ReadFile(DumpFile());
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
  EXPECT_NE(text.find("QXR_TESTPASSWORD=****\r\n"), std::string::npos);
  EXPECT_NE(text.find("QXR_TESTPLAIN=visible\r\n"), std::string::npos);
  EXPECT_NE(text.find(std::string(szPasswordTag) + "=****\r\n"), std::string::npos);
  // Table rows put the value in angle brackets at a fixed column, so the run of spaces is part of
  // the expected text.
  EXPECT_NE(text.find("ScanPassword                                     <****>\r\n"), std::string::npos);
  EXPECT_NE(text.find("Colour                                           <red>\r\n"), std::string::npos);
  EXPECT_NE(text.find("\r\n[HostA]\r\n"), std::string::npos);

  // The blocks in their order.
  size_t pos = 0;
  // Each search starts at the previous match, so a block that comes too early is not found and
  // fails the test.
  for (const char* sz :
       {"\r\n*** Environmentals ***", "\r\n*** CFG Info ***", "OS_CFGINFO_OS_BUILDSTRING.............",
        "OS_CFGINFO_CPU_HYPERVENDORSTRING......", "\r\n*** OS Library Items ***", "\r\nOS_CFGSECTION_MAIN\r\n",
        "\r\nOS_CFGSECTION_SUPPORTEDSIZES\r\n", "\r\nOS_CFGSECTION_QXR_ALL\r\n", "OS_CFGTAG_JPEGQUANTIZATION_Y_00 ",
        "OS_CFGTAG_JPEGQUANTIZATION_CBCR_100 ", "\r\n*** Local Items ***", "\r\n*** Directories ***",
        "m_szSystemDirectory                 = <", "m_szLogDirectory                    = <"}) {
    const size_t found = text.find(sz, pos);
    ASSERT_NE(found, std::string::npos) << sz;
    pos = found;
  }
  EXPECT_TRUE(std::regex_search(text, std::regex("\r\nDebug +<7>\r\n")));
  EXPECT_TRUE(std::regex_search(text, std::regex("\r\nN00 +<size-n00>\r\n")));
  EXPECT_NE(text.find("<last-main>"), std::string::npos);
  EXPECT_EQ(text.find("beyond-main"), std::string::npos);
  // The closing rule ends the file: three dashes and the line end make the five characters
  // compared.
  EXPECT_EQ(text.substr(text.size() - 5), "---\r\n");
}

TEST_F(DumpFixture, NoLocalItemsWithoutExternalTables) {
  ASSERT_EQ(OS_STS_SUCCESS, OsCfgDumpConfiguration(m_p, m_dir.Path().c_str()));
  const std::string text = ostest::ReadFile(m_dir.File("qxroscfg.txt"));
  EXPECT_NE(text.find("\r\n*** There are no local items ************************\r\n"), std::string::npos);
}

TEST_F(DumpFixture, LoggingOffWritesNothing) {
  // Logging that is off counts as success, not as an error. The former state is put back before
  // the file check.
  const int32_t i32Old = OsLogSetState(OS_LOGSTATE_OFF);
  EXPECT_EQ(OS_STS_SUCCESS, OsCfgDumpConfiguration(m_p, nullptr));
  OsLogSetState(i32Old);
  EXPECT_FALSE(OsFileExists(DumpFile().c_str()));
}

TEST_F(DumpFixture, FileNames) {
  // A utility names its dump after its model.
  m_p->m_eoscfgentity = OS_CFGENTITY_UTILITY;
  // The suffix comes from this field, giving qxroscfg_qxr_i9.txt.
  std::strcpy(m_p->m_szModelDirectoryReal, "qxr_i9");
  ASSERT_EQ(OS_STS_SUCCESS, OsCfgDumpConfiguration(m_p, nullptr));
  EXPECT_TRUE(OsFileExists((m_dir.Path() + "/log.1/qxroscfg_qxr_i9.txt").c_str()));
  // QXR_OSCFGDIR: a time-stamped file of its own.
  ostest::TempDir other;
  ScopedEnv dir("QXR_OSCFGDIR", other.Path().c_str());
  ASSERT_EQ(OS_STS_SUCCESS, OsCfgDumpConfiguration(m_p, nullptr));
  OsFileInfo osfileinfo;
  // The stamp cannot be predicted, so the file is found by wildcard. The pattern below also shows
  // that the model name is absent here, though the entity is still a utility.
  ASSERT_EQ(OS_STS_SUCCESS, OsFileFindFirst((other.Path() + "/qxroscfg_*").c_str(), &osfileinfo));
  EXPECT_TRUE(std::regex_match(std::string(osfileinfo.szName), std::regex("qxroscfg_[0-9]{17}\\.txt")))
      << osfileinfo.szName;
  OsFileFindClose(&osfileinfo);
}

TEST_F(DumpFixture, ASecondDumpReplacesTheFirstWhole) {
  // The second dump is shorter by about 900 characters. Writing over the old file without
  // truncating it would leave its tail behind, which the size and ending checks would catch.
  std::string strLong(900, 'x');
  m_p->OsCfgValueTable[OS_CFGSECTION_MAIN][OS_CFGTAG_DEBUG] = strLong.c_str();
  ASSERT_EQ(OS_STS_SUCCESS, OsCfgDumpConfiguration(m_p, nullptr));
  const size_t sizeFirst = ostest::ReadFile(DumpFile()).size();
  m_p->OsCfgValueTable[OS_CFGSECTION_MAIN][OS_CFGTAG_DEBUG] = "1";
  ASSERT_EQ(OS_STS_SUCCESS, OsCfgDumpConfiguration(m_p, nullptr));
  const std::string text = ostest::ReadFile(DumpFile());
  EXPECT_LT(text.size(), sizeFirst);
  EXPECT_EQ(text.find("xxxx"), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 5), "---\r\n");
}

TEST_F(DumpFixture, FolderThatCannotBeMadeIs259) {
  // A plain file stands where a parent folder is needed, so creating "sub" below it must fail.
  ostest::WriteFile(m_dir.File("plain"), "a file in the way");
  EXPECT_EQ(static_cast<EOSSTS>(259), OsCfgDumpConfiguration(m_p, (m_dir.Path() + "/plain/sub").c_str()));
  EXPECT_TRUE(m_log.Has("Error creating...<" + m_dir.Path() + "/plain/sub"));
}

// The store dumps itself: by default into its own session log folder.
TEST(CfgDump, TheStoreDumpsItself) {
  ostest::TestMem mem;
  ostest::TestLog log;
  ostest::TempDir dir;
  // Must be set before the store is constructed, since its session log folder is expected under
  // this root.
  ScopedEnv root("QXR_SHGETFOLDERPATH", dir.Path().c_str());
  ScopedEnv dumpDir("QXR_OSCFGDIR", nullptr);
  COsCfg oscfg("dumptest", OS_CFGENTITY_APPLICATION, nullptr, nullptr, false, "");
  const std::string strLogDir = oscfg.Get(OS_CFGSECTION_MAIN, OS_CFGTAG_LOGDIRECTORY);
  // rfind from position 0 is a "starts with" test.
  ASSERT_EQ(strLogDir.rfind(dir.Path() + "/", 0), 0u) << strLogDir;
  ASSERT_EQ(OS_STS_SUCCESS, oscfg.DumpConfiguration(nullptr));
  const std::string text = ostest::ReadFile(strLogDir + "/qxroscfg.txt");
  EXPECT_NE(text.find("m_szLogDirectory                    = <" + strLogDir + ">\r\n"), std::string::npos);
  EXPECT_NE(text.find("m_szFudge                           = <dumptest>\r\n"), std::string::npos);
  // A folder of the caller's choice.
  ASSERT_EQ(OS_STS_SUCCESS, oscfg.DumpConfiguration(dir.File("asked").c_str()));
  EXPECT_TRUE(OsFileExists(dir.File("asked/qxroscfg.txt").c_str()));
  OsCfgReleaseLogLock();
}

TEST(CfgDump, WithoutStoreItIsRefused) {
  ostest::TestLog log;
  // The casts choose between the two overloads; a bare nullptr would be ambiguous.
  EXPECT_EQ(OS_STS_FAIL, OsCfgDumpConfiguration(static_cast<const OsCfgData*>(nullptr), nullptr));
  EXPECT_EQ(OS_STS_FAIL, OsCfgDumpConfiguration(static_cast<const COsCfg*>(nullptr), nullptr));
  EXPECT_TRUE(log.Has("null impl..."));
}

}  // namespace
