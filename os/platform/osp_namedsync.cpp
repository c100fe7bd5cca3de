#include "osp_ofdlock.h"
#include "osp_namedsync.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <unordered_map>

#include "osp_env.h"
#include "osp_event.h"
#include "osp_fs.h"
#include "osp_lasterror.h"
#include "osp_thread.h"
#include "osp_time.h"

namespace osp {

namespace {

constexpr off_t kExistenceByte = 0;  // read-locked by every holder
constexpr int kPollSliceMs = 5;      // how often a mutex is tried in a wait
constexpr int kSetupRetries = 5000;  // 1 ms each: creators and closers hold briefly

struct MutexRecord {
  uint64_t u64Pid;
  uint64_t u64Tid;
};

struct Entry {
  SyncKind kind = SyncKind::Event;
  bool bNamed = false;
  bool bManualReset = false;
  std::unique_ptr<Event> pevent;  // unnamed events
  int iFd = -1;                   // the handle: eventfd, FIFO or mutex record
  int iLockFd = -1;               // named: the companion lock file
  std::string strLockPath;
  std::string strObjectPath;
  uint64_t u64OwnerTid = 0;  // mutex: owning thread of this holder
  uint32_t u32Recursion = 0;
};

std::mutex& TableLock() {
  static std::mutex s_mutex;
  return s_mutex;
}

std::unordered_map<int, Entry*>& Table() {
  static std::unordered_map<int, Entry*> s_table;
  return s_table;
}

Entry* Find(int a_iHandle) {
  std::lock_guard<std::mutex> guard(TableLock());
  auto it = Table().find(a_iHandle);
  return it == Table().end() ? nullptr : it->second;
}

// Keeps 0, 1 and 2 free of our objects so that 0 can mean "no handle".
int AboveStdio(int a_iFd) {
  if (a_iFd < 0 || a_iFd > 2) return a_iFd;
  const int iFd = ::fcntl(a_iFd, F_DUPFD_CLOEXEC, 3);
  const int iErr = errno;
  ::close(a_iFd);
  errno = iErr;
  return iFd;
}

bool OfdLock(int a_iFd, short a_sType, off_t a_offStart, bool a_bWait) {
  return osp::OfdLock(a_iFd, a_sType, a_offStart, 1, a_bWait);
}

// Same file as the path names (it was not removed and replaced meanwhile).
bool SameFile(int a_iFd, const std::string& a_strPath) { return FsSameFile(a_iFd, a_strPath.c_str()) == 0; }

// Where the folders of named objects lie: /dev/shm, else the temporary
// folder; tests move it.
std::string& RootOverride() {
  static std::string s_str;
  return s_str;
}

std::string Root() {
  if (!RootOverride().empty()) return RootOverride();
  struct stat st;
  if (::stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode)) return "/dev/shm";
  std::string strTmp;
  return osp::EnvGet("TMPDIR", &strTmp) && !strTmp.empty() ? strTmp : "/tmp";
}

// The shared folder is trusted only when it is a folder itself (not a link),
// of this user or root, of the shared group, and not writable by everyone;
// otherwise anyone who could make it could read or replace our objects.
// Answers 0 or why it is refused.
const char* SharedFolderFlaw(const std::string& a_strPath) {
  if (::mkdir(a_strPath.c_str(), 02770) != 0 && errno != EEXIST) return "cannot be made";
  struct stat st;
  if (::lstat(a_strPath.c_str(), &st) != 0) return "cannot be read";
  if (!S_ISDIR(st.st_mode)) return "not a folder";
  if (st.st_uid != ::geteuid() && st.st_uid != 0) return "of another user";
  if (st.st_gid != ::getegid()) return "of another group";
  if (st.st_mode & S_IWOTH) return "writable by everyone";
  if (st.st_uid == ::geteuid() && (st.st_mode & 07777) != 02770) {
    ::chmod(a_strPath.c_str(), 02770);  // mkdir leaves the setgid bit to the umask's mercy
  }
  return nullptr;
}

// The user's own folder: made 0700, and used only when it is a folder of
// this user that nobody else may enter.
bool PrivateFolder(const std::string& a_strPath) {
  if (::mkdir(a_strPath.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st;
  if (::lstat(a_strPath.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    errno = EPERM;
    return false;
  }
  if ((st.st_mode & 07777) != 0700 && ::chmod(a_strPath.c_str(), 0700) != 0) return false;
  return true;
}

struct FolderState {
  std::mutex mutex;
  std::string strSwept;   // the folder already swept by this process
  bool bNotice = false;   // a refusal of the shared folder not yet told
  bool bPrivate = false;  // the last choice was the private folder
  std::string strRefused;
  std::string strReason;
};

FolderState& State() {
  static FolderState s_state;
  return s_state;
}

void Sweep(const std::string& a_strFolder);

// The folder in use, made when missing; false with errno set when there is
// none. The first use of a folder in a process sweeps it.
bool Folder(std::string* a_pstr) {
  const std::string strRoot = Root();
  const std::string strShared = strRoot + "/qxr-global";
  const char* szFlaw = SharedFolderFlaw(strShared);
  FolderState& state = State();
  std::lock_guard<std::mutex> guard(state.mutex);
  if (szFlaw == nullptr) {
    *a_pstr = strShared;
    state.bPrivate = false;
  } else {
    *a_pstr = strRoot + "/qxr-" + std::to_string(::geteuid());
    if (!PrivateFolder(*a_pstr)) return false;
    if (!state.bPrivate || state.strReason != szFlaw) {
      state.bNotice = true;
      state.strRefused = strShared;
      state.strReason = szFlaw;
    }
    state.bPrivate = true;
  }
  if (state.strSwept != *a_pstr) {
    state.strSwept = *a_pstr;
    Sweep(*a_pstr);
  }
  return true;
}

// The name without its namespace prefix, encoded: letters, digits, "-" and
// "_" stay; every other byte becomes "%XX"; a long result keeps its head and
// a hash of the whole name.
std::string Encode(SyncKind a_kind, const char* a_szName) {
  if (::strncasecmp(a_szName, "Global\\", 7) == 0) a_szName += 7;
  std::string str = a_kind == SyncKind::Event ? "evt-" : "mtx-";
  static const char s_acHex[] = "0123456789ABCDEF";
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(a_szName); *p; ++p) {
    if ((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9') || *p == '-' || *p == '_') {
      str += static_cast<char>(*p);
    } else {
      str += '%';
      str += s_acHex[*p >> 4];
      str += s_acHex[*p & 15];
    }
  }
  if (str.size() > 180) {
    uint64_t u64Hash = 14695981039346656037ull;  // FNV-1a
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(a_szName); *p; ++p) {
      u64Hash = (u64Hash ^ *p) * 1099511628211ull;
    }
    char acHash[24];
    std::snprintf(acHash, sizeof(acHash), "~%016llx", static_cast<unsigned long long>(u64Hash));
    str.resize(150);
    str += acHash;
  }
  return str;
}

bool ReadRecord(int a_iFd, MutexRecord* a_prec) {
  std::memset(a_prec, 0, sizeof(*a_prec));
  return ::pread(a_iFd, a_prec, sizeof(*a_prec), 0) >= 0;
}

bool WriteRecord(int a_iFd, const MutexRecord& a_rec) {
  return ::pwrite(a_iFd, &a_rec, sizeof(a_rec), 0) == static_cast<ssize_t>(sizeof(a_rec));
}

// Makes the object's own file afresh; the caller holds the write lock.
int MakeObject(const Entry& a_entry) {
  ::unlink(a_entry.strObjectPath.c_str());  // a leftover of dead holders
  if (a_entry.kind == SyncKind::Event) {
    if (::mkfifo(a_entry.strObjectPath.c_str(), 0660) != 0) return -1;
    ::chmod(a_entry.strObjectPath.c_str(), 0660);
    return -2;  // opened by the common path below
  }
  const int iFd = ::open(a_entry.strObjectPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0660);
  if (iFd < 0) return -1;
  ::fchmod(iFd, 0660);
  const MutexRecord rec = {0, 0};
  if (!WriteRecord(iFd, rec)) {
    ::close(iFd);
    return -1;
  }
  ::close(iFd);
  return -2;
}

int OpenObject(const Entry& a_entry) {
  const int iFlags = a_entry.kind == SyncKind::Event ? (O_RDWR | O_NONBLOCK) : O_RDWR;
  int iFd = AboveStdio(::open(a_entry.strObjectPath.c_str(), iFlags | O_CLOEXEC | O_NOFOLLOW));
  if (iFd < 0) return -1;
  struct stat st;
  const bool bKind =
      ::fstat(iFd, &st) == 0 && (a_entry.kind == SyncKind::Event ? S_ISFIFO(st.st_mode) : S_ISREG(st.st_mode));
  if (!bKind) {
    ::close(iFd);
    errno = EINVAL;
    return -1;
  }
  return iFd;
}

void RemoveFiles(const Entry& a_entry) {
  ::unlink(a_entry.strObjectPath.c_str());
  ::unlink(a_entry.strLockPath.c_str());
}

int Register(Entry* a_pentry) {
  std::lock_guard<std::mutex> guard(TableLock());
  Table()[a_pentry->iFd] = a_pentry;
  return a_pentry->iFd;
}

// Takes an event's pending wake-up; false when another waiter took it.
bool Consume(Entry* a_pentry) {
  if (a_pentry->bManualReset) return true;
  if (!a_pentry->bNamed) {
    uint64_t u64 = 0;
    return ::read(a_pentry->iFd, &u64, sizeof(u64)) == static_cast<ssize_t>(sizeof(u64));
  }
  // Sets do not take a lock, so several bytes may be pending: one wake-up
  // takes them all, as one set of an auto-reset event would.
  char ac[64];
  return ::read(a_pentry->iFd, ac, sizeof(ac)) > 0;
}

// 1 owned, 0 held by someone else, -1 failure.
int TryMutex(Entry* a_pentry, bool* a_pbAbandoned) {
  const uint64_t u64Tid = GetCurrentThreadId();
  if (a_pentry->u32Recursion > 0) {
    if (a_pentry->u64OwnerTid != u64Tid) return 0;
    ++a_pentry->u32Recursion;
    return 1;
  }
  if (!OfdLock(a_pentry->iFd, F_WRLCK, 0, false)) {
    return (errno == EAGAIN || errno == EACCES) ? 0 : -1;
  }
  MutexRecord rec;
  if (!ReadRecord(a_pentry->iFd, &rec)) {
    OfdLock(a_pentry->iFd, F_UNLCK, 0, false);
    return -1;
  }
  if (rec.u64Pid != 0) *a_pbAbandoned = true;  // its owner died holding it
  rec.u64Pid = GetCurrentProcessId();
  rec.u64Tid = u64Tid;
  WriteRecord(a_pentry->iFd, rec);
  a_pentry->u64OwnerTid = u64Tid;
  a_pentry->u32Recursion = 1;
  return 1;
}

// Removes the objects of a folder that no live process holds: every holder
// keeps a read lock on the lock file, and those locks go with their
// processes, so a write lock won means nobody is left.
void Sweep(const std::string& a_strFolder) {
  DIR* pdir = ::opendir(a_strFolder.c_str());
  if (pdir == nullptr) return;
  const size_t sizeSuffix = 5;  // ".lock"
  while (struct dirent* pdirent = ::readdir(pdir)) {
    const std::string strName = pdirent->d_name;
    if (strName.size() <= sizeSuffix || strName.compare(strName.size() - sizeSuffix, sizeSuffix, ".lock") != 0 ||
        (strName.compare(0, 4, "evt-") != 0 && strName.compare(0, 4, "mtx-") != 0)) {
      continue;
    }
    Entry entry;
    entry.strLockPath = a_strFolder + "/" + strName;
    entry.strObjectPath = entry.strLockPath.substr(0, entry.strLockPath.size() - sizeSuffix);
    const int iFd = ::open(entry.strLockPath.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (iFd < 0) continue;
    struct stat st;
    if (::fstat(iFd, &st) == 0 && S_ISREG(st.st_mode) && OfdLock(iFd, F_WRLCK, kExistenceByte, false) &&
        SameFile(iFd, entry.strLockPath)) {
      RemoveFiles(entry);
    }
    ::close(iFd);
  }
  ::closedir(pdir);
}

}  // namespace

void NamedSyncSetRootForTests(const char* a_szRoot) {
  FolderState& state = State();
  std::lock_guard<std::mutex> guard(state.mutex);
  RootOverride() = a_szRoot != nullptr ? a_szRoot : "";
  state.strSwept.clear();
  state.bNotice = false;
  state.bPrivate = false;
}

bool NamedSyncFolderNotice(char* a_szRefused, size_t a_sizeRefused, char* a_szReason, size_t a_sizeReason) {
  FolderState& state = State();
  std::lock_guard<std::mutex> guard(state.mutex);
  if (!state.bNotice) return false;
  state.bNotice = false;
  std::snprintf(a_szRefused, a_sizeRefused, "%s", state.strRefused.c_str());
  std::snprintf(a_szReason, a_sizeReason, "%s", state.strReason.c_str());
  return true;
}

bool NamedSyncFolder(char* a_szDst, size_t a_sizeDst) {
  std::string str;
  if (!Folder(&str)) return false;
  if (str.size() + 1 > a_sizeDst) return false;
  std::memcpy(a_szDst, str.c_str(), str.size() + 1);
  return true;
}

bool NamedSyncFileName(SyncKind a_kind, const char* a_szName, char* a_szDst, size_t a_sizeDst) {
  const std::string str = Encode(a_kind, a_szName ? a_szName : "") + ".lock";
  if (str.size() + 1 > a_sizeDst) return false;
  std::memcpy(a_szDst, str.c_str(), str.size() + 1);
  return true;
}

int SyncEventCreate(bool a_bManualReset, bool a_bInitialState) {
  // Only when the standard streams were closed does an eventfd land on
  // descriptors 0 to 2: keep that one open while making the next, so the
  // handle is above them.
  std::unique_ptr<Event> apeventLow[3];
  std::unique_ptr<Event> pevent;
  for (int i = 0;; ++i) {
    pevent = std::make_unique<Event>();
    if (!pevent->Create(a_bManualReset, a_bInitialState)) return 0;
    if (pevent->Fd() > 2) break;
    if (i == 2) {
      SetLastError(EMFILE);
      return 0;
    }
    apeventLow[i] = std::move(pevent);
  }
  Entry* pentry = new Entry;
  pentry->kind = SyncKind::Event;
  pentry->bManualReset = a_bManualReset;
  pentry->iFd = pevent->Fd();
  pentry->pevent = std::move(pevent);
  return Register(pentry);
}

int NamedSyncCreate(SyncKind a_kind, const char* a_szName, bool a_bOpenOnly, bool a_bManualReset, bool* a_pbExisted) {
  if (a_pbExisted) *a_pbExisted = false;
  if (a_szName == nullptr || *a_szName == '\0') {
    SetLastError(EINVAL);
    return 0;
  }
  std::string strFolder;
  if (!Folder(&strFolder)) {
    SetLastErrorFromErrno();
    return 0;
  }
  Entry* pentry = new Entry;
  pentry->kind = a_kind;
  pentry->bNamed = true;
  pentry->bManualReset = a_bManualReset;
  const std::string strBase = strFolder + "/" + Encode(a_kind, a_szName);
  pentry->strObjectPath = strBase;
  pentry->strLockPath = strBase + ".lock";

  int iErr = EBUSY;
  for (int iTry = 0; iTry < kSetupRetries; ++iTry) {
    const int iFlags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | (a_bOpenOnly ? 0 : O_CREAT);
    const int iLockFd = AboveStdio(::open(pentry->strLockPath.c_str(), iFlags, 0660));
    if (iLockFd < 0) {
      iErr = errno;
      break;
    }
    struct stat st;
    if (::fstat(iLockFd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(iLockFd);
      iErr = EINVAL;
      break;
    }
    if (st.st_size == 0 && st.st_uid == ::geteuid()) ::fchmod(iLockFd, 0660);
    if (OfdLock(iLockFd, F_WRLCK, kExistenceByte, false)) {
      // Nobody holds it: new, or a leftover of processes that are gone.
      if (!SameFile(iLockFd, pentry->strLockPath)) {
        ::close(iLockFd);
        continue;
      }
      if (a_bOpenOnly) {
        pentry->iLockFd = iLockFd;
        RemoveFiles(*pentry);
        ::close(iLockFd);
        iErr = ENOENT;
        break;
      }
      if (MakeObject(*pentry) == -1) {
        iErr = errno;
        RemoveFiles(*pentry);
        ::close(iLockFd);
        break;
      }
      const int iFd = OpenObject(*pentry);
      if (iFd < 0 || !OfdLock(iLockFd, F_RDLCK, kExistenceByte, false)) {
        iErr = errno;
        if (iFd >= 0) ::close(iFd);
        RemoveFiles(*pentry);
        ::close(iLockFd);
        break;
      }
      pentry->iFd = iFd;
      pentry->iLockFd = iLockFd;
      return Register(pentry);
    }
    if (OfdLock(iLockFd, F_RDLCK, kExistenceByte, false)) {
      // Live holders: open theirs, unless the files went away meanwhile.
      if (!SameFile(iLockFd, pentry->strLockPath)) {
        ::close(iLockFd);
        continue;
      }
      const int iFd = OpenObject(*pentry);
      if (iFd < 0) {
        iErr = errno;
        ::close(iLockFd);
        break;
      }
      pentry->iFd = iFd;
      pentry->iLockFd = iLockFd;
      if (a_pbExisted) *a_pbExisted = true;
      return Register(pentry);
    }
    // Someone is making or removing it right now.
    ::close(iLockFd);
    SleepMs(1);
  }
  delete pentry;
  SetLastError(static_cast<uint32_t>(iErr));
  return 0;
}

bool SyncSet(int a_iHandle) {
  Entry* pentry = Find(a_iHandle);
  if (pentry == nullptr || pentry->kind != SyncKind::Event) {
    SetLastError(EBADF);
    return false;
  }
  if (!pentry->bNamed) return pentry->pevent->Set();
  // Any pending byte means "set"; a waiter or a reset takes every byte, so
  // a second set before that changes nothing. A full pipe is set already.
  const char c = 1;
  if (::write(pentry->iFd, &c, 1) == 1 || errno == EAGAIN) return true;
  SetLastErrorFromErrno();
  return false;
}

bool SyncReset(int a_iHandle) {
  Entry* pentry = Find(a_iHandle);
  if (pentry == nullptr || pentry->kind != SyncKind::Event) {
    SetLastError(EBADF);
    return false;
  }
  if (!pentry->bNamed) return pentry->pevent->Reset();
  char ac[64];
  while (::read(pentry->iFd, ac, sizeof(ac)) > 0) {}
  return true;
}

bool SyncMutexRelease(int a_iHandle) {
  Entry* pentry = Find(a_iHandle);
  if (pentry == nullptr || pentry->kind != SyncKind::Mutex) {
    SetLastError(EBADF);
    return false;
  }
  if (pentry->u32Recursion == 0 || pentry->u64OwnerTid != GetCurrentThreadId()) {
    SetLastError(EPERM);  // not the owner
    return false;
  }
  if (--pentry->u32Recursion > 0) return true;
  const MutexRecord rec = {0, 0};
  WriteRecord(pentry->iFd, rec);
  pentry->u64OwnerTid = 0;
  OfdLock(pentry->iFd, F_UNLCK, 0, false);
  return true;
}

void SyncClose(int a_iHandle) {
  Entry* pentry = nullptr;
  {
    std::lock_guard<std::mutex> guard(TableLock());
    auto it = Table().find(a_iHandle);
    if (it != Table().end()) {
      pentry = it->second;
      Table().erase(it);
    }
  }
  if (pentry == nullptr) {
    if (a_iHandle > 2) ::close(a_iHandle);
    return;
  }
  if (pentry->bNamed) {
    // An owned mutex is dropped with its descriptor and its record stays
    // filled in: the next owner learns that it was abandoned.
    // This holder's read lock goes first: of holders that close at the same
    // time, the last to let go then wins the write lock and removes the
    // files (trying to turn a read lock into the write lock would fail for
    // each while the other still holds its own).
    OfdLock(pentry->iLockFd, F_UNLCK, kExistenceByte, false);
    if (OfdLock(pentry->iLockFd, F_WRLCK, kExistenceByte, false) && SameFile(pentry->iLockFd, pentry->strLockPath)) {
      RemoveFiles(*pentry);  // the last holder
    }
    ::close(pentry->iFd);
    ::close(pentry->iLockFd);
  }
  delete pentry;  // an unnamed event closes with its Event
}

bool SyncIsObject(int a_iHandle) { return Find(a_iHandle) != nullptr; }

int SyncWaitAny(const int* a_piHandles, int a_iCount, int64_t a_i64TimeoutMs, bool* a_pbAbandoned) {
  bool bAbandoned = false;
  if (a_pbAbandoned) *a_pbAbandoned = false;
  if (a_iCount <= 0 || a_iCount > 16) {
    SetLastError(EINVAL);
    return -2;
  }
  Entry* apentry[16];
  struct pollfd apfd[16];
  bool bMutex = false;
  for (int i = 0; i < a_iCount; ++i) {
    apentry[i] = Find(a_piHandles[i]);
    apfd[i].fd = a_piHandles[i];
    apfd[i].events = POLLIN;
    if (apentry[i] != nullptr && apentry[i]->kind == SyncKind::Mutex) {
      apfd[i].fd = -1;  // a regular file: tried, never polled
      bMutex = true;
    }
  }
  const uint64_t u64Deadline = DeadlineNs(a_i64TimeoutMs);
  bool bFirst = true;
  for (;;) {
    int iTimeout = PollMsLeft(u64Deadline);
    if (bFirst && bMutex) {
      iTimeout = 0;  // a mutex that is free is taken at once
      bFirst = false;
    } else if (bMutex && (iTimeout < 0 || iTimeout > kPollSliceMs)) {
      iTimeout = kPollSliceMs;
    }
    for (int i = 0; i < a_iCount; ++i) apfd[i].revents = 0;
    const int iRc = ::poll(apfd, static_cast<nfds_t>(a_iCount), iTimeout);
    if (iRc < 0 && errno != EINTR) {
      SetLastErrorFromErrno();
      return -2;
    }
    for (int i = 0; i < a_iCount; ++i) {
      Entry* pentry = apentry[i];
      if (pentry != nullptr && pentry->kind == SyncKind::Mutex) {
        const int iOwned = TryMutex(pentry, &bAbandoned);
        if (iOwned < 0) {
          SetLastErrorFromErrno();
          return -2;
        }
        if (iOwned > 0) {
          if (a_pbAbandoned) *a_pbAbandoned = bAbandoned;
          return i;
        }
        continue;
      }
      if (apfd[i].revents & POLLNVAL) {
        SetLastError(EBADF);
        return -2;
      }
      if (apfd[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        if (pentry == nullptr || Consume(pentry)) return i;
        // Another waiter took that wake-up: wait on.
      }
    }
    if (a_i64TimeoutMs >= 0 && MonotonicNs() >= u64Deadline) return -1;
  }
}

}  // namespace osp
