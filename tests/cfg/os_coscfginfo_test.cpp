/*
 * Checks the system information answers of COsCfg against what Linux tools and /proc report, then
 * checks how unanswerable requests fail. Helpers run a program or scan a /proc file for the
 * reference value, and the tests compare it with the matching InfoGet call. The information lives
 * in one block shared by the process, filled on request, so the fixture frees it around each test
 * and captures the log for tests that count refusals. Later tests work without the fixture on the
 * version table, the version probes and the environment probes.
 */
#include "os_coscfginfo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "os_coscfg.h"
#include "test_files.h"
#include "test_log.h"
#include "test_process.h"

namespace {

// The first line a program prints, without its line end.
std::string FirstLine(const std::vector<std::string>& a_args) {
  // The run's own result is not looked at: a program that prints nothing yields an empty text,
  // which a caller then sees as a mismatch or as 0 from atoi.
  std::string text;
  ostest::RunOptions options;
  options.pstrOut = &text;
  options.err = ostest::RunOptions::Err::kKeep;
  ostest::RunProgram(a_args, options);
  // Without a line end find gives npos, and erase would throw for a position past the end; the
  // clamp to size() turns that into erasing nothing.
  text.erase(std::min(text.find('\n'), text.size()));
  while (!text.empty() && text.back() == '\r') text.pop_back();
  return text;
}

// A /proc/meminfo value in bytes, or -1.
int64_t Meminfo(const std::string& a_key) {
  std::ifstream in("/proc/meminfo");
  std::string line;
  while (std::getline(in, line)) {
    // The colon ends the key, so a longer key with the same beginning does not match. stoll skips
    // the padding and stops before the unit: "MemTotal:   2048 kB" gives 2048 * 1024 = 2097152.
    if (line.rfind(a_key + ":", 0) == 0) return std::stoll(line.substr(a_key.size() + 1)) * 1024;
  }
  // No real amount is -1, so a missing key fails the comparison instead of passing as zero.
  return -1;
}

// The first value of a /proc/cpuinfo key.
std::string Cpuinfo(const std::string& a_key) {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    // Only the beginning of the line is compared, so a key that also begins another one needs its
    // following tab: "model\t" finds the model number and cannot stop at "model name".
    if (line.rfind(a_key, 0) == 0) {
      const size_t sizeColon = line.find(':');
      if (sizeColon == std::string::npos) continue;
      std::string value = line.substr(sizeColon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(value.begin());
      // The file repeats its keys for each processor; returning here answers for the first one
      // listed.
      return value;
    }
  }
  return "";
}

// Compares whole words, because a plain search for "sse" would also succeed on "sse2" or "sse4_1".
bool HasCpuFlag(const std::string& a_flag) {
  std::istringstream flags(Cpuinfo("flags"));
  std::string word;
  while (flags >> word) {
    if (word == a_flag) return true;
  }
  return false;
}

// Each test starts from an empty block with its own log.
class CfgInfo : public ::testing::Test {
 protected:
  // The log member is built with the fixture, before this runs, so what is written while the block
  // fills lands in this test's log. A block left from an earlier test would fill nothing and write
  // no such lines.
  void SetUp() override { OsCfgFreeSystemInfo(); }
  void TearDown() override { OsCfgFreeSystemInfo(); }

  // How many lines end in the text.
  int Ending(const std::string& a_text) const {
    // Matching at the end keeps ids apart: "Unsupported...2" is not counted for a line ending in
    // "Unsupported...24". Whatever precedes the text in the line does not matter.
    int iCount = 0;
    for (const auto& line : m_log.Lines()) {
      if (line.size() >= a_text.size() && line.compare(line.size() - a_text.size(), a_text.size(), a_text) == 0) {
        ++iCount;
      }
    }
    return iCount;
  }

  ostest::TestLog m_log;
};

}  // namespace

// --- answers against what Linux says ------------------------------------------

