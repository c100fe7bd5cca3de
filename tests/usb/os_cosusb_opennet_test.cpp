// Opening a network scanner through the public calls against the fake
// network scanner on loopback: the lock and the pipe sockets of the open,
// the open without connecting, the description's slots on the network, the
// interrupt thread's frames and its start, and the connection state when
// the scanner goes away and comes back.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

// The slots, sockets and connection state the open leaves are in the
// object's state record; the start of the interrupt thread is replaced
// through the connection code's test hook.
#include "internal/usb/cosusb_impl.h"
#include "internal/usb/cosusb_lock.h"
// The scanner-service decision is taken once a process; the list test
// takes it anew.
#include "internal/usb/cosusbvms_impl.h"
// The service's monitor, its filter and family filled as the filters would.
#include "fake_netscanner.h"
#include "internal/monitor/cosmonitor_impl.h"
#include "os_coscfg.h"
#include "os_cosdevicelist.h"
#include "os_cosmonitor.h"
#include "os_cosmonitorstate.h"
#include "os_cossocket.h"
#include "os_costhread.h"
#include "os_cosusb.h"
#include "os_cosusbioctl.h"
#include "scanner_events.h"
#include "test_access.h"
#include "test_files.h"
#include "test_log.h"

namespace {

using Clock = std::chrono::steady_clock;
using ostest::FakeNetScanner;
using ostest::FakeNetScannerOptions;
using ostest::NetFrame;

int64_t MsSince(Clock::time_point a_tp) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - a_tp).count();
}

struct Slot {
  EOSUSBPIPE eosusbpipe;
  uint8_t ucEndpoint;
  uint32_t ulFlags;
};

// A button-monitoring driver's pipes: lock, bulk and the interrupt line.
const std::vector<Slot> kvecPipes = {{OS_USBPIPE_LOCKIN, 8, 0},
                                     {OS_USBPIPE_LOCKOUT, 9, 0},
                                     {OS_USBPIPE_BULKIN, 1, 0},
                                     {OS_USBPIPE_BULKOUT, 2, 0},
                                     {OS_USBPIPE_INTERRUPT, 3, 0}};

using Events = usbtest::ScannerEvents;

class NetOpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The connect time-out of the lock-out port tells the open without
    // connecting apart from the default.
    m_config.Set(OS_CFGTAG_FORCENETTIMEOUTLOCKOUTCONNECT, "2500");
    // The interrupt line waits long for an event.
    m_config.Set(OS_CFGTAG_FORCENETTIMEOUTBULKINREAD, "20000");
    m_posusb = new COsUsb(nullptr, nullptr, nullptr, nullptr, false, OS_MONITOR_MODE_NONE, nullptr, nullptr, nullptr,
                          nullptr, false, nullptr, 0, false);
    ASSERT_NE(ostest::Impl(*m_posusb), nullptr);
    ASSERT_EQ(m_posusb->Init(OS_USBWIRE_ETHER, nullptr, nullptr, nullptr), OS_STS_SUCCESS);
  }

  void TearDown() override {
    delete m_posusb;
    m_posusb = nullptr;
    m_scanner.Stop();
    cosusb::InterruptSetStartForTests(0, nullptr);
    if (HasFailure()) std::fprintf(stderr, "%s", m_log.Contents().c_str());
  }

  void StartScanner(const char* a_szAddress = "127.0.0.1") {
    FakeNetScannerOptions options;
    options.strAddress = a_szAddress;
    ASSERT_TRUE(m_scanner.Start(options));
  }

  // The record a network discovery hands the driver: the address and the
  // lock and event ports as texts.
  void Record(const std::string& a_strLockOut, const std::string& a_strLockIn) {
    m_find = {};
    m_find.eosusbwire = OS_USBWIRE_ETHER;
    std::snprintf(m_find.szGroup, sizeof(m_find.szGroup), "models");
    m_find.lVid = 0x1234;
    m_find.lPid = 0x5678;
    m_find.lTls = 1;
    std::snprintf(m_find.szSerialNumber, sizeof(m_find.szSerialNumber), "NETOPEN1");
    std::snprintf(m_find.szNetworkAddress, sizeof(m_find.szNetworkAddress), "127.0.0.1");
    std::snprintf(m_find.szLockPortOut, sizeof(m_find.szLockPortOut), "%s", a_strLockOut.c_str());
    std::snprintf(m_find.szLockPortIn, sizeof(m_find.szLockPortIn), "%s", a_strLockIn.c_str());
  }
  void ScannerRecord() { Record(std::to_string(m_scanner.LockOutPort()), std::to_string(m_scanner.LockInPort())); }

  OsUsbOpen Description(const std::vector<Slot>& a_vecslots, bool a_blButtons = true) {
    OsUsbOpen osusbopen = {};
    osusbopen.pvHandle = &m_find;
    osusbopen.blButtonMonitor = a_blButtons ? 1 : 0;
    osusbopen.lDeviceLockTimeout = 1000;
    for (size_t i = 0; i < a_vecslots.size(); i++) {
      osusbopen.aosusbopenpipe[i].eosusbpipe = a_vecslots[i].eosusbpipe;
      osusbopen.aosusbopenpipe[i].ucEndpoint = a_vecslots[i].ucEndpoint;
      osusbopen.aosusbopenpipe[i].ulFlags = a_vecslots[i].ulFlags;
    }
    return osusbopen;
  }

  EOSSTS Open(bool a_blConnect = true, const std::vector<Slot>& a_vecslots = kvecPipes) {
    m_open = Description(a_vecslots);
    return m_posusb->Open(&m_open, a_blConnect);
  }

  void RegisterEvents() {
    ASSERT_EQ(m_posusb->RegisterCallback(OS_USBPIPE_INTERRUPT, OS_USBCALLBACK_TRANSFER, Events::Transfer, &m_events),
              OS_STS_SUCCESS);
    ASSERT_EQ(
        m_posusb->RegisterCallback(OS_USBPIPE_LAST, OS_USBCALLBACK_CONNECTIONCHANGED, Events::Connection, &m_events),
        OS_STS_SUCCESS);
  }

  // The driver's interrupt request; the thread keeps it until it ends.
  EOSSTS AskInterrupt() {
    return m_posusb->Ioctl(OS_USBIOCTL_INTERRUPT, nullptr, 0, m_au8Interrupt, sizeof(m_au8Interrupt), nullptr, 0);
  }

  OsUsbImplPod* Pod() const { return ostest::Impl(*m_posusb)->GetPod(); }
  COsSocket* Socket(int32_t a_eosusbpipe) const { return Pod()->m_posusbinfo->apossocket[a_eosusbpipe]; }
  int32_t Connection() const { return Pod()->m_posusbinfo->osusbfind.eosusbconnection; }

  ostest::TestMem m_mem;
  ostest::TestLog m_log{0x1 | 0x4 | 0x8};
  ostest::TempDir m_dir;
  usbtest::NetScannerConfig m_config{m_dir.Path(), "netopen"};
  FakeNetScanner m_scanner;
  COsUsb* m_posusb = nullptr;
  OsUsbFind m_find = {};
  OsUsbOpen m_open = {};
  Events m_events;
  uint8_t m_au8Interrupt[8] = {};
};

