// The scanner driver library in the real host, driven by a real TCP parent,
// against the fake network scanner on loopback: the image it reads and its
// digest, the device lock it holds from open to close, and its failures.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fake_netscanner.h"
#include "os_cosdevicelist.h"
#include "os_cosusb.h"
#include "scannerdriver_host.h"
#include "test_digest.h"
#include "test_log.h"

namespace {

namespace sd = scannerdriver;
using ostest::FakeNetScanner;
using ostest::FakeNetScannerOptions;

std::string PatternDigest(uint64_t a_u64Bytes) { return ostest::StreamSha256Hex(a_u64Bytes, ostest::NetPattern); }

class ScannerDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeNetScannerOptions options;
    ASSERT_TRUE(m_scanner.Start(options));
    StartHost();
  }

  void StartHost() { StartHostWith({}); }
  void StartHostWith(const std::vector<std::string>& a_vecEnv) {
    m_phost = std::make_unique<drvtest::DriverHost>(m_dir.Path());
    m_phost->Start(a_vecEnv);
  }
  int EndHost() { return m_phost->End(); }

  void TearDown() override {
    // The driver's log tells what it did.
    if (HasFailure() && m_phost) std::fprintf(stderr, "%s", m_phost->DriverLog().c_str());
    m_phost.reset();
    m_scanner.Stop();
  }

  // The scanner's entry as the service's network list gives it.
  std::string Entry(uint32_t a_u32LockOut, uint32_t a_u32LockIn) const {
    return "<group>models</group><devicetype>adf</devicetype><model>FakeModel</model><ether><vid>0x1234</vid>"
           "<pid>0x5678</pid><serialnumber>DRV1</serialnumber><ipv4>127.0.0.1</ipv4><lockportin>" +
           std::to_string(a_u32LockIn) + "</lockportin><lockportout>" + std::to_string(a_u32LockOut) +
           "</lockportout><eventportin>0</eventportin><tls>off</tls></ether>";
  }
  std::string OpenTask(int64_t a_llId) const {
    return sd::OpenTask(a_llId, "FakeModel", 2,
                        "\t\t<device>" + Entry(m_scanner.LockOutPort(), m_scanner.LockInPort()) + "</device>\n");
  }

  // The scanner's record as the service keeps it (of a family, if given).
  OsUsbFind Record(const char* a_szSerial, const char* a_szFolder = "") const {
    OsUsbFind find = {};
    find.eosusbwire = OS_USBWIRE_ETHER;
    std::snprintf(find.szGroup, sizeof(find.szGroup), "models");
    std::snprintf(find.szDeviceType, sizeof(find.szDeviceType), "adf");
    std::snprintf(find.szModelName, sizeof(find.szModelName), "FakeModel");
    std::snprintf(find.szFolder, sizeof(find.szFolder), "%s", a_szFolder);
    std::snprintf(find.szSerialNumber, sizeof(find.szSerialNumber), "%s", a_szSerial);
    std::snprintf(find.szIpv4, sizeof(find.szIpv4), "127.0.0.1");
    std::snprintf(find.szLockPortOut, sizeof(find.szLockPortOut), "%u", m_scanner.LockOutPort());
    std::snprintf(find.szLockPortIn, sizeof(find.szLockPortIn), "%u", m_scanner.LockInPort());
    find.lVid = 0x1234;
    find.lPid = 0x5678;
    find.lTls = 1;
    find.bInUse = 1;
    return find;
  }

  std::string Ask(const std::string& a_strTask) { return m_phost->Ask(a_strTask); }

  bool Locked() { return m_scanner.LockRequests() > m_scanner.UnlockRequests(); }

  ostest::TestMem m_mem;
  ostest::TempDir m_dir;
  FakeNetScanner m_scanner;
  std::unique_ptr<drvtest::DriverHost> m_phost;
};

