// A driver's filter against a stand-in for the scanner service and the
// fake scanner web interface: removal, the display data, the USB filter from
// the driver's own device configuration, one network scanner's filter, and
// pairing by address or pairing code.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "fake_webif.h"
#include "os_cosstring.h"
#include "support/filterset_test_util.h"
#include "support/monitor_wait_util.h"
#include "test_files.h"
// The pairing text's addresses are read by an internal helper; the exempt
// family is a build constant.
#include "internal/monitor/cosmonitor_filterset.h"
#include "internal/monitor/cosmonitor_service.h"

namespace {

using fstest::FilterSetTest;
using fstest::SetResult;

// The driver's USB document feeder as its device configuration gives it,
// without what only the driver reads.
const std::string kUsbFilter =
    "<devicelist>\n<device><group>models</group><devicetype>adf</devicetype><folder>qxrmodel</folder><usb><vid>"
    "0x1234</vid><pid>0x5678</pid></usb></device>\n</devicelist>";

const std::string kOldFilter =
    "<devicelist><device><group>models</group><devicetype>adf</devicetype><folder>qxrmodel</folder><ether><vid>"
    "0x1234</vid><pid>0x5678</pid><serialnumber>OLD1</serialnumber></ether></device></devicelist>";

// A loopback port on which nothing listens.
std::string DeadAddress(int a_iPort) { return "127.0.0.1:" + std::to_string(a_iPort); }

std::vector<std::string> Addresses(const char* a_szPairing) {
  char asz[cosmonitor::kPairingAddressMax][cosmonitor::kPairingAddressSize];
  const size_t sizeCount = cosmonitor::PairingAddresses(a_szPairing, asz);
  std::vector<std::string> vec;
  for (size_t ii = 0; ii < sizeCount; ++ii) vec.emplace_back(asz[ii]);
  return vec;
}

TEST(PairingAddresses, CodesAddressesAndNames) {
  struct Case {
    const char* szPairing;
    std::vector<std::string> vecExpected;
  } const aCase[] = {
      {"c0a80164", {"192.168.1.100"}},
      // Typed in capitals, the letter O for each zero.
      {"COA8O164", {"192.168.1.100"}},
      {"10.0.0.5 COA8O164", {"10.0.0.5", "192.168.1.100"}},
      // "l" and "i" are ones; only the first eight digits count.
      {"7F00000l", {"127.0.0.1"}},
      {"7f0000I2ff", {"127.0.0.18"}},
      // Host names, short items and addresses stay as written.
      {"scannerhost", {"scannerhost"}},
      {"scan.example.net", {"scan.example.net"}},
      {"abc12", {"abc12"}},
      {"  10.0.0.5   host-two  ", {"10.0.0.5", "host-two"}},
      {"", {}},
      {"1.1.1.1 2.2.2.2 3.3.3.3 4.4.4.4 5.5.5.5 6.6.6.6 7.7.7.7 8.8.8.8 9.9.9.9",
       {"1.1.1.1", "2.2.2.2", "3.3.3.3", "4.4.4.4", "5.5.5.5", "6.6.6.6", "7.7.7.7", "8.8.8.8"}},
  };
  for (const Case& c : aCase) EXPECT_EQ(Addresses(c.szPairing), c.vecExpected) << c.szPairing;
  EXPECT_TRUE(Addresses(nullptr).empty());
  // An item is cut at 127 characters.
  const std::string strLong(200, 'x');
  EXPECT_EQ(Addresses(strLong.c_str()), std::vector<std::string>{std::string(127, 'x')});
}

TEST_F(FilterSetTest, RemovalDeletesEveryFileOfTheFamily) {
  const std::vector<std::string> vecFamily = {".filter", ".pi", ".inquiry", ".buttons", ".events"};
  for (const std::string& str : vecFamily) ostest::WriteFile(Family(str), "x");
  ostest::WriteFile(File("otherfam.filter"), "keep");
  ostest::WriteFile(File(std::string(fstest::kModel) + "x.filter"), "keep");
  ostest::WriteFile(File("pcid.txt"), "keep");
  for (const char* sz : {static_cast<const char*>(""), static_cast<const char*>(nullptr)}) {
    const SetResult result = Set(sz, sz);
    EXPECT_EQ(result.eossts, OS_STS_SUCCESS);
    for (const std::string& str : vecFamily) EXPECT_FALSE(Exists(Family(str))) << str;
    EXPECT_TRUE(Exists(File("otherfam.filter")));
    EXPECT_TRUE(Exists(File(std::string(fstest::kModel) + "x.filter")));
    EXPECT_TRUE(Exists(File("pcid.txt")));
    ExpectNoMarkers();
  }
}

TEST_F(FilterSetTest, WithoutAFamilyNothingIsRemoved) {
  ostest::WriteFile(File(".filter"), "x");
  ostest::WriteFile(File(".pi"), "x");
  m_tree.Set(OS_CFGTAG_MODELDIRECTORYREAL, "");
  EXPECT_EQ(Set("", "").eossts, OS_STS_FAIL);
  EXPECT_TRUE(Exists(File(".filter")));
  EXPECT_TRUE(Exists(File(".pi")));
}

TEST_F(FilterSetTest, ImmediateUsbFilterIsWrittenWithoutWaiting) {
  // No service answers: an immediate filter does not wait for one.
  const SetResult result = Set("<devicelist></devicelist>", "", "true");
  EXPECT_EQ(result.eossts, OS_STS_SUCCESS);
  EXPECT_LT(result.i64Ms, 400);
  EXPECT_EQ(ostest::ReadFile(Family(".filter")), kUsbFilter);
  ASSERT_TRUE(result.bOut);
  EXPECT_EQ(result.strOut, kUsbFilter);
  // The USB filter leaves no pairing text behind.
  ExpectNoMarkers();
  EXPECT_STREQ(m_monitor->FilterGet(), kUsbFilter.c_str());
}

// The files of a call in a folder others may write to: a link planted under
// each leads into a folder only root may enter. The call replaces the link
// with a file of its own, of mode 0664 whatever the umask (every user's
// driver writes them), or leaves nothing for a marker that goes at the end;
// the link's target stays as it was.
TEST_F(FilterSetTest, APlantedLinkIsReplacedNeverWrittenThroughUnderEveryUmask) {
  const std::string strPrivate = m_tree.dir.Path() + "/private";
  ASSERT_EQ(::mkdir(strPrivate.c_str(), 0700), 0);
  const std::string strImage = File("image.png");
  ostest::WriteFile(strImage, "image");
  struct Case {
    std::string strName;
    const char* szContent;  // nullptr: gone at the end
  };
  const Case acase[] = {{Family(".filter"), kUsbFilter.c_str()},
                        {File("alice.displaystring"), "Hello"},
                        {Family(".pi"), nullptr},
                        {Family(".pifilterset"), nullptr}};
  for (const mode_t modeUmask : {mode_t(0), mode_t(002), mode_t(077)}) {
    SCOPED_TRACE("umask " + std::to_string(modeUmask));
    for (size_t ii = 0; ii < std::size(acase); ++ii) {
      const std::string strTarget = strPrivate + "/target" + std::to_string(ii);
      std::filesystem::remove(acase[ii].strName);
      ostest::WriteFile(strTarget, "root only\n");
      ASSERT_EQ(::chmod(strTarget.c_str(), 0600), 0);
      ASSERT_EQ(::symlink(strTarget.c_str(), acase[ii].strName.c_str()), 0);
    }
    const SetResult result = [&] {
      const ostest::ScopedUmask umask(modeUmask);
      return Set("<devicelist></devicelist>", "", "true", true, strImage.c_str(), "Hello");
    }();
    EXPECT_EQ(result.eossts, OS_STS_SUCCESS);
    for (size_t ii = 0; ii < std::size(acase); ++ii) {
      SCOPED_TRACE(acase[ii].strName);
      const std::string strTarget = strPrivate + "/target" + std::to_string(ii);
      EXPECT_EQ(ostest::ReadFile(strTarget), "root only\n");
      struct stat st {};
      ASSERT_EQ(::lstat(strTarget.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0600u);
      if (acase[ii].szContent == nullptr) {
        EXPECT_NE(::lstat(acase[ii].strName.c_str(), &st), 0);
        continue;
      }
      ASSERT_EQ(::lstat(acase[ii].strName.c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_mode & 07777, 0664u);
      EXPECT_EQ(ostest::ReadFile(acase[ii].strName), acase[ii].szContent);
    }
  }
}

TEST_F(FilterSetTest, UsbFilterWaitsForTheServiceInTwoBounces) {
  ostest::WriteFile(Family(".filter"), kOldFilter);
  m_service.Start();
  const SetResult result = Set("<devicelist></devicelist>", "");
  m_service.Stop();
  EXPECT_EQ(result.eossts, OS_STS_SUCCESS);
  EXPECT_EQ(result.strOut, kUsbFilter);
  EXPECT_EQ(m_service.Filters(), (std::vector<std::string>{kOldFilter, "<devicelist></devicelist>", kUsbFilter}));
  ExpectNoMarkers();
}

TEST_F(FilterSetTest, FilterGetReadsTheFamilysFilter) {
  EXPECT_STREQ(m_monitor->FilterGet(), "");
  ostest::WriteFile(Family(".filter"), kOldFilter);
  EXPECT_STREQ(m_monitor->FilterGet(), kOldFilter.c_str());
  // A text the buffer cannot hold whole is no filter.
  ostest::WriteFile(Family(".filter"), std::string(8192, 'x'));
  EXPECT_STREQ(m_monitor->FilterGet(), "");
}

TEST_F(FilterSetTest, DisplayImageStaysTextIsReplaced) {
  const std::string strFirst = File("first.png");
  const std::string strSecond = File("second.png");
  ostest::WriteFile(strFirst, "first image");
  ostest::WriteFile(strSecond, "second image");
  EXPECT_EQ(Set("<devicelist></devicelist>", "", "true", true, strFirst.c_str(), "Hello").eossts, OS_STS_SUCCESS);
  EXPECT_EQ(ostest::ReadFile(File("alice.displayimage")), "first image");
  EXPECT_EQ(ostest::ReadFile(File("alice.displaystring")), "Hello");
  EXPECT_EQ(Set("<devicelist></devicelist>", "", "true", true, strSecond.c_str(), "Again").eossts, OS_STS_SUCCESS);
  EXPECT_EQ(ostest::ReadFile(File("alice.displayimage")), "first image");
  EXPECT_EQ(ostest::ReadFile(File("alice.displaystring")), "Again");
}

TEST_F(FilterSetTest, NetworkDeviceLosesItsConnectionFields) {
  struct Case {
    const char* szText;
    const char* szExpected;
  } const aCase[] = {
      {"<devicelist><device><ether><vid>0x1234</vid><ipv4>10.0.0.7</ipv4><adapterindex>3</adapterindex>"
       "<lockportin>7100</lockportin><nicguid>{1}</nicguid><serialnumber>SN1</serialnumber></ether></device>"
       "</devicelist>",
       "<devicelist><device><ether><vid>0x1234</vid><ipv4></ipv4><adapterindex></adapterindex>"
       "<lockportin></lockportin><nicguid></nicguid><serialnumber>SN1</serialnumber></ether></device>"
       "</devicelist>"},
      // A scanner that is its own access point keeps the rest.
      {"<devicelist><device><wifi><ssidadhoc>true</ssidadhoc><ipv4>10.0.0.1</ipv4><adapterindex>3</adapterindex>"
       "</wifi></device></devicelist>",
       "<devicelist><device><wifi><ssidadhoc>true</ssidadhoc><ipv4>10.0.0.1</ipv4><adapterindex></adapterindex>"
       "</wifi></device></devicelist>"},
  };
  m_service.Start();
  for (const Case& c : aCase) {
    const SetResult result = Set(c.szText, "", "false", false);
    EXPECT_EQ(result.eossts, OS_STS_SUCCESS);
    EXPECT_EQ(ostest::ReadFile(Family(".filter")), c.szExpected);
  }
  m_service.Stop();
  ExpectNoMarkers();
}

// Pairing against the fake web interface.
class FilterPairingTest : public FilterSetTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_webif.Start(false));
    LoadDriverConfig();
    m_service.SetPiStatus("success");
  }
  ostest::FakeWebIf m_webif;
};

