// The file-backed registry: keys and values created, read, listed and
// removed; writes that are never seen half done; names that cannot leave the
// tree; the modes of what it creates; reads and dumps through the library.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

// The registry root is moved to a test folder.
#include "internal/cfg/coscfgenv_cfg.h"
#include "os_coscfgregistry.h"
#include "osp_registry.h"
#include "test_files.h"
#include "test_log.h"

namespace {

using strings = std::vector<std::string>;

// A registry root in a temporary folder for each test.
class Registry : public ::testing::Test {
 protected:
  // Points the registry at a fresh folder, then resolves the HKEY_LOCAL_MACHINE name to the path
  // the tests use. The root has to be moved first, because that path lies below it.
  void SetUp() override {
    m_strRoot = m_dir.File("registry");
    coscfgenv::RegistrySetRootFolder(m_strRoot.c_str());
    char sz[512];
    ASSERT_TRUE(OsCfgRegistryTop("HKEY_LOCAL_MACHINE", sz, sizeof(sz)));
    m_strTop = sz;
    // The process's own effective group is used because an unprivileged process may give its files
    // to that group.
    m_u32Group = static_cast<uint32_t>(::getegid());
  }
  // The root setting lives outside the fixture, so it is reset here; otherwise it would still name
  // this test's temporary folder when the next test starts.
  void TearDown() override { coscfgenv::RegistrySetRootFolder(nullptr); }

  // Creates the key and then the value, since a write to a missing key fails. It also serves to
  // overwrite, so creating an existing key must return 0. The size includes the terminator. A
  // failed ASSERT leaves this helper only; the calling test runs on.
  void SetString(const char* a_szKey, const char* a_szName, const std::string& a_strValue) {
    ASSERT_EQ(osp::RegCreateKey(top(), a_szKey, m_u32Group), 0);
    ASSERT_EQ(osp::RegSetValue(top(), a_szKey, a_szName, osp::REG_TYPE_SZ, a_strValue.c_str(),
                               static_cast<uint32_t>(a_strValue.size() + 1), m_u32Group),
              0);
  }
  // Returns the text without its terminator: "fast one" is stored as 9 bytes and comes back as 8
  // characters. A failure gives "<error>", which no test stores as a value. Texts must fit in 4096
  // bytes with the terminator.
  std::string GetString(const char* a_szKey, const char* a_szName) {
    std::string str(4096, '\0');
    uint32_t u32Type = 0;
    uint32_t u32Size = static_cast<uint32_t>(str.size());
    if (osp::RegQueryValue(top(), a_szKey, a_szName, &u32Type, &str[0], &u32Size) != 0) return "<error>";
    return str.substr(0, u32Size > 0 ? u32Size - 1 : 0);
  }
  const char* top() const { return m_strTop.c_str(); }

  ostest::TempDir m_dir;
  std::string m_strRoot;
  // Used in two ways: as the first argument of the osp calls, and as a folder path when a test
  // touches the files directly.
  std::string m_strTop;
  uint32_t m_u32Group = 0;
};

// Every path below a folder, links not followed.
void Walk(const std::string& a_strFolder, const std::function<void(const std::string&, const struct stat&)>& a_fn) {
  DIR* pdir = ::opendir(a_strFolder.c_str());
  // A folder that cannot be opened gives no callbacks, just like an empty one, so a caller that
  // expects entries has to count them.
  if (pdir == nullptr) return;
  while (const struct dirent* pdirent = ::readdir(pdir)) {
    const std::string strName = pdirent->d_name;
    // Following "." would recurse without end, and ".." would climb out of the folder being
    // walked.
    if (strName == "." || strName == "..") continue;
    const std::string strPath = a_strFolder + "/" + strName;
    struct stat st;
    // lstat describes a link itself, so a link to a folder is reported but fails the S_ISDIR test
    // below and is not entered.
    if (::lstat(strPath.c_str(), &st) != 0) continue;
    a_fn(strPath, st);
    if (S_ISDIR(st.st_mode)) Walk(strPath, a_fn);
  }
  ::closedir(pdir);
}

}  // namespace

