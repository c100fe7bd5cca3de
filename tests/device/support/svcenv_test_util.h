// A configuration and the stand-in service program for the scanner-service
// tests.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <deque>
#include <filesystem>
#include <string>

#include "os_coscfg.h"
#include "osp_namedsync.h"  // a private folder of named objects
#include "peer_process.h"
#include "test_files.h"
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

// A private tree for one test: the shared and system folders with the
// service program installed, the lists folder, a folder of named objects
// for this process, and the configuration naming them.
struct Tree {
  Tree() {
    ::mkdir(strNamed.c_str(), 0700);
    osp::NamedSyncSetRootForTests(strNamed.c_str());
    std::filesystem::create_directories(Lists());
  }
  ~Tree() { osp::NamedSyncSetRootForTests(nullptr); }
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;
  std::string Lists() const { return strShared + "/vmscannerservice/lists"; }

  ostest::TempDir dir;
  const std::string strShared = dir.Path() + "/shared";
  const std::string strSystem = dir.Path() + "/system";
  const std::string strNamed = dir.Path() + "/named";
  Cfg cfg{strShared, strSystem};
  const std::string strProgram = InstallServiceProgram(strSystem);
};

// A test on its own tree, with the memory manager and a log.
class TreeTest : public ::testing::Test {
 protected:
  ostest::TestMem m_mem;
  ostest::TestLog m_log{0x5};
  svcenvtest::Tree m_tree;
  ostest::TempDir& m_dir = m_tree.dir;
  const std::string& m_strShared = m_tree.strShared;
  const std::string& m_strSystem = m_tree.strSystem;
  const std::string& m_strNamed = m_tree.strNamed;
  svcenvtest::Cfg& m_cfg = m_tree.cfg;
  const std::string& m_strProgram = m_tree.strProgram;
};

}  // namespace svcenvtest
