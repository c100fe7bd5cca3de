/*
 * Builds events on eventfd counters and waits on descriptors with poll. An event is set while its
 * counter is above 0: Set writes to it, Reset reads it empty, and Wait polls and, for an
 * auto-reset event, reads to claim the wake-up. Wait and WaitReadable turn the time-out into a
 * deadline once, so interruptions and lost races do not start it afresh. The Event methods and
 * WaitReadable report failures through the last error, while Poll and PollOne return an errno
 * value.
 */
#include "osp_event.h"

#include <cerrno>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "osp_lasterror.h"
#include "osp_time.h"

namespace osp {

Event::~Event() { Close(); }

bool Event::Create(bool a_bManualReset, bool a_bInitialState) {
  Close();
  // Non-blocking, because Set and Reset read even when the counter is 0 and would hang otherwise.
  m_iFd = ::eventfd(a_bInitialState ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (m_iFd < 0) {
    SetLastErrorFromErrno();
    return false;
  }
  m_bManualReset = a_bManualReset;
  return true;
}

void Event::Close() {
  if (m_iFd >= 0) ::close(m_iFd);
  m_iFd = -1;
}

bool Event::Set() {
  if (m_iFd < 0) {
    SetLastError(EBADF);
    return false;
  }
  // The counter only ever holds 0 or 1: reading it first keeps a second set
  // from stacking up a second wake-up.
  uint64_t u64 = 0;
  while (::read(m_iFd, &u64, sizeof(u64)) < 0 && errno == EINTR) {}
  // The read may have left the old count here; the write must add exactly 1.
  u64 = 1;
  if (::write(m_iFd, &u64, sizeof(u64)) != static_cast<ssize_t>(sizeof(u64))) {
    SetLastErrorFromErrno();
    return false;
  }
  return true;
}

bool Event::Reset() {
  if (m_iFd < 0) {
    SetLastError(EBADF);
    return false;
  }
  uint64_t u64 = 0;
  while (::read(m_iFd, &u64, sizeof(u64)) < 0 && errno == EINTR) {}
  return true;
}

int Event::Wait(int64_t a_i64TimeoutMs) {
  if (m_iFd < 0) {
    SetLastError(EBADF);
    return 1;
  }
  const uint64_t u64Deadline = DeadlineNs(a_i64TimeoutMs);
  for (;;) {
    const int iReady = WaitReadable(&m_iFd, 1, PollMsLeft(u64Deadline));
    if (iReady == -1) return 5;
    if (iReady < 0) return 1;
    // The count stays unread, so other waiters see the event too.
    if (m_bManualReset) return 0;
    // Auto-reset: whoever takes the count owns the wake-up; another waiter
    // that lost the race waits again.
    uint64_t u64 = 0;
    // A read takes the whole count and leaves 0; EAGAIN means another waiter was first.
    if (::read(m_iFd, &u64, sizeof(u64)) == static_cast<ssize_t>(sizeof(u64))) return 0;
    if (errno != EAGAIN && errno != EINTR) {
      SetLastErrorFromErrno();
      return 1;
    }
  }
}

int WaitReadable(const int* a_piFds, int a_iCount, int64_t a_i64TimeoutMs) {
  struct pollfd apfd[16];
  if (a_iCount <= 0 || a_iCount > 16) {
    SetLastError(EINVAL);
    return -2;
  }
  for (int i = 0; i < a_iCount; ++i) {
    apfd[i].fd = a_piFds[i];
    apfd[i].events = POLLIN;
    apfd[i].revents = 0;
  }
  const uint64_t u64Deadline = DeadlineNs(a_i64TimeoutMs);
  for (;;) {
    int iTimeout = PollMsLeft(u64Deadline);
    const int iRc = ::poll(apfd, static_cast<nfds_t>(a_iCount), iTimeout);
    if (iRc < 0) {
      if (errno == EINTR) continue;
      SetLastErrorFromErrno();
      return -2;
    }
    if (iRc == 0) return -1;
    for (int i = 0; i < a_iCount; ++i) {
      // The lowest index wins when several are ready. Hang-up and error count as readable, as a
      // read would then not block either.
      if (apfd[i].revents & (POLLIN | POLLHUP | POLLERR)) return i;
      if (apfd[i].revents & POLLNVAL) {
        SetLastError(EBADF);
        return -2;
      }
    }
  }
}

int Poll(PollItem* a_pitems, int a_iCount, int a_iTimeoutMs, int* a_piCount) {
  struct pollfd apfd[16];
  *a_piCount = 0;
  // A count of 0 is accepted, unlike in WaitReadable, and just sleeps for the time-out.
  if (a_iCount < 0 || a_iCount > 16) return EINVAL;
  for (int i = 0; i < a_iCount; ++i) {
    apfd[i].fd = a_pitems[i].iFd;
    apfd[i].events = a_pitems[i].bWrite ? POLLOUT : POLLIN;
    apfd[i].revents = 0;
  }
  const int iRc = ::poll(apfd, static_cast<nfds_t>(a_iCount), a_iTimeoutMs);
  if (iRc < 0) return errno;
  for (int i = 0; i < a_iCount; ++i) {
    // A hang-up alone sets bEvent but not bReady.
    a_pitems[i].bReady = (apfd[i].revents & apfd[i].events) != 0;
    a_pitems[i].bEvent = apfd[i].revents != 0;
  }
  *a_piCount = iRc;
  return 0;
}

int PollOne(int a_iFd, int a_iTimeoutMs, bool* a_pbEvent) {
  PollItem pollitem = {a_iFd, false, false, false};
  int iCount = 0;
  int iErr;
  do {
    iErr = Poll(&pollitem, 1, a_iTimeoutMs, &iCount);
  } while (iErr == EINTR);
  *a_pbEvent = iErr == 0 && iCount > 0;
  return iErr;
}

}  // namespace osp
