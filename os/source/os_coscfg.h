// The configuration: every setting as a text tag in a section, with its
// default; the system information; the profiles (const.ini files).
#pragma once

#include <cstddef>
#include <cstdint>

#include "os_coscfginfo.h"
#include "os_coscfgpath.h"
#include "os_coscfgtag.h"
#include "os_cossts.h"
#include "os_costestaccess.h"

class COsCfgImpl;

// One row of a section or tag table; a table ends with a row whose name is NULL.
struct OsCfgNamedId {
  const char* szName;
  int32_t i32Id;
};

// One variable of the environment snapshot; the array ends with two NULLs.
struct OsCfgEnvironment {
  const char* szName;
  const char* szValue;
};

class COsCfg {
 public:
  // Stores itself in g_poscfg, then builds the store: defaults, folders and
  // the const.ini overrides. a_aszVersion: major, minor, patch, build, day,
  // month, year (NULL: all empty). An arguments text may lend external tables
  // through "<cfgsectionptr>", "<cfgtagptr>" and "<cfgdataptr>".
  COsCfg(const char* a_szUniqueName, EOSCFGENTITY a_eoscfgentity, const char* a_szArguments,
         const char (*a_aszVersion)[16], bool a_bForceSetAccess, const char* a_szApplication);
  ~COsCfg();
  COsCfg(const COsCfg&) = delete;
  COsCfg& operator=(const COsCfg&) = delete;

  // Never NULL: the empty text for an unknown or unset value.
  const char* Get(int32_t a_i32Section, int32_t a_i32Tag) const;
  // Stores the pointer itself, never a copy: the text must outlive the store
  // or be replaced first. OS_STS_BADARG for ids out of range.
  EOSSTS Set(int32_t a_i32Section, int32_t a_i32Tag, const char* a_szValue);
  // Names ignore case; unknown names: the empty text, OS_STS_FILE_NOTFOUND.
  const char* GetByName(const char* a_szSection, const char* a_szTag) const;
  EOSSTS SetByName(const char* a_szSection, const char* a_szTag, const char* a_szValue);
  // Every value back to its default, the const.ini files read anew.
  void SetDefaults();
  // The ModelDirectory value, kept in a process-wide copy (at most 511
  // characters) that the value points at.
  void SetModelDirectory(const char* a_szModelDirectory);
  void ManageLogDirectoriesStop();

  // The brand text: as read with indent 0, else each non-empty line indented
  // (a process-wide buffer rebuilt by every call).
  const char* GetBrandText(int32_t a_i32Indent);
  // The program's version text: the const.ini's version tags when they were
  // overridden, else the VERSION resource, else the tags (a process-wide buffer).
  const char* GetVersionResource();

  // The configuration dump ("qxroscfg") into the folder, or into LogDirectory
  // for NULL: 0 written or skipped (logging off), 1 no implementation, file
  // object or environment, 259 folder or file could not be created.
  EOSSTS DumpConfiguration(const char* a_szFolder) const;

  // System information, answered from one process-wide block filled on first
  // use; with the report flag an unsupported id or processor index is logged.
  static bool InfoGetBool(EOSCFGINFO a_eoscfginfo, int32_t a_i32Processor, bool a_bReport);
  static int32_t InfoGetLong(EOSCFGINFO a_eoscfginfo, int32_t a_i32Processor, bool a_bReport);
  static int64_t InfoGetLongLong(EOSCFGINFO a_eoscfginfo, int32_t a_i32Processor, bool a_bReport);
  // A text owned by the block, valid until OsServicesStop; "(nodata)" when unsupported.
  static const char* InfoGetString(EOSCFGINFO a_eoscfginfo, int32_t a_i32Processor, bool a_bReport);

  // The profile operations through the configuration object.
  EOSSTS ProfileGetString(const char* a_szFile, const char* a_szSection, const char* a_szKey, char* a_szValue,
                          size_t a_sizeValue, bool a_bLock);
  EOSSTS ProfileWriteString(const char* a_szFile, const char* a_szSection, const char* a_szKey, const char* a_szValue);
  EOSSTS ProfileDeleteKey(const char* a_szFile, const char* a_szSection, const char* a_szKey);
  EOSSTS ProfileFlush(const char* a_szFile);

  // One const.ini value through the profile cache: read from the local file
  // when it exists, else the shared one; written to the local file (a copy of
  // the shared one first, when only that exists) unless both names are one.
  EOSSTS ConstIniRead(const char* a_szSection, const char* a_szKey, char* a_szValue, size_t a_sizeValue);
  EOSSTS ConstIniWrite(const char* a_szSection, const char* a_szKey, const char* a_szValue);
  EOSSTS ConstIniFlush();

  // The path of an identifier, built from the folder tags of g_poscfg. The
  // pairs replace every occurrence of a placeholder word ("XMODELDIRX",
  // "XBRANDX") by a model or brand folder name, each pair only when both of
  // its texts are given; a replacement must be one path component.
  // OS_STS_FAIL with an empty output for a bad argument or identifier, a
  // missing folder tag, or a path that does not fit.
  static EOSSTS PathGet(char* a_szOut, size_t a_sizeOut, EOSPATH a_eospath, const char* a_szSearch1,
                        const char* a_szReplace1, const char* a_szSearch2, const char* a_szReplace2);

  // The optional plug-in library "vavez" (beside the program, else in the
  // model's library folder) takes part in interface opens: loaded once, its
  // entry "VavezEntry" gets an interface-open task and its reply is kept.
  // Without the library the ready-made success task stands in. NULL on
  // failure or without an implementation.
  const char* VavezInterfaceOpen();

 private:
  friend class COsCfgImpl;
  friend struct OsTestAccess;

  COsCfgImpl* GetImpl() const { return m_poscfgimpl; }

  COsCfgImpl* m_poscfgimpl = nullptr;
};

// The one end pointer that every caller hands strtol (never examined).
char** OsCfgGetEndPointer();
// A snapshot of the process environment owned by the store (freed with it and
// by the next call); NULL without a store or memory.
OsCfgEnvironment* OsCfgGetEnvironment();
// The <drvletapp> text handed down by a parent, the empty text when none.
const char* OsCfgGetDrvletApp();

// The module whose export table holds the callbacks: the program (NULL here)
// unless a host stored its own before the first use.
void* OsCfgGetModuleHandle();
// True when a host stored its own module handle before the first use.
bool OsCfgHasHostModule();
// Whether a debugger is attached to the process.
bool OsCfgIsDebuggerPresent();
