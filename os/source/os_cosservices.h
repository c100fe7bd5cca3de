// Start-up and shut-down of the library in a process: who the process is,
// where it logs, what it hands down to children, and the process-wide
// singletons created and deleted in a fixed order.
#pragma once

#include "os_cossts.h"

// The <arguments> text a program provides to describe itself: unique name
// ("*" for the program's file name), process kind, log file, level and
// filter, force-set-access, version. The library's own definition is the
// host's; a program defines its own to replace it.
extern const char* OsServicesDefaultArguments;

// Brings the library up; a_szArguments goes to the configuration (its
// optional external tables). Answers the memory manager's globals creation,
// OS_STS_FAIL without a memory manager or when the start-up folders could not
// be computed.
EOSSTS OsServicesStart(const char* a_szArguments);
// Takes the library down: every singleton but the module handle is gone
// afterwards (a memory manager installed before start-up stays its owner's).
void OsServicesStop();

// The module whose export table holds the callbacks: the program (NULL here)
// unless a host stored its own before the first use.
void* OsCfgGetModuleHandle();
// True when a host stored its own module handle before the first use.
bool OsCfgHasHostModule();
// Whether a debugger is attached to the process.
bool OsCfgIsDebuggerPresent();
