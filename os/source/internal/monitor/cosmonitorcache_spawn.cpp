// A button's program started from its trusted ".buttons" or ".events" file.
#include "internal/files/cosfiletrust.h"
#include "internal/http/cosusbhttp_spawn.h"
#include "os_coslog.h"
#include "os_cosmonitorcache.h"
#include "os_cosstring.h"

namespace {

constexpr int32_t kSourceLockMs = 3000;

}  // namespace

bool COsMonitorCache::Spawn(const char* a_szButton, int32_t a_i32SpawnFlags, const char* a_szSourceFile) {
  // The entry names a program to run: only a file nobody else could have
  // written may name it.
  cosfiletrust::Owner owner;
  const char* szKind = (a_szSourceFile && StrEndsWith(a_szSourceFile, ".events", true)) ? "events" : "buttons";
  if (a_szSourceFile == nullptr || a_szSourceFile[0] == '\0' ||
      cosfiletrust::ReadTrusted(a_szSourceFile, szKind, kSourceLockMs, nullptr, &owner) != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> program not started, its %s file is not trusted...<%s> <%s>", szKind,
          a_szSourceFile ? a_szSourceFile : "", a_szButton ? a_szButton : "");
    return false;
  }
  return cosusbhttp::SpawnAsOwner(a_szButton, a_i32SpawnFlags, owner);
}
