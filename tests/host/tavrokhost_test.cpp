// The host end to end: this test is the parent. It listens on loopback,
// starts the real host program with a real driver library, sends tasks and
// reads the replies, and checks how the host ends.
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include "host_link.h"
#include "loopback.h"
#include "os_coscfg.h"
#include "os_cosglobals.h"
#include "test_files.h"
#include "test_log.h"
#include "test_process.h"

extern char** environ;

namespace {

const char kFail[] =
    "<task bytes='00000000000000000155' id='00000000000000000000' reply='00000000000000000000'>\n"
    "\t<reportstatus>\n\t\t<status>fail</status>\n\t</reportstatus>\n</task>";

std::string Task(const std::string& a_body, long long a_llId = 7) {
  char head[128];
  snprintf(head, sizeof(head), "<task bytes='%020d' id='%020lld' reply='00000000000000000000'>\n", 0, a_llId);
  std::string t = std::string(head) + a_body + "</task>\n";
  char bytes[32];
  snprintf(bytes, sizeof(bytes), "%020zu", t.size());
  t.replace(13, 20, bytes);
  return t;
}

pid_t Spawn(const std::vector<std::string>& a_args, const std::vector<std::string>& a_env) {
  std::vector<std::string> args = a_args;
  std::vector<char*> av;
  for (auto& a : args) av.push_back(a.data());
  av.push_back(nullptr);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  for (const auto& kv : a_env) env.push_back(kv);
  std::vector<char*> ev;
  for (auto& e : env) ev.push_back(e.data());
  ev.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0].c_str(), nullptr, nullptr, av.data(), ev.data()) != 0) return -1;
  return pid;
}

// Hosts end within 20 s.
int WaitExit(pid_t a_pid, int a_iTimeoutMs = 20000) { return ostest::WaitExit(a_pid, a_iTimeoutMs); }

// The parent's side of one host run, over TCP or shared memory.
class HostRun {
 public:
  explicit HostRun(HostLink::Transport a_transport, const std::string& a_entry = "HostDriverEntry",
                   const std::string& a_dll = HOST_DRIVER_PATH)
      : m_dll(a_dll), m_entry(a_entry), m_link(a_transport) {
    m_journal = m_dir.File("journal.txt");
    if (a_transport == HostLink::kSharedMemory) {
      // The rings lie in the parent's log folder.
      m_poscfgSaved = g_poscfg;
      m_poscfg = new COsCfg("hosttest", OS_CFGENTITY_APPUTILITY, nullptr, nullptr, false, "");
      m_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_LOGDIRECTORY, m_logdir.c_str());
    }
    EXPECT_TRUE(m_link.Listen());
  }
  ~HostRun() {
    m_link.Close();
    m_link.Withdraw();
    if (m_pid > 0 && !m_bWaited) WaitExit(m_pid, 1);
    if (m_poscfg) {
      delete m_poscfg;
      g_poscfg = m_poscfgSaved;
    }
  }

  // Starts the host; extra items are appended to its command line.
  void Start(std::vector<std::string> a_extra = {}, pid_t a_watched = getpid(), bool a_bAccept = true) {
    std::vector<std::string> env = {"HOST_DRIVER_JOURNAL=" + m_journal, "QXR_LOGDIR=" + m_dir.Path(),
                                    "QXR_SHGETFOLDERPATH=" + m_dir.Path()};
    if (m_bLogging) env.emplace_back("QXR_DEBUG=1");
    m_pid = m_link.SpawnHost(TAVROKHOST_PATH, m_dll, m_entry, a_watched, a_extra, env);
    ASSERT_GT(m_pid, 0);
    if (a_bAccept) {
      ASSERT_TRUE(m_link.Accept(20000)) << "the host did not connect";
    }
  }
  // Takes the parent's end away: the host finds nobody to connect to.
  void CloseListener() { m_link.Withdraw(); }
  bool Send(const std::string& a_str) { return m_link.Send(a_str); }
  // The next reply: "<>", or an envelope up to "</task>" (and a line feed
  // right after it, which echoed tasks carry). Empty when none came.
  std::string Reply(int a_iTimeoutMs = 20000) {
    for (;;) {
      if (m_in.size() >= 2 && m_in.compare(0, 2, "<>") == 0) {
        m_in.erase(0, 2);
        return "<>";
      }
      const size_t end = m_in.find("</task>");
      if (end != std::string::npos && m_in.size() > end + 7) {
        size_t cut = end + 7;
        if (m_in[cut] == '\n') ++cut;
        std::string r = m_in.substr(0, cut);
        m_in.erase(0, cut);
        return r;
      }
      // A reply that ends at its end tag is whole once nothing follows soon.
      if (!m_link.Receive(&m_in, end != std::string::npos ? 100 : a_iTimeoutMs)) break;
    }
    // A reply that ends exactly at "</task>" with nothing after it.
    const size_t end = m_in.find("</task>");
    if (end != std::string::npos) {
      std::string r = m_in.substr(0, end + 7);
      m_in.erase(0, end + 7);
      return r;
    }
    return {};
  }
  std::string Ask(const std::string& a_task) { return Send(a_task) ? Reply() : std::string(); }
  void CloseConnection() { m_link.Close(); }
  int Exit(int a_iTimeoutMs = 20000) {
    m_bWaited = true;
    return WaitExit(m_pid, a_iTimeoutMs);
  }
  std::vector<std::string> Journal() const {
    std::vector<std::string> lines;
    FILE* f = fopen(m_journal.c_str(), "r");
    if (!f) return lines;
    char line[256];
    while (fgets(line, sizeof(line), f)) {
      std::string s(line);
      while (!s.empty() && s.back() == '\n') s.pop_back();
      lines.push_back(s);
    }
    fclose(f);
    return lines;
  }
  int JournalCount(const std::string& a_name) const {
    const auto j = Journal();
    return static_cast<int>(std::count(j.begin(), j.end(), a_name));
  }
  void EnableLog() { m_bLogging = true; }
  const std::string& Address() const { return m_link.Address(); }
  pid_t Pid() const { return m_pid; }
  // The host's log, wherever under the test folder it was written.
  std::string Log() const {
    std::string path;
    ostest::RunProgram({"find", m_dir.Path(), "-name", "tavrokhost.log"}, &path);
    path.erase(std::min(path.find('\n'), path.size()));
    return path.empty() ? std::string() : ostest::ReadFile(path);
  }

 private:
  ostest::TempDir m_dir;
  ostest::TestMem m_mem;
  std::string m_logdir = m_dir.File("parentlog");
  std::string m_dll, m_entry, m_journal, m_in;
  COsCfg* m_poscfg = nullptr;
  COsCfg* m_poscfgSaved = nullptr;
  HostLink m_link;
  pid_t m_pid = -1;
  bool m_bWaited = false;
  bool m_bLogging = false;
};

