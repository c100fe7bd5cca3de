// A real log in a fresh temporary folder, installed as g_poslog, and the
// memory manager as g_posmem, so tests can read back the lines written.
#pragma once

#include <string>
#include <vector>

#include "os_coslog.h"
#include "os_cosmem.h"
#include "test_files.h"

namespace ostest {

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
