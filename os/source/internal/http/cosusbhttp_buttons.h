// The operator-panel buttons file of the event channel: the channel's read
// of the file, and small helpers the buttons post shares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "internal/files/cosfiletrust.h"
#include "os_cossts.h"

namespace cosusbhttp {

// A ".buttons" file names programs that get started: read only as
// cosfiletrust::ReadTrusted believes it (its statuses), with its owner.
EOSSTS ReadButtonsFile(const char* a_szFile, int32_t a_i32LockMs, std::string* a_pstrContent,
                       cosfiletrust::Owner* a_powner);

// Copies as much of the text as fits (at most a_sizeDst - 1 bytes).
void CopyText(char* a_szDst, size_t a_sizeDst, const char* a_szSrc);

// URL-safe Base64 of the bytes in a tracked block the caller frees with
// OsMemFree; NULL when it cannot be made.
char* Base64Block(const void* a_pvData, size_t a_sizeData);

}  // namespace cosusbhttp
