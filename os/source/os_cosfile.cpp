/*
 * Wraps one open file of the osp layer behind COsFile, whose calls pass straight to a COsFileImpl
 * holding the real state in m_pod: the handle, the name, the formatted-output buffer and the table
 * of held lock regions. Open translates the library's enumerations into osp codes and must succeed
 * before reading, writing, seeking, time or lock calls do anything. Printf text is formatted into
 * the buffer and then goes through the same Write as other data. Lock keeps its table in step with
 * the regions held, and Close empties both table and buffer, so neither outlives the open file.
 */
#include "os_cosfile.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

#include "internal/core/cosimpl.h"
#include "internal/files/cosfile_impl.h"
#include "internal/files/cosfile_monitor.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_costime.h"
#include "osp_dl.h"
#include "osp_file.h"
#include "osp_lasterror.h"

namespace {

// Names the kind of memory for both the allocation in VPrintf and the release in FreePrintfBuffer,
// so the two calls must change together.
constexpr EOSLOGFLAG kPrintfMem = OS_LOG_MEMVIRTUAL;
constexpr EOSLOGFLAG kConsoleMem = OS_LOG_MEM;
// 100 ns units between 1601-01-01 and 1970-01-01.
constexpr int64_t kFileTimeEpoch = 116444736000000000LL;
// Lock spends its timeout in steps of this size; a shorter timeout still gets one attempt.
constexpr int32_t kLockStepMs = 100;
// The usual mode less write for everyone: a file made here is never
// writable by all, whatever the umask.
constexpr mode_t kCreateMode = 0664;

// The two values that one EOSFILEOPEN turns into: what to do about an existing or absent file, and
// the extra flags for osp::FileCreate.
struct OpenCodes {
  uint32_t u32Disposition;
  uint32_t u32Flags;
};

// Open has already refused values outside the enumeration, so the default label only backs up the
// folder case.
OpenCodes MapOpen(EOSFILEOPEN a_eosfileopen) {
  switch (a_eosfileopen) {
    case OS_FILEOPEN_CREATE: return {osp::kCreateAlways, osp::kAttributeNormal};
    case OS_FILEOPEN_OPEN: return {osp::kOpenExisting, osp::kAttributeNormal};
    case OS_FILEOPEN_OPENORCREATE: return {osp::kOpenAlways, osp::kAttributeNormal};
    // Same disposition as a plain create; only the delete-on-close flag sets a temporary file
    // apart.
    case OS_FILEOPEN_TEMPORARY: return {osp::kCreateAlways, osp::kFlagDeleteOnClose | osp::kAttributeNormal};
    case OS_FILEOPEN_FOLDER:
    // In the Win32 model that these codes follow, a directory can be opened only with the
    // backup-semantics flag, and it has to exist already.
    default: return {osp::kOpenExisting, osp::kFlagBackupSemantics};
  }
}

// OS_FILEACCESS_NONE gives 0, which asks for neither read nor write rights.
uint32_t MapAccess(EOSFILEACCESS a_eosfileaccess) {
  switch (a_eosfileaccess) {
    case OS_FILEACCESS_READ: return osp::kGenericRead;
    case OS_FILEACCESS_WRITE: return osp::kGenericWrite;
    case OS_FILEACCESS_READWRITE: return osp::kGenericRead | osp::kGenericWrite;
    case OS_FILEACCESS_NONE:
    default: return 0;
  }
}

// Sharing says what other openers may do while this file is open; 0 grants them nothing.
uint32_t MapShare(EOSFILESHARE a_eosfileshare) {
  switch (a_eosfileshare) {
    case OS_FILESHARE_READ: return osp::kShareRead;
    case OS_FILESHARE_WRITE: return osp::kShareWrite;
    case OS_FILESHARE_READWRITE: return osp::kShareRead | osp::kShareWrite;
    case OS_FILESHARE_NONE:
    default: return 0;
  }
}

// The codes compared here are errno values. Several collapse into one status, so EACCES and EROFS
// look alike to the caller, and a code not listed, such as EMFILE, becomes OS_STS_FAIL.
EOSSTS MapOpenError(uint32_t a_u32Error) {
  switch (a_u32Error) {
    case ENOENT:
    case ENOTDIR: return OS_STS_FILE_NOTFOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS: return OS_STS_FILE_ACCESSDENIED;
    case ENOSPC:
    case EDQUOT: return OS_STS_FILE_CREATEFAILED;
    case EBUSY:
    case ETXTBSY: return OS_STS_FILE_INUSE;
    default: return OS_STS_FAIL;
  }
}

// Nanoseconds since 1970 become 100 ns units since 1601: 0 gives 116444736000000000, and one
// second (1000000000) gives 10000000 more. A remainder below 100 ns is dropped.
uint64_t NsToFileTime(int64_t a_i64Ns) { return static_cast<uint64_t>(a_i64Ns / 100 + kFileTimeEpoch); }

void NsToRecord(int64_t a_i64Ns, OsTimeRecord* a_ptimerecord) {
  int64_t i64Seconds = a_i64Ns / 1000000000;
  int64_t i64Rest = a_i64Ns % 1000000000;
  // C++ division rounds toward zero, so times before 1970 leave a negative remainder. For
  // -1500000000 ns the first result is -1 s and -500000000 ns; the correction makes it -2 s and
  // 500000000 ns, which is 500 ms.
  if (i64Rest < 0) {
    i64Rest += 1000000000;
    i64Seconds -= 1;
  }
  // The conversion gets whole seconds only, so the milliseconds are added afterwards, and only to
  // a record that was filled.
  if (OsTimeFromTimeT(&i64Seconds, a_ptimerecord) == OS_STS_SUCCESS) {
    a_ptimerecord->u16Millisecond = static_cast<uint16_t>(i64Rest / 1000000);
  }
}

// The way back from NsToRecord, exact to the millisecond. On false the output keeps its old value,
// which SetFileTimes never uses in that case.
bool RecordToNs(const OsTimeRecord* a_ptimerecord, int64_t* a_pi64Ns) {
  int64_t i64Seconds = 0;
  if (OsTimeToTimeT(a_ptimerecord, &i64Seconds) != OS_STS_SUCCESS) return false;
  // Stored times come from outside: one past what nanoseconds hold is refused.
  constexpr int64_t kMaxSeconds = INT64_MAX / 1000000000 - 1;
  // The limit is 9223372035 seconds, one less than the whole seconds an int64_t of nanoseconds can
  // hold. The second held back leaves room for a millisecond part below 1000, so the sum cannot
  // overflow.
  if (i64Seconds > kMaxSeconds || i64Seconds < -kMaxSeconds) return false;
  *a_pi64Ns = i64Seconds * 1000000000 + static_cast<int64_t>(a_ptimerecord->u16Millisecond) * 1000000;
  return true;
}

// Treats both regions as half-open, so neighbours do not overlap: offset 0 length 10 and offset 10
// length 5 give false.
bool Overlaps(uint32_t a_u32OffsetA, uint32_t a_u32LengthA, uint32_t a_u32OffsetB, uint32_t a_u32LengthB) {
  // The ends need 64 bits: 0xFFFFFFF0 plus 0x20 is 0x100000010, which in 32 bits would wrap to
  // 0x10 and hide an overlap.
  const uint64_t u64EndA = static_cast<uint64_t>(a_u32OffsetA) + a_u32LengthA;
  const uint64_t u64EndB = static_cast<uint64_t>(a_u32OffsetB) + a_u32LengthB;
  return a_u32OffsetA < u64EndB && a_u32OffsetB < u64EndA;
}

}  // namespace

