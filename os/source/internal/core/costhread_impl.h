// The thread object's state, shared by the public methods and OsThreadEntry.
#pragma once

#include <atomic>
#include <cstdint>

#include "internal/core/costhread_spawn.h"
#include "os_costhread.h"
#include "osp_event.h"
#include "osp_pthread.h"

class COsThreadImpl {
 public:
  // The thread part, in the design's order.
  void* m_pvArg = nullptr;
  OsThreadProc m_osthreadproc = nullptr;
  std::atomic<int32_t> m_i32State{3};
  std::atomic<int32_t> m_i32RunRequest{1};
  int32_t m_i32UserWord = 0;
  char m_szName[512] = {};
  uint64_t m_u64Affinity = 0;
  volatile uint32_t m_u32StopLock = 0;
  std::atomic<uint8_t> m_u8Started{0};
  char m_szArgumentsName[128] = {};
  char m_szArgumentsUnicodeName[128] = {};
  char m_szArgumentsB64Name[128] = {};
  osp::Thread m_thread{};
  std::atomic<bool> m_bThread{false};  // m_thread is ours to join
  std::atomic<uint64_t> m_u64ThreadId{0};
  osp::Event m_oseventThread;

  // Linux: a thread cannot be killed, only cancelled at a wait, so the object
  // may have to let a thread go and wait for it before it is used again.
  char m_szKernelName[16] = {};
  std::atomic<bool> m_bEnded{true};      // set as the thread's last touch of this object
  std::atomic<bool> m_bDetached{false};  // a thread we let go that may still run
  // Reported running; unlike the started flag no stop clears it, so a thread
  // that stops itself at once still counts as started.
  std::atomic<bool> m_bRan{false};

  // The child-process part.
  CosThreadSpawn m_spawn;

  EOSSTS Start(const char* a_szName, OsThreadProc a_osthreadproc, void* a_pvArg, COsThread* a_posthread);
  void Stop(bool a_bIgnoreOwnThread, int32_t a_i32TimeoutMs);
  bool IsOwnThread() const;
  // Ends this object's thread if there is one and releases it: asks it to
  // stop, waits up to the time-out setting the event every 10 ms, cancels it
  // when it is still there. False when it is still running (let go).
  bool EndThread(int32_t a_i32TimeoutMs);
  // Waits up to the time-out for a thread that was let go; true once no
  // thread of this object runs any more.
  bool WaitLetGo(int32_t a_i32TimeoutMs);
  // Releases what the thread part holds; false when a thread still runs and
  // the object must therefore be kept.
  bool Cleanup();
  // Back to stopped, ready for another start.
  void ResetStopped();
  // The end of COsThread::Exit on the object's own thread.
  [[noreturn]] void ExitOwnThread(const char* a_szName);
};

namespace costhread {

// Called on each new thread before it reports running (tests only).
void SetStartHook(void (*a_pfnhook)(COsThread* a_posthread));

}  // namespace costhread
