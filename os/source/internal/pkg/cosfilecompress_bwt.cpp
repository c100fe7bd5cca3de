// The rotation sort of one block and its inverse.
//
// Rows are sorted by prefix doubling over the cyclic block: rows start in
// groups of equal first two bytes, and each round sorts every group that is
// still tied by the rank of the row h bytes further on, which orders it by
// 2h bytes. Only tied groups are looked at again, so a round costs what is
// still unsorted, and a block of runs needs about 16 rounds instead of
// comparisons that run over the whole block.
#include <algorithm>
#include <cstring>
#include <vector>

#include "os_cosfilecompress.h"
#include "os_coslog.h"
#include "os_cosmem.h"

namespace cosfilecompress {
namespace {

struct Group {
  uint32_t u32Begin;
  uint32_t u32End;  // one past
};

// The second array holds the ranks (n + 1 entries) and, 8-byte aligned
// behind them, the keyed rows a round sorts (n + 1 entries of 64 bits).
size_t SecondEntries(uint32_t a_u32Capacity) {
  const size_t sizeRank = (static_cast<size_t>(a_u32Capacity) + 2) & ~static_cast<size_t>(1);
  return sizeRank + 2 * (static_cast<size_t>(a_u32Capacity) + 1);
}

uint64_t* Keyed(uint32_t* a_pu32Second, uint32_t a_u32Capacity) {
  const size_t sizeRank = (static_cast<size_t>(a_u32Capacity) + 2) & ~static_cast<size_t>(1);
  return reinterpret_cast<uint64_t*>(a_pu32Second + sizeRank);
}

bool PrepareArrays(uint32_t a_u32Length, uint32_t** a_ppu32Sorted, uint32_t** a_ppu32Second,
                   uint32_t* a_pu32Capacity) {
  if (*a_ppu32Sorted != nullptr && *a_ppu32Second != nullptr && *a_pu32Capacity >= a_u32Length) {
    return true;
  }
  if (*a_ppu32Sorted != nullptr) OsMemFree(*a_ppu32Sorted, __FILE__, __LINE__, OS_LOG_MEMVIRTUAL, true);
  if (*a_ppu32Second != nullptr) OsMemFree(*a_ppu32Second, __FILE__, __LINE__, OS_LOG_MEMVIRTUAL, true);
  *a_ppu32Sorted = nullptr;
  *a_ppu32Second = nullptr;
  *a_pu32Capacity = 0;
  const size_t sizeSorted = (static_cast<size_t>(a_u32Length) + 1) * sizeof(uint32_t);
  const size_t sizeSecond = SecondEntries(a_u32Length) * sizeof(uint32_t);
  uint32_t* pu32Sorted = static_cast<uint32_t*>(
      OsMemAlloc(sizeSorted, __FILE__, __LINE__, OS_LOG_MEMVIRTUAL, true, "BWTTransform sorted"));
  uint32_t* pu32Second = static_cast<uint32_t*>(
      OsMemAlloc(sizeSecond, __FILE__, __LINE__, OS_LOG_MEMVIRTUAL, true, "BWTTransform ranks"));
  if (pu32Sorted == nullptr || pu32Second == nullptr) {
    OSLOG(OS_LOG_ALWAYS, "OsMemAlloc failed...");
    if (pu32Sorted != nullptr) OsMemFree(pu32Sorted, __FILE__, __LINE__, OS_LOG_MEMVIRTUAL, true);
    if (pu32Second != nullptr) OsMemFree(pu32Second, __FILE__, __LINE__, OS_LOG_MEMVIRTUAL, true);
    return false;
  }
  *a_ppu32Sorted = pu32Sorted;
  *a_ppu32Second = pu32Second;
  *a_pu32Capacity = a_u32Length;
  return true;
}

// Sorts the rows of a block of n >= 2 bytes into a_pu32Sorted.
void SortRotations(const uint8_t* a_pu8, uint32_t a_u32N, uint32_t* a_pu32Sorted, uint32_t* a_pu32Rank,
                   uint64_t* a_pu64Keyed) {
  const uint32_t n = a_u32N;
  uint32_t* const sa = a_pu32Sorted;
  uint32_t* const rank = a_pu32Rank;

  // Two counting passes order the rows by their first two bytes (the second
  // byte first, into the rank array as scratch).
  uint32_t au32Count[257];
  std::memset(au32Count, 0, sizeof(au32Count));
  for (uint32_t i = 0; i < n; ++i) ++au32Count[a_pu8[i + 1 == n ? 0 : i + 1] + 1];
  for (int b = 0; b < 256; ++b) au32Count[b + 1] += au32Count[b];
  for (uint32_t i = 0; i < n; ++i) rank[au32Count[a_pu8[i + 1 == n ? 0 : i + 1]]++] = i;
  std::memset(au32Count, 0, sizeof(au32Count));
  for (uint32_t i = 0; i < n; ++i) ++au32Count[a_pu8[i] + 1];
  for (int b = 0; b < 256; ++b) au32Count[b + 1] += au32Count[b];
  for (uint32_t j = 0; j < n; ++j) {
    const uint32_t i = rank[j];
    sa[au32Count[a_pu8[i]]++] = i;
  }

  // A row's rank is the last place of its group.
  std::vector<Group> vgroup;
  std::vector<Group> vgroupNext;
  auto pair = [&](uint32_t i) {
    return static_cast<uint32_t>(a_pu8[i]) << 8 | a_pu8[i + 1 == n ? 0 : i + 1];
  };
  for (uint32_t j = 0; j < n;) {
    uint32_t k = j + 1;
    const uint32_t u32Key = pair(sa[j]);
    while (k < n && pair(sa[k]) == u32Key) ++k;
    for (uint32_t m = j; m < k; ++m) rank[sa[m]] = k - 1;
    if (k - j > 1) vgroup.push_back({j, k});
    j = k;
  }

  for (uint32_t h = 2; !vgroup.empty() && h < n; h = h > n / 2 ? n : h * 2) {
    vgroupNext.clear();
    for (const Group& group : vgroup) {
      // The keys are taken before any rank of the group changes.
      uint64_t* const pu64 = a_pu64Keyed + group.u32Begin;
      const uint32_t u32Size = group.u32End - group.u32Begin;
      bool bTied = true;
      for (uint32_t m = 0; m < u32Size; ++m) {
        const uint32_t i = sa[group.u32Begin + m];
        const uint32_t u32Next = i >= n - h ? i - (n - h) : i + h;
        pu64[m] = static_cast<uint64_t>(rank[u32Next]) << 32 | i;
        bTied = bTied && (pu64[m] >> 32) == (pu64[0] >> 32);
      }
      if (bTied) {
        vgroupNext.push_back(group);
        continue;
      }
      std::sort(pu64, pu64 + u32Size);
      for (uint32_t m = 0; m < u32Size; ++m) sa[group.u32Begin + m] = static_cast<uint32_t>(pu64[m]);
      for (uint32_t m = 0; m < u32Size;) {
        uint32_t k = m + 1;
        while (k < u32Size && (pu64[k] >> 32) == (pu64[m] >> 32)) ++k;
        for (uint32_t x = m; x < k; ++x) rank[sa[group.u32Begin + x]] = group.u32Begin + k - 1;
        if (k - m > 1) vgroupNext.push_back({group.u32Begin + m, group.u32Begin + k});
        m = k;
      }
    }
    vgroup.swap(vgroupNext);
  }

  // What is still tied are equal rotations (the block repeats): any order
  // gives the same bytes; the block's own row goes first, then the others
  // from the last, as a stable sort from the order 0, n-1, ..., 1 leaves them.
  for (const Group& group : vgroup) {
    std::sort(sa + group.u32Begin, sa + group.u32End, [n](uint32_t a, uint32_t b) {
      return (a == 0 ? 0 : n - a) < (b == 0 ? 0 : n - b);
    });
  }
}

}  // namespace
}  // namespace cosfilecompress

