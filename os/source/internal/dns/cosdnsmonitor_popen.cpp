// dns-sd mode: the querier runs the system's dns-sd tool instead of asking
// itself. "dnsmonitor" keeps the browsing run going and queues its lines,
// "popendata" turns them into devices, each arrival completed by three short
// runs (resolve, address, TXT). Every name from the network reaches the tool
// as one item of an argument vector, never through a shell.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "internal/core/cosimpl.h"
#include "internal/core/cosstring_case.h"
#include "internal/dns/cosdnsmonitor_impl.h"
#include "internal/dns/cosdnsrecord_nic.h"
#include "os_coscfgdirs.h"
#include "os_cosdevicelist.h"
#include "os_cosdnsnics.h"
#include "os_cosdnsrecord.h"
#include "os_coslnk.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cossocket.h"
#include "os_cosstring.h"
#include "os_costhread.h"
#include "os_costime.h"
#include "osp_netif.h"
#include "osp_socket.h"
#include "osp_time.h"
#include "osp_toolpath.h"

namespace cosdnsmonitor {

namespace {

// Turns lines printed by the dns-sd tool into entries of the device list, on two threads.
// PopenStart reads the browsing run, adds each line to the shared poslnkLines and signals; the
// handler moves the waiting lines to a list of its own and passes them on one at a time. An
// arrival ends in AddDevice and a departure in RemoveDevice, which change the device list under
// its lock and call DeliverPending and WriteNetList once it is released. PopenPrepare has to
// succeed before PopenStart runs, because the loop uses its objects unchecked; PopenStop ends both
// threads and then frees what they share.
constexpr OsSpawnFlags kSpawnFlags = OS_SPAWNFLAGS_NOWINDOW | OS_SPAWNFLAGS_NORETRY | OS_SPAWNFLAGS_STDIO;
// Sizes both the browse read buffer and the line lists, so a change here has to suit all of them.
constexpr uint32_t kLine = 1024;
constexpr uint32_t kChunk = 32;
// Allocated once in PopenPrepare and reused by each short run, so only one short run may be
// reading at a time.
constexpr uint32_t kRunBuffer = 65536;
constexpr int kRunLines = 50;
// Together with kRunLines this bounds a short run's reading to about 50 x 100 ms = 5 s.
constexpr int32_t kRunSilenceMs = 100;
constexpr char kService[] = "_scanner._tcp";
constexpr char kServiceLocal[] = "_scanner._tcp.local";

// Stops at the terminator and at a line end, so looking for a missing column yields an empty word
// instead of running past the text.
const char* SkipSpaces(const char* a_pc) {
  while (*a_pc == ' ' || *a_pc == '\t') ++a_pc;
  return a_pc;
}

// Returns its argument when no word starts there; callers compare the two pointers to detect a
// missing column.
const char* SkipWord(const char* a_pc) {
  while (*a_pc != 0 && *a_pc != ' ' && *a_pc != '\t' && *a_pc != '\r' && *a_pc != '\n') ++a_pc;
  return a_pc;
}

// The text from the line's 13th character (after the time stamp), or its
// end.
const char* Columns(const char* a_szLine) { return std::strlen(a_szLine) > 12 ? a_szLine + 12 : ""; }

// The tool prints names with DNS escapes ("\032" for a space, "\." for a
// dot inside a label): the text as the names read, for comparing.
std::string Unescape(const char* a_sz) {
  std::string str;
  for (const char* pc = a_sz; *pc != 0; ++pc) {
    // The tests run left to right and stop at the terminator, so a backslash near the end of the
    // text never causes a read beyond it.
    if (pc[0] == '\\' && pc[1] >= '0' && pc[1] <= '9' && pc[2] >= '0' && pc[2] <= '9' && pc[3] >= '0' && pc[3] <= '9') {
      // The three digits are decimal: "\032" gives 0 * 100 + 3 * 10 + 2 = 32, a space.
      const int iValue = (pc[1] - '0') * 100 + (pc[2] - '0') * 10 + (pc[3] - '0');
      // Zero would cut the text short for the C string functions used on it later. "\000" and
      // values such as "\999" drop to the next test, which removes only the backslash.
      if (iValue <= 255 && iValue != 0) {
        str += char(iValue);
        pc += 3;
        continue;
      }
    }
    // A lone backslash at the very end fails this test and is kept as it is.
    if (pc[0] == '\\' && pc[1] != 0) {
      str += pc[1];
      ++pc;
      continue;
    }
    str += *pc;
  }
  return str;
}

// Compares only as many characters as the prefix has, so a printed name with a final dot still
// matches one held without it.
bool StartsWithNoCase(const char* a_sz, const char* a_szPrefix) {
  return cosstring::CompareNoCaseN(a_sz, a_szPrefix, std::strlen(a_szPrefix)) == 0;
}

// The name column of an address or TXT line, from its 13th character: past
// A/R, flags and, when it is empty or the index, the interface column.
const char* NameColumn(const char* a_szLine, int32_t a_i32Index) {
  const char* pc = SkipSpaces(Columns(a_szLine));
  pc = SkipSpaces(SkipWord(pc));
  pc = SkipSpaces(SkipWord(pc));
  // For "Add 2 4 scan.local." and index 4, two words are skipped, the word read here is "4", and
  // the result points at "scan.local.". Had the third word been the name itself, it would stay.
  const char* pcEnd = SkipWord(pc);
  if (pcEnd == pc || std::strtol(pc, nullptr, 10) == a_i32Index) pc = SkipSpaces(pcEnd);
  return pc;
}

// " <index> <name>" as the answer lines hold it.
std::string IndexAndName(int32_t a_i32Index, const char* a_szName) {
  // The spaces on both sides of the number keep index 4 from matching 14 or 40. The cast prints a
  // negative index as unsigned, so -1 becomes 4294967295.
  return " " + std::to_string(unsigned(a_i32Index)) + " " + a_szName;
}

// The source need not be terminated at a_size. The result is cut to a_sizeDst - 1 characters and
// terminated; the zero test comes first because that subtraction would wrap.
void Copy(char* a_szDst, size_t a_sizeDst, const char* a_pc, size_t a_size) {
  if (a_sizeDst == 0) return;
  std::snprintf(a_szDst, a_sizeDst, "%.*s", int(a_size < a_sizeDst ? a_size : a_sizeDst - 1), a_pc);
}

// The adapter is part of the identity, so one scanner reached through two adapters makes two
// entries. Without a serial number only the name can match.
bool SameDevice(const OsUsbFind* a_d, const OsUsbFind* a_w) {
  if (a_d->lAdapterIndex != a_w->lAdapterIndex) return false;
  if (OsDnsNameEqual(a_d->szMdnsName, a_w->szMdnsName)) return true;
  // The same scanner under a new name: known by its vendor and serial.
  return a_w->szSerialNumber[0] != 0 && a_d->lVid == a_w->lVid &&
         std::strcmp(a_d->szSerialNumber, a_w->szSerialNumber) == 0;
}

// Appends the work record as a new device, completes it from the drivers'
// data and tells the owner (after the list is released), then rewrites
// net.list.
void AddDevice(COsDnsMonitorImpl* a_p, OsUsbFind* a_w, const char* a_szFullName) {
  COsDeviceList* l = a_p->posdevicelist;
  if (l == nullptr) return;
  // GetFirst takes the list's lock here, so both ways out of the walk have to release it. A
  // restarted browse announces known scanners again, and this check keeps them from being added
  // twice.
  for (OsUsbFind* d = l->GetFirst("COsDnsMonitor::PopenDataWindows", __FILE__, __LINE__, true); d != nullptr;
       d = l->GetNext(d)) {
    if (SameDevice(d, a_w)) {
      l->Unlock();
      return;
    }
  }
  l->Unlock();
  // From a successful return until the Unlock below the list stays locked, so the new entry is
  // completed before another holder of the lock can see it.
  OsUsbFind* n = l->LinkCreateAndLock(a_w);
  if (n == nullptr) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> LinkCreateAndLock failed...");
    return;
  }
  if (a_p->posdevicelistConfig != nullptr) {
    const OsUsbFind* pconfig =
        a_p->posdevicelistConfig->Find("COsDnsMonitor::LogRecordResources", __FILE__, __LINE__, n, false, false);
    if (pconfig != nullptr) {
      // The scanner's own names stay; the drivers' data fills the rest.
      OsUsbFind w = *pconfig;
      std::memset(w.szDeviceFriendlyName, 0, sizeof(w.szDeviceFriendlyName));
      std::memset(w.szMfg, 0, sizeof(w.szMfg));
      std::memset(w.szMdl, 0, sizeof(w.szMdl));
      COsDeviceList::Update(n, &w);
    }
    // Runs whether or not an entry matched, as Find leaves the list locked in both cases.
    a_p->posdevicelistConfig->Unlock();
  }
  // Set after the merge, so these values win over whatever Update brought from the drivers' data.
  n->lTtl = 120000;
  n->bInUse = 1;
  n->bFound = 1;
  n->lPnp = 1;
  cosdnsrecord::CopyText(n->szUsbSerialNumber, sizeof(n->szUsbSerialNumber), n->szSerialNumber);
  cosdnsrecord::CopyText(n->szNetworkAddress, sizeof(n->szNetworkAddress), n->szIpv4);
  cosdnsrecord::CopyText(n->szMdnsName, sizeof(n->szMdnsName), a_szFullName);
  cosdnsrecord::CopyText(n->szService, sizeof(n->szService), kServiceLocal);
  // The binary address must agree with the text: with no IPv4 text, as for an IPv6 answer, or with
  // text that does not parse, it is all zero.
  if (n->szIpv4[0] == 0 || OsSocketInetPton(osp::kFamilyInet, n->szIpv4, n->abIpv4) != 1)
    std::memset(n->abIpv4, 0, sizeof(n->abIpv4));
  // The event is a copy made under the lock, because by the time it is delivered the entry may
  // have changed or been freed.
  if (a_p->pfncallback != nullptr) a_p->vecosusbfindPending.push_back(*n);
  l->Unlock();
  DeliverPending(a_p);
  WriteNetList(a_p, false, false);
}

// Matches on adapter index and full name alone, since a departure line carries no serial number.
// When nothing matches, the list stays as it was, but delivery and the net.list rewrite still run.
void RemoveDevice(COsDnsMonitorImpl* a_p, int32_t a_i32Index, const char* a_szFullName) {
  COsDeviceList* l = a_p->posdevicelist;
  if (l == nullptr) return;
  for (OsUsbFind* d = l->GetFirst("COsDnsMonitor::PopenDataWindows", __FILE__, __LINE__, true); d != nullptr;
       d = l->GetNext(d)) {
    if (d->lAdapterIndex != a_i32Index || !OsDnsNameEqual(d->szMdnsName, a_szFullName)) continue;
    if (a_p->pfncallback != nullptr) {
      // The copy has to be taken before LinkFreeItem ends the entry's life. lPnp 2 marks a
      // departure, where AddDevice uses 1 for an arrival.
      a_p->vecosusbfindPending.push_back(*d);
      a_p->vecosusbfindPending.back().lPnp = 2;
      a_p->vecosusbfindPending.back().lTtl = 0;
    }
    l->LinkFreeItem(d, false);
    // Leaving here also keeps the loop from stepping on from the entry just freed.
    break;
  }
  l->Unlock();
  DeliverPending(a_p);
  WriteNetList(a_p, false, false);
}

// Runs one short look-up and hands each line to the test until it answers
// true, the tool ends, it falls silent or 50 lines went by.
template <typename Test>
void ShortRun(COsDnsMonitorImpl* a_p, COsThread* a_posthreadRun, const char* a_szArg1, const char* a_szArg2,
              const char* a_szArg3, Test a_test) {
  // The path is given twice, once as the program and once as the vector's first item; nullptr ends
  // the vector.
  if (a_posthreadRun->Spawn(kSpawnFlags, a_p->szDnsSdPath, a_p->szDnsSdPath, a_szArg1, a_szArg2, a_szArg3, nullptr) !=
      OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "Spawn failed...%s", a_p->szDnsSdPath);
    return;
  }
  uint32_t u32Read = 0;
  // The stop flag is looked at between reads, so PopenStop has to wait out at most the current
  // one.
  for (int i = 0; i < kRunLines && !a_p->bPopenStopping.load(); ++i) {
    if (a_posthreadRun->ReadLine(a_p->pszLineBuffer, kRunBuffer, &u32Read, kRunSilenceMs) != OS_STS_SUCCESS) break;
    if (a_test(a_p->pszLineBuffer)) break;
  }
  // The tool goes on listening after it has answered, so it is ended on each path that started it;
  // the same thread object then spawns the next look-up.
  a_posthreadRun->Kill(1000);
}

