// What the open of a USB scanner leaves in its state record, made here for
// tests and benchmarks of the transfers until the open is built: the device
// record online and the pipe files of the control, bulk-in, bulk-out and
// interrupt pipes with their transfer and cancel events and wait sets.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "internal/usb/cosusb_impl.h"
#include "internal/usb/cosusb_transfer.h"
#include "osp_namedsync.h"
#include "osp_stillimage.h"

namespace ostest {

// Which of the bulk-in pipe's remote-control objects are made.
constexpr uint32_t kUsbPipeWithPause = 1;
constexpr uint32_t kUsbPipeWithAlternate = 2;

// Opens the pipes of the one attached still-image device. The mutex name
// is used when remote-control objects are asked for; with a pause event name
// the pause event is that named one, which another process can set. False
// on failure.
inline bool UsbOpenPipes(OsUsbImplPod* a_ppod, uint32_t a_u32BulkInObjects = 0, const char* a_szMutex = nullptr,
                         const char* a_szPauseEvent = nullptr) {
  std::vector<osp::StiDeviceInfo> vecdevices;
  if (osp::StiListDevices(&vecdevices) != 0 || vecdevices.size() != 1) return false;
  OsUsbInfo* pinfo = a_ppod->m_posusbinfo;
  OsUsbFind& find = pinfo->osusbfind;
  find.eosusbwire = OS_USBWIRE_USB;
  find.eosusbconnection = OS_USBCONNECTION_ONLINE;
  find.eosusbversion = 0x200;
  find.lVid = vecdevices[0].u16Vid;
  find.lPid = vecdevices[0].u16Pid;
  std::snprintf(find.szSerialNumber, sizeof(find.szSerialNumber), "%s", vecdevices[0].strSerial.c_str());
  struct PipeFile {
    EOSUSBPIPE eosusbpipe;
    const char* szSuffix;
  };
  for (const PipeFile& pf : {PipeFile{OS_USBPIPE_CONTROL, ""}, PipeFile{OS_USBPIPE_BULKIN, "\\0"},
                             PipeFile{OS_USBPIPE_BULKOUT, "\\1"}, PipeFile{OS_USBPIPE_INTERRUPT, "\\2"}}) {
    const int32_t p = pf.eosusbpipe;
    osp::StiFile* pfile = nullptr;
    if (osp::StiOpen((vecdevices[0].strFileName + pf.szSuffix).c_str(), &pfile) != 0) return false;
    pinfo->ahPipe[p] = cosusb::PipeFileAdd(pfile);
    pinfo->aoverlapped[p].hEvent = osp::StiCompletionFd(pfile);
    pinfo->ahCancel[p] = osp::SyncEventCreate(true, false);
    OsUsbWait& wait = pinfo->await[p];
    wait.u32Count = 0;
    wait.ah[wait.u32Count++] = pinfo->aoverlapped[p].hEvent;
    wait.ah[wait.u32Count++] = pinfo->ahCancel[p];
    if (p == OS_USBPIPE_BULKIN && (a_u32BulkInObjects & kUsbPipeWithPause)) {
      bool bExisted = false;
      pinfo->ahPause[p] = a_szPauseEvent != nullptr
                              ? osp::NamedSyncCreate(osp::SyncKind::Event, a_szPauseEvent, false, true, &bExisted)
                              : osp::SyncEventCreate(true, false);
      if (pinfo->ahPause[p] == 0) return false;
      wait.ah[wait.u32Count++] = pinfo->ahPause[p];
    }
    if (p == OS_USBPIPE_BULKIN && (a_u32BulkInObjects & kUsbPipeWithAlternate)) {
      pinfo->ahAlternate[p] = osp::SyncEventCreate(true, false);
      wait.ah[wait.u32Count++] = pinfo->ahAlternate[p];
    }
    if (p == OS_USBPIPE_BULKIN && a_u32BulkInObjects != 0) {
      bool bExisted = false;
      pinfo->ahMutex[p] = osp::NamedSyncCreate(osp::SyncKind::Mutex, a_szMutex, false, false, &bExisted);
      if (pinfo->ahMutex[p] == 0) return false;
    }
    a_ppod->m_osusbopen.aosusbopenpipe[p].eosusbpipe = pf.eosusbpipe;
  }
  a_ppod->m_lIsOpen = 1;
  return true;
}

// Closes what UsbOpenPipes made.
inline void UsbClosePipes(OsUsbImplPod* a_ppod) {
  if (a_ppod == nullptr || a_ppod->m_posusbinfo == nullptr) return;
  OsUsbInfo* pinfo = a_ppod->m_posusbinfo;
  a_ppod->m_lIsOpen = 0;
  for (int32_t p = 0; p < OS_USBOPEN_PIPES; p++) {
    if (pinfo->ahPipe[p] > 0) cosusb::PipeFileClose(pinfo->ahPipe[p]);
    pinfo->ahPipe[p] = -1;
    for (OsSyncHandle* ph : {&pinfo->ahCancel[p], &pinfo->ahPause[p], &pinfo->ahAlternate[p], &pinfo->ahMutex[p]}) {
      if (*ph != 0) osp::SyncClose(*ph);
      *ph = 0;
    }
    pinfo->aoverlapped[p].hEvent = 0;
    pinfo->await[p].u32Count = 0;
  }
}

}  // namespace ostest
