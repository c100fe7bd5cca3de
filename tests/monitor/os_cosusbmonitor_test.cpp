// The USB arrival watcher on umockdev's testbed: fake scanners plugged and
// unplugged reach the still-image registry view and its notification; the
// watcher reports them, keeps its cache and writes usb.list.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/cfg/coscfgenv_cfg.h"          // the registry's root folder for the test
#include "internal/monitor/cosmonitor_usb.h"     // one scanner's keys and file, driven from written keys
#include "os_coscfgregistry.h"
#include "os_cosdevicelist.h"
#include "os_cosmem.h"
#include "os_cosmonitor.h"
#include "os_cosstring.h"
#include "osp_namedsync.h"   // the stop event handed to the scanner reader
#include "osp_registry.h"    // file-backed keys beside the view
#include "osp_stillimage.h"  // the USB layer's static tear-down
#include "support/monitor_test_util.h"
#include "support/monitor_wait_util.h"
#include "support/service_driver_util.h"
#include "test_access.h"
#include "test_files.h"
#include "test_log.h"
#include "usb_testbed.h"
#include "usb_testbed_fixture.h"
#include "../device/support/svcenv_test_util.h"  // the configuration of a private tree

namespace {

using ostest::UsbTestbed;
using Clock = std::chrono::steady_clock;

int64_t MsSince(Clock::time_point a_time) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - a_time).count();
}

// The drivers' configuration knows two models (only scanners of a known
// model get into usb.list).
const char kszConfig[] =
    "<devicelist><device><group>models</group><devicetype>adf</devicetype>"
    "<vmscannerservice>true</vmscannerservice><model><![CDATA[qx-9]]></model>"
    "<devicefriendlyname><![CDATA[Fake Scan]]></devicefriendlyname><folder>qxrmodel</folder>"
    "<usb><vid>0x1234</vid><pid>0x5678</pid></usb></device>"
    "<device><group>models</group><devicetype>adf</devicetype>"
    "<vmscannerservice>true</vmscannerservice><model><![CDATA[qx-1]]></model>"
    "<devicefriendlyname><![CDATA[Old Scan]]></devicefriendlyname><folder>qxrother</folder>"
    "<usb><vid>0x1234</vid><pid>0x9abc</pid></usb></device></devicelist>";

// One report and what usb.list held when it came.
struct Report {
  OsUsbFind osusbfind;
  std::string strList;
  bool bSnapshotDone = true;
};

class UsbMonitorTest : public ostest::UsbTestbedTest {
 protected:
  void SetUp() override {
    UsbTestbedTest::SetUp();
    if (IsSkipped()) return;
    coscfgenv::RegistrySetRootFolder(m_dir.File("registry").c_str());
    std::filesystem::create_directories(Lists());
    m_pcfg = std::make_unique<svcenvtest::Cfg>(m_dir.Path() + "/shared", m_dir.Path() + "/system");
    std::filesystem::create_directories(m_dir.Path() + "/system");
    OsMonitorSetServiceRunning(true);
    m_pconfig = std::make_unique<COsDeviceList>();
    ASSERT_EQ(m_pconfig->Load(false, kszConfig), OS_STS_SUCCESS);
  }
  void TearDown() override {
    if (m_pusbmonitor != nullptr) m_pusbmonitor->MonitorStop();
    JoinThreads();
    m_pusbmonitor.reset();
    m_pconfig.reset();
    OsMonitorSetServiceRunning(false);
    EXPECT_EQ(EndTestbed(), osp::kStiErrorSuccess);
    m_pcfg.reset();
    coscfgenv::RegistrySetRootFolder(nullptr);
  }

  std::string Lists() const { return m_dir.Path() + "/shared/vmscannerservice/lists"; }
  std::string UsbList() const { return Lists() + "/usb.list"; }
  std::string ReadList() const { return std::filesystem::exists(UsbList()) ? ostest::ReadFile(UsbList()) : ""; }

