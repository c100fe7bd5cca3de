// The scanner's answers to lock requests, as the lock tests script them on
// the lock-in pipe (USB) or port (network).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace ostest {

inline std::string LockAnswer(const std::string& a_strBody) { return "<reportlock>" + a_strBody + "</reportlock>"; }

inline const std::string kLockVidPid = "<vid>0x1234</vid><pid>0x5678</pid>";

// A grant with the lock id, and the inquiry when one is given (see
// LockInquiry).
inline std::string LockGranted(int32_t a_lLockId, const std::string& a_strInquiry = "") {
  return LockAnswer(kLockVidPid + "<status>success</status><lockid>" + std::to_string(a_lLockId) + "</lockid>" +
                    a_strInquiry);
}

inline std::string LockBusy() { return LockAnswer(kLockVidPid + "<status>busy</status>"); }

inline std::string LockWaking(int32_t a_lCount, int32_t a_lMax) {
  return LockAnswer(kLockVidPid + "<status>waking</status><wakingcount>" + std::to_string(a_lCount) +
                    "</wakingcount><wakingmax>" + std::to_string(a_lMax) + "</wakingmax>");
}

// The inquiry part of a grant: the pipes' ports in the order given (names as
// the scanner writes them: "bulkin", "bulkout", "interrupt", ...), the read
// time-out in seconds (0 leaves it out) and the lock mode.
inline std::string LockInquiry(const std::vector<std::pair<std::string, uint32_t>>& a_vecPorts,
                               int32_t a_lReadTimeoutSeconds = 0, const std::string& a_strMode = "normal") {
  std::string str = "<reportinquiry>";
  for (const auto& [strName, u32Port] : a_vecPorts) {
    str += "<" + strName + ">" + std::to_string(u32Port) + "</" + strName + ">";
  }
  if (a_lReadTimeoutSeconds != 0) str += "<readtimeout>" + std::to_string(a_lReadTimeoutSeconds) + "</readtimeout>";
  str += "<lockmode>" + a_strMode + "</lockmode></reportinquiry>";
  return str;
}

// What a scanner answers to an unlock.
inline std::string UnlockAnswer() { return "<reportunlock><status>success</status></reportunlock>"; }

}  // namespace ostest
