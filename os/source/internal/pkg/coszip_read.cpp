// The reading side of the zip object. Every offset and size an archive
// states is checked against the archive before anything is written, and
// entry names never lead outside the destination.
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "internal/pkg/coszip_impl.h"
#include "internal/pkg/coszip_passwords.h"
#include "os_cosfileio.h"
#include "os_cossocketnet.h"
#include "os_coslog.h"
#include "os_cosmem.h"

using namespace coszip;

namespace coszip {
// While this is null, NestedPackage asks OsSocketIsInHouseNetwork. A function set here is asked in
// its place, and its answer alone decides whether nested packages are opened.
InHouseFn g_pfninhouse = nullptr;
}  // namespace coszip

// One archive member as ReadEntry fills it in. Before each call the caller resets the struct and
// then sets u64CentralOffset, since the bounds checks measure against it; a reset after setting it
// would leave a limit of 0 and refuse every entry that has data.
struct COsZipImpl::Entry {
  uint16_t u16Flags = 0;
  uint16_t u16Method = 0;
  uint16_t u16Time = 0;
  uint16_t u16Date = 0;
  uint32_t u32Crc = 0;
  uint32_t u32External = 0;
  uint64_t u64Compressed = 0;
  uint64_t u64Size = 0;
  uint64_t u64Offset = 0;
  // Where the entry's bytes begin, including the encryption header if there is one. It stays 0 for
  // folders and for entries without any data, which is how DecompressExtract knows that they take
  // up no range.
  uint64_t u64DataStart = 0;
  bool bFolder = false;
  char szName[kNameMax + 1] = {};
  // Points into the central directory buffer of DecompressExtract. It is not terminated, so it
  // must be used together with u16Comment, and it dies with that buffer.
  const char* pchComment = nullptr;
  uint16_t u16Comment = 0;
  uint64_t u64CentralOffset = 0;  // the limit of every entry's data
};

namespace {

// Reads exactly a_size bytes from an absolute offset or fails; there is no partial success. It
// moves the file pointer, so callers pass an offset each time and never rely on where the last
// read stopped.
EOSSTS ReadAt(COsFile* a_posfile, uint64_t a_u64Offset, void* a_pv, size_t a_size) {
  if (a_posfile->SetFilePointer64(OS_FILEPOINTER_BEGIN, int64_t(a_u64Offset)) != OS_STS_SUCCESS) return OS_STS_FAIL;
  size_t sizeDone = 0;
  while (sizeDone < a_size) {
    uint32_t u32Read = 0;
    // Read takes a 32-bit count, so one request is capped at 1 GiB. A 2.5 GiB read therefore needs
    // at least three rounds.
    const size_t sizeWant = std::min<size_t>(a_size - sizeDone, 0x40000000);
    // A successful read of zero bytes means the file has ended. Without that test the loop would
    // spin forever on a file shorter than asked for.
    if (a_posfile->Read(static_cast<uint8_t*>(a_pv) + sizeDone, uint32_t(sizeWant), &u32Read) != OS_STS_SUCCESS ||
        u32Read == 0) {
      return OS_STS_FAIL;
    }
    sizeDone += u32Read;
  }
  return OS_STS_SUCCESS;
}

// The probe handed to FindEnd, with the open COsFile as its context. An offset that cannot be read
// counts as "no central header here" and not as an error.
bool ProbeCentral(void* a_pvContext, uint64_t a_u64Offset) {
  uint8_t au8[4];
  return ReadAt(static_cast<COsFile*>(a_pvContext), a_u64Offset, au8, sizeof(au8)) == OS_STS_SUCCESS &&
         Get32(au8) == kSigCentral;
}

// The entry's times (DOS local time) as UTC on the path.
void SetTimes(const char* a_szPath, uint16_t a_u16Date, uint16_t a_u16Time) {
  OsTimeRecord timerecordLocal;
  OsTimeRecord timerecordUtc;
  TimeFromDos(a_u16Date, a_u16Time, &timerecordLocal);
  // When the conversion fails, the path keeps the time it got from being written. A bad timestamp
  // does not fail the extraction.
  if (OsTimeLocalToUtc(&timerecordUtc, &timerecordLocal) == OS_STS_SUCCESS) {
    OsFileSetFileTimes(a_szPath, &timerecordUtc, &timerecordUtc);
  }
}

// True when every folder from the destination down to the path's parent is
// a real folder (or missing): never a link or a file.
bool NoLinkOnTheWay(const char* a_szDestination, const char* a_szPath) {
  const size_t sizeDestination = std::strlen(a_szDestination);
  char szPart[OS_FILE_PATH_SIZE];
  if (SStrCpy(szPart, sizeof(szPart), a_szPath) != 0) return false;
  // A folder entry's path ends in a slash. Left in place, the loop would treat the entry itself as
  // one of its parents, and the final test would not look at the bare name.
  OsFilePathStripTrailingSeparator(szPart);
  OsFileInfo osfileinfo;
  // The destination must come without a trailing separator. With "/out" the index starts at 5,
  // past the slash at 4, so for "/out/a/b.txt" the loop tests "/out/a" and the last line tests the
  // full path. The destination itself is not tested again.
  for (size_t i = sizeDestination + 1; szPart[i] != 0; ++i) {
    if (szPart[i] != '/') continue;
    szPart[i] = 0;
    const EOSSTS eossts = OsFileGetFileInfo(szPart, &osfileinfo);
    // The slash goes back before the result is judged, so the next round sees the longer prefix
    // and not a string cut short.
    szPart[i] = '/';
    if (eossts == OS_STS_SUCCESS && osfileinfo.u32Type != OS_FILEINFO_FOLDER) return false;
  }
  // The entry itself may replace a file or a link (removed, never
  // followed), never a device, pipe or socket.
  return OsFileGetFileInfo(szPart, &osfileinfo) != OS_STS_SUCCESS || osfileinfo.u32Type != OS_FILEINFO_SYSTEM;
}

}  // namespace

