// What both request dispatchers share: the request table (name, pipe, trace
// tags and kind of each code) and the transfer trace.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os_cossts.h"
#include "os_cosusbioctl.h"
#include "os_cosusbopen.h"

class COsUsbImpl;
struct OsUsbImplPod;

namespace cosusb {

// How the dispatchers treat a request code.
enum class IoctlKind : uint8_t {
  kRefused,
  kRead,
  kWrite,
  kControl,
  kInterrupt,
  kCancel,
  kTimeout,
  kResetAll,
  kRetry,
  kChunkSize,
  kScanBegin,
  kDeviceInfo,
  kMinimumDataXfer,
};

struct IoctlEntry {
  const char* szName;        // trace name
  uint32_t u32Pipe;          // the logical pipe the request acts on
  const char* szCommandTag;  // heads the dump of the command bytes
  const char* szDataTag;     // heads the dump of the data bytes
  IoctlKind kind;
};

// The entry of a code; codes past the table answer the "???" entry, refused.
const IoctlEntry& IoctlLookup(uint32_t a_u32Code);
// The pipe of a code, 0 past the table.
uint32_t IoctlPipe(uint32_t a_u32Code);

// One request of either dispatcher, as the caller gave it.
struct IoctlRequest {
  COsUsbImpl* posusbimpl;
  OsUsbImplPod* ppod;
  uint32_t u32Code;
  const IoctlEntry* pentry;
  EOSUSBPIPE eosusbpipe;
  void* pvCommand;
  uint32_t u32Command;
  void* pvData;
  uint32_t u32Data;
  uint32_t* pu32Transferred;
  int32_t lTimeoutMs;
  bool blNetwork;  // on the network wires

  // The transfer trace of the request (kind as below).
  void Trace(int32_t a_i32Kind) const;
  void SetTransferred(uint32_t a_u32Count) const;
};

// The requests both wires serve alike: the interrupt request handed to the
// interrupt thread and those that move no data (cancel, time-out, retry,
// chunk size, scan begin, device information, minimum transfer, reset all);
// anything else is refused.
EOSSTS IoctlCommon(const IoctlRequest& a_request);

// Trace kinds: before a transfer (arguments and command), after it (data),
// or both (a write, whose data are known before).
constexpr int32_t kTraceBefore = 1;
constexpr int32_t kTraceAfter = 2;
constexpr int32_t kTraceBoth = 3;

// The pipe time-outs the argument line shows (indexed by pipe, 13 entries).
// Writes nothing unless the log's level mask is non-zero.
void IoctlTrace(int32_t a_i32Kind, uint32_t a_u32Code, const void* a_pvCommand, uint32_t a_u32CommandSize,
                const void* a_pvData, uint32_t a_u32DataSize, const uint32_t* a_pu32Transferred,
                const int32_t* a_pi32PipeTimeouts, int32_t a_i32Timeout);

// The dump line of a tag and bytes, at most a_sizeBytes of them, bounded to
// the line's size. Exposed for the trace's own tests.
void FormatDump(char* a_szLine, size_t a_sizeLine, const char* a_szTag, const uint8_t* a_pu8Bytes, size_t a_sizeBytes);

}  // namespace cosusb
