/*
 * Runs a procedure on a thread of its own and takes that thread through start, stop, cancellation
 * and release. Start fills the shared COsThreadImpl fields, creates the thread on OsThreadEntry
 * and polls until the entry sets m_bRan; the entry runs the procedure under the crash guard and
 * marks m_bEnded when it leaves. Stop and WaitForEnd lead to EndThread, which wakes the thread,
 * then cancels it, then joins it or lets it go. Owner and thread talk through atomic flags and the
 * thread's event, and m_u32StopLock serialises the stops. After a procedure returns normally, Stop
 * or WaitForEnd must come before the next Start.
 */
#include "os_costhread.h"

#include <atomic>
#include <new>

#include "internal/core/cosimpl.h"
#include "internal/core/costhread_env.h"
#include "internal/core/costhread_impl.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cossync.h"
#include "os_costime.h"
#include "osp_crashguard.h"
#include "osp_lasterror.h"
#include "osp_pthread.h"
#include "osp_thread.h"
#include "osp_time.h"

namespace {

// Used twice in Start: for a thread let go earlier to end, and for the new thread to report that
// it runs.
constexpr int32_t kStartWaitMs = 5000;
// Given to EndThread where the caller passes no time-out of its own: before a restart, after a
// failed start and from WaitForEnd.
constexpr int32_t kStartStopMs = 70000;
constexpr int32_t kDestructorStopMs = 30000;
// Flags are polled, so a wait can notice a change, or its own time-out, up to about this much
// late.
constexpr int32_t kPollMs = 10;
// How long a cancelled thread gets to reach its next wait.
constexpr int32_t kCancelGraceMs = 2000;

// 0 means no default. Each thread reads it once in OsThreadEntry, so a change does not reach
// threads that are past that point.
std::atomic<uint64_t> s_u64DefaultAffinity{0};
// Called on the new thread before m_bRan is set, so Start does not return success until the hook
// has finished.
std::atomic<void (*)(COsThread*)> s_pfnStartHook{nullptr};

// Whole milliseconds, rounded down: 1999999 ns counts as 1 ms.
uint64_t ElapsedMs(uint64_t a_u64StartNs) { return (osp::MonotonicNs() - a_u64StartNs) / 1000000ull; }

// Waits until the flag is set or the time is up; true when it is set.
bool WaitFlag(const std::atomic<bool>& a_bFlag, int32_t a_i32TimeoutMs) {
  const uint64_t u64Start = osp::MonotonicNs();
  while (!a_bFlag.load()) {
    // A negative time-out waits without limit. With 0 the flag is tested once and the call returns
    // without sleeping.
    if (a_i32TimeoutMs >= 0 && ElapsedMs(u64Start) >= static_cast<uint64_t>(a_i32TimeoutMs)) return false;
    osp::SleepMs(kPollMs);
  }
  return true;
}

// The mask to use when none is given: the process's, else the system's.
uint64_t CurrentMask() {
  uint64_t u64Mask = osp::ProcessAffinityMask();
  if (u64Mask == 0) u64Mask = osp::SystemAffinityMask();
  return u64Mask;
}

// The processor has no "ideal processor" here, so only the mask is applied.
bool ApplyAffinity(osp::Thread a_thread, uint64_t a_u64Mask, EOSLOGFLAG a_eoslogflag) {
  if (!osp::ThreadSetAffinity(a_thread, a_u64Mask)) {
    OSLOG(a_eoslogflag, "SetThreadAffinityMask failed...%d", static_cast<int>(osp::GetLastError()));
    return false;
  }
  osp::ThreadYield();
  return true;
}

// Packs the procedure, its argument and its result behind the single void pointer that the crash
// guard hands on.
struct ProcCall {
  COsThread* posthread;
  OsThreadProc osthreadproc;
  int32_t i32Result;
};

// The result is written only when the procedure returns; after a crash i32Result keeps its initial
// value and the entry does not use it.
void RunProc(void* a_pv) {
  auto* pproccall = static_cast<ProcCall*>(a_pv);
  pproccall->i32Result = pproccall->osthreadproc(pproccall->posthread);
}

// The thread's last touch of its object.
struct EndMark {
  COsThreadImpl* posthreadimpl;
  // Runs when OsThreadEntry leaves its scope, after its last log line, so an owner that sees
  // m_bEnded knows the entry is finished with the object.
  ~EndMark() { posthreadimpl->m_bEnded.store(true); }
};

}  // namespace

