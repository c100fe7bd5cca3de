// The package reader: restores folders and files with their access and
// times, optionally describing every header in "ospackagedump.txt". Names
// come from outside: each is checked to stay inside the destination, and
// nothing is written through a symbolic link.
#include <cstdarg>
#include <cstring>
#include <initializer_list>

#include "cosfilepackage_common.h"
#include "cosfilepackage_internal.h"
#include "internal/pkg/coszip_passwords.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cossocketnet.h"
#include "os_cosfilesplit.h"
#include "os_cosstring.h"
#include "os_coszip.h"

namespace cosfilepackage {

namespace {

// Unpacks a package by following a chain of entries: an entry header gives a name, attributes and
// the length of the stream behind it, and the next header starts where that stream ends. Unpackage
// checks the arguments and the destination, hands a zip log package straight to COsZip, and
// otherwise fills one Reader that the helpers share. Walk validates the package header, then
// passes entries in file order to Folder or File once OutputPath has built their path. The package
// file's position is shared state: File needs it just behind the entry header. A callback that
// returns anything but success ends the walk.
constexpr char kZipSuffix[] = ".zvlog.zip";

// State of one Unpackage call, handed to the helpers by pointer. The three file objects are
// created and deleted by Unpackage; the strings, callback and progress record are borrowed.
struct Reader {
  COsFile* posfilePackage = nullptr;
  // Reused for one output at a time: Folder and File open it, and SetAccessAndTimes closes it
  // again before the next entry needs it.
  COsFile* posfileOutput = nullptr;
  COsFile* posfileDump = nullptr;
  // Decides whether posfileDump may be written to. That object exists on ordinary runs too, but it
  // is opened only when this is set.
  bool bDump = false;
  const char* szPackage = nullptr;
  const char* szDestination = nullptr;
  OsFilePackageCallback pfncallback = nullptr;
  // Set by Unpackage even when the caller passes none, so Walk and Nested write to it without a
  // null test.
  OsFilePackageProgress* posprogress = nullptr;
};

void Dump(Reader* a_preader, const char* a_szFormat, ...) OS_PRINTF_FORMAT(2, 3);
// Formats one line into the dump file and ends it with CR LF itself, so callers pass no line end.
// Without a dump it returns before touching the file, which is not open then.
void Dump(Reader* a_preader, const char* a_szFormat, ...) {
  if (!a_preader->bDump) return;
  va_list valist;
  va_start(valist, a_szFormat);
  a_preader->posfileDump->VPrintf(a_szFormat, valist);
  va_end(valist);
  a_preader->posfileDump->Printf("\r\n");
}

void DumpCommon(Reader* a_preader, const OsFilePackageHeader* a_posheader) {
  // The precision of 8 stops the output after eight characters, so the tag needs no terminating
  // zero.
  Dump(a_preader, " au8Tag...................%8.8s", a_posheader->au8Tag);
  Dump(a_preader, " u32OsFilePackageHeader...%u", a_posheader->u32OsFilePackageHeader);
  Dump(a_preader, " u32OsFilePackageChunk....%u", a_posheader->u32OsFilePackageChunk);
}

void DumpTime(Reader* a_preader, const char* a_szLabel, const OsTimeRecord* a_pt) {
  Dump(a_preader, " %s%04d/%02d/%02d %02d:%02d:%02d.%03d (%d)", a_szLabel, a_pt->u16Year, a_pt->u16Month, a_pt->u16Day,
       a_pt->u16Hour, a_pt->u16Minute, a_pt->u16Second, a_pt->u16Millisecond, a_pt->u16DayOfWeek);
}

void DumpEntry(Reader* a_preader, int a_iCount, uint64_t a_u64Offset, const OsFilePackageChunk* a_poschunk) {
  // An empty string argument yields a blank line, since Dump adds the line end.
  Dump(a_preader, "%s", "");
  Dump(a_preader, "Package Chunk (count=%d offset=%llu)", a_iCount, static_cast<unsigned long long>(a_u64Offset));
  Dump(a_preader, " u64Size..................%llu", static_cast<unsigned long long>(a_poschunk->u64Size));
  Dump(a_preader, " szFilename...............%s", a_poschunk->szFilename);
  Dump(a_preader, " u32OsFileType............%u (%s)", a_poschunk->u32OsFileType,
       a_poschunk->u32OsFileType == OS_FILEINFO_FOLDER ? "dir" : "file");
  Dump(a_preader, " u32OsFileAccess..........%u (%s)", a_poschunk->u32OsFileAccess,
       a_poschunk->u32OsFileAccess == 1 ? "readonly" : "readwrite");
  DumpTime(a_preader, "ostimerecordAccessed.....", &a_poschunk->ostimerecordAccessed);
  DumpTime(a_preader, "ostimerecordModified.....", &a_poschunk->ostimerecordModified);
}

// The output path of an entry, or false when the name would lead outside
// the destination: empty, ".", "..", any ".." component, an absolute path
// or a drive, or a symbolic link on the way (either separator).
bool OutputPath(const Reader* a_preader, const char* a_szName, char* a_szOut, size_t a_sizeOut) {
  // The test of the first character before the second keeps an empty name from being read past its
  // terminator; such a name falls through and is refused at the end because it has no parts.
  if (a_szName[0] == '/' || a_szName[0] == '\\' || (a_szName[0] && a_szName[1] == ':')) return false;
  char szName[OS_FILEPACKAGE_NAME_SIZE];
  // The tokenizer cuts the string it works on, so it gets a copy and the entry's own name stays
  // whole for the log.
  SStrCpy(szName, sizeof(szName), a_szName);
  if (OsFilePathCopy(a_szOut, a_sizeOut, a_preader->szDestination) != OS_STS_SUCCESS) return false;
  OsFilePathStripTrailingSeparator(a_szOut);
  bool bAny = false;
  char* szContext = nullptr;
  // Rebuilds the path part by part with "/" as the separator. For a destination D, "logs\.\a.txt"
  // becomes D/logs/a.txt, while "logs/../a.txt" is refused at its second part, even though it
  // would end up inside D.
  for (char* szPart = SStrTok(szName, "/\\", &szContext); szPart; szPart = SStrTok(nullptr, "/\\", &szContext)) {
    if (std::strcmp(szPart, ".") == 0) continue;
    if (std::strcmp(szPart, "..") == 0) return false;
    if (SStrCat(a_szOut, a_sizeOut, "/") != 0 || SStrCat(a_szOut, a_sizeOut, szPart) != 0) return false;
    // Tested after each part is added, so a link in the middle of the path is caught as well as
    // one at its end.
    if (IsLink(a_szOut)) return false;
    bAny = true;
  }
  // A name such as "." adds nothing and would stand for the destination itself, which Folder could
  // then delete; it counts as a failure.
  return bAny;
}

// Asks the callback whether to go on. Its status is returned unchanged, so the caller of Unpackage
// gets back the very code its callback used to cancel. With no callback the answer is success.
EOSSTS Progress(Reader* a_preader) {
  if (a_preader->pfncallback == nullptr) return OS_STS_SUCCESS;
  const EOSSTS eossts = a_preader->pfncallback(a_preader->posprogress);
  if (eossts != OS_STS_SUCCESS) OSLOG(OS_LOG_TRACE, "Cancel requested...<%s>", a_preader->szPackage);
  return eossts;
}

// Needs posfileOutput open on a_szOutput and closes it whatever happens. Access is set by path and
// for files only; the times go through the open file. Folder and File ignore the status, so an
// entry whose attributes could not be set is logged but still counts as restored.
EOSSTS SetAccessAndTimes(Reader* a_preader, const char* a_szOutput, const OsFilePackageChunk* a_poschunk,
                         bool a_bFile) {
  EOSSTS eossts = OS_STS_SUCCESS;
  if (a_bFile && (eossts = SetFileAccess(a_szOutput, a_poschunk->u32OsFileAccess, false, 0)) != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "SetAccess failed...<%s>", a_preader->szPackage);
  }
  if (a_preader->posfileOutput->SetFileTimes(&a_poschunk->ostimerecordAccessed, &a_poschunk->ostimerecordModified) !=
      OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "SetFileTimes failed...<%s>", a_preader->szPackage);
    // Replaces whatever the access step returned, so a failure of the times is the one reported
    // when both fail.
    eossts = OS_STS_FAIL;
  }
  a_preader->posfileOutput->Close();
  return eossts;
}

