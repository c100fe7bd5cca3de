/*
 * Makes each test its own testbed, or skips the test with the reason.
 */
#include "usb_testbed_fixture.h"

#include <string>

#include "osp_stillimage.h"

namespace ostest {

void UsbTestbedTest::SetUp() {
  std::string strReason;
  if (!UsbTestbed::Available(&strReason)) GTEST_SKIP() << strReason;
  m_ptestbed = std::make_unique<UsbTestbed>();
}

uint32_t UsbTestbedTest::EndTestbed() {
  // A second call, from TearDown, finds no testbed and succeeds.
  if (m_ptestbed == nullptr) return osp::kStiErrorSuccess;
  const uint32_t u32 = osp::StiShutdown();
  m_ptestbed.reset();
  return u32;
}

}  // namespace ostest
