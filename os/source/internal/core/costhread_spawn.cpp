// The child-process half of COsThread: spawn, the standard-stream pipes,
// waiting for and killing the child.
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>

#include "internal/core/coscfg_read.h"
#include "internal/core/cosimpl.h"
#include "internal/core/costhread_cfg.h"
#include "internal/core/costhread_env.h"
#include "internal/core/costhread_impl.h"
#include "internal/core/costhread_runas.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_costhread.h"
#include "os_costime.h"
#include "osp_event.h"
#include "osp_fs.h"
#include "osp_lasterror.h"
#include "osp_spawn.h"
#include "osp_time.h"

namespace {

// The size of one half of the line buffer; ReadLine allocates two, one for each stream.
constexpr uint32_t kLineBufferSize = 65536;
constexpr size_t kCommandLineBytes = 16384;
constexpr int kMaxArguments = 31;
constexpr int kMaxArgv = kMaxArguments + 2;

// Shared by all objects, so two pipe names made by one thread within the same second still differ.
std::atomic<int32_t> s_i32PipeCounter{0};

struct RunAs {
  bool bSet = false;
  uint32_t u32User = 0;
  uint32_t u32Group = 0;
};
// Being thread_local, it does not touch a Spawn on another thread. bSet tells user 0 from no user
// at all.
thread_local RunAs t_runas;

// Milliseconds left of a time-out begun at a_u64StartNs; -1 without limit.
int RemainingMs(uint64_t a_u64StartNs, int32_t a_i32TimeoutMs) {
  // Elapsed time is cut to whole milliseconds, so a wait does not end early: 2.9 ms into a
  // time-out of 10, 8 are left. Loops call this again each round, so wake-ups in between do not
  // stretch the total.
  if (a_i32TimeoutMs < 0) return -1;
  const uint64_t u64Elapsed = (osp::MonotonicNs() - a_u64StartNs) / 1000000ull;
  if (u64Elapsed >= static_cast<uint64_t>(a_i32TimeoutMs)) return 0;
  return static_cast<int>(static_cast<uint64_t>(a_i32TimeoutMs) - u64Elapsed);
}

// False covers a time-out, a poll error and a missing descriptor alike.
bool FdReadable(int a_iFd, int a_iTimeoutMs) {
  if (a_iFd < 0) return false;
  bool bEvent = false;
  return osp::PollOne(a_iFd, a_iTimeoutMs, &bEvent) == 0 && bEvent;
}

// Reaps the child once its pidfd says it ended: stores the exit code and
// forgets the handle copy. True when it has ended (or there is none).
bool ChildEnded(CosThreadSpawn* a_pspawn, int a_iWaitMs) {
  if (a_pspawn->child.iPidFd < 0) {
    a_pspawn->u64Process = 0;
    return true;
  }
  if (!FdReadable(a_pspawn->child.iPidFd, a_iWaitMs)) return false;
  if (a_pspawn->child.iPid > 0) osp::SpawnReap(&a_pspawn->child, &a_pspawn->u32ExitCode);
  // 0 is what Spawn, Kill and WaitProcess take as having no child.
  a_pspawn->u64Process = 0;
  return true;
}

// Reaps and closes the previous child's pidfd; a child still running is left
// alone, to be reaped once it ends.
void ForgetChild(CosThreadSpawn* a_pspawn) {
  // The reap has to be tried while the pid and the pidfd are still held, so it comes before the
  // child is abandoned.
  if (a_pspawn->child.iPidFd >= 0 && a_pspawn->child.iPid > 0) {
    osp::SpawnReap(&a_pspawn->child, &a_pspawn->u32ExitCode);
  }
  osp::SpawnChildAbandon(&a_pspawn->child);
  a_pspawn->u64Process = 0;
}

// The names are labels only: SpawnPipesCreate makes the real pipes and is not given them.
void FormPipeName(char* a_szOut, size_t a_sizeOut, const char* a_szStream) {
  SStrPrintf(a_szOut, a_sizeOut, "\\\\.\\pipe\\spawn-%s-%llu-%llu-%lld-%d", a_szStream,
             static_cast<unsigned long long>(OsGetCurrentProcessId()),
             static_cast<unsigned long long>(OsGetCurrentThreadId()), static_cast<long long>(OsTimeNow()),
             static_cast<int>(++s_i32PipeCounter));
}

// The program path a child is started with: separators made "/", and a
// relative path with a folder made absolute, as the child starts in that
// folder.
bool ProgramPath(const char* a_szProgram, char* a_szOut, size_t a_sizeOut) {
  char szProgram[1024];
  if (SStrCpy(szProgram, sizeof(szProgram), a_szProgram) != OS_STS_SUCCESS) return false;
  for (char* pc = szProgram; *pc; ++pc) {
    if (*pc == '\\') *pc = '/';
  }
  // A bare name is passed on unchanged. "bin/tool" in /srv/a becomes "/srv/a/bin/tool", because
  // the child starts in /srv/a/bin, from where the relative path would no longer lead to the
  // program.
  if (szProgram[0] == '/' || std::strchr(szProgram, '/') == nullptr) {
    return SStrCpy(a_szOut, a_sizeOut, szProgram) == OS_STS_SUCCESS;
  }
  char szCwd[1024];
  if (osp::FsGetCwd(szCwd, sizeof(szCwd)) != 0) return false;
  return SStrPrintf(a_szOut, a_sizeOut, "%s/%s", szCwd, szProgram) == OS_STS_SUCCESS;
}

// Errors that may pass by themselves: no process slot or memory just now, a program file still
// open for writing, an interrupted call.
bool TransientSpawnError(uint32_t a_u32Error) {
  return a_u32Error == EAGAIN || a_u32Error == ENOMEM || a_u32Error == ETXTBSY || a_u32Error == EINTR;
}

// Waits for output on either pipe and reads what one of them holds into its
// destination: 0 with the pipe in *a_piStream and the count in *a_psizeRead;
// 5 time-out, 8 cancelled, 13 the child ended and neither pipe holds more, 1
// failure. A pipe whose room is 0 is not read.
EOSSTS ReadSome(CosThreadSpawn* a_pspawn, char* const a_apcDest[2], const size_t a_asizeRoom[2], int* a_piStream,
                size_t* a_psizeRead, int32_t a_i32TimeoutMs) {
  const int aiFds[2] = {a_pspawn->pipes.iStdout, a_pspawn->pipes.iStderr};
  const uint64_t u64Start = osp::MonotonicNs();
  bool bChildEnded = false;
  // The poll set is built afresh each round, as a stream drops out at its end and the pidfd once
  // the child has ended. It holds at most four items: two pipes, the cancel event and the pidfd.
  // iCancel and iChild keep the places of the last two, or -1.
  for (;;) {
    osp::PollItem apollitem[4];
    int aiStream[4];
    int iCount = 0;
    for (int k = 0; k < 2; ++k) {
      // Begins with the stream that was not read last, so a child that floods one pipe cannot
      // starve the other.
      const int i = (a_pspawn->iNextStream + k) % 2;
      if (aiFds[i] < 0 || a_pspawn->abEof[i] || a_asizeRoom[i] == 0) continue;
      apollitem[iCount] = {aiFds[i], false, false, false};
      aiStream[iCount++] = i;
    }
    const int iStreams = iCount;
    int iCancel = -1;
    int iChild = -1;
    if (a_pspawn->oseventCancel.IsCreated()) {
      iCancel = iCount;
      apollitem[iCount++] = {a_pspawn->oseventCancel.Fd(), false, false, false};
    }
    if (!bChildEnded && a_pspawn->child.iPidFd >= 0) {
      iChild = iCount;
      apollitem[iCount++] = {a_pspawn->child.iPidFd, false, false, false};
    }
    // Once the child has ended, everything it wrote is already in the pipes:
    // drain them without waiting, then report the end.
    if (!bChildEnded && a_pspawn->child.iPidFd < 0) bChildEnded = true;
    const int iTimeout = bChildEnded ? 0 : RemainingMs(u64Start, a_i32TimeoutMs);
    int iRc = 0;
    const int iPollError = osp::Poll(apollitem, iCount, iTimeout, &iRc);
    if (iPollError != 0) {
      // An interrupted poll goes round again with the time that is left.
      if (iPollError == EINTR) continue;
      osp::SetLastError(static_cast<uint32_t>(iPollError));
      OSLOG(OS_LOG_ERROR, "ReadFile failed...%u", osp::GetLastError());
      return OS_STS_FAIL;
    }
    // A cancel goes before waiting output, which stays in the pipes for the next read. The reset
    // makes one Cancel end one read and not all that follow.
    if (iCancel >= 0 && apollitem[iCancel].bReady) {
      a_pspawn->oseventCancel.Reset();
      return OS_STS_CANCEL;
    }
    // The pipes come before the child's end, so output that is ready is handed out first.
    for (int j = 0; j < iStreams; ++j) {
      if (!apollitem[j].bEvent) continue;
      const int i = aiStream[j];
      size_t sizeRead = 0;
      const int iReadError = osp::SpawnPipeRead(aiFds[i], a_apcDest[i], a_asizeRoom[i], &sizeRead);
      if (iReadError == 0 && sizeRead > 0) {
        a_pspawn->iNextStream = (i + 1) % 2;
        *a_piStream = i;
        *a_psizeRead = sizeRead;
        return OS_STS_SUCCESS;
      }
      // Success without bytes is the end of the pipe: no writer is left, and the stream stays out
      // of the poll set until the next Spawn.
      if (iReadError == 0) {
        a_pspawn->abEof[i] = true;
      } else if (iReadError != EAGAIN && iReadError != EINTR) {
        osp::SetLastError(static_cast<uint32_t>(iReadError));
        OSLOG(OS_LOG_ERROR, "ReadFile failed...%u", osp::GetLastError());
        return OS_STS_FAIL;
      }
    }
    // The child's end alone does not finish the read. Another round with a zero time-out picks up
    // what it wrote between the poll and its end.
    if (iChild >= 0 && apollitem[iChild].bReady) {
      bChildEnded = true;
      continue;
    }
    bool bOpen = false;
    for (int i = 0; i < 2; ++i) bOpen = bOpen || (aiFds[i] >= 0 && !a_pspawn->abEof[i] && a_asizeRoom[i] != 0);
    // An ended child finishes the read when nothing is ready or no stream is left to read. The
    // first case is needed when a grandchild has inherited a pipe and keeps it open, since the end
    // of that pipe may not come.
    if (bChildEnded && (iRc == 0 || !bOpen)) {
      ChildEnded(a_pspawn, 0);
      OSTRACE(OS_LOG_TRACE, "Our process died...");
      return OS_STS_PROCESSEXITED;
    }
    // Only a child not known to have ended gets here. A round that merely found the end of a pipe
    // has iRc above 0 and loops, so with both pipes ended the wait goes on for the child itself.
    if (iRc == 0) return OS_STS_TIMEOUT;
  }
}

// Hands over the first a_sizeLine bytes of a pipe's line buffer.
EOSSTS HandOverLine(CosThreadSpawn* a_pspawn, int a_iStream, size_t a_sizeLine, char* a_szBuffer, uint32_t a_u32Size,
                    uint32_t* a_pu32Read) {
  // Checked before anything moves, so a line of 100 bytes refused for a buffer of 50 stays where
  // it is, and a later call with a larger buffer can still get it.
  if (a_sizeLine == 0 || a_sizeLine + 1 > a_u32Size) {
    OSLOG(OS_LOG_ERROR, "Buffer is too small...%u %u", static_cast<unsigned>(a_sizeLine),
          static_cast<unsigned>(a_u32Size));
    return OS_STS_FAIL;
  }
  char* pcHalf = a_pspawn->pszLineBuffer + static_cast<size_t>(a_iStream) * a_pspawn->u32LineBufferSize;
  // No terminator is written here: ReadLine has zeroed the whole destination, and the check above
  // left at least one byte of it free.
  std::memcpy(a_szBuffer, pcHalf, a_sizeLine);
  const size_t sizeFill = static_cast<size_t>(a_pspawn->ai32LineBufferFill[a_iStream]);
  // The unread bytes of a half must start at its beginning. With 10 bytes held and a line of 4,
  // bytes 4 to 9 move to 0 to 5, the 4 behind them are cleared and the fill becomes 6. The ranges
  // can overlap, hence memmove.
  std::memmove(pcHalf, pcHalf + a_sizeLine, sizeFill - a_sizeLine);
  std::memset(pcHalf + (sizeFill - a_sizeLine), 0, a_sizeLine);
  a_pspawn->ai32LineBufferFill[a_iStream] = static_cast<int32_t>(sizeFill - a_sizeLine);
  if (a_pu32Read) *a_pu32Read = static_cast<uint32_t>(a_sizeLine);
  return OS_STS_SUCCESS;
}

}  // namespace

