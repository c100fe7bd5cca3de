#include "os_cosxmltask.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>

#include "internal/core/cosimpl.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cossync.h"
#include "os_cosxmltext.h"

namespace {

constexpr const char kBusy[] =
    "<task bytes='00000000000000000155' id='00000000000000000000' reply='00000000000000000000'>\n"
    "\t<reportstatus>\n\t\t<status>busy</status>\n\t</reportstatus>\n</task>";
constexpr const char kDisconnected[] =
    "<task bytes='00000000000000000163' id='00000000000000000000' reply='00000000000000000000'>\n"
    "\t<reportstatus>\n\t\t<status>disconnected</status>\n\t</reportstatus>\n</task>";
constexpr const char kFail[] =
    "<task bytes='00000000000000000155' id='00000000000000000000' reply='00000000000000000000'>\n"
    "\t<reportstatus>\n\t\t<status>fail</status>\n\t</reportstatus>\n</task>";
constexpr const char kNotAvailable[] =
    "<task bytes='00000000000000000163' id='00000000000000000000' reply='00000000000000000000'>\n"
    "\t<reportstatus>\n\t\t<status>notavailable</status>\n\t</reportstatus>\n</task>";
constexpr const char kNotOwner[] =
    "<task bytes='00000000000000000159' id='00000000000000000000' reply='00000000000000000000'>\n"
    "\t<reportstatus>\n\t\t<status>notowner</status>\n\t</reportstatus>\n</task>";
constexpr const char kSuccess[] =
    "<task bytes='00000000000000000158' id='00000000000000000000' reply='00000000000000000000'>\n"
    "\t<reportstatus>\n\t\t<status>success</status>\n\t</reportstatus>\n</task>";

static_assert(sizeof(OS_XMLTASK_HEADER) - 1 == OS_XMLTASK_HEADERLEN);
static_assert(sizeof(kBusy) - 1 == 155 && sizeof(kDisconnected) - 1 == 163 && sizeof(kFail) - 1 == 155 &&
              sizeof(kNotAvailable) - 1 == 163 && sizeof(kNotOwner) - 1 == 159 && sizeof(kSuccess) - 1 == 158);

constexpr const char kEnd[] = "</task>\n";
constexpr int32_t kEndLen = 8;
constexpr int32_t kDigits = 20;

// A failed write: logged where it happened, remembered in the error flag.
#define XMLTASK_FAIL(msg)              \
  do {                                 \
    OSLOG(OS_LOG_ALWAYS, "%s", (msg)); \
    m_bError = true;                   \
  } while (0)

// Serialises the counter and Begin of WrapReply across threads.
volatile uint32_t s_u32WrapLock = 0;

// The id of the request answered; 0 when it is no task.
int32_t RequestId(const char* a_szRequest) {
  uint64_t u64 = 0;
  if (a_szRequest == nullptr || !OsXmlTaskGetId(a_szRequest, &u64)) return 0;
  const int32_t l = static_cast<int32_t>(u64);
  return l < 0 ? 0 : l;
}

}  // namespace

const char* OsXmlTaskBusyText() { return kBusy; }
const char* OsXmlTaskDisconnectedText() { return kDisconnected; }
const char* OsXmlTaskFailText() { return kFail; }
const char* OsXmlTaskNotAvailableText() { return kNotAvailable; }
const char* OsXmlTaskNotOwnerText() { return kNotOwner; }
const char* OsXmlTaskSuccessText() { return kSuccess; }

// ---------------------------------------------------------------------------
// COsXmlTaskImpl

class COsXmlTaskImpl {
 public:
  COsXmlTaskImpl(const char* a_szName, uint32_t a_u32Size);

  // The text buffer, or this thread's named block; NULL (logged, error set)
  // when there is none.
  char* Buffer();
  void Reset();
  void Begin(int32_t a_lTaskId, int32_t a_lReplyId, const char* a_szStatus, const char* a_szStatusInfo);
  void BeginFragment(const char* a_szName, int32_t a_lDepth);
  void OpenElement(const char* a_szName, int32_t a_lDepth);
  bool CloseElement(const char* a_szName);
  void AddValue(const char* a_szName, const char* a_szValue, bool a_bNoIndent, bool a_bCdata);
  void AddRaw(const char* a_szText, int32_t a_lLength, int32_t a_lIndent);
  void End(bool a_bSkipLength);
  void EndFragment(const char* a_szName);
  void SetNumber(int32_t a_lOffset, uint64_t a_u64Value);
  void SetId(int32_t a_lValue, bool a_bReply);
  void UpdateLength();
  EOSSTS SetTask(const char* a_szTask);
  static uint64_t ParseTaskId(const char* a_szTask);

