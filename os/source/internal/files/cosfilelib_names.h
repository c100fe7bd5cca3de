// Decorated names of exported callbacks: the names the design writes in its
// messages, and the names this platform's linker gives the same functions.
#pragma once

#include <cstddef>

#include "os_cosfile.h"

namespace cosfilelib {

// A procedure name split as "[scope::]Class_Word": the scope (empty without
// "::"), the rest after the first "::", and the class (the rest up to its
// first "_"). False when the rest has no "_" or a part does not fit.
struct CallbackName {
  char szScope[512];
  char szRest[512];
  size_t sizeClass;  // the class is the first sizeClass characters of szRest
};
bool SplitCallbackName(const char* a_szProcedure, CallbackName* a_pcallbackname);

// The mangled name of the static member function (a_bFree false) or of the
// free function in the scope (a_bFree true) for kind 2 or 3. False when it
// does not fit.
bool LinkerName(const CallbackName& a_callbackname, EOSFILEPROC a_eosfileproc, bool a_bFree, char* a_szOut,
                size_t a_sizeOut);

}  // namespace cosfilelib
