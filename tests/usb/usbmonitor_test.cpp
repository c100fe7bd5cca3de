// The connection monitor of a scanner open over USB, on the umockdev
// testbed: the scanner unplugged and plugged back, kept offline by the
// "suspend" file, and each time the connection state, the driver's
// connection callbacks and the transfers follow.
#include <gtest/gtest.h>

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
#include "os_cosglobals.h"
#include "os_cosusb.h"
#include "os_cosusbioctl.h"
#include "osp_namedsync.h"
#include "osp_stillimage.h"
#include "test_log.h"
#include "usb_object_util.h"
#include "usb_testbed.h"

namespace {

using ostest::UsbTestbed;

// Init gets this list. Its group text "models" must match the one FindAndOpen passes to FindFirst,
// or the search asks for a group the list does not have.
const char kszDeviceList[] =
    "<devicelist><device><group>models</group><devicetype>adf</devicetype><model>FakeModel</model>"
    "<usb><vid>0x1234</vid><pid>0x5678</pid></usb></device></devicelist>";

// The connection events the driver was told, in order.
struct Events {
  // Guards vec, because the test thread polls Get while a callback may be adding an event from
  // another thread.
  std::mutex mutex;
  std::vector<int32_t> vec;

  // Static, so it can be registered as a plain function; the Events object comes back through
  // pvContext, which FindAndOpen sets to &m_events.
  static EOSSTS Callback(OsUsbCallback* a_posusbcallback) {
    Events* p = static_cast<Events*>(a_posusbcallback->pvContext);
    std::lock_guard<std::mutex> lock(p->mutex);
    p->vec.push_back(a_posusbcallback->lConnectionEvent);
    return OS_STS_SUCCESS;
  }
  // Hands out a copy made under the lock, so a test can compare the whole list while further
  // events arrive.
  std::vector<int32_t> Get() {
    std::lock_guard<std::mutex> lock(mutex);
    return vec;
  }
};

// Polls the condition about every 20 ms. The condition is tried before the deadline, so one that
// already holds succeeds even with a time-out of 0, and a failing wait can overrun by one sleep
// plus the time the condition takes.
template <typename F>
bool WaitFor(F a_f, int a_iTimeoutMs) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(a_iTimeoutMs);
  while (!a_f()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Each test gets its own folder, configuration, testbed with one plugged scanner, and initialised
// scanner object. Tests call FindAndOpen themselves, then change the device or the suspend file
// and watch the result through State, the recorded events, the log and RoundTrip.
class UsbMonitorTest : public ::testing::Test {
 protected:
  // The monitor's one-second passes become 100 ms, its 5 s delay after a
  // loss 500 ms.
  UsbMonitorTest()
      : m_envRoot("QXR_SHGETFOLDERPATH", m_dir.Path().c_str()), m_envDivisor("OSTEST_TIME_DIVISOR", "10") {}

  void SetUp() override {
    std::string strReason;
    if (!UsbTestbed::Available(&strReason)) GTEST_SKIP() << strReason;
    coscfgenv::RegistrySetRootFolder(m_dir.File("registry").c_str());
    osp::NamedSyncSetRootForTests(m_dir.Path().c_str());
    m_poscfgSaved = g_poscfg;
    m_poscfg = new COsCfg("usbmonitor", OS_CFGENTITY_APPUTILITY, nullptr, nullptr, false, "");
    g_poscfg = m_poscfg;
    // The tests create and remove "suspend" in this same folder, so the setting and m_strDevices
    // have to stay the same path.
    ASSERT_EQ(m_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_DEVICEDIRECTORYSHARED, m_strDevices.c_str()), OS_STS_SUCCESS);
    ASSERT_EQ(m_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_ROOTCOMMONDIRECTORYSHARED, m_strShared.c_str()),
              OS_STS_SUCCESS);
    std::filesystem::create_directories(m_strDevices);
    std::filesystem::create_directories(m_strShared);
    m_ptestbed = std::make_unique<UsbTestbed>();
    m_iDevice = m_ptestbed->Plug(UsbTestbed::Device());
    m_pusb = usbtest::MakeUsb();
    ASSERT_NE(m_pusb->GetImpl(), nullptr);
    ASSERT_EQ(m_pusb->Init(OS_USBWIRE_USB, kszDeviceList, nullptr, nullptr), OS_STS_SUCCESS);
  }

