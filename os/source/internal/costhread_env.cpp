#include "costhread_env.h"

#include <cstdlib>

void CosThreadEnvClear(const char* a_szName) {
  if (a_szName == nullptr || a_szName[0] == 0) return;
  if (::getenv(a_szName) != nullptr) ::unsetenv(a_szName);
}
