// The interrupt thread of a USB scanner on the umockdev testbed: events of
// the interrupt-in endpoint reaching the driver's callback, the driver's
// cancel, and the device unplugged while the thread waits.
#include <gtest/gtest.h>

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// The registry root of a test is internal; the thread's state flags are in
// the object's state record.
#include "internal/cfg/coscfgenv_cfg.h"
#include "internal/usb/cosusb_impl.h"
#include "os_coscfg.h"
#include "os_costhread.h"
#include "os_cosusb.h"
#include "os_cosusbioctl.h"
#include "osp_namedsync.h"
#include "osp_stillimage.h"
#include "scanner_events.h"
#include "support/usb_object_util.h"
#include "test_access.h"
#include "test_files.h"
#include "test_log.h"
#include "usb_testbed.h"
#include "usb_testbed_fixture.h"

namespace {

using ostest::UsbTestbed;

const char kszDeviceList[] =
    "<devicelist><device><group>models</group><devicetype>adf</devicetype><model>FakeModel</model>"
    "<usb><vid>0x1234</vid><pid>0x5678</pid></usb></device></devicelist>";

using Events = usbtest::ScannerEvents;

using Clock = std::chrono::steady_clock;

int64_t MsSince(Clock::time_point a_tp) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - a_tp).count();
}

