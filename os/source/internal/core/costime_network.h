// Network time with the port and time-out open, so that tests can talk to a
// server of their own on the loopback address.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os_costime.h"

namespace costime {

// The server to ask: the caller's name, or when that is NULL or empty the
// configured one cut at its first ','. OS_STS_SUCCESS, OS_STS_FAIL nothing
// configured, OS_STS_BADARG a name with characters other than letters,
// digits, '.', '-' and '_'.
EOSSTS NetworkServer(const char* a_szServer, char* a_szName, size_t a_sizeName);
EOSSTS GetNetworkTime(OsTimeRecord* a_ptimerecord, const char* a_szServer, uint16_t a_u16Port, int32_t a_i32TimeoutMs);

}  // namespace costime
