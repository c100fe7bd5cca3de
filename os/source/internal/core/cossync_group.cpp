/*
 * Creates, maps and releases the shared record file of a group, with OFD locks telling a live
 * record from a leftover. GroupMap tries the write lock first: getting it proves that no mapper is
 * left, so the record is cleared before the lock becomes the read lock that mappers keep.
 * GroupUnmap tries the same write lock, and whoever gets it removes the file.
 */
#include "internal/core/cossync_group.h"

#include <cerrno>
#include <cstring>

#include "internal/core/coscfg_read.h"
#include "os_cosglobals.h"
#include "os_cosstring.h"
#include "osp_fs.h"
#include "osp_lasterror.h"
#include "osp_mapping.h"
#include "osp_ofdlock.h"
#include "osp_time.h"

namespace {

bool Lock(int a_iFd, short a_sType) { return osp::OfdLock(a_iFd, a_sType, 0, 1, false); }

bool SameFile(int a_iFd, const char* a_szPath) { return osp::FsSameFile(a_iFd, a_szPath) == 0; }

}  // namespace

namespace cossync {

void GroupFolder(char* a_szDst, size_t a_sizeDst) {
  if (a_sizeDst == 0) return;
  a_szDst[0] = '\0';
  if (g_poscfg != nullptr &&
      SStrCpy(a_szDst, a_sizeDst, coscfgread::Get(OS_CFGSECTION_MAIN, OS_CFGTAG_ROOTCOMMONDIRECTORY)) != 0) {
    a_szDst[0] = '\0';
  }
}

OsSyncGroup* GroupMap(const char* a_szPath, int* a_piFd, bool* a_pbCreated) {
  *a_piFd = -1;
  *a_pbCreated = false;
  for (int iTry = 0; iTry < 5000; ++iTry) {
    int iFd = -1;
    if (const int iErr = osp::MapFileOpenRecord(a_szPath, &iFd); iErr != 0) {
      osp::SetLastError(static_cast<uint32_t>(iErr));
      return nullptr;
    }
    bool bCreated = false;
    if (Lock(iFd, osp::kOfdWrite)) {
      // No live mapper: new, or a leftover; start from a clear record.
      if (!SameFile(iFd, a_szPath)) {
        osp::MapFileClose(iFd);
        continue;
      }
      int iErr = osp::MapFileReset(iFd, kGroupSize);
      // From here on others can join, so the record must already be clear.
      if (iErr == 0 && !Lock(iFd, osp::kOfdRead)) iErr = static_cast<int>(osp::SetLastErrorFromErrno());
      if (iErr != 0) {
        osp::SetLastError(static_cast<uint32_t>(iErr));
        osp::MapFileClose(iFd);
        osp::FsUnlink(a_szPath);
        return nullptr;
      }
      bCreated = true;
    } else if (!Lock(iFd, osp::kOfdRead) || !SameFile(iFd, a_szPath)) {
      // Being made or removed right now.
      osp::MapFileClose(iFd);
      osp::SleepMs(1);
      continue;
    }
    uint64_t u64Size = 0;
    if (!osp::MapFileSize(iFd, &u64Size) || u64Size < kGroupSize) {
      // Too short to map without faulting: not one of our records.
      osp::SetLastError(EINVAL);
      osp::MapFileClose(iFd);
      return nullptr;
    }
    void* pv = osp::MapView(iFd, 0, kGroupSize, osp::OSP_MAPACCESS_READWRITE);
    if (pv == nullptr) {
      GroupUnmap(nullptr, iFd, a_szPath);
      return nullptr;
    }
    *a_piFd = iFd;
    *a_pbCreated = bCreated;
    return static_cast<OsSyncGroup*>(pv);
  }
  // Reached after 5000 rounds without a stable file.
  osp::SetLastError(EBUSY);
  return nullptr;
}

void GroupUnmap(OsSyncGroup* a_possyncgroup, int a_iFd, const char* a_szPath) {
  if (a_possyncgroup != nullptr) osp::UnmapView(a_possyncgroup);
  if (a_iFd < 0) return;
  if (Lock(a_iFd, osp::kOfdWrite) && SameFile(a_iFd, a_szPath)) osp::FsUnlink(a_szPath);
  osp::MapFileClose(a_iFd);
}

}  // namespace cossync
