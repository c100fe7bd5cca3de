// The process's single log: fixed-format lines appended to one file per
// program, filtered by level, switch bits and filter words.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "os_cosglobals.h"
#include "os_cosstring.h"

// The level of a line; the same word is the flags argument of OsMemAlloc and
// OsMemFree, whose trace lines print at that level.
typedef uint32_t EOSLOGFLAG;
constexpr EOSLOGFLAG OS_LOG_ERROR = 0x1;  // letter E, never filtered by words
constexpr EOSLOGFLAG OS_LOG_DEBUG = 0x2;
constexpr EOSLOGFLAG OS_LOG_TRACE = 0x4;
constexpr EOSLOGFLAG OS_LOG_USB = 0x8;         // USB transfer trace
constexpr EOSLOGFLAG OS_LOG_EXTRA = 0x20;      // printed only with Debug bit 0x400
constexpr EOSLOGFLAG OS_LOG_ALWAYS = 0x40;     // letter A
constexpr EOSLOGFLAG OS_LOG_LIFECYCLE = 0x80;  // letter P
constexpr EOSLOGFLAG OS_LOG_MEM = 0x100;       // ordinary memory block
constexpr EOSLOGFLAG OS_LOG_MEMMOVABLE = 0x200;
constexpr EOSLOGFLAG OS_LOG_MEMVIRTUAL = 0x1100;  // committed virtual memory
constexpr EOSLOGFLAG OS_LOG_MEMDSM = 0x8000;      // given away / outside allocator
constexpr EOSLOGFLAG OS_LOG_MEMMOVABLE2 = 0x10000;

// Switch bits of the Debug value.
constexpr int32_t OS_DEBUG_ALT = 0x2;
constexpr int32_t OS_DEBUG_FLUSH = 0x4;
constexpr int32_t OS_DEBUG_USBONLY = 0x10;
constexpr int32_t OS_DEBUG_ZEROFIELDS = 0x20;
constexpr int32_t OS_DEBUG_MEMONLY = 0x40;
constexpr int32_t OS_DEBUG_AUX = 0x100;
constexpr int32_t OS_DEBUG_HEAPVALIDATE = 0x200;
constexpr int32_t OS_DEBUG_EXTRA = 0x400;
constexpr int32_t OS_DEBUG_ERRORSONLY = 0x800;
constexpr int32_t OS_DEBUG_MDNS = 0x2000;
constexpr int32_t OS_DEBUG_USBOVERRUN = 0x4000;

// Logging states.
constexpr int32_t OS_LOGSTATE_ON = 0;
constexpr int32_t OS_LOGSTATE_OFF = 1;
constexpr int32_t OS_LOGSTATE_DISABLED = 99;

class COsLogImpl;

class COsLog {
 public:
  COsLog(const char* a_szLogName, const char* a_szLogPath, int32_t a_i32Debug, const char* a_szFilter);
  ~COsLog();
  COsLog(const COsLog&) = delete;
  COsLog& operator=(const COsLog&) = delete;

  void Print(const char* a_szFile, int a_iLine, EOSLOGFLAG a_eoslogflag, const char* a_szFormat, ...)
      OS_PRINTF_FORMAT(5, 6);
  void VPrint(const char* a_szFile, int a_iLine, EOSLOGFLAG a_eoslogflag, const char* a_szFormat, va_list a_valist)
      OS_PRINTF_FORMAT(5, 0);

  uint32_t GetDebug() const;
  void SetDebug(uint32_t a_u32Mask);
  bool GetDebugMdns() const;
  bool GetDebugUsbOverrun() const;
  void SetDebugUsbOverrun(bool a_bOn);
  long GetDebugDisplayLength() const;
  void GetPath(char* a_szPath, size_t a_sizePath) const;
  void Reconfigure(const char* a_szLogPath, int32_t a_i32Debug, const char* a_szFilter, uint8_t* a_pu8LineState);

  bool GetDebugExtra() const;
  bool GetDebugAux() const;
  bool GetDebugAlt() const;
  bool GetFlushAll() const;
  uint8_t GetLineState() const;
  void SetLineState(uint8_t a_u8State);
  uint8_t GetLineStateSet() const;
  EOSSTS GetPathSts(char* a_szPath, size_t a_sizePath) const;
  void FlushFile();
  void SetAssert(int32_t a_i32Assert);

 private:
  COsLogImpl* m_poslogimpl;
};

int32_t OsLogGetState();
int32_t OsLogSetState(int32_t a_i32State);
void OsLogInitAssert();
uint64_t OsLogGetStackUse();
void OsLogProcessMemory();

// The log's own formatting: failures go to standard error, never to the log.
int LogSStrPrintf(char* a_szDst, size_t a_sizeDst, const char* a_szFormat, ...) OS_PRINTF_FORMAT(3, 4);
int LogSStrCatf(char* a_szDst, size_t a_sizeDst, const char* a_szFormat, ...) OS_PRINTF_FORMAT(3, 4);

// One line at the caller's position; does nothing without a log.
#define OSLOG(level, ...)                                                    \
  do {                                                                       \
    if (g_poslog) g_poslog->Print(__FILE__, __LINE__, (level), __VA_ARGS__); \
  } while (0)

// An ordinary trace: printed only when traces are on.
#define OSTRACE(level, ...)                                                                          \
  do {                                                                                               \
    if (g_poslog && g_poslog->GetDebug()) g_poslog->Print(__FILE__, __LINE__, (level), __VA_ARGS__); \
  } while (0)

// The same two at a position the caller hands on (its own caller's).
#define OSLOGAT(file, line, level, ...)                                  \
  do {                                                                   \
    if (g_poslog) g_poslog->Print((file), (line), (level), __VA_ARGS__); \
  } while (0)

#define OSTRACEAT(file, line, level, ...)                                                        \
  do {                                                                                           \
    if (g_poslog && g_poslog->GetDebug()) g_poslog->Print((file), (line), (level), __VA_ARGS__); \
  } while (0)
