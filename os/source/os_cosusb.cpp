// The facade of the scanner connection: every call checks that the object
// has an implementation and answers a fixed failure when it has none.
#include "os_cosusb.h"

#include "internal/core/cosimpl.h"
#include "internal/usb/cosusb_impl.h"
#include "internal/usb/cosusb_transfer.h"
#include "os_cosdevicelist.h"
#include "os_cosdnsresolver.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_costhread.h"
#include "os_costime.h"

COsUsb::COsUsb(COsResource* a_posresource, const char* a_szFlatbedDeviceFile, const char* a_szFlatbedFriendlyName,
               const char* a_szFlatbedSerialNumber, bool a_blSkipClose, EOSMONITORMODE a_eosmonitormode,
               const char* a_szDeviceConfig, const char* a_szMonitorName, OsMonitorCallback a_pfnosmonitorcallback,
               void* a_pvMonitorUser, bool a_blStartPrograms, char* a_szFilterReport, int32_t a_lFilterReportSize,
               bool a_blFilterLoad)
    : m_posusbimpl(nullptr) {
  // The new object stays in a local variable until it has passed the checks below, so m_posusbimpl
  // is either null or was usable when stored. The other members rely on that null to recognise a
  // failed construction.
  COsUsbImpl* posusbimpl =
      cosimpl::New<COsUsbImpl>(__FILE__, __LINE__, "COsUsbImpl", this, a_posresource, a_szFlatbedDeviceFile,
                               a_szFlatbedFriendlyName, a_szFlatbedSerialNumber, a_blSkipClose, a_eosmonitormode,
                               a_szDeviceConfig, a_szMonitorName, a_pfnosmonitorcallback, a_pvMonitorUser,
                               a_blStartPrograms, a_szFilterReport, a_lFilterReportSize, true, a_blFilterLoad);
  if (posusbimpl == nullptr) return;
  // An abandoned construction leaves the facade without implementation.
  if (!posusbimpl->IsUsable()) {
    cosimpl::Delete(posusbimpl, __FILE__, __LINE__);
    return;
  }
  // The back-pointer holds the address of this facade, so the facade has to stay where it is while
  // the implementation lives. It is set before m_posusbimpl.
  posusbimpl->GetPod()->m_posusb = this;
  m_posusbimpl = posusbimpl;
}

namespace {

// With 10 ms between tries, 100 tries spend about one second sleeping, plus the time taken inside
// Close itself.
constexpr int32_t kCloseTries = 100;
constexpr int32_t kCloseRetryMs = 10;

// Another thread's close answers busy until it is done.
void CloseRetried(COsUsbImpl* a_posusbimpl, bool a_blKeepState, const char* a_szCaller, int a_iLine) {
  // Any answer but success leads to another try, not just busy. After the last one the function
  // logs and returns, so the callers get no status and carry on.
  for (int32_t l = 0; l < kCloseTries; l++) {
    if (a_posusbimpl->Close(a_blKeepState, a_szCaller, a_iLine) == OS_STS_SUCCESS) return;
    OsSleep(kCloseRetryMs);
  }
  OSLOG(OS_LOG_ERROR, "Unable to fully close COsUsbImpl, exiting anyways...");
}

}  // namespace

COsUsb::~COsUsb() {
  OSTRACE(OS_LOG_TRACE, "In ~COsUsb...");
  if (m_posusbimpl) {
    // The close comes before the delete because it works on the implementation. The false means
    // that no state is asked to be kept.
    CloseRetried(m_posusbimpl, false, __FILE__, __LINE__);
    OSTRACE(OS_LOG_TRACE, "mem>>> addr:%p delete-object", static_cast<void*>(m_posusbimpl));
    cosimpl::Delete(m_posusbimpl, __FILE__, __LINE__);
  }
}

