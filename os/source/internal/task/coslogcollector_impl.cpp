/*
 * One process appends the log lines of others to files in its log folder, taking them over a local
 * TCP socket. The two sides meet through a lock file: the server keeps its first byte locked for
 * as long as it accepts, and writes its address and port there for clients to read. The server has
 * one accept thread and a reader thread per client. A client keeps a copy of what it sent until
 * the growth of its log file shows the bytes arrived, and on failure or stop it writes the missing
 * rest itself. A byte lock on the log file, the writer mark, passes from server to client at that
 * moment.
 */
#include "coslogcollector_impl.h"

#include <cstdio>
#include <cstring>

#include "internal/core/coscfg_read.h"
#include "internal/task/cossocket_impl.h"
#include "os_cosfileops.h"
#include "os_cosglobals.h"
#include "os_coslog.h"
#include "os_cosstring.h"
#include "os_cosxmltext.h"
#include "osp_appendfile.h"
#include "osp_file.h"
#include "osp_fs.h"
#include "osp_ofdlock.h"
#include "osp_tcpowner.h"
#include "osp_time.h"

namespace coslogcollector {

namespace {

constexpr const char* kLockFileName = "logcollector.txt";
constexpr size_t kReadBuffer = 65536;
// The client looks at its file's size after this much, and gives the server
// up when this much is still not in the file.
constexpr size_t kTrimEvery = 256 * 1024;
constexpr size_t kKeptMax = 8 * 1024 * 1024;
// How long a client waits for the server to finish with its file.
constexpr int64_t kTakeOverWaitMs = 10000;

// Links are resolved first, then the text is compared, so a_strFolder must itself be a resolved
// path. The character after the prefix must end a name: with folder "/a/log", "/a/log/x" passes
// but "/a/logs" does not. The root is exempt because its slash is already part of the prefix.
bool ResolvedInside(const std::string& a_strFolder, const std::string& a_strPath) {
  char szReal[4096];
  if (osp::FsRealPath(a_strPath.c_str(), szReal, sizeof(szReal)) != 0) return false;
  const size_t sizeFolder = a_strFolder.size();
  if (std::strncmp(szReal, a_strFolder.c_str(), sizeFolder) != 0) return false;
  return szReal[sizeFolder] == 0 || szReal[sizeFolder] == '/' || a_strFolder == "/";
}

// The folder part of a path ("" when it has none).
std::string FolderOf(const std::string& a_strPath) {
  const size_t sizeSlash = a_strPath.rfind('/');
  if (sizeSlash == std::string::npos) return "";
  // For "/a.log" the slash itself must be kept, since an empty result means "no folder" to the
  // callers.
  return sizeSlash == 0 ? "/" : a_strPath.substr(0, sizeSlash);
}

}  // namespace

// Server and clients find each other only when their configurations name the same common folder.
// The output is left untouched on failure.
bool LockFilePath(std::string* a_pstrPath) {
  if (g_poscfg == nullptr) return false;
  const char* szFolder = coscfgread::Get(OS_CFGSECTION_MAIN, OS_CFGTAG_ROOTCOMMONDIRECTORYLEGACY);
  if (szFolder == nullptr || szFolder[0] == 0) return false;
  *a_pstrPath = szFolder;
  if (a_pstrPath->back() != '/') a_pstrPath->push_back('/');
  a_pstrPath->append(kLockFileName);
  return true;
}

// A configured log directory wins over the folder of the current log. The result has its links
// resolved, which ResolvedInside needs for its text comparison.
bool ServerLogFolder(std::string* a_pstrFolder) {
  std::string strFolder;
  const char* szLogDir = g_poscfg ? coscfgread::Get(OS_CFGSECTION_MAIN, OS_CFGTAG_LOGDIRECTORY) : nullptr;
  if (szLogDir != nullptr && szLogDir[0] != 0) {
    strFolder = szLogDir;
  } else if (g_poslog != nullptr) {
    char szPath[kLogName] = {};
    g_poslog->GetPath(szPath, sizeof(szPath));
    strFolder = FolderOf(szPath);
  }
  if (strFolder.empty()) return false;
  char szReal[4096];
  if (osp::FsRealPath(strFolder.c_str(), szReal, sizeof(szReal)) != 0) return false;
  *a_pstrFolder = szReal;
  return true;
}

// Decides whether a path named by a client may be written. The text is checked first, then the
// folders on disk, then the file itself. Without a_bCreate, missing folders are accepted as long
// as the deepest existing one lies inside.
bool PathInsideFolder(const std::string& a_strFolder, const char* a_szPath, bool a_bCreate) {
  if (a_szPath == nullptr || a_szPath[0] != '/' || std::strlen(a_szPath) >= kLogName) return false;
  if (std::strchr(a_szPath, '\\') != nullptr) return false;
  const std::string strPath = a_szPath;
  if (strPath.back() == '/') return false;
  // No "." or ".." anywhere: the text alone must say where the file is.
  std::vector<std::string> vecParts;
  // Doubled slashes give empty parts, which are dropped: "/x//y.log" becomes "x" and "y.log". The
  // last part is the file name, as a trailing slash was refused above.
  for (size_t sizeStart = 1; sizeStart <= strPath.size();) {
    size_t sizeEnd = strPath.find('/', sizeStart);
    if (sizeEnd == std::string::npos) sizeEnd = strPath.size();
    const std::string strPart = strPath.substr(sizeStart, sizeEnd - sizeStart);
    if (strPart == "." || strPart == "..") return false;
    if (!strPart.empty()) vecParts.push_back(strPart);
    sizeStart = sizeEnd + 1;
  }
  if (vecParts.empty()) return false;
  // The deepest folder that exists must resolve inside; the ones made below
  // it are checked again once they exist.
  std::string strExisting = "/";
  size_t sizeMissing = 0;
  // Stops before the file name. For "/x/log/a/b.log" with only "/x/log" present, it ends with
  // sizeMissing 2 and strExisting "/x/log", so "a" is the first folder to make.
  for (; sizeMissing + 1 < vecParts.size(); ++sizeMissing) {
    const std::string strNext = (strExisting == "/" ? std::string() : strExisting) + "/" + vecParts[sizeMissing];
    osp::FsStat fsstat;
    if (osp::FsStatFollow(strNext.c_str(), &fsstat) != 0) break;
    if (!fsstat.bFolder) return false;
    strExisting = strNext;
  }
  if (!ResolvedInside(a_strFolder, strExisting)) return false;
  if (sizeMissing + 1 < vecParts.size()) {
    if (!a_bCreate) return true;
    std::string strFolder = strExisting == "/" ? std::string() : strExisting;
    for (; sizeMissing + 1 < vecParts.size(); ++sizeMissing) {
      strFolder += "/" + vecParts[sizeMissing];
      const int iError = osp::FsMakeFolder(strFolder.c_str(), 02770);
      // Another reader thread may have made the same folder in the meantime, so EEXIST is no
      // failure; the check after the loop still covers what is there.
      if (iError != 0 && iError != EEXIST) return false;
    }
    if (!ResolvedInside(a_strFolder, strFolder)) return false;
  }
  osp::FsStat fsstat;
  // Looks at the name itself without following it, so a link in place of the log file is refused.
  // A file that does not exist yet passes, because the call then fails.
  if (osp::FsLstat(a_szPath, &fsstat) == 0 && (fsstat.bLink || fsstat.bFolder || fsstat.bSpecial)) return false;
  return true;
}

bool HeaderLogFile(const char* a_pchHeader, size_t a_sizeHeader, char* a_szOut, size_t a_sizeOut) {
  // The tag reader takes a zero-terminated string, while the header comes as a pointer and a
  // length.
  const std::string strHeader(a_pchHeader, a_sizeHeader);
  a_szOut[0] = 0;
  return OsXmlGetTagData(strHeader.c_str(), "<logfile>", "</logfile>", a_szOut, a_sizeOut, 1, 0) && a_szOut[0] != 0;
}

namespace {

// Claimed in StartServer and cleared in Stop, which limits a process to one server. CollectorStart
// asks it, so that the server's process does not become its own client.
std::atomic<COsLogCollectorImpl*> s_pimplServer{nullptr};

int32_t LogAcceptThreadProc(COsThread* a_posthread) {
  static_cast<COsLogCollectorImpl*>(a_posthread->GetArg())->LogAccept();
  return 0;
}

int32_t LogReadThreadProc(COsThread* a_posthread) {
  auto* precord = static_cast<ClientRecord*>(a_posthread->GetArg());
  precord->pimpl->LogRead(precord);
  // Must stay the last use of the record in this thread: once it is set, ReapClients may stop the
  // thread and destroy the record.
  precord->bDone.store(true);
  return 0;
}

// The lock file open with its first byte locked, or -1.
struct LockFile {
  osp::File file;
  // Only the server passes true; a client or a mere query must not leave a lock file behind.
  bool Open(const std::string& a_strPath, bool a_bCreate) {
    return osp::FileCreate(&file, a_strPath.c_str(), osp::kGenericRead | osp::kGenericWrite,
                           osp::kShareRead | osp::kShareWrite, a_bCreate ? osp::kOpenAlways : osp::kOpenExisting, 0,
                           0660);
  }
  bool Lock() { return osp::FileLockRegion(&file, 0, 1); }
  void Close() {
    if (osp::FileIsValid(&file)) osp::FileClose(&file);
  }
  ~LockFile() { Close(); }
};

}  // namespace

bool IsThisProcessServer() { return s_pimplServer.load() != nullptr; }

}  // namespace coslogcollector

