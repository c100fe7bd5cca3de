// The zip records and checks on their own, and the nested log packages
// behind the in-house switch.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// The record builders, the name check, the end-record search and the
// password material are internal to the zip component.
#include "internal/cfg/coscfg_tags.h"
#include "internal/pkg/coszip_format.h"
#include "internal/pkg/coszip_passwords.h"
#include "os_coscfg.h"
#include "os_cosglobals.h"
#include "os_coszip.h"
#include "os_coszip_support.h"
#include "test_files.h"
#include "test_log.h"
#include "test_process.h"

namespace fs = std::filesystem;
using namespace coszip;

namespace {

// Each name goes in with its length, and a single bad part fails the whole name. Dots count only
// when they make up a whole part, so "..a/b.." passes while "a/.." does not, and "a/../../b" fails
// without being resolved first. A backslash separates parts just as a slash does, and a drive
// prefix fails even with no separator after it.
TEST(ZipNames, OnlyNamesBelowTheDestinationPass) {
  const struct {
    const char* sz;
    bool bSafe;
  } aCases[] = {
      {"a.txt", true},
      {"a/b/c.txt", true},
      {"a/", true},
      {"a\\b.txt", true},
      {"..a/b..", true},
      {".hidden", true},
      {"", false},
      {".", false},
      {"..", false},
      {"../", false},
      {"./a", false},
      {"a/./b", false},
      {"../a", false},
      {"a/../../b", false},
      {"a/..", false},
      {"..\\a", false},
      {"a\\..\\..\\b", false},
      {"/etc/passwd", false},
      {"\\\\server\\x", false},
      {"C:a.txt", false},
      {"c:/a.txt", false},
      {"a//b", false},
      {"/", false},
      {"\\", false},
  };
  for (const auto& c : aCases) EXPECT_EQ(c.bSafe, NameIsSafe(c.sz, std::strlen(c.sz))) << c.sz;
  // The length is given by hand because strlen would stop at the zero byte and test just "a",
  // which passes.
  EXPECT_FALSE(NameIsSafe("a\0b", 3));
  // All 512 characters are harmless on their own, so the length alone has to make this name fail.
  const std::string strLong(512, 'n');
  EXPECT_FALSE(NameIsSafe(strLong.c_str(), strLong.size()));
}

// Only a name outside ASCII that is UTF-8 throughout is marked UTF-8; its
// headers carry the Unicode Path extra after a ZIP64 extra.
TEST(ZipNames, NamesOutsideAsciiThatAreUtf8AreMarked) {
  // ASCII names, the empty one included, need no mark. The bad rows each break one UTF-8 rule:
  // "\xed\xa0\x80" would decode to U+D800 and "\xf4\x90\x80\x80" to U+110000. The last row has a
  // good two-byte sequence before a stray byte, which shows that one valid character is not
  // enough.
  const struct {
    const char* sz;
    bool bMarked;
  } aCases[] = {
      {"plain/a.txt", false},      {"", false}, {"caf\xc3\xa9.txt", true}, {"\xe6\x97\xa5/\xf0\x9f\x93\x84", true},
      {"caf\x82.txt", false},       // code page 437
      {"caf\xc3", false},           // cut in a sequence
      {"\xc0\xaf", false},          // overlong "/"
      {"\xed\xa0\x80", false},      // a surrogate
      {"\xf4\x90\x80\x80", false},  // past U+10FFFF
      {"ok\xc3\xa9\xff", false},
  };
  for (const auto& c : aCases) EXPECT_EQ(c.bMarked, NameWantsUtf8Flag(c.sz)) << c.sz;

  const char szName[] = "caf\xc3\xa9";
  // The terminator is left out, which gives 5 bytes for four visible characters. Header lengths
  // count bytes, not characters.
  const size_t sizeName = sizeof(szName) - 1;
  uint32_t au32Table[256];
  CrcTable(au32Table);
  // This is the usual zip CRC-32, started from all ones and inverted at the end, but taken over
  // the name bytes rather than file data. A reader uses it to tell whether the Unicode name still
  // belongs to the name in the header.
  const uint32_t u32Crc = ~CrcUpdate(au32Table, 0xFFFFFFFFu, reinterpret_cast<const uint8_t*>(szName), sizeName);
  // The compressed size stays 0 here, yet the central extra below is expected to hold both sizes
  // and the offset: with bZip64 set, the sizes are written together whether or not each one
  // overflows.
  HeaderFields fields = {};
  fields.u16Flags = kFlagUtf8;
  fields.u64Size = 0x123456789ull;
  fields.u64Offset = 0x200000000ull;
  fields.bZip64 = true;
  // The extra is a two-byte id, a two-byte data length, a version byte, the CRC and then the name.
  // The data length leaves out the four bytes of id and length, so the 5-byte name gives 5 + 5 =
  // 10, while the whole extra takes 9 + 5 = 14.
  auto CheckUnicode = [&](const uint8_t* a_pu8) {
    EXPECT_EQ(0x7075, Get16(a_pu8));
    EXPECT_EQ(5 + sizeName, Get16(a_pu8 + 2));
    EXPECT_EQ(1, a_pu8[4]);
    EXPECT_EQ(u32Crc, Get32(a_pu8 + 5));
    EXPECT_EQ(0, std::memcmp(a_pu8 + 9, szName, sizeName));
  };
  // LocalHeader is given no buffer size, so the caller has to provide kLocalMax bytes.
  uint8_t au8[kLocalMax];
  // After the fixed part and the name come 20 bytes of ZIP64 extra (4 of header and two 8-byte
  // sizes) and the Unicode Path extra. The extra length at offset 28 covers both: 20 + 14 = 34.
  ASSERT_EQ(kLocalSize + sizeName + 20 + 9 + sizeName, LocalHeader(fields, szName, au8));
  EXPECT_EQ(kFlagUtf8, Get16(au8 + 6));
  EXPECT_EQ(20 + 9 + sizeName, Get16(au8 + 28));
  EXPECT_EQ(0x0001, Get16(au8 + kLocalSize + sizeName));
  CheckUnicode(au8 + kLocalSize + sizeName + 20);
  std::vector<uint8_t> vec;
  CentralHeader(fields, szName, "c", &vec);
  // The central ZIP64 extra is 8 bytes longer than the local one because it also holds the offset:
  // 4 + 3 * 8 = 28. The final 1 is the entry comment "c", which must follow the extras.
  ASSERT_EQ(kCentralSize + sizeName + 28 + 9 + sizeName + 1, vec.size());
  EXPECT_EQ(kFlagUtf8, Get16(vec.data() + 8));
  EXPECT_EQ(28 + 9 + sizeName, Get16(vec.data() + 30));
  EXPECT_EQ(0x0001, Get16(vec.data() + kCentralSize + sizeName));
  CheckUnicode(vec.data() + kCentralSize + sizeName + 28);
  EXPECT_EQ('c', vec.back());
}

// ZIP64 records as APPNOTE lays them out: version 45, a local extra with
// both sizes only, a central extra with just the fields that overflow.
TEST(ZipRecords, Zip64HeadersCarryOnlyWhatAppnoteAsksFor) {
  HeaderFields fields = {};
  fields.u64Size = 0x123456789ull;
  fields.u64Compressed = 0x100000000ull;
  fields.u64Offset = 0x200000000ull;
  fields.bZip64 = true;
  uint8_t au8[kLocalMax];
  ASSERT_EQ(kLocalSize + 1 + 20, LocalHeader(fields, "n", au8));
  EXPECT_EQ(kVersion64, Get16(au8 + 4));
  // The 32-bit size fields hold the all-ones marker, which sends a reader to the extra for the
  // real values.
  EXPECT_EQ(kMax32, Get32(au8 + 18));
  EXPECT_EQ(kMax32, Get32(au8 + 22));
  EXPECT_EQ(20, Get16(au8 + 28));
  const uint8_t* pu8Extra = au8 + kLocalSize + 1;
  EXPECT_EQ(1, Get16(pu8Extra));
  EXPECT_EQ(16, Get16(pu8Extra + 2));
  // The extra holds the uncompressed size first, the reverse of the fixed header, where the
  // compressed size at 18 comes before the uncompressed one at 22.
  EXPECT_EQ(fields.u64Size, Get64(pu8Extra + 4));
  EXPECT_EQ(fields.u64Compressed, Get64(pu8Extra + 12));

  std::vector<uint8_t> vec;
  CentralHeader(fields, "n", "", &vec);
  ASSERT_EQ(kCentralSize + 1 + 28, vec.size());
  // In a central header the version needed to extract is at offset 6, since the version of the
  // writer comes before it. In the local header it is at 4.
  EXPECT_EQ(kVersion64, Get16(vec.data() + 6));
  EXPECT_EQ(kMax32, Get32(vec.data() + 42));
  EXPECT_EQ(24, Get16(vec.data() + kCentralSize + 1 + 2));
  EXPECT_EQ(fields.u64Size, Get64(vec.data() + kCentralSize + 1 + 4));
  EXPECT_EQ(fields.u64Compressed, Get64(vec.data() + kCentralSize + 1 + 12));
  EXPECT_EQ(fields.u64Offset, Get64(vec.data() + kCentralSize + 1 + 20));

  // Only the offset is too large: the extra holds it alone.
  fields.u64Size = fields.u64Compressed = 10;
  // The flag is off, so the offset alone must bring in the extra, and that extra shrinks to 4 + 8
  // = 12 bytes. The compressed size of 10 stays in its own 32-bit field.
  fields.bZip64 = false;
  // Emptied so that the size and the offsets below count from this header alone.
  vec.clear();
  CentralHeader(fields, "n", "c", &vec);
  ASSERT_EQ(kCentralSize + 1 + 12 + 1, vec.size());
  EXPECT_EQ(10u, Get32(vec.data() + 20));
  EXPECT_EQ(8, Get16(vec.data() + kCentralSize + 1 + 2));
  EXPECT_EQ(fields.u64Offset, Get64(vec.data() + kCentralSize + 1 + 4));
  // Small items keep version 20 and no extra.
  fields.u64Offset = 100;
  vec.clear();
  CentralHeader(fields, "n", "", &vec);
  EXPECT_EQ(kCentralSize + 1, vec.size());
  EXPECT_EQ(kVersion, Get16(vec.data() + 6));
}

// Builds an end record for an archive on a single disk: the count for this disk and the total are
// the same, and the disk numbers stay zero from the vector's initial fill. The values are not
// checked against each other, so tests can build contradictory records. This function hides the
// struct of the same name, which is why the test below writes coszip::EndRecord.
std::vector<uint8_t> EndRecord(uint16_t a_u16Records, uint32_t a_u32Size, uint32_t a_u32Offset,
                               const std::string& a_strComment) {
  std::vector<uint8_t> vec(kEndSize + a_strComment.size());
  Put32(vec.data(), kSigEnd);
  Put16(vec.data() + 8, a_u16Records);
  Put16(vec.data() + 10, a_u16Records);
  Put32(vec.data() + 12, a_u32Size);
  Put32(vec.data() + 16, a_u32Offset);
  Put16(vec.data() + 20, uint16_t(a_strComment.size()));
  std::copy(a_strComment.begin(), a_strComment.end(), vec.begin() + kEndSize);
  return vec;
}

// The archive is 46 + 22 + 22 = 90 bytes. The fake record at 68 has an empty comment and ends
// exactly at the end of the archive, so its signature and comment length look right. Only its
// directory offset of 7777 gives it away, and the search must go on to the real record at 46.
TEST(ZipEnd, TheRecordThatHoldsTogetherIsFound) {
  // A directory of one 46-byte header at 0, then the end record.
  std::vector<uint8_t> vecArchive(46, 0);
  Put32(vecArchive.data(), kSigCentral);
  // Its comment holds what looks like an end record pointing nowhere.
  const std::vector<uint8_t> vecFake = EndRecord(1, 46, 7777, "");
  const std::string strComment(vecFake.begin(), vecFake.end());
  const std::vector<uint8_t> vecEnd = EndRecord(1, 46, 0, strComment);
  vecArchive.insert(vecArchive.end(), vecEnd.begin(), vecEnd.end());
  coszip::EndRecord endrecord = {};
  ASSERT_TRUE(FindEnd(vecArchive.data(), vecArchive.size(), vecArchive.size(), &endrecord, nullptr, nullptr));
  EXPECT_EQ(46u, endrecord.u64EndOffset);
  EXPECT_EQ(1u, endrecord.u64Records);
  EXPECT_EQ(strComment.size(), endrecord.u16CommentLength);

  // Bounds: a directory past its end record, more records than it can hold.
  for (const auto& vec : {EndRecord(1, 46, 1, ""), EndRecord(2, 46, 0, ""), EndRecord(0, 46, 0, "")}) {
    // In front of the record are just 46 bytes. The first record claims a directory from 1 to 47,
    // the second claims two headers of at least 46 bytes each, and the third claims no entries but
    // a directory that is not empty.
    std::vector<uint8_t> vecBad(46, 0);
    vecBad.insert(vecBad.end(), vec.begin(), vec.end());
    EXPECT_FALSE(FindEnd(vecBad.data(), vecBad.size(), vecBad.size(), &endrecord, nullptr, nullptr));
  }
  // An empty archive: only the end record.
  const std::vector<uint8_t> vecEmpty = EndRecord(0, 0, 0, "");
  // Zero records are valid when the directory size is zero as well, unlike the third case above.
  ASSERT_TRUE(FindEnd(vecEmpty.data(), vecEmpty.size(), vecEmpty.size(), &endrecord, nullptr, nullptr));
  EXPECT_EQ(0u, endrecord.u64Records);
}

TEST(ZipComment, ThePackageCommentIsReadBounded) {
  ostest::TestMem mem;  // the JSON reader allocates through it
  ostest::TestLog log;
  PackageComment pc;
  const std::string str = "{'type':'5','brand':'Vorel','modeldir':'m1','version':'A'}";
  // The package comment uses single quotes, which strict JSON does not allow, so the parser has to
  // accept this form as well as the double-quoted one below.
  ASSERT_TRUE(ParsePackageComment(str.data(), str.size(), &pc));
  EXPECT_STREQ("5", pc.szType);
  EXPECT_STREQ("Vorel", pc.szBrand);
  EXPECT_STREQ("m1", pc.szModelDir);
  EXPECT_STREQ("A", pc.szVersion);
  // Spaces around the tokens are allowed, and a key may have an empty value as long as the key is
  // there.
  const std::string strJson = R"( { "type" : "7", "brand":"x", "modeldir":"", "version":"A" } )";
  ASSERT_TRUE(ParsePackageComment(strJson.data(), strJson.size(), &pc));
  EXPECT_STREQ("7", pc.szType);
  // In turn: a missing key, text cut short, a value of 200 characters, which must be refused
  // rather than shortened, text that is no object, and an escaped quote inside a value.
  for (const std::string& strBad :
       {std::string("{'type':'5','brand':'Vorel','modeldir':'m1'}"), std::string("{'type':'5'"),
        std::string("{'type':'") + std::string(200, 't') + "','brand':'b','modeldir':'m','version':'A'}",
        std::string("not json"), std::string("{'type':'5','brand':'Vo\\'rel','modeldir':'m','version':'A'}")}) {
    EXPECT_FALSE(ParsePackageComment(strBad.data(), strBad.size(), &pc)) << strBad;
  }
  // The length bounds the read: no terminator is needed.
  EXPECT_FALSE(ParsePackageComment(str.data(), str.size() - 1, &pc));
}

// The passwords of archives already written never change; their material is
// a secret setting.
TEST(ZipPasswords, BuiltInPasswordsKeepTheirValues) {
  const struct {
    const char* szBrand;
    const char* szService;
    const char* szTrace;
  } aCases[] = {
      {"Vorel", "dac33c1a4187d6eb811b0e86", "93d51d2e44477630b232d3ce"},
      {"corvel", "2c5876e4261aa8008ad9cb08", "07aae4bf63ddd1b93c3a75a8"},
      {"Mirabelt", "014dc74a3b6c56868825fda0", "9eeae1c8a2df34006320cd28"},
      {"Other", "1a39ee1cc35e517a167f8259", "98ba8766fdbce27636c094c4"},
  };
  for (const auto& c : aCases) {
    // The expected values are literals, so a change to the derivation or to the material fails
    // here instead of leaving existing archives that no longer open.
    EXPECT_STREQ(c.szService, OsZipGetPassword("service", c.szBrand, BrandMaterial(c.szBrand))) << c.szBrand;
    EXPECT_STREQ(c.szTrace, OsZipGetPassword("trace", c.szBrand, BrandMaterial(c.szBrand))) << c.szBrand;
  }
  // An unknown kind or unusable material gives an empty string, not a null pointer, so callers
  // have to test for emptiness.
  EXPECT_STREQ("", OsZipGetPassword("other", "Vorel", BrandMaterial("Vorel")));
  EXPECT_STREQ("", OsZipGetPassword("service", "Vorel", "not hex"));
  // Without a configuration there is no brand data.
  EXPECT_STREQ("", OsZipGetPassword("service", nullptr, nullptr));
  // The loop relies on the password tags having consecutive numbers. Each must be masked in logs
  // and must survive the trip from number to name and back.
  for (int32_t i32Tag = OS_CFGTAG_ZIPPASSWORDVOREL; i32Tag <= OS_CFGTAG_ZIPPASSWORDDEFAULT; ++i32Tag) {
    EXPECT_TRUE(coscfg::CfgIsSecretTag(i32Tag));
    EXPECT_STREQ("****", coscfg::CfgValueForLog(i32Tag, "78d9"));
    EXPECT_EQ(i32Tag, coscfg::CfgNamedIdFind(coscfg::s_aoscfgnamedidTag,
                                             coscfg::CfgNamedIdName(coscfg::s_aoscfgnamedidTag, i32Tag)));
  }
  // The round trip above would also pass with a different spelling, so one name is fixed here as
  // text.
  EXPECT_EQ(OS_CFGTAG_ZIPPASSWORDVOREL, coscfg::CfgNamedIdFind(coscfg::s_aoscfgnamedidTag, "ZipPasswordVorel"));
}

// ---------------------------------------------------- nested log packages

bool Inside() { return true; }
bool Outside() { return false; }

// Builds a password-protected package inside an outer zip without a password. The outer zip comes
// from a Python script, so the reader is tested against archives that its own writer did not make.
class NestedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp leaves out the test body, but TearDown still runs.
    if (!ziptest::Have("python3")) GTEST_SKIP() << "python3 is needed";
    // The nested package: a service package of the brand Vorel.
    const std::string strTree = m_dir.File("scannerservice");
    fs::create_directories(strTree);
    ziptest::MakeTree(strTree);
    const std::string strInner = m_dir.File("scannerservice.zvlog.zip");
    // This brand must match the one in the entry comment below, because extraction works out the
    // inner password from that comment.
    std::string strPassword = OsZipGetPassword("service", "Vorel", BrandMaterial("Vorel"));
    COsZip oszip;
    ASSERT_EQ(OS_STS_SUCCESS,
              oszip.Compress(strInner.c_str(), strPassword.c_str(), "", strTree.c_str(), true, nullptr, nullptr));
    const std::string strJson = m_dir.File("outer.json");
    // The single quotes in the package comment let it sit inside a JSON string without escapes.
    ostest::WriteFile(strJson, R"({"entries": [{"name": "logs/scannerservice.zvlog.zip", "data_file": ")" + strInner +
                                   R"(", "comment": "{'type':'5','brand':'Vorel','modeldir':'m','version':'A'}"}]})");
    m_strOuter = m_dir.File("outer.zip");
    ASSERT_EQ(0, ostest::RunProgram({"python3", ZIPBUILD_SCRIPT, strJson, m_strOuter},
                                    ostest::OutputTo(m_dir.File("py.out"))));
    m_strTree = strTree;
  }
  // The switch is a global pointer, so a value left behind would carry over into later tests.
  void TearDown() override { g_pfninhouse = nullptr; }

  ostest::TestLog m_log{0xFFFF};
  ostest::TestMem m_mem;
  ostest::TempDir m_dir;
  std::string m_strOuter;
  std::string m_strTree;
};

