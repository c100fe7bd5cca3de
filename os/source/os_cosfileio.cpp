/*
 * Reads, writes, replaces and waits for whole files in single calls. The plain read and the write
 * work through a LockedFile, in the order open, lock, then size or position, and its destructor
 * undoes the lock and the open on whichever return is taken. The no-follow read and the replace
 * leave the file work to one osp call each. Both reads share BeginRead and ReadBuffer, which
 * decide between the caller's buffer and a new block that the caller must free. The wait repeats
 * the no-follow read until a condition on the size holds.
 */
#include "os_cosfileio.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "internal/files/cosfileio_log.h"
#include "internal/files/cosfileops_cfg.h"
#include "os_cosfile.h"
#include "os_cosfileops.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_costhread.h"
#include "os_costime.h"
#include "osp_fs.h"

namespace {

// The shared lock: the first byte of the file.
constexpr uint32_t kLockOffset = 0;
// One byte stands for the whole file among the calls that take the lock. A system range lock may
// lie past the end of a file, so a newly created, empty one can be locked too.
constexpr uint32_t kLockLength = 1;

// The one place that opens, locks, unlocks, closes and deletes the object.
class LockedFile {
 public:
  // The allocation can fail, so callers test File() for NULL before they use Lock, which does not
  // check.
  LockedFile() : m_posfile(OsMemNew(COsFile)) {}
  ~LockedFile() {
    if (m_posfile == nullptr) return;
    if (m_bLocked) m_posfile->Unlock(kLockOffset, kLockLength);
    m_posfile->Close();
    OsMemDelete(m_posfile);
  }
  LockedFile(const LockedFile&) = delete;
  LockedFile& operator=(const LockedFile&) = delete;

  // The pointer stays owned by this object and is valid only as long as it lives.
  COsFile* File() const { return m_posfile; }
  // A negative time-out takes no lock.
  EOSSTS Lock(int32_t a_i32TimeoutMs) {
    if (a_i32TimeoutMs < 0) return OS_STS_SUCCESS;
    const EOSSTS eossts = m_posfile->Lock(kLockOffset, kLockLength, a_i32TimeoutMs, nullptr, true, false);
    // Remembered only on success, so that the destructor does not unlock a region this object
    // never got.
    m_bLocked = eossts == OS_STS_SUCCESS;
    return eossts;
  }

