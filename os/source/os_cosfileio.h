// Whole-file read and write. Readers and writers of one file, also in other
// processes, exclude each other with a one-byte lock at offset 0 when both
// give a lock time-out: a reader then never sees a half-written file.
#pragma once

#include <cstdint>

#include "os_cossts.h"

class COsThread;

// With a buffer size, a_pvOut is the caller's buffer, cleared first; a file
// larger than it answers OS_STS_FAIL and leaves it cleared. With size 0,
// a_pvOut is a char** that receives a zero-filled block of the file size plus
// one (free it with OsMemFree flags 256). A lock time-out below 0 takes no
// lock. OS_STS_SUCCESS, OS_STS_FILE_NOTFOUND missing file, OS_STS_BUSY the
// lock stayed held, OS_STS_FAIL otherwise.
EOSSTS OsFileReadFile(const char* a_szFilename, void* a_pvOut, bool a_bQuiet, uint32_t a_u32BufferSize,
                      uint32_t* a_pu32BytesRead, int32_t a_i32LockTimeoutMs);
// OsFileReadFile for a file of a folder others may write to: the name is
// opened once without following a link and without waiting on a pipe or
// device, anything but a regular file fails as an unreadable file does, and
// what is read comes from that open file. Same arguments and answers.
EOSSTS OsFileReadNoFollow(const char* a_szFilename, void* a_pvOut, bool a_bQuiet, uint32_t a_u32BufferSize,
                          uint32_t* a_pu32BytesRead, int32_t a_i32LockTimeoutMs);
// Replaces the content (or appends to it) under the lock; a size of 0 writes
// the data's strlen. OS_STS_SUCCESS, OS_STS_BUSY the lock stayed held,
// OS_STS_FAIL otherwise.
EOSSTS OsFileWriteFile(const char* a_szFilename, const void* a_pvData, bool a_bQuiet, bool a_bFlush,
                       int32_t a_i32LockTimeoutMs, uint32_t a_u32Size, bool a_bAppend);
// The mode of the records and lists the scanner service writes for its
// clients: readable by them, writable by the service alone.
constexpr uint32_t kFileModeRecord = 0644;
// The mode of a file of the service's shared folders that the drivers write
// too (a family's filter and pairing files, the start lock): their group
// keeps write access.
constexpr uint32_t kFileModeShared = 0664;
// Writes the whole content as one step, for a file in a folder others may
// write to: the data goes to a new file of a unique name beside it (never
// through a link, with exactly the mode given whatever the umask), flushed,
// then renamed over the name. A link planted under the name is replaced,
// never written through; readers see the old content or the new one. No
// lock is taken: the name's new file is not the one a reader may lock. A
// size of 0 writes the data's strlen. OS_STS_SUCCESS, else OS_STS_FAIL with
// the new file removed and the old content kept.
EOSSTS OsFileReplaceFile(const char* a_szFilename, const void* a_pvData, bool a_bQuiet, uint32_t a_u32Size,
                         uint32_t a_u32Mode);
// Reads the file (as OsFileReadNoFollow: the service's shared folders) every
// poll interval until its size meets the condition
// ("<=", "<", "=", "!=", ">", ">=" against the value, or "empty-or-notfound",
// which also holds for a missing file). OS_STS_SUCCESS with the content and
// size, OS_STS_FILE_NOTFOUND once the total time has passed, OS_STS_CANCEL
// when the thread is asked to stop, OS_STS_BADARG on bad arguments.
EOSSTS OsFileWaitForFile(const char* a_szFilename, int32_t a_i32TotalMs, int32_t a_i32PollMs, char** a_pszContent,
                         uint32_t* a_pu32Size, const char* a_szCondition, uint32_t a_u32Value, COsThread* a_posthread);
// The content stored as a zip archive of one entry: the archive's bytes are
// written to the file with OsFileWriteFile (quiet, flush and lock as given).
// The work is done in a private temporary folder of the log folder, removed
// on every path. OS_STS_SUCCESS, or the failing step's status.
EOSSTS OsFileWriteFileZipped(const char* a_szFilename, const void* a_pvData, bool a_bQuiet, bool a_bFlush,
                             int32_t a_i32LockTimeoutMs, uint32_t a_u32Size);
// The first entry of the zip archive in the file, read like OsFileReadFile
// (a caller's buffer of the given size, or an allocated block with size 0).
EOSSTS OsFileReadFileZipped(const char* a_szFilename, void* a_pvOut, bool a_bQuiet, uint32_t a_u32BufferSize,
                            uint32_t* a_pu32BytesRead, int32_t a_i32LockTimeoutMs);