TEST_F(CfgInfo, VersionTextsAreTheKernelRelease) {
  // Scanning stops after the third number, so a suffix is ignored: "6.8.0-45-generic" gives 6, 8
  // and 0. A release with fewer numbers ends the test here.
  int iMajor = -1, iMinor = -1, iPatch = -1;
  ASSERT_EQ(std::sscanf(FirstLine({"uname", "-r"}).c_str(), "%d.%d.%d", &iMajor, &iMinor, &iPatch), 3);
  char szVersion[16];
  // Two digits each, so 6.8 becomes "0608".
  std::snprintf(szVersion, sizeof(szVersion), "%02d%02d", iMajor, iMinor);
  EXPECT_STREQ(COsCfg::InfoGetString(OS_CFGINFO_OS_VERSIONSTRING, 0, true), szVersion);
  EXPECT_STREQ(COsCfg::InfoGetString(OS_CFGINFO_OS_KERNELVERSIONSTRING, 0, true), szVersion);
  // The same id asked as a number gives major * 100 + minor, 608 for 6.8, which is "0608" read as
  // decimal.
  EXPECT_EQ(COsCfg::InfoGetLong(OS_CFGINFO_OS_KERNELVERSIONSTRING, 0, true), iMajor * 100 + iMinor);
  EXPECT_EQ(std::string(COsCfg::InfoGetString(OS_CFGINFO_OS_BUILDSTRING, 0, true)), std::to_string(iPatch));
}

TEST_F(CfgInfo, StandsInForTheNewestWindowsRow) {
  EXPECT_EQ(COsCfg::InfoGetLong(OS_CFGINFO_OS_FAMILY, 0, true), 1);
  // 19 is the number that the enumeration table test pairs with "Win11"; the two have to change
  // together.
  EXPECT_EQ(COsCfg::InfoGetLongLong(OS_CFGINFO_OS_ENUM, 0, true), 19);
  EXPECT_STREQ(COsCfg::InfoGetString(OS_CFGINFO_OS_NAMESTRING, 0, true), "Win11");
  EXPECT_FALSE(OsCfgIsNt5());
  // The raw name is the distribution's.
  // A shell: the release file is shell assignments, read by sourcing it.
  std::string pretty = FirstLine({"/bin/sh", "-c", ". /etc/os-release 2>/dev/null && printf '%s' \"$PRETTY_NAME\""});
  const char* szRaw = COsCfg::InfoGetString(OS_CFGINFO_OS_NAMERAWSTRING, 0, true);
  EXPECT_NE(szRaw[0], 0);
  // Where the release file gives no name there is nothing to compare with, but the raw name must
  // still not be empty.
  if (!pretty.empty()) {
    EXPECT_EQ(pretty, szRaw);
  }
}

TEST_F(CfgInfo, ProcessorCountIsTheOnlineProcessors) {
  const int iCount = COsCfg::InfoGetLong(OS_CFGINFO_CPU_TOTAL, 0, true);
  EXPECT_EQ(iCount, std::atoi(FirstLine({"getconf", "_NPROCESSORS_ONLN"}).c_str()));
  // nproc counts what this process may use, nproc --all what is installed.
  EXPECT_GE(iCount, std::atoi(FirstLine({"nproc"}).c_str()));
  EXPECT_LE(iCount, std::atoi(FirstLine({"nproc", "--all"}).c_str()));
  // The free function and the class must agree, since the count is also the limit for valid
  // processor indexes.
  EXPECT_EQ(OsCfgGetProcessorCount(), iCount);
}

