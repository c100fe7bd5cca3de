// The template dispatcher over outside templates and documents. The input
// is a template, "\n====\n" and a document (or one text serving as both);
// every "%" in the template becomes a literal reference to the counting
// handler below, so that any template shape reaches the walk. Every
// dispatch must end with a bounded number of calls, hand the handler texts
// that lie inside the document copy, and leave the copy as it was.
//
// A literal reference is called as written, so a template that names any
// other address (its own "0x..." values, or hex digits that run on behind
// an expanded "%") is skipped before the walk: the fuzzer only ever calls
// the handler it registered.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// The dispatcher's records are checked.
#include "internal/task/cosxml_impl.h"
#include "os_cosmem.h"
#include "os_cosxml.h"
#include "../../tests/support/test_access.h"
#include "../fuzz_check.h"

namespace {

using osfuzz::Check;

struct Counter {
  int iCalls = 0;
  const char* pcFrom = nullptr;
  const char* pcTo = nullptr;
};

EOSSTS Count(OsXmlCallback* a_p) {
  Counter* pc = static_cast<Counter*>(a_p->pvObject);
  ++pc->iCalls;
  Check(a_p->szName >= pc->pcFrom && a_p->szName < pc->pcTo && a_p->szData >= pc->pcFrom && a_p->szData <= pc->pcTo);
  (void)std::strlen(a_p->szName);
  (void)std::strlen(a_p->szData);
  // Now and then a handler ends the walk.
  return (a_p->szName[0] & 0x1F) == 0x1F ? OS_STS_BUSY : OS_STS_SUCCESS;
}

// Every handler the loaded template's records would call is Count on the
// counter.
bool OnlyOurHandlers(COsXmlImpl* a_p, const Counter* a_pcounter) {
  if (a_p->m_posxmlTemplate == nullptr || a_p->m_posxmlcallbacks == nullptr) return false;
  const OsXmlCallbacks* pr = a_p->m_posxmlcallbacks;
  const auto ours = [a_pcounter](const void* a_pvObject, OsXmlCallbackFunction a_pfn) {
    return a_pvObject == nullptr || a_pfn == nullptr || (a_pvObject == a_pcounter && a_pfn == &Count);
  };
  // One record per template atom and one more.
  for (int32_t i = 0; i <= a_p->m_posxmlTemplate->GetAtomCount(); ++i) {
    if (!ours(pr[i].pvObjectEnter, pr[i].osxmlcallbackfunctionEnter) ||
        !ours(pr[i].pvObjectExit, pr[i].osxmlcallbackfunctionExit) ||
        !ours(pr[i].pvObjectUnknown, pr[i].osxmlcallbackfunctionUnknown) ||
        !ours(pr[i].pvObjectUnordered, pr[i].osxmlcallbackfunctionUnordered))
      return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* a_pu8, size_t a_size) {
  static COsMem* s_posmem = g_posmem ? g_posmem : new COsMem(OS_MEMMETHOD_GLOBALALLOC, true);
  (void)s_posmem;
  if (a_size > 1 << 16) return 0;
  const std::string input(reinterpret_cast<const char*>(a_pu8), a_size);
  const size_t sep = input.find("\n====\n");
  const std::string tmpl = input.substr(0, sep);
  const std::string doc = sep == std::string::npos ? input : input.substr(sep + 6);

  Counter counter;
  char szRef[64];
  std::snprintf(szRef, sizeof(szRef), "0x%llx.0x%llx",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&counter)),
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&Count)));
  std::string expanded;
  for (char c : tmpl) {
    if (c == '%') {
      expanded += szRef;
    } else {
      expanded += c;
    }
  }

  COsXml xml;
  xml.DispatchAddObject("this", "CFuzz", &counter);
  if (xml.DispatchLoadBuffer(expanded.data(), static_cast<int32_t>(expanded.size())) != OS_STS_SUCCESS) return 0;
  COsXmlImpl* p = ostest::Impl(xml);
  if (!OnlyOurHandlers(p, &counter)) return 0;
  if (xml.DocumentLoadBuffer(doc.data(), static_cast<int32_t>(doc.size())) != OS_STS_SUCCESS) return 0;
  const size_t sizeCopy = std::strlen(p->m_szCopy);
  const std::string copy(p->m_szCopy, sizeCopy);
  counter.pcFrom = p->m_szCopy;
  counter.pcTo = p->m_szCopy + sizeCopy;
  for (int i = 0; i < 2; ++i) {
    counter.iCalls = 0;
    xml.NodeReset();
    xml.Dispatch(0);
    // At most unordered, enter and exit, or one unknown call, per element.
    Check(counter.iCalls <= 3 * xml.GetAtomCount());
    Check(std::memcmp(p->m_szCopy, copy.data(), sizeCopy) == 0);
  }
  return 0;
}
