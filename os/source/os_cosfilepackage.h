// What the package code (compressor, split stream, package writer and
// reader, package data, zip archives) shares: the progress record and the
// progress callback.
#pragma once

#include <cstdint>

#include "os_cossts.h"

// The record's size field.
constexpr uint32_t OS_FILEPACKAGE_PROGRESS_SIZE = 560;
constexpr uint32_t OS_FILEPACKAGE_PATH_SIZE = 512;

// Progress of one package operation. The caller fills the size, its user
// value and the totals; the package code adds to the done fields and names
// the item it is working on. The 64-bit fields are 8-byte aligned in every
// build, as the record's size of 560 has them.
struct OsFilePackageProgress {
  uint32_t u32Size;  // OS_FILEPACKAGE_PROGRESS_SIZE
  uint32_t u32User;  // the caller's own value
  uint32_t u32ItemsTotal;
  alignas(8) uint64_t u64BytesTotal;  // 8-aligned in the 32-bit build too: one layout
  uint32_t u32ItemsDone;
  alignas(8) uint64_t u64BytesDone;
  char szPath[OS_FILEPACKAGE_PATH_SIZE];  // the current item
  uint8_t u8UnzippingNested;              // 1 while a nested log package is unzipped
  uint8_t u8ReportingNested;              // 1 while the zip reader reports a nested log package
};
static_assert(sizeof(OsFilePackageProgress) == OS_FILEPACKAGE_PROGRESS_SIZE, "stored record size");

// Runs on the caller's thread. OS_STS_SUCCESS lets the work go on; any other
// answer stops it and becomes its result.
typedef EOSSTS (*OsFilePackageCallback)(OsFilePackageProgress* a_posfilepackageprogress);

// ---------------------------------------------------------------------------
// Packages (QXRPKG01): a header, then one entry per folder and file in walk
// order, each file's split stream following its entry. Little-endian; the
// stored sizes of header and entry decide where the next piece begins.

#include <bit>

#include "os_cosfileops.h"
#include "os_costime.h"

static_assert(std::endian::native == std::endian::little, "the package records are stored as they lie in memory");

class COsFile;

constexpr char OS_FILEPACKAGE_TAG[] = "QXRPKG01";
constexpr uint32_t OS_FILEPACKAGE_HEADER_SIZE = 24;
constexpr uint32_t OS_FILEPACKAGE_CHUNK_SIZE = 304;
constexpr size_t OS_FILEPACKAGE_NAME_SIZE = 256;

#pragma pack(push, 1)
struct OsFilePackageHeader {
  char au8Tag[8];  // "QXRPKG01", not terminated
  uint32_t u32OsFilePackageHeader;
  uint32_t u32OsFilePackageChunk;
  uint64_t u64TotalOriginalBytes;  // 0: not counted
};
struct OsFilePackageChunk {
  uint64_t u64Size;                           // bytes of split stream after the entry; 0 for folders and empty files
  char szFilename[OS_FILEPACKAGE_NAME_SIZE];  // relative, '\' between components
  uint32_t u32OsFileType;                     // OS_FILEINFO_FOLDER or OS_FILEINFO_FILE
  uint32_t u32OsFileAccess;                   // 1 read-only, 3 read and write
  OsTimeRecord ostimerecordAccessed;
  OsTimeRecord ostimerecordModified;
};
#pragma pack(pop)
static_assert(sizeof(OsFilePackageHeader) == OS_FILEPACKAGE_HEADER_SIZE, "stored header size");
static_assert(sizeof(OsFilePackageChunk) == OS_FILEPACKAGE_CHUNK_SIZE, "stored entry size");

// COsFile::Package modes; any other value creates (or empties) the package.
constexpr uint32_t OS_FILEPACKAGE_MODE_APPEND = 2;    // append the tree as given
constexpr uint32_t OS_FILEPACKAGE_MODE_EXTRA = 3;     // under "<first folder>\extra"
constexpr uint32_t OS_FILEPACKAGE_MODE_LOCALLOW = 4;  // under "<first folder>_locallow"
constexpr uint32_t OS_FILEPACKAGE_MODE_NORMAL = 5;    // under "<first folder>_normal"