TEST_F(CfgInfo, MemoryIsWhatMeminfoSays) {
  // Totals are compared exactly because they normally stay the same between the two reads. The
  // available amounts move all the time, so those are only held within bounds.
  EXPECT_EQ(COsCfg::InfoGetLongLong(OS_CFGINFO_MEM_TOTALPHYSICAL, 0, true), Meminfo("MemTotal"));
  EXPECT_EQ(COsCfg::InfoGetLongLong(OS_CFGINFO_MEM_TOTALPAGEFILE, 0, true), Meminfo("SwapTotal"));
  const int64_t i64Available = COsCfg::InfoGetLongLong(OS_CFGINFO_MEM_AVAILABLEPHYSICAL, 0, true);
  EXPECT_GT(i64Available, 0);
  EXPECT_LE(i64Available, Meminfo("MemTotal"));
  EXPECT_LE(COsCfg::InfoGetLongLong(OS_CFGINFO_MEM_AVAILABLEPAGEFILE, 0, true), Meminfo("SwapTotal"));
  const int64_t i64Load = COsCfg::InfoGetLongLong(OS_CFGINFO_MEM_LOAD, 0, true);
  EXPECT_GE(i64Load, 0);
  EXPECT_LE(i64Load, 100);
  const int64_t i64Virtual = COsCfg::InfoGetLongLong(OS_CFGINFO_MEM_TOTALVIRTUAL, 0, true);
  EXPECT_GT(i64Virtual, 0);
  EXPECT_GT(COsCfg::InfoGetLongLong(OS_CFGINFO_MEM_AVAILABLEVIRTUAL, 0, true), 0);
  // Strictly less, because the running process already occupies part of its address space.
  EXPECT_LT(COsCfg::InfoGetLongLong(OS_CFGINFO_MEM_AVAILABLEVIRTUAL, 0, true), i64Virtual);
}

TEST_F(CfgInfo, NamesOfHostUserAndVolume) {
  std::string host = FirstLine({"uname", "-n"});
  // Only the part before the first dot counts: "node.example" becomes "node". Without a dot find
  // gives npos, and substr keeps the whole name.
  host = host.substr(0, host.find('.'));
  EXPECT_EQ(host, COsCfg::InfoGetString(OS_CFGINFO_NETWORK_HOSTNAME, 0, true));
  // This line is written when the block is filled, so the check depends on the fixture having
  // emptied it beforehand.
  EXPECT_TRUE(m_log.Has("OS_CFGINFO_NETWORK_HOSTNAME..........." + host));

  // A shell for the fallback to the number when the user has no name.
  EXPECT_EQ(FirstLine({"/bin/sh", "-c", "id -un 2>/dev/null || id -u"}),
            COsCfg::InfoGetString(OS_CFGINFO_OS_USERNAME, 0, true));
  // Starts as a non-empty text so that the empty one below proves the call has set it.
  const char* szOther = "x";
  EXPECT_STREQ(OsCfgGetSessionUserName(&szOther), COsCfg::InfoGetString(OS_CFGINFO_OS_USERNAME, 0, true));
  EXPECT_STREQ(szOther, "");

  EXPECT_STREQ(COsCfg::InfoGetString(OS_CFGINFO_VOLUME_DEVICEID, 0, true), "/");
  const std::string serial = COsCfg::InfoGetString(OS_CFGINFO_VOLUME_SERIALNUMBER, 0, true);
  // 32 hexadecimal digits and four dashes make 36 characters. Length and alphabet are checked
  // here, not where the dashes stand.
  EXPECT_EQ(serial.size(), 36u);
  EXPECT_EQ(serial.find_first_not_of("0123456789abcdef-"), std::string::npos);
  EXPECT_TRUE(m_log.Has("OS_CFGINFO_VOLUME_DEVICEID.............</>"));
  EXPECT_TRUE(m_log.Has("OS_CFGINFO_VOLUME_SERIALNUMBER.........<" + serial + ">"));
}

TEST_F(CfgInfo, BitsOfProcessAndMachine) {
  // Follows the build of this program: 8-byte pointers give 64, 4-byte pointers 32. The machine's
  // own width can be larger, so it is checked separately against uname.
  EXPECT_EQ(COsCfg::InfoGetLong(OS_CFGINFO_CPU_PROCESSBITS, 0, true), static_cast<int>(sizeof(void*) * 8));
  if (FirstLine({"uname", "-m"}) == "x86_64") {
    EXPECT_EQ(COsCfg::InfoGetLong(OS_CFGINFO_CPU_MACHINEBITS, 0, true), 64);
  }
}

