// Adapter change notifications: a route netlink socket subscribed to link
// and IPv4 address changes. It is an ordinary descriptor, so the reader's
// one poll covers it together with the sockets and the change event.
#pragma once

#include <cstddef>
#include <cstdint>

namespace osp {

enum class RtnlChange : uint32_t { LinkNew, LinkDel, AddrNew, AddrDel };

struct RtnlEvent {
  RtnlChange rtnlchange;
  uint32_t u32Index;
  uint32_t u32Flags;  // the link's IFF_* flags (link changes only)
};

// The IFF_* flags the callers look at.
constexpr uint32_t kRtnlFlagUp = 0x1;
constexpr uint32_t kRtnlFlagRunning = 0x40;

// Non-blocking, close-on-exec: 0 or an errno value.
int RtnlOpen(int* a_piFd);
void RtnlClose(int a_iFd);
// Everything waiting, at most a_sizeMax events (the rest are dropped: the
// caller rescans anyway); 0 with the count (0 when nothing waits) or an
// errno value. ENOBUFS (the kernel dropped messages) answers 0 with one
// synthetic AddrNew for index 0, so that the caller rescans.
int RtnlRead(int a_iFd, RtnlEvent* a_prtnlevent, size_t a_sizeMax, size_t* a_psizeCount);

}  // namespace osp
