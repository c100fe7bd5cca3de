// The log collector: one process runs the server, a "LogAccept" thread that
// publishes its address in "logcollector.txt" and writes the lines of every
// client process into that process's own log file; every other process that
// logs is a client that sends its lines over loopback TCP.
//
// A client keeps what it sent until it sees it in its file, so a server that
// goes away loses none of its lines: the client then writes them itself.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os_cossts.h"

class COsLogCollectorImpl;

class COsLogCollector {
 public:
  // A log file path makes a client; NULL or "" the server.
  explicit COsLogCollector(const char* a_szLogPath);
  ~COsLogCollector();
  COsLogCollector(const COsLogCollector&) = delete;
  COsLogCollector& operator=(const COsLogCollector&) = delete;

  // Client: OS_STS_SUCCESS connected, OS_STS_BUSY a stale lock file (deleted),
  // OS_STS_FAIL no server. Server: OS_STS_SUCCESS started, OS_STS_BUSY a
  // server runs elsewhere, OS_STS_FAIL otherwise.
  EOSSTS Start();
  void Stop();
  // Client: the data goes to the server, or, once the server is gone, into
  // the client's file. OS_STS_SUCCESS when it is in one of the two places.
  EOSSTS Send(const char* a_szLogPath, const char* a_pchData, size_t a_sizeData);
  // "success", "notowner" or "notavailable".
  const char* Show(bool a_bQuiet);
  bool IsRunningElsewhere();
  // Client: whether lines still go to the server.
  bool IsConnected();

 private:
  COsLogCollectorImpl* m_poslogcollectorimpl;
};

// A server holds the lock file.
bool OsLogCollectorIsRunning();
