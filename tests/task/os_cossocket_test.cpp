/*
 * Drives a COsSocket over real loopback TCP and checks both the bytes that move and the status
 * each call answers. The far end is either a Peer in a second process, whose port is read from its
 * output before connecting, or a listening COsSocket in the same process, which Pair connects to
 * and then accepts from. ReadUntil collects pieces until a mark or a failing status, so a test
 * that expects the far end to close gives a mark that is not sent and looks for OS_STS_OFFLINE.
 * Waits are ended in turn by data, close, cancel, time-out and the end of a watched process.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "os_cosencode.h"
#include "os_cossocket.h"
#include "os_costhread.h"
#include "peer_process.h"
#include "test_log.h"

namespace {

// An upper bound of one minute for waits that should end long before it; reaching it makes the
// test fail.
constexpr int32_t kWaitMs = 60000;

// The far end in a second process (the "sock" peer): it prints the port it
// serves on, or connects to the port it is given.
struct Peer : ostest::ThreadPeer {
  // A constructor cannot use ASSERT, which returns from the function, so a failed start is
  // recorded and the test runs on.
  explicit Peer(const std::vector<std::string>& a_args) : ThreadPeer(kWaitMs) {
    EXPECT_EQ(Start("sock", a_args), OS_STS_SUCCESS);
  }
  // The port a serving peer listens on.
  std::string Port() { return ReadLine(); }
};

// A loopback port that nobody listens on.
std::string FreePort() {
  // Binds to port 0 so that the system picks a port, then closes the socket without listening. The
  // port is free only until someone else binds it, so use it at once.
  const int iFd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t socklen = sizeof(sin);
  EXPECT_EQ(::bind(iFd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)), 0);
  // Replaces the zero port in sin with the one the system chose.
  EXPECT_EQ(::getsockname(iFd, reinterpret_cast<sockaddr*>(&sin), &socklen), 0);
  ::close(iFd);
  return std::to_string(ntohs(sin.sin_port));
}

// Connects the way the host does: plain, the watched process, time-out -1.
EOSSTS HostConnect(COsSocket& a_ossocket, const char* a_szAddress, const std::string& a_strPort,
                   uint64_t a_u64ProcessId) {
  return a_ossocket.Connect(a_szAddress, a_strPort.c_str(), "tavrok", a_u64ProcessId, 0, -1, true, false, 1);
}

// Reads with ReadString until the text holds the end mark or a call fails.
EOSSTS ReadUntil(COsSocket& a_ossocket, const std::string& a_strEnd, std::string* a_pstr, uint32_t a_u32Size) {
  // One byte of the room goes to the ending zero, so a size of 16 takes at most 15 bytes a call
  // and an 18-byte line needs at least two calls.
  std::vector<char> buffer(a_u32Size);
  // Searches all the text so far, not just the last piece, so a mark split over two reads is still
  // found.
  while (a_pstr->find(a_strEnd) == std::string::npos) {
    uint32_t u32Read = 0;
    const EOSSTS eossts = a_ossocket.ReadString(buffer.data(), a_u32Size, &u32Read, -1, -1);
    // Text read before the failure stays in a_pstr, and callers check it along with the status.
    if (eossts != OS_STS_SUCCESS) return eossts;
    EXPECT_LT(u32Read, a_u32Size);
    EXPECT_EQ(buffer[u32Read], '\0');
    a_pstr->append(buffer.data(), u32Read);
  }
  return OS_STS_SUCCESS;
}

class SocketTest : public ::testing::Test {
 protected:
  ostest::TestMem m_mem;
  ostest::TestLog m_log{0x5};
};

// A client and the in-process server connection it reached.
class SocketPairTest : public SocketTest {
 protected:
  // Port "0" lets the system choose, so the real port has to be asked for afterwards. The server
  // already listens when SetUp returns, which Pair relies on.
  void SetUp() override {
    ASSERT_EQ(m_server.SocketCreate("127.0.0.1", "0", OS_SOCKETTYPE_TCP, "test"), OS_STS_SUCCESS);
    ASSERT_EQ(m_server.Listen(1), OS_STS_SUCCESS);
    char szPort[16] = "";
    ASSERT_EQ(m_server.GetAddress(nullptr, 0, szPort, sizeof(szPort)), OS_STS_SUCCESS);
    m_strPort = szPort;
  }
  // One thread can do both steps: the system completes the connect from the listen queue before
  // Accept is called. Call it once per test, since m_server then holds the connection and no
  // longer listens. A failed ASSERT leaves only this method, not the test.
  void Pair(uint64_t a_u64ProcessId) {
    ASSERT_EQ(HostConnect(m_client, "127.0.0.1", m_strPort, a_u64ProcessId), OS_STS_SUCCESS);
    ASSERT_EQ(m_server.Accept(kWaitMs, nullptr, nullptr), OS_STS_SUCCESS);
  }
  COsSocket m_server;
  COsSocket m_client;
  std::string m_strPort;
};

// --- connecting -------------------------------------------------------------

TEST_F(SocketTest, HostReadsTaskInPiecesAndReplies) {
  Peer peer({"task"});
  COsSocket ossocket;
  ASSERT_EQ(HostConnect(ossocket, "127.0.0.1", peer.Port(), OsGetCurrentProcessId()), OS_STS_SUCCESS);
  std::string strTask;
  // A small buffer: the task arrives over several calls, each text ended.
  ASSERT_EQ(ReadUntil(ossocket, "</task>", &strTask, 16), OS_STS_SUCCESS);
  EXPECT_EQ(strTask, "<task bytes='42'>\n\t<cmd>passthrough</cmd>\n</task>\n");

  const std::string strReply = "<reply>done</reply>";
  uint32_t u32Written = 0;
  ASSERT_EQ(ossocket.Write(strReply.data(), static_cast<uint32_t>(strReply.size()), &u32Written, -1, nullptr, true),
            OS_STS_SUCCESS);
  EXPECT_EQ(u32Written, strReply.size());
  std::string strAnswer;
  // The peer's answer has no line end, so the read goes on until the peer closes. The reply is 19
  // bytes long, which makes the expected text "got 19".
  EXPECT_EQ(ReadUntil(ossocket, "\n", &strAnswer, 256), OS_STS_OFFLINE);
  EXPECT_EQ(strAnswer, "got " + std::to_string(strReply.size()));
  // The peer exits with another code if a send or receive failed on its side.
  EXPECT_EQ(peer.ExitCode(), 0u);
}

TEST_F(SocketTest, ConnectsByAddressNameOrDefault) {
  const char* aszAddresses[] = {"127.0.0.1", "localhost", nullptr};
  // A null address must reach the loopback server just as the two written forms do.
  for (const char* szAddress : aszAddresses) {
    SCOPED_TRACE(szAddress ? szAddress : "(none)");
    Peer peer({"close"});
    COsSocket ossocket;
    ASSERT_EQ(HostConnect(ossocket, szAddress, peer.Port(), 0), OS_STS_SUCCESS);
    std::string strText;
    EXPECT_EQ(ReadUntil(ossocket, "never", &strText, 64), OS_STS_OFFLINE);
    EXPECT_EQ(strText, "bye");
    char szAddressOut[64] = "";
    // Asked after the peer has closed: the object still knows its address, and gives it as numbers
    // even when it connected by name.
    ASSERT_EQ(ossocket.GetAddress(szAddressOut, sizeof(szAddressOut), nullptr, 0), OS_STS_SUCCESS);
    EXPECT_STREQ(szAddressOut, "127.0.0.1");
  }
}

TEST_F(SocketTest, RefusedConnectFailsAndLeavesTheObjectUsable) {
  COsSocket ossocket;
  EXPECT_EQ(HostConnect(ossocket, "127.0.0.1", FreePort(), 0), OS_STS_FAIL);
  EXPECT_TRUE(m_log.Has("WSAConnect failed"));
  char ac[16];
  uint32_t u32 = 0;
  // Without a connection the calls answer OS_STS_BADARG, which keeps this case apart from
  // OS_STS_OFFLINE for a connection that has ended.
  EXPECT_EQ(ossocket.ReadString(ac, sizeof(ac), &u32, 0, 0), OS_STS_BADARG);
  EXPECT_EQ(ossocket.Read(ac, sizeof(ac), &u32, 0, 0, nullptr, nullptr, true), OS_STS_BADARG);
  EXPECT_EQ(ossocket.WriteString("x", &u32, true), OS_STS_BADARG);

  Peer peer({"close"});
  ASSERT_EQ(HostConnect(ossocket, "127.0.0.1", peer.Port(), 0), OS_STS_SUCCESS);
  std::string strText;
  EXPECT_EQ(ReadUntil(ossocket, "never", &strText, 64), OS_STS_OFFLINE);
  EXPECT_EQ(strText, "bye");
}

TEST_F(SocketTest, ReconnectedObjectWaitsOnItsNewConnection) {
  // The waits of the first connection must not outlive it: the second one
  // takes the same descriptor numbers.
  COsSocket ossocket;
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    Peer peer({"close"});
    ASSERT_EQ(HostConnect(ossocket, "127.0.0.1", peer.Port(), OsGetCurrentProcessId()), OS_STS_SUCCESS);
    std::string strText;
    EOSSTS eossts = OS_STS_SUCCESS;
    while (eossts == OS_STS_SUCCESS) {
      char ac[64];
      uint32_t u32 = 0;
      // The limit of 10 seconds turns a wait on stale descriptors into a time-out that fails the
      // test, where -1 could hang it.
      eossts = ossocket.ReadString(ac, sizeof(ac), &u32, 10000, -1);
      strText.append(ac, u32);
    }
    EXPECT_EQ(eossts, OS_STS_OFFLINE);
    EXPECT_EQ(strText, "bye");
    ossocket.Close(false);
  }
}

// --- the watched process ----------------------------------------------------

TEST_F(SocketPairTest, EndOfWatchedProcessEndsReadsAndWrites) {
  // The pipe controls how long the child lives: it stays in read until the parent closes the write
  // end.
  int aiPipe[2];
  ASSERT_EQ(::pipe(aiPipe), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    char c;
    ::close(aiPipe[1]);
    // Returns 0 only when no write end is open anywhere, so the child has to close its own copy
    // first or it would wait for itself.
    while (::read(aiPipe[0], &c, 1) > 0) {}
    ::_exit(0);
  }
  ::close(aiPipe[0]);
  Pair(static_cast<uint64_t>(pid));

  // The child ends while the read waits.
  std::thread thread([&] { ::close(aiPipe[1]); });
  char ac[64];
  uint32_t u32 = 0;
  EXPECT_EQ(m_client.ReadString(ac, sizeof(ac), &u32, -1, -1), OS_STS_PROCESSEXITED);
  thread.join();
  // The end of the process is a lasting state: later calls answer it too, and the first read does
  // not use it up.
  EXPECT_EQ(m_client.Read(ac, sizeof(ac), &u32, -1, 0, nullptr, nullptr, true), OS_STS_PROCESSEXITED);
  EXPECT_EQ(m_client.WriteString("late", &u32, true), OS_STS_PROCESSEXITED);
  int iStatus = 0;
  // Collected only now, because an uncollected child keeps its process id, and the id must not
  // pass to another process while m_client watches it.
  EXPECT_EQ(::waitpid(pid, &iStatus, 0), pid);
}

// --- cancel, time-out, nothing to read --------------------------------------

TEST_F(SocketPairTest, PendingCancelEndsAWriteWithoutWaitingAndIsTakenByIt) {
  Pair(OsGetCurrentProcessId());
  // No call is waiting yet, so the cancel stays pending. The next write takes it and sends
  // nothing, and the write after that works normally.
  m_client.Cancel();
  uint32_t u32 = 0;
  EXPECT_EQ(m_client.WriteString("lost", &u32, true), OS_STS_OFFLINE);
  EXPECT_EQ(u32, 0u);
  EXPECT_EQ(m_client.WriteString("sent", &u32, true), OS_STS_SUCCESS);
  std::string strText;
  char ac[16];
  // TCP may deliver the four bytes in pieces. Comparing the whole text also shows that nothing of
  // "lost" was sent.
  while (strText.size() < 4) {
    ASSERT_EQ(m_server.ReadString(ac, sizeof(ac), &u32, kWaitMs, -1), OS_STS_SUCCESS);
    strText.append(ac, u32);
  }
  EXPECT_EQ(strText, "sent");
}

// One kind of wait with the status a cancel gives it: Read answers OS_STS_OFFLINE where the other
// two answer OS_STS_CANCEL.
struct WaitCase {
  const char* szName;
  int iOperation;  // 0 ReadString, 1 Read, 2 Accept
  EOSSTS eosstsCancelled;
};

// GoogleTest finds this by argument type and prints the case name in place of the raw bytes.
void PrintTo(const WaitCase& a_waitcase, std::ostream* a_pos) { *a_pos << a_waitcase.szName; }

class SocketWaitTest : public SocketPairTest, public ::testing::WithParamInterface<WaitCase> {
 protected:
  EOSSTS Run(int32_t a_i32TimeoutMs) {
    char ac[64];
    uint32_t u32 = 0;
    switch (GetParam().iOperation) {
      case 0: return m_client.ReadString(ac, sizeof(ac), &u32, a_i32TimeoutMs, -1);
      case 1: return m_client.Read(ac, sizeof(ac), &u32, a_i32TimeoutMs, 0, nullptr, nullptr, true);
      default: return m_server.Accept(a_i32TimeoutMs, nullptr, nullptr);
    }
  }
  // The object that Run waits on; a cancel sent to the other one would not end the wait.
  COsSocket& Waiter() { return GetParam().iOperation == 2 ? m_server : m_client; }
  void SetUp() override {
    SocketPairTest::SetUp();
    // The Accept case needs a server that still listens and has no client, so no pair is made for
    // it.
    if (GetParam().iOperation != 2) Pair(0);
  }
};

TEST_P(SocketWaitTest, CancelFromAnotherThreadEndsTheWait) {
  std::thread thread([&] {
    // Gives Run time to be waiting already, so that the cancel meets a wait in progress.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Waiter().Cancel();
  });
  EXPECT_EQ(Run(-1), GetParam().eosstsCancelled);
  thread.join();
}

TEST_P(SocketWaitTest, TimeOutEndsTheWait) { EXPECT_EQ(Run(100), OS_STS_TIMEOUT); }

// The name of each case becomes part of its test name, so it must be unique and hold only letters
// and digits.
INSTANTIATE_TEST_SUITE_P(Waits, SocketWaitTest,
                         ::testing::Values(WaitCase{"ReadString", 0, OS_STS_CANCEL},
                                           WaitCase{"Read", 1, OS_STS_OFFLINE}, WaitCase{"Accept", 2, OS_STS_CANCEL}),
                         [](const ::testing::TestParamInfo<WaitCase>& a_info) { return a_info.param.szName; });

TEST_F(SocketPairTest, ReadStringWithoutWaitingAnswersRetry) {
  Pair(0);
  char ac[16] = "x";
  // Starts at 7 to show that the call itself sets the count to 0.
  uint32_t u32 = 7;
  EXPECT_EQ(m_client.ReadString(ac, sizeof(ac), &u32, 0, 0), OS_STS_RETRY);
  EXPECT_EQ(u32, 0u);
}

// What arrived, then zeros to the end of the room, over an earlier text;
// the bytes past the room stay.
TEST_F(SocketPairTest, ReadStringLeavesTheRoomClearedPastWhatArrived) {
  Pair(0);
  uint32_t u32 = 0;
  ASSERT_EQ(m_server.WriteString("hello", &u32, true), OS_STS_SUCCESS);
  char ac[64];
  std::memset(ac, 'x', sizeof(ac));
  // The call is told of 32 of the 64 bytes: 0 to 4 hold the text, 5 to 31 must be zero, and 32 to
  // 63 must keep their 'x'.
  ASSERT_EQ(m_client.ReadString(ac, 32, &u32, kWaitMs, 0), OS_STS_SUCCESS);
  ASSERT_EQ(u32, 5u);
  EXPECT_EQ(std::string(ac, 5), "hello");
  EXPECT_EQ(std::string(ac + 5, 27), std::string(27, '\0'));
  EXPECT_EQ(std::string(ac + 32, 32), std::string(32, 'x'));
}

// --- the peer closing -------------------------------------------------------

TEST_F(SocketTest, PeerThatClosedAnswersOfflineAtOnceEveryTime) {
  Peer peer({"close"});
  COsSocket ossocket;
  ASSERT_EQ(HostConnect(ossocket, "127.0.0.1", peer.Port(), 0), OS_STS_SUCCESS);
  std::string strText;
  ASSERT_EQ(ReadUntil(ossocket, "bye", &strText, 64), OS_STS_SUCCESS);
  // Waiting for the peer to exit makes sure its end is closed before the loop, so an answer other
  // than offline cannot be put down to timing.
  ASSERT_EQ(peer.ExitCode(), 0u);
  char ac[64];
  uint32_t u32 = 0;
  // Each reader, twice: none waits or answers "nothing yet".
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(ossocket.ReadString(ac, sizeof(ac), &u32, -1, -1), OS_STS_OFFLINE);
    EXPECT_EQ(ossocket.ReadString(ac, sizeof(ac), &u32, 0, 0), OS_STS_OFFLINE);
    EXPECT_EQ(ossocket.Read(ac, sizeof(ac), &u32, -1, 0, nullptr, nullptr, true), OS_STS_OFFLINE);
    EXPECT_EQ(ossocket.Read(ac, sizeof(ac), &u32, 0, 0, nullptr, nullptr, true), OS_STS_OFFLINE);
  }
}

// --- writing ----------------------------------------------------------------

TEST_F(SocketTest, LargeWriteArrivesWhole) {
  std::vector<uint8_t> data(8u << 20);
  // The fixed seed gives the same data on every run, and varied bytes let a lost, repeated or
  // swapped part change the digest.
  std::mt19937 rng(7);
  for (auto& u8 : data) u8 = static_cast<uint8_t>(rng());
  char szExpected[65];
  ASSERT_EQ(OsSha256Hex(szExpected, sizeof(szExpected), data.data(), data.size()), OS_STS_SUCCESS);

  // The peer has to know the size beforehand, as it answers after that many bytes while the
  // connection stays open.
  Peer peer({"sink", std::to_string(data.size())});
  COsSocket ossocket;
  ASSERT_EQ(HostConnect(ossocket, "127.0.0.1", peer.Port(), 0), OS_STS_SUCCESS);
  uint32_t u32Written = 0;
  ASSERT_EQ(ossocket.Write(data.data(), static_cast<uint32_t>(data.size()), &u32Written, -1, nullptr, true),
            OS_STS_SUCCESS);
  EXPECT_EQ(u32Written, data.size());
  // The peer answers 64 digits and then waits for our end.
  std::string strDigest;
  char ac[128];
  while (strDigest.size() < 64) {
    uint32_t u32Read = 0;
    ASSERT_EQ(ossocket.ReadString(ac, sizeof(ac), &u32Read, -1, -1), OS_STS_SUCCESS);
    strDigest.append(ac, u32Read);
  }
  // Compared as text, so both sides must write the hex digits in the same case; the peer uses
  // capitals.
  EXPECT_EQ(strDigest, szExpected);
}

// A write that does not wait still ends on a cancel once the buffers are
// full: only the cancel can end it here, the retries would take minutes.
TEST_F(SocketPairTest, WriteWithoutWaitingEndsOnCancelWhenFull) {
  Pair(0);
  m_client.SetRetryCount(1000);
  m_client.SetRetryDelay(10000);
  // 64 MiB is meant to be far more than the socket buffers hold, and m_server does not read, so
  // the write gets stuck part way.
  std::vector<uint8_t> data(64u << 20, 0x5a);
  std::thread thread([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    m_client.Cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  uint32_t u32Written = 0;
  EXPECT_EQ(m_client.Write(data.data(), static_cast<uint32_t>(data.size()), &u32Written, 0, nullptr, true),
            OS_STS_OFFLINE);
  thread.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // A cancelled write still reports what it had sent: more than nothing, less than everything.
  EXPECT_GT(u32Written, 0u);
  EXPECT_LT(u32Written, data.size());
}

TEST_F(SocketTest, WriteThatCannotFinishNeverAnswersSuccess) {
  Peer peer({"stall"});
  COsSocket ossocket;
  ASSERT_EQ(HostConnect(ossocket, "127.0.0.1", peer.Port(), 0), OS_STS_SUCCESS);
  // Few retries and a short delay let the write give up soon; with the -1 time-out it is the
  // retries that end it.
  ossocket.SetRetryCount(2);
  ossocket.SetRetryDelay(10);
  // The peer never reads: the buffers fill and stay full.
  std::vector<uint8_t> data(64u << 20, 0x5a);
  uint32_t u32Written = 0;
  EXPECT_EQ(ossocket.Write(data.data(), static_cast<uint32_t>(data.size()), &u32Written, -1, nullptr, true),
            OS_STS_OFFLINE);
  EXPECT_LT(u32Written, data.size());
  EXPECT_TRUE(m_log.Has("sock>>> write: send failed..."));
  // This peer pauses for good and does not notice a closed connection, so it has to be killed.
  peer.Kill();
}

// --- the one-connection server ----------------------------------------------

TEST_F(SocketTest, ServerAcceptsOneClientAndBecomesItsConnection) {
  COsSocket server;
  EXPECT_EQ(server.Listen(1), OS_STS_FAIL);  // nothing created: no type yet
  ASSERT_EQ(server.SocketCreate(nullptr, "0", OS_SOCKETTYPE_TCP, "test"), OS_STS_SUCCESS);
  ASSERT_EQ(server.Listen(1), OS_STS_SUCCESS);
  char szAddress[64] = "";
  char szPort[16] = "";
  ASSERT_EQ(server.GetAddress(szAddress, sizeof(szAddress), szPort, sizeof(szPort)), OS_STS_SUCCESS);
  EXPECT_STREQ(szAddress, "127.0.0.1");
  // The address must show the port the system chose, as the peer is about to connect to it.
  ASSERT_NE(std::string(szPort), "0");

  Peer peer({"connect", szPort});
  ASSERT_EQ(server.Accept(kWaitMs, nullptr, nullptr), OS_STS_SUCCESS);
  std::string strText;
  ASSERT_EQ(ReadUntil(server, "hello", &strText, 64), OS_STS_SUCCESS);
  EXPECT_EQ(strText, "hello");
  // The object is now the connection and has stopped being a listener, so a second Accept is
  // refused as a bad call.
  EXPECT_EQ(server.Accept(0, nullptr, nullptr), OS_STS_BADARG);
  // Must come before ExitCode: the peer waits for the server's end to close before it exits.
  server.Close(true);
  EXPECT_EQ(peer.ExitCode(), 0u);
}

}  // namespace

namespace {

// --- addresses --------------------------------------------------------------

TEST_F(SocketTest, AddressConversionsAndLookUps) {
  OsSocketResolveInetFunctions();
  // An expected 1 means converted and 0 means refused. An unsupported family also gives 0 here,
  // where the POSIX inet_pton answers -1.
  struct {
    int iFamily;
    const char* szText;
    int iExpected;
  } const acases[] = {
      {AF_INET, "192.168.1.20", 1}, {AF_INET6, "fe80::1", 1}, {AF_INET, "fe80::1", 0},
      {AF_INET, "localhost", 0},    {AF_UNIX, "1.2.3.4", 0},
  };
  for (const auto& c : acases) {
    SCOPED_TRACE(c.szText);
    unsigned char au8[16] = {};
    ASSERT_EQ(OsSocketInetPton(c.iFamily, c.szText, au8), c.iExpected);
    if (c.iExpected == 0) continue;
    char sz[64] = "";
    // Converts the bytes back to text. The result equals the input only because the table uses the
    // shortest standard form, such as "fe80::1".
    ASSERT_NE(OsSocketInetNtop(c.iFamily, au8, sz, sizeof(sz)), nullptr);
    EXPECT_STREQ(sz, c.szText);
  }
  // Filled beforehand so that the comparison below can pass only if the look-up wrote the address.
  char szAddress[64] = "x";
  EXPECT_EQ(OsSocketGetAddrInfo("localhost", szAddress, sizeof(szAddress), nullptr), OS_STS_SUCCESS);
  EXPECT_STREQ(szAddress, "127.0.0.1");
  EXPECT_EQ(OsSocketGetAddrInfo("", szAddress, sizeof(szAddress), "80"), OS_STS_FAIL);
  EXPECT_EQ(OsSocketGetAddrInfo("localhost", szAddress, 0, "80"), OS_STS_FAIL);
  EXPECT_EQ(OsSocketGetGuiSocketType(), OS_SOCKETTYPE_SHAREDMEMORYDUPLEX);
}

}  // namespace
