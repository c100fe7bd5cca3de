/*
 * Exercises the spin lock and the events and mutexes of COsSync through return codes, log text and
 * the files that named objects leave in their folder. One memory manager, registered as a global
 * test environment, is set up before the first test and outlives them all. Tests that need a
 * second process start the "sync" peer and, where it must hold an object, wait for its "ready"
 * line before killing it. Names come from Unique, so FolderEntries can count the files of one test
 * without seeing those of another. Group tests run inside a temporary current folder, because that
 * is where the group records are written.
 */
#include "os_cossync.h"

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

TEST(SpinLock, NoWaitOnHeldWordAnswersBusyAndKeepsItHeld) {
  volatile uint32_t u32Lock = 0;
  EXPECT_EQ(OS_STS_SUCCESS, OsSyncSpinLockNoWait(&u32Lock));
  EXPECT_EQ(OS_STS_BUSY, OsSyncSpinLockNoWait(&u32Lock));
  // The refused attempt must leave the word at 1 and not count it up, since one unlock has to
  // bring it back to 0.
  EXPECT_EQ(1u, u32Lock);
  OsSyncSpinUnlock(&u32Lock);
  EXPECT_EQ(0u, u32Lock);
  OsSyncSpinUnlock(&u32Lock);  // unlocking a free word leaves it free
  EXPECT_EQ(0u, u32Lock);
}

// The increment is a separate read and write, so two threads inside the lock at once could both
// read the same value and lose a step. Eight threads of 20000 rounds must give exactly 160000; a
// broken lock shows up as a smaller total.
TEST(SpinLock, SerialisesThreads) {
  volatile uint32_t u32Lock = 0;
  long lCounter = 0;  // deliberately not atomic: the lock must protect it
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        OsSyncSpinLock(&u32Lock);
        lCounter = lCounter + 1;
        OsSyncSpinUnlock(&u32Lock);
      }
    });
  }
  // Joining first makes the plain read of lCounter below well defined, as no thread can still be
  // writing it.
  for (auto& th : threads) th.join();
  EXPECT_EQ(8 * 20000, lCounter);
}

// ---------------------------------------------------------------------------
// Synchronisation objects.

#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// The group record and the named-object folder are reached directly.
#include "internal/core/cossync_group.h"
#include "osp_namedsync.h"
#include "peer_process.h"
#include "test_files.h"
#include "test_log.h"

extern char** environ;

namespace {

// The sync object allocates through the memory manager, which a started
// library always has: one for the whole program.
class MemoryManagerEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { m_pmem = new ostest::TestMem(OS_MEMMETHOD_MALLOC); }
  void TearDown() override {
    delete m_pmem;
    m_pmem = nullptr;
  }

 private:
  ostest::TestMem* m_pmem = nullptr;
};
// Runs during static initialisation, so the environment is registered before the tests start.
// GoogleTest takes ownership of the object and deletes it itself; it must not be deleted here.
const ::testing::Environment* const s_penvMem = ::testing::AddGlobalTestEnvironment(new MemoryManagerEnvironment);

// A name no other test or run uses.
std::string Unique(const char* a_szTag) {
  // The process id separates concurrent runs and the counter separates calls within one run: the
  // first call with "pfx" in process 4711 gives "qxrtestpfx4711x1". The counter is a plain int, so
  // call this from the test's own thread, not from the threads a test starts.
  static int s_iCounter = 0;
  return std::string("qxrtest") + a_szTag + std::to_string(::getpid()) + "x" + std::to_string(++s_iCounter);
}

// Entries of the named-object folder whose names hold the text.
int FolderEntries(const std::string& a_strToken) {
  char szFolder[512];
  osp::NamedSyncFolder(szFolder, sizeof(szFolder));
  DIR* pdir = ::opendir(szFolder);
  // A folder that does not exist yet counts as having no entries.
  if (pdir == nullptr) return 0;
  int iCount = 0;
  while (struct dirent* pent = ::readdir(pdir)) {
    // Matching is by substring because the file name may carry more than the object's name. A live
    // named event or mutex shows up as 2 entries, which is the count the tests below expect.
    if (std::strstr(pent->d_name, a_strToken.c_str()) != nullptr) ++iCount;
  }
  ::closedir(pdir);
  return iCount;
}

// A child running the "sync" peer, with pipes to its standard streams.
struct Peer : ostest::PeerProcess {
  // The arguments are copied into strings before the child starts, so a caller may pass c_str() of
  // a temporary. The first one arrives in the peer as argv[1], which selects what it does.
  bool Start(std::initializer_list<const char*> a_args) {
    return PeerProcess::Start("sync", std::vector<std::string>(a_args.begin(), a_args.end()));
  }
};

// Group records lie in the current folder while there is no configuration.
class SyncGroupTest : public ::testing::Test {
 protected:
  // The old folder is saved before the change so that TearDown can go back. As a member, m_dir is
  // destroyed only after TearDown, when the process no longer stands in that folder.
  void SetUp() override {
    ASSERT_NE(nullptr, ::getcwd(m_szCwd, sizeof(m_szCwd)));
    ASSERT_EQ(0, ::chdir(m_dir.Path().c_str()));
  }
  void TearDown() override { ASSERT_EQ(0, ::chdir(m_szCwd)); }
  ostest::TestLog m_log;
  ostest::TempDir m_dir;
  char m_szCwd[1024] = {};
};

}  // namespace

