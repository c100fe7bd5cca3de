// Remote control between processes: a peer process pauses the test's
// pending read on a fake scanner, resumes it, or hands it alternate data;
// a peer of another user is refused.
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// The open of the pipes is not built yet: the fixture opens them itself
// through the object's state record (usb_pipes.h), then makes the pipe's
// remote-control objects as the open will.
#include "internal/usb/cosusb_impl.h"
#include "internal/usb/cosusb_remote.h"
#include "internal/usb/cosusb_transfer.h"
#include "os_coscfg.h"
#include "os_cosusb.h"
#include "os_cosusbioctl.h"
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

using ostest::UsbTestbed;

// The customary number of the unprivileged user "nobody" on Linux, used here as user and as group.
constexpr uid_t kNobody = 65534;

// A requester in its own process. Arguments: the folder of named objects,
// "self" or "nobody", vid, pid, serial. Commands on stdin, one answer line
// each: "pause", "resume", "alternate <text>" answer the status; "refused"
// answers whether the log tells of a refusal.
OS_TEST_PEER(rcrequester) {
  // The exit codes tell the failures apart: 2 for missing arguments, 3 when the change of user
  // fails. A normal end gives 0, which the tests check through End().
  if (argc < 6) return 2;
  if (std::strcmp(argv[2], "nobody") == 0) {
    // The order matters: setuid comes last, because afterwards the process may no longer change
    // its groups. The supplementary groups are emptied so that no group right of root is left
    // over.
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) return 3;
    // The test's own temporary folder is closed to other users.
    ::setenv(ostest::kRunRootVariable, argv[1], 1);
  }
  // Must come before any named object is used: requester and holder meet only if both look in the
  // same folder.
  osp::NamedSyncSetRootForTests(argv[1]);
  ostest::TestMem mem;
  ostest::TestLog log{0x1};
  COsCfg* poscfg = new COsCfg("rcpeer", OS_CFGENTITY_APPUTILITY, nullptr, nullptr, false, "");
  g_poscfg = poscfg;
  // Init is not called and no device is opened. The requester reaches the holder purely through
  // names formed from vid, pid and serial.
  COsUsb* posusb = new COsUsb(nullptr, nullptr, nullptr, nullptr, false, OS_MONITOR_MODE_NONE, nullptr, nullptr,
                              nullptr, nullptr, false, nullptr, 0, false);
  // Base 0 takes decimal as well as 0x notation. The test sends decimal, so a vid of 0x1234
  // arrives as "4660".
  const uint32_t u32Vid = uint32_t(std::strtoul(argv[3], nullptr, 0));
  const uint32_t u32Pid = uint32_t(std::strtoul(argv[4], nullptr, 0));
  char ach[256];
  // The loop ends when the test closes the peer's input, which leads to the orderly cleanup below.
  while (std::fgets(ach, sizeof(ach), stdin) != nullptr) {
    std::string str(ach);
    while (!str.empty() && str.back() == '\n') str.pop_back();
    // An unknown command leaves this empty, but a line is still printed, so the test's ReadLine is
    // not left waiting.
    std::string strAnswer;
    if (str == "pause" || str == "resume") {
      const int32_t l = str == "pause" ? OS_USBREMOTECONTROL_PAUSE : OS_USBREMOTECONTROL_RESUME;
      strAnswer =
          std::to_string(int(posusb->RemoteControlDevice(u32Vid, u32Pid, argv[5], OS_USBPIPE_BULKIN, l, 0, nullptr)));
    } else if (str.rfind("alternate ", 0) == 0) {
      // Ten is the length of "alternate " with its blank: "alternate from afar" leaves the nine
      // bytes "from afar", sent without a terminating zero in the count.
      const std::string strData = str.substr(10);
      strAnswer = std::to_string(
          int(posusb->RemoteControlDevice(u32Vid, u32Pid, argv[5], OS_USBPIPE_BULKIN, OS_USBREMOTECONTROL_ALTERNATE,
                                          uint32_t(strData.size()), strData.data())));
    } else if (str == "refused") {
      strAnswer = log.Has("rc>>> remote control refused") ? "yes" : "no";
    }
    std::printf("%s\n", strAnswer.c_str());
    // Output to a pipe is buffered in blocks. Without the flush the answer would stay here while
    // the test waits for it and sends nothing more.
    std::fflush(stdout);
  }
  // The USB object goes before the configuration, and the global pointer is cleared before what it
  // points to is deleted.
  delete posusb;
  g_poscfg = nullptr;
  delete poscfg;
  return 0;
}