  void TearDown() override {
    // GoogleTest runs TearDown even after SetUp has skipped. The skip comes before the testbed is
    // made, so the null pointer marks that case.
    if (m_ptestbed == nullptr) return;
    // The scanner object goes first, while the testbed, the configuration and m_events, its
    // callback context, still exist. The still-image layer is shut down next, and only then is the
    // testbed removed.
    m_pusb.reset();
    EXPECT_EQ(osp::StiShutdown(), osp::kStiErrorSuccess);
    m_ptestbed.reset();
    // The global is put back before the delete, so it does not point at a destroyed configuration.
    g_poscfg = m_poscfgSaved;
    delete m_poscfg;
    osp::NamedSyncSetRootForTests(nullptr);
    coscfgenv::RegistrySetRootFolder(nullptr);
    std::error_code ec;
    // A test that stopped early may have left the file behind. The error_code form reports a
    // failure without throwing out of TearDown.
    std::filesystem::remove(m_strDevices + "/suspend", ec);
    if (HasFailure()) std::fprintf(stderr, "%s", m_log.Contents().c_str());
  }

  EOSSTS FindAndOpen() {
    m_find = {};
    const EOSSTS eossts = m_pusb->FindFirst(&m_find, "models");
    if (eossts != OS_STS_SUCCESS) return eossts;
    m_open = {};
    // The open record holds the address of m_find, not a copy, which is why both are members and
    // not locals of this function.
    m_open.pvHandle = &m_find;
    m_open.blNoDeviceLock = 1;
    m_open.aosusbopenpipe[0].eosusbpipe = OS_USBPIPE_BULKIN;
    m_open.aosusbopenpipe[0].ucEndpoint = 1;
    m_open.aosusbopenpipe[1].eosusbpipe = OS_USBPIPE_BULKOUT;
    m_open.aosusbopenpipe[1].ucEndpoint = 2;
    const EOSSTS eosstsOpen = m_pusb->Open(&m_open, true);
    if (eosstsOpen == OS_STS_SUCCESS) {
      // Registered only after a successful open, so the tests count events from here: the first
      // expected is the loss, the second the return.
      m_pusb->RegisterCallback(OS_USBPIPE_UNDEFINED, OS_USBCALLBACK_CONNECTIONCHANGED, Events::Callback, &m_events);
    }
    return eosstsOpen;
  }

  // Returns the first status that is not success, so a test can expect OS_STS_OFFLINE from it. An
  // echo that differs is a test failure of its own and leaves the returned status unchanged.
  EOSSTS RoundTrip(const std::string& a_str) {
    std::vector<uint8_t> vecOut(a_str.begin(), a_str.end()), vecIn(a_str.size());
    uint32_t u32 = 0;
    EOSSTS eossts = m_pusb->Ioctl(OS_USBIOCTL_BULKOUT, nullptr, 0, vecOut.data(), uint32_t(vecOut.size()), &u32, 0);
    if (eossts != OS_STS_SUCCESS) return eossts;
    eossts = m_pusb->Ioctl(OS_USBIOCTL_BULKIN, nullptr, 0, vecIn.data(), uint32_t(vecIn.size()), &u32, 0);
    // Only the u32 bytes reported as read are compared, so a short echo fails too: 3 bytes back
    // for "gone" gives "gon".
    if (eossts == OS_STS_SUCCESS) EXPECT_EQ(std::string(vecIn.begin(), vecIn.begin() + u32), a_str);
    return eossts;
  }

  OsUsbImplPod* Pod() const { return m_pusb->GetImpl()->GetPod(); }
  uint32_t State() const {
    OsUsbInfo* p = Pod()->m_posusbinfo;
    // Without an information record the answer is 0, so polling does not follow a null pointer.
    return p ? uint32_t(p->osusbfind.eosusbconnection) : 0;
  }
  bool Becomes(uint32_t a_u32State, int a_iTimeoutMs = 5000) {
    return WaitFor([&] { return State() == a_u32State; }, a_iTimeoutMs);
  }
  // The driver hears of a return once the pipes are open again.
  bool Told(size_t a_sizeEvents, int a_iTimeoutMs = 5000) {
    // Counts all events since registration, not new ones: after one loss, Told(2) waits for the
    // return.
    return WaitFor([&] { return m_events.Get().size() >= a_sizeEvents; }, a_iTimeoutMs);
  }

