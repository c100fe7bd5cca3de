// Paths and file-system functions. Paths are UTF-8 texts of at most 511
// bytes; "/" and "\" are both accepted and normalised to "/".
#pragma once

#include <cstddef>
#include <cstdint>

#include "os_cossts.h"
#include "os_costime.h"

constexpr size_t OS_FILE_PATH_SIZE = 512;

// OsFileInfo::u32Type.
constexpr uint32_t OS_FILEINFO_FOLDER = 1;
constexpr uint32_t OS_FILEINFO_FILE = 2;    // also a symbolic link, whatever it points to
constexpr uint32_t OS_FILEINFO_SYSTEM = 3;  // a device, pipe or socket

// The find and file-information record. Entries are described as they are:
// a symbolic link is a file (type 2) and is never looked through.
struct OsFileInfo {
  char szName[OS_FILE_PATH_SIZE];
  char szNameLower[OS_FILE_PATH_SIZE];
  // Absolute; for "." and ".." the folder's path followed by "/." or "/..".
  char szFullPath[OS_FILE_PATH_SIZE];
  uint64_t u64Size;  // 0 for a folder
  uint32_t u32Type;
  uint32_t u32Access;  // 1 read-only (no write bit for the owner), 3 read/write
  uint8_t u8Reserved;
  OsTimeRecord timeLastAccess;  // UTC
  OsTimeRecord timeLastWrite;   // UTC
  void* hFind;                  // the open search, NULL when none

  OsFileInfo();
};
void OsFileInfoInit(OsFileInfo* a_posfileinfo);

// Appends one separator and the part, then normalises. A part that begins
// with a drive letter and a colon loses those two characters.
EOSSTS PathAppend(char* a_szPath, size_t a_sizePath, const char* a_szPart);
// Replaces every run of "/" and "\" by one separator, in place; a path that
// begins with two backslashes (a network path) keeps both, as two of the
// separator, so that normalising it again keeps them too. Answers the length
// before.
size_t OsFilePathNormalize(char* a_szPath, char a_chSeparator);
// Bounded copy, normalised to "/".
EOSSTS OsFilePathCopy(char* a_szOut, size_t a_sizeOut, const char* a_szPath);
// Normalises in place; the folder length is the position of the last
// separator and the name starts after it (0 and the whole path without one).
void OsFilePathSplit(char* a_szPath, uint32_t* a_pu32FolderLength, char** a_pszName);
// Normalises and removes one final separator (the root "/" stays). Answers
// the length before.
size_t OsFilePathStripTrailingSeparator(char* a_szPath);
// Appends the shared-library extension ".so" unless the path ends with it in
// any letter case; programs have no extension, so the other adds nothing.
// Both normalise.
EOSSTS OsFileAddDllExtension(char* a_szPath, size_t a_sizePath);
EOSSTS OsFileAddExeExtension(char* a_szPath, size_t a_sizePath);
// The absolute, normalised path; an empty name leaves the output untouched.
EOSSTS OsFileGetFullPathName(char* a_szAbsolute, size_t a_sizeAbsolute, const char* a_szName);
// The name with every byte other than an ASCII letter or digit, "-" or "_"
// turned into "_".
EOSSTS GetSafeFileName(char* a_szOut, size_t a_sizeOut, const char* a_szName);

// The path macros "@@@SYSTEMROOT@@@", "@@@PROGRAMFILES@@@",
// "@@@PROGRAMFILESX86@@@" and, with the data-folders flag, "@@@PROGRAMDATA@@@"
// and "@@@APPDATA@@@". Init fills the folders once; callers call it first.
void OsFileMacroInit();
EOSSTS OsFileMacroExpand(char* a_szText, size_t a_sizeText, bool a_bDataFolders);
void OsFileGetSystemRoot(char* a_szOut, size_t a_sizeOut);

// Searches with "*" and "?" in the last component. A folder followed by "/*"
// lists "." and ".." first. OS_STS_FILE_NOTFOUND when nothing matches; the
// search closes itself at its end, else OsFileFindClose closes it.
EOSSTS OsFileFindFirst(const char* a_szFilename, OsFileInfo* a_posfileinfo);
EOSSTS OsFileFindNext(OsFileInfo* a_posfileinfo);
EOSSTS OsFileFindClose(OsFileInfo* a_posfileinfo);
// True when the name exists; a pattern with wildcards is true when anything
// matches.
bool OsFileExists(const char* a_szFilename);
// The entry's record, with no open search.
EOSSTS OsFileGetFileInfo(const char* a_szFilename, OsFileInfo* a_posfileinfo);

