/*
 * Checks how VavezInterfaceOpen finds the library vavez.so, asks it once and keeps the reply. The
 * fixture moves the program's apparent path into a temporary folder; a test then installs a built
 * library beside the program, in the model's library folder or not at all, and calls Make to
 * create the store. The plug-in's traffic ends up in a record file named by an environment
 * variable, so calls can be counted from outside. The library has to be in place before the
 * interface is opened.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

// The store's folders follow the program's file, which a test moves through
// the folders' probes.
#include "internal/cfg/coscfgdirs_impl.h"
#include "os_coscfg.h"
#include "os_coscfgdirs.h"
#include "os_cosfileops.h"
#include "os_cosglobals.h"
#include "os_cosxmltask.h"
#include "test_files.h"
#include "test_log.h"

namespace {

using ostest::ScopedEnv;

const char kVersion[7][16] = {"1", "0", "0", "1", "1", "1", "2024"};
const char kReply[] = "<task><vavez>ready</vavez></task>";

// Moves on by one character after a hit, so overlapping hits count too: "aa" occurs twice in
// "aaa".
int Count(const std::string& a_strText, const std::string& a_strPart) {
  int i = 0;
  for (size_t size = a_strText.find(a_strPart); size != std::string::npos; size = a_strText.find(a_strPart, size + 1)) {
    ++i;
  }
  return i;
}

// A program in a folder of its own (beside a plug-in or not) and a system
// folder in the private tree, so that nothing is looked for in the real one.
class PluginTest : public ::testing::Test {
 protected:
  PluginTest()
      : m_envRoot("QXR_SHGETFOLDERPATH", m_dir.Path().c_str()),
        m_envRecord("VAVEZ_PLUGIN_RECORD", m_dir.File("record.txt").c_str()) {
    // The reset comes first so that folders worked out by an earlier test are not carried into
    // this one.
    OsCfgDirsResetProcessState();
    std::filesystem::create_directories(m_strProgramFolder);
    // The probe holds a bare pointer, so the text is a member of the fixture and outlives the
    // store.
    coscfgdirs::s_probes.szApplicationPath = m_strProgram.c_str();
  }
  ~PluginTest() override {
    // Deleting the store closes the plug-in, which still writes to the record, so this has to
    // happen while the temporary folder exists.
    delete m_poscfg;
    OsCfgDirsResetProcessState();
  }

  void Make() {
    m_poscfg = new COsCfg("plugintest", OS_CFGENTITY_APPUTILITY, nullptr, kVersion, false, "");
    ASSERT_EQ(m_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_SYSTEMDIRECTORY, m_strSys.c_str()), OS_STS_SUCCESS);
    ASSERT_EQ(m_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_MODELDIRECTORYREAL, "qxr_i9"), OS_STS_SUCCESS);
  }
  static void Install(const char* a_szBuilt, const std::string& a_strFolder) {
    std::filesystem::create_directories(a_strFolder);
    // Whatever the built library is called, it is copied under the one name the store looks for.
    std::filesystem::copy_file(a_szBuilt, a_strFolder + "/vavez.so");
  }
  std::string Record() const {
    // No file means that no plug-in was ever asked, which reads as an empty record.
    return std::filesystem::exists(m_dir.File("record.txt")) ? ostest::ReadFile(m_dir.File("record.txt")) : "";
  }

  ostest::TestMem m_mem;
  ostest::TestLog m_log{0};  // what is written without tracing
  ostest::TempDir m_dir;
  ScopedEnv m_envRoot;
  ScopedEnv m_envRecord;
  const std::string m_strProgramFolder = m_dir.File("bin");
  const std::string m_strProgram = m_strProgramFolder + "/tavrokhost";
  const std::string m_strSys = m_dir.File("sys/vorel");
  COsCfg* m_poscfg = nullptr;
};

// Loaded once, asked once; the configuration's end closes it.
TEST_F(PluginTest, APluginBesideTheProgramAnswersTheInterfaceOpen) {
  Install(VAVEZ_PLUGIN_PATH, m_strProgramFolder);
  Make();
  // Confirms that the moved program path reached the store; otherwise the search would not look
  // beside the plug-in.
  ASSERT_STREQ(m_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_DRIVERPATH), m_strProgram.c_str());
  const char* szReply = m_poscfg->VavezInterfaceOpen();
  ASSERT_NE(szReply, nullptr);
  EXPECT_STREQ(szReply, kReply);
  // The same pointer, not just the same text: the second call hands out the kept reply, and the
  // record below shows a single open.
  EXPECT_EQ(m_poscfg->VavezInterfaceOpen(), szReply);
  const std::string strRecord = Record();
  EXPECT_EQ(Count(strRecord, "<interfaceopen>"), 1) << strRecord;
  EXPECT_EQ(Count(strRecord, "id='00000000000000000001'"), 1) << strRecord;
  EXPECT_EQ(Count(strRecord, "<interfaceclose>"), 0);
  delete m_poscfg;
  m_poscfg = nullptr;
  EXPECT_EQ(Count(Record(), "<task><interfaceclose></interfaceclose></task>"), 1) << Record();
}

TEST_F(PluginTest, APluginInTheModelsLibraryFolderIsTheSecondChoice) {
  // The program's folder stays empty, so the search goes on to the folder built from the system
  // and model tags.
  Install(VAVEZ_PLUGIN_PATH, m_strSys + "/qxr_i9/lib");
  Make();
  const char* szReply = m_poscfg->VavezInterfaceOpen();
  ASSERT_NE(szReply, nullptr);
  EXPECT_STREQ(szReply, kReply);
  EXPECT_EQ(Count(Record(), "<interfaceopen>"), 1);
}

// No plug-in is the usual case: the ready-made success, kept, and nothing
// logged as a failure.
TEST_F(PluginTest, WithoutAPluginTheSuccessTaskStandsIn) {
  Make();
  const char* szReply = m_poscfg->VavezInterfaceOpen();
  ASSERT_NE(szReply, nullptr);
  EXPECT_STREQ(szReply, OsXmlTaskSuccessText());
  EXPECT_EQ(m_poscfg->VavezInterfaceOpen(), szReply);
  // Looking in both places and finding nothing must be silent, as this is the ordinary situation.
  EXPECT_EQ(m_log.Count("vavez"), 0) << m_log.Contents();
  EXPECT_EQ(m_log.Count("SharedLibrary"), 0) << m_log.Contents();
  EXPECT_EQ(Record(), "");
}

TEST_F(PluginTest, ALibraryWithoutTheEntryIsRefused) {
  Install(PROBE_PLUGIN_PATH, m_strProgramFolder);
  Make();
  // A library that loads but lacks the entry gives null, not the ready-made success, so a broken
  // plug-in is told apart from an absent one.
  EXPECT_EQ(m_poscfg->VavezInterfaceOpen(), nullptr);
  EXPECT_TRUE(m_log.Has("SharedLibraryGetProc failed...<VavezEntry>"));
}

}  // namespace
