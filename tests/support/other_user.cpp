/*
 * Makes a throwaway system user and runs code or programs under its ids. The constructor sets
 * m_bMade only once the user exists and its ids are known; Run and the destructor do nothing
 * without it. Run forks and drops root in the child, while Wrapper builds a setpriv command line
 * for the same switch. LetOthersThrough and ProgramOthersMayRun open the path to files such a user
 * must reach.
 */
#include "other_user.h"

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "peer_process.h"
#include "test_files.h"
#include "test_process.h"

namespace ostest {

namespace {

// Together with the pid it makes names unique among test processes and within one, such as
// "ost1234u0" and then "ost1234u1".
std::atomic<int> g_iUsers{0};

// useradd and userdel refuse while another holds the password file's lock;
// tests run side by side, so they try again for a while.
bool RunWithRetry(const std::vector<std::string>& a_args) {
  // 100 tries with 50 ms between them give up after five seconds or more, whatever the reason for
  // the failure.
  for (int i = 0; i < 100; ++i) {
    if (RunProgram(a_args) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace

OtherUser::OtherUser() {
  if (::geteuid() != 0) return;
  m_name = "ost" + std::to_string(::getpid()) + "u" + std::to_string(g_iUsers++);
  if (!RunWithRetry({"/usr/sbin/useradd", "--system", "--no-create-home", "--user-group", "--shell",
                     "/usr/sbin/nologin", m_name})) {
    return;
  }
  struct passwd pw;
  struct passwd* ppw = nullptr;
  char buf[4096];
  // The user exists by now but m_bMade is still false, so the destructor would leave it behind; it
  // is removed here.
  if (::getpwnam_r(m_name.c_str(), &pw, buf, sizeof(buf), &ppw) != 0 || ppw == nullptr) {
    RunWithRetry({"/usr/sbin/userdel", m_name});
    return;
  }
  m_uid = pw.pw_uid;
  m_gid = pw.pw_gid;
  m_bMade = true;
}

OtherUser::~OtherUser() {
  if (!m_bMade) return;
  // Processes go first, as userdel refuses a user who still has some running.
  RunProgram({"/usr/bin/pkill", "-KILL", "-U", std::to_string(m_uid)});
  RunWithRetry({"/usr/sbin/userdel", m_name});
}

int OtherUser::Run(const std::function<int()>& a_fn, gid_t a_gidExtra) const {
  if (!m_bMade) return -1;
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    const gid_t agid[1] = {a_gidExtra};
    const bool bExtra = a_gidExtra != static_cast<gid_t>(-1);
    // The uid changes last: once it is no longer root, the process may not set its groups or gid.
    if (::setgroups(bExtra ? 1 : 0, bExtra ? agid : nullptr) != 0 || ::setgid(m_gid) != 0 || ::setuid(m_uid) != 0) {
      ::_exit(125);
    }
    ::_exit(a_fn());
  }
  int iStatus = 0;
  while (::waitpid(pid, &iStatus, 0) < 0) {}
  return WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : -1;
}

std::vector<std::string> OtherUser::Wrapper(gid_t a_gidExtra) const {
  std::vector<std::string> vec = {"/usr/bin/setpriv", "--reuid=" + std::to_string(m_uid),
                                  "--regid=" + std::to_string(m_gid)};
  vec.push_back(a_gidExtra != static_cast<gid_t>(-1) ? "--groups=" + std::to_string(a_gidExtra) : "--clear-groups");
  vec.push_back("--");
  return vec;
}

void LetOthersThrough(const std::string& a_strFolder) {
  for (std::filesystem::path path(a_strFolder); !path.empty() && path != path.root_path(); path = path.parent_path()) {
    // Bits are only added, so 0700 becomes 0711. From "/tmp/a/b" the walk visits b, a and tmp and
    // stops before the root.
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && (st.st_mode & S_IXOTH) == 0)
      ::chmod(path.c_str(), (st.st_mode & 07777) | 0711);
  }
}

const char* ProgramOthersMayRun() {
  static const std::string s_strCopy = [] {
    const char* szRoot = std::getenv(kRunRootVariable);
    const std::string strFolder = std::string(szRoot != nullptr ? szRoot : "/tmp") + "/program-for-others";
    std::error_code ec;
    std::filesystem::create_directories(strFolder, ec);
    const std::string strCopy = strFolder + "/" + std::filesystem::path(TestProgram()).filename().string();
    std::filesystem::copy_file(TestProgram(), strCopy, std::filesystem::copy_options::overwrite_existing, ec);
    ::chmod(strCopy.c_str(), 0755);
    LetOthersThrough(strFolder);
    return strCopy;
  }();
  return s_strCopy.c_str();
}

}  // namespace ostest
