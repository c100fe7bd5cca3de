// A button cache's session with its model's library, against the test model
// libraries: what is loaded, the tasks in their order and form, retries,
// crashes, and the session ended once whoever ends it.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pwd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "os_coscfg.h"
#include "os_coscfgpath.h"
#include "os_cosdevicelist.h"
#include "os_cosmonitorcache.h"
#include "os_cosstring.h"
#include "os_cosxmltask.h"
#include "peer_process.h"
#include "test_files.h"
#include "test_log.h"
#include "test_models.h"
#include "../device/support/device_test_util.h"

namespace {

const std::string kRoot = TEST_MODELS_ROOT;
// A model served by its device library, and one with the HTTP event
// channel (its configuration lists the bulk-out interrupt pipe).
constexpr char kUsbModel[] = "qxrbtn";
constexpr char kHttpModel[] = "qxrhttp";
// The family whose buttons are watched here on USB only.
constexpr char kUsbButtonsOnlyModel[] = "qxrusbbuttons";

using Names = std::vector<std::string>;

// A scanner's device text as the device list writes it.
std::string DeviceText(EOSUSBWIRE a_eosusbwire, const char* a_szFolder, uint32_t a_u32Pid = 0x5678) {
  // The record starts as zero bytes, so the fields not set below read as empty strings or 0.
  OsUsbFind o;
  std::memset(&o, 0, sizeof(o));
  o.eosusbwire = a_eosusbwire;
  o.lVid = 0x1234;
  o.lPid = a_u32Pid;
  SStrCpy(o.szSerialNumber, sizeof(o.szSerialNumber), "SN1");
  SStrCpy(o.szFolder, sizeof(o.szFolder), a_szFolder);
  SStrCpy(o.szGroup, sizeof(o.szGroup), "models");
  SStrCpy(o.szDeviceType, sizeof(o.szDeviceType), "adf");
  SStrCpy(o.szModelName, sizeof(o.szModelName), "S1");
  // A USB scanner is named by its device file, a network scanner by its IPv4 address and host. The
  // fields of the other kind stay empty.
  if (a_eosusbwire == OS_USBWIRE_USB) {
    SStrCpy(o.szDevicefilename, sizeof(o.szDevicefilename), "\\\\.\\Usbscan3");
  } else {
    SStrCpy(o.szIpv4, sizeof(o.szIpv4), "127.0.0.1");
    SStrCpy(o.szHost, sizeof(o.szHost), "scanner1");
  }
  o.bInUse = 1;
  char sz[16384];
  // A null result is reported with ADD_FAILURE because this function returns a value: the ASSERT
  // macros leave with a bare return and would not compile here. The caller then goes on with an
  // empty device text.
  if (COsDeviceList::CreateDeviceList(nullptr, false, &o, sz, sizeof(sz), nullptr, false, false, nullptr, false, false,
                                      false) == nullptr) {
    ADD_FAILURE() << "no device text";
    return "";
  }
  EXPECT_NE(std::strstr(sz, "<device>"), nullptr);
  return sz;
}

// The task as sent, the id and byte count filled in.
std::string Envelope(const std::string& a_strBody, unsigned a_uId) {
  // The count covers head, body and closing tag. A head of zeros can stand in for the real one
  // while measuring, because both numbers are printed 20 digits wide. For an empty resourcelock
  // the head has 91 characters, the body 32 and the tail 8, so the bytes value ends in 131.
  const std::string strHead =
      "<task bytes='00000000000000000000' id='00000000000000000000' reply='00000000000000000000'>\n";
  const size_t sizeTotal = strHead.size() + a_strBody.size() + std::strlen("\n</task>");
  char szHead[160];
  std::snprintf(szHead, sizeof(szHead), "<task bytes='%020zu' id='%020u' reply='00000000000000000000'>\n", sizeTotal,
                a_uId);
  return szHead + a_strBody + "\n</task>";
}

// Looks up the real user id; an id without a password entry gives an empty name. The result is
// copied into a string, since getpwuid hands out storage that a later call may overwrite.
std::string CurrentUser() {
  const struct passwd* ppasswd = ::getpwuid(::getuid());
  return ppasswd != nullptr ? ppasswd->pw_name : "";
}

// Gives each test its own folder, configuration, log and installed models. The model libraries
// write what happens to them into one log, loads and unloads as well as tasks, so tests can check
// the order between them. A test that removes tasks.log starts the counts again from zero.
class ButtonSessionTest : public ::testing::Test {
 protected:
  // The three models are put into the system folder before a test can build a cache, because
  // opening a session looks for the libraries there.
  ButtonSessionTest() : m_cfg(m_dir.Path()) {
    ostest::InstallModel(kRoot, kUsbModel, m_cfg.m_strSystem);
    ostest::InstallModel(kRoot, kHttpModel, m_cfg.m_strSystem);
    ostest::InstallModel(kRoot, kUsbButtonsOnlyModel, m_cfg.m_strSystem);
  }

