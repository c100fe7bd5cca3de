#include "osp_pthread.h"

#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "osp_lasterror.h"

namespace osp {

bool ThreadCreate(pthread_t* a_ppthread, void* (*a_pfnentry)(void*), void* a_pvArg) {
  const int iRc = ::pthread_create(a_ppthread, nullptr, a_pfnentry, a_pvArg);
  if (iRc != 0) {
    SetLastError(static_cast<uint32_t>(iRc));
    return false;
  }
  return true;
}

void ThreadSetName(pthread_t a_pthread, const char* a_szName) {
  char szName[16];
  size_t size = a_szName ? std::strlen(a_szName) : 0;
  if (size > sizeof(szName) - 1) size = sizeof(szName) - 1;
  if (size) std::memcpy(szName, a_szName, size);
  szName[size] = 0;
  ::pthread_setname_np(a_pthread, szName);
}

int ProcessorCount() {
  const long l = ::sysconf(_SC_NPROCESSORS_ONLN);
  return l > 0 ? static_cast<int>(l) : 1;
}

uint64_t ProcessAffinityMask() {
  cpu_set_t cpuset;
  CPU_ZERO(&cpuset);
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
  if (l >= 64) return ~0ull;
  return (1ull << l) - 1;
}

bool ThreadSetAffinity(pthread_t a_pthread, uint64_t a_u64Mask) {
  cpu_set_t cpuset;
  CPU_ZERO(&cpuset);
  for (int i = 0; i < 64; ++i) {
    if (a_u64Mask & (1ull << i)) CPU_SET(i, &cpuset);
  }
  const int iRc = ::pthread_setaffinity_np(a_pthread, sizeof(cpuset), &cpuset);
  if (iRc != 0) {
    SetLastError(static_cast<uint32_t>(iRc));
    return false;
  }
  return true;
}

}  // namespace osp
