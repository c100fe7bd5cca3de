/*
 * Checks a resource store kept inside program files by attaching named resources to throwaway
 * files and reading them back through COsResource. Resources get in by three routes: the build
 * tool appending an area, objcopy adding that area as an ELF section, or COsResource::Update.
 * Whichever is used, the area ends in a fixed-size footer whose table gives name, offset and size,
 * and the reader must find it at the end of the file or of the section. ResourceFixture prepares a
 * runnable program copy and two sample resources; ResourceUpdate adds the calls for changing and
 * rereading that copy. Open needs a Close before the next Open, FindNext needs a FindFirst, and
 * area and footer copies handed out are freed by the caller.
 */
#include "os_cosresource.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// Footers are built and damaged by hand.
#include "internal/files/cosresource_footer.h"
#include "os_cosglobals.h"
#include "os_cosmem.h"
#include "test_files.h"
#include "test_log.h"
#include "test_process.h"

namespace {

using Bytes = std::vector<uint8_t>;

using ostest::RunProgram;

Bytes Read(const std::string& a_path) {
  const std::string str = ostest::ReadFile(a_path);
  return Bytes(str.begin(), str.end());
}

// The string is built from the whole byte range, so zero bytes in a binary are kept and do not end
// the data early.
void Write(const std::string& a_path, const Bytes& a_bytes) {
  ostest::WriteFile(a_path, std::string(a_bytes.begin(), a_bytes.end()));
}

// Takes the length from GetSize and looks for no terminator. It has to run before Close, after
// which GetData returns null.
std::string Text(const COsResource& a_res) {
  return std::string(static_cast<const char*>(a_res.GetData()), a_res.GetSize());
}

// A file that reads as Mach-O (kind 2), then the area built from the resources.
Bytes MachO(const std::vector<cosresource::Resource>& a_vecRes, size_t a_sizeHeader = 64) {
  // The header size is also the file offset of the first resource's data, since the area starts
  // right behind it. With the default, that data lies at 64.
  Bytes bytes(a_sizeHeader, 0);
  const uint8_t au8Magic[4] = {0xCF, 0xFA, 0xED, 0xFE};
  std::memcpy(bytes.data(), au8Magic, 4);
  Bytes area;
  // EXPECT and not ASSERT, because the gtest ASSERT macros return without a value and cannot be
  // used in a function that returns one.
  EXPECT_TRUE(cosresource::BuildArea(a_vecRes, &area));
  bytes.insert(bytes.end(), area.begin(), area.end());
  return bytes;
}

// The footer is the last OS_RESOURCEFOOTER_SIZE bytes, so the buffer must be at least that long.
// The pointer goes into the vector and is invalid once the vector grows.
uint8_t* FooterOf(Bytes* a_pbytes) { return a_pbytes->data() + a_pbytes->size() - OS_RESOURCEFOOTER_SIZE; }

// Gives each test a fresh directory holding a private copy of /bin/true, so tests may append to
// it, damage it or run it without touching the system's own file. The two sample files have known
// lengths that some tests count on: brand.xml is 45 bytes and version.txt is 7.
class ResourceFixture : public ::testing::Test {
 protected:
  ResourceFixture() {
    m_strProgram = m_dir.File("program");
    Write(m_strProgram, Read("/bin/true"));
    // Several tests run the copy after changing it, to show that attached resources do not break
    // the program, so it needs execute permission.
    chmod(m_strProgram.c_str(), 0755);
    ostest::WriteFile(m_dir.File("brand.xml"), "<brand><companyname>Zed</companyname></brand>");
    ostest::WriteFile(m_dir.File("version.txt"), "4.3.2.1");
  }
  // Builds the NAME=path argument that the build tool takes for each resource.
  std::string Res(const char* a_szName, const std::string& a_strFile) {
    return std::string(a_szName) + "=" + m_dir.File(a_strFile);
  }

  // Members are built in this order and destroyed in reverse, so the memory object exists before
  // the log and the directory and outlives both.
  ostest::TestMem m_mem;
  ostest::TestLog m_log{0};
  ostest::TempDir m_dir;
  std::string m_strProgram;
};

TEST_F(ResourceFixture, AppendedFooterIsReadBackByName) {
  ASSERT_EQ(RunProgram({QXRRES_PATH, "append", m_strProgram, Res("BRAND", "brand.xml"), Res("VERSION", "version.txt")}),
            0);
  EXPECT_EQ(RunProgram({m_strProgram}), 0);  // still a working program

  COsResource res;
  // The resource was stored as BRAND; asking for it in lower case shows that names match without
  // regard to case.
  ASSERT_EQ(res.Open(m_strProgram.c_str(), "brand", OS_RESOURCETYPE_RCDATA), OS_STS_SUCCESS);
  EXPECT_EQ(Text(res), "<brand><companyname>Zed</companyname></brand>");
  const Bytes bytes = Read(m_strProgram);
  // GetOffset counts from the start of the file, not of the area, so the same bytes must be found
  // there in the raw file.
  EXPECT_EQ(std::memcmp(bytes.data() + res.GetOffset(), res.GetData(), res.GetSize()), 0);
  EXPECT_EQ(res.Open(m_strProgram.c_str(), "VERSION", OS_RESOURCETYPE_RCDATA), OS_STS_FAIL);  // already open
  res.Close();
  EXPECT_EQ(res.GetData(), nullptr);

  char szName[64];
  uint64_t u64Start = 0, u64End = 0, u64Length = 0;
  uint8_t* pu8Area = nullptr;
  int32_t i32Kind = 0;
  const char* szArch = nullptr;
  const char* szStorage = nullptr;
  // Passing the area outputs makes FindFirst hand out a copy of the whole area, which belongs to
  // the caller and is freed below with OsMemFree.
  ASSERT_EQ(res.FindFirst(m_strProgram.c_str(), szName, sizeof(szName), &u64Start, &u64End, &pu8Area, &u64Length,
                          &i32Kind, &szArch, &szStorage, OS_RESOURCETYPE_RCDATA),
            OS_STS_SUCCESS);
  EXPECT_STREQ(szName, "BRAND");
  EXPECT_STREQ(szStorage, "appended");
  EXPECT_EQ(i32Kind, OS_RESOURCEFILE_ELF);
  // An appended area is the last thing in the file, so its end is the file size. For an ELF
  // section this does not hold.
  EXPECT_EQ(u64End, bytes.size());
  EXPECT_EQ(u64Length, u64End - u64Start);
  ASSERT_NE(pu8Area, nullptr);
  // The copy's footer holds relative offsets over the copied length.
  const uint8_t* pu8CopyFooter = pu8Area + u64Length - OS_RESOURCEFOOTER_SIZE;
  // The footer must describe the copy by itself: its area length equals the copied length, and
  // entry 1 plus its offset reaches the second resource without knowing where the area lay in the
  // file.
  EXPECT_EQ(cosresource::AreaLength(pu8CopyFooter), u64Length);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(pu8Area) + cosresource::EntryOffset(pu8CopyFooter, 1),
                        cosresource::EntrySize(pu8CopyFooter, 1)),
            "4.3.2.1");
  OsMemFree(pu8Area, __FILE__, __LINE__, OS_LOG_MEM, true);
  EXPECT_EQ(res.FindNext(szName, sizeof(szName)), OS_STS_SUCCESS);
  EXPECT_STREQ(szName, "VERSION");
  EXPECT_EQ(res.FindNext(szName, sizeof(szName)), OS_STS_ENDOFLIST);

  char szVersion[32];
  EXPECT_EQ(OsResourceGet(m_strProgram.c_str(), szVersion, sizeof(szVersion), "version", true), OS_STS_SUCCESS);
  EXPECT_STREQ(szVersion, "4.3.2.1");
  // The last argument makes no difference to the status for a name that is absent: both values
  // give no data. A file that does not exist has a status of its own.
  EXPECT_EQ(OsResourceGet(m_strProgram.c_str(), szVersion, sizeof(szVersion), "DEVICECONFIG", true), OS_STS_NODATA);
  EXPECT_EQ(OsResourceGet(m_strProgram.c_str(), szVersion, sizeof(szVersion), "DEVICECONFIG", false), OS_STS_NODATA);
  EXPECT_EQ(OsResourceGet(m_dir.File("none").c_str(), szVersion, sizeof(szVersion), "VERSION", false),
            OS_STS_FILE_NOTFOUND);
}

