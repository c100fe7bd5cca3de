// The events records of the button caches.
#include "internal/monitor/cosmonitorcache_records.h"

#include <cstring>

#include "internal/http/cosusbhttp_json.h"
#include "os_coscfg.h"
#include "os_cosfileio.h"
#include "os_cosstring.h"
#include "os_cosxmltext.h"

namespace cosmonitorcache {

namespace {

// One "key":"value" member after those already in the object, the value
// escaped.
void AppendMember(std::string* a_pstr, const char* a_szKey, const char* a_szValue) {
  // The caller's string starts as "{", so a size above 1 means a member is already there and needs
  // a comma after it.
  if (a_pstr->size() > 1) *a_pstr += ',';
  *a_pstr += '"';
  *a_pstr += a_szKey;
  *a_pstr += "\":\"";
  *a_pstr += cosusbhttp::JsonEscaped(a_szValue);
  *a_pstr += '"';
}

// The limit is checked with the closing brace counted: 511 characters pass, 512 give an empty
// string. A long record is dropped whole, since a cut one would no longer be valid JSON.
std::string Closed(std::string a_str) {
  a_str += '}';
  if (a_str.size() > kEventsRecordMax) return std::string();
  return a_str;
}

}  // namespace

// Numbers pass through AppendMember as well, so they come out quoted: sequence number 7 becomes
// "EventSeqNum":"7".
std::string ButtonRecord(const ButtonRecordFields& a_fields) {
  std::string str = "{";
  AppendMember(&str, "timestamp", std::to_string(a_fields.u64Timestamp).c_str());
  AppendMember(&str, "username", a_fields.szUserName);
  AppendMember(&str, "owner", a_fields.szOwner);
  AppendMember(&str, "program", a_fields.szProgram);
  AppendMember(&str, "PCID", a_fields.szPcid);
  AppendMember(&str, "Source", a_fields.szSource);
  AppendMember(&str, "Event", a_fields.szEvent);
  AppendMember(&str, "EventSeqNum", std::to_string(a_fields.u32EventSeqNum).c_str());
  return Closed(str);
}

std::string MonitoringRecord(uint64_t a_u64Timestamp, const char* a_szUserName) {
  std::string str = "{";
  AppendMember(&str, "timestamp", std::to_string(a_u64Timestamp).c_str());
  AppendMember(&str, "username", a_szUserName);
  // A word stands here where ButtonRecord puts decimal digits, so a reader of the file cannot
  // assume a number.
  AppendMember(&str, "EventSeqNum", "skip");
  AppendMember(&str, "Event", "monitoring");
  return Closed(str);
}

bool ModelPath(EOSPATH a_eospath, const char* a_szModelFolder, char* a_szPath, size_t a_sizePath) {
  if (a_szPath == nullptr || a_sizePath == 0) return false;
  // Emptied before the folder check, so a caller that ignores the result still finds a terminated,
  // empty path when the folder is missing.
  a_szPath[0] = '\0';
  if (a_szModelFolder == nullptr || a_szModelFolder[0] == '\0') return false;
  return COsCfg::PathGet(a_szPath, a_sizePath, a_eospath, "XMODELDIRX", a_szModelFolder, nullptr, nullptr) ==
         OS_STS_SUCCESS;
}

std::string ModelFolder(const char* a_szDevice) {
  // One more than the longest name, for the terminating null.
  char szFolder[kModelFolderMax + 1];
  if (a_szDevice == nullptr || !OsXmlGetTagData(a_szDevice, "<folder>", "</folder>", szFolder, sizeof(szFolder), 1, 0))
    return std::string();
  return szFolder;
}

EOSSTS WriteEventsRecord(const char* a_szModelFolder, const std::string& a_strRecord) {
  // The record builders answer an overlong record with an empty string; refusing it here leaves
  // the present events file untouched.
  if (a_strRecord.empty()) return OS_STS_FAIL;
  char szPath[1024];
  if (!ModelPath(OS_PATH_WRITEABLE_FILE_VMSCANNERSERVICE_XMODELDIRX_EVENTS, a_szModelFolder, szPath, sizeof(szPath)))
    return OS_STS_FAIL;
  // The length is passed explicitly; a record from the builders has at most 511 characters, so the
  // cast loses nothing.
  return OsFileReplaceFile(szPath, a_strRecord.c_str(), false, static_cast<uint32_t>(a_strRecord.size()),
                           kFileModeRecord);
}

}  // namespace cosmonitorcache