// Creates the folder if it is missing and stamps its times. The writer stores a source folder and
// its subfolders twice, before and after their contents. The second entry finds the folder present
// and stamps it again, which matters because restoring files inside changes a folder's modified
// time.
EOSSTS Folder(Reader* a_preader, const char* a_szOutput, const OsFilePackageChunk* a_poschunk, bool* a_pbFirstFolder,
              bool a_bKeepExisting) {
  // Only the first folder entry of the package may clear an old copy. Doing so for later ones
  // would delete restored contents as soon as a folder's closing entry came along.
  if (*a_pbFirstFolder && !a_bKeepExisting) {
    // The path was checked to lie strictly inside the destination.
    OsFileDelete(a_szOutput, OS_FILEINFO_FOLDER, true, false, false);
  }
  *a_pbFirstFolder = false;
  EOSSTS eossts;
  if (!OsFileExists(a_szOutput) && (eossts = OsFileCreateDirectory(a_szOutput, nullptr)) != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "OsFileCreateDirectory failed...<%s>", a_preader->szPackage);
    return eossts;
  }
  if ((eossts = a_preader->posfileOutput->Open(a_szOutput, OS_FILEOPEN_FOLDER, OS_FILEACCESS_READWRITE,
                                               OS_FILESHARE_READWRITE)) != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "Open failed...<%s>", a_preader->szPackage);
    return eossts;
  }
  SetAccessAndTimes(a_preader, a_szOutput, a_poschunk, false);
  if (a_preader->pfncallback) {
    // Counts entries, not folders: one with an opening and a closing entry adds two.
    ++a_preader->posprogress->u32ItemsDone;
    return Progress(a_preader);
  }
  return OS_STS_SUCCESS;
}