EOSSTS BWTTransform(uint8_t* a_pu8Output, uint32_t a_u32OutputSize, const uint8_t* a_pu8Input, uint32_t a_u32Length,
                    uint32_t* a_pu32Primary, uint32_t** a_ppu32Sorted, uint32_t** a_ppu32Initial,
                    uint32_t* a_pu32Capacity) {
  if (a_pu32Primary == nullptr || (a_u32Length > 0 && (a_pu8Output == nullptr || a_pu8Input == nullptr))) {
    OSLOG(OS_LOG_ALWAYS, "BWTTransform: missing argument...");
    return OS_STS_FAIL;
  }
  if (a_u32OutputSize < a_u32Length) {
    OSLOG(OS_LOG_ALWAYS, "a_szOutput buffer is too small...");
    return OS_STS_FAIL;
  }
  if (a_u32Length == UINT32_MAX) {
    OSLOG(OS_LOG_ALWAYS, "Buffer overflow, need a bigger uNumber_t...");
    return OS_STS_FAIL;
  }
  if (a_u32Length == 0) {
    *a_pu32Primary = 0;
    return OS_STS_SUCCESS;
  }
  if (a_u32Length == 1) {
    a_pu8Output[0] = a_pu8Input[0];
    *a_pu32Primary = 1;
    return OS_STS_SUCCESS;
  }
  // Without the caller's arrays the call makes its own for this block.
  uint32_t* pu32Sorted = nullptr;
  uint32_t* pu32Second = nullptr;
  uint32_t u32Capacity = 0;
  const bool bOwn = a_ppu32Sorted == nullptr || a_ppu32Initial == nullptr || a_pu32Capacity == nullptr;
  uint32_t** ppu32Sorted = bOwn ? &pu32Sorted : a_ppu32Sorted;
  uint32_t** ppu32Second = bOwn ? &pu32Second : a_ppu32Initial;
  uint32_t* pu32Capacity = bOwn ? &u32Capacity : a_pu32Capacity;
  if (!cosfilecompress::PrepareArrays(a_u32Length, ppu32Sorted, ppu32Second, pu32Capacity)) {
    return OS_STS_FAIL;
  }
  uint32_t* const sa = *ppu32Sorted;
  cosfilecompress::SortRotations(a_pu8Input, a_u32Length, sa, *ppu32Second,
                                 cosfilecompress::Keyed(*ppu32Second, *pu32Capacity));
  uint32_t u32Primary = 0;
  for (uint32_t i = 0; i < a_u32Length; ++i) {
    const uint32_t r = sa[i];
    if (r == 0) u32Primary = i;
    a_pu8Output[i] = a_pu8Input[r == 0 ? a_u32Length - 1 : r - 1];
  }
  *a_pu32Primary = u32Primary;
  if (bOwn) {
    OsMemFree(pu32Sorted, __FILE__, __LINE__, OS_LOG_MEMVIRTUAL, true);
    OsMemFree(pu32Second, __FILE__, __LINE__, OS_LOG_MEMVIRTUAL, true);
  }
  return OS_STS_SUCCESS;
}

