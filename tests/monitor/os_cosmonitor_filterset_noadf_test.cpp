// A driver whose device configuration has no USB document feeder: its USB
// filter names no device.
#include <gtest/gtest.h>

#include <string>

#include "support/filterset_test_util.h"
#include "test_files.h"

namespace {

using fstest::FilterSetTest;
using fstest::SetResult;

TEST_F(FilterSetTest, NoFeederIsAnEmptyDeviceList) {
  const SetResult result = Set("<devicelist></devicelist>", "", "true");
  EXPECT_EQ(result.eossts, OS_STS_SUCCESS);
  EXPECT_EQ(ostest::ReadFile(Family(".filter")), "<devicelist>\n</devicelist>");
  EXPECT_EQ(result.strOut, "<devicelist>\n</devicelist>");
  ExpectNoMarkers();
}

}  // namespace
