// Helpers of the event channel tests: Python's json as the judge of the
// events records the channel writes, and loopback listeners for the test's
// own servers.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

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
// output (through a file of the folder) and its exit code (-1: no run).
inline int Python(const std::string& a_strFolder, const std::string& a_strCode, const std::vector<std::string>& a_args,
                  std::string* a_pstrOut) {
  const std::string strOut = a_strFolder + "/python.out";
  std::vector<std::string> vec = {"/usr/bin/python3", "-c", a_strCode};
  vec.insert(vec.end(), a_args.begin(), a_args.end());
  std::vector<char*> vecArgv;
  for (const std::string& str : vec) vecArgv.push_back(const_cast<char*>(str.c_str()));
  vecArgv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, strOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  // Python runs without the test's preloads (umockdev's, the sanitizer's
  // runtime): it needs neither, and a leak report of its own would end it.
  std::vector<char*> vecEnv;
  for (char** ppsz = environ; *ppsz != nullptr; ++ppsz) {
    if (std::strncmp(*ppsz, "LD_PRELOAD=", 11) != 0) vecEnv.push_back(*ppsz);
  }
  vecEnv.push_back(nullptr);
  const int iRc = posix_spawn(&pid, vecArgv[0], &fa, nullptr, vecArgv.data(), vecEnv.data());
  posix_spawn_file_actions_destroy(&fa);
  if (iRc != 0) return -1;
  int iStatus = 0;
  if (::waitpid(pid, &iStatus, 0) != pid || !WIFEXITED(iStatus)) return -1;
  std::ifstream stream(strOut);
  std::stringstream ss;
  ss << stream.rdbuf();
  if (a_pstrOut != nullptr) *a_pstrOut = ss.str();
  ::unlink(strOut.c_str());
  return WEXITSTATUS(iStatus);
}

// Python's reading of an events record file: its member names in order,
// one per line, then "=" and each of the named members' values, one per
// line, compared with the expected values by Python itself ("same" or
// "differs"). Values are handed over as arguments, so that no quoting of
// ours stands between them.
inline std::string JudgeRecord(const std::string& a_strFolder, const std::string& a_strFile,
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
  const int iExit = Python(a_strFolder, kCode, vecArgs, &strOut);
  if (iExit != 0) return "python failed (" + std::to_string(iExit) + ")";
  return strOut;
}

}  // namespace usbhttptest
