// The ring file: an 88-byte header (version, created flag, total size, free
// bytes, write and read offsets, write counter, user area) followed by the
// record area. A record is a 16-byte header (length, bytes already read)
// and its data padded to 8; a record header is never split, its data may
// continue at the start of the record area.
//
// Everything read from the file is checked against the mapping before it is
// used: the other process may be broken or hostile.
#include "os_cosringbuffer.h"

#include <cstring>

#include "os_coslog.h"
#include "os_cosglobals.h"
#include "os_cosmemshared.h"
#include "internal/task/cosringbuffer_ring.h"
#include "osp_crashguard.h"

using namespace cosringbuffer;

namespace {

constexpr uint32_t kMaxData = 0x7FFFFFFFu - kHeader - kRecord;

// Adding 7 and clearing the low three bits moves a size up to the next multiple of 8: 13 becomes
// 20 and then 16, while 16 becomes 23 and falls back to 16.
constexpr uint32_t Round8(uint32_t a_u32) { return (a_u32 + 7u) & ~7u; }

}  // namespace

COsRingBuffer::COsRingBuffer()
    : m_i32HeaderSize(kHeaderSize),
      m_i32RecordHeaderSize(kRecordHeaderSize),
      m_i32UserAreaSize(kUserAreaSize),
      m_pu8View(nullptr),
      m_u8Writer(0),
      m_u8RecordsRead(0),
      m_au8Header{},
      m_au8Record{},
      m_u32Mapped(0),
      m_bDamaged(false) {}

COsRingBuffer::~COsRingBuffer() { Disconnect(); }

// Can be called repeatedly: without a view there is nothing to free. The damage flag is cleared
// too, so the object can go through Create or Connect again. m_u8Writer keeps its old value, which
// has no effect because the calls that use the role test the view first.
void COsRingBuffer::Disconnect() {
  if (m_pu8View != nullptr) {
    OsMemFree(m_pu8View, __FILE__, __LINE__, OS_LOG_MEM, true);
    m_pu8View = nullptr;
    m_u32Mapped = 0;
  }
  m_bDamaged = false;
}

// The other process can shrink the file under the mapping, and a touch past
// its new end raises SIGBUS: every access to the view runs under a guard,
// and a ring found so is given up.
template <typename F>
bool COsRingBuffer::Guarded(F a_f) {
  int iSignal = 0;
  if (osp::FaultGuard(a_f, &iSignal)) return true;
  // The fault cut a_f short, so an unlock at its end never ran. The lock is released here without
  // storing the header copy; otherwise the other process would go on getting OS_STS_BUSY.
  Unlock();
  m_bDamaged = true;
  OSLOG(OS_LOG_ERROR, "ring file shrank under its mapping...<%u> <%s>", m_u32Mapped, osp::CrashSignalName(iSignal));
  return false;
}

// Gives two answers: the return value says whether the view could be touched, *a_peossts whether
// the lock was taken. When the lock is busy a_f does not run, so callers test the return value,
// then the status, and only then the result a_f left them.
template <typename F>
bool COsRingBuffer::Locked(F a_f, EOSSTS* a_peossts) {
  return Guarded([&] {
    *a_peossts = LockAndLoad();
    if (*a_peossts != OS_STS_SUCCESS) return;
    if (a_f()) {
      StoreAndUnlock();
    } else {
      // The changed header copy is dropped, so offsets and counters in the file stay as they were
      // before the call.
      Unlock();
    }
  });
}

EOSSTS COsRingBuffer::DamagedFail() {
  OSLOG(OS_LOG_ERROR, "ring is damaged, its file shrank...");
  return OS_STS_FAIL;
}

// Takes the first-byte lock without waiting and copies the header in.
EOSSTS COsRingBuffer::LockAndLoad() {
  if (OsMemSharedLock(m_pu8View, __FILE__, __LINE__) != OS_STS_LOCKED) {
    OSTRACE(OS_LOG_TRACE, "memory is currently locked, need to retry");
    return OS_STS_BUSY;
  }
  // Checks and updates work on this private copy, so a number cannot change between its check and
  // its use. It touches the view, so callers run it inside Guarded. After OS_STS_BUSY the copy is
  // stale and must not be used.
  std::memcpy(m_au8Header, m_pu8View, kHeader);
  return OS_STS_SUCCESS;
}

