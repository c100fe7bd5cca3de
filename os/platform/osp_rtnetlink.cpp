/*
 * Subscribes to the kernel's route messages and turns them into small fixed events. RtnlOpen hands
 * out a bound socket, the caller passes it to RtnlRead whenever it turns readable, and RtnlClose
 * ends it. No state is kept here between calls, since whatever waits is queued in the socket.
 */
#include "osp_rtnetlink.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "osp_lasterror.h"

namespace osp {

int RtnlOpen(int* a_piFd) {
  if (a_piFd == nullptr) return EINVAL;
  *a_piFd = -1;
  const int iFd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (iFd < 0) {
    // Saved first, because the calls that follow may change errno before it is returned.
    const int iErr = errno;
    SetLastErrorFromErrno();
    return iErr;
  }
  sockaddr_nl sockaddrnl{};
  sockaddrnl.nl_family = AF_NETLINK;
  sockaddrnl.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR;
  if (::bind(iFd, reinterpret_cast<const sockaddr*>(&sockaddrnl), sizeof(sockaddrnl)) != 0) {
    const int iErr = errno;
    SetLastErrorFromErrno();
    ::close(iFd);
    return iErr;
  }
  *a_piFd = iFd;
  return 0;
}

void RtnlClose(int a_iFd) {
  if (a_iFd >= 0) ::close(a_iFd);
}

// Returns only when the queue is empty or on an error, so a full array does not stop the draining:
// later messages are still read, just not stored.
int RtnlRead(int a_iFd, RtnlEvent* a_prtnlevent, size_t a_sizeMax, size_t* a_psizeCount) {
  if (a_psizeCount == nullptr || (a_prtnlevent == nullptr && a_sizeMax != 0)) return EINVAL;
  *a_psizeCount = 0;
  // Aligned because the received bytes are read in place as nlmsghdr records.
  alignas(nlmsghdr) char ab[16384];
  for (;;) {
    sockaddr_nl sockaddrnl{};
    iovec iov{ab, sizeof(ab)};
    msghdr msg{};
    msg.msg_name = &sockaddrnl;
    msg.msg_namelen = sizeof(sockaddrnl);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    const ssize_t ss = ::recvmsg(a_iFd, &msg, MSG_DONTWAIT);
    if (ss < 0 && errno == EINTR) continue;
    if (ss < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    if (ss < 0 && errno == ENOBUFS) {
      if (*a_psizeCount < a_sizeMax) a_prtnlevent[(*a_psizeCount)++] = RtnlEvent{RtnlChange::AddrNew, 0, 0};
      continue;
    }
    if (ss < 0) {
      const int iErr = errno;
      SetLastErrorFromErrno();
      return iErr;
    }
    // Only the kernel speaks on this socket.
    if (sockaddrnl.nl_pid != 0) continue;
    // One datagram can carry several messages; NLMSG_NEXT lowers this count as it steps, and
    // NLMSG_OK ends the walk once no whole message is left.
    size_t size = static_cast<size_t>(ss);
    for (auto* p = reinterpret_cast<nlmsghdr*>(ab); NLMSG_OK(p, size); p = NLMSG_NEXT(p, size)) {
      RtnlEvent rtnlevent{};
      // The length is checked before the payload is read, so a message too short for its structure
      // is skipped like an unknown type.
      if ((p->nlmsg_type == RTM_NEWLINK || p->nlmsg_type == RTM_DELLINK) &&
          p->nlmsg_len >= NLMSG_LENGTH(sizeof(ifinfomsg))) {
        const auto* pifinfomsg = static_cast<const ifinfomsg*>(NLMSG_DATA(p));
        rtnlevent.rtnlchange = p->nlmsg_type == RTM_NEWLINK ? RtnlChange::LinkNew : RtnlChange::LinkDel;
        rtnlevent.u32Index = static_cast<uint32_t>(pifinfomsg->ifi_index);
        rtnlevent.u32Flags = pifinfomsg->ifi_flags;
      } else if ((p->nlmsg_type == RTM_NEWADDR || p->nlmsg_type == RTM_DELADDR) &&
                 p->nlmsg_len >= NLMSG_LENGTH(sizeof(ifaddrmsg))) {
        const auto* pifaddrmsg = static_cast<const ifaddrmsg*>(NLMSG_DATA(p));
        rtnlevent.rtnlchange = p->nlmsg_type == RTM_NEWADDR ? RtnlChange::AddrNew : RtnlChange::AddrDel;
        rtnlevent.u32Index = pifaddrmsg->ifa_index;
      } else {
        continue;
      }
      if (*a_psizeCount < a_sizeMax) a_prtnlevent[(*a_psizeCount)++] = rtnlevent;
    }
  }
}

}  // namespace osp
