// The second process of the synchronisation tests (peer "sync").
//   event-set NAME   open the named event, set it; exit 0 when done
//   mutex-hold NAME  create and own the named mutex, print "ready", then
//                    wait to be killed
//   event-hold NAME  create the named event, print "ready", then wait to be
//                    killed
//   wait-stdin       exit when standard input reaches its end
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "os_cosmem.h"
#include "os_cossync.h"
#include "peer_process.h"

OS_TEST_PEER(sync) {
  // The sync object allocates through the memory manager.
  COsMem osmem(OS_MEMMETHOD_MALLOC, true);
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
