// The host program: command line, start-up, the address-space reserve, the
// driver library, the connection back to the parent, and the teardown.
#include "tavrokhost.h"

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <new>

#include "os_coscfg.h"
#include "os_coscfginfo.h"
#include "os_cosfile.h"
#include "os_cosglobals.h"
#include "os_coslog.h"
#include "os_cosservices.h"
#include "os_cossocket.h"
#include "os_cosxml.h"

// What the library reads when it is started without arguments: an
// application utility named after its own program file, logging off.
const char* OsServicesDefaultArguments =
    "<arguments>\n\t<uniquename>*</uniquename>\n\t<entity>apputility</entity>\n\t<loglevel>0</loglevel>\n"
    "</arguments>";

namespace {

constexpr uint64_t kReserveMargin = 0x800000;  // 8 MiB left free beside the reserve

// Ties a command-line prefix to the field it fills. The accessor returns a bare pointer, which no
// longer tells the array's size, so sizeField has to carry the size of that same field.
struct Prefix {
  const char* szPrefix;
  size_t sizeField;
  char* (*pfnField)(CTavrokhostArgs*);
};

// No prefix here is the start of another, so the order of the rows does not matter. A new row must
// keep that true, because Parse stops at the first match.
const Prefix kaprefix[] = {
    {"dll:", sizeof(CTavrokhostArgs::m_szDll), [](CTavrokhostArgs* p) { return p->m_szDll; }},
    {"entry:", sizeof(CTavrokhostArgs::m_szEntry), [](CTavrokhostArgs* p) { return p->m_szEntry; }},
    {"addr:", sizeof(CTavrokhostArgs::m_szAddr), [](CTavrokhostArgs* p) { return p->m_szAddr; }},
    {"port:", sizeof(CTavrokhostArgs::m_szPort), [](CTavrokhostArgs* p) { return p->m_szPort; }},
    {"pid:", sizeof(CTavrokhostArgs::m_szPid), [](CTavrokhostArgs* p) { return p->m_szPid; }},
    {"maxmemory:", sizeof(CTavrokhostArgs::m_szMaxMemory), [](CTavrokhostArgs* p) { return p->m_szMaxMemory; }},
};

}  // namespace

// An item missing from the command line leaves its field as an empty string. Clearing the whole
// object this way holds only while it has plain arrays and no virtual functions.
CTavrokhostArgs::CTavrokhostArgs() { memset(static_cast<void*>(this), 0, sizeof(*this)); }

// The text behind the prefix is taken as it stands, so "port:5000" puts "5000" in m_szPort. Items
// with no known prefix are ignored.
void CTavrokhostArgs::Parse(int a_iArgc, const char* const* a_aszArgv) {
  for (int ii = 1; ii < a_iArgc; ++ii) {
    const char* szArg = a_aszArgv[ii];
    if (!szArg) continue;
    for (const Prefix& prefix : kaprefix) {
      const size_t sizePrefix = strlen(prefix.szPrefix);
      if (strncmp(szArg, prefix.szPrefix, sizePrefix) == 0) {
        SStrCpy(prefix.pfnField(this), prefix.sizeField, szArg + sizePrefix);
        break;
      }
    }
  }
}

