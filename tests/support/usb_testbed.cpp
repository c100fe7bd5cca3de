/*
 * Emulates USB devices in user space by answering the usbfs ioctls that umockdev intercepts, so
 * that a client under test talks to scripted hardware. A submit enters OnIoctl, which answers
 * control and bulk-out requests there and queues bulk-in and interrupt requests. Pump serves the
 * queue from pattern, reply or script data, and Finish moves each ended request to the done queue,
 * where a later reap collects it. The test changes scripts and reads logs through UsbTestbed while
 * ioctls arrive on another thread, so both sides take the device's mutex.
 */
#include "usb_testbed.h"

#include <endian.h>
#include <linux/usb/ch9.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <umockdev.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

namespace ostest {

namespace {

// One submitted request: the client's record and its buffer.
struct Urb {
  // A reference is held from submit until Release, because the record must outlive the ioctl that
  // brought it.
  UMockdevIoctlData* pdataUrb = nullptr;
  // Null for a zero-length bulk-out packet, so code that can meet one must check before touching
  // the data.
  UMockdevIoctlData* pdataBuffer = nullptr;
  bool bHeld = false;  // scripted never to complete
  usbdevfs_urb* Get() const { return reinterpret_cast<usbdevfs_urb*>(pdataUrb->data); }
};

// Two upper-case digits per byte with no separator: {0x12, 0x01} becomes "1201". The three chars
// hold both digits and the terminator.
std::string Hex(const std::vector<uint8_t>& a_vecu8) {
  std::string str;
  char sz[3];
  for (uint8_t u8 : a_vecu8) {
    std::snprintf(sz, sizeof(sz), "%02X", u8);
    str += sz;
  }
  return str;
}

// Low byte first, as USB descriptors store 16-bit fields: 0x1d6b is appended as 6b, 1d.
void Put16(std::vector<uint8_t>* a_pvec, uint16_t a_u16) {
  a_pvec->push_back(static_cast<uint8_t>(a_u16 & 0xff));
  a_pvec->push_back(static_cast<uint8_t>(a_u16 >> 8));
}

}  // namespace

// The state of one fake device; the handler's thread and the test share it
// under m_mutex.
struct FakeDevice {
  // The bulkin mode in this copy changes after plugging, through SetBulkIn, ScriptBulkIn and
  // SetBulkOutHandler, so it is read under the lock.
  UsbTestbed::Device device;
  std::string strSyspath;
  std::string strDevnode;
  UMockdevIoctlBase* phandler = nullptr;
  std::mutex mutex;
  std::condition_variable cv;
  // Requests not yet ended, in order of submission. Held ones stay here until a discard or an
  // unplug.
  std::deque<Urb> dequePending;
  // Ended requests in the order they ended, still owning their references until reaped or until
  // the testbed is destroyed.
  std::deque<Urb> dequeDone;
  std::deque<uint8_t> dequeReply;  // loop-back or scripted data for bulk-in
  std::deque<std::string> dequeScript;
  UsbTestbed::BulkOutHandler bulkouthandler;
  std::map<uint8_t, std::deque<UsbTestbed::Completion>> mapScript;  // per endpoint
  std::set<uint8_t> setHalted;
  std::map<uint8_t, unsigned> mapSubmits;  // per endpoint
  std::deque<std::vector<uint8_t>> dequeInterrupts;
  std::vector<uint8_t> vecu8Sink;
  std::vector<size_t> vecsizeWrites;  // each bulk-out write's length, zero-length ones too
  std::vector<UsbTestbed::Control> veccontrol;
  std::map<std::tuple<uint8_t, uint8_t, uint16_t, uint16_t>, std::vector<uint8_t>> mapcontrol;
  std::map<unsigned long, unsigned> mapcounts;
  // Runs on across pattern reads, so consecutive requests see one unbroken stream.
  uint64_t u64PatternOffset = 0;
  bool bClaimBusy = false;
  bool bGone = false;

  // Copies the request to the done queue but does not take it off the pending one. A caller that
  // found it there must erase it, or it would be served and released twice. The lock must be held.
  void Finish(const Urb& a_urb, int a_iStatus, int a_iActual) {
    a_urb.Get()->status = a_iStatus;
    a_urb.Get()->actual_length = a_iActual;
    dequeDone.push_back(a_urb);
    cv.notify_all();
  }

  // A halted endpoint stalls; else the endpoint's next scripted completion
  // ends the request, or holds it for ever. False when neither applies
  // (lock held).
  bool Scripted(Urb* a_purb) {
    usbdevfs_urb* purb = a_purb->Get();
    // The halt is tested before the script, so a stalled request uses up no scripted completion
    // and the script goes on once the halt is cleared.
    if (setHalted.count(purb->endpoint) != 0) {
      Finish(*a_purb, -EPIPE, 0);
      return true;
    }
    auto it = mapScript.find(purb->endpoint);
    if (it == mapScript.end() || it->second.empty()) return false;
    const UsbTestbed::Completion completion = it->second.front();
    it->second.pop_front();
    if (completion.bNever) {
      // The script entry is spent here, while the request stays with the caller, which must keep
      // it in the pending queue.
      a_purb->bHeld = true;
      return true;
    }
    // Clamped to the client's buffer: a scripted 600 against a 512-byte buffer gives 512, and a
    // negative count gives 0.
    const int iActual = std::max(0, std::min(completion.iActual, purb->buffer_length));
    if ((purb->endpoint & USB_DIR_IN) != 0 && a_purb->pdataBuffer != nullptr) {
      // Scripted data starts at pattern offset 0 for each request and leaves u64PatternOffset
      // alone.
      for (int i = 0; i < iActual; ++i) a_purb->pdataBuffer->data[i] = UsbTestbed::PatternByte(uint64_t(i));
    }
    Finish(*a_purb, completion.iStatus, iActual);
    return true;
  }

