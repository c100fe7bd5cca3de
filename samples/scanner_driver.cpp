// A scanner driver library for the host: it finds its scanner, opens and
// locks it, reads an image through the bulk-in pipe and answers with the
// image's size and SHA-256. It carries its own copy of the platform library
// and starts it on the first open.
//
// The tasks it answers (scanner_driver_tasks.h has them in full):
//   <interfaceopen><model>M</model>[<wire>W</wire>][<vid>V</vid><pid>P</pid>]
//     [<serial>S</serial>][<locktimeout>ms</locktimeout>]
//     [<device>...</device>]</interfaceopen>
//       finds the scanner (the driver's device list of model M, on USB and
//       on Ethernet, through the scanner object's probe, which reads the
//       scanner service's list of the driver's family for a network
//       scanner; or the device-list entry given), opens it and takes its
//       device lock;
//   <scan>[<bytes>N</bytes>]</scan>
//       reads N bytes (default 1 MiB) in the chunk size of the open scanner;
//       the reply has <reportscan><bytes>, <sha256> and <chunk>;
//   <interfaceclose></interfaceclose>
//       unlocks and closes.
// A failure answers <status>fail</status> with a <reason> and the <code>.
// The reply stays owned by the library until the next call.
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "os_coscfg.h"
#include "os_cosencode.h"
#include "os_cosfileops.h"
#include "os_cosglobals.h"
#include "os_cosmem.h"
#include "os_cosservices.h"
#include "os_cosusb.h"
#include "os_cosusbioctl.h"
#include "scanner_driver_tasks.h"

// The driver's own copy of the library logs as itself.
const char* OsServicesDefaultArguments =
    "<arguments>\n\t<uniquename>scanner_driver</uniquename>\n\t<entity>apputility</entity>\n\t<loglevel>0</loglevel>\n"
    "</arguments>";

