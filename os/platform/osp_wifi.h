// The Wi-Fi backend of the adapter layer: a record of plain functions chosen
// at start-up, so that NetworkManager and a scripted backend for tests fit
// the same calls. Adapters are named by their interface names. Every call
// answers 0 or an errno value; ENODEV means "no wireless adapter" (no
// service, or no such Wi-Fi adapter), ENOTCONN "not connected".
#pragma once

#include <cstddef>
#include <cstdint>

namespace osp {

struct WifiNetwork {
  uint8_t abSsid[32];
  uint8_t u8SsidLength;
  char szProfile[256];  // the stored connection that fits it, else empty
  bool bConnected;
  int32_t i32Quality;  // 0 to 100
};

// A stored connection ("profile") of an adapter.
struct WifiProfile {
  char szName[256];
  uint8_t abSsid[32];
  uint8_t u8SsidLength;
  bool bAutoConnect;  // the profile may be joined without asking
};

struct WifiBackend {
  const char* szName;
  // Opens the service: 0 with a context, ENODEV when there is none.
  int (*pfnOpen)(void** a_ppvContext);
  void (*pfnClose)(void* a_pvContext);
  // The Wi-Fi adapters' interface names.
  int (*pfnInterfaces)(void* a_pvContext, char (*a_aszName)[64], size_t a_sizeMax, size_t* a_psizeCount);
  // The network the adapter is on; ENOTCONN when none.
  int (*pfnCurrent)(void* a_pvContext, const char* a_szIfName, WifiNetwork* a_pwifinetwork);
  // The networks the adapter sees.
  int (*pfnNetworks)(void* a_pvContext, const char* a_szIfName, WifiNetwork* a_pwifinetwork, size_t a_sizeMax,
                     size_t* a_psizeCount);
  // Asks for a scan without waiting for it; NULL when the backend cannot.
  int (*pfnScan)(void* a_pvContext, const char* a_szIfName);
  int (*pfnProfiles)(void* a_pvContext, const char* a_szIfName, WifiProfile* a_pwifiprofile, size_t a_sizeMax,
                     size_t* a_psizeCount);
  // Joins the adapter through the named profile, or (NULL) through whichever
  // stored profile the service picks.
  int (*pfnConnect)(void* a_pvContext, const char* a_szIfName, const char* a_szProfile);
};

// Over NetworkManager's library; answers ENODEV cleanly when the service is
// not running (or there is no system bus).
const WifiBackend* WifiBackendNetworkManager();

}  // namespace osp
