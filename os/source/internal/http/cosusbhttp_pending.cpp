// Operations of the event channel that later parts build (the buttons file,
// the monitor cycles, the Event thread, the settings, the buttons post and
// the status record). Until then each answers its failure with a trace
// line; each block goes when its part is built.
#include "internal/http/cosusbhttp_impl.h"
#include "os_coslog.h"
#include "os_cosusbhttp.h"

namespace {

// Only writes the trace line. The result is chosen by each caller, and it differs: the buttons
// handlers report success, the settings and the post report failure.
void NotYet(const char* a_szOperation) { OSTRACE(OS_LOG_TRACE, "event>>> %s is not available yet...", a_szOperation); }

}  // namespace

// --- buttons file handlers
EOSSTS COsUsbHttp::EnterOcpbuttons(OsXmlCallback*) {
  // Success is returned although nothing was stored, so a caller cannot tell from the status that
  // the element was passed over. The argument has no name because it is not read; the handlers
  // below work the same way.
  NotYet("EnterOcpbuttons");
  return OS_STS_SUCCESS;
}
EOSSTS COsUsbHttp::ExitOcpbuttons(OsXmlCallback*) {
  NotYet("ExitOcpbuttons");
  return OS_STS_SUCCESS;
}
EOSSTS COsUsbHttp::ExitOcpbuttonsDisplayimage(OsXmlCallback*) {
  NotYet("ExitOcpbuttonsDisplayimage");
  return OS_STS_SUCCESS;
}
EOSSTS COsUsbHttp::ExitOcpbuttonsDisplaystring(OsXmlCallback*) {
  NotYet("ExitOcpbuttonsDisplaystring");
  return OS_STS_SUCCESS;
}
EOSSTS COsUsbHttp::ExitOcpbuttonsSecuritypin(OsXmlCallback*) {
  NotYet("ExitOcpbuttonsSecuritypin");
  return OS_STS_SUCCESS;
}
// The enter and exit handlers share no state yet: nothing is prepared here that the exit handlers
// of the button's own elements could fill.
EOSSTS COsUsbHttp::EnterOcpbuttonsButton(OsXmlCallback*) {
  NotYet("EnterOcpbuttonsButton");
  return OS_STS_SUCCESS;
}
EOSSTS COsUsbHttp::ExitOcpbuttonsButton(OsXmlCallback*) {
  NotYet("ExitOcpbuttonsButton");
  return OS_STS_SUCCESS;
}
EOSSTS COsUsbHttp::ExitOcpbuttonsButtonButtonnumber(OsXmlCallback*) {
  NotYet("ExitOcpbuttonsButtonButtonnumber");
  return OS_STS_SUCCESS;
}
EOSSTS COsUsbHttp::ExitOcpbuttonsButtonText(OsXmlCallback*) {
  NotYet("ExitOcpbuttonsButtonText");
  return OS_STS_SUCCESS;
}
EOSSTS COsUsbHttp::ExitOcpbuttonsButtonPapersource(OsXmlCallback*) {
  NotYet("ExitOcpbuttonsButtonPapersource");
  return OS_STS_SUCCESS;
}
EOSSTS COsUsbHttp::ExitOcpbuttonsButtonFilename(OsXmlCallback*) {
  NotYet("ExitOcpbuttonsButtonFilename");
  return OS_STS_SUCCESS;
}
EOSSTS COsUsbHttp::ExitOcpbuttonsButtonOcpgraphiclocation(OsXmlCallback*) {
  NotYet("ExitOcpbuttonsButtonOcpgraphiclocation");
  return OS_STS_SUCCESS;
}
EOSSTS COsUsbHttp::ExitOcpbuttonsButtonProgram(OsXmlCallback*) {
  NotYet("ExitOcpbuttonsButtonProgram");
  return OS_STS_SUCCESS;
}