namespace costhread {

// Saves the setting in force before replacing it, so these objects can be nested. They must end in
// reverse order and on the thread that made them, or the wrong user comes back.
SpawnAsUser::SpawnAsUser(uint32_t a_u32User, uint32_t a_u32Group)
    : m_bPrevious(t_runas.bSet), m_u32PreviousUser(t_runas.u32User), m_u32PreviousGroup(t_runas.u32Group) {
  t_runas = RunAs{true, a_u32User, a_u32Group};
}

SpawnAsUser::~SpawnAsUser() { t_runas = RunAs{m_bPrevious, m_u32PreviousUser, m_u32PreviousGroup}; }

// The outputs are left untouched when no user is set, and either pointer may be null.
bool SpawnUserOfThread(uint32_t* a_pu32User, uint32_t* a_pu32Group) {
  if (!t_runas.bSet) return false;
  if (a_pu32User) *a_pu32User = t_runas.u32User;
  if (a_pu32Group) *a_pu32Group = t_runas.u32Group;
  return true;
}

// Releases what the spawn part holds. Each buffer pointer is cleared after its release, so a
// second call frees nothing twice. A child that still runs is let go and not killed.
void SpawnCleanup(CosThreadSpawn* a_pspawn) {
  osp::SpawnPipesClose(&a_pspawn->pipes);
  a_pspawn->oseventCancel.Close();
  ForgetChild(a_pspawn);
  if (a_pspawn->pszLineBuffer) OsMemFree(a_pspawn->pszLineBuffer, __FILE__, __LINE__, OS_LOG_MEM, true);
  a_pspawn->pszLineBuffer = nullptr;
  if (a_pspawn->pszCommandLine) OsMemFree(a_pspawn->pszCommandLine, __FILE__, __LINE__, OS_LOG_MEM, true);
  a_pspawn->pszCommandLine = nullptr;
}

}  // namespace costhread