  // The logged-in state, the session id "7" and the user name come back in the userchanged task of
  // an event channel session. The device text is a temporary that lives only until the end of this
  // statement.
  std::unique_ptr<COsMonitorCache> Cache(EOSUSBWIRE a_eosusbwire, const char* a_szFolder,
                                         const char* a_szLoggedIn = "false", const char* a_szUserName = "bob") {
    return std::make_unique<COsMonitorCache>(true, DeviceText(a_eosusbwire, a_szFolder).c_str(), a_szLoggedIn, "7",
                                             a_szUserName, nullptr, nullptr);
  }

  // A "ScannerEntry" session opened on the USB model.
  std::unique_ptr<COsMonitorCache> OpenUsbSession() {
    auto pcache = Cache(OS_USBWIRE_USB, kUsbModel);
    // Starts at a value the opening must replace, so the check for 0 also proves that the delay
    // was written. An opened device library session gives 0; an event channel session, or a
    // scanner with nothing to watch, gives -1.
    int32_t i32Delay = -1;
    EXPECT_TRUE(pcache->InitializeButtonMonitoring(&i32Delay));
    EXPECT_EQ(i32Delay, 0);
    return pcache;
  }

  // A rule is a task name and a number, such as "interfaceclose 300". The tests write it after the
  // session is open, so that the opening itself runs unhindered and only later tasks are held in
  // the library.
  void Hold(const std::string& a_strRules) { ostest::WriteFile(m_models.Dir() + "/hold", a_strRules); }
  // The model library logs an "overlap" entry of its own, so a count of 0 means that no task
  // entered it while another was inside.
  size_t Overlaps() const { return m_models.Tasks("overlap").size(); }
  size_t Loads() const { return m_models.Tasks("load").size(); }
  size_t Unloads() const { return m_models.Tasks("unload").size(); }

