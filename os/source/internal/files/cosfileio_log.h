// How the whole-file reads and writes log a failure.
#pragma once

#include "os_coslog.h"

// A quiet caller's failures are traces.
#define FILELOG(quiet, ...)               \
  do {                                    \
    if (quiet) {                          \
      OSTRACE(OS_LOG_TRACE, __VA_ARGS__); \
    } else {                              \
      OSLOG(OS_LOG_ERROR, __VA_ARGS__);   \
    }                                     \
  } while (0)
