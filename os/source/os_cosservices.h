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

// A library user opened a driver's interface: a task holding
// "<interfaceopen>" (with <callername>, <logging>, <logginglevel>,
// <forcesetaccess>, <username>, <inherit>) starts a fresh session: a new
// session log folder "log.<stamp>" under the caller's folder, the level from
// the task or the caller's const.ini, and the settings for children rebuilt
// and published. A process that received its parent's settings acts only on
// "<inherit>false</inherit>". A caller or user name that is not one folder
// name refuses the task. The flag goes to OsServicesReadEarlySettings and to
// the publishing.
void OsServicesInterfaceOpen(const char* a_szTask, bool a_bFlag);
