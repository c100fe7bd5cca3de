// The scanner-service environment against a stand-in service: a copy of this
// program installed as the service program, run as a peer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "internal/usb/cosusbvms_impl.h"  // the name builders and the WIA wait on their own
#include "os_coscfg.h"
#include "os_coscfgdirs.h"
#include "os_cosfile.h"
#include "os_cosusbnewpnplist.h"
#include "os_cosusbvms.h"
#include "peer_process.h"
#include "support/svcenv_test_util.h"
#include "test_files.h"

namespace {

using Clock = std::chrono::steady_clock;

// Reads the steady clock, so a change of the system time during a test cannot bend the measured
// span; the result is cut down to whole milliseconds.
int64_t MsSince(Clock::time_point a_time) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - a_time).count();
}

// One stand-in service process (or a process holding a lock like it), ended
// by its pid; Start is false when it could not take its lock.
class Service {
 public:
  // Runs also when an ASSERT leaves the test early. The peer never ends by itself once it is
  // ready, so without this it would keep its lock and be found by later tests.
  ~Service() { Kill(); }
  bool Start(const std::string& a_strProgram, const std::vector<std::string>& a_args) {
    if (m_peer.Start("svcenv_service", a_args, a_strProgram.c_str()) != OS_STS_SUCCESS) return false;
    // The peer prints "ready " and its pid only after it has taken its lock and made its object,
    // so both are in place once Start returns true. A peer that fails to get the lock ends with
    // code 3 and prints no such line.
    const std::string strLine = m_peer.ReadLine();
    if (strLine.rfind("ready ", 0) != 0) {
      m_peer.ExitCode();
      return false;
    }
    // Skips the six characters of "ready ": for "ready 1234" the parsed pid is 1234.
    m_u64Pid = std::strtoull(strLine.c_str() + 6, nullptr, 10);
    m_bRunning = true;
    return true;
  }
  uint64_t Pid() const { return m_u64Pid; }
  // Sends one command and reads its one answer line, so the two sides stay in step. The result is
  // true for "ok" alone. A command whose target file was passed as "-" is answered with "bad":
  // Args always passes "-" for the events file, so "events" fails there.
  bool Command(const std::string& a_strLine) {
    const std::string str = a_strLine + "\n";
    uint32_t u32Written = 0;
    if (m_peer.Thread()->Write(str.data(), uint32_t(str.size()), &u32Written, 5000) != OS_STS_SUCCESS) return false;
    return m_peer.ReadLine() == "ok";
  }
  // May be called more than once: tests call it to see the state after the service has gone, and
  // the destructor calls it again. The flag lets only the first call after a successful Start
  // reach the peer. The pid stays readable afterwards.
  void Kill() {
    if (m_bRunning) m_peer.Kill();
    m_bRunning = false;
  }

 private:
  ostest::ThreadPeer m_peer{10000};
  bool m_bRunning = false;
  uint64_t m_u64Pid = 0;
};

// Whether another process can take the lock on byte 0 of the file.
bool LockableElsewhere(const std::string& a_strFile) {
  // Tries the lock by starting a peer whose only task is to take it, and then kills that peer, so
  // the lock is free again when this returns. All seven arguments are given because the peer reads
  // environment variables instead when it gets fewer.
  ostest::PeerProcess peer;
  if (!peer.Start("svcenv_service", {a_strFile, "-", "-", "-", "-", "-", "-"})) return false;
  // True means that the peer got the lock, so nobody else was holding it.
  const bool bLocked = peer.ReadLine().rfind("ready ", 0) == 0;
  ::kill(peer.pid, SIGKILL);
  peer.Reap();
  // Once the child is reaped, the system may give its number to another process, so the object
  // must not go on naming it.
  peer.pid = -1;
  return bLocked;
}

// Resets the module's state and the forcing variable before and after each test. The decision
// whether to use the service outlives the call that made it, so without the reset one test's
// answer would be handed to the next.
class VmsTest : public svcenvtest::TreeTest {
 protected:
  VmsTest() {
    cosusbvms::ResetForTests();
    ::unsetenv("QXR_FORCEPROBE");
  }
  ~VmsTest() override {
    ::unsetenv("QXR_FORCEPROBE");
    cosusbvms::ResetForTests();
  }

