// The request table and the transfer trace.
#include "internal/usb/cosusb_ioctl.h"

#include <algorithm>
#include <cstdio>

#include "os_coslog.h"

namespace cosusb {
namespace {

using K = IoctlKind;

// Stands for codes beyond the table's end; its pipe is 0.
constexpr IoctlEntry kUnknown = {"???", 0, "USB???:", "USB???:", K::kRefused};
// Fills the gaps inside the table, so that the entries after them keep their index.
constexpr IoctlEntry kReserved = {"???", 3, "USB???:", "USB???:", K::kRefused};

// Indexed directly by the request code, so the order of the rows must match the OS_USBIOCTL_
// values: a row added or moved in the middle shifts the ones behind it. Code 3, for example, gives
// "control" on pipe 3. TraceBody uses the name and the first tag from here, but gets the tag of
// the data from DataTag.
constexpr IoctlEntry kTable[OS_USBIOCTL_LAST] = {
    {"undefined", 0, "none", "none", K::kRefused},
    {"bulkin", 1, "USBBIN:", "USBGET:", K::kRead},
    {"bulkout", 2, "USBBOU:", "USBPUT:", K::kWrite},
    {"control", 3, "USBCTL:", "USBCOU:", K::kControl},
    {"imagefront", 4, "USBIMF:", "USBGET:", K::kRead},
    {"imagerear", 5, "USBIMR:", "USBGET:", K::kRead},
    {"interrupt", 6, "USBINT:", "USBGET:", K::kInterrupt},
    {"canceliobulkin", 1, "USBCIN:", "USBPUT:", K::kCancel},
    {"canceliobulkout", 2, "USBCOU:", "USBPUT:", K::kCancel},
    {"canceliocontrol", 3, "USBCCT:", "USBPUT:", K::kCancel},
    {"cancelioimagefront", 4, "USBCIF:", "USBPUT:", K::kCancel},
    {"cancelioimagerear", 5, "USBCIR:", "USBPUT:", K::kCancel},
    {"canceliointerrupt", 6, "USBCIT:", "USBPUT:", K::kCancel},
    {"timeoutbulkin", 1, "USBTCI:", "USB???:", K::kTimeout},
    {"timeoutbulkout", 2, "USBTCO:", "USB???:", K::kTimeout},
    {"timeoutcontrol", 3, "USBTCC:", "USB???:", K::kTimeout},
    {"timeoutimagefront", 4, "USBTCF:", "USB???:", K::kTimeout},
    {"timeoutimagerear", 5, "USBTCR:", "USB???:", K::kTimeout},
    {"timeoutinterrupt", 6, "USBTCT:", "USB???:", K::kTimeout},
    {"resetall", 3, "USBRST:", "USBRST:", K::kResetAll},
    {"scsiin", 3, "SCSIIN:", "SCSIIN:", K::kRefused},
    {"scsiout", 3, "SCSIOU:", "SCSIOU:", K::kRefused},
    {"retrybulkin", 1, "USBRTI:", "USB???:", K::kRetry},
    {"retrybulkout", 2, "USBRTO:", "USB???:", K::kRetry},
    {"retrycontrol", 3, "USBRTC:", "USB???:", K::kRetry},
    {"retryimagefront", 4, "USBRTF:", "USB???:", K::kRetry},
    {"retryimagerear", 5, "USBRTR:", "USB???:", K::kRetry},
    {"retryinterrupt", 6, "USBRTT:", "USB???:", K::kRetry},
    {"getchunksizebulkin", 1, "USBCZI:", "USB???:", K::kChunkSize},
    {"getchunksizebulkout", 2, "USBCZO:", "USB???:", K::kChunkSize},
    {"getchunksizecontrol", 3, "USBCZC:", "USB???:", K::kChunkSize},
    {"getchunksizeimagefront", 4, "USBCZF:", "USB???:", K::kChunkSize},
    {"getchunksizeimagerear", 5, "USBCZR:", "USB???:", K::kChunkSize},
    {"getchunksizeinterrupt", 6, "USBCZT:", "USB???:", K::kChunkSize},
    {"scanbegin", 3, "USBSBN:", "USB???:", K::kScanBegin},
    kReserved,
    kReserved,
    kReserved,
    kReserved,
    {"deviceinfo", 3, "USBNFO:", "USB???:", K::kDeviceInfo},
    {"setminimumdataxfer", 1, "USBMDX:", "USBMDX:", K::kMinimumDataXfer},
    {"bulkinvariable", 1, "USBXIN:", "USBXET:", K::kRead},
    {"imagefrontvariable", 4, "USBXMF:", "USBXET:", K::kRead},
    {"imagerearvariable", 5, "USBXMR:", "USBXET:", K::kRead},
    {"lockin", 8, "USBLKI:", "USBGET:", K::kRead},
    {"lockout", 9, "USBLKO:", "USBPUT:", K::kWrite},
    {"mgrin", 10, "USBMGI:", "USBGET:", K::kRead},
    {"mgrout", 11, "USBMGO:", "USBPUT:", K::kWrite},
    {"canceliolockin", 8, "USBCLI:", "USBPUT:", K::kCancel},
    {"canceliolockout", 9, "USBCLO:", "USBPUT:", K::kCancel},
    {"canceliomgrin", 10, "USBCMI:", "USBPUT:", K::kCancel},
    {"canceliomgrout", 11, "USBCMO:", "USBPUT:", K::kCancel},
    {"bulkoutinterrupt", 12, "USBBKI:", "USBPUT:", K::kWrite},
    {"canceliobulkoutinterrupt", 12, "USBCKI:", "USBPUT:", K::kRefused},
};

// Room for a 7-character tag and 1362 bytes at 3 characters each, which is 4093 characters; a
// longer dump is cut by FormatDump.
constexpr size_t kTraceLine = 4096;

// Codes whose argument line shows the pipe's own time-out.
bool ShowsPipeTimeout(uint32_t a_u32Code) {
  // For other codes, control and interrupt among them, the trace shows -1 in place of the pipe's
  // time-out.
  switch (a_u32Code) {
    case OS_USBIOCTL_BULKIN:
    case OS_USBIOCTL_BULKOUT:
    case OS_USBIOCTL_IMAGEFRONT:
    case OS_USBIOCTL_IMAGEREAR:
    case OS_USBIOCTL_LOCKIN:
    case OS_USBIOCTL_LOCKOUT:
    case OS_USBIOCTL_MGRIN:
    case OS_USBIOCTL_MGROUT: return true;
    default: return false;
  }
}

// The data tag of a code for a trace kind; NULL when this kind dumps no data.
const char* DataTag(int32_t a_i32Kind, uint32_t a_u32Code, const void* a_pvCommand, uint32_t a_u32CommandSize) {
  switch (a_u32Code) {
    case OS_USBIOCTL_BULKIN:
    case OS_USBIOCTL_IMAGEFRONT:
    case OS_USBIOCTL_IMAGEREAR:
    case OS_USBIOCTL_INTERRUPT:
    case OS_USBIOCTL_LOCKIN:
    case OS_USBIOCTL_MGRIN: return "USBGET:";
    case OS_USBIOCTL_CONTROL: {
      // The first byte of a USB control command holds the direction in its top bit: 0xC0 reads
      // from the device, 0x40 writes to it. An absent or empty command counts as a write.
      const bool bIn =
          a_pvCommand != nullptr && a_u32CommandSize > 0 && (static_cast<const uint8_t*>(a_pvCommand)[0] & 0x80) != 0;
      if (bIn) return "USBCIN:";
      // Data going out is not changed by the call, so a trace made only afterwards leaves it out.
      return a_i32Kind == kTraceBoth ? "USBCOU:" : nullptr;
    }
    default: break;
  }
  // The two ranges rest on the numeric order of the codes. A code inserted between their ends
  // would be treated as outgoing data here without further notice.
  if (a_u32Code == OS_USBIOCTL_BULKOUT ||
      (a_u32Code >= OS_USBIOCTL_CANCELIOBULKIN && a_u32Code <= OS_USBIOCTL_CANCELIOINTERRUPT) ||
      a_u32Code == OS_USBIOCTL_LOCKOUT ||
      (a_u32Code >= OS_USBIOCTL_MGROUT && a_u32Code <= OS_USBIOCTL_CANCELIOBULKOUTINTERRUPT)) {
    return a_i32Kind == kTraceBoth ? "USBPUT:" : nullptr;
  }
  switch (a_u32Code) {
    case OS_USBIOCTL_RESETALL: return "USBRST:";
    case OS_USBIOCTL_SCSIIN: return "SCSIIN:";
    case OS_USBIOCTL_SCSIOUT: return "SCSIOU:";
    case OS_USBIOCTL_SETMINIMUMDATAXFER: return "USBMDX:";
    case OS_USBIOCTL_BULKINVARIABLE:
    case OS_USBIOCTL_IMAGEFRONTVARIABLE:
    case OS_USBIOCTL_IMAGEREARVARIABLE: return "USBXET:";
    default: return "USB???:";
  }
}

size_t DisplayLength() {
  // Without a positive length this gives 0, and the dumps shrink to their tag. The interrupt
  // thread's Dump differs: there such a length means no extra limit.
  const long lLength = g_poslog ? g_poslog->GetDebugDisplayLength() : 0;
  return lLength > 0 ? size_t(lLength) : 0;
}

// The log must exist, which IoctlTrace checks first. The arguments and the command belong to the
// trace before the call, the data to the one after it, and kTraceBoth writes all of them at once.
void TraceBody(int32_t a_i32Kind, uint32_t a_u32Code, const void* a_pvCommand, uint32_t a_u32CommandSize,
               const void* a_pvData, uint32_t a_u32DataSize, const int32_t* a_pi32PipeTimeouts, int32_t a_i32Timeout) {
  const IoctlEntry& entry = IoctlLookup(a_u32Code);
  char szLine[kTraceLine];
  if (a_i32Kind == kTraceBefore || a_i32Kind == kTraceBoth) {
    int32_t i32PipeTimeout = -1;
    // The array is indexed by pipe number. Among the codes that get here the highest is 11, for
    // mgrout, so the caller's array must reach that far.
    if (ShowsPipeTimeout(a_u32Code) && a_pi32PipeTimeouts != nullptr)
      i32PipeTimeout = a_pi32PipeTimeouts[entry.u32Pipe];
    g_poslog->Print(__FILE__, __LINE__, OS_LOG_TRACE, "%s", "");
    g_poslog->Print(__FILE__, __LINE__, OS_LOG_LIFECYCLE, "USBARG: ioctl:%s cmd:%p/%d data:%p/%d timeout:%d/%d",
                    entry.szName, a_pvCommand, int(a_u32CommandSize), a_pvData, int(a_u32DataSize), i32PipeTimeout,
                    a_i32Timeout);
    if (a_pvCommand != nullptr && a_u32CommandSize != 0) {
      FormatDump(szLine, sizeof(szLine), entry.szCommandTag, static_cast<const uint8_t*>(a_pvCommand),
                 std::min<size_t>(a_u32CommandSize, DisplayLength()));
      g_poslog->Print(__FILE__, __LINE__, OS_LOG_LIFECYCLE, "%s", szLine);
    }
  }
  if ((a_i32Kind == kTraceAfter || a_i32Kind == kTraceBoth) && a_pvData != nullptr && a_u32DataSize != 0) {
    const char* szTag = DataTag(a_i32Kind, a_u32Code, a_pvCommand, a_u32CommandSize);
    if (szTag != nullptr) {
      // The last four bytes of the shown range are left out.
      const size_t sizeShown = std::min<size_t>(a_u32DataSize, DisplayLength());
      // With 64 bytes of data and a display length of 32, 28 bytes are shown. At 4 or fewer only
      // the tag remains; the test keeps the unsigned subtraction from wrapping round.
      FormatDump(szLine, sizeof(szLine), szTag, static_cast<const uint8_t*>(a_pvData),
                 sizeShown > 4 ? sizeShown - 4 : 0);
      g_poslog->Print(__FILE__, __LINE__, OS_LOG_LIFECYCLE, "%s", szLine);
    }
  }
}

}  // namespace

// The reference is to a constant table entry, so it stays valid and the caller need not test for a
// missing one: a code out of range gives kUnknown, which is refused.
const IoctlEntry& IoctlLookup(uint32_t a_u32Code) {
  return a_u32Code < OS_USBIOCTL_LAST ? kTable[a_u32Code] : kUnknown;
}

uint32_t IoctlPipe(uint32_t a_u32Code) { return a_u32Code < OS_USBIOCTL_LAST ? kTable[a_u32Code].u32Pipe : 0; }

// Writes the tag and then the bytes in hex, cutting what does not fit. The result is ended with a
// zero unless the buffer has no size at all.
void FormatDump(char* a_szLine, size_t a_sizeLine, const char* a_szTag, const uint8_t* a_pu8Bytes, size_t a_sizeBytes) {
  if (a_sizeLine == 0) return;
  int iUsed = snprintf(a_szLine, a_sizeLine, "%s", a_szTag);
  // snprintf returns the length it wanted, not what it wrote, so a tag that was cut must be held
  // to the buffer's last position.
  size_t sizeUsed = iUsed < 0 ? 0 : std::min(size_t(iUsed), a_sizeLine - 1);
  // The strict comparison keeps a place for the end mark. In a buffer of 16 a 7-character tag
  // leaves room for two bytes, up to position 13; a third would need position 16.
  for (size_t i = 0; i < a_sizeBytes && sizeUsed + 3 < a_sizeLine; i++) {
    snprintf(a_szLine + sizeUsed, a_sizeLine - sizeUsed, " %02x", a_pu8Bytes[i]);
    sizeUsed += 3;
  }
  a_szLine[sizeUsed] = 0;
}

// The entry to the trace, with a_i32Kind telling which side of the call it is on. It costs next to
// nothing while the log is off.
void IoctlTrace(int32_t a_i32Kind, uint32_t a_u32Code, const void* a_pvCommand, uint32_t a_u32CommandSize,
                const void* a_pvData, uint32_t a_u32DataSize, const uint32_t* a_pu32Transferred,
                const int32_t* a_pi32PipeTimeouts, int32_t a_i32Timeout) {
  (void)a_pu32Transferred;  // the dump shows the buffer's size, not the bytes moved
  if (g_poslog == nullptr || g_poslog->GetDebug() == 0) return;
  // An exception from the logging must not reach the transfer being traced, so it ends here with
  // an error line.
  try {
    TraceBody(a_i32Kind, a_u32Code, a_pvCommand, a_u32CommandSize, a_pvData, a_u32DataSize, a_pi32PipeTimeouts,
              a_i32Timeout);
  } catch (...) {
    OSLOG(OS_LOG_ERROR, "usb>>> exception thrown during logging...");
  }
}

}  // namespace cosusb
