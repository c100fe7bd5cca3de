/*
 * Builds numbered, timestamped text lines and appends them to a log file, or hands them to a
 * collector while one is active. A call passes the level test, claims a slot for its thread,
 * passes the file name filter, and then takes the file lock, under which the header, the counter,
 * the shared line buffer and the write stay in step. The log state is shared by the whole process,
 * while path, mask and filter belong to one log object. The constructor configures the log and
 * Reconfigure changes it later; both leave the file to be opened by the next line that is printed.
 * The caller's last-error value is saved on entry to a printing call and put back at its end.
 */
#include "os_coslog.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "internal/core/coscfg_read.h"
#include "internal/core/cosfile_use.h"
#include "internal/core/cosimpl.h"
#include "internal/core/coslog_collector.h"
#include "internal/core/coslog_filter.h"
#include "internal/core/coslog_header.h"
#include "os_cossync.h"
#include "os_costhread.h"
#include "os_costime.h"
#include "osp_appendfile.h"
#include "osp_env.h"
#include "osp_fs.h"
#include "osp_lasterror.h"
#include "osp_sysinfo.h"
#include "osp_time.h"

namespace {

// At most this many threads hold a slot at once. With all of them owned by living threads,
// ClaimSlot gives no slot and the new thread's line is dropped.
constexpr int kSlots = 64;
constexpr size_t kPathSize = 512;
constexpr size_t kNameSize = 64;
constexpr size_t kPrefixSize = 4096;
// One mebibyte for prefix, message and line end together. The buffer is static because a line of
// this size would not fit on many thread stacks.
constexpr size_t kLineSize = 1048576;
// The value that GetLineStateSet reports as 0, so a caller can tell an untouched state from a
// chosen one.
constexpr uint8_t kLineStateDefault = 9;
constexpr int64_t kPathCheckMs = 50;
// Levels whose lines go to disk at once.
constexpr EOSLOGFLAG kFlushLevels = 0x1 | 0x10 | 0x40;

// Bits that TakeSwitches moves out of the mask into their own flags. The mask then holds only what
// is left, and GetDebug is nonzero only for those remaining bits.
constexpr uint32_t kSwitchesConfigure = OS_DEBUG_AUX | OS_DEBUG_MDNS | OS_DEBUG_USBOVERRUN | OS_DEBUG_EXTRA;
// The ALT bit is taken only on reconfiguring; Configure leaves it in the mask and clears bAlt.
constexpr uint32_t kSwitchesReconfigure = kSwitchesConfigure | OS_DEBUG_ALT;

// One state for all log objects of the process. Once it is OS_LOGSTATE_DISABLED, nothing here
// moves it to another value.
std::atomic<int32_t> s_i32LogState{OS_LOGSTATE_ON};
std::atomic<bool> s_bAssertRead{false};
int32_t s_i32Assert = 3;

// Assembles each line under the file spin lock.
char s_achLine[kLineSize];

// What one thread needs to build its line, kept between calls so that the source name need not be
// made again. Only the owning thread fills it, so most fields need no lock.
struct CosLogSlot {
  uint32_t u32LastError;
  char szBaseName[kPathSize];
  const char* pszSourceFile;  // the argument szBaseName was made from
  int iLine;
  OsTimeRecord timerecord;
  uint64_t u64Microseconds;
  char szPrefix[kPrefixSize];
  bool bBusy;
  char chLevel;
  int iFile;
  size_t sizeWritten;
};

bool IsZero(const void* a_pv, size_t a_size) {
  const unsigned char* pu8 = static_cast<const unsigned char*>(a_pv);
  // Comparing the block with itself shifted by one byte proves that neighbours are equal, and a
  // zero first byte then makes them all zero. For 4 bytes it compares bytes 0 to 2 with bytes 1 to
  // 3.
  return a_size == 0 || (pu8[0] == 0 && std::memcmp(pu8, pu8 + 1, a_size - 1) == 0);
}

// The last slot this thread used, so that its next line skips the search.
struct CosLogSlotCache {
  // The log object the index belongs to; a thread may print through more than one, and an index
  // from another object would name the wrong slot.
  const void* pvOwner;
  int iSlot;
};
thread_local CosLogSlotCache t_coslogslotcache = {nullptr, -1};

int32_t EnvNumber(const char* a_szName, int32_t a_i32Default) {
  std::string strValue;
  if (!osp::EnvGet(a_szName, &strValue) || strValue.empty()) return a_i32Default;
  // Base 0 accepts prefixes: "0x10" gives 16 and "010" gives 8. Text that is no number gives 0,
  // not the default, which is kept for a missing or empty variable.
  return static_cast<int32_t>(std::strtol(strValue.c_str(), nullptr, 0));
}

// The state may go anywhere but away from "off for good".
void SetStateUnlessDisabled(int32_t a_i32State) {
  int32_t i32Current = s_i32LogState.load(std::memory_order_relaxed);
  // A failed exchange reloads i32Current, so a disable made by another thread in between is seen
  // and ends the loop without a store.
  while (i32Current != OS_LOGSTATE_DISABLED &&
         !s_i32LogState.compare_exchange_weak(i32Current, a_i32State, std::memory_order_relaxed)) {}
}

char LevelLetter(EOSLOGFLAG a_eoslogflag) {
  // Compares the whole value, so a combination of level bits gets the dot even when one of them
  // has a letter of its own.
  switch (a_eoslogflag) {
    case OS_LOG_ERROR: return 'E';
    case OS_LOG_ALWAYS: return 'A';
    case OS_LOG_LIFECYCLE: return 'P';
    default: return '.';
  }
}

bool IsMemoryLevel(EOSLOGFLAG a_eoslogflag) {
  // These are exact matches: a memory level combined with some other bit does not count as one.
  return a_eoslogflag == OS_LOG_MEM || a_eoslogflag == OS_LOG_MEMVIRTUAL ||
         a_eoslogflag == (OS_LOG_MEMDSM | OS_LOG_MEM) || a_eoslogflag == (OS_LOG_MEMDSM | OS_LOG_MEMMOVABLE);
}

// "@VAR@rest": the value of VAR (default ".") followed directly by the rest.
// False for any other path.
bool ExpandVariablePath(const char* a_szLogPath, char* a_szPath, size_t a_sizePath) {
  // The search starts at the second character so that the leading '@' is not found again. In
  // "@HOME@/logs/a.txt" it stops at index 5, which gives a name of 5 - 1 = 4 characters and the
  // rest "/logs/a.txt".
  const char* szSecond = a_szLogPath[0] ? std::strchr(a_szLogPath + 1, '@') : nullptr;
  if (a_szLogPath[0] != '@' || szSecond == nullptr) return false;
  char szVariable[kPathSize];
  if (SStrNcpy(szVariable, sizeof(szVariable), a_szLogPath + 1, static_cast<size_t>(szSecond - a_szLogPath - 1)) != 0) {
    szVariable[0] = 0;
  }
  std::string strFolder;
  const bool bFolder = szVariable[0] != 0 && osp::EnvGet(szVariable, &strFolder);
  if (LogSStrPrintf(a_szPath, a_sizePath, "%s%s", bFolder ? strFolder.c_str() : ".", szSecond + 1) < 0) {
    // A result that does not fit becomes an empty path but still answers true: the text had the
    // variable form, and the caller must not use it as a plain path.
    a_szPath[0] = 0;
  }
  return true;
}

// The fallback file lives in the user's own data folder, never in a folder
// that others can write to.
bool FallbackPath(const char* a_szLogName, char* a_szPath, size_t a_sizePath) {
  std::string strData;
  int iLength;
  // A relative value is passed over in favour of HOME, since it would make the file's place depend
  // on the current directory.
  if (osp::EnvGet("XDG_DATA_HOME", &strData) && strData[0] == '/') {
    iLength = std::snprintf(a_szPath, a_sizePath, "%s/%s.log", strData.c_str(), a_szLogName);
  } else {
    std::string strHome;
    if (!osp::EnvGet("HOME", &strHome) || strHome[0] != '/') return false;
    iLength = std::snprintf(a_szPath, a_sizePath, "%s/.local/share/%s.log", strHome.c_str(), a_szLogName);
  }
  // snprintf answers the length it wanted to write, so a value equal to the size already means a
  // cut path, which is refused.
  if (iLength < 0 || static_cast<size_t>(iLength) >= a_sizePath) return false;
  cosfileuse::PathNormalize(a_szPath, '/');
  return true;
}

}  // namespace

