// Events and mutexes of the layer, unnamed or named across processes.
//
// Every object is known by one file descriptor, its handle (always >= 3, so
// 0 can mean "none"). Unnamed events are eventfds. A named object lives as
// files in one shared folder: a companion lock file on which every holder
// keeps an OFD read lock (so the last holder can tell it is the last, and a
// leftover of dead processes can be told from a live object), plus a FIFO for
// an event (one pending byte = set) or a record file for a mutex (owning =
// an OFD write lock on its byte 0; the record names the owner, so a record
// that is not empty when the lock is won tells of an owner that died).
//
// Descriptors that this layer did not make (a pidfd, a pipe) may be mixed in
// a wait: they count as signalled while readable and are not consumed.
#pragma once

#include <cstddef>
#include <cstdint>

namespace osp {

enum class SyncKind { Event, Mutex };

// The folder of named objects: "/dev/shm/qxr-global" (made 02770), or the
// same under "$TMPDIR|/tmp" where /dev/shm is missing. It is used only when
// it is a folder of this user or root and of the shared group that others
// cannot write; otherwise the user's own "qxr-<uid>" beside it (made 0700).
// The first use of a folder in a process removes the objects in it that no
// live process holds. False when there is no usable folder.
bool NamedSyncFolder(char* a_szDst, size_t a_sizeDst);
// Once after the shared folder was refused: which one, and why.
bool NamedSyncFolderNotice(char* a_szRefused, size_t a_sizeRefused, char* a_szReason, size_t a_sizeReason);
// Tests only: the folder that holds the folders above instead of /dev/shm
// (NULL: back to the usual one).
void NamedSyncSetRootForTests(const char* a_szRoot);
// The file name (inside the folder) of a named object's companion lock
// file; the object's own file is the same without ".lock". The name is
// sanitised: nothing in it can leave the folder.
bool NamedSyncFileName(SyncKind a_kind, const char* a_szName, char* a_szDst, size_t a_sizeDst);

// An unnamed event; 0 on failure.
int SyncEventCreate(bool a_bManualReset, bool a_bInitialState);

// A named object (the name as the caller gives it, with or without the
// "Global\" prefix, which is not case sensitive). With a_bOpenOnly a name
// that has no live holder fails with ENOENT (a stale leftover is removed).
// Otherwise an existing live object is opened, else a new one is made.
// *a_pbExisted tells which. 0 on failure, the last error set.
int NamedSyncCreate(SyncKind a_kind, const char* a_szName, bool a_bOpenOnly, bool a_bManualReset, bool* a_pbExisted);

bool SyncSet(int a_iHandle);
bool SyncReset(int a_iHandle);
// Releases a mutex that the calling thread owns (one level of recursion).
bool SyncMutexRelease(int a_iHandle);
// Closes any handle of this layer; the last holder of a named object removes
// its files. Other descriptors are closed as they are.
void SyncClose(int a_iHandle);
// True when the handle is a live object of this layer in this process.
bool SyncIsObject(int a_iHandle);

// Waits until one handle is signalled; lower indexes win. Answers the index,
// -1 on time-out, -2 on failure. An event is consumed (auto-reset), a mutex
// is then owned by the calling thread; *a_pbAbandoned tells of a mutex whose
// previous owner died holding it. A negative time-out waits without limit.
// Polls only: every wait can be cancelled.
int SyncWaitAny(const int* a_piHandles, int a_iCount, int64_t a_i64TimeoutMs, bool* a_pbAbandoned);

}  // namespace osp
