// The shared pnp list: the slot file's reads and writes under its byte locks.
// The slot arithmetic and the change report are in
// internal/device/cosusbpnplist_slots.
#include "os_cosusbpnplist.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "internal/core/cosimpl.h"
#include "internal/device/cosusbpnplist_slots.h"
#include "os_coscfg.h"
#include "os_cosfileops.h"
#include "os_cosglobals.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosstring.h"
#include "os_costhread.h"
#include "os_costime.h"
#include "os_cosusbfind.h"
#include "os_cosusbopen.h"

using cosusbpnplist::Geometry;
using cosusbpnplist::Image;

// The state of one list object. Each operation that touches the slots takes the lock on byte 0
// through posfileList, reads the file into imageCurrent and works on that copy. An entry this
// object adds stays alive through the byte locks it keeps on its own slots, since Sweep clears a
// slot whose lock can be taken.
struct OsUsbPnpListPod {
  void* pvOwner = nullptr;
  COsFile* posfileList = nullptr;
  // Set when OsGetIntegrityLevel() answers 1. The constructor then tries a read-only open first,
  // and FileRead and Sweep leave the file as it is and clear only the image in memory.
  bool bProtected = false;
  COsFile* posfileMonitor = nullptr;
  // The slots as of the last read. FileRead moves this image to imagePrevious before it reads, and
  // FileCompare reports the difference between the two.
  Image imageCurrent;
  Image imagePrevious;
  // One entry per slot, kept by Compare between reports. FileRead and FileAddEntry size it to the
  // slot count; FileRead only ever lets it grow.
  std::vector<uint8_t> vu8Reported;
  // Write time of the file at the last report. 0 means that no time is kept, so the next
  // CheckForUpdate reads the file.
  uint64_t u64LastWrite = 0;
  uint32_t u32Version = 0;
  // A slot size of 0 means the header has not been read yet; FileRead then goes through FirstRead.
  // A failed FirstRead puts this back to the default, so the next read starts with the header
  // again.
  Geometry geometry;
  // The run of slots this object holds, from u32OwnFirst up to but not including u32OwnFirst +
  // u32OwnCount. A count of 0 means it has no entry.
  uint32_t u32OwnFirst = 0;
  uint32_t u32OwnCount = 0;
  char* szKept = nullptr;
  int32_t i32LockTimeoutMs = 60000;
  // Stays false on each early return of the constructor; Create and the public operations test it
  // through IsUsable.
  bool bUsable = false;
};

namespace {

// 60 seconds, or 100 minutes with a debugger attached, so that a process halted while it holds the
// lock does not make the debugged one time out.
constexpr int32_t kLockTimeoutMs = 60000;
constexpr int32_t kLockTimeoutDebuggerMs = 6000000;
// Every process writes its own slots: the group keeps write access.
constexpr uint32_t kSlotFileMode = 0664;
// File times: 100 ns units from 1601, whose seconds to 1970 these are.
constexpr uint64_t kFileTimeSecond = 10000000;
constexpr int64_t kFileTimeEpoch = 11644473600;
// Bytes read per call when the file is read whole.
constexpr uint32_t kReadChunk = 1u << 20;

// With first slot 5 and count 3, slots 5, 6 and 7 are own and 8 is not.
bool IsOwn(const OsUsbPnpListPod* a_p, uint32_t a_u32Slot) {
  return a_p->u32OwnCount != 0 && a_u32Slot >= a_p->u32OwnFirst && a_u32Slot < a_p->u32OwnFirst + a_p->u32OwnCount;
}

// The whole-file lock is the single byte 0, inside the header slot. It guards the file only
// because every slot read and write here is done while it is held. It waits up to the object's
// time-out, unlike the slot locks, which do not wait.
EOSSTS Lock(OsUsbPnpListPod* a_p) {
  const EOSSTS eossts = a_p->posfileList->Lock(0, 1, a_p->i32LockTimeoutMs, "pnplist.full", true, false);
  if (eossts != OS_STS_SUCCESS) OSLOG(OS_LOG_ERROR, "usbpnp>>> filelock pnplist.full     failed...");
  return eossts;
}

void Unlock(OsUsbPnpListPod* a_p) { a_p->posfileList->Unlock(0, 1); }

// Takes the slot's lock byte without waiting; with the test flag it is
// released again at once. A slot this object owns is never tested: the test
// would answer "free" for a lock the object holds.
EOSSTS SlotLock(OsUsbPnpListPod* a_p, uint32_t a_u32Slot, bool a_bTest) {
  // BUSY suits both callers: Sweep leaves the slot alone, and FileAddEntry treats it as taken.
  if (IsOwn(a_p, a_u32Slot)) return OS_STS_BUSY;
  const EOSSTS eossts = a_p->posfileList->Lock(static_cast<uint32_t>(a_p->geometry.LockOffset(a_u32Slot)), 1, 0,
                                               "pnplist.slotlock", false, a_bTest);
  // BUSY is the normal answer for a slot with a live owner, so it is not logged as an error.
  if (eossts != OS_STS_SUCCESS && eossts != OS_STS_BUSY) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> filelock pnplist.slotlock failed...");
  }
  return eossts;
}

void SlotUnlock(OsUsbPnpListPod* a_p, uint32_t a_u32Slot) {
  a_p->posfileList->Unlock(static_cast<uint32_t>(a_p->geometry.LockOffset(a_u32Slot)), 1);
}

// Slot data does not lie back to back in the file, as lock areas sit between the slots. Each
// access to a slot therefore has to seek by the geometry first, which must already be set.
EOSSTS SlotSetPointer(OsUsbPnpListPod* a_p, uint32_t a_u32Slot) {
  const EOSSTS eossts = a_p->posfileList->SetFilePointer64(OS_FILEPOINTER_BEGIN,
                                                           static_cast<int64_t>(a_p->geometry.DataOffset(a_u32Slot)));
  if (eossts != OS_STS_SUCCESS) OSLOG(OS_LOG_ERROR, "usbpnp>>> SetFilePointer64 failed...");
  return eossts;
}