TEST_F(ResourceFixture, AppendingAgainReplacesByNameAndKeepsTheRest) {
  ASSERT_EQ(RunProgram({QXRRES_PATH, "append", m_strProgram, Res("BRAND", "brand.xml"), Res("VERSION", "version.txt")}),
            0);
  const size_t sizeFirst = Read(m_strProgram).size();
  COsResource res;
  // Opening once before the file changes matters: a footer remembered from this call would give
  // the old offset and size for VERSION after the second append.
  ASSERT_EQ(res.Open(m_strProgram.c_str(), "VERSION", OS_RESOURCETYPE_RCDATA), OS_STS_SUCCESS);  // fills the cache
  res.Close();
  ostest::WriteFile(m_dir.File("v2.txt"), "10.20.30.40");
  ASSERT_EQ(RunProgram({QXRRES_PATH, "append", m_strProgram, Res("version", "v2.txt"), Res("ICONS", "v2.txt")}), 0);
  // VERSION grows from 7 to 11 bytes, which is 4 more, and ICONS adds 11. The footer has a fixed
  // size and is replaced, so the file grows by exactly 15 bytes.
  EXPECT_EQ(Read(m_strProgram).size(), sizeFirst + 4 + 11);  // one footer, not two

  uint8_t au8[64];
  uint32_t u32Size = 0;
  EXPECT_EQ(res.ReadToBuffer(m_strProgram.c_str(), "VERSION", sizeof(au8), au8, &u32Size, OS_RESOURCETYPE_RCDATA),
            OS_STS_SUCCESS);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(au8), u32Size), "10.20.30.40");
  // A buffer of 8 cannot hold the 45 bytes of BRAND. The call fails but still reports the size
  // needed, so a caller can retry with a large enough buffer.
  EXPECT_EQ(res.ReadToBuffer(m_strProgram.c_str(), "BRAND", 8, au8, &u32Size, OS_RESOURCETYPE_RCDATA),
            OS_STS_LOWMEMORY);
  EXPECT_EQ(u32Size, 45u);
  EXPECT_EQ(res.ReadToBuffer(m_strProgram.c_str(), "ICONS", sizeof(au8), au8, &u32Size, OS_RESOURCETYPE_RCDATA),
            OS_STS_SUCCESS);
  // The cache belongs to no single COsResource object, so it is emptied by a call of its own.
  OsResourceFreeFooterCache();
}

TEST_F(ResourceFixture, ElfSectionIsReadBackByNameAndShownByReadelf) {
  const std::string strArea = m_dir.File("area");
  // The area command writes the data and footer to a file of their own, with no program in front,
  // which is the form objcopy can take in as section contents.
  ASSERT_EQ(RunProgram({QXRRES_PATH, "area", strArea, Res("BRAND", "brand.xml"), Res("VERSION", "version.txt")}), 0);
  const std::string strSection = std::string(cosresource::SectionName()) + "=" + strArea;
  ASSERT_EQ(RunProgram({"objcopy", "--add-section", strSection, m_strProgram}), 0);
  std::string strSections;
  ASSERT_EQ(RunProgram({"readelf", "-S", "-W", m_strProgram}, &strSections), 0);
  EXPECT_NE(strSections.find(cosresource::SectionName()), std::string::npos) << strSections;
  EXPECT_EQ(RunProgram({m_strProgram}), 0);

  COsResource res;
  ASSERT_EQ(res.Open(m_strProgram.c_str(), "VERSION", OS_RESOURCETYPE_RCDATA), OS_STS_SUCCESS);
  EXPECT_EQ(Text(res), "4.3.2.1");
  res.Close();
  char szName[64];
  uint64_t u64Start = 0, u64End = 0, u64Length = 0;
  uint8_t* pu8Area = nullptr;
  const char* szStorage = nullptr;
  ASSERT_EQ(res.FindFirst(m_strProgram.c_str(), szName, sizeof(szName), &u64Start, &u64End, &pu8Area, &u64Length,
                          nullptr, nullptr, &szStorage, OS_RESOURCETYPE_RCDATA),
            OS_STS_SUCCESS);
  EXPECT_STREQ(szStorage, "elf");
  // Other parts of the ELF file follow the section, so a search for the footer at the end of the
  // file would miss it; the reader has to go through the section headers.
  EXPECT_LT(u64End, Read(m_strProgram).size());
  // The bytes come back just as the tool wrote them. That works because the stored offsets are
  // relative to the area and need no change when objcopy places it somewhere else.
  EXPECT_EQ(Bytes(pu8Area, pu8Area + u64Length), Read(strArea));
  OsMemFree(pu8Area, __FILE__, __LINE__, OS_LOG_MEM, true);
  // Without the area outputs the storage is not known.
  ASSERT_EQ(res.FindFirst(m_strProgram.c_str(), szName, sizeof(szName), nullptr, nullptr, nullptr, nullptr, nullptr,
                          nullptr, &szStorage, OS_RESOURCETYPE_RCDATA),
            OS_STS_SUCCESS);
  EXPECT_STREQ(szStorage, "inaccessible");
  res.FindClose();
}

