// The task loop: read one task, hand it to the driver (or answer the
// passthrough task here), write the reply; and the passthrough handlers.
#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "os_coscfg.h"
#include "os_cosfile.h"
#include "os_cosglobals.h"
#include "os_coslog.h"
#include "os_cossocket.h"
#include "os_costhread.h"
#include "os_cosxml.h"
#include "os_cosxmltask.h"
#include "tavrokhost.h"

namespace {

constexpr uint32_t kReceiveSize = 1048576;
constexpr uint32_t kReadSlice = 262144;
constexpr uint32_t kFirstReadSlice = 4096;
// A TCP read lands in a slice of this size and is copied on into the
// receive buffer: the kernel's copy into a slice that stays in the cache and
// the copy on cost less than its copy straight into the large buffer.
constexpr uint32_t kTcpSlice = 65536;
constexpr size_t kTagWindow = 128;  // the tag tests look this far into a task
constexpr char kTaskEnd[] = "</task>";

const char kPassthroughTemplate[] =
    "<task enter='this.EnterTask' exit='this.ExitTask'>\n"
    "\t<passthroughtavrok enter='this.EnterTaskPassthroughtavrok' exit='this.ExitTaskPassthroughtavrok'>\n"
    "\t\t<getfreememory enter='this.EnterTaskPassthroughtavrokGetfreememory'></getfreememory>\n"
    "\t</passthroughtavrok>\n"
    "</task>";

const char kInterfaceCloseTask[] =
    "<task bytes='00000000000000000133' id='00000000000000000001' reply='00000000000000000000'>\n"
    "\t<interfaceclose></interfaceclose>\n</task>";

const char kEmptyReply[] = "<>";

// Overwritten by every passthrough reply.
char s_szPassthroughReply[4096];

// The tags the loop acts on, each found when it stands whole within the
// window, before the text's end.
struct TaskTags {
  bool bPassthrough = false;
  bool bInterfaceClose = false;
  bool bInterfaceOpen = false;
};

TaskTags TagsInWindow(const char* a_szTask) {
  static constexpr char kPassthrough[] = "<passthroughtavrok>";
  static constexpr char kInterfaceClose[] = "<interfaceclose>";
  static constexpr char kInterfaceOpen[] = "<interfaceopen>";
  TaskTags tasktags;
  const char* const pcEnd = a_szTask + strnlen(a_szTask, kTagWindow);
  // Every tag starts with '<': one pass over those finds all three.
  for (const char* pc = a_szTask; pc < pcEnd; ++pc) {
    pc = static_cast<const char*>(memchr(pc, '<', static_cast<size_t>(pcEnd - pc)));
    if (!pc) break;
    const size_t sizeLeft = static_cast<size_t>(pcEnd - pc);
    const auto at = [&](const char* a_szTag, size_t a_sizeTag) {
      return a_sizeTag <= sizeLeft && memcmp(pc, a_szTag, a_sizeTag) == 0;
    };
    tasktags.bPassthrough |= at(kPassthrough, sizeof(kPassthrough) - 1);
    tasktags.bInterfaceClose |= at(kInterfaceClose, sizeof(kInterfaceClose) - 1);
    tasktags.bInterfaceOpen |= at(kInterfaceOpen, sizeof(kInterfaceOpen) - 1);
  }
  return tasktags;
}

constexpr uint32_t kEndTag = sizeof(kTaskEnd) - 1;
constexpr uint32_t kK = 5;  // where the 'k' stands in the end tag

// Whether the end tag starts at a_pcK - kK, a_pcK being a 'k' before a_pcEnd.
bool EndTagAt(const char* a_pcK, const char* a_pcEnd) {
  return a_pcK + (kEndTag - kK) <= a_pcEnd && memcmp(a_pcK - kK, kTaskEnd, kEndTag) == 0;
}

// Where the end tag starts among a_u32Count bytes from a_u32From, or -1.
// The bytes are searched as they came: a NUL inside a task ends nothing.
int64_t FindTaskEnd(const char* a_pc, uint32_t a_u32From, uint32_t a_u32Count) {
  // A task is mostly tags, so a search that stops at every '<' costs a call
  // per tag; a 'k' is rare in them.
  const char* pc = a_pc + a_u32From + kK;
  const char* const pcEnd = a_pc + a_u32Count;
  while (pc < pcEnd) {
    pc = static_cast<const char*>(memchr(pc, 'k', static_cast<size_t>(pcEnd - pc)));
    if (!pc) return -1;
    if (EndTagAt(pc, pcEnd)) return pc - kK - a_pc;
    ++pc;
  }
  return -1;
}

constexpr uint32_t kNoNul = UINT32_MAX;

// Where the first NUL among a_u32Count bytes from a_u32From stands, or kNoNul.
uint32_t NulAt(const char* a_pc, uint32_t a_u32From, uint32_t a_u32Count) {
  const char* pc = static_cast<const char*>(memchr(a_pc + a_u32From, 0, a_u32Count));
  return pc ? static_cast<uint32_t>(pc - a_pc) : kNoNul;
}

// FindTaskEnd after a read whose bytes start at a_u32New, which also notes
// in *a_pu32Nul the first NUL among those bytes while none is known. The
// text ends with a NUL at a_u32Count.
int64_t FindTaskEndNotingNul(const char* a_pc, uint32_t a_u32From, uint32_t a_u32New, uint32_t a_u32Count,
                             uint32_t* a_pu32Nul) {
  if (*a_pu32Nul != kNoNul) return FindTaskEnd(a_pc, a_u32From, a_u32Count);
  const uint32_t u32Scan = a_u32From + kK < a_u32Count ? a_u32From + kK : a_u32Count;
  // A first read's first bytes lie before the tag search.
  if (a_u32New < u32Scan) {
    *a_pu32Nul = NulAt(a_pc, a_u32New, u32Scan - a_u32New);
    if (*a_pu32Nul != kNoNul) return FindTaskEnd(a_pc, a_u32From, a_u32Count);
  }
  // Tasks hold no NUL: one pass stops at a 'k' and at a NUL alike, and the
  // text's own end stops it.
  const char* pc = a_pc + u32Scan;
  const char* const pcEnd = a_pc + a_u32Count;
  while (pc < pcEnd) {
    pc = strchrnul(pc, 'k');
    if (pc >= pcEnd) return -1;
    if (*pc == 0) {
      *a_pu32Nul = static_cast<uint32_t>(pc - a_pc);
      return FindTaskEnd(a_pc, static_cast<uint32_t>(pc + 1 - kK - a_pc), a_u32Count);
    }
    if (EndTagAt(pc, pcEnd)) {
      // What came behind the task is the next one's start.
      const uint32_t u32Behind = static_cast<uint32_t>(pc - a_pc) + kEndTag - kK;
      *a_pu32Nul = NulAt(a_pc, u32Behind, a_u32Count - u32Behind);
      return pc - kK - a_pc;
    }
    ++pc;
  }
  return -1;
}

CTavrok* Self(OsXmlCallback* a_posxmlcallback) {
  return a_posxmlcallback ? static_cast<CTavrok*>(a_posxmlcallback->pvObject) : nullptr;
}

}  // namespace