TEST_F(NetOpenTest, OpenLocksConnectsThePipesAndCloseGivesEverythingBack) {
  StartScanner();
  ScannerRecord();
  ASSERT_EQ(Open(), OS_STS_SUCCESS);
  EXPECT_EQ(Pod()->m_lIsOpen.load(), 1);
  EXPECT_EQ(Connection(), OS_USBCONNECTION_ONLINE);
  EXPECT_EQ(m_posusb->IsDeviceLocked(), 1);
  EXPECT_EQ(m_scanner.LockRequests(), 1);
  for (int32_t e : {OS_USBPIPE_LOCKIN, OS_USBPIPE_LOCKOUT, OS_USBPIPE_BULKIN, OS_USBPIPE_BULKOUT, OS_USBPIPE_INTERRUPT})
    EXPECT_NE(Socket(e), nullptr) << e;
  // A network scanner has no pipe files, and its monitor does not run.
  for (int32_t e = OS_USBPIPE_BULKIN; e < OS_USBPIPE_LAST; e++) EXPECT_EQ(Pod()->m_posusbinfo->ahPipe[e], -1) << e;
  ASSERT_NE(Pod()->m_posthreadMonitor, nullptr);
  EXPECT_NE(Pod()->m_posthreadMonitor->IsRunning(), 2);
  ASSERT_NE(Pod()->m_posthreadInterrupt, nullptr);
  EXPECT_EQ(Pod()->m_posthreadInterrupt->IsRunning(), 2);
  EXPECT_EQ(Pod()->m_blInterruptThreadStarted.load(), 1);

  m_posusb->Close(false, __FILE__, __LINE__);
  EXPECT_EQ(m_scanner.UnlockRequests(), 1);
  EXPECT_EQ(Pod()->m_posthreadInterrupt, nullptr);
  EXPECT_EQ(Pod()->m_posusbinfo, nullptr);
}

TEST_F(NetOpenTest, OpenWithoutConnectingConnectsNothingAndKeepsTheConnectTimeOut) {
  StartScanner();
  ScannerRecord();
  ASSERT_EQ(Open(false), OS_STS_SUCCESS);
  EXPECT_EQ(Pod()->m_lIsOpen.load(), 1);
  EXPECT_EQ(Connection(), OS_USBCONNECTION_ONLINE);
  EXPECT_EQ(Pod()->m_alTimeout[OS_USBPIPE_CONTROL], 2500);
  EXPECT_EQ(m_posusb->IsDeviceLocked(), 0);
  EXPECT_EQ(m_scanner.LockRequests(), 0);
  EXPECT_EQ(m_scanner.Connections("lockout"), 0);
  for (int32_t e = OS_USBPIPE_BULKIN; e < OS_USBPIPE_LAST; e++) EXPECT_EQ(Socket(e), nullptr) << e;
  m_posusb->Close(false, __FILE__, __LINE__);
}

