// Environment reads and writes with defaults, the catalogue, the lock that
// makes them safe from several threads, and the full-path calls.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

// The environment catalogue itself is checked.
#include "internal/cfg/coscfgenv_catalogue.h"
#include "os_coscfgenv.h"
#include "test_files.h"
#include "test_log.h"

namespace {

// Sets a variable for one test and removes it after.
class ScopedEnv {
 public:
  // The name is copied so the destructor does not depend on the caller's pointer. A value the
  // variable had earlier is not put back, only removed.
  ScopedEnv(const char* a_szName, const char* a_szValue) : m_strName(a_szName) { SetEnv(a_szName, a_szValue); }
  ~ScopedEnv() { SetEnv(m_strName.c_str(), nullptr); }

 private:
  std::string m_strName;
};

// Shared by many tests, so each one sets or removes it before relying on what it holds.
constexpr const char* kVar = "QXR_COSCFGENV_TEST";

}  // namespace

TEST(GetEnv, DefaultsAndBufferLimits) {
  ostest::TestLog log;
  SetEnv(kVar, nullptr);
  // Eight bytes hold seven characters and the terminator, which is the limit the first two cases
  // sit on either side of.
  char sz[8];
  struct Case {
    const char* szDefault;
    EOSSTS eosstsExpected;
    const char* szExpected;
  } acase[] = {
      {"1234567", OS_STS_SUCCESS, "1234567"},  // one shorter than the buffer fits
      {"12345678", OS_STS_LOWMEMORY, ""},      // as long as the buffer does not
      {nullptr, OS_STS_SUCCESS, ""},
      {"", OS_STS_SUCCESS, ""},
  };
  for (const Case& c : acase) {
    // The junk shows that the buffer is overwritten in every case, so a failed call leaves an
    // empty string and not old content.
    std::strcpy(sz, "junk");
    EXPECT_EQ(GetEnv(kVar, c.szDefault, sizeof(sz), sz, false), c.eosstsExpected)
        << (c.szDefault ? c.szDefault : "NULL");
    EXPECT_STREQ(sz, c.szExpected);
  }
  EXPECT_TRUE(log.Has("GetEnv error...<QXR_COSCFGENV_TEST> <12345678> 8"));
}

// The value needs nine bytes with its terminator. In an eight-byte buffer the call fails outright:
// it neither truncates the value nor falls back to the default "x", which would have fitted.
TEST(GetEnv, ValueTooLongLeavesNoPartialValue) {
  ostest::TestLog log;
  ScopedEnv env(kVar, "abcdefgh");
  for (bool bWide : {false, true}) {
    char sz[8] = "junk";
    EXPECT_EQ(GetEnv(kVar, "x", sizeof(sz), sz, bWide), OS_STS_LOWMEMORY);
    EXPECT_STREQ(sz, "");
    char szFits[9];
    EXPECT_EQ(GetEnv(kVar, "x", sizeof(szFits), szFits, bWide), OS_STS_SUCCESS);
    EXPECT_STREQ(szFits, "abcdefgh");
  }
  // One message from the narrow read and one from the wide read.
  EXPECT_EQ(log.Count("GetEnv error, buffer too small...<QXR_COSCFGENV_TEST> (9 > 8)"), 2);
}

TEST(GetEnv, WideCountsUtf16Units) {
  // Four characters, eight bytes: the wide read counts units but the copy
  // still has to fit the bytes.
  ScopedEnv env(kVar, "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9");
  // Eight bytes of text and the terminator fill this exactly.
  char sz[9];
  EXPECT_EQ(GetEnv(kVar, nullptr, sizeof(sz), sz, true), OS_STS_SUCCESS);
  EXPECT_STREQ(sz, "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9");
  // Four units and a terminator would pass a limit of 6, but the eight UTF-8 bytes do not fit, so
  // the call must fail on the byte count.
  char szSmall[6];
  EXPECT_EQ(GetEnv(kVar, nullptr, sizeof(szSmall), szSmall, true), OS_STS_LOWMEMORY);
  EXPECT_STREQ(szSmall, "");
}

