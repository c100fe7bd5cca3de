// The resource footer readers on an outside program file: the appended
// footer and the ELF section headers. The input is the whole file, held in a
// buffer of exactly its size so the sanitizers see any read beyond it; every
// entry a reader accepts must lie inside its resource area.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

// The footer reader is driven directly.
#include "internal/files/cosresource_footer.h"
#include "../fuzz_check.h"

namespace {

using osfuzz::Check;

void CheckFooter(const uint8_t* a_pu8File, size_t a_size, const uint8_t* a_pu8Footer,
                 const cosresource::FooterPlace& a_place) {
  Check(a_place.u64AreaStart <= a_place.u64AreaEnd && a_place.u64AreaEnd <= a_size);
  Check(a_place.u64AreaEnd - a_place.u64AreaStart >= cosresource::kFooterSize);
  const uint64_t u64Limit = a_place.u64AreaEnd - cosresource::kFooterSize;
  volatile uint8_t u8Sum = 0;
  for (size_t i = 0; i < cosresource::kFooterEntries; ++i) {
    if (!cosresource::EntryUsed(a_pu8Footer, i)) continue;
    const uint64_t u64Offset = cosresource::EntryOffset(a_pu8Footer, i);
    const uint64_t u64Size = cosresource::EntrySize(a_pu8Footer, i);
    Check(u64Offset >= a_place.u64AreaStart && u64Offset <= u64Limit && u64Size <= u64Limit - u64Offset);
    for (uint64_t u = 0; u < u64Size; ++u) u8Sum = uint8_t(u8Sum + a_pu8File[u64Offset + u]);
    Check(cosresource::EntryName(a_pu8Footer, i).size() <= cosresource::kFooterNameSize);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* a_pu8Data, size_t a_size) {
  std::vector<uint8_t> vecFile(a_pu8Data, a_pu8Data + a_size);
  const uint8_t* pu8 = vecFile.empty() ? nullptr : vecFile.data();
  uint8_t au8Footer[cosresource::kFooterSize];
  cosresource::FooterPlace place = {0, 0, false};
  if (cosresource::ReadAppended(pu8, a_size, au8Footer, &place) == cosresource::Found::kFooter) {
    CheckFooter(pu8, a_size, au8Footer, place);
    // The reader takes a name that fills all 32 bytes of its field; the
    // writer keeps names to 31 characters. Every list within that builds an
    // area that reads back as the same list; any other is refused.
    const std::vector<cosresource::Resource> vecList = cosresource::ListResources(pu8, au8Footer);
    bool bWritable = true;
    for (const cosresource::Resource& r : vecList) {
      bWritable = bWritable && !r.strName.empty() && r.strName.size() < cosresource::kFooterNameSize;
    }
    std::vector<uint8_t> vecArea;
    Check(cosresource::BuildArea(vecList, &vecArea) == bWritable);
    if (bWritable) {
      cosresource::FooterPlace placeArea;
      uint8_t au8Again[cosresource::kFooterSize];
      Check(cosresource::ReadAppended(vecArea.data(), vecArea.size(), au8Again, &placeArea) ==
            cosresource::Found::kFooter);
      const std::vector<cosresource::Resource> vecAgain = cosresource::ListResources(vecArea.data(), au8Again);
      Check(vecAgain.size() == vecList.size());
      for (size_t i = 0; i < vecList.size() && i < vecAgain.size(); ++i) {
        Check(vecAgain[i].strName == vecList[i].strName && vecAgain[i].vecData == vecList[i].vecData);
      }
    }
  }
  uint64_t u64Offset = 0, u64Size = 0;
  if (cosresource::FindElfSection(pu8, a_size, &u64Offset, &u64Size) == cosresource::Found::kFooter) {
    Check(u64Offset <= a_size && u64Size <= a_size - u64Offset);
  }
  if (cosresource::ReadElf(pu8, a_size, au8Footer, &place) == cosresource::Found::kFooter) {
    Check(place.bElf);
    CheckFooter(pu8, a_size, au8Footer, place);
  }
  return 0;
}