// Opens the archive and locates its end record. On success the caller owns the COsFile and has to
// close and delete it; on failure no file is handed out. The tail of the archive is read into
// m_pu8B, so kChunk must not be smaller than kEndSearch.
EOSSTS COsZipImpl::DecompressGetEocd64(const char* a_szZipFile, EndRecord* a_pendrecord, COsFile** a_pposfile) {
  if (a_szZipFile == nullptr || a_pendrecord == nullptr || a_pposfile == nullptr) {
    OSLOG(OS_LOG_ERROR, "bad argument...");
    return OS_STS_FAIL;
  }
  *a_pposfile = nullptr;
  // PreparePath sets the root folder only while it is empty, so it is cleared here to take its
  // value from this archive and not from the one before.
  m_szRootFolder[0] = 0;
  if (!OsFileExists(a_szZipFile)) {
    OSLOG(OS_LOG_ERROR, "zip not found...<%s>", a_szZipFile);
    return OS_STS_FILE_NOTFOUND;
  }
  if (!HasState()) {
    OSLOG(OS_LOG_ERROR, "no work buffers...");
    return OS_STS_FAIL;
  }
  COsFile* posfile = OsMemNew(COsFile);
  if (posfile == nullptr) return OS_STS_FAIL;
  uint64_t u64Size = 0;
  uint8_t au8Magic[2] = {};
  if (posfile->Open(a_szZipFile, OS_FILEOPEN_OPEN, OS_FILEACCESS_READ, OS_FILESHARE_READWRITE) != OS_STS_SUCCESS ||
      posfile->Size64(&u64Size) != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "OsMemSharedAllocReadonly failed...<%s>", a_szZipFile);
    OsMemDelete(posfile);
    return OS_STS_FAIL;
  }
  // An archive without entries is just an end record, which also begins with "PK", so both tests
  // let an empty archive through.
  if (u64Size < kEndSize || ReadAt(posfile, 0, au8Magic, 2) != OS_STS_SUCCESS || au8Magic[0] != 'P' ||
      au8Magic[1] != 'K') {
    OSLOG(OS_LOG_ERROR, "Not a zip file...<%s>", a_szZipFile);
    OsMemDelete(posfile);
    return OS_STS_FAIL;
  }
  // The end record with the longest comment still lies in the last 65,557
  // bytes.
  const size_t sizeTail = size_t(std::min<uint64_t>(u64Size, kEndSearch));
  if (ReadAt(posfile, u64Size - sizeTail, m_pu8B, sizeTail) != OS_STS_SUCCESS ||
      !FindEnd(m_pu8B, sizeTail, u64Size, a_pendrecord, ProbeCentral, posfile)) {
    OSLOG(OS_LOG_ERROR, "EOCD/EOCD64 not found...<%s>", a_szZipFile);
    OsMemDelete(posfile);
    return OS_STS_FAIL;
  }
  *a_pposfile = posfile;
  return OS_STS_SUCCESS;
}

