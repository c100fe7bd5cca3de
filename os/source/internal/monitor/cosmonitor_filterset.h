// The pieces of COsMonitor::FilterSet that its paths share: the state of one
// call, the hand-shake with the scanner service over the family's files, and
// the pairing over the network.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os_cosfileops.h"
#include "os_cossts.h"
#include "os_cosusbhttp.h"

class COsMonitorImpl;
class COsSocket;
struct OsUsbFind;

namespace cosmonitor {

// The service's answers take this long at most over USB and the network.
constexpr int32_t kFilterUsbWaitMs = 20000;
constexpr int32_t kFilterNetWaitMs = 30000;
// Lock wait of a read of the family's files.
constexpr int32_t kFilterReadLockMs = 10000;
// A filter without devices: the service drops the family's scanners.
inline constexpr char kFilterEmpty[] = "<devicelist></devicelist>";

constexpr size_t kPairingAddressMax = 8;
constexpr size_t kPairingAddressSize = 128;

// The addresses or host names a pairing text names, in order: at most the
// first eight items between spaces. A pairing code (an item of eight or more
// characters without ".") read as hexadecimal, with "o" for 0 and "l" or "i"
// for 1 in any case, is the IPv4 address of its first eight digits; anything
// else stays as written. Answers how many there are.
size_t PairingAddresses(const char* a_szPairing, char (*a_aszAddress)[kPairingAddressSize]);

// Where a FilterSet call goes after a step.
enum class FilterStep { kExit, kBounce2, kCheck };

// One FilterSet call.
struct FilterRun {
  COsMonitorImpl* p = nullptr;
  // The answer unless the filter was confirmed.
  EOSSTS eossts = OS_STS_SUCCESS;
  bool bConfirmed = false;
  // The scanner keeps one computer as its owner: its answer in ".pistatus"
  // decides.
  bool bSinglePc = false;
  bool bExempt = false;
  int32_t i32TlsLevel = 1;
  char szPi[OS_FILE_PATH_SIZE] = {};
  char szPiStatus[OS_FILE_PATH_SIZE] = {};
  char szPiFilterSet[OS_FILE_PATH_SIZE] = {};
  char szFilter[OS_FILE_PATH_SIZE] = {};
  char szInquiry[OS_FILE_PATH_SIZE] = {};
  char szList[OS_FILE_PATH_SIZE] = {};
  OsWebApiStatus oswebapistatus = {};
  // The entries found for bounce 2 (OsMemFree), or NULL for none.
  OsUsbFind* posusbfindArray = nullptr;
  COsSocket* possocket = nullptr;
  char** pszDeviceListOut = nullptr;
};

// Sets the result of a failed step; a step that failed without a status of
// its own is OS_STS_FAIL.
void FilterFail(FilterRun* a_prun, EOSSTS a_eossts);

// Deletes one of the family's files when it is there.
void FilterDelete(const char* a_szPath);

// Writes a text as the whole of one of the family's files, replaced as one
// step (OsFileReplaceFile, mode 0664: the drivers of every user write it);
// the result of a failure.
EOSSTS FilterWrite(FilterRun* a_prun, const char* a_szPath, const char* a_szText);

// The service's answer: the family's list file meets the condition in time.
// A wait that runs out is logged and becomes the result.
bool FilterWaitList(FilterRun* a_prun, const char* a_szCondition, int32_t a_i32TimeoutMs);

// The pairing path: the scanner found at one of the pairing text's
// addresses, else the family's earlier filter put back.
FilterStep FilterPairing(FilterRun* a_prun, const char* a_szPairing);

}  // namespace cosmonitor
