// A sample driver library for the host: it echoes every task back and
// answers interface open and close with the ready-made success task.
// The reply stays owned by the library until the next call.
#include <cstring>
#include <string>
#include <string_view>

namespace {

const char kSuccess[] =
    "<task bytes='00000000000000000158' id='00000000000000000000' reply='00000000000000000000'>\n"
    "\t<reportstatus>\n\t\t<status>success</status>\n\t</reportstatus>\n</task>";

std::string g_reply;

}  // namespace

extern "C" __attribute__((visibility("default"))) const char* SampleDriverEntry(const char* a_szTask) {
  if (!a_szTask) return nullptr;
  const std::string_view start(a_szTask, strnlen(a_szTask, 128));
  if (start.find("<interfaceopen>") != std::string_view::npos ||
      start.find("<interfaceclose>") != std::string_view::npos) {
    return kSuccess;
  }
  g_reply = a_szTask;
  return g_reply.c_str();
}