using namespace coslogcollector;

// The file's existence proves nothing, since a dead server can leave it behind; only the lock
// counts. This test may hold the lock for a moment itself, which is one reason LogAccept tries
// repeatedly.
bool OsLogCollectorIsRunning() {
  std::string strPath;
  if (!LockFilePath(&strPath)) return false;
  LockFile lockfile;
  if (!lockfile.Open(strPath, false)) return false;
  // A lock granted means nobody holds it; closing drops it again.
  return !lockfile.Lock();
}

// The log name chooses the role in Start: with one the object is a client, with null it is the
// server. Address and port are first choices; a client replaces them with what the lock file says.
COsLogCollectorImpl::COsLogCollectorImpl(const char* a_szLogPath) {
  SStrCpy(szAddress, sizeof(szAddress), "127.0.0.1");
  SStrCpy(szPort, sizeof(szPort), "41114");
  if (a_szLogPath != nullptr && SStrCpy(szLogName, sizeof(szLogName), a_szLogPath) != 0) szLogName[0] = 0;
}

COsLogCollectorImpl::~COsLogCollectorImpl() {
  // Stop comes first because it can open iOwnFd through TakeOver. Closing that descriptor
  // afterwards also gives up the writer mark.
  Stop();
  if (iOwnFd >= 0) osp::AppendFileClose(iOwnFd);
}