// Takes one key through its whole life. The steps build on each other: later checks rely on the
// values and subkeys made at the start.
TEST_F(Registry, CreateWriteReadEnumerateDelete) {
  SetString("Software\\Maker\\Scanner", "Model", "fast one");
  SetString("Software\\Maker\\Scanner", "", "the default");
  // Four different bytes, so a changed byte order would show when the number is read back.
  const uint32_t u32 = 0x01020304;
  ASSERT_EQ(osp::RegSetValue(top(), "Software\\Maker\\Scanner", "Count", osp::REG_TYPE_DWORD, &u32, 4, m_u32Group), 0);
  // This subkey must stay out of the list of Scanner's values and, being one level too deep, out
  // of the list of Maker's subkeys.
  ASSERT_EQ(osp::RegCreateKey(top(), "Software\\Maker\\Scanner\\Sub", m_u32Group), 0);

  EXPECT_EQ(GetString("Software\\Maker\\Scanner", "Model"), "fast one");
  // Leading, doubled and trailing backslashes are ignored, and a null name reads the same default
  // value that was written under "".
  EXPECT_EQ(GetString("\\Software\\\\Maker\\Scanner\\", nullptr), "the default");
  uint32_t u32Type = 0;
  uint32_t u32Read = 0;
  // The size goes both ways: the buffer's capacity on the way in, the value's size on the way out.
  uint32_t u32Size = 4;
  EXPECT_EQ(osp::RegQueryValue(top(), "Software\\Maker\\Scanner", "Count", &u32Type, &u32Read, &u32Size), 0);
  EXPECT_EQ(u32Type, osp::REG_TYPE_DWORD);
  EXPECT_EQ(u32Read, u32);
  // A buffer too small answers the size it needs.
  char sz[4];
  u32Size = sizeof(sz);
  EXPECT_EQ(osp::RegQueryValue(top(), "Software\\Maker\\Scanner", "Model", &u32Type, sz, &u32Size), ERANGE);
  // "fast one" needs 8 characters plus the terminator, so 9 is reported although the buffer holds
  // 4.
  EXPECT_EQ(u32Size, 9u);

  strings vecstr;
  ASSERT_EQ(osp::RegEnumValues(top(), "Software\\Maker\\Scanner", &vecstr), 0);
  // The list is sorted, not in order of writing (Model, default, Count), and the default value
  // appears as an empty name.
  EXPECT_EQ(vecstr, (strings{"", "Count", "Model"}));
  ASSERT_EQ(osp::RegEnumSubkeys(top(), "Software\\Maker", &vecstr), 0);
  // The vector still held three value names, so this also shows that the call replaces its
  // contents instead of appending.
  EXPECT_EQ(vecstr, strings{"Scanner"});

  // Overwrite, delete a value, delete the tree.
  SetString("Software\\Maker\\Scanner", "Model", "slow one");
  EXPECT_EQ(GetString("Software\\Maker\\Scanner", "Model"), "slow one");
  EXPECT_EQ(osp::RegDeleteValue(top(), "Software\\Maker\\Scanner", "Model"), 0);
  EXPECT_EQ(GetString("Software\\Maker\\Scanner", "Model"), "<error>");
  EXPECT_EQ(osp::RegDeleteValue(top(), "Software\\Maker\\Scanner", "Model"), ENOENT);
  // Deleting a key takes its values and subkeys with it, here Scanner and Sub, but leaves the
  // parent "Software".
  EXPECT_EQ(osp::RegDeleteKey(top(), "Software\\Maker"), 0);
  EXPECT_FALSE(osp::RegKeyExists(top(), "Software\\Maker\\Scanner"));
  EXPECT_TRUE(osp::RegKeyExists(top(), "Software"));
  // An empty key means the top itself, which may not be deleted.
  EXPECT_EQ(osp::RegDeleteKey(top(), ""), EINVAL);
  EXPECT_EQ(osp::RegEnumValues(top(), "Software\\Maker", &vecstr), ENOENT);
  // A value needs its key.
  EXPECT_EQ(osp::RegSetValue(top(), "Software\\Missing", "x", osp::REG_TYPE_SZ, "x", 2, m_u32Group), ENOENT);
}

