// The Event thread: each event text the scanner sent becomes the model's
// events record, and a pressed button starts the program that the ".buttons"
// file names for it.
#include "internal/http/cosusbhttp_event.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "internal/core/cosstring_case.h"
#include "internal/files/cosfiletrust.h"
#include "internal/http/cosusbhttp_buttons.h"
#include "internal/http/cosusbhttp_impl.h"
#include "internal/http/cosusbhttp_json.h"
#include "internal/http/cosusbhttp_spawn.h"
#include "os_coscfg.h"
#include "os_coscfgenv.h"
#include "os_coscfginfo.h"
#include "os_cosfileio.h"
#include "os_cosfileops.h"
#include "os_cosjson.h"
#include "os_coslnk.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosstring.h"
#include "os_costhread.h"
#include "os_costime.h"
#include "os_cosusbhttp.h"
#include "os_cosxmltext.h"

namespace cosusbhttp {

namespace {

// These three limits count characters without the terminator; the buffers are declared one larger.
constexpr size_t kSectionMax = 2047;
constexpr size_t kProgramMax = 511;
constexpr size_t kSeqNumMax = 31;
constexpr int32_t kButtonsLockMs = 3000;
constexpr int32_t kSpawnFlagsVista = 0x20A;
constexpr int32_t kSpawnFlagsOlder = 0xA0A;
constexpr int32_t kOsEnumVista = 9;

// The members only the service gives: a scanner's member of one of these
// names is dropped. Names are compared as a reader that folds case or
// stops at a NUL character would see them.
bool IsServiceMember(const std::string& a_strName) {
  // If such a member stayed, the record would hold the name twice and a reader might take the
  // scanner's program for the service's. Lengths are compared first, so "owner2" passes and
  // "Owner" does not.
  static const char* const s_aszNames[] = {"timestamp", "username", "owner", "program"};
  const std::string strName = a_strName.substr(0, a_strName.find('\0'));
  for (const char* sz : s_aszNames) {
    if (strName.size() == std::strlen(sz) && cosstring::CompareNoCaseN(strName.c_str(), sz, strName.size()) == 0)
      return true;
  }
  return false;
}

}  // namespace

// Returns the text inside the button element whose number tag reads exactly as szWanted: for 3
// that is "<buttonnumber>3</buttonnumber>", which the tags of 13 and 30 do not contain. Blanks
// inside the tag make it no match. Empty means no such button.
std::string ButtonSection(const char* a_szButtons, uint32_t a_u32Number) {
  char szWanted[64];
  SStrPrintf(szWanted, sizeof(szWanted), "<buttonnumber>%u</buttonnumber>", a_u32Number);
  const char* psz = a_szButtons;
  while ((psz = std::strstr(psz, "<button>")) != nullptr) {
    const char* pszEnd = std::strstr(psz, "</button>");
    if (pszEnd == nullptr) break;
    char szSection[kSectionMax + 1];
    // One element is cut out first, so the tag search cannot run on into the next button.
    const std::string strElement(psz, static_cast<size_t>(pszEnd - psz) + std::strlen("</button>"));
    if (OsXmlGetTagData(strElement.c_str(), "<button>", "</button>", szSection, sizeof(szSection), 1, 0) &&
        std::strstr(szSection, szWanted) != nullptr) {
      return szSection;
    }
    psz = pszEnd;
  }
  return std::string();
}

// Reads the quoted number after the "Event" key: {"Event": "3"} gives 3. A missing key, an
// unquoted value or text without leading digits gives 0, which the caller takes as no button.
uint32_t ButtonNumber(const char* a_szEvent) {
  const char* psz = std::strstr(a_szEvent, "\"Event\"");
  if (psz == nullptr) return 0;
  psz += std::strlen("\"Event\"");
  while (*psz == ' ' || *psz == '\t' || *psz == '\r' || *psz == '\n') ++psz;
  // At the end of the text the character is no ':' either, so the return comes before the advanced
  // pointer is read.
  if (*psz++ != ':') return 0;
  while (*psz == ' ' || *psz == '\t' || *psz == '\r' || *psz == '\n') ++psz;
  if (*psz++ != '"') return 0;
  return static_cast<uint32_t>(std::strtoul(psz, nullptr, 10));
}

namespace {

// An element's text of the section with "/" separators; empty when absent
// or too long.
std::string SectionPath(const std::string& a_strSection, const char* a_szOpen, const char* a_szClose) {
  char sz[kProgramMax + 1];
  if (!OsXmlGetTagData(a_strSection.c_str(), a_szOpen, a_szClose, sz, sizeof(sz), 1, 0)) return std::string();
  OsFilePathNormalize(sz, '/');
  return sz;
}

// Takes the first queued text (the caller frees it), or NULL.
char* TakeEvent(COsLnk* a_poslnk) {
  // GetFirst leaves the list locked, so both ways out must unlock it. The lock spans taking and
  // removing, so that no item changes in between.
  Item* pitem = static_cast<Item*>(a_poslnk->GetFirst("COsUsbHttp::Event", __FILE__, __LINE__, true, false));
  if (pitem == nullptr) {
    a_poslnk->Unlock();
    return nullptr;
  }
  char* psz = pitem->pszText;
  // The item is zeroed so that Remove finds it by the equally zero itemZero, and so that the text
  // pointer now has the caller as its one owner.
  std::memset(pitem, 0, sizeof(*pitem));
  const Item itemZero{};
  a_poslnk->Remove(&itemZero, false, false);
  a_poslnk->Unlock();
  return psz;
}

}  // namespace

bool BuildEventsRecord(const char* a_szEvent, const char* a_szButtons, const char* a_szUserName,
                       uint64_t a_u64Timestamp, char* a_szRecord, size_t a_sizeRecord, std::string* a_pstrSection) {
  // Cleared before any return, so that a failure never leaves an earlier event's section to launch
  // from.
  a_pstrSection->clear();
  if (a_szEvent == nullptr || a_szRecord == nullptr || a_sizeRecord == 0) return false;
  std::vector<JsonMember> vecmembers;
  if (!SplitJsonObject(a_szEvent, std::strlen(a_szEvent), &vecmembers)) return false;
  // What is inside the record's braces: the scanner's members as they came,
  // then the service's put in front of them.
  std::string strInside;
  for (const JsonMember& member : vecmembers) {
    if (IsServiceMember(member.strName)) continue;
    if (!strInside.empty()) strInside += ',';
    strInside += member.strText;
  }
  // The 2 counts the braces, and ">=" keeps a byte for the terminator: with a_sizeRecord 100, at
  // most 97 characters may stand inside.
  if (strInside.size() + 2 > kEventsRecordMax || strInside.size() + 2 >= a_sizeRecord) return false;
  // A member that would take the record over its limit is left out.
  const auto PutInFront = [&](const std::string& a_strMember) {
    const size_t sizeNew = a_strMember.size() + (strInside.empty() ? 0 : 1) + strInside.size() + 2;
    if (sizeNew > kEventsRecordMax || sizeNew >= a_sizeRecord) return;
    strInside = strInside.empty() ? a_strMember : a_strMember + "," + strInside;
  };
  const uint32_t u32Button = a_szButtons != nullptr ? ButtonNumber(a_szEvent) : 0;
  if (u32Button != 0) *a_pstrSection = ButtonSection(a_szButtons, u32Button);
  if (!a_pstrSection->empty()) {
    const std::string strProgram = SectionPath(*a_pstrSection, "<program>", "</program>");
    const std::string strOwner = SectionPath(*a_pstrSection, "<owner>", "</owner>");
    // Each call goes in front of the last, so the order is built backwards: the record reads
    // timestamp, username, owner, program, then the scanner's members.
    if (!strProgram.empty()) PutInFront("\"program\":\"" + JsonEscaped(strProgram.c_str()) + "\"");
    if (!strOwner.empty()) PutInFront("\"owner\":\"" + JsonEscaped(strOwner.c_str()) + "\"");
  }
  PutInFront("\"timestamp\":\"" + std::to_string(a_u64Timestamp) + "\",\"username\":\"" + JsonEscaped(a_szUserName) +
             "\"");
  const std::string strRecord = "{" + strInside + "}";
  std::memcpy(a_szRecord, strRecord.c_str(), strRecord.size() + 1);
  return true;
}

bool MayLaunch() {
  // Read once per process, so a later change of the variable has no effect. Otherwise only an
  // application whose configured name contains "vmscannerservice" may start programs; other
  // applications still write the events record.
  static const int32_t s_i32TestTool = GetEnvLong("QXR_TAVTSTASVMSCANNERSERVICE", 0);
  if (s_i32TestTool != 0) return true;
  if (g_poscfg == nullptr) return false;
  char szApplication[256];
  SStrPrintf(szApplication, sizeof(szApplication), "%s", g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_APPLICATION));
  return StrIstr(szApplication, "vmscannerservice") != nullptr;
}

