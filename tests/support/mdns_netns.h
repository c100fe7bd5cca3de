// Network namespaces for the discovery tests: namespaces joined by one bridge
// (the bridge lives in a namespace of its own), fake scanners in them
// (avahi-daemon without D-Bus, scripted python3-zeroconf publishers), a
// routed namespace off the bridge's subnet, and this test program's peers run
// inside a namespace. Needs root (CI runs as root).
//
//   ostest::NetnsRig rig;
//   if (!rig.Usable(&why)) GTEST_SKIP() << why;
//   rig.AddNamespace("host", "10.77.0.2/24");
//   rig.AddNamespace("scn1", "10.77.0.11/24");
//   ostest::NetnsDaemon* pscanner = rig.StartAvahi("scn1", "fakescanner1", {{"Fake One", "_scanner._tcp", 9100,
//                                                  {"mdl=FakeScanner 100"}}});
//   pscanner->WaitFor("established", 10000);
//   ostest::PeerProcess peer;
//   rig.StartPeer(&peer, "host", "my_peer", {});
//
// Namespace names carry the test program's pid, so parallel runs never meet;
// the destructor ends every daemon by its pid and deletes every namespace,
// and a new rig first removes what a crashed run of another pid left.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "peer_process.h"
#include "test_files.h"

namespace ostest {

// A daemon started in a namespace: its output goes to a file that WaitFor
// reads; its standard input is a pipe (for the publisher's commands).
class NetnsDaemon {
 public:
  NetnsDaemon() = default;
  ~NetnsDaemon();
  NetnsDaemon(const NetnsDaemon&) = delete;
  NetnsDaemon& operator=(const NetnsDaemon&) = delete;

  // True once the output holds the text (within the time).
  bool WaitFor(const std::string& a_strText, int a_iTimeoutMs);
  std::string Output() const;
  // A command line to the daemon's standard input; with a reply text, waits
  // for one more occurrence of it in the output.
  bool Command(const std::string& a_strLine, const std::string& a_strReply = "", int a_iTimeoutMs = 10000);
  // SIGTERM (the publisher withdraws its records), then waits up to the time
  // and kills what is left. Answers whether it ended by itself.
  bool Stop(int a_iTimeoutMs = 5000);
  // SIGKILL: nothing is withdrawn.
  void Kill();
  bool Running() const { return pid > 0; }

  pid_t pid = -1;
  int iStdin = -1;
  std::string strOutputPath;
  std::string strServicesDir;  // avahi-daemon: the folder of its service files

 private:
  void Reap();
};

// One service of an avahi-daemon scanner: TXT items as "key=value".
struct NetnsService {
  std::string strName;
  std::string strType;  // "_scanner._tcp"
  uint16_t u16Port;
  std::vector<std::string> vstrTxt;
};

// One service file of an avahi-daemon scanner ("<strFile>.service"): one
// service group, named after its first service.
struct NetnsServiceGroup {
  std::string strFile;
  std::vector<NetnsService> vnetnsservice;
};

// Makes an adapter of the calling process's namespace look like Wi-Fi to
// what reads /sys/class/net (a "wireless" entry beside copies of its
// attributes), through a bind mount in the process's own mount namespace:
// for a peer started by StartPeer, whose mounts go with it. The copies live
// in the folder given, which must outlive the mount.
bool MaskAsWifi(const std::string& a_strIfName, const std::string& a_strFolder);

class NetnsRig {
 public:
  NetnsRig();
  ~NetnsRig();
  NetnsRig(const NetnsRig&) = delete;
  NetnsRig& operator=(const NetnsRig&) = delete;

  // False, with the reason, where namespaces cannot be made (not root, no
  // iproute2, no bridge): the caller skips.
  bool Usable(std::string* a_pstrWhy);

  // The system's name of a namespace of this rig.
  std::string Ns(const std::string& a_strNs) const;

