// The zip archives against real tools: what COsZip writes passes unzip and
// Python's zipfile, what they write is read back byte for byte, and hostile
// archives fail without writing outside the destination.
#include "os_coszip.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "os_cosfile.h"
#include "os_cosfileio.h"
#include "os_cosmem.h"
#include "os_coszip_support.h"
#include "test_files.h"
#include "test_log.h"
#include "test_process.h"

namespace fs = std::filesystem;

namespace {

// Each test runs on a new fixture object and so on its own source tree and folder. The helpers
// send the output of every tool to the one path Out() gives, so a test has to look at that output
// before it starts the next tool.
class ZipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here also keeps the test body from running, so no test has to ask for these two tools
    // itself.
    if (!ziptest::Have("unzip") || !ziptest::Have("python3")) GTEST_SKIP() << "unzip and python3 are needed";
    m_strSource = m_dir.File("src");
    ziptest::MakeTree(m_strSource);
  }
  std::string Out() const { return m_dir.File("tool.out"); }
  std::string Fresh(const std::string& a_strName) const {
    const std::string str = m_dir.File(a_strName);
    // An existing folder is accepted and not emptied, so a name used twice within one test would
    // still hold the files of the first use. Decompress answers "not found" for a missing
    // destination, which is why the folder is made before the path is handed out.
    fs::create_directories(str);
    return str;
  }
  // Python reads the archive, checks every CRC and extracts it into the
  // folder; the exit code (0 good).
  int PythonExtract(const std::string& a_strZip, const std::string& a_strTo, const std::string& a_strPassword) {
    // With -c the first argument after the code is sys.argv[1], here the archive. testzip returns
    // the name of the first damaged entry or None, and the assert turns a name into a non-zero
    // exit code. An empty password argument becomes None, so no password is set.
    const std::string strCode =
        "import sys, zipfile\n"
        "z = zipfile.ZipFile(sys.argv[1])\n"
        "pwd = sys.argv[3].encode() if sys.argv[3] else None\n"
        "if pwd: z.setpassword(pwd)\n"
        "assert z.testzip() is None\n"
        "z.extractall(sys.argv[2])\n";
    return ostest::RunProgram({"python3", "-c", strCode, a_strZip, a_strTo, a_strPassword}, ostest::OutputTo(Out()));
  }
  std::string Python(const std::string& a_strCode, const std::vector<std::string>& a_vecArgs) {
    std::vector<std::string> vec = {"python3", "-c", a_strCode};
    vec.insert(vec.end(), a_vecArgs.begin(), a_vecArgs.end());
    const int iExit = ostest::RunProgram(vec, ostest::OutputTo(Out()));
    // Exit code and output are joined so that one comparison checks both: a script that succeeds
    // and prints nothing gives exactly "0:", and a failed assert starts with "1:".
    return std::to_string(iExit) + ":" + ostest::ReadFile(Out());
  }
  // Archives built byte by byte from their descriptions, in one run.
  std::vector<std::string> BuildAll(const std::vector<std::string>& a_vecJson) {
    // The script is given pairs of paths, a description and then the archive to write. The answer
    // keeps the order of the descriptions, so archive i belongs to description i; callers index it
    // with the position of their case.
    std::vector<std::string> vecArgs = {"python3", ZIPBUILD_SCRIPT};
    std::vector<std::string> vecZips;
    for (size_t i = 0; i < a_vecJson.size(); ++i) {
      const std::string strJson = m_dir.File("built" + std::to_string(i) + ".json");
      vecZips.push_back(m_dir.File("built" + std::to_string(i) + ".zip"));
      ostest::WriteFile(strJson, a_vecJson[i]);
      vecArgs.push_back(strJson);
      vecArgs.push_back(vecZips.back());
    }
    // An ASSERT cannot be used in a function that returns a value. A failed build is therefore
    // reported here, and the paths are still returned.
    EXPECT_EQ(0, ostest::RunProgram(vecArgs, ostest::OutputTo(Out()))) << ostest::ReadFile(Out());
    return vecZips;
  }

  ostest::TestLog m_log;
  ostest::TestMem m_mem;
  ostest::TempDir m_dir;
  // The folder's own name, src, is part of what the tests check: it becomes the top folder inside
  // the archives.
  std::string m_strSource;
};

// Compress keeps the name of the folder it is given, so a tree zipped from "src" is extracted one
// level below the destination and has to be compared from there.
std::string SourceCopy(const std::string& a_strExtracted) { return a_strExtracted + "/src"; }

// ------------------------------------------------------- what COsZip writes

TEST_F(ZipTest, DeflatedAndStoredTreesPassUnzipAndPython) {
  for (bool bDeflate : {true, false}) {
    SCOPED_TRACE(bDeflate ? "deflate" : "stored");
    const std::string strZip = m_dir.File(bDeflate ? "d.zip" : "s.zip");
    COsZip oszip;
    // The arguments are the archive, the password, the archive comment, the file or folder to zip,
    // whether to deflate, and a progress callback with its data. An empty password leaves the
    // archive unencrypted.
    ASSERT_EQ(OS_STS_SUCCESS, oszip.Compress(strZip.c_str(), "", "", m_strSource.c_str(), bDeflate, nullptr, nullptr));
    // The -t option makes unzip read each entry and check its CRC without writing files; the byte
    // comparison is left to the Python extraction below.
    EXPECT_EQ(0, ostest::RunProgram({"unzip", "-t", strZip}, ostest::OutputTo(Out()))) << ostest::ReadFile(Out());
    const std::string strTo = Fresh(bDeflate ? "pd" : "ps");
    ASSERT_EQ(0, PythonExtract(strZip, strTo, "")) << ostest::ReadFile(Out());
    std::string strWhy;
    EXPECT_TRUE(ziptest::SameTree(m_strSource, SourceCopy(strTo), &strWhy)) << strWhy;
  }
}

