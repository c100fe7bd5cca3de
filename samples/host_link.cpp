/*
 * Carries bytes between this process and a spawned host over the transport chosen at construction.
 * Listen must come first, since SpawnHost passes on the address and port it stores; Accept then
 * makes the connection that Send and Receive use. TCP keeps separate listening and connection
 * descriptors, while shared memory uses one COsSocket for both roles, so m_bConnected decides
 * whether Withdraw may delete it.
 */
#include "host_link.h"

#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "loopback.h"
#include "os_cossocket.h"

extern char** environ;

HostLink::HostLink(Transport a_transport) : m_transport(a_transport) {}

// Both calls are needed: Close leaves the TCP listening descriptor open, and Withdraw closes it.
// Each resets what it releases, so an earlier call to either does no harm.
HostLink::~HostLink() {
  Close();
  Withdraw();
}

bool HostLink::Listen() {
  if (m_transport == kTcp) {
    uint16_t u16Port = 0;
    m_iListen = loopback::Listen(&u16Port);
    if (m_iListen < 0) return false;
    m_address = "127.0.0.1";
    m_port = std::to_string(u16Port);
    return true;
  }
  m_possocket = new COsSocket();
  if (m_possocket->SocketCreate(nullptr, "0", OS_SOCKETTYPE_SHAREDMEMORYDUPLEX, "tavrok") != OS_STS_SUCCESS)
    return false;
  char szAddress[64] = "";
  char szPort[1100] = "";
  if (m_possocket->GetAddress(szAddress, sizeof(szAddress), szPort, sizeof(szPort)) != OS_STS_SUCCESS) return false;
  m_address = szAddress;
  m_port = szPort;
  return true;
}

pid_t HostLink::SpawnHost(const std::string& a_host, const std::string& a_dll, const std::string& a_entry,
                          pid_t a_watched, const std::vector<std::string>& a_extra,
                          const std::vector<std::string>& a_env) const {
  char szPid[32];
  // The pid goes out in hexadecimal without a prefix: 255 becomes "pid:ff".
  std::snprintf(szPid, sizeof(szPid), "pid:%x", static_cast<unsigned>(a_watched));
  std::vector<std::string> args = {a_host,           "dll:" + a_dll, "entry:" + a_entry, "addr:" + m_address,
                                   "port:" + m_port, szPid};
  args.insert(args.end(), a_extra.begin(), a_extra.end());
  std::vector<char*> argv;
  // Pointers are taken only once args is complete, because a growing vector moves its strings and
  // would leave them dangling.
  for (auto& str : args) argv.push_back(str.data());
  argv.push_back(nullptr);
  std::vector<std::string> env;
  for (char** pp = environ; *pp; ++pp) env.emplace_back(*pp);
  env.insert(env.end(), a_env.begin(), a_env.end());
  std::vector<char*> envp;
  for (auto& str : env) envp.push_back(str.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn returns an error number, not -1, and does not search PATH for a_host.
  if (posix_spawn(&pid, a_host.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  return pid;
}

bool HostLink::Accept(int a_iTimeoutMs) {
  if (m_transport == kTcp) {
    m_iConnection = loopback::Accept(m_iListen, a_iTimeoutMs);
    m_bConnected = m_iConnection >= 0;
    return m_bConnected;
  }
  m_bConnected = m_possocket && m_possocket->Accept(a_iTimeoutMs, nullptr, nullptr) == OS_STS_SUCCESS;
  return m_bConnected;
}

void HostLink::Withdraw() {
  if (m_iListen >= 0) close(m_iListen);
  m_iListen = -1;
  // A connected shared-memory object also carries the data, so it stays until Close.
  if (m_transport == kSharedMemory && !m_bConnected) {
    delete m_possocket;
    m_possocket = nullptr;
  }
}

bool HostLink::Send(const char* a_p, size_t a_n) {
  if (m_transport == kTcp) return loopback::SendAll(m_iConnection, a_p, a_n);
  if (!m_possocket) return false;
  while (a_n > 0) {
    // Write counts in 32 bits, so a piece is at most 1 GiB; 2.5 GiB takes at least three calls.
    const uint32_t u32Chunk = a_n > 0x40000000 ? 0x40000000 : static_cast<uint32_t>(a_n);
    uint32_t u32Written = 0;
    if (m_possocket->Write(a_p, u32Chunk, &u32Written, 20000, nullptr, false) != OS_STS_SUCCESS) return false;
    a_p += u32Written;
    a_n -= u32Written;
  }
  return true;
}

bool HostLink::Receive(std::string* a_pstr, int a_iTimeoutMs) {
  char buf[65536];
  if (m_transport == kTcp) {
    pollfd pfd{m_iConnection, POLLIN, 0};
    int r;
    do r = poll(&pfd, 1, a_iTimeoutMs);
    while (r < 0 && errno == EINTR);
    if (r != 1) return false;
    const ssize_t n = recv(m_iConnection, buf, sizeof(buf), 0);
    // Zero means the host closed its end; it is reported like an error or a timeout.
    if (n <= 0) return false;
    a_pstr->append(buf, static_cast<size_t>(n));
    return true;
  }
  if (!m_possocket) return false;
  uint32_t u32Read = 0;
  if (m_possocket->Read(buf, sizeof(buf), &u32Read, a_iTimeoutMs, 0, nullptr, nullptr, false) != OS_STS_SUCCESS ||
      u32Read == 0)
    return false;
  a_pstr->append(buf, u32Read);
  return true;
}

void HostLink::Close() {
  m_bConnected = false;
  if (m_iConnection >= 0) close(m_iConnection);
  m_iConnection = -1;
  if (m_transport == kSharedMemory && m_possocket) {
    m_possocket->Close(false);
    delete m_possocket;
    m_possocket = nullptr;
  }
}
