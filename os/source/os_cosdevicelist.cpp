// First cut: the interface only, filled in by the following changes.
#include "os_cosdevicelist.h"

#include <cstring>

bool OsUsbSsidFromHex(OsUsbSsid*, const char*) { return false; }
bool OsUsbSsidFromText(OsUsbSsid*, const char*) { return false; }
bool OsUsbSsidFromBytes(OsUsbSsid*, const uint8_t*, size_t) { return false; }
void OsUsbDumpDevice(const char*, const OsUsbFind*) {}
const char* OsUsbWireName(uint32_t) { return "OS_USBWIRE_UNDEFINED"; }
void OsDeviceListSetServices(const OsDeviceListServices*) {}
COsDeviceList::COsDeviceList() : m_poslnk(nullptr) { memset(&m_osusbfind, 0, sizeof(m_osusbfind)); }
COsDeviceList::~COsDeviceList() {}
bool COsDeviceList::LinkCreate(const OsUsbFind*, OsUsbFind*, bool) { return false; }
OsUsbFind* COsDeviceList::LinkCreateAndLock(const OsUsbFind*) { return nullptr; }
void COsDeviceList::LinkFree(const OsUsbFind*, bool) {}
void COsDeviceList::LinkFreeAll() {}
OsUsbFind* COsDeviceList::GetFirst(const char*, const char*, int, bool) { return nullptr; }
OsUsbFind* COsDeviceList::GetNext(OsUsbFind*) { return nullptr; }
bool COsDeviceList::IsEmpty() { return true; }
void COsDeviceList::Unlock() {}
OsUsbFind* COsDeviceList::Find(const char*, const char*, int, const OsUsbFind*, bool, bool) { return nullptr; }
OsUsbFind* COsDeviceList::FindNetwork(const char*, const char*, int, const OsUsbFind*) { return nullptr; }
void COsDeviceList::DeviceFoundClearAll() {}
void COsDeviceList::DeviceFoundRemoveIfNotFound(OsDeviceListRemoveCallback, void*) {}
COsDeviceList* COsDeviceList::GetSnapshot(COsDeviceList*, const EOSUSBWIRE*) { return nullptr; }
EOSSTS COsDeviceList::Load(bool, const char*) { return OS_STS_FAIL; }
bool COsDeviceList::Update(OsUsbFind*, const OsUsbFind*) { return false; }
void COsDeviceList::SetSurpriseRemoval(OsUsbFind*, bool) {}
bool COsDeviceList::SurpriseRemovalCheck(OsUsbFind*, bool*) { return false; }
char* COsDeviceList::CreateDeviceList(COsDeviceList*, bool, const OsUsbFind*, char*, size_t, const OsUsbFind*, bool,
                                      bool, COsDnsResolver*, bool, bool, bool) {
  return nullptr;
}
EOSSTS COsDeviceList::UpdateFile(const char*, COsDeviceList*, const OsUsbFind*, COsDnsResolver*, COsDeviceList*, bool,
                                 bool, const char*, int) {
  return OS_STS_FAIL;
}
void COsDeviceList::TruncatePnpLists() {}
bool COsDeviceList::LoadDeviceConfig(const char*, const char*) { return false; }
OsUsbFind* COsDeviceList::ParseDeviceList(const char*, const char*) { return nullptr; }
bool OsUsbDeviceDllUsesVmScannerService(const char*, char**, bool*, bool*) { return false; }
#define STUB(name) \
  EOSSTS COsDeviceList::COsDeviceList_##name(OsXmlCallback*) { return OS_STS_SUCCESS; }
OS_DEVICELIST_HANDLERS(STUB)
bool COsDeviceList::UpdateFields(
    OsUsbFind* a_posusbfind, uint32_t a_eosusbwire, const char* a_szGroup, const char* a_szModelName,
    const char* a_szSerialNumber, uint32_t a_sizetMaxChunkSize, OsUsbInfo* a_posusbinfo, uint32_t a_eosusbversion,
    uint32_t a_lVid, uint32_t a_lPid, const uint8_t* a_pab1394, uint32_t a_eosusbconnection,
    const char* a_szNetworkAddress, const char* a_szDevicefilename, const char* a_szDeviceType,
    const char* a_szFlatbedIntegrated, uint32_t a_bSimDefault, int32_t a_lPnp, uint32_t a_bMonitorCache,
    const char* a_szDeviceFriendlyName, const char* a_szFolder, const char* a_szMfg, const char* a_szMdl,
    uint32_t a_bInUse, uint32_t a_bFound, const char* a_szDirectory, const char* a_szResourceModelName,
    const char* a_szResourceDeviceType, const char* a_szResourceDeviceFilename, int32_t a_lAdapterIndex,
    const char* a_szDnsSuffix, const char* a_szAdapterDescription, const char* a_szNicFriendlyName,
    const char* a_szNicGuid, const OsUsbSsid* a_posusbssid, const char* a_szSsidAdhoc, int32_t a_lMtu,
    const char* a_szIpdns, const char* a_szIpv4, const char* a_szIpv6, const uint8_t* a_pabIpv4,
    const uint8_t* a_pabIpv6, const char* a_szLockPortIn, const char* a_szLockPortOut, const char* a_szEventPortIn,
    const char* a_szService, uint32_t a_lTtl, const char* a_szHost, const char* a_szMdnsName, uint32_t a_u16Priority,
    uint32_t a_u16Weight, const char* a_szNetSerialNumber, const char* a_acTxt, uint32_t a_bStaticipOnline,
    int32_t a_lTls, int32_t a_lMdnsNeeded, uint32_t a_lRevision, const char* a_szUsbSerialNumber,
    const char* a_szMinimumSerialNumber, const char* a_szMaximumSerialNumber, uint64_t a_u64DnsAnswerTime) {
  return false;
}
