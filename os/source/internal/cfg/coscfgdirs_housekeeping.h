// Log-folder housekeeping: bounds the number of session folders "log.*" in
// the log root by deleting the old ones that no running process holds.
#pragma once

#include <cstdint>

class COsThread;

namespace coscfgdirs {

// Session folders started within this many seconds of a group's first
// (newest) folder belong to that group.
constexpr int64_t kLogGroupSeconds = 1800;

// Asked while a pass collects and before each deletion; true ends the pass.
using HousekeepingStop = bool (*)(void* a_pvContext);

// One pass over the log root of the session folder a_szLogDirectory: keeps
// the newest a_i32Backup groups (-1 keeps everything, 0 and 1 the newest
// group) and deletes every older folder whose "log.lock" no process holds.
// Folders go with their content and are never followed through a link; a link
// named "log.*" is removed as a link. A_pfnStop may be NULL.
void ManageLogDirectoriesPass(const char* a_szLogDirectory, int32_t a_i32Backup, HousekeepingStop a_pfnStop,
                              void* a_pvContext);

// The start time of a session folder from its name (the text after the last
// "." of the path: year, month, day, hour, minute), seconds since 1970 UTC;
// 0 when the text is no time.
int64_t LogFolderTime(const char* a_szPath);

}  // namespace coscfgdirs

// The procedure of the thread "managelogdirectories": one pass for the store
// given as the thread's argument.
int32_t OsCfgManageLogDirectoriesThread(COsThread* a_posthread);
