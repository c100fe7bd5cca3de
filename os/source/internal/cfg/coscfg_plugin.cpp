/*
 * Loads an optional plug-in library, opens its interface and keeps the reply in the data block.
 * The first successful VavezInterfaceOpen loads the library, finds its entry, sends it a task and
 * copies the answer; later calls return the same text. PluginClose is the counterpart: it sends
 * the closing task, unloads the library and frees the reply. Without a plug-in the caller gets a
 * ready-made success text.
 */
#include "internal/cfg/coscfg_plugin.h"

#include <cstring>

#include "internal/cfg/coscfg_impl.h"
#include "internal/core/cosimpl.h"
#include "internal/files/cosfile_impl.h"
#include "os_coscfg.h"
#include "os_cosfile.h"
#include "os_cosglobals.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosstring.h"
#include "os_cosxmltask.h"

namespace {

constexpr size_t kReplySize = 2048;
constexpr char kEntryName[] = "VavezEntry";
constexpr char kInterfaceClose[] = "<task><interfaceclose></interfaceclose></task>";

// The plug-in's entry: takes a task text, answers a reply text that the
// library owns.
using VavezEntry = const char* (*)(const char*);

// Unloads before deleting, because the object is needed to release the library.
void FreeLibrary(COsFile*& a_rposfile) {
  if (a_rposfile == nullptr) return;
  a_rposfile->SharedLibraryFree();
  cosimpl::Delete(a_rposfile, __FILE__, __LINE__);
}

// Beside the program first, then in the model's library folder.
bool LoadPlugin(COsFile* a_posfile) {
  char szPath[kCfgPathSize];
  const char* szDriver = g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_DRIVERPATH);
  const char* szSlash = std::strrchr(szDriver, '/');
  // For the driver path "/opt/app/driver" the first try is "/opt/app/vavez". A path without a
  // slash, a failed format or a failed load moves on to the model's folder.
  if (szSlash != nullptr &&
      SStrPrintf(szPath, sizeof(szPath), "%.*s/vavez", static_cast<int>(szSlash - szDriver), szDriver) >= 0 &&
      a_posfile->SharedLibraryLoad(szPath, OS_FILEOPEN_CREATE, nullptr, 0) == OS_STS_SUCCESS) {
    return true;
  }
  return COsCfg::PathGet(szPath, sizeof(szPath), OS_PATH_READABLE_FILE_MODELDIR_OSJITDLL, nullptr, nullptr, nullptr,
                         nullptr) == OS_STS_SUCCESS &&
         a_posfile->SharedLibraryLoad(szPath, OS_FILEOPEN_CREATE, nullptr, 0) == OS_STS_SUCCESS;
}

// The interface-open task the plug-in gets, and its reply copied into the
// block; false when the task could not be written.
bool AskPlugin(VavezEntry a_pfnEntry, char* a_szReply) {
  COsXmlTask* posxmltask = OsMemNew(COsXmlTask, nullptr, 65536u);
  if (posxmltask == nullptr) return false;
  posxmltask->Begin(1, 0, nullptr, nullptr);
  posxmltask->OpenElement("interfaceopen", 1);
  posxmltask->CloseElement("interfaceopen");
  posxmltask->End();
  // The task text comes from posxmltask, so that object is deleted only after the call. A null
  // reply leaves the buffer as the caller prepared it, which is empty.
  const char* szReply = a_pfnEntry(posxmltask->GetText());
  if (szReply != nullptr) SStrNcpy(a_szReply, kReplySize, szReply, kReplySize - 1);
  OsMemDelete(posxmltask);
  return true;
}

}  // namespace

const char* COsCfg::VavezInterfaceOpen() {
  if (m_poscfgimpl == nullptr || m_poscfgimpl->Data() == nullptr) return nullptr;
  OsCfgData* p = m_poscfgimpl->Data();
  if (p->m_szPluginReply != nullptr) return p->m_szPluginReply;

  // The buffer is entered in the data block only on success, so a failure caches nothing and the
  // next call tries again.
  char* szReply = static_cast<char*>(OsMemAlloc(kReplySize, __FILE__, __LINE__, OS_LOG_MEM, true, "vavez reply"));
  if (szReply == nullptr) {
    OSLOG(OS_LOG_ALWAYS, "allocation failed...");
    return nullptr;
  }
  szReply[0] = 0;
  COsFile* posfile = OsMemNew(COsFile);
  if (posfile == nullptr || COsFileImpl::Of(*posfile) == nullptr) {
    OSLOG(OS_LOG_ALWAYS, "allocation failed...");
    OsMemDelete(posfile);
    OsMemFree(szReply, __FILE__, __LINE__, OS_LOG_MEM, true);
    return nullptr;
  }
  if (!LoadPlugin(posfile)) {
    // No plug-in is the usual case: the ready-made success stands in.
    OsMemDelete(posfile);
    // Kept like a real reply, so later calls do not search for the library again. m_pPluginLibrary
    // is not set, which tells PluginClose that there is only the text to free.
    SStrNcpy(szReply, kReplySize, OsXmlTaskSuccessText(), kReplySize - 1);
    p->m_szPluginReply = szReply;
    return szReply;
  }
  VavezEntry pfnEntry =
      reinterpret_cast<VavezEntry>(posfile->SharedLibraryGetProc(kEntryName, OS_FILE_THISLIBRARY, OS_FILEPROC_NAME));
  if (pfnEntry == nullptr) {
    OSLOG(OS_LOG_ALWAYS, "SharedLibraryGetProc failed...<%s>", kEntryName);
    FreeLibrary(posfile);
    OsMemFree(szReply, __FILE__, __LINE__, OS_LOG_MEM, true);
    return nullptr;
  }
  if (!AskPlugin(pfnEntry, szReply)) {
    FreeLibrary(posfile);
    OsMemFree(szReply, __FILE__, __LINE__, OS_LOG_MEM, true);
    return nullptr;
  }
  // An empty reply, which is also what a null one leaves behind, counts as success.
  if (szReply[0] == 0) SStrNcpy(szReply, kReplySize, OsXmlTaskSuccessText(), kReplySize - 1);
  // The library stays loaded because PluginClose calls the stored entry once more.
  p->m_pPluginLibrary = posfile;
  p->m_pfnPluginEntry = reinterpret_cast<void*>(pfnEntry);
  p->m_szPluginReply = szReply;
  return szReply;
}

namespace coscfg {

void PluginClose(OsCfgData* a_p) {
  if (a_p == nullptr) return;
  if (a_p->m_pPluginLibrary != nullptr) {
    // The entry's code lies in the library, so the closing task must go out before the unload.
    if (a_p->m_pfnPluginEntry != nullptr) reinterpret_cast<VavezEntry>(a_p->m_pfnPluginEntry)(kInterfaceClose);
    FreeLibrary(a_p->m_pPluginLibrary);
  }
  a_p->m_pfnPluginEntry = nullptr;
  if (a_p->m_szPluginReply != nullptr) {
    OsMemFree(a_p->m_szPluginReply, __FILE__, __LINE__, OS_LOG_MEM, true);
    a_p->m_szPluginReply = nullptr;
  }
}

}  // namespace coscfg
