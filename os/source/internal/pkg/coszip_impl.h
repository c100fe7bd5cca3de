// The zip object's state and machinery: the writer (coszip_write.cpp) and the
// reader (coszip_read.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "internal/pkg/coszip_format.h"
#include "os_cosfile.h"
#include "os_coszip.h"

namespace coszip {

// The process-wide default archive comment (bounded to 8,191 characters).
void SetDefaultComment(const char* a_szComment);
// A new folder "coszipXXXXXX" in the parent that only this user can enter
// (mkdtemp): temporary names never sit in a shared folder.
bool MakePrivateFolder(const char* a_szParent, char* a_szOut, size_t a_sizeOut);

}  // namespace coszip

class COsZipImpl {
 public:
  COsZipImpl();
  ~COsZipImpl();
  COsZipImpl(const COsZipImpl&) = delete;
  COsZipImpl& operator=(const COsZipImpl&) = delete;

  EOSSTS Compress(const char* a_szZipFile, const char* a_szPassword, const char* a_szComment, const char* a_szSource,
                  bool a_bDeflate, OsFilePackageCallback a_pfncallback, OsFilePackageProgress* a_posfilepackageprogress);
  EOSSTS CompressStart(const char* a_szZipFile, const char* a_szPassword, bool a_bBaseName, bool a_bNested);
  EOSSTS CompressItem(const OsFileInfo* a_posfileinfo, bool a_bDeflate, OsFilePackageCallback a_pfncallback,
                      OsFilePackageProgress* a_posfilepackageprogress, void** a_ppvView, const char* a_szPassword,
                      const char* a_szName, const char* a_szPackageType);
  EOSSTS CompressFinalize(EOSSTS a_eosstsStatus, const char* a_szComment);
  void GetRootFolder(char* a_szOut, size_t a_sizeOut);
  void GetZipName(char* a_szOut, size_t a_sizeOut);

  EOSSTS Decompress(const char* a_szZipFile, const char* a_szPassword, const char* a_szDestination,
                    OsFilePackageCallback a_pfncallback, OsFilePackageProgress* a_posfilepackageprogress,
                    bool a_bLogPackage);
  // Opens the archive and finds its end record (the archive stays open in
  // the out file object, which the caller deletes). OS_STS_SUCCESS,
  // OS_STS_FILE_NOTFOUND, OS_STS_FAIL.
  EOSSTS DecompressGetEocd64(const char* a_szZipFile, coszip::EndRecord* a_pendrecord, COsFile** a_pposfile);
  // OS_STS_SUCCESS, a file operation's status, OS_STS_FILE_ACCESSDENIED for a
  // wrong password, the callback's nonzero answer, or OS_STS_FAIL.
  EOSSTS DecompressExtract(const char* a_szPassword, COsFile* a_posfile, const coszip::EndRecord* a_pendrecord,
                           const char* a_szDestination, OsFilePackageCallback a_pfncallback,
                           OsFilePackageProgress* a_posfilepackageprogress);

  bool HasState() const { return m_pu8A != nullptr && m_pu8B != nullptr; }

 private:
  struct Item;  // one item being written
  struct Entry;  // one central-directory entry being read

  EOSSTS CompressFolder(const char* a_szFolder, bool a_bDeflate, OsFilePackageCallback a_pfncallback,
                        OsFilePackageProgress* a_posfilepackageprogress);
  EOSSTS WriteAt(uint64_t a_u64Offset, const void* a_pv, size_t a_size);
  EOSSTS WriteOut(const void* a_pv, size_t a_size);
  EOSSTS WriteLocalHeader(const Item& a_item, bool a_bFinal);
  void AddCentral(const Item& a_item);
  EOSSTS OpenSource(Item* a_pitem, COsFile* a_posfile);
  EOSSTS CrcPass(Item* a_pitem, COsFile* a_posfile);
  EOSSTS DataPass(Item* a_pitem, COsFile* a_posfile, OsFilePackageCallback a_pfncallback,
                  OsFilePackageProgress* a_posfilepackageprogress);
  bool MakeTempFolder();
  void RemoveTempFolder();

  EOSSTS ReadEntry(COsFile* a_posfile, const uint8_t* a_pu8Central, size_t a_sizeCentral, size_t* a_psizeOffset,
                   Entry* a_pentry);
  EOSSTS ExtractFile(COsFile* a_posfile, const Entry& a_entry, const char* a_szPath,
                     OsFilePackageCallback a_pfncallback, OsFilePackageProgress* a_posfilepackageprogress);
  EOSSTS PreparePath(const char* a_szDestination, const Entry& a_entry, char* a_szPath, size_t a_sizePath);
  void NestedPackage(const Entry& a_entry, const char* a_szPath, OsFilePackageCallback a_pfncallback,
                     OsFilePackageProgress* a_posfilepackageprogress);

  COsFile* m_posfileOut = nullptr;
  uint64_t m_u64Position = 0;  // the archive's write position
  std::vector<uint8_t> m_vecCentral;  // the central headers written so far
  uint64_t m_u64CentralCount = 0;
  uint8_t* m_pu8A = nullptr;  // stored data and compressed input
  uint8_t* m_pu8B = nullptr;  // deflate and inflate output
  coszip::Keys m_keys = {};
  uint32_t m_au32CrcTable[256] = {};
  char m_szPassword[512] = {};
  char m_szBaseName[512] = {};
  char m_szRootFolder[512] = {};
  char m_szEntryName[512] = {};
  char m_szZipName[512] = {};
  char m_szTempFolder[512] = {};  // a private folder for copies of busy files
  bool m_bNested = false;
};
