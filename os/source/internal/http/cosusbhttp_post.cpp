// The operator-panel buttons post: registers this computer with the scanner
// and tells it what its panel shows here, and reports a pairing's outcome.

#include <cstring>
#include <string>

#include "internal/core/cosstring_case.h"
#include "internal/http/cosusbhttp_buttons.h"
#include "internal/http/cosusbhttp_impl.h"
#include "internal/http/cosusbhttp_json.h"
#include "os_coscfginfo.h"
#include "os_cosencode.h"
#include "os_cosfileio.h"
#include "os_cosfileops.h"
#include "os_coslnk.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosstring.h"
#include "os_costhread.h"
#include "os_costime.h"
#include "os_cosusbhttp.h"
#include "os_cosusbvms.h"
#include "os_cosxml.h"
#include "os_cosxmltext.h"

namespace {

// Stands for "no image" in m_pszDisplayImage; Body compares the whole text and sends an empty
// value in its place.
constexpr char kszNoDisplayImage[] = "@@@DISPLAYIMAGE@@@";
// Made here and not received from the scanner; AnnounceMonitoring puts it into the same queue type
// as a text with a status.
constexpr char kszMonitoring[] = "{\"EventSeqNum\":\"skip\",\"Event\":\"monitoring\"}";
constexpr char kszMasked[] = "****";

// OS_STS_FILE_NOTFOUND reads as "success" because a pairing without buttons ends with that status
// after the scanner has accepted it. A status not listed reads as "fail".
const char* PiStatusWord(EOSSTS a_eossts) {
  switch (a_eossts) {
    case OS_STS_SUCCESS:
    case OS_STS_FILE_NOTFOUND: return "success";
    case OS_STS_BUSY: return "busy";
    case OS_STS_NOTOWNER: return "notowner";
    default: return "fail";
  }
}

// True when one of the text's programs names a file that exists.
bool HasProgram(const char* a_szButtons) {
  // The search goes on one character past the last tag, so a program that is empty or names no
  // file does not hide a later one that exists.
  for (const char* sz = strstr(a_szButtons, "<program>"); sz != nullptr; sz = strstr(sz + 1, "<program>")) {
    char szProgram[1024] = {};
    if (OsXmlGetTagData(sz, "<program>", "</program>", szProgram, sizeof(szProgram), 1, 0) && szProgram[0] &&
        OsFileExists(szProgram))
      return true;
  }
  return false;
}

// The body; the PIN's place holds a_szPin, so that the same text with
// "****" can be logged.
std::string Body(const COsUsbHttpImpl* p, bool a_bLong, const char* a_szPairingId, const char* a_szPin) {
  // All keys but PairingId are always present; the short form leaves the display string, PIN and
  // image empty and omits the buttons.
  std::string str = "{\"EventType\":\"SetOcpButtons\",";
  if (a_szPairingId[0]) str += "\"PairingId\":\"" + cosusbhttp::JsonEscaped(a_szPairingId) + "\",";
  str += "\"PCID\":\"" + cosusbhttp::JsonEscaped(p->m_szPcid) + "\",";
  // Sent as a JSON string, not a number. ReadPairingId resets the value on each post, so a post
  // normally carries "0".
  str += "\"EventSeqNum\":\"" + std::to_string(p->m_ulEventSeqNum) + "\",";
  // Percent-encoded: only letters, digits and "%XX" reach the string.
  char szDisplay[256] = {};
  size_t size = 0;
  // A display string that cannot be encoded into the buffer is sent empty; the post itself goes
  // on.
  if (a_bLong &&
      OsMemUrlEncode(szDisplay, sizeof(szDisplay), &size, reinterpret_cast<const uint8_t*>(p->m_szDisplayString),
                     strlen(p->m_szDisplayString)) != OS_STS_SUCCESS)
    szDisplay[0] = '\0';
  str += std::string("\"DisplayString\":\"") + szDisplay + "\",";
  str += "\"SecurityPin\":\"" + (a_bLong ? cosusbhttp::JsonEscaped(a_szPin) : std::string()) + "\",";
  const char* szButtons = p->m_pszEventButtons ? p->m_pszEventButtons : "";
  // A 16-bit checksum of the buttons text, so the id changes with the buttons; an empty text gives
  // 0.
  const uint16_t u16Job = szButtons[0] ? OsMemChecksum(szButtons, int64_t(strlen(szButtons))) : 0;
  str += "\"JobInfoId\":\"" + std::to_string(unsigned(u16Job)) + "\",";
  const char* szImage = p->m_pszDisplayImage ? p->m_pszDisplayImage : "";
  if (!a_bLong || strcmp(szImage, kszNoDisplayImage) == 0) szImage = "";
  str += std::string("\"DisplayImage\":\"") + cosusbhttp::JsonEscaped(szImage) + "\"";
  // The text goes in as it is, so it must already be complete JSON members. It must not be empty
  // either, or a comma would stand right before the closing brace; PostButtons asks for the long
  // form only when there is text.
  if (a_bLong) str += std::string(",") + szButtons;
  str += "}";
  return str;
}

// The buttons text as a log may show it: the PIN reads "****".
std::string MaskedButtons(const char* a_szButtons) {
  std::string str = a_szButtons ? a_szButtons : "";
  // Each PIN element is masked, not just the first: "<securitypin>1234</securitypin>" becomes
  // "<securitypin>****</securitypin>". The search resumes behind the tag's first character, so the
  // same tag is not found again.
  for (size_t size = str.find("<securitypin>"); size != std::string::npos; size = str.find("<securitypin>", size + 1)) {
    const size_t sizeValue = size + strlen("<securitypin>");
    const size_t sizeEnd = str.find("</securitypin>", sizeValue);
    // Without a closing tag everything up to the end is replaced, so a text cut off within the PIN
    // does not show it.
    str.replace(sizeValue, sizeEnd == std::string::npos ? std::string::npos : sizeEnd - sizeValue, kszMasked);
  }
  return str;
}

void Free(char** a_psz) {
  if (*a_psz) OsMemFree(*a_psz, __FILE__, __LINE__, OS_LOG_MEM, true);
  *a_psz = nullptr;
}

// What one PostApiScannerEvent reads, sends and gives back at its end.
struct Post {
  // This pointer and the next are borrowed; the two buffers further down belong to the post and
  // are freed at the end of PostApiScannerEvent.
  COsUsbHttp* posusbhttp;
  COsUsbHttpImpl* p;
  char szPairingId[128] = {};
  bool bPairingIdFound = false;
  // The result of the whole post, which later steps may change; eosstsExchange keeps what
  // WriteRead returned and is used for the trace of the pairing.
  EOSSTS eossts = OS_STS_SUCCESS;
  EOSSTS eosstsExchange = OS_STS_SUCCESS;
  bool bPiStatus = false;  // a post was sent, or the multi-computer case met
  // Set when the empty set was put in place of missing buttons; a successful post then ends as
  // OS_STS_FILE_NOTFOUND.
  bool bNoButtons = false;
  char* pszButtons = nullptr;
  char* pszReply = nullptr;
  std::string strBody;
};

// The pairing id the set-up wizard left, and its wait while a pairing is in
// progress. False when the channel stops meanwhile.
bool ReadPairingId(Post* a_ppost) {
  // Loops until there is no filter-set file, or the wizard runs and its pairing id could be read.
  // An id counts only while the wizard runs: without it, files left from an earlier set-up are
  // deleted.
  COsUsbHttpImpl* p = a_ppost->p;
  char* szPairingId = a_ppost->szPairingId;
  const size_t sizePairingId = sizeof(a_ppost->szPairingId);
  for (;;) {
    // Cleared on each round, so that an id read earlier does not survive when the file has gone
    // meanwhile.
    memset(szPairingId, 0, sizePairingId);
    a_ppost->bPairingIdFound = false;
    const bool bWizard = OsUsbIsSetupWizardRunning(OS_USB_SETUPWIZARD, nullptr);
    if (OsFileExists(p->m_szPiFile)) {
      if (!bWizard) {
        OSTRACE(OS_LOG_TRACE, "event>>> COsUsbHttp::PostApiScannerEvent: pi delete...<%s> (setupwizard not running)",
                p->m_szPiFile);
        OsFileDelete(p->m_szPiFile, OS_FILEINFO_FILE, false, false, false);
      }
      uint32_t u32Read = 0;
      // One byte is kept back from the cleared buffer, so at most 127 bytes are read and the text
      // stays terminated.
      const EOSSTS eosstsRead = OsFileReadNoFollow(p->m_szPiFile, szPairingId, true, sizePairingId - 1, &u32Read, 1000);
      OSTRACE(OS_LOG_TRACE,
              "event>>> COsUsbHttp::PostApiScannerEvent: pairingid read...%d <%s> <%s> (0 means found, if pairingid "
              "is empty, it's usb)",
              int(eosstsRead), p->m_szPiFile, szPairingId);
      // The file's existence is the sign, not its content: an empty file that was read
      // successfully still counts as a pairing.
      a_ppost->bPairingIdFound = bWizard && eosstsRead == OS_STS_SUCCESS;
      if (!a_ppost->bPairingIdFound) memset(szPairingId, 0, sizePairingId);
    }
    p->m_ulEventSeqNum = 0;
    if (!OsFileExists(p->m_szPiFilterSetFile) || (bWizard && a_ppost->bPairingIdFound)) return true;
    // Asked before the wait, since the wizard could otherwise hold a stopping channel in this
    // loop.
    if (p->m_bStopping) {
      OSTRACE(OS_LOG_TRACE, "event>>> COsUsbHttp::PostApiScannerEvent: abort, we're shutting down");
      return false;
    }
    if (!bWizard) {
      OSTRACE(OS_LOG_TRACE,
              "event>>> COsUsbHttp::PostApiScannerEvent: .pifilterset delete...<%s> (setupwizard not running)",
              p->m_szPiFilterSetFile);
      // No return here: the next round finds the file gone and leaves through the check above.
      OsFileDelete(p->m_szPiFilterSetFile, OS_FILEINFO_FILE, false, false, false);
    } else {
      // The wizard has set its filter but the id cannot be read yet, so it gets 100 ms before the
      // next look.
      OsSleep(100);
    }
  }
}

// The buttons text, believed only from a file nobody else could write; a
// pairing without buttons posts an empty set. False when there is nothing
// to post.
bool ReadButtons(Post* a_ppost) {
  // Buttons without an existing program count as no buttons. What follows depends on the pairing:
  // without one there is nothing to post, with one an empty set is posted unless the scanner's
  // mode is MULTI.
  COsUsbHttpImpl* p = a_ppost->p;
  std::string strButtons;
  EOSSTS eosstsRead = cosusbhttp::ReadButtonsFile(p->m_szButtonsFile, 5000, &strButtons, nullptr);
  if (eosstsRead == OS_STS_SUCCESS) {
    a_ppost->pszButtons = OsStrDup(strButtons.c_str(), __FILE__, __LINE__, 0, 0);
    if (a_ppost->pszButtons == nullptr) eosstsRead = OS_STS_FAIL;
  }
  if (a_ppost->pszButtons != nullptr && !HasProgram(a_ppost->pszButtons)) {
    // The file is removed too, so that the next post does not read the same unusable set again.
    OsFileDelete(p->m_szButtonsFile, OS_FILEINFO_FILE, false, false, false);
    Free(&a_ppost->pszButtons);
  }
  if (a_ppost->pszButtons != nullptr) return true;

  if (!a_ppost->bPairingIdFound) {
    OSTRACE(OS_LOG_TRACE, "event>>> COsUsbHttp::PostApiScannerEvent: button file has gone AWOL...%d <%s>",
            int(eosstsRead), p->m_szButtonsFile);
    a_ppost->eossts = OS_STS_FILE_NOTFOUND;
    return false;
  }
  if (cosstring::CompareNoCase(p->m_oswebapistatus.szUserMode, "MULTI") == 0) {
    OSTRACE(OS_LOG_TRACE,
            "event>>> COsUsbHttp::PostApiScannerEvent: we have a pairing id, but we're multi-pc with no buttons, "
            "so just say we're okay, there is no 'registering' in this case...");
    // Lets WritePairingStatus report although no request is sent; together with
    // OS_STS_FILE_NOTFOUND the wizard reads "success".
    a_ppost->bPiStatus = true;
    a_ppost->eossts = OS_STS_FILE_NOTFOUND;
    return false;
  }
  a_ppost->pszButtons = OsStrDup("<ocpbuttons></ocpbuttons>", __FILE__, __LINE__, 256, 0);
  if (a_ppost->pszButtons == nullptr) {
    OSLOG(OS_LOG_ERROR, "event>>> COsUsbHttp::PostApiScannerEvent: OsMemAlloc failed...");
    a_ppost->eossts = OS_STS_FILE_NOTFOUND;
    return false;
  }
  a_ppost->bNoButtons = true;
  p->m_usButtonsChecksum = 0;
  return true;
}

// Dispatches buttons that changed since the last post (or any, when forced
// or pairing); false when there is no work or the text is not a buttons
// text.
bool DispatchChangedButtons(Post* a_ppost, uint8_t a_bForce) {
  COsUsbHttpImpl* p = a_ppost->p;
  const char* pszButtons = a_ppost->pszButtons;
  const uint16_t u16Checksum = OsMemChecksum(pszButtons, int64_t(strlen(pszButtons)));
  // Equal checksums end the post with eossts still OS_STS_SUCCESS, so unchanged buttons count as a
  // success for the caller. MonitorNet passes a_bForce as 1 and therefore posts every time.
  if (!a_ppost->bPairingIdFound && !a_bForce && u16Checksum == p->m_usButtonsChecksum) {
    OSTRACE(OS_LOG_TRACE,
            "event>>> COsUsbHttp::PostApiScannerEvent: COsMonitorCache::UpdateOcp(): checksums match, we don't have "
            "any work to do...");
    return false;
  }
  p->m_usButtonsChecksum = u16Checksum;
  // Even the empty set made for a pairing has this tag, so it passes. The checksum is already
  // stored at this point, so the same bad text ends at the comparison above on a later call that
  // is not forced.
  if (strstr(pszButtons, "<ocpbuttons>") == nullptr) {
    OSTRACE(OS_LOG_TRACE, "event>>> COsUsbHttp::PostApiScannerEvent: button file doesn't have good data <%s> <%s>",
            p->m_szButtonsFile, MaskedButtons(pszButtons).c_str());
    a_ppost->eossts = OS_STS_FILE_NOTFOUND;
    return false;
  }
  // The dispatch comes before Body is built, because the body is made from members of p such as
  // the buttons, PIN and display string. Without a dispatcher the post still goes out with what
  // they hold.
  if (p->m_posxml != nullptr)
    p->m_posxml->DispatchLoadAndDispatch(a_ppost->pszButtons, 0);
  else
    OSLOG(OS_LOG_ERROR, "event>>> COsUsbHttp::PostApiScannerEvent: no buttons dispatcher...");
  return true;
}

// Whether the scanner's answer registered this computer: a non-empty reply
// that is no error page.
bool ReplyRegistered(Post* a_ppost, const std::string& a_strLogBody) {
  COsUsbHttpImpl* p = a_ppost->p;
  // A refusal by ownership is an expected answer and is not logged as an error; other failures
  // are.
  if (a_ppost->eossts != OS_STS_SUCCESS) {
    if (a_ppost->eossts != OS_STS_NOTOWNER)
      OSLOG(OS_LOG_ERROR,
            "event>>> COsUsbHttp::PostApiScannerEvent: WriteRead failed...POST %s/api/scanner/event <%d> <%s>",
            p->m_szBaseUrl, int(a_ppost->eossts), a_strLogBody.c_str());
    return false;
  }
  if (a_ppost->pszReply == nullptr || a_ppost->pszReply[0] == '\0') {
    OSLOG(OS_LOG_ERROR,
          "event>>> COsUsbHttp::PostApiScannerEvent: WriteRead failed to get data...POST %s/api/scanner/event <%s>",
          p->m_szBaseUrl, a_strLogBody.c_str());
    a_ppost->eossts = OS_STS_FAIL;
    return false;
  }
  // An error page can arrive with a successful exchange, so the text itself is searched for the
  // tag.
  if (strstr(a_ppost->pszReply, "<html>") != nullptr) {
    OSTRACE(OS_LOG_TRACE,
            "event>>> COsUsbHttp::PostApiScannerEvent: WriteRead payload reports an error...POST %s/api/scanner/event "
            "<%s> <%s>",
            p->m_szBaseUrl, a_ppost->pszReply, a_strLogBody.c_str());
    a_ppost->eossts = OS_STS_FAIL;
    return false;
  }
  return true;
}

// The first registration tells the Event thread that the scanner is being
// monitored.
void AnnounceMonitoring(COsUsbHttpImpl* p, uint32_t a_u32Status) {
  if (p->m_bMonitoringSent) return;
  // Set before the item is queued, so the notice is tried once: a failed Add does not bring a
  // second attempt with the next post.
  p->m_bMonitoringSent = 1;
  cosusbhttp::Item item{};
  item.u32Status = a_u32Status;
  item.pszText = OsStrDup(kszMonitoring, __FILE__, __LINE__, 0, 0);
  // Only when the item could not be added is its text freed here; after a successful Add it is
  // left to the queue.
  if (item.pszText == nullptr || p->m_poslnkUnsolicited == nullptr || !p->m_poslnkUnsolicited->Add(&item)) {
    OSLOG(OS_LOG_ERROR, "event>>> COsUsbHttp::PostApiScannerEvent: Add unsolicited...<%s>", kszMonitoring);
    Free(&item.pszText);
  }
  // Signalled after the item is in the queue, so the woken thread can find it.
  if (p->m_posthreadEvent) p->m_posthreadEvent->SignalEvent(true);
}

// Posts the buttons, which registers this computer with the scanner.
void PostButtons(Post* a_ppost, uint8_t a_bFullForm) {
  COsUsbHttpImpl* p = a_ppost->p;
  // The long form needs both the caller's wish and a buttons text that is not empty, as Body
  // depends on it for valid JSON.
  const bool bLong = a_bFullForm && p->m_pszEventButtons != nullptr && p->m_pszEventButtons[0] != '\0';
  a_ppost->strBody = Body(p, bLong, a_ppost->szPairingId, p->m_szSecurityPin);
  // What the log may show: the PIN never goes there.
  const std::string strLogBody = Body(p, bLong, a_ppost->szPairingId, p->m_szSecurityPin[0] ? kszMasked : "");

  if (p->m_bStopping) {
    OSTRACE(OS_LOG_TRACE, "event>>> COsUsbHttp::PostApiScannerEvent: exit monitor network...");
    a_ppost->eossts = OS_STS_CANCEL;
    return;
  }
  int32_t i32Reply = 0;
  uint32_t u32Status = 0;
  a_ppost->eosstsExchange = a_ppost->posusbhttp->WriteRead("POST", "api/scanner/event", a_ppost->strBody.c_str(),
                                                           int32_t(a_ppost->strBody.size()), &a_ppost->pszReply,
                                                           &i32Reply, 10000, 0, &u32Status, 0);
  // Set as soon as the request has been made, whatever came of it, so that a failed pairing is
  // reported to the wizard as well.
  a_ppost->bPiStatus = true;
  // A 403 wins over the result of the exchange, so the caller sees a scanner held by someone else
  // and not a plain success or failure.
  a_ppost->eossts = u32Status == 403 ? OS_STS_NOTOWNER : a_ppost->eosstsExchange;
  // An error answer did not register this computer, whatever its body.
  if (a_ppost->eossts == OS_STS_SUCCESS && u32Status >= 400) a_ppost->eossts = OS_STS_FAIL;
  // A stop during the request overrides its outcome: the reply is not judged and no monitoring
  // notice is queued.
  if (p->m_bStopping) {
    OSTRACE(OS_LOG_TRACE, "event>>> COsUsbHttp::PostApiScannerEvent: exit monitor network...");
    a_ppost->eossts = OS_STS_CANCEL;
    return;
  }
  if (!ReplyRegistered(a_ppost, strLogBody)) return;
  if (a_ppost->bNoButtons) {
    OSTRACE(OS_LOG_TRACE,
            "event>>> COsUsbHttp::PostApiScannerEvent: we don't have any buttons, returning FILE_NOTFOUND...");
    // The registration itself worked, but MonitorNet sees a result other than success, pauses and
    // tries again, while the wizard is told "success".
    a_ppost->eossts = OS_STS_FILE_NOTFOUND;
    return;
  }
  AnnounceMonitoring(p, u32Status);
  a_ppost->eossts = OS_STS_SUCCESS;
}

// The pairing's outcome for the set-up wizard, once.
void WritePairingStatus(const Post& a_post) {
  COsUsbHttpImpl* p = a_post.p;
  // All four conditions are needed: something to report, a pairing id, the wizard's filter-set
  // file, and no status file yet. The last keeps the first outcome in place until the file is
  // removed.
  if (a_post.bPiStatus && a_post.bPairingIdFound && OsFileExists(p->m_szPiFilterSetFile) &&
      !OsFileExists(p->m_szPiStatusFile)) {
    OSTRACE(OS_LOG_TRACE, "event>>> COsUsbHttp::PostApiScannerEvent blPairingIdFound...%d", int(a_post.eosstsExchange));
    const char* szWord = PiStatusWord(a_post.eossts);
    OsFileReplaceFile(p->m_szPiStatusFile, szWord, false, 0, kFileModeRecord);
    OSTRACE(OS_LOG_TRACE, "event>>> COsUsbHttp::PostApiScannerEvent: pistatus write %s: <%s>", p->m_szPiStatusFile,
            szWord);
  }
}

}  // namespace

