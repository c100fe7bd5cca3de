// Packages: the writer, the reader, package data and log packages, on real
// trees, a real busy file held by a peer process and hostile packages.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "os_coscfg.h"
#include "os_cosfile.h"
#include "os_cosfilepackage.h"
#include "os_cosglobals.h"
#include "os_cosmem.h"
#include "os_costime.h"
#include "peer_process.h"
#include "test_files.h"
#include "test_log.h"

namespace fs = std::filesystem;

// Holds a file open exclusively until its standard input ends.
OS_TEST_PEER(pkgholder) {
  // The process has its own memory object and file object, because nothing is shared with the test
  // that starts it. Exit code 2 means no path was given or the exclusive open failed. In that case
  // "ready" is not printed, so the parent's ReadLine check fails instead of the test going on
  // without a held file.
  COsMem osmem(OS_MEMMETHOD_MALLOC, true);
  COsFile osfile;
  if (argc < 2 || osfile.Open(argv[1], OS_FILEOPEN_OPEN, OS_FILEACCESS_READ, OS_FILESHARE_NONE) != 0) return 2;
  std::printf("ready\n");
  // Standard output is fully buffered when it is a pipe, so without the flush the parent would
  // wait for a line that is still in this process.
  std::fflush(stdout);
  char ac[64];
  // What arrives is thrown away. The loop ends at end of input or on a read error, and the hold
  // lasts exactly as long as this loop.
  while (::read(0, ac, sizeof(ac)) > 0) {}
  return 0;
}