namespace costhread {

void SetStartHook(void (*a_pfnhook)(COsThread*)) { s_pfnStartHook.store(a_pfnhook); }

}  // namespace costhread

// ---------------------------------------------------------------- impl

bool COsThreadImpl::IsOwnThread() const {
  // Id 0 stands for no thread: Start and ResetStopped store it, and the entry fills in the real id
  // before the hook and the procedure run.
  const uint64_t u64Id = m_u64ThreadId.load();
  return u64Id != 0 && u64Id == OsGetCurrentThreadId();
}

// Deals with a detached thread, which cannot be joined, so m_bEnded is the only sign of its end.
// True when there is none or it has ended; the mark is then cleared so that the object can be
// reused.
bool COsThreadImpl::WaitLetGo(int32_t a_i32TimeoutMs) {
  if (!m_bDetached.load()) return true;
  if (!WaitFlag(m_bEnded, a_i32TimeoutMs)) return false;
  m_bDetached.store(false);
  return true;
}

// Ends the joinable thread in stages: signal its event until the time-out, cancel it and wait
// kCancelGraceMs, then join it if it ended or detach it if not. False means a thread may still use
// the object, so callers must keep the event and the memory. The run request is left to the
// caller, which sets it to 2 first when the thread is to stop by itself.
bool COsThreadImpl::EndThread(int32_t a_i32TimeoutMs) {
  if (!m_bThread.load()) return WaitLetGo(0);
  if (!m_bEnded.load()) {
    m_oseventThread.Set();
    const uint64_t u64Start = osp::MonotonicNs();
    // A negative time-out counts as 0 here, unlike in WaitFlag: the thread gets one signal and, if
    // it has not ended, is cancelled at once.
    while (!m_bEnded.load() && ElapsedMs(u64Start) < static_cast<uint64_t>(a_i32TimeoutMs < 0 ? 0 : a_i32TimeoutMs)) {
      osp::SleepMs(kPollMs);
      // WaitEvent resets the event after each wake, so a thread that used up one signal and went
      // on to another wait needs a new one.
      m_oseventThread.Set();
    }
    if (!m_bEnded.load()) {
      OSLOG(OS_LOG_ERROR,
            "thr>>> something is wrong, a thread we asked to stop isn't terminating, so we're terminating it...<%s>",
            m_szName);
      osp::ThreadCancel(m_thread);
      WaitFlag(m_bEnded, kCancelGraceMs);
    }
  }
  // Cleared before the join or detach, so a later call does not touch the same thread handle a
  // second time.
  m_bThread.store(false);
  if (m_bEnded.load()) {
    osp::ThreadJoin(m_thread);
    return true;
  }
  // It never reached a wait: it ends on its own, and until then the object
  // keeps its event and is not started again.
  OSLOG(OS_LOG_ERROR, "thr>>> the thread did not end when cancelled, letting it go...<%s>", m_szName);
  osp::ThreadDetach(m_thread);
  m_bDetached.store(true);
  return false;
}

// Does not wait for the thread to stop by itself, since the destructor has already spent its
// time-out in Stop. The event is closed only once neither a joinable nor a detached thread is left
// to wait on it.
bool COsThreadImpl::Cleanup() {
  if (!EndThread(0)) return false;
  if (!WaitLetGo(0)) return false;
  m_oseventThread.Close();
  return true;
}

// Puts the object back to its startable values: state 3 is what Start demands, and id 0 makes
// IsOwnThread false. The name is emptied too, so a caller that still needs it must copy it first.
void COsThreadImpl::ResetStopped() {
  m_pvArg = nullptr;
  m_u64ThreadId.store(0);
  m_szName[0] = 0;
  m_i32RunRequest.store(1);
  m_i32State.store(3);
}

