/*
 * Turns mkdtemp's path-or-null answer into 0 or an errno value.
 */
#include "osp_tempfolder.h"

#include <cerrno>
#include <cstdlib>

namespace osp {

int TempFolderMake(char* a_szTemplate) {
  if (a_szTemplate == nullptr) return EINVAL;
  return ::mkdtemp(a_szTemplate) == nullptr ? errno : 0;
}

}  // namespace osp
