// The USB devices attached to the computer, found by walking the topology
// itself: every host controller, its root hub and every hub, and every
// port of each hub. One record per attached device that is neither a hub
// nor of a class other than 0 (class per interface) or 0xFF (vendor
// specific), holding only its vendor id, product id, port number (in
// lAdapterIndex) and USB address (in lTtl). The enumerator only reads.
//
// The records stay valid until the next Enumerate or the destructor; the
// walk takes no lock, so a caller walks on the thread that enumerated.
#pragma once

#include <cstdint>

#include "os_costestaccess.h"

struct OsUsbFind;
class COsUsbEnumImpl;

class COsUsbEnum {
 public:
  COsUsbEnum();
  ~COsUsbEnum();
  COsUsbEnum(const COsUsbEnum&) = delete;
  COsUsbEnum& operator=(const COsUsbEnum&) = delete;

  // Walks the topology again: the count of connected ports visited (a
  // port reached from several controllers' walks counts each time), 0
  // when the device tree cannot be read.
  int32_t Enumerate();
  // The records of the last enumeration, in the order found; NULL at the
  // end.
  OsUsbFind* FindFirst(const char* a_szOwner, const char* a_szFile, int a_iLine);
  OsUsbFind* FindNext();

 private:
  friend struct OsTestAccess;

  COsUsbEnumImpl* GetImpl() const { return m_posusbenumimpl; }

  COsUsbEnumImpl* m_posusbenumimpl;
};
