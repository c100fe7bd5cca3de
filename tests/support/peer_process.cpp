#include "peer_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace ostest {

PeerProcess::~PeerProcess() {
  CloseStdin();
  if (iStdout >= 0) ::close(iStdout);
  if (pid > 0) {
    ::kill(pid, SIGKILL);
    Reap();
  }
}

bool PeerProcess::Start(const char* a_szProgram, const std::vector<std::string>& a_args) {
  int aiIn[2], aiOut[2];
  if (::pipe2(aiIn, O_CLOEXEC) != 0) return false;
  if (::pipe2(aiOut, O_CLOEXEC) != 0) {
    ::close(aiIn[0]);
    ::close(aiIn[1]);
    return false;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, aiIn[0], 0);
  posix_spawn_file_actions_adddup2(&fa, aiOut[1], 1);
  std::vector<std::string> args(a_args);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(a_szProgram));
  for (std::string& str : args) argv.push_back(str.data());
  argv.push_back(nullptr);
  const int iRc = ::posix_spawn(&pid, a_szProgram, &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(aiIn[0]);
  ::close(aiOut[1]);
  iStdin = aiIn[1];
  iStdout = aiOut[0];
  if (iRc != 0) pid = -1;
  return iRc == 0;
}

bool PeerProcess::WriteLine(const std::string& a_strLine) {
  const std::string str = a_strLine + "\n";
  return ::write(iStdin, str.data(), str.size()) == static_cast<ssize_t>(str.size());
}

std::string PeerProcess::ReadLine() {
  std::string str;
  char c = 0;
  while (::read(iStdout, &c, 1) == 1 && c != '\n') str += c;
  return str;
}

void PeerProcess::CloseStdin() {
  if (iStdin >= 0) ::close(iStdin);
  iStdin = -1;
}

void PeerProcess::AwaitEndUnreaped() {
  siginfo_t si;
  while (::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOWAIT) != 0 && errno == EINTR) {}
}

int PeerProcess::Reap() {
  int iStatus = 0;
  if (pid > 0) ::waitpid(pid, &iStatus, 0);
  pid = -1;
  return iStatus;
}

int PeerProcess::End() {
  CloseStdin();
  return Reap();
}

bool PeerProcess::Exited(int* a_piStatus) {
  if (pid <= 0) return true;
  int iStatus = 0;
  if (::waitpid(pid, &iStatus, WNOHANG) != pid) return false;
  pid = -1;
  if (a_piStatus != nullptr) *a_piStatus = iStatus;
  return true;
}

int ExitCodeOf(int a_iStatus) { return WIFEXITED(a_iStatus) ? WEXITSTATUS(a_iStatus) : -1; }

}  // namespace ostest
