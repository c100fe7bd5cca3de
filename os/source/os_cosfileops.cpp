/*
 * Carries out path handling, searches, copies, deletes, attribute changes and temporary or log
 * names, and answers with EOSSTS codes. Most operations bring the caller's path into a local
 * buffer with '/' as separator, call the osp layer, map its errno value to a status and reset the
 * last error to 0. A wildcard search keeps its state on the heap behind hFind in the caller's
 * OsFileInfo, from a successful FindFirst until the listing ends or the search is closed. Tree
 * work builds on these pieces: copying goes through open folder descriptors, and deleting first
 * walks the tree. The trace settings and the temporary-folder flag are shared by the process and
 * filled under spin locks.
 */
#include "os_cosfileops.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "internal/files/cosfileops_cfg.h"
#include "internal/files/cosfileops_path.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cossync.h"
#include "osp_fs.h"
#include "osp_lasterror.h"

namespace {

constexpr size_t kFilePath = OS_FILE_PATH_SIZE;
// One record per folder level when a tree is checked before deleting.
constexpr int kDeleteTreeLevels = 32;

// These values are reported in OsFileInfo::u32Access and are the two that SetFileAccess accepts.
constexpr uint32_t kAccessRead = 1;
constexpr uint32_t kAccessReadWrite = 3;

// Both kinds count on input, so a path can be tested before it has been normalised.
bool IsSeparator(char a_ch) { return a_ch == '/' || a_ch == '\\'; }

bool HasWildcards(const char* a_szName) { return std::strpbrk(a_szName, "*?") != nullptr; }

bool IsDotName(const char* a_szName) { return std::strcmp(a_szName, ".") == 0 || std::strcmp(a_szName, "..") == 0; }

// Two leading separators and then a name: a network path.
bool HasNetworkPair(const char* a_szPath) {
  // "//srv" passes, while "//" and "///srv" do not. The tests run left to right and stop at the
  // terminator, so short texts are not read past their end.
  return IsSeparator(a_szPath[0]) && IsSeparator(a_szPath[1]) && a_szPath[2] != 0 && !IsSeparator(a_szPath[2]);
}

// Normalises a folder joined with a name: the root and a name must not make a
// network path, so a leading pair stays only where the folder had one.
void NormalizeJoined(char* a_szJoined, bool a_bNetwork) {
  // Folder "/" and name "usr" are joined as "//usr", which the normaliser must take for a network
  // path and keep. With a_bNetwork false the step below drops one slash and leaves "/usr".
  OsFilePathNormalize(a_szJoined, '/');
  if (!a_bNetwork && a_szJoined[0] == '/' && a_szJoined[1] == '/') {
    // The count is the length before the move, which covers the remaining characters and the
    // terminator.
    std::memmove(a_szJoined, a_szJoined + 1, std::strlen(a_szJoined));
  }
}

// Takes off every final separator, so "/" becomes an empty text, unlike in
// OsFilePathStripTrailingSeparator. OsFileDeleteTree and SetFileAccess depend on this: they turn
// the root away by testing for an empty path.
void StripFinalSeparators(char* a_szPath) {
  size_t sizePath = std::strlen(a_szPath);
  while (sizePath > 0 && IsSeparator(a_szPath[sizePath - 1])) a_szPath[--sizePath] = 0;
}

// The status of a failed open, create or delete.
EOSSTS MapError(int a_iErrno) {
  // ENOTDIR joins ENOENT because a path that leads through a plain file names nothing.
  switch (a_iErrno) {
    case ENOENT:
    case ENOTDIR: return OS_STS_FILE_NOTFOUND;
    case EACCES:
    case EPERM:
    case EROFS: return OS_STS_FILE_ACCESSDENIED;
    case EBUSY:
    case ETXTBSY: return OS_STS_FILE_INUSE;
    case EEXIST:
    case ENOSPC:
    case EDQUOT: return OS_STS_FILE_CREATEFAILED;
    default: return OS_STS_FAIL;
  }
}

// The status of a folder that could not be made: only a missing path and a
// refusal have statuses of their own.
EOSSTS MapCreateError(int a_iErrno) {
  // A full disk, for example, is CREATEFAILED in MapError but comes out here as plain OS_STS_FAIL.
  const EOSSTS eossts = MapError(a_iErrno);
  return eossts == OS_STS_FILE_NOTFOUND || eossts == OS_STS_FILE_ACCESSDENIED ? eossts : OS_STS_FAIL;
}

// Splits nanoseconds into whole seconds and a remainder that is never negative. For -1500000000
// the division gives -1 and -500000000; the correction makes that -2 seconds and 500000000, so the
// record gets 500 milliseconds.
void NsToRecord(int64_t a_i64Ns, OsTimeRecord* a_ptimerecord) {
  int64_t i64Sec = a_i64Ns / 1000000000LL;
  int64_t i64Rem = a_i64Ns % 1000000000LL;
  if (i64Rem < 0) {
    i64Rem += 1000000000LL;
    --i64Sec;
  }
  // A time that cannot be converted gives an all-zero record instead of an error, so FillInfo
  // still delivers the rest of the entry.
  if (OsTimeFromTimeT(&i64Sec, a_ptimerecord) != OS_STS_SUCCESS) {
    std::memset(a_ptimerecord, 0, sizeof(*a_ptimerecord));
    return;
  }
  // The conversion takes whole seconds only, so the milliseconds are added once it has filled the
  // record.
  a_ptimerecord->u16Millisecond = static_cast<uint16_t>(i64Rem / 1000000);
}

// The way back from NsToRecord, exact to the millisecond: anything finer was lost when the record
// was made. On failure the output keeps its old value.
bool RecordToNs(const OsTimeRecord* a_ptimerecord, int64_t* a_pi64Ns) {
  int64_t i64Sec = 0;
  if (OsTimeToTimeT(a_ptimerecord, &i64Sec) != OS_STS_SUCCESS) return false;
  *a_pi64Ns = i64Sec * 1000000000LL + static_cast<int64_t>(a_ptimerecord->u16Millisecond % 1000) * 1000000LL;
  return true;
}

// Fills every field except hFind, so NextMatch can refill a record while its search stays open.
// The lower-case name is written at the same positions as szName, so its buffer must be at least
// as large.
void FillInfo(OsFileInfo* a_posfileinfo, const char* a_szName, const char* a_szFullPath, const osp::FsStat& a_fsstat) {
  SStrCpy(a_posfileinfo->szName, sizeof(a_posfileinfo->szName), a_szName);
  size_t i = 0;
  for (; a_posfileinfo->szName[i] != 0; ++i) {
    // tolower is undefined for negative values other than EOF, and a plain char above 0x7F may be
    // negative, hence the cast.
    a_posfileinfo->szNameLower[i] =
        static_cast<char>(std::tolower(static_cast<unsigned char>(a_posfileinfo->szName[i])));
  }
  a_posfileinfo->szNameLower[i] = 0;
  SStrCpy(a_posfileinfo->szFullPath, sizeof(a_posfileinfo->szFullPath), a_szFullPath);
  a_posfileinfo->u64Size = a_fsstat.u64Size;
  // The folder test comes first, so an entry flagged both folder and special counts as a folder.
  // OsFileDelete compares this value exactly with the type its caller asks for.
  a_posfileinfo->u32Type = a_fsstat.bFolder    ? OS_FILEINFO_FOLDER
                           : a_fsstat.bSpecial ? OS_FILEINFO_SYSTEM
                                               : OS_FILEINFO_FILE;
  // Only the owner's write bit decides: mode 0644 reads as read-write and 0464 as read-only. It
  // does not tell whether this process may write.
  a_posfileinfo->u32Access = (a_fsstat.modeMode & 0200) ? kAccessReadWrite : kAccessRead;
  a_posfileinfo->u8Reserved = 0;
  NsToRecord(a_fsstat.i64AccessNs, &a_posfileinfo->timeLastAccess);
  NsToRecord(a_fsstat.i64WriteNs, &a_posfileinfo->timeLastWrite);
}

// An open search: the listing, the folder's absolute path and the name pattern.
struct FindState {
  // Owned by the search and closed in CloseSearch. It has no value until FsDirOpen succeeds.
  osp::FsDir* pfsdir;
  char szFolder[kFilePath];
  char szPattern[kFilePath];
};

// Frees the search but leaves the entry's other fields alone, which lets OsFileGetFileInfo close
// first and still return its result. A null hFind makes it do nothing, so a second call or a
// record without a search does no harm.
void CloseSearch(OsFileInfo* a_posfileinfo) {
  FindState* pfindstate = static_cast<FindState*>(a_posfileinfo->hFind);
  if (pfindstate == nullptr) return;
  osp::FsDirClose(pfindstate->pfsdir);
  delete pfindstate;
  a_posfileinfo->hFind = nullptr;
}

// The next entry of the listing that matches, into the record.
bool NextMatch(OsFileInfo* a_posfileinfo) {
  // The caller must have checked that hFind is set. Closing the search at the end of the listing
  // is also left to the caller.
  FindState* pfindstate = static_cast<FindState*>(a_posfileinfo->hFind);
  osp::FsStat fsstat;
  while (const char* szName = osp::FsDirRead(pfindstate->pfsdir, &fsstat)) {
    // Zero means a match here.
    if (SStrWildcardMatch(pfindstate->szPattern, szName) != 0) continue;
    char szFull[kFilePath];
    // An entry whose path does not fit cannot be handed out.
    if (SStrPrintf(szFull, sizeof(szFull), "%s/%s", pfindstate->szFolder, szName) < 0) continue;
    // In the root folder the join gives "//etc", which becomes "/etc".
    NormalizeJoined(szFull, false);
    // Names "." and ".." are not filtered out at this point; walks that must not act on them test
    // IsDotName themselves.
    FillInfo(a_posfileinfo, szName, szFull, fsstat);
    return true;
  }
  return false;
}

// The search itself; a_bNoFollow keeps the searched folder from being a link
// (the tree walks use it).
EOSSTS FindFirst(const char* a_szFilename, OsFileInfo* a_posfileinfo, bool a_bNoFollow) {
  // Works in two ways. A name without wildcards is looked up directly and opens no search, so a
  // following OsFileFindNext finds nothing more. A pattern opens the folder, stores a FindState in
  // hFind and delivers the first match. After a failure no search is left open.
  if (a_szFilename == nullptr) {
    OSLOG(OS_LOG_ERROR, "a_szFilename is null...");
    return OS_STS_BADARG;
  }
  if (a_posfileinfo == nullptr) {
    OSLOG(OS_LOG_ERROR, "a_posfileinfo is NULL...");
    return OS_STS_BADARG;
  }
  // Sets hFind to null without closing it, so a record with a search still open must be closed
  // before it is used here again.
  OsFileInfoInit(a_posfileinfo);
  char szPath[kFilePath];
  if (OsFilePathCopy(szPath, sizeof(szPath), a_szFilename) != OS_STS_SUCCESS || szPath[0] == 0) {
    osp::SetLastError(0);
    return OS_STS_FILE_NOTFOUND;
  }
  OsFilePathStripTrailingSeparator(szPath);
  // The copy has turned backslashes into '/', so one kind of separator is enough to look for.
  char* szSlash = std::strrchr(szPath, '/');
  const char* szNamePattern = szSlash ? szSlash + 1 : szPath;

  if (!HasWildcards(szNamePattern)) {
    osp::FsStat fsstat;
    char szFull[kFilePath];
    if (osp::FsLstat(szPath, &fsstat) != 0 || !cosfileops::FullPath(szPath, szFull, sizeof(szFull))) {
      osp::SetLastError(0);
      return OS_STS_FILE_NOTFOUND;
    }
    // For "/etc/hosts" the name is "hosts". For the root nothing follows the slash, so the whole
    // path "/" serves as its name.
    const char* szLast = std::strrchr(szFull, '/');
    FillInfo(a_posfileinfo, szLast[1] != 0 ? szLast + 1 : szFull, szFull, fsstat);
    return OS_STS_SUCCESS;
  }

  // The part before the last slash is the folder to open: "a*" searches ".", "/a*" searches "/",
  // and "/etc/a*" searches "/etc".
  char szFolder[kFilePath];
  if (szSlash == nullptr) {
    std::strcpy(szFolder, ".");
  } else if (szSlash == szPath) {
    std::strcpy(szFolder, "/");
  } else {
    std::memcpy(szFolder, szPath, static_cast<size_t>(szSlash - szPath));
    szFolder[szSlash - szPath] = 0;
  }
  // Wildcards name entries, never folders on the way.
  if (HasWildcards(szFolder)) {
    osp::SetLastError(0);
    return OS_STS_FILE_NOTFOUND;
  }
  FindState* pfindstate = new (std::nothrow) FindState;
  if (pfindstate == nullptr) return OS_STS_LOWMEMORY;
  // The absolute folder goes into the state, so full paths given out by later calls stay right
  // when the current folder changes in between.
  if (!cosfileops::FullPath(szFolder, pfindstate->szFolder, sizeof(pfindstate->szFolder)) ||
      osp::FsDirOpen(szFolder, a_bNoFollow, &pfindstate->pfsdir) != 0) {
    // Plain delete, not CloseSearch: the listing was not opened, so there is no valid pfsdir to
    // close.
    delete pfindstate;
    osp::SetLastError(0);
    return OS_STS_FILE_NOTFOUND;
  }
  // "*.*" is everything, also names without a dot.
  std::strcpy(pfindstate->szPattern, std::strcmp(szNamePattern, "*.*") == 0 ? "*" : szNamePattern);
  // From here the record owns the state, so the failure below can go through CloseSearch.
  a_posfileinfo->hFind = pfindstate;
  if (!NextMatch(a_posfileinfo)) {
    CloseSearch(a_posfileinfo);
    osp::SetLastError(0);
    return OS_STS_FILE_NOTFOUND;
  }
  return OS_STS_SUCCESS;
}

// Folder-creation trace file: read once.
volatile uint32_t s_u32TraceLock = 0;
// Set before the name is looked up, so a missing trace file is not asked for again with each new
// folder.
bool s_bTraceRead = false;
// Stays empty when there is no trace file, and an empty name switches tracing off.
char s_szTraceFile[kFilePath];
char s_szTraceProgram[kFilePath];
char s_szTraceModule[kFilePath];

// Appends one line to the trace file. UINT32_MAX as the error means there is none, and the format
// must then take three texts: program, module and path. Any other value adds a %d, fed with 0, and
// a %x for the error, so format and error must be chosen together.
void TraceCreate(const char* a_szFormat, const char* a_szPath, uint32_t a_u32Error) {
  OsSyncSpinLock(&s_u32TraceLock);
  if (!s_bTraceRead) {
    s_bTraceRead = true;
    const char* szFile = cosfileops::TraceFileName();
    if (szFile != nullptr && SStrCpy(s_szTraceFile, sizeof(s_szTraceFile), szFile) == 0) {
      cosfileops::ProgramAndModuleNames(s_szTraceProgram, sizeof(s_szTraceProgram), s_szTraceModule,
                                        sizeof(s_szTraceModule));
    }
  }
  // The three texts do not change after the first pass, so they can be read below without the
  // lock.
  OsSyncSpinUnlock(&s_u32TraceLock);
  if (s_szTraceFile[0] == 0) return;
  // Opened and closed for each line: "a" puts the text at the end, and "e" keeps the descriptor
  // from being inherited by started programs.
  FILE* pfile = std::fopen(s_szTraceFile, "ae");
  if (pfile == nullptr) return;
  if (a_u32Error == UINT32_MAX) {
    std::fprintf(pfile, a_szFormat, s_szTraceProgram, s_szTraceModule, a_szPath);
  } else {
    std::fprintf(pfile, a_szFormat, s_szTraceProgram, s_szTraceModule, a_szPath, 0, a_u32Error);
  }
  std::fclose(pfile);
}

// Macro folders, filled once.
char s_szSystemRoot[128];
char s_szProgramFiles[128];
char s_szProgramFilesX86[128];
char s_szProgramData[128];
char s_szAppData[256];

// Guards s_bTempCreated and is held while the folder is being made, so a second thread waits until
// that attempt is over.
volatile uint32_t s_u32TempLock = 0;
bool s_bTempCreated = false;

}  // namespace

