// The connection monitor of a scanner open over USB, on the umockdev
// testbed: the scanner unplugged and plugged back, kept offline by the
// "suspend" file, and each time the connection state, the driver's
// connection callbacks and the transfers follow.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// The registry root of a test is internal; the state record shows the
// monitor thread and the connection.
#include "internal/cfg/coscfgenv_cfg.h"
#include "internal/usb/cosusb_impl.h"
#include "os_coscfg.h"
#include "os_coscfgpath.h"
#include "os_cosfile.h"
#include "os_cosglobals.h"
#include "os_cosmem.h"
#include "os_cossync.h"
#include "os_cosusb.h"
#include "os_cosusbioctl.h"
#include "os_cosusbpnplist.h"
#include "osp_namedsync.h"
#include "osp_stillimage.h"
#include "support/usb_object_util.h"
#include "test_access.h"
#include "test_files.h"
#include "test_log.h"
#include "usb_testbed.h"
#include "usb_testbed_env.h"
#include "usb_testbed_fixture.h"

namespace {

using ostest::UsbTestbed;

const char kszDeviceList[] =
    "<devicelist><device><group>models</group><devicetype>adf</devicetype><model>FakeModel</model>"
    "<usb><vid>0x1234</vid><pid>0x5678</pid></usb></device></devicelist>";

// The driver's scanner on USB and at a fixed address, and its entries as
// the scanner service lists them.
std::string Entry(const char* a_szWire, const std::string& a_strExtra) {
  return std::string(
             "<device><group>models</group><devicetype>adf</devicetype><model>A</model>"
             "<devicefriendlyname>A</devicefriendlyname><folder>fA</folder><") +
         a_szWire + "><vid>0x1234</vid><pid>0x5678</pid><serialnumber>SN0001</serialnumber>" + a_strExtra + "</" +
         a_szWire + "></device>";
}
std::string ServiceList(const std::string& a_strDevices) {
  return "<devicelist><vmscannerservice>true</vmscannerservice>" + a_strDevices + "</devicelist>";
}
std::string UsbEntry() { return Entry("usb", "<devicefilename>\\\\.\\Usbscan0</devicefilename>"); }
std::string StaticEntry(int a_iLockPort) {
  const std::string strPort = std::to_string(a_iLockPort);
  return Entry("staticip", "<ipdns>127.0.0.1</ipdns><ipv4>127.0.0.1</ipv4><lockportout>" + strPort +
                               "</lockportout><lockportin>" + strPort + "</lockportin>");
}
const std::string kstrRegistered = ServiceList(Entry("usb", "") + Entry("staticip", ""));

// The connection events the driver was told, in order.
struct Events {
  std::mutex mutex;
  std::vector<int32_t> vec;

