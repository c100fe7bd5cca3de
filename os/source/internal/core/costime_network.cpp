/*
 * Asks an SNTP server for the time and returns it as a broken-down record. The server name is
 * chosen and checked first, then the query runs, and the offset it reports is applied to the local
 * clock reading. The system clock is only read here, and each failure is logged before its status
 * is returned.
 */
#include "internal/core/costime_network.h"

#include <cstring>

#include "internal/core/costime_civil.h"
#include "os_coslog.h"
#include "osp_sntp.h"
#include "osp_time.h"

namespace costime {

// The caller's name wins; a null or empty one falls back to the configured list. On failure
// a_szName is left as an empty string.
EOSSTS NetworkServer(const char* a_szServer, char* a_szName, size_t a_sizeName) {
  std::memset(a_szName, 0, a_sizeName);
  const char* szServer = a_szServer;
  size_t sizeServer = 0;
  if (szServer != nullptr && szServer[0] != '\0') {
    sizeServer = std::strlen(szServer);
  } else {
    szServer = osp::SntpConfiguredServer();
    // Only the first entry of the list is used: "ntp1,ntp2" gives a length of 4.
    sizeServer = szServer == nullptr ? 0 : std::strcspn(szServer, ",");
    if (sizeServer == 0) {
      OSLOG(OS_LOG_ERROR, "NtpServer not set...");
      return OS_STS_FAIL;
    }
  }
  // Equality is refused too, because the last byte must stay zero as the terminator; a 256-byte
  // buffer takes 255 characters.
  if (sizeServer >= a_sizeName) {
    OSLOG(OS_LOG_ERROR, "Time failed...<%s> server name too long", szServer);
    return OS_STS_BADARG;
  }
  // Only letters, digits, dot, hyphen and underscore pass, so a caller's comma-separated list or
  // an IPv6 literal with colons is refused.
  for (size_t i = 0; i < sizeServer; ++i) {
    const char c = szServer[i];
    const bool bOk =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
    if (!bOk) {
      OSLOG(OS_LOG_ERROR, "Time failed...<%s> server name refused", szServer);
      return OS_STS_BADARG;
    }
  }
  std::memcpy(a_szName, szServer, sizeServer);
  return OS_STS_SUCCESS;
}

EOSSTS GetNetworkTime(OsTimeRecord* a_ptimerecord, const char* a_szServer, uint16_t a_u16Port, int32_t a_i32TimeoutMs) {
  if (a_ptimerecord == nullptr) {
    OSLOG(OS_LOG_ERROR, "a_ptimerecord is NULL...");
    return OS_STS_BADARG;
  }
  // Cleared before the first step that can fail, so callers see an all-zero record on those
  // errors.
  std::memset(a_ptimerecord, 0, sizeof(*a_ptimerecord));
  char szServer[256];
  const EOSSTS eosstsServer = NetworkServer(a_szServer, szServer, sizeof(szServer));
  if (eosstsServer != OS_STS_SUCCESS) return eosstsServer;

  osp::SntpResult sntpresult;
  const osp::SntpStatus sntpstatus = osp::SntpQuery(szServer, a_u16Port, a_i32TimeoutMs, &sntpresult);
  // Handled apart from the other failures because the reason is then in sntpcheck, not in the
  // status.
  if (sntpstatus == osp::SntpStatus::BadReply) {
    if (sntpresult.sntpcheck == osp::SntpCheck::KissOfDeath) {
      OSLOG(OS_LOG_ERROR, "Couldn't read results for <%s> kiss of death <%s>", szServer, sntpresult.sntpreply.szKiss);
    } else {
      OSLOG(OS_LOG_ERROR, "Couldn't read results for <%s> %s", szServer, osp::SntpCheckText(sntpresult.sntpcheck));
    }
    return OS_STS_FAIL;
  }
  if (sntpstatus != osp::SntpStatus::Ok) {
    OSLOG(OS_LOG_ERROR, "Time failed...<%s> %s", szServer, osp::SntpStatusText(sntpstatus));
    return OS_STS_FAIL;
  }
  // Our clock now, moved by the whole seconds of the server's offset.
  const int64_t i64Seconds = osp::RealtimeNs() / 1000000000ll + sntpresult.i64OffsetNs / 1000000000ll;
  // No time zone is applied, so the fields are UTC, and the millisecond is 0.
  if (!RecordFromSeconds(i64Seconds, a_ptimerecord)) {
    std::memset(a_ptimerecord, 0, sizeof(*a_ptimerecord));
    OSLOG(OS_LOG_ERROR, "Couldn't read results for <%s> time out of range", szServer);
    return OS_STS_FAIL;
  }
  OSTRACE(OS_LOG_TRACE, "Network time: %04d-%02d-%02d %02d:%02d:%02d.%03d", a_ptimerecord->u16Year,
          a_ptimerecord->u16Month, a_ptimerecord->u16Day, a_ptimerecord->u16Hour, a_ptimerecord->u16Minute,
          a_ptimerecord->u16Second, a_ptimerecord->u16Millisecond);
  return OS_STS_SUCCESS;
}

}  // namespace costime
