// The zipped whole-file read and write: the file through a zip archive in a
// private work folder.
#include <cstring>

#include "internal/files/cosfileio_log.h"
#include "internal/files/cosfileops_cfg.h"
#include "internal/pkg/coszip_impl.h"
#include "os_cosfileio.h"
#include "os_cosfileops.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosstring.h"
#include "os_coszip.h"

namespace {

// A private folder in the log folder, removed with everything in it.
class WorkFolder {
 public:
  // An empty m_szFolder is the one sign of failure: Ok() reports it and the destructor then
  // deletes nothing. It is reset here so that no partial path survives a failed creation.
  WorkFolder() {
    char szParent[OS_FILE_PATH_SIZE];
    cosfileops::LogDirectory(szParent, sizeof(szParent));
    if (szParent[0] == 0 || !coszip::MakePrivateFolder(szParent, m_szFolder, sizeof(m_szFolder))) m_szFolder[0] = 0;
  }
  // Runs on every return of the functions below, so their early exits need no cleanup of the files
  // they made.
  ~WorkFolder() {
    if (m_szFolder[0] != 0) OsFileDelete(m_szFolder, OS_FILEINFO_FOLDER, true, false, false);
  }
  // A copy would name the same folder, and the first of the two to go would delete it under the
  // other.
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;
  bool Ok() const { return m_szFolder[0] != 0; }
  // A path inside the folder; false when it does not fit.
  bool Path(const char* a_szName, char* a_szOut, size_t a_sizeOut) const {
    return SStrCpy(a_szOut, a_sizeOut, m_szFolder) == 0 && PathAppend(a_szOut, a_sizeOut, a_szName) == OS_STS_SUCCESS;
  }

 private:
  char m_szFolder[OS_FILE_PATH_SIZE] = {};
};

}  // namespace

// Writes the data to a file in the work folder, zips that file, reads the archive back into memory
// and writes it to the target. The target is not touched until the archive is complete, so an
// earlier failure leaves it as it was.
EOSSTS OsFileWriteFileZipped(const char* a_szFilename, const void* a_pvData, bool a_bQuiet, bool a_bFlush,
                             int32_t a_i32LockTimeoutMs, uint32_t a_u32Size) {
  if (a_szFilename == nullptr || a_pvData == nullptr) {
    OSLOG(OS_LOG_ERROR, "null argument...");
    return OS_STS_FAIL;
  }
  // Size 0 means the data is text that ends in a null byte; binary data must come with its size.
  const uint32_t u32Size = a_u32Size != 0 ? a_u32Size : uint32_t(std::strlen(static_cast<const char*>(a_pvData)));
  WorkFolder workfolder;
  char szData[OS_FILE_PATH_SIZE];
  char szZip[OS_FILE_PATH_SIZE];
  // The entry carries the target's own name.
  const char* szName = std::strrchr(a_szFilename, '/');
  // "/tmp/a.json" gives "a.json", while a path without a slash or ending in one gives "data".
  szName = (szName != nullptr && szName[1] != 0) ? szName + 1 : "data";
  if (!workfolder.Ok() || !workfolder.Path(szName, szData, sizeof(szData)) ||
      !workfolder.Path("data.zip", szZip, sizeof(szZip))) {
    FILELOG(a_bQuiet, "OsFileWriteFile failed...%d", OS_STS_FAIL);
    return OS_STS_FAIL;
  }
  // The inner steps run quietly because failures are logged here under a_bQuiet. The caller's
  // flush and lock timeout matter only for the final write to the target.
  EOSSTS eossts = OsFileWriteFile(szData, a_pvData, true, false, -1, u32Size, false);
  if (u32Size == 0 && eossts == OS_STS_SUCCESS) eossts = OsFileWriteFile(szData, "", true, false, -1, 0, false);
  if (eossts != OS_STS_SUCCESS) {
    FILELOG(a_bQuiet, "OsFileWriteFile failed...%d", eossts);
    return eossts;
  }
  COsZip* poszip = OsMemNew(COsZip);
  if (poszip == nullptr) return OS_STS_FAIL;
  eossts = poszip->Compress(szZip, "", "", szData, true, nullptr, nullptr);
  OsMemDelete(poszip);
  if (eossts != OS_STS_SUCCESS) {
    FILELOG(a_bQuiet, "Compress failed...%d", eossts);
    return eossts;
  }
  char* pchZip = nullptr;
  uint32_t u32Zip = 0;
  // With buffer size 0 the read allocates the buffer itself, and this function has to free it.
  eossts = OsFileReadFile(szZip, &pchZip, true, 0, &u32Zip, -1);
  if (eossts != OS_STS_SUCCESS) {
    FILELOG(a_bQuiet, "OsFileReadFile failed...%d", eossts);
    return eossts;
  }
  eossts = OsFileWriteFile(a_szFilename, pchZip, true, a_bFlush, a_i32LockTimeoutMs, u32Zip, false);
  // No return here, so the archive buffer is freed on failure too.
  if (eossts != OS_STS_SUCCESS) FILELOG(a_bQuiet, "OsFileWriteFile failed...%d", eossts);
  OsMemFree(pchZip, __FILE__, __LINE__, OS_LOG_MEM, true);
  return eossts;
}