TEST_F(ZipTest, EncryptedArchiveOpensWithItsPasswordOnly) {
  const std::string strZip = m_dir.File("e.zip");
  COsZip oszip;
  ASSERT_EQ(OS_STS_SUCCESS, oszip.Compress(strZip.c_str(), "s3cret!", "", m_strSource.c_str(), true, nullptr, nullptr));
  EXPECT_EQ(0, ostest::RunProgram({"unzip", "-t", "-P", "s3cret!", strZip}, ostest::OutputTo(Out())))
      << ostest::ReadFile(Out());
  // The single check byte lets a wrong password through about once in 256 times for an entry; the
  // CRC of the wrongly decrypted data then gives it away. The tree holds several files, so the
  // exit code is non-zero either way.
  EXPECT_NE(0, ostest::RunProgram({"unzip", "-t", "-P", "wrong", strZip}, ostest::OutputTo(Out())));
  const std::string strTo = Fresh("pe");
  ASSERT_EQ(0, PythonExtract(strZip, strTo, "s3cret!")) << ostest::ReadFile(Out());
  std::string strWhy;
  EXPECT_TRUE(ziptest::SameTree(m_strSource, SourceCopy(strTo), &strWhy)) << strWhy;
  // And back through the reader.
  const std::string strBack = Fresh("be");
  ASSERT_EQ(OS_STS_SUCCESS, oszip.Decompress(strZip.c_str(), "s3cret!", strBack.c_str(), nullptr, nullptr, false));
  EXPECT_TRUE(ziptest::SameTree(m_strSource, SourceCopy(strBack), &strWhy)) << strWhy;
  // The password has been through both the writer and the reader by now, so this covers the log
  // lines of both.
  EXPECT_FALSE(m_log.Has("s3cret!"));
}

// The eleven bytes before the check byte come from the kernel's random
// source: never the same twice, and the ninth is not a constant.
TEST_F(ZipTest, EncryptionHeadersAreRandom) {
  const std::string strFile = m_dir.File("one.txt");
  ostest::WriteFile(strFile, "some text to encrypt");
  std::vector<std::string> vecHeaders;
  // The script undoes the classic ZIP encryption by hand. A local header is 30 bytes plus name and
  // extra field, whose lengths sit at offsets 26 and 28, and the 12 header bytes follow: for
  // "one.txt" with no extra field they are bytes 37 to 48. The three keys are first mixed with the
  // password, then each decrypted byte is fed back into them. The twelfth byte has to equal the
  // top byte of the CRC, which proves that the decryption worked before the other eleven are
  // printed.
  const std::string strCode =
      "import sys, struct, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1]); i = z.infolist()[0]\n"
      "raw = open(sys.argv[1], 'rb').read()\n"
      "n, m = struct.unpack('<HH', raw[26:30])\n"
      "h = bytearray(raw[30 + n + m: 42 + n + m])\n"
      "k = [0x12345678, 0x23456789, 0x34567890]\n"
      "crc = lambda c, b: zipfile._crctable[(c ^ b) & 0xff] ^ (c >> 8) if hasattr(zipfile, '_crctable') else None\n"
      "import binascii\n"
      "def up(c, b): return (binascii.crc32(bytes([b]), c ^ 0xffffffff) ^ 0xffffffff)\n"
      "def upd(b):\n"
      "  k[0] = up(k[0], b); k[1] = ((k[1] + (k[0] & 0xff)) * 134775813 + 1) & 0xffffffff; k[2] = up(k[2], k[1] >> "
      "24)\n"
      "for c in b's3': upd(c)\n"
      "out = []\n"
      "for c in h:\n"
      "  t = (k[2] | 2) & 0xffff; p = c ^ ((t * (t ^ 1)) >> 8) & 0xff; out.append(p); upd(p)\n"
      "assert out[11] == i.CRC >> 24\n"
      "print(bytes(out[:11]).hex())\n";
  for (int i = 0; i < 4; ++i) {
    const std::string strZip = m_dir.File("r" + std::to_string(i) + ".zip");
    COsZip oszip;
    ASSERT_EQ(OS_STS_SUCCESS, oszip.Compress(strZip.c_str(), "s3", "", strFile.c_str(), false, nullptr, nullptr));
    const std::string str = Python(strCode, {strZip});
    ASSERT_EQ("0:", str.substr(0, 2)) << str;
    // Eleven bytes print as 22 hex digits; the offset 2 steps over the "0:" of a good run.
    vecHeaders.push_back(str.substr(2, 22));
  }
  bool bNinthNonZero = false;
  for (size_t i = 0; i < vecHeaders.size(); ++i) {
    for (size_t j = i + 1; j < vecHeaders.size(); ++j) EXPECT_NE(vecHeaders[i], vecHeaders[j]);
    // The ninth byte has eight before it, so its digits start at 16. A random byte is zero once in
    // 256 times, so one zero proves nothing; the test fails only if all four archives have it.
    if (vecHeaders[i].substr(16, 2) != "00") bNinthNonZero = true;
  }
  EXPECT_TRUE(bNinthNonZero);
}

// More than 65,535 entries: ZIP64 end records, and the classic record's
// count says 0xFFFF as APPNOTE asks.
TEST_F(ZipTest, SeventyThousandEntriesMakeAZip64ArchiveToolsRead) {
  const std::string strZip = m_dir.File("many.zip");
  const std::string strFile = m_dir.File("small.txt");
  ostest::WriteFile(strFile, "x");
  OsFileInfo osfileinfo;
  ASSERT_EQ(OS_STS_SUCCESS, OsFileGetFileInfo(strFile.c_str(), &osfileinfo));
  // All entries are made from the information of one real file. The copy claims a size of zero, so
  // most entries hold no data and the test stays quick.
  OsFileInfo osfileinfoEmpty = osfileinfo;
  osfileinfoEmpty.u64Size = 0;
  COsZip oszip;
  // With the third argument false, item names are used as given;
  // BaseNameFilesItemsUnderTheArchiveName shows the other setting.
  ASSERT_EQ(OS_STS_SUCCESS, oszip.CompressStart(strZip.c_str(), "", false, false));
  // The classic end record counts entries in 16 bits, so the number has to be above 65,535. The
  // script below repeats it as a literal, and the two must change together.
  constexpr int kCount = 70000;
  for (int i = 0; i < kCount; ++i) {
    const std::string strName = "f/" + std::to_string(i);
    // Every thousandth entry, from 0 to 69,000, holds the "x": 70 of them. The script reads one of
    // these, f/1000, to show that data is still found among the empty entries.
    ASSERT_EQ(OS_STS_SUCCESS, oszip.CompressItem(i % 1000 == 0 ? &osfileinfo : &osfileinfoEmpty, true, nullptr, nullptr,
                                                 nullptr, nullptr, strName.c_str(), nullptr));
  }
  ASSERT_EQ(OS_STS_SUCCESS, oszip.CompressFinalize(OS_STS_SUCCESS, "many"));
  // The search for the end record runs from the back, so equal bytes earlier in the archive do not
  // mislead it. Its two entry counts lie at offsets 8 and 10. The ZIP64 locator is 20 bytes long
  // and stands directly before the end record, hence the check at e - 20.
  const std::string strCode =
      "import sys, struct, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "assert z.testzip() is None\n"
      "assert len(z.infolist()) == 70000, len(z.infolist())\n"
      "assert z.read('f/1000') == b'x'\n"
      "assert z.comment == b'many'\n"
      "raw = open(sys.argv[1], 'rb').read()\n"
      "e = raw.rindex(b'PK\\x05\\x06')\n"
      "n1, n2 = struct.unpack('<HH', raw[e + 8:e + 12])\n"
      "assert (n1, n2) == (0xFFFF, 0xFFFF), (n1, n2)\n"
      "assert raw[e - 20:e - 16] == b'PK\\x06\\x07'\n";
  EXPECT_EQ("0:", Python(strCode, {strZip}));
  EXPECT_EQ(0, ostest::RunProgram({"unzip", "-tq", strZip}, ostest::OutputTo(Out()))) << ostest::ReadFile(Out());
}