TEST_F(NetOpenTest, NoDeviceLockOpensWithoutTouchingTheScanner) {
  StartScanner();
  ScannerRecord();
  m_open = Description(kvecPipes);
  m_open.blNoDeviceLock = 1;
  ASSERT_EQ(m_posusb->Open(&m_open, true), OS_STS_SUCCESS);
  EXPECT_EQ(Pod()->m_lIsOpen.load(), 1);
  EXPECT_EQ(m_scanner.Connections("lockout"), 0);
  EXPECT_EQ(Socket(OS_USBPIPE_LOCKIN), nullptr);
  m_posusb->Close(false, __FILE__, __LINE__);
}

TEST_F(NetOpenTest, LockPortsThatAreNoPortFailBeforeAnyConnection) {
  StartScanner();
  const std::string strOut = std::to_string(m_scanner.LockOutPort());
  const std::string strIn = std::to_string(m_scanner.LockInPort());
  struct Case {
    std::string strOut, strIn;
  };
  for (const Case& c : std::vector<Case>{{"", strIn}, {strOut, ""}, {"65536", strIn}, {strOut, "-1"}, {"x", strIn}}) {
    SCOPED_TRACE(c.strOut + "/" + c.strIn);
    Record(c.strOut, c.strIn);
    EXPECT_EQ(Open(), OS_STS_FAIL);
    EXPECT_EQ(Pod()->m_lIsOpen.load(), 0);
  }
  EXPECT_EQ(m_log.Count("Missing lock port..."), 5);
  EXPECT_EQ(m_scanner.Connections("lockout"), 0);
  EXPECT_EQ(m_scanner.Connections("lockin"), 0);
}

// Two scanners of the model in the scanner service's list of the model: the
// one FindNext hands over is the one the open reaches, at its own address
// and ports.
TEST_F(NetOpenTest, OpenReachesTheScannerFindNextGaveFromTheModelsList) {
  delete m_posusb;
  m_posusb = nullptr;
  // The probe reads the service's lists whether or not it sees it run.
  ostest::ScopedEnv env("QXR_FORCEPROBE", "1");
  cosusbvms::ResetForTests();
  StartScanner("127.0.0.2");
  FakeNetScanner second;
  FakeNetScannerOptions options;
  options.strAddress = "127.0.0.3";
  ASSERT_TRUE(second.Start(options));

  constexpr const char* kFirstEvents = "5999";
  COsDeviceList list;
  const FakeNetScanner* const apscanner[] = {&m_scanner, &second};
  const char* const aszSerial[] = {"FIRST", "SECOND"};
  for (int i = 0; i < 2; i++) {
    OsUsbFind find = {};
    find.eosusbwire = OS_USBWIRE_ETHER;
    std::snprintf(find.szGroup, sizeof(find.szGroup), "models");
    std::snprintf(find.szDeviceType, sizeof(find.szDeviceType), "adf");
    std::snprintf(find.szModelName, sizeof(find.szModelName), "NetModel");
    std::snprintf(find.szSerialNumber, sizeof(find.szSerialNumber), "%s", aszSerial[i]);
    std::snprintf(find.szIpv4, sizeof(find.szIpv4), "%s", i == 0 ? "127.0.0.2" : "127.0.0.3");
    // Only the first has an event port of its own.
    if (i == 0) std::snprintf(find.szEventPortIn, sizeof(find.szEventPortIn), "%s", kFirstEvents);
    std::snprintf(find.szLockPortOut, sizeof(find.szLockPortOut), "%u", apscanner[i]->LockOutPort());
    std::snprintf(find.szLockPortIn, sizeof(find.szLockPortIn), "%u", apscanner[i]->LockInPort());
    find.lVid = 0x1234;
    find.lPid = 0x5678;
    find.lTls = 1;
    find.bInUse = 1;
    ASSERT_TRUE(list.LinkCreate(&find));
  }
  std::vector<char> vec(65536);
  ASSERT_NE(COsUsb::CreateDeviceList(&list, false, nullptr, vec.data(), vec.size(), nullptr, false, false, nullptr,
                                     true, true, false),
            nullptr);
  char szPath[512] = {};
  ASSERT_EQ(COsCfg::PathGet(szPath, sizeof(szPath), OS_PATH_WRITEABLE_FILE_VMSCANNERSERVICE_MODELDIR_PNPLIST, nullptr,
                            nullptr, nullptr, nullptr),
            OS_STS_SUCCESS);
  ostest::WriteFile(szPath, vec.data());

  m_posusb = new COsUsb(nullptr, nullptr, nullptr, nullptr, false, OS_MONITOR_MODE_NONE, nullptr, nullptr, nullptr,
                        nullptr, false, nullptr, 0, false);
  ASSERT_EQ(m_posusb->Init(OS_USBWIRE_ETHER,
                           "<devicelist><device><group>models</group><devicetype>adf</devicetype><model>NetModel</"
                           "model><vmscannerservice>true</vmscannerservice><ether><vid>0x1234</vid><pid>0x5678</pid></"
                           "ether></device></devicelist>",
                           nullptr, nullptr),
            OS_STS_SUCCESS);
  m_find = {};
  ASSERT_EQ(m_posusb->FindFirst(&m_find, "models"), OS_STS_SUCCESS);
  EXPECT_STREQ(m_find.szSerialNumber, "FIRST");
  ASSERT_EQ(m_posusb->FindNext(&m_find, "models"), OS_STS_SUCCESS);
  ASSERT_STREQ(m_find.szSerialNumber, "SECOND");
  EXPECT_EQ(m_find.szLockPortOut, std::to_string(second.LockOutPort()));
  EXPECT_EQ(m_find.szLockPortIn, std::to_string(second.LockInPort()));
  EXPECT_STREQ(m_find.szEventPortIn, "");

  ASSERT_EQ(Open(), OS_STS_SUCCESS);
  EXPECT_EQ(second.LockRequests(), 1);
  EXPECT_EQ(m_scanner.LockRequests(), 0);
  EXPECT_EQ(m_scanner.Connections("lockout"), 0);
  m_posusb->Close(false, __FILE__, __LINE__);
  EXPECT_EQ(second.UnlockRequests(), 1);
  delete m_posusb;
  m_posusb = nullptr;
  cosusbvms::ResetForTests();
}