// ---------------------------------------------------------------- implementation

COsFileImpl::COsFileImpl(COsFile* a_posfileOwner) {
  // Value-initialised: zero-filled, with no file open.
  m_pod = new (std::nothrow) OsFileImplPod();
  // A constructor has no status to return; m_pod stays null, and the destructor tests for that.
  if (m_pod == nullptr) {
    OSLOG(OS_LOG_ALWAYS, "Nope nope nope...");
    return;
  }
  // Only the size is set here; the buffer itself is allocated by the first VPrintf.
  m_pod->u32PrintfSize = OS_FILE_PRINTFSIZE;
  m_pod->posfileOwner = a_posfileOwner;
}

// Everything released here hangs on m_pod, so the pod itself goes last.
COsFileImpl::~COsFileImpl() {
  if (m_pod == nullptr) return;
  // A change monitor, once there is one, is stopped before anything below.
  cosfilemonitor::Destroy(m_pod);
  Close();
  // The handle alone is not enough: a library is unloaded only when u32LibraryLoaded is 1,
  // otherwise the handle is just forgotten.
  if (m_pod->hLibrary != nullptr && m_pod->u32LibraryLoaded == 1) {
    osp::DlFree(m_pod->hLibrary);
  }
  m_pod->hLibrary = nullptr;
  m_pod->u32LibraryLoaded = 0;
  if (m_pod->szConsole != nullptr) {
    OsMemFree(m_pod->szConsole, __FILE__, __LINE__, kConsoleMem, true);
    m_pod->szConsole = nullptr;
  }
  delete m_pod;
  m_pod = nullptr;
}

// The handle itself is the only record of being open, so no separate flag can disagree with it.
bool COsFileImpl::IsOpen() const { return osp::FileIsValid(&m_pod->ospfile); }

// Returns from the method that uses it, so it has to stand before anything that would need
// releasing. The status is a parameter because the methods differ: most answer OS_STS_BADARG for a
// closed file, Lock and GetFilePointer64 answer OS_STS_FAIL.
#define NEED_OPEN(result)                                  \
  do {                                                     \
    if (!IsOpen()) {                                       \
      OSLOG(OS_LOG_ERROR, "Need to open a file first..."); \
      return (result);                                     \
    }                                                      \
  } while (0)

