// The library-wide 32-bit spin lock: 0 free, 1 held; not re-entrant and with
// no owner. Meant for sections of a few instructions.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os_cossts.h"

EOSSTS OsSyncSpinLock(volatile uint32_t* a_pu32Lock);
// OS_STS_BUSY when already held.
EOSSTS OsSyncSpinLockNoWait(volatile uint32_t* a_pu32Lock);
void OsSyncSpinUnlock(volatile uint32_t* a_pu32Lock);

// Synchronisation objects: one event or mutex, unnamed or named (every named
// object is global: "Global\" is put in front unless the name has it, in any
// case of letters), optionally a member of a group of up to eight named
// objects of this process that one wait covers, and optionally watching a
// process whose end also ends a wait.

// A waitable of the platform layer: a file descriptor (0 for none), so one
// poll covers events, mutexes, watched processes and sockets alike.
typedef int OsSyncHandle;

// A time-out that never runs out.
constexpr uint32_t OS_SYNC_INFINITE = 0xFFFFFFFFu;

enum EOSSYNCTYPE : int32_t {
  OS_SYNCTYPE_UNDEFINED = 0,
  OS_SYNCTYPE_EVENT = 1,
  OS_SYNCTYPE_MUTEX = 2,
  OS_SYNCTYPE_LAST = 3,
};

enum EOSSYNCOPEN : int32_t {
  OS_SYNCOPEN_UNDEFINED = 0,
  OS_SYNCOPEN_CREATE = 1,
  OS_SYNCOPEN_OPEN = 2,
  OS_SYNCOPEN_LAST = 3,
};

enum EOSSYNCNAMING : int32_t {
  OS_SYNCNAMING_UNDEFINED = 0,
  OS_SYNCNAMING_UNNAMED = 1,
  OS_SYNCNAMING_NAMED = 2,
  OS_SYNCNAMING_GROUP = 3,
  OS_SYNCNAMING_LAST = 4,
};

class COsSyncImpl;

class COsSync {
 public:
  COsSync();
  ~COsSync();
  COsSync(const COsSync&) = delete;
  COsSync& operator=(const COsSync&) = delete;

  // Events are auto-reset and start clear: one set wakes one waiter. A create
  // of a name that a live object already has opens it. The trace flag only
  // shows in the create trace line.
  EOSSTS EventCreate(const char* a_szName, const char* a_szGroup, int32_t a_i32Trace);
  // OS_STS_FILE_NOTFOUND when no live object has that name.
  EOSSTS EventOpen(const char* a_szName);
  // Id 0 stops watching. With a handle (a pidfd) the caller keeps it.
  EOSSTS EventIncludeProcessId(uint64_t a_u64ProcessId, OsSyncHandle a_hProcess);
  EOSSTS EventSet();
  EOSSTS EventReset();
  // OS_STS_SUCCESS set (the name of the member that was set goes to the
  // buffer), OS_STS_TIMEOUT time-out, OS_STS_PROCESSEXITED the watched
  // process ended (it wins over a set event), OS_STS_FAIL on failure. A
  // buffer given with size 0 is refused without waiting.
  EOSSTS EventWait(uint32_t a_u32TimeoutMs, char* a_szName, size_t a_sizetName);
  EOSSTS EventClose();

  // Mutexes are named, created not owned, and recursive for their owner;
  // they are waited on, watched and released (own name) only by the thread
  // that created or opened them.
  EOSSTS MutexCreate(const char* a_szName, const char* a_szGroup);
  EOSSTS MutexOpen(const char* a_szName);
  EOSSTS MutexIncludeProcessId(uint64_t a_u64ProcessId, OsSyncHandle a_hProcess);
  // OS_STS_SUCCESS: the mutex is now owned. OS_STS_PROCESSEXITED: either the
  // watched process ended (the mutex is NOT owned; a name buffer is left
  // empty) or the previous owner died holding the mutex (abandoned: the mutex
  // IS owned now, the buffer holds its name, and the caller must release it
  // like after OS_STS_SUCCESS). OS_STS_TIMEOUT time-out, OS_STS_FAIL failure.
  EOSSTS MutexWait(uint32_t a_u32TimeoutMs, char* a_szName, size_t a_sizetName);
  // Releases this object's mutex (own name) or the group member of that name.
  EOSSTS MutexRelease(const char* a_szName);
  void MutexClose();

  OsSyncHandle GetHandle();
  EOSSYNCTYPE GetType();
  EOSSTS GetName(char* a_szName, size_t a_sizetName);
  EOSSTS GetGroup(char* a_szGroup, size_t a_sizetGroup);

  // The short event set: creates (unnamed for a NULL name) or opens.
  EOSSTS EventCreateOrOpen(const char* a_szName, bool a_bCreate);
  EOSSTS Close();
  EOSSTS Set();
  EOSSTS Reset();
  EOSSTS Wait(uint32_t a_u32TimeoutMs);

 private:
  COsSyncImpl* m_possyncimpl;
};

// Event creation for the rest of the library: a handle of the platform layer
// (0 on failure). A named event is global and opened when it exists. Close it
// with osp::SyncClose; set, reset and wait through osp::SyncSet, SyncReset
// and SyncWaitAny. The source file and line only identify the caller.
OsSyncHandle OsCreateEventA(const void* a_pvSecurityAttributes, bool a_bManualReset, bool a_bInitialState,
                            const char* a_szName);
OsSyncHandle OsCreateEventW(const void* a_pvSecurityAttributes, bool a_bManualReset, bool a_bInitialState,
                            const char16_t* a_wszName, const char* a_szFile, int a_iLine);
