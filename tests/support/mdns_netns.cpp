/*
 * Builds a small network from Linux network namespaces joined by a bridge, and runs daemons inside
 * them. Usable checks for root and the tools, clears what dead runs left and makes the bridge
 * namespace; the Add methods then attach further namespaces with veth pairs, by running the ip
 * tool. Start runs a program in a namespace with a pipe as its input and a log file as its output,
 * and the NetnsDaemon it returns finds replies by searching that log. The rig owns the daemons,
 * the namespaces and the temporary folder, and TearDown drops them in that order.
 */
#include "mdns_netns.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "test_process.h"

extern char** environ;

namespace ostest {

namespace {

constexpr char kIp[] = "/usr/sbin/ip";
constexpr char kUnshare[] = "/usr/bin/unshare";
constexpr char kPython[] = "/usr/bin/python3";
constexpr char kAvahi[] = "/usr/sbin/avahi-daemon";
// Namespaces are named prefix, pid, dash, short name, as in "osmd1234-br". RemoveStale reads the
// pid back out of the name, so both sides must keep this form.
constexpr char kNamePrefix[] = "osmd";
constexpr char kBridgeNs[] = "br";

// Spawns the argument vector (argv[0] an absolute path) with standard input
// from a_iStdin (or /dev/null) and both output streams to a_iOut (or
// /dev/null). The pid, or -1.
pid_t Spawn(const std::vector<std::string>& a_vstrArgs, int a_iStdin, int a_iOut) {
  // posix_spawn takes writable char pointers, hence the copy. The pointers in argv lead into these
  // strings, so vstr must stay unchanged until the call is done.
  std::vector<std::string> vstr = a_vstrArgs;
  std::vector<char*> argv;
  for (std::string& str : vstr) argv.push_back(str.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (a_iStdin >= 0)
    posix_spawn_file_actions_adddup2(&fa, a_iStdin, 0);
  else
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (a_iOut >= 0) {
    // The duplicates on 1 and 2 lose the close-on-exec flag, so they survive into the program
    // while the descriptor they came from closes by itself if it has that flag.
    posix_spawn_file_actions_adddup2(&fa, a_iOut, 1);
    posix_spawn_file_actions_adddup2(&fa, a_iOut, 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = -1;
  const int iRc = ::posix_spawn(&pid, vstr[0].c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawn returns the error number itself instead of setting errno.
  return iRc == 0 ? pid : -1;
}

// Runs the command with its output captured; the output goes to standard
// error when the command fails, so that a rig failure explains itself.
int RunQuiet(const std::vector<std::string>& a_vstrArgs, bool a_bReport = true) {
  std::string strOut;
  ostest::RunOptions options;
  options.pstrOut = &strOut;
  options.err = ostest::RunOptions::Err::kWithOut;
  const int iExit = ostest::RunProgram(a_vstrArgs, options);
  if (iExit != 0 && a_bReport) {
    std::string strCommand;
    for (const std::string& str : a_vstrArgs) strCommand += str + " ";
    std::fprintf(stderr, "netns rig: \"%s\" answered %d: %s\n", strCommand.c_str(), iExit, strOut.c_str());
  }
  return iExit;
}

// Signal 0 delivers nothing and only tests whether the pid exists. EPERM means it exists but may
// not be signalled by this user, so it counts as alive.
bool ProcessAlive(pid_t a_pid) { return ::kill(a_pid, 0) == 0 || errno == EPERM; }

std::string Address(const std::string& a_strCidr) { return a_strCidr.substr(0, a_strCidr.find('/')); }

// What a run that is no longer alive left behind: the processes still in
// its namespaces (a killed test ends no daemon) and the namespaces.
void RemoveStale() {
  DIR* pdir = ::opendir("/run/netns");
  if (pdir == nullptr) return;
  std::vector<std::string> vstr;
  while (dirent* pdirent = ::readdir(pdir)) {
    const std::string str = pdirent->d_name;
    if (str.rfind(kNamePrefix, 0) != 0) continue;
    // The number ends at the dash, so "osmd1234-br" gives 1234. A name without a number gives 0
    // and is left alone, as are the namespaces of runs still alive, this one included.
    const long l = std::strtol(str.c_str() + std::strlen(kNamePrefix), nullptr, 10);
    if (l > 0 && !ProcessAlive(static_cast<pid_t>(l))) vstr.push_back(str);
  }
  ::closedir(pdir);
  // Processes are killed before the name is deleted, because a namespace lives on as long as a
  // process is in it, and without its name those processes could no longer be listed.
  for (const std::string& str : vstr) {
    std::string strPids;
    ostest::RunProgram({kIp, "netns", "pids", str}, &strPids);
    std::istringstream iss(strPids);
    for (long lPid = 0; iss >> lPid;) {
      if (lPid > 0) ::kill(static_cast<pid_t>(lPid), SIGKILL);
    }
    RunQuiet({kIp, "netns", "del", str}, false);
  }
}

}  // namespace

// Makes an adapter look wireless by mounting a copy of its sysfs folder, with a "wireless"
// subfolder added, over the real one.
bool MaskAsWifi(const std::string& a_strIfName, const std::string& a_strFolder) {
  char szTarget[4096];
  const std::string strLink = "/sys/class/net/" + a_strIfName;
  // readlink writes no terminating null, so one byte is kept free for it.
  const ssize_t ss = ::readlink(strLink.c_str(), szTarget, sizeof(szTarget) - 1);
  if (ss <= 0) return false;
  szTarget[ss] = 0;
  // The link target is relative to /sys/class/net, such as "../../devices/virtual/net/eth0", so it
  // is resolved from there.
  const std::string strDevice = "/sys/class/net/" + std::string(szTarget);
  const std::string strCopy = a_strFolder + "/" + a_strIfName;
  if (::mkdir(strCopy.c_str(), 0700) != 0 || ::mkdir((strCopy + "/wireless").c_str(), 0700) != 0) return false;
  // The values are read before the mount hides the originals and stay as they were then: a later
  // change of operstate does not show in the copy. An entry that cannot be read becomes an empty
  // file.
  for (const char* szEntry : {"address", "mtu", "operstate", "type", "ifalias", "flags", "ifindex"}) {
    std::ifstream ifs(strDevice + "/" + szEntry);
    std::stringstream ssText;
    ssText << ifs.rdbuf();
    std::ofstream(strCopy + "/" + szEntry) << ssText.str();
  }
  // Private first, so that the mount stays in this process's namespace.
  ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
  return ::mount(strCopy.c_str(), strDevice.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

NetnsDaemon::~NetnsDaemon() {
  if (pid > 0) Stop(2000);
  if (iStdin >= 0) ::close(iStdin);
}

std::string NetnsDaemon::Output() const {
  std::ifstream ifs(strOutputPath);
  std::stringstream ss;
  ss << ifs.rdbuf();
  return ss.str();
}

// Text logged before the call counts too, so waiting for something already printed returns at
// once.
bool NetnsDaemon::WaitFor(const std::string& a_strText, int a_iTimeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(a_iTimeoutMs);
  for (;;) {
    if (Output().find(a_strText) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Sends one line to the daemon's standard input and waits for one more occurrence of the reply
// than the log held before. With two "OK" lines already logged, it waits for the third.
bool NetnsDaemon::Command(const std::string& a_strLine, const std::string& a_strReply, int a_iTimeoutMs) {
  if (iStdin < 0) return false;
  auto Count = [&] {
    const std::string str = Output();
    size_t size = 0;
    // An empty reply would be found at every position, so the loop does not run for it and the
    // count is 0.
    for (size_t pos = str.find(a_strReply); !a_strReply.empty() && pos != std::string::npos;
         pos = str.find(a_strReply, pos + 1))
      size++;
    return size;
  };
  // Has to be counted before the write, or a quick answer would be taken for an old one and the
  // wait would time out.
  const size_t sizeBefore = Count();
  const std::string str = a_strLine + "\n";
  if (::write(iStdin, str.data(), str.size()) != static_cast<ssize_t>(str.size())) return false;
  if (a_strReply.empty()) return true;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(a_iTimeoutMs);
  while (Count() <= sizeBefore) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

void NetnsDaemon::Reap() {
  if (pid <= 0) return;
  int iStatus = 0;
  // A signal handled in this process can interrupt the wait, so it is repeated; otherwise the
  // child would stay behind as a zombie.
  while (::waitpid(pid, &iStatus, 0) < 0 && errno == EINTR) {}
  pid = -1;
}

// Returns true when the process ended within the time-out or none was running, and false when it
// had to be killed. In both cases it has been reaped and pid is -1 afterwards.
bool NetnsDaemon::Stop(int a_iTimeoutMs) {
  if (pid <= 0) return true;
  ::kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(a_iTimeoutMs);
  for (;;) {
    int iStatus = 0;
    const pid_t pidDone = ::waitpid(pid, &iStatus, WNOHANG);
    if (pidDone == pid) {
      pid = -1;
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  Kill();
  return false;
}

void NetnsDaemon::Kill() {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  Reap();
}

NetnsRig::NetnsRig() : m_strPrefix(kNamePrefix + std::to_string(::getpid())) {}

NetnsRig::~NetnsRig() { TearDown(); }

std::string NetnsRig::ScriptDir() { return OSTEST_SUPPORT_DIR "/mdns"; }

bool NetnsRig::Usable(std::string* a_pstrWhy) {
  std::string strWhy;
  if (::geteuid() != 0)
    strWhy = "network namespaces need root";
  else if (::access(kIp, X_OK) != 0)
    strWhy = std::string(kIp) + " is missing (iproute2)";
  else if (::access(kUnshare, X_OK) != 0)
    strWhy = std::string(kUnshare) + " is missing";
  // This check also has effects: it removes the leftovers of dead runs and creates this run's
  // bridge namespace, which the Add methods then reuse.
  if (strWhy.empty()) {
    RemoveStale();
    if (!EnsureBridge()) strWhy = "no bridge namespace could be made";
  }
  if (a_pstrWhy != nullptr) *a_pstrWhy = strWhy;
  return strWhy.empty();
}

std::string NetnsRig::Ns(const std::string& a_strNs) const { return m_strPrefix + "-" + a_strNs; }

bool NetnsRig::Ip(const std::vector<std::string>& a_vstrArgs) {
  std::vector<std::string> vstr{kIp};
  vstr.insert(vstr.end(), a_vstrArgs.begin(), a_vstrArgs.end());
  return RunQuiet(vstr) == 0;
}

// Can be called repeatedly: once the bridge namespace is in the list it returns at once. It also
// makes the temporary folder, which Start and StartAvahi use without a check, so it has to come
// before them.
bool NetnsRig::EnsureBridge() {
  const std::string strBridge = Ns(kBridgeNs);
  for (const std::string& str : m_vstrNamespaces)
    if (str == strBridge) return true;
  if (!m_ptempdir) m_ptempdir = std::make_unique<TempDir>();
  if (!Ip({"netns", "add", strBridge})) return false;
  // Recorded before the bridge itself is made, so that TearDown deletes the namespace even if the
  // next commands fail. Being first in the list also makes it the last one deleted.
  m_vstrNamespaces.push_back(strBridge);
  // No snooping: every port sees every multicast datagram, as on a switch
  // without a querier.
  return Ip({"-n", strBridge, "link", "add", "br0", "type", "bridge", "mcast_snooping", "0"}) &&
         Ip({"-n", strBridge, "link", "set", "br0", "up"});
}

bool NetnsRig::AddBareNamespace(const std::string& a_strNs) {
  if (!EnsureBridge()) return false;
  const std::string strNs = Ns(a_strNs);
  if (!Ip({"netns", "add", strNs})) return false;
  m_vstrNamespaces.push_back(strNs);
  // Linux brings up the loopback adapter without the multicast flag, so it is set here.
  return Ip({"-n", strNs, "link", "set", "lo", "up", "multicast", "on"});
}

// Makes a cable: one end is the named adapter in the namespace, the other a port of br0. The
// counter keeps the port names apart (p1, p2, ...), and both ends are created directly in their
// namespaces, so the host's own adapter list is untouched.
bool NetnsRig::Veth(const std::string& a_strNs, const std::string& a_strIfName) {
  const std::string strPort = "p" + std::to_string(++m_iPorts);
  const std::string strBridge = Ns(kBridgeNs);
  return Ip({"link", "add", a_strIfName, "netns", Ns(a_strNs), "type", "veth", "peer", "name", strPort, "netns",
             strBridge}) &&
         Ip({"-n", strBridge, "link", "set", strPort, "master", "br0", "up"});
}

// The route covers the whole IPv4 multicast range. Without it, and with no default route, sending
// to a multicast group could fail as unreachable. It comes last because eth0 must be up first.
bool NetnsRig::AddNamespace(const std::string& a_strNs, const std::string& a_strCidr) {
  return AddBareNamespace(a_strNs) && AddAdapter(a_strNs, "eth0", a_strCidr) &&
         Ip({"-n", Ns(a_strNs), "route", "add", "224.0.0.0/4", "dev", "eth0"});
}

bool NetnsRig::AddAdapter(const std::string& a_strNs, const std::string& a_strIfName, const std::string& a_strCidr) {
  const std::string strNs = Ns(a_strNs);
  if (!Veth(a_strNs, a_strIfName)) return false;
  // An empty address leaves the adapter up but without IPv4, to be given one later with
  // AddAddress.
  if (!a_strCidr.empty() && !Ip({"-n", strNs, "addr", "add", a_strCidr, "dev", a_strIfName})) return false;
  return Ip({"-n", strNs, "link", "set", a_strIfName, "up", "multicast", "on"});
}

bool NetnsRig::RemoveAdapter(const std::string& a_strNs, const std::string& a_strIfName) {
  // Deleting one end of a veth pair deletes the other, so the bridge port goes too.
  return Ip({"-n", Ns(a_strNs), "link", "del", a_strIfName});
}

bool NetnsRig::AddAddress(const std::string& a_strNs, const std::string& a_strIfName, const std::string& a_strCidr) {
  return Ip({"-n", Ns(a_strNs), "addr", "add", a_strCidr, "dev", a_strIfName});
}

bool NetnsRig::RemoveAddress(const std::string& a_strNs, const std::string& a_strIfName, const std::string& a_strCidr) {
  return Ip({"-n", Ns(a_strNs), "addr", "del", a_strCidr, "dev", a_strIfName});
}

// Linux drops an adapter's IPv4 routes when its link goes down. Going up restores only the one for
// its own subnet, not the multicast route that AddNamespace added.
bool NetnsRig::SetLink(const std::string& a_strNs, const std::string& a_strIfName, bool a_bUp) {
  return Ip({"-n", Ns(a_strNs), "link", "set", a_strIfName, a_bUp ? "up" : "down"});
}

bool NetnsRig::AddRoutedNamespace(const std::string& a_strNs, const std::string& a_strCidr,
                                  const std::string& a_strRouterSideCidr, const std::string& a_strRouterCidr,
                                  const std::vector<std::string>& a_vstrRouted) {
  // For "far" this makes a second namespace "far-rt" with eth0 on the bridge and eth1 towards
  // "far". The namespace itself has no bridge port, so its traffic to the others goes through the
  // router.
  const std::string strRouter = a_strNs + "-rt";
  if (!AddNamespace(strRouter, a_strRouterCidr) || !AddBareNamespace(a_strNs)) return false;
  const std::string strNs = Ns(a_strNs);
  const std::string strRt = Ns(strRouter);
  if (!Ip({"link", "add", "eth0", "netns", strNs, "type", "veth", "peer", "name", "eth1", "netns", strRt}) ||
      !Ip({"-n", strRt, "addr", "add", a_strRouterSideCidr, "dev", "eth1"}) ||
      !Ip({"-n", strRt, "link", "set", "eth1", "up"}) || !Ip({"-n", strNs, "addr", "add", a_strCidr, "dev", "eth0"}) ||
      !Ip({"-n", strNs, "link", "set", "eth0", "up", "multicast", "on"}) ||
      !Ip({"-n", strNs, "route", "add", "default", "via", Address(a_strRouterSideCidr)}) ||
      !Ip({"-n", strNs, "route", "add", "224.0.0.0/4", "dev", "eth0"})) {
    return false;
  }
  // This switch forwards unicast only. Multicast from the bridge therefore does not reach the
  // routed namespace, while direct connections do.
  if (Run(strRouter, {"/usr/sbin/sysctl", "-q", "-w", "net.ipv4.ip_forward=1"}) != 0) return false;
  // The off-link subnet, as the router's own side gives it.
  const std::string strSubnet =
      Address(a_strCidr).substr(0, Address(a_strCidr).rfind('.')) + ".0" + a_strCidr.substr(a_strCidr.find('/'));
  for (const std::string& str : a_vstrRouted) {
    if (!Ip({"-n", Ns(str), "route", "add", strSubnet, "via", Address(a_strRouterCidr)})) return false;
  }
  return true;
}

// Waits for the command to end and returns its exit code; output is shown only on failure. Use
// Start for a program that keeps running.
int NetnsRig::Run(const std::string& a_strNs, const std::vector<std::string>& a_vstrArgs) {
  std::vector<std::string> vstr{kIp, "netns", "exec", Ns(a_strNs)};
  vstr.insert(vstr.end(), a_vstrArgs.begin(), a_vstrArgs.end());
  return RunQuiet(vstr);
}

NetnsDaemon* NetnsRig::Start(const std::string& a_strNs, const std::vector<std::string>& a_vstrArgs) {
  auto pdaemon = std::make_unique<NetnsDaemon>();
  pdaemon->strOutputPath = m_ptempdir->File("daemon" + std::to_string(++m_iDaemons) + ".log");
  const int iOut = ::open(pdaemon->strOutputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // Close-on-exec keeps the write end out of the child. Otherwise a daemon would hold its own
  // input open and never see its end when the rig closes the pipe.
  int aiIn[2];
  if (iOut < 0 || ::pipe2(aiIn, O_CLOEXEC) != 0) {
    if (iOut >= 0) ::close(iOut);
    return nullptr;
  }
  std::vector<std::string> vstr{kIp, "netns", "exec", Ns(a_strNs)};
  vstr.insert(vstr.end(), a_vstrArgs.begin(), a_vstrArgs.end());
  // The ip tool replaces itself with the program after entering the namespace, so this pid is the
  // program's own and signals reach it directly.
  pdaemon->pid = Spawn(vstr, aiIn[0], iOut);
  ::close(aiIn[0]);
  ::close(iOut);
  // Stored before the pid is checked, so that the destructor closes the write end when the spawn
  // failed.
  pdaemon->iStdin = aiIn[1];
  if (pdaemon->pid <= 0) return nullptr;
  m_vdaemon.push_back(std::move(pdaemon));
  // The pointer stays good when further daemons are added, since the list holds owning pointers
  // and not the objects. It ends with TearDown.
  return m_vdaemon.back().get();
}

NetnsDaemon* NetnsRig::StartAvahi(const std::string& a_strNs, const std::string& a_strHostName,
                                  const std::vector<NetnsService>& a_vnetnsservice) {
  return StartAvahi(a_strNs, a_strHostName, std::vector<NetnsServiceGroup>{{"scanner", a_vnetnsservice}});
}

NetnsDaemon* NetnsRig::StartAvahi(const std::string& a_strNs, const std::string& a_strHostName,
                                  const std::vector<NetnsServiceGroup>& a_vnetnsservicegroup) {
  if (::access(kAvahi, X_OK) != 0 || !EnsureBridge()) return nullptr;
  // Start raises the counter only later, so the + 1 gives the folder the number of its log: avahi3
  // goes with daemon3.log.
  const std::string strDir = m_ptempdir->File("avahi" + std::to_string(m_iDaemons + 1));
  if (::mkdir(strDir.c_str(), 0700) != 0 || ::mkdir((strDir + "/services").c_str(), 0700) != 0) return nullptr;
  // Only eth0 is served, so adapters added under other names get no answers from this daemon. With
  // D-Bus off, it needs no system bus.
  WriteFile(strDir + "/avahi-daemon.conf",
            "[server]\nhost-name=" + a_strHostName +
                "\ndomain-name=local\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=eth0\nenable-dbus=no\n"
                "ratelimit-interval-usec=1000000\nratelimit-burst=1000\n[wide-area]\nenable-wide-area=no\n"
                "[publish]\npublish-hinfo=no\npublish-workstation=no\npublish-addresses=yes\n[reflector]\n"
                "[rlimits]\n");
  for (const NetnsServiceGroup& group : a_vnetnsservicegroup) {
    // A group has a single name, taken from its first service or, without services, from the host
    // name. The strName of the later services is not used.
    std::string str =
        "<?xml version=\"1.0\" standalone='no'?>\n<!DOCTYPE service-group SYSTEM \"avahi-service.dtd\">\n"
        "<service-group>\n  <name>" +
        (group.vnetnsservice.empty() ? a_strHostName : group.vnetnsservice[0].strName) + "</name>\n";
    for (const NetnsService& netnsservice : group.vnetnsservice) {
      str += "  <service>\n    <type>" + netnsservice.strType + "</type>\n    <port>" +
             std::to_string(netnsservice.u16Port) + "</port>\n";
      for (const std::string& strTxt : netnsservice.vstrTxt) str += "    <txt-record>" + strTxt + "</txt-record>\n";
      str += "  </service>\n";
    }
    str += "</service-group>\n";
    WriteFile(strDir + "/services/" + group.strFile + ".service", str);
  }
  // The separate mount namespace keeps whatever the script mounts out of sight of the other
  // processes.
  NetnsDaemon* pdaemon = Start(a_strNs, {kUnshare, "--mount", "/bin/sh", ScriptDir() + "/avahi_scanner.sh", strDir});
  if (pdaemon != nullptr) pdaemon->strServicesDir = strDir + "/services";
  return pdaemon;
}

bool NetnsRig::RemoveAvahiGroup(NetnsDaemon* a_pdaemon, const std::string& a_strFile) {
  if (a_pdaemon == nullptr || a_pdaemon->strServicesDir.empty()) return false;
  // Only tells whether the service file was deleted; it does not wait for the daemon to notice.
  return ::unlink((a_pdaemon->strServicesDir + "/" + a_strFile + ".service").c_str()) == 0;
}

NetnsDaemon* NetnsRig::StartPublisher(const std::string& a_strNs, const std::string& a_strAddress,
                                      const std::vector<std::string>& a_vstrScanners) {
  if (!EnsureBridge()) return nullptr;
  // The -u turns off Python's output buffering, so each line reaches the log at once and WaitFor
  // can find it.
  std::vector<std::string> vstr{kPython, "-u", ScriptDir() + "/mdns_publish.py", a_strAddress};
  vstr.insert(vstr.end(), a_vstrScanners.begin(), a_vstrScanners.end());
  return Start(a_strNs, vstr);
}

bool NetnsRig::SendDatagram(const std::string& a_strNs, const std::string& a_strFrom, const std::string& a_strTo,
                            uint16_t a_u16Port, const std::string& a_strHex) {
  return Run(a_strNs,
             {kPython, ScriptDir() + "/mdns_send.py", a_strFrom, a_strTo, std::to_string(a_u16Port), a_strHex}) == 0;
}

bool NetnsRig::SendDatagram(const std::string& a_strNs, const std::string& a_strFrom, const std::string& a_strTo,
                            uint16_t a_u16Port, const std::vector<uint8_t>& a_vecu8) {
  std::string strHex;
  // Room for two hex digits and the terminating null: the bytes 0x0a, 0xff become "0aff".
  char sz[3];
  for (uint8_t u8 : a_vecu8) {
    std::snprintf(sz, sizeof(sz), "%02x", u8);
    strHex += sz;
  }
  return SendDatagram(a_strNs, a_strFrom, a_strTo, a_u16Port, strHex);
}

bool NetnsRig::StartPeer(PeerProcess* a_ppeerprocess, const std::string& a_strNs, const char* a_szPeer,
                         const std::vector<std::string>& a_vstrArgs) {
  // The peer belongs to the caller and is not in m_vdaemon, so TearDown does not stop it.
  return a_ppeerprocess->StartWrapped({kIp, "netns", "exec", Ns(a_strNs)}, a_szPeer, a_vstrArgs);
}

void NetnsRig::TearDown() {
  // Daemons go before the namespaces, which would otherwise live on with them. Each gets two
  // seconds to end before it is killed.
  for (auto& pdaemon : m_vdaemon) pdaemon->Stop(2000);
  m_vdaemon.clear();
  // The bridge goes last: deleting a namespace deletes its ends of the veth
  // pairs, and their bridge ports with them.
  for (auto it = m_vstrNamespaces.rbegin(); it != m_vstrNamespaces.rend(); ++it) RunQuiet({kIp, "netns", "del", *it});
  m_vstrNamespaces.clear();
  // Comes after the daemons have ended, since their logs and service files are in this folder.
  // With the lists now empty, a second call finds nothing to do.
  m_ptempdir.reset();
}

}  // namespace ostest
