/*
 * Supplies two texts to the USB code: a library's DEVICECONFIG resource as a copy the caller owns,
 * and the text of the driver's installed INF. OsUsbDeviceConfig picks the library, copies its
 * resource and, in WHQL mode, merges in the INF text it gets from OsUsbFindDriverInf. That search
 * derives a name from the driver path, scans the INF folder and keeps the match in a list under
 * one mutex. Callers read the INF text after the mutex is released, so FreeInfCache may run only
 * when nobody holds such a pointer.
 */
#include "os_cosusbdeviceconfig.h"

#include <cstring>
#include <mutex>

#include "internal/device/cosusbdeviceconfig_inf.h"
#include "os_coscfg.h"
#include "os_coscfgdirs.h"
#include "os_coscfgenv.h"
#include "os_coscfginfo.h"
#include "os_cosfile.h"
#include "os_cosfileops.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosresource.h"
#include "os_cosstring.h"

namespace {

constexpr size_t kPathSize = 512;

// One INF text as a search found it. Texts are never changed or freed
// before library stop: a caller may still read one that a later search
// replaced as the current text.
struct InfText {
  InfText* pNext;
  char szPath[kPathSize];
  char szText[cosusbdeviceconfig::kInfTextSize];
};

std::mutex s_mutexInf;
InfText* s_pinftextList = nullptr;
// Points into the list above, or is null when the latest search found nothing.
const InfText* s_pinftextCurrent = nullptr;
// Set after a search without a match too, so that calls without a driver path do not scan the
// folder again.
bool s_bSearched = false;
char s_szEmpty[1] = {0};

// A non-empty QXR_INFDIR wins over the Windows folder. On failure the output is empty, which
// SearchInf takes as "no folder to search".
void InfFolder(char* a_szOut, size_t a_sizeOut) {
  if (GetEnv("QXR_INFDIR", nullptr, a_sizeOut, a_szOut, false) == OS_STS_SUCCESS && a_szOut[0] != 0) return;
  if (OsCfgGetSpecialFolder(a_szOut, a_sizeOut, OS_SPECIALFOLDER_WINDOWS) != OS_STS_SUCCESS ||
      PathAppend(a_szOut, a_sizeOut, "inf") != OS_STS_SUCCESS) {
    a_szOut[0] = 0;
  }
}

// Up to one byte less than the block of the file into the cleared block.
void ReadInf(const char* a_szPath, char* a_szBlock) {
  // One block serves all files of a search. Without the clearing, a short file would be followed
  // by the tail of a longer one read before it.
  std::memset(a_szBlock, 0, cosusbdeviceconfig::kInfTextSize);
  COsFile osfile;
  if (osfile.Open(a_szPath, OS_FILEOPEN_OPEN, OS_FILEACCESS_READ, OS_FILESHARE_READ) != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> ReadFile failed...<%s>", a_szPath);
    return;
  }
  uint32_t u32Read = 0;
  if (osfile.Read(a_szBlock, cosusbdeviceconfig::kInfTextSize - 1, &u32Read) != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> ReadFile failed...<%s>", a_szPath);
  }
  a_szBlock[cosusbdeviceconfig::kInfTextSize - 1] = 0;
}

// The kept text equal to what was read from that path, else a new one.
// Called with the lock held.
const InfText* KeepInf(const char* a_szPath, const char* a_szBlock) {
  // Path and text must both match. An unchanged file reuses its entry, so repeated searches do not
  // grow the list; a changed file gets a new entry, because a caller may still be reading the old
  // text.
  for (const InfText* p = s_pinftextList; p != nullptr; p = p->pNext) {
    if (std::strcmp(p->szPath, a_szPath) == 0 && std::strcmp(p->szText, a_szBlock) == 0) return p;
  }
  auto* p = static_cast<InfText*>(OsMemAlloc(sizeof(InfText), __FILE__, __LINE__, OS_LOG_MEM, true, "InfText"));
  if (p == nullptr) return nullptr;
  SStrCpy(p->szPath, sizeof(p->szPath), a_szPath);
  std::memcpy(p->szText, a_szBlock, sizeof(p->szText));
  p->pNext = s_pinftextList;
  s_pinftextList = p;
  return p;
}

// The search itself, with the lock held.
const InfText* SearchInf(const char* a_szDriver) {
  char szDriver[kPathSize];
  if (a_szDriver != nullptr && a_szDriver[0] != 0) {
    SStrCpy(szDriver, sizeof(szDriver), a_szDriver);
  } else {
    OsCfgGetModuleFileName(OsCfgGetModuleHandle(), szDriver, sizeof(szDriver), false);
  }
  char szName[kPathSize];
  if (!cosusbdeviceconfig::InfNameOfDriver(szDriver, szName, sizeof(szName))) {
    OSTRACE(OS_LOG_TRACE, "usbpnp>>> no driver folder to name an INF...<%s>", szDriver);
    return nullptr;
  }
  // The buffer holds the folder first and then becomes the search pattern in place.
  char szPattern[kPathSize];
  InfFolder(szPattern, sizeof(szPattern));
  if (szPattern[0] == 0 || PathAppend(szPattern, sizeof(szPattern), "oem*.inf") != OS_STS_SUCCESS) return nullptr;
  auto* szBlock = static_cast<char*>(
      OsMemAlloc(cosusbdeviceconfig::kInfTextSize, __FILE__, __LINE__, OS_LOG_MEM, true, "InfBlock"));
  if (szBlock == nullptr) return nullptr;
  const InfText* pinftext = nullptr;
  OsFileInfo osfileinfo;
  for (EOSSTS eossts = OsFileFindFirst(szPattern, &osfileinfo); eossts == OS_STS_SUCCESS;
       eossts = OsFileFindNext(&osfileinfo)) {
    if (osfileinfo.u32Type != 2) continue;
    ReadInf(osfileinfo.szFullPath, szBlock);
    if (StrNstr(szBlock, szName, 128, false) != nullptr) {
      // The first match ends the search. If KeepInf cannot allocate, the result is null, the same
      // as for no match.
      pinftext = KeepInf(osfileinfo.szFullPath, szBlock);
      break;
    }
  }
  OsFileFindClose(&osfileinfo);
  OsMemFree(szBlock, __FILE__, __LINE__, OS_LOG_MEM, true);
  return pinftext;
}

void CopyPath(const InfText* a_pinftext, char* a_szInfPath, size_t a_sizeInfPath) {
  if (a_szInfPath == nullptr || a_sizeInfPath == 0) return;
  SStrCpy(a_szInfPath, a_sizeInfPath, a_pinftext != nullptr ? a_pinftext->szPath : "");
}

// Allocated even though it is empty, because the caller passes each result of OsUsbDeviceConfig to
// OsMemFree.
char* EmptyText() { return static_cast<char*>(OsMemAlloc(1, __FILE__, __LINE__, OS_LOG_MEM, true, nullptr)); }

}  // namespace

