/*
 * Exercises the profile functions, which read and change INI files through a cache in memory, and
 * the TLS level taken from a settings file. Writes and deletes touch only the cached text until a
 * flush or an eviction puts it on disk, with CRLF line ends. Before a read or write uses the
 * cache, a file whose size or write time has changed is loaded again. Cache and level are state of
 * the whole process, so the fixtures clear or reset them around each test.
 */
#include "os_coscfgprofile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

// The profile cache is inspected and flushed directly.
#include "internal/cfg/coscfgprofile_cfg.h"
#include "os_coscfg.h"
#include "test_access.h"
#include "test_files.h"
#include "test_log.h"

namespace {

// Sets the file's write time to a fixed second, apart from any real write.
void SetWriteTime(const std::string& a_strPath, time_t a_timeSeconds) {
  // The first entry is the access time and the second the write time, which is the one the cache
  // compares.
  const struct timespec ats[2] = {{a_timeSeconds, 0}, {a_timeSeconds, 0}};
  ASSERT_EQ(0, ::utimensat(AT_FDCWD, a_strPath.c_str(), ats, 0));
}

std::string Read(const std::string& a_strFile, const char* a_szSection, const char* a_szKey,
                 EOSSTS* a_peossts = nullptr) {
  char szValue[256];
  // Filled beforehand so that the check for an empty buffer after a failure has something to
  // detect.
  std::strcpy(szValue, "junk");
  const EOSSTS eossts = OsCfgProfileRead(a_strFile.c_str(), a_szSection, a_szKey, szValue, sizeof(szValue), true);
  if (a_peossts) *a_peossts = eossts;
  if (eossts != OS_STS_SUCCESS) {
    EXPECT_STREQ("", szValue) << "a failed read leaves the buffer empty";
    return "<none>";
  }
  return szValue;
}

class ProfileTest : public ::testing::Test {
 protected:
  void SetUp() override { OsCfgProfileClear(); }
  void TearDown() override { OsCfgProfileClear(); }

