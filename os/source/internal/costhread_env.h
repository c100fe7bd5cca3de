// The one place where threads and child processes touch the environment,
// until the environment component takes it over.
#pragma once

// Removes the variable when it is set; an empty name does nothing.
void CosThreadEnvClear(const char* a_szName);
// The environment a child starts with.
char** CosThreadEnvBlock();
// Publishes the settings for a child (true; takes the arguments lock, held
// until the child is created) and releases the lock again (false).
void CosThreadPublishArguments(bool a_bPublish);
