#include "osp_stillimage.h"

#include <cerrno>

namespace osp {

uint32_t StiListDevices(std::vector<StiDeviceInfo>* a_pvecdevices) {
  if (a_pvecdevices != nullptr) a_pvecdevices->clear();
  return kStiErrorSuccess;
}
uint32_t StiGetDevice(uint32_t, StiDeviceInfo*) { return kStiErrorFileNotFound; }
bool StiParseFileName(const char*, uint32_t*, int32_t*) { return false; }
bool StiParseDescriptors(const uint8_t*, size_t, StiDeviceInfo*) { return false; }
uint32_t StiOpen(const char*, StiFile** a_ppfile) {
  if (a_ppfile != nullptr) *a_ppfile = nullptr;
  return kStiErrorFileNotFound;
}
void StiClose(StiFile*) {}
int StiCompletionFd(const StiFile*) { return -1; }
uint32_t StiStartRead(StiFile*, void*, uint32_t) { return kStiErrorInvalidHandle; }
uint32_t StiStartWrite(StiFile*, const void*, uint32_t) { return kStiErrorInvalidHandle; }
uint32_t StiDeviceIoControl(StiFile*, uint32_t, const void*, uint32_t, void*, uint32_t, uint32_t*) {
  return kStiErrorInvalidHandle;
}
uint32_t StiGetResult(StiFile*, uint32_t*, bool, int32_t*) { return kStiErrorInvalidHandle; }
uint32_t StiCancel(StiFile*) { return kStiErrorSuccess; }
int32_t StiLastDetail() { return 0; }
std::string StiErrorText(uint32_t, int32_t) { return std::string(); }
uint32_t StiMapDetail(int32_t) { return kStiErrorGenFailure; }
void StiShutdown() {}
bool StiRegIsViewKey(const char*) { return false; }
bool StiRegKeyExists(const char*) { return false; }
int StiRegQueryValue(const char*, const char*, uint32_t*, void*, uint32_t*) { return ENOENT; }
int StiRegEnumSubkeys(const char*, std::vector<std::string>*) { return ENOENT; }
int StiRegEnumValues(const char*, std::vector<std::string>*) { return ENOENT; }
uint32_t StiNotifyOpen(StiNotify** a_ppnotify) {
  if (a_ppnotify != nullptr) *a_ppnotify = nullptr;
  return kStiErrorNotSupported;
}
int StiNotifyFd(const StiNotify*) { return -1; }
uint32_t StiNotifyRearm(StiNotify*) { return 0; }
void StiNotifyClose(StiNotify*) {}

}  // namespace osp