// The answer tells whether the body loaded as JSON, not whether it held a number. "skip" leaves
// the stored number alone; a missing or unreadable one stores 0 and is logged. The word
// "Registered" anywhere in the body selects the nested key.
bool ApplyEventSeqNum(COsUsbHttpImpl* a_pimpl, const char* a_szBody) {
  COsJson* posjson = OsMemNew(COsJson);
  if (posjson == nullptr) return false;
  bool bLoaded = posjson->Load(a_szBody, nullptr, false);
  if (!bLoaded) {
    OSLOG(OS_LOG_ERROR, "Load failed...<%s>", a_szBody ? a_szBody : "");
  } else {
    char szValue[kSeqNumMax + 1] = "";
    const char* szKey = std::strstr(a_szBody, "Registered") != nullptr ? "Registered.EventSeqNum" : "EventSeqNum";
    if (!posjson->Get(szKey, szValue, sizeof(szValue), nullptr, true, nullptr)) szValue[0] = '\0';
    if (std::strcmp(szValue, "skip") != 0) {
      a_pimpl->m_ulEventSeqNum = static_cast<uint32_t>(std::strtoul(szValue, nullptr, 10));
      if (a_pimpl->m_ulEventSeqNum == 0) {
        OSLOG(OS_LOG_ERROR, "bad EventSeqNum...<%s> (but we'll keep going)", a_szBody);
      }
    }
  }
  OsMemDelete(posjson);
  return bLoaded;
}

