// The writing side of the zip object.
#include <zlib.h>

#include <cstring>

#include "internal/core/cosimpl.h"
#include "internal/pkg/coszip_impl.h"
#include "os_coscfg.h"
#include "os_cosfileio.h"
#include "os_cosglobals.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_costime.h"
// Random bytes for the encryption header and the private temporary folder.
#include "osp_fs.h"
#include "osp_random.h"

using namespace coszip;

namespace {

// Stored as the item's contents when neither the file nor a copy of it can be opened, so the
// archive still shows that the file was there.
constexpr char kPlaceholder[] = "unable to get this file's data...";
// Leaves out the terminating zero, which must not end up in the archived text.
constexpr size_t kPlaceholderSize = sizeof(kPlaceholder) - 1;  // 33
// One fixed name is enough: the folder is private to this object and items are handled one at a
// time.
constexpr char kTempName[] = "ziptmp.ziptmp";

// Process-wide, set before archives are written.
char s_szDefaultComment[8192];

// Reads until the count is met or the file ends.
EOSSTS ReadFull(COsFile* a_posfile, uint8_t* a_pu8, size_t a_size, size_t* a_psizeRead) {
  *a_psizeRead = 0;
  // A single read may return less than asked for. Reaching the end of the file is still a success,
  // so callers must compare the count read with the count wanted.
  while (*a_psizeRead < a_size) {
    uint32_t u32Read = 0;
    const EOSSTS eossts = a_posfile->Read(a_pu8 + *a_psizeRead, uint32_t(a_size - *a_psizeRead), &u32Read);
    if (eossts != OS_STS_SUCCESS) return eossts;
    if (u32Read == 0) break;
    *a_psizeRead += u32Read;
  }
  return OS_STS_SUCCESS;
}

// Runs of either separator become one "/".
void NormalizeName(char* a_sz) {
  // Works in place. The output never grows past the input, so the write position cannot overtake
  // the read position. "a\\b//c" becomes "a/b/c".
  char* pchOut = a_sz;
  for (const char* pch = a_sz; *pch != 0; ++pch) {
    const bool bSep = (*pch == '/' || *pch == '\\');
    if (bSep && pchOut > a_sz && pchOut[-1] == '/') continue;
    *pchOut++ = bSep ? '/' : *pch;
  }
  *pchOut = 0;
}

}  // namespace

// CompressFinalize uses this text when it gets no comment of its own. Null clears it, and anything
// over 8191 bytes is cut.
void coszip::SetDefaultComment(const char* a_szComment) {
  s_szDefaultComment[0] = 0;
  if (a_szComment == nullptr) return;
  const size_t size = strnlen(a_szComment, sizeof(s_szDefaultComment) - 1);
  std::memcpy(s_szDefaultComment, a_szComment, size);
  s_szDefaultComment[size] = 0;
}

// What CompressItem gathers about one item. The same fields feed the first local header, its final
// form and the central header, so a value corrected during the passes reaches the headers written
// afterwards.
struct COsZipImpl::Item {
  const OsFileInfo* posfileinfo = nullptr;
  char szSource[OS_FILE_PATH_SIZE] = {};
  HeaderFields fields = {};
  bool bFolder = false;
  bool bDeflate = false;
  bool bTemp = false;  // read from the private copy
  // Borrowed, not owned: either the caller's string or m_szPassword, so it is valid only during
  // the CompressItem call.
  const char* szPassword = "";
  char szComment[kCommentMax + 1] = {};
};

// A constructor cannot report failure, so a buffer that could not be had stays null. CompressItem
// and DecompressGetEocd64 ask HasState before they use the buffers.
COsZipImpl::COsZipImpl() {
  m_pu8A = static_cast<uint8_t*>(OsMemAlloc(kChunk, __FILE__, __LINE__, OS_LOG_MEMVIRTUAL, true, "COsZipImpl A"));
  if (m_pu8A == nullptr) OSLOG(OS_LOG_ERROR, "OsMemAlloc failed...");
  m_pu8B = static_cast<uint8_t*>(OsMemAlloc(kChunk, __FILE__, __LINE__, OS_LOG_MEMVIRTUAL, true, "COsZipImpl B"));
  if (m_pu8B == nullptr) OSLOG(OS_LOG_ERROR, "OsMemAlloc failed...");
  CrcTable(m_au32CrcTable);
}

// An archive still open here is closed but not finished: it gets no central directory, and its
// file is not deleted. Call CompressFinalize first, with a failure status if the file should go.
COsZipImpl::~COsZipImpl() {
  if (m_posfileOut != nullptr) {
    m_posfileOut->Close();
    OsMemDelete(m_posfileOut);
  }
  RemoveTempFolder();
  if (m_pu8A != nullptr) OsMemFree(m_pu8A, __FILE__, __LINE__, OS_LOG_MEMVIRTUAL, true);
  if (m_pu8B != nullptr) OsMemFree(m_pu8B, __FILE__, __LINE__, OS_LOG_MEMVIRTUAL, true);
  std::memset(m_szPassword, 0, sizeof(m_szPassword));
  std::memset(&m_keys, 0, sizeof(m_keys));
}

// What this returns depends on the last operation. Compress leaves the parent of its source with a
// trailing slash; Decompress leaves the folder taken from the archive's first entry, without one.
void COsZipImpl::GetRootFolder(char* a_szOut, size_t a_sizeOut) {
  if (a_szOut != nullptr && a_sizeOut > 0) SStrCpy(a_szOut, a_sizeOut, m_szRootFolder);
}