// Each spelling gets a fresh token, so a round cannot succeed by finding the object of the round
// before. The opener uses "Global\" throughout, which means the round without a prefix shows that
// a bare name is the same as a global one.
TEST(SyncNames, GlobalPrefixInAnyCaseNamesTheSameObject) {
  for (const char* szPrefix : {"Global\\", "GLOBAL\\", "global\\", ""}) {
    const std::string strToken = Unique("pfx");
    const std::string strName = szPrefix + strToken;
    COsSync ossyncCreator, ossyncOpener;
    ASSERT_EQ(OS_STS_SUCCESS, ossyncCreator.EventCreate(strName.c_str(), nullptr, 0)) << strName;
    EXPECT_EQ(OS_STS_SUCCESS, ossyncOpener.EventOpen(("Global\\" + strToken).c_str())) << strName;
    char szName[512];
    ASSERT_EQ(OS_STS_SUCCESS, ossyncCreator.GetName(szName, sizeof(szName)));
    EXPECT_EQ(strName, szName);  // stored as given
    // Setting through one object and waiting through the other proves that both reach the same
    // event; a successful open alone would not.
    ASSERT_EQ(OS_STS_SUCCESS, ossyncCreator.EventSet());
    EXPECT_EQ(OS_STS_SUCCESS, ossyncOpener.EventWait(0, nullptr, 0)) << strName;
  }
}

TEST(SyncNames, OpenOfNeverCreatedNameAnswersNotFoundAndLeavesNothing) {
  ostest::TestLog log;
  const std::string strToken = Unique("none");
  for (EOSSYNCTYPE eossynctype : {OS_SYNCTYPE_EVENT, OS_SYNCTYPE_MUTEX}) {
    COsSync ossync;
    const EOSSTS eossts =
        eossynctype == OS_SYNCTYPE_EVENT ? ossync.EventOpen(strToken.c_str()) : ossync.MutexOpen(strToken.c_str());
    EXPECT_EQ(OS_STS_FILE_NOTFOUND, eossts);
    EXPECT_EQ(OS_SYNCTYPE_UNDEFINED, ossync.GetType());  // free again
  }
  EXPECT_EQ(0, FolderEntries(strToken));
  // The failed opens are logged with the wording of a failed creation, so the texts to match name
  // CreateEvent and CreateMutex.
  EXPECT_TRUE(log.Has("sync>>> CreateEvent failed..."));
  EXPECT_TRUE(log.Has("sync>>> CreateMutex failed..."));
}

TEST(SyncNames, LeftoverOfDeadHoldersIsNotOpenedAndIsRemoved) {
  const std::string strToken = Unique("stale");
  char szFolder[512], szFile[512];
  ASSERT_TRUE(osp::NamedSyncFolder(szFolder, sizeof(szFolder)));
  {  // make the folder exist
    COsSync ossync;
    // Opening a file with O_CREAT does not create its parent folder, so a short-lived event is
    // used to bring the folder into being before the leftover is planted.
    ASSERT_EQ(OS_STS_SUCCESS, ossync.EventCreate(Unique("mk").c_str(), nullptr, 0));
  }
  // The file name must come from the library's own mapping, or EventOpen would look at a different
  // file and the test would pass without meeting the leftover.
  ASSERT_TRUE(osp::NamedSyncFileName(osp::SyncKind::Event, strToken.c_str(), szFile, sizeof(szFile)));
  const std::string strLock = std::string(szFolder) + "/" + szFile;
  const int iFd = ::open(strLock.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0660);
  ASSERT_GE(iFd, 0);
  ::close(iFd);  // nobody holds it: a leftover
  // Only one of an event's two files is planted, hence 1 here and not 2.
  ASSERT_EQ(1, FolderEntries(strToken));
  COsSync ossync;
  EXPECT_EQ(OS_STS_FILE_NOTFOUND, ossync.EventOpen(strToken.c_str()));
  EXPECT_EQ(0, FolderEntries(strToken));
}

TEST(SyncNames, FilesLiveUntilTheLastHolderCloses) {
  const std::string strToken = Unique("life");
  // Heap objects let the test choose the order of destruction. The delete alone must give up the
  // hold, as no MutexClose is called on these two.
  auto* possyncA = new COsSync;
  auto* possyncB = new COsSync;
  ASSERT_EQ(OS_STS_SUCCESS, possyncA->MutexCreate(strToken.c_str(), nullptr));
  ASSERT_EQ(OS_STS_SUCCESS, possyncB->MutexOpen(strToken.c_str()));
  delete possyncA;  // the creator goes first
  // With the creator gone, the second holder still keeps both files, and the name can still be
  // opened. When ossyncC closes, possyncB remains, so the files go only with the last delete.
  EXPECT_EQ(2, FolderEntries(strToken));
  COsSync ossyncC;
  EXPECT_EQ(OS_STS_SUCCESS, ossyncC.MutexOpen(strToken.c_str()));
  ossyncC.MutexClose();
  delete possyncB;
  EXPECT_EQ(0, FolderEntries(strToken));
}