// Writes one slot's data (a slot size of bytes) at its place.
EOSSTS SlotWrite(OsUsbPnpListPod* a_p, uint32_t a_u32Slot, const char* a_pchData) {
  EOSSTS eossts = SlotSetPointer(a_p, a_u32Slot);
  if (eossts != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> SlotSetPointer failed...%u", a_u32Slot);
    return eossts;
  }
  uint32_t u32Written = 0;
  eossts = a_p->posfileList->Write(a_pchData, a_p->geometry.u32SlotSize, &u32Written);
  if (eossts != OS_STS_SUCCESS) OSLOG(OS_LOG_ERROR, "usbpnp>>> Write failed...%u", a_u32Slot);
  return eossts;
}

// Clears the slot in the file only; a caller that also needs it empty in imageCurrent clears it
// there itself.
EOSSTS SlotZero(OsUsbPnpListPod* a_p, uint32_t a_u32Slot) {
  const std::vector<char> vch(a_p->geometry.u32SlotSize, 0);
  return SlotWrite(a_p, a_u32Slot, vch.data());
}

// SetEndOfFile cuts or extends the file at the file pointer, so the seek has to come first. The
// pointer is left at the new end, and the next access must seek again.
EOSSTS SetLength(OsUsbPnpListPod* a_p, uint64_t a_u64Length) {
  if (a_p->posfileList->SetFilePointer64(OS_FILEPOINTER_BEGIN, static_cast<int64_t>(a_u64Length)) != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> SetFilePointer64 failed...");
    return OS_STS_FAIL;
  }
  if (a_p->posfileList->SetEndOfFile() != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> SetEndOfFile failed...");
    return OS_STS_FAIL;
  }
  return OS_STS_SUCCESS;
}

// Writes only the header text at the start of slot 0; whatever follows it in the slot stays. The
// seek uses the geometry, so FirstRead sets the default sizes before it calls this.
EOSSTS WriteHeader(OsUsbPnpListPod* a_p) {
  const std::string strHeader = cosusbpnplist::HeaderText();
  if (SlotSetPointer(a_p, 0) != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> SlotSetPointer failed...");
    return OS_STS_FAIL;
  }
  uint32_t u32Written = 0;
  if (a_p->posfileList->Write(strHeader.data(), static_cast<uint32_t>(strHeader.size()), &u32Written) !=
      OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> Write failed...");
    return OS_STS_FAIL;
  }
  a_p->posfileList->Flush();
  return OS_STS_SUCCESS;
}

// The first read of an object: the sizes from the header, or a new file.
EOSSTS FirstRead(OsUsbPnpListPod* a_p, uint64_t* a_pu64Size) {
  // The seeks to slot 0 below need a geometry before the header has told the real sizes, so the
  // defaults stand in until ParseHeader has answered.
  a_p->geometry.u32SlotSize = OS_USBPNPLIST_SLOTSIZE;
  a_p->geometry.u32LockSize = OS_USBPNPLIST_LOCKSIZE;
  if (*a_pu64Size == 0) {
    // The header slot alone (its data ends 7 bytes past this; reads of the
    // rest see zeros).
    const uint64_t u64New = OS_USBPNPLIST_SLOTSIZE + 1;
    if (SetLength(a_p, u64New) != OS_STS_SUCCESS || WriteHeader(a_p) != OS_STS_SUCCESS) {
      // Back to a slot size of 0, so that the next FileRead tries the header again instead of
      // working with sizes that were never confirmed.
      a_p->geometry = Geometry();
      return OS_STS_FAIL;
    }
    *a_pu64Size = u64New;
    a_p->u32Version = 0;
    return OS_STS_SUCCESS;
  }
  // A file shorter than the header read is no error at this point: the buffer starts as zeros and
  // ParseHeader gets the number of bytes that really arrived.
  uint8_t au8Header[cosusbpnplist::kHeaderRead] = {};
  uint32_t u32Read = 0;
  if (SlotSetPointer(a_p, 0) != OS_STS_SUCCESS ||
      a_p->posfileList->Read(au8Header, sizeof(au8Header), &u32Read) != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> Read failed...");
    a_p->geometry = Geometry();
    return OS_STS_FAIL;
  }
  // Parsed into a local copy, so the object takes over the sizes only when the whole header was
  // accepted.
  Geometry geometry;
  if (cosusbpnplist::ParseHeader(au8Header, u32Read, &a_p->u32Version, &geometry) != OS_STS_SUCCESS) {
    a_p->geometry = Geometry();
    return OS_STS_FAIL;
  }
  a_p->geometry = geometry;
  return OS_STS_SUCCESS;
}

// The bytes of the file that hold its slots.
EOSSTS ReadWhole(OsUsbPnpListPod* a_p, uint64_t a_u64Bytes, std::vector<uint8_t>* a_pvu8) {
  try {
    // Filled with zeros first, which is what makes the tail of a short file read as empty slots.
    // The size comes from the file, so a failed allocation is caught and returned as an error.
    a_pvu8->assign(a_u64Bytes, 0);
  } catch (...) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> OsMemAlloc failed...<%llu>", static_cast<unsigned long long>(a_u64Bytes));
    return OS_STS_LOWMEMORY;
  }
  if (a_p->posfileList->SetFilePointer64(OS_FILEPOINTER_BEGIN, 0) != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> SlotSetPointer failed...");
    return OS_STS_FAIL;
  }
  uint64_t u64Done = 0;
  while (u64Done < a_u64Bytes) {
    // A file of 2.5 MiB is read as 1048576, 1048576 and 524288 bytes. A call may return less than
    // was asked; the next one goes on from the bytes really read.
    const uint32_t u32Ask = static_cast<uint32_t>(std::min<uint64_t>(kReadChunk, a_u64Bytes - u64Done));
    uint32_t u32Read = 0;
    if (a_p->posfileList->Read(a_pvu8->data() + u64Done, u32Ask, &u32Read) != OS_STS_SUCCESS) {
      OSLOG(OS_LOG_ERROR, "usbpnp>>> Read failed...");
      return OS_STS_FAIL;
    }
    if (u32Read == 0) break;  // shorter than its size said: the rest reads as zero
    u64Done += u32Read;
  }
  return OS_STS_SUCCESS;
}