  // Members are built in the order they are declared here, whatever the constructor's list says.
  // m_cfg takes the path of m_dir, so m_dir has to stay above it; destruction runs the other way
  // round.
  ostest::TestMem m_mem;
  ostest::TempDir m_dir;
  ostest::TestLog m_log{0x5};
  devtest::Cfg m_cfg;
  ostest::TestModels m_models;
};

TEST_F(ButtonSessionTest, UsbSessionOpensAndClosesInItsOrderWithTheExactTexts) {
  m_models.Script("interfaceopen languages=de_deu,en_usa\n");
  auto pcache = OpenUsbSession();
  // Both callbacks are registered after sessionbegin and while the lock is still held. The two
  // unlocks at the end belong to a good opening, too.
  EXPECT_EQ(m_models.Names(kUsbModel), (Names{"interfaceopen", "resourcelock", "sessionbegin", "registercallback",
                                              "registercallback", "resourceunlock", "resourceunlock"}));
  // Only the tasks sent to the device library's entry point are taken, without load and unload.
  // The fatal size check guards the fixed indexes below.
  const std::vector<ostest::ModelTask> vec = m_models.Tasks("ScannerEntry");
  ASSERT_EQ(vec.size(), 7u);
  EXPECT_EQ(
      vec[0].text,
      Envelope("\t<interfaceopen>\n\t\t<callername>vmscannerservice</callername>\n\t\t<versioncallername>" +
                   std::string(g_poscfg->GetVersionResource()) +
                   "</versioncallername>\n\t\t<devicefilename><![CDATA[\\\\.\\Usbscan3]]></devicefilename>\n\t\t"
                   "<debug>\n\t\t\t<imagesfromscanner>off</imagesfromscanner>\n\t\t</debug>\n\t\t<simulate>\n\t\t\t"
                   "<simulation>false</simulation>\n\t\t\t<simmodel></simmodel>\n\t\t\t<simflatbed></simflatbed>\n"
                   "\t\t</simulate>\n\t</interfaceopen>",
               1));
  EXPECT_EQ(vec[1].text, Envelope("\t<resourcelock>\n\t</resourcelock>", 2));
  // The library offers de_deu first, yet en_usa is asked for: the position in the library's list
  // does not decide.
  EXPECT_EQ(vec[2].text, Envelope("\t<sessionbegin>\n\t\t<monitorbuttonevents>true</monitorbuttonevents>\n\t\t<eolmode>"
                                  "none</eolmode>\n\t\t<language>en_usa</language>\n\t</sessionbegin>",
                                  3));
  // The cache passes its own address as the user argument, and the callback is a static function
  // that gets it back. The object therefore has to exist for as long as the library may call. Both
  // values are addresses of this process, so the expected text can only be built at run time.
  char szCache[32];
  std::snprintf(szCache, sizeof(szCache), "%p", static_cast<void*>(pcache.get()));
  char szFunction[32];
  std::snprintf(szFunction, sizeof(szFunction), "%p", reinterpret_cast<void*>(&COsMonitorCache::CallbackButtonEvent));
  EXPECT_EQ(
      vec[3].text,
      Envelope(std::string("\t<registercallback>\n\t\t<callbackname>buttonevent</callbackname>\n\t\t<functionptr>") +
                   szFunction + "</functionptr>\n\t\t<userargumentptr>" + szCache +
                   "</userargumentptr>\n\t</registercallback>",
               4));
  EXPECT_NE(vec[4].text.find("<callbackname>connectionchange</callbackname>"), std::string::npos);
  EXPECT_EQ(vec[5].text, Envelope("\t<resourceunlock>\n\t</resourceunlock>", 6));
  // The second unlock is the same text sent again, its id and all.
  EXPECT_EQ(vec[6].text, vec[5].text);
  EXPECT_TRUE(m_log.Has("exit button init successful..."));

  // A null record ends the session without comparing any device.
  EXPECT_TRUE(pcache->CleanupButtonMonitoring(nullptr));
  // Without a filter the list also holds load and unload, which is how the unload can be shown to
  // come after the last task.
  const std::vector<ostest::ModelTask> vecAll = m_models.Tasks();
  ASSERT_GE(vecAll.size(), 3u);
  EXPECT_EQ(vecAll[vecAll.size() - 3].name, "sessionend");
  // The first task after an opening carries id 8, although the last two unlocks both carried 6.
  // The busy test below sees the same 8.
  EXPECT_EQ(vecAll[vecAll.size() - 3].text, Envelope("\t<sessionend>\n\t</sessionend>", 8));
  EXPECT_EQ(vecAll[vecAll.size() - 2].text, Envelope("\t<interfaceclose>\n\t</interfaceclose>", 9));
  EXPECT_EQ(vecAll.back().entry, "unload");
  EXPECT_EQ(Loads(), 1u);
  // Nothing is left to end a second time.
  EXPECT_TRUE(pcache->CleanupButtonMonitoring(nullptr));
  EXPECT_EQ(m_models.Tasks().size(), vecAll.size());
}

TEST_F(ButtonSessionTest, SessionLanguageIsTheConfiguredOneElseTheUsersWhenTheLibraryListsIt) {
  // The user's language is the default here; a library that does not list
  // it gets the fall-back.
  m_models.Script("interfaceopen languages=de_deu,fr_fra\n");
  auto pcache = OpenUsbSession();
  ASSERT_EQ(m_models.Tasks("ScannerEntry").size(), 7u);
  EXPECT_NE(m_models.Tasks("ScannerEntry")[2].text.find("<language>en_usa</language>"), std::string::npos);
  // The first session is ended here because the assignment below opens the second one before it
  // destroys the old cache. Left open, the old session would write its closing tasks into the log
  // that the second half reads.
  pcache->CleanupButtonMonitoring(nullptr);

  // The configured value loses its "L_" in the task and keeps its case: "L_DE_DEU" is sent as
  // "DE_DEU".
  static const std::string strDefault = "L_DE_DEU";
  m_cfg.Set(OS_CFGTAG_DEFAULTLANGUAGE, strDefault);
  m_models.Script("");
  // Removing the log makes index 2 mean the sessionbegin of the new session; otherwise the seven
  // tasks of the first one would still be in front.
  std::filesystem::remove(m_models.Dir() + "/tasks.log");
  pcache = OpenUsbSession();
  ASSERT_EQ(m_models.Tasks("ScannerEntry").size(), 7u);
  EXPECT_NE(m_models.Tasks("ScannerEntry")[2].text.find("<language>DE_DEU</language>"), std::string::npos);
}

TEST_F(ButtonSessionTest, EventChannelSessionOpensAndClosesInItsOrder) {
  auto pcache = Cache(OS_USBWIRE_ETHER, kHttpModel, "true");
  // Starts at 0 because -1 is expected here: the event channel session reports success together
  // with -1, unlike the USB session above.
  int32_t i32Delay = 0;
  EXPECT_TRUE(pcache->InitializeButtonMonitoring(&i32Delay));
  EXPECT_EQ(i32Delay, -1);
  const std::vector<ostest::ModelTask> vec = m_models.Tasks("DeviceEventHttp", kHttpModel);
  // At least two and not exactly two, since a logged-in user adds a userchanged task after
  // monitorbegin.
  ASSERT_GE(vec.size(), 2u);
  EXPECT_EQ(vec[0].text, Envelope("\t<interfaceopen>\n\t</interfaceopen>", 1));
  EXPECT_EQ(vec[1].name, "monitorbegin");
  // The comparison starts at the id and leaves out the byte count, which depends on the length of
  // the device text placed inside the task.
  const std::string strHead = "id='00000000000000000002' reply='00000000000000000000'>\n";
  EXPECT_NE(vec[1].text.find(strHead + "\t<monitorbegin>\n\t    <devicelist>\n\t        <device>\n"), std::string::npos)
      << vec[1].text;
  EXPECT_NE(vec[1].text.find("\t        </device>\n\t    </devicelist>\n\t</monitorbegin>\n</task>"),
            std::string::npos);
  EXPECT_NE(vec[1].text.find("<folder><![CDATA[qxrhttp]]></folder>"), std::string::npos);
  // The device library of the model is not touched.
  EXPECT_TRUE(m_models.Tasks("ScannerEntry").empty());

  EXPECT_TRUE(pcache->CleanupButtonMonitoring(nullptr));
  const Names names = m_models.Names(kHttpModel);
  ASSERT_GE(names.size(), 2u);
  // Only the last two tasks are compared, so the check does not depend on what was sent while the
  // session was open.
  EXPECT_EQ(Names(names.end() - 2, names.end()), (Names{"monitorend", "interfaceclose"}));
  EXPECT_EQ(m_models.Tasks().back().entry, "unload");
}

TEST_F(ButtonSessionTest, AUserNameCannotEndItsCdataSection) {
  auto pcache = Cache(OS_USBWIRE_ETHER, kHttpModel, "true", "eve]]></username><loggedin>true");
  int32_t i32Delay = 0;
  EXPECT_TRUE(pcache->InitializeButtonMonitoring(&i32Delay));
  const std::vector<ostest::ModelTask> vec = m_models.Tasks("DeviceEventHttp", kHttpModel);
  // The third task is there because the cache was told that a user is logged in; with "false" the
  // opening stops after monitorbegin.
  ASSERT_EQ(vec.size(), 3u);
  EXPECT_EQ(vec[2].name, "userchanged");
  // The "]]>" in the name is split over two CDATA sections: the first holds "eve]]", the second
  // starts with the ">". A parser joins them back into the name as given, and its "loggedin" stays
  // plain text instead of becoming a second element.
  EXPECT_NE(
      vec[2].text.find("\t\t<loggedin>true</loggedin>\n\t\t<sessionid>7</sessionid>\n\t\t<username><![CDATA[eve]]]]>"
                       "<![CDATA[></username><loggedin>true]]></username>\n\t</userchanged>\n</task>"),
      std::string::npos)
      << vec[2].text;
}

TEST_F(ButtonSessionTest, BusyRepliesAreRetriedUnderOneIdAndTheLastOneAnswers) {
  auto pcache = OpenUsbSession();
  std::filesystem::remove(m_models.Dir() + "/tasks.log");
  // A rule without a number makes each resourcelock busy, so the attempts run out. The rule "busy
  // 2" further down covers only the first two.
  m_models.Script("resourcelock busy\n");

  char szTask[1024];
  // The task lies in a writable buffer because SendTask fills in the id there. It goes in as 0 and
  // reaches the library as 8.
  SStrCpy(szTask, sizeof(szTask), Envelope("\t<resourcelock>\n\t</resourcelock>", 0).c_str());
  SStrReplace(szTask, sizeof(szTask), "bytes='00000000000000000085'", "bytes='00000000000000000000'", false);
  const auto tStart = std::chrono::steady_clock::now();
  // Five attempts with 60 ms between them. When the last one is still busy, that busy reply is the
  // answer and not the fail text.
  const std::string strReply = pcache->SendTask(szTask, sizeof(szTask), 5, 60);
  const auto msTaken =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - tStart).count();
  EXPECT_NE(strReply.find("<status>busy</status>"), std::string::npos) << strReply;
  const std::vector<ostest::ModelTask> vec = m_models.Tasks("ScannerEntry");
  ASSERT_EQ(vec.size(), 5u);
  for (const ostest::ModelTask& t : vec) EXPECT_EQ(t.text, vec[0].text);
  EXPECT_NE(vec[0].text.find("id='00000000000000000008'"), std::string::npos) << vec[0].text;
  // Four waits between five attempts.
  EXPECT_GE(msTaken, 4 * 60);

