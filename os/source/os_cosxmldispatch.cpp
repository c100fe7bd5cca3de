// COsXml's template dispatcher methods; the machinery is in
// internal/cosxmldispatch_*.
#include <cstring>

#include "internal/core/cosimpl.h"
#include "internal/task/cosxml_impl.h"
#include "internal/task/cosxmldispatch_impl.h"
#include "os_cosglobals.h"
#include "os_coslog.h"
#include "os_cosxml.h"

namespace {
// Lengths travel as int32_t, so a size_t above INT32_MAX is clamped before the cast, which could
// otherwise turn negative: a 3,000,000,000-byte string yields 2147483647, and "<a/>" yields 4. The
// argument must not be null, since strlen reads it at once; both callers test for that first.
int32_t Length(const char* a_sz) {
  const size_t size = std::strlen(a_sz);
  return size > INT32_MAX ? INT32_MAX : static_cast<int32_t>(size);
}
}  // namespace

EOSSTS COsXml::DispatchAddObject(const char* a_szObjectName, const char* a_szClassName, void* a_pvDispatchObj) {
  COSIMPL_OR_RETURN(m_posxmlimpl, OS_LOG_ALWAYS, "xml>>> m_posxmlimpl is null...", OS_STS_FAIL);
  return cosxmldispatch::AddObject(m_posxmlimpl, a_szObjectName, a_szClassName, a_pvDispatchObj);
}

// g_hmodule is read at the time of the call, so a later change to it affects only later loads. A
// null template is caught in DispatchLoadFromModule.
EOSSTS COsXml::DispatchLoad(const char* a_szTemplate) { return DispatchLoadFromModule(a_szTemplate, g_hmodule); }

EOSSTS COsXml::DispatchLoadBuffer(const char* a_szTemplate, int32_t a_lTemplateLength) {
  return DispatchLoadBufferFromModule(a_szTemplate, a_lTemplateLength, g_hmodule);
}

EOSSTS COsXml::DispatchLoadFromModule(const char* a_szTemplate, void* a_hmodule) {
  COSIMPL_OR_RETURN(m_posxmlimpl, OS_LOG_ALWAYS, "xml>>> m_posxmlimpl is null...", OS_STS_FAIL);
  // This test has to stay ahead of Length, which would pass the null pointer to strlen.
  if (a_szTemplate == nullptr) {
    OSLOG(OS_LOG_ALWAYS, "a_szTemplate is null...");
    return OS_STS_FAIL;
  }
  return cosxmldispatch::Load(m_posxmlimpl, a_szTemplate, Length(a_szTemplate), a_hmodule);
}

// Takes the caller's length as it stands: unlike the string variant, it neither measures the
// template nor tests the pointer before handing both to Load.
EOSSTS COsXml::DispatchLoadBufferFromModule(const char* a_szTemplate, int32_t a_lTemplateLength, void* a_hmodule) {
  COSIMPL_OR_RETURN(m_posxmlimpl, OS_LOG_ALWAYS, "xml>>> m_posxmlimpl is null...", OS_STS_FAIL);
  return cosxmldispatch::Load(m_posxmlimpl, a_szTemplate, a_lTemplateLength, a_hmodule);
}

EOSSTS COsXml::DispatchUnload() {
  COSIMPL_OR_RETURN(m_posxmlimpl, OS_LOG_ALWAYS, "xml>>> m_posxmlimpl is null...", OS_STS_FAIL);
  return cosxmldispatch::Unload(m_posxmlimpl);
}

EOSSTS COsXml::Dispatch(intptr_t a_pvUser) {
  COSIMPL_OR_RETURN(m_posxmlimpl, OS_LOG_ALWAYS, "xml>>> m_posxmlimpl is null...", OS_STS_FAIL);
  return cosxmldispatch::Dispatch(m_posxmlimpl, a_pvUser);
}

EOSSTS COsXml::DispatchLoadAndDispatch(const char* a_szDocument, intptr_t a_pvUser) {
  COSIMPL_OR_RETURN(m_posxmlimpl, OS_LOG_ALWAYS, "xml>>> m_posxmlimpl is null...", OS_STS_FAIL);
  if (a_szDocument == nullptr) {
    OSLOG(OS_LOG_ALWAYS, "a_szDocument is null...");
    // A null document reports OS_STS_BADXML, the same result as a document that does not load,
    // whereas a null template above gives OS_STS_FAIL.
    return OS_STS_BADXML;
  }
  return cosxmldispatch::LoadAndDispatch(m_posxmlimpl, a_szDocument, Length(a_szDocument), a_pvUser);
}

// The pointer and length go on unchanged, so the null test and clamping of the string variant do
// not apply here.
EOSSTS COsXml::DispatchLoadAndDispatchBuffer(const char* a_szDocument, int32_t a_lDocumentLength, intptr_t a_pvUser) {
  COSIMPL_OR_RETURN(m_posxmlimpl, OS_LOG_ALWAYS, "xml>>> m_posxmlimpl is null...", OS_STS_FAIL);
  return cosxmldispatch::LoadAndDispatch(m_posxmlimpl, a_szDocument, a_lDocumentLength, a_pvUser);
}
