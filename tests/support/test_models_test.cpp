// The test model libraries themselves: what the button tests rely on when
// they drive a scanner's model through them.
#include <dlfcn.h>
#include <sys/wait.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "os_cosdevicelist.h"
#include "os_cosmem.h"
#include "os_cosusbdeviceconfig.h"
#include "peer_process.h"
#include "test_files.h"
#include "test_log.h"
#include "test_models.h"

namespace {

using EntryFn = const char* (*)(const char*);

const std::string kRoot = TEST_MODELS_ROOT;

// Library("qxrbtn", "device") gives kRoot + "/qxrbtn/lib/device.so".
std::string Library(const std::string& a_strFolder, const char* a_szFlavour) {
  return kRoot + "/" + a_strFolder + "/lib/" + a_szFlavour + ".so";
}

// Only the id and the body vary; the bytes and reply figures stay the same whatever the body's
// length.
std::string Task(const std::string& a_strId, const std::string& a_strBody) {
  return "<task bytes='00000000000000000123' id='" + a_strId + "' reply='00000000000000000000'>\n" + a_strBody +
         "\n</task>";
}

// A library loaded for a scope.
class Loaded {
 public:
  // A failed dlopen and a missing symbol both leave entry null, so each test asserts on entry
  // before calling it.
  Loaded(const std::string& a_strPath, const char* a_szEntry) {
    m_pv = dlopen(a_strPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (m_pv != nullptr) entry = reinterpret_cast<EntryFn>(dlsym(m_pv, a_szEntry));
  }
  // The entry pointer must not be called once this has run, as the code behind it may be unmapped.
  ~Loaded() {
    if (m_pv != nullptr) dlclose(m_pv);
  }
  Loaded(const Loaded&) = delete;
  Loaded& operator=(const Loaded&) = delete;
  EntryFn entry = nullptr;

 private:
  void* m_pv = nullptr;
};

// What the registered callbacks were handed, from the library's thread.
struct Heard {
  // Guards texts and folders, which the library's thread fills while the test runs. count is
  // atomic so that the waiting lambdas can poll it without the lock.
  std::mutex mutex;
  std::vector<std::string> texts;
  std::vector<std::string> folders;
  std::atomic<size_t> count{0};
};
// The handlers are plain functions and cannot capture a test's state, so what they hear goes into
// a global.
Heard g_heard;

void OnButton(const char* a_szText, OsUsbFind* a_posusbfind) {
  std::lock_guard<std::mutex> lock(g_heard.mutex);
  g_heard.texts.emplace_back(a_szText);
  g_heard.folders.emplace_back(a_posusbfind ? a_posusbfind->szFolder : "<none>");
  // Raised last, so once a waiter sees the count and takes the mutex, the matching texts are there
  // too.
  g_heard.count++;
}
void OnConnection(const char* a_szText) {
  std::lock_guard<std::mutex> lock(g_heard.mutex);
  g_heard.texts.emplace_back(a_szText);
  g_heard.folders.emplace_back("<none>");
  g_heard.count++;
}

// Passes the function and its argument as "%p" text. That works because the library is loaded into
// this same process, where the addresses hold. The result must fit in 511 characters; snprintf
// would cut a longer one and lose its closing tags.
std::string Register(const char* a_szName, const void* a_pvFunction, const void* a_pvArgument) {
  char sz[512];
  std::snprintf(sz, sizeof(sz),
                "\t<registercallback>\n\t\t<callbackname>%s</callbackname>\n\t\t<functionptr>%p</functionptr>\n\t\t<"
                "userargumentptr>%p</userargumentptr>\n\t</registercallback>",
                a_szName, a_pvFunction, a_pvArgument);
  return Task("00000000000000000007", sz);
}

class TestModelsTest : public ::testing::Test {
 protected:
  // g_heard outlives each test, so what an earlier test heard has to be cleared before the next
  // one counts.
  void SetUp() override {
    std::lock_guard<std::mutex> lock(g_heard.mutex);
    g_heard.texts.clear();
    g_heard.folders.clear();
    g_heard.count = 0;
  }
  // Built before the test's body and destroyed after it, so a library loaded in the body finds the
  // control folder from its load until its unload.
  ostest::TestModels m_models;
};

TEST_F(TestModelsTest, RepliesEchoTheIdAndTheLogKeepsEveryTaskWhole) {
  Loaded lib(Library("qxrbtn", "device"), "ScannerEntry");
  ASSERT_NE(lib.entry, nullptr);
  const std::string strOpen = Task("00000000000000000042", "\t<interfaceopen>\n\t</interfaceopen>");
  const std::string strReply = lib.entry(strOpen.c_str());
  EXPECT_NE(strReply.find("id='00000000000000000042'"), std::string::npos) << strReply;
  EXPECT_NE(strReply.find("<status>success</status>"), std::string::npos) << strReply;
  // The reply's byte count is its own length.
  EXPECT_EQ(std::stoul(strReply.substr(strReply.find("bytes='") + 7, 20)), strReply.size()) << strReply;
  // A text holding the record separator and line feeds stays one record.
  const std::string strOdd = Task("00000000000000000043", "\t<sessionend>\n@@@ x y z 3\n\t</sessionend>");
  lib.entry(strOdd.c_str());

  // Tasks steps over each text by the size in its header, so the "@@@ x y z 3" inside the second
  // text is not taken for a header.
  const std::vector<ostest::ModelTask> vec = m_models.Tasks("ScannerEntry");
  ASSERT_EQ(vec.size(), 2u);
  EXPECT_EQ(vec[0].model, "qxrbtn");
  EXPECT_EQ(vec[0].name, "interfaceopen");
  EXPECT_EQ(vec[0].text, strOpen);
  EXPECT_EQ(vec[1].name, "sessionend");
  EXPECT_EQ(vec[1].text, strOdd);
}

TEST_F(TestModelsTest, ScriptedAnswersPerTask) {
  m_models.Script(
      "sessionbegin busy 2\n"
      "resourcelock busy\n"
      "qxrbtn/monitorend null\n"
      "other/interfaceclose null\n"
      "userchanged status=notowner\n"
      "interfaceopen languages=en_usa,fr_fra\n");
  Loaded lib(Library("qxrbtn", "device"), "ScannerEntry");
  ASSERT_NE(lib.entry, nullptr);
  // Sends an empty task of the given name and cuts the word out of the reply's status element;
  // "NULL" stands for an entry that answered a null pointer.
  auto status = [&](const char* a_szTask) -> std::string {
    const std::string str = Task("00000000000000000001", std::string("\t<") + a_szTask + ">\n\t</" + a_szTask + ">");
    const char* psz = lib.entry(str.c_str());
    if (psz == nullptr) return "NULL";
    const std::string strReply = psz;
    const size_t pos = strReply.find("<status>");
    // "<status>" is 8 characters long, so "<status>busy</status>" yields the 4 characters from pos
    // + 8.
    return strReply.substr(pos + 8, strReply.find("</status>") - pos - 8);
  };
  EXPECT_EQ(status("sessionbegin"), "busy");
  EXPECT_EQ(status("sessionbegin"), "busy");
  // The two counted uses are spent and no other rule matches sessionbegin, so the default answers.
  EXPECT_EQ(status("sessionbegin"), "success");
  // This rule has no count, so repeated calls do not wear it out.
  for (int ii = 0; ii < 6; ++ii) EXPECT_EQ(status("resourcelock"), "busy");
  EXPECT_EQ(status("monitorend"), "NULL");
  EXPECT_EQ(status("interfaceclose"), "success");  // the rule names another model
  EXPECT_EQ(status("userchanged"), "notowner");
  EXPECT_EQ(status("registercallback"), "success");

  const std::string strOpen = Task("00000000000000000002", "\t<interfaceopen>\n\t</interfaceopen>");
  const std::string strReply = lib.entry(strOpen.c_str());
  EXPECT_NE(strReply.find("<value>en_usa</value>"), std::string::npos) << strReply;
  EXPECT_NE(strReply.find("<value>fr_fra</value>"), std::string::npos) << strReply;

  // A new script starts its counts again.
  m_models.Script("sessionbegin busy 1\n");
  EXPECT_EQ(status("sessionbegin"), "busy");
  EXPECT_EQ(status("sessionbegin"), "success");
}

// Callers on several threads at once each get the answer their script
// gives.
TEST_F(TestModelsTest, ConcurrentCallsReadTheScriptEachForItself) {
  std::string strScript;
  // These 40 rules name models that are not loaded. A call has to pass over all of them before it
  // reaches its own rule, which makes each reading of the script longer and overlapping readings
  // likelier.
  for (int ii = 0; ii < 40; ++ii) strScript += "other" + std::to_string(ii) + "/sessionbegin busy\n";
  m_models.Script(strScript + "sessionbegin status=notowner\nuserchanged status=waking\n");
  Loaded lib(Library("qxrbtn", "device"), "ScannerEntry");
  ASSERT_NE(lib.entry, nullptr);
  std::atomic<int> iWrong{0};
  std::vector<std::thread> vecthread;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the threads run. The rest is
    // captured by reference and outlives the threads, which are joined below.
    vecthread.emplace_back([&, t] {
      // Threads 1 and 3 send sessionbegin, 0 and 2 userchanged. Their expected words differ, so a
      // reply that belongs to another thread's call is counted as wrong.
      const char* szTask = t % 2 ? "sessionbegin" : "userchanged";
      const std::string str = Task("00000000000000000001", std::string("\t<") + szTask + ">\n\t</" + szTask + ">");
      const char* szWant = t % 2 ? "<status>notowner</status>" : "<status>waking</status>";
      for (int ii = 0; ii < 300; ++ii) {
        const char* psz = lib.entry(str.c_str());
        // The reply is searched where it lies, without a copy, so it has to stay intact while the
        // other threads call the same entry.
        if (psz == nullptr || std::strstr(psz, szWant) == nullptr) iWrong++;
      }
    });
  }
  for (std::thread& thread : vecthread) thread.join();
  EXPECT_EQ(iWrong.load(), 0);
}

// A counted rule holds for exactly that many tasks, however many callers
// race for its last uses.
TEST_F(TestModelsTest, CountedRuleHoldsExactlyThatManyTimesUnderRacingCallers) {
  Loaded lib(Library("qxrbtn", "device"), "ScannerEntry");
  ASSERT_NE(lib.entry, nullptr);
  const std::string str = Task("00000000000000000001", "\t<sessionbegin>\n\t</sessionbegin>");
  for (int iRound = 0; iRound < 10; ++iRound) {
    // Replaced only after the previous round's threads were joined, so no call can use up a count
    // of the next round.
    m_models.Script("sessionbegin busy 20\n");
    std::atomic<int> iBusy{0};
    std::vector<std::thread> vecthread;
    // 8 threads with 6 calls each make 48 calls for 20 uses, so the rule runs out while the
    // threads are still calling, and 28 calls must get another answer.
    for (int t = 0; t < 8; ++t) {
      vecthread.emplace_back([&] {
        for (int ii = 0; ii < 6; ++ii) {
          const char* psz = lib.entry(str.c_str());
          if (psz != nullptr && std::strstr(psz, "<status>busy</status>") != nullptr) iBusy++;
        }
      });
    }
    for (std::thread& thread : vecthread) thread.join();
    EXPECT_EQ(iBusy.load(), 20) << "round " << iRound;
  }
}

// The crash is a real one: a peer loads the library and dies of it.
OS_TEST_PEER(testmodel_crash) {
  // argv[1] is the library's path, the one argument the test passes. Exit codes 3 and 4 tell a
  // failed load from a missing entry.
  void* pv = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (pv == nullptr) return 3;
  EntryFn entry = reinterpret_cast<EntryFn>(dlsym(pv, "DeviceEventHttp"));
  if (entry == nullptr) return 4;
  entry(
      "<task bytes='00000000000000000000' id='00000000000000000009' reply='00000000000000000000'>\n"
      "\t<monitorbegin>\n\t</monitorbegin>\n</task>");
  // Reached only when the entry returns, so an exit code of 0 means that no crash took place.
  return 0;
}

TEST_F(TestModelsTest, CrashIsARealFaultInAnotherProcessToo) {
  // Written before the peer starts; the peer finds the script through the control folder's
  // variable in its inherited environment.
  m_models.Script("monitorbegin crash\n");
  ostest::PeerProcess peer;
  ASSERT_TRUE(peer.Start("testmodel_crash", {Library("qxrhttp", "deviceevent")}));
  const int iStatus = peer.Reap();
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's runtime reports the fault and ends the peer its own way.
  EXPECT_FALSE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0) << iStatus;
#else
  // The raw wait status is checked, as a peer that exited with 3 or 4 must not pass for one that a
  // signal killed.
  ASSERT_TRUE(WIFSIGNALED(iStatus)) << iStatus;
  EXPECT_EQ(WTERMSIG(iStatus), SIGSEGV);
#endif
  // The task was logged before the fault, by the peer, in the test's folder.
  const std::vector<ostest::ModelTask> vec = m_models.Tasks("DeviceEventHttp");
  ASSERT_EQ(vec.size(), 1u);
  EXPECT_EQ(vec[0].model, "qxrhttp");
  EXPECT_EQ(vec[0].name, "monitorbegin");
}

