// The file object. The path and file-system functions are in os_cosfileops.h.
//
// One COsFile holds at most one open file. Byte-range locks are the system's:
// they exclude other objects and other processes, not other threads using the
// same object; the regions an object holds are kept in a table of 64 slots.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "os_cosfileops.h"
#include "os_cosstring.h"
#include "os_costestaccess.h"
#include "os_costime.h"

// The package records the file object's package methods take (see
// os_cosfilepackage.h, which the packages group defines them with).
struct OsFilePackageProgress;
struct OsFilePackageRequest;
typedef EOSSTS (*OsFilePackageCallback)(OsFilePackageProgress* a_posfilepackageprogress);

enum EOSFILEOPEN : int32_t {
  OS_FILEOPEN_CREATE = 1,        // create, emptying an existing file
  OS_FILEOPEN_OPEN = 2,          // open an existing file
  OS_FILEOPEN_OPENORCREATE = 3,  // open, creating a missing file
  OS_FILEOPEN_TEMPORARY = 4,     // create; deleted when closed
  OS_FILEOPEN_FOLDER = 5,        // open an existing file or folder
};

enum EOSFILEACCESS : int32_t {
  OS_FILEACCESS_READ = 1,
  OS_FILEACCESS_WRITE = 2,
  OS_FILEACCESS_READWRITE = 3,
  OS_FILEACCESS_NONE = 4,
};

enum EOSFILESHARE : int32_t {
  OS_FILESHARE_NONE = 1,  // exclusive
  OS_FILESHARE_READ = 2,
  OS_FILESHARE_WRITE = 3,
  OS_FILESHARE_READWRITE = 4,
};

enum EOSFILEPOINTER : int32_t {
  OS_FILEPOINTER_BEGIN = 1,
  OS_FILEPOINTER_CURRENT = 2,
  OS_FILEPOINTER_END = 3,
};

// How SharedLibraryGetProc reads a procedure name.
enum EOSFILEPROC : int32_t {
  OS_FILEPROC_NAME = 1,         // a plain export name
  OS_FILEPROC_XMLCALLBACK = 2,  // "[scope::]Class_Word": static EOSSTS Class::Class_Word(OsXmlCallback*)
  OS_FILEPROC_SIMCALLBACK = 3,  // the same with SimCallback*, then a free function of that name
};

// The module handle of SharedLibraryGetProc that means this object's library.
inline void* const OS_FILE_THISLIBRARY = reinterpret_cast<void*>(static_cast<intptr_t>(-1));

// The slots of the byte-range lock table.
constexpr int OS_FILE_LOCKSLOTS = 64;
// The formatted-write buffer's size until SetBufferSize changes it.
constexpr uint32_t OS_FILE_PRINTFSIZE = 65536;

class COsFileImpl;
class COsFile;
class COsThread;

// A change monitor's client function; the argument is the object that runs
// the monitor (MonitorGetStatus tells its user value). OS_STS_CANCEL from a
// change call stops the monitor; every other answer is ignored.
typedef EOSSTS (*OsFileMonitorCallback)(COsFile* a_posfileOwner);

// OsFileMonitorItem::u32State.
constexpr uint32_t OS_FILEMONITOR_ADDED = 1;
constexpr uint32_t OS_FILEMONITOR_REMOVED = 2;
constexpr uint32_t OS_FILEMONITOR_CHANGED = 3;
constexpr uint32_t OS_FILEMONITOR_PRESENT = 4;

// One watched file of a folder monitor.
struct OsFileMonitorItem {
  OsFileMonitorItem* posfilemonitoritemNext;
  char szFullPath[OS_FILE_PATH_SIZE];
  uint32_t u32State;
  uint16_t u16Checksum;  // OsMemChecksum of the content
  uint8_t u8Seen;
  // SHA-256 of the content: a change is judged by it, since the 16-bit sum
  // misses reordered words.
  uint8_t au8Digest[32];
};

class COsFile {
 public:
  COsFile();
  ~COsFile();
  COsFile(const COsFile&) = delete;
  COsFile& operator=(const COsFile&) = delete;

  // OS_STS_SUCCESS, OS_STS_BADARG bad argument, OS_STS_FILE_NOTFOUND not
  // found, OS_STS_FILE_ACCESSDENIED access denied, OS_STS_FILE_CREATEFAILED
  // cannot create, OS_STS_FILE_INUSE in use (a share mode refused it),
  // OS_STS_FAIL otherwise. The name is kept even when the open fails. A file
  // still open is closed first.
  EOSSTS Open(const char* a_szFilename, EOSFILEOPEN a_eosfileopen, EOSFILEACCESS a_eosfileaccess,
              EOSFILESHARE a_eosfileshare);
  // Open for a file in a folder others may write to: a symbolic link under
  // the name is refused (OS_STS_FAIL), never followed, and a file this call
  // creates gets the mode exactly, whatever the umask.
  EOSSTS OpenNoFollow(const char* a_szFilename, EOSFILEOPEN a_eosfileopen, EOSFILEACCESS a_eosfileaccess,
                      EOSFILESHARE a_eosfileshare, uint32_t a_u32CreateMode);
  // Open with OS_FILEOPEN_OPENORCREATE for a file that processes of several
  // users share (lock files): a link at the name is replaced, never
  // followed, and a file made here appears whole with its folder's group and
  // mode 0660, whatever the umask.
  EOSSTS OpenShared(const char* a_szFilename, EOSFILEACCESS a_eosfileaccess, EOSFILESHARE a_eosfileshare);
  // Closes the file, frees the formatted-write buffer and forgets the locked
  // regions (closing released them).
  EOSSTS Close();
  bool IsOpen();

