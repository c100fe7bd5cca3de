// Where threads and child processes touch the environment: always through
// the environment lock.
#pragma once

#include <string>
#include <vector>

// The environment a child starts with: a copy taken under the lock, so that
// no other thread's change can tear it while the child is created.
class CosThreadEnv {
 public:
  CosThreadEnv();
  char** Block() { return m_apsz.data(); }

 private:
  std::vector<std::string> m_astr;
  std::vector<char*> m_apsz;
};

namespace costhread {

// Removes the variable when it is set; an empty name does nothing.
void EnvClear(const char* a_szName);

}  // namespace costhread
