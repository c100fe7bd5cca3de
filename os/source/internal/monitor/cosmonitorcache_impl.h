// The state record of one button cache (COsMonitorCache), shared by the
// session, the event callbacks, the reconnection thread and the panel
// update. Value-initialised (zeroed) by the constructor, freed by the
// destructor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

#include "os_cosmonitorcache.h"
#include "os_cosusbfind.h"

class COsFile;
class COsThread;
class COsUsbPnpList;

// The library's entry point: a task text in, a reply text the library owns.
typedef const char* (*OsMonitorCacheEntry)(const char* a_szTask);

namespace cosmonitorcache {
constexpr size_t kDeviceSize = 65536;
constexpr size_t kTaskSize = 65536;
}  // namespace cosmonitorcache

class COsMonitorCacheImpl {
 public:
  char m_szdevice[cosmonitorcache::kDeviceSize];
  COsFile* m_posfiledeviceevent;
  char m_szdeviceeventpath[512];
  COsFile* m_posfilebuttons;
  const char* m_pszentry;
  OsMonitorCacheEntry m_pfnentry;
  uint32_t m_ultaskid;
  volatile uint32_t m_ulspinlockinit;
  volatile uint32_t m_ulspinlockcleanup;
  volatile uint32_t m_ulspinlockreconnection;
  COsUsbPnpList* m_posusbpnplist;
  uint8_t m_bstartprograms;
  uint16_t m_uschecksumbuttons;
  char m_sztask[cosmonitorcache::kTaskSize];
  uint8_t m_binterfaceopen;
  uint8_t m_bsessionopen;
  uint8_t m_bmonitoring;
  char m_szloggedin[16];
  char m_szsessionid[16];
  char m_szusername[256];
  uint32_t m_uleventseqnum;
  COsThread* m_posthreadreconnection;
  volatile uint8_t m_breconnectionstarted;
  EOSUSBWIRE m_eosusbwire;
  uint32_t m_ulvid;
  uint32_t m_ulpid;
  char m_szserialnumber[256];
  OsMonitorCacheOwnerCallback m_pfnowner;
  void* m_pvowner;
  // One task at a time reaches the library, whichever thread sends it
  // (reconnection thread, "*.buttons" monitor, user changes).
  std::mutex m_mutextask;

  // The session's own: clean-ups under way, which the destructor waits for
  // before the record goes.
  volatile uint32_t m_u32cleanupcallers;

  // Reconnection and panel update: the last table sent left out a button
  // whose program or owner was missing, so the reconnection thread's watch
  // offers the table again (it is sent once it has changed).
  volatile uint8_t m_bocpincomplete;
  // A 64-bit hash of the table last sent, kept beside m_uschecksumbuttons.
  uint64_t m_u64ocphash;
  // One panel update at a time: the session's opening and the "*.buttons"
  // monitor share m_sztask.
  std::mutex m_mutexocp;

  // The events': a user change rewrites the user texts while a library
  // thread may be putting the name into a button's record.
  std::mutex m_mutexuser;
};

namespace cosmonitorcache {

// The caches that exist: a library's callback names its cache by address,
// and only a live one is believed. The constructor registers the cache and
// the destructor unregisters it first, which waits for callbacks running
// on it.
void RegisterLive(COsMonitorCache* a_posmonitorcache);
void UnregisterLive(COsMonitorCache* a_posmonitorcache);
// Runs a_fn on the live cache at that address, the cache kept alive
// meanwhile; false (a_fn not run) when no live cache has that address.
bool CallLive(uintptr_t a_uAddress, const std::function<void(COsMonitorCache*)>& a_fn);

}  // namespace cosmonitorcache