const char* CTavrok::CallEntry(const char* a_szTask, bool* a_pbCrashed, size_t* a_psizeReply) {
  *a_pbCrashed = false;
  *a_psizeReply = 0;
  const char* szReply = nullptr;
  size_t sizeReply = 0;
  TavrokEntryFunction pfnentry = m_pfnentry;
  // The reply is the driver's memory: a pointer it cannot read faults here,
  // inside the guard, and counts as the driver's crash. Once read through
  // to its end it is safe to read again outside.
  if (!OsThreadCallGuarded([&] {
        szReply = pfnentry(a_szTask);
        if (szReply != nullptr) sizeReply = strlen(szReply);
      })) {
    OSLOG(OS_LOG_ALWAYS, "%s crashed...", m_szDll);
    *a_pbCrashed = true;
    return nullptr;
  }
  *a_psizeReply = sizeReply;
  return szReply;
}

EOSSTS CTavrok::Run() {
  m_szReceive = static_cast<char*>(OsMemAlloc(kReceiveSize, __FILE__, __LINE__, OS_LOG_MEM, true, nullptr));
  if (!m_szReceive) {
    OSLOG(OS_LOG_ALWAYS, "OsMemAlloc failed...");
    return OS_STS_FAIL;
  }
  // The shared-memory transports ("@..." addresses) read from their ring in
  // pieces of their own.
  if (m_szAddr[0] != '@') {
    m_szSlice = static_cast<char*>(OsMemAlloc(kTcpSlice + 1, __FILE__, __LINE__, OS_LOG_MEM, true, nullptr));
    if (!m_szSlice) {
      OSLOG(OS_LOG_ALWAYS, "OsMemAlloc failed...");
      return OS_STS_FAIL;
    }
  }
  m_u8InterfaceOpen = 0;

  uint32_t u32Count = 0;  // bytes held, a task's start and what followed it
  // Where the first NUL among them stands, found in each read while it is
  // still in the cache; kNoNul when they hold none.
  uint32_t u32Nul = kNoNul;
  for (;;) {
    // Read until the text holds the end of a task.
    int64_t i64End = FindTaskEnd(m_szReceive, 0, u32Count);
    EOSSTS eossts = OS_STS_SUCCESS;
    while (i64End < 0) {
      const uint32_t u32Room = kReceiveSize - u32Count;
      if (u32Room <= 1) {
        eossts = OS_STS_OFFLINE;
        break;
      }
      // ReadString clears all the room it is given past what arrived: a
      // small first slice keeps a small task from paying for clearing a large
      // one, the later ones keep a large task within a few reads.
      const uint32_t u32Slice = u32Count < kFirstReadSlice ? kFirstReadSlice : kReadSlice;
      uint32_t u32Ask = u32Room < u32Slice ? u32Room : u32Slice;
      char* pcInto = m_szReceive + u32Count;
      if (m_szSlice) {
        if (u32Ask > kTcpSlice + 1) u32Ask = kTcpSlice + 1;
        pcInto = m_szSlice;
      }
      uint32_t u32Read = 0;
      eossts = m_possocket->ReadString(pcInto, u32Ask, &u32Read, -1, 0);
      if (eossts == OS_STS_SUCCESS && pcInto == m_szSlice) memcpy(m_szReceive + u32Count, m_szSlice, u32Read);
      // Nothing to read after all (an urgent byte woke the wait): only a
      // closed peer or an error ends the session.
      if (eossts == OS_STS_RETRY) continue;
      if (eossts != OS_STS_SUCCESS) break;
      // Only the new text, and an end tag cut by the previous read, can
      // hold the end.
      const uint32_t u32From = u32Count > sizeof(kTaskEnd) ? u32Count - sizeof(kTaskEnd) : 0;
      const uint32_t u32New = u32Count;
      u32Count += u32Read;
      m_szReceive[u32Count] = 0;
      i64End = FindTaskEndNotingNul(m_szReceive, u32From, u32New, u32Count, &u32Nul);
    }
    if (i64End < 0) {
      OSLOG(OS_LOG_ALWAYS, "ReadString error... %d", static_cast<int>(eossts));
      break;
    }

    // The task ends after its end tag and the line feed that follows it (or
    // a NUL there, the terminator of a text sent whole); whatever came
    // behind is the start of the next task.
    const uint32_t u32EndTag = static_cast<uint32_t>(i64End) + sizeof(kTaskEnd) - 1;
    uint32_t u32Task = u32EndTag;
    if (u32Task < u32Count && (m_szReceive[u32Task] == '\n' || m_szReceive[u32Task] == 0)) ++u32Task;
    const char chNext = m_szReceive[u32Task];
    m_szReceive[u32Task] = 0;
    const char* szTask = m_szReceive;
    // The driver reads a task as a text, which a NUL would cut short: such
    // a task is answered here and changes nothing.
    const char* pcNul = u32Nul < u32EndTag ? szTask + u32Nul : nullptr;

    if (g_poslog && g_poslog->GetDebug()) OSTRACE(OS_LOG_TRACE, "%s", szTask);

    const TaskTags tasktags = pcNul ? TaskTags{} : TagsInWindow(szTask);
    const char* szReply = nullptr;
    size_t sizeReply = 0;
    if (pcNul) {
      OSLOG(OS_LOG_ALWAYS, "Task holds a NUL byte...%u of %u", static_cast<unsigned>(pcNul - szTask),
            static_cast<unsigned>(u32Task));
      szReply = OsXmlTaskFailText();
      sizeReply = strlen(szReply);
    } else if (tasktags.bPassthrough) {
      szReply = Passthrough(szTask);
      if (!szReply) szReply = kEmptyReply;
      sizeReply = strlen(szReply);
    } else {
      bool bCrashed = false;
      szReply = CallEntry(szTask, &bCrashed, &sizeReply);
      if (bCrashed) {
        szReply = OsXmlTaskFailText();
        sizeReply = strlen(szReply);
      } else if (sizeReply == 0) {
        szReply = kEmptyReply;
        sizeReply = sizeof(kEmptyReply) - 1;
      }
    }

    if (g_poslog && g_poslog->GetDebug()) OSTRACE(OS_LOG_TRACE, "%s", szReply);

    // The driver's reply was measured inside the crash guard.
    uint32_t u32Written = 0;
    eossts = m_possocket->Write(szReply, static_cast<uint32_t>(sizeReply), &u32Written, 0, nullptr, true);
    if (eossts != OS_STS_SUCCESS) {
      OSLOG(OS_LOG_ALWAYS, "WriteString failed... %d", static_cast<int>(eossts));
      break;
    }

    if (tasktags.bInterfaceClose) {
      OSTRACE(OS_LOG_TRACE, "Received interfaceclose...");
      m_u8InterfaceOpen = 0;
      break;
    }
    if (tasktags.bInterfaceOpen) {
      m_u8InterfaceOpen = 1;
      ReleaseReserve();
      if (g_poslog && g_poslog->GetDebug()) DumpSystem("QxrMemAfterLoad.txt");
    }

    // Keep what followed the task as the start of the next one.
    m_szReceive[u32Task] = chNext;
    u32Count -= u32Task;
    memmove(m_szReceive, m_szReceive + u32Task, u32Count);
    m_szReceive[u32Count] = 0;
    if (u32Nul != kNoNul) u32Nul = u32Nul >= u32Task ? u32Nul - u32Task : NulAt(m_szReceive, 0, u32Count);
  }

  if (m_u8InterfaceOpen) {
    m_u8InterfaceOpen = 0;
    SStrCpy(m_szReceive, kReceiveSize, kInterfaceCloseTask);
    bool bCrashed = false;
    size_t sizeReply = 0;
    CallEntry(m_szReceive, &bCrashed, &sizeReply);
  }

  if (g_poslog && g_poslog->GetDebug()) DumpSystem("QxrMemExiting.txt");
  OSTRACE(OS_LOG_TRACE, "Exiting method");
  return OS_STS_SUCCESS;
}