  std::string Online() const { return m_tree.Lists() + "/online"; }
  // The prefix of the instance object of the configured user ("alice").
  std::string ObjectPrefix() const {
    // Asks for the name with pid 0 and cuts off that last digit. The peer adds its own pid to what
    // is left: a name ending in "_0" becomes a prefix ending in "_", and for pid 4660 the object's
    // name then ends in "_4660".
    char szName[256];
    EXPECT_TRUE(OsUsbVmScannerServiceObjectName(0, szName, sizeof(szName)));
    std::string str = szName;
    return str.substr(0, str.size() - 1);
  }
  // The stand-in's arguments: online, object, named root, mode, marker, list, events.
  std::vector<std::string> Args(const std::string& a_strMode, const std::string& a_strProgramList = "-") {
    // The order is the one the peer reads by position, and "-" reaches it as an empty text. Tests
    // replace entry 0 to lock another file and entry 1 to change the object, so these places must
    // not move.
    return {Online(), ObjectPrefix(), m_strNamed, a_strMode.empty() ? "-" : a_strMode, "-", a_strProgramList, "-"};
  }
};

// ---------------------------------------------------------------- detection

TEST_F(VmsTest, ServiceRunsOnlyAsItsProgramHoldingTheOnlineLock) {
  struct Case {
    const char* szWhat;
    bool bFromServiceProgram;
    const char* szMode;
    bool bRunning;
  };
  // The first case has everything a running service needs, and each of the others takes one thing
  // away. The third holds both the lock and the object but runs from the test program's own file,
  // so the program file alone must rule it out.
  const Case acase[] = {
      {"the service program holding the lock", true, "", true},
      {"the service program without the lock", true, "nolock", false},
      {"another program holding the lock and the object", false, "", false},
  };
  for (const Case& c : acase) {
    SCOPED_TRACE(c.szWhat);
    Service service;
    ASSERT_TRUE(service.Start(c.bFromServiceProgram ? m_strProgram : ostest::TestProgram(), Args(c.szMode)));
    // Starts at a value other than 0, so the check below shows that a negative answer really
    // writes 0 to the pid.
    uint64_t u64Pid = 99;
    EXPECT_EQ(IsVmScannerServiceRunning(&u64Pid), c.bRunning);
    EXPECT_EQ(u64Pid, c.bRunning ? service.Pid() : 0u);
    // This question looks at the lock alone and not at who holds it: in the third case the file is
    // locked although no service is running.
    EXPECT_EQ(COsUsbNewPnpList::IsOnlineFileLocked(Online().c_str()), std::string(c.szMode) != "nolock");
    service.Kill();
    // The online file is still there, but its lock went with the process; a file left behind must
    // not count as a running service.
    EXPECT_FALSE(IsVmScannerServiceRunning(nullptr));
    EXPECT_FALSE(COsUsbNewPnpList::IsOnlineFileLocked(Online().c_str()));
  }
}

// Per-user folders: the instance object of this user must be there too.
TEST_F(VmsTest, PerUserServiceNeedsItsInstanceObject) {
  if (OsCfgUseUsersFolder(false, nullptr) == 0) GTEST_SKIP() << "per-user folders are not in use here";
  Service service;
  // The peer runs from the right program and holds the online lock, so the absent object is all
  // that can make the answer false.
  ASSERT_TRUE(service.Start(m_strProgram, Args("noobject")));
  EXPECT_FALSE(IsVmScannerServiceRunning(nullptr));
}

