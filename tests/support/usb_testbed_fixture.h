// The base of a test on the USB testbed: skipped where the rig cannot run,
// the testbed made in SetUp (before the library's first USB use), and the
// device stack's static tear-down before the testbed goes.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "usb_testbed.h"

namespace ostest {

class UsbTestbedTest : public ::testing::Test {
 protected:
  // A derived SetUp calls this first and returns when IsSkipped().
  void SetUp() override;
  void TearDown() override { EndTestbed(); }

  // The device stack's static tear-down (osp::StiShutdown), then the
  // testbed: the tear-down's result, success when there was no testbed. A
  // derived TearDown calls it once what uses the device stack is gone.
  uint32_t EndTestbed();

  std::unique_ptr<UsbTestbed> m_ptestbed;
};

}  // namespace ostest