// All three public ways of opening end here. Bad arguments are refused before the current file is
// touched, but once they pass, that file is closed even if the new open then fails.
EOSSTS COsFileImpl::Open(const char* a_szFilename, EOSFILEOPEN a_eosfileopen, EOSFILEACCESS a_eosfileaccess,
                         EOSFILESHARE a_eosfileshare, bool a_bNoFollow, uint32_t a_u32CreateMode, bool a_bShared) {
  if (a_szFilename == nullptr) {
    OSLOG(OS_LOG_ERROR, "a_szFilename is null...");
    return OS_STS_BADARG;
  }
  // This check and the two after it rely on the order of the enumerators: a new value must lie
  // between the first and last ones named here, or it is refused.
  if (a_eosfileopen < OS_FILEOPEN_CREATE || a_eosfileopen > OS_FILEOPEN_FOLDER) {
    OSLOG(OS_LOG_ERROR, "a_eosfileopen is bad...");
    return OS_STS_BADARG;
  }
  if (a_eosfileaccess < OS_FILEACCESS_READ || a_eosfileaccess > OS_FILEACCESS_NONE) {
    OSLOG(OS_LOG_ERROR, "a_eosfileaccess is bad...");
    return OS_STS_BADARG;
  }
  if (a_eosfileshare < OS_FILESHARE_NONE || a_eosfileshare > OS_FILESHARE_READWRITE) {
    OSLOG(OS_LOG_ERROR, "a_eosfileshare is bad...");
    return OS_STS_BADARG;
  }
  // Reopening an open object would otherwise lose the first file.
  if (IsOpen()) Close();

  OpenCodes opencodes = MapOpen(a_eosfileopen);
  // A no-follow open also takes its creation mode from a_u32CreateMode; the other opens ignore
  // that parameter and use kCreateMode.
  if (a_bNoFollow) opencodes.u32Flags |= osp::kFlagNoFollow | osp::kFlagExactMode;
  const uint32_t u32Access = MapAccess(a_eosfileaccess);
  const uint32_t u32Share = MapShare(a_eosfileshare);
  // Clears any older code, so that what MapOpenError reads after a failure comes from this
  // attempt.
  osp::SetLastError(0);

  EOSSTS eossts = OS_STS_SUCCESS;
  char szPath[512];
  // When the path cannot be copied, no open is attempted and the status is the general
  // OS_STS_FAIL, since there is no system error to map.
  if (OsFilePathCopy(szPath, sizeof(szPath), a_szFilename) != OS_STS_SUCCESS) {
    eossts = OS_STS_FAIL;
  } else if (!osp::FileCreate(&m_pod->ospfile, szPath, u32Access, u32Share, opencodes.u32Disposition,
                              opencodes.u32Flags | (a_bShared ? osp::kFlagSharedFile : 0),
                              a_bNoFollow ? mode_t(a_u32CreateMode) : kCreateMode)) {
    eossts = MapOpenError(osp::GetLastError());
  }
  if (eossts != OS_STS_SUCCESS) {
    // The flags printed are those from MapOpen and the no-follow case; kFlagSharedFile is added
    // only in the call itself and does not show here.
    OSTRACE(OS_LOG_TRACE, "CreateFileW failed...%d 0x%x 0x%x 0x%x 0x%x <%s>", static_cast<int>(eossts), u32Access,
            u32Share, opencodes.u32Disposition, opencodes.u32Flags, a_szFilename);
    // The error now lives in eossts; clearing it keeps later code from taking it for its own.
    osp::SetLastError(0);
  }
  // Keeps the name as the caller wrote it, not the copy in szPath. It is stored after a failed
  // open too, but GetName refuses to answer while no file is open.
  SStrCpy(m_pod->szName, sizeof(m_pod->szName), a_szFilename);
  return eossts;
}

// A null szPrintf tells VPrintf to allocate again, so the pointer must be cleared with the
// release. Calling this without a buffer does nothing.
void COsFileImpl::FreePrintfBuffer() {
  if (m_pod->szPrintf != nullptr) {
    OsMemFree(m_pod->szPrintf, __FILE__, __LINE__, kPrintfMem, true);
    m_pod->szPrintf = nullptr;
  }
}

// Harmless on a closed object and answers success there too, which lets Open and the destructor
// call it freely.
EOSSTS COsFileImpl::Close() {
  if (IsOpen()) {
    osp::FileClose(&m_pod->ospfile);
  }
  // Closing released every region: stale slots would answer "held" later.
  std::memset(m_pod->aoslockslot, 0, sizeof(m_pod->aoslockslot));
  FreePrintfBuffer();
  return OS_STS_SUCCESS;
}

// Success does not promise the full count, because sizeDone is not compared with a_u32Bytes. The
// caller has to look at *a_pu32BytesRead.
EOSSTS COsFileImpl::Read(void* a_pBuffer, uint32_t a_u32Bytes, uint32_t* a_pu32BytesRead) {
  NEED_OPEN(OS_STS_BADARG);
  if (a_pBuffer == nullptr) {
    OSLOG(OS_LOG_ERROR, "a_pBuffer is NULL...");
    return OS_STS_BADARG;
  }
  size_t sizeDone = 0;
  const bool bOk = osp::FileRead(&m_pod->ospfile, a_pBuffer, a_u32Bytes, &sizeDone);
  // Stored before the result is judged, so a failed read also reports how far it came.
  if (a_pu32BytesRead) *a_pu32BytesRead = static_cast<uint32_t>(sizeDone);
  return bOk ? OS_STS_SUCCESS : OS_STS_FAIL;
}

EOSSTS COsFileImpl::Write(const void* a_pBuffer, uint32_t a_u32Bytes, uint32_t* a_pu32BytesWritten) {
  NEED_OPEN(OS_STS_BADARG);
  if (a_pBuffer == nullptr) {
    OSLOG(OS_LOG_ERROR, "a_pBuffer is NULL...");
    return OS_STS_BADARG;
  }
  size_t sizeDone = 0;
  const bool bOk = osp::FileWrite(&m_pod->ospfile, a_pBuffer, a_u32Bytes, &sizeDone);
  if (a_pu32BytesWritten) *a_pu32BytesWritten = static_cast<uint32_t>(sizeDone);
  // Unlike Read, a short count is a failure: 60 of 100 bytes written answers OS_STS_FAIL, with 60
  // in *a_pu32BytesWritten.
  return bOk && sizeDone == a_u32Bytes ? OS_STS_SUCCESS : OS_STS_FAIL;
}

