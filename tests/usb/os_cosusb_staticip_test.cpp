// Which installed model a scanner at a fixed address is: the lock exchange
// with the fake network scanner on loopback, the static-IP entries of an
// installed driver library, and the device-list XML written from them.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <string>
#include <vector>

// The object's state record shows it is left closed and keeps the record it
// had; the lock's retry wait is shortened through the lock code.
#include "fake_netscanner.h"
#include "internal/usb/cosusb_impl.h"
#include "internal/usb/cosusb_lock.h"
#include "lock_texts.h"
#include "os_coscfg.h"
#include "os_cosmonitorstate.h"
#include "os_cosusb.h"
#include "scanner_events.h"
#include "test_access.h"
#include "test_files.h"
#include "test_log.h"
#include "test_process.h"

namespace {

using ostest::FakeNetScanner;
using ostest::FakeNetScannerOptions;

constexpr size_t kOutSize = 16384;

class StaticipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_config.Set(OS_CFGTAG_SYSTEMDIRECTORY, m_dir.Path() + "/system");
    for (int32_t lTag : {OS_CFGTAG_FORCENETTIMEOUTLOCKOUTCONNECT, OS_CFGTAG_FORCENETTIMEOUTLOCKINCONNECT,
                         OS_CFGTAG_FORCENETTIMEOUTLOCKOUTWRITE, OS_CFGTAG_FORCENETTIMEOUTLOCKINREAD}) {
      m_config.Set(lTag, "1000");
    }
    m_posusb = new COsUsb(nullptr, nullptr, nullptr, nullptr, false, OS_MONITOR_MODE_NONE, nullptr, nullptr, nullptr,
                          nullptr, false, nullptr, 0, false);
    ASSERT_NE(ostest::Impl(*m_posusb), nullptr);
    ASSERT_EQ(m_posusb->Init(OS_USBWIRE_STATICIP, nullptr, nullptr, nullptr), OS_STS_SUCCESS);
  }

  void TearDown() override {
    delete m_posusb;
    m_scanner.Stop();
    OsMonitorSetMask(0);
    if (HasFailure()) std::fprintf(stderr, "%s", m_log.Contents().c_str());
  }

  // A driver installed in the system folder with the static-IP entries.
  void InstallDriver() {
    const std::string strLib = m_dir.Path() + "/system/qxr_s1/lib";
    std::filesystem::create_directories(strLib);
    std::filesystem::copy_file(STATICIP_DEVICE_LIBRARY, strLib + "/device.so",
                               std::filesystem::copy_options::overwrite_existing);
  }

  void StartScanner() {
    FakeNetScannerOptions options;
    options.vecPipes = {"bulkin", "bulkout"};
    ASSERT_TRUE(m_scanner.Start(options));
    m_strLockOut = std::to_string(m_scanner.LockOutPort());
    m_strLockIn = std::to_string(m_scanner.LockInPort());
  }

  std::string Discover(const char* a_szHost, const char* a_szLockOut, const char* a_szLockIn, const char* a_szEvent) {
    std::vector<char> vec(kOutSize, 'x');
    m_posusb->DiscoverStaticipModel(a_szHost, a_szLockOut, a_szLockIn, a_szEvent, vec.data(), vec.size());
    return std::string(vec.data());
  }
  std::string Discover(const char* a_szHost, const char* a_szEvent = nullptr) {
    return Discover(a_szHost, m_strLockOut.c_str(), m_strLockIn.c_str(), a_szEvent);
  }

  // xmllint's verdict on the text, and the text of one element.
  bool XmlAccepted(const std::string& a_str) {
    const std::string strPath = m_dir.File("out.xml");
    ostest::WriteFile(strPath, a_str);
    return ostest::RunProgram({"xmllint", "--noout", strPath}) == 0;
  }
  std::string XmlString(const std::string& a_str, const std::string& a_strXpath) {
    const std::string strPath = m_dir.File("out.xml");
    ostest::WriteFile(strPath, a_str);
    std::string str;
    ostest::RunProgram({"xmllint", "--xpath", a_strXpath, strPath}, &str);
    if (!str.empty() && str.back() == '\n') str.pop_back();
    return str;
  }

  OsUsbImplPod* Pod() const { return ostest::Impl(*m_posusb)->GetPod(); }

  ostest::TestMem m_mem;
  ostest::TestLog m_log{0x1 | 0x4};
  ostest::TempDir m_dir;
  usbtest::NetScannerConfig m_config{m_dir.Path(), "staticip"};
  FakeNetScanner m_scanner;
  COsUsb* m_posusb = nullptr;
  std::string m_strLockOut;
  std::string m_strLockIn;
};

