// The legacy probe against the still-image registry keys of fake scanners on
// the umockdev testbed: the registry search, the USB version from the read
// alignment, serial numbers and their ranges, and the online check of the
// chosen scanner.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

// The registry root of a test and the legacy strategy are internal, and the
// USB layer's tear-down is the platform's.
#include "internal/cfg/coscfgenv_cfg.h"
#include "internal/usb/cosusbprobe_legacy.h"
#include "os_cosusbopen.h"
#include "os_cosusbprobe.h"
#include "osp_stillimage.h"
#include "support/usb_object_util.h"
#include "test_files.h"
#include "test_log.h"
#include "usb_testbed.h"
#include "usb_testbed_fixture.h"

namespace {

using ostest::UsbTestbed;

// One registered device with vendor 0x1234. Its model, FakeModel, differs from the product name
// FakeScanner of the plugged devices, so a test can tell whether a name came from the registration
// or from the device. The extra elements go in front of the usb block.
std::string Registered(const char* a_szPid, const std::string& a_strExtra = "") {
  return std::string("<device><group>models</group><devicetype>adf</devicetype><model>FakeModel</model>") + a_strExtra +
         "<usb><vid>0x1234</vid><pid>" + a_szPid + "</pid></usb></device>";
}

std::string List(const std::string& a_strDevices) { return "<devicelist>" + a_strDevices + "</devicelist>"; }

// A stand-in for the connection's device lock, which counts what the
// online check takes.
int32_t s_lLocks = 0;
// Answers with the number of locks taken so far, so the device counts as locked after the first
// CountLock and a caller that asks first does not lock again.
int32_t CountIsLocked(COsUsb*) { return s_lLocks; }
EOSSTS CountLock(COsUsb*, int32_t) {
  ++s_lLocks;
  return OS_STS_SUCCESS;
}
const cosusbprobe::LegacyLock kCountingLock = {CountIsLocked, CountLock};

// Gives each test its own registry folder, a counting lock and one COsUsb for its probes. The
// tests plug scanners with Plug and then register, probe and ask.
class LegacyProbeTest : public ostest::UsbTestbedTest {
 protected:
  void SetUp() override {
    UsbTestbedTest::SetUp();
    // A skip in the base SetUp only ends that function, so it has to be asked for here before
    // going on without a testbed.
    if (IsSkipped()) return;
    coscfgenv::RegistrySetRootFolder(m_dir.File("registry").c_str());
    // The counter is shared by all tests of the program and has to start at 0 in each.
    s_lLocks = 0;
    cosusbprobe::SetLegacyLock(&kCountingLock);
  }
  // Also runs after a skipped SetUp. The lock is taken back in either case; the rest is needed
  // only when there was a testbed. The testbed ends before the registry root is reset.
  void TearDown() override {
    cosusbprobe::SetLegacyLock(nullptr);
    if (m_ptestbed == nullptr) return;
    EXPECT_EQ(EndTestbed(), osp::kStiErrorSuccess);
    coscfgenv::RegistrySetRootFolder(nullptr);
  }

  // Returns the number that Unplug takes. The default bulk packet of 512 bytes is what makes a
  // scanner count as USB 2.0.
  int Plug(uint16_t a_u16Pid, const char* a_szSerial, uint16_t a_u16BulkMaxPacket = 512,
           const char* a_szProduct = "FakeScanner") {
    UsbTestbed::Device device;
    device.u16Pid = a_u16Pid;
    device.strSerial = a_szSerial;
    device.u16BulkMaxPacket = a_u16BulkMaxPacket;
    device.strProduct = a_szProduct;
    return m_ptestbed->Plug(device);
  }

  // Lists every probed scanner as its device file and serial number, in probe order. It moves the
  // probe's own position, so it must not run inside another GetNextProbed loop.
  static std::vector<std::string> Probed(COsUsbProbeLegacy* a_pprobe) {
    std::vector<std::string> vec;
    for (OsUsbInfo* p = a_pprobe->GetFirstProbed(); p; p = a_pprobe->GetNextProbed())
      vec.push_back(std::string(p->osusbfind.szDevicefilename) + " " + p->osusbfind.szSerialNumber);
    return vec;
  }

