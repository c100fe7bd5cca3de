// A second program run as a child of the test, with pipes to its standard
// input and output, for the cross-process tests.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace ostest {

class PeerProcess {
 public:
  PeerProcess() = default;
  // A peer still running is killed.
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  bool Start(const char* a_szProgram, const std::vector<std::string>& a_args);
  // One line to the peer; false when it is gone.
  bool WriteLine(const std::string& a_strLine);
  // One line from the peer, without its line feed; "" when it is gone.
  std::string ReadLine();
  void CloseStdin();
  // Until the peer has ended, leaving it unreaped so a pidfd still tells of it.
  void AwaitEndUnreaped();
  // Waits for the peer and answers the raw wait status (0 when none runs).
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

}  // namespace ostest
