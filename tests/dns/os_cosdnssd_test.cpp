// dns-sd mode: the readers of the tool's lines, a start without the tool,
// and the querier with a stand-in tool (a script printing the tool's lines
// for two scanners, then a removal) in a network namespace, whose devices
// are compared with what the native querier builds from the same answers;
// the semicolon-separated listing's handler on the same adapter.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dns_test_msg.h"
#include "mdns_netns.h"
#include "os_coscfg.h"
#include "os_cosdevicelist.h"
#include "os_cosdnsmonitor.h"
#include "os_cosdnsnics.h"
#include "os_cosdnsrecord.h"
#include "os_coslnk.h"
#include "os_cosmonitorstate.h"
#include "os_costhread.h"
#include "peer_checks.h"
#include "peer_process.h"
#include "test_access.h"
#include "test_files.h"
#include "test_log.h"
#include "../device/support/device_test_util.h"
// The mode's line readers and the listing handler, which no thread of the
// library runs, are internal.
#include "internal/dns/cosdnsmonitor_impl.h"

namespace {

// Each string carries its own NUL, and the literal adds one more that closes the list. Comparisons
// over sizeof therefore check the end of the list as well.
const char kTxtOne[] = "displayname=Scan One\0vid=04a9\0pid=1234\0sn=SN1\0mdl=M1\0";

TEST(DnsSdLines, BrowseColumns) {
  struct Case {
    const char* szLine;
    int32_t i32Index;
    const char* szInstance;
  };
  // The interface is the number after the flags column, 4 and 12 here. The instance runs to the
  // end of the line: its inner and trailing spaces belong to the name, and only the line ending is
  // cut off.
  const Case acase[] = {
      {" 7:40:01.000  Add        3 4 local.               _scanner._tcp.       Scan One\r\n", 4, "Scan One"},
      {" 7:40:05.000  Rmv        0 12 local.  _scanner._tcp.  Scan  Two  \n", 12, "Scan  Two  "},
      // No interface column: the index is -1.
      {" 7:40:01.000  Add        3", -1, ""},
  };
  for (const Case& c : acase) {
    SCOPED_TRACE(c.szLine);
    // Starting from 0 shows that the -1 of the short line was written by the reader.
    int32_t i32Index = 0;
    char szInstance[256];
    cosdnsmonitor::BrowseColumns(c.szLine, &i32Index, szInstance, sizeof(szInstance));
    EXPECT_EQ(i32Index, c.i32Index);
    EXPECT_STREQ(szInstance, c.szInstance);
  }
}

TEST(DnsSdLines, ResolveAddressAndTxtAnswers) {
  char szHost[256];
  char szPort[16];
  const char* szFull = "Scan One._scanner._tcp.local";
  // The tool writes a space in a name as the decimal escape \032, while the name looked for has a
  // plain space. The host loses its trailing dot, and the port is what follows the colon.
  EXPECT_TRUE(cosdnsmonitor::ResolveAnswer(
      " 7:40:01.101  Scan\\032One._scanner._tcp.local. can be reached at scanone.local.:8080 (interface 4) Flags: 1\n",
      szFull, 4, szHost, sizeof(szHost), szPort, sizeof(szPort)));
  EXPECT_STREQ(szHost, "scanone.local");
  EXPECT_STREQ(szPort, "8080");
  // Another interface, or another instance's line, is not the answer.
  EXPECT_FALSE(cosdnsmonitor::ResolveAnswer(
      " 7:40:01.101  Scan One._scanner._tcp.local. can be reached at scanone.local.:8080 (interface 5)\n", szFull, 4,
      szHost, sizeof(szHost), szPort, sizeof(szPort)));
  // The wanted name does occur in this line, but as the host. Only a match in the owner's place
  // counts.
  EXPECT_FALSE(cosdnsmonitor::ResolveAnswer(
      " 7:40:01.101  Other._scanner._tcp.local. can be reached at Scan One._scanner._tcp.local.:1 (interface 4)\n",
      szFull, 4, szHost, sizeof(szHost), szPort, sizeof(szPort)));

  char szIpv4[32];
  EXPECT_TRUE(cosdnsmonitor::AddressAnswer(" 7:40:01.201  Add     2 4 scanone.local.   Addr   IN     10.1.2.3\n",
                                           "scanone.local", 4, szIpv4, sizeof(szIpv4)));
  EXPECT_STREQ(szIpv4, "10.1.2.3");
  // The same line with Rmv instead of Add reports a withdrawal and must not yield an address.
  EXPECT_FALSE(cosdnsmonitor::AddressAnswer(" 7:40:01.201  Rmv     0 4 scanone.local.   Addr   IN     10.1.2.3\n",
                                            "scanone.local", 4, szIpv4, sizeof(szIpv4)));

  // 0C and the twelve characters of a vendor-id key and value, then a zero
  // length that ends the strings.
  uint8_t ab[1024];
  // The line holds 1 + 12 + 1 + 4 = 18 hex pairs, and the result is counted from these, not taken
  // from the number in the text.
  const size_t size = cosdnsmonitor::TxtAnswer(
      " 7:40:01.301  Add     2 4 Scan\\032One._scanner._tcp.local.  TXT  IN  17 bytes: 0c 76 69 64 3d 30 30 30 30 30 "
      "34 "
      "61 39 00 03 73 6e 3d\n",
      szFull, 4, ab, sizeof(ab));
  ASSERT_EQ(size, 18u);
  auto ptxt = std::make_unique<OsDnsRecordTxt>();
  ASSERT_TRUE(cosdnsmonitor::TxtDataToStrings(ab, size, ptxt.get()));
  // The zero length ends the list, so the three-character string behind it is not taken.
  EXPECT_EQ(ptxt->u32Count, 1u);
  auto pd = std::make_unique<OsUsbFind>();
  std::memset(pd.get(), 0, sizeof(OsUsbFind));
  EXPECT_TRUE(OsDnsTxtToDevice(ptxt.get(), pd.get()));
  EXPECT_EQ(pd->lVid, 0x4a9u);
  // Twelve characters, the string's NUL and the NUL that closes the list make 14 bytes.
  EXPECT_EQ(std::memcmp(pd->acTxt, "vid=000004a9\0\0", 14), 0);

  // The strings object still holds the result of the previous parse, so the reader has to replace
  // the old count and not append to it.
  ASSERT_TRUE(cosdnsmonitor::TxtFieldToStrings(
      "\"displayname=Scan One\" \"vid=04a9\" \"pid=1234\" \"sn=SN1\" \"mdl=M1\"", ptxt.get()));
  std::memset(pd.get(), 0, sizeof(OsUsbFind));
  OsDnsTxtToDevice(ptxt.get(), pd.get());
  EXPECT_EQ(std::memcmp(pd->acTxt, kTxtOne, sizeof(kTxtOne)), 0);
}

class DnsSdStart : public ::testing::Test {
 protected:
  ostest::TestMem mem;
  ostest::TestLog log{0x5};
  // The directory must be declared before the configuration, which is constructed from its path.
  ostest::TempDir dir;
  devtest::Cfg cfg{dir.Path()};
};

TEST_F(DnsSdStart, WithoutTheToolTheStartFailsAtOnce) {
  char szPath[512];
  // With a real tool installed the start could succeed, so there is nothing to check on such a
  // machine.
  if (cosdnsmonitor::DnsSdPath(szPath, sizeof(szPath))) GTEST_SKIP() << "this machine has " << szPath;
  static const std::string s_strOn = "1";
  // The mode is set before the monitor is constructed, since IsPopen is asked before any start.
  cfg.Set(static_cast<EOSCFGTAG>(OS_CFGTAG_FORCEUSEDNSSD), s_strOn);
  COsDeviceList config;
  COsDeviceList filter;
  COsDnsMonitor mon(&config, &filter);
  ASSERT_TRUE(mon.IsPopen());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(mon.MonitorStart("_scanner._tcp.local", nullptr, nullptr));
  // The bound tells an immediate failure from one that comes only after waiting for an answer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_TRUE(log.Has("dns-sd tool not found"));
}

// The querier runs in a peer process of its own, so its checks are gathered here and reported
// through its output and exit code. A failed check does not stop the run.
ostest::PeerChecks g_checks;
void Expect(bool a_bOk, const std::string& a_strWhat) { g_checks.Expect(a_bOk, a_strWhat); }

// Collects the events of a monitor. The callback may run on a thread of the library while the test
// reads, so the list is guarded by the mutex, and each device is copied because the callback gets
// only a pointer.
struct Events {
  std::mutex mutex;
  std::vector<OsUsbFind> vec;
  static void Callback(OsUsbFind* a_posusbfind, void* a_pv) {
    auto* p = static_cast<Events*>(a_pv);
    std::lock_guard<std::mutex> lock(p->mutex);
    p->vec.push_back(*a_posusbfind);
  }
  bool WaitFor(size_t a_size, int a_iMs) {
    // Looks every 10 ms, so 10000 gives up to 1000 looks. It returns as soon as there are enough
    // events; more than asked for also counts.
    for (int i = 0; i < a_iMs / 10; ++i) {
      {
        // The lock is held only for the look. Sleeping with it would keep the callback from adding
        // the event that is waited for.
        std::lock_guard<std::mutex> lock(mutex);
        if (vec.size() >= a_size) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  OsUsbFind At(size_t a_size) {
    std::lock_guard<std::mutex> lock(mutex);
    // An index past the end throws, so callers check the number of events first.
    return vec.at(a_size);
  }
};

// The fields that make a device the same in both modes.
void ExpectSame(const OsUsbFind& a, const OsUsbFind& b, const std::string& a_strWhat) {
  auto Same = [&](bool a_bSame, const char* a_szField) { Expect(a_bSame, a_strWhat + ": " + a_szField); };
  Same(std::strcmp(a.szMdnsName, b.szMdnsName) == 0, "mdns name");
  Same(std::strcmp(a.szService, b.szService) == 0, "service");
  Same(std::strcmp(a.szHost, b.szHost) == 0, "host");
  Same(std::strcmp(a.szLockPortOut, b.szLockPortOut) == 0, "port");
  Same(std::strcmp(a.szIpv4, b.szIpv4) == 0 && std::memcmp(a.abIpv4, b.abIpv4, 4) == 0, "address");
  Same(a.lVid == b.lVid && a.lPid == b.lPid, "ids");
  Same(std::strcmp(a.szSerialNumber, b.szSerialNumber) == 0, "serial");
  Same(std::strcmp(a.szNetSerialNumber, b.szNetSerialNumber) == 0, "net serial");
  Same(std::strcmp(a.szDeviceFriendlyName, b.szDeviceFriendlyName) == 0, "friendly name");
  Same(std::strcmp(a.szMdl, b.szMdl) == 0, "model");
  Same(std::strcmp(a.szFolder, b.szFolder) == 0, "folder from the drivers' data");
  Same(a.lAdapterIndex == b.lAdapterIndex && a.eosusbwire == b.eosusbwire, "adapter");
  // The whole array is compared, so the bytes after the last string must agree too.
  Same(std::memcmp(a.acTxt, b.acTxt, sizeof(a.acTxt)) == 0, "TXT data");
}

// The thread's argument is the monitor's implementation, as handed to Start in the querier below.
int32_t LinuxProc(COsThread* a_posthread) {
  cosdnsmonitor::PopenDataLinux(static_cast<COsDnsMonitorImpl*>(a_posthread->GetArg()), a_posthread);
  a_posthread->Exit();
  return 0;
}

}  // namespace

// In its namespace (eth0 on the bridge): argument 1 the stand-in script,
// argument 2 the recorded listing.
OS_TEST_PEER(dnssd_querier) {
  // The tool's place: the Windows folder's "system32", on a tmpfs of this
  // peer's own mount namespace.
  if (::mount("none", "/usr/share", "tmpfs", 0, "mode=0755") != 0 || ::mkdir("/usr/share/system32", 0755) != 0) {
    Expect(false, std::string("mount: ") + std::strerror(errno));
    return g_checks.Done();
  }
  // The script takes the tool's name and place on the tmpfs, so the machine's own /usr/share stays
  // as it was. It has to be in place and executable before the monitor starts.
  ostest::WriteFile("/usr/share/system32/dns-sd", ostest::ReadFile(argv[1]));
  ::chmod("/usr/share/system32/dns-sd", 0755);
  ostest::TestMem mem;
  ostest::TestLog log(0x5);
  ostest::TempDir dir;
  devtest::Cfg cfg(dir.Path());
  // The script's state and the current directory are both the temporary directory, where the
  // record of its calls and any stray file are looked for afterwards.
  ostest::ScopedEnv env("DNSSD_STATE", dir.Path().c_str());
  ::chdir(dir.Path().c_str());
  OsMonitorSetServiceRunning(true);
  COsDeviceList config;
  COsDeviceList filter;
  // The driver list gets one entry with the ids both scanners announce. Their folder is not in the
  // TXT data, so it can only come from here, and both modes have to find it.
  OsUsbFind model = devtest::Device(OS_USBWIRE_ETHER, 0x4a9, 0x1234, "");
  std::strcpy(model.szFolder, "qxr_s1");
  std::strcpy(model.szDeviceFriendlyName, "driver's name");
  config.LinkCreate(&model);
  static const std::string s_strDnsSd = "1";
  static const std::string s_strNative = "0";
  cfg.Set(static_cast<EOSCFGTAG>(OS_CFGTAG_FORCEUSEDNSSD), s_strDnsSd);
  std::vector<OsUsbFind> vecDnsSd;
  Events eventsDnsSd;
  // This monitor must outlive the native one below, which borrows its adapter layer.
  COsDnsMonitor monDnsSd(&config, &filter);
  Expect(monDnsSd.MonitorStart("_scanner._tcp.local", Events::Callback, &eventsDnsSd), "dns-sd start");
  // Two arrivals, then the second browse run (after the first ended and a
  // pause) removes the first scanner.
  Expect(eventsDnsSd.WaitFor(3, 10000), "two arrivals and a removal");
  {
    // The monitor is still running and may add events, so the copy is made under the lock.
    std::lock_guard<std::mutex> lock(eventsDnsSd.mutex);
    vecDnsSd = eventsDnsSd.vec;
  }
  const std::string strCalls = ostest::ReadFile(dir.File("calls"));
  // The second scanner's name holds a semicolon, a command substitution and backquotes. It must
  // arrive whole, as a single field between the separators.
  Expect(strCalls.find("-L|Scan Two; $(touch pwned) `id`|_scanner._tcp\n") != std::string::npos,
         "the instance reached the tool as one argument: " + strCalls);
  // A shell would have run the substitution and left a file named pwned.
  Expect(::access(dir.File("pwned").c_str(), F_OK) != 0 && ::access("pwned", F_OK) != 0, "no shell ran the name");
  // The first and the last match differ only if there were at least two browse runs.
  Expect(strCalls.find("-B|") != strCalls.rfind("-B|"), "the browse run was started again");

  // The native querier on the same answers and the same adapter.
  cfg.Set(static_cast<EOSCFGTAG>(OS_CFGTAG_FORCEUSEDNSSD), s_strNative);
  {
    Events events;
    COsDnsMonitor mon(&config, &filter);
    // This monitor is never started. The test fills in the service names, the callback and its
    // owner itself, then calls the handlers directly on its own thread.
    COsDnsMonitorImpl* p = ostest::Impl(mon);
    cosdnsmonitor::SetServiceNames(p, "_scanner._tcp.local");
    p->pfncallback = Events::Callback;
    p->pvOwner = &events;
    // The adapter layer scans at most every 5 s in a process: the dns-sd
    // querier's serves both.
    p->posdnsnics = ostest::Impl(monDnsSd)->posdnsnics;
    const uint32_t u32Index = uint32_t(std::stoul(ostest::ReadFile("/sys/class/net/eth0/ifindex")));
    auto pkt = std::make_unique<OsDnsPacket>();
    std::memset(pkt.get(), 0, sizeof(*pkt));
    // The packet needs the details of the adapter it is supposed to have arrived on, because
    // records are stored and joined by adapter.
    Expect(p->posdnsnics->FindSocketInfo(u32Index, &pkt->osnicaddress), "eth0 in the adapter layer");
    // Handling a datagram stores its records, and the delivery that follows reports the devices
    // they complete, so both calls are needed for each answer.
    auto Feed = [&](const dnstest::Answer& a_answer) {
      std::memcpy(pkt->abInline, a_answer.Bytes().data(), a_answer.Bytes().size());
      pkt->u32Length = uint32_t(a_answer.Bytes().size());
      cosdnsmonitor::HandleDatagram(p, pkt.get());
      cosdnsmonitor::DeliverPending(p);
    };
    in_addr a9{}, a10{};
    inet_pton(AF_INET, "10.77.0.9", &a9);
    inet_pton(AF_INET, "10.77.0.10", &a10);
    // inet_pton leaves the address in network byte order, and the answer builder is given it in
    // host order.
    Feed(dnstest::Answer().Instance("Scan One", "scanone.local", ntohl(a9.s_addr), 9400,
                                    {"displayname=Scan One", "vid=04a9", "pid=1234", "sn=SN1", "mdl=M1"}));
    Feed(dnstest::Answer().Instance("Scan Two; $(touch pwned) `id`", "scantwo.local", ntohl(a10.s_addr), 9500,
                                    {"displayname=Scan Two", "vid=04a9", "pid=1234", "sn=SN2"}));
    Expect(events.WaitFor(2, 1000), "native arrivals");
    Expect(vecDnsSd.size() >= 3, "dns-sd events");
    // Guards the indexing below: a missing event has already been reported as a failed check and
    // must not end the peer with an exception.
    if (vecDnsSd.size() >= 3 && events.vec.size() >= 2) {
      Expect(vecDnsSd[0].lPnp == 1 && vecDnsSd[1].lPnp == 1 && vecDnsSd[2].lPnp == 2, "arrive, arrive, remove");
      ExpectSame(vecDnsSd[0], events.At(0), "Scan One");
      ExpectSame(vecDnsSd[1], events.At(1), "Scan Two");
      Expect(std::memcmp(vecDnsSd[0].acTxt, kTxtOne, sizeof(kTxtOne)) == 0, "TXT data in the native form");
      // The tool names the instance without its service, and the event must still carry the full
      // name so that the owner can match it to the arrival.
      Expect(std::strcmp(vecDnsSd[2].szMdnsName, "Scan One._scanner._tcp.local") == 0 && vecDnsSd[2].lTtl == 0,
             "the removal names the first scanner");
    }

    // The semicolon-separated listing's handler, on its own thread.
    Expect(cosdnsmonitor::PopenPrepare(p), "listing objects");
    COsThread thread;
    Expect(thread.Start("popendata", LinuxProc, p) == OS_STS_SUCCESS, "listing thread");
    // Recorded from avahi-browse -p -r against an avahi-daemon scanner in a
    // network namespace (eth0 there as here).
    std::vector<std::string> vecLines = ostest::SplitLines(ostest::ReadFile(argv[2]));
    // Then a loopback line, and two scanners of one vendor without serial
    // numbers: each is a device of its own.
    vecLines.insert(vecLines.end() - 1,
                    {"=;lo;IPv4;Scan\\032Four;_scanner._tcp;local;scanfour.local;127.0.0.4;9700;\"vid=04a9\"",
                     "=;eth0;IPv4;Scan\\032A;_scanner._tcp;local;scana.local;10.77.0.21;9100;\"vid=04a9\"",
                     "=;eth0;IPv4;Scan\\032B;_scanner._tcp;local;scanb.local;10.77.0.22;9100;\"vid=04a9\""});
    // The added lines went in before the last recorded one, which is the removal. The order is
    // thus recorded arrival, loopback, Scan A, Scan B, removal, and the events from index 2 on
    // follow it.
    for (const std::string& str : vecLines) {
      char szLine[1024] = {};
      // The newline that splitting took away is put back, so the handler sees lines as the tool
      // prints them.
      std::snprintf(szLine, sizeof(szLine), "%s\n", str.c_str());
      p->poslnkLines->Add(szLine);
    }
    // Signalled once, after all lines are queued, so the handler finds the complete listing.
    thread.SignalEvent(true);
    // Two native arrivals are already in the list, and the listing adds three arrivals and one
    // removal: 2 + 4 = 6.
    Expect(events.WaitFor(6, 3000), "listing arrivals and removal");
    if (events.vec.size() >= 6) {
      const OsUsbFind d = events.At(2);
      static const char s_acTxt[] =
          "eventportin=9101\0lockportin=9100\0sn=SN0001\0pid=5678\0vid=1234\0displayname=Fake Scanner 1\0";
      Expect(d.lPnp == 1 && std::strcmp(d.szMdnsName, "Fake Scanner 1._scanner._tcp.local") == 0, "listing arrival");
      Expect(d.eosusbwire == OS_USBWIRE_ETHER && d.lAdapterIndex == int32_t(u32Index), "eth0 by its type and index");
      Expect(std::strcmp(d.szHost, "fakescanner1.local") == 0 && std::strcmp(d.szIpv4, "10.77.0.11") == 0 &&
                 std::strcmp(d.szLockPortOut, "9100") == 0,
             "host, address, port");
      Expect(std::memcmp(d.acTxt, s_acTxt, sizeof(s_acTxt)) == 0 && d.lVid == 0x1234 && d.lPid == 0x5678 &&
                 std::strcmp(d.szNetSerialNumber, "SN0001") == 0 && std::strcmp(d.szLockPortIn, "9100") == 0 &&
                 std::strcmp(d.szEventPortIn, "9101") == 0 &&
                 std::strcmp(d.szDeviceFriendlyName, "Fake Scanner 1") == 0,
             "listing TXT in the native form");
      // Both have the same vendor id and no serial number, so they must be told apart by their
      // names and not merged into one device.
      Expect(std::strcmp(events.At(3).szMdnsName, "Scan A._scanner._tcp.local") == 0 &&
                 std::strcmp(events.At(4).szMdnsName, "Scan B._scanner._tcp.local") == 0,
             "two scanners without serial numbers");
      Expect(events.At(5).lPnp == 2 && std::strcmp(events.At(5).szMdnsName, d.szMdnsName) == 0, "listing removal");
    }
    // The loopback line was queued ahead of the removal, so an event for it would be in the list
    // by now and make seven.
    Expect(events.vec.size() == 6, "loopback passed over");
    // The thread has to end before PopenStop takes down what its handler works on, and before the
    // monitor goes out of scope.
    thread.Stop(false, 5000);
    cosdnsmonitor::PopenStop(p);
    // The adapter layer belongs to monDnsSd. The pointer is cleared so that the borrowing monitor
    // does not release it when it is destroyed here.
    p->posdnsnics = nullptr;
  }
  monDnsSd.MonitorStop();
  OsMonitorSetServiceRunning(false);
  return g_checks.Done(&log, "usbpnp");
}

TEST(DnsSdMode, StandInToolGivesTheNativeRecords) {
  ostest::NetnsRig rig;
  std::string strWhy;
  // Where network namespaces cannot be set up the test is skipped with the reason, not failed.
  if (!rig.Usable(&strWhy)) GTEST_SKIP() << strWhy;
  ASSERT_TRUE(rig.AddNamespace("q", "10.77.0.2/24"));
  ostest::PeerProcess peer;
  // The two paths are set when the test is built and reach the peer as argv[1] and argv[2].
  ASSERT_TRUE(rig.StartPeer(&peer, "q", "dnssd_querier", {DNSSD_STANDIN, AVAHI_BROWSE}));
  std::string strOut;
  // Reads until an empty line, which marks the end of the output, and only then collects the exit
  // code. The text is kept to explain a failure.
  for (std::string str = peer.ReadLine(); !str.empty(); str = peer.ReadLine()) strOut += str + "\n";
  EXPECT_EQ(ostest::ExitCodeOf(peer.Reap()), 0) << strOut;
  // The final line shows that the peer got to its last statement, beyond what the exit code says.
  EXPECT_NE(strOut.find("DONE 0"), std::string::npos) << strOut;
}
