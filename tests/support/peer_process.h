// Second processes for the cross-process tests. A peer is a procedure of the
// test program itself: the program re-runs itself with "--peer=<name>" as its
// first argument, and main runs that peer in place of the tests.
//
// Adding a peer: write it in the test's own file, or in a
// tests/<group>/<unit>_peers.cpp listed beside the test in tests/CMakeLists.txt
// (os_test(... PEERS <file>); a file that two programs need goes to both),
// under a name unique in the program, as
//
//   OS_TEST_PEER(name) {
//     // argv[0] is the program, argv[1] the peer's first argument
//     return 0;  // the process's exit code
//   }
//
// and start it from a test with ostest::PeerProcess (plain posix_spawn, pipes
// to its standard input and output), or with ostest::ThreadPeer where the test
// is about what the library does with its own children (COsThread::Spawn and
// what watches the child). A peer runs before GoogleTest is set up and before
// main ignores SIGPIPE, as a program of its own would; it may exit, block until
// it is killed or call std::exit at any point. Peers of one program share the
// program's globals, so a peer that needs other defaults sets them itself.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "os_cossts.h"
#include "os_costhread.h"

namespace ostest {

using PeerMain = int (*)(int argc, char** argv);

// Made by OS_TEST_PEER at static initialisation.
struct PeerRegistration {
  PeerRegistration(const char* a_szName, PeerMain a_pfnMain);
};

#define OS_TEST_PEER(name)                                                                \
  static int OsTestPeer_##name([[maybe_unused]] int argc, [[maybe_unused]] char** argv);  \
  static const ::ostest::PeerRegistration s_ostestpeer_##name(#name, &OsTestPeer_##name); \
  static int OsTestPeer_##name([[maybe_unused]] int argc, [[maybe_unused]] char** argv)

// A program that the library starts with arguments of its own choosing (a
// copy of the test program standing in for another program) runs the peer
// this variable names, with those arguments, when argv[1] names none.
inline constexpr char kPeerVariable[] = "OSTEST_PEER";

// When argv[1] (or kPeerVariable) names a peer, runs it and answers true
// with its exit code.
bool RunPeerIfAsked(int argc, char** argv, int* a_piExitCode);

// The running test program's file, which every peer of it is started from.
const char* TestProgram();
// The first argument that makes the program run the named peer.
std::string PeerFlag(const char* a_szPeer);

class PeerProcess {
 public:
  PeerProcess() = default;
  // A peer still running is killed.
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  // Runs the named peer of this program with the arguments.
  bool Start(const char* a_szPeer, const std::vector<std::string>& a_args);
  // The same through a wrapper command (its first item an absolute path),
  // e.g. {"/usr/sbin/ip", "netns", "exec", "ns"}; the pid is the wrapper's,
  // which becomes the peer when the wrapper execs it.
  // a_szProgram: a copy of this program to run instead (see
  // ProgramOthersMayRun in other_user.h).
  bool StartWrapped(const std::vector<std::string>& a_wrapper, const char* a_szPeer,
                    const std::vector<std::string>& a_args, const char* a_szProgram = nullptr);
  // One line to the peer; false when it is gone.
  bool WriteLine(const std::string& a_strLine);
  // One line from the peer, without its line feed; "" when it is gone.
  std::string ReadLine();
  void CloseStdin();
  // Until the peer has ended, leaving it unreaped so a pidfd still tells of it.
  void AwaitEndUnreaped();
  // Waits for the peer and answers the raw wait status (0 when none runs, -1,
  // which is no exit, when the wait failed).
  int Reap();
  // Closes its standard input, which lets a holding peer end, then reaps it.
  int End();
  // Without waiting: whether it has ended (and is reaped); the status then.
  bool Exited(int* a_piStatus);

  pid_t pid = -1;
  int iStdin = -1;
  int iStdout = -1;
};

// The exit code in a wait status, -1 when a signal ended the process.
int ExitCodeOf(int a_iStatus);

// A peer started by the library's own COsThread::Spawn with its standard
// streams over pipes. Every wait is bounded by the time given, and one that
// runs out fails the test.
class ThreadPeer {
 public:
  explicit ThreadPeer(int32_t a_i32WaitMs = 60000) : m_i32WaitMs(a_i32WaitMs) {}
  // A peer still running is given the time to end, then killed.
  ~ThreadPeer();
  ThreadPeer(const ThreadPeer&) = delete;
  ThreadPeer& operator=(const ThreadPeer&) = delete;

  // Runs the named peer with at most 7 arguments, none of them empty, from
  // a_szProgram (a copy of this program) or else this program.
  EOSSTS Start(const char* a_szPeer, const std::vector<std::string>& a_args, const char* a_szProgram = nullptr);
  // One line of its output, without the line end.
  std::string ReadLine();
  // Everything it writes until it ends; then waits for its exit.
  std::string ReadAll();
  void Kill();
  uint32_t ExitCode();
  COsThread* Thread() { return &m_thread; }

 private:
  int32_t m_i32WaitMs;
  COsThread m_thread;
};

}  // namespace ostest
