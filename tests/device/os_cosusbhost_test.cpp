#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "os_coscfg.h"
#include "os_coscfgpath.h"
#include "os_cosdnsresolver.h"
#include "os_cosmonitorstate.h"
#include "os_cosusb.h"
#include "peer_process.h"
#include "test_log.h"

namespace {

using ostest::ScopedEnv;
using ostest::TempDir;

const char kVersion[7][16] = {"1", "0", "0", "1", "1", "1", "2024"};
constexpr int kNoNamespace = 77;

// A scanner's lock port on loopback: it accepts every connection and then
// echoes what comes, closes at once, or answers with other text.
class LockPort {
 public:
  enum class Mode { Echo, Close, Other };
  LockPort(Mode a_mode, const char* a_szAddress = "127.0.0.1", uint16_t a_u16Port = 0) : m_mode(a_mode) {
    m_iListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int iOn = 1;
    ::setsockopt(m_iListen, SOL_SOCKET, SO_REUSEADDR, &iOn, sizeof(iOn));
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(a_u16Port);
    ::inet_pton(AF_INET, a_szAddress, &sin.sin_addr);
    m_bOk = ::bind(m_iListen, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) == 0 && ::listen(m_iListen, 8) == 0;
    socklen_t len = sizeof(sin);
    ::getsockname(m_iListen, reinterpret_cast<sockaddr*>(&sin), &len);
    m_u16Port = ntohs(sin.sin_port);
    if (m_bOk) m_thread = std::thread([this] { Run(); });
  }
  ~LockPort() {
    ::shutdown(m_iListen, SHUT_RDWR);
    if (m_thread.joinable()) m_thread.join();
    ::close(m_iListen);
  }
  bool Ok() const { return m_bOk; }
  uint16_t Port() const { return m_u16Port; }
  std::string PortText() const { return std::to_string(m_u16Port); }
  int Connections() const { return m_iConnections; }
  std::string Received() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_strReceived;
  }

 private:
  void Run() {
    for (;;) {
      const int i = ::accept4(m_iListen, nullptr, nullptr, SOCK_CLOEXEC);
      if (i < 0) return;
      m_iConnections++;
      if (m_mode != Mode::Close) {
        timeval tv{2, 0};
        ::setsockopt(i, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        char ach[64];
        const ssize_t n = ::recv(i, ach, sizeof(ach), 0);
        if (n > 0) {
          {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_strReceived.append(ach, static_cast<size_t>(n));
          }
          if (m_mode == Mode::Echo) ::send(i, ach, static_cast<size_t>(n), MSG_NOSIGNAL);
          if (m_mode == Mode::Other) ::send(i, "pong", 5, MSG_NOSIGNAL);
        }
      }
      ::close(i);
    }
  }

  Mode m_mode;
  int m_iListen = -1;
  bool m_bOk = false;
  uint16_t m_u16Port = 0;
  std::atomic<int> m_iConnections{0};
  std::mutex m_mutex;
  std::string m_strReceived;
  std::thread m_thread;
};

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

// The peer's own mount namespace, with the two files over the system's.
int EnterNamespace(const char* a_szHosts, const char* a_szResolv) {
  if (::unshare(CLONE_NEWNS) != 0) {
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return errno;
    char sz[64];
    ostest::WriteFile("/proc/self/setgroups", "deny");
    std::snprintf(sz, sizeof(sz), "0 %u 1", unsigned(uid));
    ostest::WriteFile("/proc/self/uid_map", sz);
    std::snprintf(sz, sizeof(sz), "0 %u 1", unsigned(gid));
    ostest::WriteFile("/proc/self/gid_map", sz);
  }
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return errno;
  if (::mount(a_szHosts, "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) return errno;
  if (::mount(a_szResolv, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) return errno;
  return 0;
}

// argv: hosts file, resolv.conf file, then one request a line on standard
// input: "R <mask> <name>" resolves, "H <wire> <host> [address]" searches;
// each answer is one line.
OS_TEST_PEER(namedhosts) {
  if (argc < 3) return 2;
  const int iErr = EnterNamespace(argv[1], argv[2]);
  if (iErr != 0) {
    std::printf("no namespace: %s\n", std::strerror(iErr));
    std::fflush(stdout);
    return kNoNamespace;
  }
  HostFixture hostfixture;
  std::printf("ready\n");
  std::fflush(stdout);
  char szLine[1024];
  while (std::fgets(szLine, sizeof(szLine), stdin) != nullptr) {
    char szKind[4] = {};
    unsigned u = 0;
    char szName[256] = {};
    char szAddress[64] = {};
    if (std::sscanf(szLine, "%3s %u %255s %63s", szKind, &u, szName, szAddress) < 3) break;
    std::string str;
    if (szKind[0] == 'N') {
      hostfixture.WriteNetList(kNetList);
      str = "written";
    } else if (szKind[0] == 'R') {
      OsMonitorSetMask(u);
      str = Resolve(szName);
    } else {
      str = HostSearch(szName, int32_t(u), szAddress);
    }
    std::printf("%s\n", str.c_str());
    std::fflush(stdout);
  }
  return 0;
}

// Names through the system's resolver, in a namespace of the peer's own
// with its own /etc/hosts and resolv.conf search list. The names' lock
// ports are on loopback addresses of their own.
class NamedHostsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ostest::WriteFile(m_dir.File("hosts"),
                      "127.0.0.1 localhost\n127.61.0.1 scan1.test.lan\n127.61.0.2 scan2.other.lan\n"
                      "127.61.0.7 empty1.local\n127.61.0.8 usb1.local\n");
    // Names not in the file fail at once: nothing answers on 127.0.0.1:53.
    ostest::WriteFile(m_dir.File("resolv.conf"),
                      "nameserver 127.0.0.1\noptions timeout:1 attempts:1\nsearch test.lan other.lan\n");
    ASSERT_TRUE(m_peer.Start("namedhosts", {m_dir.File("hosts"), m_dir.File("resolv.conf")}));
    const std::string str = m_peer.ReadLine();
    if (str != "ready") {
      m_peer.End();
      GTEST_SKIP() << "no mount namespace for the test's own /etc/hosts: " << str;
    }
  }
  std::string Ask(const std::string& a_str) {
    EXPECT_TRUE(m_peer.WriteLine(a_str));
    return m_peer.ReadLine();
  }
  void TearDown() override {
    if (m_peer.pid > 0) {
      EXPECT_EQ(ostest::ExitCodeOf(m_peer.End()), 0);
    }
  }

  TempDir m_dir;
  ostest::PeerProcess m_peer;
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