  ostest::TestMem m_mem;
  ostest::TestLog m_log{0x1 | 0x4};
  ostest::TempDir m_dir;
  // Declared after the memory and log helpers, so it is destroyed before them.
  std::unique_ptr<COsUsb> m_pusb = usbtest::MakeUsb();
};

// Both scanners match the one registered entry. The probe lists both and chooses the first, and
// from then on the online check follows that scanner by its serial number.
TEST_F(LegacyProbeTest, TwoScannersOfOneModelAreToldApartBySerialNumber) {
  const int iFirst = Plug(0x5678, "SN0001");
  const int iSecond = Plug(0x5678, "SN0002");
  COsUsbProbeLegacy probe(m_pusb.get());
  ASSERT_EQ(probe.RegisterDevicesForProbe(List(Registered("0x5678")).c_str(), nullptr), OS_STS_SUCCESS);
  ASSERT_EQ(probe.Probe(), OS_STS_SUCCESS);
  // The device files are numbered in the order of plugging.
  EXPECT_EQ(Probed(&probe), (std::vector<std::string>{"\\\\.\\Usbscan0 SN0001", "\\\\.\\Usbscan1 SN0002"}));
  OsUsbInfo* p = probe.GetFirst();
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p->osusbfind.szSerialNumber, "SN0001");
  EXPECT_STREQ(p->osusbfind.szModelName, "FakeModel") << "the registered entry";
  EXPECT_EQ(p->osusbfind.eosusbversion, 0x200u);
  EXPECT_EQ(p->lState, 2);
  EXPECT_EQ(p->osusbfind.eosusbconnection, 1u);

  // The chosen scanner stays online, held once however often it is asked.
  EXPECT_TRUE(probe.Online());
  EXPECT_TRUE(probe.Online());
  // Two online answers, but a single lock.
  EXPECT_EQ(s_lLocks, 1);

  // The other scanner leaving changes nothing; the chosen one leaving takes
  // the device offline even though a scanner of its model is still there.
  m_ptestbed->Unplug(iSecond);
  EXPECT_TRUE(probe.Online());
  // Puts a scanner of the same model back before the chosen one leaves, so an online check that
  // looked only at the model would wrongly say yes.
  Plug(0x5678, "SN0003");
  m_ptestbed->Unplug(iFirst);
  EXPECT_FALSE(probe.Online());
  // The failed check has taken no further lock.
  EXPECT_EQ(s_lLocks, 1);
}

// With an empty device list, each scanner is taken and described by its own product and maker
// names. The USB version follows from the bulk packet size.
TEST_F(LegacyProbeTest, WithoutRegisteredDevicesEveryScannerIsTakenWithItsUsbVersion) {
  struct Case {
    uint16_t u16Pid;
    uint16_t u16BulkMaxPacket;
    uint32_t u32Version;
  };
  // 64 bytes means 0x101, 512 means 0x200 and 1024 means 0x300. A size of 32 is treated as 64 and
  // logged, so it also gives 0x101.
  const std::vector<Case> cases = {
      {0x0001, 32, 0x101}, {0x0002, 64, 0x101}, {0x0003, 512, 0x200}, {0x0004, 1024, 0x300}};
  for (const Case& c : cases) Plug(c.u16Pid, ("SN" + std::to_string(c.u16Pid)).c_str(), c.u16BulkMaxPacket);
  COsUsbProbeLegacy probe(m_pusb.get());
  ASSERT_EQ(probe.RegisterDevicesForProbe("<devicelist></devicelist>", nullptr), OS_STS_SUCCESS);
  ASSERT_EQ(probe.Probe(), OS_STS_SUCCESS);
  size_t i = 0;
  for (OsUsbInfo* p = probe.GetFirstProbed(); p; p = probe.GetNextProbed(), ++i) {
    // Stops before cases is read past its end if too many scanners come back; the comparison after
    // the loop catches too few.
    ASSERT_LT(i, cases.size());
    SCOPED_TRACE(cases[i].u16BulkMaxPacket);
    EXPECT_EQ(p->osusbfind.lPid, cases[i].u16Pid);
    EXPECT_EQ(p->osusbfind.eosusbversion, cases[i].u32Version);
    EXPECT_STREQ(p->osusbfind.szGroup, "models");
    EXPECT_STREQ(p->osusbfind.szDeviceType, "adf");
    EXPECT_STREQ(p->osusbfind.szModelName, "FakeScanner");
    EXPECT_STREQ(p->osusbfind.szMfg, "FakeMaker");
  }
  EXPECT_EQ(i, cases.size());
  EXPECT_TRUE(m_log.Has("Invalid uReadDataAlignment, assuming 64 (USB 1.1)...32"));
}

