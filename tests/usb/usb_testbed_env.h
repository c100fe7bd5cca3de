// The surroundings of a scanner object on the testbed: the registry and the
// named objects in the test's folder, and a configuration of the test's own
// as the process's (the previous one is put back by Stop).
#pragma once

// The registry root of a test is internal.
#include "internal/cfg/coscfgenv_cfg.h"
#include "os_coscfg.h"
#include "os_cosglobals.h"
#include "osp_namedsync.h"
#include "test_files.h"

namespace usbtest {

class TestbedEnv {
 public:
  void Start(const ostest::TempDir& a_dir, const char* a_szName) {
    coscfgenv::RegistrySetRootFolder(a_dir.File("registry").c_str());
    osp::NamedSyncSetRootForTests(a_dir.Path().c_str());
    m_poscfgSaved = g_poscfg;
    m_poscfg = new COsCfg(a_szName, OS_CFGENTITY_APPUTILITY, nullptr, nullptr, false, "");
    g_poscfg = m_poscfg;
  }
  void Stop() {
    g_poscfg = m_poscfgSaved;
    delete m_poscfg;
    m_poscfg = nullptr;
    osp::NamedSyncSetRootForTests(nullptr);
    coscfgenv::RegistrySetRootFolder(nullptr);
  }
  COsCfg* Cfg() const { return m_poscfg; }

 private:
  COsCfg* m_poscfg = nullptr;
  COsCfg* m_poscfgSaved = nullptr;
};

}  // namespace usbtest