  char* m_szBuffer;
  int32_t m_lPosition;
  int32_t m_lBytesOffset;
  int32_t m_lIdOffset;
  int32_t m_lReplyOffset;
  bool m_bOpen;
  bool m_bInside;
  char m_szSharedName[64];
  uint32_t m_u32Size;
  int32_t m_lDepth;
  bool m_bError;

 private:
  // Appending goes through a line under construction: a write that does not
  // fit is taken back whole, so the text never holds half an element.
  bool Put(char* a_sz, const char* a_pc, size_t a_size);
  bool Tabs(char* a_sz, int32_t a_lCount);
  void Rollback(char* a_sz, int32_t a_lMark);
  // Depth tabs, the tag opening or closing a_szName and a line feed.
  bool TagLine(char* a_sz, int32_t a_lDepth, const char* a_szName, bool a_bClose);
};

COsXmlTaskImpl::COsXmlTaskImpl(const char* a_szName, uint32_t a_u32Size)
    : m_szBuffer(nullptr),
      m_lPosition(0),
      m_lBytesOffset(0),
      m_lIdOffset(0),
      m_lReplyOffset(0),
      m_bOpen(false),
      m_bInside(false),
      m_szSharedName{},
      m_u32Size(a_u32Size < OS_XMLTASK_MINSIZE ? OS_XMLTASK_MINSIZE : a_u32Size),
      m_lDepth(0),
      m_bError(false) {
  // Positions are 32-bit: the buffer stays below 2 GiB.
  if (m_u32Size > INT32_MAX) m_u32Size = INT32_MAX;
  if (a_szName != nullptr && a_szName[0] != 0) {
    if (SStrCpy(m_szSharedName, sizeof(m_szSharedName), a_szName) != 0) {
      m_szSharedName[0] = 0;
      XMLTASK_FAIL("xmltask>>> a_szSharedBufferName is too long...");
    }
    return;
  }
  m_szBuffer = static_cast<char*>(OsMemAlloc(m_u32Size, __FILE__, __LINE__, OS_LOG_MEM, true, "COsXmlTask"));
  if (m_szBuffer == nullptr) {
    XMLTASK_FAIL("OsMemAlloc failed");
  } else {
    std::memset(m_szBuffer, 0, m_u32Size);
  }
}

char* COsXmlTaskImpl::Buffer() {
  if (m_szSharedName[0] != 0) {
    char* sz = static_cast<char*>(OsMemNamedAlloc(m_szSharedName, m_u32Size, __FILE__, __LINE__, OS_LOG_MEM));
    if (sz != nullptr) return sz;
  } else if (m_szBuffer != nullptr) {
    return m_szBuffer;
  }
  XMLTASK_FAIL("GetXmlTaskBuffer failed...");
  return nullptr;
}

bool COsXmlTaskImpl::Put(char* a_sz, const char* a_pc, size_t a_size) {
  // The text and its terminator must fit.
  if (a_size >= m_u32Size || static_cast<size_t>(m_lPosition) + a_size >= m_u32Size) return false;
  std::memcpy(a_sz + m_lPosition, a_pc, a_size);
  m_lPosition += static_cast<int32_t>(a_size);
  a_sz[m_lPosition] = 0;
  return true;
}

bool COsXmlTaskImpl::Tabs(char* a_sz, int32_t a_lCount) {
  if (a_lCount <= 0) return true;
  if (static_cast<int64_t>(m_lPosition) + a_lCount >= m_u32Size) return false;
  std::memset(a_sz + m_lPosition, '\t', static_cast<size_t>(a_lCount));
  m_lPosition += a_lCount;
  a_sz[m_lPosition] = 0;
  return true;
}

