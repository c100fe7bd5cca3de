/*
 * Looks a name up in up to three places, in a fixed order, and stops at the first that answers.
 * OsDnsResolve makes a COsDnsResolver for one call; its constructor initializes the sockets before
 * Query uses the address conversions. Query empties the caller's buffer first and again on
 * failure, and FromNetList relies on that, since a non-empty buffer is its sign of a hit.
 */
#include "os_cosdnsresolver.h"

#include <cstring>

#include "internal/device/cosdnsresolver_netlist.h"
#include "os_coscfg.h"
#include "os_cosfileio.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosmonitorstate.h"
#include "os_cossocket.h"
#include "os_cosstring.h"
#include "osp_socket.h"

namespace {

constexpr size_t kWorkSize = 4096;

// The discovered scanner's address from the service's "net.list"; true
// when it gave one.
bool FromNetList(const char* a_szName, char* a_szAddress, size_t a_sizeAddress) {
  char szPath[512];
  if (COsCfg::PathGet(szPath, sizeof(szPath), OS_PATH_WRITEABLE_FILE_VMSCANNERSERVICE_NETLIST, nullptr, nullptr,
                      nullptr, nullptr) != OS_STS_SUCCESS) {
    return false;
  }
  char* szList = nullptr;
  uint32_t u32Read = 0;
  if (OsFileReadNoFollow(szPath, &szList, true, 0, &u32Read, 10000) != OS_STS_SUCCESS || szList == nullptr)
    return false;
  // The search's own result is not used: the return below looks at the first byte of a_szAddress,
  // so the caller must pass a buffer that is already empty.
  if (szList[0] != 0) cosdnsresolver::FindInNetList(szList, a_szName, a_szAddress, a_sizeAddress);
  OsMemFree(szList, __FILE__, __LINE__, OS_LOG_MEM, true);
  return a_szAddress[0] != 0;
}

}  // namespace

COsDnsResolver::COsDnsResolver() {
  if (!OsSocketInitializeStatic()) OSLOG(OS_LOG_ERROR, "OsSocketInitializeStatic failed...");
}

COsDnsResolver::~COsDnsResolver() = default;

EOSSTS COsDnsResolver::Query(const char* a_szName, char* a_szAddress, size_t a_sizeAddress) {
  if (a_szName == nullptr || a_szAddress == nullptr || a_sizeAddress == 0) {
    OSLOG(OS_LOG_ERROR, "null argument...");
    return OS_STS_FAIL;
  }
  std::memset(a_szAddress, 0, a_sizeAddress);
  auto* szWork = static_cast<char*>(OsMemAlloc(kWorkSize, __FILE__, __LINE__, OS_LOG_MEM, true, nullptr));
  if (szWork == nullptr) {
    OSLOG(OS_LOG_ERROR, "OsMemQuickAlloc failed...");
    return OS_STS_FAIL;
  }
  EOSSTS eossts = OS_STS_FAIL;
  // Only canonical dotted text stands as it is: 10.0.0.01 is a name.
  uint32_t u32Address = 0;
  if (OsSocketGetInetPton()(osp::kFamilyInet, a_szName, &u32Address) != 1) u32Address = 0;
  if (OsSocketGetInetNtop()(osp::kFamilyInet, &u32Address, szWork, 64) != nullptr &&
      std::strcmp(szWork, a_szName) == 0) {
    // The copy can fail when the caller's buffer is too short for the text, and then the query
    // fails.
    eossts = SStrCpy(a_szAddress, a_sizeAddress, a_szName) == 0 ? OS_STS_SUCCESS : OS_STS_FAIL;
  } else if ((OsMonitorGetMask() & OS_MONITORMASK_MDNS) != 0 && FromNetList(a_szName, a_szAddress, a_sizeAddress)) {
    eossts = OS_STS_SUCCESS;
  } else {
    a_szAddress[0] = 0;
    bool bFound = false;
    uint32_t u32AddressNet = 0;
    const int iRc = osp::ResolveInet4(a_szName, nullptr, &bFound, &u32AddressNet);
    if (iRc != 0 || !bFound) {
      // The code can be 0 here, when the look-up itself worked but reported no IPv4 address.
      OSTRACE(OS_LOG_TRACE, "usbpnp>>> getaddrinfo failed...<%s> %d", a_szName, iRc);
    } else if (OsSocketGetInetNtop()(osp::kFamilyInet, &u32AddressNet, a_szAddress, a_sizeAddress) != nullptr) {
      eossts = OS_STS_SUCCESS;
    }
  }
  if (eossts != OS_STS_SUCCESS) a_szAddress[0] = 0;
  OsMemFree(szWork, __FILE__, __LINE__, OS_LOG_MEM, true);
  return eossts;
}

EOSSTS OsDnsResolve(const char* a_szName, char* a_szAddress, size_t a_sizeAddress) {
  COsDnsResolver* posdnsresolver = OsMemNew(COsDnsResolver);
  if (posdnsresolver == nullptr) return OS_STS_FAIL;
  // Query checks the arguments, so null pointers and a zero size may be passed on as they are.
  const EOSSTS eossts = posdnsresolver->Query(a_szName, a_szAddress, a_sizeAddress);
  OsMemDelete(posdnsresolver);
  return eossts;
}

void OsDnsResolverTerminateStatic() { OSTRACE(OS_LOG_TRACE, "usbpnp>>> no resolver library to unload..."); }
