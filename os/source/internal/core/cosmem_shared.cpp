// Release of tracked file mappings.
#include "internal/core/cosmem_shared.h"

#include "os_coslog.h"
#include "os_cosmemshared.h"
#include "osp_lasterror.h"
#include "osp_mapping.h"

namespace cosmem {

int64_t SharedForceMemoryMap() { return CfgGetNumber(1, 131, 0); }

int64_t SharedInfoGetLong(int32_t a_i32Id) {
  // Fixed answers, not read from the system information: the primary
  // platform family, and an unknown version index (never the old one, 7).
  return a_i32Id == 7 ? 1 : 0;
}

bool SharedFlushes(uint32_t a_u32MapFlags) {
  return (a_u32MapFlags & (OS_MAPFLAG_READONLY | OS_MAPFLAG_COPYONWRITE | OS_MAPFLAG_TEMPORARY)) == 0;
}

bool SharedFileBacked(const OsMemSlot* a_posmemslot) {
  const int iFile = static_cast<int>(a_posmemslot->hFile);
  const int iMapping = static_cast<int>(a_posmemslot->hMapping);
  return iFile >= 0 && iMapping >= 0 && osp::MapFileSame(iFile, iMapping);
}

void SharedRelease(COsMemImpl* a_posmemimpl, OsMemSlot* a_posmemslot, const char* a_szFile, int a_iLine) {
  const OsMemSlot slot = *a_posmemslot;
  const int iFile = static_cast<int>(slot.hFile);
  const int iMapping = static_cast<int>(slot.hMapping);
  const bool bFileBacked = SharedFileBacked(&slot);
  if (SharedFlushes(slot.u32MapFlags) && !osp::FlushView(slot.pvAddress)) {
    if (g_poslog) {
      g_poslog->Print(a_szFile, a_iLine, OS_LOG_ERROR, "mem>>> FlushViewOfFile failed...<%s>", slot.szName);
    }
  }
  a_posmemimpl->Track(OS_MEMTRACKER_REMOVE, nullptr, nullptr, nullptr, nullptr, a_posmemslot);
  if (!osp::UnmapView(slot.pvAddress)) {
    OSLOG(OS_LOG_ALWAYS, "mem>>> UnmapViewOfFile failed...");
  }
  osp::MapFileClose(iMapping);
  // A page-file mapping's file is its link text: it is never cut or synced.
  if ((slot.u32MapFlags & OS_MAPFLAG_TRUNCATE) && bFileBacked && !osp::MapFileSetSize(iFile, slot.u64Size)) {
    OSLOG(OS_LOG_ALWAYS, "mem>>> SetEndOfFile failed...");
  }
  if ((slot.u32MapFlags & OS_MAPFLAG_FLUSH) &&
      !(slot.u32MapFlags & (OS_MAPFLAG_READONLY | OS_MAPFLAG_COPYONWRITE | OS_MAPFLAG_TEMPORARY)) && iFile >= 0 &&
      !osp::MapFileSync(iFile)) {
    OSLOG(OS_LOG_ALWAYS, "mem>>> FlushFileBuffers failed...<%s> %u", slot.szName, osp::GetLastError());
  }
  // A temporary file goes with its mapping, unless its name now belongs to
  // another file.
  if ((slot.u32MapFlags & OS_MAPFLAG_TEMPORARY) && iFile >= 0 && slot.szName[0] != 0) {
    (void)osp::MapFileUnlinkIfSame(iFile, slot.szName);
  }
  osp::MapFileClose(iFile);
}

}  // namespace cosmem
