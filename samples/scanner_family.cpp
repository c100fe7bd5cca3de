// The scanner demo's driver family as the scanner service sees it installed:
// "device.so" (ScannerEntry, DeviceEvent) and "deviceevent.so"
// (DeviceEventHttp), each carrying the family's device configuration, which
// names the model on USB and on Ethernet and says it works through the
// service. The service only asks these entries what a session needs; every
// task is answered with success under its own name.
#include <atomic>
#include <cstdio>
#include <cstring>

namespace {

constexpr size_t kReplySize = 1024;
constexpr size_t kReplies = 16;

// Replies stay valid after the call: a small ring.
char g_aszReply[kReplies][kReplySize];
std::atomic<unsigned> g_uReply{0};

// The text between a_szFrom and the next a_cEnd, bounded; "" when missing.
void Between(const char* a_szText, const char* a_szFrom, char a_cEnd, char* a_szOut, size_t a_size) {
  a_szOut[0] = '\0';
  const char* psz = a_szText ? std::strstr(a_szText, a_szFrom) : nullptr;
  if (psz == nullptr) return;
  psz += std::strlen(a_szFrom);
  size_t size = 0;
  while (psz[size] && psz[size] != a_cEnd && size + 1 < a_size) size++;
  std::memcpy(a_szOut, psz, size);
  a_szOut[size] = '\0';
}

const char* Answer(const char* a_szTask) {
  if (a_szTask == nullptr) return nullptr;
  char szId[32], szName[64];
  Between(a_szTask, " id='", '\'', szId, sizeof(szId));
  // The task's name is the first element inside the envelope.
  const char* pszBody = std::strchr(a_szTask, '>');
  Between(pszBody ? pszBody : "", "<", '>', szName, sizeof(szName));
  for (char* psz = szName; *psz; psz++) {
    if (*psz == ' ' || *psz == '/') *psz = '\0';
  }
  if (szName[0] == '\0') std::snprintf(szName, sizeof(szName), "reply");
  char szBody[kReplySize / 2];
  const int iBody =
      std::snprintf(szBody, sizeof(szBody), "\t<%s>\n\t\t<status>success</status>\n\t</%s>\n</task>", szName, szName);
  const size_t sizeHead = std::strlen("<task bytes='00000000000000000000' id='' reply='00000000000000000000'>\n");
  char* pszReply = g_aszReply[g_uReply.fetch_add(1) % kReplies];
  std::snprintf(pszReply, kReplySize, "<task bytes='%020zu' id='%s' reply='00000000000000000000'>\n%s",
                sizeHead + std::strlen(szId) + size_t(iBody > 0 ? iBody : 0), szId, szBody);
  return pszReply;
}

}  // namespace

#if defined(SCANNERFAMILY_DEVICE)
extern "C" __attribute__((visibility("default"))) const char* ScannerEntry(const char* a_szTask) {
  return Answer(a_szTask);
}
extern "C" __attribute__((visibility("default"))) const char* DeviceEvent(const char* a_szTask) {
  return Answer(a_szTask);
}
#else
extern "C" __attribute__((visibility("default"))) const char* DeviceEventHttp(const char* a_szTask) {
  return Answer(a_szTask);
}
#endif
