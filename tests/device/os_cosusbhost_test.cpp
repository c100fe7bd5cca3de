#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "named_hosts.h"
#include "os_coscfg.h"
#include "os_coscfgpath.h"
#include "os_cosdnsresolver.h"
#include "os_cosmonitorstate.h"
#include "os_cosusb.h"
#include "peer_process.h"
#include "test_files.h"
#include "test_log.h"

namespace {

using ostest::LockPort;
using ostest::ScopedEnv;
using ostest::TempDir;

const char kVersion[7][16] = {"1", "0", "0", "1", "1", "1", "2024"};

// A port on which nothing listens.
uint16_t FreePort() {
  LockPort lockport(LockPort::Mode::Close);
  return lockport.Port();
}

// A configuration whose folders lie in a private tree; the service's
// net.list goes where the resolver looks for it.
class HostFixture {
 public:
  HostFixture() : m_env(Env()) {
    m_poscfg = new COsCfg("hosttest", OS_CFGENTITY_APPUTILITY, nullptr, kVersion, false, "");
  }
  ~HostFixture() {
    OsUsbTerminateStatic();
    OsMonitorSetMask(0);
    delete m_poscfg;
  }
  void WriteNetList(const std::string& a_strText) {
    char sz[512];
    ASSERT_EQ(COsCfg::PathGet(sz, sizeof(sz), OS_PATH_WRITEABLE_FILE_VMSCANNERSERVICE_NETLIST, nullptr, nullptr,
                              nullptr, nullptr),
              OS_STS_SUCCESS);
    std::filesystem::create_directories(std::filesystem::path(sz).parent_path());
    ostest::WriteFile(sz, a_strText);
  }

 private:
  ScopedEnv Env() { return ScopedEnv("QXR_SHGETFOLDERPATH", m_dir.Path().c_str()); }
  ostest::TestMem m_mem;
  TempDir m_dir;
  ScopedEnv m_env;
  COsCfg* m_poscfg = nullptr;
};

const char kNetList[] =
    "<devicelist>\r\n"
    "\t<device>\r\n\t\t<ether>\r\n\t\t\t<mdnsname><![CDATA[Scan1._scanner._tcp.local]]></mdnsname>\r\n"
    "\t\t\t<ipv4><![CDATA[192.168.1.20]]></ipv4>\r\n\t\t</ether>\r\n\t</device>\r\n"
    "\t<device>\r\n\t\t<wifi>\r\n\t\t\t<mdnsname>Empty1._scanner._tcp.local</mdnsname>\r\n"
    "\t\t\t<ipv4></ipv4>\r\n\t\t</wifi>\r\n\t</device>\r\n"
    "\t<device>\r\n\t\t<usb>\r\n\t\t\t<mdnsname>Usb1._scanner._tcp.local</mdnsname>\r\n"
    "\t\t\t<ipv4>10.9.9.9</ipv4>\r\n\t\t</usb>\r\n\t</device>\r\n"
    "</devicelist>\r\n";

std::string Resolve(const char* a_szName) {
  char sz[64] = "x";
  const EOSSTS eossts = OsDnsResolve(a_szName, sz, sizeof(sz));
  return std::to_string(int(eossts)) + " " + sz;
}

std::string HostSearch(const char* a_szHost, int32_t a_i32Wire, const char* a_szAddress) {
  char sz[512] = "x";
  const EOSSTS eossts =
      OsUsbFindHostNameByAdapter(a_szHost, static_cast<EOSUSBWIRE>(a_i32Wire), a_szAddress, sz, sizeof(sz), 1);
  return std::to_string(int(eossts)) + " " + sz;
}

// argv: hosts file, resolv.conf file, then one request a line on standard
// input: "R <mask> <name>" resolves, "H <wire> <host> [address]" searches;
// each answer is one line.
OS_TEST_PEER(namedhosts) {
  std::unique_ptr<HostFixture> phostfixture;  // made inside the namespace
  return ostest::ServeNamedHosts(argc, argv, [&](const std::string& a_strLine) -> std::string {
    if (!phostfixture) phostfixture = std::make_unique<HostFixture>();
    char szKind[4] = {};
    unsigned u = 0;
    char szName[256] = {};
    char szAddress[64] = {};
    if (std::sscanf(a_strLine.c_str(), "%3s %u %255s %63s", szKind, &u, szName, szAddress) < 3) return "";
    if (szKind[0] == 'N') {
      phostfixture->WriteNetList(kNetList);
      return "written";
    }
    if (szKind[0] == 'R') {
      OsMonitorSetMask(u);
      return Resolve(szName);
    }
    return HostSearch(szName, int32_t(u), szAddress);
  });
}

// Names through the system's resolver, in a namespace of the peer's own
// with its own /etc/hosts and resolv.conf search list. The names' lock
// ports are on loopback addresses of their own.
class NamedHostsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string strWhy;
    if (!m_peer.Start("namedhosts",
                      "127.0.0.1 localhost\n127.61.0.1 scan1.test.lan\n127.61.0.2 scan2.other.lan\n"
                      "127.61.0.7 empty1.local\n127.61.0.8 usb1.local\n",
                      ostest::ResolvConf("test.lan other.lan"), &strWhy))
      GTEST_SKIP() << strWhy;
  }
  std::string Ask(const std::string& a_str) { return m_peer.Ask(a_str); }

  ostest::NamedHostsPeer m_peer;
};

