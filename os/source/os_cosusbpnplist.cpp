#include "os_cosusbpnplist.h"

COsUsbPnpList::COsUsbPnpList(void*, const char*, const char*) : m_ppod(nullptr) {}
COsUsbPnpList::~COsUsbPnpList() {}
COsUsbPnpList* COsUsbPnpList::Create(void*, const char*, const char*) { return nullptr; }
void COsUsbPnpList::Delete(COsUsbPnpList*) {}
bool COsUsbPnpList::IsUsable() const { return false; }
EOSSTS COsUsbPnpList::Add(const char*, uint32_t*, bool) { return OS_STS_FAIL; }
EOSSTS COsUsbPnpList::Find(OsUsbInfo*, const OsUsbFind*, bool) { return OS_STS_BUSY; }
uint32_t COsUsbPnpList::GetSlot(const char*) { return 0; }
EOSSTS COsUsbPnpList::IsResourceAvailable(const char*) { return OS_STS_BUSY; }
EOSSTS COsUsbPnpList::MonitorStart(OsFileMonitorCallback, void*) { return OS_STS_FAIL; }
void COsUsbPnpList::MonitorStop() {}
EOSSTS COsUsbPnpList::GetSerialList(char* a_szOut, size_t a_sizeOut) {
  if (a_szOut && a_sizeOut) a_szOut[0] = 0;
  return OS_STS_SUCCESS;
}
EOSSTS COsUsbPnpList::CheckForUpdate(char*, size_t, bool, bool) { return OS_STS_FAIL; }
void COsUsbPnpList::ReleaseSlots() {}
EOSSTS COsUsbPnpList::SetSlotEvents(uint32_t, uint32_t, const char*) { return OS_STS_FAIL; }
uint32_t COsUsbPnpList::SlotCount() const { return 0; }
const char* COsUsbPnpList::SlotText(uint32_t) const { return nullptr; }
uint32_t COsUsbPnpList::OwnFirstSlot() const { return 0; }
uint32_t COsUsbPnpList::OwnSlotCount() const { return 0; }