// Closes the connection but keeps the implementation object, which is deleted in the destructor.
// The caller's name and line are passed down in place of this function's own.
void COsUsb::Close(bool a_blKeepState, const char* a_szCaller, int a_iLine) {
  // The macro leaves the function here when there is no usable implementation and logs the text.
  // Where a fourth argument is given, it is the value returned; it differs between members, so
  // check it before relying on a result.
  COSIMPL_OR_RETURN(m_posusbimpl, OS_LOG_ERROR, "m_posusbimpl is null...");
  CloseRetried(m_posusbimpl, a_blKeepState, a_szCaller, a_iLine);
}

// Has to come before Ioctl, which refuses to work until the pod holds a device record.
EOSSTS COsUsb::Init(uint32_t a_eosusbwire, const char* a_szDeviceList, const char* a_szModelFolder,
                    COsFile* a_posfileSimulator) {
  COSIMPL_OR_RETURN(m_posusbimpl, OS_LOG_ERROR, "m_posusbimpl is null...", OS_STS_FAIL);
  return m_posusbimpl->Init(a_eosusbwire, a_szDeviceList, a_szModelFolder, a_posfileSimulator);
}

// The facade keeps no search position. Whatever FindNext needs in order to go on has to come from
// a_posusbfind or from the implementation, and the group is passed again with each call.
EOSSTS COsUsb::FindFirst(OsUsbFind* a_posusbfind, const char* a_szGroup) {
  COSIMPL_OR_RETURN(m_posusbimpl, OS_LOG_ERROR, "m_posusbimpl is null...", OS_STS_FAIL);
  return m_posusbimpl->FindFirst(a_posusbfind, a_szGroup);
}

EOSSTS COsUsb::FindNext(OsUsbFind* a_posusbfind, const char* a_szGroup) {
  COSIMPL_OR_RETURN(m_posusbimpl, OS_LOG_ERROR, "m_posusbimpl is null...", OS_STS_FAIL);
  return m_posusbimpl->FindNext(a_posusbfind, a_szGroup);
}

// Has its own next function, as FindFirstProbed has; the three searches go to different
// implementation functions, so keep first and next from the same pair.
EOSSTS COsUsb::FindFirstRegistered(OsUsbFind* a_posusbfind) {
  COSIMPL_OR_RETURN(m_posusbimpl, OS_LOG_ERROR, "m_posusbimpl is null...", OS_STS_FAIL);
  return m_posusbimpl->FindFirstRegistered(a_posusbfind);
}

EOSSTS COsUsb::FindNextRegistered(OsUsbFind* a_posusbfind) {
  COSIMPL_OR_RETURN(m_posusbimpl, OS_LOG_ERROR, "m_posusbimpl is null...", OS_STS_FAIL);
  return m_posusbimpl->FindNextRegistered(a_posusbfind);
}

EOSSTS COsUsb::FindFirstProbed(OsUsbFind* a_posusbfind) {
  COSIMPL_OR_RETURN(m_posusbimpl, OS_LOG_ERROR, "m_posusbimpl is null...", OS_STS_FAIL);
  return m_posusbimpl->FindFirstProbed(a_posusbfind);
}

EOSSTS COsUsb::FindNextProbed(OsUsbFind* a_posusbfind) {
  COSIMPL_OR_RETURN(m_posusbimpl, OS_LOG_ERROR, "m_posusbimpl is null...", OS_STS_FAIL);
  return m_posusbimpl->FindNextProbed(a_posusbfind);
}

EOSSTS COsUsb::LoadOsUsbOpen(const char* a_szXml, OsUsbOpen* a_posusbopen) {
  COSIMPL_OR_RETURN(m_posusbimpl, OS_LOG_ERROR, "usb>>> m_posusbimpl is null...", OS_STS_FAIL);
  return m_posusbimpl->LoadOsUsbOpen(a_szXml, a_posusbopen);
}

