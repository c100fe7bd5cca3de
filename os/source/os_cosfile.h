// The file object. The path and file-system functions are in os_cosfileops.h.
#pragma once

#include "os_cosfileops.h"