EOSSTS COsFileImpl::Flush() {
  NEED_OPEN(OS_STS_BADARG);
  return osp::FileFlush(&m_pod->ospfile) ? OS_STS_SUCCESS : OS_STS_FAIL;
}

EOSSTS COsFileImpl::SetEndOfFile() {
  NEED_OPEN(OS_STS_BADARG);
  return osp::FileSetEnd(&m_pod->ospfile) ? OS_STS_SUCCESS : OS_STS_FAIL;
}

// Any origin other than CURRENT or END counts from the start of the file. The distance is signed:
// END with -10 goes to ten bytes before the end.
EOSSTS COsFileImpl::SetFilePointer(EOSFILEPOINTER a_eosfilepointer, int32_t a_i32Distance) {
  NEED_OPEN(OS_STS_BADARG);
  const int iWhence = a_eosfilepointer == OS_FILEPOINTER_CURRENT ? SEEK_CUR
                      : a_eosfilepointer == OS_FILEPOINTER_END   ? SEEK_END
                                                                 : SEEK_SET;
  return osp::FileSeek(&m_pod->ospfile, a_i32Distance, iWhence, nullptr) ? OS_STS_SUCCESS : OS_STS_FAIL;
}

EOSSTS COsFileImpl::SetFilePointer64(EOSFILEPOINTER a_eosfilepointer, int64_t a_i64Distance) {
  NEED_OPEN(OS_STS_BADARG);
  int iWhence;
  switch (a_eosfilepointer) {
    case OS_FILEPOINTER_BEGIN: iWhence = SEEK_SET; break;
    case OS_FILEPOINTER_CURRENT: iWhence = SEEK_CUR; break;
    case OS_FILEPOINTER_END: iWhence = SEEK_END; break;
    // An unknown origin leaves the position where it is and answers success, whereas
    // SetFilePointer would count from the start.
    default: return OS_STS_SUCCESS;
  }
  return osp::FileSeek(&m_pod->ospfile, a_i64Distance, iWhence, nullptr) ? OS_STS_SUCCESS : OS_STS_FAIL;
}

EOSSTS COsFileImpl::GetFilePointer(uint32_t* a_pu32Position) {
  NEED_OPEN(OS_STS_BADARG);
  if (a_pu32Position == nullptr) {
    OSLOG(OS_LOG_ERROR, "a_psizetBytes is NULL...");
    return OS_STS_BADARG;
  }
  int64_t i64Position = 0;
  // Seeking by 0 from the current position moves nothing and yields the position.
  if (!osp::FileSeek(&m_pod->ospfile, 0, SEEK_CUR, &i64Position)) return OS_STS_FAIL;
  *a_pu32Position = static_cast<uint32_t>(i64Position);
  return OS_STS_SUCCESS;
}

EOSSTS COsFileImpl::GetFilePointer64(uint64_t* a_pu64Position) {
  if (a_pu64Position == nullptr) {
    OSLOG(OS_LOG_ALWAYS, "a_pu64Bytes is NULL...");
    return OS_STS_FAIL;
  }
  // A closed file gives OS_STS_FAIL here but OS_STS_BADARG in GetFilePointer, which matters to
  // callers comparing exact codes.
  NEED_OPEN(OS_STS_FAIL);
  int64_t i64Position = 0;
  if (!osp::FileSeek(&m_pod->ospfile, 0, SEEK_CUR, &i64Position)) return OS_STS_FAIL;
  *a_pu64Position = static_cast<uint64_t>(i64Position);
  return OS_STS_SUCCESS;
}

EOSSTS COsFileImpl::Size(size_t* a_psizetBytes) {
  if (a_psizetBytes == nullptr) {
    OSLOG(OS_LOG_ALWAYS, "a_psizetBytes is null...");
    return OS_STS_FAIL;
  }
  *a_psizetBytes = 0;
  // The output is already 0 at this point, so a closed file or a failed query leaves 0 behind.
  // Size64 does not clear its output first.
  NEED_OPEN(OS_STS_BADARG);
  uint64_t u64Size = 0;
  if (!osp::FileSize(&m_pod->ospfile, &u64Size)) return OS_STS_FAIL;
  *a_psizetBytes = static_cast<uint32_t>(u64Size);
  return OS_STS_SUCCESS;
}

EOSSTS COsFileImpl::Size64(uint64_t* a_pu64Bytes) {
  if (a_pu64Bytes == nullptr) {
    OSLOG(OS_LOG_ALWAYS, "a_pu64Bytes is null...");
    return OS_STS_FAIL;
  }
  NEED_OPEN(OS_STS_BADARG);
  return osp::FileSize(&m_pod->ospfile, a_pu64Bytes) ? OS_STS_SUCCESS : OS_STS_FAIL;
}

// Either pointer may be null when that time is not wanted. Records are zeroed before the open
// check, so on failure they hold zeros rather than old data.
EOSSTS COsFileImpl::GetFileTimes(OsTimeRecord* a_ptimerecordAccessed, OsTimeRecord* a_ptimerecordModified) {
  if (a_ptimerecordAccessed) std::memset(a_ptimerecordAccessed, 0, sizeof(*a_ptimerecordAccessed));
  if (a_ptimerecordModified) std::memset(a_ptimerecordModified, 0, sizeof(*a_ptimerecordModified));
  NEED_OPEN(OS_STS_BADARG);
  int64_t i64AccessNs = 0;
  int64_t i64WriteNs = 0;
  if (!osp::FileGetTimes(&m_pod->ospfile, &i64AccessNs, &i64WriteNs)) return OS_STS_FAIL;
  if (a_ptimerecordAccessed) NsToRecord(i64AccessNs, a_ptimerecordAccessed);
  if (a_ptimerecordModified) NsToRecord(i64WriteNs, a_ptimerecordModified);
  return OS_STS_SUCCESS;
}

