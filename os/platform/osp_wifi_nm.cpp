/*
 * Serves the Wi-Fi calls through NetworkManager's client library by turning its event-driven
 * client into plain blocking calls. Opening makes a client with a main context of its own; later
 * calls lock that record, make its main context the thread's default and let waiting events in, so
 * that they work on a current view. Queries read the client's cached objects, while changes to
 * profiles and connections start one asynchronous request at a time and drive the context until it
 * has finished or the wait has run out. Objects found in the cache are borrowed; those built here
 * are released here.
 */
#include <NetworkManager.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "osp_time.h"
#include "osp_wifi.h"

namespace osp {

namespace {

// The limit for one request, not for a whole call: replacing a profile makes two requests, a
// delete and an add, and so may take about 20 seconds. The context stays locked meanwhile, and
// other calls on it wait.
constexpr int64_t kConnectWaitMs = 10000;

// The client keeps its view current through its own main context, which
// each call drives on the calling thread.
struct NmContext {
  GMainContext* pgmaincontext = nullptr;
  NMClient* pnmclient = nullptr;
  // Serialises the calls on one context: the client and its cached objects may only be used by the
  // thread that is driving the main context.
  std::mutex mutex;
};

// The scope of one call on the client. The lock is taken before the main context is pushed, and
// the destructor's body pops the context before the lock member is released, so that no other
// thread ever finds it still pushed.
class Driven {
 public:
  explicit Driven(NmContext* a_p) : m_p(a_p), m_lock(a_p->mutex) {
    g_main_context_push_thread_default(m_p->pgmaincontext);
    // Handles what has arrived since the last call without blocking. This refreshes the cached
    // devices and connections, and it also delivers late answers to abandoned requests.
    while (g_main_context_iteration(m_p->pgmaincontext, FALSE)) {}
  }
  ~Driven() { g_main_context_pop_thread_default(m_p->pgmaincontext); }
  Driven(const Driven&) = delete;
  Driven& operator=(const Driven&) = delete;

