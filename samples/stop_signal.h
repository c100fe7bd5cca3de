// The demo programs run until SIGTERM or SIGINT: both are blocked from the
// start (every thread made later inherits that) and taken by sigwait.
#pragma once

#include <signal.h>

class StopSignal {
 public:
  StopSignal() {
    sigemptyset(&m_set);
    sigaddset(&m_set, SIGTERM);
    sigaddset(&m_set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &m_set, nullptr);
  }
  // The signal that came.
  int Wait() {
    int iSignal = 0;
    sigwait(&m_set, &iSignal);
    return iSignal;
  }

 private:
  sigset_t m_set;
};
