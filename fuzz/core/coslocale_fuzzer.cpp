// Feeds outside bytes to the text converters: UTF-8 to UTF-16 and back, and
// the code-page conversions of a language chosen by the first byte. The
// second byte chooses the destination size, so short destinations are hit.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "os_coslocale.h"
#include "os_cosmem.h"

namespace {

// Languages with distinct code pages: 1252, 1250, 1251, 1253, 1254, 1255,
// 1256, 1257, 1258, 932, 936, 949, 950, 874, and none.
const char* const s_aszLanguages[] = {"de_deu", "pl_pol", "ru_rus", "el_grc", "tr_tur", "he_isr", "ar_arb", "et_est",
                                      "vi_vnm", "jp_jpn", "ch_chn", "ko_kor", "ch_twn", "th_tha", "as_ind"};

void Check(bool a_b) {
  if (!a_b) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* a_pu8Data, size_t a_sizeData) {
  static COsMem* s_posmem = new COsMem(OS_MEMMETHOD_GLOBALALLOC, true);
  static COsLocale* s_poslocale = new COsLocale();
  (void)s_posmem;
  if (a_sizeData < 2) return 0;
  s_poslocale->SetLanguage(s_aszLanguages[a_pu8Data[0] % (sizeof(s_aszLanguages) / sizeof(s_aszLanguages[0]))]);
  const size_t sizeDst = a_pu8Data[1] % 64 + 1;
  std::string str(reinterpret_cast<const char*>(a_pu8Data + 2), a_sizeData - 2);
  str = str.substr(0, str.find('\0'));
  const char* sz = str.c_str();

  // UTF-8 -> UTF-16 -> UTF-8 gives back valid input exactly.
  std::vector<char16_t> wsz(str.size() * 2 + 2);
  int32_t i32Units = CopyStringFromUtf8(wsz.data(), wsz.size(), sz);
  if (i32Units > 0) {
    Check(wsz[static_cast<size_t>(i32Units) - 1] == 0);
    std::vector<char> back(str.size() + 1);
    Check(CopyUtf8FromUnicode(back.data(), back.size(), wsz.data(), -1) == (str.empty() ? 0 : int32_t(str.size() + 1)));
    Check(std::strcmp(back.data(), sz) == 0);
    Check(Utf8LengthFromUnicode(wsz.data(), -1) == int32_t(str.size()));
  }
  // Bounded destinations never overrun (the guard bytes stay).
  std::vector<char16_t> wszSmall(sizeDst + 1, 0x5A5A);
  int32_t i32 = CopyStringFromUtf8(wszSmall.data(), sizeDst, sz);
  Check(i32 >= 0 && static_cast<size_t>(i32) <= sizeDst && wszSmall[sizeDst] == 0x5A5A);
  std::vector<char> small(sizeDst + 1, 'Z');
  i32 = CopyUtf8FromUnicode(small.data(), sizeDst, wsz.data(), -1);
  Check(i32 >= 0 && static_cast<size_t>(i32) <= sizeDst && small[sizeDst] == 'Z');

  // Arbitrary UTF-16 (lone surrogates included) from the raw bytes.
  std::vector<char16_t> wszRaw((a_sizeData - 2) / 2 + 1, 0);
  for (size_t i = 0; i + 1 < wszRaw.size(); ++i) {
    wszRaw[i] = static_cast<char16_t>(a_pu8Data[2 + 2 * i] | (a_pu8Data[3 + 2 * i] << 8));
    if (wszRaw[i] == 0) break;
  }
  i32 = CopyUtf8FromUnicode(small.data(), sizeDst, wszRaw.data(), -1);
  Check(i32 >= 0 && static_cast<size_t>(i32) <= sizeDst && small[sizeDst] == 'Z');

  // The code page of the chosen language, both ways.
  i32 = s_poslocale->CopyUnicodeFromMultibyte(wszSmall.data(), sizeDst, sz);
  Check(i32 >= 0 && static_cast<size_t>(i32) <= sizeDst && wszSmall[sizeDst] == 0x5A5A);
  i32 = s_poslocale->CopyMultibyteFromUnicode(small.data(), sizeDst, wszRaw.data());
  Check(i32 >= 0 && static_cast<size_t>(i32) <= sizeDst && small[sizeDst] == 'Z');
  i32 = s_poslocale->CopyUtf8FromAnsi(small.data(), sizeDst, sz);
  Check(i32 >= 0 && static_cast<size_t>(i32) <= sizeDst && small[sizeDst] == 'Z');
  i32 = s_poslocale->CopyAnsiFromUtf8(small.data(), sizeDst, sz);
  Check(i32 >= 0 && static_cast<size_t>(i32) <= sizeDst && small[sizeDst] == 'Z');
  return 0;
}
