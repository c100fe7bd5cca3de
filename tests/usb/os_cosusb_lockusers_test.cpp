// The device lock between processes of different users: the lock file is
// one every user of its folder's group can open, whatever the umask; a
// process that cannot open it is told so on every call; a link planted at
// its name is never followed.
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>

// The lock is taken on a device record of the object's own (no scanner is
// attached), which the test fills in.
#include "internal/usb/cosusb_impl.h"
#include "os_coscfg.h"
#include "os_cosglobals.h"
#include "os_cosmem.h"
#include "os_cosusb.h"
#include "other_user.h"
#include "peer_process.h"
#include "test_access.h"
#include "test_files.h"

namespace {

constexpr int kVid = 0x1234;
constexpr int kPid = 0x5678;
constexpr char kSerial[] = "SN42";

// root umask: takes and gives back the lock of one scanner as its input
// says ("lock <ms>" answers "locked <status> <count>", "unlock" answers
// "unlocked"), until the input ends.
OS_TEST_PEER(lockuser) {
  if (argc < 3) return 2;
  ::umask(static_cast<mode_t>(std::strtol(argv[2], nullptr, 8)));
  // Nothing of the test's own folders: the peer may run as another user.
  COsMem osmem(OS_MEMMETHOD_MALLOC, true);
  const std::string strRoot = argv[1];
  const std::string astrDirs[3] = {strRoot + "/device", strRoot + "/log", strRoot + "/shared"};
  COsCfg oscfg("usblockusers", OS_CFGENTITY_APPUTILITY, nullptr, nullptr, false, "");
  g_poscfg = &oscfg;
  oscfg.Set(OS_CFGSECTION_MAIN, OS_CFGTAG_DEVICEDIRECTORYLEGACY, astrDirs[0].c_str());
  oscfg.Set(OS_CFGSECTION_MAIN, OS_CFGTAG_LOGDIRECTORY, astrDirs[1].c_str());
  oscfg.Set(OS_CFGSECTION_MAIN, OS_CFGTAG_ROOTCOMMONDIRECTORYSHARED, astrDirs[2].c_str());
  oscfg.Set(OS_CFGSECTION_MAIN, OS_CFGTAG_FORCEDEVICELOCKINTERVAL, "50");
  int iExit = 0;
  {
    COsUsb osusb(nullptr, nullptr, nullptr, nullptr, false, OS_MONITOR_MODE_NONE, nullptr, nullptr, nullptr, nullptr,
                 false, nullptr, 0, false);
    if (ostest::Impl(osusb) == nullptr || osusb.Init(OS_USBWIRE_USB, nullptr, nullptr, nullptr) != OS_STS_SUCCESS) {
      std::printf("no object\n");
      iExit = 3;
    } else {
      // A USB scanner without lock pipes: the file is its whole lock.
      OsUsbFind& find = ostest::Impl(osusb)->GetPod()->m_posusbinfo->osusbfind;
      find.eosusbwire = OS_USBWIRE_USB;
      find.eosusbconnection = OS_USBCONNECTION_ONLINE;
      find.lVid = kVid;
      find.lPid = kPid;
      std::snprintf(find.szSerialNumber, sizeof(find.szSerialNumber), "%s", kSerial);
      std::printf("ready\n");
    }
    std::fflush(stdout);
    for (std::string strLine; iExit == 0 && std::getline(std::cin, strLine);) {
      if (strLine.rfind("lock ", 0) == 0) {
        const EOSSTS eossts = osusb.Lock(std::atoi(strLine.c_str() + 5));
        std::printf("locked %d %d\n", int(eossts), int(osusb.IsDeviceLocked()));
      } else if (strLine == "unlock") {
        osusb.DeviceUnlock();
        std::printf("unlocked\n");
      }
      std::fflush(stdout);
    }
  }
  g_poscfg = nullptr;
  return iExit;
}

class DeviceLockUsersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OSTEST_NEED_OTHER_USER(m_userGroup);
    OSTEST_NEED_OTHER_USER(m_userFirst);
    OSTEST_NEED_OTHER_USER(m_userSecond);
    ostest::LetOthersThrough(m_dir.Path());
    // The usb folder of an installation: the shared group's, set-group-id.
    m_strUsb = m_dir.Path() + "/device/usb";
    std::filesystem::create_directories(m_strUsb);
    ASSERT_EQ(::chown(m_strUsb.c_str(), 0, Group()), 0);
    ASSERT_EQ(::chmod(m_strUsb.c_str(), 02770), 0);
    char szName[64];
    std::snprintf(szName, sizeof(szName), "%04x%04x%s.lock", kVid, kPid, kSerial);
    m_strLockFile = m_strUsb + "/" + szName;
  }

  gid_t Group() const { return m_userGroup.Gid(); }

  // A locker run as the user (with the shared group as its extra group
  // when asked) under a umask that takes every right of group and others.
  void StartAs(ostest::PeerProcess* a_ppeer, const ostest::OtherUser& a_user, bool a_bShared) {
    ASSERT_TRUE(a_ppeer->StartWrapped(a_user.Wrapper(a_bShared ? Group() : static_cast<gid_t>(-1)), "lockuser",
                                      {m_dir.Path(), "077"}, ostest::ProgramOthersMayRun()));
    ASSERT_EQ(a_ppeer->ReadLine(), "ready");
  }

  static std::string Ask(ostest::PeerProcess* a_ppeer, const std::string& a_strLine) {
    if (!a_ppeer->WriteLine(a_strLine)) return "";
    return a_ppeer->ReadLine();
  }

  ostest::TempDir m_dir;
  ostest::OtherUser m_userGroup;  // made for its group, the shared one
  ostest::OtherUser m_userFirst;
  ostest::OtherUser m_userSecond;
  std::string m_strUsb;
  std::string m_strLockFile;
};

