// Threads. For now only thread identity; the thread object comes with the
// rest of the core runtime.
#pragma once

#include <cstdint>

uint64_t OsGetCurrentThreadId();
// True when a thread of that id still exists in this process.
bool OsIsThreadAlive(uint64_t a_u64ThreadId);
uint64_t OsGetCurrentProcessId();
