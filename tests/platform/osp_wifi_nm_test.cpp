// The NetworkManager Wi-Fi backend against a stand-in NetworkManager: the
// python-dbusmock template on a message bus of the test's own, which the
// backend finds through DBUS_SYSTEM_BUS_ADDRESS (the machine's system bus is
// never touched). What the template lacks or does otherwise than the service
// (a device that knows its access point and can be disconnected, activation
// and deletion that move it, a connection's Update2, its key handed out only
// through GetSecrets) is added to it with dbusmock's AddMethod and
// AddProperty.
#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../device/support/device_test_util.h"
// The backend is a platform record, and the join code takes its Wi-Fi
// service from the adapter layer's internal selection.
#include "internal/dns/cosdnsnics_wifi.h"
#include "os_cosdnsnics.h"
#include "osp_wifi.h"
#include "test_files.h"
#include "test_log.h"

extern char** environ;

namespace {

constexpr char kNm[] = "org.freedesktop.NetworkManager";
// The interface through which dbusmock lets a client add methods and properties to an object and
// ask which calls it received.
constexpr char kMock[] = "org.freedesktop.DBus.Mock";
// The object that takes the template's building calls, such as AddWiFiDevice and AddAccessPoint;
// the service's own calls go to the paths below.
constexpr char kMain[] = "/org/freedesktop";
constexpr char kManager[] = "/org/freedesktop/NetworkManager";
constexpr char kSettings[] = "/org/freedesktop/NetworkManager/Settings";
constexpr char kSettingsIface[] = "org.freedesktop.NetworkManager.Settings";
constexpr char kConnectionIface[] = "org.freedesktop.NetworkManager.Settings.Connection";
constexpr char kDeviceIface[] = "org.freedesktop.NetworkManager.Device";
constexpr char kWirelessIface[] = "org.freedesktop.NetworkManager.Device.Wireless";
// Request writes this name out in its XML, so the two have to change together.
constexpr char kIf[] = "wlan0";

// What the service does and the template does not. The code runs inside
// the mock with its "objects", "self" and "args".
//
// Activation puts the device on the access point of the connection's SSID,
// replacing what it was on.
constexpr char kActivate[] = R"(
W = 'org.freedesktop.NetworkManager.Device.Wireless'
D = 'org.freedesktop.NetworkManager.Device'
main = objects['/org/freedesktop']
conn = str(args[0])
dev = str(args[1])
if dev == '/':
    for p in self.GetDevices():
        if W in objects[p].props:
            dev = p
ssid = bytes(objects[conn].settings['802-11-wireless']['ssid'])
ap = None
for p in objects[dev].access_points:
    if bytes(objects[p].Get('org.freedesktop.NetworkManager.AccessPoint', 'Ssid')) == ssid:
        ap = p
if ap is None:
    raise dbus.exceptions.DBusException('no such network', name='org.freedesktop.NetworkManager.UnknownConnection')
old = str(objects[dev].Get(D, 'ActiveConnection'))
if old != '/':
    main.RemoveActiveConnection(dev, old)
self.activations = getattr(self, 'activations', 0) + 1
ret = dbus.ObjectPath(main.AddActiveConnection([dev], conn, ap, 'a' + str(self.activations), dbus.UInt32(2)))
objects[dev].Set(W, 'ActiveAccessPoint', dbus.ObjectPath(ap))
)";

// A partial connection is completed (its name from the SSID) and stored,
// then activated.
constexpr char kAddAndActivate[] = R"(
s = args[0]
if 'connection' not in s:
    s['connection'] = dbus.Dictionary({}, signature='sv')
s['connection']['id'] = bytes(s['802-11-wireless']['ssid']).decode('utf-8', 'replace')
s['connection']['type'] = '802-11-wireless'
conn = objects['/org/freedesktop/NetworkManager/Settings'].AddConnection(s)
ret = (dbus.ObjectPath(conn), self.ActivateConnection(conn, args[1], args[2]))
)";

// A connection's settings are read without their secret (the key), which
// only GetSecrets hands out; Update2 replaces the settings whole but keeps
// the secret when the new ones carry none, as the service does.
constexpr char kGetSettings[] = R"(
ret = dbus.Dictionary({}, signature='sa{sv}')
for name in self.settings:
    part = dbus.Dictionary({}, signature='sv')
    for k in self.settings[name]:
        if k != 'psk':
            part[k] = self.settings[name][k]
    ret[name] = part
)";
// The answer has the asked section even when no key is stored, so a reader finds an empty
// dictionary there and not an error.
constexpr char kGetSecrets[] = R"(
part = dbus.Dictionary({}, signature='sv')
if args[0] in self.settings and 'psk' in self.settings[args[0]]:
    part['psk'] = self.settings[args[0]]['psk']
ret = dbus.Dictionary({args[0]: part}, signature='sa{sv}')
)";
// The old key is carried over only into a section that the new settings still have: leaving out
// the security section drops its key too. A key anywhere in the new settings stops the carrying
// altogether. The Updated signal tells clients that settings they have read are out of date.
constexpr char kUpdate2[] = R"(
new = args[0]
secret = False
for name in new:
    if 'psk' in new[name]:
        secret = True
for name in self.settings:
    if not secret and 'psk' in self.settings[name] and name in new:
        new[name]['psk'] = self.settings[name]['psk']
self.settings = new
self.EmitSignal('org.freedesktop.NetworkManager.Settings.Connection', 'Updated', '', [])
ret = dbus.Dictionary({}, signature='sv')
)";

// Deleting a connection in use takes its device off the access point.
constexpr char kDelete[] = R"(
D = 'org.freedesktop.NetworkManager.Device'
for dev in objects['/org/freedesktop/NetworkManager'].GetDevices():
    ac = str(objects[dev].Get(D, 'ActiveConnection'))
    if ac != '/' and str(objects[ac].Get('org.freedesktop.NetworkManager.Connection.Active', 'Connection')) == self.connection_path:
        objects[dev].Set(D + '.Wireless', 'ActiveAccessPoint', dbus.ObjectPath('/'))