  // From the current position; a read at the end answers 0 bytes. A write
  // that does not write everything answers OS_STS_FAIL.
  EOSSTS Read(void* a_pBuffer, uint32_t a_u32Bytes, uint32_t* a_pu32BytesRead);
  EOSSTS Write(const void* a_pBuffer, uint32_t a_u32Bytes, uint32_t* a_pu32BytesWritten);
  EOSSTS Flush();
  // Ends the file at the current position, shortening or extending it.
  EOSSTS SetEndOfFile();
  // 2 from the current position, 3 from the end, anything else from the
  // beginning.
  EOSSTS SetFilePointer(EOSFILEPOINTER a_eosfilepointer, int32_t a_i32Distance);
  // 1, 2 or 3; any other origin does not move and answers OS_STS_SUCCESS.
  EOSSTS SetFilePointer64(EOSFILEPOINTER a_eosfilepointer, int64_t a_i64Distance);
  EOSSTS GetFilePointer(uint32_t* a_pu32Position);
  EOSSTS GetFilePointer64(uint64_t* a_pu64Position);
  // The low 32 bits of the size.
  EOSSTS Size(size_t* a_psizetBytes);
  EOSSTS Size64(uint64_t* a_pu64Bytes);
  // Last access and last write, in UTC; either pointer may be NULL.
  EOSSTS GetFileTimes(OsTimeRecord* a_ptimerecordAccessed, OsTimeRecord* a_ptimerecordModified);
  // The same as 100 ns units since 1601-01-01 UTC.
  EOSSTS GetFileTimes(uint64_t* a_pu64Accessed, uint64_t* a_pu64Modified);
  // Records taken as UTC; a NULL record keeps that time.
  EOSSTS SetFileTimes(const OsTimeRecord* a_ptimerecordAccessed, const OsTimeRecord* a_ptimerecordModified);
  EOSSTS GetName(char* a_szName, size_t a_sizeName);

  // Answers the previous size (-1 without implementation); the next
  // formatted write allocates the new size.
  int64_t SetBufferSize(uint32_t a_u32Size);
  // Characters written, or -1 (also when the text does not fit the buffer).
  int Printf(const char* a_szFormat, ...) OS_PRINTF_FORMAT(2, 3);
  int VPrintf(const char* a_szFormat, va_list a_valist) OS_PRINTF_FORMAT(2, 0);

  // OS_STS_SUCCESS locked (or already held by this object), OS_STS_BUSY still
  // held by someone else once the time-out has run out (tries 100 ms apart),
  // OS_STS_FAIL otherwise. With the test flag the region is released again at
  // once.
  EOSSTS Lock(uint32_t a_u32Offset, uint32_t a_u32Length, int32_t a_i32TimeoutMs, const char* a_szName, bool a_bLogBusy,
              bool a_bTest);
  // OS_STS_SUCCESS when the region is free or held by this object (which
  // keeps holding it); OS_STS_BUSY when someone else holds it.
  EOSSTS TestLock(uint32_t a_u32Offset, uint32_t a_u32Length);
  // Releases a region held by this object; any other region answers
  // OS_STS_SUCCESS.
  EOSSTS Unlock(uint32_t a_u32Offset, uint32_t a_u32Length);

  // Shared libraries. Code 1 loads the library (the settings for children
  // are published around the load), code 2 takes one already loaded. A name
  // without extension gets ".so"; a bare name is looked for beside the
  // program first. The alternate (NULL, or "+" and a suffix) names a second
  // try with the suffix appended. Flags: bit 0 and bit 1 ask for the
  // library's own folder in its dependencies' search; the loader here
  // always uses the library's own run path for that. OS_STS_SUCCESS,
  // OS_STS_FAIL failed, OS_STS_BADARG bad argument. A library still held is
  // freed first.
  EOSSTS SharedLibraryLoad(const char* a_szLibrary, EOSFILEOPEN a_eosfileopen, const char* a_szAlternate,
                           uint32_t a_u32Flags);
  // An address in the module (OS_FILE_THISLIBRARY: this object's library;
  // NULL: every module loaded with global scope), or NULL.
  void* SharedLibraryGetProc(const char* a_szProcedure, void* a_hModule, EOSFILEPROC a_eosfileproc);
  // Frees a library this object loaded; forgets one it only took.
  void SharedLibraryFree();
  bool SharedLibraryIsLoaded();