// Does not return. The name is a parameter because Stop calls this after ResetStopped has emptied
// m_szName.
void COsThreadImpl::ExitOwnThread(const char* a_szName) {
  costhread::EnvClear(m_szArgumentsName);
  costhread::EnvClear(m_szArgumentsUnicodeName);
  costhread::EnvClear(m_szArgumentsB64Name);
  OSTRACE(OS_LOG_LIFECYCLE, "thr>>> Exiting...<%s>", a_szName);
  m_i32State.store(3);
  osp::ThreadExit();
}

// Builds the dated name, refuses a missing procedure or a running object, gets rid of the previous
// thread, then creates the new one and waits for its report. Success means the procedure is about
// to run or has already run, not that it is still running.
EOSSTS COsThreadImpl::Start(const char* a_szName, OsThreadProc a_osthreadproc, void* a_pvArg, COsThread* a_posthread) {
  char szName[sizeof(m_szName)];
  szName[0] = 0;
  try {
    OsTimeRecord timerecord{};
    OsTimeGetLocal(&timerecord, 0, nullptr);
    const char* szCaller = (a_szName && a_szName[0]) ? a_szName : "(noname)";
    // The time prefix takes 16 characters, as in "07-14:05:09.042-", so the caller's part gets the
    // rest of the buffer with its terminating zero and the whole name fits exactly.
    char szCallerPart[sizeof(m_szName) - 16];
    if (SStrNcpy(szCallerPart, sizeof(szCallerPart), szCaller, sizeof(szCallerPart) - 1) != 0) szCallerPart[0] = 0;
    SStrPrintf(szName, sizeof(szName), "%02d-%02d:%02d:%02d.%03d-%s", timerecord.u16Day, timerecord.u16Hour,
               timerecord.u16Minute, timerecord.u16Second, timerecord.u16Millisecond, szCallerPart);

    if (a_osthreadproc == nullptr) {
      OSLOG(OS_LOG_ERROR, "thr>>> a_osthreadproc is NULL...<%s>", szName);
      return OS_STS_BADARG;
    }
    // State stays 1 after a procedure simply returns, so such an object is refused here until Stop
    // or WaitForEnd has reset it. After a crash the entry has already set 3.
    if (m_i32State.load() != 3) {
      OSLOG(OS_LOG_ALWAYS, "thr>>> you're already running this thread...<%s>", szName);
      return OS_STS_FAIL;
    }
    // The previous thread of this object must be gone before it is reused: a
    // thread that was let go gets its time to end first.
    if (!WaitLetGo(kStartWaitMs) || !EndThread(kStartStopMs)) {
      OSLOG(OS_LOG_ERROR, "thr>>> the previous thread of this object is still running...<%s>", szName);
      return OS_STS_FAIL;
    }

    OSTRACE(OS_LOG_LIFECYCLE, "thr>>> starting <%s>", szCaller);
    SStrCpy(m_szName, sizeof(m_szName), szName);
    if (SStrNcpy(m_szKernelName, sizeof(m_szKernelName), szCaller, sizeof(m_szKernelName) - 1) != 0) {
      m_szKernelName[0] = 0;
    }
    // The event must exist before the thread does, because WaitEvent fails at once without it.
    if (!m_oseventThread.Create(true, false)) {
      OSLOG(OS_LOG_ERROR, "thr>>> createEvent failed...<%s>", szName);
      m_szName[0] = 0;
      return OS_STS_FAIL;
    }

    // Everything the entry reads has to be in place before ThreadCreate; the new thread takes no
    // lock to read it.
    m_pvArg = a_pvArg;
    m_i32RunRequest.store(1);
    m_osthreadproc = a_osthreadproc;
    m_u8Started.store(0);
    m_bRan.store(false);
    m_u64ThreadId.store(0);
    m_bEnded.store(false);
    m_i32State.store(1);
    // Marked before the thread runs: a procedure that stops itself at once
    // must find its thread there to be let go and ended.
    m_bThread.store(true);
    if (!osp::ThreadCreate(&m_thread, OsThreadEntry, a_posthread)) {
      OSLOG(OS_LOG_ERROR, "thr>>> _beginthreadex failed...<%s>", szName);
      // Undoes the marks made above, so that the object counts as stopped with no thread and a
      // later Start is accepted.
      m_bThread.store(false);
      m_oseventThread.Close();
      m_bEnded.store(true);
      m_u64ThreadId.store(0);
      m_szName[0] = 0;
      m_i32State.store(3);
      return OS_STS_FAIL;
    }

    const uint64_t u64Start = osp::MonotonicNs();
    for (;;) {
      // Tested before the state on purpose: a very short procedure may already have stopped
      // itself, which sets state 3 and clears m_u8Started, but m_bRan stays set and the start
      // still counts as a success.
      if (m_bRan.load()) {
        const uint64_t u64Id = m_u64ThreadId.load();
        OSTRACE(OS_LOG_LIFECYCLE, "thr>>> id:%llu handle:%lu name:<%s>", static_cast<unsigned long long>(u64Id),
                m_thread.ulHandle, szName);
        return OS_STS_SUCCESS;
      }
      if (m_i32State.load() == 3) {
        OSLOG(OS_LOG_ERROR, "thr>>> pthread_create halted while starting...");
        break;
      }
      if (ElapsedMs(u64Start) >= static_cast<uint64_t>(kStartWaitMs)) {
        OSLOG(OS_LOG_ERROR, "thr>>> pthread_create failed...%d", kStartWaitMs);
        break;
      }
      osp::SleepMs(kPollMs);
    }
    // A stop keyed on the started flag would do nothing here and leave the
    // thread and its event behind: end the thread whatever it reported.
    OsSyncSpinLock(&m_u32StopLock);
    // The thread may merely be slow to start; with the request at 2 its procedure finds the stop
    // as soon as it looks.
    m_i32RunRequest.store(2);
    const bool bGone = EndThread(kStartStopMs);
    if (bGone) m_oseventThread.Close();
    m_u8Started.store(0);
    ResetStopped();
    OsSyncSpinUnlock(&m_u32StopLock);
    return OS_STS_FAIL;
  } catch (...) {
    OSLOG(OS_LOG_ERROR, "thr>>> exception thrown...<%s>", szName);
    m_szName[0] = 0;
    m_u64ThreadId.store(0);
    m_i32State.store(3);
    return OS_STS_FAIL;
  }
}

