/*
 * Runs a Python web server as a child process and drives it over loopback sockets. Start launches
 * the server and reads its three port numbers from its first output line; the address helpers and
 * Control use those numbers. The calls that script the server or ask it for something go through
 * Control, which opens a new connection for one HTTP exchange and returns the reply body, or "" on
 * failure. The setters compare that body with "{}" to get their bool. Until Start has read a
 * control port, Control returns "" at once.
 */
#include "fake_webif.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <thread>

#include "test_process.h"

extern char** environ;

namespace ostest {

namespace {

// Turns pairs of hex digits into bytes: "4f4b" gives "OK". An odd last digit is dropped, and a
// pair such as "zz" makes std::stoi throw.
std::string Unhex(const std::string& a_str) {
  std::string str;
  for (size_t i = 0; i + 1 < a_str.size(); i += 2) {
    str += static_cast<char>(std::stoi(a_str.substr(i, 2), nullptr, 16));
  }
  return str;
}

// Empty fields in the middle are kept, but std::getline yields none after a final separator:
// "a,,b" gives three parts, "a," gives one, and an empty text gives none.
std::vector<std::string> Split(const std::string& a_str, char a_ch) {
  std::vector<std::string> vec;
  std::string strPart;
  std::istringstream stream(a_str);
  while (std::getline(stream, strPart, a_ch)) vec.push_back(strPart);
  return vec;
}

bool StartsWith(const std::string& a_str, const std::string& a_strPrefix) {
  // A text shorter than the prefix compares unequal, and an empty prefix matches every text.
  return a_str.compare(0, a_strPrefix.size(), a_strPrefix) == 0;
}

std::string Lower(std::string a_str) {
  // The cast to unsigned char matters: std::tolower is undefined for the negative values that a
  // plain char can hold.
  for (char& ch : a_str) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return a_str;
}

}  // namespace

std::string FakeWebIf::Request::Header(const std::string& a_strName) const {
  for (const auto& pair : vecHeaders) {
    if (Lower(pair.first) == Lower(a_strName)) return pair.second;
  }
  return "";
}

FakeWebIf::~FakeWebIf() { Stop(); }

bool FakeWebIf::Start(bool a_bTls) {
  // A second call while the child runs changes nothing, even when a_bTls differs.
  if (m_pid > 0) return true;
  std::vector<std::string> vecArgs = {"python3", OSTEST_SUPPORT_DIR "/webif/fake_webif.py"};
  if (a_bTls) {
    const std::string strKey = m_dir.File("webif.key");
    // The key stays unencrypted (-nodes), so that nothing asks for a passphrase. The second
    // command reads the PEM file written by the first and makes the DER copy that CertDer returns.
    if (RunProgram({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost", "-days", "2",
                    "-keyout", strKey, "-out", CertPem()}) != 0 ||
        RunProgram({"openssl", "x509", "-in", CertPem(), "-outform", "DER", "-out", m_dir.File("webif.der")}) != 0) {
      return false;
    }
    vecArgs.push_back(CertPem());
    vecArgs.push_back(strKey);
  }
  // The line comes once every port listens.
  std::string strLine;
  m_pid = StartReadingFirstLine(vecArgs, &strLine);
  if (m_pid <= 0) {
    m_pid = -1;
    return false;
  }
  // The line looks like "PORTS 40001 40002 40003": plain, TLS, control. All three numbers must be
  // there even without TLS, but then the second may be 0.
  if (std::sscanf(strLine.c_str(), "PORTS %d %d %d", &m_iPlain, &m_iTls, &m_iControl) != 3 || m_iPlain <= 0 ||
      m_iControl <= 0 || (a_bTls && m_iTls <= 0)) {
    Stop();
    return false;
  }
  return true;
}

void FakeWebIf::Stop() {
  if (m_pid <= 0) return;
  ::kill(m_pid, SIGTERM);
  ::waitpid(m_pid, nullptr, 0);
  // Once the child is reaped the kernel may give its pid to another process, so a later Stop must
  // not signal it.
  m_pid = -1;
}

std::string FakeWebIf::PlainAddress() const { return "127.0.0.1:" + std::to_string(m_iPlain); }
std::string FakeWebIf::TlsHost() const { return "localhost:" + std::to_string(m_iTls); }
std::string FakeWebIf::CertDer() const { return ReadFile(m_dir.File("webif.der")); }

std::string FakeWebIf::Control(const char* a_szVerb, const char* a_szPath, const std::string& a_strBody) {
  if (m_iControl <= 0) return "";
  const int iFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (iFd < 0) return "";
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(static_cast<uint16_t>(m_iControl));
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(iFd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) != 0) {
    ::close(iFd);
    return "";
  }
  // HTTP/1.0 without keep-alive makes the server close the connection after its answer, and that
  // close is what ends the receive loop below.
  std::string strRequest = std::string(a_szVerb) + " " + a_szPath +
                           " HTTP/1.0\r\nContent-Length: " + std::to_string(a_strBody.size()) + "\r\n\r\n" + a_strBody;
  size_t sizeSent = 0;
  while (sizeSent < strRequest.size()) {
    // The kernel may take only part of the text, hence the loop. MSG_NOSIGNAL turns a connection
    // closed by the server into an error return instead of a SIGPIPE that would end the test.
    const ssize_t n = ::send(iFd, strRequest.data() + sizeSent, strRequest.size() - sizeSent, MSG_NOSIGNAL);
    if (n <= 0) {
      ::close(iFd);
      return "";
    }
    sizeSent += static_cast<size_t>(n);
  }
  std::string strReply;
  char ach[4096];
  for (;;) {
    const ssize_t n = ::recv(iFd, ach, sizeof(ach), 0);
    if (n <= 0) break;
    strReply.append(ach, static_cast<size_t>(n));
  }
  ::close(iFd);
  const size_t pos = strReply.find("\r\n\r\n");
  // Only the form of the reply is checked, not its status code, so the body of an error answer is
  // returned as well.
  if (!StartsWith(strReply, "HTTP/1.") || pos == std::string::npos) return "";
  return strReply.substr(pos + 4);
}

