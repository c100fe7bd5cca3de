// The child-process part of the thread object.
#pragma once

#include <cstdint>

#include "osp_event.h"
#include "osp_spawn.h"

struct CosThreadSpawn {
  // Two halves of u32LineBufferSize bytes, one per output pipe, so that the
  // lines of standard output and standard error never mix.
  char* pszLineBuffer = nullptr;
  uint32_t u32LineBufferSize = 0;
  int32_t ai32LineBufferFill[2] = {0, 0};
  uint32_t u32ExitCode = 0;
  uint64_t u64Process = 0;  // the pidfd while the child is thought to run
  osp::SpawnChild child;
  char* pszCommandLine = nullptr;
  osp::Event oseventCancel;
  osp::SpawnPipes pipes;
  bool abEof[2] = {false, false};
  int iNextStream = 0;  // the pipe served first next time, taking turns
  // The design's pipe names; the pipes themselves are anonymous.
  char szStdinName[128] = {};
  char szStdoutName[128] = {};
  char szStderrName[128] = {};
};

class COsThreadImpl;
namespace costhread {

// Closes the pipes and the cancel event and frees the buffers; the child is
// left running.
void SpawnCleanup(CosThreadSpawn* a_pspawn);

}  // namespace costhread
