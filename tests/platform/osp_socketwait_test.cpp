// This test is of the Linux layer itself: the plain socket wait and the
// kept set answer alike.
#include "osp_socket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "osp_event.h"

namespace {

// A connected pair, with a manual-reset event and a second one beside it.
struct Fixture {
  // End 0 of the pair is the one waited on and end 1 plays the peer. The checks are EXPECT because
  // gtest's ASSERT macros return from the function, which a constructor does not allow.
  Fixture() {
    EXPECT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, aiPair));
    EXPECT_TRUE(event0.Create(true, false));
    EXPECT_TRUE(event1.Create(true, false));
  }
  ~Fixture() {
    // A test that closes an end itself sets it to -1, since closing the number again could hit a
    // descriptor that has taken it over.
    if (aiPair[0] >= 0) ::close(aiPair[0]);
    if (aiPair[1] >= 0) ::close(aiPair[1]);
  }
  int aiPair[2] = {-1, -1};
  osp::Event event0;
  osp::Event event1;
};

// One wait and its expected result. iFirst is the index of the descriptor that goes before the
// socket, or -1 for none. iAnswer is 0 for the socket, the index plus one for a descriptor, and -1
// when the time runs out.
struct Case {
  const char* szName;
  std::function<void(Fixture&)> fnPrepare;
  uint32_t u32Wanted;
  int iFirst;
  int iAnswer;
  uint32_t u32Found;
};

// gtest finds this through the namespace of Case and prints the name in failures instead of the
// raw bytes.
void PrintTo(const Case& a_case, std::ostream* a_pos) { *a_pos << a_case.szName; }

// Without a first descriptor the socket goes before the events, and a lower event before a higher
// one. In FirstWinsOverTheSocket the socket has room to write, but iFirst is 1 and event1 is set,
// so the answer is 1 + 1 = 2 and no socket flags are found.
const Case kaCases[] = {
    {"NothingTimesOut", [](Fixture&) {}, osp::kSockRead, -1, -1, 0},
    {"DataIsRead", [](Fixture& f) { ASSERT_EQ(1, ::write(f.aiPair[1], "x", 1)); }, osp::kSockRead, -1, 0,
     osp::kSockRead},
    {"RoomIsWrite", [](Fixture&) {}, osp::kSockWrite, -1, 0, osp::kSockWrite},
    {"EventAnswersItsPlace", [](Fixture& f) { f.event1.Set(); }, osp::kSockRead, -1, 2, 0},
    {"LowerEventWins", [](Fixture& f) { f.event0.Set(), f.event1.Set(); }, osp::kSockRead, -1, 1, 0},
    {"SocketWinsOverEvents",
     [](Fixture& f) {
       f.event0.Set();
       ASSERT_EQ(1, ::write(f.aiPair[1], "x", 1));
     },
     osp::kSockRead, -1, 0, osp::kSockRead},
    {"FirstWinsOverTheSocket", [](Fixture& f) { f.event1.Set(); }, osp::kSockWrite, 1, 2, 0},
    {"PeersEndIsClosedAndRead", [](Fixture& f) { ::shutdown(f.aiPair[1], SHUT_WR); }, osp::kSockRead, -1, 0,
     osp::kSockRead | osp::kSockClosed},
};

using WaitFunction = std::function<int(int, uint32_t, uint32_t*, const int*, int, int64_t, int)>;

class SocketWaitBoth : public ::testing::TestWithParam<Case> {
 protected:
  // Runs the case against either kind of wait. Both rounds see the same state, because the wait
  // does not read the socket's data and the events are manual-reset.
  void Check(const WaitFunction& a_fnwait) {
    Fixture fixture;
    GetParam().fnPrepare(fixture);
    const int aiFds[2] = {fixture.event0.Fd(), fixture.event1.Fd()};
    // The same wait twice: a kept set answers its second wait as its first.
    for (int i = 0; i < 2; ++i) {
      // Starts as a value that no case expects, so a wait that leaves it unwritten fails even
      // where 0 is the right result.
      uint32_t u32Found = 0xff;
      EXPECT_EQ(GetParam().iAnswer,
                a_fnwait(fixture.aiPair[0], GetParam().u32Wanted, &u32Found, aiFds, 2, 20, GetParam().iFirst));
      EXPECT_EQ(GetParam().u32Found, u32Found);
    }
  }
};

TEST_P(SocketWaitBoth, Poll) { Check(osp::SocketWait); }

TEST_P(SocketWaitBoth, KeptSet) {
  // Lives outside the lambda so that both rounds of Check use the same set, which is the point of
  // this test.
  osp::SocketWaitSet ospsocketwaitset;
  Check([&](int a_iSocket, uint32_t a_u32Wanted, uint32_t* a_pu32Found, const int* a_piFds, int a_iCount,
            int64_t a_i64TimeoutMs, int a_iFirst) {
    return ospsocketwaitset.Wait(a_iSocket, a_u32Wanted, a_pu32Found, a_piFds, a_iCount, a_i64TimeoutMs, a_iFirst);
  });
}

// gtest allows only letters, digits and underscores in these names and needs them unique, so a new
// case's szName has to keep to that.
INSTANTIATE_TEST_SUITE_P(Cases, SocketWaitBoth, ::testing::ValuesIn(kaCases),
                         [](const ::testing::TestParamInfo<Case>& a_info) { return a_info.param.szName; });

