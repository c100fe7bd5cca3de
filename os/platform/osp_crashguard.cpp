#include "osp_crashguard.h"

#include <cxxabi.h>
#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>

namespace osp {

namespace {

// abort() is caught too: a library that gives up must not take its host along.
constexpr int kaiSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr int kiSignalCount = sizeof(kaiSignals) / sizeof(kaiSignals[0]);

struct sigaction s_asigactionOld[kiSignalCount];
pthread_once_t s_onceInstall = PTHREAD_ONCE_INIT;
bool s_bInstalled = false;

// One per active guard on a thread, innermost first.
struct GuardFrame {
  sigjmp_buf jmpbuf;
  GuardFrame* pguardframePrev;
  volatile int iSignal;
  void* volatile pvAddress;
  // The signal mask the guarded code ran with when it faulted, put back
  // after the jump; saving the mask at every guard would cost a call.
  sigset_t sigsetAtFault;
};

thread_local GuardFrame* t_pguardframe = nullptr;

// The thread's alternate signal stack, so that a stack overflow can still be
// caught; freed when the thread ends.
struct AltStack {
  void* pvStack = nullptr;
  size_t sizeStack = 0;
  ~AltStack() {
    if (pvStack == nullptr) return;
    stack_t ss{};
    ss.ss_flags = SS_DISABLE;
    ::sigaltstack(&ss, nullptr);
    ::munmap(pvStack, sizeStack);
  }
};

thread_local AltStack t_altstack;

int SlotOf(int a_iSignal) {
  for (int i = 0; i < kiSignalCount; ++i) {
    if (kaiSignals[i] == a_iSignal) return i;
  }
  return -1;
}

void Handler(int a_iSignal, siginfo_t* a_psiginfo, void* a_pvContext) {
  GuardFrame* pguardframe = t_pguardframe;
  if (pguardframe != nullptr) {
    pguardframe->iSignal = a_iSignal;
    pguardframe->pvAddress = a_psiginfo ? a_psiginfo->si_addr : nullptr;
    pguardframe->sigsetAtFault = static_cast<ucontext_t*>(a_pvContext)->uc_sigmask;
    siglongjmp(pguardframe->jmpbuf, 1);
  }
  // Not ours: put back what was there before (the default, normally) and let
  // the fault happen again, so the process ends as it would without us.
  const int iSlot = SlotOf(a_iSignal);
  struct sigaction sa {};
  if (iSlot >= 0) sa = s_asigactionOld[iSlot];
  if (iSlot < 0 || sa.sa_handler == SIG_IGN) {
    sa = {};
    sa.sa_handler = SIG_DFL;
  }
  ::sigaction(a_iSignal, &sa, nullptr);
  // A sent signal does not repeat by itself; a real fault re-executes.
  if (a_psiginfo == nullptr || a_psiginfo->si_code <= 0) ::raise(a_iSignal);
}

void InstallOnce() {
  struct sigaction sa {};
  sa.sa_sigaction = Handler;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  bool bOk = true;
  for (int i = 0; i < kiSignalCount; ++i) {
    if (::sigaction(kaiSignals[i], &sa, &s_asigactionOld[i]) != 0) bOk = false;
  }
  s_bInstalled = bOk;
}

void EnsureAltStack() {
  if (t_altstack.pvStack != nullptr) return;
  stack_t ssOld{};
  if (::sigaltstack(nullptr, &ssOld) == 0 && (ssOld.ss_flags & SS_DISABLE) == 0) return;  // one is there
  long lMin = ::sysconf(_SC_SIGSTKSZ);
  size_t sizeStack = 64 * 1024;
  if (lMin > 0 && static_cast<size_t>(lMin) * 4 > sizeStack) sizeStack = static_cast<size_t>(lMin) * 4;
  void* pv = ::mmap(nullptr, sizeStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (pv == MAP_FAILED) return;  // guards still work, only overflows go uncaught
  stack_t ss{};
  ss.ss_sp = pv;
  ss.ss_size = sizeStack;
  ss.ss_flags = 0;
  if (::sigaltstack(&ss, nullptr) != 0) {
    ::munmap(pv, sizeStack);
    return;
  }
  t_altstack.pvStack = pv;
  t_altstack.sizeStack = sizeStack;
}

// A fresh frame above the thread's current guards; its jump point is set by the caller.
void InitFrame(GuardFrame* a_pguardframe) {
  a_pguardframe->pguardframePrev = t_pguardframe;
  a_pguardframe->iSignal = 0;
  a_pguardframe->pvAddress = nullptr;
}

struct FramePop {
  GuardFrame* pguardframe;
  ~FramePop() { t_pguardframe = pguardframe->pguardframePrev; }
};

void CopyWhat(char* a_szDst, size_t a_sizeDst, const char* a_szSrc) {
  size_t size = a_szSrc ? std::strlen(a_szSrc) : 0;
  if (size >= a_sizeDst) size = a_sizeDst - 1;
  if (size) std::memcpy(a_szDst, a_szSrc, size);
  a_szDst[size] = 0;
}

// Kept out of line so that nothing with a destructor lives in the frame that
// sigsetjmp returns to. The thread-ending unwind carries no object, so the
// null-reference check must stay off for its catch.
__attribute__((noinline, no_sanitize("null"))) bool RunProtected(GuardFrame* a_pguardframe, CrashGuardProc a_pfnproc,
                                                                 void* a_pvArg, CrashReport* a_pcrashreport) {
  FramePop framepop{a_pguardframe};
  try {
    a_pfnproc(a_pvArg);
    return true;
  } catch (abi::__forced_unwind&) {
    throw;  // the thread is ending: let it
  } catch (const std::exception& e) {
    a_pcrashreport->bException = true;
    CopyWhat(a_pcrashreport->szWhat, sizeof(a_pcrashreport->szWhat), e.what());
  } catch (...) {
    a_pcrashreport->bException = true;
  }
  return false;
}

}  // namespace

bool CrashGuardInstall() {
  ::pthread_once(&s_onceInstall, InstallOnce);
  return s_bInstalled;
}

bool CrashGuardRun(CrashGuardProc a_pfnproc, void* a_pvArg, CrashReport* a_pcrashreport) {
  CrashReport crashreportLocal;
  // volatile: read again after the jump back.
  CrashReport* volatile pcrashreport = a_pcrashreport ? a_pcrashreport : &crashreportLocal;
  a_pcrashreport = nullptr;
  std::memset(pcrashreport, 0, sizeof(CrashReport));
  const int iErrno = errno;
  CrashGuardInstall();
  EnsureAltStack();
  errno = iErrno;

  GuardFrame guardframe;
  InitFrame(&guardframe);
  if (sigsetjmp(guardframe.jmpbuf, 0) != 0) {
    t_pguardframe = guardframe.pguardframePrev;
    // The handler's own mask (the caught signal blocked) would stay on.
    ::pthread_sigmask(SIG_SETMASK, &guardframe.sigsetAtFault, nullptr);
    pcrashreport->iSignal = guardframe.iSignal;
    pcrashreport->pvAddress = guardframe.pvAddress;
    return false;
  }
  t_pguardframe = &guardframe;
  return RunProtected(&guardframe, a_pfnproc, a_pvArg, pcrashreport);
}

bool FaultGuardRun(CrashGuardProc a_pfnproc, void* a_pvArg, int* a_piSignal) {
  *a_piSignal = 0;
  CrashGuardInstall();
  GuardFrame guardframe;
  InitFrame(&guardframe);
  if (sigsetjmp(guardframe.jmpbuf, 0) != 0) {
    t_pguardframe = guardframe.pguardframePrev;
    *a_piSignal = guardframe.iSignal;
    ::pthread_sigmask(SIG_SETMASK, &guardframe.sigsetAtFault, nullptr);
    return false;
  }
  t_pguardframe = &guardframe;
  a_pfnproc(a_pvArg);
  t_pguardframe = guardframe.pguardframePrev;
  return true;
}

const char* CrashSignalName(int a_iSignal) {
  switch (a_iSignal) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
  }
}

}  // namespace osp
