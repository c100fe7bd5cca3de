// The device lock across processes on one fake scanner, and the scanner's
// lock protocol against scripted answers on its lock pipes.
#include <gtest/gtest.h>

#include <errno.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

// The lock reaches into the object's state record (the open that fills the
// record and the lock pipes is not built yet) and shortens its retry wait.
#include "internal/cfg/coscfgenv_cfg.h"
#include "internal/usb/cosusb_impl.h"
#include "internal/usb/cosusb_lock.h"
#include "internal/usb/cosusb_transfer.h"
#include "lock_texts.h"
#include "os_coscfg.h"
#include "os_cosfile.h"
#include "os_cosusb.h"
#include "osp_namedsync.h"
#include "osp_stillimage.h"
#include "peer_process.h"
#include "test_access.h"
#include "test_files.h"
#include "test_log.h"
#include "usb_pipes.h"
#include "usb_testbed.h"
#include "usb_testbed_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;
using ostest::UsbTestbed;

int64_t MsSince(Clock::time_point a_tp) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - a_tp).count();
}

// One process's scanner object for the attached fake device, with the
// folders of the lock files under a_strDir and short lock waits.
struct Locker {
  COsCfg* poscfg = nullptr;
  COsCfg* poscfgSaved = nullptr;
  COsUsb* posusb = nullptr;
  OsUsbImplPod* ppod = nullptr;
  std::string astrDirs[3];

  static bool Why(const char* a_szStep) {
    std::fprintf(stderr, "scanner object: %s failed\n", a_szStep);
    return false;
  }

  bool Make(const std::string& a_strDir, uint32_t a_eosusbwire = OS_USBWIRE_USB, const char* a_szDeviceList = nullptr) {
    poscfgSaved = g_poscfg;
    poscfg = new COsCfg("usblock", OS_CFGENTITY_APPUTILITY, nullptr, nullptr, false, "");
    g_poscfg = poscfg;
    // The configuration keeps the texts, not copies.
    astrDirs[0] = a_strDir + "/device";
    astrDirs[1] = a_strDir + "/log";
    astrDirs[2] = a_strDir + "/shared";
    poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_DEVICEDIRECTORYLEGACY, astrDirs[0].c_str());
    poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_LOGDIRECTORY, astrDirs[1].c_str());
    poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_ROOTCOMMONDIRECTORYSHARED, astrDirs[2].c_str());
    poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_FORCEDEVICELOCKINTERVAL, "50");
    poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_FORCENETPINGLOCKTIMEOUT, "20");
    cosusb::LockSetRetryDelayForTests(5);
    posusb = new COsUsb(nullptr, nullptr, nullptr, nullptr, false, OS_MONITOR_MODE_NONE, nullptr, nullptr, nullptr,
                        nullptr, false, nullptr, 0, false);
    if (ostest::Impl(*posusb) == nullptr) return Why("impl");
    if (posusb->Init(OS_USBWIRE_USB, a_szDeviceList, nullptr, nullptr) != OS_STS_SUCCESS) return Why("init");
    ppod = ostest::Impl(*posusb)->GetPod();
    // A new process may need a moment before its first list shows the
    // device.
    std::vector<osp::StiDeviceInfo> vecdevices;
    for (int i = 0; i < 40 && (osp::StiListDevices(&vecdevices) != 0 || vecdevices.size() != 1); i++) usleep(50000);
    if (vecdevices.size() != 1) return Why("list");
    OsUsbFind& find = ppod->m_posusbinfo->osusbfind;
    find.eosusbwire = EOSUSBWIRE(a_eosusbwire);
    find.eosusbconnection = OS_USBCONNECTION_ONLINE;
    find.lVid = vecdevices[0].u16Vid;
    find.lPid = vecdevices[0].u16Pid;
    std::snprintf(find.szSerialNumber, sizeof(find.szSerialNumber), "%s", vecdevices[0].strSerial.c_str());
    return true;
  }

  ~Locker() {
    if (posusb != nullptr) {
      ClosePipes();
      delete posusb;
    }
    osp::StiShutdown();
    cosusb::LockSetRetryDelayForTests(0);
    if (poscfg != nullptr) {
      g_poscfg = poscfgSaved;
      delete poscfg;
    }
  }

  // The lock pipes on the device's bulk endpoints: the lock texts travel
  // raw there, as on a scanner that serves its lock over USB.
  bool OpenLockPipes() {
    if (!ostest::UsbOpenPipes(ppod)) return false;
    OsUsbInfo* pinfo = ppod->m_posusbinfo;
    for (auto [to, from] :
         {std::pair{OS_USBPIPE_LOCKIN, OS_USBPIPE_BULKIN}, {OS_USBPIPE_LOCKOUT, OS_USBPIPE_BULKOUT}}) {
      pinfo->ahPipe[to] = pinfo->ahPipe[from];
      pinfo->aoverlapped[to] = pinfo->aoverlapped[from];
      pinfo->ahCancel[to] = pinfo->ahCancel[from];
      pinfo->await[to] = pinfo->await[from];
      ppod->m_osusbopen.aosusbopenpipe[to].eosusbpipe = to;
    }
    return true;
  }
  void ClosePipes() {
    if (ppod == nullptr || ppod->m_posusbinfo == nullptr) return;
    OsUsbInfo* pinfo = ppod->m_posusbinfo;
    for (int32_t p : {OS_USBPIPE_LOCKIN, OS_USBPIPE_LOCKOUT}) {
      pinfo->ahPipe[p] = -1;
      pinfo->ahCancel[p] = 0;
      pinfo->aoverlapped[p].hEvent = 0;
      pinfo->await[p].u32Count = 0;
    }
    ostest::UsbClosePipes(ppod);
  }

  COsUsbImpl* Impl() { return ostest::Impl(*posusb); }
  std::string LockFile() const { return ppod->m_szLockFile; }
};

