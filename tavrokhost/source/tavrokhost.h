// The driver host: runs one driver library for its parent, relaying the
// parent's tasks to the library's entry point and the replies back.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os_cosmem.h"
#include "os_cosstring.h"

class COsFile;
class COsSocket;
class COsXml;
struct OsXmlCallback;

// The command line: each field filled from the item with its prefix.
class CTavrokhostArgs {
 public:
  CTavrokhostArgs();
  // Reads the items after the program name; later duplicates win.
  void Parse(int a_iArgc, const char* const* a_aszArgv);
  // True only when the task loop ran and ended normally.
  bool Execute();

  char m_szDll[512];
  char m_szEntry[64];
  char m_szAddr[64];
  char m_szPort[1024];
  char m_szPid[32];
  char m_szMaxMemory[32];
};

// The driver's entry point: a task text in, a reply text (owned by the
// library) or NULL out.
typedef const char* (*TavrokEntryFunction)(const char* a_szTask);

class CTavrok {
 public:
  CTavrok();
  // The teardown: connection, library, passthrough reader, receive buffers,
  // reserve.
  ~CTavrok();
  CTavrok(const CTavrok&) = delete;
  CTavrok& operator=(const CTavrok&) = delete;

  void LockFreeMemory(const char* a_szMaxMemory);
  EOSSTS LoadDll(const char* a_szDll, const char* a_szEntry);
  EOSSTS ConnectSocket(const char* a_szAddr, const char* a_szPort, const char* a_szPid);
  EOSSTS Run();
  // The passthrough reply in the process-wide reply buffer, or NULL.
  const char* Passthrough(const char* a_szTask);

  bool HasReserve() const { return m_pvReserve != nullptr; }
  void ReleaseReserve();

  // The dispatcher finds these by their class-qualified names.
  __attribute__((visibility("default"))) static EOSSTS CTavrok_EnterTask(OsXmlCallback* a_posxmlcallback);
  __attribute__((visibility("default"))) static EOSSTS CTavrok_ExitTask(OsXmlCallback* a_posxmlcallback);
  __attribute__((visibility("default"))) static EOSSTS CTavrok_EnterTaskPassthroughtavrok(
      OsXmlCallback* a_posxmlcallback);
  __attribute__((visibility("default"))) static EOSSTS CTavrok_ExitTaskPassthroughtavrok(
      OsXmlCallback* a_posxmlcallback);
  __attribute__((visibility("default"))) static EOSSTS CTavrok_EnterTaskPassthroughtavrokGetfreememory(
      OsXmlCallback* a_posxmlcallback);

 private:
  // Runs the entry point under the crash guard; NULL after a crash, with
  // a_pbCrashed set. A reply that cannot be read is such a crash; the
  // reply's length (0 for NULL) comes back in a_psizeReply.
  const char* CallEntry(const char* a_szTask, bool* a_pbCrashed, size_t* a_psizeReply);

  char m_szDll[512];
  char m_szEntry[64];
  char m_szAddr[64];
  char m_szPort[1024];
  int64_t m_i64TaskId;
  int64_t m_i64ReplyId;
  COsFile* m_posfile;
  COsSocket* m_possocket;
  TavrokEntryFunction m_pfnentry;
  char* m_szReceive;
  // A TCP read's slice, copied on into m_szReceive; NULL over shared memory.
  char* m_szSlice;
  // The passthrough template, loaded once; its document room is kept from
  // one passthrough task to the next.
  COsXml* m_posxmlPassthrough;
  OsMemList m_osmemlist;
  void* m_pvReserve;
  uint8_t m_u8InterfaceOpen;
};
