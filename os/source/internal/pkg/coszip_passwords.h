// The log-package passwords: built at run time from scrambled material that
// configuration tags hold (one per brand, with a default), never logged.
#pragma once

#include <cstddef>

#include "internal/pkg/coszip_format.h"

namespace coszip {

// The password for a nested log package named by its entry comment: type
// "5" the service password of the comment's brand, type "7" the trace
// password of this installation's own brand. False for any other type or
// without material.
bool EntryPassword(const PackageComment& a_packagecomment, char* a_szOut, size_t a_sizeOut);

// The built-in material of a brand (Vorel, Corvel, Mirabelt, else the
// default), from its configuration tag, or the tag's default without a
// configuration.
const char* BrandMaterial(const char* a_szBrand);

// The configured short company name, or the empty text.
const char* OwnBrand();
// This installation's own brand may carry its material in its brand data
// (<slg> service, <tlg> trace); every other brand has the built-in material.
void MaterialFor(const char* a_szKind, const char* a_szBrand, char* a_szOut, size_t a_sizeOut);
// The process-wide answer of OsZipGetPassword.
constexpr size_t kPasswordSize = 64;
char* PasswordBuffer();

// Whether nested log packages are unpacked: the in-house network test, which
// tests may replace.
typedef bool (*InHouseFn)();
extern InHouseFn g_pfninhouse;

}  // namespace coszip