bool WaitFor(const std::function<bool()>& a_fn, int a_iMs) {
  for (int i = 0; i < a_iMs; i += 5) {
    if (a_fn()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return a_fn();
}

class InterruptThreadUsbTest : public ostest::UsbTestbedTest {
 protected:
  InterruptThreadUsbTest() : m_envRoot("QXR_SHGETFOLDERPATH", m_dir.Path().c_str()) {}

  void SetUp() override {
    UsbTestbedTest::SetUp();
    if (IsSkipped()) return;
    coscfgenv::RegistrySetRootFolder(m_dir.File("registry").c_str());
    osp::NamedSyncSetRootForTests(m_dir.Path().c_str());
    m_poscfgSaved = g_poscfg;
    m_poscfg = new COsCfg("usbinterrupt", OS_CFGENTITY_APPUTILITY, nullptr, nullptr, false, "");
    g_poscfg = m_poscfg;
    m_iDevice = m_ptestbed->Plug(UsbTestbed::Device());
    m_pusb = usbtest::MakeUsb();
    ASSERT_NE(ostest::Impl(*m_pusb), nullptr);
    ASSERT_EQ(m_pusb->Init(OS_USBWIRE_USB, kszDeviceList, nullptr, nullptr), OS_STS_SUCCESS);
    ASSERT_EQ(m_pusb->RegisterCallback(OS_USBPIPE_INTERRUPT, OS_USBCALLBACK_TRANSFER, Events::Transfer, &m_events),
              OS_STS_SUCCESS);
    ASSERT_EQ(
        m_pusb->RegisterCallback(OS_USBPIPE_LAST, OS_USBCALLBACK_CONNECTIONCHANGED, Events::Connection, &m_events),
        OS_STS_SUCCESS);
    ASSERT_EQ(m_pusb->FindFirst(&m_find, "models"), OS_STS_SUCCESS);
    // A button monitor's description: bulk pipes and the interrupt line.
    m_open.pvHandle = &m_find;
    m_open.blNoDeviceLock = 1;
    m_open.blButtonMonitor = 1;
    m_open.aosusbopenpipe[0] = {OS_USBPIPE_BULKIN, 1, 0, {}};
    m_open.aosusbopenpipe[1] = {OS_USBPIPE_BULKOUT, 2, 0, {}};
    m_open.aosusbopenpipe[2] = {OS_USBPIPE_INTERRUPT, 3, 0, {}};
    ASSERT_EQ(m_pusb->Open(&m_open, true), OS_STS_SUCCESS);
  }

  void TearDown() override {
    if (m_ptestbed == nullptr) return;
    m_pusb.reset();
    EXPECT_EQ(EndTestbed(), osp::kStiErrorSuccess);
    g_poscfg = m_poscfgSaved;
    delete m_poscfg;
    osp::NamedSyncSetRootForTests(nullptr);
    coscfgenv::RegistrySetRootFolder(nullptr);
    if (HasFailure()) std::fprintf(stderr, "%s", m_log.Contents().c_str());
  }

  EOSSTS AskInterrupt() {
    return m_pusb->Ioctl(OS_USBIOCTL_INTERRUPT, nullptr, 0, m_au8Interrupt, sizeof(m_au8Interrupt), nullptr, 0);
  }
  EOSSTS Cancel() { return m_pusb->Ioctl(OS_USBIOCTL_CANCELIOINTERRUPT, nullptr, 0, nullptr, 0, nullptr, 0); }
  OsUsbImplPod* Pod() const { return ostest::Impl(*m_pusb)->GetPod(); }
  // Claims of the interface that reached the device (libusb claims either
  // way).
  unsigned Claims() const {
    return m_ptestbed->IoctlCount(m_iDevice, USBDEVFS_CLAIMINTERFACE) +
           m_ptestbed->IoctlCount(m_iDevice, USBDEVFS_DISCONNECT_CLAIM);
  }

  ostest::TestMem m_mem;
  ostest::TestLog m_log{0x1 | 0x4 | 0x8};
  ostest::TempDir m_dir;
  ostest::ScopedEnv m_envRoot;
  COsCfg* m_poscfg = nullptr;
  COsCfg* m_poscfgSaved = nullptr;
  int m_iDevice = 0;
  std::unique_ptr<COsUsb> m_pusb;
  OsUsbFind m_find = {};
  OsUsbOpen m_open = {};
  Events m_events;
  uint8_t m_au8Interrupt[8] = {};
};

TEST_F(InterruptThreadUsbTest, EventsReachTheCallbackAndACancelGivesTheRequestBack) {
  ASSERT_NE(Pod()->m_posthreadInterrupt, nullptr);
  EXPECT_EQ(Pod()->m_blInterruptThreadStarted.load(), 1);
  ASSERT_EQ(AskInterrupt(), OS_STS_SUCCESS);
  EXPECT_EQ(Pod()->m_blInterruptTaken.load(), 1);
  // One interrupt-in transfer waits on the device at a time.
  ASSERT_TRUE(m_ptestbed->WaitPending(m_iDevice, 1, 2000));
  m_ptestbed->PushInterrupt(m_iDevice, {0x11, 0x22, 0x33});
  ASSERT_TRUE(WaitFor([&] { return m_events.DataCount() == 1; }, 2000));
  m_ptestbed->PushInterrupt(m_iDevice, {0x44});
  ASSERT_TRUE(WaitFor([&] { return m_events.DataCount() == 2; }, 2000));
  EXPECT_EQ(m_events.Data(0), std::string("\x11\x22\x33"));
  EXPECT_EQ(m_events.Data(1), std::string("\x44"));

  // A second request while the first is held is refused.
  EXPECT_EQ(AskInterrupt(), OS_STS_FAIL);

  // The cancel ends the wait; the thread sleeps again and takes the next
  // request.
  ASSERT_EQ(Cancel(), OS_STS_SUCCESS);
  ASSERT_TRUE(WaitFor([&] { return Pod()->m_blInterruptTaken.load() == 0; }, 2000));
  EXPECT_EQ(Pod()->m_ablInterruptRunning[OS_USBPIPE_INTERRUPT].load(), 0);
  EXPECT_EQ(m_events.lEnded, 0);
  ASSERT_EQ(AskInterrupt(), OS_STS_SUCCESS);
  ASSERT_TRUE(m_ptestbed->WaitPending(m_iDevice, 1, 2000));
  m_ptestbed->PushInterrupt(m_iDevice, {0x55, 0x66});
  ASSERT_TRUE(WaitFor([&] { return m_events.DataCount() == 3; }, 2000));
  EXPECT_EQ(m_events.Data(2), std::string("\x55\x66"));
  m_pusb->Close(false, __FILE__, __LINE__);
  EXPECT_EQ(Pod()->m_posthreadInterrupt, nullptr);
  EXPECT_EQ(m_ptestbed->Pending(m_iDevice), 0u);
}

TEST_F(InterruptThreadUsbTest, UnplugWhileWaitingTakesTheDeviceOfflineAndTheThreadWaitsForIt) {
  ASSERT_EQ(AskInterrupt(), OS_STS_SUCCESS);
  ASSERT_TRUE(m_ptestbed->WaitPending(m_iDevice, 1, 2000));
  m_ptestbed->Unplug(m_iDevice);
  // The driver hears of the loss once; the thread keeps the request while
  // the device is away.
  ASSERT_TRUE(WaitFor([&] { return !m_events.ConnectionEvents().empty(); }, 3000));
  EXPECT_EQ(m_events.ConnectionEvents(), std::vector<int32_t>{OS_USBCONNECTIONEVENT_GONE});
  EXPECT_EQ(Pod()->m_posusbinfo->osusbfind.eosusbconnection, OS_USBCONNECTION_OFFLINE);
  ASSERT_TRUE(WaitFor([&] { return m_log.Has("usb>>> InterruptThread offline..."); }, 2000));
  EXPECT_EQ(Pod()->m_blInterruptTaken.load(), 1);
  EXPECT_EQ(m_pusb->Ioctl(OS_USBIOCTL_BULKIN, nullptr, 0, m_au8Interrupt, 1, nullptr, 0), OS_STS_OFFLINE);
  // The driver's cancel gives the request back while offline.
  ASSERT_EQ(Cancel(), OS_STS_SUCCESS);
  ASSERT_TRUE(WaitFor([&] { return Pod()->m_blInterruptTaken.load() == 0; }, 3000));
  EXPECT_TRUE(m_log.Has("usb>>> InterruptThread canceled while offline..."));
  EXPECT_EQ(m_events.lEnded, 0);
  m_pusb->Close(false, __FILE__, __LINE__);
}

int32_t EndingThread(COsThread*) { return 0; }

TEST_F(InterruptThreadUsbTest, ThreadThatDoesNotStartFailsTheOpenAndClosesThePipes) {
  m_pusb->Close(false, __FILE__, __LINE__);
  ASSERT_EQ(m_pusb->Init(OS_USBWIRE_USB, kszDeviceList, nullptr, nullptr), OS_STS_SUCCESS);
  ASSERT_EQ(m_pusb->FindFirst(&m_find, "models"), OS_STS_SUCCESS);
  cosusb::InterruptSetStartForTests(300, EndingThread);
  EXPECT_NE(m_pusb->Open(&m_open, true), OS_STS_SUCCESS);
  cosusb::InterruptSetStartForTests(0, nullptr);
  EXPECT_EQ(Pod()->m_lIsOpen.load(), 0);
  EXPECT_EQ(Pod()->m_posthreadInterrupt, nullptr);
  for (int32_t e = OS_USBPIPE_BULKIN; e < OS_USBPIPE_LAST; e++) {
    const int32_t i = Pod()->m_posusbinfo->ahPipe[e];
    EXPECT_TRUE(i == 0 || i == -1) << e;
  }
  // The same object opens with the real thread.
  ASSERT_EQ(m_pusb->Open(&m_open, true), OS_STS_SUCCESS);
  EXPECT_EQ(Pod()->m_blInterruptThreadStarted.load(), 1);
}

// A bulk read's bus error takes the device offline, and the partial close
// that follows shuts every pipe file, the interrupt pipe's too, while the
// interrupt thread still waits on it: the wait ends at the close's cancel
// and its file stays valid until the thread is done with it. Repeated, as
// the thread wakes as the close goes on.
TEST_F(InterruptThreadUsbTest, OfflineCloseWhileTheInterruptThreadWaitsKeepsItsFileUntilItReturns) {
  const UsbTestbed::Device device;
  constexpr int kRounds = 20;
  for (int i = 0; i < kRounds; i++) {
    if (i > 0) {
      m_pusb->Close(false, __FILE__, __LINE__);
      ASSERT_EQ(m_pusb->Init(OS_USBWIRE_USB, kszDeviceList, nullptr, nullptr), OS_STS_SUCCESS) << i;
      ASSERT_EQ(m_pusb->FindFirst(&m_find, "models"), OS_STS_SUCCESS) << i;
      ASSERT_EQ(m_pusb->Open(&m_open, true), OS_STS_SUCCESS) << i;
    }
    const unsigned uBefore = m_ptestbed->Submitted(m_iDevice, device.u8EpInterrupt);
    ASSERT_EQ(AskInterrupt(), OS_STS_SUCCESS) << i;
    ASSERT_TRUE(WaitFor([&] { return m_ptestbed->Submitted(m_iDevice, device.u8EpInterrupt) > uBefore; }, 2000)) << i;
    m_ptestbed->ScriptNext(m_iDevice, device.u8EpBulkIn, {-EPROTO, 0, false});
    uint8_t au8[16] = {};
    EXPECT_EQ(m_pusb->Ioctl(OS_USBIOCTL_BULKIN, nullptr, 0, au8, sizeof(au8), nullptr, 0), OS_STS_OFFLINE) << i;
    EXPECT_EQ(Pod()->m_posusbinfo->osusbfind.eosusbconnection, OS_USBCONNECTION_OFFLINE) << i;
  }
  ASSERT_TRUE(WaitFor([&] { return m_log.Has("usb>>> InterruptThread offline..."); }, 2000));
  m_pusb->Close(false, __FILE__, __LINE__);
  EXPECT_EQ(Pod()->m_posthreadInterrupt, nullptr);
  EXPECT_EQ(m_ptestbed->Pending(m_iDevice), 0u);
}

// Another process holds the interface: the interrupt wait answers "busy"
// and is tried again every 3 s while the device is online. The driver's
// cancel gives the request back at once, and a close ends the wait at
// once instead of holding the close until the device is free.
TEST_F(InterruptThreadUsbTest, BusyRetryEndsAtTheCancelAndAtTheClose) {
  // The open's pipe resets would wait for the interface as well.
  m_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_FORCEUSBRESET, "0");
  // A wait the retry does not give up is let go after the test's bound.
  auto LetGoAfter = [&](const std::function<bool()>& a_fnDone, int a_iMs) {
    if (!WaitFor(a_fnDone, a_iMs)) m_ptestbed->SetClaimBusy(m_iDevice, false);
  };
  for (bool blClose : {false, true}) {
    m_pusb->Close(false, __FILE__, __LINE__);
    m_ptestbed->SetClaimBusy(m_iDevice, true);
    ASSERT_EQ(m_pusb->Init(OS_USBWIRE_USB, kszDeviceList, nullptr, nullptr), OS_STS_SUCCESS);
    ASSERT_EQ(m_pusb->FindFirst(&m_find, "models"), OS_STS_SUCCESS);
    ASSERT_EQ(m_pusb->Open(&m_open, true), OS_STS_SUCCESS);
    const unsigned uClaims = Claims();
    ASSERT_EQ(AskInterrupt(), OS_STS_SUCCESS) << blClose;
    ASSERT_TRUE(WaitFor([&] { return Claims() > uClaims; }, 5000)) << blClose;
    std::atomic<bool> blDone{false};
    std::thread thread([&] { LetGoAfter([&] { return blDone.load(); }, 2000); });
    const Clock::time_point tp = Clock::now();
    if (blClose) {
      m_pusb->Close(false, __FILE__, __LINE__);
      EXPECT_EQ(Pod()->m_posthreadInterrupt, nullptr);
    } else {
      EXPECT_EQ(Cancel(), OS_STS_SUCCESS);
      EXPECT_TRUE(WaitFor([&] { return Pod()->m_blInterruptTaken.load() == 0; }, 3000));
    }
    const int64_t i64Ms = MsSince(tp);
    blDone = true;
    thread.join();
    EXPECT_LT(i64Ms, 1500) << blClose;
    EXPECT_EQ(m_events.lEnded, 0) << blClose;
    EXPECT_EQ(m_ptestbed->Pending(m_iDevice), 0u) << blClose;
  }
  EXPECT_TRUE(m_log.Has("usb>>> InterruptThread canceled..."));
}

// The interrupt wait's retries, which last as long as the device is online:
// a wait that ends as standby is issued again (the old request discarded),
// a stall is tried again every 100 ms. Neither ends the request, tells the
// driver anything or takes the device offline; the driver's cancel ends
// them.
TEST_F(InterruptThreadUsbTest, TimeoutsAndStallsOfTheInterruptPipeAreRetried) {
  const UsbTestbed::Device device;
  struct Case {
    const char* szWhat;
    std::function<void()> fnFault;
    std::function<unsigned()> fnRetries;  // what grows with each retry
    unsigned uRetries;
    int64_t i64MinMs;  // at least the pauses between them
    const char* szLog;
  };
  const Case acase[] = {
      {"standby", [&] { m_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_FORCEUSBMONITORTIMEOUT, "1"); },
       [&] { return m_ptestbed->IoctlCount(m_iDevice, USBDEVFS_DISCARDURB); }, 2, 1500,
       "usb>>> possible standby/hibernate: "},
      {"stall", [&] { m_ptestbed->Halt(m_iDevice, device.u8EpInterrupt); },
       [&] { return m_ptestbed->Submitted(m_iDevice, device.u8EpInterrupt); }, 5, 400,
       "(operation aborted, retrying)...pipe:OS_USBPIPE_INTERRUPT"},
  };
  for (const Case& c : acase) {
    c.fnFault();
    const unsigned uBefore = c.fnRetries();
    const Clock::time_point tp = Clock::now();
    ASSERT_EQ(AskInterrupt(), OS_STS_SUCCESS) << c.szWhat;
    ASSERT_TRUE(WaitFor([&] { return c.fnRetries() >= uBefore + c.uRetries; }, 5000)) << c.szWhat;
    EXPECT_GE(MsSince(tp), c.i64MinMs) << c.szWhat;
    EXPECT_TRUE(m_log.Has(c.szLog)) << c.szWhat;
    EXPECT_EQ(Pod()->m_blInterruptTaken.load(), 1) << c.szWhat;
    EXPECT_EQ(Pod()->m_posusbinfo->osusbfind.eosusbconnection, OS_USBCONNECTION_ONLINE) << c.szWhat;
    EXPECT_EQ(m_events.DataCount(), 0u) << c.szWhat;
    EXPECT_EQ(m_events.lEnded, 0) << c.szWhat;
    ASSERT_EQ(Cancel(), OS_STS_SUCCESS) << c.szWhat;
    EXPECT_TRUE(WaitFor([&] { return Pod()->m_blInterruptTaken.load() == 0; }, 2000)) << c.szWhat;
    m_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_FORCEUSBMONITORTIMEOUT, "0");
  }
}

}  // namespace
