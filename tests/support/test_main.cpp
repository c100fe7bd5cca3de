#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "peer_process.h"
#include "test_log.h"

int main(int argc, char** argv) {
  // A peer is this program re-run: it runs as a program of its own would,
  // without the test machinery.
  int iPeerExit = 0;
  if (ostest::RunPeerIfAsked(argc, argv, &iPeerExit)) return iPeerExit;
  // A closed peer must never kill a test program.
  std::signal(SIGPIPE, SIG_IGN);
  // Every temporary folder of the run lies in one folder that goes with the
  // run: a death test's child or a killed peer leaves its own behind.
  std::string strRunRoot;
  if (std::getenv(ostest::kRunRootVariable) == nullptr) {
    const char* szTmp = std::getenv("TMPDIR");
    strRunRoot = std::string(szTmp && *szTmp ? szTmp : "/tmp") + "/ostest-run-XXXXXX";
    if (::mkdtemp(strRunRoot.data()) == nullptr) return 1;
    ::setenv(ostest::kRunRootVariable, strRunRoot.c_str(), 1);
  }
  ::testing::InitGoogleTest(&argc, argv);
  const int iResult = RUN_ALL_TESTS();
  if (!strRunRoot.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(strRunRoot, ec);
  }
  return iResult;
}
