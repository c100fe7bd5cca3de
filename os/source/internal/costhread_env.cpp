/*
 * Gives access to the process environment and holds a mutex around child creation, which the
 * thread that locked it must also unlock.
 */
#include "costhread_env.h"

#include <unistd.h>

#include <cstdlib>
#include <mutex>

namespace {
std::mutex s_mutexArguments;
}

void CosThreadEnvClear(const char* a_szName) {
  if (a_szName == nullptr || a_szName[0] == 0) return;
  if (::getenv(a_szName) != nullptr) ::unsetenv(a_szName);
}

char** CosThreadEnvBlock() { return environ; }

void CosThreadPublishArguments(bool a_bPublish) {
  if (a_bPublish) {
    s_mutexArguments.lock();
  } else {
    s_mutexArguments.unlock();
  }
}
