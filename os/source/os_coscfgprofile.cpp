#include "os_coscfgprofile.h"

#include <atomic>
#include <cctype>
#include <cstring>

#include "internal/cfg/coscfg_impl.h"
#include "internal/cfg/coscfgprofile_cfg.h"
#include "internal/cfg/coscfgprofile_text.h"
#include "internal/core/cosimpl.h"
#include "os_coscfg.h"
#include "os_cosfile.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cossync.h"

static_assert(OS_CFGPROFILE_TEXTSIZE == coscfgprofile::kTextSize, "one text size");

namespace {

OsCfgProfileEntry s_aoscfgprofile[OS_CFGPROFILE_ENTRIES];
volatile uint32_t s_u32ProfileLock = 0;

// Readers and writers of a profile, also in other processes and through the
// whole-file functions, exclude each other on the file's first byte.
constexpr int32_t kFileLockTimeoutMs = 5000;
// The most of a file that is read: the file form of a full text (CR LF and
// blank lines added) stays below it, so whatever is written reads back.
constexpr uint32_t kRawMax = 3 * OS_CFGPROFILE_TEXTSIZE;

std::atomic<int32_t> s_i32TlsSecurityLevel{-1};

class CacheLock {
 public:
  explicit CacheLock(bool a_bTake) : m_bTaken(a_bTake) {
    if (m_bTaken) OsSyncSpinLock(&s_u32ProfileLock);
  }
  ~CacheLock() {
    if (m_bTaken) OsSyncSpinUnlock(&s_u32ProfileLock);
  }
  CacheLock(const CacheLock&) = delete;
  CacheLock& operator=(const CacheLock&) = delete;

