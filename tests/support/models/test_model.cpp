// A model's library for tests: device.so (ScannerEntry, DeviceEvent) or
// deviceevent.so (DeviceEventHttp). Every call is steered by files in the
// folder that QXR_TESTMODEL_DIR names, read at each call so that the same
// library works in a test program, a peer or a service stand-in:
//   tasks.log  every task received, every callback fired (appended records)
//   script     how to answer, one rule a line: "[model/]task action [count]"
//   commands   what the library's own thread fires, one command a line
//   uses/      how often each counted rule was used (one byte per use)
//   hold       how long a task stays inside the entry; overlaps are logged
// The format of these files is the one support/test_models.h reads and
// writes; the two change together.
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "os_cosusbfind.h"

namespace {

constexpr char kEnvDir[] = "QXR_TESTMODEL_DIR";
constexpr size_t kReplySize = 4096;
constexpr size_t kReplies = 64;
constexpr size_t kRegistrationsMax = 64;
constexpr long kPollMs = 10;

#if defined(TESTMODEL_DEVICE)
constexpr char kFlavour[] = "device";
#else
constexpr char kFlavour[] = "deviceevent";
#endif

char g_szModel[128] = "unknown";

// Replies stay the library's: a ring, so a reply stays valid well after the
// call that made it, on any thread.
char g_aszReply[kReplies][kReplySize];
std::atomic<uint32_t> g_u32Reply{0};

struct Registration {
  char szName[32];
  uintptr_t uFunction;
  uintptr_t uArgument;
};
pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;
Registration g_aregistration[kRegistrationsMax];
size_t g_sizeRegistrations = 0;

pthread_t g_thread;
bool g_bThread = false;
std::atomic<bool> g_bStop{false};

// "" when no folder is named.
const char* Dir() {
  const char* sz = getenv(kEnvDir);
  return sz ? sz : "";
}

void PathOf(char* a_sz, size_t a_size, const char* a_szName) { snprintf(a_sz, a_size, "%s/%s", Dir(), a_szName); }

// One record: "@@@ <entry> <model> <name> <length>\n<text>\n", written in one
// append so that processes sharing the log never interleave.
void Log(const char* a_szEntry, const char* a_szName, const char* a_szText) {
  if (Dir()[0] == '\0') return;
  char szPath[1024];
  PathOf(szPath, sizeof(szPath), "tasks.log");
  const size_t sizeText = strlen(a_szText);
  char szHead[512];
  const int iHead = snprintf(szHead, sizeof(szHead), "@@@ %s %s %s %zu\n", a_szEntry, g_szModel,
                             a_szName[0] ? a_szName : "-", sizeText);
  if (iHead <= 0 || static_cast<size_t>(iHead) >= sizeof(szHead)) return;
  char* pb = static_cast<char*>(malloc(iHead + sizeText + 1));
  if (pb == nullptr) return;
  memcpy(pb, szHead, iHead);
  memcpy(pb + iHead, a_szText, sizeText);
  pb[iHead + sizeText] = '\n';
  const int fd = open(szPath, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) {
    const ssize_t ss = write(fd, pb, iHead + sizeText + 1);
    (void)ss;
    close(fd);
  }
  free(pb);
}

// A whole small file, NUL-terminated; NULL when it cannot be read.
char* ReadAll(const char* a_szPath, size_t* a_psize = nullptr) {
  const int fd = open(a_szPath, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  size_t size = 0, cap = 4096;
  char* pb = static_cast<char*>(malloc(cap + 1));
  while (pb != nullptr) {
    if (size == cap) {
      char* pbNew = static_cast<char*>(realloc(pb, cap * 2 + 1));
      if (pbNew == nullptr) break;
      pb = pbNew, cap *= 2;
    }
    const ssize_t ss = read(fd, pb + size, cap - size);
    if (ss < 0 && errno == EINTR) continue;
    if (ss <= 0) break;
    size += ss;
  }
  close(fd);
  if (pb) pb[size] = '\0';
  if (a_psize) *a_psize = size;
  return pb;
}

// The text of the first <a_szTag> element, bounded; "" when there is none.
void Element(const char* a_szText, const char* a_szTag, char* a_szOut, size_t a_size) {
  a_szOut[0] = '\0';
  char szOpen[64], szClose[64];
  snprintf(szOpen, sizeof(szOpen), "<%s>", a_szTag);
  snprintf(szClose, sizeof(szClose), "</%s>", a_szTag);
  const char* pszStart = strstr(a_szText, szOpen);
  if (pszStart == nullptr) return;
  pszStart += strlen(szOpen);
  const char* pszEnd = strstr(pszStart, szClose);
  if (pszEnd == nullptr) return;
  size_t size = pszEnd - pszStart;
  if (size >= a_size) size = a_size - 1;
  memcpy(a_szOut, pszStart, size);
  a_szOut[size] = '\0';
}

// The task's name: the first element inside the envelope.
void TaskName(const char* a_szTask, char* a_szOut, size_t a_size) {
  a_szOut[0] = '\0';
  const char* psz = strstr(a_szTask, "<task");
  psz = psz ? strchr(psz, '>') : nullptr;
  psz = psz ? strchr(psz, '<') : nullptr;
  if (psz == nullptr || psz[1] == '/') return;
  psz++;
  size_t size = 0;
  while (psz[size] && psz[size] != '>' && psz[size] != ' ' && psz[size] != '/' && size + 1 < a_size) size++;
  memcpy(a_szOut, psz, size);
  a_szOut[size] = '\0';
}

void TaskId(const char* a_szTask, char* a_szOut, size_t a_size) {
  snprintf(a_szOut, a_size, "%s", "00000000000000000000");
  const char* psz = strstr(a_szTask, " id='");
  if (psz == nullptr) return;
  psz += 5;
  size_t size = 0;
  while (psz[size] && psz[size] != '\'' && size + 1 < a_size) size++;
  memcpy(a_szOut, psz, size);
  a_szOut[size] = '\0';
}

// Counts a use of rule a_iLine of the script and answers whether it was still
// due: each use appends one byte to a file, so processes and reloads share
// the count, and the offset the byte landed at is this use's number, so
// callers racing for the last due use never both get it.
bool UseRule(int a_iLine, long a_lCount) {
  char szDir[1024], szPath[1200];
  PathOf(szDir, sizeof(szDir), "uses");
  mkdir(szDir, 0700);
  snprintf(szPath, sizeof(szPath), "%s/rule%d", szDir, a_iLine);
  struct stat st;
  if (stat(szPath, &st) == 0 && st.st_size >= a_lCount) return false;
  const int fd = open(szPath, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool bWritten = write(fd, "x", 1) == 1;
  const off_t offsetAfter = lseek(fd, 0, SEEK_CUR);
  close(fd);
  return bWritten && offsetAfter > 0 && offsetAfter <= a_lCount;
}

// The action the script gives this task: "success", "busy", "null",
// "crash", "status=<word>" or "languages=<code>,<code>"; the first rule that
// names the task (for this model or any) and is still due wins.
void Action(const char* a_szTask, char* a_szAction, size_t a_size) {
  snprintf(a_szAction, a_size, "%s", "success");
  char szPath[1024];
  PathOf(szPath, sizeof(szPath), "script");
  char* pszScript = ReadAll(szPath);
  if (pszScript == nullptr) return;
  int iLine = 0;
  char* pszSave = nullptr;
  for (char* pszLine = strtok_r(pszScript, "\n", &pszSave); pszLine != nullptr;
       pszLine = strtok_r(nullptr, "\n", &pszSave), iLine++) {
    char szWho[160] = "", szAction[256] = "";
    long lCount = -1;
    const int i = sscanf(pszLine, "%159s %255s %ld", szWho, szAction, &lCount);
    if (i < 2 || szWho[0] == '#') continue;
    const char* pszSlash = strchr(szWho, '/');
    const char* pszTask = szWho;
    if (pszSlash != nullptr) {
      if (strncmp(szWho, g_szModel, pszSlash - szWho) != 0 || g_szModel[pszSlash - szWho] != '\0') continue;
      pszTask = pszSlash + 1;
    }
    if (strcmp(pszTask, a_szTask) != 0 && strcmp(pszTask, "*") != 0) continue;
    if (i == 3 && !UseRule(iLine, lCount)) continue;
    snprintf(a_szAction, a_size, "%s", szAction);
    break;
  }
  free(pszScript);
}

// Keeps a callback; a registration of the same name and argument replaces
// the older one.
void Register(const char* a_szTask) {
  char szName[32], szFunction[64], szArgument[64];
  Element(a_szTask, "callbackname", szName, sizeof(szName));
  Element(a_szTask, "functionptr", szFunction, sizeof(szFunction));
  Element(a_szTask, "userargumentptr", szArgument, sizeof(szArgument));
  const uintptr_t uFunction = strtoull(szFunction, nullptr, 16);
  const uintptr_t uArgument = strtoull(szArgument, nullptr, 16);
  if (szName[0] == '\0' || uFunction == 0) return;
  pthread_mutex_lock(&g_mutex);
  size_t ii = 0;
  while (ii < g_sizeRegistrations &&
         (strcmp(g_aregistration[ii].szName, szName) != 0 || g_aregistration[ii].uArgument != uArgument))
    ii++;
  if (ii < kRegistrationsMax) {
    snprintf(g_aregistration[ii].szName, sizeof(g_aregistration[ii].szName), "%s", szName);
    g_aregistration[ii].uFunction = uFunction;
    g_aregistration[ii].uArgument = uArgument;
    if (ii == g_sizeRegistrations) g_sizeRegistrations++;
  }
  pthread_mutex_unlock(&g_mutex);
}

// Calls inside the entry points right now.
std::atomic<int> g_iInside{0};

const char* Reply(const char* a_szTask) {
  char szName[64], szId[32], szAction[256];
  TaskName(a_szTask, szName, sizeof(szName));
  TaskId(a_szTask, szId, sizeof(szId));
  Action(szName, szAction, sizeof(szAction));
  if (strcmp(szName, "registercallback") == 0 && strcmp(szAction, "success") == 0) Register(a_szTask);
  if (strcmp(szAction, "null") == 0) return nullptr;
  if (strcmp(szAction, "crash") == 0) {
    // The caller's guard jumps out of the fault: this call is no longer
    // inside once it faults.
    g_iInside.fetch_sub(1);
    volatile int* volatile pi = nullptr;
    *pi = 1;
  }
  const char* pszStatus = "success";
  char szExtra[1024] = "";
  if (strcmp(szAction, "busy") == 0) {
    pszStatus = "busy";
  } else if (strncmp(szAction, "status=", 7) == 0) {
    pszStatus = szAction + 7;
  } else if (strncmp(szAction, "languages=", 10) == 0) {
    size_t size = snprintf(szExtra, sizeof(szExtra), "\t\t<languages>\n");
    char szCodes[256];
    snprintf(szCodes, sizeof(szCodes), "%s", szAction + 10);
    char* pszSave = nullptr;
    for (char* psz = strtok_r(szCodes, ",", &pszSave); psz && size < sizeof(szExtra);
         psz = strtok_r(nullptr, ",", &pszSave))
      size += snprintf(szExtra + size, sizeof(szExtra) - size, "\t\t\t<value>%s</value>\n", psz);
    if (size < sizeof(szExtra)) snprintf(szExtra + size, sizeof(szExtra) - size, "\t\t</languages>\n");
  }
  char* pszReply = g_aszReply[g_u32Reply.fetch_add(1) % kReplies];
  char szBody[kReplySize / 2];
  const int iBody = snprintf(szBody, sizeof(szBody), "\t<%s>\n\t\t<status>%s</status>\n%s\t</%s>\n</task>",
                             szName[0] ? szName : "reply", pszStatus, szExtra, szName[0] ? szName : "reply");
  const size_t sizeHead = strlen("<task bytes='00000000000000000000' id='' reply='00000000000000000000'>\n");
  snprintf(pszReply, kReplySize, "<task bytes='%020zu' id='%s' reply='00000000000000000000'>\n%s",
           sizeHead + strlen(szId) + (iBody > 0 ? iBody : 0), szId, szBody);
  return pszReply;
}

// With a "hold" file ("<task|*> <ms>" a line) a task stays inside the entry
// for that long, and a call that finds another one inside logs an "overlap"
// record: how a test tells whether its caller sends one task at a time.
bool Hold(const char* a_szTask) {
  char szPath[1024];
  PathOf(szPath, sizeof(szPath), "hold");
  char* pszHold = ReadAll(szPath);
  if (pszHold == nullptr) return false;
  long lMs = 0;
  char* pszSave = nullptr;
  for (char* pszLine = strtok_r(pszHold, "\n", &pszSave); pszLine != nullptr && lMs == 0;
       pszLine = strtok_r(nullptr, "\n", &pszSave)) {
    char szWho[64] = "";
    long l = 0;
    if (sscanf(pszLine, "%63s %ld", szWho, &l) == 2 && (strcmp(szWho, a_szTask) == 0 || strcmp(szWho, "*") == 0))
      lMs = l;
  }
  free(pszHold);
  if (lMs > 0) {
    const timespec ts = {lMs / 1000, (lMs % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
  }
  return true;
}

const char* Enter(const char* a_szEntry, const char* a_szTask) {
  if (a_szTask == nullptr) {
    Log(a_szEntry, "-", "");
    return nullptr;
  }
  char szName[64];
  TaskName(a_szTask, szName, sizeof(szName));
  Log(a_szEntry, szName, a_szTask);
  const bool bOverlap = g_iInside.fetch_add(1) != 0;
  if (Hold(szName) && bOverlap) Log("overlap", szName, a_szTask);
  const char* pszReply = Reply(a_szTask);
  g_iInside.fetch_sub(1);
  return pszReply;
}

// The library's own thread: fires callbacks on the test's commands.
//   button <model|*> <target> <number> [<folder> [<serial>]]
//   connection <model|*> <target> online|offline
// target: "*" (every registration of that callback), a registration's
// userargumentptr as registered, or "#<n>" (the n-th, from 1).
typedef void (*ButtonFn)(const char*, OsUsbFind*);
typedef void (*ConnectionFn)(const char*);

void Fire(const char* a_szCommand) {
  char szKind[32] = "", szModel[128] = "", szTarget[64] = "", szValue[64] = "", szFolder[32] = "", szSerial[256] = "";
  if (sscanf(a_szCommand, "%31s %127s %63s %63s %31s %255s", szKind, szModel, szTarget, szValue, szFolder, szSerial) <
      4)
    return;
  if (strcmp(szModel, "*") != 0 && strcmp(szModel, g_szModel) != 0) return;
  const bool bButton = strcmp(szKind, "button") == 0;
  if (!bButton && strcmp(szKind, "connection") != 0) return;
  const char* pszName = bButton ? "buttonevent" : "connectionchange";
  Registration aregistration[kRegistrationsMax];
  size_t sizeFire = 0, sizeNth = 0;
  pthread_mutex_lock(&g_mutex);
  for (size_t ii = 0; ii < g_sizeRegistrations; ii++) {
    const Registration& r = g_aregistration[ii];
    if (strcmp(r.szName, pszName) != 0) continue;
    sizeNth++;
    bool bFire = strcmp(szTarget, "*") == 0;
    if (szTarget[0] == '#') bFire = strtoul(szTarget + 1, nullptr, 10) == sizeNth;
    if (szTarget[0] != '#' && !bFire) bFire = strtoull(szTarget, nullptr, 16) == r.uArgument;
    if (bFire) aregistration[sizeFire++] = r;
  }
  pthread_mutex_unlock(&g_mutex);
  for (size_t ii = 0; ii < sizeFire; ii++) {
    char szText[1024];
    if (bButton) {
      snprintf(szText, sizeof(szText),
               "<callback>\n\t<callbackname>buttonevent</callbackname>\n\t<userargumentptr>%p</"
               "userargumentptr>\n\t<buttonnumber>%s</buttonnumber>\n</callback>",
               reinterpret_cast<void*>(aregistration[ii].uArgument), szValue);
      Log("callback", pszName, szText);
      OsUsbFind* posusbfind = nullptr;
      if (szFolder[0] != '\0') {
        posusbfind = static_cast<OsUsbFind*>(calloc(1, sizeof(OsUsbFind)));
        if (posusbfind != nullptr) {
          snprintf(posusbfind->szFolder, sizeof(posusbfind->szFolder), "%s", szFolder);
          snprintf(posusbfind->szSerialNumber, sizeof(posusbfind->szSerialNumber), "%s", szSerial);
        }
      }
      reinterpret_cast<ButtonFn>(aregistration[ii].uFunction)(szText, posusbfind);
      free(posusbfind);
    } else {
      snprintf(szText, sizeof(szText),
               "<callback>\n\t<callbackname>connectionchange</callbackname>\n\t<userargumentptr>%p</"
               "userargumentptr>\n\t<deviceonline>%s</deviceonline>\n</callback>",
               reinterpret_cast<void*>(aregistration[ii].uArgument),
               strcmp(szValue, "offline") == 0 ? "false" : "true");
      Log("callback", pszName, szText);
      reinterpret_cast<ConnectionFn>(aregistration[ii].uFunction)(szText);
    }
  }
}

// Where the commands start for this load: taken before the loader returns,
// so a command written after the load is never skipped however late the
// thread first looks.
char g_szDirSeen[1024];
off_t g_offsetCommands = 0;

off_t CommandsEnd() {
  char szPath[1024];
  PathOf(szPath, sizeof(szPath), "commands");
  struct stat st;
  return stat(szPath, &st) == 0 ? st.st_size : 0;
}

void* ThreadProc(void*) {
  off_t offset = g_offsetCommands;
  while (!g_bStop.load()) {
    char szPath[1024];
    PathOf(szPath, sizeof(szPath), "commands");
    struct stat st;
    const bool bHave = stat(szPath, &st) == 0;
    // Another folder named meanwhile: only commands written from now on.
    if (strcmp(g_szDirSeen, Dir()) != 0) {
      snprintf(g_szDirSeen, sizeof(g_szDirSeen), "%s", Dir());
      offset = bHave ? st.st_size : 0;
    } else if (bHave && st.st_size < offset) {
      offset = 0;
    } else if (bHave && st.st_size > offset) {
      size_t size = 0;
      char* psz = ReadAll(szPath, &size);
      if (psz != nullptr && static_cast<off_t>(size) > offset) {
        // Whole lines only; a line still being written waits for the next
        // look.
        char* pszEnd = strrchr(psz + offset, '\n');
        if (pszEnd != nullptr) {
          *pszEnd = '\0';
          const off_t offsetNext = pszEnd + 1 - psz;
          char* pszSave = nullptr;
          for (char* pszLine = strtok_r(psz + offset, "\n", &pszSave); pszLine && !g_bStop.load();
               pszLine = strtok_r(nullptr, "\n", &pszSave))
            Fire(pszLine);
          offset = offsetNext;
        }
      }
      free(psz);
    }
    struct timespec ts = {0, kPollMs * 1000000L};
    nanosleep(&ts, nullptr);
  }
  return nullptr;
}

// The model is the folder above "lib": ".../<model>/lib/<flavour>.so".
void FindModel() {
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&FindModel), &info) == 0 || info.dli_fname == nullptr) return;
  char szPath[1024];
  snprintf(szPath, sizeof(szPath), "%s", info.dli_fname);
  char* psz = strrchr(szPath, '/');
  if (psz == nullptr) return;
  *psz = '\0';
  psz = strrchr(szPath, '/');
  if (psz == nullptr) return;
  *psz = '\0';
  psz = strrchr(szPath, '/');
  snprintf(g_szModel, sizeof(g_szModel), "%.127s", psz ? psz + 1 : szPath);
}

__attribute__((constructor)) void Load() {
  FindModel();
  g_bStop.store(false);
  snprintf(g_szDirSeen, sizeof(g_szDirSeen), "%s", Dir());
  g_offsetCommands = CommandsEnd();
  g_bThread = pthread_create(&g_thread, nullptr, ThreadProc, nullptr) == 0;
  Log("load", "load", kFlavour);
}

// Unloading stops the thread first: it never runs on in unmapped code. A
// callback that unloads the library from the thread itself leaves the thread
// to end on its own.
__attribute__((destructor)) void Unload() {
  g_bStop.store(true);
  if (g_bThread) {
    if (pthread_equal(pthread_self(), g_thread))
      pthread_detach(g_thread);
    else
      pthread_join(g_thread, nullptr);
    g_bThread = false;
  }
  Log("unload", "unload", kFlavour);
}

}  // namespace

#if defined(TESTMODEL_DEVICE)
extern "C" __attribute__((visibility("default"))) const char* ScannerEntry(const char* a_szTask) {
  return Enter("ScannerEntry", a_szTask);
}
extern "C" __attribute__((visibility("default"))) const char* DeviceEvent(const char* a_szTask) {
  return Enter("DeviceEvent", a_szTask);
}
#else
extern "C" __attribute__((visibility("default"))) const char* DeviceEventHttp(const char* a_szTask) {
  return Enter("DeviceEventHttp", a_szTask);
}
#endif
