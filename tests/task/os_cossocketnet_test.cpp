/*
 * Checks pings, the in-house decision and the firewall call, from pure functions up to real ICMP
 * traffic. Building a request, matching a reply and deciding in-house run over tables of cases
 * with no socket at all. Loopback pings run in this process and are skipped where the user may not
 * open an ICMP socket. The other pings run in a child process that joins a namespace the fixture
 * has set up beforehand; the child prints one line, from which the test takes socket kind, result
 * and elapsed time.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

// The echo request, the reply test and the in-house decision are checked
// without a network.
#include "internal/task/cossocketnet_impl.h"
#include "os_cosencode.h"
#include "os_cossocketnet.h"
#include "peer_process.h"
#include "test_log.h"
#include "test_process.h"

namespace {

constexpr uint32_t kLoopNet = 0x0100007F;  // 127.0.0.1 in network order
constexpr uint32_t kOtherNet = 0x0200007F;

// ---------------------------------------------------------------------------
// Echo requests and what counts as their answer.

TEST(EchoRequest, CarriesTypeIdSequenceFillAndAValidChecksum) {
  uint8_t au8[cossocketnet::kEchoSize];
  cossocketnet::BuildEchoRequest(au8, 0x1234, 0xABCD, 0x01020304);
  EXPECT_EQ(au8[0], 8);
  EXPECT_EQ(au8[1], 0);
  EXPECT_EQ(au8[4], 0x12);
  EXPECT_EQ(au8[5], 0x34);
  EXPECT_EQ(au8[6], 0xAB);
  EXPECT_EQ(au8[7], 0xCD);
  // The fill is checked from byte 12 on, in words of four; bytes 8 to 11 are not looked at here.
  for (size_t ii = 12; ii < sizeof(au8); ii += 4) {
    uint32_t u32 = 0;
    std::memcpy(&u32, au8 + ii, 4);
    EXPECT_EQ(u32, 0xDEADBEEFu) << ii;
  }
  // A message with its checksum in place sums to zero.
  EXPECT_EQ(OsMemChecksum(au8, sizeof(au8)), 0);
}

// The fields describe the message that arrives. What was asked is fixed in the test: identifier
// 0x1234, sequence 9, address kLoopNet. Each refused case departs from that in one field.
struct ReplyCase {
  const char* szName;
  uint8_t u8Type;
  uint16_t u16Id;
  uint16_t u16Sequence;
  uint32_t u32From;
  size_t sizeMessage;
  bool bAnswer;
};

class EchoReplyTest : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(EchoReplyTest, OnlyOurReplyFromTheAddressAskedCounts) {
  const ReplyCase& tc = GetParam();
  uint8_t au8[cossocketnet::kEchoSize];
  cossocketnet::BuildEchoRequest(au8, tc.u16Id, tc.u16Sequence, 7);
  // The type is changed after the checksum was computed, so the checksum no longer fits a type
  // other than 8. "Ours" still expects true, so a reply test that also verified the checksum would
  // fail here.
  au8[0] = tc.u8Type;
  EXPECT_EQ(cossocketnet::IsEchoReply(au8, tc.sizeMessage, 0x1234, 9, tc.u32From, kLoopNet), tc.bAnswer);
}

// The last case shortens only the length passed in: 7 is one byte less than an ICMP echo header,
// while the buffer behind it is complete.
INSTANTIATE_TEST_SUITE_P(Cases, EchoReplyTest,
                         ::testing::Values(ReplyCase{"Ours", 0, 0x1234, 9, kLoopNet, 32, true},
                                           ReplyCase{"OurOwnRequest", 8, 0x1234, 9, kLoopNet, 32, false},
                                           ReplyCase{"Unreachable", 3, 0x1234, 9, kLoopNet, 32, false},
                                           ReplyCase{"OtherIdentifier", 0, 0x1235, 9, kLoopNet, 32, false},
                                           ReplyCase{"OtherSequence", 0, 0x1234, 8, kLoopNet, 32, false},
                                           ReplyCase{"OtherSender", 0, 0x1234, 9, kOtherNet, 32, false},
                                           ReplyCase{"ShorterThanAHeader", 0, 0x1234, 9, kLoopNet, 7, false}),
                         [](const ::testing::TestParamInfo<ReplyCase>& a_info) { return a_info.param.szName; });

// ---------------------------------------------------------------------------
// The in-house decision over a resolver of the test's own.

const std::set<std::string>* s_psetResolving = nullptr;

// A plain function without state of its own, so the names come through s_psetResolving, which must
// be set before the decision is asked.
bool FakeResolves(const char* a_szName) { return s_psetResolving->count(a_szName) != 0; }

struct InHouseCase {
  const char* szName;
  const char* szComputer;
  std::set<std::string> setResolving;
  bool bInside;
};

class InHouseTest : public ::testing::TestWithParam<InHouseCase> {};

TEST_P(InHouseTest, Decides) {
  const InHouseCase& tc = GetParam();
  const cossocketnet::InHouseNetwork network = {".corp.test", {"h1.corp.test", "h2.corp.test", "h3.corp.test"}};
  // Points into the test parameter, which outlives this test body; each case sets it anew.
  s_psetResolving = &tc.setResolving;
  EXPECT_EQ(cossocketnet::IsInHouse(tc.szComputer, network, FakeResolves), tc.bInside);
}

// A name with a domain is decided by its suffix alone: "pc7.home.lan" stays outside although h1
// resolves. A bare "pc7" is inside if "pc7.corp.test" or one of the listed hosts resolves, and an
// empty name has only the hosts to go by.
INSTANTIATE_TEST_SUITE_P(Cases, InHouseTest,
                         ::testing::Values(InHouseCase{"SuffixIsInside", "pc7.corp.test", {}, true},
                                           InHouseCase{"SuffixIgnoresCase", "PC7.Corp.Test", {}, true},
                                           InHouseCase{"OtherDomainIsOutside", "pc7.home.lan", {"h1.corp.test"}, false},
                                           InHouseCase{"BareNameResolvingWithSuffix", "pc7", {"pc7.corp.test"}, true},
                                           InHouseCase{"BareNameAndAHostResolving", "pc7", {"h3.corp.test"}, true},
                                           InHouseCase{"BareNameNothingResolves", "pc7", {}, false},
                                           InHouseCase{"NoNameAHostResolves", "", {"h2.corp.test"}, true}),
                         [](const ::testing::TestParamInfo<InHouseCase>& a_info) { return a_info.param.szName; });

// ---------------------------------------------------------------------------
// The firewall: nothing to change here.

TEST(Firewall, AnswersFalseWithOneTraceLine) {
  ostest::TestLog log(0x5);
  EXPECT_FALSE(OsSocketFirewallSet("/opt/tavrok/bin/svc", "mdns", "multicast DNS", "tavrok", "note", false));
  EXPECT_FALSE(OsSocketFirewallSet(nullptr, "mdns", "multicast DNS", "tavrok", "note", true));
  EXPECT_EQ(log.Count("usbpnp>>> firewall"), 2) << log.Contents();
}

// ---------------------------------------------------------------------------
// Pings on this machine's loopback.

class PingTest : public ::testing::Test {
 protected:
  // A count of 0 opens the socket but sends nothing, so the probe costs no waiting. Only a failure
  // with the socket's own trace line skips; any other failure is left for the tests to report.
  void SetUp() override {
    // The socket needs ping_group_range or CAP_NET_RAW.
    if (OsSocketPing("127.0.0.1", 0, 0) == OS_STS_FAIL && m_log.Has("socket failed...")) {
      GTEST_SKIP() << "no ICMP socket for this user: neither in net.ipv4.ping_group_range nor CAP_NET_RAW";
    }
  }
  ostest::TestLog m_log;
  ostest::TestMem m_mem;
};

TEST_F(PingTest, LoopbackAnswers) { EXPECT_EQ(OsSocketPing("127.0.0.1", 1, 2000), OS_STS_SUCCESS) << m_log.Contents(); }

TEST_F(PingTest, LocalhostIsAskedForIpv4) {
  EXPECT_EQ(OsSocketPing("localhost", 2, 2000), OS_STS_SUCCESS) << m_log.Contents();
}

// With no request sent there is no answer, which counts as a time-out even though no time is spent
// waiting.
TEST_F(PingTest, CountZeroSendsNothing) {
  EXPECT_EQ(OsSocketPing("127.0.0.1", 0, 2000), OS_STS_TIMEOUT);
  EXPECT_TRUE(m_log.Has("ping failed: <127.0.0.1>"));
}

TEST_F(PingTest, NoHostFails) { EXPECT_EQ(OsSocketPing("", 1, 100), OS_STS_FAIL); }

// ---------------------------------------------------------------------------
// Pings inside a network namespace of the test's own: loopback, and a
// TEST-NET address routed out of a veth pair, which never answers.

// The namespace lives as long as the object, whatever the test does.
class TestNamespace {
 public:
  // The process id keeps test programs running side by side apart, the counter the namespaces
  // within one program: the second one of process 4242 is "ospingtest-4242-2". Failure is only
  // recorded, so that the fixture can skip.
  TestNamespace() {
    static int s_iCount = 0;
    m_name = "ospingtest-" + std::to_string(::getpid()) + "-" + std::to_string(++s_iCount);
    m_bMade = ostest::RunProgram({"ip", "netns", "add", m_name}) == 0;
  }
  ~TestNamespace() {
    if (m_bMade) ostest::RunProgram({"ip", "netns", "delete", m_name});
  }
  // A copy would delete the same namespace a second time.
  TestNamespace(const TestNamespace&) = delete;
  TestNamespace& operator=(const TestNamespace&) = delete;

  bool Made() const { return m_bMade; }
  const std::string& Name() const { return m_name; }
  // Takes the arguments by value because it puts the command in front: {"link", "set", "lo", "up"}
  // runs as "ip -n NAME link set lo up".
  bool Ip(std::vector<std::string> a_args) {
    a_args.insert(a_args.begin(), {"ip", "-n", m_name});
    return ostest::RunProgram(a_args) == 0;
  }

 private:
  std::string m_name;
  bool m_bMade = false;
};

// szMode is what the peer is told to set up, szKind the socket kind it must then report.
struct NetnsCase {
  const char* szName;
  const char* szMode;
  const char* szHost;
  int32_t i32Count;
  int32_t i32TimeoutMs;
  bool bNoise;
  const char* szKind;
  EOSSTS eossts;
};

class NetnsPingTest : public ::testing::TestWithParam<NetnsCase> {
 protected:
  void SetUp() override {
    if (!m_netns.Made()) GTEST_SKIP() << "cannot make a network namespace (needs root and ip): " << m_netns.Name();
    ASSERT_TRUE(m_netns.Ip({"link", "set", "lo", "up"}));
    // 192.0.2.2 goes out of one end of a veth pair to a hardware address
    // that nothing has: the other end drops it.
    ASSERT_TRUE(m_netns.Ip({"link", "add", "ospv0", "type", "veth", "peer", "name", "ospv1"}));
    ASSERT_TRUE(m_netns.Ip({"link", "set", "ospv0", "up"}));
    ASSERT_TRUE(m_netns.Ip({"link", "set", "ospv1", "up"}));
    ASSERT_TRUE(m_netns.Ip({"addr", "add", "192.0.2.1/24", "dev", "ospv0"}));
    // Without this fixed entry, address resolution would fail and the kernel could report the host
    // unreachable, where the test needs silence.
    ASSERT_TRUE(m_netns.Ip({"neigh", "add", "192.0.2.2", "lladdr", "02:00:00:00:00:02", "dev", "ospv0"}));
  }

  // Runs the ping in a process of its own, so this one never changes its namespace. The namespace
  // name goes in front of the arguments. A non-zero exit code fails the test, and "not started"
  // matches no line a caller expects.
  std::string RunPeer(const std::vector<std::string>& a_args) {
    ostest::PeerProcess peer;
    std::vector<std::string> args{m_netns.Name()};
    args.insert(args.end(), a_args.begin(), a_args.end());
    if (!peer.Start("netns_ping", args)) return "not started";
    const std::string str = peer.ReadLine();
    const int iStatus = peer.End();
    EXPECT_EQ(ostest::ExitCodeOf(iStatus), 0) << str;
    return str;
  }

  TestNamespace m_netns;
};

TEST_P(NetnsPingTest, AnswersWithinItsTimeOut) {
  const NetnsCase& tc = GetParam();
  const std::string str = RunPeer(
      {tc.szMode, tc.szHost, std::to_string(tc.i32Count), std::to_string(tc.i32TimeoutMs), tc.bNoise ? "1" : "0"});
  char szKind[32] = {0};
  int iSts = -1;
  long long llMs = -1;
  ASSERT_EQ(std::sscanf(str.c_str(), "kind=%31s sts=%d ms=%lld", szKind, &iSts, &llMs), 3) << str;
  EXPECT_STREQ(szKind, tc.szKind);
  EXPECT_EQ(iSts, tc.eossts);
  // Two requests of 400 ms make 800: a time-out must take at least 790 ms and less than 2300. An
  // earlier end would mean that something other than the time-out ended a wait.
  const long long llWhole = static_cast<long long>(tc.i32Count) * tc.i32TimeoutMs;
  if (tc.eossts == OS_STS_TIMEOUT) {
    EXPECT_GE(llMs, llWhole - 10);  // every request waited its time-out
  }
  EXPECT_LT(llMs, llWhole + 1500);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NetnsPingTest,
    ::testing::Values(
        NetnsCase{"DatagramLoopback", "datagram", "127.0.0.1", 1, 2000, false, "datagram", OS_STS_SUCCESS},
        NetnsCase{"DatagramLocalhost", "datagram", "localhost", 1, 2000, false, "datagram", OS_STS_SUCCESS},
        NetnsCase{"DatagramSilentAddress", "datagram", "192.0.2.2", 2, 400, false, "datagram", OS_STS_TIMEOUT},
        NetnsCase{"RawLoopback", "raw", "127.0.0.1", 1, 2000, false, "raw", OS_STS_SUCCESS},
        NetnsCase{"RawSilentAddress", "raw", "192.0.2.2", 2, 400, false, "raw", OS_STS_TIMEOUT},
        // Other echo traffic on the machine is no answer to ours.
        NetnsCase{"RawSilentAddressAmidOtherPings", "raw", "192.0.2.2", 2, 400, true, "raw", OS_STS_TIMEOUT},
        NetnsCase{"DatagramSilentAddressAmidOtherPings", "datagram", "192.0.2.2", 2, 400, true, "datagram",
                  OS_STS_TIMEOUT}),
    [](const ::testing::TestParamInfo<NetnsCase>& a_info) { return a_info.param.szName; });

// Shares the fixture but has no parameter, so GetParam must not be called here. The three zeros
// are not used for "inhouse"; they only bring the argument count up to what the peer demands.
TEST_F(NetnsPingTest, InHouseAnswerIsKept) {
  // No route to any name server here: nothing resolves, quickly.
  EXPECT_EQ(RunPeer({"raw", "inhouse", "0", "0", "0"}), "inhouse=0,0");
}

}  // namespace