self.ConnectionDelete(self)
)";

// The methods above, by name and signature.
struct ConnectionMethod {
  const char* szName;
  // D-Bus signatures of the arguments and of the answer; an empty one means there are none.
  const char* szIn;
  const char* szOut;
  // Python source. AddConnectionCode puts it between triple single quotes, so it must not contain
  // three of these in a row, and a backslash would be interpreted once more.
  const char* szCode;
};
// Used for connections added through the service and for those AddStoredConnection makes, so both
// kinds behave alike when read, updated or deleted.
const ConnectionMethod kaconnectionmethod[] = {
    {"GetSettings", "", "a{sa{sv}}", kGetSettings},
    {"GetSecrets", "s", "a{sa{sv}}", kGetSecrets},
    {"Update2", "a{sa{sv}}ua{sv}", "a{sv}", kUpdate2},
    {"Delete", "", "", kDelete},
};

// A stored connection gets the methods above; a new one is never activated
// on its own here, so that only the backend's requests join.
std::string AddConnectionCode() {
  // The autoconnect setting is taken out before the template stores the connection and put back
  // into the stored settings afterwards. The template therefore does not see it, while
  // StoredConnections can still report what the backend asked for.
  std::string str = R"(
s = args[0]
auto = None
if 'autoconnect' in s['connection']:
    auto = s['connection']['autoconnect']
    del s['connection']['autoconnect']
path = self.SettingsAddConnection(s)
c = objects[path]
if auto is not None:
    c.settings['connection']['autoconnect'] = auto
)";
  // Appends one AddMethod call for each table row, run by the mock on the connection just stored,
  // so the methods are there before the caller learns the path.
  for (const ConnectionMethod& m : kaconnectionmethod)
    str += std::string("c.AddMethod('org.freedesktop.NetworkManager.Settings.Connection', '") + m.szName + "', '" +
           m.szIn + "', '" + m.szOut + "', '''" + m.szCode + "''')\n";
  // dbusmock sends back what the code leaves in ret, here the new connection's path.
  return str + "ret = dbus.ObjectPath(path)\n";
}

// The device's Disconnect.
constexpr char kDisconnect[] = R"(
D = 'org.freedesktop.NetworkManager.Device'
ac = str(self.Get(D, 'ActiveConnection'))
if ac == '/':
    raise dbus.exceptions.DBusException('not active', name='org.freedesktop.NetworkManager.Device.NotActive')
objects['/org/freedesktop'].RemoveActiveConnection(self.path, ac)
self.Set(D + '.Wireless', 'ActiveAccessPoint', dbus.ObjectPath('/'))
)";

// SSIDs are bytes with a length and no terminator, so the length has to come along for a
// comparison of the whole value.
std::string Bytes(const uint8_t* a_pb, size_t a_size) {
  return std::string(reinterpret_cast<const char*>(a_pb), a_size);
}

