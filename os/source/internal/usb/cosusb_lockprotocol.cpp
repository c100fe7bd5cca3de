// The scanner's own lock: the resourcelock request on the lock-out pipe,
// the reportlock answer on the lock-in pipe, its retries, the port inquiry,
// and the resourceunlock that gives the lock back.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "internal/core/cosimpl.h"
#include "internal/usb/cosusb_lock.h"
#include "internal/usb/cosusb_transfer.h"
#include "os_coscfg.h"
#include "os_coscfginfo.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosstring.h"
#include "os_cosusbioctl.h"
#include "os_cosxmltask.h"

namespace {

// Speaks the scanner's lock protocol in small XML texts over USB or the network. LockExchange
// makes one pass: it takes the request from GetResourceLockTask, sends it on lock-out, reads the
// answer on lock-in and turns the status into granted, retry or failed, charging retries to the
// caller's budgets. A grant stores the lock id and, when the answer holds an inquiry, TakeInquiry
// stores the ports, mode and pipe order for later steps. UnlockExchange sends that lock id back.
// All of them work on the state in the object's pod.
constexpr size_t kRequestSize = 2048;
constexpr size_t kAnswerSize = 1024;
constexpr size_t kUnlockAnswerSize = 512;
// The limit counts the terminator: a value of 31 characters is taken and one of 32 is treated as
// missing.
constexpr size_t kValueSize = 32;
constexpr size_t kShortValueSize = 16;

// An empty mode counts as normal, so an object that has not learned a mode yet makes the full
// exchange.
bool IsNormalMode(const char* a_szMode) { return a_szMode[0] == '\0' || std::strcmp(a_szMode, "normal") == 0; }

// The content between the first "<name>" and the next "</name>", without
// a CDATA wrapper; empty when missing or when it does not fit.
std::string Element(const char* a_szAnswer, const char* a_szName, size_t a_sizeMax = kValueSize) {
  // The brackets are part of the search, so "interrupt" is not found inside <bulkinterrupt>. A tag
  // with attributes is not matched either.
  const std::string strOpen = std::string("<") + a_szName + ">";
  const std::string strClose = std::string("</") + a_szName + ">";
  const char* szStart = std::strstr(a_szAnswer, strOpen.c_str());
  if (szStart == nullptr) return "";
  szStart += strOpen.size();
  const char* szEnd = std::strstr(szStart, strClose.c_str());
  if (szEnd == nullptr) return "";
  std::string str(szStart, szEnd);
  // The opening mark has 9 characters and the closing one 3, hence the 12. "<![CDATA[busy]]>" has
  // 16 characters, so 4 are kept from position 9, which gives "busy".
  if (str.compare(0, 9, "<![CDATA[") == 0 && str.size() >= 12 && str.compare(str.size() - 3, 3, "]]>") == 0) {
    str = str.substr(9, str.size() - 12);
  }
  // An overlong value is dropped whole, because a shortened number or status could pass for a
  // different valid one.
  if (str.size() >= a_sizeMax) return "";
  return str;
}

// An empty string gives 0, so an element missing from the answer reads as port 0, which means not
// reported.
long Decimal(const std::string& a_str) { return std::strtol(a_str.c_str(), nullptr, 10); }
// Takes the digits with or without "0x" and keeps the low 16 bits: "0x1abcd" becomes 0xabcd.
uint16_t Hex16(const std::string& a_str) { return uint16_t(std::strtoul(a_str.c_str(), nullptr, 16) & 0xffffu); }

void BuildLockTask(OsUsbImplPod* a_ppod, COsXmlTask* a_posxmltask, bool a_blInquiry) {
  // A task that already has text is left as it is. The request is built once per object, and later
  // passes change only its task id.
  if (a_posxmltask == nullptr || a_posxmltask->GetLength() > 0) return;
  const char* szUser = COsCfg::InfoGetString(OS_CFGINFO_OS_USERNAME, 0, false);
  a_posxmltask->Begin(0, 0, nullptr, nullptr);
  a_posxmltask->OpenElement("resourcelock", 1);
  // Wrapped in CDATA, so that a user name with markup characters such as & or < does not break the
  // request.
  a_posxmltask->AddCdata("userid", szUser ? szUser : "");
  if (a_blInquiry) a_posxmltask->AddString("getinquiry", "true");
  a_posxmltask->AddString("pcid", a_ppod->m_szPcid);
  a_posxmltask->CloseElement("resourcelock");
  a_posxmltask->End();
}

// The ports, time-out, mode and the order in which the network sockets of
// the pipes are made: the order of their elements in the answer.
void TakeInquiry(OsUsbImplPod* a_ppod, const char* a_szAnswer) {
  static const char* const s_aszPort[10] = {"control", "bulkin", "bulkout",       "imagefront", "imagerear",
                                            "mgrin",   "mgrout", "bulkinterrupt", "interrupt",  "bulkoutinterrupt"};
  // ReportedPort reads these entries by number, so the order of the names is fixed.
  for (int i = 0; i < 10; i++) a_ppod->m_alPort[i] = uint32_t(Decimal(Element(a_szAnswer, s_aszPort[i])));
  // The scanner gives seconds and the pipes count milliseconds: "30" is stored as 30000.
  a_ppod->m_lReadTimeout = uint32_t(Decimal(Element(a_szAnswer, "readtimeout")) * 1000);
  // A missing or overlong mode is stored as empty, which IsNormalMode takes as normal.
  SStrCpy(a_ppod->m_szLockMode, sizeof(a_ppod->m_szLockMode), Element(a_szAnswer, "lockmode", kShortValueSize).c_str());

  // Ties an element name to its pipe and to its index in the port list; szAt is where the element
  // stands in the answer.
  struct Placed {
    const char* szName;
    int32_t eosusbpipe;
    int32_t lPort;
    const char* szAt;
  };
  Placed aplaced[] = {{"bulkin", OS_USBPIPE_BULKIN, 1, nullptr},
                      {"bulkout", OS_USBPIPE_BULKOUT, 2, nullptr},
                      {"control", OS_USBPIPE_CONTROL, 0, nullptr},
                      {"imagefront", OS_USBPIPE_IMAGEFRONT, 3, nullptr},
                      {"imagerear", OS_USBPIPE_IMAGEREAR, 4, nullptr},
                      {"interrupt", OS_USBPIPE_INTERRUPT, 8, nullptr},
                      {"mgrin", OS_USBPIPE_MGRIN, 5, nullptr},
                      {"mgrout", OS_USBPIPE_MGROUT, 6, nullptr},
                      {"bulkoutinterrupt", OS_USBPIPE_BULKOUTINTERRUPT, 9, nullptr}};
  std::vector<Placed> vec;
  for (Placed& placed : aplaced) {
    // A port of 0 keeps the pipe out of the order, so no socket is made for it.
    if (a_ppod->m_alPort[placed.lPort] == 0) continue;
    placed.szAt = std::strstr(a_szAnswer, (std::string("<") + placed.szName + ">").c_str());
    if (placed.szAt != nullptr) vec.push_back(placed);
  }
  // All the pointers lead into the same answer, so a lower address means an earlier element. An
  // answer with <control> before <bulkin> gives control first, although the table starts with
  // bulkin.
  std::stable_sort(vec.begin(), vec.end(), [](const Placed& a, const Placed& b) { return a.szAt < b.szAt; });
  // Cleared first, so that entries left from an earlier inquiry do not follow a shorter new order;
  // LockPipeSockets skips the zeros.
  for (int32_t& e : a_ppod->m_aeosusbpipeOrder) e = 0;
  for (size_t i = 0; i < vec.size() && i < size_t(kUsbImplPipes); i++)
    a_ppod->m_aeosusbpipeOrder[i] = vec[i].eosusbpipe;

  // The ports are known now, so the inquiry request has done its work. GetResourceLockTask uses
  // the plain request when this pointer is null.
  if (a_ppod->m_posxmltaskLockInquiry != nullptr) {
    cosimpl::Delete(a_ppod->m_posxmltaskLockInquiry, __FILE__, __LINE__);
  }

  // The saved answer without its inquiry: what a later lock in a lock mode
  // other than normal takes as the answer.
  std::string str(a_szAnswer);
  const size_t sizeOpen = str.find("<reportinquiry>");
  // When the opening tag is missing, this search starts at npos and finds nothing, and the answer
  // is saved unchanged.
  const size_t sizeClose = str.find("</reportinquiry>", sizeOpen);
  if (sizeOpen != std::string::npos && sizeClose != std::string::npos) {
    // 15 is the length of <reportinquiry>; the cut leaves the two tags side by side.
    str.erase(sizeOpen + 15, sizeClose - sizeOpen - 15);
  }
  // Removes the emptied pair, 15 + 16 = 31 characters. Without the tag, a replay of the saved
  // answer in LockExchange does not start TakeInquiry again.
  for (size_t at; (at = str.find("<reportinquiry></reportinquiry>")) != std::string::npos;) str.erase(at, 31);
  SStrCpy(a_ppod->m_szLockReply, sizeof(a_ppod->m_szLockReply), str.c_str());
}

// Sends the same lock call down the socket or the USB path. The one data buffer is the request for
// lock-out and receives the answer for lock-in.
EOSSTS LockIoctl(COsUsbImpl* a_posusbimpl, bool a_blNet, int32_t a_lCode, void* a_pvData, uint32_t a_u32Data,
                 uint32_t* a_pu32Transferred, int32_t a_lLockTraffic) {
  if (a_blNet) {
    return a_posusbimpl->IoctlSocket(a_lCode, nullptr, 0, a_pvData, a_u32Data, a_pu32Transferred, a_lLockTraffic, 0);
  }
  return cosusb::IoctlUsb(a_posusbimpl, a_lCode, nullptr, 0, a_pvData, a_u32Data, a_pu32Transferred, a_lLockTraffic, 0);
}

}  // namespace

