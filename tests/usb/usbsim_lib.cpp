// A stand-in for a scanner's simulator library: it answers every request
// from a script and keeps what it was handed, so that a test can see what
// the scanner object passed on. Built once with "SimulationCallback" and
// once without it.
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "os_costhread.h"
#include "usbsim.h"

extern "C" {

__attribute__((visibility("default"))) UsbSimCall* SimulationLast() {
  static UsbSimCall s_usbsimcall;
  return &s_usbsimcall;
}

#ifndef USBSIM_NO_ENTRY
// Reads are filled with the request number, all of the buffer; a cancel
// answers 8 (cancelled); an input starting "fail" answers 12 (retry). The
// interrupt wait (no time-out) of a thread blocks until the thread is asked
// to stop, then answers 8 as a cancelled wait does.
__attribute__((visibility("default"))) int32_t SimulationCallback(int32_t a_lRequest, int32_t a_lCancel,
                                                                  void* a_pvInput, uint32_t a_u32Input,
                                                                  void* a_pvOutput, uint32_t a_u32Output,
                                                                  uint32_t* a_pu32Transferred, int32_t a_lTimeoutMs,
                                                                  void* a_pvRecord, void* a_pvThread) {
  UsbSimCall* p = SimulationLast();
  p->lCalls++;
  p->lRequest = a_lRequest;
  p->lCancel = a_lCancel;
  p->pvInput = a_pvInput;
  p->u32Input = a_u32Input;
  p->pvOutput = a_pvOutput;
  p->u32Output = a_u32Output;
  p->lTimeoutMs = a_lTimeoutMs;
  p->pvRecord = a_pvRecord;
  p->pvThread = a_pvThread;
  if (a_lCancel) return 8;
  if (a_lTimeoutMs == -1 && a_pvThread) {
    COsThread* posthread = static_cast<COsThread*>(a_pvThread);
    while (posthread->GetRunRequest() == 1) usleep(1000);
    return 8;
  }
  if (a_pvInput && a_u32Input >= 4 && memcmp(a_pvInput, "fail", 4) == 0) return 12;
  if (a_pvOutput) memset(a_pvOutput, a_lRequest & 0xFF, a_u32Output);
  if (a_pu32Transferred) *a_pu32Transferred = a_u32Output;
  return 0;
}
#endif
}
