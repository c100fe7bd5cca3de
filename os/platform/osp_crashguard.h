// Crash guard: runs a procedure so that a processor fault (SIGSEGV, SIGBUS,
// SIGFPE, SIGILL, SIGABRT) or a C++ exception in it comes back to the caller as a
// report instead of ending the process. The handler only records the signal
// and jumps back; the caller logs afterwards. Guards nest; a fault outside
// any guard still ends the process the usual way.
#pragma once

#include <cstddef>
#include <type_traits>

namespace osp {

struct CrashReport {
  int iSignal;       // the fault's signal, 0 for a C++ exception
  void* pvAddress;   // the faulting address of a signal
  bool bException;   // a C++ exception was caught
  char szWhat[256];  // what() of a standard exception, else empty
};

typedef void (*CrashGuardProc)(void* a_pvArg);

// True when the procedure returned; false with the report filled when it
// crashed. A thread ending inside the procedure (pthread_exit, cancellation)
// passes through the guard untouched.
bool CrashGuardRun(CrashGuardProc a_pfnproc, void* a_pvArg, CrashReport* a_pcrashreport);

// A light guard for touching memory that another process may take away (a
// shared mapping whose file it shrinks: SIGBUS). It saves no signal mask and
// needs no alternate stack, so it costs next to nothing while nothing goes
// wrong; the procedure must not throw. True when the procedure returned;
// false with the signal in *a_piSignal when it faulted.
bool FaultGuardRun(CrashGuardProc a_pfnproc, void* a_pvArg, int* a_piSignal);

// Installs the process-wide handlers; the first guard does it anyway.
bool CrashGuardInstall();

// "SIGSEGV" and so on, "signal" for anything else.
const char* CrashSignalName(int a_iSignal);

// Runs any callable under the guard.
template <typename F>
bool CrashGuard(F&& a_f, CrashReport* a_pcrashreport) {
  return CrashGuardRun([](void* a_pv) { (*static_cast<F*>(a_pv))(); },
                       const_cast<void*>(static_cast<const void*>(&a_f)), a_pcrashreport);
}

// Runs any callable under the light guard.
template <typename F>
bool FaultGuard(F&& a_f, int* a_piSignal) {
  using Callable = std::remove_reference_t<F>;
  return FaultGuardRun([](void* a_pv) { (*static_cast<Callable*>(a_pv))(); },
                       const_cast<void*>(static_cast<const void*>(&a_f)), a_piSignal);
}

}  // namespace osp
