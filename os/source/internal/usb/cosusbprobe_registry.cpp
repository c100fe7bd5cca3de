// The legacy probe's search of the still-image registry keys and device
// files, and its online check of the chosen device.

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "internal/device/cosdevicelist_impl.h"
#include "internal/usb/cosusbprobe_common.h"
#include "internal/usb/cosusbprobe_legacy.h"
#include "os_coscfg.h"
#include "os_coscfginfo.h"
#include "os_coscfgregistry.h"
#include "os_coslog.h"
#include "os_cosstring.h"
#include "os_costime.h"
#include "os_cosusb.h"
#include "os_cosusbvms.h"
// The registry and the still-image device files are the platform layer's.
#include "internal/core/cosstring_case.h"
#include "osp_registry.h"
#include "osp_stillimage.h"

namespace {

// This GUID is spelled in upper case here and in lower case in kszClassGuid. The Driver comparison
// in FindSerial ignores case, so the two spellings do not have to agree.
constexpr char kszClassKey[] = "SYSTEM\\CurrentControlSet\\Control\\Class\\{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}";
constexpr char kszUsbKey[] = "SYSTEM\\CurrentControlSet\\Enum\\USB";
constexpr char kszUsbscanEnumKey[] = "SYSTEM\\CurrentControlSet\\Services\\usbscan\\Enum";
constexpr char kszClassGuid[] = "{6bdd1fc6-810f-11d0-bec7-08002be2092f}";
// Unescaped this reads \\.\Usbscan, and the number of the device file follows it. ReadClassSubkey
// turns away entries whose CreateFileName starts differently.
constexpr char kszDeviceFilePrefix[] = "\\\\.\\Usbscan";
constexpr int32_t kClassIndexMax = 9999;
// The first system enumeration whose usbscan Enum key tells attachment.
constexpr int32_t kOsEnumNewRegistry = 14;

// Tells whether the detailed registry trace is wanted: a log must exist and bit 0x8000 of its
// debug value must be set. Without a log the answer is false, so callers need no null check of
// their own.
bool RegistryTrace() { return g_poslog != nullptr && (g_poslog->GetDebug() & 0x8000) != 0; }

// The do/while wrapper makes the macro one statement, so it can follow an if without braces, as
// Probe uses it. The arguments are evaluated only when the trace is on, so they must not carry
// side effects the code relies on. The lines go out at error level although they report no error.
#define REGTRACE(...)                                      \
  do {                                                     \
    if (RegistryTrace()) OSLOG(OS_LOG_ERROR, __VA_ARGS__); \
  } while (0)

// One root's folder for the calls below.
struct Hklm {
  // Starts zeroed, so a folder that was never filled in reads as not Ok.
  char sz[512] = {};
  bool Ok() const { return sz[0] != '\0'; }
};

// A failed lookup empties the buffer again, whatever the call may have left in it, so Ok() is the
// one test a caller needs. Probe and Online make that test before they enumerate and treat a
// missing root like a missing key, with ENOENT.
Hklm Top() {
  Hklm hklm;
  if (!OsCfgRegistryTop("HKEY_LOCAL_MACHINE", hklm.sz, sizeof(hklm.sz))) hklm.sz[0] = '\0';
  return hklm;
}

// A string value cut to what fits the buffer; the registry's error.
int QueryText(const Hklm& a_top, const std::string& a_strKey, const char* a_szName, char* a_szOut, size_t a_sizeOut) {
  // The output is emptied first, so a caller that ignores the error, as Probe does for
  // ProviderName and DriverDesc, still finds a valid empty string.
  a_szOut[0] = '\0';
  // One byte more than the registry may fill: a registry string need not end in a zero, and when
  // the data takes up the whole a_sizeOut bytes the terminator still has a place. With a 64-byte
  // output up to 64 bytes are read, vec[64] is the terminator and at most 63 characters reach the
  // caller.
  std::vector<char> vec(a_sizeOut + 1, '\0');
  uint32_t u32Type = 0, u32Size = uint32_t(a_sizeOut);
  const int i = osp::RegQueryValue(a_top.sz, a_strKey.c_str(), a_szName, &u32Type, vec.data(), &u32Size);
  if (i != 0) return i;
  if (u32Size > a_sizeOut) u32Size = uint32_t(a_sizeOut);
  vec[u32Size] = '\0';
  SStrNcpy(a_szOut, a_sizeOut, vec.data(), a_sizeOut - 1);
  return 0;
}

// Returns the registry's error, 0 for success. The value is set to 0 before the call and its type
// is not checked, so a caller must look at the result to tell a stored 0 from a value that was not
// found.
int QueryDword(const Hklm& a_top, const std::string& a_strKey, const char* a_szName, uint32_t* a_pu32) {
  uint32_t u32Type = 0, u32Size = sizeof(*a_pu32);
  *a_pu32 = 0;
  return osp::RegQueryValue(a_top.sz, a_strKey.c_str(), a_szName, &u32Type, a_pu32, &u32Size);
}

std::string Lower(std::string a_str) {
  // The cast matters because tolower is undefined for negative values, which a plain char above
  // 0x7F can have.
  for (char& ch : a_str) ch = char(tolower(static_cast<unsigned char>(ch)));
  return a_str;
}

// Compares only as many characters as the prefix has, so an empty prefix puts no condition on the
// text. FindSerial relies on this for a very short matching id.
bool StartsWithI(const char* a_sz, const char* a_szPrefix) {
  return cosstring::CompareNoCaseN(a_sz, a_szPrefix, strlen(a_szPrefix)) == 0;
}

// Derives the version from the bulk packet size of each USB generation: 1024 and up gives 0x300,
// 512 to 1023 gives 0x200, and anything lower gives 0x101. A value below 64 is logged but still
// answered with 0x101, so the caller gets a version in every case.
uint32_t UsbVersion(uint32_t a_u32ReadAlignment) {
  if (a_u32ReadAlignment < 64)
    OSLOG(OS_LOG_ERROR, "Invalid uReadDataAlignment, assuming 64 (USB 1.1)...%u", unsigned(a_u32ReadAlignment));
  if (a_u32ReadAlignment >= 1024) return 0x300;
  if (a_u32ReadAlignment >= 512) return 0x200;
  return 0x101;
}

// The device file's read alignment as its USB version; false when the file
// does not open or does not answer.
// The online check (a_blLog) logs its failures and writes no registry
// trace.
bool ReadUsbVersion(const char* a_szDeviceFile, uint32_t* a_pu32Version, bool a_blLog) {
  const bool blTrace = !a_blLog && RegistryTrace();
  osp::StiFile* pfile = nullptr;
  if (blTrace) OSLOG(OS_LOG_ERROR, "usbpnp>>>     CreateFileA(%s) before", a_szDeviceFile);
  const uint32_t u32Open = osp::StiOpen(a_szDeviceFile, &pfile);
  if (blTrace) OSLOG(OS_LOG_ERROR, "usbpnp>>>     CreateFileA() after...%p", static_cast<void*>(pfile));
  if (u32Open != osp::kStiErrorSuccess) {
    if (a_blLog) OSTRACE(OS_LOG_TRACE, "usbpnp>>> probe: error opening device...");
    return false;
  }
  osp::StiChannelInfo info{};
  uint32_t u32Returned = 0;
  if (blTrace) OSLOG(OS_LOG_ERROR, "usbpnp>>>     DeviceIoControl() before");
  const uint32_t u32Ioctl =
      osp::StiDeviceIoControl(pfile, osp::kStiIoctlGetChannelAlignRqst, nullptr, 0, &info, sizeof(info), &u32Returned);
  if (blTrace) OSLOG(OS_LOG_ERROR, "usbpnp>>>     DeviceIoControl() after...%d", int(u32Ioctl));
  if (blTrace) OSLOG(OS_LOG_ERROR, "usbpnp>>>     CloseHandle() before");
  // Closed before the result of the control call is looked at, so the failure path below does not
  // leave the device file open.
  osp::StiClose(pfile);
  if (blTrace) OSLOG(OS_LOG_ERROR, "usbpnp>>>     CloseHandle() after");
  if (u32Ioctl != osp::kStiErrorSuccess) {
    if (a_blLog) OSTRACE(OS_LOG_TRACE, "usbpnp>>> probe: IOCTL_GET_CHANNEL_ALIGN_RQST failed...");
    return false;
  }
  *a_pu32Version = UsbVersion(info.u32ReadDataAlignment);
  return true;
}

// The serial number of the class subkey's device: the instance under the
// hardware ids of "usb\vid_...&pid_..." whose Driver names that subkey. The
// device text is "usb\<hardware id>" in lower case, the revision the number
// after "&rev_" when the id carries one.
bool FindSerial(const Hklm& a_top, const char* a_szMatchingId, const char* a_szSubkey, std::string* a_pstrSerial,
                std::string* a_pstrDeviceText, uint32_t* a_pu32Revision) {
  std::vector<std::string> vecIds;
  if (osp::RegEnumSubkeys(a_top.sz, kszUsbKey, &vecIds) != 0) return false;
  // Drops the leading "usb\" because the subkeys of the USB key are named without it:
  // "usb\vid_1234&pid_5678" leaves "vid_1234&pid_5678". This is used as a prefix, so
  // "VID_1234&PID_5678&REV_0100" is searched as well. The Driver value then decides which instance
  // belongs to the class subkey.
  const char* szRest = strlen(a_szMatchingId) > 4 ? a_szMatchingId + 4 : "";
  // The Driver value of a device instance has the form class GUID, backslash, class subkey. For
  // subkey "0003" that is 38 + 1 + 4 = 43 characters, which fits the 64-byte buffer it is compared
  // from below.
  const std::string strDriver = std::string(kszClassGuid) + "\\" + a_szSubkey;
  for (const std::string& strId : vecIds) {
    if (!StartsWithI(strId.c_str(), szRest)) continue;
    const std::string strIdKey = std::string(kszUsbKey) + "\\" + strId;
    if (!osp::RegKeyExists(a_top.sz, strIdKey.c_str())) continue;
    // Lower case is needed here: the searches for "&rev_" below, and for "vid_" and "pid_" in
    // Probe, are case-sensitive.
    std::string strText = Lower("usb\\" + strId);
    uint32_t u32Revision = 0;
    const size_t sizeRev = strText.find("&rev_");
    // At least one character must follow the five of "&rev_". The digits are read as decimal, so
    // "&rev_0100" becomes 100, and the %04u formats in AttachedForProbe turn it back into "0100".
    if (sizeRev != std::string::npos && strText.size() - sizeRev > 5)
      u32Revision = uint32_t(strtoul(strText.c_str() + sizeRev + 5, nullptr, 10)) & 0xFFFF;
    std::vector<std::string> vecInstances;
    const int iEnum = osp::RegEnumSubkeys(a_top.sz, strIdKey.c_str(), &vecInstances);
    // A failed enumeration is only logged. The list is then walked as it stands and the remaining
    // hardware ids still get their turn.
    if (iEnum != 0) OSLOG(OS_LOG_ERROR, "usbpnp>>> probe: RegEnumKeyEx failed (continuing anyway)...%d", iEnum);
    for (const std::string& strInstance : vecInstances) {
      OSTRACE(OS_LOG_TRACE, "usbpnp>>> probe: check serial number...<%s>", strInstance.c_str());
      char szDriver[64];
      const int i = QueryText(a_top, strIdKey + "\\" + strInstance, "Driver", szDriver, sizeof(szDriver));
      if (i != 0) {
        OSLOG(OS_LOG_ERROR, "usbpnp>>> probe: RegQueryValueEx failed (continuing anyway)...%d", i);
        continue;
      }
      // The first instance with the right driver ends the search. The outputs are written only
      // here, so on a false return they keep what the caller put in them.
      if (cosstring::CompareNoCase(szDriver, strDriver.c_str()) == 0) {
        *a_pstrSerial = strInstance;
        *a_pstrDeviceText = strText;
        *a_pu32Revision = u32Revision;
        return true;
      }
    }
  }
  return false;
}

// Whether the usbscan Enum key lists the device under one of the names.
bool ListedInUsbscanEnum(const Hklm& a_top, const std::vector<std::string>& a_vecstrNames) {
  std::vector<std::string> vecValues;
  const int i = osp::RegEnumValues(a_top.sz, kszUsbscanEnumKey, &vecValues);
  if (i != 0) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> probe: RegOpenKeyEx failed...%s %d", kszUsbscanEnumKey, i);
    return false;
  }
  // The data of each value is compared, not its name. The data is a device path such as
  // USB\VID_1234&PID_5678\serial, and case is ignored, so callers may pass names in either case.
  // Values that cannot be read are skipped.
  for (const std::string& strValue : vecValues) {
    char szData[512];
    if (QueryText(a_top, kszUsbscanEnumKey, strValue.c_str(), szData, sizeof(szData)) != 0) continue;
    for (const std::string& strName : a_vecstrNames) {
      if (cosstring::CompareNoCase(szData, strName.c_str()) == 0) return true;
    }
  }
  OSLOG(OS_LOG_ERROR, "usbpnp>>> probe: we didn't find anything suitable in usbscan/enum...");
  return false;
}