TEST_F(NestedTest, OutsideTheMakersNetworkTheNestedPackageStaysZipped) {
  g_pfninhouse = Outside;
  const std::string strTo = m_dir.File("out");
  fs::create_directories(strTo);
  // The callback is passed as a plain function pointer, so the lambda cannot capture anything and
  // counts in a static. It is reset by hand because a static keeps its value when the test is
  // repeated in one process.
  static int s_iNestedCalls;
  s_iNestedCalls = 0;
  OsFilePackageProgress progress = {};
  auto Count = [](OsFilePackageProgress* a_p) -> EOSSTS {
    if (a_p->u8ReportingNested) ++s_iNestedCalls;
    return OS_STS_SUCCESS;
  };
  COsZip oszip;
  ASSERT_EQ(OS_STS_SUCCESS, oszip.Decompress(m_strOuter.c_str(), "", strTo.c_str(), Count, &progress, false));
  EXPECT_TRUE(fs::exists(strTo + "/logs/scannerservice.zvlog.zip"));
  // The nested entry is reported to the callback even when it is not going to be unpacked, and it
  // still counts as one finished item.
  EXPECT_EQ(1, s_iNestedCalls);
  EXPECT_EQ(1u, progress.u32ItemsDone);
}

TEST_F(NestedTest, ACallbackThatStopsAtTheNestedEntryEndsTheExtraction) {
  g_pfninhouse = Inside;
  const std::string strTo = m_dir.File("stop");
  fs::create_directories(strTo);
  OsFilePackageProgress progress = {};
  auto Stop = [](OsFilePackageProgress* a_p) -> EOSSTS {
    return a_p->u8ReportingNested ? OS_STS_CANCEL : OS_STS_SUCCESS;
  };
  COsZip oszip;
  // The callback's cancel comes back to the caller as a plain failure. The nested file is already
  // on disk by then, but the item is not counted as done.
  EXPECT_EQ(OS_STS_FAIL, oszip.Decompress(m_strOuter.c_str(), "", strTo.c_str(), Stop, &progress, false));
  // Stopped before the nested package was unpacked.
  EXPECT_TRUE(fs::exists(strTo + "/logs/scannerservice.zvlog.zip"));
  EXPECT_EQ(0u, progress.u32ItemsDone);
}