  ostest::TestLog m_log;
  ostest::TestMem m_mem;
  ostest::TempDir m_dir;
  // Only the path is made here. Each test writes the file itself, or leaves it out to see how a
  // missing one is handled.
  std::string m_strFile = m_dir.File("profile.ini");
};

// ---------------------------------------------------------------------------
// Reading

TEST_F(ProfileTest, ReadsSectionsKeysAndLineIndexes) {
  // A line that starts with "[" ends the running section even when it is no usable header. That is
  // why lost=1 can be reached neither by its key nor by an index: "[main] trailing" closes the
  // first section and opens none called main.
  ostest::WriteFile(m_strFile,
                    "; leading comment\n[Main]\nDEBUG=4\nname = spaced\n[main] trailing\nlost=1\n"
                    "[other]\ndebug=7\nfirst=a=b\n;x=1\nplain line\n");
  const struct {
    const char* szSection;
    const char* szKey;
    const char* szWant;
  } acase[] = {
      {"main", "debug", "4"},                                      // section and key ignore case
      {"MAIN", "Debug", "4"},         {"other", "debug", "7"},     // the same key in another section
      {"other", "first", "a=b"},                                   // the value runs from the first "="
      {"main", "name ", " spaced"},                                // the key is all before "="
      {"main", "name", "<none>"},     {"main", "lost", "<none>"},  // "[main] trailing" is no header of main
      {"other", ";x", "<none>"},                                   // comments are not keys
      {"missing", "debug", "<none>"}, {"other", "@0", "7"},        // "@N": the N-th line after the header
      {"other", "@1", "a=b"},         {"other", "@2", "1"},        // comments count as lines
      {"other", "@3", "<none>"},                                   // a line without "="
      {"other", "@4", "<none>"},                                   // past the end
      {"main", "@1", " spaced"},      {"main", "@2", "<none>"},    // the section ends at the next "[" line
  };
  for (const auto& c : acase) {
    EXPECT_EQ(c.szWant, Read(m_strFile, c.szSection, c.szKey)) << c.szSection << "/" << c.szKey;
  }
}

TEST_F(ProfileTest, LineEndingsBlankLinesAndByteOrderMarkReadAlike) {
  // The three forms differ only in what a reader should not notice: CRLF with a blank line, a last
  // line without an end, and a byte order mark with a doubled carriage return. That doubled return
  // adds no line after [b], so "@0" still finds k=2.
  const std::string astrForms[] = {
      "[a]\r\nk=1\r\n\r\n[b]\r\nk=2\r\n",
      "[a]\nk=1\n\n\n[b]\nk=2",
      "\xEF\xBB\xBF[a]\r\n\r\nk=1\n[b]\r\r\nk=2\n",
  };
  int i = 0;
  for (const std::string& strForm : astrForms) {
    // A file of its own for each form keeps the cache from answering with the previous one. The
    // counter has already moved on when a failure prints it, so form0.ini is reported as 1.
    const std::string strFile = m_dir.File("form" + std::to_string(i++) + ".ini");
    ostest::WriteFile(strFile, strForm);
    EXPECT_EQ("1", Read(strFile, "a", "k")) << i;
    EXPECT_EQ("2", Read(strFile, "b", "k")) << i;
    EXPECT_EQ("2", Read(strFile, "b", "@0")) << i;
  }
}

// A mark that only stands at the start once NUL bytes, carriage returns or
// blank lines are gone is a mark too: the written form has none, so keeping it
// would make the header unreadable after the first write-back.
TEST_F(ProfileTest, MarkFormedAtTheStartIsDroppedAndWriteBackReadsTheSame) {
  const std::string astrForms[] = {
      std::string("\xEF\xBB\0\xBF[a]\nk=1\n", 11),
      "\n\xEF\xBB\xBF[a]\nk=1\n",
      "\xEF\xBB\xBF\r\n\xEF\xBB\r\xBF[a]\nk=1\n",
  };
  int i = 0;
  for (const std::string& strForm : astrForms) {
    const std::string strFile = m_dir.File("mark" + std::to_string(i++) + ".ini");
    ostest::WriteFile(strFile, strForm);
    EXPECT_EQ("1", Read(strFile, "a", "k")) << i;
    ASSERT_EQ(OS_STS_SUCCESS, OsCfgProfileWrite(strFile.c_str(), "a", "j", "2"));
    ASSERT_EQ(OS_STS_SUCCESS, OsCfgProfileFlush(strFile.c_str()));
    EXPECT_EQ("[a]\r\nk=1\r\nj=2\r\n", ostest::ReadFile(strFile)) << i;
    // Without clearing, the next read could be answered from the cached text; now the written form
    // itself has to be parsed.
    OsCfgProfileClear();
    EXPECT_EQ("1", Read(strFile, "a", "k")) << i;
  }
}

// A value that does not fit is a failure and not a shortened text. Ten digits need eleven bytes
// with the terminator: a buffer of 8 is refused and left empty, one of 11 is just enough.
TEST_F(ProfileTest, ValueLongerThanBufferIsNotCut) {
  ostest::WriteFile(m_strFile, "[a]\nk=0123456789\n");
  char szSmall[8];
  std::strcpy(szSmall, "junk");
  EXPECT_EQ(OS_STS_FAIL, OsCfgProfileRead(m_strFile.c_str(), "a", "k", szSmall, sizeof(szSmall), true));
  EXPECT_STREQ("", szSmall);
  char szFits[11];
  EXPECT_EQ(OS_STS_SUCCESS, OsCfgProfileRead(m_strFile.c_str(), "a", "k", szFits, sizeof(szFits), true));
  EXPECT_STREQ("0123456789", szFits);
}

// A missing file counts as an empty profile, so a write into it succeeds in the cache and the file
// appears only with the flush.
TEST_F(ProfileTest, MissingFileReadsEmptyAndFlushCreatesIt) {
  EXPECT_EQ("<none>", Read(m_strFile, "a", "k"));
  ASSERT_EQ(OS_STS_SUCCESS, OsCfgProfileWrite(m_strFile.c_str(), "a", "k", "v"));
  ASSERT_EQ(OS_STS_SUCCESS, OsCfgProfileFlush(m_strFile.c_str()));
  EXPECT_EQ("[a]\r\nk=v\r\n", ostest::ReadFile(m_strFile));
}

// ---------------------------------------------------------------------------
// Changing

TEST_F(ProfileTest, WritePlacesKeysAsDesignedAndFlushWritesThem) {
  ostest::WriteFile(m_strFile, "; top\n[a]\nKey=old\nk1=v1\n;c=0\nnote\n[e]\n[b]\nk2=v2\n");
  // Section and key are matched without regard to case, but the line keeps the spelling it had in
  // the file: the flushed text says "Key", not "key".
  ASSERT_EQ(OS_STS_SUCCESS, OsCfgProfileWrite(m_strFile.c_str(), "A", "key", "new value"));  // in place
  // The line ";c=0" contains "=" but is a comment, so the last key line of [a] is k1=v1 and k3
  // goes between the two.
  ASSERT_EQ(OS_STS_SUCCESS, OsCfgProfileWrite(m_strFile.c_str(), "a", "k3", "v3"));          // after the last key line
  ASSERT_EQ(OS_STS_SUCCESS, OsCfgProfileWrite(m_strFile.c_str(), "e", "k4", ""));    // right after a bare header
  ASSERT_EQ(OS_STS_SUCCESS, OsCfgProfileWrite(m_strFile.c_str(), "c", "k5", "v5"));  // a new section at the end
  // The new value is shorter, so the text behind it has to move up; section [c], added just
  // before, must survive that intact.
  ASSERT_EQ(OS_STS_SUCCESS, OsCfgProfileWrite(m_strFile.c_str(), "b", "k2", "x"));   // shorter value
  EXPECT_EQ("new value", Read(m_strFile, "a", "KEY"));
  EXPECT_EQ("v3", Read(m_strFile, "a", "k3"));
  EXPECT_EQ("", Read(m_strFile, "e", "k4"));
  EXPECT_EQ("x", Read(m_strFile, "b", "k2"));

  ASSERT_EQ(OS_STS_SUCCESS, OsCfgProfileFlush(m_strFile.c_str()));
  // The written form puts a blank line before a comment or header that follows a key or plain
  // line, as before ";c=0", [e], [b] and [c]. There is none between "; top" and [a]. The blank
  // lines do not disturb line indexes, since reading drops them.
  EXPECT_EQ(
      "; top\r\n[a]\r\nKey=new value\r\nk1=v1\r\nk3=v3\r\n\r\n;c=0\r\nnote\r\n\r\n[e]\r\nk4=\r\n\r\n[b]\r\nk2=x\r\n"
      "\r\n[c]\r\nk5=v5\r\n",
      ostest::ReadFile(m_strFile));
  EXPECT_TRUE(m_log.Has("profile successfully written..."));
}

TEST_F(ProfileTest, DeleteKeyRemovesOnlyThatLine) {
  ostest::WriteFile(m_strFile, "[a]\r\nk1=1\r\n;keep=me\r\nk2=2\r\n\r\n[b]\r\nk1=3\r\n");
  ASSERT_EQ(OS_STS_SUCCESS, OsCfgProfileDeleteKey(m_strFile.c_str(), "a", "K1"));
  // Deleting a key that is not there succeeds, because the wanted state already holds.
  ASSERT_EQ(OS_STS_SUCCESS, OsCfgProfileDeleteKey(m_strFile.c_str(), "a", "absent"));
  EXPECT_EQ("<none>", Read(m_strFile, "a", "k1"));
  // The key of the same name in another section is not touched.
  EXPECT_EQ("3", Read(m_strFile, "b", "k1"));
  ASSERT_EQ(OS_STS_SUCCESS, OsCfgProfileFlush(m_strFile.c_str()));
  EXPECT_EQ("[a]\r\n;keep=me\r\nk2=2\r\n\r\n[b]\r\nk1=3\r\n", ostest::ReadFile(m_strFile));
}

TEST_F(ProfileTest, BadKeysAndLineBreaksAreRefused) {
  ostest::WriteFile(m_strFile, "[a]\nk=1\n");
  const struct {
    const char* szSection;
    const char* szKey;
    const char* szValue;
  } acase[] = {
      {"a", "", "v"},    {"a", "x=y", "v"},  {"a", "[b", "v"},  {"a", ";c", "v"}, {"a", "k", "1\n[b]"},
      {"a", "k\r", "v"}, {"a\nb", "k", "v"}, {"a", "@12", "v"},  // a read takes it for a line index, so it could never
                                                                 // be read back
  };
  for (const auto& c : acase) {
    EXPECT_EQ(OS_STS_FAIL, OsCfgProfileWrite(m_strFile.c_str(), c.szSection, c.szKey, c.szValue)) << c.szKey;
  }
  EXPECT_EQ(OS_STS_FAIL, OsCfgProfileDeleteKey(m_strFile.c_str(), "a", ""));
  EXPECT_TRUE(m_log.Has("bad key..."));
  EXPECT_EQ("1", Read(m_strFile, "a", "k"));
  // Had the value with the line break got through, section b would now exist.
  EXPECT_EQ("<none>", Read(m_strFile, "b", "@0"));
}

TEST_F(ProfileTest, ValueThatDoesNotFitIsRefusedWhole) {
  ostest::WriteFile(m_strFile, "[a]\nk=small\n");
  // The size is checked before the old value is given up, so a refusal leaves "small" in place.
  EXPECT_EQ(OS_STS_FAIL, OsCfgProfileWrite(m_strFile.c_str(), "a", "k", std::string(9000, 'x').c_str()));
  EXPECT_TRUE(m_log.Has("profile is full, value refused..."));
  EXPECT_EQ("small", Read(m_strFile, "a", "k"));

  // Fill the cache to its end: every accepted value is whole, the first
  // refused one is absent, and the flushed file holds exactly the accepted.
  const std::string strValue(100, 'v');
  int iAccepted = 0;
  while (OsCfgProfileWrite(m_strFile.c_str(), "a", ("key" + std::to_string(iAccepted)).c_str(), strValue.c_str()) ==
         OS_STS_SUCCESS) {
    ++iAccepted;
    // Ends the loop should writes never be refused. Each line takes a little over 100 characters,
    // so the limit has to be met somewhere between 70 and 100 keys.
    ASSERT_LT(iAccepted, 100);
  }
  EXPECT_GT(iAccepted, 70);
  EXPECT_EQ("<none>", Read(m_strFile, "a", ("key" + std::to_string(iAccepted)).c_str()));
  ASSERT_EQ(OS_STS_SUCCESS, OsCfgProfileFlush(m_strFile.c_str()));
  // Each of the more than 70 lines gains a carriage return on disk, so a nearly full cache gives a
  // file larger than the cached text may be. Loading has to measure the text without those
  // returns, or it could not take back what it wrote itself.
  EXPECT_GT(ostest::ReadFile(m_strFile).size(), OS_CFGPROFILE_TEXTSIZE) << "the file form is larger than the text";
  OsCfgProfileClear();
  char szValue[256];
  for (int i = 0; i < iAccepted; ++i) {
    ASSERT_EQ(OS_STS_SUCCESS, OsCfgProfileRead(m_strFile.c_str(), "a", ("key" + std::to_string(i)).c_str(), szValue,
                                               sizeof(szValue), true))
        << i;
    ASSERT_EQ(strValue, szValue) << i;
  }
}

TEST_F(ProfileTest, FileLargerThanCacheIsReadButNeverWrittenOver) {
  // Each padding line is 69 bytes long, and lines are added until 9000 bytes are reached, which
  // puts section [z] beyond the part that is kept.
  std::string strText = "[a]\nk=1\n[pad]\n";
  while (strText.size() < 9000) strText += "padding=" + std::string(60, 'p') + "\n";
  strText += "[z]\ntail=1\n";
  ostest::WriteFile(m_strFile, strText);
  EXPECT_EQ("1", Read(m_strFile, "a", "k"));
  EXPECT_EQ("<none>", Read(m_strFile, "z", "tail"));  // beyond what the cache holds
  // The cache holds only the beginning of this file. Writing that back would cut off [z], so
  // changes are refused at once and not first at the flush.
  EXPECT_EQ(OS_STS_FAIL, OsCfgProfileWrite(m_strFile.c_str(), "a", "k", "2"));
  EXPECT_EQ(OS_STS_FAIL, OsCfgProfileDeleteKey(m_strFile.c_str(), "a", "k"));
  EXPECT_EQ(OS_STS_SUCCESS, OsCfgProfileFlush(m_strFile.c_str()));  // nothing to write
  // The line ends are still plain newlines, which shows that the flush did not rewrite the file.
  EXPECT_EQ(strText, ostest::ReadFile(m_strFile));
}

// ---------------------------------------------------------------------------
// Reloading

TEST_F(ProfileTest, FileChangedBehindTheCacheIsReadAgain) {
  ostest::WriteFile(m_strFile, "[a]\nk=1\n");
  ASSERT_EQ("1", Read(m_strFile, "a", "k"));
  ostest::WriteFile(m_strFile, "[a]\nk=22\n");  // another size
  EXPECT_EQ("22", Read(m_strFile, "a", "k"));

  // The same size, told apart by the write time alone.
  SetWriteTime(m_strFile, 1000000000);
  // This read makes the cache take note of the fixed write time. The next content has the same
  // length, so only the time, 100 seconds later, can give the change away.
  ASSERT_EQ("22", Read(m_strFile, "a", "k"));
  ostest::WriteFile(m_strFile, "[a]\nk=33\n");
  SetWriteTime(m_strFile, 1000000100);
  EXPECT_EQ("33", Read(m_strFile, "a", "k"));
  EXPECT_FALSE(m_log.Has("we're reloading over a dirty profile..."));
}

TEST_F(ProfileTest, ReloadOverUnflushedChangesIsLogged) {
  ostest::WriteFile(m_strFile, "[a]\nk=1\n");
  // The change exists only in the cache when the file is replaced underneath it. The file on disk
  // wins, the pending change is lost, and the log entry is the only trace of it.
  ASSERT_EQ(OS_STS_SUCCESS, OsCfgProfileWrite(m_strFile.c_str(), "a", "mine", "x"));
  ostest::WriteFile(m_strFile, "[a]\nk=theirs\n");
  EXPECT_EQ("theirs", Read(m_strFile, "a", "k"));
  EXPECT_EQ("<none>", Read(m_strFile, "a", "mine"));
  EXPECT_TRUE(m_log.Has("we're reloading over a dirty profile..."));
}

TEST_F(ProfileTest, OwnFlushIsNotTakenForAChangeOnDisk) {
  ostest::WriteFile(m_strFile, "[a]\nk=1\n");
  ASSERT_EQ(OS_STS_SUCCESS, OsCfgProfileWrite(m_strFile.c_str(), "a", "k", "2"));
  ASSERT_EQ(OS_STS_SUCCESS, OsCfgProfileFlush(m_strFile.c_str()));
  // The flush turned 8 bytes into 10, as both lines now end in CRLF. Unless it also noted the new
  // size and time, the file would look changed by someone else and this value could be lost to a
  // reload.
  ASSERT_EQ(OS_STS_SUCCESS, OsCfgProfileWrite(m_strFile.c_str(), "a", "k", "3"));
  EXPECT_EQ("3", Read(m_strFile, "a", "k"));
  EXPECT_FALSE(m_log.Has("we're reloading over a dirty profile..."));
}

TEST_F(ProfileTest, WriteStartsFromTheFileAsItIsOnDisk) {
  ostest::WriteFile(m_strFile, "[a]\nk=1\n");
  ASSERT_EQ("1", Read(m_strFile, "a", "k"));
  ostest::WriteFile(m_strFile, "[a]\nk=1\nother=theirs\n");
  // A write checks the disk just as a read does, so the line added by the other side is in the
  // cache before the new key is placed after it.
  ASSERT_EQ(OS_STS_SUCCESS, OsCfgProfileWrite(m_strFile.c_str(), "a", "mine", "x"));
  ASSERT_EQ(OS_STS_SUCCESS, OsCfgProfileFlush(m_strFile.c_str()));
  EXPECT_EQ("[a]\r\nk=1\r\nother=theirs\r\nmine=x\r\n", ostest::ReadFile(m_strFile));
}

// ---------------------------------------------------------------------------
// Flushing

TEST_F(ProfileTest, FlushOfCleanOrUnknownFiles) {
  ostest::WriteFile(m_strFile, "[a]\nk=1\n");
  // A flush does not load anything: a file that has not been read or written through the cache has
  // no entry, and that is a failure.
  EXPECT_EQ(OS_STS_FAIL, OsCfgProfileFlush(m_strFile.c_str()));
  EXPECT_TRUE(m_log.Has("s_aoscfgprofile is full...sorry..."));
  ASSERT_EQ("1", Read(m_strFile, "a", "k"));
  EXPECT_EQ(OS_STS_SUCCESS, OsCfgProfileFlush(m_strFile.c_str()));
  EXPECT_EQ("[a]\nk=1\n", ostest::ReadFile(m_strFile)) << "a clean entry writes nothing";
}

TEST_F(ProfileTest, FailedFlushKeepsTheChanges) {
  const std::string strFile = m_dir.File("no/such/folder/p.ini");
  // The missing folder does not matter yet, since the file simply counts as empty; the trouble
  // shows only when the flush tries to create it.
  ASSERT_EQ(OS_STS_SUCCESS, OsCfgProfileWrite(strFile.c_str(), "a", "k", "v"));
  EXPECT_EQ(OS_STS_FAIL, OsCfgProfileFlush(strFile.c_str()));
  EXPECT_TRUE(m_log.Has("Could not truncate the file, it might be readonly..."));
  // A clean entry would flush successfully, so the second failure proves that the changes are
  // still marked as unwritten.
  EXPECT_EQ(OS_STS_FAIL, OsCfgProfileFlush(strFile.c_str())) << "still dirty";
  EXPECT_EQ("v", Read(strFile, "a", "k"));
}

// The cache has eight places. The first eight files fill them with unwritten changes, and touching
// a ninth writes them all out and frees the places.
TEST_F(ProfileTest, NinthFileWritesBackAndEmptiesTheCache) {
  std::vector<std::string> astrFiles;
  for (int i = 0; i < 9; ++i) astrFiles.push_back(m_dir.File("p" + std::to_string(i) + ".ini"));
  for (int i = 0; i < 8; ++i) {
    ASSERT_EQ(OS_STS_SUCCESS, OsCfgProfileWrite(astrFiles[i].c_str(), "s", "k", std::to_string(i).c_str()));
  }
  // Up to here the changes live in memory only, so the files found further down can only come from
  // the eviction.
  EXPECT_FALSE(OsFileExists(astrFiles[0].c_str()));
  ostest::WriteFile(astrFiles[8], "[s]\nk=8\n");
  EXPECT_EQ("8", Read(astrFiles[8], "s", "k"));
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ("[s]\r\nk=" + std::to_string(i) + "\r\n", ostest::ReadFile(astrFiles[i])) << i;
  }
  // Evicted: a flush no longer finds them.
  EXPECT_EQ(OS_STS_FAIL, OsCfgProfileFlush(astrFiles[0].c_str()));
  EXPECT_TRUE(m_log.Has("s_aoscfgprofile is full...sorry..."));
}