// Waits for the condition at most 10 s.
bool WaitFor(const std::function<bool()>& a_fn) {
  // The steady clock keeps the limit right when the wall clock is set during the wait.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The condition is tried once at least, and the limit is looked at only after it was false, so a
  // condition that holds at once costs no sleep.
  while (!a_fn()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Gives the process id, or -1 when nothing was started. The program has to be a full path, because
// posix_spawn does not search PATH. The caller keeps its own descriptors and closes them itself.
pid_t Spawn(const std::vector<std::string>& a_vstr, const std::vector<std::string>& a_vstrEnv, int a_iStdout,
            int a_iStderr) {
  std::vector<char*> argv;
  // The pointers borrow from the caller's strings, which outlive the call. The cast only satisfies
  // the parameter type; posix_spawn does not write to them.
  for (const std::string& str : a_vstr) argv.push_back(const_cast<char*>(str.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (char** pp = environ; *pp != nullptr; ++pp) envp.push_back(*pp);
  for (const std::string& str : a_vstrEnv) envp.push_back(const_cast<char*>(str.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // The copies made as 1 and 2 lose the close-on-exec mark, so the child keeps these two while the
  // originals opened with O_CLOEXEC close in it.
  posix_spawn_file_actions_adddup2(&fa, a_iStdout, 1);
  posix_spawn_file_actions_adddup2(&fa, a_iStderr, 2);
  pid_t pid = -1;
  // posix_spawn returns its error number and does not report it through errno; a started process
  // is recognised by 0.
  const int iRc = ::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  return iRc == 0 ? pid : -1;
}

void End(pid_t* a_ppid) {
  // This guard matters: kill with -1 would signal every process this user may signal. Because the
  // id is reset to -1 below, a second call does nothing.
  if (*a_ppid <= 0) return;
  ::kill(*a_ppid, SIGTERM);
  int iStatus = 0;
  ::waitpid(*a_ppid, &iStatus, 0);
  *a_ppid = -1;
}

// A message bus of the test program's own in a temporary folder, for every
// test of the program: the client library keeps one connection to "the
// system bus" for the process.
class Bus {
 public:
  bool Start() {
    const std::string strConfig = m_dir.File("bus.conf");
    // The socket lies in the temporary folder, and the policy lets any client own a name and send
    // to any other, so the mock can take the service's name without further set-up.
    ostest::WriteFile(strConfig,
                      "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                      " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                      "<busconfig>\n  <listen>unix:path=" +
                          m_dir.File("bus") +
                          "</listen>\n  <auth>EXTERNAL</auth>\n  <policy context=\"default\">\n"
                          "    <allow user=\"*\"/>\n    <allow own=\"*\"/>\n    <allow send_destination=\"*\"/>\n"
                          "    <allow receive_sender=\"*\"/>\n  </policy>\n</busconfig>\n");
    int aiPipe[2];
    if (::pipe2(aiPipe, O_CLOEXEC) != 0) return false;
    const int iLog = ::open(m_dir.File("bus.log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    // With --nofork the id returned by Spawn is the daemon itself, which End can then stop.
    // --print-address=1 makes it write its address to standard output, here the pipe.
    m_pid =
        Spawn({"/usr/bin/dbus-daemon", "--config-file=" + strConfig, "--nofork", "--nopidfile", "--print-address=1"},
              {}, aiPipe[1], iLog);
    ::close(aiPipe[1]);
    ::close(iLog);
    std::string str;
    char c = 0;
    // The address is read byte by byte up to the newline, which also serves as the wait for the
    // daemon to be ready. The parent's write end is closed by now, so a daemon that dies gives end
    // of file instead of the full 10 s for a byte.
    pollfd pfd{aiPipe[0], POLLIN, 0};
    while (m_pid > 0 && ::poll(&pfd, 1, 10000) == 1 && ::read(aiPipe[0], &c, 1) == 1 && c != '\n') str += c;
    ::close(aiPipe[0]);
    m_strAddress = str;
    // An empty address covers a daemon that could not be started as well as one that ended without
    // printing.
    return !m_strAddress.empty();
  }
  // Runs before the members are destroyed, so the daemon has ended by the time the folder with its
  // socket goes.
  ~Bus() { End(&m_pid); }
  const std::string& Address() const { return m_strAddress; }
  std::string Folder() const { return m_dir.Path(); }

 private:
  ostest::TempDir m_dir;
  pid_t m_pid = -1;
  std::string m_strAddress;
};

// Null while there is no bus; SetUp takes that as the sign to skip.
Bus* s_pbus = nullptr;
ostest::ScopedEnv* s_pscopedenv = nullptr;

class WifiNm : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without the daemon's program the suite is skipped, not failed: s_pbus just stays null.
    if (::access("/usr/bin/dbus-daemon", X_OK) != 0) return;
    s_pbus = new Bus;
    if (!s_pbus->Start()) {
      delete s_pbus;
      s_pbus = nullptr;
      return;
    }
    // Has to be set before a backend opens its connection, since the client library reads the
    // variable when it first connects.
    s_pscopedenv = new ostest::ScopedEnv("DBUS_SYSTEM_BUS_ADDRESS", s_pbus->Address().c_str());
  }
  static void TearDownTestSuite() {
    // In reverse order of set-up: the variable goes back before the bus it names is stopped.
    delete s_pscopedenv;
    s_pscopedenv = nullptr;
    delete s_pbus;
    s_pbus = nullptr;
  }

  void SetUp() override {
    if (s_pbus == nullptr) GTEST_SKIP() << "no message bus of our own";
    GError* pgerror = nullptr;
    // A connection apart from the shared one the backend uses, so releasing it in TearDown leaves
    // the backend's alone. The message bus flag makes it register with the bus, which calls to a
    // named service need.
    m_pconnection =
        g_dbus_connection_new_for_address_sync(s_pbus->Address().c_str(),
                                               GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                               nullptr, nullptr, &pgerror);
    ASSERT_NE(nullptr, m_pconnection) << (pgerror ? pgerror->message : "");
    StartMock();
    std::filesystem::create_directories(m_cfg.Lists());
  }
  void TearDown() override {
    // The connection must still be there: EndMock asks the bus over it whether the name is gone.
    // After a skipped SetUp there is neither mock nor connection, and both steps do nothing.
    EndMock();
    if (m_pconnection != nullptr) g_object_unref(m_pconnection);
  }

  // A stand-in service of its own for the test or one case of it.
  void StartMock() {
    // Makes the method usable in mid-test as a restart; the old process has to give up the name
    // before the new one can take it.
    EndMock();
    // O_TRUNC begins the log anew, so MockLog shows the present process and not an earlier one.
    const int iLog = ::open((s_pbus->Folder() + "/mock.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    m_pidMock = Spawn({"/usr/bin/python3", "-m", "dbusmock", "--system", "--template", "networkmanager"},
                      {"DBUS_SYSTEM_BUS_ADDRESS=" + s_pbus->Address()}, iLog, iLog);
    ::close(iLog);
    ASSERT_GT(m_pidMock, 0);
    // Waiting for the exit as well makes a mock that fails at start-up show within moments instead
    // of after 10 s. The check after it tells the two outcomes apart.
    ASSERT_TRUE(WaitFor([&] { return NameHasOwner() || Exited(); })) << MockLog();
    ASSERT_TRUE(NameHasOwner()) << MockLog();
    // The service's own behaviour where the template has other or none.
    Do(kManager, kMock, "AddMethod", g_variant_new("(sssss)", kNm, "ActivateConnection", "ooo", "o", kActivate));
    Do(kManager, kMock, "AddMethod",
       g_variant_new("(sssss)", kNm, "AddAndActivateConnection", "a{sa{sv}}oo", "oo", kAddAndActivate));
    // The code given to AddAndActivateConnection stores through AddConnection, so connections made
    // in one step pass through this replacement too.
    for (const char* sz : {"AddConnection", "AddConnectionUnsaved"})
      Do(kSettings, kMock, "AddMethod",
         g_variant_new("(sssss)", kSettingsIface, sz, "a{sa{sv}}", "o", AddConnectionCode().c_str()));
  }
  void EndMock() {
    if (m_pidMock <= 0) return;
    // The log is printed only when something has failed so far, and before the next StartMock
    // empties it.
    if (::testing::Test::HasFailure()) std::printf("%s\n", MockLog().c_str());
    End(&m_pidMock);
    // The name goes with it before the next one starts.
    EXPECT_TRUE(WaitFor([&] { return !NameHasOwner(); }));
  }

  bool Exited() {
    int iStatus = 0;
    // WNOHANG makes this a question, not a wait. A process that has ended is reaped here, and
    // forgetting its id keeps End from signalling a number the system may have given to another
    // process.
    if (::waitpid(m_pidMock, &iStatus, WNOHANG) != m_pidMock) return false;
    m_pidMock = -1;
    return true;
  }
  std::string MockLog() const { return ostest::ReadFile(s_pbus->Folder() + "/mock.log"); }

  bool NameHasOwner() {
    // The question goes to the bus itself and not to the mock, so it can be answered while no mock
    // runs. A failed call counts as no owner.
    GVariant* pgvariant = g_dbus_connection_call_sync(
        m_pconnection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", kNm), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (pgvariant == nullptr) return false;
    gboolean b = FALSE;
    g_variant_get(pgvariant, "(b)", &b);
    g_variant_unref(pgvariant);
    return b != FALSE;
  }

  // One call to the stand-in; its answer (to unref), NULL after a failure.
  GVariant* Call(const char* a_szPath, const char* a_szIface, const char* a_szMethod, GVariant* a_pgvariantArgs) {
    GError* pgerror = nullptr;
    // The arguments come in as fresh floating values, which the call takes over, so callers build
    // them in place and do not release them. No answer type is demanded; the answer is always a
    // tuple, which callers unpack.
    GVariant* pgvariant =
        g_dbus_connection_call_sync(m_pconnection, kNm, a_szPath, a_szIface, a_szMethod, a_pgvariantArgs, nullptr,
                                    G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &pgerror);
    if (pgvariant == nullptr) {
      // Recorded without ending the test, so a helper can return an empty value and the test still
      // counts as failed.
      ADD_FAILURE() << a_szMethod << " on " << a_szPath << ": " << (pgerror ? pgerror->message : "?");
      if (pgerror != nullptr) g_error_free(pgerror);
    }
    return pgvariant;
  }
  void Do(const char* a_szPath, const char* a_szIface, const char* a_szMethod, GVariant* a_pgvariantArgs) {
    GVariant* pgvariant = Call(a_szPath, a_szIface, a_szMethod, a_pgvariantArgs);
    if (pgvariant != nullptr) g_variant_unref(pgvariant);
  }
  std::string CallForPath(const char* a_szPath, const char* a_szIface, const char* a_szMethod,
                          GVariant* a_pgvariantArgs) {
    GVariant* pgvariant = Call(a_szPath, a_szIface, a_szMethod, a_pgvariantArgs);
    if (pgvariant == nullptr) return "";
    const gchar* sz = nullptr;
    // The & borrows the text from the answer, so it is copied into str before the answer is
    // released.
    g_variant_get(pgvariant, "(&s)", &sz);
    std::string str = sz;
    g_variant_unref(pgvariant);
    return str;
  }

  // A Wi-Fi device that knows its access point and can be disconnected.
  std::string AddWifiDevice(const char* a_szName, const char* a_szIf) {
    const std::string strPath =
        CallForPath(kMain, kMock, "AddWiFiDevice", g_variant_new("(ssi)", a_szName, a_szIf, 30));
    // An object path cannot be empty, so "/" stands for no access point; kActivate, kDelete and
    // kDisconnect set the same property, and DeviceNetwork reads it.
    Do(strPath.c_str(), kMock, "AddProperty",
       g_variant_new("(ssv)", kWirelessIface, "ActiveAccessPoint", g_variant_new_object_path("/")));
    Do(strPath.c_str(), kMock, "AddMethod", g_variant_new("(sssss)", kDeviceIface, "Disconnect", "", "", kDisconnect));
    return strPath;
  }
  std::string AddAccessPoint(const std::string& a_strDevice, const char* a_szName, const char* a_szSsid,
                             uint8_t a_u8Strength) {
    // Besides name, SSID and strength all access points get the same values, so the tests tell
    // networks apart by SSID. The suffixes make the constants unsigned, as the u in the format
    // demands.
    return CallForPath(kMain, kMock, "AddAccessPoint",
                       g_variant_new("(ssssuuuyu)", a_strDevice.c_str(), a_szName, a_szSsid, "02:00:00:00:00:01", 2u,
                                     2437u, 54000u, a_u8Strength, 0u));
  }
  // A connection the user stored for the device's network.
  std::string AddStoredConnection(const std::string& a_strDevice, const char* a_szName, const char* a_szSsid) {
    const std::string strPath = CallForPath(kMain, kMock, "AddWiFiConnection",
                                            g_variant_new("(ssss)", a_strDevice.c_str(), a_szName, a_szSsid, ""));
    // This connection does not come through the replaced AddConnection, so it gets the methods
    // here, one call each.
    for (const ConnectionMethod& m : kaconnectionmethod)
      Do(strPath.c_str(), kMock, "AddMethod",
         g_variant_new("(sssss)", kConnectionIface, m.szName, m.szIn, m.szOut, m.szCode));
    return strPath;
  }
  void Activate(const std::string& a_strConnection, const std::string& a_strDevice) {
    // Runs kActivate, which finds the access point by the connection's SSID and does not look at
    // the third argument. The device therefore needs an access point of that SSID first, or the
    // call fails.
    Do(kManager, kNm, "ActivateConnection", g_variant_new("(ooo)", a_strConnection.c_str(), a_strDevice.c_str(), "/"));
  }

  // The stored connections, by name: SSID, interface, label data.
  struct Stored {
    std::string strSsid;
    std::string strIf;
    std::string strLabel;  // the user data under our key
    // True unless the settings say otherwise, because a connection without this setting connects
    // by itself.
    bool bAuto = true;
    // This and the key stay empty for a connection without a security section, as for an open
    // network.
    std::string strKeyMgmt;
    std::string strPsk;
  };
  // Keeps the order in which the service lists the connections; the tests rely on it when they
  // take Home as the first and Lab as the second.
  std::vector<std::pair<std::string, Stored>> StoredConnections() {
    std::vector<std::pair<std::string, Stored>> v;
    GVariant* pgvariant = Call(kSettings, kSettingsIface, "ListConnections", nullptr);
    if (pgvariant == nullptr) return v;
    GVariantIter* piter = nullptr;
    g_variant_get(pgvariant, "(ao)", &piter);
    const gchar* szPath = nullptr;
    // The path is borrowed and not to be released, so the continue below leaks nothing.
    while (g_variant_iter_loop(piter, "&o", &szPath)) {
      GVariant* pgvariantSettings = Call(szPath, kConnectionIface, "GetSettings", nullptr);
      if (pgvariantSettings == nullptr) continue;
      // The answer is a tuple of one, and the dictionary of sections is its first child.
      GVariant* pgvariantAll = g_variant_get_child_value(pgvariantSettings, 0);
      Stored stored;
      std::string strName;
      // Gives a reference of its own, or NULL when the section is missing or has another type;
      // every section below is handled in the same way.
      GVariant* pgvariantConnection = g_variant_lookup_value(pgvariantAll, "connection", G_VARIANT_TYPE("a{sv}"));
      if (pgvariantConnection != nullptr) {
        const gchar* sz = nullptr;
        if (g_variant_lookup(pgvariantConnection, "id", "&s", &sz)) strName = sz;
        if (g_variant_lookup(pgvariantConnection, "interface-name", "&s", &sz)) stored.strIf = sz;
        gboolean b = TRUE;
        if (g_variant_lookup(pgvariantConnection, "autoconnect", "b", &b)) stored.bAuto = b != FALSE;
        g_variant_unref(pgvariantConnection);
      }
      GVariant* pgvariantWireless = g_variant_lookup_value(pgvariantAll, "802-11-wireless", G_VARIANT_TYPE("a{sv}"));
      if (pgvariantWireless != nullptr) {
        GVariant* pgvariantSsid = g_variant_lookup_value(pgvariantWireless, "ssid", G_VARIANT_TYPE("ay"));
        if (pgvariantSsid != nullptr) {
          gsize size = 0;
          const void* pv = g_variant_get_fixed_array(pgvariantSsid, &size, 1);
          // Assigned with its length, because an SSID may contain zero bytes and has no
          // terminator.
          stored.strSsid.assign(static_cast<const char*>(pv), size);
          g_variant_unref(pgvariantSsid);
        }
        g_variant_unref(pgvariantWireless);
      }
      GVariant* pgvariantSecurity =
          g_variant_lookup_value(pgvariantAll, "802-11-wireless-security", G_VARIANT_TYPE("a{sv}"));
      if (pgvariantSecurity != nullptr) {
        const gchar* sz = nullptr;
        if (g_variant_lookup(pgvariantSecurity, "key-mgmt", "&s", &sz)) stored.strKeyMgmt = sz;
        g_variant_unref(pgvariantSecurity);
        // GetSettings leaves the key out, so it takes this second call, made only where a security
        // section exists.
        GVariant* pgvariantSecrets =
            Call(szPath, kConnectionIface, "GetSecrets", g_variant_new("(s)", "802-11-wireless-security"));
        if (pgvariantSecrets != nullptr) {
          GVariant* pgvariantParts = g_variant_get_child_value(pgvariantSecrets, 0);
          GVariant* pgvariantPart =
              g_variant_lookup_value(pgvariantParts, "802-11-wireless-security", G_VARIANT_TYPE("a{sv}"));
          // The part looked up above holds its own reference, so the enclosing dictionary can go
          // first.
          g_variant_unref(pgvariantParts);
          // A connection without a key has no psk entry, and strPsk then stays empty.
          if (pgvariantPart != nullptr && g_variant_lookup(pgvariantPart, "psk", "&s", &sz)) stored.strPsk = sz;
          if (pgvariantPart != nullptr) g_variant_unref(pgvariantPart);
          g_variant_unref(pgvariantSecrets);
        }
      }
      GVariant* pgvariantUser = g_variant_lookup_value(pgvariantAll, "user", G_VARIANT_TYPE("a{sv}"));
      if (pgvariantUser != nullptr) {
        GVariant* pgvariantData = g_variant_lookup_value(pgvariantUser, "data", G_VARIANT_TYPE("a{ss}"));
        const gchar* sz = nullptr;
        if (pgvariantData != nullptr && g_variant_lookup(pgvariantData, "tavrok.joined-by", "&s", &sz))
          stored.strLabel = sz;
        if (pgvariantData != nullptr) g_variant_unref(pgvariantData);
        g_variant_unref(pgvariantUser);
      }
      g_variant_unref(pgvariantAll);
      g_variant_unref(pgvariantSettings);
      v.emplace_back(strName, stored);
    }
    // Unpacking an array with "a" allocates the iterator, which is freed apart from the answer.
    g_variant_iter_free(piter);
    g_variant_unref(pgvariant);
    return v;
  }

  // The SSID of the access point the device is on, "" when none.
  std::string DeviceNetwork(const std::string& a_strDevice) {
    // Takes two reads: the device names its access point by path, then that object gives the SSID.
    // Properties.Get wraps its value in a variant, which the "(v)" unpacks.
    GVariant* pgvariant = Call(a_strDevice.c_str(), "org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", kWirelessIface, "ActiveAccessPoint"));
    if (pgvariant == nullptr) return "";
    GVariant* pgvariantValue = nullptr;
    g_variant_get(pgvariant, "(v)", &pgvariantValue);
    const std::string strAp = g_variant_get_string(pgvariantValue, nullptr);
    g_variant_unref(pgvariantValue);
    g_variant_unref(pgvariant);
    // On no network there is no object to ask, so the second read is left out.
    if (strAp == "/") return "";
    pgvariant = Call(strAp.c_str(), "org.freedesktop.DBus.Properties", "Get",
                     g_variant_new("(ss)", "org.freedesktop.NetworkManager.AccessPoint", "Ssid"));
    if (pgvariant == nullptr) return "";
    g_variant_get(pgvariant, "(v)", &pgvariantValue);
    gsize size = 0;
    const void* pv = g_variant_get_fixed_array(pgvariantValue, &size, 1);
    std::string str(static_cast<const char*>(pv), size);
    g_variant_unref(pgvariantValue);
    g_variant_unref(pgvariant);
    return str;
  }

  // How often the object's method was called.
  size_t Calls(const std::string& a_strPath, const char* a_szMethod) {
    // The mock keeps its call log from its own start, so the count covers calls of every client,
    // and a test that needs the calls of one step takes the difference of two counts.
    GVariant* pgvariant = Call(a_strPath.c_str(), kMock, "GetMethodCalls", g_variant_new("(s)", a_szMethod));
    if (pgvariant == nullptr) return 0;
    GVariant* pgvariantCalls = g_variant_get_child_value(pgvariant, 0);
    const size_t size = g_variant_n_children(pgvariantCalls);
    g_variant_unref(pgvariantCalls);
    g_variant_unref(pgvariant);
    return size;
  }

  ostest::TestMem m_testmem;
  ostest::TestLog m_testlog{0x5};
  // Declared before m_cfg, whose initialiser already uses its path; members are initialised in
  // order of declaration.
  ostest::TempDir m_root;
  devtest::Cfg m_cfg{m_root.Path()};
  GDBusConnection* m_pconnection = nullptr;
  pid_t m_pidMock = -1;
  // The table of functions under test; they report 0 or an errno value, and take the context that
  // pfnOpen made.
  const osp::WifiBackend* m_pnm = osp::WifiBackendNetworkManager();
};

// The backend's context for a test.
class Context {
 public:
  // A constructor cannot return the result, so it is kept for Open(), which tests assert to be 0
  // before they use Get().
  explicit Context(const osp::WifiBackend* a_p) : m_p(a_p) { m_iOpen = m_p->pfnOpen(&m_pv); }
  ~Context() {
    // Only an open that succeeded is closed, and m_pv goes to pfnClose once.
    if (m_iOpen == 0) m_p->pfnClose(m_pv);
  }
  // A copy would close the same context a second time.
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  int Open() const { return m_iOpen; }
  void* Get() const { return m_pv; }

 private:
  const osp::WifiBackend* m_p;
  void* m_pv = nullptr;
  int m_iOpen = -1;
};

TEST_F(WifiNm, TheAdaptersNetworksAndTheCurrentOneAreReadFromTheService) {
  // A device that is not Wi-Fi, there to be left out: the list below has to have one entry, and
  // eth0 has to answer ENODEV.
  Do(kMain, kMock, "AddEthernetDevice", g_variant_new("(ssi)", "eth", "eth0", 100));
  const std::string strDevice = AddWifiDevice("wifi", kIf);
  AddAccessPoint(strDevice, "lab", "Lab", 80);
  // The ü is written as its two UTF-8 bytes, so the SSID has six bytes for five letters and shows
  // that names pass through as bytes.
  AddAccessPoint(strDevice, "buero", "B\xc3\xbcro", 35);
  const std::string strLab = AddStoredConnection(strDevice, "lab", "Lab");
  Context context(m_pnm);
  ASSERT_EQ(0, context.Open());
  char aszIf[4][64];
  size_t sizeIf = 0;
  ASSERT_EQ(0, m_pnm->pfnInterfaces(context.Get(), aszIf, 4, &sizeIf));
  ASSERT_EQ(1u, sizeIf);
  EXPECT_STREQ(kIf, aszIf[0]);
  osp::WifiNetwork wifinetwork{};
  EXPECT_EQ(ENODEV, m_pnm->pfnCurrent(context.Get(), "eth0", &wifinetwork));
  // The adapter exists but is on no network, which is ENOTCONN and not the ENODEV of an adapter
  // the backend does not serve.
  EXPECT_EQ(ENOTCONN, m_pnm->pfnCurrent(context.Get(), kIf, &wifinetwork));

  osp::WifiNetwork awifinetwork[8];
  size_t sizeNetworks = 0;
  ASSERT_EQ(0, m_pnm->pfnNetworks(context.Get(), kIf, awifinetwork, 8, &sizeNetworks));
  ASSERT_EQ(2u, sizeNetworks);
  EXPECT_EQ("Lab", Bytes(awifinetwork[0].abSsid, awifinetwork[0].u8SsidLength));
  EXPECT_STREQ("Lab", awifinetwork[0].szProfile);
  EXPECT_EQ(80, awifinetwork[0].i32Quality);
  EXPECT_FALSE(awifinetwork[0].bConnected);
  EXPECT_EQ("B\xc3\xbcro", Bytes(awifinetwork[1].abSsid, awifinetwork[1].u8SsidLength));
  // No connection is stored for this network, so its profile name is empty, while Lab carries the
  // name of its stored connection.
  EXPECT_STREQ("", awifinetwork[1].szProfile);
  EXPECT_EQ(35, awifinetwork[1].i32Quality);

  ASSERT_EQ(0, m_pnm->pfnScan(context.Get(), kIf));
  EXPECT_TRUE(WaitFor([&] { return Calls(strDevice, "RequestScan") == 1; }));
  // And through the adapter layer, which asks every Wi-Fi adapter.
  {
    cosdnsnics::SetWifiBackend(nullptr);
    COsDnsNics osdnsnics(nullptr);
    EXPECT_TRUE(osdnsnics.NicsScanSsid(nullptr, nullptr, nullptr));
    // The mock's count runs on, so 2 is the direct scan above plus one through the adapter layer.
    EXPECT_TRUE(WaitFor([&] { return Calls(strDevice, "RequestScan") == 2; }));
  }

  // On Lab through the user's connection.
  Activate(strLab, strDevice);
  // The activation was made over the fixture's connection, so the backend may learn of it a little
  // later. The wait also fills wifinetwork for the checks that follow.
  ASSERT_TRUE(WaitFor([&] { return m_pnm->pfnCurrent(context.Get(), kIf, &wifinetwork) == 0; }));
  EXPECT_EQ("Lab", Bytes(wifinetwork.abSsid, wifinetwork.u8SsidLength));
  EXPECT_STREQ("Lab", wifinetwork.szProfile);
  EXPECT_TRUE(wifinetwork.bConnected);
  ASSERT_EQ(0, m_pnm->pfnNetworks(context.Get(), kIf, awifinetwork, 8, &sizeNetworks));
  ASSERT_EQ(2u, sizeNetworks);
  EXPECT_TRUE(awifinetwork[0].bConnected);
  EXPECT_FALSE(awifinetwork[1].bConnected);
}

// A join request for the adapter, as the service's clients write them.
std::string Request(const std::string& a_strSsid) {
  // CDATA lets an SSID contain & or < unescaped, though not the closing ]]> itself.
  return "<nic>\n\t<save>true</save>\n\t<nicfriendlyname><![CDATA[wlan0]]></nicfriendlyname>\n\t<nicguid>"
         "{01234567-89ab-4cde-8f01-23456789abcd}</nicguid>\n\t<ssidname><![CDATA[" +
         a_strSsid + "]]></ssidname>\n</nic>";
}

TEST_F(WifiNm, AJoinStoresALabelledConnectionAndTheRevertPutsTheAdapterBack) {
  struct Case {
    const char* szWhat;
    bool bOnHome;            // the adapter is on Home through the user's connection
    bool bUsersLab;          // the user stored a connection of Lab
    std::string strProfile;  // a profile document beside the request
  };
  // Used three times: in the profile, in the check of the stored key and in the search of the log.
  const std::string strKey = "Wh1sper-Of-The-Lab";
  // The first three cases join an open network, the last a secured one. In its profile the hex
  // 4c6162 spells Lab, the same as the name beside it, and the mode is manual.
  const Case acase[] = {
      {"from Home", true, false, ""},
      {"from no network", false, false, ""},
      {"from no network through the user's connection: it stays, the adapter leaves", false, true, ""},
      {"from Home with a secured profile", true, false,
       "<?xml version=\"1.0\"?>\n<WLANProfile>\n\t<name>Lab</name>\n\t<SSIDConfig>\n\t\t<SSID>\n\t\t\t<hex>4c6162"
       "</hex>\n\t\t\t<name>Lab</name>\n\t\t</SSID>\n\t</SSIDConfig>\n\t<connectionType>ESS</connectionType>\n\t"
       "<connectionMode>manual</connectionMode>\n\t<MSM>\n\t\t<security>\n\t\t\t<authEncryption>\n\t\t\t\t"
       "<authentication>WPA2PSK</authentication>\n\t\t\t\t<encryption>AES</encryption>\n\t\t\t\t<useOneX>false"
       "</useOneX>\n\t\t\t</authEncryption>\n\t\t\t<sharedKey>\n\t\t\t\t<keyType>passPhrase</keyType>\n\t\t\t\t"
       "<protected>false</protected>\n\t\t\t\t<keyMaterial>" +
           strKey + "</keyMaterial>\n\t\t\t</sharedKey>\n\t\t</security>\n\t</MSM>\n</WLANProfile>"},
  };
  for (const Case& c : acase) {
    SCOPED_TRACE(c.szWhat);
    // Each case begins with a service that has no devices, connections or counted calls, so the
    // numbers below do not depend on the cases before it.
    StartMock();
    const std::string strDevice = AddWifiDevice("wifi", kIf);
    AddAccessPoint(strDevice, "home", "Home", 70);
    AddAccessPoint(strDevice, "lab", "Lab", 60);
    // Stored in every case, even where the adapter is not on it, so Home is the first connection
    // throughout and must survive the revert.
    const std::string strHome = AddStoredConnection(strDevice, "home", "Home");
    if (c.bUsersLab) AddStoredConnection(strDevice, "lab", "Lab");
    if (c.bOnHome) Activate(strHome, strDevice);
    // A profile left by an earlier case would turn an open join into a secured one. Removing a
    // file that is not there is no error.
    std::filesystem::remove(m_cfg.Lists() + "/join.profile");
    if (!c.strProfile.empty()) ostest::WriteFile(m_cfg.Lists() + "/join.profile", c.strProfile);
    cosdnsnics::SetWifiBackend(nullptr);
    COsDnsNics osdnsnics(nullptr);
    const std::string strPath = m_cfg.Lists() + "/join.req";
    ASSERT_TRUE(osdnsnics.NicsSet(strPath.c_str(), Request("Lab").c_str())) << m_testlog.Contents();
    EXPECT_EQ("Lab", DeviceNetwork(strDevice));
    auto v = StoredConnections();
    // Two in every case: Home, and a Lab that either the user stored or the join made. A join that
    // made a second Lab beside the user's would give three.
    ASSERT_EQ(2u, v.size());
    EXPECT_EQ("Home", v[0].first);
    EXPECT_EQ("Lab", v[1].first);
    EXPECT_EQ("Lab", v[1].second.strSsid);
    // A connection made by the join is bound to the adapter and carries the label in hex. Without
    // a profile it connects by itself and has no security; the manual profile turns autoconnect
    // off and brings wpa-psk and the key.
    if (!c.bUsersLab) {
      EXPECT_EQ(kIf, v[1].second.strIf);
      EXPECT_EQ(devtest::Hex("tvrk.wifi.joined"), v[1].second.strLabel);
      EXPECT_EQ(c.strProfile.empty(), v[1].second.bAuto);
      EXPECT_EQ(c.strProfile.empty() ? "" : "wpa-psk", v[1].second.strKeyMgmt);
      EXPECT_EQ(c.strProfile.empty() ? "" : strKey, v[1].second.strPsk);
    } else {
      // The user's own connection must stay unlabelled.
      EXPECT_EQ("", v[1].second.strLabel);
    }
    // Taken after the join, so a disconnect made while joining is not counted for the revert.
    const size_t sizeDisconnects = Calls(strDevice, "Disconnect");
    const std::string strRevert = m_cfg.Lists() + "/revert.req";
    ASSERT_TRUE(osdnsnics.NicsRevert(strRevert.c_str(), "")) << m_testlog.Contents();
    v = StoredConnections();
    // Lab is deleted when the join made it and kept when it is the user's, so one or two
    // connections remain.
    ASSERT_EQ(c.bUsersLab ? 2u : 1u, v.size());
    EXPECT_EQ("Home", v[0].first);
    EXPECT_EQ(c.bOnHome ? "Home" : "", DeviceNetwork(strDevice));
    // An explicit disconnect is expected only where Lab stays stored. In the other cases going
    // back to Home replaces it, or deleting the connection takes the adapter off the access point,
    // as kDelete does.
    EXPECT_EQ(c.bUsersLab ? 1u : 0u, Calls(strDevice, "Disconnect") - sizeDisconnects);
    // The key must not turn up in the log, neither from the join nor from the revert.
    EXPECT_EQ(std::string::npos, m_testlog.Contents().find(strKey));
  }
}

TEST_F(WifiNm, RequestsForWhatIsNotThereAnswerTheirErrors) {
  const std::string strDevice = AddWifiDevice("wifi", kIf);
  AddAccessPoint(strDevice, "lab", "Lab", 60);
  AddStoredConnection(strDevice, "lab", "Lab");
  Context context(m_pnm);
  ASSERT_EQ(0, context.Open());
  void* pv = context.Get();
  uint8_t abLabel[64];
  size_t sizeLabel = 0;
  // Four bytes without a terminator; the length is passed beside them.
  const uint8_t abLabel4[] = {'t', 'v', 'r', 'k'};
  struct Case {
    const char* szWhat;
    int iGot;
    int iWant;
  };
  // The calls run while the table is filled, in its order, and before the first check. A missing
  // profile is ENOENT, one that exists without a label ENODATA, and an adapter that is not there
  // ENODEV. For the disconnect the mock raises its NotActive error, which has to come out as EIO.
  const Case acase[] = {
      {"connect through an unknown profile", m_pnm->pfnConnect(pv, kIf, "Nowhere"), ENOENT},
      {"delete an unknown profile", m_pnm->pfnDeleteProfile(pv, kIf, "Nowhere"), ENOENT},
      {"the label of an unknown profile", m_pnm->pfnGetProfileLabel(pv, kIf, "Nowhere", abLabel, 64, &sizeLabel),
       ENOENT},
      {"the label of the user's profile", m_pnm->pfnGetProfileLabel(pv, kIf, "Lab", abLabel, 64, &sizeLabel), ENODATA},
      {"label an unknown profile", m_pnm->pfnSetProfileLabel(pv, kIf, "Nowhere", abLabel4, 4), ENOENT},
      {"disconnect an adapter on no network", m_pnm->pfnDisconnect(pv, kIf), EIO},
      {"scan on an adapter that is not there", m_pnm->pfnScan(pv, "wlan9"), ENODEV},
      {"connect an adapter that is not there", m_pnm->pfnConnect(pv, "wlan9", "Lab"), ENODEV},
  };
  for (const Case& c : acase) EXPECT_EQ(c.iWant, c.iGot) << c.szWhat;
  // None of the refused requests may leave a trace: Lab is still the one stored connection and the
  // adapter is on no network.
  EXPECT_EQ(1u, StoredConnections().size());
  EXPECT_EQ("", DeviceNetwork(strDevice));
}
TEST_F(WifiNm, TheServiceIsFollowedThroughARestartAndAJoinBySsid) {
  // Opened before the restart and kept to the end, so every later call goes through a context that
  // has outlived the service it first met.
  Context context(m_pnm);
  ASSERT_EQ(0, context.Open());
  char aszIf[4][64];
  size_t sizeIf = 0;
  // The service runs but has no Wi-Fi device yet, which is reported as an error and not as an
  // empty list.
  EXPECT_EQ(ENODEV, m_pnm->pfnInterfaces(context.Get(), aszIf, 4, &sizeIf));
  // The service starts again, now with an adapter.
  StartMock();
  const std::string strDevice = AddWifiDevice("wifi", kIf);
  AddAccessPoint(strDevice, "lab", "Lab", 60);
  // Retried, because the backend may still be learning of the new service and its device when the
  // first call arrives.
  ASSERT_TRUE(WaitFor([&] { return m_pnm->pfnInterfaces(context.Get(), aszIf, 4, &sizeIf) == 0; }));
  EXPECT_STREQ(kIf, aszIf[0]);
  const uint8_t abSsid[] = {'L', 'a', 'b'};
  // No connection is stored, so there is no profile to join through; the profile name checked
  // below shows that one was made and named after the SSID. The array has no terminator, so its
  // size is the SSID's length of 3.
  ASSERT_EQ(0, m_pnm->pfnConnectSsid(context.Get(), kIf, abSsid, sizeof(abSsid)));
  EXPECT_EQ("Lab", DeviceNetwork(strDevice));
  osp::WifiNetwork wifinetwork{};
  ASSERT_TRUE(WaitFor([&] { return m_pnm->pfnCurrent(context.Get(), kIf, &wifinetwork) == 0; }));
  EXPECT_EQ("Lab", Bytes(wifinetwork.abSsid, wifinetwork.u8SsidLength));
  EXPECT_STREQ("Lab", wifinetwork.szProfile);
  ASSERT_EQ(0, m_pnm->pfnDisconnect(context.Get(), kIf));
  // Read without waiting: kDisconnect clears the access point before it answers, so a backend that
  // returns after the answer leaves nothing pending.
  EXPECT_EQ("", DeviceNetwork(strDevice));
}

}  // namespace
