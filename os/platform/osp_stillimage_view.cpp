// The still-image device list from udev, its numbering, the registry view
// made from it and the change notification.
#include <fcntl.h>
#include <libudev.h>
#include <unistd.h>

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <new>

#include "osp_registry.h"
#include "osp_stillimage.h"

namespace osp {

namespace {

constexpr uint8_t kClassStillImage = 6;
constexpr uint8_t kClassVendor = 0xff;
constexpr size_t kDescriptorsMax = 65536;

uint16_t Le16(const uint8_t* a_pu8) { return static_cast<uint16_t>(a_pu8[0] | (a_pu8[1] << 8)); }

// The numbers handed out, by udev path; a number is free again once its
// device has gone from the list.
struct Numbering {
  std::mutex mutex;
  // Keyed by syspath and device node joined with '|', so a device plugged in again at the same
  // port under a new node is a newcomer and not the old entry.
  std::map<std::string, uint32_t> mapnumbers;
};

Numbering& GetNumbering() {
  static Numbering s_numbering;
  return s_numbering;
}

// Reads to the end of the file in pieces. On false the vector may hold part of the data, so it
// counts only after true.
bool ReadSysFile(const std::string& a_strPath, std::vector<uint8_t>* a_pvecu8) {
  const int iFd = ::open(a_strPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (iFd < 0) return false;
  a_pvecu8->clear();
  uint8_t au8[4096];
  bool bOk = true;
  for (;;) {
    const ssize_t ssize = ::read(iFd, au8, sizeof(au8));
    if (ssize < 0 && errno == EINTR) continue;
    if (ssize < 0) {
      bOk = false;
      break;
    }
    if (ssize == 0) break;
    if (a_pvecu8->size() + static_cast<size_t>(ssize) > kDescriptorsMax) {
      bOk = false;
      break;
    }
    a_pvecu8->insert(a_pvecu8->end(), au8, au8 + ssize);
  }
  ::close(iFd);
  return bOk;
}

// A missing attribute comes back as an empty string. Trailing newlines are cut because sysfs ends
// its texts with one.
std::string Attribute(udev_device* a_pudevdevice, const char* a_szName) {
  const char* sz = udev_device_get_sysattr_value(a_pudevdevice, a_szName);
  std::string str = sz != nullptr ? sz : "";
  while (!str.empty() && (str.back() == '\n' || str.back() == ' ')) str.pop_back();
  return str;
}

// A device's texts become key and value names: no separator, no control
// character.
std::string KeySafe(const std::string& a_str) {
  std::string str = a_str;
  for (char& ch : str) {
    // The cast matters where char is signed: without it a UTF-8 byte such as 0xc3 would be
    // negative, count as below 0x20 and be replaced.
    if (ch == '\\' || static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) ch = '_';
  }
  return str;
}

// Reads one udev device; false when it is no still-image device.
bool ReadDevice(udev_device* a_pudevdevice, StiDeviceInfo* a_pdevice) {
  const char* szSyspath = udev_device_get_syspath(a_pudevdevice);
  const char* szDevnode = udev_device_get_devnode(a_pudevdevice);
  if (szSyspath == nullptr || szDevnode == nullptr) return false;
  std::vector<uint8_t> vecu8;
  if (!ReadSysFile(std::string(szSyspath) + "/descriptors", &vecu8)) return false;
  // Must come before StiParseDescriptors, which reads this field as the configuration to look for.
  // A missing or empty attribute makes atoi give 0, which the parser takes as any configuration.
  a_pdevice->u8Configuration = static_cast<uint8_t>(std::atoi(Attribute(a_pudevdevice, "bConfigurationValue").c_str()));
  if (!StiParseDescriptors(vecu8.data(), vecu8.size(), a_pdevice)) return false;
  a_pdevice->strSyspath = szSyspath;
  a_pdevice->strDevnode = szDevnode;
  a_pdevice->u8BusNumber = static_cast<uint8_t>(std::atoi(Attribute(a_pudevdevice, "busnum").c_str()));
  a_pdevice->u8DeviceAddress = static_cast<uint8_t>(std::atoi(Attribute(a_pudevdevice, "devnum").c_str()));
  a_pdevice->strManufacturer = Attribute(a_pudevdevice, "manufacturer");
  a_pdevice->strProduct = Attribute(a_pudevdevice, "product");
  a_pdevice->strSerial = KeySafe(Attribute(a_pudevdevice, "serial"));
  a_pdevice->bHasSerial = !a_pdevice->strSerial.empty();
  // Without a serial the sysname, which names the port (1-2, for example), stands in, so two such
  // devices of one model still get separate keys.
  if (!a_pdevice->bHasSerial) {
    const char* szSysname = udev_device_get_sysname(a_pudevdevice);
    a_pdevice->strSerial = KeySafe(szSysname != nullptr ? szSysname : "");
  }
  return true;
}

}  // namespace

// Walks the device descriptor, then the configurations one after another. On entry u8Configuration
// is the wanted configuration, 0 for any; on true it holds the one found. On false other fields
// may already be partly filled.
bool StiParseDescriptors(const uint8_t* a_pu8, size_t a_size, StiDeviceInfo* a_pdevice) {
  if (a_pu8 == nullptr || a_pdevice == nullptr || a_size < 18 || a_pu8[0] < 18 || a_pu8[1] != 1) return false;
  if (a_pu8[0] > a_size) return false;
  const uint8_t u8WantedConfiguration = a_pdevice->u8Configuration;
  size_t sizeAt = a_pu8[0];
  while (sizeAt + 9 <= a_size) {
    const uint8_t* pu8Config = a_pu8 + sizeAt;
    const size_t sizeTotal = Le16(pu8Config + 2);
    if (pu8Config[0] < 9 || pu8Config[1] != 2 || sizeTotal < 9 || sizeTotal > a_size - sizeAt) return false;
    const uint8_t u8Value = pu8Config[5];
    if (u8WantedConfiguration == 0 || u8WantedConfiguration == u8Value) {
      bool bInInterface = false;
      bool bFound = false;
      std::vector<StiPipeInfo> vecpipeinfo;
      size_t sizeDescriptor = pu8Config[0];
      while (sizeDescriptor + 2 <= sizeTotal) {
        const uint8_t* pu8 = pu8Config + sizeDescriptor;
        const uint8_t u8Length = pu8[0];
        // A length below 2 cannot cover its own length and type bytes, and 0 would keep the loop
        // in place forever.
        if (u8Length < 2 || u8Length > sizeTotal - sizeDescriptor) return false;
        if (pu8[1] == 4 && u8Length >= 9) {
          // The first matching interface wins. The next interface descriptor, even another
          // alternate setting of the same interface, ends the walk, so the pipes listed belong to
          // one setting.
          if (bFound) break;
          // Endpoints follow their interface descriptor, so this flag decides whether the ones
          // that come next are taken.
          bInInterface = pu8[5] == kClassVendor || pu8[5] == kClassStillImage;
          if (bInInterface) {
            bFound = true;
            a_pdevice->u8Interface = pu8[2];
            a_pdevice->u8AltSetting = pu8[3];
            a_pdevice->u8InterfaceClass = pu8[5];
          }
        } else if (pu8[1] == 5 && u8Length >= 7 && bInInterface && vecpipeinfo.size() < kStiMaxPipes) {
          StiPipeInfo pipeinfo{};
          pipeinfo.u8EndpointAddress = pu8[2];
          pipeinfo.u32PipeType = pu8[3] & 3u;
          // Only bits 0 to 10 are the packet size; the bits above count extra transactions per
          // microframe. A field of 0x1400 thus gives 0x400, 1024 bytes.
          pipeinfo.u16MaximumPacketSize = static_cast<uint16_t>(Le16(pu8 + 4) & 0x7ff);
          pipeinfo.u8Interval = pu8[6];
          vecpipeinfo.push_back(pipeinfo);
        }
        sizeDescriptor += u8Length;
      }
      if (bFound) {
        a_pdevice->u16BcdUsb = Le16(a_pu8 + 2);
        a_pdevice->u16Vid = Le16(a_pu8 + 8);
        a_pdevice->u16Pid = Le16(a_pu8 + 10);
        a_pdevice->u16BcdDevice = Le16(a_pu8 + 12);
        a_pdevice->u8Configuration = u8Value;
        a_pdevice->vecpipeinfo = vecpipeinfo;
        a_pdevice->vecu8Descriptors.assign(a_pu8, a_pu8 + a_size);
        return true;
      }
    }
    sizeAt += sizeTotal;
  }
  return false;
}

// Scans udev anew at each call, then settles the numbers under the lock and returns the devices
// sorted by number. The caller's vector is emptied first and filled only by the final swap, so an
// error leaves it empty.
uint32_t StiListDevices(std::vector<StiDeviceInfo>* a_pvecdevices) {
  if (a_pvecdevices == nullptr) return kStiErrorInvalidParameter;
  a_pvecdevices->clear();
  udev* pudev = udev_new();
  if (pudev == nullptr) return kStiErrorNoSystemResources;
  udev_enumerate* pudevenumerate = udev_enumerate_new(pudev);
  if (pudevenumerate == nullptr) {
    udev_unref(pudev);
    return kStiErrorNoSystemResources;
  }
  udev_enumerate_add_match_subsystem(pudevenumerate, "usb");
  udev_enumerate_add_match_property(pudevenumerate, "DEVTYPE", "usb_device");
  std::vector<StiDeviceInfo> vecdevices;
  if (udev_enumerate_scan_devices(pudevenumerate) == 0) {
    udev_list_entry* pentry = nullptr;
    udev_list_entry_foreach(pentry, udev_enumerate_get_list_entry(pudevenumerate)) {
      udev_device* pudevdevice = udev_device_new_from_syspath(pudev, udev_list_entry_get_name(pentry));
      if (pudevdevice == nullptr) continue;
      StiDeviceInfo device;
      if (ReadDevice(pudevdevice, &device)) vecdevices.push_back(device);
      udev_device_unref(pudevdevice);
    }
  }
  udev_enumerate_unref(pudevenumerate);
  udev_unref(pudev);

  // Newcomers in the order they came (bus addresses grow), each the lowest
  // free number; those still there keep theirs.
  std::sort(vecdevices.begin(), vecdevices.end(), [](const StiDeviceInfo& a_a, const StiDeviceInfo& a_b) {
    return a_a.u8BusNumber != a_b.u8BusNumber ? a_a.u8BusNumber < a_b.u8BusNumber
                                              : a_a.u8DeviceAddress < a_b.u8DeviceAddress;
  });
  Numbering& numbering = GetNumbering();
  std::lock_guard<std::mutex> lock(numbering.mutex);
  // Built fresh from the devices present, so the numbers of those that have gone drop out when it
  // replaces the old map.
  std::map<std::string, uint32_t> mapnumbers;
  // Kept numbers are entered for all devices first. In a single pass a newcomer early in the list
  // could take a number that a later device still holds.
  for (const StiDeviceInfo& device : vecdevices) {
    auto it = numbering.mapnumbers.find(device.strSyspath + "|" + device.strDevnode);
    if (it != numbering.mapnumbers.end()) mapnumbers[it->first] = it->second;
  }
  for (StiDeviceInfo& device : vecdevices) {
    const std::string strKey = device.strSyspath + "|" + device.strDevnode;
    auto it = mapnumbers.find(strKey);
    if (it == mapnumbers.end()) {
      uint32_t u32 = 0;
      // Tries 0, 1, 2 and so on. With 0 and 2 taken, u32 stops at 1; the next newcomer finds 0 to
      // 2 taken and gets 3. The break leaves before ++u32, which would step past the free number.
      for (bool bTaken = true; bTaken; ++u32) {
        bTaken = std::any_of(mapnumbers.begin(), mapnumbers.end(),
                             [u32](const auto& a_pair) { return a_pair.second == u32; });
        if (!bTaken) break;
      }
      it = mapnumbers.emplace(strKey, u32).first;
    }
    device.u32Number = it->second;
    char sz[32];
    std::snprintf(sz, sizeof(sz), "\\\\.\\Usbscan%u", device.u32Number);
    device.strFileName = sz;
  }
  numbering.mapnumbers.swap(mapnumbers);
  std::sort(vecdevices.begin(), vecdevices.end(),
            [](const StiDeviceInfo& a_a, const StiDeviceInfo& a_b) { return a_a.u32Number < a_b.u32Number; });
  a_pvecdevices->swap(vecdevices);
  return kStiErrorSuccess;
}

// Looks the number up in a fresh list, so a device that has gone gives kStiErrorFileNotFound. A
// null a_pdevice asks only whether the number is in use.
uint32_t StiGetDevice(uint32_t a_u32Number, StiDeviceInfo* a_pdevice) {
  std::vector<StiDeviceInfo> vecdevices;
  const uint32_t u32Error = StiListDevices(&vecdevices);
  if (u32Error != kStiErrorSuccess) return u32Error;
  for (StiDeviceInfo& device : vecdevices) {
    if (device.u32Number == a_u32Number) {
      if (a_pdevice != nullptr) *a_pdevice = device;
      return kStiErrorSuccess;
    }
  }
  return kStiErrorFileNotFound;
}

// Accepts either slash and any letter case. \\.\Usbscan0 gives number 0 and pipe -1,
// \\.\Usbscan0\2 gives 0 and 2, and a separator with nothing behind it fails. The outputs, each of
// which may be null, are written only once the whole name has parsed.
bool StiParseFileName(const char* a_szName, uint32_t* a_pu32Number, int32_t* a_pi32Pipe) {
  if (a_szName == nullptr) return false;
  std::string str = a_szName;
  std::replace(str.begin(), str.end(), '/', '\\');
  static const char s_szPrefix[] = "\\\\.\\usbscan";
  const size_t sizePrefix = sizeof(s_szPrefix) - 1;
  if (str.size() <= sizePrefix || strncasecmp(str.c_str(), s_szPrefix, sizePrefix) != 0) return false;
  // Decimal digits only, no sign, no leading zero but for "0" itself, no
  // overflow.
  auto number = [](const std::string& a_strDigits, uint32_t* a_pu32) {
    // Nine digits reach 999999999, which fits uint32_t and, for the pipe, int32_t too.
    if (a_strDigits.empty() || a_strDigits.size() > 9) return false;
    if (a_strDigits.size() > 1 && a_strDigits[0] == '0') return false;
    uint32_t u32 = 0;
    for (char ch : a_strDigits) {
      if (ch < '0' || ch > '9') return false;
      u32 = u32 * 10 + static_cast<uint32_t>(ch - '0');
    }
    *a_pu32 = u32;
    return true;
  };
  const std::string strRest = str.substr(sizePrefix);
  const size_t sizeSlash = strRest.find('\\');
  uint32_t u32Number = 0;
  uint32_t u32Pipe = 0;
  if (!number(strRest.substr(0, sizeSlash), &u32Number)) return false;
  if (sizeSlash != std::string::npos && !number(strRest.substr(sizeSlash + 1), &u32Pipe)) return false;
  if (a_pu32Number != nullptr) *a_pu32Number = u32Number;
  if (a_pi32Pipe != nullptr) *a_pi32Pipe = sizeSlash == std::string::npos ? -1 : static_cast<int32_t>(u32Pipe);
  return true;
}

// ---------------------------------------------------------------------------
// The registry view.

namespace {

// Two spellings of one GUID: the Driver value uses upper case, the device interface key names
// lower case. Lookups ignore case, but enumerated names and value data keep it.
constexpr char kClassGuidUpper[] = "{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}";
constexpr char kClassGuidLower[] = "{6bdd1fc6-810f-11d0-bec7-08002be2092f}";

// The keys the view answers, with everything below them.
const char* const s_aszViewRoots[] = {
    "SYSTEM\\CurrentControlSet\\Control\\Class\\{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}",
    "SYSTEM\\CurrentControlSet\\Services\\usbscan\\Enum",
    "SYSTEM\\CurrentControlSet\\Enum\\USB",
    "SYSTEM\\CurrentControlSet\\Control\\DeviceClasses\\{6bdd1fc6-810f-11d0-bec7-08002be2092f}",
};

struct Value {
  std::string strName;
  uint32_t u32Type = REG_TYPE_SZ;
  // Raw bytes as a query returns them: texts include their terminating zero, DWORDs are four bytes
  // in host order.
  std::string strData;
};

struct Node {
  std::string strName;
  std::vector<Value> vecvalues;
  std::vector<std::string> vecstrSubkeys;
};

// Empty parts are dropped, so leading, trailing and doubled backslashes make no difference. A null
// key gives an empty list.
std::vector<std::string> SplitKey(const char* a_szKey) {
  std::vector<std::string> vecstr;
  std::string str;
  for (const char* pch = a_szKey != nullptr ? a_szKey : "";; ++pch) {
    if (*pch == '\\' || *pch == 0) {
      if (!str.empty()) vecstr.push_back(str);
      str.clear();
      if (*pch == 0) break;
    } else {
      str += *pch;
    }
  }
  return vecstr;
}

std::string Lower(std::string a_str) {
  for (char& ch : a_str) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return a_str;
}

std::string JoinLower(const std::vector<std::string>& a_vecstr, size_t a_sizeCount) {
  std::string str;
  for (size_t i = 0; i < a_sizeCount && i < a_vecstr.size(); ++i) {
    if (i > 0) str += '\\';
    str += Lower(a_vecstr[i]);
  }
  return str;
}

// The tree, by lower-case path.
class View {
 public:
  // Returns the node for a path and creates it with any missing ancestors, each entered once in
  // its parent's subkey list. The first spelling seen becomes the name. The path needs at least
  // one part.
  Node& Key(const std::string& a_strPath) {
    const std::vector<std::string> vecstr = SplitKey(a_strPath.c_str());
    Node* pnode = nullptr;
    for (size_t i = 1; i <= vecstr.size(); ++i) {
      const std::string strPath = JoinLower(vecstr, i);
      auto it = m_mapnodes.find(strPath);
      if (it == m_mapnodes.end()) {
        it = m_mapnodes.emplace(strPath, Node{}).first;
        it->second.strName = vecstr[i - 1];
        if (i > 1) m_mapnodes[JoinLower(vecstr, i - 1)].vecstrSubkeys.push_back(vecstr[i - 1]);
      }
      pnode = &it->second;
    }
    return *pnode;
  }
  void Text(const std::string& a_strPath, const char* a_szName, const std::string& a_strValue) {
    Key(a_strPath).vecvalues.push_back(Value{a_szName, REG_TYPE_SZ, a_strValue + std::string(1, '\0')});
  }
  void Dword(const std::string& a_strPath, const char* a_szName, uint32_t a_u32) {
    Key(a_strPath).vecvalues.push_back(
        Value{a_szName, REG_TYPE_DWORD, std::string(reinterpret_cast<const char*>(&a_u32), sizeof(a_u32))});
  }
  const Node* Find(const char* a_szKey) const {
    const std::vector<std::string> vecstr = SplitKey(a_szKey);
    auto it = m_mapnodes.find(JoinLower(vecstr, vecstr.size()));
    return it == m_mapnodes.end() ? nullptr : &it->second;
  }

