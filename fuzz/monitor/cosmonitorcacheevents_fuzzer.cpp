// A library's callback text and a model's ".buttons" text as outside input
// (split at the first NUL byte; without one the text is both) to a button
// cache: a callback that names no live cache is refused, a found button
// entry is a piece of the buttons text within the caller's buffer, and an
// events record is one JSON object within its limit that a strict UTF-8
// JSON reader and the library's load, whose owner and program (each once)
// are the found entry's.
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>

#include "internal/monitor/cosmonitorcache_records.h"
#include "os_coscfg.h"
#include "os_cosfileio.h"
#include "os_cosfileops.h"
#include "os_cosjson.h"
#include "os_cosmem.h"
#include "os_cosmonitorcache.h"
#include "os_cosstring.h"
#include "os_cosxmltext.h"
#include "../events_record_check.h"
#include "../fuzz_check.h"

namespace {

constexpr char kUser[] = "eve \"\\\n\xe9";

// An element of the found entry as the record must carry it: its text
// with "/" separators, read as the record's reader reads it.
std::string EntryPath(const char* a_szEntry, const char* a_szOpen, const char* a_szClose) {
  std::string str(512, '\0');
  if (!OsXmlGetTagData(a_szEntry, a_szOpen, a_szClose, str.data(), str.size(), 1, 0)) return std::string();
  str.resize(OsFilePathNormalize(str.data(), '/'));
  str.resize(std::strlen(str.c_str()));
  return osfuzz::AsRead(str);
}

constexpr char kDevice[] =
    "<device><folder><![CDATA[fuzzmodel]]></folder><usb><vid>0x4a9</vid><pid>0x1234</pid>"
    "<serialnumber><![CDATA[SN1]]></serialnumber></usb></device>";

// A configuration whose shared folder is a private one, removed at the end,
// and one cache of the model "fuzzmodel".
struct Setup {
  Setup() {
    if (g_posmem == nullptr) new COsMem(OS_MEMMETHOD_GLOBALALLOC, true);
    strRoot = (std::filesystem::temp_directory_path() / "cacheeventsXXXXXX").string();
    osfuzz::Check(mkdtemp(&strRoot[0]) != nullptr);
    std::atexit([] { std::filesystem::remove_all(s_pstrRoot->c_str()); });
    s_pstrRoot = &strRoot;
    static const char kaszVersion[7][16] = {"1", "0", "0", "1", "1", "1", "2024"};
    poscfg = new COsCfg("fuzzcache", OS_CFGENTITY_APPUTILITY, nullptr, kaszVersion, false, "");
    osfuzz::Check(poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_ROOTCOMMONDIRECTORYSHARED, strRoot.c_str()) ==
                  OS_STS_SUCCESS);
    std::filesystem::create_directories(strRoot + "/vmscannerservice/filters");
    std::filesystem::create_directories(strRoot + "/vmscannerservice/lists");
    strButtons = strRoot + "/vmscannerservice/filters/fuzzmodel.buttons";
    strEvents = strRoot + "/vmscannerservice/lists/fuzzmodel.events";
    poscache = new COsMonitorCache(false, kDevice, "true", "7", kUser, nullptr, nullptr);
  }
  static inline std::string* s_pstrRoot = nullptr;
  std::string strRoot;
  std::string strButtons;
  std::string strEvents;
  COsCfg* poscfg = nullptr;
  COsMonitorCache* poscache = nullptr;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* a_pu8Data, size_t a_sizeData) {
  static Setup* s_psetup = new Setup();
  const std::string str(reinterpret_cast<const char*>(a_pu8Data), a_sizeData);
  const size_t sizeSplit = str.find('\0');
  const std::string strText = str.substr(0, sizeSplit);
  const std::string strButtons = sizeSplit == std::string::npos ? strText : str.substr(sizeSplit + 1);
  COsMonitorCache* pos = s_psetup->poscache;

  pos->MatchDevice(strText.c_str());
  OsUsbFind o;
  std::memset(&o, 0, sizeof(o));
  SStrCpy(o.szFolder, sizeof(o.szFolder), "fuzzmodel");
  // Whatever pointer the text names, only the live cache is reached.
  COsMonitorCache::CallbackButtonEvent(strText.c_str(), &o);
  COsMonitorCache::CallbackConnectionChange(strText.c_str());
  // The files are touched only for a text that can name a button: the
  // many others would spend the run on file locks.
  if (strText.find("<button") == std::string::npos) return 0;
  osfuzz::Check(OsFileWriteFile(s_psetup->strButtons.c_str(), strButtons.c_str(), true, false, -1,
                                static_cast<uint32_t>(strButtons.size()), false) == OS_STS_SUCCESS);
  chmod(s_psetup->strButtons.c_str(), 0644);
  char szEntry[64];
  if (pos->FindButton(strText.c_str(), szEntry, sizeof(szEntry))) {
    osfuzz::Ends(szEntry);
    osfuzz::Check(strButtons.find(szEntry) != std::string::npos);
  }

  pos->ButtonEvent(strText.c_str(), &o);

  char* pszRecord = nullptr;
  uint32_t u32Read = 0;
  if (OsFileReadFile(s_psetup->strEvents.c_str(), &pszRecord, true, 0, &u32Read, -1) == OS_STS_SUCCESS) {
    osfuzz::Check(u32Read <= cosmonitorcache::kEventsRecordMax);
    const std::string strRecord(pszRecord, u32Read);
    OsMemFree(pszRecord, __FILE__, __LINE__, OS_LOG_MEM, true);
    std::filesystem::remove(s_psetup->strEvents);
    // A record is written only for a found entry: its owner and program
    // are that entry's, the user the cache's.
    char szFound[2048];
    osfuzz::Check(pos->FindButton(strText.c_str(), szFound, sizeof(szFound)));
    std::map<std::string, std::string> mapExpected = {{"username", osfuzz::AsRead(kUser)},
                                                      {"owner", EntryPath(szFound, "<owner>", "</owner>")},
                                                      {"program", EntryPath(szFound, "<program>", "</program>")}};
    // The time is the clock's: any text of digits.
    osfuzz::TopLevel topTime;
    osfuzz::Check(osfuzz::ReadTopLevel(strRecord, &topTime));
    mapExpected["timestamp"] = topTime.mapStrings["timestamp"];
    osfuzz::Check(!mapExpected["timestamp"].empty() &&
                  mapExpected["timestamp"].find_first_not_of("0123456789") == std::string::npos);
    osfuzz::TopLevel top;
    osfuzz::CheckRecord(strRecord, mapExpected, &top);
    osfuzz::Check(top.mapStrings.count("username") == 1 && top.mapStrings.count("program") == 1);
  }
  return 0;
}