// Whether another holder could take the lock file's byte now.
bool LockFileFree(const std::string& a_strPath) {
  COsFile osfile;
  if (osfile.Open(a_strPath.c_str(), OS_FILEOPEN_OPENORCREATE, OS_FILEACCESS_READWRITE, OS_FILESHARE_READWRITE) !=
      OS_STS_SUCCESS) {
    return false;
  }
  return osfile.TestLock(0, 1) == OS_STS_SUCCESS;
}

void MakeFolders(const std::string& a_strDir) {
  std::filesystem::create_directories(a_strDir + "/device/usb");
  std::filesystem::create_directories(a_strDir + "/log/usb");
}

// Locks with the time-out given, tells the result, holds the lock until a
// line (or the end) of its input, then unlocks.
OS_TEST_PEER(lock_holder) {
  ostest::TestMem mem;
  ostest::TestLog log;
  Locker locker;
  if (argc < 3 || !locker.Make(argv[1])) {
    std::printf("no scanner\n");
    return 2;
  }
  const EOSSTS eossts = locker.posusb->Lock(std::atoi(argv[2]));
  std::printf("locked %d %d\n", int(eossts), int(locker.posusb->IsDeviceLocked()));
  std::fflush(stdout);
  char sz[16];
  if (std::fgets(sz, sizeof(sz), stdin) == nullptr) { /* input closed */
  }
  if (eossts == OS_STS_SUCCESS) locker.posusb->DeviceUnlock();
  return 0;
}

const char kszDeviceList[] =
    "<devicelist><device><group>models</group><devicetype>adf</devicetype><model>FakeModel</model>"
    "<usb><vid>0x1234</vid><pid>0x5678</pid></usb></device></devicelist>";

// A driver's whole road: finds the scanner and tells so, opens its bulk pipes
// with the device lock on (one try per round) once a line comes, tells the
// result, holds the open until another line (or the end) of its input, then
// closes.
OS_TEST_PEER(open_holder) {
  ostest::TestMem mem;
  ostest::TestLog log;
  if (argc < 2) return 2;
  coscfgenv::RegistrySetRootFolder((std::string(argv[1]) + "/registry").c_str());
  osp::NamedSyncSetRootForTests(argv[1]);
  int iExit = 0;
  {
    Locker locker;
    if (!locker.Make(argv[1], OS_USBWIRE_USB, kszDeviceList)) {
      std::printf("no scanner\n");
      iExit = 2;
    } else {
      OsUsbFind find = {};
      OsUsbOpen osusbopen = {};
      EOSSTS eossts = locker.posusb->FindFirst(&find, "models");
      std::printf("found %d\n", int(eossts));
      std::fflush(stdout);
      char szGo[16];
      if (std::fgets(szGo, sizeof(szGo), stdin) == nullptr) { /* input closed */
      }
      if (eossts == OS_STS_SUCCESS) {
        osusbopen.pvHandle = &find;
        osusbopen.lDeviceLockTimeout = 0;
        osusbopen.aosusbopenpipe[0] = {};
        osusbopen.aosusbopenpipe[0].eosusbpipe = OS_USBPIPE_BULKIN;
        osusbopen.aosusbopenpipe[0].ucEndpoint = 1;
        osusbopen.aosusbopenpipe[1].eosusbpipe = OS_USBPIPE_BULKOUT;
        osusbopen.aosusbopenpipe[1].ucEndpoint = 2;
        eossts = locker.posusb->Open(&osusbopen, true);
      }
      std::printf("opened %d %d\n", int(eossts), int(locker.posusb->IsDeviceLocked()));
      std::fflush(stdout);
      char sz[16];
      if (std::fgets(sz, sizeof(sz), stdin) == nullptr) { /* input closed */
      }
      locker.posusb->Close(false, __FILE__, __LINE__);
    }
  }
  osp::NamedSyncSetRootForTests(nullptr);
  coscfgenv::RegistrySetRootFolder(nullptr);
  return iExit;
}

// Locks, marks its stay in a shared file, unlocks, a_argv[2] rounds.
OS_TEST_PEER(lock_looper) {
  ostest::TestMem mem;
  ostest::TestLog log;
  Locker locker;
  if (argc < 4 || !locker.Make(argv[1])) return 2;
  const int iRounds = std::atoi(argv[2]);
  for (int i = 0; i < iRounds; i++) {
    if (locker.posusb->Lock(-1) != OS_STS_SUCCESS) return 3;
    if (locker.posusb->IsDeviceLocked() != 1) return 4;
    if (FILE* pf = std::fopen(argv[3], "a")) {
      std::fprintf(pf, "in %d\n", int(getpid()));
      std::fclose(pf);
    }
    usleep(2000);
    if (FILE* pf = std::fopen(argv[3], "a")) {
      std::fprintf(pf, "out %d\n", int(getpid()));
      std::fclose(pf);
    }
    if (locker.posusb->DeviceUnlock() != OS_STS_SUCCESS) return 5;
    if (locker.posusb->IsDeviceLocked() != 0) return 6;
  }
  return 0;
}

// The scanner service's stand-in: holds the machine-wide ping lock until
// its input ends.
OS_TEST_PEER(ping_holder) {
  if (argc < 2) return 2;
  ostest::TestMem mem;
  ostest::TestLog log;
  COsFile osfile;
  std::filesystem::create_directories(std::string(argv[1]) + "/shared/vmscannerservice/ping");
  const std::string strPath = std::string(argv[1]) + "/shared/vmscannerservice/ping/lock";
  if (osfile.Open(strPath.c_str(), OS_FILEOPEN_OPENORCREATE, OS_FILEACCESS_READWRITE, OS_FILESHARE_READWRITE) !=
          OS_STS_SUCCESS ||
      osfile.Lock(0, 1, 0, "standin", false, false) != OS_STS_SUCCESS) {
    return 3;
  }
  std::printf("held\n");
  std::fflush(stdout);
  char sz[16];
  while (std::fgets(sz, sizeof(sz), stdin) != nullptr) {}
  return 0;
}

