// The scanner event channel: one scanner's small HTTP web interface, reached
// inside USB bulk transfers or over TCP. The channel names this computer to
// the scanner by a PC id kept in "pcid.txt", registers for the scanner's
// events, posts the operator-panel buttons, long-polls the events and reads
// the scanner's status.
//
// Results are EOSSTS values: OS_STS_SUCCESS done, OS_STS_FAIL failure,
// OS_STS_TIMEOUT no answer in time, OS_STS_OFFLINE the scanner is gone,
// OS_STS_CANCEL the channel is stopping, OS_STS_RETRY the scanner asked to
// come back later (429), OS_STS_NOTOWNER another computer owns the scanner
// (403), OS_STS_UPDATE the filter file was rewritten.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os_cossts.h"
#include "os_costestaccess.h"

class COsDeviceList;
class COsFile;
class COsThread;
class COsUsbHttpImpl;
struct OsUsbFind;
struct OsXmlCallback;

// The header in front of every HTTP text on a scanner's USB event pipes,
// little-endian.
struct OsUsbHttpHeader {
  uint32_t u32TotalLength;  // the text's bytes plus these 8
  uint8_t u8Kind;           // '9' GET, POST and raw, '8' DELETE, 'E' the event long poll
  uint8_t au8Reserved[3];   // zero
};
static_assert(sizeof(OsUsbHttpHeader) == 8);

constexpr uint8_t OS_USBHTTP_KIND_REQUEST = '9';
constexpr uint8_t OS_USBHTTP_KIND_DELETE = '8';
constexpr uint8_t OS_USBHTTP_KIND_EVENT = 'E';

// One operator-panel button.
struct OsOcpButton {
  uint32_t u32Number;
  char szText[1024];
  char szPaperSource[32];      // "ADF", "Flatbed" or "Either"
  char szGraphicLocation[32];  // "Left", "Top", "Bottom" or "Right"
  char* pszImage;              // Base64 of the button image, or ""; owned by the record
  char szProgram[512];
};

// The scanner status read from its status JSON.
struct OsWebApiStatus {
  int32_t lUsbHostConnected;
  int32_t lEthCarrierDetected;
  char szEthIpAddress[64];
  char szWifiIpAddress[64];
  char szEthNetmask[64];
  char szWifiNetmask[64];
  char szEthMacAddress[64];
  char szWifiMacAddress[64];
  int32_t lWifiSignalStrength;
  int32_t lWifiLinkQuality;
  char szWifiBitrate[16];
  char szWifiEssid[64];
  int32_t lLowPowerMode;
  int32_t lFlatbedConnected;
  char szSwUpdateStatus[64];
  char szWifiMode[16];
  char szEthIpMode[16];
  char szWifiStaIpMode[16];
  char szUserMode[16];
  char szHccEnableSsl[16];
  uint32_t u32Vid;
  uint32_t u32Pid;
  char szMfg[64];
  char szMdl[64];
  char szDisplayName[256];
  char szHostName[256];
  char szSerialNum[64];
  char szPlatformVersion[32];
  char szOcpGraphicFormat[64];
  char szOcpGraphicWidth[16];
  char szOcpGraphicHeight[16];
};

// Receives every request and reply text of a channel (optional).
typedef void (*OsUsbHttpTraceFunction)(const char* a_szText);

// Status JSON into a status record, and that into device records and a
// device-list text.
class COsWebApi {
 public:
  // False only when the JSON object cannot be made or the text does not
  // parse. With the clear flag the record is zeroed first.
  static bool Load(const char* a_szJson, OsWebApiStatus* a_poswebapistatus, bool a_bClear);
  // 17 zeroed records indexed by wire (1 USB, 2 Ethernet, 4 Wi-Fi, 16
  // static IP) in one block the caller frees with OsMemFree; NULL when it
  // cannot be had.
  static OsUsbFind* BuildOsUsbFindArray(const OsWebApiStatus* a_poswebapistatus, COsDeviceList* a_posdevicelist,
                                        const char* a_szStaticIpName);
  // A device-list text (a block the caller frees with OsMemFree), or NULL.
  static char* CreateDeviceList(const OsWebApiStatus* a_poswebapistatus, OsUsbFind* a_posusbfindArray,
                                COsDeviceList* a_posdevicelist);
};

