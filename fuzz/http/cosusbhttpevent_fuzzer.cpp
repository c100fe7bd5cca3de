// A scanner's event text and a ".buttons" text as outside input (split at
// the first NUL byte): a record is made only of one whole JSON object, stays
// within its limit, loads in a strict UTF-8 JSON reader and in the
// library's, keeps the scanner's other members in their order, and its
// "program" and "owner" (each at most once) are the chosen section's, its
// time and user the service's.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "internal/http/cosusbhttp_event.h"
#include "os_cosfileops.h"
#include "os_cosjson.h"
#include "os_cosmem.h"
#include "os_cosxmltext.h"
#include "../events_record_check.h"
#include "../fuzz_check.h"

namespace {

constexpr char kUser[] = "us\xe9r \"x\"\n";

// The section's element as the record must carry it; "" when absent.
std::string SectionValue(const std::string& a_strSection, const char* a_szOpen, const char* a_szClose) {
  char sz[512];
  if (!OsXmlGetTagData(a_strSection.c_str(), a_szOpen, a_szClose, sz, sizeof(sz), 1, 0)) return std::string();
  OsFilePathNormalize(sz, '/');
  return osfuzz::AsRead(sz);
}

std::vector<std::string> OtherNames(const std::vector<std::string>& a_vec) {
  std::vector<std::string> vec;
  for (const std::string& str : a_vec) {
    if (osfuzz::ServiceName(str).empty()) vec.push_back(str);
  }
  return vec;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* a_pu8Data, size_t a_sizeData) {
  if (g_posmem == nullptr) new COsMem(OS_MEMMETHOD_GLOBALALLOC, true);
  const std::string str(reinterpret_cast<const char*>(a_pu8Data), a_sizeData);
  const size_t sizeSplit = str.find('\0');
  const std::string strEvent = str.substr(0, sizeSplit);
  const std::string strButtons = sizeSplit == std::string::npos ? std::string() : str.substr(sizeSplit + 1);
  char szRecord[cosusbhttp::kEventsRecordMax + 1];
  std::string strSection;
  const bool bKept = cosusbhttp::BuildEventsRecord(strEvent.c_str(), strButtons.c_str(), kUser, 42, szRecord,
                                                   sizeof(szRecord), &strSection);
  osfuzz::TopLevel topEvent;
  const bool bEventJson = osfuzz::ReadTopLevel(strEvent, &topEvent);
  if (!bKept) {
    // Only a text that is no object is dropped, or one too long, too deep
    // or with a number the library's reader refuses (0.5e3).
    const size_t sizeOpen = static_cast<size_t>(std::count(strEvent.begin(), strEvent.end(), '{') +
                                                std::count(strEvent.begin(), strEvent.end(), '['));
    osfuzz::Check(!bEventJson || strEvent.size() + 1 >= cosusbhttp::kEventsRecordMax || sizeOpen > COsJson::kMaxDepth ||
                  strEvent.find("0.") != std::string::npos);
    osfuzz::Check(strSection.empty());
    return 0;
  }
  osfuzz::Ends(szRecord);
  const std::string strRecord = szRecord;
  osfuzz::Check(strRecord.size() <= cosusbhttp::kEventsRecordMax);
  std::map<std::string, std::string> mapExpected = {{"timestamp", "42"}, {"username", osfuzz::AsRead(kUser)}};
  if (!strSection.empty()) {
    const std::string strProgram = SectionValue(strSection, "<program>", "</program>");
    const std::string strOwner = SectionValue(strSection, "<owner>", "</owner>");
    if (!strProgram.empty()) mapExpected["program"] = strProgram;
    if (!strOwner.empty()) mapExpected["owner"] = strOwner;
  }
  osfuzz::TopLevel topRecord;
  osfuzz::CheckRecord(strRecord, mapExpected, &topRecord);
  // The scanner's other members, in their order.
  if (bEventJson && !topRecord.bNumberOutOfRange) {
    osfuzz::Check(OtherNames(topRecord.vecNames) == OtherNames(topEvent.vecNames));
  }
  return 0;
}