// A name that the tool would take for an option is refused.
bool UsableName(const char* a_sz) { return a_sz[0] != 0 && a_sz[0] != '-'; }

// The adapter of an index, updating the adapter list once when unknown.
bool FindAdapter(COsDnsMonitorImpl* a_p, int32_t a_i32Index, bool a_bUpdate, OsNicAddress* a_posnicaddress) {
  // BrowseColumns reports a missing index as -1, which must not reach the unsigned cast below,
  // where it would become 4294967295.
  if (a_p->posdnsnics == nullptr || a_i32Index <= 0) return false;
  if (a_p->posdnsnics->FindSocketInfo(uint32_t(a_i32Index), a_posnicaddress)) return true;
  if (!a_bUpdate) return false;
  a_p->posdnsnics->UpdateList(nullptr, nullptr, nullptr);
  return a_p->posdnsnics->FindSocketInfo(uint32_t(a_i32Index), a_posnicaddress);
}

// Moves the queued lines into the handler's own list: false when the
// thread is to end.
bool TakeLines(COsDnsMonitorImpl* a_p, COsThread* a_posthread, COsLnk* a_poslnkOwn, const char* a_szOwner) {
  a_posthread->WaitEvent(-1, __FILE__, __LINE__);
  // Tested after the wait, because a request to stop may be what ended it.
  if (a_posthread->GetRunRequest() != 1) return false;
  // The shared list stays locked from here to the Unlock. If it were released before the Remove, a
  // line queued in between would be deleted without having been copied.
  for (char* sz = static_cast<char*>(a_p->poslnkLines->GetFirst(a_szOwner, __FILE__, __LINE__, true, false));
       sz != nullptr; sz = static_cast<char*>(a_p->poslnkLines->GetNext(sz))) {
    a_poslnkOwn->Add(sz);
  }
  a_p->poslnkLines->Remove(nullptr, true, false);
  a_p->poslnkLines->Unlock();
  return true;
}