TEST_F(ZipTest, ALongArchiveCommentIsWrittenAndReadBack) {
  // The fixed part of the end record is 22 bytes, so with this comment it starts 5,022 bytes from
  // the end. A reader that searched only the last 4,096 bytes would miss it.
  const std::string strComment(5000, 'c');
  const std::string strZip = m_dir.File("comment.zip");
  COsZip oszip;
  ASSERT_EQ(OS_STS_SUCCESS,
            oszip.Compress(strZip.c_str(), "", strComment.c_str(), m_strSource.c_str(), true, nullptr, nullptr));
  EXPECT_EQ("0:",
            Python("import sys, zipfile\nassert zipfile.ZipFile(sys.argv[1]).comment == b'c' * 5000\n", {strZip}));
  EXPECT_EQ(0, ostest::RunProgram({"unzip", "-t", strZip}, ostest::OutputTo(Out()))) << ostest::ReadFile(Out());
  // Its end record lies 5,022 bytes before the end: found all the same.
  const std::string strTo = Fresh("c");
  ASSERT_EQ(OS_STS_SUCCESS, oszip.Decompress(strZip.c_str(), "", strTo.c_str(), nullptr, nullptr, false));
  std::string strWhy;
  EXPECT_TRUE(ziptest::SameTree(m_strSource, SourceCopy(strTo), &strWhy)) << strWhy;
}

TEST_F(ZipTest, TheDefaultCommentStandsInForAnEmptyOne) {
  // The default is set through a free function and not on the archive object, so it applies beyond
  // this test until it is set again.
  OsZipSetComment("default comment");
  const std::string strZip = m_dir.File("dc.zip");
  COsZip oszip;
  const EOSSTS eossts = oszip.Compress(strZip.c_str(), "", "", m_strSource.c_str(), true, nullptr, nullptr);
  // This comes before the assertion because a failed ASSERT leaves the test at once, and the
  // default would then turn up in archives of later tests.
  OsZipSetComment(nullptr);
  ASSERT_EQ(OS_STS_SUCCESS, eossts);
  EXPECT_EQ("0:", Python("import sys, zipfile\nassert zipfile.ZipFile(sys.argv[1]).comment == b'default comment'\n",
                         {strZip}));
}

// A file that shrinks while it is read never brings the process down: the
// archive holds what was there, or (with a password, whose check byte is
// already written) the archive fails and is removed.
TEST_F(ZipTest, AFileThatShrinksWhileZippedDoesNotCrash) {
  for (const char* szPassword : {"", "pw"}) {
    SCOPED_TRACE(szPassword);
    const std::string strFile = m_dir.File("shrinking.bin");
    {
      // The inner block closes the stream, so the whole file is on disk before Compress looks at
      // its size.
      std::ofstream ofs(strFile, std::ios::binary);
      // The callback can cut the file only if it is called while this single item is still being
      // read, so the file has to be large; a small one might be finished before the first call.
      ofs << std::string(34 * 1024 * 1024, 'z');
    }
    // A lambda without captures can still use a static variable, while the local strFile would be
    // out of its reach. The value is assigned separately because the initialiser of a static runs
    // only once, not on each pass of the loop.
    static std::string s_strFile;
    s_strFile = strFile;
    OsFilePackageProgress progress = {};
    auto Shrink = [](OsFilePackageProgress* a_p) -> EOSSTS {
      // The cut is made after some bytes have been read and before the item is complete, so the
      // size noted at the start no longer holds. Cutting to 4,096 bytes again on a later call
      // changes nothing.
      if (a_p->u64BytesDone > 0 && a_p->u32ItemsDone == 0) truncate(s_strFile.c_str(), 4096);
      return OS_STS_SUCCESS;
    };
    const std::string strZip = m_dir.File("shrunk.zip");
    COsZip oszip;
    const EOSSTS eossts = oszip.Compress(strZip.c_str(), szPassword, "", strFile.c_str(), true, Shrink, &progress);
    if (szPassword[0] == 0) {
      ASSERT_EQ(OS_STS_SUCCESS, eossts);
      EXPECT_EQ(0, ostest::RunProgram({"unzip", "-tq", strZip}, ostest::OutputTo(Out()))) << ostest::ReadFile(Out());
    } else {
      // The check byte is the top byte of a CRC taken over the file before it shrank. The
      // shortened data has another CRC, so the entry could no longer be opened with its password
      // and the archive has to go.
      EXPECT_NE(OS_STS_SUCCESS, eossts);
      EXPECT_FALSE(fs::exists(strZip));
    }
    // Both passes use the same archive name. Removing a file that is already gone is no error, so
    // this also serves the pass whose archive was deleted by Compress.
    fs::remove(strZip);
  }
}