EOSSTS COsUsb::Open(OsUsbOpen* a_posusbopen, bool a_blConnect) {
  COSIMPL_OR_RETURN(m_posusbimpl, OS_LOG_ERROR, "m_posusbimpl is null...", OS_STS_FAIL);
  return m_posusbimpl->Open(a_posusbopen, a_blConnect);
}

// Checks the request and then routes it by the wire of the current device. The order matters: the
// entry has to be held before the device record is read, and the record supplies the wire that
// sets the size limit and picks the route.
EOSSTS COsUsb::Ioctl(int32_t a_eosusbioctl, void* a_pvCommand, uint32_t a_u32Command, void* a_pvData,
                     uint32_t a_u32Data, uint32_t* a_pu32Transferred, int32_t a_lTimeoutMs) {
  COSIMPL_OR_RETURN(m_posusbimpl, OS_LOG_ERROR, "m_posusbimpl is null...", OS_STS_FAIL);
  OsUsbImplPod* p = m_posusbimpl->GetPod();
  // The request reads the device record from here on.
  const cosusb::TransferEntry entry(p);
  // Entered is tested first, so the record pointer is not read without the entry. The entry object
  // lives until the function returns and so covers the whole transfer made in the switch below.
  if (!entry.Entered() || p->m_posusbinfo == nullptr) {
    OSLOG(OS_LOG_ERROR, "usb>>> must call init first...");
    return OS_STS_FAIL;
  }
  // A device that is not open fails without a log line. The flag is read with an atomic load,
  // since other threads may change it.
  if (p->m_lIsOpen.load() == 0) return OS_STS_FAIL;
  // Read once, so that the size limit and the switch below act on the same wire.
  const uint32_t u32Wire = p->m_posusbinfo->osusbfind.eosusbwire;
  const uint64_t u64Chunk = m_posusbimpl->GetChunkSize(u32Wire, false);
  // Compared in 64 bits, so a large limit is not cut down. The limit itself is allowed: with a
  // limit of 1000, 1000 bytes pass and 1001 are refused. An oversized request is turned down whole
  // and not split, so the caller has to divide it.
  if (uint64_t(a_u32Data) > u64Chunk) {
    OSLOG(OS_LOG_ERROR, "usb>>> ioctl data size exceeds max chunk size...%ld > %ld", long(a_u32Data), long(u64Chunk));
    return OS_STS_FAIL;
  }
  switch (u32Wire) {
    case OS_USBWIRE_USB:
    case OS_USBWIRE_1394:
      return cosusb::IoctlUsb(m_posusbimpl, a_eosusbioctl, a_pvCommand, a_u32Command, a_pvData, a_u32Data,
                              a_pu32Transferred, 0, a_lTimeoutMs);
    // The three network wires share the socket path and differ here just in the limit looked up
    // above.
    case OS_USBWIRE_ETHER:
    case OS_USBWIRE_WIFI:
    case OS_USBWIRE_STATICIP:
      return m_posusbimpl->IoctlSocket(a_eosusbioctl, a_pvCommand, a_u32Command, a_pvData, a_u32Data, a_pu32Transferred,
                                       0, a_lTimeoutMs);
    // A newly added wire needs a case above; without one its requests end here as failures.
    default: OSLOG(OS_LOG_ERROR, "unrecognized eosusbwire...%d", int(u32Wire)); return OS_STS_FAIL;
  }
}

// Answers a plain number and not an EOSSTS, so a missing implementation shows as 0 and must not be
// read as a status.
int32_t COsUsb::SetTimeout(EOSUSBPIPE a_eosusbpipe, int32_t a_lTimeoutMs) {
  COSIMPL_OR_RETURN(m_posusbimpl, OS_LOG_ERROR, "m_posusbimpl is null...", 0);
  return cosusb::SetTimeout(m_posusbimpl, a_eosusbpipe, a_lTimeoutMs);
}

