/*
 * Exercises the configuration store from construction to dump: built-in defaults, lookup by number
 * and by name, const.ini, environment overrides, tables handed in by the caller, and detection of
 * the host program. The fixture points the folders into a temporary tree, so a test writes
 * const.ini first and then builds a store, or calls SetDefaults on an existing one, to have it
 * read. Building a store also sets the global g_poscfg, so helpers that need a second store save
 * and restore that pointer. The store hands out pointers rather than copies, and several tests
 * compare addresses to prove which buffer a value lives in.
 */
#include "os_coscfg.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <string>

// The store's detection, data and tag table are checked directly.
#include "internal/cfg/coscfg_detect.h"
#include "internal/cfg/coscfg_impl.h"
#include "internal/cfg/coscfg_tags.h"
#include "os_coscfgdump.h"
#include "os_cosfileops.h"
#include "os_cosglobals.h"
#include "test_access.h"
#include "test_files.h"
#include "test_log.h"

namespace {

using ostest::ScopedEnv;

// Seven texts of at most 15 characters plus the terminator. The store shows the first as
// Version.MajorNum ("3", tag 55) and the last as Version.Year ("2024", tag 61).
const char kVersion[7][16] = {"3", "7", "1", "42", "15", "6", "2024"};

// A store over a private folder tree: QXR_SHGETFOLDERPATH points every folder
// into a temporary folder, where the test may put a const.ini first.
class CfgFixture : public ::testing::Test {
 protected:
  // m_dir is declared before m_envRoot, so the folder exists by the time its path goes into the
  // environment. ZARARODOR_VERSION is unset because a value from outside would replace the default
  // "00000000" that the tests expect.
  CfgFixture() : m_envRoot("QXR_SHGETFOLDERPATH", m_dir.Path().c_str()), m_envZara("ZARARODOR_VERSION", nullptr) {}
  // The body runs before the members are destroyed, so the store goes while its folder,
  // environment and the memory and log helpers are still there.
  ~CfgFixture() override { delete m_poscfg; }

  // Where a store of this fixture reads its const.ini (the folders'
  // component decides the layout under QXR_SHGETFOLDERPATH).
  std::string ConstIniPath() const {
    // The probe store below takes over g_poscfg and leaves it null when it dies, so the caller's
    // pointer has to be put back afterwards.
    COsCfg* pSaved = g_poscfg;
    std::string strPath;
    {
      // The probe gets the same name, entity and version as the store of Make(), so that both
      // arrive at the same path. The text is copied into strPath before the probe is destroyed.
      COsCfg oscfgProbe("cfgtest", OS_CFGENTITY_APPUTILITY, nullptr, kVersion, false, "");
      strPath = oscfgProbe.Get(1, OS_CFGTAG_CONST_INI_SHARED);
    }
    g_poscfg = pSaved;
    return strPath;
  }
  // Replaces the whole file, and creates its folder first. A store that is already built keeps its
  // values until SetDefaults is called.
  void WriteConstIni(const std::string& a_text) {
    const std::string strPath = ConstIniPath();
    OsFileCreateDirectory(strPath.substr(0, strPath.rfind('/')).c_str(), nullptr);
    // Binary mode keeps the mix of "\r\n" and "\n" as the test wrote it, and the temporary stream
    // closes the file at the end of the statement.
    std::ofstream(strPath, std::ios::binary) << a_text;
  }
  // The earlier store is destroyed before the new one registers itself in g_poscfg. Pointers taken
  // from the earlier store must not be used after this call.
  COsCfg* Make(const char* a_szArguments = nullptr) {
    delete m_poscfg;
    m_poscfg = new COsCfg("cfgtest", OS_CFGENTITY_APPUTILITY, a_szArguments, kVersion, false, "");
    return m_poscfg;
  }

