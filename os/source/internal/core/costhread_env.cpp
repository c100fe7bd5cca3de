/*
 * Copies the environment into owned strings, with a null-terminated pointer array over them that a
 * spawn can take.
 */
#include "costhread_env.h"

#include "osp_env.h"

CosThreadEnv::CosThreadEnv() : m_astr(osp::EnvSnapshot()) {
  m_apsz.reserve(m_astr.size() + 1);
  for (std::string& str : m_astr) m_apsz.push_back(str.data());
  m_apsz.push_back(nullptr);
}

namespace costhread {

void EnvClear(const char* a_szName) {
  if (a_szName == nullptr || a_szName[0] == 0) return;
  osp::EnvSet(a_szName, nullptr);
}

}  // namespace costhread
