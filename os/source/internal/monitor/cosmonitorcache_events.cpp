// A button cache's events: the two functions the model's library calls back
// (a pressed button, a connection change), what a press does, the look-up
// of a button in the model's buttons file, the comparison of a cache with a
// device text, and the hand-over of the logged-in user.

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>

#include "internal/core/cosstring_case.h"
#include "internal/files/cosfiletrust.h"
#include "internal/http/cosusbhttp_buttons.h"
#include "internal/http/cosusbhttp_event.h"
#include "internal/http/cosusbhttp_spawn.h"
#include "internal/monitor/cosmonitorcache_impl.h"
#include "internal/monitor/cosmonitorcache_records.h"
#include "internal/monitor/cosmonitorcache_tasks.h"
#include "os_coscfg.h"
#include "os_coscfgpath.h"
#include "os_cosfileio.h"
#include "os_cosfileops.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosmonitorcache.h"
#include "os_cosstring.h"
#include "os_cossync.h"
#include "os_costhread.h"
#include "os_costime.h"
#include "os_cosusbvms.h"
#include "os_cosxmltext.h"

namespace {

// Turns the model library's callback texts into actions on one cache. A text must carry the
// expected callback name and the address of a live cache before its handler runs. A press then
// goes through FindButton to the model's buttons file, becomes a numbered events record and may
// start the entry's program under the ids of the file's owner. A lost connection does no more than
// signal the reconnection thread. A user change stores the user texts, saves them to the user list
// file and, while monitoring, passes them to the library through SendTask.
constexpr size_t kNameMax = 63;
constexpr size_t kNumberMax = 15;
constexpr size_t kEntryMax = 2047;
constexpr size_t kPathMax = 511;
constexpr size_t kSourceMax = 31;
constexpr size_t kPcidMax = 63;
constexpr size_t kSerialMax = 255;
constexpr size_t kUserListMax = 1023;
// A whole buffer size, terminator included, unlike the limits above, which count characters
// without it.
constexpr size_t kFilePathSize = 1024;
constexpr int32_t kButtonsLockMs = 10000;
constexpr int32_t kPcidLockMs = 1000;
constexpr char kszOffline[] = "<deviceonline>false</deviceonline>";

// An element's text (CDATA unwrapped), empty when it is missing or longer
// than a_sizeMax characters.
std::string Element(const char* a_szXml, const char* a_szOpen, const char* a_szClose, size_t a_sizeMax) {
  // One byte more than the limit holds the terminator, so a number of exactly 15 characters still
  // fits with kNumberMax.
  std::string str(a_sizeMax + 1, '\0');
  if (a_szXml == nullptr || !OsXmlGetTagData(a_szXml, a_szOpen, a_szClose, str.data(), str.size(), 1, 0)) return "";
  // Cut at the terminator, because the callers compare and search the whole string and the padding
  // zeros would count as characters.
  str.resize(std::strlen(str.c_str()));
  return str;
}

// The cache a callback text names, through the registry of live caches: a
// text that names no live cache is refused. a_fn runs with the cache kept
// alive.
void CallNamedCache(const char* a_szCallback, const char* a_szName, const std::function<void(COsMonitorCache*)>& a_fn) {
  if (a_szCallback == nullptr) {
    OSLOG(OS_LOG_ERROR, "null argument...");
    return;
  }
  OSTRACE(OS_LOG_TRACE, "callback>>> %s(adf) %s", a_szName, a_szCallback);
  // A missing or overlong name comes back empty and is refused here as well, so a text meant for
  // one callback cannot run the other's handler.
  if (Element(a_szCallback, "<callbackname>", "</callbackname>", kNameMax) != a_szName) {
    OSLOG(OS_LOG_ERROR, "Unknown callbackname <%s>...", a_szCallback);
    return;
  }
  const std::string strCache = Element(a_szCallback, "<userargumentptr>", "</userargumentptr>", kNameMax);
  // The address travels as hexadecimal text. It is only a number until CallLive finds it in the
  // registry; nothing may use it as a pointer before that.
  const uintptr_t uCache = SStrHexToPtr(strCache.c_str());
  if (uCache == 0) {
    OSLOG(OS_LOG_ERROR, "userargumentptr is null...");
    return;
  }
  if (!cosmonitorcache::CallLive(uCache, a_fn)) {
    OSLOG(OS_LOG_ERROR, "userargumentptr names no cache, ignored...<%s>", a_szCallback);
  }
}

// The parts of a device text that say which scanner it is.
struct DeviceKey {
  // One of the numbers in KeyOf's table, or 0 when the text has no known wire tag.
  int iWire;
  uint32_t u32Vid;
  uint32_t u32Pid;
  // Empty when the text gives none, which MatchDevice takes as "not known" rather than as a
  // difference.
  std::string strSerial;
};

// Reads the key from the text alone; a null text gives zeros and an empty serial. The wire tags
// are tried in table order and the first one found wins, so a text with both <usb> and <wifi> gets
// 1.
DeviceKey KeyOf(const char* a_szDevice) {
  static const struct {
    const char* sz;
    int iWire;
  } kawire[] = {{"<usb>", 1}, {"<ether>", 2}, {"<wifi>", 4}, {"<staticip>", 16}};
  DeviceKey key{0, 0, 0, std::string()};
  if (a_szDevice == nullptr) return key;
  for (const auto& w : kawire) {
    if (std::strstr(a_szDevice, w.sz) != nullptr) {
      key.iWire = w.iWire;
      break;
    }
  }
  // Ids are numbers: "0x4c5" and "0x04C5" name one vendor.
  key.u32Vid = SStrHexToU32(Element(a_szDevice, "<vid>", "</vid>", kNumberMax).c_str());
  key.u32Pid = SStrHexToU32(Element(a_szDevice, "<pid>", "</pid>", kNumberMax).c_str());
  key.strSerial = Element(a_szDevice, "<serialnumber>", "</serialnumber>", kSerialMax);
  return key;
}

// The inner text of the first <button> entry of the buttons text that
// holds the wanted element, bounded by a_sizeMax characters; false when
// none does.
bool EntryWith(const char* a_szButtons, const std::string& a_strWanted, size_t a_sizeMax, std::string* a_pstr) {
  // Each entry is cut to a_sizeMax before it is searched, so a wanted element that lies beyond the
  // limit is not found. An entry without its closing tag ends the search, even if nothing has
  // matched yet.
  const char* psz = a_szButtons;
  while ((psz = std::strstr(psz, "<button>")) != nullptr) {
    psz += std::strlen("<button>");
    const char* pszEnd = std::strstr(psz, "</button>");
    if (pszEnd == nullptr) return false;
    const size_t size = std::min(static_cast<size_t>(pszEnd - psz), a_sizeMax);
    const std::string strEntry(psz, size);
    if (strEntry.find(a_strWanted) != std::string::npos) {
      *a_pstr = strEntry;
      return true;
    }
    // Going on from the closing tag keeps the next search out of the entry just rejected.
    psz = pszEnd;
  }
  return false;
}

// The model's buttons file of the cache; empty when it cannot be built.
void ButtonsPath(const COsMonitorCacheImpl* a_p, char* a_szPath, size_t a_sizePath) {
  cosmonitorcache::ModelPath(OS_PATH_WRITEABLE_FILE_VMSCANNERSERVICE_XMODELDIRX_BUTTONS,
                             cosmonitorcache::ModelFolder(a_p->m_szdevice).c_str(), a_szPath, a_sizePath);
}

// Changes a to z only and leaves other bytes as they are, so the result does not depend on the
// locale.
std::string Upper(std::string a_str) {
  for (char& ch : a_str) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  return a_str;
}

std::string SlashPath(std::string a_str) {
  a_str.resize(OsFilePathNormalize(a_str.data(), '/'));
  // The string may still hold bytes after the terminator; they are dropped so that its size is the
  // path's length.
  a_str.resize(std::strlen(a_str.c_str()));
  return a_str;
}

std::string PcidText() {
  char sz[kPcidMax + 1] = {};
  uint32_t u32Read = 0;
  const char* szFile = OsUsbGetPcidFile();
  if (szFile == nullptr || OsFileReadNoFollow(szFile, sz, true, kPcidMax, &u32Read, kPcidLockMs) != OS_STS_SUCCESS)
    return "";
  // The length comes from the first zero byte, with kPcidMax as its bound, so content after a zero
  // is ignored.
  return std::string(sz, strnlen(sz, kPcidMax));
}

// Gives 0 when either the clock or the conversion fails; the press is still recorded, with that
// time.
uint64_t UtcSeconds() {
  OsTimeRecord ostimerecord{};
  int64_t i64 = 0;
  if (OsTimeGetUtc(&ostimerecord, nullptr) != OS_STS_SUCCESS || OsTimeToTimeT(&ostimerecord, &i64) != OS_STS_SUCCESS)
    return 0;
  return static_cast<uint64_t>(i64);
}

}  // namespace

