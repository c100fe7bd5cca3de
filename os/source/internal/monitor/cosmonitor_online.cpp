// The scanner service's online file: the service holds a lock on byte 0 of
// a file it never writes; everyone else tests for the file, for an open and,
// when configured, for the lock being held by someone else.
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "internal/cfg/coscfg_impl.h"
#include "internal/core/cosimpl.h"
#include "internal/monitor/cosmonitor_impl.h"
#include "os_coscfg.h"
#include "os_coscfgpath.h"
#include "os_cosfile.h"
#include "os_cosfileio.h"
#include "os_cosfileops.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosmonitor.h"
#include "os_costime.h"
#include "os_cosusb.h"
#include "os_cosusbvms.h"

using cosmonitor::CfgText;

namespace {

// Tells whether the scanner service is up by means of one lock file. The service calls SetOnline,
// which creates the file and locks its first byte, and SetOffline undoes both. Other processes
// call IsOnline, which works through a running service, the file's existence, an open and a held
// lock, as far as the configuration asks. One mutex covers the file object in all of these, and
// Abort raises a flag outside it to cut short a waiting test.
constexpr int32_t kLookMs = 100;
constexpr int32_t kWaitMs = 5000;
constexpr int32_t kLockMs = 3000;

// Read as bits by IsOnline: 0 tests only that the file exists, 1 also opens it, and 3 also wants
// the lock held. 2 acts like 0, because the lock test sits inside the open test. No setting means
// 1, and a text that is not a number gives 0.
int32_t ForceVmsTestOnline() {
  const char* sz = CfgText(OS_CFGTAG_FORCEVMSTESTONLINE);
  if (sz[0] == '\0') return 1;
  return static_cast<int32_t>(std::strtol(sz, nullptr, 10));
}

}  // namespace

namespace cosmonitor {

// Both tests guard callers that run before the configuration exists, so they can use the result
// without a null test of their own.
const char* CfgText(int32_t a_i32Tag) {
  if (g_poscfg == nullptr || COsCfgImpl::Of(*g_poscfg) == nullptr) return "";
  return g_poscfg->Get(OS_CFGSECTION_MAIN, a_i32Tag);
}

// Works on a local copy, because the name is lowered in place; "VMScannerService" therefore
// matches as well.
bool IsServiceProcess() {
  char szApplication[512];
  SStrNcpy(szApplication, sizeof(szApplication), CfgText(OS_CFGTAG_APPLICATION), sizeof(szApplication) - 1);
  for (char* pc = szApplication; *pc; ++pc) *pc = char(std::tolower(static_cast<unsigned char>(*pc)));
  return std::strstr(szApplication, "vmscannerservice") != nullptr || OsUsbIsTestToolAsScannerService();
}

}  // namespace cosmonitor

// The client modes get a file object at once, for the trial open in IsOnline. Service mode starts
// without one, since there a non-null object means being online. An unknown mode falls back to
// client mode but gets no object, so IsOnline answers false outside the service process.
COsMonitorOnline::COsMonitorOnline(EOSMONITORMODE a_eosmonitormode)
    : m_eosmonitormode(OS_MONITOR_MODE_CLIENT),
      m_bserviceprocess(0),
      m_szonlinefile{},
      m_posfileonline(nullptr),
      m_babort(false),
      m_bholdslock(false) {
  if (COsCfg::PathGet(m_szonlinefile, sizeof(m_szonlinefile), OS_PATH_WRITEABLE_FILE_VMSCANNERSERVICE_ONLINE, nullptr,
                      nullptr, nullptr, nullptr) != OS_STS_SUCCESS) {
    m_szonlinefile[0] = '\0';
  }
  m_bserviceprocess = cosmonitor::IsServiceProcess() ? 1 : 0;
  switch (a_eosmonitormode) {
    case OS_MONITOR_MODE_SNAPSHOT:
    case OS_MONITOR_MODE_CLIENT:
    case OS_MONITOR_MODE_PASSIVE:
      m_eosmonitormode = a_eosmonitormode;
      m_posfileonline = OsMemNew(COsFile);
      break;
    case OS_MONITOR_MODE_SERVICE: m_eosmonitormode = a_eosmonitormode; break;
    default: OSLOG(OS_LOG_ERROR, "Unrecognized monitor mode...%d", int(a_eosmonitormode)); break;
  }
}

COsMonitorOnline::~COsMonitorOnline() { SetOffline(); }