 private:
  std::map<std::string, Node> m_mapnodes;
};

// Four upper-case hexadecimal digits, as the keys write vendor and product
// ids.
std::string Hex4(uint16_t a_u16) {
  char sz[8];
  std::snprintf(sz, sizeof(sz), "%04X", a_u16);
  return sz;
}

// Lays the current device list out as registry keys. Each query that gets this far builds its own
// view, so results follow the devices plugged in. If listing fails, the roots remain with a Count
// of 0.
void BuildView(View* a_pview) {
  for (const char* szRoot : s_aszViewRoots) a_pview->Key(szRoot);
  std::vector<StiDeviceInfo> vecdevices;
  StiListDevices(&vecdevices);
  // The indexes tie these names to the order of s_aszViewRoots; both must change together.
  const std::string strClass = s_aszViewRoots[0];
  const std::string strEnum = s_aszViewRoots[1];
  const std::string strUsb = s_aszViewRoots[2];
  const std::string strInterfaces = s_aszViewRoots[3];
  a_pview->Dword(strEnum, "Count", static_cast<uint32_t>(vecdevices.size()));
  // Counts without gaps, unlike the device number. Devices 0 and 2 appear as values 0 and 1 under
  // Enum, but as subkeys 0000 and 0002 under the class.
  uint32_t u32Index = 0;
  for (const StiDeviceInfo& device : vecdevices) {
    char szSubkey[16];
    std::snprintf(szSubkey, sizeof(szSubkey), "%04u", device.u32Number);
    const std::string strSubkey = szSubkey;
    const std::string strHardware = "VID_" + Hex4(device.u16Vid) + "&PID_" + Hex4(device.u16Pid);
    const std::string strKey = strClass + "\\" + strSubkey;
    a_pview->Text(strKey, "CreateFileName", device.strFileName);
    a_pview->Text(strKey, "MatchingDeviceId", "usb\\" + Lower(strHardware));
    a_pview->Text(strKey, "ProviderName", device.strManufacturer);
    a_pview->Text(strKey, "DriverDesc", device.strProduct);
    a_pview->Text(strEnum, std::to_string(u32Index++).c_str(), "USB\\" + strHardware + "\\" + device.strSerial);
    a_pview->Text(strUsb + "\\" + strHardware + "\\" + device.strSerial, "Driver",
                  std::string(kClassGuidUpper) + "\\" + strSubkey);
    // The # signs stand where a device path has backslashes, because a backslash would split this
    // single key name. KeySafe has replaced those in the serial, too.
    const std::string strInterface =
        strInterfaces + "\\##?#USB#" + Lower(strHardware) + "#" + device.strSerial + "#" + kClassGuidLower;
    a_pview->Dword(strInterface + "\\#\\Control", "Linked", 1);
  }
}

// 1 at or below a view root, 2 above one, 0 elsewhere.
int Placement(const char* a_szKey) {
  const std::vector<std::string> vecstrKey = SplitKey(a_szKey);
  int iPlacement = 0;
  for (const char* szRoot : s_aszViewRoots) {
    const std::vector<std::string> vecstrRoot = SplitKey(szRoot);
    // Only the shared length is compared. SYSTEM\CurrentControlSet matches the start of a root and
    // gives 2, a root with more parts behind it gives 1, and SYSTEM\Other gives 0. A key without
    // parts matches trivially and gives 2.
    const size_t sizeCommon = std::min(vecstrKey.size(), vecstrRoot.size());
    if (JoinLower(vecstrKey, sizeCommon) != JoinLower(vecstrRoot, sizeCommon)) continue;
    if (vecstrKey.size() >= vecstrRoot.size()) return 1;
    iPlacement = 2;
  }
  return iPlacement;
}

}  // namespace

bool StiRegIsViewKey(const char* a_szKey) { return Placement(a_szKey) == 1; }

bool StiRegIsAboveView(const char* a_szKey) { return Placement(a_szKey) == 2; }

bool StiRegKeyExists(const char* a_szKey) {
  if (Placement(a_szKey) == 0) return false;
  View view;
  BuildView(&view);
  return view.Find(a_szKey) != nullptr;
}

// Returns 0 or an errno code. The name is matched without regard to case, a null one as an empty
// one. Type and needed size are stored once the value is found, so also with ERANGE.
int StiRegQueryValue(const char* a_szKey, const char* a_szName, uint32_t* a_pu32Type, void* a_pvData,
                     uint32_t* a_pu32Size) {
  if (a_pu32Size == nullptr) return EINVAL;
  if (Placement(a_szKey) != 1) return ENOENT;
  View view;
  BuildView(&view);
  const Node* pnode = view.Find(a_szKey);
  if (pnode == nullptr) return ENOENT;
  const std::string strName = Lower(a_szName != nullptr ? a_szName : "");
  for (const Value& value : pnode->vecvalues) {
    if (Lower(value.strName) != strName) continue;
    if (a_pu32Type != nullptr) *a_pu32Type = value.u32Type;
    // Read before it is overwritten with the needed size. A null buffer also gives ERANGE, which
    // serves to ask for the size: \\.\Usbscan0 needs 13 bytes with its zero, so 12 bytes of room
    // give ERANGE.
    const uint32_t u32Room = *a_pu32Size;
    *a_pu32Size = static_cast<uint32_t>(value.strData.size());
    if (a_pvData == nullptr || value.strData.size() > u32Room) return ERANGE;
    std::memcpy(a_pvData, value.strData.data(), value.strData.size());
    return 0;
  }
  return ENOENT;
}

// Also answers for keys above the view, but lists only the children that lead to it.
// StiRegEnumValues refuses those keys and keeps the order in which BuildView added the values.
int StiRegEnumSubkeys(const char* a_szKey, std::vector<std::string>* a_pvecstrNames) {
  if (a_pvecstrNames == nullptr) return EINVAL;
  a_pvecstrNames->clear();
  if (Placement(a_szKey) == 0) return ENOENT;
  View view;
  BuildView(&view);
  const Node* pnode = view.Find(a_szKey);
  if (pnode == nullptr) return ENOENT;
  *a_pvecstrNames = pnode->vecstrSubkeys;
  std::sort(a_pvecstrNames->begin(), a_pvecstrNames->end());
  return 0;
}

int StiRegEnumValues(const char* a_szKey, std::vector<std::string>* a_pvecstrNames) {
  if (a_pvecstrNames == nullptr) return EINVAL;
  a_pvecstrNames->clear();
  if (Placement(a_szKey) != 1) return ENOENT;
  View view;
  BuildView(&view);
  const Node* pnode = view.Find(a_szKey);
  if (pnode == nullptr) return ENOENT;
  for (const Value& value : pnode->vecvalues) a_pvecstrNames->push_back(value.strName);
  return 0;
}

// ---------------------------------------------------------------------------
// The change notification.

struct StiNotify {
  udev* pudev = nullptr;
  udev_monitor* pudevmonitor = nullptr;
};

// Listens to the events udev sends once it has handled a device, not to the raw kernel ones. The
// filter goes in before receiving is enabled, so that it covers the first message too.
// StiNotifyClose releases the handle.
uint32_t StiNotifyOpen(StiNotify** a_ppnotify) {
  if (a_ppnotify == nullptr) return kStiErrorInvalidParameter;
  *a_ppnotify = nullptr;
  StiNotify* pnotify = new (std::nothrow) StiNotify;
  if (pnotify == nullptr) return kStiErrorNoSystemResources;
  pnotify->pudev = udev_new();
  if (pnotify->pudev != nullptr) pnotify->pudevmonitor = udev_monitor_new_from_netlink(pnotify->pudev, "udev");
  if (pnotify->pudevmonitor == nullptr ||
      udev_monitor_filter_add_match_subsystem_devtype(pnotify->pudevmonitor, "usb", "usb_device") < 0 ||
      udev_monitor_enable_receiving(pnotify->pudevmonitor) < 0) {
    // StiNotifyClose copes with members still null, so one exit serves each of these failures.
    StiNotifyClose(pnotify);
    return kStiErrorGenFailure;
  }
  // libudev opens its socket close-on-exec already; make sure of it.
  const int iFd = udev_monitor_get_fd(pnotify->pudevmonitor);
  const int iFlags = ::fcntl(iFd, F_GETFD);
  if (iFlags >= 0) ::fcntl(iFd, F_SETFD, iFlags | FD_CLOEXEC);
  *a_ppnotify = pnotify;
  return kStiErrorSuccess;
}

// The descriptor stays owned by the monitor: wait on it for reading, but do not close it. Without
// a monitor the result is -1.
int StiNotifyFd(const StiNotify* a_pnotify) {
  return a_pnotify != nullptr && a_pnotify->pudevmonitor != nullptr ? udev_monitor_get_fd(a_pnotify->pudevmonitor) : -1;
}

// Empties the queue, as the descriptor stays readable while messages wait. The result counts
// messages about USB devices of any kind, not still-image devices; StiListDevices tells what is
// there now.
uint32_t StiNotifyRearm(StiNotify* a_pnotify) {
  if (a_pnotify == nullptr || a_pnotify->pudevmonitor == nullptr) return 0;
  uint32_t u32Count = 0;
  // The socket does not block: each call takes one message or none.
  for (;;) {
    udev_device* pudevdevice = udev_monitor_receive_device(a_pnotify->pudevmonitor);
    if (pudevdevice == nullptr) break;
    ++u32Count;
    udev_device_unref(pudevdevice);
  }
  return u32Count;
}

void StiNotifyClose(StiNotify* a_pnotify) {
  if (a_pnotify == nullptr) return;
  if (a_pnotify->pudevmonitor != nullptr) udev_monitor_unref(a_pnotify->pudevmonitor);
  if (a_pnotify->pudev != nullptr) udev_unref(a_pnotify->pudev);
  delete a_pnotify;
}

}  // namespace osp