 private:
  // Not owned; the context record must outlive this object, whose lock lies inside it.
  NmContext* m_p;
  std::lock_guard<std::mutex> m_lock;
};

void SsidOf(GBytes* a_pgbytes, uint8_t* a_pbSsid, uint8_t* a_pu8Length) {
  *a_pu8Length = 0;
  if (a_pgbytes == nullptr) return;
  gsize size = 0;
  const auto* pb = static_cast<const uint8_t*>(g_bytes_get_data(a_pgbytes, &size));
  // The records have room for 32 bytes, the longest SSID there is. An SSID is bytes rather than
  // text, so it is copied with its length and without a terminator; a hidden network's missing
  // SSID leaves the length at 0.
  if (size > 32) size = 32;
  if (pb != nullptr && size > 0) std::memcpy(a_pbSsid, pb, size);
  *a_pu8Length = static_cast<uint8_t>(size);
}

// The device returned belongs to the client and carries no reference of ours, so it is good only
// within the current call.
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
  // Clears the padding and the unused tail of the SSID and profile name as well, so that nothing
  // of the caller's old record remains.
  std::memset(a_pwifinetwork, 0, sizeof(*a_pwifinetwork));
  SsidOf(nm_access_point_get_ssid(a_pnmaccesspoint), a_pwifinetwork->abSsid, &a_pwifinetwork->u8SsidLength);
  a_pwifinetwork->i32Quality = nm_access_point_get_strength(a_pnmaccesspoint);
  // Comparing pointers is enough, because the client keeps one object for each access point it
  // knows.
  a_pwifinetwork->bConnected = nm_device_wifi_get_active_access_point(a_pnmdevicewifi) == a_pnmaccesspoint;
  const GPtrArray* pgptrarrayAvailable = nm_device_get_available_connections(NM_DEVICE(a_pnmdevicewifi));
  if (pgptrarrayAvailable == nullptr) return;
  // Narrows the connections available on the device to those that fit this access point. The first
  // of them gives the profile name; with none, the name stays empty. The filtered array is a new
  // one and has to be released, while the array it was made from belongs to the device.
  GPtrArray* pgptrarray = nm_access_point_filter_connections(a_pnmaccesspoint, pgptrarrayAvailable);
  if (pgptrarray != nullptr && pgptrarray->len > 0) {
    const char* szId = nm_connection_get_id(NM_CONNECTION(g_ptr_array_index(pgptrarray, 0)));
    std::snprintf(a_pwifinetwork->szProfile, sizeof(a_pwifinetwork->szProfile), "%s", szId ? szId : "");
  }
  if (pgptrarray != nullptr) g_ptr_array_unref(pgptrarray);
}

// Drives the client and finds the Wi-Fi adapter for a call: the call's
// answer, EINVAL without a context, ENODEV without such an adapter.
template <typename F>
int OnDevice(void* a_pvContext, const char* a_szIfName, F a_f) {
  auto* p = static_cast<NmContext*>(a_pvContext);
  if (p == nullptr || a_szIfName == nullptr) return EINVAL;
  // Lives until the callable has returned, so the lock and the pushed context also cover any
  // request the callable waits for. A callable must not call another of the backend's functions on
  // the same context: the mutex is not recursive and the thread would block on itself.
  Driven driven(p);
  NMDeviceWifi* pnmdevicewifi = DeviceOf(p, a_szIfName);
  if (pnmdevicewifi == nullptr) return ENODEV;
  return a_f(p, pnmdevicewifi);
}

int Open(void** a_ppvContext) {
  if (a_ppvContext == nullptr) return EINVAL;
  *a_ppvContext = nullptr;
  auto* p = new (std::nothrow) NmContext;
  if (p == nullptr) return ENOMEM;
  p->pgmaincontext = g_main_context_new();
  // The client adopts the thread's default main context when it is made. Without the push it would
  // attach itself to the global one, which nothing here drives, and its view would never change.
  g_main_context_push_thread_default(p->pgmaincontext);
  GError* pgerror = nullptr;
  p->pnmclient = nm_client_new(nullptr, &pgerror);
  g_main_context_pop_thread_default(p->pgmaincontext);
  if (pgerror != nullptr) g_error_free(pgerror);
  // A client can be made while the service itself is not running, so a non-null client is not
  // enough. Both cases answer ENODEV, which is why the error's text is dropped above.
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

// Takes no lock, because the mutex is destroyed with the record: no other call may be running on
// this context or start afterwards.
void Close(void* a_pvContext) {
  auto* p = static_cast<NmContext*>(a_pvContext);
  if (p == nullptr) return;
  g_object_unref(p->pnmclient);
  // Dropping the client can leave work queued on the main context; it is run off before the
  // context itself goes.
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
  // Stops quietly when the caller's array is full, so a count equal to a_sizeMax may mean that
  // there are more adapters.
  for (guint i = 0; pgptrarray != nullptr && i < pgptrarray->len && *a_psizeCount < a_sizeMax; i++) {
    auto* pnmdevice = static_cast<NMDevice*>(g_ptr_array_index(pgptrarray, i));
    if (!NM_IS_DEVICE_WIFI(pnmdevice) || nm_device_get_iface(pnmdevice) == nullptr) continue;
    std::snprintf(a_aszName[(*a_psizeCount)++], 64, "%s", nm_device_get_iface(pnmdevice));
  }
  // No adapter counts as an error here, unlike an empty list of networks or profiles. A call with
  // a_sizeMax 0 therefore answers ENODEV as well.
  return *a_psizeCount > 0 ? 0 : ENODEV;
}

int Current(void* a_pvContext, const char* a_szIfName, WifiNetwork* a_pwifinetwork) {
  if (a_pwifinetwork == nullptr) return EINVAL;
  return OnDevice(a_pvContext, a_szIfName, [&](NmContext*, NMDeviceWifi* pnmdevicewifi) {
    NMAccessPoint* pnmaccesspoint = nm_device_wifi_get_active_access_point(pnmdevicewifi);
    if (pnmaccesspoint == nullptr) return ENOTCONN;
    NetworkOf(pnmdevicewifi, pnmaccesspoint, a_pwifinetwork);
    // The connection in use, rather than the first that would fit.
    NMActiveConnection* pnmactiveconnection = nm_device_get_active_connection(NM_DEVICE(pnmdevicewifi));
    const char* szId = pnmactiveconnection != nullptr ? nm_active_connection_get_id(pnmactiveconnection) : nullptr;
    // Replaces the name that NetworkOf chose; without an active connection that first fitting name
    // stays.
    if (szId != nullptr) std::snprintf(a_pwifinetwork->szProfile, sizeof(a_pwifinetwork->szProfile), "%s", szId);
    return 0;
  });
}

int Networks(void* a_pvContext, const char* a_szIfName, WifiNetwork* a_pwifinetwork, size_t a_sizeMax,
             size_t* a_psizeCount) {
  if (a_psizeCount == nullptr) return EINVAL;
  *a_psizeCount = 0;
  return OnDevice(a_pvContext, a_szIfName, [&](NmContext*, NMDeviceWifi* pnmdevicewifi) {
    const GPtrArray* pgptrarray = nm_device_wifi_get_access_points(pnmdevicewifi);
    // Gives one entry for each access point, not for each network: an SSID served by three access
    // points appears three times, each with its own quality. Callers that want networks have to
    // merge them.
    for (guint i = 0; pgptrarray != nullptr && i < pgptrarray->len && *a_psizeCount < a_sizeMax; i++) {
      NetworkOf(pnmdevicewifi, static_cast<NMAccessPoint*>(g_ptr_array_index(pgptrarray, i)),
                &a_pwifinetwork[(*a_psizeCount)++]);
    }
    return 0;
  });
}

int Scan(void* a_pvContext, const char* a_szIfName) {
  return OnDevice(a_pvContext, a_szIfName, [&](NmContext*, NMDeviceWifi* pnmdevicewifi) {
    // Without a callback the outcome is not seen: 0 only says that the scan was asked for. What it
    // finds shows up in the access points once a later call has driven the context.
    nm_device_wifi_request_scan_async(pnmdevicewifi, nullptr, nullptr, nullptr);
    return 0;
  });
}

int Profiles(void* a_pvContext, const char* a_szIfName, WifiProfile* a_pwifiprofile, size_t a_sizeMax,
             size_t* a_psizeCount) {
  if (a_psizeCount == nullptr) return EINVAL;
  *a_psizeCount = 0;
  return OnDevice(a_pvContext, a_szIfName, [&](NmContext* p, NMDeviceWifi*) {
    const GPtrArray* pgptrarray = nm_client_get_connections(p->pnmclient);
    for (guint i = 0; pgptrarray != nullptr && i < pgptrarray->len && *a_psizeCount < a_sizeMax; i++) {
      auto* pnmconnection = NM_CONNECTION(g_ptr_array_index(pgptrarray, i));
      NMSettingWireless* pnmsettingwireless = nm_connection_get_setting_wireless(pnmconnection);
      // The client lists wired, VPN and other connections too; only those with a wireless setting
      // are profiles here.
      if (pnmsettingwireless == nullptr) continue;
      const char* szIfName = nm_connection_get_interface_name(pnmconnection);
      // A connection that names an interface belongs to that adapter alone; one that names none
      // may be used on any adapter and is listed for each.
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
  });
}

// One asynchronous request of the client, driven to its end on the calling
// thread. A request whose wait ran out is abandoned: its record stays until
// the answer comes (the next call's iterations deliver it) and then goes.
struct Pending {
  // Collects the answer with the finish call that matches the request, stores an object it made,
  // if any, and returns 0 or an errno value.
  int (*pfnFinish)(GObject* a_pgobject, GAsyncResult* a_pgasyncresult, GObject** a_ppgobjectResult) = nullptr;
  // A reference owned by the record until Await passes it on or drops it.
  GObject* pgobjectResult = nullptr;
  int iErr = EIO;
  bool bDone = false;
  // Decides who frees the record: Await while this is false, PendingDone once it is true. It needs
  // no atomic, since the callback runs only while a thread drives the context under the lock.
  bool bAbandoned = false;
};

void PendingDone(GObject* a_pgobject, GAsyncResult* a_pgasyncresult, gpointer a_pv) {
  auto* ppending = static_cast<Pending*>(a_pv);
  ppending->iErr = ppending->pfnFinish(a_pgobject, a_pgasyncresult, &ppending->pgobjectResult);
  ppending->bDone = true;
  // Await is still on the stack and will read the record, so it must not be freed here.
  if (!ppending->bAbandoned) return;
  if (ppending->pgobjectResult != nullptr) g_object_unref(ppending->pgobjectResult);
  delete ppending;
}

// The answer of a finished request; its error text is not kept.
int Finished(bool a_bOk, GError* a_pgerror) {
  // Takes over the error, so a finish function must not use it afterwards. Whatever reason the
  // service gave, the caller sees EIO.
  if (a_pgerror != nullptr) g_error_free(a_pgerror);
  return a_bOk ? 0 : EIO;
}

// Starts the request through the callback and its record, waits for its
// answer and hands out what it made (a reference, when asked for).
template <typename Start>
int Await(NmContext* a_p, int (*a_pfnFinish)(GObject*, GAsyncResult*, GObject**), Start a_start,
          GObject** a_ppgobjectResult = nullptr) {
  auto* ppending = new (std::nothrow) Pending;
  if (ppending == nullptr) return ENOMEM;
  ppending->pfnFinish = a_pfnFinish;
  // The start callable runs at once and is not kept, so it may capture the caller's locals by
  // reference. The record cannot live on the stack, as the answer may come after this function has
  // returned.
  a_start(PendingDone, ppending);
  const uint64_t u64Deadline = DeadlineNs(kConnectWaitMs);
  while (!ppending->bDone && PollMsLeft(u64Deadline) > 0) {
    // Iterates without blocking, so that the deadline is looked at again; the short sleep keeps
    // the loop from spinning while nothing has arrived.
    if (!g_main_context_iteration(a_p->pgmaincontext, FALSE)) SleepMs(10);
  }
  if (!ppending->bDone) {
    // The request is not cancelled and may still succeed in the service after ETIMEDOUT. From here
    // on the record belongs to PendingDone and must not be touched.
    ppending->bAbandoned = true;
    return ETIMEDOUT;
  }
  const int iErr = ppending->iErr;
  // The object moves to the caller only on success and when asked for; otherwise its reference is
  // dropped, so that nothing leaks.
  if (a_ppgobjectResult != nullptr && iErr == 0)
    *a_ppgobjectResult = ppending->pgobjectResult;
  else if (ppending->pgobjectResult != nullptr)
    g_object_unref(ppending->pgobjectResult);
  delete ppending;
  return iErr;
}

// An active connection object means that the service has taken up the activation, not that the
// adapter is already on the network; the current network has to be queried for that. Nobody needs
// the object, so its reference goes at once.
int ActivateFinish(GObject* a_pgobject, GAsyncResult* a_pgasyncresult, GObject**) {
  GError* pgerror = nullptr;
  NMActiveConnection* pnmactiveconnection =
      nm_client_activate_connection_finish(NM_CLIENT(a_pgobject), a_pgasyncresult, &pgerror);
  const bool bOk = pnmactiveconnection != nullptr;
  if (bOk) g_object_unref(pnmactiveconnection);
  return Finished(bOk, pgerror);
}

int AddActivateFinish(GObject* a_pgobject, GAsyncResult* a_pgasyncresult, GObject**) {
  GError* pgerror = nullptr;
  NMActiveConnection* pnmactiveconnection =
      nm_client_add_and_activate_connection_finish(NM_CLIENT(a_pgobject), a_pgasyncresult, &pgerror);
  const bool bOk = pnmactiveconnection != nullptr;
  if (bOk) g_object_unref(pnmactiveconnection);
  return Finished(bOk, pgerror);
}

// The one finish function that passes its object on: the reference goes into the pending record,
// and Await drops it when its caller did not ask for it.
int AddFinish(GObject* a_pgobject, GAsyncResult* a_pgasyncresult, GObject** a_ppgobjectResult) {
  GError* pgerror = nullptr;
  NMRemoteConnection* pnmremoteconnection =
      nm_client_add_connection_finish(NM_CLIENT(a_pgobject), a_pgasyncresult, &pgerror);
  *a_ppgobjectResult = G_OBJECT(pnmremoteconnection);
  return Finished(pnmremoteconnection != nullptr, pgerror);
}

// The source object is the one the request was started on: here the stored connection, in the
// activate and add cases the client. A finish function must therefore be paired with the matching
// start call.
int DeleteFinish(GObject* a_pgobject, GAsyncResult* a_pgasyncresult, GObject**) {
  GError* pgerror = nullptr;
  const gboolean bOk = nm_remote_connection_delete_finish(NM_REMOTE_CONNECTION(a_pgobject), a_pgasyncresult, &pgerror);
  return Finished(bOk, pgerror);
}

int CommitFinish(GObject* a_pgobject, GAsyncResult* a_pgasyncresult, GObject**) {
  GError* pgerror = nullptr;
  const gboolean bOk =
      nm_remote_connection_commit_changes_finish(NM_REMOTE_CONNECTION(a_pgobject), a_pgasyncresult, &pgerror);
  return Finished(bOk, pgerror);
}

int DisconnectFinish(GObject* a_pgobject, GAsyncResult* a_pgasyncresult, GObject**) {
  GError* pgerror = nullptr;
  const gboolean bOk = nm_device_disconnect_finish(NM_DEVICE(a_pgobject), a_pgasyncresult, &pgerror);
  return Finished(bOk, pgerror);
}

// The adapter's stored Wi-Fi connection of that name: one bound to the
// adapter or to none.
NMRemoteConnection* ConnectionOf(NmContext* a_p, const char* a_szIfName, const char* a_szProfile) {
  // Names need not be unique in NetworkManager, so the first match in the client's order wins. The
  // result is borrowed from the client, and callers hand it to their request before Await drives
  // the context again, as an event may remove the connection.
  const GPtrArray* pgptrarray = nm_client_get_connections(a_p->pnmclient);
  for (guint i = 0; pgptrarray != nullptr && i < pgptrarray->len; i++) {
    auto* pnmremoteconnection = NM_REMOTE_CONNECTION(g_ptr_array_index(pgptrarray, i));
    NMConnection* pnmconnection = NM_CONNECTION(pnmremoteconnection);
    if (nm_connection_get_setting_wireless(pnmconnection) == nullptr) continue;
    if (g_strcmp0(nm_connection_get_id(pnmconnection), a_szProfile) != 0) continue;
    const char* szIfName = nm_connection_get_interface_name(pnmconnection);
    if (szIfName == nullptr || g_strcmp0(szIfName, a_szIfName) == 0) return pnmremoteconnection;
  }
  return nullptr;
}

int Connect(void* a_pvContext, const char* a_szIfName, const char* a_szProfile) {
  return OnDevice(a_pvContext, a_szIfName, [&](NmContext* p, NMDeviceWifi* pnmdevicewifi) {
    // Stays null when no profile is named, which leaves the choice to the service. A name that
    // fits no stored connection ends in ENOENT instead of falling back to that choice.
    NMConnection* pnmconnection = nullptr;
    if (a_szProfile != nullptr) {
      NMRemoteConnection* pnmremoteconnection = ConnectionOf(p, a_szIfName, a_szProfile);
      if (pnmremoteconnection == nullptr) return ENOENT;
      pnmconnection = NM_CONNECTION(pnmremoteconnection);
    }
    return Await(p, ActivateFinish, [&](GAsyncReadyCallback a_pfn, Pending* a_ppending) {
      nm_client_activate_connection_async(p->pnmclient, pnmconnection, NM_DEVICE(pnmdevicewifi), nullptr, nullptr,
                                          a_pfn, a_ppending);
    });
  });
}

GBytes* SsidBytes(const uint8_t* a_pbSsid, size_t a_sizeSsid) {
  // Copies the bytes, so the caller's buffer need not outlive the call; the reference returned is
  // the caller's to release.
  return g_bytes_new(a_pbSsid, a_sizeSsid > 32 ? 32 : a_sizeSsid);
}

// Builds the whole connection in memory first, then removes a stored one of the same name and adds
// the new one. An empty name or an SSID length outside 1 to 32 is refused before the service is
// asked anything.
int SetProfile(void* a_pvContext, const char* a_szIfName, const WifiProfileSettings* a_p) {
  if (a_p == nullptr || a_p->szName[0] == 0 || a_p->u8SsidLength == 0 || a_p->u8SsidLength > 32) return EINVAL;
  return OnDevice(a_pvContext, a_szIfName, [&](NmContext* p, NMDeviceWifi*) {
    NMConnection* pnmconnection = nm_simple_connection_new();
    char* szUuid = nm_utils_uuid_generate();
    NMSetting* pnmsettingConnection = nm_setting_connection_new();
    // Naming the interface binds the profile to this adapter, so other adapters neither list nor
    // find it. The new identifier makes it a connection of its own, even when it takes the place
    // of one with the same name.
    g_object_set(pnmsettingConnection, NM_SETTING_CONNECTION_ID, a_p->szName, NM_SETTING_CONNECTION_UUID, szUuid,
                 NM_SETTING_CONNECTION_TYPE, NM_SETTING_WIRELESS_SETTING_NAME, NM_SETTING_CONNECTION_INTERFACE_NAME,
                 a_szIfName, NM_SETTING_CONNECTION_AUTOCONNECT, a_p->bAutoConnect ? TRUE : FALSE, nullptr);
    g_free(szUuid);
    // The connection takes over the setting, here and below, so settings are not released
    // separately.
    nm_connection_add_setting(pnmconnection, pnmsettingConnection);
    GBytes* pgbytes = SsidBytes(a_p->abSsid, a_p->u8SsidLength);
    NMSetting* pnmsettingWireless = nm_setting_wireless_new();
    g_object_set(pnmsettingWireless, NM_SETTING_WIRELESS_SSID, pgbytes, NM_SETTING_WIRELESS_MODE,
                 NM_SETTING_WIRELESS_MODE_INFRA, nullptr);
    // The setting holds its own reference to the bytes by now.
    g_bytes_unref(pgbytes);
    nm_connection_add_setting(pnmconnection, pnmsettingWireless);
    // An open network must have no security setting at all. WPA and WPA3 personal take the key in
    // the same property and differ only in the key management name.
    if (a_p->wifisecurity != WifiSecurity::Open) {
      NMSetting* pnmsettingSecurity = nm_setting_wireless_security_new();
      g_object_set(pnmsettingSecurity, NM_SETTING_WIRELESS_SECURITY_KEY_MGMT,
                   a_p->wifisecurity == WifiSecurity::Sae ? "sae" : "wpa-psk", NM_SETTING_WIRELESS_SECURITY_PSK,
                   a_p->szKey, nullptr);
      nm_connection_add_setting(pnmconnection, pnmsettingSecurity);
    }
    NMSetting* pnmsettingIp4 = nm_setting_ip4_config_new();
    g_object_set(pnmsettingIp4, NM_SETTING_IP_CONFIG_METHOD, NM_SETTING_IP4_CONFIG_METHOD_AUTO, nullptr);
    nm_connection_add_setting(pnmconnection, pnmsettingIp4);
    // A profile of the same name is replaced, as a stored one would be.
    NMRemoteConnection* pnmremoteconnectionOld = ConnectionOf(p, a_szIfName, a_p->szName);
    int iErr = 0;
    if (pnmremoteconnectionOld != nullptr) {
      iErr = Await(p, DeleteFinish, [&](GAsyncReadyCallback a_pfn, Pending* a_ppending) {
        nm_remote_connection_delete_async(pnmremoteconnectionOld, nullptr, a_pfn, a_ppending);
      });
    }
    // The add starts only after the delete has answered 0. If the delete fails or times out, that
    // is the answer of the call and nothing is added.
    if (iErr == 0) {
      iErr = Await(p, AddFinish, [&](GAsyncReadyCallback a_pfn, Pending* a_ppending) {
        nm_client_add_connection_async(p->pnmclient, pnmconnection, TRUE, nullptr, a_pfn, a_ppending);
      });
    }
    // Reached on every path after the connection was made, so our reference goes whether or not it
    // was stored; the stored profile is a separate object of the client.
    g_object_unref(pnmconnection);
    return iErr;
  });
}

int DeleteProfile(void* a_pvContext, const char* a_szIfName, const char* a_szProfile) {
  return OnDevice(a_pvContext, a_szIfName, [&](NmContext* p, NMDeviceWifi*) {
    NMRemoteConnection* pnmremoteconnection = ConnectionOf(p, a_szIfName, a_szProfile);
    if (pnmremoteconnection == nullptr) return ENOENT;
    return Await(p, DeleteFinish, [&](GAsyncReadyCallback a_pfn, Pending* a_ppending) {
      nm_remote_connection_delete_async(pnmremoteconnection, nullptr, a_pfn, a_ppending);
    });
  });
}

// Our label rides in the connection's user data as hexadecimal text.
constexpr char kLabelKey[] = "tavrok.joined-by";

int GetProfileLabel(void* a_pvContext, const char* a_szIfName, const char* a_szProfile, uint8_t* a_pbLabel,
                    size_t a_sizeMax, size_t* a_psizeLabel) {
  if (a_psizeLabel == nullptr || (a_pbLabel == nullptr && a_sizeMax > 0)) return EINVAL;
  *a_psizeLabel = 0;
  return OnDevice(a_pvContext, a_szIfName, [&](NmContext* p, NMDeviceWifi*) {
    NMRemoteConnection* pnmremoteconnection = ConnectionOf(p, a_szIfName, a_szProfile);
    if (pnmremoteconnection == nullptr) return ENOENT;
    NMSetting* pnmsetting = nm_connection_get_setting(NM_CONNECTION(pnmremoteconnection), NM_TYPE_SETTING_USER);
    const char* szHex =
        pnmsetting != nullptr ? nm_setting_user_get_data(NM_SETTING_USER(pnmsetting), kLabelKey) : nullptr;
    // Tells a profile without our label from one that does not exist, which is ENOENT above.
    if (szHex == nullptr) return ENODATA;
    // Reads two digits for each byte: "0aff" gives 0x0a and 0xff. The first digit is tested before
    // the second, so the loop never reads past the terminator, and a lone last digit is ignored. A
    // character that is not hexadecimal ends the label there, with the bytes before it kept and 0
    // answered.
    for (size_t i = 0; szHex[2 * i] != 0 && szHex[2 * i + 1] != 0 && *a_psizeLabel < a_sizeMax; i++) {
      const int iHigh = g_ascii_xdigit_value(szHex[2 * i]);
      const int iLow = g_ascii_xdigit_value(szHex[2 * i + 1]);
      if (iHigh < 0 || iLow < 0) break;
      a_pbLabel[(*a_psizeLabel)++] = static_cast<uint8_t>(iHigh * 16 + iLow);
    }
    return 0;
  });
}

int SetProfileLabel(void* a_pvContext, const char* a_szIfName, const char* a_szProfile, const uint8_t* a_pbLabel,
                    size_t a_sizeLabel) {
  // 64 bytes become 128 digits, which with the terminator just fill the 129 characters of the text
  // buffer below.
  if (a_pbLabel == nullptr || a_sizeLabel == 0 || a_sizeLabel > 64) return EINVAL;
  return OnDevice(a_pvContext, a_szIfName, [&](NmContext* p, NMDeviceWifi*) {
    NMRemoteConnection* pnmremoteconnection = ConnectionOf(p, a_szIfName, a_szProfile);
    if (pnmremoteconnection == nullptr) return ENOENT;
    char szHex[129] = "";
    // Each step writes two digits and a terminator, which the next step overwrites; the last one
    // ends the text.
    for (size_t i = 0; i < a_sizeLabel; i++) std::snprintf(szHex + 2 * i, 3, "%02x", unsigned(a_pbLabel[i]));
    NMConnection* pnmconnection = NM_CONNECTION(pnmremoteconnection);
    NMSetting* pnmsetting = nm_connection_get_setting(pnmconnection, NM_TYPE_SETTING_USER);
    // A connection without user data has no such setting yet; the one added here is owned by the
    // connection.
    if (pnmsetting == nullptr) {
      pnmsetting = nm_setting_user_new();
      nm_connection_add_setting(pnmconnection, pnmsetting);
    }
    GError* pgerror = nullptr;
    if (!nm_setting_user_set_data(NM_SETTING_USER(pnmsetting), kLabelKey, szHex, &pgerror))
      return Finished(false, pgerror);
    // Up to here only the client's copy has changed. The commit sends the whole connection to the
    // service, and TRUE has it saved to disk, so that the label outlasts a restart.
    return Await(p, CommitFinish, [&](GAsyncReadyCallback a_pfn, Pending* a_ppending) {
      nm_remote_connection_commit_changes_async(pnmremoteconnection, TRUE, nullptr, a_pfn, a_ppending);
    });
  });
}

int ConnectSsid(void* a_pvContext, const char* a_szIfName, const uint8_t* a_pbSsid, size_t a_sizeSsid) {
  if (a_pbSsid == nullptr || a_sizeSsid == 0 || a_sizeSsid > 32) return EINVAL;
  return OnDevice(a_pvContext, a_szIfName, [&](NmContext* p, NMDeviceWifi* pnmdevicewifi) {
    // The service completes the partial connection from what it sees.
    NMConnection* pnmconnection = nm_simple_connection_new();
    GBytes* pgbytes = SsidBytes(a_pbSsid, a_sizeSsid);
    NMSetting* pnmsettingWireless = nm_setting_wireless_new();
    g_object_set(pnmsettingWireless, NM_SETTING_WIRELESS_SSID, pgbytes, nullptr);
    g_bytes_unref(pgbytes);
    nm_connection_add_setting(pnmconnection, pnmsettingWireless);
    // Adds and activates in one request, so on success the service also has a new connection,
    // which this call does not name or label.
    const int iErr = Await(p, AddActivateFinish, [&](GAsyncReadyCallback a_pfn, Pending* a_ppending) {
      nm_client_add_and_activate_connection_async(p->pnmclient, pnmconnection, NM_DEVICE(pnmdevicewifi), nullptr,
                                                  nullptr, a_pfn, a_ppending);
    });
    // Ours in any case, after a failure or a time-out too.
    g_object_unref(pnmconnection);
    return iErr;
  });
}

int Disconnect(void* a_pvContext, const char* a_szIfName) {
  return OnDevice(a_pvContext, a_szIfName, [&](NmContext* p, NMDeviceWifi* pnmdevicewifi) {
    // Acts on the device rather than on a profile: the stored connections remain.
    return Await(p, DisconnectFinish, [&](GAsyncReadyCallback a_pfn, Pending* a_ppending) {
      nm_device_disconnect_async(NM_DEVICE(pnmdevicewifi), nullptr, a_pfn, a_ppending);
    });
  });
}

// The entries are matched to the record's fields by position. Connect and DeleteProfile have the
// same signature, as do Scan and Disconnect, so swapping them would compile without a complaint
// and call the wrong function.
const WifiBackend kwifibackend = {
    "NetworkManager", Open,       Close,         Interfaces,      Current,         Networks,    Scan,      Profiles,
    Connect,          SetProfile, DeleteProfile, GetProfileLabel, SetProfileLabel, ConnectSsid, Disconnect};

}  // namespace

// The record is constant and lives as long as the program; callers neither copy nor free it.
const WifiBackend* WifiBackendNetworkManager() { return &kwifibackend; }

}  // namespace osp