const char* CTavrok::Passthrough(const char* a_szTask) {
  if (!m_posxmlPassthrough) {
    COsXml* posxml = OsMemNew(COsXml);
    if (!posxml) {
      OSLOG(OS_LOG_ERROR, "OsMemNew failed...");
      return nullptr;
    }
    if (posxml->DispatchAddObject("this", "CTavrok", this) != OS_STS_SUCCESS) {
      OSLOG(OS_LOG_ERROR, "DispatchAddObject failed...");
      OsMemDelete(posxml);
      return nullptr;
    }
    if (posxml->DispatchLoadBuffer(kPassthroughTemplate, sizeof(kPassthroughTemplate) - 1) != OS_STS_SUCCESS) {
      OSLOG(OS_LOG_ERROR, "DispatchLoad failed...<%s>", kPassthroughTemplate);
      OsMemDelete(posxml);
      return nullptr;
    }
    m_posxmlPassthrough = posxml;
  }
  if (m_posxmlPassthrough->DispatchLoadAndDispatch(a_szTask, 0) != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "DispatchLoadAndDispatch failed...");
    return nullptr;
  }

  SStrPrintf(s_szPassthroughReply, sizeof(s_szPassthroughReply),
             "<task bytes='@3333333333333333333' id='%020lld' reply='%020lld'>\n\t<reportstatus>\n\t\t<status>"
             "success</status>\n\t</reportstatus>\n\t<reportfreememory>\n",
             static_cast<long long>(m_i64TaskId), static_cast<long long>(m_i64ReplyId));
  for (int32_t ii = 0; ii < m_osmemlist.i32Count && ii < OS_MEMLIST_SIZE; ++ii) {
    SStrCatf(s_szPassthroughReply, sizeof(s_szPassthroughReply), "\t\t<freememory>%lld</freememory>\n",
             static_cast<long long>(m_osmemlist.au64Size[ii]));
  }
  SStrCat(s_szPassthroughReply, sizeof(s_szPassthroughReply), "\t</reportfreememory>\n</task>");

  char* szBytes = strstr(s_szPassthroughReply, "@3");
  if (!szBytes) {
    OSLOG(OS_LOG_ALWAYS, "@ not found...");
  } else {
    char szLength[32];
    SStrPrintf(szLength, sizeof(szLength), "%020lld", static_cast<long long>(strlen(s_szPassthroughReply)));
    memcpy(szBytes, szLength, 20);
  }
  return s_szPassthroughReply;
}

