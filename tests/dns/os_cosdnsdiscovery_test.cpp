// Discovery for real: the querier in one network namespace, fake scanners
// (avahi-daemon and python3-zeroconf) in others on one bridge, a sender
// behind a router in a third. One scenario, its steps in order: arrival,
// "net.list", goodbye, a changed address, an adapter added and removed,
// an off-link answer, and a scanner killed without a goodbye.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dns_test_msg.h"
#include "mdns_netns.h"
#include "os_coscfg.h"
#include "os_cosdevicelist.h"
#include "os_cosdnsmonitor.h"
#include "os_cosglobals.h"
#include "os_cosmem.h"
#include "os_cosmonitorstate.h"
#include "peer_process.h"
#include "test_files.h"
#include "test_log.h"
#include "test_process.h"
#include "../device/support/device_test_util.h"

namespace {

std::mutex g_mutexOut;

void Say(const std::string& a_str) {
  std::lock_guard<std::mutex> lock(g_mutexOut);
  std::fputs((a_str + "\n").c_str(), stdout);
  std::fflush(stdout);
}

void OnDevice(OsUsbFind* d, void*) {
  if (d->lPnp == 1) {
    char sz[1024];
    std::snprintf(sz, sizeof(sz), "arrive|%s|%s|%d|%04x|%04x|%s|%s|%s", d->szMdnsName, d->szIpv4, int(d->lAdapterIndex),
                  unsigned(d->lVid), unsigned(d->lPid), d->szNetSerialNumber, d->szLockPortOut,
                  d->szDeviceFriendlyName);
    Say(sz);
  } else {
    Say(std::string("remove|") + d->szMdnsName + "|" + std::to_string(d->lAdapterIndex));
  }
}

}  // namespace

// The querier in its namespace: argument 1 is the configuration root. It
// reports each arrival and removal as a line; commands on standard input:
// "devices" lists what it holds, "quit" stops it.
OS_TEST_PEER(dns_querier) {
  ostest::TestMem mem;
  ostest::TestLog log(0x2005);
  devtest::Cfg cfg(argv[1]);
  // Short waits: a fixed 1 s pause between re-queries, short repeats. The
  // store keeps the pointers: the texts are literals.
  g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_FORCENETSURPRISEREMOVALWAIT, "1000");
  g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_FORCENETSURPRISEREMOVALTIMEOUT, "20");
  g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_FORCEMONITORSERVICEQUERYREPEAT, "2");
  g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_FORCEMONITORSERVICEQUERYREPEATDELAY, "100");
  g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_FORCENETNEWADAPTERDELAY, "100");
  // The bridge adapters only (lo is 1): multicast sockets that share port
  // 5353 with SO_REUSEPORT are picked per sender, so a sender that hashes to
  // lo's socket would never be heard on eth0.
  g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_FORCENETADAPTERINDEX, argv[2]);
  OsMonitorSetServiceRunning(true);
  COsDeviceList config, filter;
  OsUsbFind model = devtest::Device(OS_USBWIRE_ETHER, 0x1234, 0x5678, "");
  SStrCpy(model.szFolder, sizeof(model.szFolder), "qxr_fake");
  SStrCpy(model.szModelName, sizeof(model.szModelName), "Fake");
  config.LinkCreate(&model);
  Say("log|" + log.Path());
  COsDnsMonitor* pmon = new COsDnsMonitor(&config, &filter);
  Say(pmon->MonitorStart("_scanner._tcp.local", OnDevice, nullptr) ? "started" : "failed");
  char szLine[256];
  while (std::fgets(szLine, sizeof(szLine), stdin) != nullptr) {
    const std::string strCmd(szLine, strcspn(szLine, "\r\n"));
    if (strCmd == "devices") {
      COsDeviceList* s = pmon->CacheGetSnapshot();
      if (s != nullptr) {
        for (OsUsbFind* d = s->GetFirst("dns_querier", __FILE__, __LINE__, true); d; d = s->GetNext(d)) {
          Say(std::string("device|") + d->szMdnsName + "|" + d->szIpv4 + "|" + std::to_string(d->lAdapterIndex));
        }
        s->Unlock();
        OsMemDelete(s);
      }
      Say("end");
    } else if (strCmd == "quit") {
      break;
    }
  }
  pmon->MonitorStop();
  delete pmon;
  OsMonitorSetServiceRunning(false);
  Say("stopped");
  return 0;
}