void COsXmlTaskImpl::Rollback(char* a_sz, int32_t a_lMark) {
  // The buffer behind the text is kept zero, as Reset leaves it.
  std::memset(a_sz + a_lMark, 0, static_cast<size_t>(m_lPosition - a_lMark));
  m_lPosition = a_lMark;
  XMLTASK_FAIL("xmltask>>> overflow...");
}

bool COsXmlTaskImpl::TagLine(char* a_sz, int32_t a_lDepth, const char* a_szName, bool a_bClose) {
  const int32_t lMark = m_lPosition;
  if (Tabs(a_sz, a_lDepth) && Put(a_sz, a_bClose ? "</" : "<", a_bClose ? 2 : 1) &&
      Put(a_sz, a_szName, std::strlen(a_szName)) && Put(a_sz, ">\n", 2)) {
    return true;
  }
  Rollback(a_sz, lMark);
  return false;
}

void COsXmlTaskImpl::Reset() {
  m_lPosition = 0;
  m_lBytesOffset = m_lIdOffset = m_lReplyOffset = 0;
  m_bOpen = m_bInside = false;
  m_lDepth = 0;
  m_bError = false;
  char* sz = Buffer();
  if (sz != nullptr) std::memset(sz, 0, m_u32Size);
}

void COsXmlTaskImpl::Begin(int32_t a_lTaskId, int32_t a_lReplyId, const char* a_szStatus, const char* a_szStatusInfo) {
  Reset();
  char* sz = Buffer();
  if (sz == nullptr) return;
  m_bOpen = true;
  std::memcpy(sz, OS_XMLTASK_HEADER, OS_XMLTASK_HEADERLEN);
  m_lBytesOffset = OS_XMLTASK_BYTESOFFSET;
  m_lIdOffset = OS_XMLTASK_IDOFFSET;
  m_lReplyOffset = OS_XMLTASK_REPLYOFFSET;
  m_lPosition = OS_XMLTASK_HEADERLEN;
  if (a_lTaskId >= 0) SetId(a_lTaskId, false);
  if (a_lReplyId != 0) SetId(a_lReplyId, true);
  if (a_szStatus != nullptr && a_szStatus[0] != 0) {
    OpenElement("reportstatus", 1);
    AddValue("status", a_szStatus, false, false);
    if (a_szStatusInfo != nullptr && a_szStatusInfo[0] != 0) AddValue("statusinfo", a_szStatusInfo, false, true);
    CloseElement("reportstatus");
  }
}

void COsXmlTaskImpl::BeginFragment(const char* a_szName, int32_t a_lDepth) {
  Reset();
  if (a_szName == nullptr) {
    XMLTASK_FAIL("xmltask>>> a_pszName is null...");
    return;
  }
  char* sz = Buffer();
  if (sz == nullptr) return;
  if (a_lDepth < 0) a_lDepth = 0;
  m_bOpen = true;
  m_lDepth = a_lDepth;
  m_bInside = a_lDepth > 0;
  TagLine(sz, a_lDepth, a_szName, false);
}

void COsXmlTaskImpl::OpenElement(const char* a_szName, int32_t a_lDepth) {
  if (a_szName == nullptr) {
    XMLTASK_FAIL("xmltask>>> a_pszName is null...");
    return;
  }
  if (!m_bOpen) {
    XMLTASK_FAIL("xmltask>>> out of order...");
    return;
  }
  if (a_lDepth != m_lDepth + 1) {
    OSLOG(OS_LOG_ALWAYS, "xmltask>>> depth error...%d, must be %d", a_lDepth, m_lDepth + 1);
    m_bError = true;
    return;
  }
  char* sz = Buffer();
  if (sz == nullptr) return;
  if (TagLine(sz, a_lDepth, a_szName, false)) {
    m_lDepth = a_lDepth;
    m_bInside = true;
  }
}

bool COsXmlTaskImpl::CloseElement(const char* a_szName) {
  if (a_szName == nullptr) {
    XMLTASK_FAIL("xmltask>>> a_pszName is null...");
    return m_bInside;
  }
  if (!m_bOpen || !m_bInside) {
    XMLTASK_FAIL("xmltask>>> out of order...");
    return m_bInside;
  }
  if (m_lDepth < 1) {
    XMLTASK_FAIL("xmltask>>> depth error...0, must be 1 or more");
    return m_bInside;
  }
  char* sz = Buffer();
  if (sz == nullptr) return m_bInside;
  if (TagLine(sz, m_lDepth, a_szName, true)) {
    --m_lDepth;
    m_bInside = m_lDepth > 0;
  }
  return m_bInside;
}