TEST_F(FilterPairingTest, TheSecondAddressAnswers) {
  ostest::FakeWebIf webifGone;
  ASSERT_TRUE(webifGone.Start(false));
  const std::string strGone = webifGone.PlainAddress();
  webifGone.Stop();
  const std::string strPairing = strGone + " " + m_webif.PlainAddress();
  m_service.Start();
  const SetResult result = Set("<devicelist></devicelist>", strPairing.c_str());
  m_service.Stop();
  EXPECT_EQ(result.eossts, OS_STS_SUCCESS);
  EXPECT_EQ(m_webif.Requests("GET", "/api/config/settings").size(), 1u);
  // The filter names the scanner the settings describe.
  const std::string strFilter = ostest::ReadFile(Family(".filter"));
  EXPECT_NE(strFilter.find("SN0001"), std::string::npos) << strFilter;
  EXPECT_NE(strFilter.find("<ether>"), std::string::npos) << strFilter;
  const std::vector<std::string> vecFilters = m_service.Filters();
  ASSERT_EQ(vecFilters.size(), 2u);
  EXPECT_EQ(vecFilters[0], "<devicelist></devicelist>");
  EXPECT_EQ(vecFilters[1], strFilter);
  // The caller gets what the service reported.
  EXPECT_EQ(result.strOut, ostest::ReadFile(List()));
  ExpectNoMarkers();
}