// Same query as above, answered in 100 ns units since 1601; 0 stands in the outputs after a
// failure.
EOSSTS COsFileImpl::GetFileTimes(uint64_t* a_pu64Accessed, uint64_t* a_pu64Modified) {
  if (a_pu64Accessed) *a_pu64Accessed = 0;
  if (a_pu64Modified) *a_pu64Modified = 0;
  NEED_OPEN(OS_STS_BADARG);
  int64_t i64AccessNs = 0;
  int64_t i64WriteNs = 0;
  if (!osp::FileGetTimes(&m_pod->ospfile, &i64AccessNs, &i64WriteNs)) return OS_STS_FAIL;
  if (a_pu64Accessed) *a_pu64Accessed = NsToFileTime(i64AccessNs);
  if (a_pu64Modified) *a_pu64Modified = NsToFileTime(i64WriteNs);
  return OS_STS_SUCCESS;
}

EOSSTS COsFileImpl::SetFileTimes(const OsTimeRecord* a_ptimerecordAccessed, const OsTimeRecord* a_ptimerecordModified) {
  NEED_OPEN(OS_STS_BADARG);
  // The creation time cannot be set here; the last-access and last-write
  // times can.
  int64_t i64AccessNs = 0;
  int64_t i64WriteNs = 0;
  // FileSetTimes takes both times at once. Reading the present ones first means that a null record
  // writes back the value the file already had.
  if (!osp::FileGetTimes(&m_pod->ospfile, &i64AccessNs, &i64WriteNs)) return OS_STS_FAIL;
  if (a_ptimerecordAccessed && !RecordToNs(a_ptimerecordAccessed, &i64AccessNs)) return OS_STS_FAIL;
  // Both records are converted before anything is set, so one bad record leaves both file times
  // unchanged.
  if (a_ptimerecordModified && !RecordToNs(a_ptimerecordModified, &i64WriteNs)) return OS_STS_FAIL;
  return osp::FileSetTimes(&m_pod->ospfile, i64AccessNs, i64WriteNs) ? OS_STS_SUCCESS : OS_STS_FAIL;
}

EOSSTS COsFileImpl::GetName(char* a_szName, size_t a_sizeName) {
  if (!IsOpen()) {
    OSLOG(OS_LOG_ERROR, "file must be open to get the name...");
    return OS_STS_FAIL;
  }
  if (a_szName == nullptr) {
    OSLOG(OS_LOG_ALWAYS, "a_szName is null...");
    return OS_STS_FAIL;
  }
  return SStrCpy(a_szName, a_sizeName, m_pod->szName) == 0 ? OS_STS_SUCCESS : OS_STS_FAIL;
}

// Answers the previous size so a caller can restore it. The wider return type leaves room for the
// -1 that COsFile answers without an implementation, distinct from any 32-bit size.
int64_t COsFileImpl::SetBufferSize(uint32_t a_u32Size) {
  const uint32_t u32Previous = m_pod->u32PrintfSize;
  m_pod->u32PrintfSize = a_u32Size;
  // The old buffer has to go: VPrintf passes u32PrintfSize as its capacity, and a larger size with
  // the old block would allow writing past its end. The next VPrintf allocates anew.
  FreePrintfBuffer();
  return u32Previous;
}

int COsFileImpl::VPrintf(const char* a_szFormat, va_list a_valist) {
  if (a_szFormat == nullptr) {
    OSLOG(OS_LOG_ERROR, "a_szFormat is null...");
    return -1;
  }
  // Allocated on first use and kept between calls, until Close or SetBufferSize releases it.
  if (m_pod->szPrintf == nullptr) {
    m_pod->szPrintf =
        static_cast<char*>(OsMemAlloc(m_pod->u32PrintfSize, __FILE__, __LINE__, kPrintfMem, true, "COsFile printf"));
    if (m_pod->szPrintf == nullptr) {
      OSLOG(OS_LOG_ALWAYS, "OsMemAlloc failed...");
      return -1;
    }
  }
  const int iLength = SStrVprintf(m_pod->szPrintf, m_pod->u32PrintfSize, a_szFormat, a_valist);
  // An empty result counts as a failure too, so printing "" answers -1 and writes nothing.
  if (iLength <= 0) return -1;
  // Measured in the buffer rather than taken from iLength, so output stops at the first NUL:
  // "ab%cd" with a 0 argument sends two bytes.
  const uint32_t u32Length = static_cast<uint32_t>(std::strlen(m_pod->szPrintf));
  uint32_t u32Written = 0;
  // Write also makes the check for an open file, so printing to a closed object gets as far as
  // formatting and then answers -1.
  if (Write(m_pod->szPrintf, u32Length, &u32Written) != OS_STS_SUCCESS || u32Written == 0 || u32Written > u32Length) {
    return -1;
  }
  m_pod->szPrintf[u32Written] = 0;
  return static_cast<int>(std::strlen(m_pod->szPrintf));
}