// Being attached takes a Linked value that exists and is not 0. A missing value and a 0 both give
// false, but each has its own log line so that the two can be told apart.
bool Linked(const Hklm& a_top, const std::string& a_strKey) {
  uint32_t u32 = 0;
  const int i = QueryDword(a_top, a_strKey, "Linked", &u32);
  if (i != 0) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> RegQueryValueEx(Linked) not found...%s %d", a_strKey.c_str(), i);
    return false;
  }
  if (u32 == 0) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> RegQueryValueEx(Linked) is 0...%s", a_strKey.c_str());
    return false;
  }
  return true;
}

// Builds the key Windows keeps for a device interface, in which the backslashes of the device path
// are written as "#". The id has to come without its "usb\" prefix, as the format supplies the USB
// part itself.
std::string InterfaceKey(const char* a_szId, const char* a_szSerial) {
  char sz[1024];
  SStrPrintf(sz, sizeof(sz), "SYSTEM\\CurrentControlSet\\Control\\DeviceClasses\\%s\\##?#USB#%s#%s#%s\\#\\Control",
             kszClassGuid, a_szId, a_szSerial, kszClassGuid);
  return sz;
}

// The probe's attachment test for a vid, pid, revision and serial number.
bool AttachedForProbe(const Hklm& a_top, uint32_t a_lVid, uint32_t a_lPid, uint32_t a_u32Revision,
                      const std::string& a_strSerial) {
  const int32_t lOsEnum = COsCfg::InfoGetLong(OS_CFGINFO_OS_ENUM, 0, false);
  // The configuration switch can force the usbscan Enum test on a system whose number is below 14.
  // The other branch looks at the device interface key instead.
  if (lOsEnum >= kOsEnumNewRegistry || cosusbprobe::CfgNumber(OS_CFGTAG_FORCENEWREGISTRYPROBE) != 0) {
    char szA[512], szB[512];
    // The device may be listed with or without its revision, so both spellings are offered and
    // either one is enough. For vid 0x1234, pid 0x5678, revision 100 and serial AB1 they are
    // USB\VID_1234&PID_5678\AB1 and USB\VID_1234&PID_5678&REV_0100\AB1.
    SStrPrintf(szA, sizeof(szA), "USB\\VID_%04X&PID_%04X\\%s", unsigned(a_lVid), unsigned(a_lPid), a_strSerial.c_str());
    SStrPrintf(szB, sizeof(szB), "USB\\VID_%04X&PID_%04X&REV_%04u\\%s", unsigned(a_lVid), unsigned(a_lPid),
               unsigned(a_u32Revision), a_strSerial.c_str());
    OSTRACE(OS_LOG_TRACE, "usbpnp>>> probe: trying...<%s>", szA);
    OSTRACE(OS_LOG_TRACE, "usbpnp>>> probe: also.....<%s>", szB);
    return ListedInUsbscanEnum(a_top, {szA, szB});
  }
  char szId[64];
  if (a_u32Revision != 0)
    SStrPrintf(szId, sizeof(szId), "vid_%04x&pid_%04x&rev_%04u", unsigned(a_lVid), unsigned(a_lPid),
               unsigned(a_u32Revision));
  else
    SStrPrintf(szId, sizeof(szId), "vid_%04x&pid_%04x", unsigned(a_lVid), unsigned(a_lPid));
  std::string strKey = InterfaceKey(szId, a_strSerial.c_str());
  OSTRACE(OS_LOG_TRACE, "usbpnp>>> probe: trying...<%s>", strKey.c_str());
  // Revision 0 can mean that the id carried none or that it read "rev_0000". The key without a
  // revision is tried first and the one with "rev_0000" second. With any other revision there is
  // just the one key to try.
  if (!osp::RegKeyExists(a_top.sz, strKey.c_str()) && a_u32Revision == 0) {
    SStrPrintf(szId, sizeof(szId), "vid_%04x&pid_%04x&rev_0000", unsigned(a_lVid), unsigned(a_lPid));
    strKey = InterfaceKey(szId, a_strSerial.c_str());
  }
  if (!osp::RegKeyExists(a_top.sz, strKey.c_str())) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> probe: RegOpenKeyEx failed...%s %d", strKey.c_str(), ENOENT);
    return false;
  }
  return Linked(a_top, strKey);
}

