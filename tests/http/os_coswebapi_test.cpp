// The scanner's status JSON into the status record, the device records made
// from it and the filter file's device-list text.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "os_cosdevicelist.h"
#include "os_cosmem.h"
#include "os_cosstring.h"
#include "os_cosusbhttp.h"
#include "support/http_test_util.h"
#include "test_files.h"
#include "test_log.h"

namespace {

// Records of the find array, indexed by wire.
constexpr size_t kFindArrayEntries = 17;

// The record is treated as plain bytes, so one memset gives empty texts and zero numbers. Tests
// that set a few fields start here, so the rest is known to be unset.
OsWebApiStatus Zeroed() {
  OsWebApiStatus s;
  memset(&s, 0, sizeof(s));
  return s;
}

// A status that fills every field with something recognisable.
OsWebApiStatus Filled() {
  OsWebApiStatus s = Zeroed();
  // The x bytes leave the text fields without a terminator and the numbers non-zero, so a field
  // that was not written shows up in a comparison. Don't read the texts as strings before
  // something has filled them.
  memset(&s, 'x', sizeof(s));
  return s;
}

// The text of the first element of that name, tags included.
std::string Section(const std::string& a_str, const std::string& a_strTag) {
  // Both searches take the first match, so later elements of the same name are not looked at. An
  // absent element gives an empty text, in which any "not found" check also passes; pair such a
  // check with one that proves the element is there.
  const size_t sizeStart = a_str.find("<" + a_strTag + ">");
  const size_t sizeEnd = a_str.find("</" + a_strTag + ">");
  if (sizeStart == std::string::npos || sizeEnd == std::string::npos) return "";
  // The 3 covers the "</" and ">" of the closing tag: for "wifi" that is 4 + 3 = 7 characters, the
  // length of "</wifi>".
  return a_str.substr(sizeStart, sizeEnd - sizeStart + a_strTag.size() + 3);
}

// The members are pasted in as they are, so the caller supplies the quotes, commas and any
// escapes.
std::string SystemStatus(const std::string& a_strMembers) { return "{\"SystemStatus\":{" + a_strMembers + "}}"; }

// The list the driver's device configuration gives: one USB record of the
// model and one per network wire.
constexpr char kDeviceList[] =
    "<devicelist>"
    "<device><vmscannerservice>true</vmscannerservice><group>models</group><devicetype>adf</devicetype>"
    "<model>S1</model><devicefriendlyname>Scanner One</devicefriendlyname><folder>s1</folder>"
    "<usb><vid>0x3a5e</vid><pid>0x0101</pid></usb></device>"
    "<device><vmscannerservice>true</vmscannerservice><group>models</group><devicetype>adf</devicetype>"
    "<model>S1</model><devicefriendlyname>Scanner One</devicefriendlyname><folder>s1</folder>"
    "<ether><vid>0x3a5e</vid><pid>0x0101</pid><lockportin>7100</lockportin><lockportout>7101</lockportout>"
    "<eventportin>7102</eventportin></ether></device>"
    "<device><vmscannerservice>true</vmscannerservice><group>models</group><devicetype>adf</devicetype>"
    "<model>S1</model><devicefriendlyname>Scanner One</devicefriendlyname><folder>s1</folder>"
    "<wifi><vid>0x3a5e</vid><pid>0x0101</pid><lockportin>7100</lockportin></wifi></device>"
    "<device><vmscannerservice>true</vmscannerservice><group>models</group><devicetype>adf</devicetype>"
    "<model>S1</model><devicefriendlyname>Scanner One</devicefriendlyname><folder>s1</folder>"
    "<staticip><vid>0x3a5e</vid><pid>0x0101</pid><lockportin>7100</lockportin></staticip></device>"
    "<device><vmscannerservice>true</vmscannerservice><group>models</group><devicetype>adf</devicetype>"
    "<model>Other</model><folder>other</folder><usb><vid>0x3a5e</vid><pid>0x0999</pid></usb></device>"
    "</devicelist>";

// Members are built in this order and destroyed in reverse, so m_oswebapi goes away before the
// folder, the log and the memory helper declared ahead of it. A new member that depends on those
// belongs below them.
class WebApiTest : public ::testing::Test {
 protected:
  ostest::TestMem m_mem;
  ostest::TestLog m_log;
  ostest::TempDir m_dir;
  COsWebApi m_oswebapi;

