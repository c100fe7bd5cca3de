// The run-time loader: shared libraries opened by path or name, symbols
// looked up in them, and the program's own export table.
#pragma once

#include <cstddef>
#include <cstdint>

#include "osp_crashguard.h"

namespace osp {

// The outcome of one load.
struct DlLoadResult {
  void* pvHandle;           // NULL when the load failed or crashed
  bool bCrashed;            // the library's initialiser faulted or threw
  CrashReport crashreport;  // filled when it crashed
  char szError[256];        // the loader's reason for a plain failure, else empty
};

// Loads a library (binding every symbol now, private to the caller) with its
// initialisers run under the crash guard. A name without "/" is looked for in
// the program's own folder first, then where the loader searches.
//
// A crash inside the initialiser leaves the loader's own lock held by this
// thread: this thread may go on loading, other threads that enter the loader
// wait. The process is expected to wind down after such a failure.
void DlLoad(const char* a_szPath, DlLoadResult* a_pdlloadresult);

// The handle of a library that is already loaded, without holding a
// reference of our own (the loader that loaded it keeps it); NULL when it is
// not loaded. Searched like DlLoad.
void* DlFindLoaded(const char* a_szPath);

// Drops one reference taken by DlLoad.
void DlFree(void* a_pvHandle);

// A symbol in a handle; NULL for a missing one. A NULL handle searches every
// object loaded with global scope, the program first.
void* DlSymbol(void* a_pvHandle, const char* a_szName);

// The loaded object that holds the address: its name as the loader keeps it
// (for the program, the name it was started by); false when the address is
// in no object or the name does not fit.
bool DlObjectName(const void* a_pvAddress, char* a_szOut, size_t a_sizeOut);
// The real path of the shared library that holds the address; false for an
// address in the program itself or in no object.
bool DlLibraryPath(const void* a_pvAddress, char* a_szOut, size_t a_sizeOut);

// The program itself, for looking up its own exports (programs link with
// their symbols exported).
void* DlSelf();

// One object loaded in the process, as the loader lists it.
struct DlModule {
  uint64_t u64Base;    // the lowest loaded address
  uint64_t u64Size;    // up to the end of the highest loaded segment
  bool bLoaded;        // it has loaded segments; base and size mean nothing without
  const char* szName;  // the path it was loaded from; empty for the program itself
};
// Calls the procedure for every loaded object, the program first.
void DlForEachModule(void (*a_pfnproc)(const DlModule& a_dlmodule, void* a_pvArg), void* a_pvArg);
// The path of the loaded object that holds the address; NULL for none.
const char* DlFileOf(const void* a_pvAddress);
// The file name the loader keeps for a handle: 0, ENOENT when it keeps none
// (the program itself has an empty one), ENAMETOOLONG when it does not fit.
int DlModulePath(void* a_pvHandle, char* a_szOut, size_t a_sizeOut);

}  // namespace osp
