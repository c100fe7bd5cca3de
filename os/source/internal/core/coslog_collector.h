// Where the log hands its lines to a log collector instead of the file.
#pragma once

#include <cstddef>

class COsLogCollector;

namespace coslog {

// A connected client for the log path, or NULL (no server, or this process
// runs it).
COsLogCollector* CollectorStart(const char* a_szLogPath);
// Whether the line is taken care of: sent, or written by the collector once
// the server went away. False: the log writes it itself.
bool CollectorSend(COsLogCollector* a_poslogcollector, const char* a_szLogPath, const char* a_szLine,
                   size_t a_sizeLine);
// Whether lines still go to the collector.
bool CollectorActive(COsLogCollector* a_poslogcollector);
void CollectorStop(COsLogCollector* a_poslogcollector);

}  // namespace coslog
