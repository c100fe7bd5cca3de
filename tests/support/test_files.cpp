/*
 * Gives tests scoped changes to the disk, the environment and the umask, each undone by a
 * destructor, and simple helpers for whole files and lines.
 */
#include "test_files.h"

// Variables are set through the library's environment lock.
#include "osp_env.h"

#include <sys/stat.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

namespace ostest {

TempDir::TempDir() {
  const char* tmp = std::getenv(kRunRootVariable);
  // An empty variable counts as unset, here and for TMPDIR, which falls back to /tmp.
  if (tmp == nullptr || *tmp == 0) tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/ostest-XXXXXX";
  // mkdtemp replaces the X's in place, so pattern holds the real name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  m_path = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports a failed removal without throwing from the destructor.
  std::filesystem::remove_all(m_path, ec);
}

ScopedEnv::ScopedEnv(const char* a_szName, const char* a_szValue) : m_name(a_szName) {
  m_bHad = osp::EnvGet(a_szName, &m_old);
  osp::EnvSet(a_szName, a_szValue);
}

// m_bHad tells a variable that was set but empty from one that was absent and must be removed
// again.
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
  // "a\r\nb" gives "a" and "b"; a final line feed adds no empty line.
  if (!line.empty()) lines.push_back(line);
  return lines;
}

}  // namespace ostest