TEST_F(FilterPairingTest, PairingStatusDecides) {
  struct Case {
    const char* szWord;
    EOSSTS eossts;
  } const aCase[] = {
      {"busy", OS_STS_BUSY},
      {"notowner", OS_STS_NOTOWNER},
      {"fail", OS_STS_FAIL},
      {"garbled", OS_STS_FAIL},
  };
  m_service.Start();
  for (const Case& c : aCase) {
    m_service.SetPiStatus(c.szWord);
    const SetResult result = Set("<devicelist></devicelist>", m_webif.PlainAddress().c_str());
    EXPECT_EQ(result.eossts, c.eossts) << c.szWord;
    // The filter was written and taken up all the same.
    EXPECT_NE(ostest::ReadFile(Family(".filter")).find("SN0001"), std::string::npos);
    ExpectNoMarkers();
  }
  m_service.Stop();
}

TEST_F(FilterPairingTest, FailedSecondBounceStaysAFailureWhateverThePairingStatus) {
  ostest::ScopedEnv divisor("OSTEST_TIME_DIVISOR", "20");
  m_service.SetFindsNothing(true);
  m_service.Start();
  const SetResult result = Set("<devicelist></devicelist>", m_webif.PlainAddress().c_str());
  m_service.Stop();
  EXPECT_EQ(result.eossts, OS_STS_FILE_NOTFOUND);
  EXPECT_FALSE(result.bOut);
  ExpectNoMarkers();
}

