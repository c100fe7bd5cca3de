// Still-image USB devices over libusb and udev, standing in for the system's
// still-image driver: a device list from udev, device files
// "\\.\Usbscan<n>" and pipe files "\\.\Usbscan<n>\<j>", overlapped reads,
// writes and driver requests as asynchronous libusb transfers whose
// completion is a pollable descriptor, and the driver's error numbers.
//
// A device counts when one of its interfaces is vendor-specific (class 0xFF)
// or still-image (class 6); that interface is claimed when a file of the
// device is opened. Devices are numbered in order of arrival, the lowest free
// number first, and keep their number while attached.
//
// One libusb context and one event thread per process, started on first use
// and ended by StiShutdown (which the device stack's static tear-down calls).
//
// Every call answers 0 or one of the error numbers below; no libusb or udev
// type shows here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace osp {

// The error numbers the transfer code classifies (the values of the
// platform the design was written for).
constexpr uint32_t kStiErrorSuccess = 0;
constexpr uint32_t kStiErrorFileNotFound = 2;
constexpr uint32_t kStiErrorAccessDenied = 5;
constexpr uint32_t kStiErrorInvalidHandle = 6;
constexpr uint32_t kStiErrorNotReady = 21;              // busy
constexpr uint32_t kStiErrorGenFailure = 31;            // anything unclassified
constexpr uint32_t kStiErrorNotSupported = 50;          // a request this layer does not serve
constexpr uint32_t kStiErrorInvalidParameter = 87;      // bad sizes or arguments
constexpr uint32_t kStiErrorSemTimeout = 121;           // the transfer's time-out ran out
constexpr uint32_t kStiErrorOperationAborted = 995;     // stall, or cancelled
constexpr uint32_t kStiErrorIoIncomplete = 996;         // StiGetResult without waiting, still running
constexpr uint32_t kStiErrorIoPending = 997;            // started; completion comes on StiCompletionFd
constexpr uint32_t kStiErrorDeviceNotConnected = 1167;  // unplugged: the device is offline
constexpr uint32_t kStiErrorNoSystemResources = 1450;   // out of memory

// The driver's requests (codes as the transfer code sends them).
constexpr uint32_t kStiIoctlCancelIo = 0x80002004;
constexpr uint32_t kStiIoctlWaitOnDeviceEvent = 0x80002008;
constexpr uint32_t kStiIoctlGetChannelAlignRqst = 0x80002014;
constexpr uint32_t kStiIoctlResetPipe = 0x8000201C;
constexpr uint32_t kStiIoctlGetUsbDescriptor = 0x80002020;
constexpr uint32_t kStiIoctlSendUsbRequest = 0x80002024;
constexpr uint32_t kStiIoctlGetPipeConfiguration = 0x80002028;
constexpr uint32_t kStiIoctlSetTimeout = 0x8000202C;

// IOCTL_GET_CHANNEL_ALIGN_RQST's answer: the interrupt-in endpoint's
// wMaxPacketSize (0 without one) and the bulk-in endpoint's as the read and
// the write alignment.
struct StiChannelInfo {
  uint32_t u32EventChannelSize;
  uint32_t u32ReadDataAlignment;
  uint32_t u32WriteDataAlignment;
};
static_assert(sizeof(StiChannelInfo) == 12);

// IOCTL_GET_USB_DESCRIPTOR's input: type 1 (device) answers the 18-byte
// device descriptor, type 2 (configuration) the active configuration's.
struct StiDescriptorRequest {
  uint8_t u8DescriptorType;
  uint8_t u8Index;
  uint16_t u16LanguageId;
};
static_assert(sizeof(StiDescriptorRequest) == 4);

// Pipe types of StiPipeInfo.
constexpr uint32_t kStiPipeControl = 0;
constexpr uint32_t kStiPipeIsochronous = 1;
constexpr uint32_t kStiPipeBulk = 2;
constexpr uint32_t kStiPipeInterrupt = 3;

// One endpoint of the claimed interface, in descriptor order; entry j is the
// pipe file "\\.\Usbscan<n>\<j>".
struct StiPipeInfo {
  uint16_t u16MaximumPacketSize;
  uint8_t u8EndpointAddress;
  uint8_t u8Interval;
  uint32_t u32PipeType;
};
static_assert(sizeof(StiPipeInfo) == 8);

constexpr uint32_t kStiMaxPipes = 8;

// IOCTL_GET_PIPE_CONFIGURATION's answer.
struct StiPipeConfiguration {
  uint32_t u32NumberOfPipes;
  StiPipeInfo apipeinfo[kStiMaxPipes];
};
static_assert(sizeof(StiPipeConfiguration) == 68);