// A scanner that stopped without a goodbye and came back at another address
// and lock ports, as discovery reports it to the scanner service: the open
// of a driver of its family reaches it there, through the family's list.
TEST_F(NetOpenTest, AScannerThatMovedIsOpenedWhereItIsNowThroughItsFamilysList) {
  delete m_posusb;
  m_posusb = nullptr;
  ostest::ScopedEnv env("QXR_FORCEPROBE", "1");
  const std::string strFilters = m_dir.Path() + "/filters";
  std::filesystem::create_directories(strFilters);
  ostest::ScopedEnv folder("QXR_MONITORFOLDER", strFilters.c_str());
  cosusbvms::ResetForTests();
  StartScanner("127.0.0.2");
  FakeNetScanner moved;
  FakeNetScannerOptions options;
  options.strAddress = "127.0.0.3";
  ASSERT_TRUE(moved.Start(options));

  // The family is the model's: its list is the one the probe reads.
  char szPath[512] = {};
  ASSERT_EQ(COsCfg::PathGet(szPath, sizeof(szPath), OS_PATH_WRITEABLE_FILE_VMSCANNERSERVICE_MODELDIR_PNPLIST, nullptr,
                            nullptr, nullptr, nullptr),
            OS_STS_SUCCESS);
  std::string strFamily = std::filesystem::path(szPath).filename().string();
  strFamily.resize(strFamily.size() - std::strlen(".pnp.list"));
  std::filesystem::create_directories(std::filesystem::path(szPath).parent_path());
  COsMonitor monitor(OS_MONITOR_MODE_SERVICE, "<devicelist></devicelist>", "netopen", nullptr, nullptr, false, nullptr,
                     0, false, false);
  COsMonitorImpl* p = ostest::Impl(monitor);
  ASSERT_NE(p, nullptr);
  OsUsbFind entry = {};
  entry.eosusbwire = OS_USBWIRE_ETHER;
  entry.lVid = 0x1234;
  entry.lPid = 0x5678;
  entry.bInUse = 1;
  std::snprintf(entry.szGroup, sizeof(entry.szGroup), "models");
  std::snprintf(entry.szDeviceType, sizeof(entry.szDeviceType), "adf");
  std::snprintf(entry.szModelName, sizeof(entry.szModelName), "NetModel");
  std::snprintf(entry.szFolder, sizeof(entry.szFolder), "%s", strFamily.c_str());
  ASSERT_TRUE(p->m_posdevicelistfilter->LinkCreate(&entry));
  SStrCpy(p->m_aszfamily[0], kMonitorFamilySize, strFamily.c_str());

  // Discovery's report of the scanner at a place; the service writes its
  // lists only while it runs.
  auto Report = [&](const char* a_szAddress, const FakeNetScanner& a_scanner) {
    OsUsbFind find = {};
    find.eosusbwire = OS_USBWIRE_ETHER;
    find.lVid = 0x1234;
    find.lPid = 0x5678;
    find.lPnp = 1;
    find.bInUse = 1;
    find.lTls = 1;
    find.lAdapterIndex = 1;
    std::snprintf(find.szSerialNumber, sizeof(find.szSerialNumber), "MOVER");
    std::snprintf(find.szNetSerialNumber, sizeof(find.szNetSerialNumber), "MOVER");
    std::snprintf(find.szMdnsName, sizeof(find.szMdnsName), "Mover._scanner._tcp.local");
    std::snprintf(find.szIpv4, sizeof(find.szIpv4), "%s", a_szAddress);
    std::snprintf(find.szLockPortOut, sizeof(find.szLockPortOut), "%u", a_scanner.LockOutPort());
    std::snprintf(find.szLockPortIn, sizeof(find.szLockPortIn), "%u", a_scanner.LockInPort());
    OsMonitorSetServiceRunning(true);
    monitor.CallbackDns(&find);
    OsMonitorSetServiceRunning(false);
  };
  // A driver of the family: finds the scanner in the list and opens it.
  auto FindAndOpen = [&](FakeNetScanner& a_scanner) {
    cosusbvms::ResetForTests();
    m_posusb = new COsUsb(nullptr, nullptr, nullptr, nullptr, false, OS_MONITOR_MODE_NONE, nullptr, nullptr, nullptr,
                          nullptr, false, nullptr, 0, false);
    ASSERT_EQ(m_posusb->Init(OS_USBWIRE_ETHER,
                             "<devicelist><device><group>models</group><devicetype>adf</devicetype><model>NetModel</"
                             "model><vmscannerservice>true</vmscannerservice><ether><vid>0x1234</vid><pid>0x5678</pid>"
                             "</ether></device></devicelist>",
                             nullptr, nullptr),
              OS_STS_SUCCESS);
    m_find = {};
    ASSERT_EQ(m_posusb->FindFirst(&m_find, "models"), OS_STS_SUCCESS) << ostest::ReadFile(szPath);
    EXPECT_STREQ(m_find.szSerialNumber, "MOVER");
    EXPECT_EQ(m_find.szLockPortOut, std::to_string(a_scanner.LockOutPort())) << ostest::ReadFile(szPath);
    ASSERT_EQ(Open(), OS_STS_SUCCESS) << ostest::ReadFile(szPath);
    EXPECT_EQ(a_scanner.LockRequests(), 1);
    m_posusb->Close(false, __FILE__, __LINE__);
    delete m_posusb;
    m_posusb = nullptr;
  };

  Report("127.0.0.2", m_scanner);
  FindAndOpen(m_scanner);
  m_scanner.Stop();
  Report("127.0.0.3", moved);
  FindAndOpen(moved);
  cosusbvms::ResetForTests();
}