// --- buttons file callbacks (found by name by the dispatcher)
EOSSTS COsUsbHttp::COsUsbHttp_EnterOcpbuttons(OsXmlCallback*) {
  // These callbacks do not forward to the handlers above: each traces its own name and returns.
  // Building a handler alone therefore does not make its callback reach it.
  NotYet("COsUsbHttp_EnterOcpbuttons");
  return OS_STS_SUCCESS;
}
EOSSTS COsUsbHttp::COsUsbHttp_ExitOcpbuttons(OsXmlCallback*) {
  NotYet("COsUsbHttp_ExitOcpbuttons");
  return OS_STS_SUCCESS;
}
EOSSTS COsUsbHttp::COsUsbHttp_ExitOcpbuttonsDisplayimage(OsXmlCallback*) {
  NotYet("COsUsbHttp_ExitOcpbuttonsDisplayimage");
  return OS_STS_SUCCESS;
}
EOSSTS COsUsbHttp::COsUsbHttp_ExitOcpbuttonsDisplaystring(OsXmlCallback*) {
  NotYet("COsUsbHttp_ExitOcpbuttonsDisplaystring");
  return OS_STS_SUCCESS;
}
EOSSTS COsUsbHttp::COsUsbHttp_ExitOcpbuttonsSecuritypin(OsXmlCallback*) {
  NotYet("COsUsbHttp_ExitOcpbuttonsSecuritypin");
  return OS_STS_SUCCESS;
}
// The names in this group must stay exactly as they are, since the lookup goes by name and a
// renamed method would no longer be found.
EOSSTS COsUsbHttp::COsUsbHttp_EnterOcpbuttonsButton(OsXmlCallback*) {
  NotYet("COsUsbHttp_EnterOcpbuttonsButton");
  return OS_STS_SUCCESS;
}
EOSSTS COsUsbHttp::COsUsbHttp_ExitOcpbuttonsButton(OsXmlCallback*) {
  NotYet("COsUsbHttp_ExitOcpbuttonsButton");
  return OS_STS_SUCCESS;
}
EOSSTS COsUsbHttp::COsUsbHttp_ExitOcpbuttonsButtonButtonnumber(OsXmlCallback*) {
  NotYet("COsUsbHttp_ExitOcpbuttonsButtonButtonnumber");
  return OS_STS_SUCCESS;
}
EOSSTS COsUsbHttp::COsUsbHttp_ExitOcpbuttonsButtonText(OsXmlCallback*) {
  NotYet("COsUsbHttp_ExitOcpbuttonsButtonText");
  return OS_STS_SUCCESS;
}
EOSSTS COsUsbHttp::COsUsbHttp_ExitOcpbuttonsButtonPapersource(OsXmlCallback*) {
  NotYet("COsUsbHttp_ExitOcpbuttonsButtonPapersource");
  return OS_STS_SUCCESS;
}
EOSSTS COsUsbHttp::COsUsbHttp_ExitOcpbuttonsButtonFilename(OsXmlCallback*) {
  NotYet("COsUsbHttp_ExitOcpbuttonsButtonFilename");
  return OS_STS_SUCCESS;
}
EOSSTS COsUsbHttp::COsUsbHttp_ExitOcpbuttonsButtonOcpgraphiclocation(OsXmlCallback*) {
  NotYet("COsUsbHttp_ExitOcpbuttonsButtonOcpgraphiclocation");
  return OS_STS_SUCCESS;
}
EOSSTS COsUsbHttp::COsUsbHttp_ExitOcpbuttonsButtonProgram(OsXmlCallback*) {
  NotYet("COsUsbHttp_ExitOcpbuttonsButtonProgram");
  return OS_STS_SUCCESS;
}

// --- button images
bool OsUsbUserImageToPng(char* a_szPath, size_t a_sizePath, int32_t, int32_t, const char*) {
  NotYet("OsUsbUserImageToPng");
  // The path is emptied so that a caller who ignores the result finds no stale text. The size is
  // tested as well, because with a size of 0 there is no byte to write.
  if (a_szPath && a_sizePath) a_szPath[0] = '\0';
  return false;
}

// --- settings and filter file
EOSSTS COsUsbHttp::GetApiConfigSettings(uint8_t) {
  NotYet("GetApiConfigSettings");
  // A failure keeps MonitorUsb in its loop of 10 s pauses and new requests, so its reader does not
  // start; MonitorNet ignores the result and goes on.
  return OS_STS_FAIL;
}

// --- buttons post
EOSSTS COsUsbHttp::PostApiScannerEvent(uint8_t, uint8_t) {
  NotYet("PostApiScannerEvent");
  // Any result but success makes MonitorNet set m_bButtonsChanged again and pause, so with this
  // answer it does not get as far as its long poll.
  return OS_STS_FAIL;
}

// --- scanner status
bool COsWebApi::Load(const char*, OsWebApiStatus*, bool) {
  NotYet("COsWebApi::Load");
  // The status record is not touched, so after false it holds whatever the caller put there.
  return false;
}
OsUsbFind* COsWebApi::BuildOsUsbFindArray(const OsWebApiStatus*, COsDeviceList*, const char*) {
  NotYet("COsWebApi::BuildOsUsbFindArray");
  // No array is allocated: null leaves the caller with nothing to read or free.
  return nullptr;
}
char* COsWebApi::CreateDeviceList(const OsWebApiStatus*, OsUsbFind*, COsDeviceList*) {
  NotYet("COsWebApi::CreateDeviceList");
  // Null stands for no list text here, which differs from an empty list.
  return nullptr;
}
