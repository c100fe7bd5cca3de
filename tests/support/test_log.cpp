/*
 * Swaps a test's own log and memory manager into the library's globals and puts the previous ones
 * back on destruction.
 */
#include "test_log.h"

namespace ostest {

TestLog::TestLog(int32_t a_i32Debug, const char* a_szFilter) {
  m_path = m_dir.File("test.log");
  m_poslogSaved = g_poslog;
  m_poslog = new COsLog("test", m_path.c_str(), a_i32Debug, a_szFilter);
  g_poslog = m_poslog;
}

TestLog::~TestLog() {
  delete m_poslog;  // clears g_poslog
  // Restoring has to follow the delete, which would otherwise clear the restored pointer.
  g_poslog = m_poslogSaved;
}

std::string TestLog::Contents() const { return ReadFile(m_path); }

std::vector<std::string> TestLog::Lines() const { return SplitLines(Contents()); }

bool TestLog::Has(const std::string& a_text) const { return Contents().find(a_text) != std::string::npos; }

int TestLog::Count(const std::string& a_text) const {
  // Counts lines, not occurrences: a line holding the text twice adds one.
  int n = 0;
  for (const auto& line : Lines()) {
    if (line.find(a_text) != std::string::npos) ++n;
  }
  return n;
}

TestMem::TestMem(EOSMEMMETHOD a_eosmemmethod) {
  // Saved before the constructor below overwrites the global.
  m_posmemSaved = g_posmem;
  m_posmem = new COsMem(a_eosmemmethod, true);  // stores itself in g_posmem
}

TestMem::~TestMem() {
  delete m_posmem;  // clears g_posmem
  g_posmem = m_posmemSaved;
}

}  // namespace ostest