// The wizard and the uninstaller are told by their program files' names.
TEST_F(VmsTest, WizardAndUninstallerByProgramFile) {
  struct Case {
    const char* szProgram;
    int32_t i32Which;
    bool bFound;
  };
  // The kinds are bits that may be combined, and a match with one of them is enough. The file name
  // has to match as a whole: "set_up_wizard_old" is not the wizard, though it begins with the
  // wizard's name.
  const Case acase[] = {
      {"set_up_wizard", OS_USB_SETUPWIZARD, true},
      {"UNWISE", OS_USB_UNINSTALLER, true},
      {"UNWISE", OS_USB_SETUPWIZARD | OS_USB_UNINSTALLER, true},
      {"set_up_wizard", OS_USB_UNINSTALLER, false},
      {"set_up_wizard_old", OS_USB_SETUPWIZARD, false},
  };
  // Under per-user folders the wizard must run under the configured account.
  const struct passwd* ppasswd = ::getpwuid(::getuid());
  ASSERT_NE(ppasswd, nullptr);
  m_cfg.Set(OS_CFGTAG_USERNAME, ppasswd->pw_name);
  // Nothing has been started yet, so this shows that no wizard or uninstaller on the machine can
  // disturb the cases below.
  EXPECT_FALSE(OsUsbIsSetupWizardRunning(OS_USB_SETUPWIZARD | OS_USB_UNINSTALLER, nullptr));
  for (const Case& c : acase) {
    SCOPED_TRACE(c.szProgram);
    const std::string strProgram = m_dir.File(c.szProgram);
    std::filesystem::copy_file(ostest::TestProgram(), strProgram, std::filesystem::copy_options::overwrite_existing);
    Service program;
    std::vector<std::string> args = Args("");
    // The peer always opens and locks its first argument; a file of its own keeps the online file
    // out of this test.
    args[0] = m_dir.File("held");
    ASSERT_TRUE(program.Start(strProgram, args));
    uint64_t u64Pid = 99;
    EXPECT_EQ(OsUsbIsSetupWizardRunning(c.i32Which, &u64Pid), c.bFound);
    EXPECT_EQ(u64Pid, c.bFound ? program.Pid() : 0u);
    // Must be gone before the next case. A "set_up_wizard" still running would be found in the
    // "set_up_wizard_old" case, which expects none, and "UNWISE" is used twice in a row with a
    // different pid each time.
    program.Kill();
    ::unlink(strProgram.c_str());
  }
  // Under another account, a wizard counts only with its instance object
  // (one test: the search sees every process of the machine).
  if (OsCfgUseUsersFolder(false, nullptr) == 0) return;
  m_cfg.Set(OS_CFGTAG_USERNAME, "alice");
  const std::string strWizard = m_dir.File("set_up_wizard");
  std::filesystem::copy_file(ostest::TestProgram(), strWizard);
  char szName[256];
  ASSERT_TRUE(cosusbvms::WizardObjectName("alice", 0, szName, sizeof(szName)));
  // Cuts off the digit of pid 0, as ObjectPrefix does, so that the peer can add its own pid.
  const std::string strPrefix = std::string(szName).substr(0, std::strlen(szName) - 1);
  for (const bool bObject : {false, true}) {
    SCOPED_TRACE(bObject ? "with its object" : "without");
    // Declared inside the loop, so the wizard without an object has ended before the one with an
    // object is started and searched for.
    Service program;
    std::vector<std::string> args = Args("");
    args[0] = m_dir.File("held");
    args[1] = bObject ? strPrefix : "-";
    ASSERT_TRUE(program.Start(strWizard, args));
    uint64_t u64Pid = 99;
    EXPECT_EQ(OsUsbIsSetupWizardRunning(OS_USB_SETUPWIZARD, &u64Pid), bObject);
    EXPECT_EQ(u64Pid, bObject ? program.Pid() : 0u);
  }
}

