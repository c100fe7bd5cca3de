// Who holds the other end of a loopback connection: the rows of the kernel's
// socket tables as they are printed, and real peers of this user, of
// another user, and one that has closed already.
#include "osp_tcpowner.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "other_user.h"

namespace {

// Checks who owns a TCP connection in two stages: the row parser and table search run on fixed
// text, then TcpPeerUid runs on live loopback sockets. V4 and V6Loopback build the expected ends
// in one 16-byte form, with IPv4 mapped behind two ff bytes, so Same can compare rows of either
// table. In the live part a Listener accepts a peer that this process or another user's
// ConnectAndWait opened, and the accepted socket is the one asked about. A peer has to stay open
// until the look-up returns, unless its closing is what the case tests.
osp::TcpEnd V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t a_u16Port) {
  osp::TcpEnd tcpend;
  tcpend.au8Address[10] = 0xff;
  tcpend.au8Address[11] = 0xff;
  tcpend.au8Address[12] = a;
  tcpend.au8Address[13] = b;
  tcpend.au8Address[14] = c;
  tcpend.au8Address[15] = d;
  tcpend.u16Port = a_u16Port;
  return tcpend;
}

// The address ::1 is fifteen zero bytes and a final 1, so this relies on a new TcpEnd starting out
// zeroed. The port is in host order.
osp::TcpEnd V6Loopback(uint16_t a_u16Port) {
  osp::TcpEnd tcpend;
  tcpend.au8Address[15] = 1;
  tcpend.u16Port = a_u16Port;
  return tcpend;
}

// Compares field by field, so padding bytes in the struct cannot make equal ends differ.
bool Same(const osp::TcpEnd& a_tcpend1, const osp::TcpEnd& a_tcpend2) {
  return a_tcpend1.u16Port == a_tcpend2.u16Port &&
         std::memcmp(a_tcpend1.au8Address, a_tcpend2.au8Address, sizeof(a_tcpend1.au8Address)) == 0;
}

// Rows as a little-endian machine prints them.
const char kszHeading4[] =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode";
// The address is one 32-bit word in hex, so its bytes read backwards: 0100007F is 127.0.0.1. The
// port is in plain order: A09A is 41114.
const char kszListen4[] =
    "   0: 0100007F:A09A 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 51234 1 "
    "0000000000000000 100 0 0 10 0";
// State 01 is an established connection. D431 is port 54321, followed further on by user 1001 and
// inode 61234.
const char kszClient4[] =
    "   1: 0100007F:D431 0100007F:A09A 01 00000000:00000000 00:00000000 00000000  1001        0 61234 1 "
    "0000000000000000 20 4 30 10 -1";
// State 06 is TIME_WAIT, which no process holds any more: user and inode are both printed as 0, so
// this 0 does not mean root.
const char kszTimeWait4[] =
    "   2: 0100007F:D432 0100007F:A09A 06 00000000:00000000 03:000016E4 00000000     0        0 0 3 "
    "0000000000000000";
const char kszHeading6[] =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
    "tm->when retrnsmt   uid  timeout inode";
// An IPv6 address is four words, each reversed by itself: the last one, 01000000, gives the bytes
// 00 00 00 01 and so ::1.
const char kszClient6[] =
    "   0: 00000000000000000000000001000000:D433 00000000000000000000000001000000:1F90 01 00000000:00000000 "
    "00:00000000 00000000  1002        0 65432 1 0000000000000000 20 4 30 10 -1";
// The third word FFFF0000 turns into 00 00 ff ff, which puts the ff bytes at 10 and 11 where V4
// puts them. User and inode sit at the upper end of 32 and 64 bits, so a narrower or signed
// conversion would show.
const char kszMapped6[] =
    "   1: 0000000000000000FFFF00000100007F:D434 0000000000000000FFFF00000100007F:A09A 01 00000000:00000000 "
    "00:00000000 00000000 4294967294        0 18446744073709551615 1 0000000000000000 20 4 30 10 -1";

