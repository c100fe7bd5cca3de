// The pieces of the scanner-service environment that are worth checking on
// their own: the instance-object names, the liveness test of one process and
// the bounded wait for the WIA driver's log folders.
#pragma once

#include <cstddef>
#include <cstdint>

namespace cosusbvms {

// The user text of a log folder: the component after the second separator
// ("/" or "\"), when there is one after it; else the whole text.
void UserTextOfLogFolder(const char* a_szLogFolder, char* a_szOut, size_t a_sizeOut);
// "Global\vmscannerservice_<hex of the user text>_<pid>".
bool ServiceObjectName(const char* a_szUserText, uint64_t a_u64ProcessId, char* a_szOut, size_t a_sizeOut);
// "Global\setupwizard_<hex of each character as a signed value>_<pid>".
bool WizardObjectName(const char* a_szUserText, uint64_t a_u64ProcessId, char* a_szOut, size_t a_sizeOut);

// Whether the process serves as the scanner service: it runs the program
// file, its real user is the owner of the online file (and, with
// a_bSameUser, this process's user), and it holds its lock on that file.
bool ProcessServes(uint64_t a_u64ProcessId, const char* a_szProgram, const char* a_szOnline, bool a_bSameUser);

// Walks the WIA driver's log folders matching the pattern until one tells
// "online" or the budget of real time has run out; true when found.
bool WaitForWiaFolders(const char* a_szPattern, int32_t a_i32BudgetMs);

// Forgets the one-time answers (tests only).
void ResetForTests();

}  // namespace cosusbvms
