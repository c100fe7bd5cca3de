/*
 * Reads single values from a registry kept under a root folder, and writes whole key trees as
 * readable text to a file. Both jobs turn a root name such as HKEY_LOCAL_MACHINE into a folder
 * through OsCfgRegistryTop and leave the access itself to the osp registry calls. A dump keeps its
 * state in one heap object: DumpKey recurses through the subkeys, DumpValue prints what each
 * holds, and both work on the one shared key path. That path must be extended before a descent and
 * cut back after it.
 */
#include "os_coscfgregistry.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "internal/cfg/coscfgenv_cfg.h"
#include "os_cosfile.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "osp_crashguard.h"
#include "osp_registry.h"

namespace {

// Key path, value name and ending NUL together, so OsCfgRegistryRead takes at most 255 characters.
constexpr size_t kReadPath = 256;
constexpr size_t kData = 512;
constexpr size_t kBinaryLine = 25;

const char* const s_aszRootName[] = {"HKEY_LOCAL_MACHINE", "HKEY_CLASSES_ROOT",     "HKEY_CURRENT_CONFIG",
                                     "HKEY_CURRENT_USER",  "HKEY_PERFORMANCE_DATA", "HKEY_USERS"};

}  // namespace

// The state of one dump.
class COsCfgRegistryData {
 public:
  // The allocation may fail, so OsCfgRegistryDump checks m_posfile before using it.
  COsCfgRegistryData() { m_posfile = OsMemNew(COsFile); }
  ~COsCfgRegistryData() { OsMemDelete(m_posfile); }
  COsCfgRegistryData(const COsCfgRegistryData&) = delete;
  COsCfgRegistryData& operator=(const COsCfgRegistryData&) = delete;

  void Write(const std::string& a_str) {
    // Zeroed first, so that after a skipped write the count does not show the previous one.
    m_u32BytesWritten = 0;
    if (m_posfile != nullptr && !a_str.empty()) {
      m_posfile->Write(a_str.data(), static_cast<uint32_t>(a_str.size()), &m_u32BytesWritten);
    }
  }
  void DumpKey();
  void DumpValue(const std::string& a_strName);

  char m_szRootName[24] = "";
  char m_szRootKey[512] = "";  // the root's folder
  // The key being dumped, relative to the root and empty for the root itself. The recursion shares
  // it instead of passing paths down.
  char m_szKeyPath[512] = "";
  char m_szValue[kData] = "";
  char m_szLine[512] = "";
  COsFile* m_posfile = nullptr;
  uint32_t m_u32BytesWritten = 0;
  // The code shown in the error lines. Later keys and values overwrite it, so it does not sum up
  // the dump.
  int32_t m_i32LastResult = 0;
};

namespace {

std::string Format(const char* a_szFormat, ...) OS_PRINTF_FORMAT(1, 2);
std::string Format(const char* a_szFormat, ...) {
  // Longer output would be cut silently. The longest line built here, a root name with a full key
  // path, stays under 600 characters.
  char sz[1200];
  va_list valist;
  va_start(valist, a_szFormat);
  const int i = std::vsnprintf(sz, sizeof(sz), a_szFormat, valist);
  va_end(valist);
  return i < 0 ? std::string() : std::string(sz);
}

void CutAtLastBackslash(char* a_szPath) {
  char* pch = std::strrchr(a_szPath, '\\');
  if (pch != nullptr) {
    *pch = 0;
  } else {
    // A single segment has no backslash: its parent is the root, the empty path.
    a_szPath[0] = 0;
  }
}

}  // namespace