// Does its work once per start: the first caller clears m_u8Started under the lock and later
// callers find nothing to do. An owner ends the thread and waits for it; the thread itself can
// only detach and exit.
void COsThreadImpl::Stop(bool a_bIgnoreOwnThread, int32_t a_i32TimeoutMs) {
  const bool bOwn = IsOwnThread();
  // Checked before the lock: an owner stopping us holds it while it waits.
  if (bOwn && a_bIgnoreOwnThread) {
    if (m_u8Started.load()) {
      OSTRACE(OS_LOG_TRACE, "thr>>> ignoring request to stop ourselves (this is okay)...<%s>", m_szName);
    }
    return;
  }
  if (bOwn) {
    // Another thread is stopping us already; it waits for us to return.
    if (OsSyncSpinLockNoWait(&m_u32StopLock) != OS_STS_SUCCESS) return;
  } else {
    OsSyncSpinLock(&m_u32StopLock);
  }
  if (!m_u8Started.load()) {
    OsSyncSpinUnlock(&m_u32StopLock);
    return;
  }
  m_u8Started.store(0);
  OSTRACE(OS_LOG_TRACE, "thr>>> stopping...<%s>", m_szName);

  bool bExitSelf = false;
  char szName[sizeof(m_szName)];
  // Copied because ResetStopped empties m_szName before the final exit message is written.
  SStrCpy(szName, sizeof(szName), m_szName);
  // True only for a running thread that nobody has asked to stop yet. A thread that calls Stop on
  // itself after a request of 2 is therefore detached but not forced to exit, and returns to its
  // procedure.
  const bool bAsk = m_i32State.load() != 3 && m_i32RunRequest.load() != 2 && m_bThread.load();
  bool bGone = true;
  if (bOwn) {
    if (bAsk) {
      OSLOG(OS_LOG_ALWAYS, "thr>>> stop called from thread it's stopping (bad programmer)...<%s>", m_szName);
      bExitSelf = true;
    }
    // A thread cannot join itself: let it go; the next start waits for its end.
    if (m_bThread.load()) {
      m_bThread.store(false);
      m_bDetached.store(true);
      osp::ThreadDetach(osp::ThreadSelf());
    }
  } else {
    if (bAsk) m_i32RunRequest.store(2);
    // Also when a stop was requested earlier: the object is released only
    // once its thread no longer uses it.
    bGone = EndThread(a_i32TimeoutMs);
    if (bGone) m_oseventThread.Close();
  }
  ResetStopped();
  // Released before ExitOwnThread, which does not return; otherwise the lock would stay held and
  // the next stop from another thread would spin for good.
  OsSyncSpinUnlock(&m_u32StopLock);
  if (bExitSelf) ExitOwnThread(szName);
}

