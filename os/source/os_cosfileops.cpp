#include "os_cosfileops.h"

#include <glob.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstring>

#include "os_coslog.h"
#include "osp_lasterror.h"

namespace {

constexpr size_t OS_FILE_PATH = 512;

bool IsSeparator(char a_ch) { return a_ch == '/' || a_ch == '\\'; }

bool HasWildcards(const char* a_szName) { return std::strpbrk(a_szName, "*?[") != nullptr; }

}  // namespace

size_t OsFilePathNormalize(char* a_szPath, char a_chSeparator) {
  if (a_szPath == nullptr || a_szPath[0] == 0) return 0;
  const size_t sizeBefore = std::strlen(a_szPath);
  if (sizeBefore == 2 && a_szPath[0] == '\\' && a_szPath[1] == '\\') return sizeBefore;
  size_t sizeRead = 0;
  size_t sizeWrite = 0;
  if (a_szPath[0] == '\\' && a_szPath[1] == '\\' && !IsSeparator(a_szPath[2])) {
    a_szPath[0] = a_chSeparator;
    a_szPath[1] = a_chSeparator;
    sizeRead = sizeWrite = 2;
  }
  while (a_szPath[sizeRead] != 0) {
    if (IsSeparator(a_szPath[sizeRead])) {
      a_szPath[sizeWrite++] = a_chSeparator;
      while (IsSeparator(a_szPath[sizeRead])) ++sizeRead;
    } else {
      a_szPath[sizeWrite++] = a_szPath[sizeRead++];
    }
  }
  a_szPath[sizeWrite] = 0;
  return sizeBefore;
}

EOSSTS PathAppend(char* a_szPath, size_t a_sizePath, const char* a_szPart) {
  if (a_szPath == nullptr || a_szPart == nullptr || a_sizePath == 0) {
    OSLOG(OS_LOG_ALWAYS, "null argument...%p %p", static_cast<void*>(a_szPath), static_cast<const void*>(a_szPart));
    return OS_STS_BADARG;
  }
  const char* szPart = a_szPart;
  if (szPart[0] != 0 && szPart[1] == ':') {
    OSTRACE(OS_LOG_TRACE, "PathAppend stripping drive letter...<%s>", a_szPart);
    szPart += 2;
  }
  if (SStrCat(a_szPath, a_sizePath, "/") != 0 || SStrCat(a_szPath, a_sizePath, szPart) != 0) {
    return OS_STS_FAIL;
  }
  OsFilePathNormalize(a_szPath, '/');
  return OS_STS_SUCCESS;
}

EOSSTS OsFilePathCopy(char* a_szOut, size_t a_sizeOut, const char* a_szPath) {
  if (a_szOut == nullptr || a_szPath == nullptr) {
    OSLOG(OS_LOG_ALWAYS, "null argument...%p %d", static_cast<void*>(a_szOut), static_cast<int>(a_sizeOut));
    return OS_STS_BADARG;
  }
  const size_t sizePath = std::strlen(a_szPath);
  if (sizePath >= a_sizeOut) {
    if (a_sizeOut > 0) a_szOut[0] = 0;
    OSLOG(OS_LOG_ALWAYS, "buffer overflow...%u <%s>", static_cast<unsigned>(a_sizeOut), a_szPath);
    return OS_STS_FAIL;
  }
  std::memmove(a_szOut, a_szPath, sizePath + 1);
  OsFilePathNormalize(a_szOut, '/');
  return OS_STS_SUCCESS;
}

void OsFilePathSplit(char* a_szPath, uint32_t* a_pu32FolderLength, char** a_pszName) {
  if (a_szPath == nullptr) {
    if (a_pu32FolderLength != nullptr) *a_pu32FolderLength = 0;
    if (a_pszName != nullptr) *a_pszName = nullptr;
    return;
  }
  OsFilePathNormalize(a_szPath, '/');
  char* szLast = std::strrchr(a_szPath, '/');
  if (a_pu32FolderLength != nullptr) *a_pu32FolderLength = szLast ? static_cast<uint32_t>(szLast - a_szPath) : 0;
  if (a_pszName != nullptr) *a_pszName = szLast ? szLast + 1 : a_szPath;
}

bool OsFileExists(const char* a_szFilename) {
  if (a_szFilename == nullptr) {
    OSLOG(OS_LOG_ERROR, "a_szFilename is NULL");
    return false;
  }
  char szPath[OS_FILE_PATH];
  if (OsFilePathCopy(szPath, sizeof(szPath), a_szFilename) != OS_STS_SUCCESS || szPath[0] == 0) {
    osp::SetLastError(0);
    return false;
  }
  // One final separator names the folder itself.
  const size_t sizePath = std::strlen(szPath);
  if (sizePath > 1 && szPath[sizePath - 1] == '/') szPath[sizePath - 1] = 0;
  bool bExists;
  if (HasWildcards(szPath)) {
    glob_t globbuf;
    bExists = ::glob(szPath, GLOB_NOSORT, nullptr, &globbuf) == 0 && globbuf.gl_pathc > 0;
    ::globfree(&globbuf);
  } else {
    struct stat st;
    bExists = ::lstat(szPath, &st) == 0;
  }
  osp::SetLastError(0);
  return bExists;
}

EOSSTS OsFileCreateDirectory(const char* a_szDirectory, const void* a_pvSecurityAttributes) {
  if (a_szDirectory == nullptr) {
    OSLOG(OS_LOG_ERROR, "a_szDirectory is NULL...");
    return OS_STS_FAIL;
  }
  char szPath[OS_FILE_PATH];
  if (OsFilePathCopy(szPath, sizeof(szPath), a_szDirectory) != OS_STS_SUCCESS || szPath[0] == 0) {
    return OS_STS_FAIL;
  }
  struct stat st;
  if (::stat(szPath, &st) == 0) {
    osp::SetLastError(0);
    return OS_STS_FILE_ALREADYEXISTS;
  }
  OSTRACE(OS_LOG_TRACE, "Creating directory...<%s>", szPath);
  const mode_t mode = a_pvSecurityAttributes != nullptr ? 02770 : 0770;
  // Walk the prefixes up to each separator, and the whole path last.
  const size_t sizePath = std::strlen(szPath);
  for (size_t i = 1; i <= sizePath; ++i) {
    if (szPath[i] != '/' && szPath[i] != 0) continue;
    const char chSaved = szPath[i];
    szPath[i] = 0;
    if (::stat(szPath, &st) != 0) {
      if (::mkdir(szPath, mode) != 0 && errno != EEXIST) {
        const int iErrno = errno;
        szPath[i] = chSaved;
        osp::SetLastError(0);
        if (iErrno == ENOENT || iErrno == ENOTDIR) return OS_STS_FILE_NOTFOUND;
        if (iErrno == EACCES || iErrno == EPERM || iErrno == EROFS) return OS_STS_FILE_ACCESSDENIED;
        return OS_STS_FAIL;
      }
      // mkdir leaves out the set-group-id bit under some umasks; put it back.
      if (mode & 02000) ::chmod(szPath, mode);
    }
    szPath[i] = chSaved;
  }
  osp::SetLastError(0);
  return OS_STS_SUCCESS;
}
