// An outside ".buttons" text through the channel's dispatcher: whatever it
// holds, the panel texts stay within their fields and the "EventButtons"
// member is either empty or one bracketed list.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <string>

#include "internal/http/cosusbhttp_impl.h"
#include "os_cosmem.h"
#include "os_cosusbhttp.h"
#include "os_cosxml.h"
#include "../../tests/support/test_access.h"
#include "../fuzz_check.h"

using osfuzz::Check;
using osfuzz::Ends;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* a_pu8Data, size_t a_sizeData) {
  static COsMem* s_posmem = g_posmem ? g_posmem : new COsMem(OS_MEMMETHOD_GLOBALALLOC, true);
  (void)s_posmem;
  static COsUsbHttp* s_posusbhttp = nullptr;
  if (s_posusbhttp == nullptr) {
    // The channel keeps its PC id in its folder: a private one, removed at
    // the end.
    static std::string s_strFolder = (std::filesystem::temp_directory_path() / "usbhttpbuttonsXXXXXX").string();
    Check(mkdtemp(&s_strFolder[0]) != nullptr);
    std::atexit([] { std::filesystem::remove_all(s_strFolder); });
    s_posusbhttp = new COsUsbHttp(-1, s_strFolder.c_str(), nullptr, 1, nullptr, 0, 1);
    Check(ostest::Impl(*s_posusbhttp) != nullptr && ostest::Impl(*s_posusbhttp)->m_posxml != nullptr);
  }
  COsUsbHttpImpl* p = ostest::Impl(*s_posusbhttp);
  const std::string strText(reinterpret_cast<const char*>(a_pu8Data), a_sizeData);
  p->m_posxml->DispatchLoadAndDispatch(strText.c_str(), 0);
  Ends(p->m_szDisplayImage);
  Ends(p->m_szDisplayString);
  Ends(p->m_szSecurityPin);
  if (p->m_pszEventButtons != nullptr && p->m_pszEventButtons[0] != '\0') {
    const size_t size = strlen(p->m_pszEventButtons);
    Check(strncmp(p->m_pszEventButtons, "\"EventButtons\":[", 16) == 0 && p->m_pszEventButtons[size - 1] == ']');
  }
  return 0;
}