void COsRingBuffer::StoreAndUnlock() {
  // The header goes back before the lock is released, or the other process could load the old
  // offsets. All 88 bytes are stored, user area included, so a change made there by someone
  // without the lock is overwritten.
  std::memcpy(m_pu8View, m_au8Header, kHeader);
  Unlock();
}

void COsRingBuffer::Unlock() { (void)OsMemSharedUnlock(m_pu8View, __FILE__, __LINE__); }

EOSSTS COsRingBuffer::Create(const char* a_szFile, bool a_bWriter, uint32_t a_u32DataSize) {
  // One object holds one ring: Disconnect has to come before another Create or Connect.
  if (m_pu8View != nullptr || a_szFile == nullptr || a_szFile[0] == 0) {
    OSLOG(OS_LOG_ERROR, "memory already created or connected to");
    return OS_STS_FAIL;
  }
  if (a_u32DataSize > kMaxData) {
    OSLOG(OS_LOG_ERROR, "requested size too large");
    return OS_STS_FAIL;
  }
  // The extra record header lets a single record of the requested size fit. For 100 bytes this is
  // 88 + 104 + 16 = 208; every further record pays for its own header out of the data room.
  const uint32_t u32Total = kHeader + Round8(a_u32DataSize) + kRecord;
  EOSSTS eossts = OS_STS_FAIL;
  uint8_t* pu8 = static_cast<uint8_t*>(OsMemSharedAlloc(OS_SHAREDALLOC_CREATETEMPORARY, a_szFile, u32Total, 0,
                                                        static_cast<int32_t>(u32Total), OS_SHAREDLOCK_LOCK, 0, __FILE__,
                                                        __LINE__, &eossts));
  if (pu8 == nullptr) {
    OSLOG(OS_LOG_ERROR, "unable to create the memory");
    return OS_STS_FAIL;
  }
  // A fresh file of our own: nobody else can hold its lock yet.
  if (OsMemSharedLock(pu8, __FILE__, __LINE__) != OS_STS_LOCKED) {
    // m_pu8View is not set yet, so Disconnect would free nothing and the mapping has to be
    // released by hand.
    OsMemFree(pu8, __FILE__, __LINE__, OS_LOG_MEM, true);
    OSLOG(OS_LOG_ERROR, "unable to create the memory");
    return OS_STS_FAIL;
  }
  m_pu8View = pu8;
  m_u32Mapped = u32Total;
  std::memset(m_au8Header, 0, sizeof(m_au8Header));
  m_au8Header[kOffVersion] = 1;
  m_au8Header[kOffCreated] = 1;
  Put32(m_au8Header + kOffTotal, u32Total);
  // The whole record area starts out free: 120 bytes of a 208-byte ring.
  Put32(m_au8Header + kOffFree, u32Total - kHeader);
  // Only the creator's own offset is set, to the start of the record area. The other stays 0,
  // which Connect reads as an unclaimed role; 0 lies inside the header and so cannot be a record
  // position.
  Put32(m_au8Header + (a_bWriter ? kOffWrite : kOffRead), kHeader);
  // The lock has been held since before the header was built, so a peer that respects it sees
  // either a busy ring or a complete header.
  if (!Guarded([&] { StoreAndUnlock(); })) {
    Disconnect();
    return OS_STS_FAIL;
  }
  m_u8Writer = a_bWriter ? 1 : 0;
  m_u8RecordsRead = 0;
  OSTRACE(OS_LOG_TRACE, a_bWriter ? "created as a writer process" : "created as a reader process");
  return OS_STS_SUCCESS;
}