// Despite the shorter name, this is the counterpart of DeviceUnlock below; both go to the device
// lock of the implementation.
EOSSTS COsUsb::Lock(int32_t a_lTimeoutMs) {
  COSIMPL_OR_RETURN(m_posusbimpl, OS_LOG_ERROR, "m_posusbimpl is null...", OS_STS_FAIL);
  return m_posusbimpl->DeviceLock(a_lTimeoutMs, "Lock");
}

EOSSTS COsUsb::DeviceUnlock() {
  COSIMPL_OR_RETURN(m_posusbimpl, OS_LOG_ERROR, "usb>>> m_posusbimpl is null...", OS_STS_FAIL);
  return m_posusbimpl->DeviceUnlock(false);
}

// Without an implementation the answer is 0, which a caller testing for nonzero takes as not
// locked.
int32_t COsUsb::IsDeviceLocked() {
  COSIMPL_OR_RETURN(m_posusbimpl, OS_LOG_ERROR, "m_posusbimpl is null...", 0);
  return m_posusbimpl->IsDeviceLocked();
}

// Returns nothing, and without an implementation writes neither the text nor the length. Callers
// should set both to known values first.
void COsUsb::GetResourceLockTask(char* a_szTask, size_t a_sizeTask, size_t* a_psizeLength, int32_t a_lTaskId) {
  COSIMPL_OR_RETURN(m_posusbimpl, OS_LOG_ERROR, "m_posusbimpl is null...");
  m_posusbimpl->GetResourceLockTask(a_szTask, a_sizeTask, a_psizeLength, a_lTaskId);
}

EOSSTS COsUsb::IsResourceAvailable(const char* a_szDeviceFileName) {
  // Answers busy instead of failure, so a missing implementation makes the resource look taken and
  // not free.
  COSIMPL_OR_RETURN(m_posusbimpl, OS_LOG_ERROR, "usb>>> m_posusbimpl is null...", OS_STS_BUSY);
  return m_posusbimpl->IsResourceAvailable(a_szDeviceFileName);
}

EOSSTS COsUsb::PnpAdd(const char* a_szDeviceXml) {
  // Busy here can also mean that there is no implementation, a state that does not pass with time,
  // so a caller that retries on busy needs a limit on its tries.
  COSIMPL_OR_RETURN(m_posusbimpl, OS_LOG_ERROR, "usb>>> m_posusbimpl is null...", OS_STS_BUSY);
  return m_posusbimpl->PnpAdd(a_szDeviceXml);
}

void COsUsb::Remove() {
  COSIMPL_OR_RETURN(m_posusbimpl, OS_LOG_ERROR, "usb>>> m_posusbimpl is null...");
  m_posusbimpl->Remove();
}

// A failure for want of an implementation leaves a_szOut unwritten, so read the buffer after
// success alone.
EOSSTS COsUsb::PnpListSerialNumbers(char* a_szOut, size_t a_sizeOut) {
  COSIMPL_OR_RETURN(m_posusbimpl, OS_LOG_ERROR, "m_posusbimpl is null...", OS_STS_FAIL);
  return m_posusbimpl->PnpListSerialNumbers(a_szOut, a_sizeOut);
}

const char* COsUsb::GetDeviceChangeText() {
  COSIMPL_OR_RETURN(m_posusbimpl, OS_LOG_ERROR, "m_posusbimpl is null...", "");
  const char* sz = m_posusbimpl->GetPod()->m_pszDeviceChange;
  // Null is turned into an empty string, so callers can use the result without a test. The text
  // belongs to the implementation: do not free it or keep it beyond the life of this object.
  return sz ? sz : "";
}

// The facade stores neither the function nor the context. With no implementation the registration
// fails, and the callback will not run through this object.
EOSSTS COsUsb::RegisterCallback(EOSUSBPIPE a_eosusbpipe, EOSUSBCALLBACK a_eosusbcallback,
                                OsUsbCallbackFunction a_pfnosusbcallback, void* a_pvContext) {
  COSIMPL_OR_RETURN(m_posusbimpl, OS_LOG_ERROR, "m_posusbimpl is null...", OS_STS_FAIL);
  return m_posusbimpl->RegisterCallback(a_eosusbpipe, a_eosusbcallback, a_pfnosusbcallback, a_pvContext);
}