TEST_F(NestedTest, InsideItIsUnpackedWithItsOwnPasswordAndRemoved) {
  g_pfninhouse = Inside;
  const std::string strTo = m_dir.File("in");
  fs::create_directories(strTo);
  COsZip oszip;
  ASSERT_EQ(OS_STS_SUCCESS, oszip.Decompress(m_strOuter.c_str(), "", strTo.c_str(), nullptr, nullptr, false));
  EXPECT_FALSE(fs::exists(strTo + "/logs/scannerservice.zvlog.zip"));
  std::string strWhy;
  // The contents land directly in logs, next to where the package was. The trees can match only
  // because the package file itself is gone.
  EXPECT_TRUE(ziptest::SameTree(m_strTree, strTo + "/logs", &strWhy)) << strWhy;
  // The password never reaches the log, even with every trace on.
  EXPECT_FALSE(m_log.Has(OsZipGetPassword("service", "Vorel", BrandMaterial("Vorel"))));
}

// Written and read by this system alone: the writer's entry comment names
// the package, and the reader finds the same password for it.
class BrandedZipTest : public ::testing::Test {
 protected:
  // m_dir must be declared before m_envRoot: members are built in declaration order, and the path
  // is read here.
  BrandedZipTest() : m_envRoot("QXR_SHGETFOLDERPATH", m_dir.Path().c_str()), m_envZara("ZARARODOR_VERSION", nullptr) {}
  void SetUp() override {
    if (!ziptest::Have("python3")) GTEST_SKIP() << "python3 is needed";
    // Created only after the members have set the environment and the log, and deleted in TearDown
    // before they are undone. After a skip the pointer is still null, which delete accepts.
    m_poscfg = new COsCfg("ziptest", OS_CFGENTITY_APPUTILITY, nullptr, nullptr, false, "");
  }
  void TearDown() override {
    g_pfninhouse = nullptr;
    delete m_poscfg;
  }
  // Prints one line per entry in directory order, so an entry without a comment shows up as an
  // empty line.
  std::string Comments(const std::string& a_strZip) {
    const std::string strOut = m_dir.File("py.out");
    ostest::RunProgram(
        {"python3", "-c",
         "import sys, zipfile\nfor i in zipfile.ZipFile(sys.argv[1]).infolist(): print(i.comment.decode())\n",
         a_strZip},
        ostest::OutputTo(strOut));
    return ostest::ReadFile(strOut);
  }