EOSSTS COsLogCollectorImpl::Start() { return szLogName[0] != 0 ? StartClient() : StartServer(); }

EOSSTS COsLogCollectorImpl::StartClient() {
  if (psocketClient != nullptr) return OS_STS_SUCCESS;
  // The collector must not log into the log it is being set up for.
  const int32_t i32State = OsLogSetState(OS_LOGSTATE_OFF);
  // Puts the log state back on each of the returns below.
  struct Restore {
    int32_t i32;
    ~Restore() { OsLogSetState(i32); }
  } restore{i32State};

  // The server writes the file by its name: only a full path names the same
  // file in both processes.
  if (szLogName[0] != '/') return OS_STS_FAIL;
  std::string strLockPath;
  if (!LockFilePath(&strLockPath)) return OS_STS_FAIL;
  auto psocket = std::make_unique<COsSocket>();
  for (int iTry = 0; iTry < 4; ++iTry) {
    // Read again for every try: the server moves to another port when its
    // usual one is taken.
    char achContent[257] = {};
    {
      // The inner block closes the lock file before connecting or sleeping, so a try does not keep
      // it open.
      LockFile lockfile;
      if (!lockfile.Open(strLockPath, false)) return OS_STS_FAIL;
      if (lockfile.Lock()) {
        // Nobody holds it: stale. Removed only while locked and only when the
        // name still leads to this file, so a server's new file is never hit.
        if (osp::FsSameFile(lockfile.file.iFd, strLockPath.c_str()) == 0) osp::FsUnlink(strLockPath.c_str());
        return OS_STS_BUSY;
      }
      size_t sizeRead = 0;
      if (!osp::FileSeek(&lockfile.file, 0, SEEK_SET, nullptr) ||
          !osp::FileRead(&lockfile.file, achContent, 256, &sizeRead)) {
        return OS_STS_FAIL;
      }
      // The buffer is one byte larger than the read, which leaves room for this zero.
      achContent[sizeRead] = 0;
    }
    char szValue[kAddress];
    // A server may hold the lock before it has published anything. The tags are then missing, the
    // values from before are tried, and the next round reads the file again.
    if (OsXmlGetTagData(achContent, "<ip>", "</ip>", szValue, sizeof(szValue), 1, 0)) {
      SStrCpy(szAddress, sizeof(szAddress), szValue);
    }
    if (OsXmlGetTagData(achContent, "<port>", "</port>", szValue, sizeof(szPort), 1, 0)) {
      SStrCpy(szPort, sizeof(szPort), szValue);
    }
    // No-delay stays off: nothing comes back, so the kernel may gather lines
    // into fewer segments, and each line costs the client far less.
    if (psocket->Connect(szAddress, szPort, "log", 0, 1, 250, false, false, 1) == OS_STS_SUCCESS) {
      osp::FsStat fsstat;
      // The baseline for Trim and TakeOver: growth beyond this size is counted as this client's
      // bytes having arrived. It must be taken before the first line is sent, and a missing file
      // counts as 0.
      u64StartSize = osp::FsStatFollow(szLogName, &fsstat) == 0 ? fsstat.u64Size : 0;
      psocketClient = std::move(psocket);
      return OS_STS_SUCCESS;
    }
    osp::SleepMs(100);
  }
  return OS_STS_FAIL;
}