// Used as a path, this name would climb out of the folder, and the count of entries holding the
// token would be 0. The mapping must drop the separators yet keep the token readable, since
// FolderEntries searches for it.
TEST(SyncNames, NameWithSeparatorsStaysInsideTheFolder) {
  const std::string strToken = Unique("esc");
  const std::string strName = "../../" + strToken + "/../x";
  COsSync ossyncA, ossyncB;
  ASSERT_EQ(OS_STS_SUCCESS, ossyncA.EventCreate(strName.c_str(), nullptr, 0));
  EXPECT_EQ(2, FolderEntries(strToken));  // the FIFO and its lock file, both inside
  EXPECT_EQ(OS_STS_SUCCESS, ossyncB.EventOpen(strName.c_str()));
  char szFile[512];
  ASSERT_TRUE(osp::NamedSyncFileName(osp::SyncKind::Event, strName.c_str(), szFile, sizeof(szFile)));
  EXPECT_EQ(nullptr, std::strchr(szFile, '/'));
}

// Two holders that close at the same moment: one of them is the last and
// removes the files, however their closes interleave.
TEST(SyncNames, HoldersClosingTogetherLeaveNothing) {
  const std::string strToken = Unique("pair");
  // The interleaving of the two closes cannot be forced, so many rounds give a bad one the chance
  // to occur. Every round's name contains strToken, so the single count after the loop covers all
  // of them.
  for (int iRound = 0; iRound < 300; ++iRound) {
    const std::string strName = strToken + "r" + std::to_string(iRound) + "_";
    COsSync ossyncA, ossyncB;
    ASSERT_EQ(OS_STS_SUCCESS, ossyncA.EventCreate(strName.c_str(), nullptr, 0));
    ASSERT_EQ(OS_STS_SUCCESS, ossyncB.EventOpen(strName.c_str()));
    std::atomic<int> iReady{0};
    // Acts as a barrier: each closer announces itself and spins until both have arrived, so that
    // the two EventClose calls start as nearly together as possible.
    auto close = [&iReady](COsSync* a_possync) {
      ++iReady;
      while (iReady.load() < 2) {}
      a_possync->EventClose();
    };
    std::thread thread(close, &ossyncB);
    close(&ossyncA);
    thread.join();
  }
  EXPECT_EQ(0, FolderEntries(strToken));
}

// Holders that were killed leave their files; the next process that starts
// using named objects removes them, and leaves alone what a live process
// holds. A killed holder with a live one beside it leaves nothing once the
// live one closes.
TEST(SyncNames, StartUpSweepRemovesObjectsOfDeadHoldersOnly) {
  const std::string strDead = Unique("dead"), strLive = Unique("live"), strShared = Unique("shared");
  COsSync ossyncLive, ossyncShared;
  ASSERT_EQ(OS_STS_SUCCESS, ossyncLive.EventCreate(strLive.c_str(), nullptr, 0));
  // The order matters. Each new peer sweeps the folder when it first uses a named object, so
  // strDead has to be killed last; were it first, the peer for strShared would already have
  // removed its files before they are counted below.
  for (const std::string& strName : {strShared, strDead}) {
    Peer peer;
    ASSERT_TRUE(peer.Start({"event-hold", strName.c_str()}));
    // Killing the peer before this line arrives could hit it before the event exists, and there
    // would be nothing left behind to test.
    ASSERT_EQ("ready", peer.ReadLine());
    if (strName == strShared) {
      // This open has to happen while the peer is alive, so that the object passes from two
      // holders to one and is never without any.
      ASSERT_EQ(OS_STS_SUCCESS, ossyncShared.EventOpen(strName.c_str()));
    }
    ASSERT_EQ(0, ::kill(peer.pid, SIGKILL));
    peer.Reap();
    if (strName == strShared) {
      ossyncShared.EventClose();
      EXPECT_EQ(0, FolderEntries(strShared));
    }
  }
  EXPECT_EQ(2, FolderEntries(strDead));  // nobody is left to remove them
  {
    // A fresh process: its first named object sweeps the folder.
    Peer peer;
    ASSERT_TRUE(peer.Start({"event-set", Unique("absent").c_str()}));
    const int iStatus = peer.Reap();
    // The peer answers 2 when EventOpen fails. The sweep must therefore happen even though the
    // name it asked for does not exist.
    EXPECT_EQ(2, ostest::ExitCodeOf(iStatus));  // the name is not there
  }
  EXPECT_EQ(0, FolderEntries(strDead));
  EXPECT_EQ(2, FolderEntries(strLive));
  COsSync ossyncOpener;
  EXPECT_EQ(OS_STS_SUCCESS, ossyncOpener.EventOpen(strLive.c_str()));
}