// Clears the slots whose owner has gone: a lock byte that can be taken has
// no owner any more.
EOSSTS Sweep(OsUsbPnpListPod* a_p) {
  // Runs on the image just read and under the whole-file lock, so no other object can claim a slot
  // between the test and the clearing. Slot 0 is the header and is passed over.
  Image& image = a_p->imageCurrent;
  for (uint32_t u32 = 1; u32 < image.Count(); u32++) {
    // BUSY means a live owner or this object's own slot. Any other failure also leaves the slot
    // untouched, since it does not prove that the owner has gone.
    if (SlotLock(a_p, u32, true) != OS_STS_SUCCESS) continue;
    const char* pch = image.Slot(u32);
    // Has to be worked out before the image is cleared on the next line. A slot that is already
    // empty is not written again, which saves the write and leaves the file's write time alone.
    const bool bUsed = std::any_of(pch, pch + image.SlotSize(), [](char a_ch) { return a_ch != 0; });
    image.Zero(u32, 1);
    if (!bUsed || a_p->bProtected) continue;
    const EOSSTS eossts = SlotZero(a_p, u32);
    if (eossts != OS_STS_SUCCESS) return eossts;
  }
  return OS_STS_SUCCESS;
}

// The caller holds the whole-file lock.
EOSSTS FileRead(OsUsbPnpListPod* a_p, bool a_bKeep) {
  // Done before anything can fail. After an early error both images are equal, and FileCompare's
  // caller sees the error instead of a report.
  a_p->imagePrevious = a_p->imageCurrent;
  uint64_t u64Size = 0;
  if (a_p->posfileList->Size64(&u64Size) != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> Size failed...");
    return OS_STS_FAIL;
  }
  if (a_p->geometry.u32SlotSize == 0) {
    const EOSSTS eossts = FirstRead(a_p, &u64Size);
    if (eossts != OS_STS_SUCCESS) return eossts;
  }
  const Geometry& geometry = a_p->geometry;
  // The count follows from the file's size at this moment, because other processes may have added
  // slots since the last read. A count of 0 or one above MaxSlots is refused before any memory is
  // sized by it.
  const uint32_t u32Count = geometry.SlotCount(u64Size);
  if (u32Count == 0 || u32Count > geometry.MaxSlots()) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> Bad slot count...%u", u32Count);
    return OS_STS_FAIL;
  }
  std::vector<uint8_t> vu8File;
  // Bytes past the last slot's data are not read. A file that ends before that point, such as a
  // new one, is read up to its real size, and FromFile gets that size.
  EOSSTS eossts = ReadWhole(a_p, std::min(u64Size, geometry.FileSize(u32Count)), &vu8File);
  if (eossts != OS_STS_SUCCESS) return eossts;
  if (!a_p->imageCurrent.Reset(u32Count, geometry.u32SlotSize)) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> OsMemAlloc failed...<%u>", u32Count);
    return OS_STS_LOWMEMORY;
  }
  a_p->imageCurrent.FromFile(vu8File.data(), vu8File.size(), geometry);
  if (a_p->vu8Reported.size() < u32Count) a_p->vu8Reported.resize(u32Count, 0);
  // The sweep comes before any caller looks at the image, so entries whose owner has gone are
  // missing from searches and appear as removed in the next report.
  eossts = Sweep(a_p);
  if (eossts != OS_STS_SUCCESS) return eossts;

  // A header of version 0 is rewritten only while no slot is in use, so the layout is never
  // replaced under a live entry. The search stops at the first used slot. The result of the write
  // does not decide the result of the read.
  if (!a_p->bProtected && a_p->u32Version == 0) {
    bool bEmpty = true;
    for (uint32_t u32 = 1; u32 < u32Count && bEmpty; u32++) bEmpty = a_p->imageCurrent.IsFree(u32);
    if (bEmpty) WriteHeader(a_p);
  }
  if (a_bKeep) a_p->imagePrevious = a_p->imageCurrent;
  return OS_STS_SUCCESS;
}

// A run of 0 slots does nothing, so callers may pass an empty run whatever its first slot says.
void UnlockSlots(OsUsbPnpListPod* a_p, uint32_t a_u32First, uint32_t a_u32Slots) {
  for (uint32_t u32 = a_u32First; u32 < a_u32First + a_u32Slots; u32++) SlotUnlock(a_p, u32);
}

