/*
 * Lets one test binary act as its own helper processes. PeerRegistration objects fill a map from
 * names to functions, and RunPeerIfAsked, called with main's arguments, runs the one named by the
 * flag or the environment variable. PeerProcess starts such a copy over two pipes and owns its pid
 * until it is reaped; ThreadPeer does the same through the library's Spawn, with a time limit on
 * its waits.
 */
#include "peer_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include <gtest/gtest.h>

extern char** environ;

namespace ostest {

namespace {

constexpr char kPeerFlag[] = "--peer=";
// Matches the seven asz slots written out one by one in ThreadPeer::Start's Spawn call; change
// both together.
constexpr size_t kThreadPeerArgs = 7;

// Filled by static initialisers, read in main: a function-local static is
// made before the first registration uses it.
std::map<std::string, PeerMain>& Peers() {
  static std::map<std::string, PeerMain> s_mapPeers;
  return s_mapPeers;
}

}  // namespace

PeerRegistration::PeerRegistration(const char* a_szName, PeerMain a_pfnMain) {
  // emplace leaves an existing entry alone and answers false, so a second peer of the same name
  // aborts instead of being silently ignored.
  if (!Peers().emplace(a_szName, a_pfnMain).second) {
    std::fprintf(stderr, "peer \"%s\" is defined twice\n", a_szName);
    std::abort();
  }
}

bool RunPeerIfAsked(int argc, char** argv, int* a_piExitCode) {
  if (argc < 2 || std::strncmp(argv[1], kPeerFlag, sizeof(kPeerFlag) - 1) != 0) {
    // A copy started by the library itself, with arguments it chose.
    const char* szName = std::getenv(kPeerVariable);
    if (szName == nullptr || szName[0] == '\0') return false;
    // Copied before unsetenv, which may invalidate getenv's pointer. The variable is cleared so
    // that processes this peer starts do not turn into peers as well.
    const std::string strName = szName;
    ::unsetenv(kPeerVariable);
    const auto it = Peers().find(strName);
    *a_piExitCode = it == Peers().end() ? 127 : it->second(argc, argv);
    return true;
  }
  // szName points into argv[1], so the lookup comes before that slot is overwritten. From {prog,
  // "--peer=x", "a"} with argc 3 the peer gets {prog, "a"} with argc 2.
  const char* szName = argv[1] + sizeof(kPeerFlag) - 1;
  const auto it = Peers().find(szName);
  if (it == Peers().end()) {
    std::fprintf(stderr, "%s: no peer \"%s\"\n", argv[0], szName);
    *a_piExitCode = 127;
    return true;
  }
  // The peer sees the program and its own arguments only.
  argv[1] = argv[0];
  *a_piExitCode = it->second(argc - 1, argv + 1);
  return true;
}

const char* TestProgram() {
  static const std::string s_strPath = [] {
    char szPath[4096];
    // readlink adds no terminating NUL, so the string is built from the returned length.
    const ssize_t ssize = ::readlink("/proc/self/exe", szPath, sizeof(szPath) - 1);
    return ssize > 0 ? std::string(szPath, static_cast<size_t>(ssize)) : std::string("/proc/self/exe");
  }();
  return s_strPath.c_str();
}

std::string PeerFlag(const char* a_szPeer) { return kPeerFlag + std::string(a_szPeer); }

// ---------------------------------------------------------------- PeerProcess

PeerProcess::~PeerProcess() {
  CloseStdin();
  if (iStdout >= 0) ::close(iStdout);
  // pid is positive only while the child is unreaped, so the kill cannot hit a process that has
  // since taken the number.
  if (pid > 0) {
    ::kill(pid, SIGKILL);
    Reap();
  }
}

bool PeerProcess::Start(const char* a_szPeer, const std::vector<std::string>& a_args) {
  return StartWrapped({}, a_szPeer, a_args);
}

bool PeerProcess::StartWrapped(const std::vector<std::string>& a_wrapper, const char* a_szPeer,
                               const std::vector<std::string>& a_args, const char* a_szProgram) {
  int aiIn[2], aiOut[2];
  // Close-on-exec keeps the parent's ends out of this and other children. A child holding the
  // write end of its own input would never see it end; the dup2 copies on 0 and 1 stay open.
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
  std::vector<std::string> args = a_wrapper;
  args.push_back(a_szProgram != nullptr ? a_szProgram : TestProgram());
  args.push_back(PeerFlag(a_szPeer));
  args.insert(args.end(), a_args.begin(), a_args.end());
  std::vector<char*> argv;
  // Pointers are taken only when args is complete, since a growing vector moves its strings.
  for (std::string& str : args) argv.push_back(str.data());
  argv.push_back(nullptr);
  // The running image itself, whatever became of its file; a wrapper is
  // started by its path and runs the program's file.
  const char* szPath = a_wrapper.empty() ? "/proc/self/exe" : a_wrapper[0].c_str();
  const int iRc = ::posix_spawn(&pid, szPath, &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(aiIn[0]);
  ::close(aiOut[1]);
  // With the child's ends closed in this process, ReadLine meets end of file once the child is
  // gone. After a failed spawn these two ends are still kept, for the destructor to close.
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
  // One byte at a time, so nothing past the newline is taken from the pipe. An empty result means
  // a blank line or the end of the output.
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
  // WNOWAIT leaves the ended child as a zombie: its pid stays taken and Reap can still collect the
  // status.
  while (::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOWAIT) != 0 && errno == EINTR) {}
}

int PeerProcess::Reap() {
  // Answers the raw wait status, for ExitCodeOf to decode; 0 when there is no child left to wait
  // for, -1 when the wait fails.
  if (pid <= 0) return 0;
  int iStatus = 0;
  pid_t pidWaited = -1;
  while ((pidWaited = ::waitpid(pid, &iStatus, 0)) < 0 && errno == EINTR) {}
  pid = -1;
  return pidWaited > 0 ? iStatus : -1;
}

int PeerProcess::End() {
  CloseStdin();
  return Reap();
}

bool PeerProcess::Exited(int* a_piStatus) {
  // An already reaped child counts as exited, but *a_piStatus is then left untouched.
  if (pid <= 0) return true;
  int iStatus = 0;
  if (::waitpid(pid, &iStatus, WNOHANG) != pid) return false;
  pid = -1;
  if (a_piStatus != nullptr) *a_piStatus = iStatus;
  return true;
}

// A child ended by a signal has no exit code and gives -1.
int ExitCodeOf(int a_iStatus) { return WIFEXITED(a_iStatus) ? WEXITSTATUS(a_iStatus) : -1; }

// ---------------------------------------------------------------- ThreadPeer

ThreadPeer::~ThreadPeer() {
  // The peer gets the full wait to end by itself and is killed only when that fails.
  if (m_thread.WaitProcess(m_i32WaitMs) != OS_STS_SUCCESS) m_thread.Kill(m_i32WaitMs);
}

EOSSTS ThreadPeer::Start(const char* a_szPeer, const std::vector<std::string>& a_args, const char* a_szProgram) {
  if (a_args.size() > kThreadPeerArgs) {
    ADD_FAILURE() << "a peer started by Spawn takes at most " << kThreadPeerArgs << " arguments";
    return OS_STS_BADARG;
  }
  const std::string strFlag = PeerFlag(a_szPeer);
  // Unused slots stay null: with two arguments, asz[2] to asz[6] are null.
  const char* asz[kThreadPeerArgs] = {};
  for (size_t i = 0; i < a_args.size(); ++i) asz[i] = a_args[i].c_str();
  const char* szProgram = a_szProgram != nullptr ? a_szProgram : TestProgram();
  return m_thread.Spawn(OS_SPAWNFLAGS_STDIO, szProgram, szProgram, strFlag.c_str(), asz[0], asz[1], asz[2], asz[3],
                        asz[4], asz[5], asz[6], nullptr);
}

std::string ThreadPeer::ReadLine() {
  char szLine[4096] = "";
  uint32_t u32Read = 0;
  EXPECT_EQ(m_thread.ReadLine(szLine, sizeof(szLine), &u32Read, m_i32WaitMs), OS_STS_SUCCESS);
  std::string str(szLine);
  while (!str.empty() && (str.back() == '\n' || str.back() == '\r')) str.pop_back();
  return str;
}

std::string ThreadPeer::ReadAll() {
  std::string strOut;
  char szBuffer[4096];
  for (;;) {
    uint32_t u32Read = 0;
    // Any result but success ends the loop, a timeout included; the wait below then checks that
    // the peer has really ended.
    if (m_thread.Read(szBuffer, sizeof(szBuffer), &u32Read, m_i32WaitMs) != OS_STS_SUCCESS) break;
    strOut.append(szBuffer, u32Read);
  }
  EXPECT_EQ(m_thread.WaitProcess(m_i32WaitMs), OS_STS_SUCCESS);
  return strOut;
}

void ThreadPeer::Kill() { EXPECT_EQ(m_thread.Kill(m_i32WaitMs), OS_STS_SUCCESS); }

uint32_t ThreadPeer::ExitCode() {
  EXPECT_EQ(m_thread.WaitProcess(m_i32WaitMs), OS_STS_SUCCESS);
  return m_thread.GetExitCode();
}

}  // namespace ostest