// Package data: the files and folders a log package is to hold, gathered
// before anything is written.
constexpr uint32_t OS_FILEPACKAGEREQUEST_SIZE = 296;  // the request's version stamp
constexpr uint32_t OS_FILEPACKAGE_EXCLUSIONS = 4;
constexpr uint32_t OS_FILEPACKAGE_BLOCKITEMS = 2048;
constexpr uint32_t OS_FILEPACKAGE_BLOCKS = 100;
constexpr uint32_t OS_FILEPACKAGE_DEPTHS = 32;

struct OsFilePackageData;

struct OsFilePackageExclusion {
  int32_t i32Depth;  // -1: any depth
  char szName[64];   // a folder name, compared ignoring case; empty: none
};

// The caller's record: u32Size set to OS_FILEPACKAGEREQUEST_SIZE before the
// first call; the exclusions filled after PackageDataInit.
struct OsFilePackageRequest {
  uint32_t u32Size;
  uint32_t au32Reserved[3];
  OsFilePackageData* posfilepackagedata;
  OsFilePackageExclusion aexclusion[OS_FILEPACKAGE_EXCLUSIONS];
  uint32_t u32Reserved;
};

struct OsFilePackageItem {
  char szSource[OS_FILE_PATH_SIZE];   // full path; empty for a root folder
  char szPackage[OS_FILE_PATH_SIZE];  // path inside the package, '\' between components
  uint64_t u64Size;
  uint32_t u32Type;
  uint32_t u32Access;
  uint8_t u8DeleteSource;
  uint8_t u8Image;  // an image gathered because images are included
};

struct OsFilePackageBlock {
  OsFilePackageItem aitem[OS_FILEPACKAGE_BLOCKITEMS];
  uint32_t u32Items;
};

struct OsFilePackageData {
  uint8_t u8IncludeImages;
  COsFile* posfileOutput;
  COsFile* posfileRead;
  OsFilePackageBlock* aposblock[OS_FILEPACKAGE_BLOCKS];
  uint32_t u32Blocks;
  uint8_t u8Recurse;
  uint8_t u8DeleteSources;
  OsFileInfo aosfileinfo[OS_FILEPACKAGE_DEPTHS];
  uint32_t u32Depth;
  char szPattern[OS_FILE_PATH_SIZE];
  char szBase[OS_FILE_PATH_SIZE];
  // The private folder (mkdtemp) of a write's copies and proxies; empty
  // while none exists.
  char szTempFolder[OS_FILE_PATH_SIZE];
  OsFilePackageRequest* posfilepackagerequest;
  OsFilePackageCallback pfncallback;
  OsFilePackageProgress osfilepackageprogress;
};

// The free forms of COsFile::PackageData*; see there.
EOSSTS OsFilePackageDataInit(OsFilePackageRequest* a_posfilepackagerequest, bool a_bIncludeImages,
                             OsFilePackageCallback a_pfncallback, uint32_t a_u32User);
EOSSTS OsFilePackageDataAddDirectory(OsFilePackageRequest* a_posfilepackagerequest, const char* a_szSource,
                                     const char* a_szRoot, bool a_bRecurse, bool a_bDeleteSources);
EOSSTS OsFilePackageDataBuild(OsFilePackageRequest* a_posfilepackagerequest, const char* a_szTarget, bool a_bOverwrite);
void OsFilePackageDataFree(OsFilePackageRequest* a_posfilepackagerequest);

// Writes the gathered items as a zip log package or as a package: tag
// ForcePackageZvlogZip 0 package, 1 zip, else a package for a target ending
// in ".zvlog" and zip otherwise. A target whose write fails is removed.
EOSSTS OsFilePackageDataWrite(OsFilePackageRequest* a_posfilepackagerequest, const char* a_szTarget);
// Opens the source's contents in the data's reading object. When the source
// is busy or unreadable, a copy, or else a one-line proxy text, is opened
// instead and its path (in the data's private folder) given back for the
// caller to delete; the path is empty when the source itself is open.
EOSSTS OsFilePackageOpenSource(OsFilePackageData* a_posfilepackagedata, const char* a_szSource, char* a_szTemp,
                               size_t a_sizeTemp);