// The test process is the holder of the pipe: it reads in a thread of its own while a requester,
// in a peer process or a second object, asks for the pipe by name.
class UsbRemoteTest : public ostest::UsbTestbedTest {
 protected:
  UsbRemoteTest() : m_envRoot("QXR_SHGETFOLDERPATH", m_dir.Path().c_str()) {}

  void SetUp() override {
    UsbTestbedTest::SetUp();
    if (IsSkipped()) return;
    // Another user must reach the folder of named objects (as /dev/shm),
    // which the run's own folder is not.
    char szSync[] = "/tmp/ostest-rc-XXXXXX";
    ASSERT_NE(::mkdtemp(szSync), nullptr);
    m_strSync = szSync;
    // mkdtemp creates the folder for its owner alone. Mode 01777 lets everybody create entries,
    // while the sticky bit keeps users from removing those of others.
    ASSERT_EQ(::chmod(m_strSync.c_str(), 01777), 0);
    osp::NamedSyncSetRootForTests(m_strSync.c_str());
    m_poscfgSaved = g_poscfg;
    m_poscfg = new COsCfg("usbremote", OS_CFGENTITY_APPUTILITY, nullptr, nullptr, false, "");
    g_poscfg = m_poscfg;
    UsbTestbed::Device device;
    // With loop-back, what Write sends to bulk-out is what the pending bulk-in read receives, so a
    // test decides when a read ends and with what.
    device.bulkin = UsbTestbed::BulkIn::kLoopback;
    m_iDevice = m_ptestbed->Plug(device);
    m_posusb = new COsUsb(nullptr, nullptr, nullptr, nullptr, false, OS_MONITOR_MODE_NONE, nullptr, nullptr, nullptr,
                          nullptr, false, nullptr, 0, false);
    ASSERT_NE(ostest::Impl(*m_posusb), nullptr);
    ASSERT_EQ(m_posusb->Init(OS_USBWIRE_USB, nullptr, nullptr, nullptr), OS_STS_SUCCESS);
    m_ppod = ostest::Impl(*m_posusb)->GetPod();
    ASSERT_TRUE(ostest::UsbOpenPipes(m_ppod));
    // The pipe has to be described before RemoteControlCreate runs. With both flags set it gets a
    // mutex, a pause event and an alternate event.
    m_ppod->m_osusbopen.aosusbopenpipe[OS_USBPIPE_BULKIN].ulFlags = OS_USBPIPEFLAGS_PAUSE | OS_USBPIPEFLAGS_ALTERNATE;
    ASSERT_EQ(cosusb::RemoteControlCreate(ostest::Impl(*m_posusb)), OS_STS_SUCCESS);
  }

  void TearDown() override {
    // EndRead joins the thread, so it is still joinable only if the test left earlier. Destroying
    // a joinable std::thread would end the whole process.
    if (m_thread.joinable()) {
      // A test that stopped early: its read must not outlive the pipes.
      m_posusb->Ioctl(OS_USBIOCTL_CANCELIOBULKIN, nullptr, 0, nullptr, 0, nullptr, 0);
      m_thread.join();
    }
    if (m_posusb != nullptr) {
      // The remote objects and the pipes are reached through the object's state record, so both
      // must be released before the object is deleted.
      cosusb::RemoteControlDestroy(ostest::Impl(*m_posusb));
      ostest::UsbClosePipes(m_ppod);
      delete m_posusb;
    }
    EndTestbed();
    if (m_poscfg != nullptr) {
      g_poscfg = m_poscfgSaved;
      delete m_poscfg;
    }
    osp::NamedSyncSetRootForTests(nullptr);
    if (!m_strSync.empty()) std::filesystem::remove_all(m_strSync);
    if (HasFailure()) std::fprintf(stderr, "%s", m_log.Contents().c_str());
  }

  bool StartRequester(ostest::PeerProcess* a_ppeer, const char* a_szUser) {
    const OsUsbFind& find = m_ppod->m_posusbinfo->osusbfind;
    // The order must match argv[1] to argv[5] of the requester. Vid, pid and serial are taken from
    // the open device, so both sides form the same names.
    return a_ppeer->Start("rcrequester", {m_strSync, a_szUser, std::to_string(find.lVid), std::to_string(find.lPid),
                                          find.szSerialNumber});
  }

