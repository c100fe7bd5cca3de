// Opening a scanner over USB: the caller's pipe description mapped onto the
// device's endpoints, the device lock, the device file and one file per
// pipe, the driver's requests, the per-pipe events and shared objects, and
// the threads that watch the open device.
#include "internal/usb/cosusb_openusb.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "internal/usb/cosusb_impl.h"
#include "internal/usb/cosusb_remote.h"
#include "internal/usb/cosusb_transfer.h"
#include "os_coscfg.h"
#include "os_coscfginfo.h"
#include "os_cosglobals.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosstring.h"
#include "os_costhread.h"
#include "os_costime.h"
#include "os_cosusb.h"
#include "os_cosusbvms.h"
#include "osp_lasterror.h"
#include "osp_namedsync.h"
#include "osp_stillimage.h"

namespace {

// A busy lock is asked for once and then up to five more times with a second of sleep before each,
// so an open gives up after six tries and five seconds, plus whatever DeviceLock itself waits.
constexpr int32_t kLockBusyRetries = 5;
constexpr int32_t kLockBusySleepMs = 1000;
constexpr int32_t kRequestTimeoutMs = 5000;
constexpr int32_t kPipeConfigurationTimeoutMs = 1000;
// Two minutes for transfers, set on the control pipe and on the bulk in pipes other than lock-in.
// OpenPipes sets no timeout on the out pipes, the interrupt pipe or lock-in.
constexpr int32_t kPipeTimeoutMs = 120000;
// A USB endpoint address carries the direction in its top bit and the number in its low four bits:
// 0x81 is endpoint 1 in, 0x02 is endpoint 2 out.
constexpr uint8_t kEndpointIn = 0x80;
constexpr uint8_t kEndpointNumber = 0x0F;
// A USB device descriptor is 18 bytes long and says so in its own first byte, which lets OpenPipes
// check the reply twice.
constexpr uint8_t kDeviceDescriptorLength = 18;

// The interrupt pipe is left out on purpose: Serves has its own rule for it, and the transfer
// timeout that OpenPipes gives to in pipes must not reach it.
bool IsInPipe(int32_t a_i32Pipe) {
  return a_i32Pipe == OS_USBPIPE_BULKIN || a_i32Pipe == OS_USBPIPE_IMAGEFRONT || a_i32Pipe == OS_USBPIPE_IMAGEREAR ||
         a_i32Pipe == OS_USBPIPE_LOCKIN || a_i32Pipe == OS_USBPIPE_MGRIN;
}

// The bulk-out-interrupt pipe is matched like any other bulk out endpoint, so Serves does not pair
// it with an endpoint of interrupt type.
bool IsOutPipe(int32_t a_i32Pipe) {
  return a_i32Pipe == OS_USBPIPE_BULKOUT || a_i32Pipe == OS_USBPIPE_LOCKOUT || a_i32Pipe == OS_USBPIPE_MGROUT ||
         a_i32Pipe == OS_USBPIPE_BULKOUTINTERRUPT;
}

// The flag alone is enough: a slot of another pipe that carries it goes through the button-monitor
// rules of DropPipeSlot as well.
bool IsInterruptSlot(const OsUsbOpenPipe& a_pipe) {
  return a_pipe.eosusbpipe == OS_USBPIPE_INTERRUPT || (a_pipe.ulFlags & OS_USBPIPEFLAGS_BULKINTERRUPT) != 0;
}

// Whether the configuration entry serves the slot's pipe.
bool Serves(const osp::StiPipeInfo& a_info, int32_t a_i32Pipe, const OsUsbOpenPipe& a_pipe) {
  // The slot holds the bare endpoint number and its pipe implies the direction. A bulk-in slot
  // with endpoint 1 therefore matches a bulk entry at 0x81, but not one at 0x01.
  if ((a_info.u8EndpointAddress & kEndpointNumber) != a_pipe.ucEndpoint) return false;
  const bool blIn = (a_info.u8EndpointAddress & kEndpointIn) != 0;
  if (IsInPipe(a_i32Pipe)) return blIn && a_info.u32PipeType == osp::kStiPipeBulk;
  if (IsOutPipe(a_i32Pipe)) return !blIn && a_info.u32PipeType == osp::kStiPipeBulk;
  if (a_i32Pipe == OS_USBPIPE_INTERRUPT) {
    // An interrupt slot whose endpoint was left at zero stands for no interrupt line. Without this
    // test it could match an entry at address 0x80.
    if (a_pipe.ucEndpoint == 0 || !blIn) return false;
    // A bulk endpoint is accepted only while the slot still has its bulk-interrupt flag; OpenPipes
    // clears that flag when the device turns out to have a real interrupt endpoint.
    return a_info.u32PipeType == osp::kStiPipeInterrupt ||
           (a_info.u32PipeType == osp::kStiPipeBulk && (a_pipe.ulFlags & OS_USBPIPEFLAGS_BULKINTERRUPT) != 0);
  }
  // Pipes of no group above, the control pipe among them, are not matched to an endpoint; the
  // control pipe is the device file itself.
  return false;
}

// The caller's slot is dropped (logged) by the rules of who opens the
// device and how it is reached.
bool DropSlot(const OsUsbOpen* a_posusbopen, const OsUsbOpenPipe& a_pipe, int32_t a_lService) {
  const uint32_t ul = a_pipe.ulFlags;
  // In a WIA host the flagged slot goes whatever the wire. Under service answers 1 and 2 it goes
  // only when the wire is not USB, read from the description's own osusbfind, which Open fills in
  // when the caller left its wire at zero.
  if ((ul & OS_USBPIPEFLAGS_REMOVEFROMNET) &&
      (((a_lService == 1 || a_lService == 2) && a_posusbopen->osusbfind.eosusbwire != OS_USBWIRE_USB) ||
       OsCfgIsWiaHost() != 0)) {
    OSTRACE(OS_LOG_TRACE, "Removing usbhttp endpoint...%d", int(a_pipe.eosusbpipe));
    return true;
  }
  return cosusb::DropPipeSlot(a_posusbopen, a_pipe, false);
}

}  // namespace

