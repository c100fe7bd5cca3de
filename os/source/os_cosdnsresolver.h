// A scanner's host name as dotted IPv4 text: dotted text as it stands, a
// scanner that the service's multicast-DNS discovery found (its "net.list",
// read only while the monitor's mask has OS_MONITORMASK_MDNS), else the
// system's resolver.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os_cossts.h"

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