class DeviceLockTest : public ostest::UsbTestbedTest {
 protected:
  DeviceLockTest() : m_envRoot("QXR_SHGETFOLDERPATH", m_dir.Path().c_str()) {}

  void SetUp() override {
    UsbTestbedTest::SetUp();
    if (IsSkipped()) return;
    m_iDevice = m_ptestbed->Plug(UsbTestbed::Device());
    MakeFolders(m_dir.Path());
  }
  void TearDown() override {
    m_plocker.reset();
    EndTestbed();
    if (HasFailure()) std::fprintf(stderr, "%s", m_log.Contents().c_str());
  }

  // Another process that holds the lock until its input ends.
  bool StartHolder(ostest::PeerProcess* a_ppeer) {
    return a_ppeer->Start("lock_holder", {m_dir.Path(), "0"}) && a_ppeer->ReadLine() == "locked 0 1";
  }

  Locker& MakeLocker(uint32_t a_eosusbwire = OS_USBWIRE_USB) {
    m_plocker = std::make_unique<Locker>();
    EXPECT_TRUE(m_plocker->Make(m_dir.Path(), a_eosusbwire));
    return *m_plocker;
  }

  ostest::TestMem m_mem;
  ostest::TempDir m_dir;
  ostest::ScopedEnv m_envRoot;
  ostest::TestLog m_log;
  std::unique_ptr<Locker> m_plocker;
  int m_iDevice = 0;
};

TEST_F(DeviceLockTest, TwoProcessesAtOnceOneGetsItTheOtherBusyAfterItsWait) {
  ostest::PeerProcess apeer[2];
  const auto tp = Clock::now();
  for (ostest::PeerProcess& peer : apeer) ASSERT_TRUE(peer.Start("lock_holder", {m_dir.Path(), "600"}));
  std::string astr[2] = {apeer[0].ReadLine(), apeer[1].ReadLine()};
  const int64_t llMs = MsSince(tp);
  std::sort(std::begin(astr), std::end(astr));
  EXPECT_EQ(astr[0], "locked 0 1");
  EXPECT_EQ(astr[1], "locked 4 0");
  EXPECT_GE(llMs, 550);
  for (ostest::PeerProcess& peer : apeer) EXPECT_EQ(ostest::ExitCodeOf(peer.End()), 0);
}

// Two drivers opening at once with the device lock: one opens, the other is
// told busy after its retries; once the holder is killed the next open gets
// the lock with a count of one.
TEST_F(DeviceLockTest, TwoOpensAtOnceOneOpensTheOtherBusyThenTheHolderKilled) {
  ostest::PeerProcess apeer[2];
  // Each finds the scanner first on its own: the testbed does not serve two
  // processes opening one device node at the same moment (the probe opens it
  // to read its descriptors). Then both open at once.
  for (ostest::PeerProcess& peer : apeer) {
    ASSERT_TRUE(peer.Start("open_holder", {m_dir.Path()}));
    ASSERT_EQ(peer.ReadLine(), "found 0");
  }
  for (ostest::PeerProcess& peer : apeer) ASSERT_TRUE(peer.WriteLine("open"));
  std::string astr[2] = {apeer[0].ReadLine(), apeer[1].ReadLine()};
  const int iHolder = astr[0] == "opened 0 1" ? 0 : 1;
  EXPECT_EQ(astr[iHolder], "opened 0 1");
  EXPECT_EQ(astr[1 - iHolder], "opened 4 0");
  EXPECT_EQ(ostest::ExitCodeOf(apeer[1 - iHolder].End()), 0);
  ASSERT_EQ(kill(apeer[iHolder].pid, SIGKILL), 0);
  EXPECT_EQ(ostest::ExitCodeOf(apeer[iHolder].Reap()), -1);
  ostest::PeerProcess next;
  ASSERT_TRUE(next.Start("open_holder", {m_dir.Path()}));
  ASSERT_EQ(next.ReadLine(), "found 0");
  ASSERT_TRUE(next.WriteLine("open"));
  EXPECT_EQ(next.ReadLine(), "opened 0 1");
  EXPECT_EQ(ostest::ExitCodeOf(next.End()), 0);
}

// Time-out 0, or a record that is not online, tries the file once and is
// told at once.
TEST_F(DeviceLockTest, OneTryWhileAnotherProcessHolds) {
  struct Case {
    int32_t lTimeoutMs;
    int32_t eosusbconnection;
  };
  for (const Case& c : {Case{0, OS_USBCONNECTION_ONLINE}, Case{3000, OS_USBCONNECTION_OFFLINE}}) {
    SCOPED_TRACE(c.lTimeoutMs);
    ostest::PeerProcess holder;
    ASSERT_TRUE(StartHolder(&holder));
    Locker& locker = MakeLocker();
    locker.ppod->m_posusbinfo->osusbfind.eosusbconnection = EOSUSBCONNECTION(c.eosusbconnection);
    const auto tp = Clock::now();
    EXPECT_EQ(locker.posusb->Lock(c.lTimeoutMs), OS_STS_BUSY);
    EXPECT_LT(MsSince(tp), 1000);
    EXPECT_EQ(locker.posusb->IsDeviceLocked(), 0);
    EXPECT_EQ(ostest::ExitCodeOf(holder.End()), 0);
    m_plocker.reset();
  }
}

