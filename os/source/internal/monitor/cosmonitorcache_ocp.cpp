// The operator-panel button table a button cache sends to its model's
// library, and the "*.buttons" watch that sends it again when it changes.
//
// The user's button file is never rewritten here: a button whose program or
// owner is missing (perhaps only for a moment, during an update) is sent as
// an empty entry, and the file keeps it. What was sent is remembered, so the
// table goes out again once the program is back.

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

#include "internal/core/cosstring_case.h"
#include "internal/monitor/cosmonitorcache_impl.h"
#include "internal/monitor/cosmonitorcache_records.h"
#include "internal/monitor/cosmonitorcache_tasks.h"
#include "os_coscfgpath.h"
#include "os_cosencode.h"
#include "os_cosfile.h"
#include "os_cosfileio.h"
#include "os_cosfileops.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosmonitorcache.h"
#include "os_cosstring.h"
#include "os_cosusbvms.h"
#include "os_cosxmltext.h"

namespace {

constexpr int32_t kFileLockMs = 10000;
constexpr size_t kLockTaskSize = 1024;
constexpr int kAttempts = 5;
constexpr int32_t kAttemptDelayMs = 1000;
constexpr size_t kFieldSize = 512;

constexpr char kszButtonOpen[] = "<button>";
constexpr char kszButtonClose[] = "</button>";

// Set while the "*.buttons" monitor's own callback runs: that monitor exists
// (or is being ended by a clean-up), so no second one is made from there.
thread_local bool t_bInButtonsCallback = false;

bool Succeeded(const char* a_szReply) {
  return a_szReply != nullptr && std::strstr(a_szReply, cosmonitorcache::kszStatusSuccess) != nullptr;
}

// A 64-bit FNV-1a of the table, beside the 16-bit checksum: that sum does
// not see two entries that trade places.
uint64_t TableHash(const std::string& a_str) {
  uint64_t u64 = 14695981039346656037ull;
  for (unsigned char c : a_str) u64 = (u64 ^ c) * 1099511628211ull;
  return u64;
}

std::string Field(const std::string& a_strEntry, const char* a_szOpen, const char* a_szClose) {
  char sz[kFieldSize];
  if (!OsXmlGetTagData(a_strEntry.c_str(), a_szOpen, a_szClose, sz, sizeof(sz), 1, 0)) return std::string();
  for (char* pc = sz; *pc; ++pc) {
    if (*pc == '\\') *pc = '/';
  }
  return sz;
}

// An entry whose program is named but missing, or whose owner is named, is
// not "any" and is missing, is left out of the table. An entry naming
// neither stays as it is.
bool Unusable(const std::string& a_strEntry) {
  const std::string strProgram = Field(a_strEntry, "<program>", "</program>");
  const std::string strOwner = Field(a_strEntry, "<owner>", "</owner>");
  if (!strProgram.empty() && !OsFileExists(strProgram.c_str())) return true;
  return !strOwner.empty() && cosstring::CompareNoCase(strOwner.c_str(), "any") != 0 && !OsFileExists(strOwner.c_str());
}

// The table to send: the file's text with every unusable entry replaced by
// an empty one of the same button number. *a_pbReplaced tells whether one
// was. The replaced span is the entry's line: from the start of the line of
// "<button>" to the end of "</button>".
std::string TableToSend(const std::string& a_strFile, bool* a_pbReplaced) {
  *a_pbReplaced = false;
  std::string str = a_strFile;
  size_t pos = 0;
  while ((pos = str.find(kszButtonOpen, pos)) != std::string::npos) {
    const size_t posClose = str.find(kszButtonClose, pos);
    if (posClose == std::string::npos) break;
    const size_t posEnd = posClose + sizeof(kszButtonClose) - 1;
    const std::string strEntry = str.substr(pos, posEnd - pos);
    if (!Unusable(strEntry)) {
      pos = posEnd;
      continue;
    }
    const size_t posLine = str.rfind('\n', pos);
    const size_t posStart = posLine == std::string::npos ? pos : posLine + 1;
    const std::string strEmpty = "\t\t<button>\n\t\t\t<buttonnumber>" +
                                 Field(strEntry, "<buttonnumber>", "</buttonnumber>") +
                                 "</buttonnumber>\n\t\t\t<text></text>\n\t\t</button>";
    str.replace(posStart, posEnd - posStart, strEmpty);
    pos = posStart + strEmpty.size();
    *a_pbReplaced = true;
  }
  return str;
}

// The library's element names for the table.
bool RenameForLibrary(char* a_szTask, size_t a_sizeTask) {
  static const char* const s_aszRename[][2] = {{"<ocpbuttons>", "<setocpbuttons>"},
                                               {"</ocpbuttons>", "</setocpbuttons>"},
                                               {"<button>", "<ocpbuttonitem>"},
                                               {"</button>", "</ocpbuttonitem>"}};
  for (const auto& asz : s_aszRename) {
    if (std::strstr(a_szTask, asz[0]) == nullptr) continue;
    if (SStrReplace(a_szTask, a_sizeTask, asz[0], asz[1], true) != OS_STS_SUCCESS) return false;
  }
  return true;
}

bool SendLockTask(COsMonitorCache* a_pos, bool a_bLock) {
  char szTask[kLockTaskSize];
  const bool bBuilt = a_bLock ? cosmonitorcache::TaskResourceLock(szTask, sizeof(szTask))
                              : cosmonitorcache::TaskResourceUnlock(szTask, sizeof(szTask));
  return bBuilt && Succeeded(a_pos->SendTask(szTask, sizeof(szTask), kAttempts, kAttemptDelayMs));
}

}  // namespace