  ostest::TempDir m_dir;
  ostest::ScopedEnv m_envRoot;
  ostest::ScopedEnv m_envZara;
  ostest::TestMem m_mem;
  ostest::TestLog m_log{0xFFFF};
  COsCfg* m_poscfg = nullptr;
};

TEST_F(BrandedZipTest, LogPackageItemsCarryTheirCommentAndOpenWithTheirOwnPassword) {
  static const char s_szBrand[] = "Vorel";
  static const char s_szModel[] = "m1";
  m_poscfg->Set(OS_CFGSECTION_BRAND, OS_CFGTAG_COMPANYNAMESHORT, s_szBrand);
  m_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_MODELDIRECTORYREAL, s_szModel);
  const std::string strTree = m_dir.File("scannerservice");
  fs::create_directories(strTree);
  ziptest::MakeTree(strTree);
  const std::string strInner = m_dir.File("scannerservice.zvlog.zip");
  // With null arguments the brand and its material come from the configuration, so the brand has
  // to be set first. The same call without a configuration gives an empty string.
  const std::string strPassword = OsZipGetPassword("service", nullptr, nullptr);
  // An empty password would make the later checks pointless, as the inner package would not need
  // its own password.
  ASSERT_FALSE(strPassword.empty());
  COsZip oszip;
  ASSERT_EQ(OS_STS_SUCCESS,
            oszip.Compress(strInner.c_str(), strPassword.c_str(), "", strTree.c_str(), true, nullptr, nullptr));

  const std::string strOuter = m_dir.File("outer.zip");
  OsFileInfo osfileinfo;
  ASSERT_EQ(OS_STS_SUCCESS, OsFileGetFileInfo(strInner.c_str(), &osfileinfo));
  ASSERT_EQ(OS_STS_SUCCESS, oszip.CompressStart(strOuter.c_str(), "", false, false));
  // Both items store the same inner zip and differ in their name and the last argument. "5" goes
  // into the comment as the type, while "n" leaves the entry without one.
  ASSERT_EQ(OS_STS_SUCCESS, oszip.CompressItem(&osfileinfo, true, nullptr, nullptr, nullptr, nullptr,
                                               "logs/scannerservice.zvlog.zip", "5"));
  ASSERT_EQ(OS_STS_SUCCESS,
            oszip.CompressItem(&osfileinfo, true, nullptr, nullptr, nullptr, nullptr, "logs/plain.bin", "n"));
  ASSERT_EQ(OS_STS_SUCCESS, oszip.CompressFinalize(OS_STS_SUCCESS, ""));
  EXPECT_EQ("{'type':'5','brand':'Vorel','modeldir':'m1','version':'A'}\n\n", Comments(strOuter));

  g_pfninhouse = Inside;
  const std::string strTo = m_dir.File("in");
  fs::create_directories(strTo);
  ASSERT_EQ(OS_STS_SUCCESS, oszip.Decompress(strOuter.c_str(), "", strTo.c_str(), nullptr, nullptr, false));
  std::string strWhy;
  // This entry is a zip with the same bytes, yet it stays as it is even with the switch on,
  // because it has no package comment. It is then removed so that the tree comparison sees just
  // the unpacked files.
  EXPECT_TRUE(fs::exists(strTo + "/logs/plain.bin"));
  fs::remove(strTo + "/logs/plain.bin");
  EXPECT_TRUE(ziptest::SameTree(strTree, strTo + "/logs", &strWhy)) << strWhy;
  EXPECT_FALSE(m_log.Has(strPassword));

  // Without a brand there is no comment.
  m_poscfg->Set(OS_CFGSECTION_BRAND, OS_CFGTAG_COMPANYNAMESHORT, nullptr);
  ASSERT_EQ(OS_STS_SUCCESS, oszip.CompressStart(strOuter.c_str(), "", false, false));
  ASSERT_EQ(OS_STS_SUCCESS, oszip.CompressItem(&osfileinfo, true, nullptr, nullptr, nullptr, nullptr, "x.zip", "5"));
  ASSERT_EQ(OS_STS_SUCCESS, oszip.CompressFinalize(OS_STS_SUCCESS, ""));
  // The one entry was again added with "5", so the single empty line comes from the missing brand
  // and not from the type.
  EXPECT_EQ("\n", Comments(strOuter));
}

}  // namespace