#if defined(__i386__) || defined(__x86_64__)
TEST_F(CfgInfo, ProcessorFactsMatchCpuinfo) {
  EXPECT_EQ(Cpuinfo("vendor_id"), COsCfg::InfoGetString(OS_CFGINFO_CPU_VENDORSTRING, 0, true));
  // The record keeps the base family and model; the kernel shows them with
  // the extended parts added.
  const int iFamily = std::atoi(Cpuinfo("cpu family").c_str());
  // The base family stops at 15 and the rest is in the extended part: a displayed 25 is expected
  // as 15, while a displayed 6 stays 6.
  EXPECT_EQ(iFamily >= 15 ? 15 : iFamily, COsCfg::InfoGetLong(OS_CFGINFO_CPU_FAMILY, 0, true));
  // The low four bits are the base model: a displayed 151 is 0x97, which leaves 7.
  EXPECT_EQ(std::atoi(Cpuinfo("model\t").c_str()) & 0xf, COsCfg::InfoGetLong(OS_CFGINFO_CPU_MODEL, 0, true));
  const std::string brand = COsCfg::InfoGetString(OS_CFGINFO_CPU_MODELSTRING, 0, true);
  EXPECT_NE(brand.front(), ' ');
  // Trailing blanks are cut from the record's text first, then the kernel's text has to begin with
  // it; rfind with position 0 tests just the beginning.
  EXPECT_EQ(Cpuinfo("model name").rfind(brand.substr(0, brand.find_last_not_of(' ') + 1), 0), 0u) << brand;
  // Pairs each id with the kernel's word for it, which is not always the usual one: SSE3 is listed
  // as "pni".
  const struct {
    EOSCFGINFO eoscfginfo;
    const char* szFlag;
  } aflags[] = {
      {OS_CFGINFO_CPU_IS_FPU, "fpu"},       {OS_CFGINFO_CPU_IS_MMX, "mmx"},          {OS_CFGINFO_CPU_IS_SSE, "sse"},
      {OS_CFGINFO_CPU_IS_SSE2, "sse2"},     {OS_CFGINFO_CPU_IS_SSE3, "pni"},         {OS_CFGINFO_CPU_IS_SSSE3, "ssse3"},
      {OS_CFGINFO_CPU_IS_SSE41, "sse4_1"},  {OS_CFGINFO_CPU_IS_SSE42, "sse4_2"},     {OS_CFGINFO_CPU_IS_SSE4A, "sse4a"},
      {OS_CFGINFO_CPU_IS_POPCNT, "popcnt"}, {OS_CFGINFO_CPU_IS_HYPERTHREADING, "ht"}};
  for (const auto& flag : aflags) {
    EXPECT_EQ(COsCfg::InfoGetBool(flag.eoscfginfo, 0, true), HasCpuFlag(flag.szFlag)) << flag.szFlag;
    // The 64-bit call gives the same fact as 1 or 0. InfoGetLong is left out of this loop because
    // it refuses the SSSE3 id.
    EXPECT_EQ(COsCfg::InfoGetLongLong(flag.eoscfginfo, 0, true), HasCpuFlag(flag.szFlag) ? 1 : 0) << flag.szFlag;
  }
  const std::string hyper = COsCfg::InfoGetString(OS_CFGINFO_CPU_HYPERVENDORSTRING, 0, true);
  // The vendor text has to be empty exactly when the kernel does not report a hypervisor.
  EXPECT_EQ(!hyper.empty(), HasCpuFlag("hypervisor")) << hyper;
  // Every processor has its record.
  const int iLast = COsCfg::InfoGetLong(OS_CFGINFO_CPU_TOTAL, 0, true) - 1;
  EXPECT_STREQ(COsCfg::InfoGetString(OS_CFGINFO_CPU_VENDORSTRING, iLast, true),
               COsCfg::InfoGetString(OS_CFGINFO_CPU_VENDORSTRING, 0, true));
  // A speed of 0 is accepted, so this shows that the last index is answered, not that a speed is
  // known.
  EXPECT_GE(COsCfg::InfoGetLong(OS_CFGINFO_CPU_MHZ, iLast, true), 0);
}
#endif

