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

}  // namespace osp
