// The one place where threads touch the environment, until the environment
// component takes it over.
#pragma once

// Removes the variable when it is set; an empty name does nothing.
void CosThreadEnvClear(const char* a_szName);
