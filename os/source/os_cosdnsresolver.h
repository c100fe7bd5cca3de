// A scanner's host name as dotted IPv4 text: dotted text as it stands, a
// scanner that the service's multicast-DNS discovery found (its "net.list"),
// else the system's resolver.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os_cossts.h"

// The device monitor's mask bit for multicast-DNS discovery.
constexpr uint32_t OS_MONITORMASK_MDNS = 2;
// The service monitor's mask, 0 until a monitor runs in service mode; with
// OS_MONITORMASK_MDNS set the resolver answers discovered names from
// "net.list".
extern uint32_t g_ulmonitormask;

class COsDnsResolver {
 public:
  COsDnsResolver();
  ~COsDnsResolver();
  COsDnsResolver(const COsDnsResolver&) = delete;
  COsDnsResolver& operator=(const COsDnsResolver&) = delete;

  // OS_STS_SUCCESS with the address in a_szAddress, else OS_STS_FAIL with
  // it empty.
  EOSSTS Query(const char* a_szName, char* a_szAddress, size_t a_sizeAddress);
};

// One look-up through a resolver made for it. OS_STS_SUCCESS or OS_STS_FAIL.
EOSSTS OsDnsResolve(const char* a_szName, char* a_szAddress, size_t a_sizeAddress);
// For library stop: the system resolver needs no library here.
void OsDnsResolverTerminateStatic();