TEST_F(StaticipTest, ScannerIdsFindTheInstalledModelWithHostAndPortsFilledIn) {
  InstallDriver();
  StartScanner();
  OsUsbInfo* pinfoBefore = Pod()->m_posusbinfo;
  const std::string str = Discover("127.0.0.1", "7003");
  ASSERT_TRUE(XmlAccepted(str)) << str;
  EXPECT_EQ(XmlString(str, "string(//model)"), "qx-s1");
  EXPECT_EQ(XmlString(str, "string(//staticip/vid)"), "0x1234");
  EXPECT_EQ(XmlString(str, "string(//staticip/ipdns)"), "127.0.0.1");
  EXPECT_EQ(XmlString(str, "string(//staticip/lockportout)"), m_strLockOut);
  EXPECT_EQ(XmlString(str, "string(//staticip/lockportin)"), m_strLockIn);
  EXPECT_EQ(XmlString(str, "string(//staticip/eventportin)"), "7003");
  // One exchange, and the lock given back before the answer.
  EXPECT_EQ(m_scanner.LockRequests(), 1);
  EXPECT_EQ(m_scanner.UnlockRequests(), 1);
  // The object is left closed, with the record it had.
  EXPECT_EQ(Pod()->m_lIsOpen.load(), 0);
  EXPECT_EQ(Pod()->m_posusbinfo, pinfoBefore);
  EXPECT_EQ(m_posusb->IsDeviceLocked(), 0);
  // And it asks again as well as the first time.
  EXPECT_EQ(Discover("127.0.0.1", "7003"), str);
  EXPECT_EQ(m_scanner.LockRequests(), 2);
}

TEST_F(StaticipTest, HostileHostTextStaysCharacterData) {
  InstallDriver();
  StartScanner();
  // The name resolves through the service's discovered scanners.
  const std::string strHost = "qx\"'<b>&amp;]]><x/>";
  char szList[512];
  ASSERT_EQ(COsCfg::PathGet(szList, sizeof(szList), OS_PATH_WRITEABLE_FILE_VMSCANNERSERVICE_NETLIST, nullptr, nullptr,
                            nullptr, nullptr),
            OS_STS_SUCCESS);
  std::filesystem::create_directories(std::filesystem::path(szList).parent_path());
  ostest::WriteFile(szList, "<devicelist><device><ether><mdnsname>" + strHost +
                                "</mdnsname><ipv4>127.0.0.1</ipv4></ether></device></devicelist>");
  OsMonitorSetMask(OS_MONITORMASK_MDNS);
  const std::string str = Discover(strHost.c_str());
  ASSERT_FALSE(str.empty()) << m_log.Contents();
  ASSERT_TRUE(XmlAccepted(str)) << str;
  EXPECT_EQ(XmlString(str, "string(//staticip/ipdns)"), strHost);
  EXPECT_EQ(XmlString(str, "count(//x)"), "0");
}

TEST_F(StaticipTest, PortTextsThatAreNoPortsKeepTheEntrysOwn) {
  InstallDriver();
  StartScanner();
  for (const char* sz : {"0", "abc", "70000", "6004<x/>", "-5", " 6004", ""}) {
    SCOPED_TRACE(sz);
    const std::string str = Discover("127.0.0.1", sz);
    ASSERT_TRUE(XmlAccepted(str)) << str;
    EXPECT_EQ(XmlString(str, "string(//staticip/eventportin)"), "6003");
    EXPECT_EQ(XmlString(str, "count(//x)"), "0");
  }
  // A lock port that is no port sends the exchange to the entry's default,
  // where no scanner answers: nothing is found and this scanner is not asked.
  const int32_t lConnections = m_scanner.Connections("lockout");
  EXPECT_EQ(Discover("127.0.0.1", "6e3", m_strLockIn.c_str(), nullptr), "");
  EXPECT_EQ(m_scanner.Connections("lockout"), lConnections);
  EXPECT_TRUE(m_log.Has("usbpnp>>> DiscoverStaticipModel: no device found..."));
}

TEST_F(StaticipTest, NothingFoundLeavesTheOutputEmpty) {
  struct Case {
    const char* szName;
    bool blDriver;
    const char* szHost;
    std::string strAnswer;  // the scanner's lock answer; empty for the default grant
    const char* szLog;
  };
  const std::vector<Case> veccases = {
      {"no driver", false, "127.0.0.1", "", "upbpnp>>> DiscoverStaticipModel: no staticip's found..."},
      {"unresolvable host", true, "no-such-host.invalid", "",
       "usbpnp>>> DiscoverStaticipModel: couldn't find anything for...<no-such-host.invalid>"},
      {"ids of no installed model", true, "127.0.0.1",
       ostest::LockAnswer("<vid>0x7777</vid><pid>0x8888</pid><status>success</status><lockid>5</lockid>"), nullptr},
  };
  StartScanner();
  for (const Case& c : veccases) {
    SCOPED_TRACE(c.szName);
    if (c.blDriver) InstallDriver();
    if (!c.strAnswer.empty()) m_scanner.ScriptLock({c.strAnswer});
    const int32_t lLocks = m_scanner.LockRequests();
    EXPECT_EQ(Discover(c.szHost), "");
    if (c.szLog != nullptr) {
      EXPECT_TRUE(m_log.Has(c.szLog));
    }
    EXPECT_EQ(m_scanner.LockRequests(), lLocks + (c.strAnswer.empty() ? 0 : 1));
    EXPECT_EQ(Pod()->m_lIsOpen.load(), 0);
    EXPECT_NE(Pod()->m_posusbinfo, nullptr);
  }
}

}  // namespace