EOSSTS COsRingBuffer::Connect(const char* a_szFile, bool a_bWriter) {
  if (m_pu8View != nullptr || a_szFile == nullptr || a_szFile[0] == 0) {
    OSLOG(OS_LOG_ERROR, "memory already created or connected to");
    return OS_STS_FAIL;
  }
  EOSSTS eossts = OS_STS_FAIL;
  uint8_t* pu8 = static_cast<uint8_t*>(
      OsMemSharedAlloc(OS_SHAREDALLOC_OPEN, a_szFile, 0, 0, -1, OS_SHAREDLOCK_NONE, 0, __FILE__, __LINE__, &eossts));
  OsMemSettings osmemsettings{};
  // A mapping whose size cannot be queried is useless, as no offset could be checked against it;
  // it is freed and handled like a failed open.
  if (pu8 != nullptr && OsMemSharedQuery(pu8, &osmemsettings, true) != OS_STS_SUCCESS) {
    OsMemFree(pu8, __FILE__, __LINE__, OS_LOG_MEM, true);
    pu8 = nullptr;
  }
  if (pu8 == nullptr) {
    OSLOG(OS_LOG_ERROR, "unable to map view of file");
    return OS_STS_FAIL;
  }
  m_pu8View = pu8;
  // The size comes from the mapping, not from the total in the header, and is the bound handed to
  // the later header and record checks.
  m_u32Mapped = osmemsettings.u32ViewSize;
  // Has to precede LockAndLoad, which copies 88 bytes from the view without checking its size.
  if (m_u32Mapped < kHeader + kRecord) {
    OSLOG(OS_LOG_ERROR, "ring header check failed...<%s> <%u>", a_szFile, m_u32Mapped);
    Disconnect();
    return OS_STS_FAIL;
  }
  // What the header says; the view stays only when a role was claimed.
  enum { kClaimed, kBusy, kVersion, kBadHeader, kInUse } eResult = kClaimed;
  const size_t szOff = a_bWriter ? kOffWrite : kOffRead;
  // The role is tested and claimed under one lock, so two processes cannot both find it free. The
  // lambda only notes the outcome; logging and Disconnect follow once the lock is released.
  const bool bGuarded = Guarded([&] {
    if (LockAndLoad() != OS_STS_SUCCESS) {
      eResult = kBusy;
      return;
    }
    Layout layout{};
    if (m_au8Header[kOffVersion] != 1) {
      eResult = kVersion;
    } else if (!CheckHeader(m_au8Header, m_u32Mapped, &layout)) {
      eResult = kBadHeader;
    } else if (Get32(m_au8Header + szOff) != 0) {
      eResult = kInUse;
    }
    if (eResult != kClaimed) {
      Unlock();
      return;
    }
    Put32(m_au8Header + szOff, kHeader);
    StoreAndUnlock();
  });
  // Both tests are needed: after a fault eResult may still hold its initial kClaimed.
  if (!bGuarded || eResult != kClaimed) {
    if (eResult == kVersion) OSLOG(OS_LOG_ERROR, "version number not compatible");
    if (eResult == kBadHeader) OSLOG(OS_LOG_ERROR, "ring header check failed...<%s> <%u>", a_szFile, m_u32Mapped);
    if (eResult == kInUse) {
      OSLOG(OS_LOG_ERROR, a_bWriter ? "writer process is already in use" : "reader process is already in use");
    }
    Disconnect();
    // A busy ring is unmapped as well, so a retry is a complete new Connect.
    return bGuarded && eResult == kBusy ? OS_STS_BUSY : OS_STS_FAIL;
  }
  m_u8Writer = a_bWriter ? 1 : 0;
  m_u8RecordsRead = 0;
  OSTRACE(OS_LOG_TRACE, a_bWriter ? "connected as a writer process" : "connected as a reader process");
  return OS_STS_SUCCESS;
}