// Requests and their answers in order.
struct Exchange {
  const char* szRequest;
  const char* szAnswer;
};

TEST_F(NamedHostsTest, ResolverAnswersDottedTextNetListAndSystemNames) {
  EXPECT_EQ(Ask("N 0 x"), "written");
  const Exchange aexchange[] = {
      // Canonical dotted text stands; other numeric text is a name.
      {"R 2 192.168.1.20", "0 192.168.1.20"},
      {"R 0 10.0.0.01", "0 10.0.0.1"},
      // Discovered scanners by their mDNS names, only with the mDNS bit.
      {"R 2 Scan1.local", "0 192.168.1.20"},
      {"R 2 SCAN1.LOCAL", "0 192.168.1.20"},
      {"R 2 Scan1", "0 192.168.1.20"},
      {"R 2 Scan1.lan", "1 "},
      {"R 0 Scan1.local", "1 "},
      // A match without an address, and a USB device, go on to the system.
      {"R 2 Empty1.local", "0 127.61.0.7"},
      {"R 2 Usb1.local", "0 127.61.0.8"},
      {"R 0 scan1.test.lan", "0 127.61.0.1"},
      {"R 0 missing.test.lan", "1 "},
  };
  for (const Exchange& exchange : aexchange) EXPECT_EQ(Ask(exchange.szRequest), exchange.szAnswer);
}

TEST_F(NamedHostsTest, HostSearchFindsTheNameUnderAnAdaptersSuffixAndConfirmsIt) {
  LockPort lockport(LockPort::Mode::Echo, "127.61.0.1", 5000);
  ASSERT_TRUE(lockport.Ok()) << "127.61.0.1:5000 is taken";
  const Exchange aexchange[] = {
      {"H 0 scan1", "0 scan1.test.lan"},
      {"H 2 scan1 127.61.0.1", "0 scan1.test.lan"},
      {"H 1 scan1 127.61.0.1", "0 scan1.test.lan"},
      // Resolves, but not to the wanted address.
      {"H 0 scan1 127.61.0.9", "1 "},
      // Found under the second suffix, but nothing answers there.
      {"H 0 scan2", "1 "},
      {"H 0 nosuch", "1 "},
      // This machine's adapters are wired: no Wi-Fi adapter has a suffix.
      {"H 4 scan1", "257 "},
  };
  for (const Exchange& exchange : aexchange) EXPECT_EQ(Ask(exchange.szRequest), exchange.szAnswer);
  // Each name that resolved to this scanner was confirmed once.
  EXPECT_EQ(lockport.Connections(), 3);
}

// Ping against real lock ports on loopback.
class LockPortPingTest : public ::testing::Test {
 protected:
  ~LockPortPingTest() override { OsUsbTerminateStatic(); }

  bool Ping(const std::string& a_strHost, uint16_t a_u16Port, int32_t a_i32Tries = 1, int32_t a_i32TimeoutMs = 1000,
            const char* a_szModel = "", bool a_bLogNotFound = false) {
    m_i32Tls = -1;
    std::memset(m_szAddress, 'x', sizeof(m_szAddress));
    return COsUsb::Ping(a_strHost.c_str(), a_u16Port, 0, a_i32Tries, a_i32TimeoutMs, &m_i32Tls, m_szAddress,
                        sizeof(m_szAddress), a_bLogNotFound, 1, a_szModel);
  }