void COsXmlTaskImpl::AddValue(const char* a_szName, const char* a_szValue, bool a_bNoIndent, bool a_bCdata) {
  if (a_szName == nullptr || a_szValue == nullptr) {
    XMLTASK_FAIL("xmltask>>> a_pszName or a_pszValue is null...");
    return;
  }
  if (!m_bOpen || !(m_bInside || a_bNoIndent)) {
    XMLTASK_FAIL("xmltask>>> out of order...");
    return;
  }
  char* sz = Buffer();
  if (sz == nullptr) return;
  const int32_t lMark = m_lPosition;
  const size_t sizeName = std::strlen(a_szName);
  const bool bOk = Tabs(sz, a_bNoIndent ? 0 : m_lDepth + 1) && Put(sz, "<", 1) && Put(sz, a_szName, sizeName) &&
                   Put(sz, ">", 1) && (!a_bCdata || Put(sz, "<![CDATA[", 9)) &&
                   Put(sz, a_szValue, std::strlen(a_szValue)) && (!a_bCdata || Put(sz, "]]>", 3)) && Put(sz, "</", 2) &&
                   Put(sz, a_szName, sizeName) && Put(sz, ">\n", 2);
  if (!bOk) Rollback(sz, lMark);
}

void COsXmlTaskImpl::AddRaw(const char* a_szText, int32_t a_lLength, int32_t a_lIndent) {
  if (a_szText == nullptr) {
    XMLTASK_FAIL("xmltask>>> a_pszName is null...");
    return;
  }
  if (!m_bOpen) {
    XMLTASK_FAIL("xmltask>>> out of order...");
    return;
  }
  char* sz = Buffer();
  if (sz == nullptr) return;
  // Never read past the text's terminator, whatever length is given.
  size_t size = a_lLength > 0 ? strnlen(a_szText, static_cast<size_t>(a_lLength)) : std::strlen(a_szText);
  const int32_t lMark = m_lPosition;
  if (a_lIndent > 0 && size > 0) {
    const char* pc = a_szText;
    const char* pcEnd = a_szText + size;
    while (pc < pcEnd) {
      const char* pcLf = static_cast<const char*>(std::memchr(pc, '\n', static_cast<size_t>(pcEnd - pc)));
      const size_t sizeLine = pcLf ? static_cast<size_t>(pcLf - pc) : static_cast<size_t>(pcEnd - pc);
      // A last line without its line feed still ends its line, so that the
      // next element starts on one of its own.
      if (!Tabs(sz, a_lIndent) || !Put(sz, pc, sizeLine) || !Put(sz, "\n", 1)) {
        Rollback(sz, lMark);
        return;
      }
      pc += sizeLine + (pcLf ? 1 : 0);
    }
    return;
  }
  const char* pc = a_szText;
  if (size > 0 && *pc == '\n') {
    ++pc;
    --size;
  }
  if (!Put(sz, pc, size)) {
    Rollback(sz, lMark);
    return;
  }
  if (m_lPosition > lMark && sz[m_lPosition - 1] == '\t') sz[--m_lPosition] = 0;
}

void COsXmlTaskImpl::End(bool a_bSkipLength) {
  if (!m_bOpen || m_bInside) {
    XMLTASK_FAIL("xmltask>>> out of order...");
    return;
  }
  if (m_lDepth != 0) {
    OSLOG(OS_LOG_ALWAYS, "xmltask>>> depth error...%d, must be 0", m_lDepth);
    m_bError = true;
    return;
  }
  char* sz = Buffer();
  if (sz == nullptr) return;
  m_bOpen = false;
  if (static_cast<int64_t>(m_lPosition) + kEndLen < m_u32Size) {
    Put(sz, kEnd, kEndLen);
    if (!a_bSkipLength) SetNumber(m_lBytesOffset, static_cast<uint64_t>(m_lPosition));
  } else {
    OSLOG(OS_LOG_ALWAYS, "buffer overflow...%d", m_lPosition + kEndLen);
    m_bError = true;
  }
}

