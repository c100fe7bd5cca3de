// Named resources inside program files. On Linux a program carries them in
// the resource footer, appended to the file or held in an ELF section.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os_cosfileops.h"
#include "os_cossts.h"

enum EOSRESOURCETYPE {
  OS_RESOURCETYPE_RCDATA = 1,     // raw data named by text
  OS_RESOURCETYPE_ICONGROUP = 2,  // an icon group named by a decimal id
};

// The file kinds of COsResource::GetFileType.
constexpr int32_t OS_RESOURCEFILE_UNKNOWN = 0;
constexpr int32_t OS_RESOURCEFILE_PE = 1;
constexpr int32_t OS_RESOURCEFILE_MACHO = 2;
constexpr int32_t OS_RESOURCEFILE_ELF = 3;

constexpr size_t OS_RESOURCEFOOTER_SIZE = 3584;

// The read-only mapping of a footer file.
struct OsResourceView {
  const uint8_t* pu8Data;
  uint64_t u64Size;
};

class COsResourceImpl;

class COsResource {
 public:
  COsResource();
  ~COsResource();
  COsResource(const COsResource&) = delete;
  COsResource& operator=(const COsResource&) = delete;

  // a_szFile: a path, "OsResourceGetLocal" (the hosting module) or NULL (the
  // executable). OS_STS_SUCCESS; OS_STS_FAIL; OS_STS_BADARG NULL name;
  // OS_STS_NODATA no such resource (or no footer).
  EOSSTS Open(const char* a_szFile, const char* a_szResourceName, EOSRESOURCETYPE a_eosresourcetype);
  void Close();
  // Valid until Close, another Open or deletion.
  const void* GetData() const;
  uint32_t GetSize() const;
  uint32_t GetOffset() const;

  // The area outputs are filled only when all four are given; the area copy
  // is freed by the caller with OsMemFree. OS_STS_SUCCESS; OS_STS_FAIL;
  // OS_STS_ENDOFLIST no resource; OS_STS_NODATA no footer.
  EOSSTS FindFirst(const char* a_szFile, char* a_szName, size_t a_sizeName, uint64_t* a_pu64AreaStart,
                   uint64_t* a_pu64AreaEnd, uint8_t** a_ppu8Area, uint64_t* a_pu64AreaLength, int32_t* a_pi32FileType,
                   const char** a_pszArchitecture, const char** a_pszStorage, EOSRESOURCETYPE a_eosresourcetype);
  EOSSTS FindNext(char* a_szName, size_t a_sizeName);
  void FindClose();

  // OS_STS_SUCCESS; OS_STS_LOWMEMORY buffer too small (*a_pu32Size still
  // set); else the status of Open.
  EOSSTS ReadToBuffer(const char* a_szFile, const char* a_szResourceName, uint32_t a_u32BufferSize, void* a_pvBuffer,
                      uint32_t* a_pu32Size, EOSRESOURCETYPE a_eosresourcetype);

  // Maintenance. With a_pu32Size Update reads as ReadToBuffer does; without
  // it the resource is replaced (a size of 0 deletes it) and the whole
  // resource area rebuilt. The new program file is written beside the old
  // one and renamed over it, so a failed update leaves the old file as it
  // was. With a_bSwitchToElf only UpdateSwitchToElf is done; with
  // a_bAbsoluteOffsets the appended footer holds file offsets. a_bFlag is
  // only logged. OS_STS_SUCCESS; OS_STS_LOWMEMORY no room in the footer (or
  // the read's buffer is too small); OS_STS_NODATA no such resource to read;
  // OS_STS_FAIL otherwise. The object is closed afterwards.
  EOSSTS Update(const char* a_szFile, const char* a_szResourceName, EOSRESOURCETYPE a_eosresourcetype,
                uint32_t a_u32Size, const void* a_pvData, bool a_bFlag, uint32_t* a_pu32Size, bool a_bSwitchToElf,
                bool a_bAbsoluteOffsets);
  // Takes the resource area [start, end) out of the file: cut off when it is
  // appended, its section removed (objcopy) for an ELF file. OS_STS_SUCCESS
  // or OS_STS_FAIL.
  static EOSSTS UpdateRemoveResource(int32_t a_i32FileType, const char* a_szArchitecture, const char* a_szPath,
                                     uint64_t a_u64FileSize, uint64_t a_u64AreaStart, uint64_t a_u64AreaEnd);
  // Moves an appended resource area of an ELF file into its section.
  // OS_STS_SUCCESS (also with no footer, or one already in the section) or
  // OS_STS_FAIL.
  static EOSSTS UpdateSwitchToElf(const char* a_szPath);
  // Writes the resource's bytes to the output path. A missing "VERSION"
  // writes the packed file version instead. OS_STS_SUCCESS, else the failing
  // step's status (OS_STS_NODATA no such resource).
  EOSSTS SaveToFile(const char* a_szFile, const char* a_szResourceName, const char* a_szOutput, bool a_bFlag,
                    EOSRESOURCETYPE a_eosresourcetype);
  // Checks that the "VERSION" resource of a program file (or of every one
  // below a folder) matches its file version; lines go to standard output
  // with a_bVerbose. OS_STS_SUCCESS passed or skipped; OS_STS_FAIL a
  // mismatch without a_bKeepGoing, or a bad path.
  static EOSSTS VerifyVersion(const char* a_szPath, bool a_bVerbose, bool a_bKeepGoing);

  // OS_RESOURCEFILE_*; the architecture is a constant text.
  static int32_t GetFileType(const char* a_szPath, const char** a_pszArchitecture);
  // Maps the file into *a_posview (released with ReleaseView) and copies its
  // footer, with absolute offsets, into *a_ppu8Footer (allocated when NULL,
  // 3,584 bytes). OS_STS_SUCCESS; OS_STS_FAIL failure or a damaged footer;
  // OS_STS_NODATA no footer.
  static EOSSTS LoadFooter(const char* a_szPath, OsResourceView* a_posview, uint8_t** a_ppu8Footer,
                           OsFileInfo* a_posfileinfo, uint64_t* a_pu64AreaStart, uint64_t* a_pu64AreaEnd,
                           uint8_t** a_ppu8Area, uint64_t* a_pu64AreaLength);
  static void ReleaseView(OsResourceView* a_posview);
  static void GetModulePath(const char* a_szFile, char* a_szPath, size_t a_sizePath);

 private:
  COsResourceImpl* m_posresourceimpl;
};

// A resource as a dotted version text; the file version as fall-back.
// OS_STS_SUCCESS; OS_STS_FILE_NOTFOUND no such file; OS_STS_NODATA not found
// with a_bNoFallback; OS_STS_FAIL.
EOSSTS OsResourceGet(const char* a_szFile, char* a_szText, size_t a_sizeText, const char* a_szResourceName,
                     bool a_bNoFallback);
// Program files here carry no Windows version block: OS_STS_NODATA with the
// flag, else OS_STS_FAIL.
EOSSTS OsResourceGetFileVersion(const char* a_szFile, char* a_szText, size_t a_sizeText, bool a_bNonWindows);
void OsResourceFreeFooterCache();
// Adds (from "resource.txt" beside the program) or removes the resource
// section of an ELF program file with objcopy, started without a shell; the
// file is replaced only when objcopy succeeded. OS_STS_SUCCESS or
// OS_STS_FAIL.
EOSSTS UpdateObjCopy(const char* a_szArchitecture, const char* a_szPath, bool a_bAdd);
