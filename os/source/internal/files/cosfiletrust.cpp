/*
 * Judges files and programs by owner and permission bits before they are used. ReadTrusted checks
 * a file as part of reading it and hands back its content and owner. ProgramTrusted takes such an
 * owner as the one naming a program and walks the program's path, links included, checking each
 * entry against that owner and root. Refused programs are remembered under a mutex, so that
 * repeated refusals are logged as traces.
 */
#include "internal/files/cosfiletrust.h"

#include <cerrno>
#include <deque>
#include <mutex>
#include <set>

#include "internal/core/coscfg_read.h"
#include "os_coslog.h"
#include "osp_fs.h"

namespace cosfiletrust {

namespace {

constexpr uint32_t kModeOthersWrite = 02;
constexpr uint32_t kModeGroupWrite = 020;
constexpr uint32_t kModeSticky = 01000;
// As many links as the system follows in one path.
constexpr int kMaxLinks = 40;

// Why the file is not believed; NULL when it is.
const char* FileWhy(const osp::FsStat& a_fsstat) {
  // The first reason that applies is the one logged. Root's files pass as well as the user's own,
  // and group write passes for the shared group alone.
  if (a_fsstat.u32Owner != osp::FsUser() && a_fsstat.u32Owner != 0) return "owned by another user";
  if ((a_fsstat.modeMode & kModeOthersWrite) != 0) return "writable by others";
  if ((a_fsstat.modeMode & kModeGroupWrite) != 0 && a_fsstat.u32Group != coscfgread::SharedGroup())
    return "writable by another group";
  return nullptr;
}

// Root is accepted beside the owner of the file that names the program, since root could change
// the program in any case.
bool OwnerAllowed(uint32_t a_u32Owner, const Owner& a_ownerNaming) {
  return a_u32Owner == 0 || a_u32Owner == a_ownerNaming.u32User;
}

// The names of a path, empty ones left out.
std::deque<std::string> Names(const std::string& a_strPath) {
  std::deque<std::string> deque;
  size_t pos = 0;
  while (pos <= a_strPath.size()) {
    size_t posEnd = a_strPath.find('/', pos);
    if (posEnd == std::string::npos) posEnd = a_strPath.size();
    // Leading, doubled and final slashes give no name: "/usr//bin/" becomes "usr" and "bin".
    if (posEnd > pos) deque.push_back(a_strPath.substr(pos, posEnd - pos));
    pos = posEnd + 1;
  }
  return deque;
}

const char* FolderWhy(const osp::FsStat& a_fsstat, const Owner& a_ownerNaming) {
  if (!OwnerAllowed(a_fsstat.u32Owner, a_ownerNaming)) return "a folder on its path is owned by another user";
  // A sticky folder such as one of mode 1777 passes, because there an entry can be renamed or
  // removed just by its owner, the folder's owner or root. The entry's own owner is checked when
  // the walk reaches it.
  if ((a_fsstat.modeMode & (kModeOthersWrite | kModeGroupWrite)) != 0 && (a_fsstat.modeMode & kModeSticky) == 0)
    return "a folder on its path is writable by others";
  return nullptr;
}

// Why the program is not believed; NULL when it is. The path is walked name
// by name from "/" as the system resolves it, so that every entry is looked
// at only inside a folder already believed: no one else can change it
// between this walk and the start.
const char* ProgramWhy(const std::string& a_strProgram, const Owner& a_ownerNaming) {
  if (a_strProgram.empty() || a_strProgram[0] != '/') return "not an absolute path";
  osp::FsStat fsstat = {};
  if (osp::FsLstat("/", &fsstat) != 0) return "not found";
  if (const char* szWhy = FolderWhy(fsstat, a_ownerNaming)) return szWhy;
  std::deque<std::string> dequeNames = Names(a_strProgram);
  std::string strAt;  // the folder reached, links resolved; "" is "/"
  int iLinks = 0;
  while (!dequeNames.empty()) {
    const std::string strName = dequeNames.front();
    dequeNames.pop_front();
    if (strName == ".") continue;
    if (strName == "..") {
      // Cutting the text is enough, as strAt holds no links: "/usr/lib" becomes "/usr", "/usr"
      // becomes "", and "" stays.
      const size_t pos = strAt.rfind('/');
      strAt.resize(pos == std::string::npos ? 0 : pos);
      continue;
    }
    const std::string strPath = strAt + "/" + strName;
    if (osp::FsLstat(strPath.c_str(), &fsstat) != 0) return "not found";
    if (fsstat.bLink) {
      if (!OwnerAllowed(fsstat.u32Owner, a_ownerNaming)) return "a link on its path is owned by another user";
      std::string strTarget;
      // The count runs over the whole walk, so links that lead in a circle end at the 41st.
      if (++iLinks > kMaxLinks || osp::FsReadLink(strPath.c_str(), &strTarget) != 0 || strTarget.empty())
        return "a link on its path cannot be followed";
      // A relative target goes on from the folder that holds the link, which is what strAt still
      // names.
      if (strTarget[0] == '/') strAt.clear();
      std::deque<std::string> dequeTarget = Names(strTarget);
      // The target's names go before the rest: in "/opt/cur/bin/x" with cur leading to "v2", the
      // names left become v2, bin, x.
      dequeNames.insert(dequeNames.begin(), dequeTarget.begin(), dequeTarget.end());
      continue;
    }
    // Names are left, so this entry has to be a folder, and it is judged before anything in it is
    // looked at.
    if (!dequeNames.empty()) {
      if (!fsstat.bFolder) return "not found";
      if (const char* szWhy = FolderWhy(fsstat, a_ownerNaming)) return szWhy;
      strAt = strPath;
      continue;
    }
    if (fsstat.bFolder || fsstat.bSpecial) return "not a plain file";
    if (!OwnerAllowed(fsstat.u32Owner, a_ownerNaming)) return "owned by another user";
    // Stricter than FileWhy: the shared group gets no exception here.
    if ((fsstat.modeMode & (kModeOthersWrite | kModeGroupWrite)) != 0) return "writable by group or others";
    return nullptr;
  }
  // The names ran out on a folder, as with "/" or a path ending in "..".
  return "not a plain file";
}

// The programs refused and logged so far.
std::mutex g_mutexRefused;
std::set<std::string> g_setRefused;

}  // namespace

EOSSTS ReadTrusted(const char* a_szFile, const char* a_szKind, int32_t a_i32LockMs, std::string* a_pstrContent,
                   Owner* a_powner) {
  const char* szFile = a_szFile ? a_szFile : "";
  const char* szKind = a_szKind ? a_szKind : "program";
  std::string strContent;
  const char* szWhy = nullptr;
  osp::FsStat fsstatRead = {};
  const int iErr = osp::FsReadChecked(
      szFile, kReadMax, a_i32LockMs,
      [&](const osp::FsStat& a_fsstat) {
        // Kept for the log and for a_powner, so both tell of the very file that was judged.
        fsstatRead = a_fsstat;
        szWhy = FileWhy(a_fsstat);
        return szWhy != nullptr ? EACCES : 0;
      },
      &strContent);
  if (iErr == 0) {
    // The outputs are written on success alone; after a failure they hold what the caller put
    // there.
    if (a_pstrContent) a_pstrContent->swap(strContent);
    if (a_powner) *a_powner = Owner{fsstatRead.u32Owner, fsstatRead.u32Group};
    return OS_STS_SUCCESS;
  }
  // A reason means that the check above refused the file. An EACCES from the system leaves szWhy
  // NULL and ends in the default case below.
  if (szWhy != nullptr) {
    OSLOG(OS_LOG_ERROR, "event>>> %s file refused, %s...<%s> uid=%u gid=%u mode=%o", szKind, szWhy, szFile,
          fsstatRead.u32Owner, fsstatRead.u32Group, unsigned(fsstatRead.modeMode & 07777));
    return OS_STS_FILE_ACCESSDENIED;
  }
  switch (iErr) {
    case ENOENT:
    case ENOTDIR:
      OSTRACE(OS_LOG_TRACE, "event>>> %s file not found...<%s>", szKind, szFile);
      return OS_STS_FILE_NOTFOUND;
    case ELOOP:
    case EINVAL:
      OSLOG(OS_LOG_ERROR, "event>>> %s file refused, not a plain file...<%s>", szKind, szFile);
      return OS_STS_FILE_ACCESSDENIED;
    case EAGAIN: OSLOG(OS_LOG_ERROR, "event>>> %s file stayed locked...<%s>", szKind, szFile); return OS_STS_BUSY;
    default: OSLOG(OS_LOG_ERROR, "event>>> %s file not read...%d <%s>", szKind, iErr, szFile); return OS_STS_FAIL;
  }
}

bool ProgramTrusted(const char* a_szProgram, const Owner& a_ownerNaming) {
  const std::string strProgram = a_szProgram ? a_szProgram : "";
  // The walk is done before the lock is taken, so a slow file system does not hold up other
  // callers.
  const char* szWhy = ProgramWhy(strProgram, a_ownerNaming);
  std::lock_guard<std::mutex> lock(g_mutexRefused);
  if (szWhy == nullptr) {
    // Forgotten once believed, so a later refusal is logged as an error again.
    g_setRefused.erase(strProgram);
    return true;
  }
  // insert tells whether the name is new: the first refusal is an error, repeats are traces.
  if (g_setRefused.insert(strProgram).second) {
    OSLOG(OS_LOG_ERROR, "event>>> program refused, %s...<%s>", szWhy, strProgram.c_str());
  } else {
    OSTRACE(OS_LOG_TRACE, "event>>> program refused again...<%s>", strProgram.c_str());
  }
  return false;
}

}  // namespace cosfiletrust
