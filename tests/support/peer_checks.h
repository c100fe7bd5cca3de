// Checks made inside a peer, reported to the test that started it: one
// "FAIL <what>" line per failed check on standard output and "DONE <count>"
// at the end, which the test reads (and shows when it is not "DONE 0").
#pragma once

#include <cstdio>
#include <string>

#include "test_log.h"

namespace ostest {

class PeerChecks {
 public:
  void Expect(bool a_bOk, const std::string& a_strWhat) {
    if (a_bOk) return;
    ++m_iFailures;
    std::printf("FAIL %s\n", a_strWhat.c_str());
    std::fflush(stdout);
  }
  // After a failure the log's lines that hold the text (all for NULL) go
  // out too; the peer's exit code.
  int Done(const TestLog* a_plog = nullptr, const char* a_szFilter = nullptr) {
    if (m_iFailures != 0 && a_plog != nullptr)
      for (const std::string& str : a_plog->Lines())
        if (a_szFilter == nullptr || str.find(a_szFilter) != std::string::npos) std::printf("log: %s\n", str.c_str());
    std::printf("DONE %d\n", m_iFailures);
    std::fflush(stdout);
    return m_iFailures == 0 ? 0 : 1;
  }

 private:
  int m_iFailures = 0;
};

}  // namespace ostest
