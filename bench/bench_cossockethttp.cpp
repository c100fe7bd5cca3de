// 1,000 sequential GET requests to a loopback server through
// COsSocket::HttpRequest beside the same requests through libcurl's easy
// interface, in the same run. The server is a small thread of this program
// so that its own speed does not decide the result.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "os_cosmem.h"
#include "os_cossocket.h"

namespace {

// Times batches of 1,000 GET requests, sent one after another to a loopback server in the same
// process. StartServer must succeed before any benchmark runs, since it picks the port and fills
// in the URL that both clients read. One thread accepts connections and gives each a detached
// thread, which sends the same fixed answer for each request it finds.
constexpr int kRequests = 1000;
// Content-Length must match the body: 14 characters of JSON and the newline make 15. A wrong
// figure would cut the reply short or leave the client waiting.
constexpr char kAnswer[] =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 15\r\n\r\n{\"state\":\"ok\"}\n";

int g_iListen = -1;
int g_iPort = 0;
std::string g_strUrl;

// Answers every request of a connection until the client closes it.
void ServeConnection(int a_iFd) {
  // Holds bytes across reads, as a request may arrive in pieces or several may arrive together.
  // Each blank line ends one request and earns one answer; a request body is not expected.
  std::string strIn;
  char ach[4096];
  for (;;) {
    const ssize_t ssize = ::recv(a_iFd, ach, sizeof(ach), 0);
    if (ssize <= 0) break;
    strIn.append(ach, static_cast<size_t>(ssize));
    size_t pos;
    while ((pos = strIn.find("\r\n\r\n")) != std::string::npos) {
      strIn.erase(0, pos + 4);
      // MSG_NOSIGNAL turns a closed connection into an error return instead of a SIGPIPE that
      // would end the program.
      if (::send(a_iFd, kAnswer, sizeof(kAnswer) - 1, MSG_NOSIGNAL) < 0) break;
    }
  }
  ::close(a_iFd);
}

void Serve() {
  for (;;) {
    const int iFd = ::accept4(g_iListen, nullptr, nullptr, SOCK_CLOEXEC);
    if (iFd < 0) return;
    std::thread(ServeConnection, iFd).detach();
  }
}

bool StartServer() {
  g_iListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so the kernel picks a free one, and getsockname reads it back.
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t socklen = sizeof(sin);
  if (g_iListen < 0 || ::bind(g_iListen, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) != 0 ||
      ::listen(g_iListen, 64) != 0 || ::getsockname(g_iListen, reinterpret_cast<sockaddr*>(&sin), &socklen) != 0)
    return false;
  g_iPort = ntohs(sin.sin_port);
  g_strUrl = "http://127.0.0.1:" + std::to_string(g_iPort) + "/status";
  std::thread(Serve).detach();
  return true;
}

void BM_HttpRequest(benchmark::State& a_state) {
  COsSocket ossocket;
  for (auto _ : a_state) {
    for (int ii = 0; ii < kRequests; ++ii) {
      void* pvReply = nullptr;
      int32_t i32Length = 0;
      int32_t i32Status = 0;
      if (ossocket.HttpRequest(g_strUrl.c_str(), "GET", nullptr, 0, &pvReply, &i32Length, 5000, nullptr, nullptr,
                               &i32Status) != OS_STS_SUCCESS ||
          i32Status != 200) {
        a_state.SkipWithError("request failed");
        return;
      }
      benchmark::DoNotOptimize(i32Length);
      // The reply buffer belongs to the caller and is released after each request.
      OsMemFree(pvReply, __FILE__, __LINE__, OS_LOG_MEM, true);
    }
  }
}
BENCHMARK(BM_HttpRequest)->Unit(benchmark::kMillisecond);

size_t Collect(char* a_pch, size_t a_sizeItem, size_t a_sizeCount, void* a_pvString) {
  static_cast<std::string*>(a_pvString)->append(a_pch, a_sizeItem * a_sizeCount);
  // Any count other than the one offered would make libcurl abort the transfer.
  return a_sizeItem * a_sizeCount;
}

void BM_CurlEasy(benchmark::State& a_state) {
  // One handle serves all requests, which lets libcurl keep its connection open between them.
  CURL* pcurl = curl_easy_init();
  curl_easy_setopt(pcurl, CURLOPT_URL, g_strUrl.c_str());
  curl_easy_setopt(pcurl, CURLOPT_USERAGENT, "QXR HttpRequest/1.0");
  // An empty string turns proxies off, even those named in the environment.
  curl_easy_setopt(pcurl, CURLOPT_PROXY, "");
  curl_easy_setopt(pcurl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(pcurl, CURLOPT_CONNECTTIMEOUT_MS, 2000L);
  curl_easy_setopt(pcurl, CURLOPT_TIMEOUT_MS, 6000L);
  std::string strBody;
  curl_easy_setopt(pcurl, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(pcurl, CURLOPT_WRITEDATA, &strBody);
  for (auto _ : a_state) {
    for (int ii = 0; ii < kRequests; ++ii) {
      // Collect appends, so the previous body has to be cleared first.
      strBody.clear();
      long lStatus = 0;
      if (curl_easy_perform(pcurl) != CURLE_OK ||
          curl_easy_getinfo(pcurl, CURLINFO_RESPONSE_CODE, &lStatus) != CURLE_OK || lStatus != 200) {
        a_state.SkipWithError("request failed");
        break;
      }
      benchmark::DoNotOptimize(strBody.size());
    }
  }
  curl_easy_cleanup(pcurl);
}
BENCHMARK(BM_CurlEasy)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  new COsMem(OS_MEMMETHOD_MALLOC, true);
  // Done while the program still has a single thread, before StartServer launches the accept loop.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  if (!StartServer()) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