bool QueueEvent(COsUsbHttpImpl* a_pimpl, uint32_t a_u32Status, const char* a_szText) {
  bool bAdded = false;
  if (a_pimpl->m_poslnkUnsolicited != nullptr) {
    Item item{};
    item.u32Status = a_u32Status;
    // The queue gets its own copy, which TakeEvent later passes to the Event thread to free. If
    // Add refuses it, it is freed here.
    item.pszText = OsStrDup(a_szText ? a_szText : "", __FILE__, __LINE__, 0, 0);
    bAdded = item.pszText != nullptr && a_pimpl->m_poslnkUnsolicited->Add(&item);
    if (!bAdded) {
      OSLOG(OS_LOG_ERROR, "Add...<%s>", a_szText ? a_szText : "");
      if (item.pszText != nullptr) OsMemFree(item.pszText, __FILE__, __LINE__, OS_LOG_MEM, true);
    }
  }
  // Signalled after the add, so the woken thread finds the text. A wake with nothing queued does
  // no harm, as the loop in Event just waits again.
  if (a_pimpl->m_posthreadEvent != nullptr) a_pimpl->m_posthreadEvent->SignalEvent(true);
  return bAdded;
}

bool LongPollUrl(const COsUsbHttpImpl* a_pimpl, int32_t a_i32TimeoutMs, char* a_szUrl, size_t a_sizeUrl) {
  // Asks the other side to hold the request five seconds less than the caller's timeout, so its
  // answer can come first: 30000 ms gives 25, and anything below 6000 gives 0.
  const uint32_t u32Hold = a_i32TimeoutMs > 5000 ? static_cast<uint32_t>((a_i32TimeoutMs - 5000) / 1000) : 0;
  const int i = SStrPrintf(a_szUrl, a_sizeUrl, "%s/api/scanner/event?PCID=%s&EventSeqNum=%u&Timeout=%u&LP",
                           a_pimpl->m_szBaseUrl, a_pimpl->m_szPcid, a_pimpl->m_ulEventSeqNum, u32Hold);
  return i > 0 && static_cast<size_t>(i) < a_sizeUrl;
}

}  // namespace cosusbhttp

