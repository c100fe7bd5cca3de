// Runs the file_peer program as a child with pipes to its standard streams.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <initializer_list>
#include <string>
#include <vector>

// Spawns a child process with its standard input and output on pipes, so a test can read its
// lines, poll it or wait for its exit code. Start() comes first and fills the pid and both pipe
// ends, which the destructor closes. A pid above 0 marks a child still to be reaped; Finish(),
// Exited() and the destructor rely on that.
extern char** environ;

namespace ostest {

struct FilePeer {
  pid_t pid = -1;
  int iStdin = -1;
  int iStdout = -1;

  bool Start(std::initializer_list<std::string> a_args) {
    int aiIn[2], aiOut[2];
    // O_CLOEXEC keeps the child from inheriting the parent's pipe ends; with its own copy of the
    // stdin write end it would never see end of file. The dup2 copies on 0 and 1 stay open.
    if (::pipe2(aiIn, O_CLOEXEC) != 0 || ::pipe2(aiOut, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, aiIn[0], 0);
    posix_spawn_file_actions_adddup2(&fa, aiOut[1], 1);
    std::vector<std::string> args(a_args);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(FILE_PEER_PATH));
    for (std::string& str : args) argv.push_back(str.data());
    argv.push_back(nullptr);
    const int iRc = ::posix_spawn(&pid, FILE_PEER_PATH, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(aiIn[0]);
    ::close(aiOut[1]);
    iStdin = aiIn[1];
    iStdout = aiOut[0];
    if (iRc != 0) pid = -1;
    return iRc == 0;
  }
  // Reads single bytes so nothing past the newline is consumed; end of file also ends the line.
  std::string ReadLine() {
    std::string str;
    char c = 0;
    while (::read(iStdout, &c, 1) == 1 && c != '\n') str += c;
    return str;
  }
  // Lets a holding peer end, and answers its exit code (-1 when killed).
  int Finish() {
    // Must precede waitpid: a peer waiting for end of input would otherwise never exit.
    if (iStdin >= 0) ::close(iStdin);
    iStdin = -1;
    int iStatus = 0;
    if (pid > 0) ::waitpid(pid, &iStatus, 0);
    pid = -1;
    return WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : -1;
  }
  bool Exited() {
    int iStatus = 0;
    if (pid <= 0) return true;
    if (::waitpid(pid, &iStatus, WNOHANG) == pid) {
      // Already reaped, so the destructor must not signal this pid, which the system may reuse.
      pid = -1;
      m_iExit = WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : -1;
      return true;
    }
    return false;
  }
  int ExitCode() const { return m_iExit; }
  ~FilePeer() {
    if (iStdin >= 0) ::close(iStdin);
    if (iStdout >= 0) ::close(iStdout);
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

 private:
  // Set by Exited() alone; Finish() returns its code directly.
  int m_iExit = -1;
};

// One try by another process: the status it got.
inline int PeerTryLock(const std::string& a_strPath, uint32_t a_u32Offset, uint32_t a_u32Length) {
  FilePeer peer;
  if (!peer.Start({"trylock", a_strPath, std::to_string(a_u32Offset), std::to_string(a_u32Length)})) return -1;
  return peer.Finish();
}

}  // namespace ostest