// The name is given only while an archive is open; otherwise the result is the empty text.
void COsZipImpl::GetZipName(char* a_szOut, size_t a_sizeOut) {
  if (a_szOut != nullptr && a_sizeOut > 0) SStrCpy(a_szOut, a_sizeOut, m_posfileOut != nullptr ? m_szZipName : "");
}

bool coszip::MakePrivateFolder(const char* a_szParent, char* a_szOut, size_t a_sizeOut) {
  char szTemplate[OS_FILE_PATH_SIZE];
  if (SStrCpy(szTemplate, sizeof(szTemplate), a_szParent) != 0 ||
      PathAppend(szTemplate, sizeof(szTemplate), "coszipXXXXXX") != OS_STS_SUCCESS) {
    return false;
  }
  // The call replaces the X characters inside szTemplate with the name it has chosen, so the
  // result is read from the same buffer.
  const int iErr = osp::FsMakeTempDir(szTemplate);
  if (iErr != 0) {
    OSLOG(OS_LOG_ERROR, "mkdtemp failed...%d <%s>", iErr, szTemplate);
    return false;
  }
  return SStrCpy(a_szOut, a_sizeOut, szTemplate) == 0;
}

// Made only when a source cannot be opened directly. Later calls reuse the folder until
// RemoveTempFolder clears the name.
bool COsZipImpl::MakeTempFolder() {
  if (m_szTempFolder[0] != 0) return true;
  char szParent[OS_FILE_PATH_SIZE];
  return OsFileGetTempPath(szParent, sizeof(szParent)) == OS_STS_SUCCESS &&
         MakePrivateFolder(szParent, m_szTempFolder, sizeof(m_szTempFolder));
}

// CompressItem calls this after each item, so a copied file does not outlast the item it was made
// for. Without a folder it does nothing.
void COsZipImpl::RemoveTempFolder() {
  if (m_szTempFolder[0] == 0) return;
  OsFileDelete(m_szTempFolder, OS_FILEINFO_FOLDER, true, false, false);
  m_szTempFolder[0] = 0;
}

// All archive bytes go through here because m_u64Position is the source of every offset in the
// headers. A write that went round it would make all later offsets wrong. Pieces are capped at 1
// GiB to fit the 32-bit count.
EOSSTS COsZipImpl::WriteOut(const void* a_pv, size_t a_size) {
  const uint8_t* pu8 = static_cast<const uint8_t*>(a_pv);
  while (a_size > 0) {
    const uint32_t u32 = a_size > 0x40000000 ? 0x40000000u : uint32_t(a_size);
    uint32_t u32Written = 0;
    const EOSSTS eossts = m_posfileOut->Write(pu8, u32, &u32Written);
    if (eossts != OS_STS_SUCCESS) {
      OSLOG(OS_LOG_ERROR, "Write failed...%d", eossts);
      return eossts;
    }
    pu8 += u32;
    a_size -= u32;
    m_u64Position += u32;
  }
  return OS_STS_SUCCESS;
}

// Overwrites earlier bytes and then returns to the end. WriteOut advances m_u64Position, so the
// end is saved first and restored afterwards. The pointer is moved back even if the write failed,
// and the write's error takes precedence over the seek's.
EOSSTS COsZipImpl::WriteAt(uint64_t a_u64Offset, const void* a_pv, size_t a_size) {
  EOSSTS eossts = m_posfileOut->SetFilePointer64(OS_FILEPOINTER_BEGIN, int64_t(a_u64Offset));
  if (eossts != OS_STS_SUCCESS) return eossts;
  const uint64_t u64End = m_u64Position;
  m_u64Position = a_u64Offset;
  eossts = WriteOut(a_pv, a_size);
  m_u64Position = u64End;
  const EOSSTS eosstsSeek = m_posfileOut->SetFilePointer64(OS_FILEPOINTER_BEGIN, int64_t(u64End));
  return eossts != OS_STS_SUCCESS ? eossts : eosstsSeek;
}

// The first form at the end of the archive (method 0, CRC and sizes not yet
// known), or the final form rewritten in place.
EOSSTS COsZipImpl::WriteLocalHeader(const Item& a_item, bool a_bFinal) {
  // Works on a copy, so the CRC found by CrcPass survives in the item. The final header overwrites
  // the first one in place and must have the same length; the entry name and bZip64 therefore must
  // not change between the two calls.
  HeaderFields fields = a_item.fields;
  if (!a_bFinal) {
    fields.u16Method = 0;
    fields.u32Crc = 0;
    fields.u64Compressed = 0;
  }
  uint8_t au8[kLocalMax];
  const size_t size = LocalHeader(fields, m_szEntryName, au8);
  return a_bFinal ? WriteAt(fields.u64Offset, au8, size) : WriteOut(au8, size);
}

// Called only once the sizes, CRC and offset are final. The headers are collected in memory, since
// the directory has to follow the last item, and CompressFinalize writes them out.
void COsZipImpl::AddCentral(const Item& a_item) {
  CentralHeader(a_item.fields, m_szEntryName, a_item.szComment, &m_vecCentral);
  ++m_u64CentralCount;
}

