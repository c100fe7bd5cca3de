/*
 * Converts between calendar records, digit stamps, seconds since 1970 and a nanosecond counter,
 * and runs a repeating callback on a thread. OsTimeRecord is the common form: local breakdowns
 * come from the C library through FromTm, UTC ones from the costime helpers. For the timer,
 * TimerStart stores interval, callback and value in COsTimeImpl and then starts the thread.
 * OsTimerProcStart reads them there, waits, calls back, and clears them when its loop ends. The
 * COsTime object has to outlive that thread, so its destructor removes the thread before the
 * shared fields.
 */
#include "os_costime.h"

#include <cxxabi.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "internal/core/cosimpl.h"
#include "internal/core/costime_civil.h"
#include "internal/core/costime_network.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_costhread.h"
#include "osp_sntp.h"
#include "osp_time.h"

namespace {

// struct tm counts years from 1900 and months from 0, so tm_year 124 with tm_mon 2 becomes 2024
// and month 3. The millisecond is not touched, because struct tm has none; each caller has to set
// it afterwards.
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
  // Zero is the request for the current time, so the first second of 1970 cannot be broken down
  // through this function.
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
  // A narrow time_t (the i386 build) cannot hold every value.
  if (static_cast<int64_t>(secs) != a_i64Time || ::localtime_r(&secs, &tmlocal) == nullptr) {
    OSLOG(OS_LOG_ERROR, "localtime failed...");
    return OS_STS_FAIL;
  }
  FromTm(tmlocal, a_ptimerecord);
  // Whole seconds carry no fraction, and FromTm leaves this field as it found it.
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
  // The sizes include the terminator: 17 digits need 18 bytes, and three microsecond digits raise
  // that to 21.
  if (a_sizeTime < (a_bMicro ? 21u : 18u)) {
    OSLOG(OS_LOG_ALWAYS, a_bMicro ? "a_lTimeSize must be at least 21...%d" : "a_lTimeSize must be at least 18...%d",
          static_cast<int>(a_sizeTime));
    return OS_STS_FAIL;
  }
  // The buffer is cleared before the record is tested, so a null record gives an empty string
  // along with the failure. The two failures above leave the buffer as it was.
  std::memset(a_szTime, 0, a_sizeTime);
  if (a_ptimerecord == nullptr) {
    return OS_STS_FAIL;
  }
  // Zero padding keeps each field at its place: 5 March 2024, 07:08:09.012 gives
  // 20240305070809012. Stamps of this fixed width sort as text in order of time.
  SStrPrintf(a_szTime, a_sizeTime, "%04d%02d%02d%02d%02d%02d%03d", a_ptimerecord->u16Year, a_ptimerecord->u16Month,
             a_ptimerecord->u16Day, a_ptimerecord->u16Hour, a_ptimerecord->u16Minute, a_ptimerecord->u16Second,
             a_ptimerecord->u16Millisecond);
  if (a_bMicro) {
    // The remainder keeps the part within the millisecond, so a count of 1234567 appends 567 and
    // the stamp stays at 20 digits.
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

EOSSTS OsTimeGetUtc(OsTimeRecord* a_ptimerecord, uint64_t* a_pu64Microseconds) {
  if (a_ptimerecord == nullptr) {
    OSLOG(OS_LOG_ERROR, "a_ptimerecord is NULL...");
    return OS_STS_BADARG;
  }
  // One clock reading feeds seconds, milliseconds and microseconds, so the parts cannot come from
  // different moments. A reading of 1700000000123456789 ns gives second 1700000000, millisecond
  // 123 and microsecond 456.
  const int64_t i64Ns = osp::RealtimeNs();
  const int64_t i64Micros = i64Ns / 1000;
  if (!costime::RecordFromSeconds(i64Micros / 1000000, a_ptimerecord)) {
    return OS_STS_FAIL;
  }
  a_ptimerecord->u16Millisecond = static_cast<uint16_t>(i64Micros / 1000 % 1000);
  if (a_pu64Microseconds != nullptr) {
    *a_pu64Microseconds = static_cast<uint64_t>(i64Micros % 1000);
  }
  return OS_STS_SUCCESS;
}

namespace {

// a_iCount decimal digits at a_szText; false on anything else.
bool ReadDigits(const char* a_szText, int a_iCount, uint16_t* a_pu16Value) {
  // The value is gathered here and stored after the last digit has passed, so a fault leaves the
  // target field unchanged. Callers ask for at most four digits, and 9999 fits 16 bits.
  unsigned uValue = 0;
  for (int i = 0; i < a_iCount; ++i) {
    const char c = a_szText[i];
    // The terminator fails this test too, so the read cannot run past the end of the text.
    if (c < '0' || c > '9') return false;
    uValue = uValue * 10 + static_cast<unsigned>(c - '0');
  }
  *a_pu16Value = static_cast<uint16_t>(uValue);
  return true;
}

}  // namespace

EOSSTS OsTimeFromString(const char* a_szTime, OsTimeRecord* a_ptimerecord) {
  if (a_szTime == nullptr || a_ptimerecord == nullptr) {
    OSLOG(OS_LOG_ALWAYS, "a_szTime or a_ptimerecord are null...");
    return OS_STS_FAIL;
  }
  const size_t sizeTime = std::strlen(a_szTime);
  // The length is settled first because the table below uses fixed offsets: "2024/03/05 07:08:09"
  // has 19 characters, and ".012" makes it 23.
  if (sizeTime != 19 && sizeTime != 23) {
    OSLOG(OS_LOG_ERROR, "a_lTimeSize not proper length...<%s> %ld", a_szTime, static_cast<long>(sizeTime));
    return OS_STS_FAIL;
  }
  // Clearing supplies the fields the text may not name: the day of week, and the millisecond in
  // the 19-character form.
  std::memset(a_ptimerecord, 0, sizeof(*a_ptimerecord));
  // Each field after the year follows its separator; the fields read before a
  // fault stay in the record.
  struct Field {
    // Offset of the separator, or of the first digit for the year, which has none.
    size_t sizeAt;
    char cSeparator;
    int iDigits;
    uint16_t* pu16Value;
  };
  const Field afield[] = {
      {0, '\0', 4, &a_ptimerecord->u16Year},        {4, '/', 2, &a_ptimerecord->u16Month},
      {7, '/', 2, &a_ptimerecord->u16Day},          {10, ' ', 2, &a_ptimerecord->u16Hour},
      {13, ':', 2, &a_ptimerecord->u16Minute},      {16, ':', 2, &a_ptimerecord->u16Second},
      {19, '.', 3, &a_ptimerecord->u16Millisecond},
  };
  for (const Field& field : afield) {
    // In the 19-character form the millisecond entry would start at the terminator, so the loop
    // ends there with the millisecond still 0.
    if (field.sizeAt >= sizeTime) break;
    size_t sizeDigits = field.sizeAt;
    if (field.cSeparator != '\0') {
      if (a_szTime[field.sizeAt] != field.cSeparator) {
        OSLOG(OS_LOG_ERROR, "a_lTimeSize not format...<%s>", a_szTime);
        return OS_STS_FAIL;
      }
      // Steps over the separator: the month entry sits at 4, and its digits are read from 5 and 6.
      ++sizeDigits;
    }
    if (!ReadDigits(a_szTime + sizeDigits, field.iDigits, field.pu16Value)) {
      OSLOG(OS_LOG_ERROR, "a_lTimeSize not format...<%s>", a_szTime);
      return OS_STS_FAIL;
    }
  }
  // Well-formed digits can still name no time at all (month 13, 30 February).
  if (!costime::FieldsAreValid(a_ptimerecord)) {
    OSLOG(OS_LOG_ERROR, "a_lTimeSize not format...<%s>", a_szTime);
    return OS_STS_FAIL;
  }
  return OS_STS_SUCCESS;
}

// Integer division drops the fraction: 1999999999 ns answers 1.
int64_t OsTimeNow() { return osp::RealtimeNs() / 1000000000ll; }

int32_t OsSleep(int32_t a_i32Milliseconds) {
  if (a_i32Milliseconds >= 0) {
    osp::SleepMs(a_i32Milliseconds);
  }
  return a_i32Milliseconds;
}

int64_t OsTimeCompare(const OsTimeRecord* a_ptimerecordA, const OsTimeRecord* a_ptimerecordB) {
  if (a_ptimerecordA == nullptr || a_ptimerecordB == nullptr) {
    OSLOG(OS_LOG_ALWAYS, "argument is null...");
    return -1;
  }
  // The sign gives the order: 07:00:00.250 against 07:00:00.000 on the same day gives 250, and
  // swapped arguments give -250.
  return costime::RecordToMs(a_ptimerecordA) - costime::RecordToMs(a_ptimerecordB);
}

// The millisecond is taken off before the division because integer division rounds towards zero.
// For 31 December 1969, 23:59:59.500 the total is -500; less 500 it is -1000, which gives -1,
// while -500 / 1000 would give 0.
EOSSTS OsTimeToTimeT(const OsTimeRecord* a_ptimerecord, int64_t* a_pi64Time) {
  if (a_ptimerecord == nullptr || a_pi64Time == nullptr) {
    OSLOG(OS_LOG_ERROR, "a_ptimerecord or a_ptimet are NULL...");
    return OS_STS_BADARG;
  }
  if (!costime::RecordIsValid(a_ptimerecord)) {
    return OS_STS_FAIL;
  }
  // Floor: the millisecond never carries a time before 1970 into the next second.
  const int64_t i64Ms = costime::RecordToMs(a_ptimerecord) - a_ptimerecord->u16Millisecond;
  *a_pi64Time = i64Ms / 1000;
  return OS_STS_SUCCESS;
}

EOSSTS OsTimeFromTimeT(const int64_t* a_pi64Time, OsTimeRecord* a_ptimerecord) {
  if (a_pi64Time == nullptr || a_ptimerecord == nullptr) {
    return OS_STS_FAIL;
  }
  return costime::RecordFromSeconds(*a_pi64Time, a_ptimerecord) ? OS_STS_SUCCESS : OS_STS_FAIL;
}

EOSSTS OsTimeLocalToUtc(OsTimeRecord* a_ptimerecordUtc, const OsTimeRecord* a_ptimerecordLocal) {
  if (a_ptimerecordUtc == nullptr || a_ptimerecordLocal == nullptr || !costime::RecordIsValid(a_ptimerecordLocal)) {
    return OS_STS_FAIL;
  }
  struct tm tmlocal;
  std::memset(&tmlocal, 0, sizeof(tmlocal));
  // Reverses the offsets of FromTm: 2024 becomes 124, and March becomes 2.
  tmlocal.tm_year = a_ptimerecordLocal->u16Year - 1900;
  tmlocal.tm_mon = a_ptimerecordLocal->u16Month - 1;
  tmlocal.tm_mday = a_ptimerecordLocal->u16Day;
  tmlocal.tm_hour = a_ptimerecordLocal->u16Hour;
  tmlocal.tm_min = a_ptimerecordLocal->u16Minute;
  tmlocal.tm_sec = a_ptimerecordLocal->u16Second;
  tmlocal.tm_isdst = -1;  // the zone's rules decide
  // mktime answers -1 both for a failure and for the last second of 1969 UTC. Clearing errno first
  // lets the test below tell them apart.
  errno = 0;
  const time_t secs = ::mktime(&tmlocal);
  if (secs == static_cast<time_t>(-1) && errno != 0) {
    return OS_STS_FAIL;
  }
  // The result is built in a local record, so a failed conversion leaves the caller's output
  // untouched.
  OsTimeRecord timerecord;
  if (!costime::RecordFromSeconds(static_cast<int64_t>(secs), &timerecord)) {
    return OS_STS_FAIL;
  }
  // The assignment below copies the whole record, so the caller's day of week is saved here and
  // put back after it.
  const uint16_t u16DayOfWeek = a_ptimerecordUtc->u16DayOfWeek;
  *a_ptimerecordUtc = timerecord;
  a_ptimerecordUtc->u16DayOfWeek = u16DayOfWeek;
  a_ptimerecordUtc->u16Millisecond = a_ptimerecordLocal->u16Millisecond;
  return OS_STS_SUCCESS;
}

EOSSTS OsTimeUtcToLocal(OsTimeRecord* a_ptimerecordLocal, const OsTimeRecord* a_ptimerecordUtc) {
  int64_t i64Time = 0;
  if (a_ptimerecordLocal == nullptr || a_ptimerecordUtc == nullptr ||
      OsTimeToTimeT(a_ptimerecordUtc, &i64Time) != OS_STS_SUCCESS) {
    return OS_STS_FAIL;
  }
  const time_t secs = static_cast<time_t>(i64Time);
  struct tm tmlocal;
  if (static_cast<int64_t>(secs) != i64Time || ::localtime_r(&secs, &tmlocal) == nullptr) {
    return OS_STS_FAIL;
  }
  FromTm(tmlocal, a_ptimerecordLocal);
  // The conversion works in whole seconds, so the millisecond is carried over from the input.
  a_ptimerecordLocal->u16Millisecond = a_ptimerecordUtc->u16Millisecond;
  return OS_STS_SUCCESS;
}

EOSSTS OsTimeGetNetworkTime(OsTimeRecord* a_ptimerecord, const char* a_szServer) {
  return costime::GetNetworkTime(a_ptimerecord, a_szServer, osp::kSntpPort, 5000);
}

uint64_t OsTimeGetCounter() { return osp::MonotonicNs(); }

// Has to match the unit of OsTimeGetCounter, which is nanoseconds; changing one alone would scale
// each result of OsTimeGetElapsed.
uint64_t OsTimeGetFrequency() { return 1000000000ull; }

double OsTimeGetElapsed(uint64_t a_u64Start) {
  // Signed, so that a start taken after the reading answers a small negative.
  return static_cast<double>(static_cast<int64_t>(OsTimeGetCounter() - a_u64Start)) /
         static_cast<double>(OsTimeGetFrequency());
}

// ---------------------------------------------------------------- timers

class COsTimeImpl {
 public:
  // A timer without its thread cannot run.
  bool HasState() const { return posthread != nullptr; }

  // Owned: created in the COsTime constructor and deleted in its destructor.
  COsThread* posthread = nullptr;
  int32_t i32Interval = 0;
  OsCallback oscallback = nullptr;
  // Handed to the callback as it is; the timer does not free it.
  void* pvValue = nullptr;
};

COsTime::COsTime() : m_postimeimpl(cosimpl::New<COsTimeImpl>(__FILE__, __LINE__, "COsTimeImpl")) {
  if (m_postimeimpl != nullptr) {
    m_postimeimpl->posthread = OsMemNew(COsThread);
  }
}

COsTime::~COsTime() {
  if (m_postimeimpl == nullptr) {
    return;
  }
  // The thread's destructor stops it (30,000 ms at most).
  OsMemDelete(m_postimeimpl->posthread);
  // Goes after the thread, because the timer loop reads interval, callback and value from this
  // object.
  cosimpl::Delete(m_postimeimpl, __FILE__, __LINE__);
}

EOSSTS COsTime::TimerStart(int32_t a_i32IntervalMs, OsCallback a_oscallbackTimer, void* a_pvValue) {
  COSIMPL_OR_RETURN(m_postimeimpl, OS_LOG_ERROR, "m_postimeimpl is null...", OS_STS_FAIL);
  if (a_i32IntervalMs <= 0) {
    OSLOG(OS_LOG_ALWAYS, "we don't timetravel, and we don't do a timer of 0...");
    return OS_STS_FAIL;
  }
  if (a_oscallbackTimer == nullptr) {
    OSLOG(OS_LOG_ALWAYS, "a_oscallbackTimer is null");
    return OS_STS_FAIL;
  }
  // Any other state counts as a timer in use. The test comes before the assignments below, which
  // would otherwise change the fields under a running loop.
  if (m_postimeimpl->posthread->GetState() != 3) {
    OSLOG(OS_LOG_ERROR, "There's already a timer started on this object...");
    return OS_STS_FAIL;
  }
  m_postimeimpl->i32Interval = a_i32IntervalMs;
  m_postimeimpl->oscallback = a_oscallbackTimer;
  m_postimeimpl->pvValue = a_pvValue;
  // The fields are set before this call because the new thread may read them at once. It finds
  // them through this pointer, which GetArg hands back.
  if (m_postimeimpl->posthread->Start("Timer", OsTimerProcStart, this) != OS_STS_SUCCESS) {
    return OS_STS_FAIL;
  }
  return OS_STS_SUCCESS;
}

EOSSTS COsTime::TimerStop() {
  COSIMPL_OR_RETURN(m_postimeimpl, OS_LOG_ERROR, "m_postimeimpl is null...", OS_STS_SUCCESS);
  // Waiting for the thread to end means the callback can no longer run once
  // this returns; from the timer's own thread it only asks the loop to end.
  m_postimeimpl->posthread->SetRunRequest(2, true);
  // The loop goes on while the run request is 1, so the 2 set above ends it at its next check.
  m_postimeimpl->posthread->Stop(true, 30000);
  return OS_STS_SUCCESS;
}

int32_t COsTime::IsRunning() {
  if (!cosimpl::Usable(m_postimeimpl)) {
    return 1;
  }
  return m_postimeimpl->posthread->IsRunning();
}

// Null before the first start, and again once the loop has ended and cleared the field.
OsCallback COsTime::GetCallback() { return m_postimeimpl ? m_postimeimpl->oscallback : nullptr; }

void* COsTime::GetValue() { return m_postimeimpl ? m_postimeimpl->pvValue : nullptr; }

int32_t OsTimerProcStart(COsThread* a_posthread) {
  OSTRACE(OS_LOG_TRACE, "OsTimerProcStart started...");
  COsTime* postime = a_posthread ? static_cast<COsTime*>(a_posthread->GetArg()) : nullptr;
  if (postime == nullptr || postime->m_postimeimpl == nullptr) {
    OSLOG(OS_LOG_ERROR, "a_pvArg is NULL...");
    return 1;
  }
  COsTimeImpl* pimpl = postime->m_postimeimpl;
  OSTRACE(OS_LOG_TRACE, "OsTimerProcStart started...");
  try {
    for (;;) {
      // Tested before the wait as well, so a stop that arrives early or during a callback does not
      // cost another full interval.
      if (a_posthread->GetRunRequest() != 1) {
        OSTRACE(OS_LOG_TRACE, "OsTimerProcStart exiting...");
        break;
      }
      // The wait doubles as the timer's pause: a timeout means the interval passed undisturbed,
      // while success means the event was signalled and ends the loop. The first callback comes
      // after one full interval. The callback's own time adds to the period, so 1000 ms with a 200
      // ms callback repeats about every 1200 ms.
      const EOSSTS eossts = a_posthread->WaitEvent(pimpl->i32Interval, __FILE__, __LINE__);
      if (a_posthread->GetRunRequest() != 1 || eossts == OS_STS_SUCCESS) {
        OSTRACE(OS_LOG_TRACE, "OsTimerProcStart exiting...");
        break;
      }
      if (eossts == OS_STS_FAIL) {
        OSLOG(OS_LOG_ERROR, "OsTimerProcStart failed...");
        break;
      }
      if (eossts != OS_STS_TIMEOUT) {
        OSLOG(OS_LOG_ERROR, "OsTimerProcStart unknown error...%d", static_cast<int>(eossts));
        break;
      }
      OSTRACE(OS_LOG_TRACE, "OsTimerProcStart running callback...");
      if (pimpl->oscallback(pimpl->pvValue) != 0) {
        OSTRACE(OS_LOG_TRACE, "OsTimerProcStart ended by callback...");
        break;
      }
    }
  } catch (abi::__forced_unwind&) {
    // glibc cancels a thread by unwinding its stack with this exception and aborts the process if
    // a handler swallows it, as the catch-all below would.
    throw;  // a cancelled thread must finish unwinding
  } catch (...) {
    // An exception from the callback ends this timer instead of leaving the thread function, which
    // would terminate the program.
    OSLOG(OS_LOG_ERROR, "Exception in OsTimerProcStart...");
  }
  // Reached from each break and from the catch-all, so a finished timer shows no stale callback or
  // value.
  pimpl->i32Interval = 0;
  pimpl->oscallback = nullptr;
  pimpl->pvValue = nullptr;
  a_posthread->Exit();
  return 0;
}
