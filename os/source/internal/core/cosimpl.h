// How a handle class makes, frees and checks its implementation, so that
// every handle counts its block the same way and answers the same when it
// has none.
#pragma once

#include <new>
#include <utility>

#include "os_coslog.h"
#include "os_cosmem.h"

namespace cosimpl {

// Through the memory manager: the block is counted and traced, and the
// creation logged "mem>>> addr:%p  size:%7d  new %s" with the name; NULL
// after "OsMemNew failed...<name>" when it cannot be had (also when there is
// no memory manager).
template <typename T, typename... A>
T* New(const char* a_szFile, int a_iLine, const char* a_szName, A&&... a_args) {
  return ::OsMemNewImpl<T>(a_szFile, a_iLine, a_szName, std::forward<A>(a_args)...);
}

// Logs "mem>>> addr:%p delete-object", destroys and frees; NULL is ignored.
template <typename T>
void Delete(T*& a_rpimpl, const char* a_szFile, int a_iLine) {
  ::OsMemDeleteImpl(a_rpimpl, a_szFile, a_iLine);
  a_rpimpl = nullptr;
}

// From the heap, untracked and untraced: only for what cannot depend on the
// memory manager, the manager's own implementation (it is the tracker) and
// the log's (the manager traces through the log, and shut-down deletes the
// log after the manager). Their owners trace them where the log allows it.
template <typename T, typename... A>
T* NewUnmanaged(A&&... a_args) {
  return new (std::nothrow) T(std::forward<A>(a_args)...);
}

template <typename T>
void DeleteUnmanaged(T*& a_rpimpl) {
  delete a_rpimpl;
  a_rpimpl = nullptr;
}

// An implementation that allocates a state of its own (it has HasState)
// cannot be used without it.
template <typename T>
bool Usable(const T* a_pimpl) {
  // Complete, so that every file asks the same question of the same class.
  static_assert(sizeof(T) > 0);
  if (a_pimpl == nullptr) return false;
  if constexpr (requires { a_pimpl->HasState(); }) {
    return a_pimpl->HasState();
  } else {
    return true;
  }
}

}  // namespace cosimpl

// Leaves the calling method with the result given (none for a void method)
// when its implementation cannot be used, after the class's message
// ("m_pos...impl is null..." or its own words, a literal) at the level given
// and the caller's position.
#define COSIMPL_OR_RETURN(pimpl, level, message, ...) \
  do {                                                \
    if (!::cosimpl::Usable(pimpl)) {                  \
      OSLOG((level), message);                        \
      return __VA_ARGS__;                             \
    }                                                 \
  } while (0)