  // The array comes back as a raw block the caller must release. The records are copied into a
  // vector first, so tests can keep them after the free. On null the expectation fails and the
  // vector stays empty, so check its size before indexing where that matters.
  std::vector<OsUsbFind> Array(const OsWebApiStatus& a_s, COsDeviceList* a_plist) {
    OsUsbFind* p = m_oswebapi.BuildOsUsbFindArray(&a_s, a_plist, "");
    EXPECT_NE(p, nullptr);
    std::vector<OsUsbFind> vec;
    // The pointer carries no length, so kFindArrayEntries must match the number of records built;
    // a larger value would read past the block.
    if (p) vec.assign(p, p + kFindArrayEntries);
    if (p) OsMemFree(p, __FILE__, __LINE__, OS_LOG_MEM, true);
    return vec;
  }

  // Runs both steps the filter file needs: the find array from the status, then the text from
  // status, array and list. The array has to live until the text is made, and the text is copied
  // before its block is freed.
  std::string DeviceList(const OsWebApiStatus& a_s, COsDeviceList* a_plist) {
    OsUsbFind* p = m_oswebapi.BuildOsUsbFindArray(&a_s, a_plist, "");
    EXPECT_NE(p, nullptr);
    char* sz = m_oswebapi.CreateDeviceList(&a_s, p, a_plist);
    EXPECT_NE(sz, nullptr);
    std::string str = sz ? sz : "";
    if (sz) OsMemFree(sz, __FILE__, __LINE__, OS_LOG_MEM, true);
    if (p) OsMemFree(p, __FILE__, __LINE__, OS_LOG_MEM, true);
    return str;
  }

