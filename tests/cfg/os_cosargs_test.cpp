/*
 * Exercises how one process hands its settings to another through environment variables: composing
 * the arguments text, publishing it in narrow, wide and Base64 form, reading it back, clearing it,
 * and deriving early settings from it. The usual path is Build, then Publish or a spawned child,
 * then a read in the same thread, in another thread or in the child. Building comes first because
 * an empty text publishes nothing. The tests share one process-wide state with the library, which
 * the fixture resets around every test that uses it. The path helpers at the end work on a struct
 * passed in and need no fixture.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

// The handed-down settings state is read back directly.
#include "internal/cfg/cosargs_state.h"
#include "os_cosargs.h"
#include "os_coscfg.h"
#include "os_coscfgenv.h"
#include "os_cosencode.h"
#include "os_cossync.h"
#include "os_costhread.h"
#include "peer_process.h"
#include "test_log.h"

namespace {

constexpr int32_t kWaitMs = 60000;

const char* const kNames[] = {"QXR_OSSERVICESARGUMENTS", "QXR_OSSERVICESARGUMENTSUNICODE",
                              "QXR_OSSERVICESARGUMENTSB64"};

// The ids are those of the caller, so this must run on the thread that published. With process
// 0x1a2b and thread 0x1a2c, a base of QXR_OSSERVICESARGUMENTS becomes
// QXR_OSSERVICESARGUMENTS_1a2b_1a2c.
std::string ThreadName(const char* a_szBase) {
  // Large enough for the longest base used here: 30 characters, two underscores, two ids of at
  // most 16 hex digits and the terminator make 65.
  char sz[128];
  std::snprintf(sz, sizeof(sz), "%s_%llx_%llx", a_szBase, static_cast<unsigned long long>(OsGetCurrentProcessId()),
                static_cast<unsigned long long>(OsGetCurrentThreadId()));
  return sz;
}

bool IsSet(const std::string& a_name) { return !GetEnvIsMissing(a_name.c_str()); }

// Environment and library state outlive a single test, so both SetUp and TearDown clean them; a
// test may then write either one freely, as long as it uses names that are cleaned here or removes
// its own.
class ArgsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OsServicesClearArguments(OS_CLEARARGUMENTS_ALL);
    SetEnv("QXR_OSSERVICESARGUMENTSMASK", nullptr);
    SetEnv("QXR_OSSERVICESARGUMENTSDISABLED", nullptr);
    // The publication mask is loaded once and then kept in the state. Without this reset, a test
    // that sets its own mask would still publish under the mask of an earlier test.
    cosargs::ResetState();
    // Has to follow the reset. The fixed name makes the callersuniquename element predictable, so
    // that a whole text can be compared.
    SStrCpy(cosargs::GetState()->szUniqueName, sizeof(cosargs::GetState()->szUniqueName), "parent-1234");
  }
  void TearDown() override {
    // The ALL flag removes the variables but keeps the text; the TEXT flag is needed to empty that
    // too.
    OsServicesClearArguments(OS_CLEARARGUMENTS_ALL | OS_CLEARARGUMENTS_TEXT);
    SetEnv("QXR_OSSERVICESARGUMENTSMASK", nullptr);
    SetEnv("QXR_OSSERVICESARGUMENTSDISABLED", nullptr);
    cosargs::ResetState();
  }

  // The null fourth argument asks for a text composed from the other values; a non-null one would
  // be adopted instead. A null model leaves out the logmodel element.
  void Build(const char* a_szModel = "Model7") {
    OsServicesBuildArguments("/var/log/qxr/session", a_szModel, "5", nullptr, "/srv/root", "/srv/legacy", "scanapp",
                             false, true);
  }

  // The first call publishes and leaves the arguments lock held, the second releases it. Keep them
  // paired, or the lock stays busy for whoever needs it next.
  void Publish() {
    OsServicesPublishArguments(true);
    OsServicesPublishArguments(false);
  }

  // The child's report: the text between the source line and "END", and the
  // variables it still saw after reading.
  struct Child {
    std::string strStatus;
    std::string strSource;
    std::string strText;
    std::string strVars;
  };
  // Callers only build the text first: starting the peer publishes it and releases the lock
  // afterwards. The report is split by position, and an unexpected layout fails the test and
  // returns empty fields.
  Child RunChild() {
    ostest::ThreadPeer peer(kWaitMs);
    Child child;
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_EQ(peer.Start("args", {}), OS_STS_SUCCESS);
    const std::string strOut = peer.ReadAll();
    const size_t sizeStatus = strOut.find('\n');
    // If no newline was found, adding 1 to npos wraps to 0 and the search starts over harmlessly;
    // the check below rejects the output anyway.
    const size_t sizeSource = strOut.find('\n', sizeStatus + 1);
    const size_t sizeEnd = strOut.find("\nEND\n");
    if (sizeStatus == std::string::npos || sizeSource == std::string::npos || sizeEnd == std::string::npos) {
      ADD_FAILURE() << "child output: " << strOut;
      return child;
    }
    child.strStatus = strOut.substr(0, sizeStatus);
    child.strSource = strOut.substr(sizeStatus + 1, sizeSource - sizeStatus - 1);
    // For an empty text the end marker begins directly after the source line, so sizeEnd is
    // sizeSource + 1 and the length is 0.
    child.strText = strOut.substr(sizeSource + 1, sizeEnd - sizeSource - 1);
    // Skips the five characters of the end marker, its two newlines included.
    child.strVars = strOut.substr(sizeEnd + 5);
    return child;
  }

  ostest::TestMem m_mem;
  // The mask 0x5 is also what a text built without a log level reports as its loglevel, so
  // changing it breaks that test.
  ostest::TestLog m_log{0x5};
};

}  // namespace

// ---------------------------------------------------------------- the arguments text

TEST_F(ArgsTest, BuildWithModelWritesEveryElementInOrder) {
  // The exact string pins order and white space. Build passes its two flags as false and true,
  // which come out as frominterfaceopen and forcesetaccess, and the root appears a second time as
  // userrootpath.
  Build();
  EXPECT_STREQ(OsServicesGetArguments(),
               "<arguments>\n\t<rootpath><![CDATA[/srv/root]]></rootpath>\n"
               "\t<legacyrootpath><![CDATA[/srv/legacy]]></legacyrootpath>\n"
               "\t<userrootpath><![CDATA[/srv/root]]></userrootpath>\n"
               "\t<logpath><![CDATA[/var/log/qxr/session]]></logpath>\n\t<logmodel>Model7</logmodel>\n"
               "\t<loglevel>5</loglevel>\n\t<callersuniquename>parent-1234</callersuniquename>\n"
               "\t<overridefoldername></overridefoldername>\n\t<frominterfaceopen>false</frominterfaceopen>\n"
               "\t<forcesetaccess>true</forcesetaccess>\n\t<app><![CDATA[scanapp]]></app>\n</arguments>");
}

TEST_F(ArgsTest, BuildWithoutModelOrRootWritesNullRootAndInheritedRoots) {
  // The inherited path stands in for the legacy and user roots only. The root itself is written as
  // the literal text (null).
  SStrCpy(cosargs::GetState()->szInheritedRootPath, 512, "/inherited");
  OsServicesBuildArguments("/logs", nullptr, nullptr, nullptr, nullptr, nullptr, "app", true, false);
  const std::string str = OsServicesGetArguments();
  EXPECT_EQ(str.find("<logmodel>"), std::string::npos);
  EXPECT_NE(str.find("<rootpath><![CDATA[(null)]]></rootpath>"), std::string::npos);
  EXPECT_NE(str.find("<legacyrootpath><![CDATA[/inherited]]></legacyrootpath>"), std::string::npos);
  EXPECT_NE(str.find("<userrootpath><![CDATA[/inherited]]></userrootpath>"), std::string::npos);
  EXPECT_NE(str.find("<frominterfaceopen>true</frominterfaceopen>"), std::string::npos);
  EXPECT_NE(str.find("<loglevel>5</loglevel>"), std::string::npos);  // the log's level mask
}

TEST_F(ArgsTest, InheritFalseInDefaultArgumentsBuildsNothing) {
  // The switch sits in the default arguments, not in the call, and suppresses the build even
  // though every value is supplied.
  SStrCpy(cosargs::GetState()->szDefaultArguments, OS_ARGUMENTS_SIZE, "<x><inherit>false</inherit></x>");
  Build();
  EXPECT_STREQ(OsServicesGetArguments(), "");
}

TEST_F(ArgsTest, AdoptedTextIsTakenAsItIs) {
  OsServicesBuildArguments(nullptr, nullptr, nullptr, "<arguments><logfile>/l</logfile></arguments>", nullptr, nullptr,
                           nullptr, false, false);
  EXPECT_STREQ(OsServicesGetArguments(), "<arguments><logfile>/l</logfile></arguments>");
}

// ---------------------------------------------------------------- publication forms

TEST_F(ArgsTest, DefaultMaskPublishesAllFormsUnderBothNames) {
  Build();
  Publish();
  const std::string strText = OsServicesGetArguments();
  for (const char* szName : kNames) {
    EXPECT_TRUE(IsSet(szName)) << szName;
    EXPECT_TRUE(IsSet(ThreadName(szName))) << szName;
  }
  char szB64[4096];
  ASSERT_EQ(GetEnv("QXR_OSSERVICESARGUMENTSB64", "", sizeof(szB64), szB64, false), OS_STS_SUCCESS);
  uint8_t au8Decoded[4096];
  size_t sizeDecoded = 0;
  // The decoded length is compared along with the bytes, so a terminator encoded by mistake would
  // show up as a difference.
  ASSERT_EQ(OsMemBase64Decode(au8Decoded, sizeof(au8Decoded), &sizeDecoded, szB64, std::strlen(szB64)), OS_STS_SUCCESS);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(au8Decoded), sizeDecoded), strText);
  char szWide[4096];
  ASSERT_EQ(GetEnv("QXR_OSSERVICESARGUMENTSUNICODE", "", sizeof(szWide), szWide, true), OS_STS_SUCCESS);
  EXPECT_EQ(szWide, strText);
  // The first of the two angle brackets belongs to the log message, which wraps the text; the
  // second opens the arguments element.
  EXPECT_TRUE(m_log.Has("QXR_OSSERVICESARGUMENTS set...<<arguments>"));
}

// Mask bit 1 stands for the narrow form, 2 for the wide form and 4 for Base64. The mask is kept as
// text because it travels through the environment.
struct MaskCase {
  const char* szMask;
  bool bNarrow, bWide, bB64;
};

class ArgsMaskTest : public ArgsTest, public ::testing::WithParamInterface<MaskCase> {};

TEST_P(ArgsMaskTest, MaskSelectsTheForms) {
  const MaskCase& mc = GetParam();
  // Must be set before the first publication, which is when the mask is loaded.
  SetEnv("QXR_OSSERVICESARGUMENTSMASK", mc.szMask);
  Build();
  Publish();
  EXPECT_EQ(IsSet("QXR_OSSERVICESARGUMENTS"), mc.bNarrow);
  EXPECT_EQ(IsSet(ThreadName("QXR_OSSERVICESARGUMENTS")), mc.bNarrow);
  EXPECT_EQ(IsSet("QXR_OSSERVICESARGUMENTSUNICODE"), mc.bWide);
  EXPECT_EQ(IsSet(ThreadName("QXR_OSSERVICESARGUMENTSUNICODE")), mc.bWide);
  EXPECT_EQ(IsSet("QXR_OSSERVICESARGUMENTSB64"), mc.bB64);
  EXPECT_EQ(IsSet(ThreadName("QXR_OSSERVICESARGUMENTSB64")), mc.bB64);
}

// A mask of 6 is 2 + 4 and leaves out the narrow form. Both 0 and -3 fall back to all forms: taken
// as plain bits, -3 would lack bit 2 and drop the wide form, so a negative value is not used as a
// mask.
INSTANTIATE_TEST_SUITE_P(Masks, ArgsMaskTest,
                         ::testing::Values(MaskCase{"1", true, false, false}, MaskCase{"2", false, true, false},
                                           MaskCase{"4", false, false, true}, MaskCase{"6", false, true, true},
                                           MaskCase{"0", true, true, true}, MaskCase{"-3", true, true, true}));

TEST_F(ArgsTest, MaskIsLoadedOnceAndKept) {
  SetEnv("QXR_OSSERVICESARGUMENTSMASK", "1");
  Build();
  Publish();
  // Removes the variables while the text and the loaded mask survive, so the second Publish has
  // something to write and still writes it under mask 1, not 4.
  OsServicesClearArguments(OS_CLEARARGUMENTS_ALL);
  SetEnv("QXR_OSSERVICESARGUMENTSMASK", "4");
  Publish();
  EXPECT_TRUE(IsSet("QXR_OSSERVICESARGUMENTS"));
  EXPECT_FALSE(IsSet("QXR_OSSERVICESARGUMENTSB64"));
}

TEST_F(ArgsTest, PublishAddsTheEarlyModelFolderWhenTheTextLacksIt) {
  // Stands for a model learned from the early settings. Publishing inserts it between logpath and
  // loglevel, and changes the stored text itself, not just the published copies.
  SStrCpy(cosargs::GetState()->early.szModelFolder, 32, "ModelX");
  Build(nullptr);
  Publish();
  EXPECT_NE(std::string(OsServicesGetArguments()).find("</logpath>\n\t<logmodel>ModelX</logmodel>\n\t<loglevel>"),
            std::string::npos);
}

TEST_F(ArgsTest, EmptyTextPublishesNothing) {
  Publish();
  for (const char* szName : kNames) EXPECT_FALSE(IsSet(szName)) << szName;
}

TEST_F(ArgsTest, ArgumentsLockIsHeldUntilReleased) {
  Build();
  OsServicesPublishArguments(true);
  // The lock is not recursive: even the thread that holds it gets BUSY.
  EXPECT_EQ(OsSyncSpinLockNoWait(&cosargs::GetState()->u32Lock), OS_STS_BUSY);
  OsServicesPublishArguments(false);
  ASSERT_EQ(OsSyncSpinLockNoWait(&cosargs::GetState()->u32Lock), OS_STS_SUCCESS);
  // The successful attempt above took the lock, so it has to be given back.
  OsSyncSpinUnlock(&cosargs::GetState()->u32Lock);
}

// ---------------------------------------------------------------- reading back

TEST_F(ArgsTest, SameThreadReadsItsOwnBase64NameAnotherThreadTheGenericOne) {
  // Reading tries the names carrying the caller's own ids before the generic ones, and Base64
  // before the other forms.
  Build();
  Publish();
  const std::string strText = OsServicesGetArguments();
  char szRead[OS_ARGUMENTS_SIZE];
  ASSERT_EQ(OsServicesReadArguments(szRead, sizeof(szRead), false), OS_STS_SUCCESS);
  EXPECT_EQ(szRead, strText);
  EXPECT_EQ(OsServicesGetArgumentsSource(), ThreadName("QXR_OSSERVICESARGUMENTSB64"));

  std::string strSource;
  // The new thread has another thread id, so no published thread name matches and the generic name
  // is used. The source is copied inside the thread and compared only after the join.
  std::thread([&] {
    char sz[OS_ARGUMENTS_SIZE];
    EXPECT_EQ(OsServicesReadArguments(sz, sizeof(sz), false), OS_STS_SUCCESS);
    EXPECT_EQ(sz, strText);
    strSource = OsServicesGetArgumentsSource();
  }).join();
  EXPECT_EQ(strSource, "QXR_OSSERVICESARGUMENTSB64");
}

// Each preferred form is spoiled in its own way: the Base64 does not decode, and the wide text
// lacks its closing tag. The reader moves on to the narrow form instead of failing at the first
// bad one.
TEST_F(ArgsTest, BadCandidatesAreSkipped) {
  const std::string strGood = "<arguments>\n\t<loglevel>3</loglevel>\n</arguments>";
  SetEnv("QXR_OSSERVICESARGUMENTSB64", "not*base64!");
  SetEnv("QXR_OSSERVICESARGUMENTSUNICODE", "<arguments> without its end");
  SetEnv("QXR_OSSERVICESARGUMENTS", strGood.c_str());
  char szRead[OS_ARGUMENTS_SIZE];
  ASSERT_EQ(OsServicesReadArguments(szRead, sizeof(szRead), false), OS_STS_SUCCESS);
  EXPECT_EQ(szRead, strGood);
  EXPECT_STREQ(OsServicesGetArgumentsSource(), "QXR_OSSERVICESARGUMENTS");
}

TEST_F(ArgsTest, NothingAcceptedLeavesTheBufferEmpty) {
  char szRead[OS_ARGUMENTS_SIZE] = "stale";
  EXPECT_EQ(OsServicesReadArguments(szRead, sizeof(szRead), false), OS_STS_NODATA);
  EXPECT_STREQ(szRead, "");
  // The source names the last candidate tried even when none was accepted, so only the status
  // tells whether a text was read.
  EXPECT_STREQ(OsServicesGetArgumentsSource(), "QXR_OSSERVICESARGUMENTS");
}

// The text is longer than 64 bytes. It is refused rather than cut short, and the old buffer
// content is cleared.
TEST_F(ArgsTest, TooLongForTheBufferIsRefusedInEveryForm) {
  Build();
  Publish();
  char szSmall[64] = "stale";
  EXPECT_EQ(OsServicesReadArguments(szSmall, sizeof(szSmall), false), OS_STS_NODATA);
  EXPECT_STREQ(szSmall, "");
}

TEST_F(ArgsTest, NullBufferReadsIntoTheArgumentsText) {
  SetEnv("QXR_OSSERVICESARGUMENTS", "<arguments>x</arguments>");
  // A null buffer makes the library's own arguments text the target, replacing what it held.
  EXPECT_EQ(OsServicesReadArguments(nullptr, 0, false), OS_STS_SUCCESS);
  EXPECT_STREQ(OsServicesGetArguments(), "<arguments>x</arguments>");
}

TEST_F(ArgsTest, ClearFlagsRemoveWhatTheySay) {
  Build();
  Publish();
  // The THREAD flag removes the narrow and wide thread names but spares the Base64 one, which
  // takes the ALL flag to remove.
  OsServicesClearArguments(OS_CLEARARGUMENTS_THREAD);
  EXPECT_FALSE(IsSet(ThreadName("QXR_OSSERVICESARGUMENTS")));
  EXPECT_FALSE(IsSet(ThreadName("QXR_OSSERVICESARGUMENTSUNICODE")));
  EXPECT_TRUE(IsSet(ThreadName("QXR_OSSERVICESARGUMENTSB64")));
  EXPECT_TRUE(IsSet("QXR_OSSERVICESARGUMENTS"));
  OsServicesClearArguments(OS_CLEARARGUMENTS_THREAD | OS_CLEARARGUMENTS_GENERIC);
  for (const char* szName : kNames) EXPECT_FALSE(IsSet(szName)) << szName;
  // ALL works on the name's prefix without regard to case, so it also removes a variable that was
  // never published.
  SetEnv("qxr_osservicesargumentsOther", "1");
  OsServicesClearArguments(OS_CLEARARGUMENTS_ALL | OS_CLEARARGUMENTS_TEXT);
  EXPECT_FALSE(IsSet(ThreadName("QXR_OSSERVICESARGUMENTSB64")));
  EXPECT_FALSE(IsSet("qxr_osservicesargumentsOther"));
  EXPECT_STREQ(OsServicesGetArguments(), "");
}

// ---------------------------------------------------------------- a real child

TEST_F(ArgsTest, ChildReadsTheGenericBase64FormByDefault) {
  Build();
  // No Publish is needed here. The child has ids of its own, so it ends up at the generic name.
  Child child = RunChild();
  EXPECT_EQ(child.strStatus, "status=0");
  EXPECT_EQ(child.strSource, "source=QXR_OSSERVICESARGUMENTSB64");
  EXPECT_EQ(child.strText, OsServicesGetArguments());
  // Spawning released the arguments lock again.
  ASSERT_EQ(OsSyncSpinLockNoWait(&cosargs::GetState()->u32Lock), OS_STS_SUCCESS);
  OsSyncSpinUnlock(&cosargs::GetState()->u32Lock);
}

// Here szSource is the name the child reports, which for a refused read is the last one tried, and
// szVars is its list of variables after reading, in the order it prints them.
struct ChildCase {
  const char* szMask;
  const char* szDisabled;  // NULL: not set
  bool bAccepted;
  const char* szSource;
  const char* szVars;
};

class ArgsChildTest : public ArgsTest, public ::testing::WithParamInterface<ChildCase> {};

TEST_P(ArgsChildTest, ChildFindsTheFormsItWasGiven) {
  const ChildCase& cc = GetParam();
  SetEnv("QXR_OSSERVICESARGUMENTSMASK", cc.szMask);
  if (cc.szDisabled != nullptr) SetEnv("QXR_OSSERVICESARGUMENTSDISABLED", cc.szDisabled);
  Build();
  Child child = RunChild();
  // The child prints its status as a number: 0 when a text was accepted, 14 when none was.
  EXPECT_EQ(child.strStatus, cc.bAccepted ? "status=0" : "status=14");
  EXPECT_EQ(child.strSource, std::string("source=") + cc.szSource);
  EXPECT_EQ(child.strText, cc.bAccepted ? std::string(OsServicesGetArguments()) : std::string());
  EXPECT_EQ(child.strVars, cc.szVars);
}

// With the disabling variable at 1, reading removes that variable as well. Mask 3 then leaves
// nothing to read, since no Base64 form was published. At 0 it has no effect and stays set, and
// the wide form wins over the narrow one.
INSTANTIATE_TEST_SUITE_P(
    Children, ArgsChildTest,
    ::testing::Values(ChildCase{"1", nullptr, true, "QXR_OSSERVICESARGUMENTS",
                                "QXR_OSSERVICESARGUMENTS=set\nQXR_OSSERVICESARGUMENTSUNICODE=missing\n"
                                "QXR_OSSERVICESARGUMENTSB64=missing\nQXR_OSSERVICESARGUMENTSDISABLED=missing\n"},
                      ChildCase{"2", nullptr, true, "QXR_OSSERVICESARGUMENTSUNICODE",
                                "QXR_OSSERVICESARGUMENTS=missing\nQXR_OSSERVICESARGUMENTSUNICODE=set\n"
                                "QXR_OSSERVICESARGUMENTSB64=missing\nQXR_OSSERVICESARGUMENTSDISABLED=missing\n"},
                      // Disabled: the narrow and wide forms are removed, Base64 is still read.
                      ChildCase{"7", "1", true, "QXR_OSSERVICESARGUMENTSB64",
                                "QXR_OSSERVICESARGUMENTS=missing\nQXR_OSSERVICESARGUMENTSUNICODE=missing\n"
                                "QXR_OSSERVICESARGUMENTSB64=set\nQXR_OSSERVICESARGUMENTSDISABLED=missing\n"},
                      ChildCase{"3", "1", false, "QXR_OSSERVICESARGUMENTS",
                                "QXR_OSSERVICESARGUMENTS=missing\nQXR_OSSERVICESARGUMENTSUNICODE=missing\n"
                                "QXR_OSSERVICESARGUMENTSB64=missing\nQXR_OSSERVICESARGUMENTSDISABLED=missing\n"},
                      ChildCase{"3", "0", true, "QXR_OSSERVICESARGUMENTSUNICODE",
                                "QXR_OSSERVICESARGUMENTS=set\nQXR_OSSERVICESARGUMENTSUNICODE=set\n"
                                "QXR_OSSERVICESARGUMENTSB64=missing\nQXR_OSSERVICESARGUMENTSDISABLED=set\n"}));

// ---------------------------------------------------------------- early settings

namespace {

// Base64 turns 3 bytes into 4 characters, so the buffer takes inputs of just under 6 KB. A failed
// encoding is reported as a test failure.
std::string Base64(const std::string& a_str) {
  char sz[8192];
  size_t size = 0;
  EXPECT_EQ(
      OsMemBase64Encode(sz, sizeof(sz), &size, reinterpret_cast<const uint8_t*>(a_str.data()), a_str.size(), false),
      OS_STS_SUCCESS);
  return std::string(sz, size);
}

}  // namespace

TEST_F(ArgsTest, EarlySettingsTakeTheReceivedArguments) {
  SetEnv("QXR_OSSERVICESARGUMENTS",
         "<arguments>\n\t<logpath><![CDATA[/r/logs/app/app/log.2026]]></logpath>\n\t<logmodel>M9</logmodel>\n"
         "\t<loglevel>7</loglevel>\n\t<callersuniquename>up-1</callersuniquename>\n"
         "\t<overridefoldername>of</overridefoldername>\n</arguments>");
  // The log root comes from the log path: the last folder is dropped and the two equal app folders
  // become one. The single logmodel value fills both model folder and model name, and a log path
  // from the parent means this process does not own the folder.
  OsServicesReadEarlySettings(false);
  const OsServicesEarlySettings* pes = OsServicesGetEarlySettings();
  EXPECT_STREQ(pes->szLogPath, "/r/logs/app/app/log.2026");
  EXPECT_STREQ(pes->szLogRoot, "/r/logs/app");
  EXPECT_STREQ(pes->szLogLevel, "7");
  EXPECT_STREQ(pes->szModelFolder, "M9");
  EXPECT_STREQ(pes->szModelName, "M9");
  EXPECT_STREQ(pes->szCallersUniqueName, "up-1");
  EXPECT_STREQ(pes->szOverrideFolderName, "of");
  EXPECT_FALSE(pes->bOwnsLogFolder);
  EXPECT_STREQ(OsServicesGetArgumentsSource(), "QXR_OSSERVICESARGUMENTS");
}

TEST_F(ArgsTest, EarlySettingsRunOnceAndOwnTheLogFolderWithoutArguments) {
  OsServicesReadEarlySettings(false);
  EXPECT_TRUE(OsServicesGetEarlySettings()->bOwnsLogFolder);
  SetEnv("QXR_OSSERVICESARGUMENTS", "<arguments><loglevel>7</loglevel></arguments>");
  // The settings were already read, so the variable set in between is ignored until the state is
  // reset.
  OsServicesReadEarlySettings(false);
  EXPECT_STREQ(OsServicesGetEarlySettings()->szLogLevel, "");
}

// The store and the start-up ask for the application a parent named.
TEST_F(ArgsTest, DrvletAppIsTheOneAParentHandedDown) {
  SetEnv("QXR_DRVLETINFOB64", Base64("<d><modeldir>M1</modeldir><drvletapp>/opt/m1/scanapp</drvletapp></d>").c_str());
  OsServicesReadEarlySettings(false);
  // The application name was copied into the state by the read above, so the lookup still works
  // without the variable. It must be gone before the second read, which expects no name.
  SetEnv("QXR_DRVLETINFOB64", nullptr);
  EXPECT_STREQ(OsCfgGetDrvletApp(), "/opt/m1/scanapp");

  cosargs::ResetState();
  OsServicesReadEarlySettings(false);
  EXPECT_STREQ(OsCfgGetDrvletApp(), "");
}

TEST_F(ArgsTest, OverrideTextRewritesTheReceivedArgumentsAndRepublishes) {
  // Limits the republication to the narrow form, the one checked below.
  SetEnv("QXR_OSSERVICESARGUMENTSMASK", "1");
  SetEnv("QXR_OSSERVICESARGUMENTS",
         "<arguments>\n\t<callersuniquename>up-1</callersuniquename>\n"
         "\t<overridefoldername>old</overridefoldername>\n</arguments>");
  SetEnv("QXR_OSSERVICESOVERRIDEB64",
         Base64("<o><callersuniquename>caller9</callersuniquename><overridefoldername>ovr</overridefoldername>"
                "<modeldir>MX</modeldir></o>")
             .c_str());
  SetEnv("QXR_DRVLETINFOB64", Base64("<d><drvletapp>drvapp</drvletapp></d>").c_str());
  // The override replaces the two elements already present in the received text. Its modeldir is
  // not added to that text but becomes the model folder.
  OsServicesReadEarlySettings(false);
  const char* szExpected =
      "<arguments>\n\t<callersuniquename>caller9</callersuniquename>\n"
      "\t<overridefoldername>ovr</overridefoldername>\n</arguments>";
  EXPECT_STREQ(OsServicesGetArguments(), szExpected);
  char szEnv[OS_ARGUMENTS_SIZE];
  ASSERT_EQ(GetEnv("QXR_OSSERVICESARGUMENTS", "", sizeof(szEnv), szEnv, false), OS_STS_SUCCESS);
  EXPECT_STREQ(szEnv, szExpected);
  // The override variable is removed once it has been applied.
  EXPECT_FALSE(IsSet("QXR_OSSERVICESOVERRIDEB64"));
  const OsServicesEarlySettings* pes = OsServicesGetEarlySettings();
  EXPECT_TRUE(pes->bOverride);
  EXPECT_TRUE(pes->bDrvlet);
  EXPECT_STREQ(pes->szDrvletApp, "drvapp");
  EXPECT_STREQ(pes->szModelFolder, "MX");
  EXPECT_NE(std::string(pes->szOverride).find("<modeldir>MX</modeldir>"), std::string::npos);
  // The fixture does not clean this variable, so it would otherwise reach later tests.
  SetEnv("QXR_DRVLETINFOB64", nullptr);
}

// The log root test reuses this type, with szModel holding the expected root. An empty string
// means that no result is expected.
struct PathCase {
  const char* szPath;
  const char* szModel;
};

class ModelNameTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(ModelNameTest, FromTheApplicationPath) {
  OsServicesEarlySettings es{};
  cosargs::ModelNameFromPath(GetParam().szPath, &es);
  EXPECT_STREQ(es.szModelName, GetParam().szModel);
}

// Backslashes count as separators and repeated separators as one. The model is the folder above
// lib, or the folder that directly holds the .ds or .DLL file. A path below /usr/local yields no
// model despite its lib folder, and neither does a plain tool in bin.
INSTANTIATE_TEST_SUITE_P(Paths, ModelNameTest,
                         ::testing::Values(PathCase{"/opt/x/Model7/lib/libdrv.so", "Model7"},
                                           PathCase{"/opt//x\\\\Model7/lib/libdrv.so", "Model7"},
                                           PathCase{"C:\\twain_32\\Model7\\Model7.ds", "Model7"},
                                           PathCase{"/opt/x/Model8/ScanWIA.DLL", "Model8"},
                                           PathCase{"/usr/local/Model7/lib/libdrv.so", ""},
                                           PathCase{"/opt/x/bin/tool", ""}));

// The last part is dropped and the two before it must be equal; one of them is kept. In
// /r/logs/app/app the dropped part is the second app, which leaves logs and app, so there is no
// root. Backslashes come out as forward slashes.
TEST(LogRoot, TwoEqualFoldersBeforeTheLogFolder) {
  const PathCase acase[] = {{"/r/logs/app/app/log.1", "/r/logs/app"},
                            {"\\r\\a\\a\\log.1", "/r/a"},
                            {"/r/logs/app/other/log.1", ""},
                            {"/r/logs/app/app", ""}};
  for (const PathCase& pc : acase) {
    OsServicesEarlySettings es{};
    SStrCpy(es.szLogPath, sizeof(es.szLogPath), pc.szPath);
    cosargs::LogRootFromLogPath(&es);
    EXPECT_STREQ(es.szLogRoot, pc.szModel) << pc.szPath;
  }
}
