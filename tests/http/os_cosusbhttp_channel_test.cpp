// The event channel's scenarios over TCP and TLS.
#include "usbhttp_channel_scenarios.h"

namespace usbhttpscenario {

INSTANTIATE_TEST_SUITE_P(Net, ChannelTest, ::testing::Values(Front::kTcp, Front::kTls),
                         [](const ::testing::TestParamInfo<Front>& a_info) { return FrontName(a_info.param); });

}  // namespace usbhttpscenario
