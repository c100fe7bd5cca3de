/*
 * Checks the device record: filling its SSID block from hex, text or bytes, merging one record
 * into another, delaying a surprise removal, and dumping it to the log. The merge cases start from
 * the same filled destination and a zeroed source, so a difference comes from the fields a case
 * sets. The removal state lives in the record itself: SetSurpriseRemoval loads the countdown or
 * raises the suspicion, and SurpriseRemovalCheck then uses it up. Refused input must leave the old
 * values in place.
 */
#include "os_cosusbfind.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "os_coscfg.h"
#include "os_cosdevicelist.h"
#include "os_cosstring.h"
#include "support/device_test_util.h"
#include "test_files.h"
#include "test_log.h"

namespace {

using devtest::Zero;

// ---- SSID conversions ----

struct HexCase {
  // Serves as input and as the expected szSsidHex, because an accepted text is stored as it was
  // given.
  const char* szHex;
  bool bOk;
  int iLength;
  // Null in the refused cases, which leave the loop before it is read.
  const char* szText;
};

TEST(SsidFromHex, Table) {
  // Two digits make a byte, so 64 digits are the longest accepted SSID of 32 bytes and 66 are one
  // byte too many. Both strings must outlive the table, which keeps pointers into them.
  const std::string str64(64, '4');
  const std::string str66(66, '4');
  // Pairs are converted one by one: "41" gives 'A', and 32 times "44" gives 32 times 'D'. An odd
  // count such as "414" is refused, while an empty text is a valid SSID of length 0. In "4g41" the
  // first pair stops at the 'g' and gives 4, the second gives 'A'.
  const HexCase kacase[] = {
      {"4142", true, 2, "AB"},
      {"", true, 0, ""},
      {"414", false, 0, nullptr},
      {str66.c_str(), false, 0, nullptr},
      {str64.c_str(), true, 32, "DDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDD"},
      {"4g41", true, 2,
       "\x04"
       "A"},  // a non-hex digit ends the number
  };
  for (const HexCase& c : kacase) {
    SCOPED_TRACE(c.szHex);
    OsUsbSsid ssid;
    // A fill pattern instead of zeros makes it visible if a refused call clears or partly writes
    // the block.
    memset(&ssid, 0x5a, sizeof(ssid));
    const OsUsbSsid before = ssid;
    ASSERT_EQ(OsUsbSsidFromHex(&ssid, c.szHex), c.bOk);
    if (!c.bOk) {
      EXPECT_EQ(memcmp(&ssid, &before, sizeof(ssid)), 0);
      continue;
    }
    EXPECT_EQ(ssid.bSsidLength, c.iLength);
    EXPECT_STREQ(ssid.szSsid, c.szText);
    EXPECT_STREQ(ssid.szSsidHex, c.szHex);
    EXPECT_EQ(memcmp(ssid.abSsid, c.szText, size_t(c.iLength)), 0);
  }
}

// A text longer than the copy buffer is too big: it must not empty the block.
TEST(SsidFromHex, TextTooLongForTheBufferFailsAndKeepsTheBlock) {
  ostest::TestLog log;
  OsUsbSsid ssid;
  ASSERT_TRUE(OsUsbSsidFromHex(&ssid, "4142"));
  // The length is even and 'a' is a hex digit, so the size is the one reason left to refuse it.
  const std::string strLong(200, 'a');
  EXPECT_FALSE(OsUsbSsidFromHex(&ssid, strLong.c_str()));
  EXPECT_STREQ(ssid.szSsid, "AB");
  EXPECT_EQ(ssid.bSsidLength, 2);
  EXPECT_TRUE(log.Has("usb>>> ssid is too big..."));
}

TEST(SsidFromText, LengthLimits) {
  ostest::TestLog log;
  OsUsbSsid ssid;
  // 32 bytes is the limit, 33 is just past it, and 100 tests the separate path of a text that does
  // not fit the copy buffer.
  const std::string str32(32, 'x'), str33(33, 'x'), str100(100, 'x');
  ASSERT_TRUE(OsUsbSsidFromText(&ssid, str32.c_str()));
  EXPECT_EQ(ssid.bSsidLength, 32);
  EXPECT_EQ(strlen(ssid.szSsidHex), 64u);
  // 'x' is 0x78, so 32 of them give 64 hex digits starting with "78".
  EXPECT_EQ(std::string(ssid.szSsidHex, 2), "78");
  EXPECT_FALSE(OsUsbSsidFromText(&ssid, str33.c_str()));
  // Too long for the copy buffer: refused, the block stays.
  EXPECT_FALSE(OsUsbSsidFromText(&ssid, str100.c_str()));
  EXPECT_EQ(ssid.bSsidLength, 32);
  // The last letter takes two bytes in UTF-8, so the four letters give five bytes and ten hex
  // digits.
  ASSERT_TRUE(OsUsbSsidFromText(&ssid, "caf\xc3\xa9"));
  EXPECT_STREQ(ssid.szSsidHex, "636166c3a9");
}

TEST(SsidFromBytes, HexIsLowerCaseOfTheUnsignedBytes) {
  ostest::TestLog log;
  OsUsbSsid ssid;
  // Both bytes are above 0x7f; formatted as signed values they would be sign-extended to something
  // like "ffffffc3" instead of "c3".
  const uint8_t ab[] = {0xC3, 0xA9};
  ASSERT_TRUE(OsUsbSsidFromBytes(&ssid, ab, 2));
  EXPECT_STREQ(ssid.szSsidHex, "c3a9");
  EXPECT_EQ(ssid.bSsidLength, 2);
  EXPECT_EQ(ssid.abSsid[0], 0xC3);
  uint8_t ab33[33] = {};
  EXPECT_FALSE(OsUsbSsidFromBytes(&ssid, ab33, 33));
  // Zero bytes are refused here, unlike the empty hex text, which is accepted.
  EXPECT_FALSE(OsUsbSsidFromBytes(&ssid, ab, 0));
  EXPECT_FALSE(OsUsbSsidFromBytes(nullptr, ab, 2));
  // The three refusals above must have left the block from the first call intact.
  EXPECT_STREQ(ssid.szSsidHex, "c3a9");
}

// ---- field-wise merge ----

struct MergeCase {
  const char* szName;
  std::function<void(OsUsbFind*)> fnSource;       // fills the source
  std::function<void(const OsUsbFind&)> fnCheck;  // the destination after Update
};

// The destination every case starts from.
OsUsbFind Filled() {
  OsUsbFind o = devtest::Device(OS_USBWIRE_ETHER, 0x1234, 0x5678, "S100");
  // The fields get values other than zero so that one wrongly cleared by the merge shows up. The
  // two serials, S100 and U1, differ so that it can be told which one was written.
  SStrCpy(o.szModelName, sizeof(o.szModelName), "old model");
  SStrCpy(o.szUsbSerialNumber, sizeof(o.szUsbSerialNumber), "U1");
  o.u16Priority = 7;
  // The first byte decides whether a raw address counts as given: a source with only its last byte
  // set must not change this one.
  o.abIpv4[0] = 10;
  o.abIpv4[3] = 1;
  o.bSurprisePending = 1;
  o.lSurpriseCountdown = 2;
  o.u64LastSeen = 99;
  OsUsbSsidFromText(&o.osusbssid, "home");
  // A single string, so the case that brings in two shows that the merge goes on past the first
  // zero byte.
  SStrCpy(o.acTxt, sizeof(o.acTxt), "ty=old");
  return o;
}

TEST(Update, MergeTable) {
  ostest::TestLog log;
  const MergeCase kacase[] = {
      {"empty source changes nothing", [](OsUsbFind*) {},
       [](const OsUsbFind& d) {
         const OsUsbFind f = Filled();
         // Compares whole records, so Filled must produce the same bytes on both calls.
         EXPECT_EQ(memcmp(&d, &f, sizeof(d)), 0);
       }},
      {"usb serial sets both", [](OsUsbFind* s) { SStrCpy(s->szUsbSerialNumber, sizeof(s->szUsbSerialNumber), "U9"); },
       [](const OsUsbFind& d) {
         EXPECT_STREQ(d.szUsbSerialNumber, "U9");
         EXPECT_STREQ(d.szSerialNumber, "U9");
       }},
      {"usb serial wins over net serial",
       [](OsUsbFind* s) {
         SStrCpy(s->szNetSerialNumber, sizeof(s->szNetSerialNumber), "N5");
         SStrCpy(s->szUsbSerialNumber, sizeof(s->szUsbSerialNumber), "U5");
         SStrCpy(s->szSerialNumber, sizeof(s->szSerialNumber), "S5");
       },
       [](const OsUsbFind& d) {
         // The general serial follows the USB serial first, then the net serial, then the given
         // one. With U5, N5 and S5 it becomes U5, while the net serial is still stored in its own
         // field.
         EXPECT_STREQ(d.szSerialNumber, "U5");
         EXPECT_STREQ(d.szNetSerialNumber, "N5");
       }},
      {"net serial wins over the given serial",
       [](OsUsbFind* s) {
         SStrCpy(s->szNetSerialNumber, sizeof(s->szNetSerialNumber), "N6");
         SStrCpy(s->szSerialNumber, sizeof(s->szSerialNumber), "S6");
       },
       [](const OsUsbFind& d) {
         EXPECT_STREQ(d.szSerialNumber, "N6");
         // The destination's own U1 stays but does not compete: the order of precedence is decided
         // among the source's serials.
         EXPECT_STREQ(d.szUsbSerialNumber, "U1");
       }},
      {"numbers overwrite only when nonzero",
       [](OsUsbFind* s) {
         s->lPid = 0x9999;
         s->lMtu = 1500;
       },
       [](const OsUsbFind& d) {
         // The source leaves vid and wire at 0, which means "not given", so a merge cannot reset a
         // number to zero.
         EXPECT_EQ(d.lVid, 0x1234u);
         EXPECT_EQ(d.lPid, 0x9999u);
         EXPECT_EQ(d.lMtu, 1500);
         EXPECT_EQ(d.eosusbwire, OS_USBWIRE_ETHER);
       }},
      {"flags and srv values", [](OsUsbFind* s) { s->bFound = 1, s->u16Weight = 3; },
       [](const OsUsbFind& d) {
         EXPECT_EQ(d.bFound, 1);
         EXPECT_EQ(d.u16Weight, 3);
         // The source's priority is 0, so 7 stays although the weight beside it changes.
         EXPECT_EQ(d.u16Priority, 7);
       }},
      {"ssid block only with its hex text",
       [](OsUsbFind* s) { SStrCpy(s->osusbssid.szSsid, sizeof(s->osusbssid.szSsid), "nohex"); },
       [](const OsUsbFind& d) { EXPECT_STREQ(d.osusbssid.szSsid, "home"); }},
      {"ssid block copied whole", [](OsUsbFind* s) { OsUsbSsidFromText(&s->osusbssid, "work"); },
       [](const OsUsbFind& d) {
         // Text and hex form must change together. The case before this one sets the text without
         // the hex form, and that is ignored.
         EXPECT_STREQ(d.osusbssid.szSsid, "work");
         EXPECT_STREQ(d.osusbssid.szSsidHex, "776f726b");
       }},
      {"raw ipv4 only with a first byte", [](OsUsbFind* s) { s->abIpv4[3] = 9; },
       [](const OsUsbFind& d) { EXPECT_EQ(d.abIpv4[3], 1); }},
      {"txt block copied whole", [](OsUsbFind* s) { memcpy(s->acTxt, "ty=new\0sn=1\0", 13); },
       [](const OsUsbFind& d) { EXPECT_EQ(memcmp(d.acTxt, "ty=new\0sn=1\0\0", 13), 0); }},
      {"surprise pair and last-seen never change",
       [](OsUsbFind* s) {
         s->bSurprisePending = 0;
         s->lSurpriseCountdown = 5;
         s->u64LastSeen = 1;
         // The one value of this case that is taken over; it shows that the merge did run while
         // the other three were left alone.
         s->u64DnsAnswerTime = 77;
       },
       [](const OsUsbFind& d) {
         EXPECT_EQ(d.bSurprisePending, 1);
         EXPECT_EQ(d.lSurpriseCountdown, 2);
         EXPECT_EQ(d.u64LastSeen, 99u);
         EXPECT_EQ(d.u64DnsAnswerTime, 77u);
       }},
  };
  for (const MergeCase& c : kacase) {
    SCOPED_TRACE(c.szName);
    OsUsbFind src = Zero();
    c.fnSource(&src);
    // A fresh destination for each case keeps the result of one from reaching the next.
    OsUsbFind dst = Filled();
    EXPECT_TRUE(COsDeviceList::Update(&dst, &src));
    c.fnCheck(dst);
  }
}

TEST(UpdateFields, TooLongTextIsRefusedAndTheOldValueKept) {
  ostest::TestLog log;
  OsUsbFind dst = Filled();
  const std::string strLong(300, 'n');
  // Supplies just its SSID block, which is empty and therefore changes nothing.
  OsUsbFind src = Zero();
  // Through UpdateFields directly: a 300-character model name from outside.
  EXPECT_TRUE(COsDeviceList::UpdateFields(
      &dst, 0, nullptr, strLong.c_str(), nullptr, 0, nullptr, 0, 0, 0, nullptr, 0, nullptr, nullptr, nullptr, nullptr,
      0, 0, 0, nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr,
      nullptr, nullptr, &src.osusbssid, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
      nullptr, nullptr, 0, nullptr, nullptr, 0, 0, strLong.c_str(), nullptr, 0, 0, 0, 0, nullptr, nullptr, nullptr, 0));
  // A text that does not fit is skipped field by field, and the call as a whole still succeeds.
  EXPECT_STREQ(dst.szModelName, "old model");
  EXPECT_STREQ(dst.szSerialNumber, "S100");  // the refused net serial does not reach it either
}

TEST(UpdateFields, MissingRecordIsRefused) {
  ostest::TestLog log;
  OsUsbFind src = Zero();
  EXPECT_FALSE(COsDeviceList::Update(nullptr, &src));
  EXPECT_TRUE(log.Has("null argument..."));
}

// ---- surprise removal ----

class SurpriseTest : public ::testing::Test {
 protected:
  ostest::TestMem m_mem;
  ostest::TestLog m_log;
  ostest::TempDir m_dir;
  // Must stay below m_dir, whose path its initializer uses.
  devtest::Cfg m_cfg{m_dir.Path()};
};

TEST_F(SurpriseTest, CountdownOfThreeDefersThreeSuspicions) {
  const std::string str = "3";
  m_cfg.Set(OS_CFGTAG_FORCENETSURPRISECOUNTDOWN, str);
  OsUsbFind o = devtest::Device(OS_USBWIRE_ETHER, 1, 2, "");
  // Passing false raises no suspicion; it loads the countdown from the configured text.
  COsDeviceList::SetSurpriseRemoval(&o, false);
  ASSERT_EQ(o.lSurpriseCountdown, 3);
  // Each round raises a suspicion and spends one count: 3, 2, 1. The check withdraws the suspicion
  // as it defers it, so it has to be raised again the next time.
  for (int iLeft = 3; iLeft >= 1; --iLeft) {
    ASSERT_EQ(o.lSurpriseCountdown, iLeft);
    COsDeviceList::SetSurpriseRemoval(&o, true);
    bool bDeferred = false;
    EXPECT_FALSE(COsDeviceList::SurpriseRemovalCheck(&o, &bDeferred));
    EXPECT_TRUE(bDeferred);
    EXPECT_EQ(o.bSurprisePending, 0);
  }
  // The countdown is now 0, so the fourth suspicion is due at once.
  COsDeviceList::SetSurpriseRemoval(&o, true);
  // Starts as true to show that the check writes false when the removal is due.
  bool bDeferred = true;
  EXPECT_TRUE(COsDeviceList::SurpriseRemovalCheck(&o, &bDeferred));
  EXPECT_FALSE(bDeferred);
  // Nothing pending: never due.
  OsUsbFind q = Zero();
  EXPECT_FALSE(COsDeviceList::SurpriseRemovalCheck(&q, &bDeferred));
  EXPECT_FALSE(COsDeviceList::SurpriseRemovalCheck(nullptr, &bDeferred));
}

TEST_F(SurpriseTest, StaticIpRefusesPendingButReloads) {
  // The configured value may also be written in hex: "0x5" is read as 5.
  const std::string str = "0x5";
  m_cfg.Set(OS_CFGTAG_FORCENETSURPRISECOUNTDOWN, str);
  OsUsbFind o = devtest::Device(OS_USBPIPE_STATICIP, 1, 2, "");
  COsDeviceList::SetSurpriseRemoval(&o, true);
  EXPECT_EQ(o.bSurprisePending, 0);
  EXPECT_TRUE(m_log.Has("Denied attempt to set surprise removal on staticip..."));
  // The refusal concerns the suspicion alone; reloading the countdown works for a static address
  // as well.
  COsDeviceList::SetSurpriseRemoval(&o, false);
  EXPECT_EQ(o.lSurpriseCountdown, 5);
}

// ---- dump ----

TEST(Dump, WritesTheLinesInOrder) {
  ostest::TestMem mem;
  ostest::TestLog log(0x5);
  OsUsbFind o = devtest::Device(OS_USBWIRE_WIFI, 0x4b8, 0x1a2, "SN1");
  o.bMonitorCache = 1;
  o.eosusbversion = 0x200;
  o.lRevision = 0x102;
  SStrCpy(o.szMdnsName, sizeof(o.szMdnsName), "scan.local");
  SStrCpy(o.szIpv4, sizeof(o.szIpv4), "10.0.0.5");
  o.lAdapterIndex = 3;
  // 13 bytes take in the literal's own terminator, so the block holds "ty=X", "sn=SN1" and then an
  // empty string that ends the list.
  memcpy(o.acTxt, "ty=X\0sn=SN1\0", 13);
  OsUsbDumpDevice("title", &o);
  const char* const kaszLines[] = {
      "*** title ***",
      "eosusbwire.................................OS_USBWIRE_WIFI 1",
      "Mdns/Service/Host..........................<scan.local> <> <>",
      "Group/Type/Integrated......................<models> <adf> <>",
      "Serial/USB Serial/Net Serial/Minimum.......<SN1> <> <> <> <>",
      "Version/VID/PID/Rev........................0x200 0x04b8 0x01a2 0x0102",
      "Adapter/IPv4/IPv6/LockIn/LockOut/EventIn...3 <10.0.0.5>/<> <>/<>/<>",
      "Text.......................................ty=X",
      "Text.......................................sn=SN1",
  };
  const std::string strLog = log.Contents();
  size_t sizeAt = 0;
  for (const char* sz : kaszLines) {
    // Searching onward from the previous hit proves the order as well as the presence. The search
    // restarts at the start of that hit, so this relies on the expected lines being different from
    // each other.
    const size_t sizeFound = strLog.find(sz, sizeAt);
    ASSERT_NE(sizeFound, std::string::npos) << sz;
    sizeAt = sizeFound;
  }
  // Exactly two, so the dump stops at the empty string and prints no line for it.
  EXPECT_EQ(log.Count("Text......................................."), 2);
  EXPECT_STREQ(OsUsbWireName(16), "OS_USBPIPE_STATICIP");
  // A value without a name inside the range is shown with its number, while 99, beyond the range,
  // gets the name of the end marker.
  EXPECT_STREQ(OsUsbWireName(3), "OS_USBWIRE_3");
  EXPECT_STREQ(OsUsbWireName(99), "OS_USBPIPE_LAST");
}

}  // namespace
