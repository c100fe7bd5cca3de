// The table of the environment variables the library reads.
#pragma once

#include <cstddef>

#include "os_coscfgenv.h"

// The whole table and its row count.
const OsCfgEnvEntry* OsCfgEnvCatalogue(size_t* a_psizeCount);
