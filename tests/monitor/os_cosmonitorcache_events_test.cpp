// A button cache's events: the callbacks the model's library makes, the
// events record a press writes into the model's events file, the look-up of
// the pressed button, the device comparison and the user hand-over.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "os_cosjson.h"
#include "os_cosmonitorcache.h"
#include "os_costhread.h"
#include "os_cosusbvms.h"
#include "peer_process.h"
#include "support/monitor_test_util.h"
#include "test_files.h"
#include "test_log.h"
#include "test_models.h"
#include "test_process.h"
// The state record: a test sets the reconnection thread, the session flag
// and the library's entry point that a running session would have set.
#include "internal/monitor/cosmonitorcache_impl.h"
// The record builders, checked on their own.
#include "internal/monitor/cosmonitorcache_records.h"

namespace {

using montest::kModel;

// The folder, ids and serial number here agree with the record that Press hands over, so the cache
// and the pressed device are the same scanner. A change on one side needs the same change on the
// other.
const std::string kDevice =
    "<device>\r\n\t\t<folder><![CDATA[qxrmodel]]></folder>\r\n\t\t<usb>\r\n\t\t\t<vid>0x4a9</vid>\r\n\t\t\t<pid>0x1234"
    "</pid>\r\n\t\t\t<serialnumber><![CDATA[SN1]]></serialnumber>\r\n\t\t</usb>\r\n\t</device>\r\n";

// Button 1 mixes and doubles its separators on purpose: the owner text /home\alice\\scan.owner has
// to reach the record as /home/alice/scan.owner, and /opt//tools\scan as /opt/tools/scan. Button 2
// wraps its program in CDATA and writes its paper source in mixed case, which the record shows as
// FLATBED.
const std::string kButtons =
    "<ocpbuttons>\n"
    "\t<button>\n\t\t<buttonnumber>1</buttonnumber>\n\t\t<owner>/home\\alice\\\\scan.owner</owner>\n"
    "\t\t<program>/opt//tools\\scan</program>\n\t\t<papersource>adf</papersource>\n\t</button>\n"
    "\t<button>\n\t\t<buttonnumber>2</buttonnumber>\n\t\t<owner>any</owner>\n"
    "\t\t<program><![CDATA[/usr/bin/true]]></program>\n\t\t<papersource>Flatbed</papersource>\n\t</button>\n"
    "</ocpbuttons>\n";

// The peer process writes this text to the PCID file and the parent looks for it in the record the
// peer prints, so both sides have to share one constant.
constexpr char kPcid[] = "0f8fad5b-d9cb-469f-a165-70867728950e";

// The cache's one member is its state record (a standard-layout class).
COsMonitorCacheImpl* ImplOf(COsMonitorCache* a_pos) {
  // A pointer to a standard-layout object may be read as a pointer to its first member, and a size
  // of one pointer leaves no room for a second member or a virtual table. Adding either one stops
  // the build here instead of letting the cast below read the wrong memory.
  static_assert(std::is_standard_layout_v<COsMonitorCache> && sizeof(COsMonitorCache) == sizeof(void*));
  return *reinterpret_cast<COsMonitorCacheImpl**>(a_pos);
}

// The callbacks receive the cache's address as text, so the tests need the same %p form. A null
// pointer prints as "(nil)" with glibc, which one of the ignored-text cases depends on.
std::string Pointer(const void* a_pv) {
  char sz[32];
  std::snprintf(sz, sizeof(sz), "%p", a_pv);
  return sz;
}

// The button part goes in unescaped and without a check, so a caller can choose either element
// form of the number, a malformed number or nothing at all.
std::string ButtonText(const void* a_pvCache, const std::string& a_strButton,
                       const std::string& a_strName = "buttonevent") {
  return "<callback><callbackname>" + a_strName + "</callbackname><userargumentptr>" + Pointer(a_pvCache) +
         "</userargumentptr>" + a_strButton + "</callback>";
}

// The pointer is taken as text, unlike in ButtonText, so that a test can also pass a bare "0", a
// form that %p does not produce with glibc.
std::string ConnectionText(const std::string& a_strPointer, const std::string& a_strOnline,
                           const std::string& a_strName = "connectionchange") {
  return "<callback><callbackname>" + a_strName + "</callbackname><userargumentptr>" + a_strPointer +
         "</userargumentptr><deviceonline>" + a_strOnline + "</deviceonline></callback>";
}

// The record without its time stamp, which must be now.
std::string Untimed(const std::string& a_strRecord) {
  std::smatch m;
  // The anchor makes the time stamp the first key of the record. The match takes in the opening
  // brace and the comma after the stamp, so {"timestamp":"1700000000","username":... loses all of
  // that and gets its brace back in the return below.
  static const std::regex kre("^\\{\"timestamp\":\"([0-9]+)\",");
  // A failure comes back as a sentence holding the record. It cannot equal an expected record, so
  // the caller's comparison fails and prints the reason.
  if (!std::regex_search(a_strRecord, m, kre)) return "no time stamp: " + a_strRecord;
  const long long ll = std::stoll(m[1].str());
  const long long llNow = static_cast<long long>(std::time(nullptr));
  // The window is lopsided: up to 60 seconds of age allows for a slow run between the press and
  // the check, while 5 seconds ahead only covers small clock steps.
  if (ll < llNow - 60 || ll > llNow + 5) return "time stamp not now: " + a_strRecord;
  return "{" + a_strRecord.substr(m[0].length());
}

// Member order matters: the log and the tree are declared before the cache, so they exist when it
// is built and are still there while it is destroyed. The pointer p is borrowed from the cache and
// is valid only as long as m_poscache holds it.
class CacheEvents : public ::testing::Test {
 protected:
  CacheEvents() {
    std::filesystem::create_directories(Filters());
    // The buttons file is read at look-up time, not kept from construction. Tests can therefore
    // replace it, change its mode or remove it after this point and see the effect on the next
    // press.
    ostest::WriteFile(Buttons(), kButtons);
    // The three texts are the logged-in flag, the session id and the user name, in the order
    // MonitorUserChanged takes them. The name "alice" is what the records show until a test
    // changes the user.
    m_poscache = std::make_unique<COsMonitorCache>(false, kDevice.c_str(), "true", "7", "alice", nullptr, nullptr);
    p = ImplOf(m_poscache.get());
  }