int Occurrences(const std::string& a_text, const std::string& a_what) {
  int n = 0;
  for (size_t at = a_text.find(a_what); at != std::string::npos; at = a_text.find(a_what, at + 1)) ++n;
  return n;
}

long long Attr(const std::string& a_task, const char* a_szName) {
  std::smatch m;
  if (!std::regex_search(a_task, m, std::regex(std::string(a_szName) + "='([0-9]+)'"))) return -1;
  return std::stoll(m[1]);
}

std::vector<unsigned long long> FreeMemory(const std::string& a_reply) {
  std::vector<unsigned long long> sizes;
  const std::regex re("<freememory>([0-9]+)</freememory>");
  for (std::sregex_iterator it(a_reply.begin(), a_reply.end(), re), end; it != end; ++it)
    sizes.push_back(std::stoull((*it)[1]));
  return sizes;
}

std::string TransportName(HostLink::Transport a_transport) {
  return a_transport == HostLink::kTcp ? "Tcp" : "SharedMemory";
}

const auto kTransports = ::testing::Values(HostLink::kTcp, HostLink::kSharedMemory);

// The tests that run over each transport.
class HostOver : public ::testing::TestWithParam<HostLink::Transport> {};

const std::string kOpen = "\t<interfaceopen></interfaceopen>\n";
const std::string kClose = "\t<interfaceclose></interfaceclose>\n";
const std::string kPassthrough = "\t<passthroughtavrok>\n\t\t<getfreememory></getfreememory>\n\t</passthroughtavrok>\n";

// ---- setting up fails: exit 30 ----

struct SetupCase {
  const char* name;
  const char* dll;
  const char* entry;
  bool refusedPort;
};

class HostSetupFails : public ::testing::TestWithParam<std::tuple<SetupCase, HostLink::Transport>> {};