  // Serves what can be served of the pending requests (lock held).
  void Pump() {
    // One pass in order of submission. A request that cannot be served is stepped over rather than
    // ending the pass, so an idle endpoint does not block another. The iterator moves either by
    // increment or by the result of erase.
    for (auto it = dequePending.begin(); it != dequePending.end();) {
      usbdevfs_urb* purb = it->Get();
      const int iSize = purb->buffer_length;
      // Held requests are skipped before Scripted is asked, or each pass would spend another
      // scripted completion on them.
      if (it->bHeld) {
        ++it;
        continue;
      }
      if (Scripted(&*it)) {
        if (it->bHeld) {
          ++it;
        } else {
          it = dequePending.erase(it);
        }
        continue;
      }
      if (purb->endpoint == device.u8EpBulkIn) {
        if (device.bulkin == UsbTestbed::BulkIn::kPattern) {
          for (int i = 0; i < iSize; ++i) it->pdataBuffer->data[i] = UsbTestbed::PatternByte(u64PatternOffset++);
          Finish(*it, 0, iSize);
        } else if ((device.bulkin == UsbTestbed::BulkIn::kLoopback || device.bulkin == UsbTestbed::BulkIn::kScript ||
                    device.bulkin == UsbTestbed::BulkIn::kRelay) &&
                   !dequeReply.empty()) {
          // Reply bytes form a stream without packet boundaries: 700 queued bytes against a
          // 512-byte request give 512 now and leave 188 for the next request.
          const int iCount = std::min<int>(iSize, static_cast<int>(dequeReply.size()));
          std::copy(dequeReply.begin(), dequeReply.begin() + iCount, it->pdataBuffer->data);
          dequeReply.erase(dequeReply.begin(), dequeReply.begin() + iCount);
          Finish(*it, 0, iCount);
        } else {
          ++it;
          continue;
        }
      } else if (purb->endpoint == device.u8EpInterrupt && !dequeInterrupts.empty()) {
        const std::vector<uint8_t>& vec = dequeInterrupts.front();
        // Interrupt messages keep their boundaries, one per request. Bytes beyond the request's
        // size are dropped with the message.
        const int iCount = std::min<int>(iSize, static_cast<int>(vec.size()));
        std::memcpy(it->pdataBuffer->data, vec.data(), iCount);
        dequeInterrupts.pop_front();
        Finish(*it, 0, iCount);
      } else {
        ++it;
        continue;
      }
      it = dequePending.erase(it);
    }
  }

  // The indexes must match those that Add writes into the device descriptor. An empty result makes
  // the descriptor request stall.
  std::string String(int a_iIndex) const {
    switch (a_iIndex) {
      case 1: return device.strManufacturer;
      case 2: return device.strProduct;
      case 3: return device.strSerial;
      default: return std::string();
    }
  }

