// The process-wide singletons that every component reaches directly.
#pragma once

class COsCfg;
class COsMem;
class COsLocale;
class COsLog;

extern COsCfg* g_poscfg;
extern COsMem* g_posmem;
extern COsLocale* g_poslocale;
extern COsLog* g_poslog;
// The module whose export table holds the XML callbacks.
extern void* g_hmodule;