// Starts a child: clears what the last one left, prepares pipes, folder and command line, then
// launches, with retries. The arguments after a_szArg0 are read up to the first null or empty
// text, so a caller passing fewer than 31 must end them with one. a_szArg0 must not be null but
// does not go on the command line, where the program path stands first.
EOSSTS COsThread::Spawn(OsSpawnFlags a_osspawnflags, const char* a_szProgram, const char* a_szArg0, ...) {
  COsThreadImpl* p = m_posthreadimpl;
  COSIMPL_OR_RETURN(p, OS_LOG_ERROR, "m_posthreadimpl is null...", OS_STS_FAIL);
  CosThreadSpawn* ps = &p->m_spawn;
  if (a_szProgram == nullptr) {
    OSLOG(OS_LOG_ERROR, "Spawn: a_szProgram is NULL...");
    return OS_STS_FAIL;
  }
  if (a_szArg0 == nullptr) {
    OSLOG(OS_LOG_ERROR, "Spawn: a_szArg0 is NULL...");
    return OS_STS_FAIL;
  }
  // A child that has ended meanwhile is reaped here and makes room; only a running one is in the
  // way.
  if (ps->u64Process != 0 && !ChildEnded(ps, 0)) {
    OSLOG(OS_LOG_ERROR, "Spawn: This object already has something spawned...");
    return OS_STS_FAIL;
  }

  // What the previous child left behind.
  if (ps->pszLineBuffer) OsMemFree(ps->pszLineBuffer, __FILE__, __LINE__, OS_LOG_MEM, true);
  ps->pszLineBuffer = nullptr;
  ps->u32LineBufferSize = 0;
  ps->ai32LineBufferFill[0] = ps->ai32LineBufferFill[1] = 0;
  ps->u32ExitCode = 0;
  ForgetChild(ps);
  osp::SpawnPipesClose(&ps->pipes);
  ps->abEof[0] = ps->abEof[1] = false;
  ps->iNextStream = 0;

  OsSpawnFlags osspawnflags = a_osspawnflags;
  int32_t i32Retry = costhread::CfgSpawnRetry();
  // A configured count of 0 turns retrying off, as the flag does. Otherwise it is the total number
  // of launches: 3 means the first and at most two more. A negative count is raised to 1.
  if (!(osspawnflags & OS_SPAWNFLAGS_NORETRY) && i32Retry != 0) {
    osspawnflags |= OS_SPAWNFLAGS_RETRY;
  } else {
    i32Retry = 1;
  }
  if (i32Retry < 1) i32Retry = 1;

  char szProgram[1024];
  if (!ProgramPath(a_szProgram, szProgram, sizeof(szProgram))) {
    OSLOG(OS_LOG_ERROR, "Spawn: Failed to spawn...<%s>", a_szProgram);
    return OS_STS_FAIL;
  }

  // The child's ends of the three streams; they stay -1 without OS_SPAWNFLAGS_STDIO.
  int aiChild[3] = {-1, -1, -1};
  if (osspawnflags & OS_SPAWNFLAGS_STDIO) {
    if (!ps->oseventCancel.IsCreated() && !ps->oseventCancel.Create(true, false)) {
      OSLOG(OS_LOG_ERROR, "CreateEvent failed...%u", osp::GetLastError());
      return OS_STS_FAIL;
    }
    // A Cancel from before this child must not end its first read.
    ps->oseventCancel.Reset();
    FormPipeName(ps->szStdinName, sizeof(ps->szStdinName), "stdin");
    FormPipeName(ps->szStdoutName, sizeof(ps->szStdoutName), "stdout");
    FormPipeName(ps->szStderrName, sizeof(ps->szStderrName), "stderr");
    if (!osp::SpawnPipesCreate(&ps->pipes, aiChild)) {
      OSLOG(OS_LOG_ERROR, "CreateNamedPipe failed...%u", osp::GetLastError());
      return OS_STS_FAIL;
    }
  }

  // The child starts in the program's folder.
  char szDirectory[1024] = {};
  // "/opt/app/run" gives "/opt/app". "/run" gives "/", because an empty text stands for no folder;
  // that is what a bare program name leaves.
  if (const char* pcSlash = std::strrchr(szProgram, '/')) {
    const size_t sizeDir = static_cast<size_t>(pcSlash - szProgram);
    if (sizeDir == 0) {
      SStrCpy(szDirectory, sizeof(szDirectory), "/");
    } else if (sizeDir < sizeof(szDirectory)) {
      std::memcpy(szDirectory, szProgram, sizeDir);
      szDirectory[sizeDir] = 0;
    }
  }

  // Once the pipes may exist, each failure before the child runs must leave through here, so that
  // neither side's descriptors stay open.
  auto fail = [&](EOSSTS a_eossts) {
    osp::SpawnFdsClose(aiChild, 3);
    osp::SpawnPipesClose(&ps->pipes);
    return a_eossts;
  };

  // Kept for the object's next Spawn and freed by SpawnCleanup.
  if (ps->pszCommandLine == nullptr) {
    ps->pszCommandLine = static_cast<char*>(
        OsMemAlloc(kCommandLineBytes, __FILE__, __LINE__, OS_LOG_MEM, true, "COsThread::Spawn command line"));
    if (ps->pszCommandLine == nullptr) {
      OSLOG(OS_LOG_ERROR, "Spawn: OsMemAlloc failed...<%s>", a_szProgram);
      return fail(OS_STS_FAIL);
    }
  }
  // The command line: the program, then each argument, quoted unless asked
  // not to. It is split back into the child's argument vector, so quoting
  // decides what stays one argument; nothing else reads it.
  char* szLine = ps->pszCommandLine;
  szLine[0] = 0;
  bool bFits = osp::QuoteArgument(szProgram, szLine, kCommandLineBytes) &&
               SStrCat(szLine, kCommandLineBytes, " ") == OS_STS_SUCCESS;
  {
    va_list valist;
    va_start(valist, a_szArg0);
    for (int i = 0; bFits && i < kMaxArguments; ++i) {
      const char* szArg = va_arg(valist, const char*);
      if (szArg == nullptr || szArg[0] == 0) break;
      // Unquoted, a text such as "-a b" is split at its blank and reaches the child as two
      // arguments; quoted, it stays one.
      if (osspawnflags & OS_SPAWNFLAGS_NOQUOTES) {
        bFits = SStrCat(szLine, kCommandLineBytes, szArg) == OS_STS_SUCCESS;
      } else {
        bFits = osp::QuoteArgument(szArg, szLine, kCommandLineBytes);
      }
      bFits = bFits && SStrCat(szLine, kCommandLineBytes, " ") == OS_STS_SUCCESS;
    }
    va_end(valist);
  }
  char szArgs[kCommandLineBytes];
  char* apszArgv[kMaxArgv + 1];
  if (!bFits || !osp::SplitCommandLine(szLine, szArgs, sizeof(szArgs), apszArgv, kMaxArgv + 1)) {
    OSLOG(OS_LOG_ERROR, "Spawn: the command line does not fit...<%s>", a_szProgram);
    return fail(OS_STS_FAIL);
  }

  OSTRACE(OS_LOG_TRACE, "Spawn: a_lSpawnFlags...0x%08x", static_cast<unsigned>(osspawnflags));
  OSTRACE(OS_LOG_TRACE, "Spawn: command.........%.*s", 512, szLine);
  OSTRACE(OS_LOG_TRACE, "Spawn: directory.......%s", szDirectory[0] ? szDirectory : "(none)");

  if (osspawnflags & (OS_SPAWNFLAGS_FROMSERVICE | OS_SPAWNFLAGS_SESSION0)) {
    OSTRACE(OS_LOG_TRACE, "Spawn: service launch into the console user's session is not available...<%s>", a_szProgram);
    return fail(OS_STS_FAIL);
  }

  bool bStarted = false;
  uint32_t u32Error = 0;
  int32_t i32Attempt = 0;
  for (; i32Attempt < i32Retry && !bStarted; ++i32Attempt) {
    OSTRACE(OS_LOG_TRACE, "Spawn: regular launch");
    // Published before CosThreadEnv copies the environment and withdrawn after the launch, whether
    // that worked or not. Each try takes a new copy.
    coscfgread::PublishArguments(true);
    CosThreadEnv env;
    const char* szDir = szDirectory[0] ? szDirectory : nullptr;
    const int* piChild = (osspawnflags & OS_SPAWNFLAGS_STDIO) ? aiChild : nullptr;
    const bool bDetached = (osspawnflags & OS_SPAWNFLAGS_DETACHED) != 0;
    osp::SpawnUser spawnuser;
    if (costhread::SpawnUserOfThread(&spawnuser.u32User, &spawnuser.u32Group)) {
      OSTRACE(OS_LOG_TRACE, "Spawn: as user.........%u:%u", spawnuser.u32User, spawnuser.u32Group);
      bStarted = osp::SpawnProcessAsUser(apszArgv, env.Block(), szDir, piChild, bDetached, &spawnuser, &ps->child);
    } else {
      bStarted = osp::SpawnProcess(apszArgv, env.Block(), szDir, piChild, bDetached, &ps->child);
    }
    // Taken at once, as the calls that follow may set the last error anew.
    u32Error = osp::GetLastError();
    coscfgread::PublishArguments(false);
    if (bStarted) break;
    OSLOG(OS_LOG_ERROR, "Spawn: CreateProcessW failed...<%s> %u", a_szProgram, u32Error);
    // Only a creation that may succeed later is tried again; a child that
    // ran, however briefly, is never started twice.
    if (!(osspawnflags & OS_SPAWNFLAGS_RETRY) || !TransientSpawnError(u32Error)) break;
    if (i32Attempt + 1 < i32Retry) OSLOG(OS_LOG_ERROR, "Retry the spawn for...<%s>", a_szProgram);
  }
  // The child holds its own copies now; ours would keep the pipes from ending.
  osp::SpawnFdsClose(aiChild, 3);
  if (!bStarted) {
    // A break skips the loop's increment, so i32Attempt reaches i32Retry only when all tries were
    // used up; an error that will not pass gets the plain message.
    if ((osspawnflags & OS_SPAWNFLAGS_RETRY) && TransientSpawnError(u32Error) && i32Attempt >= i32Retry) {
      OSLOG(OS_LOG_ERROR, "Retry count exceeded...");
    } else {
      OSLOG(OS_LOG_ERROR, "Spawn: Failed to spawn...<%s>", a_szProgram);
    }
    return fail(OS_STS_FAIL);
  }
  // The pidfd doubles as the public process handle. The descriptor itself still belongs to
  // ps->child.
  ps->u64Process = static_cast<uint64_t>(ps->child.iPidFd);
  OSTRACE(OS_LOG_TRACE, "Spawn: dwProcessId.....%u", static_cast<unsigned>(ps->child.iPid));
  // On Linux the first thread of a process has the process id as its thread id.
  OSTRACE(OS_LOG_TRACE, "Spawn: dwThreadId......%u", static_cast<unsigned>(ps->child.iPid));
  OSTRACE(OS_LOG_TRACE, "Spawn: hProcess........%d", ps->child.iPidFd);
  return OS_STS_SUCCESS;
}