TEST_F(DeviceLockTest, HolderKilledLeavesTheLockFree) {
  ostest::PeerProcess holder;
  ASSERT_TRUE(StartHolder(&holder));
  Locker& locker = MakeLocker();
  EXPECT_EQ(locker.posusb->Lock(0), OS_STS_BUSY);
  ASSERT_EQ(kill(holder.pid, SIGKILL), 0);
  EXPECT_EQ(ostest::ExitCodeOf(holder.Reap()), -1);
  EXPECT_EQ(locker.posusb->Lock(0), OS_STS_SUCCESS);
  EXPECT_EQ(locker.posusb->IsDeviceLocked(), 1);
  EXPECT_FALSE(LockFileFree(locker.LockFile()));
  EXPECT_EQ(locker.posusb->DeviceUnlock(), OS_STS_SUCCESS);
  EXPECT_EQ(locker.posusb->IsDeviceLocked(), 0);
  EXPECT_TRUE(LockFileFree(locker.LockFile()));
}

TEST_F(DeviceLockTest, LockUnlockRelockInALoopNeverOverlaps) {
  const std::string strLog = m_dir.File("stays");
  ostest::PeerProcess apeer[2];
  for (ostest::PeerProcess& peer : apeer) ASSERT_TRUE(peer.Start("lock_looper", {m_dir.Path(), "40", strLog}));
  for (ostest::PeerProcess& peer : apeer) EXPECT_EQ(ostest::ExitCodeOf(peer.Reap()), 0);
  std::ifstream in(strLog);
  std::string strWord, strPid, strInside;
  int iStays = 0;
  while (in >> strWord >> strPid) {
    if (strWord == "in") {
      EXPECT_EQ(strInside, "") << "two holders at once";
      strInside = strPid;
      iStays++;
    } else {
      EXPECT_EQ(strInside, strPid);
      strInside.clear();
    }
  }
  EXPECT_EQ(iStays, 80);
}

TEST_F(DeviceLockTest, NestedLocksCountAndTheLastUnlockReleases) {
  Locker& locker = MakeLocker();
  COsUsbImpl* pimpl = locker.Impl();
  EXPECT_EQ(pimpl->IsDeviceLocked(), 0);
  EXPECT_EQ(pimpl->DeviceUnlock(false), OS_STS_SUCCESS);  // nothing to give back
  EXPECT_EQ(pimpl->IsDeviceLocked(), 0);
  ASSERT_EQ(pimpl->DeviceLock(0, "Lock"), OS_STS_SUCCESS);
  ASSERT_EQ(pimpl->DeviceLock(0, "Lock"), OS_STS_SUCCESS);
  EXPECT_EQ(pimpl->IsDeviceLocked(), 2);
  EXPECT_EQ(pimpl->DeviceUnlock(false), OS_STS_SUCCESS);
  EXPECT_EQ(pimpl->IsDeviceLocked(), 1);
  EXPECT_FALSE(LockFileFree(locker.LockFile()));
  EXPECT_EQ(pimpl->DeviceUnlock(false), OS_STS_SUCCESS);
  EXPECT_EQ(pimpl->IsDeviceLocked(), 0);
  EXPECT_TRUE(LockFileFree(locker.LockFile()));
  // A forced unlock gives back every level at once.
  for (int i = 0; i < 3; i++) ASSERT_EQ(pimpl->DeviceLock(0, "Lock"), OS_STS_SUCCESS);
  EXPECT_EQ(pimpl->DeviceUnlock(true), OS_STS_SUCCESS);
  EXPECT_EQ(pimpl->IsDeviceLocked(), 0);
  EXPECT_TRUE(LockFileFree(locker.LockFile()));
}

TEST_F(DeviceLockTest, DebugMarkerExistsExactlyWhileLocked) {
  ostest::ScopedEnv env("QXR_DEBUGUSB", "1");
  Locker& locker = MakeLocker();
  ASSERT_EQ(locker.posusb->Lock(0), OS_STS_SUCCESS);
  const std::string strName = std::filesystem::path(locker.LockFile()).filename().string();
  EXPECT_TRUE(std::filesystem::exists(m_dir.Path() + "/log/usb/" + strName));
  ASSERT_EQ(locker.posusb->Lock(0), OS_STS_SUCCESS);
  EXPECT_EQ(locker.posusb->DeviceUnlock(), OS_STS_SUCCESS);
  EXPECT_TRUE(std::filesystem::exists(m_dir.Path() + "/log/usb/" + strName));
  EXPECT_EQ(locker.posusb->DeviceUnlock(), OS_STS_SUCCESS);
  EXPECT_FALSE(std::filesystem::exists(m_dir.Path() + "/log/usb/" + strName));
}

TEST_F(DeviceLockTest, SerialNumberIsOneSafeComponentOfTheLockFile) {
  m_ptestbed->Unplug(m_iDevice);
  UsbTestbed::Device device;
  device.strSerial = "../../x";
  m_iDevice = m_ptestbed->Plug(device);
  Locker& locker = MakeLocker();
  ASSERT_STREQ(locker.ppod->m_posusbinfo->osusbfind.szSerialNumber, "../../x");
  ASSERT_EQ(locker.posusb->Lock(0), OS_STS_SUCCESS);
  const std::filesystem::path path(locker.LockFile());
  EXPECT_EQ(path.parent_path(), std::filesystem::path(m_dir.Path() + "/device/usb"));
  EXPECT_EQ(path.filename().string(), "12345678%2E.%2F%2E.%2Fx.lock");
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(locker.posusb->DeviceUnlock(), OS_STS_SUCCESS);
}