class COsLogImpl {
 public:
  // From zeroed memory, on which the slots are not written at the start: a
  // slot's pages are touched only when a thread logs through it.
  static void* operator new(size_t a_size, const std::nothrow_t&) noexcept { return std::calloc(1, a_size); }
  static void operator delete(void* a_pv) noexcept { std::free(a_pv); }
  static void operator delete(void* a_pv, const std::nothrow_t&) noexcept { std::free(a_pv); }
  // Kept as a written constructor: with a defaulted one, value-initialisation would first zero the
  // whole object and so touch the pages of every slot.
  COsLogImpl() {}

  // Guards only the handing out of slots. The file lock below guards the path, the header flags,
  // the counter, the descriptor and the line buffer.
  volatile uint32_t u32SlotLock = 0;
  volatile uint32_t u32FileLock = 0;
  std::atomic<uint32_t> u32Mask{0};
  // Points at u8LineState until Reconfigure is given a byte of the caller's. That byte is not
  // owned here and must stay valid for as long as the log uses it.
  uint8_t* pu8LineState = nullptr;
  int32_t i32Assert = 3;
  // Makes the next printed line look once at the debug folder variable; bHeaderNeeded is the flag
  // that makes it write the header.
  bool bHeaderPending = false;
  const char* apszWords[coslog::kFilterWords] = {};
  char szFilter[coslog::kFilterText] = {};
  char szPath[kPathSize] = {};
  int32_t i32Debug = 0;
  char szFilterExpanded[coslog::kFilterText] = {};
  bool bAux = false;
  char szName[kNameSize] = {};
  bool bMdns = false;
  bool bUsbOverrun = false;
  bool bAlt = false;
  bool bHeaderNeeded = false;
  // The number of the last line written. It starts at -1 because it is raised before use, so the
  // first line gets 0.
  int32_t i32Counter = -1;
  bool bFlushAll = false;
  bool bExtra = false;
  // Until the folder has been found once, lines are dropped and the look-up is repeated;
  // afterwards it is not made again.
  bool bFolderSeen = false;
  bool bErrorsOnly = false;
  // The thread id that owns the slot of the same index, with 0 for a free one. Kept apart from the
  // slots so that searching does not touch their large pages.
  std::atomic<uint64_t> au64SlotThread[kSlots] = {};
  CosLogSlot aslot[kSlots];  // zero from operator new
  uint8_t u8LineState = kLineStateDefault;
  COsLogCollector* poslogcollector = nullptr;

  // The split words that apszWords points into.
  char szWords[coslog::kFilterText] = {};
  // The descriptor kept open between lines, and what it was opened as.
  int iFile = -1;
  char szOpenPath[kPathSize] = {};
  // The identity of the open file, compared with what the path leads to now in order to notice a
  // removed or replaced file.
  osp::FileId fileidOpen = {};
  int64_t i64PathChecked = 0;

  void Configure(const char* a_szLogPath, int32_t a_i32Debug, const char* a_szFilter);
  void SetWords(const char* a_szText);
  void TakeSwitches(uint32_t a_u32Switches);
  CosLogSlot* ClaimSlot();
  bool FolderExists();
  void ApplyDebugDir();
  bool OpenFile();
  void CloseFile();
  void FormatPrefix(CosLogSlot* a_pslot, char* a_szPrefix, size_t a_sizePrefix);
  void WriteLine(const char* a_pchLine, size_t a_sizeLine, bool a_bFlush);
  void WriteHeader(CosLogSlot* a_pslot);
  uint8_t LineState() const { return pu8LineState ? *pu8LineState : 1; }
};

void COsLogImpl::SetWords(const char* a_szText) {
  // The text is copied first because the word pointers stay in use after the call, when the
  // caller's string may be gone. Text that is too long leaves no words at all.
  if (SStrCpy(szWords, sizeof(szWords), a_szText ? a_szText : "") != 0) szWords[0] = 0;
  coslog::FilterSplit(szWords, apszWords);
}