// Sleeps until QueueEvent or a stop request wakes it, then empties the queue, with at most one
// record and one launch per event. The run request is tested again after each wait, since a stop
// may be what woke it.
EOSSTS COsUsbHttp::Event(COsThread* a_posthread) {
  COsUsbHttpImpl* p = m_posusbhttpimpl;
  if (p == nullptr) return OS_STS_FAIL;
  p->m_lEventStatus = 0;
  while (a_posthread->GetRunRequest() == 1) {
    a_posthread->WaitEvent(-1, __FILE__, __LINE__);
    if (a_posthread->GetRunRequest() != 1) break;
    // One wake may stand for several events: every queued one is handled.
    char* pszText = nullptr;
    while (p->m_poslnkUnsolicited != nullptr && (pszText = cosusbhttp::TakeEvent(p->m_poslnkUnsolicited)) != nullptr) {
      // The record names the program to start: only a buttons file that no
      // one else could have written may give it, and the program runs as
      // that file's owner.
      std::string strButtons;
      cosfiletrust::Owner owner;
      // Read afresh for each event, so an edited file counts from the next press. If the read is
      // refused, the pointer is NULL, the section stays empty and nothing starts, but the record
      // is still written.
      const char* pszButtons = cosusbhttp::ReadButtonsFile(p->m_szButtonsFile, cosusbhttp::kButtonsLockMs, &strButtons,
                                                           &owner) == OS_STS_SUCCESS
                                   ? strButtons.c_str()
                                   : nullptr;
      char szRecord[cosusbhttp::kEventsRecordMax + 1];
      std::string strSection;
      const bool bRecord =
          cosusbhttp::BuildEventsRecord(pszText, pszButtons, p->m_szUserName, static_cast<uint64_t>(OsTimeNow()),
                                        szRecord, sizeof(szRecord), &strSection);
      if (bRecord) {
        // Written before the launch, so the started program can find its own event in the file.
        OsFileReplaceFile(p->m_szEventsFile, szRecord, false, 0, kFileModeRecord);
        if (!strSection.empty() && cosusbhttp::MayLaunch()) {
          const int32_t i32Flags = COsCfg::InfoGetLong(OS_CFGINFO_OS_ENUM, 0, false) > cosusbhttp::kOsEnumVista
                                       ? cosusbhttp::kSpawnFlagsVista
                                       : cosusbhttp::kSpawnFlagsOlder;
          if (!cosusbhttp::SpawnAsOwner(strSection.c_str(), i32Flags, owner)) {
            OSLOG(OS_LOG_ERROR, "COsMonitorCache::Spawn failed...<%s>", strSection.c_str());
          }
        }
        OSTRACE(OS_LOG_TRACE, "event>>> COsMonitorCache::ButtonEvent: <%s> <%s>", p->m_szEventsFile, szRecord);
      } else {
        OSLOG(OS_LOG_ERROR, "event>>> event dropped, not one JSON object within the record's limit...<%s>", pszText);
      }
      OsMemFree(pszText, __FILE__, __LINE__, OS_LOG_MEM, true);
    }
  }
  return OS_STS_SUCCESS;
}