// Success means only that the accept thread was started. That thread takes the lock file itself,
// so the running check here is just an early answer.
EOSSTS COsLogCollectorImpl::StartServer() {
  if (bServer) return OS_STS_SUCCESS;
  if (OsLogCollectorIsRunning()) return OS_STS_BUSY;
  if (!LockFilePath(&strLockPath)) {
    OSTRACE(OS_LOG_TRACE, "logcollector>>> no common folder for the lock file...");
    return OS_STS_FAIL;
  }
  if (!ServerLogFolder(&strLogFolder)) {
    OSTRACE(OS_LOG_TRACE, "logcollector>>> no log folder...");
    return OS_STS_FAIL;
  }
  COsLogCollectorImpl* pimplNone = nullptr;
  if (!s_pimplServer.compare_exchange_strong(pimplNone, this)) return OS_STS_BUSY;
  psyncStop = std::make_unique<COsSync>();
  pthreadAccept = std::make_unique<COsThread>();
  // The event must exist before the thread starts, because LogAccept hands it to Accept as its way
  // out.
  if (psyncStop->EventCreate(nullptr, nullptr, 0) != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "EventCreate failed...");
  } else if (pthreadAccept->Start("LogAccept", LogAcceptThreadProc, this) != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "Start failed...");
  } else {
    bServer = true;
    return OS_STS_SUCCESS;
  }
  pthreadAccept.reset();
  psyncStop.reset();
  s_pimplServer.store(nullptr);
  return OS_STS_FAIL;
}

bool COsLogCollectorImpl::Publish(osp::File* a_pfileLock) {
  char szContent[129];
  const int iLength =
      std::snprintf(szContent, sizeof(szContent), " <log><ip>%s</ip><port>%s</port><log>", szAddress, szBoundPort);
  // snprintf returns the length it needed, so 129 or more means the text was cut and must not be
  // published.
  if (iLength < 0 || static_cast<size_t>(iLength) >= sizeof(szContent)) return false;
  size_t sizeDone = 0;
  // Setting the end after the write cuts off what a longer earlier text would leave behind.
  return osp::FileSeek(a_pfileLock, 0, SEEK_SET, nullptr) &&
         osp::FileWrite(a_pfileLock, szContent, iLength, &sizeDone) && osp::FileSetEnd(a_pfileLock);
}