namespace cosusbdeviceconfig {

void FreeInfCache() {
  std::lock_guard<std::mutex> lock(s_mutexInf);
  while (s_pinftextList != nullptr) {
    InfText* p = s_pinftextList;
    s_pinftextList = p->pNext;
    OsMemFree(p, __FILE__, __LINE__, OS_LOG_MEM, true);
  }
  s_pinftextCurrent = nullptr;
  // A later call without a driver path then searches again instead of answering from the emptied
  // cache.
  s_bSearched = false;
}

}  // namespace cosusbdeviceconfig

const char* OsUsbFindDriverInf(const char* a_szDriver, char* a_szInfPath, size_t a_sizeInfPath) {
  std::lock_guard<std::mutex> lock(s_mutexInf);
  const bool bPath = a_szDriver != nullptr && a_szDriver[0] != 0;
  if (bPath || !s_bSearched) {
    // A search by path that finds nothing also replaces the current text, so a following call with
    // NULL gets the empty text, not the earlier match.
    s_pinftextCurrent = SearchInf(a_szDriver);
    s_bSearched = true;
  }
  CopyPath(s_pinftextCurrent, a_szInfPath, a_sizeInfPath);
  return s_pinftextCurrent != nullptr ? s_pinftextCurrent->szText : s_szEmpty;
}

char* OsUsbDeviceConfig(const char* a_szDeviceDll, bool a_bWhql, COsResource** a_pposresource) {
  // Cleared first, so that the caller sees null on each failure path below.
  if (a_pposresource != nullptr) *a_pposresource = nullptr;
  const char* szCaller = a_szDeviceDll != nullptr ? a_szDeviceDll : "";
  COsResource* posresource = OsMemNew(COsResource);
  if (posresource == nullptr) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> Open failed...<%s>", szCaller);
    return EmptyText();
  }
  const bool bWhql = a_bWhql || OsCfgIsWiaHost() == 1;
  char szLibrary[kPathSize];
  if (szCaller[0] == 0) {
    SStrCpy(szLibrary, sizeof(szLibrary), "OsResourceGetLocal");
  } else if (bWhql && cosusbdeviceconfig::WhqlLibraryName(szCaller, szLibrary, sizeof(szLibrary))) {
    OSTRACE(OS_LOG_TRACE, "usbpnp>>> updated for whql...<%s>", szLibrary);
  } else if (SStrCpy(szLibrary, sizeof(szLibrary), szCaller) != 0) {
    OsMemDelete(posresource);
    return EmptyText();
  }
  if (posresource->Open(szLibrary, "DEVICECONFIG", OS_RESOURCETYPE_RCDATA) != OS_STS_SUCCESS) {
    OSTRACE(OS_LOG_TRACE, "usbpnp>>> Open failed...<%s>", szCaller);
    OsMemDelete(posresource);
    return EmptyText();
  }
  // One byte more than the resource for the end of the text, plus room for the entries MergeInf
  // adds. Without WHQL, a resource of 1000 bytes gets a block of 1001.
  const size_t sizeText = size_t(posresource->GetSize()) + 1 + (bWhql ? cosusbdeviceconfig::kWhqlRoom : 0);
  auto* szText = static_cast<char*>(OsMemAlloc(sizeText, __FILE__, __LINE__, OS_LOG_MEM, true, nullptr));
  if (szText == nullptr) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> OsMemAlloc failed...<%s>", szCaller);
    OsMemDelete(posresource);
    return EmptyText();
  }
  std::memcpy(szText, posresource->GetData(), posresource->GetSize());
  // Ownership passes only here, after the last step that can fail; the failure paths above delete
  // the resource themselves.
  if (a_pposresource != nullptr) {
    *a_pposresource = posresource;
  } else {
    OsMemDelete(posresource);
  }
  if (!bWhql) return szText;
  // The INF text stays valid while it is read here, whatever other threads
  // search meanwhile.
  const char* szInf = OsUsbFindDriverInf(szCaller, nullptr, 0);
  if (szInf[0] != 0) cosusbdeviceconfig::MergeInf(szText, sizeText, szInf);
  return szText;
}
