// The XML reader over outside text: every load either fails or gives atoms
// that lie inside the copy, and a full walk with every read stays inside the
// text. The input is loaded with its exact length from a buffer of that size.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

// The reader's atoms are checked.
#include "internal/task/cosxml_impl.h"
#include "os_cosmem.h"
#include "os_cosxml.h"
#include "../../tests/support/test_access.h"
#include "../fuzz_check.h"

namespace {

using osfuzz::Check;

void CheckAtoms(COsXmlImpl* a_p) {
  const int32_t n = static_cast<int32_t>(std::strlen(a_p->m_szCopy));
  for (int32_t i = 0; i < a_p->pod.m_lAtomsInUse; ++i) {
    const OsXmlAtom& a = a_p->m_posxmlatom[i];
    Check(a.lIndex == i && a.lDepth >= 0 && a.lDepth < OS_XML_NODESTACK);
    Check(a.szName >= 0 && a.lName > 0 && a.szName + a.lName <= n);
    Check(a.szData >= 0 && a.lData >= 0 && a.szData + a.lData <= n);
  }
  Check(a_p->m_posxmlatom[a_p->pod.m_lAtomsInUse].eosxmltype == OS_XML_TYPE_UNDEFINED);
}

void ReadNode(COsXml& a_xml) {
  char sz[64];
  a_xml.NodeGetName(sz, sizeof(sz));
  a_xml.NodeGetText(sz, sizeof(sz), 1);
  a_xml.NodeGetProperty("a", sz, sizeof(sz));
  OsXmlPropertyEntry* pe = a_xml.NodeGetProperties();
  Check(pe != nullptr);
  int i = 0;
  while (pe[i].szName[0] != 0) ++i;
  Check(i < OS_XML_PROPERTYLIST);
  OsMemFree(pe, __FILE__, __LINE__, OS_LOG_MEM, true);
  COsXmlImpl* p = ostest::Impl(a_xml);
  char* szName = p->NodeGetNameInPlace();
  char* szData = p->NodeGetData();
  Check(szName != nullptr && szData != nullptr);
  (void)std::strlen(szName);
  (void)std::strlen(szData);
  p->NodeRestoreData();
  p->NodeRestoreName();
}

void Walk(COsXml& a_xml, int a_iBudget) {
  do {
    ReadNode(a_xml);
    if (--a_iBudget <= 0) return;
    if (a_xml.NodePush() != OS_STS_SUCCESS) continue;
    if (a_xml.NodeFirstChild() == OS_STS_SUCCESS) Walk(a_xml, a_iBudget);
    a_xml.NodePop();
  } while (a_xml.NodeNextSibling() == OS_STS_SUCCESS);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* a_pu8, size_t a_size) {
  static COsMem* s_posmem = g_posmem ? g_posmem : new COsMem(OS_MEMMETHOD_GLOBALALLOC, true);
  (void)s_posmem;
  if (a_size > 1 << 20) return 0;
  std::vector<char> text(a_pu8, a_pu8 + a_size);  // no terminator: reads past it are seen
  COsXml xml;
  if (xml.DocumentLoadBuffer(text.data(), static_cast<int32_t>(text.size())) == OS_STS_SUCCESS) {
    CheckAtoms(ostest::Impl(xml));
    Walk(xml, 4096);
    char sz[32];
    xml.PiGetProperty("xml version", sz, sizeof(sz));
    OsXmlPropertyEntry* pe = xml.PiGetProperties();
    Check(pe != nullptr);
    OsMemFree(pe, __FILE__, __LINE__, OS_LOG_MEM, true);
    xml.TaskGetAttribute("bytes", 1);
  } else {
    Check(xml.GetAtomCount() == 0 && xml.NodeReset() == OS_STS_FAIL);
  }
  return 0;
}
