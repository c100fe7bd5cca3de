// The scanner's settings and status against the fake scanner web interface:
// the inquiry file (read by Python's json), the merge with the previous one,
// the retries, and the filter file the scanner service rebuilds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "usbhttp_channel.h"

namespace {

// Python's reading of the inquiry file: the member names in order, then
// "name=value" for each.
constexpr char kReadInquiry[] =
    "import json,sys\n"
    "d=json.loads(sys.stdin.read())\n"
    "assert list(d.keys())==['SystemStatus'], d.keys()\n"
    "s=d['SystemStatus']\n"
    "print(','.join(s.keys()))\n"
    "for k,v in s.items(): print(k+'='+repr(v))\n";

constexpr char kMembers[] =
    "USB_HOST_CONNECTED,ETH0_CARRIER_DETECTED,ETH0_IP_ADDRESS,WIFI_IP_ADDRESS,ETH0_NETMASK,WIFI_NETMASK,"
    "ETH0_MAC_ADDRESS,WIFI_MAC_ADDRESS,WIFI_SIGNAL_STRENGTH,WIFI_LINK_QUALITY,WIFI_BITRATE,WIFI_ESSID,LOW_POWER_MODE,"
    "FLATBED_CONNECTED,SW_UPDATE_STATUS,WIFI_MODE,ETH0_IP_MODE,WIFI_STA_IP_MODE,Vid,Pid,Mfg,Mdl,DisplayName,HostName,"
    "SerialNum,PlatformVersion,OCPGraphicFormat,OCPGraphicWidth,OCPGraphicHeight,UserMode,HCC_ENABLE_SSL";

std::string Settings(const std::string& a_strMembers) {
  return "{\"SystemStatus\":{\"USB_HOST_CONNECTED\":\"1\",\"Vid\":\"0x1234\",\"Pid\":\"0x5678\",\"HostName\":"
         "\"fakescanner\"," +
         a_strMembers + "}}";
}

class SettingsTest : public httptest::ChannelTest {
 protected:
  std::string Inquiry() { return ostest::ReadFile(File("test.inquiry")); }
  std::string Read() { return httptest::Python(m_dir, kReadInquiry, Inquiry()); }
  // One member of the inquiry as Python reads it.
  std::string Member(const std::string& a_strName) {
    const std::string str = Read();
    const size_t size = str.find("\n" + a_strName + "=");
    if (size == std::string::npos) return "(missing)";
    const size_t sizeStart = size + a_strName.size() + 2;
    return str.substr(sizeStart, str.find('\n', sizeStart) - sizeStart);
  }
  size_t Gets(const char* a_szPath) { return m_webif.Requests("GET", a_szPath).size(); }
  void BeTheService() { m_cfg.Set(OS_CFGTAG_APPLICATION, m_strService); }