// One central header at the offset, checked and completed from its local
// header; the offset moves to the next header.
EOSSTS COsZipImpl::ReadEntry(COsFile* a_posfile, const uint8_t* a_pu8Central, size_t a_sizeCentral,
                             size_t* a_psizeOffset, Entry* a_pentry) {
  // DecompressExtract runs this over the same directory three times. What it accepts must
  // therefore depend on the archive's bytes alone, or a later pass could disagree with the one
  // that checked everything.
  const size_t sizeAt = *a_psizeOffset;
  // The offset is compared first so that the subtraction cannot wrap. With a directory of 100
  // bytes and an offset of 60, only 40 bytes remain, too few for the fixed 46-byte header.
  if (sizeAt > a_sizeCentral || a_sizeCentral - sizeAt < kCentralSize) {
    OSLOG(OS_LOG_ERROR, "central directory too short...%zu", sizeAt);
    return OS_STS_FAIL;
  }
  const uint8_t* pu8 = a_pu8Central + sizeAt;
  if (Get32(pu8) != kSigCentral) {
    OSLOG(OS_LOG_ERROR, "central header signature wrong...%zu", sizeAt);
    return OS_STS_FAIL;
  }
  const size_t sizeName = Get16(pu8 + 28);
  const size_t sizeExtra = Get16(pu8 + 30);
  const size_t sizeComment = Get16(pu8 + 32);
  // The three lengths are 16-bit values, so their sum cannot overflow. It is held against what
  // remains after the fixed header, so the name, extra and comment pointers taken below stay
  // inside the buffer.
  if (a_sizeCentral - sizeAt - kCentralSize < sizeName + sizeExtra + sizeComment) {
    OSLOG(OS_LOG_ERROR, "central header too long...%zu", sizeAt);
    return OS_STS_FAIL;
  }
  *a_psizeOffset = sizeAt + kCentralSize + sizeName + sizeExtra + sizeComment;
  Entry& e = *a_pentry;
  e.u16Flags = Get16(pu8 + 8);
  e.u16Method = Get16(pu8 + 10);
  e.u16Time = Get16(pu8 + 12);
  e.u16Date = Get16(pu8 + 14);
  e.u32Crc = Get32(pu8 + 16);
  e.u64Compressed = Get32(pu8 + 20);
  e.u64Size = Get32(pu8 + 24);
  e.u32External = Get32(pu8 + 38);
  e.u64Offset = Get32(pu8 + 42);
  const uint16_t u16Disk = Get16(pu8 + 34);
  const char* pchName = reinterpret_cast<const char*>(pu8 + kCentralSize);
  // This has to come before the copy: the stated length can reach 65,535 while szName holds
  // kNameMax characters, and the look at szName[sizeName - 1] further down needs a name of at
  // least one.
  if (!NameIsSafe(pchName, sizeName)) {
    OSLOG(OS_LOG_ERROR, "entry name refused...<%.*s>", int(std::min<size_t>(sizeName, kNameMax)), pchName);
    return OS_STS_FAIL;
  }
  std::memcpy(e.szName, pchName, sizeName);
  e.szName[sizeName] = 0;
  // The path code after this looks for "/" only. "logs\a.txt" becomes "logs/a.txt", and a name
  // ending in a backslash is recognised as a folder below.
  for (char* pch = e.szName; *pch != 0; ++pch) {
    if (*pch == '\\') *pch = '/';
  }
  e.bFolder = e.szName[sizeName - 1] == '/';
  e.pchComment = pchName + sizeName + sizeExtra;
  e.u16Comment = uint16_t(sizeComment);

  // ZIP64: the extra holds, in this order, each of the uncompressed size,
  // the compressed size, the offset and the disk whose header field is full.
  if (e.u64Size == kMax32 || e.u64Compressed == kMax32 || e.u64Offset == kMax32 || u16Disk == 0xFFFF) {
    const uint8_t* pu8Extra = pu8 + kCentralSize + sizeName;
    size_t sizeLeft = sizeExtra;
    bool bFound = false;
    // Each extra block is a 2-byte tag, a 2-byte length and its data. Fewer than four bytes cannot
    // hold another block, and a length reaching past the rest ends the walk with bFound still
    // false.
    while (sizeLeft >= 4) {
      const uint16_t u16Tag = Get16(pu8Extra);
      const size_t sizeData = Get16(pu8Extra + 2);
      if (sizeData > sizeLeft - 4) break;
      if (u16Tag == 0x0001) {
        const uint8_t* pu8Field = pu8Extra + 4;
        size_t sizeField = sizeData;
        // Takes the next eight bytes of the ZIP64 block, or fails if the block is too short. A
        // header field marked as full but not backed by a value here makes the whole entry
        // invalid.
        auto Take = [&](uint64_t* a_pu64) -> bool {
          if (sizeField < 8) return false;
          *a_pu64 = Get64(pu8Field);
          pu8Field += 8;
          sizeField -= 8;
          return true;
        };
        // Fields that are not full are skipped without consuming anything, so the order of the
        // tests matters. If the size and the offset are full but the compressed size is not, the
        // first eight bytes are the size and the next eight the offset.
        bFound = (e.u64Size != kMax32 || Take(&e.u64Size)) && (e.u64Compressed != kMax32 || Take(&e.u64Compressed)) &&
                 (e.u64Offset != kMax32 || Take(&e.u64Offset));
        break;
      }
      pu8Extra += 4 + sizeData;
      sizeLeft -= 4 + sizeData;
    }
    if (!bFound) {
      OSLOG(OS_LOG_ERROR, "64 bit extra field needed, but not found...%d <%s>", 1, e.szName);
      return OS_STS_FAIL;
    }
  }
  // Neither folders nor entries without data need their local header, so both returns leave before
  // it is read and u64DataStart stays 0.
  if (e.bFolder) return OS_STS_SUCCESS;
  if (e.u64Size == 0 && e.u64Compressed == 0) return OS_STS_SUCCESS;
  if (e.u16Method != 0 && e.u16Method != 8) {
    OSLOG(OS_LOG_ERROR, "unsupported compression method...%u <%s>", unsigned(e.u16Method), e.szName);
    return OS_STS_FAIL;
  }
  // Bit 6 marks strong encryption. ExtractFile handles only the traditional scheme, which bit 0
  // marks alone.
  if ((e.u16Flags & 0x40) != 0) {
    OSLOG(OS_LOG_ERROR, "unsupported encryption...<%s>", e.szName);
    return OS_STS_FAIL;
  }
  // The local header and the data lie before the central directory.
  uint8_t au8Local[kLocalSize];
  // The offset is tested before it is subtracted, so a stated offset beyond the directory cannot
  // wrap into a large remainder.
  if (e.u64Offset >= e.u64CentralOffset || e.u64CentralOffset - e.u64Offset < kLocalSize ||
      ReadAt(a_posfile, e.u64Offset, au8Local, kLocalSize) != OS_STS_SUCCESS || Get32(au8Local) != kSigLocal) {
    OSLOG(OS_LOG_ERROR, "OsMemSharedRemap out of sync...%llu", static_cast<unsigned long long>(e.u64Offset));
    return OS_STS_FAIL;
  }
  // The local header has its own name and extra lengths, and the extra often differs from the
  // central one, so the start of the data must be worked out from here. At offset 1000 with a name
  // of 8 and an extra of 20, the data starts at 1000 + 30 + 8 + 20 = 1058.
  e.u64DataStart = e.u64Offset + kLocalSize + Get16(au8Local + 26) + Get16(au8Local + 28);
  // Comparing against the remaining room avoids adding a 64-bit size taken from the archive, which
  // could wrap round to a small number.
  if (e.u64DataStart > e.u64CentralOffset || e.u64Compressed > e.u64CentralOffset - e.u64DataStart) {
    OSLOG(OS_LOG_ERROR, "entry data past its bounds...<%s>", e.szName);
    return OS_STS_FAIL;
  }
  // The compressed size includes the 12-byte encryption header. A stored file of 100 bytes must
  // state 112 when encrypted and 100 when not. For deflated entries the real size only shows while
  // inflating, so ExtractFile compares it there.
  const uint64_t u64Header = (e.u16Flags & 1) ? kEncryptionHeader : 0;
  if (e.u64Compressed < u64Header || (e.u16Method == 0 && e.u64Compressed - u64Header != e.u64Size)) {
    OSLOG(OS_LOG_ERROR, "entry sizes do not agree...<%s>", e.szName);
    return OS_STS_FAIL;
  }
  return OS_STS_SUCCESS;
}

