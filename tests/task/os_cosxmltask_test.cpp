/*
 * Exercises COsXmlTask and its helper functions by building task texts, reading them back and
 * comparing exact characters, byte counts, log messages and the error flag. A writing test calls
 * Begin, adds elements and values, calls End and takes the result from GetText. Attr then picks
 * the fixed-width numbers out of the start tag, and ReadPath walks the body with COsXml, so the
 * writer is not judged by its own bookkeeping. Later tests feed in received tasks and replies,
 * whose new ids come from a counter the caller owns, and finally use one task object from two
 * threads.
 */
#include "os_cosxmltask.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "os_cosxml.h"
#include "test_files.h"
#include "test_log.h"
#include "test_process.h"

namespace {

// The 20-digit value behind "name='" in a task's start tag, or -1.
long long Attr(const std::string& a_text, const char* a_szName) {
  const std::string key = std::string(a_szName) + "='";
  const size_t pos = a_text.find(key);
  // A match behind the first '>' belongs to a child element or to text, so it counts as missing.
  if (pos == std::string::npos || pos > a_text.find('>')) return -1;
  const std::string digits = a_text.substr(pos + key.size(), 20);
  // The size test must come first: with 20 characters present, the index of the closing quote is
  // at most the text's size, where operator[] yields a null character. A number of 19 or 21 digits
  // gives -1, as bytes='1' does.
  if (digits.size() != 20 || a_text[pos + key.size() + 20] != '\'' ||
      digits.find_first_not_of("0123456789") != std::string::npos) {
    return -1;
  }
  return std::atoll(digits.c_str());
}

// Loads the text with the library's reader and answers the value of the
// element at the path (names separated by '/', below the root), or
// "<none>".
std::string ReadPath(const std::string& a_text, const std::string& a_path) {
  COsXml xml;
  // Text the reader refuses gives "<bad>", so a failed comparison shows whether the XML or the
  // path was at fault.
  if (xml.DocumentLoadBuffer(a_text.data(), static_cast<int32_t>(a_text.size())) != OS_STS_SUCCESS) return "<bad>";
  size_t from = 0;
  // Goes one level down per name. For "data/int" the first round takes "data" and sets from to 5,
  // the second takes "int" and sets from to 9, which is past the size of 8 and ends the loop.
  while (from <= a_path.size()) {
    const size_t to = std::min(a_path.find('/', from), a_path.size());
    const std::string name = a_path.substr(from, to - from);
    if (xml.NodePush() != OS_STS_SUCCESS || xml.NodeFirstChild() != OS_STS_SUCCESS) return "<none>";
    char sz[256];
    // Walks the siblings until the name matches, so the order of the elements does not matter, and
    // the first of several equal names is taken.
    for (;;) {
      if (xml.NodeGetName(sz, sizeof(sz)) == OS_STS_SUCCESS && name == sz) break;
      if (xml.NodeNextSibling() != OS_STS_SUCCESS) return "<none>";
    }
    from = to + 1;
  }
  // Starts empty because the result of NodeGetText is not checked.
  char sz[1024] = "";
  xml.NodeGetText(sz, sizeof(sz), 0);
  return sz;
}

class XmlTaskTest : public ::testing::Test {
 protected:
  ostest::TestLog m_log;
  ostest::TestMem m_mem;
  // Built without a name, unlike the task of the shared buffer test at the end.
  COsXmlTask m_task{nullptr, 0};