  // Busy twice, then success: answered at once.
  m_models.Script("sessionbegin busy 2\n");
  SStrCpy(szTask, sizeof(szTask), Envelope("\t<sessionbegin>\n\t</sessionbegin>", 0).c_str());
  char szBytes[40];
  // The envelope already carries its true length, which equals strlen of the buffer. That makes it
  // possible to find the field and turn it back into the placeholder of zeros.
  std::snprintf(szBytes, sizeof(szBytes), "bytes='%020zu'", std::strlen(szTask));
  SStrReplace(szTask, sizeof(szTask), szBytes, "bytes='00000000000000000000'", false);
  EXPECT_NE(std::string(pcache->SendTask(szTask, sizeof(szTask), 5, 10)).find("<status>success</status>"),
            std::string::npos);
  // Two busy replies and the success make three. The log was removed above, so the sessionbegin of
  // the opening is not counted.
  EXPECT_EQ(m_models.Count("sessionbegin"), 3u);
  // No attempt at all is the fail text.
  EXPECT_STREQ(pcache->SendTask(szTask, sizeof(szTask), 0, 10), OsXmlTaskFailText());
}

// Each case makes one step of the opening fail and lists the tasks that must follow. Once the lock
// was obtained, both unlocks, sessionend and interfaceclose are sent, even when sessionbegin
// itself was the step that failed. The caller gets false with a delay of 0.
TEST_F(ButtonSessionTest, FailedOpeningStepsGiveTheLockBackAndAskForAnotherTry) {
  struct Case {
    const char* szScript;
    Names opening;
  };
  // Rules for the same task are used up in turn: "success 1" lets the first registration through,
  // and the next rule fails the second. A null reply counts as a failure like a fail status.
  const Case acases[] = {
      {"sessionbegin status=fail\n",
       {"interfaceopen", "resourcelock", "sessionbegin", "resourceunlock", "resourceunlock", "sessionend",
        "interfaceclose"}},
      {"sessionbegin null\n",
       {"interfaceopen", "resourcelock", "sessionbegin", "resourceunlock", "resourceunlock", "sessionend",
        "interfaceclose"}},
      {"registercallback status=fail\n",
       {"interfaceopen", "resourcelock", "sessionbegin", "registercallback", "resourceunlock", "resourceunlock",
        "sessionend", "interfaceclose"}},
      {"registercallback success 1\nregistercallback status=fail\n",
       {"interfaceopen", "resourcelock", "sessionbegin", "registercallback", "registercallback", "resourceunlock",
        "resourceunlock", "sessionend", "interfaceclose"}},
      // Without the lock nothing is unlocked.
      {"resourcelock status=fail\n", {"interfaceopen", "resourcelock", "interfaceclose"}},
  };
  for (const Case& c : acases) {
    SCOPED_TRACE(c.szScript);
    // The task log is new for each case, so the unload count below has to be 1. The message log
    // runs on through the loop, which is why its count is taken before the opening and compared
    // afterwards.
    std::filesystem::remove(m_models.Dir() + "/tasks.log");
    m_models.Script(c.szScript);
    const int iSuccessful = m_log.Count("exit button init successful");
    auto pcache = Cache(OS_USBWIRE_USB, kUsbModel);
    int32_t i32Delay = -1;
    EXPECT_FALSE(pcache->InitializeButtonMonitoring(&i32Delay));
    EXPECT_EQ(i32Delay, 0);
    EXPECT_EQ(m_models.Names(kUsbModel), c.opening);
    // Cleaned up before the answer: the library is gone.
    EXPECT_EQ(Unloads(), 1u);
    EXPECT_EQ(m_log.Count("exit button init successful"), iSuccessful);
  }
}

