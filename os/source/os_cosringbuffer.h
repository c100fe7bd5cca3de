// A one-way byte stream between two processes through a file-backed shared
// mapping: one process writes records into a ring, the other reads them, and
// either may read or write a 64-byte user area in the ring's header.
//
// No call blocks. Every operation except Peek takes the file's first-byte
// lock without waiting and answers OS_STS_BUSY when the other process holds
// it (retry); a full ring (writer) or an empty ring (reader) answers
// OS_STS_NODATA (wait for the other side's event). Misuse answers OS_STS_FAIL
// and changes nothing.
//
// The file is never trusted: a header or record that does not fit the
// mapping answers OS_STS_FAIL and nothing outside the mapping is touched. A
// file that the other process shrinks under the mapping damages the ring: the
// call that finds it and every later one answer OS_STS_FAIL (Peek 0).
//
// Unlike the other components this object holds its state directly. One
// thread at a time per object.
#pragma once

#include <cstdint>

#include "os_cossts.h"

class COsRingBuffer {
 public:
  COsRingBuffer();
  ~COsRingBuffer();
  COsRingBuffer(const COsRingBuffer&) = delete;
  COsRingBuffer& operator=(const COsRingBuffer&) = delete;

  // Creates the ring file (a temporary one: its name goes when the creator
  // lets it go, a peer already connected keeps its view) with room for
  // a_u32DataSize bytes of records, and claims the writer role (a_bWriter)
  // or the reader role. OS_STS_SUCCESS or OS_STS_FAIL.
  EOSSTS Create(const char* a_szFile, bool a_bWriter, uint32_t a_u32DataSize);
  // Maps an existing ring and claims the role; a role already claimed is
  // refused. OS_STS_SUCCESS, OS_STS_FAIL, or OS_STS_BUSY when the other
  // process holds the lock.
  EOSSTS Connect(const char* a_szFile, bool a_bWriter);
  // Writer: one record of up to a_u32Length bytes from a_pvData +
  // a_u32Offset; a ring with less room writes a part and reports its size
  // in a_pu32Written (may be NULL). OS_STS_SUCCESS, OS_STS_FAIL, OS_STS_BUSY
  // or OS_STS_NODATA (full).
  EOSSTS Write(const void* a_pvData, uint32_t a_u32Offset, uint32_t a_u32Length, uint32_t* a_pu32Written);
  // Reader: up to a_u32Size bytes of the current record into a_pvBuffer +
  // a_u32Offset; a_pu32Left receives what is still unread in that record.
  // Either out may be NULL. OS_STS_SUCCESS, OS_STS_FAIL, OS_STS_BUSY or
  // OS_STS_NODATA (empty).
  EOSSTS Read(void* a_pvBuffer, uint32_t a_u32Offset, uint32_t a_u32Size, uint32_t* a_pu32Read, uint32_t* a_pu32Left);
  // Reader: the bytes left in the next record, 0 when empty (or not a
  // reader); takes no lock.
  uint32_t Peek();
  // Either role: min(size, 64) bytes into or out of the user area; the
  // count goes to the out (may be NULL). OS_STS_SUCCESS, OS_STS_FAIL or
  // OS_STS_BUSY.
  EOSSTS UserAreaWrite(const void* a_pvData, uint32_t a_u32Size, uint32_t* a_pu32Written);
  EOSSTS UserAreaRead(void* a_pvBuffer, uint32_t a_u32Size, uint32_t* a_pu32Read);
  // The same without the lock, for flags that the other end only sets.
  EOSSTS UserAreaPeek(void* a_pvBuffer, uint32_t a_u32Size, uint32_t* a_pu32Read);
  // Lets the mapping go; the role claimed in the file is not given back.
  void Disconnect();
  int32_t GetUserAreaSize() const { return m_i32UserAreaSize; }
  // The file shrank under the mapping: nothing more can be read or written.
  bool IsDamaged() const { return m_bDamaged; }

  static constexpr int32_t kHeaderSize = 88;
  static constexpr int32_t kRecordHeaderSize = 16;
  static constexpr int32_t kUserAreaSize = 64;

 private:
  EOSSTS LockAndLoad();
  void StoreAndUnlock();
  void Unlock();
  // Runs the view accesses of one call; false when the file was found
  // shrunk, and the ring is then damaged.
  template <typename F>
  bool Guarded(F a_f);
  EOSSTS DamagedFail();
  // Under the guard and the lock: a_f works on the header copy and answers
  // whether it goes back to the file. *a_peossts: the lock's result.
  template <typename F>
  bool Locked(F a_f, EOSSTS* a_peossts);

  int32_t m_i32HeaderSize;
  int32_t m_i32RecordHeaderSize;
  int32_t m_i32UserAreaSize;
  uint8_t* m_pu8View;       // NULL when neither created nor connected
  uint8_t m_u8Writer;       // 1 writer, 0 reader
  uint8_t m_u8RecordsRead;  // whole records read, modulo 256
  uint8_t m_au8Header[kHeaderSize];
  uint8_t m_au8Record[kRecordHeaderSize];
  uint32_t m_u32Mapped;  // bytes the view really covers
  bool m_bDamaged;       // the file shrank under the mapping
};