// Opens the archive and resets the state of the last one. An object writes one archive at a time,
// so CompressFinalize has to come before the next start.
EOSSTS COsZipImpl::CompressStart(const char* a_szZipFile, const char* a_szPassword, bool a_bBaseName, bool a_bNested) {
  if (a_szZipFile == nullptr || a_szZipFile[0] == 0) {
    OSLOG(OS_LOG_ERROR, "bad argument...");
    return OS_STS_FAIL;
  }
  if (m_posfileOut != nullptr) {
    OSLOG(OS_LOG_ERROR, "an archive is already open...<%s>", m_szZipName);
    return OS_STS_FAIL;
  }
  m_posfileOut = OsMemNew(COsFile);
  if (m_posfileOut == nullptr) return OS_STS_FAIL;
  if (m_posfileOut->Open(a_szZipFile, OS_FILEOPEN_CREATE, OS_FILEACCESS_READWRITE, OS_FILESHARE_READWRITE) !=
      OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "Open failed...<%s>", a_szZipFile);
    cosimpl::Delete(m_posfileOut, __FILE__, __LINE__);
    return OS_STS_FAIL;
  }
  SStrCpy(m_szZipName, sizeof(m_szZipName), a_szZipFile);
  m_u64Position = 0;
  m_vecCentral.clear();
  m_u64CentralCount = 0;
  if (SStrCpy(m_szPassword, sizeof(m_szPassword), a_szPassword ? a_szPassword : "") != 0) m_szPassword[0] = 0;
  m_szBaseName[0] = 0;
  // The base name becomes the top folder of the entries. "/tmp/box.zvlog.zip" gives "box", and
  // CompressItem then stores "a.txt" as "box/a.txt".
  if (a_bBaseName) {
    const char* szName = std::strrchr(a_szZipFile, '/');
    const char* szBack = std::strrchr(a_szZipFile, '\\');
    // The path may use either separator, so whichever comes last marks the start of the file name.
    if (szBack != nullptr && (szName == nullptr || szBack > szName)) szName = szBack;
    szName = szName ? szName + 1 : a_szZipFile;
    SStrCpy(m_szBaseName, sizeof(m_szBaseName), szName);
    char* pch = StrIstr(m_szBaseName, ".zvlog");
    if (pch != nullptr) *pch = 0;
  }
  m_bNested = a_bNested;
  return OS_STS_SUCCESS;
}

// Tries the file itself, then a private copy, then the placeholder. szSource ends up naming
// whatever is really read, and an error is returned only when even the placeholder cannot be
// provided.
EOSSTS COsZipImpl::OpenSource(Item* a_pitem, COsFile* a_posfile) {
  SStrCpy(a_pitem->szSource, sizeof(a_pitem->szSource), a_pitem->posfileinfo->szFullPath);
  if (a_posfile->Open(a_pitem->szSource, OS_FILEOPEN_OPEN, OS_FILEACCESS_READ, OS_FILESHARE_READWRITE) ==
      OS_STS_SUCCESS) {
    return OS_STS_SUCCESS;
  }
  // Held by another program: read a copy of it, or failing that store the
  // placeholder text under the item's name.
  char szTemp[OS_FILE_PATH_SIZE];
  if (!MakeTempFolder() || SStrCpy(szTemp, sizeof(szTemp), m_szTempFolder) != 0 ||
      PathAppend(szTemp, sizeof(szTemp), kTempName) != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "no private temporary folder...<%s>", a_pitem->szSource);
    return OS_STS_FAIL;
  }
  OsFileDelete(szTemp, OS_FILEINFO_FILE, false, false, false);
  // Set together with the change of szSource and not before. CompressItem deletes szSource when
  // bTemp is set, so setting it while szSource still named the original would delete the user's
  // file.
  a_pitem->bTemp = true;
  SStrCpy(a_pitem->szSource, sizeof(a_pitem->szSource), szTemp);
  if (OsFileCopy(a_pitem->posfileinfo->szFullPath, szTemp, false) == OS_STS_SUCCESS &&
      a_posfile->Open(szTemp, OS_FILEOPEN_OPEN, OS_FILEACCESS_READ, OS_FILESHARE_READWRITE) == OS_STS_SUCCESS) {
    return OS_STS_SUCCESS;
  }
  OsFileDelete(szTemp, OS_FILEINFO_FILE, false, false, false);
  const EOSSTS eossts = OsFileWriteFile(szTemp, kPlaceholder, true, false, -1, kPlaceholderSize, false);
  if (eossts != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "OsFileWriteFile failed...%d <%s>", eossts, szTemp);
    return eossts;
  }
  if (a_posfile->Open(szTemp, OS_FILEOPEN_OPEN, OS_FILEACCESS_READ, OS_FILESHARE_READWRITE) != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "OsMemSharedAllocReadonly failed...<%s>", szTemp);
    return OS_STS_FILE_INUSE;
  }
  // Both passes read up to this size. The original's size would no longer match the 33 bytes now
  // being read.
  a_pitem->fields.u64Size = kPlaceholderSize;
  return OS_STS_SUCCESS;
}

