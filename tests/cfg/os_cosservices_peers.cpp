// A program of kind "application" (peer "services", run from a copy of the
// test program named "services_peer") that brings the library up and down
// the given number of times and reports each session on standard output:
//   <sessions> [<entity>]
// per session "start=<status> unique=<name> singletons=<0|1> sigpipe=<ign|dfl>
// logdir=<folder> logdir_made=<0|1> logfile=<path> root=<inherited root path>"
// and after its stop
// "stop singletons=<0|1> logdir_left=<0|1>".
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

// The start-up state is read directly.
#include "internal/cfg/cosargs_state.h"
#include "os_coscfg.h"
#include "os_cosfileops.h"
#include "os_cosglobals.h"
#include "os_coslog.h"
#include "os_cosservices.h"
#include "peer_process.h"

namespace {

// The test program describes itself otherwise.
const char* const kApplicationDefaults =
    "<arguments>\n\t<uniquename>*</uniquename>\n\t<entity>application</entity>\n\t<loglevel>0</loglevel>\n</arguments>";

int AllSet() { return g_poslog && g_poscfg && g_poslocale && g_posmem ? 1 : 0; }
int AnySet() { return g_poslog || g_poscfg || g_poslocale || g_posmem ? 1 : 0; }

}  // namespace

OS_TEST_PEER(services) {
  const int iSessions = argc > 1 ? std::atoi(argv[1]) : 1;
  OsServicesDefaultArguments = kApplicationDefaults;
  std::string strDefaults;
  if (argc > 2) {
    strDefaults = std::string("<arguments>\n\t<uniquename>*</uniquename>\n\t<entity>") + argv[2] +
                  "</entity>\n\t<loglevel>0</loglevel>\n</arguments>";
    OsServicesDefaultArguments = strDefaults.c_str();
  }
  for (int i = 0; i < iSessions; ++i) {
    const EOSSTS eossts = OsServicesStart(nullptr);
    struct sigaction sa {};
    sigaction(SIGPIPE, nullptr, &sa);
    const std::string strLogDir = g_poscfg ? g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_LOGDIRECTORY) : "";
    char szLogFile[512] = "";
    if (g_poslog != nullptr) g_poslog->GetPath(szLogFile, sizeof(szLogFile));
    std::printf("start=%d unique=%s singletons=%d sigpipe=%s logdir=%s logdir_made=%d logfile=%s root=%s\n",
                static_cast<int>(eossts), cosargs::GetState()->szUniqueName, AllSet(),
                sa.sa_handler == SIG_IGN ? "ign" : "dfl", strLogDir.c_str(), OsFileExists(strLogDir.c_str()) ? 1 : 0,
                szLogFile, cosargs::GetState()->szInheritedRootPath);
    OsServicesStop();
    std::printf("stop singletons=%d logdir_left=%d\n", AnySet(), OsFileExists(strLogDir.c_str()) ? 1 : 0);
  }
  return 0;
}

// A child of a parent (kind "apputility") that brings the library up, then
// takes two interface opens: one without "<inherit>", one with it false.
// Prints the log folder after start-up and after each open, a line each.
OS_TEST_PEER(iopen) {
  OsServicesDefaultArguments =
      "<arguments>\n\t<uniquename>*</uniquename>\n\t<entity>apputility</entity>\n\t<loglevel>0</loglevel>\n"
      "</arguments>";
  if (OsServicesStart(nullptr) != OS_STS_SUCCESS) return 2;
  auto logdir = [] { return g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_LOGDIRECTORY); };
  std::printf("%s\n", logdir());
  OsServicesInterfaceOpen("<task>\n\t<interfaceopen></interfaceopen>\n\t<callername>kid</callername>\n</task>\n",
                          false);
  std::printf("%s\n", logdir());
  OsServicesInterfaceOpen(
      "<task>\n\t<interfaceopen></interfaceopen>\n\t<callername>kid</callername>\n\t<inherit>false</inherit>\n"
      "</task>\n",
      false);
  std::printf("%s\n", logdir());
  OsServicesStop();
  return 0;
}
