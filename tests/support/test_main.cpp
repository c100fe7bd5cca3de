#include <csignal>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  // A closed peer must never kill a test program.
  std::signal(SIGPIPE, SIG_IGN);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
