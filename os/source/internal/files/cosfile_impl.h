// The file object's implementation and its state block. Other components
// that work on a COsFile's implementation directly include this.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "os_cosfile.h"
#include "osp_file.h"

struct OsFileLockSlot {
  uint32_t u32Offset;
  uint32_t u32Length;  // 0: free
};

// The change monitor's state, owned by the change monitors.
struct OsFileMonitorState;

struct OsFileImplPod {
  char szName[512];
  OsFileLockSlot aoslockslot[OS_FILE_LOCKSLOTS];
  uint32_t u32PrintfSize;
  char* szPrintf;  // committed virtual memory, NULL until the first formatted write
  uint8_t u8Console;
  COsFile* posfileOwner;               // handed to every change-monitor callback
  OsFileMonitorState* posfilemonitor;  // NULL while no monitor runs
  osp::File ospfile;
  void* hLibrary;             // NULL while no library is held
  uint32_t u32LibraryLoaded;  // 1 when this object loaded the library and must free it
  char* szConsole;            // owned by the console functions
};

class COsFileImpl {
 public:
  // The handle's implementation, for the library's other parts; NULL when
  // it could not be made.
  static COsFileImpl* Of(const COsFile& a_osfile) { return a_osfile.GetImpl(); }

  explicit COsFileImpl(COsFile* a_posfileOwner);
  ~COsFileImpl();
  COsFileImpl(const COsFileImpl&) = delete;
  COsFileImpl& operator=(const COsFileImpl&) = delete;

  bool HasState() const { return m_pod != nullptr; }
  OsFileImplPod* Pod() const { return m_pod; }

  // a_bShared: a file of several users (COsFile::OpenShared).
  EOSSTS Open(const char* a_szFilename, EOSFILEOPEN a_eosfileopen, EOSFILEACCESS a_eosfileaccess,
              EOSFILESHARE a_eosfileshare, bool a_bNoFollow = false, uint32_t a_u32CreateMode = 0,
              bool a_bShared = false);
  EOSSTS Close();
  bool IsOpen() const;
  EOSSTS Read(void* a_pBuffer, uint32_t a_u32Bytes, uint32_t* a_pu32BytesRead);
  EOSSTS Write(const void* a_pBuffer, uint32_t a_u32Bytes, uint32_t* a_pu32BytesWritten);
  EOSSTS Flush();
  EOSSTS SetEndOfFile();
  EOSSTS SetFilePointer(EOSFILEPOINTER a_eosfilepointer, int32_t a_i32Distance);
  EOSSTS SetFilePointer64(EOSFILEPOINTER a_eosfilepointer, int64_t a_i64Distance);
  EOSSTS GetFilePointer(uint32_t* a_pu32Position);
  EOSSTS GetFilePointer64(uint64_t* a_pu64Position);
  EOSSTS Size(size_t* a_psizetBytes);
  EOSSTS Size64(uint64_t* a_pu64Bytes);
  EOSSTS GetFileTimes(OsTimeRecord* a_ptimerecordAccessed, OsTimeRecord* a_ptimerecordModified);
  EOSSTS GetFileTimes(uint64_t* a_pu64Accessed, uint64_t* a_pu64Modified);
  EOSSTS SetFileTimes(const OsTimeRecord* a_ptimerecordAccessed, const OsTimeRecord* a_ptimerecordModified);
  EOSSTS GetName(char* a_szName, size_t a_sizeName);
  int64_t SetBufferSize(uint32_t a_u32Size);
  int VPrintf(const char* a_szFormat, va_list a_valist) OS_PRINTF_FORMAT(2, 0);
  EOSSTS Lock(uint32_t a_u32Offset, uint32_t a_u32Length, int32_t a_i32TimeoutMs, const char* a_szName, bool a_bLogBusy,
              bool a_bTest);
  EOSSTS TestLock(uint32_t a_u32Offset, uint32_t a_u32Length);
  EOSSTS Unlock(uint32_t a_u32Offset, uint32_t a_u32Length);

 private:
  bool TryLock(uint32_t a_u32Offset, uint32_t a_u32Length);
  void FreePrintfBuffer();

  OsFileImplPod* m_pod;
};
