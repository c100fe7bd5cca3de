// The adapter layer run inside a network namespace: a peer that takes
// commands on its standard input and answers each with lines ending in ".".
//
//   set TAG VALUE              a setting of section 1 (before start)
//   wifi IFNAME                the adapter looks like Wi-Fi to /sys
//   net IFNAME HEX PROFILE C   the scripted backend sees a network (C 1: joined;
//                              PROFILE "-" for none)
//   unnet IFNAME HEX           ... no longer
//   profile IFNAME NAME HEX A  a stored profile (A 1: joins by itself)
//   filter HEX                 a Wi-Fi scanner on that ad hoc network in the filter list
//   start                      makes the layer (scripted Wi-Fi) and starts notifications
//   scan                       one adapter scan, 5 s after the last one
//   scannow                    one adapter scan now
//   add6 INDEX ADDRESS NAME    sockets for an IPv6 address of the adapter
//   remove6 INDEX ADDRESS      ... closed again
//   read MS                    one read
//   write HEX                  one send
//   autoconnect                the automatic join; answers the joins asked for
//   quit
#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../device/support/device_test_util.h"
// The scripted Wi-Fi backend and its selection are the layer's internals.
#include "internal/dns/cosdnsnics_wifi.h"
#include "mdns_netns.h"
#include "os_cosdevicelist.h"
#include "os_cosdnsnics.h"
#include "os_coslnk.h"
#include "os_cosmem.h"
#include "os_cossocket.h"
#include "os_cosstring.h"
#include "osp_wifi.h"
#include "peer_process.h"
#include "test_files.h"
#include "test_log.h"