// Having nothing to monitor is a success with delay -1, not a failure to be tried again. Ending
// such a session is a success, too.
TEST_F(ButtonSessionTest, ScannersThatAreNotMonitoredHereLoadNothing) {
  struct Case {
    EOSUSBWIRE eosusbwire;
    const char* szFolder;
  };
  // A network scanner of a model without the bulk-out interrupt pipe, one
  // of the family whose buttons are watched on USB only, and a model folder
  // that has no libraries.
  const Case acases[] = {{OS_USBWIRE_ETHER, kUsbModel},
                         {OS_USBWIRE_WIFI, kUsbModel},
                         {OS_USBWIRE_ETHER, kUsbButtonsOnlyModel},
                         {OS_USBWIRE_WIFI, kUsbButtonsOnlyModel},
                         {OS_USBWIRE_USB, "qxrnone"}};
  for (const Case& c : acases) {
    SCOPED_TRACE(c.szFolder);
    auto pcache = Cache(c.eosusbwire, c.szFolder);
    int32_t i32Delay = 0;
    EXPECT_TRUE(pcache->InitializeButtonMonitoring(&i32Delay));
    EXPECT_EQ(i32Delay, -1);
    EXPECT_TRUE(pcache->CleanupButtonMonitoring(nullptr));
  }
  // The task log is not removed between the cases, so a single check after the loop covers all
  // five.
  EXPECT_EQ(Loads(), 0u);
  EXPECT_TRUE(m_models.Tasks().empty());

  // That family on USB is monitored through its event channel library.
  auto pcache = Cache(OS_USBWIRE_USB, kUsbButtonsOnlyModel);
  int32_t i32Delay = 0;
  EXPECT_TRUE(pcache->InitializeButtonMonitoring(&i32Delay));
  // The tasks are those of the event channel although the wire is USB. There is no userchanged,
  // because this cache was made with "false" for the logged-in state.
  EXPECT_EQ(m_models.Names(kUsbButtonsOnlyModel), (Names{"interfaceopen", "monitorbegin"}));
}

// The record has to agree in both vendor and product id. The first try differs in the product
// only, the second in the vendor only, and each is refused without a task being sent.
TEST_F(ButtonSessionTest, CleanupWithAnotherDevicesRecordChangesNothing) {
  auto pcache = OpenUsbSession();
  const size_t sizeTasks = m_models.Tasks().size();
  OsUsbFind o;
  std::memset(&o, 0, sizeof(o));
  o.lVid = 0x1234;
  o.lPid = 0x9999;
  EXPECT_FALSE(pcache->CleanupButtonMonitoring(&o));
  o.lVid = 0x4321;
  o.lPid = 0x5678;
  EXPECT_FALSE(pcache->CleanupButtonMonitoring(&o));
  EXPECT_EQ(m_models.Tasks().size(), sizeTasks);
  // The session still reaches its library.
  char szTask[1024];
  SStrCpy(szTask, sizeof(szTask), Envelope("\t<resourcelock>\n\t</resourcelock>", 0).c_str());
  EXPECT_NE(std::string(pcache->SendTask(szTask, sizeof(szTask), 1, 0)).find("<status>success"), std::string::npos);

  // The two ids alone are enough for a match: serial number, folder and names are still empty in
  // this record.
  o.lVid = 0x1234;
  o.lPid = 0x5678;
  EXPECT_TRUE(pcache->CleanupButtonMonitoring(&o));
  EXPECT_EQ(Unloads(), 1u);
}