// ---------------------------------------------------------------- entry

void* OsThreadEntry(void* a_pvArg) {
  // Cancellation only ever lands in WaitEvent, never inside a lock of ours.
  osp::ThreadSetCancelable(false);
  OSTRACE(OS_LOG_TRACE, "thr>>> new thread starting...");
  if (a_pvArg == nullptr) {
    OSLOG(OS_LOG_ERROR, "a_pvArg is NULL...");
    return nullptr;
  }
  COsThread* posthread = static_cast<COsThread*>(a_pvArg);
  COsThreadImpl* p = posthread->m_posthreadimpl;
  EndMark endmark{p};

  const uint64_t u64Id = OsGetCurrentThreadId();
  const auto ullPid = static_cast<unsigned long long>(OsGetCurrentProcessId());
  const auto ullTid = static_cast<unsigned long long>(u64Id);
  // Process and thread id in hexadecimal keep the names of different threads apart: process 4660
  // and thread 4661 give the ending _1234_1235. ExitOwnThread clears the variables of these names.
  SStrPrintf(p->m_szArgumentsName, sizeof(p->m_szArgumentsName), "QXR_OSSERVICESARGUMENTS_%llx_%llx", ullPid, ullTid);
  SStrPrintf(p->m_szArgumentsUnicodeName, sizeof(p->m_szArgumentsUnicodeName),
             "QXR_OSSERVICESARGUMENTSUNICODE_%llx_%llx", ullPid, ullTid);
  SStrPrintf(p->m_szArgumentsB64Name, sizeof(p->m_szArgumentsB64Name), "QXR_OSSERVICESARGUMENTSB64_%llx_%llx", ullPid,
             ullTid);
  osp::ThreadSetName(osp::ThreadSelf(), p->m_szKernelName);
  p->m_u64ThreadId.store(u64Id);

  if (auto pfnhook = s_pfnStartHook.load()) pfnhook(posthread);

  const uint64_t u64Default = s_u64DefaultAffinity.load();
  if (u64Default != 0 && osp::ProcessorCount() > 1) {
    // The default can only narrow the thread's own mask: 0xF with a default of 0x3C gives 0xC.
    // With no processor in common, as for 0x3 and 0xC, the thread keeps the mask it has.
    const uint64_t u64Mask = posthread->GetAffinity() & u64Default;
    if (u64Mask != 0 && ApplyAffinity(osp::ThreadSelf(), u64Mask, OS_LOG_ALWAYS)) p->m_u64Affinity = u64Mask;
  }

  // Set before m_bRan, since Start returns on m_bRan and a Stop right after it must already find
  // the started flag.
  p->m_u8Started.store(1);
  p->m_bRan.store(true);
  // Errors left by the naming and affinity calls above are not to be seen by the procedure.
  osp::SetLastError(0);

  ProcCall proccall{posthread, p->m_osthreadproc, 0};
  osp::CrashReport crashreport;
  if (!osp::CrashGuardRun(RunProc, &proccall, &crashreport)) {
    if (crashreport.bException) {
      OSLOG(OS_LOG_ALWAYS, "thr>>> thread crash detected...<%s> exception <%s>", p->m_szName, crashreport.szWhat);
    } else {
      OSLOG(OS_LOG_ALWAYS, "thr>>> thread crash detected...<%s> signal %d %s at %p", p->m_szName, crashreport.iSignal,
            osp::CrashSignalName(crashreport.iSignal), crashreport.pvAddress);
    }
    // Only the crash path sets 3 here. WaitForEnd then succeeds at once, while the join is left to
    // the next Stop, Start or the destructor.
    p->m_i32State.store(3);
    return nullptr;
  }
  // Widened through intptr_t so that a negative result keeps its sign in the pointer.
  return reinterpret_cast<void*>(static_cast<intptr_t>(proccall.i32Result));
}