// The caller holds the whole-file lock and has just read the file.
EOSSTS FileAddEntry(OsUsbPnpListPod* a_p, const char* a_szText, uint32_t* a_pu32First, bool a_bKeep) {
  const size_t sizeText = std::strlen(a_szText);
  const uint32_t u32SlotSize = a_p->geometry.u32SlotSize;
  // Rounds up to whole slots. If the slot size were 512, a text of 512 bytes would take (512 +
  // 511) / 512 = 1 slot and one of 513 bytes 2 slots. On an exact fit no zero byte follows the
  // text inside its slots.
  const uint64_t u64Slots = (sizeText + u32SlotSize - 1) / u32SlotSize;
  // The whole-file lock and every slot lock must fit the file object's table.
  if (u64Slots == 0 || u64Slots >= uint64_t(OS_FILE_LOCKSLOTS)) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> entry does not fit...%zu bytes", sizeText);
    return OS_STS_FAIL;
  }
  const uint32_t u32Slots = static_cast<uint32_t>(u64Slots);
  Image& image = a_p->imageCurrent;
  uint32_t u32First = 0;
  uint32_t u32Run = 0;
  // Looks for the first run of neighbouring slots that is long enough, taking each lock on the
  // way, so a found run is already owned. For 2 slots with only slot 2 taken, slot 1 is locked,
  // given back at slot 2, and the run becomes slots 3 and 4.
  for (uint32_t u32 = 1; u32 < image.Count() && u32Run < u32Slots; u32++) {
    if (SlotLock(a_p, u32, false) == OS_STS_SUCCESS) {
      if (u32Run++ == 0) u32First = u32;
      continue;
    }
    UnlockSlots(a_p, u32First, u32Run);
    u32Run = 0;
  }
  // No run was long enough. Free slots at the end of the file are given back too, not joined to
  // the new ones: with 10 slots and an entry of 3, the file grows to 13 and the entry takes slots
  // 10 to 12.
  if (u32Run < u32Slots) {
    UnlockSlots(a_p, u32First, u32Run);
    const uint32_t u32Count = image.Count();
    // Added in 64 bits so that the sum cannot wrap round and pass the limit.
    if (uint64_t(u32Count) + u32Slots > a_p->geometry.MaxSlots()) {
      OSLOG(OS_LOG_ERROR, "usbpnp>>> the file is full...%u", u32Count);
      return OS_STS_FAIL;
    }
    // Whole regions: the last slot's data ends the file.
    if (SetLength(a_p, a_p->geometry.FileSize(u32Count + u32Slots)) != OS_STS_SUCCESS) return OS_STS_FAIL;
    // The image grows along with the file, because the new slots are addressed in it below.
    if (!image.Grow(u32Slots)) {
      OSLOG(OS_LOG_ERROR, "usbpnp>>> OsMemAlloc failed...");
      return OS_STS_LOWMEMORY;
    }
    a_p->vu8Reported.resize(image.Count(), 0);
    for (uint32_t u32 = 0; u32 < u32Slots; u32++) {
      const EOSSTS eossts = SlotLock(a_p, u32Count + u32, false);
      if (eossts != OS_STS_SUCCESS) {
        OSLOG(OS_LOG_ERROR, "usbpnp>>> SlotLock failed...");
        // Gives back only the slots locked before this one; the slot that failed was never taken.
        UnlockSlots(a_p, u32Count, u32);
        return eossts;
      }
    }
    u32First = u32Count;
  }
  // Removes what the image still holds for these slots, so the bytes after the text in the last
  // slot are written as zeros.
  image.Zero(u32First, u32Slots);
  OSTRACE(OS_LOG_TRACE, "FileAddEntry: using slot %u of %u", u32First, u32First + u32Slots);
  // One copy is enough because slots are neighbours in the image; in the file they are apart,
  // hence the writes slot by slot below.
  std::memcpy(image.Slot(u32First), a_szText, sizeText);
  for (uint32_t u32 = 0; u32 < u32Slots; u32++) {
    const EOSSTS eossts = SlotWrite(a_p, u32First + u32, image.Slot(u32First + u32));
    if (eossts != OS_STS_SUCCESS) {
      // Unowned, the partly written slots go with the next reader's sweep.
      UnlockSlots(a_p, u32First, u32Slots);
      image.Zero(u32First, u32Slots);
      return eossts;
    }
  }
  // Without the keep flag the entry is taken out of the image again. The next read then finds it
  // in the file but not in the previous image, so it counts as a change; with the flag both images
  // hold it.
  if (!a_bKeep) image.Zero(u32First, u32Slots);
  // Recorded only once every slot is written. The slot locks stay held from here on, as they are
  // what tells other processes that the entry has an owner.
  a_p->u32OwnFirst = u32First;
  a_p->u32OwnCount = u32Slots;
  if (a_pu32First) *a_pu32First = u32First;
  a_p->posfileList->Flush();
  return OS_STS_SUCCESS;
}

// The caller holds the whole-file lock.
EOSSTS ReleaseOwn(OsUsbPnpListPod* a_p) {
  const uint32_t u32First = a_p->u32OwnFirst;
  const uint32_t u32Slots = a_p->u32OwnCount;
  // The locks may go before the data is cleared because the whole-file lock keeps other objects
  // from claiming the slots in between.
  UnlockSlots(a_p, u32First, u32Slots);
  EOSSTS eossts = OS_STS_SUCCESS;
  for (uint32_t u32 = u32First; u32 < u32First + u32Slots && eossts == OS_STS_SUCCESS; u32++) {
    eossts = SlotZero(a_p, u32);
  }
  a_p->posfileList->Flush();
  // The run is forgotten only when every slot was cleared; clearing stops at the first failure.
  if (eossts == OS_STS_SUCCESS) {
    a_p->u32OwnFirst = 0;
    a_p->u32OwnCount = 0;
  }
  return eossts;
}

// The caller holds the whole-file lock.
EOSSTS FileCompare(OsUsbPnpListPod* a_p, char* a_szOut, size_t a_sizeOut, bool a_bAllEntries) {
  // The caller gets an empty text on every error path.
  a_szOut[0] = 0;
  EOSSTS eossts = FileRead(a_p, false);
  if (eossts != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> FileRead failed...");
    return eossts;
  }
  std::string strReport;
  eossts = cosusbpnplist::Compare(a_p->imagePrevious, a_p->imageCurrent, &a_p->vu8Reported, a_bAllEntries, &strReport,
                                  a_sizeOut);
  if (eossts != OS_STS_SUCCESS) {
    // Nothing is taken as seen: the next report covers the same changes.
    a_p->imageCurrent = a_p->imagePrevious;
    return eossts;
  }
  // The copy, with its closing zero, has no length check of its own; the limit is the a_sizeOut
  // handed to Compare.
  std::memcpy(a_szOut, strReport.c_str(), strReport.size() + 1);
  return OS_STS_SUCCESS;
}