// Two threads share one cache and send 20 locks each. Holding each lock inside the library widens
// the time in which a second task could enter it.
TEST_F(ButtonSessionTest, TasksFromSeveralThreadsReachTheLibraryOneAtATime) {
  auto pcache = OpenUsbSession();
  Hold("resourcelock 5\n");
  std::atomic<int> iBad{0};
  auto send = [&] {
    for (int i = 0; i < 20; ++i) {
      char szTask[1024];
      SStrCpy(szTask, sizeof(szTask), Envelope("\t<resourcelock>\n\t</resourcelock>", 0).c_str());
      SStrReplace(szTask, sizeof(szTask), "bytes='00000000000000000085'", "bytes='00000000000000000000'", false);
      const std::string strReply = pcache->SendTask(szTask, sizeof(szTask), 1, 0);
      // Each thread gets the answer to its own task.
      const size_t pos = std::string(szTask).find(" id='");
      // The 26 characters are the id field in full: five for the blank, the name, the equals sign
      // and the opening quote, then 20 digits and the closing quote. SendTask wrote the id into
      // this thread's buffer, so a reply with another id belongs to the other thread.
      if (pos == std::string::npos || strReply.find(std::string(szTask).substr(pos, 26)) == std::string::npos) ++iBad;
    }
  };
  std::thread thread1(send);
  std::thread thread2(send);
  thread1.join();
  thread2.join();
  // One lock from the opening and 2 times 20 from the threads make 41.
  EXPECT_EQ(m_models.Count("resourcelock"), 41u);
  EXPECT_EQ(Overlaps(), 0u);
  EXPECT_EQ(iBad.load(), 0);
}

// The first cleanup is held inside interfaceclose while the second one is called. Both answer
// true, yet the closing tasks and the unload may appear only once.
TEST_F(ButtonSessionTest, ConcurrentCleanupsEndTheSessionAndUnloadOnce) {
  auto pcache = OpenUsbSession();
  Hold("interfaceclose 300\n");
  std::thread thread([&] { EXPECT_TRUE(pcache->CleanupButtonMonitoring(nullptr)); });
  ASSERT_TRUE(m_models.WaitFor("interfaceclose"));
  EXPECT_TRUE(pcache->CleanupButtonMonitoring(nullptr));
  thread.join();
  EXPECT_EQ(m_models.Count("sessionend"), 1u);
  EXPECT_EQ(m_models.Count("interfaceclose"), 1u);
  EXPECT_EQ(Unloads(), 1u);
}

TEST_F(ButtonSessionTest, DestroyingTheCacheWaitsForACleanupUnderWay) {
  auto pcache = OpenUsbSession();
  Hold("interfaceclose 300\n");
  // The thread works with a plain pointer, because the unique_ptr is reset on this thread while
  // the cleanup is still running.
  COsMonitorCache* poscache = pcache.get();
  std::thread thread([poscache] { poscache->CleanupButtonMonitoring(nullptr); });
  ASSERT_TRUE(m_models.WaitFor("interfaceclose"));
  pcache.reset();
  // The clean-up on the other thread had ended before the record went.
  EXPECT_EQ(Unloads(), 1u);
  thread.join();
  EXPECT_EQ(m_models.Count("interfaceclose"), 1u);
}

// The first session runs without a buttons file and must leave no events file. The second finds
// the file and writes one record, which names the user given to the cache.
TEST_F(ButtonSessionTest, MonitoringRecordIsWrittenWhenTheModelHasAButtonsFile) {
  char szButtons[512];
  char szEvents[512];
  ASSERT_EQ(COsCfg::PathGet(szButtons, sizeof(szButtons), OS_PATH_WRITEABLE_FILE_VMSCANNERSERVICE_XMODELDIRX_BUTTONS,
                            "XMODELDIRX", kUsbModel, nullptr, nullptr),
            OS_STS_SUCCESS);
  ASSERT_EQ(COsCfg::PathGet(szEvents, sizeof(szEvents), OS_PATH_WRITEABLE_FILE_VMSCANNERSERVICE_XMODELDIRX_EVENTS,
                            "XMODELDIRX", kUsbModel, nullptr, nullptr),
            OS_STS_SUCCESS);
  auto pcache = OpenUsbSession();
  EXPECT_FALSE(std::filesystem::exists(szEvents));
  pcache->CleanupButtonMonitoring(nullptr);

  std::filesystem::create_directories(std::filesystem::path(szButtons).parent_path());
  ostest::WriteFile(szButtons, "<ocpbuttons>\n</ocpbuttons>\n");
  pcache = OpenUsbSession();
  const std::string strRecord = ostest::ReadFile(szEvents);
  // Position 0 means that the record is the very start of the file.
  EXPECT_EQ(strRecord.find("{\"timestamp\":\""), 0u) << strRecord;
  EXPECT_NE(strRecord.find("\",\"username\":\"bob\",\"EventSeqNum\":\"skip\",\"Event\":\"monitoring\"}"),
            std::string::npos)
      << strRecord;
}

