// The scanner service's device monitor end to end: one process (a peer run
// inside a network namespace) holds the umockdev testbed and the service
// monitor; fake USB scanners are plugged and unplugged there, and a network
// scanner is published and withdrawn from a second namespace. The test
// checks the <callback> texts, the list files and the cache.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/cfg/coscfgenv_cfg.h"  // the registry's root folder for the test
#include "mdns_netns.h"
#include "os_coscfg.h"
#include "os_cosdevicelist.h"
#include "os_cosmonitor.h"
#include "os_cosstring.h"
#include "osp_stillimage.h"  // the USB layer's static tear-down
#include "peer_process.h"
#include "support/monitor_service_util.h"
#include "support/monitor_test_util.h"
#include "support/monitor_wait_util.h"
#include "support/service_driver_util.h"
#include "test_files.h"
#include "test_log.h"
#include "usb_testbed.h"

namespace {

using ostest::UsbTestbed;

constexpr char kFamily[] = "qxrfam";
using monwait::Say;

}  // namespace

// The service: its monitor in service mode on a private tree, watching USB
// on its own testbed and the network of its namespace. The filters are the
// families' entries of one model (USB and Ethernet), put in place as the
// filter files would. Lines out: "state|...", "text|<callback>" (escaped),
// "cache|<wire>|<serial>|<folder>;..." (the cache in order). Commands: "plug <serial>",
// "unplug <serial>", "cache", "stop", "start", "quit".
OS_TEST_PEER(monitor_service) {
  // The rig's tools ran without the preload (a sanitizer's runtime in it
  // fails them); the service takes it back before anything is loaded.
  if (!montest::TakePreloadBack("monitor_service", 1, argv)) {
    Say("state|failed to run again");
    return 1;
  }
  std::string strReason;
  if (!UsbTestbed::Available(&strReason)) {
    Say("state|skip " + strReason);
    return 0;
  }
  ostest::TestMem mem;
  ostest::TestLog log(0x2005);
  montest::Tree tree;
  coscfgenv::RegistrySetRootFolder((tree.dir.Path() + "/registry").c_str());
  montest::ShortDiscovery(&tree);
  Say("log|" + log.Path());
  Say("ifindex|" + montest::IfIndex("eth0"));
  Say("lists|" + tree.Lists());
  const auto vecNet = montest::NetAttributes();
  {
    auto ptestbed = std::make_unique<UsbTestbed>();
    montest::MirrorNetAttributes(*ptestbed, vecNet);
    svcdriver::Install(tree.strSystem);
    {
      montest::Monitor mon(OS_MONITOR_MODE_SERVICE, tree);
      COsMonitorImpl* p = mon.p;
      if (p == nullptr) {
        Say("state|failed");
        return 1;
      }
      montest::WantFamily(&mon, kFamily);
      p->m_ulmonitormask = OS_MONITORMASK_USB | OS_MONITORMASK_MDNS;
      OsMonitorSetMask(p->m_ulmonitormask);
      p->m_pfnosmonitorcallback = monwait::SayText;
      Say(mon->MonitorStart(false) ? "state|started" : "state|failed");
      montest::ServeCommands(ptestbed.get(), Say, [&](const std::string& strCmd, const std::string&) {
        if (strCmd == "cache") {
          std::string str;
          for (const OsUsbFind& o : mon.Cache()) {
            str += (str.empty() ? "" : ";") + std::to_string(o.eosusbwire) + "|" + o.szSerialNumber + "|" + o.szFolder;
          }
          Say("cache|" + str);
        } else if (strCmd == "stop") {
          mon->MonitorStop();
          Say("state|stopped");
        } else if (strCmd == "start") {
          Say(mon->MonitorStart(false) ? "state|started" : "state|failed");
        }
      });
      mon->MonitorStop();
    }
    osp::StiShutdown();
  }
  coscfgenv::RegistrySetRootFolder(nullptr);
  Say("state|ended");
  return 0;
}