// The first pass: the CRC, which the encryption header needs before any data
// is written. A file that ends early is taken as far as it goes.
EOSSTS COsZipImpl::CrcPass(Item* a_pitem, COsFile* a_posfile) {
  uLong ulCrc = crc32(0L, Z_NULL, 0);
  uint64_t u64Done = 0;
  // The size from the file listing is the upper limit, so data appended since then is ignored. If
  // 10,000 bytes were listed and only 9,000 are found, the size becomes 9,000.
  while (u64Done < a_pitem->fields.u64Size) {
    const size_t sizeWant =
        size_t(a_pitem->fields.u64Size - u64Done < kChunk ? a_pitem->fields.u64Size - u64Done : kChunk);
    size_t sizeRead = 0;
    if (ReadFull(a_posfile, m_pu8A, sizeWant, &sizeRead) != OS_STS_SUCCESS) {
      OSLOG(OS_LOG_ERROR, "Read failed...<%s>", a_pitem->szSource);
      return OS_STS_FAIL;
    }
    ulCrc = crc32(ulCrc, m_pu8A, uInt(sizeRead));
    u64Done += sizeRead;
    if (sizeRead < sizeWant) break;
  }
  a_pitem->fields.u64Size = u64Done;
  a_pitem->fields.u32Crc = uint32_t(ulCrc);
  // DataPass reads the same open file from the start, so the pointer has to go back.
  return a_posfile->SetFilePointer64(OS_FILEPOINTER_BEGIN, 0);
}

