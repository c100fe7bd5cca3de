// Names that the system's resolver answers from a test's own /etc/hosts and
// resolv.conf search list. The files are bind-mounted over the system's in
// a mount namespace of a peer's own (a user namespace too where needed), so
// the test asks the peer, one request a line, and reads one answer a line.
// Scanners' lock ports for those names are LockPort listeners on loopback
// addresses of their own.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "peer_process.h"
#include "test_files.h"

namespace ostest {

// The exit code of a peer that could not have a namespace of its own.
inline constexpr int kNoNamespace = 77;

// Peer side: argv[1] and argv[2] are the hosts and resolv.conf files. Enters
// the namespace, says "ready", then answers each line of standard input
// with the one line a_fnAnswer gives, until the input ends or the answer is
// empty. Answers the peer's exit code.
int ServeNamedHosts(int argc, char** argv, const std::function<std::string(const std::string&)>& a_fnAnswer);

// Test side: starts the peer with the two files (and more arguments), which
// it writes into a folder of its own. Start answers false with the reason
// when the machine gives no namespace (the test then skips) or the peer did
// not start.
class NamedHostsPeer {
 public:
  NamedHostsPeer() = default;
  // The peer must have ended well.
  ~NamedHostsPeer();
  NamedHostsPeer(const NamedHostsPeer&) = delete;
  NamedHostsPeer& operator=(const NamedHostsPeer&) = delete;

  bool Start(const char* a_szPeer, const std::string& a_strHosts, const std::string& a_strResolv,
             std::string* a_pstrWhy, const std::vector<std::string>& a_args = {});
  // One request and its answer.
  std::string Ask(const std::string& a_strRequest);

 private:
  TempDir m_dir;
  PeerProcess m_peer;
};

// A resolv.conf whose names not in the hosts file fail at once (nothing
// answers on 127.0.0.1:53), searching the suffixes given.
std::string ResolvConf(const std::string& a_strSearch);

// Multi-line texts carried on one line: CR, LF and "\" as "\r", "\n", "\\".
std::string LineEscape(const std::string& a_str);
std::string LineUnescape(const std::string& a_str);

// A scanner's lock port on loopback: it accepts every connection and then
// echoes what comes, closes at once, or answers with other text.
class LockPort {
 public:
  enum class Mode { Echo, Close, Other };
  explicit LockPort(Mode a_mode, const char* a_szAddress = "127.0.0.1", uint16_t a_u16Port = 0);
  ~LockPort();
  LockPort(const LockPort&) = delete;
  LockPort& operator=(const LockPort&) = delete;
  bool Ok() const { return m_bOk; }
  uint16_t Port() const { return m_u16Port; }
  std::string PortText() const { return std::to_string(m_u16Port); }
  // The connections accepted so far, once none is left waiting in the
  // backlog: a client's connect can return before this side accepts.
  int Connections() const;
  std::string Received();

 private:
  void Run();

  Mode m_mode;
  int m_iListen = -1;
  bool m_bOk = false;
  uint16_t m_u16Port = 0;
  std::atomic<int> m_iConnections{0};
  std::mutex m_mutex;
  std::string m_strReceived;
  std::thread m_thread;
};

}  // namespace ostest