namespace {

// The peer's lines, gathered by a thread so that every wait has a limit.
class Lines {
 public:
  explicit Lines(ostest::PeerProcess* a_ppeer) : m_ppeer(a_ppeer), m_thread([this] { Run(); }) {}
  ~Lines() { m_thread.join(); }
  // The first line not yet taken that matches, within the time; "" if none.
  std::string Wait(const std::function<bool(const std::string&)>& a_match, int a_iMs) {
    std::unique_lock<std::mutex> lock(m_mutex);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(a_iMs);
    for (;;) {
      for (auto it = m_lines.begin(); it != m_lines.end(); ++it) {
        if (a_match(*it)) {
          std::string s = *it;
          m_all.push_back(s);
          m_lines.erase(it);
          return s;
        }
      }
      if (m_bEnded || m_cv.wait_until(lock, until) == std::cv_status::timeout) {
        for (auto it = m_lines.begin(); it != m_lines.end(); ++it) {
          if (a_match(*it)) {
            std::string s = *it;
            m_lines.erase(it);
            return s;
          }
        }
        return "";
      }
    }
  }
  std::string Prefix(const std::string& a_str, int a_iMs) {
    return Wait([&](const std::string& s) { return s.rfind(a_str, 0) == 0; }, a_iMs);
  }
  // Every line not yet taken that matches, taken now.
  int Count(const std::string& a_strPrefix) {
    std::lock_guard<std::mutex> lock(m_mutex);
    int n = 0;
    for (auto it = m_lines.begin(); it != m_lines.end();) {
      if (it->rfind(a_strPrefix, 0) == 0) {
        n++;
        it = m_lines.erase(it);
      } else {
        ++it;
      }
    }
    return n;
  }
  std::string Unread() {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::string s;
    for (const std::string& l : m_lines) s += l + "\n";
    return s;
  }

