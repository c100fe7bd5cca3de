/*
 * Keeps configuration values as text pointers in tables that are addressed by section and tag
 * number. COsCfg forwards its calls to COsCfgImpl, which owns the data block; the calls by name
 * first turn both names into numbers and then take the same path. Numbers from OS_CFG_EXTERNALBASE
 * up refer to a second table whose address arrives in the arguments text. Values are not copied,
 * so whoever sets one has to keep its text alive. The constructor registers the object in g_poscfg
 * and the destructor takes it out again.
 */
#include "os_coscfg.h"


#include <cstdlib>
#include <cstring>

#include "internal/cfg/coscfg_impl.h"
#include "internal/cfg/coscfg_plugin.h"
#include "internal/cfg/coscfg_seams.h"
#include "internal/cfg/coscfg_tags.h"
#include "internal/core/cosimpl.h"
#include "os_cosglobals.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_costhread.h"
#include "osp_lasterror.h"

namespace {

const char s_szEmpty[] = "";
char* s_pszEndPointer = nullptr;

}  // namespace

// Gives the strtol family a place to write its end position for callers that do not need it. All
// callers share the one variable, so its content means nothing after the call.
char** OsCfgGetEndPointer() { return &s_pszEndPointer; }

const char* OsCfgGetDrvletApp() { return coscfg::DrvletApp(); }

OsCfgEnvironment* OsCfgGetEnvironment() {
  // Both tests are needed because g_poscfg can point to an object whose implementation was not
  // created.
  if (g_poscfg == nullptr || COsCfgImpl::Of(*g_poscfg) == nullptr) {
    return nullptr;
  }
  return COsCfgImpl::Of(*g_poscfg)->GetEnvironment();
}

// ---------------------------------------------------------------------------
// COsCfg

COsCfg::COsCfg(const char* a_szUniqueName, EOSCFGENTITY a_eoscfgentity, const char* a_szArguments,
               const char (*a_aszVersion)[16], bool a_bForceSetAccess, const char* a_szApplication) {
  // Registered before the implementation exists, so code that runs during construction can already
  // find the object. The object stays registered when an allocation below fails.
  g_poscfg = this;
  COsCfgImpl* pimpl = cosimpl::New<COsCfgImpl>(__FILE__, __LINE__, "COsCfgImpl", a_szUniqueName, a_eoscfgentity);
  if (pimpl == nullptr) {
    OSLOG(OS_LOG_ALWAYS, "allocation failed...");
    return;
  }
  OsCfgData* p = pimpl->Data();
  // The constructor of COsCfgImpl cannot return a failure; a missing data block is the sign that
  // its allocation failed. The object is then left without an implementation, and its methods
  // return their fallback values.
  if (p == nullptr) {
    cosimpl::Delete(pimpl, __FILE__, __LINE__);
    return;
  }
  m_poscfgimpl = pimpl;
  p->m_bForceSetAccess = a_bForceSetAccess;
  SStrCpy(p->m_szApplication, sizeof(p->m_szApplication), a_szApplication ? a_szApplication : "");
  // Seven version texts of at most 15 characters each; without an array they are all empty.
  for (int i = 0; i < 7; ++i) {
    SStrCpy(p->m_aszVersion[i], sizeof(p->m_aszVersion[i]), a_aszVersion ? a_aszVersion[i] : "");
  }
  if (a_szArguments != nullptr && a_szArguments[0] != 0) {
    pimpl->ReadExternalTables(a_szArguments);
  }
  SStrCpy(p->m_szLogDebug, sizeof(p->m_szLogDebug), "0");
  p->m_szLogFilter[0] = 0;
  SStrCpy(p->m_szDebugDisplayLength, sizeof(p->m_szDebugDisplayLength), "512");
  // With a debugger attached the monitor timeouts are raised, so that a halt at a breakpoint is
  // less likely to run into them.
  const bool bDebugger = coscfg::DebuggerPresent();
  SStrCpy(p->m_szForceSocketMonitorTimeout, 16, bDebugger ? "99999" : "10");
  SStrCpy(p->m_szForceUsbMonitorTimeout, 16, bDebugger ? "99999" : "10");
  SStrCpy(p->m_szUiTimeout, 16, bDebugger ? "99999" : "0");
  pimpl->SetDefaults();
  // Clears an error code that the steps above may have left, so the caller does not take it for a
  // failure of its own.
  osp::SetLastError(0);
}