namespace {

// One stored entry: the raw 304-byte record and its name as a string. The payload is not kept,
// only its size in chunk.u64Size.
struct Entry {
  std::string name;
  OsFilePackageChunk chunk;
};

// The entries of a package as stored.
std::vector<Entry> ReadEntries(const std::string& a_path, OsFilePackageHeader* a_posheader = nullptr) {
  const std::string data = ostest::ReadFile(a_path);
  std::vector<Entry> entries;
  if (data.size() < sizeof(OsFilePackageHeader)) return entries;
  OsFilePackageHeader osheader;
  std::memcpy(&osheader, data.data(), sizeof(osheader));
  if (a_posheader) *a_posheader = osheader;
  // The start comes from the header and each step adds the record and its payload. For a package
  // of "s", "s\a.txt" and "s" the records sit at 24, 328 and 632 plus the size of the file's
  // stream. The walk stops when less than a whole record is left.
  for (size_t off = osheader.u32OsFilePackageHeader; off + sizeof(OsFilePackageChunk) <= data.size();) {
    Entry entry;
    std::memcpy(&entry.chunk, data.data() + off, sizeof(entry.chunk));
    // The name field has 256 bytes and may be filled to the end without a terminator, so the
    // length is bounded here.
    entry.name = std::string(entry.chunk.szFilename, strnlen(entry.chunk.szFilename, 256));
    entries.push_back(entry);
    off += sizeof(OsFilePackageChunk) + entry.chunk.u64Size;
  }
  return entries;
}

// The defaults give the valid 24-byte header. Tests pass other sizes or another tag to spoil one
// field at a time. The total of original bytes stays 0, and the tag is copied as 8 bytes without a
// terminator, so a_szTag needs at least 8 characters.
std::string Header(uint32_t a_u32Header = 24, uint32_t a_u32Chunk = 304, const char* a_szTag = "QXRPKG01") {
  OsFilePackageHeader osheader{};
  std::memcpy(osheader.au8Tag, a_szTag, 8);
  osheader.u32OsFilePackageHeader = a_u32Header;
  osheader.u32OsFilePackageChunk = a_u32Chunk;
  return std::string(reinterpret_cast<const char*>(&osheader), sizeof(osheader));
}

// Builds the record only. The caller must append a_u64Size bytes of payload itself, and tests for
// damaged packages append fewer on purpose. A name of 256 characters or more fills the field and
// leaves no terminator.
std::string Chunk(const std::string& a_name, uint32_t a_u32Type, uint64_t a_u64Size = 0) {
  OsFilePackageChunk oschunk{};
  oschunk.u64Size = a_u64Size;
  std::memcpy(oschunk.szFilename, a_name.data(), std::min<size_t>(a_name.size(), 256));
  oschunk.u32OsFileType = a_u32Type;
  oschunk.u32OsFileAccess = 3;
  // The fields run year, month, day of the week, day, hour, minute, second, millisecond. This is
  // 2021/03/09 10:11:12.000, with 2 for Tuesday, as the dump test prints it.
  oschunk.ostimerecordAccessed = oschunk.ostimerecordModified = {2021, 3, 2, 9, 10, 11, 12, 0};
  return std::string(reinterpret_cast<const char*>(&oschunk), sizeof(oschunk));
}

// The split stream of a one-byte file: header, size field and the byte.
std::string OneByteStream(char a_c) {
  std::string s("QXRSPL01", 8);
  // 28 is the length of the stream header up to and including the segment size, and 4 the width of
  // the length field behind it. The whole stream is 8 + 8 + 8 + 4 + 4 + 1 = 33 bytes.
  const uint32_t au32[] = {28, 4};
  s.append(reinterpret_cast<const char*>(au32), sizeof(au32));
  const uint64_t u64 = 1;
  s.append(reinterpret_cast<const char*>(&u64), sizeof(u64));
  // A segment size of 0 goes with the stored form, where the byte follows its length without any
  // compression header.
  const uint32_t u32Seg = 0, u32Len = 1;
  s.append(reinterpret_cast<const char*>(&u32Seg), 4);
  s.append(reinterpret_cast<const char*>(&u32Len), 4);
  s.push_back(a_c);
  return s;
}

// Uses lstat, so a symbolic link answers with its own time and not that of its target. The result
// is cut to milliseconds, the finest unit a time record holds.
int64_t MtimeMs(const std::string& a_path) {
  struct stat st;
  if (::lstat(a_path.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

void SetMtime(const std::string& a_path, uint16_t a_u16Second) {
  // This is 2020/05/06 07:08 with the given second and 250 ms. The odd milliseconds show whether
  // the fraction survives packing, and the past date cannot be mistaken for the time of the
  // restore.
  const OsTimeRecord ostimerecord{2020, 5, 3, 6, 7, 8, a_u16Second, 250};
  ASSERT_EQ(OS_STS_SUCCESS, OsFileSetFileTimes(a_path.c_str(), &ostimerecord, &ostimerecord));
}

// Every regular file under a folder, by relative path, with its contents.
std::map<std::string, std::string> Files(const std::string& a_root) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(a_root)) {
    // Links have to be asked for first, since is_regular_file and is_directory look through a link
    // at its target.
    if (e.is_symlink()) {
      files[fs::relative(e.path(), a_root).string()] = "<link>";
    } else if (e.is_regular_file()) {
      files[fs::relative(e.path(), a_root).string()] = ostest::ReadFile(e.path().string());
    } else if (e.is_directory()) {
      files[fs::relative(e.path(), a_root).string() + "/"] = "";
    }
  }
  return files;
}

// Gives each test its own root, temporary and work folders and its own global configuration. The
// folders must be declared before the two environment settings, which are built from their paths.
// On the way out the destructor body deletes the configuration first, while the log path it points
// to is still alive, and only then are the members torn down.
class PackageTest : public ::testing::Test {
 protected:
  PackageTest()
      : m_envRoot("QXR_SHGETFOLDERPATH", m_dirRoot.Path().c_str()), m_envTmp("TMPDIR", m_dirTmp.Path().c_str()) {
    // The configuration is a process-wide pointer, so the previous one is kept and put back in the
    // destructor. Otherwise later tests would use a deleted object.
    m_poscfgSaved = g_poscfg;
    m_poscfg = new COsCfg("pkgtest", OS_CFGENTITY_APPUTILITY, nullptr, nullptr, false, "");
    g_poscfg = m_poscfg;
    m_strLog = m_dirWork.File("log");
    fs::create_directories(m_strLog);
    // The configuration keeps the pointer.
    m_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_LOGDIRECTORY, m_strLog.c_str());
  }
  ~PackageTest() override {
    delete m_poscfg;
    g_poscfg = m_poscfgSaved;
  }
  std::string Path(const std::string& a_name) const { return m_dirWork.File(a_name); }
  const std::string& Log() const { return m_strLog; }
  // Work files went into a private folder that is gone again.
  bool TmpEmpty() const { return fs::is_empty(m_dirTmp.Path()); }
  // Makes the parent folders as well, so a test can name a nested path such as
  // "s/sub/deep/big.bin" directly.
  void Write(const std::string& a_name, const std::string& a_text) {
    fs::create_directories(fs::path(Path(a_name)).parent_path());
    ostest::WriteFile(Path(a_name), a_text);
  }

  ostest::TestMem m_mem;
  ostest::TempDir m_dirRoot;
  ostest::TempDir m_dirTmp;
  ostest::TempDir m_dirWork;
  ostest::ScopedEnv m_envRoot;
  ostest::ScopedEnv m_envTmp;
  // This is a member, not a local string, because the configuration holds on to its characters. It
  // must not be changed after the constructor has registered it.
  std::string m_strLog;
  COsCfg* m_poscfg = nullptr;
  COsCfg* m_poscfgSaved = nullptr;
  COsFile m_osfile;
};

// ------------------------------------------------------------ the writer

TEST_F(PackageTest, OneSmallFileGivesTheStoredLayout) {
  Write("s/a.txt", "ab");
  ASSERT_EQ(OS_STS_SUCCESS, m_osfile.Package(Path("p.pkg").c_str(), Path("s").c_str(), true, 0, true, 3, 0, nullptr));
  OsFilePackageHeader osheader{};
  const std::vector<Entry> entries = ReadEntries(Path("p.pkg"), &osheader);
  EXPECT_EQ(0, std::memcmp(osheader.au8Tag, "QXRPKG01", 8));
  EXPECT_EQ(24u, osheader.u32OsFilePackageHeader);
  EXPECT_EQ(304u, osheader.u32OsFilePackageChunk);
  EXPECT_EQ(2u, osheader.u64TotalOriginalBytes);
  ASSERT_EQ(3u, entries.size());
  // A folder is stored twice, once before its contents and once after them, so one file in one
  // folder makes three entries. Names start with the source folder's own name and use backslashes.
  EXPECT_EQ("s", entries[0].name);
  EXPECT_EQ(1u, entries[0].chunk.u32OsFileType);
  EXPECT_EQ("s\\a.txt", entries[1].name);
  EXPECT_EQ(2u, entries[1].chunk.u32OsFileType);
  EXPECT_EQ("s", entries[2].name);
  // Nothing may lie between or behind the entries: 24 + 3 * 304 = 936 bytes plus the one file
  // stream account for the whole package.
  EXPECT_EQ(24 + 3 * 304 + entries[1].chunk.u64Size, fs::file_size(Path("p.pkg")));
  EXPECT_TRUE(TmpEmpty());
}

// Nested folders, an empty file, a file another process holds exclusively
// and a symbolic link: packed, unpacked and compared with their times.
TEST_F(PackageTest, RealTreeRoundTripsWithTimes) {
  Write("s/a.txt", "alpha");
  Write("s/empty.dat", "");
  std::string big(200000, 0);
  // A fixed formula gives the same content on every run, with bytes over the full range including
  // zeros.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 3);
  Write("s/sub/deep/big.bin", big);
  Write("s/sub/held.txt", "held by a peer");
  fs::create_directories(Path("s/emptyfolder"));
  fs::create_symlink("a.txt", Path("s/link.txt"));
  for (const char* sz : {"s/a.txt", "s/empty.dat", "s/sub/deep/big.bin", "s/sub/held.txt"}) SetMtime(Path(sz), 9);
  // Folders are stamped after all their contents exist, because creating a file or subfolder would
  // set the folder's modified time to now again.
  for (const char* sz : {"s/sub/deep", "s/sub", "s/emptyfolder"}) SetMtime(Path(sz), 30);

  ostest::PeerProcess peer;
  ASSERT_TRUE(peer.Start("pkgholder", {Path("s/sub/held.txt")}));
  // Waiting for this line guarantees that the file is already held when Package starts. The hold
  // lasts over the whole packing and is released before the sources are read back for the
  // comparison.
  ASSERT_EQ("ready", peer.ReadLine());
  ASSERT_EQ(OS_STS_SUCCESS, m_osfile.Package(Path("p.pkg").c_str(), Path("s").c_str(), true, 0, true, 1, 0, nullptr));
  peer.End();

  ASSERT_EQ(OS_STS_SUCCESS,
            m_osfile.Unpackage(Path("out").c_str(), Path("p.pkg").c_str(), false, nullptr, nullptr, false));
  std::map<std::string, std::string> expected = Files(Path("s"));
  expected.erase("link.txt");  // links are never followed nor stored
  EXPECT_EQ(expected, Files(Path("out/s")));
  // The top folder "s" is missing from this list because it was never given a fixed time.
  for (const char* sz : {"a.txt", "empty.dat", "sub/deep/big.bin", "sub/held.txt", "sub/deep", "sub", "emptyfolder"}) {
    EXPECT_EQ(MtimeMs(Path(std::string("s/") + sz)), MtimeMs(Path(std::string("out/s/") + sz))) << sz;
  }
  EXPECT_TRUE(TmpEmpty());
}

TEST_F(PackageTest, RootIsStampedInTheFilesTimeBase) {
  // POSIX zone strings count westward, so this zone is 5 hours 30 minutes ahead of UTC. With such
  // an offset a mix of UTC and local time cannot go unnoticed, as it could on a machine that runs
  // in UTC.
  ostest::ScopedEnv envTz("TZ", "XXX-5:30");
  ::tzset();
  Write("s/a.txt", "a");
  ASSERT_EQ(OS_STS_SUCCESS, m_osfile.Package(Path("p.pkg").c_str(), Path("s").c_str(), true, 0, true, 1, 0, "R"));
  const std::vector<Entry> entries = ReadEntries(Path("p.pkg"));
  ASSERT_FALSE(entries.empty());
  // The last argument of Package adds a root entry above the source folder. No folder on disk
  // stands behind "R", so its time is taken from the clock and not from a file.
  EXPECT_EQ("R", entries[0].name);
  EXPECT_EQ("R\\s", entries[1].name);
  int64_t i64Root = 0;
  ASSERT_EQ(OS_STS_SUCCESS, OsTimeToTimeT(&entries[0].chunk.ostimerecordModified, &i64Root));
  // Two minutes leave room for a slow run, while a stamp in the wrong time base would be 5.5
  // hours, or 19800 seconds, away.
  EXPECT_LT(std::llabs(i64Root - static_cast<int64_t>(std::time(nullptr))), 120);
}

TEST_F(PackageTest, AppendModesPlaceTheTree) {
  Write("log.1/a.txt", "a");
  Write("s2/b.txt", "b");
  struct Case {
    uint32_t u32Mode;
    const char* szExpected;
  } acase[] = {{2, "s2\\b.txt"},
               {3, "log.1\\extra\\s2\\b.txt"},
               {4, "log.1_locallow\\s2\\b.txt"},
               {5, "log.1_normal\\s2\\b.txt"}};
  // Each mode starts from its own package holding log.1, then adds s2 to it. Mode 2 puts the tree
  // at the top, 3 below "extra" in the first tree, and 4 and 5 beside it under a suffixed name.
  // The dot in "log.1" shows that the name is not cut at an extension.
  for (const Case& c : acase) {
    const std::string pkg = Path("m" + std::to_string(c.u32Mode) + ".pkg");
    ASSERT_EQ(OS_STS_SUCCESS, m_osfile.Package(pkg.c_str(), Path("log.1").c_str(), true, 0, true, 1, 0, nullptr));
    ASSERT_EQ(OS_STS_SUCCESS, m_osfile.Package(pkg.c_str(), Path("s2").c_str(), true, c.u32Mode, true, 1, 0, nullptr));
    std::set<std::string> names;
    for (const Entry& e : ReadEntries(pkg)) names.insert(e.name);
    EXPECT_TRUE(names.count(c.szExpected)) << c.u32Mode;
    OsFilePackageHeader osheader{};
    ReadEntries(pkg, &osheader);
    // The header total must grow with the append: one byte from a.txt and one from b.txt.
    EXPECT_EQ(2u, osheader.u64TotalOriginalBytes);
  }
}

TEST_F(PackageTest, AppendToACorruptPackageLeavesItAlone) {
  Write("s/a.txt", "a");
  const std::string bad = Header() + Chunk("x", 2, 5) + "abc";  // 2 bytes short
  ostest::WriteFile(Path("bad.pkg"), bad);
  // Mode 2 appends to an existing package. Comparing the complete bytes afterwards shows that
  // neither the header total nor the tail was rewritten before the damage was noticed.
  EXPECT_EQ(OS_STS_FAIL, m_osfile.Package(Path("bad.pkg").c_str(), Path("s").c_str(), true, 2, true, 1, 0, nullptr));
  EXPECT_EQ(bad, ostest::ReadFile(Path("bad.pkg")));
}

// The names the writer leaves out. The sizing pass knows no image rule and
// seeks ".socket" in the name only, so the total still counts those files.
TEST_F(PackageTest, FiltersLeaveFilesOut) {
  struct Case {
    const char* szFile;
    bool bKeptWithoutImages;
    bool bKeptWithImages;
    bool bCounted;
  } acase[] = {
      {"desktop.ini", true, true, true},
      {"thumbs.db", false, false, false},
      {"Thumbs.DB", false, false, false},
      {"x.NoLog", false, false, false},
      {"y.socket", false, false, false},
      {"run.socket/f.txt", false, false, true},
      {"vexil/tmp/h.txt", false, false, false},
      {"a.JPG", false, true, true},
      {"b.tif", false, true, true},
      {"c.bmp", false, true, true},
      {"d.pdf", false, true, true},
      {"e.png", false, true, true},
      {"profiles/f.jpg", true, true, true},
      {"Profiles/g.jpg", false, true, true},
  };
  // Every file holds one byte, so the expected total is simply the number of counted rows: 9. With
  // images 8 files are stored and without them 2, yet the total is 9 both times.
  uint64_t u64Counted = 0;
  for (const Case& c : acase) {
    Write(std::string("s/") + c.szFile, "1");
    u64Counted += c.bCounted;
  }
  // Both passes write the same p.pkg with mode 0. The total of the second pass matches only
  // because mode 0 replaces the package instead of adding to it.
  for (bool bImages : {false, true}) {
    SCOPED_TRACE(bImages);
    ASSERT_EQ(OS_STS_SUCCESS,
              m_osfile.Package(Path("p.pkg").c_str(), Path("s").c_str(), bImages, 0, true, 1, 0, nullptr));
    OsFilePackageHeader osheader{};
    std::set<std::string> files;
    for (const Entry& e : ReadEntries(Path("p.pkg"), &osheader)) {
      // Folders are left out of the comparison, since the table speaks of files only.
      if (e.chunk.u32OsFileType == OS_FILEINFO_FILE) files.insert(e.name);
    }
    for (const Case& c : acase) {
      std::string name = std::string("s\\") + c.szFile;
      std::replace(name.begin(), name.end(), '/', '\\');
      EXPECT_EQ(bImages ? c.bKeptWithImages : c.bKeptWithoutImages, files.count(name) == 1) << c.szFile;
    }
    EXPECT_EQ(u64Counted, osheader.u64TotalOriginalBytes);
  }
}

// A file that another process holds gets a second try after 100 ms in each
// pass, unless its path says it is held on purpose: then it is copied at once.
TEST_F(PackageTest, FilesHeldOnPurposeAreCopiedAtOnce) {
  struct Case {
    const char* szFile;
    bool bWaits;
  } acase[] = {
      {"held.txt", true}, {"app.lock", false}, {"a.lock/f.txt", false},
      {"c.xml", false},   {"ui.log", false},   {"online.dat", false},
  };
  for (const Case& c : acase) {
    SCOPED_TRACE(c.szFile);
    // Source and output are cleared so that each package holds just the one file, and the measured
    // time belongs to that file alone.
    fs::remove_all(Path("s"));
    fs::remove_all(Path("out"));
    Write(std::string("s/") + c.szFile, c.szFile);
    ostest::PeerProcess peer;
    ASSERT_TRUE(peer.Start("pkgholder", {Path(std::string("s/") + c.szFile)}));
    ASSERT_EQ("ready", peer.ReadLine());
    // The clock starts after the peer has reported, so starting the process is not measured.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(OS_STS_SUCCESS, m_osfile.Package(Path("p.pkg").c_str(), Path("s").c_str(), true, 0, true, 1, 0, nullptr));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    peer.End();
    // Packing makes two passes, one to add up sizes and one to write, and each waits 100 ms for a
    // held file. So "held.txt" takes at least 200 ms, and the other names must stay below that.
    EXPECT_EQ(c.bWaits, elapsed >= std::chrono::milliseconds(200))
        << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() << " ms";
    ASSERT_EQ(OS_STS_SUCCESS,
              m_osfile.Unpackage(Path("out").c_str(), Path("p.pkg").c_str(), false, nullptr, nullptr, false));
    EXPECT_EQ(c.szFile, ostest::ReadFile(Path(std::string("out/s/") + c.szFile)));
    EXPECT_TRUE(TmpEmpty());
  }
}

// The walk holds 31 listings below the source: 30 levels of folders.
TEST_F(PackageTest, FolderDepthIsLimited) {
  for (int iLevels : {30, 31}) {
    SCOPED_TRACE(iLevels);
    fs::remove_all(Path("s"));
    std::string folder = "s";
    for (int i = 0; i < iLevels; ++i) folder += "/d";
    Write(folder + "/f.txt", "deep");
    // A new log for each depth, so the count of the overflow message starts at zero.
    ostest::TestLog log;
    const EOSSTS eossts = m_osfile.Package(Path("p.pkg").c_str(), Path("s").c_str(), true, 0, true, 1, 0, nullptr);
    if (iLevels == 30) {
      ASSERT_EQ(OS_STS_SUCCESS, eossts);
      // The folder string already starts at "s", the name under which the tree is stored, so
      // swapping the separators gives the stored name.
      std::string name = folder + "/f.txt";
      std::replace(name.begin(), name.end(), '/', '\\');
      std::set<std::string> names;
      for (const Entry& e : ReadEntries(Path("p.pkg"))) names.insert(e.name);
      EXPECT_TRUE(names.count(name));
    } else {
      EXPECT_EQ(OS_STS_FAIL, eossts);
      EXPECT_EQ(1, log.Count("Directory depth overflow..."));
      EXPECT_TRUE(log.Has("/d> 32"));
      // The 30-level pass before this one left a p.pkg at the same path. Its absence here shows
      // that a failed mode 0 call does not leave the earlier package either.
      EXPECT_FALSE(fs::exists(Path("p.pkg")));  // made by this call, so removed
    }
  }
}

// ------------------------------------------------------------ the reader

TEST_F(PackageTest, HostilePackagesWriteNothingOutside) {
  fs::create_directories(Path("outside"));
  // A well-formed body, put behind spoiled headers so that the header is the only reason for the
  // refusal.
  const std::string one = Chunk("sub", 1) + Chunk("sub\\f.txt", 2, OneByteStream('x').size()) + OneByteStream('x');
  struct Case {
    const char* szWhat;
    std::string data;
  } acase[] = {
      {"empty name", Header() + Chunk("", 1) + Chunk("f", 2)},
      {"dot", Header() + Chunk(".", 1)},
      {"dotdot", Header() + Chunk("..", 1)},
      {"dotdot file", Header() + Chunk("..\\outside\\f", 2)},
      {"dotdot slash", Header() + Chunk("../outside/f", 2)},
      {"dotdot inside", Header() + Chunk("a\\..\\..\\outside\\f", 2)},
      {"absolute", Header() + Chunk("/outside/f", 2)},
      {"absolute back", Header() + Chunk("\\outside\\f", 2)},
      {"drive", Header() + Chunk("C:\\outside\\f", 2)},
      {"through a link", Header() + Chunk("lnk\\f", 2)},
      {"through a link back", Header() + Chunk("lnk/f", 2)},
      {"short header", Header().substr(0, 10)},
      {"bad tag", Header(24, 304, "QXRPKG02") + one},
      {"entry size 0", Header(24, 0) + one},
      {"header size 0", Header(0, 304) + one},
      {"truncated entry", Header() + Chunk("sub", 1).substr(0, 100)},
      {"size past the end", Header() + Chunk("sub\\f.txt", 2, 1000) + OneByteStream('x')},
      {"corrupt stream", Header() + Chunk("sub\\f.txt", 2, 33) + std::string(33, 'z')},
  };
  // Each case starts from a fresh destination with one file to lose and one link that leads out.
  // The folder "outside" is a sibling of "dest", so "..\outside\f" and "a\..\..\outside\f" would
  // land in it if the name were followed, and "lnk\f" would get there through the link.
  for (const Case& c : acase) {
    SCOPED_TRACE(c.szWhat);
    const std::string dest = Path("dest");
    fs::remove_all(dest);
    fs::create_directories(dest);
    ostest::WriteFile(dest + "/keep.txt", "keep");
    fs::create_symlink(Path("outside"), dest + "/lnk");
    ostest::WriteFile(Path("h.pkg"), c.data);
    EXPECT_NE(OS_STS_SUCCESS, m_osfile.Unpackage(dest.c_str(), Path("h.pkg").c_str(), false, nullptr, nullptr, false));
    EXPECT_TRUE(fs::is_empty(Path("outside")));
    EXPECT_EQ("keep", ostest::ReadFile(dest + "/keep.txt"));
    // A name that climbs one level too far would put its file here, next to the destination.
    EXPECT_FALSE(fs::exists(Path("f")));
  }
}

TEST_F(PackageTest, ReaderFollowsTheStoredChain) {
  // A stream followed by padding that its entry counts: the next entry is
  // where the chain says, not where the stream reader stopped.
  const std::string stream = OneByteStream('x') + std::string(7, '\0');
  std::string name(300, 'n');  // unterminated: cut to 255 characters
  // The first file's payload counts 33 + 7 = 40 bytes. Its record is at 328 and its payload at
  // 632, so the next record is at 672, while the stream itself ends at 665. A reader that went on
  // from 665 would take padding for a record.
  const std::string data = Header() + Chunk("d", 1) + Chunk("d\\a.txt", 2, stream.size()) + stream +
                           Chunk("d\\b.txt", 2) + Chunk(name, 2) + Chunk("d", 1);
  ostest::WriteFile(Path("c.pkg"), data);
  ASSERT_EQ(OS_STS_SUCCESS,
            m_osfile.Unpackage(Path("out").c_str(), Path("c.pkg").c_str(), false, nullptr, nullptr, false));
  EXPECT_EQ("x", ostest::ReadFile(Path("out/d/a.txt")));
  EXPECT_TRUE(fs::exists(Path("out/d/b.txt")));
  EXPECT_TRUE(fs::exists(Path("out/" + std::string(255, 'n'))));
}

TEST_F(PackageTest, KeepExistingDecidesOverTheFirstFolder) {
  Write("logs/new.txt", "new");
  ASSERT_EQ(OS_STS_SUCCESS,
            m_osfile.Package(Path("p.pkg").c_str(), Path("logs").c_str(), true, 0, true, 1, 0, nullptr));
  // The third argument of Unpackage decides what happens to a first folder that is already there.
  // With false "logs" is emptied of old.txt before the restore, with true old and new files stand
  // side by side.
  for (bool bKeep : {false, true}) {
    fs::remove_all(Path("out"));
    Write("out/logs/old.txt", "old");
    ASSERT_EQ(OS_STS_SUCCESS,
              m_osfile.Unpackage(Path("out").c_str(), Path("p.pkg").c_str(), bKeep, nullptr, nullptr, false));
    EXPECT_EQ(bKeep, fs::exists(Path("out/logs/old.txt")));
    EXPECT_EQ("new", ostest::ReadFile(Path("out/logs/new.txt")));
  }
}

// Years past what the clock holds in nanoseconds: the entries are restored
// and their times left as the restore made them, never wrapped around.
TEST_F(PackageTest, StoredTimesBeyondTheClockAreNotSet) {
  // A signed 64-bit count of nanoseconds from 1970 reaches about 292 years, into 2262, so 2263 is
  // the first full year beyond it. 65535 is the largest year the 16-bit field can carry.
  for (uint16_t u16Year : {2263, 9999, 30000, 65535}) {
    SCOPED_TRACE(u16Year);
    std::string data = Header() + Chunk("d", 1) + Chunk("d\\a.txt", 2, OneByteStream('x').size()) + OneByteStream('x') +
                       Chunk("d\\e", 2) + Chunk("d", 1);
    // Goes along the chain of the finished package and rewrites the years in place. The records
    // are copied out and back because the offset behind a 33-byte stream is not aligned for the
    // structure.
    for (size_t off = 24; off + sizeof(OsFilePackageChunk) <= data.size();) {
      OsFilePackageChunk oschunk;
      std::memcpy(&oschunk, data.data() + off, sizeof(oschunk));
      oschunk.ostimerecordAccessed.u16Year = oschunk.ostimerecordModified.u16Year = u16Year;
      std::memcpy(data.data() + off, &oschunk, sizeof(oschunk));
      off += sizeof(oschunk) + oschunk.u64Size;
    }
    fs::remove_all(Path("out"));
    ostest::WriteFile(Path("y.pkg"), data);
    ASSERT_EQ(OS_STS_SUCCESS,
              m_osfile.Unpackage(Path("out").c_str(), Path("y.pkg").c_str(), false, nullptr, nullptr, false));
    EXPECT_EQ("x", ostest::ReadFile(Path("out/d/a.txt")));
    const int64_t i64NowMs = static_cast<int64_t>(std::time(nullptr)) * 1000;
    for (const char* sz : {"out/d", "out/d/a.txt", "out/d/e"}) {
      // Within an hour of now means the time of the restore was left alone. A wrapped or clamped
      // value would be years away.
      EXPECT_LT(std::llabs(MtimeMs(Path(sz)) - i64NowMs), 3600 * 1000) << sz;
    }
  }
}

TEST_F(PackageTest, DumpDescribesEveryHeader) {
  ostest::WriteFile(Path("e.pkg"), Header() + Chunk("d", 1));
  // The last argument turns on the dump, which is written to the configured log directory. The 2
  // in parentheses behind the modified time is the record's day of the week.
  ASSERT_EQ(OS_STS_SUCCESS,
            m_osfile.Unpackage(Path("out").c_str(), Path("e.pkg").c_str(), true, nullptr, nullptr, true));
  const std::string dump = ostest::ReadFile(Log() + "/ospackagedump.txt");
  EXPECT_NE(std::string::npos, dump.find("Package Common Header\r\n au8Tag...................QXRPKG01\r\n"));
  EXPECT_NE(std::string::npos, dump.find(" u64TotalOriginalBytes....0\r\n"));
  EXPECT_NE(std::string::npos, dump.find("Package Chunk (count=1 offset=24)\r\n"));
  EXPECT_NE(std::string::npos, dump.find(" u32OsFileType............1 (dir)\r\n"));
  EXPECT_NE(std::string::npos, dump.find(" ostimerecordModified.....2021/03/09 10:11:12.000 (2)\r\n"));
}

// ------------------------------------------------------------ package data

class PackageDataTest : public PackageTest {
 protected:
  PackageDataTest() {
    m_request.u32Size = OS_FILEPACKAGEREQUEST_SIZE;
    // EXPECT is used because the fatal ASSERT macros return from the function and cannot be used
    // in a constructor. The 7 is a user value that must come back unchanged in the progress
    // structure.
    EXPECT_EQ(OS_STS_SUCCESS, m_osfile.PackageDataInit(&m_request, false, nullptr, 7));
  }
  ~PackageDataTest() override { m_osfile.PackageDataFree(&m_request); }
  // Flattens the chain of item blocks into one list, in the order the items were added.
  std::vector<std::string> Items() const {
    std::vector<std::string> items;
    const OsFilePackageData* posdata = m_request.posfilepackagedata;
    for (uint32_t b = 0; b < posdata->u32Blocks; ++b) {
      for (uint32_t i = 0; i < posdata->aposblock[b]->u32Items; ++i) {
        items.push_back(posdata->aposblock[b]->aitem[i].szPackage);
      }
    }
    return items;
  }
  OsFilePackageRequest m_request{};
};

TEST_F(PackageDataTest, FoldersComeTwiceAndFiltersApply) {
  Write("s/a.txt", "a");
  Write("s/sub/b.txt", "bb");
  Write("s/Thumbs.DB", "x");
  Write("s/shot.png", "png");
  Write("s/images/i.txt", "0123456789");
  // The exclusion is written in capitals while the folder is "images", so the match has to ignore
  // case. Its ten-byte file must appear neither among the items nor in the byte total.
  std::strcpy(m_request.aexclusion[0].szName, "IMAGES");
  m_request.aexclusion[0].i32Depth = 0;
  ASSERT_EQ(OS_STS_SUCCESS, m_osfile.PackageDataAddDirectory(&m_request, Path("s").c_str(), "R", true, false));
  const std::vector<std::string> items = Items();
  const std::multiset<std::string> got(items.begin(), items.end());
  // Only the subfolder is listed twice here, "R" and "R\s" once. A multiset keeps the double entry
  // visible without relying on the order in which the file system lists a folder. The byte total
  // is 1 + 2 = 3 from a.txt and b.txt.
  EXPECT_EQ((std::multiset<std::string>{"R", "R\\s", "R\\s\\a.txt", "R\\s\\sub", "R\\s\\sub\\b.txt", "R\\s\\sub"}),
            got);
  EXPECT_EQ("R", items[0]);
  EXPECT_EQ(6u, m_request.posfilepackagedata->osfilepackageprogress.u32ItemsTotal);
  EXPECT_EQ(3u, m_request.posfilepackagedata->osfilepackageprogress.u64BytesTotal);
  EXPECT_EQ(7u, m_request.posfilepackagedata->osfilepackageprogress.u32User);
}

TEST_F(PackageDataTest, ExistingTargetIsKeptWithoutOverwrite) {
  Write("s/a.txt", "a");
  ASSERT_EQ(OS_STS_SUCCESS, m_osfile.PackageDataAddDirectory(&m_request, Path("s").c_str(), nullptr, true, false));
  ostest::WriteFile(Path("t.zvlog"), "old");
  EXPECT_EQ(OS_STS_FILE_ALREADYEXISTS, m_osfile.PackageDataBuild(&m_request, Path("t.zvlog").c_str(), false));
  EXPECT_EQ("old", ostest::ReadFile(Path("t.zvlog")));
}

TEST_F(PackageDataTest, ASkippedLastItemKeepsThePackage) {
  Write("s/a.txt", "a");
  fs::create_directories(Path("gone"));
  ASSERT_EQ(OS_STS_SUCCESS, m_osfile.PackageDataAddDirectory(&m_request, Path("s").c_str(), nullptr, true, false));
  ASSERT_EQ(OS_STS_SUCCESS, m_osfile.PackageDataAddDirectory(&m_request, Path("gone").c_str(), nullptr, true, false));
  // The folder is removed between collecting and building, so the last item can no longer be read.
  // The build has to skip it and still finish the package with the items before it.
  fs::remove(Path("gone"));
  m_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_FORCEPACKAGEZVLOGZIP, "0");
  ASSERT_EQ(OS_STS_SUCCESS, m_osfile.PackageDataBuild(&m_request, Path("t.zvlog").c_str(), true));
  std::set<std::string> names;
  for (const Entry& e : ReadEntries(Path("t.zvlog"))) names.insert(e.name);
  EXPECT_EQ((std::set<std::string>{"s", "s\\a.txt"}), names);
}

