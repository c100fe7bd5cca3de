// The still-image USB layer against a fake scanner on the umockdev testbed.
#include <gtest/gtest.h>

// The layer under test is the platform's own (no public header).
#include "osp_stillimage.h"
#include "usb_testbed.h"

namespace {

TEST(StillImageTest, UnknownNameIsNotFound) {
  std::string strReason;
  if (!ostest::UsbTestbed::Available(&strReason)) GTEST_SKIP() << strReason;
  ostest::UsbTestbed testbed;
  osp::StiFile* pfile = nullptr;
  EXPECT_EQ(osp::StiOpen("\\\\.\\Usbscan7", &pfile), osp::kStiErrorFileNotFound);
  osp::StiShutdown();
}

}  // namespace