  std::string Ask(ostest::PeerProcess* a_ppeer, const std::string& a_strCommand) {
    // "gone" cannot be mistaken for a status number, so a peer that has died shows up clearly in
    // the failed comparison.
    if (!a_ppeer->WriteLine(a_strCommand)) return "gone";
    return a_ppeer->ReadLine();
  }

  // A read of the bulk-in pipe; its data as text, "error <n>" on failure.
  std::string Read() {
    uint8_t au8[64] = {};
    uint32_t u32Count = 0;
    const EOSSTS eossts = m_posusb->Ioctl(OS_USBIOCTL_BULKIN, nullptr, 0, au8, sizeof(au8), &u32Count, 0);
    if (eossts != OS_STS_SUCCESS) return "error " + std::to_string(int(eossts));
    // The text is built from the count, as the device's data carry no terminating zero.
    return std::string(reinterpret_cast<char*>(au8), u32Count);
  }

  // A read in its own thread, until it is pending on the device.
  bool StartRead() {
    m_blReadDone = false;
    // The flag is set after the text is stored. m_strRead itself is read only after the join in
    // EndRead.
    m_thread = std::thread([this] {
      m_strRead = Read();
      m_blReadDone = true;
    });
    // Waiting until the device has one pending read makes sure that a following request meets a
    // running read and does not arrive before it.
    return m_ptestbed->WaitPending(m_iDevice, 1, 5000);
  }
  std::string EndRead() {
    m_thread.join();
    return m_strRead;
  }

  bool Write(const std::string& a_str) {
    // Outgoing data travel in the same buffer argument that a read fills, hence the writable copy.
    std::vector<uint8_t> vec(a_str.begin(), a_str.end());
    uint32_t u32Count = 0;
    return m_posusb->Ioctl(OS_USBIOCTL_BULKOUT, nullptr, 0, vec.data(), uint32_t(vec.size()), &u32Count, 0) ==
           OS_STS_SUCCESS;
  }

  ostest::TestMem m_mem;
  ostest::TestLog m_log{0x1};
  ostest::TempDir m_dir;
  ostest::ScopedEnv m_envRoot;
  std::string m_strSync;
  COsCfg* m_poscfg = nullptr;
  COsCfg* m_poscfgSaved = nullptr;
  int m_iDevice = 0;
  COsUsb* m_posusb = nullptr;
  OsUsbImplPod* m_ppod = nullptr;
  std::thread m_thread;
  std::string m_strRead;
  std::atomic<bool> m_blReadDone{false};
};

TEST_F(UsbRemoteTest, PauseFromAnotherProcessHoldsTheReadUntilItsResume) {
  ostest::PeerProcess peer;
  ASSERT_TRUE(StartRequester(&peer, "self"));
  ASSERT_TRUE(StartRead());
  EXPECT_EQ(Ask(&peer, "pause"), std::to_string(int(OS_STS_SUCCESS)));
  // Paused: the read has given the pipe up, and a second pause is refused.
  EXPECT_EQ(m_ptestbed->Pending(m_iDevice), 0u);
  // The same requester gets OS_STS_LOCKED for a second pause, while a different requester gets
  // OS_STS_BUSY, as the next test shows.
  EXPECT_EQ(Ask(&peer, "pause"), std::to_string(int(OS_STS_LOCKED)));
  EXPECT_TRUE(Write("after pause"));
  // The data are already written, so a read that ignored the pause would finish within these 200
  // ms. They must then be delivered after the resume, not lost.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(m_blReadDone.load()) << "the paused read must wait for the resume";
  EXPECT_EQ(Ask(&peer, "resume"), std::to_string(int(OS_STS_SUCCESS)));
  EXPECT_EQ(EndRead(), "after pause");
  EXPECT_EQ(peer.End(), 0);
}