EOSSTS COsRingBuffer::Write(const void* a_pvData, uint32_t a_u32Offset, uint32_t a_u32Length, uint32_t* a_pu32Written) {
  // The source offset is not checked against anything: the caller's buffer must hold a_u32Offset +
  // a_u32Length bytes.
  if (m_pu8View == nullptr || m_u8Writer != 1 || a_pvData == nullptr || a_u32Length == 0) {
    OSLOG(OS_LOG_ERROR, "memory not created/connected OR not setup as writer");
    return OS_STS_FAIL;
  }
  if (m_bDamaged) return DamagedFail();
  EOSSTS eossts = OS_STS_FAIL;
  Result result = Result::kCorrupt;
  uint32_t u32Count = 0;
  if (!Locked(
          [&] {
            result = WriteRecord(m_pu8View, m_u32Mapped, m_au8Header, m_au8Record,
                                 static_cast<const uint8_t*>(a_pvData) + a_u32Offset, a_u32Length, &u32Count);
            // Only a finished record sends the header back; a full or corrupt ring keeps its old
            // one.
            return result == Result::kDone;
          },
          &eossts)) {
    return OS_STS_FAIL;
  }
  if (eossts != OS_STS_SUCCESS) return eossts;
  if (result == Result::kFull) {
    // Here u32Count is the free space found, not a number of bytes written, so a_pu32Written is
    // left alone.
    OSTRACE(OS_LOG_TRACE, "not enough free space, need to retry...%d < (%d + %d)", static_cast<int>(u32Count),
            static_cast<int>(kRecord), 8);
    return OS_STS_NODATA;
  }
  if (result != Result::kDone) {
    OSLOG(OS_LOG_ERROR, "ring header check failed...<%u>", m_u32Mapped);
    return OS_STS_FAIL;
  }
  OSTRACE(OS_LOG_TRACE, "wrote %d bytes to memory", static_cast<int>(u32Count));
  // May be less than asked: if 200 of 300 bytes went in, the caller sends the rest with the offset
  // raised by 200 and a length of 100.
  if (a_pu32Written != nullptr) *a_pu32Written = u32Count;
  return OS_STS_SUCCESS;
}

EOSSTS COsRingBuffer::Read(void* a_pvBuffer, uint32_t a_u32Offset, uint32_t a_u32Size, uint32_t* a_pu32Read,
                           uint32_t* a_pu32Left) {
  if (m_pu8View == nullptr || m_u8Writer != 0 || a_pvBuffer == nullptr || a_u32Size == 0) {
    OSLOG(OS_LOG_ERROR, "memory not created/connected OR not setup as reader");
    return OS_STS_FAIL;
  }
  if (m_bDamaged) return DamagedFail();
  EOSSTS eossts = OS_STS_FAIL;
  Result result = Result::kCorrupt;
  uint32_t u32Count = 0;
  uint32_t u32Left = 0;
  bool bWhole = false;
  if (!Locked(
          [&] {
            result =
                ReadRecord(m_pu8View, m_u32Mapped, m_au8Header, m_au8Record,
                           static_cast<uint8_t*>(a_pvBuffer) + a_u32Offset, a_u32Size, &u32Count, &u32Left, &bWhole);
            return result == Result::kDone;
          },
          &eossts)) {
    return OS_STS_FAIL;
  }
  if (eossts != OS_STS_SUCCESS) return eossts;
  if (result == Result::kEmpty) {
    OSTRACE(OS_LOG_TRACE, "no data to read");
    return OS_STS_NODATA;
  }
  if (result != Result::kDone) {
    OSLOG(OS_LOG_ERROR, "ring header check failed...<%u>", m_u32Mapped);
    return OS_STS_FAIL;
  }
  // A record fetched in pieces counts once. With a 40-byte buffer, a 100-byte record takes three
  // calls, leaving 60, 20 and 0. The counter wraps from 255 to 0.
  if (bWhole) ++m_u8RecordsRead;
  if (a_pu32Left != nullptr) *a_pu32Left = u32Left;
  OSTRACE(OS_LOG_TRACE, "read %d bytes from memory", static_cast<int>(u32Count));
  if (a_pu32Read != nullptr) *a_pu32Read = u32Count;
  return OS_STS_SUCCESS;
}