// A nested log package is unzipped in place on the in-house network only.
void Nested(Reader* a_preader, const char* a_szOutput) {
  if (!StrEndsWith(a_szOutput, kZipSuffix, false)) return;
  // The hook decides when one is set; the network test is asked only without it.
  if (!(coszip::g_pfninhouse != nullptr ? coszip::g_pfninhouse() : OsSocketIsInHouseNetwork())) return;
  COsZip* poszip = OsMemNew(COsZip);
  if (poszip == nullptr) return;
  char szFolder[OS_FILE_PATH_SIZE];
  SStrCpy(szFolder, sizeof(szFolder), a_szOutput);
  // The archive is unpacked into the folder that holds it. Looking for "/" is enough, because
  // OutputPath joins the parts with it.
  char* pLast = std::strrchr(szFolder, '/');
  if (pLast && pLast != szFolder) *pLast = 0;
  // The earlier value is put back at the end, so an unpacking that was itself started as a nested
  // one keeps its mark.
  const uint8_t u8Saved = a_preader->posprogress->u8UnzippingNested;
  a_preader->posprogress->u8UnzippingNested = 1;
  const bool bTrace = StrEndsWith(a_szOutput, "scannertrace.zvlog.zip", false);
  const bool bService = StrEndsWith(a_szOutput, "scannerservice.zvlog.zip", false);
  char szPassword[coszip::kPasswordSize];
  // Trace logs use their own password name; any other archive with the suffix is tried as a
  // service log.
  SStrCpy(szPassword, sizeof(szPassword),
          OsZipGetPassword(bTrace ? "trace" : "service", "vorel", coszip::BrandMaterial("vorel")));
  EOSSTS eossts = poszip->Decompress(a_szOutput, szPassword, szFolder, a_preader->pfncallback, a_preader->posprogress,
                                     bTrace || bService);
  // The second try uses the other brand's service password, for trace archives too. It runs after
  // any failure of the first, whatever the reason.
  if (eossts != OS_STS_SUCCESS) {
    SStrCpy(szPassword, sizeof(szPassword), OsZipGetPassword("service", "corvel", coszip::BrandMaterial("corvel")));
    eossts =
        poszip->Decompress(a_szOutput, szPassword, szFolder, a_preader->pfncallback, a_preader->posprogress, bService);
  }
  std::memset(szPassword, 0, sizeof(szPassword));
  // The archive goes only once its contents are out. If both tries fail it stays as an ordinary
  // restored file, and the entry still succeeds, since this method returns no status.
  if (eossts == OS_STS_SUCCESS) OsFileDelete(a_szOutput, OS_FILEINFO_FILE, false, false, false);
  OsMemDelete(poszip);
  a_preader->posprogress->u8UnzippingNested = u8Saved;
}