// Locks and reads for one question; false (logged with the operation's
// own messages) when either fails.
bool LockAndRead(OsUsbPnpListPod* a_p, const char* a_szLockFailed, const char* a_szReadFailed) {
  // After true the whole-file lock is still held, and the caller must unlock on every way out.
  // After false it is not held.
  if (Lock(a_p) != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "%s", a_szLockFailed);
    return false;
  }
  if (FileRead(a_p, false) != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "%s", a_szReadFailed);
    Unlock(a_p);
    return false;
  }
  return true;
}

}  // namespace

// Ends in one of three ways when the file opens. A flatbed entry is added at once; an empty entry
// text makes the object usable without reading the file; NULL reads the file now, so that entries
// already there are the starting point for later reports. Failures return early and leave bUsable
// false.
COsUsbPnpList::COsUsbPnpList(void* a_pvOwner, const char* a_szFlatbedEntry, const char* a_szKept) {
  m_ppod = OsMemNew(OsUsbPnpListPod);
  OsUsbPnpListPod* p = m_ppod;
  if (p == nullptr) return;
  p->bProtected = OsGetIntegrityLevel() == 1;
  p->pvOwner = a_pvOwner;
  p->i32LockTimeoutMs = OsCfgIsDebuggerPresent() ? kLockTimeoutDebuggerMs : kLockTimeoutMs;
  OSTRACE(OS_LOG_TRACE, "usbpnp>>> COsUsbPnpList timeout...%u", static_cast<uint32_t>(p->i32LockTimeoutMs));
  if (a_szKept && a_szKept[0]) {
    p->szKept = OsStrDup(a_szKept, __FILE__, __LINE__, 0, 0);
    if (p->szKept == nullptr) {
      OSLOG(OS_LOG_ERROR, "usbpnp>>> OsMemAlloc failed...");
      return;
    }
  }
  p->posfileList = OsMemNew(COsFile);
  if (p->posfileList == nullptr) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> OsMemNew failed...");
    return;
  }
  char szPath[OS_FILE_PATH_SIZE] = {};
  const char* szRoot = g_poscfg ? g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_ROOTCOMMONDIRECTORYSHARED) : nullptr;
  SStrCpy(szPath, sizeof(szPath), szRoot ? szRoot : "");
  PathAppend(szPath, sizeof(szPath), "pnp.list");
  bool bOpen = false;
  if (p->bProtected) {
    bOpen = p->posfileList->OpenNoFollow(szPath, OS_FILEOPEN_OPEN, OS_FILEACCESS_READ, OS_FILESHARE_READWRITE, 0) ==
            OS_STS_SUCCESS;
    if (!bOpen) OSLOG(OS_LOG_ERROR, "usbpnp>>> Open failed, we're going to try to fake it in LocalLow...<%s>", szPath);
  }
  // Also the second try of a protected process whose read-only open failed. Without a root
  // directory nothing is opened, since the path would then be relative to the current directory.
  if (!bOpen && (szRoot == nullptr || szRoot[0] == 0 ||
                 p->posfileList->OpenNoFollow(szPath, OS_FILEOPEN_OPENORCREATE, OS_FILEACCESS_READWRITE,
                                              OS_FILESHARE_READWRITE, kSlotFileMode) != OS_STS_SUCCESS)) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> Open failed...<%s>", szPath);
    cosimpl::Delete(p->posfileList, __FILE__, __LINE__);
    return;
  }
  if (a_szFlatbedEntry) {
    if (a_szFlatbedEntry[0] == 0) {
      p->bUsable = true;
      return;
    }
    OSTRACE(OS_LOG_TRACE, "registering the flatbed in pnp.list...<%s>", a_szFlatbedEntry);
    // Add refuses an object that is not usable, so the flag is set beforehand and taken back when
    // Add fails.
    p->bUsable = true;
    if (Add(a_szFlatbedEntry, nullptr, false) != OS_STS_SUCCESS) {
      OSLOG(OS_LOG_ERROR, "usbpnp>>> mdns add failed...");
      p->bUsable = false;
    }
    return;
  }
  if (Lock(p) != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> Lock failed...");
    return;
  }
  if (FileRead(p, true) != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> FileRead failed...");
    Unlock(p);
    return;
  }
  Unlock(p);
  p->bUsable = true;
}

COsUsbPnpList::~COsUsbPnpList() {
  OsUsbPnpListPod* p = m_ppod;
  if (p == nullptr) return;
  // The slots are cleared while the file object still exists, so other processes need not wait for
  // a sweep to see the entry go. This also runs for an object that never became usable.
  if (p->posfileList) ReleaseSlots();
  MonitorStop();
  // Closing the file drops every byte lock this object holds.
  OsMemDelete(p->posfileList);
  if (p->szKept) OsMemFree(p->szKept, __FILE__, __LINE__, OS_LOG_MEM, true);
  cosimpl::Delete(m_ppod, __FILE__, __LINE__);
}

// A constructor cannot return an error, so the result is tested here and a half-made object is
// deleted; the caller gets a usable list or NULL.
COsUsbPnpList* COsUsbPnpList::Create(void* a_pvOwner, const char* a_szFlatbedEntry, const char* a_szKept) {
  COsUsbPnpList* posusbpnplist = OsMemNew(COsUsbPnpList, a_pvOwner, a_szFlatbedEntry, a_szKept);
  if (posusbpnplist && !posusbpnplist->IsUsable()) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> COsUsbPnpList could not be made...");
    OsMemDelete(posusbpnplist);
    return nullptr;
  }
  return posusbpnplist;
}