TEST_F(UsbRemoteTest, SecondRequesterIsBusyWhileAPauseHolds) {
  ostest::PeerProcess peer;
  ASSERT_TRUE(StartRequester(&peer, "self"));
  ASSERT_TRUE(StartRead());
  ASSERT_EQ(Ask(&peer, "pause"), std::to_string(int(OS_STS_SUCCESS)));
  // A second requester inside the test process. It is an object apart from the holder's, so its
  // claim on the pipe is a separate one.
  COsUsb* posusb = new COsUsb(nullptr, nullptr, nullptr, nullptr, false, OS_MONITOR_MODE_NONE, nullptr, nullptr,
                              nullptr, nullptr, false, nullptr, 0, false);
  const OsUsbFind& find = m_ppod->m_posusbinfo->osusbfind;
  auto Request = [&](int32_t a_l) {
    return posusb->RemoteControlDevice(find.lVid, find.lPid, find.szSerialNumber, OS_USBPIPE_BULKIN, a_l, 2, "xy");
  };
  // A resume without a pause of its own releases nothing.
  EXPECT_EQ(Request(OS_USBREMOTECONTROL_RESUME), OS_STS_SUCCESS);
  // The resume just before was answered with success but must not have freed the pipe. Pause and
  // alternate both need it, so both find it taken by the peer.
  EXPECT_EQ(Request(OS_USBREMOTECONTROL_PAUSE), OS_STS_BUSY);
  EXPECT_EQ(Request(OS_USBREMOTECONTROL_ALTERNATE), OS_STS_BUSY);
  EXPECT_EQ(Ask(&peer, "resume"), std::to_string(int(OS_STS_SUCCESS)));
  // Free again: the read is pending anew and this requester may pause it.
  ASSERT_TRUE(m_ptestbed->WaitPending(m_iDevice, 1, 5000));
  EXPECT_EQ(Request(OS_USBREMOTECONTROL_PAUSE), OS_STS_SUCCESS);
  EXPECT_EQ(Request(OS_USBREMOTECONTROL_RESUME), OS_STS_SUCCESS);
  // After the resume the read has to be issued to the device again; the wait makes sure this has
  // happened before data are written.
  ASSERT_TRUE(m_ptestbed->WaitPending(m_iDevice, 1, 5000));
  EXPECT_TRUE(Write("free"));
  EXPECT_EQ(EndRead(), "free");
  delete posusb;
  EXPECT_EQ(peer.End(), 0);
}

TEST_F(UsbRemoteTest, AlternateDataFromAnotherProcessEndTheRead) {
  ostest::PeerProcess peer;
  ASSERT_TRUE(StartRequester(&peer, "self"));
  // The device never answers in this mode, so the alternate data are the only thing that can end
  // the read successfully.
  m_ptestbed->SetBulkIn(m_iDevice, UsbTestbed::BulkIn::kNever);
  ASSERT_TRUE(StartRead());
  EXPECT_EQ(Ask(&peer, "alternate from afar"), std::to_string(int(OS_STS_SUCCESS)));
  EXPECT_EQ(EndRead(), "from afar");
  // The read on the device must have been withdrawn. Left pending, it could take data meant for a
  // later read.
  EXPECT_EQ(m_ptestbed->Pending(m_iDevice), 0u);
  EXPECT_EQ(peer.End(), 0);
  // The data lived only for the request.
  char szName[256];
  // The name the request used for its data file is formed again, to check that the file is gone
  // from the shared folder.
  cosusb::PipeObjectName(szName, sizeof(szName), m_ppod->m_posusbinfo->osusbfind.lVid,
                         m_ppod->m_posusbinfo->osusbfind.lPid, m_ppod->m_posusbinfo->osusbfind.szSerialNumber,
                         OS_USBPIPE_BULKIN, "alternate.shm");
  const std::string strFile =
      std::string(g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_ROOTCOMMONDIRECTORYSHARED)) + "/" + szName;
  struct stat st;
  EXPECT_NE(::stat(strFile.c_str(), &st), 0) << strFile;
}