void COsLogImpl::TakeSwitches(uint32_t a_u32Switches) {
  const uint32_t u32Debug = static_cast<uint32_t>(i32Debug);
  const uint32_t u32Taken = u32Debug & a_u32Switches;
  // Flags are only turned on here. A later call without the bit leaves an earlier flag set, except
  // where the caller clears it itself.
  if (u32Taken & OS_DEBUG_AUX) bAux = true;
  if (u32Taken & OS_DEBUG_MDNS) bMdns = true;
  if (u32Taken & OS_DEBUG_USBOVERRUN) bUsbOverrun = true;
  if (u32Taken & OS_DEBUG_ALT) bAlt = true;
  if (u32Taken & OS_DEBUG_EXTRA) bExtra = true;
  if (u32Debug & OS_DEBUG_ERRORSONLY) bErrorsOnly = true;
  // What is stored is the requested value without the taken bits, so earlier changes made through
  // SetDebug are replaced.
  u32Mask.store(u32Debug & ~a_u32Switches, std::memory_order_relaxed);
}

void COsLogImpl::Configure(const char* a_szLogPath, int32_t a_i32Debug, const char* a_szFilter) {
  i32Debug = a_i32Debug;
  TakeSwitches(kSwitchesConfigure);

  szPath[0] = 0;
  if (a_szLogPath != nullptr) {
    if (ExpandVariablePath(a_szLogPath, szPath, sizeof(szPath))) {
      // The name gets the program's name.
      char szProgram[kPathSize];
      if (!osp::GetProgramPath(szProgram, sizeof(szProgram))) szProgram[0] = 0;
      char* szProgramName = nullptr;
      cosfileuse::PathSplit(szProgram, nullptr, &szProgramName);
      if (szPath[0] != 0) {
        cosfileuse::PathNormalize(szPath, '/');
        // Only the file name loses its extension, never a folder.
        char* szName = std::strrchr(szPath, '/');
        // Searching from the last slash on keeps a dot in a folder name: "/v1.2/app" stays whole,
        // while "/v1.2/app.txt" becomes "/v1.2/app" and, for a program named prog,
        // "/v1.2/app_prog.log".
        char* szDot = std::strrchr(szName ? szName : szPath, '.');
        if (szDot != nullptr) *szDot = 0;
        if (LogSStrCatf(szPath, sizeof(szPath), "_%s.log", szProgramName ? szProgramName : "") < 0) {
          szPath[0] = 0;
        }
      }
    } else {
      cosfileuse::PathCopy(szPath, sizeof(szPath), a_szLogPath);
    }
  }

  if (a_szFilter != nullptr) {
    if (SStrCpy(szFilter, sizeof(szFilter), a_szFilter) != 0) szFilter[0] = 0;
    std::memcpy(szFilterExpanded, szFilter, sizeof(szFilter));
  } else {
    szFilter[0] = 0;
    szFilterExpanded[0] = 0;
  }
  SetWords(szFilter);

  bHeaderNeeded = true;
  bAlt = false;
  // Set again by the first line that finds the flush bit in the mask.
  bFlushAll = false;
  i32Counter = -1;
  for (int i = 0; i < kSlots; ++i) {
    au64SlotThread[i].store(0, std::memory_order_relaxed);
    // Reading a slot never written leaves its pages untouched.
    if (!IsZero(&aslot[i], sizeof(aslot[i]))) std::memset(&aslot[i], 0, sizeof(aslot[i]));
  }
  // Without a path there is nowhere to write, so printing is turned off at the level test until
  // Reconfigure supplies one or the state is set by hand.
  SetStateUnlessDisabled(szPath[0] ? OS_LOGSTATE_ON : OS_LOGSTATE_OFF);
}

CosLogSlot* COsLogImpl::ClaimSlot() {
  const uint64_t u64Thread = OsGetCurrentThreadId();
  CosLogSlotCache& cache = t_coslogslotcache;
  // The cached index is checked against the owner table because the slot may have been released,
  // or given to another thread, since it was stored.
  if (cache.pvOwner == this && cache.iSlot >= 0 &&
      au64SlotThread[cache.iSlot].load(std::memory_order_acquire) == u64Thread) {
    return &aslot[cache.iSlot];
  }
  for (int i = 0; i < kSlots; ++i) {
    // Needs no lock: only this thread ever stores its own id, so no other thread can make the
    // entry appear or take it while this one is alive.
    if (au64SlotThread[i].load(std::memory_order_acquire) == u64Thread) {
      cache = {this, i};
      return &aslot[i];
    }
  }
  int iClaimed = -1;
  OsSyncSpinLock(&u32SlotLock);
  for (int i = 0; i < kSlots; ++i) {
    const uint64_t u64Owner = au64SlotThread[i].load(std::memory_order_relaxed);
    // A slot is reused when its thread has ended, which saves threads from having to sign off.
    if (u64Owner == 0 || !OsIsThreadAlive(u64Owner)) {
      // The former owner may have ended in the middle of a line and left the flag set, which would
      // silence the new owner for good. It is cleared before the id is published.
      aslot[i].bBusy = false;
      au64SlotThread[i].store(u64Thread, std::memory_order_release);
      iClaimed = i;
      break;
    }
  }
  OsSyncSpinUnlock(&u32SlotLock);
  if (iClaimed < 0) return nullptr;
  cache = {this, iClaimed};
  return &aslot[iClaimed];
}

bool COsLogImpl::FolderExists() {
  char szFolder[kPathSize];
  if (SStrCpy(szFolder, sizeof(szFolder), szPath) != 0) return false;
  uint32_t u32Folder = 0;
  cosfileuse::PathSplit(szFolder, &u32Folder, nullptr);
  // A bare name such as "a.log" lies in the current directory. A folder length of 0 with a slash
  // in the path, as for "/a.log", means the root.
  if (std::strchr(szFolder, '/') == nullptr) {
    SStrCpy(szFolder, sizeof(szFolder), ".");
  } else if (u32Folder == 0) {
    SStrCpy(szFolder, sizeof(szFolder), "/");
  } else {
    szFolder[u32Folder] = 0;
  }
  return cosfileuse::Exists(szFolder);
}