void COsUsbPnpList::Delete(COsUsbPnpList* a_posusbpnplist) { OsMemDelete(a_posusbpnplist); }

bool COsUsbPnpList::IsUsable() const { return m_ppod && m_ppod->bUsable; }

// Under one hold of the whole-file lock: release the old entry, read the file, write the new
// entry. Each step runs only if the one before succeeded, and the lock is released on every path.
// If the release succeeds and a later step fails, the object is left with no entry.
EOSSTS COsUsbPnpList::Add(const char* a_szEntry, uint32_t* a_pu32FirstSlot, bool a_bKeep) {
  if (!IsUsable() || a_szEntry == nullptr || a_szEntry[0] == 0) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> bad argument...");
    return OS_STS_BADARG;
  }
  OsUsbPnpListPod* p = m_ppod;
  EOSSTS eossts = Lock(p);
  if (eossts != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> Lock failed...");
    return eossts;
  }
  // A second entry replaces this object's first: its locks would otherwise
  // be held with nothing left to release them.
  if (p->u32OwnCount != 0) eossts = ReleaseOwn(p);
  // The read has to follow the release, so that the image shows the old slots as empty, and come
  // before FileAddEntry, which relies on a fresh image and slot count.
  if (eossts == OS_STS_SUCCESS && (eossts = FileRead(p, false)) != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> FileRead failed...");
  } else if (eossts == OS_STS_SUCCESS &&
             (eossts = FileAddEntry(p, a_szEntry, a_pu32FirstSlot, a_bKeep)) != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> FileAddEntry failed...");
  }
  Unlock(p);
  return eossts;
}

// Two questions in one. With a_bOwn it describes this object's own entry; otherwise it asks
// whether the given device is in the list, and then a_posusbinfo may be NULL. A failed lock or
// read is answered as BUSY in both cases.
EOSSTS COsUsbPnpList::Find(OsUsbInfo* a_posusbinfo, const OsUsbFind* a_posusbfind, bool a_bOwn) {
  OSTRACE(OS_LOG_TRACE, "usbpnp>>> Find: enter...");
  if (!IsUsable() || (a_bOwn ? a_posusbinfo == nullptr : a_posusbfind == nullptr)) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> bad argument...");
    return OS_STS_BADARG;
  }
  OsUsbPnpListPod* p = m_ppod;
  if (!LockAndRead(p, "usbpnp>>> Find: exit (FileLock failed)...", "usbpnp>>> Find: exit (FileRead failed)...")) {
    return OS_STS_BUSY;
  }
  const Image& image = p->imageCurrent;
  if (a_bOwn) {
    // Zeroed first: with no own entry, or none that FillOwn accepts, the caller still gets success
    // and an all-zero record.
    std::memset(a_posusbinfo, 0, sizeof(*a_posusbinfo));
    for (uint32_t u32 = p->u32OwnFirst; u32 < p->u32OwnFirst + p->u32OwnCount; u32++) {
      if (image.BeginsEntry(u32) && cosusbpnplist::FillOwn(image.Text(u32), a_posusbinfo)) break;
    }
    Unlock(p);
    return OS_STS_SUCCESS;
  }
  // A wire without a marker gives NULL, which skips the search and ends as not found.
  const char* szMarker = cosusbpnplist::WireMarker(a_posusbfind->eosusbwire);
  bool bFound = false;
  for (uint32_t u32 = 1; u32 < image.Count() && szMarker; u32++) {
    if (!image.BeginsEntry(u32)) continue;
    const std::string strText = image.Text(u32);
    if (strText.find(szMarker) != std::string::npos && cosusbpnplist::FindMatches(strText, a_posusbfind)) {
      bFound = true;
    }
  }
  if (!bFound) {
    OSTRACE(OS_LOG_TRACE, "usbpnp>>> Find: exit (not found)...");
    Unlock(p);
    return OS_STS_FILE_NOTFOUND;
  }
  if (a_posusbinfo) {
    // The record is the caller's own search record, marked online; nothing from the slot's text is
    // copied into it. State 2 counts as connected.
    a_posusbinfo->osusbfind = *a_posusbfind;
    a_posusbinfo->lState = 2;
    a_posusbinfo->osusbfind.eosusbconnection = OS_USBCONNECTION_ONLINE;
  }
  Unlock(p);
  OSTRACE(OS_LOG_TRACE, "usbpnp>>> Find: exit (success)...");
  return OS_STS_SUCCESS;
}

// Returns the lowest slot where the device's entry begins. 0 stands for not found as well as for a
// failed lock or read, and cannot be mistaken for a device because slot 0 is the header.
uint32_t COsUsbPnpList::GetSlot(const char* a_szDevice) {
  if (!IsUsable() || a_szDevice == nullptr || a_szDevice[0] == 0) return 0;
  OsUsbPnpListPod* p = m_ppod;
  if (!LockAndRead(p, "usbpnp>>> COsUsbPnpList::GetSlot: exit (FileLock failed)...",
                   "usbpnp>>> COsUsbPnpList::GetSlot: exit (FileRead failed)...")) {
    return 0;
  }
  const std::string strDevice = a_szDevice;
  const Image& image = p->imageCurrent;
  uint32_t u32Found = 0;
  for (uint32_t u32 = 1; u32 < image.Count() && u32Found == 0; u32++) {
    if (image.BeginsEntry(u32) && cosusbpnplist::SameDevice(image.Text(u32), strDevice)) u32Found = u32;
  }
  Unlock(p);
  if (u32Found) {
    OSTRACE(OS_LOG_TRACE, "usbpnp>>> COsUsbPnpList::GetSlot: exit (success)...%u", u32Found);
  } else {
    OSTRACE(OS_LOG_TRACE, "usbpnp>>> COsUsbPnpList::GetSlot: exit (fail)...");
  }
  return u32Found;
}

