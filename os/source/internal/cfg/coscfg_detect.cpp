/*
 * Maps a program path to the tag of the configuration flag that stands for it. Both look-ups first
 * reduce the path to a lower-case file name without folder or extension. The host check then
 * searches for a part of that name, while the application check wants an exact match in a table.
 * Zero means no match, also for a null path. No state is kept here; setting the flag is left to
 * the caller.
 */
#include "internal/cfg/coscfg_detect.h"


#include <cctype>
#include <cstring>

#include "os_coscfg.h"

namespace coscfg {

namespace {

// szName must be in lower case and without an extension, since it is compared exactly with what
// BaseName produces.
struct CfgProgram {
  const char* szName;
  int32_t i32Tag;
  bool bUnits;
};

const CfgProgram s_acfgprogram[] = {
    {"vorelcapture", OS_CFGTAG_APPLICATIONVORELCAPTURE, false},
    {"vorelviewer", OS_CFGTAG_APPLICATIONVORELVIEWER, true},
    {"vorelview", OS_CFGTAG_APPLICATIONVORELVIEWER, true},
    {"vorelscantool", OS_CFGTAG_APPLICATIONVORELSCANTOOL, false},
    {"vorelsetup", OS_CFGTAG_APPLICATIONVORELSETUP, false},
    {"vorelservice", OS_CFGTAG_APPLICATIONVORELSERVICE, false},
    {"vorelmonitor", OS_CFGTAG_APPLICATIONVORELMONITOR, false},
    {"imageeditor", OS_CFGTAG_APPLICATIONIMAGEEDITOR, false},
    {"imageedit", OS_CFGTAG_APPLICATIONIMAGEEDITOR, false},
    {"photodesk", OS_CFGTAG_APPLICATIONPHOTODESK, false},
    {"paintbox", OS_CFGTAG_APPLICATIONPAINTBOX, false},
    {"officescan", OS_CFGTAG_APPLICATIONOFFICESCAN, false},
};

const char* FileNamePart(const char* a_sz) {
  const char* szName = a_sz;
  for (const char* sz = a_sz; *sz; ++sz) {
    if (*sz == '/' || *sz == '\\') szName = sz + 1;
  }
  return szName;
}

// The file-name part, lower case, without its extension.
void BaseName(const char* a_szPath, char* a_szOut, size_t a_sizeOut) {
  const char* szName = FileNamePart(a_szPath);
  size_t size = 0;
  for (; szName[size] && size + 1 < a_sizeOut; ++size) {
    a_szOut[size] = char(std::tolower(static_cast<unsigned char>(szName[size])));
  }
  a_szOut[size] = 0;
  char* szDot = std::strrchr(a_szOut, '.');
  // Only the last dot counts, and a leading one is kept: "My.App.EXE" becomes "my.app".
  if (szDot != nullptr && szDot != a_szOut) *szDot = 0;
}

}  // namespace

int32_t CfgDetectHost(const char* a_szModule) {
  if (a_szModule == nullptr) return 0;
  char szName[512];
  BaseName(a_szModule, szName, sizeof(szName));
  // The longer name is tested first because it contains the shorter one.
  if (std::strstr(szName, "tavrokhost") != nullptr) return OS_CFGTAG_APPLICATIONTAVROKHOST;
  if (std::strstr(szName, "tavrok") != nullptr) return OS_CFGTAG_APPLICATIONTAVROK;
  return 0;
}

int32_t CfgDetectApplication(const char* a_szApplication, bool* a_pbUnits) {
  if (a_pbUnits) *a_pbUnits = false;
  if (a_szApplication == nullptr) return 0;
  char szName[512];
  BaseName(a_szApplication, szName, sizeof(szName));
  for (const CfgProgram& prog : s_acfgprogram) {
    if (std::strcmp(prog.szName, szName) == 0) {
      if (a_pbUnits) *a_pbUnits = prog.bUnits;
      return prog.i32Tag;
    }
  }
  return 0;
}

}  // namespace coscfg
