// The text-level XML helpers on outside text: the first byte picks the output
// size and the flags, the input is the XML text itself, searched for a few
// fixed tags. Outputs are exactly as large as stated, so the sanitizers see
// any write beyond them; every answer is checked against its bound.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "os_cosxmltext.h"
#include "../fuzz_check.h"

namespace {

using osfuzz::Check;

const char* const s_aszTags[][2] = {{"<s>", "</s>"}, {"<a>", "</a>"}, {"<![CDATA[", "]]>"}, {"<task ", ">"}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* a_pu8Data, size_t a_sizeData) {
  if (a_sizeData == 0) return 0;
  const uint8_t u8Param = a_pu8Data[0];
  const std::string strXml(reinterpret_cast<const char*>(a_pu8Data + 1), a_sizeData - 1);
  const char* szXml = strXml.c_str();  // stops at an embedded NUL, as callers' texts do
  const size_t sizeText = std::strlen(szXml);
  const size_t sizeOut = (u8Param & 0x3F) + 1;
  const uint8_t u8Unwrap = (u8Param >> 6) & 1;
  const uint8_t u8Rewrap = (u8Param >> 7) & 1;

  for (const auto& aszTag : s_aszTags) {
    std::vector<char> vchOut(sizeOut);
    if (OsXmlGetTagData(szXml, aszTag[0], aszTag[1], vchOut.data(), vchOut.size(), u8Unwrap, u8Rewrap)) {
      Check(std::strlen(vchOut.data()) < sizeOut);
      if (!u8Rewrap) Check(std::strstr(szXml, vchOut.data()) != nullptr);
    } else {
      Check(vchOut[0] == 0);
    }
    // Unbounded into a buffer as large as the text.
    std::vector<char> vchAll(sizeText + 1);
    if (OsXmlGetTagData(szXml, aszTag[0], aszTag[1], vchAll.data(), 0, u8Unwrap, 0)) {
      Check(std::strlen(vchAll.data()) <= sizeText);
    }
    // In place, on a copy exactly the text's size.
    std::vector<char> vchInPlace(szXml, szXml + sizeText + 1);
    if (!OsXmlGetTagData(vchInPlace.data(), aszTag[0], aszTag[1], vchInPlace.data(), vchInPlace.size(), 0, 0)) {
      Check(vchInPlace[0] == 0);
    }
    // Replacing a value within a text buffer of a fixed size.
    std::vector<char> vchSet(sizeText + 8);
    std::memcpy(vchSet.data(), szXml, sizeText + 1);
    OsXmlSetTagData(vchSet.data(), vchSet.size(), aszTag[0], aszTag[1], "value");
    Check(std::strlen(vchSet.data()) < vchSet.size());
  }

  // Wide: each byte widened to one unit.
  std::u16string wstrXml(szXml, szXml + sizeText);
  std::vector<char16_t> vwchOut(sizeOut);
  if (OsXmlGetTagDataW(wstrXml.c_str(), u"<s>", u"</s>", vwchOut.data(), vwchOut.size(), u8Unwrap)) {
    size_t sizeLen = 0;
    while (vwchOut[sizeLen] != 0) ++sizeLen;
    Check(sizeLen < sizeOut);
  }

  const char* szStart = nullptr;
  int32_t i32Length = 0;
  if (OsXmlFindListItem(&szStart, &i32Length, szXml, "l", "d", (u8Param & 1) ? "n" : nullptr, "b",
                        (u8Param & 2) ? "r" : nullptr) == OS_STS_SUCCESS) {
    Check(szStart >= szXml && i32Length > 0 && szStart + i32Length <= szXml + sizeText);
  }

  uint64_t u64 = 0;
  OsXmlTaskGetId(szXml, &u64);
  OsXmlTaskGetReply(szXml, &u64);
  OsXmlTaskGetBytes(szXml, &u64);
  Check(OsXmlContains(szXml, "", -1));
  OsXmlContainsBoth(szXml, "<s>", "</s>", static_cast<int32_t>(u8Param) - 64);
  return 0;
}
