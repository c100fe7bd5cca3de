/*
 * Measures how the process's address space is divided into used and free stretches. Each line of
 * the memory map is parsed into a Mapping and handed to a callback, so the map is never held as a
 * whole. Summarise drives the walk: OnMapping joins touching mappings into runs, and the spaces
 * between them become gaps. Both are offered to lists that keep only the largest. OsMemGetFreeList
 * then copies out the sizes of the largest gaps.
 */
#include "internal/core/cosmem_report_maps.h"

#include <cstring>

#include "os_coslog.h"
#include "os_cosmem.h"
#include "osp_procinfo.h"

namespace cosmem {

namespace {

// Reads lower-case digits only and leaves the pointer at the first other character, which
// ParseLine checks as the separator.
uint64_t Hex(const char** a_psz) {
  uint64_t u64 = 0;
  const char* sz = *a_psz;
  for (;; ++sz) {
    const char ch = *sz;
    if (ch >= '0' && ch <= '9') {
      u64 = u64 * 16 + static_cast<uint64_t>(ch - '0');
    } else if (ch >= 'a' && ch <= 'f') {
      u64 = u64 * 16 + static_cast<uint64_t>(ch - 'a' + 10);
    } else {
      break;
    }
  }
  *a_psz = sz;
  return u64;
}

// "start-end perms offset dev inode [path]"
bool ParseLine(const char* a_szLine, Mapping* a_pmapping) {
  const char* sz = a_szLine;
  a_pmapping->u64Start = Hex(&sz);
  if (*sz != '-') return false;
  ++sz;
  a_pmapping->u64End = Hex(&sz);
  // The space and the four permission letters must be present before they are read by position.
  if (*sz != ' ' || std::strlen(sz) < 5) return false;
  ++sz;
  a_pmapping->bRead = sz[0] == 'r';
  a_pmapping->bWrite = sz[1] == 'w';
  a_pmapping->bExecute = sz[2] == 'x';
  a_pmapping->bShared = sz[3] == 's';
  sz += 4;
  // Offset, device, then the inode: 0 for anonymous memory.
  for (int i = 0; i < 3 && *sz != 0; ++i) {
    while (*sz == ' ') ++sz;
    while (*sz != ' ' && *sz != 0) ++sz;
  }
  while (*sz == ' ') ++sz;
  // Inode numbers have no leading zeros, so the first digit alone tells a real inode from 0.
  a_pmapping->bFile = *sz >= '1' && *sz <= '9';
  return a_pmapping->u64End > a_pmapping->u64Start;
}

struct MapWalk {
  MappingProc pfnproc;
  void* pvArg;
};

bool OnMapLine(const char* a_szLine, void* a_pvArg) {
  const MapWalk* pmapwalk = static_cast<const MapWalk*>(a_pvArg);
  Mapping mapping;
  // A line that does not parse is skipped and the walk goes on.
  if (ParseLine(a_szLine, &mapping)) pmapwalk->pfnproc(mapping, pmapwalk->pvArg);
  return true;
}

}  // namespace

// Insertion into a sorted list that must start zeroed. Offering 6 to 9, 5, 3 gives 9, 6, 5, 3, and
// a full list loses its smallest. A size equal to the smallest of a full list is not taken.
void ChunkList::Offer(uint64_t a_u64Start, uint64_t a_u64End) {
  const uint64_t u64Size = a_u64End - a_u64Start;
  if (u64Size == 0 || u64Size <= achunk[kChunkCount - 1].u64Size) return;
  int i = kChunkCount - 1;
  while (i > 0 && achunk[i - 1].u64Size < u64Size) {
    achunk[i] = achunk[i - 1];
    --i;
  }
  achunk[i] = {a_u64Start, a_u64End, u64Size};
}

bool ForEachMapping(MappingProc a_pfnproc, void* a_pvArg) {
  // Only the fields before the path matter; a long path is cut.
  char szLine[1024];
  MapWalk mapwalk{a_pfnproc, a_pvArg};
  return osp::ProcessForEachMapLine(0, szLine, sizeof(szLine), OnMapLine, &mapwalk) == 0;
}

uint64_t UserSpaceLimit(uint64_t a_u64HighestEnd) {
  if (sizeof(void*) == 8) return uint64_t{1} << 47;
  return a_u64HighestEnd > (uint64_t{3} << 30) ? uint64_t{1} << 32 : uint64_t{3} << 30;
}

namespace {

struct WalkState {
  SpaceSummary* pspacesummary;
  uint64_t u64Limit;
  uint64_t u64PreviousEnd;  // the end of the run so far
  uint64_t u64RunStart;
  bool bInRun;
};

void CloseRun(WalkState* a_pws) {
  if (!a_pws->bInRun) return;
  a_pws->pspacesummary->chunklistUsed.Offer(a_pws->u64RunStart, a_pws->u64PreviousEnd);
  a_pws->pspacesummary->i32UsedCount++;
  a_pws->bInRun = false;
}

void Gap(WalkState* a_pws, uint64_t a_u64Start, uint64_t a_u64End) {
  if (a_u64End <= a_u64Start) return;
  a_pws->pspacesummary->chunklistFree.Offer(a_u64Start, a_u64End);
  a_pws->pspacesummary->i32FreeCount++;
  a_pws->pspacesummary->u64FreeBytes += a_u64End - a_u64Start;
}

void OnMapping(const Mapping& a_mapping, void* a_pvArg) {
  WalkState* pws = static_cast<WalkState*>(a_pvArg);
  // Leaves out mappings beyond user space, such as the vsyscall page of x86-64 Linux.
  if (a_mapping.u64Start >= pws->u64Limit) return;
  const uint64_t u64End = a_mapping.u64End < pws->u64Limit ? a_mapping.u64End : pws->u64Limit;
  // Relies on address order. After 0x1000-0x3000 and 0x3000-0x4000, a mapping at 0x6000 closes the
  // run 0x1000-0x4000 and records the gap 0x4000-0x6000.
  if (a_mapping.u64Start > pws->u64PreviousEnd) {
    CloseRun(pws);
    Gap(pws, pws->u64PreviousEnd, a_mapping.u64Start);
  }
  if (!pws->bInRun) {
    pws->bInRun = true;
    pws->u64RunStart = a_mapping.u64Start;
  }
  if (u64End > pws->u64PreviousEnd) pws->u64PreviousEnd = u64End;
}

void OnHighest(const Mapping& a_mapping, void* a_pvArg) {
  uint64_t* pu64 = static_cast<uint64_t*>(a_pvArg);
  if (a_mapping.u64End > *pu64) *pu64 = a_mapping.u64End;
}

}  // namespace

bool Summarise(SpaceSummary* a_pspacesummary) {
  std::memset(a_pspacesummary, 0, sizeof(*a_pspacesummary));
  uint64_t u64Highest = 0;
  // Only a 32-bit process needs this extra walk, since its limit depends on the highest mapping.
  if (sizeof(void*) != 8 && !ForEachMapping(OnHighest, &u64Highest)) return false;
  WalkState ws{a_pspacesummary, UserSpaceLimit(u64Highest), 0, 0, false};
  a_pspacesummary->u64Limit = ws.u64Limit;
  if (!ForEachMapping(OnMapping, &ws)) return false;
  // No mapping follows to close the last run, and the space from there up to the limit is the
  // final gap.
  CloseRun(&ws);
  Gap(&ws, ws.u64PreviousEnd, ws.u64Limit);
  return true;
}

}  // namespace cosmem

EOSSTS OsMemGetFreeList(OsMemList* a_posmemlist) {
  if (a_posmemlist == nullptr) {
    OSLOG(OS_LOG_ALWAYS, "mem>>> a_posmemlist is null...");
    return OS_STS_FAIL;
  }
  std::memset(a_posmemlist, 0, sizeof(*a_posmemlist));
  cosmem::SpaceSummary spacesummary;
  if (!cosmem::Summarise(&spacesummary)) {
    OSLOG(OS_LOG_ERROR, "mem>>> reading /proc/self/maps failed...");
    return OS_STS_FAIL;
  }
  a_posmemlist->i32Count = OS_MEMLIST_SIZE;
  // OS_MEMLIST_SIZE must not exceed kChunkCount. With fewer gaps than places, the remaining sizes
  // are 0.
  for (int i = 0; i < OS_MEMLIST_SIZE; ++i) {
    a_posmemlist->au64Size[i] = spacesummary.chunklistFree.achunk[i].u64Size;
  }
  return OS_STS_SUCCESS;
}
