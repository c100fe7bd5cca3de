// The services the lists borrow from other components, and small helpers of
// the reader, writer and files.
#include <atomic>
#include <cstring>

#include "internal/device/cosdevicelist_impl.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosxmltext.h"

namespace cosdevicelist {

namespace {
const OsDeviceListServices kNone = {};
std::atomic<const OsDeviceListServices*> s_posservices{&kNone};
OsDeviceListServices s_osservices;
}  // namespace

const OsDeviceListServices* Services() { return s_posservices.load(); }

int Resolve(COsDnsResolver* a_posdnsresolver, const char* a_szName, char* a_szAddress, size_t a_sizeAddress) {
  const OsDeviceListServices* p = Services();
  COsDnsResolver* posdnsresolver = a_posdnsresolver;
  if (posdnsresolver == nullptr && p->pfnResolverNew != nullptr) {
    posdnsresolver = p->pfnResolverNew();
    if (posdnsresolver)
      OSTRACE(OS_LOG_TRACE, "mem>>> addr:%p  size:%7d  new %s", static_cast<void*>(posdnsresolver), 0,
              "COsDnsResolver");
  }
  if (posdnsresolver == nullptr || p->pfnQuery == nullptr) {
    OSLOG(OS_LOG_ERROR, "COsDsnResolver failed...<%s>", a_szName);
    if (posdnsresolver != a_posdnsresolver && p->pfnResolverDelete) p->pfnResolverDelete(posdnsresolver);
    return -1;
  }
  const bool b = p->pfnQuery(posdnsresolver, a_szName, a_szAddress, a_sizeAddress);
  if (posdnsresolver != a_posdnsresolver && p->pfnResolverDelete) {
    OSTRACE(OS_LOG_TRACE, "mem>>> addr:%p delete-object", static_cast<void*>(posdnsresolver));
    p->pfnResolverDelete(posdnsresolver);
  }
  return b ? 1 : 0;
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
  const OsDeviceListServices* p = Services();
  char* szText = p->pfnDeviceConfig ? p->pfnDeviceConfig(a_szLibrary) : nullptr;
  if (szText == nullptr) return nullptr;
  // Cut in place: without both tags the text becomes empty.
  if (szText[0] != '\0') OsXmlGetTagData(szText, "<devdevicelist>", "</devdevicelist>", szText, 0, true, false);
  return szText;
}

}  // namespace cosdevicelist

void OsDeviceListSetServices(const OsDeviceListServices* a_posservices) {
  using namespace cosdevicelist;
  if (a_posservices == nullptr) {
    s_posservices.store(&kNone);
    return;
  }
  s_osservices = *a_posservices;
  s_posservices.store(&s_osservices);
}
