// Runs the scanner service's device monitor until SIGTERM or SIGINT, its
// list files ("usb.list", "net.list", "<family>.pnp.list", ...) in
// "vmscannerservice/lists" under the shared folder: the configuration's own,
// which every process of this user finds, or the one given. With a family
// folder (a built driver family, "<family>/lib/device.so" and
// "deviceevent.so") it first installs that family in the "system" folder
// under the shared one, and the filter file beside the folder
// ("<family>.filter", the network scanners set up for the family) in the
// service's filters folder, so that the service watches USB and the network
// for the family's models. While it serves it holds its instance object,
// by which clients tell it runs. When it runs it prints one line with the
// lists folder.
//
//   scanner_service [<family folder> [<shared folder>]]
#include <cstdio>
#include <string>

#include "os_coscfg.h"
#include "os_cosfileops.h"
#include "os_cosglobals.h"
#include "os_cosmem.h"
#include "os_cosservices.h"
#include "os_cossync.h"
#include "os_cosusb.h"
#include "os_cosusbvms.h"
#include "stop_signal.h"

const char* OsServicesDefaultArguments =
    "<arguments>\n\t<uniquename>*</uniquename>\n\t<entity>apputility</entity>\n\t<loglevel>0</loglevel>\n"
    "</arguments>";

int main(int argc, char** argv) {
  if ((argc > 1 && argv[1][0] != '/') || (argc > 2 && argv[2][0] != '/')) {
    std::fprintf(stderr, "usage: scanner_service [<absolute family folder> [<absolute shared folder>]]\n");
    return 2;
  }
  StopSignal stopsignal;

  if (OsServicesStart(nullptr) != OS_STS_SUCCESS || g_poscfg == nullptr) {
    std::fprintf(stderr, "scanner_service: the library does not start\n");
    return 1;
  }
  const char* szShared = g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_ROOTCOMMONDIRECTORYSHARED);
  const std::string strShared = argc > 2 ? argv[2] : (szShared ? szShared : "");
  if (strShared.empty()) {
    std::fprintf(stderr, "scanner_service: no shared folder\n");
    OsServicesStop();
    return 1;
  }
  const std::string strLists = strShared + "/vmscannerservice/lists";
  // The configuration keeps the texts it is given: they live as long as the
  // program.
  const std::string strSystem = strShared + "/system";
  g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_ROOTCOMMONDIRECTORYSHARED, strShared.c_str());
  OsFileCreateDirectory(strShared.c_str(), nullptr);
  OsFileCreateDirectory((strShared + "/vmscannerservice").c_str(), nullptr);
  OsFileCreateDirectory(strLists.c_str(), nullptr);
  if (argc > 1) {
    // The family is installed as a driver installs it: its folder, named as
    // the family, in the system folder.
    const std::string strFamily = argv[1];
    const std::string strName = strFamily.substr(strFamily.find_last_of('/') + 1);
    OsFileCreateDirectory(strSystem.c_str(), nullptr);
    if (strName.empty() || OsFileCopyTree(strFamily.c_str(), (strSystem + "/" + strName).c_str(), true, nullptr,
                                          nullptr) != OS_STS_SUCCESS) {
      std::fprintf(stderr, "scanner_service: the family %s cannot be installed\n", strFamily.c_str());
      OsServicesStop();
      return 1;
    }
    g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_SYSTEMDIRECTORY, strSystem.c_str());
    // At the TLS level the service would watch static-IP scanners only: the
    // demo's scanner announces itself over multicast DNS.
    g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_FORCEMONITORMASK, "3");
    const std::string strFilter = strFamily + ".filter";
    if (OsFileExists(strFilter.c_str())) {
      const std::string strFilters = strShared + "/vmscannerservice/filters";
      OsFileCreateDirectory(strFilters.c_str(), nullptr);
      if (OsFileCopy(strFilter.c_str(), (strFilters + "/" + strName + ".filter").c_str(), false) != OS_STS_SUCCESS) {
        std::fprintf(stderr, "scanner_service: the filter %s cannot be installed\n", strFilter.c_str());
        OsServicesStop();
        return 1;
      }
    }
    std::printf("scanner_service: installed family %s in %s\n", strName.c_str(), strSystem.c_str());
  }

  int iExit = 0;
  COsUsb* posusb = OsMemNew(COsUsb, nullptr, nullptr, nullptr, nullptr, false, OS_MONITOR_MODE_SERVICE, nullptr,
                            "scanner_service", nullptr, nullptr, false, nullptr, 0, false);
  // MonitorStart fails only for an object without an implementation.
  if (posusb == nullptr || posusb->MonitorStart(true) != OS_STS_SUCCESS) {
    std::fprintf(stderr, "scanner_service: the monitor cannot be made\n");
    iExit = 1;
  } else {
    // Made once the monitor serves and closed before it stops, as the
    // online file is.
    COsSync* possyncInstance = OsMemNew(COsSync);
    if (possyncInstance == nullptr || OsUsbVmScannerServiceObjectCreate(possyncInstance) != OS_STS_SUCCESS) {
      std::fprintf(stderr, "scanner_service: the instance object cannot be made\n");
      iExit = 1;
    } else {
      std::printf("scanner_service: ready lists=%s\n", strLists.c_str());
      std::fflush(stdout);
      const int iSignal = stopsignal.Wait();
      std::printf("scanner_service: stopping (signal %d)\n", iSignal);
      std::fflush(stdout);
    }
    if (possyncInstance) OsMemDelete(possyncInstance);
    posusb->MonitorStop();
  }
  if (posusb) OsMemDelete(posusb);
  OsServicesStop();
  return iExit;
}
