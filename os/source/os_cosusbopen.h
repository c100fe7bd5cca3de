// What a driver tells the scanner connection about the pipes it wants, what
// the connection keeps about the chosen device and its open pipes, and the
// records its callbacks receive.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os_cossts.h"
#include "os_cossync.h"
#include "os_cosusbfind.h"
#include "os_cosusbtypes.h"

class COsUsb;
class COsSocket;
class COsThread;

// The logical pipes; a value is also the index of its slot and of its
// per-pipe tables. OS_USBPIPE_LAST is the row of the device-wide callbacks.
enum EOSUSBPIPE : int32_t {
  OS_USBPIPE_UNDEFINED = 0,
  OS_USBPIPE_BULKIN = 1,
  OS_USBPIPE_BULKOUT = 2,
  OS_USBPIPE_CONTROL = 3,  // on USB the device file itself
  OS_USBPIPE_IMAGEFRONT = 4,
  OS_USBPIPE_IMAGEREAR = 5,
  OS_USBPIPE_INTERRUPT = 6,
  OS_USBPIPE_BULKINTERRUPT = 7,  // the USB open turns it into pipe 6
  OS_USBPIPE_LOCKIN = 8,
  OS_USBPIPE_LOCKOUT = 9,
  OS_USBPIPE_MGRIN = 10,
  OS_USBPIPE_MGROUT = 11,
  OS_USBPIPE_BULKOUTINTERRUPT = 12,
  OS_USBPIPE_LAST = 13,
};

// Slots of a pipe description and entries of the per-pipe tables.
constexpr int32_t OS_USBOPEN_PIPES = 14;

// Pipe flags, a bit set.
enum EOSUSBPIPEFLAGS : uint32_t {
  OS_USBPIPEFLAGS_UNDEFINED = 0,
  OS_USBPIPEFLAGS_PAUSE = 1,                   // another process may pause this pipe
  OS_USBPIPEFLAGS_ALTERNATE = 2,               // another process may hand it alternate data
  OS_USBPIPEFLAGS_MONITORBUTTONEVENTS = 4,     // kept only when the opener monitors buttons
  OS_USBPIPEFLAGS_NOTMONITORBUTTONEVENTS = 8,  // kept only when it does not
  OS_USBPIPEFLAGS_BULKINTERRUPT = 16,          // the interrupt pipe is a bulk endpoint
  OS_USBPIPEFLAGS_LAST = 257,
  OS_USBPIPEFLAGS_REMOVEFROMWINDOWS = 32,
  OS_USBPIPEFLAGS_REMOVEFROMNET = 64,  // dropped when reached through the service
  OS_USBPIPEFLAGS_OPENUSBRESET = 128,  // carried only
  OS_USBPIPEFLAGS_WINDOWSSKIPRESET = 256,
};

// One pipe slot; a pipe of 0 ends a list.
struct OsUsbOpenPipe {
  EOSUSBPIPE eosusbpipe;
  uint8_t ucEndpoint;  // the low four bits of the endpoint address
  uint32_t ulFlags;    // EOSUSBPIPEFLAGS
  char szSocketPort[16];
};

// The caller's pipe description. The caller's list starts at slot 0 and
// ends at the first slot whose pipe is 0 or OS_USBPIPE_LAST or more; in the
// connection's own copy slot k describes pipe k.
struct OsUsbOpen {
  OsUsbFind* pvHandle;  // the chosen device, from FindFirst or FindNext
  uint8_t blModels;     // set by the open: 1 "models", 0 "flatbed"
  uint8_t blButtonMonitor;
  uint8_t blNoDeviceLock;
  int32_t lDeviceLockTimeout;
  uint8_t ucConfiguration;
  uint8_t ucInterface;
  uint8_t ucAlternate;
  OsUsbOpenPipe aosusbopenpipe[OS_USBOPEN_PIPES];
  uint8_t blKeepOnClose;
  char szResourceModelName[64];
  char szResourceDeviceType[64];
  char szResourceDeviceFileName[64];
  OsUsbFind osusbfind;  // filled from the chosen device when its wire is still 0
};

// The asynchronous transfer record of one pipe: the event its completion
// sets and what the platform layer keeps of the transfer in flight.
struct OsUsbOverlapped {
  OsSyncHandle hEvent;
  uint32_t u32Transferred;
  uint32_t u32Status;
  void* pvTransfer;
};

