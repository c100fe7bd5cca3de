// Runs the scanner service's device monitor until SIGTERM or SIGINT, its
// list files ("usb.list", "net.list", ...) in "vmscannerservice/lists" under
// the shared folder given. When it runs it prints one line with the lists
// folder.
//
//   scanner_service <shared folder>
#include <cstdio>
#include <string>

#include "os_coscfg.h"
#include "os_cosfileops.h"
#include "os_cosglobals.h"
#include "os_cosmem.h"
#include "os_cosservices.h"
#include "os_cosusb.h"
#include "stop_signal.h"

// Points the library at the shared folder given, makes the lists folder beneath it, then runs one
// COsUsb monitor in service mode. After the monitor starts, the main thread blocks until a stop
// signal arrives, and teardown runs in reverse: monitor, object, library.
const char* OsServicesDefaultArguments =
    "<arguments>\n\t<uniquename>*</uniquename>\n\t<entity>apputility</entity>\n\t<loglevel>0</loglevel>\n"
    "</arguments>";

int main(int argc, char** argv) {
  // An empty argument is refused too, because its first character is the terminating NUL.
  if (argc < 2 || argv[1][0] != '/') {
    std::fprintf(stderr, "usage: scanner_service <absolute shared folder>\n");
    return 2;
  }
  StopSignal stopsignal;

  if (OsServicesStart(nullptr) != OS_STS_SUCCESS || g_poscfg == nullptr) {
    std::fprintf(stderr, "scanner_service: the library does not start\n");
    return 1;
  }
  const std::string strShared = argv[1];
  const std::string strLists = strShared + "/vmscannerservice/lists";
  g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_ROOTCOMMONDIRECTORYSHARED, strShared.c_str());
  // Created from the outermost level inward, so each parent is attempted before its child.
  OsFileCreateDirectory(strShared.c_str(), nullptr);
  OsFileCreateDirectory((strShared + "/vmscannerservice").c_str(), nullptr);
  OsFileCreateDirectory(strLists.c_str(), nullptr);

  int iExit = 0;
  COsUsb* posusb = OsMemNew(COsUsb, nullptr, nullptr, nullptr, nullptr, false, OS_MONITOR_MODE_SERVICE, nullptr,
                            "scanner_service", nullptr, nullptr, false, nullptr, 0, false);
  if (posusb == nullptr || posusb->GetImpl() == nullptr) {
    std::fprintf(stderr, "scanner_service: the monitor cannot be made\n");
    iExit = 1;
  } else {
    posusb->MonitorStart(true);
    std::printf("scanner_service: ready lists=%s\n", strLists.c_str());
    // Stdout into a pipe is block buffered, so without the flush a reader would not see the ready
    // line during the wait.
    std::fflush(stdout);
    const int iSignal = stopsignal.Wait();
    std::printf("scanner_service: stopping (signal %d)\n", iSignal);
    std::fflush(stdout);
    posusb->MonitorStop();
  }
  // Also covers an object that was allocated but has no implementation.
  if (posusb) OsMemDelete(posusb);
  OsServicesStop();
  return iExit;
}
