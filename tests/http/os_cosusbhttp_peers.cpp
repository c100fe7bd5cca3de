// Peers of the event channel tests.
#include <unistd.h>

#include <cstdio>

#include "peer_process.h"

// Stands for the set-up wizard while it runs: the program file's name is
// what tells. It holds until its input closes.
OS_TEST_PEER(wizard_hold) {
  std::printf("ready\n");
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {}
  return 0;
}