  ostest::TestMem m_mem;
  ostest::TestLog m_log;
  ostest::TempDir m_dir;
  ScopedEnv m_envRoot;
  ScopedEnv m_envZara;
  COsCfg* m_poscfg = nullptr;
};

// One expected default. A null szName skips the lookup by name for that row.
struct TagCase {
  int32_t i32Section;
  int32_t i32Tag;
  const char* szName;
  const char* szExpected;
};

// The adjacent literals join into one unbroken text, which tag 339 must match exactly.
const char kQ50Y[] =
    "0C1114212A354356111421252D38475A1421272E3743536721252E3B4856677D2A2D37485A6E839D353843566E89A7CA4347536783A7D1FF"
    "565A677D9DCAFFFF";

// The section numbers index aszSections in the test below. The two Version rows repeat fields of
// kVersion, so they change together with it.
const TagCase kDefaults[] = {
    {1, 42, "Debug", "0"},
    {1, 44, "DebugRequest", "0"},
    {1, 45, "DebugDisplayLength", "512"},
    {1, 64, "ZaraRodorVersion", "00000000"},
    {1, 81, "ForceImageCacheMemory", "177592500"},
    {1, 99, "ForceDesktop", "WinSta0\\Default"},
    {1, 124, "ForceTavrokMaxMemory", "1800000000"},
    {1, 157, "ForcePingFormatWindows", "ping.exe -n 1 -w 10000 %s"},
    {1, 164, "ForceProgramName", ""},
    {1, 175, "ForceSocketMonitorTimeout", "10"},
    {1, 179, "ForceUnitsBehavior", "2"},
    {1, 235, "ForceNetTimeoutMgrInRead", "120000"},
    {1, 239, "ForceNetKeepAlive", "1"},
    {1, 262, "ForceFindProcessBytes", "2097152"},
    {1, 279, "ForceVmsTestOnline", "1"},
    {1, 282, nullptr, "0"},
    {1, 293, nullptr, ""},
    {1, 295, "ApplicationTavrok", ""},
    {1, 315, "PdfrasterPfxPassword00", ""},
    {1, 55, "Version.MajorNum", "3"},
    {1, 61, "Version.Year", "2024"},
    {2, 298, "CompanyNameShort", "Vorel"},
    {2, 302, "UrlCompany", ""},
    {3, 46, "simflatbed", "0"},
    {3, 48, "simulation", "false"},
    {3, 49, "simprinter", ""},
    {4, 361, "N0", ""},
    {4, 411, "N50", ""},
    {5, 319, "JpegQuantization_Y_0", ""},
    {5, 339, "JpegQuantization_Y_50", kQ50Y},
    {5, 359, "JpegQuantization_Y_100",
     "01010101010101010101010101010101010101010101010101010101010101010101010101010101010101010101010101010101010101"
     "010101010101010101"},
    {5, 360, "JpegQuantization_CbCr_100",
     "01010101010101010101010101010101010101010101010101010101010101010101010101010101010101010101010101010101010101"
     "010101010101010101"},
};

TEST_F(CfgFixture, DefaultsOfEverySection) {
  COsCfg* p = Make();
  ASSERT_NE(ostest::Impl(*p), nullptr);
  // Entry 0 is a filler so that a section number is its own index: section 3 gives "Simulation".
  const char* aszSections[] = {"", "dsIdentity", "Brand", "Simulation", "SupportedSizes", "QXR_ALL.DS"};
  for (const TagCase& c : kDefaults) {
    SCOPED_TRACE(c.i32Tag);
    EXPECT_STREQ(p->Get(c.i32Section, c.i32Tag), c.szExpected);
    if (c.szName != nullptr) {
      // This compares addresses, not text: the lookup by name must end at the same stored pointer
      // as the lookup by number.
      EXPECT_EQ(p->GetByName(aszSections[c.i32Section], c.szName), p->Get(c.i32Section, c.i32Tag));
    }
  }
  // A tag answers only in its own section.
  EXPECT_STREQ(p->Get(2, 239), "");
}

// Ids may lie in 1 to OS_CFG_TAGS - 1, which gives OS_CFG_TAGS - 1 possible ids. With no id
// repeated, 314 unused and OS_CFG_TAGS - 2 rows counted, each other id must occur exactly once.
TEST(CfgTagTable, RowsIdsAndNames) {
  int32_t i32Rows = 0;
  bool abSeen[OS_CFG_TAGS] = {};
  for (const OsCfgNamedId* pos = coscfg::s_aoscfgnamedidTag; pos->szName; ++pos) {
    // These two checks end the test on a bad id, before the id is used as an index into abSeen.
    ASSERT_GE(pos->i32Id, 1);
    ASSERT_LE(pos->i32Id, OS_CFG_TAGS - 1);
    EXPECT_FALSE(abSeen[pos->i32Id]) << pos->i32Id;
    abSeen[pos->i32Id] = true;
    ++i32Rows;
  }
  EXPECT_EQ(i32Rows, OS_CFG_TAGS - 2);
  EXPECT_FALSE(abSeen[314]);
  // The name is found regardless of case, while the lookup by id gives back the table's own
  // spelling.
  EXPECT_EQ(coscfg::CfgNamedIdFind(coscfg::s_aoscfgnamedidTag, "desktopdirectory"), 8);
  EXPECT_STREQ(coscfg::CfgNamedIdName(coscfg::s_aoscfgnamedidTag, 9), "DesktopDirectory");
  EXPECT_STREQ(coscfg::CfgNamedIdName(coscfg::s_aoscfgnamedidTag, 340), "JpegQuantization_CbCr_50");
  // The pairs 309/310 and 360/361 sit on both sides of a change of section, where a shifted
  // boundary would show first.
  EXPECT_EQ(coscfg::CfgTagSection(54), OS_CFGSECTION_SIMULATION);
  EXPECT_EQ(coscfg::CfgTagSection(309), OS_CFGSECTION_BRAND);
  EXPECT_EQ(coscfg::CfgTagSection(310), OS_CFGSECTION_MAIN);
  EXPECT_EQ(coscfg::CfgTagSection(360), OS_CFGSECTION_QXR_ALL);
  EXPECT_EQ(coscfg::CfgTagSection(361), OS_CFGSECTION_SUPPORTEDSIZES);
}

TEST_F(CfgFixture, GetNeverNullAndSetStoresThePointer) {
  COsCfg* p = Make();
  // The gap at 314, section 0, tag 0, one past the last tag, negative numbers, and ids from 1000
  // up, which mean nothing here because no external tables were handed in.
  const int32_t aIds[][2] = {{1, 314}, {0, 1}, {6, 1}, {1, OS_CFG_TAGS}, {999, 5}, {1000, 1000}, {-1, -1}, {1, 0}};
  for (const auto& id : aIds) {
    // Null is ruled out before the text is compared, so callers may pass the result straight on to
    // string functions.
    const char* sz = p->Get(id[0], id[1]);
    ASSERT_NE(sz, nullptr);
    EXPECT_STREQ(sz, "");
  }
  // Static because Set keeps the pointer itself: the text has to live as long as the store may
  // hand it out.
  static const char s_szSeven[] = "7";
  EXPECT_EQ(p->Set(1, 42, s_szSeven), OS_STS_SUCCESS);
  EXPECT_EQ(p->Get(1, 42), s_szSeven);
  // Tag 411 belongs to section 4, yet Set accepts it in section 1: it tests the range of the
  // numbers, not whether they belong together.
  EXPECT_EQ(p->Set(1, 411, s_szSeven), OS_STS_SUCCESS);
  EXPECT_EQ(p->Set(5, 0, s_szSeven), OS_STS_BADARG);
  EXPECT_EQ(p->Set(1000, 1000, s_szSeven), OS_STS_BADARG);
  // Setting null clears the entry, and Get turns that into an empty text.
  EXPECT_EQ(p->Set(1, 42, nullptr), OS_STS_SUCCESS);
  EXPECT_STREQ(p->Get(1, 42), "");
}

// Names are matched without regard to case. An unknown name is reported as OS_STS_FILE_NOTFOUND,
// where an unknown number gives OS_STS_BADARG, and reading an unknown or null name gives an empty
// text.
TEST_F(CfgFixture, ByName) {
  COsCfg* p = Make();
  static const char s_szValue[] = "0x20";
  EXPECT_EQ(p->SetByName("DSIDENTITY", "forcenetretry", s_szValue), OS_STS_SUCCESS);
  EXPECT_EQ(p->Get(1, 137), s_szValue);
  // Base 0 lets strtol take the base from the prefix, so "0x20" is 32.
  EXPECT_EQ(std::strtol(p->Get(1, 137), OsCfgGetEndPointer(), 0), 32);
  EXPECT_STREQ(p->GetByName("dsIdentity", "NoSuchTag"), "");
  EXPECT_EQ(p->SetByName("dsIdentity", "NoSuchTag", s_szValue), OS_STS_FILE_NOTFOUND);
  EXPECT_EQ(p->SetByName("NoSuchSection", "Debug", s_szValue), OS_STS_FILE_NOTFOUND);
  EXPECT_STREQ(p->GetByName(nullptr, "Debug"), "");
}

TEST_F(CfgFixture, ConstIniOverridesDefaults) {
  // Nearly every line tries one rule of the reader: both line endings, headers and keys in another
  // case, a blank before '=', a commented line, an unknown key and an unknown section.
  WriteConstIni(
      "; a comment\r\n"
      "[DSIDENTITY]\r\n"
      "ForceNetKeepAlive=0\r\n"
      "Debug = 4\n"
      "DebugFilter=  \tmem  \n"
      "\n"
      ";ForceNetRetry=5\n"
      "forcenetnodelay=0\n"
      "LogDirectory=/somewhere/else\r\n"
      "DesktopDirectory=/my/desk\r\n"
      "NoSuchKey=1\n"
      "[NoSuchSection]\n"
      "ForceNetCloseDelay=1\n"
      "[Simulation]\n"
      "simulation=true\n"
      "[supportedsizes]\n"
      "N5=letter\n");
  COsCfg* p = Make();
  OsCfgData* pdata = ostest::Impl(*p)->Data();
  EXPECT_STREQ(p->Get(1, 239), "0");
  EXPECT_STREQ(p->Get(1, 240), "0");
  EXPECT_STREQ(p->Get(1, 42), "0") << "a blank before '=' keeps the key from matching";
  // Blanks and tabs after '=' are dropped, but those at the end of the line belong to the value.
  EXPECT_STREQ(p->Get(1, 43), "mem  ");
  // The line that would make this 5 starts with ';', so the default stays.
  EXPECT_STREQ(p->Get(1, 137), "2");
  // ForceNetCloseDelay stands below an unknown section and is dropped, not added to the section
  // before it.
  EXPECT_STREQ(p->Get(1, 241), "3000");
  EXPECT_STREQ(p->Get(3, 48), "true");
  // N0 is tag 361, so N5 is 366.
  EXPECT_STREQ(p->Get(4, 366), "letter");
  // Values live in the store's own buffer.
  const char* sz = p->Get(1, 239);
  // The store points into the text of the file and makes no copy of each value.
  EXPECT_TRUE(sz >= pdata->m_szFileData && sz < pdata->m_szFileData + sizeof(pdata->m_szFileData));
  // Computed folders win over the file, except the desktop, which the file sets for both.
  EXPECT_EQ(p->Get(1, 16), pdata->m_szLogDirectory);
  EXPECT_STRNE(p->Get(1, 16), "/somewhere/else");
  EXPECT_STREQ(p->Get(1, 8), "/my/desk");
  EXPECT_STREQ(p->Get(1, 9), "/my/desk");
  EXPECT_FALSE(pdata->m_bVersionOverridden);

  // SetDefaults reads the file anew.
  WriteConstIni("[dsIdentity]\nVersion.MajorNum=9\n");
  // ForceNetKeepAlive is missing from the new file, so it falls back to "1" instead of keeping the
  // "0" read before. The version key replaces the "3" of kVersion and raises the override flag.
  p->SetDefaults();
  EXPECT_STREQ(p->Get(1, 239), "1");
  EXPECT_STREQ(p->Get(1, 55), "9");
  EXPECT_TRUE(pdata->m_bVersionOverridden);
}

// The forced name goes through the same steps as a real one: backslashes become slashes, and the
// host detection then works on the new name.
TEST_F(CfgFixture, ForceProgramNameChangesTheApplication) {
  WriteConstIni("[dsIdentity]\nForceProgramName=C:\\Tools\\VorelViewer.exe\n");
  COsCfg* p = Make();
  EXPECT_STREQ(p->Get(1, OS_CFGTAG_APPLICATION), "C:/Tools/VorelViewer.exe");
  EXPECT_STREQ(p->Get(1, OS_CFGTAG_APPLICATIONVORELVIEWER), "1");
  // The default is "2"; the detected viewer turns it into "1".
  EXPECT_STREQ(p->Get(1, OS_CFGTAG_FORCEUNITSBEHAVIOR), "1");
  EXPECT_STREQ(p->Get(1, OS_CFGTAG_APPLICATIONTAVROK), "");
  EXPECT_TRUE(m_log.Has("Real program is...<"));
  EXPECT_TRUE(m_log.Has("Program is...<C:/Tools/VorelViewer.exe>"));
}

TEST_F(CfgFixture, EnvironmentOverrides) {
  // Hides the fixture's unset variable until the end of this test. The order of strength is
  // default, then environment, then a const.ini value that is not zero.
  ScopedEnv zara("ZARARODOR_VERSION", "20240615");
  COsCfg* p = Make();
  EXPECT_STREQ(p->Get(1, OS_CFGTAG_ZARARODORVERSION), "20240615");
  // QXR_SHGETFOLDERPATH moves the folders and the const.ini files.
  const std::string root = p->Get(1, OS_CFGTAG_ROOTPATH);
  // With a start position of 0, rfind can match nowhere but at the front, so a result of 0 means
  // "begins with".
  EXPECT_EQ(root.rfind(m_dir.Path() + "/", 0), 0u) << root;
  // "/qxr_vorel" has 10 characters.
  EXPECT_EQ(root.substr(root.size() - 10), "/qxr_vorel");
  EXPECT_EQ(std::string(p->Get(1, OS_CFGTAG_CONST_INI)), ConstIniPath());
  EXPECT_EQ(std::string(p->Get(1, OS_CFGTAG_CONST_INI_SHARED)), ConstIniPath());
  // A const.ini value that is not zero keeps its own.
  WriteConstIni("[dsIdentity]\nZaraRodorVersion=1\n");
  p->SetDefaults();
  EXPECT_STREQ(p->Get(1, OS_CFGTAG_ZARARODORVERSION), "1");
}

TEST_F(CfgFixture, ModelDirectoryIsACopyOfAtMost511Characters) {
  COsCfg* p = Make();
  std::string strModel = "ModelQ";
  p->SetModelDirectory(strModel.c_str());
  // Changing the caller's text afterwards must not reach the store, in contrast to Set, which
  // keeps the pointer.
  strModel = "changed";
  EXPECT_STREQ(p->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_MODELDIRECTORY), "ModelQ");
  const std::string strLongest(511, 'm');
  // 511 characters and the terminator make 512 bytes. One character more leaves the value empty
  // instead of cut short.
  p->SetModelDirectory(strLongest.c_str());
  EXPECT_EQ(std::string(p->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_MODELDIRECTORY)), strLongest);
  p->SetModelDirectory(std::string(512, 'm').c_str());
  EXPECT_STREQ(p->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_MODELDIRECTORY), "");
}

