/*
 * Forwards the calls of the public collector class to an implementation object made in the
 * constructor, so that users of the header need none of its internals. That pointer may be null,
 * and each method after the constructor tests it first: Start and Send then report OS_STS_FAIL,
 * Show says "notavailable" and the two queries say false.
 */
#include "os_coslogcollector.h"

#include <new>

#include "internal/core/cosimpl.h"
#include "internal/task/coslogcollector_impl.h"

COsLogCollector::COsLogCollector(const char* a_szLogPath) {
  m_poslogcollectorimpl = cosimpl::NewUnmanaged<COsLogCollectorImpl>(a_szLogPath);
  // Traced by hand because NewUnmanaged bypasses the memory tracker; the destructor's line pairs
  // with it by address.
  OSTRACE(OS_LOG_TRACE, "mem>>> addr:%p  size:%7d  new %s", static_cast<void*>(m_poslogcollectorimpl),
          static_cast<int>(sizeof(COsLogCollectorImpl)), "COsLogCollectorImpl");
}

COsLogCollector::~COsLogCollector() {
  if (m_poslogcollectorimpl == nullptr) return;
  OSTRACE(OS_LOG_TRACE, "mem>>> addr:%p delete-object", static_cast<void*>(m_poslogcollectorimpl));
  cosimpl::DeleteUnmanaged(m_poslogcollectorimpl);
}

EOSSTS COsLogCollector::Start() { return m_poslogcollectorimpl ? m_poslogcollectorimpl->Start() : OS_STS_FAIL; }

void COsLogCollector::Stop() {
  if (m_poslogcollectorimpl) m_poslogcollectorimpl->Stop();
}

EOSSTS COsLogCollector::Send(const char* a_szLogPath, const char* a_pchData, size_t a_sizeData) {
  return m_poslogcollectorimpl ? m_poslogcollectorimpl->Send(a_szLogPath, a_pchData, a_sizeData) : OS_STS_FAIL;
}

const char* COsLogCollector::Show(bool a_bQuiet) {
  return m_poslogcollectorimpl ? m_poslogcollectorimpl->Show(a_bQuiet) : "notavailable";
}

bool COsLogCollector::IsRunningElsewhere() {
  return m_poslogcollectorimpl != nullptr && m_poslogcollectorimpl->IsRunningElsewhere();
}

bool COsLogCollector::IsConnected() { return m_poslogcollectorimpl && m_poslogcollectorimpl->IsConnected(); }
