// Starting the program assigned to a pressed button. The entry comes from a
// trusted ".buttons" or ".events" file; that file decides whether anything
// starts and, when we are root, as whom, and the program itself must be
// trusted too.
#include "internal/http/cosusbhttp_spawn.h"

#include <cstring>
#include <optional>

#include "internal/core/coscfg_read.h"
#include "internal/core/costhread_runas.h"
#include "internal/files/cosfiletrust.h"
#include "os_cosfileops.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosstring.h"
#include "os_costhread.h"
#include "os_cosxmltext.h"
#include "osp_fs.h"

namespace {

constexpr size_t kProgramSize = 512;
constexpr size_t kEntrySize = 2048;
constexpr int kMaxArguments = 16;
constexpr int32_t kDefaultSpawnFlags = 521;

constexpr char kszArgumentOpen[] = "<argument>";
constexpr char kszArgumentClose[] = "</argument>";
constexpr char kszCdataOpen[] = "<![CDATA[";
constexpr char kszCdataClose[] = "]]>";

// The values of the entry's <argument> elements, in order, at most
// kMaxArguments; each ends with a NUL written into the copy. False when one
// is not closed.
bool CollectArguments(char* a_szEntry, const char* a_apszArgs[kMaxArguments + 1]) {
  int iArgs = 0;
  char* pc = a_szEntry;
  while (iArgs < kMaxArguments && (pc = std::strstr(pc, kszArgumentOpen)) != nullptr) {
    char* pcValue = pc + sizeof(kszArgumentOpen) - 1;
    char* pcEnd = nullptr;
    char* pcNext = nullptr;
    if (std::strncmp(pcValue, kszCdataOpen, sizeof(kszCdataOpen) - 1) == 0) {
      pcValue += sizeof(kszCdataOpen) - 1;
      pcEnd = std::strstr(pcValue, kszCdataClose);
      if (pcEnd == nullptr) return false;
      pcNext = pcEnd + sizeof(kszCdataClose) - 1;
    } else {
      pcEnd = std::strstr(pcValue, kszArgumentClose);
      if (pcEnd == nullptr) return false;
      pcNext = pcEnd + sizeof(kszArgumentClose) - 1;
    }
    *pcEnd = '\0';
    a_apszArgs[iArgs++] = pcValue;
    pc = pcNext;
  }
  for (int i = iArgs; i <= kMaxArguments; ++i) a_apszArgs[i] = nullptr;
  return true;
}

// The configured user whose processes count as already running; "" without
// a loaded configuration.
const char* UserName() { return coscfgread::Loaded() ? coscfgread::Get(OS_CFGSECTION_MAIN, OS_CFGTAG_USERNAME) : ""; }

}  // namespace

namespace cosusbhttp {

bool SpawnAsOwner(const char* a_szButton, int32_t a_i32SpawnFlags, const cosfiletrust::Owner& a_owner) {
  const char* szButton = a_szButton ? a_szButton : "";
  char szProgram[kProgramSize];
  if (!OsXmlGetTagData(szButton, "<program>", "</program>", szProgram, sizeof(szProgram), 0, 0) ||
      szProgram[0] == '\0') {
    OSLOG(OS_LOG_ERROR, "Badly formed button data...<%s>", szButton);
    return false;
  }
  // The path as the start takes it; what is checked is what starts.
  OsFilePathNormalize(szProgram, '/');
  if (!cosfiletrust::ProgramTrusted(szProgram, a_owner)) return false;

  uint64_t au64Ids[1] = {};
  if (FindProcessByName(szProgram, false, au64Ids, 1, UserName(), false) == OS_STS_SUCCESS) {
    OSTRACE(OS_LOG_TRACE, "usbpnp>>> program is already running...");
    return false;
  }

  char szEntry[kEntrySize];
  SStrNcpy(szEntry, sizeof(szEntry), szButton, sizeof(szEntry) - 1);
  const char* apszArgs[kMaxArguments + 1];
  if (!CollectArguments(szEntry, apszArgs)) {
    OSLOG(OS_LOG_ERROR, "Badly formed button data...<%s>", szButton);
    return false;
  }

  COsThread* posthread = OsMemNew(COsThread);
  if (posthread == nullptr) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> OsMemNew failed: %s", szButton);
    return false;
  }
  const OsSpawnFlags osspawnflags = a_i32SpawnFlags != 0 ? a_i32SpawnFlags : kDefaultSpawnFlags;
  EOSSTS eossts = OS_STS_FAIL;
  {
    // As root the program runs as the owner of the file that named it.
    std::optional<costhread::SpawnAsUser> runas;
    if (osp::FsUser() == 0) runas.emplace(a_owner.u32User, a_owner.u32Group);
    eossts =
        posthread->Spawn(osspawnflags, szProgram, szProgram, apszArgs[0], apszArgs[1], apszArgs[2], apszArgs[3],
                         apszArgs[4], apszArgs[5], apszArgs[6], apszArgs[7], apszArgs[8], apszArgs[9], apszArgs[10],
                         apszArgs[11], apszArgs[12], apszArgs[13], apszArgs[14], apszArgs[15], nullptr);
  }
  OsMemDelete(posthread);
  if (eossts != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> Spawn failed: %s", szButton);
    return false;
  }
  OSTRACE(OS_LOG_TRACE, "usbpnp>>> program started: <%s>", szProgram);
  return true;
}

}  // namespace cosusbhttp