TEST_F(NetOpenTest, SlotsFollowTheNetworkRules) {
  struct Case {
    const char* szName;
    bool blButtons;
    std::vector<Slot> vecslots;
    int32_t lSlot;  // the slot looked at
    int32_t eosusbpipe;
    uint32_t ulFlags;
  };
  const std::vector<Case> veccases = {
      {"bulk interrupt on endpoint 5 becomes the interrupt pipe",
       true,
       {{OS_USBPIPE_BULKINTERRUPT, 5, OS_USBPIPEFLAGS_BULKINTERRUPT | OS_USBPIPEFLAGS_PAUSE}},
       OS_USBPIPE_INTERRUPT,
       OS_USBPIPE_INTERRUPT,
       OS_USBPIPEFLAGS_PAUSE},
      {"bulk interrupt on endpoint 0 stays",
       false,
       {{OS_USBPIPE_BULKINTERRUPT, 0, OS_USBPIPEFLAGS_BULKINTERRUPT | OS_USBPIPEFLAGS_PAUSE}},
       OS_USBPIPE_BULKINTERRUPT,
       OS_USBPIPE_BULKINTERRUPT,
       OS_USBPIPEFLAGS_BULKINTERRUPT | OS_USBPIPEFLAGS_PAUSE},
      {"button line kept for a button monitor",
       true,
       {{OS_USBPIPE_INTERRUPT, 3, OS_USBPIPEFLAGS_MONITORBUTTONEVENTS}},
       OS_USBPIPE_INTERRUPT,
       OS_USBPIPE_INTERRUPT,
       OS_USBPIPEFLAGS_MONITORBUTTONEVENTS},
      {"button line left off the network",
       true,
       {{OS_USBPIPE_INTERRUPT, 3, OS_USBPIPEFLAGS_MONITORBUTTONEVENTS | OS_USBPIPEFLAGS_REMOVEFROMNET}},
       OS_USBPIPE_INTERRUPT,
       OS_USBPIPE_UNDEFINED,
       0},
      {"button line without a button monitor",
       false,
       {{OS_USBPIPE_INTERRUPT, 3, OS_USBPIPEFLAGS_MONITORBUTTONEVENTS}},
       OS_USBPIPE_INTERRUPT,
       OS_USBPIPE_UNDEFINED,
       0},
      {"non-button line for a button monitor",
       true,
       {{OS_USBPIPE_INTERRUPT, 3, OS_USBPIPEFLAGS_NOTMONITORBUTTONEVENTS}},
       OS_USBPIPE_INTERRUPT,
       OS_USBPIPE_UNDEFINED,
       0},
      {"plain line nobody needs", false, {{OS_USBPIPE_INTERRUPT, 3, 0}}, OS_USBPIPE_INTERRUPT, OS_USBPIPE_UNDEFINED, 0},
      {"endpoint left out on this platform",
       false,
       {{OS_USBPIPE_BULKIN, 1, OS_USBPIPEFLAGS_REMOVEFROMWINDOWS}},
       OS_USBPIPE_BULKIN,
       OS_USBPIPE_UNDEFINED,
       0},
      {"the list ends at the first empty slot",
       false,
       {{OS_USBPIPE_BULKIN, 1, 0}, {OS_USBPIPE_UNDEFINED, 0, 0}, {OS_USBPIPE_BULKOUT, 2, 0}},
       OS_USBPIPE_BULKOUT,
       OS_USBPIPE_UNDEFINED,
       0},
  };
  for (const Case& c : veccases) {
    SCOPED_TRACE(c.szName);
    Record("9", "9");
    m_open = Description(c.vecslots, c.blButtons);
    m_open.blNoDeviceLock = 1;
    ASSERT_EQ(m_posusb->Open(&m_open, false), OS_STS_SUCCESS);
    const OsUsbOpenPipe& slot = Pod()->m_osusbopen.aosusbopenpipe[c.lSlot];
    EXPECT_EQ(slot.eosusbpipe, c.eosusbpipe);
    EXPECT_EQ(slot.ulFlags, c.ulFlags);
    if (c.lSlot == OS_USBPIPE_INTERRUPT && c.eosusbpipe == OS_USBPIPE_INTERRUPT) {
      EXPECT_EQ(Pod()->m_osusbopen.aosusbopenpipe[OS_USBPIPE_BULKINTERRUPT].eosusbpipe, OS_USBPIPE_UNDEFINED);
    }
    m_posusb->Close(false, __FILE__, __LINE__);
    // The close forgets the device; the next case chooses it again.
    ASSERT_EQ(m_posusb->Init(OS_USBWIRE_ETHER, nullptr, nullptr, nullptr), OS_STS_SUCCESS);
  }
}