  static EOSSTS Callback(OsUsbCallback* a_posusbcallback) {
    Events* p = static_cast<Events*>(a_posusbcallback->pvContext);
    std::lock_guard<std::mutex> lock(p->mutex);
    p->vec.push_back(a_posusbcallback->lConnectionEvent);
    return OS_STS_SUCCESS;
  }
  std::vector<int32_t> Get() {
    std::lock_guard<std::mutex> lock(mutex);
    return vec;
  }
};

template <typename F>
bool WaitFor(F a_f, int a_iTimeoutMs) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(a_iTimeoutMs);
  while (!a_f()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class UsbMonitorTest : public ostest::UsbTestbedTest {
 protected:
  // The monitor's one-second passes become 100 ms, its 5 s delay after a
  // loss 500 ms.
  // With the service's lists the probe reads pnp.list, and the open
  // watches the service's per-model list instead of starting the thread.
  explicit UsbMonitorTest(bool a_blServiceLists = false)
      : m_envRoot("QXR_SHGETFOLDERPATH", m_dir.Path().c_str()),
        m_envDivisor("OSTEST_TIME_DIVISOR", "10"),
        m_envProbe("QXR_FORCEPROBE", a_blServiceLists ? "1" : ""),
        m_blServiceLists(a_blServiceLists) {}

  void SetUp() override {
    UsbTestbedTest::SetUp();
    if (IsSkipped()) return;
    m_env.Start(m_dir, "usbmonitor");
    ASSERT_EQ(m_env.Cfg()->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_DEVICEDIRECTORYSHARED, m_strDevices.c_str()),
              OS_STS_SUCCESS);
    ASSERT_EQ(m_env.Cfg()->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_ROOTCOMMONDIRECTORYSHARED, m_strShared.c_str()),
              OS_STS_SUCCESS);
    std::filesystem::create_directories(m_strDevices);
    std::filesystem::create_directories(m_strShared);
    m_iDevice = m_ptestbed->Plug(UsbTestbed::Device());
    if (m_blServiceLists) {
      // The service's entry for the scanner in the shared pnp.list.
      m_pospnplist = COsUsbPnpList::Create(nullptr, nullptr, nullptr);
      ASSERT_NE(m_pospnplist, nullptr);
      ASSERT_EQ(m_pospnplist->Add(UsbEntry().c_str(), nullptr, false), OS_STS_SUCCESS);
    }
    m_pusb = usbtest::MakeUsb();
    ASSERT_NE(ostest::Impl(*m_pusb), nullptr);
    if (m_blServiceLists) {
      // A driver beside the service has the watch (the object deletes it).
      Pod()->m_posfilePnpListWatch = OsMemNew(COsFile);
      ASSERT_EQ(m_pusb->Init(OS_USBWIRE_USB | OS_USBWIRE_STATICIP, kstrRegistered.c_str(), nullptr, nullptr),
                OS_STS_SUCCESS);
    } else {
      ASSERT_EQ(m_pusb->Init(OS_USBWIRE_USB, kszDeviceList, nullptr, nullptr), OS_STS_SUCCESS);
    }
  }

  void TearDown() override {
    if (m_ptestbed == nullptr) return;
    m_pusb.reset();
    if (m_pospnplist) COsUsbPnpList::Delete(m_pospnplist);
    EXPECT_EQ(EndTestbed(), osp::kStiErrorSuccess);
    m_env.Stop();
    std::error_code ec;
    std::filesystem::remove(m_strDevices + "/suspend", ec);
    if (HasFailure()) std::fprintf(stderr, "%s", m_log.Contents().c_str());
  }

  EOSSTS FindAndOpen() {
    m_find = {};
    const EOSSTS eossts = m_pusb->FindFirst(&m_find, "models");
    if (eossts != OS_STS_SUCCESS) return eossts;
    m_open = {};
    m_open.pvHandle = &m_find;
    m_open.blNoDeviceLock = 1;
    m_open.aosusbopenpipe[0].eosusbpipe = OS_USBPIPE_BULKIN;
    m_open.aosusbopenpipe[0].ucEndpoint = 1;
    m_open.aosusbopenpipe[1].eosusbpipe = OS_USBPIPE_BULKOUT;
    m_open.aosusbopenpipe[1].ucEndpoint = 2;
    const EOSSTS eosstsOpen = m_pusb->Open(&m_open, true);
    if (eosstsOpen == OS_STS_SUCCESS) {
      m_pusb->RegisterCallback(OS_USBPIPE_UNDEFINED, OS_USBCALLBACK_CONNECTIONCHANGED, Events::Callback, &m_events);
    }
    return eosstsOpen;
  }

  EOSSTS RoundTrip(const std::string& a_str) { return usbtest::RoundTrip(m_pusb.get(), a_str); }

  OsUsbImplPod* Pod() const { return ostest::Impl(*m_pusb)->GetPod(); }
  uint32_t State() const {
    OsUsbInfo* p = Pod()->m_posusbinfo;
    return p ? uint32_t(p->osusbfind.eosusbconnection) : 0;
  }
  bool Becomes(uint32_t a_u32State, int a_iTimeoutMs = 5000) {
    return WaitFor([&] { return State() == a_u32State; }, a_iTimeoutMs);
  }
  // The monitor looks at the device file after a change of the device
  // list, from the time its notification is set up.
  bool Monitoring() {
    return WaitFor([&] { return m_log.Has("usb>>> notification system..."); }, 3000);
  }
  // The driver hears of a return once the pipes are open again.
  bool Told(size_t a_sizeEvents, int a_iTimeoutMs = 5000) {
    return WaitFor([&] { return m_events.Get().size() >= a_sizeEvents; }, a_iTimeoutMs);
  }

