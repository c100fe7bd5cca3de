// Process-wide signal dispositions.
#pragma once

namespace osp {

// A write to a closed pipe or socket answers EPIPE instead of ending the
// process. True when the disposition is set.
bool IgnoreBrokenPipe();

}  // namespace osp
