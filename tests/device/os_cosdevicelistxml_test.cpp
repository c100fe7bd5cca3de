// The device-list XML: the writer's exact forms, hostile texts, the reader's
// conversions and the static-IP address choice.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "named_hosts.h"
#include "os_cosdevicelist.h"
#include "os_cosmem.h"
#include "os_cosstring.h"
#include "os_cosxmltext.h"
#include "support/device_test_util.h"
#include "test_files.h"
#include "test_log.h"
#include "test_process.h"

namespace {

using devtest::Device;
using devtest::Zero;

// Joins the name to DEVICE_DATA_DIR, which must be a string literal macro set by the build, and
// returns the file's bytes as they are, so the comparisons against it also cover line ends and
// tabs.
std::string Data(const std::string& a_name) { return ostest::ReadFile(std::string(DEVICE_DATA_DIR) + "/" + a_name); }

// The writer's text of a list of the records; false when it gave none.
bool WriteList(const std::vector<OsUsbFind>& a_vec, bool a_bLong, bool a_bResolve, bool a_bKeep, std::string* a_pstr) {
  // A free function and not a fixture method, because the xmlnames peer further down calls it too
  // and has no gtest fixture around it.
  COsDeviceList list;
  bool bOk = true;
  // LinkCreate stands on the left of && so that it runs for each record, even after an earlier one
  // failed; bOk then keeps any failure.
  for (const OsUsbFind& o : a_vec) bOk = list.LinkCreate(&o) && bOk;
  // With no buffer and size 0 the writer allocates the text itself, and the caller has to give it
  // back through OsMemFree. NULL means that no text could be made, which is a different result
  // from a list without records: that one still gives the <devicelist> pair.
  char* sz = COsDeviceList::CreateDeviceList(&list, a_bLong, nullptr, nullptr, 0, nullptr, false, a_bResolve, nullptr,
                                             a_bKeep, false, false);
  *a_pstr = sz ? sz : "";
  if (sz) OsMemFree(sz, __FILE__, __LINE__, OS_LOG_MEM, true);
  // A failed link makes the result false even when a text came back, since that text would lack a
  // record.
  return bOk && sz != nullptr;
}

// Fixture for the tests that need no name service. Write and Read are the two halves of a round
// trip: records to text through CreateDeviceList, and text to records through LoadDeviceConfig.
// WellFormed gives an independent opinion from xmllint, so an error shared by writer and reader
// does not go unnoticed.
class XmlTest : public ::testing::Test {
 protected:
  // The writer's text of a list of the records.
  std::string Write(const std::vector<OsUsbFind>& a_vec, bool a_bLong, bool a_bResolve = false, bool a_bKeep = false) {
    std::string str;
    // A writer that fails is recorded here without ending the test; the caller then goes on with
    // an empty string.
    EXPECT_TRUE(WriteList(a_vec, a_bLong, a_bResolve, a_bKeep, &str));
    return str;
  }

  // xmllint's verdict on a text.
  bool WellFormed(const std::string& a_str) {
    // The same file name serves each call, so a check overwrites the text of the one before.
    const std::string strPath = m_dir.File("check.xml");
    ostest::WriteFile(strPath, a_str);
    // --noout keeps xmllint from printing the document, and exit status 0 means it parsed. Its
    // messages go to a file so that the failure below can show where the parser stopped.
    const int i = ostest::RunProgram({"xmllint", "--noout", strPath}, ostest::OutputTo(m_dir.File("xmllint.err")));
    if (i != 0) ADD_FAILURE() << ostest::ReadFile(m_dir.File("xmllint.err"));
    return i == 0;
  }

  std::vector<OsUsbFind> Read(const std::string& a_str) {
    std::vector<OsUsbFind> vec;
    COsDeviceList list;
    // The first argument would name a file; with nullptr there, the text itself is parsed.
    EXPECT_TRUE(list.LoadDeviceConfig(nullptr, a_str.c_str()));
    // The records are copied by value, because p points into the list, which ends with this
    // method. GetFirst with true as its last argument is paired with the Unlock after the loop,
    // and that Unlock is reached for an empty list too.
    for (OsUsbFind* p = list.GetFirst("test", __FILE__, __LINE__, true); p; p = list.GetNext(p)) vec.push_back(*p);
    list.Unlock();
    return vec;
  }