  ostest::TestMem m_mem;
  ostest::TestLog m_log{0x1 | 0x4};
  ostest::TempDir m_dir;
  ostest::ScopedEnv m_envRoot;
  ostest::ScopedEnv m_envDivisor;
  ostest::ScopedEnv m_envProbe;
  const bool m_blServiceLists;
  COsUsbPnpList* m_pospnplist = nullptr;
  const std::string m_strDevices = m_dir.File("devices");
  const std::string m_strShared = m_dir.File("shared");
  usbtest::TestbedEnv m_env;
  int m_iDevice = 0;
  std::unique_ptr<COsUsb> m_pusb;
  OsUsbFind m_find = {};
  OsUsbOpen m_open = {};
  Events m_events;
};

TEST_F(UsbMonitorTest, UnpluggedAndPluggedBackWhileOpenTheMonitorReopensIt) {
  ASSERT_EQ(FindAndOpen(), OS_STS_SUCCESS);
  ASSERT_NE(Pod()->m_posthreadMonitor, nullptr);
  ASSERT_TRUE(Monitoring());
  EXPECT_EQ(State(), uint32_t(OS_USBCONNECTION_ONLINE));

  m_ptestbed->Unplug(m_iDevice);
  ASSERT_TRUE(Becomes(OS_USBCONNECTION_OFFLINE));
  EXPECT_TRUE(m_log.Has("we've lost our USBSCAN file...<\\\\.\\Usbscan0>")) << "seen by the monitor itself";
  EXPECT_FALSE(m_log.Has("notification system...(nil)")) << "the device list has a change notification";
  ASSERT_TRUE(WaitFor([&] { return m_events.Get().size() == 1; }, 2000));
  EXPECT_EQ(m_events.Get(), std::vector<int32_t>{OS_USBCONNECTIONEVENT_GONE});
  EXPECT_EQ(RoundTrip("gone"), OS_STS_OFFLINE);

  // Plugged back under the same name: the probe finds it once the delay
  // after the loss is over, and the monitor opens the pipes again.
  m_iDevice = m_ptestbed->Plug(UsbTestbed::Device());
  ASSERT_TRUE(Told(2));
  EXPECT_EQ(State(), uint32_t(OS_USBCONNECTION_ONLINE));
  EXPECT_TRUE(m_log.Has("Online reports true"));
  EXPECT_EQ(m_events.Get(), (std::vector<int32_t>{OS_USBCONNECTIONEVENT_GONE, OS_USBCONNECTIONEVENT_ONLINE}));
  EXPECT_EQ(RoundTrip("back again"), OS_STS_SUCCESS);

  m_pusb->Close(false, __FILE__, __LINE__);
  EXPECT_EQ(Pod()->m_posthreadMonitor, nullptr) << "the full close stops the monitor";
  EXPECT_TRUE(m_log.Has("MonitorUsbThread being asked to stop"));
}

TEST_F(UsbMonitorTest, ATransferThatFindsTheDeviceGoneLeavesTheReturnToTheMonitor) {
  ASSERT_EQ(FindAndOpen(), OS_STS_SUCCESS);
  ASSERT_TRUE(Monitoring());
  m_ptestbed->Unplug(m_iDevice);
  EXPECT_EQ(RoundTrip("gone"), OS_STS_OFFLINE);
  ASSERT_TRUE(Becomes(OS_USBCONNECTION_OFFLINE));
  m_iDevice = m_ptestbed->Plug(UsbTestbed::Device());
  ASSERT_TRUE(
      WaitFor([&] { return !m_events.Get().empty() && m_events.Get().back() == OS_USBCONNECTIONEVENT_ONLINE; }, 5000));
  EXPECT_EQ(RoundTrip("back"), OS_STS_SUCCESS);
}