  // Returns a copy, so a text saved before a call can be compared with the buffer after it.
  std::string Text() { return m_task.GetText(); }
};

// ---------------------------------------------------------------- ready-made

struct ReadyCase {
  // Called inside the loop, so each text is fetched under the trace of its own status.
  const char* (*pfn)();
  const char* szStatus;
};

TEST_F(XmlTaskTest, ReadyMadeTasksCountTheirOwnLengthAndCarryTheirStatus) {
  const ReadyCase acase[] = {{OsXmlTaskBusyText, "busy"},         {OsXmlTaskDisconnectedText, "disconnected"},
                             {OsXmlTaskFailText, "fail"},         {OsXmlTaskNotAvailableText, "notavailable"},
                             {OsXmlTaskNotOwnerText, "notowner"}, {OsXmlTaskSuccessText, "success"}};
  for (const ReadyCase& c : acase) {
    SCOPED_TRACE(c.szStatus);
    const std::string text = c.pfn();
    EXPECT_EQ(Attr(text, "bytes"), static_cast<long long>(text.size()));
    EXPECT_EQ(Attr(text, "id"), 0);
    EXPECT_EQ(Attr(text, "reply"), 0);
    // The seven characters of the closing tag come last, so a ready-made text has no line feed of
    // its own.
    EXPECT_EQ(text.substr(text.size() - 7), "</task>");
    EXPECT_EQ(ReadPath(text, "reportstatus/status"), c.szStatus);
  }
}

// ---------------------------------------------------------------- writing

TEST_F(XmlTaskTest, StatusTaskWithIdsIsTheReadyMadeTextPlusItsLineFeed) {
  // The arguments are the task id, the id replied to, the status and an optional status info.
  m_task.Begin(1, 7, "success", nullptr);
  m_task.End(false);
  EXPECT_FALSE(m_task.GetError(1));
  std::string expected = OsXmlTaskSuccessText();
  // The offsets follow from the start tag: "<task bytes='" has 13 characters, 20 digits and "'
  // id='" lead to 39, and 20 more digits with "' reply='" lead to 68. The replacements are 20
  // digits long, so no later offset moves. The ready-made text has 158 bytes and the line feed
  // makes it 159.
  expected.replace(13, 20, "00000000000000000159");
  expected.replace(39, 20, "00000000000000000001");
  expected.replace(68, 20, "00000000000000000007");
  expected += "\n";
  EXPECT_EQ(Text(), expected);
  EXPECT_EQ(m_task.GetLength(), 159);
}

TEST_F(XmlTaskTest, NegativeIdAndSkippedLengthKeepThePlaceholders) {
  // An id of -1 leaves the id digits as the header has them, a reply of 0 is all zeros anyway, and
  // End(true) leaves out the byte count. With a null status there is no reportstatus element, so
  // only the header and the closing tag remain.
  m_task.Begin(-1, 0, nullptr, nullptr);
  m_task.End(true);
  EXPECT_EQ(Text(), std::string(OS_XMLTASK_HEADER) + "</task>\n");
  EXPECT_FALSE(m_task.GetError(1));
}

TEST_F(XmlTaskTest, WrittenTaskCountsItsLengthAndReadsBack) {
  m_task.Begin(123456, 42, "fail", "why <not>");
  m_task.OpenElement("data", 1);
  m_task.AddInt("int", -5);
  // The largest 64-bit value would come back as -1 if it were formatted as signed.
  m_task.AddUnsigned64("big", 18446744073709551615ull);
  m_task.AddPointer("ptr", 0xABCDu);
  m_task.AddStringAuto("auto", "a<b");
  m_task.AddStringAuto("plain", "ab");
  m_task.OpenElement("inner", 2);
  m_task.AddString("deep", "x");
  // The result tells whether an element is still open: true after "inner", because "data" remains,
  // and false after "data".
  EXPECT_TRUE(m_task.CloseElement("inner"));
  EXPECT_FALSE(m_task.CloseElement("data"));
  // The last argument permits a value outside an element; without it the same call is out of
  // order, as the misuse test shows.
  m_task.AddString("top", "1", true);
  m_task.End(false);
  ASSERT_FALSE(m_task.GetError(1));

  const std::string text = Text();
  EXPECT_EQ(Attr(text, "bytes"), static_cast<long long>(text.size()));
  EXPECT_EQ(Attr(text, "id"), 123456);
  EXPECT_EQ(Attr(text, "reply"), 42);
  EXPECT_EQ(text.back(), '\n');
  // Values inside a depth 1 element are indented by two tabs. Only the value holding a markup
  // character gets a CDATA section, while "ab" is written as it is.
  EXPECT_NE(text.find("\n\t\t<auto><![CDATA[a<b]]></auto>\n\t\t<plain>ab</plain>\n"), std::string::npos);
  EXPECT_NE(text.find("\n<top>1</top>\n</task>\n"), std::string::npos);
  EXPECT_EQ(ReadPath(text, "reportstatus/statusinfo"), "why <not>");
  EXPECT_EQ(ReadPath(text, "data/int"), "-5");
  EXPECT_EQ(ReadPath(text, "data/big"), "18446744073709551615");
  EXPECT_EQ(ReadPath(text, "data/ptr"), "0000abcd");
  EXPECT_EQ(ReadPath(text, "data/inner/deep"), "x");

  // An outside checker agrees that the text is well-formed XML.
  ostest::TempDir dir;
  const std::string path = dir.File("task.xml");
  ostest::WriteFile(path, text);
  ostest::RunOptions options;
  options.err = ostest::RunOptions::Err::kKeep;  // its complaints in the test's output
  const int iExit = ostest::RunProgram({"xmllint", "--noout", path}, options);
  // This check comes last, so a machine without the tool has still run the comparisons above.
  if (iExit == -1) GTEST_SKIP() << "xmllint is not installed";
  EXPECT_TRUE(iExit == 0);
}

TEST_F(XmlTaskTest, FragmentHasNoEnvelopeAndCountsItsTerminator) {
  // Depth 0 writes no tabs, and the item needs the envelope-level permission because a fragment's
  // own tags do not count as an open element.
  m_task.BeginFragment("list", 0);
  m_task.AddString("item", "1", true);
  m_task.EndFragment("list");
  EXPECT_FALSE(m_task.GetError(1));
  EXPECT_EQ(Text(), "<list>\n<item>1</item>\n</list>\n");
  // The text has 7 + 15 + 8 = 30 bytes, so the length is 31. A task ended with End does not count
  // the terminator.
  EXPECT_EQ(m_task.GetLength(), static_cast<int32_t>(Text().size()) + 1);
}

// Each misuse logs its message, sets the error flag and leaves the text.
struct MisuseCase {
  const char* szWhat;
  // Takes the task as a parameter, because only lambdas without captures convert to a plain
  // function pointer.
  void (*pfn)(COsXmlTask&);
  const char* szMessage;
};

TEST_F(XmlTaskTest, MisuseIsLoggedFlaggedAndWritesNothing) {
  const MisuseCase acase[] = {
      {"depth skipped", [](COsXmlTask& t) { t.OpenElement("a", 2); }, "xmltask>>> depth error...2, must be 1"},
      {"value at the envelope level", [](COsXmlTask& t) { t.AddString("x", "1"); }, "xmltask>>> out of order..."},
      {"null value", [](COsXmlTask& t) { t.AddString("x", nullptr, true); },
       "xmltask>>> a_pszName or a_pszValue is null..."},
      {"close at depth 0", [](COsXmlTask& t) { t.CloseElement("a"); }, "xmltask>>> out of order..."},
      {"null element name", [](COsXmlTask& t) { t.OpenElement(nullptr, 1); }, "xmltask>>> a_pszName is null..."},
      {"negative task id", [](COsXmlTask& t) { t.SetTaskId(-3); }, "xmltask>>> a_nTaskId is negative..."},
      {"negative reply id", [](COsXmlTask& t) { t.SetReplyId(-3); }, "xmltask>>> a_nReplyId is negative..."},
  };
  for (const MisuseCase& c : acase) {
    SCOPED_TRACE(c.szWhat);
    // Starts over for each case, so no case inherits an open element or text from the one before.
    m_task.Begin(1, 0, nullptr, nullptr);
    const std::string before = Text();
    // Two cases share the "out of order" message, so the count has to grow by one; its mere
    // presence would prove nothing for the second.
    const int lines = m_log.Count(c.szMessage);
    c.pfn(m_task);
    EXPECT_EQ(m_log.Count(c.szMessage), lines + 1);
    // GetError(1) returns the flag and clears it, which is why GetError(0) right after it answers
    // false.
    EXPECT_TRUE(m_task.GetError(1));
    EXPECT_FALSE(m_task.GetError(0));
    EXPECT_EQ(Text(), before);
  }
}

TEST_F(XmlTaskTest, WritersNeedABegunTask) {
  // The permission for the envelope level is given, so the missing Begin is the one reason left to
  // refuse the value.
  m_task.AddString("x", "1", true);
  EXPECT_TRUE(m_task.GetError(1));
  m_task.Begin(1, 0, nullptr, nullptr);
  m_task.End(false);
  m_task.AddString("x", "1", true);  // after End
  EXPECT_TRUE(m_task.GetError(1));
  EXPECT_EQ(Text().substr(Text().size() - 8), "</task>\n");
}

TEST_F(XmlTaskTest, EndWithAnOpenElementKeepsTheTaskOpen) {
  m_task.Begin(1, 0, nullptr, nullptr);
  m_task.OpenElement("a", 1);
  m_task.End(false);
  // Reading the flag also clears it, so the check after the second End concerns that call alone.
  EXPECT_TRUE(m_task.GetError(1));
  EXPECT_TRUE(m_log.Has("xmltask>>> out of order..."));
  // The refused End wrote no closing tag and left the element open, so closing it and ending again
  // gives a complete task with a correct byte count.
  m_task.CloseElement("a");
  m_task.End(false);
  EXPECT_FALSE(m_task.GetError(1));
  const std::string text = Text();
  EXPECT_EQ(Attr(text, "bytes"), static_cast<long long>(text.size()));
}

TEST_F(XmlTaskTest, WriteThatDoesNotFitIsRefusedWholeAndTheTaskCanStillEnd) {
  m_task.Begin(1, 0, nullptr, nullptr);
  m_task.OpenElement("a", 1);
  const std::string before = Text();
  // The value alone is as long as OS_XMLTASK_MINSIZE, so it cannot fit together with its tags.
  // Nothing of it may stay behind, not even the opening tag.
  const std::string big(OS_XMLTASK_MINSIZE, 'v');
  m_task.AddString("x", big.c_str());
  EXPECT_TRUE(m_task.GetError(1));
  EXPECT_TRUE(m_log.Has("xmltask>>> overflow..."));
  EXPECT_EQ(Text(), before);

  // Fill to just below the end: the element that crosses it is refused,
  // the text stays terminated inside the buffer.
  const std::string chunk(1000, 'c');
  while (m_task.GetLength() + 1100 < static_cast<int32_t>(OS_XMLTASK_MINSIZE)) m_task.AddString("x", chunk.c_str());
  EXPECT_FALSE(m_task.GetError(1));
  m_task.AddString("x", chunk.c_str());
  m_task.AddString("x", chunk.c_str());
  EXPECT_TRUE(m_task.GetError(1));
  EXPECT_LT(m_task.GetLength(), static_cast<int32_t>(OS_XMLTASK_MINSIZE));
  EXPECT_EQ(static_cast<int32_t>(std::strlen(m_task.GetText())), m_task.GetLength());
  // The closing tags must still find room after the refusal, or a full task could not be
  // completed.
  m_task.CloseElement("a");
  m_task.End(false);
  EXPECT_FALSE(m_task.GetError(1));
  EXPECT_EQ(Attr(Text(), "bytes"), static_cast<long long>(Text().size()));
}

struct RawCase {
  const char* szText;
  // Zero takes the whole text, and a length beyond the terminator stops there.
  int32_t lLength;
  // The number of tabs put before each line. With 0 the lines keep their own indentation and a
  // missing final line feed is not added.
  int32_t lIndent;
  const char* szWritten;
};

TEST_F(XmlTaskTest, RawTextIsCopiedAsPrepared) {
  const RawCase acase[] = {
      {"\n\t<a>1</a>\n\t", 0, 0, "\t<a>1</a>\n"},    // leading LF dropped, trailing tab taken back
      {"<a>1</a>\n<b>2</b>\n", 9, 0, "<a>1</a>\n"},  // the given length
      {"\n<a>1</a>\n", 5, 0, "<a>1"},                // the length counts the dropped LF
      {"<a>1</a>", 100, 0, "<a>1</a>"},              // never past the terminator
      {"<a>1</a>\n<b>2</b>\n", 0, 2, "\t\t<a>1</a>\n\t\t<b>2</b>\n"},
      {"<a>1</a>\n<b>2</b>", 0, 1, "\t<a>1</a>\n\t<b>2</b>\n"},  // the last line still ends
      {"<a>1</a>\n", 0, 12, "\t\t\t\t\t\t\t\t\t\t\t\t<a>1</a>\n"},
  };
  for (const RawCase& c : acase) {
    SCOPED_TRACE(c.szText);
    m_task.Begin(1, 0, nullptr, nullptr);
    m_task.AddRaw(c.szText, c.lLength, c.lIndent);
    EXPECT_FALSE(m_task.GetError(1));
    // With no status written, the raw text follows the header directly, so cutting off the header
    // leaves just what AddRaw wrote.
    EXPECT_EQ(Text().substr(OS_XMLTASK_HEADERLEN), c.szWritten);
  }
}

// ---------------------------------------------------------------- ids

TEST_F(XmlTaskTest, TaskIdOfAReceivedTask) {
  struct {
    const char* szTask;
    uint64_t u64Id;
    // Null where no message is expected; the log is then not checked.
    const char* szMessage;
  } acase[] = {
      {" \r\n<task bytes='00000000000000000001' id='00000000000000000042' reply='0'>", 42, nullptr},
      {"<task id='0000000000000000042' reply='0'>", 42, "a_szTask does not have a valid id="},
      {"<task reply='1'><x id='00000000000000000042'/>", 0, "a_szTask does not have a valid id="},
      {"<reply id='00000000000000000042'>", 0, "a_szTask does not start with: <task"},
      {nullptr, 0, "a_szTask is NULL..."},
  };
  for (const auto& c : acase) {
    SCOPED_TRACE(c.szTask ? c.szTask : "NULL");
    const int lines = c.szMessage ? m_log.Count(c.szMessage) : 0;
    EXPECT_EQ(m_task.GetTaskId(c.szTask), c.u64Id);
    if (c.szMessage) {
      EXPECT_EQ(m_log.Count(c.szMessage), lines + 1);
    }
  }
}

TEST_F(XmlTaskTest, ReceivedTaskGetsNewValuesInPlace) {
  const std::string received =
      "<task bytes='00000000000000000000' id='00000000000000000009' reply='00000000000000000000'>\n"
      "\t<x>1</x>\n</task>";
  ASSERT_EQ(m_task.SetTask(received.c_str()), OS_STS_SUCCESS);
  // The new numbers overwrite 20 digits with 20 digits, so the text keeps its size.
  m_task.SetTaskId(77);
  m_task.SetReplyId(9);
  m_task.UpdateLength();
  EXPECT_FALSE(m_task.GetError(1));
  const std::string text = Text();
  EXPECT_EQ(text.size(), received.size());
  EXPECT_EQ(Attr(text, "bytes"), static_cast<long long>(text.size()));
  EXPECT_EQ(Attr(text, "id"), 77);
  EXPECT_EQ(Attr(text, "reply"), 9);

  // Without the attributes there is nothing to overwrite.
  ASSERT_EQ(m_task.SetTask("<task>\n</task>"), OS_STS_SUCCESS);
  m_task.SetTaskId(77);
  EXPECT_TRUE(m_task.GetError(1));
  EXPECT_EQ(Text(), "<task>\n</task>");
}

// ---------------------------------------------------------------- replies

const char kRequest[] =
    "<task bytes='00000000000000000000' id='00000000000000000005' reply='00000000000000000000'>\n</task>";
// Has a bare start tag, a CRLF behind it and no final line feed, so wrapping must replace the tag
// with a full header and end the text itself.
const char kReply[] = "<task>\r\n\t<reportstatus>\n\t\t<status>success</status>\n\t</reportstatus>\n</task>";

TEST_F(XmlTaskTest, WrappedReplyAnswersTheRequestWithAFreshId) {
  int32_t lCounter = 10;
  const std::string text = COsXmlTask::WrapReply(kRequest, kReply, &m_task, &lCounter);
  // The counter is raised first and the new value used, so 10 gives id 11.
  EXPECT_EQ(lCounter, 11);
  EXPECT_EQ(Attr(text, "bytes"), static_cast<long long>(text.size()));
  EXPECT_EQ(Attr(text, "id"), 11);
  EXPECT_EQ(Attr(text, "reply"), 5);
  EXPECT_EQ(text.substr(OS_XMLTASK_HEADERLEN),
            "\t<reportstatus>\n\t\t<status>success</status>\n\t</reportstatus>\n</task>\n");
  EXPECT_FALSE(m_task.GetError(1));
}

TEST_F(XmlTaskTest, ReplyThatCannotBeWrapped) {
  int32_t lCounter = 0;
  // A missing or empty reply becomes the ready-made fail text, while a missing task object or a
  // reply that is no task hands the reply back unchanged. None of them uses up an id.
  EXPECT_STREQ(COsXmlTask::WrapReply(kRequest, nullptr, &m_task, &lCounter), OsXmlTaskFailText());
  EXPECT_TRUE(m_log.Has("Glossan call returned NULL"));
  EXPECT_STREQ(COsXmlTask::WrapReply(kRequest, "", &m_task, &lCounter), OsXmlTaskFailText());
  EXPECT_STREQ(COsXmlTask::WrapReply(kRequest, kReply, nullptr, &lCounter), kReply);
  EXPECT_STREQ(COsXmlTask::WrapReply(kRequest, "no task here", &m_task, &lCounter), "no task here");
  EXPECT_EQ(lCounter, 0);
}

TEST_F(XmlTaskTest, RepliesFromSeveralThreadsOnOneCounterGetDistinctIds) {
  constexpr int kThreads = 4;
  constexpr int kEach = 200;
  int32_t lCounter = 0;
  // Sized before the threads start, so each thread appends to its own inner vector and the outer
  // one does not move. The counter is the only thing the threads write in common.
  std::vector<std::vector<long long>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      COsXmlTask task(nullptr, 0);
      for (int i = 0; i < kEach; ++i)
        ids[t].push_back(Attr(COsXmlTask::WrapReply(kRequest, kReply, &task, &lCounter), "id"));
    });
  }
  for (auto& th : threads) th.join();
  std::vector<long long> all;
  for (auto& v : ids) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  // Sorting first lets unique find duplicates as neighbours. 800 distinct ids from 1 to 800 leave
  // no gap, and a malformed reply would show up as -1 at the front.
  EXPECT_EQ(std::unique(all.begin(), all.end()), all.end());
  EXPECT_EQ(all.front(), 1);
  EXPECT_EQ(all.back(), kThreads * kEach);
}