namespace {

namespace sd = scannerdriver;

struct Driver {
  bool blStarted = false;
  COsUsb* posusb = nullptr;
  OsUsbFind osusbfind = {};
  OsUsbOpen osusbopen = {};
  bool blOpen = false;
};

Driver g_driver;
std::string g_strReply;

// The task's id (decimal, 0 when missing).
int64_t TaskId(const std::string& a_strTask) {
  const size_t sizeAt = a_strTask.find(" id='");
  if (sizeAt == std::string::npos) return 0;
  return std::strtoll(a_strTask.c_str() + sizeAt + 5, nullptr, 10);
}

// Whether the first element of the task is this one: only the start of the
// text is looked at, as the host does.
bool Is(const std::string& a_strHead, const char* a_szTag) {
  const std::string str = std::string("<") + a_szTag + ">";
  const size_t sizeAt = a_strHead.find(str);
  if (sizeAt == std::string::npos) return false;
  // Nothing but the envelope's header and blanks before it.
  const size_t sizeHeader = a_strHead.find('>');
  if (sizeHeader == std::string::npos || sizeHeader > sizeAt) return false;
  for (size_t i = sizeHeader + 1; i < sizeAt; i++) {
    if (a_strHead[i] != '\n' && a_strHead[i] != '\r' && a_strHead[i] != '\t' && a_strHead[i] != ' ') return false;
  }
  return true;
}

const std::string& Reply(int64_t a_llId, const std::string& a_strBody) {
  g_strReply = sd::Task(0, a_strBody, a_llId);
  return g_strReply;
}

const std::string& Success(int64_t a_llId, const std::string& a_strMore = "") {
  return Reply(a_llId, "\t<reportstatus>\n\t\t<status>success</status>\n\t</reportstatus>\n" + a_strMore);
}

const std::string& Fail(int64_t a_llId, const char* a_szReason, EOSSTS a_eossts) {
  return Reply(a_llId, std::string("\t<reportstatus>\n\t\t<status>fail</status>\n\t\t<reason>") + a_szReason +
                           "</reason>\n\t\t<code>" + std::to_string(int(a_eossts)) + "</code>\n\t</reportstatus>\n");
}

// Element texts of a task are short and plain: anything that could close
// the device list's element or open another is refused.
bool Plain(const std::string& a_str) {
  for (const char c : a_str) {
    if (c == '<' || c == '>' || c == '&' || c == '"' || c == '\'') return false;
  }
  return a_str.size() < 64;
}

// The text without its first element of that name.
std::string Outside(const std::string& a_strText, const std::string& a_strTag) {
  const size_t sizeAt = a_strText.find("<" + a_strTag + ">");
  if (sizeAt == std::string::npos) return a_strText;
  const std::string strClose = "</" + a_strTag + ">";
  const size_t sizeEnd = a_strText.find(strClose, sizeAt);
  if (sizeEnd == std::string::npos) return a_strText.substr(0, sizeAt);
  return a_strText.substr(0, sizeAt) + a_strText.substr(sizeEnd + strClose.size());
}

void Release() {
  if (g_driver.posusb) {
    g_driver.posusb->Close(false, __FILE__, __LINE__);
    OsMemDelete(g_driver.posusb);
    g_driver.posusb = nullptr;
  }
  g_driver.blOpen = false;
  g_driver.osusbfind = {};
  g_driver.osusbopen = {};
}

// The pipes the driver reads and writes, and the lock pipes of a network
// scanner.
void Describe(OsUsbOpen* a_posusbopen, int32_t a_lLockTimeoutMs) {
  *a_posusbopen = {};
  a_posusbopen->pvHandle = &g_driver.osusbfind;
  a_posusbopen->lDeviceLockTimeout = a_lLockTimeoutMs;
  const struct {
    EOSUSBPIPE eosusbpipe;
    uint8_t ucEndpoint;
  } kaslots[] = {{OS_USBPIPE_BULKIN, 1}, {OS_USBPIPE_BULKOUT, 2}, {OS_USBPIPE_LOCKIN, 8}, {OS_USBPIPE_LOCKOUT, 9}};
  size_t i = 0;
  for (const auto& slot : kaslots) {
    a_posusbopen->aosusbopenpipe[i].eosusbpipe = slot.eosusbpipe;
    a_posusbopen->aosusbopenpipe[i].ucEndpoint = slot.ucEndpoint;
    i++;
  }
}

// The scanner the task names: the device-list entry it carries, or the first
// one the probe finds of the driver's model (and serial number, if given).
EOSSTS Find(const std::string& a_strTask, uint32_t a_u32Wires, const char** a_pszReason) {
  // The open's own elements are read outside the entry it may carry, whose
  // elements have the same names.
  const std::string strDevice = sd::Field(a_strTask, "device");
  const std::string strOwn = Outside(a_strTask, "device");
  const std::string strModel = sd::Field(strOwn, "model");
  const std::string strSerial = sd::Field(strOwn, "serial");
  std::string strVid = sd::Field(strOwn, "vid");
  std::string strPid = sd::Field(strOwn, "pid");
  if (strVid.empty()) strVid = "0x1234";
  if (strPid.empty()) strPid = "0x5678";
  *a_pszReason = sd::kReasonBadTask;
  if (strModel.empty() || !Plain(strModel) || !Plain(strSerial) || !Plain(strVid) || !Plain(strPid)) {
    return OS_STS_BADARG;
  }

  if (!strDevice.empty()) {
    // A scanner that the scanner service's lists show: its entry as given.
    // The reader takes only lists of drivers that work with the scanner
    // service, as a network scanner's driver does.
    const std::string strList =
        "<devicelist><device><vmscannerservice>true</vmscannerservice>" + strDevice + "</device></devicelist>";
    OsUsbFind* posusbfind = COsUsb::ParseDeviceList(nullptr, strList.c_str());
    if (posusbfind == nullptr || posusbfind[0].eosusbwire == 0) {
      if (posusbfind) OsMemFree(posusbfind, __FILE__, __LINE__, OS_LOG_MEM, true);
      return OS_STS_BADARG;
    }
    g_driver.osusbfind = posusbfind[0];
    OsMemFree(posusbfind, __FILE__, __LINE__, OS_LOG_MEM, true);
    *a_pszReason = sd::kReasonNoScanner;
    if ((g_driver.osusbfind.eosusbwire & a_u32Wires) == 0) return OS_STS_FILE_NOTFOUND;
    if (!strSerial.empty() && strSerial != g_driver.osusbfind.szSerialNumber) return OS_STS_FILE_NOTFOUND;
    if (std::strcmp(g_driver.osusbfind.szModelName, strModel.c_str()) != 0) return OS_STS_FILE_NOTFOUND;
    *a_pszReason = sd::kReasonInit;
    return g_driver.posusb->Init(a_u32Wires, nullptr, nullptr, nullptr);
  }

  // The model on each wire it comes on: the probe matches a scanner only
  // with an entry of its own wire. A network scanner comes from the scanner
  // service's lists, whose reader takes only entries of drivers that work
  // with the service.
  const std::string strHead =
      "<device><group>models</group><devicetype>adf</devicetype><model>" + strModel + "</model>";
  const std::string strIds = "<vid>" + strVid + "</vid><pid>" + strPid + "</pid>";
  const std::string strList = "<devicelist>" + strHead + "<usb>" + strIds + "</usb></device>" + strHead +
                              "<vmscannerservice>true</vmscannerservice><ether>" + strIds +
                              "</ether></device></devicelist>";
  *a_pszReason = sd::kReasonInit;
  EOSSTS eossts = g_driver.posusb->Init(a_u32Wires, strList.c_str(), nullptr, nullptr);
  if (eossts != OS_STS_SUCCESS) return eossts;
  *a_pszReason = sd::kReasonNoScanner;
  for (eossts = g_driver.posusb->FindFirst(&g_driver.osusbfind, "models"); eossts == OS_STS_SUCCESS;
       eossts = g_driver.posusb->FindNext(&g_driver.osusbfind, "models")) {
    if (strSerial.empty() || strSerial == g_driver.osusbfind.szSerialNumber) return OS_STS_SUCCESS;
  }
  return eossts == OS_STS_SUCCESS ? OS_STS_FILE_NOTFOUND : eossts;
}

const std::string& Open(int64_t a_llId, const std::string& a_strTask) {
  if (g_driver.blOpen) return Fail(a_llId, sd::kReasonAlreadyOpen, OS_STS_FAIL);
  if (!g_driver.blStarted) {
    // The library's XML handlers are looked up in this library's own
    // export table, not in the host program's.
    Dl_info dlinfo = {};
    if (g_hmodule == nullptr && dladdr(reinterpret_cast<void*>(&Release), &dlinfo) != 0 && dlinfo.dli_fname) {
      g_hmodule = dlopen(dlinfo.dli_fname, RTLD_NOW | RTLD_NOLOAD);
    }
    if (g_hmodule == nullptr || OsServicesStart(nullptr) != OS_STS_SUCCESS) {
      return Fail(a_llId, sd::kReasonInit, OS_STS_FAIL);
    }
    g_driver.blStarted = true;
  }
  const std::string strOwn = Outside(a_strTask, "device");
  const std::string strWire = sd::Field(strOwn, "wire");
  const std::string strLock = sd::Field(strOwn, "locktimeout");
  const uint32_t u32Wires = strWire.empty() ? sd::kDefaultWires : uint32_t(std::strtoul(strWire.c_str(), nullptr, 0));
  const int32_t lLockMs = strLock.empty() ? sd::kDefaultLockTimeoutMs : int32_t(std::atoi(strLock.c_str()));
  if (u32Wires == 0 || u32Wires > 31 || lLockMs < 0) return Fail(a_llId, sd::kReasonBadTask, OS_STS_BADARG);

  g_driver.posusb = OsMemNew(COsUsb, nullptr, nullptr, nullptr, nullptr, false, OS_MONITOR_MODE_NONE, nullptr, nullptr,
                             nullptr, nullptr, false, nullptr, 0, false);
  if (g_driver.posusb == nullptr) return Fail(a_llId, sd::kReasonInit, OS_STS_FAIL);
  const char* szReason = sd::kReasonInit;
  EOSSTS eossts = Find(a_strTask, u32Wires, &szReason);
  if (eossts != OS_STS_SUCCESS) {
    Release();
    return Fail(a_llId, szReason, eossts);
  }
  // The device lock's files live in the device folder's "usb" folder, which
  // an installed driver has; one run from anywhere makes it.
  const char* szDevice = g_poscfg ? g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_DEVICEDIRECTORYLEGACY) : nullptr;
  if (szDevice && szDevice[0]) {
    OsFileCreateDirectory(szDevice, nullptr);
    OsFileCreateDirectory((std::string(szDevice) + "/usb").c_str(), nullptr);
  }
  Describe(&g_driver.osusbopen, lLockMs);
  eossts = g_driver.posusb->Open(&g_driver.osusbopen, true);
  if (eossts != OS_STS_SUCCESS) {
    Release();
    return Fail(a_llId, sd::kReasonOpen, eossts);
  }
  // A network open takes the device lock itself; a USB one is locked here.
  if (g_driver.posusb->IsDeviceLocked() != 1) {
    eossts = g_driver.posusb->Lock(lLockMs);
    if (eossts != OS_STS_SUCCESS) {
      Release();
      return Fail(a_llId, sd::kReasonLock, eossts);
    }
  }
  g_driver.blOpen = true;
  return Success(a_llId);
}