 private:
  void Run() {
    for (;;) {
      std::string s = m_ppeer->ReadLine();
      std::lock_guard<std::mutex> lock(m_mutex);
      if (s.empty()) {
        m_bEnded = true;
        m_cv.notify_all();
        return;
      }
      m_lines.push_back(s);
      m_cv.notify_all();
    }
  }
  ostest::PeerProcess* m_ppeer;
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::deque<std::string> m_lines;
  std::vector<std::string> m_all;
  bool m_bEnded = false;
  std::thread m_thread;
};

std::vector<std::string> Fields(const std::string& a_str) {
  std::vector<std::string> v;
  size_t start = 0;
  for (;;) {
    const size_t bar = a_str.find('|', start);
    v.push_back(a_str.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
    if (bar == std::string::npos) return v;
    start = bar + 1;
  }
}

std::vector<std::string> Devices(ostest::PeerProcess& a_peer, Lines& a_lines) {
  a_peer.WriteLine("devices");
  std::vector<std::string> v;
  for (;;) {
    std::string s = a_lines.Wait([](const std::string& l) { return l.rfind("device|", 0) == 0 || l == "end"; }, 5000);
    if (s.empty() || s == "end") return v;
    v.push_back(s);
  }
}

auto Arrival(const std::string& a_strName) {
  return [a_strName](const std::string& s) { return s.rfind("arrive|" + a_strName + "|", 0) == 0; };
}
auto Removal(const std::string& a_strName) {
  return [a_strName](const std::string& s) { return s.rfind("remove|" + a_strName + "|", 0) == 0; };
}

TEST(DnsDiscovery, ScannersInNamespacesArriveChangeAndGo) {
  ostest::NetnsRig rig;
  std::string strWhy;
  if (!rig.Usable(&strWhy)) GTEST_SKIP() << strWhy;
  ostest::TestMem mem;
  ostest::TempDir root;
  devtest::Cfg cfg(root.Path());  // only for the lists folder's path
  ASSERT_TRUE(rig.AddNamespace("host", "10.77.0.2/24"));
  ASSERT_TRUE(rig.AddNamespace("scn1", "10.77.0.11/24"));
  ASSERT_TRUE(rig.AddNamespace("scn2", "10.77.0.12/24"));
  ASSERT_TRUE(rig.AddRoutedNamespace("far", "10.78.0.2/24", "10.78.0.1/24", "10.77.0.254/24", {"host"}));
  // The querier forgets a silent scanner after 10 s instead of 130 s.
  ostest::ScopedEnv divisor("OSTEST_TIME_DIVISOR", "13");
  ostest::PeerProcess peer;
  ASSERT_TRUE(rig.StartPeer(&peer, "host", "dns_querier", {root.Path(), "2,3"}));
  Lines lines(&peer);
  const std::string strPeerLog = Fields(lines.Prefix("log|", 15000)).back();
  // What the querier logged, for a failure's message.
  auto history = [&] { return lines.Unread() + "\n--- querier log ---\n" + ostest::ReadFile(strPeerLog); };
  ASSERT_EQ(lines.Wait([](const std::string& s) { return s == "started" || s == "failed"; }, 15000), "started");

  // The scanners start after the querier: their announcements reach it
  // whether or not they answer its questions.
  ostest::NetnsDaemon* pavahi = rig.StartAvahi(
      "scn1", "fakescanner1",
      {{"Fake One",
        "_scanner._tcp",
        9100,
        {"displayname=Fake One", "vid=1234", "pid=5678", "sn=SN0001", "mfg=FakeMaker", "lockportin=9100"}},
       {"Fake One", "_uscan._tcp", 9102, {"sn=SN0001"}}});
  ASSERT_NE(pavahi, nullptr);
  ostest::NetnsDaemon* ppub = rig.StartPublisher(
      "scn2", "10.77.0.12", {"Fake Two=_scanner._tcp", "Fake Three=_scanner._tcp;mdl=Fake ]]> <Three>"});
  ASSERT_NE(ppub, nullptr);
  ASSERT_TRUE(pavahi->WaitFor("established", 15000)) << pavahi->Output();
  ASSERT_TRUE(ppub->WaitFor("registered", 15000)) << ppub->Output();

  // Every scanner arrives once, with its records' fields.
  const std::string one = "Fake One._scanner._tcp.local";
  const std::string two = "Fake Two._scanner._tcp.local";
  const std::string three = "Fake Three._scanner._tcp.local";
  const std::string a1 = lines.Wait(Arrival(one), 10000);
  ASSERT_FALSE(a1.empty()) << history();
  std::vector<std::string> f = Fields(a1);
  EXPECT_EQ(f[2], "10.77.0.11");
  EXPECT_EQ(f[4], "1234");
  EXPECT_EQ(f[5], "5678");
  EXPECT_EQ(f[6], "SN0001");
  EXPECT_EQ(f[7], "9100");
  EXPECT_EQ(f[8], "Fake One");
  const std::string strAdapter = f[3];
  ASSERT_FALSE(lines.Wait(Arrival(two), 10000).empty()) << history();
  const std::string a3 = lines.Wait(Arrival(three), 10000);
  ASSERT_FALSE(a3.empty()) << history();
  EXPECT_EQ(Fields(a3)[2], "10.77.0.12");
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(lines.Count("arrive|"), 0) << "a scanner arrived twice";

  // "net.list" holds them, and xmllint accepts it.
  const std::string strNetList = cfg.Lists() + "/net.list";
  const std::string strText = ostest::ReadFile(strNetList);
  for (const std::string& name : {one, two, three}) EXPECT_NE(strText.find(name), std::string::npos) << strText;
  ostest::RunOptions options;
  options.err = ostest::RunOptions::Err::kKeep;  // xmllint's complaints in the test's output
  EXPECT_EQ(ostest::RunProgram({"xmllint", "--noout", strNetList}, options), 0) << strText;

  // A scanner scripted datagram by datagram (multicast from its namespace,
  // sent again until it is seen): it arrives, changes its address and is
  // told once more at the new one, then says goodbye (TTL 0) and goes.
  const std::string five = "Fake Five._scanner._tcp.local";
  const std::vector<std::string> vstrTxt5 = {"vid=1234", "pid=5678", "sn=SN0005", "displayname=Fake Five"};
  dnstest::Answer at12, at13, bye;
  at12.Instance("Fake Five", "five.local", 0x0A4D000C, 9100, vstrTxt5);
  at13.Instance("Fake Five", "five.local", 0x0A4D000D, 9100, vstrTxt5);
  bye.Srv(five, "five.local", 9100, 0);
  auto send = [&](const dnstest::Answer& a_answer) {
    EXPECT_TRUE(rig.SendDatagram("scn2", "10.77.0.12", "224.0.0.251", 5353, a_answer.Bytes()));
  };
  std::string a5;
  for (int i = 0; i < 20 && a5.empty(); i++) {
    send(at12);
    a5 = lines.Wait(Arrival(five), 500);
  }
  ASSERT_FALSE(a5.empty()) << history();
  EXPECT_EQ(Fields(a5)[2], "10.77.0.12");
  bool bMoved = false;
  for (int i = 0; i < 20 && !bMoved; i++) {
    send(at13);
    for (const std::string& d : Devices(peer, lines)) {
      bMoved = bMoved || d == "device|" + five + "|10.77.0.13|" + strAdapter;
    }
  }
  EXPECT_TRUE(bMoved) << history();
  const std::string m5 = lines.Wait(Arrival(five), 5000);
  ASSERT_FALSE(m5.empty()) << history();
  EXPECT_EQ(Fields(m5)[2], "10.77.0.13");
  EXPECT_EQ(lines.Count("arrive|" + five), 0);
  std::string r5;
  for (int i = 0; i < 20 && r5.empty(); i++) {
    send(bye);
    r5 = lines.Wait(Removal(five), 500);
  }
  EXPECT_FALSE(r5.empty()) << history();

  // An answer from behind the router is not taken, however often it comes.
  dnstest::Answer far;
  far.Instance("Far Away", "faraway.local", 0x0A4E0002, 9100, {"vid=1234", "pid=5678", "sn=FAR"});
  for (int i = 0; i < 5; i++) {
    EXPECT_TRUE(rig.SendDatagram("far", "10.78.0.2", "10.77.0.2", 5353, far.Bytes()));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }

  // An adapter added while running is picked up: an answer that arrives on
  // it makes a device of that adapter, which goes with the adapter.
  ASSERT_TRUE(rig.AddAdapter("host", "eth1", "10.77.0.3/24"));
  dnstest::Answer six;
  six.Instance("Fake Six", "six.local", 0x0A4D000C, 9100, {"vid=1234", "pid=5678", "sn=SN0006"});
  const std::string strSix = "Fake Six._scanner._tcp.local";
  std::string a6;
  for (int i = 0; i < 40 && a6.empty(); i++) {
    EXPECT_TRUE(rig.SendDatagram("scn2", "10.77.0.12", "10.77.0.3", 5353, six.Bytes()));
    a6 = lines.Wait(Arrival(strSix), 300);
  }
  ASSERT_FALSE(a6.empty()) << history();
  const std::string strNewAdapter = Fields(a6)[3];
  EXPECT_NE(strNewAdapter, strAdapter);
  ASSERT_TRUE(rig.RemoveAdapter("host", "eth1"));
  ASSERT_FALSE(
      lines.Wait([&](const std::string& s) { return Removal(strSix)(s) && Fields(s)[2] == strNewAdapter; }, 15000)
          .empty())
      << history();
  EXPECT_TRUE(lines.Wait(Arrival("Far Away._scanner._tcp.local"), 10).empty());

  // A scanner killed without a goodbye goes once it has been silent long
  // enough, found out by the re-queries.
  pavahi->Kill();
  ASSERT_FALSE(
      lines.Wait([&](const std::string& s) { return Removal(one)(s) && Fields(s)[2] == strAdapter; }, 20000).empty())
      << history();

  peer.WriteLine("quit");
  EXPECT_FALSE(lines.Prefix("stopped", 15000).empty());
  EXPECT_EQ(ostest::ExitCodeOf(peer.Reap()), 0);
}

}  // namespace
