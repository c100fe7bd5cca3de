// Unnamed events over eventfd: every waitable is a file descriptor, so one
// poll can cover an event together with sockets, pipes and process exits.
#pragma once

#include <cstdint>

namespace osp {

class Event {
 public:
  Event() = default;
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Manual-reset events stay set until reset; auto-reset ones wake one waiter.
  bool Create(bool a_bManualReset, bool a_bInitialState);
  void Close();
  bool IsCreated() const { return m_iFd >= 0; }
  bool Set();
  bool Reset();
  // 0 set (an auto-reset event is then clear again), 5 time-out, 1 failure;
  // a negative time-out waits without limit.
  int Wait(int64_t a_i64TimeoutMs);
  // Readable while the event is set.
  int Fd() const { return m_iFd; }
  bool IsManualReset() const { return m_bManualReset; }

 private:
  int m_iFd = -1;
  bool m_bManualReset = false;
};

// Waits until one of the descriptors is readable: its index, -1 on time-out,
// -2 on failure. A negative time-out waits without limit. Interrupted waits
// go on with the time that is left.
int WaitReadable(const int* a_piFds, int a_iCount, int64_t a_i64TimeoutMs);

// One descriptor of a Poll call.
struct PollItem {
  int iFd;
  bool bWrite;  // waits to write rather than to read
  bool bReady;  // answered: readable (writable with bWrite)
  bool bEvent;  // answered: anything happened, hang-up, error and a bad descriptor included
};

// One poll over the items, at most 16: 0 with the count of items that had
// an event, or an errno value. EINTR is answered too, so that the caller
// decides how much time is left.
int Poll(PollItem* a_pitems, int a_iCount, int a_iTimeoutMs, int* a_piCount);

// Polls one descriptor for reading, going on through interruptions (each
// time with the whole time-out): 0 with *a_pbEvent telling whether anything
// happened to it, or an errno value.
int PollOne(int a_iFd, int a_iTimeoutMs, bool* a_pbEvent);

}  // namespace osp