TEST(PlatformTcpOwner, RowsOfBothTablesParse) {
  const struct {
    const char* szLine;
    bool bRow;
    osp::TcpEnd tcpendLocal;
    osp::TcpEnd tcpendRemote;
    uint32_t u32Uid;
    uint64_t u64Inode;
  } acases[] = {
      {kszHeading4, false, {}, {}, 0, 0},
      {kszHeading6, false, {}, {}, 0, 0},
      {kszListen4, true, V4(127, 0, 0, 1, 41114), V4(0, 0, 0, 0, 0), 0, 51234},
      {kszClient4, true, V4(127, 0, 0, 1, 54321), V4(127, 0, 0, 1, 41114), 1001, 61234},
      {kszTimeWait4, true, V4(127, 0, 0, 1, 54322), V4(127, 0, 0, 1, 41114), 0, 0},
      {kszClient6, true, V6Loopback(54323), V6Loopback(8080), 1002, 65432},
      {kszMapped6, true, V4(127, 0, 0, 1, 54324), V4(127, 0, 0, 1, 41114), 4294967294u, 18446744073709551615ull},
      {"", false, {}, {}, 0, 0},
      // Cut short, an address of the wrong length, a port not of four digits,
      // a user beyond 32 bits, letters where numbers belong.
      {"   1: 0100007F:D431 0100007F:A09A 01 00000000:00000000 00:00000000 00000000  1001", false, {}, {}, 0, 0},
      {"   1: 00007F:D431 0100007F:A09A 01 00000000:00000000 00:00000000 00000000  1001 0 61234", false, {}, {}, 0, 0},
      {"   1: 0100007F:D4311 0100007F:A09A 01 00000000:00000000 00:00000000 00000000  1001 0 61234",
       false,
       {},
       {},
       0,
       0},
      {"   1: 0100007F:D431 0100007F:A09A 01 00000000:00000000 00:00000000 00000000  4294967296 0 61234",
       false,
       {},
       {},
       0,
       0},
      {"   1: 0100007F:D431 0100007F:A09A 01 00000000:00000000 00:00000000 00000000  10x1 0 61234",
       false,
       {},
       {},
       0,
       0},
      {"   1: 0100007G:D431 0100007F:A09A 01 00000000:00000000 00:00000000 00000000  1001 0 61234",
       false,
       {},
       {},
       0,
       0},
      {"  x1: 0100007F:D431 0100007F:A09A 01 00000000:00000000 00:00000000 00000000  1001 0 61234",
       false,
       {},
       {},
       0,
       0},
  };
  for (const auto& c : acases) {
    SCOPED_TRACE(c.szLine);
    osp::TcpTableRow row;
    // The length is passed without the terminator. Among the refused rows, user 4294967296 is
    // 2^32: cut to 32 bits it would become 0 and name root.
    ASSERT_EQ(osp::TcpTableParseLine(c.szLine, std::strlen(c.szLine), &row), c.bRow);
    if (!c.bRow) continue;
    EXPECT_TRUE(Same(row.tcpendLocal, c.tcpendLocal));
    EXPECT_TRUE(Same(row.tcpendRemote, c.tcpendRemote));
    EXPECT_EQ(row.u32Uid, c.u32Uid);
    EXPECT_EQ(row.u64Inode, c.u64Inode);
  }
}

// Finding the owner takes a match of both ends in the right direction and a row with an inode. For
// 54321 to 41114 the search meets slot 4 with inode 0 first and has to go on to slot 1, which
// gives user 1001.
TEST(PlatformTcpOwner, OwnerIsTheRowWithBothEndsThatAProcessHolds) {
  // The server's own row has the same ends the other way round; a closed
  // socket of the same ends lingers before the live one.
  const std::string strTable =
      std::string(kszHeading4) + "\n" + kszListen4 + "\n" +
      "   3: 0100007F:A09A 0100007F:D431 01 00000000:00000000 00:00000000 00000000     0 0 7 1\n" +
      "   4: 0100007F:D431 0100007F:A09A 06 00000000:00000000 03:000016E4 00000000     0 0 0 3\n" + kszClient4 + "\n" +
      kszTimeWait4 + "\n";
  const struct {
    osp::TcpEnd tcpendLocal;
    osp::TcpEnd tcpendRemote;
    // 0 means an owner was found, ESRCH that the matching row has no inode, ENOENT that no row
    // matches both ends. One differing port or address byte is enough for ENOENT.
    int iResult;
    uint32_t u32Uid;
  } acases[] = {
      {V4(127, 0, 0, 1, 54321), V4(127, 0, 0, 1, 41114), 0, 1001},
      {V4(127, 0, 0, 1, 41114), V4(127, 0, 0, 1, 54321), 0, 0},
      {V4(127, 0, 0, 1, 54322), V4(127, 0, 0, 1, 41114), ESRCH, 0},
      {V4(127, 0, 0, 1, 54321), V4(127, 0, 0, 1, 41115), ENOENT, 0},
      {V4(127, 0, 0, 2, 54321), V4(127, 0, 0, 1, 41114), ENOENT, 0},
  };
  for (const auto& c : acases) {
    SCOPED_TRACE(c.tcpendLocal.u16Port);
    // A start value that no case expects, so a success that leaves the output unwritten is
    // noticed, even where the right answer is 0.
    uint32_t u32Uid = 12345;
    EXPECT_EQ(osp::TcpTableFindOwner(strTable.data(), strTable.size(), c.tcpendLocal, c.tcpendRemote, &u32Uid),
              c.iResult);
    if (c.iResult == 0) {
      EXPECT_EQ(u32Uid, c.u32Uid);
    }
  }
}