// One scanner with serial number 2500 is probed under different limits. A registered entry that
// rules it out makes the probe end with OS_STS_ENDOFLIST.
TEST_F(LegacyProbeTest, SerialRangesAndTheDeviceFileOverrideChooseWhatIsProbed) {
  Plug(0x5678, "2500");
  struct Case {
    const char* szName;
    std::string strExtra;
    const char* szOptions;
    EOSSTS eossts;
    const char* szLog;
  };
  // 2500 lies above 1000 to 2000, inside 1000 to 3000 and below a minimum of 3000. A device file
  // given in the options must be the scanner's own, compared without regard to case: usbscan0
  // matches Usbscan0.
  const std::vector<Case> cases = {
      {"above the range",
       "<minimumserialnumber>1000</minimumserialnumber><maximumserialnumber>2000</maximumserialnumber>", nullptr,
       OS_STS_ENDOFLIST, "probe failed because the serial number is out of range...<2500>"},
      {"inside the range",
       "<minimumserialnumber>1000</minimumserialnumber><maximumserialnumber>3000</maximumserialnumber>", nullptr,
       OS_STS_SUCCESS, nullptr},
      {"below the minimum", "<minimumserialnumber>3000</minimumserialnumber>", nullptr, OS_STS_ENDOFLIST,
       "doesn't meet the minimum serial number value...<2500> < <3000> fails"},
      {"another device file", "", "<devicefilename>\\\\.\\Usbscan7</devicefilename>", OS_STS_ENDOFLIST, nullptr},
      {"its own device file", "", "<devicefilename>\\\\.\\usbscan0</devicefilename>", OS_STS_SUCCESS, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    // A new probe for each case, so that no registration is carried over from the case before.
    COsUsbProbeLegacy probe(m_pusb.get());
    ASSERT_EQ(probe.RegisterDevicesForProbe(List(Registered("0x5678", c.strExtra)).c_str(), c.szOptions),
              OS_STS_SUCCESS);
    EXPECT_EQ(probe.Probe(), c.eossts);
    // The log gathers the lines of all cases, so each expected text has to be one that no earlier
    // case writes.
    if (c.szLog) {
      EXPECT_TRUE(m_log.Has(c.szLog)) << c.szLog;
    }
  }
}

// The same probe runs twice, first with the fixture's log mask and then with 0x8000 added, and
// only the second run may trace the registry calls.
TEST_F(LegacyProbeTest, RegistryTraceOnlyWithItsSwitchAndNeverFromTheOnlineCheck) {
  Plug(0x5678, "SN0001");
  COsUsbProbeLegacy probe(m_pusb.get());
  ASSERT_EQ(probe.RegisterDevicesForProbe(List(Registered("0x5678")).c_str(), nullptr), OS_STS_SUCCESS);
  ASSERT_EQ(probe.Probe(), OS_STS_SUCCESS);
  EXPECT_FALSE(m_log.Has("RegOpenKeyExA("));
  ostest::TestLog log(0x1 | 0x8000);
  ASSERT_EQ(probe.Probe(), OS_STS_SUCCESS);
  // The spaces after the arrows are part of the match: they show how deep a step is nested, so a
  // changed indentation fails here too.
  for (const char* sz :
       {"usbpnp>>> RegOpenKeyExA(SYSTEM\\CurrentControlSet\\Control\\Class\\"
        "{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}) before",
        "usbpnp>>>   RegQueryValueExA(\\\\.\\Usbscan0) after...0", "usbpnp>>>     CreateFileA(\\\\.\\Usbscan0) before",
        "usbpnp>>>     CloseHandle() after", "usbpnp>>>           copy data...0 0", "usbpnp>>> find the first 'models'",
        "usbpnp>>> probe exit (success)"})
    EXPECT_TRUE(log.Has(sz)) << sz;
  // Marks where the probe's own trace ends; only lines written after it belong to the online
  // check.
  const int iLines = int(log.Lines().size());
  EXPECT_TRUE(probe.Online());
  int iTraced = 0;
  const std::vector<std::string> vec = log.Lines();
  // Traced calls are written with "before" and "after", so these words tell them from ordinary log
  // lines.
  for (size_t i = size_t(iLines); i < vec.size(); ++i)
    if (vec[i].find("before") != std::string::npos || vec[i].find("after") != std::string::npos) ++iTraced;
  EXPECT_EQ(iTraced, 0) << "the online check writes no registry trace";
}

// With false as its last argument, COsUsbProbe creates the legacy probe and neither of the two
// lists. The calls after that go through the outer class and must give what the legacy probe
// gives.
TEST_F(LegacyProbeTest, ProbeSelectionWithoutTheServiceIsTheLegacyStrategy) {
  Plug(0x5678, "SN0001");
  COsUsbProbe probe(m_pusb.get(), nullptr, false);
  ASSERT_NE(probe.Legacy(), nullptr);
  EXPECT_EQ(probe.PnpList(), nullptr);
  EXPECT_EQ(probe.NewPnpList(), nullptr);
  // Starting the monitor counts as a success although there is no list to keep up to date.
  EXPECT_TRUE(probe.MonitorStart()) << "nothing to watch";
  ASSERT_EQ(probe.RegisterDevicesForProbe(List(Registered("0x5678")).c_str(), nullptr), OS_STS_SUCCESS);
  ASSERT_EQ(probe.Probe(), OS_STS_SUCCESS);
  ASSERT_NE(probe.GetFirst(), nullptr);
  EXPECT_STREQ(probe.GetFirst()->osusbfind.szDevicefilename, "\\\\.\\Usbscan0");
  EXPECT_TRUE(probe.Online(nullptr, nullptr));
}

}  // namespace
