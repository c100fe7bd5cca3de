// The querier's private state and the steps its threads run.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "os_cosdnsmonitor.h"
#include "os_cosdnsnics.h"
#include "os_cosdnsrecord.h"
#include "os_cosusbfind.h"

class COsDeviceList;
class COsDnsResolver;
class COsDnsNics;
class COsDnsRecordMgr;
class COsLnk;
class COsThread;

namespace cosdnsmonitor {

// Records kept from one datagram.
constexpr int32_t kRecords = 256;
// SRV targets remembered from one datagram.
constexpr int32_t kTargets = 128;
constexpr size_t kTargetSize = 64;
// A device no record refreshed for longer than this is gone.
constexpr int64_t kExpirySeconds = 130;
constexpr uint16_t kTypeDropped = 0xFFFF;

}  // namespace cosdnsmonitor

class COsDnsMonitorImpl {
 public:
  COsDnsNics* posdnsnics = nullptr;
  COsDnsResolver* posdnsresolver = nullptr;
  COsDnsRecordMgr* posdnsrecordmgr = nullptr;
  COsThread* posthreadMonitor = nullptr;
  std::atomic<bool> bMonitorStarted{false};
  COsThread* posthreadSurprise = nullptr;
  std::atomic<bool> bSurpriseStarted{false};
  char aszService[OS_DNSMONITOR_SERVICES][OS_DNSMONITOR_SERVICESIZE] = {};
  int32_t i32Records = 0;
  OsDnsRecord aosdnsrecord[cosdnsmonitor::kRecords];  // zeroed slot by slot as used
  OsDnsMonitorCallback pfncallback = nullptr;
  void* pvOwner = nullptr;
  COsDeviceList* posdevicelist = nullptr;
  COsDeviceList* posdevicelistConfig = nullptr;
  COsDeviceList* posdevicelistFilter = nullptr;
  bool bPopen = false;
  bool bNotifying = false;
  bool bStopped = false;

  // Owner events gathered under the device list's lock and delivered after
  // it is released.
  std::vector<OsUsbFind> vecosusbfindPending;
  // The announced devices of the datagram in hand whose address or ports
  // changed (compared, never followed: the expiry step may free them).
  std::vector<const OsUsbFind*> vecposusbfindMoved;

  // dns-sd mode: the browsing tool, the lines it printed for "popendata",
  // the thread that handles them, the tool's path and the short runs' line
  // buffer.
  COsThread* posthreadDnsSd = nullptr;
  COsLnk* poslnkLines = nullptr;
  COsThread* posthreadPopenData = nullptr;
  char szDnsSdPath[512] = {};
  char* pszLineBuffer = nullptr;
  std::atomic<bool> bPopenStopping{false};
};