void COsLogImpl::ApplyDebugDir() {
  std::string strDebugDir;
  // Leaving early, here or below, keeps the configured path. A new one is stored only once it has
  // been built completely.
  if (!osp::EnvGet("QXR_DEBUGDIR", &strDebugDir) || strDebugDir.empty() || strDebugDir.size() >= kPathSize) return;
  const char* szDebugDir = strDebugDir.c_str();
  cosfileuse::CreateDirectory(szDebugDir);
  OsTimeRecord timerecord;
  char szStamp[32];
  if (OsTimeGetLocal(&timerecord, 0, nullptr) != OS_STS_SUCCESS ||
      OsTimeToString(&timerecord, szStamp, sizeof(szStamp)) != OS_STS_SUCCESS) {
    return;
  }
  char szNewPath[kPathSize];
  if (cosfileuse::PathCopy(szNewPath, sizeof(szNewPath), szDebugDir) != OS_STS_SUCCESS ||
      cosfileuse::PathAppend(szNewPath, sizeof(szNewPath), szStamp) != OS_STS_SUCCESS ||
      SStrCat(szNewPath, sizeof(szNewPath), ".log") != 0) {
    return;
  }
  if (std::strcmp(szNewPath, szPath) != 0) {
    std::memcpy(szPath, szNewPath, sizeof(szPath));
    // The stamped file is a new one, so it gets its own header. VPrint calls this before it opens
    // the file and tests the flag, so both already follow the new path.
    bHeaderNeeded = true;
  }
}

void COsLogImpl::CloseFile() {
  osp::AppendFileClose(iFile);
  iFile = -1;
  szOpenPath[0] = 0;
}

bool COsLogImpl::OpenFile() {
  if (iFile >= 0) {
    // The file stays open between lines. It is reopened when the path changes
    // and when the path no longer leads to the open file (removed, renamed or
    // replaced). That look-up costs as much as the write itself, so it is made
    // at most every kPathCheckMs. Only the inode is asked for: asking
    // for the file's times would make the next write stamp the inode again.
    bool bKeep = std::strcmp(szOpenPath, szPath) == 0;
    if (bKeep) {
      const int64_t i64Now = osp::MonotonicCoarseMs();
      // With the last check at 1000 ms, a line at 1030 ms trusts the open file and one at 1060 ms
      // looks again. A file removed in between may therefore still receive a few lines.
      if (i64Now - i64PathChecked >= kPathCheckMs) {
        osp::FileId fileid;
        bKeep = osp::PathFileId(szPath, &fileid) == 0 && fileid == fileidOpen;
        i64PathChecked = i64Now;
      }
    }
    if (bKeep) return true;
    CloseFile();
  }
  int iOpened = -1;
  // Three tries in turn: the path as it stands, the path again after creating its folder, and last
  // the fallback in the user's data folder.
  osp::AppendFileOpen(szPath, false, &iOpened);
  if (iOpened < 0) {
    char szFolder[kPathSize];
    uint32_t u32Folder = 0;
    if (SStrCpy(szFolder, sizeof(szFolder), szPath) == 0) {
      cosfileuse::PathSplit(szFolder, &u32Folder, nullptr);
      if (u32Folder > 0) {
        szFolder[u32Folder] = 0;
        cosfileuse::CreateDirectory(szFolder);
      }
      osp::AppendFileOpen(szPath, false, &iOpened);
    }
  }
  if (iOpened < 0) {
    char szFallback[kPathSize];
    if (FallbackPath(szName, szFallback, sizeof(szFallback))) {
      // The fallback replaces the path for good, so later lines, the re-check above and GetPath
      // all use it instead of trying the failed path again.
      std::memcpy(szPath, szFallback, sizeof(szPath));
      if (osp::AppendFileOpen(szPath, true, &iOpened) == ENOENT) {
        char szFolder[kPathSize];
        uint32_t u32Folder = 0;
        std::memcpy(szFolder, szPath, sizeof(szFolder));
        cosfileuse::PathSplit(szFolder, &u32Folder, nullptr);
        szFolder[u32Folder] = 0;
        cosfileuse::CreateDirectory(szFolder);
        osp::AppendFileOpen(szPath, true, &iOpened);
      }
    }
  }
  if (iOpened < 0) return false;
  osp::FileId fileid;
  if (osp::AppendFileId(iOpened, &fileid) == 0) fileidOpen = fileid;
  iFile = iOpened;
  // Remembers the path as opened; a later change of szPath then shows as a difference and causes a
  // reopen.
  std::memcpy(szOpenPath, szPath, sizeof(szOpenPath));
  return true;
}

namespace {

// Digits of a_u64Value, at least a_iDigits of them, right-aligned in a_iWidth.
char* PutNumber(char* a_pch, uint64_t a_u64Value, int a_iDigits, int a_iWidth) {
  // Digits are gathered from the last to the first and then written backwards. A 64-bit value has
  // at most 20, and a_iDigits must not exceed the 24 places here.
  char achDigits[24];
  int iCount = 0;
  do {
    achDigits[iCount++] = static_cast<char>('0' + a_u64Value % 10);
    a_u64Value /= 10;
  } while (a_u64Value != 0);
  while (iCount < a_iDigits) achDigits[iCount++] = '0';
  // Spaces only fill up, they never cut: 7 with 1 digit and width 5 gives four spaces and "7",
  // while 123456 takes six places and shifts the columns after it.
  for (int i = iCount; i < a_iWidth; ++i) *a_pch++ = ' ';
  while (iCount > 0) *a_pch++ = achDigits[--iCount];
  return a_pch;
}

}  // namespace