// Reads the source a second time and writes it stored or deflated, encrypted if the flags say so.
// CompressItem must already have written the first local header and the encryption header. The
// sizes and CRC it leaves in the item go into the final headers.
EOSSTS COsZipImpl::DataPass(Item* a_pitem, COsFile* a_posfile, OsFilePackageCallback a_pfncallback,
                            OsFilePackageProgress* a_posfilepackageprogress) {
  const bool bEncrypt = (a_pitem->fields.u16Flags & 1) != 0;
  z_stream zs = {};
  // Level 9 asks for the best compression, and -15 gives raw deflate, matching the inflateInit2
  // call on the reading side.
  if (a_pitem->bDeflate && deflateInit2(&zs, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    OSLOG(OS_LOG_ERROR, "deflateInit2 failed...%d", -1);
    return OS_STS_FAIL;
  }
  EOSSTS eossts = OS_STS_SUCCESS;
  uLong ulCrc = crc32(0L, Z_NULL, 0);
  uint64_t u64Done = 0;
  // The encryption header is already in the archive and counts towards the compressed size, so the
  // sum starts with it.
  uint64_t u64Out = bEncrypt ? kEncryptionHeader : 0;
  for (;;) {
    const uint64_t u64Left = a_pitem->fields.u64Size - u64Done;
    const size_t sizeWant = size_t(u64Left < kChunk ? u64Left : kChunk);
    size_t sizeRead = 0;
    if (sizeWant > 0 && ReadFull(a_posfile, m_pu8A, sizeWant, &sizeRead) != OS_STS_SUCCESS) {
      OSLOG(OS_LOG_ERROR, "Read failed...<%s>", a_pitem->szSource);
      eossts = OS_STS_FAIL;
      break;
    }
    if (sizeRead < sizeWant) {
      // The file shrank since the first pass; with a password the header's
      // check byte is already written and cannot follow.
      if (bEncrypt) {
        OSLOG(OS_LOG_ERROR, "file changed while zipped...<%s>", a_pitem->szSource);
        eossts = OS_STS_FAIL;
        break;
      }
      // Lowering the size to what was really there makes bLast true below, so the loop ends and
      // the deflate stream is finished properly.
      a_pitem->fields.u64Size = u64Done + sizeRead;
    }
    ulCrc = crc32(ulCrc, m_pu8A, uInt(sizeRead));
    u64Done += sizeRead;
    const bool bLast = u64Done >= a_pitem->fields.u64Size;
    if (!a_pitem->bDeflate) {
      if (bEncrypt) Encrypt(m_au32CrcTable, &m_keys, m_pu8A, sizeRead);
      eossts = WriteOut(m_pu8A, sizeRead);
      u64Out += sizeRead;
    } else {
      zs.next_in = m_pu8A;
      zs.avail_in = uInt(sizeRead);
      // Z_FINISH is given only with the last chunk. Earlier it would end the stream too soon, and
      // without it the data still held inside deflate would never come out.
      const int iFlush = bLast ? Z_FINISH : Z_NO_FLUSH;
      int iRet = Z_OK;
      // A buffer that came back full may mean more output is waiting, so deflate is called again.
      // On the last chunk the loop also goes on until Z_STREAM_END, which can take several rounds
      // after the input is used up.
      do {
        zs.next_out = m_pu8B;
        zs.avail_out = uInt(kChunk);
        iRet = deflate(&zs, iFlush);
        if (iRet == Z_STREAM_ERROR) {
          OSLOG(OS_LOG_ERROR, "deflate failed...");
          eossts = OS_STS_FAIL;
          break;
        }
        const size_t sizeOut = kChunk - zs.avail_out;
        // Encryption comes after compression, as encrypted bytes hardly compress, and the reader
        // undoes the two in the opposite order.
        if (bEncrypt) Encrypt(m_au32CrcTable, &m_keys, m_pu8B, sizeOut);
        eossts = WriteOut(m_pu8B, sizeOut);
        u64Out += sizeOut;
      } while (eossts == OS_STS_SUCCESS && (zs.avail_out == 0 || (bLast && iRet != Z_STREAM_END)));
      // The loop should have used up the whole chunk. The next round points next_in at new data,
      // so leftover bytes would be lost without notice.
      if (eossts == OS_STS_SUCCESS && zs.avail_in != 0) {
        OSLOG(OS_LOG_ERROR, "zstream.avail_in is not zero...");
        eossts = OS_STS_FAIL;
      }
    }
    if (eossts != OS_STS_SUCCESS) break;
    if (a_pfncallback != nullptr && a_posfilepackageprogress != nullptr && sizeRead > 0) {
      // Counts source bytes and not compressed ones, so progress can be measured against the size
      // of the files.
      a_posfilepackageprogress->u64BytesDone += sizeRead;
      const EOSSTS eosstsCb = a_pfncallback(a_posfilepackageprogress);
      if (eosstsCb != OS_STS_SUCCESS) {
        OSTRACE(OS_LOG_TRACE, "Cancel requested...%d", eosstsCb);
        eossts = eosstsCb;
        break;
      }
    }
    if (bLast) break;
  }
  if (a_pitem->bDeflate) deflateEnd(&zs);
  if (eossts != OS_STS_SUCCESS) return eossts;
  // The file kept its length but its contents changed between the passes. The check byte already
  // written came from the first CRC, so the item fails. Without a password the newer CRC is simply
  // taken over, because the local header is still to be rewritten.
  if (bEncrypt && uint32_t(ulCrc) != a_pitem->fields.u32Crc) {
    OSLOG(OS_LOG_ERROR, "file changed while zipped...<%s>", a_pitem->szSource);
    return OS_STS_FAIL;
  }
  a_pitem->fields.u32Crc = uint32_t(ulCrc);
  a_pitem->fields.u64Compressed = u64Out;
  return OS_STS_SUCCESS;
}

// Adds one file or folder to the open archive in a fixed order: name, CRC pass, provisional local
// header, data, final local header, central header. A failure partway leaves bytes in the archive,
// so the caller must pass the status on to CompressFinalize, which then removes the file.
EOSSTS COsZipImpl::CompressItem(const OsFileInfo* a_posfileinfo, bool a_bDeflate, OsFilePackageCallback a_pfncallback,
                                OsFilePackageProgress* a_posfilepackageprogress, void** a_ppvView,
                                const char* a_szPassword, const char* a_szName, const char* a_szPackageType) {
  (void)a_ppvView;  // the item is read through the file; a caller's view is handed back untouched
  if (a_posfileinfo == nullptr || m_posfileOut == nullptr) {
    OSLOG(OS_LOG_ERROR, "bad argument...");
    return OS_STS_FAIL;
  }
  if (!HasState()) {
    OSLOG(OS_LOG_ERROR, "no work buffers...");
    return OS_STS_FAIL;
  }
  Item item;
  item.posfileinfo = a_posfileinfo;
  // A password given for this item takes precedence over the archive's; an empty one falls back to
  // it.
  item.szPassword = (a_szPassword != nullptr && a_szPassword[0] != 0) ? a_szPassword : m_szPassword;
  item.bFolder = a_posfileinfo->u32Type == OS_FILEINFO_FOLDER;
  item.fields.u64Size = item.bFolder ? 0 : a_posfileinfo->u64Size;

  // The entry name.
  const char* szRelative = a_szName;
  if (szRelative == nullptr) {
    const size_t sizeRoot = std::strlen(m_szRootFolder);
    szRelative = a_posfileinfo->szFullPath;
    // With the root "/home/data/", the file "/home/data/run1/a.txt" is stored as "run1/a.txt". A
    // path outside the root keeps all its components and loses only its leading slashes.
    if (sizeRoot > 0 && std::strncmp(szRelative, m_szRootFolder, sizeRoot) == 0) szRelative += sizeRoot;
  }
  char szName[OS_FILE_PATH_SIZE + 2];
  bool bFits = true;
  if (m_szBaseName[0] != 0) {
    bFits = SStrCpy(szName, sizeof(szName), m_szBaseName) == 0 &&
            PathAppend(szName, sizeof(szName), szRelative) == OS_STS_SUCCESS;
  } else {
    bFits = SStrCpy(szName, sizeof(szName), szRelative) == 0;
  }
  NormalizeName(szName);
  // Names are relative in every archive, whatever the path was.
  const char* szStart = szName;
  while (*szStart == '/') ++szStart;
  // The trailing slash is what marks an entry as a folder for ReadEntry. szStart points into
  // szName, so appending there extends the name used below as well.
  if (bFits && item.bFolder && szStart[0] != 0 && szStart[std::strlen(szStart) - 1] != '/') {
    bFits = SStrCat(szName, sizeof(szName), "/") == 0;
  }
  if (!bFits || SStrCpy(m_szEntryName, sizeof(m_szEntryName), szStart) != 0 || m_szEntryName[0] == 0) {
    OSLOG(OS_LOG_ERROR, "bad entry name...<%s>", a_posfileinfo->szFullPath);
    return OS_STS_FAIL;
  }

  OsTimeRecord timerecordLocal = {};
  OsTimeUtcToLocal(&timerecordLocal, &a_posfileinfo->timeLastWrite);
  DosFromTime(&timerecordLocal, &item.fields.u16Date, &item.fields.u16Time);
  // DOS attributes: 0x10 is a folder, 0x20 an ordinary file, and 0x21 the same file with the
  // read-only bit 0, which DecompressExtract tests.
  item.fields.u32External = item.bFolder ? 0x10 : (a_posfileinfo->u32Access == 1 ? 0x21 : 0x20);
  // Only types "5" and "7" get a comment; it is what NestedPackage parses when the outer archive
  // is extracted. The "n" passed by Compress and CompressFolder gives none.
  if (a_szPackageType != nullptr &&
      (std::strcmp(a_szPackageType, "5") == 0 || std::strcmp(a_szPackageType, "7") == 0) && g_poscfg != nullptr) {
    const char* szBrand = g_poscfg->Get(OS_CFGSECTION_BRAND, OS_CFGTAG_COMPANYNAMESHORT);
    if (szBrand[0] != 0) {
      char szBrandShort[128];
      SStrNcpy(szBrandShort, sizeof(szBrandShort), szBrand, sizeof(szBrandShort) - 1);
      if (SStrPrintf(item.szComment, sizeof(item.szComment),
                     "{'type':'%s','brand':'%s','modeldir':'%s','version':'%c'}", a_szPackageType, szBrandShort,
                     g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_MODELDIRECTORYREAL), 'A') < 0) {
        item.szComment[0] = 0;
      }
    }
  }

  EOSSTS eossts = OS_STS_SUCCESS;
  COsFile osfile;
  // Folders and empty files are not opened at all, so an empty file that another program holds
  // still goes in.
  if (!item.bFolder && item.fields.u64Size > 0) {
    eossts = OpenSource(&item, &osfile);
    if (eossts == OS_STS_SUCCESS) eossts = CrcPass(&item, &osfile);
  }
  if (eossts == OS_STS_SUCCESS) {
    // Worked out again after CrcPass, because a file that has become empty since the listing now
    // has size 0 and must be stored without data or encryption.
    const bool bData = !item.bFolder && item.fields.u64Size > 0;
    item.bDeflate = bData && a_bDeflate;
    item.fields.u16Method = item.bDeflate ? 8 : 0;
    item.fields.u16Flags = (bData && item.szPassword[0] != 0) ? 1 : 0;
    if (NameWantsUtf8Flag(m_szEntryName)) item.fields.u16Flags |= kFlagUtf8;
    // Deflate may grow incompressible data a little; ZIP64 sizes are chosen
    // before the data is written, so leave room for that.
    item.fields.bZip64 = bData && item.fields.u64Size + item.fields.u64Size / 256 + 4096 >= kMax32;
    // Taken before the header is written, since WriteOut moves the position on.
    item.fields.u64Offset = m_u64Position;
    eossts = WriteLocalHeader(item, false);
    if (eossts != OS_STS_SUCCESS) {
      OSLOG(OS_LOG_ERROR, "Write failed...%d", eossts);
    } else if (bData) {
      if (item.fields.u16Flags & 1) {
        // The key state runs on from the encryption header into DataPass. Starting it again in
        // between would make the data unreadable.
        KeysInit(m_au32CrcTable, &m_keys, item.szPassword);
        uint8_t au8Header[kEncryptionHeader];
        const int iErr = osp::RandomBytes(au8Header, kEncryptionHeader - 1);
        if (iErr != 0) {
          OSLOG(OS_LOG_ERROR, "no random bytes...%d", iErr);
          eossts = OS_STS_FAIL;
        } else {
          // The last header byte lets a reader test the password early. For a CRC of 0xA1B2C3D4 it
          // is 0xA1. Flag bit 3 is not set here, so ExtractFile compares it with the CRC and not
          // with the time.
          au8Header[kEncryptionHeader - 1] = uint8_t(item.fields.u32Crc >> 24);
          Encrypt(m_au32CrcTable, &m_keys, au8Header, kEncryptionHeader);
          eossts = WriteOut(au8Header, kEncryptionHeader);
        }
      }
      if (eossts == OS_STS_SUCCESS) eossts = DataPass(&item, &osfile, a_pfncallback, a_posfilepackageprogress);
      // The header on disk has no room for 64-bit sizes and cannot grow in place, so an item that
      // exceeds the estimate fails.
      if (eossts == OS_STS_SUCCESS && !item.fields.bZip64 && item.fields.u64Compressed >= kMax32) {
        OSLOG(OS_LOG_ERROR, "compressed size outgrew its field...<%s>", item.szSource);
        eossts = OS_STS_FAIL;
      }
      if (eossts == OS_STS_SUCCESS) {
        eossts = WriteLocalHeader(item, true);
        if (eossts != OS_STS_SUCCESS) OSLOG(OS_LOG_ERROR, "CompressWriteLocalFileHeader failed...%d", eossts);
      }
    }
    // Only a finished item is listed, so a broken one never appears in the directory.
    if (eossts == OS_STS_SUCCESS) AddCentral(item);
  }
  // The file is closed before its temporary copy is deleted.
  osfile.Close();
  if (item.bTemp) OsFileDelete(item.szSource, OS_FILEINFO_FILE, false, false, false);
  RemoveTempFolder();
  std::memset(&m_keys, 0, sizeof(m_keys));
  if (eossts != OS_STS_SUCCESS) return eossts;
  // When the callback cancels here, the item is already complete and listed; the status returned
  // tells the caller to stop.
  if (!item.bFolder && item.fields.u64Size > 0 && a_pfncallback != nullptr && a_posfilepackageprogress != nullptr) {
    a_posfilepackageprogress->u32ItemsDone += 1;
    const EOSSTS eosstsCb = a_pfncallback(a_posfilepackageprogress);
    if (eosstsCb != OS_STS_SUCCESS) {
      OSTRACE(OS_LOG_TRACE, "Cancel requested...");
      return eosstsCb;
    }
  }
  return OS_STS_SUCCESS;
}

