// The QXRSPL01 split stream: a file cut into 32 MiB segments, each coded by
// the block compressor behind its u32 length.
#include <algorithm>
#include <cstring>

#include "internal/core/cosbyteorder.h"
#include "os_cosfile.h"
#include "os_cosfilecompress.h"
#include "os_cosfilesplit.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosstring.h"

namespace cosfilesplit {
namespace {

// Files with these extensions are taken as text and get the rotation sort.
constexpr const char* kTextExtensions[] = {".hst", ".idp", ".inf", ".ini", ".list", ".log", ".profile", ".txt", ".xml"};
// The test is inclusive: a text file of exactly 134217728 bytes, which is four full segments,
// still gets the sort. Trace logs settled by the sniff in ChooseMethod return before this limit is
// looked at.
constexpr uint64_t kTextLimit = 134217728;  // larger text files get PackBits alone
// Both the smallest trace log that is sniffed and the number of bytes read from it, so a file that
// passes the size test can fill the whole sniff buffer.
constexpr uint32_t kSniffBytes = 32;

// The memory a call holds, freed with it whatever the outcome.
class Buffers {
 public:
  Buffers() = default;
  ~Buffers() {
    for (uint8_t* pu8 : m_apu8) {
      // The log class and flag match those of the allocation in Get. Slots that were not filled
      // are still null and are passed over.
      if (pu8 != nullptr) OsMemFree(pu8, __FILE__, __LINE__, OS_LOG_MEMVIRTUAL, true);
    }
    if (m_pu32Sorted != nullptr) OsMemFree(m_pu32Sorted, __FILE__, __LINE__, OS_LOG_MEMVIRTUAL, true);
    if (m_pu32Initial != nullptr) OsMemFree(m_pu32Initial, __FILE__, __LINE__, OS_LOG_MEMVIRTUAL, true);
  }
  // Two copies would free the same blocks twice, so the object stays where it was made.
  Buffers(const Buffers&) = delete;
  Buffers& operator=(const Buffers&) = delete;

  // Fills one of the slots 0 to 2 and keeps ownership; the caller uses the pointer only while this
  // object lives. A slot is meant to be filled once, because a second call for it would overwrite
  // the pointer without freeing the first block. On failure it logs and returns null, and the
  // caller has to stop.
  uint8_t* Get(int a_iSlot, uint64_t a_u64Bytes, const char* a_szName) {
    m_apu8[a_iSlot] = static_cast<uint8_t*>(
        OsMemAlloc(static_cast<size_t>(a_u64Bytes), __FILE__, __LINE__, OS_LOG_MEMVIRTUAL, true, a_szName));
    if (m_apu8[a_iSlot] == nullptr) OSLOG(OS_LOG_ERROR, "OsMemAlloc failed...");
    return m_apu8[a_iSlot];
  }

  // Nothing in this class allocates these two. Compress gets their addresses and that of the
  // capacity for each segment, so what one segment leaves here is there for the next. The
  // destructor frees what it finds, so it must be OsMemAlloc memory of the virtual kind.
  uint32_t* m_pu32Sorted = nullptr;
  uint32_t* m_pu32Initial = nullptr;
  uint32_t m_u32Capacity = 0;

 private:
  uint8_t* m_apu8[3] = {nullptr, nullptr, nullptr};
};

// A file object made for the call and deleted with it.
class OwnedFile {
 public:
  // The allocation can give null. Callers test Get() before the first use of the arrow operator,
  // which does no check of its own.
  OwnedFile() : m_posfile(OsMemNew(COsFile)) {}
  ~OwnedFile() {
    if (m_posfile != nullptr) {
      // Close is called even if Open failed or was never reached, so early returns need no cleanup
      // of their own.
      m_posfile->Close();
      OsMemDelete(m_posfile);
    }
  }
  OwnedFile(const OwnedFile&) = delete;
  OwnedFile& operator=(const OwnedFile&) = delete;
  COsFile* operator->() const { return m_posfile; }
  COsFile* Get() const { return m_posfile; }