const std::string& Scan(int64_t a_llId, const std::string& a_strTask) {
  if (!g_driver.blOpen) return Fail(a_llId, sd::kReasonNotOpen, OS_STS_FAIL);
  const std::string strBytes = sd::Field(a_strTask, "bytes");
  const uint64_t u64Bytes = strBytes.empty() ? sd::kDefaultScanBytes : std::strtoull(strBytes.c_str(), nullptr, 10);
  if (!strBytes.empty() && (strBytes[0] < '0' || strBytes[0] > '9')) {
    return Fail(a_llId, sd::kReasonBadTask, OS_STS_BADARG);
  }
  uint32_t u32Chunk = 0;
  EOSSTS eossts =
      g_driver.posusb->Ioctl(OS_USBIOCTL_GETCHUNKSIZEBULKIN, nullptr, 0, &u32Chunk, sizeof(u32Chunk), nullptr, 0);
  if (eossts != OS_STS_SUCCESS || u32Chunk == 0) {
    return Fail(a_llId, sd::kReasonRead, eossts == OS_STS_SUCCESS ? OS_STS_FAIL : eossts);
  }
  std::vector<uint8_t> vec(u32Chunk);
  OsSha256Context ctx;
  OsSha256Init(&ctx);
  uint64_t u64Got = 0;
  while (u64Got < u64Bytes) {
    const uint32_t u32Want = uint32_t(u64Bytes - u64Got < u32Chunk ? u64Bytes - u64Got : u32Chunk);
    uint32_t u32Read = 0;
    eossts = g_driver.posusb->Ioctl(OS_USBIOCTL_BULKIN, nullptr, 0, vec.data(), u32Want, &u32Read, 0);
    // A read that brings nothing would loop for ever: the image came short.
    if (eossts != OS_STS_SUCCESS || u32Read == 0 || u32Read > u32Want) {
      return Fail(a_llId, sd::kReasonRead, eossts == OS_STS_SUCCESS ? OS_STS_FAIL : eossts);
    }
    OsSha256Update(&ctx, vec.data(), u32Read);
    u64Got += u32Read;
  }
  uint8_t au8Digest[32];
  OsSha256Final(&ctx, au8Digest);
  char szHex[65];
  for (size_t i = 0; i < sizeof(au8Digest); i++) std::snprintf(szHex + 2 * i, 3, "%02x", au8Digest[i]);
  return Success(a_llId, "\t<reportscan>\n\t\t<bytes>" + std::to_string(u64Got) + "</bytes>\n\t\t<sha256>" + szHex +
                             "</sha256>\n\t\t<chunk>" + std::to_string(u32Chunk) + "</chunk>\n\t</reportscan>\n");
}

const std::string& Close(int64_t a_llId) {
  if (g_driver.posusb) {
    if (g_driver.blOpen) g_driver.posusb->DeviceUnlock();
    Release();
  }
  // The library's copy goes down with the interface: its USB event thread
  // must not outlive it into the process's exit.
  if (g_driver.blStarted) {
    OsServicesStop();
    g_driver.blStarted = false;
  }
  return Success(a_llId);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) const char* ScannerDriverEntry(const char* a_szTask) {
  if (!a_szTask) return nullptr;
  const std::string strTask(a_szTask);
  const std::string strHead = strTask.substr(0, 128);
  const int64_t llId = TaskId(strTask);
  if (Is(strHead, sd::kTagOpen)) return Open(llId, strTask).c_str();
  if (Is(strHead, sd::kTagScan)) return Scan(llId, strTask).c_str();
  if (Is(strHead, sd::kTagClose)) return Close(llId).c_str();
  return Fail(llId, sd::kReasonUnknownTask, OS_STS_FAIL).c_str();
}