// With false only finished clients are collected, with true the running ones are stopped too. The
// mutex is held while waiting for threads, so a reader thread must not take mutexClients or both
// would stall.
void COsLogCollectorImpl::ReapClients(bool a_bAll) {
  std::lock_guard<std::mutex> lock(mutexClients);
  for (auto it = listClients.begin(); it != listClients.end();) {
    ClientRecord* precord = it->get();
    if (!a_bAll && !precord->bDone.load()) {
      ++it;
      continue;
    }
    // Cancel and the event wake a reader that waits in Read without a time limit. Both must come
    // before the thread is stopped, and the record may go only after that.
    precord->socket.Cancel();
    precord->event.EventSet();
    precord->thread.Stop(false, a_bAll ? 70000 : 5000);
    precord->event.EventClose();
    it = listClients.erase(it);
  }
}

void COsLogCollectorImpl::LogAccept() {
  // The lock file is taken over only when locked and still under its name;
  // an old one is reused, never deleted while another may hold it.
  LockFile lockfile;
  bool bHeld = false;
  // Up to 200 tries with 5 ms between them, about one second. The name is compared after locking
  // because a client may have removed a stale file between open and lock, and a lock on a nameless
  // file would be seen by nobody.
  for (int iTry = 0; iTry < 200 && !bHeld; ++iTry) {
    if (lockfile.Open(strLockPath, true)) {
      if (lockfile.Lock() && osp::FsSameFile(lockfile.file.iFd, strLockPath.c_str()) == 0) {
        bHeld = true;
        break;
      }
      lockfile.Close();
    }
    osp::SleepMs(5);
  }
  if (!bHeld) {
    OSLOG(OS_LOG_ERROR, "logcollector>>> cannot hold the lock file...<%s>", strLockPath.c_str());
    return;
  }
  SStrCpy(szBoundPort, sizeof(szBoundPort), szPort);
  bool bPublished = false;

  for (;;) {
    // Finished clients are cleared away once per round, so their records stay until the next
    // connection comes in.
    ReapClients(false);
    auto precord = std::make_unique<ClientRecord>();
    precord->pimpl = this;
    precord->event.EventCreate(nullptr, nullptr, 0);
    // The listener serves one client; a new one is made for the next. The
    // usual port taken by someone else: any free one, published.
    if (precord->socket.SocketCreate(szAddress, szBoundPort, OS_SOCKETTYPE_TCP, "logcollector") != OS_STS_SUCCESS) {
      precord = std::make_unique<ClientRecord>();
      precord->pimpl = this;
      precord->event.EventCreate(nullptr, nullptr, 0);
      // Port "0" lets the system choose a free one, which GetAddress then reads back. Later rounds
      // reuse it through szBoundPort, while szPort keeps the usual port.
      if (precord->socket.SocketCreate(szAddress, "0", OS_SOCKETTYPE_TCP, "logcollector") != OS_STS_SUCCESS) break;
      char szBound[kPort] = {};
      if (precord->socket.GetAddress(nullptr, 0, szBound, sizeof(szBound)) != OS_STS_SUCCESS) break;
      SStrCpy(szBoundPort, sizeof(szBoundPort), szBound);
      bPublished = false;
    }
    if (precord->socket.Listen(1) != OS_STS_SUCCESS) break;
    if (!bPublished) {
      // Published only after Listen, so a client that reads the port finds a listener there.
      if (!Publish(&lockfile.file)) {
        OSLOG(OS_LOG_ERROR, "logcollector>>> cannot write the lock file...<%s>", strLockPath.c_str());
        break;
      }
      bPublished = true;
    }
    // Waits without limit; Stop ends it by setting psyncStop, and another failure ends the server
    // loop as well.
    if (precord->socket.Accept(-1, nullptr, psyncStop.get()) != OS_STS_SUCCESS) break;
    if (!PeerAllowed(&precord->socket)) {
      precord->socket.Close(false);
      continue;
    }
    ClientRecord* precordStarted = precord.get();
    {
      std::lock_guard<std::mutex> lock(mutexClients);
      // Stored before the thread starts, so ReapClients can find it. The raw pointer stays valid
      // through the move, because the list then owns the same object.
      listClients.push_back(std::move(precord));
    }
    if (precordStarted->thread.Start("Log", LogReadThreadProc, precordStarted) != OS_STS_SUCCESS) {
      // No thread will set the flag, so it is set here and the next round removes the record.
      precordStarted->bDone.store(true);
    }
  }
  // Removed while still locked, and only if the name leads to this very file, so another server's
  // lock file is left alone.
  if (osp::FsSameFile(lockfile.file.iFd, strLockPath.c_str()) == 0) osp::FsUnlink(strLockPath.c_str());
  osp::FileUnlockRegion(&lockfile.file, 0, 1);
  lockfile.Close();
}