// The device is named by the arguments, and unlike Ioctl nothing is checked here about an open
// device or a device record.
EOSSTS COsUsb::RemoteControlDevice(uint32_t a_lVid, uint32_t a_lPid, const char* a_szSerialNumber,
                                   EOSUSBPIPE a_eosusbpipe, int32_t a_eosusbremotecontrol, uint32_t a_u32Size,
                                   const void* a_pvData) {
  COSIMPL_OR_RETURN(m_posusbimpl, OS_LOG_ERROR, "m_posusbimpl is null...", OS_STS_FAIL);
  return m_posusbimpl->RemoteControlDevice(a_lVid, a_lPid, a_szSerialNumber, a_eosusbpipe, a_eosusbremotecontrol,
                                           a_u32Size, a_pvData);
}

// There is no status to test, and a_szOut stays unwritten without an implementation, so clear the
// buffer before the call.
void COsUsb::DiscoverStaticipModel(const char* a_szHost, const char* a_szLockPortOut, const char* a_szLockPortIn,
                                   const char* a_szEventPortIn, char* a_szOut, size_t a_sizeOut) {
  COSIMPL_OR_RETURN(m_posusbimpl, OS_LOG_ERROR, "m_posusbimpl is null...");
  m_posusbimpl->DiscoverStaticipModel(a_szHost, a_szLockPortOut, a_szLockPortIn, a_szEventPortIn, a_szOut, a_sizeOut);
}

// The fallback is printable text and not null, so the name can go straight into a message.
const char* COsUsb::GetWireName(const OsUsbFind* a_posusbfind) {
  COSIMPL_OR_RETURN(m_posusbimpl, OS_LOG_ERROR, "m_posusbimpl is null...", "???");
  return m_posusbimpl->GetWireName(a_posusbfind);
}

EOSSTS COsUsb::SetDeviceIsReady() {
  COSIMPL_OR_RETURN(m_posusbimpl, OS_LOG_ERROR, "m_posusbimpl is null...", OS_STS_FAIL);
  OSTRACE(OS_LOG_TRACE, "usb>>> DeviceIsReady is being set to 1...");
  // Just sets the flag: no thread is signalled, unlike in SetDeviceConnection, and no member here
  // sets it back to 0.
  m_posusbimpl->GetPod()->m_blDeviceIsReady = 1;
  return OS_STS_SUCCESS;
}

EOSSTS COsUsb::SetDeviceConnection(EOSUSBCONNECTION a_eosusbconnection) {
  COSIMPL_OR_RETURN(m_posusbimpl, OS_LOG_ERROR, "usb>>> m_posusbimpl is null...", OS_STS_FAIL);
  OSTRACE(OS_LOG_TRACE, "usb>>> set device connection...%d", int(a_eosusbconnection));
  // Tested before the pod is touched, so an unknown value neither replaces the stored state nor
  // wakes the monitor thread.
  if (a_eosusbconnection != OS_USBCONNECTION_ONLINE && a_eosusbconnection != OS_USBCONNECTION_OFFLINE) {
    OSLOG(OS_LOG_ERROR, "usb>>> unrecognized a_eosusbconnection...%d", int(a_eosusbconnection));
    return OS_STS_FAIL;
  }
  OsUsbImplPod* p = m_posusbimpl->GetPod();
  p->m_eosusbconnection = int32_t(a_eosusbconnection);
  // The state is stored before the signal, so that the woken thread finds the new value. With no
  // monitor thread the value is just kept.
  if (p->m_posthreadMonitor) p->m_posthreadMonitor->SignalEvent(true);
  return OS_STS_SUCCESS;
}