TEST_F(DeviceLockUsersTest, UsersOfTheSharedGroupExcludeEachOther) {
  ostest::PeerProcess first;
  ostest::PeerProcess second;
  StartAs(&first, m_userFirst, true);
  StartAs(&second, m_userSecond, true);
  EXPECT_EQ(Ask(&first, "lock 0"), "locked 0 1");
  struct stat st;
  ASSERT_EQ(::lstat(m_strLockFile.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_EQ(st.st_gid, Group());
  // The second waits out its time and is told busy, then gets it once the
  // first has let go.
  EXPECT_EQ(Ask(&second, "lock 300"), "locked 4 0");
  EXPECT_EQ(Ask(&second, "lock 0"), "locked 4 0");
  EXPECT_EQ(Ask(&first, "unlock"), "unlocked");
  EXPECT_EQ(Ask(&second, "lock 0"), "locked 0 1");
  EXPECT_EQ(Ask(&first, "lock 0"), "locked 4 0");
  EXPECT_EQ(Ask(&second, "unlock"), "unlocked");
  EXPECT_EQ(ostest::ExitCodeOf(first.End()), 0);
  EXPECT_EQ(ostest::ExitCodeOf(second.End()), 0);
}

// Outside the group the file cannot be opened: every call fails, none
// answers success without a lock.
TEST_F(DeviceLockUsersTest, UserWhoCannotOpenTheLockFileIsRefusedEveryTime) {
  ostest::PeerProcess first;
  StartAs(&first, m_userFirst, true);
  EXPECT_EQ(Ask(&first, "lock 0"), "locked 0 1");
  ostest::PeerProcess outsider;
  StartAs(&outsider, m_userSecond, false);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Ask(&outsider, "lock 0"), "locked 1 0") << i;
  EXPECT_EQ(Ask(&first, "unlock"), "unlocked");
  EXPECT_EQ(Ask(&outsider, "lock 0"), "locked 1 0");
  EXPECT_EQ(ostest::ExitCodeOf(outsider.End()), 0);
  EXPECT_EQ(ostest::ExitCodeOf(first.End()), 0);
}

// A member of the group plants a link at the lock file's name: root's lock
// replaces it with a file of its own and never touches the link's target.
TEST_F(DeviceLockUsersTest, LinkPlantedAtTheLockFileIsReplacedNotFollowed) {
  const std::string strTarget = m_dir.Path() + "/target";
  ASSERT_EQ(m_userFirst.Run([&] { return ::symlink(strTarget.c_str(), m_strLockFile.c_str()) == 0 ? 0 : 1; }, Group()),
            0);
  ostest::PeerProcess root;
  ASSERT_TRUE(root.Start("lockuser", {m_dir.Path(), "022"}));
  ASSERT_EQ(root.ReadLine(), "ready");
  EXPECT_EQ(Ask(&root, "lock 0"), "locked 0 1");
  EXPECT_FALSE(std::filesystem::exists(strTarget));
  struct stat st;
  ASSERT_EQ(::lstat(m_strLockFile.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_EQ(st.st_gid, Group());
  // And it still excludes the group's users.
  ostest::PeerProcess first;
  StartAs(&first, m_userFirst, true);
  EXPECT_EQ(Ask(&first, "lock 0"), "locked 4 0");
  EXPECT_EQ(Ask(&root, "unlock"), "unlocked");
  EXPECT_EQ(Ask(&first, "lock 0"), "locked 0 1");
  EXPECT_EQ(ostest::ExitCodeOf(first.End()), 0);
  EXPECT_EQ(ostest::ExitCodeOf(root.End()), 0);
}

}  // namespace