// The shared folder is used only when nobody but this user (or root) and
// the shared group can change it; otherwise named objects go to the user's
// own folder beside it, and the log tells so.
TEST(SyncNames, SharedFolderThatOthersCouldChangeIsNotUsed) {
  ostest::TempDir root;
  const std::string strShared = root.File("qxr-global");
  const std::string strOwn = root.File("qxr-" + std::to_string(::geteuid()));
  const std::string strElsewhere = root.File("elsewhere");
  ASSERT_EQ(0, ::mkdir(strElsewhere.c_str(), 02770));
  const bool bRoot = ::geteuid() == 0;
  // One state in which the library may find the shared folder. szReason serves twice: it is the
  // text expected in the log, and being null or not decides whether strShared or strOwn must be in
  // use.
  struct Case {
    const char* szWhat;
    std::function<int()> make;  // 0 when the folder is prepared
    const char* szReason;       // nullptr: the shared folder is fit
  } const aCases[] = {
      {"made here", [] { return 0; }, nullptr},
      {"writable by everyone", [&] { return ::mkdir(strShared.c_str(), 0777) | ::chmod(strShared.c_str(), 0777); },
       "writable by everyone"},
      {"a link", [&] { return ::symlink(strElsewhere.c_str(), strShared.c_str()); }, "not a folder"},
      {"another user's", [&] { return ::mkdir(strShared.c_str(), 02770) | ::chown(strShared.c_str(), 65534, -1); },
       "of another user"},
      {"another group's", [&] { return ::mkdir(strShared.c_str(), 02770) | ::chown(strShared.c_str(), -1, 65534); },
       "of another group"},
  };
  // Every round first clears both folders: unlink removes the link of one case, rmdir the real
  // folders of the others, and whichever call does not apply simply fails. The calls after the
  // loop do the same for the last case.
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.szWhat);
    // The cases to skip are found by the word "another" in their label, so rewording a label
    // changes which cases run without root.
    if (!bRoot && (std::strstr(c.szWhat, "another") != nullptr)) continue;  // only root can give it away
    ::unlink(strShared.c_str());
    ::rmdir(strShared.c_str());
    ::rmdir(strOwn.c_str());
    ASSERT_EQ(0, c.make());
    ostest::TestLog log;
    // The root is switched only after make() has run, so the library meets the prepared folder
    // when it first looks under this root.
    osp::NamedSyncSetRootForTests(root.Path().c_str());
    const std::string strToken = Unique("fold");
    {
      // The inner block ends the life of both objects before the entries are counted again, which
      // must then give 0.
      COsSync ossync, ossyncOpener;
      ASSERT_EQ(OS_STS_SUCCESS, ossync.EventCreate(strToken.c_str(), nullptr, 0));
      EXPECT_EQ(OS_STS_SUCCESS, ossyncOpener.EventOpen(strToken.c_str()));
      char szFolder[512] = "";
      ASSERT_TRUE(osp::NamedSyncFolder(szFolder, sizeof(szFolder)));
      const std::string strUsed = c.szReason == nullptr ? strShared : strOwn;
      EXPECT_EQ(strUsed, szFolder);
      EXPECT_EQ(2, FolderEntries(strToken));
      struct stat st;
      ASSERT_EQ(0, ::lstat(strUsed.c_str(), &st));
      // The mask drops the file type bits from st_mode. The shared folder must be open to owner
      // and group with the set-group-ID bit (02770), the user's own folder to its owner alone
      // (0700).
      EXPECT_EQ(c.szReason == nullptr ? 02770 : 0700, static_cast<int>(st.st_mode & 07777));
      // Comparing the two conditions checks both directions: the message must appear when the
      // folder is refused and must be absent when it is used.
      EXPECT_EQ(c.szReason != nullptr, log.Has("sync>>> the shared folder of named objects is not safe"));
      if (c.szReason != nullptr) {
        EXPECT_TRUE(log.Has(c.szReason));
      }
    }
    EXPECT_EQ(0, FolderEntries(strToken));
    // Nothing went into the refused folder or where its link points.
    EXPECT_EQ(0, ::rmdir(strElsewhere.c_str()) == 0 ? ::mkdir(strElsewhere.c_str(), 02770) : -1);
    osp::NamedSyncSetRootForTests(nullptr);
  }
  ::unlink(strShared.c_str());
  ::rmdir(strShared.c_str());
  ::rmdir(strOwn.c_str());
}

TEST(SyncEvents, SecondCreateOnAnObjectInUseIsRefused) {
  ostest::TestLog log;
  COsSync ossync;
  ASSERT_EQ(OS_STS_SUCCESS, ossync.EventCreate(nullptr, nullptr, 0));
  // A create and an open are both refused while the object is in use, each with the same message,
  // which gives the count of 2 below.
  EXPECT_EQ(OS_STS_FAIL, ossync.EventCreate(nullptr, nullptr, 0));
  EXPECT_EQ(OS_STS_FAIL, ossync.EventOpen(Unique("dbl").c_str()));
  EXPECT_EQ(2, log.Count("sync>>> this object is already in use..."));
  ossync.EventClose();
  EXPECT_EQ(OS_STS_SUCCESS, ossync.EventCreate(nullptr, nullptr, 0));  // free again after close
}