  // Order matters: members are built from top to bottom and destroyed in reverse. m_cfg takes its
  // path from m_dir, so m_dir has to stand above it, and m_mem and m_log outlast them both.
  ostest::TestMem m_mem;
  ostest::TestLog m_log;
  ostest::TempDir m_dir;
  devtest::Cfg m_cfg{m_dir.Path()};
};

// ---- the exact forms ----

OsUsbFind Usb() {
  // These values appear literally in usb.short.xml and usb.long.xml. Changing one here means
  // changing those files as well.
  OsUsbFind o = Device(OS_USBWIRE_USB, 0x4b8, 0x13a, "X3Y0012345");
  SStrCpy(o.szModelName, sizeof(o.szModelName), "qx-1200");
  SStrCpy(o.szDeviceFriendlyName, sizeof(o.szDeviceFriendlyName), "Office scanner");
  SStrCpy(o.szFolder, sizeof(o.szFolder), "qxr_i9");
  SStrCpy(o.szMfg, sizeof(o.szMfg), "Maker");
  SStrCpy(o.szMdl, sizeof(o.szMdl), "QX 1200");
  // After C++ unescaping the field holds two backslashes, a dot, one backslash and Usbscan0.
  SStrCpy(o.szDevicefilename, sizeof(o.szDevicefilename), "\\\\.\\Usbscan0");
  o.eosusbversion = 0x200;
  return o;
}

// One base record for the three network kinds; the kind passed in becomes eosusbwire, and only
// Wi-Fi gets an SSID. As with Usb(), the expected files repeat these values.
OsUsbFind Network(EOSUSBWIRE a_eosusbwire) {
  OsUsbFind o = Device(a_eosusbwire, 0x4b8, 0x140, "N7");
  SStrCpy(o.szModelName, sizeof(o.szModelName), "qx-n7");
  SStrCpy(o.szDeviceFriendlyName, sizeof(o.szDeviceFriendlyName), "Hall");
  SStrCpy(o.szFolder, sizeof(o.szFolder), "qxr_n7");
  SStrCpy(o.szMfg, sizeof(o.szMfg), "Maker");
  SStrCpy(o.szMdl, sizeof(o.szMdl), "QX N7");
  SStrCpy(o.szNicFriendlyName, sizeof(o.szNicFriendlyName), "Wired");
  SStrCpy(o.szNicGuid, sizeof(o.szNicGuid), "{0A1B2C3D-0000-0000-0000-00163E000001}");
  SStrCpy(o.szIpv4, sizeof(o.szIpv4), "192.168.1.23");
  SStrCpy(o.szMdnsName, sizeof(o.szMdnsName), "qx-n7.local");
  o.lAdapterIndex = 2;
  SStrCpy(o.szLockPortIn, sizeof(o.szLockPortIn), "6001");
  SStrCpy(o.szLockPortOut, sizeof(o.szLockPortOut), "6002");
  SStrCpy(o.szEventPortIn, sizeof(o.szEventPortIn), "6003");
  o.lTls = 3;
  o.lMdnsNeeded = 2;
  if (a_eosusbwire == OS_USBWIRE_WIFI) OsUsbSsidFromText(&o.osusbssid, "home");
  return o;
}

OsUsbFind StaticIp() {
  // Starts from the network record and adds the host and ipdns. The ipdns is already a dotted
  // address equal to ipv4, the situation of the "plain: canonical" row in the choice table, so the
  // expected files do not hang on what a name resolves to.
  OsUsbFind o = Network(OS_USBPIPE_STATICIP);
  SStrCpy(o.szHost, sizeof(o.szHost), "qx-n7-hall");
  SStrCpy(o.szIpdns, sizeof(o.szIpdns), "192.168.1.23");
  o.lTls = 0;
  return o;
}

TEST_F(XmlTest, FormsMatchTheExpectedFilesByteForByte) {
  // Four records in two forms make eight expected files, named like usb.short.xml and
  // usb.long.xml.
  const struct {
    const char* szName;
    OsUsbFind o;
  } kacase[] = {{"usb", Usb()},
                {"ether", Network(OS_USBWIRE_ETHER)},
                {"wifi", Network(OS_USBWIRE_WIFI)},
                {"staticip", StaticIp()}};
  for (const auto& c : kacase) {
    SCOPED_TRACE(c.szName);
    for (bool bLong : {false, true}) {
      const std::string str = Write({c.o}, bLong);
      const std::string strFile = std::string(c.szName) + (bLong ? ".long.xml" : ".short.xml");
      EXPECT_EQ(str, Data(strFile)) << strFile;
      // Equality alone would also pass if an expected file were malformed in the same way, so the
      // text is parsed as well.
      EXPECT_TRUE(WellFormed(str));
    }
  }
}

TEST_F(XmlTest, SingleRecordNeedsTheCallersBuffer) {
  OsUsbFind o = Usb();
  char sz[4096];
  // With no list and one record the result is a bare <device> fragment without the <devicelist>
  // pair around it, placed in the caller's buffer.
  ASSERT_NE(COsDeviceList::CreateDeviceList(nullptr, false, &o, sz, sizeof(sz), nullptr, false, false, nullptr, false,
                                            false, false),
            nullptr);
  EXPECT_TRUE(StrStartsWith(sz, "<device>\r\n\t\t<group>models</group>\r\n", false));
  EXPECT_TRUE(StrEndsWith(sz, "\t\t</usb>\r\n\t</device>\r\n", false));
  // The same call without a buffer does not fail: it returns an allocated empty string, which
  // still has to be freed.
  char* szOwn = COsDeviceList::CreateDeviceList(nullptr, false, &o, nullptr, 0, nullptr, false, false, nullptr, false,
                                                false, false);
  ASSERT_NE(szOwn, nullptr);
  EXPECT_STREQ(szOwn, "");
  OsMemFree(szOwn, __FILE__, __LINE__, OS_LOG_MEM, true);
}

TEST_F(XmlTest, WhatIsLeftOut) {
  OsUsbFind noGroup = Usb(), notInUse = Usb(), usb = Usb(), ether = Network(OS_USBWIRE_ETHER);
  // Either condition is enough to drop a record: an empty group or bInUse at 0. With both records
  // dropped, the outer pair remains as a valid empty document.
  noGroup.szGroup[0] = '\0';
  notInUse.bInUse = 0;
  EXPECT_EQ(Write({noGroup, notInUse}, false), "<devicelist>\r\n</devicelist>");
  COsDeviceList list;
  ASSERT_TRUE(list.LinkCreate(&usb) && list.LinkCreate(&ether));
  // The last two flags are switched on together, so this shows their joint effect: the USB record
  // disappears and the Ethernet one stays.
  char* sz = COsDeviceList::CreateDeviceList(&list, false, nullptr, nullptr, 0, nullptr, false, false, nullptr, false,
                                             true, true);
  ASSERT_NE(sz, nullptr);
  EXPECT_EQ(strstr(sz, "<usb>"), nullptr);
  EXPECT_NE(strstr(sz, "<ether>"), nullptr);
  EXPECT_NE(strstr(sz, "\t\t<pid>"), nullptr);
  OsMemFree(sz, __FILE__, __LINE__, OS_LOG_MEM, true);
  // Defaults of the words, and an Ethernet record without a DNS name.
  OsUsbFind e = Network(OS_USBWIRE_ETHER);
  // Zero is written as a word and not as an empty element: "off" for lTls and "undefined" for
  // lMdnsNeeded. For an Ethernet record with no DNS name, the ipdns element repeats the ipv4
  // address.
  e.lTls = 0;
  e.lMdnsNeeded = 0;
  const std::string str = Write({e}, false);
  EXPECT_NE(str.find("<tls>off</tls>"), std::string::npos);
  EXPECT_NE(str.find("<mdnsneeded>undefined</mdnsneeded>"), std::string::npos);
  EXPECT_NE(str.find("<ipdns><![CDATA[192.168.1.23]]></ipdns>"), std::string::npos);
  OsUsbFind w = Network(OS_USBWIRE_WIFI);
  // With no ad-hoc text set, the two forms differ: the long one writes "false", the short one
  // leaves the element empty.
  EXPECT_NE(Write({w}, true).find("<ssidadhoc>false</ssidadhoc>"), std::string::npos);
  EXPECT_NE(Write({w}, false).find("<ssidadhoc></ssidadhoc>"), std::string::npos);
}

TEST_F(XmlTest, FolderTableLeavesOutStaticIpOfServedFolders) {
  // s and e share the folder qxr_n7, so s should go because e already serves that folder. s2 gets
  // a folder of its own and should stay.
  OsUsbFind s = StaticIp(), e = Network(OS_USBWIRE_ETHER), s2 = StaticIp();
  SStrCpy(s2.szFolder, sizeof(s2.szFolder), "qxr_other");
  SStrCpy(s2.szSerialNumber, sizeof(s2.szSerialNumber), "OTHER");
  COsDeviceList list;
  // The static-IP record is linked before the Ethernet one, so leaving it out cannot depend on
  // having met the served folder earlier in the list.
  ASSERT_TRUE(list.LinkCreate(&s) && list.LinkCreate(&e) && list.LinkCreate(&s2));
  char* sz = COsDeviceList::CreateDeviceList(&list, false, nullptr, nullptr, 0, nullptr, true, false, nullptr, false,
                                             false, false);
  ASSERT_NE(sz, nullptr);
  const std::string str = sz;
  OsMemFree(sz, __FILE__, __LINE__, OS_LOG_MEM, true);
  // Equal first and last positions mean at most one <staticip>, since both searches also agree
  // when there is none. The search for OTHER then proves that the one left is s2.
  EXPECT_EQ(str.find("<staticip>"), str.rfind("<staticip>"));
  EXPECT_NE(str.find("OTHER"), std::string::npos);
}

// ---- hostile texts ----

OsUsbFind Hostile(EOSUSBWIRE a_eosusbwire, const std::string& a_strTag) {
  // Takes a valid record and replaces its texts with ones that try to close a CDATA section, add
  // elements or pass as entities. The wire kind, ids and ipv4 stay usable, so the record is still
  // written and a difference after reading points to the texts.
  OsUsbFind o = a_eosusbwire == OS_USBWIRE_USB ? Usb() : Network(a_eosusbwire);
  if (a_eosusbwire == OS_USBPIPE_STATICIP) o = StaticIp();
  // StaticIp() leaves lTls at 0, and 0 does not survive a round trip: the writer gives "off" for
  // it, and the reader turns "off" into 1.
  o.lTls = 2;
  // The tag followed by 300 x, cut to 255 characters: for "u" that is one u and 254 x, which needs
  // 256 bytes with the terminator.
  const std::string str255 = (a_strTag + std::string(300, 'x')).substr(0, 255);
  // Holds the CDATA end mark at the start and again inside the closing run of brackets, where it
  // begins only at the third one. Between them stand markup characters, both kinds of quote, and
  // UTF-8 sequences of two and three bytes.
  const std::string strMix = "]]>" + a_strTag + "<&>\"'\xc3\xa9\xe6\x97\xa5]]]]>>";
  SStrCpy(o.szModelName, sizeof(o.szModelName), "]]><x>");
  SStrCpy(o.szDeviceFriendlyName, sizeof(o.szDeviceFriendlyName), "Caf\xc3\xa9 \"<&>\" ]]> 'q'");
  SStrCpy(o.szFolder, sizeof(o.szFolder), "qxr_]]>");
  SStrCpy(o.szMfg, sizeof(o.szMfg), str255.c_str());
  SStrCpy(o.szMdl, sizeof(o.szMdl), strMix.c_str());
  SStrCpy(o.szSerialNumber, sizeof(o.szSerialNumber), "S]]></serialnumber><x>");
  SStrCpy(o.szMinimumSerialNumber, sizeof(o.szMinimumSerialNumber), "1<2&3");
  SStrCpy(o.szMaximumSerialNumber, sizeof(o.szMaximumSerialNumber), "9]]>9");
  if (a_eosusbwire == OS_USBWIRE_USB) {
    // The fields below belong to network records, and the comparison of USB records does not look
    // at them.
    SStrCpy(o.szDevicefilename, sizeof(o.szDevicefilename), "\\\\.\\U<&>]]>");
    return o;
  }
  SStrCpy(o.szNicGuid, sizeof(o.szNicGuid), "{]]></nicguid><ipv4>1.2.3.4</ipv4>}");
  SStrCpy(o.szNicFriendlyName, sizeof(o.szNicFriendlyName), "Ethernet \"2\" <&>");
  SStrCpy(o.szLockPortIn, sizeof(o.szLockPortIn), "1<&>'\"");
  SStrCpy(o.szLockPortOut, sizeof(o.szLockPortOut), "]]>");
  // Has to come back as these five characters; a single & would mean that data was decoded as
  // markup.
  SStrCpy(o.szEventPortIn, sizeof(o.szEventPortIn), "&amp;");
  SStrCpy(o.szMdnsName, sizeof(o.szMdnsName), "a]]>b.local");
  SStrCpy(o.szHost, sizeof(o.szHost), "host]]>&<");
  if (a_eosusbwire == OS_USBWIRE_WIFI) {
    OsUsbSsidFromText(&o.osusbssid, "]]><&\xc3\xa9");
    SStrCpy(o.szSsidAdhoc, sizeof(o.szSsidAdhoc), "<true&>");
  }
  return o;
}

// The fields the list text carries (the short form), compared one by one.
void ExpectSameListFields(const OsUsbFind& a, const OsUsbFind& b) {
  // a is the record that was read and b the one that was written. The checks run from the fields
  // common to all kinds to those of one kind, with an early return where a kind has no more to
  // compare.
  EXPECT_EQ(a.eosusbwire, b.eosusbwire);
  EXPECT_STREQ(a.szGroup, b.szGroup);
  EXPECT_STREQ(a.szDeviceType, b.szDeviceType);
  EXPECT_STREQ(a.szModelName, b.szModelName);
  EXPECT_STREQ(a.szDeviceFriendlyName, b.szDeviceFriendlyName);
  EXPECT_STREQ(a.szFolder, b.szFolder);
  EXPECT_STREQ(a.szMinimumSerialNumber, b.szMinimumSerialNumber);
  EXPECT_STREQ(a.szMaximumSerialNumber, b.szMaximumSerialNumber);
  EXPECT_EQ(a.lVid, b.lVid);
  EXPECT_EQ(a.lPid, b.lPid);
  EXPECT_STREQ(a.szMfg, b.szMfg);
  EXPECT_STREQ(a.szMdl, b.szMdl);
  EXPECT_STREQ(a.szSerialNumber, b.szSerialNumber);
  if (a.eosusbwire == OS_USBWIRE_USB) {
    EXPECT_STREQ(a.szDevicefilename, b.szDevicefilename);
    EXPECT_EQ(a.eosusbversion, b.eosusbversion);
    return;
  }
  EXPECT_STREQ(a.szLockPortIn, b.szLockPortIn);
  EXPECT_STREQ(a.szLockPortOut, b.szLockPortOut);
  EXPECT_STREQ(a.szEventPortIn, b.szEventPortIn);
  EXPECT_EQ(a.lTls, b.lTls);
  // Addresses are not compared for static IP: both writer and reader may choose them by resolving
  // a name, so they need not equal the stored ones.
  if (a.eosusbwire == OS_USBPIPE_STATICIP) {
    EXPECT_STREQ(a.szHost, b.szHost);
    return;
  }
  EXPECT_STREQ(a.szNicFriendlyName, b.szNicFriendlyName);
  EXPECT_STREQ(a.szNicGuid, b.szNicGuid);
  EXPECT_STREQ(a.szIpv4, b.szIpv4);
  // The text has no separate element for this field; the reader fills it from the address, hence
  // the comparison with b's szIpv4.
  EXPECT_STREQ(a.szNetworkAddress, b.szIpv4);
  EXPECT_STREQ(a.szMdnsName, b.szMdnsName);
  EXPECT_EQ(a.lAdapterIndex, b.lAdapterIndex);
  EXPECT_EQ(a.lMdnsNeeded, b.lMdnsNeeded);
  if (a.eosusbwire == OS_USBWIRE_WIFI) {
    // Compares the whole structure, text, hex and length together, including the bytes behind the
    // end of each string. Both sides must therefore have cleared them.
    EXPECT_EQ(memcmp(&a.osusbssid, &b.osusbssid, sizeof(a.osusbssid)), 0);
    EXPECT_STREQ(a.szSsidAdhoc, b.szSsidAdhoc);
  }
}

TEST_F(XmlTest, HostileTextsCannotChangeTheDocument) {
  const std::vector<OsUsbFind> vec = {Hostile(OS_USBWIRE_USB, "u"), Hostile(OS_USBWIRE_ETHER, "e"),
                                      Hostile(OS_USBWIRE_WIFI, "w"), Hostile(OS_USBPIPE_STATICIP, "s")};
  for (bool bLong : {false, true}) {
    SCOPED_TRACE(bLong ? "long" : "short");
    const std::string str = Write(vec, bLong);
    EXPECT_TRUE(WellFormed(str));
    if (bLong) continue;  // the reader reads <devicelist>
    const std::vector<OsUsbFind> vecRead = Read(str);
    // An injected <device> or a broken one would change the count. ASSERT also stops the test
    // before the loop could index past the end of a shorter vector.
    ASSERT_EQ(vecRead.size(), vec.size());
    for (size_t ii = 0; ii < vec.size(); ++ii) {
      SCOPED_TRACE(ii);
      ExpectSameListFields(vecRead[ii], vec[ii]);
    }
  }
}

TEST_F(XmlTest, BytesXmlDoesNotAllowAreReplaced) {
  OsUsbFind o = Usb();
  // The literal is split because a \x escape takes in all hex digits that follow: "\x01b" would be
  // the single byte 0x1b and not 0x01 followed by b.
  SStrCpy(o.szDeviceFriendlyName, sizeof(o.szDeviceFriendlyName),
          "a\x01"
          "b\xff"
          "c\xc3");
  // The first three bytes are the UTF-8 pattern of a surrogate, which is not a valid character;
  // the fourth is the escape control character.
  SStrCpy(o.szMfg, sizeof(o.szMfg), "\xed\xa0\x80\x1b[0m");
  const std::string str = Write({o}, false);
  EXPECT_TRUE(WellFormed(str));
  const std::vector<OsUsbFind> vec = Read(str);
  ASSERT_EQ(vec.size(), 1u);
  EXPECT_STREQ(vec[0].szDeviceFriendlyName, "a?b?c?");
  // One question mark for each bad byte: three for the surrogate and one for the escape character,
  // while the printable "[0m" stays. In the name above, the lone 0xc3 at the end likewise becomes
  // one.
  EXPECT_STREQ(vec[0].szMfg, "????[0m");
}

TEST_F(XmlTest, ListTooLargeForTheBufferFails) {
  std::vector<OsUsbFind> vec(40, Hostile(OS_USBWIRE_WIFI, "w"));
  COsDeviceList list;
  for (const OsUsbFind& o : vec) ASSERT_TRUE(list.LinkCreate(&o));
  // Filled with z so that the check of buf[0] proves the writer cleared the buffer on failure.
  // Going by the figure of about a hundred records in 256 KiB, one takes some 2.6 KB, so forty are
  // far beyond 8192 bytes.
  std::vector<char> buf(8192, 'z');
  EXPECT_EQ(COsDeviceList::CreateDeviceList(&list, false, nullptr, buf.data(), buf.size(), nullptr, false, false,
                                            nullptr, false, false, false),
            nullptr);
  EXPECT_EQ(buf[0], '\0');
  // 256 KiB holds about a hundred such records; three hundred do not fit.
  for (int ii = 0; ii < 260; ++ii) ASSERT_TRUE(list.LinkCreate(&vec[0]));
  // The writer's own buffer has a limit as well: the list now holds 40 + 260 = 300 records, and
  // the result is NULL, not a shortened list.
  EXPECT_EQ(COsDeviceList::CreateDeviceList(&list, false, nullptr, nullptr, 0, nullptr, false, false, nullptr, false,
                                            false, false),
            nullptr);
}

// ---- the reader ----

std::string OneDevice(const std::string& a_strInner, const char* a_szGroup = "models") {
  // The group, devicetype and vmscannerservice elements are put in because the reader skips a
  // device that has none of them, as the end of the next test shows. The caller supplies only what
  // follows them.
  return std::string("<devicelist>\r\n\t<device>\r\n\t\t<group>") + a_szGroup +
         "</group>\r\n\t\t<devicetype>adf</devicetype>\r\n\t\t<vmscannerservice>true</vmscannerservice>\r\n" +
         a_strInner + "\t</device>\r\n</devicelist>";
}

TEST_F(XmlTest, ReaderConversions) {
  // Each row pairs a text with its own check. An ASSERT inside a lambda leaves just that lambda,
  // so a failing row does not keep the later ones from running.
  const struct {
    const char* szName;
    std::string strText;
    std::function<void(const std::vector<OsUsbFind>&)> fnCheck;
  } kacase[] = {
      {"no wire", OneDevice(""), [](auto& v) { EXPECT_TRUE(v.empty()); }},
      {"unknown group", OneDevice("<usb><vid>1</vid></usb>", "printers"), [](auto& v) { EXPECT_TRUE(v.empty()); }},
      {"vid with and without 0x, 16 bits kept", OneDevice("<usb><vid>0x1a2b</vid><pid>0x12345</pid></usb>"),
       [](auto& v) {
         ASSERT_EQ(v.size(), 1u);
         EXPECT_EQ(v[0].lVid, 0x1a2bu);
         // Only the low 16 bits are kept: 0x12345 becomes 0x2345.
         EXPECT_EQ(v[0].lPid, 0x2345u);
         EXPECT_EQ(v[0].bInUse, 1);
       }},
      {"vid without 0x", OneDevice("<usb><vid>1a2b</vid><speed><![CDATA[0x300]]></speed></usb>"),
       [](auto& v) {
         ASSERT_EQ(v.size(), 1u);
         // The digits are read as hexadecimal without the prefix too; read as decimal, 1a2b would
         // stop at 1.
         EXPECT_EQ(v[0].lVid, 0x1a2bu);
         EXPECT_EQ(v[0].eosusbversion, 0x300u);
       }},
      {"tls and mdnsneeded words",
       OneDevice("<ether><tls>off</tls><mdnsneeded>true</mdnsneeded><adapterindex>12</adapterindex></ether>"),
       [](auto& v) {
         ASSERT_EQ(v.size(), 1u);
         // The words map to numbers with 0 kept for "not given": "off" is 1 here, while the empty
         // element in the next row gives 0. For mdnsneeded, "true" is 2.
         EXPECT_EQ(v[0].lTls, 1);
         EXPECT_EQ(v[0].lMdnsNeeded, 2);
         EXPECT_EQ(v[0].lAdapterIndex, 12);
       }},
      {"empty tls", OneDevice("<ether><tls></tls></ether>"),
       [](auto& v) {
         ASSERT_EQ(v.size(), 1u);
         EXPECT_EQ(v[0].lTls, 0);
       }},
      {"ssid from hex", OneDevice("<wifi><ssidnamehex>4142</ssidnamehex></wifi>"),
       [](auto& v) {
         ASSERT_EQ(v.size(), 1u);
         // The hex digits are taken in pairs: 41 is A and 42 is B, so four digits give a length of
         // 2. The row after this one goes the other way, from text to hex.
         EXPECT_STREQ(v[0].osusbssid.szSsid, "AB");
         EXPECT_EQ(v[0].osusbssid.bSsidLength, 2);
       }},
      {"ssid from text", OneDevice("<wifi><ssidname>AB</ssidname></wifi>"),
       [](auto& v) {
         ASSERT_EQ(v.size(), 1u);
         EXPECT_STREQ(v[0].osusbssid.szSsidHex, "4142");
       }},
      {"pnp and simdefault", OneDevice("<pnp>removed</pnp><simdefault>true</simdefault><staticip></staticip>"),
       [](auto& v) {
         ASSERT_EQ(v.size(), 1u);
         EXPECT_EQ(v[0].lPnp, 2);
         EXPECT_EQ(v[0].bSimDefault, 1);
         // The <staticip> element is empty in this row, and its presence alone decides the wire
         // kind.
         EXPECT_EQ(v[0].eosusbwire, OS_USBPIPE_STATICIP);
       }},
      {"a text longer than its field leaves it empty",
       OneDevice("<model><![CDATA[" + std::string(40, 'm') + "]]></model><usb></usb>"),
       [](auto& v) {
         ASSERT_EQ(v.size(), 1u);
         // The 40 characters are not cut to fit: the field is left empty, and the rest of the
         // record is still accepted.
         EXPECT_STREQ(v[0].szModelName, "");
       }},
  };
  for (const auto& c : kacase) {
    SCOPED_TRACE(c.szName);
    c.fnCheck(Read(c.strText));
  }
  COsDeviceList list;
  // A skipped device is not a load error: the call returns true and the list stays empty.
  EXPECT_TRUE(list.LoadDeviceConfig(nullptr, "<devicelist><device><usb></usb></device></devicelist>"));
  EXPECT_TRUE(list.IsEmpty());
  // The message is required only when the log has debugging on; with it off, the second half of
  // the condition lets the test pass.
  EXPECT_TRUE(m_log.Has("usbpnp>>> skipping DEVICECONFIG for...<(passed in)>") || !m_log.Log()->GetDebug());
}

TEST_F(XmlTest, ParseDeviceListKeepsTheFirst64) {
  std::string str = "<devicelist>\r\n";
  // Serial numbers S0 to S69 carry the position, so finding S63 in the last slot shows that the
  // first 64 were kept in order and S64 to S69 were dropped.
  for (int ii = 0; ii < 70; ++ii) {
    str +=
        "<device><group>models</group><devicetype>adf</devicetype><vmscannerservice>true</vmscannerservice>"
        "<usb><serialnumber>S" +
        std::to_string(ii) + "</serialnumber></usb></device>\r\n";
  }
  str += "</devicelist>";
  OsUsbFind* pos = COsDeviceList::ParseDeviceList(nullptr, str.c_str());
  ASSERT_NE(pos, nullptr);
  EXPECT_STREQ(pos[0].szSerialNumber, "S0");
  EXPECT_STREQ(pos[63].szSerialNumber, "S63");
  EXPECT_EQ(pos[63].bInUse, 1);
  OsMemFree(pos, __FILE__, __LINE__, OS_LOG_MEM, true);
  // No devices still gives an allocated array, not NULL. A caller sees the end by bInUse being 0,
  // here already in the first slot, and has to free the array.
  pos = COsDeviceList::ParseDeviceList(nullptr, "<devicelist></devicelist>");
  ASSERT_NE(pos, nullptr);
  EXPECT_EQ(pos[0].bInUse, 0);
  OsMemFree(pos, __FILE__, __LINE__, OS_LOG_MEM, true);
}

std::string StaticIpText(const std::string& a_strIpdns) {
  return OneDevice("<staticip><ipdns><![CDATA[" + a_strIpdns +
                   "]]></ipdns><ipv4><![CDATA[192.168.1.23]]></ipv4></staticip>");
}

// A text field of a request, "-" standing for the empty text.
std::string Field(const char* a_sz) { return std::strcmp(a_sz, "-") == 0 ? "" : a_sz; }

// argv: hosts file, resolv.conf file; one request a line on standard input:
// "R <ipdns>" reads a static-IP entry with that name and answers its two
// addresses, "W <resolve> <keep> <host> <ipdns> <ipv4>" answers the short
// list text of such a record (escaped to one line).
OS_TEST_PEER(xmlnames) {
  // The same four helpers as in XmlTest, again with dir above cfg because cfg uses its path.
  struct Rig {
    ostest::TestMem mem;
    ostest::TestLog log;
    ostest::TempDir dir;
    devtest::Cfg cfg{dir.Path()};
  };
  std::unique_ptr<Rig> prig;  // made inside the namespace
  return ostest::ServeNamedHosts(argc, argv, [&](const std::string& a_strLine) -> std::string {
    if (!prig) prig = std::make_unique<Rig>();
    char szKind[4] = {}, szHost[256] = {}, szIpdns[256] = {}, szIpv4[64] = {};
    int iResolve = 0, iKeep = 0;
    // The width 255 leaves room for the terminator in the 256-byte buffer. A line that starts with
    // W does not match the literal R and falls through to the second form.
    if (std::sscanf(a_strLine.c_str(), "R %255s", szIpdns) == 1) {
      COsDeviceList list;
      if (!list.LoadDeviceConfig(nullptr, StaticIpText(szIpdns).c_str())) return "load failed";
      OsUsbFind* p = list.GetFirst("test", __FILE__, __LINE__, true);
      // The text is built before Unlock, while p still points at a record held by the locked list.
      const std::string str = p ? std::string(p->szIpv4) + "|" + p->szNetworkAddress : "none";
      list.Unlock();
      return str;
    }
    // All six values must be present, which is why an empty one is sent as "-": %s skips blanks,
    // and a missing value would pull the next one into its place.
    if (std::sscanf(a_strLine.c_str(), "%3s %d %d %255s %255s %63s", szKind, &iResolve, &iKeep, szHost, szIpdns,
                    szIpv4) != 6 ||
        szKind[0] != 'W')
      return "";
    OsUsbFind o = StaticIp();
    o.lTls = 1;  // the lock ports here speak plain TCP
    SStrCpy(o.szHost, sizeof(o.szHost), Field(szHost).c_str());
    SStrCpy(o.szIpdns, sizeof(o.szIpdns), Field(szIpdns).c_str());
    SStrCpy(o.szIpv4, sizeof(o.szIpv4), Field(szIpv4).c_str());
    std::string str;
    if (!WriteList({o}, false, iResolve != 0, iKeep != 0, &str)) return "write failed";
    // The list contains line breaks, but an answer is one line, so they are escaped here and
    // restored by the test with LineUnescape.
    return ostest::LineEscape(str);
  });
}

// The tests whose names the system's resolver answers from their own hosts
// file, searched under "test.lan".
class XmlNamesTest : public ::testing::Test {
 protected:
  // GTEST_SKIP returns from this helper only, not from the test that called it. Each test
  // therefore has to look at IsSkipped() right after Start and return by itself.
  void Start(const std::string& a_strHosts) {
    std::string strWhy;
    if (!m_peer.Start("xmlnames", "127.0.0.1 localhost\n" + a_strHosts, ostest::ResolvConf("test.lan"), &strWhy))
      GTEST_SKIP() << strWhy;
  }
  std::string Ask(const std::string& a_str) { return m_peer.Ask(a_str); }