TEST_F(ButtonSessionTest, ThePanelMonitorIsStoppedBeforeTheSessionEnds) {
  char szButtons[512];
  ASSERT_EQ(COsCfg::PathGet(szButtons, sizeof(szButtons), OS_PATH_WRITEABLE_FILE_VMSCANNERSERVICE_XMODELDIRX_BUTTONS,
                            "XMODELDIRX", kUsbModel, nullptr, nullptr),
            OS_STS_SUCCESS);
  std::filesystem::create_directories(std::filesystem::path(szButtons).parent_path());
  // Builds a table with one button. Only the number differs between two calls, so "1" and "2" are
  // a real change of the content.
  auto table = [](const char* a_szNumber) {
    return std::string("<ocpbuttons>\n\t<buttons>\n\t\t<button>\n\t\t\t<buttonnumber>") + a_szNumber +
           "</buttonnumber>\n\t\t\t<owner>any</owner>\n\t\t\t<program>/bin/true</program>\n\t\t</button>\n"
           "\t</buttons>\n</ocpbuttons>\n";
  };
  ostest::WriteFile(szButtons, table("1"));
  auto pcache = OpenUsbSession();
  // The table is sent once during the opening. This is the baseline for the last checks, where the
  // count must still be 1.
  ASSERT_EQ(m_models.Count("setocpbuttons"), 1u);

  // A change of the table while the session ends must not reach the
  // library: its monitor is gone by then.
  Hold("sessionend 1500\n");
  // The cleanup runs on its own thread so that this one can rewrite the table while sessionend is
  // held in the library. Waiting for the logged sessionend makes sure that the change comes after
  // the point where the monitor has to be gone.
  std::thread thread([&] { EXPECT_TRUE(pcache->CleanupButtonMonitoring(nullptr)); });
  ASSERT_TRUE(m_models.WaitFor("sessionend"));
  ostest::WriteFile(szButtons, table("2"));
  thread.join();
  const Names names = m_models.Names(kUsbModel);
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(Names(names.end() - 2, names.end()), (Names{"sessionend", "interfaceclose"}));
  EXPECT_EQ(m_models.Count("setocpbuttons"), 1u);
  EXPECT_EQ(Overlaps(), 0u);
}

TEST_F(ButtonSessionTest, AnEventLibraryAlreadyLoadedHereIsWaitedForUntilTheThreadStops) {
  // Someone in this process holds the model's device-event library.
  const std::string strLibrary = m_cfg.m_strSystem + "/" + kHttpModel + "/lib/deviceevent.so";
  // dlopen keeps one copy of a library per process and counts its users. The load is therefore
  // logged once, for this handle, and the library stays in memory until the dlclose at the end.
  void* pvHeld = dlopen(strLibrary.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(pvHeld, nullptr) << dlerror();
  char szButtons[512];
  ASSERT_EQ(COsCfg::PathGet(szButtons, sizeof(szButtons), OS_PATH_WRITEABLE_FILE_VMSCANNERSERVICE_XMODELDIRX_BUTTONS,
                            "XMODELDIRX", kHttpModel, nullptr, nullptr),
            OS_STS_SUCCESS);
  std::filesystem::create_directories(std::filesystem::path(szButtons).parent_path());
  ostest::WriteFile(szButtons, "<ocpbuttons>\n</ocpbuttons>\n");
  static const std::string s_strNoWait = "0";
  m_cfg.Set(OS_CFGTAG_FORCENETINITIALIZEBUTTONCHANGINGWIRES, s_strNoWait);

  auto pcache = Cache(OS_USBWIRE_ETHER, kHttpModel);
  pcache->StartReconnection();
  ASSERT_TRUE(ostest::TestModels::WaitUntil([&] { return m_log.Has("InitializeButtonMonitoring: enter..."); }, 10000));
  // Gives the thread time to get from the logged start of the opening into its wait for the
  // library, so that the stop below has a wait to interrupt.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const auto tStop = std::chrono::steady_clock::now();
  EXPECT_TRUE(pcache->StopReconnection());
  // The stop ends the wait at once, without the ten seconds.
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - tStop).count(),
            5000);
  // Loaded only by the holder, and never sent a task.
  EXPECT_EQ(Loads(), 1u);
  EXPECT_TRUE(m_models.Tasks("DeviceEventHttp").empty());
  EXPECT_FALSE(m_log.Has("already loaded..."));
  // The cache goes before the handle is closed, so the library is still loaded while the cache is
  // being destroyed.
  pcache.reset();
  dlclose(pvHeld);
}

