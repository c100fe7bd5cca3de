// Snapshots of one wire (from the service's "net.list", the driver's filter
// and the monitor's own lists) and the network adapter commands of a driver
// and of the service.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <regex>
#include <thread>
#include <string>
#include <vector>

#include "mdns_netns.h"
#include "os_cosdevicelist.h"
#include "os_cosdnsmonitor.h"
#include "os_cosmem.h"
#include "os_cosmonitor.h"
#include "peer_process.h"
#include "support/monitor_test_util.h"
#include "test_files.h"
#include "test_log.h"

namespace {

using montest::Record;

constexpr uint32_t kVid = 0x4a9;
constexpr uint32_t kPid = 0x1234;

std::string ListText(const std::vector<OsUsbFind>& a_vec) {
  COsDeviceList list;
  for (const OsUsbFind& o : a_vec) EXPECT_TRUE(list.LinkCreate(&o));
  char* sz = COsDeviceList::CreateDeviceList(&list, false, nullptr, nullptr, 0, nullptr, false, false, nullptr, false,
                                             false, false);
  EXPECT_NE(sz, nullptr);
  std::string str = sz ? sz : "";
  if (sz) OsMemFree(sz, __FILE__, __LINE__, OS_LOG_MEM, true);
  return str;
}

OsUsbFind Static(const char* a_szSerial, const char* a_szIpdns) {
  OsUsbFind o = Record(OS_USBWIRE_STATICIP, kVid, kPid, a_szSerial, "qxrfam");
  SStrCpy(o.szIpdns, sizeof(o.szIpdns), a_szIpdns);
  SStrCpy(o.szLockPortOut, sizeof(o.szLockPortOut), "5000");
  return o;
}

// The serial numbers, host names and addresses of a snapshot, in order.
std::string Describe(COsDeviceList* a_posdevicelist) {
  if (a_posdevicelist == nullptr) return "NULL";
  std::string str;
  for (OsUsbFind* p = a_posdevicelist->GetFirst("test", __FILE__, __LINE__, true); p != nullptr;
       p = a_posdevicelist->GetNext(p))
    str += std::to_string(p->eosusbwire) + ":" + p->szSerialNumber + ":" + p->szIpdns + ":" + p->szIpv4 + " ";
  a_posdevicelist->Unlock();
  OsMemDelete(a_posdevicelist);
  return str;
}

class Snapshot : public ::testing::Test {
 protected:
  // The scanner service's online file held by this process.
  void GoOnline(montest::Monitor* a_pmon) {
    OsMemDelete(a_pmon->p->m_posmonitoronline);
    a_pmon->p->m_posmonitoronline = OsMemNew(COsMonitorOnline, OS_MONITOR_MODE_SERVICE);
    a_pmon->p->m_posmonitoronline->SetOnline();
    ASSERT_TRUE(a_pmon->p->m_posmonitoronline->IsOnline());
  }
  // The drivers know the model (pid kPid), not its sibling.
  void Know(montest::Monitor* a_pmon) {
    for (EOSUSBWIRE w : {OS_USBWIRE_ETHER, OS_USBWIRE_WIFI, OS_USBWIRE_STATICIP}) {
      OsUsbFind o = Record(w, kVid, kPid, "", "qxrfam");
      ASSERT_TRUE(a_pmon->p->m_posdevicelistconfig->LinkCreate(&o));
    }
  }
  void WriteNetList(const std::vector<OsUsbFind>& a_vec) {
    ostest::WriteFile(m_tree.List("net.list"), ListText(a_vec));
  }
  std::string FilterFile() const {
    const std::string strFolder = m_tree.strShared + "/vmscannerservice/filters";
    std::filesystem::create_directories(strFolder);
    return strFolder + "/" + montest::kModel + ".filter";
  }

