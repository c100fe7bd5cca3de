// The change monitor's state and the work of its two threads. The state is
// made by the first start and kept until the file object is destroyed, so
// that the status, name, callback and user value outlive a stop.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "internal/files/cosfile_impl.h"
#include "os_cosfile.h"
#include "os_cossync.h"
#include "osp_inotify.h"

class COsLnk;
class COsThread;

// One queued change; the events thread uses only its presence.
struct OsFileMonitorEvent {
  char szName[512];
  uint32_t u32File;
  uint8_t u8First;
};

constexpr int kFileMonitorPatterns = 32;

struct OsFileMonitorState {
  std::atomic<COsThread*> posthreadMonitor{nullptr};  // set while the object is in use
  std::atomic<COsThread*> posthreadEvents{nullptr};   // made by the monitor loop
  std::atomic<COsLnk*> poslnkEvents{nullptr};         // OsFileMonitorEvent items
  std::atomic<uint8_t> u8EventsStarted{0};
  char szPatterns[256] = {};
  char* aszPattern[kFileMonitorPatterns] = {};
  char szWatched[512] = {};  // the file, or the folder followed by "/*"
  OsFileMonitorCallback pfncallback = nullptr;
  void* pvUser = nullptr;
  std::atomic<int32_t> i32Status{0};
  OsFileMonitorItem* pitemFirst = nullptr;  // folder records, in order of discovery
  volatile uint32_t u32RecordsLock = 0;
  uint8_t u8Folder = 0;
  char szNamePart[64] = {};
  std::atomic<uint8_t> u8InitialCall{0};
  std::atomic<uint8_t> u8Ended{0};
  OsSyncHandle hStop = 0;
  std::atomic<uint8_t> u8StopRequest{0};

  // The notices: one descriptor on the watched folder, the name of the
  // watched file in it (file mode).
  osp::FolderWatch folderwatch;
  char szWatchFolder[512] = {};
  char szWatchName[256] = {};
  // Bumped by every stop: a loop back from a callback that finds another
  // number was stopped from inside it and touches nothing more.
  std::atomic<int32_t> i32Run{0};
  // Starts and stops one at a time; a monitor thread stopping its own
  // monitor only tries, since the owner may be stopping it already.
  volatile uint32_t u32StopLock = 0;
  // Threads stopped from inside their own callback: ended by the next stop,
  // start or the destruction, from another thread.
  COsThread* aposthreadLeftover[2] = {};
  // File mode: the state last reported, and the queue feed.
  osp::FileIdentity fileidentity{};
  uint8_t au8Digest[32] = {};
  bool bDigest = false;
};

namespace cosfilemonitor {

// The state of the object, made when asked; NULL without it.
OsFileMonitorState* GetState(OsFileImplPod* a_pod, bool a_bCreate);
// Stops a running monitor and frees the state (destruction).
void Destroy(OsFileImplPod* a_pod);

// The loops of the two threads; the run number is the one the thread was
// started for.
void MonitorLoop(OsFileImplPod* a_pod, COsThread* a_posthreadSelf, int32_t a_i32Run);
void EventsLoop(OsFileImplPod* a_pod, COsThread* a_posthreadSelf, int32_t a_i32Run);
int32_t MonitorThreadProc(COsThread* a_posthread);

// The folder scan and the drop of removed records.
bool GetChanges(OsFileMonitorState* a_pstate, OsFileMonitorItem** a_ppitemList);
void FreeChanges(OsFileMonitorState* a_pstate, OsFileMonitorItem** a_ppitemList);
void FreeRecords(OsFileMonitorState* a_pstate);
// The whole content's checksum and digest; false when it cannot be read.
bool ReadContent(const char* a_szPath, uint16_t* a_pu16Checksum, uint8_t a_au8Digest[32]);
// File mode: takes the file's state now and answers whether it differs from
// the one last taken (and keeps it).
bool FileChanged(OsFileMonitorState* a_pstate);
// Arms the notices for the watched folder when not yet armed; false on
// failure.
bool Arm(OsFileMonitorState* a_pstate);
// Ends a thread from another thread and frees its object.
void EndThread(COsThread* a_posthread, int32_t a_i32TimeoutMs);
// True when the calling thread is the thread of the object.
bool IsCallingThread(COsThread* a_posthread);

}  // namespace cosfilemonitor
