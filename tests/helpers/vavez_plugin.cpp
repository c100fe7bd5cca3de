// A plug-in that takes part in interface opens, for the plug-in hook's
// tests: it appends every task it gets to the file VAVEZ_PLUGIN_RECORD
// names and answers the interface open with a reply of its own.
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" __attribute__((visibility("default"))) const char* VavezEntry(const char* a_szTask) {
  const char* szRecord = std::getenv("VAVEZ_PLUGIN_RECORD");
  if (szRecord != nullptr) {
    FILE* pfile = std::fopen(szRecord, "ae");
    if (pfile != nullptr) {
      std::fprintf(pfile, "%s\n--\n", a_szTask);
      std::fclose(pfile);
    }
  }
  if (std::strstr(a_szTask, "<interfaceopen>") == nullptr) return "";
  return "<task><vavez>ready</vavez></task>";
}