TEST_F(CfgFixture, GlobalPointerFollowsTheObject) {
  COsCfg* pSaved = g_poscfg;
  {
    // Null is accepted for the version and the application name as well.
    COsCfg oscfg("cfgtest", OS_CFGENTITY_DRIVER, nullptr, nullptr, false, nullptr);
    EXPECT_EQ(g_poscfg, &oscfg);
    // A driver's vexil folder ends in a separator.
    const std::string vexil = oscfg.Get(1, OS_CFGTAG_VEXIL_LOGPATH);
    EXPECT_EQ(vexil.back(), '/');
  }
  // Destroying a store clears the global and does not bring back the one before, hence the restore
  // by hand.
  EXPECT_EQ(g_poscfg, nullptr);
  g_poscfg = pSaved;
}

// A caller can hand in its own section names, tag names and value array as pointers printed into
// the argument text. Its ids start above 1000, and a row with a null name ends each table.
TEST_F(CfgFixture, ExternalTablesFrom1000) {
  static const OsCfgNamedId s_aSections[] = {{"HostA", 1001}, {"HostB", 1002}, {nullptr, 1000}};
  static const OsCfgNamedId s_aTags[] = {{"One", 1001}, {"Two", 1002}, {"Three", 1003}, {nullptr, 1000}};
  // Three rows of four: the value of a section and tag sits at (section - 1000) * 4 + (tag -
  // 1000). The store reads and writes this array directly.
  const char* apszValues[3 * 4] = {};
  char szArgs[256];
  std::snprintf(
      szArgs, sizeof(szArgs), "<cfgsectionptr>%p</cfgsectionptr><cfgtagptr>%p</cfgtagptr><cfgdataptr>%p</cfgdataptr>",
      static_cast<const void*>(s_aSections), static_cast<const void*>(s_aTags), static_cast<void*>(apszValues));
  WriteConstIni("[HostB]\nTwo=from-file\nDebug=5\n");
  COsCfg* p = Make(szArgs);
  EXPECT_STREQ(p->Get(1002, 1002), "from-file");
  // Section 1002 and tag 1002 give 2 * 4 + 2, entry 10.
  EXPECT_EQ(p->Get(1002, 1002), apszValues[2 * 4 + 2]);
  EXPECT_STREQ(p->Get(1, 42), "0") << "an external section selects no built-in one";

  static const char s_szV[] = "v";
  EXPECT_EQ(p->Set(1001, 1003, s_szV), OS_STS_SUCCESS);
  EXPECT_EQ(apszValues[1 * 4 + 3], s_szV);
  EXPECT_EQ(p->Get(1001, 1003), s_szV);
  // 1003 is one past the last section and, below, 1004 one past the last tag. Both would index
  // outside the named ids and are refused.
  EXPECT_EQ(p->Set(1003, 1001, s_szV), OS_STS_BADARG);
  EXPECT_EQ(p->Set(1001, 1004, s_szV), OS_STS_BADARG);
  EXPECT_STREQ(p->Get(1003, 1001), "");
  EXPECT_STREQ(p->Get(1001, 1004), "");
  EXPECT_EQ(p->GetByName("hosta", "three"), s_szV);
  EXPECT_EQ(p->SetByName("HostB", "One", s_szV), OS_STS_SUCCESS);
  EXPECT_EQ(apszValues[2 * 4 + 1], s_szV);
  // Built-in names still work beside them.
  EXPECT_STREQ(p->GetByName("dsIdentity", "ForceNetKeepAlive"), "1");

  // Two of the three pointers: no external table at all.
  std::snprintf(szArgs, sizeof(szArgs), "<cfgsectionptr>%p</cfgsectionptr><cfgtagptr>%p</cfgtagptr>",
                static_cast<const void*>(s_aSections), static_cast<const void*>(s_aTags));
  // The value array is missing from the arguments, so ids that worked before are refused and their
  // names are unknown.
  p = Make(szArgs);
  EXPECT_EQ(p->Set(1001, 1001, s_szV), OS_STS_BADARG);
  EXPECT_STREQ(p->GetByName("HostA", "One"), "");
}

