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
  char szProfile[256];  // the stored connection that fits it (of the current network: the one in use), else empty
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

enum class WifiSecurity : uint8_t {
  Open,    // no key
  WpaPsk,  // WPA or WPA2 personal
  Sae,     // WPA3 personal
};

// What a new stored connection is made of. The key is a secret: it is never
// logged, and the caller wipes the record after use.
struct WifiProfileSettings {
  char szName[256];
  uint8_t abSsid[32];
  uint8_t u8SsidLength;
  bool bAutoConnect;
  WifiSecurity wifisecurity;
  char szKey[65];  // a passphrase of 8 to 63 characters, or 64 hex digits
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
  // The calls below may be NULL in a backend that cannot join on request;
  // the label pair may be NULL alone (then no profile counts as ours).
  //
  // Stores a connection for the adapter, replacing one of the same name.
  int (*pfnSetProfile)(void* a_pvContext, const char* a_szIfName, const WifiProfileSettings* a_pwifiprofilesettings);
  // ENOENT when the adapter has no such profile.
  int (*pfnDeleteProfile)(void* a_pvContext, const char* a_szIfName, const char* a_szProfile);
  // The label a profile carries: ENOENT without the profile, ENODATA
  // without a label; a longer label is cut to the buffer.
  int (*pfnGetProfileLabel)(void* a_pvContext, const char* a_szIfName, const char* a_szProfile, uint8_t* a_pbLabel,
                            size_t a_sizeMax, size_t* a_psizeLabel);
  int (*pfnSetProfileLabel)(void* a_pvContext, const char* a_szIfName, const char* a_szProfile,
                            const uint8_t* a_pbLabel, size_t a_sizeLabel);
  // Joins a network by its SSID alone, with whatever the service makes of it.
  int (*pfnConnectSsid)(void* a_pvContext, const char* a_szIfName, const uint8_t* a_pbSsid, size_t a_sizeSsid);
  // Takes the adapter off its network.
  int (*pfnDisconnect)(void* a_pvContext, const char* a_szIfName);
};

// Over NetworkManager's library; answers ENODEV cleanly when the service is
// not running (or there is no system bus).
const WifiBackend* WifiBackendNetworkManager();

}  // namespace osp