// IOCTL_SEND_USB_REQUEST's input: a control transfer of uLength bytes
// (wValue uOffset, wIndex uIndex). The data go to or come from the output
// buffer of the request (pbyData when no output buffer is given), and never
// more than that buffer holds. bmRequestType is the request type, either as
// its two bits (0 standard, 1 class, 2 vendor) or as the setup byte's bits
// 5 and 6 (0x00, 0x20, 0x40), recipient bits included in the latter form;
// the direction is fTransferDirectionIn.
struct StiIoBlockEx {
  uint32_t uOffset;
  uint32_t uLength;
  uint8_t* pbyData;
  uint32_t uIndex;
  uint8_t bRequest;
  uint8_t bmRequestType;
  uint8_t fTransferDirectionIn;
  uint8_t bReserved;
};

// IOCTL_SET_TIMEOUT's input, in seconds; 0 is no time-out. The read time-out
// applies to every later bulk-in read, the write one to bulk-out writes and
// control requests, the event one to interrupt waits, on every file of the
// device.
struct StiTimeout {
  uint32_t u32TimeoutRead;
  uint32_t u32TimeoutWrite;
  uint32_t u32TimeoutEvent;
};
static_assert(sizeof(StiTimeout) == 12);

// IOCTL_RESET_PIPE's input on the device file; on a pipe file the file's own
// endpoint is reset (its halt cleared) whatever the input.
constexpr uint32_t kStiResetReadDataPipe = 1;
constexpr uint32_t kStiResetWriteDataPipe = 2;

// One attached still-image device.
struct StiDeviceInfo {
  uint32_t u32Number = 0;   // n of "\\.\Usbscan<n>"
  std::string strFileName;  // "\\.\Usbscan<n>"
  uint16_t u16Vid = 0;
  uint16_t u16Pid = 0;
  uint16_t u16BcdDevice = 0;
  uint16_t u16BcdUsb = 0;
  std::string strSerial;        // the device's serial, else its port path ("1-4.2")
  bool bHasSerial = false;      // strSerial is the device's own
  std::string strManufacturer;  // empty when the device has none
  std::string strProduct;
  std::string strDevnode;  // "/dev/bus/usb/001/002"
  std::string strSyspath;  // udev's path of the device
  uint8_t u8BusNumber = 0;
  uint8_t u8DeviceAddress = 0;
  uint8_t u8Configuration = 0;  // bConfigurationValue of the configuration read
  uint8_t u8Interface = 0;      // the still-image interface and its setting
  uint8_t u8AltSetting = 0;
  uint8_t u8InterfaceClass = 0;
  std::vector<StiPipeInfo> vecpipeinfo;   // that interface's endpoints, at most kStiMaxPipes
  std::vector<uint8_t> vecu8Descriptors;  // device descriptor, then the configurations
};

// The attached still-image devices in number order (the list is read from
// udev at each call).
uint32_t StiListDevices(std::vector<StiDeviceInfo>* a_pvecdevices);
// The device of one number; kStiErrorFileNotFound when none is attached.
uint32_t StiGetDevice(uint32_t a_u32Number, StiDeviceInfo* a_pdevice);

// Parses a file name: true with the number and the pipe (-1 for the device
// file itself). Case is ignored, "/" is read as "\".
bool StiParseFileName(const char* a_szName, uint32_t* a_pu32Number, int32_t* a_pi32Pipe);

// Reads the still-image interface from a device's descriptors (as sysfs
// gives them: the device descriptor, then the configurations). False when
// the bytes are damaged or the device has no such interface.
bool StiParseDescriptors(const uint8_t* a_pu8, size_t a_size, StiDeviceInfo* a_pdevice);

// An open device or pipe file. One transfer at a time per file (the
// caller serialises); StiCancel and StiShut may come from another thread
// while a transfer runs, StiClose and StiFree only once none can.
struct StiFile;

// Opens the file of that name: the libusb device is opened and its
// interface claimed (shared by every file of the device).
// kStiErrorFileNotFound for an unknown name or pipe,
// kStiErrorDeviceNotConnected when the device left while it was opened.
// When another process holds the interface the file opens all the same (so
// that the channel alignment can be asked), and its transfers answer
// kStiErrorNotReady until the interface is free.
uint32_t StiOpen(const char* a_szName, StiFile** a_ppfile);
// Cancels what is running (and waits for it), releases the device with the
// last file: StiShut, then StiFree.
void StiClose(StiFile* a_pfile);
// The two halves of StiClose for a file other threads may still use: StiShut
// cancels what runs (waking every wait on its completion) and makes every
// later start answer kStiErrorOperationAborted; the file stays valid. StiFree,
// once nobody uses the file any more, releases the device with the last
// file and frees it.
void StiShut(StiFile* a_pfile);
void StiFree(StiFile* a_pfile);

// Readable while the file's last transfer has completed and its result is
// not yet taken.
int StiCompletionFd(const StiFile* a_pfile);