// ------------------------------------------------------------ log packages

class LogPackageTest : public PackageDataTest {
 protected:
  void MakeLogFolder() {
    // Holds one log at the top, an ordinary subfolder and an images folder, which the zip form
    // treats differently from the package form.
    Write("L/trace.log", "trace line\r\n");
    Write("L/sub/b.txt", "bee");
    Write("L/images/i1.txt", "image one");
    Write("L/images/i2.txt", "image two");
    ASSERT_EQ(OS_STS_SUCCESS, m_osfile.PackageDataAddDirectory(&m_request, Path("L").c_str(), nullptr, true, false));
  }
};

TEST_F(LogPackageTest, PackageFormRoundTrips) {
  MakeLogFolder();
  m_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_FORCEPACKAGEZVLOGZIP, "2");
  ASSERT_EQ(OS_STS_SUCCESS, m_osfile.PackageDataBuild(&m_request, Path("t.zvlog").c_str(), false));
  OsFilePackageHeader osheader{};
  ReadEntries(Path("t.zvlog"), &osheader);
  // Packages built from package data carry a total of 0, unlike those made by Package, which store
  // the sum of the file sizes.
  EXPECT_EQ(0u, osheader.u64TotalOriginalBytes);
  ASSERT_EQ(OS_STS_SUCCESS,
            m_osfile.Unpackage(Path("out").c_str(), Path("t.zvlog").c_str(), false, nullptr, nullptr, false));
  EXPECT_EQ(Files(Path("L")), Files(Path("out/L")));
  EXPECT_TRUE(TmpEmpty());
}