TEST(VmsNames, InstanceObjectNames) {
  struct Case {
    bool bWizard;
    const char* szUser;
    uint64_t u64Pid;
    const char* szName;
  };
  // The user is written as the hex of its bytes: "ann" is 61 6e 6e. An empty user leaves two
  // underscores side by side. The two builders differ for bytes above 0x7f: the wizard's name has
  // e9 sign-extended to ffffffe9, the service's name has plain e9. Bringing them into line would
  // change one of the names.
  const Case acase[] = {
      {false, "ann", 4660, "Global\\vmscannerservice_616e6e_4660"},
      {true, "ann", 77, "Global\\setupwizard_616e6e_77"},
      {true, "", 77, "Global\\setupwizard__77"},
      {true, "\xe9", 5, "Global\\setupwizard_ffffffe9_5"},
      {false, "\xe9", 5, "Global\\vmscannerservice_e9_5"},
  };
  for (const Case& c : acase) {
    char szName[256];
    ASSERT_TRUE(c.bWizard ? cosusbvms::WizardObjectName(c.szUser, c.u64Pid, szName, sizeof(szName))
                          : cosusbvms::ServiceObjectName(c.szUser, c.u64Pid, szName, sizeof(szName)));
    EXPECT_STREQ(szName, c.szName);
  }
  struct Folder {
    const char* szLog;
    const char* szUser;
  };
  // The first two paths yield the account's folder name, with either kind of separator. The last
  // two hold no such part and come back whole.
  const Folder afolder[] = {{"C:\\Users\\ann\\AppData\\log", "ann"},
                            {"/home/bob/.local/share/log", "bob"},
                            {"C:\\log", "C:\\log"},
                            {"plain", "plain"}};
  for (const Folder& f : afolder) {
    char szUser[256];
    cosusbvms::UserTextOfLogFolder(f.szLog, szUser, sizeof(szUser));
    EXPECT_STREQ(szUser, f.szUser) << f.szLog;
  }
}

// ---------------------------------------------------------------- decision

TEST_F(VmsTest, ForcedPnpListDecisionFollowsLivenessAfterwards) {
  ::setenv("QXR_FORCEPROBE", "1", 1);
  // The first call makes the decision and logs it. From then on the answer moves between 1 and 2
  // with the service: 1 while none is running, 2 while one is.
  EXPECT_EQ(OsUsbUseVmScannerService(false, nullptr), 1);
  EXPECT_EQ(m_log.Count("ForceProbe=1, force pnp.list path"), 1);
  {
    // The inner scope ends the service before the next question, which must fall back to 1.
    Service service;
    ASSERT_TRUE(service.Start(m_strProgram, Args("")));
    EXPECT_EQ(OsUsbUseVmScannerService(false, nullptr), 2);
  }
  EXPECT_EQ(OsUsbUseVmScannerService(false, nullptr), 1);
  // Still one line after three calls: later calls look again for the service but do not decide
  // again.
  EXPECT_EQ(m_log.Count("ForceProbe=1, force pnp.list path"), 1);
}

TEST_F(VmsTest, LegacyForcingIsStoredForGood) {
  ::setenv("QXR_FORCEPROBE", "0", 1);
  EXPECT_EQ(OsUsbUseVmScannerService(false, nullptr), 0);
  Service service;
  ASSERT_TRUE(service.Start(m_strProgram, Args("")));
  ::setenv("QXR_FORCEPROBE", "1", 1);
  // Neither the running service nor the changed variable matters any more. With the same two
  // things in place and no stored 0, the answer would be 2, as in the test before.
  EXPECT_EQ(OsUsbUseVmScannerService(false, nullptr), 0);
}

// Many threads asking first: one of them decides, the rest take its answer.
TEST_F(VmsTest, FirstDecisionIsMadeOnceWithManyThreads) {
  ::setenv("QXR_FORCEPROBE", "1", 1);
  // Holds the threads until all eight exist, so that their first calls overlap. Without it, an
  // early thread could have decided before the last one was even created.
  std::atomic<bool> bGo{false};
  std::atomic<int> iOnes{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      while (!bGo.load()) std::this_thread::yield();
      if (OsUsbUseVmScannerService(false, nullptr) == 1) ++iOnes;
    });
  }
  bGo = true;
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(iOnes.load(), 8);
  // Eight equal answers could also come from eight separate decisions; the single log line shows
  // that there was one.
  EXPECT_EQ(m_log.Count("ForceProbe=1, force pnp.list path"), 1);
}

TEST_F(VmsTest, MissingServiceProgramDecidesLegacy) {
  // Has to happen before the first question, because the answer given then is kept.
  ASSERT_EQ(::unlink(m_strProgram.c_str()), 0);
  ::setenv("QXR_TAVTSTASVMSCANNERSERVICE", "0", 1);
  EXPECT_EQ(OsUsbUseVmScannerService(false, nullptr), 0);
}

// ---------------------------------------------------------------- locks