  const std::string m_strService = "VmScannerService";
};

TEST_F(SettingsTest, FirstConnectionWritesTheInquiryWithEveryValueEscaped) {
  // Values as the scanner may send them: JSON escapes, percent-encodings and
  // UTF-8.
  ASSERT_TRUE(m_webif.SetSettings(Settings(
      "\"SerialNum\":\"SN\\\"1\\\\2\",\"Mfg\":\"Maker%22%2C%22Admin%22%3A%221\",\"Mdl\":\"line1%0Aline2\","
      "\"DisplayName\":\"\xC3\xA9t\xC3\xA9 "
      "\\u00fc\",\"ETH0_CARRIER_DETECTED\":\"0\",\"WIFI_ESSID\":\"lab\\tnet\",\"WIFI_IP_ADDRESS\":\"10.0.0.9\"")));
  ostest::WriteFile(File("model.filter"), "<devicelist>kept</devicelist>");
  ASSERT_EQ(m_posusbhttp->GetApiConfigSettings(0), OS_STS_SUCCESS) << m_log.Contents();
  const std::string str = Inquiry();
  EXPECT_EQ(str.rfind("{\n\t\"SystemStatus\": {\n\t\t\"USB_HOST_CONNECTED\":\"1\",\n", 0), 0u) << str;
  EXPECT_EQ(str.substr(str.size() - 5), "\n\t}\n}") << str;
  const std::string strRead = Read();
  EXPECT_EQ(strRead.substr(0, strRead.find('\n')), kMembers);
  EXPECT_EQ(Member("SerialNum"), "'SN\"1\\\\2'");
  EXPECT_EQ(Member("Mfg"), "'Maker\",\"Admin\":\"1'");
  EXPECT_EQ(Member("Mdl"), "'line1\\nline2'");
  EXPECT_EQ(Member("DisplayName"), "'été ü'");
  EXPECT_EQ(Member("WIFI_ESSID"), "'lab\\tnet'");
  EXPECT_EQ(Member("ETH0_CARRIER_DETECTED"), "'1'");
  EXPECT_EQ(Member("Vid"), "'0x1234'");
  EXPECT_EQ(Member("Pid"), "'0x5678'");
  // Not the scanner service: the filter file is left alone.
  EXPECT_EQ(ostest::ReadFile(File("model.filter")), "<devicelist>kept</devicelist>");
  EXPECT_EQ(m_p->m_oswebapistatus.u32Vid, 0x1234u);
  EXPECT_STREQ(m_p->m_oswebapistatus.szSerialNum, "SN\"1\\2");
}

TEST_F(SettingsTest, ABrokenInquiryFileIsRebuilt) {
  ostest::WriteFile(File("test.inquiry"), "{\"SystemStatus\": {\"Vid\":\"0x1234\",");
  ASSERT_EQ(m_posusbhttp->GetApiConfigSettings(0), OS_STS_SUCCESS);
  EXPECT_TRUE(m_log.Has("event>>> Load failed..."));
  EXPECT_EQ(Member("SerialNum"), "'SN0001'");
  // And the next call reads it as any other.
  ASSERT_EQ(m_posusbhttp->GetApiConfigSettings(0), OS_STS_SUCCESS);
}

TEST_F(SettingsTest, TheMergeKeepsWhatTheNewAnswerLacks) {
  ASSERT_TRUE(m_webif.SetSettings(
      Settings("\"SerialNum\":\"S1\",\"WIFI_IP_ADDRESS\":\"10.0.0.7\",\"WIFI_ESSID\":\"lab\",\"WIFI_MODE\":\"sta\","
               "\"WIFI_SIGNAL_STRENGTH\":\"-40\",\"ETH0_IP_ADDRESS\":\"10.0.1.7\",\"ETH0_IP_MODE\":\"dhcp\","
               "\"HCC_ENABLE_SSL\":\"on\"")));
  ASSERT_EQ(m_posusbhttp->GetApiConfigSettings(0), OS_STS_SUCCESS);
  // No Wi-Fi or Ethernet address, no host name, no TLS switch, USB gone.
  ASSERT_TRUE(m_webif.SetSettings(
      "{\"SystemStatus\":{\"USB_HOST_CONNECTED\":\"0\",\"Vid\":\"0x1234\",\"Pid\":\"0x5678\",\"SerialNum\":\"S1\"}}"));
  ASSERT_EQ(m_posusbhttp->GetApiConfigSettings(0), OS_STS_SUCCESS);
  EXPECT_EQ(Member("WIFI_IP_ADDRESS"), "'10.0.0.7'");
  EXPECT_EQ(Member("WIFI_ESSID"), "'lab'");
  EXPECT_EQ(Member("WIFI_MODE"), "'sta'");
  EXPECT_EQ(Member("WIFI_SIGNAL_STRENGTH"), "'-40'");
  EXPECT_EQ(Member("ETH0_IP_ADDRESS"), "'10.0.1.7'");
  EXPECT_EQ(Member("ETH0_IP_MODE"), "'dhcp'");
  EXPECT_EQ(Member("HostName"), "'fakescanner'");
  EXPECT_EQ(Member("HCC_ENABLE_SSL"), "'on'");
  EXPECT_EQ(Member("USB_HOST_CONNECTED"), "'1'");
  // Another model: nothing of the previous one is kept.
  ASSERT_TRUE(m_webif.SetSettings("{\"SystemStatus\":{\"Vid\":\"0x1234\",\"Pid\":\"0x0001\",\"SerialNum\":\"S2\"}}"));
  ASSERT_EQ(m_posusbhttp->GetApiConfigSettings(0), OS_STS_SUCCESS);
  EXPECT_EQ(Member("WIFI_IP_ADDRESS"), "''");
  EXPECT_EQ(Member("HostName"), "''");
  EXPECT_EQ(Member("USB_HOST_CONNECTED"), "'0'");
}

TEST_F(SettingsTest, BusyAnswersAreRetriedOtherFailuresThreeTimes) {
  ASSERT_TRUE(m_webif.Script("GET", "/api/config/settings", 429, 2));
  ASSERT_TRUE(m_webif.Script("GET", "/api/config/settings", 408, 1));
  EXPECT_EQ(m_posusbhttp->GetApiConfigSettings(0), OS_STS_SUCCESS);
  EXPECT_EQ(Gets("/api/config/settings"), 4u);
  ASSERT_TRUE(m_webif.Clear());
  ASSERT_TRUE(m_webif.Script("GET", "/api/config/settings", 500, 5));
  EXPECT_EQ(m_posusbhttp->GetApiConfigSettings(0), OS_STS_FAIL);
  EXPECT_EQ(Gets("/api/config/settings"), 3u);
}

TEST_F(SettingsTest, AScannerBusyForeverIsAskedUntilTheChannelStops) {
  ASSERT_TRUE(m_webif.Script("GET", "/api/config/settings", 429, 100000));
  std::thread threadStop([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    m_p->m_bStopping = 1;
  });
  const auto tpStart = std::chrono::steady_clock::now();
  const EOSSTS eossts = m_posusbhttp->GetApiConfigSettings(0);
  const auto i64Ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - tpStart).count();
  threadStop.join();
  m_p->m_bStopping = 0;
  EXPECT_EQ(eossts, OS_STS_FAIL);
  EXPECT_GE(i64Ms, 700);
  // Well beyond three tries, each at least 100 ms after the last.
  const size_t sizeGets = Gets("/api/config/settings");
  EXPECT_GE(sizeGets, 4u);
  EXPECT_LE(sizeGets, size_t(i64Ms / 100) + 1);
  EXPECT_FALSE(std::filesystem::exists(File("test.inquiry")));
}