void COsLogImpl::FormatPrefix(CosLogSlot* a_pslot, char* a_szPrefix, size_t a_sizePrefix) {
  // With this bit the counter, the clock down to milliseconds and the error print as 0, so that
  // two runs can be compared more easily.
  const bool bZero = (u32Mask.load(std::memory_order_relaxed) & OS_DEBUG_ZEROFIELDS) != 0;
  const OsTimeRecord& tr = a_pslot->timerecord;
  const int iCounter = bZero ? 0 : i32Counter;
  const int iError = bZero ? 0 : static_cast<int>(a_pslot->u32LastError);
  // The slot's position in the array is also its index in the owner table, so the slot passed in
  // must be one of this object's own.
  const uint64_t u64Thread = au64SlotThread[a_pslot - aslot].load(std::memory_order_relaxed);
  const int iState = static_cast<int>(LineState());
  // PutNumber knows no minus sign, so negative values take the slower format. With fields at their
  // usual widths the prefix is 76 characters, so 160 leaves room for longer numbers.
  if (iCounter < 0 || iError < 0 || a_pslot->iLine < 0 || a_sizePrefix < 160) {
    LogSStrPrintf(a_szPrefix, a_sizePrefix, "%5.5d %2.2d%2.2d%2.2d%3.3d%3.3d %-32.32s %5d %5d T%04llu S%d V%c ",
                  iCounter, bZero ? 0 : tr.u16Hour, bZero ? 0 : tr.u16Minute, bZero ? 0 : tr.u16Second,
                  bZero ? 0 : tr.u16Millisecond, static_cast<int>(a_pslot->u64Microseconds), a_pslot->szBaseName,
                  a_pslot->iLine, iError, static_cast<unsigned long long>(u64Thread), iState, a_pslot->chLevel);
    return;
  }
  // The same layout as the format above, without the cost of parsing it.
  char* pch = a_szPrefix;
  pch = PutNumber(pch, static_cast<uint64_t>(iCounter), 5, 5);
  *pch++ = ' ';
  // The clock is written without separators: 09:05:07 with 42 ms and 123 microseconds becomes
  // "090507042123".
  pch = PutNumber(pch, bZero ? 0 : tr.u16Hour, 2, 2);
  pch = PutNumber(pch, bZero ? 0 : tr.u16Minute, 2, 2);
  pch = PutNumber(pch, bZero ? 0 : tr.u16Second, 2, 2);
  pch = PutNumber(pch, bZero ? 0 : tr.u16Millisecond, 3, 3);
  // The remainder keeps the field at three digits whatever the value holds.
  pch = PutNumber(pch, a_pslot->u64Microseconds % 1000, 3, 3);
  *pch++ = ' ';
  int iName = 0;
  for (; iName < 32 && a_pslot->szBaseName[iName] != 0; ++iName) *pch++ = a_pslot->szBaseName[iName];
  for (; iName < 32; ++iName) *pch++ = ' ';
  *pch++ = ' ';
  pch = PutNumber(pch, static_cast<uint64_t>(a_pslot->iLine), 1, 5);
  *pch++ = ' ';
  pch = PutNumber(pch, static_cast<uint64_t>(iError), 1, 5);
  *pch++ = ' ';
  *pch++ = 'T';
  pch = PutNumber(pch, u64Thread, 4, 4);
  *pch++ = ' ';
  *pch++ = 'S';
  pch = PutNumber(pch, static_cast<uint64_t>(iState), 1, 1);
  *pch++ = ' ';
  *pch++ = 'V';
  *pch++ = a_pslot->chLevel;
  *pch++ = ' ';
  *pch = 0;
}

void COsLogImpl::WriteLine(const char* a_pchLine, size_t a_sizeLine, bool a_bFlush) {
  // Called with the file lock held. A line the collector accepts is not written to the file as
  // well.
  if (coslog::CollectorActive(poslogcollector) &&
      coslog::CollectorSend(poslogcollector, szPath, a_pchLine, a_sizeLine)) {
    return;
  }
  // Without a server (or once it is gone) the line goes to the file.
  if (iFile < 0 && !OpenFile()) return;
  osp::FsWriteAll(iFile, a_pchLine, a_sizeLine);
  if (a_bFlush) osp::AppendFileSyncData(iFile);
}

void COsLogImpl::WriteHeader(CosLogSlot* a_pslot) {
  bHeaderNeeded = false;
  // Static to keep it off the stack; the file lock held by the caller protects it.
  static char s_aszHeader[coslog::kHeaderLines][coslog::kHeaderText];
  const int iLines = coslog::HeaderTexts(s_aszHeader, &a_pslot->timerecord, i32Debug, szFilterExpanded);
  // Numbering restarts with the header: with five header lines they get 0 to 4, and the message
  // that caused them gets 5.
  i32Counter = -1;
  for (int i = 0; i < iLines; ++i) {
    ++i32Counter;
    FormatPrefix(a_pslot, a_pslot->szPrefix, sizeof(a_pslot->szPrefix));
    // Uses the same buffer as the message, so the header has to be finished before VPrint starts
    // to assemble its own line.
    const int iLength = LogSStrPrintf(s_achLine, sizeof(s_achLine), "%s%s\r\n", a_pslot->szPrefix, s_aszHeader[i]);
    if (iLength > 0) WriteLine(s_achLine, static_cast<size_t>(iLength), bFlushAll);
  }
}

namespace {

inline bool LevelPasses(const COsLogImpl* a_pimpl, EOSLOGFLAG a_eoslogflag) {
  if (s_i32LogState.load(std::memory_order_relaxed) != OS_LOGSTATE_ON) return false;
  if (a_eoslogflag == OS_LOG_EXTRA && !a_pimpl->bExtra) return false;
  // Errors-only still lets the lifecycle level through here, but the two narrowing masks below can
  // then stop it.
  if (a_pimpl->bErrorsOnly && a_eoslogflag != OS_LOG_ERROR && a_eoslogflag != OS_LOG_ALWAYS &&
      a_eoslogflag != OS_LOG_LIFECYCLE) {
    return false;
  }
  // Must come before the mask tests, so that errors and always-lines appear even in a USB-only or
  // memory-only log. If both narrowing bits are set, the USB one wins.
  if (a_eoslogflag == OS_LOG_ERROR || a_eoslogflag == OS_LOG_ALWAYS) return true;
  const uint32_t u32Mask = a_pimpl->u32Mask.load(std::memory_order_relaxed);
  if (u32Mask & OS_DEBUG_USBONLY) return a_eoslogflag == OS_LOG_USB;
  if (u32Mask & OS_DEBUG_MEMONLY) return IsMemoryLevel(a_eoslogflag);
  return true;
}

}  // namespace

COsLog::COsLog(const char* a_szLogName, const char* a_szLogPath, int32_t a_i32Debug, const char* a_szFilter) {
  // Not through the memory manager: the log outlives it.
  m_poslogimpl = cosimpl::NewUnmanaged<COsLogImpl>();
  // The object stays usable without its data: the methods test the pointer and then do nothing or
  // answer a neutral value.
  if (m_poslogimpl == nullptr) return;
  COsLogImpl* pimpl = m_poslogimpl;
  pimpl->pu8LineState = &pimpl->u8LineState;
  if (SStrCpy(pimpl->szName, sizeof(pimpl->szName), a_szLogName ? a_szLogName : "") != 0) pimpl->szName[0] = 0;
  pimpl->bHeaderPending = true;
  if (EnvNumber("QXR_NOLOGGING", 0) != 0 || s_i32LogState.load() == OS_LOGSTATE_DISABLED) {
    // Stored directly, as this is the one place that puts the state out of reach for the rest of
    // the process.
    s_i32LogState.store(OS_LOGSTATE_DISABLED);
  } else {
    s_i32LogState.store(OS_LOGSTATE_ON);
  }
  pimpl->i32Assert = EnvNumber("QXR_ASSERT", 3);
  // Comes last because it may turn the state just set to on back to off when there is no path.
  pimpl->Configure(a_szLogPath, a_i32Debug, a_szFilter);
}