 private:
  COsFile* m_posfile;
};

// Starts at the highest byte and shifts each lower one in below it. The bytes 34 12 with a count
// of 2 give 0x12, then 0x1234. The count may be at most 8, or the top bytes would be shifted out.
uint64_t GetLe(const uint8_t* a_pu8, int a_iBytes) {
  uint64_t u64 = 0;
  for (int i = a_iBytes - 1; i >= 0; --i) u64 = u64 << 8 | a_pu8[i];
  return u64;
}

// Reads until the count is met or the file ends; the count says how many
// bytes came.
EOSSTS ReadFull(COsFile* a_posfile, uint8_t* a_pu8, uint32_t a_u32Bytes, uint32_t* a_pu32Read) {
  uint32_t u32Have = 0;
  while (u32Have < a_u32Bytes) {
    uint32_t u32Read = 0;
    const EOSSTS eossts = a_posfile->Read(a_pu8 + u32Have, a_u32Bytes - u32Have, &u32Read);
    // The caller's count is not set on this path, so it means something only after success.
    if (eossts != OS_STS_SUCCESS) return eossts;
    // A successful read of no bytes is the end of the file and not an error here. Callers that
    // need the full count compare it themselves.
    if (u32Read == 0) break;
    u32Have += u32Read;
  }
  *a_pu32Read = u32Have;
  return OS_STS_SUCCESS;
}

// Writes once and turns a short write into a failure. The running total, which may be null, grows
// only when all bytes went out, so after an error it covers the complete writes alone.
EOSSTS WriteAll(COsFile* a_posfile, const uint8_t* a_pu8, uint32_t a_u32Bytes, uint64_t* a_pu64Written) {
  uint32_t u32Written = 0;
  EOSSTS eossts = a_posfile->Write(a_pu8, a_u32Bytes, &u32Written);
  if (eossts == OS_STS_SUCCESS && u32Written != a_u32Bytes) eossts = OS_STS_FAIL;
  if (eossts == OS_STS_SUCCESS && a_pu64Written != nullptr) *a_pu64Written += a_u32Bytes;
  return eossts;
}

// Fills bytes 0 to 27: tag, header size, length field size, original size as two words, segment
// size. The low word comes first, so the reader can take both as one 8-byte little-endian value: 5
// GiB is stored as 0x40000000 and then 1.
void MakeHeader(uint8_t* a_pu8, uint64_t a_u64Original, uint32_t a_u32SegmentSize) {
  std::memcpy(a_pu8, OS_FILESPLIT_TAG, 8);
  cosbyteorder::StoreLe32(a_pu8 + 8, OS_FILESPLIT_HEADER_SIZE);
  cosbyteorder::StoreLe32(a_pu8 + 12, OS_FILESPLIT_LENGTH_SIZE);
  cosbyteorder::StoreLe32(a_pu8 + 16, static_cast<uint32_t>(a_u64Original));
  cosbyteorder::StoreLe32(a_pu8 + 20, static_cast<uint32_t>(a_u64Original >> 32));
  cosbyteorder::StoreLe32(a_pu8 + 24, a_u32SegmentSize);
}

// Tab to carriage return, and space to tilde. Zero bytes, DEL and anything from 0x80 up count as
// binary, so text with accented letters in UTF-8 does too.
bool IsTextByte(uint8_t a_u8) { return (a_u8 >= 0x09 && a_u8 <= 0x0D) || (a_u8 >= 0x20 && a_u8 <= 0x7E); }

// The method for a path, sniffing the start of a trace log. The file is left
// at its start.
EOSSTS ChooseMethod(const char* a_szPath, COsFile* a_posfile, uint64_t a_u64Size, uint32_t* a_pu32Method) {
  char szLower[OS_FILE_PATH_SIZE * 2];
  size_t size = 0;
  // Stops one byte before the end of the buffer so that the terminator has room. Only A to Z are
  // folded, whatever the locale.
  for (; a_szPath[size] != '\0' && size + 1 < sizeof(szLower); ++size) {
    const char c = a_szPath[size];
    szLower[size] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  szLower[size] = '\0';
  *a_pu32Method = OS_FILECOMPRESS_PACKBITS;
  // This is the last dot of the whole path, not of the file name. For "a.txt/readme" the extension
  // is ".txt/readme", which matches no entry, so the file gets PackBits.
  const char* szExtension = std::strrchr(szLower, '.');
  if (szExtension == nullptr) return OS_STS_SUCCESS;
  bool bText = false;
  // The whole extension must match: "x.LOG" counts as text after the folding above, while
  // "x.log.1" ends in ".1" and does not.
  for (const char* sz : kTextExtensions) bText = bText || std::strcmp(szExtension, sz) == 0;
  if (!bText) return OS_STS_SUCCESS;
  // The search covers the whole path, so a directory name containing "dsp" or "trace_" also makes
  // a .log file subject to the sniff.
  if (std::strcmp(szExtension, ".log") == 0 &&
      (std::strstr(szLower, "trace_") != nullptr || std::strstr(szLower, "dsp") != nullptr)) {
    // Too short to fill the sniff buffer, so it is taken as text without a read, and the file
    // position has not moved.
    if (a_u64Size < kSniffBytes) {
      *a_pu32Method = OS_FILECOMPRESS_BWT;
      return OS_STS_SUCCESS;
    }
    uint8_t au8[kSniffBytes];
    uint32_t u32Read = 0;
    EOSSTS eossts = ReadFull(a_posfile, au8, kSniffBytes, &u32Read);
    if (eossts == OS_STS_SUCCESS && u32Read != kSniffBytes) eossts = OS_STS_FAIL;
    if (eossts != OS_STS_SUCCESS) {
      OSLOG(OS_LOG_ERROR, "Read failed...<%s>", a_szPath);
      return eossts;
    }
    bool bPrintable = true;
    // The first three bytes have no say, so a UTF-8 byte order mark does not make a log binary.
    // The other 29 must all be text bytes.
    for (uint32_t i = 3; i < kSniffBytes; ++i) bPrintable = bPrintable && IsTextByte(au8[i]);
    *a_pu32Method = bPrintable ? OS_FILECOMPRESS_BWT : OS_FILECOMPRESS_PACKBITS;
    // The caller reads its segments from the current position. Without the rewind the first 32
    // bytes would be missing from the stream and the last segment would come up short.
    eossts = a_posfile->SetFilePointer64(OS_FILEPOINTER_BEGIN, 0);
    if (eossts != OS_STS_SUCCESS) {
      OSLOG(OS_LOG_ERROR, "SetFilePointer64 failed...<%s>", a_szPath);
    }
    return eossts;
  }
  *a_pu32Method = a_u64Size <= kTextLimit ? OS_FILECOMPRESS_BWT : OS_FILECOMPRESS_PACKBITS;
  return OS_STS_SUCCESS;
}

}  // namespace
}  // namespace cosfilesplit

using namespace cosfilesplit;

// Appends the stream at the output's current position, holding one segment in memory at a time.
// The output belongs to the caller: it is not closed here, and after a failure or a cancel it
// keeps what was already written, with the count of those bytes in a_pu64Written.
EOSSTS OsFileSplitWrite(COsFile* a_posfileOutput, uint64_t* a_pu64Written, const char* a_szSource, uint32_t a_u32Method,
                        OsFilePackageCallback a_pfncallback, OsFilePackageProgress* a_posfilepackageprogress,
                        const uint64_t* a_pu64Budget) {
  // Cleared before the argument check, so a caller that ignores the status still sees zero.
  if (a_pu64Written != nullptr) *a_pu64Written = 0;
  if (a_posfileOutput == nullptr || a_pu64Written == nullptr || a_szSource == nullptr) {
    OSLOG(OS_LOG_ERROR, "OsFileSplitWrite: missing argument...");
    return OS_STS_BADARG;
  }
  OwnedFile source;
  if (source.Get() == nullptr) {
    OSLOG(OS_LOG_ERROR, "OsMemNew failed...<%s>", a_szSource);
    return OS_STS_FAIL;
  }
  EOSSTS eossts = source->Open(a_szSource, OS_FILEOPEN_OPEN, OS_FILEACCESS_READ, OS_FILESHARE_READ);
  if (eossts != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "Open failed...<%s>", a_szSource);
    return eossts;
  }
  uint64_t u64Size = 0;
  eossts = source->Size64(&u64Size);
  if (eossts != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "Size64 failed...<%s>", a_szSource);
    return eossts;
  }
  // The progress bytes this file may account for, its own size unless the caller gives another
  // figure. Compress works on this local copy, and what is left of it is added by the last report,
  // so the caller's value stays unchanged.
  uint64_t u64Budget = a_pu64Budget != nullptr ? *a_pu64Budget : u64Size;
  uint32_t u32Method = a_u32Method;
  if (u32Method == OS_FILESPLIT_METHOD_AUTO) {
    eossts = ChooseMethod(a_szSource, source.Get(), u64Size, &u32Method);
    if (eossts != OS_STS_SUCCESS) return eossts;
  }
  Buffers buffers;
  // No larger than the file needs: a 10-byte file gets 10 bytes, a 40 MiB file gets one segment of
  // 32 MiB. An empty file still asks for one byte, so the allocation is never of size zero.
  const uint32_t u32InputSize =
      static_cast<uint32_t>(std::max<uint64_t>(1, std::min<uint64_t>(u64Size, OS_FILESPLIT_SEGMENT_SIZE)));
  uint8_t* pu8Input = buffers.Get(0, u32InputSize, "OsFileSplitWrite input");
  if (pu8Input == nullptr) return OS_STS_FAIL;

  uint8_t au8Header[OS_FILESPLIT_HEADER_SIZE];
  auto writeFailed = [&](EOSSTS a_eossts) {
    OSLOG(OS_LOG_ERROR, "Write failed...<%s>", a_szSource);
    return a_eossts;
  };
  // Counts the file as one finished item and adds the given bytes. It uses the progress object and
  // the callback unchecked, so it may run only when bReport is set. The callback's status becomes
  // the result of the whole call.
  auto report = [&](uint64_t a_u64Bytes) {
    a_posfilepackageprogress->u32ItemsDone += 1;
    a_posfilepackageprogress->u64BytesDone += a_u64Bytes;
    const EOSSTS eosstsCallback = a_pfncallback(a_posfilepackageprogress);
    if (eosstsCallback != OS_STS_SUCCESS) OSTRACE(OS_LOG_TRACE, "Cancel requested...<%s>", a_szSource);
    return eosstsCallback;
  };
  const bool bReport = a_pfncallback != nullptr && a_posfilepackageprogress != nullptr;

  // Files of 0 or 1 byte bypass the compressor. Their stream is the header with segment size 0, a
  // length field equal to the file size, and the byte itself if there is one.
  if (u64Size <= 1) {
    uint32_t u32Read = 0;
    if (u64Size == 1) {
      eossts = ReadFull(source.Get(), pu8Input, 1, &u32Read);
      if (eossts == OS_STS_SUCCESS && u32Read != 1) eossts = OS_STS_FAIL;
      if (eossts != OS_STS_SUCCESS) {
        OSLOG(OS_LOG_ERROR, "Read failed...<%s>", a_szSource);
        return eossts;
      }
    }
    MakeHeader(au8Header, u64Size, 0);
    uint8_t au8Size[4];
    cosbyteorder::StoreLe32(au8Size, static_cast<uint32_t>(u64Size));
    if ((eossts = WriteAll(a_posfileOutput, au8Header, sizeof(au8Header), a_pu64Written)) != OS_STS_SUCCESS ||
        (eossts = WriteAll(a_posfileOutput, au8Size, sizeof(au8Size), a_pu64Written)) != OS_STS_SUCCESS ||
        (u64Size == 1 && (eossts = WriteAll(a_posfileOutput, pu8Input, 1, a_pu64Written)) != OS_STS_SUCCESS)) {
      return writeFailed(eossts);
    }
    // Compress has not run, so the budget is still whole and is credited at once.
    return bReport ? report(u64Budget) : OS_STS_SUCCESS;
  }

  // A segment's stream must fit what a reader holds for it: the segment
  // size and the decoder's room. Compress stops at the buffer's end.
  const uint32_t u32OutputSize = OS_FILESPLIT_SEGMENT_SIZE + OS_FILECOMPRESS_ROOM;
  uint8_t* pu8Output = buffers.Get(1, u32OutputSize, "OsFileSplitWrite output");
  uint8_t* pu8Work = buffers.Get(2, OS_FILECOMPRESS_WORK_SIZE, "OsFileSplitWrite work");
  if (pu8Output == nullptr || pu8Work == nullptr) return OS_STS_FAIL;
  uint64_t u64Done = 0;
  // Each turn codes one segment. A file of 80 MiB gives segments of 32, 32 and 16 MiB.
  while (u64Done < u64Size) {
    const uint32_t u32Segment = static_cast<uint32_t>(std::min<uint64_t>(u64Size - u64Done, OS_FILESPLIT_SEGMENT_SIZE));
    uint32_t u32Read = 0;
    eossts = ReadFull(source.Get(), pu8Input, u32Segment, &u32Read);
    // A file that shrinks meanwhile cannot give the size the header states.
    if (eossts == OS_STS_SUCCESS && u32Read != u32Segment) eossts = OS_STS_FAIL;
    if (eossts != OS_STS_SUCCESS) {
      OSLOG(OS_LOG_ERROR, "Read failed...<%s>", a_szSource);
      return eossts;
    }
    uint32_t u32Stream = 0;
    // Both values are kept so that a second attempt at this segment can start from the same
    // progress. The progress object is read only when reporting is on, since it may be null
    // otherwise.
    const uint64_t u64BudgetBefore = u64Budget;
    const uint64_t u64DoneBefore = bReport ? a_posfilepackageprogress->u64BytesDone : 0;
    eossts = Compress(pu8Output, u32OutputSize, &u32Stream, pu8Input, u32Segment, u32Method, pu8Work,
                      &buffers.m_pu32Sorted, &buffers.m_pu32Initial, &buffers.m_u32Capacity,
                      bReport ? a_pfncallback : nullptr, a_posfilepackageprogress, &u64Budget);
    // Only the plain failure status leads to a second attempt; other statuses fall through to the
    // error exit. u32Method is not changed, so the next segment starts with PackBits again.
    if (eossts == OS_STS_FAIL && u32Method == OS_FILECOMPRESS_PACKBITS) {
      // Runs of exactly three bytes grow under PackBits alone past what a
      // reader's segment buffer holds; the transform turns them into long
      // runs. The segment is reported once.
      OSLOG(OS_LOG_TRACE, "Segment at %llu does not fit with PackBits alone, using the transform...<%s>",
            static_cast<unsigned long long>(u64Done), a_szSource);
      // Takes back what the first attempt may have counted; otherwise the same source bytes would
      // be counted twice.
      u64Budget = u64BudgetBefore;
      if (bReport) a_posfilepackageprogress->u64BytesDone = u64DoneBefore;
      eossts = Compress(pu8Output, u32OutputSize, &u32Stream, pu8Input, u32Segment, OS_FILECOMPRESS_BWT, pu8Work,
                        &buffers.m_pu32Sorted, &buffers.m_pu32Initial, &buffers.m_u32Capacity,
                        bReport ? a_pfncallback : nullptr, a_posfilepackageprogress, &u64Budget);
    }
    if (eossts != OS_STS_SUCCESS) {
      OSLOG(OS_LOG_ERROR, "Compress failed...<%s>", a_szSource);
      return eossts;
    }
    // The header waits until the first segment has been coded, so a failure in that step leaves
    // the output untouched.
    if (u64Done == 0) {
      MakeHeader(au8Header, u64Size, OS_FILESPLIT_SEGMENT_SIZE);
      if ((eossts = WriteAll(a_posfileOutput, au8Header, sizeof(au8Header), a_pu64Written)) != OS_STS_SUCCESS) {
        return writeFailed(eossts);
      }
    }
    uint8_t au8Length[4];
    cosbyteorder::StoreLe32(au8Length, u32Stream);
    if ((eossts = WriteAll(a_posfileOutput, au8Length, sizeof(au8Length), a_pu64Written)) != OS_STS_SUCCESS ||
        (eossts = WriteAll(a_posfileOutput, pu8Output, u32Stream, a_pu64Written)) != OS_STS_SUCCESS) {
      return writeFailed(eossts);
    }
    // Advances by source bytes, not by the length of the coded stream, because the loop runs
    // against the source size.
    u64Done += u32Segment;
  }
  // All data is written by now, yet a cancel from this last callback is still returned as the
  // result.
  return bReport ? report(u64Budget) : OS_STS_SUCCESS;
}

