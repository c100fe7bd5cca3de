// The far ends of the TLS tests, on plain POSIX sockets and OpenSSL's own
// server side, so they share no code with the client under test. Each
// serving peer listens on a free loopback port, prints it as one line, and
// serves one connection after another until it is ended:
//   tlsserve CERT KEY CA ACTION [ARG]
//     a TLS server with that certificate; CA "-" asks for no client
//     certificate, else one chaining to CA is required. Per connection it
//     prints "failed" after a failed handshake, or after the ACTION:
//       hello     send "hello tls\n", read to the end; prints
//                 "client=<CN or none> end=<close-notify or eof>"
//       bulk N    read N bytes, send them back, read to the end; "bulk"
//       stall     read nothing; prints "stalled", waits for a line on its
//                 input, then reads to the end: "got <bytes>"
//   plainserve   no TLS: send "plain hello\n" at once, read to the end
//   muteserve    accept, send and read nothing, until ended
//   hold         wait for the end of its input (a process to watch)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "peer_process.h"

namespace {

int Listen() {
  const int iListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t socklen = sizeof(sin);
  // A small receive buffer lets a client that keeps sending fill it soon.
  const int iSize = 16384;
  ::setsockopt(iListen, SOL_SOCKET, SO_RCVBUF, &iSize, sizeof(iSize));
  if (iListen < 0 || ::bind(iListen, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) != 0 ||
      ::listen(iListen, 4) != 0 || ::getsockname(iListen, reinterpret_cast<sockaddr*>(&sin), &socklen) != 0) {
    std::exit(2);
  }
  std::printf("%u\n", static_cast<unsigned>(ntohs(sin.sin_port)));
  std::fflush(stdout);
  return iListen;
}

int Accept(int a_iListen) {
  const int iFd = ::accept4(a_iListen, nullptr, nullptr, SOCK_CLOEXEC);
  if (iFd < 0) std::exit(3);
  // No client keeps a peer waiting for ever.
  timeval tv{5, 0};
  ::setsockopt(iFd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  ::setsockopt(iFd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  return iFd;
}

void Say(const std::string& a_str) {
  std::printf("%s\n", a_str.c_str());
  std::fflush(stdout);
}

// Reads until the session ends: how it ended, and the bytes read.
const char* ReadToEnd(SSL* a_pssl, size_t* a_psize) {
  char ach[16384];
  for (;;) {
    size_t size = 0;
    if (SSL_read_ex(a_pssl, ach, sizeof(ach), &size) == 1) {
      *a_psize += size;
      continue;
    }
    return SSL_get_error(a_pssl, 0) == SSL_ERROR_ZERO_RETURN ? "close-notify" : "eof";
  }
}

bool WriteAll(SSL* a_pssl, const char* a_pc, size_t a_size) {
  while (a_size > 0) {
    size_t size = 0;
    if (SSL_write_ex(a_pssl, a_pc, a_size, &size) != 1) return false;
    a_pc += size;
    a_size -= size;
  }
  return true;
}

void Serve(SSL* a_pssl, const std::string& a_strAction, const char* a_szArg) {
  size_t size = 0;
  if (a_strAction == "hello") {
    WriteAll(a_pssl, "hello tls\n", 10);
    std::string strClient = "none";
    if (X509* px509 = SSL_get1_peer_certificate(a_pssl)) {
      char sz[256] = "";
      X509_NAME_get_text_by_NID(X509_get_subject_name(px509), NID_commonName, sz, sizeof(sz));
      strClient = sz;
      X509_free(px509);
    }
    const char* szEnd = ReadToEnd(a_pssl, &size);
    Say("client=" + strClient + " end=" + szEnd);
  } else if (a_strAction == "bulk") {
    std::vector<char> data(std::strtoul(a_szArg, nullptr, 10));
    size_t sizeHave = 0;
    while (sizeHave < data.size()) {
      size_t sizeRead = 0;
      if (SSL_read_ex(a_pssl, data.data() + sizeHave, data.size() - sizeHave, &sizeRead) != 1) break;
      sizeHave += sizeRead;
    }
    WriteAll(a_pssl, data.data(), sizeHave);
    ReadToEnd(a_pssl, &size);
    Say("bulk");
  } else if (a_strAction == "stall") {
    Say("stalled");
    char szLine[16];
    if (std::fgets(szLine, sizeof(szLine), stdin) == nullptr) return;
    ReadToEnd(a_pssl, &size);
    Say("got " + std::to_string(size));
  }
}

}  // namespace

OS_TEST_PEER(tlsserve) {
  if (argc < 5) return 1;
  std::signal(SIGPIPE, SIG_IGN);
  SSL_CTX* pctx = SSL_CTX_new(TLS_server_method());
  if (pctx == nullptr || SSL_CTX_use_certificate_chain_file(pctx, argv[1]) != 1 ||
      SSL_CTX_use_PrivateKey_file(pctx, argv[2], SSL_FILETYPE_PEM) != 1) {
    return 4;
  }
  if (std::strcmp(argv[3], "-") != 0) {
    if (SSL_CTX_load_verify_locations(pctx, argv[3], nullptr) != 1) return 5;
    SSL_CTX_set_verify(pctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  const std::string strAction = argv[4];
  const char* szArg = argc > 5 ? argv[5] : "";
  const int iListen = Listen();
  for (;;) {
    const int iFd = Accept(iListen);
    SSL* pssl = SSL_new(pctx);
    SSL_set_fd(pssl, iFd);
    if (SSL_accept(pssl) == 1) {
      Serve(pssl, strAction, szArg);
    } else {
      Say("failed");
    }
    ERR_clear_error();
    SSL_free(pssl);
    ::close(iFd);
  }
}

OS_TEST_PEER(plainserve) {
  const int iListen = Listen();
  for (;;) {
    const int iFd = Accept(iListen);
    ::send(iFd, "plain hello\n", 12, MSG_NOSIGNAL);
    char ach[4096];
    while (::recv(iFd, ach, sizeof(ach), 0) > 0) {}
    ::close(iFd);
  }
}

OS_TEST_PEER(muteserve) {
  const int iListen = Listen();
  std::vector<int> fds;
  for (;;) fds.push_back(::accept4(iListen, nullptr, nullptr, SOCK_CLOEXEC));
}

OS_TEST_PEER(hold) {
  char ach[64];
  while (::read(0, ach, sizeof(ach)) > 0) {}
  return 0;
}