// Writes the whole block or tells why not: it fills the pipe, waits for room and goes on.
// *a_pu32Written holds what went through even after a time-out or failure, so a caller can
// continue with the rest. Cancel does not wake this wait, as its event is not polled here.
EOSSTS COsThread::Write(const void* a_pvData, uint32_t a_u32Size, uint32_t* a_pu32Written, int32_t a_i32TimeoutMs) {
  COsThreadImpl* p = m_posthreadimpl;
  COSIMPL_OR_RETURN(p, OS_LOG_ERROR, "m_posthreadimpl is null...", OS_STS_FAIL);
  CosThreadSpawn* ps = &p->m_spawn;
  if (a_pu32Written) *a_pu32Written = 0;
  if (ps->pipes.iStdin < 0) {
    OSLOG(OS_LOG_ERROR, "Not set up for standard io...");
    return OS_STS_FAIL;
  }
  // Null data is accepted with a size of 0, which then succeeds without a write.
  if (a_pvData == nullptr && a_u32Size != 0) {
    OSLOG(OS_LOG_ERROR, "WriteFile failed...%u", static_cast<unsigned>(EINVAL));
    return OS_STS_FAIL;
  }
  // A child that closed its input answers EPIPE; it never ends us with SIGPIPE.
  const auto* pbData = static_cast<const uint8_t*>(a_pvData);
  size_t sizeDone = 0;
  const uint64_t u64Start = osp::MonotonicNs();
  EOSSTS eossts = OS_STS_SUCCESS;
  while (sizeDone < a_u32Size) {
    size_t sizeWritten = 0;
    const int iWriteError =
        osp::SpawnPipeWrite(ps->pipes.iStdin, pbData + sizeDone, a_u32Size - sizeDone, &sizeWritten);
    if (iWriteError == 0 && sizeWritten > 0) {
      sizeDone += sizeWritten;
      continue;
    }
    if (iWriteError == EINTR) continue;
    if (iWriteError == EPIPE) {
      OSTRACE(OS_LOG_TRACE, "Our process died...");
      eossts = OS_STS_PROCESSEXITED;
      break;
    }
    if (iWriteError != 0 && iWriteError != EAGAIN) {
      osp::SetLastError(static_cast<uint32_t>(iWriteError));
      OSLOG(OS_LOG_ERROR, "WriteFile failed...%u", osp::GetLastError());
      eossts = OS_STS_FAIL;
      break;
    }
    // Reached when the pipe is full or took nothing. The pidfd is polled too, because a pipe whose
    // reading end another process still holds would give no sign of the child's end.
    osp::PollItem apollitem[2] = {{ps->pipes.iStdin, true, false, false}, {ps->child.iPidFd, false, false, false}};
    int iRc = 0;
    const int iPollError =
        osp::Poll(apollitem, ps->child.iPidFd >= 0 ? 2 : 1, RemainingMs(u64Start, a_i32TimeoutMs), &iRc);
    if (iPollError == EINTR) continue;
    if (iPollError == 0 && iRc == 0) {
      eossts = OS_STS_TIMEOUT;
      break;
    }
    // While the pipe is ready it is tried again even if the child has ended; the write itself then
    // answers EPIPE when no reader is left.
    if (ps->child.iPidFd >= 0 && apollitem[1].bReady && !apollitem[0].bReady) {
      ChildEnded(ps, 0);
      OSTRACE(OS_LOG_TRACE, "Our process died...");
      eossts = OS_STS_PROCESSEXITED;
      break;
    }
  }
  if (a_pu32Written) *a_pu32Written = static_cast<uint32_t>(sizeDone);
  return eossts;
}

