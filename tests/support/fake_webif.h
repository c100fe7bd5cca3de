// The fake scanner web interface (support/webif/fake_webif.py) for the
// event channel tests: started as a child process on free loopback ports
// (plain HTTP, HTTPS with a certificate made for it, and a control port),
// scripted through the control port, ended by its pid.
//
// The certificate is self-signed for "127.0.0.1" and "localhost"; a test
// that wants it trusted points SSL_CERT_FILE at CertPem().
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "test_files.h"

namespace ostest {

class FakeWebIf {
 public:
  // One request as the scanner received it.
  struct Request {
    std::string strMethod;
    std::string strPath;  // with the query
    bool bTls = false;
    std::string strFront;  // "tcp", or "usb" for what a relay handed over
    std::vector<std::pair<std::string, std::string>> vecHeaders;
    std::string strBody;
    // The value of the first header of that name (any case); "" without one.
    std::string Header(const std::string& a_strName) const;
  };

  FakeWebIf() = default;
  ~FakeWebIf();
  FakeWebIf(const FakeWebIf&) = delete;
  FakeWebIf& operator=(const FakeWebIf&) = delete;

  // Starts the server (with TLS: makes the certificate first) and waits
  // until every port listens.
  bool Start(bool a_bTls = true);
  void Stop();
  pid_t Pid() const { return m_pid; }

  int PlainPort() const { return m_iPlain; }
  int TlsPort() const { return m_iTls; }
  int ControlPort() const { return m_iControl; }
  // "127.0.0.1:<plain port>" and "localhost:<tls port>", as device records
  // name a scanner.
  std::string PlainAddress() const;
  std::string TlsHost() const;
  std::string CertPem() const { return m_dir.File("webif.pem"); }
  // The certificate's DER bytes, for fingerprints.
  std::string CertDer() const;

  // An event for the next (or the waiting) long poll, e.g. {"Event":"3"}.
  bool Push(const std::string& a_strEventJson);
  // The next a_iCount requests of that method ("*" any) whose path starts
  // with the prefix get that answer, after a_iDelayMs; an empty body gives
  // {"error":<status>}. A_iContentLength other than -1 is the answer's
  // Content-Length whatever the body's length (the connection then closes).
  bool Script(const std::string& a_strMethod, const std::string& a_strPathPrefix, int a_iStatus, int a_iCount = 1,
              const std::string& a_strBody = "", int a_iDelayMs = 0, int a_iContentLength = -1);
  bool SetSettings(const std::string& a_strJson);
  bool SetStatus(const std::string& a_strJson);
  // The longest a long poll is held.
  bool SetMaxHold(int a_iMs);
  // Forgets the requests received so far.
  bool Clear();
  std::vector<Request> Requests();
  // The requests of that method whose path starts with the prefix.
  std::vector<Request> Requests(const std::string& a_strMethod, const std::string& a_strPathPrefix);
  // Long polls being held now.
  int WaitingPolls();
  // Waits (up to the time-out) until at least that many long polls are held,
  // or that many requests have arrived.
  bool WaitPolls(int a_iCount, int a_iTimeoutMs);
  bool WaitRequests(size_t a_sizeCount, int a_iTimeoutMs);
  // A whole HTTP request text handed over by another front end: the whole
  // reply text (status line, headers with "Status: ", empty line, body).
  std::string Relay(const std::string& a_strRequest);

  // One control request: the reply body, "" on failure.
  std::string Control(const char* a_szVerb, const char* a_szPath, const std::string& a_strBody);

 private:
  TempDir m_dir;
  pid_t m_pid = -1;
  int m_iPlain = 0;
  int m_iTls = 0;
  int m_iControl = 0;
};

}  // namespace ostest
