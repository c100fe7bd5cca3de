// Small pieces the parts of the event channel share: settings as numbers,
// the texts that may be traced, the answer lists and the start handshake.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

class COsLnk;
class COsUsbHttpImpl;

namespace cosusbhttp {

// A setting of the main section as a number; the default when it is empty or
// there is no configuration.
int64_t CfgNumber(int32_t a_i32Tag, int64_t a_i64Default);

// A copy of a request or reply text fit for a log or a dump: every secret
// value and every occurrence of this computer's PC id read "****".
std::string MaskText(const char* a_pchText, size_t a_sizeText, const char* a_szPcid);
std::string Masked(const COsUsbHttpImpl* a_p, const char* a_pchText, size_t a_sizeText);
std::string Masked(const COsUsbHttpImpl* a_p, const char* a_szText);
// Hands the text, masked, to the channel's trace receiver when it has one.
void GiveTrace(const COsUsbHttpImpl* a_p, const char* a_szText);

// True for a PC id text: 36 characters, hex digits with dashes at 8, 13, 18
// and 23.
bool IsPcid(const char* a_szText);

// Frees the texts of every item and empties the list.
void EmptyItems(COsLnk* a_poslnk);

// Waits while the status word holds 11 (starting), at most the time-out;
// false when it still does.
bool WaitWhileStarting(const std::atomic<int32_t>& a_status, int64_t a_i64TimeoutMs);

int64_t NowMs();

}  // namespace cosusbhttp