// One thread overwrites a value while another reads and lists it. The value exists before the
// reader starts, so any failed read counts as an error.
TEST_F(Registry, ReadersNeverSeeAPartialValue) {
  // The two texts differ in letter and in length, so a mixture or a cut-off copy equals neither of
  // them.
  const std::string strA(64 * 1024, 'a');
  const std::string strB(96 * 1024, 'b');
  SetString("Atomic", "Value", strA);
  std::atomic<bool> bStop{false};
  std::atomic<int> iBad{0};
  std::atomic<int> iReads{0};
  std::thread reader([&] {
    // Larger than the longer text with its terminator (96 KiB + 1), so a read cannot fail for lack
    // of space.
    std::string str(128 * 1024, '\0');
    strings vecstr;
    while (!bStop.load()) {
      uint32_t u32Type = 0;
      // Set again in each round because the call overwrites it with the size of the value it read.
      uint32_t u32Size = static_cast<uint32_t>(str.size());
      const int iResult = osp::RegQueryValue(top(), "Atomic", "Value", &u32Type, &str[0], &u32Size);
      const std::string strRead = str.substr(0, u32Size > 0 ? u32Size - 1 : 0);
      if (iResult != 0 || (strRead != strA && strRead != strB)) ++iBad;
      // Listing must show the one value at every moment: no gap while it is replaced, and no
      // temporary file beside it.
      if (osp::RegEnumValues(top(), "Atomic", &vecstr) != 0 || vecstr != strings{"Value"}) ++iBad;
      ++iReads;
    }
  });
  // Runs until there have been at least 100 writes and 50 reads, so a slow reader thread still
  // overlaps with writing. Even rounds write strB, so the first write already changes the value.
  for (int i = 0; i < 100 || iReads.load() < 50; ++i) {
    const std::string& str = (i & 1) ? strA : strB;
    // Failures are counted instead of asserted: an ASSERT would return while the thread is still
    // joinable, and its destructor would then end the whole program.
    if (osp::RegSetValue(top(), "Atomic", "Value", osp::REG_TYPE_SZ, str.c_str(), static_cast<uint32_t>(str.size() + 1),
                         m_u32Group) != 0) {
      ++iBad;
    }
  }
  // Must come before the join, since the reader loops until it sees this flag.
  bStop = true;
  reader.join();
  EXPECT_EQ(iBad.load(), 0);
  // No temporary file is left behind.
  int iEntries = 0;
  Walk(m_strTop + "/Atomic", [&](const std::string&, const struct stat&) { ++iEntries; });
  // The single entry is the value's own file, so each temporary file of the many writes is gone.
  EXPECT_EQ(iEntries, 1);
}

