// A driver whose USB scanner can also be reached over the network: the
// event channel tells who the scanner is (the inquiry file), and the filter
// then names it under every connection it reports.
#include <gtest/gtest.h>

#include <string>

#include "support/filterset_test_util.h"
#include "test_files.h"

namespace {

using fstest::FilterSetTest;
using fstest::SetResult;

const char kInquiry[] =
    "{\n\t\"SystemStatus\": {\n\t\t\"USB_HOST_CONNECTED\": \"1\",\n\t\t\"ETH0_CARRIER_DETECTED\": \"1\",\n"
    "\t\t\"ETH0_IP_ADDRESS\": \"127.0.0.9\",\n\t\t\"ETH0_IP_MODE\": \"dhcp\",\n\t\t\"UserMode\": \"SINGLE\",\n"
    "\t\t\"Vid\": \"0x1234\",\n\t\t\"Pid\": \"0x5678\",\n\t\t\"HostName\": \"usbnetscanner\",\n"
    "\t\t\"SerialNum\": \"SNU1\"\n\t}\n}";

class FilterUsbNetworkTest : public FilterSetTest {
 protected:
  void SetUp() override {
    LoadDriverConfig();
    m_service.SetInquiry(kInquiry);
  }
};

TEST_F(FilterUsbNetworkTest, TheInquiryNamesTheScannerOnEveryConnection) {
  struct Case {
    const char* szWord;
    EOSSTS eossts;
  } const aCase[] = {
      {"success", OS_STS_SUCCESS},
      {"fail", OS_STS_FAIL},
  };
  m_service.Start();
  for (const Case& c : aCase) {
    m_service.SetPiStatus(c.szWord);
    const SetResult result = Set("<devicelist></devicelist>", "");
    EXPECT_EQ(result.eossts, c.eossts) << c.szWord;
    const std::string strFilter = ostest::ReadFile(Family(".filter"));
    EXPECT_NE(strFilter.find("<usb>"), std::string::npos) << strFilter;
    EXPECT_NE(strFilter.find("<ether>"), std::string::npos) << strFilter;
    EXPECT_NE(strFilter.find("SNU1"), std::string::npos) << strFilter;
    // The caller gets the service's list of the family's scanners.
    EXPECT_NE(result.strOut.find("<usb>"), std::string::npos) << result.strOut;
    EXPECT_NE(result.strOut.find("qxrmodel"), std::string::npos) << result.strOut;
    ExpectNoMarkers();
  }
  m_service.Stop();
  // The wait for the system to set up the new devices: nothing pending here.
  EXPECT_EQ(m_log.Count("CMP_WaitNoPendingInstallEvents before..."), 2);
  EXPECT_EQ(m_log.Count("CMP_WaitNoPendingInstallEvents after...status=0"), 2);
}

TEST_F(FilterUsbNetworkTest, NoInquiryEndsTheCall) {
  ostest::ScopedEnv divisor("OSTEST_TIME_DIVISOR", "20");
  m_service.SetInquiry("");
  m_service.Start();
  const SetResult result = Set("<devicelist></devicelist>", "");
  m_service.Stop();
  EXPECT_EQ(result.eossts, OS_STS_FILE_NOTFOUND);
  EXPECT_FALSE(result.bOut);
  ExpectNoMarkers();
}

}  // namespace