void COsXmlTaskImpl::EndFragment(const char* a_szName) {
  if (a_szName == nullptr) {
    XMLTASK_FAIL("xmltask>>> a_pszName is null...");
    return;
  }
  if (!m_bOpen) {
    XMLTASK_FAIL("xmltask>>> out of order...");
    return;
  }
  char* sz = Buffer();
  if (sz == nullptr) return;
  const int32_t lMark = m_lPosition;
  if (!TagLine(sz, m_lDepth, a_szName, true)) return;
  // The terminator counts in the length.
  if (static_cast<int64_t>(m_lPosition) + 1 >= m_u32Size) {
    Rollback(sz, lMark);
    return;
  }
  ++m_lPosition;
  m_bOpen = m_bInside = false;
  m_lDepth = 0;
}

void COsXmlTaskImpl::SetNumber(int32_t a_lOffset, uint64_t a_u64Value) {
  char* sz = Buffer();
  if (sz == nullptr) return;
  // The value overwrites 20 bytes of a text that must hold them.
  if (a_lOffset <= 0 || static_cast<int64_t>(a_lOffset) + kDigits > m_lPosition) {
    XMLTASK_FAIL("xmltask>>> no envelope to write into...");
    return;
  }
  char szDigits[kDigits + 1];
  std::snprintf(szDigits, sizeof(szDigits), "%020" PRIu64, a_u64Value);
  std::memcpy(sz + a_lOffset, szDigits, kDigits);
}

void COsXmlTaskImpl::SetId(int32_t a_lValue, bool a_bReply) {
  if (a_lValue < 0) {
    XMLTASK_FAIL(a_bReply ? "xmltask>>> a_nReplyId is negative..." : "xmltask>>> a_nTaskId is negative...");
    return;
  }
  SetNumber(a_bReply ? m_lReplyOffset : m_lIdOffset, static_cast<uint64_t>(a_lValue));
}

void COsXmlTaskImpl::UpdateLength() {
  char* sz = Buffer();
  if (sz == nullptr) return;
  SetNumber(m_lBytesOffset, strnlen(sz, m_u32Size));
}

EOSSTS COsXmlTaskImpl::SetTask(const char* a_szTask) {
  Reset();
  char* sz = Buffer();
  if (sz == nullptr) return OS_STS_FAIL;
  if (a_szTask == nullptr) {
    XMLTASK_FAIL("xmltask>>> a_szTask is null...");
    return OS_STS_FAIL;
  }
  const size_t size = strnlen(a_szTask, m_u32Size);
  if (size >= m_u32Size) {
    XMLTASK_FAIL("xmltask>>> overflow...");
    return OS_STS_FAIL;
  }
  std::memcpy(sz, a_szTask, size);
  m_lPosition = static_cast<int32_t>(size);
  auto offset = [sz](const char* a_szAttr) -> int32_t {
    const char* pc = std::strstr(sz, a_szAttr);
    return pc ? static_cast<int32_t>(pc - sz + std::strlen(a_szAttr)) : 0;
  };
  m_lIdOffset = offset("id='");
  m_lReplyOffset = offset("reply='");
  m_lBytesOffset = offset("bytes='");
  return OS_STS_SUCCESS;
}

uint64_t COsXmlTaskImpl::ParseTaskId(const char* a_szTask) {
  if (a_szTask == nullptr) {
    OSLOG(OS_LOG_ALWAYS, "a_szTask is NULL...");
    return 0;
  }
  const char* pc = a_szTask;
  while (*pc == '\t' || *pc == '\n' || *pc == '\r' || *pc == ' ') ++pc;
  if (std::strncmp(pc, "<task", 5) != 0) {
    OSLOG(OS_LOG_ALWAYS, "a_szTask does not start with: <task");
    return 0;
  }
  const char* pcId = nullptr;
  for (const char* pcAt = pc + 5; *pcAt != 0 && *pcAt != '>' && *pcAt != '<'; ++pcAt) {
    if (std::strncmp(pcAt, "id='", 4) == 0) {
      pcId = pcAt + 4;
      break;
    }
  }
  uint64_t u64 = 0;
  int32_t l = 0;
  if (pcId != nullptr) {
    while (l < kDigits && pcId[l] >= '0' && pcId[l] <= '9') {
      u64 = u64 * 10 + static_cast<uint64_t>(pcId[l] - '0');
      ++l;
    }
  }
  if (l != kDigits || pcId[l] != '\'') OSLOG(OS_LOG_ALWAYS, "a_szTask does not have a valid id=");
  return u64;
}

