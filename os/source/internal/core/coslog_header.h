// The texts of the header block that begins every new log file.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os_costime.h"

constexpr int COSLOG_HEADER_LINES = 5;
constexpr size_t COSLOG_HEADER_TEXT = 2048;

extern const char* const g_szCosLogVersion;

// Fills the message texts of the header lines (without the line prefix) and
// answers how many there are.
int CosLogHeaderTexts(char (*a_aszLines)[COSLOG_HEADER_TEXT], const OsTimeRecord* a_ptimerecord, int32_t a_i32Debug,
                      const char* a_szFilter);
