// A test's way into a handle's implementation, for the checks and set-ups
// no public call makes: ostest::Impl(handle).
#pragma once

#include "os_costestaccess.h"

struct OsTestAccess {
  // The handle's implementation; NULL when it could not be made.
  template <class T>
  static auto* Impl(const T& a_t) {
    return a_t.GetImpl();
  }
};

namespace ostest {

template <class T>
auto* Impl(const T& a_t) {
  return OsTestAccess::Impl(a_t);
}

}  // namespace ostest
