// The few pthread and scheduler services the thread object needs.
#pragma once

#include <cstdint>

namespace osp {

// One of our threads. Its value means nothing outside this layer but is
// printed in traces.
struct Thread {
  unsigned long ulHandle = 0;
};

// A joinable thread with the default stack size; false (last error set) when
// it cannot be created.
bool ThreadCreate(Thread* a_pthread, void* (*a_pfnentry)(void*), void* a_pvArg);
Thread ThreadSelf();
// The kernel's thread name: at most 15 bytes are kept.
void ThreadSetName(Thread a_thread, const char* a_szName);

// Asks the thread to end at its next cancellation point (a wait in poll);
// 0 or an errno value.
int ThreadCancel(Thread a_thread);
// Waits for the thread's end and releases it; 0 or an errno value.
int ThreadJoin(Thread a_thread);
// Lets the thread go: it releases itself when it ends. 0 or an errno value.
int ThreadDetach(Thread a_thread);
// Ends the calling thread.
[[noreturn]] void ThreadExit();
// Allows or forbids the calling thread's cancellation; answers whether it
// was allowed before.
bool ThreadSetCancelable(bool a_bCancelable);
void ThreadYield();

// Processors online.
int ProcessorCount();
// The process's processor mask (the main thread's), 0 when it cannot be read.
uint64_t ProcessAffinityMask();
// One bit for each processor of the computer (up to 64).
uint64_t SystemAffinityMask();
// Binds a thread to the processors of the mask; false (last error set) when refused.
bool ThreadSetAffinity(Thread a_thread, uint64_t a_u64Mask);

}  // namespace osp
