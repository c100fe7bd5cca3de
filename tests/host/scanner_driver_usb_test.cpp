// The scanner driver library in the real host over USB: a scanner on the
// umockdev testbed, found through the driver's device list by the scanner
// object's probe in the host process, its image stream read in the chunk
// size, and the host's clean end.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "scannerdriver_host.h"
#include "test_digest.h"
#include "usb_testbed.h"

namespace {

namespace sd = scannerdriver;
using ostest::UsbTestbed;

class ScannerDriverUsbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string strReason;
    if (!UsbTestbed::Available(&strReason)) GTEST_SKIP() << strReason;
    m_ptestbed = std::make_unique<UsbTestbed>();
    UsbTestbed::Device device;
    device.bulkin = UsbTestbed::BulkIn::kPattern;
    device.strSerial = "USBDRV1";
    m_iDevice = m_ptestbed->Plug(device);
    m_phost = std::make_unique<drvtest::DriverHost>(m_dir.Path());
    m_phost->Start();
  }
  void TearDown() override {
    if (HasFailure() && m_phost) std::fprintf(stderr, "%s", m_phost->DriverLog().c_str());
    m_phost.reset();
    m_ptestbed.reset();
  }

  ostest::TempDir m_dir;
  std::unique_ptr<UsbTestbed> m_ptestbed;
  int m_iDevice = -1;
  std::unique_ptr<drvtest::DriverHost> m_phost;
};

TEST_F(ScannerDriverUsbTest, FindsClaimsAndReadsTheUsbScanner) {
  const std::string strOpen = m_phost->Ask(sd::OpenTask(1, "FakeModel", 1, "\t\t<serial>USBDRV1</serial>\n"));
  ASSERT_EQ(sd::Field(strOpen, "status"), "success") << strOpen;
  const uint64_t u64Bytes = 2 * 1048576 + 777;
  const std::string strScan = m_phost->Ask(sd::ScanTask(2, u64Bytes));
  ASSERT_EQ(sd::Field(strScan, "status"), "success") << strScan;
  EXPECT_EQ(sd::Field(strScan, "bytes"), std::to_string(u64Bytes));
  EXPECT_EQ(sd::Field(strScan, "sha256"),
            ostest::StreamSha256Hex(u64Bytes, [](uint64_t a_u64At, uint8_t* a_pu8, size_t a_size) {
              for (size_t i = 0; i < a_size; i++) a_pu8[i] = UsbTestbed::PatternByte(a_u64At + i);
            }));
  EXPECT_EQ(sd::Field(m_phost->Ask(sd::CloseTask(3)), "status"), "success");
  // The host ends cleanly: nothing of the driver's USB layer outlives it.
  EXPECT_EQ(m_phost->End(), 0);
}

TEST_F(ScannerDriverUsbTest, AnotherSerialNumberIsNoScanner) {
  const std::string strOpen = m_phost->Ask(sd::OpenTask(1, "FakeModel", 1, "\t\t<serial>OTHER</serial>\n"));
  EXPECT_EQ(sd::Field(strOpen, "reason"), sd::kReasonNoScanner) << strOpen;
  // The scan that follows finds nothing open; the host still ends cleanly.
  EXPECT_EQ(sd::Field(m_phost->Ask(sd::ScanTask(2, 10)), "reason"), sd::kReasonNotOpen);
  EXPECT_EQ(m_phost->End(), 0);
}

}  // namespace