EOSSTS BWTUntransform(uint8_t* a_pu8Output, uint32_t a_u32OutputSize, const uint8_t* a_pu8Input, uint32_t a_u32Length,
                      uint32_t a_u32Primary) {
  if (a_u32Length > 0 && (a_pu8Output == nullptr || a_pu8Input == nullptr)) {
    OSLOG(OS_LOG_ALWAYS, "BWTUntransform: missing argument...");
    return OS_STS_FAIL;
  }
  if (a_u32OutputSize < a_u32Length) {
    OSLOG(OS_LOG_ALWAYS, "Output buffer is too small...");
    return OS_STS_FAIL;
  }
  if (a_u32Primary > a_u32Length || (a_u32Primary == a_u32Length && a_u32Length > 1)) {
    OSLOG(OS_LOG_ERROR, "BWTUntransform: primary index %u outside a block of %u bytes...", a_u32Primary, a_u32Length);
    return OS_STS_FAIL;
  }
  if (a_u32Length == 0) {
    return OS_STS_SUCCESS;
  }
  // A one-byte block is its own transform (its primary index is 1, past
  // the table's rows).
  if (a_u32Length == 1) {
    a_pu8Output[0] = a_pu8Input[0];
    return OS_STS_SUCCESS;
  }
  uint32_t* pu32T = static_cast<uint32_t*>(OsMemAlloc((static_cast<size_t>(a_u32Length) + 1) * sizeof(uint32_t),
                                                      __FILE__, __LINE__, OS_LOG_MEMVIRTUAL, true, "BWTUntransform"));
  if (pu32T == nullptr) {
    OSLOG(OS_LOG_ALWAYS, "OsMemAlloc failed...");
    return OS_STS_FAIL;
  }
  uint32_t au32Start[256];
  uint32_t au32Count[256];
  std::memset(au32Count, 0, sizeof(au32Count));
  for (uint32_t i = 0; i < a_u32Length; ++i) ++au32Count[a_pu8Input[i]];
  uint32_t u32Sum = 0;
  for (int b = 0; b < 256; ++b) {
    au32Start[b] = u32Sum;
    u32Sum += au32Count[b];
  }
  for (uint32_t i = 0; i < a_u32Length; ++i) pu32T[au32Start[a_pu8Input[i]]++] = i;
  uint32_t q = pu32T[a_u32Primary];
  for (uint32_t k = 0; k < a_u32Length; ++k) {
    a_pu8Output[k] = a_pu8Input[q];
    q = pu32T[q];
  }
  OsMemFree(pu32T, __FILE__, __LINE__, OS_LOG_MEMVIRTUAL, true);
  return OS_STS_SUCCESS;
}
