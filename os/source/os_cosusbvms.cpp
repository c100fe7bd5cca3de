// The scanner-service environment of a driver's process.
#include "os_cosusbvms.h"

int32_t OsUsbUseVmScannerService(bool, bool* a_pbUsesService) {
  if (a_pbUsesService) *a_pbUsesService = true;
  return 0;
}
bool IsVmScannerServiceRunning(uint64_t* a_pu64ProcessId) {
  if (a_pu64ProcessId) *a_pu64ProcessId = 0;
  return false;
}
bool OsUsbIsSetupWizardRunning(int32_t, uint64_t* a_pu64ProcessId) {
  if (a_pu64ProcessId) *a_pu64ProcessId = 0;
  return false;
}
int32_t OsUsbFileFlagSessionAware() { return 1; }
int32_t OsUsbIsAnyDeviceLocked(const char*) { return -1; }
const char* OsUsbGetPcidFile() { return ""; }
void StartVmscannerserviceDesktop() {}
void WaitForWia(COsUsb*) {}
bool OsUsbVmScannerServicePath(char* a_szPath, size_t a_sizePath) {
  if (a_sizePath) a_szPath[0] = '\0';
  return false;
}