TEST_F(UsbMonitorTest, TheSuspendFileKeepsTheDeviceOfflineUntilItGoes) {
  ASSERT_EQ(FindAndOpen(), OS_STS_SUCCESS);
  ostest::WriteFile(m_strDevices + "/suspend", "");
  ASSERT_TRUE(Becomes(OS_USBCONNECTION_OFFLINE));
  EXPECT_TRUE(m_log.Has("suspend file: detected, going off-line"));
  EXPECT_EQ(RoundTrip("suspended"), OS_STS_OFFLINE);

  // Long past the delay after the loss, the device stays offline while
  // the file is there, and the probe is never asked.
  ASSERT_TRUE(WaitFor([&] { return m_log.Count("suspend file: waiting for it to be removed") >= 10; }, 5000));
  EXPECT_EQ(State(), uint32_t(OS_USBCONNECTION_OFFLINE));
  EXPECT_FALSE(m_log.Has("Online reports true"));

  std::filesystem::remove(m_strDevices + "/suspend");
  ASSERT_TRUE(Told(2));
  EXPECT_EQ(State(), uint32_t(OS_USBCONNECTION_ONLINE));
  EXPECT_EQ(m_events.Get(), (std::vector<int32_t>{OS_USBCONNECTIONEVENT_GONE, OS_USBCONNECTIONEVENT_ONLINE}));
  EXPECT_EQ(RoundTrip("awake"), OS_STS_SUCCESS);
}

TEST_F(UsbMonitorTest, AfterALossTheProbeWaitsForTheDelay) {
  // The delay is kept in whole seconds: 5 s divided by 2 waits 2 to 3 s.
  ostest::ScopedEnv divisor("OSTEST_TIME_DIVISOR", "2");
  ASSERT_EQ(FindAndOpen(), OS_STS_SUCCESS);
  ASSERT_TRUE(Monitoring());
  m_ptestbed->Unplug(m_iDevice);
  ASSERT_TRUE(Becomes(OS_USBCONNECTION_OFFLINE));
  const auto lost = std::chrono::steady_clock::now();
  m_iDevice = m_ptestbed->Plug(UsbTestbed::Device());
  ASSERT_TRUE(Told(2));
  EXPECT_GE(std::chrono::steady_clock::now() - lost, std::chrono::milliseconds(1900));
  EXPECT_TRUE(m_log.Has("suspend file: waiting for delay to expire"));
}

TEST_F(UsbMonitorTest, TheCloseWaitsForAStuckConnectionChangeOnlySoLong) {
  ASSERT_EQ(FindAndOpen(), OS_STS_SUCCESS);
  ASSERT_TRUE(Monitoring());
  // A connection change that never ends holds the connection lock; the
  // close gives up on it after the stop's 70 s (here divided by 100).
  ostest::ScopedEnv divisor("OSTEST_TIME_DIVISOR", "100");
  OsSyncSpinLock(&Pod()->m_lSpinLockConnection);
  const auto start = std::chrono::steady_clock::now();
  m_pusb->Close(false, __FILE__, __LINE__);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(m_log.Has("a connection change is still running"));
  EXPECT_EQ(Pod()->m_posthreadMonitor, nullptr);
  OsSyncSpinUnlock(&Pod()->m_lSpinLockConnection);
}

// What the feeder's driver hears of pnp.list; the callback can hold the
// monitor's pass for a while, as a machine that sleeps would.
struct ListChanges {
  std::mutex mutex;
  std::vector<std::string> vec;
  std::atomic<int> iHoldMs{0};

  static EOSSTS Callback(OsUsbCallback* a_posusbcallback) {
    ListChanges* p = static_cast<ListChanges*>(a_posusbcallback->pvContext);
    {
      std::lock_guard<std::mutex> lock(p->mutex);
      p->vec.push_back(a_posusbcallback->posusb->GetDeviceChangeText());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(p->iHoldMs.load()));
    return OS_STS_SUCCESS;
  }
  std::vector<std::string> Get() {
    std::lock_guard<std::mutex> lock(mutex);
    return vec;
  }
};

std::string FlatbedEntry() {
  return "<device><group>flatbed</group><devicetype>flatbedaccessory</devicetype><model>Flat</model>"
         "<devicefriendlyname>Flat</devicefriendlyname><usb><vid>0x1234</vid><pid>0x0001</pid>"
         "<serialnumber>F1</serialnumber><devicefilename>\\\\.\\Usbscan9</devicefilename></usb></device>";
}