// A value that cannot be read becomes an error line in the dump, and the caller goes on with the
// next one. The size goes in as the buffer's capacity and is then used as the length of the data.
void COsCfgRegistryData::DumpValue(const std::string& a_strName) {
  uint32_t u32Type = 0;
  uint32_t u32Size = sizeof(m_szValue);
  m_i32LastResult =
      a_strName.size() >= sizeof(m_szLine)
          ? ENAMETOOLONG
          : osp::RegQueryValue(m_szRootKey, m_szKeyPath, a_strName.c_str(), &u32Type, m_szValue, &u32Size);
  if (m_i32LastResult != 0) {
    Write(Format("error getting value info: %ld\r\n", static_cast<long>(m_i32LastResult)));
    return;
  }
  SStrCpy(m_szLine, sizeof(m_szLine), a_strName.empty() ? "default" : a_strName.c_str());
  std::string str = std::string(m_szLine) + "=";
  const unsigned char* pu8 = reinterpret_cast<const unsigned char*>(m_szValue);
  switch (u32Type) {
    // The data need not end in a NUL, so the length is bounded by the size read.
    case osp::REG_TYPE_SZ: str += "\"" + std::string(m_szValue, strnlen(m_szValue, u32Size)) + "\"\r\n"; break;
    case osp::REG_TYPE_DWORD: {
      uint32_t u32 = 0;
      // Data shorter than four bytes leaves the other bytes zero. A stored 0xffffffff prints as
      // "0xffffffff (-1)".
      std::memcpy(&u32, m_szValue, u32Size < 4 ? u32Size : 4);
      str += Format("0x%08x (%d)\r\n", u32, static_cast<int32_t>(u32));
      break;
    }
    case osp::REG_TYPE_MULTI_SZ: {
      size_t sizeAt = 0;
      bool bFirst = true;
      // Items are NUL-ended and an empty one ends the list: with a, NUL, b, c, NUL, NUL the items
      // start at 0 and 2, and offset 5 stops the loop. The size check stops it when the final NUL
      // is missing.
      while (sizeAt < u32Size && m_szValue[sizeAt] != 0) {
        const size_t sizeItem = strnlen(m_szValue + sizeAt, u32Size - sizeAt);
        if (!bFirst) str += ",";
        str += "\"" + std::string(m_szValue + sizeAt, sizeItem) + "\"\r\n";
        bFirst = false;
        sizeAt += sizeItem + 1;
      }
      if (bFirst) str += "\r\n";
      break;
    }
    case osp::REG_TYPE_BINARY:
      str += "hex:";
      for (uint32_t u32 = 0; u32 < u32Size; ++u32) {
        str += Format("%02x", pu8[u32]);
        // With 26 bytes, the 25th is followed by a backslash and a line break instead of a comma,
        // and the 26th ends the value. With exactly 25 there is no continuation, as the last byte
        // wins.
        const bool bLast = u32 + 1 == u32Size;
        const bool bEndOfLine = (u32 + 1) % kBinaryLine == 0;
        if (!bLast && !bEndOfLine) str += ",";
        if (!bLast && bEndOfLine) str += "\\\r\n";
      }
      str += "\r\n";
      break;
    default: str += Format("type:%d (0x%08x)\r\n", static_cast<int>(u32Type), u32Type); break;
  }
  Write(str);
}

