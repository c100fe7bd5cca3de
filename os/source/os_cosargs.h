// Settings handed to child processes and loaded libraries: the <arguments>
// text, published in the "QXR_OSSERVICESARGUMENTS" variables (plain, wide
// "UNICODE" and Base64 "B64" forms, each also under a name that carries the
// publishing process's and thread's ids), read back by a child, and the
// early settings that a process reads once from what its parent handed down.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os_cossts.h"

// The size of the arguments text with its terminator.
constexpr size_t OS_ARGUMENTS_SIZE = 2048;

// Flags of OsServicesClearArguments.
constexpr uint32_t OS_CLEARARGUMENTS_TEXT = 0x1;     // the arguments text
constexpr uint32_t OS_CLEARARGUMENTS_THREAD = 0x2;   // this thread's variables (and the generic ones, see 0x4)
constexpr uint32_t OS_CLEARARGUMENTS_GENERIC = 0x4;  // with 0x2: the generic ones as well
constexpr uint32_t OS_CLEARARGUMENTS_ALL = 0x8;      // every "QXR_OSSERVICESARGUMENTS..." variable

// Once per process: what the parent handed down (driver-let information,
// override text, arguments). The flag is the remove flag of
// OsServicesReadArguments.
void OsServicesReadEarlySettings(bool a_bRemove);

// Fills the arguments text that this process hands down. Every text may be
// NULL. With an adopted text, that text is taken as it is and its
// <logfile>, <logmodel> and <loglevel> values are applied where the
// corresponding argument is given.
void OsServicesBuildArguments(const char* a_szLogPath, const char* a_szModel, const char* a_szLevel,
                              const char* a_szAdopted, const char* a_szRootPath, const char* a_szLegacyRootPath,
                              const char* a_szApplication, bool a_bFromInterfaceOpen, bool a_bForceSetAccess);

// True: takes the arguments lock and publishes the arguments text; the lock
// stays held until the caller has created its child or loaded its library.
// False: releases the lock.
void OsServicesPublishArguments(bool a_bPublish);

// Reads the handed-down arguments text into the buffer, or into the arguments
// text when the buffer is NULL or the size 0. OS_STS_SUCCESS when a
// candidate was accepted, OS_STS_NODATA when none (the buffer is then empty).
EOSSTS OsServicesReadArguments(char* a_szBuffer, size_t a_sizeBuffer, bool a_bRemove);

void OsServicesClearArguments(uint32_t a_u32Flags);

// The arguments text and the name of the variable it was read from.
const char* OsServicesGetArguments();
const char* OsServicesGetArgumentsSource();

// The early settings, filled by OsServicesReadEarlySettings.
struct OsServicesEarlySettings {
  char szModelFolder[32];
  char szModelName[32];
  char szCallersUniqueName[64];
  char szOverrideFolderName[128];
  char szDrvletApp[512];
  char szLogPath[512];
  char szLogRoot[512];
  char szLogLevel[16];
  char szOverride[2048];
  bool bDrvlet;
  bool bOverride;
  bool bOwnsLogFolder;
};
const OsServicesEarlySettings* OsServicesGetEarlySettings();
