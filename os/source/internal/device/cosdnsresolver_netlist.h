// The part of "net.list" the resolver reads: the address of a network
// scanner by its multicast-DNS name. Not the device-list reader: that one
// resolves each static-IP entry's name as it reads, which from inside the
// resolver would read this list again, without end.
#pragma once

#include <cstddef>

namespace cosdnsresolver {

// Walks the list's "<device>" elements; a device with an "<ether>" or
// "<wifi>" wire whose "<mdnsname>" (without "._scanner._tcp") equals the
// name, or the name with ".local" appended when it has no dot, ignoring
// case, gives its "<ipv4>" text. True when a device matched (its address
// may be empty); a_szAddress is always a text.
bool FindInNetList(const char* a_szList, const char* a_szName, char* a_szAddress, size_t a_sizeAddress);

}  // namespace cosdnsresolver
