// An event channel on the network side, talking to the fake scanner web
// interface on loopback, with its files in a private folder.
#pragma once

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fake_webif.h"
#include "support/http_test_util.h"
#include "../device/support/device_test_util.h"
// The channel's state: the test sets the files and the request channel that
// the channel's own cycles would otherwise set up.
#include "internal/http/cosusbhttp_impl.h"
#include "os_coslnk.h"
#include "os_cosmem.h"
#include "os_cossocket.h"
#include "os_cosstring.h"
#include "os_cosusbhttp.h"
#include "peer_process.h"
#include "test_access.h"
#include "test_files.h"
#include "test_log.h"

namespace httptest {

inline constexpr char kPcid[] = "0f8a6c1e-3b52-4d7a-9e10-5c2b8d4f7a61";

// The set-up wizard, as a copy of the test program under the wizard's
// name, running as the configured user.
class Wizard {
 public:
  Wizard(const ostest::TempDir& a_dir, devtest::Cfg& a_cfg) : m_dir(a_dir), m_cfg(a_cfg) {}
  ~Wizard() {
    if (m_bRunning) m_peer.Kill();
  }
  bool Start() {
    // Under per-user folders the wizard counts when it runs as the
    // configured user.
    const struct passwd* ppasswd = ::getpwuid(::getuid());
    if (ppasswd == nullptr) return false;
    m_strUser = ppasswd->pw_name;
    m_cfg.Set(OS_CFGTAG_USERNAME, m_strUser);
    const std::string strWizard = m_dir.File("set_up_wizard");
    std::filesystem::copy_file(ostest::TestProgram(), strWizard, std::filesystem::copy_options::overwrite_existing);
    if (m_peer.Start("wizard_hold", {"x"}, strWizard.c_str()) != OS_STS_SUCCESS) return false;
    m_bRunning = true;
    return m_peer.ReadLine() == "ready";
  }

 private:
  const ostest::TempDir& m_dir;
  devtest::Cfg& m_cfg;
  ostest::ThreadPeer m_peer;
  std::string m_strUser;
  bool m_bRunning = false;
};

class ChannelTest : public ::testing::Test {
 protected:
  // With TLS the channel talks to the interface's TLS port, its certificate
  // trusted for the test.
  explicit ChannelTest(int32_t a_i32Debug = 0x1, bool a_bTls = false) : m_log(a_i32Debug), m_cfg(m_dir.Path()) {
    // The store keeps the pointers it is given: the texts live here.
    m_cfg.Set(OS_CFGTAG_LOGDIRECTORY, m_strLogDir);
    mkdir(m_strLogDir.c_str(), 0770);
    mkdir(m_strFolder.c_str(), 0770);
    m_bStarted = m_webif.Start(a_bTls);
    if (a_bTls) m_penvCert = std::make_unique<ostest::ScopedEnv>("SSL_CERT_FILE", m_webif.CertPem().c_str());
    m_posusbhttp = new COsUsbHttp(-1, m_strFolder.c_str(), nullptr, 1, nullptr, 0, 0);
    m_p = ostest::Impl(*m_posusbhttp);
    SStrCpy(m_p->m_szTestFolder, sizeof(m_p->m_szTestFolder), m_strFolder.c_str());
    SStrCpy(m_p->m_szButtonsFile, sizeof(m_p->m_szButtonsFile), Buttons().c_str());
    SStrCpy(m_p->m_szPiFile, sizeof(m_p->m_szPiFile), File("model.pi").c_str());
    SStrCpy(m_p->m_szPiStatusFile, sizeof(m_p->m_szPiStatusFile), File("model.pistatus").c_str());
    SStrCpy(m_p->m_szPiFilterSetFile, sizeof(m_p->m_szPiFilterSetFile), File("model.pifilterset").c_str());
    SStrCpy(m_p->m_szInquiryFile, sizeof(m_p->m_szInquiryFile), File("model.inquiry").c_str());
    SStrCpy(m_p->m_szFilterFile, sizeof(m_p->m_szFilterFile), File("model.filter").c_str());
    SStrCpy(m_p->m_szPcid, sizeof(m_p->m_szPcid), kPcid);
    if (a_bTls)
      SStrPrintf(m_p->m_szBaseUrl, sizeof(m_p->m_szBaseUrl), "https://%s", m_webif.TlsHost().c_str());
    else
      SStrPrintf(m_p->m_szBaseUrl, sizeof(m_p->m_szBaseUrl), "http://%s", m_webif.PlainAddress().c_str());
    if (m_p->m_possocket == nullptr) m_p->m_possocket = OsMemNew(COsSocket);
    if (m_p->m_poslnkUnsolicited == nullptr)
      m_p->m_poslnkUnsolicited = OsMemNew(COsLnk, uint32_t(sizeof(cosusbhttp::Item)), 8, nullptr);
  }

  ~ChannelTest() override {
    if (m_p->m_poslnkUnsolicited) {
      for (void* pv = m_p->m_poslnkUnsolicited->GetFirst("test", __FILE__, __LINE__, true, false); pv;
           pv = m_p->m_poslnkUnsolicited->GetNext(pv)) {
        auto* pitem = static_cast<cosusbhttp::Item*>(pv);
        if (pitem->pszText) OsMemFree(pitem->pszText, __FILE__, __LINE__, OS_LOG_MEM, true);
        pitem->pszText = nullptr;
      }
      m_p->m_poslnkUnsolicited->Unlock();
      OsMemDelete(m_p->m_poslnkUnsolicited);
      m_p->m_poslnkUnsolicited = nullptr;
    }
    if (m_p->m_possocket) OsMemDelete(m_p->m_possocket);
    m_p->m_possocket = nullptr;
    delete m_posusbhttp;
    m_webif.Stop();
  }

  void SetUp() override { ASSERT_TRUE(m_bStarted) << "the fake web interface did not start"; }

  std::string File(const std::string& a_strName) const { return m_strFolder + "/" + a_strName; }
  std::string Buttons() const { return File("test.buttons"); }

  // The texts queued for the Event thread.
  std::vector<std::string> Unsolicited() {
    std::vector<std::string> vec;
    for (void* pv = m_p->m_poslnkUnsolicited->GetFirst("test", __FILE__, __LINE__, true, false); pv;
         pv = m_p->m_poslnkUnsolicited->GetNext(pv)) {
      const auto* pitem = static_cast<const cosusbhttp::Item*>(pv);
      vec.push_back(pitem->pszText ? pitem->pszText : "");
    }
    m_p->m_poslnkUnsolicited->Unlock();
    return vec;
  }

  ostest::TestMem m_mem;
  ostest::TestLog m_log;
  ostest::TempDir m_dir;
  devtest::Cfg m_cfg;
  const std::string m_strLogDir = m_dir.File("log");
  const std::string m_strFolder = m_dir.File("channel");
  ostest::FakeWebIf m_webif;
  std::unique_ptr<ostest::ScopedEnv> m_penvCert;
  bool m_bStarted = false;
  COsUsbHttp* m_posusbhttp = nullptr;
  COsUsbHttpImpl* m_p = nullptr;
};

}  // namespace httptest