// A new record has a null hFind, so closing it without any search is valid. OsFileDeleteTree uses
// this for levels it never reaches.
OsFileInfo::OsFileInfo() { OsFileInfoInit(this); }

// Does not close an open search: its FindState would be lost. OsFileFindClose therefore closes
// first and resets afterwards.
void OsFileInfoInit(OsFileInfo* a_posfileinfo) {
  if (a_posfileinfo == nullptr) return;
  a_posfileinfo->szName[0] = 0;
  a_posfileinfo->szNameLower[0] = 0;
  a_posfileinfo->szFullPath[0] = 0;
  a_posfileinfo->u64Size = 0;
  a_posfileinfo->u32Type = 0;
  a_posfileinfo->u32Access = 0;
  a_posfileinfo->u8Reserved = 0;
  std::memset(&a_posfileinfo->timeLastAccess, 0, sizeof(a_posfileinfo->timeLastAccess));
  std::memset(&a_posfileinfo->timeLastWrite, 0, sizeof(a_posfileinfo->timeLastWrite));
  a_posfileinfo->hFind = nullptr;
}

// ---- Path texts -------------------------------------------------------------

size_t OsFilePathNormalize(char* a_szPath, char a_chSeparator) {
  // Rewrites the path in place and returns the length it had before, not the new one: "/a//b\c"
  // becomes "/a/b/c" and the result is 7. Null and empty paths give 0.
  if (a_szPath == nullptr || a_szPath[0] == 0) return 0;
  const size_t sizeBefore = std::strlen(a_szPath);
  // Two backslashes alone are left as they are, while "//" alone shrinks to one separator in the
  // loop below.
  if (sizeBefore == 2 && a_szPath[0] == '\\' && a_szPath[1] == '\\') return sizeBefore;
  size_t sizeRead = 0;
  size_t sizeWrite = 0;
  // A network path's two leading separators stay a pair, also when a path
  // already normalised (to either separator) is normalised again.
  if (HasNetworkPair(a_szPath)) {
    // Both indexes then start behind the pair, so the loop cannot merge it into one.
    a_szPath[0] = a_chSeparator;
    a_szPath[1] = a_chSeparator;
    sizeRead = sizeWrite = 2;
  }
  // The write position never passes the read position, so no second buffer is needed.
  while (a_szPath[sizeRead] != 0) {
    if (IsSeparator(a_szPath[sizeRead])) {
      // This may overwrite the very character about to be tested below, so a_chSeparator must
      // itself be '/' or a backslash. With another character the run would not be skipped.
      a_szPath[sizeWrite++] = a_chSeparator;
      while (IsSeparator(a_szPath[sizeRead])) ++sizeRead;
    } else {
      a_szPath[sizeWrite++] = a_szPath[sizeRead++];
    }
  }
  a_szPath[sizeWrite] = 0;
  return sizeBefore;
}

