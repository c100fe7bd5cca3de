/*
 * Free functions that give callers a client-side log collector by pointer: CollectorStart returns
 * a connected object or null, and CollectorStop must be called once on it to end the connection
 * and free it.
 */
#include "internal/core/coslog_collector.h"

#include <string>

#include "internal/task/coslogcollector_impl.h"
#include "os_coslogcollector.h"
#include "osp_fs.h"

namespace coslog {

COsLogCollector* CollectorStart(const char* a_szLogPath) {
  // Nothing is made (and nothing logged) unless a server may be there.
  std::string strLockPath;
  if (a_szLogPath == nullptr || a_szLogPath[0] == 0 || coslogcollector::IsThisProcessServer() ||
      !coslogcollector::LockFilePath(&strLockPath) || osp::FsCheckExists(strLockPath.c_str()) != 0) {
    // Null is a normal answer here, for example in the server process itself, so callers must test
    // it before CollectorSend or CollectorStop, which use the pointer unchecked.
    return nullptr;
  }
  auto* poslogcollector = new (std::nothrow) COsLogCollector(a_szLogPath);
  if (poslogcollector != nullptr && poslogcollector->Start() != OS_STS_SUCCESS) {
    delete poslogcollector;
    poslogcollector = nullptr;
  }
  return poslogcollector;
}

bool CollectorSend(COsLogCollector* a_poslogcollector, const char* a_szLogPath, const char* a_szLine,
                   size_t a_sizeLine) {
  return a_poslogcollector->Send(a_szLogPath, a_szLine, a_sizeLine) == OS_STS_SUCCESS;
}

bool CollectorActive(COsLogCollector* a_poslogcollector) {
  // Null is allowed here.
  return a_poslogcollector != nullptr && a_poslogcollector->IsConnected();
}

void CollectorStop(COsLogCollector* a_poslogcollector) {
  a_poslogcollector->Stop();
  delete a_poslogcollector;
}

}  // namespace coslog
