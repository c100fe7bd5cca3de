// The service's filters at start: the older folder layout moved over,
// filters primed from installed drivers, stale ones removed, the rest
// loaded, and the report of what the service found.
#include <cstring>

#include "internal/monitor/cosmonitor_family.h"
#include "internal/monitor/cosmonitor_impl.h"
#include "os_coscfg.h"
#include "os_coscfgdirs.h"
#include "os_coscfgpath.h"
#include "os_coscfgregistry.h"
#include "os_cosargs.h"
#include "os_cosdevicelist.h"
#include "os_cosfile.h"
#include "os_cosfileio.h"
#include "os_cosfileops.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosmonitor.h"
#include "os_cosmonitorcache.h"
#include "os_cosstring.h"
#include "os_cosusbdeviceconfig.h"
#include "os_cosusbhttp.h"
#include "os_cosusbvms.h"
#include "os_cosusb.h"

namespace {

// FilterLoad hands out one of these three: success when a filter file was read, notconfigured when
// none was but a driver that works through the service is installed, uninstall when there is
// neither.
constexpr char kszReportSuccess[] = "\t<reportstatus>\n\t\t<status>success</status>\n\t</reportstatus>\n";
constexpr char kszReportNotConfigured[] = "\t<reportstatus>\n\t\t<status>notconfigured</status>\n\t</reportstatus>\n";
constexpr char kszReportUninstall[] = "\t<reportstatus>\n\t\t<status>uninstall</status>\n\t</reportstatus>\n";
// Prime looks for this as plain text, not as parsed XML, so a configuration with blanks or other
// letter case inside the element does not match.
constexpr char kszServiceGate[] = "<vmscannerservice>true</vmscannerservice>";
constexpr char kszPcid[] = "pcid.txt";
constexpr int32_t kFilterLockMs = 10000;

// A file of a folder; an empty folder would name the root, and fails.
bool Join(char* a_szOut, size_t a_sizeOut, const char* a_szFolder, const char* a_szName, const char* a_szExt = "") {
  // The output is emptied on failure because FilterLoad does not look at the result for its search
  // pattern but tests the first character instead.
  if (a_szFolder[0] == '\0' || SStrPrintf(a_szOut, a_sizeOut, "%s/%s%s", a_szFolder, a_szName, a_szExt) < 0) {
    a_szOut[0] = '\0';
    return false;
  }
  return true;
}

// The folder beside a_szFolder named a_szName (its last component
// replaced).
bool Sibling(char* a_szOut, size_t a_sizeOut, const char* a_szFolder, const char* a_szName) {
  const char* szSlash = std::strrchr(a_szFolder, '/');
  if (szSlash == nullptr) return false;
  // "/v/filters" with "avatars" gives "/v/avatars". The folder must not end in a slash: then the
  // empty last part is replaced and the result lies inside the folder, not beside it.
  const int iParent = static_cast<int>(szSlash - a_szFolder);
  if (SStrPrintf(a_szOut, a_sizeOut, "%.*s/%s", iParent, a_szFolder, a_szName) < 0) {
    a_szOut[0] = '\0';
    return false;
  }
  return true;
}

// A library of a model folder of the system folder ("<model>/lib/<name>").
bool ModelLibrary(char* a_szOut, size_t a_sizeOut, const char* a_szModelFolder, const char* a_szName) {
  // The platform's library extension is added in place, so the buffer needs room for it beyond the
  // formatted path.
  return SStrPrintf(a_szOut, a_sizeOut, "%s/lib/%s", a_szModelFolder, a_szName) >= 0 &&
         OsFileAddDllExtension(a_szOut, a_sizeOut) == OS_STS_SUCCESS;
}

// Calls a_fn (name, full path) for each sub-folder of the system folder
// whose name has no ".".
template <typename F>
void ForEachModelFolder(F a_fn) {
  const char* szSystem = cosmonitor::CfgText(OS_CFGTAG_SYSTEMDIRECTORY);
  char szPattern[OS_FILE_PATH_SIZE];
  if (szSystem[0] == '\0' || !Join(szPattern, sizeof(szPattern), szSystem, "*")) return;
  OsFileInfo osfileinfo;
  for (EOSSTS eossts = OsFileFindFirst(szPattern, &osfileinfo); eossts == OS_STS_SUCCESS;
       eossts = OsFileFindNext(&osfileinfo)) {
    // The test for "." also drops the entries "." and "..", so the walk stays one level below the
    // system folder.
    if (osfileinfo.u32Type != OS_FILEINFO_FOLDER || std::strchr(osfileinfo.szName, '.') != nullptr) continue;
    a_fn(osfileinfo.szName, osfileinfo.szFullPath);
  }
  if (osfileinfo.hFind != nullptr) OsFileFindClose(&osfileinfo);
}

// Loads the library and looks for "DeviceEvent"; the library is freed
// again.
bool ExportsDeviceEvent(COsFile* a_posfile, const char* a_szLibrary) {
  if (a_posfile->SharedLibraryLoad(a_szLibrary, OS_FILEOPEN_CREATE, nullptr, 0) != OS_STS_SUCCESS) return false;
  // Only the presence of the symbol counts. The pointer is never called, so it does not matter
  // that it goes stale when the library is freed. Freeing each time leaves the same COsFile ready
  // for the next library.
  const bool b = a_posfile->SharedLibraryGetProc("DeviceEvent", OS_FILE_THISLIBRARY, OS_FILEPROC_NAME) != nullptr;
  a_posfile->SharedLibraryFree();
  return b;
}

// True when the folder holds nothing but "pcid.txt" (or is missing).
bool OnlyPcid(const char* a_szFolder) {
  char szPattern[OS_FILE_PATH_SIZE];
  // An empty folder name answers false, which keeps Migrate from copying to nowhere. A missing
  // folder finds no entry and so leaves bOnly true.
  if (!Join(szPattern, sizeof(szPattern), a_szFolder, "*")) return false;
  OsFileInfo osfileinfo;
  bool bOnly = true;
  for (EOSSTS eossts = OsFileFindFirst(szPattern, &osfileinfo); eossts == OS_STS_SUCCESS && bOnly;
       eossts = OsFileFindNext(&osfileinfo)) {
    const char* sz = osfileinfo.szName;
    if (std::strcmp(sz, ".") == 0 || std::strcmp(sz, "..") == 0 || std::strcmp(sz, kszPcid) == 0) continue;
    bOnly = false;
  }
  if (osfileinfo.hFind != nullptr) OsFileFindClose(&osfileinfo);
  return bOnly;
}

// The legacy folder's tree copied in (its pcid.txt replaced by the one kept
// here) and removed, with the legacy folders beside it.
void Migrate(COsMonitorImpl* a_p) {
  const char* szFilters = a_p->m_szfiltersfolder;
  const char* szLegacy = a_p->m_szfiltersfolderlegacy;
  // The move is meant for a fresh user's folder: once that holds anything besides pcid.txt, later
  // starts return here and cannot overwrite newer filters with legacy ones.
  if (OsCfgUseUsersFolder(false, nullptr) == 0 || szLegacy[0] == '\0' || !OsFileExists(szLegacy) ||
      !OnlyPcid(szFilters) || OsCfgIsServerProduct()) {
    return;
  }
  OSTRACE(OS_LOG_TRACE,
          "usbpnp>>> COsMonitor::FilterLoad: copying legacy filter folder to the user's filters folder...");
  char szPcid[OS_FILE_PATH_SIZE];
  char* pszPcid = nullptr;
  uint32_t u32Pcid = 0;
  // Read before the tree is copied, since the copy brings the legacy pcid.txt over this one. A
  // buffer left by a failed read is freed and nulled, so a non-null pointer below means a complete
  // read.
  if (Join(szPcid, sizeof(szPcid), szFilters, kszPcid) && OsFileExists(szPcid) &&
      OsFileReadNoFollow(szPcid, &pszPcid, true, 0, &u32Pcid, -1) != OS_STS_SUCCESS && pszPcid != nullptr) {
    OsMemFree(pszPcid, __FILE__, __LINE__, OS_LOG_MEM, true);
    pszPcid = nullptr;
  }
  const EOSSTS eossts = OsFileCopyTree(szLegacy, szFilters, true, nullptr, nullptr);
  // After a failed copy nothing is deleted, so the legacy tree remains the full source.
  if (eossts != OS_STS_SUCCESS) {
    OSTRACE(OS_LOG_TRACE, "usbpnp>>> COsMonitor::FilterLoad: copy failed...%d", eossts);
  } else {
    // This PC's identity stays the one the user's folder had.
    if (pszPcid != nullptr && u32Pcid != 0) OsFileReplaceFile(szPcid, pszPcid, false, u32Pcid, kFileModeRecord);
    OSTRACE(OS_LOG_TRACE, "usbpnp>>> COsMonitor::FilterLoad: deleting the legacy filters folder...");
    OsFileDeleteTree(szLegacy, false);
    char szFrom[OS_FILE_PATH_SIZE];
    char szTo[OS_FILE_PATH_SIZE];
    if (Sibling(szFrom, sizeof(szFrom), szLegacy, "avatars") && Sibling(szTo, sizeof(szTo), szFilters, "avatars") &&
        OsFileExists(szFrom)) {
      OsFileCopyTree(szFrom, szTo, true, nullptr, nullptr);
      OsFileDeleteTree(szFrom, false);
    }
    // These two folders are only deleted; unlike the avatars their content is not carried over.
    for (const char* szName : {"lists", "ping"}) {
      if (Sibling(szFrom, sizeof(szFrom), szLegacy, szName) && OsFileExists(szFrom)) OsFileDeleteTree(szFrom, false);
    }
  }
  if (pszPcid != nullptr) OsMemFree(pszPcid, __FILE__, __LINE__, OS_LOG_MEM, true);
}

// Each installed driver whose device-event library says it works through
// the service gets its filter file written from its configuration.
void Prime(COsMonitorImpl* a_p) {
  // While a setup wizard or uninstaller runs no filter file is written here. FilterLoad still goes
  // on to load the files already in the folder.
  if (OsUsbIsSetupWizardRunning(OS_USB_SETUPWIZARD | OS_USB_UNINSTALLER, nullptr)) return;
  ForEachModelFolder([a_p](const char* a_szName, const char* a_szPath) {
    char szLibrary[OS_FILE_PATH_SIZE];
    // A model folder without this library is passed over silently, before its name is judged, so
    // the error below is logged only for real candidates.
    if (!ModelLibrary(szLibrary, sizeof(szLibrary), a_szPath, "deviceevent") || !OsFileExists(szLibrary)) return;
    if (!cosmonitor::FamilyNameValid(a_szName)) {
      OSLOG(OS_LOG_ERROR, "usbpnp>>> COsMonitor::FilterLoad: not a family name, not primed...<%s>", a_szName);
      return;
    }
    // The text belongs to this function and is freed below whether or not it led to a filter file.
    char* pszConfig = OsUsbDeviceConfig(szLibrary, false, nullptr);
    char szFilter[OS_FILE_PATH_SIZE];
    if (pszConfig != nullptr && std::strstr(pszConfig, kszServiceGate) != nullptr &&
        Join(szFilter, sizeof(szFilter), a_p->m_szfiltersfolder, a_szName, ".filter")) {
      COsUsbHttp::PrimeFilterFile(0, szFilter, pszConfig);
    }
    if (pszConfig != nullptr) OsMemFree(pszConfig, __FILE__, __LINE__, OS_LOG_MEM, true);
  });
}

// A filter whose family's driver is gone or no longer works through the
// service.
bool Stale(COsFile* a_posfile, const char* a_szFamily) {
  char szLibrary[OS_FILE_PATH_SIZE];
  // The path is built from the family name, so the caller must have checked it first.
  if (COsCfg::PathGet(szLibrary, sizeof(szLibrary), OS_PATH_READABLE_FILE_XMODELDIRX_DEVICEDLL, "XMODELDIRX",
                      a_szFamily, nullptr, nullptr) != OS_STS_SUCCESS ||
      !OsUsbDeviceDllUsesVmScannerService(szLibrary, nullptr, nullptr, nullptr)) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> COsMonitor::FilterLoad: Open failed...<%s>", szLibrary);
    return true;
  }
  OsServicesBuildArguments(nullptr, a_szFamily, nullptr, nullptr, nullptr, nullptr, nullptr, false, false);
  // A library that cannot be loaded gives the same answer as one without "DeviceEvent": the filter
  // is stale, and FilterLoad then deletes the family's files.
  return !ExportsDeviceEvent(a_posfile, szLibrary);
}

