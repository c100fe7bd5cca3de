/*
 * Checks the helper functions that decide how devices are probed, along with a few small ones for
 * settings and SSIDs. The ForceProbe fixture writes model folders to a temporary directory and
 * puts its own configuration into the global g_poscfg, through which the helpers find them. The
 * answer comes from QXR_FORCEPROBE when that is set, and otherwise from the profile of the model
 * or the ini file that is named.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "os_coscfg.h"
#include "os_cosusb.h"
#include "test_files.h"
#include "test_log.h"

namespace {

using ostest::ScopedEnv;
using ostest::TempDir;
using ostest::TestLog;
using ostest::TestMem;

// Model folders under a private RootPath, each with the const.ini it is
// given; QXR_FORCEPROBE unset unless a test sets it.
class ForceProbe : public ::testing::Test {
 protected:
  // The folder variable is set from m_dir, so m_dir must stay declared ahead of both environment
  // members.
  ForceProbe() : m_envFolders("QXR_SHGETFOLDERPATH", m_dir.Path().c_str()), m_envProbe("QXR_FORCEPROBE", nullptr) {
    m_poscfgSaved = g_poscfg;
    m_poscfg = new COsCfg("usbservice", OS_CFGENTITY_APPUTILITY, nullptr, nullptr, false, "");
    g_poscfg = m_poscfg;
    m_strRoot = m_dir.File("root");
    m_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_ROOTPATH, m_strRoot.c_str());
    Model("forced0", "[dsidentity]\nForceProbe=0\n");
    // The section is spelled in a different case than in the other profiles, and its value must
    // still be found.
    Model("forced1", "[DsIdentity]\nForceProbe=1\n");
    Model("nokey", "[dsidentity]\nOther=1\n");
    Model("a.ini", "[dsidentity]\nForceProbe=1\n");
    Model(".ini", "[dsidentity]\nForceProbe=1\n");
    ostest::WriteFile(m_dir.File("Profile.INI"), "[dsidentity]\nForceProbe=2\n");
  }
  // Puts the earlier configuration back, because g_poscfg is shared with the other tests of the
  // program.
  ~ForceProbe() override {
    delete m_poscfg;
    g_poscfg = m_poscfgSaved;
  }
  // Writes const.ini at root/folder/device, creating the folders on the way.
  void Model(const std::string& a_strFolder, const std::string& a_strIni) {
    const std::string str = m_strRoot + "/" + a_strFolder + "/device";
    std::filesystem::create_directories(str);
    ostest::WriteFile(str + "/const.ini", a_strIni);
  }

  TestMem m_mem;
  TestLog m_log;
  TempDir m_dir;
  ScopedEnv m_envFolders;
  ScopedEnv m_envProbe;
  std::string m_strRoot;
  COsCfg* m_poscfg = nullptr;
  COsCfg* m_poscfgSaved = nullptr;
};

// A missing key and a missing folder both give 3. An argument that ends in .ini, in either case,
// is read as a file.
TEST_F(ForceProbe, ProfileOfTheModelOrTheIniGiven) {
  const struct {
    std::string strArgument;
    int32_t lAnswer;
  } kacase[] = {
      {"forced0", 0}, {"forced1", 1}, {"nokey", 3}, {"missing", 3}, {m_dir.File("Profile.INI"), 2},
      {"a.ini", 3},  // a profile of its own (there is none), not the model folder
      {".ini", 1},   // too short to be a profile: a model folder
  };
  for (const auto& c : kacase) {
    SCOPED_TRACE(c.strArgument);
    EXPECT_EQ(OsUsbForceProbe(c.strArgument.c_str()), c.lAnswer);
  }
}

// The model itself says 1, so the 0 and 2 can only come from the variable. Its leading digits
// count: "1y" is 1, and "x" has none and gives 0.
TEST_F(ForceProbe, EnvironmentComesFirst) {
  for (const auto& c : {std::pair<const char*, int32_t>{"0", 0}, {"x", 0}, {"2", 2}, {"1y", 1}}) {
    ScopedEnv env("QXR_FORCEPROBE", c.first);
    EXPECT_EQ(OsUsbForceProbe("forced1"), c.second) << c.first;
  }
}

// A model whose ForceProbe is 0 turns the new list down even when the configuration asks for it.
// The folder may stand in a CDATA block, but the setting must be exactly "true": a leading blank
// makes it false.
TEST_F(ForceProbe, NewPnpListAskedByTheConfigurationUnlessTheModelIsLegacy) {
  const char kszOn[] = "<usenewpnplist>true</usenewpnplist>";
  EXPECT_TRUE(OsUsbUseNewPnpList(nullptr));
  EXPECT_TRUE(OsUsbUseNewPnpList((std::string("<folder>nokey</folder>") + kszOn).c_str()));
  EXPECT_TRUE(OsUsbUseNewPnpList((std::string("<folder><![CDATA[forced1]]></folder>") + kszOn).c_str()));
  EXPECT_FALSE(OsUsbUseNewPnpList((std::string("<folder>forced0</folder>") + kszOn).c_str()));
  EXPECT_FALSE(OsUsbUseNewPnpList("<folder>nokey</folder><usenewpnplist>false</usenewpnplist>"));
  EXPECT_FALSE(OsUsbUseNewPnpList("<folder>nokey</folder><usenewpnplist> true</usenewpnplist>"));
}

// The first call fixes the answer for the whole process, so no test that runs earlier in the same
// program may call this function.
TEST(ServiceHelpers, TestToolSettingIsReadOnce) {
  {
    ScopedEnv env("QXR_TAVTSTASVMSCANNERSERVICE", "1");
    EXPECT_TRUE(OsUsbIsTestToolAsScannerService());
  }
  // Changing the variable afterwards no longer has any effect.
  ScopedEnv env("QXR_TAVTSTASVMSCANNERSERVICE", "0");
  EXPECT_TRUE(OsUsbIsTestToolAsScannerService());
}

TEST(ServiceHelpers, FreeSystemPageTableEntriesArePlenty) { EXPECT_EQ(OsUsbFreeSystemPtes(), 0xFFFFFFFFu); }

// Two different fill bytes show which side was written. A refused copy returns false and leaves
// the target as it was.
TEST(ServiceHelpers, SsidClearAndCopy) {
  OsUsbSsid a, b;
  memset(&a, 0x11, sizeof(a));
  memset(&b, 0x22, sizeof(b));
  EXPECT_FALSE(OsUsbSsidCopy(&a, nullptr));
  EXPECT_FALSE(OsUsbSsidCopy(nullptr, &b));
  EXPECT_EQ(a.abSsid[0], 0x11);
  EXPECT_TRUE(OsUsbSsidCopy(&a, &b));
  EXPECT_EQ(memcmp(&a, &b, sizeof(a)), 0);
  EXPECT_FALSE(OsUsbSsidClear(nullptr));
  EXPECT_TRUE(OsUsbSsidClear(&a));
  const OsUsbSsid zero = {};
  EXPECT_EQ(memcmp(&a, &zero, sizeof(a)), 0);
}

}  // namespace