COsCfg::~COsCfg() {
  // The implementation goes first, while g_poscfg is still set, because its destructor stops a
  // thread and closes the plugin. The global is cleared only if it still points here; a newer
  // object stays registered.
  cosimpl::Delete(m_poscfgimpl, __FILE__, __LINE__);
  if (g_poscfg == this) {
    g_poscfg = nullptr;
  }
}

const char* COsCfg::Get(int32_t a_i32Section, int32_t a_i32Tag) const {
  // Without an implementation the answer is an empty text, not NULL, so callers can use the result
  // directly.
  COSIMPL_OR_RETURN(m_poscfgimpl, OS_LOG_ALWAYS, "null impl...", s_szEmpty);
  return m_poscfgimpl->Get(a_i32Section, a_i32Tag);
}

EOSSTS COsCfg::Set(int32_t a_i32Section, int32_t a_i32Tag, const char* a_szValue) {
  COSIMPL_OR_RETURN(m_poscfgimpl, OS_LOG_ALWAYS, "null impl...", OS_STS_FAIL);
  return m_poscfgimpl->Set(a_i32Section, a_i32Tag, a_szValue);
}

const char* COsCfg::GetByName(const char* a_szSection, const char* a_szTag) const {
  COSIMPL_OR_RETURN(m_poscfgimpl, OS_LOG_ALWAYS, "null impl...", s_szEmpty);
  return m_poscfgimpl->GetByName(a_szSection, a_szTag);
}

EOSSTS COsCfg::SetByName(const char* a_szSection, const char* a_szTag, const char* a_szValue) {
  COSIMPL_OR_RETURN(m_poscfgimpl, OS_LOG_ALWAYS, "null impl...", OS_STS_FAIL);
  return m_poscfgimpl->SetByName(a_szSection, a_szTag, a_szValue);
}

void COsCfg::SetDefaults() {
  COSIMPL_OR_RETURN(m_poscfgimpl, OS_LOG_ALWAYS, "null impl...");
  m_poscfgimpl->SetDefaults();
}

void COsCfg::ManageLogDirectoriesStop() {
  COSIMPL_OR_RETURN(m_poscfgimpl, OS_LOG_ALWAYS, "null impl...");
  m_poscfgimpl->ManageLogDirectoriesStop();
}

// ---------------------------------------------------------------------------
// COsCfgImpl

COsCfgImpl::COsCfgImpl(const char* a_szUniqueName, EOSCFGENTITY a_eoscfgentity) {
  void* pv = OsMemAlloc(sizeof(OsCfgData), __FILE__, __LINE__, OS_LOG_MEM, true, "OsCfgData");
  if (pv == nullptr) {
    OSLOG(OS_LOG_ALWAYS, "allocation failed...");
    return;
  }
  // Zero-filled, so each table entry starts as NULL, which Get turns into an empty text. The
  // fields set below have to follow this line.
  std::memset(pv, 0, sizeof(OsCfgData));
  m_poscfgdata = static_cast<OsCfgData*>(pv);
  m_poscfgdata->m_eoscfgentity = a_eoscfgentity;
  SStrCpy(m_poscfgdata->m_szFudge, sizeof(m_poscfgdata->m_szFudge), a_szUniqueName ? a_szUniqueName : "");
  m_poscfgdata->m_eosstsLogDirectory = kLogDirectoryNotMade;
}

COsCfgImpl::~COsCfgImpl() {
  if (m_poscfgdata == nullptr) {
    return;
  }
  // The thread is stopped before anything is freed, since the data block holds its object. The
  // block itself goes last because the steps in between still use it.
  ManageLogDirectoriesStop();
  coscfg::PluginClose(m_poscfgdata);
  if (m_poscfgdata->m_posenvironment != nullptr) {
    OsMemFree(m_poscfgdata->m_posenvironment, __FILE__, __LINE__, OS_LOG_MEM, true);
  }
  OsMemFree(m_poscfgdata, __FILE__, __LINE__, OS_LOG_MEM, true);
  m_poscfgdata = nullptr;
}