TEST_F(CfgFixture, ReadConstIniAnswers) {
  COsCfg* p = Make();
  COsCfgImpl* pimpl = ostest::Impl(*p);
  // Static because the store keeps pointers into this buffer and is destroyed after the test body
  // has ended.
  static char s_szBuffer[kCfgFileDataSize];
  const std::string file = m_dir.File("other.ini");
  // The last line has no line end and must still be read.
  std::ofstream(file) << "[dsIdentity]\nForceNetRetry=11";
  EXPECT_EQ(pimpl->ReadConstIni(file.c_str(), s_szBuffer), OS_STS_SUCCESS);
  EXPECT_STREQ(p->Get(1, 137), "11");
  EXPECT_EQ(pimpl->ReadConstIni(m_dir.File("missing.ini").c_str(), s_szBuffer), OS_STS_FILE_NOTFOUND);
  // A folder exists but cannot be read as a file, which is told apart from a missing file.
  EXPECT_EQ(pimpl->ReadConstIni(m_dir.Path().c_str(), s_szBuffer), OS_STS_FAIL);
  EXPECT_TRUE(m_log.Has("ReadFile failed...<" + m_dir.Path() + ">"));
  p->Set(1, 137, nullptr);  // the static buffer is reused below

  // Only the first 65,535 bytes count.
  std::string big(kCfgFileDataSize - 1, ';');
  // The semicolons alone use up the 65,535 bytes, so this section lies behind the limit. The read
  // still reports success and the value cleared above stays empty.
  big += "\n[dsIdentity]\nForceNetRetry=12\n";
  std::ofstream(file, std::ios::trunc) << big;
  EXPECT_EQ(pimpl->ReadConstIni(file.c_str(), s_szBuffer), OS_STS_SUCCESS);
  EXPECT_STREQ(p->Get(1, 137), "");
}

