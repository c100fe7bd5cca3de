/*
 * Looks up a scanner's address in the device list text by its network name. FindInNetList copies
 * one element at a time into a local buffer, so that a tag missing there is not taken from the
 * next device. Wire, then name are checked, and the first match ends the walk.
 */
#include "internal/device/cosdnsresolver_netlist.h"

#include <cstring>

#include "internal/core/cosstring_case.h"
#include "os_cosstring.h"
#include "os_cosxmltext.h"

namespace cosdnsresolver {

namespace {

constexpr size_t kNameSize = 256;
constexpr size_t kDeviceSize = 4096;

void RemoveAll(char* a_sz, const char* a_szWhat) {
  const size_t size = std::strlen(a_szWhat);
  // The search resumes at the same place because the tail has moved there:
  // "scan._scanner._tcp.local" becomes "scan.local". The + 1 moves the closing zero too.
  for (char* sz = std::strstr(a_sz, a_szWhat); sz != nullptr; sz = std::strstr(sz, a_szWhat)) {
    std::memmove(sz, sz + size, std::strlen(sz + size) + 1);
  }
}

}  // namespace

bool FindInNetList(const char* a_szList, const char* a_szName, char* a_szAddress, size_t a_sizeAddress) {
  if (a_szAddress == nullptr || a_sizeAddress == 0) return false;
  a_szAddress[0] = 0;
  if (a_szList == nullptr || a_szName == nullptr || a_szName[0] == 0) return false;
  char szLocal[kNameSize] = {};
  // "scan" also matches "scan.local"; when the longer form can't be written, szLocal stays empty
  // and just the plain name is compared.
  if (std::strchr(a_szName, '.') == nullptr && SStrPrintf(szLocal, sizeof(szLocal), "%s.local", a_szName) < 0)
    szLocal[0] = 0;
  char szDevice[kDeviceSize];
  char szMdns[kNameSize];
  for (const char* sz = std::strstr(a_szList, "<device>"); sz != nullptr; sz = std::strstr(sz + 1, "<device>")) {
    const char* szText = sz + std::strlen("<device>");
    const char* szEnd = std::strstr(szText, "</device>");
    if (szEnd == nullptr) break;
    const size_t size = static_cast<size_t>(szEnd - szText);
    // At most the element's first 4,095 characters are looked at.
    const size_t sizeCopy = size < sizeof(szDevice) ? size : sizeof(szDevice) - 1;
    std::memcpy(szDevice, szText, sizeCopy);
    szDevice[sizeCopy] = 0;
    if (std::strstr(szDevice, "<ether>") == nullptr && std::strstr(szDevice, "<wifi>") == nullptr) continue;
    if (!OsXmlGetTagData(szDevice, "<mdnsname>", "</mdnsname>", szMdns, sizeof(szMdns), 1, 0)) continue;
    RemoveAll(szMdns, "._scanner._tcp");
    if (cosstring::CompareNoCase(szMdns, a_szName) != 0 &&
        (szLocal[0] == 0 || cosstring::CompareNoCase(szMdns, szLocal) != 0))
      continue;
    // A match without a readable address still answers true with empty text, and later devices of
    // that name are not tried.
    if (!OsXmlGetTagData(szDevice, "<ipv4>", "</ipv4>", a_szAddress, a_sizeAddress, 1, 0)) a_szAddress[0] = 0;
    return true;
  }
  return false;
}

}  // namespace cosdnsresolver