// Creates every missing folder of the path; OS_STS_FILE_ALREADYEXISTS when it
// exists. Folders are made 0770, or 2770 when security attributes are given
// (a folder shared by several processes) and the path is not in a home folder.
EOSSTS OsFileCreateDirectory(const char* a_szDirectory, const void* a_pvSecurityAttributes);
// Copies a regular file (never over an existing one) with its permission
// bits; with the keep flag also its access and write times.
EOSSTS OsFileCopy(const char* a_szFilename, const char* a_szNewFilename, bool a_bKeepAttributes);

struct OsFileCopyTreeItem {
  uint32_t u32Size;         // sizeof(OsFileCopyTreeItem)
  OsFileInfo* posfileinfo;  // NULL for a folder
  const char* szSource;     // the entry's full path
  void* pvUser;
};
// OS_STS_SUCCESS copies the file or descends into the folder, OS_STS_CANCEL
// skips it, and for a folder OS_STS_ENDOFLIST copies its whole subtree
// without more calls.
typedef EOSSTS (*OsFileCopyTreeCallback)(OsFileCopyTreeItem* a_posfilecopytreeitem);
// Copies a folder's files (and with the recursive flag its subfolders).
// Symbolic links are copied as links and never followed, in the source or in
// the target, also when a folder is replaced by a link during the copy (that
// folder is refused). Pipes, devices and sockets are not copied.
EOSSTS OsFileCopyTree(const char* a_szSource, const char* a_szTarget, bool a_bRecursive,
                      OsFileCopyTreeCallback a_pfncallback, void* a_pvUser);
// Renames without replacing an existing target.
EOSSTS OsFileMove(const char* a_szFilename, const char* a_szNewFilename);
// Deletes a folder (type 1, with the recursive flag everything in it), a file
// (2) or a device, pipe or socket (3, only with the system flag); a type other
// than the entry's deletes nothing and answers OS_STS_FAIL. With the expand
// flag the name is a pattern and every match is deleted. Links are removed,
// never followed.
EOSSTS OsFileDelete(const char* a_szFilename, uint32_t a_u32Type, bool a_bRecursive, bool a_bExpand, bool a_bSystem);
// Deletes a folder tree after checking it; refuses (OS_STS_FILE_ACCESSDENIED)
// the root, "/opt", "/usr", "/var", patterns and "." or ".." as the last
// component. With the check-only flag nothing is deleted.
EOSSTS OsFileDeleteTree(const char* a_szFolder, bool a_bCheckOnly);

// Access 1 makes files read-only (no write bits), 3 writable for the owner
// (and for the group when it may read). Folders keep their write bits: a
// read-only folder would refuse new files, which the attribute never did.
EOSSTS SetFileAccess(const char* a_szFilename, uint32_t a_u32Access, bool a_bRecursive, int32_t a_i32Depth);
// A NULL time is kept.
EOSSTS OsFileSetFileTimes(const char* a_szFilename, const OsTimeRecord* a_ptimerecordAccessed,
                          const OsTimeRecord* a_ptimerecordModified);
// Kind 3 gives the path the shared form (owner and group; files 0660,
// folders 2770); other kinds change nothing.
EOSSTS OsFileSetSecurity(const char* a_szPath, int32_t a_i32Kind);
EOSSTS SetCurrentDir(const char* a_szDirectory);
EOSSTS OsFileGetCurrentDirectory(char* a_szOut, size_t a_sizeOut);
// The system's temporary folder with a final "/".
EOSSTS OsFileGetTempPath(char* a_szOut, size_t a_sizeOut);
// The library's temporary folder, created on the first call.
EOSSTS OsFileGetTempDirectory(char* a_szTempDir, size_t a_sizeTempDir);
// Creates a new empty file "<folder>/<prefix>XXXXXX" (mode 0600, a name no
// one can guess) and answers its name.
EOSSTS OsFileGetTempName(const char* a_szTempDir, char* a_szTempName, const char* a_szTempPrefix,
                         size_t a_sizeTempName);
// "<log folder>/hhmmss<name>".
EOSSTS OsFileGetTimedLogName(const char* a_szName, char* a_szOut, size_t a_sizeOut);
// There is no file-system redirection here: a trace, and OS_STS_SUCCESS.
EOSSTS OsFileWow64Redirection(bool a_bRevert);