 private:
  bool m_bTaken;
};

void ClearEntry(OsCfgProfileEntry* a_pentry) { std::memset(a_pentry, 0, sizeof(*a_pentry)); }

// Names are compared as they are: on this system two names that differ in
// letter case are two files.
int LookUp(const char* a_szName) {
  for (int i = 0; i < OS_CFGPROFILE_ENTRIES; ++i) {
    if (s_aoscfgprofile[i].szFileName[0] != 0 && std::strcmp(s_aoscfgprofile[i].szFileName, a_szName) == 0) {
      return i;
    }
  }
  return -1;
}

EOSSTS FlushEntry(OsCfgProfileEntry* a_pentry);

// The file's entry, or a free one, or after an eviction the first entry that
// became free; -1 when every entry holds changes that could not be written.
int FindEntry(const char* a_szName) {
  const int iEntry = LookUp(a_szName);
  if (iEntry >= 0) return iEntry;
  for (int i = 0; i < OS_CFGPROFILE_ENTRIES; ++i) {
    if (s_aoscfgprofile[i].szFileName[0] == 0) return i;
  }
  // Full: write back what changed and start over. An entry whose changes
  // could not be written stays, so that nothing is dropped unseen.
  for (int i = 0; i < OS_CFGPROFILE_ENTRIES; ++i) {
    if (s_aoscfgprofile[i].u8Dirty && FlushEntry(&s_aoscfgprofile[i]) != OS_STS_SUCCESS) {
      OSLOG(OS_LOG_ERROR, "profile kept, its changes could not be written...<%s>", s_aoscfgprofile[i].szFileName);
    }
  }
  int iFree = -1;
  for (int i = 0; i < OS_CFGPROFILE_ENTRIES; ++i) {
    if (s_aoscfgprofile[i].u8Dirty) continue;
    ClearEntry(&s_aoscfgprofile[i]);
    if (iFree < 0) iFree = i;
  }
  return iFree;
}

bool NormaliseName(const char* a_szFile, char* a_szName, size_t a_sizeName) {
  return a_szFile != nullptr && a_szFile[0] != 0 && OsFilePathCopy(a_szName, a_sizeName, a_szFile) == 0;
}

enum class Opened { kOpen, kMissing, kRefused };

Opened OpenProfile(COsFile* a_posfile, const char* a_szName) {
  if (a_posfile->Open(a_szName, OS_FILEOPEN_OPEN, OS_FILEACCESS_READWRITE, OS_FILESHARE_READWRITE) == 0) {
    return Opened::kOpen;
  }
  const EOSSTS eossts = a_posfile->Open(a_szName, OS_FILEOPEN_OPEN, OS_FILEACCESS_READ, OS_FILESHARE_READWRITE);
  if (eossts == OS_STS_SUCCESS) {
    OSTRACE(OS_LOG_TRACE, "profile opened readonly...<%s>", a_szName);
    return Opened::kOpen;
  }
  return eossts == OS_STS_FILE_NOTFOUND ? Opened::kMissing : Opened::kRefused;
}

// Under the file's first-byte lock: takes the stamp and, when forced or when
// the stamp differs from the entry's, reads the file into the entry. False
// when the lock or the file could not be had (the entry is untouched).
bool StampAndLoad(COsFile* a_posfile, OsCfgProfileEntry* a_pentry, bool a_bForce) {
  if (a_posfile->Lock(0, 1, kFileLockTimeoutMs, nullptr, true, false) != OS_STS_SUCCESS) return false;
  struct Unlocker {
    COsFile* posfile;
    ~Unlocker() { posfile->Unlock(0, 1); }
  } unlocker{a_posfile};
  uint64_t u64Size = 0;
  uint64_t u64WriteTime = 0;
  if (a_posfile->Size64(&u64Size) != 0 || a_posfile->GetFileTimes(nullptr, &u64WriteTime) != 0) return false;
  if (!a_bForce && u64Size == a_pentry->u64Size && u64WriteTime == a_pentry->u64WriteTime) return true;

  char acRaw[kRawMax + 2];
  const uint32_t u32Want = u64Size < kRawMax ? static_cast<uint32_t>(u64Size) : kRawMax;
  uint32_t u32Read = 0;
  if (u32Want > 0 &&
      (a_posfile->SetFilePointer64(OS_FILEPOINTER_BEGIN, 0) != 0 || a_posfile->Read(acRaw, u32Want, &u32Read) != 0)) {
    return false;
  }
  const bool bCut = u64Size > u32Read;
  // A line cut by the end of the read is not taken.
  if (bCut) {
    while (u32Read > 0 && acRaw[u32Read - 1] != '\n') --u32Read;
  }
  if (!a_bForce && a_pentry->u8Dirty) OSLOG(OS_LOG_ALWAYS, "we're reloading over a dirty profile...");
  const size_t sizeUsed = coscfgprofile::TextParse(acRaw, u32Read);
  const size_t sizeFit = coscfgprofile::TextFit(acRaw, sizeUsed, OS_CFGPROFILE_TEXTSIZE);
  std::memset(a_pentry->szText, 0, sizeof(a_pentry->szText));
  std::memcpy(a_pentry->szText, acRaw, sizeFit);
  a_pentry->u8Dirty = 0;
  a_pentry->u64WriteTime = u64WriteTime;
  a_pentry->u64Size = u64Size;
  // A file larger than the cache would lose its end when written back.
  a_pentry->u8Held = (bCut || sizeFit < sizeUsed) ? OS_CFGPROFILE_PARTIAL : OS_CFGPROFILE_WHOLE;
  if (a_pentry->u8Held == OS_CFGPROFILE_PARTIAL) {
    OSLOG(OS_LOG_ERROR, "profile larger than the cache, held read only...<%s> %llu", a_pentry->szFileName,
          static_cast<unsigned long long>(u64Size));
  }
  return true;
}

// A new entry takes the file; an entry in use is read again when the file
// changed on disk, and keeps its text when the file cannot be opened.
void LoadOrRefresh(OsCfgProfileEntry* a_pentry, const char* a_szName) {
  COsFile osfile;
  if (a_pentry->szFileName[0] == 0) {
    ClearEntry(a_pentry);
    SStrCpy(a_pentry->szFileName, sizeof(a_pentry->szFileName), a_szName);
    const Opened opened = OpenProfile(&osfile, a_szName);
    if (opened == Opened::kMissing) return;  // empty; the first flush creates it
    if (opened == Opened::kOpen && StampAndLoad(&osfile, a_pentry, true)) return;
    // There, but not to be read: never written over from an empty text.
    a_pentry->u8Held = OS_CFGPROFILE_PARTIAL;
    OSLOG(OS_LOG_ERROR, "profile could not be read, held read only...<%s>", a_szName);
    return;
  }
  if (OpenProfile(&osfile, a_szName) == Opened::kOpen) StampAndLoad(&osfile, a_pentry, false);
}

// The entry of a file ready to use, -1 when none could be had. Cache lock held.
int EntryFor(const char* a_szName) {
  const int iEntry = FindEntry(a_szName);
  if (iEntry < 0) return -1;
  LoadOrRefresh(&s_aoscfgprofile[iEntry], a_szName);
  return iEntry;
}

// Writes the entry's text whole under the first-byte lock and keeps the new
// stamp, so that the entry's own write is not taken for a change on disk.
// Cache lock held.
EOSSTS FlushEntry(OsCfgProfileEntry* a_pentry) {
  if (!a_pentry->u8Dirty) return OS_STS_SUCCESS;
  const char* szName = a_pentry->szFileName;
  const size_t sizeForm = coscfgprofile::TextSerialise(a_pentry->szText, sizeof(a_pentry->szText), nullptr, 0);
  char* pcForm = static_cast<char*>(OsMemAlloc(sizeForm + 1, __FILE__, __LINE__, OS_LOG_MEM, true, "profile"));
  if (pcForm == nullptr) {
    OSLOG(OS_LOG_ERROR, "OsMemAlloc failed...<%s>", szName);
    return OS_STS_FAIL;
  }
  coscfgprofile::TextSerialise(a_pentry->szText, sizeof(a_pentry->szText), pcForm, sizeForm + 1);
  struct Freer {
    char* pc;
    ~Freer() { OsMemFree(pc, __FILE__, __LINE__, OS_LOG_MEM, true); }
  } freer{pcForm};

  COsFile osfile;
  if (osfile.Open(szName, OS_FILEOPEN_OPENORCREATE, OS_FILEACCESS_READWRITE, OS_FILESHARE_READWRITE) != 0) {
    OSTRACE(OS_LOG_TRACE, "Could not truncate the file, it might be readonly...<%s>", szName);
    return OS_STS_FAIL;
  }
  // Truncating waits for the lock, so a reader holding it never sees the
  // file emptied.
  if (osfile.Lock(0, 1, kFileLockTimeoutMs, nullptr, true, false) != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "profile lock failed...<%s>", szName);
    return OS_STS_FAIL;
  }
  struct Unlocker {
    COsFile* posfile;
    ~Unlocker() { posfile->Unlock(0, 1); }
  } unlocker{&osfile};
  if (osfile.SetFilePointer64(OS_FILEPOINTER_BEGIN, 0) != 0 || osfile.SetEndOfFile() != 0) {
    OSTRACE(OS_LOG_TRACE, "Could not truncate the file, it might be readonly...<%s>", szName);
    return OS_STS_FAIL;
  }
  uint32_t u32Written = 0;
  if ((sizeForm > 0 &&
       (osfile.Write(pcForm, static_cast<uint32_t>(sizeForm), &u32Written) != 0 || u32Written != sizeForm)) ||
      osfile.Flush() != 0) {
    OSLOG(OS_LOG_ERROR, "profile write failed...<%s>", szName);
    return OS_STS_FAIL;
  }
  uint64_t u64Size = 0;
  uint64_t u64WriteTime = 0;
  if (osfile.Size64(&u64Size) == 0 && osfile.GetFileTimes(nullptr, &u64WriteTime) == 0) {
    a_pentry->u64Size = u64Size;
    a_pentry->u64WriteTime = u64WriteTime;
  }
  a_pentry->u8Dirty = 0;
  OSTRACE(OS_LOG_TRACE, "profile successfully written...<%s>", szName);
  return OS_STS_SUCCESS;
}