TEST_F(CfgInfo, TextsAreFilledWhereLinuxHasTheFact) {
  for (EOSCFGINFO eoscfginfo : {
         OS_CFGINFO_OS_BUILDSTRING, OS_CFGINFO_OS_NAMESTRING, OS_CFGINFO_OS_VERSIONSTRING,
             OS_CFGINFO_OS_KERNELVERSIONSTRING, OS_CFGINFO_OS_USERNAME, OS_CFGINFO_VOLUME_DEVICEID,
             OS_CFGINFO_VOLUME_SERIALNUMBER, OS_CFGINFO_NETWORK_HOSTNAME, OS_CFGINFO_OS_NAMERAWSTRING
#if defined(__i386__) || defined(__x86_64__)
             ,
             OS_CFGINFO_CPU_VENDORSTRING
#endif
       }) {
    const char* szText = COsCfg::InfoGetString(eoscfginfo, 0, true);
    ASSERT_NE(szText, nullptr);
    EXPECT_NE(szText[0], 0) << eoscfginfo;
    // A refused request answers "(nodata)", which is not empty and would pass the check above.
    EXPECT_STRNE(szText, "(nodata)") << eoscfginfo;
  }
  EXPECT_EQ(m_log.Count("Unsupported"), 0);
}

// --- what each call answers, and the failures --------------------------------

TEST_F(CfgInfo, EachCallAnswersItsOwnIds) {
  // Plain numbers, so renumbering the enumeration shows up here. The sets overlap: 4 is both a
  // number and a text, and 24 is a bool and a 64-bit number but not a 32-bit one.
  const std::set<int> bools = {19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 40};
  const std::set<int> longs = {4,  5,  6,  7,  8,  16, 17, 18, 19, 20, 21, 22, 23, 25,
                               26, 27, 28, 29, 30, 31, 32, 34, 35, 38, 39, 40, 44};
  const std::set<int> longlongs = {5,  6,  7,  8,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
                                   23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 34, 35, 38, 39, 40, 44};
  const std::set<int> strings = {1, 2, 3, 4, 9, 33, 36, 37, 41, 42, 43, 45};
  // 0, 46 and 47 are in none of the sets, so all four calls must refuse them, just outside both
  // ends of the answered range.
  for (int id = 0; id <= 47; ++id) {
    const EOSCFGINFO eoscfginfo = static_cast<EOSCFGINFO>(id);
    const std::string suffix = "Unsupported..." + std::to_string(id);
    const bool bBool = COsCfg::InfoGetBool(eoscfginfo, 0, true);
    const int32_t i32Long = COsCfg::InfoGetLong(eoscfginfo, 0, true);
    const int64_t i64LongLong = COsCfg::InfoGetLongLong(eoscfginfo, 0, true);
    const std::string text = COsCfg::InfoGetString(eoscfginfo, 0, true);
    // The log grows over the whole loop, but the suffix carries the id, so each count sees only
    // this round's line. The call's name in the text keeps InfoGetLong apart from InfoGetLongLong.
    EXPECT_EQ(Ending("COsCfg::InfoGetBool: " + suffix), bools.count(id) ? 0 : 1) << id;
    EXPECT_EQ(Ending("COsCfg::InfoGetLong: " + suffix), longs.count(id) ? 0 : 1) << id;
    EXPECT_EQ(Ending("COsCfg::InfoGetLongLong: " + suffix), longlongs.count(id) ? 0 : 1) << id;
    EXPECT_EQ(Ending("COsCfg::InfoGetString: " + suffix), strings.count(id) ? 0 : 1) << id;
    if (!bools.count(id)) {
      EXPECT_FALSE(bBool) << id;
    }
    if (!longs.count(id)) {
      EXPECT_EQ(i32Long, 0) << id;
    }
    if (!longlongs.count(id)) {
      EXPECT_EQ(i64LongLong, 0) << id;
    }
    if (!strings.count(id)) {
      EXPECT_EQ(text, "(nodata)") << id;
    }
  }
}

TEST_F(CfgInfo, Ssse3IsNotANumberForInfoGetLong) {
  EXPECT_EQ(COsCfg::InfoGetLong(OS_CFGINFO_CPU_IS_SSSE3, 0, true), 0);
  EXPECT_EQ(Ending("COsCfg::InfoGetLong: Unsupported...24"), 1);
  const bool bSsse3 = COsCfg::InfoGetBool(OS_CFGINFO_CPU_IS_SSSE3, 0, true);
#if defined(__i386__) || defined(__x86_64__)
  EXPECT_EQ(bSsse3, HasCpuFlag("ssse3"));
#endif
  // The wider call answers the id that InfoGetLong has just refused.
  EXPECT_EQ(COsCfg::InfoGetLongLong(OS_CFGINFO_CPU_IS_SSSE3, 0, true), bSsse3 ? 1 : 0);
  EXPECT_EQ(m_log.Count("InfoGetBool: Unsupported"), 0);
}

