// The operator-panel buttons file of the event channel: the trust the
// channel gives the file, and small helpers the buttons post shares.
#pragma once

#include <cstddef>
#include <cstdint>

namespace cosusbhttp {

// A ".buttons" file names programs that get started: believed only as
// cosfiletrust::ProgramFileTrusted says.
bool ButtonsFileTrusted(const char* a_szFile);

// Copies as much of the text as fits (at most a_sizeDst - 1 bytes).
void CopyText(char* a_szDst, size_t a_sizeDst, const char* a_szSrc);

// URL-safe Base64 of the bytes in a tracked block the caller frees with
// OsMemFree; NULL when it cannot be made.
char* Base64Block(const void* a_pvData, size_t a_sizeData);

}  // namespace cosusbhttp