// The registered serial-number range; false (traced) when the serial
// number lies outside it.
bool InRange(const OsUsbFind& a_osusbfind, const std::string& a_strSerial) {
  uint64_t u64S = 0, u64Lo = 0, u64Hi = 0;
  cosdevicelist::SerialValue(a_strSerial.c_str(), &u64S);
  cosdevicelist::SerialValue(a_osusbfind.szMinimumSerialNumber, &u64Lo);
  cosdevicelist::SerialValue(a_osusbfind.szMaximumSerialNumber, &u64Hi);
  // An empty bound is no bound: with both empty every serial number passes. This is tested on the
  // text, because the number 0 could also be a real limit.
  const bool blLo = a_osusbfind.szMinimumSerialNumber[0] != '\0';
  const bool blHi = a_osusbfind.szMaximumSerialNumber[0] != '\0';
  bool blFails = false;
  if (blLo && blHi) {
    // Both ends belong to the range: with 100 and 200 registered, 100 and 200 pass while 99 and
    // 201 fail.
    blFails = u64S < u64Lo || u64S > u64Hi;
    if (blFails)
      OSTRACE(OS_LOG_TRACE, "usbpnp>>> scanner doesn't meet the serial number range...<%llu> < <%llu> < <%llu> fails",
              (unsigned long long)u64Lo, (unsigned long long)u64S, (unsigned long long)u64Hi);
  } else if (blLo) {
    blFails = u64S < u64Lo;
    if (blFails)
      OSTRACE(OS_LOG_TRACE, "usbpnp>>> scanner doesn't meet the minimum serial number value...<%llu> < <%llu> fails",
              (unsigned long long)u64S, (unsigned long long)u64Lo);
  } else if (blHi) {
    blFails = u64S > u64Hi;
    if (blFails)
      OSTRACE(OS_LOG_TRACE, "usbpnp>>> scanner doesn't meet the maximum serial number value...<%llu> > <%llu> fails",
              (unsigned long long)u64S, (unsigned long long)u64Hi);
  }
  if (blFails) {
    OSTRACE(OS_LOG_TRACE, "usbpnp>>> Vendor Id...........0x%04x", unsigned(a_osusbfind.lVid));
    OSTRACE(OS_LOG_TRACE, "usbpnp>>> Product Id..........0x%04x", unsigned(a_osusbfind.lPid));
  }
  return !blFails;
}