namespace cosusb {

bool DropPipeSlot(const OsUsbOpen* a_posusbopen, const OsUsbOpenPipe& a_pipe, bool a_blNetwork) {
  const uint32_t ul = a_pipe.ulFlags;
  if (IsInterruptSlot(a_pipe)) {
    // The three tests below run in order and the first match drops the slot. A slot flagged only
    // as not for button monitors, opened with blButtonMonitor 0, passes them all: it lacks the
    // first flag, blButtons is false for the second, and the third skips flagged slots.
    const bool blButtons = a_posusbopen->blButtonMonitor != 0;
    // On the network a line meant to stay off it is not kept even for a
    // button monitor.
    const bool blOff = !blButtons || (a_blNetwork && (ul & OS_USBPIPEFLAGS_REMOVEFROMNET) != 0);
    if ((ul & OS_USBPIPEFLAGS_MONITORBUTTONEVENTS) && blOff) {
      OSTRACE(OS_LOG_TRACE, "Removing button monitor interrupt...");
      return true;
    }
    if ((ul & OS_USBPIPEFLAGS_NOTMONITORBUTTONEVENTS) && blButtons) {
      OSTRACE(OS_LOG_TRACE, "Removing non-button monitor interrupt...");
      return true;
    }
    // This is the rule for lines that say nothing about their use: they stay only for a button
    // monitor. The pause flag exempts a line, so one that other processes may pause is kept for
    // ordinary opens too.
    if (!(ul &
          (OS_USBPIPEFLAGS_PAUSE | OS_USBPIPEFLAGS_MONITORBUTTONEVENTS | OS_USBPIPEFLAGS_NOTMONITORBUTTONEVENTS)) &&
        blOff) {
      OSTRACE(OS_LOG_TRACE, "Removing interrupt line (we don't need it)...");
      return true;
    }
  }
  // This applies to every kind of slot, not just interrupt lines, and comes last, so an interrupt
  // slot must first survive the rules above.
  if ((ul & OS_USBPIPEFLAGS_REMOVEFROMWINDOWS) && COsCfg::InfoGetLong(OS_CFGINFO_OS_FAMILY, 0, false) == 1) {
    OSTRACE(OS_LOG_TRACE, "Removing endpoint on windows (OS_USBPIPEFLAGS_REMOVEFROMWINDOWS)...");
    return true;
  }
  return false;
}

}  // namespace cosusb

