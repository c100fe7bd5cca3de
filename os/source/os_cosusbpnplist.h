// The shared plug-and-play list "pnp.list": processes on one computer publish
// the scanners they own in slots of one file and watch each other's entries.
//
// The file is a row of regions of lock size + slot size bytes (the sizes the
// header names). The first byte of region j is the lock byte of slot j; the
// data of slot j follows its lock area. Slot 0 holds the header and its lock
// byte is the whole-file lock. An entry is a "<device>...</device>" text that
// runs over as many consecutive slots as it needs; its owner holds the lock
// byte of each of them for as long as the entry is valid, so an entry whose
// lock a reader can take belongs to a process that has gone, and the reader
// erases it.
//
// Several objects may live in one process, each with its own open file; the
// byte locks belong to the open file, so two objects exclude each other like
// two processes. An object has no lock of its own: its owner serialises calls
// into it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os_cosfile.h"
#include "os_cossts.h"

struct OsUsbFind;
struct OsUsbInfo;
struct OsUsbPnpListPod;

// The sizes this library writes into a new file's header.
constexpr uint32_t OS_USBPNPLIST_SLOTSIZE = 4096;
constexpr uint32_t OS_USBPNPLIST_LOCKSIZE = 8;
// The size of the change-report buffer the watchers pass.
constexpr size_t OS_USBPNPLIST_REPORTSIZE = 65535;

class COsUsbPnpList {
 public:
  // Opens "pnp.list" in the shared common folder and either registers the
  // flatbed entry (when the text is not empty) or reads the file (when no
  // flatbed text is given). The kept text is only copied and freed with the
  // object. Whether it worked: IsUsable(); Create is the checked form.
  COsUsbPnpList(void* a_pvOwner, const char* a_szFlatbedEntry, const char* a_szKept);
  // Withdraws this object's entry, stops the monitor and closes the file.
  ~COsUsbPnpList();
  COsUsbPnpList(const COsUsbPnpList&) = delete;
  COsUsbPnpList& operator=(const COsUsbPnpList&) = delete;

  // A tracked new object, or NULL (logged) when construction failed.
  static COsUsbPnpList* Create(void* a_pvOwner, const char* a_szFlatbedEntry, const char* a_szKept);
  // Deletes an object made by Create.
  static void Delete(COsUsbPnpList* a_posusbpnplist);
  bool IsUsable() const;

  // Publishes the entry in free slots (growing the file when no run of free
  // slots is long enough) and holds their locks. With the keep flag the
  // entry is not reported to this object's own next change report.
  // OS_STS_SUCCESS, OS_STS_BUSY the whole-file lock timed out, OS_STS_FAIL,
  // OS_STS_LOWMEMORY.
  EOSSTS Add(const char* a_szEntry, uint32_t* a_pu32FirstSlot, bool a_bKeep);
  // Own flag set: fills the record from this object's own entry. Clear: is
  // an entry for the query's device present? OS_STS_SUCCESS found,
  // OS_STS_FILE_NOTFOUND not found, OS_STS_BUSY lock or read failure,
  // OS_STS_BADARG without the record (own) or the query (not own).
  EOSSTS Find(OsUsbInfo* a_posusbinfo, const OsUsbFind* a_posusbfind, bool a_bOwn);
  // The first slot whose entry has the device text's vendor id, product id
  // and serial number; 0 when none.
  uint32_t GetSlot(const char* a_szDevice);
  // OS_STS_SUCCESS an entry registers the device file and none uses it as
  // its resource, OS_STS_BUSY in use (or the file could not be read),
  // OS_STS_FILE_NOTFOUND no entry registers it.
  EOSSTS IsResourceAvailable(const char* a_szDeviceFileName);
  // Watches the file: the callback runs once at once, then on the monitor's
  // events thread on every change. OS_STS_SUCCESS or OS_STS_FAIL.
  EOSSTS MonitorStart(OsFileMonitorCallback a_pfncallback, void* a_pvUser);
  void MonitorStop();
  // The serial numbers of the entries as last read, as NUL-terminated
  // strings one after the other and an empty one last. OS_STS_SUCCESS.
  EOSSTS GetSerialList(char* a_szOut, size_t a_sizeOut);
  // The "<pnpchange>" report of what changed since this object's previous
  // read: every entry (all-entries flag) or only flatbed entries, and new
  // events tails. An empty text when nothing is to be reported.
  // OS_STS_FAIL when the report does not fit the buffer (nothing is lost:
  // the next call reports the same changes), OS_STS_BADARG, or the lock's
  // status.
  EOSSTS CheckForUpdate(char* a_szOut, size_t a_sizeOut, bool a_bAllEntries, bool a_bQuiet);
  // Withdraws this object's entry.
  void ReleaseSlots();
  // Replaces the events tail of the entry that begins in the slot; the new
  // text must fit in that entry's slots. OS_STS_SUCCESS or OS_STS_FAIL.
  EOSSTS SetSlotEvents(uint32_t a_u32Slot, uint32_t a_u32Ignored, const char* a_szEvents);

  // The slot count and one slot's data as of the latest read (NULL past the
  // count); an entry's text runs on from its first slot into the next.
  uint32_t SlotCount() const;
  const char* SlotText(uint32_t a_u32Slot) const;
  // This object's entry: its first slot and slot count (0 and 0: none).
  uint32_t OwnFirstSlot() const;
  uint32_t OwnSlotCount() const;

 private:
  OsUsbPnpListPod* m_ppod;
};