// Adds a slash and the part, then lets NormalizeJoined merge doubled separators, so neither side
// has to care about its own. An empty folder gives a rooted path: "" and "b" make "/b". On failure
// the path may already have the extra slash.
EOSSTS PathAppend(char* a_szPath, size_t a_sizePath, const char* a_szPart) {
  if (a_szPath == nullptr || a_szPart == nullptr || a_sizePath == 0) {
    OSLOG(OS_LOG_ALWAYS, "null argument...%p %p", static_cast<void*>(a_szPath), static_cast<const void*>(a_szPart));
    return OS_STS_BADARG;
  }
  const char* szPart = a_szPart;
  // Only the colon in second place is tested, so any first character counts as a drive: "C:/x" is
  // appended as "/x".
  if (szPart[0] != 0 && szPart[1] == ':') {
    OSTRACE(OS_LOG_TRACE, "PathAppend stripping drive letter...<%s>", a_szPart);
    szPart += 2;
  }
  // Must be asked before the slash is added, since afterwards "/" joined with "usr" would look
  // like a network path.
  const bool bNetwork = HasNetworkPair(a_szPath);
  if (SStrCat(a_szPath, a_sizePath, "/") != 0 || SStrCat(a_szPath, a_sizePath, szPart) != 0) {
    return OS_STS_FAIL;
  }
  NormalizeJoined(a_szPath, bNetwork);
  return OS_STS_SUCCESS;
}

// The way most functions here bring in a caller's path. A path that does not fit is refused, not
// cut, and leaves an empty output when there is room for one.
EOSSTS OsFilePathCopy(char* a_szOut, size_t a_sizeOut, const char* a_szPath) {
  if (a_szOut == nullptr || a_szPath == nullptr) {
    OSLOG(OS_LOG_ALWAYS, "null argument...%p %d", static_cast<void*>(a_szOut), static_cast<int>(a_sizeOut));
    return OS_STS_BADARG;
  }
  const size_t sizePath = std::strlen(a_szPath);
  // The terminator needs a place too: ten characters fit into eleven bytes, not into ten.
  if (sizePath >= a_sizeOut) {
    if (a_sizeOut > 0) a_szOut[0] = 0;
    OSLOG(OS_LOG_ALWAYS, "buffer overflow...%u <%s>", static_cast<unsigned>(a_sizeOut), a_szPath);
    return OS_STS_FAIL;
  }
  // The two buffers may overlap or be the same.
  std::memmove(a_szOut, a_szPath, sizePath + 1);
  OsFilePathNormalize(a_szOut, '/');
  return OS_STS_SUCCESS;
}

// Normalises the caller's text but does not cut it: the name points into a_szPath, and the folder
// length leaves out the slash. "/usr/lib" gives 4 and "lib". Both "/usr" and "usr" give 0 and
// "usr", so the length alone does not tell the root from no folder.
void OsFilePathSplit(char* a_szPath, uint32_t* a_pu32FolderLength, char** a_pszName) {
  if (a_szPath == nullptr) {
    if (a_pu32FolderLength != nullptr) *a_pu32FolderLength = 0;
    if (a_pszName != nullptr) *a_pszName = nullptr;
    return;
  }
  OsFilePathNormalize(a_szPath, '/');
  char* szLast = std::strrchr(a_szPath, '/');
  if (a_pu32FolderLength != nullptr) *a_pu32FolderLength = szLast ? static_cast<uint32_t>(szLast - a_szPath) : 0;
  if (a_pszName != nullptr) *a_pszName = szLast ? szLast + 1 : a_szPath;
}

// Returns the length before the change, so "/tmp/" gives 5 although 4 characters remain.
size_t OsFilePathStripTrailingSeparator(char* a_szPath) {
  if (a_szPath == nullptr) return 0;
  const size_t sizeBefore = std::strlen(a_szPath);
  OsFilePathNormalize(a_szPath, '/');
  // Measured again because merging doubled separators may have shortened the text.
  const size_t sizePath = std::strlen(a_szPath);
  // The root alone has nothing to strip: "" would name the current folder.
  if (sizePath > 1 && a_szPath[sizePath - 1] == '/') a_szPath[sizePath - 1] = 0;
  return sizeBefore;
}

// Adds ".so" unless it is there already: "libx" becomes "libx.so" and "libx.so" stays. If the
// ending does not fit, the function returns before normalising.
EOSSTS OsFileAddDllExtension(char* a_szPath, size_t a_sizePath) {
  if (a_szPath == nullptr) {
    OSLOG(OS_LOG_ALWAYS, "a_szPath is null...");
    return OS_STS_BADARG;
  }
  if (!StrEndsWith(a_szPath, ".so", true) && SStrCat(a_szPath, a_sizePath, ".so") != 0) return OS_STS_FAIL;
  OsFilePathNormalize(a_szPath, '/');
  return OS_STS_SUCCESS;
}

// Adds no ending and only normalises, so the buffer size does not matter.
EOSSTS OsFileAddExeExtension(char* a_szPath, size_t a_sizePath) {
  (void)a_sizePath;
  if (a_szPath == nullptr) {
    OSLOG(OS_LOG_ALWAYS, "a_szPath is null...");
    return OS_STS_BADARG;
  }
  OsFilePathNormalize(a_szPath, '/');
  return OS_STS_SUCCESS;
}

// An empty name counts as success and leaves the output as it was, so callers that may pass one
// should set the buffer beforehand.
EOSSTS OsFileGetFullPathName(char* a_szAbsolute, size_t a_sizeAbsolute, const char* a_szName) {
  if (a_szAbsolute == nullptr || a_sizeAbsolute == 0) {
    OSLOG(OS_LOG_ERROR, "a_szAbsolute is null...");
    return OS_STS_FAIL;
  }
  if (a_szName == nullptr) {
    OSLOG(OS_LOG_ERROR, "a_szName is null...");
    return OS_STS_FAIL;
  }
  if (a_szName[0] == 0) {
    OSTRACE(OS_LOG_TRACE, "a_szName is empty...");
    return OS_STS_SUCCESS;
  }
  char szFull[kFilePath];
  // The result is built in a local buffer and copied only when it fits with its terminator, so a
  // failure does not change the caller's text.
  if (!cosfileops::FullPath(a_szName, szFull, sizeof(szFull)) || std::strlen(szFull) >= a_sizeAbsolute) {
    OSLOG(OS_LOG_ERROR, "LockGetFullPathName failed...<%s>", a_szName);
    osp::SetLastError(0);
    return OS_STS_FAIL;
  }
  std::strcpy(a_szAbsolute, szFull);
  OsFilePathNormalize(a_szAbsolute, '/');
  return OS_STS_SUCCESS;
}

// Replaces each byte other than an ASCII letter, a digit, '-' or '_' by one '_', so the length
// stays the same. Dots and separators go too: "a/b.txt" becomes "a_b_txt". Different names can end
// up equal.
EOSSTS GetSafeFileName(char* a_szOut, size_t a_sizeOut, const char* a_szName) {
  if (a_szOut == nullptr || a_sizeOut == 0 || a_szName == nullptr) {
    OSLOG(OS_LOG_ERROR, "GetSafeFileName failed (bad argument)...%p %u %p", static_cast<void*>(a_szOut),
          static_cast<unsigned>(a_sizeOut), static_cast<const void*>(a_szName));
    return OS_STS_BADARG;
  }
  // The name and its terminator must fit.
  const size_t sizeName = std::strlen(a_szName);
  if (a_sizeOut <= sizeName) {
    a_szOut[0] = 0;
    OSLOG(OS_LOG_ERROR, "GetSafeFileName failed (destination string is too short...%s", a_szName);
    return OS_STS_FAIL;
  }
  // Runs up to and including the terminator, which the zero test lets through.
  for (size_t i = 0; i <= sizeName; ++i) {
    const unsigned char uch = static_cast<unsigned char>(a_szName[i]);
    // The 0x80 limit keeps the current locale from accepting further letters. A two-byte UTF-8
    // character becomes two underscores.
    const bool bKeep = uch == 0 || (uch < 0x80 && std::isalnum(uch)) || uch == '-' || uch == '_';
    a_szOut[i] = bKeep ? static_cast<char>(uch) : '_';
  }
  return OS_STS_SUCCESS;
}

// Must run before OsFileMacroExpand, which otherwise puts empty texts in place of the macros.
// Later calls return at once as soon as the system root is filled.
void OsFileMacroInit() {
  if (s_szSystemRoot[0] != 0) return;
  cosfileops::SpecialFolder(cosfileops::kFolderProgramFiles, s_szProgramFiles, sizeof(s_szProgramFiles));
  cosfileops::SpecialFolder(cosfileops::kFolderProgramFilesX86, s_szProgramFilesX86, sizeof(s_szProgramFilesX86));
  cosfileops::SpecialFolder(cosfileops::kFolderProgramData, s_szProgramData, sizeof(s_szProgramData));
  cosfileops::SpecialFolder(cosfileops::kFolderAppData, s_szAppData, sizeof(s_szAppData));
  // Last: the first folder tells that the others are filled.
  cosfileops::SpecialFolder(cosfileops::kFolderSystemRoot, s_szSystemRoot, sizeof(s_szSystemRoot));
}

