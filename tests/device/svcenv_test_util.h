// A configuration and the stand-in service program for the scanner-service
// tests.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <deque>
#include <filesystem>
#include <string>

#include "os_coscfg.h"
#include "peer_process.h"
#include "test_log.h"

namespace svcenvtest {

// What the stand-in service takes from its environment when the library
// starts it with arguments of its own.
inline constexpr char kOnline[] = "SVCENV_ONLINE";
inline constexpr char kObject[] = "SVCENV_OBJECT";
inline constexpr char kNamed[] = "SVCENV_NAMED";
inline constexpr char kMode[] = "SVCENV_MODE";
inline constexpr char kMarker[] = "SVCENV_MARKER";
inline constexpr char kList[] = "SVCENV_LIST";
inline constexpr char kEvents[] = "SVCENV_EVENTS";

inline constexpr char kModel[] = "qxrmodel";
inline constexpr char kVersion[7][16] = {"1", "0", "0", "1", "1", "1", "2024"};

// The folder tags of one private tree; the store keeps the texts' pointers,
// so they live here.
class Cfg {
 public:
  Cfg(const std::string& a_strShared, const std::string& a_strSystem) {
    m_poscfg = new COsCfg("svcenvtest", OS_CFGENTITY_APPUTILITY, nullptr, kVersion, false, "");
    Set(OS_CFGTAG_ROOTCOMMONDIRECTORYSHARED, a_strShared);
    Set(OS_CFGTAG_ROOTCOMMONDIRECTORYLEGACY, a_strShared + "/legacy");
    Set(OS_CFGTAG_SYSTEMDIRECTORY, a_strSystem);
    Set(OS_CFGTAG_MODELDIRECTORYREAL, kModel);
    Set(OS_CFGTAG_USERNAME, "alice");
    Set(OS_CFGTAG_LOGDIRECTORY, "/home/alice/log");
  }
  ~Cfg() { delete m_poscfg; }
  Cfg(const Cfg&) = delete;
  Cfg& operator=(const Cfg&) = delete;

  void Set(EOSCFGTAG a_eoscfgtag, const std::string& a_str) {
    m_texts.push_back(a_str);
    ASSERT_EQ(m_poscfg->Set(OS_CFGSECTION_MAIN, a_eoscfgtag, m_texts.back().c_str()), OS_STS_SUCCESS);
  }

 private:
  COsCfg* m_poscfg = nullptr;
  std::deque<std::string> m_texts;
};

// This program copied to where the service program is installed: a process
// started from it runs the service's program file.
inline std::string InstallServiceProgram(const std::string& a_strSystem) {
  const std::string strFolder = a_strSystem + "/vmscannerservice";
  std::filesystem::create_directories(strFolder);
  const std::string strProgram = strFolder + "/vmscannerservice";
  std::filesystem::copy_file(ostest::TestProgram(), strProgram, std::filesystem::copy_options::overwrite_existing);
  ::chmod(strProgram.c_str(), 0755);
  return strProgram;
}

}  // namespace svcenvtest
