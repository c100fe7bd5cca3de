// What the system information reads from the configuration and the
// environment, each through one function.
#pragma once

#include <cstddef>

namespace coscfginfo {

// The environment variable, or NULL when it is not set.
const char* GetEnv(const char* a_szName);
// The ServiceName tag; empty while there is no configuration.
void ServiceName(char* a_szOut, size_t a_sizeOut);
// The common settings file: the system folder (/usr/lib), "vorel",
// "common", "const.ini".
void CommonSettingsPath(char* a_szOut, size_t a_sizeOut);
// True when the first running process of that program name is this one.
bool FirstProcessIsSelf(const char* a_szName);

}  // namespace coscfginfo
