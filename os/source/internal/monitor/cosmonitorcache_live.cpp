// The registry of live button caches that the library callbacks go through.
#include <set>
#include <shared_mutex>

#include "internal/monitor/cosmonitorcache_impl.h"

namespace cosmonitorcache {

namespace {

// One reader-writer lock guards the set of cache addresses: callbacks share it while they run, and
// registering or unregistering takes it alone.
std::shared_mutex& LiveMutex() {
  static std::shared_mutex s_mutex;
  return s_mutex;
}

std::set<uintptr_t>& LiveSet() {
  static std::set<uintptr_t> s_set;
  return s_set;
}

}  // namespace

void RegisterLive(COsMonitorCache* a_posmonitorcache) {
  if (a_posmonitorcache == nullptr) return;
  std::unique_lock lock(LiveMutex());
  LiveSet().insert(reinterpret_cast<uintptr_t>(a_posmonitorcache));
}

void UnregisterLive(COsMonitorCache* a_posmonitorcache) {
  std::unique_lock lock(LiveMutex());
  LiveSet().erase(reinterpret_cast<uintptr_t>(a_posmonitorcache));
}

bool CallLive(uintptr_t a_uAddress, const std::function<void(COsMonitorCache*)>& a_fn) {
  if (a_uAddress == 0) return false;
  std::shared_lock lock(LiveMutex());
  if (LiveSet().count(a_uAddress) == 0) return false;
  // Runs with the shared lock held, which is what makes UnregisterLive wait. The function must
  // therefore not create or destroy a cache, since that would wait for itself.
  a_fn(reinterpret_cast<COsMonitorCache*>(a_uAddress));
  return true;
}

}  // namespace cosmonitorcache