TEST(GetEnv, BadArguments) {
  ostest::TestLog log;
  char sz[8];
  EXPECT_EQ(GetEnv(nullptr, "", sizeof(sz), sz, false), OS_STS_BADARG);
  EXPECT_EQ(GetEnv("", "", sizeof(sz), sz, false), OS_STS_BADARG);
  EXPECT_EQ(GetEnv(kVar, "", sizeof(sz), nullptr, false), OS_STS_BADARG);
  // A one-byte buffer could hold nothing but the terminator, so it is refused as a bad argument
  // and not reported as too small.
  EXPECT_EQ(GetEnv(kVar, "", 1, sz, false), OS_STS_BADARG);
  EXPECT_TRUE(log.Has("a_szEnvName is null"));
  EXPECT_TRUE(log.Has("a_szEnvName is empty"));
  EXPECT_TRUE(log.Has("a_szValue is null...<QXR_COSCFGENV_TEST>"));
  EXPECT_TRUE(log.Has("a_sizetBytes <= 1...<QXR_COSCFGENV_TEST> 1"));
}

TEST(GetEnvLong, CatalogueDefaultsAndDecimalValues) {
  ostest::TestLog log;
  for (const char* szName : {"QXR_ASSERT", "QXR_FORCEFIREWALL", "QXR_DEBUG"}) {
    SetEnv(szName, nullptr);
    const OsCfgEnvEntry* posentry = OsCfgEnvFind(szName);
    ASSERT_NE(posentry, nullptr) << szName;
    ASSERT_EQ(posentry->eoscfgenvkind, OS_CFGENVKIND_NUMBER);
    // The catalogue keeps defaults as text, so the number is parsed here and handed in as the
    // caller's default.
    const int32_t i32Default = std::atoi(posentry->szDefault);
    EXPECT_EQ(GetEnvLong(szName, i32Default), i32Default) << szName;
  }
  // The variables are still unset from the loop. The caller's default comes back as given,
  // negative ones included, and the catalogue does not replace it.
  EXPECT_EQ(GetEnvLong("QXR_ASSERT", 3), 3);
  EXPECT_EQ(GetEnvLong("QXR_FORCEFIREWALL", -1), -1);

  // Parsing is decimal and stops at the first other character: "0x10" gives 0 and "12abc" gives
  // 12. An empty value counts as not set and gives the default 5.
  struct Case {
    const char* szValue;
    int32_t i32Expected;
  } acase[] = {{"42", 42}, {"-7", -7}, {"0x10", 0}, {"12abc", 12}, {"", 5}};
  for (const Case& c : acase) {
    ScopedEnv env(kVar, c.szValue);
    EXPECT_EQ(GetEnvLong(kVar, 5), c.i32Expected) << c.szValue;
  }
  // More than the 32-byte buffer: unreadable, so the default.
  ScopedEnv env(kVar, std::string(40, '9').c_str());
  EXPECT_EQ(GetEnvLong(kVar, 5), 5);
  // A null name gives 0, not the default of 5.
  EXPECT_EQ(GetEnvLong(nullptr, 5), 0);
  EXPECT_TRUE(log.Has("a_szEnvName is null..."));
}

TEST(GetEnvBool, RecognisedWordsAndDefault) {
  ostest::TestLog log;
  // For recognised words the default is the opposite of the expected result, so falling back to it
  // cannot pass by chance. Case does not matter, but the whole word must match: "00" is not "0"
  // and yields the default.
  struct Case {
    const char* szValue;
    bool bDefault;
    bool bExpected;
  } acase[] = {
      {"TRUE", false, true}, {"true", false, true}, {"1", false, true},    {"False", true, false},
      {"0", true, false},    {"yes", true, true},   {"yes", false, false}, {"00", true, true},
  };
  for (const Case& c : acase) {
    ScopedEnv env(kVar, c.szValue);
    EXPECT_EQ(GetEnvBool(kVar, c.bDefault), c.bExpected) << c.szValue;
  }
  EXPECT_TRUE(log.Has("unrecognized value...<yes>, returning default...1"));
  EXPECT_TRUE(log.Has("unrecognized value...<yes>, returning default...0"));
  SetEnv(kVar, nullptr);
  EXPECT_TRUE(GetEnvBool(kVar, true));
  // A null name gives false even though the default is true.
  EXPECT_FALSE(GetEnvBool(nullptr, true));
}