TEST_F(ZipTest, ACallbackStopsTheWorkAndTheArchiveIsRemoved) {
  OsFilePackageProgress progress = {};
  // The status of the callback has to come back from Compress unchanged, so that a caller can tell
  // a cancelled run from a failed one.
  auto Stop = [](OsFilePackageProgress*) -> EOSSTS { return OS_STS_CANCEL; };
  const std::string strZip = m_dir.File("stopped.zip");
  COsZip oszip;
  EXPECT_EQ(OS_STS_CANCEL, oszip.Compress(strZip.c_str(), "", "", m_strSource.c_str(), true, Stop, &progress));
  EXPECT_FALSE(fs::exists(strZip));
  // The structure was zeroed above, so this value was filled in by Compress, even though the first
  // callback stopped the work.
  EXPECT_EQ(560u, progress.u32Size);
}

// A file held by another program is copied into a private folder: a
// planted link at the old fixed name in the temporary folder is never
// written through, and nothing is left behind.
TEST_F(ZipTest, ABusyFileIsCopiedInAPrivateFolder) {
  const std::string strTmp = Fresh("tmp");
  // Temporary files now go to a folder that belongs to this test, which lets the listing below
  // show exactly what was left there.
  ostest::ScopedEnv env("TMPDIR", strTmp.c_str());
  const std::string strVictim = m_dir.File("victim.txt");
  ostest::WriteFile(strVictim, "untouched");
  // If the copy were made under this fixed name, opening it for writing would follow the link and
  // overwrite victim.txt.
  ASSERT_EQ(0, symlink(strVictim.c_str(), (strTmp + "/ziptmp.ziptmp").c_str()));
  const std::string strFile = m_dir.File("busy.txt");
  ostest::WriteFile(strFile, "busy content");
  // The holder is a local of the test and so keeps the file open, with no sharing allowed, during
  // the whole of Compress.
  COsFile osfileHolder;
  ASSERT_EQ(OS_STS_SUCCESS,
            osfileHolder.Open(strFile.c_str(), OS_FILEOPEN_OPEN, OS_FILEACCESS_READWRITE, OS_FILESHARE_NONE));
  const std::string strZip = m_dir.File("busy.zip");
  COsZip oszip;
  ASSERT_EQ(OS_STS_SUCCESS, oszip.Compress(strZip.c_str(), "", "", strFile.c_str(), true, nullptr, nullptr));
  EXPECT_EQ("untouched", ostest::ReadFile(strVictim));
  // The planted link itself must survive as the only entry. It points to a file, so it is listed
  // without a trailing slash.
  EXPECT_EQ(std::vector<std::string>{"ziptmp.ziptmp"}, ziptest::List(strTmp));
  const std::string str =
      Python("import sys, zipfile\nprint(zipfile.ZipFile(sys.argv[1]).read('busy.txt').decode())\n", {strZip});
  // Two results are accepted: the content, if the held file could be copied, or the placeholder
  // text, if it could not. An entry with the right name is written in both cases.
  EXPECT_TRUE(str == "0:busy content\n" || str == "0:unable to get this file's data...\n") << str;
}

// When not even the placeholder can be written the item fails, and so does
// the archive.
TEST_F(ZipTest, APlaceholderThatCannotBeWrittenFailsTheItem) {
  // A path below a plain file can never be created, not even by root, whereas a folder without
  // write permission would not stop root. This makes the failure the same for whoever runs the
  // tests.
  const std::string strBlocker = m_dir.File("notafolder");
  ostest::WriteFile(strBlocker, "");
  ostest::ScopedEnv env("TMPDIR", (strBlocker + "/sub").c_str());
  const std::string strFile = m_dir.File("busy.txt");
  ostest::WriteFile(strFile, "busy content");
  COsFile osfileHolder;
  ASSERT_EQ(OS_STS_SUCCESS,
            osfileHolder.Open(strFile.c_str(), OS_FILEOPEN_OPEN, OS_FILEACCESS_READWRITE, OS_FILESHARE_NONE));
  const std::string strZip = m_dir.File("busy.zip");
  COsZip oszip;
  EXPECT_NE(OS_STS_SUCCESS, oszip.Compress(strZip.c_str(), "", "", strFile.c_str(), true, nullptr, nullptr));
  EXPECT_FALSE(fs::exists(strZip));
}

TEST_F(ZipTest, BaseNameFilesItemsUnderTheArchiveName) {
  // The two extensions are there on purpose: both have to be dropped for the folder name, so the
  // items go below "scannertrace" and not "scannertrace.zvlog".
  const std::string strZip = m_dir.File("scannertrace.zvlog.zip");
  const std::string strFile = m_dir.File("b.txt");
  ostest::WriteFile(strFile, "b");
  OsFileInfo osfileinfo;
  ASSERT_EQ(OS_STS_SUCCESS, OsFileGetFileInfo(strFile.c_str(), &osfileinfo));
  COsZip oszip;
  // The third argument being true puts the items into a folder named after the archive.
  ASSERT_EQ(OS_STS_SUCCESS, oszip.CompressStart(strZip.c_str(), "", true, false));
  char szName[512];
  oszip.GetZipName(szName, sizeof(szName));
  EXPECT_STREQ(strZip.c_str(), szName);
  // The name given is a\b.txt with one backslash. It is written as a/b.txt, since ZIP names
  // separate folders with forward slashes.
  ASSERT_EQ(OS_STS_SUCCESS, oszip.CompressItem(&osfileinfo, true, nullptr, nullptr, nullptr, nullptr, "a\\b.txt", "n"));
  ASSERT_EQ(OS_STS_SUCCESS, oszip.CompressFinalize(OS_STS_SUCCESS, ""));
  // The name is held only between CompressStart and CompressFinalize; afterwards the object
  // answers with an empty string.
  oszip.GetZipName(szName, sizeof(szName));
  EXPECT_STREQ("", szName);
  EXPECT_EQ("0:['scannertrace/a/b.txt']\n",
            Python("import sys, zipfile\nprint(zipfile.ZipFile(sys.argv[1]).namelist())\n", {strZip}));
}

