#include "test_log.h"

// Variables are set through the library's environment lock.
#include "osp_env.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

extern char** environ;

namespace ostest {

TempDir::TempDir() {
  const char* tmp = std::getenv(kRunRootVariable);
  if (tmp == nullptr || *tmp == 0) tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/ostest-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  m_path = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(m_path, ec);
}

ScopedEnv::ScopedEnv(const char* a_szName, const char* a_szValue) : m_name(a_szName) {
  m_bHad = osp::EnvGet(a_szName, &m_old);
  osp::EnvSet(a_szName, a_szValue);
}

ScopedEnv::~ScopedEnv() { osp::EnvSet(m_name.c_str(), m_bHad ? m_old.c_str() : nullptr); }

ScopedUmask::ScopedUmask(mode_t a_mode) : m_modeOld(::umask(a_mode)) {}

ScopedUmask::~ScopedUmask() { ::umask(m_modeOld); }

std::string ReadFile(const std::string& a_path) {
  std::ifstream in(a_path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteFile(const std::string& a_path, const std::string& a_text) {
  std::ofstream out(a_path, std::ios::binary | std::ios::trunc);
  ASSERT_TRUE(out.good()) << a_path;
  out << a_text;
  ASSERT_TRUE(out.good()) << a_path;
}

int RunProgram(const std::vector<std::string>& a_args) {
  std::vector<char*> vecArgv;
  for (const std::string& str : a_args) vecArgv.push_back(const_cast<char*>(str.c_str()));
  vecArgv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int iRc = posix_spawnp(&pid, vecArgv[0], &fa, nullptr, vecArgv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (iRc != 0) return -1;
  int iStatus = 0;
  if (::waitpid(pid, &iStatus, 0) != pid || !WIFEXITED(iStatus)) return -1;
  return WEXITSTATUS(iStatus);
}

pid_t StartReadingFirstLine(const std::vector<std::string>& a_args, std::string* a_pstrLine) {
  a_pstrLine->clear();
  int aiPipe[2];
  if (::pipe2(aiPipe, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, aiPipe[1], 1);
  std::vector<char*> vecArgv;
  for (const std::string& str : a_args) vecArgv.push_back(const_cast<char*>(str.c_str()));
  vecArgv.push_back(nullptr);
  pid_t pid = -1;
  const int iRc = posix_spawnp(&pid, vecArgv[0], &fa, nullptr, vecArgv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(aiPipe[1]);
  if (iRc != 0) {
    ::close(aiPipe[0]);
    return -1;
  }
  char ch = 0;
  while (::read(aiPipe[0], &ch, 1) == 1 && ch != '\n') *a_pstrLine += ch;
  ::close(aiPipe[0]);
  return pid;
}

std::vector<std::string> SplitLines(const std::string& a_text) {
  std::vector<std::string> lines;
  std::string line;
  for (char c : a_text) {
    if (c == '\n') {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

TestLog::TestLog(int32_t a_i32Debug, const char* a_szFilter) {
  m_path = m_dir.File("test.log");
  m_poslogSaved = g_poslog;
  m_poslog = new COsLog("test", m_path.c_str(), a_i32Debug, a_szFilter);
  g_poslog = m_poslog;
}

TestLog::~TestLog() {
  delete m_poslog;  // clears g_poslog
  g_poslog = m_poslogSaved;
}

std::string TestLog::Contents() const { return ReadFile(m_path); }

std::vector<std::string> TestLog::Lines() const { return SplitLines(Contents()); }

bool TestLog::Has(const std::string& a_text) const { return Contents().find(a_text) != std::string::npos; }

int TestLog::Count(const std::string& a_text) const {
  int n = 0;
  for (const auto& line : Lines()) {
    if (line.find(a_text) != std::string::npos) ++n;
  }
  return n;
}

TestMem::TestMem(EOSMEMMETHOD a_eosmemmethod) {
  m_posmemSaved = g_posmem;
  m_posmem = new COsMem(a_eosmemmethod, true);  // stores itself in g_posmem
}

TestMem::~TestMem() {
  delete m_posmem;  // clears g_posmem
  g_posmem = m_posmemSaved;
}

}  // namespace ostest
