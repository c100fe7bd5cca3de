/*
 * Reads facts about processes and memory from the text files and links under /proc. ProcPath turns
 * an id into a path, then ReadFirst fetches one bounded piece of text or ForEachLine streams a
 * file of unknown length line by line. The enumerating calls hand each item to a caller's
 * procedure while the folder or file is still open, and stop when it answers false. Results go
 * into buffers the caller supplies, and nothing is cached, so two calls may see different states
 * of a process.
 */
#include "osp_procinfo.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace osp {

namespace {

// "/proc/<pid>/<what>", or "/proc/self/<what>" for 0; "/proc/<pid>" without a_szWhat.
void ProcPath(uint64_t a_u64ProcessId, const char* a_szWhat, char* a_szPath, size_t a_sizePath) {
  char szPid[32];
  if (a_u64ProcessId == 0) {
    std::snprintf(szPid, sizeof(szPid), "self");
  } else {
    std::snprintf(szPid, sizeof(szPid), "%llu", static_cast<unsigned long long>(a_u64ProcessId));
  }
  // Without a_szWhat the shorter format uses only szPid; the extra empty argument is ignored.
  std::snprintf(a_szPath, a_sizePath, a_szWhat ? "/proc/%s/%s" : "/proc/%s", szPid, a_szWhat ? a_szWhat : "");
}

// The first bytes of the file, NUL-terminated; ENODATA for none.
int ReadFirst(const char* a_szPath, char* a_szOut, size_t a_sizeOut, size_t* a_psizeRead) {
  if (a_sizeOut == 0) return EINVAL;
  a_szOut[0] = 0;
  const int iFd = ::open(a_szPath, O_RDONLY | O_CLOEXEC);
  if (iFd < 0) return errno;
  size_t sizeDone = 0;
  int iErr = 0;
  // One byte stays free for the NUL. The loop goes on after short reads, as one read need not
  // return everything; only 0 means the end.
  while (sizeDone < a_sizeOut - 1) {
    const ssize_t n = ::read(iFd, a_szOut + sizeDone, a_sizeOut - 1 - sizeDone);
    if (n < 0) {
      if (errno == EINTR) continue;
      iErr = errno;
      break;
    }
    if (n == 0) break;
    sizeDone += static_cast<size_t>(n);
  }
  ::close(iFd);
  // Runs after a read error as well: the caller then gets the errno value, but the buffer still
  // holds terminated text.
  a_szOut[sizeDone] = 0;
  if (a_psizeRead) *a_psizeRead = sizeDone;
  if (iErr != 0) return iErr;
  return sizeDone > 0 ? 0 : ENODATA;
}

int ReadProcFirst(uint64_t a_u64ProcessId, const char* a_szWhat, char* a_szOut, size_t a_sizeOut) {
  char szPath[64];
  ProcPath(a_u64ProcessId, a_szWhat, szPath, sizeof(szPath));
  return ReadFirst(szPath, a_szOut, a_sizeOut, nullptr);
}

// Calls the procedure with each whole line of the file, cut to the buffer.
int ForEachLine(const char* a_szPath, char* a_szLine, size_t a_sizeLine, bool (*a_pfnproc)(const char*, void*),
                void* a_pvArg) {
  // With a size of 0 the limit a_sizeLine - 1 below would wrap to a huge number and let the copy
  // run past the buffer.
  if (a_sizeLine == 0) return EINVAL;
  const int iFd = ::open(a_szPath, O_RDONLY | O_CLOEXEC);
  if (iFd < 0) return errno;
  char acBuffer[4096];
  size_t sizeLine = 0;
  int iErr = 0;
  for (bool bGoOn = true; bGoOn;) {
    const ssize_t ssize = ::read(iFd, acBuffer, sizeof(acBuffer));
    if (ssize < 0) {
      if (errno == EINTR) continue;
      iErr = errno;
      break;
    }
    if (ssize == 0) break;
    for (ssize_t i = 0; i < ssize && bGoOn; ++i) {
      if (acBuffer[i] != '\n') {
        // Characters beyond the buffer are dropped until the line ends, so a long line is cut and
        // not split in two: with a size of 4, "abcdef" arrives as "abc".
        if (sizeLine < a_sizeLine - 1) a_szLine[sizeLine++] = acBuffer[i];
        continue;
      }
      // sizeLine lives outside the read loop, so a line that spans two reads is put together
      // before the procedure sees it. It is reset here for the next line.
      a_szLine[sizeLine] = 0;
      sizeLine = 0;
      bGoOn = a_pfnproc(a_szLine, a_pvArg);
    }
  }
  ::close(iFd);
  return iErr;
}

}  // namespace