// One class subkey as both walks read it: its device file and matching id.
bool ReadClassSubkey(const Hklm& a_top, const std::string& a_strSubkey, char* a_szDeviceFile, size_t a_sizeDeviceFile,
                     char* a_szMatchingId, size_t a_sizeMatchingId, bool a_blTrace) {
  const bool blTrace = a_blTrace && RegistryTrace();
  const std::string strKey = std::string(kszClassKey) + "\\" + a_strSubkey;
  if (blTrace) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>>");
    OSLOG(OS_LOG_ERROR, "usbpnp>>>   RegOpenKeyExA(%s) before", a_strSubkey.c_str());
    OSLOG(OS_LOG_ERROR, "usbpnp>>>   RegOpenKeyExA() after...%d",
          osp::RegKeyExists(a_top.sz, strKey.c_str()) ? 0 : ENOENT);
    OSLOG(OS_LOG_ERROR, "usbpnp>>>   RegQueryValueExA(CreateFileName) before");
  }
  const int i = QueryText(a_top, strKey, "CreateFileName", a_szDeviceFile, a_sizeDeviceFile);
  if (blTrace) OSLOG(OS_LOG_ERROR, "usbpnp>>>   RegQueryValueExA(%s) after...%d", a_szDeviceFile, i);
  // A class subkey without a usbscan device file is passed over, and at this point the matching id
  // has not been written. Callers may use the two buffers only after a true return.
  if (i != 0 || !StartsWithI(a_szDeviceFile, kszDeviceFilePrefix)) return false;
  if (blTrace) OSLOG(OS_LOG_ERROR, "usbpnp>>>   RegQueryValueExA(MatchingDeviceId) before");
  if (QueryText(a_top, strKey, "MatchingDeviceId", a_szMatchingId, a_sizeMatchingId) != 0 || a_szMatchingId[0] == '\0')
    return false;
  return true;
}

