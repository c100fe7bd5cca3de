// The second process of the file-lock tests (peer "file").
//   hold PATH OFFSET LENGTH     lock the region, print "ready", hold it until
//                               standard input reaches its end
//   open PATH ACCESS SHARE      open with those codes, print the status, keep
//                               the file open until standard input ends
//   trylock PATH OFFSET LENGTH  one try; print and exit with the status
//   write PATH COUNT            write the file whole COUNT times under the
//                               first-byte lock, each time a block of one
//                               letter whose size is set by the letter
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "os_cosfile.h"
#include "os_cosfileio.h"
#include "os_cosmem.h"
#include "peer_process.h"

namespace {

void WaitStdinEnd() {
  char ac[64];
  while (::read(0, ac, sizeof(ac)) > 0) {}
}

uint32_t Number(const char* a_sz) { return static_cast<uint32_t>(std::strtoul(a_sz, nullptr, 0)); }

}  // namespace

OS_TEST_PEER(file) {
  // The file object allocates through the memory manager.
  COsMem osmem(OS_MEMMETHOD_MALLOC, true);
  if (argc >= 5 && std::strcmp(argv[1], "hold") == 0) {
    COsFile osfile;
    if (osfile.Open(argv[2], OS_FILEOPEN_OPENORCREATE, OS_FILEACCESS_READWRITE, OS_FILESHARE_READWRITE) != 0) return 2;
    if (osfile.Lock(Number(argv[3]), Number(argv[4]), 0, "peer", true, false) != 0) return 3;
    std::printf("ready\n");
    std::fflush(stdout);
    WaitStdinEnd();
    return 0;
  }
  if (argc >= 5 && std::strcmp(argv[1], "open") == 0) {
    COsFile osfile;
    const EOSSTS eossts = osfile.Open(argv[2], OS_FILEOPEN_OPENORCREATE, static_cast<EOSFILEACCESS>(Number(argv[3])),
                                      static_cast<EOSFILESHARE>(Number(argv[4])));
    std::printf("%d\n", static_cast<int>(eossts));
    std::fflush(stdout);
    WaitStdinEnd();
    return 0;
  }
  if (argc >= 5 && std::strcmp(argv[1], "trylock") == 0) {
    COsFile osfile;
    if (osfile.Open(argv[2], OS_FILEOPEN_OPEN, OS_FILEACCESS_READWRITE, OS_FILESHARE_READWRITE) != 0) return 2;
    const EOSSTS eossts = osfile.Lock(Number(argv[3]), Number(argv[4]), 0, "peer", true, false);
    std::printf("%d\n", static_cast<int>(eossts));
    return static_cast<int>(eossts);
  }
  if (argc >= 4 && std::strcmp(argv[1], "write") == 0) {
    const uint32_t u32Count = Number(argv[3]);
    for (uint32_t u = 0; u < u32Count; ++u) {
      const char c = static_cast<char>('a' + u % 26);
      // Sizes from 1 to 260 KiB, so that a torn read would show.
      const std::string strData(static_cast<size_t>(c - 'a' + 1) * 10240, c);
      if (OsFileWriteFile(argv[2], strData.data(), true, false, 10000, static_cast<uint32_t>(strData.size()), false) !=
          0) {
        return 4;
      }
      if (u == 0) {
        std::printf("ready\n");
        std::fflush(stdout);
      }
    }
    return 0;
  }
  return 1;
}
