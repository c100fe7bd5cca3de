// The JSON reader over outside text. A text either fails to load and leaves
// the object empty, or loads, and then every read stays inside its buffer,
// the whole document reads back, the writer's text loads again, and the XML
// made of it is well-formed. The first byte picks the buffer size, the
// paths' indexes and the XML form.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "os_cosjson.h"
#include "os_coslocale.h"
#include "os_cosmem.h"
#include "../fuzz_check.h"
#include "../xml_wellformed_check.h"

namespace {

using osfuzz::Check;

const char* const s_aszPaths[] = {"a",   "a.b",   "SystemStatus.Vid", "list[0]", "list[1].name",
                                  "[0]", "[1].a", "[0].a[0]",         "type",    "a.b.c.d"};

void Read(COsJson& a_json, const char* a_szPath, size_t a_sizeBuffer) {
  size_t sizeLength = 0;
  EOSJSONTYPE eosjsontype = OS_JSONTYPE_NONE;
  const bool bFound = a_json.Get(a_szPath, nullptr, 0, &eosjsontype, true, &sizeLength);
  if (bFound) Check(eosjsontype >= OS_JSONTYPE_ARRAY && eosjsontype <= OS_JSONTYPE_NULL);
  if (a_sizeBuffer == 0) return;
  // Exactly as large as stated, so that the sanitizers see a write beyond.
  std::vector<char> vch(a_sizeBuffer);
  size_t sizeOut = 0;
  if (a_json.Get(a_szPath, vch.data(), vch.size(), nullptr, true, &sizeOut)) {
    Check(bFound && sizeOut == sizeLength && sizeOut < a_sizeBuffer && vch[sizeOut] == 0);
  } else {
    Check(vch[0] == 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* a_pu8Data, size_t a_sizeData) {
  static COsMem* s_posmem = g_posmem ? g_posmem : new COsMem(OS_MEMMETHOD_GLOBALALLOC, true);
  (void)s_posmem;
  if (a_sizeData == 0) return 0;
  const uint8_t u8Param = a_pu8Data[0];
  const std::string strText(reinterpret_cast<const char*>(a_pu8Data + 1), a_sizeData - 1);
  const bool bEdit = strText.size() < 4096;

  COsJson json;
  uint32_t u32Position = 0;
  if (!json.Load(strText.c_str(), &u32Position, bEdit)) {
    Check(u32Position <= strText.size());
    Check(!json.Get("", nullptr, 0, nullptr, true, nullptr));
    return 0;
  }
  // The whole document is the text itself.
  size_t sizeLength = 0;
  Check(json.Get("", nullptr, 0, nullptr, true, &sizeLength));
  Check(sizeLength == std::strlen(strText.c_str()));

  const size_t sizeBuffer = u8Param & 0x3F;
  for (const char* szPath : s_aszPaths) Read(json, szPath, sizeBuffer);
  const std::string strIndexed = "[" + std::to_string(u8Param >> 6) + "]";
  Read(json, strIndexed.c_str(), sizeBuffer);
  Read(json, ("list" + strIndexed).c_str(), sizeBuffer);
  const int32_t i32 = json.FindKey("list[].name", 0, 8);
  Check(i32 >= -1 && i32 < 8);

  char* szXml = nullptr;
  if (json.GetXml(&szXml, (u8Param & 1) ? "root" : nullptr, (u8Param & 2) ? "item" : nullptr, (u8Param & 4) != 0,
                  (u8Param >> 3) & 3)) {
    Check(szXml != nullptr && osfuzz::IsWellFormedXml(szXml));
    OsMemFree(szXml, __FILE__, __LINE__, OS_LOG_MEM, true);
  }
  json.Dump(false);

  if (bEdit) {
    json.EditAdd("added.name", strText.c_str(), OS_JSONTYPE_STRING, 0);
    char16_t* pwsz = nullptr;
    if (json.EditMakeString(&pwsz)) {
      // What the writer writes reads again.
      const int32_t i32Length = CopyUtf8FromUnicode(nullptr, 0, pwsz, -1);
      std::string strWritten(static_cast<size_t>(i32Length) + 1, '\0');
      CopyUtf8FromUnicode(strWritten.data(), strWritten.size(), pwsz, -1);
      OsMemFree(pwsz, __FILE__, __LINE__, OS_LOG_MEM, true);
      COsJson again;
      Check(again.Load(strWritten.c_str(), nullptr, false));
    }
  }
  return 0;
}