TEST(SetEnv, SetRemoveAndMissing) {
  ostest::TestLog log;
  EXPECT_EQ(SetEnv(kVar, "v1"), OS_STS_SUCCESS);
  EXPECT_FALSE(GetEnvIsMissing(kVar));
  char sz[16];
  EXPECT_EQ(GetEnv(kVar, nullptr, sizeof(sz), sz, false), OS_STS_SUCCESS);
  EXPECT_STREQ(sz, "v1");
  // A null value means remove, while a null name further down is a bad argument.
  EXPECT_EQ(SetEnv(kVar, nullptr), OS_STS_SUCCESS);
  EXPECT_TRUE(GetEnvIsMissing(kVar));
  EXPECT_EQ(SetEnv(kVar, nullptr), OS_STS_SUCCESS);  // removing a missing one is fine
  EXPECT_TRUE(GetEnvIsMissing(nullptr));
  EXPECT_EQ(SetEnv(nullptr, "x"), OS_STS_BADARG);
  EXPECT_TRUE(log.Has("SetEnv bad arg..."));
  // The system refuses a name with "=".
  EXPECT_EQ(SetEnv("QXR_A=B", "x"), OS_STS_LOWMEMORY);
  EXPECT_TRUE(log.Has("SetEnv error...<QXR_A=B> <x>"));
}

TEST(SetEnv, WideLimits) {
  ostest::TestLog log;
  EXPECT_EQ(SetEnvW(kVar, "\xc3\xa9t\xc3\xa9"), OS_STS_SUCCESS);
  char sz[16];
  EXPECT_EQ(GetEnv(kVar, nullptr, sizeof(sz), sz, true), OS_STS_SUCCESS);
  EXPECT_STREQ(sz, "\xc3\xa9t\xc3\xa9");
  // A name of 64 characters is already too long, and the refused call must leave no variable
  // behind.
  const std::string strName64(64, 'Q');
  EXPECT_EQ(SetEnvW(strName64.c_str(), "x"), OS_STS_LOWMEMORY);
  EXPECT_TRUE(GetEnvIsMissing(strName64.c_str()));
  // The value limit lies between these two calls: 65536 characters are refused and 65535 are
  // accepted.
  EXPECT_EQ(SetEnvW(kVar, std::string(65536, 'v').c_str()), OS_STS_LOWMEMORY);
  EXPECT_EQ(SetEnvW(kVar, std::string(65535, 'v').c_str()), OS_STS_SUCCESS);
  EXPECT_EQ(SetEnvW(kVar, nullptr), OS_STS_SUCCESS);
  EXPECT_TRUE(GetEnvIsMissing(kVar));
}