// Works from a private list because one line can take several seconds of short runs; holding the
// shared list that long would block the browsing thread in Add. Lines still left when the thread
// is asked to end are dropped.
template <typename Handle>
void HandleQueuedLines(COsDnsMonitorImpl* a_p, COsThread* a_posthread, const char* a_szOwner, Handle a_handle) {
  COsLnk* poslnkOwn = OsMemNew(COsLnk, kLine, kChunk, nullptr);
  if (poslnkOwn == nullptr) {
    OSLOG(OS_LOG_ERROR, "OsMemNew failed...");
    return;
  }
  while (a_posthread->GetRunRequest() == 1 && TakeLines(a_p, a_posthread, poslnkOwn, a_szOwner)) {
    // No lock is asked for, as only this thread touches its own list.
    for (char* sz = static_cast<char*>(poslnkOwn->GetFirst(a_szOwner, __FILE__, __LINE__, false, false));
         sz != nullptr && a_posthread->GetRunRequest() == 1; sz = static_cast<char*>(poslnkOwn->GetNext(sz))) {
      a_handle(sz);
    }
    // Empties the batch, otherwise the next wake would handle the same lines again.
    poslnkOwn->Remove(nullptr, true, true);
  }
  OsMemDelete(poslnkOwn);
}

// Receives the monitor as the argument PopenStart gave to Start. Exit is called even when that
// argument is null.
int32_t PopenDataThreadProc(COsThread* a_posthread) {
  auto* p = static_cast<COsDnsMonitorImpl*>(a_posthread->GetArg());
  if (p != nullptr) PopenDataWindows(p, a_posthread);
  a_posthread->Exit();
  return 0;
}

}  // namespace