TEST_F(CfgInfo, ProcessorIndexOutOfRange) {
  const int iCount = COsCfg::InfoGetLong(OS_CFGINFO_CPU_TOTAL, 0, true);
  // The count itself is the first invalid index: with 8 processors the message ends in "8 >= 8".
  const std::string range = std::to_string(iCount) + " >= " + std::to_string(iCount);
  EXPECT_FALSE(COsCfg::InfoGetBool(OS_CFGINFO_CPU_IS_FPU, iCount, true));
  // The index is checked even for facts that do not belong to a processor, such as the system
  // family or the physical memory.
  EXPECT_EQ(COsCfg::InfoGetLong(OS_CFGINFO_OS_FAMILY, iCount, true), 0);
  EXPECT_EQ(COsCfg::InfoGetLongLong(OS_CFGINFO_MEM_TOTALPHYSICAL, iCount, true), 0);
  EXPECT_STREQ(COsCfg::InfoGetString(OS_CFGINFO_CPU_VENDORSTRING, iCount, true), "(nodata)");
  EXPECT_EQ(Ending("COsCfg::InfoGetBool: Unsupported..." + range), 1);
  EXPECT_EQ(Ending("COsCfg::InfoGetLong: Unsupported..." + range), 1);
  EXPECT_EQ(Ending("COsCfg::InfoGetLongLong: Unsupported..." + range), 1);
  // The text call also puts the id, here 36, before the range; the other three log the range
  // alone.
  EXPECT_EQ(Ending("COsCfg::InfoGetString: Unsupported...36 " + range), 1);
  // A negative index is no processor either.
  EXPECT_STREQ(COsCfg::InfoGetString(OS_CFGINFO_OS_NAMESTRING, -1, true), "(nodata)");
  EXPECT_EQ(Ending("COsCfg::InfoGetString: Unsupported...2 -1 >= " + std::to_string(iCount)), 1);
}

TEST_F(CfgInfo, WithoutTheReportFlagNothingIsLogged) {
  // A valid request, so the report flag leaves nothing in the log that would disturb the count at
  // the end.
  const int iCount = COsCfg::InfoGetLong(OS_CFGINFO_CPU_TOTAL, 0, true);
  EXPECT_FALSE(COsCfg::InfoGetBool(OS_CFGINFO_MEM_LOAD, 0, false));
  EXPECT_EQ(COsCfg::InfoGetLong(OS_CFGINFO_CPU_IS_SSSE3, 0, false), 0);
  // Id and index are both out of range here, and the call must still answer 0 quietly.
  EXPECT_EQ(COsCfg::InfoGetLongLong(static_cast<EOSCFGINFO>(99), iCount, false), 0);
  EXPECT_STREQ(COsCfg::InfoGetString(OS_CFGINFO_MEM_LOAD, 0, false), "(nodata)");
  EXPECT_EQ(m_log.Count("Unsupported"), 0);
}

TEST_F(CfgInfo, FreedBlockFillsAgainOnTheNextRequest) {
  // Held as a copy, so the comparison after the free does not depend on a pointer obtained before
  // it. The text is the system name.
  const std::string vendor = COsCfg::InfoGetString(OS_CFGINFO_OS_NAMESTRING, 0, true);
  const int iCount = COsCfg::InfoGetLong(OS_CFGINFO_CPU_TOTAL, 0, true);
  OsCfgFreeSystemInfo();
  EXPECT_EQ(COsCfg::InfoGetLong(OS_CFGINFO_CPU_TOTAL, 0, true), iCount);
  EXPECT_EQ(vendor, COsCfg::InfoGetString(OS_CFGINFO_OS_NAMESTRING, 0, true));
  // Without processor records the processor texts say so.
  OsCfgFreeCpuInfo();
  // Freeing only the processor records differs from freeing the block: the next request does not
  // fill them again. Index 0 is still accepted, hence a text other than "(nodata)".
  EXPECT_STREQ(COsCfg::InfoGetString(OS_CFGINFO_CPU_VENDORSTRING, 0, true), "***none***");
  EXPECT_STREQ(COsCfg::InfoGetString(OS_CFGINFO_CPU_MODELSTRING, 0, true), "***none***");
  EXPECT_STREQ(COsCfg::InfoGetString(OS_CFGINFO_CPU_HYPERVENDORSTRING, 0, true), "***none***");
  EXPECT_FALSE(COsCfg::InfoGetBool(OS_CFGINFO_CPU_IS_FPU, 0, true));
}