TEST_F(TestModelsTest, FiresTheRegisteredCallbacksFromItsOwnThread) {
  Loaded lib(Library("qxrbtn", "device"), "ScannerEntry");
  ASSERT_NE(lib.entry, nullptr);
  // Only the two addresses matter: each is a registration's userargumentptr and tells the caches
  // apart. The values are not read.
  int aiCache[2];
  lib.entry(Register("buttonevent", reinterpret_cast<void*>(&OnButton), &aiCache[0]).c_str());
  lib.entry(Register("buttonevent", reinterpret_cast<void*>(&OnButton), &aiCache[1]).c_str());
  lib.entry(Register("connectionchange", reinterpret_cast<void*>(&OnConnection), &aiCache[1]).c_str());
  // Registering again replaces: still one callback per cache.
  lib.entry(Register("buttonevent", reinterpret_cast<void*>(&OnButton), &aiCache[0]).c_str());
  const std::vector<std::string> vecReg = m_models.Registrations();
  // Counts the registrations in the log, not those in force: cache 0, cache 1 and cache 0 again.
  // The connectionchange one is left out.
  ASSERT_EQ(vecReg.size(), 3u);

  m_models.PressButton("*", "*", 3);
  // Both button callbacks must have fired before the next commands are written, so the first two
  // entries heard belong to this press.
  ASSERT_TRUE(ostest::TestModels::WaitUntil([] { return g_heard.count >= 2; }, 5000))
      << ostest::ReadFile(m_models.Dir() + "/tasks.log");
  // vecReg[1] is the text of the second cache's address, so this press reaches one callback. The
  // last argument gives it a device record, whose folder is checked below.
  m_models.PressButton("qxrbtn", vecReg[1], 7, "qxrbtn");
  m_models.PressButton("otherfolder", "*", 9);  // another model's command
  m_models.ConnectionChange("qxrbtn", "#1", false);
  m_models.ConnectionChange("qxrbtn", "*", true);
  ASSERT_TRUE(ostest::TestModels::WaitUntil([] { return g_heard.count >= 5; }, 5000));
  // The handlers' count and the library's log are filled separately; this checks that both firings
  // were logged as well. The registration itself is logged as registercallback and does not count
  // here.
  ASSERT_TRUE(m_models.WaitFor("connectionchange", 2));

  // Declared after lib, so the mutex is released before the library is closed and no callback is
  // left blocked on it during the unload.
  std::lock_guard<std::mutex> lock(g_heard.mutex);
  // Two for button 3, one for button 7, none for button 9 and one for each connection change make
  // 5. A second callback left over from registering cache 0 twice would add to that.
  ASSERT_EQ(g_heard.texts.size(), 5u);
  char szArg[2][32];
  // The same "%p" format that Register used, so the texts can be compared as they stand.
  std::snprintf(szArg[0], sizeof(szArg[0]), "%p", static_cast<void*>(&aiCache[0]));
  std::snprintf(szArg[1], sizeof(szArg[1]), "%p", static_cast<void*>(&aiCache[1]));
  // The callbacks are expected in the order of registration, so cache 0 has to keep its first
  // place although it was registered again last.
  for (int ii = 0; ii < 2; ++ii) {
    EXPECT_NE(g_heard.texts[ii].find("<callbackname>buttonevent</callbackname>"), std::string::npos);
    EXPECT_NE(g_heard.texts[ii].find("<buttonnumber>3</buttonnumber>"), std::string::npos);
    // The "<" after the address makes the whole value match, not just its beginning.
    EXPECT_NE(g_heard.texts[ii].find(std::string("<userargumentptr>") + szArg[ii] + "<"), std::string::npos)
        << g_heard.texts[ii];
    EXPECT_EQ(g_heard.folders[ii], "<none>");
  }
  EXPECT_NE(g_heard.texts[2].find("<buttonnumber>7</buttonnumber>"), std::string::npos);
  EXPECT_NE(g_heard.texts[2].find(std::string("<userargumentptr>") + szArg[1] + "<"), std::string::npos);
  EXPECT_EQ(g_heard.folders[2], "qxrbtn");
  EXPECT_NE(g_heard.texts[3].find("<callbackname>connectionchange</callbackname>"), std::string::npos);
  EXPECT_NE(g_heard.texts[3].find("<deviceonline>false</deviceonline>"), std::string::npos);
  EXPECT_NE(g_heard.texts[4].find("<deviceonline>true</deviceonline>"), std::string::npos);
}