bool DnsSdPath(char* a_szPath, size_t a_sizePath) {
  char szWindows[256];
  if (OsCfgGetSpecialFolder(szWindows, sizeof(szWindows), OS_SPECIALFOLDER_WINDOWS) != OS_STS_SUCCESS) return false;
  // The buffer is filled before the test, so it holds the path even when the file turns out not to
  // be executable.
  std::snprintf(a_szPath, a_sizePath, "%s/system32/dns-sd", szWindows);
  const char* const apsz[] = {a_szPath};
  // The result is the position of the first usable candidate, so with one candidate 0 is the only
  // success.
  return osp::FirstExecutable(apsz, 1, nullptr) == 0;
}

bool PopenPrepare(COsDnsMonitorImpl* a_p) {
  a_p->posthreadDnsSd = OsMemNew(COsThread);
  a_p->poslnkLines = OsMemNew(COsLnk, kLine, kChunk, nullptr);
  a_p->posthreadPopenData = OsMemNew(COsThread);
  a_p->pszLineBuffer = static_cast<char*>(OsMemAlloc(kRunBuffer, __FILE__, __LINE__, OS_LOG_MEM, true, nullptr));
  if (a_p->posthreadDnsSd != nullptr && a_p->poslnkLines != nullptr && a_p->posthreadPopenData != nullptr &&
      a_p->pszLineBuffer != nullptr)
    return true;
  OSLOG(OS_LOG_ERROR, "OsMemNew failed...");
  // PopenStop checks the members used here for null, so it can take a half-made set. It also
  // leaves bPopenStopping set.
  PopenStop(a_p);
  return false;
}