bool COsFileImpl::TryLock(uint32_t a_u32Offset, uint32_t a_u32Length) {
  // Locks of one open file do not exclude each other on this system, so a
  // region overlapping one this object holds is refused here.
  for (const OsFileLockSlot& slot : m_pod->aoslockslot) {
    // A length of 0 marks a free slot. With offset 0 length 100 held, a request for offset 50
    // length 10 is refused here, while offset 100 goes on to the system.
    if (slot.u32Length != 0 && Overlaps(slot.u32Offset, slot.u32Length, a_u32Offset, a_u32Length)) return false;
  }
  return osp::FileLockRegion(&m_pod->ospfile, a_u32Offset, a_u32Length);
}

// Asking again for exactly a held region succeeds at once and is not counted, so a single Unlock
// releases it. A region that only partly matches a held one ends as OS_STS_BUSY.
EOSSTS COsFileImpl::Lock(uint32_t a_u32Offset, uint32_t a_u32Length, int32_t a_i32TimeoutMs, const char* a_szName,
                         bool a_bLogBusy, bool a_bTest) {
  NEED_OPEN(OS_STS_FAIL);
  // Free slots have length 0, so an empty region could match one below and pass for already held.
  if (a_u32Length == 0) {
    OSLOG(OS_LOG_ERROR, "a_sizetRegion must be greater than zero...");
    return OS_STS_FAIL;
  }
  OsFileLockSlot* pslotFree = nullptr;
  // The loop goes on after finding a free slot, because Unlock leaves gaps and the same region may
  // sit in a later slot.
  for (OsFileLockSlot& slot : m_pod->aoslockslot) {
    if (slot.u32Length == a_u32Length && slot.u32Offset == a_u32Offset) return OS_STS_SUCCESS;
    if (slot.u32Length == 0 && pslotFree == nullptr) pslotFree = &slot;
  }
  // A test records nothing, so it needs no slot.
  if (pslotFree == nullptr && !a_bTest) {
    OSLOG(OS_LOG_ERROR, "lock slots are all full...");
    return OS_STS_FAIL;
  }
  bool bLocked = false;
  // A timeout of 250 tries at n = 250, 150 and 50 with two sleeps between, about 200 ms in all. A
  // timeout of 0 or less is raised to 100 and gives one try without sleeping.
  for (int32_t n = a_i32TimeoutMs < kLockStepMs ? kLockStepMs : a_i32TimeoutMs; n > 0; n -= kLockStepMs) {
    if (TryLock(a_u32Offset, a_u32Length)) {
      bLocked = true;
      break;
    }
    // No sleep after the last attempt, as nothing would follow it.
    if (n > kLockStepMs) OsSleep(kLockStepMs);
  }
  if (!bLocked) {
    if (a_bLogBusy) OSTRACE(OS_LOG_TRACE, "File is already locked...<%s>", a_szName ? a_szName : "(not specified)");
    osp::SetLastError(0);
    return OS_STS_BUSY;
  }
  // A test really takes the region for a moment, so it must give it back at once. A region already
  // held by this object returned earlier and is not released here.
  if (a_bTest) {
    osp::FileUnlockRegion(&m_pod->ospfile, a_u32Offset, a_u32Length);
    return OS_STS_SUCCESS;
  }
  // Recorded only once the system has granted the region, so the slots list what this object
  // holds.
  pslotFree->u32Offset = a_u32Offset;
  pslotFree->u32Length = a_u32Length;
  return OS_STS_SUCCESS;
}

EOSSTS COsFileImpl::TestLock(uint32_t a_u32Offset, uint32_t a_u32Length) {
  // A region this object holds is in use by this object: it stays held.
  for (const OsFileLockSlot& slot : m_pod->aoslockslot) {
    // Needs the exact region. The length test keeps an empty request from matching a free slot; it
    // goes on to Lock, which refuses it. After Close no slot matches, so Lock's open check
    // decides.
    if (slot.u32Length != 0 && slot.u32Length == a_u32Length && slot.u32Offset == a_u32Offset) {
      return OS_STS_SUCCESS;
    }
  }
  // A timeout of 0 means a single attempt. OS_STS_SUCCESS says the region was free then, not that
  // it is now held.
  return Lock(a_u32Offset, a_u32Length, 0, nullptr, true, true);
}

EOSSTS COsFileImpl::Unlock(uint32_t a_u32Offset, uint32_t a_u32Length) {
  if (!IsOpen()) {
    OSTRACE(OS_LOG_TRACE, "Need to open a file first...");
    return OS_STS_FAIL;
  }
  // Without this, offset 0 with length 0 would match the first free slot.
  if (a_u32Length == 0) {
    OSTRACE(OS_LOG_TRACE, "a_sizetRegion must be greater than zero...");
    return OS_STS_FAIL;
  }
  // Only the same offset and length as given to Lock match; part of a held region cannot be
  // released.
  for (OsFileLockSlot& slot : m_pod->aoslockslot) {
    if (slot.u32Length == a_u32Length && slot.u32Offset == a_u32Offset) {
      osp::FileUnlockRegion(&m_pod->ospfile, a_u32Offset, a_u32Length);
      slot.u32Offset = 0;
      slot.u32Length = 0;
      return OS_STS_SUCCESS;
    }
  }
  // A region this object does not hold is no error, so releasing twice is harmless.
  return OS_STS_SUCCESS;
}

// ---------------------------------------------------------------- the object