TEST_F(UsbRemoteTest, RequesterOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "switching to another user needs root";
  // The holder's objects are for its user and group only.
  int iObjects = 0;
  for (const auto& entry : std::filesystem::directory_iterator(m_strSync + "/qxr-global")) {
    struct stat st;
    ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
    // Masks the rights of other users: mode 0660 gives 0 and passes, 0664 gives 4 and fails.
    EXPECT_EQ(st.st_mode & 07, 0u) << entry.path();
    EXPECT_EQ(st.st_gid, ::getegid()) << entry.path();
    iObjects++;
  }
  // Three objects with one lock file each make six. A new kind of named object for the pipe
  // changes this number.
  EXPECT_EQ(iObjects, 6) << "mutex, pause and alternate events, each with its lock file";
  ostest::PeerProcess peer;
  ASSERT_TRUE(StartRequester(&peer, "nobody"));
  ASSERT_TRUE(StartRead());
  EXPECT_EQ(Ask(&peer, "pause"), std::to_string(int(OS_STS_FAIL)));
  EXPECT_EQ(Ask(&peer, "alternate forged"), std::to_string(int(OS_STS_FAIL)));
  // This looks in the requester's own log: the refusal happens on its side, and the holder's log
  // is checked separately below.
  EXPECT_EQ(Ask(&peer, "refused"), "yes");
  // The holder never saw either: its read goes on with the device's data.
  EXPECT_EQ(m_ptestbed->Pending(m_iDevice), 1u);
  EXPECT_TRUE(Write("device data"));
  EXPECT_EQ(EndRead(), "device data");
  EXPECT_FALSE(m_log.Has("rc>>> Pause received"));
  EXPECT_EQ(peer.End(), 0);
}

TEST_F(UsbRemoteTest, AlternateFileOfAnotherUserIsNotTaken) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  const std::string strShared = g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_ROOTCOMMONDIRECTORYSHARED);
  // The file is placed without any request having been made, so the folder may not exist yet.
  std::filesystem::create_directories(strShared);
  const OsUsbFind& find = m_ppod->m_posusbinfo->osusbfind;
  char szName[256];
  cosusb::PipeObjectName(szName, sizeof(szName), find.lVid, find.lPid, find.szSerialNumber, OS_USBPIPE_BULKIN,
                         "alternate.shm");
  const std::string strFile = strShared + "/" + szName;
  // The record as it is laid out here: the size as four bytes at 264, the data from 268. With 6
  // data bytes and 3 zero bytes behind them it is 277 bytes long.
  std::string strRecord(268 + 6 + 3, '\0');
  const uint32_t u32Size = 6;
  std::memcpy(&strRecord[264], &u32Size, 4);
  std::memcpy(&strRecord[268], "forged", 6);
  ostest::WriteFile(strFile, strRecord);
  ASSERT_EQ(::chown(strFile.c_str(), kNobody, kNobody), 0);
  // Everybody may read the file, so the refusal must come from its owner and group and not from a
  // failed open.
  ASSERT_EQ(::chmod(strFile.c_str(), 0644), 0);
  m_ptestbed->SetBulkIn(m_iDevice, UsbTestbed::BulkIn::kLoopback);
  ASSERT_TRUE(StartRead());
  // Wakes the waiting read as a request with alternate data would, but without going through
  // RemoteControlDevice, so that the holder's own check of the file is what is tested.
  osp::SyncSet(m_ppod->m_posusbinfo->ahAlternate[OS_USBPIPE_BULKIN]);
  // Polls for at most 500 times 10 ms, five seconds in all, and stops as soon as the refusal is
  // logged.
  for (int i = 0; i < 500 && !m_log.Has("rc>>> alternate data refused"); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(m_log.Has("rc>>> alternate data refused, the file is not of this user or group"));
  // The read goes on and ends with what the device sends.
  ASSERT_TRUE(m_ptestbed->WaitPending(m_iDevice, 1, 5000));
  EXPECT_TRUE(Write("device data"));
  EXPECT_EQ(EndRead(), "device data");
  std::filesystem::remove(strFile);
}

