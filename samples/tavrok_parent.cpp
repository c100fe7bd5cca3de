// A small parent for the host: makes the end the host connects to (loopback
// TCP, or shared memory with --shm), starts the host with its command line,
// sends each task file, prints each reply, and reports how the host ended.
//
//   tavrok_parent [--shm] <host> <driver.so> <entry> <task file>...
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "host_link.h"
#include "os_cosservices.h"

namespace {

// A reply is a task envelope ending in "</task>", or "<>".
bool ReadReply(HostLink& a_link, std::string& a_str) {
  a_str.clear();
  while (a_str != "<>" && a_str.find("</task>") == std::string::npos) {
    if (!a_link.Receive(&a_str, 20000)) return false;
  }
  return true;
}

int Relay(HostLink& a_link, int argc, char** argv, int a_iFirst) {
  if (!a_link.Listen()) {
    fprintf(stderr, "parent: cannot make the end the host connects to\n");
    return 1;
  }
  const pid_t child = a_link.SpawnHost(argv[a_iFirst], argv[a_iFirst + 1], argv[a_iFirst + 2], getpid());
  if (child < 0) {
    perror("posix_spawn");
    return 1;
  }
  printf("parent: started %s (pid %d) on %s %s\n", argv[a_iFirst], static_cast<int>(child), a_link.Address().c_str(),
         a_link.Port().c_str());

  int rc = 0;
  const bool bConnected = a_link.Accept(20000);
  if (!bConnected) {
    fprintf(stderr, "parent: the host did not connect\n");
    rc = 1;
  }
  for (int i = a_iFirst + 3; bConnected && i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string task = ss.str();
    printf("parent: >>> %s (%zu bytes)\n", argv[i], task.size());
    std::string reply;
    if (!in || !a_link.Send(task) || !ReadReply(a_link, reply)) {
      fprintf(stderr, "parent: no reply to %s\n", argv[i]);
      rc = 1;
      break;
    }
    printf("parent: <<< %s\n", reply.c_str());
  }
  a_link.Close();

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

}  // namespace

int main(int argc, char** argv) {
  const bool bShm = argc > 1 && strcmp(argv[1], "--shm") == 0;
  const int iFirst = bShm ? 2 : 1;
  if (argc < iFirst + 3) {
    fprintf(stderr, "usage: %s [--shm] <host> <driver.so> <entry> <task file>...\n", argv[0]);
    return 2;
  }
  // The library's configuration names the folder of the shared-memory rings.
  OsServicesStart(nullptr);
  int rc;
  {
    HostLink link(bShm ? HostLink::kSharedMemory : HostLink::kTcp);
    rc = Relay(link, argc, argv, iFirst);
  }
  OsServicesStop();
  return rc;
}
