// A scanner's event text and a ".buttons" text as outside input (split at
// the first NUL byte): the events record stays within its limit, keeps the
// event's own text behind the members put in front, and every inserted
// value stays inside its string.
#include <cstdint>
#include <cstring>
#include <string>

#include "internal/http/cosusbhttp_event.h"
#include "../fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* a_pu8Data, size_t a_sizeData) {
  const std::string str(reinterpret_cast<const char*>(a_pu8Data), a_sizeData);
  const size_t sizeSplit = str.find('\0');
  const std::string strEvent = str.substr(0, sizeSplit);
  const std::string strButtons = sizeSplit == std::string::npos ? std::string() : str.substr(sizeSplit + 1);
  char szRecord[cosusbhttp::kEventsRecordMax + 1];
  std::string strSection;
  const bool bKept = cosusbhttp::BuildEventsRecord(strEvent.c_str(), strButtons.c_str(), "user \"x\"\n", 42, szRecord,
                                                   sizeof(szRecord), &strSection);
  if (!bKept) return 0;
  osfuzz::Ends(szRecord);
  const std::string strRecord = szRecord;
  osfuzz::Check(strRecord.size() <= cosusbhttp::kEventsRecordMax);
  // What follows the members put in front is the event text from its first
  // brace on.
  const std::string strTail = strEvent.substr(strEvent.find('{') + 1);
  osfuzz::Check(strRecord.size() >= strTail.size() &&
                strRecord.compare(strRecord.size() - strTail.size(), strTail.size(), strTail) == 0);
  osfuzz::Check(strRecord.rfind("{\"timestamp\":\"42\",\"username\":\"user \\\"x\\\"\\n\",", 0) == 0 ||
                strRecord.rfind(strEvent.substr(0, strEvent.find('{') + 1), 0) == 0);
  return 0;
}