 private:
  COsFile* m_posfile;
  bool m_bLocked = false;
};

bool ConditionKnown(const char* a_szCondition) {
  static const char* const s_aszConditions[] = {"<=", "<", "=", "empty-or-notfound", "!=", ">", ">="};
  for (const char* sz : s_aszConditions) {
    if (std::strcmp(sz, a_szCondition) == 0) return true;
  }
  return false;
}

bool ConditionHolds(const char* a_szCondition, uint32_t a_u32Size, uint32_t a_u32Value) {
  // For a file that exists, "empty-or-notfound" is the same test as "<=": with a value of 0 the
  // file must be empty, with 10 it may hold up to 10 bytes.
  if (std::strcmp(a_szCondition, "<=") == 0 || std::strcmp(a_szCondition, "empty-or-notfound") == 0) {
    return a_u32Size <= a_u32Value;
  }
  if (std::strcmp(a_szCondition, "<") == 0) return a_u32Size < a_u32Value;
  if (std::strcmp(a_szCondition, "=") == 0) return a_u32Size == a_u32Value;
  if (std::strcmp(a_szCondition, "!=") == 0) return a_u32Size != a_u32Value;
  if (std::strcmp(a_szCondition, ">") == 0) return a_u32Size > a_u32Value;
  // Only ">=" is left once ConditionKnown has passed the text; any other text would also land
  // here. A new condition therefore has to be added to both functions.
  return a_u32Size >= a_u32Value;
}

// The start of a whole-file read: a buffer size of 0 means a_pvOut is a
// char* that gets a block of the read's own (*a_ppszAllocated), else the
// caller's buffer is cleared. False on a null argument.
bool BeginRead(const char* a_szFilename, void* a_pvOut, uint32_t a_u32BufferSize, uint32_t* a_pu32BytesRead,
               char*** a_ppszAllocated) {
  OSTRACE(OS_LOG_TRACE, "OsLogReadFile(%s)", a_szFilename ? a_szFilename : "");
  *a_ppszAllocated = nullptr;
  if (a_szFilename == nullptr || a_pvOut == nullptr) {
    OSLOG(OS_LOG_ERROR, "null argument...");
    return false;
  }
  if (a_u32BufferSize == 0) {
    *a_ppszAllocated = static_cast<char**>(a_pvOut);
    **a_ppszAllocated = nullptr;
  } else {
    // Clearing the whole buffer means that a failed call leaves no stale data, and that a file
    // shorter than the buffer is followed by zeros.
    std::memset(a_pvOut, 0, a_u32BufferSize);
  }
  if (a_pu32BytesRead) *a_pu32BytesRead = 0;
  return true;
}

// Where the read's a_u32Size bytes go: the caller's buffer, or a zeroed
// block with room for a closing NUL; NULL when the block cannot be had.
char* ReadBuffer(void* a_pvOut, char** a_pszAllocated, uint32_t a_u32Size, const char* a_szFilename) {
  // No room is kept for a NUL here: an 8-byte file in an 8-byte buffer is not terminated, a 7-byte
  // file is.
  if (a_pszAllocated == nullptr) return static_cast<char*>(a_pvOut);
  // The sum is made in size_t. An empty file gets a block of one zero byte, so success gives an
  // empty string and not NULL.
  char* pc = static_cast<char*>(
      OsMemAlloc(static_cast<size_t>(a_u32Size) + 1, __FILE__, __LINE__, OS_LOG_MEM, true, a_szFilename));
  if (pc == nullptr) {
    OSLOG(OS_LOG_ERROR, "OsMemAlloc failed...");
    return nullptr;
  }
  std::memset(pc, 0, static_cast<size_t>(a_u32Size) + 1);
  return pc;
}

}  // namespace

EOSSTS OsFileReadFile(const char* a_szFilename, void* a_pvOut, bool a_bQuiet, uint32_t a_u32BufferSize,
                      uint32_t* a_pu32BytesRead, int32_t a_i32LockTimeoutMs) {
  char** pszAllocated = nullptr;
  if (!BeginRead(a_szFilename, a_pvOut, a_u32BufferSize, a_pu32BytesRead, &pszAllocated)) return OS_STS_FAIL;
  // Tested apart from the open, so that a missing file can be told from one that cannot be opened.
  if (!OsFileExists(a_szFilename)) return OS_STS_FILE_NOTFOUND;

  LockedFile lockedfile;
  COsFile* posfile = lockedfile.File();
  if (posfile == nullptr) {
    OSLOG(OS_LOG_ERROR, "OsMemNew failed...");
    return OS_STS_FAIL;
  }
  if (posfile->Open(a_szFilename, OS_FILEOPEN_OPEN, OS_FILEACCESS_READ, OS_FILESHARE_READWRITE) != OS_STS_SUCCESS) {
    FILELOG(a_bQuiet, "Open failed...<%s>", a_szFilename);
    return OS_STS_FAIL;
  }
  // The lock comes before the size is taken, so that a writer using the same lock cannot change
  // the file between the size and the read.
  const EOSSTS eosstsLock = lockedfile.Lock(a_i32LockTimeoutMs);
  if (eosstsLock != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "Lock failed...<%s> %d", a_szFilename, static_cast<int>(eosstsLock));
    return eosstsLock;
  }
  // The 64-bit size: a file too large for a 32-bit count is refused rather
  // than read in part.
  uint64_t u64Size = 0;
  // The largest size accepted is 4294967294, which leaves a 32-bit count room for the closing NUL.
  if (posfile->Size64(&u64Size) != OS_STS_SUCCESS || u64Size >= UINT32_MAX) {
    FILELOG(a_bQuiet, "Size failed...<%s>", a_szFilename);
    return OS_STS_FAIL;
  }
  const uint32_t u32Size = static_cast<uint32_t>(u64Size);
  if (pszAllocated == nullptr && u32Size > a_u32BufferSize) {
    FILELOG(a_bQuiet, "buffer too small...<%s> %u %u", a_szFilename, u32Size, a_u32BufferSize);
    return OS_STS_FAIL;
  }
  char* pcBuffer = ReadBuffer(a_pvOut, pszAllocated, u32Size, a_szFilename);
  if (pcBuffer == nullptr) return OS_STS_FAIL;
  if (u32Size > 0) {
    uint32_t u32Read = 0;
    // A file that shrank under a reader without the lock is a failed read.
    if (posfile->Read(pcBuffer, u32Size, &u32Read) != OS_STS_SUCCESS || u32Read != u32Size) {
      FILELOG(a_bQuiet, "Read failed...<%s>", a_szFilename);
      // A failed read may have filled part of the buffer: an own block is freed, the caller's
      // buffer is cleared again.
      if (pszAllocated) {
        OsMemFree(pcBuffer, __FILE__, __LINE__, OS_LOG_MEM, true);
      } else {
        std::memset(pcBuffer, 0, a_u32BufferSize);
      }
      return OS_STS_FAIL;
    }
  }
  // Handed over only after a complete read; until then the caller's pointer stays NULL, so no
  // failure leaves it pointing at a freed block.
  if (pszAllocated) *pszAllocated = pcBuffer;
  if (a_pu32BytesRead) *a_pu32BytesRead = u32Size;
  return OS_STS_SUCCESS;
}