// Starts a read (bulk-in, or interrupt-in on an interrupt pipe file) or a
// write (bulk-out) into or from the caller's buffer, which must stay valid
// until the transfer has completed: kStiErrorIoPending, or the error that
// kept it from starting. Reads on the device file use the bulk-in endpoint,
// writes the bulk-out one.
uint32_t StiStartRead(StiFile* a_pfile, void* a_pvBuffer, uint32_t a_u32Size);
uint32_t StiStartWrite(StiFile* a_pfile, const void* a_pvBuffer, uint32_t a_u32Size);
// A driver request. Those answered at once (channel alignment, descriptor,
// pipe configuration, time-out, reset pipe) answer 0 with the byte count in
// *a_pu32Returned; a control request and an event wait answer
// kStiErrorIoPending and complete like a read. kStiErrorNotSupported for an
// unknown code, kStiErrorInvalidParameter for wrong sizes.
uint32_t StiDeviceIoControl(StiFile* a_pfile, uint32_t a_u32Code, const void* a_pvIn, uint32_t a_u32InSize,
                            void* a_pvOut, uint32_t a_u32OutSize, uint32_t* a_pu32Returned);
// The result of the file's last started transfer: 0 with the byte count, or
// its error. Without a_bWait a running transfer answers kStiErrorIoIncomplete;
// with it the call waits for the completion. Taking the result clears the
// completion descriptor. a_pi32Detail (may be NULL) receives libusb's own
// code for StiErrorText.
uint32_t StiGetResult(StiFile* a_pfile, uint32_t* a_pu32Transferred, bool a_bWait, int32_t* a_pi32Detail);
// Cancels the running transfer and waits until it has really completed (its
// result is then kStiErrorOperationAborted unless it finished first); 0
// also when nothing was running.
uint32_t StiCancel(StiFile* a_pfile);

// The error of the last call on this thread that failed without a transfer
// result (the libusb code, for StiErrorText).
int32_t StiLastDetail();
// "LIBUSB_TRANSFER_TIMED_OUT -> 121 (semaphore time-out)": libusb's name of
// the detail and the mapped error, for the log.
std::string StiErrorText(uint32_t a_u32Error, int32_t a_i32Detail);
// The mapping of a libusb error code (negative) or transfer status (not
// negative) onto the error numbers above.
uint32_t StiMapDetail(int32_t a_i32Detail);

// Ends the event thread and the libusb context; the next use starts them
// again. While a file is still open nothing is ended (its transfers need
// the thread) and the answer is kStiErrorNotReady.
uint32_t StiShutdown();

// The registry view of the attached devices (the keys the still-image
// driver keeps), under HKEY_LOCAL_MACHINE:
// "SYSTEM\CurrentControlSet\Control\Class\{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}"
// with one subkey "%04u" per device (CreateFileName, MatchingDeviceId,
// ProviderName, DriverDesc), "SYSTEM\CurrentControlSet\Services\usbscan\Enum"
// (Count, "0", "1", ...: "USB\VID_vvvv&PID_pppp\<serial>"),
// "SYSTEM\CurrentControlSet\Enum\USB\VID_vvvv&PID_pppp\<serial>" (Driver,
// the class key below "Control\Class") and the interface keys below
// "SYSTEM\CurrentControlSet\Control\DeviceClasses\{6bdd1fc6-...}" (Linked).
// Key paths are "\" separated and compared without case.
//
// True when the key lies in the view.
bool StiRegIsViewKey(const char* a_szKey);
// True for the keys above the view ("SYSTEM", ...): they exist, and their
// subkeys include the view's besides the file-backed ones.
bool StiRegIsAboveView(const char* a_szKey);
// As the registry's calls (osp_registry.h), answered from the device list:
// 0, ENOENT, ERANGE (with the size needed).
bool StiRegKeyExists(const char* a_szKey);
int StiRegQueryValue(const char* a_szKey, const char* a_szName, uint32_t* a_pu32Type, void* a_pvData,
                     uint32_t* a_pu32Size);
int StiRegEnumSubkeys(const char* a_szKey, std::vector<std::string>* a_pvecstrNames);
int StiRegEnumValues(const char* a_szKey, std::vector<std::string>* a_pvecstrNames);

// A change notification on the view: its descriptor turns readable when a
// USB device arrives or leaves (udev's monitor; the view may have changed).
// StiNotifyRearm takes what is pending, so that the descriptor waits for the
// next change.
struct StiNotify;
uint32_t StiNotifyOpen(StiNotify** a_ppnotify);
int StiNotifyFd(const StiNotify* a_pnotify);
// The number of device changes taken (0 when nothing was pending).
uint32_t StiNotifyRearm(StiNotify* a_pnotify);
void StiNotifyClose(StiNotify* a_pnotify);

}  // namespace osp
