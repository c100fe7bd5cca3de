/*
 * Defines the process-wide pointers, null until other code sets them.
 */
#include "os_cosglobals.h"

COsCfg* g_poscfg = nullptr;
COsMem* g_posmem = nullptr;
COsLocale* g_poslocale = nullptr;
COsLog* g_poslog = nullptr;
void* g_hmodule = nullptr;
