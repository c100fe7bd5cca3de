// Records and a configuration store for the device tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "os_coscfg.h"
#include "os_cosdevicelist.h"
#include "os_cosstring.h"

namespace devtest {

inline const char kVersion[7][16] = {"1", "0", "0", "1", "1", "1", "2024"};

// Two lower-case hexadecimal digits per byte, as SSIDs are written.
inline std::string Hex(const std::string& a_str) {
  std::string str;
  char sz[3];
  for (unsigned char c : a_str) {
    std::snprintf(sz, sizeof(sz), "%02x", c);
    str += sz;
  }
  return str;
}

inline OsUsbFind Zero() {
  OsUsbFind osusbfind;
  memset(&osusbfind, 0, sizeof(osusbfind));
  return osusbfind;
}

// An in-use scanner record of a wire, with the texts the writer needs.
inline OsUsbFind Device(EOSUSBWIRE a_eosusbwire, uint32_t a_lVid, uint32_t a_lPid, const char* a_szSerial) {
  OsUsbFind o = Zero();
  o.eosusbwire = a_eosusbwire;
  o.lVid = a_lVid;
  o.lPid = a_lPid;
  SStrCpy(o.szSerialNumber, sizeof(o.szSerialNumber), a_szSerial);
  SStrCpy(o.szGroup, sizeof(o.szGroup), "models");
  SStrCpy(o.szDeviceType, sizeof(o.szDeviceType), "adf");
  o.bInUse = 1;
  return o;
}

// A configuration store whose folder tags point into a private tree; the
// store keeps the pointers, so the texts live here.
class Cfg {
 public:
  explicit Cfg(const std::string& a_strRoot) : m_strRoot(a_strRoot) {
    m_poscfg = new COsCfg("devtest", OS_CFGENTITY_APPUTILITY, nullptr, kVersion, false, "");
    Set(OS_CFGTAG_ROOTCOMMONDIRECTORYSHARED, m_strShared);
    Set(OS_CFGTAG_ROOTPATHLEGACY, m_strLegacy);
    Set(OS_CFGTAG_USERNAME, m_strUser);
    Set(OS_CFGTAG_LOGDIRECTORY, m_strLogDir);
    Set(OS_CFGTAG_SYSTEMDIRECTORY, m_strSystem);
  }
  ~Cfg() { delete m_poscfg; }
  Cfg(const Cfg&) = delete;
  Cfg& operator=(const Cfg&) = delete;

  void Set(EOSCFGTAG a_eoscfgtag, const std::string& a_str) {
    ASSERT_EQ(m_poscfg->Set(OS_CFGSECTION_MAIN, a_eoscfgtag, a_str.c_str()), OS_STS_SUCCESS);
  }
  std::string Lists() const { return m_strShared + "/vmscannerservice/lists"; }
  const std::string& Legacy() const { return m_strLegacy; }
  const std::string& User() const { return m_strUser; }

 private:
  std::string m_strRoot;
  COsCfg* m_poscfg = nullptr;

 public:
  const std::string m_strShared = m_strRoot + "/shared/common";
  const std::string m_strLegacy = m_strRoot + "/legacy";
  const std::string m_strUser = "alice";
  const std::string m_strLogDir = "/var/log/qxr \"log\"";
  const std::string m_strSystem = m_strRoot + "/sys";
};

}  // namespace devtest
