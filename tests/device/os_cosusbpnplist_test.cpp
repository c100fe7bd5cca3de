/*
 * Exercises the shared device list file, where an entry takes whole slots and counts as present
 * while its holder keeps byte locks on them. The tests publish entries through list objects, in
 * this process or in peer processes driven by one-line commands, then compare a watcher's change
 * report, the raw file bytes and the lock state with text built by small helpers. A watcher
 * reports what changed since its last successful report, so the order of checks is part of what a
 * test asserts. The fixture points the configuration at a private folder, where objects and peers
 * meet at one file.
 */
#include "os_cosusbpnplist.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "os_coscfg.h"
#include "os_cosglobals.h"
#include "os_cosusbfind.h"
#include "os_cosusbopen.h"
#include "peer_process.h"
#include "test_files.h"
#include "test_log.h"

namespace {

using ostest::PeerProcess;
using ostest::ScopedEnv;
using ostest::TempDir;
using ostest::TestLog;
using ostest::TestMem;

// The file is a row of regions, each 8 lock bytes followed by 4096 data bytes. Slot u starts at u
// * 4104 and its data 8 bytes later, so slot 2 has its lock at 8208 and its data at 8216. Slot 0
// holds the header, and entries start at slot 1.
constexpr uint32_t kSlot = 4096;
constexpr uint32_t kRegion = 4104;
// The longest entries here fill 60 slots, about 240 KiB, so a report fits with plenty to spare
// unless a test asks for a smaller buffer.
constexpr size_t kBigReport = 8u << 20;

// An entry of the given length (0: as short as it comes), padded inside.
std::string Entry(const std::string& a_strModel, const std::string& a_strFile, size_t a_size = 0,
                  const std::string& a_strExtra = "") {
  std::string str = "<device><model>" + a_strModel + "</model><devicefilename>" + a_strFile + "</devicefilename>" +
                    a_strExtra + "<pad></pad></device>";
  // The padding goes in before the closing pad tag, so the text still ends with the closing device
  // tag that WithEvents cuts off. With model m1 and file \\.\Usbscan1 the bare text is 90 bytes: a
  // length of 100 inserts 10 letters, and a length below 90 changes nothing.
  if (a_size > str.size()) str.insert(str.find("</pad>"), a_size - str.size(), 'p');
  return str;
}

// The opening device tag is 8 characters long. Dropping it and writing it again with the pnp tag
// behind it gives the form in which a report repeats an entry.
std::string Added(const std::string& a_strEntry) { return "<device><pnp>added</pnp>" + a_strEntry.substr(8); }
std::string Removed(const std::string& a_strEntry) { return "<device><pnp>removed</pnp>" + a_strEntry.substr(8); }
std::string EventsBlock(const std::string& a_strEntry) { return "<device><pnp>events</pnp>" + a_strEntry.substr(8); }
// Blocks must be given in the order the list reports them, because the whole text is compared. A
// check that finds no change yields an empty string, not this frame without blocks, so tests
// expect "" there.
std::string Report(const std::vector<std::string>& a_vstrBlocks) {
  std::string str = "<pnpchange>\n";
  for (const std::string& s : a_vstrBlocks) str += s;
  return str + "</pnpchange>";
}
std::string WithEvents(const std::string& a_strEntry, const std::string& a_strEvents) {
  // The closing device tag is 9 characters long, and the events belong directly in front of it,
  // which is where SetSlotEvents is expected to leave them in the file.
  return a_strEntry.substr(0, a_strEntry.size() - 9) + a_strEvents + "</device>";
}

std::string ReadFile(const std::string& a_strPath) {
  std::ifstream in(a_strPath, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& a_strPath, const std::string& a_strBytes) {
  // Truncating matters when a test replaces the list file: bytes of a longer earlier file would
  // otherwise remain behind the new ones.
  std::ofstream out(a_strPath, std::ios::binary | std::ios::trunc);
  out << a_strBytes;
}

// The data of the slots from the first on, lock areas left out.
std::string SlotData(const std::string& a_strFile, uint32_t a_u32First, uint32_t a_u32Slots) {
  std::string str;
  for (uint32_t u = a_u32First; u < a_u32First + a_u32Slots; u++) {
    // Skips the 8 lock bytes, so an entry that spans slots comes back as one continuous text. A
    // slot past the end of the file adds nothing, which makes the result shorter than asked for.
    const size_t sizeAt = size_t(u) * kRegion + 8;
    if (sizeAt < a_strFile.size()) str += a_strFile.substr(sizeAt, kSlot);
  }
  return str;
}

// Is the byte locked by another open file (the test's own descriptor holds
// nothing)?
bool LockedByOther(const std::string& a_strPath, off_t a_off) {
  // A fresh open gives the probe an open file of its own, so it also sees locks held by list
  // objects in this same process. A file that can't be opened counts as not locked.
  const int iFd = ::open(a_strPath.c_str(), O_RDWR | O_CLOEXEC);
  if (iFd < 0) return false;
  // Zeroing the structure also clears l_pid, which the open-file-description lock commands require
  // to be 0.
  struct flock fl = {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = a_off;
  fl.l_len = 1;
  // The query takes no lock. It asks whether a write lock on this byte could be placed and sets
  // the type to F_UNLCK if so; any other type describes the lock in the way.
  const bool bLocked = ::fcntl(iFd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
  ::close(iFd);
  return bLocked;
}

// Runs one check and returns its report, or "status" with the number on failure, which can't be
// mistaken for a report. A successful check moves the object's baseline forward, so calling this
// twice without a change in between gives "" the second time.
std::string Check(COsUsbPnpList* a_p, bool a_bAll = true, size_t a_size = kBigReport) {
  // Filled with x so that an empty result can only come from a terminator the call itself wrote.
  std::vector<char> vch(a_size, 'x');
  const EOSSTS eossts = a_p->CheckForUpdate(vch.data(), vch.size(), a_bAll, true);
  if (eossts != OS_STS_SUCCESS) return "status " + std::to_string(int(eossts));
  return std::string(vch.data());
}

// List objects are made by Create and must go back through Delete. Tests use reset() on the
// pointer to withdraw an entry, since the object's end releases its slots and their locks.
struct ListDeleter {
  void operator()(COsUsbPnpList* a_p) const { COsUsbPnpList::Delete(a_p); }
};
using List = std::unique_ptr<COsUsbPnpList, ListDeleter>;
// The pointer is empty when the object is refused, for instance because the file has a bad header.
List MakeList() { return List(COsUsbPnpList::Create(nullptr, nullptr, nullptr)); }

// A process that publishes one entry on command: "add <entry>", "churn <n>
// <entry>" (adds and withdraws n times, then adds), "events <text>",
// "remove", "read" (its change report, line ends as "\n"). Each answers
// one line: "ok [slot]", "fail <status>" or the report.
OS_TEST_PEER(pnplist_peer) {
  TestMem mem;
  COsCfg* poscfg = new COsCfg("pnplistpeer", OS_CFGENTITY_APPUTILITY, nullptr, nullptr, false, "");
  // The configuration has to be in place before the list is made and must outlive it. The inner
  // block ends the list first, and only then is the global cleared and the configuration deleted.
  g_poscfg = poscfg;
  int iExit = 0;
  {
    List list = MakeList();
    // Written with endl, as are the answers below, because the parent waits for the line and would
    // not see text left in a buffer.
    std::cout << (list ? "ready" : "fail") << std::endl;
    std::string strLine;
    // The loop ends when the parent closes the input, and the process then exits with 0 after its
    // list has released the entry.
    while (list && std::getline(std::cin, strLine)) {
      const size_t sizeSpace = strLine.find(' ');
      const std::string strCommand = strLine.substr(0, sizeSpace);
      // Only the first space separates, so an entry or events text may itself contain spaces. A
      // command without an argument leaves this empty.
      const std::string strArgument = sizeSpace == std::string::npos ? "" : strLine.substr(sizeSpace + 1);
      EOSSTS eossts = OS_STS_SUCCESS;
      if (strCommand == "add") {
        eossts = list->Add(strArgument.c_str(), nullptr, false);
      } else if (strCommand == "churn") {
        const size_t sizeRest = strArgument.find(' ');
        const int iTimes = std::atoi(strArgument.substr(0, sizeRest).c_str());
        const std::string strEntry = strArgument.substr(sizeRest + 1);
        // Stops at the first failure and passes that status on. With a count of 25 a run without
        // failure makes 26 adds and 25 releases, leaving the entry published once.
        for (int i = 0; i < iTimes && eossts == OS_STS_SUCCESS; i++) {
          eossts = list->Add(strEntry.c_str(), nullptr, false);
          list->ReleaseSlots();
        }
        if (eossts == OS_STS_SUCCESS) eossts = list->Add(strEntry.c_str(), nullptr, false);
      } else if (strCommand == "events") {
        eossts = list->SetSlotEvents(list->OwnFirstSlot(), 0, strArgument.c_str());
      } else if (strCommand == "remove") {
        list->ReleaseSlots();
      } else if (strCommand == "read") {
        std::string str = Check(list.get());
        // A report has a line end after its opening tag, and the answer has to be one line, so
        // each line end becomes a backslash and an n. The search resumes at the backslash and
        // can't find the same place again.
        for (size_t s = 0; (s = str.find('\n', s)) != std::string::npos;) str.replace(s, 1, "\\n");
        std::cout << str << std::endl;
        continue;
      }
      if (eossts == OS_STS_SUCCESS) {
        std::cout << "ok " << list->OwnFirstSlot() << std::endl;
      } else {
        std::cout << "fail " << int(eossts) << std::endl;
      }
    }
    if (!list) iExit = 1;
  }
  g_poscfg = nullptr;
  delete poscfg;
  return iExit;
}

// Holds the private folder, the configuration and the path of the list file for a test. Member
// order matters: the folder exists before the variable that names it, and both are set before the
// constructor body makes the configuration that reads it.
class PnpList : public ::testing::Test {
 protected:
  PnpList() : m_env("QXR_SHGETFOLDERPATH", m_dir.Path().c_str()) {
    // The global is saved and put back in the destructor, so that a test doesn't leave it pointing
    // at a deleted configuration.
    m_poscfgSaved = g_poscfg;
    m_poscfg = new COsCfg("pnplisttest", OS_CFGENTITY_APPUTILITY, nullptr, nullptr, false, "");
    g_poscfg = m_poscfg;
    m_strPath = std::string(m_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_ROOTCOMMONDIRECTORYSHARED)) + "/pnp.list";
  }
  ~PnpList() override {
    ::unlink(m_strPath.c_str());
    delete m_poscfg;
    g_poscfg = m_poscfgSaved;
    // The destructor body runs while the members still exist, so the captured log can be printed
    // here to explain a failure.
    if (HasFailure()) std::fprintf(stderr, "%s", m_log.Contents().c_str());
  }

  // A started peer that has its list; its slot after each command.
  std::unique_ptr<PeerProcess> StartPeer() {
    auto ppeer = std::make_unique<PeerProcess>();
    EXPECT_TRUE(ppeer->Start("pnplist_peer", {}));
    // Waiting for this line ensures that the peer has its list object before a test sends commands
    // or counts on it running.
    EXPECT_EQ(ppeer->ReadLine(), "ready");
    return ppeer;
  }
  // Sends a command that is answered with "ok" and returns the slot named there. It doesn't suit
  // "read", whose answer is the report itself. The command is cut to 60 characters in the message
  // because entries can run to thousands.
  static uint32_t Ask(PeerProcess* a_ppeer, const std::string& a_strCommand) {
    EXPECT_TRUE(a_ppeer->WriteLine(a_strCommand));
    const std::string str = a_ppeer->ReadLine();
    EXPECT_EQ(str.rfind("ok ", 0), 0u) << a_strCommand.substr(0, 60) << ": " << str;
    return static_cast<uint32_t>(std::strtoul(str.c_str() + 3, nullptr, 10));
  }

  TestMem m_mem;
  TestLog m_log{0x5};
  TempDir m_dir;
  ScopedEnv m_env;
  COsCfg* m_poscfg = nullptr;
  COsCfg* m_poscfgSaved = nullptr;
  std::string m_strPath;
};

TEST_F(PnpList, NewFileIsTheHeaderSlotAlone) {
  List list = MakeList();
  ASSERT_TRUE(list);
  const std::string strFile = ReadFile(m_strPath);
  // A new file is 7 bytes short of a full region of 4104. The first Add brings it up to whole
  // regions, as the slot tests check.
  ASSERT_EQ(strFile.size(), 4097u);
  const std::string strHeader = "<header><version>1</version><slotsize>4096</slotsize><locksize>8</locksize></header>";
  EXPECT_EQ(strHeader.size(), 84u);
  EXPECT_EQ(strFile.substr(0, 8), std::string(8, '\0'));
  EXPECT_EQ(strFile.substr(8, 84), strHeader);
  // 8 lock bytes and 84 header bytes make 92; from there on the file is zeros.
  EXPECT_EQ(strFile.find_first_not_of('\0', 92), std::string::npos);
  // The header counts as a slot, so a list without entries has a count of 1.
  EXPECT_EQ(list->SlotCount(), 1u);
  // A second object reads the header it finds.
  List listSecond = MakeList();
  ASSERT_TRUE(listSecond);
  EXPECT_EQ(listSecond->SlotCount(), 1u);
  EXPECT_EQ(Check(listSecond.get()), "");
}

TEST_F(PnpList, BadHeaderRefusesTheObject) {
  const auto Header = [](const std::string& a_strVersion, const std::string& a_strSlot, const std::string& a_strLock) {
    // With values of the usual width this gives 8 + 84 + 4005 = 4097 bytes, the size of a new
    // file, so only the field under test differs from a good header.
    return std::string(8, '\0') + "<header><version>" + a_strVersion + "</version><slotsize>" + a_strSlot +
           "</slotsize><locksize>" + a_strLock + "</locksize></header>" + std::string(4005, '\0');
  };
  const struct {
    std::string strFile;
    const char* szLog;
  } kacase[] = {
      {std::string(4097, '\0'), "Can't find the header..."}, {Header("0", "4096", "8"), "Bad version..."},
      {Header("x", "4096", "8"), "Bad version..."},          {Header("1", "511", "8"), "Bad slotsize..."},
      {Header("1", "99999999999", "8"), "Bad slotsize..."},  {Header("1", "4096", "7"), "Bad locksize..."},
      {Header("1", "4096", ""), "Bad locksize..."},
  };
  for (const auto& c : kacase) {
    SCOPED_TRACE(c.szLog);
    WriteFile(m_strPath, c.strFile);
    EXPECT_FALSE(MakeList());
    EXPECT_TRUE(m_log.Has(c.szLog));
  }
}

TEST_F(PnpList, EntryTakesWholeSlotsAndHoldsEachLock) {
  const struct {
    size_t size;
    uint32_t u32Slots;
  } kacase[] = {{100, 1}, {4096, 1}, {4097, 2}, {3 * 4096 + 1, 4}};
  // Sizes round up to whole slots: 4096 bytes still fit one, 4097 need two, and 12289 need four.
  // For 4097 bytes the file then has three regions, 12312 bytes.
  for (const auto& c : kacase) {
    SCOPED_TRACE(c.size);
    ::unlink(m_strPath.c_str());
    const std::string strEntry = Entry("m1", "\\\\.\\Usbscan1", c.size);
    ASSERT_EQ(strEntry.size(), c.size);
    List list = MakeList();
    ASSERT_TRUE(list);
    uint32_t u32First = 0;
    ASSERT_EQ(list->Add(strEntry.c_str(), &u32First, false), OS_STS_SUCCESS);
    EXPECT_EQ(u32First, 1u);
    EXPECT_EQ(list->OwnSlotCount(), c.u32Slots);
    const std::string strFile = ReadFile(m_strPath);
    EXPECT_EQ(strFile.size(), size_t(1 + c.u32Slots) * kRegion);
    std::string strData = SlotData(strFile, 1, c.u32Slots);
    EXPECT_EQ(strData.substr(0, c.size), strEntry);
    EXPECT_EQ(strData.find_first_not_of('\0', c.size), std::string::npos);
    for (uint32_t u = 1; u <= c.u32Slots; u++) {
      EXPECT_EQ(strFile.substr(size_t(u) * kRegion, 8), std::string(8, '\0')) << u;
      EXPECT_TRUE(LockedByOther(m_strPath, off_t(u) * kRegion)) << u;
    }
    // The byte just past the entry must be free, which shows that no more slots are locked than
    // the entry uses.
    EXPECT_FALSE(LockedByOther(m_strPath, off_t(1 + c.u32Slots) * kRegion));
    // Another reader sees the whole entry once.
    List listReader = MakeList();
    // A new object starts from nothing, so its first check reports entries already present as
    // added.
    EXPECT_EQ(Check(listReader.get()), Report({Added(strEntry)}));
    list.reset();
    // Ending the object drops the lock on slot 1, and the reader takes the entry as removed.
    EXPECT_FALSE(LockedByOther(m_strPath, kRegion));
    EXPECT_EQ(Check(listReader.get()), Report({Removed(strEntry)}));
  }
}

// An entry that fills its slot exactly has no terminator there: its text
// ends with its slots, not in the entry after it.
TEST_F(PnpList, EntryFillingItsSlotEndsThere) {
  const std::string strFull = Entry("m1", "\\\\.\\Usbscan1", kSlot);
  const std::string strNext = Entry("m2", "\\\\.\\Usbscan2");
  List listFull = MakeList();
  List listNext = MakeList();
  ASSERT_EQ(listFull->Add(strFull.c_str(), nullptr, false), OS_STS_SUCCESS);
  ASSERT_EQ(listNext->Add(strNext.c_str(), nullptr, false), OS_STS_SUCCESS);
  // The full entry takes slot 1 alone, so the next one starts at slot 2 with no free byte of data
  // between them.
  EXPECT_EQ(listNext->OwnFirstSlot(), 2u);
  List listReader = MakeList();
  EXPECT_EQ(Check(listReader.get()), Report({Added(strFull), Added(strNext)}));
}

// Four processes add, churn, change and withdraw entries at once; one is
// killed while it holds three slots. The watcher's report after each step
// is exactly what changed.
TEST_F(PnpList, FourProcessesShareTheList) {
  List listWatcher = MakeList();
  ASSERT_TRUE(listWatcher);
  EXPECT_EQ(Check(listWatcher.get()), "");
  std::vector<std::unique_ptr<PeerProcess>> vpeer;
  std::vector<std::string> vstrEntry;
  for (int i = 0; i < 4; i++) {
    vpeer.push_back(StartPeer());
    vstrEntry.push_back(Entry("m" + std::to_string(i), "\\\\.\\Usbscan" + std::to_string(i), i == 2 ? 9000 : 200));
  }
  // The commands are all sent before an answer is read, so that the peers compete for slots. The
  // watcher makes no check meanwhile and therefore reports only the entries left at the end, not
  // the rounds before.
  for (int i = 0; i < 4; i++) ASSERT_TRUE(vpeer[i]->WriteLine("churn 25 " + vstrEntry[i]));
  std::map<uint32_t, int> mapSlot;
  for (int i = 0; i < 4; i++) {
    const std::string str = vpeer[i]->ReadLine();
    ASSERT_EQ(str.rfind("ok ", 0), 0u) << str;
    mapSlot[std::strtoul(str.c_str() + 3, nullptr, 10)] = i;
  }
  // Four different first slots show that no two peers were given the same one. The map also sorts
  // by slot, the order in which the report lists the entries.
  ASSERT_EQ(mapSlot.size(), 4u);
  std::vector<std::string> vstrBlocks;
  for (const auto& [u32, i] : mapSlot) vstrBlocks.push_back(Added(vstrEntry[i]));
  EXPECT_EQ(Check(listWatcher.get()), Report(vstrBlocks));
  EXPECT_EQ(Check(listWatcher.get()), "");
  const std::string strFile = ReadFile(m_strPath);
  for (const auto& [u32, i] : mapSlot) {
    // Three slots are the most an entry takes here, 9000 bytes for peer 2. For a short entry they
    // may include a neighbour, hence the cut to the entry's own length.
    EXPECT_EQ(SlotData(strFile, u32, 3).substr(0, vstrEntry[i].size()), vstrEntry[i]) << i;
  }

  const std::string strEvents = "<events><event>scan</event></events>";
  Ask(vpeer[0].get(), "events " + strEvents);
  EXPECT_EQ(Check(listWatcher.get()), Report({EventsBlock(WithEvents(vstrEntry[0], strEvents))}));

  Ask(vpeer[1].get(), "remove");
  EXPECT_EQ(Check(listWatcher.get()), Report({Removed(vstrEntry[1])}));

  uint32_t u32Killed = 0;
  for (const auto& [u32, i] : mapSlot) u32Killed = i == 2 ? u32 : u32Killed;
  ASSERT_EQ(::kill(vpeer[2]->pid, SIGKILL), 0);
  // Once the process is gone its locks are gone too, while its text is still in the file. The
  // watcher's next check reports the removal and clears the three slots.
  vpeer[2]->Reap();
  EXPECT_NE(SlotData(ReadFile(m_strPath), u32Killed, 1)[0], '\0');
  EXPECT_EQ(Check(listWatcher.get()), Report({Removed(vstrEntry[2])}));
  EXPECT_EQ(SlotData(ReadFile(m_strPath), u32Killed, 3), std::string(3 * kSlot, '\0'));

  // The swept slots are free for the next entry.
  const std::string strAgain = Entry("m9", "\\\\.\\Usbscan9", 8000);
  const uint32_t u32Again = Ask(vpeer[1].get(), "add " + strAgain);
  // The 8000 bytes need two slots, so the three that were cleared have room. The entry may start
  // lower if free slots come earlier in the file.
  EXPECT_LE(u32Again, u32Killed);
  EXPECT_EQ(Check(listWatcher.get()), Report({Added(strAgain)}));
  for (auto& ppeer : vpeer) {
    if (ppeer->pid > 0 && !ppeer->Exited(nullptr)) {
      EXPECT_EQ(ppeer->End(), 0);
    }
  }
  // The first entry is reported with the events it last carried. The peers' slots depend on how
  // they raced, so the blocks are looked up one by one instead of compared in order.
  std::vector<std::string> vstrGone = {Removed(WithEvents(vstrEntry[0], strEvents)), Removed(vstrEntry[3]),
                                       Removed(strAgain)};
  const std::string strGone = Check(listWatcher.get());
  for (const std::string& str : vstrGone) EXPECT_NE(strGone.find(str), std::string::npos) << str.substr(0, 60);
}

// Byte locks belong to the open file: another object of the same process
// tests the lock without taking it away, so a third process still sees the
// entry held.
TEST_F(PnpList, TestingALockLeavesItHeld) {
  const std::string strEntry = Entry("m1", "\\\\.\\Usbscan1");
  List listOwner = MakeList();
  ASSERT_EQ(listOwner->Add(strEntry.c_str(), nullptr, false), OS_STS_SUCCESS);
  List listSame = MakeList();
  for (int i = 0; i < 3; i++) EXPECT_EQ(Check(listSame.get()), i == 0 ? Report({Added(strEntry)}) : "");
  // An object doesn't leave out its own entry: the owner's first check reports it as added too.
  EXPECT_EQ(Check(listOwner.get()), Report({Added(strEntry)}));
  EXPECT_TRUE(LockedByOther(m_strPath, kRegion));
  auto ppeer = StartPeer();
  ASSERT_TRUE(ppeer->WriteLine("read"));
  EXPECT_EQ(ppeer->ReadLine(), "<pnpchange>\\n" + Added(strEntry) + "</pnpchange>");
  listOwner.reset();
  ASSERT_TRUE(ppeer->WriteLine("read"));
  EXPECT_EQ(ppeer->ReadLine(), "<pnpchange>\\n" + Removed(strEntry) + "</pnpchange>");
  EXPECT_EQ(ppeer->End(), 0);
}

// Past 585 slots a count of size / 4097 is one too many and growth by it
// cuts the last slot; the file grows by whole regions here.
TEST_F(PnpList, FileGrowsPastSixHundredSlots) {
  List listWatcher = MakeList();
  std::vector<List> vlist;
  std::vector<std::string> vstrEntry;
  constexpr uint32_t kSlotsEach = 60;
  for (int i = 0; i < 11; i++) {
    SCOPED_TRACE(i);
    // Seven bytes short of 60 full slots, or 245753 bytes. Eleven such entries and the header make
    // 661 slots, past the point where a wrong region size would show.
    vstrEntry.push_back(Entry("m" + std::to_string(i), "\\\\.\\Usbscan" + std::to_string(i), kSlotsEach * kSlot - 7));
    vlist.push_back(MakeList());
    uint32_t u32First = 0;
    ASSERT_EQ(vlist.back()->Add(vstrEntry.back().c_str(), &u32First, false), OS_STS_SUCCESS);
    EXPECT_EQ(u32First, 1 + i * kSlotsEach);
    const uint32_t u32Count = 1 + (i + 1) * kSlotsEach;
    const std::string strFile = ReadFile(m_strPath);
    EXPECT_EQ(strFile.size(), size_t(u32Count) * kRegion);
    // The earlier entries are read again after each growth, so damage to a slot that was already
    // written would be seen.
    for (int j = 0; j <= i; j++) {
      EXPECT_TRUE(SlotData(strFile, 1 + j * kSlotsEach, kSlotsEach).substr(0, vstrEntry[j].size()) == vstrEntry[j])
          << j;
    }
    // Texts of megabytes: compared, not printed.
    EXPECT_TRUE(Check(listWatcher.get()) == Report({Added(vstrEntry.back())}));
    EXPECT_EQ(listWatcher->SlotCount(), u32Count);
  }
  EXPECT_GT(listWatcher->SlotCount(), 600u);
  vlist[3].reset();
  EXPECT_TRUE(Check(listWatcher.get()) == Report({Removed(vstrEntry[3])}));
  const std::string strSmall = Entry("m99", "\\\\.\\Usbscan99");
  // Adding through an object that already holds an entry replaces it. Entry 3 left slots 181 to
  // 240 free, so the small one lands at 181, and the report names the old entry as removed before
  // the new one as added.
  ASSERT_EQ(vlist[4]->Add(strSmall.c_str(), nullptr, false), OS_STS_SUCCESS);
  EXPECT_EQ(vlist[4]->OwnFirstSlot(), 1 + 3 * kSlotsEach);
  EXPECT_TRUE(Check(listWatcher.get()) == Report({Removed(vstrEntry[4]), Added(strSmall)}));
}

// A report that does not fit is a failure, and the changes wait for the
// next call.
TEST_F(PnpList, ReportTooLargeForItsBufferFails) {
  List listWatcher = MakeList();
  List listOwner = MakeList();
  const std::string strEntry = Entry("m1", "\\\\.\\Usbscan1", 300);
  ASSERT_EQ(listOwner->Add(strEntry.c_str(), nullptr, false), OS_STS_SUCCESS);
  const std::string strReport = Report({Added(strEntry)});
  // The report is 340 characters: 300 for the entry, 16 for the pnp tag and 24 for the frame. A
  // buffer of 340 has no room for the terminator and fails like one of 100, with an empty string
  // left in it; 341 is enough.
  for (size_t size : {size_t(100), strReport.size()}) {
    std::vector<char> vch(size, 'x');
    EXPECT_EQ(listWatcher->CheckForUpdate(vch.data(), vch.size(), true, true), OS_STS_FAIL) << size;
    EXPECT_EQ(vch[0], '\0');
  }
  EXPECT_EQ(Check(listWatcher.get(), true, strReport.size() + 1), strReport);
  EXPECT_EQ(Check(listWatcher.get()), "");
}

// Events are written into the entry's own slots, around their lock areas;
// a tail that does not fit is refused and the next entry stays whole.
TEST_F(PnpList, EventsStayWithinTheEntrysSlots) {
  const std::string strFirst = Entry("m1", "\\\\.\\Usbscan1", 4000);
  const std::string strSecond = Entry("m2", "\\\\.\\Usbscan2");
  const std::string strWide = Entry("m3", "\\\\.\\Usbscan3", 5000);
  List listFirst = MakeList();
  List listSecond = MakeList();
  List listWide = MakeList();
  ASSERT_EQ(listFirst->Add(strFirst.c_str(), nullptr, false), OS_STS_SUCCESS);
  ASSERT_EQ(listSecond->Add(strSecond.c_str(), nullptr, false), OS_STS_SUCCESS);
  ASSERT_EQ(listWide->Add(strWide.c_str(), nullptr, false), OS_STS_SUCCESS);
  ASSERT_EQ(listWide->OwnFirstSlot(), 3u);
  List listWatcher = MakeList();
  Check(listWatcher.get());
  const std::string strBefore = ReadFile(m_strPath);

  // The text is 217 bytes long, but an entry of 4000 leaves only 96 in its slot. The refusal must
  // come before anything is written, since the file is compared whole afterwards.
  const std::string strLong = "<events>" + std::string(200, 'e') + "</events>";
  EXPECT_EQ(listFirst->SetSlotEvents(1, 0, strLong.c_str()), OS_STS_FAIL);
  EXPECT_EQ(ReadFile(m_strPath), strBefore);
  EXPECT_EQ(Check(listWatcher.get()), "");

  const std::string strShort = "<events>ok</events>";
  EXPECT_EQ(listFirst->SetSlotEvents(1, 0, strShort.c_str()), OS_STS_SUCCESS);
  // Across the slot boundary of a two-slot entry.
  const std::string strWideEvents = "<events>" + std::string(3000, 'w') + "</events>";
  EXPECT_EQ(listWide->SetSlotEvents(3, 0, strWideEvents.c_str()), OS_STS_SUCCESS);
  const std::string strFile = ReadFile(m_strPath);
  EXPECT_EQ(strFile.substr(size_t(2) * kRegion, kRegion), strBefore.substr(size_t(2) * kRegion, kRegion));
  EXPECT_EQ(strFile.substr(size_t(4) * kRegion, 8), std::string(8, '\0'));
  const std::string strWideNew = WithEvents(strWide, strWideEvents);
  // One byte more than the text is compared, to check that the longer entry is terminated.
  EXPECT_EQ(SlotData(strFile, 3, 2).substr(0, strWideNew.size() + 1), strWideNew + '\0');
  EXPECT_EQ(Check(listWatcher.get()), Report({EventsBlock(WithEvents(strFirst, strShort)), EventsBlock(strWideNew)}));
  // Slot 0 is the header and can't take events.
  EXPECT_EQ(listFirst->SetSlotEvents(0, 0, strShort.c_str()), OS_STS_FAIL);
  EXPECT_TRUE(m_log.Has("Trying to update slot 0..."));
}

TEST_F(PnpList, GetSlotMatchesVendorProductAndSerial) {
  const auto Usb = [](const char* a_szVid, const char* a_szPid, const char* a_szSerial) {
    return std::string("<vid>") + a_szVid + "</vid><pid>" + a_szPid + "</pid><serialnumber>" + a_szSerial +
           "</serialnumber>";
  };
  std::vector<List> vlist;
  // The first three entries each differ from the fourth in one field: product, vendor or serial
  // number. Finding slot 4 thus needs all three to be compared.
  const std::vector<std::string> vstrEntry = {
      Entry("m1", "d1", 0, Usb("0x040a", "0x1111", "A")),
      Entry("m2", "d2", 0, Usb("0x0999", "0x6001", "A")),
      Entry("m3", "d3", 0, Usb("0x040a", "0x6001", "B")),
      Entry("m4", "d4", 0, Usb("0x040a", "0x6001", "A")),
  };
  for (const std::string& str : vstrEntry) {
    vlist.push_back(MakeList());
    ASSERT_EQ(vlist.back()->Add(str.c_str(), nullptr, false), OS_STS_SUCCESS);
  }
  // Numbers are compared by value, so 40a, 0x040A and 0x040a are the same vendor. An empty serial
  // number matches nothing here, unlike in Find. The answer 0 means no match, as that slot is the
  // header's.
  const struct {
    std::string strDevice;
    uint32_t u32Slot;
  } kacase[] = {
      {"<device>" + Usb("40a", "6001", "A") + "</device>", 4},
      {"<device>" + Usb("0x040A", "0x6001", "B") + "</device>", 3},
      {"<device>" + Usb("0x040a", "0x2222", "Z") + "</device>", 0},
      {"<device>" + Usb("0x040a", "0x1111", "") + "</device>", 0},
      {"", 0},
  };
  for (const auto& c : kacase) EXPECT_EQ(vlist[0]->GetSlot(c.strDevice.c_str()), c.u32Slot) << c.strDevice;
}

TEST_F(PnpList, FindAndResourceQuestions) {
  const std::string strUsb = Entry("m1", "\\\\.\\Usbscan1", 0,
                                   "<usb></usb><adapterindex>0</adapterindex><vid>0x040a</vid><pid>0x6001</pid>"
                                   "<serialnumber>SN1</serialnumber><tls>try</tls>");
  const std::string strFlatbed = Entry("m2", "\\\\.\\Usbscan2", 0,
                                       "<devicetype>flatbed</devicetype><resourcedevicefilename>\\\\.\\Usbscan1"
                                       "</resourcedevicefilename>");
  List listUsb = MakeList();
  List listFlatbed = MakeList();
  ASSERT_EQ(listUsb->Add(strUsb.c_str(), nullptr, false), OS_STS_SUCCESS);

  OsUsbFind osusbfind = {};
  osusbfind.eosusbwire = OS_USBWIRE_USB;
  osusbfind.lVid = 0x1040a;  // only the low 16 bits count
  osusbfind.lPid = 0x6001;
  // The entry has adapter index 0 and is still found, so the index plays no part in a USB search.
  osusbfind.lAdapterIndex = 3;
  std::strcpy(osusbfind.szSerialNumber, "SN1");
  auto pinfo = std::make_unique<OsUsbInfo>();
  EXPECT_EQ(listFlatbed->Find(pinfo.get(), &osusbfind, false), OS_STS_SUCCESS);
  EXPECT_EQ(pinfo->lState, 2);
  EXPECT_EQ(pinfo->osusbfind.eosusbconnection, OS_USBCONNECTION_ONLINE);
  const struct {
    uint32_t u32Wire;
    uint32_t u32Pid;
    const char* szSerial;
    EOSSTS eossts;
  } kacase[] = {
      {OS_USBWIRE_USB, 0x6001, "", OS_STS_SUCCESS},           {OS_USBWIRE_USB, 0x6001, "SN2", OS_STS_FILE_NOTFOUND},
      {OS_USBWIRE_USB, 0x6002, "SN1", OS_STS_FILE_NOTFOUND},  {OS_USBWIRE_ETHER, 0x6001, "SN1", OS_STS_FILE_NOTFOUND},
      {OS_USBWIRE_1394, 0x6001, "SN1", OS_STS_FILE_NOTFOUND},
  };
  for (const auto& c : kacase) {
    OsUsbFind o = osusbfind;
    o.eosusbwire = static_cast<EOSUSBWIRE>(c.u32Wire);
    o.lPid = c.u32Pid;
    std::strcpy(o.szSerialNumber, c.szSerial);
    EXPECT_EQ(listFlatbed->Find(nullptr, &o, false), c.eossts) << c.u32Wire << " " << c.szSerial;
  }
  // Without search data the call fills in the entry from its text, here turning the tls value
  // "try" into 3.
  ASSERT_EQ(listUsb->Find(pinfo.get(), nullptr, true), OS_STS_SUCCESS);
  EXPECT_STREQ(pinfo->osusbfind.szDevicefilename, "\\\\.\\Usbscan1");
  EXPECT_EQ(pinfo->osusbfind.lVid, 0x040au);
  EXPECT_STREQ(pinfo->osusbfind.szSerialNumber, "SN1");
  EXPECT_EQ(pinfo->osusbfind.lTls, 3);

  EXPECT_EQ(listFlatbed->IsResourceAvailable("\\\\.\\Usbscan1"), OS_STS_SUCCESS);
  EXPECT_EQ(listFlatbed->IsResourceAvailable("\\\\.\\Usbscan7"), OS_STS_FILE_NOTFOUND);
  EXPECT_EQ(listFlatbed->IsResourceAvailable(""), OS_STS_FILE_NOTFOUND);
  // Until now the scanner was listed and unclaimed. This entry names it as its resource, which
  // turns the answer from success to busy; a name that isn't listed is reported as not found.
  ASSERT_EQ(listFlatbed->Add(strFlatbed.c_str(), nullptr, false), OS_STS_SUCCESS);
  EXPECT_EQ(listUsb->IsResourceAvailable("\\\\.\\Usbscan1"), OS_STS_BUSY);
}

// Without the all-entries flag only flatbed entries are reported, as
// resources; the same identity twice is one device.
TEST_F(PnpList, FlatbedReportsAndSharedIdentities) {
  List listWatcher = MakeList();
  EXPECT_EQ(Check(listWatcher.get(), false), "");
  const std::string strPlain = Entry("m1", "\\\\.\\Usbscan1");
  const std::string strFlatbed = Entry("fb", "\\\\.\\Usbscan2", 0, "<devicetype>flatbed</devicetype>");
  List listPlain = MakeList();
  ASSERT_EQ(listPlain->Add(strPlain.c_str(), nullptr, false), OS_STS_SUCCESS);
  EXPECT_EQ(Check(listWatcher.get(), false), "");
  List listFlatbed = MakeList();
  ASSERT_EQ(listFlatbed->Add(strFlatbed.c_str(), nullptr, false), OS_STS_SUCCESS);
  // The body without its device tags, 8 characters in front and 9 behind, is wrapped in a resource
  // tag.
  const std::string strResource =
      "<device><pnp>added</pnp><resource>" + strFlatbed.substr(8, strFlatbed.size() - 17) + "</resource></device>";
  EXPECT_EQ(Check(listWatcher.get(), false), Report({strResource}));

  List listTwin = MakeList();
  ASSERT_EQ(listTwin->Add(strPlain.c_str(), nullptr, false), OS_STS_SUCCESS);
  List listAll = MakeList();
  // The twin sits in a slot of its own but adds no second block. The device counts as present
  // until the last entry with its identity is gone, so only the second reset below is reported.
  EXPECT_EQ(Check(listAll.get()), Report({Added(strPlain), Added(strFlatbed)}));
  listPlain.reset();
  EXPECT_EQ(Check(listAll.get()), "");
  listTwin.reset();
  EXPECT_EQ(Check(listAll.get()), Report({Removed(strPlain)}));
}

// The callback gets no pointer to the test, so the count is global. It is atomic because the test
// reads it while the monitor may be calling.
std::atomic<int> s_iMonitorCalls{0};
EOSSTS CountCall(COsFile*) {
  s_iMonitorCalls++;
  return OS_STS_SUCCESS;
}

TEST_F(PnpList, MonitorCallsBackOnChange) {
  List listWatcher = MakeList();
  s_iMonitorCalls = 0;
  ASSERT_EQ(listWatcher->MonitorStart(&CountCall, nullptr), OS_STS_SUCCESS);
  EXPECT_EQ(listWatcher->MonitorStart(&CountCall, nullptr), OS_STS_FAIL);
  // Starting accounts for one call by itself, and the refused second start adds none. The change
  // below must therefore bring the count to at least 2.
  EXPECT_EQ(s_iMonitorCalls.load(), 1);
  List listOwner = MakeList();
  ASSERT_EQ(listOwner->Add(Entry("m1", "d1").c_str(), nullptr, false), OS_STS_SUCCESS);
  // Polls for up to 5 seconds and goes on as soon as the call arrives. More than one call for a
  // single Add is accepted.
  for (int i = 0; i < 100 && s_iMonitorCalls.load() < 2; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_GE(s_iMonitorCalls.load(), 2);
  listWatcher->MonitorStop();
}

}  // namespace

namespace {

// The file's write time moves in coarse steps: a change right after a report
// can carry the time that report saw, and is still reported.
TEST_F(PnpList, ChangeInTheSameTimeStepIsReported) {
  List listWatcher = MakeList();
  std::vector<List> vlist;
  for (int i = 0; i < 20; i++) {
    SCOPED_TRACE(i);
    const std::string strEntry =
        Entry("fb" + std::to_string(i), "\\\\.\\Usbscan" + std::to_string(i), 0, "<devicetype>flatbed</devicetype>");
    vlist.push_back(MakeList());
    ASSERT_EQ(vlist.back()->Add(strEntry.c_str(), nullptr, false), OS_STS_SUCCESS);
    // No pause separates the Add from this check or from the next round, so a watcher that relied
    // on the write time alone could miss an entry.
    const std::string strReport = Check(listWatcher.get(), false);
    // The model is looked up with its tags, so that fb1 isn't found inside fb10.
    EXPECT_NE(strReport.find("<model>fb" + std::to_string(i) + "</model>"), std::string::npos) << strReport;
  }
}

}  // namespace