// Names outside ASCII carry the UTF-8 flag (bit 11) in both headers, so
// that unzip and Python do not read them as code page 437; ASCII names keep
// their flags clear.
TEST_F(ZipTest, NamesOutsideAsciiAreMarkedUtf8ForUnzipAndPython) {
  const std::string strTree = m_dir.File("names");
  fs::create_directories(strTree + "/sub");
  // Names are spelt as UTF-8 bytes, so the encoding of this source file plays no part: c3 a9 is an
  // accented e.
  ostest::WriteFile(strTree + "/caf\xc3\xa9.txt", "cafe");
  ostest::WriteFile(strTree + "/\xe6\x97\xa5\xe6\x9c\xac.txt", "cjk");
  ostest::WriteFile(strTree + "/sub/\xc3\xbc.txt", "umlaut");
  ostest::WriteFile(strTree + "/plain.txt", "plain");
  const std::string strZip = m_dir.File("names.zip");
  COsZip oszip;
  ASSERT_EQ(OS_STS_SUCCESS, oszip.Compress(strZip.c_str(), "", "", strTree.c_str(), true, nullptr, nullptr));
  // Each entry's name as Python reads it, and the flag bit of its central
  // and its local header.
  const std::string strCode =
      "import sys, struct, zipfile\n"
      "raw = open(sys.argv[1], 'rb').read()\n"
      "for i in sorted(zipfile.ZipFile(sys.argv[1]).infolist(), key=lambda i: i.filename):\n"
      "  local = struct.unpack('<H', raw[i.header_offset + 6:i.header_offset + 8])[0]\n"
      "  print(i.filename.encode().hex(), i.flag_bits & 0x800, local & 0x800)\n";
  // Names are compared as hex digits because what Python prints for them directly depends on the
  // locale. Byte c3 becomes the digits at 12 and 3, "c3". The bytes are taken as unsigned char,
  // since a negative char would give a negative index.
  auto Hex = [](const std::string& a_str) {
    std::string str;
    for (const unsigned char uch : a_str) {
      static const char s_ach[] = "0123456789abcdef";
      str += s_ach[uch >> 4];
      str += s_ach[uch & 0xF];
    }
    return str;
  };
  std::string strWant = "0:";
  // The rows have to stay in the order in which Python sorts the names, by code point, which puts
  // the CJK name last. Bit 11 has the value 0x800 and prints as 2048, once for the central and
  // once for the local header. Folders have entries of their own, ending in a slash.
  for (const auto& [strName, bWide] :
       std::vector<std::pair<std::string, bool>>{{"names/", false},
                                                 {"names/caf\xc3\xa9.txt", true},
                                                 {"names/plain.txt", false},
                                                 {"names/sub/", false},
                                                 {"names/sub/\xc3\xbc.txt", true},
                                                 {"names/\xe6\x97\xa5\xe6\x9c\xac.txt", true}}) {
    strWant += Hex(strName) + (bWide ? " 2048 2048\n" : " 0 0\n");
  }
  EXPECT_EQ(strWant, Python(strCode, {strZip}));
  // Python compares each local name with its central one while extracting.
  const std::string strPython = Fresh("py");
  ASSERT_EQ(0, PythonExtract(strZip, strPython, "")) << ostest::ReadFile(Out());
  std::string strWhy;
  EXPECT_TRUE(ziptest::SameTree(strTree, strPython + "/names", &strWhy)) << strWhy;
  const std::string strUnzip = Fresh("uz");
  // unzip converts names to the character set of the locale it runs in, so it is given a UTF-8
  // one. Under a plain C locale the names on disk could differ from the source's.
  ASSERT_EQ(
      0, ostest::RunProgram({"env", "LC_ALL=C.UTF-8", "unzip", "-q", strZip, "-d", strUnzip}, ostest::OutputTo(Out())))
      << ostest::ReadFile(Out());
  EXPECT_EQ("cafe", ostest::ReadFile(strUnzip + "/names/caf\xc3\xa9.txt"));
  EXPECT_EQ("cjk", ostest::ReadFile(strUnzip + "/names/\xe6\x97\xa5\xe6\x9c\xac.txt"));
  EXPECT_EQ("umlaut", ostest::ReadFile(strUnzip + "/names/sub/\xc3\xbc.txt"));
  EXPECT_TRUE(ziptest::SameTree(strTree, strUnzip + "/names", &strWhy)) << strWhy;
}

// ------------------------------------------------ what other tools write

TEST_F(ZipTest, ArchivesOfOtherToolsAreExtractedByteForByte) {
  // Only this test needs zip, so its absence skips this test and not the whole fixture.
  if (!ziptest::Have("zip")) GTEST_SKIP() << "zip is needed";
  struct Case {
    const char* szName;
    std::vector<std::string> vecMake;  // run in the source's parent folder
    const char* szPassword;
  };
  const std::string strZip = m_dir.File("other.zip");
  // Each folder is written as an entry of its own, or the empty one would be missing after
  // extraction. The zip64 mode forces ZIP64 size fields onto small files, so that form is read
  // without needing a file of 4 GB.
  const std::string strPy =
      "import os, sys, zipfile\n"
      "mode = sys.argv[2]\n"
      "c = zipfile.ZIP_STORED if mode == 'stored' else zipfile.ZIP_DEFLATED\n"
      "with zipfile.ZipFile(sys.argv[1], 'w', c) as z:\n"
      "  for d, ds, fs in os.walk('src'):\n"
      "    z.write(d)\n"
      "    for f in fs:\n"
      "      p = os.path.join(d, f)\n"
      "      if mode == 'zip64':\n"
      "        with open(p, 'rb') as i, z.open(p, 'w', force_zip64=True) as o: o.write(i.read())\n"
      "      else: z.write(p)\n";
  const Case aCases[] = {
      {"zip -9 -r", {"zip", "-q", "-9", "-r", strZip, "src"}, ""},
      {"zip -P", {"zip", "-q", "-r", "-P", "pa55", strZip, "src"}, "pa55"},
      {"python deflated", {"python3", "-c", strPy, strZip, "deflated"}, ""},
      {"python stored", {"python3", "-c", strPy, strZip, "stored"}, ""},
      {"python zip64", {"python3", "-c", strPy, strZip, "zip64"}, ""},
  };
  const std::string strCwd = fs::current_path().string();
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.szName);
    // zip adds to an archive that already exists, so without this the entries of the previous case
    // would be mixed into the next.
    fs::remove(strZip);
    // The tools are started in the parent folder so that entry names begin with "src/", as
    // SourceCopy expects. The working folder belongs to the whole process, so it is put back
    // before the assertion below can leave the test.
    fs::current_path(m_dir.Path());
    const int iExit = ostest::RunProgram(c.vecMake, ostest::OutputTo(Out()));
    fs::current_path(strCwd);
    ASSERT_EQ(0, iExit) << ostest::ReadFile(Out());
    // The difference of addresses is the position of the case, giving x0 to x4. It works only
    // because c is a reference into the array; a copy would have an unrelated address.
    const std::string strTo = m_dir.File(std::string("x") + std::to_string(&c - aCases));
    fs::create_directories(strTo);
    COsZip oszip;
    ASSERT_EQ(OS_STS_SUCCESS, oszip.Decompress(strZip.c_str(), c.szPassword, strTo.c_str(), nullptr, nullptr, false));
    std::string strWhy;
    EXPECT_TRUE(ziptest::SameTree(m_strSource, SourceCopy(strTo), &strWhy)) << strWhy;
  }
}

