// Desktop services of the file component: shortcut files, a copy out of a
// browser's protected mode, a synthetic key chord, raw printing and sound.
// None of them has a counterpart here but the plain copy: each answers its
// failure with one trace line. The console functions are COsFile members.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os_cossts.h"

enum EOSFILEKEY : int32_t {
  OS_FILEKEY_F11 = 1,
};

// OS_STS_FILE_NOTFOUND the target does not exist; else OS_STS_FAIL.
EOSSTS CreateLink(const char* a_szFile, const char* a_szLink, const char* a_szDescription, const char* a_szIconFile,
                  int32_t a_i32IconIndex, const char* a_szDirectory, int32_t a_i32Hotkey, int32_t a_i32Window,
                  bool a_bForceUnique, bool a_bCreateFolder);
// OS_STS_FILE_NOTFOUND no such link, OS_STS_BADARG no target buffer, else
// OS_STS_FAIL.
EOSSTS OsFileReadLink(const char* a_szLink, char* a_szTarget, size_t a_sizeTarget, char* a_szDescription,
                      size_t a_sizeDescription, char* a_szIconFile, size_t a_sizeIconFile, int32_t* a_pi32IconIndex,
                      char* a_szDirectory, size_t a_sizeDirectory, uint16_t* a_pu16Hotkey, int32_t* a_pi32Window);
// No process runs in a protected mode here: the plain copy (never over an
// existing file) and its status; OS_STS_BADARG a NULL argument.
EOSSTS OsFileProtectedModeCopy(const char* a_szFilename, const char* a_szNewFilename);
// OS_STS_FAIL: no key injection here (and a key other than F11 is refused).
EOSSTS OsFileSendKey(EOSFILEKEY a_eosfilekey, bool a_bShift, bool a_bControl, bool a_bAlt);
// OS_STS_FAIL: no raw printing here.
EOSSTS OsFileRawPrint(const char* a_szPrinter, const void* a_pvData, uint32_t a_u32Size);
// Releases the sound library: there is none here.
void OsFileSoundStop();
