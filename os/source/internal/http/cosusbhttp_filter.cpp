// The model's filter file primed from the driver's device configuration:
// its USB devices rewritten, the network devices of the present file kept,
// and the file left alone when nothing but the layout would change.
#include <cctype>
#include <cstring>
#include <string>

#include "internal/http/cosusbhttp_filter.h"
#include "os_coscfg.h"
#include "os_coscfgpath.h"
#include "os_cosfileio.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosusbdeviceconfig.h"
#include "os_cosusbhttp.h"

namespace cosusbhttp {

namespace {

constexpr int32_t kFilterLockMs = 5000;

void ReplaceAll(std::string* a_pstr, const std::string& a_strFrom, const std::string& a_strTo) {
  for (size_t size = a_pstr->find(a_strFrom); size != std::string::npos;
       size = a_pstr->find(a_strFrom, size + a_strTo.size())) {
    a_pstr->replace(size, a_strFrom.size(), a_strTo);
  }
}

// Removes every element of the name, its content included.
void RemoveElements(std::string* a_pstr, const std::string& a_strName) {
  const std::string strOpen = "<" + a_strName + ">";
  const std::string strClose = "</" + a_strName + ">";
  for (size_t size = a_pstr->find(strOpen); size != std::string::npos; size = a_pstr->find(strOpen, size)) {
    const size_t sizeClose = a_pstr->find(strClose, size);
    if (sizeClose == std::string::npos) break;
    a_pstr->erase(size, sizeClose + strClose.size() - size);
  }
}

void Tidy(std::string* a_pstr) {
  ReplaceAll(a_pstr, "<usenewpnplist>true</usenewpnplist>", "");
  RemoveElements(a_pstr, "validate");
  RemoveElements(a_pstr, "compname");
  for (bool bChanged = true; bChanged;) {
    const size_t size = a_pstr->size();
    ReplaceAll(a_pstr, "\r\n\r\n", "\r\n");
    ReplaceAll(a_pstr, "\n\n", "\n");
    bChanged = a_pstr->size() != size;
  }
}

// Appends "\r\n\t" and each device element, those with "<usb>" or those
// without.
void AppendDevices(const std::string& a_strList, bool a_bUsb, std::string* a_pstrOut) {
  static const std::string s_strOpen = "<device>";
  static const std::string s_strClose = "</device>";
  for (size_t size = a_strList.find(s_strOpen); size != std::string::npos;) {
    const size_t sizeClose = a_strList.find(s_strClose, size);
    if (sizeClose == std::string::npos) break;
    const std::string strDevice = a_strList.substr(size, sizeClose + s_strClose.size() - size);
    if ((strDevice.find("<usb>") != std::string::npos) == a_bUsb) *a_pstrOut += "\r\n\t" + strDevice;
    size = a_strList.find(s_strOpen, sizeClose);
  }
}

// What lies between "<devicelist>" and "</devicelist>", a CDATA wrapper
// removed.
std::string DeviceListContent(const std::string& a_strConfig) {
  const size_t sizeOpen = a_strConfig.find("<devicelist>");
  if (sizeOpen == std::string::npos) return std::string();
  const size_t sizeStart = sizeOpen + std::strlen("<devicelist>");
  const size_t sizeClose = a_strConfig.find("</devicelist>", sizeStart);
  std::string str =
      a_strConfig.substr(sizeStart, sizeClose == std::string::npos ? std::string::npos : sizeClose - sizeStart);
  const size_t sizeCdata = str.find("<![CDATA[");
  const size_t sizeEnd = str.rfind("]]>");
  if (sizeCdata != std::string::npos && sizeEnd != std::string::npos && sizeEnd > sizeCdata &&
      str.find_first_not_of(" \t\r\n") == sizeCdata) {
    str = str.substr(sizeCdata + 9, sizeEnd - sizeCdata - 9);
  }
  return str;
}

// The text as compared: no white space, no CDATA wrappers, no simdefault
// elements, lower case.
std::string Compared(std::string a_str) {
  for (const char* sz :
       {"\t", " ", "\r", "\n", "<![CDATA[", "]]>", "<simdefault>true</simdefault>", "<simdefault>false</simdefault>"}) {
    ReplaceAll(&a_str, sz, "");
  }
  for (char& ch : a_str) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return a_str;
}

}  // namespace

bool Prime(const char* a_szFilterFile, const char* a_szDeviceConfig) {
  char szPath[512] = "";
  if (a_szFilterFile != nullptr && a_szFilterFile[0] != '\0') {
    SStrCpy(szPath, sizeof(szPath), a_szFilterFile);
  } else if (COsCfg::PathGet(szPath, sizeof(szPath), OS_PATH_WRITEABLE_FILE_VMSCANNERSERVICE_MODELDIR_FILTER, nullptr,
                             nullptr, nullptr, nullptr) != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "COsUsbHttp::PrimeFilterFile: no filter file path...");
    return false;
  }
  std::string strConfig;
  if (a_szDeviceConfig != nullptr) {
    strConfig = a_szDeviceConfig;
  } else {
    char* pszConfig = OsUsbDeviceConfig(nullptr, false, nullptr);
    if (pszConfig != nullptr) {
      strConfig = pszConfig;
      OsMemFree(pszConfig, __FILE__, __LINE__, OS_LOG_MEM, true);
    }
  }
  if (strConfig.empty()) {
    OSLOG(OS_LOG_ERROR, "DeviceConfig failed...");
    return false;
  }
  std::string strNew = "<devicelist>";
  AppendDevices(DeviceListContent(strConfig), true, &strNew);
  Tidy(&strNew);
  char* pszPresent = nullptr;
  uint32_t u32Read = 0;
  std::string strPresent;
  if (OsFileReadNoFollow(szPath, &pszPresent, true, 0, &u32Read, kFilterLockMs) == OS_STS_SUCCESS && pszPresent) {
    strPresent = pszPresent;
    AppendDevices(strPresent, false, &strNew);
  }
  if (pszPresent != nullptr) OsMemFree(pszPresent, __FILE__, __LINE__, OS_LOG_MEM, true);
  strNew += "\r\n</devicelist>";
  for (int i = 0; i < 4; ++i) {
    ReplaceAll(&strNew, std::string(14, ' '), "\t\t\t");
    ReplaceAll(&strNew, std::string(12, ' '), "\t\t");
    ReplaceAll(&strNew, std::string(10, ' '), "\t");
    ReplaceAll(&strNew, "\t\r\n", "\r\n");
    ReplaceAll(&strNew, "\t\n", "\n");
  }
  Tidy(&strNew);
  // The "simdefault" marks are left out on both sides: a file written from
  // a configuration that has them then compares equal to the next run's.
  if (!strPresent.empty() && Compared(strPresent) == Compared(strNew)) return true;
  OSTRACE(OS_LOG_TRACE, "COsUsbHttp::PrimeFilterFile: updating <%s>", szPath);
  if (OsFileReplaceFile(szPath, strNew.c_str(), false, 0, kFileModeShared) != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "OsFileWriteFile failed...<%s>", szPath);
    return false;
  }
  return true;
}

}  // namespace cosusbhttp