// --- the version table and the probes ----------------------------------------

TEST(CfgInfoVersion, EnumerationTable) {
  // The product byte separates names sharing a version: 6.1 is "Win7" for 1 and "Win2008R2" for 2.
  // Minor 7 of major 5 still gives "WinXP", while 8.0 and 3.51 give the newest row. Platform 1
  // builds its name from the numbers, 4 and 10 making "WinXX0410".
  const struct {
    uint32_t u32Platform, u32Major, u32Minor;
    uint8_t u8Product;
    int32_t i32Enum;
    const char* szName;
  } acases[] = {
      {2, 4, 0, 1, 6, "WinNT"},      {2, 5, 0, 3, 7, "Win2K"},    {2, 5, 1, 1, 8, "WinXP"},
      {2, 5, 2, 3, 8, "WinXP"},      {2, 5, 7, 1, 8, "WinXP"},    {2, 6, 0, 1, 10, "WinVista"},
      {2, 6, 0, 3, 11, "Win2008"},   {2, 6, 1, 1, 12, "Win7"},    {2, 6, 1, 2, 13, "Win2008R2"},
      {2, 6, 2, 1, 14, "Win8"},      {2, 6, 2, 3, 15, "Win2012"}, {2, 6, 3, 1, 16, "Win8.1"},
      {2, 6, 3, 3, 17, "Win2012R2"}, {2, 6, 4, 1, 18, "Win10"},   {2, 10, 0, 3, 18, "Win10"},
      {2, 11, 0, 1, 19, "Win11"},    {2, 8, 0, 1, 19, "Win11"},   {2, 3, 51, 1, 19, "Win11"},
      {1, 4, 10, 0, 1, "WinXX0410"},
  };
  for (const auto& c : acases) {
    // Emptied for each case, so a name left by the previous one cannot satisfy the check.
    char szName[64] = "";
    EXPECT_EQ(OsCfgOsEnumFromVersion(c.u32Platform, c.u32Major, c.u32Minor, c.u8Product, szName, sizeof(szName)),
              c.i32Enum)
        << c.u32Major << "." << c.u32Minor;
    EXPECT_STREQ(szName, c.szName) << c.u32Major << "." << c.u32Minor;
  }
}