EOSSTS OsFileReadNoFollow(const char* a_szFilename, void* a_pvOut, bool a_bQuiet, uint32_t a_u32BufferSize,
                          uint32_t* a_pu32BytesRead, int32_t a_i32LockTimeoutMs) {
  char** pszAllocated = nullptr;
  if (!BeginRead(a_szFilename, a_pvOut, a_u32BufferSize, a_pu32BytesRead, &pszAllocated)) return OS_STS_FAIL;
  // The limit keeps the size within a 32-bit count, as OsFileReadFile does.
  const size_t sizeMax = pszAllocated ? size_t(UINT32_MAX - 1) : size_t(a_u32BufferSize);
  // The name as every open of the library takes it.
  char szPath[512];
  if (OsFilePathCopy(szPath, sizeof(szPath), a_szFilename) != OS_STS_SUCCESS) {
    FILELOG(a_bQuiet, "Open failed...<%s>", a_szFilename);
    return OS_STS_FAIL;
  }
  std::string strContent;
  const int iErr = osp::FsReadChecked(szPath, sizeMax, a_i32LockTimeoutMs, nullptr, &strContent);
  // ENOTDIR means that a part of the path is not a folder, so the file cannot exist and counts as
  // missing.
  if (iErr == ENOENT || iErr == ENOTDIR) return OS_STS_FILE_NOTFOUND;
  // Kept apart from the other failures because OsFileWaitForFile must not take a locked file for a
  // missing one.
  if (iErr == EAGAIN) {
    OSLOG(OS_LOG_ERROR, "Lock failed...<%s> %d", a_szFilename, static_cast<int>(OS_STS_BUSY));
    return OS_STS_BUSY;
  }
  if (iErr == EFBIG) {
    FILELOG(a_bQuiet, "buffer too small...<%s> %u", a_szFilename, a_u32BufferSize);
    return OS_STS_FAIL;
  }
  // A link, a pipe, a device or a folder under the name fails like a file
  // that cannot be opened.
  if (iErr != 0) {
    FILELOG(a_bQuiet, "Open failed...<%s>", a_szFilename);
    return OS_STS_FAIL;
  }
  const uint32_t u32Size = static_cast<uint32_t>(strContent.size());
  // The content was gathered in a string first, so the failures above leave the caller's buffer as
  // BeginRead cleared it. The size limit makes the 32-bit size exact.
  char* pcBuffer = ReadBuffer(a_pvOut, pszAllocated, u32Size, a_szFilename);
  if (pcBuffer == nullptr) return OS_STS_FAIL;
  if (u32Size > 0) std::memcpy(pcBuffer, strContent.data(), u32Size);
  if (pszAllocated) *pszAllocated = pcBuffer;
  if (a_pu32BytesRead) *a_pu32BytesRead = u32Size;
  return OS_STS_SUCCESS;
}