TEST_F(FilterPairingTest, NoPairingStatusIsAFailure) {
  ostest::ScopedEnv divisor("OSTEST_TIME_DIVISOR", "20");
  m_service.SetPiStatus("");
  m_service.Start();
  const SetResult result = Set("<devicelist></devicelist>", m_webif.PlainAddress().c_str());
  m_service.Stop();
  EXPECT_EQ(result.eossts, OS_STS_FILE_NOTFOUND);
  ExpectNoMarkers();
}

TEST_F(FilterPairingTest, ExemptFamilyInstalledMeansPlainHttp) {
  std::filesystem::create_directories(m_tree.strSystem + "/" + OS_MONITOR_EXEMPT_FAMILY);
  m_service.Start();
  const SetResult result = Set("<devicelist></devicelist>", m_webif.PlainAddress().c_str());
  m_service.Stop();
  EXPECT_EQ(result.eossts, OS_STS_SUCCESS);
  EXPECT_EQ(m_log.Count("HttpRequest(GET,https://"), 0);
  EXPECT_EQ(m_log.Count("HttpRequest(GET,http://"), 1);
}

TEST_F(FilterPairingTest, ExemptFamilyHasNoPairingStatusCheck) {
  // The scanner keeps one owner, but nobody answers for the pairing: the
  // exempt family does not ask.
  m_tree.Set(OS_CFGTAG_MODELDIRECTORYREAL, OS_MONITOR_EXEMPT_FAMILY);
  fstest::ServiceStandIn service(m_tree, OS_MONITOR_EXEMPT_FAMILY);
  service.Start();
  const SetResult result = Set("<devicelist></devicelist>", m_webif.PlainAddress().c_str());
  service.Stop();
  EXPECT_EQ(result.eossts, OS_STS_SUCCESS);
  EXPECT_LT(result.i64Ms, 10000);
  EXPECT_TRUE(m_log.Has("skipping .pistatus check"));
  EXPECT_FALSE(Exists(File(std::string(OS_MONITOR_EXEMPT_FAMILY) + ".pi")));
}