TEST(CfgDetect, HostProgramFromItsFileName) {
  // The file name decides, after either kind of slash, in any case and with or without ".exe". A
  // folder called "tavrokhost" does not count.
  struct {
    const char* szPath;
    int32_t i32Tag;
  } aCases[] = {
      {"/opt/vorel/TavrokHost64.exe", OS_CFGTAG_APPLICATIONTAVROKHOST},
      {"C:\\Program Files\\tavrok.exe", OS_CFGTAG_APPLICATIONTAVROK},
      {"/usr/bin/TAVROK", OS_CFGTAG_APPLICATIONTAVROK},
      {"/opt/tavrokhost/scanner", 0},
      {"", 0},
  };
  for (const auto& c : aCases) {
    EXPECT_EQ(coscfg::CfgDetectHost(c.szPath), c.i32Tag) << c.szPath;
  }
  // Starts as true so that the false below proves that the call wrote it.
  bool bUnits = true;
  EXPECT_EQ(coscfg::CfgDetectApplication("/x/PaintBox", &bUnits), OS_CFGTAG_APPLICATIONPAINTBOX);
  EXPECT_FALSE(bUnits);
  // A name that merely begins with a known one is no match.
  EXPECT_EQ(coscfg::CfgDetectApplication("/x/paintboxes", &bUnits), 0);
}

