// Network utilities of the socket component: the firewall rule for
// multicast DNS, ICMP echo, and whether this computer is inside the maker's
// own network.
#pragma once

#include <cstdint>

#include "os_cossts.h"

// This system keeps no firewall policy of its own to add rules to: always
// false, with one trace line.
bool OsSocketFirewallSet(const char* a_szProgram, const char* a_szRuleName, const char* a_szDescription,
                         const char* a_szGroup, const char* a_szNote, bool a_bForce);

// Sends up to a_i32Count echo requests to the host (a name is resolved for
// IPv4), waiting up to the time-out after each for its reply.
// OS_STS_SUCCESS when one was answered, OS_STS_TIMEOUT when none was (also
// for a count of 0), OS_STS_FAIL when the host does not resolve or nothing
// can be sent.
EOSSTS OsSocketPing(const char* a_szHost, int32_t a_i32Count, int32_t a_i32TimeoutMs);

// True inside the maker's own network, judged by this computer's name and
// by which of the network's names resolve; worked out once per process.
bool OsSocketIsInHouseNetwork();