// The driver-side end of one scanner's event channel.
class COsUsbHttp {
 public:
  // Never fails outwardly. A maximum of -1 means 9. A folder that is NULL or
  // empty means the scanner service's folders; an existing folder holds
  // every file of the channel (tests). The PC id goes to the buffer when
  // both it and its size are given. With the start flag clear only the PC
  // id is handled.
  COsUsbHttp(int32_t a_i32MaxButtons, const char* a_szFolder, OsUsbHttpTraceFunction a_pfnTrace, uint8_t a_bStart,
             char* a_szPcid, size_t a_sizePcid, uint8_t a_bSkipConfigSettings);
  ~COsUsbHttp();
  COsUsbHttp(const COsUsbHttp&) = delete;
  COsUsbHttp& operator=(const COsUsbHttp&) = delete;

  // Starts the channel once: true when the Monitor thread reports that it
  // runs (at once when already started). The wait for that report is
  // bounded; a thread that never reports stops the channel (false).
  bool MonitorStart(const char* a_szDeviceList, uint8_t a_bKeep, const char* a_szEndpoint);
  // Stops everything once (any thread, any number of times); with the flag
  // it first withdraws this computer's event registration.
  void MonitorStop(uint8_t a_bDelete);
  // The owner's notice of a log-on ("true") or log-off (anything else).
  void MonitorUserChanged(const char* a_szLoggedIn, const char* a_szSessionId, const char* a_szUserName);
  static int32_t MonitorThreadProc(COsThread* a_posthread);
  static int32_t EventThreadProc(COsThread* a_posthread);

  // One HTTP/1.1 request ("GET", "POST", "DELETE" or "RAW"). The reply, when
  // asked for, is a block the caller frees with OsMemFree. The two flags go
  // to the USB reader unchanged.
  EOSSTS WriteRead(const char* a_szMethod, const char* a_szPath, const char* a_szBody, int32_t a_i32BodyLength,
                   char** a_ppszReply, int32_t* a_pi32ReplyLength, int32_t a_i32TimeoutMs, uint8_t a_bErrorReturn,
                   uint32_t* a_pu32HttpStatus, uint8_t a_bWholeReply);
  EOSSTS UsbOpen();
  void UsbClose();
  // Reads and drops whatever the scanner has queued on the bulk-in pipe.
  void DrainUsb(int32_t a_i32TimeoutMs);
  static void DumpTraffic(uint8_t a_bSend, const char* a_szName, const void* a_pvData, uint32_t a_u32Length);
  // The request of the file that QXR_USBHTTPTEST names, once; OS_STS_FAIL
  // when there is none.
  EOSSTS HttpTest();

  // The USB reply reader: the reader loop (thread given, single flag clear)
  // or one reply to the request just sent (single flag set).
  EOSSTS ReadUsb(COsThread* a_posthread, char** a_ppszReply, int32_t* a_pi32ReplyLength, int32_t a_i32TimeoutMs,
                 uint8_t a_bSingleReply, uint8_t a_bErrorReturn, uint8_t a_u8ExpectedKind, uint8_t a_bWholeReply,
                 uint32_t* a_pu32HttpStatus);

  // Monitor thread cycles.
  EOSSTS Monitor(COsThread* a_posthread);
  EOSSTS MonitorUsb(COsThread* a_posthread);
  EOSSTS MonitorNet(COsThread* a_posthread);
  EOSSTS DeleteApiScannerEvent(uint8_t a_bDrain, uint8_t a_bWait, uint8_t a_bLock);
  bool UpdateOcp(uint8_t a_bWake);
  static EOSSTS UpdateOcpCallback(COsFile* a_posfile);
  static bool PrimeFilterFile(uint8_t a_bStartServices, const char* a_szFilterFile, const char* a_szDeviceConfig);

  // The Event thread's body.
  EOSSTS Event(COsThread* a_posthread);

  // Settings, filter file and buttons post.
  EOSSTS GetApiConfigSettings(uint8_t a_bWithdraw);
  EOSSTS PostApiScannerEvent(uint8_t a_bFullForm, uint8_t a_bForce);

