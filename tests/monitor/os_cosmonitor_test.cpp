// The device monitor's life: the service's mask, the modes, start and stop
// in service mode with its published files, user changes and the
// destructor's wait for a client handler.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "internal/monitor/cosmonitor_impl.h"    // the state block: stored texts and the handlers' spin lock
#include "os_coscfg.h"
#include "os_cosmonitor.h"
#include "os_cosmonitorstate.h"
#include "os_cossync.h"
#include "support/service_driver_util.h"
#include "test_access.h"
#include "test_files.h"
#include "test_log.h"
#include "../device/support/svcenv_test_util.h"  // the configuration of a private tree

namespace {

using Clock = std::chrono::steady_clock;

int64_t MsSince(Clock::time_point a_time) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - a_time).count();
}

class DeviceMonitorTest : public ::testing::Test {
 protected:
  DeviceMonitorTest() {
    std::filesystem::create_directories(Lists());
    std::filesystem::create_directories(System());
    svcdriver::Install(System());
  }
  ~DeviceMonitorTest() override {
    OsMonitorSetMask(0);
    OsMonitorSetServiceRunning(false);
  }

  std::string Shared() const { return m_dir.Path() + "/shared"; }
  std::string System() const { return m_dir.Path() + "/system"; }
  std::string Lists() const { return Shared() + "/vmscannerservice/lists"; }

  // A service-mode monitor's mask for a QXR_MONITORMASK value ("" unset).
  uint32_t ServiceMask(const char* a_szEnv) {
    std::unique_ptr<ostest::ScopedEnv> penv;
    if (a_szEnv[0] != '\0') penv = std::make_unique<ostest::ScopedEnv>("QXR_MONITORMASK", a_szEnv);
    COsMonitor monitor(OS_MONITOR_MODE_SERVICE, nullptr, nullptr, nullptr, nullptr, false, nullptr, 0, false, false);
    EXPECT_NE(ostest::Impl(monitor), nullptr);
    return ostest::Impl(monitor) ? ostest::Impl(monitor)->m_ulmonitormask : 0xFFFFFFFFu;
  }

  void InstallNetworkDriver() {
    const std::string strLib = System() + "/qxr_n/lib";
    std::filesystem::create_directories(strLib);
    std::filesystem::copy_file(MONITOR_NET_LIBRARY, strLib + "/device.so");
  }

  ostest::TestMem m_mem;
  ostest::TestLog m_log{0x5};
  ostest::TempDir m_dir;
  svcenvtest::Cfg m_cfg{Shared(), System()};
};

// Without a filter naming a network scanner the multicast bit goes again
// after the search found a network driver.
TEST_F(DeviceMonitorTest, ServiceMaskFromTheEnvironmentTheSettingAndTheDrivers) {
  struct Case {
    const char* szWhat;
    const char* szEnv;
    const char* szSetting;  // ForceMonitorMask ("" default)
    bool bNetworkDriver;
    uint32_t u32Mask;
    const char* szLog;
  };
  const Case acase[] = {
      {"forced to USB only: no search", "9", "", true, 1, "usbpnp>>> ForceMonitorMask forced to 0x1..."},
      {"forced to all wires, no network driver", "15", "", false, 1,
       "usbpnp>>> USB only (we didn't detect any network capable scanners)..."},
      {"forced to all wires, a network driver, no network filter", "15", "", true, 5,
       "usbpnp>>> monitoring for 0x5..."},
      {"not forced: the platform keeps all wires", "7", "", true, 5, "usbpnp>>> Windows uses all wires...0x7"},
      {"setting in base 0", "", "0x3", false, 1, "usbpnp>>> Windows uses all wires...0x3"},
      {"default under the TLS level", "", "-1", true, 5, "usbpnp>>> ForceMonitorMask default for tls: 0x5..."},
  };
  const std::string strNetworkRead = "Device DLL is network capable...<true> <" + System() + "/qxr_n/lib/device.so>";
  for (const Case& c : acase) {
    SCOPED_TRACE(c.szWhat);
    if (c.bNetworkDriver && !std::filesystem::exists(System() + "/qxr_n")) InstallNetworkDriver();
    if (!c.bNetworkDriver) std::filesystem::remove_all(System() + "/qxr_n");
    m_cfg.Set(OS_CFGTAG_FORCEMONITORMASK, c.szSetting);
    EXPECT_EQ(ServiceMask(c.szEnv), c.u32Mask);
    EXPECT_TRUE(m_log.Has(c.szLog)) << m_log.Contents();
    EXPECT_EQ(OsMonitorGetMask(), c.u32Mask);
    if (c.u32Mask == 1 && c.bNetworkDriver) {
      // The service's own driver search reads the installed service driver
      // too; the mask's search would read the network driver.
      EXPECT_FALSE(m_log.Has(strNetworkRead)) << "searched";
    }
    if (c.u32Mask > 1) {
      EXPECT_TRUE(m_log.Has(strNetworkRead)) << m_log.Contents();
    }
  }
  EXPECT_FALSE(m_log.Has("Failed to create"));
  EXPECT_TRUE(std::filesystem::is_directory(Shared() + "/vmscannerservice/filters"));
}