// The entry a change goes into, with its refusals logged; -1 when refused.
int EntryForChange(const char* a_szName) {
  const int iEntry = EntryFor(a_szName);
  if (iEntry < 0) {
    OSLOG(OS_LOG_ERROR, "failed to create profile...<%s>", a_szName);
    return -1;
  }
  if (s_aoscfgprofile[iEntry].u8Held != OS_CFGPROFILE_WHOLE) {
    OSLOG(OS_LOG_ERROR, "profile held only in part, not changed...<%s>", a_szName);
    return -1;
  }
  return iEntry;
}

}  // namespace

EOSSTS OsCfgProfileRead(const char* a_szFile, const char* a_szSection, const char* a_szKey, char* a_szValue,
                        size_t a_sizeValue, bool a_bLock) {
  if (a_szValue != nullptr && a_sizeValue > 0) a_szValue[0] = 0;
  char szName[OS_FILE_PATH_SIZE];
  if (a_szSection == nullptr || a_szKey == nullptr || a_szValue == nullptr || a_sizeValue == 0 ||
      !NormaliseName(a_szFile, szName, sizeof(szName))) {
    OSLOG(OS_LOG_ERROR, "OsCfgProfileRead failed...bad argument <%s>", a_szFile ? a_szFile : "(null)");
    return OS_STS_FAIL;
  }
  CacheLock cachelock(a_bLock);
  const int iEntry = EntryFor(szName);
  if (iEntry < 0) return OS_STS_FAIL;
  const char* pcValue = nullptr;
  if (!coscfgprofile::TextRead(s_aoscfgprofile[iEntry].szText, OS_CFGPROFILE_TEXTSIZE, a_szSection, a_szKey,
                               &pcValue)) {
    return OS_STS_FAIL;
  }
  // A value is never answered cut off.
  return SStrCpy(a_szValue, a_sizeValue, pcValue) == 0 ? OS_STS_SUCCESS : OS_STS_FAIL;
}