TEST(SocketWaitSet, FollowsTheEventsStateFromOneWaitToTheNext) {
  Fixture fixture;
  osp::SocketWaitSet ospsocketwaitset;
  const int aiFds[1] = {fixture.event0.Fd()};
  uint32_t u32Found = 0;
  EXPECT_EQ(-1, ospsocketwaitset.Wait(fixture.aiPair[0], osp::kSockRead, &u32Found, aiFds, 1, 0));
  fixture.event0.Set();
  // The event is at index 0, so its answer is 1. The descriptors are those of the wait before, and
  // only the event's state has changed.
  EXPECT_EQ(1, ospsocketwaitset.Wait(fixture.aiPair[0], osp::kSockRead, &u32Found, aiFds, 1, 0));
  fixture.event0.Reset();
  EXPECT_EQ(-1, ospsocketwaitset.Wait(fixture.aiPair[0], osp::kSockRead, &u32Found, aiFds, 1, 0));
  // Other descriptors make the set again.
  EXPECT_EQ(0, ospsocketwaitset.Wait(fixture.aiPair[0], osp::kSockWrite, &u32Found, aiFds, 1, 0));
  EXPECT_EQ(osp::kSockWrite, u32Found);
  const int aiOther[1] = {fixture.event1.Fd()};
  fixture.event1.Set();
  // event0 is unset by now, so a set still holding the old list would answer -1 here.
  EXPECT_EQ(1, ospsocketwaitset.Wait(fixture.aiPair[0], osp::kSockRead, &u32Found, aiOther, 1, 0));
}

// The wait gets only numbers, and these are the same before and after, so they cannot tell the set
// that the socket behind them is another. Reset before the close makes it forget the old one.
TEST(SocketWaitSet, AResetSetWaitsOnTheFileANumberNowNames) {
  osp::SocketWaitSet ospsocketwaitset;
  Fixture fixtureOld;
  const int iSocket = fixtureOld.aiPair[0];
  const int aiFds[1] = {fixtureOld.event0.Fd()};
  uint32_t u32Found = 0;
  EXPECT_EQ(-1, ospsocketwaitset.Wait(iSocket, osp::kSockRead, &u32Found, aiFds, 1, 0));

  // The socket closes and its number comes back as a new connection.
  ospsocketwaitset.Reset();
  ::close(fixtureOld.aiPair[0]);
  ::close(fixtureOld.aiPair[1]);
  // Keeps the fixture's destructor from closing these numbers, which the new pair is about to
  // take.
  fixtureOld.aiPair[0] = fixtureOld.aiPair[1] = -1;
  int aiNew[2];
  ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, aiNew));
  // The system hands out the lowest free number, so the new pair gets the old one back. The rest
  // of the test depends on that, hence the ASSERT.
  ASSERT_EQ(iSocket, aiNew[0]);
  ASSERT_EQ(1, ::write(aiNew[1], "x", 1));
  EXPECT_EQ(0, ospsocketwaitset.Wait(iSocket, osp::kSockRead, &u32Found, aiFds, 1, 1000));
  EXPECT_EQ(osp::kSockRead, u32Found);
  ::close(aiNew[0]);
  ::close(aiNew[1]);
}

TEST(SocketWaitSet, WithoutASocketTheOthersAloneAreWaitedOn) {
  Fixture fixture;
  osp::SocketWaitSet ospsocketwaitset;
  const int aiFds[2] = {fixture.event0.Fd(), fixture.event1.Fd()};
  uint32_t u32Found = 0;
  // A socket of -1 leaves only the events to wait on, and the last argument puts index 1 ahead of
  // index 0. The answers still count from 1, as if the socket held place 0.
  EXPECT_EQ(-1, ospsocketwaitset.Wait(-1, 0, &u32Found, aiFds, 2, 0, 1));
  EXPECT_EQ(-1, osp::SocketWait(-1, 0, &u32Found, aiFds, 2, 0, 1));
  fixture.event0.Set();
  fixture.event1.Set();
  // The first-priority descriptor still wins.
  EXPECT_EQ(2, ospsocketwaitset.Wait(-1, 0, &u32Found, aiFds, 2, 0, 1));
  EXPECT_EQ(2, osp::SocketWait(-1, 0, &u32Found, aiFds, 2, 0, 1));
  fixture.event1.Reset();
  // With event1 unset, the priority has nothing to pick and event0 answers with its place, 0 + 1.
  EXPECT_EQ(1, ospsocketwaitset.Wait(-1, 0, &u32Found, aiFds, 2, 0, 1));
  EXPECT_EQ(1, osp::SocketWait(-1, 0, &u32Found, aiFds, 2, 0, 1));
}

TEST(SocketWaitSet, ADescriptorThatIsNotOpenFails) {
  Fixture fixture;
  osp::SocketWaitSet ospsocketwaitset;
  // Duplicating and closing at once gives a number that was just free, so no open file is behind
  // it.
  int iClosed = ::dup(fixture.event0.Fd());
  ::close(iClosed);
  const int aiFds[1] = {iClosed};
  uint32_t u32Found = 0;
  // A failure is -2, which a caller can tell from the -1 of a wait that ran out of time.
  EXPECT_EQ(-2, ospsocketwaitset.Wait(fixture.aiPair[0], osp::kSockRead, &u32Found, aiFds, 1, 0));
  EXPECT_EQ(-2, osp::SocketWait(fixture.aiPair[0], osp::kSockRead, &u32Found, aiFds, 1, 0));
}

}  // namespace
