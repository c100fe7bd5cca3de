// Registry values read, and registry trees dumped to a text file, over the
// file-backed key tree of the platform layer (osp_registry.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "os_cossts.h"

enum EOSCFGREGISTRY : int32_t {
  OS_CFGREGISTRY_LOCALMACHINE = 1,
  OS_CFGREGISTRY_CURRENTUSER = 2,
};

// "key\...\value" below the root ("/" read as "\" unless a_bKeepSlashes);
// the value's data (up to a_sizetBuffer bytes) into the buffer.
// OS_STS_SUCCESS or OS_STS_BADARG.
EOSSTS OsCfgRegistryRead(EOSCFGREGISTRY a_eoscfgregistry, const char* a_szKey, char* a_szBuffer, size_t a_sizetBuffer,
                         bool a_bKeepSlashes);
// Writes the tree under "ROOT\key\..." (one of the six root names and "\")
// as text to a new file: OS_STS_SUCCESS, OS_STS_BADARG for a bad argument or
// root, the open's status when the file cannot be created.
EOSSTS OsCfgRegistryDump(const char* a_szKey, const char* a_szFile);
// False here: there is no server product.
bool OsCfgIsServerProduct();

// The folder that holds one root's keys ("<registry root>/<root name>"), for
// the library's own writers; false when no root folder can be had.
bool OsCfgRegistryTop(const char* a_szRootName, char* a_szOut, size_t a_sizeOut);
