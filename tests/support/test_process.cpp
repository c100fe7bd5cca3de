/*
 * Programs are started with posix_spawnp and their ends turned into plain numbers. RunProgram
 * wires the child's streams and environment, waits for its end, and only then reads captured
 * output back. StartReadingFirstLine instead returns while the program may still be running; its
 * pid is then the caller's to reap, which WaitExit does within a time limit.
 */
#include "test_process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "test_files.h"

extern char** environ;

namespace ostest {

namespace {

// The pointers lead into the caller's strings, so a_args must outlive the result. The closing null
// marks the end of the list for exec.
std::vector<char*> Argv(const std::vector<std::string>& a_args) {
  std::vector<char*> vec;
  for (const std::string& str : a_args) vec.push_back(const_cast<char*>(str.c_str()));
  vec.push_back(nullptr);
  return vec;
}

// An unlinked file for captured output, in the run's folder: unlike a pipe,
// it needs no reader while the program runs, nor an end of every writer.
int CaptureFile() {
  const char* sz = std::getenv(kRunRootVariable);
  if (sz == nullptr || *sz == 0) sz = std::getenv("TMPDIR");
  std::string strPath = std::string(sz != nullptr && *sz != 0 ? sz : "/tmp") + "/ostest-out-XXXXXX";
  const int fd = ::mkostemp(strPath.data(), O_CLOEXEC);
  if (fd >= 0) ::unlink(strPath.c_str());
  return fd;
}

// Reads by explicit offset from 0: the child wrote through a duplicate of this descriptor, which
// shares its file position and leaves it behind the output.
std::string ReadAll(int a_fd) {
  std::string str;
  char ach[4096];
  ssize_t ss = 0;
  for (off_t off = 0; (ss = ::pread(a_fd, ach, sizeof(ach), off)) > 0; off += ss) str.append(ach, size_t(ss));
  return str;
}

}  // namespace

int RunProgram(const std::vector<std::string>& a_args, const RunOptions& a_options) {
  if (a_args.empty()) return -1;
  if (a_options.pstrOut != nullptr) a_options.pstrOut->clear();
  const int fdOut = a_options.pstrOut != nullptr ? CaptureFile() : -1;
  if (a_options.pstrOut != nullptr && fdOut < 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, a_options.strInFile.empty() ? "/dev/null" : a_options.strInFile.c_str(),
                                   O_RDONLY, 0);
  if (fdOut >= 0) {
    posix_spawn_file_actions_adddup2(&fa, fdOut, 1);
  } else if (!a_options.strOutFile.empty()) {
    posix_spawn_file_actions_addopen(&fa, 1, a_options.strOutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  }
  if (a_options.err == RunOptions::Err::kDrop) posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // File actions run in the order they were added, so descriptor 1 must already lead to its final
  // place when 2 becomes a copy of it.
  if (a_options.err == RunOptions::Err::kWithOut) posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<char*> vecEnv;
  for (char** ppsz = environ; *ppsz != nullptr; ++ppsz) {
    // The 11 characters include the equals sign, so a variable whose name merely begins with
    // LD_PRELOAD is kept.
    if (!a_options.bNoPreload || std::strncmp(*ppsz, "LD_PRELOAD=", 11) != 0) vecEnv.push_back(*ppsz);
  }
  vecEnv.push_back(nullptr);
  std::vector<char*> vecArgv = Argv(a_args);
  pid_t pid = -1;
  const int iRc = ::posix_spawnp(&pid, vecArgv[0], &fa, nullptr, vecArgv.data(), vecEnv.data());
  posix_spawn_file_actions_destroy(&fa);
  int iExit = -1;
  if (iRc == 0) {
    int iStatus = 0;
    pid_t pidWaited;
    while ((pidWaited = ::waitpid(pid, &iStatus, 0)) < 0 && errno == EINTR) {}
    if (pidWaited == pid) iExit = WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : -2;
  }
  if (fdOut >= 0) {
    *a_options.pstrOut = ReadAll(fdOut);
    ::close(fdOut);
  }
  return iExit;
}

int RunProgram(const std::vector<std::string>& a_args, std::string* a_pstrOut) {
  RunOptions options;
  options.pstrOut = a_pstrOut;
  return RunProgram(a_args, options);
}

RunOptions OutputTo(const std::string& a_strFile) {
  RunOptions options;
  options.strOutFile = a_strFile;
  options.err = RunOptions::Err::kWithOut;
  return options;
}

int WaitExit(pid_t a_pid, int a_iTimeoutMs) {
  // Time is counted in 10 ms sleeps, not by a clock: a timeout of 25 polls at 0, 10, 20 and 30,
  // then kills. With 0 it still polls once, so a process that has already ended gives its real
  // result.
  for (int iWaited = 0;; iWaited += 10) {
    int iStatus = 0;
    if (::waitpid(a_pid, &iStatus, WNOHANG) == a_pid) {
      return WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : -2 - WTERMSIG(iStatus);
    }
    if (iWaited >= a_iTimeoutMs) {
      ::kill(a_pid, SIGKILL);
      ::waitpid(a_pid, &iStatus, 0);
      return -1;
    }
    ::usleep(10000);
  }
}

pid_t StartReadingFirstLine(const std::vector<std::string>& a_args, std::string* a_pstrLine) {
  a_pstrLine->clear();
  int aiPipe[2];
  if (::pipe2(aiPipe, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, aiPipe[1], 1);
  std::vector<char*> vecArgv = Argv(a_args);
  pid_t pid = -1;
  const int iRc = posix_spawnp(&pid, vecArgv[0], &fa, nullptr, vecArgv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(aiPipe[1]);
  if (iRc != 0) {
    ::close(aiPipe[0]);
    return -1;
  }
  // The loop also ends at end of file, when the program closes its output without a line feed;
  // that can be seen only because our own copy of the write end was closed above.
  char ch = 0;
  while (::read(aiPipe[0], &ch, 1) == 1 && ch != '\n') *a_pstrLine += ch;
  ::close(aiPipe[0]);
  return pid;
}

}  // namespace ostest