COsLog::~COsLog() {
  if (m_poslogimpl == nullptr) {
    if (g_poslog == this) g_poslog = nullptr;
    return;
  }
  if (GetDebug()) {
    // Has to be printed while the slots, the file and the collector still exist.
    Print(__FILE__, __LINE__, OS_LOG_TRACE, "mem>>> addr:%p delete-object", static_cast<void*>(m_poslogimpl));
  }
  // Cleared before anything is torn down, so that code reaching the log through the global pointer
  // no longer finds this object.
  if (g_poslog == this) g_poslog = nullptr;
  if (m_poslogimpl->poslogcollector != nullptr) {
    coslog::CollectorStop(m_poslogimpl->poslogcollector);
    m_poslogimpl->poslogcollector = nullptr;
  }
  m_poslogimpl->CloseFile();
  // Only the calling thread's cache can be reached. Other threads must have stopped using this log
  // before it is destroyed.
  if (t_coslogslotcache.pvOwner == m_poslogimpl) t_coslogslotcache = {nullptr, -1};
  cosimpl::DeleteUnmanaged(m_poslogimpl);
}

void COsLog::Print(const char* a_szFile, int a_iLine, EOSLOGFLAG a_eoslogflag, const char* a_szFormat, ...) {
  // Repeats the test of VPrint so that a suppressed line does not even set up its arguments.
  if (m_poslogimpl == nullptr || !LevelPasses(m_poslogimpl, a_eoslogflag)) return;
  va_list valist;
  va_start(valist, a_szFormat);
  VPrint(a_szFile, a_iLine, a_eoslogflag, a_szFormat, valist);
  va_end(valist);
}

void COsLog::VPrint(const char* a_szFile, int a_iLine, EOSLOGFLAG a_eoslogflag, const char* a_szFormat,
                    va_list a_valist) {
  COsLogImpl* pimpl = m_poslogimpl;
  if (pimpl == nullptr) return;

  // Level filter first: a line that will not be printed costs only this.
  if (!LevelPasses(pimpl, a_eoslogflag)) return;

  // Taken before anything else, because the clock and file calls that follow may change the value
  // the line is meant to report.
  const uint32_t u32LastError = osp::GetLastError();
  OsTimeRecord timerecord;
  uint64_t u64Microseconds = 0;
  OsTimeGetLocal(&timerecord, 0, &u64Microseconds);

  CosLogSlot* pslot = pimpl->ClaimSlot();
  bool bOwnSlot = false;
  // A line is dropped without a message when no slot is free, or when this thread is already
  // inside a print.
  if (pslot != nullptr && !pslot->bBusy) {
    // The busy flag stops anything the log calls from logging back into it;
    // other threads wait on the file lock instead of losing their lines.
    pslot->bBusy = true;
    bOwnSlot = true;
    pslot->u32LastError = u32LastError;
    pslot->chLevel = LevelLetter(a_eoslogflag);
    // Callers pass their file's name literal, so the last one made is reused.
    if (pslot->pszSourceFile != a_szFile || a_szFile == nullptr) {
      coslog::BaseName(a_szFile, pslot->szBaseName, sizeof(pslot->szBaseName));
      pslot->pszSourceFile = a_szFile;
    }
    pslot->iLine = a_iLine;

    // Errors ignore the file name filter; other levels, the always level included, must pass it.
    if (a_eoslogflag == OS_LOG_ERROR || coslog::FilterPasses(pimpl->apszWords, pslot->szBaseName)) {
      if (pimpl->u32Mask.load(std::memory_order_relaxed) & OS_DEBUG_FLUSH) {
        pimpl->bFlushAll = true;
        // The bit moves into bFlushAll and leaves the mask, so a mask holding nothing else no
        // longer counts as debugging being on.
        pimpl->u32Mask.fetch_and(~static_cast<uint32_t>(OS_DEBUG_FLUSH), std::memory_order_relaxed);
      }
      pslot->timerecord = timerecord;
      pslot->u64Microseconds = u64Microseconds;

      // The time was taken before this wait, so neighbouring lines of different threads may show
      // times out of order while their counters follow the order in the file.
      OsSyncSpinLock(&pimpl->u32FileLock);
      bool bGo = true;
      if (!pimpl->bFolderSeen) {
        if (pimpl->FolderExists()) {
          pimpl->bFolderSeen = true;
        } else {
          bGo = false;
        }
      }
      if (bGo && pimpl->bHeaderPending) {
        pimpl->bHeaderPending = false;
        pimpl->ApplyDebugDir();
      }
      if (bGo && !coslog::CollectorActive(pimpl->poslogcollector) && !pimpl->OpenFile()) {
        // Turns printing off so that later lines stop at the level test instead of failing through
        // the open attempts again. Reconfigure or OsLogSetState can turn it on again.
        SetStateUnlessDisabled(OS_LOGSTATE_OFF);
        bGo = false;
      }
      if (bGo) {
        if (pimpl->bHeaderNeeded) pimpl->WriteHeader(pslot);
        ++pimpl->i32Counter;
        pimpl->FormatPrefix(pslot, pslot->szPrefix, sizeof(pslot->szPrefix));
        size_t sizeLine = 0;
        if (SStrCpy(s_achLine, sizeof(s_achLine), pslot->szPrefix) == 0) sizeLine = std::strlen(s_achLine);
        // Two bytes are held back for the line end: after a 76-character prefix the message gets
        // 1048576 - 76 - 2 = 1048498 bytes with its terminator. When formatting gives no length,
        // only the prefix and the line end are written.
        const int iMessage = SStrVprintf(s_achLine + sizeLine, sizeof(s_achLine) - sizeLine - 2, a_szFormat, a_valist);
        if (iMessage > 0) sizeLine += static_cast<size_t>(iMessage);
        s_achLine[sizeLine++] = '\r';
        s_achLine[sizeLine++] = '\n';
        const bool bFlush = pimpl->bFlushAll || (a_eoslogflag & kFlushLevels) != 0;
        // The length is passed along because the line end has overwritten the terminator.
        pimpl->WriteLine(s_achLine, sizeLine, bFlush);
        pslot->iFile = pimpl->iFile;
        pslot->sizeWritten = sizeLine;
      }
      OsSyncSpinUnlock(&pimpl->u32FileLock);
    }
  }

  osp::SetLastError(0);
  // Only the call that set the flag clears it; a nested call must leave the outer one's mark in
  // place.
  if (bOwnSlot) pslot->bBusy = false;
  // Runs even if the filter or a missing slot dropped the line. Any nonzero setting syncs the
  // file; bit 2 also prints to stderr while the mask is nonzero, so 1 only syncs and the default 3
  // does both.
  if (a_eoslogflag == OS_LOG_ALWAYS && pimpl->i32Assert != 0) {
    if (pimpl->u32Mask.load(std::memory_order_relaxed) != 0 && (pimpl->i32Assert & 2) != 0) {
      // Shows the format text itself, not the message, since the arguments may already have been
      // used up by the line above.
      std::fprintf(stderr, "<%s> <%d> <%s>\r\n", a_szFile ? a_szFile : "", a_iLine, a_szFormat ? a_szFormat : "");
      std::fflush(stderr);
    }
    if (pimpl->szPath[0] != 0) FlushFile();
  }
  osp::SetLastError(u32LastError);
}