  // The watcher reporting into m_reports; each report also asks the cache
  // for a snapshot from another thread, which must not wait for the
  // report to end.
  void StartMonitor() {
    if (m_pusbmonitor == nullptr) m_pusbmonitor = std::make_unique<COsUsbMonitor>(m_pconfig.get());
    ASSERT_TRUE(m_pusbmonitor->IsValid());
    ASSERT_EQ(m_pusbmonitor->MonitorStart(OnUsb, this), 0);
  }
  static void OnUsb(OsUsbFind* a_posusbfind, void* a_pvUser) {
    UsbMonitorTest* ptest = static_cast<UsbMonitorTest*>(a_pvUser);
    Report report{*a_posusbfind, ptest->ReadList()};
    auto pbDone = std::make_shared<std::atomic<bool>>(false);
    {
      std::lock_guard<std::mutex> lock(ptest->m_mutexThreads);
      ptest->m_vecthreads.emplace_back([ptest, pbDone] {
        OsMemDelete(ptest->m_pusbmonitor->CacheGetSnapshot());
        pbDone->store(true);
      });
    }
    report.bSnapshotDone = monwait::Eventually([&] { return pbDone->load(); }, 3000);
    ptest->m_reports.Add(report);
  }
  void JoinThreads() {
    std::lock_guard<std::mutex> lock(m_mutexThreads);
    for (std::thread& t : m_vecthreads) t.join();
    m_vecthreads.clear();
  }

  int CacheCount() {
    COsDeviceList* pos = m_pusbmonitor->CacheGetSnapshot();
    int i = 0;
    if (pos != nullptr) {
      for (OsUsbFind* p = pos->GetFirst("test", __FILE__, __LINE__, true); p; p = pos->GetNext(p)) ++i;
      pos->Unlock();
    }
    OsMemDelete(pos);
    return i;
  }

  ostest::TestMem m_mem;
  ostest::TestLog m_log{0x5};
  ostest::TempDir m_dir;
  std::unique_ptr<svcenvtest::Cfg> m_pcfg;
  std::unique_ptr<COsDeviceList> m_pconfig;
  std::unique_ptr<COsUsbMonitor> m_pusbmonitor;
  monwait::Recorder<Report> m_reports;
  std::mutex m_mutexThreads;
  std::vector<std::thread> m_vecthreads;
};

TEST_F(UsbMonitorTest, PlugAndUnplugAreReportedAroundTheListFile) {
  StartMonitor();
  const int iA = m_ptestbed->Plug(UsbTestbed::Device{});
  ASSERT_TRUE(m_reports.WaitFor(1)) << m_log.Contents();
  std::vector<Report> vec = m_reports.Take();
  ASSERT_EQ(vec.size(), 1u);
  const OsUsbFind& a = vec[0].osusbfind;
  EXPECT_EQ(a.lPnp, 1);
  EXPECT_EQ(a.eosusbwire, OS_USBWIRE_USB);
  EXPECT_EQ(a.lVid, 0x1234u);
  EXPECT_EQ(a.lPid, 0x5678u);
  EXPECT_EQ(a.lRevision, 0u) << "the instance id has no &rev_";
  EXPECT_STREQ(a.szSerialNumber, "SN0001");
  EXPECT_STREQ(a.szUsbSerialNumber, "SN0001");
  EXPECT_STREQ(a.szDevicefilename, "\\\\.\\Usbscan0");
  EXPECT_EQ(a.eosusbversion, 0x200u);
  EXPECT_STREQ(a.szFolder, "qxrmodel") << "a known scanner starts from its configuration";
  EXPECT_STREQ(a.szDeviceFriendlyName, "Fake Scan");
  EXPECT_TRUE(vec[0].bSnapshotDone) << "the report ran inside the cache's lock";
  // Additions come once the file is written.
  EXPECT_NE(vec[0].strList.find("SN0001"), std::string::npos) << vec[0].strList;
  EXPECT_EQ(montest::XmlLint(UsbList()), 0);
  EXPECT_EQ(CacheCount(), 1);

  // A scanner without a serial, full-speed: named by its port, USB 1.1.
  UsbTestbed::Device deviceb;
  deviceb.u16Pid = 0x9abc;
  deviceb.strSerial.clear();
  deviceb.u16BulkMaxPacket = 64;
  m_ptestbed->Plug(deviceb);
  ASSERT_TRUE(m_reports.WaitFor(1)) << m_log.Contents();
  vec = m_reports.Take();
  ASSERT_EQ(vec.size(), 1u);
  EXPECT_EQ(vec[0].osusbfind.lPnp, 1);
  EXPECT_STREQ(vec[0].osusbfind.szSerialNumber, "1-2");
  EXPECT_STREQ(vec[0].osusbfind.szDevicefilename, "\\\\.\\Usbscan1");
  EXPECT_EQ(vec[0].osusbfind.eosusbversion, 0x101u);
  EXPECT_STREQ(vec[0].osusbfind.szFolder, "qxrother");

  // One of two leaves: it alone is reported, before the file loses it.
  m_ptestbed->Unplug(iA);
  ASSERT_TRUE(m_reports.WaitFor(1)) << m_log.Contents();
  vec = m_reports.Take();
  ASSERT_EQ(vec.size(), 1u);
  EXPECT_EQ(vec[0].osusbfind.lPnp, 2);
  EXPECT_STREQ(vec[0].osusbfind.szSerialNumber, "SN0001");
  EXPECT_STREQ(vec[0].osusbfind.szFolder, "qxrmodel");
  EXPECT_TRUE(vec[0].bSnapshotDone) << "the removal ran inside the cache's lock";
  EXPECT_NE(vec[0].strList.find("SN0001"), std::string::npos) << "removals come before the file";
  ASSERT_TRUE(monwait::Eventually([&] { return ReadList().find("SN0001") == std::string::npos; }));
  const std::string strList = ReadList();
  EXPECT_NE(strList.find("<serialnumber><![CDATA[1-2]]></serialnumber>"), std::string::npos) << strList;
  EXPECT_NE(strList.find("<devicefilename><![CDATA[\\\\.\\Usbscan1]]></devicefilename>"), std::string::npos) << strList;
  EXPECT_EQ(montest::XmlLint(UsbList()), 0);
  EXPECT_EQ(CacheCount(), 1);
  EXPECT_EQ(m_reports.Size(), 0u);
}

