/*
 * Translates between the words of a pipe description and their numbers, in both directions, by
 * scanning fixed tables from the top. WordFind goes from text to value and WordName from value to
 * text; both take the table and its row count, so one pair of functions serves pipes, flags and
 * wires. The first matching row wins, so row order would matter if a name or value appeared twice.
 * The tables are constant, so lookups share no changing state.
 */
#include "internal/usb/cosusb_words.h"

#include "internal/core/cosstring_case.h"
#include "os_cosusbopen.h"

namespace cosusb {

// The undefined and last markers are rows too, so a successful lookup does not prove that the
// value is a usable pipe.
const Word g_awordPipe[] = {
    {"OS_USBPIPE_UNDEFINED", OS_USBPIPE_UNDEFINED},
    {"OS_USBPIPE_BULKIN", OS_USBPIPE_BULKIN},
    {"OS_USBPIPE_BULKOUT", OS_USBPIPE_BULKOUT},
    {"OS_USBPIPE_CONTROL", OS_USBPIPE_CONTROL},
    {"OS_USBPIPE_IMAGEFRONT", OS_USBPIPE_IMAGEFRONT},
    {"OS_USBPIPE_IMAGEREAR", OS_USBPIPE_IMAGEREAR},
    {"OS_USBPIPE_INTERRUPT", OS_USBPIPE_INTERRUPT},
    {"OS_USBPIPE_BULKINTERRUPT", OS_USBPIPE_BULKINTERRUPT},
    {"OS_USBPIPE_LOCKIN", OS_USBPIPE_LOCKIN},
    {"OS_USBPIPE_LOCKOUT", OS_USBPIPE_LOCKOUT},
    {"OS_USBPIPE_MGRIN", OS_USBPIPE_MGRIN},
    {"OS_USBPIPE_MGROUT", OS_USBPIPE_MGROUT},
    {"OS_USBPIPE_BULKOUTINTERRUPT", OS_USBPIPE_BULKOUTINTERRUPT},
    {"OS_USBPIPE_LAST", OS_USBPIPE_LAST},
};
// Computed from the array, so a new row is searched without a second edit.
const int32_t g_lWordsPipe = int32_t(sizeof(g_awordPipe) / sizeof(g_awordPipe[0]));

// The row named LAST is not the end here: four more flags follow it, and only the row count ends a
// search.
const Word g_awordPipeFlag[] = {
    {"OS_USBPIPEFLAGS_UNDEFINED", OS_USBPIPEFLAGS_UNDEFINED},
    {"OS_USBPIPEFLAGS_PAUSE", OS_USBPIPEFLAGS_PAUSE},
    {"OS_USBPIPEFLAGS_ALTERNATE", OS_USBPIPEFLAGS_ALTERNATE},
    {"OS_USBPIPEFLAGS_MONITORBUTTONEVENTS", OS_USBPIPEFLAGS_MONITORBUTTONEVENTS},
    {"OS_USBPIPEFLAGS_NOTMONITORBUTTONEVENTS", OS_USBPIPEFLAGS_NOTMONITORBUTTONEVENTS},
    {"OS_USBPIPEFLAGS_BULKINTERRUPT", OS_USBPIPEFLAGS_BULKINTERRUPT},
    {"OS_USBPIPEFLAGS_LAST", OS_USBPIPEFLAGS_LAST},
    {"OS_USBPIPEFLAGS_REMOVEFROMWINDOWS", OS_USBPIPEFLAGS_REMOVEFROMWINDOWS},
    {"OS_USBPIPEFLAGS_REMOVEFROMNET", OS_USBPIPEFLAGS_REMOVEFROMNET},
    {"OS_USBPIPEFLAGS_OPENUSBRESET", OS_USBPIPEFLAGS_OPENUSBRESET},
    {"OS_USBPIPEFLAGS_WINDOWSSKIPRESET", OS_USBPIPEFLAGS_WINDOWSSKIPRESET},
};
const int32_t g_lWordsPipeFlag = int32_t(sizeof(g_awordPipeFlag) / sizeof(g_awordPipeFlag[0]));

// Wires without a word carry their number as text: "5" gives 5 and "1394" gives 8, but "1" is not
// found because that wire's only name is "usb".
const Word g_awordWire[] = {
    {"undefined", 0}, {"usb", 1}, {"ether", 2}, {"3", 3},   {"wifi", 4},      {"5", 5},
    {"6", 6},         {"7", 7},   {"1394", 8},  {"9", 9},   {"10", 10},       {"11", 11},
    {"12", 12},       {"13", 13}, {"14", 14},   {"15", 15}, {"staticip", 16}, {"last", 17},
};
const int32_t g_lWordsWire = int32_t(sizeof(g_awordWire) / sizeof(g_awordWire[0]));

bool WordFind(const Word* a_aword, int32_t a_lWords, const char* a_szText, uint32_t* a_pu32Value) {
  if (a_szText == nullptr) return false;
  for (int32_t l = 0; l < a_lWords; l++) {
    if (cosstring::CompareNoCase(a_aword[l].szName, a_szText) == 0) {
      if (a_pu32Value) *a_pu32Value = a_aword[l].u32Value;
      return true;
    }
  }
  // On a miss the caller's value is left as it was, so the return must be checked before the value
  // is used.
  return false;
}

const char* WordName(const Word* a_aword, int32_t a_lWords, uint32_t a_u32Value) {
  for (int32_t l = 0; l < a_lWords; l++) {
    if (a_aword[l].u32Value == a_u32Value) return a_aword[l].szName;
  }
  return nullptr;
}

}  // namespace cosusb