// Plain functions around the owner's methods, so that they fit the function pointers of
// LegacyLock. Online takes its lock through that table and not by calling the owner directly.
int32_t OwnerIsLocked(COsUsb* a_posusb) { return a_posusb->IsDeviceLocked(); }
EOSSTS OwnerLock(COsUsb* a_posusb, int32_t a_lTimeoutMs) { return a_posusb->Lock(a_lTimeoutMs); }

const cosusbprobe::LegacyLock kOwnerLock = {OwnerIsLocked, OwnerLock};
const cosusbprobe::LegacyLock* s_plegacylock = &kOwnerLock;

}  // namespace

// Passing null brings back the owner's own lock. Only the pointer is kept, so the table handed in
// has to outlive its use by Online.
void cosusbprobe::SetLegacyLock(const LegacyLock* a_plegacylock) {
  s_plegacylock = a_plegacylock ? a_plegacylock : &kOwnerLock;
}

// Walks the class subkeys and, for each, the registered devices. A candidate has to pass in turn
// the id, the device file, the serial number, the attachment test and the serial range before it
// is entered. The entries are then sorted and the first of group "models" is taken as the found
// device. Returns success with a device found, end of list when none qualifies, and fail when the
// probe is not set up or the class key cannot be read.
EOSSTS COsUsbProbeLegacy::Probe() {
  OSTRACE(OS_LOG_TRACE, "usbpnp>>> probe enter...");
  if (m_pentries == nullptr || m_pentries->aosusbinfoProbed == nullptr) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> Not initialized...");
    return OS_STS_FAIL;
  }
  cosusbprobe::Entries* pe = m_pentries;
  std::lock_guard<std::recursive_mutex> lock(pe->mutex);
  if (pe->blSimulation) return cosusbprobe::Simulate(pe, true);

  // With nothing registered the inner loop still has to run once. That single pass leaves out the
  // id and range tests and so accepts any attached USB device.
  const uint32_t u32Wanted = pe->u32Registered ? pe->u32Registered : 1;
  // The wait happens with the entries' mutex held, so other calls that need these entries are held
  // up for as long as the configured delay.
  if (OsCfgIsWiaHost() != 0 && strncmp(pe->aosusbinfoRegistered[0].osusbfind.szDeviceType, "adf", 3) == 0) {
    OSTRACE(OS_LOG_TRACE, "usbpnp>>> probe: sleep to wait for a flatbed...");
    OsSleep(int32_t(cosusbprobe::CfgNumber(OS_CFGTAG_FORCEDELAYADFFORFLATBED)));
  }
  const Hklm top = Top();
  REGTRACE("usbpnp>>> RegOpenKeyExA(%s) before", kszClassKey);
  std::vector<std::string> vecSubkeys;
  const int iClass = top.Ok() ? osp::RegEnumSubkeys(top.sz, kszClassKey, &vecSubkeys) : ENOENT;
  REGTRACE("usbpnp>>> RegOpenKeyExA() after...%d", iClass);
  if (iClass != 0) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> probe: RegOpenKeyEx failed...%d", iClass);
    OSTRACE(OS_LOG_TRACE, "usbpnp>>> probe exit...");
    return OS_STS_FAIL;
  }
  // The old results are cleared only after the class key has been read. A probe that fails before
  // this point leaves the previous devices and the found device in place.
  memset(pe->aosusbinfoProbed, 0, sizeof(OsUsbInfo) * OS_USBPROBE_ENTRIES);
  memset(&pe->osusbinfoFound, 0, sizeof(pe->osusbinfoFound));
  pe->u32Probed = 0;
  bool blRejected = false;
  std::string strLastSerial;

  int32_t lIndex = 0;
  for (const std::string& strSubkey : vecSubkeys) {
    // The counter is compared before it is raised, so subkeys 0 to 9999 are looked at and the one
    // after them ends the walk. Skipped subkeys count too.
    if (lIndex++ > kClassIndexMax) break;
    // Device subkeys are numbered, such as "0000". Others, such as "Properties", hold no device.
    if (strSubkey.empty() || strSubkey[0] < '0' || strSubkey[0] > '9') continue;
    char szDeviceFile[64], szMatchingId[512];
    if (!ReadClassSubkey(top, strSubkey, szDeviceFile, sizeof(szDeviceFile), szMatchingId, sizeof(szMatchingId), true))
      continue;
    // A device file set in the entries narrows the probe to that one device. When it is empty, all
    // of them are considered.
    if (pe->szDeviceFile[0] != '\0' && cosstring::CompareNoCase(szDeviceFile, pe->szDeviceFile) != 0) continue;
    OSTRACE(OS_LOG_TRACE, "usbpnp>>> probe: <%s> <%s> <%s>", strSubkey.c_str(), szMatchingId, szDeviceFile);
    if (!StartsWithI(szMatchingId, "usb")) continue;

    // The second condition keeps u32Probed inside the probed array. The loop does not stop at a
    // match, so a device that fits two registrations is entered once for each.
    for (uint32_t j = 0; j < u32Wanted && pe->u32Probed < uint32_t(OS_USBPROBE_ENTRIES); ++j) {
      const OsUsbFind& osusbfindReg = pe->aosusbinfoRegistered[j].osusbfind;
      if (pe->u32Registered) {
        char szWanted[64];
        // The whole id must match, not just its beginning: vid 0x1234 and pid 0x5678 give
        // "usb\vid_1234&pid_5678", and an id with anything after that is passed over. The masks
        // keep each number to four digits.
        SStrPrintf(szWanted, sizeof(szWanted), "usb\\vid_%04x&pid_%04x", unsigned(osusbfindReg.lVid & 0xFFFF),
                   unsigned(osusbfindReg.lPid & 0xFFFF));
        if (cosstring::CompareNoCase(szMatchingId, szWanted) != 0) continue;
      }
      uint32_t u32Version = 0;
      if (!ReadUsbVersion(szDeviceFile, &u32Version, false)) continue;
      std::string strSerial, strDeviceText;
      uint32_t u32Revision = 0;
      if (!FindSerial(top, szMatchingId, strSubkey.c_str(), &strSerial, &strDeviceText, &u32Revision)) continue;
      if (strSerial.empty()) {
        OSLOG(OS_LOG_ERROR, "No serial number (continuing anyway)...");
        strSerial = "00000000";
      }
      strLastSerial = strSerial;
      // The numbers come from the device's own text, since without a registration there is no
      // other source for them. From "usb\vid_1234&pid_5678" the four digits after each tag give
      // 0x1234 and 0x5678, and a missing tag gives 0.
      const char* szVid = strstr(strDeviceText.c_str(), "vid_");
      const char* szPid = strstr(strDeviceText.c_str(), "pid_");
      const uint32_t lVid = szVid ? SStrHexToU32N(szVid + 4, 4) & 0xFFFF : 0;
      const uint32_t lPid = szPid ? SStrHexToU32N(szPid + 4, 4) & 0xFFFF : 0;
      if (!AttachedForProbe(top, lVid, lPid, u32Revision, strSerial)) continue;
      if (pe->u32Registered && !InRange(osusbfindReg, strSerial)) {
        // Remembered only for the log line at the end, which explains an empty result when a
        // scanner was there but its serial number was refused.
        blRejected = true;
        continue;
      }
      REGTRACE("usbpnp>>>           copy data...%d %d", int(pe->u32Probed), int(j));
      if (pe->u32Registered == 0) REGTRACE("usbpnp>>>           USB Test path...");
      OsUsbInfo* posusbinfo = &pe->aosusbinfoProbed[pe->u32Probed];
      OsUsbFind& o = posusbinfo->osusbfind;
      // A registered device starts as a copy of its whole registration, which keeps its names and
      // settings, while an unregistered one is put together from the class subkey. The live
      // details are written after this, since the copy or the memset would wipe them out.
      if (pe->u32Registered) {
        *posusbinfo = pe->aosusbinfoRegistered[j];
      } else {
        const std::string strKey = std::string(kszClassKey) + "\\" + strSubkey;
        memset(posusbinfo, 0, sizeof(*posusbinfo));
        o.eosusbwire = OS_USBWIRE_USB;
        // The group has to be "models" for the device to be eligible when the first "models" entry
        // is picked after the sort.
        SStrCpy(o.szGroup, sizeof(o.szGroup), "models");
        SStrCpy(o.szDeviceType, sizeof(o.szDeviceType), "adf");
        o.lVid = lVid;
        o.lPid = lPid;
        QueryText(top, strKey, "ProviderName", o.szMfg, sizeof(o.szMfg));
        QueryText(top, strKey, "DriverDesc", o.szDeviceFriendlyName, sizeof(o.szDeviceFriendlyName));
        SStrNcpy(o.szModelName, sizeof(o.szModelName), o.szDeviceFriendlyName, sizeof(o.szModelName) - 1);
        SStrCpy(o.szMdl, sizeof(o.szMdl), o.szDeviceFriendlyName);
      }
      SStrCpy(o.szDevicefilename, sizeof(o.szDevicefilename), szDeviceFile);
      SStrNcpy(o.szSerialNumber, sizeof(o.szSerialNumber), strSerial.c_str(), sizeof(o.szSerialNumber) - 1);
      o.lRevision = u32Revision;
      o.eosusbversion = u32Version;
      posusbinfo->lState = 2;
      o.eosusbconnection = OS_USBCONNECTION_ONLINE;
      OSTRACE(OS_LOG_TRACE, "usbpnp>>> probe: <%s> <%s> <%s> 0x%04x <%s> rev_%04u", strSubkey.c_str(),
              strDeviceText.c_str(), szDeviceFile, unsigned(u32Version), o.szSerialNumber, unsigned(u32Revision));
      // Raised last, so a candidate dropped by one of the tests above takes up no place in the
      // array.
      pe->u32Probed += 1;
    }
  }
  REGTRACE("usbpnp>>> begin bubblesort...%d", int(pe->u32Probed));
  // The sort has to come before TakeFirstModels, which picks the found device from the sorted
  // entries.
  cosusbprobe::ModelsFirst(pe->aosusbinfoProbed, pe->u32Probed);
  REGTRACE("usbpnp>>> end bubblesort...%d", int(pe->u32Probed));
  REGTRACE("usbpnp>>> find the first 'models'");
  if (cosusbprobe::TakeFirstModels(pe)) {
    REGTRACE("usbpnp>>> probe exit (success)");
    return OS_STS_SUCCESS;
  }
  if (blRejected)
    OSLOG(OS_LOG_ERROR, "usbpnp>>> probe failed because the serial number is out of range...<%s>",
          strLastSerial.c_str());
  OSTRACE(OS_LOG_TRACE, "usbpnp>>> probe exit (endoflist)...");
  return OS_STS_ENDOFLIST;
}

