// What the path and file functions read from the configuration and the
// system's settings, each through one function; without a store (g_poscfg
// NULL) the defaults.
#pragma once

#include <cstddef>

#include "os_cossts.h"

namespace cosfileops {

// Special-folder ids as the configuration numbers them.
constexpr int kFolderAppData = 1;
constexpr int kFolderProgramData = 7;
constexpr int kFolderProgramFiles = 8;
constexpr int kFolderProgramFilesX86 = 9;
constexpr int kFolderSystemRoot = 10;

// The system's temporary folder: $TMPDIR, else "/tmp".
void SystemTempPath(char* a_szOut, size_t a_sizeOut);
// The configured TmpDirectory; by default the system's temporary folder.
void TmpDirectory(char* a_szOut, size_t a_sizeOut);
// The configured LogDirectory; by default the system's temporary folder.
void LogDirectory(char* a_szOut, size_t a_sizeOut);
// A special folder by id; empty for an id without a folder.
void SpecialFolder(int a_iId, char* a_szOut, size_t a_sizeOut);
// The folder-creation trace file named by QXR_TRACE_COSFILE_CREATE, or NULL.
const char* TraceFileName();
// The program's and this library's file names without folder and extension.
void ProgramAndModuleNames(char* a_szProgram, size_t a_sizeProgram, char* a_szModule, size_t a_sizeModule);
// The shared security for kind 3 (owner and group, never everyone); other
// kinds have nothing to do. OS_STS_SUCCESS done or nothing to do,
// OS_STS_FAIL failed.
EOSSTS SetFileSecurity(const char* a_szPath, int a_iKind);

}  // namespace cosfileops