// Finishes the archive, or closes and deletes it when the status is a failure. Deleting counts as
// success, so callers must keep their own error. If a write fails here the archive stays open, and
// a second call with a failure status is needed to remove it.
EOSSTS COsZipImpl::CompressFinalize(EOSSTS a_eosstsStatus, const char* a_szComment) {
  if (m_posfileOut == nullptr) {
    m_vecCentral.clear();
    m_u64CentralCount = 0;
    return OS_STS_SUCCESS;
  }
  if (a_eosstsStatus != OS_STS_SUCCESS) {
    m_posfileOut->Close();
    cosimpl::Delete(m_posfileOut, __FILE__, __LINE__);
    OsFileDelete(m_szZipName, OS_FILEINFO_FILE, false, false, false);
    m_vecCentral.clear();
    m_u64CentralCount = 0;
    return OS_STS_SUCCESS;
  }
  const char* szComment = (a_szComment != nullptr && a_szComment[0] != 0) ? a_szComment : s_szDefaultComment;
  // The length field has 16 bits, so a longer comment is cut at 65,535 bytes.
  const size_t sizeComment = strnlen(szComment, 0xFFFF);
  // Saved before the directory is written, because WriteOut moves m_u64Position to the directory's
  // end.
  const uint64_t u64CentralOffset = m_u64Position;
  const uint64_t u64CentralSize = m_vecCentral.size();
  const uint64_t u64Count = m_u64CentralCount;
  EOSSTS eossts = WriteOut(m_vecCentral.data(), m_vecCentral.size());
  if (eossts != OS_STS_SUCCESS) return eossts;
  // The position now stands at the end of the directory. An archive with 70,000 small entries
  // needs the ZIP64 records just as one past 4 GiB does.
  const bool bZip64 =
      m_u64Position >= kMax32 || u64Count >= 0xFFFF || u64CentralOffset >= kMax32 || u64CentralSize >= kMax32;
  if (bZip64) {
    uint8_t au8[kEnd64Size + kLocator64Size];
    const uint64_t u64End64 = m_u64Position;
    Put32(au8, kSigEnd64);
    // The size field leaves out the 4-byte signature and its own 8 bytes, so a 56-byte record
    // states 44.
    Put64(au8 + 4, kEnd64Size - 12);
    Put16(au8 + 12, kVersion64);
    Put16(au8 + 14, kVersion64);
    Put32(au8 + 16, 0);
    Put32(au8 + 20, 0);
    Put64(au8 + 24, u64Count);
    Put64(au8 + 32, u64Count);
    Put64(au8 + 40, u64CentralSize);
    Put64(au8 + 48, u64CentralOffset);
    uint8_t* pu8 = au8 + kEnd64Size;
    Put32(pu8, kSigLocator64);
    Put32(pu8 + 4, 0);
    // The locator lets a reader find the ZIP64 record from the end of the file, so it needs the
    // position saved before that record was written.
    Put64(pu8 + 8, u64End64);
    Put32(pu8 + 16, 1);
    eossts = WriteOut(au8, sizeof(au8));
    if (eossts != OS_STS_SUCCESS) return eossts;
  }
  uint8_t au8End[kEndSize];
  Put32(au8End, kSigEnd);
  Put16(au8End + 4, 0);
  Put16(au8End + 6, 0);
  // A full field sends the reader to the ZIP64 record. With 70,000 entries the field holds 0xFFFF
  // and the record above holds the true count.
  const uint16_t u16Count = u64Count >= 0xFFFF ? 0xFFFF : uint16_t(u64Count);
  Put16(au8End + 8, u16Count);
  Put16(au8End + 10, u16Count);
  Put32(au8End + 12, u64CentralSize >= kMax32 ? kMax32 : uint32_t(u64CentralSize));
  Put32(au8End + 16, u64CentralOffset >= kMax32 ? kMax32 : uint32_t(u64CentralOffset));
  Put16(au8End + 20, uint16_t(sizeComment));
  eossts = WriteOut(au8End, sizeof(au8End));
  if (eossts == OS_STS_SUCCESS) eossts = WriteOut(szComment, sizeComment);
  if (eossts != OS_STS_SUCCESS) return eossts;
  m_posfileOut->Close();
  cosimpl::Delete(m_posfileOut, __FILE__, __LINE__);
  m_vecCentral.clear();
  m_vecCentral.shrink_to_fit();
  m_u64CentralCount = 0;
  return OS_STS_SUCCESS;
}