// Sizes around the read size, and an image in frames that match no read.
TEST_F(ScannerDriverTest, ScanAnswersTheImageSizeAndDigestWhileTheLockIsHeld) {
  const std::string strOpen = Ask(OpenTask(7));
  ASSERT_EQ(sd::Field(strOpen, "status"), "success") << strOpen;
  EXPECT_NE(strOpen.find("reply='00000000000000000007'"), std::string::npos) << strOpen;
  EXPECT_EQ(m_scanner.LockRequests(), 1);
  EXPECT_TRUE(Locked());

  uint64_t u64Chunk = 0;
  for (const uint64_t u64Bytes : {uint64_t(1), uint64_t(1048575), uint64_t(1048577), uint64_t(3145728 + 12345)}) {
    SCOPED_TRACE(u64Bytes);
    m_scanner.PushImage("bulkin", u64Bytes, 100000);
    const std::string strScan = Ask(sd::ScanTask(8, u64Bytes));
    ASSERT_EQ(sd::Field(strScan, "status"), "success") << strScan;
    EXPECT_EQ(sd::Field(strScan, "bytes"), std::to_string(u64Bytes));
    EXPECT_EQ(sd::Field(strScan, "sha256"), PatternDigest(u64Bytes));
    u64Chunk = std::strtoull(sd::Field(strScan, "chunk").c_str(), nullptr, 10);
    EXPECT_GT(u64Chunk, 0u);
    // The one lock of the open, still held between the scans.
    EXPECT_EQ(m_scanner.LockRequests(), 1);
    EXPECT_TRUE(Locked());
  }
  // No read was larger than the chunk size the reply names: the last image
  // took more reads than one.
  EXPECT_LE(u64Chunk, 3145728u);

  const std::string strClose = Ask(sd::CloseTask(9));
  EXPECT_EQ(sd::Field(strClose, "status"), "success") << strClose;
  EXPECT_TRUE(m_scanner.WaitFor([&] { return m_scanner.UnlockRequests() == 1; }, 5000));
  EXPECT_FALSE(Locked());
  EXPECT_EQ(EndHost(), 0);
}

// The entry exactly as the service's list writer writes a network scanner
// (CDATA, line ends, the long form's every field).
TEST_F(ScannerDriverTest, OpensFromTheEntryTheListWriterWrites) {
  const OsUsbFind find = Record("LIST1");
  std::vector<char> vec(65536);
  const char* szList = COsUsb::CreateDeviceList(nullptr, true, &find, vec.data(), vec.size(), nullptr, false, false,
                                                nullptr, true, false, false);
  ASSERT_NE(szList, nullptr);
  const std::string strDevice = sd::Field(szList, "device");
  ASSERT_NE(strDevice.find("<![CDATA[LIST1]]>"), std::string::npos) << szList;
  const std::string strOpen =
      Ask(sd::OpenTask(1, "FakeModel", 2, "\t\t<serial>LIST1</serial>\n\t\t<device>" + strDevice + "</device>\n"));
  ASSERT_EQ(sd::Field(strOpen, "status"), "success") << strOpen << szList;
  EXPECT_TRUE(Locked());
  m_scanner.PushImage("bulkin", 70000, 65536);
  EXPECT_EQ(sd::Field(Ask(sd::ScanTask(2, 70000)), "sha256"), PatternDigest(70000));
}

// The scanner service's list of the driver's family ("scanner_driver"), as
// its list writer writes it: the probe of an open that names only the model
// (and the scanner's serial number) finds the network scanner there.
TEST_F(ScannerDriverTest, OpenFindsTheNetworkScannerInTheServicesListOfItsFamily) {
  // The host's probe reads the service's lists whether or not it sees the
  // service run; its configuration folder is a known one under the test's.
  EndHost();
  StartHostWith({"QXR_FORCEPROBE=1", "XDG_CONFIG_HOME=/config"});
  const std::string strLists = m_dir.Path() + "/config/qxr_vorel/common/vmscannerservice/lists";
  std::filesystem::create_directories(strLists);

  COsDeviceList list;
  const OsUsbFind find = Record("LIVE1", "scanner_driver");
  ASSERT_TRUE(list.LinkCreate(&find));
  std::vector<char> vec(65536);
  const char* szList = COsUsb::CreateDeviceList(&list, false, nullptr, vec.data(), vec.size(), nullptr, false, false,
                                                nullptr, true, true, false);
  ASSERT_NE(szList, nullptr);
  ostest::WriteFile(strLists + "/scanner_driver.pnp.list", szList);

  const std::string strOpen = Ask(sd::OpenTask(2, "FakeModel", 2, "\t\t<serial>LIVE1</serial>\n"));
  ASSERT_EQ(sd::Field(strOpen, "status"), "success") << strOpen << szList << m_phost->DriverLog();
  EXPECT_EQ(m_scanner.LockRequests(), 1);
  EXPECT_TRUE(Locked());
  m_scanner.PushImage("bulkin", 70000, 65536);
  EXPECT_EQ(sd::Field(Ask(sd::ScanTask(3, 70000)), "sha256"), PatternDigest(70000));
  EXPECT_EQ(sd::Field(Ask(sd::CloseTask(4)), "status"), "success");
  EXPECT_TRUE(m_scanner.WaitFor([&] { return m_scanner.UnlockRequests() == 1; }, 5000));
  EXPECT_EQ(EndHost(), 0);
}