// Runs the host's whole session. The library services must be up before the first OsMemNew and
// stay up until the CTavrok object is deleted, so each way out stops them last.
bool CTavrokhostArgs::Execute() {
  OsServicesStart(nullptr);

  bool bResult = false;
  CTavrok* postavrok = OsMemNew(CTavrok);
  if (!postavrok) {
    OSLOG(OS_LOG_ALWAYS, "OsMemNew failed...<%s> <%s> <%s> <%s>", m_szDll, m_szEntry, m_szAddr, m_szPort);
    OsServicesStop();
    return false;
  }

  // No common-controls library is loaded into a process here.
  OSTRACE(OS_LOG_TRACE, "comctl32.dll has no counterpart on this system...");

  // The reserve is taken before the driver loads, so the driver's library has to find room beside
  // it.
  postavrok->LockFreeMemory(m_szMaxMemory);

  OSTRACE(OS_LOG_TRACE, "Loading...<%s> <%s>", m_szDll, m_szEntry);
  EOSSTS eossts = postavrok->LoadDll(m_szDll, m_szEntry);
  // A second try makes sense only when there was a reserve to give back; without one, the load
  // would meet the same conditions again.
  if (eossts != OS_STS_SUCCESS && postavrok->HasReserve()) {
    postavrok->ReleaseReserve();
    OSTRACE(OS_LOG_TRACE, "Reloading...<%s> <%s>", m_szDll, m_szEntry);
    eossts = postavrok->LoadDll(m_szDll, m_szEntry);
  }
  if (eossts != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ALWAYS, "LoadDll failed...<%s> <%s> <%s> <%s>", m_szDll, m_szEntry, m_szAddr, m_szPort);
  } else if (postavrok->ConnectSocket(m_szAddr, m_szPort, m_szPid) != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ALWAYS, "ConnectSocket failed...<%s> <%s> <%s> <%s>", m_szDll, m_szEntry, m_szAddr, m_szPort);
  } else if (postavrok->Run() != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ALWAYS, "Run failed...<%s> <%s> <%s> <%s>", m_szDll, m_szEntry, m_szAddr, m_szPort);
  } else {
    bResult = true;
  }

  OsMemDelete(postavrok);
  OsServicesStop();
  return bResult;
}

// Null pointers from the start let the destructor run after a failure at any step and free just
// what was made.
CTavrok::CTavrok() { memset(static_cast<void*>(this), 0, sizeof(*this)); }

CTavrok::~CTavrok() {
  // The connection goes before the library it serves.
  if (m_possocket) OsMemDelete(m_possocket);
  m_possocket = nullptr;
  if (m_posfile) OsMemDelete(m_posfile);
  m_posfile = nullptr;
  // The entry point lies inside the library just unloaded, so the pointer must not outlive it.
  m_pfnentry = nullptr;
  if (m_posxmlPassthrough) OsMemDelete(m_posxmlPassthrough);
  m_posxmlPassthrough = nullptr;
  if (m_szReceive) OsMemFree(m_szReceive, __FILE__, __LINE__, OS_LOG_MEM, true);
  m_szReceive = nullptr;
  if (m_szSlice) OsMemFree(m_szSlice, __FILE__, __LINE__, OS_LOG_MEM, true);
  m_szSlice = nullptr;
  ReleaseReserve();
}

// May be called repeatedly: after a failed load, once an interface is open, and from the
// destructor.
void CTavrok::ReleaseReserve() {
  if (m_pvReserve) OsMemUnreserve(m_pvReserve);
  m_pvReserve = nullptr;
}

// Sets aside the largest free block less the margin, capped by the given maximum. With 104857600
// bytes free and "50000000" given, 96468992 is cut to 50000000. Failing to reserve is not an
// error: m_pvReserve stays null and start-up goes on.
void CTavrok::LockFreeMemory(const char* a_szMaxMemory) {
  if (!a_szMaxMemory) {
    OSLOG(OS_LOG_ERROR, "a_szMaxMemory is null...");
    return;
  }
  if (g_poslog && g_poslog->GetDebug()) DumpSystem("QxrMemBeforeLoad.txt");

  if (COsCfg::InfoGetLong(OS_CFGINFO_OS_FAMILY, 0, false) != 1 ||
      COsCfg::InfoGetLong(OS_CFGINFO_CPU_PROCESSBITS, 0, false) != 32) {
    OSTRACE(OS_LOG_TRACE, "We're not a 32-bit Windows system, so we're skipping LockFreeMemory...");
    return;
  }
  // No maximum given means no reserve, not an unlimited one.
  if (!a_szMaxMemory[0]) return;

  OsMemList osmemlist;
  OsMemGetFreeList(&osmemlist);
  const uint64_t u64Largest = osmemlist.au64Size[0];
  // The sizes are unsigned: without this test, a block smaller than the margin would wrap to a
  // huge size below.
  if (u64Largest <= kReserveMargin) return;

  uint64_t u64Size = u64Largest - kReserveMargin;
  // Text that does not start with a number gives 0, which ends in no reserve.
  const uint64_t u64Max = strtoull(a_szMaxMemory, nullptr, 10);
  if (u64Size > u64Max) u64Size = u64Max;
  if (u64Size == 0) return;

  OSTRACE(OS_LOG_TRACE, "Allocating...%lld", static_cast<long long>(u64Size));
  m_pvReserve = OsMemReserve(u64Size);
  if (!m_pvReserve) OSTRACE(OS_LOG_TRACE, "OsMemAlloc failed...%lld", static_cast<long long>(u64Size));
}

