// A second real local user for the tests of trust between users: made with
// useradd for the scope and removed (with its processes) when it ends.
// Needs root; a test without it skips.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace ostest {

class OtherUser {
 public:
  // A fresh system user with a group of its own and no home; Made() is false
  // when it could not be made (not root, no useradd).
  OtherUser();
  ~OtherUser();
  OtherUser(const OtherUser&) = delete;
  OtherUser& operator=(const OtherUser&) = delete;

  bool Made() const { return m_bMade; }
  const std::string& Name() const { return m_name; }
  uid_t Uid() const { return m_uid; }
  gid_t Gid() const { return m_gid; }

  // Runs the function in a child process that has become this user (no
  // supplementary groups unless given) and answers its exit code, -1 when it
  // did not end normally. The child calls only what is safe after fork.
  int Run(const std::function<int()>& a_fn, gid_t a_gidExtra = static_cast<gid_t>(-1)) const;
  // The command that runs a program as this user, the same groups as Run
  // gives, for PeerProcess::StartWrapped (the peer keeps its own pid).
  std::vector<std::string> Wrapper(gid_t a_gidExtra = static_cast<gid_t>(-1)) const;

 private:
  bool m_bMade = false;
  std::string m_name;
  uid_t m_uid = 0;
  gid_t m_gid = 0;
};

// Lets every user pass through the folder and the folders above it (search
// only, no listing): a test's folders lie in the run's private folder.
void LetOthersThrough(const std::string& a_strFolder);

// A copy of the running test program that every user may run, for peers
// started as another user: the program's own folder may be closed to them.
// Made once in the run's folder, which goes with the run.
const char* ProgramOthersMayRun();

}  // namespace ostest

// Skips the test when the second user cannot be had.
#define OSTEST_NEED_OTHER_USER(user)                                                \
  do {                                                                              \
    if (!(user).Made()) GTEST_SKIP() << "needs root and useradd for a second user"; \
  } while (0)
