// The parent's end of the connection to the host, over loopback TCP or over
// shared memory ("@SHAREDMEMORY"). Shared by the sample parent, the host's
// end-to-end tests and its benchmark. The shared-memory end needs the
// library's configuration (its log folder holds the ring files).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <sys/types.h>

class COsSocket;

class HostLink {
 public:
  enum Transport { kTcp, kSharedMemory };

  explicit HostLink(Transport a_transport);
  ~HostLink();
  HostLink(const HostLink&) = delete;
  HostLink& operator=(const HostLink&) = delete;

  // Makes the end the host connects to; Address and Port then say what to
  // hand the host as "addr:" and "port:".
  bool Listen();
  const std::string& Address() const { return m_address; }
  const std::string& Port() const { return m_port; }
  // Starts the host program with its command line for this end ("dll:",
  // "entry:", "addr:", "port:", "pid:" of the watched parent, then
  // a_extra) and this process's environment plus a_env. The child, or -1.
  pid_t SpawnHost(const std::string& a_host, const std::string& a_dll, const std::string& a_entry, pid_t a_watched,
                  const std::vector<std::string>& a_extra = {}, const std::vector<std::string>& a_env = {}) const;
  // Waits for the host to connect.
  bool Accept(int a_iTimeoutMs);
  // Takes the end away before the host connects: it finds nobody there.
  void Withdraw();

  bool Send(const char* a_p, size_t a_n);
  bool Send(const std::string& a_str) { return Send(a_str.data(), a_str.size()); }
  // Appends what has arrived; false when nothing came in time or the host
  // went away.
  bool Receive(std::string* a_pstr, int a_iTimeoutMs);
  void Close();

  Transport GetTransport() const { return m_transport; }

 private:
  Transport m_transport;
  std::string m_address;
  std::string m_port;
  int m_iListen = -1;
  int m_iConnection = -1;
  COsSocket* m_possocket = nullptr;
  bool m_bConnected = false;
};
