/*
 * Keeps one process-wide backend pointer, atomic so that threads may set and read it at once.
 */
#include "internal/dns/cosdnsnics_wifi.h"

#include <atomic>

namespace cosdnsnics {

namespace {

std::atomic<const osp::WifiBackend*> s_pwifibackend{nullptr};

}  // namespace

void SetWifiBackend(const osp::WifiBackend* a_pwifibackend) { s_pwifibackend = a_pwifibackend; }

const osp::WifiBackend* GetWifiBackend() {
  // Loaded once, so that the pointer tested is the one returned.
  const osp::WifiBackend* p = s_pwifibackend;
  return p != nullptr ? p : osp::WifiBackendNetworkManager();
}

}  // namespace cosdnsnics