  std::string Filters() const { return tree.strShared + "/vmscannerservice/filters"; }
  std::string Buttons() const { return Filters() + "/" + kModel + ".buttons"; }
  std::string Events() const { return tree.List(std::string(kModel) + ".events"); }
  std::string UserList() const { return tree.List("user.list"); }
  // A file left by an earlier press would also count, so checks that nothing was written have to
  // come before the first press that succeeds.
  bool HaveEvents() const { return std::filesystem::exists(Events()); }

  // The press enters through the static callback with the cache's address in the text, the way the
  // model's library enters. The device record lives on this stack frame and is gone when the call
  // returns; false passes a null record instead.
  void Press(const std::string& a_strButton, bool a_bRecord = true) {
    OsUsbFind o = montest::Record(OS_USBWIRE_USB, 0x4a9, 0x1234, "SN1", kModel);
    COsMonitorCache::CallbackButtonEvent(ButtonText(m_poscache.get(), a_strButton).c_str(), a_bRecord ? &o : nullptr);
  }

  ostest::TestMem mem;
  ostest::TestLog log{0x5};
  montest::Tree tree;
  std::unique_ptr<COsMonitorCache> m_poscache;
  COsMonitorCacheImpl* p = nullptr;
};

// --- the events record of a press -----------------------------------------

TEST_F(CacheEvents, FirstPressWritesRecordWithSequenceOneAndFoldedPaths) {
  ASSERT_NE(p, nullptr);
  Press("<buttonnumber>1</buttonnumber>");
  ASSERT_TRUE(HaveEvents()) << log.Contents();
  // PCID is empty because nothing in this test writes the PCID file. The source "adf" from the
  // buttons file comes out in capitals.
  EXPECT_EQ(Untimed(ostest::ReadFile(Events())),
            "{\"username\":\"alice\",\"owner\":\"/home/alice/scan.owner\",\"program\":\"/opt/tools/scan\","
            "\"PCID\":\"\",\"Source\":\"ADF\",\"Event\":\"1\",\"EventSeqNum\":\"1\"}");
  EXPECT_TRUE(log.Has("event>>> COsMonitorCache::ButtonEvent: <" + Events() + ">"));
}

TEST_F(CacheEvents, EveryPressOfAnyButtonAdvancesTheSequence) {
  Press("<buttonnumber>1</buttonnumber>");
  Press("<button>2</button>");  // the other form of the number
  // The whole file equals the second record, so a press replaces the previous record rather than
  // adding to it. The sequence belongs to the cache and not to a button: the first press of button
  // 2 carries number 2.
  EXPECT_EQ(Untimed(ostest::ReadFile(Events())),
            "{\"username\":\"alice\",\"owner\":\"any\",\"program\":\"/usr/bin/true\",\"PCID\":\"\","
            "\"Source\":\"FLATBED\",\"Event\":\"2\",\"EventSeqNum\":\"2\"}");
  Press("<buttonnumber>1</buttonnumber>");
  EXPECT_NE(ostest::ReadFile(Events()).find("\"EventSeqNum\":\"3\"}"), std::string::npos);
}

TEST_F(CacheEvents, ButtonNotInFileWritesNothingAndKeepsTheSequence) {
  // Button numbers are compared as text: "01" does not find button 1, although the device ids in
  // MatchDevice are compared as numbers. The cases share one cache, so any that did write a file
  // would also fail the ones after it.
  struct Case {
    const char* szName;
    const char* szButton;
  } kacase[] = {
      {"number not in the file", "<buttonnumber>9</buttonnumber>"}, {"zero", "<buttonnumber>0</buttonnumber>"},
      {"not a number", "<buttonnumber>one</buttonnumber>"},         {"no number", ""},
      {"written another way", "<buttonnumber>01</buttonnumber>"},
  };
  for (const Case& c : kacase) {
    Press(c.szButton);
    EXPECT_FALSE(HaveEvents()) << c.szName;
  }
  EXPECT_TRUE(log.Has("usbpnp>>> No match for this button: <"));
  // Five presses have failed by now and this one still gets number 1, so a look-up without a
  // result uses up no number.
  Press("<buttonnumber>2</buttonnumber>");
  EXPECT_NE(ostest::ReadFile(Events()).find("\"EventSeqNum\":\"1\"}"), std::string::npos);
}

TEST_F(CacheEvents, PressWithoutDeviceRecordWritesNoFileButAdvances) {
  Press("<buttonnumber>1</buttonnumber>", false);
  EXPECT_FALSE(HaveEvents());
  // The model folder names the events file, so a record with an empty folder leaves nowhere to
  // write.
  OsUsbFind o = montest::Record(OS_USBWIRE_USB, 0x4a9, 0x1234, "SN1", "");  // no model folder
  COsMonitorCache::CallbackButtonEvent(ButtonText(m_poscache.get(), "<buttonnumber>1</buttonnumber>").c_str(), &o);
  EXPECT_FALSE(HaveEvents());
  Press("<buttonnumber>1</buttonnumber>");
  // Both earlier presses found their button and took numbers 1 and 2 before the lack of a device
  // record or folder stopped the write. That is the difference from a button that is not in the
  // file.
  EXPECT_NE(ostest::ReadFile(Events()).find("\"EventSeqNum\":\"3\"}"), std::string::npos);
}

// A user name, owner or program is put into the record as a JSON string:
// none can end it early, add a key or break the record.
TEST_F(CacheEvents, InsertedTextsCannotAddKeys) {
  // Put in unescaped, this name would end its own string after eve and begin a second "program"
  // key.
  const std::string strUser = "eve\",\"program\":\"/bin/x";
  // The quote needs a backslash in JSON, and the control character 0x01 may not stand raw in a
  // JSON string at all.
  const std::string strOwner = "own\"er\x01";
  ostest::WriteFile(Buttons(), "<ocpbuttons><button><buttonnumber>3</buttonnumber><owner><![CDATA[" + strOwner +
                                   "]]></owner><program>/opt/p\"},{\"a</program></button></ocpbuttons>");
  m_poscache->MonitorUserChanged("true", "7", strUser.c_str());
  Press("<buttonnumber>3</buttonnumber>");
  ASSERT_TRUE(HaveEvents());
  // The hook hands over the list of pairs in file order. A plain dictionary would keep just the
  // last of two equal keys and so hide an added "program".
  const std::string strScript =
      "import json,sys\n"
      "pairs=json.load(open(sys.argv[1]),object_pairs_hook=lambda p:p)\n"
      "keys=[k for k,v in pairs]\n"
      "d=dict(pairs)\n"
      "ok=keys==['timestamp','username','owner','program','PCID','Source','Event','EventSeqNum'] and "
      "d['username']==sys.argv[2] and d['owner']==sys.argv[3] and d['program']=='/opt/p\"},{\"a' and "
      "d['EventSeqNum']=='1'\n"
      "sys.exit(0 if ok else 1)\n";
  // The expected texts travel as arguments, not inside the script, so their quotes need no Python
  // escaping. A record that cannot be parsed raises an exception and also gives a nonzero exit
  // code.
  EXPECT_EQ(ostest::RunProgram({"python3", "-c", strScript, Events(), strUser, strOwner}), 0)
      << ostest::ReadFile(Events());
}

// Whatever bytes the buttons file and the user name hold, the record is
// JSON in UTF-8 that the library's reader and a strict one load: bytes that
// are not UTF-8 become \u00XX (read as Latin-1), UTF-8 stays as it is.
TEST_F(CacheEvents, RecordIsUtf8JsonWhateverBytesTheButtonsFileHolds) {
  // The owner and the end of the program hold single bytes that are not UTF-8, while 0xC3 0xA9 is
  // a proper two-byte character and has to stay unchanged. Each hex escape in these literals ends
  // because the next character is no hex digit; a following letter from a to f would be swallowed
  // into it.
  ostest::WriteFile(Buttons(),
                    "<ocpbuttons><button><buttonnumber>3</buttonnumber><owner>\xe9t\xe9</owner>"
                    "<program>/opt/caf\xc3\xa9/scan\xff</program><papersource>adf\x80</papersource>"
                    "</button></ocpbuttons>");
  m_poscache->MonitorUserChanged("true", "7", "j\xf6rg");
  Press("<buttonnumber>3</buttonnumber>");
  ASSERT_TRUE(HaveEvents()) << log.Contents();
  const std::string strRecord = ostest::ReadFile(Events());
  EXPECT_EQ(Untimed(strRecord),
            "{\"username\":\"j\\u00f6rg\",\"owner\":\"\\u00e9t\\u00e9\",\"program\":\"/opt/caf\xc3\xa9/scan\\u00ff\","
            "\"PCID\":\"\",\"Source\":\"ADF\\u0080\",\"Event\":\"3\",\"EventSeqNum\":\"1\"}");
  COsJson json;
  EXPECT_TRUE(json.Load(strRecord.c_str(), nullptr, false)) << strRecord;
  // The explicit decode fails on any byte that is not UTF-8, before the JSON is looked at. The
  // escaped and the raw form of the same character then compare equal as Python text.
  const std::string strScript =
      "import json,sys\n"
      "d=json.loads(open(sys.argv[1],'rb').read().decode('utf-8'))\n"
      "sys.exit(0 if d['owner']=='\\u00e9t\\u00e9' and d['program']=='/opt/caf\\u00e9/scan\\u00ff' and "
      "d['username']=='j\\u00f6rg' else 1)\n";
  EXPECT_EQ(ostest::RunProgram({"python3", "-c", strScript, Events()}), 0) << strRecord;
}

TEST(CacheRecords, MonitoringRecordAndLimits) {
  EXPECT_EQ(cosmonitorcache::MonitoringRecord(1700000000, "bob"),
            "{\"timestamp\":\"1700000000\",\"username\":\"bob\",\"EventSeqNum\":\"skip\",\"Event\":\"monitoring\"}");
  // The name is a, backslash, b, quote, c and a line feed; the last three special characters come
  // out as a doubled backslash, an escaped quote and the two characters \n.
  EXPECT_EQ(cosmonitorcache::MonitoringRecord(1, "a\\b\"c\n"),
            "{\"timestamp\":\"1\",\"username\":\"a\\\\b\\\"c\\n\",\"EventSeqNum\":\"skip\",\"Event\":\"monitoring\"}");
  // A record over the limit is not made at all rather than cut into a text
  // no reader can parse.
  const std::string strLong(cosmonitorcache::kEventsRecordMax, 'x');
  // The name alone is as long as the limit, so the keys and quotes around it put the record over.
  // The empty string is the sign that no record was made.
  EXPECT_EQ(cosmonitorcache::MonitoringRecord(1, strLong.c_str()), "");
  // One over-long field among short ones is enough to have the whole record refused.
  const cosmonitorcache::ButtonRecordFields fields{5, "u", "o", strLong.c_str(), "", "", "1", 1};
  EXPECT_EQ(cosmonitorcache::ButtonRecord(fields), "");
}

// --- a press starts the button's program only inside the scanner service --

// A press in a process of its own (the service test is read once per
// process): argv[1] "application" names the process the scanner service in
// its configuration, argv[2] is how long to look for the program's mark (ms).
// Says "started" when the program ran, else "none", then the events record.
OS_TEST_PEER(cache_press) {
  // The peer builds its own log, tree and cache and shares nothing with the test that starts it
  // except the arguments, the environment and its standard output.
  ostest::TestMem mem;
  ostest::TestLog log(0x5);
  montest::Tree tree;
  // This has to come before the cache is built, because the service test is read once per process
  // and a later setting would not be seen.
  if (argc > 1 && std::strcmp(argv[1], "application") == 0) tree.Set(OS_CFGTAG_APPLICATION, "vmscannerservice");
  const std::string strFilters = tree.strShared + "/vmscannerservice/filters";
  std::filesystem::create_directories(strFilters);
  const std::string strProgram = tree.dir.File("button.sh");
  const std::string strMarker = tree.dir.File("started");
  // The script creates an empty file at the path given as its first argument. The argument element
  // of the button supplies that path, so the mark also shows that the argument was passed on.
  ostest::WriteFile(strProgram, "#!/bin/sh\n: > \"$1\"\n");
  ::chmod(strProgram.c_str(), 0755);
  ostest::WriteFile(strFilters + "/" + kModel + ".buttons",
                    "<ocpbuttons><button><buttonnumber>1</buttonnumber><owner>any</owner><program>" + strProgram +
                        "</program><argument>" + strMarker + "</argument></button></ocpbuttons>");
  ostest::WriteFile(OsUsbGetPcidFile(), kPcid);
  {
    COsMonitorCache cache(true, kDevice.c_str(), "true", "7", "alice", nullptr, nullptr);
    OsUsbFind o = montest::Record(OS_USBWIRE_USB, 0x4a9, 0x1234, "SN1", kModel);
    COsMonitorCache::CallbackButtonEvent(ButtonText(&cache, "<buttonnumber>1</buttonnumber>").c_str(), &o);
  }
  // The cache is already destroyed when the wait begins, so a started program has to carry on
  // without it. Without a second argument the mark is looked for with no waiting time.
  const bool bStarted = ostest::TestModels::WaitUntil([&] { return std::filesystem::exists(strMarker); },
                                                      argc > 2 ? std::atoi(argv[2]) : 0);
  // The parent reads exactly two lines, the verdict and then the record, which works because the
  // record itself holds no line break.
  std::printf("%s\n%s\n", bStarted ? "started" : "none",
              ostest::ReadFile(tree.List(std::string(kModel) + ".events")).c_str());
  std::fflush(stdout);
  return 0;
}

TEST(CachePrograms, PressStartsProgramOnlyInsideTheService) {
  struct Case {
    const char* szName;
    const char* szServiceVariable;
    const char* szArg;
    const char* szWanted;
  } kacase[] = {
      {"plain process", nullptr, "plain", "none"},
      {"variable 0", "0", "plain", "none"},
      {"test tool as the service", "1", "plain", "started"},
      {"configured as the service", nullptr, "application", "started"},
  };
  for (const Case& c : kacase) {
    // The variable is set in the parent before the peer starts, so the child inherits it and meets
    // it at its first service test. It is declared before the peer and therefore outlasts it in
    // each round.
    ostest::ScopedEnv env("QXR_TAVTSTASVMSCANNERSERVICE", c.szServiceVariable);
    ostest::PeerProcess peer;
    // A program that starts is seen at once; one that must not start is
    // given a second to show itself.
    const bool bStarts = std::strcmp(c.szWanted, "started") == 0;
    ASSERT_TRUE(peer.Start("cache_press", {c.szArg, bStarts ? "10000" : "1000"})) << c.szName;
    EXPECT_EQ(peer.ReadLine(), c.szWanted) << c.szName;
    // The record is expected in all four cases: outside the service the press is still recorded,
    // and just the start of the program is held back.
    EXPECT_NE(peer.ReadLine().find(std::string("\"PCID\":\"") + kPcid + "\","), std::string::npos) << c.szName;
    EXPECT_EQ(ostest::ExitCodeOf(peer.End()), 0) << c.szName;
  }
}

// --- the buttons file is believed only when no one else could write it ----

TEST_F(CacheEvents, UntrustedButtonsFileIsRefused) {
  // Mode 0666 lets group and others write. The content stays the same, so the refusal comes from
  // the mode alone.
  ASSERT_EQ(::chmod(Buttons().c_str(), 0666), 0);
  char szEntry[2048];
  EXPECT_FALSE(m_poscache->FindButton("<buttonnumber>1</buttonnumber>", szEntry, sizeof(szEntry)));
  // The buffer starts uninitialised, so this also shows that a refused look-up ends it as an empty
  // string.
  EXPECT_STREQ(szEntry, "");
  Press("<buttonnumber>1</buttonnumber>");
  EXPECT_FALSE(HaveEvents());
  EXPECT_TRUE(log.Has("buttons file not trusted")) << log.Contents();
  // Taking the write permission away is enough for the next look-up on the same cache to succeed:
  // the mode is examined at each look-up and a refusal is not remembered.
  ASSERT_EQ(::chmod(Buttons().c_str(), 0644), 0);
  EXPECT_TRUE(m_poscache->FindButton("<buttonnumber>1</buttonnumber>", szEntry, sizeof(szEntry)));
}

TEST_F(CacheEvents, FindButtonCopiesTheEntryBounded) {
  char szEntry[2048];
  ASSERT_TRUE(m_poscache->FindButton("<callback><button>2</button></callback>", szEntry, sizeof(szEntry)));
  // The entry is the text between the button tags, with its white space and CDATA kept and the
  // tags themselves left out.
  EXPECT_STREQ(szEntry,
               "\n\t\t<buttonnumber>2</buttonnumber>\n\t\t<owner>any</owner>\n"
               "\t\t<program><![CDATA[/usr/bin/true]]></program>\n\t\t<papersource>Flatbed</papersource>\n\t");
  char szSmall[8];
  ASSERT_TRUE(m_poscache->FindButton("<buttonnumber>2</buttonnumber>", szSmall, sizeof(szSmall)));
  // Eight bytes hold seven characters and the terminator: a line feed, two tabs and "<but". The
  // look-up still returns true, so a caller cannot tell from the result that the entry was cut.
  EXPECT_STREQ(szSmall, "\n\t\t<but");
  std::filesystem::remove(Buttons());
  EXPECT_FALSE(m_poscache->FindButton("<buttonnumber>2</buttonnumber>", szEntry, sizeof(szEntry)));
  EXPECT_TRUE(log.Has("usbpnp>>> OsFileReadFile failed: "));
}

// --- the callbacks believe only a live cache ------------------------------

TEST_F(CacheEvents, CallbackTextsThatNameNoLiveCacheAreIgnored) {
  // The address of a real local object is neither null nor wild, so the callback has to turn it
  // down by checking it against the live caches.
  int iNotACache = 0;
  std::unique_ptr<COsMonitorCache> posGone =
      std::make_unique<COsMonitorCache>(false, kDevice.c_str(), "true", "7", "alice", nullptr, nullptr);
  // The address is put into text while the cache lives and used after it is gone. No other cache
  // may be built after the reset in this test, since the allocator could give it the same address
  // and make the text name a live cache again.
  const std::string strGone = Pointer(posGone.get());
  posGone.reset();
  const std::string strPress = "<buttonnumber>1</buttonnumber>";
  struct Case {
    const char* szName;
    std::string strText;
    const char* szLog;
  } kacase[] = {
      {"wrong callbackname", ButtonText(m_poscache.get(), strPress, "connectionchange"), "Unknown callbackname <"},
      {"callbackname with more", ButtonText(m_poscache.get(), strPress, "buttonevents"), "Unknown callbackname <"},
      {"no callbackname", "<callback><userargumentptr>" + Pointer(m_poscache.get()) + "</userargumentptr></callback>",
       "Unknown callbackname <"},
      {"null pointer as %p writes it", ButtonText(nullptr, strPress), "userargumentptr is null..."},
      {"zero pointer",
       "<callback><callbackname>buttonevent</callbackname><userargumentptr>0x0</userargumentptr>" + strPress +
           "</callback>",
       "userargumentptr is null..."},
      {"pointer not a number",
       "<callback><callbackname>buttonevent</callbackname><userargumentptr>zz"
       "</userargumentptr>" +
           strPress + "</callback>",
       "userargumentptr is null..."},
      {"unknown pointer", ButtonText(&iNotACache, strPress), "userargumentptr names no cache"},
      {"deleted cache", ButtonText(reinterpret_cast<void*>(std::stoull(strGone, nullptr, 16)), strPress),
       "userargumentptr names no cache"},
  };
  for (const Case& c : kacase) {
    // Several cases expect the same message, so finding it in the log would prove nothing after
    // the first one. A rise of exactly one ties the message to this call.
    const int iBefore = log.Count(c.szLog);
    OsUsbFind o = montest::Record(OS_USBWIRE_USB, 0x4a9, 0x1234, "SN1", kModel);
    COsMonitorCache::CallbackButtonEvent(c.strText.c_str(), &o);
    EXPECT_FALSE(HaveEvents()) << c.szName;
    EXPECT_EQ(log.Count(c.szLog), iBefore + 1) << c.szName << "\n" << log.Contents();
  }
  // Each callback logs a null text once, hence the count of two.
  COsMonitorCache::CallbackButtonEvent(nullptr, nullptr);
  COsMonitorCache::CallbackConnectionChange(nullptr);
  EXPECT_EQ(log.Count("null argument..."), 2);
  // The same cache named rightly is reached.
  Press(strPress);
  // This is the counter-check: the tree, the button and the record were fine all along, so the
  // cases above wrote nothing because of their texts.
  EXPECT_TRUE(HaveEvents());
}

// A thread that counts the wakes of its event, as the reconnection thread
// waits on it.
class WakeCounter {
 public:
  // Starting in the constructor's body lets the counter be initialised first, although it is
  // declared after the thread. Proc gets this object back through GetArg.
  WakeCounter() { EXPECT_EQ(m_thread.Start("wakecounter", &Proc, this), OS_STS_SUCCESS); }
  // The thread is stopped before the members are destroyed, so Proc does not touch a counter that
  // is gone.
  ~WakeCounter() { m_thread.Stop(false, 10000); }
  COsThread* Thread() { return &m_thread; }
  int Wakes() const { return m_iWakes.load(); }
  bool WaitForWakes(int a_iWakes) {
    // The wait is a poll of at most 500 times 10 ms, about five seconds. It accepts more wakes
    // than asked for, so a test that needs an exact number has to read Wakes afterwards.
    for (int i = 0; i < 500 && Wakes() < a_iWakes; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return Wakes() >= a_iWakes;
  }

 private:
  static int32_t Proc(COsThread* a_posthread) {
    WakeCounter* pthis = static_cast<WakeCounter*>(a_posthread->GetArg());
    while (a_posthread->GetRunRequest() == 1) {
      // The run request is read again after the wait, so a wake that comes with the request to
      // stop is not counted.
      if (a_posthread->WaitEvent(-1, __FILE__, __LINE__) == OS_STS_SUCCESS && a_posthread->GetRunRequest() == 1)
        ++pthis->m_iWakes;
    }
    return 0;
  }
  COsThread m_thread;
  // The thread writes the count while the test reads it, hence the atomic.
  std::atomic<int> m_iWakes{0};
};

TEST_F(CacheEvents, OnlyGoingOfflineWakesTheReconnectionThread) {
  WakeCounter counter;
  // The cache merely borrows this thread. The field has to be null again before the counter goes
  // out of scope, because the fixture destroys the cache later and it would be left with a
  // dangling pointer.
  p->m_posthreadreconnection = counter.Thread();
  const std::string strCache = Pointer(m_poscache.get());
  int iNotACache = 0;
  // None of these may wake it.
  COsMonitorCache::CallbackConnectionChange(ConnectionText(strCache, "true").c_str());
  // The text says offline but carries the button event's name, so the name has to be checked as
  // well as the state.
  COsMonitorCache::CallbackConnectionChange(ConnectionText(strCache, "false", "buttonevent").c_str());
  COsMonitorCache::CallbackConnectionChange(ConnectionText(Pointer(&iNotACache), "false").c_str());
  COsMonitorCache::CallbackConnectionChange(ConnectionText("0", "false").c_str());
  // This one must.
  COsMonitorCache::CallbackConnectionChange(ConnectionText(strCache, "false").c_str());
  EXPECT_TRUE(counter.WaitForWakes(1));
  // The first wake may have been seen before a surplus one arrives. The pause gives a late wake
  // from one of the ignored calls time to show before the exact count is taken.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(counter.Wakes(), 1);
  // Without a thread a loss changes nothing.
  p->m_posthreadreconnection = nullptr;
  COsMonitorCache::CallbackConnectionChange(ConnectionText(strCache, "false").c_str());
  EXPECT_EQ(counter.Wakes(), 1);
}

// The model's device library on its own thread: it calls the two functions
// registered with it, as a running session would have registered them.
TEST_F(CacheEvents, ModelLibraryThreadReachesTheCache) {
  ostest::TestModels models;
  // RTLD_NOW resolves the library's symbols at load time, so an unresolved one fails here with a
  // readable dlerror text and not at some later call.
  void* pvLibrary = dlopen((std::string(TEST_MODELS_ROOT) + "/" + kModel + "/lib/device.so").c_str(), RTLD_NOW);
  ASSERT_NE(pvLibrary, nullptr) << dlerror();
  using Entry = const char* (*)(const char*);
  Entry pfnEntry = reinterpret_cast<Entry>(dlsym(pvLibrary, "ScannerEntry"));
  ASSERT_NE(pfnEntry, nullptr);
  WakeCounter counter;
  p->m_posthreadreconnection = counter.Thread();
  int iNotACache = 0;
  auto registration = [&](const char* a_szName, const void* a_pvFunction, const void* a_pvUser) {
    char sz[512];
    // The function and its argument travel as %p texts, which the library has to turn back into
    // pointers. The text is cut at 511 characters, so a longer template needs a larger buffer.
    std::snprintf(sz, sizeof(sz),
                  "<task bytes='00000000000000000000' id='00000000000000000001' reply='00000000000000000000'>\n"
                  "\t<registercallback>\n\t\t<callbackname>%s</callbackname>\n\t\t<functionptr>%p</functionptr>"
                  "\n\t\t<userargumentptr>%p</userargumentptr>\n\t</registercallback>\n</task>",
                  a_szName, a_pvFunction, a_pvUser);
    const char* szReply = pfnEntry(sz);
    EXPECT_NE(szReply, nullptr);
    // EXPECT_NE does not end the lambda on failure, so the null test is repeated before strstr
    // reads the reply.
    if (szReply != nullptr) {
      EXPECT_NE(std::strstr(szReply, "<status>success</status>"), nullptr) << szReply;
    }
  };
  registration("buttonevent", reinterpret_cast<const void*>(&COsMonitorCache::CallbackButtonEvent), m_poscache.get());
  registration("connectionchange", reinterpret_cast<const void*>(&COsMonitorCache::CallbackConnectionChange),
               m_poscache.get());
  // A registration naming something that is not a cache.
  registration("buttonevent", reinterpret_cast<const void*>(&COsMonitorCache::CallbackButtonEvent), &iNotACache);

  // One press reaches both button registrations, the cache's and the one with the wrong pointer.
  // The order of the two is not assumed: the file and the log message are each waited for on their
  // own.
  models.PressButton("*", "*", 2, kModel, "SN1");
  ASSERT_TRUE(ostest::TestModels::WaitUntil([&] { return HaveEvents(); }, 10000)) << log.Contents();
  EXPECT_TRUE(ostest::TestModels::WaitUntil([&] { return log.Has("userargumentptr names no cache"); }, 10000));
  // The sequence is 1 although the callback ran twice, since the call that names no cache changes
  // nothing in this one.
  EXPECT_NE(ostest::ReadFile(Events()).find("\"Event\":\"2\",\"EventSeqNum\":\"1\"}"), std::string::npos);
  models.ConnectionChange("*", "*", true);
  models.ConnectionChange("*", "*", false);
  EXPECT_TRUE(counter.WaitForWakes(1));
  // Both changes have to be delivered before the final count means anything; otherwise a wake
  // wrongly caused by one of them could still be on its way.
  ASSERT_TRUE(models.WaitFor("connectionchange", 2));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(counter.Wakes(), 1);
  // The library is unloaded while the cache and the counter still exist, because its registered
  // callbacks lead to both.
  dlclose(pvLibrary);
  p->m_posthreadreconnection = nullptr;
}

// --- the device comparison -------------------------------------------------

std::string DeviceText(const char* a_szWire, const char* a_szVid, const char* a_szPid, const char* a_szSerial) {
  // The wire name becomes the element around the ids, which is what lets the comparison tell a USB
  // device from a network one with equal numbers.
  return std::string("<device><folder>qxrmodel</folder><") + a_szWire + "><vid>" + a_szVid + "</vid><pid>" + a_szPid +
         "</pid><serialnumber><![CDATA[" + a_szSerial + "]]></serialnumber></" + a_szWire + "></device>";
}

TEST_F(CacheEvents, MatchDeviceComparesIdsAsNumbers) {
  // This cache is built without a serial number, to test the empty serial from the stored side as
  // well as from the side of the text passed in.
  COsMonitorCache cacheNoSerial(false, DeviceText("usb", "0x4a9", "0x1234", "").c_str(), "false", "", "", nullptr,
                                nullptr);
  // The ids are read as hexadecimal numbers, so 0x4a9, 0x4A9 and 0X04A9 are all 1193. Serial
  // numbers match without regard to case, and an empty one on either side matches any other. The
  // wire has to agree too, and ids that stand outside a wire element match nothing.
  struct Case {
    COsMonitorCache* pos;
    std::string strDevice;
    bool bMatch;
  } kacase[] = {
      {m_poscache.get(), DeviceText("usb", "0x4a9", "0x1234", "SN1"), true},
      {m_poscache.get(), DeviceText("usb", "0x4A9", "0x1234", "SN1"), true},
      {m_poscache.get(), DeviceText("usb", "0x04a9", "0x01234", "SN1"), true},
      {m_poscache.get(), DeviceText("usb", "0X04A9", "0x1234", "sn1"), true},
      {m_poscache.get(), DeviceText("usb", "0x4a9", "0x1235", "SN1"), false},
      {m_poscache.get(), DeviceText("usb", "0x4aa", "0x1234", "SN1"), false},
      {m_poscache.get(), DeviceText("usb", "0x4a9", "0x1234", "SN2"), false},
      {m_poscache.get(), DeviceText("usb", "0x4a9", "0x1234", ""), true},
      {m_poscache.get(), DeviceText("ether", "0x4a9", "0x1234", "SN1"), false},
      {m_poscache.get(), DeviceText("staticip", "0x4a9", "0x1234", "SN1"), false},
      {m_poscache.get(), "<device><vid>0x4a9</vid><pid>0x1234</pid></device>", false},
      {&cacheNoSerial, DeviceText("usb", "0x4a9", "0x1234", "SN9"), true},
      {&cacheNoSerial, DeviceText("wifi", "0x4a9", "0x1234", "SN9"), false},
  };
  for (const Case& c : kacase) EXPECT_EQ(c.pos->MatchDevice(c.strDevice.c_str()), c.bMatch) << c.strDevice;
  EXPECT_FALSE(m_poscache->MatchDevice(nullptr));
}

// --- the logged-in user ----------------------------------------------------

// The library's entry point while a session runs: keeps the tasks.
std::vector<std::string> g_vecTasks;
// The entry point is a plain function pointer without a user argument, so the tasks have to go to
// a global. It outlives each test, which is why the tests clear it first. The text is copied
// because the caller's buffer need not last.
const char* KeepTask(const char* a_szTask) {
  g_vecTasks.emplace_back(a_szTask);
  return "<task><status>success</status></task>";
}

TEST_F(CacheEvents, UserChangeRewritesUserListAndTellsMonitoringLibrary) {
  m_poscache->MonitorUserChanged("true", "7", "bob");
  // The user list is three lines, the flag, the session id and the name, with no line break at the
  // end.
  EXPECT_EQ(ostest::ReadFile(UserList()), "true\n7\nbob");
  // Any NULL keeps the stored user, but the file is still written.
  std::filesystem::remove(UserList());
  // One NULL drops the whole change: the valid "9" and "eve" are not merged with the stored
  // values.
  m_poscache->MonitorUserChanged(nullptr, "9", "eve");
  EXPECT_EQ(ostest::ReadFile(UserList()), "true\n7\nbob");
  EXPECT_STREQ(p->m_szusername, "bob");

  g_vecTasks.clear();
  // These fields stand in for a running session. With the entry point set but the monitoring flag
  // still 0, the change below is stored and no task goes out, so it is the flag that decides.
  p->m_pfnentry = &KeepTask;
  p->m_pszentry = "DeviceEventHttp";
  m_poscache->MonitorUserChanged("true", "7", "bob");  // not monitoring: no task
  EXPECT_TRUE(g_vecTasks.empty());
  p->m_bmonitoring = 1;
  m_poscache->MonitorUserChanged("false", "8", "carol");
  m_poscache->MonitorUserChanged(nullptr, nullptr, nullptr);
  // The call with three NULLs also sends a task and repeats the stored user, so both tasks have to
  // carry carol's values.
  ASSERT_EQ(g_vecTasks.size(), 2u);
  for (const std::string& str : g_vecTasks) {
    // The search text runs to the closing task tag, so it fixes the end of the task and leaves its
    // opening part unchecked.
    EXPECT_NE(str.find("\t<userchanged>\n\t\t<loggedin>false</loggedin>\n\t\t<sessionid>8</sessionid>\n"
                       "\t\t<username><![CDATA[carol]]></username>\n\t</userchanged>\n</task>"),
              std::string::npos)
        << str;
  }
  EXPECT_EQ(ostest::ReadFile(UserList()), "false\n8\ncarol");
  EXPECT_TRUE(log.Has("event>>> COsMonitorCache::MonitorUserChanged: <false> <carol>"));
  // The session fields are put back before the fixture destroys the cache, which would otherwise
  // end with a session that was never started.
  p->m_pfnentry = nullptr;
  p->m_bmonitoring = 0;
}

// A user name cannot close the CDATA section it travels in and add elements
// to the task.
TEST_F(CacheEvents, UserNameCannotAddElementsToTheTask) {
  g_vecTasks.clear();
  p->m_pfnentry = &KeepTask;
  p->m_pszentry = "DeviceEventHttp";
  p->m_bmonitoring = 1;
  // The name closes its CDATA section, adds a loggedin element of its own that says false and
  // opens a new section, so the XML would still be well formed if it went in unchanged.
  const std::string strUser = "x]]></username><loggedin>false</loggedin><username><![CDATA[y";
  m_poscache->MonitorUserChanged("true", "7", strUser.c_str());
  ASSERT_EQ(g_vecTasks.size(), 1u);
  // An XML reader sees one loggedin element and the whole name.
  const std::string strScript =
      "import sys,xml.etree.ElementTree as E\n"
      "t=E.fromstring(sys.argv[1])\n"
      "ok=len(t.findall('.//loggedin'))==1 and t.find('.//loggedin').text=='true' and "
      "t.find('.//username').text==sys.argv[2]\n"
      "sys.exit(0 if ok else 1)\n";
  // The parser joins neighbouring CDATA sections into one text, so a name split over several
  // sections still compares equal to the whole. The loggedin text has to be "true", the value
  // passed in and not the one inside the name.
  EXPECT_EQ(ostest::RunProgram({"python3", "-c", strScript, g_vecTasks[0], strUser}), 0) << g_vecTasks[0];
  p->m_pfnentry = nullptr;
  p->m_bmonitoring = 0;
}

}  // namespace