// The path of the entry below the destination, its parent folders made.
EOSSTS COsZipImpl::PreparePath(const char* a_szDestination, const Entry& a_entry, char* a_szPath, size_t a_sizePath) {
  // A path that does not fit is refused and not cut, because a shortened path would name a
  // different file.
  if (SStrCpy(a_szPath, a_sizePath, a_szDestination) != 0 ||
      PathAppend(a_szPath, a_sizePath, a_entry.szName) != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "path too long...<%s>", a_entry.szName);
    return OS_STS_FAIL;
  }
  // This check runs before any parent folder is created, so nothing is made beneath a link or a
  // file.
  if (!NoLinkOnTheWay(a_szDestination, a_szPath)) {
    OSLOG(OS_LOG_ERROR, "a link or file on the way...<%s>", a_entry.szName);
    return OS_STS_FAIL;
  }
  char szParent[OS_FILE_PATH_SIZE];
  SStrCpy(szParent, sizeof(szParent), a_szPath);
  OsFilePathStripTrailingSeparator(szParent);
  char* pchSlash = std::strrchr(szParent, '/');
  if (pchSlash != nullptr) *pchSlash = 0;
  // Folder entries are created by DecompressExtract itself; only a file needs its parent here.
  // "Already exists" is accepted because the folder can appear between the test and the call.
  if (!a_entry.bFolder && !OsFileExists(szParent)) {
    const EOSSTS eossts = OsFileCreateDirectory(szParent, nullptr);
    if (eossts != OS_STS_SUCCESS && eossts != OS_STS_FILE_ALREADYEXISTS) {
      OSLOG(OS_LOG_ERROR, "OsFileCreateDirectory failed...%d <%s>", eossts, szParent);
      return eossts;
    }
  }
  // The first entry prepared decides the root folder and later ones leave it alone. Below "/out",
  // a folder entry "run1/logs/" gives "/out/run1", while a file entry "run1/a.txt" gives its
  // parent, also "/out/run1". Decompress needs this for log packages.
  if (m_szRootFolder[0] == 0) {
    if (a_entry.bFolder) {
      // The destination plus the name's first component.
      SStrCpy(m_szRootFolder, sizeof(m_szRootFolder), a_szDestination);
      char szFirst[OS_FILE_PATH_SIZE];
      SStrCpy(szFirst, sizeof(szFirst), a_entry.szName);
      char* pch = std::strchr(szFirst, '/');
      if (pch != nullptr) *pch = 0;
      PathAppend(m_szRootFolder, sizeof(m_szRootFolder), szFirst);
    } else {
      SStrCpy(m_szRootFolder, sizeof(m_szRootFolder), szParent);
    }
  }
  return OS_STS_SUCCESS;
}

