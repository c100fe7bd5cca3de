// The resolver's readers of outside text: a net.list searched for a few
// names into an output of exactly the stated size, and the same bytes read
// as a resolv.conf for its search suffixes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// Both readers are internal: they are what the resolver and the host search
// read the files with.
#include "internal/device/cosdnsnics_resolvconf.h"
#include "internal/device/cosdnsresolver_netlist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* a_pu8Data, size_t a_sizeData) {
  if (a_sizeData == 0) return 0;
  const size_t sizeOut = (a_pu8Data[0] & 0x1F) + 1;
  const std::string strText(reinterpret_cast<const char*>(a_pu8Data + 1), a_sizeData - 1);
  for (const char* szName : {"Scan1", "Scan1.local", "a", "x.y"}) {
    std::vector<char> vchOut(sizeOut);
    cosdnsresolver::FindInNetList(strText.c_str(), szName, vchOut.data(), vchOut.size());
    if (std::memchr(vchOut.data(), 0, vchOut.size()) == nullptr) std::abort();
  }
  char aszSuffix[cosdnsnics::kSuffixes][cosdnsnics::kSuffixSize];
  const size_t sizeCount = cosdnsnics::DnsSuffixes(strText.c_str(), aszSuffix, cosdnsnics::kSuffixes);
  if (sizeCount > cosdnsnics::kSuffixes) std::abort();
  for (size_t i = 0; i < sizeCount; i++) {
    if (aszSuffix[i][0] == 0 || std::strlen(aszSuffix[i]) >= cosdnsnics::kSuffixSize) std::abort();
  }
  return 0;
}