TEST_F(TestModelsTest, UnloadingStopsTheThread) {
  {
    // The inner scope closes the library before the checks that follow it.
    Loaded lib(Library("qxrbtn", "device"), "ScannerEntry");
    ASSERT_NE(lib.entry, nullptr);
    lib.entry(Register("buttonevent", reinterpret_cast<void*>(&OnButton), &g_heard).c_str());
  }
  // Gone from the process, its thread with it: a command now reaches no one
  // (and a thread left in unmapped code would take the program down).
  EXPECT_EQ(m_models.Count("unload"), 1u);
  m_models.PressButton("*", "*", 1);
  // Nothing happening cannot be waited for, so a fixed pause gives a surviving thread time to pick
  // up the command.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(g_heard.count.load(), 0u);
  EXPECT_EQ(m_models.Count("buttonevent"), 0u);
}

// A held task seen by a second call is logged as an overlap, and the task
// lists and counts still hold each task once.
TEST_F(TestModelsTest, OverlapsAreToldApartFromTasks) {
  // Has to be there before the first call, which is the one to be held.
  ostest::WriteFile(m_models.Dir() + "/hold", "sessionbegin 300\n");
  Loaded lib(Library("qxrbtn", "device"), "ScannerEntry");
  ASSERT_NE(lib.entry, nullptr);
  const std::string str = Task("00000000000000000001", "\t<sessionbegin>\n\t</sessionbegin>");
  std::thread thread([&] { lib.entry(str.c_str()); });
  // Lets the thread's call enter first. The pause must end before the hold does, or the second
  // call would find the entry free and no overlap would be logged.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  lib.entry(str.c_str());
  thread.join();
  // The second call leaves two records, one as an overlap and one under its entry. Names and Count
  // pass over the overlap and so give 2, not 3.
  EXPECT_EQ(m_models.Tasks("overlap").size(), 1u);
  EXPECT_EQ(m_models.Names(), (std::vector<std::string>{"sessionbegin", "sessionbegin"}));
  EXPECT_EQ(m_models.Count("sessionbegin"), 2u);
}