TEST_F(ProfileTest, EvictionKeepsChangesThatCouldNotBeWritten) {
  const std::string strUnwritable = m_dir.File("no/folder/p.ini");
  ASSERT_EQ(OS_STS_SUCCESS, OsCfgProfileWrite(strUnwritable.c_str(), "s", "k", "kept"));
  // With the unwritable file these are nine. When p8.ini needs a place, the unwritable file and p1
  // to p7 hold all eight; those seven can be written out and dropped, while the unwritable one
  // keeps its place and its value.
  for (int i = 1; i < 9; ++i) {
    const std::string strFile = m_dir.File("p" + std::to_string(i) + ".ini");
    ASSERT_EQ(OS_STS_SUCCESS, OsCfgProfileWrite(strFile.c_str(), "s", "k", "v")) << i;
  }
  EXPECT_TRUE(m_log.Has("profile kept, its changes could not be written..."));
  EXPECT_EQ("kept", Read(strUnwritable, "s", "k"));
}

// ---------------------------------------------------------------------------
// Concurrency

TEST_F(ProfileTest, ConcurrentWritersLoseNothing) {
  ostest::WriteFile(m_strFile, "[shared]\n");
  // Both threads together add 300 lines of at most 14 bytes, about 4 KB, which stays well within
  // what the cache accepts. A refused write here would therefore not be a matter of space.
  constexpr int kKeys = 150;
  auto Writer = [this](int a_iThread) {
    for (int i = 0; i < kKeys; ++i) {
      // The thread number keeps the keys apart, and the key serves as its own value, so the final
      // check needs no list of what was written.
      const std::string strKey = "t" + std::to_string(a_iThread) + "_" + std::to_string(i);
      EXPECT_EQ(OS_STS_SUCCESS, OsCfgProfileWrite(m_strFile.c_str(), "shared", strKey.c_str(), strKey.c_str()));
      if (i % 10 == 0) {
        // Each thread flushes 15 times while the other goes on writing, so a flush may also carry
        // the other's changes. None of them may be lost between copying the text out and marking
        // it clean.
        EXPECT_EQ(OS_STS_SUCCESS, OsCfgProfileFlush(m_strFile.c_str()));
      }
      // A second file in the same cache at the same time.
      const std::string strOwn = m_dir.File("own" + std::to_string(a_iThread) + ".ini");
      EXPECT_EQ(OS_STS_SUCCESS, OsCfgProfileWrite(strOwn.c_str(), "s", "last", std::to_string(i).c_str()));
      // No other thread writes this file, so the read must give exactly the number just written.
      EXPECT_EQ(std::to_string(i), Read(strOwn, "s", "last"));
    }
  };
  std::thread thread0(Writer, 0);
  std::thread thread1(Writer, 1);
  thread0.join();
  thread1.join();
  ASSERT_EQ(OS_STS_SUCCESS, OsCfgProfileFlush(m_strFile.c_str()));
  // Drops the cached text, so the check below sees what really reached the disk.
  OsCfgProfileClear();
  for (int t = 0; t < 2; ++t) {
    for (int i = 0; i < kKeys; ++i) {
      const std::string strKey = "t" + std::to_string(t) + "_" + std::to_string(i);
      ASSERT_EQ(strKey, Read(m_strFile, "shared", strKey.c_str()));
    }
  }
}