EOSSTS OsCfgProfileWrite(const char* a_szFile, const char* a_szSection, const char* a_szKey, const char* a_szValue) {
  char szName[OS_FILE_PATH_SIZE];
  if (a_szSection == nullptr || a_szKey == nullptr || a_szValue == nullptr ||
      !NormaliseName(a_szFile, szName, sizeof(szName))) {
    OSLOG(OS_LOG_ERROR, "OsCfgProfileWrite failed...bad argument <%s>", a_szFile ? a_szFile : "(null)");
    return OS_STS_FAIL;
  }
  if (!coscfgprofile::TextKeyValid(a_szKey)) {
    OSLOG(OS_LOG_ERROR, "bad key...<%s>", a_szKey);
    return OS_STS_FAIL;
  }
  if (!coscfgprofile::TextLineValid(a_szSection) || !coscfgprofile::TextLineValid(a_szValue)) {
    OSLOG(OS_LOG_ERROR, "bad value, a line break...<%s> <%s>", a_szSection, a_szKey);
    return OS_STS_FAIL;
  }
  CacheLock cachelock(true);
  const int iEntry = EntryForChange(szName);
  if (iEntry < 0) return OS_STS_FAIL;
  OsCfgProfileEntry* pentry = &s_aoscfgprofile[iEntry];
  if (coscfgprofile::TextWrite(pentry->szText, sizeof(pentry->szText), a_szSection, a_szKey, a_szValue) != 0) {
    OSLOG(OS_LOG_ERROR, "profile is full, value refused...<%s> <%s> %zu", szName, a_szKey, std::strlen(a_szValue));
    return OS_STS_FAIL;
  }
  pentry->u8Dirty = 1;
  return OS_STS_SUCCESS;
}

