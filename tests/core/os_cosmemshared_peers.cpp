// The second process of the shared-memory tests (peer "mem"). Reads one command a line on
// standard input and answers one line on standard output:
//   mode N                                      set the shared mode     -> ok
//   alloc TYPE PATH SIZE OFFSET VIEW LOCK FLAGS map (PATH "-" for none) -> ok | fail STS
//   read OFFSET LENGTH                          bytes at the view       -> data TEXT
//   write OFFSET TEXT                           bytes into the view     -> ok
//   remap OFFSET VIEW                           move or grow the view   -> ok | fail
//   lock | islocked | unlock                    first-byte lock         -> sts N
//   free                                        OsMemFree of the view   -> ok
//   limit BYTES                                 cap the file size       -> ok
//   quit
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/resource.h>

#include "os_cosmem.h"
#include "os_cosmemshared.h"
#include "peer_process.h"

namespace {

void Reply(const char* a_szText) {
  std::printf("%s\n", a_szText);
  std::fflush(stdout);
}

}  // namespace

OS_TEST_PEER(mem) {
  COsMem osmem(OS_MEMMETHOD_MALLOC, true);
  char* pcView = nullptr;     // offset 0 of the mapping (reads and writes are absolute)
  char* pcTracked = nullptr;  // what the tracker holds
  char szLine[1024];
  while (std::fgets(szLine, sizeof(szLine), stdin) != nullptr) {
    szLine[std::strcspn(szLine, "\n")] = 0;
    char szCmd[32] = {};
    std::sscanf(szLine, "%31s", szCmd);
    const std::string cmd = szCmd;
    if (cmd == "quit") {
      break;
    } else if (cmd == "mode") {
      int iMode = 0;
      std::sscanf(szLine, "%*s %d", &iMode);
      OsMemSetSharedMode(static_cast<EOSSHAREDMODE>(iMode));
      Reply("ok");
    } else if (cmd == "alloc") {
      int iType = 0, iView = 0, iLock = 0;
      unsigned long long ullSize = 0, ullOffset = 0;
      unsigned uFlags = 0;
      char szPath[512] = {};
      std::sscanf(szLine, "%*s %d %511s %llu %llu %d %d %x", &iType, szPath, &ullSize, &ullOffset, &iView, &iLock,
                  &uFlags);
      EOSSTS eossts = OS_STS_SUCCESS;
      pcView = static_cast<char*>(OsMemSharedAlloc(
          static_cast<EOSSHAREDALLOC>(iType), std::strcmp(szPath, "-") == 0 ? nullptr : szPath, ullSize, ullOffset,
          iView, static_cast<EOSSHAREDLOCK>(iLock), uFlags, __FILE__, __LINE__, &eossts));
      pcTracked = pcView;
      if (pcView != nullptr) pcView -= ullOffset;
      char szReply[64];
      std::snprintf(szReply, sizeof(szReply), pcTracked ? "ok" : "fail %d", static_cast<int>(eossts));
      Reply(szReply);
    } else if (cmd == "read" && pcView != nullptr) {
      unsigned long long ullOffset = 0;
      size_t sizeLength = 0;
      std::sscanf(szLine, "%*s %llu %zu", &ullOffset, &sizeLength);
      std::string text(pcView + ullOffset, strnlen(pcView + ullOffset, sizeLength));
      Reply(("data " + text).c_str());
    } else if (cmd == "write" && pcView != nullptr) {
      unsigned long long ullOffset = 0;
      char szText[512] = {};
      std::sscanf(szLine, "%*s %llu %511s", &ullOffset, szText);
      std::memcpy(pcView + ullOffset, szText, std::strlen(szText) + 1);
      Reply("ok");
    } else if (cmd == "remap" && pcView != nullptr) {
      unsigned long long ullOffset = 0;
      unsigned uView = 0;
      std::sscanf(szLine, "%*s %llu %u", &ullOffset, &uView);
      char* pcNew =
          static_cast<char*>(OsMemSharedRemap(pcTracked, ullOffset, uView, __FILE__, __LINE__, true, UINT64_MAX));
      if (pcNew != nullptr) {
        // The view answers for offset 0 again, whatever was asked.
        pcView = pcNew - ullOffset;
        pcTracked = pcNew;
      }
      Reply(pcNew ? "ok" : "fail");
    } else if ((cmd == "lock" || cmd == "islocked" || cmd == "unlock") && pcView != nullptr) {
      EOSSTS eossts = cmd == "lock"       ? OsMemSharedLock(pcTracked, __FILE__, __LINE__)
                      : cmd == "islocked" ? OsMemSharedIsLocked(pcTracked, __FILE__, __LINE__)
                                          : OsMemSharedUnlock(pcTracked, __FILE__, __LINE__);
      char szReply[32];
      std::snprintf(szReply, sizeof(szReply), "sts %d", static_cast<int>(eossts));
      Reply(szReply);
    } else if (cmd == "free" && pcView != nullptr) {
      OsMemFree(pcTracked, __FILE__, __LINE__, OS_LOG_MEMVIRTUAL, true);
      pcView = nullptr;
      pcTracked = nullptr;
      Reply("ok");
    } else if (cmd == "limit") {
      unsigned long long ullBytes = 0;
      std::sscanf(szLine, "%*s %llu", &ullBytes);
      std::signal(SIGXFSZ, SIG_IGN);
      struct rlimit rl = {static_cast<rlim_t>(ullBytes), static_cast<rlim_t>(ullBytes)};
      Reply(::setrlimit(RLIMIT_FSIZE, &rl) == 0 ? "ok" : "fail");
    } else {
      Reply("error");
    }
  }
  return 0;
}