TEST(Catalogue, NamesUniqueAndDefaultsFitTheirReaders) {
  size_t sizeCount = 0;
  const OsCfgEnvEntry* posentry = OsCfgEnvCatalogue(&sizeCount);
  // Guards the loop below, which would pass without checking anything on an empty catalogue.
  ASSERT_GT(sizeCount, 30u);
  std::set<std::string> setstr;
  for (size_t i = 0; i < sizeCount; ++i) {
    const OsCfgEnvEntry& e = posentry[i];
    // insert reports false in second when the name is already present, which exposes duplicates.
    EXPECT_TRUE(setstr.insert(e.szName).second) << e.szName;
    EXPECT_EQ(e.bPattern, std::strchr(e.szName, '%') != nullptr) << e.szName;
    // The default must be strictly shorter than the reader's buffer to leave room for the
    // terminator. Entries with no default or a width of 0 have nothing to compare.
    if (e.szDefault != nullptr && e.u32Width > 0) {
      EXPECT_LT(std::strlen(e.szDefault), e.u32Width) << e.szName;
    }
  }
  struct Case {
    const char* szName;
    const char* szDefault;
    uint32_t u32Width;
  } acase[] = {
      {"ZARARODOR_VERSION", "00000000", 32},     {"QXR_CLEANLOGFOLDERS", "1", 16}, {"QXR_SETERRORMODE", "0", 16},
      {"QXR_OSSERVICESARGUMENTSMASK", "0", 128}, {"SystemDrive", "C:", 16},        {"QXR_OSCFGDIR", "", 1024},
      {"QXR_WIADISABLED", nullptr, 16},          {"QXR_DRVLETINFOB64", "", 8192},  {"QXR_FORCEPROBE", nullptr, 16},
  };
  for (const Case& c : acase) {
    const OsCfgEnvEntry* p = OsCfgEnvFind(c.szName);
    ASSERT_NE(p, nullptr) << c.szName;
    EXPECT_EQ(p->u32Width, c.u32Width) << c.szName;
    // A null default is distinct from an empty one, so it is compared as a pointer; EXPECT_STREQ
    // would tell them apart only as a failure.
    if (c.szDefault == nullptr) {
      EXPECT_EQ(p->szDefault, nullptr) << c.szName;
    } else {
      EXPECT_STREQ(p->szDefault, c.szDefault) << c.szName;
    }
  }
  EXPECT_EQ(OsCfgEnvFind("QXR_NOT_IN_THE_CATALOGUE"), nullptr);
  // A pattern entry is looked up by its literal text, placeholder included.
  EXPECT_NE(OsCfgEnvFind("QXR_EXEVERSIONINFO_%llu"), nullptr);
}

TEST(EnvThreads, ConcurrentSetAndGetStayWhole) {
  // Writers keep changing their own variable (which reallocates the
  // environment) and a shared one; every read must see a whole value.
  constexpr int kThreads = 8;
  // Eight threads with 2000 rounds each make 16000 rounds in all.
  constexpr int kRounds = 2000;
  const std::string strLong(200, 'L');
  std::atomic<int> iBad{0};
  std::vector<std::thread> vecthread;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop changes it. The string and the
    // counter are captured by reference and must live until the joins.
    vecthread.emplace_back([t, &strLong, &iBad] {
      const std::string strOwn = "QXR_COSCFGENV_THREAD_" + std::to_string(t);
      char sz[256];
      for (int i = 0; i < kRounds; ++i) {
        const std::string strValue = std::to_string(i);
        SetEnv(strOwn.c_str(), strValue.c_str());
        // No other thread writes this variable, so the read must return exactly what was just set.
        if (GetEnv(strOwn.c_str(), nullptr, sizeof(sz), sz, false) != OS_STS_SUCCESS || strValue != sz) ++iBad;
        // Another thread may write between this set and the read, so either value is acceptable. A
        // mixture, a cut-off value or an error is not.
        SetEnv("QXR_COSCFGENV_SHARED", (i & 1) ? "short" : strLong.c_str());
        if (GetEnv("QXR_COSCFGENV_SHARED", "short", sizeof(sz), sz, false) != OS_STS_SUCCESS ||
            (std::strcmp(sz, "short") != 0 && strLong != sz)) {
          ++iBad;
        }
        if (GetEnvLong(strOwn.c_str(), -1) != i) ++iBad;
        // Removes the variable in rounds 0, 50, 100 and so on, after the reads. The next round
        // creates it again, so the environment also shrinks and grows under the other threads.
        if (i % 50 == 0) SetEnv(strOwn.c_str(), nullptr);
      }
      SetEnv(strOwn.c_str(), nullptr);
    });
  }
  // All threads must have finished before the counter is read and the captured locals go out of
  // scope.
  for (std::thread& thread : vecthread) thread.join();
  SetEnv("QXR_COSCFGENV_SHARED", nullptr);
  EXPECT_EQ(iBad.load(), 0);
}

