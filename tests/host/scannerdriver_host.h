// The host with the scanner driver library, started by a real TCP parent
// in a test: its tasks and replies, its end, and the driver's log when a
// test failed.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host_link.h"
#include "scanner_driver_tasks.h"
#include "test_files.h"
#include "test_process.h"

namespace drvtest {

namespace sd = scannerdriver;

using ostest::WaitExit;

class DriverHost {
 public:
  explicit DriverHost(const std::string& a_strFolder) : m_strFolder(a_strFolder) {}
  ~DriverHost() {
    if (m_plink) m_plink->Close();
    if (m_pid > 0) WaitExit(m_pid, 20000);
  }
  DriverHost(const DriverHost&) = delete;
  DriverHost& operator=(const DriverHost&) = delete;

  // A host with the driver, connected to a parent's end of its own; its
  // folders under the one given, and more of its environment if given.
  void Start(const std::vector<std::string>& a_vecMoreEnv = {}) {
    m_plink = std::make_unique<HostLink>(HostLink::kTcp);
    ASSERT_TRUE(m_plink->Listen());
    std::vector<std::string> vecEnv = {"QXR_LOGDIR=" + m_strFolder, "QXR_SHGETFOLDERPATH=" + m_strFolder,
                                       "QXR_DEBUG=1"};
    vecEnv.insert(vecEnv.end(), a_vecMoreEnv.begin(), a_vecMoreEnv.end());
    m_pid = m_plink->SpawnHost(TAVROKHOST_PATH, SCANNER_DRIVER_PATH, sd::kEntry, getpid(), {}, vecEnv);
    ASSERT_GT(m_pid, 0);
    ASSERT_TRUE(m_plink->Accept(20000)) << "the host did not connect";
  }
  // The parent goes away; the host's exit status (0 when it ended well).
  int End() {
    m_plink->Close();
    const int iExit = WaitExit(m_pid, 20000);
    m_pid = -1;
    return iExit;
  }
  // The reply to the task: an envelope up to its "</task>", "" when none.
  std::string Ask(const std::string& a_strTask) {
    if (!m_plink->Send(a_strTask)) return "";
    std::string str;
    while (str.find("</task>") == std::string::npos) {
      if (!m_plink->Receive(&str, 30000)) return "";
    }
    return str;
  }
  // The driver's log (for a failed test's output).
  std::string DriverLog() const {
    std::string str;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(m_strFolder)) {
      if (entry.path().filename() == "scanner_driver.log") str += ostest::ReadFile(entry.path().string());
    }
    return str;
  }

 private:
  std::string m_strFolder;
  std::unique_ptr<HostLink> m_plink;
  pid_t m_pid = -1;
};

}  // namespace drvtest