// Adds the folder's contents, with each subfolder's own entry ahead of what lies in it. An empty
// folder is not an error: the search finds nothing and the status stays a success. Each level of
// recursion has its own search record, so a deeper search does not disturb the one above.
EOSSTS COsZipImpl::CompressFolder(const char* a_szFolder, bool a_bDeflate, OsFilePackageCallback a_pfncallback,
                                  OsFilePackageProgress* a_posfilepackageprogress) {
  char szPattern[OS_FILE_PATH_SIZE];
  if (SStrCpy(szPattern, sizeof(szPattern), a_szFolder) != 0 ||
      PathAppend(szPattern, sizeof(szPattern), "*") != OS_STS_SUCCESS) {
    return OS_STS_FAIL;
  }
  OsFileInfo* posfileinfo = OsMemNew(OsFileInfo);
  if (posfileinfo == nullptr) return OS_STS_LOWMEMORY;
  EOSSTS eossts = OS_STS_SUCCESS;
  for (EOSSTS eosstsFind = OsFileFindFirst(szPattern, posfileinfo); eosstsFind == OS_STS_SUCCESS;
       eosstsFind = OsFileFindNext(posfileinfo)) {
    if (std::strcmp(posfileinfo->szName, ".") == 0 || std::strcmp(posfileinfo->szName, "..") == 0) continue;
    // The comparison works on full paths, which is why Compress turns m_szZipName into one.
    // Otherwise an archive created inside its own source would try to pack itself.
    if (std::strcmp(posfileinfo->szFullPath, m_szZipName) == 0) continue;  // the archive itself
    // Devices, pipes and sockets have no contents to store, and reading one might never end.
    if (posfileinfo->u32Type == OS_FILEINFO_SYSTEM) continue;
    eossts =
        CompressItem(posfileinfo, a_bDeflate, a_pfncallback, a_posfilepackageprogress, nullptr, nullptr, nullptr, "n");
    if (eossts != OS_STS_SUCCESS) {
      OSLOG(OS_LOG_ERROR, "CompressItem failed...%d", eossts);
      break;
    }
    if (posfileinfo->u32Type == OS_FILEINFO_FOLDER) {
      eossts = CompressFolder(posfileinfo->szFullPath, a_bDeflate, a_pfncallback, a_posfilepackageprogress);
      if (eossts != OS_STS_SUCCESS) {
        OSLOG(OS_LOG_ERROR, "Compress failed...%d", eossts);
        break;
      }
    }
  }
  OsFileFindClose(posfileinfo);
  OsMemDelete(posfileinfo);
  return eossts;
}