  ostest::TestMem m_mem;
  ostest::TestLog m_log{0x1 | 0x4};
  // Members are built in declaration order, and the initialisers of m_envRoot, m_strDevices and
  // m_strShared read m_dir, so it has to stay above them.
  ostest::TempDir m_dir;
  ostest::ScopedEnv m_envRoot;
  ostest::ScopedEnv m_envDivisor;
  const std::string m_strDevices = m_dir.File("devices");
  const std::string m_strShared = m_dir.File("shared");
  COsCfg* m_poscfg = nullptr;
  COsCfg* m_poscfgSaved = nullptr;
  std::unique_ptr<UsbTestbed> m_ptestbed;
  // Unplug takes the number from the latest Plug, so a test that plugs the scanner back stores the
  // new one.
  int m_iDevice = 0;
  std::unique_ptr<COsUsb> m_pusb;
  OsUsbFind m_find = {};
  OsUsbOpen m_open = {};
  Events m_events;
};

TEST_F(UsbMonitorTest, UnpluggedAndPluggedBackWhileOpenTheMonitorReopensIt) {
  ASSERT_EQ(FindAndOpen(), OS_STS_SUCCESS);
  ASSERT_NE(Pod()->m_posthreadMonitor, nullptr);
  // The scanner is unplugged only once the monitor thread has logged its start, so the loss
  // happens under a running monitor.
  ASSERT_TRUE(WaitFor([&] { return m_log.Has("MonitorUsbThread starting"); }, 2000));
  EXPECT_EQ(State(), uint32_t(OS_USBCONNECTION_ONLINE));

  m_ptestbed->Unplug(m_iDevice);
  ASSERT_TRUE(Becomes(OS_USBCONNECTION_OFFLINE));
  EXPECT_TRUE(m_log.Has("we've lost our USBSCAN file...<\\\\.\\Usbscan0>")) << "seen by the monitor itself";
  EXPECT_FALSE(m_log.Has("notification system...(nil)")) << "the device list has a change notification";
  // The offline state and the callback are separate signals, so seeing the first does not prove
  // the second has arrived.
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
  // The log covers the whole test, so this check has to come before the file is removed and the
  // device may return.
  EXPECT_FALSE(m_log.Has("Online reports true"));

  std::filesystem::remove(m_strDevices + "/suspend");
  ASSERT_TRUE(Told(2));
  EXPECT_EQ(State(), uint32_t(OS_USBCONNECTION_ONLINE));
  EXPECT_EQ(m_events.Get(), (std::vector<int32_t>{OS_USBCONNECTIONEVENT_GONE, OS_USBCONNECTIONEVENT_ONLINE}));
  EXPECT_EQ(RoundTrip("awake"), OS_STS_SUCCESS);
}

TEST_F(UsbMonitorTest, AfterALossTheProbeWaitsForTheDelay) {
  ASSERT_EQ(FindAndOpen(), OS_STS_SUCCESS);
  m_ptestbed->Unplug(m_iDevice);
  ASSERT_TRUE(Becomes(OS_USBCONNECTION_OFFLINE));
  // Taken when polling notices the loss, slightly after it happened, so the measured span comes
  // out shorter than the real one.
  const auto lost = std::chrono::steady_clock::now();
  // Plugged back at once, so the time measured is the monitor's delay and not the absence of a
  // device.
  m_iDevice = m_ptestbed->Plug(UsbTestbed::Device());
  ASSERT_TRUE(Told(2));
  // 5 s divided by the test's 10; the stamp has whole seconds.
  EXPECT_GE(std::chrono::steady_clock::now() - lost, std::chrono::milliseconds(400));
  EXPECT_TRUE(m_log.Has("suspend file: waiting for delay to expire"));
}

}  // namespace
