// The multicast DNS querier: finds the scanners that announce the configured
// DNS-SD services ("_scanner._tcp.local") on the computer's networks, keeps
// one device record per scanner, rewrites "net.list" when they change and
// tells its owner of every arrival and departure.
//
// Threads: "dnsmonitor" asks and reads the answers; "dnssurpriseremovalmonitor"
// keeps asking with a growing pause so that silent scanners age out. The
// owner callback runs on "dnsmonitor" with none of the lists it could reach
// locked (the device list, the adapters' sockets), so the owner may call back
// into the querier (CacheGetSnapshot, SendQuery).
#pragma once

#include <cstddef>
#include <cstdint>

#include "os_cossts.h"
#include "os_costestaccess.h"
#include "os_cosusbfind.h"

class COsDeviceList;
class COsThread;
class COsDnsMonitorImpl;

// A copy of the device, valid during the call: lPnp 1 arrived, 2 gone (then
// lTtl is 0).
typedef void (*OsDnsMonitorCallback)(OsUsbFind* a_posusbfind, void* a_pvOwner);

// SendQuery's flags.
constexpr uint32_t OS_DNSQUERY_MULTICAST = 1;
constexpr uint32_t OS_DNSQUERY_UNICAST = 2;

// Service names the querier asks for at most, and their size.
constexpr int32_t OS_DNSMONITOR_SERVICES = 8;
constexpr size_t OS_DNSMONITOR_SERVICESIZE = 32;

class COsDnsMonitor {
 public:
  // Both lists stay the owner's and must outlive the querier: the drivers'
  // device configuration (static-IP entries, model data) and the filter list
  // of selected devices.
  COsDnsMonitor(COsDeviceList* a_posdevicelistConfig, COsDeviceList* a_posdevicelistFilter);
  ~COsDnsMonitor();
  COsDnsMonitor(const COsDnsMonitor&) = delete;
  COsDnsMonitor& operator=(const COsDnsMonitor&) = delete;

  // A comma-separated list of up to 8 service names. False for an empty
  // list, when the adapter layer cannot be made or a thread not started.
  bool MonitorStart(const char* a_szServiceList, OsDnsMonitorCallback a_pfncallback, void* a_pvOwner);
  // Ends the threads, then frees what they used. A stopped querier cannot be
  // started again.
  void MonitorStop();

  // A copy of every device (the caller deletes it with OsMemDelete), or NULL
  // when there is none.
  COsDeviceList* CacheGetSnapshot();
  // OS_STS_SUCCESS sent, OS_STS_FAIL no service name configured,
  // OS_STS_OFFLINE a socket could not send.
  EOSSTS SendQuery(uint32_t a_u32Flags, int32_t a_i32Count, int32_t a_i32DelayMs);
  void Dump();

  // The adapter layer's "nic.list" text in a 64 KiB block freed with
  // OsMemFree, or NULL.
  char* NicsGet();
  bool NicsRevert(const char* a_szPath, const char* a_szSecond);
  bool NicsScanSsid(const char* a_szRequest, const char* a_szSecond);
  bool NicsSet(const char* a_szPath, const char* a_szXml);
  bool IsPopen();

  // One DNS name of a message of a_sizeMsg bytes at *a_psizeCursor as dotted
  // text; at depth 0 the output is replaced and the cursor moves past the
  // name, at a greater depth the name is appended. False for a malformed
  // name (the output is then what it was at depth > 0, else empty).
  static bool DecodeName(char* a_szOut, size_t a_sizeOut, const uint8_t* a_pbMsg, size_t a_sizeMsg,
                         size_t* a_psizeCursor, int32_t a_i32Depth);
  static const char* TypeName(uint32_t a_u32Type);
  static const char* ClassName(uint32_t a_u32Class);

 private:
  friend struct OsTestAccess;

  COsDnsMonitorImpl* GetImpl() const { return m_posdnsmonitorimpl; }

  static int32_t MonitorThreadProc(COsThread* a_posthread);
  static int32_t SurpriseRemovalThreadProc(COsThread* a_posthread);
  COsDnsMonitorImpl* m_posdnsmonitorimpl;
};