// A versioned library is usually reached by a link ("libx.so" ->
// "libx.so.1.2"): its resources are those of the file the link points to.
TEST_F(ResourceFixture, ProgramReachedThroughALinkIsReadFromTheFileItPointsTo) {
  const std::string strArea = m_dir.File("area");
  ASSERT_EQ(RunProgram({QXRRES_PATH, "area", strArea, Res("BRAND", "brand.xml"), Res("VERSION", "version.txt")}), 0);
  ostest::WriteFile(m_dir.File("v2.txt"), "10.20.30.40");
  // Taken before anything is attached, so both cases start from a program without resources.
  const Bytes program = Read(m_strProgram);
  // The empty string in each command is a slot for the real file's path, and sizeFileArg is its
  // index: 2 in the append command and 3 in the objcopy command. The path cannot be filled in here
  // because the loop makes it from the case name.
  struct Case {
    const char* szName;
    std::vector<std::string> vecAttach;  // the command that puts the resources in
    size_t sizeFileArg;                  // where the file goes in it
    const char* szStorage;
  } const acase[] = {
      {"appended",
       {QXRRES_PATH, "append", "", Res("BRAND", "brand.xml"), Res("VERSION", "version.txt")},
       2,
       "appended"},
      {"elf", {"objcopy", "--add-section", std::string(cosresource::SectionName()) + "=" + strArea, ""}, 3, "elf"},
  };
  for (const Case& c : acase) {
    const std::string strBase = std::string("lib") + c.szName + ".so";
    const std::string strReal = m_dir.File(strBase + ".1.2");
    const std::string strLink = m_dir.File(strBase);
    Write(strReal, program);
    std::vector<std::string> vecArgs = c.vecAttach;
    vecArgs[c.sizeFileArg] = strReal;
    ASSERT_EQ(RunProgram(vecArgs), 0) << c.szName;
    // The kernel resolves a relative target from the directory of the link, not from the working
    // directory. Code that read the link text and opened it directly would fail here.
    ASSERT_EQ(symlink((strBase + ".1.2").c_str(), strLink.c_str()), 0);  // relative, as installed

    const char* szArch = nullptr;
    EXPECT_EQ(COsResource::GetFileType(strLink.c_str(), &szArch), OS_RESOURCEFILE_ELF) << c.szName;
    COsResource res;
    ASSERT_EQ(res.Open(strLink.c_str(), "VERSION", OS_RESOURCETYPE_RCDATA), OS_STS_SUCCESS) << c.szName;
    EXPECT_EQ(Text(res), "4.3.2.1");
    res.Close();
    char szName[64];
    const char* szStorage = nullptr;
    uint64_t u64Start = 0, u64End = 0, u64Length = 0;
    uint8_t* pu8Area = nullptr;
    ASSERT_EQ(res.FindFirst(strLink.c_str(), szName, sizeof(szName), &u64Start, &u64End, &pu8Area, &u64Length, nullptr,
                            nullptr, &szStorage, OS_RESOURCETYPE_RCDATA),
              OS_STS_SUCCESS)
        << c.szName;
    EXPECT_STREQ(szName, "BRAND");
    EXPECT_STREQ(szStorage, c.szStorage);
    OsMemFree(pu8Area, __FILE__, __LINE__, OS_LOG_MEM, true);
    res.FindClose();
    char szVersion[32];
    EXPECT_EQ(OsResourceGet(strLink.c_str(), szVersion, sizeof(szVersion), "VERSION", true), OS_STS_SUCCESS);
    EXPECT_STREQ(szVersion, "4.3.2.1");
    // The footer loader reports the file's own information, not the link's.
    OsResourceView view = {nullptr, 0};
    uint8_t* pu8Footer = nullptr;
    OsFileInfo info;
    // On success the caller holds two things to give back: the view through ReleaseView and the
    // footer copy through OsMemFree.
    ASSERT_EQ(COsResource::LoadFooter(strLink.c_str(), &view, &pu8Footer, &info, nullptr, nullptr, nullptr, nullptr),
              OS_STS_SUCCESS);
    // The information of the link itself would give the length of the target name as the size, and
    // the footer would be looked for in the wrong place.
    EXPECT_EQ(info.u64Size, Read(strReal).size());
    EXPECT_EQ(view.u64Size, info.u64Size);
    COsResource::ReleaseView(&view);
    OsMemFree(pu8Footer, __FILE__, __LINE__, OS_LOG_MEM, true);

    // An update installs a new file and moves the link: the new file is read.
    const std::string strNext = m_dir.File(strBase + ".1.3");
    // The new file is a copy that already carries the old resources. In the elf case it therefore
    // starts with a section, and the value appended afterwards must still be the one that is
    // found.
    Write(strNext, Read(strReal));
    ASSERT_EQ(RunProgram({QXRRES_PATH, "append", strNext, Res("VERSION", "v2.txt")}), 0);
    // symlink fails if the name already exists, so the old link has to go first.
    ASSERT_EQ(unlink(strLink.c_str()), 0);
    ASSERT_EQ(symlink((strBase + ".1.3").c_str(), strLink.c_str()), 0);
    // The path is the same as in the earlier Open but now leads to another file. Anything
    // remembered for the path alone would still answer 4.3.2.1.
    ASSERT_EQ(res.Open(strLink.c_str(), "VERSION", OS_RESOURCETYPE_RCDATA), OS_STS_SUCCESS) << c.szName;
    EXPECT_EQ(Text(res), "10.20.30.40") << c.szName;
    res.Close();
  }
  OsResourceFreeFooterCache();
}

