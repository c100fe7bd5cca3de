#include "os_costhread.h"

#include "osp_thread.h"

uint64_t OsGetCurrentThreadId() { return osp::GetCurrentThreadId(); }

bool OsIsThreadAlive(uint64_t a_u64ThreadId) { return osp::IsThreadAlive(a_u64ThreadId); }

uint64_t OsGetCurrentProcessId() { return osp::GetCurrentProcessId(); }
