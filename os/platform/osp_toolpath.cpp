/*
 * Tests the candidate paths in order, the first match winning; null and relative entries are
 * skipped.
 */
#include "osp_toolpath.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace osp {

int FirstExecutable(const char* const* a_ppszPaths, size_t a_sizeCount, size_t* a_psizeIndex) {
  for (size_t i = 0; i < a_sizeCount; ++i) {
    const char* sz = a_ppszPaths[i];
    if (sz == nullptr || sz[0] != '/') continue;
    struct stat st {};
    if (::stat(sz, &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // access() judges by the real user and group ids, not the effective ones.
    if (::access(sz, X_OK) != 0) continue;
    if (a_psizeIndex) *a_psizeIndex = i;
    return 0;
  }
  return ENOENT;
}

}  // namespace osp
