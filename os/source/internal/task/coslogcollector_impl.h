// The log collector's machinery: the lock file, the server's accept and
// reader threads, and the client's connection with what it has sent but not
// yet seen in its file.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "os_coslogcollector.h"
#include "os_cossocket.h"
#include "os_cossync.h"
#include "os_costhread.h"

namespace osp {
struct File;
}

namespace coslogcollector {

constexpr size_t kAddress = 256;
constexpr size_t kPort = 16;
constexpr size_t kLogName = 512;
constexpr size_t kHeaderMax = 4096;
// A writer of a client's file holds a write lock on this byte (far beyond any
// data, apart from the share-mode marks): the server's reader while it writes
// the file, and the client once it writes the file itself for good.
constexpr int64_t kWriterMark = 0x7ffffffe00000000LL;

// "logcollector.txt" in the common legacy folder; false without one.
bool LockFilePath(std::string* a_pstrPath);
// The folder every client's file must lie in (links resolved); false
// without one.
bool ServerLogFolder(std::string* a_pstrFolder);
// Whether a_szPath is a file inside a_strFolder (a resolved folder): an
// absolute path without "." or ".." parts whose existing folders resolve
// inside it. With a_bCreate the missing folders are made (and checked again).
bool PathInsideFolder(const std::string& a_strFolder, const char* a_szPath, bool a_bCreate);
// The text of the first <logfile> of a header, CDATA unwrapped; false when
// missing or longer than kLogName - 1.
bool HeaderLogFile(const char* a_pchHeader, size_t a_sizeHeader, char* a_szOut, size_t a_sizeOut);

// Whether this process runs the server (its log is then no client).
bool IsThisProcessServer();

struct ClientRecord {
  COsLogCollectorImpl* pimpl = nullptr;
  COsThread thread;
  COsSocket socket;
  COsSync event;
  std::atomic<int> iFile{-1};
  std::atomic<bool> bDone{false};
  std::string strLogFile;
};

}  // namespace coslogcollector

class COsLogCollectorImpl {
 public:
  explicit COsLogCollectorImpl(const char* a_szLogPath);
  ~COsLogCollectorImpl();

  EOSSTS Start();
  void Stop();
  EOSSTS Send(const char* a_szLogPath, const char* a_pchData, size_t a_sizeData);
  const char* Show(bool a_bQuiet);
  bool IsRunningElsewhere();
  bool IsConnected() const { return psocketClient != nullptr && !bTakenOver; }

  void LogAccept();
  void LogRead(coslogcollector::ClientRecord* a_precord);

  char szAddress[coslogcollector::kAddress] = {};
  char szPort[coslogcollector::kPort] = {};
  char szLogName[coslogcollector::kLogName] = {};
  std::unique_ptr<COsThread> pthreadAccept;
  std::unique_ptr<COsSync> psyncStop;
  bool bServer = false;
  std::mutex mutexClients;
  std::list<std::unique_ptr<coslogcollector::ClientRecord>> listClients;
  std::unique_ptr<COsSocket> psocketClient;
  bool bHeaderSent = false;

 private:
  EOSSTS StartClient();
  EOSSTS StartServer();
  void ReapClients(bool a_bAll);
  // Server: whether the accepted connection comes from a process of this
  // process's user or of root; anyone else is refused before a byte is read.
  bool PeerAllowed(COsSocket* a_psocket);
  // The address and port into the lock file.
  bool Publish(osp::File* a_pfileLock);
  // Client: drops what the file already holds; false when the server has
  // fallen too far behind (or refused the client).
  bool Trim();
  // Client: ends the connection, waits until the server no longer writes
  // the file, and writes there what the server did not.
  void TakeOver();

  // Server: the lock file and the resolved folder of clients' files.
  std::string strLockPath;
  std::string strLogFolder;
  char szBoundPort[coslogcollector::kPort] = {};
  // The users (or look-up failures) already logged as refused.
  std::set<uint64_t> setRefused;

  // Client: the file's size when connected, and the bytes sent since, from
  // u64Dropped on (what the file is known to hold is dropped).
  uint64_t u64StartSize = 0;
  uint64_t u64Dropped = 0;
  std::vector<char> vecKept;
  size_t sizeKeptFront = 0;
  size_t sizeSinceTrim = 0;
  bool bTakenOver = false;
  int iOwnFd = -1;
};