// Pulls the data through m_pu8A in chunks, decrypts it in place, inflates it into m_pu8B and lets
// Append check and write it. A failure or a cancel from the callback after the file was opened
// ends with the file deleted, and the callback's own status is returned.
EOSSTS COsZipImpl::ExtractFile(COsFile* a_posfile, const Entry& a_entry, const char* a_szPath,
                               OsFilePackageCallback a_pfncallback, OsFilePackageProgress* a_posfilepackageprogress) {
  const bool bEncrypted = (a_entry.u16Flags & 1) != 0;
  // Checked before the target is touched, so a missing password leaves a file already at that path
  // as it was.
  if (bEncrypted && m_szPassword[0] == 0) {
    OSLOG(OS_LOG_ERROR, "password failed...");
    OSLOG(OS_LOG_ERROR, "CryptDecrypt failed...%d", OS_STS_FILE_ACCESSDENIED);
    return OS_STS_FILE_ACCESSDENIED;
  }
  // An old file or link is removed first, so that the open below creates a new file and does not
  // write through a link.
  OsFileDelete(a_szPath, OS_FILEINFO_FILE, false, false, false);
  COsFile osfileOut;
  if (osfileOut.Open(a_szPath, OS_FILEOPEN_CREATE, OS_FILEACCESS_WRITE, OS_FILESHARE_READWRITE) != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "OsFileWriteFile failed...%d <%s>", OS_STS_FAIL, a_szPath);
    return OS_STS_FAIL;
  }
  z_stream zs = {};
  const bool bInflate = a_entry.u16Method == 8;
  // The negative window size selects raw deflate with a 32 KiB window, because ZIP stores the
  // stream without the zlib header and trailer.
  if (bInflate && inflateInit2(&zs, -15) != Z_OK) {
    OSLOG(OS_LOG_ERROR, "inflateInit2 failed...");
    return OS_STS_FAIL;
  }
  // The cipher state starts again from the password for each entry. Keys carried over from the
  // entry before would turn this one into garbage.
  KeysInit(m_au32CrcTable, &m_keys, m_szPassword);
  EOSSTS eossts = OS_STS_SUCCESS;
  uLong ulCrc = crc32(0L, Z_NULL, 0);
  uint64_t u64In = 0;
  uint64_t u64Out = 0;
  int iRet = Z_OK;
  bool bFirst = true;
  // The way out for both stored and inflated data. u64Out never passes the stated size, so the
  // subtraction cannot wrap: with 100 bytes stated and 90 written, a piece of 11 is refused before
  // it reaches the disk. The CRC runs over the plain bytes.
  auto Append = [&](const uint8_t* a_pu8, size_t a_size) -> EOSSTS {
    if (a_size > a_entry.u64Size - u64Out) {
      OSLOG(OS_LOG_ERROR, "entry larger than stated...<%s>", a_entry.szName);
      return OS_STS_FAIL;
    }
    ulCrc = crc32(ulCrc, a_pu8, uInt(a_size));
    uint32_t u32Written = 0;
    if (a_size > 0 && osfileOut.Write(a_pu8, uint32_t(a_size), &u32Written) != OS_STS_SUCCESS) {
      OSLOG(OS_LOG_ERROR, "OsFileWriteFile failed...%d <%s>", OS_STS_FAIL, a_szPath);
      return OS_STS_FAIL;
    }
    u64Out += a_size;
    if (a_pfncallback != nullptr && a_posfilepackageprogress != nullptr && a_size > 0) {
      // Bytes from a nested package are not added to the outer count, but the callback still runs,
      // so the user can cancel there as well.
      if (!a_posfilepackageprogress->u8NestedPackage) a_posfilepackageprogress->u64BytesDone += a_size;
      const EOSSTS eosstsCb = a_pfncallback(a_posfilepackageprogress);
      if (eosstsCb != OS_STS_SUCCESS) {
        OSTRACE(OS_LOG_TRACE, "Cancel requested...%d <%s>", eosstsCb, a_szPath);
        return eosstsCb;
      }
    }
    return OS_STS_SUCCESS;
  };
  while (eossts == OS_STS_SUCCESS && u64In < a_entry.u64Compressed) {
    const size_t sizeChunk = size_t(std::min<uint64_t>(a_entry.u64Compressed - u64In, kChunk));
    if (ReadAt(a_posfile, a_entry.u64DataStart + u64In, m_pu8A, sizeChunk) != OS_STS_SUCCESS) {
      OSLOG(OS_LOG_ERROR, "OsMemSharedRemap failed...");
      eossts = OS_STS_FAIL;
      break;
    }
    u64In += sizeChunk;
    uint8_t* pu8 = m_pu8A;
    size_t size = sizeChunk;
    if (bEncrypted) {
      // The keys advance with every byte, so chunks must pass through here in file order and
      // exactly once, the encryption header included.
      Decrypt(m_au32CrcTable, &m_keys, pu8, size);
      if (bFirst) {
        // The check byte: the CRC's top byte, or with a data descriptor the
        // time's.
        const uint8_t u8Check = (a_entry.u16Flags & 8) ? uint8_t(a_entry.u16Time >> 8) : uint8_t(a_entry.u32Crc >> 24);
        // One byte can match by chance, so passing this test does not prove the password right. A
        // wrong one that gets through still has to survive inflate, the size check and the CRC.
        if (size < kEncryptionHeader || pu8[kEncryptionHeader - 1] != u8Check) {
          OSLOG(OS_LOG_ERROR, "password failed...");
          OSLOG(OS_LOG_ERROR, "CryptDecrypt failed...%d", OS_STS_FILE_ACCESSDENIED);
          eossts = OS_STS_FILE_ACCESSDENIED;
          break;
        }
        pu8 += kEncryptionHeader;
        size -= kEncryptionHeader;
      }
    }
    bFirst = false;
    if (!bInflate) {
      eossts = Append(pu8, size);
      continue;
    }
    zs.next_in = pu8;
    zs.avail_in = uInt(size);
    // One input chunk can expand to many output buffers, so inflate is called again while it fills
    // the buffer completely. Z_BUF_ERROR is not among the failures: it can follow when the last
    // output ended exactly at the buffer's edge, and only means that more input is needed.
    do {
      zs.next_out = m_pu8B;
      zs.avail_out = uInt(kChunk);
      iRet = inflate(&zs, Z_NO_FLUSH);
      if (iRet == Z_STREAM_ERROR || iRet == Z_DATA_ERROR || iRet == Z_MEM_ERROR || iRet == Z_NEED_DICT) {
        OSLOG(OS_LOG_ERROR, "inflate failed...%d", iRet);
        eossts = OS_STS_FAIL;
        break;
      }
      eossts = Append(m_pu8B, kChunk - zs.avail_out);
    } while (eossts == OS_STS_SUCCESS && zs.avail_out == 0 && iRet != Z_STREAM_END);
    if (eossts == OS_STS_SUCCESS && iRet == Z_STREAM_END) break;
  }
  if (bInflate) {
    inflateEnd(&zs);
    // The stated compressed bytes ran out before the deflate stream reached its end, so the data
    // is incomplete even if no call failed.
    if (eossts == OS_STS_SUCCESS && iRet != Z_STREAM_END) {
      OSLOG(OS_LOG_ERROR, "inflateEnd error...<%s>", a_szPath);
      eossts = OS_STS_FAIL;
    }
  }
  std::memset(&m_keys, 0, sizeof(m_keys));
  // Closed before the checks below may delete the file, and before the caller sets its times.
  osfileOut.Close();
  if (eossts == OS_STS_SUCCESS && u64Out != a_entry.u64Size) {
    OSLOG(OS_LOG_ERROR, "entry shorter than stated...<%s>", a_entry.szName);
    eossts = OS_STS_FAIL;
  }
  if (eossts == OS_STS_SUCCESS && uint32_t(ulCrc) != a_entry.u32Crc) {
    OSLOG(OS_LOG_ERROR, "CRC error...<%s>", a_entry.szName);
    eossts = OS_STS_FAIL;
  }
  if (eossts != OS_STS_SUCCESS) {
    // A file that did not come out whole is not left looking like one.
    OsFileDelete(a_szPath, OS_FILEINFO_FILE, false, false, false);
  }
  return eossts;
}