// Returns what one read of either stream gives, at most a_u32Size bytes and without a terminator;
// the caller is not told which stream it was. Bytes that ReadLine has already moved into its line
// buffer are not seen here.
EOSSTS COsThread::Read(void* a_pvBuffer, uint32_t a_u32Size, uint32_t* a_pu32Read, int32_t a_i32TimeoutMs) {
  COsThreadImpl* p = m_posthreadimpl;
  COSIMPL_OR_RETURN(p, OS_LOG_ERROR, "m_posthreadimpl is null...", OS_STS_FAIL);
  CosThreadSpawn* ps = &p->m_spawn;
  if (a_pu32Read) *a_pu32Read = 0;
  if (ps->pipes.iStdout < 0 || ps->pipes.iStderr < 0) {
    OSLOG(OS_LOG_ERROR, "Not set up for standard io...");
    return OS_STS_FAIL;
  }
  if (a_pvBuffer == nullptr || a_u32Size == 0) {
    OSLOG(OS_LOG_ERROR, "ReadFile failed...%u", static_cast<unsigned>(EINVAL));
    return OS_STS_FAIL;
  }
  // Both streams can share the buffer because ReadSome fills one of them per call.
  char* const apcDest[2] = {static_cast<char*>(a_pvBuffer), static_cast<char*>(a_pvBuffer)};
  const size_t asizeRoom[2] = {a_u32Size, a_u32Size};
  int iStream = 0;
  size_t sizeRead = 0;
  const EOSSTS eossts = ReadSome(ps, apcDest, asizeRoom, &iStream, &sizeRead, a_i32TimeoutMs);
  if (eossts == OS_STS_SUCCESS && a_pu32Read) *a_pu32Read = static_cast<uint32_t>(sizeRead);
  return eossts;
}