// Chooses the open by the wire of the device. A null description means opening again with what an
// earlier open stored, so the checks for an already open device and for a handle apply only when a
// description is given.
EOSSTS COsUsbImpl::Open(OsUsbOpen* a_posusbopen, bool a_blConnect) {
  OsUsbImplPod* p = m_ppod;
  if (p->m_posusbinfo == nullptr) {
    OSLOG(OS_LOG_ERROR, "usb>>> must call GetFirst first...");
    return OS_STS_FAIL;
  }
  uint32_t u32Wire = p->m_posusbinfo->osusbfind.eosusbwire;
  if (a_posusbopen) {
    if (p->m_lIsOpen.load()) {
      OSLOG(OS_LOG_ERROR, "usb>>> device is already open...");
      return OS_STS_FAIL;
    }
    if (a_posusbopen->pvHandle == nullptr) {
      OSLOG(OS_LOG_ERROR, "usb>>> must set OsUsbOpen.pvHandle to the appropriate OsUsbFind structure...");
      return OS_STS_FAIL;
    }
    const OsUsbFind* pfind = a_posusbopen->pvHandle;
    // The handle may name another device than the stored one. Both opens copy it into the stored
    // entry later, so the choice below must already go by the handle's wire.
    u32Wire = pfind->eosusbwire;
    // The caller's structure is changed here. A group other than these two leaves blModels as the
    // caller set it.
    if (strcmp(pfind->szGroup, "models") == 0) a_posusbopen->blModels = 1;
    if (strcmp(pfind->szGroup, "flatbed") == 0) a_posusbopen->blModels = 0;
    // A zero wire is taken as a description not filled in; the stored device's entry replaces it
    // so that DropSlot has a wire to judge by.
    if (a_posusbopen->osusbfind.eosusbwire == 0) a_posusbopen->osusbfind = p->m_posusbinfo->osusbfind;
  }
  switch (u32Wire) {
    case OS_USBWIRE_USB:
    case OS_USBWIRE_1394: return OpenAndDeviceLock(a_posusbopen);
    // Only the network wires use a_blConnect. The last argument says that this caller does not
    // hold the spin lock.
    case OS_USBWIRE_ETHER:
    case OS_USBWIRE_WIFI:
    case OS_USBWIRE_STATICIP: return OpenSocketAndDeviceLock(a_posusbopen, a_blConnect, false);
    default:
      OSLOG(OS_LOG_ERROR, "unrecognized eosusbwire...%d %p", int(u32Wire), static_cast<void*>(a_posusbopen));
      return OS_STS_FAIL;
  }
}

