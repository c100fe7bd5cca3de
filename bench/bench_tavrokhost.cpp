// Round trips of a task through the host and the sample echo driver, over
// loopback TCP and over shared memory, beside a plain loopback TCP echo
// process that frames tasks the same way, in the same run. The goals: the
// host adds at most a tenth to the small TCP round trip and keeps at least
// 0.8 of the echo's throughput on the large ones; shared memory beats TCP
// for small tasks. A passthrough task of the largest size, which the host parses
// itself, answers in about the time pugixml takes to load and walk the same
// text, with the host's peak resident size under 20 MB.
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#ifdef BENCH_WITH_PUGIXML
#include <pugixml.hpp>
#endif

#include "host_link.h"
#include "loopback.h"
#include "os_cosservices.h"

namespace {

constexpr char kEnd[] = "</task>";

// The largest task the host takes: its receive buffer less the terminator.
constexpr size_t kLargestTask = 1024 * 1024 - 1;

std::string Envelope(const std::string& a_body) {
  std::string task = "<task bytes='00000000000000000000' id='00000000000000000001' reply='00000000000000000000'>\n" +
                     a_body + "\n</task>";
  char bytes[32];
  snprintf(bytes, sizeof(bytes), "%020zu", task.size());
  task.replace(13, 20, bytes);
  return task;
}

// The envelope's own bytes besides the body.
const size_t kEnvelopeSize = Envelope("").size();

std::string MakeTask(size_t a_size) {
  const std::string head = "\t<echo>", tail = "</echo>";
  return Envelope(head + std::string(a_size - kEnvelopeSize - head.size() - tail.size(), 'e') + tail);
}

// A passthrough task that the host parses itself: one small element after
// another, so the reader holds an atom per few bytes.
std::string MakePassthroughTask(size_t a_size) {
  const std::string head = "\t<passthroughtavrok>\n", tail = "\n\t</passthroughtavrok>";
  std::string body;
  const size_t room = a_size - kEnvelopeSize - head.size() - tail.size();
  body.reserve(room);
  while (body.size() + 4 <= room) body += "<x/>";
  body.append(room - body.size(), ' ');
  return Envelope(head + body + tail);
}

// Reads until the text holds the end tag; false when the peer went.
template <typename Receive>
bool ReadTask(std::string& a_buf, Receive&& a_receive) {
  a_buf.clear();
  size_t from = 0;
  for (;;) {
    if (!a_receive(&a_buf)) return false;
    if (a_buf.find(kEnd, from) != std::string::npos) return true;
    from = a_buf.size() > sizeof(kEnd) ? a_buf.size() - sizeof(kEnd) : 0;
  }
}

// The far end of one connection: the host, or the echo process.
struct Peer {
  explicit Peer(HostLink::Transport a_transport) : link(a_transport) {}
  ~Peer() {
    link.Close();
    if (pid > 0) {
      int status = 0;
      for (int i = 0; i < 200 && waitpid(pid, &status, WNOHANG) == 0; ++i) usleep(10000);
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
  }
  HostLink link;
  pid_t pid = -1;
};

std::string g_logdir;

bool StartHost(Peer* a_ppeer) {
  if (!a_ppeer->link.Listen()) return false;
  a_ppeer->pid = a_ppeer->link.SpawnHost(TAVROKHOST_PATH, SAMPLE_DRIVER_PATH, "SampleDriverEntry", getpid(), {},
                                         {"QXR_LOGDIR=" + g_logdir, "QXR_SHGETFOLDERPATH=" + g_logdir});
  if (a_ppeer->pid < 0) return false;
  return a_ppeer->link.Accept(20000);
}

// The echo's role of this program: connects back to the port and echoes
// each task, as the host does, until the bench closes.
int EchoPeer(uint16_t a_port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(a_port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) return 1;
  std::string task;
  const auto receive = [fd](std::string* a_pstr) {
    char chunk[65536];
    const ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
    if (n <= 0) return false;
    a_pstr->append(chunk, static_cast<size_t>(n));
    return true;
  };
  while (ReadTask(task, receive)) {
    if (!loopback::SendAll(fd, task.data(), task.size())) break;
  }
  return 0;
}

constexpr char kEchoRole[] = "--echo-peer";

// The echo starts as the host does, a program of its own started by the
// bench, so the scheduler places both alike: a forked child would start on
// the bench's own core.
bool StartEcho(Peer* a_ppeer) {
  if (!a_ppeer->link.Listen()) return false;
  std::string self = "/proc/self/exe", role = kEchoRole, port = a_ppeer->link.Port();
  char* argv[] = {self.data(), role.data(), port.data(), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, environ) != 0) return false;
  a_ppeer->pid = pid;
  return a_ppeer->link.Accept(20000);
}

// The peak resident size of a process (VmHWM), in bytes; 0 when unknown.
double PeakResident(pid_t a_pid) {
  std::ifstream status("/proc/" + std::to_string(a_pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, 6, "VmHWM:") == 0) return std::stod(line.substr(6)) * 1024.0;
  }
  return 0;
}

