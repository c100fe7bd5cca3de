#include <NetworkManager.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "osp_time.h"
#include "osp_wifi.h"

namespace osp {

namespace {

constexpr int64_t kConnectWaitMs = 10000;

// The client keeps its view current through its own main context, which
// each call drives on the calling thread.
struct NmContext {
  GMainContext* pgmaincontext = nullptr;
  NMClient* pnmclient = nullptr;
  std::mutex mutex;
};

class Driven {
 public:
  explicit Driven(NmContext* a_p) : m_p(a_p), m_lock(a_p->mutex) {
    g_main_context_push_thread_default(m_p->pgmaincontext);
    while (g_main_context_iteration(m_p->pgmaincontext, FALSE)) {}
  }
  ~Driven() { g_main_context_pop_thread_default(m_p->pgmaincontext); }
  Driven(const Driven&) = delete;
  Driven& operator=(const Driven&) = delete;

 private:
  NmContext* m_p;
  std::lock_guard<std::mutex> m_lock;
};

void SsidOf(GBytes* a_pgbytes, uint8_t* a_pbSsid, uint8_t* a_pu8Length) {
  *a_pu8Length = 0;
  if (a_pgbytes == nullptr) return;
  gsize size = 0;
  const auto* pb = static_cast<const uint8_t*>(g_bytes_get_data(a_pgbytes, &size));
  if (size > 32) size = 32;
  if (pb != nullptr && size > 0) std::memcpy(a_pbSsid, pb, size);
  *a_pu8Length = static_cast<uint8_t>(size);
}

NMDeviceWifi* DeviceOf(NmContext* a_p, const char* a_szIfName) {
  const GPtrArray* pgptrarray = nm_client_get_devices(a_p->pnmclient);
  for (guint i = 0; pgptrarray != nullptr && i < pgptrarray->len; i++) {
    auto* pnmdevice = static_cast<NMDevice*>(g_ptr_array_index(pgptrarray, i));
    if (NM_IS_DEVICE_WIFI(pnmdevice) && g_strcmp0(nm_device_get_iface(pnmdevice), a_szIfName) == 0)
      return NM_DEVICE_WIFI(pnmdevice);
  }
  return nullptr;
}

void NetworkOf(NMDeviceWifi* a_pnmdevicewifi, NMAccessPoint* a_pnmaccesspoint, WifiNetwork* a_pwifinetwork) {
  std::memset(a_pwifinetwork, 0, sizeof(*a_pwifinetwork));
  SsidOf(nm_access_point_get_ssid(a_pnmaccesspoint), a_pwifinetwork->abSsid, &a_pwifinetwork->u8SsidLength);
  a_pwifinetwork->i32Quality = nm_access_point_get_strength(a_pnmaccesspoint);
  a_pwifinetwork->bConnected = nm_device_wifi_get_active_access_point(a_pnmdevicewifi) == a_pnmaccesspoint;
  const GPtrArray* pgptrarrayAvailable = nm_device_get_available_connections(NM_DEVICE(a_pnmdevicewifi));
  if (pgptrarrayAvailable == nullptr) return;
  GPtrArray* pgptrarray = nm_access_point_filter_connections(a_pnmaccesspoint, pgptrarrayAvailable);
  if (pgptrarray != nullptr && pgptrarray->len > 0) {
    const char* szId = nm_connection_get_id(NM_CONNECTION(g_ptr_array_index(pgptrarray, 0)));
    std::snprintf(a_pwifinetwork->szProfile, sizeof(a_pwifinetwork->szProfile), "%s", szId ? szId : "");
  }
  if (pgptrarray != nullptr) g_ptr_array_unref(pgptrarray);
}

int Open(void** a_ppvContext) {
  if (a_ppvContext == nullptr) return EINVAL;
  *a_ppvContext = nullptr;
  auto* p = new (std::nothrow) NmContext;
  if (p == nullptr) return ENOMEM;
  p->pgmaincontext = g_main_context_new();
  g_main_context_push_thread_default(p->pgmaincontext);
  GError* pgerror = nullptr;
  p->pnmclient = nm_client_new(nullptr, &pgerror);
  g_main_context_pop_thread_default(p->pgmaincontext);
  if (pgerror != nullptr) g_error_free(pgerror);
  if (p->pnmclient == nullptr || !nm_client_get_nm_running(p->pnmclient)) {
    if (p->pnmclient != nullptr) g_object_unref(p->pnmclient);
    // Whatever the client left queued on its context goes with it.
    while (g_main_context_iteration(p->pgmaincontext, FALSE)) {}
    g_main_context_unref(p->pgmaincontext);
    delete p;
    return ENODEV;
  }
  *a_ppvContext = p;
  return 0;
}

void Close(void* a_pvContext) {
  auto* p = static_cast<NmContext*>(a_pvContext);
  if (p == nullptr) return;
  g_object_unref(p->pnmclient);
  while (g_main_context_iteration(p->pgmaincontext, FALSE)) {}
  g_main_context_unref(p->pgmaincontext);
  delete p;
}

int Interfaces(void* a_pvContext, char (*a_aszName)[64], size_t a_sizeMax, size_t* a_psizeCount) {
  auto* p = static_cast<NmContext*>(a_pvContext);
  if (p == nullptr || a_psizeCount == nullptr) return EINVAL;
  Driven driven(p);
  *a_psizeCount = 0;
  const GPtrArray* pgptrarray = nm_client_get_devices(p->pnmclient);
  for (guint i = 0; pgptrarray != nullptr && i < pgptrarray->len && *a_psizeCount < a_sizeMax; i++) {
    auto* pnmdevice = static_cast<NMDevice*>(g_ptr_array_index(pgptrarray, i));
    if (!NM_IS_DEVICE_WIFI(pnmdevice) || nm_device_get_iface(pnmdevice) == nullptr) continue;
    std::snprintf(a_aszName[(*a_psizeCount)++], 64, "%s", nm_device_get_iface(pnmdevice));
  }
  return *a_psizeCount > 0 ? 0 : ENODEV;
}

int Current(void* a_pvContext, const char* a_szIfName, WifiNetwork* a_pwifinetwork) {
  auto* p = static_cast<NmContext*>(a_pvContext);
  if (p == nullptr || a_pwifinetwork == nullptr) return EINVAL;
  Driven driven(p);
  NMDeviceWifi* pnmdevicewifi = DeviceOf(p, a_szIfName);
  if (pnmdevicewifi == nullptr) return ENODEV;
  NMAccessPoint* pnmaccesspoint = nm_device_wifi_get_active_access_point(pnmdevicewifi);
  if (pnmaccesspoint == nullptr) return ENOTCONN;
  NetworkOf(pnmdevicewifi, pnmaccesspoint, a_pwifinetwork);
  return 0;
}

int Networks(void* a_pvContext, const char* a_szIfName, WifiNetwork* a_pwifinetwork, size_t a_sizeMax,
             size_t* a_psizeCount) {
  auto* p = static_cast<NmContext*>(a_pvContext);
  if (p == nullptr || a_psizeCount == nullptr) return EINVAL;
  Driven driven(p);
  *a_psizeCount = 0;
  NMDeviceWifi* pnmdevicewifi = DeviceOf(p, a_szIfName);
  if (pnmdevicewifi == nullptr) return ENODEV;
  const GPtrArray* pgptrarray = nm_device_wifi_get_access_points(pnmdevicewifi);
  for (guint i = 0; pgptrarray != nullptr && i < pgptrarray->len && *a_psizeCount < a_sizeMax; i++) {
    NetworkOf(pnmdevicewifi, static_cast<NMAccessPoint*>(g_ptr_array_index(pgptrarray, i)),
              &a_pwifinetwork[(*a_psizeCount)++]);
  }
  return 0;
}

int Scan(void* a_pvContext, const char* a_szIfName) {
  auto* p = static_cast<NmContext*>(a_pvContext);
  if (p == nullptr) return EINVAL;
  Driven driven(p);
  NMDeviceWifi* pnmdevicewifi = DeviceOf(p, a_szIfName);
  if (pnmdevicewifi == nullptr) return ENODEV;
  nm_device_wifi_request_scan_async(pnmdevicewifi, nullptr, nullptr, nullptr);
  return 0;
}

int Profiles(void* a_pvContext, const char* a_szIfName, WifiProfile* a_pwifiprofile, size_t a_sizeMax,
             size_t* a_psizeCount) {
  auto* p = static_cast<NmContext*>(a_pvContext);
  if (p == nullptr || a_psizeCount == nullptr) return EINVAL;
  Driven driven(p);
  *a_psizeCount = 0;
  NMDeviceWifi* pnmdevicewifi = DeviceOf(p, a_szIfName);
  if (pnmdevicewifi == nullptr) return ENODEV;
  const GPtrArray* pgptrarray = nm_client_get_connections(p->pnmclient);
  for (guint i = 0; pgptrarray != nullptr && i < pgptrarray->len && *a_psizeCount < a_sizeMax; i++) {
    auto* pnmconnection = NM_CONNECTION(g_ptr_array_index(pgptrarray, i));
    NMSettingWireless* pnmsettingwireless = nm_connection_get_setting_wireless(pnmconnection);
    if (pnmsettingwireless == nullptr) continue;
    const char* szIfName = nm_connection_get_interface_name(pnmconnection);
    if (szIfName != nullptr && g_strcmp0(szIfName, a_szIfName) != 0) continue;
    WifiProfile& wifiprofile = a_pwifiprofile[(*a_psizeCount)++];
    std::memset(&wifiprofile, 0, sizeof(wifiprofile));
    const char* szId = nm_connection_get_id(pnmconnection);
    std::snprintf(wifiprofile.szName, sizeof(wifiprofile.szName), "%s", szId ? szId : "");
    SsidOf(nm_setting_wireless_get_ssid(pnmsettingwireless), wifiprofile.abSsid, &wifiprofile.u8SsidLength);
    NMSettingConnection* pnmsettingconnection = nm_connection_get_setting_connection(pnmconnection);
    wifiprofile.bAutoConnect =
        pnmsettingconnection != nullptr && nm_setting_connection_get_autoconnect(pnmsettingconnection);
  }
  return 0;
}

struct ConnectState {
  bool bDone = false;
  bool bOk = false;
};

void Connected(GObject* a_pgobject, GAsyncResult* a_pgasyncresult, gpointer a_pv) {
  auto* pconnectstate = static_cast<ConnectState*>(a_pv);
  GError* pgerror = nullptr;
  NMActiveConnection* pnmactiveconnection =
      nm_client_activate_connection_finish(NM_CLIENT(a_pgobject), a_pgasyncresult, &pgerror);
  pconnectstate->bOk = pnmactiveconnection != nullptr;
  if (pnmactiveconnection != nullptr) g_object_unref(pnmactiveconnection);
  if (pgerror != nullptr) g_error_free(pgerror);
  pconnectstate->bDone = true;
}

int Connect(void* a_pvContext, const char* a_szIfName, const char* a_szProfile) {
  auto* p = static_cast<NmContext*>(a_pvContext);
  if (p == nullptr) return EINVAL;
  Driven driven(p);
  NMDeviceWifi* pnmdevicewifi = DeviceOf(p, a_szIfName);
  if (pnmdevicewifi == nullptr) return ENODEV;
  NMConnection* pnmconnection = nullptr;
  if (a_szProfile != nullptr) {
    const GPtrArray* pgptrarray = nm_client_get_connections(p->pnmclient);
    for (guint i = 0; pgptrarray != nullptr && i < pgptrarray->len && pnmconnection == nullptr; i++) {
      auto* pnmconnectionTry = NM_CONNECTION(g_ptr_array_index(pgptrarray, i));
      if (g_strcmp0(nm_connection_get_id(pnmconnectionTry), a_szProfile) == 0) pnmconnection = pnmconnectionTry;
    }
    if (pnmconnection == nullptr) return ENOENT;
  }
  // The state outlives a wait that ran out: the callback may still come.
  auto* pconnectstate = new (std::nothrow) ConnectState;
  if (pconnectstate == nullptr) return ENOMEM;
  nm_client_activate_connection_async(p->pnmclient, pnmconnection, NM_DEVICE(pnmdevicewifi), nullptr, nullptr,
                                      Connected, pconnectstate);
  const uint64_t u64Deadline = DeadlineNs(kConnectWaitMs);
  while (!pconnectstate->bDone && PollMsLeft(u64Deadline) > 0) {
    if (!g_main_context_iteration(p->pgmaincontext, FALSE)) SleepMs(10);
  }
  if (!pconnectstate->bDone) return ETIMEDOUT;
  const bool bOk = pconnectstate->bOk;
  delete pconnectstate;
  return bOk ? 0 : EIO;
}

const WifiBackend kwifibackend = {"NetworkManager", Open, Close, Interfaces, Current, Networks, Scan, Profiles,
                                  Connect};

}  // namespace

const WifiBackend* WifiBackendNetworkManager() { return &kwifibackend; }

}  // namespace osp