void COsUsb::SetDisconnectWontUnlock(bool a_blDisconnectWontUnlock) {
  COSIMPL_OR_RETURN(m_posusbimpl, OS_LOG_ERROR, "usb>>> m_posusbimpl is null...");
  OSTRACE(OS_LOG_TRACE, "usb>>> set disconnectwontunlock...%d", int(a_blDisconnectWontUnlock));
  // Stored as exactly 0 or 1, like the other flags set in the pod here.
  m_posusbimpl->GetPod()->m_blDisconnectWontUnlock = a_blDisconnectWontUnlock ? 1 : 0;
}

void COsUsb::SetSessionEnd() {
  // Returns without a log line when there is no implementation, unlike the setters above, which
  // report an error.
  if (m_posusbimpl == nullptr) return;
  OSTRACE(OS_LOG_TRACE, "usb>>> set sessionend flag...");
  m_posusbimpl->GetPod()->m_blSessionEnd = 1;
}

void COsUsb::DeviceListFree(COsDeviceList** a_ppdevicelist) {
  COSIMPL_OR_RETURN(m_posusbimpl, OS_LOG_ERROR, "m_posusbimpl is null...");
  COsUsbImpl::DeviceListFree(a_ppdevicelist);
}

// This call, DeviceListGetNext and DeviceListUnlock do not touch m_posusbimpl, so they also work
// on an object whose construction was abandoned.
OsUsbFind* COsUsb::DeviceListGetFirst(const char* a_szOwner, const char* a_szFile, int a_iLine,
                                      COsDeviceList** a_ppdevicelist) {
  return COsUsbImpl::DeviceListGetFirst(a_szOwner, a_szFile, a_iLine, a_ppdevicelist);
}

OsUsbFind* COsUsb::DeviceListGetNext(COsDeviceList** a_ppdevicelist, OsUsbFind* a_posusbfind) {
  return COsUsbImpl::DeviceListGetNext(a_ppdevicelist, a_posusbfind);
}

void COsUsb::DeviceListUnlock(COsDeviceList** a_ppdevicelist) { COsUsbImpl::DeviceListUnlock(a_ppdevicelist); }

// Goes straight to COsDeviceList, as CreateDeviceList does, so the outcome does not depend on this
// object's device or on Init.
OsUsbFind* COsUsb::ParseDeviceList(const char* a_szLibrary, const char* a_szText) {
  return COsDeviceList::ParseDeviceList(a_szLibrary, a_szText);
}

char* COsUsb::CreateDeviceList(COsDeviceList* a_posdevicelist, bool a_bLongForm, const OsUsbFind* a_posusbfind,
                               char* a_szBuffer, size_t a_sizeBuffer, const OsUsbFind* a_posusbfindFilter,
                               bool a_bFolderTable, bool a_bStaticIpResolve, COsDnsResolver* a_posdnsresolver,
                               bool a_bKeepIpv4, bool a_bProcessId, bool a_bNetworkOnly) {
  // Several bool arguments stand side by side, and the compiler accepts two swapped neighbours
  // without a word. Keep the order in step with the parameter list.
  return COsDeviceList::CreateDeviceList(a_posdevicelist, a_bLongForm, a_posusbfind, a_szBuffer, a_sizeBuffer,
                                         a_posusbfindFilter, a_bFolderTable, a_bStaticIpResolve, a_posdnsresolver,
                                         a_bKeepIpv4, a_bProcessId, a_bNetworkOnly);
}

EOSSTS COsUsb::MonitorStart(bool a_blVerbose) {
  // A failure may come from here or from the implementation's own start; the status alone does not
  // tell them apart.
  COSIMPL_OR_RETURN(m_posusbimpl, OS_LOG_ERROR, "m_posusbimpl is null...", OS_STS_FAIL);
  return m_posusbimpl->MonitorStart(a_blVerbose);
}