bool FakeWebIf::Push(const std::string& a_strEventJson) { return Control("POST", "/push", a_strEventJson) == "{}"; }

bool FakeWebIf::Script(const std::string& a_strMethod, const std::string& a_strPathPrefix, int a_iStatus, int a_iCount,
                       const std::string& a_strBody, int a_iDelayMs, int a_iContentLength) {
  std::string strJson = "{\"method\":\"" + a_strMethod + "\",\"path\":\"" + a_strPathPrefix +
                        "\",\"status\":" + std::to_string(a_iStatus) + ",\"count\":" + std::to_string(a_iCount) +
                        ",\"delay_ms\":" + std::to_string(a_iDelayMs);
  if (!a_strBody.empty()) {
    std::string strEscaped;
    // The body travels as a string inside the JSON, so {"a":1} has to be sent as {\"a\":1}.
    for (const char ch : a_strBody) {
      if (ch == '"' || ch == '\\') strEscaped += '\\';
      strEscaped += ch;
    }
    strJson += ",\"body\":\"" + strEscaped + "\"";
  }
  // Zero is a real length and is sent; a negative value leaves the member out.
  if (a_iContentLength >= 0) strJson += ",\"length\":" + std::to_string(a_iContentLength);
  strJson += "}";
  return Control("POST", "/script", strJson) == "{}";
}

bool FakeWebIf::SetSettings(const std::string& a_strJson) { return Control("POST", "/settings", a_strJson) == "{}"; }
bool FakeWebIf::SetStatus(const std::string& a_strJson) { return Control("POST", "/status", a_strJson) == "{}"; }
bool FakeWebIf::SetMaxHold(int a_iMs) {
  return Control("POST", "/hold", "{\"max_ms\":" + std::to_string(a_iMs) + "}") == "{}";
}
bool FakeWebIf::Clear() { return Control("POST", "/clear", "") == "{}"; }

std::vector<FakeWebIf::Request> FakeWebIf::Requests() {
  std::vector<Request> vec;
  // Each line is one request with tab-separated fields, the texts in hex so that tabs and line
  // breaks inside them cannot split a record. A failed control call gives no lines and so looks
  // the same as no requests.
  for (const std::string& strLine : Split(Control("GET", "/requests/lines", ""), '\n')) {
    const std::vector<std::string> vecField = Split(strLine, '\t');
    if (vecField.size() < 5) continue;
    Request request;
    request.strMethod = Unhex(vecField[0]);
    request.strPath = Unhex(vecField[1]);
    request.bTls = vecField[2] == "1";
    request.strFront = Unhex(vecField[3]);
    for (const std::string& strHeader : Split(Unhex(vecField[4]), '\n')) {
      const size_t pos = strHeader.find(": ");
      if (pos != std::string::npos)
        request.vecHeaders.emplace_back(strHeader.substr(0, pos), strHeader.substr(pos + 2));
    }
    // Split drops an empty last field, so a request without a body has only five fields and
    // strBody stays empty.
    if (vecField.size() > 5) request.strBody = Unhex(vecField[5]);
    vec.push_back(request);
  }
  return vec;
}

std::vector<FakeWebIf::Request> FakeWebIf::Requests(const std::string& a_strMethod,
                                                    const std::string& a_strPathPrefix) {
  std::vector<Request> vec;
  for (const Request& request : Requests()) {
    if ((a_strMethod == "*" || request.strMethod == a_strMethod) && StartsWith(request.strPath, a_strPathPrefix)) {
      vec.push_back(request);
    }
  }
  return vec;
}

int FakeWebIf::WaitingPolls() {
  const std::string str = Control("GET", "/waiting", "");
  const size_t pos = str.find("\"polls\": ");
  // The 9 is the length of the searched text, including the blank after the colon: {"polls": 2}
  // gives 2. A failed call gives -1, so WaitPolls keeps waiting even for a count of 0.
  return pos == std::string::npos ? -1 : std::atoi(str.c_str() + pos + 9);
}

bool FakeWebIf::WaitPolls(int a_iCount, int a_iTimeoutMs) {
  const auto tpEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(a_iTimeoutMs);
  while (WaitingPolls() < a_iCount) {
    if (std::chrono::steady_clock::now() >= tpEnd) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

bool FakeWebIf::WaitRequests(size_t a_sizeCount, int a_iTimeoutMs) {
  const auto tpEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(a_iTimeoutMs);
  // Counts the whole recorded list, not just arrivals since the call: with 3 already there,
  // waiting for 4 needs one more. The check precedes the deadline, so a time-out of 0 still looks
  // once.
  while (Requests().size() < a_sizeCount) {
    if (std::chrono::steady_clock::now() >= tpEnd) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::string FakeWebIf::Relay(const std::string& a_strRequest) { return Control("POST", "/relay", a_strRequest); }

}  // namespace ostest