TEST_F(UsbMonitorTest, AttachedScannersAreScannedAtOnceAndStopAndStartWatchAgain) {
  const int iA = m_ptestbed->Plug(UsbTestbed::Device{});
  const auto time = Clock::now();
  StartMonitor();
  ASSERT_TRUE(m_reports.WaitFor(1)) << m_log.Contents();
  EXPECT_LT(MsSince(time), 900) << "no wait for a change";
  EXPECT_TRUE(m_log.Has("usbpnp>>> COsUsbMonitor::MonitorThread: skipped the wait...1"));
  m_reports.Take();

  m_pusbmonitor->MonitorStop();
  EXPECT_TRUE(m_log.Has("usbpnp>>> COsUsbMonitor::MonitorThread: cancel..."));
  // While stopped, nothing is seen; the next start catches up.
  m_ptestbed->Unplug(iA);
  UsbTestbed::Device deviceb;
  deviceb.strSerial = "SN0002";
  m_ptestbed->Plug(deviceb);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(m_reports.Size(), 0u);
  StartMonitor();
  ASSERT_TRUE(m_reports.WaitFor(2)) << m_log.Contents();
  std::vector<Report> vec = m_reports.Take();
  ASSERT_EQ(vec.size(), 2u);
  EXPECT_EQ(vec[0].osusbfind.lPnp, 2);
  EXPECT_STREQ(vec[0].osusbfind.szSerialNumber, "SN0001");
  EXPECT_EQ(vec[1].osusbfind.lPnp, 1);
  EXPECT_STREQ(vec[1].osusbfind.szSerialNumber, "SN0002");

  // A SuperSpeed scanner (1,024-byte bulk packets) is USB 3.
  UsbTestbed::Device devicec;
  devicec.strSerial = "SN0003";
  devicec.u16BulkMaxPacket = 1024;
  m_ptestbed->Plug(devicec);
  ASSERT_TRUE(m_reports.WaitFor(1)) << m_log.Contents();
  vec = m_reports.Take();
  ASSERT_EQ(vec.size(), 1u);
  EXPECT_STREQ(vec[0].osusbfind.szSerialNumber, "SN0003");
  EXPECT_EQ(vec[0].osusbfind.eosusbversion, 0x300u);
  EXPECT_EQ(CacheCount(), 2);
}

// The service's monitor keeps its USB watcher across a stop; the next start
// must make it watch again.
TEST_F(UsbMonitorTest, ServiceMonitorWatchesAgainAfterStopAndStart) {
  ostest::ScopedEnv env("QXR_MONITORMASK", "9");
  svcdriver::Install(m_dir.Path() + "/system");
  COsMonitor monitor(OS_MONITOR_MODE_SERVICE, nullptr, nullptr, nullptr, nullptr, false, nullptr, 0, false, false);
  ASSERT_NE(ostest::Impl(monitor), nullptr);
  ASSERT_TRUE(monitor.MonitorStart(false));
  m_ptestbed->Plug(UsbTestbed::Device{});
  EXPECT_TRUE(monwait::Eventually([&] { return std::filesystem::exists(UsbList()); })) << m_log.Contents();
  monitor.MonitorStop();
  EXPECT_FALSE(std::filesystem::exists(UsbList()));
  EXPECT_FALSE(std::filesystem::exists(Lists() + "/online"));
  ASSERT_TRUE(monitor.MonitorStart(false));
  EXPECT_TRUE(std::filesystem::exists(Lists() + "/online"));
  UsbTestbed::Device deviceb;
  deviceb.strSerial = "SN0002";
  m_ptestbed->Plug(deviceb);
  EXPECT_TRUE(monwait::Eventually([&] { return m_log.Has("usbpnp>>> mdns add usb 1234/5678 rev=0000 sn=SN0002"); }))
      << m_log.Contents();
  monitor.MonitorStop();
}

