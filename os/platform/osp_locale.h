// The user's interface locale as POSIX gives it, standing in for the
// platform's user interface language and locale settings.
#pragma once

#include <cstddef>

namespace osp {

// The interface locale's name from LC_ALL, then LC_MESSAGES, then LANG (the
// first one set and not empty), for example "de_DE.UTF-8". False when none
// is set or it names the plain "C" or "POSIX" locale.
bool GetUiLocaleName(char* a_szName, size_t a_sizeName);

// Splits "ll_TT.codeset@modifier" into the language (lower case), territory
// (upper case) and modifier; parts missing are empty. False when there is no
// language or a part does not fit.
bool ParseLocaleName(const char* a_szName, char* a_szLanguage, size_t a_sizeLanguage, char* a_szTerritory,
                     size_t a_sizeTerritory, char* a_szModifier, size_t a_sizeModifier);

// The user's measurement system from LC_ALL, then LC_MEASUREMENT, then LANG:
// 0 metric, 1 US customary (the territories that use it: US, LR, MM).
int GetMeasurementSystem();

}  // namespace osp