TEST_F(NetOpenTest, InterruptFramesReachTheCallbackUntilCancelled) {
  StartScanner();
  ScannerRecord();
  RegisterEvents();
  ASSERT_EQ(Open(), OS_STS_SUCCESS);
  ASSERT_EQ(AskInterrupt(), OS_STS_SUCCESS);
  EXPECT_EQ(Pod()->m_blInterruptTaken.load(), 1);
  // One frame that fits, one longer than the driver's buffer: its rest is
  // dropped and the next frame still comes whole.
  m_scanner.PushFrame("interrupt", NetFrame{std::string("\x01\x02\x03", 3)});
  m_scanner.PushFrame("interrupt", NetFrame{std::string("ABCDEFGHIJKL")});
  m_scanner.PushFrame("interrupt", NetFrame{std::string("xyz")});
  ASSERT_TRUE(m_scanner.WaitFor([&] { return m_events.DataCount() >= 3; }, 3000));
  EXPECT_EQ(m_events.Data(0), std::string("\x01\x02\x03", 3));
  EXPECT_EQ(m_events.Data(1), "ABCDEFGH");
  EXPECT_EQ(m_events.Data(2), "xyz");

  // The driver's cancel ends the wait; the thread tells it with the last
  // record and does not go looking for the scanner.
  ASSERT_EQ(m_posusb->Ioctl(OS_USBIOCTL_CANCELIOINTERRUPT, nullptr, 0, nullptr, 0, nullptr, 0), OS_STS_SUCCESS);
  ASSERT_TRUE(m_scanner.WaitFor([&] { return m_events.Ended() == 1; }, 3000));
  EXPECT_EQ(Pod()->m_blInterruptTaken.load(), 0);
  EXPECT_EQ(Connection(), OS_USBCONNECTION_ONLINE);
  EXPECT_EQ(m_scanner.LockRequests(), 1);
  EXPECT_TRUE(m_events.ConnectionEvents().empty());
  m_posusb->Close(false, __FILE__, __LINE__);
}

TEST_F(NetOpenTest, ScannerRestartedWhileHeldGoesOfflineAndTheReopenLocksAgain) {
  StartScanner();
  ScannerRecord();
  RegisterEvents();
  ASSERT_EQ(Open(), OS_STS_SUCCESS);
  ASSERT_EQ(AskInterrupt(), OS_STS_SUCCESS);
  ASSERT_EQ(m_posusb->IsDeviceLocked(), 1);

  // The scanner goes: the interrupt thread sees its connection end, takes
  // the device offline, finds nothing to reconnect to and ends.
  m_scanner.Stop();
  ASSERT_TRUE(m_scanner.WaitFor([&] { return m_events.Ended() == 1; }, 5000));
  EXPECT_EQ(Connection(), OS_USBCONNECTION_OFFLINE);
  EXPECT_EQ(Pod()->m_eosusbconnection.load(), OS_USBCONNECTION_OFFLINE);
  EXPECT_EQ(Socket(OS_USBPIPE_LOCKIN), nullptr);
  EXPECT_EQ(m_log.Count("!!! Device has been removed..."), 0) << "the interrupt line's loss is quiet";

  // It comes back (on new ports, which its record now names): the next
  // request brings the device online with a new lock, and the lock count
  // is the one the driver had.
  StartScanner();
  OsUsbFind& find = Pod()->m_posusbinfo->osusbfind;
  std::snprintf(find.szLockPortOut, sizeof(find.szLockPortOut), "%u", m_scanner.LockOutPort());
  std::snprintf(find.szLockPortIn, sizeof(find.szLockPortIn), "%u", m_scanner.LockInPort());
  const int32_t lLocksBefore = m_scanner.LockRequests();
  char sz[] = "back";
  uint32_t u32Written = 0;
  ASSERT_EQ(m_posusb->Ioctl(OS_USBIOCTL_BULKOUT, nullptr, 0, sz, 4, &u32Written, 0), OS_STS_SUCCESS);
  EXPECT_EQ(u32Written, 4u);
  ASSERT_TRUE(m_scanner.WaitFor([&] { return m_scanner.Received("bulkout") == "back"; }, 3000));
  EXPECT_EQ(Connection(), OS_USBCONNECTION_ONLINE);
  EXPECT_EQ(m_scanner.LockRequests(), lLocksBefore + 1);
  EXPECT_EQ(m_posusb->IsDeviceLocked(), 1);
  EXPECT_NE(Socket(OS_USBPIPE_INTERRUPT), nullptr);
  EXPECT_EQ(m_events.ConnectionEvents(), std::vector<int32_t>{OS_USBCONNECTIONEVENT_ONLINE});
  m_posusb->Close(false, __FILE__, __LINE__);
  EXPECT_EQ(m_scanner.UnlockRequests(), 1);
}