// The order matters. The flag goes first so that loops see it when they wake, Cancel then ends the
// browse read that waits without limit, and the monitor thread is waited for before the objects it
// uses are killed and deleted.
void PopenStop(COsDnsMonitorImpl* a_p) {
  a_p->bPopenStopping = true;
  if (a_p->posthreadDnsSd != nullptr) a_p->posthreadDnsSd->Cancel();
  if (a_p->posthreadMonitor != nullptr && a_p->posthreadMonitor->WaitForEnd(5000) != OS_STS_SUCCESS)
    OSLOG(OS_LOG_ERROR, "usbpnp>>> dnsmonitor did not end in time...");
  if (a_p->posthreadDnsSd != nullptr) a_p->posthreadDnsSd->Kill(1000);
  // Deleting the handler's thread object stops it.
  cosimpl::Delete(a_p->posthreadPopenData, __FILE__, __LINE__);
  cosimpl::Delete(a_p->posthreadDnsSd, __FILE__, __LINE__);
  // Comes after the handler's object is gone, because the handler uses both this list and the line
  // buffer until it ends.
  cosimpl::Delete(a_p->poslnkLines, __FILE__, __LINE__);
  if (a_p->pszLineBuffer != nullptr) OsMemFree(a_p->pszLineBuffer, __FILE__, __LINE__, OS_LOG_MEM, true);
  // Cleared so that a second call does not free it again.
  a_p->pszLineBuffer = nullptr;
}

void PopenStart(COsDnsMonitorImpl* a_p, COsThread* a_posthread) {
  (void)a_posthread;
  // The handler starts before the tool, so there is a reader for the first line queued.
  if (a_p->posthreadPopenData->Start("popendata", PopenDataThreadProc, a_p) != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> Start failed...");
    return;
  }
  char szLine[kLine];
  uint32_t u32Read = 0;
  while (!a_p->bPopenStopping.load()) {
    if (a_p->posthreadDnsSd->Spawn(kSpawnFlags, a_p->szDnsSdPath, a_p->szDnsSdPath, "-B", kService, nullptr) !=
        OS_STS_SUCCESS) {
      OSLOG(OS_LOG_ERROR, "Spawn failed...%s", a_p->szDnsSdPath);
      break;
    }
    // Set only once a spawn has succeeded, and set again harmlessly after each restart.
    a_p->bMonitorStarted = true;
    EOSSTS eossts = OS_STS_SUCCESS;
    while (!a_p->bPopenStopping.load()) {
      std::memset(szLine, 0, sizeof(szLine));
      // Waits without a time limit; Cancel from PopenStop is what gets the thread out while the
      // tool is silent.
      eossts = a_p->posthreadDnsSd->ReadLine(szLine, sizeof(szLine), &u32Read, -1);
      if (eossts != OS_STS_SUCCESS) break;
      if (!a_p->poslnkLines->Add(szLine)) OSLOG(OS_LOG_ERROR, "usbpnp>>> Add failed...");
      // Signalled after the Add, so the handler finds the line when it wakes. Several signals may
      // collapse into one wake, since the handler takes all that is queued.
      a_p->posthreadPopenData->SignalEvent(true);
    }
    if (eossts == OS_STS_CANCEL || a_p->bPopenStopping.load()) break;
    // Ended, or a line too long for the buffer that would fail every read:
    // the tool starts again after a pause.
    a_p->posthreadDnsSd->Kill(1000);
    // Ten steps of 100 ms make a pause of about 1 s in which a stop is still noticed within one
    // step.
    for (int i = 0; i < 10 && !a_p->bPopenStopping.load(); ++i) OsSleep(100);
  }
  // After a failed spawn bPopenStopping is still false, so the handler may be in the middle of a
  // line, whose three short runs can read for about 3 x 5 s before their kills.
  a_p->posthreadPopenData->Stop(false, 70000);
}

// The short runs share one thread object of their own, because posthreadDnsSd is busy with the
// browsing tool all the while.
void PopenDataWindows(COsDnsMonitorImpl* a_p, COsThread* a_posthread) {
  COsThread* posthreadRun = OsMemNew(COsThread);
  if (posthreadRun == nullptr) {
    OSLOG(OS_LOG_ERROR, "OsMemNew failed...");
    return;
  }
  HandleQueuedLines(a_p, a_posthread, "COsDnsMonitor::PopenDataWindows",
                    [a_p, posthreadRun](const char* a_sz) { PopenWindowsLine(a_p, posthreadRun, a_sz); });
  OsMemDelete(posthreadRun);
}

// Needs no thread for short runs: a listing line already holds host, address, port and TXT.
void PopenDataLinux(COsDnsMonitorImpl* a_p, COsThread* a_posthread) {
  HandleQueuedLines(a_p, a_posthread, "COsDnsMonitor::PopenDataLinux",
                    [a_p](const char* a_sz) { PopenLinuxLine(a_p, a_sz); });
}