TEST(SyncEvents, OneSetWakesOneWaitAndSetsDoNotStack) {
  const std::string strName = Unique("auto");
  COsSync ossyncUnnamed, ossyncNamedA, ossyncNamedB;
  ASSERT_EQ(OS_STS_SUCCESS, ossyncUnnamed.EventCreate(nullptr, nullptr, 0));
  ASSERT_EQ(OS_STS_SUCCESS, ossyncNamedA.EventCreate(strName.c_str(), nullptr, 0));
  ASSERT_EQ(OS_STS_SUCCESS, ossyncNamedB.EventOpen(strName.c_str()));
  // The first case plays all roles with one unnamed event. The second sets through A, waits
  // through B and then finds the event clear through A, so the state belongs to the event and not
  // to the object that waits on it.
  struct Case {
    COsSync* possyncSetter;
    COsSync* possyncFirst;
    COsSync* possyncSecond;
  } acase[] = {{&ossyncUnnamed, &ossyncUnnamed, &ossyncUnnamed}, {&ossyncNamedA, &ossyncNamedB, &ossyncNamedA}};
  for (const Case& c : acase) {
    EXPECT_EQ(OS_STS_TIMEOUT, c.possyncFirst->EventWait(0, nullptr, 0));  // created clear
    ASSERT_EQ(OS_STS_SUCCESS, c.possyncSetter->EventSet());
    // The second set finds the event already set and adds nothing: the first wait below takes the
    // signal and the next one times out.
    ASSERT_EQ(OS_STS_SUCCESS, c.possyncSetter->EventSet());
    EXPECT_EQ(OS_STS_SUCCESS, c.possyncFirst->EventWait(0, nullptr, 0));
    EXPECT_EQ(OS_STS_TIMEOUT, c.possyncSecond->EventWait(0, nullptr, 0));
    ASSERT_EQ(OS_STS_SUCCESS, c.possyncSetter->Set());
    ASSERT_EQ(OS_STS_SUCCESS, c.possyncSetter->Reset());
    EXPECT_EQ(OS_STS_TIMEOUT, c.possyncFirst->Wait(0));
  }
}

TEST(SyncEvents, EachSetReleasesABlockedWaiter) {
  COsSync ossync;
  ASSERT_EQ(OS_STS_SUCCESS, ossync.EventCreate(nullptr, nullptr, 0));
  std::atomic<int> iWoken{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] {
      if (ossync.EventWait(OS_SYNC_INFINITE, nullptr, 0) == OS_STS_SUCCESS) ++iWoken;
    });
  }
  for (int iExpected = 1; iExpected <= 2; ++iExpected) {
    // The next set must wait until the previous one has woken a thread. Two sets in a row could
    // merge into one, leaving the other thread blocked for good and the join below hanging.
    ASSERT_EQ(OS_STS_SUCCESS, ossync.EventSet());
    while (iWoken.load() < iExpected) std::this_thread::yield();
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(2, iWoken.load());
}

// A null buffer with size 0 means that no name is wanted, as in the other tests; a real buffer
// with size 0 is an error. It must be caught before the wait starts.
TEST(SyncEvents, NameBufferOfSizeZeroIsRefusedWithoutWaiting) {
  ostest::TestLog log;
  COsSync ossync;
  ASSERT_EQ(OS_STS_SUCCESS, ossync.EventCreate(nullptr, nullptr, 0));
  char szName[8];
  EXPECT_EQ(OS_STS_FAIL, ossync.EventWait(OS_SYNC_INFINITE, szName, 0));  // never set: would block
  EXPECT_TRUE(log.Has("sync>>> a_sizetName is 0 with a non-null a_szName..."));
}

TEST(SyncEvents, RefusalsOfMisuse) {
  ostest::TestLog log;
  COsSync ossync;
  EXPECT_EQ(OS_STS_FAIL, ossync.EventSet());  // type still undefined
  EXPECT_EQ(OS_STS_FAIL, ossync.EventWait(0, nullptr, 0));
  // Refused creations leave the object undefined, so the same one can go through all these
  // attempts and still be created below.
  EXPECT_EQ(OS_STS_FAIL, ossync.EventCreate(nullptr, "grp", 0));
  EXPECT_TRUE(log.Has("sync>>> cannot specify a group for an unnamed event..."));
  EXPECT_EQ(OS_STS_FAIL, ossync.MutexCreate(nullptr, nullptr));
  EXPECT_TRUE(log.Has("sync>>> a mutex must have a name..."));
  EXPECT_EQ(OS_STS_FAIL, ossync.EventCreateOrOpen(nullptr, false));
  EXPECT_EQ(OS_STS_FAIL, ossync.EventCreateOrOpen("", true));
  EXPECT_EQ(2, log.Count("sync>>> bad argument..."));
  // The null name refused above with false is accepted with true and gives an unnamed event, which
  // the mutex calls that follow must then reject.
  ASSERT_EQ(OS_STS_SUCCESS, ossync.EventCreateOrOpen(nullptr, true));
  EXPECT_EQ(OS_STS_FAIL, ossync.MutexWait(0, nullptr, 0));
  EXPECT_EQ(OS_STS_FAIL, ossync.MutexIncludeProcessId(1, 0));
  EXPECT_TRUE(log.Has("sync>>> sync type isn't a mutex...1"));
}

