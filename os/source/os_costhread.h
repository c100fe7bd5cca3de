// Threads and child processes: the library's thread object, thread
// identity, child processes with piped standard streams and process queries.
//
// Every library thread runs its procedure through OsThreadEntry, which names
// the thread, applies the default processor affinity and catches a crash of
// the procedure. Stopping is cooperative: the owner sets the run request to 2
// and signals the thread's event; a thread that does not end within the
// owner's time-out is cancelled at its next wait.
#pragma once

#include <cstdint>

#include "os_cossts.h"

class COsThread;
class COsThreadImpl;

// Spawn flags: a bit set.
typedef int32_t OsSpawnFlags;
constexpr OsSpawnFlags OS_SPAWNFLAGS_NOWINDOW = 0x1;       // no meaning here
constexpr OsSpawnFlags OS_SPAWNFLAGS_NEWCONSOLE = 0x4;     // no meaning here
constexpr OsSpawnFlags OS_SPAWNFLAGS_NODESKTOP = 0x10;     // no meaning here
constexpr OsSpawnFlags OS_SPAWNFLAGS_NOQUOTES = 0x40;      // arguments go bare into the command line
constexpr OsSpawnFlags OS_SPAWNFLAGS_RETRY = 0x80;         // set by Spawn itself
constexpr OsSpawnFlags OS_SPAWNFLAGS_FROMSERVICE = 0x100;  // console user's session: not available
constexpr OsSpawnFlags OS_SPAWNFLAGS_NORETRY = 0x200;
constexpr OsSpawnFlags OS_SPAWNFLAGS_STDIO = 0x400;           // standard streams over pipes
constexpr OsSpawnFlags OS_SPAWNFLAGS_SESSION0 = 0x800;        // session 0 user: not available
constexpr OsSpawnFlags OS_SPAWNFLAGS_DETACHED = 0x1000;       // a session of its own
constexpr OsSpawnFlags OS_SPAWNFLAGS_SHOWNORMAL = 0x2000;     // no meaning here
constexpr OsSpawnFlags OS_SPAWNFLAGS_NOREDIRECTION = 0x4000;  // no meaning here

// The thread's procedure; its result is the thread's exit code.
typedef int32_t (*OsThreadProc)(COsThread* a_posthread);

class COsThread {
 public:
  COsThread();
  ~COsThread();
  COsThread(const COsThread&) = delete;
  COsThread& operator=(const COsThread&) = delete;

  // OS_STS_SUCCESS started, OS_STS_BADARG no procedure, OS_STS_FAIL
  // otherwise.
  EOSSTS Start(const char* a_szName, OsThreadProc a_osthreadproc, void* a_pvArg);
  EOSSTS Stop(bool a_bIgnoreOwnThread, int32_t a_i32TimeoutMs);
  // OS_STS_SUCCESS ended, OS_STS_TIMEOUT time-out; a negative time-out waits
  // without limit.
  EOSSTS WaitForEnd(int32_t a_i32TimeoutMs);
  // OS_STS_SUCCESS set (and reset again), OS_STS_TIMEOUT time-out,
  // OS_STS_FAIL failure; a negative time-out waits without limit. File and
  // line name the caller.
  EOSSTS WaitEvent(int32_t a_i32TimeoutMs, const char* a_szFile, int a_iLine);
  // 1 run, 2 stop; with the wake flag also sets the event, answering
  // OS_STS_FAIL on a stopped thread and OS_STS_BUSY when a stop is already
  // requested.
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

  // Child processes. Spawn takes the program, argument 0 (given, but not
  // passed: the child's argument 0 is the program) and at most 31 further
  // arguments, ending at NULL or an empty one. The arguments reach the child
  // as they are, never through a shell. OS_STS_SUCCESS started, OS_STS_FAIL
  // otherwise.
  EOSSTS Spawn(OsSpawnFlags a_osspawnflags, const char* a_szProgram, const char* a_szArg0, ...);
  // Writes to the child's standard input: OS_STS_SUCCESS written,
  // OS_STS_TIMEOUT time-out, OS_STS_PROCESSEXITED the child ended,
  // OS_STS_FAIL failure. A negative time-out waits without limit.
  EOSSTS Write(const void* a_pvData, uint32_t a_u32Size, uint32_t* a_pu32Written, int32_t a_i32TimeoutMs);
  // Raw output of one of the two output pipes: OS_STS_SUCCESS read,
  // OS_STS_CANCEL cancelled, OS_STS_PROCESSEXITED the child ended and all its
  // output has been read, OS_STS_TIMEOUT time-out, OS_STS_FAIL failure.
  EOSSTS Read(void* a_pvBuffer, uint32_t a_u32Size, uint32_t* a_pu32Read, int32_t a_i32TimeoutMs);
  // One whole line of one pipe with its '\n' (the last one of a pipe may have
  // none); as Read, and OS_STS_FAIL with the line kept when it does not fit.
  EOSSTS ReadLine(char* a_szBuffer, uint32_t a_u32Size, uint32_t* a_pu32Read, int32_t a_i32TimeoutMs);
  // Ends a waiting (or the next) Read or ReadLine with OS_STS_CANCEL.
  void Cancel();
  // Kills the child and waits for its end: OS_STS_SUCCESS ended (or no
  // child), OS_STS_TIMEOUT time-out.
  EOSSTS Kill(int32_t a_i32TimeoutMs);
  // Waits for the child's end: OS_STS_SUCCESS ended (or no child),
  // OS_STS_TIMEOUT time-out.
  EOSSTS WaitProcess(int32_t a_i32TimeoutMs);
  bool IsProcessAlive();
  // The child's pidfd while it runs, else 0.
  uint64_t GetProcess();
  // The child's exit code, or 128 + the signal that killed it.
  uint32_t GetExitCode();
  // Windows of this process: there are none here (NULL, 0).
  void* GetHwnd();
  EOSSTS SetModal(bool a_bModal);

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

// Process queries.
// Whether a program of one of the names ("a|b", up to 4) runs: OS_STS_SUCCESS
// found (the process ids in a_pu64Ids, at most a_i32Capacity), OS_STS_FAIL
// not found or failure.
EOSSTS FindProcessByName(const char* a_szName, bool a_bService, uint64_t* a_pu64Ids, int32_t a_i32Capacity,
                         const char* a_szAccount, bool a_bModuleMatch);
// Seconds since 1970 (UTC) when the process started (0 = this process); 0
// when it cannot be read.
uint64_t OsGetProcessStartTime(uint64_t a_u64ProcessId);
// 1 to 6; there are no integrity levels here: 2, as for an unreadable token.
int32_t OsGetIntegrityLevel();
bool OsIsElevated();
bool OsIsWow64();
// True while the descriptor is open and not readable (a pidfd: the process
// runs; an event: not set).
bool OsIsHandleAlive(int a_iHandle);
void OsProcessCleanup();
// Not available here: 1.
int32_t OsSuspendSystem(bool a_bHibernate, uint64_t a_u64WakeSeconds, uint32_t a_u32DelaySeconds);

// Runs a procedure so that a crash in it (a processor fault or a C++
// exception) comes back as false instead of ending the process, as every
// thread procedure is run. The host calls its driver's entry point this way.
typedef void (*OsCrashGuardProc)(void* a_pvArg);
bool OsThreadCallGuarded(OsCrashGuardProc a_pfnproc, void* a_pvArg);
template <typename F>
bool OsThreadCallGuarded(F&& a_f) {
  return OsThreadCallGuarded([](void* a_pv) { (*static_cast<F*>(a_pv))(); },
                             const_cast<void*>(static_cast<const void*>(&a_f)));
}
