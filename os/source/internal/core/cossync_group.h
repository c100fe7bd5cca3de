// The group record shared by the members of one synchronisation group, and
// the one place that maps it (so the mapping can move onto the shared-memory
// component without touching the rest).
#pragma once

#include <cstddef>
#include <cstdint>

namespace cossync {

constexpr uint32_t kGroupMembers = 8;
constexpr uint64_t kGroupSize = 4144;

struct OsSyncGroup {
  uint64_t u64Size;                    // 4144, written by the file's creator
  uint32_t u32Lock;                    // spin-lock word guarding the record
  uint32_t au32Handle[kGroupMembers];  // 0 for a free slot
  char aszName[kGroupMembers][512];    // slot order
  uint32_t u32Pad;
};
static_assert(sizeof(OsSyncGroup) == kGroupSize, "group record layout");
static_assert(offsetof(OsSyncGroup, u32Lock) == 8 && offsetof(OsSyncGroup, au32Handle) == 12 &&
                  offsetof(OsSyncGroup, aszName) == 44 && offsetof(OsSyncGroup, u32Pad) == 4140,
              "group record offsets");

// The folder of the group records (configuration tag RootCommonDirectory);
// empty while there is no configuration, so records lie in the current folder.
void GroupFolder(char* a_szDst, size_t a_sizeDst);

// Maps the record file of that path, made when missing. Every mapper keeps an
// OFD read lock on it; a file with no live mapper is a leftover of processes
// that are gone (its handles mean nothing here) and is cleared.
// *a_pbCreated tells that this call made or cleared it. NULL on failure.
OsSyncGroup* GroupMap(const char* a_szPath, int* a_piFd, bool* a_pbCreated);
// Unmaps; the last mapper removes the file.
void GroupUnmap(OsSyncGroup* a_possyncgroup, int a_iFd, const char* a_szPath);

}  // namespace cossync
