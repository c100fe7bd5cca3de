// The adapter layer against real adapters: network namespaces with veth
// pairs on a bridge (support/mdns_netns.h), the layer run inside one of them
// as the "dnsnics" peer (os_cosdnsnics_peers.cpp), datagrams from other
// namespaces, and Wi-Fi through a scripted backend.
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../device/support/device_test_util.h"
// The Wi-Fi backends are the layer's internals: the NetworkManager one is
// asked directly here.
#include "internal/dns/cosdnsnics_wifi.h"
#include "mdns_netns.h"
#include "os_cosdevicelist.h"
#include "os_cosdnsnics.h"
#include "os_coslnk.h"
#include "osp_wifi.h"
#include "peer_process.h"
#include "test_files.h"
#include "test_log.h"
#include "test_process.h"

namespace {

using Lines = std::vector<std::string>;

using devtest::Hex;

// An mDNS query for "_scanner._tcp.local" PTR, padded to the size asked.
std::string Query(size_t a_sizePad = 0, const std::string& a_strId = "0000") {
  std::string str = a_strId + "00000001000000000000" + "085f7363616e6e6572045f746370056c6f63616c00" + "000c0001";
  while (str.size() / 2 < a_sizePad) str += "00";
  return str;
}

Lines With(const Lines& a_lines, const std::string& a_strPrefix) {
  Lines lines;
  for (const std::string& str : a_lines)
    if (str.rfind(a_strPrefix, 0) == 0) lines.push_back(str);
  return lines;
}

// "entry INDEX ADDRESS WIRE FRIENDLY GUID MTU" split.
std::vector<std::string> Fields(const std::string& a_str) {
  std::vector<std::string> v;
  size_t pos = 0;
  while (pos <= a_str.size()) {
    const size_t end = a_str.find(' ', pos);
    v.push_back(a_str.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return v;
}

// The entry of an address, split; empty when there is none.
std::vector<std::string> EntryOf(const Lines& a_lines, const std::string& a_strAddress) {
  for (const std::string& str : With(a_lines, "entry ")) {
    std::vector<std::string> v = Fields(str);
    if (v.size() >= 7 && v[2] == a_strAddress) return v;
  }
  return {};
}

bool XmllintAccepts(const std::string& a_strPath) {
  return ostest::RunProgram({"/usr/bin/xmllint", "--noout", a_strPath}) == 0;
}

class NicsNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string strWhy;
    if (!m_rig.Usable(&strWhy)) GTEST_SKIP() << strWhy;
  }
  void TearDown() override {
    // A peer ends cleanly: the sanitizers' findings in it count too.
    for (auto& ppeer : m_vpeer) {
      ppeer->WriteLine("quit");
      EXPECT_EQ(0, ostest::ExitCodeOf(ppeer->End()));
    }
    m_vpeer.clear();
    m_rig.TearDown();
  }
  // The layer in the namespace, its settings and lists under the folder.
  ostest::PeerProcess* Start(const std::string& a_strNs, const std::string& a_strRoot) {
    m_vpeer.push_back(std::make_unique<ostest::PeerProcess>());
    EXPECT_TRUE(m_rig.StartPeer(m_vpeer.back().get(), a_strNs, "dnsnics", {a_strRoot}));
    return m_vpeer.back().get();
  }
  Lines Ask(ostest::PeerProcess* a_ppeer, const std::string& a_strCommand) {
    Lines lines;
    EXPECT_TRUE(a_ppeer->WriteLine(a_strCommand));
    for (std::string str = a_ppeer->ReadLine(); str != "."; str = a_ppeer->ReadLine()) {
      if (str.empty() && a_ppeer->Exited(nullptr)) {
        ADD_FAILURE() << "the peer ended at " << a_strCommand;
        break;
      }
      EXPECT_NE(0u, str.rfind("error", 0)) << str;
      lines.push_back(str);
    }
    return lines;
  }
  // A namespace with a wired adapter (eth0) and a Wi-Fi one (wl0), the layer
  // in it given the commands, then started and scanned once (the scan's
  // answer in m_linesScan).
  ostest::PeerProcess* StartWifi(const Lines& a_linesCommands) {
    EXPECT_TRUE(m_rig.AddNamespace("wifi", "10.77.0.40/24"));
    EXPECT_TRUE(m_rig.AddAdapter("wifi", "wl0", "10.77.0.41/24"));
    ostest::PeerProcess* ppeer = Start("wifi", m_root.Path());
    Ask(ppeer, "wifi wl0");
    for (const std::string& str : a_linesCommands) Ask(ppeer, str);
    Ask(ppeer, "start");
    m_linesScan = Ask(ppeer, "scan");
    return ppeer;
  }
  // Reads until a datagram with the id (4 hex digits) arrives: the packets
  // read, that one last; the responder's own announcements (id 0) that may
  // come between are left out.
  Lines ReadUntil(ostest::PeerProcess* a_ppeer, const std::string& a_strId) {
    Lines lines;
    for (int i = 0; i < 10; i++) {
      for (const std::string& str : Ask(a_ppeer, "read 3000")) {
        const std::vector<std::string> v = Fields(str);
        if (v.size() < 6 || v[0] != "packet") continue;
        if (v[5].rfind(a_strId, 0) == 0) {
          lines.push_back(str);
          return lines;
        }
        if (v[5].rfind("0000", 0) != 0) lines.push_back(str);
      }
    }
    ADD_FAILURE() << "no datagram " << a_strId;
    return lines;
  }
  // Where devtest::Cfg puts the lists of the peer's settings.
  static std::string NicListPath(const ostest::TempDir& a_root) {
    return a_root.Path() + "/shared/common/vmscannerservice/lists/nic.list";
  }
  static std::string NicList(const ostest::TempDir& a_root) { return ostest::ReadFile(NicListPath(a_root)); }

  ostest::NetnsRig m_rig;
  std::vector<std::unique_ptr<ostest::PeerProcess>> m_vpeer;
  ostest::TempDir m_root;
  Lines m_linesScan;
};

TEST_F(NicsNetns, ListsEveryUpAddressOfEveryAdapterWithAStableGuid) {
  ASSERT_TRUE(m_rig.AddNamespace("host", "10.77.0.2/24"));
  ASSERT_TRUE(m_rig.AddAddress("host", "eth0", "10.77.0.3/24"));
  ASSERT_EQ(0, m_rig.Run("host", {"/usr/sbin/ip", "link", "set", "eth0", "address", "02:11:22:33:44:55"}));
  ASSERT_TRUE(m_rig.AddAdapter("host", "eth1", "10.77.0.50/24"));
  ASSERT_TRUE(m_rig.SetLink("host", "eth1", false));
  ostest::PeerProcess* ppeer = Start("host", m_root.Path());
  Ask(ppeer, "start");
  const Lines lines = Ask(ppeer, "scan");
  EXPECT_EQ("written 1 changed 1", lines.at(0));

  // Two addresses of one adapter: two entries with its index, each its own.
  const std::vector<std::string> v2 = EntryOf(lines, "10.77.0.2");
  const std::vector<std::string> v3 = EntryOf(lines, "10.77.0.3");
  ASSERT_FALSE(v2.empty()) << ::testing::PrintToString(lines);
  ASSERT_FALSE(v3.empty()) << ::testing::PrintToString(lines);
  EXPECT_EQ(v2[1], v3[1]);
  EXPECT_EQ("2", v2[3]);  // Ethernet by its type
  EXPECT_EQ("eth0", v2[4]);
  EXPECT_EQ("1500", v2[6]);
  // The GUID carries the MAC address, so it is the same in every run.
  EXPECT_EQ(0, strcasecmp(v2[5].substr(v2[5].size() - 13).c_str(), "021122334455}")) << v2[5];
  EXPECT_EQ(v2[5], v3[5]);
  // lo runs with multicast on; eth1 is down and gets no sockets.
  EXPECT_FALSE(EntryOf(lines, "127.0.0.1").empty());
  EXPECT_TRUE(EntryOf(lines, "10.77.0.50").empty());
  EXPECT_EQ(3u, With(lines, "entry ").size());

  // Every adapter is in nic.list, the one that is down too.
  const std::string strNicList = NicList(m_root);
  EXPECT_EQ(0u, strNicList.find("\t<niclist>\r\n\t\t<nic>\r\n"));
  EXPECT_NE(std::string::npos, strNicList.find("<nicfriendlyname><![CDATA[eth0]]></nicfriendlyname>"));
  EXPECT_NE(std::string::npos, strNicList.find("<nicfriendlyname><![CDATA[eth1]]></nicfriendlyname>"));
  EXPECT_NE(std::string::npos, strNicList.find("<nicguid>" + v2[5] + "</nicguid>\r\n"));
  EXPECT_NE(std::string::npos, strNicList.find("\t\t\t<iftype>6</iftype>\r\n\t\t\t<ether>true</ether>\r\n"));
  EXPECT_NE(std::string::npos, strNicList.find("\t\t\t<iftype>24</iftype>\r\n\t\t</nic>"));
  EXPECT_TRUE(strNicList.ends_with("\t\t</nic>\r\n\t</niclist>")) << strNicList;
  EXPECT_TRUE(XmllintAccepts(NicListPath(m_root)));

  // A second scan within 5 s does nothing.
  const Lines linesAgain = Ask(ppeer, "scannow");
  EXPECT_EQ("written 0 changed 0", linesAgain.at(0));
  EXPECT_EQ(With(lines, "entry "), With(linesAgain, "entry "));

  // Another run names the adapter the same.
  ostest::TempDir root2;
  ostest::PeerProcess* ppeer2 = Start("host", root2.Path());
  Ask(ppeer2, "start");
  EXPECT_EQ(v2[5], EntryOf(Ask(ppeer2, "scan"), "10.77.0.2").at(5));
}

TEST_F(NicsNetns, ForcedAdapterIndexesLimitTheSocketsButNotTheRecords) {
  ASSERT_TRUE(m_rig.AddNamespace("host", "10.77.0.2/24"));
  ASSERT_TRUE(m_rig.AddAdapter("host", "eth1", "10.77.0.5/24"));
  ostest::PeerProcess* ppeer = Start("host", m_root.Path());
  Ask(ppeer, "start");
  const Lines lines = Ask(ppeer, "scan");
  const std::string strEth1 = EntryOf(lines, "10.77.0.5").at(1);
  const std::string strLo = EntryOf(lines, "127.0.0.1").at(1);

  ostest::TempDir root2;
  ostest::PeerProcess* ppeer2 = Start("host", root2.Path());
  Ask(ppeer2, "set 200 " + strEth1 + ",0,x," + strLo);  // ForceNetAdapterIndex
  Ask(ppeer2, "start");
  const Lines lines2 = Ask(ppeer2, "scan");
  EXPECT_EQ(2u, With(lines2, "entry ").size()) << ::testing::PrintToString(lines2);
  EXPECT_FALSE(EntryOf(lines2, "10.77.0.5").empty());
  EXPECT_FALSE(EntryOf(lines2, "127.0.0.1").empty());
  EXPECT_TRUE(EntryOf(lines2, "10.77.0.2").empty());
  EXPECT_NE(std::string::npos, NicList(root2).find("<![CDATA[eth0]]>"));
}

TEST_F(NicsNetns, PicksUpAndDropsAdaptersAndAddressesWhileRunning) {
  ASSERT_TRUE(m_rig.AddNamespace("host", "10.77.0.2/24"));
  ASSERT_TRUE(m_rig.AddAddress("host", "eth0", "10.77.0.3/24"));
  ASSERT_TRUE(m_rig.AddAdapter("host", "eth2", "10.77.0.31/24"));
  ostest::PeerProcess* ppeer = Start("host", m_root.Path());
  Ask(ppeer, "set 208 300");  // ForceNetNewAdapterDelay
  Ask(ppeer, "start");
  const Lines lines1 = Ask(ppeer, "scan");
  ASSERT_FALSE(EntryOf(lines1, "10.77.0.31").empty());

  // An adapter comes, another goes, and one of eth0's two addresses goes:
  // the read wakes at once.
  ASSERT_TRUE(m_rig.AddAdapter("host", "eth1", "10.77.0.21/24"));
  ASSERT_TRUE(m_rig.RemoveAdapter("host", "eth2"));
  ASSERT_TRUE(m_rig.RemoveAddress("host", "eth0", "10.77.0.3/24"));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Lines{"cancel 2"}, Ask(ppeer, "read 20000"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  const Lines lines2 = Ask(ppeer, "scan");
  EXPECT_EQ("written 1 changed 1", lines2.at(0));
  EXPECT_FALSE(EntryOf(lines2, "10.77.0.21").empty());
  EXPECT_FALSE(EntryOf(lines2, "10.77.0.2").empty());
  EXPECT_TRUE(EntryOf(lines2, "10.77.0.3").empty());
  EXPECT_TRUE(EntryOf(lines2, "10.77.0.31").empty());
  // Each address that went is reported once, by its own address: the other
  // address of its adapter stays.
  Lines removed = With(lines2, "removed ");
  std::sort(removed.begin(), removed.end());
  ASSERT_EQ(2u, removed.size()) << ::testing::PrintToString(lines2);
  EXPECT_EQ(" 10.77.0.3", removed[0].substr(removed[0].find(' ', 8)));
  EXPECT_EQ(" 10.77.0.31", removed[1].substr(removed[1].find(' ', 8)));
  EXPECT_EQ(EntryOf(lines1, "10.77.0.3").at(1), Fields(removed[0]).at(1));
  EXPECT_EQ(std::string::npos, NicList(m_root).find("<![CDATA[eth2]]>"));

  // A new adapter alone (a pair that stays down) is signalled after the
  // configured delay.
  // Late news of the changes above is read first.
  for (int i = 0; i < 20; i++) {
    start = std::chrono::steady_clock::now();
    Ask(ppeer, "read 300");
    if (std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(250)) break;
  }
  ASSERT_EQ(0, m_rig.Run("host", {"/usr/sbin/ip", "link", "add", "vx0", "type", "veth", "peer", "name", "vx1"}));
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(Lines{"cancel 2"}, Ask(ppeer, "read 20000"));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, std::chrono::milliseconds(250));
  EXPECT_LT(elapsed, std::chrono::seconds(5));
}

TEST_F(NicsNetns, DatagramsArriveTaggedWithTheirAdapterAndOnlyFromTheLink) {
  ASSERT_TRUE(m_rig.AddNamespace("host", "10.77.0.2/24"));
  ASSERT_TRUE(m_rig.AddNamespace("scn1", "10.77.0.11/24"));
  ASSERT_TRUE(m_rig.AddRoutedNamespace("off", "10.78.0.2/24", "10.78.0.1/24", "10.77.0.254/24", {"host"}));
  // The sockets live beside a responder on the same port and adapter.
  ostest::NetnsDaemon* pavahi =
      m_rig.StartAvahi("host", "fakehost", {{"Fake Host", "_uscan._tcp", 9100, {"mdl=FakeScanner 100"}}});
  ASSERT_NE(nullptr, pavahi);
  ASSERT_TRUE(pavahi->WaitFor("established", 15000)) << pavahi->Output();
  ostest::PeerProcess* ppeer = Start("host", m_root.Path());
  Ask(ppeer, "start");
  const Lines lines = Ask(ppeer, "scan");
  const std::string strEth0 = EntryOf(lines, "10.77.0.2").at(1);
  const std::string strLo = EntryOf(lines, "127.0.0.1").at(1);

  struct Case {
    const char* szWhat;
    const char* szNs;
    const char* szFrom;
    const char* szTo;
    size_t sizePad;
    std::string strIndex;
    const char* szFriendly;
    const char* szHeap;
  };
  const Case acase[] = {
      {"group from another namespace", "scn1", "10.77.0.11", "224.0.0.251", 0, strEth0, "eth0", "0"},
      {"group on lo", "host", "127.0.0.1", "224.0.0.251", 0, strLo, "lo", "0"},
      {"unicast answer from the link", "scn1", "10.77.0.11", "10.77.0.2", 0, strEth0, "eth0", "0"},
      {"512 bytes stay inline", "scn1", "10.77.0.11", "224.0.0.251", 512, strEth0, "eth0", "0"},
      {"513 bytes go to the heap", "scn1", "10.77.0.11", "224.0.0.251", 513, strEth0, "eth0", "1"},
  };
  for (const Case& c : acase) {
    SCOPED_TRACE(c.szWhat);
    const std::string strQuery = Query(c.sizePad, "4242");
    ASSERT_TRUE(m_rig.SendDatagram(c.szNs, c.szFrom, c.szTo, 5353, strQuery));
    const Lines packets = ReadUntil(ppeer, "4242");
    ASSERT_EQ(1u, With(packets, "packet ").size()) << ::testing::PrintToString(packets);
    const std::vector<std::string> v = Fields(packets.back());
    EXPECT_EQ(std::to_string(strQuery.size() / 2), v.at(1));
    EXPECT_EQ(c.strIndex, v.at(2));
    EXPECT_EQ(c.szFriendly, v.at(3));
    EXPECT_EQ(c.szHeap, v.at(4));
    EXPECT_EQ(strQuery.substr(0, 32), v.at(5));
  }

  // From a routed namespace the same answer is dropped; the next one from
  // the link comes without it.
  ASSERT_TRUE(m_rig.SendDatagram("off", "10.78.0.2", "10.77.0.2", 5353, Query(0, "0ff0")));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(m_rig.SendDatagram("scn1", "10.77.0.11", "10.77.0.2", 5353, Query(0, "0001")));
  const Lines packets = ReadUntil(ppeer, "0001");
  ASSERT_FALSE(packets.empty());
  for (const std::string& str : packets) EXPECT_NE(0u, Fields(str).at(5).rfind("0ff0", 0)) << str;

  // A send reaches the layer of another namespace on the link.
  ostest::TempDir root2;
  ostest::PeerProcess* ppeer2 = Start("scn1", root2.Path());
  Ask(ppeer2, "start");
  Ask(ppeer2, "scan");
  EXPECT_EQ(Lines{"write 0"}, Ask(ppeer, "write " + Query(0, "7777")));
  const Lines packets2 = ReadUntil(ppeer2, "7777");
  ASSERT_FALSE(packets2.empty());
  EXPECT_EQ("eth0", Fields(packets2.back()).at(3));
}

TEST_F(NicsNetns, AnIpv6AddressGetsSocketsThatSendToTheGroupAndHearIt) {
  ASSERT_TRUE(m_rig.AddNamespace("host", "10.77.0.2/24"));
  ASSERT_EQ(0, m_rig.Run("host", {"/usr/sbin/ip", "-6", "addr", "add", "fd77::2/64", "dev", "eth0", "nodad"}));
  ostest::PeerProcess* ppeer = Start("host", m_root.Path());
  Ask(ppeer, "start");
  const std::string strEth0 = EntryOf(Ask(ppeer, "scan"), "10.77.0.2").at(1);
  // The scan takes IPv4 addresses only.
  ASSERT_TRUE(EntryOf(Ask(ppeer, "scannow"), "fd77::2").empty());
  ASSERT_EQ(Lines{"add 1 1"}, Ask(ppeer, "add6 " + strEth0 + " fd77::2 eth0v6"));
  const std::vector<std::string> v = EntryOf(Ask(ppeer, "scannow"), "fd77::2");
  ASSERT_FALSE(v.empty());
  EXPECT_EQ("eth0v6", v.at(4));
  // The query socket sends to ff02::fb on the adapter, and the group socket
  // hears it (the loop is on): both ends of the IPv6 path.
  EXPECT_EQ(Lines{"write 0"}, Ask(ppeer, "write " + Query(0, "6666")));
  bool bHeard = false;
  for (int i = 0; i < 5 && !bHeard; i++) {
    for (const std::string& str : Ask(ppeer, "read 2000")) {
      const std::vector<std::string> vPacket = Fields(str);
      bHeard = bHeard || (vPacket.size() >= 6 && vPacket[3] == "eth0v6" && vPacket[5].rfind("6666", 0) == 0);
    }
  }
  EXPECT_TRUE(bHeard);
  EXPECT_EQ(Lines{"found 0"}, Ask(ppeer, "remove6 " + strEth0 + " fd77::2"));
}

TEST_F(NicsNetns, WifiNetworksMakeEscapedNicListRecordsThatExpire) {
  const std::string strBreak = Hex("a]]>b");
  const std::string strBytes = "ff3c2641";  // not UTF-8, then "<&A"
  ostest::PeerProcess* ppeer =
      StartWifi({"net wl0 " + Hex("Lab") + " Lab 1", "net wl0 " + strBreak + " - 0", "net wl0 " + strBytes + " - 0"});
  const Lines& lines = m_linesScan;
  EXPECT_EQ("written 1 changed 1", lines.at(0));
  EXPECT_EQ("4", EntryOf(lines, "10.77.0.41").at(3));  // Wi-Fi by its type
  EXPECT_EQ("2", EntryOf(lines, "10.77.0.40").at(3));

  const std::string strPath = NicListPath(m_root);
  const std::string strNicList = NicList(m_root);
  EXPECT_TRUE(XmllintAccepts(strPath)) << strNicList;
  const size_t sizeWl0 = strNicList.find("<nicfriendlyname><![CDATA[wl0]]>");
  ASSERT_NE(std::string::npos, sizeWl0) << strNicList;
  const std::string strWl0 = strNicList.substr(sizeWl0, strNicList.find("</nic>", sizeWl0) - sizeWl0);
  EXPECT_NE(std::string::npos, strWl0.find("\t\t\t<iftype>71</iftype>\r\n\t\t\t<wifi>true</wifi>\r\n"));
  size_t sizeSsids = 0;
  for (size_t pos = strWl0.find("<ssid>"); pos != std::string::npos; pos = strWl0.find("<ssid>", pos + 1)) sizeSsids++;
  EXPECT_EQ(3u, sizeSsids);
  EXPECT_NE(std::string::npos,
            strWl0.find("\t\t\t<ssid>\r\n\t\t\t\t<ssidname><![CDATA[Lab]]></ssidname>\r\n\t\t\t\t<ssidnamehex>"
                        "<![CDATA[4c6162]]></ssidnamehex>\r\n\t\t\t\t<ssidprofile><![CDATA[Lab]]></ssidprofile>"
                        "\r\n\t\t\t\t<connected>true</connected>\r\n\t\t\t</ssid>\r\n"))
      << strWl0;
  // The SSID can end no CDATA section early, and bytes XML does not allow
  // become "?".
  EXPECT_NE(std::string::npos, strWl0.find("<ssidname><![CDATA[a]]]]><![CDATA[>b]]></ssidname>")) << strWl0;
  EXPECT_NE(std::string::npos, strWl0.find("<ssidname><![CDATA[?<&A]]></ssidname>")) << strWl0;
  // The wired adapter has no networks.
  const size_t sizeEth0 = strNicList.find("<nicfriendlyname><![CDATA[eth0]]>");
  ASSERT_NE(std::string::npos, sizeEth0);
  EXPECT_EQ(std::string::npos,
            strNicList.substr(sizeEth0, strNicList.find("</nic>", sizeEth0) - sizeEth0).find("<ssid>"));

  // A network missing from a scan more than a second after it was seen goes;
  // a scan with the same text writes nothing.
  Ask(ppeer, "unnet wl0 " + strBreak);
  EXPECT_EQ("written 1 changed 0", Ask(ppeer, "scan").at(0));
  EXPECT_EQ(std::string::npos, NicList(m_root).find("a]]]]>"));
  EXPECT_NE(std::string::npos, NicList(m_root).find("<![CDATA[Lab]]>"));
  EXPECT_EQ("written 0 changed 0", Ask(ppeer, "scan").at(0));
}

TEST_F(NicsNetns, AutoConnectJoinsTheScannersNetworkOnlyAsItsProfileAllows) {
  const std::string strScanner = Hex("FakeScanner");
  ostest::PeerProcess* ppeer = StartWifi({"net wl0 " + strScanner + " - 0", "filter " + strScanner});
  struct Case {
    const char* szWhat;
    std::vector<std::string> vstrCommands;
    Lines linesExpected;
  };
  // Profiles add up from case to case.
  const Case acase[] = {
      {"no profile: whatever the service picks", {}, {"connect wl0 -"}},
      {"a profile of another network does not belong", {"profile wl0 Home " + Hex("Home") + " 1"}, {"connect wl0 -"}},
      {"the network's profile, not automatic", {"profile wl0 Scanner " + strScanner + " 0"}, {}},
      {"an adapter already on a network is left alone", {"net wl0 " + Hex("Home") + " Home 1"}, {}},
  };
  for (const Case& c : acase) {
    SCOPED_TRACE(c.szWhat);
    for (const std::string& str : c.vstrCommands) Ask(ppeer, str);
    EXPECT_EQ(c.linesExpected, Ask(ppeer, "autoconnect"));
  }
}

TEST_F(NicsNetns, AutoConnectUsesAnAutomaticProfileWhateverTheHexCase) {
  const std::string strScanner = Hex("FakeScanner");
  std::string strUpper = strScanner;
  for (char& c : strUpper) c = char(std::toupper(static_cast<unsigned char>(c)));
  ostest::PeerProcess* ppeer =
      StartWifi({"net wl0 " + strScanner + " - 0", "profile wl0 Scanner " + strScanner + " 1", "filter " + strUpper});
  // The scan joined already: automatic joins run at the end of every scan.
  EXPECT_EQ(Lines{"connect wl0 Scanner"}, With(m_linesScan, "connect "));
  EXPECT_EQ(Lines{"connect wl0 Scanner"}, Ask(ppeer, "autoconnect"));
  Ask(ppeer, "set 199 0");  // ForceNetAutoConnect
  EXPECT_EQ(Lines{}, Ask(ppeer, "autoconnect"));
}

// In this process: no namespace is needed.
class NicsHere : public ::testing::Test {
 protected:
  ostest::TestMem m_testmem;
  ostest::TestLog m_testlog{0x5};
  ostest::TempDir m_root;
  devtest::Cfg m_cfg{m_root.Path()};
};

TEST_F(NicsHere, NetworkManagerAnswersNoWirelessAdapterWhenItIsNotRunning) {
  if (::access("/run/dbus/system_bus_socket", F_OK) == 0 && ::access("/run/NetworkManager", F_OK) == 0)
    GTEST_SKIP() << "NetworkManager may be running here";
  void* pv = reinterpret_cast<void*>(1);
  EXPECT_EQ(ENODEV, osp::WifiBackendNetworkManager()->pfnOpen(&pv));
  EXPECT_EQ(nullptr, pv);
  cosdnsnics::SetWifiBackend(nullptr);
  COsDnsNics osdnsnics(nullptr);
  EXPECT_FALSE(osdnsnics.NicsScanSsid(nullptr, nullptr, nullptr));
  EXPECT_TRUE(m_testlog.Has("usbpnp>>> COsDnsNics::NicsScanSsid: exit no wlan..."));
}

TEST_F(NicsHere, ARequestFileIsDeletedOnlyInsideTheListsFolder) {
  const std::string strLists = m_cfg.Lists();
  std::filesystem::create_directories(strLists + "/sub");
  const std::string strOutside = m_root.File("victim");
  struct Case {
    std::string strFile;     // the file there
    std::string strRequest;  // how the request names it
    bool bDeleted;
  };
  const Case acase[] = {
      {strLists + "/scan.request", strLists + "/scan.request", true},
      {strLists + "/back.request", strLists + "\\back.request", true},
      {strOutside, strLists + "/../victim", false},
      {strOutside, strOutside, false},
      {strLists + "/sub/deep.request", strLists + "/sub/deep.request", false},
  };
  COsDnsNics osdnsnics(nullptr);
  for (const Case& c : acase) {
    SCOPED_TRACE(c.strRequest);
    ostest::WriteFile(c.strFile, "<net/>");
    osdnsnics.NicsScanSsid(c.strRequest.c_str(), nullptr, nullptr);
    struct stat st {};
    EXPECT_EQ(c.bDeleted, ::stat(c.strFile.c_str(), &st) != 0);
  }
}

TEST_F(NicsHere, ScanRequestsAndCancelCodesKeepExitFinal) {
  COsDnsNics osdnsnics(nullptr);
  uint64_t u64 = 1;
  EXPECT_EQ(0u, osdnsnics.GetCancel(&u64));
  EXPECT_EQ(0u, u64);
  EXPECT_TRUE(osdnsnics.NicsScanSsid("UpdateList", nullptr, nullptr));
  EXPECT_EQ(OSDNS_CANCEL_SCANSSID, osdnsnics.GetCancel(&u64));
  EXPECT_NE(0u, u64);
  // The change event is set: a read ends at once.
  COsLnk oslnk(sizeof(OsDnsPacket), 64, nullptr);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(osdnsnics.Read(&oslnk, 10000));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  // A read that times out asks for an update.
  EXPECT_FALSE(osdnsnics.Read(&oslnk, 50));
  EXPECT_EQ(OSDNS_CANCEL_UPDATE, osdnsnics.GetCancel(nullptr));
  osdnsnics.SetCancel(OSDNS_CANCEL_EXIT);
  osdnsnics.SetCancel(OSDNS_CANCEL_UPDATE);
  EXPECT_TRUE(osdnsnics.NicsScanSsid("UpdateList", nullptr, nullptr));
  EXPECT_FALSE(osdnsnics.Read(&oslnk, 50));
  EXPECT_EQ(OSDNS_CANCEL_EXIT, osdnsnics.GetCancel(nullptr));
  EXPECT_FALSE(osdnsnics.UpdateList(nullptr, nullptr, nullptr));
}

}  // namespace
