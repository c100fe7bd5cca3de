// The adapter layer of the multicast DNS querier: the computer's network
// adapters, two UDP sockets per usable IPv4 address, the adapter and Wi-Fi
// network records behind "nic.list", the waits for datagrams and adapter
// changes, and the sends to the mDNS groups. It runs in the scanner service.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os_cossocketinfo.h"
#include "os_cossts.h"
#include "os_costestaccess.h"
#include "os_cosusbfind.h"

class COsDeviceList;
class COsLnk;
class COsThread;
class COsDnsNicsImpl;

// Why a read ended. EXIT is final: nothing replaces it once set.
constexpr uint32_t OSDNS_CANCEL_EXIT = 1;
constexpr uint32_t OSDNS_CANCEL_UPDATE = 2;
constexpr uint32_t OSDNS_CANCEL_SCANSSID = 3;

// One adapter, or one Wi-Fi network an adapter sees.
struct OsNicRecord {
  char szFriendlyName[256];
  char szDescription[256];
  char szDnsSuffix[512];
  uint8_t abGuid[16];
  OsUsbSsid osusbssid;
  char szProfile[256];
  uint8_t bConnected;
  uint8_t bSeen;
  uint8_t bFound;
  uint8_t bAdapterRecord;
  uint8_t bWifi;
  uint8_t bEther;
  uint32_t u32IfType;
  int32_t i32Retries;
  uint64_t u64Expiry;  // monotonic seconds after which an unseen network goes
};

// Datagrams up to this size are kept inline.
constexpr uint32_t kOsDnsPacketInline = 512;

// One received datagram: pbData is a tracked heap copy (OsMemFree) when the
// datagram is longer than the inline bytes, else NULL.
struct OsDnsPacket {
  uint8_t* pbData;
  uint8_t abInline[kOsDnsPacketInline];
  uint32_t u32Length;
  OsNicAddress osnicaddress;  // the adapter it arrived on
};

class COsDnsNics {
 public:
  // The filter list feeds the automatic Wi-Fi connection; it stays owned by
  // the caller and must outlive this object.
  explicit COsDnsNics(COsDeviceList* a_posdevicelistFilter);
  // Closes the sockets of the entries still in the list.
  ~COsDnsNics();
  COsDnsNics(const COsDnsNics&) = delete;
  COsDnsNics& operator=(const COsDnsNics&) = delete;

  // One adapter scan (at most one per 5 seconds): opens sockets for new
  // addresses, closes those of vanished ones (each handed to the callback
  // first), refreshes the records and writes "nic.list" when its text
  // changed. True when "nic.list" was written.
  bool UpdateList(bool* a_pbChanged, OsSocketInfoCallback a_pfncallback, void* a_pvArg);
  bool AddAdapter(const OsNicAddress* a_posnicaddress, bool* a_pbAdded);
  // By family and address; sets the entry's found flag.
  bool Find(const OsNicAddress* a_posnicaddress, OsNicAddress* a_posnicaddressOut);
  bool FindSocketInfo(uint32_t a_u32AdapterIndex, OsNicAddress* a_posnicaddressOut);
  void RemoveSocketInfo(const OsNicAddress* a_posnicaddress);
  OsSocketInfo* SocketInfoGetFirst(const char* a_szOwner, const char* a_szFile, int a_iLine);
  OsSocketInfo* SocketInfoGetNext(OsSocketInfo* a_possocketinfo);
  void SocketInfoUnlock();

  // Waits for datagrams (a negative time-out waits without limit) and
  // appends each as an OsDnsPacket to the caller's list (a COsLnk of
  // OsDnsPacket items). False when none arrived: the cancel code tells why (a
  // time-out sets UPDATE). A datagram is tied to the adapter it came in on;
  // one whose IPv4 source is on none of that adapter's subnets (routed here
  // from off the link) is dropped.
  bool Read(COsLnk* a_poslnkPackets, int64_t a_i64TimeoutMs);
  // Sends the packet through every query socket to the mDNS group; with the
  // unicast flag only through those that have not sent one since their flag
  // was cleared. OS_STS_SUCCESS, or OS_STS_OFFLINE when a socket could not
  // send.
  EOSSTS Write(const void* a_pvPacket, uint32_t a_u32Length, bool a_bUnicast);

  // The scan request time is in monotonic seconds (0 before any request).
  void SetCancel(uint32_t a_u32Code);
  uint32_t GetCancel(uint64_t* a_pu64ScanRequestTime);
  void ResetChange(uint64_t* a_pu64ScanRequestTime);

  // Adapter change notifications (rtnetlink): while started, Read also
  // wakes for adapter and address changes.
  bool NotifyStart();
  // Sets EXIT, wakes the reader, waits up to 5 s for the thread (when
  // given) and stops the notifications.
  void NotifyStop(COsThread* a_posthread);

  // The socket list to the mDNS trace.
  void Dump();

  // The "nic.list" text.
  bool NicsGet(char* a_szOut, size_t a_sizeOut);
  // "UpdateList" hands a scan to the receive loop; a path names a request
  // file in the lists folder, which is deleted before the Wi-Fi scan; NULL
  // scans now.
  bool NicsScanSsid(const char* a_szRequest, const char* a_szSecond, COsThread* a_posthread);
  // Joins the ad hoc network of a filtered Wi-Fi scanner when its adapter
  // is not connected.
  void AutoConnect();
  // Joins the Wi-Fi network of a request (a "nic.list" adapter element with
  // <save>, <nicfriendlyname>, <nicguid>, <ssidname>, <ssidnamehex>,
  // <ssidprofile>) given through a request file of the lists folder; a
  // ".profile" file beside it is the profile to store. True when the adapter
  // is on the network or the join was accepted.
  bool NicsSet(const char* a_szPath, const char* a_szXml);
  // Goes back to the network of the last saving join, or off the network
  // when there was none, and removes the profile the join stored. Both texts
  // are required and only traced.
  bool NicsRevert(const char* a_szPath, const char* a_szSecond);

 private:
  friend struct OsTestAccess;

  COsDnsNicsImpl* GetImpl() const { return m_posdnsnicsimpl; }

  COsDnsNicsImpl* m_posdnsnicsimpl;
};
