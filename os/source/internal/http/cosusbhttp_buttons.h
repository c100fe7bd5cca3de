// The operator-panel buttons file of the event channel: its dispatcher, the
// trust the channel gives the file, and small helpers the buttons post and
// the settings share.
#pragma once

#include <cstddef>
#include <cstdint>

class COsUsbHttp;
class COsUsbHttpImpl;

namespace cosusbhttp {

// The <ocpbuttons> template the channel's dispatcher holds.
extern const char kszButtonsTemplate[];

// Makes the channel's dispatcher with the buttons template when it has
// none; false (logged) when it cannot be had.
bool ButtonsDispatcherMake(COsUsbHttp* a_posusbhttp);

// A ".buttons" file names programs that get started: only a plain file
// owned by this process's user or group and writable by no one else is
// believed. Anything else is refused with a log line.
bool ButtonsFileTrusted(const char* a_szFile);

// Copies as much of the text as fits (at most a_sizeDst - 1 bytes).
void CopyText(char* a_szDst, size_t a_sizeDst, const char* a_szSrc);

// URL-safe Base64 of the bytes in a tracked block the caller frees with
// OsMemFree; NULL when it cannot be made.
char* Base64Block(const void* a_pvData, size_t a_sizeData);

}  // namespace cosusbhttp
