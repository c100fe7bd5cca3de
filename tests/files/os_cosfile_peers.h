// Runs the "file" peer as a child with pipes to its standard streams.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

#include "peer_process.h"

namespace ostest {

struct FilePeer : PeerProcess {
  bool Start(std::initializer_list<std::string> a_args) { return PeerProcess::Start("file", a_args); }
  // Lets a holding peer end, and answers its exit code (-1 when killed).
  int Finish() { return ExitCodeOf(End()); }
  bool Exited() {
    int iStatus = 0;
    const bool bExited = PeerProcess::Exited(&iStatus);
    if (bExited) m_iExit = ExitCodeOf(iStatus);
    return bExited;
  }
  int ExitCode() const { return m_iExit; }

 private:
  int m_iExit = -1;
};

// One try by another process: the status it got.
inline int PeerTryLock(const std::string& a_strPath, uint32_t a_u32Offset, uint32_t a_u32Length) {
  FilePeer peer;
  if (!peer.Start({"trylock", a_strPath, std::to_string(a_u32Offset), std::to_string(a_u32Length)})) return -1;
  return peer.Finish();
}

}  // namespace ostest
