// Zip archives: the interoperable zip format with ZIP64 records, raw deflate
// or stored data and the traditional PKWARE encryption. The log packages
// build archives item by item (CompressStart, CompressItem per item,
// CompressFinalize); the file functions zip a whole file or folder tree with
// Compress and unpack with Decompress. Entry names are stored as their bytes;
// a name outside ASCII that is UTF-8 is marked so (flag bit 11 and the
// Info-ZIP Unicode Path extra), and Decompress takes every name as the bytes
// the archive holds, marked or not.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os_cosfileops.h"
#include "os_cosfilepackage.h"
#include "os_cossts.h"
#include "os_costestaccess.h"

class COsZipImpl;

class COsZip {
 public:
  COsZip();
  ~COsZip();
  COsZip(const COsZip&) = delete;
  COsZip& operator=(const COsZip&) = delete;

  // Zips one file or a folder tree (entry names start with the source's own
  // name) into a new archive; an empty password writes no encryption, an
  // empty comment takes the default of OsZipSetComment. The archive is
  // removed when anything fails. OS_STS_SUCCESS, a callback's nonzero answer,
  // or the failing step's status.
  EOSSTS Compress(const char* a_szZipFile, const char* a_szPassword, const char* a_szComment, const char* a_szSource,
                  bool a_bDeflate, OsFilePackageCallback a_pfncallback,
                  OsFilePackageProgress* a_posfilepackageprogress);

  // Creates the archive file. With the base-name flag every item is filed
  // under the archive's name cut at its first ".zvlog" ("scannertrace.zvlog.zip"
  // files a/b.txt as scannertrace/a/b.txt). OS_STS_SUCCESS or OS_STS_FAIL.
  EOSSTS CompressStart(const char* a_szZipFile, const char* a_szPassword, bool a_bBaseName, bool a_bNested);
  // Adds one item: a folder, or a file read in chunks of at most 32 MiB. The
  // name in the archive is the given one, or the item's path after the root
  // folder. A password given here overrides the archive's. Package types "5"
  // and "7" get the log-package entry comment. The data view is accepted for
  // callers that hold one and is handed back as it came (NULL: none).
  // OS_STS_SUCCESS, a callback's nonzero answer, OS_STS_FILE_INUSE when not
  // even the placeholder could be read, OS_STS_FAIL otherwise.
  EOSSTS CompressItem(const OsFileInfo* a_posfileinfo, bool a_bDeflate, OsFilePackageCallback a_pfncallback,
                      OsFilePackageProgress* a_posfilepackageprogress, void** a_ppvView, const char* a_szPassword,
                      const char* a_szName, const char* a_szPackageType);
  // With OS_STS_SUCCESS writes the central directory and the end records and
  // closes the archive; with any other status closes and deletes it.
  // OS_STS_SUCCESS or the failing write's status.
  EOSSTS CompressFinalize(EOSSTS a_eosstsStatus, const char* a_szComment);

  // The source's folder of Compress; after Decompress the archive's top
  // folder in the destination.
  void GetRootFolder(char* a_szOut, size_t a_sizeOut);
  // The archive's path while one is open, else the empty text.
  void GetZipName(char* a_szOut, size_t a_sizeOut);

  // Extracts every entry into the existing destination folder. Entry names
  // that would lead outside it are refused. With the log-package flag the
  // archive's single top folder is lifted into the destination.
  // OS_STS_SUCCESS, OS_STS_FILE_NOTFOUND when the archive or the destination
  // is missing, OS_STS_FAIL otherwise (also for a wrong password).
  EOSSTS Decompress(const char* a_szZipFile, const char* a_szPassword, const char* a_szDestination,
                    OsFilePackageCallback a_pfncallback, OsFilePackageProgress* a_posfilepackageprogress,
                    bool a_bLogPackage);

 private:
  friend struct OsTestAccess;

  COsZipImpl* GetImpl() const { return m_poszipimpl; }

  COsZipImpl* m_poszipimpl;
};

// The default archive comment (at most 8,191 characters); NULL or the empty
// text clears it. Set before archives are written: it is not guarded.
void OsZipSetComment(const char* a_szComment);

// The log-package password: kind "service" or "trace", from the brand and its
// material when both are given, else from the configured brand data. The
// empty text for any other kind or without material. The answer lives in one
// process-wide buffer until the next call: copy it at once, and do not call
// from two threads at the same time. Never log it.
const char* OsZipGetPassword(const char* a_szKind, const char* a_szBrand, const char* a_szMaterial);
