// A driver's monitor on a private tree and a stand-in for the scanner
// service on the other side of the family's files: it answers each new
// filter text with the family's list file (at most 50 bytes for a filter
// without devices, more for one with devices) and writes ".inquiry" and
// ".pistatus" as the service's event channel would.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "monitor_test_util.h"
#include "os_cosdevicelist.h"
#include "os_cosfileio.h"
#include "os_cosmem.h"
#include "os_cosmonitor.h"
#include "os_cosusbdeviceconfig.h"
#include "os_cosxmltext.h"
#include "test_log.h"

namespace fstest {

using montest::kModel;

class ServiceStandIn {
 public:
  explicit ServiceStandIn(const montest::Tree& a_tree, const std::string& a_strFamily = kModel)
      : m_strFilter(Folder(a_tree) + "/" + a_strFamily + ".filter"),
        m_strPi(Folder(a_tree) + "/" + a_strFamily + ".pi"),
        m_strPiStatus(Folder(a_tree) + "/" + a_strFamily + ".pistatus"),
        m_strInquiry(Folder(a_tree) + "/" + a_strFamily + ".inquiry"),
        m_strList(a_tree.List(a_strFamily + ".pnp.list")) {}
  ~ServiceStandIn() { Stop(); }
  ServiceStandIn(const ServiceStandIn&) = delete;
  ServiceStandIn& operator=(const ServiceStandIn&) = delete;

  static std::string Folder(const montest::Tree& a_tree) { return a_tree.strFilters; }