// Tries all permitted macros even after one fails and returns the first failure. OS_STS_NODATA is
// not counted as one. Data folder macros stay in the text unless a_bDataFolders is set.
EOSSTS OsFileMacroExpand(char* a_szText, size_t a_sizeText, bool a_bDataFolders) {
  if (a_szText == nullptr || a_sizeText == 0) {
    OSLOG(OS_LOG_ERROR, "null argument...%p %u", static_cast<void*>(a_szText), static_cast<unsigned>(a_sizeText));
    return OS_STS_BADARG;
  }
  // The closing "@@@" belongs to each name, which keeps PROGRAMFILES from matching inside
  // PROGRAMFILESX86.
  struct Macro {
    const char* szMacro;
    const char* szFolder;
    bool bData;
  } const amacros[] = {
      {"@@@SYSTEMROOT@@@", s_szSystemRoot, false},
      {"@@@PROGRAMFILES@@@", s_szProgramFiles, false},
      {"@@@PROGRAMFILESX86@@@", s_szProgramFilesX86, false},
      {"@@@PROGRAMDATA@@@", s_szProgramData, true},
      {"@@@APPDATA@@@", s_szAppData, true},
  };
  EOSSTS eossts = OS_STS_SUCCESS;
  for (const Macro& macro : amacros) {
    if (macro.bData && !a_bDataFolders) continue;
    EOSSTS eosstsOne = SStrReplace(a_szText, a_sizeText, macro.szMacro, macro.szFolder, true);
    if (eosstsOne != OS_STS_SUCCESS && eosstsOne != OS_STS_NODATA && eossts == OS_STS_SUCCESS) eossts = eosstsOne;
  }
  return eossts;
}

// Asks for the folder directly instead of using the stored text, so it does not depend on
// OsFileMacroInit.
void OsFileGetSystemRoot(char* a_szOut, size_t a_sizeOut) {
  if (a_szOut == nullptr || a_sizeOut == 0) return;
  cosfileops::SpecialFolder(cosfileops::kFolderSystemRoot, a_szOut, a_sizeOut);
}

// ---- Searching and testing --------------------------------------------------

EOSSTS OsFileFindFirst(const char* a_szFilename, OsFileInfo* a_posfileinfo) {
  // Here the searched folder may itself be a link, unlike in the tree walks. A caller that stops
  // before the end must call OsFileFindClose.
  return FindFirst(a_szFilename, a_posfileinfo, false);
}

EOSSTS OsFileFindNext(OsFileInfo* a_posfileinfo) {
  if (a_posfileinfo == nullptr) {
    OSLOG(OS_LOG_ERROR, "a_posfileinfo is NULL...");
    return OS_STS_BADARG;
  }
  // Null after a search for a plain name, after the end of a listing and after closing, so asking
  // again is harmless.
  if (a_posfileinfo->hFind == nullptr) return OS_STS_FILE_NOTFOUND;
  if (!NextMatch(a_posfileinfo)) {
    // The end of the listing frees the search, while the record keeps the fields of the last
    // match.
    CloseSearch(a_posfileinfo);
    osp::SetLastError(0);
    return OS_STS_FILE_NOTFOUND;
  }
  return OS_STS_SUCCESS;
}

EOSSTS OsFileFindClose(OsFileInfo* a_posfileinfo) {
  if (a_posfileinfo == nullptr) {
    OSLOG(OS_LOG_ERROR, "a_posfileinfo is NULL...");
    return OS_STS_BADARG;
  }
  CloseSearch(a_posfileinfo);
  OsFileInfoInit(a_posfileinfo);
  return OS_STS_SUCCESS;
}

// Patterns work too: one match is enough. The search is closed at once, as only its status is
// wanted.
bool OsFileExists(const char* a_szFilename) {
  if (a_szFilename == nullptr) {
    OSLOG(OS_LOG_ERROR, "a_szFilename is NULL");
    return false;
  }
  OsFileInfo osfileinfo;
  const bool bExists = FindFirst(a_szFilename, &osfileinfo, false) == OS_STS_SUCCESS;
  CloseSearch(&osfileinfo);
  osp::SetLastError(0);
  return bExists;
}

// Gives the first match when the name is a pattern. For a null or empty name it returns before the
// record is touched, so the caller finds its old content there.
EOSSTS OsFileGetFileInfo(const char* a_szFilename, OsFileInfo* a_posfileinfo) {
  if (a_szFilename == nullptr || a_szFilename[0] == 0) return OS_STS_FILE_NOTFOUND;
  EOSSTS eossts = FindFirst(a_szFilename, a_posfileinfo, false);
  if (eossts == OS_STS_FILE_NOTFOUND) {
    OSTRACE(OS_LOG_TRACE, "OsFileFindFirst failed...%d", eossts);
    return eossts;
  }
  if (eossts != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "OsFileFindFirst failed...%d", eossts);
    return eossts;
  }
  // The fields just filled survive this; only the listing is given up.
  CloseSearch(a_posfileinfo);
  return OS_STS_SUCCESS;
}

// ---- Creating, copying, moving, deleting ------------------------------------

EOSSTS OsFileCreateDirectory(const char* a_szDirectory, const void* a_pvSecurityAttributes) {
  // Makes the folder and its missing parents. Parents made before a failure are not taken away
  // again.
  if (a_szDirectory == nullptr) {
    OSLOG(OS_LOG_ERROR, "a_szDirectory is NULL...");
    return OS_STS_FAIL;
  }
  char szPath[kFilePath];
  if (OsFilePathCopy(szPath, sizeof(szPath), a_szDirectory) != OS_STS_SUCCESS || szPath[0] == 0) {
    return OS_STS_FAIL;
  }
  osp::FsStat fsstat;
  // Anything found under this name, a plain file as well, gives ALREADYEXISTS, so that answer does
  // not promise a folder.
  if (osp::FsLstat(szPath, &fsstat) == 0) {
    TraceCreate("exists: %15.15s %15.15s %s\r\n", szPath, UINT32_MAX);
    osp::SetLastError(0);
    return OS_STS_FILE_ALREADYEXISTS;
  }
  OSTRACE(OS_LOG_TRACE, "Creating directory...<%s>", szPath);
  char szFull[kFilePath];
  // The absolute path begins with the root, so the walk below can start behind the first
  // character.
  if (OsFileGetFullPathName(szFull, sizeof(szFull), szPath) != OS_STS_SUCCESS) return OS_STS_FAIL;
  // Folders inside home folders keep the default security.
  const bool bShared = a_pvSecurityAttributes != nullptr && StrIstr(szFull, "/home/") == nullptr;
  // The security argument is only tested for null and never read. Octal 02000 is the set-group-ID
  // bit, which on Linux makes new entries take the folder's group; 0770 opens it to owner and
  // group.
  const uint32_t u32Mode = bShared ? 02770 : 0770;
  // Walk the prefixes up to each separator, and the whole path last.
  const size_t sizePath = std::strlen(szFull);
  // In "/a/b" it stops at 2 and makes "/a", then at 4, the terminator, and makes "/a/b".
  for (size_t i = 1; i <= sizePath; ++i) {
    if (szFull[i] != '/' && szFull[i] != 0) continue;
    const char chSaved = szFull[i];
    szFull[i] = 0;
    if (osp::FsLstat(szFull, &fsstat) != 0) {
      const int iErrno = osp::FsMakeFolder(szFull, u32Mode);
      // EEXIST means someone else made the folder after the test above, which is just as good.
      if (iErrno != 0 && iErrno != EEXIST) {
        // Puts the separator back so that the trace line shows the whole path and not only the
        // failing prefix.
        szFull[i] = chSaved;
        osp::SetLastError(0);
        const EOSSTS eossts = MapCreateError(iErrno);
        TraceCreate("error:  %15.15s %15.15s %s %d %x\r\n", szFull, static_cast<uint32_t>(iErrno));
        return eossts;
      }
    }
    szFull[i] = chSaved;
  }
  TraceCreate("pass:   %15.15s %15.15s %s\r\n", szFull, UINT32_MAX);
  osp::SetLastError(0);
  return OS_STS_SUCCESS;
}

namespace {

// The normalised source and target of a copy or move (kFilePath bytes each).
EOSSTS SourceAndTarget(const char* a_szFilename, const char* a_szNewFilename, char* a_szSource, char* a_szTarget) {
  if (a_szFilename == nullptr) {
    OSLOG(OS_LOG_ERROR, "a_szFilename is null...");
    return OS_STS_BADARG;
  }
  if (a_szNewFilename == nullptr) {
    OSLOG(OS_LOG_ERROR, "a_szNewFilename is NULL...");
    return OS_STS_BADARG;
  }
  // Both buffers are taken to be kFilePath bytes long; the signature does not enforce it.
  if (OsFilePathCopy(a_szSource, kFilePath, a_szFilename) != OS_STS_SUCCESS ||
      OsFilePathCopy(a_szTarget, kFilePath, a_szNewFilename) != OS_STS_SUCCESS) {
    return OS_STS_FAIL;
  }
  return OS_STS_SUCCESS;
}

}  // namespace