// A class key that the test writes (beside the view): the device file name
// missing, empty or not a still-image name is skipped within the retry time
// and never opened; one written late is read and opened.
TEST_F(UsbMonitorTest, DeviceFileNameIsWaitedForAndNeverOpenedEmpty) {
  char szTop[512];
  ASSERT_TRUE(OsCfgRegistryTop("HKEY_LOCAL_MACHINE", szTop, sizeof(szTop)));
  const char szDriver[] = "{0A0B0C0D-0000-0000-0000-000000000000}\\0000";
  const std::string strKey = std::string("SYSTEM\\CurrentControlSet\\Control\\Class\\") + szDriver;
  ASSERT_EQ(osp::RegCreateKey(szTop, strKey.c_str(), uint32_t(::getgid())), 0);
  const int hstop = osp::SyncEventCreate(true, false);
  ASSERT_NE(hstop, 0);
  const auto SetName = [&](const std::string& a_str) {
    ASSERT_EQ(osp::RegSetValue(szTop, strKey.c_str(), "CreateFileName", osp::REG_TYPE_SZ, a_str.c_str(),
                               uint32_t(a_str.size() + 1), uint32_t(::getgid())),
              0);
  };
  struct Case {
    const char* szWhat;
    const char* szName;  // NULL: no value
    const char* szRetryMs;
    const char* szLog;
  };
  const Case acase[] = {
      {"missing", nullptr, "1000", "RegQueryValueExW failed...2 2"},
      {"empty", "", "1000", "RegQueryValueExW succeded, but entry is empty"},
      {"not a still-image name", "/dev/sda", "1000", "Bad registry entry for CreateFileName"},
  };
  for (const Case& c : acase) {
    SCOPED_TRACE(c.szWhat);
    m_pcfg->Set(OS_CFGTAG_FORCERETRYCREATEFILENAME, c.szRetryMs);
    if (c.szName != nullptr) SetName(c.szName);
    const int iOpenBefore = m_log.Count("Open failed");
    cosmonitor::UsbInstance instance;
    const auto time = Clock::now();
    EXPECT_FALSE(cosmonitor::UsbInstanceFile(szTop, szDriver, hstop, &instance));
    EXPECT_LT(MsSince(time), 2500);
    EXPECT_TRUE(m_log.Has(c.szLog)) << m_log.Contents();
    EXPECT_EQ(m_log.Count("Open failed"), iOpenBefore) << "an unusable name was opened";
    EXPECT_FALSE(m_log.Has("usbpnp>>> COsUsbMonitor::MonitorThread: 1 - "));
  }

  // Written a little later: read once it is there, then the file answers.
  UsbTestbed::Device device;
  device.u16BulkMaxPacket = 1024;
  m_ptestbed->Plug(device);
  m_pcfg->Set(OS_CFGTAG_FORCERETRYCREATEFILENAME, "5000");
  SetName("");
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    SetName("\\\\.\\Usbscan0");
  });
  cosmonitor::UsbInstance instance;
  EXPECT_TRUE(cosmonitor::UsbInstanceFile(szTop, szDriver, hstop, &instance)) << m_log.Contents();
  writer.join();
  EXPECT_EQ(instance.strFileName, "\\\\.\\Usbscan0");
  EXPECT_EQ(instance.channel.u32ReadDataAlignment, 1024u);

  // The stop event ends the wait at once.
  osp::RegDeleteValue(szTop, strKey.c_str(), "CreateFileName");
  m_pcfg->Set(OS_CFGTAG_FORCERETRYCREATEFILENAME, "60000");
  osp::SyncSet(hstop);
  const auto time = Clock::now();
  EXPECT_FALSE(cosmonitor::UsbInstanceFile(szTop, szDriver, hstop, &instance));
  EXPECT_LT(MsSince(time), 1000);
  osp::SyncClose(hstop);
}

}  // namespace
