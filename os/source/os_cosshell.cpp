#include "os_cosshell.h"

#include <cstdio>
#include <cstring>

#include "internal/core/cosimpl.h"
#include "internal/files/cosfile_impl.h"
#include "os_cosfile.h"
#include "os_cosfileops.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosstring.h"
#include "osp_console.h"

namespace {

// One less than kConsoleBuffer, so a prompt that fills the buffer up to its terminating zero is
// still printed whole.
constexpr size_t kConsoleText = 8191;
constexpr size_t kConsoleBuffer = 8192;
constexpr size_t kPromptMax = 63;

const char* Text(const char* a_sz) { return a_sz != nullptr ? a_sz : "(null)"; }

// The colour codes a piece may begin with (the ESC already taken off).
const char* const s_aszColour[] = {"[30m", "[31m", "[32m", "[33m", "[34m", "[35m", "[36m", "[37m",
                                   "[41m", "[42m", "[43m", "[44m", "[45m", "[46m", "[1m",  "[0m"};

// Answers the length of the code the piece starts with, or 0. The size is compared first so that
// memcmp stays inside the piece: "[32mOK" gives 4, a lone "[3" gives 0.
size_t ColourCode(const char* a_szPiece, size_t a_sizePiece) {
  for (const char* szCode : s_aszColour) {
    const size_t size = std::strlen(szCode);
    if (a_sizePiece >= size && std::memcmp(a_szPiece, szCode, size) == 0) return size;
  }
  return 0;
}

void WriteError(const char* a_pc, size_t a_size) {
  if (a_size > 0) std::fwrite(a_pc, 1, a_size, stderr);
}

}  // namespace

// Works piece by piece between ESC characters. For "a\033[32mb" the pieces are "a" and "[32mb";
// the second yields a code of 4 characters, written with its ESC on a terminal and skipped
// otherwise, and then "b". After an ESC that starts no known code, the ESC is dropped and the rest
// is printed as text.
EOSSTS COsFile::ConsolePrint(const char* a_szText) {
  COSIMPL_OR_RETURN(m_posfileimpl, OS_LOG_ALWAYS, "m_posfileimpl is null...", OS_STS_FAIL);
  if (a_szText == nullptr) return OS_STS_SUCCESS;
  // On a pipe or a file the codes would only be noise.
  const bool bColour = m_posfileimpl->Pod()->u8Console == 0 && osp::ConsoleIsTerminal(2);
  const size_t sizeText = strnlen(a_szText, kConsoleText);
  const char* pc = a_szText;
  const char* pcEnd = a_szText + sizeText;
  while (pc < pcEnd) {
    const char* pcEsc = static_cast<const char*>(std::memchr(pc, '\033', size_t(pcEnd - pc)));
    const char* pcPieceEnd = pcEsc != nullptr ? pcEsc : pcEnd;
    // The first piece has no ESC before it, so a text that merely begins with "[31m" is printed as
    // it stands.
    const size_t sizeCode = pc == a_szText ? 0 : ColourCode(pc, size_t(pcPieceEnd - pc));
    if (sizeCode > 0 && bColour) {
      std::fputc('\033', stderr);
      WriteError(pc, sizeCode);
    }
    WriteError(pc + sizeCode, size_t(pcPieceEnd - pc) - sizeCode);
    pc = pcEsc != nullptr ? pcEsc + 1 : pcEnd;
  }
  std::fflush(stderr);
  return OS_STS_SUCCESS;
}

// A coloured prompt goes to stderr, followed by a colour reset and a space; a plain one goes to
// stdout unchanged. Without an answer buffer the call ends after the prompt.
void COsFile::ConsolePrompt(const char* a_szColour, const char* a_szPrompt, char* a_szAnswer, size_t a_sizeAnswer) {
  COSIMPL_OR_RETURN(m_posfileimpl, OS_LOG_ALWAYS, "m_posfileimpl is null...");
  OsFileImplPod* pod = m_posfileimpl->Pod();
  // Allocated at the first prompt and kept in the pod for later ones.
  if (pod->szConsole == nullptr) {
    pod->szConsole = static_cast<char*>(OsMemAlloc(kConsoleBuffer, __FILE__, __LINE__, OS_LOG_MEM, true, "Console"));
    if (pod->szConsole == nullptr) {
      OSLOG(OS_LOG_ERROR, "OsMemAlloc failed...");
      return;
    }
  }
  const char* szPrompt = a_szPrompt != nullptr ? a_szPrompt : "";
  if (a_szColour != nullptr && a_szColour[0] != 0) {
    char szLine[kPromptMax + 1];
    SStrNcpy(szLine, sizeof(szLine), szPrompt, kPromptMax);
    SStrPrintf(pod->szConsole, kConsoleBuffer, "%s%s\033[0m ", a_szColour, szLine);
    ConsolePrint(pod->szConsole);
  } else {
    std::fputs(szPrompt, stdout);
    std::fflush(stdout);
  }
  if (a_szAnswer == nullptr || a_sizeAnswer == 0) return;
  // Cleared before the read, so a failed or empty read leaves an empty answer.
  std::memset(a_szAnswer, 0, a_sizeAnswer);
  const int64_t i64Read = osp::ConsoleReadLine(a_szAnswer, a_sizeAnswer - 1);
  if (i64Read <= 0) return;
  // Text is UTF-8 throughout: only the line end is taken off.
  a_szAnswer[size_t(i64Read)] = 0;
  a_szAnswer[std::strcspn(a_szAnswer, "\r\n")] = 0;
}