// Without its file nothing keeps other processes off the device: every
// call fails until the file can be had. A missing folder is made.
TEST_F(DeviceLockTest, LockFolderThatCannotBeOpenedFailsEveryCallUntilItCan) {
  const std::string strUsb = m_dir.Path() + "/device/usb";
  std::filesystem::remove_all(strUsb);
  ostest::WriteFile(strUsb, "not a folder");
  Locker& locker = MakeLocker();
  EXPECT_EQ(locker.posusb->Lock(0), OS_STS_FAIL);
  EXPECT_EQ(locker.posusb->Lock(0), OS_STS_FAIL);
  EXPECT_EQ(locker.posusb->IsDeviceLocked(), 0);
  std::filesystem::remove(strUsb);
  EXPECT_EQ(locker.posusb->Lock(0), OS_STS_SUCCESS);
  struct stat st;
  ASSERT_EQ(::stat(strUsb.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 02770u);
  EXPECT_EQ(locker.posusb->IsDeviceLocked(), 1);
  EXPECT_FALSE(LockFileFree(locker.LockFile()));
  EXPECT_EQ(locker.posusb->DeviceUnlock(), OS_STS_SUCCESS);
}

TEST_F(DeviceLockTest, PingLockHeldByTheServiceAnswersBusyAndKeepsTheFileByte) {
  ostest::PeerProcess standin;
  ASSERT_TRUE(standin.Start("ping_holder", {m_dir.Path()}));
  ASSERT_EQ(standin.ReadLine(), "held");
  Locker& locker = MakeLocker(OS_USBWIRE_ETHER);
  locker.ppod->m_osusbopen.aosusbopenpipe[OS_USBPIPE_LOCKIN].eosusbpipe = OS_USBPIPE_LOCKIN;
  const auto tp = Clock::now();
  EXPECT_EQ(locker.Impl()->DeviceLock(3000, "Lock", true, false, nullptr, nullptr, false), OS_STS_BUSY);
  EXPECT_GE(MsSince(tp), 90);  // 20 times 10 ms, tried 100 ms apart
  EXPECT_EQ(locker.posusb->IsDeviceLocked(), 0);
  // The file byte stays held until a forced unlock.
  EXPECT_FALSE(LockFileFree(locker.LockFile()));
  EXPECT_EQ(locker.Impl()->DeviceUnlock(true), OS_STS_SUCCESS);
  EXPECT_TRUE(LockFileFree(locker.LockFile()));
  EXPECT_EQ(ostest::ExitCodeOf(standin.End()), 0);
}

TEST_F(DeviceLockTest, NonForcedUnlockRacingANestedLockKeepsCountAndFileTogether) {
  Locker& locker = MakeLocker();
  COsUsbImpl* pimpl = locker.Impl();
  ASSERT_EQ(pimpl->DeviceLock(0, "Lock"), OS_STS_SUCCESS);
  ASSERT_EQ(pimpl->DeviceUnlock(false), OS_STS_SUCCESS);
  for (int i = 0; i < 300; i++) {
    ASSERT_EQ(pimpl->DeviceLock(0, "Lock"), OS_STS_SUCCESS);
    std::atomic<int> iGo{0};
    std::thread th([&] {
      iGo++;
      while (iGo.load() < 2) {}
      pimpl->DeviceUnlock(false);
    });
    iGo++;
    while (iGo.load() < 2) {}
    const EOSSTS eossts = pimpl->DeviceLock(0, "Lock");
    th.join();
    ASSERT_EQ(eossts, OS_STS_SUCCESS);
    // Whatever the order, a count of 1 means the byte is held.
    ASSERT_EQ(pimpl->IsDeviceLocked(), 1);
    ASSERT_FALSE(LockFileFree(locker.LockFile())) << "round " << i;
    ASSERT_EQ(pimpl->DeviceUnlock(true), OS_STS_SUCCESS);
  }
}

// The scanner's lock protocol on the lock pipes.
constexpr auto Answer = &ostest::LockAnswer;
const std::string& kVidPid = ostest::kLockVidPid;
const std::string kGranted = ostest::LockGranted(42);
const std::string kBusy = ostest::LockBusy();
const std::string kWaking = ostest::LockWaking(0, 3);

struct ProtocolCase {
  const char* szName;
  std::vector<std::string> vecstrAnswers;
  EOSSTS eossts;
  int iRequests;  // lock requests written (the unlock's is counted apart)
};

class LockProtocolTest : public DeviceLockTest, public ::testing::WithParamInterface<ProtocolCase> {};

int Requests(const std::vector<uint8_t>& a_vec, const char* a_szWhat) {
  const std::string str(a_vec.begin(), a_vec.end());
  int i = 0;
  for (size_t at = 0; (at = str.find(a_szWhat, at)) != std::string::npos; at++) i++;
  return i;
}

TEST_P(LockProtocolTest, AnswerDecidesAndWhatStaysHeldIsRight) {
  const ProtocolCase& c = GetParam();
  Locker& locker = MakeLocker();
  ASSERT_TRUE(locker.OpenLockPipes());
  m_ptestbed->ScriptBulkIn(m_iDevice, c.vecstrAnswers);
  uint16_t u16Vid = 1, u16Pid = 1;
  EXPECT_EQ(locker.Impl()->DeviceLock(0, "Lock", false, false, &u16Vid, &u16Pid, false), c.eossts);
  const std::vector<uint8_t> vecOut = m_ptestbed->TakeBulkOut(m_iDevice);
  EXPECT_EQ(Requests(vecOut, "<resourcelock>"), c.iRequests);
  if (c.eossts == OS_STS_SUCCESS) {
    EXPECT_EQ(locker.ppod->m_blScannerLockGranted, 1);
    EXPECT_EQ(locker.posusb->IsDeviceLocked(), 1);
    EXPECT_EQ(locker.ppod->m_lLockId, 42);
    EXPECT_FALSE(LockFileFree(locker.LockFile()));
    EXPECT_EQ(u16Vid, 0x1234);
    EXPECT_EQ(locker.posusb->DeviceUnlock(), OS_STS_SUCCESS);
    const std::string strUnlock = [&] {
      std::vector<uint8_t> vec = m_ptestbed->TakeBulkOut(m_iDevice);
      return std::string(vec.begin(), vec.end());
    }();
    EXPECT_NE(strUnlock.find("<resourceunlock>"), std::string::npos);
    EXPECT_NE(strUnlock.find("<lockid>42</lockid>"), std::string::npos);
    EXPECT_EQ(locker.ppod->m_lLockId, 0);
  } else {
    // A refusal releases everything: the next process can have the file.
    EXPECT_EQ(Requests(m_ptestbed->TakeBulkOut(m_iDevice), "<resourceunlock>"), 0);
  }
  EXPECT_EQ(locker.ppod->m_blScannerLockGranted, 0);
  EXPECT_EQ(locker.posusb->IsDeviceLocked(), 0);
  EXPECT_TRUE(LockFileFree(locker.LockFile()));
}

INSTANTIATE_TEST_SUITE_P(
    Answers, LockProtocolTest,
    ::testing::Values(
        ProtocolCase{"Granted", {kGranted}, OS_STS_SUCCESS, 1},
        ProtocolCase{"BusyTwiceThenGranted", {kBusy, kBusy, kGranted}, OS_STS_SUCCESS, 3},
        ProtocolCase{"BusyThreeTimes", {kBusy}, OS_STS_BUSY, 3},
        ProtocolCase{"WakingThenGranted", {kWaking, kWaking, kGranted}, OS_STS_SUCCESS, 3},
        // A scanner that never stops waking ends at the budget of rounds.
        ProtocolCase{"WakingForEver", {kWaking}, OS_STS_BUSY, cosusb::kLockWakingRounds + 1},
        ProtocolCase{"WakingPastItsMaximum",
                     {Answer(kVidPid + "<status>waking</status><wakingcount>6</wakingcount><wakingmax>3</wakingmax>")},
                     OS_STS_BUSY,
                     1},
        ProtocolCase{"NotOwner", {Answer(kVidPid + "<status>notowner</status>")}, OS_STS_NOTOWNER, 1},
        ProtocolCase{"Unrecognised", {Answer(kVidPid + "<status>offline</status>")}, OS_STS_BUSY, 1},
        ProtocolCase{"VidMismatch",
                     {Answer("<vid>0x9999</vid><pid>0x5678</pid><status>success</status><lockid>42</lockid>")},
                     OS_STS_OFFLINE,
                     1},
        // Without <vid> the product id is still checked.
        ProtocolCase{"PidMismatchWithoutVid",
                     {Answer("<pid>0x0001</pid><status>success</status><lockid>42</lockid>")},
                     OS_STS_OFFLINE,
                     1}),
    [](const ::testing::TestParamInfo<ProtocolCase>& a_info) { return std::string(a_info.param.szName); });

TEST_F(DeviceLockTest, OfflineReadIsRetriedThenTheScannerAnswers) {
  Locker& locker = MakeLocker();
  ASSERT_TRUE(locker.OpenLockPipes());
  m_ptestbed->ScriptBulkIn(m_iDevice, {kGranted});
  m_ptestbed->FailNextBulkIn(m_iDevice, ENODEV);
  const EOSSTS eossts = locker.Impl()->DeviceLock(0, "Lock", false, false, nullptr, nullptr, false);
  // Over USB a vanished device takes the record offline: the retry cannot
  // write, and the call ends with everything released.
  EXPECT_EQ(eossts, OS_STS_OFFLINE);
  EXPECT_EQ(locker.posusb->IsDeviceLocked(), 0);
  EXPECT_EQ(locker.ppod->m_blScannerLockGranted, 0);
  EXPECT_TRUE(LockFileFree(locker.LockFile()));
}

TEST_F(DeviceLockTest, InquiryGivesPortsTimeOutModeAndSocketOrder) {
  Locker& locker = MakeLocker();
  ASSERT_TRUE(locker.OpenLockPipes());
  const std::string strInquiry = Answer(kVidPid +
                                        "<status>success</status><lockid>42</lockid><reportinquiry>"
                                        "<mgrin>9003</mgrin><bulkin>9001</bulkin><bulkout>9002</bulkout>"
                                        "<bulkinterrupt>9005</bulkinterrupt><readtimeout>300</readtimeout>"
                                        "<lockmode>normal</lockmode></reportinquiry>");
  m_ptestbed->ScriptBulkIn(m_iDevice, {strInquiry, kGranted});
  ASSERT_EQ(locker.Impl()->DeviceLock(0, "Lock", false, false, nullptr, nullptr, false), OS_STS_SUCCESS);
  OsUsbImplPod* p = locker.ppod;
  EXPECT_EQ(p->m_alPort[1], 9001u);
  EXPECT_EQ(p->m_alPort[2], 9002u);
  EXPECT_EQ(p->m_alPort[5], 9003u);
  EXPECT_EQ(p->m_alPort[7], 9005u);
  EXPECT_EQ(p->m_alPort[0], 0u);
  EXPECT_EQ(p->m_lReadTimeout, 300000u);
  EXPECT_STREQ(p->m_szLockMode, "normal");
  // In the order of the elements; the bulk interrupt takes no place.
  EXPECT_EQ(p->m_aeosusbpipeOrder[0], OS_USBPIPE_MGRIN);
  EXPECT_EQ(p->m_aeosusbpipeOrder[1], OS_USBPIPE_BULKIN);
  EXPECT_EQ(p->m_aeosusbpipeOrder[2], OS_USBPIPE_BULKOUT);
  EXPECT_EQ(p->m_aeosusbpipeOrder[3], 0);
  // The saved answer keeps the grant without the inquiry.
  EXPECT_EQ(std::string(p->m_szLockReply).find("reportinquiry"), std::string::npos);
  EXPECT_NE(std::string(p->m_szLockReply).find("<lockid>42</lockid>"), std::string::npos);
  std::vector<uint8_t> vec = m_ptestbed->TakeBulkOut(m_iDevice);
  EXPECT_EQ(Requests(vec, "<getinquiry>true</getinquiry>"), 1);
  EXPECT_EQ(locker.posusb->DeviceUnlock(), OS_STS_SUCCESS);
  m_ptestbed->TakeBulkOut(m_iDevice);
  // Later locks ask without the inquiry; the ports stay.
  ASSERT_EQ(locker.posusb->Lock(0), OS_STS_SUCCESS);
  vec = m_ptestbed->TakeBulkOut(m_iDevice);
  EXPECT_EQ(Requests(vec, "<resourcelock>"), 1);
  EXPECT_EQ(Requests(vec, "getinquiry"), 0);
  EXPECT_EQ(p->m_alPort[1], 9001u);
  EXPECT_EQ(locker.posusb->DeviceUnlock(), OS_STS_SUCCESS);
}

TEST_F(DeviceLockTest, ResourceLockTaskCarriesUserInquiryAndPcid) {
  Locker& locker = MakeLocker();
  char sz[2048];
  size_t size = 0;
  const size_t sizeAnswer = locker.Impl()->GetResourceLockTask(sz, sizeof(sz), &size, 7);
  EXPECT_EQ(sizeAnswer, std::strlen(sz));
  EXPECT_EQ(size, std::strlen(sz));
  const std::string str(sz);
  const size_t atUser = str.find("<userid><![CDATA[");
  const size_t atInquiry = str.find("<getinquiry>true</getinquiry>");
  const size_t atPcid = str.find("<pcid>");
  EXPECT_NE(str.find("<resourcelock>"), std::string::npos);
  ASSERT_NE(atUser, std::string::npos);
  ASSERT_NE(atInquiry, std::string::npos);
  ASSERT_NE(atPcid, std::string::npos);
  EXPECT_LT(atUser, atInquiry);
  EXPECT_LT(atInquiry, atPcid);
  EXPECT_NE(str.find("id='00000000000000000007'"), std::string::npos);
  // A small buffer gets what fits.
  char szSmall[16];
  EXPECT_EQ(locker.Impl()->GetResourceLockTask(szSmall, sizeof(szSmall), &size, 8), 15u);
  EXPECT_EQ(std::strlen(szSmall), 15u);
}

}  // namespace