// Entry names are taken as the bytes the archive holds, marked UTF-8 or
// not: Python's archive with the flag, the same with the flag cleared, and
// a code page 437 name (not UTF-8) without it, written as its raw bytes.
TEST_F(ZipTest, NamesOutsideAsciiAreReadWithAndWithoutTheUtf8Flag) {
  // Bit 11 of a little-endian 16-bit field is bit 3 of its second byte, hence the "at + 1" and
  // 0x08. Flags, name length and name lie at 6, 26 and 30 in a local header and at 8, 28 and 46 in
  // a central one, and both kinds are patched so that they agree. The cp437 mode swaps one byte
  // for one byte, so lengths and offsets stay valid.
  const std::string strCode =
      "import sys, zipfile\n"
      "names = [sys.argv[2], sys.argv[3]]\n"
      "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
      "  for n in names: z.writestr(n, 'data of ' + n)\n"
      "raw = bytearray(open(sys.argv[1], 'rb').read())\n"
      "flags = [i.flag_bits & 0x800 for i in zipfile.ZipFile(sys.argv[1]).infolist()]\n"
      "if sys.argv[4] != 'keep':\n"
      "  for sig, at, name in ((b'PK\\x03\\x04', 6, 26), (b'PK\\x01\\x02', 8, 28)):\n"
      "    p = raw.find(sig)\n"
      "    while p >= 0:\n"
      "      raw[p + at + 1] &= ~0x08\n"
      "      s = p + (30 if at == 6 else 46); n = raw[p + name] | raw[p + name + 1] << 8\n"
      "      if sys.argv[4] == 'cp437': raw[s:s + n] = raw[s:s + n].replace(b'cafX', b'caf\\x82')\n"
      "      p = raw.find(sig, p + 4)\n"
      "open(sys.argv[1], 'wb').write(raw)\n"
      "print(flags, [i.flag_bits & 0x800 for i in zipfile.ZipFile(sys.argv[1]).infolist()])\n";
  // szPrinted holds the flags before and after the patching, which proves that each archive really
  // has the form its case is about. In the cp437 case the second name is still plain ASCII when
  // Python writes it, so its flag is 0 from the start.
  const struct {
    const char* szMode;
    const char* szSecond;  // as Python is given it
    const char* szPrinted;
    std::string strOnDisk;  // the second entry's path below the destination
  } aCases[] = {
      {"keep", "caf\xc3\xa9.txt", "0:[2048, 2048] [2048, 2048]\n", "caf\xc3\xa9.txt"},
      {"clear", "caf\xc3\xa9.txt", "0:[2048, 2048] [0, 0]\n", "caf\xc3\xa9.txt"},
      {"cp437", "cafX.txt", "0:[2048, 0] [0, 0]\n", "caf\x82.txt"},
  };
  // The archive has no entry for the folder in this name, so the reader has to create it on the
  // way to the file.
  const std::string strFirst = "\xe5\xad\x90/\xe6\x96\x87\xe4\xbb\xb6.txt";  // a CJK folder and file
  for (const auto& c : aCases) {
    SCOPED_TRACE(c.szMode);
    const std::string strZip = m_dir.File(std::string(c.szMode) + ".zip");
    ASSERT_EQ(c.szPrinted, Python(strCode, {strZip, strFirst, c.szSecond, c.szMode}));
    const std::string strTo = Fresh(std::string("r") + c.szMode);
    COsZip oszip;
    ASSERT_EQ(OS_STS_SUCCESS, oszip.Decompress(strZip.c_str(), "", strTo.c_str(), nullptr, nullptr, false));
    EXPECT_EQ("data of " + strFirst, ostest::ReadFile(strTo + "/" + strFirst));
    // Only the names in the headers were patched. The content still carries the name Python was
    // given, so it is compared with szSecond and not with strOnDisk.
    EXPECT_EQ(std::string("data of ") + c.szSecond, ostest::ReadFile(strTo + "/" + c.strOnDisk));
    // The three paths are the folder, the file in it and the second file. A name converted on the
    // way and written twice would raise the count.
    EXPECT_EQ(3u, ziptest::List(strTo).size());
  }
}

TEST_F(ZipTest, AnEmptyArchiveIsReadAsEmpty) {
  const std::string strZip = m_dir.File("empty.zip");
  // Closing a new archive without entries writes just the end record, so there is neither a local
  // header nor a directory to find.
  ASSERT_EQ("0:", Python("import sys, zipfile\nzipfile.ZipFile(sys.argv[1], 'w').close()\n", {strZip}));
  const std::string strTo = Fresh("e");
  COsZip oszip;
  EXPECT_EQ(OS_STS_SUCCESS, oszip.Decompress(strZip.c_str(), "", strTo.c_str(), nullptr, nullptr, false));
  EXPECT_TRUE(ziptest::List(strTo).empty());
}