// Returns one line with its '\n', terminated by a NUL. Each stream gathers in its own half of the
// line buffer, so lines of the two do not mix. Every round first looks for something to hand over
// and only then reads, so lines that came with an earlier read go out without touching the pipes.
EOSSTS COsThread::ReadLine(char* a_szBuffer, uint32_t a_u32Size, uint32_t* a_pu32Read, int32_t a_i32TimeoutMs) {
  COsThreadImpl* p = m_posthreadimpl;
  COSIMPL_OR_RETURN(p, OS_LOG_ERROR, "m_posthreadimpl is null...", OS_STS_FAIL);
  CosThreadSpawn* ps = &p->m_spawn;
  if (a_pu32Read) *a_pu32Read = 0;
  if (a_szBuffer == nullptr || a_u32Size == 0) {
    OSLOG(OS_LOG_ERROR, "ReadLine: a_szBuffer is NULL...");
    return OS_STS_FAIL;
  }
  if (ps->pszLineBuffer == nullptr) {
    ps->pszLineBuffer = static_cast<char*>(
        OsMemAlloc(2 * kLineBufferSize, __FILE__, __LINE__, OS_LOG_MEM, true, "COsThread::ReadLine"));
    if (ps->pszLineBuffer == nullptr) {
      OSLOG(OS_LOG_ERROR, "OsMemAlloc failed...");
      return OS_STS_FAIL;
    }
    // Both halves start empty, stream 0 at offset 0 and stream 1 at u32LineBufferSize.
    std::memset(ps->pszLineBuffer, 0, 2 * kLineBufferSize);
    ps->u32LineBufferSize = kLineBufferSize;
    ps->ai32LineBufferFill[0] = ps->ai32LineBufferFill[1] = 0;
  }
  std::memset(a_szBuffer, 0, a_u32Size);
  const uint64_t u64Start = osp::MonotonicNs();
  for (;;) {
    // A whole line of either pipe, standard output first.
    for (int i = 0; i < 2; ++i) {
      const char* pcHalf = ps->pszLineBuffer + static_cast<size_t>(i) * ps->u32LineBufferSize;
      const auto* pcEnd =
          static_cast<const char*>(std::memchr(pcHalf, '\n', static_cast<size_t>(ps->ai32LineBufferFill[i])));
      if (pcEnd) return HandOverLine(ps, i, static_cast<size_t>(pcEnd - pcHalf) + 1, a_szBuffer, a_u32Size, a_pu32Read);
    }
    // A full buffer without a line end, or the end of a pipe: what is there
    // is the line, so that no wait is for ever.
    for (int i = 0; i < 2; ++i) {
      const auto sizeFill = static_cast<size_t>(ps->ai32LineBufferFill[i]);
      if (sizeFill == 0) continue;
      if (sizeFill == ps->u32LineBufferSize) {
        // A full half has no room for more, so part of it must go out now. A destination of 1000
        // takes 999 bytes and the rest waits for later calls; one of 65537 or more takes the whole
        // half.
        const size_t sizeCut = sizeFill < a_u32Size ? sizeFill : a_u32Size - 1;
        return HandOverLine(ps, i, sizeCut, a_szBuffer, a_u32Size, a_pu32Read);
      }
      if (ps->abEof[i]) return HandOverLine(ps, i, sizeFill, a_szBuffer, a_u32Size, a_pu32Read);
    }
    if (ps->pipes.iStdout < 0 || ps->pipes.iStderr < 0) {
      OSLOG(OS_LOG_ERROR, "Not set up for standard io...");
      return OS_STS_FAIL;
    }
    char* apcDest[2];
    size_t asizeRoom[2];
    for (int i = 0; i < 2; ++i) {
      // New bytes go behind those held. Neither room is 0 here, since a full half was handed over
      // above; ReadSome would leave out a stream without room.
      apcDest[i] = ps->pszLineBuffer + static_cast<size_t>(i) * ps->u32LineBufferSize + ps->ai32LineBufferFill[i];
      asizeRoom[i] = ps->u32LineBufferSize - static_cast<size_t>(ps->ai32LineBufferFill[i]);
    }
    int iStream = 0;
    size_t sizeRead = 0;
    // The time-out covers the whole line and not each read: a line that arrives in pieces gets
    // only what is left.
    const EOSSTS eossts = ReadSome(ps, apcDest, asizeRoom, &iStream, &sizeRead, RemainingMs(u64Start, a_i32TimeoutMs));
    if (eossts == OS_STS_PROCESSEXITED) {
      // A last line without its end, left by a pipe that is still open.
      for (int i = 0; i < 2; ++i) {
        if (ps->ai32LineBufferFill[i] > 0) {
          return HandOverLine(ps, i, static_cast<size_t>(ps->ai32LineBufferFill[i]), a_szBuffer, a_u32Size, a_pu32Read);
        }
      }
    }
    // On a time-out or cancel the bytes gathered so far stay in the buffer, and the next call goes
    // on from them.
    if (eossts != OS_STS_SUCCESS) return eossts;
    ps->ai32LineBufferFill[iStream] += static_cast<int32_t>(sizeRead);
  }
}