  // A namespace with lo up (multicast on) and adapter "eth0" on the bridge at
  // the address ("10.77.0.2/24"), multicast on and a route for 224.0.0.0/4.
  bool AddNamespace(const std::string& a_strNs, const std::string& a_strCidr);
  // An empty namespace: lo only (up, multicast on).
  bool AddBareNamespace(const std::string& a_strNs);
  // Another adapter of a namespace on the bridge, up, multicast on; an empty
  // address leaves it without one.
  bool AddAdapter(const std::string& a_strNs, const std::string& a_strIfName, const std::string& a_strCidr);
  bool RemoveAdapter(const std::string& a_strNs, const std::string& a_strIfName);
  bool AddAddress(const std::string& a_strNs, const std::string& a_strIfName, const std::string& a_strCidr);
  bool RemoveAddress(const std::string& a_strNs, const std::string& a_strIfName, const std::string& a_strCidr);
  bool SetLink(const std::string& a_strNs, const std::string& a_strIfName, bool a_bUp);

  // A namespace off the bridge's subnet: a router namespace joins the bridge
  // at a_strRouterCidr ("10.77.0.254/24") and reaches a_strNs at a_strCidr
  // ("10.78.0.2/24", its side "10.78.0.1/24"); each namespace in
  // a_vstrRouted gets a route to the off-link subnet through the router.
  bool AddRoutedNamespace(const std::string& a_strNs, const std::string& a_strCidr,
                          const std::string& a_strRouterSideCidr, const std::string& a_strRouterCidr,
                          const std::vector<std::string>& a_vstrRouted);

  // Runs a command in a namespace and waits for it: its exit code (-1 when it
  // could not run or a signal ended it).
  int Run(const std::string& a_strNs, const std::vector<std::string>& a_vstrArgs);

  // avahi-daemon as a fake scanner (host name given), with a static service
  // file of the services; about 2 s to "established".
  NetnsDaemon* StartAvahi(const std::string& a_strNs, const std::string& a_strHostName,
                          const std::vector<NetnsService>& a_vnetnsservice);
  // The same with a service file per group, so that one can be withdrawn.
  NetnsDaemon* StartAvahi(const std::string& a_strNs, const std::string& a_strHostName,
                          const std::vector<NetnsServiceGroup>& a_vnetnsservicegroup);
  // Deletes a group's service file: the daemon sees it go and withdraws the
  // group's services (their goodbyes), keeping its host.
  static bool RemoveAvahiGroup(NetnsDaemon* a_pdaemon, const std::string& a_strFile);
  // The python3-zeroconf publisher (support/mdns/mdns_publish.py) at the
  // address, one scanner per spec "NAME=TYPE[,TYPE][;key=value...]"; prints
  // "registered" when announced.
  NetnsDaemon* StartPublisher(const std::string& a_strNs, const std::string& a_strAddress,
                              const std::vector<std::string>& a_vstrScanners);
  // One UDP datagram (bytes as hex) from an address of the namespace.
  bool SendDatagram(const std::string& a_strNs, const std::string& a_strFrom, const std::string& a_strTo,
                    uint16_t a_u16Port, const std::string& a_strHex);
  bool SendDatagram(const std::string& a_strNs, const std::string& a_strFrom, const std::string& a_strTo,
                    uint16_t a_u16Port, const std::vector<uint8_t>& a_vecu8);

  // A peer of this test program run inside the namespace (through
  // "ip netns exec", which also gives it the namespace's /sys).
  bool StartPeer(PeerProcess* a_ppeerprocess, const std::string& a_strNs, const char* a_szPeer,
                 const std::vector<std::string>& a_vstrArgs);

  // Ends every daemon and deletes every namespace now (the destructor does
  // it too).
  void TearDown();

  // The folder of the support scripts.
  static std::string ScriptDir();

 private:
  NetnsDaemon* Start(const std::string& a_strNs, const std::vector<std::string>& a_vstrArgs);
  bool Ip(const std::vector<std::string>& a_vstrArgs);
  bool EnsureBridge();
  bool Veth(const std::string& a_strNs, const std::string& a_strIfName);

  std::string m_strPrefix;
  std::vector<std::string> m_vstrNamespaces;  // system names, bridge first
  std::vector<std::unique_ptr<NetnsDaemon>> m_vdaemon;
  std::unique_ptr<TempDir> m_ptempdir;
  int m_iPorts = 0;
  int m_iDaemons = 0;
};

}  // namespace ostest
