// Finding an outside tool: the first of several absolute paths that is an
// executable file.
#pragma once

#include <cstddef>

namespace osp {

// 0 with the index of the first path that names a regular file this process
// may execute, else ENOENT.
int FirstExecutable(const char* const* a_ppszPaths, size_t a_sizeCount, size_t* a_psizeIndex);

}  // namespace osp