namespace {

TEST_F(DeviceLockTest, LockModeOtherThanNormalReusesTheSavedGrantOverUsb) {
  Locker& locker = MakeLocker();
  ASSERT_TRUE(locker.OpenLockPipes());
  m_ptestbed->ScriptBulkIn(m_iDevice,
                           {Answer(kVidPid + "<status>success</status><lockid>42</lockid><reportinquiry>"
                                             "<bulkin>9001</bulkin><lockmode>shared</lockmode></reportinquiry>")});
  ASSERT_EQ(locker.posusb->Lock(0), OS_STS_SUCCESS);
  EXPECT_EQ(locker.posusb->DeviceUnlock(), OS_STS_SUCCESS);
  // The unlock writes nothing and the lock id survives it.
  EXPECT_EQ(Requests(m_ptestbed->TakeBulkOut(m_iDevice), "<resourceunlock>"), 0);
  EXPECT_EQ(locker.ppod->m_lLockId, 42);
  // The next lock neither writes nor reads: the saved grant answers.
  ASSERT_EQ(locker.posusb->Lock(0), OS_STS_SUCCESS);
  EXPECT_TRUE(m_ptestbed->TakeBulkOut(m_iDevice).empty());
  EXPECT_EQ(locker.ppod->m_lLockId, 42);
  EXPECT_EQ(locker.ppod->m_blScannerLockGranted, 1);
  EXPECT_EQ(locker.posusb->DeviceUnlock(), OS_STS_SUCCESS);
  EXPECT_TRUE(LockFileFree(locker.LockFile()));
}

}  // namespace