// ---------------------------------------------------------------- COsThread

COsThread::COsThread() { m_posthreadimpl = cosimpl::New<COsThreadImpl>(__FILE__, __LINE__, "COsThreadImpl"); }

// Stops the thread first and frees the implementation only when Cleanup confirms that no thread is
// left; otherwise the implementation is deliberately leaked.
COsThread::~COsThread() {
  COsThreadImpl* p = m_posthreadimpl;
  if (p == nullptr) return;
  p->Stop(false, kDestructorStopMs);
  if (!p->Cleanup()) {
    // Freeing it would pull the object from under a running thread.
    OSLOG(OS_LOG_ERROR, "thr>>> the thread is still running, keeping its object...<%s>", p->m_szKernelName);
    m_posthreadimpl = nullptr;
    return;
  }
  costhread::SpawnCleanup(&p->m_spawn);
  cosimpl::Delete(m_posthreadimpl, __FILE__, __LINE__);
}

EOSSTS COsThread::Start(const char* a_szName, OsThreadProc a_osthreadproc, void* a_pvArg) {
  COsThreadImpl* p = m_posthreadimpl;
  COSIMPL_OR_RETURN(p, OS_LOG_ERROR, "m_posthreadimpl is null...", OS_STS_FAIL);
  return p->Start(a_szName, a_osthreadproc, a_pvArg, this);
}

// Answers success even if the thread had to be let go; IsRunning still gives 2 in that case.
EOSSTS COsThread::Stop(bool a_bIgnoreOwnThread, int32_t a_i32TimeoutMs) {
  COsThreadImpl* p = m_posthreadimpl;
  COSIMPL_OR_RETURN(p, OS_LOG_ERROR, "m_posthreadimpl is null...", OS_STS_SUCCESS);
  p->Stop(a_bIgnoreOwnThread, a_i32TimeoutMs);
  return OS_STS_SUCCESS;
}

// Polls for the end without asking the thread to stop. Success also covers an object that holds no
// joinable thread, which includes one whose thread was let go.
EOSSTS COsThread::WaitForEnd(int32_t a_i32TimeoutMs) {
  COsThreadImpl* p = m_posthreadimpl;
  COSIMPL_OR_RETURN(p, OS_LOG_ERROR, "m_posthreadimpl is null...", OS_STS_FAIL);
  if (!p->m_bThread.load()) return OS_STS_SUCCESS;
  // A negative time-out becomes 999999999 ms, a little over 11 days.
  const uint64_t u64Limit = a_i32TimeoutMs < 0 ? 999999999ull : static_cast<uint64_t>(a_i32TimeoutMs);
  const uint64_t u64Start = osp::MonotonicNs();
  for (;;) {
    if (p->m_i32State.load() == 3) return OS_STS_SUCCESS;
    if (p->m_bEnded.load()) {
      // The thread has already ended, so this does not wait for it: it joins it, closes the event
      // and resets the object for the next Start.
      p->Stop(false, kStartStopMs);
      return OS_STS_SUCCESS;
    }
    if (ElapsedMs(u64Start) >= u64Limit) return OS_STS_TIMEOUT;
    osp::SleepMs(kPollMs);
  }
}

