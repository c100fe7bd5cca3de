// The far end of the socket tests, on plain POSIX sockets so that it shares
// no code with the object under test. Serving modes listen on a free
// loopback port, print it as one line, and accept one client (peer "sock"):
//   task       send a task in pieces, read up to "</reply>", answer
//              "got <bytes>", then close
//   sink N     read N bytes, answer their SHA-256 in hex, then wait for
//              the client's end
//   close      send "bye" and close at once
//   silent     send nothing; exit at the client's end
//   stall      neither send nor read; wait to be killed
//   connect P  connect to loopback port P, send "hello", then wait for
//              the server's end
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "os_cosencode.h"
#include "peer_process.h"

namespace {

bool SendAll(int a_iFd, const void* a_pv, size_t a_size) {
  const char* pc = static_cast<const char*>(a_pv);
  while (a_size > 0) {
    const ssize_t ss = ::send(a_iFd, pc, a_size, MSG_NOSIGNAL);
    if (ss <= 0) return false;
    pc += ss;
    a_size -= static_cast<size_t>(ss);
  }
  return true;
}

void WaitForEnd(int a_iFd) {
  char ac[4096];
  while (::recv(a_iFd, ac, sizeof(ac), 0) > 0) {}
}

int Serve() {
  const int iListen = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t socklen = sizeof(sin);
  if (iListen < 0 || ::bind(iListen, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) != 0 ||
      ::listen(iListen, 1) != 0 || ::getsockname(iListen, reinterpret_cast<sockaddr*>(&sin), &socklen) != 0) {
    std::exit(2);
  }
  std::printf("%u\n", static_cast<unsigned>(ntohs(sin.sin_port)));
  std::fflush(stdout);
  const int iFd = ::accept(iListen, nullptr, nullptr);
  if (iFd < 0) std::exit(3);
  ::close(iListen);
  return iFd;
}

}  // namespace

OS_TEST_PEER(sock) {
  if (argc < 2) return 1;
  const std::string strMode = argv[1];
  if (strMode == "connect" && argc >= 3) {
    const int iFd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sin.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[2])));
    if (iFd < 0 || ::connect(iFd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) != 0) return 2;
    if (!SendAll(iFd, "hello", 5)) return 3;
    WaitForEnd(iFd);
    return 0;
  }
  if (strMode == "task") {
    const int iFd = Serve();
    const char* aszPieces[] = {"<task bytes='42'>\n", "\t<cmd>passthrough</cmd>\n", "</task>\n"};
    for (const char* sz : aszPieces) {
      if (!SendAll(iFd, sz, std::strlen(sz))) return 4;
      ::usleep(20000);
    }
    std::string strReply;
    char ac[4096];
    while (strReply.find("</reply>") == std::string::npos) {
      const ssize_t ss = ::recv(iFd, ac, sizeof(ac), 0);
      if (ss <= 0) return 5;
      strReply.append(ac, static_cast<size_t>(ss));
    }
    const std::string strAnswer = "got " + std::to_string(strReply.size());
    if (!SendAll(iFd, strAnswer.data(), strAnswer.size())) return 6;
    ::close(iFd);
    return 0;
  }
  if (strMode == "sink" && argc >= 3) {
    const int iFd = Serve();
    size_t sizeLeft = std::strtoull(argv[2], nullptr, 10);
    OsSha256Context ctx;
    OsSha256Init(&ctx);
    char ac[65536];
    while (sizeLeft > 0) {
      const ssize_t ss = ::recv(iFd, ac, sizeLeft < sizeof(ac) ? sizeLeft : sizeof(ac), 0);
      if (ss <= 0) return 4;
      OsSha256Update(&ctx, ac, static_cast<size_t>(ss));
      sizeLeft -= static_cast<size_t>(ss);
    }
    uint8_t au8Digest[32];
    OsSha256Final(&ctx, au8Digest);
    char szHex[65];
    for (int i = 0; i < 32; ++i) std::snprintf(szHex + 2 * i, 3, "%02X", au8Digest[i]);
    if (!SendAll(iFd, szHex, 64)) return 5;
    WaitForEnd(iFd);
    return 0;
  }
  if (strMode == "close") {
    const int iFd = Serve();
    if (!SendAll(iFd, "bye", 3)) return 4;
    ::close(iFd);
    return 0;
  }
  if (strMode == "stall") {
    const int iFd = Serve();
    (void)iFd;
    for (;;) ::pause();
  }
  if (strMode == "silent") {
    WaitForEnd(Serve());
    return 0;
  }
  return 1;
}
