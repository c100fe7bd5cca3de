// Handler words are found in the handler module's export table, through a
// file object kept for that purpose alone.
#include "internal/task/cosxmldispatch_impl.h"
#include "os_cosfile.h"
#include "os_coslog.h"
#include "os_cosmem.h"

namespace cosxmldispatch {

void* GetProc(COsXmlImpl* a_p, const char* a_szName) {
  if (a_p->m_posfileLookup == nullptr) {
    a_p->m_posfileLookup = OsMemNew(COsFile);
    if (a_p->m_posfileLookup == nullptr) {
      OSLOG(OS_LOG_ALWAYS, "OsMemNew failed...%s", a_szName);
      return nullptr;
    }
  }
  return a_p->m_posfileLookup->SharedLibraryGetProc(a_szName, a_p->m_hmoduleHandlers, OS_FILEPROC_XMLCALLBACK);
}

}  // namespace cosxmldispatch