EOSSTS COsThread::WaitEvent(int32_t a_i32TimeoutMs, const char* a_szFile, int a_iLine) {
  COsThreadImpl* p = m_posthreadimpl;
  COSIMPL_OR_RETURN(p, OS_LOG_ERROR, "m_posthreadimpl is null...", OS_STS_FAIL);
  const char* szFile = a_szFile ? a_szFile : __FILE__;
  if (!p->m_oseventThread.IsCreated()) {
    if (g_poslog) g_poslog->Print(szFile, a_iLine, OS_LOG_ERROR, "thr>>> pod.m_hEvent is NULL...");
    return OS_STS_FAIL;
  }
  // The one place a stuck thread can be cancelled.
  const bool bWasCancelable = osp::ThreadSetCancelable(true);
  const int iWait = p->m_oseventThread.Wait(a_i32TimeoutMs);
  // Puts back the setting found on entry, so that the procedure's code outside this wait cannot be
  // cancelled.
  osp::ThreadSetCancelable(bWasCancelable);
  switch (iWait) {
    // Reset by the waiter, so a signal is used up by the wait it ends and the next wait blocks
    // until a new one.
    case 0: p->m_oseventThread.Reset(); return OS_STS_SUCCESS;
    case 5: return OS_STS_TIMEOUT;
    default:
      if (g_poslog) {
        g_poslog->Print(szFile, a_iLine, OS_LOG_ERROR,
                        "thr>>> unexpected status, assuming the thread is dead...%d <%s>", iWait, p->m_szName);
      }
      return OS_STS_FAIL;
  }
}

// Without the wake flag the value is stored whatever the state, and a waiting thread notices it
// only after its wait ends. With the flag, a stopped thread or a pending stop is refused, so a
// wake cannot overwrite a request of 2 it has seen.
EOSSTS COsThread::SetRunRequest(int32_t a_i32RunRequest, bool a_bWake) {
  COsThreadImpl* p = m_posthreadimpl;
  COSIMPL_OR_RETURN(p, OS_LOG_ERROR, "m_posthreadimpl is null...", OS_STS_FAIL);
  if (a_bWake) {
    if (p->m_i32State.load() == 3) return OS_STS_FAIL;
    if (p->m_i32RunRequest.load() == 2) return OS_STS_BUSY;
  }
  p->m_i32RunRequest.store(a_i32RunRequest);
  if (a_bWake) p->m_oseventThread.Set();
  return OS_STS_SUCCESS;
}

void COsThread::SignalEvent(bool a_bSet) {
  COsThreadImpl* p = m_posthreadimpl;
  COSIMPL_OR_RETURN(p, OS_LOG_ERROR, "m_posthreadimpl is null...");
  if (a_bSet) {
    p->m_oseventThread.Set();
  } else {
    p->m_oseventThread.Reset();
  }
}

int32_t COsThread::GetRunRequest() {
  COsThreadImpl* p = m_posthreadimpl;
  COSIMPL_OR_RETURN(p, OS_LOG_ERROR, "m_posthreadimpl is null...", 1);
  return p->m_i32RunRequest.load();
}

int32_t COsThread::GetState() {
  COsThreadImpl* p = m_posthreadimpl;
  COSIMPL_OR_RETURN(p, OS_LOG_ERROR, "m_posthreadimpl is null...", 3);
  return p->m_i32State.load() == 1 ? 1 : 3;
}

// Looks at the thread itself, not at the state: after a stop that had to let the thread go,
// GetState gives 3 while this still gives 2 until m_bEnded is set.
int32_t COsThread::IsRunning() {
  COsThreadImpl* p = m_posthreadimpl;
  COSIMPL_OR_RETURN(p, OS_LOG_ERROR, "m_posthreadimpl is null...", 1);
  return ((p->m_bThread.load() || p->m_bDetached.load()) && !p->m_bEnded.load()) ? 2 : 1;
}

// NULL again once the object has been stopped, because ResetStopped clears it.
void* COsThread::GetArg() {
  COsThreadImpl* p = m_posthreadimpl;
  COSIMPL_OR_RETURN(p, OS_LOG_ERROR, "m_posthreadimpl is null...", nullptr);
  return p->m_pvArg;
}

uint64_t COsThread::GetThreadId() {
  COsThreadImpl* p = m_posthreadimpl;
  COSIMPL_OR_RETURN(p, OS_LOG_ERROR, "m_posthreadimpl is null...", 0);
  return p->m_u64ThreadId.load();
}

