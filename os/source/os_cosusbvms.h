// The process's view of the scanner service: whether a driver works
// through it and whether it runs for this user, the set-up wizard, the
// per-device busy locks, the PC identity file, starting the service on the
// desktop and giving the model's WIA driver time to come online.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os_cossts.h"

class COsSync;
class COsUsb;

// The scanner-service decision: 0 the driver finds its scanner without the
// service, 1 the service path while the service is not online, 2 the
// service runs and is online. Computed once per process; later calls of a
// process that decided 1 or 2 test liveness again. The out flag (may be
// NULL) tells whether the driver's family uses the service.
int32_t OsUsbUseVmScannerService(bool a_bEvaluateInWia, bool* a_pbUsesService);

// Whether a scanner service process serves this user: it runs the installed
// service program file, its user owns the lists folder's "online" file (and,
// with per-user folders, is this process's user, whose instance object it
// has made), and it holds its lock on that file. *a_pu64ProcessId (may be
// NULL) gets its id, 0 when none.
bool IsVmScannerServiceRunning(uint64_t* a_pu64ProcessId);

// Which: 1 the set-up wizard, 2 the uninstaller (bits may be combined).
constexpr int32_t OS_USB_SETUPWIZARD = 1;
constexpr int32_t OS_USB_UNINSTALLER = 2;
bool OsUsbIsSetupWizardRunning(int32_t a_i32Which, uint64_t* a_pu64ProcessId);

// 1 (off) or 2 (on): whether device files are opened session-aware.
int32_t OsUsbFileFlagSessionAware();

// 1 when another process holds one of the folder's "*.lock" files, 0 when
// none does, -1 when the folder is missing or not a device folder. NULL
// tests the configured device folder.
int32_t OsUsbIsAnyDeviceLocked(const char* a_szFolder);

// The path of "pcid.txt" (owned by the module; its folder is made).
const char* OsUsbGetPcidFile();

// Starts the service program on the desktop when it is installed but not
// online; one process at a time, through "startvms.lock".
void StartVmscannerserviceDesktop();

// Gives the model's WIA driver time to come online (the scanner connection
// may be NULL).
void WaitForWia(COsUsb* a_posusb);

// The name the service gives its per-user instance object:
// "Global\vmscannerservice_<user text in hex>_<process id>".
bool OsUsbVmScannerServiceObjectName(uint64_t a_u64ProcessId, char* a_szName, size_t a_sizeName);

// The scanner service makes its instance object for this process in the
// unused object given and holds it while it serves; closing the object (or
// deleting it) removes it. OS_STS_FAIL when it cannot be named or made.
EOSSTS OsUsbVmScannerServiceObjectCreate(COsSync* a_possync);

// The program file the service is recognised by: "<SystemDirectory>/
// vmscannerservice/vmscannerservice". False without a configuration.
bool OsUsbVmScannerServicePath(char* a_szPath, size_t a_sizePath);