TEST_F(ResourceFixture, ElfWithoutTheSectionIsNoDataAndNoError) {
  COsResource res;
  EXPECT_EQ(res.Open(m_strProgram.c_str(), "BRAND", OS_RESOURCETYPE_RCDATA), OS_STS_NODATA);
  OsResourceView view = {nullptr, 0};
  uint8_t* pu8Footer = nullptr;
  OsFileInfo info;
  EXPECT_EQ(COsResource::LoadFooter(m_strProgram.c_str(), &view, &pu8Footer, &info, nullptr, nullptr, nullptr, nullptr),
            OS_STS_NODATA);
  // With no data, both outputs stay null, so the caller has nothing to release.
  EXPECT_EQ(pu8Footer, nullptr);
  EXPECT_EQ(view.pu8Data, nullptr);
  EXPECT_EQ(res.FindNext(nullptr, 0), OS_STS_FAIL);  // no FindFirst yet
  // Beyond the log's header, only the FindNext misuse is logged.
  int iLines = 0;
  // Adds one for each line that is not empty and has no ### in it. A count of 1 shows that a
  // program without resources is treated as normal and logs nothing.
  for (const std::string& str : m_log.Lines()) iLines += !str.empty() && str.find("###") == std::string::npos;
  EXPECT_EQ(iLines, 1) << m_log.Contents();
  EXPECT_TRUE(m_log.Has("must call FindFirst first..."));
}

// With the flag bit set, an entry's offset counts from the start of the area; with it clear, from
// the start of the file. Both forms must lead to the same bytes.
TEST_F(ResourceFixture, FlagBitSaysHowOffsetsAreStored) {
  const std::string strFile = m_dir.File("macho");
  Bytes bytes = MachO({{"DATA", {'h', 'i'}}});
  Write(strFile, bytes);
  COsResource res;
  ASSERT_EQ(res.Open(strFile.c_str(), "data", OS_RESOURCETYPE_RCDATA), OS_STS_SUCCESS);
  EXPECT_EQ(Text(res), "hi");
  EXPECT_EQ(res.GetOffset(), 64u);
  res.Close();
  // The same footer with absolute offsets and the bit clear.
  uint8_t* pu8Footer = FooterOf(&bytes);
  // The offset field is 32 bytes into an entry. The data sits at relative offset 0 in an area that
  // starts behind a 64-byte header, so its absolute offset is 0 + 64 = 64.
  cosresource::Put64(cosresource::Entry(pu8Footer, 0) + 32, 64);
  cosresource::Put32(pu8Footer + cosresource::kFooterFlagsOffset, 0);
  const std::string strAbs = m_dir.File("macho-abs");
  Write(strAbs, bytes);
  ASSERT_EQ(res.Open(strAbs.c_str(), "DATA", OS_RESOURCETYPE_RCDATA), OS_STS_SUCCESS);
  EXPECT_EQ(Text(res), "hi");
  res.Close();
  // A footer with no entries lists nothing.
  const std::string strEmpty = m_dir.File("macho-empty");
  // A valid footer with an empty table is not the same as having no footer: the listing ends at
  // once instead of answering no data.
  Write(strEmpty, MachO({}));
  char szName[32];
  EXPECT_EQ(res.FindFirst(strEmpty.c_str(), szName, sizeof(szName), nullptr, nullptr, nullptr, nullptr, nullptr,
                          nullptr, nullptr, OS_RESOURCETYPE_RCDATA),
            OS_STS_ENDOFLIST);
}

// Each case spoils one field of a good footer over the two bytes "hi". A size of 3 runs one byte
// into the footer. The offset of 2^64 - 2 plus the size of 2 wraps round to 0, so a check that
// just adds the two would let it through. The absolute offset 10 lies in the 64-byte header,
// before the area begins.
TEST_F(ResourceFixture, DamagedFootersAreRefused) {
  struct Case {
    const char* szWhat;
    // A lambda that captures nothing converts to a plain function pointer, so each case can carry
    // its own edit.
    void (*pfn)(Bytes*);
  } acase[] = {
      {"entry past the footer", [](Bytes* p) { cosresource::Put64(cosresource::Entry(FooterOf(p), 0) + 40, 3); }},
      {"huge offset", [](Bytes* p) { cosresource::Put64(cosresource::Entry(FooterOf(p), 0) + 32, ~uint64_t(0) - 1); }},
      {"area longer than the file",
       [](Bytes* p) { cosresource::Put64(FooterOf(p) + cosresource::kFooterAreaLengthOffset, p->size() + 1); }},
      {"area shorter than a footer",
       [](Bytes* p) { cosresource::Put64(FooterOf(p) + cosresource::kFooterAreaLengthOffset, 100); }},
      {"absolute offset before the area",
       [](Bytes* p) {
         cosresource::Put32(FooterOf(p) + cosresource::kFooterFlagsOffset, 0);
         cosresource::Put64(cosresource::Entry(FooterOf(p), 0) + 32, 10);
       }},
  };
  int i = 0;
  for (const Case& c : acase) {
    Bytes bytes = MachO({{"DATA", {'h', 'i'}}});
    c.pfn(&bytes);
    const std::string strFile = m_dir.File("bad" + std::to_string(i++));
    Write(strFile, bytes);
    COsResource res;
    // Open answers no data, as it does for a file without resources, while LoadFooter below
    // answers failure. Callers who must tell damage from absence need LoadFooter or the log.
    EXPECT_EQ(res.Open(strFile.c_str(), "DATA", OS_RESOURCETYPE_RCDATA), OS_STS_NODATA) << c.szWhat;
    EXPECT_EQ(res.GetData(), nullptr);
    OsResourceView view = {nullptr, 0};
    uint8_t* pu8Footer = nullptr;
    OsFileInfo info;
    EXPECT_EQ(COsResource::LoadFooter(strFile.c_str(), &view, &pu8Footer, &info, nullptr, nullptr, nullptr, nullptr),
              OS_STS_FAIL)
        << c.szWhat;
    EXPECT_EQ(view.pu8Data, nullptr);
  }
  // One message for each of the five cases is the minimum; every file is read twice, by Open and
  // by LoadFooter, so there may be more.
  EXPECT_GE(m_log.Count("damaged resource footer refused"), 5);
}

