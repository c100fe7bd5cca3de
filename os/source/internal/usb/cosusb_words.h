// The word tables of the pipe description: pipe names, pipe flags and wire
// names, each looked up without case.
#pragma once

#include <cstdint>

namespace cosusb {

struct Word {
  const char* szName;
  uint32_t u32Value;
};

// 14 pipes (OS_USBPIPE_UNDEFINED .. OS_USBPIPE_LAST), 11 flags in their
// table order, 18 wires ("undefined" .. "last").
extern const Word g_awordPipe[];
extern const int32_t g_lWordsPipe;
extern const Word g_awordPipeFlag[];
extern const int32_t g_lWordsPipeFlag;
extern const Word g_awordWire[];
extern const int32_t g_lWordsWire;

// True with the value of the first row whose name equals the text.
bool WordFind(const Word* a_aword, int32_t a_lWords, const char* a_szText, uint32_t* a_pu32Value);
// The name of a value, NULL when no row has it.
const char* WordName(const Word* a_aword, int32_t a_lWords, uint32_t a_u32Value);

}  // namespace cosusb