uint32_t COsLog::GetDebug() const { return m_poslogimpl ? m_poslogimpl->u32Mask.load(std::memory_order_relaxed) : 0; }

void COsLog::SetDebug(uint32_t a_u32Mask) {
  // Stored as given, without TakeSwitches: switch bits in the value do not change the flags that
  // were taken from earlier settings.
  if (m_poslogimpl) m_poslogimpl->u32Mask.store(a_u32Mask, std::memory_order_relaxed);
}

bool COsLog::GetDebugMdns() const { return m_poslogimpl && m_poslogimpl->bMdns; }

bool COsLog::GetDebugUsbOverrun() const { return m_poslogimpl && m_poslogimpl->bUsbOverrun; }

void COsLog::SetDebugUsbOverrun(bool a_bOn) {
  if (m_poslogimpl) m_poslogimpl->bUsbOverrun = a_bOn;
}

long COsLog::GetDebugDisplayLength() const {
  if (m_poslogimpl == nullptr || g_poscfg == nullptr) return 0;
  return std::strtol(coscfgread::Get(OS_CFGSECTION_MAIN, OS_CFGTAG_DEBUGDISPLAYLENGTH), nullptr, 0);
}

void COsLog::GetPath(char* a_szPath, size_t a_sizePath) const {
  if (m_poslogimpl == nullptr) return;
  cosfileuse::PathCopy(a_szPath, a_sizePath, m_poslogimpl->szPath);
}

void COsLog::Reconfigure(const char* a_szLogPath, int32_t a_i32Debug, const char* a_szFilter, uint8_t* a_pu8LineState) {
  COsLogImpl* pimpl = m_poslogimpl;
  if (pimpl == nullptr) return;
  pimpl->bHeaderPending = true;
  // With neither a new nor an old path there is nothing to log to, and the filter, the switches
  // and the line state stay as they were.
  if (a_szLogPath == nullptr && pimpl->szPath[0] == 0) {
    SetStateUnlessDisabled(OS_LOGSTATE_OFF);
    return;
  }
  SetStateUnlessDisabled(OS_LOGSTATE_ON);

  // Printing threads read the path and the header flags under the file lock.
  OsSyncSpinLock(&pimpl->u32FileLock);
  if (a_szLogPath == nullptr) {
    // Keeping the old path means going on in the same file, so no second header is wanted. With an
    // equal path the flag keeps whatever value it has.
    pimpl->bHeaderNeeded = false;
  } else if (std::strcmp(a_szLogPath, pimpl->szPath) != 0) {
    pimpl->bHeaderNeeded = true;
  }

  if (a_szFilter != nullptr) {
    coslog::FilterExpand(a_szFilter, pimpl->szFilterExpanded, sizeof(pimpl->szFilterExpanded));
    std::memcpy(pimpl->szFilter, pimpl->szFilterExpanded, sizeof(pimpl->szFilter));
  } else {
    std::memcpy(pimpl->szFilterExpanded, pimpl->szFilter, sizeof(pimpl->szFilter));
  }
  // Only the copy used for matching is lowered; szFilterExpanded, which goes into the header, is
  // not changed here.
  for (char* sz = pimpl->szFilter; *sz; ++sz) {
    if (*sz >= 'A' && *sz <= 'Z') *sz = static_cast<char>(*sz - 'A' + 'a');
  }
  pimpl->SetWords(pimpl->szFilter);

  pimpl->i32Debug = a_i32Debug;
  pimpl->TakeSwitches(kSwitchesReconfigure);

  if (a_szLogPath != nullptr) {
    pimpl->bHeaderPending = true;
    char szNewPath[kPathSize];
    if (ExpandVariablePath(a_szLogPath, szNewPath, sizeof(szNewPath))) {
      // An expansion that came out empty leaves the old path in use. No program name is added
      // here, unlike in Configure.
      if (szNewPath[0] != 0) cosfileuse::PathCopy(pimpl->szPath, sizeof(pimpl->szPath), szNewPath);
    } else {
      cosfileuse::PathCopy(pimpl->szPath, sizeof(pimpl->szPath), a_szLogPath);
    }
  }
  OsSyncSpinUnlock(&pimpl->u32FileLock);

  // Started once and then kept; a later change of path reaches it through the path that WriteLine
  // passes with the line. If none was obtained, the next call tries again.
  if (pimpl->poslogcollector == nullptr && pimpl->szPath[0] != 0) {
    pimpl->poslogcollector = coslog::CollectorStart(pimpl->szPath);
  }
  if (a_pu8LineState != nullptr) pimpl->pu8LineState = a_pu8LineState;
  // Printed last so that this line already goes through the new path, filter and line state.
  if (GetDebug()) Print(__FILE__, __LINE__, OS_LOG_LIFECYCLE, "### OsServicesStart...");
}

bool COsLog::GetDebugExtra() const { return m_poslogimpl && m_poslogimpl->bExtra; }

bool COsLog::GetDebugAux() const { return m_poslogimpl && m_poslogimpl->bAux; }

bool COsLog::GetDebugAlt() const { return m_poslogimpl && m_poslogimpl->bAlt; }

bool COsLog::GetFlushAll() const { return m_poslogimpl && m_poslogimpl->bFlushAll; }

