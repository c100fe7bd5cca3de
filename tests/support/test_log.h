// A real log in a fresh temporary folder, installed as g_poslog, and the
// memory manager as g_posmem, so tests can read back the lines written.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_costhread.h"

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
// Runs a program (found on PATH) to its end, its output dropped: its exit
// code, -1 when it could not run.
int RunProgram(const std::vector<std::string>& a_args);
// Starts a program (found on PATH) and reads the first line it writes to its
// standard output (without the line feed): its pid, -1 when it could not
// start. The caller ends it by that pid.
pid_t StartReadingFirstLine(const std::vector<std::string>& a_args, std::string* a_pstrLine);

class TestLog {
 public:
  // Debug 0 still prints levels 1 and 64.
  explicit TestLog(int32_t a_i32Debug = 0x1, const char* a_szFilter = nullptr);
  ~TestLog();
  TestLog(const TestLog&) = delete;
  TestLog& operator=(const TestLog&) = delete;

  const std::string& Path() const { return m_path; }
  std::string Contents() const;
  std::vector<std::string> Lines() const;
  bool Has(const std::string& a_text) const;
  // How many lines hold the text.
  int Count(const std::string& a_text) const;
  COsLog* Log() const { return m_poslog; }

 private:
  TempDir m_dir;
  std::string m_path;
  COsLog* m_poslog = nullptr;
  COsLog* m_poslogSaved = nullptr;
};

// The memory manager for the test's lifetime.
class TestMem {
 public:
  explicit TestMem(EOSMEMMETHOD a_eosmemmethod = OS_MEMMETHOD_GLOBALALLOC);
  ~TestMem();
  TestMem(const TestMem&) = delete;
  TestMem& operator=(const TestMem&) = delete;
  COsMem* Mem() const { return m_posmem; }

 private:
  COsMem* m_posmem = nullptr;
  COsMem* m_posmemSaved = nullptr;
};

}  // namespace ostest