TEST_F(XmlTaskTest, StampedReplyCarriesItsLengthAndIds) {
  std::string reply = OsXmlTaskSuccessText();
  reply += "\n";
  int32_t lCounter = 41;
  // Writes into the caller's characters, so the reply must already contain the full-width header.
  // The added line feed is part of the byte count.
  ASSERT_TRUE(OsXmlTaskStampReply(kRequest, reply.data(), &lCounter));
  EXPECT_EQ(lCounter, 42);
  EXPECT_EQ(Attr(reply, "bytes"), static_cast<long long>(reply.size()));
  EXPECT_EQ(Attr(reply, "id"), 42);
  EXPECT_EQ(Attr(reply, "reply"), 5);
  // The header's last three characters are the quote, '>' and line feed after the reply digits, so
  // the comparison starts at offset 88 and shows that nothing behind the digits changed.
  EXPECT_EQ(reply.substr(OS_XMLTASK_HEADERLEN - 3), std::string(OsXmlTaskSuccessText()).substr(88) + "\n");

  // A reply without a full envelope header is left alone.
  std::string shortReply = "<task bytes='1' id='2' reply='3'>\n</task>";
  const std::string before = shortReply;
  // The refusal comes before the counter is raised, so it stays at 42.
  EXPECT_FALSE(OsXmlTaskStampReply(kRequest, shortReply.data(), &lCounter));
  EXPECT_EQ(shortReply, before);
  EXPECT_EQ(lCounter, 42);
}

// ---------------------------------------------------------------- shared buffer

TEST_F(XmlTaskTest, SharedBufferModeGivesEachThreadItsOwnText) {
  COsXmlTask task("xmltasktest", 0);
  task.Begin(1, 0, "busy", nullptr);
  task.End(false);
  const std::string mine = task.GetText();
  std::string theirs;
  std::thread([&] {
    task.Begin(2, 0, "success", nullptr);
    task.End(false);
    // Copied inside the thread, because GetText there answers that thread's own text. The join
    // comes before theirs is read, and the main thread must still see its first task.
    theirs = task.GetText();
  }).join();
  EXPECT_EQ(ReadPath(theirs, "reportstatus/status"), "success");
  EXPECT_EQ(Attr(theirs, "id"), 2);
  EXPECT_EQ(task.GetText(), mine);
  EXPECT_FALSE(task.GetError(1));
}

}  // namespace