namespace {

// Devices the scanner is not asked about: the file byte is the whole lock.
TEST_F(DeviceLockTest, DevicesNotAskedHoldTheFileAlone) {
  for (uint32_t eosusbwire : {uint32_t(OS_USBWIRE_1394), uint32_t(OS_USBWIRE_USB), uint32_t(OS_USBWIRE_ETHER)}) {
    SCOPED_TRACE(eosusbwire);
    // USB without its lock pipes, a network record without a lock-in slot.
    Locker& locker = MakeLocker(eosusbwire);
    m_ptestbed->ScriptBulkIn(m_iDevice, {kGranted});
    EXPECT_EQ(locker.posusb->Lock(0), OS_STS_SUCCESS);
    EXPECT_EQ(locker.posusb->IsDeviceLocked(), 1);
    EXPECT_EQ(locker.ppod->m_blScannerLockGranted, 0);
    EXPECT_FALSE(LockFileFree(locker.LockFile()));
    EXPECT_TRUE(m_ptestbed->TakeBulkOut(m_iDevice).empty());
    EXPECT_EQ(locker.posusb->DeviceUnlock(), OS_STS_SUCCESS);
    EXPECT_TRUE(LockFileFree(locker.LockFile()));
    m_plocker.reset();
  }
}

}  // namespace