  // Handlers of the <ocpbuttons> template.
  EOSSTS EnterOcpbuttons(OsXmlCallback* a_posxmlcallback);
  EOSSTS ExitOcpbuttons(OsXmlCallback* a_posxmlcallback);
  EOSSTS ExitOcpbuttonsDisplayimage(OsXmlCallback* a_posxmlcallback);
  EOSSTS ExitOcpbuttonsDisplaystring(OsXmlCallback* a_posxmlcallback);
  EOSSTS ExitOcpbuttonsSecuritypin(OsXmlCallback* a_posxmlcallback);
  EOSSTS EnterOcpbuttonsButton(OsXmlCallback* a_posxmlcallback);
  EOSSTS ExitOcpbuttonsButton(OsXmlCallback* a_posxmlcallback);
  EOSSTS ExitOcpbuttonsButtonButtonnumber(OsXmlCallback* a_posxmlcallback);
  EOSSTS ExitOcpbuttonsButtonText(OsXmlCallback* a_posxmlcallback);
  EOSSTS ExitOcpbuttonsButtonPapersource(OsXmlCallback* a_posxmlcallback);
  EOSSTS ExitOcpbuttonsButtonFilename(OsXmlCallback* a_posxmlcallback);
  EOSSTS ExitOcpbuttonsButtonOcpgraphiclocation(OsXmlCallback* a_posxmlcallback);
  EOSSTS ExitOcpbuttonsButtonProgram(OsXmlCallback* a_posxmlcallback);
  // The dispatcher finds these by name.
  __attribute__((visibility("default"))) static EOSSTS COsUsbHttp_EnterOcpbuttons(OsXmlCallback* a_posxmlcallback);
  __attribute__((visibility("default"))) static EOSSTS COsUsbHttp_ExitOcpbuttons(OsXmlCallback* a_posxmlcallback);
  __attribute__((visibility("default"))) static EOSSTS COsUsbHttp_ExitOcpbuttonsDisplayimage(
      OsXmlCallback* a_posxmlcallback);
  __attribute__((visibility("default"))) static EOSSTS COsUsbHttp_ExitOcpbuttonsDisplaystring(
      OsXmlCallback* a_posxmlcallback);
  __attribute__((visibility("default"))) static EOSSTS COsUsbHttp_ExitOcpbuttonsSecuritypin(
      OsXmlCallback* a_posxmlcallback);
  __attribute__((visibility("default"))) static EOSSTS COsUsbHttp_EnterOcpbuttonsButton(
      OsXmlCallback* a_posxmlcallback);
  __attribute__((visibility("default"))) static EOSSTS COsUsbHttp_ExitOcpbuttonsButton(OsXmlCallback* a_posxmlcallback);
  __attribute__((visibility("default"))) static EOSSTS COsUsbHttp_ExitOcpbuttonsButtonButtonnumber(
      OsXmlCallback* a_posxmlcallback);
  __attribute__((visibility("default"))) static EOSSTS COsUsbHttp_ExitOcpbuttonsButtonText(
      OsXmlCallback* a_posxmlcallback);
  __attribute__((visibility("default"))) static EOSSTS COsUsbHttp_ExitOcpbuttonsButtonPapersource(
      OsXmlCallback* a_posxmlcallback);
  __attribute__((visibility("default"))) static EOSSTS COsUsbHttp_ExitOcpbuttonsButtonFilename(
      OsXmlCallback* a_posxmlcallback);
  __attribute__((visibility("default"))) static EOSSTS COsUsbHttp_ExitOcpbuttonsButtonOcpgraphiclocation(
      OsXmlCallback* a_posxmlcallback);
  __attribute__((visibility("default"))) static EOSSTS COsUsbHttp_ExitOcpbuttonsButtonProgram(
      OsXmlCallback* a_posxmlcallback);

 private:
  friend struct OsTestAccess;

  COsUsbHttpImpl* GetImpl() const { return m_posusbhttpimpl; }

  COsUsbHttpImpl* m_posusbhttpimpl;
};

// A PNG file for a source image, scaled to the width and height; its path
// goes to the buffer.
bool OsUsbUserImageToPng(char* a_szPath, size_t a_sizePath, int32_t a_i32Width, int32_t a_i32Height,
                         const char* a_szSource);
