// The client side of the scanner service's list files: follows one model's
// ".pnp.list" and ".events" files and the service's "online" lock in its
// lists folder, calls back when the list changed (or the service went
// away) and when a new events record arrived, and tells on Poll which
// devices were removed and added.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os_cossts.h"

class COsDeviceList;
class COsFile;
class COsThread;

// NULL text: the list changed or the service went away (or came back),
// poll. A text: the model's new events record. Called on the client's own
// threads, the folder watch's and "monitorvms", possibly both at once; each
// change is told once.
typedef void (*OsUsbNewPnpListCallback)(void* a_pvUser, const char* a_szText);

struct COsUsbNewPnpListState;

class COsUsbNewPnpList {
 public:
  explicit COsUsbNewPnpList(void* a_pvOwner);
  ~COsUsbNewPnpList();
  COsUsbNewPnpList(const COsUsbNewPnpList&) = delete;
  COsUsbNewPnpList& operator=(const COsUsbNewPnpList&) = delete;

  // OS_STS_SUCCESS, or OS_STS_FAIL when already running or the folder
  // cannot be watched.
  EOSSTS MonitorStart(OsUsbNewPnpListCallback a_pfnCallback, void* a_pvUser);
  void MonitorStop();
  // The devices removed (plug-and-play field 2) and added (1) since the
  // previous poll, or NULL for no change; the caller deletes the list.
  COsDeviceList* Poll();

  const char* GetListPath() const;
  const char* GetEventsPath() const;
  void* GetOwner() const;

  // Whether a process holds the lock on byte 0 of the "online" file.
  static bool IsOnlineFileLocked(const char* a_szOnlinePath);

 private:
  COsUsbNewPnpListState* m_pstate;
};