int ProcessForEach(bool (*a_pfnproc)(uint64_t, void*), void* a_pvArg) {
  DIR* pdir = ::opendir("/proc");
  if (pdir == nullptr) return errno;
  while (struct dirent* pdirent = ::readdir(pdir)) {
    const char* szName = pdirent->d_name;
    // Process folders are the entries of /proc that begin with a digit; "self", "meminfo" and the
    // like are passed over.
    if (!std::isdigit(static_cast<unsigned char>(szName[0]))) continue;
    if (!a_pfnproc(std::strtoull(szName, nullptr, 10), a_pvArg)) break;
  }
  ::closedir(pdir);
  return 0;
}

int ProcessProgramLink(uint64_t a_u64ProcessId, char* a_szOut, size_t a_sizeOut) {
  if (a_sizeOut == 0) return EINVAL;
  a_szOut[0] = 0;
  char szPath[64];
  ProcPath(a_u64ProcessId, "exe", szPath, sizeof(szPath));
  // readlink writes no terminator and cuts silently, so one byte is held back and the NUL is set
  // from the returned length.
  const ssize_t n = ::readlink(szPath, a_szOut, a_sizeOut - 1);
  if (n < 0) return errno;
  a_szOut[n] = 0;
  return n > 0 ? 0 : ENODATA;
}

int ProcessCommandLine(uint64_t a_u64ProcessId, char* a_szOut, size_t a_sizeOut) {
  return ReadProcFirst(a_u64ProcessId, "cmdline", a_szOut, a_sizeOut);
}

int ProcessKernelName(uint64_t a_u64ProcessId, char* a_szOut, size_t a_sizeOut) {
  const int iErr = ReadProcFirst(a_u64ProcessId, "comm", a_szOut, a_sizeOut);
  // The kernel ends the name with a newline. strcspn gives the index of the terminator when there
  // is none, so the write stays inside the text.
  if (iErr == 0) a_szOut[std::strcspn(a_szOut, "\n")] = 0;
  return iErr;
}

int ProcessOwner(uint64_t a_u64ProcessId, uint32_t* a_pu32UserId) {
  char szPath[64];
  ProcPath(a_u64ProcessId, nullptr, szPath, sizeof(szPath));
  struct stat st;
  if (::stat(szPath, &st) != 0) return errno;
  *a_pu32UserId = static_cast<uint32_t>(st.st_uid);
  return 0;
}

int ProcessStartTime(uint64_t a_u64ProcessId, uint64_t* a_pu64Seconds) {
  *a_pu64Seconds = 0;
  char szStat[2048];
  if (const int iErr = ReadProcFirst(a_u64ProcessId, "stat", szStat, sizeof(szStat)); iErr != 0) return iErr;
  // The name in parentheses may hold blanks: count the fields after its end.
  const char* pc = std::strrchr(szStat, ')');
  // strrchr takes the last parenthesis because the name may itself contain one: in "42 (a) b) S 1"
  // the fields go on after the second ")".
  if (pc == nullptr) return EINVAL;
  unsigned long long ullTicks = 0;
  // Fields 3 to 21 are skipped; field 22 is the start in clock ticks since boot.
  int iField = 2;
  // The name is field 2 and each blank opens the next field, so the first blank after ")" leads to
  // field 3. The number is read right after the blank that makes iField 22, and the loop then
  // ends.
  for (++pc; *pc && iField < 22; ++pc) {
    if (*pc == ' ') {
      ++iField;
      if (iField == 22) ullTicks = std::strtoull(pc + 1, nullptr, 10);
    }
  }
  if (iField != 22) return EINVAL;
  FILE* pfile = std::fopen("/proc/stat", "re");
  if (pfile == nullptr) return errno;
  char szLine[512];
  unsigned long long ullBoot = 0;
  while (std::fgets(szLine, sizeof(szLine), pfile)) {
    if (std::strncmp(szLine, "btime ", 6) == 0) {
      ullBoot = std::strtoull(szLine + 6, nullptr, 10);
      break;
    }
  }
  std::fclose(pfile);
  const long lTicks = ::sysconf(_SC_CLK_TCK);
  // Ticks become seconds by whole division: a boot time of 1700000000 and 12345 ticks at 100 per
  // second give 1700000123. A missing "btime" line leaves ullBoot at 0 and is answered here, as is
  // a tick rate that would divide by zero.
  if (ullBoot == 0 || lTicks <= 0) return ENODATA;
  *a_pu64Seconds = ullBoot + ullTicks / static_cast<unsigned long long>(lTicks);
  return 0;
}

