/*
 * Thin layer over pthread and the scheduler that keeps a thread as a plain number in Thread.
 * pthread calls return their error and do not set errno, so ThreadCreate and ThreadSetAffinity
 * copy that result into the last error, while cancel, join and detach pass it on. A thread from
 * ThreadCreate must be either joined or detached once for its resources to be released.
 */
#include "osp_pthread.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <type_traits>

#include "osp_lasterror.h"

namespace osp {

// ThreadCreate passes the address of ulHandle where pthread_create expects a pthread_t pointer,
// which needs exactly this type.
static_assert(std::is_same_v<pthread_t, unsigned long>, "a thread is kept as its pthread_t");

namespace {

pthread_t Native(Thread a_thread) { return static_cast<pthread_t>(a_thread.ulHandle); }

}  // namespace

bool ThreadCreate(Thread* a_pthread, void* (*a_pfnentry)(void*), void* a_pvArg) {
  // Stored before the new thread runs, as pthread_create does.
  const int iRc = ::pthread_create(&a_pthread->ulHandle, nullptr, a_pfnentry, a_pvArg);
  if (iRc != 0) {
    SetLastError(static_cast<uint32_t>(iRc));
    return false;
  }
  return true;
}

Thread ThreadSelf() { return Thread{static_cast<unsigned long>(::pthread_self())}; }

int ThreadCancel(Thread a_thread) { return ::pthread_cancel(Native(a_thread)); }

int ThreadJoin(Thread a_thread) { return ::pthread_join(Native(a_thread), nullptr); }

int ThreadDetach(Thread a_thread) { return ::pthread_detach(Native(a_thread)); }

void ThreadExit() { ::pthread_exit(nullptr); }

bool ThreadSetCancelable(bool a_bCancelable) {
  int iOld = PTHREAD_CANCEL_DISABLE;
  ::pthread_setcancelstate(a_bCancelable ? PTHREAD_CANCEL_ENABLE : PTHREAD_CANCEL_DISABLE, &iOld);
  return iOld == PTHREAD_CANCEL_ENABLE;
}

void ThreadYield() { ::sched_yield(); }

void ThreadSetName(Thread a_thread, const char* a_szName) {
  char szName[16];
  size_t size = a_szName ? std::strlen(a_szName) : 0;
  // pthread_setname_np refuses a name of more than 15 characters outright, so it is cut first.
  if (size > sizeof(szName) - 1) size = sizeof(szName) - 1;
  if (size) std::memcpy(szName, a_szName, size);
  szName[size] = 0;
  ::pthread_setname_np(Native(a_thread), szName);
}

int ProcessorCount() {
  const long l = ::sysconf(_SC_NPROCESSORS_ONLN);
  return l > 0 ? static_cast<int>(l) : 1;
}

uint64_t ProcessAffinityMask() {
  cpu_set_t cpuset;
  CPU_ZERO(&cpuset);
  // The call works on one thread; the process id is also the id of the main thread.
  if (::sched_getaffinity(::getpid(), sizeof(cpuset), &cpuset) != 0) return 0;
  uint64_t u64 = 0;
  for (int i = 0; i < 64; ++i) {
    if (CPU_ISSET(i, &cpuset)) u64 |= 1ull << i;
  }
  return u64;
}

uint64_t SystemAffinityMask() {
  const long l = ::sysconf(_SC_NPROCESSORS_CONF);
  if (l <= 0) return 1;
  // Shifting a 64-bit value by 64 is undefined, so a full mask is given directly. For 8 processors
  // the line below gives 0xFF.
  if (l >= 64) return ~0ull;
  return (1ull << l) - 1;
}

bool ThreadSetAffinity(Thread a_thread, uint64_t a_u64Mask) {
  cpu_set_t cpuset;
  CPU_ZERO(&cpuset);
  for (int i = 0; i < 64; ++i) {
    if (a_u64Mask & (1ull << i)) CPU_SET(i, &cpuset);
  }
  const int iRc = ::pthread_setaffinity_np(Native(a_thread), sizeof(cpuset), &cpuset);
  if (iRc != 0) {
    SetLastError(static_cast<uint32_t>(iRc));
    return false;
  }
  return true;
}

}  // namespace osp
