// Placeholder: appends each message alone; the fixed-format log is being written.
#include "os_coslog.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

class COsLogImpl {
 public:
  std::string path;
  uint32_t mask = 0;
};

COsLog::COsLog(const char*, const char* a_szLogPath, int32_t a_i32Debug, const char*) {
  m_poslogimpl = new COsLogImpl;
  if (a_szLogPath) m_poslogimpl->path = a_szLogPath;
  m_poslogimpl->mask = static_cast<uint32_t>(a_i32Debug);
}

COsLog::~COsLog() {
  if (g_poslog == this) g_poslog = nullptr;
  delete m_poslogimpl;
}

void COsLog::VPrint(const char*, int, EOSLOGFLAG, const char* a_szFormat, va_list a_valist) {
  if (m_poslogimpl->path.empty()) return;
  FILE* f = std::fopen(m_poslogimpl->path.c_str(), "ab");
  if (!f) return;
  std::vfprintf(f, a_szFormat, a_valist);
  std::fputs("\r\n", f);
  std::fclose(f);
}

void COsLog::Print(const char* a_szFile, int a_iLine, EOSLOGFLAG a_eoslogflag, const char* a_szFormat, ...) {
  va_list v;
  va_start(v, a_szFormat);
  VPrint(a_szFile, a_iLine, a_eoslogflag, a_szFormat, v);
  va_end(v);
}

uint32_t COsLog::GetDebug() const { return m_poslogimpl->mask; }
void COsLog::SetDebug(uint32_t a_u32Mask) { m_poslogimpl->mask = a_u32Mask; }