TEST(SyncEvents, CreationWrapperAnswersAWaitableHandle) {
  const std::string strName = "Global\\" + Unique("wrap");
  const char16_t wszEmpty[] = u"";
  const OsSyncHandle hUnnamed = OsCreateEventW(nullptr, false, true, wszEmpty, __FILE__, __LINE__);
  const OsSyncHandle hNamed = OsCreateEventA(nullptr, false, true, strName.c_str());
  COsSync ossync;
  ASSERT_GT(hUnnamed, 0);
  ASSERT_GT(hNamed, 0);
  // Opening the wrapper's event through COsSync shows that both ways of creating events share the
  // same names.
  ASSERT_EQ(OS_STS_SUCCESS, ossync.EventOpen(strName.c_str()));
  EXPECT_EQ(OS_STS_SUCCESS, ossync.EventWait(0, nullptr, 0));  // created set
  const int aiHandle[] = {hUnnamed};
  // The result is the index of the handle that was ready, here 0. That wait also uses up the
  // signal, so the same call then answers -1.
  EXPECT_EQ(0, osp::SyncWaitAny(aiHandle, 1, 0, nullptr));
  EXPECT_EQ(-1, osp::SyncWaitAny(aiHandle, 1, 0, nullptr));
  // These handles belong to no COsSync object, so nothing else in the test closes them.
  osp::SyncClose(hUnnamed);
  osp::SyncClose(hNamed);
}

TEST_F(SyncGroupTest, WaitOnAnyMemberHandsBackTheMemberThatWasSet) {
  COsSync aossync[3];
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(OS_STS_SUCCESS, aossync[i].EventCreate(Unique("m").c_str(), "grpwait", 0));
  }
  char szSet[512], szName[512];
  ASSERT_EQ(OS_STS_SUCCESS, aossync[2].GetName(szSet, sizeof(szSet)));
  ASSERT_EQ(OS_STS_SUCCESS, aossync[2].EventSet());
  // The wait goes through member 0 although member 2 was set, because a wait on one member covers
  // the whole group. The returned name is how the caller learns which member it was.
  EXPECT_EQ(OS_STS_SUCCESS, aossync[0].EventWait(OS_SYNC_INFINITE, szName, sizeof(szName)));
  EXPECT_STREQ(szSet, szName);
  EXPECT_EQ(OS_STS_TIMEOUT, aossync[1].EventWait(0, szName, sizeof(szName)));  // consumed
}

TEST_F(SyncGroupTest, NinthMemberIsRefusedAndAFreedSlotIsReusedFirst) {
  COsSync aossync[9];
  for (int i = 0; i < 8; ++i) {
    ASSERT_EQ(OS_STS_SUCCESS, aossync[i].EventCreate(("m" + std::to_string(i)).c_str(), "grpfull", 0));
  }
  // The refusal must leave aossync[8] undefined, as the same object is used again once a slot is
  // free.
  EXPECT_EQ(OS_STS_FAIL, aossync[8].EventCreate("m8", "grpfull", 0));
  EXPECT_TRUE(m_log.Has("sync>>> m_possyncgroupShared is full...<m8> <grpfull>"));
  EXPECT_EQ(OS_SYNCTYPE_UNDEFINED, aossync[8].GetType());

  // Frees slot 3 in the middle of the record. The next member must land there, and "m4" must stay
  // in slot 4: closing leaves a gap and does not move later entries up.
  aossync[3].EventClose();
  ASSERT_EQ(OS_STS_SUCCESS, aossync[8].EventCreate("m8", "grpfull", 0));
  // The record is a file named after the group in the current folder, which the fixture has made
  // m_dir.
  const std::string strRecord = ostest::ReadFile(m_dir.File("grpfull"));
  ASSERT_EQ(cossync::kGroupSize, strRecord.size());
  cossync::OsSyncGroup record;
  std::memcpy(&record, strRecord.data(), sizeof(record));
  EXPECT_EQ(cossync::kGroupSize, record.u64Size);
  EXPECT_STREQ("m8", record.aszName[3]);
  EXPECT_EQ(static_cast<uint32_t>(aossync[8].GetHandle()), record.au32Handle[3]);
  EXPECT_STREQ("m4", record.aszName[4]);

  for (COsSync& ossync : aossync) ossync.EventClose();
  struct stat st;
  EXPECT_NE(0, ::lstat(m_dir.File("grpfull").c_str(), &st));  // the last member removed it
}

