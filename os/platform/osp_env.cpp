/*
 * Reads, changes and copies the environment, with one mutex held around each access. Values are
 * copied out before the lock is released, since the pointer from getenv may go stale at the next
 * change. A name that is NULL, empty or holds "=" is turned away before the lock is taken.
 */
#include "osp_env.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <unistd.h>

namespace osp {

namespace {

// Built on first use, so it is ready even for calls from other static initialisers.
std::mutex& EnvLock() {
  static std::mutex s_mutex;
  return s_mutex;
}

bool NameUsable(const char* a_szName) {
  return a_szName != nullptr && a_szName[0] != 0 && std::strchr(a_szName, '=') == nullptr;
}

}  // namespace

bool EnvGet(const char* a_szName, std::string* a_pstrValue) {
  if (!NameUsable(a_szName)) return false;
  std::lock_guard<std::mutex> lock(EnvLock());
  const char* szValue = ::getenv(a_szName);
  if (szValue == nullptr) return false;
  if (a_pstrValue != nullptr) a_pstrValue->assign(szValue);
  return true;
}

int EnvGetInto(const char* a_szName, char* a_szValue, size_t a_sizeValue, size_t* a_psizeNeeded) {
  if (a_psizeNeeded != nullptr) *a_psizeNeeded = 0;
  if (a_szValue != nullptr && a_sizeValue > 0) a_szValue[0] = 0;
  if (!NameUsable(a_szName)) return ENOENT;
  std::lock_guard<std::mutex> lock(EnvLock());
  const char* szValue = ::getenv(a_szName);
  if (szValue == nullptr) return ENOENT;
  const size_t sizeNeeded = std::strlen(szValue) + 1;
  if (a_psizeNeeded != nullptr) *a_psizeNeeded = sizeNeeded;
  // "abc" needs 4 bytes: a size of 3 gives ERANGE, and so does a NULL buffer, which serves to ask
  // for the size.
  if (a_szValue == nullptr || sizeNeeded > a_sizeValue) return ERANGE;
  std::memcpy(a_szValue, szValue, sizeNeeded);
  return 0;
}

bool EnvExists(const char* a_szName) { return EnvGet(a_szName, nullptr); }

int EnvSet(const char* a_szName, const char* a_szValue) {
  if (!NameUsable(a_szName)) return EINVAL;
  std::lock_guard<std::mutex> lock(EnvLock());
  const int iResult = a_szValue != nullptr ? ::setenv(a_szName, a_szValue, 1) : ::unsetenv(a_szName);
  return iResult == 0 ? 0 : errno;
}

std::vector<std::string> EnvSnapshot() {
  std::vector<std::string> astr;
  // No lock here: the overload takes it, and one thread must not lock a std::mutex twice.
  EnvSnapshot(&astr);
  return astr;
}

bool EnvSnapshot(std::vector<std::string>* a_pvstrEnvironment) {
  a_pvstrEnvironment->clear();
  std::lock_guard<std::mutex> lock(EnvLock());
  if (environ == nullptr) return false;
  for (char** ppsz = environ; *ppsz != nullptr; ++ppsz) a_pvstrEnvironment->emplace_back(*ppsz);
  return true;
}

}  // namespace osp