// Archives that hold together, each read as APPNOTE gives it: an entry
// that says it is not encrypted is not decrypted whatever password the
// caller holds; a ZIP64 extra carries just the fields whose header value is
// full (here only the uncompressed size, in 8 bytes); the end record is
// found behind the longest comment.
TEST_F(ZipTest, BuiltArchivesAreReadAsAppnoteGivesThem) {
  // A comment's length is a 16-bit field, so 65,535 characters is the most it can have, and the
  // end record then starts 65,557 bytes from the end. A search that stopped at 65,535 bytes would
  // miss it.
  const struct {
    const char* szName;
    std::string strJson;
    const char* szPassword;
    const char* szEntry;
    const char* szContent;
  } aCases[] = {
      {"not encrypted", R"({"entries": [{"name": "p.txt", "data": "plain text", "method": 8}]})", "any", "p.txt",
       "plain text"},
      {"zip64 extra", R"({"entries": [{"name": "z.txt", "data": "sixty-four", "method": 8, "zip64_usize": true}]})", "",
       "z.txt", "sixty-four"},
      {"longest comment",
       R"({"entries": [{"name": "l.txt", "data": "l"}], "comment": ")" + std::string(65535, 'k') + R"("})", "", "l.txt",
       "l"},
  };
  std::vector<std::string> vecJson;
  for (const auto& c : aCases) vecJson.push_back(c.strJson);
  const std::vector<std::string> vecZips = BuildAll(vecJson);
  for (const auto& c : aCases) {
    SCOPED_TRACE(c.szName);
    // The descriptions were collected in the order of aCases, so the position of the case also
    // selects its archive. The loop variable has to remain a reference for this to hold.
    const std::string& strZip = vecZips[size_t(&c - aCases)];
    // Python agrees that the archive holds together.
    EXPECT_EQ("0:", Python("import sys, zipfile\nassert zipfile.ZipFile(sys.argv[1]).read(sys.argv[2]) == "
                           "sys.argv[3].encode()\n",
                           {strZip, c.szEntry, c.szContent}));
    const std::string strTo = Fresh(std::string("b") + std::to_string(&c - aCases));
    COsZip oszip;
    ASSERT_EQ(OS_STS_SUCCESS, oszip.Decompress(strZip.c_str(), c.szPassword, strTo.c_str(), nullptr, nullptr, false));
    EXPECT_EQ(c.szContent, ostest::ReadFile(strTo + "/" + c.szEntry));
  }
}

// ---------------------------------------------------------- hostile archives

TEST_F(ZipTest, HostileArchivesFailCleanly) {
  struct Case {
    const char* szName;
    std::string strJson;
    const char* szPassword;
  };
  // The name is pasted into the JSON text as it is, so a backslash has to be escaped for C++ and
  // for JSON: four in the source are two in the JSON and one in the entry's name. A quote in a
  // name would break the description.
  auto One = [](const std::string& a_strName) {
    return R"({"entries": [{"name": ")" + a_strName + R"(", "data": "evil", "method": 8}]})";
  };
  // The first cases have names that lead out of the destination or name nothing in it. The later
  // ones have headers that contradict the archive or the data, such as eight bytes of data with a
  // stated size of 4. The link case relies on the link planted in the loop below.
  const Case aCases[] = {
      {"parent", One("../evil.txt"), ""},
      {"parent deeper", One("a/../../evil.txt"), ""},
      {"parent backslash", One("..\\\\evil.txt"), ""},
      {"inner backslash", One("a\\\\..\\\\..\\\\evil.txt"), ""},
      {"absolute", One("/tmp/evil.txt"), ""},
      {"absolute backslash", One("\\\\evil.txt"), ""},
      {"drive", One("C:evil.txt"), ""},
      {"empty name", One(""), ""},
      {"dot", One("."), ""},
      {"dot dot", One(".."), ""},
      {"dot dot folder", One("../"), ""},
      {"link on the way", One("link/evil.txt"), ""},
      {"overlapping entries",
       R"({"entries": [{"name": "a.txt", "data": "aaaa"}, {"name": "b.txt", "data": "", "usize": 4, "csize": 4, "crc": 0, "local_of": 0}]})",
       ""},
      {"offset past the end", R"({"entries": [{"name": "a.txt", "data": "aaaa", "offset": 99999}]})", ""},
      {"size past the end", R"({"entries": [{"name": "a.txt", "data": "aaaa", "csize": 99999, "usize": 99999}]})", ""},
      {"directory past the end", R"({"entries": [{"name": "a.txt", "data": "aaaa"}], "cd_offset": 99999})", ""},
      {"too many records", R"({"entries": [{"name": "a.txt", "data": "aaaa"}], "records": 9})", ""},
      {"crc error", R"({"entries": [{"name": "a.txt", "data": "aaaa", "method": 8, "crc": 1234}]})", ""},
      {"size larger than stated", R"({"entries": [{"name": "a.txt", "data": "aaaaaaaa", "method": 8, "usize": 4}]})",
       ""},
      {"unknown method", R"({"entries": [{"name": "a.txt", "data": "aaaa", "method": 12}]})", ""},
      {"encrypted without password", R"({"entries": [{"name": "a.txt", "data": "aaaaaaaaaaaaaaaa", "flags": 1}]})", ""},
  };
  // The planted link points here, so a file in this folder would mean that an entry was written
  // through the link.
  const std::string strOutside = Fresh("outside");
  std::vector<std::string> vecJson;
  for (const Case& c : aCases) vecJson.push_back(c.strJson);
  const std::vector<std::string> vecZips = BuildAll(vecJson);
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.szName);
    const std::string& strZip = vecZips[size_t(&c - aCases)];
    // The destination lies one level down so that "../evil.txt" would land in dest, still inside
    // the test's own folder, where it can be looked for.
    const std::string strTo = m_dir.File("dest/inner");
    // Starting over for each case keeps a file left by one from being blamed on the next.
    // remove_all deletes the link itself and does not follow it.
    fs::remove_all(m_dir.File("dest"));
    fs::create_directories(strTo);
    ASSERT_EQ(0, symlink(strOutside.c_str(), (strTo + "/link").c_str()));
    COsZip oszip;
    EXPECT_EQ(OS_STS_FAIL, oszip.Decompress(strZip.c_str(), c.szPassword, strTo.c_str(), nullptr, nullptr, false));
    EXPECT_TRUE(ziptest::List(strOutside).empty());
    EXPECT_FALSE(fs::exists(m_dir.File("dest/evil.txt")));
    EXPECT_FALSE(fs::exists("/tmp/evil.txt"));
    // Nothing but the planted link may be there, so the failing entry leaves no partial file. In
    // the overlapping case the sound first entry, a.txt, is not left behind either.
    EXPECT_EQ(std::vector<std::string>{"link"}, ziptest::List(strTo));
  }
}