// Copies the content and, if asked, the two times and a read-only state. When one of these later
// steps fails the copied file stays in place, so an error does not mean there is no target.
EOSSTS OsFileCopy(const char* a_szFilename, const char* a_szNewFilename, bool a_bKeepAttributes) {
  char szSource[kFilePath];
  char szTarget[kFilePath];
  const EOSSTS eosstsPaths = SourceAndTarget(a_szFilename, a_szNewFilename, szSource, szTarget);
  if (eosstsPaths != OS_STS_SUCCESS) return eosstsPaths;
  if (osp::FsCopyFile(szSource, szTarget, false) != 0) {
    OSTRACE(OS_LOG_TRACE, "CopyFile failed...");
    OSTRACE(OS_LOG_TRACE, "src: %s", szSource);
    OSTRACE(OS_LOG_TRACE, "dst: %s", szTarget);
    osp::SetLastError(0);
    return OS_STS_FAIL;
  }
  if (!a_bKeepAttributes) return OS_STS_SUCCESS;
  OsFileInfo osfileinfo;
  EOSSTS eossts = OsFileGetFileInfo(szSource, &osfileinfo);
  if (eossts != OS_STS_SUCCESS) {
    OSTRACE(OS_LOG_TRACE, "CopyFile failed getting info...%d <%s>", eossts, szSource);
    return eossts;
  }
  // The times first: the copy may be read-only afterwards.
  eossts = OsFileSetFileTimes(szTarget, &osfileinfo.timeLastAccess, &osfileinfo.timeLastWrite);
  if (eossts != OS_STS_SUCCESS) {
    OSTRACE(OS_LOG_TRACE, "CopyFile failed setting time attributes...%d <%s>", eossts, szTarget);
    return eossts;
  }
  // A writable source needs nothing here: the target keeps the access the copy gave it.
  if (osfileinfo.u32Access == kAccessRead) {
    eossts = SetFileAccess(szTarget, kAccessRead, false, 0);
    if (eossts != OS_STS_SUCCESS) {
      OSTRACE(OS_LOG_TRACE, "CopyFile failed setting readonloy attribute...%d <%s>", eossts, szTarget);
      return eossts;
    }
  }
  return OS_STS_SUCCESS;
}

namespace {

// One folder of a copy's target, made and opened when the first entry needs
// it; below the top it is made and opened inside its parent's descriptor, so
// that no link in the target, old or new, is followed.
struct CopyTarget {
  CopyTarget* ptargetParent;  // NULL for the top
  const char* szName;         // in the parent
  char szPath[kFilePath];     // for the logs and the creation trace
  osp::FsDir* pfsdir = nullptr;
  // Set before the attempt, so a folder that failed is not tried again for each further entry.
  bool bTried = false;
  EOSSTS eossts = OS_STS_SUCCESS;  // of making it
  // Owns the descriptor, and a copied record would close it twice, so the records are passed by
  // pointer. A child lives deeper in the recursion than its parent and is closed first.
  ~CopyTarget() { osp::FsDirClose(pfsdir); }
};

// A link, or anything else that is not a folder, where a folder is opened.
EOSSTS MapOpenFolderError(int a_iErrno) {
  // MapError would call ENOTDIR not found, but here the name exists and is the wrong kind of
  // thing, so it counts as refused.
  return a_iErrno == ELOOP || a_iErrno == ENOTDIR ? OS_STS_FILE_ACCESSDENIED : MapError(a_iErrno);
}

// Makes a folder of the target below the top, with the lines of the
// folder-creation trace.
EOSSTS MakeTargetFolder(CopyTarget* a_ptarget) {
  // The parent must be open already, which MakeTarget ensures. The full path is needed only for
  // the trace; making and opening go by the name inside the parent.
  const CopyTarget* ptargetParent = a_ptarget->ptargetParent;
  char szFull[kFilePath];
  if (!cosfileops::FullPath(a_ptarget->szPath, szFull, sizeof(szFull))) return OS_STS_FAIL;
  int iErr = osp::FsMakeFolderAt(ptargetParent->pfsdir, a_ptarget->szName, 0770);
  // An existing name is no failure yet: opening it below decides whether it is a usable folder.
  if (iErr == EEXIST) {
    TraceCreate("exists: %15.15s %15.15s %s\r\n", a_ptarget->szPath, UINT32_MAX);
  } else if (iErr != 0) {
    TraceCreate("error:  %15.15s %15.15s %s %d %x\r\n", szFull, static_cast<uint32_t>(iErr));
    osp::SetLastError(0);
    return MapCreateError(iErr);
  } else {
    OSTRACE(OS_LOG_TRACE, "Creating directory...<%s>", a_ptarget->szPath);
    TraceCreate("pass:   %15.15s %15.15s %s\r\n", szFull, UINT32_MAX);
  }
  iErr = osp::FsDirOpenAt(ptargetParent->pfsdir, a_ptarget->szName, &a_ptarget->pfsdir);
  osp::SetLastError(0);
  return iErr == 0 ? OS_STS_SUCCESS : MapOpenFolderError(iErr);
}

// The target folder's descriptor, its parents made first; the status of the
// first try, which later calls answer again.
EOSSTS MakeTarget(CopyTarget* a_ptarget) {
  // Makes the chain from the top down. If the first wanted file lies in T/a/b, the call for b asks
  // for a, which asks for T, and then T, a and b are made in that order. A failure higher up
  // becomes the status of every folder below it that is tried.
  if (a_ptarget->bTried) return a_ptarget->eossts;
  a_ptarget->bTried = true;
  EOSSTS eossts;
  if (a_ptarget->ptargetParent == nullptr) {
    eossts = OsFileCreateDirectory(a_ptarget->szPath, nullptr);
    // An existing top is accepted here, and opening it without following links then turns away a
    // file or a link.
    if (eossts == OS_STS_SUCCESS || eossts == OS_STS_FILE_ALREADYEXISTS) {
      const int iErr = osp::FsDirOpen(a_ptarget->szPath, true, &a_ptarget->pfsdir);
      osp::SetLastError(0);
      eossts = iErr == 0 ? OS_STS_SUCCESS : MapOpenFolderError(iErr);
    }
  } else {
    eossts = MakeTarget(a_ptarget->ptargetParent);
    if (eossts == OS_STS_SUCCESS) eossts = MakeTargetFolder(a_ptarget);
  }
  if (eossts != OS_STS_SUCCESS) OSLOG(OS_LOG_ERROR, "OsFileCreateDirectory failed...<%s>", a_ptarget->szPath);
  a_ptarget->eossts = eossts;
  return eossts;
}

// Copies one open source folder (its path a_szSource, absolute) into the
// target. Each entry is taken inside the folder's descriptor and never
// followed: a link is copied as a link, a folder swapped for a link meanwhile
// is refused.
EOSSTS CopyFolder(osp::FsDir* a_pfsdirSource, const char* a_szSource, CopyTarget* a_ptarget, bool a_bRecursive,
                  OsFileCopyTreeCallback a_pfncallback, void* a_pvUser) {
  // Holds the first failure only. The loop goes on after it, so one bad entry does not keep the
  // others from being copied.
  EOSSTS eosstsResult = OS_STS_SUCCESS;
  auto Keep = [&eosstsResult](EOSSTS a_eossts) {
    if (eosstsResult == OS_STS_SUCCESS && a_eossts != OS_STS_SUCCESS) eosstsResult = a_eossts;
  };
  // Without a callback the caller made the target already.
  bool bTargetMade = a_pfncallback == nullptr;
  // Called when the callback has accepted a file, so a folder whose files are all declined does
  // not appear in the target.
  auto MakeTargetOnce = [&]() {
    if (bTargetMade) return;
    bTargetMade = true;
    Keep(MakeTarget(a_ptarget));
  };
  osp::FsStat fsstat;
  while (const char* szName = osp::FsDirRead(a_pfsdirSource, &fsstat)) {
    if (IsDotName(szName)) continue;
    char szSourceEntry[kFilePath];
    // An entry whose path does not fit cannot be handed out.
    if (SStrPrintf(szSourceEntry, sizeof(szSourceEntry), "%s/%s", a_szSource, szName) < 0) continue;
    NormalizeJoined(szSourceEntry, false);
    char szTargetEntry[kFilePath];
    if (OsFilePathCopy(szTargetEntry, sizeof(szTargetEntry), a_ptarget->szPath) != OS_STS_SUCCESS ||
        PathAppend(szTargetEntry, sizeof(szTargetEntry), szName) != OS_STS_SUCCESS) {
      // A target path that is too long counts as a failure, whereas a source path that is too long
      // is passed over without one.
      Keep(OS_STS_FAIL);
      continue;
    }
    if (fsstat.bFolder) {
      // Without recursion folders are skipped before the callback is asked.
      if (!a_bRecursive) continue;
      // The callback's answer for a folder decides four ways. CANCEL skips it, SUCCESS enters it
      // and asks about its entries too, and ENDOFLIST copies everything below without asking
      // again. Anything else is kept as an error and the folder is skipped. A null file info in
      // the item marks it as a folder.
      OsFileCopyTreeCallback pfncallbackSub = nullptr;
      if (a_pfncallback != nullptr) {
        OsFileCopyTreeItem item = {sizeof(OsFileCopyTreeItem), nullptr, szSourceEntry, a_pvUser};
        const EOSSTS eosstsCallback = a_pfncallback(&item);
        if (eosstsCallback == OS_STS_CANCEL) continue;
        if (eosstsCallback != OS_STS_SUCCESS && eosstsCallback != OS_STS_ENDOFLIST) {
          OSLOG(OS_LOG_ALWAYS, "Unexpected callback status: %d", eosstsCallback);
          Keep(eosstsCallback);
          continue;
        }
        if (eosstsCallback == OS_STS_SUCCESS) pfncallbackSub = a_pfncallback;
      }
      // Borrows szName from the listing and is gone before that listing is read on.
      CopyTarget targetSub{a_ptarget, szName, {}};
      SStrCpy(targetSub.szPath, sizeof(targetSub.szPath), szTargetEntry);
      // When nobody is asked below this point the folder is made at once, so empty folders are
      // copied too. Otherwise it waits for the first accepted file.
      const EOSSTS eosstsMade = pfncallbackSub == nullptr ? MakeTarget(&targetSub) : OS_STS_SUCCESS;
      osp::FsDir* pfsdirSub = nullptr;
      const int iErr = osp::FsDirOpenAt(a_pfsdirSource, szName, &pfsdirSub);
      osp::SetLastError(0);
      if (iErr != 0) {
        // As at the top, a folder that cannot be listed answers for itself.
        OSLOG(OS_LOG_ERROR, "OsFileFindFirst failed...%d <%s/*>", OS_STS_FILE_NOTFOUND, szSourceEntry);
        Keep(OS_STS_FILE_NOTFOUND);
        continue;
      }
      // Kept only after the source has been opened, so a folder that fails on both sides reports
      // the source.
      Keep(eosstsMade);
      Keep(CopyFolder(pfsdirSub, szSourceEntry, &targetSub, true, pfncallbackSub, a_pvUser));
      osp::FsDirClose(pfsdirSub);
      continue;
    }
    OsFileInfo osfileinfo;
    FillInfo(&osfileinfo, szName, szSourceEntry, fsstat);
    if (a_pfncallback != nullptr) {
      OsFileCopyTreeItem item = {sizeof(OsFileCopyTreeItem), &osfileinfo, szSourceEntry, a_pvUser};
      const EOSSTS eosstsCallback = a_pfncallback(&item);
      if (eosstsCallback == OS_STS_CANCEL) continue;
      // For a file only SUCCESS leads to a copy. ENDOFLIST, which is valid for a folder, counts as
      // an error here.
      if (eosstsCallback != OS_STS_SUCCESS) {
        OSLOG(OS_LOG_ALWAYS, "Unexpected callback status: %d", eosstsCallback);
        OSLOG(OS_LOG_ERROR, "OsFileCopy failed...<%s> <%s>", szSourceEntry, szTargetEntry);
        Keep(eosstsCallback);
        continue;
      }
      MakeTargetOnce();
    }
    // A link is copied as a link: what it points to may lie outside the tree.
    EOSSTS eosstsCopy = OS_STS_FAIL;
    if (a_ptarget->pfsdir == nullptr) {
      // No target folder to copy into: its failure is kept already.
    } else if (fsstat.bLink) {
      if (osp::FsCopyLinkAt(a_pfsdirSource, szName, a_ptarget->pfsdir, szName) == 0) eosstsCopy = OS_STS_SUCCESS;
    } else if (osp::FsCopyFileAt(a_pfsdirSource, szName, a_ptarget->pfsdir, szName) == 0) {
      eosstsCopy = OS_STS_SUCCESS;
    } else {
      OSTRACE(OS_LOG_TRACE, "CopyFile failed...");
      OSTRACE(OS_LOG_TRACE, "src: %s", szSourceEntry);
      OSTRACE(OS_LOG_TRACE, "dst: %s", szTargetEntry);
    }
    osp::SetLastError(0);
    // A failed entry enters the result only when there is a callback. Without one the copy carries
    // on and the returned status does not show it.
    if (eosstsCopy != OS_STS_SUCCESS && a_pfncallback != nullptr) {
      OSLOG(OS_LOG_ERROR, "OsFileCopy failed...<%s> <%s>", szSourceEntry, szTargetEntry);
      Keep(eosstsCopy);
    }
  }
  return eosstsResult;
}

}  // namespace

