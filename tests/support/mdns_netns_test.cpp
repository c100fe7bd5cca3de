// The namespace rig itself: fake scanners come up in their namespaces, and
// tearing down leaves no namespace and no daemon behind.
#include <dirent.h>
#include <signal.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "mdns_netns.h"

namespace {

// Named namespaces made by iproute2 appear as entries in /run/netns, so a matching entry name is
// the whole test. A folder that cannot be opened counts as holding none, which is the normal state
// before the first namespace is made.
bool NamespaceExists(const std::string& a_strName) {
  DIR* pdir = ::opendir("/run/netns");
  if (pdir == nullptr) return false;
  bool b = false;
  while (dirent* pdirent = ::readdir(pdir)) b = b || a_strName == pdirent->d_name;
  ::closedir(pdir);
  return b;
}

TEST(MdnsNetnsRig, ScannersComeUpAndTearDownLeavesNothing) {
  ostest::NetnsRig rig;
  std::string strWhy;
  if (!rig.Usable(&strWhy)) GTEST_SKIP() << strWhy;
  ASSERT_TRUE(rig.AddNamespace("host", "10.77.0.2/24"));
  ASSERT_TRUE(rig.AddNamespace("scn1", "10.77.0.11/24"));
  ASSERT_TRUE(rig.AddNamespace("scn2", "10.77.0.12/24"));
  ASSERT_EQ(0, rig.Run("host", {"/usr/sbin/ip", "link", "show", "eth0"}));
  ostest::NetnsDaemon* pavahi = rig.StartAvahi(
      "scn1", "fakescanner1", {{"Fake One", "_scanner._tcp", 9100, {"mdl=FakeScanner 100", "sn=SN0001"}}});
  ASSERT_NE(nullptr, pavahi);
  ostest::NetnsDaemon* ppublisher = rig.StartPublisher(
      "scn2", "10.77.0.12", {"Fake Two=_uscan._tcp,_scanner._tcp;sn=SN0002", "Fake Three=_uscan._tcp"});
  ASSERT_NE(nullptr, ppublisher);
  // Both daemons are already starting by now, so the two waits overlap instead of adding up.
  EXPECT_TRUE(pavahi->WaitFor("established", 15000)) << pavahi->Output();
  EXPECT_TRUE(ppublisher->WaitFor("registered", 15000)) << ppublisher->Output();
  EXPECT_TRUE(ppublisher->Command("goodbye Fake Two", "ok")) << ppublisher->Output();
  // A scanner moves to another address of its adapter.
  ASSERT_TRUE(rig.AddAddress("scn2", "eth0", "10.77.0.13/24"));
  EXPECT_TRUE(ppublisher->Command("move 10.77.0.13", "ok")) << ppublisher->Output();
  // Searches everything printed since the start, so an error from the earlier goodbye fails here
  // too.
  EXPECT_EQ(std::string::npos, ppublisher->Output().find("error")) << ppublisher->Output();
  // The rig owns the daemon objects, so the pids are copied out before TearDown ends them.
  const pid_t pidAvahi = pavahi->pid;
  const pid_t pidPublisher = ppublisher->pid;
  const std::string strHost = rig.Ns("host");
  rig.TearDown();
  EXPECT_FALSE(NamespaceExists(strHost));
  EXPECT_FALSE(NamespaceExists(rig.Ns("br")));
  // Signal 0 delivers nothing and only probes the pid. ESRCH also shows that the child was reaped,
  // since a zombie would still be found.
  EXPECT_TRUE(::kill(pidAvahi, 0) != 0 && errno == ESRCH);
  EXPECT_TRUE(::kill(pidPublisher, 0) != 0 && errno == ESRCH);
}

}  // namespace
