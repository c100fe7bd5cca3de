// Starting a program as a user from a threaded process that runs under an
// interposer (umockdev's preload) whose path calls hold one lock across the
// real call: the child, a copy made while another thread may hold that
// lock, must not call through it between fork and exec.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "osp_spawn.h"

namespace {

// This process's children, as the kernel lists them.
std::vector<pid_t> Children() {
  std::vector<pid_t> vec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(entry.path() / "children");
    for (pid_t pid = 0; in >> pid;) vec.push_back(pid);
  }
  return vec;
}

}  // namespace

TEST(SpawnAsUser, ADirectoryIsEnteredWithoutTheLocksAnotherThreadHeldAtTheFork) {
  std::atomic<bool> bStop{false};
  // Path calls, one after another: the interposer's lock is held most of
  // the time, and so at many of the forks.
  std::thread threadPaths([&] {
    struct stat st;
    while (!bStop.load()) ::stat("/", &st);
  });
  std::atomic<bool> bDone{false};
  int iStarted = 0;
  std::thread threadSpawns([&] {
    char szProgram[] = "/bin/true";
    char* apszArgv[] = {szProgram, nullptr};
    const osp::SpawnUser spawnuser{static_cast<uint32_t>(::getuid()), static_cast<uint32_t>(::getgid())};
    for (int i = 0; i < 300; ++i) {
      osp::SpawnChild child;
      if (!osp::SpawnProcessAsUser(apszArgv, nullptr, "/", nullptr, false, &spawnuser, &child)) continue;
      ++iStarted;
      int iStatus = 0;
      ::waitpid(child.iPid, &iStatus, 0);
      ::close(child.iPidFd);
    }
    bDone.store(true);
  });
  const auto tpEnd = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!bDone.load() && std::chrono::steady_clock::now() < tpEnd) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const bool bInTime = bDone.load();
  // A child stuck before its exec keeps its parent waiting: it is ended so
  // that the spawning thread can finish.
  while (!bDone.load()) {
    for (pid_t pid : Children()) ::kill(pid, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  threadSpawns.join();
  bStop.store(true);
  threadPaths.join();
  EXPECT_TRUE(bInTime) << "a child hung between fork and exec";
  EXPECT_EQ(iStarted, 300);
}
