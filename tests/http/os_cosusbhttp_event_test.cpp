// The Event thread and its events records: the scanner's event text with
// the time, the user and the pressed button's owner and program in front,
// every inserted value escaped, judged by Python's json.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// The Event thread is run on its own against the channel's state: its queue,
// files and user name are set up here, and the record builder and the
// sequence-number rule are pure pieces checked alone.
#include "internal/http/cosusbhttp_event.h"
#include "internal/http/cosusbhttp_impl.h"
#include "os_coscfg.h"
#include "os_cosglobals.h"
#include "os_cosjson.h"
#include "os_coslnk.h"
#include "os_cosmem.h"
#include "os_costhread.h"
#include "os_cosusbhttp.h"
#include "other_user.h"
#include "test_access.h"
#include "test_files.h"
#include "test_log.h"
#include "usbhttp_judge.h"

namespace {

using Clock = std::chrono::steady_clock;

// A file that is missing or can't be opened gives an empty string and no failure, so a caller can
// poll for a file that doesn't exist yet.
std::string ReadAll(const std::string& a_strFile) {
  std::ifstream stream(a_strFile, std::ios::binary);
  std::stringstream ss;
  ss << stream.rdbuf();
  return ss.str();
}

// Values no JSON text may take in unescaped: quotes, backslashes, control
// characters and UTF-8 beyond ASCII.
const char kNastyUser[] = "Ann \"the\" O'Neil\\x\n\tz\x01 \xc3\xa9\xe2\x82\xac";
// Put into a record unescaped, the quotes would end the owner's string early and leave "injected"
// standing as a name of its own.
const char kNastyOwner[] = "own\"er\",\"injected\":\"1";
// The record writes each backslash of a program as a forward slash, so this value is expected back
// as C:/Program Files/scan "it".exe, with its quotes intact.
const char kNastyProgram[] = "C:\\Program Files\\scan \"it\".exe";

// Button 1 has only a program, button 2 has both given values and button 3 has neither, so the
// event number picks the case. CDATA lets quotes and markup characters through as they are; a
// value must not hold "]]>", which would end the section early.
std::string Buttons(const std::string& a_strOwner, const std::string& a_strProgram) {
  return "<ocpbuttons>\r\n\t<button>\r\n\t\t<buttonnumber>1</buttonnumber>\r\n\t\t<program>/bin/one</program>\r\n"
         "\t</button>\r\n\t<button>\r\n\t\t<buttonnumber>2</buttonnumber>\r\n\t\t<program><![CDATA[" +
         a_strProgram + "]]></program>\r\n\t\t<owner><![CDATA[" + a_strOwner +
         "]]></owner>\r\n\t</button>\r\n\t<button>\r\n\t\t<buttonnumber>3</buttonnumber>\r\n\t\t<text>no "
         "program</text>\r\n\t</button>\r\n</ocpbuttons>\r\n";
}

// The queue and the thread are members of the fixture and are only lent to the implementation
// object by pointer. TearDown therefore has to stop the thread and take both pointers back before
// that object is deleted.
class EventThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_poscfgSaved = g_poscfg;
    m_poscfg = new COsCfg("usbhttpevent", OS_CFGENTITY_APPUTILITY, nullptr, nullptr, false, "");
    g_poscfg = m_poscfg;
    m_posusbhttp = new COsUsbHttp(-1, m_dir.Path().c_str(), nullptr, 0, nullptr, 0, 0);
    m_pimpl = ostest::Impl(*m_posusbhttp);
    ASSERT_NE(m_pimpl, nullptr);
    // The queue, the thread pointer and both file names are set before Start, because the Event
    // thread works on this state from its first moment.
    m_pimpl->m_poslnkUnsolicited = &m_lnk;
    m_pimpl->m_posthreadEvent = &m_thread;
    SStrCpy(m_pimpl->m_szButtonsFile, sizeof(m_pimpl->m_szButtonsFile), m_dir.File("test.buttons").c_str());
    SStrCpy(m_pimpl->m_szEventsFile, sizeof(m_pimpl->m_szEventsFile), m_dir.File("test.events").c_str());
    // The COsUsbHttp object travels as the thread's argument; Proc fetches it with GetArg and
    // calls Event on it.
    ASSERT_EQ(m_thread.Start("COsUsbHttps::Event", &EventThreadTest::Proc, m_posusbhttp), OS_STS_SUCCESS);
    const Clock::time_point tp = Clock::now();
    // The test body must not begin until the thread has reported status 0. The wait is limited to
    // five seconds, and the assertion after it turns a thread that never comes up into a failure,
    // not a hang.
    while (m_pimpl->m_lEventStatus != 0 && Clock::now() - tp < std::chrono::seconds(5)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(m_pimpl->m_lEventStatus, 0);
  }
  // TearDown also runs when an assertion in SetUp failed, which is why m_pimpl is tested for null.
  // The thread is stopped first: it uses the queue, the files and the object that are taken apart
  // below.
  void TearDown() override {
    m_thread.Stop(false, 5000);
    if (m_pimpl != nullptr) {
      // Texts still queued belong to no one once the thread has ended, so each is taken out and
      // freed here. The loop ends at the first null that TakeLeft returns.
      for (char* psz = nullptr; (psz = TakeLeft()) != nullptr;) OsMemFree(psz, __FILE__, __LINE__, OS_LOG_MEM, true);
      m_pimpl->m_poslnkUnsolicited = nullptr;
      m_pimpl->m_posthreadEvent = nullptr;
    }
    delete m_posusbhttp;
    // The global goes back to its former value before the test's configuration is deleted, so it
    // never points at freed memory.
    g_poscfg = m_poscfgSaved;
    delete m_poscfg;
  }
  static int32_t Proc(COsThread* a_posthread) {
    COsUsbHttp* posusbhttp = static_cast<COsUsbHttp*>(a_posthread->GetArg());
    return posusbhttp->Event(a_posthread);
  }
  // Takes the first entry off the queue and hands its text to the caller, who must free it. Null
  // means that the queue was empty.
  char* TakeLeft() {
    auto* pitem = static_cast<cosusbhttp::Item*>(m_lnk.GetFirst("test", __FILE__, __LINE__, true, false));
    char* psz = pitem != nullptr ? pitem->pszText : nullptr;
    if (pitem != nullptr) {
      // The text pointer was copied out above, since zeroing the entry loses it. The zeroed entry
      // then equals itemZero, which is what Remove is given to find it by.
      std::memset(pitem, 0, sizeof(*pitem));
      const cosusbhttp::Item itemZero{};
      m_lnk.Remove(&itemZero, false, false);
    }
    // Reached with and without an entry, so the list is released on both paths.
    m_lnk.Unlock();
    return psz;
  }
  // Waits until the events file holds a text with the part.
  std::string AwaitRecord(const std::string& a_strPart) {
    // After five seconds the last text read is returned even if the part is not in it, and it may
    // be empty. The caller has to check the text itself, above all before it concludes that
    // something is absent.
    const Clock::time_point tp = Clock::now();
    std::string str;
    while (Clock::now() - tp < std::chrono::seconds(5)) {
      str = ReadAll(m_dir.File("test.events"));
      if (str.find(a_strPart) != std::string::npos) return str;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return str;
  }

  ostest::TempDir m_dir;
  ostest::TestMem m_mem;
  ostest::TestLog m_log{0x5};
  COsCfg* m_poscfgSaved = nullptr;
  // Created in SetUp and deleted in TearDown; g_poscfg points at it in between.
  COsCfg* m_poscfg = nullptr;
  COsLnk m_lnk{sizeof(cosusbhttp::Item), 8, nullptr};
  COsThread m_thread;
  COsUsbHttp* m_posusbhttp = nullptr;
  // Belongs to m_posusbhttp and goes with it, so it is not deleted here.
  COsUsbHttpImpl* m_pimpl = nullptr;
};

// Follows one event the whole way: queued as text, picked up by the thread, joined with the user
// and button 2's owner and program, written to the file and read back by a separate JSON reader.
TEST_F(EventThreadTest, PressedButtonRecordCarriesEscapedUserOwnerAndProgramReadBackUnchanged) {
  // The buttons file and the user name must be in place before the event is queued, because the
  // thread may build the record at once.
  ostest::WriteFile(m_dir.File("test.buttons"), Buttons(kNastyOwner, kNastyProgram));
  SStrCpy(m_pimpl->m_szUserName, sizeof(m_pimpl->m_szUserName), kNastyUser);
  // The scanner's own values arrive as JSON text, escapes and all.
  const std::string strEvent =
      "{\"EventSeqNum\":\"7\",\"Event\":\"2\",\"Note\":\"say \\\"hi\\\"\\\\ \\n \\u00e9 \xe2\x82\xac\"}";
  ASSERT_TRUE(cosusbhttp::QueueEvent(m_pimpl, 0, strEvent.c_str()));
  const std::string strRecord = AwaitRecord("\"Event\":\"2\"");
  // The time differs from run to run, so only its place at the very front is checked; the other
  // values are compared exactly below.
  ASSERT_EQ(strRecord.rfind("{\"timestamp\":\"", 0), 0u) << strRecord;
  const std::string strJudged =
      usbhttptest::JudgeRecord(m_dir.File("test.events"), {{"username", kNastyUser},
                                                           {"owner", kNastyOwner},
                                                           {"program", "C:/Program Files/scan \"it\".exe"},
                                                           {"EventSeqNum", "7"},
                                                           {"Event", "2"},
                                                           {"Note", "say \"hi\"\\ \n \xc3\xa9 \xe2\x82\xac"}});
  // The first line lists the names in the order of the record, which also shows that the owner's
  // text added no member. One line for each expected value follows.
  EXPECT_EQ(strJudged,
            "timestamp,username,owner,program,EventSeqNum,Event,Note\nusername same\nowner same\nprogram same\n"
            "EventSeqNum same\nEvent same\nNote same\n")
      << strRecord;
}

TEST_F(EventThreadTest, EventsQueuedBehindOneWakeAreAllWrittenTheLastOneStays) {
  // Two items, one signal: both are handled, the file keeps the second.
  for (const char* sz : {"{\"Event\":\"monitoring\",\"n\":\"first\"}", "{\"Event\":\"5\",\"n\":\"second\"}"}) {
    cosusbhttp::Item item{};
    // The queue entry carries a heap copy because its text is freed after it has been taken out; a
    // string literal must not be put there.
    item.pszText = OsStrDup(sz, __FILE__, __LINE__, 0, 0);
    ASSERT_TRUE(m_lnk.Add(&item));
  }
  // The signal comes only after both entries are in, so a thread that handled one entry for each
  // wake would leave the second behind.
  m_thread.SignalEvent(true);
  const std::string strRecord = AwaitRecord("second");
  // The closing brace is part of the search: the scanner's members stay last in the record, behind
  // those put in front.
  EXPECT_NE(strRecord.find("\"n\":\"second\"}"), std::string::npos) << strRecord;
  EXPECT_TRUE(m_lnk.IsEmpty());
}

// No buttons file is created, so the read fails. The event is still recorded, only without owner
// and program, and the user name that was never set appears as an empty string, not as a missing
// member.
TEST_F(EventThreadTest, UnreadableButtonsFileGivesRecordWithoutOwnerAndProgram) {
  ASSERT_TRUE(cosusbhttp::QueueEvent(m_pimpl, 0, "{\"Event\":\"2\"}"));
  const std::string strRecord = AwaitRecord("\"Event\":\"2\"");
  EXPECT_EQ(usbhttptest::JudgeRecord(m_dir.File("test.events"), {{"username", ""}}),
            "timestamp,username,Event\nusername same\n")
      << strRecord;
}

TEST_F(EventThreadTest, ButtonsFileOthersCouldWriteGivesNoProgram) {
  ostest::WriteFile(m_dir.File("test.buttons"), Buttons("Bob", "/usr/bin/scan-it"));
  // The mode is set with chmod because the umask doesn't apply to it; at creation the umask could
  // have taken the write bits away.
  ASSERT_EQ(::chmod(m_dir.File("test.buttons").c_str(), 0666), 0);
  ASSERT_TRUE(cosusbhttp::QueueEvent(m_pimpl, 0, "{\"Event\":\"2\"}"));
  const std::string strRecord = AwaitRecord("\"Event\":\"2\"");
  // The refusal costs only what the file would have supplied. The event itself is still recorded,
  // as the wait for its text shows.
  EXPECT_EQ(strRecord.find("scan-it"), std::string::npos) << strRecord;
  EXPECT_TRUE(m_log.Has("buttons file refused, writable by others")) << strRecord;
}

TEST_F(EventThreadTest, LinkPlantedUnderTheEventsFileIsReplacedNeverWrittenThrough) {
  // The link leads into a folder only root may enter.
  const std::string strPrivate = m_dir.File("private");
  const std::string strTarget = strPrivate + "/target";
  // The link's target lies in a folder with mode 0700 and holds known text, so a write that
  // followed the link would show as a change of that text.
  ASSERT_EQ(::mkdir(strPrivate.c_str(), 0700), 0);
  ostest::WriteFile(strTarget, "root only\n");
  ASSERT_EQ(::symlink(strTarget.c_str(), m_dir.File("test.events").c_str()), 0);
  // The record's mode is its own, not what is left of the umask.
  const ostest::ScopedUmask umask(0);
  ASSERT_TRUE(cosusbhttp::QueueEvent(m_pimpl, 0, "{\"Event\":\"2\"}"));
  const std::string strRecord = AwaitRecord("\"Event\":\"2\"");
  EXPECT_EQ(ReadAll(strTarget), "root only\n");
  struct stat st {};
  // lstat looks at the name itself. stat would follow a link and report its target, which is a
  // regular file too, so a link left in place would go unnoticed.
  ASSERT_EQ(::lstat(m_dir.File("test.events").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // The mask drops the file type and keeps the permission and set-id bits. With the umask at 0, a
  // file created as 0666 would show here as 0666.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_NE(strRecord.find("\"Event\":\"2\""), std::string::npos) << strRecord;
}

// Only a buttons file of root or of this process's user, writable by no
// other user or group, gives the pressed button's program.
TEST_F(EventThreadTest, OnlyATrustedButtonsFileGivesTheProgram) {
  ostest::OtherUser user;
  OSTEST_NEED_OTHER_USER(user);
  // The rows vary one thing at a time: a foreign group that may write, a foreign owner with our
  // group, a foreign owner whose file no one else may write, and group write for our own group.
  // Only the last may give the program.
  struct Case {
    const char* szWhat;
    uid_t uid;
    gid_t gid;
    mode_t mode;
    bool bProgram;
  } const acase[] = {
      {"root's, another group may write", 0, user.Gid(), 0664, false},
      {"the other user's, in our group", user.Uid(), getegid(), 0640, false},
      {"the other user's", user.Uid(), user.Gid(), 0644, false},
      {"root's, our group may write", 0, getegid(), 0660, true},
  };
  int i = 0;
  for (const Case& c : acase) {
    SCOPED_TRACE(c.szWhat);
    // Each case has its own program path, so a program found in the record can't stem from an
    // earlier case.
    const std::string strProgram = "/usr/bin/scan-" + std::to_string(i);
    ostest::WriteFile(m_dir.File("test.buttons"), Buttons("Bob", strProgram));
    // The owner, group and mode are all in place before the event is queued; the thread may look
    // at the file as soon as it is.
    ASSERT_EQ(::chown(m_dir.File("test.buttons").c_str(), c.uid, c.gid), 0);
    ASSERT_EQ(::chmod(m_dir.File("test.buttons").c_str(), c.mode), 0);
    // The same number marks the program and the event, and is raised only here: the first case
    // uses scan-0 and "n":"0", the next scan-1 and "n":"1".
    const std::string strSeq = "\"n\":\"" + std::to_string(i++) + "\"";
    ASSERT_TRUE(cosusbhttp::QueueEvent(m_pimpl, 0, ("{\"Event\":\"2\"," + strSeq + "}").c_str()));
    const std::string strRecord = AwaitRecord(strSeq);
    // Without this check a wait that ran out would pass the cases that expect no program, since an
    // old or empty text lacks it as well.
    ASSERT_NE(strRecord.find(strSeq), std::string::npos) << strRecord;
    EXPECT_EQ(strRecord.find(strProgram) != std::string::npos, c.bProgram) << strRecord;
  }
}

// ---------------------------------------------------------------------------
// The record builder alone.

TEST(EventsRecord, MembersInFrontByCase) {
  const std::string strButtons = Buttons("Bob", "C:\\scan\\go.exe");
  // A null szButtons stands for a buttons file that could not be read. For a refused event
  // szRecord is not compared, so it is left empty there.
  struct Case {
    const char* szName;
    std::string strEvent;
    const char* szButtons;
    bool bKept;
    const char* szRecord;  // with the time 42 and the user "u"
  };
  // 1,024 characters: one more than a record holds.
  const std::string strLong = "{\"Event\":\"2\",\"pad\":\"" + std::string(1002, 'x') + "\"}";
  // The new members go directly behind the opening brace and the event's own text follows
  // unchanged, as the blank in "Event": "2" shows. The overlong event has 20 characters before the
  // padding, 1,002 in it and 2 after it, together 1,024.
  const std::vector<Case> veccases = {
      {"button with owner and program", "{\"Event\":\"2\"}", strButtons.c_str(), true,
       "{\"timestamp\":\"42\",\"username\":\"u\",\"owner\":\"Bob\",\"program\":\"C:/scan/go.exe\",\"Event\":\"2\"}"},
      {"spaced member as Python writes it", "{\"Event\": \"2\"}", strButtons.c_str(), true,
       "{\"timestamp\":\"42\",\"username\":\"u\",\"owner\":\"Bob\",\"program\":\"C:/scan/go.exe\",\"Event\": \"2\"}"},
      {"button without owner", "{\"Event\":\"1\"}", strButtons.c_str(), true,
       "{\"timestamp\":\"42\",\"username\":\"u\",\"program\":\"/bin/one\",\"Event\":\"1\"}"},
      {"button without program or owner", "{\"Event\":\"3\"}", strButtons.c_str(), true,
       "{\"timestamp\":\"42\",\"username\":\"u\",\"Event\":\"3\"}"},
      {"unknown button", "{\"Event\":\"9\"}", strButtons.c_str(), true,
       "{\"timestamp\":\"42\",\"username\":\"u\",\"Event\":\"9\"}"},
      {"not a button", "{\"EventSeqNum\":\"skip\",\"Event\":\"monitoring\"}", strButtons.c_str(), true,
       "{\"timestamp\":\"42\",\"username\":\"u\",\"EventSeqNum\":\"skip\",\"Event\":\"monitoring\"}"},
      {"no buttons file", "{\"Event\":\"2\"}", nullptr, true,
       "{\"timestamp\":\"42\",\"username\":\"u\",\"Event\":\"2\"}"},
      {"no object", "[1,2]", strButtons.c_str(), false, ""},
      {"too long", strLong, strButtons.c_str(), false, ""},
  };
  for (const Case& c : veccases) {
    // One more than the limit, for the terminating zero.
    char szRecord[cosusbhttp::kEventsRecordMax + 1] = "";
    std::string strSection;
    EXPECT_EQ(cosusbhttp::BuildEventsRecord(c.strEvent.c_str(), c.szButtons, "u", 42, szRecord, sizeof(szRecord),
                                            &strSection),
              c.bKept)
        << c.szName;
    if (c.bKept) {
      EXPECT_STREQ(szRecord, c.szRecord) << c.szName;
    }
  }
}

// Each member is judged by whether it still fits, so one that is too long is dropped without
// losing the event or the members before it.
TEST(EventsRecord, MembersThatDoNotFitAreLeftOutAndTheRecordStaysWithinItsLimit) {
  const std::string strButtons = Buttons("Bob", "/usr/bin/" + std::string(400, 'p'));
  // Room for the time and user, not for the program in front of them.
  const std::string strEvent = "{\"Event\":\"2\",\"pad\":\"" + std::string(1023 - 21 - 60, 'x') + "\"}";
  // The event is 20 + 942 + 2 = 964 characters. The time adds 17, the user 15 and the owner 14,
  // which makes 1,010 and fits into 1,023. The program, with its path of 409 characters, would add
  // 422 more.
  char szRecord[cosusbhttp::kEventsRecordMax + 1] = "";
  std::string strSection;
  ASSERT_TRUE(cosusbhttp::BuildEventsRecord(strEvent.c_str(), strButtons.c_str(), "u", 42, szRecord, sizeof(szRecord),
                                            &strSection));
  EXPECT_LE(std::strlen(szRecord), cosusbhttp::kEventsRecordMax);
  EXPECT_EQ(std::string(szRecord).rfind("{\"timestamp\":\"42\",\"username\":\"u\",\"owner\":\"Bob\",\"Event\"", 0), 0u)
      << szRecord;
  // The pressed button's section is still handed back although its program found no room in the
  // record.
  EXPECT_NE(strSection.find("<buttonnumber>2</buttonnumber>"), std::string::npos);
}

// Python's reading of each record: its top-level names in order (every
// one, duplicates included) and its top-level "program" values, one line per
// record as JSON; "invalid" for a record a strict UTF-8 JSON reader refuses.
std::vector<std::string> TopLevel(const ostest::TempDir& a_dir, const std::vector<std::string>& a_vecrecords) {
  // The hook keeps each object as a list of pairs; Python's usual dictionary would silently keep
  // only the last of two equal names. Bad UTF-8 and bad JSON both raise a ValueError, so both
  // print "invalid".
  static const char kCode[] =
      "import json, sys\n"
      "for f in sys.argv[1:]:\n"
      "    try:\n"
      "        p = json.loads(open(f, 'rb').read().decode('utf-8'), object_pairs_hook=lambda p: p)\n"
      "        print(json.dumps([[k for k, v in p], [v for k, v in p if k == 'program']]))\n"
      "    except ValueError:\n"
      "        print('invalid')\n";
  std::vector<std::string> vecFiles;
  for (size_t i = 0; i < a_vecrecords.size(); ++i) {
    vecFiles.push_back(a_dir.File("record" + std::to_string(i)));
    ostest::WriteFile(vecFiles.back(), a_vecrecords[i]);
  }
  std::string strOut;
  // An EXPECT, since an ASSERT can't be used in a function that returns a value; the files are
  // removed even if Python failed.
  EXPECT_EQ(usbhttptest::Python(kCode, vecFiles, &strOut), 0);
  for (const std::string& str : vecFiles) ::unlink(str.c_str());
  return ostest::SplitLines(strOut);
}

// The program, the owner, the time and the user come from the service
// only: a scanner's member of those names, however it spells the name, is
// dropped, on a pressed button and on any other event alike; the rest of the
// scanner's object stays as it came.
TEST(EventsRecord, ScannerNeverNamesTheProgramOwnerTimeOrUser) {
  ostest::TestMem mem;
  ostest::TempDir dir;
  const std::string strButtons = Buttons("Bob", "/usr/bin/scan");
  struct Case {
    const char* szName;
    const char* szEvent;
    const char* szTopLevel;  // Python's reading
  };
  const std::vector<Case> veccases = {
      {"event word", R"({"Event":"notice","program":"/bin/sh","owner":"root"})",
       R"([["timestamp", "username", "Event"], []])"},
      {"button not in the file", R"({"Event":"9","program":"/bin/sh"})", R"([["timestamp", "username", "Event"], []])"},
      {"pressed button", R"({"program":"/bin/sh","Event":"2","owner":"root"})",
       R"([["timestamp", "username", "owner", "program", "Event"], ["/usr/bin/scan"]])"},
      {"time and user", R"({"timestamp":"1","username":"root","Event":"notice"})",
       R"([["timestamp", "username", "Event"], []])"},
      {"escaped name", R"({"Event":"notice","progr\u0061m":"/bin/sh","\u006fwner":"root"})",
       R"([["timestamp", "username", "Event"], []])"},
      {"white space", "{ \"Event\" : \"notice\" ,\r\n\t\"program\" :\t\"/bin/sh\" }",
       R"([["timestamp", "username", "Event"], []])"},
      {"other case", R"({"Event":"notice","Program":"/bin/sh","OWNER":"root"})",
       R"([["timestamp", "username", "Event"], []])"},
      {"cut at a NUL", R"({"Event":"notice","program\u0000x":"/bin/sh"})",
       R"([["timestamp", "username", "Event"], []])"},
      {"nested and in a string: kept", R"({"Event":"notice","Data":{"program":"/x"},"S":"\",\"program\":\"/y"})",
       R"([["timestamp", "username", "Event", "Data", "S"], []])"},
  };
  std::vector<std::string> vecrecords;
  for (const Case& c : veccases) {
    char szRecord[cosusbhttp::kEventsRecordMax + 1] = "";
    std::string strSection;
    EXPECT_TRUE(
        cosusbhttp::BuildEventsRecord(c.szEvent, strButtons.c_str(), "u", 42, szRecord, sizeof(szRecord), &strSection))
        << c.szName;
    vecrecords.push_back(szRecord);
    // The library's own reader finds the service's program or none.
    COsJson json;
    // The record is read by a second parser as well, because two readers may differ on duplicate,
    // escaped or cut names.
    ASSERT_TRUE(json.Load(szRecord, nullptr, false)) << c.szName << ": " << szRecord;
    char szProgram[64] = "";
    json.Get("program", szProgram, sizeof(szProgram), nullptr, true, nullptr);
    // The section is filled only if the event names a button of the file. Here that is the
    // "pressed button" case alone; the others must yield no program at all.
    EXPECT_STREQ(szProgram, strSection.empty() ? "" : "/usr/bin/scan") << c.szName << ": " << szRecord;
  }
  const std::vector<std::string> vecread = TopLevel(dir, vecrecords);
  // The loop below indexes vecread by case, so a short answer from Python has to stop the test
  // here.
  ASSERT_EQ(vecread.size(), veccases.size());
  for (size_t i = 0; i < veccases.size(); ++i) {
    EXPECT_EQ(vecread[i], veccases[i].szTopLevel) << veccases[i].szName << ": " << vecrecords[i];
  }
  // What is kept is kept as it came, white space and escapes included.
  char szRecord[cosusbhttp::kEventsRecordMax + 1] = "";
  std::string strSection;
  ASSERT_TRUE(cosusbhttp::BuildEventsRecord("{ \"Event\" : \"notice\" , \"program\":\"/bin/sh\",\"N\":\"\\u00e9\" }",
                                            nullptr, "u", 42, szRecord, sizeof(szRecord), &strSection));
  // The dropped member takes one comma and the blank before its name with it. The blank after the
  // opening brace stays and now follows the comma behind the user.
  EXPECT_STREQ(szRecord, "{\"timestamp\":\"42\",\"username\":\"u\", \"Event\" : \"notice\" ,\"N\":\"\\u00e9\" }");
}

// Whatever bytes the ".buttons" text, the user name or the scanner's values
// hold, the record is JSON in UTF-8: bytes that are not UTF-8 become
// \u00XX (read as Latin-1), valid UTF-8 stays as it is, control characters
// are escaped.
TEST(EventsRecord, RecordIsUtf8JsonWhateverTheBytes) {
  ostest::TestMem mem;
  ostest::TempDir dir;
  const std::string strButtons = Buttons("\xe9t\xe9", "/opt/caf\xc3\xa9/scan\xff\x80");
  const std::string strEvent = "{\"Event\":\"2\",\"N\xe9\":\"a\xc3\xa9\xe2\x82\xac\xc3\x28\xf0\x9f\x98\x80\x01\tz\"}";
  char szRecord[cosusbhttp::kEventsRecordMax + 1] = "";
  std::string strSection;
  // The bytes ed a0 80 look like a three-byte sequence but encode a surrogate, which UTF-8
  // forbids; each becomes an escape of its own.
  ASSERT_TRUE(cosusbhttp::BuildEventsRecord(strEvent.c_str(), strButtons.c_str(), "j\xf6rg\xed\xa0\x80", 42, szRecord,
                                            sizeof(szRecord), &strSection));
  EXPECT_STREQ(szRecord,
               "{\"timestamp\":\"42\",\"username\":\"j\\u00f6rg\\u00ed\\u00a0\\u0080\",\"owner\":\"\\u00e9t\\u00e9\","
               "\"program\":\"/opt/caf\xc3\xa9/scan\\u00ff\\u0080\",\"Event\":\"2\",\"N\\u00e9\":"
               "\"a\xc3\xa9\xe2\x82\xac\\u00c3(\xf0\x9f\x98\x80\\u0001\\tz\"}");
  COsJson json;
  EXPECT_TRUE(json.Load(szRecord, nullptr, false)) << szRecord;
  const std::string strFile = dir.File("test.events");
  ostest::WriteFile(strFile, szRecord);
  // Read back, each escaped byte is the Latin-1 character of that number: ff becomes U+00FF, which
  // is c3 bf in UTF-8, and 80 becomes c2 80.
  EXPECT_EQ(usbhttptest::JudgeRecord(strFile, {{"username", "j\xc3\xb6rg\xc3\xad\xc2\xa0\xc2\x80"},
                                               {"owner", "\xc3\xa9t\xc3\xa9"},
                                               {"program", "/opt/caf\xc3\xa9/scan\xc3\xbf\xc2\x80"},
                                               {"N\xc3\xa9", "a\xc3\xa9\xe2\x82\xac\xc3\x83(\xf0\x9f\x98\x80\x01\tz"}}),
            "timestamp,username,owner,program,Event,N\xc3\xa9\nusername same\nowner same\nprogram same\n"
            "N\xc3\xa9 same\n")
      << szRecord;
}

// A text that is not exactly one JSON object makes no record.
TEST(EventsRecord, EventTextsThatAreNotOneObjectMakeNoRecord) {
  for (const char* sz : {
           R"({"Event":"2","EventSeqNum":"5")",            // cut short
           R"({"Event":"2","EventSeqNum":"5"} trailing)",  // trailing text
           R"({"Event":"2"}{"Event":"3"})",                // two objects
           R"(Event=2&EventSeqNum=5)",                     // not JSON
           R"(x{"Event":"2"})",                            // text in front
           R"({'Event':'2'})",                             // apostrophes
           R"({Event:"2"})",                               // a bare name
           R"({"Event":"2",})",                            // a comma too many
           R"({"Event":"2","n":1.e3})",                    // a point without digits
           R"({"Event":"\x"})",                            // a bad escape
           "",
       }) {
    // The starting text only serves the failure message; the test doesn't check what a refusal
    // leaves in the buffer.
    char szRecord[cosusbhttp::kEventsRecordMax + 1] = "unchanged";
    std::string strSection;
    EXPECT_FALSE(cosusbhttp::BuildEventsRecord(sz, Buttons("Bob", "/bin/x").c_str(), "u", 42, szRecord,
                                               sizeof(szRecord), &strSection))
        << sz << " gave " << szRecord;
    // The first texts do name button 2, which the buttons text has, yet a refused event must not
    // report a pressed button.
    EXPECT_TRUE(strSection.empty()) << sz;
  }
}

// ---------------------------------------------------------------------------
// The sequence number from network answers, and the long poll's URL.

TEST(EventSeqNum, NetworkAnswerRules) {
  ostest::TestMem mem;
  ostest::TestLog log{0x5};
  COsUsbHttpImpl* pimpl = new COsUsbHttpImpl();
  struct Case {
    const char* szBody;
    uint32_t u32Before;
    uint32_t u32After;
    bool bParsed;
    bool bBadLogged;
  };
  // A number counts at the top level or inside "Registered", and "skip" keeps the present one. A
  // missing, misplaced or non-numeric value sets 0 and is logged. Text that can't be parsed
  // changes nothing and answers false.
  for (const Case& c : {
           Case{"{\"EventSeqNum\":\"7\",\"Event\":\"2\"}", 3, 7, true, false},
           Case{"{\"Registered\":{\"PCID\":\"x\",\"EventSeqNum\":\"12\"}}", 3, 12, true, false},
           Case{"{\"EventSeqNum\":\"skip\",\"Event\":\"monitoring\"}", 3, 3, true, false},
           Case{"{\"Event\":\"2\"}", 3, 0, true, true},
           Case{"{\"Other\":{\"EventSeqNum\":\"5\"}}", 3, 0, true, true},
           Case{"{\"EventSeqNum\":\"abc\"}", 3, 0, true, true},
           Case{"not json {", 3, 3, false, false},
       }) {
    pimpl->m_ulEventSeqNum = c.u32Before;
    // The log keeps the lines of the earlier cases, so only a rise of the count belongs to this
    // one.
    const int iBad = log.Count("bad EventSeqNum");
    EXPECT_EQ(cosusbhttp::ApplyEventSeqNum(pimpl, c.szBody), c.bParsed) << c.szBody;
    EXPECT_EQ(pimpl->m_ulEventSeqNum, c.u32After) << c.szBody;
    EXPECT_EQ(log.Count("bad EventSeqNum") > iBad, c.bBadLogged) << c.szBody;
  }
  delete pimpl;
}

TEST(EventSeqNum, LongPollUrlCarriesSequenceAndHoldAndFitsItsRoom) {
  COsUsbHttpImpl* pimpl = new COsUsbHttpImpl();
  SStrCpy(pimpl->m_szBaseUrl, sizeof(pimpl->m_szBaseUrl), "http://127.0.0.1:8080");
  SStrCpy(pimpl->m_szPcid, sizeof(pimpl->m_szPcid), "0f8fad5b-d9cb-469f-a165-70867728950e");
  pimpl->m_ulEventSeqNum = 7;
  // The first URL has 109 characters and fits. The longer base URL has 59 characters in place of
  // 21, which makes 147: the function must then answer false, not cut the URL short.
  char szUrl[128];
  ASSERT_TRUE(cosusbhttp::LongPollUrl(pimpl, 35000, szUrl, sizeof(szUrl)));
  EXPECT_STREQ(szUrl,
               "http://127.0.0.1:8080/api/scanner/event?PCID=0f8fad5b-d9cb-469f-a165-70867728950e&EventSeqNum=7&"
               "Timeout=30&LP");
  SStrCpy(pimpl->m_szBaseUrl, sizeof(pimpl->m_szBaseUrl),
          "https://a-very-long-scanner-host-name.example.internal:8443");
  EXPECT_FALSE(cosusbhttp::LongPollUrl(pimpl, 35000, szUrl, sizeof(szUrl)));
  delete pimpl;
}

}  // namespace