// Section headers of a little-endian ELF64 file: the index of the one whose
// file offset is a_u64Offset.
size_t SectionIndex(const Bytes& a_bytes, uint64_t a_u64Offset) {
  // In an ELF64 header, 0x28 holds the file offset of the section header table and 0x3C the 16-bit
  // number of entries. Each entry is 64 bytes, with the section's own file offset at 0x18 within
  // it.
  const uint64_t u64ShOff = cosresource::Get64(a_bytes.data() + 0x28);
  const size_t sizeNum = a_bytes[0x3C] | (a_bytes[0x3D] << 8);
  for (size_t i = 0; i < sizeNum; ++i) {
    if (cosresource::Get64(a_bytes.data() + u64ShOff + 64 * i + 0x18) == a_u64Offset) return i;
  }
  // Zero can stand for not found because entry 0 of the table is reserved and never describes a
  // real section.
  return 0;
}

TEST_F(ResourceFixture, DamagedElfFilesAreRefused) {
  const std::string strArea = m_dir.File("area");
  ASSERT_EQ(RunProgram({QXRRES_PATH, "area", strArea, Res("BRAND", "brand.xml")}), 0);
  ASSERT_EQ(
      RunProgram({"objcopy", "--add-section", std::string(cosresource::SectionName()) + "=" + strArea, m_strProgram}),
      0);
  const Bytes good = Read(m_strProgram);
  // Byte 4 is the ELF class, where 2 means 64-bit. A 32-bit program has its fields at other
  // offsets, and the edits below would hit the wrong bytes.
  ASSERT_EQ(good[4], 2);  // the test edits ELF64 headers
  uint64_t u64Off = 0, u64Size = 0;
  ASSERT_EQ(cosresource::FindElfSection(good.data(), good.size(), &u64Off, &u64Size), cosresource::Found::kFooter);
  const size_t sizeIndex = SectionIndex(good, u64Off);
  ASSERT_NE(sizeIndex, 0u);
  // Start of the section's own header in the file: table offset plus 64 bytes for each entry
  // before it. The cases below change the offset at +0x18 and the size at +0x20.
  const uint64_t u64Hdr = cosresource::Get64(good.data() + 0x28) + 64 * sizeIndex;

  struct Case {
    std::string strWhat;
    Bytes bytes;
  };
  // Every edited case starts again from the good bytes, so each file has one fault and a refusal
  // can be put down to it.
  std::vector<Case> vec;
  vec.push_back({"truncated before the section headers", Bytes(good.begin(), good.begin() + good.size() / 2)});
  Bytes b = good;
  // The table would start 10 bytes before the end, where not even one 64-byte entry fits. The
  // start alone is inside the file, so checking only that is not enough.
  cosresource::Put64(b.data() + 0x28, good.size() - 10);
  vec.push_back({"section headers past the end", b});
  b = good;
  // An offset equal to the file size is the first one outside, so a section of any length there
  // overruns the file.
  cosresource::Put64(b.data() + u64Hdr + 0x18, good.size());
  vec.push_back({"section offset past the end", b});
  b = good;
  cosresource::Put64(b.data() + u64Hdr + 0x20, 100);
  vec.push_back({"section smaller than a footer", b});
  b = good;
  // The footer is the tail of the section, so it starts at section offset plus section size minus
  // the footer size. The length written there is one byte more than the section holds.
  cosresource::Put64(b.data() + u64Off + u64Size - OS_RESOURCEFOOTER_SIZE + cosresource::kFooterAreaLengthOffset,
                     u64Size + 1);
  vec.push_back({"area longer than the section", b});
  b = good;
  cosresource::Put64(b.data() + u64Off + u64Size - OS_RESOURCEFOOTER_SIZE + 40, u64Size);
  vec.push_back({"entry past the footer", b});
  b = good;
  // This is the low byte of the index of the section that holds the section names. Without a valid
  // name table, no section can be found by its name.
  b[0x3E] = 0xF0;
  vec.push_back({"name table index out of range", b});

  int i = 0;
  for (const Case& c : vec) {
    const std::string strFile = m_dir.File("badelf" + std::to_string(i++));
    Write(strFile, c.bytes);
    COsResource res;
    EXPECT_EQ(res.Open(strFile.c_str(), "BRAND", OS_RESOURCETYPE_RCDATA), OS_STS_NODATA) << c.strWhat;
    uint8_t* pu8Footer = nullptr;
    OsResourceView view = {nullptr, 0};
    OsFileInfo info;
    EXPECT_EQ(COsResource::LoadFooter(strFile.c_str(), &view, &pu8Footer, &info, nullptr, nullptr, nullptr, nullptr),
              OS_STS_FAIL)
        << c.strWhat;
  }
}