COsFile::COsFile() { m_posfileimpl = cosimpl::New<COsFileImpl>(__FILE__, __LINE__, "COsFileImpl", this); }

// Destroying the implementation also closes the file, which gives up its locks.
COsFile::~COsFile() { cosimpl::Delete(m_posfileimpl, __FILE__, __LINE__); }

// The forwarding methods share one pattern: take the implementation pointer, answer a fixed
// failure value when it is null, otherwise pass the arguments on. The remaining parameters of the
// inner Open keep their defaults here.
EOSSTS COsFile::Open(const char* a_szFilename, EOSFILEOPEN a_eosfileopen, EOSFILEACCESS a_eosfileaccess,
                     EOSFILESHARE a_eosfileshare) {
  COsFileImpl* p = m_posfileimpl;
  COSIMPL_OR_RETURN(p, OS_LOG_ERROR, "m_posfileimpl is null...", OS_STS_FAIL);
  return p->Open(a_szFilename, a_eosfileopen, a_eosfileaccess, a_eosfileshare);
}

// The only public way to choose the creation mode.
EOSSTS COsFile::OpenNoFollow(const char* a_szFilename, EOSFILEOPEN a_eosfileopen, EOSFILEACCESS a_eosfileaccess,
                             EOSFILESHARE a_eosfileshare, uint32_t a_u32CreateMode) {
  COsFileImpl* p = m_posfileimpl;
  COSIMPL_OR_RETURN(p, OS_LOG_ERROR, "m_posfileimpl is null...", OS_STS_FAIL);
  return p->Open(a_szFilename, a_eosfileopen, a_eosfileaccess, a_eosfileshare, true, a_u32CreateMode);
}

EOSSTS COsFile::OpenShared(const char* a_szFilename, EOSFILEACCESS a_eosfileaccess, EOSFILESHARE a_eosfileshare) {
  COsFileImpl* p = m_posfileimpl;
  COSIMPL_OR_RETURN(p, OS_LOG_ERROR, "m_posfileimpl is null...", OS_STS_FAIL);
  // The 0 is not used as a mode: with a_bNoFollow false the inner Open takes kCreateMode.
  return p->Open(a_szFilename, OS_FILEOPEN_OPENORCREATE, a_eosfileaccess, a_eosfileshare, false, 0, true);
}

EOSSTS COsFile::Close() {
  COsFileImpl* p = m_posfileimpl;
  COSIMPL_OR_RETURN(p, OS_LOG_ERROR, "m_posfileimpl is null...", OS_STS_FAIL);
  return p->Close();
}

// False means either no open file or no implementation; only the log tells them apart.
bool COsFile::IsOpen() {
  COsFileImpl* p = m_posfileimpl;
  COSIMPL_OR_RETURN(p, OS_LOG_ERROR, "m_posfileimpl is null...", false);
  return p->IsOpen();
}

EOSSTS COsFile::Read(void* a_pBuffer, uint32_t a_u32Bytes, uint32_t* a_pu32BytesRead) {
  COsFileImpl* p = m_posfileimpl;
  COSIMPL_OR_RETURN(p, OS_LOG_ERROR, "m_posfileimpl is null...", OS_STS_FAIL);
  return p->Read(a_pBuffer, a_u32Bytes, a_pu32BytesRead);
}

EOSSTS COsFile::Write(const void* a_pBuffer, uint32_t a_u32Bytes, uint32_t* a_pu32BytesWritten) {
  COsFileImpl* p = m_posfileimpl;
  COSIMPL_OR_RETURN(p, OS_LOG_ERROR, "m_posfileimpl is null...", OS_STS_FAIL);
  return p->Write(a_pBuffer, a_u32Bytes, a_pu32BytesWritten);
}

EOSSTS COsFile::Flush() {
  COsFileImpl* p = m_posfileimpl;
  COSIMPL_OR_RETURN(p, OS_LOG_ERROR, "m_posfileimpl is null...", OS_STS_FAIL);
  return p->Flush();
}

EOSSTS COsFile::SetEndOfFile() {
  COsFileImpl* p = m_posfileimpl;
  COSIMPL_OR_RETURN(p, OS_LOG_ERROR, "m_posfileimpl is null...", OS_STS_FAIL);
  return p->SetEndOfFile();
}

EOSSTS COsFile::SetFilePointer(EOSFILEPOINTER a_eosfilepointer, int32_t a_i32Distance) {
  COsFileImpl* p = m_posfileimpl;
  COSIMPL_OR_RETURN(p, OS_LOG_ERROR, "m_posfileimpl is null...", OS_STS_FAIL);
  return p->SetFilePointer(a_eosfilepointer, a_i32Distance);
}

EOSSTS COsFile::SetFilePointer64(EOSFILEPOINTER a_eosfilepointer, int64_t a_i64Distance) {
  COsFileImpl* p = m_posfileimpl;
  COSIMPL_OR_RETURN(p, OS_LOG_ERROR, "m_posfileimpl is null...", OS_STS_FAIL);
  return p->SetFilePointer64(a_eosfilepointer, a_i64Distance);
}

EOSSTS COsFile::GetFilePointer(uint32_t* a_pu32Position) {
  COsFileImpl* p = m_posfileimpl;
  COSIMPL_OR_RETURN(p, OS_LOG_ERROR, "m_posfileimpl is null...", OS_STS_FAIL);
  return p->GetFilePointer(a_pu32Position);
}