TEST_F(VmsTest, TestingTheOnlineLockKeepsOneThisProcessHolds) {
  ASSERT_TRUE(COsUsbNewPnpList::IsOnlineFileLocked(Online().c_str()) == false);
  COsFile osfileHolder;
  ASSERT_EQ(
      osfileHolder.Open(Online().c_str(), OS_FILEOPEN_OPENORCREATE, OS_FILEACCESS_READWRITE, OS_FILESHARE_READWRITE),
      OS_STS_SUCCESS);
  ASSERT_EQ(osfileHolder.Lock(0, 1, 0, nullptr, false, false), OS_STS_SUCCESS);
  // With classic POSIX record locks, closing any descriptor of a file drops every lock the process
  // has on it. A test that opens and closes the online file could lose the holder's lock that way,
  // hence the repeated calls and the look from another process.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(COsUsbNewPnpList::IsOnlineFileLocked(Online().c_str()));
  // Another process still finds it held after every test above.
  EXPECT_FALSE(LockableElsewhere(Online()));
  osfileHolder.Close();
  // Closing the holder frees the byte, which shows that the refusal above came from this lock and
  // not from a peer that could not start.
  EXPECT_TRUE(LockableElsewhere(Online()));
}

TEST_F(VmsTest, BusyTestOfDeviceLockFiles) {
  const std::string strDevice = m_dir.Path() + "/Device";
  const std::string strOther = m_dir.Path() + "/other";
  ::mkdir(strDevice.c_str(), 0700);
  ::mkdir(strOther.c_str(), 0700);
  // The answers are -1 for a folder that is not a device folder or does not exist, 0 for no lock
  // held and 1 for at least one. Both folders made here are empty and differ only in their names.
  EXPECT_EQ(OsUsbIsAnyDeviceLocked(strOther.c_str()), -1);
  EXPECT_EQ(OsUsbIsAnyDeviceLocked((m_dir.Path() + "/missingdevice").c_str()), -1);
  EXPECT_EQ(OsUsbIsAnyDeviceLocked(strDevice.c_str()), 0);
  ostest::WriteFile(strDevice + "/a.lock", "");
  ostest::WriteFile(strDevice + "/b.lock", "");
  // Lock files that merely exist count as free; it is the lock on them that matters.
  EXPECT_EQ(OsUsbIsAnyDeviceLocked(strDevice.c_str()), 0);

  // Held by another process.
  {
    Service holder;
    std::vector<std::string> args = Args("");
    // Only b.lock is held and a.lock stays free, so one held file among free ones has to be
    // enough. The holder runs from the test program: here it does not matter which program has the
    // lock.
    args[0] = strDevice + "/b.lock";
    ASSERT_TRUE(holder.Start(ostest::TestProgram(), args));
    EXPECT_EQ(OsUsbIsAnyDeviceLocked(strDevice.c_str()), 1);
  }
  EXPECT_EQ(OsUsbIsAnyDeviceLocked(strDevice.c_str()), 0);

  // Held by another object of this process: the tests leave it held.
  COsFile osfile;
  ASSERT_EQ(
      osfile.Open((strDevice + "/a.lock").c_str(), OS_FILEOPEN_OPEN, OS_FILEACCESS_READWRITE, OS_FILESHARE_READWRITE),
      OS_STS_SUCCESS);
  ASSERT_EQ(osfile.Lock(0, 1, 0, nullptr, false, false), OS_STS_SUCCESS);
  EXPECT_EQ(OsUsbIsAnyDeviceLocked(strDevice.c_str()), 1);
  EXPECT_EQ(OsUsbIsAnyDeviceLocked(strDevice.c_str()), 1);
  EXPECT_FALSE(LockableElsewhere(strDevice + "/a.lock"));
}