TEST_F(ResourceFixture, FileKinds) {
  struct Case {
    const char* szName;
    Bytes bytes;
    int32_t i32Kind;
    const char* szArch;
  };
  // The smallest bytes that read as a PE file: MZ at the start, the header offset 64 in byte 60,
  // and the machine type at 64 + 4 = 68. Stored low byte first, 0x64 0x86 is 0x8664, which is x64.
  Bytes pe(128, 0);
  pe[0] = 'M';
  pe[1] = 'Z';
  pe[60] = 64;
  pe[68] = 0x64;
  pe[69] = 0x86;
  Bytes elf(64, 0);
  // The literal is split because a hex escape takes in every hex digit that follows: written in
  // one piece, the E of ELF would become part of the escape.
  std::memcpy(elf.data(),
              "\x7f"
              "ELF",
              4);
  // The machine field starts at byte 18, and 183 is the ELF number for AArch64.
  elf[18] = 183;
  Bytes macho(64, 0);
  // These four bytes mark a universal Mach-O file, unlike the plain 64-bit magic that the MachO
  // helper writes.
  macho[0] = 0xCA;
  macho[1] = 0xFE;
  macho[2] = 0xBA;
  macho[3] = 0xBE;
  Bytes peBad = pe;
  peBad[60] = 200;  // header beyond the file
  const Case acase[] = {
      {"pe", pe, OS_RESOURCEFILE_PE, "x64"},
      {"elf", elf, OS_RESOURCEFILE_ELF, "arm64"},
      {"macho", macho, OS_RESOURCEFILE_MACHO, "x64"},
      {"short", Bytes(63, 0x7f), OS_RESOURCEFILE_UNKNOWN, "unknown"},
      {"text", Bytes(64, 'a'), OS_RESOURCEFILE_UNKNOWN, "unknown"},
      {"pebad", peBad, OS_RESOURCEFILE_UNKNOWN, "unknown"},
  };
  for (const Case& c : acase) {
    const std::string strFile = m_dir.File(c.szName);
    Write(strFile, c.bytes);
    const char* szArch = nullptr;
    EXPECT_EQ(COsResource::GetFileType(strFile.c_str(), &szArch), c.i32Kind) << c.szName;
    EXPECT_STREQ(szArch, c.szArch) << c.szName;
  }
  // The message quotes the first four bytes of the file. 0x61 is the letter a, so it comes from
  // the text case.
  EXPECT_TRUE(m_log.Has("GetFileType>>> unrecognized file...(0x61 0x61 0x61 0x61)"));
  // Windows program-file resources are not readable here.
  COsResource res;
  EXPECT_EQ(res.Open(m_dir.File("pe").c_str(), "BRAND", OS_RESOURCETYPE_RCDATA), OS_STS_NODATA);
  // A null name is a bad argument, which is kept apart from a name that is not there. The file
  // itself was left behind by the loop above.
  EXPECT_EQ(res.Open(m_dir.File("pe").c_str(), nullptr, OS_RESOURCETYPE_RCDATA), OS_STS_BADARG);
  EXPECT_EQ(res.Open(m_dir.File("missing").c_str(), "BRAND", OS_RESOURCETYPE_RCDATA), OS_STS_FAIL);
}

TEST(ResourceModulePath, ProgramLocalModuleAndRelativePaths) {
  char szExe[PATH_MAX];
  // Resolving the /proc link gives the absolute path of the running test program, which the first
  // two calls must return.
  ASSERT_NE(realpath("/proc/self/exe", szExe), nullptr);
  char szPath[512];
  COsResource::GetModulePath(nullptr, szPath, sizeof(szPath));
  EXPECT_STREQ(szPath, szExe);
  // The library is linked into this program, so its module is the program.
  COsResource::GetModulePath("OsResourceGetLocal", szPath, sizeof(szPath));
  EXPECT_STREQ(szPath, szExe);
  // Only an absolute path containing the given part is required; the directory put in front is
  // left open by this test.
  COsResource::GetModulePath("sub/file", szPath, sizeof(szPath));
  EXPECT_EQ(szPath[0], '/');
  EXPECT_NE(std::strstr(szPath, "/sub/file"), nullptr);
}

// Uses TEST without the fixture, because the fixture's memory object must not be there.
TEST(ResourceWithoutLibrary, ReadsWithAMemoryManagerOfItsOwn) {
  // Holds only if no earlier test in the same process left a memory manager behind, so every test
  // that starts one has to take it down again.
  ASSERT_EQ(g_posmem, nullptr);  // nothing started the library
  COsResource res;
  EXPECT_EQ(res.Open("/bin/true", "BRAND", OS_RESOURCETYPE_RCDATA), OS_STS_NODATA);
  EXPECT_NE(g_posmem, nullptr);
}

}  // namespace

// ---------------------------------------------------------------- updates

class ResourceUpdate : public ResourceFixture {
 protected:
  // Empty data deletes the named resource, so Put("ALPHA", "") is a removal and not a resource of
  // length zero.
  EOSSTS Put(const char* a_szName, const std::string& a_str, bool a_bAbsolute = false) {
    return m_res.Update(m_strProgram.c_str(), a_szName, OS_RESOURCETYPE_RCDATA, uint32_t(a_str.size()), a_str.data(),
                        false, nullptr, false, a_bAbsolute);
  }
  // Every failed Open gives "(none)", whatever its status was. The text is copied out before Close
  // because the data is gone afterwards.
  std::string Get(const char* a_szName) {
    if (m_res.Open(m_strProgram.c_str(), a_szName, OS_RESOURCETYPE_RCDATA) != OS_STS_SUCCESS) return "(none)";
    const std::string str = Text(m_res);
    m_res.Close();
    return str;
  }
  // Asks for the area outputs although it frees the copy at once: without them FindFirst reports
  // the storage as inaccessible. The empty starting value keeps the conversion to std::string
  // valid if FindFirst sets nothing.
  std::string Storage() {
    char szName[64];
    const char* szStorage = "";
    uint64_t u64Start = 0, u64End = 0, u64Length = 0;
    uint8_t* pu8Area = nullptr;
    m_res.FindFirst(m_strProgram.c_str(), szName, sizeof(szName), &u64Start, &u64End, &pu8Area, &u64Length, nullptr,
                    nullptr, &szStorage, OS_RESOURCETYPE_RCDATA);
    if (pu8Area != nullptr) OsMemFree(pu8Area, __FILE__, __LINE__, OS_LOG_MEM, true);
    m_res.FindClose();
    return szStorage;
  }
  // Looks for the name in what readelf prints, so the answer does not depend on the library's own
  // ELF reading.
  bool HasSection() {
    std::string strOut;
    EXPECT_EQ(RunProgram({"readelf", "-S", "-W", m_strProgram}, &strOut), 0);
    return strOut.find(cosresource::SectionName()) != std::string::npos;
  }
  static bool Have(const char* a_szTool) { return RunProgram({a_szTool, "--version"}) == 0; }

  COsResource m_res;
};

