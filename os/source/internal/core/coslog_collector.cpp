#include "coslog_collector.h"

COsLogCollector* CosLogCollectorStart(const char*) { return nullptr; }

void CosLogCollectorSend(COsLogCollector*, const char*, const char*, size_t) {}

void CosLogCollectorStop(COsLogCollector*) {}