EOSSTS CTavrok::CTavrok_EnterTask(OsXmlCallback* a_posxmlcallback) {
  CTavrok* postavrok = Self(a_posxmlcallback);
  if (!postavrok) return OS_STS_SUCCESS;
  char szId[64] = {0};
  int64_t i64Id = 0;
  if (a_posxmlcallback->posxml && a_posxmlcallback->posxml->NodeGetProperty("id", szId, sizeof(szId)) == OS_STS_SUCCESS)
    i64Id = strtoll(szId, nullptr, 10);
  postavrok->m_i64TaskId = i64Id;
  postavrok->m_i64ReplyId = i64Id;
  memset(&postavrok->m_osmemlist, 0, sizeof(postavrok->m_osmemlist));
  return OS_STS_SUCCESS;
}

EOSSTS CTavrok::CTavrok_ExitTask(OsXmlCallback*) { return OS_STS_SUCCESS; }

EOSSTS CTavrok::CTavrok_EnterTaskPassthroughtavrok(OsXmlCallback*) { return OS_STS_SUCCESS; }

EOSSTS CTavrok::CTavrok_ExitTaskPassthroughtavrok(OsXmlCallback*) { return OS_STS_SUCCESS; }

EOSSTS CTavrok::CTavrok_EnterTaskPassthroughtavrokGetfreememory(OsXmlCallback* a_posxmlcallback) {
  CTavrok* postavrok = Self(a_posxmlcallback);
  // The list's own answer is not passed on: an unreadable list stays empty.
  if (postavrok) OsMemGetFreeList(&postavrok->m_osmemlist);
  return OS_STS_SUCCESS;
}