TEST_F(ResourceUpdate, ReplacesAddsAndDeletesKeepingTheRest) {
  const size_t sizePlain = Read(m_strProgram).size();
  ASSERT_EQ(Put("ALPHA", "one"), OS_STS_SUCCESS);
  ASSERT_EQ(Put("BETA", "two two"), OS_STS_SUCCESS);
  EXPECT_EQ(Get("alpha"), "one");
  EXPECT_EQ(Get("BETA"), "two two");
  // The lower-case name must hit the existing ALPHA entry. The new data is longer, so what lies
  // behind it has to move, and BETA is read again to show that its offset still fits.
  ASSERT_EQ(Put("alpha", "a longer one"), OS_STS_SUCCESS);
  EXPECT_EQ(Get("ALPHA"), "a longer one");
  EXPECT_EQ(Get("BETA"), "two two");
  EXPECT_EQ(RunProgram({m_strProgram}), 0);  // still a working program
  ASSERT_EQ(Put("ALPHA", ""), OS_STS_SUCCESS);
  EXPECT_EQ(Get("ALPHA"), "(none)");
  EXPECT_EQ(Get("BETA"), "two two");
  // The last one gone: the area is cut off and nothing appended.
  ASSERT_EQ(Put("BETA", ""), OS_STS_SUCCESS);
  // Back to the size before the first Put: neither an empty footer nor leftover data stays behind.
  EXPECT_EQ(Read(m_strProgram).size(), sizePlain);
  EXPECT_EQ(RunProgram({m_strProgram}), 0);
}

// Guards the entry at index 0. An update that started copying from the second entry would lose
// BRAND, which is the only one here.
TEST_F(ResourceUpdate, TheFirstEntryOfAToolMadeFooterIsCarriedOver) {
  // The build tool fills the table from its first entry.
  ASSERT_EQ(RunProgram({QXRRES_PATH, "append", m_strProgram, Res("BRAND", "brand.xml")}), 0);
  ASSERT_EQ(Put("EXTRA", "x"), OS_STS_SUCCESS);
  EXPECT_EQ(Get("BRAND"), "<brand><companyname>Zed</companyname></brand>");
  EXPECT_EQ(Get("EXTRA"), "x");
  ASSERT_EQ(Put("BRAND", "new"), OS_STS_SUCCESS);
  EXPECT_EQ(Get("BRAND"), "new");
}

TEST_F(ResourceUpdate, AFullTableAnswersNoRoomAndChangesNothing) {
  std::vector<cosresource::Resource> vecRes;
  // Fills every place in the table with R0, R1 and so on, each holding one byte. R62 is read at
  // the end, so the table must have at least 63 places.
  for (int i = 0; i < int(cosresource::kFooterEntries); ++i) vecRes.push_back({"R" + std::to_string(i), {'v'}});
  Bytes bytes = Read(m_strProgram);
  Bytes area;
  ASSERT_TRUE(cosresource::BuildArea(vecRes, &area));
  bytes.insert(bytes.end(), area.begin(), area.end());
  Write(m_strProgram, bytes);
  EXPECT_EQ(Put("ONEMORE", "x"), OS_STS_LOWMEMORY);
  EXPECT_TRUE(m_log.Has("Update ran out of room in the footer..."));
  // The refusal has to come before anything is written, so the file is compared byte for byte.
  EXPECT_EQ(Read(m_strProgram), bytes);
  // Replacing reuses the entry that is already there, so it works even with a full table.
  ASSERT_EQ(Put("R0", "changed"), OS_STS_SUCCESS);
  EXPECT_EQ(Get("R0"), "changed");
  EXPECT_EQ(Get("R62"), "v");
}

TEST_F(ResourceUpdate, AbsoluteOffsetsStayReadable) {
  ASSERT_EQ(Put("ALPHA", "one", true), OS_STS_SUCCESS);
  // The second update rebuilds the area, so the absolute offset of ALPHA has to be right again in
  // the new footer as well.
  ASSERT_EQ(Put("BETA", "two", true), OS_STS_SUCCESS);
  EXPECT_EQ(Get("ALPHA"), "one");
  EXPECT_EQ(Get("BETA"), "two");
  Bytes bytes = Read(m_strProgram);
  // The bit must be clear, or a reader would add the start of the area to offsets that already
  // count from the start of the file.
  EXPECT_EQ(cosresource::Flags(FooterOf(&bytes)) & cosresource::kFooterFlagRelative, 0u);
}

TEST_F(ResourceUpdate, SwitchesToTheElfSectionAndBack) {
  if (!Have("objcopy") || !Have("readelf")) GTEST_SKIP() << "no objcopy or readelf";
  ASSERT_EQ(Put("ALPHA", "one"), OS_STS_SUCCESS);
  ASSERT_EQ(Put("BETA", "two"), OS_STS_SUCCESS);
  EXPECT_FALSE(HasSection());
  ASSERT_EQ(COsResource::UpdateSwitchToElf(m_strProgram.c_str()), OS_STS_SUCCESS);
  EXPECT_TRUE(HasSection());
  EXPECT_EQ(Storage(), "elf");
  EXPECT_EQ(Get("ALPHA"), "one");
  EXPECT_EQ(Get("BETA"), "two");
  EXPECT_EQ(RunProgram({m_strProgram}), 0);
  // Already a section: nothing to do.
  EXPECT_EQ(m_res.Update(m_strProgram.c_str(), "", OS_RESOURCETYPE_RCDATA, 0, nullptr, false, nullptr, true, false),
            OS_STS_SUCCESS);
  // An update of a section file takes the section out and appends.
  ASSERT_EQ(Put("GAMMA", "three"), OS_STS_SUCCESS);
  EXPECT_FALSE(HasSection());
  EXPECT_EQ(Storage(), "appended");
  // ALPHA existed only in the section, so reading it now shows that the contents were carried over
  // before the section was removed.
  EXPECT_EQ(Get("ALPHA"), "one");
  EXPECT_EQ(Get("GAMMA"), "three");
  EXPECT_EQ(RunProgram({m_strProgram}), 0);
  // Only ELF files have the section.
  Write(m_strProgram, MachO({{"A", {'a'}}}));
  EXPECT_EQ(COsResource::UpdateSwitchToElf(m_strProgram.c_str()), OS_STS_FAIL);
}

