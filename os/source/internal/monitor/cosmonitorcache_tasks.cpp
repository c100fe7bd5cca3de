// The task texts of a button cache's session.
#include "internal/monitor/cosmonitorcache_tasks.h"

#include <cstdarg>
#include <cstring>
#include <string>

#include "os_cosstring.h"

namespace cosmonitorcache {

namespace {

// Formats the body inside the envelope; false with an empty buffer when it
// does not fit.
bool Build(char* a_szTask, size_t a_sizeTask, const char* a_szFormat, ...) OS_PRINTF_FORMAT(3, 4);

// Turns a caller's values into one complete XML task in the caller's buffer. Every public builder
// ends up here, either directly with its own format or through Fixed when the element carries no
// data. The opening line, the formatted body and the closing line are written in that order, each
// behind the last. Nothing is kept between calls, so the result depends on the arguments alone,
// and true means that the closing line is in place too.
bool Build(char* a_szTask, size_t a_sizeTask, const char* a_szFormat, ...) {
  if (a_szTask == nullptr || a_sizeTask == 0) return false;
  a_szTask[0] = '\0';
  if (SStrCpy(a_szTask, a_sizeTask, kszTaskOpen) != 0) return false;
  // The body starts on the terminator of the opening line, so the room left for it shrinks by the
  // same length. Passing the full size instead would let the formatter run past the end of the
  // buffer.
  const size_t sizeOpen = std::strlen(a_szTask);
  va_list valist;
  va_start(valist, a_szFormat);
  const int iWritten = SStrVprintf(a_szTask + sizeOpen, a_sizeTask - sizeOpen, a_szFormat, valist);
  va_end(valist);
  // The closing line is tried only after the body succeeded. If either step fails the buffer is
  // emptied, because a task cut off in the middle must not look like text that can be sent.
  if (iWritten < 0 || SStrCat(a_szTask, a_sizeTask, kszTaskClose) != 0) {
    a_szTask[0] = '\0';
    return false;
  }
  return true;
}

// A task whose body is its element, empty.
bool Fixed(char* a_szTask, size_t a_sizeTask, const char* a_szName) {
  // The name is used twice, for the opening and the closing tag, and goes in as an argument, not
  // as part of the format.
  return Build(a_szTask, a_sizeTask, "\t<%s>\n\t</%s>", a_szName, a_szName);
}

// A value that goes into a CDATA section: an "]]>" inside it would end the
// section and let the rest read as markup, so it is split across two.
std::string Cdata(const char* a_szValue) {
  std::string str(a_szValue != nullptr ? a_szValue : "");
  // The replacement is 15 characters long and itself contains the sequence searched for, two
  // characters in. Resuming at pos + 15 steps over it; resuming at pos would find it again and
  // never finish. With "a]]>b" the match is at 1, the string grows from 5 to 17 characters and the
  // search goes on at 16, the "b". A parser joins both sections back into the original value.
  for (size_t pos = str.find("]]>"); pos != std::string::npos; pos = str.find("]]>", pos + 15)) {
    str.replace(pos, 3, "]]]]><![CDATA[>");
  }
  return str;
}

// Null becomes empty text because a null argument for %s is undefined. Nothing is escaped here, so
// a value placed outside a CDATA section must already be valid as XML text.
const char* Text(const char* a_sz) { return a_sz != nullptr ? a_sz : ""; }

}  // namespace

bool TaskInterfaceOpenDevice(char* a_szTask, size_t a_sizeTask, const char* a_szCallerName, const char* a_szVersion,
                             const char* a_szDeviceFileName) {
  // The string returned by Cdata is a temporary that lives until the end of this full expression,
  // so its c_str() stays valid while Build formats it. Storing that pointer in a variable first
  // would leave it dangling.
  return Build(
      a_szTask, a_sizeTask,
      "\t<interfaceopen>\n\t\t<callername>%s</callername>\n\t\t<versioncallername>%s</versioncallername>\n\t\t"
      "<devicefilename><![CDATA[%s]]></devicefilename>\n\t\t<debug>\n\t\t\t<imagesfromscanner>off</"
      "imagesfromscanner>\n\t\t</debug>\n\t\t<simulate>\n\t\t\t<simulation>false</simulation>\n\t\t\t<simmodel></"
      "simmodel>\n\t\t\t<simflatbed></simflatbed>\n\t\t</simulate>\n\t</interfaceopen>",
      Text(a_szCallerName), Text(a_szVersion), Cdata(a_szDeviceFileName).c_str());
}

bool TaskInterfaceOpenEvent(char* a_szTask, size_t a_sizeTask) { return Fixed(a_szTask, a_sizeTask, "interfaceopen"); }

bool TaskResourceLock(char* a_szTask, size_t a_sizeTask) { return Fixed(a_szTask, a_sizeTask, "resourcelock"); }

bool TaskResourceUnlock(char* a_szTask, size_t a_sizeTask) { return Fixed(a_szTask, a_sizeTask, "resourceunlock"); }

bool TaskSessionBegin(char* a_szTask, size_t a_sizeTask, const char* a_szLanguage) {
  return Build(
      a_szTask, a_sizeTask,
      "\t<sessionbegin>\n\t\t<monitorbuttonevents>true</monitorbuttonevents>\n\t\t<eolmode>none</eolmode>\n\t\t"
      "<language>%s</language>\n\t</sessionbegin>",
      Text(a_szLanguage));
}

bool TaskRegisterCallback(char* a_szTask, size_t a_sizeTask, const char* a_szCallbackName, const void* a_pvFunction,
                          const void* a_pvUser) {
  // Both addresses travel as text in the form %p gives them, which depends on the platform's C
  // library. They mean something only inside this process, and the function and its user argument
  // must stay valid for as long as the receiver may call back.
  return Build(a_szTask, a_sizeTask,
               "\t<registercallback>\n\t\t<callbackname>%s</callbackname>\n\t\t<functionptr>%p</functionptr>\n\t\t"
               "<userargumentptr>%p</userargumentptr>\n\t</registercallback>",
               Text(a_szCallbackName), a_pvFunction, a_pvUser);
}

bool TaskMonitorBegin(char* a_szTask, size_t a_sizeTask, const char* a_szDeviceInner) {
  // The device text is inserted as it is, with its own markup, so escaping it would break the
  // element. The closing tag follows with no line break of its own; the inner text has to bring
  // one if the layout matters.
  return Build(
      a_szTask, a_sizeTask,
      "\t<monitorbegin>\n\t    <devicelist>\n\t        <device>\n%s\t        </device>\n\t    </devicelist>\n\t"
      "</monitorbegin>",
      Text(a_szDeviceInner));
}

bool TaskUserChanged(char* a_szTask, size_t a_sizeTask, const char* a_szLoggedIn, const char* a_szSessionId,
                     const char* a_szUserName) {
  // The match is exact and case-sensitive: "true" gives true, while "True", "1" and null give
  // false. Null is tested first because strcmp cannot take it.
  const bool bLoggedIn = a_szLoggedIn != nullptr && std::strcmp(a_szLoggedIn, "true") == 0;
  return Build(
      a_szTask, a_sizeTask,
      "\t<userchanged>\n\t\t<loggedin>%s</loggedin>\n\t\t<sessionid>%s</sessionid>\n\t\t<username><![CDATA[%s]]>"
      "</username>\n\t</userchanged>",
      bLoggedIn ? "true" : "false", Text(a_szSessionId), Cdata(a_szUserName).c_str());
}

bool TaskMonitorEnd(char* a_szTask, size_t a_sizeTask) { return Fixed(a_szTask, a_sizeTask, "monitorend"); }

bool TaskSessionEnd(char* a_szTask, size_t a_sizeTask) { return Fixed(a_szTask, a_sizeTask, "sessionend"); }

bool TaskInterfaceClose(char* a_szTask, size_t a_sizeTask) { return Fixed(a_szTask, a_sizeTask, "interfaceclose"); }

bool TaskSetOcpButtons(char* a_szTask, size_t a_sizeTask, const char* a_szButtons) {
  // The table is passed as an argument to "%s", so a percent sign in it is copied and not read as
  // a conversion. A null table gives an envelope with an empty body.
  return Build(a_szTask, a_sizeTask, "%s", Text(a_szButtons));
}

}  // namespace cosmonitorcache