  ostest::TestMem m_mem;
  ostest::TestLog m_log{0x5};
  montest::Tree m_tree;
};

TEST_F(Snapshot, FirstRuleThatAppliesDecides) {
  montest::Monitor mon(OS_MONITOR_MODE_SNAPSHOT, m_tree);
  ASSERT_NE(mon.p, nullptr);
  ASSERT_NE(mon.p->m_posdevicelistconfig, nullptr);
  Know(&mon);
  GoOnline(&mon);
  OsUsbFind ether = Record(OS_USBWIRE_ETHER, kVid, kPid, "E1", "qxrfam");
  SStrCpy(ether.szIpv4, sizeof(ether.szIpv4), "10.0.0.5");
  OsUsbFind unknown = ether;
  unknown.lPid = 0x7777;
  SStrCpy(unknown.szSerialNumber, sizeof(unknown.szSerialNumber), "E2");
  OsUsbFind wifi = Record(OS_USBWIRE_WIFI, kVid, kPid, "W1", "qxrfam");
  WriteNetList({ether, unknown, wifi, Static("S1", "10.9.9.1")});
  // usb.list is never read for USB.
  ostest::WriteFile(m_tree.List("usb.list"), ListText({Record(OS_USBWIRE_USB, kVid, kPid, "FROMFILE", "qxrfam")}));
  mon.Want(Record(OS_USBWIRE_USB, kVid, kPid, "F1", "qxrfam"));
  OsUsbFind cached = Record(OS_USBWIRE_USB, kVid, kPid, "C1", "qxrfam");
  OsUsbFind cachedNet = Record(OS_USBWIRE_ETHER, kVid, kPid, "C2", "qxrfam");
  ASSERT_TRUE(mon.p->m_posdevicelistcache->LinkCreate(&cached));
  ASSERT_TRUE(mon.p->m_posdevicelistcache->LinkCreate(&cachedNet));

  struct Case {
    bool bFromService;
    bool bCache;
    EOSUSBWIRE eosusbwire;
    std::string strWant;
  };
  const std::vector<Case> cases = {
      {true, false, OS_USBWIRE_ETHER, "2:E1::10.0.0.5 "},              // 1: net.list, known models only
      {true, true, OS_USBWIRE_WIFI, "4:W1:: "},                        // 1 before 2
      {false, true, OS_USBWIRE_UNDEFINED, "1:C1:: 2:C2:: "},           // 2: the cache, whatever the wire
      {true, false, OS_USBWIRE_USB, "1:F1:: "},                        // 3: the filter list
      {false, false, OS_USBWIRE_USB, "1:F1:: "},                       // 3
      {false, false, OS_USBWIRE_ETHER, "NULL"},                        // 4: no network watcher
      {false, false, OS_USBWIRE_UNDEFINED, "NULL"},                    // 5
      {true, false, OS_USBWIRE_UNDEFINED, "NULL"},                     // 5
      {true, false, OS_USBWIRE_STATICIP, "16:S1:10.9.9.1:10.9.9.1 "},  // 1, no filter file
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.bFromService) + " " + std::to_string(c.bCache) + " " + std::to_string(c.eosusbwire));
    EXPECT_EQ(Describe(mon->MonitorGetSnapshot(c.bFromService, c.bCache, c.eosusbwire)), c.strWant);
  }
}

TEST_F(Snapshot, OfflineServiceAndMissingOrBrokenListGiveNothing) {
  montest::Monitor mon(OS_MONITOR_MODE_SNAPSHOT, m_tree);
  ASSERT_NE(mon.p, nullptr);
  Know(&mon);
  WriteNetList({Record(OS_USBWIRE_ETHER, kVid, kPid, "E1", "qxrfam")});
  EXPECT_EQ(Describe(mon->MonitorGetSnapshot(true, false, OS_USBWIRE_ETHER)), "NULL");  // offline
  GoOnline(&mon);
  EXPECT_EQ(Describe(mon->MonitorGetSnapshot(true, false, OS_USBWIRE_ETHER)), "2:E1:: ");
  ostest::WriteFile(m_tree.List("net.list"),
                    "<devicelist><device><vmscannerservice>true</vmscannerservice><group>models</devicelist>");
  EXPECT_EQ(Describe(mon->MonitorGetSnapshot(true, false, OS_USBWIRE_ETHER)), "NULL");
  EXPECT_TRUE(m_log.Has("usbpnp>>> Load failed..."));
  std::filesystem::remove(m_tree.List("net.list"));
  EXPECT_EQ(Describe(mon->MonitorGetSnapshot(true, false, OS_USBWIRE_ETHER)), "NULL");
}

