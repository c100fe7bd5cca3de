#include "osp_console.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "osp_lasterror.h"

namespace osp {

namespace {

std::mutex s_mutex;
char s_acLookAhead[kConsoleLookahead];
size_t s_sizeLookAhead = 0;

// Reads what is pending without waiting; the caller holds the mutex.
void FillLookAhead() {
  size_t sizeRoom = kConsoleLookahead - s_sizeLookAhead;
  if (sizeRoom == 0) return;
  // A background process that changed or read the terminal would be stopped
  // (SIGTTOU, SIGTTIN): it sees no keys.
  pid_t pidForeground = ::tcgetpgrp(STDIN_FILENO);
  if (pidForeground >= 0 && pidForeground != ::getpgrp()) return;
  termios termiosOld;
  bool bRaw = false;
  if (::tcgetattr(STDIN_FILENO, &termiosOld) == 0) {
    // Leaving canonical mode makes a line still being typed readable, and
    // VMIN 0 / VTIME 0 makes the read answer at once.
    termios termiosNew = termiosOld;
    termiosNew.c_lflag &= ~static_cast<tcflag_t>(ICANON);
    termiosNew.c_cc[VMIN] = 0;
    termiosNew.c_cc[VTIME] = 0;
    bRaw = ::tcsetattr(STDIN_FILENO, TCSANOW, &termiosNew) == 0;
  }
  pollfd pfd{STDIN_FILENO, POLLIN, 0};
  int iReady = ::poll(&pfd, 1, 0);
  if (iReady > 0 && (pfd.revents & POLLIN) != 0) {
    ssize_t ss;
    do {
      ss = ::read(STDIN_FILENO, s_acLookAhead + s_sizeLookAhead, sizeRoom);
    } while (ss < 0 && errno == EINTR);
    if (ss > 0) s_sizeLookAhead += static_cast<size_t>(ss);
  }
  if (bRaw) ::tcsetattr(STDIN_FILENO, TCSANOW, &termiosOld);
}

}  // namespace

int ConsolePeek(char* a_pcDst, size_t a_sizeMax) {
  std::lock_guard<std::mutex> lock(s_mutex);
  if (!::isatty(STDIN_FILENO)) return -1;
  FillLookAhead();
  size_t size = s_sizeLookAhead < a_sizeMax ? s_sizeLookAhead : a_sizeMax;
  std::memcpy(a_pcDst, s_acLookAhead, size);
  return static_cast<int>(size);
}

bool ConsoleIsTerminal(int a_iFd) { return ::isatty(a_iFd) == 1; }

void ConsoleFlush() {
  std::lock_guard<std::mutex> lock(s_mutex);
  s_sizeLookAhead = 0;
  if (::isatty(STDIN_FILENO)) ::tcflush(STDIN_FILENO, TCIFLUSH);
}

int64_t ConsoleReadLine(char* a_pcDst, size_t a_sizeMax) {
  size_t sizeGot = 0;
  bool bEnd = false;
  while (sizeGot < a_sizeMax) {
    char c = 0;
    bool bHave = false;
    {
      std::lock_guard<std::mutex> lock(s_mutex);
      if (s_sizeLookAhead > 0) {
        c = s_acLookAhead[0];
        std::memmove(s_acLookAhead, s_acLookAhead + 1, --s_sizeLookAhead);
        bHave = true;
      }
    }
    if (!bHave) {
      // One byte at a time, so nothing behind the line is taken from the
      // descriptor and lost to the next reader.
      ssize_t ss;
      do {
        ss = ::read(STDIN_FILENO, &c, 1);
      } while (ss < 0 && errno == EINTR);
      if (ss < 0) SetLastErrorFromErrno();
      if (ss <= 0) {
        bEnd = true;
        break;
      }
    }
    a_pcDst[sizeGot++] = c;
    if (c == '\n') break;
  }
  if (bEnd && sizeGot == 0) return -1;
  return static_cast<int64_t>(sizeGot);
}

}  // namespace osp