size_t COsUsbImpl::GetResourceLockTask(char* a_szTask, size_t a_sizeTask, size_t* a_psizeLength, int32_t a_lTaskId) {
  OsUsbImplPod* p = m_ppod;
  BuildLockTask(p, p->m_posxmltaskLockInquiry, true);
  BuildLockTask(p, p->m_posxmltaskLock, false);
  // The inquiry request is preferred as long as it exists, so the first grants are asked for
  // together with the ports.
  COsXmlTask* posxmltask = p->m_posxmltaskLockInquiry ? p->m_posxmltaskLockInquiry : p->m_posxmltaskLock;
  size_t sizeLength = 0;
  // The caller gets an empty string even when there is no task at all.
  if (a_szTask != nullptr && a_sizeTask > 0) a_szTask[0] = '\0';
  if (posxmltask != nullptr) {
    posxmltask->SetTaskId(a_lTaskId);
    const char* szText = posxmltask->GetText();
    sizeLength = szText ? std::strlen(szText) : 0;
    if (a_szTask != nullptr && a_sizeTask > 0) {
      // The text is cut to leave room for the terminator: a buffer of 2048 takes at most 2047
      // characters. Without a buffer the full length is returned.
      sizeLength = std::min(sizeLength, a_sizeTask - 1);
      std::memcpy(a_szTask, szText, sizeLength);
      a_szTask[sizeLength] = '\0';
    }
  }
  if (a_psizeLength != nullptr) *a_psizeLength = sizeLength;
  return sizeLength;
}