// ---------------------------------------------------------------------------
// COsXmlTask

COsXmlTask::COsXmlTask(const char* a_szSharedBufferName, uint32_t a_u32Size) : m_posxmltaskimpl(nullptr) {
  m_posxmltaskimpl =
      cosimpl::New<COsXmlTaskImpl>(__FILE__, __LINE__, "COsXmlTaskImpl", a_szSharedBufferName, a_u32Size);
}

COsXmlTask::~COsXmlTask() {
  COsXmlTaskImpl* p = m_posxmltaskimpl;
  if (p == nullptr) return;
  if (p->m_szBuffer != nullptr) OsMemFree(p->m_szBuffer, __FILE__, __LINE__, OS_LOG_MEM, true);
  if (p->m_szSharedName[0] != 0) OsMemNamedFree(p->m_szSharedName, __FILE__, __LINE__, OS_LOG_MEM);
  cosimpl::Delete(m_posxmltaskimpl, __FILE__, __LINE__);
}

void COsXmlTask::Begin(int32_t a_lTaskId, int32_t a_lReplyId, const char* a_szStatus, const char* a_szStatusInfo) {
  COSIMPL_OR_RETURN(m_posxmltaskimpl, OS_LOG_ALWAYS, "m_posxmltaskimpl is null...");
  m_posxmltaskimpl->Begin(a_lTaskId, a_lReplyId, a_szStatus, a_szStatusInfo);
}

void COsXmlTask::BeginFragment(const char* a_szName, int32_t a_lDepth) {
  COSIMPL_OR_RETURN(m_posxmltaskimpl, OS_LOG_ALWAYS, "m_posxmltaskimpl is null...");
  m_posxmltaskimpl->BeginFragment(a_szName, a_lDepth);
}

void COsXmlTask::OpenElement(const char* a_szName, int32_t a_lDepth) {
  COSIMPL_OR_RETURN(m_posxmltaskimpl, OS_LOG_ALWAYS, "m_posxmltaskimpl is null...");
  m_posxmltaskimpl->OpenElement(a_szName, a_lDepth);
}

bool COsXmlTask::CloseElement(const char* a_szName) {
  COSIMPL_OR_RETURN(m_posxmltaskimpl, OS_LOG_ALWAYS, "m_posxmltaskimpl is null...", false);
  return m_posxmltaskimpl->CloseElement(a_szName);
}

void COsXmlTask::AddString(const char* a_szName, const char* a_szValue, bool a_bNoIndent) {
  COSIMPL_OR_RETURN(m_posxmltaskimpl, OS_LOG_ALWAYS, "m_posxmltaskimpl is null...");
  m_posxmltaskimpl->AddValue(a_szName, a_szValue, a_bNoIndent, false);
}

void COsXmlTask::AddInt(const char* a_szName, int32_t a_lValue, bool a_bNoIndent) {
  char sz[32];
  std::snprintf(sz, sizeof(sz), "%d", a_lValue);
  AddString(a_szName, sz, a_bNoIndent);
}

void COsXmlTask::AddLong(const char* a_szName, long a_lValue, bool a_bNoIndent) {
  char sz[32];
  std::snprintf(sz, sizeof(sz), "%ld", a_lValue);
  AddString(a_szName, sz, a_bNoIndent);
}

void COsXmlTask::AddUnsigned(const char* a_szName, uint32_t a_u32Value, bool a_bNoIndent) {
  char sz[32];
  std::snprintf(sz, sizeof(sz), "%u", a_u32Value);
  AddString(a_szName, sz, a_bNoIndent);
}

void COsXmlTask::AddUnsigned64(const char* a_szName, uint64_t a_u64Value, bool a_bNoIndent) {
  char sz[32];
  std::snprintf(sz, sizeof(sz), "%llu", static_cast<unsigned long long>(a_u64Value));
  AddString(a_szName, sz, a_bNoIndent);
}