uint32_t COsRingBuffer::Peek() {
  if (m_pu8View == nullptr || m_u8Writer != 0) {
    OSLOG(OS_LOG_ERROR, "memory not created/connected OR not setup as reader");
    return 0;
  }
  if (m_bDamaged) return 0;
  // No lock: the header may be changing under us, so every number is
  // checked against the mapping before it is followed.
  uint32_t u32Left = 0;
  // The guard's result can be ignored: after a fault u32Left is still 0 and IsDamaged tells the
  // difference from an empty ring. Overwriting the header copy does no harm, since each locked
  // call loads it afresh.
  Guarded([&] {
    std::memcpy(m_au8Header, m_pu8View, kHeader);
    u32Left = PeekRecord(m_pu8View, m_u32Mapped, m_au8Header, m_au8Record);
  });
  return u32Left;
}

EOSSTS COsRingBuffer::UserAreaWrite(const void* a_pvData, uint32_t a_u32Size, uint32_t* a_pu32Written) {
  if (m_pu8View == nullptr || a_pvData == nullptr) {
    OSLOG(OS_LOG_ERROR, "memory not created/connected");
    return OS_STS_FAIL;
  }
  if (m_bDamaged) return DamagedFail();
  // A size of 100 is cut to 64; a size of 0 succeeds with a count of 0.
  const uint32_t u32Count = a_u32Size < kUser ? a_u32Size : kUser;
  EOSSTS eossts = OS_STS_FAIL;
  if (!Locked(
          [&] {
            // Changes only the header copy, and returning true makes Locked store it. A 10-byte
            // write leaves the other 54 bytes as loaded under the lock.
            std::memcpy(m_au8Header + kOffUser, a_pvData, u32Count);
            return true;
          },
          &eossts)) {
    return OS_STS_FAIL;
  }
  if (eossts != OS_STS_SUCCESS) return eossts;
  OSTRACE(OS_LOG_TRACE, "wrote %d bytes to user area", static_cast<int>(u32Count));
  if (a_pu32Written != nullptr) *a_pu32Written = u32Count;
  return OS_STS_SUCCESS;
}

EOSSTS COsRingBuffer::UserAreaPeek(void* a_pvBuffer, uint32_t a_u32Size, uint32_t* a_pu32Read) {
  if (m_pu8View == nullptr || a_pvBuffer == nullptr) {
    OSLOG(OS_LOG_ERROR, "memory not created/connected");
    return OS_STS_FAIL;
  }
  if (m_bDamaged) return DamagedFail();
  const uint32_t u32Count = a_u32Size < kUser ? a_u32Size : kUser;
  // Copies straight from the view, so it may catch a write by the other process half done. After a
  // fault the caller's buffer may be partly filled.
  if (!Guarded([&] { std::memcpy(a_pvBuffer, m_pu8View + kOffUser, u32Count); })) return OS_STS_FAIL;
  if (a_pu32Read != nullptr) *a_pu32Read = u32Count;
  return OS_STS_SUCCESS;
}

EOSSTS COsRingBuffer::UserAreaRead(void* a_pvBuffer, uint32_t a_u32Size, uint32_t* a_pu32Read) {
  if (m_pu8View == nullptr || a_pvBuffer == nullptr) {
    OSLOG(OS_LOG_ERROR, "memory not created/connected");
    return OS_STS_FAIL;
  }
  if (m_bDamaged) return DamagedFail();
  EOSSTS eossts = OS_STS_FAIL;
  // Does not go through Locked, because there is no header change to store.
  if (!Guarded([&] { eossts = LockAndLoad(); })) return OS_STS_FAIL;
  if (eossts != OS_STS_SUCCESS) return eossts;
  const uint32_t u32Count = a_u32Size < kUser ? a_u32Size : kUser;
  // Needs no guard, as it reads the object's own copy and not the view.
  std::memcpy(a_pvBuffer, m_au8Header + kOffUser, u32Count);
  Unlock();
  OSTRACE(OS_LOG_TRACE, "read %d bytes from user data", static_cast<int>(u32Count));
  if (a_pu32Read != nullptr) *a_pu32Read = u32Count;
  return OS_STS_SUCCESS;
}