// A pipe planted among the lock files does not hold the scan: with no lock
// held it looks at every file, the pipe among them.
TEST_F(VmsTest, PipeAmongTheDeviceLockFilesDoesNotHoldTheScan) {
  const std::string strDevice = m_dir.Path() + "/Device";
  ::mkdir(strDevice.c_str(), 0700);
  const std::string strPipe = strDevice + "/a.lock";
  ASSERT_EQ(::mkfifo(strPipe.c_str(), 0666), 0);
  ostest::WriteFile(strDevice + "/b.lock", "");
  // The scan answers with -1, 0 or 1, so -2 can stand for "no answer yet".
  std::atomic<int32_t> i32Answer{-2};
  // Opening a pipe for reading normally blocks until a writer opens it. On a thread of its own, a
  // scan stuck there can be noticed and released instead of hanging the whole test run.
  std::thread thread([&] { i32Answer = OsUsbIsAnyDeviceLocked(strDevice.c_str()); });
  const auto timeEnd = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (i32Answer == -2 && std::chrono::steady_clock::now() < timeEnd) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Noted before the pipe is opened for writing, since a released scan will still store an answer
  // and hide that it had waited.
  const bool bHeld = i32Answer == -2;
  if (bHeld) {
    // Lets a scan that waits on the pipe go on, so that the test ends.
    const int iFd = ::open(strPipe.c_str(), O_WRONLY | O_CLOEXEC);
    thread.join();
    if (iFd >= 0) ::close(iFd);
  } else {
    thread.join();
  }
  EXPECT_FALSE(bHeld) << "the scan waited on the pipe";
  EXPECT_EQ(i32Answer, 0);
}

TEST_F(VmsTest, PcidFileLiesInTheFiltersFolder) {
  const std::string strFolder = m_strShared + "/legacy/vmscannerservice/filters";
  EXPECT_EQ(std::string(OsUsbGetPcidFile()), strFolder + "/pcid.txt");
  struct stat st {};
  // The test makes no such folder itself; it has to exist once the path has been asked for.
  EXPECT_EQ(::stat(strFolder.c_str(), &st), 0);
}

// ---------------------------------------------------------------- desktop