TEST_F(CfgFixture, EnvironmentSnapshot) {
  // The value holds a '=' itself, so the entry must be split at the first one.
  ScopedEnv env("QXR_CFGTEST_SNAPSHOT", "a=b");
  Make();
  OsCfgEnvironment* posenv = OsCfgGetEnvironment();
  ASSERT_NE(posenv, nullptr);
  bool bFound = false;
  size_t size = 0;
  // A null name ends the array; size is left on that end entry, whose value must be null too.
  for (; posenv[size].szName; ++size) {
    ASSERT_NE(posenv[size].szValue, nullptr);
    if (std::strcmp(posenv[size].szName, "QXR_CFGTEST_SNAPSHOT") == 0) {
      EXPECT_STREQ(posenv[size].szValue, "a=b");
      bFound = true;
    }
  }
  EXPECT_TRUE(bFound);
  EXPECT_EQ(posenv[size].szValue, nullptr);
  EXPECT_NE(OsCfgGetEnvironment(), nullptr);  // the earlier snapshot is freed
}

// The tag, the system information and the dump all name the same system.
TEST_F(CfgFixture, OsNameIsTheSystemInformationsName) {
  COsCfg* p = Make();
  const char* szName = COsCfg::InfoGetString(OS_CFGINFO_OS_NAMESTRING, 0, false);
  // Without this, two empty names would satisfy the comparison that follows.
  ASSERT_STRNE(szName, "");
  EXPECT_STREQ(p->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_OSNAME), szName);
  ASSERT_EQ(OS_STS_SUCCESS, OsCfgDumpConfiguration(p, m_dir.Path().c_str()));
  const std::string strDump = ostest::ReadFile(m_dir.File("qxroscfg_cfgtest.txt"));
  EXPECT_NE(strDump.find(std::string("OS_CFGINFO_OS_NAMESTRING..............") + szName + "\r\n"), std::string::npos);
  // The number of blanks between the tag's name and its value is left open, hence the pattern.
  EXPECT_TRUE(std::regex_search(strDump, std::regex(std::string("\r\nOsName +<") + szName + ">\r\n"))) << strDump;
}