void COsXmlTask::AddDouble(const char* a_szName, double a_dValue, bool a_bNoIndent) {
  char sz[512];
  std::snprintf(sz, sizeof(sz), "%f", a_dValue);
  AddString(a_szName, sz, a_bNoIndent);
}

void COsXmlTask::AddPointer(const char* a_szName, uint32_t a_u32Value) {
  char sz[16];
  PtrToStr(sz, sizeof(sz), a_u32Value);
  AddString(a_szName, sz, false);
}

void COsXmlTask::AddCdata(const char* a_szName, const char* a_szValue) {
  COSIMPL_OR_RETURN(m_posxmltaskimpl, OS_LOG_ALWAYS, "m_posxmltaskimpl is null...");
  m_posxmltaskimpl->AddValue(a_szName, a_szValue, false, true);
}

void COsXmlTask::AddStringAuto(const char* a_szName, const char* a_szValue) {
  COSIMPL_OR_RETURN(m_posxmltaskimpl, OS_LOG_ALWAYS, "m_posxmltaskimpl is null...");
  const bool bMarkup = a_szValue != nullptr && std::strpbrk(a_szValue, "<>") != nullptr;
  m_posxmltaskimpl->AddValue(a_szName, a_szValue, false, bMarkup);
}

void COsXmlTask::AddStatus(const char* a_szStatus) {
  COSIMPL_OR_RETURN(m_posxmltaskimpl, OS_LOG_ALWAYS, "m_posxmltaskimpl is null...");
  COsXmlTaskImpl* p = m_posxmltaskimpl;
  p->OpenElement("reportstatus", 1);
  p->AddValue("status", a_szStatus, false, false);
  p->CloseElement("reportstatus");
}

void COsXmlTask::AddRaw(const char* a_szText, int32_t a_lLength, int32_t a_lIndent) {
  COSIMPL_OR_RETURN(m_posxmltaskimpl, OS_LOG_ALWAYS, "m_posxmltaskimpl is null...");
  m_posxmltaskimpl->AddRaw(a_szText, a_lLength, a_lIndent);
}

void COsXmlTask::End(bool a_bSkipLength) {
  COSIMPL_OR_RETURN(m_posxmltaskimpl, OS_LOG_ALWAYS, "m_posxmltaskimpl is null...");
  m_posxmltaskimpl->End(a_bSkipLength);
}

void COsXmlTask::EndFragment(const char* a_szName) {
  COSIMPL_OR_RETURN(m_posxmltaskimpl, OS_LOG_ALWAYS, "m_posxmltaskimpl is null...");
  m_posxmltaskimpl->EndFragment(a_szName);
}

void COsXmlTask::SetTaskId(int32_t a_lTaskId) {
  COSIMPL_OR_RETURN(m_posxmltaskimpl, OS_LOG_ALWAYS, "m_posxmltaskimpl is null...");
  m_posxmltaskimpl->SetId(a_lTaskId, false);
}

void COsXmlTask::SetReplyId(int32_t a_lReplyId) {
  COSIMPL_OR_RETURN(m_posxmltaskimpl, OS_LOG_ALWAYS, "m_posxmltaskimpl is null...");
  m_posxmltaskimpl->SetId(a_lReplyId, true);
}

void COsXmlTask::UpdateLength() {
  COSIMPL_OR_RETURN(m_posxmltaskimpl, OS_LOG_ALWAYS, "m_posxmltaskimpl is null...");
  m_posxmltaskimpl->UpdateLength();
}

EOSSTS COsXmlTask::SetTask(const char* a_szTask) {
  COSIMPL_OR_RETURN(m_posxmltaskimpl, OS_LOG_ALWAYS, "m_posxmltaskimpl is null...", OS_STS_FAIL);
  return m_posxmltaskimpl->SetTask(a_szTask);
}

void COsXmlTask::Reset() {
  COSIMPL_OR_RETURN(m_posxmltaskimpl, OS_LOG_ALWAYS, "m_posxmltaskimpl is null...");
  m_posxmltaskimpl->Reset();
}

const char* COsXmlTask::GetText() {
  COSIMPL_OR_RETURN(m_posxmltaskimpl, OS_LOG_ALWAYS, "m_posxmltaskimpl is null...", nullptr);
  return m_posxmltaskimpl->Buffer();
}

