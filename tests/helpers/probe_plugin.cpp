// A loadable library for the shared-library tests. Built three times: the
// plain one, an alternate with another answer, and one whose initialiser
// faults when PROBE_PLUGIN_CRASH is set.
#include <cstdlib>
#include <cstring>

#ifndef PROBE_PLUGIN_ANSWER
#define PROBE_PLUGIN_ANSWER 42
#endif

extern "C" char** environ;

namespace {

int s_iSawArguments = 0;

#ifdef PROBE_PLUGIN_CRASHES
__attribute__((noinline, no_sanitize("undefined"))) void WriteThroughNull() {
  volatile int* volatile pi = nullptr;
  *pi = 1;
}
#endif

struct Init {
  Init() {
#ifdef PROBE_PLUGIN_CRASHES
    if (std::getenv("PROBE_PLUGIN_CRASH") != nullptr) WriteThroughNull();
#endif
    // What the loading process published for us while we start.
    for (char** psz = environ; *psz != nullptr; ++psz) {
      if (std::strncmp(*psz, "QXR_OSSERVICESARGUMENTS=", 24) == 0) s_iSawArguments = 1;
    }
  }
} s_init;

}  // namespace

extern "C" __attribute__((visibility("default"))) int ProbeAnswer() { return PROBE_PLUGIN_ANSWER; }
extern "C" __attribute__((visibility("default"))) int ProbeSawArguments() { return s_iSawArguments; }