int32_t COsThread::GetUserWord() {
  COsThreadImpl* p = m_posthreadimpl;
  COSIMPL_OR_RETURN(p, OS_LOG_ERROR, "m_posthreadimpl is null...", 0);
  return p->m_i32UserWord;
}

int32_t COsThread::SetUserWord(int32_t a_i32UserWord) {
  COsThreadImpl* p = m_posthreadimpl;
  COSIMPL_OR_RETURN(p, OS_LOG_ERROR, "m_posthreadimpl is null...", 0);
  p->m_i32UserWord = a_i32UserWord;
  return a_i32UserWord;
}

// With one processor the mask is 1. Otherwise the current mask is read on first use and kept, so
// later changes to the process's mask do not show here.
uint64_t COsThread::GetAffinity() {
  COsThreadImpl* p = m_posthreadimpl;
  COSIMPL_OR_RETURN(p, OS_LOG_ALWAYS, "m_posthreadimpl is null...", 0);
  if (osp::ProcessorCount() <= 1) return 1;
  if (p->m_u64Affinity == 0) p->m_u64Affinity = CurrentMask();
  return p->m_u64Affinity;
}

int32_t COsThread::SetAffinity(uint64_t a_u64Mask) {
  COsThreadImpl* p = m_posthreadimpl;
  COSIMPL_OR_RETURN(p, OS_LOG_ALWAYS, "m_posthreadimpl is null...", 1);
  if (osp::ProcessorCount() <= 1) return 0;
  const uint64_t u64Mask = a_u64Mask ? a_u64Mask : GetAffinity();
  // The handle is usable only between creation and the end of the thread, so a mask cannot be set
  // ahead of Start; the default affinity serves for that.
  if (!p->m_bThread.load() || p->m_bEnded.load()) {
    OSLOG(OS_LOG_ALWAYS, "SetThreadAffinityMask failed...%d", 3);  // no such thread (ESRCH)
    return 1;
  }
  if (!ApplyAffinity(p->m_thread, u64Mask, OS_LOG_ALWAYS)) return 1;
  // Stored only after the system took the mask, so GetAffinity does not report one that was
  // refused.
  p->m_u64Affinity = u64Mask;
  return 0;
}

// Called from another thread it logs and returns; called from the object's own thread it does not
// return.
void COsThread::Exit() {
  COsThreadImpl* p = m_posthreadimpl;
  COSIMPL_OR_RETURN(p, OS_LOG_ERROR, "m_posthreadimpl is null...");
  if (!p->IsOwnThread()) {
    OSLOG(OS_LOG_ERROR, "thr>>> bad exit attempt...<%s> %u %llu", p->m_szName,
          static_cast<unsigned>(OsGetCurrentThreadId()), static_cast<unsigned long long>(p->m_u64ThreadId.load()));
    return;
  }
  p->ExitOwnThread(p->m_szName);
}

// ---------------------------------------------------------------- free functions

void OsThreadSetDefaultAffinity(uint64_t a_u64Mask) { s_u64DefaultAffinity.store(a_u64Mask); }

// A mask of 0 clears the default for later threads, yet still binds the calling thread to the
// current mask. With a single processor only the default is stored.
int32_t OsThreadSetProcessAffinity(uint64_t a_u64Mask) {
  OsThreadSetDefaultAffinity(a_u64Mask);
  if (osp::ProcessorCount() <= 1) return 0;
  const uint64_t u64Mask = a_u64Mask ? a_u64Mask : CurrentMask();
  return ApplyAffinity(osp::ThreadSelf(), u64Mask, OS_LOG_ALWAYS) ? 0 : 1;
}

uint64_t OsGetCurrentThreadId() { return osp::GetCurrentThreadId(); }

bool OsIsThreadAlive(uint64_t a_u64ThreadId) { return osp::IsThreadAlive(a_u64ThreadId); }

uint64_t OsGetCurrentProcessId() { return osp::GetCurrentProcessId(); }

// The details of a crash are dropped; the caller learns only whether the procedure came to its
// end.
bool OsThreadCallGuarded(OsCrashGuardProc a_pfnproc, void* a_pvArg) {
  osp::CrashReport crashreport;
  return osp::CrashGuardRun(a_pfnproc, a_pvArg, &crashreport);
}