TEST_F(TestModelsTest, DeviceConfigurationsAsAsked) {
  // Declared before the log, so the log is destroyed first and the memory manager after it.
  ostest::TestMem mem;
  ostest::TestLog log;
  // One row for each library: both flavours of a model must report the same configuration, with
  // the two flags set for qxrhttp and clear for qxrbtn.
  struct Case {
    const char* szFolder;
    const char* szFlavour;
    bool bBulkOutInterrupt;
    bool bService;
  } acase[] = {{"qxrbtn", "device", false, false},
               {"qxrbtn", "deviceevent", false, false},
               {"qxrhttp", "device", true, true},
               {"qxrhttp", "deviceevent", true, true}};
  for (const Case& c : acase) {
    // Names the row in a failure's message, since all rows share the same checks.
    SCOPED_TRACE(std::string(c.szFolder) + "/" + c.szFlavour);
    char* psz = OsUsbDeviceConfig(Library(c.szFolder, c.szFlavour).c_str(), false, nullptr);
    ASSERT_NE(psz, nullptr);
    // Copied so that the library's buffer can be freed at once, before the checks that print the
    // text.
    const std::string str = psz;
    OsMemFree(psz, __FILE__, __LINE__, OS_LOG_MEM, true);
    // Compares presence with the row's flag, so an unexpected BULKOUTINTERRUPT fails as much as a
    // missing one.
    EXPECT_EQ(str.find("BULKOUTINTERRUPT") != std::string::npos, c.bBulkOutInterrupt) << str;
    EXPECT_EQ(OsUsbDeviceDllUsesVmScannerService(Library(c.szFolder, c.szFlavour).c_str(), nullptr, nullptr, nullptr),
              c.bService);
  }
}

TEST_F(TestModelsTest, InstalledCopyNamesItsOwnModel) {
  // Declared before lib, so the library is closed before its folder is deleted.
  ostest::TempDir dirSystem;
  ostest::InstallModel(kRoot, "qxrbtn", dirSystem.Path(), "qxrtwin");
  Loaded lib(dirSystem.Path() + "/qxrtwin/lib/device.so", "DeviceEvent");
  ASSERT_NE(lib.entry, nullptr);
  lib.entry(Task("00000000000000000005", "\t<interfaceopen>\n\t</interfaceopen>").c_str());
  const std::vector<ostest::ModelTask> vec = m_models.Tasks("DeviceEvent");
  ASSERT_EQ(vec.size(), 1u);
  // The files are copies of qxrbtn's, so this name can only come from the folder the library was
  // loaded from.
  EXPECT_EQ(vec[0].model, "qxrtwin");
}

}  // namespace
