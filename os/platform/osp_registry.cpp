/*
 * Keeps a registry as a tree of files: keys are folders, values are files inside them. Callers
 * name a top folder and a backslash-separated key; KeyFolder and ValueFile turn these into encoded
 * paths, and the file calls work on those. Before touching files, the key and value calls test
 * InView, because part of the local machine's tree is answered by the StiReg functions and refuses
 * writes. Values are replaced through a temporary file and a rename, so a reader sees the old or
 * the new one whole. Functions that return int answer 0 or an errno value.
 */
#include "osp_registry.h"

#include <dirent.h>
#include <strings.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "osp_fs.h"
#include "osp_stillimage.h"

namespace osp {

namespace {

constexpr char kRegMagic[8] = {'Q', 'X', 'R', 'V', 'A', 'L', '1', '\n'};
// A value file is 8 bytes of magic, the type at offset 8, the data length at offset 12, both
// little-endian, and the data from offset 16.
constexpr size_t kRegHeader = 16;
constexpr size_t kRegComponentMax = 250;  // leaves room for ".v" under NAME_MAX
// A dot in a name is always encoded, so a key folder cannot clash with a value file: the key "a.v"
// becomes the folder "a%2Ev", the value "a" the file "a.v".
constexpr const char* REG_VALUE_SUFFIX = ".v";
constexpr const char* REG_DEFAULT_VALUE = "@";  // "@" is always encoded in a name

// Bytes a name keeps as they are; from 0x80 up they pass, so UTF-8 text is left whole. Slash, dot
// and percent are not among them, so an encoded name is one path component and never "." or "..".
bool IsRaw(unsigned char a_uch) {
  return (a_uch >= 'A' && a_uch <= 'Z') || (a_uch >= 'a' && a_uch <= 'z') || (a_uch >= '0' && a_uch <= '9') ||
         a_uch == '_' || a_uch == '-' || a_uch == ' ' || a_uch >= 0x80;
}

// Only capital digits count, as the encoder writes no others; this keeps one spelling for each
// name.
int HexDigit(char a_ch) {
  if (a_ch >= '0' && a_ch <= '9') return a_ch - '0';
  if (a_ch >= 'A' && a_ch <= 'F') return a_ch - 'A' + 10;
  return -1;
}

// Lowest byte first whatever the machine's own order: 0x01020304 is stored as 04 03 02 01. GetU32
// reverses it.
void PutU32(std::string* a_pstr, uint32_t a_u32) {
  for (int i = 0; i < 4; ++i) a_pstr->push_back(static_cast<char>((a_u32 >> (8 * i)) & 0xFF));
}

uint32_t GetU32(const uint8_t* a_pu8) {
  // Each byte is widened before the shift; as a plain int, a high byte of 0x80 or more would be
  // shifted into the sign bit.
  return static_cast<uint32_t>(a_pu8[0]) | static_cast<uint32_t>(a_pu8[1]) << 8 |
         static_cast<uint32_t>(a_pu8[2]) << 16 | static_cast<uint32_t>(a_pu8[3]) << 24;
}

// The folder of a key: top plus the encoded components.
int KeyFolder(const char* a_szTop, const char* a_szKey, std::string* a_pstrFolder,
              std::vector<std::string>* a_pvecstrParts = nullptr) {
  if (a_szTop == nullptr || a_szTop[0] == 0) return EINVAL;
  *a_pstrFolder = a_szTop;
  while (a_pstrFolder->size() > 1 && a_pstrFolder->back() == '/') a_pstrFolder->pop_back();
  const char* pch = a_szKey != nullptr ? a_szKey : "";
  // Runs of backslashes, also at either end, separate nothing: "\\A\\\\B.c" under the top "/r"
  // gives "/r/A/B%2Ec". An empty key gives the top itself.
  while (*pch != 0) {
    while (*pch == '\\') ++pch;
    if (*pch == 0) break;
    const char* pchEnd = pch;
    while (*pchEnd != 0 && *pchEnd != '\\') ++pchEnd;
    const std::string strPart = RegEncodeName(std::string(pch, pchEnd).c_str());
    // The limit applies to the encoded form, where an escaped byte takes three: 83 dots make 249
    // bytes and fit, 84 make 252 and do not.
    if (strPart.size() > kRegComponentMax) return ENAMETOOLONG;
    *a_pstrFolder += "/" + strPart;
    // Each entry is the full path so far, parents first, which is the order RegCreateKey needs to
    // make them.
    if (a_pvecstrParts != nullptr) a_pvecstrParts->push_back(*a_pstrFolder);
    pch = pchEnd;
  }
  return 0;
}

int ValueFile(const std::string& a_strFolder, const char* a_szName, std::string* a_pstrFile) {
  // The unnamed value becomes "@.v". A value really named "@" is encoded to "%40.v", so the two
  // stay apart.
  const std::string strName =
      a_szName == nullptr || a_szName[0] == 0 ? std::string(REG_DEFAULT_VALUE) : RegEncodeName(a_szName);
  if (strName.size() > kRegComponentMax) return ENAMETOOLONG;
  *a_pstrFile = a_strFolder + "/" + strName + REG_VALUE_SUFFIX;
  return 0;
}

bool IsFolder(const std::string& a_str) {
  struct stat st;
  // lstat does not follow links, so a symbolic link to a folder does not count as a folder.
  return ::lstat(a_str.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A shared folder: 02770 in the group, whatever the umask did.
int MakeFolder(const std::string& a_str, uint32_t a_u32Group) {
  if (::mkdir(a_str.c_str(), 02770) != 0) {
    // Losing a race to another creator is fine as long as a folder is there. A folder that already
    // exists keeps its group and mode.
    if (errno != EEXIST) return errno;
    return IsFolder(a_str) ? 0 : ENOTDIR;
  }
  // Group and mode are set through one descriptor, so both reach the same folder even if the path
  // is renamed meanwhile; a link in its place is refused.
  const int iFd = ::open(a_str.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (iFd < 0) return errno;
  int iResult = 0;
  struct stat st;
  if (::fstat(iFd, &st) != 0) iResult = errno;
  if (iResult == 0 && st.st_gid != a_u32Group && ::fchown(iFd, static_cast<uid_t>(-1), a_u32Group) != 0) {
    iResult = errno;
  }
  if (iResult == 0 && ::fchmod(iFd, 02770) != 0) iResult = errno;
  ::close(iFd);
  return iResult;
}

int SyncFolder(const std::string& a_str) {
  const int iFd = ::open(a_str.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (iFd < 0) return errno;
  // Syncing the folder makes a rename inside it last through a crash; syncing the file alone
  // covers only its content.
  const int iResult = ::fsync(iFd) == 0 ? 0 : errno;
  ::close(iFd);
  return iResult;
}

int WriteAll(int a_iFd, const std::string& a_str) {
  size_t sizeDone = 0;
  while (sizeDone < a_str.size()) {
    const ssize_t ssize = ::write(a_iFd, a_str.data() + sizeDone, a_str.size() - sizeDone);
    if (ssize < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    sizeDone += static_cast<size_t>(ssize);
  }
  return 0;
}

int ReadValueFile(const std::string& a_strFile, std::string* a_pstrBytes) {
  const int iFd = ::open(a_strFile.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  // O_NOFOLLOW reports a link as ELOOP. That is answered like any other entry that is not a proper
  // value file.
  if (iFd < 0) return errno == ELOOP ? EBADMSG : errno;
  struct stat st;
  int iResult = 0;
  if (::fstat(iFd, &st) != 0) {
    iResult = errno;
  } else if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kRegHeader + REG_VALUE_MAX) {
    // Checked before the resize below, so an oversized file cannot cause a large allocation.
    iResult = EBADMSG;
  } else {
    a_pstrBytes->resize(static_cast<size_t>(st.st_size));
    size_t sizeDone = 0;
    while (iResult == 0 && sizeDone < a_pstrBytes->size()) {
      const ssize_t ssize = ::read(iFd, &(*a_pstrBytes)[sizeDone], a_pstrBytes->size() - sizeDone);
      if (ssize < 0 && errno == EINTR) continue;
      // A read of 0 before the expected size means the file shrank after fstat, so the bytes are
      // incomplete.
      if (ssize <= 0) iResult = ssize < 0 ? errno : EBADMSG;
      if (ssize > 0) sizeDone += static_cast<size_t>(ssize);
    }
  }
  ::close(iFd);
  return iResult;
}

int Enumerate(const char* a_szTop, const char* a_szKey, bool a_bValues, std::vector<std::string>* a_pvecstr) {
  if (a_pvecstr == nullptr) return EINVAL;
  a_pvecstr->clear();
  std::string strFolder;
  int iResult = KeyFolder(a_szTop, a_szKey, &strFolder);
  if (iResult != 0) return iResult;
  if (!IsFolder(strFolder)) return ENOENT;
  DIR* pdir = ::opendir(strFolder.c_str());
  if (pdir == nullptr) return errno;
  const size_t sizeSuffix = std::strlen(REG_VALUE_SUFFIX);
  while (const struct dirent* pdirent = ::readdir(pdir)) {
    std::string strEntry = pdirent->d_name;
    // Temporary files and anything else hidden are never part of the tree.
    if (strEntry.empty() || strEntry[0] == '.') continue;
    struct stat st;
    // The entry itself is examined, not a link's target, so links are listed neither as keys nor
    // as values. Entries that vanish meanwhile are skipped.
    if (::fstatat(::dirfd(pdir), pdirent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    std::string strName;
    if (a_bValues) {
      if (!S_ISREG(st.st_mode) || strEntry.size() <= sizeSuffix ||
          strEntry.compare(strEntry.size() - sizeSuffix, sizeSuffix, REG_VALUE_SUFFIX) != 0) {
        continue;
      }
      strEntry.resize(strEntry.size() - sizeSuffix);
      // Must come before decoding: RegDecodeName rejects a bare "@". The unnamed value is listed
      // as an empty string.
      if (strEntry == REG_DEFAULT_VALUE) {
        a_pvecstr->push_back("");
        continue;
      }
    } else if (!S_ISDIR(st.st_mode)) {
      continue;
    }
    // Names the encoder could not have produced are left out of the list.
    if (RegDecodeName(strEntry.c_str(), &strName)) a_pvecstr->push_back(strName);
  }
  ::closedir(pdir);
  // readdir gives no fixed order. Sorting is by bytes, so "B" comes before "a".
  std::sort(a_pvecstr->begin(), a_pvecstr->end());
  return 0;
}

}  // namespace

std::string RegEncodeName(const char* a_szName) {
  static const char s_szHex[] = "0123456789ABCDEF";
  std::string str;
  // For example, "a.b/c" becomes "a%2Eb%2Fc". Null is treated as an empty name.
  for (const char* pch = a_szName != nullptr ? a_szName : ""; *pch != 0; ++pch) {
    const unsigned char uch = static_cast<unsigned char>(*pch);
    if (IsRaw(uch)) {
      str.push_back(*pch);
    } else {
      str.push_back('%');
      str.push_back(s_szHex[uch >> 4]);
      str.push_back(s_szHex[uch & 0xF]);
    }
  }
  return str;
}

// Strict inverse of RegEncodeName: a text it accepts encodes back to the same text. After false,
// a_pstrName may hold the part decoded so far.
bool RegDecodeName(const char* a_szEncoded, std::string* a_pstrName) {
  if (a_szEncoded == nullptr || a_pstrName == nullptr) return false;
  a_pstrName->clear();
  for (const char* pch = a_szEncoded; *pch != 0; ++pch) {
    const unsigned char uch = static_cast<unsigned char>(*pch);
    if (IsRaw(uch)) {
      a_pstrName->push_back(*pch);
      continue;
    }
    if (uch != '%') return false;
    const int iHigh = HexDigit(pch[1]);
    // The second digit is looked at only when the first is valid, so a text ending in "%" is not
    // read past its terminator.
    const int iLow = iHigh < 0 ? -1 : HexDigit(pch[2]);
    if (iLow < 0) return false;
    const unsigned char uchDecoded = static_cast<unsigned char>(iHigh << 4 | iLow);
    // The encoder never escapes a raw byte, nor writes a NUL.
    if (uchDecoded == 0 || IsRaw(uchDecoded)) return false;
    a_pstrName->push_back(static_cast<char>(uchDecoded));
    // Steps over the two digits; the loop's own increment steps over the percent sign.
    pch += 2;
  }
  return true;
}

// Checks the header and tells where the data lies, without copying it. The outputs are set only on
// success, and each may be null.
bool RegParseValueFile(const uint8_t* a_pu8File, size_t a_sizeFile, uint32_t* a_pu32Type, size_t* a_psizeOffset,
                       uint32_t* a_pu32Length) {
  if (a_pu8File == nullptr || a_sizeFile < kRegHeader) return false;
  if (std::memcmp(a_pu8File, kRegMagic, sizeof(kRegMagic)) != 0) return false;
  const uint32_t u32Length = GetU32(a_pu8File + 12);
  // The length must fill the file exactly: a file of 20 bytes must state 4. The size test above
  // keeps the subtraction from wrapping.
  if (u32Length > REG_VALUE_MAX || a_sizeFile - kRegHeader != u32Length) return false;
  if (a_pu32Type != nullptr) *a_pu32Type = GetU32(a_pu8File + 8);
  if (a_psizeOffset != nullptr) *a_psizeOffset = kRegHeader;
  if (a_pu32Length != nullptr) *a_pu32Length = u32Length;
  return true;
}

std::string RegBuildValueFile(uint32_t a_u32Type, const void* a_pvData, uint32_t a_u32Size) {
  std::string str(kRegMagic, sizeof(kRegMagic));
  PutU32(&str, a_u32Type);
  PutU32(&str, a_u32Size);
  // With a size of 0 the data pointer is not used and may be null; the file is then the 16-byte
  // header alone.
  if (a_u32Size > 0) str.append(static_cast<const char*>(a_pvData), a_u32Size);
  return str;
}

namespace {

// The still-image keys of the local machine are a live view of the attached
// devices (osp_stillimage.h), read-only; every other key is file-backed.
bool IsLocalMachine(const char* a_szTop) {
  if (a_szTop == nullptr) return false;
  std::string strTop = a_szTop;
  while (strTop.size() > 1 && strTop.back() == '/') strTop.pop_back();
  const size_t sizeSlash = strTop.rfind('/');
  // Only the last component of the top decides, compared with case: "/x/HKEY_LOCAL_MACHINE/"
  // matches once its slash is trimmed.
  return strTop.compare(sizeSlash == std::string::npos ? 0 : sizeSlash + 1, std::string::npos, "HKEY_LOCAL_MACHINE") ==
         0;
}

bool InView(const char* a_szTop, const char* a_szKey) { return IsLocalMachine(a_szTop) && StiRegIsViewKey(a_szKey); }

// Keys on the way down to the view. They count as present even without a folder of their own, or
// the view could not be reached by walking the tree.
bool AboveView(const char* a_szTop, const char* a_szKey) {
  return IsLocalMachine(a_szTop) && StiRegIsAboveView(a_szKey);
}

}  // namespace

int RegCreateKey(const char* a_szTop, const char* a_szKey, uint32_t a_u32Group) {
  if (InView(a_szTop, a_szKey)) return EACCES;
  std::string strFolder;
  std::vector<std::string> vecstrParts;
  int iResult = KeyFolder(a_szTop, a_szKey, &strFolder, &vecstrParts);
  if (iResult != 0) return iResult;
  // The top and the folders above it.
  std::string strTop = a_szTop;
  while (strTop.size() > 1 && strTop.back() == '/') strTop.pop_back();
  // Tries each prefix that ends before a slash or at the end: "/a/b" gives "/a", then "/a/b".
  // Starting at 1 skips the empty prefix before a leading slash.
  for (size_t i = 1; i <= strTop.size(); ++i) {
    if (i < strTop.size() && strTop[i] != '/') continue;
    const std::string strPrefix = strTop.substr(0, i);
    // Folders already there are left as they are; only missing ones get the group and mode. If a
    // later step fails, those already made remain.
    if (IsFolder(strPrefix)) continue;
    iResult = MakeFolder(strPrefix, a_u32Group);
    if (iResult != 0) return iResult;
  }
  for (const std::string& strPart : vecstrParts) {
    iResult = MakeFolder(strPart, a_u32Group);
    if (iResult != 0) return iResult;
  }
  return 0;
}

bool RegKeyExists(const char* a_szTop, const char* a_szKey) {
  if (InView(a_szTop, a_szKey)) return StiRegKeyExists(a_szKey);
  if (AboveView(a_szTop, a_szKey)) return true;
  std::string strFolder;
  return KeyFolder(a_szTop, a_szKey, &strFolder) == 0 && IsFolder(strFolder);
}

int RegDeleteKey(const char* a_szTop, const char* a_szKey) {
  if (InView(a_szTop, a_szKey)) return EACCES;
  std::string strFolder;
  std::vector<std::string> vecstrParts;
  const int iResult = KeyFolder(a_szTop, a_szKey, &strFolder, &vecstrParts);
  if (iResult != 0) return iResult;
  // No components means the key is the top itself, which must not be deleted as a subkey.
  if (vecstrParts.empty()) return EINVAL;
  if (!IsFolder(strFolder)) return ENOENT;
  bool bRefused = false;
  return FsRemoveTree(strFolder.c_str(), true, &bRefused);
}

int RegSetValue(const char* a_szTop, const char* a_szKey, const char* a_szName, uint32_t a_u32Type,
                const void* a_pvData, uint32_t a_u32Size, uint32_t a_u32Group) {
  if (InView(a_szTop, a_szKey)) return EACCES;
  if (a_u32Size > REG_VALUE_MAX || (a_u32Size > 0 && a_pvData == nullptr)) return EINVAL;
  std::string strFolder;
  std::string strFile;
  int iResult = KeyFolder(a_szTop, a_szKey, &strFolder);
  if (iResult == 0) iResult = ValueFile(strFolder, a_szName, &strFile);
  if (iResult != 0) return iResult;
  // Setting a value does not create its key; RegCreateKey must have run first.
  if (!IsFolder(strFolder)) return ENOENT;
  // The leading dot hides the file from Enumerate if it is left behind. It lies in the same folder
  // because rename is atomic only within one file system.
  std::string strTemp = strFolder + "/.tmp-XXXXXX";
  const int iFd = ::mkostemp(&strTemp[0], O_CLOEXEC);
  if (iFd < 0) return errno;
  iResult = WriteAll(iFd, RegBuildValueFile(a_u32Type, a_pvData, a_u32Size));
  struct stat st;
  if (iResult == 0 && ::fstat(iFd, &st) != 0) iResult = errno;
  if (iResult == 0 && st.st_gid != a_u32Group && ::fchown(iFd, static_cast<uid_t>(-1), a_u32Group) != 0) {
    iResult = errno;
  }
  // mkostemp creates the file for its owner alone, so the group gets its access here, before the
  // file appears under its real name.
  if (iResult == 0 && ::fchmod(iFd, 0660) != 0) iResult = errno;
  // The content must reach the disk before the rename; otherwise a crash could leave the new name
  // on an incomplete file.
  if (iResult == 0 && ::fsync(iFd) != 0) iResult = errno;
  if (::close(iFd) != 0 && iResult == 0) iResult = errno;
  if (iResult == 0 && ::rename(strTemp.c_str(), strFile.c_str()) != 0) iResult = errno;
  if (iResult != 0) {
    ::unlink(strTemp.c_str());
    return iResult;
  }
  // The new value is already in place here, so an error from this step means that the rename may
  // not last through a crash, not that the old value is still there.
  return SyncFolder(strFolder);
}

int RegQueryValue(const char* a_szTop, const char* a_szKey, const char* a_szName, uint32_t* a_pu32Type, void* a_pvData,
                  uint32_t* a_pu32Size) {
  if (InView(a_szTop, a_szKey)) return StiRegQueryValue(a_szKey, a_szName, a_pu32Type, a_pvData, a_pu32Size);
  if (a_pu32Size == nullptr) return EINVAL;
  std::string strFolder;
  std::string strFile;
  int iResult = KeyFolder(a_szTop, a_szKey, &strFolder);
  if (iResult == 0) iResult = ValueFile(strFolder, a_szName, &strFile);
  if (iResult != 0) return iResult;
  std::string strBytes;
  iResult = ReadValueFile(strFile, &strBytes);
  if (iResult != 0) return iResult;
  uint32_t u32Type = 0;
  size_t sizeOffset = 0;
  uint32_t u32Length = 0;
  if (!RegParseValueFile(reinterpret_cast<const uint8_t*>(strBytes.data()), strBytes.size(), &u32Type, &sizeOffset,
                         &u32Length)) {
    return EBADMSG;
  }
  if (a_pu32Type != nullptr) *a_pu32Type = u32Type;
  // a_pu32Size carries the room in and the length out, so the room is saved first. A value of 10
  // bytes with room for 4 answers ERANGE, sets the size to 10 and copies nothing; null data asks
  // for type and size alone.
  const uint32_t u32Room = *a_pu32Size;
  *a_pu32Size = u32Length;
  if (a_pvData == nullptr || u32Length > u32Room) return ERANGE;
  if (u32Length > 0) std::memcpy(a_pvData, strBytes.data() + sizeOffset, u32Length);
  return 0;
}

int RegDeleteValue(const char* a_szTop, const char* a_szKey, const char* a_szName) {
  if (InView(a_szTop, a_szKey)) return EACCES;
  std::string strFolder;
  std::string strFile;
  int iResult = KeyFolder(a_szTop, a_szKey, &strFolder);
  if (iResult == 0) iResult = ValueFile(strFolder, a_szName, &strFile);
  if (iResult != 0) return iResult;
  return ::unlink(strFile.c_str()) == 0 ? 0 : errno;
}

int RegEnumSubkeys(const char* a_szTop, const char* a_szKey, std::vector<std::string>* a_pvecstrNames) {
  if (InView(a_szTop, a_szKey)) return StiRegEnumSubkeys(a_szKey, a_pvecstrNames);
  if (!AboveView(a_szTop, a_szKey)) return Enumerate(a_szTop, a_szKey, false, a_pvecstrNames);
  // The file-backed subkeys and the view's, each name once.
  if (a_pvecstrNames == nullptr) return EINVAL;
  std::vector<std::string> vecstrView;
  StiRegEnumSubkeys(a_szKey, &vecstrView);
  // A failure, such as no folder for this key, leaves just the names of the view.
  if (Enumerate(a_szTop, a_szKey, false, a_pvecstrNames) != 0) a_pvecstrNames->clear();
  for (const std::string& strView : vecstrView) {
    const bool bThere = std::any_of(a_pvecstrNames->begin(), a_pvecstrNames->end(), [&](const std::string& a_str) {
      // Case is ignored, so a name in both sources appears once, in the spelling of the folder.
      return strcasecmp(a_str.c_str(), strView.c_str()) == 0;
    });
    if (!bThere) a_pvecstrNames->push_back(strView);
  }
  std::sort(a_pvecstrNames->begin(), a_pvecstrNames->end());
  return 0;
}

int RegEnumValues(const char* a_szTop, const char* a_szKey, std::vector<std::string>* a_pvecstrNames) {
  if (InView(a_szTop, a_szKey)) return StiRegEnumValues(a_szKey, a_pvecstrNames);
  const int iResult = Enumerate(a_szTop, a_szKey, true, a_pvecstrNames);
  // A key above the view without a folder exists but has no values, in line with RegKeyExists.
  if (iResult == ENOENT && AboveView(a_szTop, a_szKey)) {
    if (a_pvecstrNames != nullptr) a_pvecstrNames->clear();
    return 0;
  }
  return iResult;
}

struct RegNotify {
  StiNotify* pnotify = nullptr;
};

int RegNotifyOpen(const char* a_szTop, const char* a_szKey, RegNotify** a_ppnotify) {
  if (a_ppnotify == nullptr) return EINVAL;
  *a_ppnotify = nullptr;
  // Changes can be watched only for keys of the view; file-backed keys have no notification here.
  if (!InView(a_szTop, a_szKey)) return ENOTSUP;
  if (!StiRegKeyExists(a_szKey)) return ENOENT;
  RegNotify* pregnotify = new (std::nothrow) RegNotify;
  if (pregnotify == nullptr) return ENOMEM;
  // The object is handed over only once the inner notification is open, so on failure it is freed
  // here and the caller keeps null.
  if (StiNotifyOpen(&pregnotify->pnotify) != kStiErrorSuccess) {
    delete pregnotify;
    return EIO;
  }
  *a_ppnotify = pregnotify;
  return 0;
}

int RegNotifyFd(const RegNotify* a_pregnotify) {
  return a_pregnotify != nullptr ? StiNotifyFd(a_pregnotify->pnotify) : -1;
}

void RegNotifyRearm(RegNotify* a_pregnotify) {
  if (a_pregnotify != nullptr) StiNotifyRearm(a_pregnotify->pnotify);
}

void RegNotifyClose(RegNotify* a_pregnotify) {
  if (a_pregnotify == nullptr) return;
  // The inner notification goes first, as its pointer is held in the object deleted next.
  StiNotifyClose(a_pregnotify->pnotify);
  delete a_pregnotify;
}

}  // namespace osp
