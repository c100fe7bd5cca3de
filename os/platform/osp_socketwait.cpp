// The socket waits: one poll over the socket and the descriptors beside it,
// or an epoll set that keeps them between waits.
#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>

#include "osp_lasterror.h"
#include "osp_socket.h"
#include "osp_time.h"

namespace osp {

namespace {

// Wait and Build rely on this matching the length of m_aiFds in SocketWaitSet, so change both
// together. The arrays below hold one entry more, since slot 0 belongs to the socket.
constexpr int kMaxFds = 7;

// POLLRDHUP is asked for even when nothing is wanted. POLLHUP, POLLERR and POLLNVAL need no
// asking, as poll reports them anyway.
short PollEventsOf(uint32_t a_u32Wanted) {
  short sEvents = POLLRDHUP;
  if (a_u32Wanted & kSockRead) sEvents |= POLLIN;
  if (a_u32Wanted & kSockWrite) sEvents |= POLLOUT;
  return sEvents;
}

// What a wait answers when nothing that counts was there: it goes on.
constexpr int kKeepWaiting = -3;

// The answer of a wait from what each descriptor showed (the socket at 0,
// a_piFds[i] at i + 1), in poll's flags.
int Decide(const short* a_asRevents, int a_iCount, int a_iFirst, uint32_t* a_pu32Found) {
  // Checked before the loop, so this descriptor wins even over a ready socket, and *a_pu32Found
  // then stays 0. With a_iFirst = 1 the flags are in slot 2 and the answer is 2.
  if (a_iFirst >= 0 && (a_asRevents[a_iFirst + 1] & (POLLIN | POLLHUP | POLLERR)) != 0) return a_iFirst + 1;
  for (int i = 0; i <= a_iCount; ++i) {
    const short sRevents = a_asRevents[i];
    // Only poll reports POLLNVAL; an epoll set refuses a bad descriptor when it is added. A ready
    // descriptor in a lower slot returns before a bad one further on is noticed.
    if (sRevents & POLLNVAL) {
      SetLastError(EBADF);
      return -2;
    }
    if (i == 0) {
      uint32_t u32Found = 0;
      if (sRevents & POLLIN) u32Found |= kSockRead;
      if (sRevents & POLLOUT) u32Found |= kSockWrite;
      if (sRevents & (POLLRDHUP | POLLHUP)) u32Found |= kSockClosed;
      // A broken connection counts as closed too, so a caller that tests only kSockClosed still
      // sees it.
      if (sRevents & POLLERR) u32Found |= kSockError | kSockClosed;
      if (u32Found != 0) {
        if (a_pu32Found) *a_pu32Found = u32Found;
        return 0;
      }
    } else if (sRevents & (POLLIN | POLLHUP | POLLERR)) {
      return i;
    }
  }
  return kKeepWaiting;
}

// The kept set speaks in poll's flags: epoll's have the same values.
static_assert(EPOLLIN == POLLIN && EPOLLOUT == POLLOUT && EPOLLRDHUP == POLLRDHUP && EPOLLHUP == POLLHUP &&
                  EPOLLERR == POLLERR,
              "epoll and poll flags");

// A wait of no time asks once and reads no clock.
uint64_t WaitDeadline(int64_t a_i64TimeoutMs) { return a_i64TimeoutMs == 0 ? 0 : DeadlineNs(a_i64TimeoutMs); }
int WaitMsLeft(int64_t a_i64TimeoutMs, uint64_t a_u64Deadline) {
  return a_i64TimeoutMs == 0 ? 0 : PollMsLeft(a_u64Deadline);
}

// Keeps every slot index inside the arrays of kMaxFds + 1. A negative a_iFirst means no
// preference; with a_iCount 0, even a_iFirst 0 is refused.
bool BadArguments(int a_iCount, int a_iFirst) {
  if (a_iCount < 0 || a_iCount > kMaxFds || a_iFirst >= a_iCount) {
    SetLastError(EINVAL);
    return true;
  }
  return false;
}

}  // namespace

int SocketWait(int a_iSocket, uint32_t a_u32Wanted, uint32_t* a_pu32Found, const int* a_piFds, int a_iCount,
               int64_t a_i64TimeoutMs, int a_iFirst) {
  if (BadArguments(a_iCount, a_iFirst)) return -2;
  // Cleared up front, so a time-out, a failure or another descriptor's answer leaves no old flags
  // behind.
  if (a_pu32Found) *a_pu32Found = 0;
  struct pollfd apfd[kMaxFds + 1];
  // poll skips a negative descriptor and gives it no flags, so slot 0 can then never be the
  // answer.
  apfd[0].fd = a_iSocket;
  apfd[0].events = PollEventsOf(a_u32Wanted);
  for (int i = 0; i < a_iCount; ++i) {
    apfd[i + 1].fd = a_piFds[i];
    apfd[i + 1].events = POLLIN;
  }
  // Fixed once before the loop, so a wait resumed after a signal does not get its full time again.
  const uint64_t u64Deadline = WaitDeadline(a_i64TimeoutMs);
  for (;;) {
    for (int i = 0; i <= a_iCount; ++i) apfd[i].revents = 0;
    const int iRc = ::poll(apfd, static_cast<nfds_t>(a_iCount + 1), WaitMsLeft(a_i64TimeoutMs, u64Deadline));
    if (iRc < 0) {
      if (errno == EINTR) continue;
      SetLastErrorFromErrno();
      return -2;
    }
    if (iRc == 0) return -1;
    short asRevents[kMaxFds + 1];
    for (int i = 0; i <= a_iCount; ++i) asRevents[i] = apfd[i].revents;
    const int iAnswer = Decide(asRevents, a_iCount, a_iFirst, a_pu32Found);
    if (iAnswer != kKeepWaiting) return iAnswer;
  }
}

SocketWaitSet::~SocketWaitSet() { Reset(); }

// Closes only the epoll descriptor, never the watched ones. m_u32Wanted and m_aiFds may keep old
// values, because Holds refuses on m_iEpoll first.
void SocketWaitSet::Reset() {
  if (m_iEpoll >= 0) ::close(m_iEpoll);
  m_iEpoll = -1;
  m_iSocket = -1;
  m_iCount = 0;
}

// Order counts: {5, 6} does not match a set built for {6, 5}, since each descriptor was registered
// with its position.
bool SocketWaitSet::Holds(int a_iSocket, uint32_t a_u32Wanted, const int* a_piFds, int a_iCount) const {
  if (m_iEpoll < 0 || m_iSocket != a_iSocket || m_u32Wanted != a_u32Wanted || m_iCount != a_iCount) return false;
  for (int i = 0; i < a_iCount; ++i) {
    if (m_aiFds[i] != a_piFds[i]) return false;
  }
  return true;
}

// The members are filled only once every descriptor is registered; after a failure the set stays
// empty and the next Wait builds again.
bool SocketWaitSet::Build(int a_iSocket, uint32_t a_u32Wanted, const int* a_piFds, int a_iCount) {
  Reset();
  const int iEpoll = ::epoll_create1(EPOLL_CLOEXEC);
  if (iEpoll < 0) {
    SetLastErrorFromErrno();
    return false;
  }
  struct epoll_event epollevent {};
  // Going through uint16_t prevents sign extension into the high bits, where epoll has mode flags
  // such as EPOLLET.
  epollevent.events = static_cast<uint16_t>(PollEventsOf(a_u32Wanted));
  epollevent.data.u32 = 0;
  bool bOk = a_iSocket < 0 || ::epoll_ctl(iEpoll, EPOLL_CTL_ADD, a_iSocket, &epollevent) == 0;
  for (int i = 0; bOk && i < a_iCount; ++i) {
    epollevent.events = EPOLLIN;
    epollevent.data.u32 = static_cast<uint32_t>(i + 1);
    // epoll refuses a number it already holds (EEXIST), so a descriptor listed twice, or equal to
    // the socket, fails here although poll would accept it.
    bOk = ::epoll_ctl(iEpoll, EPOLL_CTL_ADD, a_piFds[i], &epollevent) == 0;
  }
  if (!bOk) {
    SetLastErrorFromErrno();
    ::close(iEpoll);
    return false;
  }
  m_iEpoll = iEpoll;
  m_iSocket = a_iSocket;
  m_u32Wanted = a_u32Wanted;
  m_iCount = a_iCount;
  for (int i = 0; i < a_iCount; ++i) m_aiFds[i] = a_piFds[i];
  return true;
}

int SocketWaitSet::Wait(int a_iSocket, uint32_t a_u32Wanted, uint32_t* a_pu32Found, const int* a_piFds, int a_iCount,
                        int64_t a_i64TimeoutMs, int a_iFirst) {
  if (BadArguments(a_iCount, a_iFirst)) return -2;
  if (a_pu32Found) *a_pu32Found = 0;
  if (!Holds(a_iSocket, a_u32Wanted, a_piFds, a_iCount) && !Build(a_iSocket, a_u32Wanted, a_piFds, a_iCount)) {
    return -2;
  }
  const uint64_t u64Deadline = WaitDeadline(a_i64TimeoutMs);
  for (;;) {
    struct epoll_event aepollevent[kMaxFds + 1];
    // There is room for every registered descriptor, so one call brings all that are ready and
    // Decide can rank them.
    const int iRc = ::epoll_wait(m_iEpoll, aepollevent, kMaxFds + 1, WaitMsLeft(a_i64TimeoutMs, u64Deadline));
    if (iRc < 0) {
      if (errno == EINTR) continue;
      SetLastErrorFromErrno();
      return -2;
    }
    if (iRc == 0) return -1;
    // epoll lists only ready descriptors, in an order of its own. The stored index puts each back
    // in its slot: events for 2 and then 0 fill slots 2 and 0, and the socket still wins.
    short asRevents[kMaxFds + 1] = {};
    for (int i = 0; i < iRc; ++i) {
      const uint32_t u32Index = aepollevent[i].data.u32;
      if (u32Index <= static_cast<uint32_t>(a_iCount)) asRevents[u32Index] = static_cast<short>(aepollevent[i].events);
    }
    const int iAnswer = Decide(asRevents, a_iCount, a_iFirst, a_pu32Found);
    if (iAnswer != kKeepWaiting) return iAnswer;
  }
}

}  // namespace osp