// Copies the archive into a work folder, unpacks it there and reads one file from it into the
// caller's buffer. As in a plain read, a_u32BufferSize of 0 means a_pvOut is a char** that
// receives an allocated buffer.
EOSSTS OsFileReadFileZipped(const char* a_szFilename, void* a_pvOut, bool a_bQuiet, uint32_t a_u32BufferSize,
                            uint32_t* a_pu32BytesRead, int32_t a_i32LockTimeoutMs) {
  // Cleared before the argument check, so the caller finds null and a count of 0 after any early
  // failure.
  if (a_pvOut != nullptr && a_u32BufferSize == 0) *static_cast<char**>(a_pvOut) = nullptr;
  if (a_pu32BytesRead != nullptr) *a_pu32BytesRead = 0;
  if (a_szFilename == nullptr || a_pvOut == nullptr) {
    OSLOG(OS_LOG_ERROR, "null argument...");
    return OS_STS_FAIL;
  }
  char* pchZip = nullptr;
  uint32_t u32Zip = 0;
  // The lock timeout applies to the caller's file only. Reading it before the work folder is made
  // means a missing file costs no folder.
  EOSSTS eossts = OsFileReadFile(a_szFilename, &pchZip, a_bQuiet, 0, &u32Zip, a_i32LockTimeoutMs);
  if (eossts != OS_STS_SUCCESS) {
    FILELOG(a_bQuiet, "ReadFile failed...%d", eossts);
    return eossts;
  }
  WorkFolder workfolder;
  char szZip[OS_FILE_PATH_SIZE];
  char szOut[OS_FILE_PATH_SIZE];
  if (!workfolder.Ok() || !workfolder.Path("data.zip", szZip, sizeof(szZip)) ||
      !workfolder.Path("out", szOut, sizeof(szOut))) {
    // The failure is kept in eossts instead of returned, so pchZip is freed once below for both
    // outcomes.
    eossts = OS_STS_FAIL;
  } else {
    eossts = OsFileWriteFile(szZip, pchZip, true, false, -1, u32Zip, false);
  }
  OsMemFree(pchZip, __FILE__, __LINE__, OS_LOG_MEM, true);
  if (eossts != OS_STS_SUCCESS) {
    FILELOG(a_bQuiet, "OsFileWriteFile failed...%d", eossts);
    return eossts;
  }
  // Unpacking into a subfolder keeps data.zip itself out of the search further down.
  eossts = OsFileCreateDirectory(szOut, nullptr);
  // A failed folder and a failed allocation both end as null and share one exit.
  COsZip* poszip = eossts == OS_STS_SUCCESS ? OsMemNew(COsZip) : nullptr;
  if (poszip == nullptr) {
    FILELOG(a_bQuiet, "Decompress failed...%d", OS_STS_FAIL);
    return OS_STS_FAIL;
  }
  eossts = poszip->Decompress(szZip, "", szOut, nullptr, nullptr, true);
  OsMemDelete(poszip);
  if (eossts != OS_STS_SUCCESS) {
    FILELOG(a_bQuiet, "Decompress failed...%d", eossts);
    return eossts;
  }
  // The first file that is not hidden.
  char szPattern[OS_FILE_PATH_SIZE];
  char szFound[OS_FILE_PATH_SIZE] = {};
  OsFileInfo* posfileinfo = OsMemNew(OsFileInfo);
  if (posfileinfo != nullptr && workfolder.Path("out/*", szPattern, sizeof(szPattern))) {
    for (EOSSTS e = OsFileFindFirst(szPattern, posfileinfo); e == OS_STS_SUCCESS; e = OsFileFindNext(posfileinfo)) {
      // Folders and names starting with a dot are passed over; the loop ends at the first file
      // left, and further entries are ignored.
      if (posfileinfo->szName[0] == '.' || posfileinfo->u32Type != OS_FILEINFO_FILE) continue;
      // The path is copied out because posfileinfo is deleted before the file is read.
      SStrCpy(szFound, sizeof(szFound), posfileinfo->szFullPath);
      break;
    }
    OsFileFindClose(posfileinfo);
  }
  OsMemDelete(posfileinfo);
  // An archive without a suitable file leaves szFound empty and fails. This read must finish
  // before the function returns, since the work folder goes with it.
  eossts =
      szFound[0] != 0 ? OsFileReadFile(szFound, a_pvOut, a_bQuiet, a_u32BufferSize, a_pu32BytesRead, -1) : OS_STS_FAIL;
  if (eossts != OS_STS_SUCCESS) FILELOG(a_bQuiet, "ReadFile failed...%d", eossts);
  return eossts;
}
