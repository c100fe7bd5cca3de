// The absolute form of a path, worked out from the text alone (links are not
// resolved, as the system's full-path call does not resolve them).
#pragma once

#include <cstddef>

namespace cosfileops {

// A relative path is taken from the current folder; "." and ".." are
// resolved, runs of separators collapsed, and one final separator kept.
// False when the current folder cannot be read or the result does not fit
// (the output is then empty).
bool FullPath(const char* a_szPath, char* a_szOut, size_t a_sizeOut);

}  // namespace cosfileops
