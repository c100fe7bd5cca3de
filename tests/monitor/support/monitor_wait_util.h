// Bounded waits for what the device monitor's threads hand out.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <deque>
#include <vector>

#include "peer_process.h"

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

// A peer's output lines, read on a thread of their own; each is taken by
// the first wait that asks for it.
class PeerLines {
 public:
  explicit PeerLines(ostest::PeerProcess* a_ppeer) : m_ppeer(a_ppeer), m_thread([this] { Run(); }) {}
  ~PeerLines() { m_thread.join(); }
  PeerLines(const PeerLines&) = delete;
  PeerLines& operator=(const PeerLines&) = delete;

  // The first line with the prefix, within the time; "" when none came.
  std::string Take(const std::string& a_strPrefix, int a_iTimeoutMs = 15000) {
    std::unique_lock<std::mutex> lock(m_mutex);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(a_iTimeoutMs);
    for (;;) {
      for (auto it = m_deque.begin(); it != m_deque.end(); ++it) {
        if (it->rfind(a_strPrefix, 0) != 0) continue;
        std::string str = it->substr(a_strPrefix.size());
        m_deque.erase(it);
        return str;
      }
      if (m_bEnded || m_cv.wait_until(lock, until) == std::cv_status::timeout) {
        if (m_bEnded || std::chrono::steady_clock::now() >= until) return "";
      }
    }
  }
  // Lines not yet taken, for a failure's message.
  std::string Unread() {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::string str;
    for (const std::string& strLine : m_deque) str += strLine + "\n";
    return str;
  }

 private:
  void Run() {
    for (;;) {
      const std::string str = m_ppeer->ReadLine();
      std::lock_guard<std::mutex> lock(m_mutex);
      if (str.empty()) {
        m_bEnded = true;
        m_cv.notify_all();
        return;
      }
      m_deque.push_back(str);
      m_cv.notify_all();
    }
  }

  ostest::PeerProcess* m_ppeer;
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::deque<std::string> m_deque;
  bool m_bEnded = false;
  std::thread m_thread;
};

// A text on one line: line ends and tabs as escapes.
inline std::string OneLine(const std::string& a_str) {
  std::string str;
  for (char ch : a_str) {
    if (ch == '\n') {
      str += "\\n";
    } else if (ch == '\r') {
      str += "\\r";
    } else if (ch == '\t') {
      str += "\\t";
    } else if (ch == '\\') {
      str += "\\\\";
    } else {
      str += ch;
    }
  }
  return str;
}

// A peer's line on its standard output, whole, whichever thread says it.
inline void Say(const std::string& a_str) {
  static std::mutex s_mutex;
  std::lock_guard<std::mutex> lock(s_mutex);
  std::fputs((a_str + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// A monitor callback in a peer: each text said as "text|<the text on one
// line>".
inline EOSSTS SayText(void*, const char* a_szText) {
  Say("text|" + OneLine(a_szText));
  return OS_STS_SUCCESS;
}

}  // namespace monwait