uint8_t COsLog::GetLineState() const { return m_poslogimpl ? m_poslogimpl->LineState() : 0; }

void COsLog::SetLineState(uint8_t a_u8State) {
  if (m_poslogimpl && m_poslogimpl->pu8LineState) *m_poslogimpl->pu8LineState = a_u8State;
}

uint8_t COsLog::GetLineStateSet() const {
  if (m_poslogimpl == nullptr) return 0;
  const uint8_t u8State = m_poslogimpl->LineState();
  // Maps the default 9 to 0 and a real 0 to 1, leaving other values alone, so 0 in the answer
  // means only that the state is at its default.
  if (u8State == kLineStateDefault) return 0;
  return u8State == 0 ? 1 : u8State;
}

EOSSTS COsLog::GetPathSts(char* a_szPath, size_t a_sizePath) const {
  if (m_poslogimpl == nullptr) return OS_STS_FAIL;
  // Needs room for the terminator and never cuts: a path of 10 characters takes a buffer of 11 or
  // more, and a smaller one is left untouched.
  if (a_szPath == nullptr || a_sizePath == 0 || std::strlen(m_poslogimpl->szPath) > a_sizePath - 1) {
    return OS_STS_BADARG;
  }
  std::memcpy(a_szPath, m_poslogimpl->szPath, std::strlen(m_poslogimpl->szPath) + 1);
  return OS_STS_SUCCESS;
}

void COsLog::FlushFile() {
  if (m_poslogimpl == nullptr || m_poslogimpl->szPath[0] == 0) return;
  // Syncs by name instead of through the kept descriptor, so it can be called without the file
  // lock.
  osp::FsSyncFile(m_poslogimpl->szPath);
}

void COsLog::SetAssert(int32_t a_i32Assert) {
  if (m_poslogimpl) m_poslogimpl->i32Assert = a_i32Assert;
}

int32_t OsLogGetState() { return s_i32LogState.load(std::memory_order_relaxed); }

int32_t OsLogSetState(int32_t a_i32State) {
  int32_t i32Previous = s_i32LogState.load(std::memory_order_relaxed);
  while (i32Previous != OS_LOGSTATE_DISABLED &&
         !s_i32LogState.compare_exchange_weak(i32Previous, a_i32State, std::memory_order_relaxed)) {}
  // Answers the state before the call. After a disable that is OS_LOGSTATE_DISABLED, and the
  // requested state was not stored.
  return i32Previous;
}

void OsLogInitAssert() {
  bool bExpected = false;
  // The exchange lets a single caller through, so the environment is read once however many
  // threads arrive here.
  if (s_bAssertRead.compare_exchange_strong(bExpected, true)) s_i32Assert = EnvNumber("QXR_ASSERT", 3);
}

uint64_t OsLogGetStackUse() { return osp::GetThreadStackSize(); }

void OsLogProcessMemory() {
  // Tested first so that the process is not asked for its figures when debugging is off.
  if (g_poslog == nullptr || g_poslog->GetDebug() == 0) return;
  osp::ProcessMemory processmemory;
  if (!osp::GetProcessMemory(&processmemory)) return;
  OSLOG(OS_LOG_TRACE, "mem>>> pagefaults:%u peakworking:%llu pagefileusage:%llu peakpagefileusage:%llu",
        processmemory.u32PageFaults, static_cast<unsigned long long>(processmemory.u64PeakResident),
        static_cast<unsigned long long>(processmemory.u64Virtual),
        static_cast<unsigned long long>(processmemory.u64PeakVirtual));
}

int LogSStrPrintf(char* a_szDst, size_t a_sizeDst, const char* a_szFormat, ...) {
  if (a_szDst == nullptr || a_sizeDst == 0 || a_szFormat == nullptr) {
    // Failures go to stderr and not to the log, because the log builds its own lines with this
    // function.
    std::fprintf(stderr, "LogSStrPrintf failed...%p %u %p\n", static_cast<void*>(a_szDst),
                 static_cast<unsigned>(a_sizeDst), static_cast<const void*>(a_szFormat));
    std::fflush(stderr);
    return -1;
  }
  va_list valist;
  va_start(valist, a_szFormat);
  const int iLength = std::vsnprintf(a_szDst, a_sizeDst, a_szFormat, valist);
  va_end(valist);
  // A text that does not fit is discarded, not cut: "abcd" into 4 bytes wants 4 characters plus
  // the terminator, so the result is empty and the answer -1.
  if (iLength < 0 || static_cast<size_t>(iLength) >= a_sizeDst) {
    a_szDst[0] = 0;
    std::fprintf(stderr, "LogSStrPrintf failed...<%s>\n", a_szFormat);
    std::fflush(stderr);
    return -1;
  }
  osp::SetLastError(0);
  return iLength;
}

int LogSStrCatf(char* a_szDst, size_t a_sizeDst, const char* a_szFormat, ...) {
  if (a_szDst == nullptr || a_sizeDst == 0 || a_szFormat == nullptr) {
    std::fprintf(stderr, "LogSStrCatf failed...%p %u %p\n", static_cast<void*>(a_szDst),
                 static_cast<unsigned>(a_sizeDst), static_cast<const void*>(a_szFormat));
    std::fflush(stderr);
    return -1;
  }
  const size_t sizeUsed = strnlen(a_szDst, a_sizeDst);
  // No terminator within the buffer means there is no end to append to.
  if (sizeUsed >= a_sizeDst) {
    a_szDst[0] = 0;
    std::fprintf(stderr, "LogSStrCatf failed...<%s>\n", a_szFormat);
    std::fflush(stderr);
    return -1;
  }
  va_list valist;
  va_start(valist, a_szFormat);
  const int iLength = std::vsnprintf(a_szDst + sizeUsed, a_sizeDst - sizeUsed, a_szFormat, valist);
  va_end(valist);
  if (iLength < 0 || static_cast<size_t>(iLength) >= a_sizeDst - sizeUsed) {
    // A failed append also discards the text that was there before, so a caller must test the
    // answer and not go on with the old content.
    a_szDst[0] = 0;
    std::fprintf(stderr, "LogSStrCatf failed...<%s>\n", a_szFormat);
    std::fflush(stderr);
    return -1;
  }
  // The whole length, not just the added part: "ab" plus "cd" in 5 bytes has 3 bytes of room,
  // needs 2 and a terminator, and gives 4.
  return static_cast<int>(sizeUsed) + iLength;
}
