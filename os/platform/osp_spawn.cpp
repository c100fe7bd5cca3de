#include "osp_spawn.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "osp_lasterror.h"
#include "osp_process.h"

#ifndef SYS_pidfd_send_signal
#define SYS_pidfd_send_signal 424
#endif

namespace osp {

namespace {

// Moves a descriptor above the standard streams, so that placing the child's
// ends on 0, 1 and 2 never overwrites another of them.
bool RaiseFd(int* a_piFd) {
  if (*a_piFd > 2) return true;
  const int iHigh = ::fcntl(*a_piFd, F_DUPFD_CLOEXEC, 3);
  const int iErr = errno;
  ::close(*a_piFd);
  *a_piFd = iHigh;
  errno = iErr;
  return iHigh >= 0;
}

bool MakePipe(int* a_piRead, int* a_piWrite) {
  int aiFds[2];
  if (::pipe2(aiFds, O_CLOEXEC) != 0) return false;
  if (!RaiseFd(&aiFds[0]) || !RaiseFd(&aiFds[1])) {
    const int iErr = errno;
    if (aiFds[0] >= 0) ::close(aiFds[0]);
    if (aiFds[1] >= 0) ::close(aiFds[1]);
    errno = iErr;
    return false;
  }
  *a_piRead = aiFds[0];
  *a_piWrite = aiFds[1];
  return true;
}

// Keeps a started child's pidfd. Without one we cannot watch it: it is ended
// rather than lost.
bool WatchChild(pid_t a_pid, SpawnChild* a_pchild) {
  a_pchild->iPid = a_pid;
  a_pchild->iPidFd = ProcessOpen(static_cast<uint64_t>(a_pid));
  if (a_pchild->iPidFd >= 0) return true;
  const uint32_t u32Err = GetLastError();
  ::kill(a_pid, SIGKILL);
  ::waitpid(a_pid, nullptr, 0);
  *a_pchild = SpawnChild{};
  SetLastError(u32Err);
  return false;
}

// The abandoned children that have not been reaped yet.
std::mutex s_mutexAbandoned;
std::vector<pid_t> s_vecAbandoned;

void ReapAbandoned() {
  std::lock_guard<std::mutex> lock(s_mutexAbandoned);
  for (size_t i = 0; i < s_vecAbandoned.size();) {
    pid_t pid;
    do {
      pid = ::waitpid(s_vecAbandoned[i], nullptr, WNOHANG);
    } while (pid < 0 && errno == EINTR);
    if (pid == 0) {
      ++i;
    } else {
      s_vecAbandoned[i] = s_vecAbandoned.back();
      s_vecAbandoned.pop_back();
    }
  }
}

bool SetNonBlocking(int a_iFd) {
  const int iFlags = ::fcntl(a_iFd, F_GETFL);
  return iFlags >= 0 && ::fcntl(a_iFd, F_SETFL, iFlags | O_NONBLOCK) == 0;
}

}  // namespace

void SpawnFdsClose(int* a_piFds, int a_iCount) {
  for (int i = 0; i < a_iCount; ++i) {
    if (a_piFds[i] >= 0) ::close(a_piFds[i]);
    a_piFds[i] = -1;
  }
}

void SpawnPipesClose(SpawnPipes* a_ppipes) {
  int aiFds[3] = {a_ppipes->iStdin, a_ppipes->iStdout, a_ppipes->iStderr};
  SpawnFdsClose(aiFds, 3);
  *a_ppipes = SpawnPipes{};
}

bool SpawnPipesCreate(SpawnPipes* a_ppipes, int a_piChild[3]) {
  SpawnPipes pipes;
  int aiChild[3] = {-1, -1, -1};
  bool bOk = MakePipe(&aiChild[0], &pipes.iStdin) && MakePipe(&pipes.iStdout, &aiChild[1]) &&
             MakePipe(&pipes.iStderr, &aiChild[2]);
  // Only our ends are non-blocking: the child sees ordinary pipes.
  bOk = bOk && SetNonBlocking(pipes.iStdin) && SetNonBlocking(pipes.iStdout) && SetNonBlocking(pipes.iStderr);
  if (!bOk) {
    const int iErr = errno;
    SpawnPipesClose(&pipes);
    SpawnFdsClose(aiChild, 3);
    SetLastError(static_cast<uint32_t>(iErr));
    return false;
  }
  *a_ppipes = pipes;
  for (int i = 0; i < 3; ++i) a_piChild[i] = aiChild[i];
  return true;
}

bool SplitCommandLine(const char* a_szLine, char* a_szOut, size_t a_sizeOut, char** a_ppszArgv, int a_iMaxArgs) {
  if (a_szLine == nullptr || a_szOut == nullptr || a_sizeOut == 0 || a_ppszArgv == nullptr || a_iMaxArgs < 1) {
    return false;
  }
  size_t sizeUsed = 0;
  int iArgs = 0;
  const char* pc = a_szLine;
  for (;;) {
    while (*pc == ' ' || *pc == '\t') ++pc;
    if (*pc == 0) break;
    if (iArgs + 1 >= a_iMaxArgs) return false;
    a_ppszArgv[iArgs++] = a_szOut + sizeUsed;
    bool bQuoted = false;
    for (; *pc != 0; ++pc) {
      char c = *pc;
      if (!bQuoted && (c == ' ' || c == '\t')) break;
      if (c == '"') {
        bQuoted = !bQuoted;
        continue;
      }
      if (c == '\\' && (pc[1] == '"' || pc[1] == '\\')) c = *++pc;
      if (sizeUsed + 1 >= a_sizeOut) return false;
      a_szOut[sizeUsed++] = c;
    }
    if (sizeUsed + 1 > a_sizeOut) return false;
    a_szOut[sizeUsed++] = 0;
  }
  a_ppszArgv[iArgs] = nullptr;
  return true;
}

bool QuoteArgument(const char* a_szArg, char* a_szLine, size_t a_sizeLine) {
  size_t sizeFill = std::strlen(a_szLine);
  auto put = [&](char a_c) {
    if (sizeFill + 1 >= a_sizeLine) return false;
    a_szLine[sizeFill++] = a_c;
    return true;
  };
  bool bOk = put('"');
  for (const char* pc = a_szArg; bOk && *pc; ++pc) {
    if (*pc == '"' || *pc == '\\') bOk = put('\\');
    bOk = bOk && put(*pc);
  }
  bOk = bOk && put('"');
  a_szLine[bOk ? sizeFill : std::strlen(a_szLine)] = 0;
  if (!bOk) a_szLine[0] = 0;
  return bOk;
}

bool SpawnProcess(char* const* a_ppszArgv, char* const* a_ppszEnv, const char* a_szDir, const int* a_piChild,
                  bool a_bNewSession, SpawnChild* a_pchild) {
  *a_pchild = SpawnChild{};
  ReapAbandoned();
  if (a_ppszArgv == nullptr || a_ppszArgv[0] == nullptr) {
    SetLastError(EINVAL);
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (::posix_spawn_file_actions_init(&actions) != 0) {
    SetLastErrorFromErrno();
    return false;
  }
  int iErr = ::posix_spawnattr_init(&attr);
  if (iErr != 0) {
    ::posix_spawn_file_actions_destroy(&actions);
    SetLastError(static_cast<uint32_t>(iErr));
    return false;
  }
  if (a_piChild) {
    for (int i = 0; i < 3 && iErr == 0; ++i) iErr = ::posix_spawn_file_actions_adddup2(&actions, a_piChild[i], i);
  }
  // Descriptors opened by others without close-on-exec stay with us too.
  if (iErr == 0) iErr = ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (iErr == 0 && a_szDir && a_szDir[0]) iErr = ::posix_spawn_file_actions_addchdir_np(&actions, a_szDir);
  // The child starts with default signal handling and an open mask, whatever
  // this process has blocked or ignored (SIGPIPE is ignored here).
  sigset_t sigsetDefault;
  sigset_t sigsetEmpty;
  ::sigfillset(&sigsetDefault);
  ::sigdelset(&sigsetDefault, SIGKILL);
  ::sigdelset(&sigsetDefault, SIGSTOP);
  ::sigemptyset(&sigsetEmpty);
  short sFlags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (a_bNewSession) sFlags |= POSIX_SPAWN_SETSID;
  if (iErr == 0) iErr = ::posix_spawnattr_setsigdefault(&attr, &sigsetDefault);
  if (iErr == 0) iErr = ::posix_spawnattr_setsigmask(&attr, &sigsetEmpty);
  if (iErr == 0) iErr = ::posix_spawnattr_setflags(&attr, sFlags);
  pid_t pid = -1;
  if (iErr == 0) iErr = ::posix_spawnp(&pid, a_ppszArgv[0], &actions, &attr, a_ppszArgv, a_ppszEnv);
  ::posix_spawnattr_destroy(&attr);
  ::posix_spawn_file_actions_destroy(&actions);
  if (iErr != 0) {
    SetLastError(static_cast<uint32_t>(iErr));
    return false;
  }
  return WatchChild(pid, a_pchild);
}

namespace {

[[noreturn]] void ReportAndExit(int a_iReport) {
  const int iErr = errno;
  ssize_t n;
  do {
    n = ::syscall(SYS_write, a_iReport, &iErr, sizeof(iErr));
  } while (n < 0 && errno == EINTR);
  ::_exit(127);
}

// The child's side of SpawnProcessAsUser, between fork and exec: only calls
// that are safe in the copy of a threaded process. The directory and the
// report go to the kernel directly: a library interposed on chdir or write
// may take a lock that another thread held at the fork, and wait forever.
// Never returns: the program runs, or the errno of the first failure goes
// down the report pipe.
[[noreturn]] void ExecAsUser(char* const* a_ppszArgv, char* const* a_ppszEnv, const char* a_szDir, const int* a_piChild,
                             bool a_bNewSession, const SpawnUser* a_puser, int a_iReport) {
  auto fail = [a_iReport]() { ReportAndExit(a_iReport); };
  if (a_bNewSession && ::setsid() < 0) fail();
  if (a_piChild) {
    for (int i = 0; i < 3; ++i) {
      if (::dup2(a_piChild[i], i) < 0) fail();
    }
  }
  // Only the standard streams and the report pipe (closed by the exec) stay.
  if (a_iReport > 3) ::syscall(SYS_close_range, 3u, static_cast<unsigned>(a_iReport - 1), 0u);
  ::syscall(SYS_close_range, static_cast<unsigned>(a_iReport + 1), ~0u, 0u);
  // Groups first: once the user is changed they can no longer be.
  if (::setgroups(0, nullptr) != 0 && errno != EPERM) fail();
  if (::setgid(a_puser->u32Group) != 0 || ::getegid() != a_puser->u32Group) fail();
  if (::setuid(a_puser->u32User) != 0 || ::geteuid() != a_puser->u32User) fail();
  if (a_szDir && a_szDir[0] && ::syscall(SYS_chdir, a_szDir) != 0) fail();
  struct sigaction sigactionDefault = {};
  sigactionDefault.sa_handler = SIG_DFL;
  for (int iSig = 1; iSig < NSIG; ++iSig) {
    if (iSig != SIGKILL && iSig != SIGSTOP) ::sigaction(iSig, &sigactionDefault, nullptr);
  }
  sigset_t sigsetEmpty;
  ::sigemptyset(&sigsetEmpty);
  ::sigprocmask(SIG_SETMASK, &sigsetEmpty, nullptr);
  ::execvpe(a_ppszArgv[0], a_ppszArgv, a_ppszEnv ? a_ppszEnv : environ);
  ReportAndExit(a_iReport);
}

}  // namespace

bool SpawnProcessAsUser(char* const* a_ppszArgv, char* const* a_ppszEnv, const char* a_szDir, const int* a_piChild,
                        bool a_bNewSession, const SpawnUser* a_puser, SpawnChild* a_pchild) {
  *a_pchild = SpawnChild{};
  ReapAbandoned();
  if (a_ppszArgv == nullptr || a_ppszArgv[0] == nullptr || a_puser == nullptr) {
    SetLastError(EINVAL);
    return false;
  }
  int iReportRead = -1;
  int iReportWrite = -1;
  if (!MakePipe(&iReportRead, &iReportWrite)) {
    SetLastErrorFromErrno();
    return false;
  }
  // No handler of ours may run in the child before it has reset them all.
  sigset_t sigsetAll;
  sigset_t sigsetOld;
  ::sigfillset(&sigsetAll);
  ::pthread_sigmask(SIG_SETMASK, &sigsetAll, &sigsetOld);
  const pid_t pid = ::fork();
  if (pid == 0) ExecAsUser(a_ppszArgv, a_ppszEnv, a_szDir, a_piChild, a_bNewSession, a_puser, iReportWrite);
  const int iForkErr = errno;
  ::pthread_sigmask(SIG_SETMASK, &sigsetOld, nullptr);
  ::close(iReportWrite);
  if (pid < 0) {
    ::close(iReportRead);
    SetLastError(static_cast<uint32_t>(iForkErr));
    return false;
  }
  // The pipe ends empty at the exec; an errno in it says why the child gave up.
  int iChildErr = 0;
  ssize_t n;
  do {
    n = ::read(iReportRead, &iChildErr, sizeof(iChildErr));
  } while (n < 0 && errno == EINTR);
  ::close(iReportRead);
  if (n != 0) {
    ::waitpid(pid, nullptr, 0);
    SetLastError(static_cast<uint32_t>(n == static_cast<ssize_t>(sizeof(iChildErr)) ? iChildErr : EIO));
    return false;
  }
  return WatchChild(pid, a_pchild);
}

int SpawnReap(SpawnChild* a_pchild, uint32_t* a_pu32ExitCode) {
  if (a_pchild->iPid <= 0) return -1;
  int iStatus = 0;
  pid_t pid;
  do {
    pid = ::waitpid(a_pchild->iPid, &iStatus, WNOHANG);
  } while (pid < 0 && errno == EINTR);
  if (pid == 0) return 0;
  if (pid < 0) {
    SetLastErrorFromErrno();
    return -1;
  }
  a_pchild->iPid = -1;  // reaped: the number may name another process now
  if (WIFEXITED(iStatus)) {
    *a_pu32ExitCode = static_cast<uint32_t>(WEXITSTATUS(iStatus));
  } else if (WIFSIGNALED(iStatus)) {
    *a_pu32ExitCode = 128u + static_cast<uint32_t>(WTERMSIG(iStatus));
  }
  return 1;
}

bool SpawnKill(const SpawnChild* a_pchild) {
  if (a_pchild->iPidFd < 0) {
    SetLastError(EBADF);
    return false;
  }
  if (::syscall(SYS_pidfd_send_signal, a_pchild->iPidFd, SIGKILL, nullptr, 0) != 0) {
    SetLastErrorFromErrno();
    return false;
  }
  return true;
}

void SpawnChildClose(SpawnChild* a_pchild) {
  if (a_pchild->iPidFd >= 0) ProcessClose(a_pchild->iPidFd);
  *a_pchild = SpawnChild{};
}

void SpawnChildAbandon(SpawnChild* a_pchild) {
  if (a_pchild->iPid > 0) {
    std::lock_guard<std::mutex> lock(s_mutexAbandoned);
    s_vecAbandoned.push_back(a_pchild->iPid);
  }
  SpawnChildClose(a_pchild);
}

int SpawnPipeRead(int a_iFd, void* a_pvBuffer, size_t a_sizeBuffer, size_t* a_psizeRead) {
  *a_psizeRead = 0;
  const ssize_t n = ::read(a_iFd, a_pvBuffer, a_sizeBuffer);
  if (n < 0) return errno;
  *a_psizeRead = static_cast<size_t>(n);
  return 0;
}

int SpawnPipeWrite(int a_iFd, const void* a_pvData, size_t a_sizeData, size_t* a_psizeWritten) {
  *a_psizeWritten = 0;
  sigset_t sigsetPipe;
  sigset_t sigsetOld;
  ::sigemptyset(&sigsetPipe);
  ::sigaddset(&sigsetPipe, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &sigsetPipe, &sigsetOld);
  // A SIGPIPE that was waiting already is not ours to take.
  sigset_t sigsetPending;
  ::sigpending(&sigsetPending);
  const bool bPipePending = ::sigismember(&sigsetPending, SIGPIPE) == 1;
  const ssize_t n = ::write(a_iFd, a_pvData, a_sizeData);
  const int iErr = n < 0 ? errno : 0;
  if (!bPipePending) {
    const struct timespec timespecZero = {0, 0};
    while (::sigtimedwait(&sigsetPipe, nullptr, &timespecZero) == SIGPIPE) {}
  }
  ::pthread_sigmask(SIG_SETMASK, &sigsetOld, nullptr);
  if (iErr != 0) return iErr;
  *a_psizeWritten = static_cast<size_t>(n);
  return 0;
}

}  // namespace osp