// Restores one file. The entry's u64Size is the length of the stored stream, not of the restored
// file; zero means that no stream follows.
EOSSTS File(Reader* a_preader, const char* a_szOutput, const OsFilePackageChunk* a_poschunk) {
  EOSSTS eossts;
  if (a_poschunk->u64Size != 0) {
    uint64_t u64Original = 0;
    // Reads from the package's current position, which Walk has placed on the first byte of the
    // stream.
    if ((eossts = OsFileSplitRead(a_szOutput, &u64Original, a_preader->posfilePackage, a_poschunk->u64Size,
                                  a_preader->pfncallback, a_preader->posprogress)) != OS_STS_SUCCESS) {
      OSLOG(OS_LOG_ERROR, "Decompress failed...<%s>", a_preader->szPackage);
      return eossts;
    }
  } else if (a_preader->pfncallback) {
    ++a_preader->posprogress->u32ItemsDone;
    if ((eossts = Progress(a_preader)) != OS_STS_SUCCESS) return eossts;
  }
  // A file with a stream exists by now and is only reopened to be stamped; an empty one is created
  // here.
  if ((eossts = a_preader->posfileOutput->Open(a_szOutput, a_poschunk->u64Size ? OS_FILEOPEN_OPEN : OS_FILEOPEN_CREATE,
                                               OS_FILEACCESS_WRITE, OS_FILESHARE_WRITE)) != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "Open failed...<%s>", a_szOutput);
    return eossts;
  }
  // Has to come before Nested: it closes the file, and Nested may unzip and delete it.
  SetAccessAndTimes(a_preader, a_szOutput, a_poschunk, true);
  Nested(a_preader, a_szOutput);
  return OS_STS_SUCCESS;
}

// Moves past the part of an entry header that is longer than this code knows. With 600 bytes
// stored and 560 read, it skips 40, so the stream is found where it begins.
EOSSTS Skip(Reader* a_preader, uint32_t a_u32Stored, uint32_t a_u32Known) {
  if (a_u32Stored <= a_u32Known) return OS_STS_SUCCESS;
  const EOSSTS eossts = a_preader->posfilePackage->SetFilePointer64(OS_FILEPOINTER_CURRENT, a_u32Stored - a_u32Known);
  if (eossts != OS_STS_SUCCESS) OSLOG(OS_LOG_ERROR, "SetFilePointer64 failed...");
  return eossts;
}