EOSSTS COsFile::GetFilePointer64(uint64_t* a_pu64Position) {
  COsFileImpl* p = m_posfileimpl;
  COSIMPL_OR_RETURN(p, OS_LOG_ERROR, "m_posfileimpl is null...", OS_STS_FAIL);
  return p->GetFilePointer64(a_pu64Position);
}

EOSSTS COsFile::Size(size_t* a_psizetBytes) {
  COsFileImpl* p = m_posfileimpl;
  COSIMPL_OR_RETURN(p, OS_LOG_ERROR, "m_posfileimpl is null...", OS_STS_FAIL);
  return p->Size(a_psizetBytes);
}

EOSSTS COsFile::Size64(uint64_t* a_pu64Bytes) {
  COsFileImpl* p = m_posfileimpl;
  COSIMPL_OR_RETURN(p, OS_LOG_ERROR, "m_posfileimpl is null...", OS_STS_FAIL);
  return p->Size64(a_pu64Bytes);
}

EOSSTS COsFile::GetFileTimes(OsTimeRecord* a_ptimerecordAccessed, OsTimeRecord* a_ptimerecordModified) {
  COsFileImpl* p = m_posfileimpl;
  COSIMPL_OR_RETURN(p, OS_LOG_ERROR, "m_posfileimpl is null...", OS_STS_FAIL);
  return p->GetFileTimes(a_ptimerecordAccessed, a_ptimerecordModified);
}

EOSSTS COsFile::GetFileTimes(uint64_t* a_pu64Accessed, uint64_t* a_pu64Modified) {
  COsFileImpl* p = m_posfileimpl;
  COSIMPL_OR_RETURN(p, OS_LOG_ERROR, "m_posfileimpl is null...", OS_STS_FAIL);
  return p->GetFileTimes(a_pu64Accessed, a_pu64Modified);
}

EOSSTS COsFile::SetFileTimes(const OsTimeRecord* a_ptimerecordAccessed, const OsTimeRecord* a_ptimerecordModified) {
  COsFileImpl* p = m_posfileimpl;
  COSIMPL_OR_RETURN(p, OS_LOG_ERROR, "m_posfileimpl is null...", OS_STS_FAIL);
  return p->SetFileTimes(a_ptimerecordAccessed, a_ptimerecordModified);
}

EOSSTS COsFile::GetName(char* a_szName, size_t a_sizeName) {
  COsFileImpl* p = m_posfileimpl;
  COSIMPL_OR_RETURN(p, OS_LOG_ERROR, "m_posfileimpl is null...", OS_STS_FAIL);
  return p->GetName(a_szName, a_sizeName);
}

int64_t COsFile::SetBufferSize(uint32_t a_u32Size) {
  COsFileImpl* p = m_posfileimpl;
  // The -1 cannot be confused with a previous size, which is never negative.
  COSIMPL_OR_RETURN(p, OS_LOG_ERROR, "m_posfileimpl is null...", -1);
  return p->SetBufferSize(a_u32Size);
}

int COsFile::Printf(const char* a_szFormat, ...) {
  COsFileImpl* p = m_posfileimpl;
  COSIMPL_OR_RETURN(p, OS_LOG_ALWAYS, "m_posfileimpl is null...", -1);
  // Tested before va_start, so this early return has no va_list to end.
  if (a_szFormat == nullptr) {
    OSLOG(OS_LOG_ERROR, "a_szFormat is null...");
    return -1;
  }
  va_list valist;
  va_start(valist, a_szFormat);
  // The result is kept so that va_end runs whether or not the printing succeeded.
  const int iResult = p->VPrintf(a_szFormat, valist);
  va_end(valist);
  return iResult;
}

// By the rules of C the caller's a_valist is indeterminate once it has been formatted from; using
// it again needs a va_copy made beforehand.
int COsFile::VPrintf(const char* a_szFormat, va_list a_valist) {
  COsFileImpl* p = m_posfileimpl;
  COSIMPL_OR_RETURN(p, OS_LOG_ERROR, "m_posfileimpl is null...", -1);
  return p->VPrintf(a_szFormat, a_valist);
}

// The held regions are recorded in this object, so Unlock has to be called on the same COsFile.
EOSSTS COsFile::Lock(uint32_t a_u32Offset, uint32_t a_u32Length, int32_t a_i32TimeoutMs, const char* a_szName,
                     bool a_bLogBusy, bool a_bTest) {
  COsFileImpl* p = m_posfileimpl;
  COSIMPL_OR_RETURN(p, OS_LOG_ERROR, "m_posfileimpl is null...", OS_STS_FAIL);
  return p->Lock(a_u32Offset, a_u32Length, a_i32TimeoutMs, a_szName, a_bLogBusy, a_bTest);
}

EOSSTS COsFile::TestLock(uint32_t a_u32Offset, uint32_t a_u32Length) {
  COsFileImpl* p = m_posfileimpl;
  COSIMPL_OR_RETURN(p, OS_LOG_ERROR, "m_posfileimpl is null...", OS_STS_FAIL);
  return p->TestLock(a_u32Offset, a_u32Length);
}

EOSSTS COsFile::Unlock(uint32_t a_u32Offset, uint32_t a_u32Length) {
  COsFileImpl* p = m_posfileimpl;
  COSIMPL_OR_RETURN(p, OS_LOG_ERROR, "m_posfileimpl is null...", OS_STS_FAIL);
  return p->Unlock(a_u32Offset, a_u32Length);
}