// Runs in a fixed order: store the description, lock, open the files, start the watcher, reset,
// mark the device open, start the interrupt thread. The lock moves behind the opening of the files
// when the device has lock pipes. A failed step undoes the earlier ones, through OpenFailed once
// files may exist.
EOSSTS COsUsbImpl::OpenAndDeviceLock(OsUsbOpen* a_posusbopen) {
  OsUsbImplPod* p = m_ppod;
  if (p->m_posusbinfo == nullptr) {
    OSLOG(OS_LOG_ERROR, "usb>>> must call GetFirst first...");
    return OS_STS_FAIL;
  }
  if (a_posusbopen && p->m_lIsOpen.load()) {
    OSLOG(OS_LOG_ERROR, "usb>>> device is already open...");
    return OS_STS_FAIL;
  }
  // Stays set for the length of the open. Each return after this line has to clear it, directly or
  // through OpenFailed.
  p->m_blDisableOsUsbSetConnection = 1;
  int32_t lLockTimeout = 0;
  if (a_posusbopen) {
    // A full close before this one left its mark; this open is new.
    p->m_vblIsClosing = 0;
    // The caller's slots come in the caller's order, while the stored array is indexed by pipe, so
    // the copied slots are wiped and filled again below. A bulk-out slot listed third ends up at
    // index OS_USBPIPE_BULKOUT, and pipes not listed stay zeroed.
    p->m_osusbopen = *a_posusbopen;
    memset(p->m_osusbopen.aosusbopenpipe, 0, sizeof(p->m_osusbopen.aosusbopenpipe));
    if (a_posusbopen->pvHandle == nullptr) {
      OSLOG(OS_LOG_ERROR, "usb>>> OsUsbOpen.pvHandle is null...");
      p->m_blDisableOsUsbSetConnection = 0;
      return OS_STS_FAIL;
    }
    // From here the stored entry is the device being opened; OpenPipes takes its file name and
    // wire from there. The copy is skipped when the handle already points at that entry.
    if (a_posusbopen->pvHandle != &p->m_posusbinfo->osusbfind) p->m_posusbinfo->osusbfind = *a_posusbopen->pvHandle;
    const int32_t lService = OsUsbUseVmScannerService(false, nullptr);
    for (int32_t l = 0; l < OS_USBOPEN_PIPES; l++) {
      const OsUsbOpenPipe& pipe = a_posusbopen->aosusbopenpipe[l];
      // The first entry outside the pipe range ends the list, and later entries are ignored. If
      // two kept entries name the same pipe, the later one wins.
      if (pipe.eosusbpipe < OS_USBPIPE_BULKIN || pipe.eosusbpipe >= OS_USBPIPE_LAST) break;
      if (DropSlot(a_posusbopen, pipe, lService)) continue;
      p->m_osusbopen.aosusbopenpipe[pipe.eosusbpipe] = pipe;
    }
    // The flag decides when the lock is taken: 0 means before the device file is opened, 1 means
    // after OpenPipes has opened the lock pipes. A call without a description keeps the flag of
    // the earlier open.
    p->m_blLockEndpoint = 0;
    for (int32_t l = 0; l < OS_USBPIPE_LAST; l++) {
      const int32_t e = a_posusbopen->aosusbopenpipe[l].eosusbpipe;
      if (e == OS_USBPIPE_LOCKIN || e == OS_USBPIPE_LOCKOUT) p->m_blLockEndpoint = 1;
    }
    OSTRACE(OS_LOG_USB, "DMP : blLockEndpoint:         ....%d", int(p->m_blLockEndpoint));
    lLockTimeout = a_posusbopen->lDeviceLockTimeout;
  }
  const bool blLock = p->m_osusbopen.blNoDeviceLock == 0;

  if (!p->m_blLockEndpoint && blLock) {
    EOSSTS eossts = DeviceLock(lLockTimeout, "OpenAndDeviceLock");
    // Only a busy answer is worth waiting for; another failure leaves the loop at once and ends
    // the open.
    for (int32_t l = 0; eossts == OS_STS_BUSY && l < kLockBusyRetries; l++) {
      OSTRACE(OS_LOG_TRACE, "usb>>> unable to acquire device lock...<busy>");
      OsSleep(kLockBusySleepMs);
      eossts = DeviceLock(lLockTimeout, "OpenAndDeviceLock");
    }
    if (eossts != OS_STS_SUCCESS) {
      OSTRACE(OS_LOG_TRACE, "usb>>> unable to acquire device lock...<%d>", int(eossts));
      p->m_blDisableOsUsbSetConnection = 0;
      return eossts;
    }
  }

  EOSSTS eossts = OS_STS_SUCCESS;
  // A simulated device has no files, so opening, watcher and reset are skipped and it counts as
  // open straight away. The interrupt thread step below still runs for it.
  if (p->m_blSimulation) {
    p->m_lIsOpen = 1;
    p->m_posusbinfo->osusbfind.eosusbconnection = OS_USBCONNECTION_ONLINE;
    p->m_eosusbconnection = OS_USBCONNECTION_ONLINE;
  } else {
    eossts = OpenPipes();
    if (eossts == OS_STS_SUCCESS && p->m_blLockEndpoint && blLock) {
      // With its pipes open the lock resets them around the request: the
      // reset below is only for devices without lock pipes.
      eossts = DeviceLock(lLockTimeout, "OpenAndDeviceLock", false, false, nullptr, nullptr, true);
      if (eossts != OS_STS_SUCCESS) OSTRACE(OS_LOG_TRACE, "usb>>> unable to acquire device lock...<%d>", int(eossts));
    }
    if (eossts != OS_STS_SUCCESS) {
      OpenFailed();
      return eossts;
    }
    eossts = StartMonitor(false);
    // Wire 1394 also comes through this function, so the wire is tested before a USB reset is
    // sent.
    if (!p->m_blLockEndpoint && p->m_posusbinfo->osusbfind.eosusbwire == OS_USBWIRE_USB) {
      cosusb::UsbResetAll(this, 0, false);
    }
    p->m_lIsOpen = 1;
    GetChunkSize(p->m_posusbinfo->osusbfind.eosusbwire, false);
  }

  bool blThreadFailed = false;
  eossts = StartInterruptThread(eossts, &blThreadFailed);
  // The tear-down is for a fresh open only. A call without a description leaves the pipes as they
  // are and hands the thread's failure back through eossts.
  if (blThreadFailed && a_posusbopen != nullptr) {
    // An open that answers a failure leaves no lock or pipe behind.
    OpenFailed();
    p->m_lIsOpen = 0;
    return eossts;
  }
  p->m_blDisableOsUsbSetConnection = 0;
  // Calls made along the way can leave an error code behind even when the open went well; callers
  // should not find it.
  osp::SetLastError(0);
  return eossts;
}

