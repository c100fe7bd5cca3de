// The pipe-description reader over outside texts. Whatever the text, the
// record is written only within its slots (guards on both sides stay), every
// port ends inside its field, and a text that loads loads again to the same
// record.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "os_cosmem.h"
#include "os_cosusb.h"
#include "../fuzz_check.h"

namespace {

using osfuzz::Check;

struct Guarded {
  uint8_t abBefore[32];
  OsUsbOpen osusbopen;
  uint8_t abAfter[32];
};

bool Guards(const Guarded& a_g) {
  for (size_t i = 0; i < sizeof(a_g.abBefore); i++) {
    if (a_g.abBefore[i] != 0xA5 || a_g.abAfter[i] != 0xA5) return false;
  }
  return true;
}

EOSSTS Load(COsUsb* a_posusb, const std::string& a_str, Guarded* a_pg) {
  memset(a_pg, 0xA5, sizeof(*a_pg));
  memset(&a_pg->osusbopen, 0, sizeof(a_pg->osusbopen));
  const EOSSTS eossts = a_posusb->LoadOsUsbOpen(a_str.c_str(), &a_pg->osusbopen);
  Check(Guards(*a_pg));
  for (const OsUsbOpenPipe& s : a_pg->osusbopen.aosusbopenpipe) {
    Check(memchr(s.szSocketPort, 0, sizeof(s.szSocketPort)) != nullptr);
  }
  return eossts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* a_pu8Data, size_t a_sizeData) {
  static COsMem* s_posmem = g_posmem ? g_posmem : new COsMem(OS_MEMMETHOD_GLOBALALLOC, true);
  (void)s_posmem;
  static COsUsb* s_posusb = new COsUsb(nullptr, nullptr, nullptr, nullptr, false, OS_MONITOR_MODE_NONE, nullptr,
                                       nullptr, nullptr, nullptr, false, nullptr, 0, false);
  const std::string str(reinterpret_cast<const char*>(a_pu8Data), a_sizeData);
  static Guarded s_g1, s_g2;
  const EOSSTS eossts = Load(s_posusb, str, &s_g1);
  if (eossts != OS_STS_SUCCESS) return 0;
  Check(Load(s_posusb, str, &s_g2) == OS_STS_SUCCESS);
  Check(memcmp(&s_g1.osusbopen, &s_g2.osusbopen, sizeof(s_g1.osusbopen)) == 0);
  return 0;
}
