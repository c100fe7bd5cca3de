// Threads: the library's thread object and thread identity.
//
// Every library thread runs its procedure through OsThreadEntry, which names
// the thread, applies the default processor affinity and catches a crash of
// the procedure. Stopping is cooperative: the owner sets the run request to 2
// and signals the thread's event; a thread that does not end within the
// owner's time-out is cancelled at its next wait.
#pragma once

#include <cstdint>

#include "os_cosstring.h"

class COsThread;
class COsThreadImpl;

// The thread's procedure; its result is the thread's exit code.
typedef int32_t (*OsThreadProc)(COsThread* a_posthread);

class COsThread {
 public:
  COsThread();
  ~COsThread();
  COsThread(const COsThread&) = delete;
  COsThread& operator=(const COsThread&) = delete;

  // 0 started, 3 no procedure, 1 otherwise.
  EOSSTS Start(const char* a_szName, OsThreadProc a_osthreadproc, void* a_pvArg);
  EOSSTS Stop(bool a_bIgnoreOwnThread, int32_t a_i32TimeoutMs);
  // 0 ended, 5 time-out; a negative time-out waits without limit.
  EOSSTS WaitForEnd(int32_t a_i32TimeoutMs);
  // 0 set (and reset again), 5 time-out, 1 failure; a negative time-out
  // waits without limit. File and line name the caller.
  EOSSTS WaitEvent(int32_t a_i32TimeoutMs, const char* a_szFile, int a_iLine);
  // 1 run, 2 stop; with the wake flag also sets the event, answering 1 on a
  // stopped thread and 4 when a stop is already requested.
  EOSSTS SetRunRequest(int32_t a_i32RunRequest, bool a_bWake);
  void SignalEvent(bool a_bSet);
  int32_t GetRunRequest();
  // 1 running, 3 stopped.
  int32_t GetState();
  // 2 while the thread has not ended, else 1.
  int32_t IsRunning();
  void* GetArg();
  uint64_t GetThreadId();
  int32_t GetUserWord();
  int32_t SetUserWord(int32_t a_i32UserWord);
  uint64_t GetAffinity();
  // 0 = the current mask; 0 done, 1 refused.
  int32_t SetAffinity(uint64_t a_u64Mask);
  // Ends the calling thread when it is this object's thread.
  void Exit();

 private:
  friend void* OsThreadEntry(void* a_pvArg);
  COsThreadImpl* m_posthreadimpl;
};

// The entry procedure of every library thread; its argument is the owning
// COsThread.
void* OsThreadEntry(void* a_pvArg);

// The processor mask applied to every thread started after it is set (0 none).
void OsThreadSetDefaultAffinity(uint64_t a_u64Mask);
// Stores the default affinity and binds the calling thread to it; 0 or 1.
int32_t OsThreadSetProcessAffinity(uint64_t a_u64Mask);

uint64_t OsGetCurrentThreadId();
// True when a thread of that id still exists in this process.
bool OsIsThreadAlive(uint64_t a_u64ThreadId);
uint64_t OsGetCurrentProcessId();