// Without a callback the top target folder is made first, even if the source then turns out to be
// missing. With one it appears only when something is to be copied into it.
EOSSTS OsFileCopyTree(const char* a_szSource, const char* a_szTarget, bool a_bRecursive,
                      OsFileCopyTreeCallback a_pfncallback, void* a_pvUser) {
  if (a_szSource == nullptr || a_szTarget == nullptr) {
    OSLOG(OS_LOG_ERROR, "null argument...%p %p", static_cast<const void*>(a_szSource),
          static_cast<const void*>(a_szTarget));
    return OS_STS_BADARG;
  }
  CopyTarget target{nullptr, nullptr, {}};
  if (SStrCpy(target.szPath, sizeof(target.szPath), a_szTarget) != 0) return OS_STS_FAIL;
  EOSSTS eosstsMade = OS_STS_SUCCESS;
  if (a_pfncallback == nullptr) eosstsMade = MakeTarget(&target);

  // The source folder as a search of "<source>/*" names it.
  char szPattern[kFilePath];
  if (OsFilePathCopy(szPattern, sizeof(szPattern), a_szSource) != OS_STS_SUCCESS ||
      PathAppend(szPattern, sizeof(szPattern), "*") != OS_STS_SUCCESS) {
    return OS_STS_FAIL;
  }
  char szFolder[kFilePath];
  char* szSlash = std::strrchr(szPattern, '/');
  const size_t sizeFolder = szSlash == szPattern ? 1 : static_cast<size_t>(szSlash - szPattern);
  std::memcpy(szFolder, szPattern, sizeFolder);
  szFolder[sizeFolder] = 0;
  char szFolderFull[kFilePath];
  osp::FsDir* pfsdir = nullptr;
  if (HasWildcards(szFolder) || !cosfileops::FullPath(szFolder, szFolderFull, sizeof(szFolderFull)) ||
      osp::FsDirOpen(szFolder, true, &pfsdir) != 0) {
    osp::SetLastError(0);
    OSLOG(OS_LOG_ERROR, "OsFileFindFirst failed...%d <%s>", OS_STS_FILE_NOTFOUND, szPattern);
    return OS_STS_FILE_NOTFOUND;
  }
  const EOSSTS eosstsCopy = CopyFolder(pfsdir, szFolderFull, &target, a_bRecursive, a_pfncallback, a_pvUser);
  osp::FsDirClose(pfsdir);
  // Without a callback CopyFolder does not report that the top folder could not be made, so that
  // status is held here and goes first.
  return eosstsMade != OS_STS_SUCCESS ? eosstsMade : eosstsCopy;
}

EOSSTS OsFileMove(const char* a_szFilename, const char* a_szNewFilename) {
  char szSource[kFilePath];
  char szTarget[kFilePath];
  const EOSSTS eosstsPaths = SourceAndTarget(a_szFilename, a_szNewFilename, szSource, szTarget);
  if (eosstsPaths != OS_STS_SUCCESS) return eosstsPaths;
  // On failure the last error carries the errno value only while the log line is written, then
  // goes back to 0.
  const int iErr = osp::FsMove(szSource, szTarget);
  if (iErr != 0) {
    osp::SetLastError(static_cast<uint32_t>(iErr));
    OSLOG(OS_LOG_ERROR, "MoveFileW failed...<%s> <%s>", szSource, szTarget);
    osp::SetLastError(0);
    return OS_STS_FAIL;
  }
  return OS_STS_SUCCESS;
}

// Deletes one entry whose type the caller must name correctly; with a_bExpand it first turns a
// pattern into single calls. An entry that does not exist counts as deleted.
EOSSTS OsFileDelete(const char* a_szFilename, uint32_t a_u32Type, bool a_bRecursive, bool a_bExpand, bool a_bSystem) {
  if (a_szFilename == nullptr) {
    OSLOG(OS_LOG_ERROR, "a_szFilename is null...");
    return OS_STS_BADARG;
  }
  if (a_bExpand) {
    OsFileInfo osfileinfo;
    OsFileInfo* posfileinfo = &osfileinfo;
    for (EOSSTS eossts = OsFileFindFirst(a_szFilename, posfileinfo); eossts == OS_STS_SUCCESS;
         eossts = OsFileFindNext(posfileinfo)) {
      // "." and ".." are the folder searched and its parent: never matches
      // to delete.
      if (IsDotName(posfileinfo->szName)) continue;
      // The status is dropped, so expanding answers success even if entries remain. Expansion is
      // off for the inner call, which refuses an entry whose own name contains '*'.
      OsFileDelete(posfileinfo->szFullPath, a_u32Type, a_bRecursive, false, a_bSystem);
    }
    OsFileFindClose(posfileinfo);
    return OS_STS_SUCCESS;
  }
  if (std::strchr(a_szFilename, '*') != nullptr) {
    OSTRACE(OS_LOG_TRACE, "we don't support deleting with wildcards...");
    return OS_STS_BADARG;
  }
  OSTRACE(OS_LOG_TRACE, "Delete: <%s> %d %d", a_szFilename, static_cast<int>(a_u32Type), a_bRecursive ? 1 : 0);
  char szPath[kFilePath];
  if (OsFilePathCopy(szPath, sizeof(szPath), a_szFilename) != OS_STS_SUCCESS) return OS_STS_FAIL;
  // A final separator would make the system look through a link.
  OsFilePathStripTrailingSeparator(szPath);
  if (!OsFileExists(szPath)) return OS_STS_SUCCESS;
  OsFileInfo osfileinfo;
  EOSSTS eossts = OsFileGetFileInfo(szPath, &osfileinfo);
  if (eossts != OS_STS_SUCCESS) return eossts;
  // The type works as a guard: asking for a file where a folder stands fails and deletes nothing.
  // Zero is refused outright, and special entries need a_bSystem as well.
  if (a_u32Type == 0 || a_u32Type != osfileinfo.u32Type || (a_u32Type == OS_FILEINFO_SYSTEM && !a_bSystem)) {
    return OS_STS_FAIL;
  }
  if (a_u32Type == OS_FILEINFO_FOLDER) {
    int iErr;
    bool bRefused = false;
    if (a_bRecursive) {
      iErr = osp::FsRemoveTree(szPath, a_bSystem, &bRefused);
    } else {
      iErr = osp::FsRemoveFolder(szPath);
    }
    osp::SetLastError(0);
    // ENOENT means the folder went away in the meantime, which is the wanted result.
    if (iErr == 0 || iErr == ENOENT) return OS_STS_SUCCESS;
    OSTRACE(OS_LOG_TRACE, "RemoveDirectory failed...%s", szPath);
    // A refusal reported by FsRemoveTree has no errno status of its own, so it goes out as a plain
    // failure.
    if (bRefused || !a_bRecursive) return OS_STS_FAIL;
    return MapError(iErr);
  }
  const int iErr = osp::FsUnlink(szPath);
  osp::SetLastError(0);
  if (iErr == 0 || iErr == ENOENT) return OS_STS_SUCCESS;
  eossts = MapError(iErr);
  OSTRACE(OS_LOG_TRACE, "DeleteFile failed...%s (%d)", szPath, eossts);
  return eossts;
}

