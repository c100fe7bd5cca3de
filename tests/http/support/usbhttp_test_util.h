// What the event channel tests share: a configuration of their own (settings
// the test sets, the TLS level through the common settings file's stand-in
// folder), a channel on a test folder, and a trace receiver.
#pragma once

#include <sys/stat.h>

#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "internal/cfg/coscfgprofile_cfg.h"
#include "internal/http/cosusbhttp_impl.h"
#include "os_coscfg.h"
#include "os_coscfgprofile.h"
#include "os_cosusbhttp.h"
#include "test_files.h"

namespace ostest {

// Every text the channel handed to its trace receiver.
class TraceSink {
 public:
  static void Receive(const char* a_szText) {
    std::lock_guard<std::mutex> lock(s_mutex);
    s_str += a_szText;
    s_str += "\n";
  }
  static std::string Take() {
    std::lock_guard<std::mutex> lock(s_mutex);
    std::string str;
    str.swap(s_str);
    return str;
  }

 private:
  static inline std::mutex s_mutex;
  static inline std::string s_str;
};

class ChannelConfig {
 public:
  ChannelConfig() : m_envFolders("QXR_SHGETFOLDERPATH", m_root.Path().c_str()) {
    coscfgprofile::s_cfgstandin.szSystemFolder = m_standin.Path().c_str();
    ::mkdir((m_standin.Path() + "/vorel").c_str(), 0700);
    ::mkdir((m_standin.Path() + "/vorel/common").c_str(), 0700);
    m_poscfgSaved = g_poscfg;
    m_poscfg = new COsCfg("usbhttptest", OS_CFGENTITY_APPUTILITY, nullptr, nullptr, false, "");
    g_poscfg = m_poscfg;
    SetLevel(1);
  }
  ~ChannelConfig() {
    g_poscfg = m_poscfgSaved;
    delete m_poscfg;
    coscfgprofile::s_cfgstandin = coscfgprofile::CfgStandIn();
    coscfgprofile::ResetProcessState();
  }
  ChannelConfig(const ChannelConfig&) = delete;
  ChannelConfig& operator=(const ChannelConfig&) = delete;

  // The TLS security level, read and kept without the settings in the way.
  void SetLevel(int a_iLevel) {
    g_poscfg = m_poscfgSaved;
    WriteFile(m_standin.Path() + "/vorel/common/const.ini", "[x]\ntlssecuritylevel=" + std::to_string(a_iLevel) + "\n");
    coscfgprofile::ResetProcessState();
    OsCfgGetTlsSecurityLevel();
    g_poscfg = m_poscfg;
  }
  // The settings keep the pointer: the texts live as long as the test.
  void Set(int32_t a_i32Tag, const std::string& a_strValue) {
    m_values.push_back(a_strValue);
    m_poscfg->Set(OS_CFGSECTION_MAIN, a_i32Tag, m_values.back().c_str());
  }
  const std::string& Root() const { return m_root.Path(); }

 private:
  TempDir m_root;
  TempDir m_standin;
  ScopedEnv m_envFolders;
  COsCfg* m_poscfg = nullptr;
  COsCfg* m_poscfgSaved = nullptr;
  std::list<std::string> m_values;
};

}  // namespace ostest