  // Ends the request in every branch, so control requests never wait in the pending queue. The
  // lock must be held.
  void ControlRequest(const Urb& a_urb) {
    usb_ctrlrequest* psetup = reinterpret_cast<usb_ctrlrequest*>(a_urb.pdataBuffer->data);
    // The buffer of a usbfs control request begins with the 8-byte setup packet, and the payload
    // follows it. The setup fields are little-endian whatever the host.
    uint8_t* pu8Payload = a_urb.pdataBuffer->data + 8;
    const int iLength = le16toh(psetup->wLength);
    const bool bIn = (psetup->bRequestType & USB_DIR_IN) != 0;
    const uint16_t u16Value = le16toh(psetup->wValue);
    const uint16_t u16Index = le16toh(psetup->wIndex);
    // Standard requests answered in this block are not logged. Those it does not answer fall
    // through to the log and the test's table.
    if ((psetup->bRequestType & USB_TYPE_MASK) == USB_TYPE_STANDARD) {
      if (psetup->bRequest == USB_REQ_SET_CONFIGURATION || psetup->bRequest == USB_REQ_SET_INTERFACE) {
        Finish(a_urb, 0, 0);
        return;
      }
      if (psetup->bRequest == USB_REQ_GET_STATUS && bIn && iLength >= 2) {
        pu8Payload[0] = 0;
        pu8Payload[1] = 0;
        Finish(a_urb, 0, 2);
        return;
      }
      if (psetup->bRequest == USB_REQ_GET_DESCRIPTOR && (u16Value >> 8) == USB_DT_STRING) {
        std::vector<uint8_t> vec;
        const int iIndex = u16Value & 0xff;
        if (iIndex == 0) {
          // Index 0 asks for the list of language ids, not for a text.
          vec = {4, USB_DT_STRING, 0x09, 0x04};
        } else if (!String(iIndex).empty()) {
          const std::string str = String(iIndex);
          // The length byte counts the two header bytes and two bytes per character: "ABC" gives
          // 8. Each char is widened to one UTF-16 unit.
          vec = {static_cast<uint8_t>(2 + 2 * str.size()), USB_DT_STRING};
          for (char ch : str) Put16(&vec, static_cast<uint8_t>(ch));
        } else {
          Finish(a_urb, -EPIPE, 0);
          return;
        }
        // Cut to what the client asked for, since a client may read just the header first to learn
        // the length.
        const int iCount = std::min<int>(iLength, static_cast<int>(vec.size()));
        std::memcpy(pu8Payload, vec.data(), iCount);
        Finish(a_urb, 0, iCount);
        return;
      }
    }
    UsbTestbed::Control control;
    control.u8RequestType = psetup->bRequestType;
    control.u8Request = psetup->bRequest;
    control.u16Value = u16Value;
    control.u16Index = u16Index;
    if (!bIn) control.vecu8Data.assign(pu8Payload, pu8Payload + iLength);
    // Logged before the lookup, so a test also sees requests it gave no answer for.
    veccontrol.push_back(control);
    // All four setup fields must match exactly. Without an entry the request stalls, as a device
    // does with a request it does not support.
    auto it = mapcontrol.find({psetup->bRequestType, psetup->bRequest, u16Value, u16Index});
    if (it == mapcontrol.end()) {
      Finish(a_urb, -EPIPE, 0);
      return;
    }
    // For an outgoing request the entry's presence means acceptance; its reply bytes are not used.
    if (!bIn) {
      Finish(a_urb, 0, iLength);
      return;
    }
    const int iCount = std::min<int>(iLength, static_cast<int>(it->second.size()));
    std::memcpy(pu8Payload, it->second.data(), iCount);
    Finish(a_urb, 0, iCount);
  }

  // Drops the references taken at submit, so it must run once per request, after its last use.
  static void Release(const Urb& a_urb) {
    g_object_unref(a_urb.pdataUrb);
    if (a_urb.pdataBuffer != nullptr) g_object_unref(a_urb.pdataBuffer);
  }

