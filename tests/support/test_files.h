// Files and the environment of a test: temporary folders, scoped variables
// and umask, whole-file reads and writes.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace ostest {

// The folder of a test program's run, handed to its children: temporary
// folders are made in it, and it is removed when the run ends.
inline constexpr char kRunRootVariable[] = "OSTEST_RUN_ROOT";

// A temporary folder removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return m_path; }
  std::string File(const std::string& a_name) const { return m_path + "/" + a_name; }

 private:
  std::string m_path;
};

// Sets (or with NULL removes) an environment variable for a scope and puts
// the old value back, through the library's environment lock.
class ScopedEnv {
 public:
  ScopedEnv(const char* a_szName, const char* a_szValue);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string m_name;
  std::string m_old;
  bool m_bHad = false;
};

// Sets the process's umask for a scope and puts the old one back.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t a_mode);
  ~ScopedUmask();
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t m_modeOld;
};

std::string ReadFile(const std::string& a_path);
// Writes the whole text, replacing the file; a failure fails the test.
void WriteFile(const std::string& a_path, const std::string& a_text);
std::vector<std::string> SplitLines(const std::string& a_text);  // at CR LF or LF

}  // namespace ostest
