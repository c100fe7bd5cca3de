/*
 * Lists which processes hold given files by walking the process ids twice, first over each
 * process's memory map and then over its open descriptors. One Walk record passes through the
 * callbacks and carries the expanded names, the result area and the process being looked at, so
 * its process fields must be set before each walk. Both callbacks store their matches through Add,
 * which drops repeats and answers false once the area is full. The records are sorted at the end.
 */
#include "os_cosfileinuse.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "os_cosfileops.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosstring.h"
#include "osp_procinfo.h"
#include "osp_thread.h"

namespace {

// One of the 256 records stays zeroed, so the list always ends in an entry with an empty process
// name.
constexpr int kFilled = OS_FILESINUSE_ENTRIES - 1;
constexpr size_t kNameSize = 512;
constexpr size_t kMaxProcesses = 1024 * 1024 / sizeof(uint32_t);

struct Walk {
  std::vector<std::string> vecNames;
  OsFilesInUseEntry* pentries = nullptr;
  int iCount = 0;
  bool bOneMatch = false;
  // The process being looked at.
  uint64_t u64Pid = 0;
  char szProcess[kNameSize] = "";
  bool bDone = false;  // this process has given its one match
};

// One record per process and path: a file both mapped and open counts once.
bool Known(const Walk& a_walk, const char* a_szPath) {
  for (int i = 0; i < a_walk.iCount; ++i) {
    const OsFilesInUseEntry& e = a_walk.pentries[i];
    if (e.u32ProcessId == a_walk.u64Pid && std::strcmp(e.szPath, a_szPath) == 0) return true;
  }
  return false;
}

// False once the area is full.
bool Add(Walk* a_pwalk, const char* a_szPath, bool a_bExact, bool a_bFile) {
  if (a_pwalk->iCount >= kFilled) return false;
  // A repeat answers true: it takes no slot, and the walk goes on.
  if (Known(*a_pwalk, a_szPath)) return true;
  OsFilesInUseEntry* pe = &a_pwalk->pentries[a_pwalk->iCount++];
  SStrCpy(pe->szProcess, sizeof(pe->szProcess), a_pwalk->szProcess);
  SStrNcpy(pe->szPath, sizeof(pe->szPath), a_szPath, sizeof(pe->szPath) - 1);
  pe->u32ProcessId = uint32_t(a_pwalk->u64Pid);
  pe->u8Exact = a_bExact ? 1 : 0;
  pe->u8File = a_bFile ? 1 : 0;
  // The record that takes the last slot is kept, but the answer is already false: going from 254
  // to 255 ends the walk.
  return a_pwalk->iCount < kFilled;
}

// A map line: "start-end perms offset dev inode   path"; the path is the
// only field holding a '/'.
bool OnMapLine(const char* a_szLine, void* a_pvArg) {
  Walk* pwalk = static_cast<Walk*>(a_pvArg);
  const char* szPath = std::strchr(a_szLine, '/');
  if (szPath == nullptr) return true;
  for (const std::string& strName : pwalk->vecNames) {
    // A plain prefix test, not one by path parts: "/opt/app" matches "/opt/app/a.so" and
    // "/opt/app2/b.so" alike.
    if (std::strncmp(szPath, strName.c_str(), strName.size()) != 0) continue;
    if (!Add(pwalk, szPath, strName == szPath, true)) return false;
    if (pwalk->bOneMatch) {
      pwalk->bDone = true;
      return false;
    }
    break;
  }
  return true;
}

// Matches a name anywhere in the path and stops at the first one that fits, which also decides the
// exact flag. The one-match setting is not consulted here.
bool OnOpenFile(const char* a_szPath, bool a_bFolder, void* a_pvArg) {
  Walk* pwalk = static_cast<Walk*>(a_pvArg);
  for (const std::string& strName : pwalk->vecNames) {
    if (std::strstr(a_szPath, strName.c_str()) == nullptr) continue;
    return Add(pwalk, a_szPath, strName == a_szPath, !a_bFolder);
  }
  return true;
}

bool OnProcess(uint64_t a_u64Pid, void* a_pvArg) {
  auto* pvec = static_cast<std::vector<uint64_t>*>(a_pvArg);
  if (pvec->size() >= kMaxProcesses) return false;
  pvec->push_back(a_u64Pid);
  return true;
}

}  // namespace

