// The event channel's scenarios over USB: the fake scanner on the umockdev
// testbed relays the framed requests to the same fake web interface.
#define USBHTTP_FRONT_USB 1
#include "usbhttp_channel_scenarios.h"

#include <dirent.h>

#include <algorithm>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

namespace usbhttpscenario {

namespace {

int OpenDescriptors() {
  int i = 0;
  DIR* pdir = ::opendir("/proc/self/fd");
  while (pdir != nullptr && ::readdir(pdir) != nullptr) ++i;
  if (pdir != nullptr) ::closedir(pdir);
  return i;
}

}  // namespace

// A USB cycle that ends (here: no reader runs, and a log-on notice wakes the
// Monitor thread) opens the device again only after closing the pipes it
// had: however often that happens, the process holds one set.
TEST_P(ChannelTest, EndedUsbCycleClosesItsPipesBeforeOpeningAgain) {
  StartChannel(false, true);
  if (IsSkipped()) return;
  // Counted once a second cycle runs (its set-up done, the buttons watch
  // running), then after three more.
  int iOpen = 0;
  for (int i = 2; i <= 5; ++i) {
    // A wake that comes while the cycle is still setting up may be taken by
    // that set-up: the notice is repeated until the next open shows.
    ASSERT_TRUE(WaitFor(
        [&] {
          m_posusbhttp->MonitorUserChanged("true", "1", kUserName);
          return m_log.Count("event>>> CreateFile(") >= i;
        },
        5000))
        << i;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The second cycle's set-up may still be opening its watch under load:
    // its count is the most it reaches over a second.
    if (i == 2) {
      WaitFor(
          [&] {
            iOpen = std::max(iOpen, OpenDescriptors());
            return false;
          },
          1000);
    }
  }
  // Sampled while a cycle may be mid-way through its set-up: a leak never
  // comes back down, a cycle in progress does.
  EXPECT_TRUE(WaitFor([&] { return OpenDescriptors() <= iOpen; }, 3000)) << OpenDescriptors() << " vs " << iOpen;
  // The four later cycles each opened the device after the one before had
  // closed its pipes (and released the interface), not on top of them.
  EXPECT_GE(m_ptestbed->IoctlCount(m_iDevice, USBDEVFS_RELEASEINTERFACE), 4u);
}

INSTANTIATE_TEST_SUITE_P(Usb, ChannelTest, ::testing::Values(Front::kUsb),
                         [](const ::testing::TestParamInfo<Front>& a_info) { return FrontName(a_info.param); });

}  // namespace usbhttpscenario
