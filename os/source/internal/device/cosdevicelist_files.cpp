// The scanner service's list files: written when their content changed,
// skipped when it did not, deleted for a NULL list; a family's list is also
// copied per user into the family's legacy data folder.
#include <cstring>
#include <string>

#include "internal/core/cosstring_case.h"
#include "internal/device/cosdevicelist_impl.h"
#include "os_coscfg.h"
#include "os_coscfgpath.h"
#include "os_cosdevicelist.h"
#include "os_cosfileio.h"
#include "os_cosfileops.h"
#include "os_cosglobals.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosmonitorstate.h"
#include "os_cosstring.h"
#include "os_cossync.h"
#include "os_cosxmltext.h"

// A sibling program's folder among the family folders; the build names it.
#ifndef OS_DEVICE_SIBLING_FOLDER
#define OS_DEVICE_SIBLING_FOLDER ""
#endif

namespace {

// Entries are not given back, so this bounds the number of different file names cached during the
// life of the process.
constexpr int kCacheEntries = 16;
constexpr char kszFamilySuffix[] = ".pnp.list";

// What was last written to each file. The text is stored only once the
// write succeeded, so a failed write is tried again by the next update.
struct CacheEntry {
  char szName[64];
  std::string strText;
};
// An empty szName marks a free entry. Entries are taken from the front, so the first free one also
// ends the search.
CacheEntry s_acache[kCacheEntries];
volatile uint32_t s_u32CacheLock = 0;

// Answers the index of the name's entry and claims the first free one for a new name. The answer
// is -1 when the table is full or the name does not fit. The index stays good after the unlock
// because entries do not move or change their name.
int FindEntry(const char* a_szName) {
  OsSyncSpinLock(&s_u32CacheLock);
  int iFound = -1;
  for (int ii = 0; ii < kCacheEntries; ++ii) {
    if (s_acache[ii].szName[0] == '\0') {
      if (SStrCpy(s_acache[ii].szName, sizeof(s_acache[ii].szName), a_szName) == 0) iFound = ii;
      break;
    }
    if (cosstring::CompareNoCase(s_acache[ii].szName, a_szName) == 0) {
      iFound = ii;
      break;
    }
  }
  OsSyncSpinUnlock(&s_u32CacheLock);
  return iFound;
}

// The index must come from FindEntry and must not be -1.
bool Unchanged(int a_iEntry, const char* a_szText) {
  OsSyncSpinLock(&s_u32CacheLock);
  const bool b = s_acache[a_iEntry].strText == a_szText;
  OsSyncSpinUnlock(&s_u32CacheLock);
  return b;
}

void Remember(int a_iEntry, const char* a_szText) {
  // The copy is made before the lock is taken and the old text is freed after it is released, so
  // the spin lock covers no more than a swap.
  std::string str(a_szText);
  OsSyncSpinLock(&s_u32CacheLock);
  s_acache[a_iEntry].strText.swap(str);
  OsSyncSpinUnlock(&s_u32CacheLock);
}

// a_szFolder / a_szPart / ...: each part one path component.
bool JoinPath(char* a_szPath, size_t a_sizePath, const char* a_szFolder, std::initializer_list<const char*> a_parts) {
  // The folder is taken as it stands and may hold slashes; only the parts are checked as single
  // components. That keeps the result below the folder, as a part such as ".." is refused.
  if (a_szFolder == nullptr || a_szFolder[0] == '\0' || SStrCpy(a_szPath, a_sizePath, a_szFolder) != 0) return false;
  for (const char* sz : a_parts) {
    if (!cosdevicelist::IsPathComponent(sz) || PathAppend(a_szPath, a_sizePath, sz) != OS_STS_SUCCESS) {
      a_szPath[0] = '\0';
      return false;
    }
  }
  return true;
}

// Without a store the answer is an empty string, which JoinPath refuses as a folder.
const char* Cfg(EOSCFGTAG a_eoscfgtag) { return g_poscfg ? g_poscfg->Get(OS_CFGSECTION_MAIN, a_eoscfgtag) : ""; }

// The per-user copy of a family list in the family's legacy data folder,
// below the folder named by the first device's serial number.
void WriteUserCopy(const char* a_szFamily, const char* a_szContent) {
  char szSerial[256] = {};
  OsXmlGetTagData(a_szContent, "<serialnumber>", "</serialnumber>", szSerial, sizeof(szSerial), 1, 0);
  // Without a serial number there is no folder to write to, so the user's existing copies are
  // emptied and do not go on showing old devices.
  if (szSerial[0] == '\0') {
    COsDeviceList::TruncatePnpLists();
    return;
  }
  // The serial number comes from the scanner: it names one folder or none.
  if (!cosdevicelist::IsPathComponent(szSerial)) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> serial number is not a folder name...<%s>", szSerial);
    return;
  }
  // The user user1 gets the file user1.pnp.list. For family alpha and serial A123 it lies in
  // alpha/data/A123 below the legacy root.
  std::string strFile = std::string(Cfg(OS_CFGTAG_USERNAME)) + kszFamilySuffix;
  char szFolder[OS_FILE_PATH_SIZE];
  char szPath[OS_FILE_PATH_SIZE];
  if (!JoinPath(szFolder, sizeof(szFolder), Cfg(OS_CFGTAG_ROOTPATHLEGACY), {a_szFamily, "data", szSerial}) ||
      !JoinPath(szPath, sizeof(szPath), szFolder, {strFile.c_str()})) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> no per-user list path...<%s> <%s>", a_szFamily, szSerial);
    return;
  }
  if (!OsFileExists(szFolder)) OsFileCreateDirectory(szFolder, nullptr);
  // A failure is logged but not passed on, so it does not change what UpdateFile answers.
  const EOSSTS eossts = OsFileReplaceFile(szPath, a_szContent, true, 0, kFileModeRecord);
  if (eossts != OS_STS_SUCCESS) OSLOG(OS_LOG_ERROR, "usbpnp>>> OsFileWriteFile failed...<%s> %d", szPath, int(eossts));
}

}  // namespace