// Unpacks a log package that was just extracted into the folder where it lies. It returns nothing,
// so a failure leaves the package zipped and the outer extraction goes on. The inner archive gets
// a password, and an object holding one returns here at once, which stops the nesting.
void COsZipImpl::NestedPackage(const Entry& a_entry, const char* a_szPath, OsFilePackageCallback a_pfncallback,
                               OsFilePackageProgress* a_posfilepackageprogress) {
  PackageComment packagecomment;
  if (m_szPassword[0] != 0 || a_entry.u16Comment == 0 ||
      !ParsePackageComment(a_entry.pchComment, a_entry.u16Comment, &packagecomment)) {
    return;
  }
  if (a_pfncallback != nullptr && a_posfilepackageprogress != nullptr) {
    // The flag is up for this single call only, so the callback can tell this notice from ordinary
    // progress. The answer is not looked at.
    a_posfilepackageprogress->u8NestedEntry = 1;
    a_pfncallback(a_posfilepackageprogress);
    a_posfilepackageprogress->u8NestedEntry = 0;
  }
  const bool bInHouse = g_pfninhouse != nullptr ? g_pfninhouse() : OsSocketIsInHouseNetwork();
  if (!bInHouse) return;
  char szPassword[64];
  if (!EntryPassword(packagecomment, szPassword, sizeof(szPassword))) return;
  char szFolder[OS_FILE_PATH_SIZE];
  SStrCpy(szFolder, sizeof(szFolder), a_szPath);
  char* pchSlash = std::strrchr(szFolder, '/');
  if (pchSlash != nullptr) *pchSlash = 0;
  COsZip* poszip = OsMemNew(COsZip);
  if (poszip == nullptr) return;
  // The old value is put back afterwards. While the flag is 1, Append leaves the byte count alone
  // and Decompress leaves the item total alone.
  const uint8_t u8Old = a_posfilepackageprogress ? a_posfilepackageprogress->u8NestedPackage : 0;
  if (a_posfilepackageprogress != nullptr) a_posfilepackageprogress->u8NestedPackage = 1;
  const bool bLogPackage =
      StrEndsWith(a_szPath, "scannerservice.zvlog.zip", false) || StrEndsWith(a_szPath, "scannertrace.zvlog.zip", false);
  // The package is deleted only once all of it has been unpacked; otherwise it stays as the one
  // complete copy of its contents.
  if (poszip->Decompress(a_szPath, szPassword, szFolder, a_pfncallback, a_posfilepackageprogress, bLogPackage) ==
      OS_STS_SUCCESS) {
    OsFileDelete(a_szPath, OS_FILEINFO_FILE, false, false, false);
  } else {
    OSLOG(OS_LOG_ERROR, "nested package left zipped...<%s>", a_szPath);
  }
  if (a_posfilepackageprogress != nullptr) a_posfilepackageprogress->u8NestedPackage = u8Old;
  std::memset(szPassword, 0, sizeof(szPassword));
  OsMemDelete(poszip);
}

