// A fake scanner on umockdev's testbed: the real libusb and libudev of the
// library see a USB device (its sysfs record, its /dev/bus/usb node, its
// uevents) whose usbdevfs requests this rig answers. The test program runs
// with umockdev's preload (os_test(... USB) sets it); make the testbed
// before the library's first USB use and shut the library's USB layer down
// before the testbed goes.
//
// Each device: configuration 1, interface 0 of the given class with bulk-in
// 0x81, bulk-out 0x02 and (unless left out) interrupt-in 0x83, or the
// addresses its record names. Behaviour:
// - bulk-in: kLoopback answers what bulk-out sent, kPattern an endless
//   stream of PatternByte(offset), kNever leaves every read pending (for
//   time-outs and cancels), kScript answers each bulk-out write with the
//   next text of ScriptBulkIn; a read gets what is there, up to its size;
// - bulk-out: recorded (and, in kLoopback, queued for bulk-in);
// - control: answered from the table of SetControl; an unknown request
//   stalls; every request is logged;
// - interrupt-in: pending until PushInterrupt;
// - StallNextBulkIn, Halt: requests on the endpoint end with a stall from
//   the next one on, until the endpoint's halt is cleared;
// - ScriptNext: the endpoint's next request ends as scripted (an error
//   status, a short count, or never);
// - Unplug: pending requests end with "no device", the "remove" uevent goes
//   out, then the device is removed.
// Thread-safe: umockdev answers on its own thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ostest {

class UsbTestbed {
 public:
  // kRelay: bulk-out goes to the handler of SetBulkOutHandler, bulk-in
  // reads get what PushBulkIn put there (see usb_http_relay.h).
  enum class BulkIn { kLoopback, kPattern, kNever, kScript, kRelay };

  struct Device {
    uint16_t u16Vid = 0x1234;
    uint16_t u16Pid = 0x5678;
    uint16_t u16BcdDevice = 0x0100;
    std::string strSerial = "SN0001";  // empty: the device has none
    std::string strManufacturer = "FakeMaker";
    std::string strProduct = "FakeScanner";
    uint8_t u8InterfaceClass = 0xff;
    uint16_t u16BulkMaxPacket = 512;
    bool bInterrupt = true;
    uint16_t u16InterruptMaxPacket = 8;
    BulkIn bulkin = BulkIn::kLoopback;
    // The device descriptor's class (9: a hub) and a hub's ports.
    uint8_t u8DeviceClass = 0;
    uint8_t u8Ports = 0;
    // Endpoint addresses (the event channel's scanners use 0x83 and 0x03).
    uint8_t u8EpBulkIn = 0x81;
    uint8_t u8EpBulkOut = 0x02;
    uint8_t u8EpInterrupt = 0x83;
  };

  struct Control {
    uint8_t u8RequestType = 0;
    uint8_t u8Request = 0;
    uint16_t u16Value = 0;
    uint16_t u16Index = 0;
    std::vector<uint8_t> vecu8Data;  // what an OUT request carried
  };

  // True when the preload is active and the rig can run here; else the
  // reason for a skip.
  static bool Available(std::string* a_pstrReason);
  // The byte at that offset of the kPattern stream.
  static uint8_t PatternByte(uint64_t a_u64Offset);

  // The testbed with its root hub (bus 1).
  UsbTestbed();
  ~UsbTestbed();
  UsbTestbed(const UsbTestbed&) = delete;
  UsbTestbed& operator=(const UsbTestbed&) = delete;

  // Plugs a device in (sysfs record, node and "add" uevent): its id for the
  // calls below. Port "1-<k>" and address k+1, k counting plugs from 1.
  int Plug(const Device& a_device);
  void Unplug(int a_iId);
  // Plugs a device into a port of a hub plugged before (a Device of class 9
  // with its ports): port path "<hub's>.<port>", address k+1 as for Plug.
  int PlugInto(int a_iHub, int a_iPort, const Device& a_device);

  void SetBulkIn(int a_iId, BulkIn a_bulkin);
  // Answer of an IN request (the reply cut to its wLength); an OUT request
  // in the table is accepted (and logged).
  void SetControl(int a_iId, uint8_t a_u8RequestType, uint8_t a_u8Request, uint16_t a_u16Value, uint16_t a_u16Index,
                  const std::vector<uint8_t>& a_vecu8Reply);
  void PushInterrupt(int a_iId, const std::vector<uint8_t>& a_vecu8Data);
  void StallNextBulkIn(int a_iId);
  // kScript: each bulk-out write queues the next answer for bulk-in; the
  // last one answers every later write too.
  void ScriptBulkIn(int a_iId, const std::vector<std::string>& a_vecstrAnswers);
  // The next bulk-in read ends with this errno (e.g. ENODEV) instead.
  void FailNextBulkIn(int a_iId, int a_iErrno);
  // How an endpoint's next request ends instead of as the fake would serve
  // it (scripts of one endpoint queue up in order).
  struct Completion {
    int iStatus = 0;      // the request's status: 0 or a negative errno (-EPROTO, -EPIPE, -ENODEV...)
    int iActual = 0;      // bytes moved, cut to the request's size; IN data are PatternByte(0...)
    bool bNever = false;  // no completion: pending until discarded or the device goes
  };
  void ScriptNext(int a_iId, uint8_t a_u8Endpoint, const Completion& a_completion);
  // Every request on the endpoint stalls until its halt is cleared.
  void Halt(int a_iId, uint8_t a_u8Endpoint);
  // Requests submitted on an endpoint (0: control) so far.
  unsigned Submitted(int a_iId, uint8_t a_u8Endpoint);
  // Claims of the interface answer "busy" (as when another process holds
  // it) until this is cleared.
  void SetClaimBusy(int a_iId, bool a_bBusy);

  // kRelay: every bulk-out write is handed to the handler, on umockdev's
  // thread with the device's lock held (it must only queue and return, and
  // not call back into the testbed); PushBulkIn may be called from any
  // thread. SetBulkOutHandler also sets the device's bulk-in to kRelay.
  using BulkOutHandler = std::function<void(const uint8_t* a_pu8Data, size_t a_size)>;
  void SetBulkOutHandler(int a_iId, BulkOutHandler a_handler);

  // What bulk-out received so far (taken).
  std::vector<uint8_t> TakeBulkOut(int a_iId);
  // Data for bulk-in now (kScript, kLoopback or kRelay): the next reads get
  // it.
  void PushBulkIn(int a_iId, const std::vector<uint8_t>& a_vecu8Data);
  // The length of each bulk-out write so far, zero-length packets included
  // (taken).
  std::vector<size_t> TakeBulkOutWrites(int a_iId);
  std::vector<Control> ControlLog(int a_iId);
  // Requests submitted and not yet completed.
  unsigned Pending(int a_iId);
  // How often a usbdevfs request reached the device.
  unsigned IoctlCount(int a_iId, unsigned long a_ulRequest);
  // Waits (up to the time-out) until that many requests are pending.
  bool WaitPending(int a_iId, unsigned a_uCount, int a_iTimeoutMs);

  std::string Root() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> m_pimpl;
};

}  // namespace ostest