EOSSTS Walk(Reader* a_preader, bool a_bKeepExisting) {
  COsFile* posfile = a_preader->posfilePackage;
  EOSSTS eossts = posfile->Open(a_preader->szPackage, OS_FILEOPEN_OPEN, OS_FILEACCESS_READ, OS_FILESHARE_READ);
  if (eossts != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "Open failed...<%s>", a_preader->szPackage);
    return eossts;
  }
  uint64_t u64Size = 0;
  if ((eossts = posfile->Size64(&u64Size)) != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "Size64 failed...<%s>", a_preader->szPackage);
    return eossts;
  }
  OsFilePackageHeader osheader{};
  uint32_t u32Read = 0;
  // The first 16 bytes are the tag (8) and the two sizes (4 each). They are read alone because
  // they tell how much header and how much of an entry the package really holds.
  if ((eossts = posfile->Read(&osheader, 16, &u32Read)) != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "Read failed...<%s>", a_preader->szPackage);
    return eossts;
  }
  Dump(a_preader, "Package: %s", a_preader->szPackage);
  Dump(a_preader, "%s", "");
  Dump(a_preader, "Package Common Header");
  // Dumped before the tag is tested, so the dump also describes a file that is then refused.
  DumpCommon(a_preader, &osheader);
  if (u32Read < 16 || std::memcmp(osheader.au8Tag, OS_FILEPACKAGE_TAG, 8) != 0) {
    OSLOG(OS_LOG_ERROR, "Not a package file...<%s>", a_preader->szPackage);
    return OS_STS_FAIL;
  }
  const uint32_t u32HeaderSize = osheader.u32OsFilePackageHeader;
  const uint32_t u32ChunkSize = osheader.u32OsFilePackageChunk;
  // Reads no more than both sides know. Fields that a shorter stored structure lacks stay zero,
  // because the structures are cleared before they are filled.
  const uint32_t u32HeaderRead = u32HeaderSize < sizeof(osheader) ? u32HeaderSize : sizeof(osheader);
  const uint32_t u32ChunkRead = u32ChunkSize < OS_FILEPACKAGE_CHUNK_SIZE ? u32ChunkSize : OS_FILEPACKAGE_CHUNK_SIZE;
  if ((eossts = posfile->SetFilePointer64(OS_FILEPOINTER_BEGIN, 0)) != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "SetFilePointer64 failed...");
    return eossts;
  }
  std::memset(&osheader, 0, sizeof(osheader));
  if ((eossts = posfile->Read(&osheader, u32HeaderRead, &u32Read)) != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "Read failed...<%s>", a_preader->szPackage);
    return eossts;
  }
  Dump(a_preader, "%s", "");
  Dump(a_preader, "Package Header");
  DumpCommon(a_preader, &osheader);
  Dump(a_preader, " u64TotalOriginalBytes....%llu", static_cast<unsigned long long>(osheader.u64TotalOriginalBytes));
  if (u32HeaderSize < 16 || u32ChunkSize < sizeof(uint64_t)) {
    // Without its size field no entry could be walked past.
    OSLOG(OS_LOG_ERROR, "Corrupt package header...<%s> %u %u", a_preader->szPackage, u32HeaderSize, u32ChunkSize);
    return OS_STS_FAIL;
  }
  // A 16-byte header carries no total, which then reads as zero; the size of the package serves
  // instead.
  a_preader->posprogress->u64BytesTotal = osheader.u64TotalOriginalBytes ? osheader.u64TotalOriginalBytes : u64Size;

  bool bFirstFolder = true;
  int iCount = 0;
  for (uint64_t u64Offset = u32HeaderSize; u64Offset < u64Size;) {
    a_preader->posprogress->u64BytesDone = u64Offset;
    // Each entry is read where the chain says it is, whatever the stream
    // before it left behind.
    if ((eossts = posfile->SetFilePointer64(OS_FILEPOINTER_BEGIN, static_cast<int64_t>(u64Offset))) != OS_STS_SUCCESS) {
      OSLOG(OS_LOG_ERROR, "SetFilePointer64 failed...");
      return eossts;
    }
    OsFilePackageChunk oschunk{};
    if ((eossts = posfile->Read(&oschunk, u32ChunkRead, &u32Read)) != OS_STS_SUCCESS) {
      OSLOG(OS_LOG_ERROR, "Read failed...<%s>", a_preader->szPackage);
      return eossts;
    }
    if (u32Read < u32ChunkRead) {
      OSLOG(OS_LOG_ERROR, "Error reading chunk...<%s>", a_preader->szPackage);
      return OS_STS_FAIL;
    }
    // The name comes straight from the package and may fill its field without a terminator.
    oschunk.szFilename[sizeof(oschunk.szFilename) - 1] = 0;
    DumpEntry(a_preader, ++iCount, u64Offset, &oschunk);
    if ((eossts = Skip(a_preader, u32ChunkSize, u32ChunkRead)) != OS_STS_SUCCESS) return eossts;
    u64Offset += u32ChunkSize;
    // The order matters: once the offset is known not to pass the end, the subtraction cannot
    // wrap. In a package of 1000 bytes with the stream at 800, a size of 300 exceeds the 200 left
    // and is refused.
    if (u64Offset > u64Size || oschunk.u64Size > u64Size - u64Offset) {
      OSLOG(OS_LOG_ERROR, "Error reading chunk...<%s>", a_preader->szPackage);
      return OS_STS_FAIL;
    }
    char szOutput[OS_FILE_PATH_SIZE];
    if (!OutputPath(a_preader, oschunk.szFilename, szOutput, sizeof(szOutput))) {
      OSLOG(OS_LOG_ERROR, "Name leads outside the destination...<%s>", oschunk.szFilename);
      return OS_STS_FAIL;
    }
    // The callback sees the path before the entry is touched, so a cancel here leaves this output
    // alone.
    if (a_preader->pfncallback) {
      SStrCpy(a_preader->posprogress->szPath, sizeof(a_preader->posprogress->szPath), szOutput);
      if ((eossts = Progress(a_preader)) != OS_STS_SUCCESS) return eossts;
    }
    // Any type other than folder is restored as a file.
    eossts = oschunk.u32OsFileType == OS_FILEINFO_FOLDER
                 ? Folder(a_preader, szOutput, &oschunk, &bFirstFolder, a_bKeepExisting)
                 : File(a_preader, szOutput, &oschunk);
    if (eossts != OS_STS_SUCCESS) return eossts;
    // Computed from the entry, not from the file position, so the next header is found however far
    // the stream reader went.
    u64Offset += oschunk.u64Size;
  }
  return OS_STS_SUCCESS;
}

}  // namespace

