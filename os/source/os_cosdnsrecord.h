// One DNS resource record as the discovery keeps it, and the store that
// keeps such records across datagrams: refreshes them, ages them out by
// their time to live, withdraws a whole service instance when its pointer
// record goes, and joins the SRV, A, PTR and TXT records of one instance on
// one adapter into a device record.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os_cosdnsnics.h"
#include "os_cosusbfind.h"

class COsLnk;

constexpr uint32_t OS_DNSRECORD_NAMESIZE = 256;
constexpr uint32_t OS_DNSRECORD_TXTSTRINGS = 256;

// The store's state of a record.
typedef uint32_t EOSDNSRECORDSTATE;
constexpr EOSDNSRECORDSTATE OS_DNSRECORD_UNCHANGED = 0;
constexpr EOSDNSRECORDSTATE OS_DNSRECORD_ADDED = 1;
constexpr EOSDNSRECORDSTATE OS_DNSRECORD_EXPIRED = 2;
constexpr EOSDNSRECORDSTATE OS_DNSRECORD_REFRESHED = 3;

struct OsDnsRecordSrv {
  char szTarget[OS_DNSRECORD_NAMESIZE];
  uint16_t u16Port;
  uint16_t u16Priority;
  uint16_t u16Weight;
};

struct OsDnsRecordTxt {
  uint32_t u32Count;
  char aszText[OS_DNSRECORD_TXTSTRINGS][OS_DNSRECORD_NAMESIZE];
};

union OsDnsRecordData {
  uint8_t abIpv4[4];
  uint8_t abIpv6[16];
  char szPtrTarget[OS_DNSRECORD_NAMESIZE];
  OsDnsRecordSrv srv;
  OsDnsRecordTxt txt;
};

// Texts are NUL-terminated UTF-8. The name is the owner name: the instance
// for SRV and TXT, the service type for PTR, the host for A and AAAA.
struct OsDnsRecord {
  uint16_t u16Type;  // 1 A, 12 PTR, 16 TXT, 28 AAAA, 33 SRV
  uint32_t u32Ttl;   // 0: withdrawn
  char szName[OS_DNSRECORD_NAMESIZE];
  OsDnsRecordData data;
  OsNicAddress osnicaddress;  // the adapter the answer arrived on
  int64_t i64Stamp;           // monotonic seconds of the store's last add or refresh
  EOSDNSRECORDSTATE eosdnsrecordstate;
};

// Names in DNS compare without regard to ASCII case.
bool OsDnsNameEqual(const char* a_szA, const char* a_szB);

// Appends the TXT strings to the device's acTxt and sets the fields of the
// keys the scanners announce (displayname=, lockportin=, eventportin=,
// mdl=, mfg=, pid=, sn=, vid=). False after "Data overflow!!!": what fitted
// stays.
bool OsDnsTxtToDevice(const OsDnsRecordTxt* a_posdnsrecordtxt, OsUsbFind* a_posusbfind);

class COsDnsRecordMgr {
 public:
  // A store holds at most this many records; a new one beyond it is
  // refused (refreshes of stored ones still go in).
  static constexpr uint32_t kMaxRecords = 1024;

  COsDnsRecordMgr();
  ~COsDnsRecordMgr();
  COsDnsRecordMgr(const COsDnsRecordMgr&) = delete;
  COsDnsRecordMgr& operator=(const COsDnsRecordMgr&) = delete;

  // Resets every state, stores the record (NULL: none) and, unless skipped,
  // ages the store. With the lock flag the list's lock is taken and stays
  // held on return.
  void UpdateAndLock1(const OsDnsRecord* a_posdnsrecord, bool a_bLock, bool a_bSkipAgeing);
  // Removes the expired records, resets the others and releases the lock.
  void UpdateAndUnlock();
  void Unlock();
  bool IsEmpty();
  uint32_t GetCount();

  // The SRV record of the next complete instance (its device in the out
  // record when given), or NULL. The walk: GetFirstDevice with the lock
  // flag, GetNextDevice with each answer until NULL, then Unlock.
  OsDnsRecord* GetDevice(const char* a_szOwner, const char* a_szFile, int a_iLine, OsDnsRecord* a_posdnsrecordStart,
                         OsUsbFind* a_posusbfind, bool a_bLock);
  OsDnsRecord* GetFirstDevice(const char* a_szOwner, const char* a_szFile, int a_iLine, OsUsbFind* a_posusbfind,
                              bool a_bLock);
  OsDnsRecord* GetNextDevice(OsDnsRecord* a_posdnsrecordService, OsUsbFind* a_posusbfind);

 private:
  void Age();
  COsLnk* m_poslnk;
  uint32_t m_u32Count;
};