TEST_F(DeviceMonitorTest, NetworkDriverSearchSkipsTheServiceFolder) {
  COsMonitor monitor(OS_MONITOR_MODE_PASSIVE, nullptr, nullptr, nullptr, nullptr, false, nullptr, 0, false, false);
  EXPECT_FALSE(monitor.IsNetworkDriverInstalled());
  const std::string strLib = System() + "/VmScannerService/lib";
  std::filesystem::create_directories(strLib);
  std::filesystem::copy_file(MONITOR_NET_LIBRARY, strLib + "/device.so");
  EXPECT_FALSE(monitor.IsNetworkDriverInstalled());
  InstallNetworkDriver();
  EXPECT_TRUE(monitor.IsNetworkDriverInstalled());
}

// Service mode with nothing to watch (mask 0): starting publishes the
// online file and the running flag; stopping withdraws them and every list
// file, written or not; a second start publishes again.
TEST_F(DeviceMonitorTest, ServiceStartAndStopPublishAndWithdraw) {
  ostest::ScopedEnv env("QXR_MONITORMASK", "8");
  COsMonitor monitor(OS_MONITOR_MODE_SERVICE, nullptr, nullptr, nullptr, nullptr, false, nullptr, 0, false, false);
  for (const char* sz : {"usb.list", "net.list", "nic.list", "qxrmodel.events"}) {
    ostest::WriteFile(Lists() + "/" + sz, "old");
  }
  ASSERT_TRUE(monitor.MonitorStart(true));
  EXPECT_TRUE(OsMonitorIsServiceRunning());
  EXPECT_TRUE(OsMonitorGetVerbose());
  EXPECT_TRUE(std::filesystem::exists(Lists() + "/online"));
  for (const char* sz : {"usb.list", "net.list", "nic.list", "qxrmodel.events"}) {
    EXPECT_FALSE(std::filesystem::exists(Lists() + "/" + sz)) << sz << " is deleted at start";
  }
  for (const char* sz : {"usb.list", "qxrmodel.pnp.list", "qxrmodel.events"})
    ostest::WriteFile(Lists() + "/" + sz, "x");
  monitor.MonitorStop();
  EXPECT_FALSE(OsMonitorIsServiceRunning());
  for (const char* sz : {"online", "usb.list", "qxrmodel.pnp.list", "qxrmodel.events"}) {
    EXPECT_FALSE(std::filesystem::exists(Lists() + "/" + sz)) << sz;
  }
  monitor.MonitorStop();
  ASSERT_TRUE(monitor.MonitorStart(false));
  EXPECT_TRUE(std::filesystem::exists(Lists() + "/online"));
  monitor.MonitorStop();
}