// Packs one file or a whole folder tree into a new archive. The source is looked up before the
// archive is created, so a wrong path leaves no file behind.
EOSSTS COsZipImpl::Compress(const char* a_szZipFile, const char* a_szPassword, const char* a_szComment,
                            const char* a_szSource, bool a_bDeflate, OsFilePackageCallback a_pfncallback,
                            OsFilePackageProgress* a_posfilepackageprogress) {
  if (a_szSource == nullptr || a_szSource[0] == 0) {
    OSLOG(OS_LOG_ERROR, "bad argument...");
    return OS_STS_FAIL;
  }
  OsFileInfo* posfileinfo = OsMemNew(OsFileInfo);
  if (posfileinfo == nullptr) return OS_STS_LOWMEMORY;
  if (a_posfilepackageprogress != nullptr) a_posfilepackageprogress->u32Size = OS_FILEPACKAGE_PROGRESS_SIZE;
  EOSSTS eossts = OsFileGetFileInfo(a_szSource, posfileinfo);
  if (eossts != OS_STS_SUCCESS) {
    // Refused rather than written as an archive of one nameless item.
    OSLOG(OS_LOG_ERROR, "source not found...<%s>", a_szSource);
    OsMemDelete(posfileinfo);
    return OS_STS_FILE_NOTFOUND;
  }
  eossts = CompressStart(a_szZipFile, a_szPassword, false, false);
  if (eossts != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "CompressStart failed...%d", eossts);
    OsMemDelete(posfileinfo);
    return eossts;
  }
  // CompressStart stored the path as it was given. CompressFolder compares it with full paths, so
  // it is expanded here, and the given form stays as a fallback.
  if (OsFileGetFullPathName(m_szZipName, sizeof(m_szZipName), a_szZipFile) != OS_STS_SUCCESS) {
    SStrCpy(m_szZipName, sizeof(m_szZipName), a_szZipFile);
  }
  // The root is the parent of the source, with its slash kept. For "/data/run1" it is "/data/", so
  // the entries are named "run1/" and "run1/a.txt" and the top folder is preserved.
  SStrCpy(m_szRootFolder, sizeof(m_szRootFolder), posfileinfo->szFullPath);
  OsFilePathStripTrailingSeparator(m_szRootFolder);
  char* pchSlash = std::strrchr(m_szRootFolder, '/');
  if (pchSlash != nullptr) pchSlash[1] = 0;
  eossts =
      CompressItem(posfileinfo, a_bDeflate, a_pfncallback, a_posfilepackageprogress, nullptr, nullptr, nullptr, "n");
  if (eossts != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "CompressItem failed...%d", eossts);
  } else if (posfileinfo->u32Type == OS_FILEINFO_FOLDER) {
    eossts = CompressFolder(posfileinfo->szFullPath, a_bDeflate, a_pfncallback, a_posfilepackageprogress);
  }
  OsMemDelete(posfileinfo);
  // With a failure status this deletes the archive and reports success, so the original error in
  // eossts is what the caller gets at the end.
  const EOSSTS eosstsFinal = CompressFinalize(eossts, a_szComment);
  if (eosstsFinal != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "Compress failed...%d", eosstsFinal);
    CompressFinalize(eosstsFinal, nullptr);  // removes what was written
    return eosstsFinal;
  }
  return eossts;
}
