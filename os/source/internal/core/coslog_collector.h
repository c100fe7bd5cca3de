// Where the log hands its lines to a log collector instead of the file.
#pragma once

#include <cstddef>

class COsLogCollector;

COsLogCollector* CosLogCollectorStart(const char* a_szLogPath);
void CosLogCollectorSend(COsLogCollector* a_poslogcollector, const char* a_szLogPath, const char* a_szLine,
                         size_t a_sizeLine);
void CosLogCollectorStop(COsLogCollector* a_poslogcollector);
