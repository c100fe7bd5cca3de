// Watching another process: a pidfd, readable once the process has ended, so
// that its end can wake the same poll as events and sockets. Beside it, what
// the system tells of the processes that run.
#pragma once

#include <cstdint>

namespace osp {

// A pidfd (close-on-exec, above the standard streams) or -1 with the last
// error set. The process must not have been reaped yet.
int ProcessOpen(uint64_t a_u64ProcessId);
// True when the descriptor is open in this process.
bool ProcessHandleValid(int a_iHandle);
void ProcessClose(int a_iHandle);
// The effective user of a running process, from its "Uid:" line in /proc
// (the /proc entry's owner turns to root for processes that are not
// dumpable, so the owner alone would misjudge them): 0 or an errno value.
int ProcessEffectiveUser(uint64_t a_u64ProcessId, uint32_t* a_pu32User);

// The lowest id among the processes whose name starts like a_szName (the
// kernel keeps the first 15 characters of a name): 0, ENOENT when none.
int ProcessFindLowestByName(const char* a_szName, uint64_t* a_pu64ProcessId);
// True when a tracer (a debugger) is attached to this process.
bool ProcessIsTraced();

}  // namespace osp