EOSSTS COsUsbPnpList::IsResourceAvailable(const char* a_szDeviceFileName) {
  OSTRACE(OS_LOG_TRACE, "usbpnp>>> IsResourceAvailable: enter...");
  if (!IsUsable()) return OS_STS_BUSY;
  OsUsbPnpListPod* p = m_ppod;
  if (!LockAndRead(p, "usbpnp>>> IsResourceAvailable: exit (FileLock failed)...",
                   "usbpnp>>> IsResourceAvailable: exit (FileRead failed)...")) {
    return OS_STS_BUSY;
  }
  const std::string strName = a_szDeviceFileName ? a_szDeviceFileName : "";
  const Image& image = p->imageCurrent;
  bool bRegistered = false;
  bool bInUse = false;
  // The two names may stand in different entries, one registering the device file and another
  // using it as its resource, so the whole list is searched. An empty or NULL name skips the
  // search and ends as not found.
  for (uint32_t u32 = 1; u32 < image.Count() && !strName.empty(); u32++) {
    if (!image.BeginsEntry(u32)) continue;
    const std::string strText = image.Text(u32);
    bRegistered = bRegistered || cosusbpnplist::Value(strText, "devicefilename", 512) == strName;
    bInUse = bInUse || cosusbpnplist::Value(strText, "resourcedevicefilename", 512) == strName;
  }
  Unlock(p);
  // Tested before the use: a name that some entry uses but none registers is not found, not busy.
  // BUSY is also the answer when the list could not be read.
  if (!bRegistered) {
    OSTRACE(OS_LOG_TRACE, "usbpnp>>> IsResourceAvailable: exit (not found)...");
    return OS_STS_FILE_NOTFOUND;
  }
  if (bInUse) {
    OSTRACE(OS_LOG_TRACE, "usbpnp>>> IsResourceAvailable: exit (busy)...");
    return OS_STS_BUSY;
  }
  OSTRACE(OS_LOG_TRACE, "usbpnp>>> IsResourceAvailable: exit (success)...");
  return OS_STS_SUCCESS;
}

// Watches the file through a second file object, apart from the one that holds the locks. It needs
// only the list file object, and a second start fails until MonitorStop has run.
EOSSTS COsUsbPnpList::MonitorStart(OsFileMonitorCallback a_pfncallback, void* a_pvUser) {
  OsUsbPnpListPod* p = m_ppod;
  if (p == nullptr || p->posfileList == nullptr) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> no pnp.list file object...");
    return OS_STS_FAIL;
  }
  if (p->posfileMonitor) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> pnp.list file monitor is already running...");
    return OS_STS_FAIL;
  }
  p->posfileMonitor = OsMemNew(COsFile);
  if (p->posfileMonitor == nullptr) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> OsMemNew failed...");
    return OS_STS_FAIL;
  }
  char szName[512] = {};
  const char* szFailure = nullptr;
  if (p->posfileList->GetName(szName, sizeof(szName)) != OS_STS_SUCCESS) {
    szFailure = "usbpnp>>> GetName failed...";
  } else if (p->posfileMonitor->MonitorFile("COsUsbPnpList::MonitorStart(pnp.list)", szName, a_pfncallback, a_pvUser) !=
             OS_STS_SUCCESS) {
    szFailure = "usbpnp>>> MonitorStart failed...";
  }
  if (szFailure) {
    OSLOG(OS_LOG_ERROR, "%s", szFailure);
    // A monitor that did not start must not stay behind, or the next MonitorStart would report it
    // as already running.
    cosimpl::Delete(p->posfileMonitor, __FILE__, __LINE__);
    return OS_STS_FAIL;
  }
  return OS_STS_SUCCESS;
}

void COsUsbPnpList::MonitorStop() {
  OsUsbPnpListPod* p = m_ppod;
  // Does nothing when no monitor runs, so the destructor can call it in any state.
  if (p == nullptr || p->posfileMonitor == nullptr) return;
  p->posfileMonitor->MonitorStop();
  cosimpl::Delete(p->posfileMonitor, __FILE__, __LINE__);
}

// Answers from the image of the last read, without a lock or a look at the file, so it can be
// behind the file. Before the first read there are no entries to list.
EOSSTS COsUsbPnpList::GetSerialList(char* a_szOut, size_t a_sizeOut) {
  if (a_szOut == nullptr || a_sizeOut == 0) return OS_STS_SUCCESS;
  std::vector<std::string> vstr;
  if (m_ppod) {
    const Image& image = m_ppod->imageCurrent;
    for (uint32_t u32 = 1; u32 < image.Count(); u32++) {
      if (image.BeginsEntry(u32)) vstr.push_back(image.Text(u32));
    }
  }
  std::vector<const char*> vsz;
  // The pointers are collected only after vstr is complete, because a later push_back could move
  // the strings and leave them dangling.
  for (const std::string& str : vstr) vsz.push_back(str.c_str());
  cosusbpnplist::SerialNumbersFromSlots(vsz.data(), static_cast<int32_t>(vsz.size()), a_szOut, a_sizeOut);
  return OS_STS_SUCCESS;
}