void COsMonitorCache::CallbackButtonEvent(const char* a_szCallback, OsUsbFind* a_posusbfind) {
  // Capturing by reference is sound because CallLive runs the function before it returns, while
  // the arguments still exist.
  CallNamedCache(a_szCallback, "buttonevent",
                 [&](COsMonitorCache* a_pos) { a_pos->ButtonEvent(a_szCallback, a_posusbfind); });
}

void COsMonitorCache::CallbackConnectionChange(const char* a_szCallback) {
  CallNamedCache(a_szCallback, "connectionchange",
                 [&](COsMonitorCache* a_pos) { a_pos->ConnectionChange(a_szCallback); });
}

void COsMonitorCache::ConnectionChange(const char* a_szCallback) {
  COsMonitorCacheImpl* p = m_posmonitorcacheimpl;
  if (p == nullptr || a_szCallback == nullptr || std::strstr(a_szCallback, kszOffline) == nullptr) return;
  // A stop that holds the lock deletes the thread: it is ending anyway, and
  // waiting here could hold up the library that is being closed.
  if (OsSyncSpinLockNoWait(&p->m_ulspinlockreconnection) != OS_STS_SUCCESS) return;
  // The pointer is loaded and signalled under the lock, so a stop that needs the same lock cannot
  // delete the thread between the two steps.
  COsThread* posthread = std::atomic_ref<COsThread*>(p->m_posthreadreconnection).load();
  if (posthread != nullptr) posthread->SignalEvent(true);
  OsSyncSpinUnlock(&p->m_ulspinlockreconnection);
}