// For "12:34:56.789  Add  3  4 local. _scanner._tcp. Scan One" the time stamp, "Add" and "3" are
// skipped, 4 is the index, domain and type are skipped, and "Scan One" is the instance. Being the
// last column, it runs to the line end and may hold spaces.
void BrowseColumns(const char* a_szLine, int32_t* a_pi32Index, char* a_szInstance, size_t a_sizeInstance) {
  const char* pc = SkipSpaces(Columns(a_szLine));
  pc = SkipSpaces(SkipWord(pc));
  pc = SkipSpaces(SkipWord(pc));
  const char* pcEnd = SkipWord(pc);
  *a_pi32Index = pcEnd != pc ? int32_t(std::strtol(pc, nullptr, 10)) : -1;
  pc = SkipSpaces(pcEnd);
  pc = SkipSpaces(SkipWord(pc));
  pc = SkipSpaces(SkipWord(pc));
  size_t size = std::strcspn(pc, "\r\n");
  // Together with the terminator this just fills the 256 bytes PopenWindowsLine provides.
  if (size > 255) size = 255;
  Copy(a_szInstance, a_sizeInstance, pc, size);
}

// For "12:34:56.789  Scan\032One._scanner._tcp.local. can be reached at scan.local.:9100
// (interface 4)" the escapes are undone first, the name and " 4)" are checked, and ".:" marks the
// end of the host: the results are "scan.local" and "9100".
bool ResolveAnswer(const char* a_szLine, const char* a_szFullName, int32_t a_i32Index, char* a_szHost,
                   size_t a_sizeHost, char* a_szPort, size_t a_sizePort) {
  const std::string str = Unescape(a_szLine);
  // The leading space and the bracket keep interface 4 from matching 14 or 40.
  const std::string strIndex = " " + std::to_string(a_i32Index) + ")";
  if (str.find(a_szFullName) == std::string::npos || str.find(strIndex) == std::string::npos) return false;
  const char* pcName = SkipSpaces(Columns(str.c_str()));
  if (!StartsWithNoCase(pcName, a_szFullName)) return false;
  // The host follows the name: a name holding ".:" does not move it.
  const size_t sizeColon = str.find(".:", size_t(pcName - str.c_str()) + std::strlen(a_szFullName));
  if (sizeColon == std::string::npos) return false;
  // The host is the word that ends at the colon, so it begins after the nearest space to the left.
  const size_t sizeStart = str.rfind(' ', sizeColon);
  const size_t sizeWord = sizeStart == std::string::npos ? 0 : sizeStart + 1;
  Copy(a_szHost, a_sizeHost, str.c_str() + sizeWord, sizeColon - sizeWord);
  // The number ends at the first non-digit; without digits the port becomes "0".
  std::snprintf(a_szPort, a_sizePort, "%d", int(std::strtol(str.c_str() + sizeColon + 2, nullptr, 10)));
  return true;
}

bool AddressAnswer(const char* a_szLine, const char* a_szHost, int32_t a_i32Index, char* a_szIpv4, size_t a_sizeIpv4) {
  const std::string str = Unescape(a_szLine);
  // " Add " leaves out withdrawn records; index and name leave out answers for another interface
  // or host.
  if (str.find(" Add ") == std::string::npos || str.find(IndexAndName(a_i32Index, a_szHost)) == std::string::npos)
    return false;
  const char* pc = NameColumn(str.c_str(), a_i32Index);
  if (!StartsWithNoCase(pc, a_szHost)) return false;
  // Steps over the name, type and class columns, which leaves the address as the next word.
  pc = SkipSpaces(SkipWord(pc));
  pc = SkipSpaces(SkipWord(pc));
  pc = SkipSpaces(SkipWord(pc));
  Copy(a_szIpv4, a_sizeIpv4, pc, size_t(SkipWord(pc) - pc));
  return true;
}

size_t TxtAnswer(const char* a_szLine, const char* a_szFullName, int32_t a_i32Index, uint8_t* a_pbData,
                 size_t a_sizeData) {
  const std::string str = Unescape(a_szLine);
  if (str.find(" Add ") == std::string::npos || str.find(IndexAndName(a_i32Index, a_szFullName)) == std::string::npos)
    return 0;
  if (!StartsWithNoCase(NameColumn(str.c_str(), a_i32Index), a_szFullName)) return 0;
  const size_t sizeBytes = str.find("bytes:");
  // "bytes:" is 6 characters long; a line that ends right after it holds no data.
  if (sizeBytes == std::string::npos || sizeBytes + 6 >= str.size()) return 0;
  size_t sizeCount = 0;
  const char* pc = str.c_str() + sizeBytes + 6;
  while (sizeCount < a_sizeData) {
    pc = SkipSpaces(pc);
    char* pcEnd = nullptr;
    // "09 74 79" is read as hexadecimal, giving the bytes 0x09, 0x74 and 0x79. The first word that
    // is not a number up to 0xff ends the data.
    const unsigned long ul = std::strtoul(pc, &pcEnd, 16);
    if (pcEnd == pc || ul > 0xff) break;
    a_pbData[sizeCount++] = uint8_t(ul);
    pc = pcEnd;
  }
  return sizeCount;
}

