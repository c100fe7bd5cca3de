// The user the children of COsThread::Spawn run as. A service running as
// root starts a program that a user's file names as that user, never as
// root: the caller sets the user around its Spawn on its own thread.
#pragma once

#include <cstdint>

namespace costhread {

// While one lives, every child that COsThread::Spawn starts on this thread
// runs as that user and group, with no supplementary groups. Its end brings
// back what was set before.
class SpawnAsUser {
 public:
  SpawnAsUser(uint32_t a_u32User, uint32_t a_u32Group);
  ~SpawnAsUser();
  SpawnAsUser(const SpawnAsUser&) = delete;
  SpawnAsUser& operator=(const SpawnAsUser&) = delete;

 private:
  bool m_bPrevious;
  uint32_t m_u32PreviousUser;
  uint32_t m_u32PreviousGroup;
};

// The user set for this thread's children; false when they run as we do.
bool SpawnUserOfThread(uint32_t* a_pu32User, uint32_t* a_pu32Group);

}  // namespace costhread
