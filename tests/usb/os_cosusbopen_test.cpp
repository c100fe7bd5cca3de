/*
 * Checks how an osusbopen XML text becomes an OsUsbOpen record, and how wires, pipes and probe
 * entries are named, counted and copied. Most tests build a COsUsb with usbtest::MakeUsb and call
 * it directly, while some go through ostest::Impl to state that the public methods do not show.
 * The table-driven tests put an input beside the numbers it must give, so a new case is a new row.
 * Where a test uses TestMem and TestLog, they are declared before the object and so outlive it.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

// The state record, the loader's exported handlers and the probe-entry copy
// are the object's internals.
#include "internal/usb/cosusb_impl.h"
#include "internal/usb/cosusb_words.h"
#include "named_hosts.h"
#include "os_cossocket.h"
#include "os_cosusb.h"
#include "support/usb_object_util.h"
#include "test_access.h"
#include "test_log.h"

namespace {

// What one slot of the record must hold after a load. The values are plain numbers rather than the
// enumeration's names, so a word that maps to a different number makes the comparison fail.
struct Pipe {
  int32_t lPipe;
  int lEndpoint;
  // The sum of the flag elements of one pipe, for example 16 and 4 give 20.
  uint32_t ulFlags;
  // Text, as in the record itself: a socketport of 5000 is expected as the characters "5000".
  std::string strPort;
};

// Builds a description whose pipe i has endpoint i, so a test can tell from the endpoint which
// pipe landed in a slot. The pipe numbers run from 1 to 12 and start again: index 11 gives 12 and
// index 12 gives 1.
std::string PipesXml(int a_iPipes) {
  std::string str = "<osusbopen>";
  for (int i = 0; i < a_iPipes; i++) {
    str += "<pipe><eosusbpipe>" + std::to_string(1 + i % 12) + "</eosusbpipe><endpoint>" + std::to_string(i) +
           "</endpoint></pipe>";
  }
  return str + "</osusbopen>";
}

// One XML text with the status and the record it must produce.
struct LoadCase {
  const char* szName;
  std::string strXml;
  EOSSTS eossts;
  int iConfiguration, iInterface, iAlternate;  // -1: the preset 7 stays
  std::vector<Pipe> vecpipe;                   // slots from 0; the next slot stays empty
  const char* szLog;                           // a line the load must write, or NULL
};

// The first row mixes the accepted spellings. "2x" is read as 2, words match in either case, and a
// number may replace a word, so both os_usbpipe_lockout and 9 give pipe 9. Flags accumulate: PAUSE
// (1) and alternate (2) give 3. The later rows show that a bad word or an overlong port is logged
// while the load still succeeds; only the text that does not parse changes the status.
const LoadCase kaLoad[] = {
    {"a scanner's description",
     "<osusbopen><configuration>1</configuration><interface>0</interface><alternate>2x</alternate>"
     "<pipe><eosusbpipe>OS_USBPIPE_BULKIN</eosusbpipe><endpoint>1</endpoint></pipe>"
     "<pipe><eosusbpipe>OS_USBPIPE_BULKOUT</eosusbpipe><endpoint>2</endpoint>"
     "<flag>OS_USBPIPEFLAGS_PAUSE</flag><flag>os_usbpipeflags_alternate</flag></pipe>"
     "<pipe><eosusbpipe>os_usbpipe_lockout</eosusbpipe><socketport>5000</socketport></pipe>"
     "<pipe><eosusbpipe>9</eosusbpipe><flag>OS_USBPIPEFLAGS_LAST</flag></pipe>"
     "<pipe><eosusbpipe>6</eosusbpipe><endpoint>3</endpoint><flag>16</flag><flag>4</flag></pipe>"
     "</osusbopen>",
     OS_STS_SUCCESS,
     1,
     0,
     2,
     {{1, 1, 0, ""}, {2, 2, 3, ""}, {9, 0, 0, "5000"}, {9, 0, 257, ""}, {6, 3, 20, ""}},
     nullptr},
    {"an unknown pipe word leaves pipe 0",
     "<osusbopen><pipe><eosusbpipe>OS_USBPIPE_NOPE</eosusbpipe><endpoint>5</endpoint></pipe></osusbopen>",
     OS_STS_SUCCESS,
     -1,
     -1,
     -1,
     {{0, 5, 0, ""}},
     "Unrecognized pipe flag...<OS_USBPIPE_NOPE>"},
    {"an unknown flag word is skipped",
     "<osusbopen><pipe><eosusbpipe>1</eosusbpipe><flag>OS_USBPIPEFLAGS_NOPE</flag><flag>OS_USBPIPEFLAGS_PAUSE</flag>"
     "</pipe></osusbopen>",
     OS_STS_SUCCESS,
     -1,
     -1,
     -1,
     {{1, 0, 1, ""}},
     "Unrecognized pipe flag...<OS_USBPIPEFLAGS_NOPE>"},
    {"a port of 16 characters does not fit",
     "<osusbopen><pipe><eosusbpipe>2</eosusbpipe><socketport>1234567890123456</socketport></pipe></osusbopen>",
     OS_STS_SUCCESS,
     -1,
     -1,
     -1,
     {{2, 0, 0, ""}},
     "SStrCpy failed"},
    {"a text that does not parse", "<osusbopen><pipe>", OS_STS_BADXML, -1, -1, -1, {}, nullptr},
};

// GoogleTest finds this overload by the argument's type and prints the case name in a failure
// instead of the raw bytes of the struct.
void PrintTo(const LoadCase& a_c, std::ostream* a_pos) { *a_pos << a_c.szName; }

class LoadOsUsbOpenTest : public ::testing::TestWithParam<LoadCase> {
 protected:
  ostest::TestMem m_mem;
  ostest::TestLog m_log;
};

// Runs one row of kaLoad against a record with known contents, so that fields the load must leave
// alone are checked as well as those it fills.
TEST_P(LoadOsUsbOpenTest, FillsTheRecordInPlace) {
  const LoadCase& c = GetParam();
  auto posusb = usbtest::MakeUsb();
  OsUsbOpen osusbopen;
  // Slots that the load does not reach keep these zeros, which the check after the loop relies on.
  memset(&osusbopen, 0, sizeof(osusbopen));
  // No row expects 7 as a loaded value, so a 7 found afterwards means that the XML did not set the
  // field.
  osusbopen.ucConfiguration = osusbopen.ucInterface = osusbopen.ucAlternate = 7;
  ASSERT_EQ(posusb->LoadOsUsbOpen(c.strXml.c_str(), &osusbopen), c.eossts);
  EXPECT_EQ(osusbopen.ucConfiguration, c.iConfiguration < 0 ? 7 : c.iConfiguration);
  EXPECT_EQ(osusbopen.ucInterface, c.iInterface < 0 ? 7 : c.iInterface);
  EXPECT_EQ(osusbopen.ucAlternate, c.iAlternate < 0 ? 7 : c.iAlternate);
  // Pipes fill the slots in document order, so slot i belongs to the row's i-th pipe.
  for (size_t i = 0; i < c.vecpipe.size(); i++) {
    SCOPED_TRACE(i);
    const OsUsbOpenPipe& s = osusbopen.aosusbopenpipe[i];
    EXPECT_EQ(s.eosusbpipe, c.vecpipe[i].lPipe);
    EXPECT_EQ(s.ucEndpoint, c.vecpipe[i].lEndpoint);
    EXPECT_EQ(s.ulFlags, c.vecpipe[i].ulFlags);
    EXPECT_STREQ(s.szSocketPort, c.vecpipe[i].strPort.c_str());
  }
  // The slot after the last expected pipe must be untouched. This index is valid only while a row
  // lists fewer pipes than the record has slots.
  EXPECT_EQ(osusbopen.aosusbopenpipe[c.vecpipe.size()].eosusbpipe, OS_USBPIPE_UNDEFINED);
  if (c.szLog) {
    EXPECT_TRUE(m_log.Has(c.szLog)) << m_log.Contents();
  }
}

INSTANTIATE_TEST_SUITE_P(Descriptions, LoadOsUsbOpenTest, ::testing::ValuesIn(kaLoad),
                         [](const ::testing::TestParamInfo<LoadCase>& a_info) {
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names and needs them to be unique: "a scanner's description" becomes
                           // "a_scanner_s_description". Two rows must not differ by punctuation
                           // alone.
                           std::string str = a_info.param.szName;
                           // The cast matters because isalnum is undefined for negative values,
                           // which a plain char can have.
                           for (char& ch : str) ch = isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return str;
                         });

// The record has 14 slots: a fifteenth pipe is refused, and nothing past the
// slots is written.
TEST(LoadOsUsbOpen, RefusesMorePipesThanTheRecordHolds) {
  ostest::TestMem mem;
  ostest::TestLog log;
  auto posusb = usbtest::MakeUsb();
  // Exactly full, one too many and six too many: 14, 15 and 20 pipes.
  for (int iPipes : {OS_USBOPEN_PIPES, OS_USBOPEN_PIPES + 1, OS_USBOPEN_PIPES + 6}) {
    SCOPED_TRACE(iPipes);
    OsUsbOpen osusbopen;
    memset(&osusbopen, 0, sizeof(osusbopen));
    // Marks in two fields that the XML does not mention. They must survive the load, also when it
    // is refused for too many pipes.
    osusbopen.blKeepOnClose = 0x5A;
    strcpy(osusbopen.szResourceModelName, "kept");
    const EOSSTS eossts = posusb->LoadOsUsbOpen(PipesXml(iPipes).c_str(), &osusbopen);
    // One pipe too many fails the whole load, but the pipes that did fit stay in the record, as
    // the endpoint check on the next line shows.
    EXPECT_EQ(eossts, iPipes <= OS_USBOPEN_PIPES ? OS_STS_SUCCESS : OS_STS_FAIL);
    for (int i = 0; i < OS_USBOPEN_PIPES; i++) EXPECT_EQ(osusbopen.aosusbopenpipe[i].ucEndpoint, i);
    EXPECT_EQ(osusbopen.blKeepOnClose, 0x5A);
    EXPECT_STREQ(osusbopen.szResourceModelName, "kept");
  }
  EXPECT_TRUE(log.Has("too many pipes")) << log.Contents();
}

// The object keeps its own note of the first text it loaded. A second load succeeds and does not
// replace that note.
TEST(LoadOsUsbOpen, KeepsTheFirstDescriptionForAReopen) {
  ostest::TestMem mem;
  ostest::TestLog log;
  auto posusb = usbtest::MakeUsb();
  OsUsbOpen osusbopen;
  memset(&osusbopen, 0, sizeof(osusbopen));
  // One pipe against two, so the texts differ and the comparison below can tell which one was
  // kept.
  const std::string strFirst = PipesXml(1), strSecond = PipesXml(2);
  ASSERT_EQ(posusb->LoadOsUsbOpen(strFirst.c_str(), &osusbopen), OS_STS_SUCCESS);
  ASSERT_EQ(posusb->LoadOsUsbOpen(strSecond.c_str(), &osusbopen), OS_STS_SUCCESS);
  EXPECT_STREQ(ostest::Impl(*posusb)->GetPod()->m_pszOsUsbOpen, strFirst.c_str());
  // A null text and a null record are each refused with a log line of their own.
  EXPECT_EQ(posusb->LoadOsUsbOpen(nullptr, &osusbopen), OS_STS_FAIL);
  EXPECT_EQ(posusb->LoadOsUsbOpen(strFirst.c_str(), nullptr), OS_STS_FAIL);
  EXPECT_TRUE(log.Has("a_szXml is null..."));
  EXPECT_TRUE(log.Has("a_osusbopen is null..."));
}

// Pins the size and both ends of the text, so an accidental edit to the template shows up here.
// The last character is the closing bracket, with no newline after it.
TEST(LoadOsUsbOpen, TemplateIsTheDispatchersText) {
  const std::string str = cosusb::OsUsbOpenTemplate();
  EXPECT_EQ(str.size(), 611u);
  EXPECT_EQ(str.back(), '>');
  // Searching backwards from position 0 can match only at the start, so a result of 0 means that
  // the text begins with this line.
  EXPECT_EQ(str.rfind("<osusbopen enter='this.EnterOsusbopen' exit='this.ExitOsusbopen'>\n", 0), 0u);
}

// The dispatcher finds the handlers by their exported names: each one's
// name in the program's dynamic symbols is the one built from class and
// handler.
TEST(LoadOsUsbOpen, HandlersAreExportedUnderTheirBuiltNames) {
  // A handler's name without the class prefix, next to its address.
  struct Handler {
    const char* szName;
    EOSSTS (*pfn)(OsXmlCallback*);
  };
  const Handler kahandler[] = {
      {"EnterOsusbopen", &COsUsbOpenLoader::COsUsbOpenLoader_EnterOsusbopen},
      {"ExitOsusbopen", &COsUsbOpenLoader::COsUsbOpenLoader_ExitOsusbopen},
      {"EnterOsusbopenConfiguration", &COsUsbOpenLoader::COsUsbOpenLoader_EnterOsusbopenConfiguration},
      {"EnterOsusbopenInterface", &COsUsbOpenLoader::COsUsbOpenLoader_EnterOsusbopenInterface},
      {"EnterOsusbopenAlternate", &COsUsbOpenLoader::COsUsbOpenLoader_EnterOsusbopenAlternate},
      {"EnterOsusbopenPipe", &COsUsbOpenLoader::COsUsbOpenLoader_EnterOsusbopenPipe},
      {"ExitOsusbopenPipe", &COsUsbOpenLoader::COsUsbOpenLoader_ExitOsusbopenPipe},
      {"EnterOsusbopenPipeEosusbpipe", &COsUsbOpenLoader::COsUsbOpenLoader_EnterOsusbopenPipeEosusbpipe},
      {"EnterOsusbopenPipeEndpoint", &COsUsbOpenLoader::COsUsbOpenLoader_EnterOsusbopenPipeEndpoint},
      {"EnterOsusbopenPipeFlag", &COsUsbOpenLoader::COsUsbOpenLoader_EnterOsusbopenPipeFlag},
      {"EnterOsusbopenPipeSocketport", &COsUsbOpenLoader::COsUsbOpenLoader_EnterOsusbopenPipeSocketport},
  };
  // The expected name follows the Itanium C++ mangling, where each identifier is preceded by its
  // length. For EnterOsusbopen the member name has 31 characters, which gives
  // _ZN16COsUsbOpenLoader31COsUsbOpenLoader_EnterOsusbopenEP13OsXmlCallback. Renaming the class or
  // the parameter type means changing the 16 or the 13 as well.
  for (const Handler& h : kahandler) {
    const std::string strMember = std::string("COsUsbOpenLoader_") + h.szName;
    const std::string strBuilt =
        "_ZN16COsUsbOpenLoader" + std::to_string(strMember.size()) + strMember + "EP13OsXmlCallback";
    Dl_info dlinfo;
    // dladdr goes from the address back to a symbol. It returns 0 when no loaded object contains
    // the address, and leaves dli_sname null when no dynamic symbol matches, as for a handler that
    // is not exported.
    ASSERT_NE(dladdr(reinterpret_cast<void*>(h.pfn), &dlinfo), 0) << h.szName;
    ASSERT_NE(dlinfo.dli_sname, nullptr) << h.szName;
    EXPECT_EQ(strBuilt, dlinfo.dli_sname);
  }
}

// Looks words up in the three tables and checks how many entries each one has.
TEST(Words, TablesAreLookedUpWithoutCase) {
  // The whole word must match: OS_USBPIPE_BULK is only the beginning of longer words and is not
  // found. The text is compared and not read as a number, so "1394" gives 8, and "18" is not
  // found.
  const struct {
    const cosusb::Word* aword;
    int32_t lWords;
    const char* szText;
    bool blFound;
    uint32_t u32;
  } kacase[] = {
      {cosusb::g_awordPipe, cosusb::g_lWordsPipe, "os_usbpipe_bulkoutinterrupt", true, 12},
      {cosusb::g_awordPipe, cosusb::g_lWordsPipe, "OS_USBPIPE_LAST", true, 13},
      {cosusb::g_awordPipe, cosusb::g_lWordsPipe, "OS_USBPIPE_BULK", false, 0},
      {cosusb::g_awordPipeFlag, cosusb::g_lWordsPipeFlag, "OS_USBPIPEFLAGS_WindowsSkipReset", true, 256},
      {cosusb::g_awordPipeFlag, cosusb::g_lWordsPipeFlag, "OS_USBPIPEFLAGS_LAST", true, 257},
      {cosusb::g_awordWire, cosusb::g_lWordsWire, "STATICIP", true, 16},
      {cosusb::g_awordWire, cosusb::g_lWordsWire, "1394", true, 8},
      {cosusb::g_awordWire, cosusb::g_lWordsWire, "last", true, 17},
      {cosusb::g_awordWire, cosusb::g_lWordsWire, "18", false, 0},
  };
  for (const auto& c : kacase) {
    // Reset for each row, because rows that find nothing expect a 0 here.
    uint32_t u32 = 0;
    EXPECT_EQ(cosusb::WordFind(c.aword, c.lWords, c.szText, &u32), c.blFound) << c.szText;
    EXPECT_EQ(u32, c.u32) << c.szText;
  }
  // A word added to a table changes its count, and these numbers have to follow.
  EXPECT_EQ(cosusb::g_lWordsPipe, 14);
  EXPECT_EQ(cosusb::g_lWordsPipeFlag, 11);
  EXPECT_EQ(cosusb::g_lWordsWire, 18);
  EXPECT_STREQ(cosusb::WordName(cosusb::g_awordWire, cosusb::g_lWordsWire, 4), "wifi");
  // A value without a word gives null and not an empty text, so callers must check before they
  // print it.
  EXPECT_EQ(cosusb::WordName(cosusb::g_awordWire, cosusb::g_lWordsWire, 99), nullptr);
}

// A count up to kStiMaxPipes comes back unchanged and without a log line; a larger one is cut to
// that limit and logged.
TEST(PipeConfiguration, CountIsClampedToTheRecord) {
  ostest::TestLog log;
  osp::StiPipeConfiguration stipipeconfiguration = {};
  for (uint32_t u32 : {0u, 3u, osp::kStiMaxPipes}) {
    stipipeconfiguration.u32NumberOfPipes = u32;
    EXPECT_EQ(cosusb::PipeConfigurationCount(&stipipeconfiguration), u32);
  }
  // Has to stand before the oversized counts, which write this very line.
  EXPECT_FALSE(log.Has("the configuration holds"));
  // One above the limit and the largest 32-bit value, each of which logs once, hence the count of
  // 2 below.
  for (uint32_t u32 : {osp::kStiMaxPipes + 1, 0xFFFFFFFFu}) {
    stipipeconfiguration.u32NumberOfPipes = u32;
    EXPECT_EQ(cosusb::PipeConfigurationCount(&stipipeconfiguration), osp::kStiMaxPipes);
  }
  EXPECT_EQ(log.Count("the configuration holds"), 2);
  // Without a configuration there are no pipes to count.
  EXPECT_EQ(cosusb::PipeConfigurationCount(nullptr), 0u);
}

// The wire, version and state of a probe entry, followed by the version and connection the copy
// must show.
struct InfoCase {
  uint32_t u32Wire;
  uint32_t u32Version;
  int32_t lState;
  uint32_t u32VersionOut;
  EOSUSBCONNECTION eosusbconnection;
};

// Fills an entry with every kind of address at once and checks that the copy takes only what
// belongs to its wire.
TEST(SetInfoFromFind, CopiesTheProbeEntryByWire) {
  ostest::TestMem mem;
  ostest::TestLog log;
  auto posusb = usbtest::MakeUsb();
  COsUsbImpl* p = ostest::Impl(*posusb);
  // For USB the version is reduced to one of the known ones: 0x110 becomes 0x101, 0x210 becomes
  // 0x200 and 0x310 becomes 0x300. The other wires get version 0. States 2 and 3 count as online,
  // 0 and 1 as offline.
  const InfoCase kacase[] = {
      {OS_USBWIRE_USB, 0x110, 2, 0x101, OS_USBCONNECTION_ONLINE},
      {OS_USBWIRE_USB, 0x210, 3, 0x200, OS_USBCONNECTION_ONLINE},
      {OS_USBWIRE_USB, 0x310, 1, 0x300, OS_USBCONNECTION_OFFLINE},
      {OS_USBWIRE_ETHER, 0x200, 0, 0, OS_USBCONNECTION_OFFLINE},
      {OS_USBWIRE_STATICIP, 0x200, 2, 0, OS_USBCONNECTION_ONLINE},
      {OS_USBWIRE_1394, 0x200, 2, 0, OS_USBCONNECTION_ONLINE},
  };
  for (const InfoCase& c : kacase) {
    SCOPED_TRACE(testing::Message() << c.u32Wire << " " << std::hex << c.u32Version);
    auto posusbinfo = std::make_unique<OsUsbInfo>();
    memset(posusbinfo.get(), 0, sizeof(OsUsbInfo));
    OsUsbFind& e = posusbinfo->osusbfind;
    e.eosusbwire = EOSUSBWIRE(c.u32Wire);
    e.eosusbversion = c.u32Version;
    e.lVid = 0x1234;
    e.lPid = 0x5678;
    e.bSimDefault = 1;
    // Set for every wire, like ab1394 below, so a copy made for the wrong wire would be noticed.
    strcpy(e.szNetworkAddress, "192.0.2.7");
    strcpy(e.szSerialNumber, "SN1");
    strcpy(e.szDeviceFriendlyName, "Scanner");
    strcpy(e.szFlatbedIntegrated, "yes");
    e.ab1394[0] = 0x99;
    posusbinfo->lState = c.lState;
    auto posusbfind = std::make_unique<OsUsbFind>();
    memset(posusbfind.get(), 0, sizeof(OsUsbFind));
    // An old address in the target must be gone after the copy when the wire is not a network one.
    strcpy(posusbfind->szNetworkAddress, "stale");
    ASSERT_EQ(p->SetInfoFromFind(posusbfind.get(), posusbinfo.get()), OS_STS_SUCCESS);
    const OsUsbFind& o = *posusbfind;
    // The copy points back to the info it came from, so that pointer is good only as long as the
    // info lives.
    EXPECT_EQ(o.posusbinfo, posusbinfo.get());
    EXPECT_EQ(o.eosusbwire, e.eosusbwire);
    EXPECT_EQ(o.eosusbversion, c.u32VersionOut);
    EXPECT_EQ(o.lVid, 0x1234u);
    EXPECT_EQ(o.lPid, 0x5678u);
    EXPECT_EQ(o.bSimDefault, 1);
    EXPECT_EQ(o.eosusbconnection, c.eosusbconnection);
    EXPECT_STREQ(o.szSerialNumber, "SN1");
    EXPECT_STREQ(o.szDeviceFriendlyName, "Scanner");
    EXPECT_STREQ(o.szFlatbedIntegrated, "yes");
    // Only these two wires of the table carry the network address over; for USB and 1394 it must
    // be empty.
    const bool blNetwork = c.u32Wire == OS_USBWIRE_ETHER || c.u32Wire == OS_USBWIRE_STATICIP;
    EXPECT_STREQ(o.szNetworkAddress, blNetwork ? "192.0.2.7" : "");
    EXPECT_EQ(o.ab1394[0], c.u32Wire == OS_USBWIRE_1394 ? 0x99 : 0);
  }
  OsUsbFind osusbfind;
  OsUsbInfo osusbinfo;
  EXPECT_EQ(p->SetInfoFromFind(nullptr, &osusbinfo), OS_STS_FAIL);
  EXPECT_EQ(p->SetInfoFromFind(&osusbfind, nullptr), OS_STS_FAIL);
  EXPECT_TRUE(log.Has("a_posusbfind is null..."));
  EXPECT_TRUE(log.Has("a_posusbinfo is null..."));
}

// A record that is zero apart from wire and version, which is all that the naming tests below set.
OsUsbFind Record(uint32_t a_u32Wire, uint32_t a_u32Version) {
  OsUsbFind o;
  memset(&o, 0, sizeof(o));
  o.eosusbwire = EOSUSBWIRE(a_u32Wire);
  o.eosusbversion = a_u32Version;
  return o;
}

TEST(GetWireName, NamesTheWireAndItsVersion) {
  ostest::TestMem mem;
  ostest::TestLog log;
  auto posusb = usbtest::MakeUsb();
  // Nothing has been opened on this object, so there is no wire to name.
  EXPECT_STREQ(posusb->GetWireName(nullptr), "WIRE-???");
  // An unknown version is printed in decimal: 0x250 is 592. Network wires are named without the
  // version, and an unknown wire shows its own number even when a version is set.
  const struct {
    uint32_t u32Wire, u32Version;
    const char* sz;
  } kacase[] = {
      {1, 0x100, "USBSCAN/1.0"},
      {1, 0x101, "USBSCAN/1.1"},
      {1, 0x200, "USBSCAN/2.0"},
      {1, 0x300, "USBSCAN/3.0"},
      {1, 0x250, "USBSCAN/UNKNOWN(592)"},
      {2, 0, "ETHER"},
      {4, 0, "WIFI"},
      {16, 0, "STATICIP"},
      {8, 0x200, "UNKNOWN(8)"},
      {3, 0, "UNKNOWN(3)"},
  };
  for (const auto& c : kacase) {
    const OsUsbFind o = Record(c.u32Wire, c.u32Version);
    EXPECT_STREQ(posusb->GetWireName(&o), c.sz);
  }
}

// Codes 303 and 304 become TLS1.2 and TLS1.3, and other codes are shown as they are in brackets.
// USB and unknown wires ignore the code.
TEST(GetWireName, NetworkNamesCarryTheLockSocketsTls) {
  const struct {
    uint32_t u32Wire, u32Tls;
    const char* sz;
  } kacase[] = {
      {2, 303, "ETHER/TLS1.2"},     {2, 304, "ETHER/TLS1.3"},       {2, 302, "ETHER/TLS(302)"}, {4, 304, "WIFI/TLS1.3"},
      {16, 303, "STATICIP/TLS1.2"}, {16, 999, "STATICIP/TLS(999)"}, {1, 304, "USBSCAN/2.0"},    {8, 304, "UNKNOWN(8)"},
  };
  for (const auto& c : kacase) {
    // All rows share version 0x200, which only the USB name shows.
    const OsUsbFind o = Record(c.u32Wire, 0x200);
    EXPECT_STREQ(cosusb::WireName(&o, c.u32Tls), c.sz);
  }
}

// Without a record the open device is named, through its lock-out socket.
TEST(GetWireName, OpenDeviceIsNamedThroughItsLockOutSocket) {
  ostest::TestMem mem;
  ostest::TestLog log;
  auto posusb = usbtest::MakeUsb();
  // Init comes first, because the info record used below is read from the object's state.
  ASSERT_EQ(posusb->Init(OS_USBWIRE_ETHER, nullptr, nullptr, nullptr), OS_STS_SUCCESS);
  OsUsbInfo* posusbinfo = ostest::Impl(*posusb)->GetPod()->m_posusbinfo;
  posusbinfo->osusbfind.eosusbwire = OS_USBWIRE_ETHER;
  EXPECT_STREQ(posusb->GetWireName(nullptr), "ETHER");
  ostest::LockPort lockport(ostest::LockPort::Mode::Echo);
  ASSERT_TRUE(lockport.Ok());
  COsSocket ossocket;
  ASSERT_EQ(ossocket.Connect("127.0.0.1", lockport.PortText().c_str(), "scanner", 0, 0, 5000, true, false, 1),
            OS_STS_SUCCESS);
  // The slot borrows a local socket. It is declared after posusb and so destroyed before it, which
  // is why the slot is set back to null below.
  posusbinfo->apossocket[OS_USBPIPE_LOCKOUT] = &ossocket;
  EXPECT_STREQ(posusb->GetWireName(nullptr), "ETHER");
  posusbinfo->apossocket[OS_USBPIPE_LOCKOUT] = nullptr;
  // The same call now follows the changed entry, so the name is worked out at each call and not
  // remembered from Init.
  posusbinfo->osusbfind.eosusbwire = OS_USBWIRE_USB;
  posusbinfo->osusbfind.eosusbversion = 0x300;
  EXPECT_STREQ(posusb->GetWireName(nullptr), "USBSCAN/3.0");
}

// A formatted name lives in a buffer of the calling thread: another thread's
// call does not change the text this thread holds.
TEST(GetWireName, AnswerBelongsToTheCallingThread) {
  ostest::TestMem mem;
  auto posusb = usbtest::MakeUsb();
  // Both records need a formatted name, one for an unknown wire and one for an unknown version, so
  // both threads write to their buffer.
  const OsUsbFind oMine = Record(8, 0), oOther = Record(1, 0x250);
  const char* szMine = posusb->GetWireName(&oMine);
  std::string strOther;
  // The name is copied into a string inside the thread, because that thread's buffer does not
  // outlive it.
  std::thread thread([&] { strOther = posusb->GetWireName(&oOther); });
  // strOther may be read only after the join.
  thread.join();
  EXPECT_EQ(strOther, "USBSCAN/UNKNOWN(592)");
  EXPECT_STREQ(szMine, "UNKNOWN(8)");
}

}  // namespace