  // The word the event channel gives once ".pi" appears ("" none).
  void SetPiStatus(const std::string& a_str) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_strPiStatusWord = a_str;
  }
  // The scanner's status JSON, written once a USB filter arrives ("" none).
  void SetInquiry(const std::string& a_str) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_strInquiryJson = a_str;
  }
  // A service that drops devices but never finds any again.
  void SetFindsNothing(bool a_b) { m_bFindsNothing.store(a_b); }

  void Start() {
    m_bStop.store(false);
    m_thread = std::thread([this] { Run(); });
  }
  void Stop() {
    m_bStop.store(true);
    if (m_thread.joinable()) m_thread.join();
  }
  // Every filter text the service took up, in order.
  std::vector<std::string> Filters() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_vecFilters;
  }

 private:
  static bool Read(const std::string& a_strPath, std::string* a_pstr) {
    char* sz = nullptr;
    uint32_t u32Size = 0;
    if (OsFileReadFile(a_strPath.c_str(), &sz, true, 0, &u32Size, 1000) != OS_STS_SUCCESS) return false;
    a_pstr->assign(sz, u32Size);
    OsMemFree(sz, __FILE__, __LINE__, OS_LOG_MEM, true);
    return true;
  }
  static void Write(const std::string& a_strPath, const std::string& a_str) {
    OsFileWriteFile(a_strPath.c_str(), a_str.c_str(), true, true, 1000, uint32_t(a_str.size()), false);
  }

  void Run() {
    std::string strLast;
    bool bHaveLast = false;
    // The ".pi" answered last, by its inode and time: each call writes its
    // own.
    std::pair<ino_t, int64_t> pairPiAnswered{0, 0};
    while (!m_bStop.load()) {
      std::string strFilter;
      if (Read(m_strFilter, &strFilter) && (!bHaveLast || strFilter != strLast)) {
        strLast = strFilter;
        bHaveLast = true;
        const bool bDevices = strFilter.find("<device>") != std::string::npos;
        {
          std::lock_guard<std::mutex> lock(m_mutex);
          m_vecFilters.push_back(strFilter);
        }
        Write(m_strList, bDevices && !m_bFindsNothing.load() ? "<devicelist>\n" + strFilter + "\n</devicelist>\n"
                                                             : std::string("<devicelist>\n</devicelist>\n"));
        std::string strInquiry;
        {
          std::lock_guard<std::mutex> lock(m_mutex);
          strInquiry = m_strInquiryJson;
        }
        if (bDevices && strFilter.find("<usb>") != std::string::npos && !strInquiry.empty())
          Write(m_strInquiry, strInquiry);
      }
      std::string strWord;
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        strWord = m_strPiStatusWord;
      }
      struct stat st {};
      if (!strWord.empty() && ::stat(m_strPi.c_str(), &st) == 0 && !std::filesystem::exists(m_strPiStatus)) {
        const std::pair<ino_t, int64_t> pairPi{st.st_ino, int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
        if (pairPi != pairPiAnswered) {
          Write(m_strPiStatus, strWord);
          pairPiAnswered = pairPi;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  const std::string m_strFilter;
  const std::string m_strPi;
  const std::string m_strPiStatus;
  const std::string m_strInquiry;
  const std::string m_strList;
  std::mutex m_mutex;
  std::string m_strPiStatusWord;
  std::string m_strInquiryJson;
  std::vector<std::string> m_vecFilters;
  std::atomic<bool> m_bFindsNothing{false};
  std::atomic<bool> m_bStop{false};
  std::thread m_thread;
};

// The answer of one call, with the out device list taken over.
struct SetResult {
  EOSSTS eossts = OS_STS_FAIL;
  bool bOut = false;
  std::string strOut;
  int64_t i64Ms = 0;
};

// A driver's monitor with the stand-in beside it.
class FilterSetTest : public ::testing::Test {
 protected:
  FilterSetTest() : m_monitor(OS_MONITOR_MODE_PASSIVE, m_tree), m_service(m_tree) {}

  std::string File(const std::string& a_strName) const { return m_tree.strFilters + "/" + a_strName; }
  std::string Family(const std::string& a_strExtension) const { return File(std::string(kModel) + a_strExtension); }
  std::string List() const { return m_tree.List(std::string(kModel) + ".pnp.list"); }
  static bool Exists(const std::string& a_strPath) { return std::filesystem::exists(a_strPath); }

  SetResult Set(const char* a_szDeviceList, const char* a_szPairing, const char* a_szImmediate = "false",
                bool a_bOut = true, const char* a_szImage = nullptr, const char* a_szText = nullptr) {
    SetResult result;
    char* szOut = reinterpret_cast<char*>(1);
    const auto tp = std::chrono::steady_clock::now();
    result.eossts = m_monitor->FilterSet(a_szDeviceList, a_szPairing, a_szImmediate, a_bOut ? &szOut : nullptr,
                                         a_szImage, a_szText);
    result.i64Ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - tp).count();
    if (a_bOut && szOut != nullptr) {
      result.bOut = true;
      result.strOut = szOut;
      OsMemFree(szOut, __FILE__, __LINE__, OS_LOG_MEM, true);
    }
    return result;
  }

  // The driver's device configuration as the driver's monitor keeps it.
  void LoadDriverConfig() {
    COsDeviceList* posdevicelist = OsMemNew(COsDeviceList);
    ASSERT_NE(posdevicelist, nullptr);
    char* szConfig = OsUsbDeviceConfig(nullptr, false, nullptr);
    ASSERT_NE(szConfig, nullptr);
    OsXmlGetTagData(szConfig, "<devdevicelist>", "</devdevicelist>", szConfig, 0, 1, 0);
    EXPECT_EQ(posdevicelist->Load(false, szConfig), OS_STS_SUCCESS);
    OsMemFree(szConfig, __FILE__, __LINE__, OS_LOG_MEM, true);
    OsMemDelete(m_monitor.p->m_posdevicelistconfig);
    m_monitor.p->m_posdevicelistconfig = posdevicelist;
  }

  // No call leaves its marker files behind.
  void ExpectNoMarkers() const {
    for (const char* sz : {".pi", ".pistatus", ".pifilterset"}) EXPECT_FALSE(Exists(Family(sz))) << sz;
  }

  ostest::TestMem m_mem;
  ostest::TestLog m_log{0x5};
  montest::Tree m_tree;
  montest::Monitor m_monitor;
  ServiceStandIn m_service;
};

}  // namespace fstest
