// The second-user rig: the user exists for the scope, its child really runs
// as it, and nothing of it is left.
#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "other_user.h"

TEST(OtherUserTest, ChildRunsAsTheUserAndTheUserGoesAfter) {
  std::string strName;
  {
    ostest::OtherUser user;
    OSTEST_NEED_OTHER_USER(user);
    strName = user.Name();
    EXPECT_NE(user.Uid(), 0u);
    const uid_t uid = user.Uid();
    EXPECT_EQ(
        user.Run([uid] { return ::getuid() == uid && ::geteuid() == uid && ::getgroups(0, nullptr) == 0 ? 0 : 1; }), 0);
    // The user may not act as root: a root-only file stays closed to it.
    EXPECT_EQ(user.Run([] { return ::access("/etc/shadow", R_OK) == 0 ? 1 : 0; }), 0);
  }
  EXPECT_EQ(::getpwnam(strName.c_str()), nullptr);
}