namespace {

// With the pipes open the lock pipes are reset before the request and the
// others after the grant; without the stage flag nothing is reset.
TEST_F(DeviceLockTest, PipesOpenStageResetsLockPipesThenTheOthers) {
  Locker& locker = MakeLocker();
  ASSERT_TRUE(locker.OpenLockPipes());
  m_ptestbed->ScriptBulkIn(m_iDevice, {kGranted});
  ASSERT_EQ(locker.Impl()->DeviceLock(0, "Lock", false, false, nullptr, nullptr, false), OS_STS_SUCCESS);
  EXPECT_EQ(m_ptestbed->IoctlCount(m_iDevice, USBDEVFS_CLEAR_HALT), 0u);
  ASSERT_EQ(locker.Impl()->DeviceUnlock(false), OS_STS_SUCCESS);
  ASSERT_EQ(locker.Impl()->DeviceLock(0, "Lock", false, false, nullptr, nullptr, true), OS_STS_SUCCESS);
  // Lock in and lock out, then bulk in and bulk out (here the same
  // endpoints).
  EXPECT_EQ(m_ptestbed->IoctlCount(m_iDevice, USBDEVFS_CLEAR_HALT), 4u);
  EXPECT_EQ(locker.Impl()->DeviceUnlock(false), OS_STS_SUCCESS);
}

}  // namespace

namespace {

// Finds the scanner and opens its bulk pipes, and with a_blLockPipes the
// lock pipes on the same endpoints, with the device lock on or off.
EOSSTS FindAndOpen(Locker* a_plocker, bool a_blLockPipes, bool a_blDeviceLock) {
  OsUsbFind find = {};
  const EOSSTS eossts = a_plocker->posusb->FindFirst(&find, "models");
  if (eossts != OS_STS_SUCCESS) return eossts;
  OsUsbOpen osusbopen = {};
  osusbopen.pvHandle = &find;
  osusbopen.blNoDeviceLock = a_blDeviceLock ? 0 : 1;
  const std::pair<EOSUSBPIPE, uint8_t> apipes[] = {
      {OS_USBPIPE_BULKIN, 1}, {OS_USBPIPE_BULKOUT, 2}, {OS_USBPIPE_LOCKIN, 1}, {OS_USBPIPE_LOCKOUT, 2}};
  for (size_t l = 0; l < (a_blLockPipes ? 4u : 2u); l++) {
    osusbopen.aosusbopenpipe[l].eosusbpipe = apipes[l].first;
    osusbopen.aosusbopenpipe[l].ucEndpoint = apipes[l].second;
  }
  return a_plocker->posusb->Open(&osusbopen, true);
}

// The open with the device lock on: a scanner with lock pipes is asked once
// its pipes are open, its lock pipes reset before the request and the others
// after the grant; one without them has its pipes reset by the open itself.
TEST_F(DeviceLockTest, OpenWithTheLockResetsThePipesAroundTheRequest) {
  coscfgenv::RegistrySetRootFolder((m_dir.Path() + "/registry").c_str());
  osp::NamedSyncSetRootForTests(m_dir.Path().c_str());
  struct Case {
    bool blLockPipes;
    size_t uResets;
    size_t uRequests;
  };
  for (const Case& c : {Case{true, 4, 1}, Case{false, 2, 0}}) {
    SCOPED_TRACE(c.blLockPipes);
    Locker locker;
    ASSERT_TRUE(locker.Make(m_dir.Path(), OS_USBWIRE_USB, kszDeviceList));
    m_ptestbed->ScriptBulkIn(m_iDevice, {kGranted});
    const size_t uBefore = m_ptestbed->IoctlCount(m_iDevice, USBDEVFS_CLEAR_HALT);
    ASSERT_EQ(FindAndOpen(&locker, c.blLockPipes, true), OS_STS_SUCCESS);
    EXPECT_EQ(m_ptestbed->IoctlCount(m_iDevice, USBDEVFS_CLEAR_HALT) - uBefore, c.uResets);
    EXPECT_EQ(Requests(m_ptestbed->TakeBulkOut(m_iDevice), "<resourcelock>"), int(c.uRequests));
    EXPECT_EQ(locker.posusb->IsDeviceLocked(), 1);
    EXPECT_EQ(locker.ppod->m_blScannerLockGranted, c.blLockPipes ? 1 : 0);
    locker.posusb->Close(false, __FILE__, __LINE__);
    EXPECT_EQ(locker.posusb->IsDeviceLocked(), 0);
  }
  osp::NamedSyncSetRootForTests(nullptr);
  coscfgenv::RegistrySetRootFolder(nullptr);
}

// A lock call stuck on a scanner that answers "waking" for ever, and the
// full close on another thread: the close ends the lock call rather than
// waiting out its rounds, and nothing the call still uses is freed under it.
TEST_F(DeviceLockTest, CloseRacingALockCallStuckWakingEndsItFirst) {
  coscfgenv::RegistrySetRootFolder((m_dir.Path() + "/registry").c_str());
  osp::NamedSyncSetRootForTests(m_dir.Path().c_str());
  {
    Locker locker;
    ASSERT_TRUE(locker.Make(m_dir.Path(), OS_USBWIRE_USB, kszDeviceList));
    // A call that sat out its sixty rounds would end busy; one the close
    // ends is cancelled, however long the round in flight takes.
    cosusb::LockSetRetryDelayForTests(20);
    m_ptestbed->ScriptBulkIn(m_iDevice, {kWaking});
    for (int i = 0; i < 100; i++) {
      SCOPED_TRACE(i);
      ASSERT_EQ(FindAndOpen(&locker, true, false), OS_STS_SUCCESS);
      std::atomic<int> iEossts{-1};
      std::thread th([&] { iEossts = int(locker.posusb->Lock(-1)); });
      // Once the file byte is held the call is asking the scanner; the close
      // comes at a different point of its rounds each time.
      while (locker.ppod->m_lLockCount.load() == 0) usleep(200);
      usleep(useconds_t(1000 * (i % 10)));
      locker.posusb->Close(false, __FILE__, __LINE__);
      th.join();
      EXPECT_EQ(iEossts.load(), int(OS_STS_CANCEL));
      EXPECT_EQ(locker.posusb->IsDeviceLocked(), 0);
      if (HasFailure()) break;
    }
  }
  osp::NamedSyncSetRootForTests(nullptr);
  coscfgenv::RegistrySetRootFolder(nullptr);
}

}  // namespace
