// The connecting end of the shared-memory socket tests (peer "shm"), in its
// own process, connecting exactly as the host does (peer "tavrok", the
// parent's process id, time-out -1, plain mode):
//   pump PORT PID IN OUT  read IN bytes, print their SHA-256 in hex as one
//                         line, then write OUT bytes of the shared pattern
//                         and exit
//   idle PORT PID         print "ready" and read until the socket fails;
//                         exit with that result
//   serve PORT            the creating end instead: make the duplex socket on
//                         the two rings PORT names, print "ready", accept,
//                         print "accepted", then read until the socket fails
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "os_cosencode.h"
#include "os_cosservices.h"
#include "os_cossocket.h"
// The test that gives its named objects a root of their own hands it on.
#include "osp_namedsync.h"

#include "../helpers/shm_pattern.h"
#include "peer_process.h"

namespace {

// Reads until the socket fails; that result.
int ReadToEnd(COsSocket& a_ossocket) {
  std::vector<char> buffer(40000);
  for (;;) {
    uint32_t u32Read = 0;
    const EOSSTS eossts = a_ossocket.ReadString(buffer.data(), static_cast<uint32_t>(buffer.size()), &u32Read, -1, -1);
    if (eossts != OS_STS_SUCCESS) return static_cast<int>(eossts);
  }
}

int Run(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "serve") {
    COsSocket ossocket;
    if (ossocket.SocketCreate("@SHAREDMEMORY", argv[2], OS_SOCKETTYPE_SHAREDMEMORYDUPLEX, "tavrok") != OS_STS_SUCCESS) {
      return 101;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    if (ossocket.Accept(-1, nullptr, nullptr) != OS_STS_SUCCESS) return 102;
    std::printf("accepted\n");
    std::fflush(stdout);
    return ReadToEnd(ossocket);
  }
  if (argc < 4) return 100;
  const std::string strMode = argv[1];
  COsSocket ossocket;
  const uint64_t u64Parent = std::strtoull(argv[3], nullptr, 10);
  if (ossocket.Connect("@SHAREDMEMORY", argv[2], "tavrok", u64Parent, 0, -1, true, false, 1) != OS_STS_SUCCESS) {
    return 101;
  }
  std::vector<char> buffer(40000);
  if (strMode == "pump" && argc >= 6) {
    const size_t sizeIn = std::strtoull(argv[4], nullptr, 10);
    const size_t sizeOut = std::strtoull(argv[5], nullptr, 10);
    std::string strIn;
    while (strIn.size() < sizeIn) {
      uint32_t u32Read = 0;
      if (ossocket.ReadString(buffer.data(), static_cast<uint32_t>(buffer.size()), &u32Read, -1, -1) !=
          OS_STS_SUCCESS) {
        return 102;
      }
      strIn.append(buffer.data(), u32Read);
    }
    char szHex[65] = "";
    OsSha256Hex(szHex, sizeof(szHex), strIn.data(), strIn.size());
    std::printf("%s\n", szHex);
    std::fflush(stdout);
    const std::string strOut = shmtest::Pattern(sizeOut);
    uint32_t u32Written = 0;
    if (ossocket.Write(strOut.data(), static_cast<uint32_t>(strOut.size()), &u32Written, -1, nullptr, true) !=
            OS_STS_SUCCESS ||
        u32Written != strOut.size()) {
      return 103;
    }
    return 0;
  }
  if (strMode == "idle") {
    std::printf("ready\n");
    std::fflush(stdout);
    return ReadToEnd(ossocket);
  }
  return 100;
}

}  // namespace

OS_TEST_PEER(shm) {
  if (const char* szRoot = std::getenv(shmtest::kNamedRootVariable)) osp::NamedSyncSetRootForTests(szRoot);
  // As the host: the library is up around the connection.
  OsServicesStart(nullptr);
  const int iRc = Run(argc, argv);
  OsServicesStop();
  return iRc;
}
