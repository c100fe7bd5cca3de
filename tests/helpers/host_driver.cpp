// A driver library for the host's end-to-end tests. The task text picks the
// behaviour by a marker: "@null", "@empty", "@segv", "@bus", "@fpe", "@ill",
// "@throw", "@abort", "@badreply" (a reply pointer that cannot be read);
// anything else is echoed. Each call appends the task's
// first element name to the file named by HOST_DRIVER_JOURNAL, so a test can
// count what the driver was given.
#include <signal.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

namespace {

const char kSuccess[] =
    "<task bytes='00000000000000000158' id='00000000000000000000' reply='00000000000000000000'>\n"
    "\t<reportstatus>\n\t\t<status>success</status>\n\t</reportstatus>\n</task>";

std::string g_reply;

void Journal(const char* a_szTask) {
  const char* path = getenv("HOST_DRIVER_JOURNAL");
  if (!path) return;
  std::string name = "?";
  if (const char* p = strstr(a_szTask, ">\n\t<")) {
    p += 4;
    const char* e = strpbrk(p, "> ");
    if (e) name.assign(p, e);
  }
  if (FILE* f = fopen(path, "a")) {
    fprintf(f, "%s\n", name.c_str());
    fclose(f);
  }
}

}  // namespace

extern "C" __attribute__((visibility("default"))) const char* HostDriverEntry(const char* a_szTask) {
  Journal(a_szTask);
  if (strstr(a_szTask, "@null")) return nullptr;
  if (strstr(a_szTask, "@empty")) return "";
  if (strstr(a_szTask, "@segv")) {
    volatile int* p = nullptr;
    *p = 1;
  }
  if (strstr(a_szTask, "@bus")) raise(SIGBUS);
  if (strstr(a_szTask, "@fpe")) {
    // Both operands volatile, so the division is really made.
    volatile int seven = 7, zero = 0;
    volatile int r = seven / zero;
    (void)r;
  }
  if (strstr(a_szTask, "@ill")) __builtin_trap();
  if (strstr(a_szTask, "@throw")) throw std::runtime_error("driver threw");
  if (strstr(a_szTask, "@abort")) abort();
  if (strstr(a_szTask, "@badreply")) return reinterpret_cast<const char*>(uintptr_t{16});
  if (strstr(a_szTask, "<interfaceopen>") || strstr(a_szTask, "<interfaceclose>")) return kSuccess;
  g_reply = a_szTask;
  return g_reply.c_str();
}
