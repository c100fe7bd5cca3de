// The client of the scanner service's per-model list files.
#include "os_cosusbnewpnplist.h"

struct COsUsbNewPnpListState {
  void* pvOwner = nullptr;
};

COsUsbNewPnpList::COsUsbNewPnpList(void* a_pvOwner) : m_pstate(new COsUsbNewPnpListState) {
  m_pstate->pvOwner = a_pvOwner;
}
COsUsbNewPnpList::~COsUsbNewPnpList() {
  MonitorStop();
  delete m_pstate;
}
EOSSTS COsUsbNewPnpList::MonitorStart(OsUsbNewPnpListCallback, void*) { return OS_STS_FAIL; }
void COsUsbNewPnpList::MonitorStop() {}
COsDeviceList* COsUsbNewPnpList::Poll() { return nullptr; }
const char* COsUsbNewPnpList::GetListPath() const { return ""; }
const char* COsUsbNewPnpList::GetEventsPath() const { return ""; }
void* COsUsbNewPnpList::GetOwner() const { return m_pstate->pvOwner; }
bool COsUsbNewPnpList::IsOnlineFileLocked(const char*) { return false; }