// Can be called again after a failure, as Execute does. The names are copied because the crash
// message in CallEntry still needs the library's name later.
EOSSTS CTavrok::LoadDll(const char* a_szDll, const char* a_szEntry) {
  SStrCpy(m_szDll, sizeof(m_szDll), a_szDll);
  SStrCpy(m_szEntry, sizeof(m_szEntry), a_szEntry);

  // Any earlier library object goes first, and the entry pointer with it, so a failed reload
  // cannot leave a pointer into the old library.
  if (m_posfile) OsMemDelete(m_posfile);
  m_pfnentry = nullptr;
  m_posfile = OsMemNew(COsFile);
  if (!m_posfile) {
    OSLOG(OS_LOG_ALWAYS, "OsMemNew failed...");
    return OS_STS_FAIL;
  }
  if (m_posfile->SharedLibraryLoad(m_szDll, static_cast<EOSFILEOPEN>(1), nullptr, 0) != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ALWAYS, "SharedLibraryLoad failed...");
    return OS_STS_FAIL;
  }
  m_pfnentry = reinterpret_cast<TavrokEntryFunction>(
      m_posfile->SharedLibraryGetProc(m_szEntry, OS_FILE_THISLIBRARY, OS_FILEPROC_NAME));
  if (!m_pfnentry) {
    OSLOG(OS_LOG_ALWAYS, "SharedLibraryGetProc failed...");
    return OS_STS_FAIL;
  }
  return OS_STS_SUCCESS;
}

// The address is kept because Run picks its way of reading by its first character. After a failed
// connect the socket object stays for the destructor to delete.
EOSSTS CTavrok::ConnectSocket(const char* a_szAddr, const char* a_szPort, const char* a_szPid) {
  SStrCpy(m_szAddr, sizeof(m_szAddr), a_szAddr);
  SStrCpy(m_szPort, sizeof(m_szPort), a_szPort);

  m_possocket = OsMemNew(COsSocket);
  if (!m_possocket) {
    OSLOG(OS_LOG_ALWAYS, "OsMemNew failed...");
    return OS_STS_FAIL;
  }
  // Reads end when the watched parent process exits.
  const uint64_t u64Pid = a_szPid ? SStrHexToU64(a_szPid) : 0;
  if (m_possocket->Connect(m_szAddr, m_szPort, "tavrok", u64Pid, 0, -1, true, false, 1) != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ALWAYS, "Connect failed...");
    return OS_STS_FAIL;
  }
  return OS_STS_SUCCESS;
}

// Failure of any kind exits with 30, and 0 means Execute returned true.
int main(int argc, char** argv) {
  CTavrokhostArgs* ptavrokhostargs = new (std::nothrow) CTavrokhostArgs();
  if (!ptavrokhostargs) return 30;
  ptavrokhostargs->Parse(argc, argv);
  const bool bResult = ptavrokhostargs->Execute();
  delete ptavrokhostargs;
  return bResult ? 0 : 30;
}
