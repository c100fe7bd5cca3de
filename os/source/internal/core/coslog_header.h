// The texts of the header block that begins every new log file.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os_costime.h"

namespace coslog {

constexpr int kHeaderLines = 5;
constexpr size_t kHeaderText = 2048;

extern const char* const g_szCosLogVersion;

// Fills the message texts of the header lines (without the line prefix) and
// answers how many there are.
int HeaderTexts(char (*a_aszLines)[kHeaderText], const OsTimeRecord* a_ptimerecord, int32_t a_i32Debug,
                const char* a_szFilter);

}  // namespace coslog
