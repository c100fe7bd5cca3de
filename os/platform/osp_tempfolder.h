// Private temporary folders: a name no one can guess, made for the owner
// only (mkdtemp), so that work files never meet another process's.
#pragma once

namespace osp {

// The template's last six characters "XXXXXX" are replaced; 0 or errno.
int TempFolderMake(char* a_szTemplate);

}  // namespace osp