int ProcessForEachMapLine(uint64_t a_u64ProcessId, char* a_szLine, size_t a_sizeLine,
                          bool (*a_pfnproc)(const char*, void*), void* a_pvArg) {
  char szPath[64];
  ProcPath(a_u64ProcessId, "maps", szPath, sizeof(szPath));
  return ForEachLine(szPath, a_szLine, a_sizeLine, a_pfnproc, a_pvArg);
}

int ProcessForEachOpenFile(uint64_t a_u64ProcessId, char* a_szPath, size_t a_sizePath,
                           bool (*a_pfnproc)(const char*, bool, void*), void* a_pvArg) {
  // Two bytes are the least that hold one character and the NUL; readlinkat refuses a length of 0.
  if (a_szPath == nullptr || a_sizePath < 2) return EINVAL;
  char szFolder[64];
  ProcPath(a_u64ProcessId, "fd", szFolder, sizeof(szFolder));
  const int iDir = ::open(szFolder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (iDir < 0) return errno;
  // On success the stream owns iDir, and closedir closes it, so it is closed by hand only when
  // fdopendir fails. It stays usable for the *at calls in the loop.
  DIR* pdir = ::fdopendir(iDir);
  if (pdir == nullptr) {
    const int iErr = errno;
    ::close(iDir);
    return iErr;
  }
  while (const struct dirent* pdirent = ::readdir(pdir)) {
    if (pdirent->d_name[0] == '.') continue;
    const ssize_t n = ::readlinkat(iDir, pdirent->d_name, a_szPath, a_sizePath - 1);
    // Only real paths: "pipe:[..]", "socket:[..]" and "anon_inode:.." are not.
    if (n <= 0 || a_szPath[0] != '/') continue;
    a_szPath[n] = 0;
    // The link's target, without opening it: a FIFO never blocks here.
    struct stat st;
    // Flags of 0 follow the link to the open file itself. A descriptor that was closed since
    // readdir fails here and is skipped without ending the walk.
    if (::fstatat(iDir, pdirent->d_name, &st, 0) != 0) continue;
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) continue;
    if (!a_pfnproc(a_szPath, S_ISDIR(st.st_mode), a_pvArg)) break;
  }
  ::closedir(pdir);
  return 0;
}

int ProcessResidentBytes(uint64_t* a_pu64Bytes) {
  *a_pu64Bytes = 0;
  FILE* pfile = std::fopen("/proc/self/statm", "re");
  if (pfile == nullptr) return errno;
  unsigned long long ullSize = 0, ullResident = 0;
  // The second number of statm counts resident pages: 512 pages of 4096 bytes become 2097152
  // bytes.
  const bool bRead = std::fscanf(pfile, "%llu %llu", &ullSize, &ullResident) == 2;
  std::fclose(pfile);
  if (!bRead) return ENODATA;
  *a_pu64Bytes = ullResident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  return 0;
}

int ReadMemInfo(MemInfo* a_pmeminfo) {
  *a_pmeminfo = MemInfo{};
  FILE* pfile = std::fopen("/proc/meminfo", "re");
  if (pfile == nullptr) return errno;
  char szLine[256];
  while (std::fgets(szLine, sizeof(szLine), pfile) != nullptr) {
    unsigned long long ull = 0;
    // The literal must match from the start of the line, so at most one of the four patterns fits.
    // The figures are in kB: "MemTotal: 2048 kB" is stored as 2097152.
    if (std::sscanf(szLine, "MemTotal: %llu", &ull) == 1) a_pmeminfo->u64Total = ull * 1024;
    if (std::sscanf(szLine, "MemAvailable: %llu", &ull) == 1) a_pmeminfo->u64Available = ull * 1024;
    if (std::sscanf(szLine, "SwapTotal: %llu", &ull) == 1) a_pmeminfo->u64SwapTotal = ull * 1024;
    if (std::sscanf(szLine, "SwapFree: %llu", &ull) == 1) a_pmeminfo->u64SwapFree = ull * 1024;
  }
  std::fclose(pfile);
  return 0;
}

}  // namespace osp