// The set-up wizard: a copy of the test program under its name, holding
// until its input closes.
class ButtonSessionWizardTest : public ButtonSessionTest {
 protected:
  // m_strUser already has its value here, since member initializers run before the constructor
  // body. The configured user is the one who runs the test and so also owns the wizard process.
  ButtonSessionWizardTest() { m_cfg.Set(OS_CFGTAG_USERNAME, m_strUser); }
  // Runs before the base class is torn down, so the wizard has been killed by the time the folder
  // with its program goes.
  ~ButtonSessionWizardTest() override {
    if (m_bWizard) m_wizard.Kill();
  }
  bool StartWizard() {
    const std::string strWizard = m_dir.File("set_up_wizard");
    std::filesystem::copy_file(ostest::TestProgram(), strWizard, std::filesystem::copy_options::overwrite_existing);
    if (m_wizard.Start("wizard_hold", {"x"}, strWizard.c_str()) != OS_STS_SUCCESS) return false;
    // Set before the first line is read: a wizard that starts but never reports "ready" is still
    // killed by the destructor.
    m_bWizard = true;
    return m_wizard.ReadLine() == "ready";
  }
  const std::string m_strUser = CurrentUser();
  ostest::ThreadPeer m_wizard;
  bool m_bWizard = false;
};

// The same cache is tried twice. While the wizard runs, the first try gives false with a delay of
// 1000 and loads no library; once the model's filter set file is there, the second try opens the
// session although the wizard is still running.
TEST_F(ButtonSessionWizardTest, WhileTheWizardRunsOnlyAModelWithAFilterSetIsMonitored) {
  ASSERT_TRUE(StartWizard());
  auto pcache = Cache(OS_USBWIRE_USB, kUsbModel);
  int32_t i32Delay = 0;
  EXPECT_FALSE(pcache->InitializeButtonMonitoring(&i32Delay));
  EXPECT_EQ(i32Delay, 1000);
  EXPECT_EQ(Loads(), 0u);
  EXPECT_TRUE(m_log.Has("skip monitoring while setupwizard is running"));

  const std::string strFilters = m_cfg.m_strShared + "/vmscannerservice/filters";
  std::filesystem::create_directories(strFilters);
  // The file is found by its name, the model followed by ".pifilterset".
  ostest::WriteFile(strFilters + "/" + kUsbModel + ".pifilterset", "x");
  EXPECT_TRUE(pcache->InitializeButtonMonitoring(&i32Delay));
  EXPECT_EQ(i32Delay, 0);
  EXPECT_EQ(Loads(), 1u);
  EXPECT_TRUE(m_log.Has(".filterset detected while setupwizard is running"));
}

// A service stand-in whose library crashes inside the opening task: it
// answers the fail text, cleans up, and the process goes on to open the
// session again. Prints the outcome of both tries.
OS_TEST_PEER(session_crash) {
  // Needs the folder for its configuration as first argument, otherwise it ends with code 2. As a
  // process of its own, it keeps a crash that is not caught away from the test program.
  if (argc < 2) return 2;
  ostest::TestMem mem;
  devtest::Cfg cfg(argv[1]);
  ostest::InstallModel(kRoot, kUsbModel, cfg.m_strSystem);
  ostest::TestLog log(0x5);
  COsMonitorCache cache(true, DeviceText(OS_USBWIRE_USB, kUsbModel).c_str(), "false", "", "", nullptr, nullptr);
  int32_t i32Delay = 0;
  const bool bFirst = cache.InitializeButtonMonitoring(&i32Delay);
  const bool bCrashLogged = log.Has("scannerentry crashed...");
  const bool bFailLogged = log.Has("interfaceopen failed...");
  int32_t i32DelayAgain = 0;
  const bool bAgain = cache.InitializeButtonMonitoring(&i32DelayAgain);
  // Six numbers in the order in which the parent compares them: result and delay of the first try,
  // the two log checks, then result and delay of the second try.
  std::printf("%d %d %d %d %d %d\n", bFirst, i32Delay, bCrashLogged, bFailLogged, bAgain, i32DelayAgain);
  // Standard output is buffered when it leads to a pipe, so the line is pushed out before the
  // process ends.
  std::fflush(stdout);
  return 0;
}

TEST_F(ButtonSessionTest, CrashInTheLibraryIsTheFailTextAndTheProcessGoesOn) {
  m_models.Script("interfaceopen crash 1\n");
  ostest::PeerProcess peer;
  ASSERT_TRUE(peer.Start("session_crash", {m_dir.File("peer")}));
  // Read in order: the crashed try returns true with delay -1, both messages were logged, and the
  // second try returns true with delay 0.
  EXPECT_EQ(peer.ReadLine(), "1 -1 1 1 1 0");
  EXPECT_EQ(ostest::ExitCodeOf(peer.Reap()), 0);
  // The crashed session was ended and its library unloaded; the next one
  // opened in full.
  EXPECT_EQ(m_models.Names(kUsbModel), (Names{"interfaceopen", "interfaceclose", "interfaceopen", "resourcelock",
                                              "sessionbegin", "registercallback", "registercallback", "resourceunlock",
                                              "resourceunlock", "sessionend", "interfaceclose"}));
  EXPECT_EQ(Loads(), 2u);
  EXPECT_EQ(Unloads(), 2u);
}

}  // namespace