EOSSTS OsFileWriteFile(const char* a_szFilename, const void* a_pvData, bool a_bQuiet, bool a_bFlush,
                       int32_t a_i32LockTimeoutMs, uint32_t a_u32Size, bool a_bAppend) {
  OSTRACE(OS_LOG_TRACE, "OsLogWriteFile(%s)", a_szFilename ? a_szFilename : "");
  if (a_szFilename == nullptr || a_pvData == nullptr) {
    OSLOG(OS_LOG_ERROR, "null argument...");
    return OS_STS_FAIL;
  }
  // A size of 0 means NUL-terminated text, written without its NUL: "abc" gives 3 bytes. An empty
  // string without append leaves an empty file.
  const uint32_t u32Size =
      a_u32Size != 0 ? a_u32Size : static_cast<uint32_t>(std::strlen(static_cast<const char*>(a_pvData)));

  LockedFile lockedfile;
  COsFile* posfile = lockedfile.File();
  if (posfile == nullptr) {
    OSLOG(OS_LOG_ERROR, "OsMemNew failed...");
    return OS_STS_FAIL;
  }
  // Opening does not truncate: that waits for the lock, so that a reader
  // holding it never sees the file emptied.
  if (posfile->Open(a_szFilename, OS_FILEOPEN_OPENORCREATE, OS_FILEACCESS_WRITE, OS_FILESHARE_READWRITE) !=
      OS_STS_SUCCESS) {
    FILELOG(a_bQuiet, "Open failed...<%s>", a_szFilename);
    return OS_STS_FAIL;
  }
  const EOSSTS eosstsLock = lockedfile.Lock(a_i32LockTimeoutMs);
  if (eosstsLock != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "Lock failed...<%s> %d", a_szFilename, static_cast<int>(eosstsLock));
    return eosstsLock;
  }
  // The end is looked up under the lock, so an append lands behind whatever an earlier holder of
  // the lock added.
  if (a_bAppend) {
    if (posfile->SetFilePointer64(OS_FILEPOINTER_END, 0) != OS_STS_SUCCESS) {
      FILELOG(a_bQuiet, "SetFilePointer failed...<%s>", a_szFilename);
      return OS_STS_FAIL;
    }
  } else if (posfile->SetFilePointer64(OS_FILEPOINTER_BEGIN, 0) != OS_STS_SUCCESS ||
             posfile->SetEndOfFile() != OS_STS_SUCCESS) {
    FILELOG(a_bQuiet, "SetEndOfFile failed...<%s>", a_szFilename);
    return OS_STS_FAIL;
  }
  if (u32Size != 0) {
    uint32_t u32Written = 0;
    // A short write counts as a failure. Nothing is rolled back: without append the old content is
    // already cut off by now.
    if (posfile->Write(a_pvData, u32Size, &u32Written) != OS_STS_SUCCESS || u32Written != u32Size) {
      FILELOG(a_bQuiet, "Write failed...<%s>", a_szFilename);
      return OS_STS_FAIL;
    }
  }
  // Done before the destructor runs, so the lock is still held during the flush and a flush error
  // reaches the caller.
  if (a_bFlush && posfile->Flush() != OS_STS_SUCCESS) {
    FILELOG(a_bQuiet, "Flush failed...<%s>", a_szFilename);
    return OS_STS_FAIL;
  }
  return OS_STS_SUCCESS;
}

EOSSTS OsFileReplaceFile(const char* a_szFilename, const void* a_pvData, bool a_bQuiet, uint32_t a_u32Size,
                         uint32_t a_u32Mode) {
  OSTRACE(OS_LOG_TRACE, "OsFileReplaceFile(%s)", a_szFilename ? a_szFilename : "");
  if (a_szFilename == nullptr || a_szFilename[0] == '\0' || a_pvData == nullptr) {
    OSLOG(OS_LOG_ERROR, "null argument...");
    return OS_STS_FAIL;
  }
  const size_t sizeData = a_u32Size != 0 ? size_t(a_u32Size) : std::strlen(static_cast<const char*>(a_pvData));
  // Answers 0 or an error number. The number goes only to the log; the caller gets OS_STS_FAIL
  // whatever the cause.
  const int iErr = osp::FsWriteReplace(a_szFilename, a_pvData, sizeData, a_u32Mode);
  if (iErr != 0) {
    FILELOG(a_bQuiet, "Replace failed...<%s> %d", a_szFilename, iErr);
    return OS_STS_FAIL;
  }
  return OS_STS_SUCCESS;
}