const char* COsCfgImpl::Get(int32_t a_i32Section, int32_t a_i32Tag) const {
  const OsCfgData* p = m_poscfgdata;
  if (p == nullptr) {
    return s_szEmpty;
  }
  const char* sz;
  // The external table is used only if both numbers reach the base; otherwise both have to lie in
  // the built-in range, which starts at 1. Zero is what a failed name lookup gives.
  if (a_i32Section < OS_CFG_EXTERNALBASE || a_i32Tag < OS_CFG_EXTERNALBASE) {
    if (a_i32Section < 1 || a_i32Section >= OS_CFG_SECTIONS || a_i32Tag < 1 || a_i32Tag >= OS_CFG_TAGS) {
      return s_szEmpty;
    }
    sz = p->OsCfgValueTable[a_i32Section][a_i32Tag];
  } else {
    if (p->m_ppszExternalValues == nullptr || a_i32Section >= OS_CFG_EXTERNALBASE + p->m_lExternalSections ||
        a_i32Tag >= OS_CFG_EXTERNALBASE + p->m_lExternalTags) {
      return s_szEmpty;
    }
    // The external table is one flat array, section after section. With m_lExternalTags at 5, the
    // third section (base + 2) and tag base + 3 give entry 2 * 5 + 3 = 13.
    sz = p->m_ppszExternalValues[size_t(a_i32Section - OS_CFG_EXTERNALBASE) * size_t(p->m_lExternalTags) +
                                 size_t(a_i32Tag - OS_CFG_EXTERNALBASE)];
  }
  return sz ? sz : s_szEmpty;
}

EOSSTS COsCfgImpl::Set(int32_t a_i32Section, int32_t a_i32Tag, const char* a_szValue) {
  OsCfgData* p = m_poscfgdata;
  if (p == nullptr) {
    return OS_STS_FAIL;
  }
  if (a_i32Section < OS_CFG_EXTERNALBASE || a_i32Tag < OS_CFG_EXTERNALBASE) {
    if (a_i32Section < 1 || a_i32Section >= OS_CFG_SECTIONS || a_i32Tag < 1 || a_i32Tag >= OS_CFG_TAGS) {
      return OS_STS_BADARG;
    }
    // Only the pointer is stored, so the text has to outlive its use here. Storing NULL makes Get
    // return an empty text again.
    p->OsCfgValueTable[a_i32Section][a_i32Tag] = a_szValue;
    return OS_STS_SUCCESS;
  }
  if (p->m_ppszExternalValues == nullptr || a_i32Section >= OS_CFG_EXTERNALBASE + p->m_lExternalSections ||
      a_i32Tag >= OS_CFG_EXTERNALBASE + p->m_lExternalTags) {
    return OS_STS_BADARG;
  }
  // Writes into the array that was handed over, not into a copy, so its supplier sees the new
  // pointer too.
  p->m_ppszExternalValues[size_t(a_i32Section - OS_CFG_EXTERNALBASE) * size_t(p->m_lExternalTags) +
                          size_t(a_i32Tag - OS_CFG_EXTERNALBASE)] = a_szValue;
  return OS_STS_SUCCESS;
}

// The external names are tried first and count only when section and tag are both found there; a
// pair is not put together from both sources. The two results are written only on success.
bool COsCfgImpl::ResolveByName(const char* a_szSection, const char* a_szTag, int32_t* a_pi32Section,
                               int32_t* a_pi32Tag) const {
  const OsCfgData* p = m_poscfgdata;
  if (p == nullptr || a_szSection == nullptr || a_szTag == nullptr) {
    return false;
  }
  if (p->m_ppszExternalValues != nullptr) {
    const int32_t i32Section = coscfg::CfgNamedIdFind(p->m_pExternalSections, a_szSection);
    const int32_t i32Tag = coscfg::CfgNamedIdFind(p->m_pExternalTags, a_szTag);
    if (i32Section != 0 && i32Tag != 0) {
      *a_pi32Section = i32Section;
      *a_pi32Tag = i32Tag;
      return true;
    }
  }
  const int32_t i32Section = coscfg::CfgNamedIdFind(coscfg::s_aoscfgnamedidSection, a_szSection);
  const int32_t i32Tag = coscfg::CfgNamedIdFind(coscfg::s_aoscfgnamedidTag, a_szTag);
  if (i32Section == 0 || i32Tag == 0) {
    return false;
  }
  *a_pi32Section = i32Section;
  *a_pi32Tag = i32Tag;
  return true;
}