  gboolean OnIoctl(UMockdevIoctlClient* a_pclient);
};

namespace {

gboolean OnIoctlSignal(UMockdevIoctlBase*, UMockdevIoctlClient* a_pclient, gpointer a_pvUser) {
  return static_cast<FakeDevice*>(a_pvUser)->OnIoctl(a_pclient);
}

}  // namespace

// Runs wholly under the lock and completes the client once on every path. Requests that end at
// submit still report their outcome through a later reap.
gboolean FakeDevice::OnIoctl(UMockdevIoctlClient* a_pclient) {
  const gulong ulRequest = umockdev_ioctl_client_get_request(a_pclient);
  UMockdevIoctlData* parg = umockdev_ioctl_client_get_arg(a_pclient);
  UMockdevIoctlData* pdata = nullptr;
  const gsize size = _IOC_SIZE(ulRequest);
  GError* perror = nullptr;
  std::lock_guard<std::mutex> lock(mutex);
  ++mapcounts[ulRequest];
  // Discard is left out because its argument is the address of an earlier request, used as a key,
  // not a structure to fetch.
  if (size != 0 && ulRequest != USBDEVFS_DISCARDURB) pdata = umockdev_ioctl_data_resolve(parg, 0, size, &perror);
  // After an unplug, reaping and discarding still go through, so the client can collect what
  // ended. This matches the reap-after-disconnect capability reported below.
  if (bGone && ulRequest != USBDEVFS_REAPURBNDELAY && ulRequest != USBDEVFS_REAPURB &&
      ulRequest != USBDEVFS_DISCARDURB) {
    umockdev_ioctl_client_complete(a_pclient, -1, ENODEV);
  } else if (size != 0 && ulRequest != USBDEVFS_DISCARDURB && pdata == nullptr) {
    umockdev_ioctl_client_complete(a_pclient, -1, EFAULT);
  } else {
    switch (ulRequest) {
      case USBDEVFS_GET_CAPABILITIES:
        *reinterpret_cast<guint32*>(pdata->data) = USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                                                   USBDEVFS_CAP_REAP_AFTER_DISCONNECT | USBDEVFS_CAP_ZERO_PACKET;
        umockdev_ioctl_client_complete(a_pclient, 0, 0);
        break;
      case USBDEVFS_CLAIMINTERFACE:
      case USBDEVFS_DISCONNECT_CLAIM:
        umockdev_ioctl_client_complete(a_pclient, bClaimBusy ? -1 : 0, bClaimBusy ? EBUSY : 0);
        break;
      case USBDEVFS_RELEASEINTERFACE:
      case USBDEVFS_SETINTERFACE:
      case USBDEVFS_SETCONFIGURATION:
      case USBDEVFS_RESET:
      case USBDEVFS_RESETEP: umockdev_ioctl_client_complete(a_pclient, 0, 0); break;
      case USBDEVFS_CLEAR_HALT:
        // Requests that met the halt have already ended with -EPIPE, so nothing needs pumping
        // here; later submits are served again.
        setHalted.erase(static_cast<uint8_t>(*reinterpret_cast<unsigned int*>(pdata->data)));
        umockdev_ioctl_client_complete(a_pclient, 0, 0);
        break;
      // ENODATA is how usbfs says that no kernel driver is bound to the interface.
      case USBDEVFS_GETDRIVER: umockdev_ioctl_client_complete(a_pclient, -1, ENODATA); break;
      case USBDEVFS_SUBMITURB: {
        usbdevfs_urb* purb = reinterpret_cast<usbdevfs_urb*>(pdata->data);
        Urb urb;
        urb.pdataUrb = static_cast<UMockdevIoctlData*>(g_object_ref(pdata));
        // A zero-length bulk-out packet has no buffer to resolve.
        const bool bZeroLengthOut =
            purb->buffer_length == 0 && purb->type == USBDEVFS_URB_TYPE_BULK && purb->endpoint == device.u8EpBulkOut;
        urb.pdataBuffer = bZeroLengthOut ? nullptr
                                         : umockdev_ioctl_data_resolve(pdata, offsetof(usbdevfs_urb, buffer),
                                                                       purb->buffer_length, &perror);
        // The buffer has no reference of ours yet, so the record's is the one to give back.
        if (urb.pdataBuffer == nullptr && !bZeroLengthOut) {
          g_object_unref(urb.pdataUrb);
          umockdev_ioctl_client_complete(a_pclient, -1, EFAULT);
          break;
        }
        if (urb.pdataBuffer != nullptr) g_object_ref(urb.pdataBuffer);
        // Control requests are counted under 0, whatever endpoint value the record carries.
        ++mapSubmits[purb->type == USBDEVFS_URB_TYPE_CONTROL ? 0 : purb->endpoint];
        // Bulk-out meets its halt or script here, before the data is recorded, so a write ended by
        // script appears neither in the sink nor in the list of write lengths. Bulk-in and
        // interrupt requests meet theirs in Pump.
        if (purb->type != USBDEVFS_URB_TYPE_CONTROL && purb->endpoint == device.u8EpBulkOut && Scripted(&urb)) {
          if (urb.bHeld) dequePending.push_back(urb);
        } else if (purb->type == USBDEVFS_URB_TYPE_CONTROL) {
          ControlRequest(urb);
        } else if (purb->endpoint == device.u8EpBulkOut && bZeroLengthOut) {
          vecsizeWrites.push_back(0);
          Finish(urb, 0, 0);
        } else if (purb->endpoint == device.u8EpBulkOut) {
          vecsizeWrites.push_back(static_cast<size_t>(purb->buffer_length));
          vecu8Sink.insert(vecu8Sink.end(), urb.pdataBuffer->data, urb.pdataBuffer->data + purb->buffer_length);
          if (device.bulkin == UsbTestbed::BulkIn::kLoopback) {
            dequeReply.insert(dequeReply.end(), urb.pdataBuffer->data, urb.pdataBuffer->data + purb->buffer_length);
          } else if (device.bulkin == UsbTestbed::BulkIn::kScript && !dequeScript.empty()) {
            dequeReply.insert(dequeReply.end(), dequeScript.front().begin(), dequeScript.front().end());
            // The last answer stays and repeats: with answers A and B, three writes are answered
            // A, B, B.
            if (dequeScript.size() > 1) dequeScript.pop_front();
          } else if (device.bulkin == UsbTestbed::BulkIn::kRelay && bulkouthandler) {
            // Called with the mutex held, so the handler must not call back into the testbed for
            // this device on the same thread. It can pass the data on and let another thread call
            // PushBulkIn.
            bulkouthandler(urb.pdataBuffer->data, purb->buffer_length);
          }
          Finish(urb, 0, purb->buffer_length);
        } else {
          dequePending.push_back(urb);
        }
        // A write may have queued reply data, and a new read may find data waiting, so both are
        // served before the submit returns.
        Pump();
        cv.notify_all();
        umockdev_ioctl_client_complete(a_pclient, 0, 0);
        break;
      }
      case USBDEVFS_DISCARDURB: {
        const gulong ulAddress = *reinterpret_cast<gulong*>(parg->data);
        bool bFound = false;
        for (auto it = dequePending.begin(); it != dequePending.end(); ++it) {
          // The client's own address for the record identifies the request. A discarded one ends
          // with -ENOENT and must still be reaped; one that has already ended is not found and
          // gives EINVAL.
          if (it->pdataUrb->client_addr == ulAddress) {
            Finish(*it, -ENOENT, 0);
            dequePending.erase(it);
            bFound = true;
            break;
          }
        }
        umockdev_ioctl_client_complete(a_pclient, bFound ? 0 : -1, bFound ? 0 : EINVAL);
        break;
      }
      case USBDEVFS_REAPURB:
      case USBDEVFS_REAPURBNDELAY: {
        // Both reap forms answer at once here, even with nothing to collect. ENODEV comes only
        // when the device is gone and the done queue is empty.
        if (dequeDone.empty()) {
          umockdev_ioctl_client_complete(a_pclient, -1, bGone ? ENODEV : EAGAIN);
          break;
        }
        Urb urb = dequeDone.front();
        dequeDone.pop_front();
        // Hands the client back its own pointer to the request. The references are dropped after
        // the completion, because the answer still refers to the record.
        umockdev_ioctl_data_set_ptr(pdata, 0, urb.pdataUrb);
        umockdev_ioctl_client_complete(a_pclient, 0, 0);
        Release(urb);
        // Wakes Unplug, which waits for the done queue to empty.
        cv.notify_all();
        break;
      }
      default: umockdev_ioctl_client_complete(a_pclient, -1, ENOTTY); break;
    }
  }
  if (perror != nullptr) {
    std::fprintf(stderr, "usb testbed: %s\n", perror->message);
    g_error_free(perror);
  }
  return TRUE;
}

struct UsbTestbed::Impl {
  UMockdevTestbed* ptestbed = nullptr;
  // Ids are indexes into this vector, and entries stay after an unplug, so an id is never reused.
  // The pointers keep each device at a fixed address while the vector grows, which the signal
  // handler relies on.
  std::vector<std::unique_ptr<FakeDevice>> vecdevices;