// ---------------------------------------------------------------------------
// Through the configuration object

TEST_F(ProfileTest, ConfigurationWithoutImplementationRefuses) {
  ostest::WriteFile(m_strFile, "[a]\nk=1\n");
  // Without a memory manager the configuration gets no implementation.
  COsMem* posmemSaved = g_posmem;
  // The pointer is taken away for the constructor alone and put back at once, because the cache
  // functions called further down run with the test's memory manager in place.
  g_posmem = nullptr;
  COsCfg oscfg("profiletest", OS_CFGENTITY_NONE, nullptr, nullptr, false, nullptr);
  g_posmem = posmemSaved;
  ASSERT_EQ(nullptr, ostest::Impl(oscfg));
  char szValue[16];
  EXPECT_EQ(OS_STS_FAIL, oscfg.ProfileGetString(m_strFile.c_str(), "a", "k", szValue, sizeof(szValue), true));
  EXPECT_EQ(OS_STS_FAIL, oscfg.ProfileWriteString(m_strFile.c_str(), "a", "k", "2"));
  EXPECT_EQ(OS_STS_FAIL, oscfg.ProfileDeleteKey(m_strFile.c_str(), "a", "k"));
  EXPECT_EQ(OS_STS_FAIL, oscfg.ProfileFlush(m_strFile.c_str()));
  // Each of the four calls reports the missing implementation itself, hence exactly four entries.
  EXPECT_EQ(4, m_log.Count("null impl..."));
  EXPECT_EQ("1", Read(m_strFile, "a", "k"));
}