TEST_F(NetOpenTest, LossIsReportedOnceAndAQuietLossStaysQuiet) {
  StartScanner();
  ScannerRecord();
  RegisterEvents();
  ASSERT_EQ(Open(), OS_STS_SUCCESS);
  COsUsbImpl* pimpl = ostest::Impl(*m_posusb);
  // A loss: closed, unlocked, told once; a second report changes nothing.
  EXPECT_EQ(pimpl->OsUsbSetConnection(OS_USBCONNECTION_OFFLINE, false, false, false), OS_STS_SUCCESS);
  EXPECT_EQ(pimpl->OsUsbSetConnection(OS_USBCONNECTION_OFFLINE, false, false, false), OS_STS_SUCCESS);
  EXPECT_EQ(m_events.ConnectionEvents(), std::vector<int32_t>{OS_USBCONNECTIONEVENT_GONE});
  EXPECT_EQ(Connection(), OS_USBCONNECTION_OFFLINE);
  EXPECT_EQ(Socket(OS_USBPIPE_LOCKIN), nullptr);
  EXPECT_EQ(m_posusb->IsDeviceLocked(), 0);
  EXPECT_EQ(m_log.Count("!!! Device has been removed..."), 1);
  // Back online: told, and the lock the return took given back (the loss
  // had released the driver's).
  const int32_t lLocks = m_scanner.LockRequests();
  const int32_t lUnlocks = m_scanner.UnlockRequests();
  EXPECT_EQ(pimpl->OsUsbSetConnection(OS_USBCONNECTION_ONLINE, false, false, false), OS_STS_SUCCESS);
  EXPECT_EQ(m_events.ConnectionEvents(),
            (std::vector<int32_t>{OS_USBCONNECTIONEVENT_GONE, OS_USBCONNECTIONEVENT_ONLINE}));
  EXPECT_EQ(Connection(), OS_USBCONNECTION_ONLINE);
  EXPECT_GT(m_scanner.LockRequests(), lLocks);
  EXPECT_EQ(m_scanner.UnlockRequests(), lUnlocks + 1);
  EXPECT_EQ(m_posusb->IsDeviceLocked(), 0);
  // Still online: the driver hears that it is.
  EXPECT_EQ(pimpl->OsUsbSetConnection(OS_USBCONNECTION_ONLINE, false, false, false), OS_STS_SUCCESS);
  EXPECT_EQ(m_events.ConnectionEvents().back(), OS_USBCONNECTIONEVENT_STILLONLINE);
  m_posusb->Close(false, __FILE__, __LINE__);
}

TEST_F(NetOpenTest, LossWhileTheInterruptThreadReadsEndsItsRequestAfterTheRead) {
  StartScanner();
  ScannerRecord();
  RegisterEvents();
  ASSERT_EQ(Open(), OS_STS_SUCCESS);
  ASSERT_EQ(AskInterrupt(), OS_STS_SUCCESS);
  ASSERT_TRUE(m_scanner.WaitFor([&] { return Pod()->m_blInterruptSocketBusy.load() == 1; }, 2000));
  // Another thread's transfer finds the scanner gone: the close takes the
  // interrupt socket only once the thread's read is out, and the thread
  // ends its request with the last record.
  EXPECT_EQ(ostest::Impl(*m_posusb)->OsUsbSetConnection(OS_USBCONNECTION_OFFLINE, false, false, false), OS_STS_SUCCESS);
  EXPECT_EQ(Socket(OS_USBPIPE_INTERRUPT), nullptr);
  ASSERT_TRUE(m_scanner.WaitFor([&] { return m_events.Ended() == 1; }, 3000));
  EXPECT_EQ(Pod()->m_blInterruptSocketBusy.load(), 0);
  EXPECT_EQ(Connection(), OS_USBCONNECTION_OFFLINE);
  EXPECT_EQ(m_events.ConnectionEvents(), std::vector<int32_t>{OS_USBCONNECTIONEVENT_GONE});
  m_posusb->Close(false, __FILE__, __LINE__);
}