  // An id out of range throws; a negative one becomes a huge index and throws too.
  FakeDevice& At(int a_iId) { return *vecdevices.at(static_cast<size_t>(a_iId)); }
  // A device at that sysfs path below /sys/devices.
  int Add(const UsbTestbed::Device& a_device, const std::string& a_strPath);

  // Builds the device in umockdev's text form and adds it, aborting the process on failure. The
  // minor number is one below the device number: device 2 becomes 189:1.
  void AddRecord(const std::string& a_strPath, int a_iDevnum, uint16_t a_u16Vid, uint16_t a_u16Pid, uint16_t a_u16Bcd,
                 const std::vector<uint8_t>& a_vecu8Descriptors, const std::string& a_strExtra) {
    char szHead[1024];
    std::snprintf(szHead, sizeof(szHead),
                  "P: /devices/%s\nN: bus/usb/001/%03d\n"
                  "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DEVNAME=/dev/bus/usb/001/%03d\n"
                  "E: BUSNUM=001\nE: DEVNUM=%03d\nE: PRODUCT=%x/%x/%x\nE: ID_VENDOR_ID=%04x\nE: ID_MODEL_ID=%04x\n"
                  "A: busnum=1\\n\nA: devnum=%d\\n\nA: speed=480\\n\nA: bConfigurationValue=1\\n\n"
                  "A: idVendor=%04x\\n\nA: idProduct=%04x\\n\nA: bcdDevice=%04x\\n\nA: dev=189:%d\\n\n",
                  a_strPath.c_str(), a_iDevnum, a_iDevnum, a_iDevnum, a_u16Vid, a_u16Pid, a_u16Bcd, a_u16Vid, a_u16Pid,
                  a_iDevnum, a_u16Vid, a_u16Pid, a_u16Bcd, a_iDevnum - 1);
    const std::string strRecord = szHead + a_strExtra + "H: descriptors=" + Hex(a_vecu8Descriptors) + "\n\n";
    GError* perror = nullptr;
    if (!umockdev_testbed_add_from_string(ptestbed, strRecord.c_str(), &perror)) {
      std::fprintf(stderr, "usb testbed: add_from_string: %s\n", perror->message);
      g_error_free(perror);
      std::abort();
    }
  }
};

// The reason is written only when the result is false. Tests should ask this before making a
// testbed, since without the preload the client's calls would not reach the fake devices.
bool UsbTestbed::Available(std::string* a_pstrReason) {
  if (sizeof(void*) != 8) {
    if (a_pstrReason != nullptr) *a_pstrReason = "the USB testbed answers 64-bit clients only";
    return false;
  }
  const char* szPreload = std::getenv("LD_PRELOAD");
  if (szPreload == nullptr || std::strstr(szPreload, "libumockdev-preload") == nullptr) {
    if (a_pstrReason != nullptr) *a_pstrReason = "not run under umockdev's preload (LD_PRELOAD)";
    return false;
  }
  return true;
}

uint8_t UsbTestbed::PatternByte(uint64_t a_u64Offset) {
  // The shift adds one per 512-byte block. The product alone repeats every 256 bytes, so lost or
  // swapped blocks would go unseen: offset 0 gives 0, offset 1 gives 7 and offset 512 gives 1, not
  // 0.
  return static_cast<uint8_t>((a_u64Offset * 7 + (a_u64Offset >> 9)) & 0xff);
}

UsbTestbed::UsbTestbed() : m_pimpl(std::make_unique<Impl>()) {
  m_pimpl->ptestbed = umockdev_testbed_new();
  static const std::vector<uint8_t> s_vecu8Hub = {0x12, 0x01, 0x00, 0x02, 0x09, 0x00, 0x01, 0x40, 0x6b, 0x1d, 0x02,
                                                  0x00, 0x00, 0x01, 0x03, 0x02, 0x01, 0x01, 0x09, 0x02, 0x19, 0x00,
                                                  0x01, 0x01, 0x00, 0xe0, 0x00, 0x09, 0x04, 0x00, 0x00, 0x01, 0x09,
                                                  0x00, 0x00, 0x00, 0x07, 0x05, 0x81, 0x03, 0x04, 0x00, 0x0c};
  // The root hub takes device number 1 and must exist first, since plugged devices have their
  // paths below it.
  m_pimpl->AddRecord("usb1", 1, 0x1d6b, 0x0002, 0x0100, s_vecu8Hub, "");
}

// Devices still present are unplugged while the testbed exists. It goes next, and then the
// references of requests the client never reaped and the handlers.
UsbTestbed::~UsbTestbed() {
  for (size_t i = 0; i < m_pimpl->vecdevices.size(); ++i) {
    if (!m_pimpl->vecdevices[i]->bGone) Unplug(static_cast<int>(i));
  }
  g_clear_object(&m_pimpl->ptestbed);
  for (auto& pdevice : m_pimpl->vecdevices) {
    for (const Urb& urb : pdevice->dequeDone) FakeDevice::Release(urb);
    g_clear_object(&pdevice->phandler);
  }
}

int UsbTestbed::Plug(const Device& a_device) {
  char sz[64];
  // The port comes from the count of all devices so far, unplugged and nested ones included: the
  // first is usb1/1-1, and a port is not reused.
  std::snprintf(sz, sizeof(sz), "usb1/1-%d", static_cast<int>(m_pimpl->vecdevices.size()) + 1);
  return m_pimpl->Add(a_device, sz);
}

int UsbTestbed::PlugInto(int a_iHub, int a_iPort, const Device& a_device) {
  const std::string& strHub = m_pimpl->At(a_iHub).strSyspath;
  // The child's name extends the hub's: port 2 of usb1/1-1 becomes usb1/1-1/1-1.2.
  const std::string strHubName = strHub.substr(strHub.rfind('/') + 1);
  return m_pimpl->Add(a_device,
                      strHub.substr(std::strlen("/sys/devices/")) + "/" + strHubName + "." + std::to_string(a_iPort));
}

int UsbTestbed::Impl::Add(const Device& a_device, const std::string& a_strPath) {
  const int iId = static_cast<int>(vecdevices.size());
  // Number 1 belongs to the root hub, so id 0 is device 2.
  const int iDevnum = iId + 2;
  auto pdevice = std::make_unique<FakeDevice>();
  pdevice->device = a_device;
  char sz[64];
  const std::string& strPath = a_strPath;
  pdevice->strSyspath = "/sys/devices/" + strPath;
  std::snprintf(sz, sizeof(sz), "/dev/bus/usb/001/%03d", iDevnum);
  pdevice->strDevnode = sz;

  std::vector<uint8_t> vec = {0x12, 0x01, 0x00, 0x02, a_device.u8DeviceClass, 0x00, 0x00, 0x40};
  Put16(&vec, a_device.u16Vid);
  Put16(&vec, a_device.u16Pid);
  Put16(&vec, a_device.u16BcdDevice);
  // An index of 0 tells the client there is no such string. The others must agree with String.
  vec.push_back(a_device.strManufacturer.empty() ? 0 : 1);
  vec.push_back(a_device.strProduct.empty() ? 0 : 2);
  vec.push_back(a_device.strSerial.empty() ? 0 : 3);
  vec.push_back(1);
  const uint8_t u8Endpoints = a_device.bInterrupt ? 3 : 2;
  vec.insert(vec.end(), {0x09, 0x02});
  // Total length of the configuration, interface and endpoint descriptors: 32 bytes with two
  // endpoints, 39 with the interrupt one. It must change with any descriptor added below.
  Put16(&vec, static_cast<uint16_t>(9 + 9 + 7 * u8Endpoints));
  vec.insert(vec.end(), {0x01, 0x01, 0x00, 0x80, 0x32});
  vec.insert(vec.end(), {0x09, 0x04, 0x00, 0x00, u8Endpoints, a_device.u8InterfaceClass, 0x00, 0x00, 0x00});
  vec.insert(vec.end(), {0x07, 0x05, a_device.u8EpBulkIn, 0x02});
  Put16(&vec, a_device.u16BulkMaxPacket);
  vec.push_back(0);
  vec.insert(vec.end(), {0x07, 0x05, a_device.u8EpBulkOut, 0x02});
  Put16(&vec, a_device.u16BulkMaxPacket);
  vec.push_back(0);
  if (a_device.bInterrupt) {
    vec.insert(vec.end(), {0x07, 0x05, a_device.u8EpInterrupt, 0x03});
    Put16(&vec, a_device.u16InterruptMaxPacket);
    vec.push_back(10);
  }
  char szClass[64];
  std::snprintf(szClass, sizeof(szClass), "A: bDeviceClass=%02x\\n\nA: maxchild=%d\\n\n", a_device.u8DeviceClass,
                a_device.u8Ports);
  std::string strExtra = szClass;
  if (!a_device.strManufacturer.empty()) strExtra += "A: manufacturer=" + a_device.strManufacturer + "\\n\n";
  if (!a_device.strProduct.empty()) strExtra += "A: product=" + a_device.strProduct + "\\n\n";
  if (!a_device.strSerial.empty()) strExtra += "A: serial=" + a_device.strSerial + "\\n\n";

  // The node answers before the "add" uevent reaches anyone.
  pdevice->phandler = umockdev_ioctl_base_new();
  g_signal_connect(pdevice->phandler, "handle-ioctl", G_CALLBACK(OnIoctlSignal), pdevice.get());
  GError* perror = nullptr;
  if (!umockdev_testbed_attach_ioctl(ptestbed, pdevice->strDevnode.c_str(), pdevice->phandler, &perror)) {
    std::fprintf(stderr, "usb testbed: attach_ioctl: %s\n", perror->message);
    g_error_free(perror);
    std::abort();
  }
  // Stored before the record is added, so the device can be found by its id once it is announced.
  // Moving the pointer does not move the device the handler was given.
  vecdevices.push_back(std::move(pdevice));
  AddRecord(strPath, iDevnum, a_device.u16Vid, a_device.u16Pid, a_device.u16BcdDevice, vec, strExtra);
  return iId;
}

void UsbTestbed::Unplug(int a_iId) {
  FakeDevice& device = m_pimpl->At(a_iId);
  {
    std::unique_lock<std::mutex> lock(device.mutex);
    if (device.bGone) return;
    // From here new submits fail with ENODEV, so the pending queue cannot grow again while the
    // loop empties it.
    device.bGone = true;
    while (!device.dequePending.empty()) {
      device.Finish(device.dequePending.front(), -ENODEV, 0);
      device.dequePending.pop_front();
    }
    // Let the client reap what ended before its node goes.
    device.cv.wait_for(lock, std::chrono::milliseconds(1000), [&] { return device.dequeDone.empty(); });
  }
  // Sent without the lock, and before the sysfs entry goes, so listeners can still look the device
  // up. The node's handler is detached last.
  umockdev_testbed_uevent(m_pimpl->ptestbed, device.strSyspath.c_str(), "remove");
  umockdev_testbed_remove_device(m_pimpl->ptestbed, device.strSyspath.c_str());
  umockdev_testbed_detach_ioctl(m_pimpl->ptestbed, device.strDevnode.c_str(), nullptr);
}

void UsbTestbed::SetBulkIn(int a_iId, BulkIn a_bulkin) {
  FakeDevice& device = m_pimpl->At(a_iId);
  std::lock_guard<std::mutex> lock(device.mutex);
  device.device.bulkin = a_bulkin;
  // Reads already waiting are served under the new mode at once, without a new submit.
  device.Pump();
}

void UsbTestbed::SetControl(int a_iId, uint8_t a_u8RequestType, uint8_t a_u8Request, uint16_t a_u16Value,
                            uint16_t a_u16Index, const std::vector<uint8_t>& a_vecu8Reply) {
  FakeDevice& device = m_pimpl->At(a_iId);
  std::lock_guard<std::mutex> lock(device.mutex);
  // Replaces any earlier answer for the same four fields. An empty reply still counts as an
  // answer, so the request succeeds with no data.
  device.mapcontrol[{a_u8RequestType, a_u8Request, a_u16Value, a_u16Index}] = a_vecu8Reply;
}

void UsbTestbed::PushInterrupt(int a_iId, const std::vector<uint8_t>& a_vecu8Data) {
  FakeDevice& device = m_pimpl->At(a_iId);
  std::lock_guard<std::mutex> lock(device.mutex);
  // Kept until an interrupt request arrives if none is waiting.
  device.dequeInterrupts.push_back(a_vecu8Data);
  device.Pump();
}

void UsbTestbed::StallNextBulkIn(int a_iId) {
  FakeDevice& device = m_pimpl->At(a_iId);
  std::lock_guard<std::mutex> lock(device.mutex);
  // The halt lasts until the client clears it, so each bulk-in request before that stalls, not
  // just the next one.
  device.setHalted.insert(device.device.u8EpBulkIn);
  device.Pump();
}

void UsbTestbed::ScriptBulkIn(int a_iId, const std::vector<std::string>& a_vecstrAnswers) {
  FakeDevice& device = m_pimpl->At(a_iId);
  std::lock_guard<std::mutex> lock(device.mutex);
  device.device.bulkin = BulkIn::kScript;
  device.dequeScript.assign(a_vecstrAnswers.begin(), a_vecstrAnswers.end());
  // Leftover reply bytes would otherwise be read as the first answer. The new answers are queued
  // one per bulk-out write, not here.
  device.dequeReply.clear();
}

void UsbTestbed::FailNextBulkIn(int a_iId, int a_iErrno) {
  FakeDevice& device = m_pimpl->At(a_iId);
  std::lock_guard<std::mutex> lock(device.mutex);
  UsbTestbed::Completion completion;
  // The caller passes a positive errno, while the request's status carries it negated.
  completion.iStatus = -a_iErrno;
  device.mapScript[device.device.u8EpBulkIn].push_back(completion);
  device.Pump();
}

void UsbTestbed::ScriptNext(int a_iId, uint8_t a_u8Endpoint, const Completion& a_completion) {
  FakeDevice& device = m_pimpl->At(a_iId);
  std::lock_guard<std::mutex> lock(device.mutex);
  // Completions are used in the order given, one per request on that endpoint. Control requests do
  // not consult them.
  device.mapScript[a_u8Endpoint].push_back(a_completion);
  device.Pump();
}

void UsbTestbed::Halt(int a_iId, uint8_t a_u8Endpoint) {
  FakeDevice& device = m_pimpl->At(a_iId);
  std::lock_guard<std::mutex> lock(device.mutex);
  device.setHalted.insert(a_u8Endpoint);
  // Requests waiting on that endpoint end with -EPIPE now, except those held by the script.
  device.Pump();
}

unsigned UsbTestbed::Submitted(int a_iId, uint8_t a_u8Endpoint) {
  FakeDevice& device = m_pimpl->At(a_iId);
  std::lock_guard<std::mutex> lock(device.mutex);
  auto it = device.mapSubmits.find(a_u8Endpoint);
  return it == device.mapSubmits.end() ? 0 : it->second;
}

void UsbTestbed::SetClaimBusy(int a_iId, bool a_bBusy) {
  FakeDevice& device = m_pimpl->At(a_iId);
  std::lock_guard<std::mutex> lock(device.mutex);
  device.bClaimBusy = a_bBusy;
}

void UsbTestbed::SetBulkOutHandler(int a_iId, BulkOutHandler a_handler) {
  FakeDevice& device = m_pimpl->At(a_iId);
  std::lock_guard<std::mutex> lock(device.mutex);
  // Relay mode passes each non-empty write to the handler, and bulk-in data then comes from
  // PushBulkIn. Old reply bytes are dropped.
  device.device.bulkin = BulkIn::kRelay;
  device.bulkouthandler = std::move(a_handler);
  device.dequeReply.clear();
}

std::vector<uint8_t> UsbTestbed::TakeBulkOut(int a_iId) {
  FakeDevice& device = m_pimpl->At(a_iId);
  std::lock_guard<std::mutex> lock(device.mutex);
  std::vector<uint8_t> vec;
  // The swap empties the sink, so each call returns what was written since the last one.
  vec.swap(device.vecu8Sink);
  return vec;
}

void UsbTestbed::PushBulkIn(int a_iId, const std::vector<uint8_t>& a_vecu8Data) {
  FakeDevice& device = m_pimpl->At(a_iId);
  std::lock_guard<std::mutex> lock(device.mutex);
  // Joined to what is already queued: two pushes of 100 bytes can fill one 200-byte read. In
  // pattern mode the bytes wait unread.
  device.dequeReply.insert(device.dequeReply.end(), a_vecu8Data.begin(), a_vecu8Data.end());
  device.Pump();
  device.cv.notify_all();
}

std::vector<size_t> UsbTestbed::TakeBulkOutWrites(int a_iId) {
  FakeDevice& device = m_pimpl->At(a_iId);
  std::lock_guard<std::mutex> lock(device.mutex);
  std::vector<size_t> vec;
  // Emptied by the call, like the sink, but separately from it, so a test that wants both must
  // take both.
  vec.swap(device.vecsizeWrites);
  return vec;
}

std::vector<UsbTestbed::Control> UsbTestbed::ControlLog(int a_iId) {
  FakeDevice& device = m_pimpl->At(a_iId);
  std::lock_guard<std::mutex> lock(device.mutex);
  // A copy; the log itself goes on growing over the device's life.
  return device.veccontrol;
}

unsigned UsbTestbed::Pending(int a_iId) {
  FakeDevice& device = m_pimpl->At(a_iId);
  std::lock_guard<std::mutex> lock(device.mutex);
  // Held requests count as pending; ended but unreaped ones do not.
  return static_cast<unsigned>(device.dequePending.size());
}

unsigned UsbTestbed::IoctlCount(int a_iId, unsigned long a_ulRequest) {
  FakeDevice& device = m_pimpl->At(a_iId);
  std::lock_guard<std::mutex> lock(device.mutex);
  // Counted on arrival, so calls that failed are included.
  auto it = device.mapcounts.find(a_ulRequest);
  return it == device.mapcounts.end() ? 0 : it->second;
}

bool UsbTestbed::WaitPending(int a_iId, unsigned a_uCount, int a_iTimeoutMs) {
  FakeDevice& device = m_pimpl->At(a_iId);
  std::unique_lock<std::mutex> lock(device.mutex);
  // True at once if enough requests are already waiting, false on timeout. The submit path
  // notifies after queueing, which wakes this.
  return device.cv.wait_for(lock, std::chrono::milliseconds(a_iTimeoutMs),
                            [&] { return device.dequePending.size() >= a_uCount; });
}

std::string UsbTestbed::Root() const {
  char* psz = umockdev_testbed_get_root_dir(m_pimpl->ptestbed);
  std::string str = psz != nullptr ? psz : "";
  // The library returns a string the caller owns, so it is copied and freed; g_free accepts null.
  g_free(psz);
  return str;
}

}  // namespace ostest