// An installed driver that works through the service.
bool ServiceDriverInstalled(COsFile* a_posfile) {
  bool bFound = false;
  ForEachModelFolder([&](const char*, const char* a_szPath) {
    char szLibrary[OS_FILE_PATH_SIZE];
    // The walk cannot be stopped from inside, so once a driver is found the remaining folders are
    // skipped here without loading their libraries.
    if (bFound || !ModelLibrary(szLibrary, sizeof(szLibrary), a_szPath, "device")) return;
    if (ExportsDeviceEvent(a_posfile, szLibrary) &&
        OsUsbDeviceDllUsesVmScannerService(szLibrary, nullptr, nullptr, nullptr)) {
      bFound = true;
    } else {
      OSTRACE(OS_LOG_TRACE, "usbpnp>>> COsMonitor::FilterLoad: Device DLL doesn't use vmscannerservice...<%s>",
              szLibrary);
    }
  });
  return bFound;
}

}  // namespace

// True goes with the success and notconfigured reports, false with uninstall. It is also false
// when the filter list or memory is missing, and then the report stays empty, which tells the two
// cases apart. With a_bSkip the list is still emptied and the migration and priming still run, but
// no filter is loaded.
bool COsMonitor::FilterLoad(bool a_bSkip, char* a_szReport, int32_t a_i32ReportSize) {
  COsMonitorImpl* p = m_posmonitorimpl;
  OSTRACE(OS_LOG_TRACE, "usbpnp>>> COsMonitor::FilterLoad: enter...");
  if (a_szReport != nullptr && a_i32ReportSize > 0) a_szReport[0] = '\0';
  if (p == nullptr || p->m_posdevicelistfilter == nullptr) return false;
  COsFile* posfile = OsMemNew(COsFile);
  if (posfile == nullptr) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> COsMonitor::FilterLoad: exit OsMemNew failed...");
    return false;
  }
  // The list is rebuilt from the files below. Without this, devices of filters that have since
  // been removed would stay in it.
  p->m_posdevicelistfilter->LinkFreeAll();
  COsDeviceList::UpdateFile("*.pnp.list", nullptr, nullptr, nullptr, nullptr, false, false, __FILE__, __LINE__);

  // The order matters: Migrate wants a folder with nothing but pcid.txt, which Prime would spoil
  // by writing filter files, and both must be done before the scan so that it finds their files.
  Migrate(p);
  Prime(p);

  bool bAdded = false;
  char szPattern[OS_FILE_PATH_SIZE];
  Join(szPattern, sizeof(szPattern), p->m_szfiltersfolder, "*.filter");
  OSTRACE(OS_LOG_TRACE, "usbpnp>>> COsMonitor::FilterLoad: path=%s", szPattern);
  if (!a_bSkip && szPattern[0] != '\0') {
    OSTRACE(OS_LOG_TRACE, "usbpnp>>> COsMonitor::FilterLoad: begin scanning for stale filter data...");
    OsFileInfo osfileinfo;
    for (EOSSTS eossts = OsFileFindFirst(szPattern, &osfileinfo); eossts == OS_STS_SUCCESS;
         eossts = OsFileFindNext(&osfileinfo)) {
      if (osfileinfo.u32Type != OS_FILEINFO_FILE) continue;
      OSTRACE(OS_LOG_TRACE, "usbpnp>>> COsMonitor::FilterLoad: file=%s", osfileinfo.szName);
      // The name picks files to delete and a library to load: only a plain
      // family name is taken.
      char szFamily[cosmonitor::kFamilyNameMax + 1];
      if (!cosmonitor::FamilyFromFileName(osfileinfo.szName, szFamily, sizeof(szFamily))) {
        OSLOG(OS_LOG_ERROR, "usbpnp>>> COsMonitor::FilterLoad: not a family name, left alone...<%s>",
              osfileinfo.szName);
        continue;
      }
      // Tested before the stale check, so a family switched off this way keeps its files on disk;
      // it is just not loaded.
      if (OsUsbForceProbe(szFamily) == 0) {
        OSTRACE(OS_LOG_TRACE, "usbpnp>>> vmscannerservice is ignoring this scanner: ForceProbe=0 in <%s>", szFamily);
        continue;
      }
      if (Stale(posfile, szFamily)) {
        OSLOG(OS_LOG_ERROR, "usbpnp>>> COsMonitor::FilterLoad: Removing a stale filter (and related files)...<%s>",
              osfileinfo.szFullPath);
        char szFamilyFiles[OS_FILE_PATH_SIZE];
        // For the family "abc" the pattern is "abc.*", which takes abc.filter and its companions
        // but leaves "abcd.filter" alone because of the dot.
        if (Join(szFamilyFiles, sizeof(szFamilyFiles), p->m_szfiltersfolder, szFamily, ".*")) {
          OsFileDelete(szFamilyFiles, OS_FILEINFO_FILE, false, true, false);
        }
        continue;
      }
      char szList[OS_FILE_PATH_SIZE];
      // The family's list file is emptied before its filter is added, so entries of an earlier run
      // do not linger. If no path can be made, the filter is loaded all the same.
      if (COsCfg::PathGet(szList, sizeof(szList), OS_PATH_WRITEABLE_FILE_VMSCANNERSERVICE_XMODELDIRX_PNPLIST,
                          "XMODELDIRX", szFamily, nullptr, nullptr) == OS_STS_SUCCESS) {
        OsFileReplaceFile(szList, "", false, 0, kFileModeRecord);
      }
      char* pszFilter = nullptr;
      uint32_t u32Read = 0;
      if (OsFileReadNoFollow(osfileinfo.szFullPath, &pszFilter, false, 0, &u32Read, kFilterLockMs) != OS_STS_SUCCESS ||
          pszFilter == nullptr) {
        OSLOG(OS_LOG_ERROR, "usbpnp>>> COsMonitor::FilterLoad: OsFileReadFile failed: <%s>", osfileinfo.szFullPath);
      } else {
        OSTRACE(OS_LOG_TRACE, "usbpnp>>> COsMonitor::FilterLoad: filter added: <%s> <%s>", osfileinfo.szFullPath,
                pszFilter);
        FilterAdd(pszFilter);
        // Set once the file has been read, whatever FilterAdd answers, so the success report
        // speaks of filter files present and not of devices linked.
        bAdded = true;
      }
      // Stands outside both branches because a failed read may have left a buffer too.
      if (pszFilter != nullptr) OsMemFree(pszFilter, __FILE__, __LINE__, OS_LOG_MEM, true);
    }
    if (osfileinfo.hFind != nullptr) OsFileFindClose(&osfileinfo);
    OSTRACE(OS_LOG_TRACE, "usbpnp>>> COsMonitor::FilterLoad: done scanning for stale filter data...");
  }

  const char* szReport = kszReportSuccess;
  bool bAnswer = true;
  // With a_bSkip nothing was added, so the report then depends on the installed drivers alone and
  // cannot be success. The driver search loads libraries and is therefore made only when no filter
  // was read.
  if (!bAdded) {
    if (ServiceDriverInstalled(posfile)) {
      szReport = kszReportNotConfigured;
    } else {
      szReport = kszReportUninstall;
      bAnswer = false;
    }
  }
  if (a_szReport != nullptr && a_i32ReportSize > 0) {
    SStrCpy(a_szReport, static_cast<size_t>(a_i32ReportSize), szReport);
  }
  OSTRACE(OS_LOG_TRACE, "usbpnp>>> COsMonitor::FilterLoad: <%s>", szReport);
  OSTRACE(OS_LOG_TRACE, "usbpnp>>> COsMonitor::FilterLoad: exit...");
  OsMemDelete(posfile);
  return bAnswer;
}