// Accepts only peers run by root or by the server's own user. When the user cannot be found out,
// the client is refused.
bool COsLogCollectorImpl::PeerAllowed(COsSocket* a_psocket) {
  COsSocketImpl* pimpl = COsSocketImpl::Of(*a_psocket);
  const int iFd = pimpl != nullptr && pimpl->HasState() ? pimpl->State()->iDataSocket : -1;
  uint32_t u32Uid = 0;
  const int iError = iFd >= 0 ? osp::TcpPeerUid(iFd, &u32Uid) : EBADF;
  if (iError == 0 && (u32Uid == 0 || u32Uid == osp::FsUser())) return true;
  // Once per user: a user who keeps connecting does not fill the log.
  const uint64_t u64Key = iError == 0 ? u32Uid : (uint64_t(1) << 32) | uint32_t(iError);
  if (setRefused.insert(u64Key).second) {
    if (iError == 0) {
      OSLOG(OS_LOG_ERROR, "logcollector>>> client of user %u refused...", u32Uid);
    } else {
      OSLOG(OS_LOG_ERROR, "logcollector>>> client of an unknown user refused...%d", iError);
    }
  }
  return false;
}

// Runs on the client's own thread. The stream is one header ending in "</log>", then plain log
// bytes until a closing zero byte, a failed read or a cancel.
void COsLogCollectorImpl::LogRead(ClientRecord* a_precord) {
  std::vector<char> vecBuffer(kReadBuffer);
  COsSocket& socket = a_precord->socket;
  // The header may come in pieces: it is gathered until its end is seen.
  std::string strHeader;
  size_t sizeEnd = std::string::npos;
  while (sizeEnd == std::string::npos) {
    uint32_t u32Read = 0;
    if (socket.Read(vecBuffer.data(), kReadBuffer - 1, &u32Read, -1, 0, nullptr, &a_precord->event, false) !=
            OS_STS_SUCCESS ||
        u32Read == 0) {
      return;
    }
    strHeader.append(vecBuffer.data(), u32Read);
    // Searches everything gathered so far, so an end tag split over two reads is still found.
    sizeEnd = strHeader.find("</log>");
    if (sizeEnd == std::string::npos && strHeader.size() > kHeaderMax) {
      OSLOG(OS_LOG_ERROR, "logcollector>>> header too long, client refused...");
      return;
    }
  }
  char szLogFile[kLogName];
  if (!HeaderLogFile(strHeader.data(), sizeEnd, szLogFile, sizeof(szLogFile)) ||
      !PathInsideFolder(strLogFolder, szLogFile, true)) {
    OSLOG(OS_LOG_ERROR, "logcollector>>> log file outside <%s>, client refused...", strLogFolder.c_str());
    return;
  }
  int iFd = -1;
  if (osp::AppendFileOpen(szLogFile, true, &iFd) != 0) {
    OSLOG(OS_LOG_ERROR, "logcollector>>> cannot open <%s>...", szLogFile);
    return;
  }
  // A client that writes its file itself holds the mark: then nothing more
  // is written here.
  if (!osp::OfdLock(iFd, osp::kOfdWrite, kWriterMark, 1, false)) {
    osp::AppendFileClose(iFd);
    return;
  }
  a_precord->strLogFile = szLogFile;
  a_precord->iFile.store(iFd);
  bool bEnd = false;
  // Stop on the client side sends a zero byte as the end. It counts only as the last byte of a
  // chunk and is not written: "abc" plus zero writes 3 bytes and ends. A failed write ends the
  // loop too, and the client later sees from the file size what is missing.
  auto WriteChunk = [&](const char* a_pch, size_t a_size) {
    if (a_size > 0 && a_pch[a_size - 1] == 0) {
      --a_size;
      bEnd = true;
    }
    if (a_size > 0 && osp::FsWriteAll(iFd, a_pch, a_size) != 0) bEnd = true;
  };
  const size_t sizeAfter = sizeEnd + std::strlen("</log>");
  // The read that completed the header may already have brought the first log bytes.
  WriteChunk(strHeader.data() + sizeAfter, strHeader.size() - sizeAfter);
  while (!bEnd) {
    uint32_t u32Read = 0;
    if (socket.Read(vecBuffer.data(), kReadBuffer - 1, &u32Read, -1, 0, nullptr, &a_precord->event, false) !=
            OS_STS_SUCCESS ||
        u32Read == 0) {
      break;
    }
    WriteChunk(vecBuffer.data(), u32Read);
  }
  // Cleared before closing, so the record does not offer a descriptor number the system may give
  // out again.
  a_precord->iFile.store(-1);
  // Closing also gives up the writer mark, which the client's TakeOver is waiting for.
  osp::AppendFileClose(iFd);
}