// ---------------------------------------------------------------------------
// The TLS security level

class TlsLevelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Redirects the system folder into the private tree. The reset follows, so that the next
    // request decides the level afresh from there.
    coscfgprofile::s_cfgstandin.szSystemFolder = m_dir.Path().c_str();
    coscfgprofile::ResetProcessState();
    // mkdir makes one level at a time, so the parent has to come first.
    ASSERT_EQ(0, ::mkdir((m_dir.Path() + "/vorel").c_str(), 0700));
    ASSERT_EQ(0, ::mkdir(m_strFolder.c_str(), 0700));
  }
  void TearDown() override {
    // The defaults go back before the reset, so that no later test decides its level from a folder
    // that is about to vanish.
    coscfgprofile::s_cfgstandin = coscfgprofile::CfgStandIn();
    coscfgprofile::ResetProcessState();
  }

  ostest::TestLog m_log;
  ostest::TestMem m_mem;
  ostest::TempDir m_dir;
  std::string m_strFolder = m_dir.Path() + "/vorel/common";
  std::string m_strFile = m_strFolder + "/const.ini";
};

TEST_F(TlsLevelTest, LevelFromTheCommonSettingsFile) {
  const struct {
    const char* szText;
    int32_t i32Want;
  } acase[] = {
      {"[x]\ntlssecuritylevel=0\n", 0}, {"[x]\r\ntlssecuritylevel=1\r\n", 1},
      {"[x]\nTLSSecurityLevel=2\n", 2}, {"[x]\ntlssecuritylevel=2\ntlssecuritylevel=0\n", 0},  // 0 wins over 2
      {"tlssecuritylevel=0\n", 1},  // the first line is not seen
      {"[x]\ntlssecuritylevel=9\n", 1}, {"", 1},
  };
  for (const auto& c : acase) {
    ostest::WriteFile(m_strFile, c.szText);
    // The level is kept once decided; without the reset the first case's 0 would answer for all
    // the others.
    coscfgprofile::ResetProcessState();
    EXPECT_EQ(c.i32Want, OsCfgGetTlsSecurityLevel()) << c.szText;
  }
}

