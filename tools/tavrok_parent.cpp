// A small parent for the host: listens on loopback, starts the host with
// its command line, sends each task file, prints each reply, and reports
// how the host ended.
//
//   tavrok_parent <host> <driver.so> <entry> <task file>...
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "loopback.h"

// Drives one host process through a strict send-then-wait exchange over a single TCP connection.
// The listening socket exists before the host is spawned, because its port number goes on the
// host's command line. The first task that fails ends the exchange, but the host is still waited
// for and its exit status counts towards the result.
extern char** environ;

namespace {

// A reply is a task envelope ending in "</task>", or "<>".
bool ReplyComplete(const std::string& a_str) {
  // Searches all the text gathered so far, so a closing tag split across two reads is still found.
  return a_str == "<>" || a_str.find("</task>") != std::string::npos;
}

// The timeout restarts with each wait for data, so a reply arriving in pieces may take longer in
// total. A timeout, an error or a closed connection returns false, and a_str may then hold a
// partial reply.
bool ReadReply(int a_fd, std::string& a_str, int a_iTimeoutMs) {
  a_str.clear();
  char buf[65536];
  while (!ReplyComplete(a_str)) {
    pollfd pfd{a_fd, POLLIN, 0};
    const int r = poll(&pfd, 1, a_iTimeoutMs);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    const ssize_t n = recv(a_fd, buf, sizeof(buf), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    a_str.append(buf, static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: %s <host> <driver.so> <entry> <task file>...\n", argv[0]);
    return 2;
  }
  // Writing to a connection the host has closed then returns an error instead of killing this
  // process.
  signal(SIGPIPE, SIG_IGN);

  uint16_t u16Port = 0;
  const int lfd = loopback::Listen(&u16Port);
  if (lfd < 0) {
    perror("listen");
    return 1;
  }

  std::vector<std::string> args = {argv[1],
                                   std::string("dll:") + argv[2],
                                   std::string("entry:") + argv[3],
                                   "addr:127.0.0.1",
                                   "port:" + std::to_string(u16Port)};
  char pid[32];
  // Hexadecimal without a prefix: process 4660 is passed as "pid:1234".
  snprintf(pid, sizeof(pid), "pid:%x", static_cast<unsigned>(getpid()));
  args.emplace_back(pid);
  // These pointers refer into the strings of args, so args must stay unchanged until the spawn.
  std::vector<char*> av;
  for (auto& a : args) av.push_back(a.data());
  av.push_back(nullptr);

  pid_t child = 0;
  if (posix_spawn(&child, argv[1], nullptr, nullptr, av.data(), environ) != 0) {
    perror("posix_spawn");
    return 1;
  }
  printf("parent: started %s (pid %d) on port %u\n", argv[1], static_cast<int>(child), u16Port);

  const int cfd = loopback::Accept(lfd, 20000);
  int rc = 0;
  if (cfd < 0) {
    fprintf(stderr, "parent: the host did not connect\n");
    rc = 1;
  }
  for (int i = 4; cfd >= 0 && i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string task = ss.str();
    printf("parent: >>> %s (%zu bytes)\n", argv[i], task.size());
    std::string reply;
    if (!in || !loopback::SendAll(cfd, task.data(), task.size()) || !ReadReply(cfd, reply, 20000)) {
      fprintf(stderr, "parent: no reply to %s\n", argv[i]);
      rc = 1;
      break;
    }
    printf("parent: <<< %s\n", reply.c_str());
  }
  // Closed before the wait, so a host blocked reading the connection sees it end; waitpid has no
  // timeout.
  if (cfd >= 0) close(cfd);
  close(lfd);

  int status = 0;
  waitpid(child, &status, 0);
  if (WIFEXITED(status)) {
    printf("parent: host exited with %d\n", WEXITSTATUS(status));
    if (WEXITSTATUS(status) != 0) rc = 1;
  } else {
    printf("parent: host ended by signal %d\n", WTERMSIG(status));
    rc = 1;
  }
  return rc;
}
