// The scanner's side of HTTP over USB on the umockdev testbed: the framed
// requests the library writes on bulk-out (an 8-byte header, total length
// little-endian and a kind byte, then the HTTP request text) go, each over
// its own loopback TCP connection, to an HTTP server of the test (the fake
// web interface), and each answer comes back on bulk-in as a reply frame of
// the request's kind, with the "Status: " header line the scanner adds. So
// one scenario of the server runs over TCP and over USB alike.
//
// The request line's absolute "http://usb/..." becomes the plain path the
// server sees over TCP; each exchange asks the server to close after its
// answer. An exchange the server breaks off (a restart) sends nothing back,
// as a scanner that went away would. Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "usb_testbed.h"

namespace ostest {

class UsbHttpRelay {
 public:
  struct Exchange {
    char chKind = 0;      // the request frame's kind byte
    std::string strText;  // the request text as the library framed it
    int iStatus = 0;      // the server's HTTP status, 0 when none came
  };

  // Takes over the device's bulk pipes (BulkIn::kRelay) and relays to the
  // server at 127.0.0.1 and that port.
  UsbHttpRelay(UsbTestbed* a_ptestbed, int a_iId, uint16_t a_u16Port);
  // Ends every exchange still waiting on the server and joins its thread.
  ~UsbHttpRelay();
  UsbHttpRelay(const UsbHttpRelay&) = delete;
  UsbHttpRelay& operator=(const UsbHttpRelay&) = delete;

  // Later exchanges go to that port (a server started again elsewhere).
  void SetPort(uint16_t a_u16Port);
  // Later exchanges go, unchanged, as the body of a POST to that path (the
  // fake web interface's "/relay" entry on its control port), whose answer's
  // body is the whole reply text; "" goes back to plain requests.
  void SetRelayPath(const std::string& a_strPath);
  // An exchange the server breaks off is answered with this status (and
  // the body "{}"), as a scanner whose web interface restarted answers the
  // request it lost; 0 (the default) sends nothing back.
  void SetBrokenStatus(int a_iStatus);

  // Exchanges finished so far, in the order they finished.
  std::vector<Exchange> Exchanges();
  // Frames that did not parse (a length below 8 or over 16 MiB): the relay
  // drops what it holds and starts over.
  unsigned BadFrames();

  // The reply frame of a kind for an HTTP reply text, with "Status: " put
  // behind the status line when the text has none; chunked bodies are
  // joined. Exposed for the benchmark and the relay's own test.
  static std::vector<uint8_t> ReplyFrame(char a_chKind, const std::string& a_strReply, int* a_piStatus);
  // The request text as sent to the server: origin-form path and
  // "Connection: close".
  static std::string ServerRequest(const std::string& a_strText);

  struct Impl;

 private:
  std::unique_ptr<Impl> m_pimpl;
};

}  // namespace ostest
