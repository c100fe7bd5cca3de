// What the store reads from components that are not part of it: the
// environment, the program file, the debugger, the system information, the
// folders and the brand, each through one function.
#pragma once

#include <cstddef>

#include "os_cossts.h"

struct OsCfgData;

namespace coscfg {

// A QXR_ (or other) environment variable into a_szValue; false (and the
// buffer emptied) when it is not set.
bool EnvGet(const char* a_szName, char* a_szValue, size_t a_sizeValue);
bool DebuggerPresent();
// The full file name of the process's main module; empty when unknown.
void ProgramFileName(char* a_szPath, size_t a_sizePath);
// The operating system's name text of the system information.
const char* OsNameText();
void LoadSystemInformation();
// Fills the brand members (empty: the tag defaults stay).
void SetBrand(OsCfgData* a_posdata);
// Computes the folders and files; OS_STS_SUCCESS or a failure.
EOSSTS SetDirectories(OsCfgData* a_posdata);
bool UseUsersFolder();
const char* DrvletApp();

}  // namespace coscfg