// Picks one of two watchers. When the pnp list file exists its watch is used and the connection
// monitor is not considered. OS_STS_SUCCESS also covers the cases where nothing needed starting,
// so it does not prove that a thread runs.
EOSSTS COsUsbImpl::StartMonitor(bool a_blNetwork) {
  OsUsbImplPod* p = m_ppod;
  if (p->m_posfilePnpListWatch) {
    // Inside the scanner service the service itself is the list's writer.
    char szApplication[512] = {};
    // The application name is compared in lower case and by its last path part:
    // "/opt/x/VmScannerService" counts as the service, while a program in a folder of that name
    // does not. Without a configuration the name is empty and matches nothing.
    SStrCpy(szApplication, sizeof(szApplication),
            g_poscfg ? g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_APPLICATION) : "");
    for (char* sz = szApplication; *sz; sz++) *sz = char(tolower(static_cast<unsigned char>(*sz)));
    const char* szFile = strrchr(szApplication, '/');
    if (strstr(szFile ? szFile + 1 : szApplication, "vmscannerservice") != nullptr ||
        OsUsbIsTestToolAsScannerService() || p->m_blPnpListWatchRunning) {
      return OS_STS_SUCCESS;
    }
    const EOSSTS eossts = cosusb::WatcherStart(this, true);
    if (eossts != OS_STS_SUCCESS) OSLOG(OS_LOG_ERROR, "usb>>> MonitorStart failed...");
    return eossts;
  }
  // The object's existence is the whole test. That includes the one made for a network scanner,
  // whose thread does not run, so a repeated open makes no second one.
  if (p->m_posthreadMonitor) {
    OSTRACE(OS_LOG_TRACE, "usb>>> the COsUsb monitor is already running (this is okay)...");
    return OS_STS_SUCCESS;
  }
  // The setting is read with base 0, so "1" and "0x1" both turn the monitor off. A monitor turned
  // off is not an error: the open goes on without it.
  if (strtol(g_poscfg ? g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_FORCEDISCONNECTPASS) : "0", nullptr, 0) != 0 ||
      COsCfg::InfoGetLong(OS_CFGINFO_OS_FAMILY, 0, false) == 3) {
    OSLOG(OS_LOG_ERROR, "usb>>> the COsUsb monitor has been turned off...");
    return OS_STS_SUCCESS;
  }
  if (a_blNetwork) {
    // A network scanner's connection is watched by its transfers; the
    // monitor object exists, its thread does not run.
    p->m_posthreadMonitor = OsMemNew(COsThread);
    if (p->m_posthreadMonitor == nullptr) OSLOG(OS_LOG_ERROR, "usb>>> failed to new usbmonitor...");
    return OS_STS_SUCCESS;
  }
  const EOSSTS eossts = cosusb::WatcherStart(this, false);
  if (eossts != OS_STS_SUCCESS) OSLOG(OS_LOG_ERROR, "usb>>> failed to start usbmonitor...");
  return eossts;
}

