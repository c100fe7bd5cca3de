// What the device monitor's clients share: delivery of <callback> texts,
// the age test of button events, text escapes and the button program start.
#include "internal/monitor/cosmonitor_clients.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "internal/cfg/coscfg_impl.h"
#include "internal/http/cosusbhttp_spawn.h"
#include "internal/monitor/cosmonitor_impl.h"
#include "os_coscfg.h"
#include "os_cosfile.h"
#include "os_coslog.h"
#include "os_cosmonitorcache.h"
#include "os_costhread.h"
#include "os_costime.h"

namespace cosmonitor {

namespace {

// Room for one button's section, terminator included. It sits on the stack of StartButtonProgram
// and its size goes to FindButton as the limit.
constexpr size_t kButtonSize = 2048;

}  // namespace

// The callback is called directly on the caller's thread with the caller's own pointer, as nothing
// is copied or queued here. Without a callback the device-to-driver line is still written, but not
// the event line.
void DeliverText(COsMonitorImpl* a_p, const char* a_szText, bool a_bDev2Drv) {
  if (a_bDev2Drv) OSTRACE(OS_LOG_TRACE, "<DEV2DRV>%s</DEV2DRV>", a_szText);
  if (a_p->m_pfnosmonitorcallback == nullptr) return;
  OSLOG(OS_LOG_TRACE, "event>>> %s", a_szText);
  a_p->m_pfnosmonitorcallback(a_p->m_pvuser, a_szText);
}

bool FormatText(char* a_szOut, size_t a_sizeOut, const char* a_szFormat, ...) {
  va_list valist;
  va_start(valist, a_szFormat);
  const int i = SStrVprintf(a_szOut, a_sizeOut, a_szFormat, valist);
  va_end(valist);
  // A length equal to the buffer's size has no room for the terminator: 2048 bytes take at most
  // 2047 characters. An empty result (0) is refused like an error.
  if (i > 0 && static_cast<size_t>(i) < a_sizeOut) return true;
  OSLOG(OS_LOG_ERROR, "usbpnp>>> callback text does not fit, dropped...<%s>", a_szFormat);
  if (a_sizeOut > 0) a_szOut[0] = '\0';
  return false;
}

int32_t CfgLong(int32_t a_i32Tag, const char* a_szDefault) {
  if (g_poscfg == nullptr || COsCfgImpl::Of(*g_poscfg) == nullptr) return 0;
  const char* sz = CfgText(a_i32Tag);
  if (sz == nullptr || sz[0] == '\0') sz = a_szDefault;
  // Base 0 reads "0x10" as 16 and "010" as 8, and text without a leading number gives 0. The
  // default goes through the same conversion, so it must be a string and not null.
  return static_cast<int32_t>(std::strtol(sz, nullptr, 0));
}

bool EventAgePasses(int64_t a_i64Event, int32_t a_i32Window, AgeWording a_ageWording) {
  const int64_t i64Start = static_cast<int64_t>(OsGetProcessStartTime(0));
  // With a start of 1000 and a window of 30, an event of 970 passes and one of 969 goes on to the
  // clock test. The sum is made in 64 bits, so the window cannot overflow it.
  if (a_i64Event + a_i32Window >= i64Start) return true;
  const int64_t i64Now = OsTimeNow();
  const auto ullNow = static_cast<unsigned long long>(i64Now);
  const auto ullStart = static_cast<unsigned long long>(i64Start);
  const auto ullEvent = static_cast<unsigned long long>(a_i64Event);
  // A clock that was set back stamps new events with old times. With a start of 1000 and a clock
  // of 400, an event of 395 is fresh although it looks 605 seconds too old.
  if (i64Now < i64Start) {
    if (a_ageWording == AgeWording::kPnpList) {
      OSTRACE(OS_LOG_TRACE,
              "event>>> We spotted an event older than our process, but the current time is less than our process "
              "start time, so we're accepting the event...curr=%llu process=%llu event=%llu window=%d",
              ullNow, ullStart, ullEvent, int(a_i32Window));
    } else {
      OSLOG(OS_LOG_TRACE,
            "event>>> We spotted an event older than our process, but the current time is less than our process "
            "start time, so we're accepting the event...");
    }
    return true;
  }
  if (a_ageWording == AgeWording::kPnpList) {
    OSLOG(OS_LOG_TRACE,
          "event>>> We spotted an event older than our process, skipping it...curr=%llu process=%llu event=%llu "
          "window=%d",
          ullNow, ullStart, ullEvent, int(a_i32Window));
  } else {
    OSLOG(OS_LOG_TRACE, "eventp>>> We spotted an event older than our process, skipping it...");
  }
  return false;
}

std::string CdataSafe(const char* a_szText) {
  std::string str = a_szText ? a_szText : "";
  // The replacement is 15 characters long and holds a "]]>" itself, so the search must resume
  // behind it or it would never end. "a]]>b" is hit at 1, becomes "a]]]]><![CDATA[>b" and is
  // searched on from 16.
  for (size_t size = 0; (size = str.find("]]>", size)) != std::string::npos; size += 15) {
    str.replace(size, 3, "]]]]><![CDATA[>");
  }
  return str;
}

std::string XmlEscaped(const char* a_szText) {
  std::string str;
  // One pass over the source, so the "&" of an entity just written is not escaped again. Quotes
  // stay as they are, which is why the result fits element content but not an attribute value.
  for (const char* pc = a_szText ? a_szText : ""; *pc; ++pc) {
    switch (*pc) {
      case '&': str += "&amp;"; break;
      case '<': str += "&lt;"; break;
      case '>': str += "&gt;"; break;
      default: str += *pc; break;
    }
  }
  return str;
}

void StartButtonProgram(COsMonitorImpl* a_p, const char* a_szDevice) {
  if (a_p->m_bstartprograms == 0 || !IsServiceProcess()) return;
  COsMonitorCacheMgr* posmgr = a_p->m_posmonitorcachemgr;
  if (posmgr == nullptr) return;
  char szButton[kButtonSize] = "";
  cosfiletrust::Owner owner;
  bool bDevice = false;
  bool bButton = false;
  // The look-up runs under the list's lock: the entry cannot go meanwhile.
  for (COsMonitorCache* pc = posmgr->GetFirstAndLock("COsMonitor::StartButtonProgram", __FILE__, __LINE__); pc;
       pc = posmgr->GetNext()) {
    if (!pc->MatchDevice(a_szDevice)) continue;
    bDevice = true;
    // Section and owner are copied out here, so nothing of the entry is needed after the unlock.
    // An empty section counts as no button, and the first cache that matches the device decides:
    // later ones are not asked.
    bButton =
        pc->FindButton(a_szDevice, szButton, sizeof(szButton), &owner.u32User, &owner.u32Group) && szButton[0] != '\0';
    break;
  }
  // Reached on every way out of the loop and placed before the early returns, so the lock is never
  // left held, nor kept while the program starts.
  posmgr->Unlock();
  if (!bDevice) {
    OSTRACE(OS_LOG_TRACE, "usbpnp>>> device for button not found...");
    return;
  }
  if (!bButton) {
    OSTRACE(OS_LOG_TRACE, "usbpnp>>> button not found...");
    return;
  }
  // The program runs as the owner of the buttons file the entry was read
  // from.
  cosusbhttp::SpawnAsOwner(szButton, 0, owner);
}

}  // namespace cosmonitor