// Walks the central directory three times: to check every entry, to write them, and to set folder
// times. sizeOffset must go back to 0 before each walk. The password sits in m_szPassword in the
// meantime because ExtractFile and NestedPackage read it from there, and it is wiped at the end.
EOSSTS COsZipImpl::DecompressExtract(const char* a_szPassword, COsFile* a_posfile, const EndRecord* a_pendrecord,
                                     const char* a_szDestination, OsFilePackageCallback a_pfncallback,
                                     OsFilePackageProgress* a_posfilepackageprogress) {
  if (SStrCpy(m_szPassword, sizeof(m_szPassword), a_szPassword ? a_szPassword : "") != 0) return OS_STS_FAIL;
  if (a_pendrecord->u64Records == 0) return OS_STS_SUCCESS;
  const uint64_t u64CentralSize = a_pendrecord->u64CentralSize;
  uint8_t* pu8Central = static_cast<uint8_t*>(
      OsMemAlloc(size_t(u64CentralSize), __FILE__, __LINE__, OS_LOG_MEM, true, "COsZipImpl central directory"));
  if (pu8Central == nullptr) {
    OSLOG(OS_LOG_ERROR, "OsMemAlloc failed...");
    return OS_STS_FAIL;
  }
  EOSSTS eossts = ReadAt(a_posfile, a_pendrecord->u64CentralOffset, pu8Central, size_t(u64CentralSize));
  if (eossts != OS_STS_SUCCESS) OSLOG(OS_LOG_ERROR, "OsMemSharedRemap failed...");

  // First every entry is checked, and no two entries may share bytes:
  // nothing is written from an archive that does not hold together.
  Entry* pentry = OsMemNew(Entry);
  // A failed allocation only sets the status. The loops then do not run, and control still reaches
  // the common cleanup at the end.
  if (pentry == nullptr) eossts = OS_STS_FAIL;
  std::vector<std::pair<uint64_t, uint64_t>> vecRanges;
  size_t sizeOffset = 0;
  for (uint64_t u64 = 0; eossts == OS_STS_SUCCESS && u64 < a_pendrecord->u64Records; ++u64) {
    *pentry = Entry();
    pentry->u64CentralOffset = a_pendrecord->u64CentralOffset;
    eossts = ReadEntry(a_posfile, pu8Central, size_t(u64CentralSize), &sizeOffset, pentry);
    if (eossts == OS_STS_SUCCESS && pentry->u64DataStart != 0) {
      // The range runs from the local header up to, but not including, the byte after the data.
      vecRanges.emplace_back(pentry->u64Offset, pentry->u64DataStart + pentry->u64Compressed);
    }
  }
  if (eossts == OS_STS_SUCCESS) {
    std::sort(vecRanges.begin(), vecRanges.end());
    for (size_t i = 1; i < vecRanges.size(); ++i) {
      // After sorting by start, comparing neighbours is enough. Ranges 0 to 100 and 100 to 250 may
      // touch, but a second one starting at 90 is refused.
      if (vecRanges[i].first < vecRanges[i - 1].second) {
        OSLOG(OS_LOG_ERROR, "entries overlap...%llu", static_cast<unsigned long long>(vecRanges[i].first));
        eossts = OS_STS_FAIL;
        break;
      }
    }
  }
  sizeOffset = 0;
  char szPath[OS_FILE_PATH_SIZE];
  for (uint64_t u64 = 0; eossts == OS_STS_SUCCESS && u64 < a_pendrecord->u64Records; ++u64) {
    *pentry = Entry();
    pentry->u64CentralOffset = a_pendrecord->u64CentralOffset;
    eossts = ReadEntry(a_posfile, pu8Central, size_t(u64CentralSize), &sizeOffset, pentry);
    // The path is checked just before its entry is written, so the check sees what the earlier
    // entries have already put on disk.
    if (eossts == OS_STS_SUCCESS) eossts = PreparePath(a_szDestination, *pentry, szPath, sizeof(szPath));
    if (eossts != OS_STS_SUCCESS) break;
    if (pentry->bFolder) {
      if (!OsFileExists(szPath)) {
        eossts = OsFileCreateDirectory(szPath, nullptr);
        if (eossts == OS_STS_FILE_ALREADYEXISTS) eossts = OS_STS_SUCCESS;
        if (eossts != OS_STS_SUCCESS) OSLOG(OS_LOG_ERROR, "OsFileCreateDirectory failed...%d <%s>", eossts, szPath);
      }
      continue;
    }
    // Decided by the uncompressed size alone. An empty file that was deflated still has a few
    // compressed bytes, and those are not read.
    if (pentry->u64Size == 0) {
      OsFileDelete(szPath, OS_FILEINFO_FILE, false, false, false);
      eossts = OsFileWriteFile(szPath, "", true, false, -1, 0, false);
      if (eossts != OS_STS_SUCCESS) {
        OSLOG(OS_LOG_ERROR, "OsFileWriteFile failed...%d <%s>", eossts, szPath);
        break;
      }
    } else {
      eossts = ExtractFile(a_posfile, *pentry, szPath, a_pfncallback, a_posfilepackageprogress);
      if (eossts != OS_STS_SUCCESS) break;
    }
    // Bit 0 is the DOS read-only attribute. It is applied after the contents are written, since it
    // would hinder the writing.
    if (pentry->u32External & 1) SetFileAccess(szPath, 1, false, 0);
    SetTimes(szPath, pentry->u16Date, pentry->u16Time);
    if (pentry->u64Size != 0) {
      // Comes after the access and the times because a nested package that unpacks well is deleted
      // here, and there would be no file left to set them on.
      NestedPackage(*pentry, szPath, a_pfncallback, a_posfilepackageprogress);
      if (a_pfncallback != nullptr && a_posfilepackageprogress != nullptr) {
        // Only files with data count as items here, the same rule CompressItem follows. Folders
        // and empty files add nothing.
        a_posfilepackageprogress->u32ItemsDone += 1;
        const EOSSTS eosstsCb = a_pfncallback(a_posfilepackageprogress);
        if (eosstsCb != OS_STS_SUCCESS) {
          OSTRACE(OS_LOG_TRACE, "Cancel requested...%d <%s>", eosstsCb, szPath);
          eossts = eosstsCb;
        }
      }
    }
  }
  // Folders last, so that writing their files does not change their times.
  sizeOffset = 0;
  for (uint64_t u64 = 0; eossts == OS_STS_SUCCESS && u64 < a_pendrecord->u64Records; ++u64) {
    *pentry = Entry();
    pentry->u64CentralOffset = a_pendrecord->u64CentralOffset;
    // A problem in this last walk only stops the setting of times. The files are already written,
    // so the result stays a success.
    if (ReadEntry(a_posfile, pu8Central, size_t(u64CentralSize), &sizeOffset, pentry) != OS_STS_SUCCESS) break;
    if (!pentry->bFolder || SStrCpy(szPath, sizeof(szPath), a_szDestination) != 0 ||
        PathAppend(szPath, sizeof(szPath), pentry->szName) != OS_STS_SUCCESS) {
      continue;
    }
    OsFilePathStripTrailingSeparator(szPath);
    OsFileInfo osfileinfo;
    // Times are set only on a real folder, so a link that has taken its place is not followed.
    if (OsFileGetFileInfo(szPath, &osfileinfo) == OS_STS_SUCCESS && osfileinfo.u32Type == OS_FILEINFO_FOLDER) {
      SetTimes(szPath, pentry->u16Date, pentry->u16Time);
    }
  }
  std::memset(m_szPassword, 0, sizeof(m_szPassword));
  OsMemDelete(pentry);
  OsMemFree(pu8Central, __FILE__, __LINE__, OS_LOG_MEM, true);
  return eossts;
}