// Steps that make files; each failure is logged and answers OS_STS_FAIL.
EOSSTS COsUsbImpl::OpenPipes() {
  OsUsbImplPod* p = m_ppod;
  OsUsbInfo* pinfo = p->m_posusbinfo;
  OsUsbFind& find = pinfo->osusbfind;
  // The value -1 marks a pipe as not open. The matching loop below relies on it to see which pipes
  // still need a file, and a failed open to know what was opened.
  for (int32_t& l : pinfo->ahPipe) l = -1;

  OSTRACE(OS_LOG_USB, "usb>>> CreateFile(%s,RW)", find.szDevicefilename);
  osp::StiFile* pfile = nullptr;
  // The device file comes first because it is the control pipe: the requests that describe the
  // endpoints go through it, and only their answers tell which pipe files to open.
  if (osp::StiOpen(find.szDevicefilename, &pfile) != osp::kStiErrorSuccess) {
    OSLOG(OS_LOG_ERROR, "usb>>> CreateFile control pipe failed...<%s>", find.szDevicefilename);
    return OS_STS_FAIL;
  }
  // The pipe array holds the handle that PipeFileAdd returns, not the file pointer. From here a
  // failure just returns, since the caller's OpenFailed closes what was stored.
  pinfo->ahPipe[OS_USBPIPE_CONTROL] = cosusb::PipeFileAdd(pfile);
  pinfo->aoverlapped[OS_USBPIPE_CONTROL].hEvent = osp::StiCompletionFd(pfile);
  find.eosusbconnection = OS_USBCONNECTION_ONLINE;
  p->m_eosusbconnection = OS_USBCONNECTION_ONLINE;
  cosusb::SetTimeout(this, OS_USBPIPE_CONTROL, kPipeTimeoutMs);
  // A 1394 device works through the device file alone, so the USB requests, pipe files, wait sets
  // and shared objects below are skipped.
  if (find.eosusbwire == OS_USBWIRE_1394) return OS_STS_SUCCESS;

  uint32_t u32Returned = 0;
  osp::StiChannelInfo channel = {};
  EOSSTS eossts =
      cosusb::LocalDeviceIoControl(this, OS_USBPIPE_CONTROL, osp::kStiIoctlGetChannelAlignRqst, nullptr, 0, &channel,
                                   sizeof(channel), &u32Returned, kRequestTimeoutMs, nullptr, nullptr, 0, true);
  if (eossts != OS_STS_SUCCESS || u32Returned != sizeof(channel)) {
    OSLOG(OS_LOG_ERROR, "usb>>> IOCTL_GET_CHANNEL_ALIGN_RQST failed...%d %d=%d", int(eossts), int(sizeof(channel)),
          int(u32Returned));
    return OS_STS_FAIL;
  }
  const uint32_t u32Align = channel.u32ReadDataAlignment;
  // The read alignment shows the bus speed, since bulk packets hold 1024 bytes on USB 3, 512 on
  // high-speed USB 2 and at most 64 at full speed. An alignment of 512 gives 0x200, 64 gives
  // 0x101, and a smaller value is logged and also gives 0x101.
  find.eosusbversion = u32Align >= 1024 ? 0x300 : (u32Align >= 512 ? 0x200 : 0x101);
  if (u32Align < 64) OSLOG(OS_LOG_ERROR, "Invalid uReadDataAlignment, assuming 64 (USB 1.1)...%u", u32Align);
  OSTRACE(OS_LOG_USB, "DMP : channel: event:%u read:%u write:%u", channel.u32EventChannelSize, u32Align,
          channel.u32WriteDataAlignment);

  osp::StiDescriptorRequest request = {1, 0, 0};
  uint8_t au8Descriptor[kDeviceDescriptorLength] = {};
  u32Returned = 0;
  eossts = cosusb::LocalDeviceIoControl(this, OS_USBPIPE_CONTROL, osp::kStiIoctlGetUsbDescriptor, &request,
                                        sizeof(request), au8Descriptor, sizeof(au8Descriptor), &u32Returned,
                                        kRequestTimeoutMs, nullptr, nullptr, 0, true);
  // Both the transferred count and the descriptor's own length byte must be 18; a short or foreign
  // reply fails the open.
  if (eossts != OS_STS_SUCCESS || u32Returned != kDeviceDescriptorLength ||
      au8Descriptor[0] != kDeviceDescriptorLength) {
    OSLOG(OS_LOG_ERROR, "usb>>> IOCTL_GET_USB_DESCRIPTOR failed...%d %d=%d=%d", int(eossts), int(sizeof(request)),
          int(u32Returned), int(au8Descriptor[0]));
    return OS_STS_FAIL;
  }
  // USB stores these fields low byte first, so the higher index is printed first: bytes 00 02 at
  // offset 2 show as bcdUSB 0200.
  OSTRACE(OS_LOG_USB, "DMP : device descriptor: bcdUSB:%02x%02x vid:%02x%02x pid:%02x%02x", au8Descriptor[3],
          au8Descriptor[2], au8Descriptor[9], au8Descriptor[8], au8Descriptor[11], au8Descriptor[10]);

  osp::StiPipeConfiguration config = {};
  eossts = cosusb::LocalDeviceIoControl(this, OS_USBPIPE_CONTROL, osp::kStiIoctlGetPipeConfiguration, nullptr, 0,
                                        &config, sizeof(config), &u32Returned, kPipeConfigurationTimeoutMs, nullptr,
                                        nullptr, 0, true);
  if (eossts != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "usb>>> IOCTL_GET_PIPE_CONFIGURATION failed...%d", int(eossts));
    return OS_STS_FAIL;
  }
  const uint32_t u32Pipes = cosusb::PipeConfigurationCount(&config);

  // A bulk-interrupt slot becomes the interrupt pipe, read as bulk when the
  // device's endpoint is a bulk one.
  OsUsbOpenPipe* aslot = p->m_osusbopen.aosusbopenpipe;
  if (aslot[OS_USBPIPE_BULKINTERRUPT].eosusbpipe == OS_USBPIPE_BULKINTERRUPT) {
    const OsUsbOpenPipe slot = aslot[OS_USBPIPE_BULKINTERRUPT];
    for (uint32_t j = 0; j < u32Pipes; j++) {
      const osp::StiPipeInfo& e = config.apipeinfo[j];
      // The endpoint has to be an in endpoint with the slot's number; the first entry that is also
      // of interrupt or bulk type settles the matter.
      if (!(e.u8EndpointAddress & kEndpointIn) || (e.u8EndpointAddress & kEndpointNumber) != slot.ucEndpoint) continue;
      if (e.u32PipeType != osp::kStiPipeInterrupt && e.u32PipeType != osp::kStiPipeBulk) continue;
      aslot[OS_USBPIPE_INTERRUPT] = slot;
      aslot[OS_USBPIPE_INTERRUPT].eosusbpipe = OS_USBPIPE_INTERRUPT;
      if (e.u32PipeType == osp::kStiPipeInterrupt)
        aslot[OS_USBPIPE_INTERRUPT].ulFlags &= ~OS_USBPIPEFLAGS_BULKINTERRUPT;
      break;
    }
    // The slot is cleared even when no endpoint matched. The device then opens without this line,
    // whereas a slot left here would stop the matching loop with an error.
    memset(&aslot[OS_USBPIPE_BULKINTERRUPT], 0, sizeof(aslot[OS_USBPIPE_BULKINTERRUPT]));
    OSTRACE(OS_LOG_USB, "DMP : OsUsbOpen (internal, bulk interrupt retry=%d)", 1);
  }

  // An event kept from an earlier open is used again; creating over it would lose the old handle.
  if (pinfo->ahCancel[OS_USBPIPE_CONTROL] == 0 &&
      (pinfo->ahCancel[OS_USBPIPE_CONTROL] = osp::SyncEventCreate(true, false)) == 0) {
    OSLOG(OS_LOG_ERROR, "usb>>> CreateEvent (cancel) pipe %d failed...<%s>", int(OS_USBPIPE_CONTROL),
          find.szDevicefilename);
    return OS_STS_FAIL;
  }
  for (uint32_t j = 0; j < u32Pipes; j++) {
    for (int32_t e = OS_USBPIPE_BULKIN; e < OS_USBPIPE_LAST; e++) {
      const OsUsbOpenPipe& slot = aslot[e];
      if (e == OS_USBPIPE_CONTROL || slot.eosusbpipe == OS_USBPIPE_UNDEFINED) continue;
      if (slot.eosusbpipe == OS_USBPIPE_BULKINTERRUPT) {
        OSLOG(OS_LOG_ERROR, "usb>>> unrecognized eosusbpipe...%d", int(slot.eosusbpipe));
        return OS_STS_FAIL;
      }
      // A pipe takes the first entry that serves it. The inner loop goes on after a match, so two
      // slots naming the same endpoint each get a file of their own. A slot that no entry serves
      // stays at -1 without failing the open.
      if (pinfo->ahPipe[e] > 0 || !Serves(config.apipeinfo[j], e, slot)) continue;
      char szName[600];
      // The entry's position in the configuration, counted from zero, names its file: the third
      // entry is the device name followed by "\2". It is not the endpoint number.
      SStrPrintf(szName, sizeof(szName), "%s\\%u", find.szDevicefilename, j);
      const bool blRead = !IsOutPipe(e);
      OSTRACE(OS_LOG_USB, "usb>>> CreateFile(%s,%s) - %d", szName, blRead ? "R" : "W", int(e));
      osp::StiFile* pfilePipe = nullptr;
      if (osp::StiOpen(szName, &pfilePipe) != osp::kStiErrorSuccess) {
        OSLOG(OS_LOG_ERROR, "usb>>> CreateFile pipe %d failed...<%s>", int(e), find.szDevicefilename);
        return OS_STS_FAIL;
      }
      pinfo->ahPipe[e] = cosusb::PipeFileAdd(pfilePipe);
      pinfo->aoverlapped[e].hEvent = osp::StiCompletionFd(pfilePipe);
      if (IsInPipe(e) && e != OS_USBPIPE_LOCKIN) cosusb::SetTimeout(this, EOSUSBPIPE(e), kPipeTimeoutMs);
      if (pinfo->ahCancel[e] == 0 && (pinfo->ahCancel[e] = osp::SyncEventCreate(true, false)) == 0) {
        OSLOG(OS_LOG_ERROR, "usb>>> CreateEvent (cancel) pipe %d failed...<%s>", int(e), find.szDevicefilename);
        return OS_STS_FAIL;
      }
    }
  }
  // Each wait set is built anew without gaps, in the order completion, cancel, pause, alternate.
  // With no pause event the alternate event sits at index 2 instead of 3, so a handle has to be
  // found by value and not by a fixed index.
  for (int32_t e = 0; e < OS_USBOPEN_PIPES; e++) {
    OsUsbWait& wait = pinfo->await[e];
    memset(&wait, 0, sizeof(wait));
    if (e < OS_USBPIPE_BULKIN || e >= OS_USBPIPE_LAST) continue;
    for (OsSyncHandle h : {pinfo->aoverlapped[e].hEvent, pinfo->ahCancel[e], pinfo->ahPause[e], pinfo->ahAlternate[e]})
      if (h != 0) wait.ah[wait.u32Count++] = h;
  }
  // The shared objects through which other processes pause a pipe or hand
  // it data; those kept by a partial close stay.
  if (cosusb::RemoteControlCreate(this) != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "rc>>> the remote-control objects failed...<%s>", find.szDevicefilename);
    return OS_STS_FAIL;
  }
  return OS_STS_SUCCESS;
}

// A failing open closes what it made so far and gives the lock back.
void COsUsbImpl::OpenFailed() {
  OsUsbImplPod* p = m_ppod;
  // The mark is 1 only while this Close runs, so it must be back at 0 before an ordinary close can
  // follow.
  p->m_blOpenCleanup = 1;
  Close(true, "OpenAndDeviceLock", __LINE__);
  p->m_blOpenCleanup = 0;
  if (p->m_osusbopen.blNoDeviceLock == 0) DeviceUnlock(false);
  // Both opening paths return right after this function, so the connection switch and the last
  // error are put back here and not by the callers.
  p->m_blDisableOsUsbSetConnection = 0;
  osp::SetLastError(0);
}