// A loopback listener of the test's own.
struct Listener {
  int iFd = -1;
  // In host order; it stays 0 when any step of the constructor fails, which is how the test learns
  // of it.
  uint16_t u16Port = 0;
  Listener() {
    iFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t socklen = sizeof(sin);
    // The port in sin is still 0, so bind lets the kernel choose a free one, and getsockname
    // afterwards reads back which it was.
    if (iFd < 0 || ::bind(iFd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) != 0 || ::listen(iFd, 4) != 0 ||
        ::getsockname(iFd, reinterpret_cast<sockaddr*>(&sin), &socklen) != 0) {
      return;
    }
    u16Port = ntohs(sin.sin_port);
  }
  ~Listener() {
    if (iFd >= 0) ::close(iFd);
  }
  int Accept() const {
    pollfd pfd = {iFd, POLLIN, 0};
    // The wait is bounded to 10 s, so a peer that never connects gives -1 instead of a test that
    // hangs in accept.
    if (::poll(&pfd, 1, 10000) != 1) return -1;
    return ::accept4(iFd, nullptr, nullptr, SOCK_CLOEXEC);
  }
};

// Connects to the port; keeps the connection until the pipe's write end
// closes (the child's copy of it closed first), or closes at once when the
// pipe is -1. Safe after fork.
int ConnectAndWait(uint16_t a_u16Port, int a_iPipeRead, int a_iPipeWrite) {
  // The read below sees end of file only when every copy of the write end is closed; a copy left
  // open here would keep this process waiting on itself.
  if (a_iPipeWrite >= 0) ::close(a_iPipeWrite);
  const int iFd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sin = {};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sin.sin_port = htons(a_u16Port);
  // A non-zero result becomes the exit value that the test compares with 0, so a failed connection
  // is told apart from a finished one.
  if (iFd < 0 || ::connect(iFd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) != 0) return 3;
  if (a_iPipeRead >= 0) {
    char ch;
    while (::read(a_iPipeRead, &ch, 1) > 0) {}
  }
  ::close(iFd);
  return 0;
}

TEST(PlatformTcpOwner, PeerOfThisUserOfAnotherUserAndOneThatClosed) {
  Listener listener;
  ASSERT_NE(listener.u16Port, 0);
  // This process's own peer.
  {
    const int iClient = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sin.sin_port = htons(listener.u16Port);
    // Connecting before accepting works in one thread, because the kernel completes the connection
    // in the listen queue.
    ASSERT_EQ(::connect(iClient, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)), 0);
    const int iServer = listener.Accept();
    ASSERT_GE(iServer, 0);
    uint32_t u32Uid = 12345;
    EXPECT_EQ(osp::TcpPeerUid(iServer, &u32Uid), 0);
    EXPECT_EQ(u32Uid, ::geteuid());
    ::close(iServer);
    ::close(iClient);
  }
  ostest::OtherUser user;
  // Placed after the first block, which needs no second user.
  OSTEST_NEED_OTHER_USER(user);
  // Another user's peer, held while the look-up runs.
  {
    int aiPipe[2];
    ASSERT_EQ(::pipe2(aiPipe, O_CLOEXEC), 0);
    int iExit = -1;
    const uint16_t u16Port = listener.u16Port;
    const int iPipeRead = aiPipe[0];
    const int iPipeWrite = aiPipe[1];
    // Run returns when the peer is done, and the peer waits for the pipe, so it needs a thread of
    // its own while this one accepts and looks up. iExit is read only after the join.
    std::thread thread([&] { iExit = user.Run([=] { return ConnectAndWait(u16Port, iPipeRead, iPipeWrite); }); });
    const int iServer = listener.Accept();
    uint32_t u32Uid = 12345;
    // A failed accept is carried on as -1 instead of asserted: leaving the block with the thread
    // unjoined would end the whole program.
    const int iResult = iServer >= 0 ? osp::TcpPeerUid(iServer, &u32Uid) : -1;
    ::close(aiPipe[1]);
    // Ends only because the pipe's write end was closed just before, and that had to wait until
    // the look-up was through.
    thread.join();
    ::close(aiPipe[0]);
    EXPECT_EQ(iResult, 0);
    EXPECT_EQ(u32Uid, user.Uid());
    EXPECT_EQ(iExit, 0);
    if (iServer >= 0) ::close(iServer);
  }
  // One that connected and closed before the look-up: never taken for the
  // root that a closed socket's row names.
  {
    const uint16_t u16Port = listener.u16Port;
    // Run on this thread, so the peer has connected, closed and finished before the next line. The
    // connection still waits in the listen queue and can be accepted.
    ASSERT_EQ(user.Run([u16Port] { return ConnectAndWait(u16Port, -1, -1); }), 0);
    const int iServer = listener.Accept();
    ASSERT_GE(iServer, 0);
    uint32_t u32Uid = 12345;
    // Its row lingers without an inode; were it already gone, ENOENT.
    const int iResult = osp::TcpPeerUid(iServer, &u32Uid);
    // Which of the two comes depends on how long the kernel keeps the row, so both count as right.
    EXPECT_TRUE(iResult == ESRCH || iResult == ENOENT) << iResult;
    ::close(iServer);
  }
}

}  // namespace
