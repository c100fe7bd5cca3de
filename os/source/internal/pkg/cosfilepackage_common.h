// What the package writer, the reader and the log-package writer share: the
// names inside packages, the file rules, busy-file handling and the private
// work folder.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os_cosfile.h"
#include "os_cosfilepackage.h"

namespace cosfilepackage {

constexpr char kProxyFormat[] = "Unable to package file: eossts=0x%x\r\n";
constexpr char kCopyName[] = "copy.tmp";
constexpr char kProxyName[] = "package.proxy";

// Appends a component to a path inside a package with one '\' (the name
// alone when the path is empty). OS_STS_FAIL when it does not fit.
EOSSTS PackageJoin(char* a_szPath, size_t a_sizePath, const char* a_szName);
// Makes the separators '\' and cuts at the last one (empties a path without).
void PackageCutLast(char* a_szPath);
// The entry is a symbolic link (packages never follow one).
bool IsLink(const char* a_szPath);
// A file the packages always leave out: thumbs.db, ".nolog" and ".socket"
// names, anything under "vexil/tmp".
bool IsLeftOut(const OsFileInfo* a_posfileinfo);
// An image by its lower-case name (".jpg", ".tif", ".bmp", ".pdf", ".png").
bool IsImage(const OsFileInfo* a_posfileinfo);
// A busy file whose name says it is held on purpose: copied at once.
bool IsHeldOnPurpose(const char* a_szPath);

// The private work folder: made with mkdtemp in the system's temporary
// folder on first use (a_szFolder empty until then); a_szOut names a_szName
// in it.
EOSSTS TempPath(char* a_szFolder, size_t a_sizeFolder, const char* a_szName, char* a_szOut, size_t a_sizeOut);
// Removes the work folder with everything in it and empties the name.
void TempRemove(char* a_szFolder);

// Opens a source for reading in a_posfileRead: twice with 100 ms between
// when it is busy (unless held on purpose), else a copy, else the proxy text
// in the work folder. a_szTemp names the copy or proxy (empty: the source
// itself); a_peosstsFirst gets the status of the last try on the source.
// Fails only when even the proxy cannot be made, leaving nothing behind.
EOSSTS OpenSource(COsFile* a_posfileRead, const char* a_szSource, char* a_szFolder, size_t a_sizeFolder, char* a_szTemp,
                  size_t a_sizeTemp);
// The proxy text's length for a status (the sizing pass counts it).
uint64_t ProxyLength(EOSSTS a_eosstsOpen);
// Opens with the two tries only; the last status.
EOSSTS OpenWithRetry(COsFile* a_posfileRead, const char* a_szSource);

// Writes a whole record at the current position; OS_STS_FAIL for a short
// write.
EOSSTS WriteAll(COsFile* a_posfile, const void* a_pv, uint32_t a_u32Bytes);
// After a stream: goes back to the entry, stores its length, returns to the
// end.
EOSSTS PatchSize(COsFile* a_posfile, uint64_t a_u64Entry, uint64_t a_u64Size);
// A bounded copy into the entry's name; OS_STS_FAIL when it does not fit.
EOSSTS SetEntryName(OsFilePackageChunk* a_poschunk, const char* a_szName);

// The configuration's log folder, empty without a configuration.
void LogFolder(char* a_szOut, size_t a_sizeOut);

}  // namespace cosfilepackage