// A NULL list deletes the file; otherwise the list is turned into text, compared with the cached
// text and written when needed. The second list is used only when deleting, to mark static-IP
// devices as offline.
EOSSTS COsDeviceList::UpdateFile(const char* a_szFileName, COsDeviceList* a_posdevicelist,
                                 const OsUsbFind* a_posusbfindFilter, COsDnsResolver* a_posdnsresolver,
                                 COsDeviceList* a_posdevicelistSecond, bool a_bKeepIpv4, bool a_bFolderTable,
                                 const char* a_szFile, int a_iLine) {
  // The name is one file of the lists folder ("*" only for deleting).
  if (!cosdevicelist::IsPathComponent(a_szFileName) || (a_posdevicelist && strchr(a_szFileName, '*'))) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> COsDeviceList::UpdateFile: bad file name...<%s>", a_szFileName ? a_szFileName : "");
    return OS_STS_BADARG;
  }
  const char* szSuffix = strstr(a_szFileName, kszFamilySuffix);
  const bool bFamily = szSuffix != nullptr;
  // The file name alpha.pnp.list gives the 5 characters alpha. A name without the suffix gives an
  // empty family.
  const std::string strFamily(a_szFileName, bFamily ? size_t(szSuffix - a_szFileName) : 0);

  const int iEntry = FindEntry(a_szFileName);
  // The update goes on without an entry; the file is then written every time, as there is nothing
  // to compare with.
  if (iEntry < 0) OSLOG(OS_LOG_ALWAYS, "usbpnp>>> COsDeviceList::UpdateFile: s_achecksum needs to be bigger...");

  char szFolder[OS_FILE_PATH_SIZE];
  char szPath[OS_FILE_PATH_SIZE];
  if (COsCfg::PathGet(szFolder, sizeof(szFolder), OS_PATH_WRITEABLE_FOLDER_VMSCANNERSERVICE_LISTS, nullptr, nullptr,
                      nullptr, nullptr) != OS_STS_SUCCESS ||
      !JoinPath(szPath, sizeof(szPath), szFolder, {a_szFileName})) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> COsDeviceList::UpdateFile: no lists folder...<%s>", a_szFileName);
    return OS_STS_FAIL;
  }

  if (a_posdevicelist == nullptr) {
    OSTRACE(OS_LOG_TRACE, "usbpnp>>> COsDeviceList::UpdateFile: we've been told to delete the file...<%s>",
            a_szFileName);
    const bool bPattern = strchr(a_szFileName, '*') != nullptr;
    EOSSTS eossts = OS_STS_SUCCESS;
    // Nothing to delete counts as success.
    if (OsFileExists(szPath)) eossts = OsFileDelete(szPath, 2, false, bPattern, false);
    if (bFamily) {
      if (a_posdevicelistSecond) {
        // A name starting with the star reaches the static-IP devices of every family, any other
        // name only those whose szFolder is the family.
        const bool bAll = a_szFileName[0] == '*';
        for (OsUsbFind* p = a_posdevicelistSecond->GetFirst("COsMonitor::UpdatePnpListFiles", __FILE__, __LINE__, true);
             p; p = a_posdevicelistSecond->GetNext(p)) {
          if (p->eosusbwire == OS_USBPIPE_STATICIP && (bAll || strFamily == p->szFolder)) p->bStaticipOnline = 0;
        }
        // GetFirst was asked to lock the list, so this has to follow the loop even when no device
        // matched.
        a_posdevicelistSecond->Unlock();
      }
      // This empties the user's copies in all family folders, not just in the one being deleted.
      TruncatePnpLists();
    }
    return eossts;
  }

  // The test comes after the delete branch, so files can be deleted while the service is not
  // running. A skipped write answers success.
  if (!OsMonitorIsServiceRunning()) {
    OSTRACE(OS_LOG_TRACE, "usbpnp>>> COsDeviceList::UpdateFile: disarmed...<%s>", a_szFileName);
    return OS_STS_SUCCESS;
  }

  // The text belongs to this function, and each way out after the NULL check frees it with
  // OsMemFree.
  char* szContent =
      CreateDeviceList(a_posdevicelist, false, nullptr, nullptr, 0, a_posusbfindFilter, a_bFolderTable, false,
                       a_posdnsresolver, a_bKeepIpv4, true, cosstring::CompareNoCase(a_szFileName, "net.list") == 0);
  if (szContent == nullptr) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> COsDeviceList::UpdateFile: COsDeviceList::CreateDeviceList failed...");
    return OS_STS_FAIL;
  }
  EOSSTS eossts = OS_STS_SUCCESS;
  // The file must also still exist. Deleting it leaves the cached text alone, so without this test
  // an unchanged list would not bring a deleted file back.
  if (iEntry >= 0 && Unchanged(iEntry, szContent) && OsFileExists(szPath)) {
    OsMemFree(szContent, __FILE__, __LINE__, OS_LOG_MEM, true);
    return OS_STS_SUCCESS;
  }
  OSTRACE(OS_LOG_TRACE, "usbpnp>>> COsDeviceList::UpdateFile: %s %s %d %s", a_szFileName, a_szFile ? a_szFile : "",
          a_iLine, szContent);
  eossts = OsFileReplaceFile(szPath, szContent, true, 0, kFileModeRecord);
  if (eossts != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> OsFileWriteFile failed...<%s> %d", szPath, int(eossts));
  } else {
    if (iEntry >= 0) Remember(iEntry, szContent);
    // The per-user copy follows only a successful write of the main file, so an unchanged list
    // does not touch it.
    if (bFamily) WriteUserCopy(strFamily.c_str(), szContent);
  }
  OsMemFree(szContent, __FILE__, __LINE__, OS_LOG_MEM, true);
  return eossts;
}

