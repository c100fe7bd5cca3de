// The querier feeding the scanner service's device cache, for real: the
// querier and the monitor in one network namespace, avahi-daemon scanners
// and crafted datagrams in others on one bridge. A withdrawn service leaves
// "net.list" and its family's list at once, whatever addresses of its host
// come with the goodbye; a scanner announced again from another address and
// port is listed there in both.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "dns_test_msg.h"
#include "mdns_netns.h"
#include "os_cosdevicelist.h"
#include "os_cosdnsmonitor.h"
#include "os_cosglobals.h"
#include "os_cosmonitor.h"
#include "os_cosmonitorstate.h"
#include "peer_process.h"
#include "test_files.h"
#include "test_log.h"
#include "../device/support/device_test_util.h"
// The service-side monitor on a private tree, its filter and family filled
// as the filters would (the monitor's state block).
#include "../monitor/support/monitor_test_util.h"

namespace {

constexpr char kFamily[] = "qxrfake";
constexpr char kAvahi[] = "/usr/sbin/avahi-daemon";

void OnDevice(OsUsbFind* a_posusbfind, void* a_pvMonitor) { COsMonitor::DnsCallbackThunk(a_posusbfind, a_pvMonitor); }

}  // namespace

// The querier and the service's monitor as the scanner service joins them,
// in a namespace: argument 1 the adapters to use. It prints
// "lists|<folder>|<log>" and "started", and stops on "quit" (or at the end of its input).
OS_TEST_PEER(dns_service) {
  ostest::TestMem mem;
  ostest::TestLog log(0x2005);
  montest::Tree tree;
  // A fixed 1 s pause between re-queries, short repeats; the silence after
  // which a scanner goes stays 130 s, so what goes sooner said goodbye.
  tree.Set(OS_CFGTAG_FORCENETSURPRISEREMOVALWAIT, "1000");
  tree.Set(OS_CFGTAG_FORCENETSURPRISEREMOVALTIMEOUT, "20");
  tree.Set(OS_CFGTAG_FORCEMONITORSERVICEQUERYREPEAT, "2");
  tree.Set(OS_CFGTAG_FORCEMONITORSERVICEQUERYREPEATDELAY, "100");
  tree.Set(OS_CFGTAG_FORCENETNEWADAPTERDELAY, "100");
  tree.Set(OS_CFGTAG_FORCENETADAPTERINDEX, argv[1]);
  OsMonitorSetServiceRunning(true);
  int iExit = 0;
  {
    montest::Monitor mon(OS_MONITOR_MODE_SERVICE, tree);
    mon.Want(montest::Record(OS_USBWIRE_ETHER, 0x1234, 0x5678, "", kFamily));
    COsDeviceList config;
    OsUsbFind model = devtest::Device(OS_USBWIRE_ETHER, 0x1234, 0x5678, "");
    SStrCpy(model.szFolder, sizeof(model.szFolder), kFamily);
    SStrCpy(model.szModelName, sizeof(model.szModelName), "Fake");
    config.LinkCreate(&model);
    COsDnsMonitor dns(&config, mon.p->m_posdevicelistfilter);
    std::printf("lists|%s|%s\n", tree.Lists().c_str(), log.Path().c_str());
    const bool bStarted = dns.MonitorStart("_scanner._tcp.local", OnDevice, mon.Get());
    std::printf("%s\n", bStarted ? "started" : "failed");
    std::fflush(stdout);
    char szLine[64];
    while (bStarted && std::fgets(szLine, sizeof(szLine), stdin) != nullptr && std::strncmp(szLine, "quit", 4) != 0) {}
    dns.MonitorStop();
    iExit = bStarted ? 0 : 1;
  }
  OsMonitorSetServiceRunning(false);
  return iExit;
}