void COsMonitorCache::ButtonEvent(const char* a_szCallback, OsUsbFind* a_posusbfind) {
  COsMonitorCacheImpl* p = m_posmonitorcacheimpl;
  if (p == nullptr || a_szCallback == nullptr) return;
  OSTRACE(OS_LOG_TRACE, "usbpnp>>> device button: <%s>", a_szCallback);
  char szEntry[kEntryMax + 1];
  cosfiletrust::Owner owner;
  if (!FindButton(a_szCallback, szEntry, sizeof(szEntry), &owner.u32User, &owner.u32Group)) return;

  // The owner written to the record is the entry's own text; the ids under which the program
  // starts come from the buttons file instead.
  const std::string strOwner = SlashPath(Element(szEntry, "<owner>", "</owner>", kPathMax));
  const std::string strProgram = SlashPath(Element(szEntry, "<program>", "</program>", kPathMax));
  const std::string strNumber = Element(szEntry, "<buttonnumber>", "</buttonnumber>", kNumberMax);
  const std::string strSource = Upper(Element(szEntry, "<papersource>", "</papersource>", kSourceMax));
  const std::string strPcid = PcidText();
  // Atomic, so two presses at once get different numbers. The count starts at 0 and the first
  // press gets 0 + 1 = 1. A press whose record is not written still uses up its number, which
  // leaves a gap.
  const uint32_t u32Seq = std::atomic_ref<uint32_t>(p->m_uleventseqnum).fetch_add(1) + 1;
  std::string strUserName;
  {
    std::lock_guard<std::mutex> lock(p->m_mutexuser);
    // Copied so that the lock is held only for this line and the record is built from a name that
    // cannot change midway.
    strUserName = p->m_szusername;
  }
  const cosmonitorcache::ButtonRecordFields fields{
      UtcSeconds(),    strUserName.c_str(), strOwner.c_str(),  strProgram.c_str(),
      strPcid.c_str(), strSource.c_str(),   strNumber.c_str(), u32Seq};
  const std::string strRecord = cosmonitorcache::ButtonRecord(fields);

  // Without a model folder there is nowhere to put the record, but the program below may still be
  // started.
  if (a_posusbfind != nullptr && a_posusbfind->szFolder[0] != '\0') {
    char szPath[kFilePathSize];
    cosmonitorcache::ModelPath(OS_PATH_WRITEABLE_FILE_VMSCANNERSERVICE_XMODELDIRX_EVENTS, a_posusbfind->szFolder,
                               szPath, sizeof(szPath));
    // An empty record is ButtonRecord's sign that the fields did not fit; it must not reach the
    // events file.
    if (strRecord.empty()) {
      OSLOG(OS_LOG_ERROR, "usbpnp>>> events record too long, not written...<%s> <%s>", szPath, szEntry);
    } else {
      const EOSSTS eossts = cosmonitorcache::WriteEventsRecord(a_posusbfind->szFolder, strRecord);
      if (eossts != OS_STS_SUCCESS) {
        OSLOG(OS_LOG_ERROR, "usbpnp>>> OsFileWriteFile failed...%d <%s> <%s>", eossts, szPath, strRecord.c_str());
      }
    }
    OSTRACE(OS_LOG_TRACE, "event>>> COsMonitorCache::ButtonEvent: <%s> <%s>", szPath, a_szCallback);
  }

  // Does not depend on the record having been written. A cache that was told not to start programs
  // stops at the first test, before MayLaunch is asked.
  if (p->m_bstartprograms && cosusbhttp::MayLaunch()) cosusbhttp::SpawnAsOwner(szEntry, 0, owner);
}

