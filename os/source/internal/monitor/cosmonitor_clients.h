// What the device monitor's clients share: handing a <callback> text to the
// client, the age test of a button event, and the program start of a button
// in the scanner service.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "os_cosmonitor.h"
#include "os_cosstring.h"

class COsMonitorImpl;

namespace cosmonitor {

// Logs the text and hands it to the client's callback when there is one.
// The unregister texts are not written as device-to-driver lines.
void DeliverText(COsMonitorImpl* a_p, const char* a_szText, bool a_bDev2Drv);

// A callback text from a format in the caller's buffer; false (logged,
// the buffer emptied) when it would not fit: a cut text is no XML.
bool FormatText(char* a_szOut, size_t a_sizeOut, const char* a_szFormat, ...) OS_PRINTF_FORMAT(3, 4);

// A configuration number (base 0) of the main section; the default when
// the value is empty, 0 without a configuration.
int32_t CfgLong(int32_t a_i32Tag, const char* a_szDefault);

// The two wordings of the age test's log lines.
enum class AgeWording { kPnpList, kNewPnpList };

// True when a button event of that time (seconds since 1970) may be
// delivered: it is at most a_i32Window seconds older than this process,
// or the clock stands behind the process start.
bool EventAgePasses(int64_t a_i64Event, int32_t a_i32Window, AgeWording a_ageWording);

// The text as it may stand inside a CDATA section: a "]]>" in it is split
// over two sections, so it cannot end the section early.
std::string CdataSafe(const char* a_szText);
// The text as element content: "&", "<" and ">" as entities.
std::string XmlEscaped(const char* a_szText);

// In the scanner service with program starts asked for: the button cache
// that serves the device text (holding its wire, ids, serial number and
// <buttonnumber>) starts that button's program.
void StartButtonProgram(COsMonitorImpl* a_p, const char* a_szDevice);

}  // namespace cosmonitor