TEST_F(ScannerDriverTest, AParentThatGoesAwayOpenLeavesTheScannerUnlocked) {
  ASSERT_EQ(sd::Field(Ask(OpenTask(1)), "status"), "success");
  EXPECT_TRUE(Locked());
  // The host closes the interface towards the driver itself.
  EXPECT_EQ(EndHost(), 0);
  EXPECT_TRUE(m_scanner.WaitFor([&] { return m_scanner.UnlockRequests() == 1; }, 5000));
  EXPECT_FALSE(Locked());
}

TEST_F(ScannerDriverTest, AShortImageFailsTheScanInsteadOfHanging) {
  ASSERT_EQ(sd::Field(Ask(OpenTask(1)), "status"), "success");
  m_scanner.PushImage("bulkin", 200000, 65536);
  m_scanner.PushClose("bulkin");
  const std::string strScan = Ask(sd::ScanTask(2, 1000000));
  EXPECT_EQ(sd::Field(strScan, "status"), "fail") << strScan;
  EXPECT_EQ(sd::Field(strScan, "reason"), sd::kReasonRead) << strScan;
  EXPECT_EQ(sd::Field(strScan, "sha256"), "");
  // The lost connection gave the lock up (its connection is closed); the
  // driver still answers, and the scanner opens again.
  EXPECT_EQ(sd::Field(Ask(sd::CloseTask(3)), "status"), "success");
  // The host ends its relay after a close: a second one opens anew.
  EXPECT_EQ(EndHost(), 0);
  StartHost();
  ASSERT_EQ(sd::Field(Ask(OpenTask(4)), "status"), "success");
  EXPECT_EQ(m_scanner.LockRequests(), 2);
  m_scanner.PushImage("bulkin", 5000, 65536);
  const std::string strAgain = Ask(sd::ScanTask(5, 5000));
  EXPECT_EQ(sd::Field(strAgain, "sha256"), PatternDigest(5000)) << strAgain;
}

// Each failure is a reply with its reason, and the driver goes on.
TEST_F(ScannerDriverTest, FailuresAnswerTheirReason) {
  const std::string strStopped = Entry(1, 1);
  const struct {
    const char* szName;
    std::string strTask;
    const char* szReason;
  } kacases[] = {
      {"scan before open", sd::ScanTask(1, 10), sd::kReasonNotOpen},
      {"no scanner of the model on USB", sd::OpenTask(2, "FakeModel", 1), sd::kReasonNoScanner},
      {"entry of another model", sd::OpenTask(3, "OtherModel", 2, "\t\t<device>" + strStopped + "</device>\n"),
       sd::kReasonNoScanner},
      {"entry of another model ahead of the model asked for",
       sd::Task(3, "\t<interfaceopen>\n\t\t<device>" + strStopped +
                       "</device>\n\t\t<model>OtherModel</model>\n\t\t<wire>2</wire>\n\t</interfaceopen>\n"),
       sd::kReasonNoScanner},
      {"entry on a wire not asked for", sd::OpenTask(4, "FakeModel", 1, "\t\t<device>" + strStopped + "</device>\n"),
       sd::kReasonNoScanner},
      {"a scanner that does not answer", sd::OpenTask(5, "FakeModel", 2, "\t\t<device>" + strStopped + "</device>\n"),
       sd::kReasonOpen},
      {"a model name with markup", sd::OpenTask(6, "a&amp;b"), sd::kReasonBadTask},
      {"a task it does not know", sd::Task(7, "\t<getstatus></getstatus>\n"), sd::kReasonUnknownTask},
      {"scan after a failed open", sd::ScanTask(8, 10), sd::kReasonNotOpen},
  };
  for (const auto& c : kacases) {
    SCOPED_TRACE(c.szName);
    const std::string strReply = Ask(c.strTask);
    EXPECT_EQ(sd::Field(strReply, "status"), "fail") << strReply;
    EXPECT_EQ(sd::Field(strReply, "reason"), c.szReason) << strReply;
  }
  // None of it touched the scanner; a real open afterwards still works, and
  // a second open while open is refused without a second lock.
  EXPECT_EQ(m_scanner.LockRequests(), 0);
  ASSERT_EQ(sd::Field(Ask(OpenTask(9)), "status"), "success");
  const std::string strAgain = Ask(OpenTask(10));
  EXPECT_EQ(sd::Field(strAgain, "reason"), sd::kReasonAlreadyOpen) << strAgain;
  EXPECT_EQ(m_scanner.LockRequests(), 1);
  EXPECT_EQ(sd::Field(Ask(sd::CloseTask(11)), "status"), "success");
}

}  // namespace
