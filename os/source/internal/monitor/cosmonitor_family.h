// A driver family's name as it comes from outside (a file name in the
// filters folder, a driver's setting) is used in wildcard deletes and to
// choose a library to load, so only a plain name is taken.
#pragma once

#include <cstddef>

namespace cosmonitor {

// The longest family name, as the family slots hold it.
constexpr size_t kFamilyNameMax = 63;

// True for a plain name: 1 to kFamilyNameMax letters, digits, "_" or "-".
bool FamilyNameValid(const char* a_szFamily);

// The family of a file name in the filters folder: the name before its first
// "." into a_szFamily (kFamilyNameMax + 1 bytes or more). False, with
// a_szFamily emptied, when that name is not a plain name.
bool FamilyFromFileName(const char* a_szFileName, char* a_szFamily, size_t a_sizeFamily);

}  // namespace cosmonitor