TEST_F(Registry, WriterDyingMidWriteLeavesTheOldValue) {
  SetString("Crash", "Value", "old");
  // What a writer that died before its rename leaves: a partial temporary
  // file beside the value.
  const std::string strTemp = m_strTop + "/Crash/.tmp-AbC123";
  const int iFd = ::open(strTemp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(iFd, 0);
  // The 10 counts the nine letters and the terminator; the cut at 20 bytes then leaves an
  // incomplete file.
  const std::string strPartial = osp::RegBuildValueFile(osp::REG_TYPE_SZ, "new value", 10).substr(0, 20);
  ASSERT_EQ(::write(iFd, strPartial.data(), strPartial.size()), static_cast<ssize_t>(strPartial.size()));
  ::close(iFd);
  EXPECT_EQ(GetString("Crash", "Value"), "old");
  strings vecstr;
  ASSERT_EQ(osp::RegEnumValues(top(), "Crash", &vecstr), 0);
  // The leftover file must show up neither as a value here nor as a subkey below.
  EXPECT_EQ(vecstr, strings{"Value"});
  ASSERT_EQ(osp::RegEnumSubkeys(top(), "Crash", &vecstr), 0);
  EXPECT_TRUE(vecstr.empty());
  // A damaged value file is refused, not half read.
  const std::string strValueFile = m_strTop + "/Crash/Value.v";
  // The file now ends before its data does. The read must report that, even though the 16-byte
  // buffer would hold all of "old".
  ASSERT_EQ(::truncate(strValueFile.c_str(), 18), 0);
  uint32_t u32Size = 16;
  char sz[16];
  EXPECT_EQ(osp::RegQueryValue(top(), "Crash", "Value", nullptr, sz, &u32Size), EBADMSG);
}

TEST_F(Registry, NamesThatTryToEscapeAreContained) {
  // A folder beside the root that no name may reach.
  const std::string strOutside = m_dir.File("outside");
  ASSERT_EQ(::mkdir(strOutside.c_str(), 0700), 0);
  // Each entry is used both as a key and as a value name. A backslash separates components in a
  // key but is an ordinary character in a value name, so "..\..\outside" is three nested keys but
  // one value.
  const char* const aszNames[] = {"..",         ".",           "../..",  "..\\..\\outside",
                                  "../outside", "/etc/passwd", "%2E%2E", "a/../../b",
                                  ".hidden",    "x.v",         "@",      "%"};
  for (const char* szName : aszNames) {
    const std::string strKey = std::string("Esc\\") + szName;
    ASSERT_EQ(osp::RegCreateKey(top(), strKey.c_str(), m_u32Group), 0) << szName;
    // Each value holds its own name as text, so two names that landed in the same file would be
    // noticed on reading back.
    SetString("Esc", szName, szName);
  }
  // "..\..\outside" splits into components: "..", "..", "outside".
  strings vecstr;
  ASSERT_EQ(osp::RegEnumSubkeys(top(), "Esc", &vecstr), 0);
  // Twelve names give eleven subkeys: "..\..\outside" starts with the existing key ".." and puts
  // the rest below it. The names come back decoded and sorted by their bytes.
  EXPECT_EQ(vecstr, (strings{"%", "%2E%2E", ".", "..", "../..", "../outside", ".hidden", "/etc/passwd", "@",
                             "a/../../b", "x.v"}));
  ASSERT_EQ(osp::RegEnumValues(top(), "Esc", &vecstr), 0);
  EXPECT_EQ(vecstr.size(), sizeof(aszNames) / sizeof(aszNames[0]));
  for (const char* szName : aszNames) EXPECT_EQ(GetString("Esc", szName), szName) << szName;

  // Nothing outside the top, nothing hidden inside it.
  Walk(m_dir.Path(), [&](const std::string& a_strPath, const struct stat&) {
    // The outside folder itself is allowed because the test made it, but anything inside it fails
    // this check.
    const bool bInside = a_strPath.compare(0, m_strRoot.size(), m_strRoot) == 0 || a_strPath == strOutside;
    EXPECT_TRUE(bInside) << a_strPath;
    const std::string strLeaf = a_strPath.substr(a_strPath.rfind('/') + 1);
    // A leading dot in a name is stored in encoded form, so a file or folder starting with one
    // would be an unencoded name or a leftover temporary file.
    EXPECT_NE(strLeaf[0], '.') << a_strPath;
  });
  int iOutside = 0;
  Walk(strOutside, [&](const std::string&, const struct stat&) { ++iOutside; });
  EXPECT_EQ(iOutside, 0);
  // Deleting a key named ".." removes that key only.
  ASSERT_EQ(osp::RegDeleteKey(top(), "Esc\\.."), 0);
  // Had ".." been taken as the parent folder, "Esc" and its other subkeys would be gone as well.
  EXPECT_TRUE(osp::RegKeyExists(top(), "Esc"));
  EXPECT_TRUE(osp::RegKeyExists(top(), "Esc\\."));
}

TEST_F(Registry, CreatedFilesAndFoldersAreSharedWithTheGroupOnly) {
  // With this mask a plain creation with mode 0660 would end up as 0600, so the expected modes
  // appear only if they are set explicitly afterwards.
  const mode_t modeSaved = ::umask(077);  // the modes must not depend on the umask
  SetString("Modes\\Inner", "Value", "v");
  ::umask(modeSaved);
  int iChecked = 0;
  Walk(m_strRoot, [&](const std::string& a_strPath, const struct stat& a_st) {
    ++iChecked;
    EXPECT_EQ(a_st.st_gid, static_cast<gid_t>(m_u32Group)) << a_strPath;
    EXPECT_EQ(a_st.st_mode & S_IWOTH, 0u) << a_strPath;
    // The mask keeps the special bits too: folders need the set-group-ID bit (02000), through
    // which new entries inherit the folder's group.
    EXPECT_EQ(a_st.st_mode & 07777, S_ISDIR(a_st.st_mode) ? 02770u : 0660u) << a_strPath;
  });
  // Guards against a walk that found nothing, in which case the checks above would pass without
  // having run.
  EXPECT_EQ(iChecked, 4);  // the root's folder, "Modes", "Inner", the value
}

// Checks the value file and name encodings directly, without a registry folder. Both must have a
// single accepted form, so near misses are refused rather than repaired.
TEST(RegistryFormat, ValueFilesAndNamesReadStrictly) {
  const std::string strFile = osp::RegBuildValueFile(osp::REG_TYPE_BINARY, "\x01\x02\x03", 3);
  const uint8_t* pu8 = reinterpret_cast<const uint8_t*>(strFile.data());
  uint32_t u32Type = 0;
  size_t sizeOffset = 0;
  uint32_t u32Length = 0;
  ASSERT_TRUE(osp::RegParseValueFile(pu8, strFile.size(), &u32Type, &sizeOffset, &u32Length));
  EXPECT_EQ(u32Type, osp::REG_TYPE_BINARY);
  EXPECT_EQ(u32Length, 3u);
  // The data starts at the returned offset and runs to the end of the file.
  EXPECT_EQ(strFile.substr(sizeOffset), std::string("\x01\x02\x03", 3));
  // One byte missing, and below one byte too many, are both refused: the stored length must match
  // the file exactly. The output pointers may be null.
  EXPECT_FALSE(osp::RegParseValueFile(pu8, strFile.size() - 1, nullptr, nullptr, nullptr));
  std::string strLonger = strFile + "x";
  EXPECT_FALSE(osp::RegParseValueFile(reinterpret_cast<const uint8_t*>(strLonger.data()), strLonger.size(), nullptr,
                                      nullptr, nullptr));
  std::string strBadMagic = strFile;
  strBadMagic[0] = 'X';
  EXPECT_FALSE(osp::RegParseValueFile(reinterpret_cast<const uint8_t*>(strBadMagic.data()), strBadMagic.size(), nullptr,
                                      nullptr, nullptr));

  std::string str;
  // Refused are a lower-case escape, an escape for a letter that needs none, a cut-off one, an
  // encoded null byte, a bare dot or slash, and digits that are not hex. If these were accepted,
  // one name could have several file names.
  for (const char* sz : {"%2e", "%41", "%2", "%00", "a.b", "a/b", "%zz"}) {
    EXPECT_FALSE(osp::RegDecodeName(sz, &str)) << sz;
  }
  // The percent sign is encoded as well; otherwise a name that really contains "%2E" would decode
  // to a dot.
  EXPECT_EQ(osp::RegEncodeName("a.b/c\\d%e f"), "a%2Eb%2Fc%5Cd%25e f");
  ASSERT_TRUE(osp::RegDecodeName("a%2Eb%2Fc%5Cd%25e f", &str));
  EXPECT_EQ(str, "a.b/c\\d%e f");
}

// Maker gets both a subkey and a value called "a/b", so the same path can be read with slashes as
// separators or as part of a name, and the answer shows which was used.
TEST_F(Registry, LibraryReadSplitsKeyAndValue) {
  ostest::TestLog log;
  SetString("Software\\Maker", "Path", "/opt/maker");
  ASSERT_EQ(osp::RegCreateKey(top(), "Software\\Maker\\a/b", m_u32Group), 0);
  ASSERT_EQ(osp::RegSetValue(top(), "Software\\Maker\\a/b", "c", osp::REG_TYPE_SZ, "slashed", 8, m_u32Group), 0);
  SetString("Software\\Maker", "a/b", "as a name");
  char sz[64];
  // With the last argument false, slashes separate like backslashes, and the last component,
  // "Path", is the value's name.
  EXPECT_EQ(OsCfgRegistryRead(OS_CFGREGISTRY_LOCALMACHINE, "Software/Maker/Path", sz, sizeof(sz), false),
            OS_STS_SUCCESS);
  EXPECT_STREQ(sz, "/opt/maker");
  // With the slashes kept they belong to the names.
  EXPECT_EQ(OsCfgRegistryRead(OS_CFGREGISTRY_LOCALMACHINE, "Software\\Maker\\a/b", sz, sizeof(sz), true),
            OS_STS_SUCCESS);
  EXPECT_STREQ(sz, "as a name");
  EXPECT_EQ(OsCfgRegistryRead(OS_CFGREGISTRY_LOCALMACHINE, "Software\\Maker\\a/b", sz, sizeof(sz), false),
            OS_STS_BADARG);  // key "Software\Maker\a", value "b": no such key
  EXPECT_EQ(OsCfgRegistryRead(OS_CFGREGISTRY_LOCALMACHINE, "Software\\Maker\\Missing", sz, sizeof(sz), false),
            OS_STS_BADARG);
  // The value was written under the local machine's top, so the current user's tree does not have
  // it.
  EXPECT_EQ(OsCfgRegistryRead(OS_CFGREGISTRY_CURRENTUSER, "Software\\Maker\\Path", sz, sizeof(sz), false),
            OS_STS_BADARG);
  char szSmall[4];
  // "/opt/maker" needs 11 bytes with its terminator; a buffer that is too small is an error, not a
  // shortened text.
  EXPECT_EQ(OsCfgRegistryRead(OS_CFGREGISTRY_LOCALMACHINE, "Software\\Maker\\Path", szSmall, sizeof(szSmall), false),
            OS_STS_BADARG);
  EXPECT_EQ(OsCfgRegistryRead(static_cast<EOSCFGREGISTRY>(3), "x", sz, sizeof(sz), false), OS_STS_BADARG);
  EXPECT_EQ(OsCfgRegistryRead(OS_CFGREGISTRY_LOCALMACHINE, nullptr, sz, sizeof(sz), false), OS_STS_BADARG);
  EXPECT_EQ(OsCfgRegistryRead(OS_CFGREGISTRY_LOCALMACHINE, "x", nullptr, sizeof(sz), false), OS_STS_BADARG);
  EXPECT_TRUE(log.Has("bad a_eoscfgregistry...3"));
  EXPECT_TRUE(log.Has("bad a_szKey..."));
  EXPECT_TRUE(log.Has("bad a_szBuffer..."));
}

// Fills one key with a value of each kind the dump prints differently and compares the whole file,
// so spacing, order and line ends all count.
TEST_F(Registry, DumpWritesEveryValueKind) {
  ostest::TestLog log;
  ostest::TestMem mem;
  const char* szKey = "Software\\Maker";
  ASSERT_EQ(osp::RegCreateKey(top(), "Software\\Maker\\Child", m_u32Group), 0);
  // The value "Hidden" below this subkey must not appear in the dump: a subkey called "Properties"
  // is left out, while "Child" is written.
  ASSERT_EQ(osp::RegCreateKey(top(), "Software\\Maker\\Properties", m_u32Group), 0);
  SetString(szKey, "", "dflt");
  // Has the top bit set, so the unsigned hex form and the signed decimal form differ: 0xfffffffe
  // and -2.
  const uint32_t u32 = 0xFFFFFFFE;
  ASSERT_EQ(osp::RegSetValue(top(), szKey, "Num", osp::REG_TYPE_DWORD, &u32, 4, m_u32Group), 0);
  // The five bytes are "a", null, "b", null and the literal's own terminator, which is the empty
  // string that ends the list.
  ASSERT_EQ(osp::RegSetValue(top(), szKey, "Multi", osp::REG_TYPE_MULTI_SZ, "a\0b\0", 5, m_u32Group), 0);
  // A line of hex holds 25 bytes (00 to 18), so 26 is the smallest size that forces a continuation
  // line, holding just 19.
  uint8_t au8[26];
  for (int i = 0; i < 26; ++i) au8[i] = static_cast<uint8_t>(i);
  ASSERT_EQ(osp::RegSetValue(top(), szKey, "Bin", osp::REG_TYPE_BINARY, au8, 26, m_u32Group), 0);
  // A type the dump has no format for is shown by its number alone, without the data.
  ASSERT_EQ(osp::RegSetValue(top(), szKey, "Odd", 11, "x", 1, m_u32Group), 0);
  ASSERT_EQ(osp::RegSetValue(top(), "Software\\Maker\\Child", "Leaf", osp::REG_TYPE_SZ, "v", 2, m_u32Group), 0);
  ASSERT_EQ(osp::RegSetValue(top(), "Software\\Maker\\Properties", "Hidden", osp::REG_TYPE_SZ, "h", 2, m_u32Group), 0);

  const std::string strOut = m_dir.File("dump.txt");
  ASSERT_EQ(OsCfgRegistryDump("HKEY_LOCAL_MACHINE\\Software\\Maker", strOut.c_str()), OS_STS_SUCCESS);
  // The default value comes first, the others follow in name order, and subkeys come after all
  // values of their parent.
  const std::string strExpected =
      "\r\n[HKEY_LOCAL_MACHINE\\Software\\Maker]\r\n"
      "default=\"dflt\"\r\n"
      "Bin=hex:00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,15,16,17,18\\\r\n"
      "19\r\n"
      "Multi=\"a\"\r\n"
      ",\"b\"\r\n"
      "Num=0xfffffffe (-2)\r\n"
      "Odd=type:11 (0x0000000b)\r\n"
      "\r\n[HKEY_LOCAL_MACHINE\\Software\\Maker\\Child]\r\n"
      "Leaf=\"v\"\r\n";
  EXPECT_EQ(ostest::ReadFile(strOut), strExpected);

  // A root name without a key below it is refused.
  EXPECT_EQ(OsCfgRegistryDump("HKEY_LOCAL_MACHINE", strOut.c_str()), OS_STS_BADARG);
  EXPECT_TRUE(log.Has("Unsupported root key (HKEY_LOCAL_MACHINE)"));
  EXPECT_EQ(OsCfgRegistryDump(nullptr, strOut.c_str()), OS_STS_BADARG);
  EXPECT_TRUE(log.Has("null argument..."));
  EXPECT_NE(OsCfgRegistryDump("HKEY_LOCAL_MACHINE\\Software", m_dir.File("no/such/folder/x.txt").c_str()),
            OS_STS_SUCCESS);
  EXPECT_TRUE(log.Has("...but we'll keep going..."));
  // A key that is not there is reported inside the dump.
  ASSERT_EQ(OsCfgRegistryDump("HKEY_USERS\\Nobody", strOut.c_str()), OS_STS_SUCCESS);
  // The 2 is ENOENT. The text of the first dump is gone, so the output file is replaced, not
  // appended to.
  EXPECT_EQ(ostest::ReadFile(strOut), "\r\n[HKEY_USERS\\Nobody]\r\nerror opening key: 2\r\n");
  EXPECT_FALSE(OsCfgIsServerProduct());
}