TEST_F(SettingsTest, TheStatusGivesAMissingSerialNumber) {
  ASSERT_TRUE(m_webif.SetSettings(Settings("\"Mfg\":\"M\"")));
  ASSERT_TRUE(m_webif.SetStatus("{\"Status\":{\"Vid\":\"0x1234\",\"Pid\":\"0x5678\",\"SerialNum\":\"SN-STATUS\"}}"));
  ASSERT_EQ(m_posusbhttp->GetApiConfigSettings(0), OS_STS_SUCCESS);
  EXPECT_EQ(Member("SerialNum"), "'SN-STATUS'");
  EXPECT_EQ(Member("Mfg"), "''") << "the older layout's fields are read from the status";
  EXPECT_EQ(Gets("/api/scanner/status"), 1u);

  // A failed status request leaves the settings' answer as it was.
  ASSERT_TRUE(m_webif.Script("GET", "/api/scanner/status", 500, 1));
  ASSERT_EQ(m_posusbhttp->GetApiConfigSettings(0), OS_STS_SUCCESS);
  EXPECT_EQ(Member("Vid"), "'0x1234'");
  EXPECT_EQ(Member("Mfg"), "'M'");
  EXPECT_EQ(Member("SerialNum"), "''");
}

TEST_F(SettingsTest, TheServiceRebuildsTheFilterFileOnlyWhenItChanges) {
  BeTheService();
  ostest::WriteFile(File("model.filter"), "<devicelist><device><serialnumber>OLD</serialnumber></device></devicelist>");
  ASSERT_EQ(m_posusbhttp->GetApiConfigSettings(0), OS_STS_UPDATE) << m_log.Contents();
  const std::string strFilter = ostest::ReadFile(File("model.filter"));
  EXPECT_TRUE(httptest::WellFormed(m_dir, strFilter));
  EXPECT_EQ(strFilter.rfind("<devicelist>\r\n\t<device>", 0), 0u) << strFilter;
  EXPECT_NE(strFilter.find("<usb>"), std::string::npos) << strFilter;
  EXPECT_NE(strFilter.find("<ether>"), std::string::npos) << strFilter;
  EXPECT_NE(strFilter.find("<serialnumber><![CDATA[SN0001]]></serialnumber>"), std::string::npos) << strFilter;
  EXPECT_NE(strFilter.find("<mdnsname><![CDATA[fakescanner._scanner._tcp.local]]></mdnsname>"), std::string::npos);
  EXPECT_NE(strFilter.find("<staticip>"), std::string::npos) << strFilter;

  // The same scanner again: nothing to do.
  ASSERT_EQ(m_posusbhttp->GetApiConfigSettings(0), OS_STS_SUCCESS);
  EXPECT_EQ(ostest::ReadFile(File("model.filter")), strFilter);

  // A text that differs only in case, white space, CDATA wrappers, the
  // simulator default and leading zeros of ids counts as the same.
  std::string strSame = strFilter;
  for (const auto& pair : std::initializer_list<std::pair<std::string, std::string>>{
           {"<![CDATA[", ""}, {"]]>", ""}, {"\t", "  "}, {"<vid>0x", "<vid>0x0"}, {"<group>models", "<GROUP>Models"}}) {
    for (size_t size = strSame.find(pair.first); size != std::string::npos;
         size = strSame.find(pair.first, size + pair.second.size()))
      strSame.replace(size, pair.first.size(), pair.second);
  }
  strSame.insert(strSame.find("</device>"), "<simdefault>true</simdefault>");
  ostest::WriteFile(File("model.filter"), strSame);
  ASSERT_EQ(unlink(File("test.inquiry").c_str()), 0);
  ASSERT_EQ(m_posusbhttp->GetApiConfigSettings(0), OS_STS_SUCCESS);
  EXPECT_EQ(ostest::ReadFile(File("model.filter")), strSame);

  // Without USB the filter is not touched.
  ASSERT_EQ(unlink(File("test.inquiry").c_str()), 0);
  ostest::WriteFile(File("model.filter"), "<devicelist></devicelist>");
  ASSERT_TRUE(
      m_webif.SetSettings("{\"SystemStatus\":{\"USB_HOST_CONNECTED\":\"0\",\"Vid\":\"0x1234\","
                          "\"Pid\":\"0x5678\",\"SerialNum\":\"S9\"}}"));
  ASSERT_EQ(m_posusbhttp->GetApiConfigSettings(0), OS_STS_SUCCESS);
  EXPECT_EQ(ostest::ReadFile(File("model.filter")), "<devicelist></devicelist>");
}