// Writes the header, then the values, then each subkey depth first. Both lists are complete before
// the path changes, and a failing key only adds an error line, so its siblings are still dumped.
void COsCfgRegistryData::DumpKey() {
  Write(Format("\r\n[%s\\%s]\r\n", m_szRootName, m_szKeyPath));
  std::vector<std::string> vecstrValues;
  std::vector<std::string> vecstrSubkeys;
  if (!osp::RegKeyExists(m_szRootKey, m_szKeyPath)) {
    m_i32LastResult = ENOENT;
    Write(Format("error opening key: %ld\r\n", static_cast<long>(m_i32LastResult)));
  } else if ((m_i32LastResult = osp::RegEnumValues(m_szRootKey, m_szKeyPath, &vecstrValues)) != 0 ||
             (m_i32LastResult = osp::RegEnumSubkeys(m_szRootKey, m_szKeyPath, &vecstrSubkeys)) != 0) {
    Write(Format("error getting key info: %ld\r\n", static_cast<long>(m_i32LastResult)));
  } else {
    for (const std::string& strValue : vecstrValues) DumpValue(strValue);
    for (const std::string& strSubkey : vecstrSubkeys) {
      if (strSubkey.size() > 511) {
        Write(Format("\r\n[%s\\%s\\????]\r\n", m_szRootName, m_szKeyPath));
        Write(Format("error getting subkey info: %ld\r\n", static_cast<long>(ENAMETOOLONG)));
        continue;
      }
      // Left out at every depth together with all keys below it, without a trace in the dump.
      if (strSubkey == "Properties") continue;
      const size_t sizeKeyPath = std::strlen(m_szKeyPath);
      // Counts the backslash, and the >= leaves room for the NUL: after a path of 500 characters a
      // name of 10 fits, one of 11 is refused.
      if (sizeKeyPath + 1 + strSubkey.size() >= sizeof(m_szKeyPath)) {
        Write(Format("\r\n[%s\\%s\\????]\r\n", m_szRootName, m_szKeyPath));
        Write(Format("error getting subkey info: %ld\r\n", static_cast<long>(ENAMETOOLONG)));
        continue;
      }
      if (sizeKeyPath > 0) m_szKeyPath[sizeKeyPath] = '\\';
      std::memcpy(m_szKeyPath + sizeKeyPath + (sizeKeyPath > 0 ? 1 : 0), strSubkey.c_str(), strSubkey.size() + 1);
      DumpKey();
    }
  }
  // Takes off the segment the calling level appended, so that its next subkey starts from the
  // right parent. The error branches must reach this too; an early return would leave the path too
  // long.
  CutAtLastBackslash(m_szKeyPath);
}

// False when there is no root folder or the result does not fit.
bool OsCfgRegistryTop(const char* a_szRootName, char* a_szOut, size_t a_sizeOut) {
  if (a_szRootName == nullptr || a_szOut == nullptr || a_sizeOut == 0) return false;
  char szRoot[512];
  coscfgenv::RegistryRootFolder(szRoot, sizeof(szRoot));
  return szRoot[0] != 0 && SStrPrintf(a_szOut, a_sizeOut, "%s/%s", szRoot, a_szRootName) >= 0;
}

// The last backslash splits key from value name: "Software\A\B" reads value B of key Software\A.
// Without a backslash the value is the root's own; a trailing one asks for the empty name, shown
// as "default" in dumps. The caller must know the value's type, as neither type nor length is
// handed back.
EOSSTS OsCfgRegistryRead(EOSCFGREGISTRY a_eoscfgregistry, const char* a_szKey, char* a_szBuffer, size_t a_sizetBuffer,
                         bool a_bKeepSlashes) {
  if (a_szKey == nullptr) {
    OSLOG(OS_LOG_ERROR, "bad a_szKey...");
    return OS_STS_BADARG;
  }
  if (a_szBuffer == nullptr) {
    OSLOG(OS_LOG_ERROR, "bad a_szBuffer...");
    return OS_STS_BADARG;
  }
  if (a_eoscfgregistry != OS_CFGREGISTRY_LOCALMACHINE && a_eoscfgregistry != OS_CFGREGISTRY_CURRENTUSER) {
    OSLOG(OS_LOG_ERROR, "bad a_eoscfgregistry...%d", static_cast<int>(a_eoscfgregistry));
    return OS_STS_BADARG;
  }
  char szPath[kReadPath];
  if (SStrCpy(szPath, sizeof(szPath), a_szKey) != 0) {
    OSLOG(OS_LOG_ERROR, "bad a_szKey...");
    return OS_STS_BADARG;
  }
  // Keeping the slashes lets a name that itself contains "/" be found.
  if (!a_bKeepSlashes) {
    for (char* pch = szPath; *pch != 0; ++pch) {
      if (*pch == '/') *pch = '\\';
    }
  }
  char* pchLast = std::strrchr(szPath, '\\');
  const char* szValueName = pchLast != nullptr ? pchLast + 1 : szPath;
  if (pchLast != nullptr) {
    *pchLast = 0;
  } else {
    szPath[0] = 0;
  }
  const char* szKeyPath = pchLast != nullptr ? szPath : "";
  char szTop[512];
  const char* szRoot = a_eoscfgregistry == OS_CFGREGISTRY_LOCALMACHINE ? "HKEY_LOCAL_MACHINE" : "HKEY_CURRENT_USER";
  if (!OsCfgRegistryTop(szRoot, szTop, sizeof(szTop)) || !osp::RegKeyExists(szTop, szKeyPath)) {
    OSTRACE(OS_LOG_TRACE, "RegOpenKeyEx failed...%d <%s>", ENOENT, szKeyPath);
    return OS_STS_BADARG;
  }
  uint32_t u32Type = 0;
  // A plain cast would wrap, turning a size of 4 GiB into 0.
  uint32_t u32Size = static_cast<uint32_t>(a_sizetBuffer > UINT32_MAX ? UINT32_MAX : a_sizetBuffer);
  const int iResult = osp::RegQueryValue(szTop, szKeyPath, szValueName, &u32Type, a_szBuffer, &u32Size);
  if (iResult != 0) {
    OSTRACE(OS_LOG_TRACE, "RegQueryValueEx failed...%d <%s> <%s>", iResult, szKeyPath, szValueName);
    return OS_STS_BADARG;
  }
  return OS_STS_SUCCESS;
}