bool TxtDataToStrings(const uint8_t* a_pbData, size_t a_sizeData, OsDnsRecordTxt* a_posdnsrecordtxt) {
  std::memset(a_posdnsrecordtxt, 0, sizeof(*a_posdnsrecordtxt));
  size_t size = 0;
  while (size < a_sizeData && a_posdnsrecordtxt->u32Count < OS_DNSRECORD_TXTSTRINGS) {
    const size_t sizeString = a_pbData[size++];
    if (sizeString == 0) break;
    // A length that claims more than is left is cut: 9 announced with 4 bytes remaining takes 4,
    // and the loop then ends.
    const size_t sizeTake = sizeString <= a_sizeData - size ? sizeString : a_sizeData - size;
    // The text stops at a zero byte inside the string, but the cursor still moves by the whole
    // length, so the next length byte is read from the right place.
    Copy(a_posdnsrecordtxt->aszText[a_posdnsrecordtxt->u32Count++], OS_DNSRECORD_NAMESIZE,
         reinterpret_cast<const char*>(a_pbData + size),
         strnlen(reinterpret_cast<const char*>(a_pbData + size), sizeTake));
    size += sizeTake;
  }
  return a_posdnsrecordtxt->u32Count > 0;
}

// The field "ty=Scan" "rs=eSCL", quotes included, gives two strings without their quotes. An
// opening quote with no partner ends the reading, and an empty pair counts as an empty string.
bool TxtFieldToStrings(const char* a_szField, OsDnsRecordTxt* a_posdnsrecordtxt) {
  std::memset(a_posdnsrecordtxt, 0, sizeof(*a_posdnsrecordtxt));
  const char* pc = a_szField;
  while (a_posdnsrecordtxt->u32Count < OS_DNSRECORD_TXTSTRINGS) {
    const char* pcOpen = std::strchr(pc, '"');
    if (pcOpen == nullptr) break;
    const char* pcClose = std::strchr(pcOpen + 1, '"');
    if (pcClose == nullptr) break;
    Copy(a_posdnsrecordtxt->aszText[a_posdnsrecordtxt->u32Count++], OS_DNSRECORD_NAMESIZE, pcOpen + 1,
         size_t(pcClose - pcOpen - 1));
    pc = pcClose + 1;
  }
  return a_posdnsrecordtxt->u32Count > 0;
}

void PopenWindowsLine(COsDnsMonitorImpl* a_p, COsThread* a_posthreadRun, const char* a_szLine) {
  const bool bAdd = std::strstr(a_szLine, " Add ") != nullptr;
  // Headings and other chatter of the tool contain neither word and are ignored.
  if (!bAdd && std::strstr(a_szLine, " Rmv ") == nullptr) return;
  int32_t i32Index = -1;
  char szInstance[256];
  BrowseColumns(a_szLine, &i32Index, szInstance, sizeof(szInstance));
  char szFullName[300];
  std::snprintf(szFullName, sizeof(szFullName), "%s.%s", szInstance, kServiceLocal);
  // A departure needs no look-ups, since index and name are enough to find the entry.
  if (!bAdd) {
    RemoveDevice(a_p, i32Index, szFullName);
    return;
  }
  if (!UsableName(szInstance)) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> instance name refused...<%s>", szInstance);
    return;
  }
  auto pw = std::make_unique<OsUsbFind>();
  OsUsbFind* w = pw.get();
  std::memset(w, 0, sizeof(*w));
  // Host and port are written straight into the work record. If no line answers, both stay empty
  // from the memset.
  ShortRun(a_p, a_posthreadRun, "-L", szInstance, kService, [&](const char* a_sz) {
    return ResolveAnswer(a_sz, szFullName, i32Index, w->szHost, sizeof(w->szHost), w->szLockPortOut,
                         sizeof(w->szLockPortOut));
  });
  // Without a host there is nothing to ask an address for, yet the device is still added with that
  // part empty.
  if (UsableName(w->szHost)) {
    ShortRun(a_p, a_posthreadRun, "-Q", w->szHost, "A",
             [&](const char* a_sz) { return AddressAnswer(a_sz, w->szHost, i32Index, w->szIpv4, sizeof(w->szIpv4)); });
  }
  auto ptxt = std::make_unique<OsDnsRecordTxt>();
  ShortRun(a_p, a_posthreadRun, "-Q", szFullName, "TXT", [&](const char* a_sz) {
    uint8_t abData[1024];
    const size_t size = TxtAnswer(a_sz, szFullName, i32Index, abData, sizeof(abData));
    if (size == 0) return false;
    // The native mode's form: the records built from either agree.
    if (TxtDataToStrings(abData, size, ptxt.get())) OsDnsTxtToDevice(ptxt.get(), w);
    return true;
  });
  OsNicAddress osnicaddress;
  std::memset(&osnicaddress, 0, sizeof(osnicaddress));
  // Last reason to give up: an arrival whose adapter is unknown even after the list update is
  // dropped, whatever the look-ups found.
  if (!FindAdapter(a_p, i32Index, true, &osnicaddress)) {
    OSTRACE(OS_LOG_TRACE, "usbpnp>>> no adapter for the instance...%d <%s>", int(i32Index), szInstance);
    return;
  }
  cosdnsrecord::NicToDevice(osnicaddress, w);
  // Needed before AddDevice, whose duplicate check compares this name.
  cosdnsrecord::CopyText(w->szMdnsName, sizeof(w->szMdnsName), szFullName);
  AddDevice(a_p, w, szFullName);
}