namespace {

const std::string kConnected = "<callback>\\n\\t<event>connected</event>\\n\\t";
const std::string kDisconnected = "<callback>\\n\\t<event>disconnected</event>\\n\\t";
const std::string kTail = "\\n</callback>";

// The device element of a fake USB scanner of the family, escaped as the
// peer prints it.
std::string UsbDevice(const std::string& a_strSerial, int a_iFile) {
  return "<device>\\r\\n\\t\\t<group>models</group>\\r\\n\\t\\t<devicetype>adf</devicetype>\\r\\n\\t\\t<model><!"
         "[CDATA[S1]]></model>\\r\\n\\t\\t<devicefriendlyname><![CDATA[Scanner One]]></devicefriendlyname>\\r\\n\\t"
         "\\t<folder><![CDATA[qxrfam]]></folder>\\r\\n\\t\\t<vmscannerservice>true</vmscannerservice>\\r\\n\\t\\t<u"
         "sb>\\r\\n\\t\\t\\t<vid>0x1234</vid>\\r\\n\\t\\t\\t<pid>0x5678</pid>\\r\\n\\t\\t\\t<mfg><![CDATA[]]></mfg>"
         "\\r\\n\\t\\t\\t<mdl><![CDATA[]]></mdl>\\r\\n\\t\\t\\t<serialnumber><![CDATA[" +
         a_strSerial + "]]></serialnumber>\\r\\n\\t\\t\\t<devicefilename><![CDATA[\\\\\\\\.\\\\Usbscan" +
         std::to_string(a_iFile) +
         "]]></devicefilename>\\r\\n\\t\\t\\t<speed><![CDATA[0x200]]></speed>\\r\\n\\t\\t</usb>\\r\\n\\t</"
         "device>\\r\\n";
}

// The device element of the published network scanner, escaped; the
// adapter's GUID comes from its MAC address, which the namespace's veth pair
// draws anew each run.
std::string NetDevice(const std::string& a_strNicGuid) {
  return "<device>\\r\\n\\t\\t<group>models</group>\\r\\n\\t\\t<devicetype>adf</devicetype>\\r\\n\\t\\t<model><!"
         "[CDATA[S1]]></model>\\r\\n\\t\\t<devicefriendlyname><![CDATA[Fake Net]]></devicefriendlyname>\\r\\n\\t\\t"
         "<folder><![CDATA[qxrfam]]></folder>\\r\\n\\t\\t<vmscannerservice>true</vmscannerservice>\\r\\n\\t\\t<ether>"
         "\\r\\n\\t\\t\\t<vid>0x1234</vid>\\r\\n\\t\\t\\t<pid>0x5678</pid>\\r\\n\\t\\t\\t<mfg><![CDATA[FakeMaker]]></"
         "mfg>"
         "\\r\\n\\t\\t\\t<mdl><![CDATA[FakeScanner]]></mdl>\\r\\n\\t\\t\\t<serialnumber><![CDATA[NET0001]]></"
         "serialnumber>"
         "\\r\\n\\t\\t\\t<nicfriendlyname><![CDATA[eth0]]></nicfriendlyname>\\r\\n\\t\\t\\t<nicguid>" +
         a_strNicGuid +
         "</nicguid>\\r\\n\\t\\t\\t<ipdns><![CDATA[10.77.0.11]]></ipdns>\\r\\n\\t\\t\\t<ipv4><![CDATA[10.77.0.11]]></"
         "ipv4>"
         "\\r\\n\\t\\t\\t<mdnsname><![CDATA[Fake Net._scanner._tcp.local]]></mdnsname>\\r\\n\\t\\t\\t<adapterindex>2"
         "</adapterindex>\\r\\n\\t\\t\\t<lockportin>9100</lockportin>\\r\\n\\t\\t\\t<lockportout>9100</lockportout>"
         "\\r\\n\\t\\t\\t<eventportin>9101</eventportin>\\r\\n\\t\\t\\t<tls>off</tls>\\r\\n\\t\\t\\t<mdnsneeded>"
         "undefined</mdnsneeded>\\r\\n\\t\\t</ether>\\r\\n\\t</device>\\r\\n";
}

// The text between the tags, "" without them.
std::string Between(const std::string& a_str, const std::string& a_strOpen, const std::string& a_strClose) {
  const size_t sizeOpen = a_str.find(a_strOpen);
  if (sizeOpen == std::string::npos) return "";
  const size_t sizeStart = sizeOpen + a_strOpen.size();
  const size_t sizeClose = a_str.find(a_strClose, sizeStart);
  return sizeClose == std::string::npos ? "" : a_str.substr(sizeStart, sizeClose - sizeStart);
}

std::string Read(const std::string& a_strPath) {
  return std::filesystem::exists(a_strPath) ? ostest::ReadFile(a_strPath) : std::string();
}

class MonitorService : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string strWhy;
    if (!UsbTestbed::Available(&strWhy)) GTEST_SKIP() << strWhy;
    m_preload.Move();
    if (!m_rig.Usable(&strWhy)) GTEST_SKIP() << strWhy;
    ASSERT_TRUE(m_rig.AddNamespace("svc", "10.77.0.2/24"));
    ASSERT_TRUE(m_rig.AddNamespace("scn1", "10.77.0.11/24"));
    ASSERT_TRUE(m_rig.StartPeer(&m_peer, "svc", "monitor_service", {}));
    m_plines = std::make_unique<monwait::PeerLines>(&m_peer);
    m_strLog = m_plines->Take("log|");
    m_strLists = m_plines->Take("lists|");
    ASSERT_EQ(m_plines->Take("state|"), "started") << History();
  }
  void TearDown() override {
    montest::EndService(&m_peer, &m_plines, [this] { return History(); });
    m_rig.TearDown();
    m_preload.Restore();
  }

  // What is left of the peer's output and its log, for a failure.
  std::string History() {
    return (m_plines ? m_plines->Unread() : std::string()) + "\n--- service log ---\n" + Read(m_strLog);
  }
  bool Command(const std::string& a_strCommand, const std::string& a_strState) {
    return montest::ServiceCommand(&m_peer, m_plines.get(), a_strCommand, a_strState);
  }
  std::vector<std::string> Cache() {
    std::vector<std::string> vec;
    if (!m_peer.WriteLine("cache")) return vec;
    const std::string str = m_plines->Take("cache|");
    for (size_t size = 0; size < str.size();) {
      const size_t sizeEnd = std::min(str.find(';', size), str.size());
      vec.push_back(str.substr(size, sizeEnd - size));
      size = sizeEnd + 1;
    }
    return vec;
  }
  // The cache leaves a scanner once its disconnected text is out.
  bool CacheBecomes(const std::vector<std::string>& a_vec) {
    return monwait::Eventually([&] { return Cache() == a_vec; }, 5000);
  }
  std::string List(const std::string& a_strName) const { return m_strLists + "/" + a_strName; }
  bool WellFormed(const std::string& a_strName) { return montest::XmlLint(List(a_strName)) == 0; }

  ostest::NetnsRig m_rig;
  ostest::PeerProcess m_peer;
  std::unique_ptr<monwait::PeerLines> m_plines;
  std::string m_strLog;
  std::string m_strLists;
  montest::PreloadAside m_preload;
};