namespace cosfilesplit {
namespace {

// The reader's failures after the output exists delete it.
class OutputFile {
 public:
  // Keeps the pointer and not a copy, so the path string must outlive this object.
  explicit OutputFile(const char* a_szPath) : m_szPath(a_szPath) {}
  // Whether the file was open has to be asked before Close. If Open never succeeded, nothing is
  // deleted, so a file already at that path is not removed on account of this call. Closing comes
  // before deleting so that our own handle does not stand in the way.
  ~OutputFile() {
    const bool bOpened = m_file.Get() != nullptr && m_file->IsOpen();
    if (m_file.Get() != nullptr) m_file->Close();
    if (bOpened && !m_bKeep) OsFileDelete(m_szPath, 2, false, false, false);
  }
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  OwnedFile& File() { return m_file; }
  // To be called as the last step, once the content is complete and the final callback has agreed.
  void Keep() { m_bKeep = true; }

 private:
  const char* m_szPath;
  OwnedFile m_file;
  bool m_bKeep = false;
};

// A length field: its first min(size, 4) bytes, the rest skipped. The end
// of the input where a field would start sets the end flag.
EOSSTS ReadLength(COsFile* a_posfile, uint32_t a_u32FieldSize, uint64_t* a_pu64Length, bool* a_pbEnd) {
  *a_pbEnd = false;
  // The zeros stand in for the bytes a field shorter than four does not have: a 2-byte field
  // holding 10 01 (hex) reads as 0x0110, or 272.
  uint8_t au8[4] = {0, 0, 0, 0};
  const uint32_t u32Take = std::min<uint32_t>(a_u32FieldSize, 4);
  uint32_t u32Read = 0;
  EOSSTS eossts = ReadFull(a_posfile, au8, u32Take, &u32Read);
  if (eossts != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "Read failed...");
    return eossts;
  }
  // A field size of 0 also reads nothing, but that is not the end of the input; it gives the
  // length 0 instead.
  if (u32Read == 0 && u32Take > 0) {
    *a_pbEnd = true;
    return OS_STS_SUCCESS;
  }
  // Some bytes of the field came but not all, so the stream is cut inside a field. Unlike an end
  // before the field, this is an error.
  if (u32Read != u32Take) {
    OSLOG(OS_LOG_ERROR, "Error reading chunk...");
    return OS_STS_FAIL;
  }
  // With a field size of 8, four bytes are read and four skipped. The skipped bytes have no
  // influence on the length.
  if (a_u32FieldSize > 4) {
    eossts = a_posfile->SetFilePointer64(OS_FILEPOINTER_CURRENT, a_u32FieldSize - 4);
    if (eossts != OS_STS_SUCCESS) {
      OSLOG(OS_LOG_ERROR, "SetFilePointer64 failed...");
      return eossts;
    }
  }
  *a_pu64Length = GetLe(au8, 4);
  return OS_STS_SUCCESS;
}

}  // namespace
}  // namespace cosfilesplit