  ostest::NamedHostsPeer m_peer;
};

// A static-IP entry's name is resolved when it is read: the address used to
// connect is what the name resolves to now, the stored one when it does not.
TEST_F(XmlNamesTest, ReaderStaticIpTakesTheResolvedAddress) {
  Start("192.168.2.13 qx.lan\n");
  if (IsSkipped()) return;
  EXPECT_EQ(Ask("R qx.lan"), "192.168.2.13|192.168.2.13");
  EXPECT_EQ(Ask("R gone.lan"), "192.168.1.23|192.168.1.23");
}

// ---- the static-IP choice of the writer ----

struct ChoiceCase {
  // One row of the choice table: the record's three name and address fields, the two writer flags,
  // then the expected comment, ipdns and ipv4. The comment text matters because it tells which
  // branch made the choice, even where two branches would give the same address.
  const char* szName;
  const char* szHost;
  const char* szIpdns;
  const char* szIpv4;
  bool bResolve;
  bool bKeep;
  const char* szComment;  // NULL: the record is not written
  const char* szNameOut;
  const char* szAddressOut;
};

// Names resolve from the hosts file. The adapters' suffix is "test.lan":
// qx-h and qx-r are found there, each confirmed by a lock port on its
// address; qx-r's stored ipdns is an old address, so only its current one
// finds it. Other names fail at once.
TEST_F(XmlNamesTest, StaticIpChoiceTable) {
  Start("192.168.1.50 qx.lan\n127.62.0.60 qx-h.test.lan\n127.62.0.8 qx-r.test.lan\n");
  if (IsSkipped()) return;
  // Both ports must be listening before the first request, since the peer connects to them while
  // it answers the rows for qx-h and qx-r.
  ostest::LockPort lockportH(ostest::LockPort::Mode::Echo, "127.62.0.60", 5000);
  ostest::LockPort lockportR(ostest::LockPort::Mode::Echo, "127.62.0.8", 5000);
  ASSERT_TRUE(lockportH.Ok() && lockportR.Ok()) << "a lock port on 127.62.0.60 or 127.62.0.8 is taken";
  const ChoiceCase kacase[] = {
      {"resolve: no host", "", "qx.lan", "", true, false, nullptr, nullptr, nullptr},
      {"resolve: a name", "qx-n", "qx.lan", "", true, false, "use hostname", "qx.lan", "192.168.1.50"},
      {"resolve: an address, found by host", "qx-h", "127.62.0.60", "", true, false, "use hostname (lookup worked)",
       "qx-h.test.lan", "127.62.0.60"},
      {"resolve: raw address", "qx-x", "", "10.0.0.8", true, false, "use raw ip", "10.0.0.8", "10.0.0.8"},
      {"resolve: raw address, reverse", "qx-r", "127.62.0.7", "127.62.0.8", true, false, "use reverse dns lookup",
       "qx-r.test.lan", "127.62.0.8"},
      {"resolve: not canonical", "qx-x", "", "010.0.0.7", true, false, nullptr, nullptr, nullptr},
      {"plain: no ipdns", "qx", "", "10.0.0.9", false, false, nullptr, nullptr, nullptr},
      {"plain: canonical", "qx", "192.168.1.23", "", false, false, "refreshed the ip", "192.168.1.23", "192.168.1.23"},
      {"plain: keep ipv4", "qx", "qx.lan", "10.0.0.9", false, true, "refreshed the ip", "", "10.0.0.9"},
      {"plain: resolved", "qx", "qx.lan", "10.0.0.9", false, false, "refreshed the ip", "qx.lan", "192.168.1.50"},
      {"plain: unresolved", "qx", "other.lan", "10.0.0.9", false, false, "refreshed the ip", "other.lan", "10.0.0.9"},
  };
  // The counterpart of Field() in the peer. The first row is sent as "W 1 0 - qx.lan -".
  auto dash = [](const char* a_sz) { return a_sz[0] ? std::string(a_sz) : std::string("-"); };
  for (const ChoiceCase& c : kacase) {
    SCOPED_TRACE(c.szName);
    const std::string str =
        ostest::LineUnescape(Ask("W " + std::to_string(int(c.bResolve)) + " " + std::to_string(int(c.bKeep)) + " " +
                                 dash(c.szHost) + " " + dash(c.szIpdns) + " " + dash(c.szIpv4)));
    if (c.szComment == nullptr) {
      // A record for which no address can be chosen is left out of the list, and the writer still
      // succeeds.
      EXPECT_EQ(str, "<devicelist>\r\n</devicelist>");
      continue;
    }
    char sz[256];
    ASSERT_TRUE(OsXmlGetTagData(str.c_str(), "<comment>", "</comment>", sz, sizeof(sz), 0, 0)) << str;
    EXPECT_STREQ(sz, c.szComment);
    OsXmlGetTagData(str.c_str(), "<ipdns>", "</ipdns>", sz, sizeof(sz), 1, 0);
    EXPECT_STREQ(sz, c.szNameOut);
    OsXmlGetTagData(str.c_str(), "<ipv4>", "</ipv4>", sz, sizeof(sz), 1, 0);
    EXPECT_STREQ(sz, c.szAddressOut);
  }
  // Each scanner found on the adapters was confirmed on its lock port.
  EXPECT_EQ(lockportH.Connections(), 1);
  EXPECT_EQ(lockportR.Connections(), 1);
}

}  // namespace
