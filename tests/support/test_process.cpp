#include "test_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace ostest {

int RunProgram(const std::vector<std::string>& a_args) {
  std::vector<char*> vecArgv;
  for (const std::string& str : a_args) vecArgv.push_back(const_cast<char*>(str.c_str()));
  vecArgv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int iRc = posix_spawnp(&pid, vecArgv[0], &fa, nullptr, vecArgv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (iRc != 0) return -1;
  int iStatus = 0;
  if (::waitpid(pid, &iStatus, 0) != pid || !WIFEXITED(iStatus)) return -1;
  return WEXITSTATUS(iStatus);
}

pid_t StartReadingFirstLine(const std::vector<std::string>& a_args, std::string* a_pstrLine) {
  a_pstrLine->clear();
  int aiPipe[2];
  if (::pipe2(aiPipe, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, aiPipe[1], 1);
  std::vector<char*> vecArgv;
  for (const std::string& str : a_args) vecArgv.push_back(const_cast<char*>(str.c_str()));
  vecArgv.push_back(nullptr);
  pid_t pid = -1;
  const int iRc = posix_spawnp(&pid, vecArgv[0], &fa, nullptr, vecArgv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(aiPipe[1]);
  if (iRc != 0) {
    ::close(aiPipe[0]);
    return -1;
  }
  char ch = 0;
  while (::read(aiPipe[0], &ch, 1) == 1 && ch != '\n') *a_pstrLine += ch;
  ::close(aiPipe[0]);
  return pid;
}

}  // namespace ostest