// The inquiry and the filter lie in a folder others may write to: a link
// planted under each leads into a folder only root may enter. The service
// replaces the inquiry's link with a file of its own whatever the umask; the
// filter's link reads as an unreadable filter, so none is rebuilt and the
// link stays. Neither target is read or written.
TEST_F(SettingsTest, PlantedLinksUnderTheInquiryAndTheFilterAreNeverFollowed) {
  BeTheService();
  const std::string strPrivate = m_dir.File("private");
  ASSERT_EQ(::mkdir(strPrivate.c_str(), 0700), 0);
  const char* const aszNames[] = {"test.inquiry", "model.filter"};
  for (const mode_t modeUmask : {mode_t(0), mode_t(002), mode_t(077)}) {
    SCOPED_TRACE("umask " + std::to_string(modeUmask));
    for (const char* szName : aszNames) {
      const std::string strTarget = strPrivate + "/" + szName;
      std::filesystem::remove(File(szName));
      ostest::WriteFile(strTarget, "root only\n");
      ASSERT_EQ(::chmod(strTarget.c_str(), 0600), 0);
      ASSERT_EQ(::symlink(strTarget.c_str(), File(szName).c_str()), 0);
    }
    const EOSSTS eossts = [&] {
      const ostest::ScopedUmask umask(modeUmask);
      return m_posusbhttp->GetApiConfigSettings(0);
    }();
    EXPECT_EQ(eossts, OS_STS_FAIL) << m_log.Contents();
    for (const char* szName : aszNames) {
      SCOPED_TRACE(szName);
      const std::string strTarget = strPrivate + "/" + szName;
      EXPECT_EQ(ostest::ReadFile(strTarget), "root only\n");
      struct stat st {};
      ASSERT_EQ(::lstat(strTarget.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
    struct stat st {};
    ASSERT_EQ(::lstat(File("test.inquiry").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_NE(Inquiry().find("SN0001"), std::string::npos);
    ASSERT_EQ(::lstat(File("model.filter").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
  }
}

// The previous inquiry the merge keeps values of is read without following
// a link: a root-only inquiry of the same scanner gives nothing to the one
// written.
TEST_F(SettingsTest, APlantedLinkUnderTheInquiryIsNotReadThrough) {
  ASSERT_TRUE(m_webif.SetSettings(Settings("\"SerialNum\":\"S1\"")));
  const std::string strPrivate = m_dir.File("private");
  ASSERT_EQ(::mkdir(strPrivate.c_str(), 0700), 0);
  const std::string strTarget = strPrivate + "/test.inquiry";
  ostest::WriteFile(strTarget,
                    "{\"SystemStatus\":{\"Vid\":\"0x1234\",\"Pid\":\"0x5678\",\"SerialNum\":\"S1\",\"WIFI_ESSID\":"
                    "\"ROOTONLY9\"}}");
  ASSERT_EQ(::chmod(strTarget.c_str(), 0600), 0);
  ASSERT_EQ(::symlink(strTarget.c_str(), File("test.inquiry").c_str()), 0);
  ASSERT_EQ(m_posusbhttp->GetApiConfigSettings(0), OS_STS_SUCCESS) << m_log.Contents();
  EXPECT_EQ(Inquiry().find("ROOTONLY9"), std::string::npos) << Inquiry();
  EXPECT_EQ(Member("SerialNum"), "'S1'");
}

// A pipe planted under the inquiry or the filter the service reads: the
// call goes on as without the file instead of waiting for a writer.
TEST_F(SettingsTest, APipeUnderTheInquiryOrTheFilterDoesNotBlockTheCall) {
  BeTheService();
  for (const char* szName : {"test.inquiry", "model.filter"}) {
    SCOPED_TRACE(szName);
    const std::string strFifo = File(szName);
    std::filesystem::remove(File("test.inquiry"));
    ASSERT_EQ(::mkfifo(strFifo.c_str(), 0660), 0);
    std::future<EOSSTS> future =
        std::async(std::launch::async, [this] { return m_posusbhttp->GetApiConfigSettings(0); });
    const bool bReturned = future.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    EXPECT_TRUE(bReturned);
    // A call blocked in the open is let go by a writer's open.
    while (future.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
      const int iFd = ::open(strFifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (iFd >= 0) ::close(iFd);
    }
    future.get();
    std::filesystem::remove(strFifo);
  }
}

TEST_F(SettingsTest, WhileTheWizardRunsOnlyTheInquiryIsWritten) {
  BeTheService();
  ostest::WriteFile(File("model.filter"), "<devicelist><device><serialnumber>OLD</serialnumber></device></devicelist>");
  httptest::Wizard wizard(m_dir, m_cfg);
  ASSERT_TRUE(wizard.Start());
  ASSERT_EQ(m_posusbhttp->GetApiConfigSettings(0), OS_STS_SUCCESS);
  EXPECT_EQ(Member("SerialNum"), "'SN0001'");
  EXPECT_EQ(ostest::ReadFile(File("model.filter")),
            "<devicelist><device><serialnumber>OLD</serialnumber></device></devicelist>");
}

TEST_F(SettingsTest, TheServiceNeverMakesAFilterFile) {
  BeTheService();
  ASSERT_EQ(m_posusbhttp->GetApiConfigSettings(0), OS_STS_FILE_NOTFOUND);
  EXPECT_FALSE(std::filesystem::exists(File("model.filter")));
  ostest::WriteFile(File("model.filter"), "");
  ASSERT_EQ(unlink(File("test.inquiry").c_str()), 0);
  ASSERT_EQ(m_posusbhttp->GetApiConfigSettings(0), OS_STS_SUCCESS);
  EXPECT_EQ(ostest::ReadFile(File("model.filter")), "");
}

}  // namespace
