// The few pthread and scheduler services the thread object needs.
#pragma once

#include <pthread.h>

#include <cstdint>

namespace osp {

// A joinable thread with the default stack size; false (last error set) when
// it cannot be created.
bool ThreadCreate(pthread_t* a_ppthread, void* (*a_pfnentry)(void*), void* a_pvArg);
// The kernel's thread name: at most 15 bytes are kept.
void ThreadSetName(pthread_t a_pthread, const char* a_szName);

// Processors online.
int ProcessorCount();
// The process's processor mask (the main thread's), 0 when it cannot be read.
uint64_t ProcessAffinityMask();
// One bit for each processor of the computer (up to 64).
uint64_t SystemAffinityMask();
// Binds a thread to the processors of the mask; false (last error set) when refused.
bool ThreadSetAffinity(pthread_t a_pthread, uint64_t a_u64Mask);

}  // namespace osp