TEST_F(ResourceUpdate, AFailedUpdateLeavesTheOldFileAsItWas) {
  if (!Have("objcopy")) GTEST_SKIP() << "no objcopy";
  ASSERT_EQ(Put("ALPHA", "one"), OS_STS_SUCCESS);
  // Whole-file snapshots are taken for both storage forms, because each of them fails at a
  // different step when objcopy cannot be run.
  const Bytes bytesAppended = Read(m_strProgram);
  {
    // objcopy is not to be found.
    ostest::ScopedEnv env("PATH", m_dir.Path().c_str());
    EXPECT_EQ(COsResource::UpdateSwitchToElf(m_strProgram.c_str()), OS_STS_FAIL);
    EXPECT_EQ(Read(m_strProgram), bytesAppended);
    EXPECT_EQ(UpdateObjCopy("x64", m_strProgram.c_str(), false), OS_STS_FAIL);
    EXPECT_EQ(Read(m_strProgram), bytesAppended);
  }
  ASSERT_EQ(COsResource::UpdateSwitchToElf(m_strProgram.c_str()), OS_STS_SUCCESS);
  const Bytes bytesSection = Read(m_strProgram);
  {
    ostest::ScopedEnv env("PATH", m_dir.Path().c_str());
    // The program now keeps its resources in a section, and an update must first take that out
    // with objcopy. With PATH pointing at a directory that has no such tool, it fails before the
    // old file is touched.
    EXPECT_EQ(Put("BETA", "two"), OS_STS_FAIL);
    EXPECT_EQ(Read(m_strProgram), bytesSection);
  }
  EXPECT_EQ(Get("ALPHA"), "one");
  // The tool can be found again here, so this failure comes from the architecture name alone.
  EXPECT_EQ(UpdateObjCopy("sparc", m_strProgram.c_str(), false), OS_STS_FAIL);
  EXPECT_EQ(Read(m_strProgram), bytesSection);
  // Root may write to a directory whatever its permission bits say, so the case cannot be set up
  // when the tests run as root.
  if (geteuid() != 0) {
    // No new file can be made beside it.
    chmod(m_dir.Path().c_str(), 0555);
    // The program file itself stays writable. The update still fails because it needs a new file
    // in the same directory, and mode 0555 forbids creating one.
    EXPECT_EQ(Put("BETA", "two"), OS_STS_FAIL);
    // The checks around this are EXPECT and do not leave the test, so the permission is always put
    // back and the directory can be cleaned up.
    chmod(m_dir.Path().c_str(), 0755);
    EXPECT_EQ(Read(m_strProgram), bytesSection);
    EXPECT_EQ(Get("BETA"), "(none)");
  }
}

TEST_F(ResourceUpdate, SaveToFileWritesTheBytesOrAnswersMissing) {
  ASSERT_EQ(Put("BRAND", "brand bytes"), OS_STS_SUCCESS);
  ASSERT_EQ(Put("VERSIONSIMPLE", "1.2"), OS_STS_SUCCESS);
  const std::string strOut = m_dir.File("out.bin");
  EXPECT_EQ(m_res.SaveToFile(m_strProgram.c_str(), "BRAND", strOut.c_str(), false, OS_RESOURCETYPE_RCDATA),
            OS_STS_SUCCESS);
  EXPECT_EQ(ostest::ReadFile(strOut), "brand bytes");
  EXPECT_EQ(m_res.SaveToFile(m_strProgram.c_str(), "VersionSimple", strOut.c_str(), false, OS_RESOURCETYPE_RCDATA),
            OS_STS_SUCCESS);
  // The shorter text replaces the 11 bytes written before, with nothing of them left at the end.
  EXPECT_EQ(ostest::ReadFile(strOut), "1.2");
  // No file version to fall back on here.
  EXPECT_EQ(m_res.SaveToFile(m_strProgram.c_str(), "VERSION", strOut.c_str(), false, OS_RESOURCETYPE_RCDATA),
            OS_STS_NODATA);
  EXPECT_EQ(m_res.SaveToFile(m_strProgram.c_str(), "MISSING", strOut.c_str(), false, OS_RESOURCETYPE_RCDATA),
            OS_STS_NODATA);
  // Both failed saves leave an existing output file alone, so it still holds the last good
  // contents.
  EXPECT_EQ(ostest::ReadFile(strOut), "1.2");
}

TEST_F(ResourceUpdate, VerifyVersionChecksProgramFilesBelowAFolder) {
  const std::string strFolder = m_dir.File("tree");
  ASSERT_EQ(mkdir(strFolder.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((strFolder + "/sub").c_str(), 0755), 0);
  ostest::WriteFile(strFolder + "/notes.txt", "not a program");
  Write(strFolder + "/sub/plain.so", Read("/bin/true"));
  // Files that are not programs, and programs without a version resource, do not count as a
  // mismatch.
  EXPECT_EQ(COsResource::VerifyVersion(strFolder.c_str(), false, false), OS_STS_SUCCESS);
  // A version resource with no file version to match: a mismatch.
  Write(strFolder + "/sub/lib.so", Read("/bin/true"));
  const std::string strVersion = "01020304";
  ASSERT_EQ(m_res.Update((strFolder + "/sub/lib.so").c_str(), "VERSION", OS_RESOURCETYPE_RCDATA,
                         uint32_t(strVersion.size()), strVersion.data(), false, nullptr, false, false),
            OS_STS_SUCCESS);
  EXPECT_EQ(COsResource::VerifyVersion(strFolder.c_str(), false, false), OS_STS_FAIL);
  // The same tree passes once the last argument is true, so that flag decides whether a mismatch
  // makes the call fail.
  EXPECT_EQ(COsResource::VerifyVersion(strFolder.c_str(), false, true), OS_STS_SUCCESS);
  // A null folder and one that does not exist are failures, not an empty tree with nothing wrong
  // in it.
  EXPECT_EQ(COsResource::VerifyVersion(nullptr, false, false), OS_STS_FAIL);
  EXPECT_EQ(COsResource::VerifyVersion(m_dir.File("missing").c_str(), false, false), OS_STS_FAIL);
}
