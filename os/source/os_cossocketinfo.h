// The multicast DNS socket list: one entry per usable adapter address, with
// the adapter's identity and the two UDP sockets the querier listens and
// asks through. The adapter layer (COsDnsNics) owns the list, opens the
// sockets and fills the entries.
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "os_cosusbfind.h"

class COsLnk;

// Address families as the records store them.
constexpr uint32_t kOsNicFamilyInet = 2;
constexpr uint32_t kOsNicFamilyInet6 = 23;

// An entry keeps its found flag through a scan cycle for this long after it
// was added.
constexpr int64_t kOsSocketInfoGraceSeconds = 5;

// The cast bits: which kinds of answers arrived on an address.
constexpr uint32_t kOsSocketInfoCastMulticast = 1;
constexpr uint32_t kOsSocketInfoCastUnicast = 2;

// One adapter address.
struct OsNicAddress {
  uint32_t u32Family;        // kOsNicFamilyInet or kOsNicFamilyInet6
  uint32_t u32AdapterIndex;  // the system's interface index: tells adapters apart
  uint32_t u32Wire;          // EOSUSBWIRE: OS_USBWIRE_ETHER or OS_USBWIRE_WIFI
  sockaddr_in sockaddrin;    // the IPv4 address (family 2)
  sockaddr_in6 sockaddrin6;  // the IPv6 address (family 23)
  char szDnsSuffix[512];
  char szDescription[256];
  char szFriendlyName[256];
  char szGuid[64];  // the adapter's GUID in braces
  OsUsbSsid osusbssid;
  uint32_t u32Mtu;
};

// One list entry. A socket value of 0 means none: the platform layer never
// hands out descriptors 0 to 2 for these sockets. A socket is its own
// waitable here, so the event fields stay 0.
struct OsSocketInfo {
  uint8_t bFound;
  uint32_t u32Cast;
  OsNicAddress osnicaddress;
  int32_t iMulticastSocket;
  int32_t iQuerySocket;
  uint8_t bUnicastSent;
  int64_t i64Stamp;  // monotonic seconds when added (for the grace period)
  int32_t iMulticastEvent;
  int32_t iQueryEvent;
};

// Called with a copy of an entry about to be removed, the list locked: it
// must not walk the list.
typedef void (*OsSocketInfoCallback)(void* a_pvArg, OsSocketInfo* a_possocketinfo);

class COsSocketInfoList {
 public:
  COsSocketInfoList();
  // Closes no socket of the entries still in the list.
  ~COsSocketInfoList();
  COsSocketInfoList(const COsSocketInfoList&) = delete;
  COsSocketInfoList& operator=(const COsSocketInfoList&) = delete;

  // A copy, stamped now and found.
  bool Add(const OsSocketInfo* a_possocketinfo);
  // Walks: GetFirst takes the lock in any case; Unlock ends the walk.
  OsSocketInfo* GetFirst(const char* a_szOwner, const char* a_szFile, int a_iLine);
  OsSocketInfo* GetNext(OsSocketInfo* a_possocketinfo);
  void Unlock();

  // Clears the found flag of every entry older than the grace period.
  void ClearAllAdapterFound();
  // On an entry reached in a walk (no lock taken); nothing for NULL.
  void SetFound(OsSocketInfo* a_possocketinfo);
  void SetUnicastSent(OsSocketInfo* a_possocketinfo, bool a_bFlag);
  // ORs the bits into the first entry of the same adapter.
  void SetCast(const OsSocketInfo* a_possocketinfo, uint32_t a_u32Bits);
  // Closes and removes the first entry of the same adapter and family with
  // the same address; with a_bKeepLocked the caller holds the lock.
  void Remove(const OsSocketInfo* a_possocketinfo, bool a_bKeepLocked);
  // Removes every entry whose found flag is clear, handing each to the
  // callback first. Always true.
  bool RemoveAllUnusedAdapters(OsSocketInfoCallback a_pfncallback, void* a_pvArg, bool* a_pbRemoved);

 private:
  COsLnk* m_poslnk;
};
