// The scanner service in a peer inside a namespace of the rig, holding the
// umockdev testbed: the preload moved aside for the rig's tools and taken
// back by the service, the namespace's adapters seen through the testbed's
// /sys, and short discovery waits.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "monitor_test_util.h"
#include "monitor_wait_util.h"
#include "os_cosmonitorcache.h"
#include "peer_process.h"
#include "test_files.h"
#include "usb_testbed.h"

namespace montest {

using monwait::Say;

// Where the test keeps the preload for the service while the rig runs.
inline constexpr char kPreloadVariable[] = "MONTEST_PRELOAD";

// The test's side: the preload out of the environment while the rig's tools
// run (a sanitizer's runtime in it fails them), back at the end.
class PreloadAside {
 public:
  void Move() {
    const char* szPreload = std::getenv("LD_PRELOAD");
    if (szPreload == nullptr) return;
    m_strPreload = szPreload;
    ::setenv(kPreloadVariable, szPreload, 1);
    ::unsetenv("LD_PRELOAD");
  }
  void Restore() {
    ::unsetenv(kPreloadVariable);
    if (!m_strPreload.empty()) ::setenv("LD_PRELOAD", m_strPreload.c_str(), 1);
    m_strPreload.clear();
  }

 private:
  std::string m_strPreload;
};

// The service's side, first thing in the peer: with the preload set aside,
// runs the peer again with it (and with its first two arguments). Returns
// only when there was nothing to do, or the new run could not start (false).
inline bool TakePreloadBack(const char* a_szPeer, int argc, char** argv) {
  const char* szPreload = std::getenv(kPreloadVariable);
  if (szPreload == nullptr || szPreload[0] == '\0' || std::getenv("LD_PRELOAD") != nullptr) return true;
  ::setenv("LD_PRELOAD", szPreload, 1);
  ::unsetenv(kPreloadVariable);
  const std::string strFlag = ostest::PeerFlag(a_szPeer);
  char* aszArgs[] = {argv[0], const_cast<char*>(strFlag.c_str()), argc > 1 ? argv[1] : nullptr,
                     argc > 2 ? argv[2] : nullptr, nullptr};
  ::execv("/proc/self/exe", aszArgs);
  return false;
}

// Under umockdev's preload /sys is the testbed's: the namespace's adapters'
// attributes are copied there (read before the testbed exists), so that the
// adapter layer still sees them.
using NetAttributeList = std::vector<std::pair<std::string, std::string>>;

inline NetAttributeList NetAttributes() {
  NetAttributeList vec;
  for (const char* szIf : {"lo", "eth0"}) {
    for (const char* szEntry : {"type", "mtu", "address", "operstate", "ifindex", "flags"}) {
      const std::string strPath = std::string("/sys/class/net/") + szIf + "/" + szEntry;
      if (std::filesystem::exists(strPath))
        vec.emplace_back(std::string("class/net/") + szIf + "/" + szEntry, ostest::ReadFile(strPath));
    }
  }
  return vec;
}

inline void MirrorNetAttributes(const ostest::UsbTestbed& a_testbed, const NetAttributeList& a_vec) {
  for (const auto& pair : a_vec) {
    const std::filesystem::path path = std::filesystem::path(a_testbed.Root()) / "sys" / pair.first;
    std::filesystem::create_directories(path.parent_path());
    ostest::WriteFile(path.string(), pair.second);
  }
}

inline std::string IfIndex(const char* a_szIfName) {
  const std::string strPath = std::string("/sys/class/net/") + a_szIfName + "/ifindex";
  if (!std::filesystem::exists(strPath)) return "";
  std::string str = ostest::ReadFile(strPath);
  str.erase(str.find_last_not_of("\r\n") + 1);
  return str;
}

// Short discovery waits; only the bridge adapter (lo shares port 5353).
inline void ShortDiscovery(Tree* a_ptree) {
  a_ptree->Set(OS_CFGTAG_FORCENETSURPRISEREMOVALWAIT, "1000");
  a_ptree->Set(OS_CFGTAG_FORCENETSURPRISEREMOVALTIMEOUT, "20");
  a_ptree->Set(OS_CFGTAG_FORCEMONITORSERVICEQUERYREPEAT, "2");
  a_ptree->Set(OS_CFGTAG_FORCEMONITORSERVICEQUERYREPEATDELAY, "100");
  a_ptree->Set(OS_CFGTAG_FORCENETNEWADAPTERDELAY, "100");
  a_ptree->Set(OS_CFGTAG_FORCENETADAPTERINDEX, IfIndex("eth0"));
}

// The service peer's commands on its standard input, one a line:
// "plug <serial>" and "unplug <serial>" on the testbed (answered
// "state|plugged", "state|unplugged" through a_fnSay), "quit" ends; any
// other command goes to a_fnOther with its argument.
inline void ServeCommands(ostest::UsbTestbed* a_ptestbed, const std::function<void(const std::string&)>& a_fnSay,
                          const std::function<void(const std::string&, const std::string&)>& a_fnOther) {
  std::map<std::string, int> mapPlugged;
  char szLine[256];
  while (std::fgets(szLine, sizeof(szLine), stdin) != nullptr) {
    const std::string strLine(szLine, std::strcspn(szLine, "\r\n"));
    const size_t sizeSpace = strLine.find(' ');
    const std::string strCmd = strLine.substr(0, sizeSpace);
    const std::string strArg = sizeSpace == std::string::npos ? "" : strLine.substr(sizeSpace + 1);
    if (strCmd == "plug") {
      ostest::UsbTestbed::Device device;
      device.strSerial = strArg;
      mapPlugged[strArg] = a_ptestbed->Plug(device);
      a_fnSay("state|plugged");
    } else if (strCmd == "unplug") {
      a_ptestbed->Unplug(mapPlugged[strArg]);
      a_fnSay("state|unplugged");
    } else if (strCmd == "quit") {
      return;
    } else {
      a_fnOther(strCmd, strArg);
    }
  }
}

// The family's filter entries of one model (USB and Ethernet) and its
// installed driver's, put in place as the filter files would.
inline void WantFamily(Monitor* a_pmon, const char* a_szFamily) {
  for (EOSUSBWIRE eosusbwire : {OS_USBWIRE_USB, OS_USBWIRE_ETHER}) {
    const OsUsbFind o = Record(eosusbwire, 0x1234, 0x5678, "", a_szFamily);
    a_pmon->Want(o);
    a_pmon->p->m_posdevicelistconfig->LinkCreate(&o);
  }
}

// The service peer's monitor, whose texts ServiceText hands on.
inline COsMonitor*& ServiceMonitor() {
  static COsMonitor* s_posmonitor = nullptr;
  return s_posmonitor;
}

// The service's own handling of its texts (its button caches come from
// them), each text printed on the way as "text|<text>".
inline EOSSTS ServiceText(void*, const char* a_szText) {
  Say("text|" + monwait::OneLine(a_szText));
  return COsMonitor::EventCallbackThunk(ServiceMonitor(), a_szText);
}

// A file of the family's model folder ("" when it has no path).
inline std::string FamilyFile(EOSPATH a_eospath, const char* a_szFamily) {
  char sz[1024] = {};
  if (COsCfg::PathGet(sz, sizeof(sz), a_eospath, "XMODELDIRX", a_szFamily, nullptr, nullptr) != OS_STS_SUCCESS)
    return "";
  return sz;
}

// Starts a service-mode monitor on the family's filter entries with the
// given mask, its texts through ServiceText; says "state|started" or
// "state|failed". The caller stops it and resets ServiceMonitor().
inline bool StartFamilyService(Monitor* a_pmon, const char* a_szFamily, unsigned long a_ulMask) {
  COsMonitorImpl* p = a_pmon->p;
  (*a_pmon)->FilterRemove(nullptr);
  WantFamily(a_pmon, a_szFamily);
  p->m_ulmonitormask = a_ulMask;
  OsMonitorSetMask(p->m_ulmonitormask);
  ServiceMonitor() = a_pmon->Get();
  p->m_pfnosmonitorcallback = ServiceText;
  p->m_pvuser = a_pmon->Get();
  const bool bStarted = (*a_pmon)->MonitorStart(false);
  Say(bStarted ? "state|started" : "state|failed");
  return bStarted;
}

// A button's program for the tests: it appends its arguments after the
// first (the file it writes to) as one line per start.
inline bool WriteStartRecorder(const std::string& a_strPath) {
  ostest::WriteFile(a_strPath, "#!/bin/sh\nout=\"$1\"\nshift\necho \"$*\" >> \"$out\"\n");
  return ::chmod(a_strPath.c_str(), 0755) == 0;
}

// The test's side of a command that the service answers with a state line.
inline bool ServiceCommand(ostest::PeerProcess* a_ppeer, monwait::PeerLines* a_plines, const std::string& a_strCommand,
                           const std::string& a_strState) {
  return a_ppeer->WriteLine(a_strCommand) && a_plines->Take("state|", 20000) == a_strState;
}

// Ends the service (it must say it ended) and its lines' reader.
inline void EndService(ostest::PeerProcess* a_ppeer, std::unique_ptr<monwait::PeerLines>* a_pplines,
                       const std::function<std::string()>& a_fnHistory) {
  if (*a_pplines == nullptr) return;
  a_ppeer->WriteLine("quit");
  EXPECT_EQ((*a_pplines)->Take("state|", 30000), "ended") << a_fnHistory();
  a_ppeer->End();
  a_pplines->reset();
}

// The service's button caches in order, "<wire>:<serial>;...".
inline std::string CachesText(COsMonitorImpl* a_p) {
  std::string str;
  COsMonitorCacheMgr* posmgr = a_p->m_posmonitorcachemgr;
  for (COsMonitorCache* pos = posmgr->GetFirstAndLock("test", __FILE__, __LINE__); pos != nullptr;
       pos = posmgr->GetNext())
    str += (str.empty() ? "" : ";") + std::to_string(pos->GetWire()) + ":" + pos->GetSerialNumber();
  posmgr->Unlock();
  return str;
}

// A model's buttons file with one button whose program gets the starts
// file and the argument, replacing the file whole at once (the service
// never reads half a table).
inline void WriteButtons(const std::string& a_strButtons, int a_iButton, const std::string& a_strProgram,
                         const std::string& a_strStarts, const std::string& a_strArgument) {
  const std::string strTemp = a_strButtons + ".new";
  ostest::WriteFile(strTemp, "<ocpbuttons>\n\t<button>\n\t\t<buttonnumber>" + std::to_string(a_iButton) +
                                 "</buttonnumber>\n\t\t<program>" + a_strProgram +
                                 "</program>\n\t\t<owner>any</owner>\n\t\t<argument>" + a_strStarts +
                                 "</argument>\n\t\t<argument><![CDATA[" + a_strArgument +
                                 "]]></argument>\n\t\t<papersource>adf</papersource>\n\t</button>\n</ocpbuttons>\n");
  ASSERT_EQ(::chmod(strTemp.c_str(), 0644), 0);
  std::filesystem::rename(strTemp, a_strButtons);
}

}  // namespace montest
