// What the request and the reader parts of the event channel share: the
// base URL, the USB frame writes under the write lock, the dump of what
// travels, and the hand-over of solicited answers.
#pragma once

#include <cstdint>

#include "os_cossts.h"

class COsUsbHttpImpl;

namespace cosusbhttp {

// m_szBaseUrl for the network, from the TLS level and the scanner's record.
void MakeBaseUrl(COsUsbHttpImpl* a_p);

// The maximum packet size the zero-length packet rule goes by.
uint32_t MaxPacketSize(uint32_t a_u32UsbVersion);

// One writer on the bulk-out pipe at a time: taken within the time-out (-1
// without limit) unless the channel stops; released by its destructor.
class WriteLock {
 public:
  WriteLock(COsUsbHttpImpl* a_p, int32_t a_i32TimeoutMs);
  ~WriteLock();
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;
  bool Held() const { return m_bHeld; }

 private:
  COsUsbHttpImpl* m_p;
  bool m_bHeld = false;
};

// How a write on the bulk-out pipe ended.
enum class WriteOutcome { kDone, kStartFailed, kTimeout, kWaitFailed, kResultFailed };
// One write of the bytes (0 bytes: a zero-length packet), waited for up to
// the time-out; the pipe's error in *a_pu32Error.
WriteOutcome WritePipe(COsUsbHttpImpl* a_p, const void* a_pvData, uint32_t a_u32Length, int32_t a_i32TimeoutMs,
                       uint32_t* a_pu32Error);

// The dump of a frame, with the channel's secrets and PC id masked.
void DumpFrame(const COsUsbHttpImpl* a_p, bool a_bSend, const void* a_pvData, uint32_t a_u32Length);

// A solicited answer read from the bulk-in pipe, whatever its status:
// numbered in order of arrival and handed to the request waiting for exactly
// that number, else dropped (the answer of a request that gave up, or one nobody asked for).
void HandOverSolicited(COsUsbHttpImpl* a_p, uint32_t a_u32Status, const char* a_szText);
// True while requests of other threads still wait for answers, so that a
// solicited frame is theirs rather than the Monitor thread's own.
bool AnswersOwed(const COsUsbHttpImpl* a_p);

}  // namespace cosusbhttp
