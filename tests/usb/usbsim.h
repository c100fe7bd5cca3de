// What the test simulator library keeps of its last call; the library
// answers it from its export "SimulationLast".
#pragma once

#include <cstdint>

extern "C" {

struct UsbSimCall {
  int32_t lCalls;
  int32_t lRequest;
  int32_t lCancel;
  const void* pvInput;
  uint32_t u32Input;
  void* pvOutput;
  uint32_t u32Output;
  int32_t lTimeoutMs;
  void* pvRecord;
  void* pvThread;
};
}