TEST_F(UsbMonitorTest, AFeedersMonitorReportsFlatbedChangesAndAPassThatCameLateTakesItOffline) {
  // A pass that starts 2 s (of the wall clock's whole seconds) or more
  // after the previous one counts as the machine having slept.
  ASSERT_EQ(m_env.Cfg()->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_FORCEUSBMONITORTIMEOUT, "2"), OS_STS_SUCCESS);
  ListChanges changes;
  ASSERT_EQ(FindAndOpen(), OS_STS_SUCCESS);
  m_pusb->RegisterCallback(OS_USBPIPE_UNDEFINED, OS_USBCALLBACK_PNPLISTCHANGED, ListChanges::Callback, &changes);
  ASSERT_TRUE(Monitoring());

  // A flatbed published by another owner reaches the feeder's driver as a
  // resource, with the text readable only during the call.
  COsUsbPnpList* pospnplist = COsUsbPnpList::Create(nullptr, nullptr, nullptr);
  ASSERT_NE(pospnplist, nullptr);
  ASSERT_EQ(pospnplist->Add(FlatbedEntry().c_str(), nullptr, false), OS_STS_SUCCESS);
  ASSERT_TRUE(WaitFor([&] { return !changes.Get().empty(); }, 3000));
  const std::string strChange = changes.Get()[0];
  EXPECT_NE(strChange.find("<pnp>"), std::string::npos) << strChange;
  EXPECT_NE(strChange.find("<resource>"), std::string::npos) << strChange;
  EXPECT_NE(strChange.find("<model>Flat</model>"), std::string::npos) << strChange;
  // The report is seen while the call still runs; the text goes once it
  // has returned.
  EXPECT_TRUE(WaitFor([&] { return std::string(m_pusb->GetDeviceChangeText()).empty(); }, 3000))
      << m_pusb->GetDeviceChangeText();
  EXPECT_EQ(State(), uint32_t(OS_USBCONNECTION_ONLINE));

  // The next report holds the pass for 2.5 s: the pass after it goes
  // offline, and the probe brings the device back (the waits leave a busy
  // machine room beyond the hold).
  changes.iHoldMs = 2500;
  COsUsbPnpList::Delete(pospnplist);
  ASSERT_TRUE(Told(1, 15000));
  EXPECT_EQ(m_events.Get()[0], OS_USBCONNECTIONEVENT_GONE);
  EXPECT_TRUE(m_log.Has("usb>>> exceeded timeout (")) << "the gap, not the device file";
  changes.iHoldMs = 0;
  ASSERT_TRUE(Told(2, 15000));
  EXPECT_EQ(m_events.Get()[1], OS_USBCONNECTIONEVENT_ONLINE);
  EXPECT_EQ(RoundTrip("awake"), OS_STS_SUCCESS);
}

// ---------------------------------------------------------------------------
// The watch of the service's per-model list.

// A scanner's lock port on loopback: it echoes what each connection sends
// (the lock stack's test of a new connection) and counts the connections.
class LockPort {
 public:
  LockPort() {
    m_iFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sin);
    if (m_iFd < 0 || bind(m_iFd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) != 0 || listen(m_iFd, 8) != 0 ||
        getsockname(m_iFd, reinterpret_cast<sockaddr*>(&sin), &len) != 0 || pipe2(m_aiStop, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "no lock port";
      return;
    }
    m_iPort = ntohs(sin.sin_port);
    m_thread = std::thread([this] { Serve(); });
  }
  ~LockPort() {
    if (m_thread.joinable()) {
      (void)write(m_aiStop[1], "x", 1);
      m_thread.join();
    }
    for (int iFd : {m_iFd, m_aiStop[0], m_aiStop[1]})
      if (iFd >= 0) close(iFd);
  }
  int Port() const { return m_iPort; }
  int Connections() const { return m_iConnections.load(); }

 private:
  // One connection at a time, each until its peer closes it.
  void Serve() {
    for (;;) {
      pollfd apfd[2] = {{m_iFd, POLLIN, 0}, {m_aiStop[0], POLLIN, 0}};
      if (poll(apfd, 2, -1) < 0 || apfd[1].revents != 0) return;
      const int iFd = accept4(m_iFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (iFd < 0) continue;
      m_iConnections++;
      char ab[4096];
      for (;;) {
        pollfd apfdConnection[2] = {{iFd, POLLIN, 0}, {m_aiStop[0], POLLIN, 0}};
        if (poll(apfdConnection, 2, 5000) <= 0 || apfdConnection[1].revents != 0) break;
        const ssize_t n = read(iFd, ab, sizeof(ab));
        if (n <= 0 || send(iFd, ab, size_t(n), MSG_NOSIGNAL) != n) break;
      }
      close(iFd);
      if (poll(apfd + 1, 1, 0) == 1) return;
    }
  }

  int m_iFd = -1;
  int m_aiStop[2] = {-1, -1};
  int m_iPort = 0;
  std::atomic<int> m_iConnections{0};
  std::thread m_thread;
};

class PnpListWatchTest : public UsbMonitorTest {
 protected:
  PnpListWatchTest() : UsbMonitorTest(true) {}