bool COsMonitorCache::FindButton(const char* a_szText, char* a_szButton, size_t a_sizeButton, uint32_t* a_pu32OwnerUser,
                                 uint32_t* a_pu32OwnerGroup) {
  // Emptied before the checks, so a false return leaves an empty entry in a usable buffer.
  if (a_szButton != nullptr && a_sizeButton > 0) a_szButton[0] = '\0';
  COsMonitorCacheImpl* p = m_posmonitorcacheimpl;
  if (p == nullptr || a_szText == nullptr || a_szButton == nullptr || a_sizeButton == 0) return false;
  OSTRACE(OS_LOG_TRACE, "usbpnp>>> buttonfind: <%s>", a_szText);

  std::string strNumber = Element(a_szText, "<buttonnumber>", "</buttonnumber>", kNumberMax);
  // The number may also come in a <button> element, which is read only when the longer tag gives
  // nothing.
  if (strNumber.empty()) strNumber = Element(a_szText, "<button>", "</button>", kNumberMax);
  // Only the leading digits count here: an empty text, "0" and "abc" all give 0 and end the
  // search. The look-up below uses the text unchanged, so "01" passes this test but does not find
  // an entry numbered "1".
  if (std::strtol(strNumber.c_str(), nullptr, 10) == 0) {
    OSTRACE(OS_LOG_TRACE, "usbpnp>>> No match for this button: <%s> <%s>", a_szText, p->m_szdevice);
    return false;
  }

  char szPath[kFilePathSize];
  ButtonsPath(p, szPath, sizeof(szPath));
  // The entry names a program that gets started: only a buttons file that
  // no one else could have written is read, and the program runs as its
  // owner.
  std::string strButtons;
  cosfiletrust::Owner owner;
  const EOSSTS eossts = szPath[0] != '\0'
                            ? cosfiletrust::ReadTrusted(szPath, "buttons", kButtonsLockMs, &strButtons, &owner)
                            : OS_STS_FAIL;
  if (eossts == OS_STS_FILE_ACCESSDENIED) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> buttons file not trusted, no button...<%s>", szPath);
    return false;
  }
  if (eossts != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> OsFileReadFile failed: %d %s", eossts, szPath);
    return false;
  }
  const char* pszButtons = strButtons.c_str();

  std::string strEntry;
  // The tags are part of the wanted text, so button 1 does not match the entry of button 12.
  const bool bFound = EntryWith(pszButtons, "<buttonnumber>" + strNumber + "</buttonnumber>", kEntryMax, &strEntry);
  if (!bFound) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> No match for this button: <%s> <%s>", a_szText, p->m_szdevice);
    return false;
  }
  cosusbhttp::CopyText(a_szButton, a_sizeButton, strEntry.c_str());
  // The owner ids are optional and are set only on success; a caller must not use them after
  // false.
  if (a_pu32OwnerUser) *a_pu32OwnerUser = owner.u32User;
  if (a_pu32OwnerGroup) *a_pu32OwnerGroup = owner.u32Group;
  return true;
}