TEST_F(TlsLevelTest, LevelBeyondTheFirstKilobyteIsNotSeen) {
  ostest::WriteFile(m_strFile, "[x]\n" + std::string(1100, ';') + "\ntlssecuritylevel=2\n");
  EXPECT_EQ(1, OsCfgGetTlsSecurityLevel());
}

TEST_F(TlsLevelTest, MissingFileGivesOne) { EXPECT_EQ(1, OsCfgGetTlsSecurityLevel()); }

TEST_F(TlsLevelTest, DecidedOncePerProcess) {
  ostest::WriteFile(m_strFile, "[x]\ntlssecuritylevel=2\n");
  ASSERT_EQ(2, OsCfgGetTlsSecurityLevel());
  // The file now says 0, but the kept answer stays 2 until the process state is reset.
  ostest::WriteFile(m_strFile, "[x]\ntlssecuritylevel=0\n");
  EXPECT_EQ(2, OsCfgGetTlsSecurityLevel());
}

TEST_F(TlsLevelTest, TxtCopyIsTakenAndRenamed) {
  // Only the copy with the extra .txt exists. Its level counts, and the file has its proper name
  // afterwards.
  ostest::WriteFile(m_strFile + ".txt", "[x]\ntlssecuritylevel=0\n");
  EXPECT_EQ(0, OsCfgGetTlsSecurityLevel());
  EXPECT_TRUE(OsFileExists(m_strFile.c_str()));
  EXPECT_FALSE(OsFileExists((m_strFile + ".txt").c_str()));
}

TEST_F(TlsLevelTest, CompanyFolderFromTheBrand) {
  const std::string strAcme = m_dir.Path() + "/Acme/common";
  ASSERT_EQ(0, ::mkdir((m_dir.Path() + "/Acme").c_str(), 0700));
  ASSERT_EQ(0, ::mkdir(strAcme.c_str(), 0700));
  ostest::WriteFile(strAcme + "/const.ini", "[x]\ntlssecuritylevel=2\n");
  // The two folders carry different levels, so the answer tells which file was read: 2 for the
  // brand's folder, 0 for the usual one.
  ostest::WriteFile(m_strFile, "[x]\ntlssecuritylevel=0\n");
  coscfgprofile::s_cfgstandin.szCompanyNameShort = "Acme";
  EXPECT_EQ(2, OsCfgGetTlsSecurityLevel());
  coscfgprofile::ResetProcessState();
  coscfgprofile::s_cfgstandin.szCompanyNameShort = "VOREL";  // lower-cased
  // "VOREL" leads to the folder vorel, whereas "Acme" above was used with its capital letter.
  EXPECT_EQ(0, OsCfgGetTlsSecurityLevel());
}

}  // namespace