TEST_F(Snapshot, StaticIpScannersTakeTheHostNamesOfTheirOwnFilterEntries) {
  montest::Monitor mon(OS_MONITOR_MODE_SNAPSHOT, m_tree);
  ASSERT_NE(mon.p, nullptr);
  Know(&mon);
  GoOnline(&mon);
  // Two scanners of one model, published under their old addresses.
  WriteNetList({Static("S1", "10.9.9.1"), Static("S2", "10.9.9.2")});
  // The driver's filter names them by new host names (dotted, so they
  // resolve to themselves), the second scanner's entry first.
  ostest::WriteFile(FilterFile(), ListText({Static("S2", "127.0.0.32"), Static("S1", "127.0.0.31")}));
  EXPECT_EQ(Describe(mon->MonitorGetSnapshot(true, false, OS_USBWIRE_STATICIP)),
            "16:S1:127.0.0.31:127.0.0.31 16:S2:127.0.0.32:127.0.0.32 ");
  // Entries without a serial number pair off with the scanners in turn.
  ostest::WriteFile(FilterFile(), ListText({Static("", "127.0.0.41"), Static("", "127.0.0.42")}));
  EXPECT_EQ(Describe(mon->MonitorGetSnapshot(true, false, OS_USBWIRE_STATICIP)),
            "16:S1:127.0.0.41:127.0.0.41 16:S2:127.0.0.42:127.0.0.42 ");
  // One entry for the model: the scanner it names takes it, the other keeps
  // what the list says.
  ostest::WriteFile(FilterFile(), ListText({Static("S2", "127.0.0.52")}));
  EXPECT_EQ(Describe(mon->MonitorGetSnapshot(true, false, OS_USBWIRE_STATICIP)),
            "16:S1:10.9.9.1:10.9.9.1 16:S2:127.0.0.52:127.0.0.52 ");
}

// ---------------------------------------------------------------------------
// Network adapter commands.

class Nics : public Snapshot {};

TEST_F(Nics, DriverReadsTheServicesListOnlyWhileItIsOnline) {
  montest::Monitor mon(OS_MONITOR_MODE_SNAPSHOT, m_tree);
  ASSERT_NE(mon.p, nullptr);
  EXPECT_EQ(mon->NicsGet(), nullptr);
  GoOnline(&mon);
  char* sz = mon->NicsGet();
  ASSERT_NE(sz, nullptr);
  EXPECT_STREQ(sz, "<niclist>\n</niclist>");
  OsMemFree(sz, __FILE__, __LINE__, OS_LOG_MEM, true);
  const std::string strList =
      "\t<niclist>\r\n\t\t<nic>\r\n\t\t\t<nicfriendlyname>eth0</nicfriendlyname>\r\n"
      "\t\t</nic>\r\n\t</niclist>";
  ostest::WriteFile(m_tree.List("nic.list"), strList);
  sz = mon->NicsGet();
  ASSERT_NE(sz, nullptr);
  EXPECT_EQ(std::string(sz), strList);
  OsMemFree(sz, __FILE__, __LINE__, OS_LOG_MEM, true);
}

TEST_F(Nics, DriverLeavesRequestFilesForTheService) {
  montest::Monitor mon(OS_MONITOR_MODE_SNAPSHOT, m_tree);
  ASSERT_NE(mon.p, nullptr);
  const std::string strRequest = m_tree.List("request.net");
  ASSERT_TRUE(mon->NicsRevert(strRequest.c_str(), nullptr));
  EXPECT_EQ(ostest::ReadFile(strRequest), "<net>\n\t<revert>true</revert>\n</net>");
  ASSERT_TRUE(mon->NicsScanSsid(strRequest.c_str(), nullptr, 0));
  const std::string strScan = ostest::ReadFile(strRequest);
  EXPECT_TRUE(std::regex_match(
      strScan, std::regex("<net>\r\n\t<scanssid>true</scanssid>\r\n\t<timestamp>20[0-9]{15}</timestamp>\r\n</net>")))
      << strScan;
  const std::string strNowhere = m_tree.dir.Path() + "/missing/request.net";
  EXPECT_FALSE(mon->NicsRevert(strNowhere.c_str(), nullptr));
  EXPECT_FALSE(mon->NicsScanSsid(strNowhere.c_str(), nullptr, 0));
  EXPECT_TRUE(m_log.Has("OsFileWriteFile failed...<" + strNowhere + ">"));
  EXPECT_FALSE(mon->NicsSet("<nic></nic>", nullptr));
  EXPECT_TRUE(m_log.Has("not valid for this mode...1"));
}