// The path argument is ignored; lines go to szLogName. If the server fails during this call,
// TakeOver writes the kept bytes and the call still succeeds when the client's own file is open.
// Calls after that fail at once.
EOSSTS COsLogCollectorImpl::Send(const char*, const char* a_pchData, size_t a_sizeData) {
  if (psocketClient == nullptr || bTakenOver) return OS_STS_FAIL;
  // Kept before sending, so TakeOver has this line too. A successful socket write only means the
  // system accepted the bytes, not that they are in the file.
  vecKept.insert(vecKept.end(), a_pchData, a_pchData + a_sizeData);
  bool bSent = true;
  if (!bHeaderSent) {
    bHeaderSent = true;
    char szHeader[1025];
    const int iLength =
        std::snprintf(szHeader, sizeof(szHeader), "<log><logfile><![CDATA[%s]]></logfile></log>", szLogName);
    bSent = iLength > 0 && static_cast<size_t>(iLength) < sizeof(szHeader) &&
            psocketClient->WriteString(szHeader, nullptr, false) == OS_STS_SUCCESS;
  }
  if (bSent) {
    uint32_t u32Written = 0;
    bSent = psocketClient->Write(a_pchData, static_cast<uint32_t>(a_sizeData), &u32Written, 0, nullptr, false) ==
            OS_STS_SUCCESS;
  }
  sizeSinceTrim += a_sizeData;
  if (bSent && sizeSinceTrim >= kTrimEvery) {
    sizeSinceTrim = 0;
    bSent = Trim();
  }
  if (!bSent) TakeOver();
  return bTakenOver && iOwnFd < 0 ? OS_STS_FAIL : OS_STS_SUCCESS;
}

// Forgets kept bytes that the file's growth shows as written. With start size 1000, size now 5000
// and 3000 dropped before, 4000 have arrived and 1000 more are dropped. False means more than
// kKeptMax is still unconfirmed, which makes Send take over.
bool COsLogCollectorImpl::Trim() {
  osp::FsStat fsstat;
  if (osp::FsStatFollow(szLogName, &fsstat) == 0 && fsstat.u64Size > u64StartSize) {
    const uint64_t u64Persisted = fsstat.u64Size - u64StartSize;
    const size_t sizeKept = vecKept.size() - sizeKeptFront;
    if (u64Persisted > u64Dropped) {
      const size_t sizeDrop = static_cast<size_t>(std::min<uint64_t>(u64Persisted - u64Dropped, sizeKept));
      sizeKeptFront += sizeDrop;
      u64Dropped += sizeDrop;
    }
    // Erasing moves the remaining bytes, so it waits until more than half the buffer is dead;
    // until then only the offset advances.
    if (sizeKeptFront > vecKept.size() / 2) {
      vecKept.erase(vecKept.begin(), vecKept.begin() + static_cast<std::ptrdiff_t>(sizeKeptFront));
      sizeKeptFront = 0;
    }
  }
  return vecKept.size() - sizeKeptFront <= kKeptMax;
}

