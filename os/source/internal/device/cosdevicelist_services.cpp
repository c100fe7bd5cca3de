// What the lists ask of the resolver and the driver libraries, and small
// helpers of the reader, writer and files.
#include <cstring>

#include "internal/device/cosdevicelist_impl.h"
#include "os_cosdnsresolver.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosusbdeviceconfig.h"
#include "os_cosxmltext.h"

namespace cosdevicelist {

int Resolve(COsDnsResolver* a_posdnsresolver, const char* a_szName, char* a_szAddress, size_t a_sizeAddress) {
  COsDnsResolver* posdnsresolver = a_posdnsresolver ? a_posdnsresolver : OsMemNew(COsDnsResolver);
  if (posdnsresolver == nullptr) {
    OSLOG(OS_LOG_ERROR, "COsDsnResolver failed...<%s>", a_szName);
    return -1;
  }
  const EOSSTS eossts = posdnsresolver->Query(a_szName, a_szAddress, a_sizeAddress);
  if (posdnsresolver != a_posdnsresolver) OsMemDelete(posdnsresolver);
  return eossts == OS_STS_SUCCESS ? 1 : 0;
}

bool SerialValue(const char* a_szSerial, uint64_t* a_pu64Value) {
  *a_pu64Value = 0;
  if (a_szSerial == nullptr) return false;
  const char* sz = a_szSerial;
  while ((*sz >= 'a' && *sz <= 'z') || (*sz >= 'A' && *sz <= 'Z')) ++sz;
  if (*sz < '0' || *sz > '9') return false;
  uint64_t u64 = 0;
  for (; *sz >= '0' && *sz <= '9'; ++sz) {
    const uint64_t u64Digit = uint64_t(*sz - '0');
    if (u64 > (UINT64_MAX - u64Digit) / 10) return false;
    u64 = u64 * 10 + u64Digit;
  }
  *a_pu64Value = u64;
  return true;
}

bool IsPathComponent(const char* a_szText) {
  if (a_szText == nullptr || a_szText[0] == '\0') return false;
  if (strcmp(a_szText, ".") == 0 || strcmp(a_szText, "..") == 0) return false;
  for (const unsigned char* pu = reinterpret_cast<const unsigned char*>(a_szText); *pu; ++pu) {
    if (*pu < 0x20 || *pu == 0x7F || *pu == '/' || *pu == '\\') return false;
  }
  return strstr(a_szText, "..") == nullptr;
}

char* DeviceConfigText(const char* a_szLibrary) {
  char* szText = OsUsbDeviceConfig(a_szLibrary, false, nullptr);
  if (szText == nullptr) return nullptr;
  // An empty text is a library without a device configuration.
  if (szText[0] == '\0') {
    OsMemFree(szText, __FILE__, __LINE__, OS_LOG_MEM, true);
    return nullptr;
  }
  // Cut in place: without both tags the text becomes empty.
  OsXmlGetTagData(szText, "<devdevicelist>", "</devdevicelist>", szText, 0, true, false);
  return szText;
}

}  // namespace cosdevicelist
