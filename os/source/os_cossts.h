// Status codes: what every call of the library answers. Headers name results
// by these names, never by their numbers.
#pragma once

#include <cstdint>

enum EOSSTS : int32_t {
  OS_STS_SUCCESS = 0,
  OS_STS_FAIL = 1,
  OS_STS_LOWMEMORY = 2,
  OS_STS_BADARG = 3,
  OS_STS_BUSY = 4,
  OS_STS_TIMEOUT = 5,
  OS_STS_ENDOFLIST = 6,
  OS_STS_OFFLINE = 7,
  OS_STS_CANCEL = 8,
  OS_STS_LOCKED = 9,
  OS_STS_UNLOCKED = 10,
  OS_STS_NOTCOMPLETE = 11,
  OS_STS_RETRY = 12,
  OS_STS_PROCESSEXITED = 13,
  OS_STS_NODATA = 14,
  OS_STS_ECDOCUSTOMLEARNFAIL = 15,
  OS_STS_NOTOWNER = 16,
  OS_STS_UPDATE = 17,
  OS_STS_BADXML = 18,
  OS_STS_CRITICALERROR = 19,
  OS_STS_FILE_NOTFOUND = 257,
  OS_STS_FILE_ACCESSDENIED = 258,
  OS_STS_FILE_CREATEFAILED = 259,
  OS_STS_FILE_INUSE = 260,
  OS_STS_FILE_ALREADYEXISTS = 261,
  OS_STS_CALLBACK_CONTINUE = 513,
  OS_STS_CALLBACK_STOP = 514,
};

// The name of a status; values without a name share one process-wide buffer.
const char* OsStsToString(EOSSTS a_eossts);
