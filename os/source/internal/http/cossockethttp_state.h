// The HTTP request state of a socket, made by its first request and
// released when the socket closes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "osp_curl.h"
#include "osp_event.h"

constexpr int32_t kOsHttpReplySize = 0x200000;
constexpr size_t kOsHttpHeaderBufferSize = 0x20000;
constexpr int kOsHttpHeaderLines = 64;  // at most 63 used

struct OsSocketHttp {
  osp::Event ospeventDone;   // manual reset: the whole response was read
  osp::Event ospeventError;  // manual reset: a failure, or HttpCancel
  uint8_t* pu8Reply;         // OsMemAlloc block, handed to the caller on success
  int32_t i32ReplySize;
  int32_t i32ReplyLength;
  bool bReplyTooLong;
  char achHeaders[kOsHttpHeaderBufferSize];  // the response's header lines, each terminated
  size_t sizeHeaders;
  const char* apszHeaderLines[kOsHttpHeaderLines];
  int iHeaderLines;
  int32_t i32Status;
  osp::CurlMulti* pcurlmulti;  // this socket's transfers and kept connections
  char szCachedHost[256];      // TLS security level 0 only
  char szCachedAddress[64];
};

// For the library's stop: the request machinery once no socket uses it.
void OsSocketHttpTerminateStatic();