EOSSTS COsUsbPnpList::CheckForUpdate(char* a_szOut, size_t a_sizeOut, bool a_bAllEntries, bool a_bQuiet) {
  if (a_szOut == nullptr || a_sizeOut == 0) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> bad argument...");
    return OS_STS_FAIL;
  }
  a_szOut[0] = 0;
  if (!IsUsable()) return OS_STS_FAIL;
  OsUsbPnpListPod* p = m_ppod;
  uint64_t u64Accessed = 0;
  uint64_t u64Written = 0;
  if (!a_bAllEntries) {
    if (p->posfileList->GetFileTimes(&u64Accessed, &u64Written) != OS_STS_SUCCESS) {
      OSLOG(OS_LOG_ERROR, "usbpnp>>> GetFileTimes failed...");
      return OS_STS_FAIL;
    }
    // An unchanged write time ends the call with success and an empty text, without taking the
    // lock. Asking for all entries skips this test.
    if (u64Written == p->u64LastWrite) return OS_STS_SUCCESS;
  }
  if (!a_bQuiet) OSTRACE(OS_LOG_TRACE, "usbpnp>>> pnp.list update detected, trying to get a lock...");
  EOSSTS eossts = Lock(p);
  if (eossts != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> Lock failed...");
    return eossts;
  }
  if (!a_bQuiet) OSTRACE(OS_LOG_TRACE, "usbpnp>>> lock succeeded...");
  eossts = FileCompare(p, a_szOut, a_sizeOut, a_bAllEntries);
  if (eossts != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> FileCompare failed...");
    Unlock(p);
    return eossts;
  }
  // The time is read again after the compare because the sweep inside it may have written to the
  // file. With the earlier time, this object's own write would look like a new change.
  if (p->posfileList->GetFileTimes(&u64Accessed, &u64Written) != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> GetFileTimes failed...");
    Unlock(p);
    return OS_STS_FAIL;
  }
  // Write times may move in coarse steps: a time that is still this second's
  // could be shared by a write right after this report, so it is not kept.
  const int64_t i64WrittenSeconds = static_cast<int64_t>(u64Written / kFileTimeSecond) - kFileTimeEpoch;
  // A write time of 116444736050000000 is second 5 since 1970. At second 6 the difference is 1 and
  // 0 is stored, so the next call reads again; from second 7 on the time is kept.
  p->u64LastWrite = OsTimeNow() - i64WrittenSeconds > 1 ? u64Written : 0;
  Unlock(p);
  return OS_STS_SUCCESS;
}

void COsUsbPnpList::ReleaseSlots() {
  OsUsbPnpListPod* p = m_ppod;
  if (p == nullptr || p->posfileList == nullptr) return;
  if (p->u32OwnCount == 0) {
    p->u32OwnFirst = 0;
    return;
  }
  // If the lock cannot be had, the entry stays as it is: its slots remain locked and recorded as
  // own.
  if (Lock(p) != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> Lock failed...");
    return;
  }
  ReleaseOwn(p);
  Unlock(p);
}

// Rewrites the events in any entry, not only this object's own, with the whole-file lock as
// protection. The second parameter is not used. The image is left unchanged, so the next read by
// this object finds the new text as a difference.
EOSSTS COsUsbPnpList::SetSlotEvents(uint32_t a_u32Slot, uint32_t, const char* a_szEvents) {
  if (a_u32Slot == 0) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> Trying to update slot 0...");
    return OS_STS_FAIL;
  }
  if (!IsUsable()) return OS_STS_FAIL;
  OsUsbPnpListPod* p = m_ppod;
  if (!LockAndRead(p, "usbpnp>>> Lock failed...", "usbpnp>>> FileRead failed...")) return OS_STS_FAIL;
  const Image& image = p->imageCurrent;
  if (!image.BeginsEntry(a_u32Slot)) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> no entry begins in slot %u...", a_u32Slot);
    Unlock(p);
    return OS_STS_FAIL;
  }
  const std::string strNew = cosusbpnplist::WithEvents(image.Text(a_u32Slot), a_szEvents);
  // An empty text from WithEvents means there is nothing to write, which counts as success.
  if (strNew.empty()) {
    Unlock(p);
    return OS_STS_SUCCESS;
  }
  // The new text stays within the entry's own slots, written slot by slot
  // around the lock areas between them.
  const uint32_t u32Slots = image.Extent(a_u32Slot);
  const size_t sizeRoom = size_t(u32Slots) * image.SlotSize();
  // A text that fills the room exactly is accepted. The entry cannot grow, since the slots behind
  // it may belong to another owner.
  if (strNew.size() > sizeRoom) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> events do not fit the entry...%zu of %zu", strNew.size(), sizeRoom);
    Unlock(p);
    return OS_STS_FAIL;
  }
  // The full room is written, padded with zeros, so nothing of a longer old text remains behind a
  // shorter new one.
  std::vector<char> vch(sizeRoom, 0);
  std::memcpy(vch.data(), strNew.data(), strNew.size());
  EOSSTS eossts = OS_STS_SUCCESS;
  for (uint32_t u32 = 0; u32 < u32Slots && eossts == OS_STS_SUCCESS; u32++) {
    eossts = SlotWrite(p, a_u32Slot + u32, vch.data() + size_t(u32) * image.SlotSize());
  }
  if (eossts == OS_STS_SUCCESS && p->posfileList->Flush() != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> Flush failed...%u", a_u32Slot);
    eossts = OS_STS_FAIL;
  }
  Unlock(p);
  return eossts == OS_STS_SUCCESS ? OS_STS_SUCCESS : OS_STS_FAIL;
}

// Includes the header slot, so entries are at 1 up to this count less one. It is 0 until the file
// has been read.
uint32_t COsUsbPnpList::SlotCount() const { return m_ppod ? m_ppod->imageCurrent.Count() : 0; }

// Points into the current image, not to a copy; the next operation that reads the list replaces
// what is there, so the text must be used or copied before that.
const char* COsUsbPnpList::SlotText(uint32_t a_u32Slot) const {
  if (m_ppod == nullptr || a_u32Slot >= m_ppod->imageCurrent.Count()) return nullptr;
  return m_ppod->imageCurrent.Slot(a_u32Slot);
}

uint32_t COsUsbPnpList::OwnFirstSlot() const { return m_ppod ? m_ppod->u32OwnFirst : 0; }

uint32_t COsUsbPnpList::OwnSlotCount() const { return m_ppod ? m_ppod->u32OwnCount : 0; }