TEST(CfgInfoVersion, ProbesFindTheKernelVersion) {
  // Serves as the reference: the probes below have to arrive at the same numbers through the field
  // they are given.
  OsCfgVersionInfo system;
  ASSERT_TRUE(OsCfgGetVersionEx(&system, false));
  EXPECT_EQ(system.u32Size, 156u);
  EXPECT_EQ(system.u32PlatformId, OS_CFGVER_PLATFORM_NT);

  OsCfgVersionInfo probe;
  std::memset(&probe, 0, sizeof(probe));
  EXPECT_TRUE(OsCfgProbeVersionValue(&probe.u32MajorVersion, OS_CFGVER_MAJORVERSION, &probe, 0, 0xFFFFFFFFu));
  EXPECT_EQ(probe.u32MajorVersion, system.u32MajorVersion);
  EXPECT_TRUE(OsCfgProbeVersionValue(&probe.u32BuildNumber, OS_CFGVER_BUILDNUMBER, &probe, 0, 0xFFFFFFFFu));
  EXPECT_EQ(probe.u32BuildNumber, system.u32BuildNumber);
  // The upper limit follows the field's width: 0xFFFFFFFF for the 32-bit values, 0xFFFF for a word
  // and 255 for a byte.
  EXPECT_TRUE(OsCfgProbeVersionWord(&probe.u16ServicePackMajor, OS_CFGVER_SERVICEPACKMAJOR, &probe, 0, 0xFFFF));
  EXPECT_EQ(probe.u16ServicePackMajor, 0);
  EXPECT_TRUE(OsCfgProbeVersionByte(&probe.u8ProductType, OS_CFGVER_PRODUCT_TYPE, &probe, 0, 255));
  EXPECT_EQ(probe.u8ProductType, 1);
  // A range without the system's value fails and leaves the field 0.
  probe.u32MajorVersion = 7;
  EXPECT_FALSE(OsCfgProbeVersionValue(&probe.u32MajorVersion, OS_CFGVER_MAJORVERSION, &probe,
                                      system.u32MajorVersion + 1, system.u32MajorVersion + 100));
  // The field held 7 before the call, so 0 shows that a failed probe clears it.
  EXPECT_EQ(probe.u32MajorVersion, 0u);

  const uint64_t u64Equal = OsCfgConditionMaskEqual(0, OS_CFGVER_MAJORVERSION);
  const uint64_t u64Greater = OsCfgConditionMaskGreater(0, OS_CFGVER_MAJORVERSION);
  probe.u32MajorVersion = system.u32MajorVersion;
  // The sign tells where the system stands relative to the probe. For a system major of 6, a probe
  // of 6 gives 0, 5 gives 1 because the system is greater, and 7 gives -1.
  EXPECT_EQ(OsCfgCompareVersion(&probe, OS_CFGVER_MAJORVERSION, u64Equal, u64Greater), 0);
  probe.u32MajorVersion = system.u32MajorVersion - 1;
  EXPECT_EQ(OsCfgCompareVersion(&probe, OS_CFGVER_MAJORVERSION, u64Equal, u64Greater), 1);
  probe.u32MajorVersion = system.u32MajorVersion + 1;
  EXPECT_EQ(OsCfgCompareVersion(&probe, OS_CFGVER_MAJORVERSION, u64Equal, u64Greater), -1);
}

// --- the probes of the environment -------------------------------------------

TEST(CfgInfoProbes, NoWiaHostAndNotTheScannerService) {
  EXPECT_EQ(OsCfgIsWiaHost(), 0);
  EXPECT_FALSE(OsCfgIsScannerServiceProcess());
  EXPECT_STRNE(COsCfg::InfoGetString(OS_CFGINFO_OS_USERNAME, 0, true), "WIA");
}

TEST(CfgInfoProbes, WiaDisabledFollowsTheVariable) {
  // The answer is kept for the process: the variable is set before the first ask.
  ::setenv("QXR_WIADISABLED", "1", 1);
  EXPECT_TRUE(OsCfgIsWiaDisabled());
  ::setenv("QXR_WIADISABLED", "0", 1);
  // Still true although the variable now says 0, which shows that the first answer is kept.
  // Another test asking earlier in the same process would fix the answer before the variable is
  // set.
  EXPECT_TRUE(OsCfgIsWiaDisabled());
  ::unsetenv("QXR_WIADISABLED");
}

TEST(CfgInfoProbes, FileWriteTimeIsAFiletime) {
  ostest::TempDir dir;
  const std::string path = dir.File("stamp");
  const int iFile = ::open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  ASSERT_GE(iFile, 0);
  // Access time first, then modification time. They differ only in the nanoseconds, so reading the
  // wrong one would miss the last term below.
  const struct timespec atimes[2] = {{1000000000, 0}, {1000000000, 1234500}};
  ASSERT_EQ(::futimens(iFile, atimes), 0);
  // 2001-09-09 01:46:40.0012345 UTC.
  EXPECT_EQ(OsCfgGetFileWriteTime(iFile), 116444736000000000ull + 10000000000000000ull + 12345ull);
  ::close(iFile);
  // A descriptor that is not open gives 0 instead of a time.
  EXPECT_EQ(OsCfgGetFileWriteTime(-1), 0u);
}