TEST_F(ZipTest, AWrongPasswordFails) {
  const std::string strZip = m_dir.File("pw.zip");
  COsZip oszip;
  ASSERT_EQ(OS_STS_SUCCESS, oszip.Compress(strZip.c_str(), "right", "", m_strSource.c_str(), true, nullptr, nullptr));
  const std::string strTo = Fresh("w");
  EXPECT_EQ(OS_STS_FAIL, oszip.Decompress(strZip.c_str(), "wrong", strTo.c_str(), nullptr, nullptr, false));
  EXPECT_TRUE(m_log.Has("password failed..."));
  // Folders have no data to decrypt and may already have been made when the password fails. Each
  // path left must therefore end in the slash that List gives to folders; a file would show that
  // undecryptable data was kept.
  for (const std::string& str : ziptest::List(strTo)) EXPECT_EQ('/', str.back()) << str;
}

TEST_F(ZipTest, MissingArchiveOrDestinationAnswersNotFound) {
  COsZip oszip;
  const std::string strTo = Fresh("m");
  EXPECT_EQ(OS_STS_FILE_NOTFOUND,
            oszip.Decompress(m_dir.File("none.zip").c_str(), "", strTo.c_str(), nullptr, nullptr, false));
  const std::string strZip = m_dir.File("ok.zip");
  ASSERT_EQ(OS_STS_SUCCESS, oszip.Compress(strZip.c_str(), "", "", m_strSource.c_str(), true, nullptr, nullptr));
  // Decompress does not create the destination. The archive is a good one here, so the answer can
  // only be about the folder.
  EXPECT_EQ(OS_STS_FILE_NOTFOUND,
            oszip.Decompress(strZip.c_str(), "", m_dir.File("nofolder").c_str(), nullptr, nullptr, false));
  // The text begins with the letters of a ZIP signature but has no end record. The file exists, so
  // the answer is a failure and not "not found".
  ostest::WriteFile(m_dir.File("text.zip"), "PK but not a zip at all");
  EXPECT_EQ(OS_STS_FAIL, oszip.Decompress(m_dir.File("text.zip").c_str(), "", strTo.c_str(), nullptr, nullptr, false));
}

// ------------------------------------------------------------ log packages

TEST_F(ZipTest, TheLogPackageFlagLiftsTheTopFolder) {
  // The folder has the name of the archive without its extensions, as a log package does, and is
  // filled with the same kind of tree as the source.
  const std::string strTree = Fresh("scannerservice");
  ziptest::MakeTree(strTree);
  const std::string strZip = m_dir.File("scannerservice.zvlog.zip");
  COsZip oszip;
  ASSERT_EQ(OS_STS_SUCCESS, oszip.Compress(strZip.c_str(), "", "", strTree.c_str(), true, nullptr, nullptr));
  const std::string strTo = Fresh("lifted");
  OsFilePackageProgress progress = {};
  // The callback only lets the work go on. The counts checked below are kept by Decompress in the
  // structure passed with it.
  auto Count = [](OsFilePackageProgress*) -> EOSSTS { return OS_STS_SUCCESS; };
  // The last argument drops the top folder, so the files lie directly in the destination and the
  // comparison uses strTo without "/scannerservice".
  ASSERT_EQ(OS_STS_SUCCESS, oszip.Decompress(strZip.c_str(), "", strTo.c_str(), Count, &progress, true));
  std::string strWhy;
  EXPECT_TRUE(ziptest::SameTree(strTree, strTo, &strWhy)) << strWhy;
  EXPECT_EQ(3u, progress.u32ItemsDone);  // the three files with data
  // The total also covers entries that are never counted as done, so the two numbers differ even
  // after a complete run and must not be compared to detect the end.
  EXPECT_GT(progress.u32ItemsTotal, 3u);
}

// ------------------------------------------------------ zipped whole files

TEST_F(ZipTest, ZippedWholeFilesRoundTripAndLeaveNothingBehind) {
  // The folder starts empty and receives the temporary files of every call below, so the last line
  // can check them all at once.
  const std::string strTmp = Fresh("tmp");
  ostest::ScopedEnv env("TMPDIR", strTmp.c_str());
  const std::string strFile = m_dir.File("whole.zipped");
  const std::string strText = "the content of a whole file\nwith two lines\n";
  ASSERT_EQ(OS_STS_SUCCESS, OsFileWriteFileZipped(strFile.c_str(), strText.c_str(), false, true, 1000, 0));
  // The entry is looked up by position because its name does not matter here. The empty end keeps
  // print from adding a newline, which would break the exact comparison.
  EXPECT_EQ(
      "0:" + strText,
      Python("import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1])\nprint(z.read(z.namelist()[0]).decode(), end='')\n",
             {strFile}));
  char* pch = nullptr;
  uint32_t u32Read = 0;
  // With the third argument false the function allocates the buffer itself and stores its address
  // in pch. The caller owns it and has to release it with OsMemFree.
  ASSERT_EQ(OS_STS_SUCCESS, OsFileReadFileZipped(strFile.c_str(), &pch, false, 0, &u32Read, 1000));
  ASSERT_NE(nullptr, pch);
  // The length comes from u32Read, so the comparison does not depend on a terminating zero.
  EXPECT_EQ(strText, std::string(pch, u32Read));
  OsMemFree(pch, __FILE__, __LINE__, OS_LOG_MEM, true);
  char ac[16];
  // With the third argument true the text goes into the caller's buffer, whose size is passed
  // along. The text has 43 characters, so 16 bytes are too few, and the call fails instead of
  // returning a shortened text.
  EXPECT_EQ(OS_STS_FAIL, OsFileReadFileZipped(strFile.c_str(), ac, true, sizeof(ac), &u32Read, -1));
  char acBig[128];
  ASSERT_EQ(OS_STS_SUCCESS, OsFileReadFileZipped(strFile.c_str(), acBig, true, sizeof(acBig), &u32Read, -1));
  EXPECT_EQ(strText, std::string(acBig, u32Read));
  // A missing file gets its own status, apart from the plain failure of a buffer that is too
  // small, even though the size passed here is 0.
  EXPECT_EQ(OS_STS_FILE_NOTFOUND, OsFileReadFileZipped(m_dir.File("missing").c_str(), &pch, true, 0, &u32Read, -1));
  // This holds for the failed reads as well as the good ones: neither may leave its working files
  // behind.
  EXPECT_TRUE(ziptest::List(strTmp).empty());
}

}  // namespace