TEST_F(Nics, OtherModesRefuseAndTheServiceNeedsItsWatcher) {
  {
    montest::Monitor mon(OS_MONITOR_MODE_CLIENT, m_tree);
    ASSERT_NE(mon.p, nullptr);
    EXPECT_EQ(mon->NicsGet(), nullptr);
    EXPECT_TRUE(m_log.Has("unsupported mode...3"));
    EXPECT_FALSE(mon->NicsSet("<nic></nic>", nullptr));
    EXPECT_TRUE(m_log.Has("not valid for this mode...3"));
    EXPECT_FALSE(mon->NicsRevert("a", "b"));
    EXPECT_FALSE(mon->NicsScanSsid("a", "b", 0));
  }
  montest::Monitor mon(OS_MONITOR_MODE_SERVICE, m_tree);
  ASSERT_NE(mon.p, nullptr);
  ASSERT_EQ(mon.p->m_posdnsmonitor, nullptr);
  EXPECT_EQ(mon->NicsGet(), nullptr);
  EXPECT_FALSE(mon->NicsRevert("a", "b"));
  EXPECT_TRUE(mon->NicsScanSsid("a", "b", 0));  // asking is enough
  EXPECT_FALSE(mon->NicsSet("a", "<nic></nic>"));
}

// The scanner service in a namespace with its network watcher: what the
// adapter commands answer there, one line each.
OS_TEST_PEER(monnics) {
  ostest::TestMem testmem;
  ostest::TestLog testlog(0x1);
  montest::Tree tree;
  montest::Monitor mon(OS_MONITOR_MODE_SERVICE, tree);
  if (mon.p == nullptr) return 2;
  mon.p->m_posdnsmonitor = OsMemNew(COsDnsMonitor, mon.p->m_posdevicelistconfig, mon.p->m_posdevicelistfilter);
  if (!mon.p->m_posdnsmonitor->MonitorStart("_scanner._tcp.local", &COsMonitor::DnsCallbackThunk, mon.Get())) return 3;
  std::string strList;
  for (int i = 0; i < 100 && strList.find("eth0") == std::string::npos; ++i) {
    char* sz = mon->NicsGet();
    strList = sz ? sz : "";
    if (sz) OsMemFree(sz, __FILE__, __LINE__, OS_LOG_MEM, true);
    if (strList.find("eth0") == std::string::npos) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::cout << "get " << (strList.find("<nicfriendlyname><![CDATA[eth0]]></nicfriendlyname>") != std::string::npos)
            << (strList.find("<iftype>6</iftype>\r\n\t\t\t<ether>true</ether>") != std::string::npos) << "\n";
  std::cout << "scan " << mon->NicsScanSsid(nullptr, nullptr, 0) << "\n";
  // A join asked through a file outside the lists folder is refused.
  const std::string strOutside = tree.dir.Path() + "/join.net";
  std::cout << "set " << mon->NicsSet(strOutside.c_str(), "<nic><ssidname>x</ssidname></nic>") << "\n";
  std::cout << "revert " << mon->NicsRevert(nullptr, nullptr) << "\n";
  std::cout.flush();
  return 0;
}

TEST(NicsService, CommandsGoToTheNetworkWatchersAdapters) {
  ostest::NetnsRig rig;
  std::string strWhy;
  if (!rig.Usable(&strWhy)) GTEST_SKIP() << strWhy;
  ASSERT_TRUE(rig.AddNamespace("svc", "10.77.0.2/24"));
  ostest::PeerProcess peer;
  ASSERT_TRUE(rig.StartPeer(&peer, "svc", "monnics", {}));
  std::vector<std::string> vec;
  for (std::string str = peer.ReadLine(); !str.empty(); str = peer.ReadLine()) vec.push_back(str);
  EXPECT_EQ(ostest::ExitCodeOf(peer.Reap()), 0);
  // The adapter list of the watcher; a scan is asked whatever comes of it;
  // the join's refusal and the revert's answer are the adapters' own.
  EXPECT_EQ(vec, (std::vector<std::string>{"get 11", "scan 1", "set 0", "revert 0"}));
}

}  // namespace