EOSSTS OsCfgRegistryDump(const char* a_szKey, const char* a_szFile) {
  if (a_szKey == nullptr) {
    OSLOG(OS_LOG_ERROR, "null argument...");
    return OS_STS_BADARG;
  }
  COsCfgRegistryData* posdata = OsMemNew(COsCfgRegistryData);
  if (posdata == nullptr) {
    OSLOG(OS_LOG_ERROR, "OsMemNew failed...<%s>", a_szKey);
    return OS_STS_FAIL;
  }
  const char* szRest = nullptr;
  for (const char* szRoot : s_aszRootName) {
    const size_t sizeRoot = std::strlen(szRoot);
    // The backslash is required: "HKEY_USERS\" dumps that whole root, while a bare "HKEY_USERS" is
    // refused. Letter case must match.
    if (std::strncmp(a_szKey, szRoot, sizeRoot) == 0 && a_szKey[sizeRoot] == '\\') {
      SStrCpy(posdata->m_szRootName, sizeof(posdata->m_szRootName), szRoot);
      szRest = a_szKey + sizeRoot + 1;
      break;
    }
  }
  // szRest is tested first, since without a match the root name is still empty.
  if (szRest == nullptr || posdata->m_posfile == nullptr ||
      !OsCfgRegistryTop(posdata->m_szRootName, posdata->m_szRootKey, sizeof(posdata->m_szRootKey))) {
    OSLOG(OS_LOG_ERROR, "Unsupported root key (%s)", a_szKey);
    OsMemDelete(posdata);
    return OS_STS_BADARG;
  }
  if (SStrNcpy(posdata->m_szKeyPath, sizeof(posdata->m_szKeyPath), szRest, sizeof(posdata->m_szKeyPath) - 1) != 0) {
    posdata->m_szKeyPath[0] = 0;
  }
  const EOSSTS eossts = posdata->m_posfile->Open(a_szFile, OS_FILEOPEN_CREATE, OS_FILEACCESS_WRITE, OS_FILESHARE_NONE);
  if (eossts != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "Open failed (%d) (%s)...but we'll keep going...", static_cast<int>(eossts),
          a_szFile != nullptr ? a_szFile : "(null)");
    OsMemDelete(posdata);
    return eossts;
  }
  // The walk runs under the guard, so a crash in it is logged and the file is still closed and the
  // state freed.
  osp::CrashReport crashreport;
  if (!osp::CrashGuard([posdata] { posdata->DumpKey(); }, &crashreport)) {
    OSLOG(OS_LOG_ERROR, "Crash while reading registry");
  }
  posdata->m_posfile->Close();
  OsMemDelete(posdata);
  return OS_STS_SUCCESS;
}

bool OsCfgIsServerProduct() { return false; }
