#include <csignal>

#include <gtest/gtest.h>

#include "peer_process.h"

int main(int argc, char** argv) {
  // A peer is this program re-run: it runs as a program of its own would,
  // without the test machinery.
  int iPeerExit = 0;
  if (ostest::RunPeerIfAsked(argc, argv, &iPeerExit)) return iPeerExit;
  // A closed peer must never kill a test program.
  std::signal(SIGPIPE, SIG_IGN);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
