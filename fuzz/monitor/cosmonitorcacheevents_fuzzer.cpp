// A library's callback text and a model's ".buttons" text as outside input
// (split at the first NUL byte; without one the text is both) to a button
// cache: a callback that names no live cache is refused, a found button
// entry is a piece of the buttons text within the caller's buffer, and an
// events record is one JSON object within its limit.
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "internal/monitor/cosmonitorcache_records.h"
#include "os_coscfg.h"
#include "os_cosfileio.h"
#include "os_cosjson.h"
#include "os_cosmem.h"
#include "os_cosmonitorcache.h"
#include "os_cosstring.h"
#include "../fuzz_check.h"

namespace {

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
    poscache = new COsMonitorCache(false, kDevice, "true", "7", "eve \"\\\n", nullptr, nullptr);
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
    COsJson json;
    osfuzz::Check(json.Load(pszRecord, nullptr, false));
    char szUser[64];
    osfuzz::Check(json.Get("username", szUser, sizeof(szUser), nullptr, true, nullptr) &&
                  std::strcmp(szUser, "eve \"\\\n") == 0);
    OsMemFree(pszRecord, __FILE__, __LINE__, OS_LOG_MEM, true);
    std::filesystem::remove(s_psetup->strEvents);
  }
  return 0;
}