  // The helper writes the text into m_dir, runs xmllint on it and records its complaint as a
  // failure itself. The ASSERT_TRUE around a call adds the early stop.
  bool WellFormed(const std::string& a_str) { return httptest::WellFormed(m_dir, a_str); }
};

// The ids match the S1 records in kDeviceList, so a lookup finds folder and ports there. The
// address modes, the Wi-Fi mode and the TLS setting stay empty, and tests set them as needed.
OsWebApiStatus NetworkStatus() {
  OsWebApiStatus s = Zeroed();
  s.lUsbHostConnected = 1;
  s.u32Vid = 0x3a5e;
  s.u32Pid = 0x0101;
  SStrCpy(s.szHostName, sizeof(s.szHostName), "scan-one");
  SStrCpy(s.szSerialNum, sizeof(s.szSerialNum), "SN42");
  SStrCpy(s.szEthIpAddress, sizeof(s.szEthIpAddress), "192.0.2.10");
  SStrCpy(s.szWifiIpAddress, sizeof(s.szWifiIpAddress), "192.0.2.20");
  SStrCpy(s.szWifiEssid, sizeof(s.szWifiEssid), "lab");
  return s;
}

// ---- Load

TEST_F(WebApiTest, LoadReadsEveryCurrentMemberWithItsConversion) {
  const std::string str = SystemStatus(
      "\"USB_HOST_CONNECTED\":\"1\",\"ETH0_CARRIER_DETECTED\":0,\"ETH0_IP_ADDRESS\":\"10.1.2.3\","
      "\"WIFI_IP_ADDRESS\":\"10.1.2.4\",\"ETH0_NETMASK\":\"255.0.0.0\",\"WIFI_NETMASK\":\"255.255.0.0\","
      "\"ETH0_MAC_ADDRESS\":\"aa:bb\",\"WIFI_MAC_ADDRESS\":\"cc:dd\",\"WIFI_SIGNAL_STRENGTH\":\"-57dBm\","
      "\"WIFI_LINK_QUALITY\":\"70\",\"WIFI_BITRATE\":\"72.2\",\"WIFI_ESSID\":\"My%20Net%22\",\"LOW_POWER_MODE\":\"2\","
      "\"FLATBED_CONNECTED\":\"none\",\"SW_UPDATE_STATUS\":\"idle\",\"WIFI_MODE\":\"STA\",\"ETH0_IP_MODE\":\"DHCP\","
      "\"WIFI_STA_IP_MODE\":\"STATIC\",\"UserMode\":\"MULTI\",\"HCC_ENABLE_SSL\":\"on\",\"Vid\":\"0x3A5E\","
      "\"Pid\":\"101\",\"Mfg\":\"Maker%26Co\",\"Mdl\":\"S%201\",\"DisplayName\":\"%C3%A9t%C3%A9\","
      "\"HostName\":\"scan-one\",\"SerialNum\":\"SN%2F42\",\"PlatformVersion\":\"1.2\","
      "\"OCPGraphicFormat\":\"png\",\"OCPGraphicWidth\":\"64\",\"OCPGraphicHeight\":\"64\"");
  // Starting from x bytes means that no expected value below is present beforehand, the zeros
  // included.
  OsWebApiStatus s = Filled();
  ASSERT_TRUE(m_oswebapi.Load(str.c_str(), &s, true));
  EXPECT_EQ(s.lUsbHostConnected, 1);
  EXPECT_EQ(s.lEthCarrierDetected, 0);
  EXPECT_STREQ(s.szEthIpAddress, "10.1.2.3");
  EXPECT_STREQ(s.szWifiIpAddress, "10.1.2.4");
  EXPECT_STREQ(s.szEthNetmask, "255.0.0.0");
  EXPECT_STREQ(s.szWifiNetmask, "255.255.0.0");
  EXPECT_STREQ(s.szEthMacAddress, "aa:bb");
  EXPECT_STREQ(s.szWifiMacAddress, "cc:dd");
  // The number is taken from the front of "-57dBm" and the unit after it is dropped.
  EXPECT_EQ(s.lWifiSignalStrength, -57);
  EXPECT_EQ(s.lWifiLinkQuality, 70);
  EXPECT_STREQ(s.szWifiBitrate, "72.2");
  EXPECT_STREQ(s.szWifiEssid, "My Net\"");
  EXPECT_EQ(s.lLowPowerMode, 2);
  // The word "none" counts as zero here, although the field is a number.
  EXPECT_EQ(s.lFlatbedConnected, 0);
  EXPECT_STREQ(s.szSwUpdateStatus, "idle");
  EXPECT_STREQ(s.szWifiMode, "STA");
  EXPECT_STREQ(s.szEthIpMode, "DHCP");
  EXPECT_STREQ(s.szWifiStaIpMode, "STATIC");
  EXPECT_STREQ(s.szUserMode, "MULTI");
  EXPECT_STREQ(s.szHccEnableSsl, "on");
  EXPECT_EQ(s.u32Vid, 0x3a5eu);
  // "101" has no prefix and is still read as hexadecimal: 0x101 is 257, not one hundred and one.
  EXPECT_EQ(s.u32Pid, 0x101u);
  EXPECT_STREQ(s.szMfg, "Maker&Co");
  EXPECT_STREQ(s.szMdl, "S 1");
  // Each %C3%A9 pair becomes the two UTF-8 bytes of one accented letter. The literal works unsplit
  // because "t" is not a hex digit; a letter from a to f there would be swallowed by the escape.
  EXPECT_STREQ(s.szDisplayName, "\xC3\xA9t\xC3\xA9");
  EXPECT_STREQ(s.szHostName, "scan-one");
  EXPECT_STREQ(s.szSerialNum, "SN/42");
  EXPECT_STREQ(s.szPlatformVersion, "1.2");
  EXPECT_STREQ(s.szOcpGraphicFormat, "png");
  EXPECT_STREQ(s.szOcpGraphicWidth, "64");
  EXPECT_STREQ(s.szOcpGraphicHeight, "64");
}

TEST_F(WebApiTest, LoadOfTheOlderLayoutChangesOnlyItsEightFields) {
  OsWebApiStatus s = Zeroed();
  SStrCpy(s.szWifiIpAddress, sizeof(s.szWifiIpAddress), "10.9.9.9");
  s.lUsbHostConnected = 1;
  ASSERT_TRUE(
      m_oswebapi.Load("{\"Status\":{\"Vid\":\"3a5e\",\"Pid\":\"0x0202\",\"Mfg\":\"M\",\"Mdl\":\"D\","
                      "\"DisplayName\":\"N\",\"HostName\":\"h\",\"SerialNum\":\"S\",\"PlatformVersion\":\"9\","
                      "\"WIFI_IP_ADDRESS\":\"1.1.1.1\"}}",
                      &s, false));
  EXPECT_EQ(s.u32Vid, 0x3a5eu);
  EXPECT_EQ(s.u32Pid, 0x202u);
  EXPECT_STREQ(s.szMfg, "M");
  EXPECT_STREQ(s.szMdl, "D");
  EXPECT_STREQ(s.szDisplayName, "N");
  EXPECT_STREQ(s.szHostName, "h");
  EXPECT_STREQ(s.szSerialNum, "S");
  EXPECT_STREQ(s.szPlatformVersion, "9");
  EXPECT_STREQ(s.szWifiIpAddress, "10.9.9.9");
  EXPECT_EQ(s.lUsbHostConnected, 1);
}

TEST_F(WebApiTest, LoadEdgeCases) {
  // Empty text: true, nothing touched, even with the clear flag.
  OsWebApiStatus s = Filled();
  // The x-filled texts have no terminator, so "nothing touched" is checked by comparing the whole
  // record with this copy byte for byte.
  const OsWebApiStatus sBefore = s;
  EXPECT_TRUE(m_oswebapi.Load("", &s, true));
  EXPECT_TRUE(m_oswebapi.Load(nullptr, &s, true));
  EXPECT_EQ(memcmp(&s, &sBefore, sizeof(s)), 0);

  // A text that does not parse.
  EXPECT_FALSE(m_oswebapi.Load("{\"SystemStatus\":{\"Vid\":", &s, true));
  EXPECT_TRUE(m_log.Has("usbpnp>>> Load failed..."));

  // A missing key empties its field; a value as long as its field, decoded,
  // leaves the field as it was.
  s = Zeroed();
  SStrCpy(s.szWifiBitrate, sizeof(s.szWifiBitrate), "keep");
  SStrCpy(s.szMfg, sizeof(s.szMfg), "gone");
  // Sixteen characters leave no room for the terminator in a field of sixteen. The other value is
  // 17 characters raw but decodes to "A" and fourteen "c", 15 in all, so it fits: the length that
  // counts is the one after decoding.
  const std::string strLong(16, 'b');
  const std::string strFits = "%41" + std::string(14, 'c');  // 15 characters once decoded
  const std::string str =
      SystemStatus("\"WIFI_BITRATE\":\"" + strLong + "\",\"WIFI_MODE\":\"" + strFits + "\",\"Vid\":\"0x3a5e\"");
  ASSERT_TRUE(m_oswebapi.Load(str.c_str(), &s, false));
  EXPECT_STREQ(s.szWifiBitrate, "keep");
  EXPECT_EQ(std::string(s.szWifiMode), "A" + std::string(14, 'c'));
  EXPECT_STREQ(s.szMfg, "");
  EXPECT_EQ(s.u32Vid, 0x3a5eu);
  // "Vid" with and without the prefix.
  ASSERT_TRUE(m_oswebapi.Load(SystemStatus("\"Vid\":\"3a5e\"").c_str(), &s, true));
  EXPECT_EQ(s.u32Vid, 0x3a5eu);
}

// ---- The find array

TEST_F(WebApiTest, WithoutAHostNameOnlyTheUsbEntryIsMade) {
  // The host name is what turns the network entries on: the Ethernet and Wi-Fi addresses are still
  // set here, yet no network entry may be in use.
  OsWebApiStatus s = NetworkStatus();
  s.szHostName[0] = '\0';
  const std::vector<OsUsbFind> vec = Array(s, nullptr);
  ASSERT_EQ(vec.size(), kFindArrayEntries);
  // The loop covers the unused records too, so an entry switched on at some other index is caught.
  // The streamed index tells which one failed.
  for (size_t i = 0; i < vec.size(); i++) EXPECT_EQ(vec[i].bInUse, i == OS_USBWIRE_USB ? 1 : 0) << i;
  EXPECT_EQ(vec[OS_USBWIRE_USB].eosusbwire, OS_USBWIRE_USB);
  EXPECT_EQ(vec[OS_USBWIRE_USB].lVid, 0x3a5eu);
  EXPECT_EQ(vec[OS_USBWIRE_USB].lPid, 0x0101u);
}

TEST_F(WebApiTest, NetworkEntriesCarryTheScannerAndTheListsKnowledge) {
  COsDeviceList list;
  ASSERT_EQ(list.Load(false, kDeviceList), OS_STS_SUCCESS);
  const std::vector<OsUsbFind> vec = Array(NetworkStatus(), &list);
  const OsUsbFind& usb = vec[OS_USBWIRE_USB];
  EXPECT_STREQ(usb.szFolder, "s1");
  EXPECT_STREQ(usb.szGroup, "models");
  // The wire value is also the index into the array. In kDeviceList the three network records
  // share lockportin 7100, which is why one check fits them all, while eventportin stands in the
  // Ethernet record alone and is checked separately.
  for (EOSUSBWIRE w : {OS_USBWIRE_ETHER, OS_USBWIRE_WIFI, OS_USBPIPE_STATICIP}) {
    const OsUsbFind& o = vec[w];
    EXPECT_EQ(o.bInUse, 1) << w;
    EXPECT_EQ(o.eosusbwire, w);
    EXPECT_STREQ(o.szHost, "scan-one") << w;
    EXPECT_STREQ(o.szSerialNumber, "SN42") << w;
    EXPECT_STREQ(o.szFolder, "s1") << w;
    EXPECT_STREQ(o.szLockPortIn, "7100") << w;
  }
  // The name is the host name followed by the fixed service suffix, and needs no address lookup to
  // check.
  EXPECT_STREQ(vec[OS_USBWIRE_ETHER].szMdnsName, "scan-one._scanner._tcp.local");
  EXPECT_STREQ(vec[OS_USBWIRE_ETHER].szNetSerialNumber, "SN42");
  EXPECT_STREQ(vec[OS_USBWIRE_ETHER].szEventPortIn, "7102");
  // The static-IP entry is a copy of the Ethernet one.
  EXPECT_STREQ(vec[OS_USBPIPE_STATICIP].szMdnsName, "scan-one._scanner._tcp.local");
}

TEST_F(WebApiTest, MdnsNeededFollowsTheAddressModes) {
  struct Case {
    const char* szEthMode;
    const char* szWifiMode;
    const char* szEssid;
    const char* szWifiAddress;
    int32_t lEth;
    int32_t lWifi;
  } const acase[] = {
      {"DHCP", "STA", "lab", "", 2, 2},    {"off", "ap", "lab", "", 1, 1},       {"Static", "Static", "", "", 1, 1},
      {"", "", "lab", "10.5.5.5", 2, 2},   {"", "", "lab", "192.168.0.1", 2, 1}, {"", "", "lab", "10.0.0.1", 2, 1},
      {"", "", "lab", "172.16.0.1", 2, 1}, {"", "", "", "10.5.5.5", 2, 1},
  };
  for (const Case& c : acase) {
    OsWebApiStatus s = NetworkStatus();
    // With the Ethernet address gone, its result rests on the mode: empty counts like "DHCP" and
    // gives 2, "off" and "Static" give 1.
    s.szEthIpAddress[0] = '\0';
    SStrCpy(s.szEthIpMode, sizeof(s.szEthIpMode), c.szEthMode);
    SStrCpy(s.szWifiMode, sizeof(s.szWifiMode), c.szWifiMode);
    SStrCpy(s.szWifiEssid, sizeof(s.szWifiEssid), c.szEssid);
    SStrCpy(s.szWifiIpAddress, sizeof(s.szWifiIpAddress), "");
    // The address decides only while the mode is empty; keep the search
    // away by leaving the address out where the mode is set.
    if (c.szWifiMode[0] == '\0') SStrCpy(s.szWifiIpAddress, sizeof(s.szWifiIpAddress), c.szWifiAddress);
    const std::vector<OsUsbFind> vec = Array(s, nullptr);
    EXPECT_EQ(vec[OS_USBWIRE_ETHER].lMdnsNeeded, c.lEth) << c.szEthMode;
    EXPECT_EQ(vec[OS_USBWIRE_WIFI].lMdnsNeeded, c.lWifi) << c.szWifiMode << " " << c.szWifiAddress;
  }
}

// ---- The device-list text

TEST_F(WebApiTest, DeviceListHoldsTheModelsUsbRecordsAndEveryNetworkWire) {
  COsDeviceList list;
  ASSERT_EQ(list.Load(false, kDeviceList), OS_STS_SUCCESS);
  OsWebApiStatus s = NetworkStatus();
  // Upper case on purpose: the setting must still come out as "on" in the text and as 2 when read
  // back.
  SStrCpy(s.szHccEnableSsl, sizeof(s.szHccEnableSsl), "ON");
  const std::string str = DeviceList(s, &list);
  ASSERT_TRUE(WellFormed(str)) << str;
  // rfind with position 0 can match at the start alone, so this tests the beginning of the text,
  // line breaks and tab included.
  EXPECT_EQ(str.rfind("<devicelist>\r\n\t<device>", 0), 0u) << str;
  EXPECT_NE(str.find("\t</device>\r\n</devicelist>"), std::string::npos) << str;
  // The other model has the same vendor id but product id 0x0999, so the product id has to take
  // part in the choice of USB records.
  EXPECT_EQ(str.find("<model><![CDATA[Other]]>"), std::string::npos) << "another model's USB record";
  // An empty serial number or a zero speed must be left out rather than written as an element
  // without a real value.
  EXPECT_EQ(str.find("<serialnumber><![CDATA[]]>"), std::string::npos);
  EXPECT_EQ(str.find("<speed><![CDATA[0x0]]>"), std::string::npos);
  EXPECT_NE(str.find("<tls>on</tls>"), std::string::npos);
  EXPECT_EQ(str.find("<tls>off</tls>"), std::string::npos);
  EXPECT_NE(str.find("<ipdns><![CDATA[192.0.2.10]]></ipdns>"), std::string::npos) << str;
  EXPECT_NE(str.find("<ipv4><![CDATA[192.0.2.10]]></ipv4>"), std::string::npos) << str;

  // Read back, the list has the USB record and the three network wires.
  COsDeviceList listBack;
  ASSERT_EQ(listBack.Load(false, str.c_str()), OS_STS_SUCCESS);
  std::vector<uint32_t> vecWires;
  // The walk holds the list until the Unlock after the loop, so the records must not be used
  // beyond that call.
  for (OsUsbFind* p = listBack.GetFirst("test", __FILE__, __LINE__, true); p; p = listBack.GetNext(p)) {
    vecWires.push_back(p->eosusbwire);
    EXPECT_EQ(p->lVid, 0x3a5eu);
    if (p->eosusbwire != OS_USBWIRE_USB) {
      EXPECT_STREQ(p->szSerialNumber, "SN42");
      EXPECT_EQ(p->lTls, 2);
    }
  }
  listBack.Unlock();
  // Comparing whole vectors fixes the order as well as the set, and a wire listed twice would fail
  // too.
  EXPECT_EQ(vecWires, (std::vector<uint32_t>{OS_USBWIRE_USB, OS_USBWIRE_ETHER, OS_USBWIRE_WIFI, OS_USBPIPE_STATICIP}));
}

TEST_F(WebApiTest, WifiModeApMakesTheWifiDeviceAnAdhocNetworkOnlyInUpperCase) {
  COsDeviceList list;
  ASSERT_EQ(list.Load(false, kDeviceList), OS_STS_SUCCESS);
  OsWebApiStatus s = NetworkStatus();
  s.szWifiIpAddress[0] = '\0';
  // "UAP" shows that the upper-case letters may stand inside a longer mode name.
  SStrCpy(s.szWifiMode, sizeof(s.szWifiMode), "UAP");
  std::string str = DeviceList(s, &list);
  ASSERT_TRUE(WellFormed(str));
  EXPECT_NE(Section(str, "wifi").find("<ssidadhoc>true</ssidadhoc>"), std::string::npos) << str;
  EXPECT_EQ(Section(str, "wifi").find("<lockportin>"), std::string::npos) << str;
  EXPECT_EQ(Section(str, "wifi").find("<mdnsname>"), std::string::npos) << str;
  // The ad-hoc treatment is confined to the Wi-Fi device: the static-IP device of the same text
  // keeps its lock port.
  EXPECT_NE(Section(str, "staticip").find("<lockportin>7100</lockportin>"), std::string::npos) << str;

  // The same record is used again with just the mode and the TLS setting changed, so differences
  // from the first text come from these two.
  SStrCpy(s.szWifiMode, sizeof(s.szWifiMode), "ap");
  SStrCpy(s.szHccEnableSsl, sizeof(s.szHccEnableSsl), "no");
  str = DeviceList(s, &list);
  EXPECT_EQ(str.find("<ssidadhoc>true</ssidadhoc>"), std::string::npos) << str;
  EXPECT_EQ(Section(str, "wifi").find("<lockportin>"), std::string::npos) << "emptied for an ordinary network device";
  EXPECT_EQ(Section(str, "ether").find("<lockportin>"), std::string::npos) << str;
  EXPECT_NE(Section(str, "wifi").find("<mdnsname>"), std::string::npos) << str;
  EXPECT_NE(str.find("<tls>off</tls>"), std::string::npos);
}

TEST_F(WebApiTest, HostileTextsFromTheScannerStayInsideTheirElements) {
  COsDeviceList list;
  ASSERT_EQ(list.Load(false, kDeviceList), OS_STS_SUCCESS);
  OsWebApiStatus s = Zeroed();
  // "]]>" would end a CDATA section early, and %3C%2Fhostname%3E turns into a closing tag only
  // once decoded. That is why the values go through Load instead of being set in the record.
  const std::string str = SystemStatus(
      "\"Vid\":\"0x3a5e\",\"Pid\":\"0x0101\",\"HostName\":\"a]]><x>%3C%2Fhostname%3E\",\"SerialNum\":\"S<1>&amp;\","
      "\"ETH0_IP_ADDRESS\":\"1.2.3.4]]></ipv4>\",\"USB_HOST_CONNECTED\":\"1\"");
  ASSERT_TRUE(m_oswebapi.Load(str.c_str(), &s, true));
  const std::string strList = DeviceList(s, &list);
  ASSERT_TRUE(WellFormed(strList)) << strList;
  COsDeviceList listBack;
  ASSERT_EQ(listBack.Load(false, strList.c_str()), OS_STS_SUCCESS);
  int iNet = 0;
  for (OsUsbFind* p = listBack.GetFirst("test", __FILE__, __LINE__, true); p; p = listBack.GetNext(p)) {
    // The serial number is checked on network records, so the USB record is passed over; continue
    // still runs GetNext.
    if (p->eosusbwire == OS_USBWIRE_USB) continue;
    ++iNet;
    // The five characters "&amp;" must come back unchanged, neither turned into "&" nor escaped a
    // second time.
    EXPECT_STREQ(p->szSerialNumber, "S<1>&amp;");
  }
  listBack.Unlock();
  // The count proves the loop met the three network wires; with an empty list the checks inside it
  // would not have run.
  EXPECT_EQ(iNet, 3);
}

}  // namespace