// The wait list of a pipe: its transfer event, its cancel event, then its
// pause and alternate events when they exist.
struct OsUsbWait {
  uint32_t u32Count;
  OsSyncHandle ah[8];
};

// One known device: a probe entry or the record Init allocates. Copying it
// copies the record, the state and every per-pipe table.
struct OsUsbInfo {
  OsUsbFind osusbfind;
  int32_t lState;  // 2 and 3 count as connected
  COsSocket* apossocket[OS_USBOPEN_PIPES];
  int32_t ahPipe[OS_USBOPEN_PIPES];  // -1 closed; entry 3 is the device file
  OsUsbOverlapped aoverlapped[OS_USBOPEN_PIPES];
  OsSyncHandle ahCancel[OS_USBOPEN_PIPES];
  OsSyncHandle ahPause[OS_USBOPEN_PIPES];
  OsSyncHandle ahAlternate[OS_USBOPEN_PIPES];
  OsSyncHandle ahMutex[OS_USBOPEN_PIPES];
  OsUsbWait await[OS_USBOPEN_PIPES];
};

// Callback types.
enum EOSUSBCALLBACK : int32_t {
  OS_USBCALLBACK_UNDEFINED = 0,
  OS_USBCALLBACK_TRANSFER = 1,           // per pipe: a transfer or interrupt frame ended
  OS_USBCALLBACK_CONNECTIONCHANGED = 2,  // device-wide
  OS_USBCALLBACK_DEVICE3 = 3,            // device-wide, stored only
  OS_USBCALLBACK_PIPE4 = 4,              // per pipe, stored only
  OS_USBCALLBACK_SIMULATION = 5,         // per pipe: the simulator, called with its own arguments
  OS_USBCALLBACK_DEVICE6 = 6,            // device-wide, stored only
  OS_USBCALLBACK_DEVICE7 = 7,            // device-wide, stored only
  OS_USBCALLBACK_PNPLISTCHANGED = 8,     // device-wide: this device changed in the pnp list
  OS_USBCALLBACK_LAST = 9,
};

// Entries per pipe row of the callback table.
constexpr int32_t OS_USBCALLBACK_ROW = 10;

// Connection events of a OS_USBCALLBACK_CONNECTIONCHANGED record.
constexpr int32_t OS_USBCONNECTIONEVENT_ONLINE = 1;
constexpr int32_t OS_USBCONNECTIONEVENT_GONE = 2;
constexpr int32_t OS_USBCONNECTIONEVENT_STILLONLINE = 3;

// An interrupt request handed to the interrupt thread.
struct OsUsbInterrupt {
  uint32_t u32Size;
  COsUsb* posusb;
  EOSUSBPIPE eosusbpipe;
  void* pvCommand;
  uint32_t u32Command;
  void* pvData;
  uint32_t u32Data;
  uint32_t u32Transferred;
};

// The record every callback of a scanner connection receives, zeroed and
// then filled by the caller.
struct OsUsbCallback {
  uint32_t u32Size;
  EOSUSBPIPE eosusbpipe;  // 13 for the pnp change, 0 for a connection change
  EOSUSBCALLBACK eosusbcallback;
  void* pvContext;
  int32_t lVid;  // of alternate data taken by a read, else 0
  int32_t lPid;
  char szSerialNumber[256];
  int32_t lTimeout;
  int32_t lReserved;
  int32_t lEnded;  // 1 in the last record of an interrupt thread that failed
  OsUsbInterrupt osusbinterrupt;
  int32_t lConnectionEvent;  // OS_USBCONNECTIONEVENT_...
  uint8_t abReserved[12];
  COsUsb* posusb;
};

typedef EOSSTS (*OsUsbCallbackFunction)(OsUsbCallback* a_posusbcallback);

// The simulator's entry ("SimulationCallback"), stored as a pipe's
// OS_USBCALLBACK_SIMULATION entry: request, cancel flag, input and its size,
// output and its size, where to report the bytes moved, time-out in ms (-1
// for the interrupt wait), the caller's record and thread (NULL on the
// network).
typedef EOSSTS (*OsUsbSimulationFunction)(int32_t a_lRequest, int32_t a_lCancel, void* a_pvInput, uint32_t a_u32Input,
                                          void* a_pvOutput, uint32_t a_u32Output, uint32_t* a_pu32Transferred,
                                          int32_t a_lTimeoutMs, OsUsbCallback* a_posusbcallback,
                                          COsThread* a_posthread);