TEST(FullPath, AgainstTheCurrentFolderAndSizeAnswers) {
  ostest::TempDir dir;
  char szSaved[4096];
  ASSERT_NE(::getcwd(szSaved, sizeof(szSaved)), nullptr);
  // The current folder belongs to the whole process. The checks from here on are EXPECTs, which
  // continue after a failure, so the last line still restores it before the temporary folder is
  // destroyed.
  ASSERT_EQ(::chdir(dir.Path().c_str()), 0);
  char szFull[512];
  // The backslash counts as a separator and "b/.." cancels out, leaving a/c. Neither folder has
  // been created, so the path is resolved as text.
  EXPECT_TRUE(LockGetFullPathNameUtf8("a\\b/../c", szFull, sizeof(szFull)));
  EXPECT_EQ(std::string(szFull), dir.Path() + "/a/c");

  const std::u16string wstrName = u"x\u00e9";
  const std::string strExpected = dir.Path() + "/x\xc3\xa9";
  // The byte length of the folder stands for its UTF-16 units, which holds for an ASCII path. The
  // accented letter is one unit here but two bytes in strExpected.
  const uint32_t u32Units = static_cast<uint32_t>(dir.Path().size() + 3);  // "/", "x", "é"
  char16_t wsz[512];
  // Success returns the length without the terminator, failure for lack of room the size with it.
  // For a folder path of 10 characters that is 13 here and 14 in the call with a 13-unit buffer.
  EXPECT_EQ(LockGetFullPathName(wstrName.c_str(), wsz, 512), u32Units);
  EXPECT_EQ(wsz[u32Units - 1], u'\u00e9');
  EXPECT_EQ(wsz[u32Units], 0);
  // Too small: the size needed with the terminator.
  EXPECT_EQ(LockGetFullPathName(wstrName.c_str(), wsz, u32Units), u32Units + 1);
  EXPECT_EQ(LockGetFullPathName(u"", wsz, 512), 0u);
  EXPECT_FALSE(LockGetFullPathNameUtf8("abc", szFull, 4));
  ASSERT_EQ(::chdir(szSaved), 0);
}

TEST(FullPath, ModuleFileNameOfTheProgram) {
  ostest::TestLog log;
  char szExe[512];
  // readlink writes no terminator, so one byte is held back for the zero added below.
  const ssize_t ssize = ::readlink("/proc/self/exe", szExe, sizeof(szExe) - 1);
  ASSERT_GT(ssize, 0);
  szExe[ssize] = 0;
  char szOut[512];
  // A null module stands for the running program. The result is not returned, so failure shows
  // only as an emptied buffer and a log line.
  OsCfgGetModuleFileName(nullptr, szOut, sizeof(szOut), true);
  EXPECT_STREQ(szOut, szExe);
  char szSmall[4] = "x";
  OsCfgGetModuleFileName(nullptr, szSmall, sizeof(szSmall), true);
  EXPECT_STREQ(szSmall, "");
  EXPECT_TRUE(log.Has("LockGetFullPathName failed..."));
}

TEST(TwainDsm, AlternateManagerFromTheEnvironment) {
  ostest::TempDir dir;
  const std::string strFile = dir.File("dsm.so");
  // An empty file is enough, because only its path is asked for.
  FILE* pfile = std::fopen(strFile.c_str(), "w");
  ASSERT_NE(pfile, nullptr);
  std::fclose(pfile);
  char szOut[512];
  {
    ScopedEnv env("QXR_ALTERNATEDSM", strFile.c_str());
    EXPECT_TRUE(OsCfgGetTwainDsmPath(szOut, sizeof(szOut), true));
    EXPECT_EQ(strFile, szOut);
  }
  // The first ScopedEnv has gone with its block, so its removal cannot undo this setting.
  ScopedEnv env("QXR_ALTERNATEDSM", dir.File("missing.so").c_str());
  // The return value is left unchecked; the test demands only that the path of a file that does
  // not exist is not handed back.
  OsCfgGetTwainDsmPath(szOut, sizeof(szOut), false);
  EXPECT_NE(std::string(szOut), dir.File("missing.so"));
}