  // Console output: the text goes to standard error; its colour codes (ESC
  // followed by "[30m".."[37m", "[41m".."[46m", "[1m", "[0m") reach a
  // terminal as such and are dropped on a pipe or a file. OS_STS_SUCCESS.
  EOSSTS ConsolePrint(const char* a_szText);
  // Shows the prompt (coloured by the code, which may be empty) and reads one
  // line of standard input into the answer (without its line end).
  void ConsolePrompt(const char* a_szColour, const char* a_szPrompt, char* a_szAnswer, size_t a_sizeAnswer);
  // Typed-ahead input has no counterpart here: only a trace line.
  void ConsolePushKeys(const char* a_szText);
  // OS_STS_BADARG a NULL name; OS_STS_FAIL otherwise: there is no sound
  // library here.
  EOSSTS PlaySound(const char* a_szSoundName);

  // Change monitors: one file, or the matching files of one folder. The
  // callback is called once on the caller's thread while starting (the
  // initial-call flag set), then on the monitor's own threads for each change
  // after a short delay that gathers bursts. OS_STS_SUCCESS started (or
  // already watching the same name), OS_STS_FILE_NOTFOUND missing,
  // OS_STS_FAIL busy with another name or failed.
  EOSSTS MonitorFile(const char* a_szNamePart, const char* a_szFile, OsFileMonitorCallback a_pfncallback,
                     void* a_pvUser);
  // Patterns separated by ";" (NULL or empty: "*"), matched against the
  // lower-case file names; a file counts as changed when its content does.
  EOSSTS MonitorFolder(const char* a_szNamePart, const char* a_szFolder, const char* a_szPatterns,
                       OsFileMonitorCallback a_pfncallback, void* a_pvUser);
  // Copies each field whose pointer is given; the monitor's name part only
  // with a buffer and a size. Status OS_STS_FILE_NOTFOUND tells that the
  // watched file is gone or the watch failed.
  EOSSTS MonitorGetStatus(uint8_t* a_pu8InitialCall, char* a_szName, size_t a_sizeName, EOSSTS* a_peosstsStatus,
                          OsFileMonitorCallback* a_ppfncallback, void** a_ppvUser);
  // Stops both threads and frees the monitor; safe when none runs and from
  // within the callback.
  void MonitorStop();
  // Runs the monitor loop on the calling thread, the thread object standing
  // for the monitor thread.
  void Monitor(COsThread* a_posthread);
  // Scans the watched folder: true when a file was added, removed or changed.
  // With a list pointer the caller gets a chain of copies of the records
  // (free it with MonitorFreeChanges).
  bool MonitorGetChanges(OsFileMonitorItem** a_pposfilemonitoritemList);
  // Frees the caller's chain and drops the records of removed files.
  void MonitorFreeChanges(OsFileMonitorItem** a_pposfilemonitoritemList);

  // Packages. Package writes the package from a folder, a single file or a
  // pattern ("*" or "?"): a new one, or, in modes OS_FILEPACKAGE_MODE_*,
  // appended to an existing one after checking it. Symbolic links are left
  // out. OS_STS_SUCCESS or the failing step's status.
  EOSSTS Package(const char* a_szPackage, const char* a_szSource, bool a_bIncludeImages, uint32_t a_u32Mode,
                 bool a_bRecurse, uint32_t a_u32Method, uint32_t a_u32Reserved, const char* a_szRoot);
  // Restores a package (or hands a zip log package, name ending in
  // ".zvlog.zip", to the zip reader) into the destination. Entries whose
  // names would lead outside it are refused. Without keep-existing the
  // package's first folder is emptied first. With the dump flag every header
  // is described in "ospackagedump.txt" in the log folder.
  EOSSTS Unpackage(const char* a_szDestination, const char* a_szPackage, bool a_bKeepExisting,
                   OsFilePackageCallback a_pfncallback, OsFilePackageProgress* a_posfilepackageprogress, bool a_bDump);
  // Package data (see os_cosfilepackage.h). Init: OS_STS_BADARG for a record
  // whose size is not OS_FILEPACKAGEREQUEST_SIZE, OS_STS_LOWMEMORY.
  EOSSTS PackageDataInit(OsFilePackageRequest* a_posfilepackagerequest, bool a_bIncludeImages,
                         OsFilePackageCallback a_pfncallback, uint32_t a_u32User);
  // Adds a folder tree, a file or a pattern ("*"), under the root name when
  // one is given.
  EOSSTS PackageDataAddDirectory(OsFilePackageRequest* a_posfilepackagerequest, const char* a_szSource,
                                 const char* a_szRoot, bool a_bRecurse, bool a_bDeleteSources);
  // OS_STS_FILE_ALREADYEXISTS when the target exists and overwrite is off.
  EOSSTS PackageDataBuild(OsFilePackageRequest* a_posfilepackagerequest, const char* a_szTarget, bool a_bOverwrite);
  void PackageDataFree(OsFilePackageRequest* a_posfilepackagerequest);

 private:
  friend class COsFileImpl;
  friend struct OsTestAccess;

  COsFileImpl* GetImpl() const { return m_posfileimpl; }

  COsFileImpl* m_posfileimpl;
};

// Whether "<name>.so" exists; the name is given without extension.
bool OsFileSharedLibraryExists(const char* a_szFilename);