TEST_P(HostSetupFails, ExitsWith30) {
  const SetupCase& c = std::get<0>(GetParam());
  HostRun run(std::get<1>(GetParam()), c.entry, c.dll);
  if (c.refusedPort) run.CloseListener();
  run.Start({}, getpid(), false);
  EXPECT_EQ(30, run.Exit());
  EXPECT_TRUE(run.Journal().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Host, HostSetupFails,
    ::testing::Combine(::testing::Values(SetupCase{"MissingLibrary", "/nonexistent/driver.so", "HostDriverEntry",
                                                   false},
                                         SetupCase{"MissingEntryPoint", HOST_DRIVER_PATH, "NoSuchEntry", false},
                                         SetupCase{"EmptyLibraryPath", "", "HostDriverEntry", false},
                                         SetupCase{"RefusedPort", HOST_DRIVER_PATH, "HostDriverEntry", true}),
                       kTransports),
    [](const auto& i) { return std::string(std::get<0>(i.param).name) + TransportName(std::get<1>(i.param)); });

TEST(HostCommandLine, NoArgumentsExitsWith30) {
  ostest::TempDir dir;
  const pid_t pid = Spawn({TAVROKHOST_PATH}, {"QXR_LOGDIR=" + dir.Path(), "QXR_SHGETFOLDERPATH=" + dir.Path()});
  ASSERT_GT(pid, 0);
  EXPECT_EQ(30, WaitExit(pid));
}

// ---- the relay ----

TEST_P(HostOver, RelaysTasksAndRepliesUntilInterfaceClose) {
  HostRun run(GetParam());
  run.Start();
  const std::string task = Task("\t<getstatus></getstatus>\n");
  EXPECT_EQ(task, run.Ask(task));
  const std::string closeReply = run.Ask(Task(kClose));
  EXPECT_NE(std::string::npos, closeReply.find("<status>success</status>"));
  EXPECT_EQ(0, run.Exit());
  EXPECT_EQ(1, run.JournalCount("interfaceclose")) << "no extra close task after interface close";
}

TEST_P(HostOver, ATaskSplitOverThreeWritesReachesTheDriverOnce) {
  HostRun run(GetParam());
  run.Start();
  const std::string task = Task("\t<split>\n\t\t<a>1</a>\n\t</split>\n");
  const size_t third = task.size() / 3;
  ASSERT_TRUE(run.Send(task.substr(0, third)));
  usleep(50000);
  ASSERT_TRUE(run.Send(task.substr(third, third)));
  usleep(50000);
  ASSERT_TRUE(run.Send(task.substr(2 * third)));
  EXPECT_EQ(task, run.Reply());
  EXPECT_EQ(1, run.JournalCount("split"));
}

TEST_P(HostOver, TwoTasksInOneWriteGetTwoReplies) {
  HostRun run(GetParam());
  run.Start();
  const std::string a = Task("\t<first></first>\n", 1), b = Task("\t<second></second>\n", 2);
  ASSERT_TRUE(run.Send(a + b));
  EXPECT_EQ(a, run.Reply());
  EXPECT_EQ(b, run.Reply());
  EXPECT_EQ(1, run.JournalCount("first"));
  EXPECT_EQ(1, run.JournalCount("second"));
}

// A task that holds a NUL byte, which the driver would read as a text cut
// there, is answered by the host with the fail status task and never
// reaches the driver; the task sent right behind it in the same write is
// answered whole and in step.
struct NulCase {
  const char* name;
  std::string task;
};

void PrintTo(const NulCase& a_case, std::ostream* a_pos) { *a_pos << a_case.name; }

std::string WithNulAfterEndTag(std::string a_task) {
  a_task.back() = '\0';
  return a_task;
}

const std::string kNul(1, '\0');

class HostNulTask : public ::testing::TestWithParam<std::tuple<NulCase, HostLink::Transport>> {};

TEST_P(HostNulTask, IsAnsweredWithTheFailTaskAndTheNextTaskInStep) {
  HostRun run(std::get<1>(GetParam()));
  run.Start();
  const std::string good = Task("\t<good>after</good>\n", 2);
  ASSERT_TRUE(run.Send(std::get<0>(GetParam()).task + good));
  EXPECT_EQ(kFail, run.Reply(5000));
  EXPECT_EQ(good, run.Reply(5000));
  EXPECT_EQ(std::vector<std::string>{"good"}, run.Journal()) << "the driver got only the good task";
  // Nothing the refused task named took effect: the relay still runs.
  EXPECT_EQ(good, run.Ask(good));
}

// A NUL where the line feed after the end tag goes is the terminator of a
// task sent as a whole text: the task is the driver's, and what follows the
// NUL is the next task.
TEST_P(HostOver, ANulInPlaceOfTheLineFeedEndsTheTask) {
  HostRun run(GetParam());
  run.Start();
  const std::string first = Task("\t<first>ab</first>\n", 1), good = Task("\t<good>after</good>\n", 2);
  ASSERT_TRUE(run.Send(WithNulAfterEndTag(first) + good));
  EXPECT_EQ(first.substr(0, first.size() - 1), run.Reply(5000));
  EXPECT_EQ(good, run.Reply(5000));
  EXPECT_EQ((std::vector<std::string>{"first", "good"}), run.Journal());
}

// A NUL in the task behind a good one, sent in the same write, is found
// though the search for the first task's end stopped before it.
TEST_P(HostOver, ANulInTheTaskBehindAGoodOneIsRefusedToo) {
  HostRun run(GetParam());
  run.Start();
  const std::string first = Task("\t<first>ab</first>\n", 1), good = Task("\t<good>after</good>\n", 3);
  ASSERT_TRUE(run.Send(first + Task("\t<nulmid>ab" + kNul + "cd</nulmid>\n", 2) + good));
  EXPECT_EQ(first, run.Reply(5000));
  EXPECT_EQ(kFail, run.Reply(5000));
  EXPECT_EQ(good, run.Reply(5000));
  EXPECT_EQ((std::vector<std::string>{"first", "good"}), run.Journal());
}

INSTANTIATE_TEST_SUITE_P(
    Host, HostNulTask,
    ::testing::Combine(::testing::Values(
                           NulCase{"InItsMiddle", Task("\t<nulmid>ab" + kNul + "cd</nulmid>\n", 1)},
                           NulCase{"BeforeItsEndTag", Task("\t<nulend>abcd</nulend>\n" + kNul, 1)},
                           NulCase{"InATagName", Task("\t<nul" + kNul + "tag>abcd</nultag>\n", 1)},
                           NulCase{"InAPassthroughTask", Task("\t<passthroughtavrok>\n\t\t<getfree" + kNul +
                                                                  "memory></getfreememory>\n\t</passthroughtavrok>\n",
                                                              1)},
                           NulCase{"InAnInterfaceClose", Task("\t<interfaceclose>" + kNul + "</interfaceclose>\n", 1)}),
                       kTransports),
    [](const auto& i) { return std::string(std::get<0>(i.param).name) + TransportName(std::get<1>(i.param)); });

TEST_P(HostOver, NullAndEmptyRepliesBecomeAngleBrackets) {
  HostRun run(GetParam());
  run.Start();
  EXPECT_EQ("<>", run.Ask(Task("\t<x>@null</x>\n")));
  EXPECT_EQ("<>", run.Ask(Task("\t<x>@empty</x>\n")));
}

class HostDriverCrash : public ::testing::TestWithParam<std::tuple<const char*, HostLink::Transport>> {};

TEST_P(HostDriverCrash, AnswersTheFailTaskAndServesTheNextTask) {
  const std::string marker = std::get<0>(GetParam());
  HostRun run(std::get<1>(GetParam()));
  run.Start();
  EXPECT_EQ(kFail, run.Ask(Task("\t<crash>" + marker + "</crash>\n")));
  const std::string next = Task("\t<after></after>\n");
  EXPECT_EQ(next, run.Ask(next));
  // And a second crash of the same kind is caught as well.
  EXPECT_EQ(kFail, run.Ask(Task("\t<crash>" + marker + "</crash>\n")));
  EXPECT_EQ(next, run.Ask(next));
}

INSTANTIATE_TEST_SUITE_P(
    Host, HostDriverCrash,
    ::testing::Combine(::testing::Values("@segv", "@bus", "@fpe", "@ill", "@throw", "@abort", "@badreply"),
                       kTransports),
    [](const auto& i) { return std::string(std::get<0>(i.param) + 1) + TransportName(std::get<1>(i.param)); });

// An entry point that answers a small integer, not a text: every reply is
// a pointer the host cannot read, and every task a crash of the driver.
TEST_P(HostOver, AnEntryPointAnsweringANumberIsACrashOfTheDriver) {
  HostRun run(GetParam(), "strlen");
  run.EnableLog();
  run.Start();
  EXPECT_EQ(kFail, run.Ask(Task("\t<first></first>\n")));
  EXPECT_EQ(kFail, run.Ask(Task("\t<second></second>\n")));
  run.CloseConnection();
  EXPECT_EQ(0, run.Exit());
  EXPECT_EQ(2, Occurrences(run.Log(), std::string(HOST_DRIVER_PATH) + " crashed..."));
}

// ---- the passthrough task ----

TEST_P(HostOver, PassthroughIsAnsweredByTheHostWithItsFreeMemory) {
  HostRun run(GetParam());
  run.Start();
  const std::string reply = run.Ask(Task(kPassthrough, 42));
  EXPECT_EQ(static_cast<long long>(reply.size()), Attr(reply, "bytes"));
  EXPECT_EQ(42, Attr(reply, "id"));
  EXPECT_EQ(42, Attr(reply, "reply"));
  EXPECT_NE(std::string::npos, reply.find("<status>success</status>"));
  const auto sizes = FreeMemory(reply);
  ASSERT_EQ(16u, sizes.size());
  EXPECT_TRUE(std::is_sorted(sizes.rbegin(), sizes.rend())) << "largest first";
  EXPECT_GT(sizes[0], 0u);
  EXPECT_EQ(0, run.JournalCount("passthroughtavrok")) << "a passthrough task never reaches the driver";
}

TEST_P(HostOver, PassthroughWithoutGetfreememoryOrIdHasAnEmptyList) {
  HostRun run(GetParam());
  run.Start();
  std::string task =
      "<task bytes='00000000000000000000' reply='00000000000000000000'>\n"
      "\t<passthroughtavrok></passthroughtavrok>\n</task>\n";
  char bytes[32];
  snprintf(bytes, sizeof(bytes), "%020zu", task.size());
  task.replace(13, 20, bytes);
  const std::string reply = run.Ask(task);
  EXPECT_EQ(static_cast<long long>(reply.size()), Attr(reply, "bytes"));
  EXPECT_EQ(0, Attr(reply, "id"));
  EXPECT_EQ(0, Attr(reply, "reply"));
  EXPECT_NE(std::string::npos, reply.find("<reportfreememory>\n\t</reportfreememory>"));
  EXPECT_TRUE(FreeMemory(reply).empty());
}

TEST_P(HostOver, PassthroughBeyondTheFirst128BytesGoesToTheDriver) {
  HostRun run(GetParam());
  run.Start();
  const std::string task = Task("\t<pad>" + std::string(80, 'p') + "</pad>\n" + kPassthrough);
  ASSERT_GT(task.find("<passthroughtavrok>"), 128u);
  EXPECT_EQ(task, run.Ask(task));
  EXPECT_EQ(1, run.JournalCount("pad"));
}

TEST_P(HostOver, PassthroughTagCountsOnlyWhenItEndsWithinTheFirst128Bytes) {
  HostRun run(GetParam());
  run.Start();
  const std::string tag = "<passthroughtavrok>";
  for (size_t sizeEnd : {size_t{128}, size_t{129}}) {
    SCOPED_TRACE(sizeEnd);
    // The pad puts the end of the tag at sizeEnd: its "</pad>\n\t" is 8 bytes.
    const std::string head = Task("\t<pad>");
    const size_t sizeBefore = head.find("\t<pad>") + 6;
    const std::string task =
        Task("\t<pad>" + std::string(sizeEnd - tag.size() - sizeBefore - 8, 'p') + "</pad>\n" + kPassthrough);
    ASSERT_EQ(sizeEnd, task.find(tag) + tag.size());
    const std::string reply = run.Ask(task);
    EXPECT_EQ(sizeEnd == 128, reply.find("<reportfreememory>") != std::string::npos);
    EXPECT_EQ(sizeEnd == 128 ? 0 : 1, run.JournalCount("pad"));
  }
}

// ---- how the relay ends ----

TEST_P(HostOver, ParentClosingWithTheInterfaceOpenClosesItTowardsTheDriverOnce) {
  HostRun run(GetParam());
  run.Start();
  EXPECT_NE(std::string::npos, run.Ask(Task(kOpen)).find("success"));
  run.CloseConnection();
  EXPECT_EQ(0, run.Exit());
  EXPECT_EQ(1, run.JournalCount("interfaceclose"));
}

TEST_P(HostOver, ParentClosingMidReplyDoesNotKillTheHost) {
  HostRun run(GetParam());
  run.Start();
  EXPECT_NE(std::string::npos, run.Ask(Task(kOpen)).find("success"));
  // A large echo that the parent never reads.
  ASSERT_TRUE(run.Send(Task("\t<big>" + std::string(900 * 1024, 'b') + "</big>\n")));
  run.CloseConnection();
  EXPECT_EQ(0, run.Exit());
  EXPECT_EQ(1, run.JournalCount("interfaceclose"));
}

TEST_P(HostOver, KillingTheWatchedParentProcessEndsTheHost) {
  const pid_t watched = Spawn({"/bin/sleep", "60"}, {});
  ASSERT_GT(watched, 0);
  HostRun run(GetParam());
  run.Start({}, watched);
  const std::string task = Task("\t<ping></ping>\n");
  EXPECT_EQ(task, run.Ask(task));
  kill(watched, SIGKILL);
  WaitExit(watched);
  EXPECT_EQ(0, run.Exit());
}

// An urgent (out-of-band) byte from a TCP parent leaves a mark in the
// stream; the host reads on past it, and the byte itself is not part of
// any task. The parent here is this test on a plain loopback socket.
class HostUrgentByte : public ::testing::TestWithParam<std::tuple<const char*, bool>> {};

TEST_P(HostUrgentByte, DoesNotEndTheSession) {
  const bool bInside = std::get<1>(GetParam());
  ostest::TempDir dir;
  uint16_t u16Port = 0;
  const int iListen = loopback::Listen(&u16Port);
  ASSERT_GE(iListen, 0);
  char szPid[32];
  snprintf(szPid, sizeof(szPid), "pid:%x", static_cast<unsigned>(getpid()));
  const pid_t pid = Spawn({TAVROKHOST_PATH, std::string("dll:") + HOST_DRIVER_PATH, "entry:HostDriverEntry",
                           "addr:127.0.0.1", "port:" + std::to_string(u16Port), szPid},
                          {"QXR_LOGDIR=" + dir.Path(), "QXR_SHGETFOLDERPATH=" + dir.Path()});
  ASSERT_GT(pid, 0);
  const int fd = loopback::Accept(iListen, 20000);
  close(iListen);
  if (fd < 0) {
    WaitExit(pid, 0);
    FAIL() << "the host did not connect";
  }

  const std::string first = Task("\t<first>abcdef</first>\n", 1), second = Task("\t<second></second>\n", 2);
  // The urgent byte is the last byte of an out-of-band send.
  const size_t cut = bInside ? first.size() / 2 : first.size();
  const std::string head = first.substr(0, cut) + "!";
  EXPECT_EQ(static_cast<ssize_t>(head.size()), send(fd, head.data(), head.size(), MSG_OOB | MSG_NOSIGNAL));
  EXPECT_TRUE(loopback::SendAll(fd, first.data() + cut, first.size() - cut));
  EXPECT_TRUE(loopback::SendAll(fd, second.data(), second.size()));

  const std::string want = first + second;
  std::string got;
  for (pollfd pfd{fd, POLLIN, 0}; got.size() < want.size() && poll(&pfd, 1, 5000) == 1;) {
    char ac[4096];
    const ssize_t n = recv(fd, ac, sizeof(ac), 0);
    if (n <= 0) break;
    got.append(ac, static_cast<size_t>(n));
  }
  EXPECT_EQ(want, got);
  close(fd);
  EXPECT_EQ(0, WaitExit(pid));
}

INSTANTIATE_TEST_SUITE_P(Host, HostUrgentByte,
                         ::testing::Values(std::make_tuple("InsideATask", true),
                                           std::make_tuple("BetweenTasks", false)),
                         [](const auto& i) { return std::string(std::get<0>(i.param)); });

TEST_P(HostOver, AMebibyteWithoutTheEndTagEndsTheLoop) {
  HostRun run(GetParam());
  run.Start();
  std::string junk = "<task bytes='0' id='1'>\n\t<x>" + std::string(1024 * 1024, 'j');
  run.Send(junk);
  EXPECT_EQ(0, run.Exit());
  EXPECT_EQ(0, run.JournalCount("x"));
}

// ---- the memory reserve of a 32-bit host ----

unsigned long long Sum(const std::vector<unsigned long long>& a_v) {
  unsigned long long total = 0;
  for (auto size : a_v) total += size;
  return total;
}

// The free-memory list before and after interface open, for a maxmemory item.
void ReserveRun(HostLink::Transport a_transport, const std::string& a_maxmemory,
                std::vector<unsigned long long>* a_pbefore, std::vector<unsigned long long>* a_pafter) {
  HostRun run(a_transport);
  run.Start({"maxmemory:" + a_maxmemory});
  *a_pbefore = FreeMemory(run.Ask(Task(kPassthrough)));
  EXPECT_NE(std::string::npos, run.Ask(Task(kOpen)).find("success"));
  *a_pafter = FreeMemory(run.Ask(Task(kPassthrough)));
  // A second interface open finds no reserve left to release.
  EXPECT_NE(std::string::npos, run.Ask(Task(kOpen)).find("success"));
  run.CloseConnection();
  EXPECT_EQ(0, run.Exit());
  ASSERT_FALSE(a_pbefore->empty());
  ASSERT_FALSE(a_pafter->empty());
}

// ---- what the host carries ----

// The host makes no HTTP request: the request library and the libraries it
// loads would cost every host megabytes of resident pages.
TEST(HostFootprint, LoadsNoHttpRequestLibrary) {
  HostRun run(HostLink::kTcp);
  run.Start();
  EXPECT_EQ("<>", run.Ask(Task("\t<x>@null</x>\n")));
  const std::string maps = ostest::ReadFile("/proc/" + std::to_string(run.Pid()) + "/maps");
  ASSERT_NE(std::string::npos, maps.find("libc.so")) << "the host's mappings were not read";
  EXPECT_EQ(std::string::npos, maps.find("libcurl")) << maps;
}

TEST_P(HostOver, ReserveAtMostMaxmemoryIsReleasedOnInterfaceOpen) {
  if (sizeof(void*) != 4) GTEST_SKIP() << "the reserve is made by a 32-bit host only";
  std::vector<unsigned long long> before, after;
  ReserveRun(GetParam(), "1000000000", &before, &after);
  // 1 GB was held (the largest gap is larger), and is free again after.
  EXPECT_GT(Sum(after), Sum(before) + 990ull * 1000 * 1000);
  EXPECT_LT(Sum(after), Sum(before) + 1010ull * 1000 * 1000);
}

TEST_P(HostOver, ReserveIsTheLargestGapLessEightMebibytes) {
  if (sizeof(void*) != 4) GTEST_SKIP() << "the reserve is made by a 32-bit host only";
  std::vector<unsigned long long> before, after;
  ReserveRun(GetParam(), "100000000000", &before, &after);
  // While held, only 8 MiB of the largest gap were left; released, it is whole.
  const unsigned long long largest = after[0];
  EXPECT_LT(before[0], largest - 8ull * 1024 * 1024);
  EXPECT_GT(Sum(after) - Sum(before), largest - 16ull * 1024 * 1024);
}

TEST_P(HostOver, AFailedLoadIsTriedOnceMoreOnlyAfterReleasingAReserve) {
  HostRun run(GetParam(), "HostDriverEntry", "/nonexistent/driver.so");
  run.EnableLog();
  run.Start({"maxmemory:1000000000"}, getpid(), false);
  EXPECT_EQ(30, run.Exit());
  const std::string log = run.Log();
  ASSERT_FALSE(log.empty());
  const int tries = sizeof(void*) == 4 ? 2 : 1;
  EXPECT_EQ(tries - 1, Occurrences(log, "Reloading...</nonexistent/driver.so>"));
  EXPECT_EQ(tries, Occurrences(log, "SharedLibraryLoad failed..."));
  EXPECT_EQ(1, Occurrences(log, "LoadDll failed...</nonexistent/driver.so> <HostDriverEntry> <" + run.Address() + ">"));
}

TEST_P(HostOver, NoReserveWithoutMaxmemoryOrOnA64BitHost) {
  std::vector<unsigned long long> before, after;
  ReserveRun(GetParam(), sizeof(void*) == 4 ? "" : "1000000000", &before, &after);
  EXPECT_LT(Sum(before) > Sum(after) ? Sum(before) - Sum(after) : Sum(after) - Sum(before), 64ull * 1024 * 1024);
}

INSTANTIATE_TEST_SUITE_P(Host, HostOver, kTransports, [](const auto& i) { return TransportName(i.param); });

}  // namespace