std::string g_strCwd;
// Called with each progress report. It gets no context for the expected folder, hence the global,
// which must be set before the build starts. A changed current folder is answered with a failing
// status.
EOSSTS CwdUnchanged(OsFilePackageProgress*) {
  char sz[512];
  if (::getcwd(sz, sizeof(sz)) == nullptr) return OS_STS_FAIL;
  return g_strCwd == sz ? OS_STS_SUCCESS : OS_STS_FAIL;
}

TEST_F(LogPackageTest, ZipFormRoundTripsWithoutChangingTheCurrentFolder) {
  // The fixture made the request without a callback, so it is freed and initialised again with
  // one. The size field is set again before the second call.
  m_osfile.PackageDataFree(&m_request);
  m_request.u32Size = OS_FILEPACKAGEREQUEST_SIZE;
  ASSERT_EQ(OS_STS_SUCCESS, m_osfile.PackageDataInit(&m_request, false, &CwdUnchanged, 0));
  MakeLogFolder();
  char sz[512];
  ASSERT_NE(nullptr, ::getcwd(sz, sizeof(sz)));
  g_strCwd = sz;
  m_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_FORCEPACKAGEZVLOGZIP, "2");
  // The setting is "2" as in the test before, but there the name "t.zvlog" gave a package and here
  // "t.zvlog.zip" gives a zip archive.
  ASSERT_EQ(OS_STS_SUCCESS, m_osfile.PackageDataBuild(&m_request, Path("t.zvlog.zip").c_str(), false));
  ASSERT_EQ(0, std::memcmp(ostest::ReadFile(Path("t.zvlog.zip")).data(), "PK", 2));
  EXPECT_TRUE(TmpEmpty());
  EXPECT_TRUE(fs::is_empty(Log()));
  fs::create_directories(Path("out"));
  ASSERT_EQ(OS_STS_SUCCESS,
            m_osfile.Unpackage(Path("out").c_str(), Path("t.zvlog.zip").c_str(), false, nullptr, nullptr, false));
  std::map<std::string, std::string> files = Files(Path("out"));
  // The images went into their own archive, one item of the outer one.
  int iNested = 0;
  for (const auto& [name, text] : files) {
    if (name.find("images.zvlog.zip") != std::string::npos) ++iNested;
  }
  EXPECT_EQ(1, iNested);
  bool bTrace = false;
  for (const auto& [name, text] : files) {
    // The path inside the archive is left open, only its end is compared. The size check comes
    // first because name.size() - 9 would wrap around for shorter names.
    if (name.size() >= 9 && name.compare(name.size() - 9, 9, "trace.log") == 0) bTrace = text == "trace line\r\n";
  }
  EXPECT_TRUE(bTrace);
}