int32_t COsXmlTask::GetLength() {
  COSIMPL_OR_RETURN(m_posxmltaskimpl, OS_LOG_ALWAYS, "m_posxmltaskimpl is null...", 0);
  return m_posxmltaskimpl->m_lPosition;
}

bool COsXmlTask::GetError(uint8_t a_u8Clear) {
  COSIMPL_OR_RETURN(m_posxmltaskimpl, OS_LOG_ALWAYS, "m_posxmltaskimpl is null...", false);
  const bool b = m_posxmltaskimpl->m_bError;
  if (a_u8Clear != 0) m_posxmltaskimpl->m_bError = false;
  return b;
}

uint64_t COsXmlTask::GetTaskId(const char* a_szTask) {
  COSIMPL_OR_RETURN(m_posxmltaskimpl, OS_LOG_ALWAYS, "m_posxmltaskimpl is null...", 0);
  return COsXmlTaskImpl::ParseTaskId(a_szTask);
}

const char* COsXmlTask::WrapReply(const char* a_szRequest, const char* a_szReply, COsXmlTask* a_posxmltask,
                                  int32_t* a_plCounter) {
  if (a_szReply == nullptr || a_szReply[0] == 0) {
    OSLOG(OS_LOG_ALWAYS, "Glossan call returned NULL");
    return OsXmlTaskFailText();
  }
  const char* pcGt = std::strchr(a_szReply, '>');
  const char* pcEnd = std::strstr(a_szReply, "</task>");
  if (a_posxmltask == nullptr || a_posxmltask->m_posxmltaskimpl == nullptr || pcGt == nullptr || pcEnd == nullptr) {
    return a_szReply;
  }
  const char* pcBody = pcGt + 1;
  if (pcBody[0] == '\r' && pcBody[1] == '\n') {
    pcBody += 2;
  } else if (pcBody[0] == '\n') {
    ++pcBody;
  }
  const int32_t lBody = pcEnd > pcBody ? static_cast<int32_t>(pcEnd - pcBody) : 0;

  const int32_t lRequest = RequestId(a_szRequest);
  COsXmlTaskImpl* p = a_posxmltask->m_posxmltaskimpl;
  OsSyncSpinLock(&s_u32WrapLock);
  int32_t lId = 0;
  if (a_plCounter != nullptr) lId = ++*a_plCounter;
  p->Begin(lId < 0 ? 0 : lId, lRequest, nullptr, nullptr);
  OsSyncSpinUnlock(&s_u32WrapLock);

  if (lBody > 0) p->AddRaw(pcBody, lBody, 0);
  p->End(false);
  p->UpdateLength();
  return p->Buffer();
}

bool OsXmlTaskStampReply(const char* a_szRequest, char* a_szReply, int32_t* a_plCounter) {
  if (a_szReply == nullptr || a_plCounter == nullptr) {
    OSLOG(OS_LOG_ALWAYS, "xmltask>>> a_szReply or a_plCounter is null...");
    return false;
  }
  // The 83 bytes written must land on the three values of a full header.
  const size_t size = strnlen(a_szReply, OS_XMLTASK_HEADERLEN + 1);
  if (size < OS_XMLTASK_HEADERLEN || std::strncmp(a_szReply, "<task bytes='", 13) != 0 ||
      std::strncmp(a_szReply + 33, "' id='", 6) != 0 || std::strncmp(a_szReply + 59, "' reply='", 9) != 0 ||
      a_szReply[88] != '\'') {
    OSLOG(OS_LOG_ALWAYS, "xmltask>>> reply has no envelope to stamp...");
    return false;
  }
  const int32_t lRequest = RequestId(a_szRequest);
  // No lock of its own: the counter is raised atomically instead.
  const int32_t lId = __atomic_add_fetch(a_plCounter, 1, __ATOMIC_SEQ_CST);
  char sz[96];
  const int i =
      std::snprintf(sz, sizeof(sz), "bytes='%020zu' id='%020d' reply='%020d'", std::strlen(a_szReply), lId, lRequest);
  if (i != 83) return false;
  std::memcpy(a_szReply + 6, sz, 83);
  return true;
}