// Two driver processes at once: the service program is started once, with
// "-d", and then counts as running until it is ended.
TEST_F(VmsTest, DesktopStartStartsTheServiceOnce) {
  // The library starts the service with its own arguments, too few for the peer to take its
  // settings from them. They travel as environment variables instead, from this process through
  // the driver to the service.
  const std::string strMarker = m_dir.Path() + "/started";
  ::setenv(svcenvtest::kOnline, Online().c_str(), 1);
  ::setenv(svcenvtest::kObject, ObjectPrefix().c_str(), 1);
  ::setenv(svcenvtest::kNamed, m_strNamed.c_str(), 1);
  ::setenv(svcenvtest::kMarker, strMarker.c_str(), 1);
  ::setenv("QXR_FORCEPROBE", "1", 1);
  ostest::PeerProcess aPeer[2];
  for (ostest::PeerProcess& peer : aPeer) ASSERT_TRUE(peer.Start("svcenv_desktop", {m_strShared, m_strSystem, "1500"}));
  // Both drivers have their own copies by now; removing the variables here keeps them from peers
  // started later.
  for (const char* sz : {svcenvtest::kOnline, svcenvtest::kObject, svcenvtest::kNamed, svcenvtest::kMarker}) {
    ::unsetenv(sz);
  }
  // Each driver waits for this line before it starts the service, so both are up and their starts
  // can overlap.
  for (ostest::PeerProcess& peer : aPeer) ASSERT_TRUE(peer.WriteLine("go"));
  for (ostest::PeerProcess& peer : aPeer) {
    std::string strLine;
    // Skips whatever else the driver prints before "done"; an empty line ends the loop too, so a
    // driver that has ended does not keep it going.
    do strLine = peer.ReadLine();
    while (!strLine.empty() && strLine != "done");
    EXPECT_EQ(strLine, "done");
  }
  const std::string strStarted = ostest::ReadFile(strMarker);
  // Each started service writes one line with its pid and arguments, such as "1234 -d", so the
  // number of line ends is the number of starts. The pid is read from the front, where the parse
  // stops at the space.
  ASSERT_EQ(std::count(strStarted.begin(), strStarted.end(), '\n'), 1) << strStarted;
  EXPECT_NE(strStarted.find(" -d\n"), std::string::npos) << strStarted;
  const pid_t pid = pid_t(std::strtol(strStarted.c_str(), nullptr, 10));
  ASSERT_GT(pid, 0);
  uint64_t u64Pid = 0;
  EXPECT_TRUE(IsVmScannerServiceRunning(&u64Pid));
  EXPECT_EQ(u64Pid, uint64_t(pid));
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // Signal 0 delivers nothing and only tells whether the pid still exists. The wait is bounded, so
  // a process that stays behind fails the check below instead of hanging the test.
  for (const auto time = Clock::now(); ::kill(pid, 0) == 0 && MsSince(time) < 5000;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(IsVmScannerServiceRunning(nullptr));
  for (ostest::PeerProcess& peer : aPeer) EXPECT_EQ(ostest::ExitCodeOf(peer.End()), 0);
}

// The start lock lies in a folder others may write to: a link planted under
// its name, into a folder only root may enter, is refused (the service is
// not started, nothing is made or locked behind it), and a lock file the
// start makes has mode 0664 whatever the umask (every user's driver opens
// it).
TEST_F(VmsTest, DesktopStartRefusesALinkUnderItsLockAndMakesTheLockWithItsMode) {
  const std::string strMarker = m_dir.Path() + "/started";
  const std::string strLock = m_strShared + "/vmscannerservice/startvms.lock";
  const std::string strPrivate = m_dir.Path() + "/private";
  const std::string strTarget = strPrivate + "/target";
  ASSERT_EQ(::mkdir(strPrivate.c_str(), 0700), 0);
  // The folder has to be there before any start, because the link is planted in it first.
  std::filesystem::create_directories(m_strShared + "/vmscannerservice");
  // One driver's start, which ends when the driver has ended the service it
  // started (by its pid).
  const auto Start = [&](ostest::PeerProcess& a_peer) {
    ::setenv(svcenvtest::kOnline, Online().c_str(), 1);
    ::setenv(svcenvtest::kObject, ObjectPrefix().c_str(), 1);
    ::setenv(svcenvtest::kNamed, m_strNamed.c_str(), 1);
    ::setenv(svcenvtest::kMarker, strMarker.c_str(), 1);
    ::setenv("QXR_FORCEPROBE", "1", 1);
    const bool bStarted = a_peer.Start("svcenv_desktop", {m_strShared, m_strSystem, "1500"});
    for (const char* sz : {svcenvtest::kOnline, svcenvtest::kObject, svcenvtest::kNamed, svcenvtest::kMarker}) {
      ::unsetenv(sz);
    }
    // Checked only after the variables are removed, since a failing ASSERT leaves at once and
    // would keep them set. It leaves just this lambda, not the whole test.
    ASSERT_TRUE(bStarted);
    ASSERT_TRUE(a_peer.WriteLine("go"));
    std::string strLine;
    do strLine = a_peer.ReadLine();
    while (!strLine.empty() && strLine != "done");
    EXPECT_EQ(strLine, "done");
  };
  // The service a start started, ended by its pid.
  const auto EndService = [&] {
    // The driver may say "done" before the service has written its marker. Waiting for the line
    // end also makes sure that the pid is complete: a half-written "12" of "1234" would name
    // another process.
    for (const auto time = Clock::now();
         ostest::ReadFile(strMarker).find('\n') == std::string::npos && MsSince(time) < 10000;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const pid_t pid = pid_t(std::strtol(ostest::ReadFile(strMarker).c_str(), nullptr, 10));
    // Guards the kill below: pid 0 would signal this test's own process group.
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    for (const auto time = Clock::now(); ::kill(pid, 0) == 0 && MsSince(time) < 5000;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The marker's presence is what tells whether a service was started, so none may be left for
    // the next round.
    std::filesystem::remove(strMarker);
  };
  // The first round has a target with text and mode 0600, to show that it is left unchanged. The
  // second has a link to nothing, to show that no file is created through it.
  for (const char* szTarget : {"root only\n", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(szTarget != nullptr ? "target" : "no target");
    // Removes the link itself and not what it points to; a path that is absent is no error.
    std::filesystem::remove(strLock);
    std::filesystem::remove(strTarget);
    if (szTarget != nullptr) {
      ostest::WriteFile(strTarget, szTarget);
      ASSERT_EQ(::chmod(strTarget.c_str(), 0600), 0);
    }
    ASSERT_EQ(::symlink(strTarget.c_str(), strLock.c_str()), 0);
    ostest::PeerProcess peer;
    Start(peer);
    const bool bServiceStarted = std::filesystem::exists(strMarker);
    // Ends a service that should not have been started before the check reports it, so that a
    // failing round leaves no process behind.
    if (bServiceStarted) EndService();
    EXPECT_EQ(ostest::ExitCodeOf(peer.End()), 0);
    EXPECT_FALSE(bServiceStarted);
    struct stat st {};
    // lstat looks at the link and not at its target, so this also notices a link that was replaced
    // by a regular file.
    ASSERT_EQ(::lstat(strLock.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    if (szTarget == nullptr) {
      EXPECT_NE(::lstat(strTarget.c_str(), &st), 0);
    } else {
      EXPECT_EQ(ostest::ReadFile(strTarget), szTarget);
      ASSERT_EQ(::lstat(strTarget.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
  }
  // Under umask 077 a plain create with 0664 would give 0600, and under umask 0 a create with 0666
  // would stay 0666. Only a mode set apart from the umask gives 0664 in all three rounds. The
  // trace prints the umask in decimal, so 077 appears as 63.
  for (const mode_t modeUmask : {mode_t(0), mode_t(002), mode_t(077)}) {
    SCOPED_TRACE("umask " + std::to_string(modeUmask));
    std::filesystem::remove(strLock);
    // The driver inherits the umask when it is started, so it is set just around the start and
    // then put back for the files this test makes itself.
    const mode_t modeOld = ::umask(modeUmask);
    ostest::PeerProcess peer;
    Start(peer);
    ::umask(modeOld);
    EndService();
    EXPECT_EQ(ostest::ExitCodeOf(peer.End()), 0);
    struct stat st {};
    ASSERT_EQ(::lstat(strLock.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0664u);
  }
}

// ---------------------------------------------------------------- WIA wait

TEST_F(VmsTest, WiaWaitCountsRealTime) {
  const std::string strWia = m_dir.Path() + "/wia";
  const std::string strStale = strWia + "/log.1";
  // A session folder with its lock file and "notcomplete" but without "online": it never becomes
  // ready during this test.
  std::filesystem::create_directories(strStale);
  ostest::WriteFile(strStale + "/log.lock", "");
  ostest::WriteFile(strStale + "/notcomplete", "");
  const std::string strPattern = strWia + "/log.*";

  auto time = Clock::now();
  // With no time to spend, the wait must give up at once, and it logs the elapsed time against the
  // budget as "0 >= 0".
  EXPECT_FALSE(cosusbvms::WaitForWiaFolders(strPattern.c_str(), 0));
  EXPECT_LT(MsSince(time), 200);
  EXPECT_TRUE(m_log.Has("timed out without finding WIA...0 >= 0"));

  // A session that never completes: the wait ends with its budget.
  time = Clock::now();
  EXPECT_FALSE(cosusbvms::WaitForWiaFolders(strPattern.c_str(), 700));
  const int64_t i64Ms = MsSince(time);
  // The lower bound lies a little under the 700 ms budget to allow for rounding; the upper one
  // leaves room for a slow machine.
  EXPECT_GE(i64Ms, 650);
  EXPECT_LT(i64Ms, 2000);

  // Beside it, one that is online.
  const std::string strOnline = strWia + "/log.2";
  std::filesystem::create_directories(strOnline);
  ostest::WriteFile(strOnline + "/log.lock", "");
  ostest::WriteFile(strOnline + "/online", "");
  time = Clock::now();
  // One online session is enough although log.1 is still incomplete, and the wait returns early
  // instead of using up its 5000 ms.
  EXPECT_TRUE(cosusbvms::WaitForWiaFolders(strPattern.c_str(), 5000));
  EXPECT_LT(MsSince(time), 2000);
}

TEST_F(VmsTest, SessionFlagIsOff) { EXPECT_EQ(OsUsbFileFlagSessionAware(), 1); }

}  // namespace