bool COsMonitorCache::MatchDevice(const char* a_szDevice) {
  COsMonitorCacheImpl* p = m_posmonitorcacheimpl;
  if (p == nullptr || a_szDevice == nullptr) return false;
  const DeviceKey keyText = KeyOf(a_szDevice);
  const DeviceKey keyCache = KeyOf(p->m_szdevice);
  // Serials are compared only when both sides have one. A text with the same wire, vid and pid but
  // no serial therefore matches, whichever serial the cache holds; with both present, "ab12" and
  // "AB12" are equal.
  const bool bSerials = !keyText.strSerial.empty() && !keyCache.strSerial.empty();
  return keyText.iWire == keyCache.iWire && keyText.u32Vid == keyCache.u32Vid && keyText.u32Pid == keyCache.u32Pid &&
         (!bSerials || cosstring::CompareNoCase(keyText.strSerial.c_str(), keyCache.strSerial.c_str()) == 0);
}

void COsMonitorCache::MonitorUserChanged(const char* a_szLoggedIn, const char* a_szSessionId,
                                         const char* a_szUserName) {
  COsMonitorCacheImpl* p = m_posmonitorcacheimpl;
  if (p == nullptr) return;
  char szList[kUserListMax + 1];
  char szTask[cosmonitorcache::kUserChangedTaskSize];
  bool bTask = false;
  std::string strLoggedIn;
  std::string strUserName;
  {
    std::lock_guard<std::mutex> lock(p->m_mutexuser);
    // The three texts change together or not at all. If one is null, the stored ones stay and are
    // saved and sent again.
    if (a_szLoggedIn != nullptr && a_szSessionId != nullptr && a_szUserName != nullptr) {
      cosusbhttp::CopyText(p->m_szloggedin, sizeof(p->m_szloggedin), a_szLoggedIn);
      cosusbhttp::CopyText(p->m_szsessionid, sizeof(p->m_szsessionid), a_szSessionId);
      cosusbhttp::CopyText(p->m_szusername, sizeof(p->m_szusername), a_szUserName);
    }
    // The members bound this text: 15 + 1 + 15 + 1 + 255 = 287 characters at most, well within the
    // list buffer. The list and the task are both built under the lock so that they describe the
    // same user.
    SStrPrintf(szList, sizeof(szList), "%s\n%s\n%s", p->m_szloggedin, p->m_szsessionid, p->m_szusername);
    bTask =
        cosmonitorcache::TaskUserChanged(szTask, sizeof(szTask), p->m_szloggedin, p->m_szsessionid, p->m_szusername);
    // Copies for the trace line at the end, which runs after the lock is gone.
    strLoggedIn = p->m_szloggedin;
    strUserName = p->m_szusername;
  }

  char szPath[kFilePathSize];
  if (COsCfg::PathGet(szPath, sizeof(szPath), OS_PATH_WRITEABLE_FILE_VMSCANNERSERVICE_USERLIST, nullptr, nullptr,
                      nullptr, nullptr) == OS_STS_SUCCESS) {
    const EOSSTS eossts = OsFileReplaceFile(szPath, szList, false, 0, kFileModeRecord);
    if (eossts != OS_STS_SUCCESS) OSLOG(OS_LOG_ERROR, "usbpnp>>> OsFileWriteFile failed...%d <%s>", eossts, szPath);
  } else {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> no user list file path...");
  }

  // The file above is written whether or not the cache is monitoring; only the task needs a
  // monitoring session.
  if (!p->m_bmonitoring) return;
  if (!bTask) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> COsMonitorCache::MonitorUserChanged: userchanged failed...<%s>", "too long");
    return;
  }
  // Sent without m_mutexuser, because SendTask waits for its turn and may sleep between attempts,
  // and a button press needs that mutex for the user name. The task buffer is writable because
  // SendTask fills in the byte count and the id in place.
  const char* szReply = SendTask(szTask, sizeof(szTask), cosmonitorcache::kOpenAttempts, cosmonitorcache::kOpenDelayMs);
  if (szReply == nullptr || std::strstr(szReply, cosmonitorcache::kszStatusSuccess) == nullptr) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> COsMonitorCache::MonitorUserChanged: userchanged failed...<%s>",
          szReply ? szReply : "");
  } else {
    OSTRACE(OS_LOG_TRACE, "event>>> COsMonitorCache::MonitorUserChanged: <%s> <%s>", strLoggedIn.c_str(),
            strUserName.c_str());
  }
}