// Runs the steps in a fixed order: pairing id, buttons, dispatch, post, pairing status. Each
// helper leaves its result in the shared Post, and its eossts is returned at the end.
EOSSTS COsUsbHttp::PostApiScannerEvent(uint8_t a_bFullForm, uint8_t a_bForce) {
  COsUsbHttpImpl* p = m_posusbhttpimpl;
  if (p == nullptr) return OS_STS_FAIL;
  OSTRACE(OS_LOG_TRACE, "event>>> COsUsbHttp::PostApiScannerEvent(%d,%d,%s) enter...", int(a_bFullForm), int(a_bForce),
          p->m_szButtonsFile);
  if (OsCfgIsWiaHost() != 0) return OS_STS_NOTOWNER;

  Post post;
  post.posusbhttp = this;
  post.p = p;
  // Nothing has been allocated yet at this point, so this way out needs no freeing; it also skips
  // the pairing status.
  if (!ReadPairingId(&post)) return OS_STS_FILE_NOTFOUND;
  // Each step runs only if the one before returned true; the reason for stopping is already in
  // post.eossts, which keeps its starting OS_STS_SUCCESS for unchanged buttons.
  if (ReadButtons(&post) && DispatchChangedButtons(&post, a_bForce)) PostButtons(&post, a_bFullForm);
  WritePairingStatus(post);
  // Freed here for every outcome of the steps above; Free accepts a pointer that was never set.
  Free(&post.pszReply);
  Free(&post.pszButtons);
  OSTRACE(OS_LOG_TRACE, "event>>> COsUsbHttp::PostApiScannerEvent: exit...%d", int(post.eossts));
  return post.eossts;
}