// Sends the task to the peer and reads the reply, for every iteration;
// false, with the error set, when the peer did not start or a trip broke.
bool Trips(benchmark::State& a_state, HostLink::Transport a_transport, bool (*a_pfnstart)(Peer*),
           const std::string& a_task, std::string* a_preply) {
  Peer peer(a_transport);
  if (!a_pfnstart(&peer)) {
    a_state.SkipWithError("the peer did not start");
    return false;
  }
  a_preply->reserve(a_task.size() + 65536);
  const auto receive = [&peer](std::string* a_pstr) { return peer.link.Receive(a_pstr, 20000); };
  for (auto _ : a_state) {
    if (!peer.link.Send(a_task) || !ReadTask(*a_preply, receive)) {
      a_state.SkipWithError("the round trip broke");
      return false;
    }
  }
  if (a_pfnstart == StartHost) a_state.counters["host_vmhwm_bytes"] = PeakResident(peer.pid);
  return true;
}

void RoundTrips(benchmark::State& a_state, HostLink::Transport a_transport, bool (*a_pfnstart)(Peer*)) {
  const std::string task = MakeTask(static_cast<size_t>(a_state.range(0)));
  std::string reply;
  if (!Trips(a_state, a_transport, a_pfnstart, task, &reply)) return;
  if (reply != task) a_state.SkipWithError("the reply differs from the task");
  a_state.SetBytesProcessed(static_cast<int64_t>(a_state.iterations()) * static_cast<int64_t>(task.size()) * 2);
}

void Passthroughs(benchmark::State& a_state, HostLink::Transport a_transport) {
  const std::string task = MakePassthroughTask(static_cast<size_t>(a_state.range(0)));
  std::string reply;
  if (!Trips(a_state, a_transport, StartHost, task, &reply)) return;
  if (reply.find("<status>success</status>") == std::string::npos) a_state.SkipWithError("the passthrough failed");
  a_state.SetBytesProcessed(static_cast<int64_t>(a_state.iterations()) * static_cast<int64_t>(task.size()));
}

#ifdef BENCH_WITH_PUGIXML
size_t WalkPugi(const pugi::xml_node& a_node) {
  size_t size = 0;
  for (pugi::xml_node node = a_node; node; node = node.next_sibling()) {
    if (node.type() != pugi::node_element) continue;
    ++size;
    if (pugi::xml_node child = node.first_child()) size += WalkPugi(child);
  }
  return size;
}

// pugixml loading the passthrough task from a copy of the text and walking
// every element: the peer of the host's own load and walk.
void BM_PugixmlPassthrough(benchmark::State& a_state) {
  const std::string task = MakePassthroughTask(static_cast<size_t>(a_state.range(0)));
  std::vector<char> buffer(task.size());
  pugi::xml_document doc;
  size_t size = 0;
  for (auto _ : a_state) {
    std::memcpy(buffer.data(), task.data(), task.size());
    if (!doc.load_buffer_inplace(buffer.data(), buffer.size())) {
      a_state.SkipWithError("load failed");
      return;
    }
    size += WalkPugi(doc.first_child());
  }
  benchmark::DoNotOptimize(size);
  a_state.SetBytesProcessed(static_cast<int64_t>(a_state.iterations()) * static_cast<int64_t>(task.size()));
}
BENCHMARK(BM_PugixmlPassthrough)->Arg(kLargestTask)->UseRealTime()->Unit(benchmark::kMillisecond);
#endif

void BM_HostTcp(benchmark::State& a_state) { RoundTrips(a_state, HostLink::kTcp, StartHost); }
void BM_HostSharedMemory(benchmark::State& a_state) { RoundTrips(a_state, HostLink::kSharedMemory, StartHost); }
void BM_TcpEcho(benchmark::State& a_state) { RoundTrips(a_state, HostLink::kTcp, StartEcho); }

void BM_HostPassthroughTcp(benchmark::State& a_state) { Passthroughs(a_state, HostLink::kTcp); }
void BM_HostPassthroughSharedMemory(benchmark::State& a_state) { Passthroughs(a_state, HostLink::kSharedMemory); }

BENCHMARK(BM_HostTcp)->Arg(1024)->Arg(512 * 1024)->Arg(kLargestTask)->UseRealTime();
BENCHMARK(BM_HostSharedMemory)->Arg(1024)->Arg(512 * 1024)->Arg(kLargestTask)->UseRealTime();
BENCHMARK(BM_TcpEcho)->Arg(1024)->Arg(512 * 1024)->Arg(kLargestTask)->UseRealTime();
// A mebibyte the host parses: loading it must stay linear in its size.
BENCHMARK(BM_HostPassthroughTcp)->Arg(4096)->Arg(kLargestTask)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HostPassthroughSharedMemory)->Arg(kLargestTask)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  // Freed memory stays with this process and the echo child, as the host's
  // rooms stay with the host: the allocator would otherwise hand pugixml's
  // tree pages back to the system at every reset and fault them in again.
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  if (argc == 3 && std::strcmp(argv[1], kEchoRole) == 0) return EchoPeer(static_cast<uint16_t>(std::atoi(argv[2])));
  char dir[] = "/tmp/bench_tavrokhost.XXXXXX";
  if (!mkdtemp(dir)) return 1;
  g_logdir = dir;
  // The shared-memory rings lie in this process's log folder.
  setenv("QXR_SHGETFOLDERPATH", dir, 1);
  OsServicesStart(nullptr);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  OsServicesStop();
  const std::string rm = "rm -rf '" + g_logdir + "'";
  return system(rm.c_str()) == 0 ? 0 : 1;
}
