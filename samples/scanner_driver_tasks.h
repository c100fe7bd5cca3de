// The tasks the scanner driver library (scanner_driver.so, entry
// ScannerDriverEntry) answers, and the replies it gives. Every task and
// reply is a task envelope; the driver reads the elements below by name.
//
// Open: finds the scanner through the scanner object's probe, opens it and
// takes its device lock.
//   <interfaceopen>
//     <model>FakeModel</model>     the model of the driver's device list
//     <wire>2</wire>               optional: 1 USB, 2 Ethernet, 16 static IP,
//                                  or their sum (default 19, all three)
//     <vid>0x1234</vid>            optional: the model's USB ids
//     <pid>0x5678</pid>
//     <serial>NET1</serial>        optional: only this scanner
//     <locktimeout>5000</locktimeout>  optional, ms (default 5000)
//     <device>...</device>         optional: the scanner's device-list entry
//                                  (the inside of a <device> element of the
//                                  scanner service's "net.list"); without it
//                                  the probe finds the scanner: on USB, or
//                                  on the network in the service's list of
//                                  the driver's family
//                                  ("scanner_driver.pnp.list")
//   </interfaceopen>
// The open's own elements are read outside <device>; the entry's model must
// be the one asked for and its wire one of those asked for.
//
// Scan: reads the image from the bulk-in pipe, one chunk (the scanner
// object's chunk size for this scanner) per read.
//   <scan><bytes>1048576</bytes></scan>   bytes optional (default 1 MiB)
//
// Close: unlocks and closes the scanner.
//   <interfaceclose></interfaceclose>
//
// Replies carry the task's id in "reply". Success:
//   <reportstatus><status>success</status></reportstatus>
// and after a scan also
//   <reportscan><bytes>N</bytes><sha256>64 hex digits</sha256>
//   <chunk>read size</chunk></reportscan>
// Failure:
//   <reportstatus><status>fail</status><reason>R</reason>
//   <code>EOSSTS value</code></reportstatus>
// with R one of the reasons below. An unknown task fails "unknowntask".
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace scannerdriver {

constexpr char kEntry[] = "ScannerDriverEntry";
constexpr char kLibrary[] = "scanner_driver.so";

constexpr char kTagOpen[] = "interfaceopen";
constexpr char kTagScan[] = "scan";
constexpr char kTagClose[] = "interfaceclose";

constexpr uint64_t kDefaultScanBytes = 1u << 20;
constexpr int32_t kDefaultLockTimeoutMs = 5000;
constexpr uint32_t kDefaultWires = 19;

// Failure reasons.
constexpr char kReasonBadTask[] = "badtask";          // a task that cannot be read
constexpr char kReasonUnknownTask[] = "unknowntask";  // no task this driver answers
constexpr char kReasonAlreadyOpen[] = "alreadyopen";  // open while open
constexpr char kReasonNotOpen[] = "notopen";          // scan before open
constexpr char kReasonInit[] = "initfailed";          // the scanner object refused
constexpr char kReasonNoScanner[] = "noscanner";      // the probe found none
constexpr char kReasonOpen[] = "openfailed";          // found, but it does not open
constexpr char kReasonLock[] = "lockfailed";          // the device lock was refused
constexpr char kReasonRead[] = "readfailed";          // a read failed or came short

// A task envelope around a body ("\t<scan>...</scan>\n"), its bytes
// attribute the whole text's length.
inline std::string Task(int64_t a_llId, const std::string& a_strBody, int64_t a_llReply = 0) {
  char sz[128];
  const std::string strTail = "</task>";
  // The header's length does not depend on the numbers: each has 20 digits.
  std::snprintf(sz, sizeof(sz), "<task bytes='%020lld' id='%020lld' reply='%020lld'>\n", 0LL,
                static_cast<long long>(a_llId), static_cast<long long>(a_llReply));
  const size_t sizeAll = std::string(sz).size() + a_strBody.size() + strTail.size();
  std::snprintf(sz, sizeof(sz), "<task bytes='%020lld' id='%020lld' reply='%020lld'>\n",
                static_cast<long long>(sizeAll), static_cast<long long>(a_llId), static_cast<long long>(a_llReply));
  return sz + a_strBody + strTail;
}

inline std::string OpenTask(int64_t a_llId, const std::string& a_strModel, uint32_t a_u32Wires = kDefaultWires,
                            const std::string& a_strExtra = "") {
  return Task(a_llId, "\t<interfaceopen>\n\t\t<model>" + a_strModel + "</model>\n\t\t<wire>" +
                          std::to_string(a_u32Wires) + "</wire>\n" + a_strExtra + "\t</interfaceopen>\n");
}

inline std::string ScanTask(int64_t a_llId, uint64_t a_u64Bytes = kDefaultScanBytes) {
  return Task(a_llId, "\t<scan>\n\t\t<bytes>" + std::to_string(a_u64Bytes) + "</bytes>\n\t</scan>\n");
}

inline std::string CloseTask(int64_t a_llId) { return Task(a_llId, "\t<interfaceclose></interfaceclose>\n"); }

// The text of the first element of that name in a reply, or "".
inline std::string Field(const std::string& a_strReply, const std::string& a_strTag) {
  const std::string strOpen = "<" + a_strTag + ">";
  const size_t sizeAt = a_strReply.find(strOpen);
  if (sizeAt == std::string::npos) return "";
  const size_t sizeFrom = sizeAt + strOpen.size();
  const size_t sizeEnd = a_strReply.find("</" + a_strTag + ">", sizeFrom);
  if (sizeEnd == std::string::npos) return "";
  return a_strReply.substr(sizeFrom, sizeEnd - sizeFrom);
}

}  // namespace scannerdriver