// Ends a Read or ReadLine waiting on another thread. Set while none waits, it ends the next one
// that has to read the pipes, unless a Spawn with pipes clears it first. The child is not touched.
void COsThread::Cancel() {
  COsThreadImpl* p = m_posthreadimpl;
  COSIMPL_OR_RETURN(p, OS_LOG_ERROR, "m_posthreadimpl is null...");
  p->m_spawn.oseventCancel.Set();
}

// Kills the child and waits until it can be reaped; a negative time-out sets no limit. Having no
// child, or one that has already ended, is success.
EOSSTS COsThread::Kill(int32_t a_i32TimeoutMs) {
  COsThreadImpl* p = m_posthreadimpl;
  COSIMPL_OR_RETURN(p, OS_LOG_ERROR, "m_posthreadimpl is null...", OS_STS_SUCCESS);
  CosThreadSpawn* ps = &p->m_spawn;
  if (ps->u64Process == 0 || ChildEnded(ps, 0)) return OS_STS_SUCCESS;
  if (!osp::SpawnKill(&ps->child)) OSLOG(OS_LOG_ERROR, "TerminateProcess failed...%u", osp::GetLastError());
  const EOSSTS eossts = ChildEnded(ps, a_i32TimeoutMs < 0 ? -1 : a_i32TimeoutMs) ? OS_STS_SUCCESS : OS_STS_TIMEOUT;
  // Cleared after a time-out as well, so the object then counts as having no child: WaitProcess
  // succeeds at once and a new Spawn is allowed. The pid and pidfd stay in ps->child, for
  // ForgetChild to try the reap again.
  ps->u64Process = 0;
  return eossts;
}

