/*
 * Reads numeric settings, masks text before it reaches a log or trace, and gives the event channel
 * its list clearing, start wait and millisecond clock. Both Masked overloads end in MaskText,
 * which hides the secrets first and the PC id second, and GiveTrace sends its text through them.
 * WaitWhileStarting measures its time-out with NowMs. The settings come from the global
 * configuration, and a null configuration, channel or list is answered with a default or by doing
 * nothing.
 */
#include "internal/http/cosusbhttp_util.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "internal/core/cosstring_case.h"
#include "internal/http/cossockethttp_text.h"
#include "internal/http/cosusbhttp_impl.h"
#include "os_coscfg.h"
#include "os_coslnk.h"
#include "os_cosmem.h"
#include "os_costime.h"
#include "osp_time.h"

namespace cosusbhttp {

int64_t CfgNumber(int32_t a_i32Tag, int64_t a_i64Default) {
  if (g_poscfg == nullptr) return a_i64Default;
  const char* szValue = g_poscfg->Get(OS_CFGSECTION_MAIN, a_i32Tag);
  if (szValue == nullptr || szValue[0] == '\0') return a_i64Default;
  // Base 0 lets the text choose its base: "0x10" gives 16 and "010" gives 8. Text that starts with
  // no number gives 0, not the default.
  return std::strtoll(szValue, nullptr, 0);
}

std::string MaskText(const char* a_pchText, size_t a_sizeText, const char* a_szPcid) {
  if (a_pchText == nullptr) return "";
  std::vector<char> vec(a_sizeText * 2 + 64);
  cossockethttp::MaskSecrets(vec.data(), vec.size(), a_pchText, a_sizeText);
  std::string str(vec.data());
  // The PC id names this computer to every scanner: wherever it stands.
  const size_t sizePcid = a_szPcid != nullptr ? std::strlen(a_szPcid) : 0;
  // An empty id must skip the loop, since it would match everywhere and insert masks without end.
  // The size test keeps the comparison inside the text: a 36-character id in 40 characters is
  // tried at positions 0 to 4.
  for (size_t pos = 0; sizePcid != 0 && pos + sizePcid <= str.size();) {
    if (cosstring::CompareNoCaseN(str.c_str() + pos, a_szPcid, sizePcid) == 0) {
      str.replace(pos, sizePcid, "****");
      pos += 4;
    } else {
      ++pos;
    }
  }
  return str;
}

std::string Masked(const COsUsbHttpImpl* a_p, const char* a_pchText, size_t a_sizeText) {
  return MaskText(a_pchText, a_sizeText, a_p != nullptr ? a_p->m_szPcid : nullptr);
}

std::string Masked(const COsUsbHttpImpl* a_p, const char* a_szText) {
  return Masked(a_p, a_szText, a_szText != nullptr ? std::strlen(a_szText) : 0);
}

void GiveTrace(const COsUsbHttpImpl* a_p, const char* a_szText) {
  if (a_p == nullptr || a_p->m_pfnTrace == nullptr) return;
  a_p->m_pfnTrace(Masked(a_p, a_szText).c_str());
}

bool IsPcid(const char* a_szText) {
  if (a_szText == nullptr || std::strlen(a_szText) != 36) return false;
  for (int i = 0; i < 36; ++i) {
    const bool bDash = i == 8 || i == 13 || i == 18 || i == 23;
    if (bDash ? a_szText[i] != '-' : !std::isxdigit(static_cast<unsigned char>(a_szText[i]))) return false;
  }
  return true;
}

void EmptyItems(COsLnk* a_poslnk) {
  if (a_poslnk == nullptr) return;
  Item* pitem = static_cast<Item*>(a_poslnk->GetFirst("cosusbhttp::EmptyItems", __FILE__, __LINE__, true, false));
  for (; pitem != nullptr; pitem = static_cast<Item*>(a_poslnk->GetNext(pitem))) {
    if (pitem->pszText != nullptr) OsMemFree(pitem->pszText, __FILE__, __LINE__, OS_LOG_MEM, true);
    pitem->pszText = nullptr;
  }
  a_poslnk->Unlock();
  a_poslnk->Remove(nullptr, true, true);
}

bool WaitWhileStarting(const std::atomic<int32_t>& a_status, int64_t a_i64TimeoutMs) {
  const int64_t i64End = NowMs() + a_i64TimeoutMs;
  while (a_status.load() == OS_STS_NOTCOMPLETE) {
    // The status is looked at before the clock, so even a time-out of 0 returns true when the
    // start has already ended.
    if (NowMs() >= i64End) return false;
    OsSleep(1);
  }
  return true;
}

int64_t NowMs() { return static_cast<int64_t>(osp::MonotonicNs() / 1000000u); }

}  // namespace cosusbhttp