EOSSTS FilesInUse(const char* const* a_pszNames, OsFilesInUseEntry** a_ppEntries, bool a_bOneMatch,
                  bool a_bUserFolders) {
  if (a_pszNames == nullptr || a_ppEntries == nullptr) {
    OSLOG(OS_LOG_ERROR, "null argument...");
    return OS_STS_BADARG;
  }
  *a_ppEntries = static_cast<OsFilesInUseEntry*>(OsMemAlloc(sizeof(OsFilesInUseEntry) * OS_FILESINUSE_ENTRIES, __FILE__,
                                                            __LINE__, OS_LOG_MEM, true, "FilesInUse"));
  if (*a_ppEntries == nullptr) {
    OSLOG(OS_LOG_ERROR, "OsMemAlloc failed...");
    return OS_STS_LOWMEMORY;
  }
  // The zeros end the list, and they give the bytewise sort defined values in fields that are
  // never written.
  std::memset(*a_ppEntries, 0, sizeof(OsFilesInUseEntry) * OS_FILESINUSE_ENTRIES);

  Walk walk;
  walk.pentries = *a_ppEntries;
  walk.bOneMatch = a_bOneMatch;
  OsFileMacroInit();
  for (const char* const* psz = a_pszNames; *psz != nullptr && (*psz)[0] != 0; ++psz) {
    char szName[kNameSize];
    char szFull[OS_FILE_PATH_SIZE];
    // Paths here are case-sensitive: names are compared as given.
    if (SStrNcpy(szName, sizeof(szName), *psz, sizeof(szName) - 1) != 0 ||
        OsFileMacroExpand(szName, sizeof(szName), a_bUserFolders) != OS_STS_SUCCESS ||
        OsFileGetFullPathName(szFull, sizeof(szFull), szName) != OS_STS_SUCCESS || szFull[0] == 0) {
      OSTRACE(OS_LOG_TRACE, "FilesInUse: name dropped...<%s>", *psz);
      continue;
    }
    walk.vecNames.emplace_back(szFull);
  }
  // The caller still gets the zeroed area here, an empty list that has to be freed.
  if (walk.vecNames.empty()) return OS_STS_SUCCESS;

  std::vector<uint64_t> vecPids;
  if (osp::ProcessForEach(&OnProcess, &vecPids) != 0) {
    OSLOG(OS_LOG_ERROR, "EnumProcesses failed...");
    return OS_STS_SUCCESS;
  }
  // Only logged: the 262144 ids collected so far are still walked.
  if (vecPids.size() >= kMaxProcesses) OSLOG(OS_LOG_ERROR, "EnumProcesses failed (too many processes)...");
  const uint64_t u64Self = osp::GetCurrentProcessId();
  // The extra 128 bytes are for the fields in front of the path.
  char szLine[kNameSize + 128];
  char szPath[kNameSize];
  for (const uint64_t u64Pid : vecPids) {
    if (u64Pid <= 4 || u64Pid == u64Self || walk.iCount >= kFilled) continue;
    walk.u64Pid = u64Pid;
    walk.bDone = false;
    // A process we may not look into, or one that has just ended, is skipped.
    if (osp::ProcessProgramLink(u64Pid, walk.szProcess, sizeof(walk.szProcess)) != 0) continue;
    osp::ProcessForEachMapLine(u64Pid, szLine, sizeof(szLine), &OnMapLine, &walk);
  }
  // Descriptors come after all mappings, so mappings get the slots first, and a file both mapped
  // and open keeps its mapping record.
  for (const uint64_t u64Pid : vecPids) {
    if (u64Pid <= 4 || u64Pid == u64Self || walk.iCount >= kFilled) continue;
    walk.u64Pid = u64Pid;
    if (osp::ProcessProgramLink(u64Pid, walk.szProcess, sizeof(walk.szProcess)) != 0) continue;
    osp::ProcessForEachOpenFile(u64Pid, szPath, sizeof(szPath), &OnOpenFile, &walk);
  }
  if (walk.iCount > 1) {
    // Compares whole records as bytes, so they order by process name first, then path. Only the
    // filled part is sorted; the zeroed records would otherwise move to the front.
    std::sort(walk.pentries, walk.pentries + walk.iCount, [](const OsFilesInUseEntry& a, const OsFilesInUseEntry& b) {
      return std::memcmp(&a, &b, sizeof(OsFilesInUseEntry)) < 0;
    });
  }
  return OS_STS_SUCCESS;
}

void FilesInUseStop() { OSTRACE(OS_LOG_TRACE, "FilesInUseStop>>> nothing kept..."); }