TEST_F(UsbRemoteTest, InterruptThreadsPauseOnlyPipesDescribedForIt) {
  COsUsb* posusb = new COsUsb(nullptr, nullptr, nullptr, nullptr, false, OS_MONITOR_MODE_NONE, nullptr, nullptr,
                              nullptr, nullptr, false, nullptr, 0, false);
  COsUsbImpl* pimpl = ostest::Impl(*posusb);
  OsUsbImplPod* ppod = pimpl->GetPod();
  // A copy, which names the holder's device to the second object; that object has no device of its
  // own.
  const OsUsbFind find = m_ppod->m_posusbinfo->osusbfind;
  // Without the pause flag, or while monitoring buttons, nothing is asked.
  struct Case {
    uint32_t u32Flags;
    uint8_t blButtonMonitor;
  };
  // No flag at all, the wrong flag alone, and the right flag while buttons are monitored: each
  // must keep the request from being made.
  for (const Case& c : {Case{0, 0}, Case{OS_USBPIPEFLAGS_ALTERNATE, 0}, Case{OS_USBPIPEFLAGS_PAUSE, 1}}) {
    ppod->m_osusbopen.aosusbopenpipe[OS_USBPIPE_BULKIN].ulFlags = c.u32Flags;
    ppod->m_osusbopen.blButtonMonitor = c.blButtonMonitor;
    // Success is returned even when nothing is done, so the status proves little. The pause count
    // and the mutex handle show that the holder was not contacted.
    EXPECT_EQ(pimpl->RemoteControl(&find, OS_USBPIPE_BULKIN, OS_USBREMOTECONTROL_PAUSE), OS_STS_SUCCESS);
    EXPECT_EQ(ppod->m_lPaused.load(), 0) << c.u32Flags;
    EXPECT_EQ(ppod->m_ahRemoteMutex[OS_USBPIPE_BULKIN], 0) << c.u32Flags;
  }
  // With it the holder of the device's pipe is paused and resumed.
  ppod->m_osusbopen.aosusbopenpipe[OS_USBPIPE_BULKIN].ulFlags = OS_USBPIPEFLAGS_PAUSE;
  ppod->m_osusbopen.blButtonMonitor = 0;
  ASSERT_TRUE(StartRead());
  EXPECT_EQ(pimpl->RemoteControl(&find, OS_USBPIPE_BULKIN, OS_USBREMOTECONTROL_PAUSE), OS_STS_SUCCESS);
  // In contrast to the cases above, the request now reached the holder: its read has left the
  // device until the resume.
  EXPECT_EQ(m_ptestbed->Pending(m_iDevice), 0u);
  EXPECT_TRUE(Write("resumed"));
  EXPECT_EQ(pimpl->RemoteControl(&find, OS_USBPIPE_BULKIN, OS_USBREMOTECONTROL_RESUME), OS_STS_SUCCESS);
  EXPECT_EQ(EndRead(), "resumed");
  delete posusb;
}

TEST(UsbRemoteNames, SerialIsOneSafeComponentThatStillTellsDevicesApart) {
  struct Case {
    const char* szSerial;
    const char* szOther;  // another serial that must not give the same name
  };
  // Each second serial is what a simple replacement would make of the first: with '/' turned into
  // '.', "../../etc/passwd" becomes "......etc.passwd". "a%2Fb" and "with_space" do the same for
  // percent and underscore replacement. Equal names would let two devices share one set of
  // objects.
  const Case acase[] = {
      {"SN0001", "SN0002"},
      {"../../etc/passwd", "......etc.passwd"},
      {"a/b", "a%2Fb"},
      {"with space", "with_space"},
  };
  for (const Case& c : acase) {
    char szName[256];
    char szOther[256];
    cosusb::PipeObjectName(szName, sizeof(szName), 0x1234, 0x5678, c.szSerial, OS_USBPIPE_BULKIN, "mutex");
    cosusb::PipeObjectName(szOther, sizeof(szOther), 0x1234, 0x5678, c.szOther, OS_USBPIPE_BULKIN, "mutex");
    const std::string str(szName);
    // Vid and pid appear in hexadecimal without 0x, so 0x1234 and 0x5678 give "1234_5678".
    EXPECT_EQ(str.rfind("qxr_1234_5678_", 0), 0u) << c.szSerial;
    EXPECT_EQ(str.find('/'), std::string::npos) << str;
    EXPECT_EQ(str.find(' '), std::string::npos) << str;
    // Without a slash and without ".." the name stays a single entry of its folder, whatever the
    // serial contains.
    EXPECT_EQ(str.find(".."), std::string::npos) << str;
    EXPECT_NE(str, std::string(szOther)) << c.szSerial;
  }
  char szName[256];
  cosusb::PipeObjectName(szName, sizeof(szName), 0x1234, 0x5678, "SN0001", OS_USBPIPE_INTERRUPT, "pause_event");
  // A plain serial is kept as it is. This pins the whole format: vid, pid, serial, pipe and kind
  // of object, joined by underscores; processes that form it differently would not meet.
  EXPECT_STREQ(szName, "qxr_1234_5678_SN0001_interrupt_pause_event");
}

}  // namespace