namespace {

// Holds all the state behind the scripted backend: the command loop edits it and the Script
// callbacks answer from it. The one mutex covers all three members, and each callback that touches
// them takes it. Networks and profiles are keyed by interface name; join requests pile up in
// vstrConnects until a scan or autoconnect command prints and clears them.
struct Script {
  std::mutex mutex;
  std::map<std::string, std::vector<osp::WifiNetwork>> mapNetworks;
  std::map<std::string, std::vector<osp::WifiProfile>> mapProfiles;
  std::vector<std::string> vstrConnects;
};

Script s_script;

// The handle is only a formality: the other callbacks ignore it and go to s_script directly, so
// closing has nothing to release.
int ScriptOpen(void** a_ppv) {
  *a_ppv = &s_script;
  return 0;
}
void ScriptClose(void*) {}
// The adapters are the keys of mapNetworks, so one exists as soon as a "net" command has named it,
// while a "profile" command alone does not make it appear. Taking away its last network leaves the
// key with an empty vector, and the adapter is still listed. Names beyond a_sizeMax are dropped
// without an error.
int ScriptInterfaces(void*, char (*a_asz)[64], size_t a_sizeMax, size_t* a_psize) {
  std::lock_guard<std::mutex> lock(s_script.mutex);
  *a_psize = 0;
  for (const auto& it : s_script.mapNetworks)
    if (*a_psize < a_sizeMax) SStrCpy(a_asz[(*a_psize)++], 64, it.first.c_str());
  return *a_psize > 0 ? 0 : ENODEV;
}
// Tells two failures apart: ENODEV for an adapter no command has named, ENOTCONN for a known one
// with no joined network. If several are marked joined, the first one added wins. The output is
// written only on success.
int ScriptCurrent(void*, const char* a_szIfName, osp::WifiNetwork* a_p) {
  std::lock_guard<std::mutex> lock(s_script.mutex);
  auto it = s_script.mapNetworks.find(a_szIfName);
  if (it == s_script.mapNetworks.end()) return ENODEV;
  for (const osp::WifiNetwork& wn : it->second) {
    if (!wn.bConnected) continue;
    *a_p = wn;
    return 0;
  }
  return ENOTCONN;
}
// Joined and unjoined networks are both returned, cut off at a_sizeMax. A known adapter with no
// networks left is a success with a count of 0.
int ScriptNetworks(void*, const char* a_szIfName, osp::WifiNetwork* a_p, size_t a_sizeMax, size_t* a_psize) {
  std::lock_guard<std::mutex> lock(s_script.mutex);
  *a_psize = 0;
  auto it = s_script.mapNetworks.find(a_szIfName);
  if (it == s_script.mapNetworks.end()) return ENODEV;
  for (const osp::WifiNetwork& wn : it->second)
    if (*a_psize < a_sizeMax) a_p[(*a_psize)++] = wn;
  return 0;
}
int ScriptScan(void*, const char*) { return 0; }
int ScriptProfiles(void*, const char* a_szIfName, osp::WifiProfile* a_p, size_t a_sizeMax, size_t* a_psize) {
  std::lock_guard<std::mutex> lock(s_script.mutex);
  *a_psize = 0;
  // The subscript creates an empty list for an adapter without profiles, so that case gives 0
  // entries and success. It adds a key to mapProfiles only and so cannot make ScriptInterfaces
  // list the adapter.
  for (const osp::WifiProfile& wp : s_script.mapProfiles[a_szIfName])
    if (*a_psize < a_sizeMax) a_p[(*a_psize)++] = wp;
  return 0;
}
// Only records the request: bConnected stays as scripted, so after a "successful" join
// ScriptCurrent still answers ENOTCONN and a later autoconnect can ask for the same join again. A
// null profile is recorded as "-".
int ScriptConnect(void*, const char* a_szIfName, const char* a_szProfile) {
  std::lock_guard<std::mutex> lock(s_script.mutex);
  s_script.vstrConnects.push_back(std::string(a_szIfName) + " " + (a_szProfile ? a_szProfile : "-"));
  return 0;
}

// Joins on request are not scripted here.
const osp::WifiBackend kScripted = {"scripted",     ScriptOpen, ScriptClose,    ScriptInterfaces, ScriptCurrent,
                                    ScriptNetworks, ScriptScan, ScriptProfiles, ScriptConnect,    nullptr,
                                    nullptr,        nullptr,    nullptr,        nullptr,          nullptr};

// Takes two digits per byte and ignores an odd last digit: "4c6" gives the single byte 0x4c. A
// pair that does not start with a hex digit makes std::stoul throw.
std::vector<uint8_t> FromHex(const std::string& a_str) {
  std::vector<uint8_t> v;
  for (size_t i = 0; i + 1 < a_str.size(); i += 2) v.push_back(uint8_t(std::stoul(a_str.substr(i, 2), nullptr, 16)));
  return v;
}

// The digits are lower case, which the "unnet" command relies on when it compares text.
std::string ToHex(const uint8_t* a_pb, size_t a_size) {
  std::string str;
  char sz[3];
  for (size_t i = 0; i < a_size; i++) {
    std::snprintf(sz, sizeof(sz), "%02x", a_pb[i]);
    str += sz;
  }
  return str;
}

// Splits at every single space, so two in a row give an empty word, while one at the very end
// gives none. Values therefore cannot contain spaces: the extra word would fail the size check of
// the command.
std::vector<std::string> Words(const std::string& a_str) {
  std::vector<std::string> v;
  size_t pos = 0;
  while (pos < a_str.size()) {
    const size_t end = a_str.find(' ', pos);
    v.push_back(a_str.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return v;
}

std::string AddressOf(const OsNicAddress& a_n) {
  char sz[64] = "";
  if (a_n.u32Family == kOsNicFamilyInet6)
    OsSocketGetInetNtop()(AF_INET6, &a_n.sockaddrin6.sin6_addr, sz, sizeof(sz));
  else
    OsSocketGetInetNtop()(AF_INET, &a_n.sockaddrin.sin_addr, sz, sizeof(sz));
  return sz;
}

// Collected during UpdateList and printed afterwards, so that the "written" line stays the first
// line of the answer.
std::vector<std::string> s_vstrRemoved;

void Removed(void*, OsSocketInfo* a_possocketinfo) {
  s_vstrRemoved.push_back("removed " + std::to_string(a_possocketinfo->osnicaddress.u32AdapterIndex) + " " +
                          AddressOf(a_possocketinfo->osnicaddress));
}

}  // namespace

OS_TEST_PEER(dnsnics) {
  if (argc < 2) return 2;
  ostest::TestMem testmem;
  ostest::TestLog testlog(0x1);
  devtest::Cfg cfg(argv[1]);
  std::error_code ec;
  std::filesystem::create_directories(cfg.Lists(), ec);
  ostest::TempDir tempdirSys;
  std::list<std::string> liststrValues;  // the settings keep pointers
  COsDeviceList osdevicelistFilter;
  COsDnsNics* posdnsnics = nullptr;
  // Lies far enough back that the first "scan" does not wait: 10 s have passed and only 5.1 s are
  // needed.
  auto lastScan = std::chrono::steady_clock::now() - std::chrono::seconds(10);
  std::string strLine;
  while (std::getline(std::cin, strLine)) {
    const std::vector<std::string> v = Words(strLine);
    // An empty line gets no answer at all, not even the closing ".".
    if (v.empty()) continue;
    const std::string& strCmd = v[0];
    if (strCmd == "set" && v.size() == 3) {
      // The setting is given the copy in the list, because v ends with this pass of the loop. A
      // std::list never moves its elements, so pointers to earlier values stay valid as more are
      // added.
      liststrValues.push_back(v[2]);
      cfg.Set(static_cast<EOSCFGTAG>(std::stoi(v[1])), liststrValues.back());
    } else if (strCmd == "wifi" && v.size() == 2) {
      if (!ostest::MaskAsWifi(v[1], tempdirSys.Path())) std::cout << "error mask\n";
    } else if (strCmd == "net" && v.size() == 5) {
      osp::WifiNetwork wn{};
      const std::vector<uint8_t> vb = FromHex(v[2]);
      // Data and length are capped alike at 32 bytes, the longest SSID that Wi-Fi allows.
      std::memcpy(wn.abSsid, vb.data(), vb.size() < 32 ? vb.size() : 32);
      wn.u8SsidLength = uint8_t(vb.size() < 32 ? vb.size() : 32);
      SStrCpy(wn.szProfile, sizeof(wn.szProfile), v[3] == "-" ? "" : v[3].c_str());
      wn.bConnected = v[4] == "1";
      wn.i32Quality = 80;
      std::lock_guard<std::mutex> lock(s_script.mutex);
      // Each command appends, even for an SSID already there, so changing a network means "unnet"
      // first.
      s_script.mapNetworks[v[1]].push_back(wn);
    } else if (strCmd == "unnet" && v.size() == 3) {
      std::lock_guard<std::mutex> lock(s_script.mutex);
      auto& vwn = s_script.mapNetworks[v[1]];
      // Removes every entry with this SSID, duplicates included. The comparison is by text, so the
      // command must give the hex in lower case: "4C" does not match the byte 0x4c.
      for (auto it = vwn.begin(); it != vwn.end();)
        it = ToHex(it->abSsid, it->u8SsidLength) == v[2] ? vwn.erase(it) : it + 1;
    } else if (strCmd == "profile" && v.size() == 5) {
      osp::WifiProfile wp{};
      SStrCpy(wp.szName, sizeof(wp.szName), v[2].c_str());
      const std::vector<uint8_t> vb = FromHex(v[3]);
      std::memcpy(wp.abSsid, vb.data(), vb.size() < 32 ? vb.size() : 32);
      wp.u8SsidLength = uint8_t(vb.size() < 32 ? vb.size() : 32);
      wp.bAutoConnect = v[4] == "1";
      std::lock_guard<std::mutex> lock(s_script.mutex);
      s_script.mapProfiles[v[1]].push_back(wp);
    } else if (strCmd == "filter" && v.size() == 2) {
      OsUsbFind osusbfind = devtest::Device(OS_USBWIRE_WIFI, 0x1234, 0x5678, "SN1");
      OsUsbSsidFromHex(&osusbfind.osusbssid, v[1].c_str());
      SStrCpy(osusbfind.szSsidAdhoc, sizeof(osusbfind.szSsidAdhoc), "true");
      osdevicelistFilter.LinkCreate(&osusbfind);
    } else if (strCmd == "start") {
      // Selected before the layer is made, so that the layer starts out with the scripted
      // networks.
      cosdnsnics::SetWifiBackend(&kScripted);
      posdnsnics = new COsDnsNics(&osdevicelistFilter);
      if (!posdnsnics->NotifyStart()) std::cout << "error notify\n";
    } else if ((strCmd == "scan" || strCmd == "scannow") && posdnsnics != nullptr) {
      // The layer skips a scan that comes within 5 s of the last one; 100 ms are added as a
      // margin. "scannow" moves lastScan too, so a "scan" after it waits the full 5.1 s again.
      if (strCmd == "scan") std::this_thread::sleep_until(lastScan + std::chrono::milliseconds(5100));
      lastScan = std::chrono::steady_clock::now();
      bool bChanged = false;
      s_vstrRemoved.clear();
      const bool bWritten = posdnsnics->UpdateList(&bChanged, Removed, nullptr);
      std::cout << "written " << bWritten << " changed " << bChanged << "\n";
      for (const std::string& str : s_vstrRemoved) std::cout << str << "\n";
      {
        // Joins made by the scan itself are printed and cleared here, so a following "autoconnect"
        // shows only its own. The block gives the mutex back before the entries are walked.
        std::lock_guard<std::mutex> lock(s_script.mutex);
        for (const std::string& str : s_script.vstrConnects) std::cout << "connect " << str << "\n";
        s_script.vstrConnects.clear();
      }
      for (OsSocketInfo* p = posdnsnics->SocketInfoGetFirst("peer", __FILE__, __LINE__); p != nullptr;
           p = posdnsnics->SocketInfoGetNext(p)) {
        std::cout << "entry " << p->osnicaddress.u32AdapterIndex << " " << AddressOf(p->osnicaddress) << " "
                  << p->osnicaddress.u32Wire << " " << p->osnicaddress.szFriendlyName << " " << p->osnicaddress.szGuid
                  << " " << p->osnicaddress.u32Mtu << "\n";
      }
      // Runs after the walk even when there was no first entry.
      posdnsnics->SocketInfoUnlock();
    } else if (strCmd == "add6" && v.size() == 4 && posdnsnics != nullptr) {
      OsNicAddress osnicaddress{};
      osnicaddress.u32Family = kOsNicFamilyInet6;
      osnicaddress.u32AdapterIndex = uint32_t(std::stoul(v[1]));
      osnicaddress.u32Wire = OS_USBWIRE_ETHER;
      osnicaddress.sockaddrin6.sin6_family = AF_INET6;
      inet_pton(AF_INET6, v[2].c_str(), &osnicaddress.sockaddrin6.sin6_addr);
      SStrCpy(osnicaddress.szFriendlyName, sizeof(osnicaddress.szFriendlyName), v[3].c_str());
      bool bAdded = false;
      // bAdded is read after AddAdapter has set it, because since C++17 the operands of << are
      // evaluated from left to right.
      std::cout << "add " << posdnsnics->AddAdapter(&osnicaddress, &bAdded) << " " << bAdded << "\n";
    } else if (strCmd == "remove6" && v.size() == 3 && posdnsnics != nullptr) {
      OsNicAddress osnicaddress{};
      osnicaddress.u32Family = kOsNicFamilyInet6;
      osnicaddress.u32AdapterIndex = uint32_t(std::stoul(v[1]));
      inet_pton(AF_INET6, v[2].c_str(), &osnicaddress.sockaddrin6.sin6_addr);
      // Family, index and address are all that is filled in to name the entry. The same key is
      // then looked up again, so "found 0" shows that it is gone.
      posdnsnics->RemoveSocketInfo(&osnicaddress);
      std::cout << "found " << posdnsnics->Find(&osnicaddress, nullptr) << "\n";
    } else if (strCmd == "read" && v.size() == 2 && posdnsnics != nullptr) {
      COsLnk oslnk(sizeof(OsDnsPacket), 64, nullptr);
      if (posdnsnics->Read(&oslnk, std::stoll(v[1]))) {
        for (auto* p = static_cast<OsDnsPacket*>(oslnk.GetFirst("peer", __FILE__, __LINE__, true, false)); p != nullptr;
             p = static_cast<OsDnsPacket*>(oslnk.GetNext(p))) {
          // A packet's bytes are either in its own buffer or, when pbData is set, on the heap. The
          // line prints the full length, whether the heap was used, and at most the first 16
          // bytes, which is 32 hex digits.
          const uint8_t* pb = p->pbData != nullptr ? p->pbData : p->abInline;
          std::cout << "packet " << p->u32Length << " " << p->osnicaddress.u32AdapterIndex << " "
                    << p->osnicaddress.szFriendlyName << " " << (p->pbData != nullptr) << " "
                    << ToHex(pb, p->u32Length < 16 ? p->u32Length : 16) << "\n";
          // The reader owns a heap payload and frees it once per packet, after ToHex has read it.
          if (p->pbData != nullptr) OsMemFree(p->pbData, __FILE__, __LINE__, OS_LOG_MEM, true);
        }
        oslnk.Unlock();
      } else {
        std::cout << "cancel " << posdnsnics->GetCancel(nullptr) << "\n";
      }
    } else if (strCmd == "write" && v.size() == 2 && posdnsnics != nullptr) {
      const std::vector<uint8_t> vb = FromHex(v[1]);
      std::cout << "write " << int(posdnsnics->Write(vb.data(), uint32_t(vb.size()), false)) << "\n";
    } else if (strCmd == "autoconnect" && posdnsnics != nullptr) {
      // Called before the mutex is taken: ScriptConnect locks it too, and a std::mutex held here
      // could not be locked again by the same thread.
      posdnsnics->AutoConnect();
      std::lock_guard<std::mutex> lock(s_script.mutex);
      for (const std::string& str : s_script.vstrConnects) std::cout << "connect " << str << "\n";
      s_script.vstrConnects.clear();
    } else if (strCmd == "quit") {
      break;
    } else {
      // Reached by an unknown command, a wrong number of words, or a command that came before
      // "start".
      std::cout << "error " << strLine << "\n";
    }
    // The "." tells the other side that the answer is complete, and std::endl flushes it; left in
    // the buffer of a pipe, it would keep that side waiting.
    std::cout << "." << std::endl;
  }
  // Reached by "quit" and by the end of the input alike. Notifications stop before the layer is
  // deleted, and the scripted backend is deselected only once no layer is left to use it.
  if (posdnsnics != nullptr) posdnsnics->NotifyStop(nullptr);
  delete posdnsnics;
  cosdnsnics::SetWifiBackend(nullptr);
  return 0;
}