// Fields are split at semicolons: 0 the kind ("=" complete, "-" gone), 1 the interface name, 2 the
// protocol, 3 the instance, 6 the host, 7 the address, 8 the port and 9 the TXT strings.
void PopenLinuxLine(COsDnsMonitorImpl* a_p, const char* a_szLine) {
  std::string str = a_szLine;
  if (str.size() < 2) return;
  if (!str.empty() && str.back() == '\n') str.pop_back();
  if (!str.empty() && str.back() == '\r') str.pop_back();
  std::string astrField[10];
  size_t sizeStart = 0;
  int iFields = 0;
  for (; iFields < 10; ++iFields) {
    // The tenth field takes the rest of the line, so semicolons inside TXT strings do not split
    // it.
    const size_t sizeEnd = iFields == 9 ? std::string::npos : str.find(';', sizeStart);
    astrField[iFields] = str.substr(sizeStart, sizeEnd == std::string::npos ? std::string::npos : sizeEnd - sizeStart);
    if (sizeEnd == std::string::npos) {
      ++iFields;
      break;
    }
    sizeStart = sizeEnd + 1;
  }
  // Only a departure may be short; it still needs four fields, because the instance name is field
  // 3.
  if (iFields < 10 && astrField[0] != "-") return;
  if (astrField[0] != "=" && astrField[0] != "-") return;
  if (iFields < 4) return;
  // The interface by its system index and kind, not by its name.
  const uint32_t u32Index = osp::NetInterfaceIndex(astrField[1].c_str());
  if (u32Index == 0) return;
  const std::string strFullName = Unescape(astrField[3].c_str()) + "." + kServiceLocal;
  if (astrField[0] == "-") {
    RemoveDevice(a_p, int32_t(u32Index), strFullName.c_str());
    return;
  }
  const uint32_t u32Type = osp::NetInterfaceType(astrField[1].c_str());
  // Devices seen through other kinds of interface, such as loopback, are not taken.
  if (u32Type != osp::kIfTypeEthernet && u32Type != osp::kIfTypeWifi) return;
  auto pw = std::make_unique<OsUsbFind>();
  OsUsbFind* w = pw.get();
  std::memset(w, 0, sizeof(*w));
  cosdnsrecord::CopyText(w->szHost, sizeof(w->szHost), astrField[6].c_str());
  cosdnsrecord::CopyText(w->szLockPortOut, sizeof(w->szLockPortOut), astrField[8].c_str());
  if (astrField[2] == "IPv4")
    cosdnsrecord::CopyText(w->szIpv4, sizeof(w->szIpv4), astrField[7].c_str());
  else if (astrField[2] == "IPv6")
    cosdnsrecord::CopyText(w->szIpv6, sizeof(w->szIpv6), astrField[7].c_str());
  else
    return;
  auto ptxt = std::make_unique<OsDnsRecordTxt>();
  if (TxtFieldToStrings(astrField[9].substr(0, 1023).c_str(), ptxt.get())) OsDnsTxtToDevice(ptxt.get(), w);
  OsNicAddress osnicaddress;
  std::memset(&osnicaddress, 0, sizeof(osnicaddress));
  // Unlike the browse path, an unknown adapter does not trigger a list update here; the line is
  // dropped.
  if (!FindAdapter(a_p, int32_t(u32Index), false, &osnicaddress)) return;
  cosdnsrecord::NicToDevice(osnicaddress, w);
  // Set after NicToDevice, so the kind read from the system is the one that stays.
  w->eosusbwire = u32Type == osp::kIfTypeWifi ? OS_USBWIRE_WIFI : OS_USBWIRE_ETHER;
  cosdnsrecord::CopyText(w->szMdnsName, sizeof(w->szMdnsName), strFullName.c_str());
  AddDevice(a_p, w, strFullName.c_str());
}

}  // namespace cosdnsmonitor