EOSSTS OsCfgProfileDeleteKey(const char* a_szFile, const char* a_szSection, const char* a_szKey) {
  char szName[OS_FILE_PATH_SIZE];
  if (a_szSection == nullptr || a_szKey == nullptr || !NormaliseName(a_szFile, szName, sizeof(szName))) {
    OSLOG(OS_LOG_ERROR, "OsCfgProfileDeleteKey failed...bad argument <%s>", a_szFile ? a_szFile : "(null)");
    return OS_STS_FAIL;
  }
  if (a_szKey[0] == 0) {
    OSLOG(OS_LOG_ERROR, "bad key...<%s>", a_szKey);
    return OS_STS_FAIL;
  }
  CacheLock cachelock(true);
  const int iEntry = EntryForChange(szName);
  if (iEntry < 0) return OS_STS_FAIL;
  OsCfgProfileEntry* pentry = &s_aoscfgprofile[iEntry];
  if (coscfgprofile::TextDeleteKey(pentry->szText, sizeof(pentry->szText), a_szSection, a_szKey)) {
    pentry->u8Dirty = 1;
  }
  return OS_STS_SUCCESS;
}

EOSSTS OsCfgProfileFlush(const char* a_szFile) {
  OSTRACE(OS_LOG_TRACE, "trying to write profile...<%s>", a_szFile ? a_szFile : "(null)");
  char szName[OS_FILE_PATH_SIZE];
  if (!NormaliseName(a_szFile, szName, sizeof(szName))) {
    OSLOG(OS_LOG_ERROR, "OsCfgProfileFlush failed...bad argument <%s>", a_szFile ? a_szFile : "(null)");
    return OS_STS_FAIL;
  }
  CacheLock cachelock(true);
  const int iEntry = LookUp(szName);
  if (iEntry < 0) {
    OSLOG(OS_LOG_ERROR, "s_aoscfgprofile is full...sorry...<%s>", szName);
    return OS_STS_FAIL;
  }
  return FlushEntry(&s_aoscfgprofile[iEntry]);
}

void OsCfgProfileClear() {
  CacheLock cachelock(true);
  std::memset(s_aoscfgprofile, 0, sizeof(s_aoscfgprofile));
}

int32_t OsCfgGetTlsSecurityLevel() {
  const int32_t i32Kept = s_i32TlsSecurityLevel.load();
  if (i32Kept >= 0) return i32Kept;

  int32_t i32Level = 1;
  char szFolder[OS_FILE_PATH_SIZE];
  char szPath[OS_FILE_PATH_SIZE];
  coscfgprofile::CommonSettingsFolder(szFolder, sizeof(szFolder));
  COsFile osfile;
  if (szFolder[0] != 0 && coscfgprofile::ConstIniPath(szPath, sizeof(szPath), szFolder) == 0 &&
      osfile.Open(szPath, OS_FILEOPEN_OPEN, OS_FILEACCESS_READ, OS_FILESHARE_READWRITE) == 0) {
    // The settings come from a whole file: wait for a writer to finish.
    const bool bLocked = osfile.Lock(0, 1, kFileLockTimeoutMs, nullptr, true, false) == OS_STS_SUCCESS;
    char szText[1024] = {};
    uint32_t u32Read = 0;
    if (osfile.Read(szText, sizeof(szText) - 1, &u32Read) == 0 && u32Read > 0) {
      szText[u32Read] = 0;
      for (uint32_t u = 0; u < u32Read; ++u)
        szText[u] = static_cast<char>(std::tolower(static_cast<unsigned char>(szText[u])));
      // A setting counts only after a line feed: not on the very first line.
      if (std::strstr(szText, "\ntlssecuritylevel=0")) {
        i32Level = 0;
      } else if (std::strstr(szText, "\ntlssecuritylevel=1")) {
        i32Level = 1;
      } else if (std::strstr(szText, "\ntlssecuritylevel=2")) {
        i32Level = 2;
      }
    }
    if (bLocked) osfile.Unlock(0, 1);
    osfile.Close();
  }
  int32_t i32Expected = -1;
  s_i32TlsSecurityLevel.compare_exchange_strong(i32Expected, i32Level);
  return s_i32TlsSecurityLevel.load();
}

