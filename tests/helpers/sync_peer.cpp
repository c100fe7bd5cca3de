// A second process for the synchronisation tests.
//   sync_peer event-set NAME    open the named event, set it; exit 0 when done
//   sync_peer mutex-hold NAME   create and own the named mutex, print "ready",
//                               then wait to be killed
//   sync_peer event-hold NAME   create the named event, print "ready", then
//                               wait to be killed
//   sync_peer wait-stdin        exit when standard input reaches its end
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "os_cossync.h"

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "event-set") == 0) {
    COsSync ossync;
    if (ossync.EventOpen(argv[2]) != OS_STS_SUCCESS) return 2;
    return ossync.EventSet() == OS_STS_SUCCESS ? 0 : 3;
  }
  if (argc >= 3 && std::strcmp(argv[1], "mutex-hold") == 0) {
    COsSync ossync;
    if (ossync.MutexCreate(argv[2], nullptr) != OS_STS_SUCCESS) return 2;
    if (ossync.MutexWait(OS_SYNC_INFINITE, nullptr, 0) != OS_STS_SUCCESS) return 3;
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) ::pause();
  }
  if (argc >= 3 && std::strcmp(argv[1], "event-hold") == 0) {
    COsSync ossync;
    if (ossync.EventCreate(argv[2], nullptr, 0) != OS_STS_SUCCESS) return 2;
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) ::pause();
  }
  if (argc >= 2 && std::strcmp(argv[1], "wait-stdin") == 0) {
    char ac[64];
    while (::read(0, ac, sizeof(ac)) > 0) {}
    return 0;
  }
  return 1;
}