// A group may hold several mutexes, so a release has to say which one. The wait reports the name
// it took, and that name is what goes back into MutexRelease.
TEST_F(SyncGroupTest, MutexMemberIsReleasedByName) {
  COsSync ossyncA, ossyncB, ossyncOther;
  const std::string strA = Unique("ma"), strB = Unique("mb");
  ASSERT_EQ(OS_STS_SUCCESS, ossyncA.MutexCreate(strA.c_str(), "grpmtx"));
  ASSERT_EQ(OS_STS_SUCCESS, ossyncB.MutexCreate(strB.c_str(), "grpmtx"));
  ASSERT_EQ(OS_STS_SUCCESS, ossyncOther.MutexOpen(strB.c_str()));
  char szName[512];
  ASSERT_EQ(OS_STS_SUCCESS, ossyncA.MutexWait(0, szName, sizeof(szName)));
  EXPECT_EQ(strA, szName);  // the first member that was free
  EXPECT_EQ(OS_STS_SUCCESS, ossyncA.MutexRelease(strA.c_str()));
  EXPECT_EQ(OS_STS_FAIL, ossyncA.MutexRelease("nosuchmember"));
  EXPECT_TRUE(m_log.Has("sync>>> mutex not found...<nosuchmember>"));
}

// Ownership belongs to the COsSync object, not to the thread: A and B are used in the same thread,
// yet B is shut out. A's two waits need two releases: the count goes 2, 1, 0, and B still times
// out at 1.
TEST(SyncMutex, OwnershipExcludesOtherHoldersAndCountsRecursion) {
  const std::string strName = Unique("own");
  COsSync ossyncA, ossyncB;
  ASSERT_EQ(OS_STS_SUCCESS, ossyncA.MutexCreate(strName.c_str(), nullptr));
  ASSERT_EQ(OS_STS_SUCCESS, ossyncB.MutexOpen(strName.c_str()));
  ASSERT_EQ(OS_STS_SUCCESS, ossyncA.MutexWait(0, nullptr, 0));
  ASSERT_EQ(OS_STS_SUCCESS, ossyncA.MutexWait(0, nullptr, 0));  // recursive for its owner
  EXPECT_EQ(OS_STS_TIMEOUT, ossyncB.MutexWait(0, nullptr, 0));
  EXPECT_EQ(OS_STS_SUCCESS, ossyncA.MutexRelease(strName.c_str()));
  EXPECT_EQ(OS_STS_TIMEOUT, ossyncB.MutexWait(0, nullptr, 0));
  EXPECT_EQ(OS_STS_SUCCESS, ossyncA.MutexRelease(strName.c_str()));
  EXPECT_EQ(OS_STS_SUCCESS, ossyncB.MutexWait(0, nullptr, 0));    // released cleanly: not abandoned
  EXPECT_EQ(OS_STS_FAIL, ossyncA.MutexRelease(strName.c_str()));  // A no longer owns it
  EXPECT_EQ(OS_STS_SUCCESS, ossyncB.MutexRelease(strName.c_str()));
}

TEST(SyncMutex, OnlyTheCreatorThreadMayUseIt) {
  ostest::TestLog log;
  const std::string strName = Unique("thr");
  COsSync ossync;
  ASSERT_EQ(OS_STS_SUCCESS, ossync.MutexCreate(strName.c_str(), nullptr));
  // Starting from success means that a call which never stored its result would fail the checks
  // below.
  EOSSTS eosstsWait = OS_STS_SUCCESS, eosstsRelease = OS_STS_SUCCESS, eosstsWatch = OS_STS_SUCCESS;
  std::thread th([&] {
    eosstsWait = ossync.MutexWait(0, nullptr, 0);
    eosstsRelease = ossync.MutexRelease(strName.c_str());
    eosstsWatch = ossync.MutexIncludeProcessId(static_cast<uint64_t>(::getpid()), 0);
  });
  th.join();
  EXPECT_EQ(OS_STS_FAIL, eosstsWait);
  EXPECT_EQ(OS_STS_FAIL, eosstsRelease);
  EXPECT_EQ(OS_STS_FAIL, eosstsWatch);
  EXPECT_EQ(3, log.Count("sync>>> a mutex can only be used in the thread that created it..."));
  EXPECT_EQ(OS_STS_SUCCESS, ossync.MutexWait(0, nullptr, 0));  // its own thread still may
  EXPECT_EQ(OS_STS_SUCCESS, ossync.MutexRelease(strName.c_str()));
}

TEST(SyncProcesses, NamedEventSetInAnotherProcessWakesTheWait) {
  const std::string strName = Unique("xevt");
  COsSync ossync;
  // The event must exist before the peer starts, since the peer only opens it and would exit with
  // 2 otherwise. A set that comes before the wait begins is not lost, because the event stays set
  // until a wait takes it.
  ASSERT_EQ(OS_STS_SUCCESS, ossync.EventCreate(strName.c_str(), nullptr, 0));
  Peer peer;
  ASSERT_TRUE(peer.Start({"event-set", strName.c_str()}));
  EXPECT_EQ(OS_STS_SUCCESS, ossync.EventWait(OS_SYNC_INFINITE, nullptr, 0));
  const int iStatus = peer.Reap();
  EXPECT_TRUE(WIFEXITED(iStatus));
  EXPECT_EQ(0, WEXITSTATUS(iStatus));
}