namespace coscfgprofile {

void ResetProcessState() { s_i32TlsSecurityLevel.store(-1); }

}  // namespace coscfgprofile

// The profile operations through the configuration object.

EOSSTS COsCfg::ProfileGetString(const char* a_szFile, const char* a_szSection, const char* a_szKey, char* a_szValue,
                                size_t a_sizeValue, bool a_bLock) {
  COSIMPL_OR_RETURN(m_poscfgimpl, OS_LOG_ALWAYS, "null impl...", OS_STS_FAIL);
  return OsCfgProfileRead(a_szFile, a_szSection, a_szKey, a_szValue, a_sizeValue, a_bLock);
}

EOSSTS COsCfg::ProfileWriteString(const char* a_szFile, const char* a_szSection, const char* a_szKey,
                                  const char* a_szValue) {
  COSIMPL_OR_RETURN(m_poscfgimpl, OS_LOG_ALWAYS, "null impl...", OS_STS_FAIL);
  return OsCfgProfileWrite(a_szFile, a_szSection, a_szKey, a_szValue);
}

EOSSTS COsCfg::ProfileDeleteKey(const char* a_szFile, const char* a_szSection, const char* a_szKey) {
  COSIMPL_OR_RETURN(m_poscfgimpl, OS_LOG_ALWAYS, "null impl...", OS_STS_FAIL);
  return OsCfgProfileDeleteKey(a_szFile, a_szSection, a_szKey);
}

EOSSTS COsCfg::ProfileFlush(const char* a_szFile) {
  COSIMPL_OR_RETURN(m_poscfgimpl, OS_LOG_ALWAYS, "null impl...", OS_STS_FAIL);
  return OsCfgProfileFlush(a_szFile);
}

// ---------------------------------------------------------------- const.ini through the store

EOSSTS COsCfg::ConstIniRead(const char* a_szSection, const char* a_szKey, char* a_szValue, size_t a_sizeValue) {
  const char* szLocal = Get(OS_CFGSECTION_MAIN, OS_CFGTAG_CONST_INI);
  const char* szShared = Get(OS_CFGSECTION_MAIN, OS_CFGTAG_CONST_INI_SHARED);
  return ProfileGetString(OsFileExists(szLocal) ? szLocal : szShared, a_szSection, a_szKey, a_szValue, a_sizeValue,
                          true);
}

EOSSTS COsCfg::ConstIniWrite(const char* a_szSection, const char* a_szKey, const char* a_szValue) {
  const char* szLocal = Get(OS_CFGSECTION_MAIN, OS_CFGTAG_CONST_INI);
  const char* szShared = Get(OS_CFGSECTION_MAIN, OS_CFGTAG_CONST_INI_SHARED);
  if (std::strcmp(szLocal, szShared) == 0) {
    return ProfileWriteString(szShared, a_szSection, a_szKey, a_szValue);
  }
  if (!OsFileExists(szLocal) && OsFileExists(szShared)) {
    OsFileCopy(szShared, szLocal, false);
  }
  return ProfileWriteString(szLocal, a_szSection, a_szKey, a_szValue);
}

EOSSTS COsCfg::ConstIniFlush() {
  const char* szLocal = Get(OS_CFGSECTION_MAIN, OS_CFGTAG_CONST_INI);
  const char* szShared = Get(OS_CFGSECTION_MAIN, OS_CFGTAG_CONST_INI_SHARED);
  if (std::strcmp(szLocal, szShared) != 0) {
    return OsFileExists(szLocal) ? ProfileFlush(szLocal) : OS_STS_SUCCESS;
  }
  return ProfileFlush(szShared);
}
