// The scanner service's online file.
#include "os_cosmonitor.h"

COsMonitorOnline::COsMonitorOnline(EOSMONITORMODE a_eosmonitormode)
    : m_eosmonitormode(a_eosmonitormode),
      m_bserviceprocess(0),
      m_szonlinefile{},
      m_posfileonline(nullptr),
      m_babort(false),
      m_bholdslock(false) {}

COsMonitorOnline::~COsMonitorOnline() {}

void COsMonitorOnline::SetOnline() {}

bool COsMonitorOnline::IsOnline() { return false; }

void COsMonitorOnline::SetOffline() {}

void COsMonitorOnline::Abort() { m_babort.store(true); }