TEST_F(DeviceMonitorTest, ModesAndUserChange) {
  {
    COsMonitor monitor(EOSMONITORMODE(9), nullptr, nullptr, nullptr, nullptr, false, nullptr, 0, false, false);
    EXPECT_TRUE(m_log.Has("usbpnp>>> Unrecognized mode...9"));
    EXPECT_FALSE(monitor.MonitorStart(false));
    EXPECT_TRUE(m_log.Has("usbpnp>>> unrecognized mode...9"));
    monitor.MonitorStop();
  }
  {
    // A passive client outside the service process starts nothing.
    COsMonitor monitor(OS_MONITOR_MODE_PASSIVE, nullptr, "name", nullptr, &m_mem, true, nullptr, 0, false, false);
    EXPECT_STREQ(ostest::Impl(monitor)->m_szname, "");
    EXPECT_EQ(ostest::Impl(monitor)->m_pvuser, nullptr);
    EXPECT_TRUE(monitor.MonitorStart(false));
    EXPECT_EQ(ostest::Impl(monitor)->m_posfileevents, nullptr);
    EXPECT_EQ(ostest::Impl(monitor)->m_posusbpnplist, nullptr);
    struct Case {
      const char* szLoggedIn;
      const char* szStored;
    };
    for (const Case& c : {Case{"true", "true"}, Case{"TRUE", "false"}, Case{nullptr, "false"}, Case{"yes", "false"}}) {
      monitor.MonitorUserChanged(c.szLoggedIn, "7", "alice");
      EXPECT_STREQ(ostest::Impl(monitor)->m_szloggedin, c.szStored) << (c.szLoggedIn ? c.szLoggedIn : "NULL");
    }
    EXPECT_STREQ(ostest::Impl(monitor)->m_szsessionid, "7");
    EXPECT_STREQ(ostest::Impl(monitor)->m_szusername, "alice");
    monitor.MonitorStop();
  }
  {
    // A snapshot monitor without the driver's list ends its construction.
    COsMonitor monitor(OS_MONITOR_MODE_SNAPSHOT, nullptr, nullptr, nullptr, nullptr, false, nullptr, 0, false, false);
    EXPECT_TRUE(m_log.Has("usbpnp>>> NULL filter, was this on purpose?"));
    EXPECT_TRUE(monitor.MonitorStart(false));
  }
}

// A client handler still holding the monitor's spin lock when the owner
// deletes the monitor: the destructor waits for it (with a bound) before it
// frees anything.
TEST_F(DeviceMonitorTest, DestructorWaitsForTheHandlerToLetGo) {
  auto pmonitor = std::make_unique<COsMonitor>(OS_MONITOR_MODE_PASSIVE, nullptr, nullptr, nullptr, nullptr, false,
                                               nullptr, 0, false, false);
  COsMonitorImpl* p = ostest::Impl(*pmonitor);
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(OsSyncSpinLock(&p->m_ulspinlock), OS_STS_SUCCESS);
  std::atomic<bool> bSawStop{false};
  std::thread handler([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    bSawStop = p->m_bstop.load() != 0;  // still its block: not freed yet
    OsSyncSpinUnlock(&p->m_ulspinlock);
  });
  const auto time = Clock::now();
  pmonitor.reset();
  EXPECT_GE(MsSince(time), 1400);
  handler.join();
  EXPECT_TRUE(bSawStop);

  // One that never lets go costs the bound, not a hang.
  pmonitor = std::make_unique<COsMonitor>(OS_MONITOR_MODE_PASSIVE, nullptr, nullptr, nullptr, nullptr, false, nullptr,
                                          0, false, false);
  ASSERT_EQ(OsSyncSpinLock(&ostest::Impl(*pmonitor)->m_ulspinlock), OS_STS_SUCCESS);
  const auto time2 = Clock::now();
  pmonitor.reset();
  EXPECT_LT(MsSince(time2), 4000);
  EXPECT_TRUE(m_log.Has("the spin lock is still held"));
}

}  // namespace
