// The task envelope and its writer. Every task and reply is one XML text:
// a `task` element whose bytes, id and reply attributes are 20-digit decimal
// numbers (the text's length, the sender's id, the id answered), then
// tab-indented elements. The writer fills a fixed buffer (or, in shared-buffer
// mode, one named block per thread) and collects failures in an error flag
// that callers test once after the last write.
#pragma once

#include <cstdint>

#include "os_cossts.h"
#include "os_costestaccess.h"

// The header every written task starts from; the placeholders are
// overwritten in place.
constexpr const char OS_XMLTASK_HEADER[] =
    "<task bytes='@2222222222222222222' id='@1111111111111111111' reply='00000000000000000000'>\n";
constexpr int32_t OS_XMLTASK_HEADERLEN = 91;
constexpr int32_t OS_XMLTASK_BYTESOFFSET = 13;
constexpr int32_t OS_XMLTASK_IDOFFSET = 39;
constexpr int32_t OS_XMLTASK_REPLYOFFSET = 68;
constexpr uint32_t OS_XMLTASK_MINSIZE = 65536;

// Ready-made status tasks: id and reply 0, no final line feed, bytes equal
// to their own length.
const char* OsXmlTaskBusyText();
const char* OsXmlTaskDisconnectedText();
const char* OsXmlTaskFailText();
const char* OsXmlTaskNotAvailableText();
const char* OsXmlTaskNotOwnerText();
const char* OsXmlTaskSuccessText();

class COsXmlTaskImpl;

class COsXmlTask {
 public:
  // A non-empty name selects shared-buffer mode; sizes below 65,536 become
  // 65,536.
  COsXmlTask(const char* a_szSharedBufferName, uint32_t a_u32Size);
  ~COsXmlTask();
  COsXmlTask(const COsXmlTask&) = delete;
  COsXmlTask& operator=(const COsXmlTask&) = delete;

  // A negative id keeps the id placeholder; reply 0 keeps the 20 zeros. A
  // status adds reportstatus/status (and statusinfo as CDATA).
  void Begin(int32_t a_lTaskId, int32_t a_lReplyId, const char* a_szStatus, const char* a_szStatusInfo);
  void BeginFragment(const char* a_szName, int32_t a_lDepth);
  void OpenElement(const char* a_szName, int32_t a_lDepth);
  // True while an element is still open.
  bool CloseElement(const char* a_szName);
  void AddString(const char* a_szName, const char* a_szValue, bool a_bNoIndent = false);
  void AddInt(const char* a_szName, int32_t a_lValue, bool a_bNoIndent = false);
  void AddLong(const char* a_szName, long a_lValue, bool a_bNoIndent = false);
  void AddUnsigned(const char* a_szName, uint32_t a_u32Value, bool a_bNoIndent = false);
  void AddUnsigned64(const char* a_szName, uint64_t a_u64Value, bool a_bNoIndent = false);
  void AddDouble(const char* a_szName, double a_dValue, bool a_bNoIndent = false);
  void AddPointer(const char* a_szName, uint32_t a_u32Value);
  void AddCdata(const char* a_szName, const char* a_szValue);
  // CDATA when the value holds '<' or '>'.
  void AddStringAuto(const char* a_szName, const char* a_szValue);
  void AddStatus(const char* a_szStatus);
  // Length 0 copies up to the terminator. With an indent above 0 every line
  // is written behind that many tabs (a last line without a line feed gets
  // one); otherwise one leading line feed is dropped and a trailing tab taken
  // back.
  void AddRaw(const char* a_szText, int32_t a_lLength, int32_t a_lIndent);
  // Appends "</task>\n" and, unless skipped, writes the length.
  void End(bool a_bSkipLength = false);
  void EndFragment(const char* a_szName);

  void SetTaskId(int32_t a_lTaskId);
  void SetReplyId(int32_t a_lReplyId);
  void UpdateLength();
  // Copies a received task and finds its value offsets.
  EOSSTS SetTask(const char* a_szTask);
  void Reset();

  const char* GetText();
  int32_t GetLength();
  bool GetError(uint8_t a_u8Clear);
  // The id of a received task, 0 when there is none.
  uint64_t GetTaskId(const char* a_szTask);

  // Turns a reply's body into an answer to the request, written in the
  // writer with a fresh id from the counter; answers the text to send.
  static const char* WrapReply(const char* a_szRequest, const char* a_szReply, COsXmlTask* a_posxmltask,
                               int32_t* a_plCounter);

 private:
  friend struct OsTestAccess;

  COsXmlTaskImpl* GetImpl() const { return m_posxmltaskimpl; }

  COsXmlTaskImpl* m_posxmltaskimpl;
};

// Overwrites the envelope values of a reply in place with its length, a
// fresh id from the counter and the request's id. False (reply untouched)
// when the reply does not start with a full envelope header.
bool OsXmlTaskStampReply(const char* a_szRequest, char* a_szReply, int32_t* a_plCounter);