namespace cosusb {

LockPass LockExchange(COsUsbImpl* a_posusbimpl, LockBudgets* a_pbudgets, uint16_t* a_pu16Vid, uint16_t* a_pu16Pid,
                      EOSSTS* a_peossts) {
  OsUsbImplPod* p = a_posusbimpl->GetPod();
  const OsUsbFind& find = p->m_posusbinfo->osusbfind;
  const bool blNet = LockOverNetwork(find.eosusbwire);
  auto Failed = [&](EOSSTS a_eossts) {
    *a_peossts = a_eossts;
    return LockPass::kFailed;
  };

  char szRequest[kRequestSize];
  // Every pass gets a new task id, retries included.
  p->m_lTaskId++;
  size_t sizeRequest = 0;
  a_posusbimpl->GetResourceLockTask(szRequest, sizeof(szRequest), &sizeRequest, p->m_lTaskId);
  OSTRACE(OS_LOG_TRACE, "usb>>> %s", szRequest);

  // Over USB, once the inquiry is done and the scanner has named a mode other than normal, nothing
  // is sent and the saved answer stands in for a new one. Network scanners go through the exchange
  // in every mode.
  const bool blSkip = !blNet && std::strstr(szRequest, "getinquiry") == nullptr && !IsNormalMode(p->m_szLockMode);
  char szAnswer[kAnswerSize];
  std::memset(szAnswer, 0, sizeof(szAnswer));
  if (blSkip) {
    SStrCpy(szAnswer, sizeof(szAnswer), p->m_szLockReply);
  } else {
    uint32_t u32Written = 0;
    EOSSTS eossts =
        LockIoctl(a_posusbimpl, blNet, OS_USBIOCTL_LOCKOUT, szRequest, uint32_t(sizeRequest), &u32Written, 1);
    // A failed send is final and uses no budget; only the answer side is retried.
    if (eossts != OS_STS_SUCCESS) {
      OSLOG(OS_LOG_ERROR, "usb>>> COsUsbImpl::DeviceLock: failed to lock the scanner...%s", p->m_szLockFile);
      OSLOG(OS_LOG_ERROR, "usb>>> COsUsbImpl::DeviceLock: failed to lock the scanner...(ref=%d)...%d",
            int(p->m_lLockCount), int(eossts));
      return Failed(eossts);
    }
    uint32_t u32Read = 0;
    // One byte less than the buffer is offered, so the cleared last byte still ends the text for
    // the string searches below.
    eossts = LockIoctl(a_posusbimpl, blNet, OS_USBIOCTL_LOCKIN, szAnswer, uint32_t(sizeof(szAnswer) - 1), &u32Read,
                       blNet ? 1 : 0);
    if (eossts != OS_STS_SUCCESS) {
      // Busy and offline from the transfer both draw on the offline budget. With 2 left, two such
      // reads are retried and the third fails with its own status.
      if ((eossts == OS_STS_BUSY || eossts == OS_STS_OFFLINE) && a_pbudgets->lOffline > 0) {
        OSTRACE(OS_LOG_TRACE, "usb>>> COsUsbImpl::DeviceLock: offline (we might be waking up)...(%d > 0)",
                int(a_pbudgets->lOffline));
        a_pbudgets->lOffline--;
        return LockPass::kRetry;
      }
      OSLOG(OS_LOG_ERROR, "usb>>> COsUsbImpl::DeviceLock: failed to lock the scanner...%d %d %s", int(eossts),
            int(a_pbudgets->lOffline), p->m_szLockFile);
      OSLOG(OS_LOG_ERROR, "usb>>> COsUsbImpl::DeviceLock: failed to lock the scanner...(ref=%d)...%d",
            int(p->m_lLockCount), int(eossts));
      return Failed(eossts);
    }
    szAnswer[sizeof(szAnswer) - 1] = '\0';
  }
  OSTRACE(OS_LOG_TRACE, "usb>>> %s", szAnswer);

  // Each id the answer gives is checked where the record knows it, so an
  // answer that leaves out <vid> still cannot pass for another model.
  const bool blVid = std::strstr(szAnswer, "<vid>") != nullptr;
  const bool blPid = std::strstr(szAnswer, "<pid>") != nullptr;
  if (blVid || blPid) {
    const uint16_t u16Vid = blVid ? Hex16(Element(szAnswer, "vid")) : 0;
    const uint16_t u16Pid = blPid ? Hex16(Element(szAnswer, "pid")) : 0;
    // Handed out before the compare, so the caller learns what the scanner reported even when the
    // pass fails for a mismatch.
    if (a_pu16Vid != nullptr && blVid) *a_pu16Vid = u16Vid;
    if (a_pu16Pid != nullptr && blPid) *a_pu16Pid = u16Pid;
    const uint16_t u16RecordVid = uint16_t(find.lVid & 0xffff);
    const uint16_t u16RecordPid = uint16_t(find.lPid & 0xffff);
    // A record id of 0 means unknown and matches anything. With 0x1234 in the record, an answer of
    // 0x1235 fails the pass, while an answer without that element is not checked for it.
    if ((blVid && u16RecordVid != 0 && u16Vid != u16RecordVid) ||
        (blPid && u16RecordPid != 0 && u16Pid != u16RecordPid)) {
      OSLOG(OS_LOG_ERROR, "usb>>> COsUsbImpl::DeviceLock: VID/PID mismatch: vid=0x%04x/0x%04x pid=0x%04x/0x%04x",
            u16Vid, u16RecordVid, u16Pid, u16RecordPid);
      OSLOG(OS_LOG_ERROR, "usb>>> COsUsbImpl::DeviceLock: VID/PID mismatch...(ref=%d)...%d", int(p->m_lLockCount),
            int(OS_STS_OFFLINE));
      return Failed(OS_STS_OFFLINE);
    }
  }

  const std::string strStatus = Element(szAnswer, "status");
  if (strStatus == "success") {
    // Kept because UnlockExchange has to name this id to give the lock back.
    p->m_lLockId = int32_t(Decimal(Element(szAnswer, "lockid")));
    if (std::strstr(szAnswer, "<reportinquiry>") != nullptr) TakeInquiry(p, szAnswer);
    return LockPass::kGranted;
  }
  // Waking is an expected answer while a scanner starts, so it is traced and not logged as an
  // error.
  OSLOG(strStatus == "waking" ? OS_LOG_TRACE : OS_LOG_ERROR,
        "usb>>> COsUsbImpl::DeviceLock: failed to lock the scanner...<%s>", szAnswer);
  if (strStatus == "busy") {
    // A budget of 0 fails on the first busy answer.
    if (a_pbudgets->lBusy > 0) {
      OSTRACE(OS_LOG_TRACE, "usb>>> COsUsbImpl::DeviceLock: busy...(%d > 0)", int(a_pbudgets->lBusy));
      a_pbudgets->lBusy--;
      return LockPass::kRetry;
    }
    OSLOG(OS_LOG_ERROR, "usb>>> COsUsbImpl::DeviceLock: scanner reports busy...%s", p->m_szLockFile);
    // The count is printed one lower because the caller lowers it only after this pass has
    // returned.
    OSLOG(OS_LOG_ERROR, "usb>>> COsUsbImpl::DeviceLock: scanner reports busy...(ref=%d)...%d", int(p->m_lLockCount) - 1,
          int(OS_STS_BUSY));
    return Failed(OS_STS_BUSY);
  }
  if (strStatus == "waking") {
    const std::string strCount = Element(szAnswer, "wakingcount", kShortValueSize);
    const std::string strMax = Element(szAnswer, "wakingmax", kShortValueSize);
    // The scanner gets three counts of grace past its own maximum: with a maximum of 10, counts up
    // to 12 are retried and 13 fails. If both values are missing the test is 0 < 3 and holds each
    // time, so lWaking is what ends the retries.
    if (Decimal(strCount) < Decimal(strMax) + 3 && a_pbudgets->lWaking > 0) {
      OSTRACE(OS_LOG_TRACE, "usb>>> COsUsbImpl::DeviceLock: waking...<%s> <%s>", strCount.c_str(), strMax.c_str());
      a_pbudgets->lWaking--;
      return LockPass::kRetry;
    }
    OSLOG(OS_LOG_ERROR, "usb>>> COsUsbImpl::DeviceLock: timeout waiting for scanner to wake...<%s> <%s>",
          strCount.c_str(), strMax.c_str());
    OSLOG(OS_LOG_ERROR, "usb>>> COsUsbImpl::DeviceLock: ResourceLock: waking...(ref=%d)...%d", int(p->m_lLockCount) - 1,
          int(OS_STS_BUSY));
    return Failed(OS_STS_BUSY);
  }
  // Not retried, and passed on under its own status so that the caller can tell it from busy.
  if (strStatus == "notowner") {
    OSLOG(OS_LOG_ERROR, "usb>>> COsUsbImpl::DeviceLock: scanner reports notowner...%s", p->m_szLockFile);
    OSLOG(OS_LOG_ERROR, "usb>>> COsUsbImpl::DeviceLock: scanner reports notowner...(ref=%d)...%d",
          int(p->m_lLockCount) - 1, int(OS_STS_NOTOWNER));
    return Failed(OS_STS_NOTOWNER);
  }
  OSLOG(OS_LOG_ERROR, "usb>>> COsUsbImpl::DeviceLock: unrecognized error...<%s>", strStatus.c_str());
  OSLOG(OS_LOG_ERROR, "usb>>> COsUsbImpl::DeviceLock: unrecognized error...(ref=%d)...%d", int(p->m_lLockCount) - 1,
        int(OS_STS_BUSY));
  // A missing status lands here as well, since Element then returns an empty string.
  return Failed(OS_STS_BUSY);
}

void UnlockExchange(COsUsbImpl* a_posusbimpl) {
  OsUsbImplPod* p = a_posusbimpl->GetPod();
  const bool blNet = LockOverNetwork(p->m_posusbinfo->osusbfind.eosusbwire);
  const bool blNormal = IsNormalMode(p->m_szLockMode);
  // Cleared before any traffic, so the grant is gone from the object even when the exchange fails.
  p->m_blScannerLockGranted = 0;
  p->m_lTaskId++;
  COsXmlTask* posxmltask = p->m_posxmltaskUnlock;
  if (posxmltask != nullptr) {
    // Unlike the lock request, this one is rebuilt each time, because the lock id in it changes
    // with the grant.
    posxmltask->Reset();
    posxmltask->Begin(p->m_lTaskId, 0, nullptr, nullptr);
    posxmltask->OpenElement("resourceunlock", 1);
    posxmltask->AddUnsigned("lockid", uint32_t(p->m_lLockId));
    posxmltask->CloseElement("resourceunlock");
    posxmltask->End();
    const char* szText = posxmltask->GetText();
    OSTRACE(OS_LOG_TRACE, "usb>>> COsUsbImpl::DeviceUnlock: %s", szText ? szText : "");
    // Over USB in a mode other than normal the request is only built and traced, matching the lock
    // that was taken from the saved answer without traffic.
    if (szText != nullptr && (blNet || blNormal)) {
      char szRequest[kRequestSize];
      SStrCpy(szRequest, sizeof(szRequest), szText);
      uint32_t u32Written = 0;
      EOSSTS eossts = LockIoctl(a_posusbimpl, blNet, OS_USBIOCTL_LOCKOUT, szRequest, uint32_t(std::strlen(szRequest)),
                                &u32Written, 0);
      if (eossts != OS_STS_SUCCESS) {
        OSLOG(OS_LOG_ERROR, "usb>>> COsUsbImpl::DeviceUnlock: failed to unlock the scanner...%d", int(eossts));
      } else if (blNormal) {
        char szAnswer[kUnlockAnswerSize];
        std::memset(szAnswer, 0, sizeof(szAnswer));
        uint32_t u32Read = 0;
        eossts =
            LockIoctl(a_posusbimpl, blNet, OS_USBIOCTL_LOCKIN, szAnswer, uint32_t(sizeof(szAnswer) - 1), &u32Read, 0);
        // Logged and then passed over; the function returns nothing, so the caller's unlock goes
        // on either way.
        if (eossts != OS_STS_SUCCESS) {
          OSLOG(OS_LOG_ERROR,
                "usb>>> COsUsbImpl::DeviceUnlock: failed to unlock the scanner, but we're going to keep going...%d",
                int(eossts));
        } else {
          OSTRACE(OS_LOG_TRACE, "usb>>> COsUsbImpl::DeviceUnlock: %s", szAnswer);
        }
      }
    }
  }
  // In any other mode the id stays in the object after the unlock.
  if (blNormal) p->m_lLockId = 0;
}

}  // namespace cosusb