// Reads the header at the input's current position, then decodes segment by segment into a new
// file until the stated size is reached. The input stays open and belongs to the caller. Once the
// output has been opened, every failure or cancel deletes it, and a_pu64Original stays 0 unless
// the call succeeds.
EOSSTS OsFileSplitRead(const char* a_szOutput, uint64_t* a_pu64Original, COsFile* a_posfileInput,
                       uint64_t a_u64StreamLength, OsFilePackageCallback a_pfncallback,
                       OsFilePackageProgress* a_posfilepackageprogress) {
  (void)a_u64StreamLength;  // read until the original size is reached
  if (a_pu64Original != nullptr) *a_pu64Original = 0;
  if (a_szOutput == nullptr || a_pu64Original == nullptr || a_posfileInput == nullptr) {
    OSLOG(OS_LOG_ERROR, "OsFileSplitRead: missing argument...");
    return OS_STS_BADARG;
  }
  uint8_t au8Header[OS_FILESPLIT_HEADER_SIZE];
  std::memset(au8Header, 0, sizeof(au8Header));
  uint32_t u32Read = 0;
  // The first 16 bytes hold the tag and the header size, which is enough to tell whether this is a
  // split stream and how much header to read.
  EOSSTS eossts = ReadFull(a_posfileInput, au8Header, 16, &u32Read);
  if (eossts == OS_STS_SUCCESS && u32Read != 16) eossts = OS_STS_FAIL;
  if (eossts != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "Read failed...");
    return eossts;
  }
  if (std::memcmp(au8Header, OS_FILESPLIT_TAG, 8) != 0) {
    OSLOG(OS_LOG_ERROR, "Not a split file...");
    return OS_STS_FAIL;
  }
  const uint32_t u32HeaderSize = static_cast<uint32_t>(GetLe(au8Header + 8, 4));
  // Reads no more than the buffer holds, whatever size the header claims.
  const uint32_t u32Take = std::min<uint32_t>(u32HeaderSize, OS_FILESPLIT_HEADER_SIZE);
  // Fields that a shorter header lacks then read as 0. With a header size of 24, for example, the
  // segment size becomes 0, which is accepted only if the original size is 0 or 1.
  std::memset(au8Header, 0, sizeof(au8Header));
  // Goes back over the 16 bytes to read the header as a whole. The seek is relative because the
  // stream need not begin at the start of the input file.
  eossts = a_posfileInput->SetFilePointer64(OS_FILEPOINTER_CURRENT, -16);
  if (eossts != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "SetFilePointer64 failed...");
    return eossts;
  }
  eossts = ReadFull(a_posfileInput, au8Header, u32Take, &u32Read);
  if (eossts == OS_STS_SUCCESS && u32Read != u32Take) eossts = OS_STS_FAIL;
  if (eossts != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "Read failed...");
    return eossts;
  }
  // A longer header is allowed: its extra bytes are skipped, so that the position is at the first
  // length field.
  if (u32HeaderSize > OS_FILESPLIT_HEADER_SIZE) {
    eossts = a_posfileInput->SetFilePointer64(OS_FILEPOINTER_CURRENT, u32HeaderSize - OS_FILESPLIT_HEADER_SIZE);
    if (eossts != OS_STS_SUCCESS) {
      OSLOG(OS_LOG_ERROR, "SetFilePointer64 failed...");
      return eossts;
    }
  }
  const uint32_t u32LengthSize = static_cast<uint32_t>(GetLe(au8Header + 12, 4));
  const uint64_t u64Original = GetLe(au8Header + 16, 8);
  const uint32_t u32SegmentSize = static_cast<uint32_t>(GetLe(au8Header + 24, 4));
  // The buffers follow the stored segment size: one we do not write is
  // refused before anything is allocated or created.
  if (u64Original > 1 && (u32SegmentSize == 0 || u32SegmentSize > OS_FILESPLIT_SEGMENT_SIZE)) {
    OSLOG(OS_LOG_ERROR, "Not a split file: segment size %u...", u32SegmentSize);
    return OS_STS_FAIL;
  }

  // Created only after the header has been accepted, so a refused stream does not touch an
  // existing file at the output path.
  OutputFile output(a_szOutput);
  if (output.File().Get() == nullptr) {
    OSLOG(OS_LOG_ERROR, "OsMemNew failed...");
    return OS_STS_FAIL;
  }
  eossts = output.File()->Open(a_szOutput, OS_FILEOPEN_CREATE, OS_FILEACCESS_WRITE, OS_FILESHARE_WRITE);
  if (eossts != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "Open failed...");
    return eossts;
  }
  COsFile* posfileOut = output.File().Get();
  const bool bReport = a_pfncallback != nullptr && a_posfilepackageprogress != nullptr;
  auto report = [&](uint64_t a_u64Bytes, uint32_t a_u32Items) {
    a_posfilepackageprogress->u64BytesDone += a_u64Bytes;
    a_posfilepackageprogress->u32ItemsDone += a_u32Items;
    const EOSSTS eosstsCallback = a_pfncallback(a_posfilepackageprogress);
    if (eosstsCallback != OS_STS_SUCCESS) OSTRACE(OS_LOG_TRACE, "Cancel requested...<%s>", a_szOutput);
    return eosstsCallback;
  };

  // The counterpart of the writer's short form. The length field is skipped unread, since the
  // header already gives the size, and the byte is copied as it is.
  if (u64Original <= 1) {
    eossts = a_posfileInput->SetFilePointer64(OS_FILEPOINTER_CURRENT, u32LengthSize);
    if (eossts != OS_STS_SUCCESS) {
      OSLOG(OS_LOG_ERROR, "SetFilePointer64 failed...");
      return eossts;
    }
    if (u64Original == 1) {
      uint8_t u8 = 0;
      eossts = ReadFull(a_posfileInput, &u8, 1, &u32Read);
      if (eossts != OS_STS_SUCCESS) {
        OSLOG(OS_LOG_ERROR, "Read failed...");
        return eossts;
      }
      if (u32Read != 1) {
        OSLOG(OS_LOG_ERROR, "Error reading chunk...");
        return OS_STS_FAIL;
      }
      if ((eossts = WriteAll(posfileOut, &u8, 1, nullptr)) != OS_STS_SUCCESS) {
        OSLOG(OS_LOG_ERROR, "Write failed...");
        return eossts;
      }
    }
    // The callback comes before Keep, so a cancel here removes the output.
    if (bReport && (eossts = report(u64Original, 1)) != OS_STS_SUCCESS) return eossts;
    output.Keep();
    *a_pu64Original = u64Original;
    return OS_STS_SUCCESS;
  }

  Buffers buffers;
  // The segment size was checked above, so this sum is at most the writer's output buffer size.
  // The same figure bounds both the stored stream and the decoded data.
  const uint32_t u32BufferSize = u32SegmentSize + OS_FILECOMPRESS_ROOM;
  uint8_t* pu8Input = buffers.Get(0, u32BufferSize, "OsFileSplitRead input");
  // Each allocation is tried only if the one before it succeeded, so the single test of the last
  // pointer covers all three.
  uint8_t* pu8Output = pu8Input != nullptr ? buffers.Get(1, u32BufferSize, "OsFileSplitRead output") : nullptr;
  uint8_t* pu8Work = pu8Output != nullptr ? buffers.Get(2, OS_FILECOMPRESS_WORK_SIZE, "OsFileSplitRead work") : nullptr;
  if (pu8Work == nullptr) return OS_STS_FAIL;
  uint64_t u64Written = 0;
  while (u64Written < u64Original) {
    uint64_t u64Stored = 0;
    bool bEnd = false;
    if ((eossts = cosfilesplit::ReadLength(a_posfileInput, u32LengthSize, &u64Stored, &bEnd)) != OS_STS_SUCCESS) {
      return eossts;
    }
    // A stream that ends early is judged by the size it gave.
    if (bEnd) break;
    // Checked at 64 bits before the length is narrowed and before anything is read, because the
    // read below fills pu8Input with that many bytes.
    if (u64Stored > u32BufferSize) {
      OSLOG(OS_LOG_ERROR, "Error reading chunk...");
      return OS_STS_FAIL;
    }
    const uint32_t u32Stored = static_cast<uint32_t>(u64Stored);
    eossts = ReadFull(a_posfileInput, pu8Input, u32Stored, &u32Read);
    if (eossts != OS_STS_SUCCESS) {
      OSLOG(OS_LOG_ERROR, "Read failed...");
      return eossts;
    }
    if (u32Read != u32Stored) {
      OSLOG(OS_LOG_ERROR, "Error reading chunk...");
      return OS_STS_FAIL;
    }
    uint32_t u32Decoded = 0;
    // Whatever status the decoder gives, the caller sees the general failure.
    if (Decompress(pu8Output, u32BufferSize, &u32Decoded, pu8Input, u32Stored, pu8Work) != OS_STS_SUCCESS) {
      OSLOG(OS_LOG_ERROR, "Decompress failed...");
      return OS_STS_FAIL;
    }
    // A segment never holds more than what is left of the file.
    if (u32Decoded > u64Original - u64Written) {
      OSLOG(OS_LOG_ERROR, "Decompressed size doesn't match original size (%llu != %llu)...",
            static_cast<unsigned long long>(u64Written + u32Decoded), static_cast<unsigned long long>(u64Original));
      return OS_STS_FAIL;
    }
    // This also advances u64Written, which drives the loop. The check above keeps it from passing
    // u64Original, so the subtraction there cannot wrap on a later turn.
    if ((eossts = WriteAll(posfileOut, pu8Output, u32Decoded, &u64Written)) != OS_STS_SUCCESS) {
      OSLOG(OS_LOG_ERROR, "Write failed...");
      return eossts;
    }
    // Segments add bytes but no items; the file counts as one item after the loop. A cancel here
    // leaves the loop and the partial output is deleted.
    if (bReport && (eossts = report(u32Decoded, 0)) != OS_STS_SUCCESS) return eossts;
  }
  // Catches a stream that ended early. If the header says 70 MiB and the input ends after two
  // segments of 32 MiB, 64 MiB does not match and the output is removed.
  if (u64Written != u64Original) {
    OSLOG(OS_LOG_ERROR, "Decompressed size doesn't match original size (%llu != %llu)...",
          static_cast<unsigned long long>(u64Written), static_cast<unsigned long long>(u64Original));
    return OS_STS_FAIL;
  }
  // The bytes were reported segment by segment, so only the item is added. A cancel at this point
  // still deletes the output, although it is complete.
  if (bReport && (eossts = report(0, 1)) != OS_STS_SUCCESS) return eossts;
  output.Keep();
  *a_pu64Original = u64Original;
  return OS_STS_SUCCESS;
}
