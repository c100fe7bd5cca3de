/*
 * Checks how the configuration store turns a path identifier into a file or folder path. The
 * fixture builds a live store, points its folder tags into a temporary tree and then asks the
 * static PathGet, which works from that store without being handed it. Readable paths come from
 * the system and model tags, writeable ones from the common and root tags, and asking for a
 * writeable path also makes its folder. The failure cases expect a failure status and an empty
 * buffer, and the last test covers the table that maps identifiers to names and back.
 */
#include "os_coscfgpath.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "os_coscfg.h"
#include "os_coscfgdirs.h"
#include "os_cosfileops.h"
#include "os_cosglobals.h"
#include "test_files.h"
#include "test_log.h"

namespace {

using ostest::ScopedEnv;

const char kVersion[7][16] = {"1", "0", "0", "1", "1", "1", "2024"};

// False for a missing path as well as for a plain file, so one call checks both that something
// exists and that it is a folder.
bool IsFolder(const std::string& a_str) {
  struct stat st {};
  return ::stat(a_str.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A store whose folder tags point into a private tree, so that every path
// is known in advance.
class PathTest : public ::testing::Test {
 protected:
  // Members are initialised in the order they are declared, so m_dir already exists when its path
  // goes into the environment. The variable has to be set before the body creates the store.
  PathTest() : m_envRoot("QXR_SHGETFOLDERPATH", m_dir.Path().c_str()) {
    m_poscfg = new COsCfg("pathtest", OS_CFGENTITY_APPUTILITY, nullptr, kVersion, false, "");
    Tag(OS_CFGTAG_SYSTEMDIRECTORY, m_strSys);
    Tag(OS_CFGTAG_MODELDIRECTORYREAL, m_strModel);
    Tag(OS_CFGTAG_ROOTCOMMONDIRECTORYSHARED, m_strShared);
    Tag(OS_CFGTAG_ROOTCOMMONDIRECTORYLEGACY, m_strLegacyCommon);
    Tag(OS_CFGTAG_COMMONDIRECTORY, m_strCommon);
    Tag(OS_CFGTAG_ROOTPATH, m_strRoot);
    Tag(OS_CFGTAG_ROOTPATHSHARED, m_strRootShared);
    Tag(OS_CFGTAG_ROOTPATHLEGACY, m_strRootLegacy);
  }
  ~PathTest() override { delete m_poscfg; }

  // The store keeps the pointer: the texts live in the fixture.
  void Tag(EOSCFGTAG a_eoscfgtag, const std::string& a_str) {
    // A fatal assertion leaves only this helper: after a failed Set the constructor goes on with
    // the next tag, and the failure is recorded against the test.
    ASSERT_EQ(m_poscfg->Set(OS_CFGSECTION_MAIN, a_eoscfgtag, a_str.c_str()), OS_STS_SUCCESS);
  }

  // Folds status and text into one string. "<fail:>" therefore means two things at once, a failure
  // status and an emptied buffer; text left behind would show up between the colon and the
  // bracket.
  static std::string Get(EOSPATH a_eospath, const char* a_szSearch1 = nullptr, const char* a_szReplace1 = nullptr,
                         const char* a_szSearch2 = nullptr, const char* a_szReplace2 = nullptr) {
    char sz[512];
    // The filler proves that an empty buffer after a failure was emptied by PathGet and did not
    // just happen to start with a zero byte.
    std::memset(sz, 'x', sizeof(sz));
    if (COsCfg::PathGet(sz, sizeof(sz), a_eospath, a_szSearch1, a_szReplace1, a_szSearch2, a_szReplace2) !=
        OS_STS_SUCCESS) {
      return "<fail:" + std::string(sz) + ">";
    }
    return sz;
  }

  ostest::TestMem m_mem;
  ostest::TestLog m_log;
  ostest::TempDir m_dir;
  ScopedEnv m_envRoot;
  COsCfg* m_poscfg = nullptr;
  // These strings build on m_dir and on each other (m_strLib on m_strSys), so their order matters.
  // They are destroyed after the destructor's body has deleted the store, which keeps its pointers
  // valid for as long as it lives.
  const std::string m_strSys = m_dir.Path() + "/sys/vorel";
  const std::string m_strLib = m_strSys + "/qxr_i9/lib";
  const std::string m_strModel = "qxr_i9";
  const std::string m_strShared = m_dir.Path() + "\\shared\\common";  // read as "/"
  const std::string m_strFilters = m_dir.Path() + "/shared/common/vmscannerservice/filters";
  const std::string m_strLists = m_dir.Path() + "/shared/common/vmscannerservice/lists";
  const std::string m_strLegacyCommon = m_dir.Path() + "/legacy/common";
  const std::string m_strCommon = m_dir.Path() + "/root/qxr_i9/common";
  const std::string m_strRoot = m_dir.Path() + "/root";
  const std::string m_strRootShared = m_dir.Path() + "/shared/qxr_vorel";
  const std::string m_strRootLegacy = m_dir.Path() + "/legacy";
};

struct PathCase {
  EOSPATH eospath;
  const char* szExpected;  // below the private tree
};

// Libraries are "<name>.so", programs have no extension; the still-image
// twin "<name>wia.so" stands in for a library that is not installed.
TEST_F(PathTest, ReadablePathsFollowTheSystemAndModelTags) {
  // Nothing is installed in the private tree, so DEVICEDLL answers devicewia.so and WIADLL answers
  // wiawia.so. The twin is named without having to exist itself. Not each library has one:
  // deviceevent.so and driverext.so are just as absent and keep their plain names.
  const PathCase acase[] = {
      {OS_PATH_READABLE_FILE_VMSCANNERSERVICEEXE, "/sys/vorel/vmscannerservice/vmscannerservice"},
      {OS_PATH_READABLE_FOLDER_BRAND, "/sys/vorel"},
      {OS_PATH_READABLE_FOLDER_DRVLETS, "/sys/vorel/drvlets"},
      {OS_PATH_READABLE_FILE_MODELDIR_DEVICEDLL, "/sys/vorel/qxr_i9/lib/devicewia.so"},
      {OS_PATH_READABLE_FILE_MODELDIR_DEVICEEVENTDLL, "/sys/vorel/qxr_i9/lib/deviceevent.so"},
      {OS_PATH_READABLE_FILE_MODELDIR_DRIVEREXTDLL, "/sys/vorel/qxr_i9/lib/driverext.so"},
      {OS_PATH_READABLE_FILE_MODELDIR_TAVROKHOST, "/sys/vorel/qxr_i9/lib/tavrokhost"},
      {OS_PATH_READABLE_FILE_MODELDIR_DRVASSISTUIFORVERSIONING, "/sys/vorel/qxr_i9/lib/drvassistui"},
      {OS_PATH_READABLE_FILE_MODELDIR_LIBOPENUSBSO, "/sys/vorel/qxr_i9/lib/openusb/libopenusb.so"},
      {OS_PATH_READABLE_FILE_MODELDIR_OSJITDLL, "/sys/vorel/qxr_i9/lib/vavez.so"},
      {OS_PATH_READABLE_FILE_MODELDIR_PDFRAS_LIBSSL_1_1, "/sys/vorel/qxr_i9/lib/pdfras/libssl-1_1.so"},
      {OS_PATH_READABLE_FILE_MODELDIR_SETUPTXT, "/sys/vorel/qxr_i9/lib/setup.txt"},
      {OS_PATH_READABLE_FILE_MODELDIR_TWAINGUI, "/sys/vorel/qxr_i9/lib/twaingui"},
      {OS_PATH_READABLE_FILE_MODELDIR_WIADLL, "/sys/vorel/qxr_i9/wiawia.so"},
      {OS_PATH_READABLE_FOLDER_MODELDIR_STAMPS, "/sys/vorel/qxr_i9/lib/stamps"},
      // Without a pair the placeholder stays, and no twin is looked for.
      {OS_PATH_READABLE_FILE_XMODELDIRX_DEVICEDLL, "/sys/vorel/XMODELDIRX/lib/device.so"},
  };
  for (const PathCase& pathcase : acase) {
    SCOPED_TRACE(OsCfgPathNameFromId(pathcase.eospath));
    EXPECT_EQ(Get(pathcase.eospath), m_dir.Path() + pathcase.szExpected);
  }
}

TEST_F(PathTest, AnInstalledLibraryIsTakenAsItIs) {
  // The call has to make the whole chain down to lib, since the fixture has created none of the
  // folders below the private tree.
  ASSERT_EQ(OsFileCreateDirectory(m_strLib.c_str(), nullptr), OS_STS_SUCCESS);
  ostest::WriteFile(m_strLib + "/device.so", "");
  EXPECT_EQ(Get(OS_PATH_READABLE_FILE_MODELDIR_DEVICEDLL), m_strLib + "/device.so");
  // The choice is made file by file: driver.so is absent from the same folder, so its twin is
  // named although device.so was found. An empty file was enough for that, so only presence
  // counts.
  EXPECT_EQ(Get(OS_PATH_READABLE_FILE_MODELDIR_DRIVERDLL), m_strLib + "/driverwia.so");
  // Another model's library: the placeholder replaced, then the twin looked for.
  EXPECT_EQ(Get(OS_PATH_READABLE_FILE_XMODELDIRX_DEVICEDLL, "XMODELDIRX", "qxr_i9"), m_strLib + "/device.so");
  // The lookup follows the replaced model: the device.so of qxr_i9 does not help qxr_k5, whose own
  // folder has none, so the answer is devicewia.so below qxr_k5.
  EXPECT_EQ(Get(OS_PATH_READABLE_FILE_XMODELDIRX_DEVICEDLL, "XMODELDIRX", "qxr_k5"),
            m_strSys + "/qxr_k5/lib/devicewia.so");
}

TEST_F(PathTest, WriteablePathsAndTheirFoldersAreMade) {
  // The shared tag was set with backslashes, yet the answer has "/" throughout. The path is
  // requested before the folder is checked because the request is what makes the folder.
  EXPECT_EQ(Get(OS_PATH_WRITEABLE_FILE_DRVLETS_DRVLETSTXT), m_dir.Path() + "/shared/common/drvlets/drvlets.txt");
  EXPECT_TRUE(IsFolder(m_dir.Path() + "/shared/common/drvlets"));
  EXPECT_EQ(Get(OS_PATH_WRITEABLE_FILE_VMSCANNERSERVICE_NETLIST), m_strLists + "/net.list");
  EXPECT_TRUE(IsFolder(m_strLists));
  EXPECT_EQ(Get(OS_PATH_WRITEABLE_FILE_VMSCANNERSERVICE_LOGOUT), m_strFilters + "/logout");
  EXPECT_TRUE(IsFolder(m_strFilters));
  // This list lies under the legacy common folder, while the lists of vmscannerservice lie under
  // the shared one. A wrong tag in the table would still give a plausible path, so the roots are
  // kept distinct here.
  EXPECT_EQ(Get(OS_PATH_WRITEABLE_FILE_PNPLIST), m_strLegacyCommon + "/pnp.list");
  EXPECT_EQ(Get(OS_PATH_WRITEABLE_FOLDER_BRAND), m_strRoot);
  EXPECT_EQ(Get(OS_PATH_WRITEABLE_FILE_MODELDIR_SCANLLDCACHE), m_strCommon + "/qxr_i9_scanlld_cache");
  EXPECT_EQ(Get(OS_PATH_WRITEABLE_FILE_VMSCANNERSERVICE_MODELDIR_BUTTONS), m_strFilters + "/qxr_i9.buttons");
  EXPECT_EQ(Get(OS_PATH_WRITEABLE_FILE_VMSCANNERSERVICE_MODELDIR_PNPLIST), m_strLists + "/qxr_i9.pnp.list");
  // The placeholder may also stand in the file name: XMODELDIRX.pnp.list becomes qxr_k5.pnp.list
  // in the same lists folder.
  EXPECT_EQ(Get(OS_PATH_WRITEABLE_FILE_VMSCANNERSERVICE_XMODELDIRX_PNPLIST, "XMODELDIRX", "qxr_k5"),
            m_strLists + "/qxr_k5.pnp.list");
}

// Another brand's writeable tree: the shared root's last folder replaced.
TEST_F(PathTest, BothPairsReachAnotherBrandsList) {
  // The shared root ends in qxr_vorel; that folder gives way to qxr_other, and
  // common/vmscannerservice/lists follows below it. The two pairs act independently, one on a
  // folder and one on the file name.
  EXPECT_EQ(Get(OS_PATH_WRITEABLE_FILE_VMSCANNERSERVICE_XBRANDX_XMODELDIRX_PNPLIST, "XBRANDX", "qxr_other",
                "XMODELDIRX", "qxr_k5"),
            m_dir.Path() + "/shared/qxr_other/common/vmscannerservice/lists/qxr_k5.pnp.list");
  // Placeholders without a pair are no error; they stay in the path as they are.
  EXPECT_EQ(Get(OS_PATH_WRITEABLE_FILE_VMSCANNERSERVICE_XBRANDX_XMODELDIRX_PNPLIST),
            m_dir.Path() + "/shared/XBRANDX/common/vmscannerservice/lists/XMODELDIRX.pnp.list");
}

TEST_F(PathTest, TheScannerFileFollowsThePerUserDecision) {
  // The outcome of the per-user decision is not fixed here, so the test asks the same two
  // functions and expects the matching root: root/qxr_k5/drvlets/cfgmgr when both agree,
  // legacy/qxr_k5/drvlets/cfgmgr otherwise.
  const bool bUsers = OsCfgUseUsersFolder(false, nullptr) != 0 && OsCfgModelUsesUsersFolder("qxr_k5");
  const std::string strFolder = (bUsers ? m_strRoot : m_strRootLegacy) + "/qxr_k5/drvlets/cfgmgr";
  EXPECT_EQ(Get(OS_PATH_WRITEABLE_FILE_XMODELDIRX_DRVLETS_SCANNERTXT, "XMODELDIRX", "qxr_k5"),
            strFolder + "/scanner.txt");
  EXPECT_TRUE(IsFolder(strFolder));
}

TEST_F(PathTest, BadArgumentsAndIdentifiersFail) {
  char sz[64] = "untouched";
  EXPECT_EQ(COsCfg::PathGet(nullptr, 64, OS_PATH_READABLE_FOLDER_BRAND, nullptr, nullptr, nullptr, nullptr),
            OS_STS_FAIL);
  // Size zero leaves no room even for a terminator, so the status and the log entry are the only
  // answer a caller can get.
  EXPECT_EQ(COsCfg::PathGet(sz, 0, OS_PATH_READABLE_FOLDER_BRAND, nullptr, nullptr, nullptr, nullptr), OS_STS_FAIL);
  EXPECT_TRUE(m_log.Has("bad argument..."));
  // These values lie outside the usable identifiers, on both sides. The log entry quotes the
  // number, so 61 has to leave "bad eospath...61".
  for (int32_t i32Id : {0, 61, 62, -1}) {
    SCOPED_TRACE(i32Id);
    EXPECT_EQ(Get(static_cast<EOSPATH>(i32Id)), "<fail:>");
    EXPECT_TRUE(m_log.Has("bad eospath..." + std::to_string(i32Id)));
  }
}

// A cut path names another file (or a folder above the one meant): a path
// that does not fit answers a failure and nothing in the buffer.
TEST_F(PathTest, APathThatDoesNotFitIsNoAnswer) {
  const std::string strFull = Get(OS_PATH_WRITEABLE_FILE_VMSCANNERSERVICE_NETLIST);
  // A path of L characters needs L + 1 bytes. Size L lacks only the terminator, L - 4 would hold
  // the path as far as ".../net" and so name a different file, and 1 holds nothing but the
  // terminator.
  for (size_t size : {strFull.size(), strFull.size() - 4, size_t(1)}) {
    SCOPED_TRACE(size);
    char sz[512];
    std::memset(sz, 'x', sizeof(sz));
    EXPECT_EQ(
        COsCfg::PathGet(sz, size, OS_PATH_WRITEABLE_FILE_VMSCANNERSERVICE_NETLIST, nullptr, nullptr, nullptr, nullptr),
        OS_STS_FAIL);
    EXPECT_EQ(sz[0], 0);
  }
  char sz[512];
  // One byte more than the length is exactly enough, which pins the limit from the other side.
  EXPECT_EQ(COsCfg::PathGet(sz, strFull.size() + 1, OS_PATH_WRITEABLE_FILE_VMSCANNERSERVICE_NETLIST, nullptr, nullptr,
                            nullptr, nullptr),
            OS_STS_SUCCESS);
  EXPECT_EQ(sz, strFull);
}

// A model or brand name comes from a device or a peer: it names one folder
// and never climbs out of the tree.
TEST_F(PathTest, AReplacementIsOneFolderName) {
  // Both kinds of separator, the two dot names and a line break are refused alike, whether alone
  // or inside a longer name.
  for (const char* szHostile : {"../../etc", "a/b", "..", ".", "a\\b", "", "x\ny"}) {
    SCOPED_TRACE(szHostile);
    EXPECT_EQ(Get(OS_PATH_WRITEABLE_FILE_VMSCANNERSERVICE_XMODELDIRX_PNPLIST, "XMODELDIRX", szHostile), "<fail:>");
    // One bad replacement fails the whole request even though the model pair is good.
    EXPECT_EQ(Get(OS_PATH_WRITEABLE_FILE_VMSCANNERSERVICE_XBRANDX_XMODELDIRX_PNPLIST, "XBRANDX", szHostile,
                  "XMODELDIRX", "qxr_k5"),
              "<fail:>");
  }
}

// Without its folder a path would start at the root of the file system.
TEST_F(PathTest, AMissingFolderTagFails) {
  ASSERT_EQ(m_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_ROOTCOMMONDIRECTORYSHARED, ""), OS_STS_SUCCESS);
  EXPECT_EQ(Get(OS_PATH_WRITEABLE_FILE_DRVLETS_DRVLETSTXT), "<fail:>");
  EXPECT_EQ(Get(OS_PATH_WRITEABLE_FOLDER_VMSCANNERSERVICE_LISTS), "<fail:>");
  // Asking for a writeable path makes folders, so a path without its base could have created this
  // one at the top of the file system.
  EXPECT_FALSE(IsFolder("/vmscannerservice"));
  // PathGet depends on a live store, so the same request fails once it is gone. Clearing the
  // pointer keeps the fixture's destructor from deleting it twice.
  delete m_poscfg;
  m_poscfg = nullptr;
  EXPECT_EQ(Get(OS_PATH_READABLE_FOLDER_BRAND), "<fail:>");
}

TEST(PathNames, NamesAndIdentifiersMapBothWays) {
  EXPECT_EQ(OsCfgPathIdFromName("OS_PATH_WRITEABLE_FILE_PNPLIST"), OS_PATH_WRITEABLE_FILE_PNPLIST);
  EXPECT_EQ(OsCfgPathIdFromName("os_path_readable_folder_brand"), OS_PATH_READABLE_FOLDER_BRAND);
  EXPECT_EQ(OsCfgPathIdFromName("OS_PATH_WRITEABLE_FILE_VMSCANNERSERVICE_XBRANDX_XMODELDIRX_PNPLIST"),
            OS_PATH_WRITEABLE_FILE_VMSCANNERSERVICE_XBRANDX_XMODELDIRX_PNPLIST);
  // The two markers of the enumeration are not names that can be looked up; they answer the same
  // as an unknown name.
  for (const char* sz : {"OS_PATH_UNDEFINED", "OS_PATH_LAST", "", "OS_PATH_NOTHING"}) {
    EXPECT_EQ(OsCfgPathIdFromName(sz), OS_PATH_UNDEFINED) << sz;
  }
  EXPECT_EQ(OsCfgPathIdFromName(nullptr), OS_PATH_UNDEFINED);
  EXPECT_STREQ(OsCfgPathNameFromId(OS_PATH_READABLE_FILE_VMSCANNERSERVICEEXE),
               "OS_PATH_READABLE_FILE_VMSCANNERSERVICEEXE");
  // The round trip over the whole range catches a name that is missing, doubled or out of step
  // with its number.
  for (int32_t i32 = 1; i32 < OS_PATH_LAST; ++i32) {
    EXPECT_EQ(OsCfgPathIdFromName(OsCfgPathNameFromId(static_cast<EOSPATH>(i32))), i32);
  }
  EXPECT_STREQ(OsCfgPathNameFromId(OS_PATH_UNDEFINED), "");
  EXPECT_STREQ(OsCfgPathNameFromId(OS_PATH_LAST), "");
  // Outside the range the answer is an empty text and not null, so it can be printed directly.
  EXPECT_STREQ(OsCfgPathNameFromId(static_cast<EOSPATH>(62)), "");
  EXPECT_STREQ(OsCfgPathNameFromId(static_cast<EOSPATH>(-3)), "");
}

}  // namespace
