// The event channel's scenarios over USB: the fake scanner on the umockdev
// testbed relays the framed requests to the same fake web interface.
#define USBHTTP_FRONT_USB 1
#include "usbhttp_channel_scenarios.h"

namespace usbhttpscenario {

INSTANTIATE_TEST_SUITE_P(Usb, ChannelTest, ::testing::Values(Front::kUsb),
                         [](const ::testing::TestParamInfo<Front>& a_info) { return FrontName(a_info.param); });

}  // namespace usbhttpscenario