// Valid in service mode only, and once until SetOffline. The file object is stored only after both
// the open and the lock succeeded, so a failure at either step leaves the service offline and a
// later call may try again.
void COsMonitorOnline::SetOnline() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_eosmonitormode != OS_MONITOR_MODE_SERVICE) {
    OSLOG(OS_LOG_ERROR, "Mode should be monitor...%d", int(m_eosmonitormode));
    return;
  }
  if (m_posfileonline != nullptr) {
    OSLOG(OS_LOG_ERROR, "We're already online...");
    return;
  }
  COsFile* posfile = OsMemNew(COsFile);
  if (posfile == nullptr) return;
  EOSSTS eossts = posfile->OpenNoFollow(m_szonlinefile, OS_FILEOPEN_OPENORCREATE, OS_FILEACCESS_READWRITE,
                                        OS_FILESHARE_READWRITE, kFileModeRecord);
  if (eossts != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "SetOnline: Open failed...<%s> %d", m_szonlinefile, int(eossts));
    OsMemDelete(posfile);
    return;
  }
  eossts = posfile->Lock(0, 1, kLockMs, "COsMonitorOnline::SetOnline", true, false);
  if (eossts != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "SetOnline: Lock failed...<%s> %d", m_szonlinefile, int(eossts));
    OsMemDelete(posfile);
    return;
  }
  m_posfileonline = posfile;
  m_bholdslock = true;
}

bool COsMonitorOnline::IsOnline() {
  std::lock_guard<std::mutex> lock(m_mutex);
  // The service does not test its own file: the object it holds is the answer.
  if (m_eosmonitormode == OS_MONITOR_MODE_SERVICE || m_bserviceprocess) return m_posfileonline != nullptr;
  if (m_posfileonline == nullptr) {
    OSLOG(OS_LOG_ERROR, "vmscannerservice is offline...(no object)");
    return false;
  }
  if (!IsVmScannerServiceRunning(nullptr)) {
    OSLOG(OS_LOG_ERROR, "vmscannerservice is offline...<%s>", CfgText(OS_CFGTAG_USERNAME));
    return false;
  }
  bool bFound = false;
  // Looks up to 50 times, 100 ms apart, so about five seconds in all; the open and lock loops
  // below each have the same limit. The mutex stays held throughout, which is why each loop also
  // watches the abort flag.
  for (int32_t i = 0; i * kLookMs < kWaitMs && !m_babort.load(); ++i) {
    if (OsFileExists(m_szonlinefile)) {
      bFound = true;
      break;
    }
    OsSleep(kLookMs);
  }
  if (!bFound || m_babort.load()) {
    OSLOG(OS_LOG_ERROR, "vmscannerservice is offline...(file not found) <%s>", m_szonlinefile);
    return false;
  }
  const int32_t i32Force = ForceVmsTestOnline();
  if ((i32Force & 1) != 0) {
    bool bOpen = false;
    for (int32_t i = 0; i * kLookMs < kWaitMs && !m_babort.load(); ++i) {
      // Read access is enough to test the lock: the file is the service's alone.
      if (m_posfileonline->OpenNoFollow(m_szonlinefile, OS_FILEOPEN_OPEN, OS_FILEACCESS_READ, OS_FILESHARE_READWRITE,
                                        0) == OS_STS_SUCCESS) {
        bOpen = true;
        break;
      }
      OsSleep(kLookMs);
    }
    if (!bOpen || m_babort.load()) {
      m_posfileonline->Close();
      OSLOG(OS_LOG_ERROR, "vmscannerservice is offline...(unable to open) <%s>", m_szonlinefile);
      return false;
    }
    if ((i32Force & 3) == 3) {
      bool bLocked = false;
      for (int32_t i = 0; i * kLookMs < kWaitMs && !m_babort.load(); ++i) {
        // Busy means that another process holds byte 0. A file left behind by a service that has
        // ended can still be opened but carries no lock, which only this step can tell.
        if (m_posfileonline->TestLock(0, 1) == OS_STS_BUSY) {
          bLocked = true;
          break;
        }
        OsSleep(kLookMs);
      }
      if (!bLocked || m_babort.load()) {
        OSLOG(OS_LOG_ERROR, "vmscannerservice is offline...(not locked, stale file) <%s>", m_szonlinefile);
        m_posfileonline->Close();
        return false;
      }
    }
    m_posfileonline->Close();
  }
  return true;
}

void COsMonitorOnline::SetOffline() {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Remembered here because the flag is cleared before the decision about deleting the file. The
  // lock is released and the object deleted first, so the file is no longer open here when it is
  // removed.
  const bool bHeld = m_bholdslock;
  if (m_posfileonline != nullptr) {
    if (m_bholdslock) m_posfileonline->Unlock(0, 1);
    cosimpl::Delete(m_posfileonline, __FILE__, __LINE__);
  }
  m_bholdslock = false;
  // Only the holder deletes the file: a second service that could not take
  // the lock must not take the live one's file away.
  if (m_eosmonitormode == OS_MONITOR_MODE_SERVICE && bHeld && m_szonlinefile[0] != '\0') {
    OsFileDelete(m_szonlinefile, 2, false, false, false);
  }
}

void COsMonitorOnline::Abort() {
  // The flag must go up before SetOffline asks for the mutex: an IsOnline in its wait loop holds
  // that mutex and would otherwise run out its full time first.
  m_babort.store(true);
  SetOffline();
}