const char* COsCfgImpl::GetByName(const char* a_szSection, const char* a_szTag) const {
  int32_t i32Section = 0;
  int32_t i32Tag = 0;
  if (!ResolveByName(a_szSection, a_szTag, &i32Section, &i32Tag)) {
    return s_szEmpty;
  }
  return Get(i32Section, i32Tag);
}

EOSSTS COsCfgImpl::SetByName(const char* a_szSection, const char* a_szTag, const char* a_szValue) {
  int32_t i32Section = 0;
  int32_t i32Tag = 0;
  if (!ResolveByName(a_szSection, a_szTag, &i32Section, &i32Tag)) {
    // An unknown name has its own status, so it can be told from the OS_STS_BADARG that Set
    // returns for a number out of range.
    return OS_STS_FILE_NOTFOUND;
  }
  return Set(i32Section, i32Tag, a_szValue);
}

namespace {

// Rows up to the one with the NULL name.
int32_t CountRows(const OsCfgNamedId* a_posnamedid) {
  int32_t i32 = 0;
  while (a_posnamedid[i32].szName != nullptr) ++i32;
  return i32;
}

// Reads the hexadecimal address that follows the tag. A missing tag gives 0, which the caller
// treats as no table.
uintptr_t PointerAfter(const char* a_szArguments, const char* a_szTag) {
  const char* sz = std::strstr(a_szArguments, a_szTag);
  return sz ? SStrHexToPtr(sz + std::strlen(a_szTag)) : 0;
}

}  // namespace

// The text carries plain addresses, which are valid only inside the process that wrote them. The
// tables are used in place, so they have to outlive this object.
void COsCfgImpl::ReadExternalTables(const char* a_szArguments) {
  OsCfgData* p = m_poscfgdata;
  if (p == nullptr || a_szArguments == nullptr) {
    return;
  }
  const uintptr_t uSections = PointerAfter(a_szArguments, "<cfgsectionptr>");
  const uintptr_t uTags = PointerAfter(a_szArguments, "<cfgtagptr>");
  const uintptr_t uValues = PointerAfter(a_szArguments, "<cfgdataptr>");
  // Cleared before the checks, so a text with a missing address or an empty table leaves no
  // external table, and Get and Set refuse its numbers.
  p->m_pExternalSections = nullptr;
  p->m_pExternalTags = nullptr;
  p->m_ppszExternalValues = nullptr;
  p->m_lExternalSections = 0;
  p->m_lExternalTags = 0;
  if (uSections == 0 || uTags == 0 || uValues == 0) {
    return;
  }
  const OsCfgNamedId* posSections = reinterpret_cast<const OsCfgNamedId*>(uSections);
  const OsCfgNamedId* posTags = reinterpret_cast<const OsCfgNamedId*>(uTags);
  const int32_t i32Sections = CountRows(posSections);
  const int32_t i32Tags = CountRows(posTags);
  if (i32Sections == 0 || i32Tags == 0) {
    return;
  }
  p->m_pExternalSections = posSections;
  p->m_pExternalTags = posTags;
  p->m_ppszExternalValues = reinterpret_cast<const char**>(uValues);
  // One more than the number of rows: three sections give 4, which admits base to base + 3. The
  // tag count is also the row width in Get and Set, so the supplier's array needs the same layout.
  p->m_lExternalSections = i32Sections + 1;
  p->m_lExternalTags = i32Tags + 1;
}

void COsCfgImpl::ManageLogDirectoriesStop() {
  if (m_poscfgdata == nullptr || m_poscfgdata->m_poscthreadManageLogDirectories == nullptr) {
    return;
  }
  COsThread* posthread = m_poscfgdata->m_poscthreadManageLogDirectories;
  posthread->Stop(true, 5000);
  OsMemDelete(posthread);
  // Reset so that a second call returns at once; the destructor calls this again after an explicit
  // stop.
  m_poscfgdata->m_poscthreadManageLogDirectories = nullptr;
}
