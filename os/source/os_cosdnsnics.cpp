#include "os_cosdnsnics.h"

#include "os_coslog.h"

// Interface first; the adapter layer follows.
class COsDnsNicsImpl {};

COsDnsNics::COsDnsNics(COsDeviceList*) : m_posdnsnicsimpl(nullptr) {}
COsDnsNics::~COsDnsNics() = default;
bool COsDnsNics::UpdateList(bool* a_pbChanged, OsSocketInfoCallback, void*) {
  if (a_pbChanged != nullptr) *a_pbChanged = false;
  return false;
}
bool COsDnsNics::AddAdapter(const OsNicAddress*, bool* a_pbAdded) {
  if (a_pbAdded != nullptr) *a_pbAdded = false;
  return false;
}
bool COsDnsNics::Find(const OsNicAddress*, OsNicAddress*) { return false; }
bool COsDnsNics::FindSocketInfo(uint32_t, OsNicAddress*) { return false; }
void COsDnsNics::RemoveSocketInfo(const OsNicAddress*) {}
OsSocketInfo* COsDnsNics::SocketInfoGetFirst(const char*, const char*, int) { return nullptr; }
OsSocketInfo* COsDnsNics::SocketInfoGetNext(OsSocketInfo*) { return nullptr; }
void COsDnsNics::SocketInfoUnlock() {}
bool COsDnsNics::Read(COsLnk*, int64_t) { return false; }
EOSSTS COsDnsNics::Write(const void*, uint32_t, bool) { return OS_STS_OFFLINE; }
void COsDnsNics::SetCancel(uint32_t) {}
uint32_t COsDnsNics::GetCancel(uint64_t*) { return 0; }
void COsDnsNics::ResetChange(uint64_t*) {}
bool COsDnsNics::NotifyStart() { return false; }
void COsDnsNics::NotifyStop(COsThread*) {}
void COsDnsNics::Dump() {}
bool COsDnsNics::NicsGet(char*, size_t) { return false; }
bool COsDnsNics::NicsScanSsid(const char*, const char*, COsThread*) { return false; }
void COsDnsNics::AutoConnect() {}
bool COsDnsNics::NicsSet(const char*, const char*) { return false; }
bool COsDnsNics::NicsRevert(const char*, const char*) { return false; }
