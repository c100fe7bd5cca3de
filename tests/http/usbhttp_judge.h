// Helpers of the event channel tests: Python's json as the judge of the
// events records the channel writes, and loopback listeners for the test's
// own servers.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "test_process.h"

namespace usbhttptest {

// A listening TCP socket on a free loopback port (told in *a_pu16Port).
inline int ListenLoopback(int a_iBacklog, uint16_t* a_pu16Port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin));
  socklen_t len = sizeof(sin);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
  *a_pu16Port = ntohs(sin.sin_port);
  ::listen(fd, a_iBacklog);
  return fd;
}

// Runs /usr/bin/python3 with the code and the arguments; its standard
// output and its exit code (-1: no run). Python runs without the test's
// preloads (umockdev's, the sanitizer's runtime): it needs neither, and a
// leak report of its own would end it.
inline int Python(const std::string& a_strCode, const std::vector<std::string>& a_args, std::string* a_pstrOut) {
  std::vector<std::string> vec = {"/usr/bin/python3", "-c", a_strCode};
  vec.insert(vec.end(), a_args.begin(), a_args.end());
  ostest::RunOptions options;
  options.pstrOut = a_pstrOut;
  options.err = ostest::RunOptions::Err::kKeep;
  options.bNoPreload = true;
  return ostest::RunProgram(vec, options);
}

// Python's reading of an events record file: its member names in order,
// one per line, then "=" and each of the named members' values, one per
// line, compared with the expected values by Python itself ("same" or
// "differs"). Values are handed over as arguments, so that no quoting of
// ours stands between them.
inline std::string JudgeRecord(const std::string& a_strFile,
                               const std::vector<std::pair<std::string, std::string>>& a_vecExpected) {
  static const char kCode[] =
      "import json, sys\n"
      "o = json.load(open(sys.argv[1], encoding='utf-8'))\n"
      "print(','.join(o.keys()))\n"
      "a = sys.argv[2:]\n"
      "for i in range(0, len(a), 2):\n"
      "    print(a[i] + (' same' if o.get(a[i]) == a[i + 1] else ' differs: ' + repr(o.get(a[i]))))\n";
  std::vector<std::string> vecArgs = {a_strFile};
  for (const auto& pair : a_vecExpected) {
    vecArgs.push_back(pair.first);
    vecArgs.push_back(pair.second);
  }
  std::string strOut;
  const int iExit = Python(kCode, vecArgs, &strOut);
  if (iExit != 0) return "python failed (" + std::to_string(iExit) + ")";
  return strOut;
}

}  // namespace usbhttptest
