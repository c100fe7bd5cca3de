// A device monitor on a private tree for the service-side tests: the
// configuration names the tree, the filter list and the registered families
// are filled by the test, and the texts the monitor hands out are kept.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "os_coscfg.h"
#include "os_cosdevicelist.h"
#include "os_cosmonitor.h"
#include "os_cosmonitorstate.h"
#include "os_cosstring.h"
#include "test_access.h"
#include "test_files.h"
#include "test_process.h"
// The filter list, the families and the callback are the state block's:
// the tests fill them as the filters would.
#include "internal/monitor/cosmonitor_impl.h"

namespace montest {

inline constexpr char kModel[] = "qxrmodel";
inline constexpr char kVersion[7][16] = {"1", "0", "0", "1", "1", "1", "2024"};

inline OsUsbFind Zero() {
  OsUsbFind o;
  std::memset(&o, 0, sizeof(o));
  return o;
}

// A record of a family's scanner as the filters and the watchers describe
// it.
inline OsUsbFind Record(EOSUSBWIRE a_eosusbwire, uint32_t a_lVid, uint32_t a_lPid, const char* a_szSerial,
                        const char* a_szFamily) {
  OsUsbFind o = Zero();
  o.eosusbwire = a_eosusbwire;
  o.lVid = a_lVid;
  o.lPid = a_lPid;
  SStrCpy(o.szSerialNumber, sizeof(o.szSerialNumber), a_szSerial);
  SStrCpy(o.szFolder, sizeof(o.szFolder), a_szFamily);
  SStrCpy(o.szGroup, sizeof(o.szGroup), "models");
  SStrCpy(o.szDeviceType, sizeof(o.szDeviceType), "adf");
  SStrCpy(o.szModelName, sizeof(o.szModelName), "S1");
  SStrCpy(o.szDeviceFriendlyName, sizeof(o.szDeviceFriendlyName), "Scanner One");
  o.bInUse = 1;
  return o;
}

// The configuration of one private tree; the store keeps the texts'
// pointers, so they live here.
class Tree {
 public:
  Tree() {
    std::filesystem::create_directories(strFilters);
    std::filesystem::create_directories(strSystem);
    std::filesystem::create_directories(Lists());
    m_poscfg = new COsCfg("montest", OS_CFGENTITY_APPUTILITY, nullptr, kVersion, false, "");
    Set(OS_CFGTAG_ROOTCOMMONDIRECTORYSHARED, strShared);
    Set(OS_CFGTAG_ROOTCOMMONDIRECTORYLEGACY, strShared + "/legacy");
    Set(OS_CFGTAG_ROOTPATHLEGACY, dir.Path() + "/legacy");
    Set(OS_CFGTAG_SYSTEMDIRECTORY, strSystem);
    Set(OS_CFGTAG_MODELDIRECTORYREAL, kModel);
    Set(OS_CFGTAG_USERNAME, "alice");
    Set(OS_CFGTAG_LOGDIRECTORY, "/home/alice/log");
  }
  ~Tree() { delete m_poscfg; }
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  void Set(EOSCFGTAG a_eoscfgtag, const std::string& a_str) {
    m_texts.push_back(a_str);
    ASSERT_EQ(m_poscfg->Set(OS_CFGSECTION_MAIN, a_eoscfgtag, m_texts.back().c_str()), OS_STS_SUCCESS);
  }
  std::string Lists() const { return strShared + "/vmscannerservice/lists"; }
  std::string List(const std::string& a_strName) const { return Lists() + "/" + a_strName; }

  ostest::TempDir dir;
  const std::string strShared = dir.Path() + "/shared";
  const std::string strSystem = dir.Path() + "/system";
  const std::string strFilters = dir.Path() + "/filters";

 private:
  COsCfg* m_poscfg = nullptr;
  std::deque<std::string> m_texts;
};

// The texts a monitor handed to its callback, from any thread.
class Texts {
 public:
  static EOSSTS Callback(void* a_pvUser, const char* a_szText) {
    Texts* p = static_cast<Texts*>(a_pvUser);
    std::lock_guard<std::mutex> lock(p->m_mutex);
    p->m_vec.emplace_back(a_szText);
    return OS_STS_SUCCESS;
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::string> vec;
    vec.swap(m_vec);
    return vec;
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_vec.size();
  }

 private:
  std::mutex m_mutex;
  std::vector<std::string> m_vec;
};

// A monitor in a mode on the tree, its texts going to a Texts.
class Monitor {
 public:
  explicit Monitor(EOSMONITORMODE a_eosmonitormode, const Tree& a_tree)
      : m_folder("QXR_MONITORFOLDER", a_tree.strFilters.c_str()), m_mask("QXR_MONITORMASK", "9") {
    m_posmonitor = new COsMonitor(a_eosmonitormode, "<devicelist></devicelist>", "montest", nullptr, nullptr, false,
                                  m_szReport, sizeof(m_szReport), false, false);
    p = ostest::Impl(*m_posmonitor);
    if (p != nullptr) {
      p->m_pfnosmonitorcallback = &Texts::Callback;
      p->m_pvuser = &texts;
      SStrCpy(p->m_szusername, sizeof(p->m_szusername), "alice");
    }
  }
  ~Monitor() { delete m_posmonitor; }
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // A filter entry wanted by a family, and the family registered.
  void Want(const OsUsbFind& a_osusbfind) {
    ASSERT_TRUE(p->m_posdevicelistfilter->LinkCreate(&a_osusbfind));
    for (size_t ii = 0; ii < kMonitorFamilyMax; ++ii) {
      if (std::strcmp(p->m_aszfamily[ii], a_osusbfind.szFolder) == 0) return;
      if (p->m_aszfamily[ii][0] == '\0') {
        SStrCpy(p->m_aszfamily[ii], kMonitorFamilySize, a_osusbfind.szFolder);
        return;
      }
    }
  }
  // The cache's records in order.
  std::vector<OsUsbFind> Cache() {
    std::vector<OsUsbFind> vec;
    for (OsUsbFind* pos = p->m_posdevicelistcache->GetFirst("montest", __FILE__, __LINE__, true); pos != nullptr;
         pos = p->m_posdevicelistcache->GetNext(pos))
      vec.push_back(*pos);
    p->m_posdevicelistcache->Unlock();
    return vec;
  }

  COsMonitor* operator->() { return m_posmonitor; }
  COsMonitor* Get() { return m_posmonitor; }

  Texts texts;
  COsMonitorImpl* p = nullptr;

 private:
  ostest::ScopedEnv m_folder;
  ostest::ScopedEnv m_mask;
  char m_szReport[1024] = {};
  COsMonitor* m_posmonitor = nullptr;
};

// xmllint's verdict on a file: its exit code (0 well formed).
inline int XmlLint(const std::string& a_strPath, const std::string& a_strXpath = "", std::string* a_pstrOut = nullptr) {
  std::string str;
  ostest::RunOptions options;
  options.pstrOut = &str;
  options.err = ostest::RunOptions::Err::kWithOut;
  std::vector<std::string> vecArgs = {"xmllint", "--noout", a_strPath};
  if (!a_strXpath.empty()) {
    vecArgs = {"xmllint", "--xpath", a_strXpath, a_strPath};
    options.err = ostest::RunOptions::Err::kDrop;
  }
  const int iExit = ostest::RunProgram(vecArgs, options);
  if (a_pstrOut != nullptr) *a_pstrOut = str;
  return iExit;
}

}  // namespace montest