void COsUsb::MonitorStop() {
  COSIMPL_OR_RETURN(m_posusbimpl, OS_LOG_ERROR, "m_posusbimpl is null...");
  m_posusbimpl->MonitorStop();
}

void COsUsb::MonitorUserChanged(const char* a_szLoggedIn, const char* a_szSessionId, const char* a_szUserName) {
  COSIMPL_OR_RETURN(m_posusbimpl, OS_LOG_ERROR, "m_posusbimpl is null...");
  m_posusbimpl->MonitorUserChanged(a_szLoggedIn, a_szSessionId, a_szUserName);
}

// The result can be null, so test it before walking the list.
COsDeviceList* COsUsb::MonitorGetSnapshot(bool a_blFromService, bool a_blCache, EOSUSBWIRE a_eosusbwire) {
  COSIMPL_OR_RETURN(m_posusbimpl, OS_LOG_ERROR, "m_posusbimpl is null...", nullptr);
  return m_posusbimpl->MonitorGetSnapshot(a_blFromService, a_blCache, a_eosusbwire);
}

// Answers null and not an empty string without an implementation, in contrast to
// GetDeviceChangeText.
const char* COsUsb::FilterGet() {
  COSIMPL_OR_RETURN(m_posusbimpl, OS_LOG_ERROR, "m_posusbimpl is null...", nullptr);
  return m_posusbimpl->FilterGet();
}

// Without an implementation a_pszDeviceListOut is not written, so set the pointer to null before
// the call and check the status before using it.
EOSSTS COsUsb::FilterSet(const char* a_szDeviceList, const char* a_szPairing, const char* a_szImmediate,
                         char** a_pszDeviceListOut, const char* a_szDisplayImageFile, const char* a_szDisplayText) {
  COSIMPL_OR_RETURN(m_posusbimpl, OS_LOG_ERROR, "m_posusbimpl is null...", OS_STS_FAIL);
  return m_posusbimpl->FilterSet(a_szDeviceList, a_szPairing, a_szImmediate, a_pszDeviceListOut, a_szDisplayImageFile,
                                 a_szDisplayText);
}

// Null is the answer without an implementation, so test the pointer before reading it as text.
char* COsUsb::NicsGet() {
  COSIMPL_OR_RETURN(m_posusbimpl, OS_LOG_ERROR, "m_posusbimpl is null...", nullptr);
  return m_posusbimpl->NicsGet();
}

// This call, NicsRevert and NicsScanSsid answer a bool in which false is failure, so do not
// compare the result with EOSSTS values.
bool COsUsb::NicsSet(const char* a_szSettings, const char* a_szSecond) {
  COSIMPL_OR_RETURN(m_posusbimpl, OS_LOG_ERROR, "m_posusbimpl is null...", false);
  return m_posusbimpl->NicsSet(a_szSettings, a_szSecond);
}

bool COsUsb::NicsRevert(const char* a_szCommandFile, const char* a_szSecond) {
  COSIMPL_OR_RETURN(m_posusbimpl, OS_LOG_ERROR, "m_posusbimpl is null...", false);
  return m_posusbimpl->NicsRevert(a_szCommandFile, a_szSecond);
}

bool COsUsb::NicsScanSsid(const char* a_szCommandFile, const char* a_szSecond, int32_t a_i32Third) {
  COSIMPL_OR_RETURN(m_posusbimpl, OS_LOG_ERROR, "m_posusbimpl is null...", false);
  return m_posusbimpl->NicsScanSsid(a_szCommandFile, a_szSecond, a_i32Third);
}

// Needs neither an implementation nor an open device: the name goes directly to the resolver, and
// the status comes back unchanged. a_sizeAddress gives the room in a_szAddress.
EOSSTS COsUsb::ResolveHostName(const char* a_szHost, char* a_szAddress, size_t a_sizeAddress) {
  return OsDnsResolve(a_szHost, a_szAddress, a_sizeAddress);
}