// Walks the whole tree before anything is deleted, so a folder that cannot be listed stops the
// call while the tree is still complete. With a_bCheckOnly the walk is all that happens. A folder
// that does not exist counts as success.
EOSSTS OsFileDeleteTree(const char* a_szFolder, bool a_bCheckOnly) {
  char szFolder[kFilePath];
  if (a_szFolder == nullptr || OsFilePathCopy(szFolder, sizeof(szFolder), a_szFolder) != OS_STS_SUCCESS) {
    return OS_STS_FILE_ACCESSDENIED;
  }
  // Turns "/" into an empty text, which the checks below refuse.
  StripFinalSeparators(szFolder);
  const char* szLast = std::strrchr(szFolder, '/');
  szLast = szLast ? szLast + 1 : szFolder;
  static const char* const s_aszRefused[] = {"/opt", "/usr", "/var"};
  bool bRefused = szFolder[0] == 0 || IsDotName(szLast) || HasWildcards(szFolder) || StrEndsWith(szFolder, ":", false);
  // "//usr" is "/usr" to the system.
  const char* szRooted = szFolder;
  while (szRooted[0] == '/' && szRooted[1] == '/') ++szRooted;
  // Compares whole paths: "/usr" and "//usr" are refused, but "/usr/local/x" is not.
  for (const char* sz : s_aszRefused) bRefused = bRefused || std::strcmp(szRooted, sz) == 0;
  if (bRefused) return OS_STS_FILE_ACCESSDENIED;
  osp::FsStat fsstat;
  if (osp::FsLstat(szFolder, &fsstat) != 0) {
    osp::SetLastError(0);
    return OS_STS_SUCCESS;
  }
  // A plain file is turned away here, as it has no tree to walk.
  if (!fsstat.bFolder) return OS_STS_FILE_ACCESSDENIED;

  OsFileInfo* aosfileinfo = static_cast<OsFileInfo*>(
      OsMemAlloc(sizeof(OsFileInfo) * kDeleteTreeLevels, __FILE__, __LINE__, OS_LOG_MEM, true, "OsFileDeleteTree"));
  if (aosfileinfo == nullptr) return OS_STS_LOWMEMORY;
  // The memory is raw, and the constructor sets hFind to null. That makes it valid to close all
  // records at the end, also those of levels that were not used.
  for (int i = 0; i < kDeleteTreeLevels; ++i) new (&aosfileinfo[i]) OsFileInfo();
  // Depth first, one record per level; a deeper tree than the records is
  // refused rather than walked blind.
  char szPattern[kFilePath];
  EOSSTS eosstsWalk = OS_STS_SUCCESS;
  int iLevel = 0;
  EOSSTS eossts = OS_STS_FAIL;
  if (SStrPrintf(szPattern, sizeof(szPattern), "%s/*", szFolder) >= 0) {
    eossts = FindFirst(szPattern, &aosfileinfo[0], true);
  }
  if (eossts != OS_STS_SUCCESS) eosstsWalk = eossts;
  // eossts tells what the last search step on the current level gave. SUCCESS means the record
  // holds an entry still to be looked at, and NOTFOUND means the level is finished.
  while (eosstsWalk == OS_STS_SUCCESS) {
    OsFileInfo& osfileinfo = aosfileinfo[iLevel];
    if (eossts == OS_STS_SUCCESS) {
      if (osfileinfo.u32Type == OS_FILEINFO_FOLDER && !IsDotName(osfileinfo.szName)) {
        // With 32 records the last level is 31. A folder found there would need record 32, so the
        // walk ends with ACCESSDENIED.
        if (iLevel + 1 >= kDeleteTreeLevels ||
            SStrPrintf(szPattern, sizeof(szPattern), "%s/*", osfileinfo.szFullPath) < 0 ||
            FindFirst(szPattern, &aosfileinfo[iLevel + 1], true) != OS_STS_SUCCESS) {
          eosstsWalk = OS_STS_FILE_ACCESSDENIED;
          break;
        }
        ++iLevel;
        // eossts is still SUCCESS and now stands for the first entry of the level below, which
        // FindFirst has just delivered.
        continue;
      }
      eossts = OsFileFindNext(&osfileinfo);
      continue;
    }
    if (eossts != OS_STS_FILE_NOTFOUND) {
      eosstsWalk = OS_STS_FILE_ACCESSDENIED;
      break;
    }
    // This level's listing has ended: back up one.
    if (iLevel == 0) break;
    --iLevel;
    // The parent's record still holds the folder just finished, so it must move on or the walk
    // would enter that folder again.
    eossts = OsFileFindNext(&aosfileinfo[iLevel]);
  }
  // A walk that broke off can have a search open on several levels. They are closed before the
  // memory that holds their hFind is freed.
  for (int i = 0; i < kDeleteTreeLevels; ++i) CloseSearch(&aosfileinfo[i]);
  OsMemFree(aosfileinfo, __FILE__, __LINE__, OS_LOG_MEM, true);
  if (eosstsWalk != OS_STS_SUCCESS) return eosstsWalk;
  if (a_bCheckOnly) return OS_STS_SUCCESS;
  return OsFileDelete(szFolder, OS_FILEINFO_FOLDER, true, false, false);
}

// ---- Attributes, times, security, folders -----------------------------------

EOSSTS SetFileAccess(const char* a_szFilename, uint32_t a_u32Access, bool a_bRecursive, int32_t a_i32Depth) {
  // Sets one entry to read-only or read-write and, when recursive, what lies below it first.
  // Callers start with depth 0, and each inner call adds one.
  if (a_szFilename == nullptr) {
    OSLOG(OS_LOG_ERROR, "a_szFilename is null...");
    return OS_STS_BADARG;
  }
  char szPath[kFilePath];
  if (OsFilePathCopy(szPath, sizeof(szPath), a_szFilename) != OS_STS_SUCCESS) return OS_STS_FAIL;
  // Leaves nothing of "/", so the root is answered with FILE_NOTFOUND below.
  StripFinalSeparators(szPath);
  OsFileInfo osfileinfo;
  OsFileInfo* posfileinfo = &osfileinfo;
  if (szPath[0] == 0 || HasWildcards(szPath) || FindFirst(szPath, posfileinfo, false) != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "Can't find file to set its access: %s", a_szFilename);
    return OS_STS_FILE_NOTFOUND;
  }
  // Saved now because the search below reuses the same record and overwrites its type.
  const bool bFolder = posfileinfo->u32Type == OS_FILEINFO_FOLDER;
  // Tested after the lookup, so a missing file is reported as such even when the access value is
  // wrong too.
  if (a_u32Access != kAccessRead && a_u32Access != kAccessReadWrite) {
    OSTRACE(OS_LOG_TRACE, "Invalid file access for SetFileAccess: %d", static_cast<int>(a_u32Access));
    return OS_STS_BADARG;
  }
  if (a_bRecursive && bFolder) {
    char szPattern[kFilePath];
    if (SStrPrintf(szPattern, sizeof(szPattern), "%s/*", szPath) >= 0) {
      for (EOSSTS eossts = FindFirst(szPattern, posfileinfo, true); eossts == OS_STS_SUCCESS;
           eossts = OsFileFindNext(posfileinfo)) {
        if (IsDotName(posfileinfo->szName)) continue;
        // The status is dropped, so the caller learns only how the top entry went.
        SetFileAccess(posfileinfo->szFullPath, a_u32Access, true, a_i32Depth + 1);
      }
      OsFileFindClose(posfileinfo);
    }
  }
  // Read-only is never set on a folder itself, only on what it contains.
  if (bFolder && a_u32Access == kAccessRead) return OS_STS_SUCCESS;
  // Below the top only the entries themselves: a link inside is left alone.
  const int iErr = osp::FsSetWritable(szPath, a_u32Access == kAccessReadWrite, a_i32Depth == 0);
  osp::SetLastError(0);
  return iErr == 0 ? OS_STS_SUCCESS : OS_STS_FAIL;
}