// The tag decides about masking, not the text. The mask has a fixed length, so the 7 characters of
// "hunter2" become 4 stars, and an empty password stays visible as empty.
TEST(CfgSecrets, PasswordsAreMasked) {
  EXPECT_STREQ(coscfg::CfgValueForLog(OS_CFGTAG_PDFRASTERPFXPASSWORD02, "hunter2"), "****");
  EXPECT_STREQ(coscfg::CfgValueForLog(OS_CFGTAG_PDFRASTERPFXFILE02, "a.pfx"), "a.pfx");
  EXPECT_STREQ(coscfg::CfgValueForLog(OS_CFGTAG_PDFRASTERPFXPASSWORD00, ""), "");
}

}  // namespace

// Writes through the store, flushes, and then looks at the file itself, so the text found there
// must have left the cache.
TEST_F(CfgFixture, ConstIniValuesGoThroughTheProfileCacheToTheLocalFile) {
  WriteConstIni("[dsIdentity]\nDebug=0\n");
  COsCfg* poscfg = Make();
  char szValue[64];
  ASSERT_EQ(OS_STS_SUCCESS, poscfg->ConstIniRead("dsIdentity", "Debug", szValue, sizeof(szValue)));
  EXPECT_STREQ("0", szValue);
  // Neither the section nor the key is built in; the profile calls take names the tag table does
  // not know.
  ASSERT_EQ(OS_STS_SUCCESS, poscfg->ConstIniWrite("custom", "answer", "42"));
  ASSERT_EQ(OS_STS_SUCCESS, poscfg->ConstIniFlush());
  const std::string strText = ostest::ReadFile(poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_CONST_INI));
  EXPECT_NE(std::string::npos, strText.find("answer=42")) << strText;
  // The flush must keep the keys that were in the file before.
  EXPECT_NE(std::string::npos, strText.find("Debug=0")) << strText;
  ASSERT_EQ(OS_STS_SUCCESS, poscfg->ConstIniRead("custom", "answer", szValue, sizeof(szValue)));
  EXPECT_STREQ("42", szValue);
}
