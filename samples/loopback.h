// The parent's side of a loopback connection to the host, shared by the
// sample parent, the host's end-to-end tests and its benchmark.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace loopback {

// A listening socket on 127.0.0.1 and a free port; -1 on failure.
inline int Listen(uint16_t* a_pu16Port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(sa);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || listen(fd, 1) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    close(fd);
    return -1;
  }
  *a_pu16Port = ntohs(sa.sin_port);
  return fd;
}

// The one connection, or -1 when none came in time.
inline int Accept(int a_iListen, int a_iTimeoutMs) {
  pollfd pfd{a_iListen, POLLIN, 0};
  if (poll(&pfd, 1, a_iTimeoutMs) != 1) return -1;
  return accept4(a_iListen, nullptr, nullptr, SOCK_CLOEXEC);
}

// Sends everything; a peer that went away is a failure, never a signal.
inline bool SendAll(int a_fd, const char* a_p, size_t a_n) {
  while (a_n > 0) {
    const ssize_t n = send(a_fd, a_p, a_n, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    a_p += n;
    a_n -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace loopback