EOSSTS OsFileSetFileTimes(const char* a_szFilename, const OsTimeRecord* a_ptimerecordAccessed,
                          const OsTimeRecord* a_ptimerecordModified) {
  OsFileInfo osfileinfo;
  // Also catches a null or empty name, so the path copy below gets a usable text.
  EOSSTS eossts = OsFileGetFileInfo(a_szFilename, &osfileinfo);
  if (eossts != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "OsFileGetFileInfo failed...");
    return eossts;
  }
  int64_t i64AccessNs = 0;
  int64_t i64WriteNs = 0;
  // Both records are converted before the file is touched, so a bad one changes neither time. A
  // null record is passed on as null below.
  if ((a_ptimerecordAccessed != nullptr && !RecordToNs(a_ptimerecordAccessed, &i64AccessNs)) ||
      (a_ptimerecordModified != nullptr && !RecordToNs(a_ptimerecordModified, &i64WriteNs))) {
    OSLOG(OS_LOG_ERROR, "bad time record...<%s>", a_szFilename);
    return OS_STS_BADARG;
  }
  char szPath[kFilePath];
  if (OsFilePathCopy(szPath, sizeof(szPath), a_szFilename) != OS_STS_SUCCESS) return OS_STS_FAIL;
  const int iErr = osp::FsSetTimes(szPath, a_ptimerecordAccessed ? &i64AccessNs : nullptr,
                                   a_ptimerecordModified ? &i64WriteNs : nullptr);
  if (iErr != 0) {
    osp::SetLastError(static_cast<uint32_t>(iErr));
    OSLOG(OS_LOG_ERROR, "Open failed...%d", iErr);
    osp::SetLastError(0);
    return OS_STS_FAIL;
  }
  return OS_STS_SUCCESS;
}

EOSSTS OsFileSetSecurity(const char* a_szPath, int32_t a_i32Kind) {
  return cosfileops::SetFileSecurity(a_szPath, a_i32Kind);
}

// The current folder belongs to the whole process, so relative paths used by other threads change
// their meaning as well.
EOSSTS SetCurrentDir(const char* a_szDirectory) {
  if (a_szDirectory == nullptr || a_szDirectory[0] == 0) {
    OSLOG(OS_LOG_ERROR, "a_szDirectory is NULL or empty...");
    return OS_STS_BADARG;
  }
  OSTRACE(OS_LOG_TRACE, "SetCurrentDir: <%s>", a_szDirectory);
  char szPath[kFilePath];
  if (OsFilePathCopy(szPath, sizeof(szPath), a_szDirectory) != OS_STS_SUCCESS) return OS_STS_FAIL;
  const int iErr = osp::FsChdir(szPath);
  osp::SetLastError(0);
  return iErr == 0 ? OS_STS_SUCCESS : OS_STS_FAIL;
}

EOSSTS OsFileGetCurrentDirectory(char* a_szOut, size_t a_sizeOut) {
  if (a_szOut == nullptr) return OS_STS_BADARG;
  char szPath[kFilePath];
  if (osp::FsGetCwd(szPath, sizeof(szPath)) != 0) {
    osp::SetLastError(0);
    return OS_STS_FAIL;
  }
  // A buffer that is too small is answered with OS_STS_LOWMEMORY and stays unchanged.
  if (std::strlen(szPath) >= a_sizeOut) return OS_STS_LOWMEMORY;
  std::strcpy(a_szOut, szPath);
  return OS_STS_SUCCESS;
}

EOSSTS OsFileGetTempPath(char* a_szOut, size_t a_sizeOut) {
  if (a_szOut == nullptr || a_sizeOut == 0) return OS_STS_BADARG;
  char szPath[kFilePath];
  cosfileops::SystemTempPath(szPath, sizeof(szPath));
  // The result ends in exactly one separator: "/tmp" and "/tmp/" both give "/tmp/", so a name can
  // be appended directly.
  if (szPath[0] == 0 || SStrCat(szPath, sizeof(szPath), "/") != 0 ||
      OsFilePathCopy(a_szOut, a_sizeOut, szPath) != OS_STS_SUCCESS) {
    a_szOut[0] = 0;
    return OS_STS_FAIL;
  }
  return OS_STS_SUCCESS;
}

EOSSTS OsFileGetTempDirectory(char* a_szTempDir, size_t a_sizeTempDir) {
  if (a_szTempDir == nullptr) {
    OSLOG(OS_LOG_ERROR, "a_szTempDir is null...");
    return OS_STS_BADARG;
  }
  char szPath[kFilePath];
  cosfileops::TmpDirectory(szPath, sizeof(szPath));
  if (OsFilePathCopy(a_szTempDir, a_sizeTempDir, szPath) != OS_STS_SUCCESS) return OS_STS_FAIL;
  OsSyncSpinLock(&s_u32TempLock);
  // The attempt is made once per process and its status is not returned. If the folder is removed
  // later, this function does not make it again.
  if (!s_bTempCreated && a_szTempDir[0] != 0) {
    s_bTempCreated = true;
    OsFileCreateDirectory(a_szTempDir, nullptr);
  }
  OsSyncSpinUnlock(&s_u32TempLock);
  return OS_STS_SUCCESS;
}

EOSSTS OsFileGetTempName(const char* a_szTempDir, char* a_szTempName, const char* a_szTempPrefix,
                         size_t a_sizeTempName) {
  if (a_szTempDir == nullptr) {
    OSLOG(OS_LOG_ERROR, "a_szTempDir is NULL...%d", static_cast<int>(a_sizeTempName));
    return OS_STS_BADARG;
  }
  if (a_szTempName == nullptr) {
    OSLOG(OS_LOG_ERROR, "a_szTempName is NULL...");
    return OS_STS_BADARG;
  }
  if (a_szTempPrefix == nullptr) {
    OSLOG(OS_LOG_ERROR, "a_szTempPrefix is NULL...");
    return OS_STS_BADARG;
  }
  char szTemplate[kFilePath];
  if (SStrPrintf(szTemplate, sizeof(szTemplate), "%s/%sXXXXXX", a_szTempDir, a_szTempPrefix) < 0) {
    if (a_sizeTempName > 0) a_szTempName[0] = 0;
    return OS_STS_FAIL;
  }
  // A temporary folder of "/" would otherwise give "//abXXXXXX" and read as a network path.
  NormalizeJoined(szTemplate, HasNetworkPair(a_szTempDir));
  // Checked before the file is made, so a short buffer leaves no stray file behind. "/tmp" and
  // "ab" give "/tmp/abXXXXXX", 13 characters, and need 14 bytes. Filling in the X places does not
  // change the length.
  if (std::strlen(szTemplate) >= a_sizeTempName) {
    OSLOG(OS_LOG_ERROR, "buffer overflow...%u <%s>", static_cast<unsigned>(a_sizeTempName), szTemplate);
    if (a_sizeTempName > 0) a_szTempName[0] = 0;
    return OS_STS_FAIL;
  }
  const int iErr = osp::FsMakeTemp(szTemplate);
  if (iErr != 0) {
    osp::SetLastError(static_cast<uint32_t>(iErr));
    OSLOG(OS_LOG_ERROR, "mkstemp failed...%d <%s>", iErr, szTemplate);
    osp::SetLastError(0);
    a_szTempName[0] = 0;
    return OS_STS_FAIL;
  }
  std::strcpy(a_szTempName, szTemplate);
  return OS_STS_SUCCESS;
}

// Builds a path in the log folder with the local time in front of the name: at 09:05:07 "app.log"
// becomes "090507app.log".
EOSSTS OsFileGetTimedLogName(const char* a_szName, char* a_szOut, size_t a_sizeOut) {
  if (a_szName == nullptr || a_szOut == nullptr || a_sizeOut == 0) {
    OSLOG(OS_LOG_ERROR, "null argument...%p %p %u", static_cast<const void*>(a_szName), static_cast<void*>(a_szOut),
          static_cast<unsigned>(a_sizeOut));
    return OS_STS_BADARG;
  }
  char szPath[kFilePath];
  cosfileops::LogDirectory(szPath, sizeof(szPath));
  OsFilePathNormalize(szPath, '/');
  // Asked before the name is added, for the same reason as in PathAppend.
  const bool bNetwork = HasNetworkPair(szPath);
  // Stays empty if the local time is not available, and the name is then used without a time.
  char szTime[16] = "";
  OsTimeRecord ostimerecord;
  if (OsTimeGetLocal(&ostimerecord, 0, nullptr) == OS_STS_SUCCESS) {
    SStrPrintf(szTime, sizeof(szTime), "%02d%02d%02d", ostimerecord.u16Hour, ostimerecord.u16Minute,
               ostimerecord.u16Second);
  }
  if (SStrCatf(szPath, sizeof(szPath), "/%s%s", szTime, a_szName) < 0) {
    a_szOut[0] = 0;
    return OS_STS_FAIL;
  }
  NormalizeJoined(szPath, bNetwork);
  if (OsFilePathCopy(a_szOut, a_sizeOut, szPath) != OS_STS_SUCCESS) {
    a_szOut[0] = 0;
    return OS_STS_FAIL;
  }
  return OS_STS_SUCCESS;
}

// There is nothing to switch, so turning redirection off and reverting it both succeed.
EOSSTS OsFileWow64Redirection(bool a_bRevert) {
  OSTRACE(OS_LOG_TRACE, "OsFileWow64Redirection: no file-system redirection here...%d", a_bRevert ? 1 : 0);
  osp::SetLastError(0);
  return OS_STS_SUCCESS;
}