EOSSTS OsFileWaitForFile(const char* a_szFilename, int32_t a_i32TotalMs, int32_t a_i32PollMs, char** a_pszContent,
                         uint32_t* a_pu32Size, const char* a_szCondition, uint32_t a_u32Value, COsThread* a_posthread) {
  // Cleared before any check, so every return other than success leaves NULL and 0.
  if (a_pszContent) *a_pszContent = nullptr;
  if (a_pu32Size) *a_pu32Size = 0;
  // The poll time must be positive, since the loop's elapsed time grows by it and would otherwise
  // never reach the total.
  if (a_szFilename == nullptr || a_szFilename[0] == 0 || a_i32TotalMs <= 0 || a_i32PollMs <= 0) {
    OSLOG(OS_LOG_ALWAYS, "bad argument...");
    return OS_STS_BADARG;
  }
  if (a_szCondition == nullptr) {
    OSLOG(OS_LOG_ALWAYS, "null argument");
    return OS_STS_BADARG;
  }
  if (!ConditionKnown(a_szCondition)) {
    OSLOG(OS_LOG_ALWAYS, "We don't support %s", a_szCondition);
    return OS_STS_BADARG;
  }
  const bool bEmptyOrNotFound = std::strcmp(a_szCondition, "empty-or-notfound") == 0;
  char* szContent = nullptr;
  uint32_t u32Size = 0;
  // Elapsed time is counted in polls, not read from a clock, so time spent reading or waiting for
  // the lock is not included. A total of 1000 with a poll of 300 reads four times and gives up at
  // 1200. The sum can pass the 32-bit range when both are large, hence 64 bits.
  for (int64_t i64Elapsed = 0;;) {
    // Buffer size 0 asks for a new block in each round, and the quiet flag is set because failed
    // reads are expected while waiting.
    const EOSSTS eossts = OsFileReadNoFollow(a_szFilename, &szContent, true, 0, &u32Size, a_i32PollMs);
    if (eossts == OS_STS_SUCCESS) {
      if (ConditionHolds(a_szCondition, u32Size, a_u32Value)) break;
      OsMemFree(szContent, __FILE__, __LINE__, OS_LOG_MEM, true);
      szContent = nullptr;
    } else if (eossts != OS_STS_BUSY && bEmptyOrNotFound && !OsFileExists(a_szFilename)) {
      // Only "empty-or-notfound" is met by a missing file, and only when the existence test
      // agrees, so a file that merely cannot be read keeps the loop going. The content stays NULL.
      u32Size = 0;
      break;
    }
    if (a_posthread) {
      // Checked on both sides of the wait, so a stop request is seen before sleeping and right
      // after waking. No block is held at this point, so returning leaks nothing.
      if (a_posthread->GetRunRequest() != 1) return OS_STS_CANCEL;
      a_posthread->WaitEvent(a_i32PollMs, __FILE__, __LINE__);
      if (a_posthread->GetRunRequest() != 1) return OS_STS_CANCEL;
    } else {
      OsSleep(a_i32PollMs);
    }
    i64Elapsed += a_i32PollMs;
    // Running out of time gives this status even when the file exists but never met the condition.
    if (i64Elapsed >= a_i32TotalMs) return OS_STS_FILE_NOTFOUND;
  }
  // The last block passes to the caller, who frees it, or is freed here when no content was asked
  // for.
  if (a_pszContent) {
    *a_pszContent = szContent;
  } else if (szContent) {
    OsMemFree(szContent, __FILE__, __LINE__, OS_LOG_MEM, true);
  }
  if (a_pu32Size) *a_pu32Size = u32Size;
  return OS_STS_SUCCESS;
}