// Entry point for both kinds of package. Null or empty paths are refused before anything is
// opened. a_bKeepExisting and a_bDump have no effect on a zip log package, which leaves by the
// early return.
EOSSTS Unpackage(const char* a_szDestination, const char* a_szPackage, bool a_bKeepExisting,
                 OsFilePackageCallback a_pfncallback, OsFilePackageProgress* a_posfilepackageprogress, bool a_bDump) {
  if (a_szDestination == nullptr || a_szDestination[0] == 0 || a_szPackage == nullptr || a_szPackage[0] == 0) {
    return OS_STS_BADARG;
  }
  OsFilePackageProgress osprogressOwn{};
  osprogressOwn.u32Size = OS_FILEPACKAGE_PROGRESS_SIZE;
  OsFilePackageProgress* posprogress = a_posfilepackageprogress ? a_posfilepackageprogress : &osprogressOwn;

  if (StrEndsWith(a_szPackage, kZipSuffix, false)) {
    COsZip* poszip = OsMemNew(COsZip);
    if (poszip == nullptr) {
      OSLOG(OS_LOG_ERROR, "OsMemNew failed...");
      return OS_STS_FAIL;
    }
    const bool bLog = StrEndsWith(a_szPackage, "scannerservice.zvlog.zip", false) ||
                      StrEndsWith(a_szPackage, "scannertrace.zvlog.zip", false);
    const EOSSTS eossts = poszip->Decompress(a_szPackage, "", a_szDestination, a_pfncallback, posprogress, bLog);
    OsMemDelete(poszip);
    return eossts;
  }

  Reader reader;
  reader.szPackage = a_szPackage;
  reader.szDestination = a_szDestination;
  reader.pfncallback = a_pfncallback;
  reader.posprogress = posprogress;
  reader.bDump = a_bDump;
  reader.posfilePackage = OsMemNew(COsFile);
  reader.posfileOutput = OsMemNew(COsFile);
  reader.posfileDump = OsMemNew(COsFile);
  EOSSTS eossts = OS_STS_SUCCESS;
  if (reader.posfilePackage == nullptr || reader.posfileOutput == nullptr || reader.posfileDump == nullptr) {
    OSLOG(OS_LOG_ERROR, "OsMemNew failed...");
    eossts = OS_STS_FAIL;
  }
  // A dump that was asked for but cannot be opened stops the call before the destination is
  // touched.
  if (eossts == OS_STS_SUCCESS && a_bDump) {
    char szDump[OS_FILE_PATH_SIZE];
    LogFolder(szDump, sizeof(szDump));
    PathAppend(szDump, sizeof(szDump), "ospackagedump.txt");
    eossts = reader.posfileDump->Open(szDump, OS_FILEOPEN_CREATE, OS_FILEACCESS_WRITE, OS_FILESHARE_WRITE);
    if (eossts != OS_STS_SUCCESS) OSLOG(OS_LOG_ERROR, "Open failed...<%s>", szDump);
  }
  // A destination that does not exist yet is accepted; one that exists must be a folder.
  if (eossts == OS_STS_SUCCESS && OsFileExists(a_szDestination)) {
    OsFileInfo osfileinfo;
    eossts = OsFileGetFileInfo(a_szDestination, &osfileinfo);
    if (eossts != OS_STS_SUCCESS) {
      OSLOG(OS_LOG_ERROR, "OsFileFindFirst failed...<%s>", a_szPackage);
    } else if (osfileinfo.u32Type != OS_FILEINFO_FOLDER) {
      OSLOG(OS_LOG_ERROR, "Destination not a directory...<%s>", a_szDestination);
      eossts = OS_STS_FAIL;
    }
  }
  if (eossts == OS_STS_SUCCESS) eossts = Walk(&reader, a_bKeepExisting);
  // Walk returns with the package still open on success and failure alike, so it is closed here.
  // Close is guarded because an allocation may have failed.
  for (COsFile* posfile : {reader.posfilePackage, reader.posfileOutput, reader.posfileDump}) {
    if (posfile) posfile->Close();
    OsMemDelete(posfile);
  }
  return eossts;
}

}  // namespace cosfilepackage
