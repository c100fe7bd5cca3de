// The device-list reader over outside texts. Every record it keeps has a
// wire, a known group and device type and texts that end inside their
// fields; what it read is written again, and that text read and written once
// more must give the same text (the writer's output is stable under the
// reader).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "os_cosdevicelist.h"
#include "os_cosmem.h"
#include "../fuzz_check.h"

namespace {

using osfuzz::Check;
using osfuzz::Ends;

void CheckRecord(const OsUsbFind& o) {
  Check(o.bInUse == 1);
  Check(o.eosusbwire == OS_USBWIRE_USB || o.eosusbwire == OS_USBWIRE_ETHER || o.eosusbwire == OS_USBWIRE_WIFI ||
        o.eosusbwire == OS_USBPIPE_STATICIP);
  Check(strcmp(o.szGroup, "models") == 0 || strcmp(o.szGroup, "flatbed") == 0);
  Check(strcmp(o.szDeviceType, "adf") == 0 || strcmp(o.szDeviceType, "flatbedaccessory") == 0 ||
        strcmp(o.szDeviceType, "flatbedintegrated") == 0);
  Check(o.lVid <= 0xFFFF && o.lPid <= 0xFFFF && o.lTls >= 0 && o.lTls <= 3);
  Check(o.lMdnsNeeded >= 0 && o.lMdnsNeeded <= 2 && o.osusbssid.bSsidLength <= 32);
  Ends(o.szModelName), Ends(o.szSerialNumber), Ends(o.szMfg), Ends(o.szMdl), Ends(o.szIpv4), Ends(o.szIpdns);
  Ends(o.szNetworkAddress), Ends(o.szHost), Ends(o.osusbssid.szSsid), Ends(o.osusbssid.szSsidHex);
  Ends(o.szLockPortIn), Ends(o.szNicGuid), Ends(o.szMinimumSerialNumber), Ends(o.szDeviceFriendlyName);
}

// Reads the text into a list, checking each record; false when it does not
// read.
bool Read(const char* a_sz, COsDeviceList* a_pos) {
  if (!a_pos->LoadDeviceConfig(nullptr, a_sz)) return false;
  for (OsUsbFind* p = a_pos->GetFirst("fuzz", __FILE__, __LINE__, true); p; p = a_pos->GetNext(p)) CheckRecord(*p);
  a_pos->Unlock();
  return true;
}

std::string Write(COsDeviceList* a_pos, bool* a_pbOk) {
  char* sz = COsDeviceList::CreateDeviceList(a_pos, false, nullptr, nullptr, 0, nullptr, false, false, nullptr, false,
                                             false, false);
  *a_pbOk = sz != nullptr;
  std::string str = sz ? sz : "";
  if (sz) OsMemFree(sz, __FILE__, __LINE__, OS_LOG_MEM, true);
  return str;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* a_pu8Data, size_t a_sizeData) {
  static COsMem* s_posmem = g_posmem ? g_posmem : new COsMem(OS_MEMMETHOD_GLOBALALLOC, true);
  (void)s_posmem;
  const std::string strText(reinterpret_cast<const char*>(a_pu8Data), a_sizeData);
  COsDeviceList list1;
  if (!Read(strText.c_str(), &list1)) return 0;
  bool bOk = false;
  const std::string str1 = Write(&list1, &bOk);
  if (!bOk) return 0;  // too many records for one text
  COsDeviceList list2;
  Check(Read(str1.c_str(), &list2));
  const std::string str2 = Write(&list2, &bOk);
  Check(bOk);
  COsDeviceList list3;
  Check(Read(str2.c_str(), &list3));
  Check(Write(&list3, &bOk) == str2);
  return 0;
}