TEST_F(LogPackageTest, ASubfolderAcrossFileBlocksIsOneNestedArchive) {
  Write("L/a.txt", "a");
  // More files than one block of items holds, so the images folder continues in the second block.
  // The check for two blocks below guards this: with one block the test would pass without testing
  // anything. An archive started anew for each block would show up as a count of 2.
  for (int i = 0; i < 2100; ++i) Write("L/images/f" + std::to_string(i), "");
  ASSERT_EQ(OS_STS_SUCCESS, m_osfile.PackageDataAddDirectory(&m_request, Path("L").c_str(), nullptr, true, false));
  ASSERT_EQ(2u, m_request.posfilepackagedata->u32Blocks);
  m_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_FORCEPACKAGEZVLOGZIP, "1");
  ASSERT_EQ(OS_STS_SUCCESS, m_osfile.PackageDataBuild(&m_request, Path("t.zip").c_str(), false));
  // Central directory names of the outer archive.
  const std::string zip = ostest::ReadFile(Path("t.zip"));
  int iCount = 0;
  // Each central directory record starts with this signature, has the length of the name at offset
  // 28 and the name itself at 46. The search goes on 4 bytes later, past the signature just found.
  for (size_t pos = zip.find("PK\x01\x02"); pos != std::string::npos; pos = zip.find("PK\x01\x02", pos + 4)) {
    uint16_t u16Len = 0;
    std::memcpy(&u16Len, zip.data() + pos + 28, 2);
    const std::string name = zip.substr(pos + 46, u16Len);
    if (name.find("images.zvlog.zip") != std::string::npos) ++iCount;
  }
  EXPECT_EQ(1, iCount);
  EXPECT_TRUE(TmpEmpty());
}

}  // namespace
