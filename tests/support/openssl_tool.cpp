#include "openssl_tool.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

extern char** environ;

namespace ostest {

std::string OpensslTool(const std::vector<std::string>& a_args) {
  std::vector<char*> argv;
  std::vector<std::string> args = a_args;
  args.insert(args.begin(), "openssl");
  for (std::string& str : args) argv.push_back(str.data());
  argv.push_back(nullptr);
  int aiPipe[2];
  EXPECT_EQ(::pipe2(aiPipe, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, aiPipe[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int iRc = posix_spawnp(&pid, "openssl", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(aiPipe[1]);
  std::string strOut;
  char ach[4096];
  ssize_t ss = 0;
  while ((ss = ::read(aiPipe[0], ach, sizeof(ach))) > 0) strOut.append(ach, static_cast<size_t>(ss));
  ::close(aiPipe[0]);
  int iStatus = -1;
  if (iRc == 0) ::waitpid(pid, &iStatus, 0);
  EXPECT_TRUE(iRc == 0 && WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0) << args[1];
  return strOut;
}

void OpensslSelfSigned(const std::string& a_strAddress, const std::string& a_strPem, const std::string& a_strKey) {
  OpensslTool({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj",
               "/CN=" + a_strAddress, "-addext", "subjectAltName=IP:" + a_strAddress, "-days", "2", "-keyout", a_strKey,
               "-out", a_strPem});
}

}  // namespace ostest