TEST_F(NetOpenTest, RequestTheThreadRefusesIsAnsweredAtOnce) {
  StartScanner();
  ScannerRecord();
  RegisterEvents();
  ASSERT_EQ(Open(), OS_STS_SUCCESS);
  // A request without room for an event: the thread refuses it and sleeps
  // again, and the driver hears so instead of waiting for ever.
  std::atomic<int32_t> lAnswer{-1};
  std::thread thread(
      [&] { lAnswer = m_posusb->Ioctl(OS_USBIOCTL_INTERRUPT, nullptr, 0, m_au8Interrupt, 0, nullptr, 0); });
  const bool blAnswered = m_scanner.WaitFor([&] { return lAnswer.load() != -1; }, 2000);
  if (!blAnswered) m_posusb->Close(false, __FILE__, __LINE__);  // ends the wait
  thread.join();
  ASSERT_TRUE(blAnswered);
  EXPECT_EQ(lAnswer.load(), OS_STS_FAIL);
  EXPECT_EQ(Pod()->m_blInterruptTaken.load(), 0);
  // The next proper request is taken and served.
  ASSERT_EQ(AskInterrupt(), OS_STS_SUCCESS);
  m_scanner.PushFrame("interrupt", NetFrame{std::string("ok")});
  ASSERT_TRUE(m_scanner.WaitFor([&] { return m_events.DataCount() == 1; }, 3000));
  EXPECT_EQ(m_events.Data(0), "ok");
  m_posusb->Close(false, __FILE__, __LINE__);
}

// A driver that refuses the scanner's return.
EOSSTS RefuseReturn(OsUsbCallback* a_posusbcallback) {
  return a_posusbcallback->lConnectionEvent == OS_USBCONNECTIONEVENT_ONLINE ? OS_STS_FAIL : OS_STS_SUCCESS;
}

TEST_F(NetOpenTest, ReturnTheDriverRefusesLeavesTheDeviceClosedAndOffline) {
  StartScanner();
  ScannerRecord();
  ASSERT_EQ(m_posusb->RegisterCallback(OS_USBPIPE_LAST, OS_USBCALLBACK_CONNECTIONCHANGED, RefuseReturn, nullptr),
            OS_STS_SUCCESS);
  ASSERT_EQ(Open(), OS_STS_SUCCESS);
  COsUsbImpl* pimpl = ostest::Impl(*m_posusb);
  ASSERT_EQ(pimpl->OsUsbSetConnection(OS_USBCONNECTION_OFFLINE, false, false, false), OS_STS_SUCCESS);
  EXPECT_EQ(pimpl->OsUsbSetConnection(OS_USBCONNECTION_ONLINE, false, false, false), OS_STS_FAIL);
  EXPECT_EQ(Connection(), OS_USBCONNECTION_OFFLINE);
  EXPECT_EQ(Socket(OS_USBPIPE_LOCKIN), nullptr);
  EXPECT_EQ(Socket(OS_USBPIPE_BULKIN), nullptr);
  EXPECT_TRUE(m_log.Has("!!! OS_USBCALLBACK_CONNECTIONCHANGED callback failed..."));
  m_posusb->Close(false, __FILE__, __LINE__);
}

// Stand-ins for the interrupt thread: one that never says it runs, one
// that ends at once.
std::atomic<bool> g_blHangRelease{false};
int32_t HangingThread(COsThread* a_posthread) {
  while (!g_blHangRelease && a_posthread->GetRunRequest() == 1)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return 0;
}
int32_t EndingThread(COsThread*) { return 0; }

TEST_F(NetOpenTest, InterruptThreadThatDoesNotStartFailsTheOpenInTime) {
  StartScanner();
  struct Case {
    const char* szName;
    int32_t (*pfn)(COsThread*);
  };
  for (const Case& c : {Case{"hangs", HangingThread}, Case{"ends", EndingThread}}) {
    SCOPED_TRACE(c.szName);
    ScannerRecord();
    cosusb::InterruptSetStartForTests(300, c.pfn);
    const auto tp = Clock::now();
    EXPECT_NE(Open(), OS_STS_SUCCESS);
    EXPECT_LT(MsSince(tp), 2000);
    // Nothing is left behind: not open, not locked, no thread.
    EXPECT_EQ(Pod()->m_lIsOpen.load(), 0);
    EXPECT_EQ(m_posusb->IsDeviceLocked(), 0);
    EXPECT_EQ(Pod()->m_posthreadInterrupt, nullptr);
    EXPECT_EQ(Socket(OS_USBPIPE_LOCKIN), nullptr);
  }
  EXPECT_EQ(m_scanner.LockRequests(), 2);
  EXPECT_EQ(m_scanner.UnlockRequests(), 2);
  // With the real thread the same object opens.
  cosusb::InterruptSetStartForTests(0, nullptr);
  ScannerRecord();
  EXPECT_EQ(Open(), OS_STS_SUCCESS);
  m_posusb->Close(false, __FILE__, __LINE__);
}

}  // namespace
