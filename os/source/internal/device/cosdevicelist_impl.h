// Shared pieces of the device list's reader, writer and files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "internal/task/cosxml_safe.h"
#include "os_cosdevicelist.h"

struct OsXmlCallback;

namespace cosdevicelist {

// A network device's host name: the system's DNS suffixes tried on its
// adapters until a name resolves to the wanted address (any, when empty)
// and the scanner answers there. Defined with the host search of the
// scanner connection (OsUsbFindHostNameByAdapter).
bool HostNameByAdapter(const OsUsbFind* a_posusbfind, const char* a_szWanted, char* a_szName, size_t a_sizeName);

// The element's text: a CDATA section as it stands, other text with its
// character and entity references decoded (the writer escapes what it puts
// outside CDATA). False when it does not fit.
bool ElementText(OsXmlCallback* a_posxmlcallback, char* a_szOut, size_t a_sizeOut);

// The IPv4 text of a name through the given resolver or one made for this
// call. Answers 1 resolved, 0 not resolved, -1 no resolver could be had.
int Resolve(COsDnsResolver* a_posdnsresolver, const char* a_szName, char* a_szAddress, size_t a_sizeAddress);

// A serial number read as a decimal number for the range test: a leading
// run of letters is skipped, then the digits are read. False when there are
// no digits or the value does not fit 64 bits.
bool SerialValue(const char* a_szSerial, uint64_t* a_pu64Value);

// Appends the text made safe for device-list XML: invalid UTF-8 and bytes
// XML does not allow (line breaks too) become "?", and inside CDATA a "]]>"
// is split over two sections, outside it the markup characters and quotes
// are escaped.
inline void AppendXmlSafe(std::string* a_pstr, const char* a_sz, bool a_bCdata) {
  cosxml::AppendXmlSafe(a_pstr, a_sz, std::strlen(a_sz), a_bCdata ? cosxml::kSafeCdata : cosxml::kSafeQuotes);
}

// True when the text may stand as one component of a path: not empty, not
// "." or "..", no "/", "\", NUL before its end or control character.
bool IsPathComponent(const char* a_szText);

// The device configuration of a library cut to what stands inside its
// <devdevicelist> element (a CDATA section unwrapped); NULL without one.
// Freed with OsMemFree.
char* DeviceConfigText(const char* a_szLibrary);

}  // namespace cosdevicelist
