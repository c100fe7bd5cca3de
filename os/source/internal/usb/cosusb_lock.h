// Pieces shared by the device lock, the scanner lock protocol and the
// unlock.
#pragma once

#include <cstdint>

#include "internal/usb/cosusb_impl.h"
#include "os_cossts.h"

namespace cosusb {

// How many one-second rounds a scanner may answer "waking" in one lock call
// before the call gives up; its own counters cannot keep the call (and the
// object's spin lock) for ever.
constexpr int32_t kLockWakingRounds = 60;

// The wait between two passes of the lock exchange, 1,000 ms unless a test
// shortens it (a value <= 0 restores it).
void LockSetRetryDelayForTests(int32_t a_lMs);
int32_t LockRetryDelay();

// The retry budgets of one lock call.
struct LockBudgets {
  int32_t lBusy;
  int32_t lOffline;
  int32_t lWaking;
};

enum class LockPass { kGranted, kRetry, kFailed };

// One pass of the lock request and its answer. On kFailed *a_peossts is the
// call's result; the caller lowers the count and runs the forced unlock.
LockPass LockExchange(COsUsbImpl* a_posusbimpl, LockBudgets* a_pbudgets, uint16_t* a_pu16Vid, uint16_t* a_pu16Pid,
                      EOSSTS* a_peossts);

// The unlock request and its answer; never fails the unlock.
void UnlockExchange(COsUsbImpl* a_posusbimpl);

// True for the wires whose lock travels over TCP.
bool LockOverNetwork(uint32_t a_eosusbwire);

// The network lock connection (lock-out and lock-in sockets with their
// echo tests); *a_pblMade tells that this pass made it.
EOSSTS LockConnect(COsUsbImpl* a_posusbimpl, bool* a_pblMade);
// The sockets of the other pipes after a grant over a new lock connection;
// on failure it has run the forced unlock.
EOSSTS LockPipeSockets(COsUsbImpl* a_posusbimpl);

// The object whose device lock call runs on this thread (NULL for none): an
// unlock that the call's own transfers cause (a device gone in the middle
// of the exchange) runs inside the call's spin lock and must not wait for
// it.
OsUsbImplPod*& LockCallOfThisThread();

// The connect-echo switch as the lock call read it (once per process);
// tests make the next lock call read it again.
int32_t LockConnectEcho();
void LockConnectEchoResetForTests();

// The ping lock's byte given back (when held).
void PingUnlock(OsUsbImplPod* a_ppod);

}  // namespace cosusb