  void SetUp() override {
    UsbMonitorTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    char szPath[512] = {};
    COsCfg::PathGet(szPath, sizeof(szPath), OS_PATH_WRITEABLE_FILE_VMSCANNERSERVICE_MODELDIR_PNPLIST, nullptr, nullptr,
                    nullptr, nullptr);
    m_strModelList = szPath;
    ostest::WriteFile(m_strModelList, ServiceList(UsbEntry()));
    ASSERT_EQ(FindAndOpen(), OS_STS_SUCCESS);
    ASSERT_EQ(Pod()->m_blPnpListWatchRunning.load(), 1) << "the watch runs";
    EXPECT_EQ(Pod()->m_posthreadMonitor, nullptr) << "and no monitor thread";
  }
  void TearDown() override {
    if (!m_strModelList.empty()) std::remove(m_strModelList.c_str());
    UsbMonitorTest::TearDown();
  }
  // The service rewrites its list; the watch answers within a few seconds.
  void ServiceLists(const std::string& a_strDevices) { ostest::WriteFile(m_strModelList, ServiceList(a_strDevices)); }

  std::string m_strModelList;
};

TEST_F(PnpListWatchTest, TheDeviceFollowsTheServicesList) {
  // Still listed where it is: the driver hears that it is still online.
  ServiceLists(UsbEntry() + "\n");
  ASSERT_TRUE(Told(1));
  EXPECT_EQ(m_events.Get(), std::vector<int32_t>{OS_USBCONNECTIONEVENT_STILLONLINE});

  ServiceLists("");
  ASSERT_TRUE(Told(2));
  EXPECT_EQ(m_events.Get()[1], OS_USBCONNECTIONEVENT_GONE);
  EXPECT_EQ(State(), uint32_t(OS_USBCONNECTION_OFFLINE));
  EXPECT_EQ(RoundTrip("gone"), OS_STS_OFFLINE);

  ServiceLists(UsbEntry());
  ASSERT_TRUE(Told(3));
  EXPECT_EQ(m_events.Get()[2], OS_USBCONNECTIONEVENT_ONLINE);
  EXPECT_EQ(State(), uint32_t(OS_USBCONNECTION_ONLINE));
  EXPECT_EQ(RoundTrip("back"), OS_STS_SUCCESS);
}

TEST_F(PnpListWatchTest, AMoveToAFixedAddressReopensOnlyWhenItsLockPortAnswers) {
  m_env.Cfg()->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_FORCEONLINEIGNOREWIRE, "1");
  // A lock port nobody listens on: nothing changes.
  int iDeadPort = 0;
  {
    LockPort port;
    iDeadPort = port.Port();
  }
  ServiceLists(StaticEntry(iDeadPort));
  ASSERT_TRUE(WaitFor([&] { return m_log.Has("COsUsb::Ping"); }, 5000));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(m_events.Get().empty());
  EXPECT_EQ(State(), uint32_t(OS_USBCONNECTION_ONLINE));
  EXPECT_EQ(RoundTrip("still here"), OS_STS_SUCCESS);

  // The scanner's own lock port answers: the object is rebuilt for the
  // new wire, which first tells the driver the device went.
  LockPort port;
  ServiceLists(StaticEntry(port.Port()));
  ASSERT_TRUE(Told(1, 10000));
  EXPECT_GE(port.Connections(), 1) << "the ping reached the record's lock port";
  // The object goes only once the rebuild is over.
  EXPECT_TRUE(WaitFor([&] { return m_log.Has("MonitorPnpList: reopened for wire 16"); }, 10000));
  EXPECT_EQ(m_events.Get()[0], OS_USBCONNECTIONEVENT_GONE);
  m_env.Cfg()->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_FORCEONLINEIGNOREWIRE, "0");
}

}  // namespace