// Waits for the end and reaps, which is what fills GetExitCode. Output is not drained meanwhile: a
// child blocked on a full pipe does not end until somebody reads it.
EOSSTS COsThread::WaitProcess(int32_t a_i32TimeoutMs) {
  COsThreadImpl* p = m_posthreadimpl;
  COSIMPL_OR_RETURN(p, OS_LOG_ERROR, "m_posthreadimpl is null...", OS_STS_SUCCESS);
  CosThreadSpawn* ps = &p->m_spawn;
  if (ps->u64Process == 0) return OS_STS_SUCCESS;
  return ChildEnded(ps, a_i32TimeoutMs < 0 ? -1 : a_i32TimeoutMs) ? OS_STS_SUCCESS : OS_STS_TIMEOUT;
}

// Asking also reaps: the first call after the child's end stores the exit code and clears the
// handle.
bool COsThread::IsProcessAlive() {
  COsThreadImpl* p = m_posthreadimpl;
  COSIMPL_OR_RETURN(p, OS_LOG_ERROR, "m_posthreadimpl is null...", false);
  CosThreadSpawn* ps = &p->m_spawn;
  return ps->u64Process != 0 && !ChildEnded(ps, 0);
}

// Gives the pidfd as a number, or 0 once the child has ended. The object keeps the descriptor, so
// the number is of use only while this child is held.
uint64_t COsThread::GetProcess() {
  COsThreadImpl* p = m_posthreadimpl;
  COSIMPL_OR_RETURN(p, OS_LOG_ERROR, "m_posthreadimpl is null...", 0);
  CosThreadSpawn* ps = &p->m_spawn;
  if (ps->u64Process == 0 || ChildEnded(ps, 0)) return 0;
  return ps->u64Process;
}

// Holds the child's code only after a call that found it ended, such as WaitProcess or
// IsProcessAlive. Until then it is the 0 set by Spawn, so a 0 alone does not prove that the child
// succeeded.
uint32_t COsThread::GetExitCode() {
  COsThreadImpl* p = m_posthreadimpl;
  COSIMPL_OR_RETURN(p, OS_LOG_ERROR, "m_posthreadimpl is null...", 0);
  return p->m_spawn.u32ExitCode;
}

// Null in every case, as children have no window here.
void* COsThread::GetHwnd() {
  COSIMPL_OR_RETURN(m_posthreadimpl, OS_LOG_ERROR, "m_posthreadimpl is null...", nullptr);
  OSTRACE(OS_LOG_TRACE, ">>> COsThread::GetHwnd()");
  return nullptr;
}

EOSSTS COsThread::SetModal(bool a_bModal) {
  COSIMPL_OR_RETURN(m_posthreadimpl, OS_LOG_ERROR, "m_posthreadimpl is null...", OS_STS_SUCCESS);
  OSTRACE(OS_LOG_TRACE, ">>> COsThread::SetModal(%llu,%d) there are no windows here",
          static_cast<unsigned long long>(OsGetCurrentThreadId()), a_bModal ? 1 : 0);
  return OS_STS_SUCCESS;
}