TEST_F(MonitorService, UsbAndNetworkScannersComeAndGo) {
  const std::string strFamilyList = std::string(kFamily) + ".pnp.list";
  EXPECT_TRUE(std::filesystem::exists(List("online")));

  // A USB scanner of the family arrives: announced, cached, listed.
  ASSERT_TRUE(Command("plug SN0001", "plugged"));
  EXPECT_EQ(m_plines->Take("text|", 20000), kConnected + UsbDevice("SN0001", 0) + kTail) << History();
  EXPECT_EQ(Cache(), std::vector<std::string>{"1|SN0001|qxrfam"});
  EXPECT_TRUE(WellFormed("usb.list")) << Read(List("usb.list"));
  EXPECT_NE(Read(List("usb.list")).find("<serialnumber><![CDATA[SN0001]]></serialnumber>"), std::string::npos);
  ASSERT_TRUE(monwait::Eventually([&] { return Read(List(strFamilyList)).find("SN0001") != std::string::npos; }))
      << Read(List(strFamilyList));
  EXPECT_TRUE(WellFormed(strFamilyList)) << Read(List(strFamilyList));

  // A network scanner of the family is published in the other namespace.
  ostest::NetnsDaemon* ppub = m_rig.StartPublisher("scn1", "10.77.0.11", {"Fake Net=_scanner._tcp;sn=NET0001"});
  ASSERT_NE(ppub, nullptr);
  ASSERT_TRUE(ppub->WaitFor("registered", 15000)) << ppub->Output();
  const std::string strNetIn = m_plines->Take("text|", 30000);
  const std::string strGuid = Between(strNetIn, "<nicguid>", "</nicguid>");
  EXPECT_EQ(strGuid.size(), 38u) << strGuid;
  EXPECT_EQ(strNetIn, kConnected + NetDevice(strGuid) + kTail) << History();
  EXPECT_EQ(Cache(), (std::vector<std::string>{"1|SN0001|qxrfam", "2|NET0001|qxrfam"}));
  ASSERT_TRUE(monwait::Eventually([&] { return Read(List("net.list")).find("NET0001") != std::string::npos; }))
      << History();
  EXPECT_TRUE(WellFormed("net.list")) << Read(List("net.list"));
  ASSERT_TRUE(monwait::Eventually([&] { return Read(List(strFamilyList)).find("NET0001") != std::string::npos; }));
  EXPECT_TRUE(WellFormed(strFamilyList)) << Read(List(strFamilyList));

  // Withdrawn (its goodbye): the same device element goes out disconnected.
  ppub->Stop();
  const std::string strNetOut = m_plines->Take("text|", 30000);
  ASSERT_EQ(strNetOut.rfind(kDisconnected, 0), 0u) << strNetOut << History();
  EXPECT_EQ(strNetOut, kDisconnected + NetDevice(strGuid) + kTail);
  EXPECT_TRUE(CacheBecomes({"1|SN0001|qxrfam"}));
  EXPECT_TRUE(monwait::Eventually([&] { return Read(List("net.list")).find("NET0001") == std::string::npos; }));
  EXPECT_TRUE(monwait::Eventually([&] { return Read(List(strFamilyList)).find("NET0001") == std::string::npos; }));

  // The USB scanner leaves.
  ASSERT_TRUE(Command("unplug SN0001", "unplugged"));
  EXPECT_EQ(m_plines->Take("text|", 20000), kDisconnected + UsbDevice("SN0001", 0) + kTail) << History();
  EXPECT_TRUE(CacheBecomes({}));
  EXPECT_TRUE(monwait::Eventually([&] { return Read(List("usb.list")).find("SN0001") == std::string::npos; }));
  EXPECT_TRUE(WellFormed("usb.list"));

  // A stop withdraws the files; the next start watches USB again.
  ASSERT_TRUE(Command("stop", "stopped"));
  for (const char* sz : {"online", "usb.list", "net.list"}) EXPECT_FALSE(std::filesystem::exists(List(sz))) << sz;
  EXPECT_FALSE(std::filesystem::exists(List(strFamilyList)));
  ASSERT_TRUE(Command("start", "started"));
  EXPECT_TRUE(std::filesystem::exists(List("online")));
  ASSERT_TRUE(Command("plug SN0002", "plugged"));
  EXPECT_EQ(m_plines->Take("text|", 20000), kConnected + UsbDevice("SN0002", 0) + kTail) << History();
  EXPECT_EQ(Cache(), std::vector<std::string>{"1|SN0002|qxrfam"});

  // ... and the network again: a scanner published now is announced.
  ostest::NetnsDaemon* ppub2 = m_rig.StartPublisher("scn1", "10.77.0.11", {"Fake Two=_scanner._tcp;sn=NET0002"});
  ASSERT_NE(ppub2, nullptr);
  ASSERT_TRUE(ppub2->WaitFor("registered", 15000)) << ppub2->Output();
  const std::string strNet2 = m_plines->Take("text|", 30000);
  EXPECT_EQ(strNet2.rfind(kConnected + "<device>", 0), 0u) << strNet2 << History();
  EXPECT_NE(strNet2.find("<serialnumber><![CDATA[NET0002]]></serialnumber>"), std::string::npos) << strNet2;
  EXPECT_TRUE(CacheBecomes({"1|SN0002|qxrfam", "2|NET0002|qxrfam"}));
  ppub2->Stop();
}

}  // namespace
