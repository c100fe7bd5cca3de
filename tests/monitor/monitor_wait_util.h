// Bounded waits for what the device monitor's threads hand out.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace monwait {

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

// Polls until the condition holds or the time runs out.
inline bool Eventually(const std::function<bool()>& a_fn, int a_iTimeoutMs = 10000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(a_iTimeoutMs);
  while (!a_fn()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace monwait