// Looks for the device that Probe left in osusbinfoFound, so a probe must have succeeded before.
// It repeats the search for that one id and serial number, and then also needs the owner's lock.
// After a true return outside simulation the owner holds the device locked.
bool COsUsbProbeLegacy::Online() {
  if (m_pentries == nullptr || m_pentries->aosusbinfoProbed == nullptr) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> Not initialized...");
    return false;
  }
  cosusbprobe::Entries* pe = m_pentries;
  std::lock_guard<std::recursive_mutex> lock(pe->mutex);
  if (pe->blSimulation) return true;
  const Hklm top = Top();
  std::vector<std::string> vecSubkeys;
  const int iClass = top.Ok() ? osp::RegEnumSubkeys(top.sz, kszClassKey, &vecSubkeys) : ENOENT;
  if (iClass != 0) {
    OSLOG(OS_LOG_ERROR, "RegOpenKeyEx failed...%d", iClass);
    return false;
  }
  // Only the probed list is cleared. osusbinfoFound must stay, as the ids and the serial number to
  // look for are read from it below.
  memset(pe->aosusbinfoProbed, 0, sizeof(OsUsbInfo) * OS_USBPROBE_ENTRIES);
  pe->u32Probed = 0;
  OsUsbFind& found = pe->osusbinfoFound.osusbfind;
  char szWanted[64];
  SStrPrintf(szWanted, sizeof(szWanted), "usb\\vid_%04x&pid_%04x", unsigned(found.lVid & 0xFFFF),
             unsigned(found.lPid & 0xFFFF));
  for (const std::string& strSubkey : vecSubkeys) {
    if (strSubkey.empty() || strSubkey[0] < '0' || strSubkey[0] > '9') continue;
    char szDeviceFile[64], szMatchingId[512];
    if (!ReadClassSubkey(top, strSubkey, szDeviceFile, sizeof(szDeviceFile), szMatchingId, sizeof(szMatchingId), false))
      continue;
    OSTRACE(OS_LOG_TRACE, "usbpnp>>> probe: <%s> <%s> <%s>", strSubkey.c_str(), szMatchingId, szDeviceFile);
    if (!StartsWithI(szMatchingId, "usb") || cosstring::CompareNoCase(szMatchingId, szWanted) != 0) continue;
    uint32_t u32Version = 0;
    if (!ReadUsbVersion(szDeviceFile, &u32Version, true)) continue;
    std::string strSerial, strDeviceText;
    uint32_t u32Revision = 0;
    if (!FindSerial(top, szMatchingId, strSubkey.c_str(), &strSerial, &strDeviceText, &u32Revision) ||
        strSerial.empty()) {
      OSLOG(OS_LOG_ERROR, "No serial number (continuing anyway)...");
      strSerial = "00000000";
    }
    // Two scanners of one model share the id: only the chosen one's serial
    // number is the chosen device.
    if (found.szSerialNumber[0] != '\0' && strcmp(strSerial.c_str(), found.szSerialNumber) != 0) continue;
    // Without a device text the matching id serves instead. Adding 4 stays inside the string,
    // because the id has just been found equal to szWanted, which begins with "usb\vid_".
    const std::string strHardware = strDeviceText.size() > 4 ? strDeviceText.substr(4) : szMatchingId + 4;
    // Only the system number chooses the test here; the configuration switch that AttachedForProbe
    // reads is not consulted. A single name is looked up, with the revision in it when the
    // hardware id carries one.
    if (COsCfg::InfoGetLong(OS_CFGINFO_OS_ENUM, 0, false) >= kOsEnumNewRegistry) {
      if (!ListedInUsbscanEnum(top, {"USB\\" + strHardware + "\\" + strSerial})) continue;
    } else {
      const std::string strKey = InterfaceKey(strHardware.c_str(), strSerial.c_str());
      if (!osp::RegKeyExists(top.sz, strKey.c_str())) {
        OSLOG(OS_LOG_ERROR, "usbpnp>>> probe: RegOpenKeyEx failed...%s %d", strKey.c_str(), ENOENT);
        continue;
      }
      if (!Linked(top, strKey)) continue;
    }
    // Without an owner there is nothing to lock, and a device that cannot be locked does not count
    // as online.
    if (pe->posusb == nullptr) {
      OSLOG(OS_LOG_ERROR, "m_posusbimpl is null...");
      continue;
    }
    WaitForWia(pe->posusb);
    // Each check from the monitor threads would otherwise add a lock that
    // nothing releases: a device the owner holds already stays held once.
    if (s_plegacylock->pfnIsLocked(pe->posusb) <= 0 && s_plegacylock->pfnLock(pe->posusb, 0) != OS_STS_SUCCESS)
      continue;
    // Written only once the lock is held, so a check that fails leaves the last known values
    // alone. The device file is taken afresh because a scanner plugged in again can get another
    // number, for example \\.\Usbscan1 after \\.\Usbscan0.
    SStrCpy(found.szDevicefilename, sizeof(found.szDevicefilename), szDeviceFile);
    found.eosusbversion = u32Version;
    found.eosusbconnection = OS_USBCONNECTION_OFFLINE;
    OSTRACE(OS_LOG_TRACE, "usbpnp>>> probe: <%s> <%s> <%s> 0x%04x", strSubkey.c_str(), strDeviceText.c_str(),
            szDeviceFile, unsigned(u32Version));
    return true;
  }
  return false;
}