  ostest::TestMem m_mem;
  ostest::TestLog m_log{0x5};
  int32_t m_i32Tls = -1;
  char m_szAddress[64];
};

TEST_F(LockPortPingTest, EchoingScannerIsReachableAndGetsThePing) {
  LockPort lockport(LockPort::Mode::Echo);
  ASSERT_TRUE(lockport.Ok());
  EXPECT_TRUE(Ping("127.0.0.1", lockport.Port()));
  EXPECT_EQ(m_i32Tls, 1);
  EXPECT_STREQ(m_szAddress, "127.0.0.1");
  EXPECT_EQ(lockport.Received(), std::string("ping", 5));
  EXPECT_FALSE(m_log.Has("echo failed"));
  EXPECT_FALSE(m_log.Has("echo compare failed"));
}

TEST_F(LockPortPingTest, EchoFailuresAreLoggedButTheScannerCountsAsReachable) {
  LockPort lockportClose(LockPort::Mode::Close);
  LockPort lockportOther(LockPort::Mode::Other);
  EXPECT_TRUE(Ping("127.0.0.1", lockportClose.Port()));
  EXPECT_TRUE(m_log.Has("read echo failed: lockout"));
  EXPECT_TRUE(Ping("127.0.0.1", lockportOther.Port()));
  EXPECT_TRUE(m_log.Has("echo compare failed(pong,ping): lockout"));
}

TEST_F(LockPortPingTest, NoListenerIsNotReachable) {
  EXPECT_FALSE(Ping("127.0.0.1", FreePort(), 2, 500));
  EXPECT_EQ(m_i32Tls, 0);
  EXPECT_STREQ(m_szAddress, "");
}

// Without a try or any time nothing was contacted, so nothing was reached.
TEST_F(LockPortPingTest, NoTriesOrNoTimeIsNotReachableAndSendsNothing) {
  LockPort lockport(LockPort::Mode::Echo);
  EXPECT_FALSE(Ping("127.0.0.1", lockport.Port(), 0, 1000));
  EXPECT_FALSE(Ping("127.0.0.1", lockport.Port(), 1, 0));
  EXPECT_EQ(m_i32Tls, 0);
  EXPECT_STREQ(m_szAddress, "");
  EXPECT_EQ(lockport.Connections(), 0);
}

TEST_F(LockPortPingTest, TheNoEchoFamilyOnlyConnects) {
  LockPort lockport(LockPort::Mode::Echo);
  EXPECT_TRUE(Ping("127.0.0.1", lockport.Port(), 1, 1000, OS_USB_NOECHO_MODEL_FOLDER));
  EXPECT_EQ(m_i32Tls, 0);
  EXPECT_EQ(lockport.Connections(), 1);
  EXPECT_EQ(lockport.Received(), "");
}

TEST_F(LockPortPingTest, EchoSwitchedOffWritesNothing) {
  ScopedEnv env("QXR_NETCONNECTECHO", "0");
  OsUsbTerminateStatic();  // the switch is read once per process
  LockPort lockport(LockPort::Mode::Echo);
  EXPECT_TRUE(Ping("127.0.0.1", lockport.Port()));
  EXPECT_EQ(m_i32Tls, 1);
  EXPECT_EQ(lockport.Connections(), 1);
  EXPECT_EQ(lockport.Received(), "");
}

// One line per throttle period for each host: a scanner that stays away
// does not silence the line of another one.
TEST_F(LockPortPingTest, ScannerNotFoundLineIsThrottledPerHost) {
  const uint16_t u16Port = FreePort();
  EXPECT_FALSE(Ping("127.0.0.1", u16Port, 1, 500, "", true));
  EXPECT_FALSE(Ping("127.0.0.1", u16Port, 1, 500, "", true));
  EXPECT_EQ(m_log.Count("Scanner not found...<127.0.0.1>"), 1);
  EXPECT_FALSE(Ping("127.0.0.2", u16Port, 1, 500, "", true));
  EXPECT_EQ(m_log.Count("Scanner not found...<127.0.0.2>"), 1);
  EXPECT_FALSE(Ping("127.0.0.1", u16Port, 1, 500, "", false));
  EXPECT_EQ(m_log.Count("Scanner not found"), 2);
}

}  // namespace