namespace {

// True once the condition holds, checked every 50 ms within the time.
bool WaitUntil(const std::function<bool()>& a_fn, int a_iMs) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(a_iMs);
  for (;;) {
    if (a_fn()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

const std::vector<std::string> kTxtOne = {"displayname=Fake One", "vid=1234", "pid=5678", "sn=SN0001",
                                          "lockportin=9101"};
const std::vector<std::string> kTxtTwo = {"displayname=Fake Two", "vid=1234", "pid=5678", "sn=SN0002",
                                          "lockportin=9201"};

// The rig, the service peer in "host" and what it writes.
class DnsService : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string strWhy;
    if (!m_rig.Usable(&strWhy)) GTEST_SKIP() << strWhy;
    if (::access(kAvahi, X_OK) != 0) GTEST_SKIP() << kAvahi << " is missing";
    ASSERT_TRUE(m_rig.AddNamespace("host", "10.77.0.2/24"));
    ASSERT_TRUE(m_rig.AddNamespace("scn1", "10.77.0.11/24"));
    ASSERT_TRUE(m_rig.AddNamespace("scn2", "10.77.0.12/24"));
    ASSERT_TRUE(m_rig.AddNamespace("scn3", "10.77.0.13/24"));
    // The bridge adapter only (lo is 1), as the discovery test explains.
    ASSERT_TRUE(m_rig.StartPeer(&m_peer, "host", "dns_service", {"2"}));
    const std::string strLists = m_peer.ReadLine();
    ASSERT_EQ(strLists.rfind("lists|", 0), 0u) << strLists;
    m_strLists = strLists.substr(6, strLists.find('|', 6) - 6);
    m_strLog = strLists.substr(strLists.find('|', 6) + 1);
    ASSERT_EQ(m_peer.ReadLine(), "started");
  }
  void TearDown() override {
    if (m_peer.pid <= 0) return;
    m_peer.WriteLine("quit");
    EXPECT_EQ(ostest::ExitCodeOf(m_peer.End()), 0);
  }

  std::string NetList() const { return ostest::ReadFile(m_strLists + "/net.list"); }
  std::string FamilyList() const { return m_strLists + "/" + kFamily + ".pnp.list"; }
  // An XPath value of the family's list, "" while it is not there.
  std::string Family(const std::string& a_strXpath) const {
    std::string str;
    if (montest::XmlLint(FamilyList(), a_strXpath, &str) != 0) return "";
    while (!str.empty() && str.back() == '\n') str.pop_back();
    return str;
  }
  std::string Devices() const { return Family("count(/devicelist/device)"); }
  bool Listed(const std::string& a_strSerial) const {
    return Family("count(/devicelist/device[ether/serialnumber=\"" + a_strSerial + "\"])") == "1";
  }
  std::string What() const {
    return "net.list:\n" + NetList() + "\nfamily list:\n" + ostest::ReadFile(FamilyList()) + "\n--- service log ---\n" +
           ostest::ReadFile(m_strLog);
  }

  ostest::NetnsRig m_rig;
  ostest::PeerProcess m_peer;
  std::string m_strLists;
  std::string m_strLog;  // the peer's log
};

TEST_F(DnsService, AWithdrawnAvahiServiceLeavesTheListsAtOnceAndItsHostsOtherStays) {
  struct Case {
    const char* szName;
    const char* szNs;
    std::vector<ostest::NetnsServiceGroup> vgroup;
  };
  const Case acase[] = {
      {"one scanner on the host", "scn1", {{"one", {{"Fake One", "_scanner._tcp", 9100, kTxtOne}}}}},
      {"two scanners on the host",
       "scn2",
       {{"one", {{"Fake One", "_scanner._tcp", 9100, kTxtOne}}},
        {"two", {{"Fake Two", "_scanner._tcp", 9200, kTxtTwo}}}}},
  };
  for (const Case& c : acase) {
    SCOPED_TRACE(c.szName);
    const bool bTwo = c.vgroup.size() == 2;
    ostest::NetnsDaemon* pavahi = m_rig.StartAvahi(c.szNs, "fakebox", c.vgroup);
    ASSERT_NE(pavahi, nullptr);
    ASSERT_TRUE(pavahi->WaitFor("established", 15000)) << pavahi->Output();
    // Two scanners of one host are two, each at its own port.
    ASSERT_TRUE(WaitUntil([&] { return Devices() == std::to_string(c.vgroup.size()); }, 15000)) << What();
    EXPECT_EQ(Family("string(/devicelist/device[ether/serialnumber=\"SN0001\"]/ether/lockportout)"), "9100");
    if (bTwo) {
      EXPECT_EQ(Family("string(/devicelist/device[ether/serialnumber=\"SN0002\"]/ether/lockportout)"), "9200");
    }

    // The daemon withdraws the one service, keeping its host: the goodbye
    // comes with the host's addresses.
    ASSERT_TRUE(ostest::NetnsRig::RemoveAvahiGroup(pavahi, "one"));
    const std::string strLeft = bTwo ? "1" : "0";
    EXPECT_TRUE(WaitUntil(
        [&] { return NetList().find("Fake One._scanner") == std::string::npos && Devices() == strLeft; }, 5000))
        << What();
    // The host keeps answering the re-queries with its addresses: the
    // withdrawn service stays gone, the other one stays.
    EXPECT_FALSE(WaitUntil(
        [&] { return NetList().find("Fake One._scanner") != std::string::npos || Devices() != strLeft; }, 3000))
        << What();
    if (bTwo) {
      EXPECT_TRUE(Listed("SN0002")) << What();
      EXPECT_NE(NetList().find("Fake Two._scanner._tcp.local"), std::string::npos) << What();
    }
    // The daemon's end says goodbye to the rest.
    pavahi->Stop();
    EXPECT_TRUE(WaitUntil([&] { return Devices() == "0"; }, 5000)) << What();
  }
}

// Crafted goodbyes, sent again until they are seen: each again is one
// more goodbye after the first, with the host's addresses where given.
TEST_F(DnsService, ACraftedGoodbyeLeavesTheListsAtOnce) {
  const std::string inst = "Fake Five._scanner._tcp.local";
  const std::vector<std::string> vstrTxt = {"vid=1234", "pid=5678", "sn=SN0005", "displayname=Fake Five"};
  auto Goodbye = [&] {
    return dnstest::Answer().Ptr("_scanner._tcp.local", inst, 0).Srv(inst, "five.local", 9500, 0).Txt(inst, vstrTxt, 0);
  };
  struct Case {
    const char* szName;
    dnstest::Answer answer;
  };
  const Case acase[] = {{"the goodbye alone", Goodbye()},
                        {"beside the host's address", Goodbye().A("five.local", 0x0A4D000C)}};
  auto send = [&](const dnstest::Answer& a_answer) {
    EXPECT_TRUE(m_rig.SendDatagram("scn2", "10.77.0.12", "224.0.0.251", 5353, a_answer.Bytes()));
  };
  dnstest::Answer announce;
  announce.Instance("Fake Five", "five.local", 0x0A4D000C, 9500, vstrTxt);
  for (const Case& c : acase) {
    SCOPED_TRACE(c.szName);
    bool bListed = false;
    for (int i = 0; i < 20 && !bListed; i++) {
      send(announce);
      bListed = WaitUntil([&] { return Devices() == "1" && NetList().find(inst) != std::string::npos; }, 500);
    }
    ASSERT_TRUE(bListed) << What();
    bool bGone = false;
    for (int i = 0; i < 20 && !bGone; i++) {
      send(c.answer);
      bGone = WaitUntil([&] { return Devices() == "0" && NetList().find(inst) == std::string::npos; }, 500);
    }
    EXPECT_TRUE(bGone) << What();
    // More of the same: nothing comes back.
    for (int i = 0; i < 3; i++) send(c.answer);
    EXPECT_FALSE(WaitUntil([&] { return Devices() != "0" || NetList().find(inst) != std::string::npos; }, 1000))
        << What();
  }
}

// A scanner whose responder dies without a goodbye and that is announced
// at once from another address and lock port.
TEST_F(DnsService, AScannerThatMovesIsListedWhereItIsNowInItsFamilysList) {
  ostest::NetnsDaemon* pold = m_rig.StartAvahi("scn1", "fakescanner1", {{"Fake One", "_scanner._tcp", 9100, kTxtOne}});
  ASSERT_NE(pold, nullptr);
  ASSERT_TRUE(WaitUntil([&] { return Family("string(/devicelist/device/ether/ipv4)") == "10.77.0.11"; }, 15000))
      << What() << pold->Output();
  EXPECT_EQ(Family("string(/devicelist/device/ether/lockportout)"), "9100");
  pold->Kill();
  ostest::NetnsDaemon* pnew = m_rig.StartAvahi("scn3", "fakescanner1", {{"Fake One", "_scanner._tcp", 9300, kTxtOne}});
  ASSERT_NE(pnew, nullptr);
  ASSERT_TRUE(WaitUntil([&] { return NetList().find("10.77.0.13") != std::string::npos; }, 15000))
      << What() << pnew->Output();
  // The list the drivers' probe reads follows within a second.
  EXPECT_TRUE(WaitUntil(
      [&] {
        return Family("string(/devicelist/device/ether/ipv4)") == "10.77.0.13" &&
               Family("string(/devicelist/device/ether/lockportout)") == "9300";
      },
      1000))
      << What();
  EXPECT_EQ(Devices(), "1");
}

}  // namespace
