#include "os_costime.h"

#include <cstring>
#include <ctime>

#include "os_coslog.h"
#include "osp_time.h"

namespace {

void FromTm(const struct tm& a_tm, OsTimeRecord* a_ptimerecord) {
  a_ptimerecord->u16Year = static_cast<uint16_t>(a_tm.tm_year + 1900);
  a_ptimerecord->u16Month = static_cast<uint16_t>(a_tm.tm_mon + 1);
  a_ptimerecord->u16DayOfWeek = static_cast<uint16_t>(a_tm.tm_wday);
  a_ptimerecord->u16Day = static_cast<uint16_t>(a_tm.tm_mday);
  a_ptimerecord->u16Hour = static_cast<uint16_t>(a_tm.tm_hour);
  a_ptimerecord->u16Minute = static_cast<uint16_t>(a_tm.tm_min);
  a_ptimerecord->u16Second = static_cast<uint16_t>(a_tm.tm_sec);
}

}  // namespace

EOSSTS OsTimeGetLocal(OsTimeRecord* a_ptimerecord, int64_t a_i64Time, uint64_t* a_pu64Microseconds) {
  if (a_ptimerecord == nullptr) {
    OSLOG(OS_LOG_ERROR, "a_ptimerecord is NULL...");
    return OS_STS_BADARG;
  }
  if (a_i64Time == 0) {
    osp::LocalTime localtime;
    osp::GetLocalTimeNow(&localtime);
    FromTm(localtime.tm, a_ptimerecord);
    a_ptimerecord->u16Millisecond = static_cast<uint16_t>(localtime.u32Millisecond);
    if (a_pu64Microseconds != nullptr) {
      *a_pu64Microseconds = localtime.u32Microsecond;
    }
    return OS_STS_SUCCESS;
  }
  const time_t secs = static_cast<time_t>(a_i64Time);
  struct tm tmlocal;
  if (::localtime_r(&secs, &tmlocal) == nullptr) {
    OSLOG(OS_LOG_ERROR, "localtime failed...");
    return OS_STS_FAIL;
  }
  FromTm(tmlocal, a_ptimerecord);
  a_ptimerecord->u16Millisecond = 0;
  if (a_pu64Microseconds != nullptr) {
    *a_pu64Microseconds = 0;
  }
  return OS_STS_SUCCESS;
}

namespace {

// The 17-digit stamp, and the microseconds behind it when a_bMicro.
EOSSTS FormatStamp(const OsTimeRecord* a_ptimerecord, bool a_bMicro, uint64_t a_u64Microseconds, char* a_szTime,
                   size_t a_sizeTime) {
  if (a_szTime == nullptr) {
    OSLOG(OS_LOG_ALWAYS, "a_szTime is null...");
    return OS_STS_FAIL;
  }
  if (a_sizeTime < (a_bMicro ? 21u : 18u)) {
    OSLOG(OS_LOG_ALWAYS, a_bMicro ? "a_lTimeSize must be at least 21...%d" : "a_lTimeSize must be at least 18...%d",
          static_cast<int>(a_sizeTime));
    return OS_STS_FAIL;
  }
  std::memset(a_szTime, 0, a_sizeTime);
  if (a_ptimerecord == nullptr) {
    return OS_STS_FAIL;
  }
  SStrPrintf(a_szTime, a_sizeTime, "%04d%02d%02d%02d%02d%02d%03d", a_ptimerecord->u16Year, a_ptimerecord->u16Month,
             a_ptimerecord->u16Day, a_ptimerecord->u16Hour, a_ptimerecord->u16Minute, a_ptimerecord->u16Second,
             a_ptimerecord->u16Millisecond);
  if (a_bMicro) {
    SStrCatf(a_szTime, a_sizeTime, "%03d", static_cast<int>(a_u64Microseconds % 1000));
  }
  return OS_STS_SUCCESS;
}

}  // namespace

EOSSTS OsTimeToString(const OsTimeRecord* a_ptimerecord, char* a_szTime, size_t a_sizeTime) {
  return FormatStamp(a_ptimerecord, false, 0, a_szTime, a_sizeTime);
}

EOSSTS OsTimeToStringUs(const OsTimeRecord* a_ptimerecord, uint64_t a_u64Microseconds, char* a_szTime,
                        size_t a_sizeTime) {
  return FormatStamp(a_ptimerecord, true, a_u64Microseconds, a_szTime, a_sizeTime);
}