bool COsMonitorCache::UpdateOcp(bool a_bLock) {
  COsMonitorCacheImpl* p = m_posmonitorcacheimpl;
  if (p == nullptr) return false;
  OSTRACE(OS_LOG_TRACE, "usbpnp>>> COsMonitorCache::UpdateOcp(): enter");
  if (OsUsbIsSetupWizardRunning(OS_USB_SETUPWIZARD, nullptr)) return false;
  std::lock_guard<std::mutex> lock(p->m_mutexocp);

  char szPath[1024];
  cosmonitorcache::ModelPath(OS_PATH_WRITEABLE_FILE_VMSCANNERSERVICE_XMODELDIRX_BUTTONS,
                             cosmonitorcache::ModelFolder(p->m_szdevice).c_str(), szPath, sizeof(szPath));
  if (a_bLock && !SendLockTask(this, true)) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> COsMonitorCache::UpdateOcp: resourcelock failed...<%s>", szPath);
    return false;
  }

  bool bResult = false;
  char* pszFile = nullptr;
  uint32_t u32Read = 0;
  if (!OsFileExists(szPath)) {
    OSTRACE(OS_LOG_TRACE, "usbpnp>>> COsMonitorCache::UpdateOcp(): button file not found...<%s>", szPath);
  } else if (OsFileReadNoFollow(szPath, &pszFile, true, 0, &u32Read, kFileLockMs) != OS_STS_SUCCESS ||
             pszFile == nullptr) {
    OSTRACE(OS_LOG_TRACE, "usbpnp>>> COsMonitorCache::UpdateOcp(): unable to read button file...<%s>", szPath);
  } else {
    bool bReplaced = false;
    const std::string strTable = TableToSend(std::string(pszFile, u32Read), &bReplaced);
    const uint16_t u16Checksum = OsMemChecksum(strTable.data(), static_cast<int64_t>(strTable.size()));
    const uint64_t u64Hash = TableHash(strTable);
    if (p->m_uschecksumbuttons != 0 && u16Checksum == p->m_uschecksumbuttons && u64Hash == p->m_u64ocphash) {
      OSTRACE(OS_LOG_TRACE, "usbpnp>>> COsMonitorCache::UpdateOcp(): checksums match, we don't have any work to do...");
      bResult = true;
    } else {
      p->m_uschecksumbuttons = u16Checksum;
      p->m_u64ocphash = u64Hash;
      __atomic_store_n(&p->m_bocpincomplete, uint8_t(bReplaced ? 1 : 0), __ATOMIC_RELEASE);
      if (cosmonitorcache::TaskSetOcpButtons(p->m_sztask, sizeof(p->m_sztask), strTable.c_str()) &&
          RenameForLibrary(p->m_sztask, sizeof(p->m_sztask))) {
        bResult = Succeeded(SendTask(p->m_sztask, sizeof(p->m_sztask), kAttempts, kAttemptDelayMs));
      }
      if (!bResult) {
        OSLOG(OS_LOG_ERROR, "usbpnp>>> COsMonitorCache::UpdateOcp(): failed...<%s>", szPath);
        p->m_uschecksumbuttons = 0;
        p->m_u64ocphash = 0;
      }
    }
  }
  if (pszFile != nullptr) OsMemFree(pszFile, __FILE__, __LINE__, OS_LOG_MEM, true);

  if (p->m_posfilebuttons == nullptr && !t_bInButtonsCallback && szPath[0] != '\0') {
    const char* pcSlash = std::strrchr(szPath, '/');
    if (pcSlash == nullptr || pcSlash == szPath) {
      OSLOG(OS_LOG_ERROR, "usbpnp>>> COsMonitorCache::UpdateOcp(): Bad button file path...<%s>", szPath);
    } else if (COsFile* posfile = OsMemNew(COsFile)) {
      const std::string strFolder(szPath, static_cast<size_t>(pcSlash - szPath));
      posfile->MonitorFolder("COsMonitorCache::UpdateOcp(*.buttons)", strFolder.c_str(), "*.buttons",
                             &COsMonitorCache::UpdateOcpCallback, this);
      __atomic_store_n(&p->m_posfilebuttons, posfile, __ATOMIC_RELEASE);
    }
  }

  if (a_bLock && !SendLockTask(this, false)) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> COsMonitorCache::UpdateOcp(): resourceunlock failed...<%s>", szPath);
  }
  OSTRACE(OS_LOG_TRACE, "usbpnp>>> COsMonitorCache::UpdateOcp(): exit...%d", bResult ? 1 : 0);
  return bResult;
}

EOSSTS COsMonitorCache::UpdateOcpCallback(COsFile* a_posfile) {
  if (a_posfile == nullptr) return OS_STS_SUCCESS;
  uint8_t u8Initial = 0;
  void* pvUser = nullptr;
  // The call made while the monitor starts comes from UpdateOcp itself,
  // which has just sent the table.
  if (a_posfile->MonitorGetStatus(&u8Initial, nullptr, 0, nullptr, nullptr, &pvUser) != OS_STS_SUCCESS ||
      u8Initial != 0) {
    return OS_STS_SUCCESS;
  }
  t_bInButtonsCallback = true;
  cosmonitorcache::CallLive(reinterpret_cast<uintptr_t>(pvUser),
                            [](COsMonitorCache* a_pos) { a_pos->UpdateOcp(true); });
  t_bInButtonsCallback = false;
  return OS_STS_SUCCESS;
}