void COsFile::ConsolePushKeys(const char* a_szText) {
  COSIMPL_OR_RETURN(m_posfileimpl, OS_LOG_ALWAYS, "m_posfileimpl is null...");
  OSTRACE(OS_LOG_TRACE, "ConsolePushKeys>>> no console input buffer here...<%s>", Text(a_szText));
}

EOSSTS COsFile::PlaySound(const char* a_szSoundName) {
  COSIMPL_OR_RETURN(m_posfileimpl, OS_LOG_ALWAYS, "m_posfileimpl is null...", OS_STS_FAIL);
  if (a_szSoundName == nullptr) {
    OSLOG(OS_LOG_ERROR, "a_szSoundName is NULL...");
    return OS_STS_BADARG;
  }
  OSTRACE(OS_LOG_TRACE, "PlaySound>>> no sound library here...<%s>", a_szSoundName);
  return OS_STS_FAIL;
}

void OsFileSoundStop() { OSTRACE(OS_LOG_TRACE, "sound>>> no sound library here..."); }

EOSSTS CreateLink(const char* a_szFile, const char* a_szLink, const char*, const char*, int32_t, const char*, int32_t,
                  int32_t, bool, bool) {
  if (a_szFile == nullptr || !OsFileExists(a_szFile)) {
    OSLOG(OS_LOG_ERROR, "CreateLink: file not found...<%s>", Text(a_szFile));
    return OS_STS_FILE_NOTFOUND;
  }
  OSTRACE(OS_LOG_TRACE, "CreateLink: no shell links here...<%s> <%s>", a_szFile, Text(a_szLink));
  return OS_STS_FAIL;
}

EOSSTS OsFileReadLink(const char* a_szLink, char* a_szTarget, size_t a_sizeTarget, char*, size_t, char*, size_t,
                      int32_t*, char*, size_t, uint16_t*, int32_t*) {
  if (a_szLink == nullptr || !OsFileExists(a_szLink)) return OS_STS_FILE_NOTFOUND;
  if (a_szTarget == nullptr || a_sizeTarget == 0) return OS_STS_BADARG;
  // Emptied although the call fails, so that a caller reading the target finds no old text. The
  // other output arguments stay untouched.
  a_szTarget[0] = 0;
  OSTRACE(OS_LOG_TRACE, "OsFileReadLink: no shell links here...<%s>", a_szLink);
  return OS_STS_FAIL;
}

EOSSTS OsFileProtectedModeCopy(const char* a_szFilename, const char* a_szNewFilename) {
  if (a_szFilename == nullptr) {
    OSLOG(OS_LOG_ALWAYS, "a_szFilename is null...");
    return OS_STS_BADARG;
  }
  if (a_szNewFilename == nullptr) {
    OSLOG(OS_LOG_ALWAYS, "a_szNewFilename is NULL...");
    return OS_STS_BADARG;
  }
  return OsFileCopy(a_szFilename, a_szNewFilename, false);
}

// Both outcomes are OS_STS_FAIL; an unknown key is logged as an error, F11 as a trace.
EOSSTS OsFileSendKey(EOSFILEKEY a_eosfilekey, bool, bool, bool) {
  if (a_eosfilekey != OS_FILEKEY_F11) {
    OSLOG(OS_LOG_ERROR, "a_eosFileKey is bad...");
    return OS_STS_FAIL;
  }
  OSTRACE(OS_LOG_TRACE, "OsFileSendKey>>> no key injection here...");
  return OS_STS_FAIL;
}

EOSSTS OsFileRawPrint(const char* a_szPrinter, const void*, uint32_t) {
  OSTRACE(OS_LOG_TRACE, "OsFileRawPrint>>> no raw printing here...<%s>", Text(a_szPrinter));
  return OS_STS_FAIL;
}
