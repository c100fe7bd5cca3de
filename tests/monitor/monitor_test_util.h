// What the device monitor's tests share: a recorder of the records and
// texts the monitor hands out, and the XML check of the list files.
#pragma once

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "os_cosusbfind.h"

extern char** environ;

namespace montest {

// Collects from the monitor's threads; waits are bounded.
template <typename T>
class Recorder {
 public:
  void Add(const T& a_t) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_vec.push_back(a_t);
    m_cv.notify_all();
  }
  // Waits until there are that many, then answers a copy of all.
  bool WaitFor(size_t a_size, int a_iTimeoutMs = 10000) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, std::chrono::milliseconds(a_iTimeoutMs), [&] { return m_vec.size() >= a_size; });
  }
  std::vector<T> Take() {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<T> vec;
    vec.swap(m_vec);
    return vec;
  }
  size_t Size() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_vec.size();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::vector<T> m_vec;
};

// xmllint's verdict on the file: 0 well-formed.
inline int XmlLint(const std::string& a_strPath) {
  const char* argv[] = {"/usr/bin/xmllint", "--noout", a_strPath.c_str(), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return -1;
  int iStatus = 0;
  if (waitpid(pid, &iStatus, 0) != pid) return -1;
  return WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : -1;
}

// Polls until the condition holds or the time runs out.
inline bool Eventually(const std::function<bool()>& a_fn, int a_iTimeoutMs = 10000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(a_iTimeoutMs);
  while (!a_fn()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace montest