TEST_F(FilterPairingTest, NoAddressAnsweringKeepsTheOldFilter) {
  ostest::ScopedEnv divisor("OSTEST_TIME_DIVISOR", "20");
  ostest::WriteFile(Family(".filter"), kOldFilter);
  m_service.Start();
  const SetResult result = Set("<devicelist></devicelist>", (DeadAddress(1) + " " + DeadAddress(2)).c_str());
  EXPECT_NE(result.eossts, OS_STS_SUCCESS);
  EXPECT_FALSE(result.bOut);
  EXPECT_EQ(ostest::ReadFile(Family(".filter")), kOldFilter);
  // The service takes the family's scanners up again.
  EXPECT_TRUE(monwait::Eventually([&] { return ostest::ReadFile(List()).size() > 50; }, 5000));
  m_service.Stop();
  ExpectNoMarkers();
}

TEST_F(FilterPairingTest, OnlyEightAddressesAreTried) {
  ostest::WriteFile(Family(".filter"), kOldFilter);
  std::string strPairing;
  for (int ii = 1; ii <= 8; ++ii) strPairing += DeadAddress(ii) + " ";
  strPairing += m_webif.PlainAddress();
  m_service.Start();
  const SetResult result = Set("<devicelist></devicelist>", strPairing.c_str());
  m_service.Stop();
  EXPECT_NE(result.eossts, OS_STS_SUCCESS);
  EXPECT_TRUE(m_webif.Requests().empty());
  EXPECT_EQ(ostest::ReadFile(Family(".filter")), kOldFilter);
  ExpectNoMarkers();
}

TEST_F(FilterPairingTest, AnAddressCannotAddAPathOrAUser) {
  const std::string strPlain = m_webif.PlainAddress();
  for (const std::string& str : {strPlain + "/x?", strPlain + "/#", "me@" + strPlain}) {
    const SetResult result = Set("<devicelist></devicelist>", str.c_str());
    EXPECT_NE(result.eossts, OS_STS_SUCCESS) << str;
  }
  EXPECT_TRUE(m_webif.Requests().empty());
  ExpectNoMarkers();
}

TEST_F(FilterPairingTest, NoEarlierFilterLeavesNone) {
  m_service.Start();
  const SetResult result = Set("<devicelist></devicelist>", DeadAddress(1).c_str());
  m_service.Stop();
  EXPECT_NE(result.eossts, OS_STS_SUCCESS);
  EXPECT_FALSE(Exists(Family(".filter")));
  ExpectNoMarkers();
}

}  // namespace