namespace cosdnsmonitor {

// Fills the service slots from a comma-separated list; the number taken.
int32_t SetServiceNames(COsDnsMonitorImpl* a_p, const char* a_szServiceList);

// Query packets and naming.
bool IsServiceName(COsDnsMonitorImpl* a_p, const char* a_szName);
EOSSTS SendQuery(COsDnsMonitorImpl* a_p, uint32_t a_u32Flags, int32_t a_i32Count, int32_t a_i32DelayMs);
// The query datagram for the configured names; its length, 0 when none fit.
size_t BuildQuery(COsDnsMonitorImpl* a_p, uint8_t* a_pbPacket, size_t a_sizePacket, uint16_t a_u16Id,
                  uint16_t a_u16Class);
void LogLostSocket(EOSSTS a_eossts);

// The receive loop and its filter.
void Probe(COsDnsMonitorImpl* a_p, COsThread* a_posthread);
// The static-IP scanners the drivers declare, as devices that never age.
void SeedStaticIp(COsDnsMonitorImpl* a_p);
// One datagram through the filter into the devices; the owner's events wait
// in the pending list (DeliverPending).
void HandleDatagram(COsDnsMonitorImpl* a_p, const OsDnsPacket* a_posdnspacket);
bool FilterResourceRecords(COsDnsMonitorImpl* a_p, const OsDnsPacket* a_posdnspacket, const uint8_t* a_pbData,
                           size_t a_sizeData);

// Answers to devices.
void LogRecordResources(COsDnsMonitorImpl* a_p, const OsDnsPacket* a_posdnspacket, const uint8_t* a_pbData,
                        size_t a_sizeData);
bool AddServiceRecord(COsDnsMonitorImpl* a_p, uint16_t a_u16Type, const OsUsbFind* a_posusbfind);
void AdapterCallback(void* a_pvMonitor, OsSocketInfo* a_possocketinfo);
bool CaptureResourceRecords(COsDnsMonitorImpl* a_p, const OsDnsPacket* a_posdnspacket, const uint8_t* a_pbData,
                            size_t a_sizeData);
// Removes the devices that said goodbye or stayed silent too long, their
// events gathered; true when the owner is to be told of one.
bool ExpireDevices(COsDnsMonitorImpl* a_p);
// Monotonic seconds at which the next device falls silent too long, 0 none.
int64_t NextExpiry(COsDnsMonitorImpl* a_p);
// Calls the owner with each gathered event; no lock of ours is held.
void DeliverPending(COsDnsMonitorImpl* a_p);
void WriteNetList(COsDnsMonitorImpl* a_p, bool a_bResolver, bool a_bKeepIpv4);
void Dump(COsDnsMonitorImpl* a_p);
int64_t ExpirySeconds();

// The surprise-removal loop.
void SurpriseRemoval(COsDnsMonitorImpl* a_p, COsThread* a_posthread);

// A number setting of the main section, read with base 0.
int32_t CfgNumber(int32_t a_i32Tag);

// dns-sd mode. The tool's path (the Windows folder's "system32/dns-sd"):
// false when it is not an executable file.
bool DnsSdPath(char* a_szPath, size_t a_sizePath);
// Makes the mode's objects; false (all freed) when one cannot be had.
bool PopenPrepare(COsDnsMonitorImpl* a_p);
// Stops the browsing tool and the handler thread and frees the objects.
void PopenStop(COsDnsMonitorImpl* a_p);
// "dnsmonitor": keeps the browsing tool running and queues its lines.
void PopenStart(COsDnsMonitorImpl* a_p, COsThread* a_posthread);
// "popendata": handles the queued lines of the browse run, or of a
// semicolon-separated listing.
void PopenDataWindows(COsDnsMonitorImpl* a_p, COsThread* a_posthread);
void PopenDataLinux(COsDnsMonitorImpl* a_p, COsThread* a_posthread);
// One line of each kind; the short runs go through a_posthreadRun.
void PopenWindowsLine(COsDnsMonitorImpl* a_p, COsThread* a_posthreadRun, const char* a_szLine);
void PopenLinuxLine(COsDnsMonitorImpl* a_p, const char* a_szLine);

// The pure readers of the tool's lines. The browse columns: the interface
// index (-1 when the column is missing) and the instance name.
void BrowseColumns(const char* a_szLine, int32_t* a_pi32Index, char* a_szInstance, size_t a_sizeInstance);
// The resolve line's host (without its final dot) and port; false when the
// line is not the answer for that full name on that interface.
bool ResolveAnswer(const char* a_szLine, const char* a_szFullName, int32_t a_i32Index, char* a_szHost,
                   size_t a_sizeHost, char* a_szPort, size_t a_sizePort);
// The address line's IPv4 text for the host on that interface.
bool AddressAnswer(const char* a_szLine, const char* a_szHost, int32_t a_i32Index, char* a_szIpv4, size_t a_sizeIpv4);
// The TXT line's data bytes for the full name on that interface; their
// number, 0 when the line is not the answer.
size_t TxtAnswer(const char* a_szLine, const char* a_szFullName, int32_t a_i32Index, uint8_t* a_pbData,
                 size_t a_sizeData);
// TXT data (length-prefixed strings, a zero length or the end ends them)
// as the native mode's strings; false when none.
bool TxtDataToStrings(const uint8_t* a_pbData, size_t a_sizeData, OsDnsRecordTxt* a_posdnsrecordtxt);
// The double-quoted strings of the listing's TXT field.
bool TxtFieldToStrings(const char* a_szField, OsDnsRecordTxt* a_posdnsrecordtxt);

}  // namespace cosdnsmonitor