// Ends the server's part for good. The order matters: closing the socket lets the reader finish
// and release the mark, and only then does the file size tell what is missing.
void COsLogCollectorImpl::TakeOver() {
  bTakenOver = true;
  if (psocketClient != nullptr) {
    psocketClient->Close(true);
    psocketClient.reset();
  }
  if (osp::AppendFileOpen(szLogName, true, &iOwnFd) != 0) {
    const std::string strFolder = FolderOf(szLogName);
    // The folder is made only after a first failed open, then the open is tried once more.
    if (!strFolder.empty()) OsFileCreateDirectory(strFolder.c_str(), nullptr);
    if (osp::AppendFileOpen(szLogName, true, &iOwnFd) != 0) iOwnFd = -1;
  }
  if (iOwnFd < 0) return;
  // The server's reader ends once it has the end of the stream; from the
  // moment the mark is held here it writes nothing more.
  const int64_t i64Start = osp::MonotonicCoarseMs();
  while (!osp::OfdLock(iOwnFd, osp::kOfdWrite, kWriterMark, 1, false) &&
         osp::MonotonicCoarseMs() - i64Start < kTakeOverWaitMs) {
    osp::SleepMs(2);
  }
  osp::FsStat fsstat;
  uint64_t u64Persisted = 0;
  if (osp::FsFstat(iOwnFd, &fsstat) == 0 && fsstat.u64Size > u64StartSize) u64Persisted = fsstat.u64Size - u64StartSize;
  size_t sizeSkip = 0;
  const size_t sizeKept = vecKept.size() - sizeKeptFront;
  // With start size 1000, size 5000, 3000 dropped and 1500 kept, the first 1000 kept bytes are
  // already in the file and only the last 500 are written.
  if (u64Persisted > u64Dropped)
    sizeSkip = static_cast<size_t>(std::min<uint64_t>(u64Persisted - u64Dropped, sizeKept));
  if (sizeKept > sizeSkip) osp::FsWriteAll(iOwnFd, vecKept.data() + sizeKeptFront + sizeSkip, sizeKept - sizeSkip);
  // Swapping with an empty vector gives the memory back, which clear() need not do. iOwnFd stays
  // open and with it the mark, until the destructor.
  std::vector<char>().swap(vecKept);
  sizeKeptFront = 0;
}

void COsLogCollectorImpl::Stop() {
  if (bServer) {
    if (psyncStop) psyncStop->EventSet();
    // The accept thread must be gone before the clients are reaped, or it could still add one to
    // the list.
    if (pthreadAccept) pthreadAccept->Stop(false, 70000);
    pthreadAccept.reset();
    ReapClients(true);
    if (psyncStop) psyncStop->EventClose();
    psyncStop.reset();
    bServer = false;
    COsLogCollectorImpl* pimplThis = this;
    // Cleared last, so no second server can start in this process while this one is still shutting
    // down.
    s_pimplServer.compare_exchange_strong(pimplThis, nullptr);
  }
  if (psocketClient != nullptr && !bTakenOver) {
    // The end byte, then whatever the server did not write goes in here.
    const char chEnd = 0;
    // The result is not needed: whether or not the byte gets through, TakeOver compares the file
    // size and adds what is missing.
    psocketClient->Write(&chEnd, 1, nullptr, 0, nullptr, false);
    TakeOver();
  }
}

// Returns "success" in the server, "notowner" when another process holds the lock and
// "notavailable" when nobody does. A listed "(null)" is a client whose log file has not been
// accepted yet.
const char* COsLogCollectorImpl::Show(bool a_bQuiet) {
  if (bServer) {
    if (a_bQuiet) return "success";
    std::lock_guard<std::mutex> lock(mutexClients);
    for (const auto& precord : listClients) {
      std::printf("log: <%s>\r\n", precord->strLogFile.empty() ? "(null)" : precord->strLogFile.c_str());
    }
    return "success";
  }
  const bool bRunning = OsLogCollectorIsRunning();
  if (!a_bQuiet) {
    std::printf(bRunning ? "log collector is running in another process...\r\n"
                         : "log collector is not running...\r\n");
  }
  return bRunning ? "notowner" : "notavailable";
}

bool COsLogCollectorImpl::IsRunningElsewhere() { return OsLogCollectorIsRunning(); }
