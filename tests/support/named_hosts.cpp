/*
 * Lets a test put its own hosts file and resolv.conf in front of the system's resolver.
 * NamedHostsPeer::Start writes both files and starts a peer; the peer's ServeNamedHosts
 * bind-mounts them in a mount namespace and prints "ready". From then on Ask and the peer's loop
 * take turns, one line each way, until the test closes the peer's input. LockPort stands apart:
 * one thread accepts, counts and records connections while the test reads the results.
 */
#include "named_hosts.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace ostest {

namespace {

// The peer's own mount namespace, with the two files over the system's.
int EnterNamespace(const char* a_szHosts, const char* a_szResolv) {
  if (::unshare(CLONE_NEWNS) != 0) {
    // Read before the second unshare: inside a new user namespace the ids show as the overflow id
    // until the maps are written.
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return errno;
    char sz[64];
    // Without privilege, gid_map can be written only after setgroups is denied. For uid 1000 the
    // map text is "0 1000 1": id 0 inside is 1000 outside, for a range of one id.
    WriteFile("/proc/self/setgroups", "deny");
    std::snprintf(sz, sizeof(sz), "0 %u 1", unsigned(uid));
    WriteFile("/proc/self/uid_map", sz);
    std::snprintf(sz, sizeof(sz), "0 %u 1", unsigned(gid));
    WriteFile("/proc/self/gid_map", sz);
  }
  // Private first, so that the bind mounts below do not spread back into the system's mount tree.
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return errno;
  if (::mount(a_szHosts, "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) return errno;
  if (::mount(a_szResolv, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) return errno;
  return 0;
}

}  // namespace

int ServeNamedHosts(int argc, char** argv, const std::function<std::string(const std::string&)>& a_fnAnswer) {
  if (argc < 3) return 2;
  const int iErr = EnterNamespace(argv[1], argv[2]);
  if (iErr != 0) {
    std::printf("no namespace: %s\n", std::strerror(iErr));
    std::fflush(stdout);
    return kNoNamespace;
  }
  std::printf("ready\n");
  // Standard output is fully buffered on a pipe; unflushed, the test would block in ReadLine while
  // this side waits for input.
  std::fflush(stdout);
  std::string strLine;
  // A request is answered at its newline, so text without one when the input ends is dropped.
  for (int c = std::getchar(); c != EOF; c = std::getchar()) {
    if (c != '\n') {
      strLine += char(c);
      continue;
    }
    const std::string strAnswer = a_fnAnswer(strLine);
    if (strAnswer.empty()) break;
    std::printf("%s\n", strAnswer.c_str());
    std::fflush(stdout);
    strLine.clear();
  }
  return 0;
}

NamedHostsPeer::~NamedHostsPeer() {
  // End closes the peer's input, which ends its loop with exit code 0. A Start that missed "ready"
  // has already reaped the peer and left pid at -1, so kNoNamespace is not checked here.
  if (m_peer.pid > 0) {
    EXPECT_EQ(ExitCodeOf(m_peer.End()), 0);
  }
}

bool NamedHostsPeer::Start(const char* a_szPeer, const std::string& a_strHosts, const std::string& a_strResolv,
                           std::string* a_pstrWhy, const std::vector<std::string>& a_args) {
  WriteFile(m_dir.File("hosts"), a_strHosts);
  WriteFile(m_dir.File("resolv.conf"), a_strResolv);
  std::vector<std::string> args = {m_dir.File("hosts"), m_dir.File("resolv.conf")};
  args.insert(args.end(), a_args.begin(), a_args.end());
  if (!m_peer.Start(a_szPeer, args)) {
    *a_pstrWhy = "the peer did not start";
    return false;
  }
  const std::string str = m_peer.ReadLine();
  if (str != "ready") {
    m_peer.End();
    *a_pstrWhy = "no mount namespace for the test's own /etc/hosts: " + str;
    return false;
  }
  return true;
}

std::string NamedHostsPeer::Ask(const std::string& a_strRequest) {
  EXPECT_TRUE(m_peer.WriteLine(a_strRequest));
  return m_peer.ReadLine();
}

std::string ResolvConf(const std::string& a_strSearch) {
  return "nameserver 127.0.0.1\noptions timeout:1 attempts:1\nsearch " + a_strSearch + "\n";
}

std::string LineEscape(const std::string& a_str) {
  std::string str;
  for (char c : a_str) {
    // Doubling the backslash keeps a literal backslash and "n" apart from a line feed: the first
    // becomes "\\n", the second "\n".
    if (c == '\r')
      str += "\\r";
    else if (c == '\n')
      str += "\\n";
    else if (c == '\\')
      str += "\\\\";
    else
      str += c;
  }
  return str;
}

std::string LineUnescape(const std::string& a_str) {
  std::string str;
  for (size_t i = 0; i < a_str.size(); ++i) {
    // A lone backslash at the very end escapes nothing and is kept.
    if (a_str[i] != '\\' || i + 1 == a_str.size()) {
      str += a_str[i];
      continue;
    }
    const char c = a_str[++i];
    str += c == 'r' ? '\r' : c == 'n' ? '\n' : c;
  }
  return str;
}

LockPort::LockPort(Mode a_mode, const char* a_szAddress, uint16_t a_u16Port) : m_mode(a_mode) {
  m_iListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int iOn = 1;
  ::setsockopt(m_iListen, SOL_SOCKET, SO_REUSEADDR, &iOn, sizeof(iOn));
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(a_u16Port);
  ::inet_pton(AF_INET, a_szAddress, &sin.sin_addr);
  m_bOk = ::bind(m_iListen, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) == 0 && ::listen(m_iListen, 8) == 0;
  // For port 0 the kernel picks a free port at bind; reading the address back gives its number.
  socklen_t len = sizeof(sin);
  ::getsockname(m_iListen, reinterpret_cast<sockaddr*>(&sin), &len);
  m_u16Port = ntohs(sin.sin_port);
  if (m_bOk) m_thread = std::thread([this] { Run(); });
}

LockPort::~LockPort() {
  ::shutdown(m_iListen, SHUT_RDWR);
  // The shutdown makes a blocked accept4 fail, which ends Run. The descriptor is closed only after
  // the join, so the thread cannot meet its number reused.
  if (m_thread.joinable()) m_thread.join();
  ::close(m_iListen);
}

int LockPort::Connections() const {
  auto Pending = [this] {
    pollfd pfd{m_iListen, POLLIN, 0};
    return ::poll(&pfd, 1, 0) > 0;
  };
  // Nothing waiting twice, 10 ms apart: the accept thread has counted what
  // it took off the backlog.
  for (int i = 0; i < 200; ++i) {
    // 200 rounds of about 10 ms bound the wait near two seconds; then the count is returned as it
    // stands.
    if (!Pending()) {
      ::usleep(10000);
      if (!Pending()) break;
    } else {
      ::usleep(10000);
    }
  }
  return m_iConnections;
}

std::string LockPort::Received() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_strReceived;
}

void LockPort::Run() {
  for (;;) {
    const int i = ::accept4(m_iListen, nullptr, nullptr, SOCK_CLOEXEC);
    if (i < 0) return;
    m_iConnections++;
    if (m_mode != Mode::Close) {
      // Connections are served one at a time, so a silent client holds up the next one, and the
      // destructor's join, for two seconds at most.
      timeval tv{2, 0};
      ::setsockopt(i, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
      char ach[64];
      const ssize_t n = ::recv(i, ach, sizeof(ach), 0);
      if (n > 0) {
        {
          // Recorded before the reply goes out: a client that has its echo finds its bytes in
          // Received.
          std::lock_guard<std::mutex> lock(m_mutex);
          m_strReceived.append(ach, static_cast<size_t>(n));
        }
        if (m_mode == Mode::Echo) ::send(i, ach, static_cast<size_t>(n), MSG_NOSIGNAL);
        if (m_mode == Mode::Other) ::send(i, "pong", 5, MSG_NOSIGNAL);
      }
    }
    ::close(i);
  }
}

}  // namespace ostest