TEST(SyncProcesses, MutexOfAKilledHolderIsAbandonedToTheNextOwner) {
  ostest::TestLog log;
  const std::string strName = Unique("xmtx");
  Peer peer;
  ASSERT_TRUE(peer.Start({"mutex-hold", strName.c_str()}));
  ASSERT_EQ("ready", peer.ReadLine());
  COsSync ossync, ossyncOther;
  // Both objects are opened while the peer lives, so the mutex still has holders after the kill
  // and is not removed with its owner.
  ASSERT_EQ(OS_STS_SUCCESS, ossync.MutexOpen(strName.c_str()));
  ASSERT_EQ(OS_STS_SUCCESS, ossyncOther.MutexOpen(strName.c_str()));
  EXPECT_EQ(OS_STS_TIMEOUT, ossync.MutexWait(0, nullptr, 0));  // the peer holds it
  ASSERT_EQ(0, ::kill(peer.pid, SIGKILL));
  peer.Reap();

  char szName[512] = "x";
  // This status does not mean the wait failed: the caller now owns the mutex and must release it.
  // The returned name tells this apart from the end of a watched process, which gives an empty
  // name.
  EXPECT_EQ(OS_STS_PROCESSEXITED, ossync.MutexWait(OS_SYNC_INFINITE, szName, sizeof(szName)));
  EXPECT_EQ(strName, szName);  // the abandoned mutex's name: it is owned now
  EXPECT_TRUE(log.Has("sync>>> WaitForSingleObject returned WAIT_ABANDONED..."));
  EXPECT_EQ(OS_STS_TIMEOUT, ossyncOther.MutexWait(0, nullptr, 0));
  EXPECT_EQ(OS_STS_SUCCESS, ossync.MutexRelease(strName.c_str()));
  // Abandonment is reported once. After the new owner's ordinary release, the next wait gets plain
  // success.
  EXPECT_EQ(OS_STS_SUCCESS, ossyncOther.MutexWait(0, nullptr, 0));  // cleanly released
  EXPECT_EQ(OS_STS_SUCCESS, ossyncOther.MutexRelease(strName.c_str()));
}

TEST(SyncProcesses, EndOfAWatchedProcessEndsTheWaitBeforeASetEvent) {
  COsSync ossync;
  ASSERT_EQ(OS_STS_SUCCESS, ossync.EventCreate(nullptr, nullptr, 0));
  {  // ended already, and the event is set too
    Peer peer;
    ASSERT_TRUE(peer.Start({"wait-stdin"}));
    ASSERT_EQ(OS_STS_SUCCESS, ossync.EventIncludeProcessId(static_cast<uint64_t>(peer.pid), 0));
    ASSERT_EQ(OS_STS_SUCCESS, ossync.EventSet());
    // The peer's read then returns 0 and it exits. This comes after the watch is set up, so the
    // process is still running when it is included.
    peer.CloseStdin();
    // Both conditions have to be true before the wait starts, or the order of preference would not
    // be tested. Leaving the child unreaped also keeps its process id from being given to another
    // process.
    peer.AwaitEndUnreaped();
    char szName[512] = "x";
    EXPECT_EQ(OS_STS_PROCESSEXITED, ossync.EventWait(OS_SYNC_INFINITE, szName, sizeof(szName)));
    EXPECT_STREQ("", szName);
    // Process id 0 takes the watch away. Without this, the next wait would report the ended
    // process again and never reach the event.
    ASSERT_EQ(OS_STS_SUCCESS, ossync.EventIncludeProcessId(0, 0));
    EXPECT_EQ(OS_STS_SUCCESS, ossync.EventWait(0, nullptr, 0));  // the set is still there
  }
  {  // ends while the wait blocks
    Peer peer;
    ASSERT_TRUE(peer.Start({"wait-stdin"}));
    // The last wait above took the signal, so the event is clear here and only the end of this
    // process can finish the endless wait.
    ASSERT_EQ(OS_STS_SUCCESS, ossync.EventIncludeProcessId(static_cast<uint64_t>(peer.pid), 0));
    peer.CloseStdin();
    EXPECT_EQ(OS_STS_PROCESSEXITED, ossync.EventWait(OS_SYNC_INFINITE, nullptr, 0));
  }
}

TEST(SyncProcesses, WatchOfAProcessThatCannotBeOpenedIsRefused) {
  ostest::TestLog log;
  COsSync ossync;
  ASSERT_EQ(OS_STS_SUCCESS, ossync.EventCreate(nullptr, nullptr, 0));
  // The value is 2147483632 in decimal, as the log shows it, and lies far above the highest
  // process id Linux hands out (4194304), so no such process can exist.
  EXPECT_EQ(OS_STS_FAIL, ossync.EventIncludeProcessId(0x7ffffff0ull, 0));
  EXPECT_TRUE(log.Has("sync>>> OpenProcess failed...2147483632"));
  EXPECT_EQ(OS_STS_TIMEOUT, ossync.EventWait(0, nullptr, 0));  // no stale watch left
}