// Visits the data folder of each family below the legacy root and empties the user's list in each
// serial number folder. Files are emptied, not deleted, and missing ones are not created.
void COsDeviceList::TruncatePnpLists() {
  // These folders lie beside the family folders but are not families.
  static const char* const kaszSkip[] = {"common", "vmscannerservice",      "setuphelper", "setupwizard",
                                         "qim",    OS_DEVICE_SIBLING_FOLDER};
  const char* szRoot = Cfg(OS_CFGTAG_ROOTPATHLEGACY);
  const std::string strFile = std::string(Cfg(OS_CFGTAG_USERNAME)) + kszFamilySuffix;
  char szPattern[OS_FILE_PATH_SIZE];
  // A user name that cannot be part of a file name ends the work before any folder is searched.
  if (!cosdevicelist::IsPathComponent(strFile.c_str()) || !JoinPath(szPattern, sizeof(szPattern), szRoot, {"*"}))
    return;
  OsFileInfo osfileinfoFamily;
  for (EOSSTS e = OsFileFindFirst(szPattern, &osfileinfoFamily); e == OS_STS_SUCCESS;
       e = OsFileFindNext(&osfileinfoFamily)) {
    // The dot test drops the "." and ".." entries together with hidden folders.
    if (osfileinfoFamily.u32Type != OS_FILEINFO_FOLDER || osfileinfoFamily.szName[0] == '.') continue;
    bool bSkip = false;
    // An empty entry in the skip list matches nothing.
    for (const char* sz : kaszSkip) bSkip = bSkip || (sz[0] && strcmp(sz, osfileinfoFamily.szName) == 0);
    char szData[OS_FILE_PATH_SIZE];
    // Leaving here is fine for the inner search, which has not been started yet.
    if (bSkip || !JoinPath(szData, sizeof(szData), osfileinfoFamily.szFullPath, {"data", "*"})) continue;
    OsFileInfo osfileinfoSerial;
    for (EOSSTS f = OsFileFindFirst(szData, &osfileinfoSerial); f == OS_STS_SUCCESS;
         f = OsFileFindNext(&osfileinfoSerial)) {
      if (osfileinfoSerial.u32Type != OS_FILEINFO_FOLDER || osfileinfoSerial.szName[0] == '.') continue;
      char szPath[OS_FILE_PATH_SIZE];
      if (JoinPath(szPath, sizeof(szPath), osfileinfoSerial.szFullPath, {strFile.c_str()}) && OsFileExists(szPath))
        OsFileReplaceFile(szPath, "", true, 0, kFileModeRecord);
    }
    // Each family has its own inner search, closed before the outer one moves on.
    OsFileFindClose(&osfileinfoSerial);
  }
  OsFileFindClose(&osfileinfoFamily);
}