// Extracts into a folder that must already exist. Once extraction has begun, every failure comes
// back as OS_STS_FAIL, a wrong password or a cancel included; the precise status appears only in
// the log.
EOSSTS COsZipImpl::Decompress(const char* a_szZipFile, const char* a_szPassword, const char* a_szDestination,
                              OsFilePackageCallback a_pfncallback, OsFilePackageProgress* a_posfilepackageprogress,
                              bool a_bLogPackage) {
  if (a_szZipFile == nullptr || !OsFileExists(a_szZipFile)) {
    OSLOG(OS_LOG_ERROR, "zip not found...<%s>", a_szZipFile ? a_szZipFile : "");
    return OS_STS_FILE_NOTFOUND;
  }
  char szDestination[OS_FILE_PATH_SIZE];
  OsFileInfo osfileinfo;
  if (a_szDestination == nullptr || OsFileGetFullPathName(szDestination, sizeof(szDestination), a_szDestination) !=
                                        OS_STS_SUCCESS ||
      OsFileGetFileInfo(szDestination, &osfileinfo) != OS_STS_SUCCESS || osfileinfo.u32Type != OS_FILEINFO_FOLDER) {
    OSLOG(OS_LOG_ERROR, "destination not found...<%s>", a_szDestination ? a_szDestination : "");
    return OS_STS_FILE_NOTFOUND;
  }
  // NoLinkOnTheWay and the lifting below both take the destination's length as the position of the
  // next slash, which is right only without a trailing separator.
  OsFilePathStripTrailingSeparator(szDestination);
  EndRecord endrecord = {};
  COsFile* posfile = nullptr;
  EOSSTS eossts = DecompressGetEocd64(a_szZipFile, &endrecord, &posfile);
  if (eossts != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "DecompressGetEocd64 failed...<%s>", a_szZipFile);
    return OS_STS_FAIL;
  }
  // A nested archive shares the outer progress record, so it must not overwrite the outer total
  // with its own.
  if (a_posfilepackageprogress != nullptr && !a_posfilepackageprogress->u8NestedPackage) {
    a_posfilepackageprogress->u32Size = OS_FILEPACKAGEPROGRESS_SIZE;
    a_posfilepackageprogress->u32ItemsTotal = uint32_t(endrecord.u64Records);
  }
  eossts = DecompressExtract(a_szPassword, posfile, &endrecord, szDestination, a_pfncallback, a_posfilepackageprogress);
  posfile->Close();
  OsMemDelete(posfile);
  if (eossts != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "DecompressExtract failed...<%s>", a_szZipFile);
    return OS_STS_FAIL;
  }
  if (a_bLogPackage && m_szRootFolder[0] != 0) {
    // Lift the single top folder into the destination.
    const size_t sizeDestination = std::strlen(szDestination);
    // Only a folder directly below the destination is lifted. For "/out", "/out/run1" passes,
    // "/out/run1/x" fails on the further slash, and "/output" fails because the character after
    // the prefix is not a slash.
    if (std::strcmp(m_szRootFolder, szDestination) != 0 &&
        std::strncmp(m_szRootFolder, szDestination, sizeDestination) == 0 && m_szRootFolder[sizeDestination] == '/' &&
        std::strchr(m_szRootFolder + sizeDestination + 1, '/') == nullptr && OsFileExists(m_szRootFolder)) {
      char szPattern[OS_FILE_PATH_SIZE];
      SStrCpy(szPattern, sizeof(szPattern), m_szRootFolder);
      PathAppend(szPattern, sizeof(szPattern), "*");
      OsFileInfo* posfileinfo = OsMemNew(OsFileInfo);
      bool bMoved = posfileinfo != nullptr;
      for (EOSSTS e = posfileinfo ? OsFileFindFirst(szPattern, posfileinfo) : OS_STS_FAIL; e == OS_STS_SUCCESS;
           e = OsFileFindNext(posfileinfo)) {
        if (std::strcmp(posfileinfo->szName, ".") == 0 || std::strcmp(posfileinfo->szName, "..") == 0) continue;
        char szTarget[OS_FILE_PATH_SIZE];
        SStrCpy(szTarget, sizeof(szTarget), szDestination);
        if (PathAppend(szTarget, sizeof(szTarget), posfileinfo->szName) != OS_STS_SUCCESS ||
            OsFileMove(posfileinfo->szFullPath, szTarget) != OS_STS_SUCCESS) {
          // One item that cannot be moved does not stop the others; it only keeps the folder from
          // being deleted.
          bMoved = false;
        }
      }
      if (posfileinfo != nullptr) {
        OsFileFindClose(posfileinfo);
        OsMemDelete(posfileinfo);
      }
      // Only an emptied folder goes: what could not be moved stays.
      if (bMoved) OsFileDelete(m_szRootFolder, OS_FILEINFO_FOLDER, true, false, false);
    }
  }
  // The lift does not affect the result: the contents are on disk either way, only one folder
  // deeper if it failed.
  return OS_STS_SUCCESS;
}
