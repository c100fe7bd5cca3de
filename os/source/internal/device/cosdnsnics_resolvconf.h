// The DNS suffixes of the computer's adapters: the resolver configuration's
// search list (or its local domain).
#pragma once

#include <cstddef>

namespace cosdnsnics {

constexpr size_t kSuffixSize = 256;
constexpr size_t kSuffixes = 6;

// The suffixes of a resolv.conf text: the last "search" or "domain" line
// wins, as for the system's resolver; a trailing dot is dropped and a suffix
// too long for its slot is skipped. Answers how many were stored.
size_t DnsSuffixes(const char* a_szText, char (*a_aszSuffix)[kSuffixSize], size_t a_sizeMax);

// The same from the system's file.
size_t SystemDnsSuffixes(char (*a_aszSuffix)[kSuffixSize], size_t a_sizeMax);

}  // namespace cosdnsnics
