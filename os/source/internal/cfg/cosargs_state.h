// The process-wide state behind the settings for children, shared with
// start-up: start-up fills the few values it owns before building.
#pragma once

#include <cstdint>

#include "os_cosargs.h"

struct CosArgsState {
  char szArguments[OS_ARGUMENTS_SIZE];
  char szSource[64];
  int32_t i32PublishMask;  // -1 until loaded
  volatile uint32_t u32Lock;
  bool bEarlyDone;
  OsServicesEarlySettings early;
  // Owned by start-up.
  char szUniqueName[64];                       // this process's unique name
  char szDefaultArguments[OS_ARGUMENTS_SIZE];  // "<inherit>false</inherit>" stops building
  char szInheritedRootPath[512];               // the <rootpath> received from a parent
};

namespace cosargs {

CosArgsState* GetState();
// Back to the state of a fresh process (the lock is left alone).
void ResetState();
// The model name from the application path (a ".../<model>/lib/..." file, or
// a data source ".ds" or "wia.dll" in its model's folder); left empty otherwise.
void ModelNameFromPath(const char* a_szPath, OsServicesEarlySettings* a_pes);
// The log root from the log path: the folder above two equal folder names
// before "/log."; empty otherwise.
void LogRootFromLogPath(OsServicesEarlySettings* a_pes);

}  // namespace cosargs
