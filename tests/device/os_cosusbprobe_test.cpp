// The probe strategies against their sources: the legacy registration of a
// driver's device list, the walks every strategy shares, simulation, the
// new-list probe on list files the test writes, and the pnp-list probe and
// online check on a pnp.list that another process writes.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/device_test_util.h"
// The strategies and their shared entries are the probe's own machinery.
#include "internal/usb/cosusbprobe_common.h"
#include "internal/usb/cosusbprobe_legacy.h"
#include "internal/usb/cosusbprobe_newlist.h"
#include "internal/usb/cosusbprobe_pnplist.h"
#include "os_cosfileops.h"
#include "os_cosusbopen.h"
#include "os_cosusbpnplist.h"
#include "os_cosusbprobe.h"
#include "peer_process.h"
#include "test_files.h"
#include "test_log.h"

namespace {

// The extra text lands between the model and the usb element, so it can add device-level fields
// such as simdefault, but nothing inside usb. The arguments are joined in unescaped, so a value
// containing markup characters has to bring its own CDATA wrapper.
std::string UsbDevice(const char* a_szGroup, const char* a_szModel, const char* a_szVid, const char* a_szPid,
                      const std::string& a_strExtra = "") {
  return std::string("<device><group>") + a_szGroup + "</group><devicetype>adf</devicetype><model>" + a_szModel +
         "</model>" + a_strExtra + "<usb><vid>" + a_szVid + "</vid><pid>" + a_szPid + "</pid></usb></device>";
}

std::string List(const std::string& a_strDevices) { return "<devicelist>" + a_strDevices + "</devicelist>"; }

// The member pointers let one loop serve a First/Next pair of the legacy probe. The probe holds
// the walk's position, so First has to be called before Next, and a null entry ends the loop.
// Names are copied into strings, so the result does not depend on the entries afterwards.
std::vector<std::string> Models(OsUsbInfo* (COsUsbProbeLegacy::*a_pfnFirst)(),
                                OsUsbInfo* (COsUsbProbeLegacy::*a_pfnNext)(), COsUsbProbeLegacy* a_pos) {
  std::vector<std::string> vec;
  for (OsUsbInfo* p = (a_pos->*a_pfnFirst)(); p; p = (a_pos->*a_pfnNext)()) vec.push_back(p->osusbfind.szModelName);
  return vec;
}

class ProbeTest : public ::testing::Test {
 protected:
  // The configuration store keeps pointers to the texts it is given.
  const std::string m_strOn = "1";
  // Both texts live in the base fixture because derived members are destroyed first: a Cfg in a
  // derived fixture is gone before the strings it points to.
  const std::string m_strOff = "0";
  ostest::TestMem m_mem;
  ostest::TestLog m_log{0x1 | 0x4};
};

// ---------------------------------------------------------------------------
// Legacy registration.

TEST_F(ProbeTest, LegacyTemplateHasTheLengthAndFormTheDispatcherLoads) {
  // The size check counts each tab and newline, so a change of indentation alone fails it. The two
  // searches below pin the nesting as well: two tabs before group, three before vid.
  const std::string str = COsUsbProbeLegacy::Template();
  EXPECT_EQ(str.size(), 1352u);
  EXPECT_EQ(str.substr(0, str.find('\n')), "<devicelist enter='this.EnterDevicelist' exit='this.ExitDevicelist'>");
  EXPECT_NE(str.find("\n\t\t<group enter='this.EnterDevicelistDeviceGroup'></group>\n"), std::string::npos);
  EXPECT_NE(str.find("\n\t\t\t<vid enter='this.EnterDevicelistDeviceUsbVid'></vid>\n"), std::string::npos);
}

// Device A writes its numbers with 0x and B without, and both must be read as hexadecimal: "04b8"
// gives 0x04b8. B also carries a second vid, ffff, which must leave the first in place, and an mfg
// in CDATA, which must arrive as the bare text M&M.
TEST_F(ProbeTest, LegacyRegistrationReadsTheFieldsAsWritten) {
  COsUsbProbeLegacy probe(nullptr);
  const std::string strXml =
      List(UsbDevice("models", "A", "0x04b8", "0x0101",
                     "<simdefault>TRUE</simdefault><folder>fa</folder><minimumserialnumber>10</minimumserialnumber>") +
           "<device><group>flatbed</group><devicetype>flatbedaccessory</devicetype><model>B</model>"
           "<simdefault>true</simdefault><usb><vid>04b8</vid><vid>ffff</vid><pid>0102</pid><mfg><![CDATA[M&M]]></mfg>"
           "</usb></device>");
  ASSERT_EQ(probe.RegisterDevicesForProbe(strXml.c_str(), nullptr), OS_STS_SUCCESS);
  OsUsbInfo* p = probe.GetFirstRegistered();
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p->osusbfind.szGroup, "models");
  EXPECT_EQ(p->osusbfind.lVid, 0x04b8u);
  EXPECT_EQ(p->osusbfind.lPid, 0x0101u);
  // A says TRUE and B says true, and just the lower-case form sets the flag.
  EXPECT_EQ(p->osusbfind.bSimDefault, 0) << "the comparison is exact";
  EXPECT_STREQ(p->osusbfind.szFolder, "fa");
  EXPECT_STREQ(p->osusbfind.szMinimumSerialNumber, "10");
  EXPECT_EQ(p->osusbfind.eosusbwire, OS_USBWIRE_USB);
  // State 1 belongs to a registered entry; the simulated probe further down hands out its entry
  // with state 2.
  EXPECT_EQ(p->lState, 1);
  EXPECT_EQ(p->osusbfind.eosusbconnection, 2u);
  p = probe.GetNextRegistered();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->osusbfind.lVid, 0x04b8u) << "with and without 0x alike; a second vid does not replace the first";
  EXPECT_EQ(p->osusbfind.bSimDefault, 1);
  EXPECT_STREQ(p->osusbfind.szMfg, "M&M");
  EXPECT_EQ(probe.GetNextRegistered(), nullptr);
}

// A refused list is not rolled back. Devices read before the bad one stay registered although the
// call returns OS_STS_FAIL, and those after it are missing: with A, Models/B and C, the walk
// yields A alone.
TEST_F(ProbeTest, LegacyRegistrationRefusals) {
  // A null szLog means that no message is looked for in that case.
  struct Case {
    const char* szName;
    std::string strXml;
    EOSSTS eossts;
    std::vector<std::string> vecRegistered;
    const char* szLog;
  };
  const std::vector<Case> cases = {
      {"empty list", "<devicelist></devicelist>", OS_STS_SUCCESS, {}, nullptr},
      {"capital group ends the dispatch",
       List(UsbDevice("models", "A", "1", "2") + UsbDevice("Models", "B", "1", "3") +
            UsbDevice("models", "C", "1", "4")),
       OS_STS_FAIL,
       {"A"},
       "unrecognized group...<Models>"},
      {"unknown devicetype ends the dispatch",
       List(UsbDevice("models", "A", "1", "2") +
            "<device><group>models</group><devicetype>sheet</devicetype><usb><vid>1</vid></usb></device>"),
       OS_STS_FAIL,
       {"A"},
       "unrecognized devicetype...<sheet>"},
      // A device without <usb> used to end every walk and hide C.
      {"device without usb hides nothing",
       List(UsbDevice("models", "A", "1", "2") + "<device><group>models</group><model>N</model></device>" +
            UsbDevice("models", "C", "1", "4")),
       OS_STS_SUCCESS,
       {"A", "C"},
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    // A new probe for each case keeps the devices of one list out of the next walk. The log is
    // shared by the cases, which works because the two expected messages differ.
    COsUsbProbeLegacy probe(nullptr);
    EXPECT_EQ(probe.RegisterDevicesForProbe(c.strXml.c_str(), nullptr), c.eossts);
    EXPECT_EQ(Models(&COsUsbProbeLegacy::GetFirstRegistered, &COsUsbProbeLegacy::GetNextRegistered, &probe),
              c.vecRegistered);
    if (c.szLog) {
      EXPECT_TRUE(m_log.Has(c.szLog));
    }
  }
}

// The list holds five devices more than there are entries, M0 to M132. The surplus M128 to M132 is
// dropped without an error, so success does not tell a caller that the whole list was stored.
TEST_F(ProbeTest, LegacyRegistrationStoresAtMost128Devices) {
  std::string strDevices;
  // The product id is i + 1, so each device has an id of its own and none has 0.
  for (int i = 0; i < OS_USBPROBE_ENTRIES + 5; ++i)
    strDevices += UsbDevice("models", ("M" + std::to_string(i)).c_str(), "1", std::to_string(i + 1).c_str());
  COsUsbProbeLegacy probe(nullptr);
  ASSERT_EQ(probe.RegisterDevicesForProbe(List(strDevices).c_str(), nullptr), OS_STS_SUCCESS);
  const std::vector<std::string> vec =
      Models(&COsUsbProbeLegacy::GetFirstRegistered, &COsUsbProbeLegacy::GetNextRegistered, &probe);
  ASSERT_EQ(vec.size(), size_t(OS_USBPROBE_ENTRIES));
  EXPECT_EQ(vec.back(), "M127");
}

// ---------------------------------------------------------------------------
// The walks every strategy shares.

TEST_F(ProbeTest, WalksOverTheEntries) {
  struct Entry {
    const char* szGroup;
    const char* szModel;
  };
  struct Case {
    const char* szName;
    std::vector<Entry> vecProbed;
    std::vector<std::string> vecProbedAfterSort;
    std::vector<std::string> vecWalk;  // GetFirst/GetNext; "*" is the found entry
  };
  // In the third case F1, A, F2, B is sorted to A, B, F1, F2: the groups are separated but the
  // order inside each is kept. The found entry then stands in for A, so the second walk still has
  // four entries, not five.
  const std::vector<Case> cases = {
      {"no models entry: the entries themselves", {{"flatbed", "F1"}, {"flatbed", "F2"}}, {"F1", "F2"}, {"F1", "F2"}},
      {"first models entry replaced by the found one", {{"models", "A"}, {"models", "B"}}, {"A", "B"}, {"*", "B"}},
      {"flatbed probed first moves behind the scanners",
       {{"flatbed", "F1"}, {"models", "A"}, {"flatbed", "F2"}, {"models", "B"}},
       {"A", "B", "F1", "F2"},
       {"*", "B", "F1", "F2"}},
      {"nothing probed", {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    cosusbprobe::Entries entries;
    // The entries are allocated for each case and need the matching Free at the end of the loop
    // body.
    ASSERT_TRUE(cosusbprobe::Allocate(&entries));
    for (size_t i = 0; i < c.vecProbed.size(); ++i) {
      OsUsbFind& o = entries.aosusbinfoProbed[i].osusbfind;
      // An empty wire marks the end of a walk, so an entry filled without one would cut the walk
      // short even if its model name were set.
      o.eosusbwire = OS_USBWIRE_USB;
      SStrCpy(o.szGroup, sizeof(o.szGroup), c.vecProbed[i].szGroup);
      SStrCpy(o.szModelName, sizeof(o.szModelName), c.vecProbed[i].szModel);
    }
    entries.u32Probed = uint32_t(c.vecProbed.size());
    // The sort runs before the pick, so a models entry, if there is one, is at index 0 when
    // TakeFirstModels looks for it.
    cosusbprobe::ModelsFirst(entries.aosusbinfoProbed, entries.u32Probed);
    const bool blFound = cosusbprobe::TakeFirstModels(&entries);
    // Renaming the found entry makes it recognizable in the walk. The array must still show A in
    // the probed walk, which proves that the found entry has storage of its own.
    if (blFound) SStrCpy(entries.osusbinfoFound.osusbfind.szModelName, 32, "*");
    std::vector<std::string> vec;
    for (OsUsbInfo* p = cosusbprobe::GetFirstProbed(&entries); p; p = cosusbprobe::GetNextProbed(&entries))
      vec.push_back(p->osusbfind.szModelName);
    EXPECT_EQ(vec, c.vecProbedAfterSort);
    EXPECT_EQ(entries.u32Probed, uint32_t(c.vecProbed.size())) << "the probed walk stops at the first empty entry";
    vec.clear();
    for (OsUsbInfo* p = cosusbprobe::GetFirst(&entries); p; p = cosusbprobe::GetNext(&entries)) {
      if (strcmp(p->osusbfind.szModelName, "*") == 0) {
        // The address is compared, not just the name: the walk has to hand out osusbinfoFound
        // itself, so that a caller sees later changes to it.
        EXPECT_EQ(p, &entries.osusbinfoFound);
      }
      vec.push_back(p->osusbfind.szModelName);
    }
    EXPECT_EQ(vec, c.vecWalk);
    cosusbprobe::Free(&entries);
  }
}

// B is the one device marked simdefault. A requested model is looked up across groups, so the
// flatbed C can be chosen, while the unknown Z falls back to B.
TEST_F(ProbeTest, SimulationPicksTheRequestedModelOrTheDefault) {
  const std::string strXml =
      List(UsbDevice("models", "A", "1", "2") + UsbDevice("models", "B", "1", "3", "<simdefault>true</simdefault>") +
           UsbDevice("flatbed", "C", "1", "4"));
  struct Case {
    const char* szOptions;
    const char* szModel;
    const char* szLog;
  };
  // The last two cases differ in the mode alone. Without a model, "once" picks B, the marked
  // default, although A was registered first; "true" picks nothing.
  const std::vector<Case> cases = {
      {"<simulation>true</simulation><mdl>C</mdl>", "C", "simulation model requested and found is <C>"},
      {"<simulation>true</simulation><mdl><![CDATA[Z]]></mdl>", "B",
       "simulation model <Z> requested and NOT found; defaulting to model <B>"},
      {"<simulation>once</simulation>", "B", "simulation is 'once': first model found is <B>"},
      {"<simulation>true</simulation>", "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szOptions);
    COsUsbProbeLegacy probe(nullptr);
    ASSERT_EQ(probe.RegisterDevicesForProbe(strXml.c_str(), c.szOptions), OS_STS_SUCCESS);
    EXPECT_TRUE(probe.IsSimulation());
    // The probe reports success even when no model was picked, so the status alone does not say
    // that there is an entry to use.
    ASSERT_EQ(probe.Probe(), OS_STS_SUCCESS);
    OsUsbInfo* p = probe.GetFirstProbed();
    if (c.szModel[0] == '\0') {
      EXPECT_EQ(p, nullptr) << "an empty model copies no entry, and the walk ends at its empty wire";
      continue;
    }
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p->osusbfind.szModelName, c.szModel);
    // The device file name, serial number and version are fixed simulation values; the registered
    // list contains none of them.
    EXPECT_STREQ(p->osusbfind.szDevicefilename, "\\\\.\\Usbscan999");
    EXPECT_STREQ(p->osusbfind.szSerialNumber, "0000000000000000");
    EXPECT_EQ(p->osusbfind.eosusbversion, 0x200u);
    EXPECT_EQ(p->lState, 2);
    EXPECT_EQ(probe.GetNextProbed(), nullptr);
    EXPECT_TRUE(probe.Online());
    if (c.szLog) {
      EXPECT_TRUE(m_log.Has(c.szLog)) << c.szLog;
    }
  }
}

// Each registration decides anew about simulation. Options that do not mention it and null options
// must both switch it off, or a probe object used again would keep reporting a simulated scanner.
TEST_F(ProbeTest, SimulationEndsWithARegistrationThatAsksForNone) {
  const std::string strXml = List(UsbDevice("models", "A", "1", "2"));
  COsUsbProbeLegacy probe(nullptr);
  ASSERT_EQ(probe.RegisterDevicesForProbe(strXml.c_str(), "<simulation>true</simulation><mdl>A</mdl>"), OS_STS_SUCCESS);
  EXPECT_TRUE(probe.IsSimulation());
  ASSERT_EQ(probe.RegisterDevicesForProbe(strXml.c_str(), "<devicefilename>\\\\.\\Usbscan3</devicefilename>"),
            OS_STS_SUCCESS);
  EXPECT_FALSE(probe.IsSimulation());
  // Simulation is switched on again first; otherwise the null options below would be tested on a
  // probe that is already out of simulation.
  ASSERT_EQ(probe.RegisterDevicesForProbe(strXml.c_str(), "<simulation>once</simulation>"), OS_STS_SUCCESS);
  EXPECT_TRUE(probe.IsSimulation());
  ASSERT_EQ(probe.RegisterDevicesForProbe(strXml.c_str(), nullptr), OS_STS_SUCCESS);
  EXPECT_FALSE(probe.IsSimulation());
}

// ---------------------------------------------------------------------------
// The new-list probe on list files written here.

constexpr char kGate[] = "<vmscannerservice>true</vmscannerservice>";

// The wire argument names the element around the ids, so the same device can be written as usb,
// ether or staticip. The extra text goes inside that element, unlike in UsbDevice. Folder and
// directory derive from the model: A gives fA and /opt/A.
std::string ListDevice(const char* a_szGroup, const char* a_szModel, const char* a_szPid, const char* a_szSerial,
                       const char* a_szWire = "usb", const std::string& a_strWireExtra = "") {
  return std::string("<device><group>") + a_szGroup + "</group><devicetype>adf</devicetype><model>" + a_szModel +
         "</model><devicefriendlyname>" + a_szModel + "</devicefriendlyname><folder>f" + a_szModel +
         "</folder><directory>/opt/" + a_szModel + "</directory><" + a_szWire + "><vid>0x04b8</vid><pid>" + a_szPid +
         "</pid><serialnumber>" + a_szSerial + "</serialnumber>" + a_strWireExtra + "</" + a_szWire + "></device>";
}

// The gate element comes before the first device. The lists for the new-list and pnp-list probes
// are built here, those for the legacy probe with List.
std::string ServiceList(const std::string& a_strDevices) {
  return std::string("<devicelist>") + kGate + a_strDevices + "</devicelist>";
}

class NewListTest : public ProbeTest {
 protected:
  // The directory must be declared before the configuration, whose initializer asks for its path.
  // Destruction runs the other way, so the configuration goes first.
  ostest::TempDir m_dir;
  devtest::Cfg m_cfg{m_dir.Path()};
};

// The list file does not exist yet when the probe is constructed and the devices are registered;
// Probe reads it. With a file named usb.list, registration keeps A on usb and leaves out N, which
// is on ether.
TEST_F(NewListTest, UsbListKeepsUsbRegistrationsAndProbesTheListedScanner) {
  const std::string strPath = m_dir.File("usb.list");
  COsUsbProbeNewPnpList probe(strPath.c_str());
  const std::string strRegistered =
      ServiceList(ListDevice("models", "A", "0x0001", "") + ListDevice("models", "N", "0x0002", "", "ether"));
  ASSERT_EQ(probe.RegisterDevicesForProbe(strRegistered.c_str(), nullptr), OS_STS_SUCCESS);
  std::vector<std::string> vec;
  for (OsUsbInfo* p = probe.GetFirstRegistered(); p; p = probe.GetNextRegistered())
    vec.push_back(p->osusbfind.szModelName);
  EXPECT_EQ(vec, std::vector<std::string>{"A"});

  // Three near misses in one file: S0 has A's model and product id but group flatbed, S1 matches
  // fully, and X was not registered. Since GetNext returns null below, the group has to match as
  // well.
  ostest::WriteFile(strPath, ServiceList(ListDevice("flatbed", "A", "0x0001", "S0") +
                                         ListDevice("models", "A", "0x0001", "S1", "usb",
                                                    "<devicefilename>\\\\.\\Usbscan4</devicefilename>") +
                                         ListDevice("models", "X", "0x0009", "S9")));
  ASSERT_EQ(probe.Probe(), OS_STS_SUCCESS);
  OsUsbInfo* p = probe.GetFirst();
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p->osusbfind.szSerialNumber, "S1");
  EXPECT_STREQ(p->osusbfind.szDevicefilename, "\\\\.\\Usbscan4");
  EXPECT_EQ(probe.GetNext(), nullptr) << "the unregistered X is not probed";

  OsUsbFind osusbfind;
  EXPECT_TRUE(probe.Online(&osusbfind, nullptr));
  EXPECT_STREQ(osusbfind.szSerialNumber, "S1");
}

// The file is read again at each online check. Probe remembers S1, so a file that lists the same
// model and ids with S2 counts as offline.
TEST_F(NewListTest, ModelListOnlineFollowsTheRememberedSerialNumber) {
  const std::string strPath = m_dir.File("fa.pnp.list");
  COsUsbProbeNewPnpList probe(strPath.c_str());
  ASSERT_EQ(probe.RegisterDevicesForProbe(ServiceList(ListDevice("models", "A", "0x0001", "")).c_str(), nullptr),
            OS_STS_SUCCESS);
  ostest::WriteFile(strPath, ServiceList(ListDevice("models", "A", "0x0001", "S1")));
  ASSERT_EQ(probe.Probe(), OS_STS_SUCCESS);
  OsUsbFind osusbfind;
  EXPECT_TRUE(probe.Online(&osusbfind, nullptr));
  EXPECT_STREQ(osusbfind.szSerialNumber, "S1");

  // Another scanner of the model in its place is not the device.
  ostest::WriteFile(strPath, ServiceList(ListDevice("models", "A", "0x0001", "S2")));
  EXPECT_FALSE(probe.Online(&osusbfind, nullptr));
  EXPECT_EQ(probe.GetFirstProbed(), nullptr) << "the probed entries are emptied";

  // With this setting on, the serial number is no longer compared, and S2 is accepted. The check
  // recovers although the failed one before it had emptied the probed entries.
  m_cfg.Set(OS_CFGTAG_FORCEUSBSKIPSERIALNUMBERLOCK, m_strOn);
  EXPECT_TRUE(probe.Online(&osusbfind, nullptr));
  EXPECT_STREQ(osusbfind.szSerialNumber, "S2");
  m_cfg.Set(OS_CFGTAG_FORCEUSBSKIPSERIALNUMBERLOCK, m_strOff);
}

// The list file is not written in this test: a simulated probe succeeds without it. The serial
// number differs from the sixteen zeros that the legacy probe reports.
TEST_F(NewListTest, SimulationGivesTheSerialNumberOfTheModelFolder) {
  COsUsbProbeNewPnpList probe(m_dir.File("fa.pnp.list").c_str());
  ASSERT_EQ(probe.RegisterDevicesForProbe(ServiceList(ListDevice("models", "A", "0x0001", "")).c_str(),
                                          "<simulation>once</simulation>"),
            OS_STS_SUCCESS);
  ASSERT_EQ(probe.Probe(), OS_STS_SUCCESS);
  OsUsbInfo* p = probe.GetFirst();
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p->osusbfind.szModelName, "A");
  EXPECT_STREQ(p->osusbfind.szSerialNumber, "12345678");
  EXPECT_STREQ(p->osusbfind.szDevicefilename, "\\\\.\\Usbscan999");
  // Both output arguments may be null here; the caller then gets just the answer.
  EXPECT_TRUE(probe.Online(nullptr, nullptr));
}

// Three tries on an absent file give three messages and then false, so a service that does not
// start cannot hang the caller.
TEST_F(NewListTest, TheWaitForTheServicesListIsBounded) {
  const std::string strPath = m_dir.File("usb.list");
  EXPECT_FALSE(cosusbprobe::WaitForFile(strPath.c_str(), 3, 10));
  EXPECT_EQ(m_log.Count("waiting for the usb.list file to show up"), 3);
  // The text "x" is no device list; the wait asks for the file's presence and leaves its content
  // to the reader.
  ostest::WriteFile(strPath, "x");
  EXPECT_TRUE(cosusbprobe::WaitForFile(strPath.c_str(), 3, 10));
}

// ---------------------------------------------------------------------------
// Selection with the service in use.

TEST_F(NewListTest, WithTheServiceInUseTheProbeReadsThePnpListOrTheModelsList) {
  // The variable is set before either probe is constructed, because the constructor is where the
  // strategy is chosen.
  ostest::ScopedEnv env("QXR_FORCEPROBE", "1");
  std::filesystem::create_directories(m_cfg.m_strShared);
  {
    // The third argument selects the strategy: false gives the pnp-list probe, true the new-list
    // probe on a model's own list. This probe has a scope of its own, so it is destroyed before
    // the second one is built.
    COsUsbProbe probe(nullptr, nullptr, false);
    EXPECT_EQ(probe.Legacy(), nullptr);
    ASSERT_NE(probe.PnpList(), nullptr);
    EXPECT_EQ(probe.NewPnpList(), nullptr);
    EXPECT_TRUE(probe.MonitorStart());
    // A second start must succeed too and log no failure, so callers need not track whether the
    // monitor is running.
    EXPECT_TRUE(probe.MonitorStart());
    EXPECT_EQ(m_log.Count("MonitorStart failed"), 0);
  }
  COsUsbProbe probe(nullptr, nullptr, true);
  ASSERT_NE(probe.NewPnpList(), nullptr);
  EXPECT_NE(std::string(probe.NewPnpList()->Path()).find(".pnp.list"), std::string::npos) << probe.NewPnpList()->Path();
}

// ---------------------------------------------------------------------------
// The pnp-list probe and online check on a pnp.list another process writes.

// Owns entries of pnp.list: "add <entry>" publishes one (a reader of its
// own per entry), "drop <k>" withdraws the k-th; each answers "ok".
OS_TEST_PEER(pnp_owner) {
  ostest::TestMem mem;
  // The test passes its own temporary directory as the argument, so both processes work on the
  // same pnp.list.
  devtest::Cfg cfg(argv[1]);
  // A position in this vector is the number that "drop" takes. Dropped slots are set to null
  // rather than erased, so later numbers keep their meaning: after "drop 0", "drop 1" still names
  // the second entry.
  std::vector<COsUsbPnpList*> vec;
  // One command has to fit in this buffer with its newline; fgets would hand over a longer line in
  // pieces, each taken as a command.
  char sz[8192];
  while (fgets(sz, sizeof(sz), stdin) != nullptr) {
    std::string str(sz);
    while (!str.empty() && (str.back() == '\n' || str.back() == '\r')) str.pop_back();
    bool blOk = false;
    if (str.rfind("add ", 0) == 0) {
      COsUsbPnpList* pos = COsUsbPnpList::Create(nullptr, nullptr, nullptr);
      blOk = pos != nullptr && pos->Add(str.c_str() + 4, nullptr, false) == OS_STS_SUCCESS;
      // The slot is taken even when the add failed, so numbers count the add commands. A failed
      // Create leaves a null here, which is why drop and the final loop test for it.
      vec.push_back(pos);
    } else if (str.rfind("drop ", 0) == 0) {
      const size_t k = size_t(atoi(str.c_str() + 5));
      if (k < vec.size() && vec[k]) {
        COsUsbPnpList::Delete(vec[k]);
        vec[k] = nullptr;
        blOk = true;
      }
    }
    printf("%s\n", blOk ? "ok" : "failed");
    // Without the flush the answer could sit in the buffer of a piped stdout while the test waits
    // for it in ReadLine.
    fflush(stdout);
  }
  // The loop ends when the test closes the input; entries that were not dropped are deleted here.
  for (COsUsbPnpList* pos : vec)
    if (pos) COsUsbPnpList::Delete(pos);
  return 0;
}

class PnpListTest : public ProbeTest {
 protected:
  // The shared directory is created before the owner starts. If the start fails, the fatal
  // assertion keeps the test body from running, but TearDown is still called.
  void SetUp() override {
    std::filesystem::create_directories(m_cfg.m_strShared);
    ASSERT_TRUE(m_owner.Start("pnp_owner", {m_dir.Path()}));
  }
  // Ending the owner here stops the other process before the members are destroyed, the directory
  // among them.
  void TearDown() override { m_owner.End(); }
  // Waiting for the "ok" orders the two processes: the change is complete before the test goes on
  // to probe. A fatal assertion here leaves just this helper, so the test itself continues after a
  // failure.
  void Tell(const std::string& a_str) {
    ASSERT_TRUE(m_owner.WriteLine(a_str));
    ASSERT_EQ(m_owner.ReadLine(), "ok") << a_str;
  }

  ostest::TempDir m_dir;
  devtest::Cfg m_cfg{m_dir.Path()};
  ostest::PeerProcess m_owner;
};

// The driver's scanner A on USB, Ethernet and a static address.
const std::string kRegistered =
    ServiceList(ListDevice("models", "A", "0x0001", "") + ListDevice("models", "A", "0x0001", "", "ether") +
                ListDevice("models", "A", "0x0001", "", "staticip"));

// Vendor, product, group and model match the registered scanner A, so entries differ in serial
// number and device file alone.
std::string UsbEntry(const char* a_szSerial, const char* a_szFile) {
  return ListDevice("models", "A", "0x0001", a_szSerial, "usb",
                    std::string("<devicefilename>") + a_szFile + "</devicefilename>");
}

TEST_F(PnpListTest, ProbeTakesWhatTheFileReportsAndNeverARemovedDevice) {
  Tell("add " + UsbEntry("S1", "\\\\.\\Usbscan1"));
  Tell("add " + UsbEntry("S2", "\\\\.\\Usbscan2"));
  COsUsbProbePnpList probe(nullptr, nullptr);
  ASSERT_EQ(probe.RegisterDevicesForProbe(kRegistered.c_str(), nullptr), OS_STS_SUCCESS);
  ASSERT_EQ(probe.Probe(), OS_STS_SUCCESS);
  std::vector<std::string> vec;
  for (OsUsbInfo* p = probe.GetFirstProbed(); p; p = probe.GetNextProbed()) vec.push_back(p->osusbfind.szSerialNumber);
  EXPECT_EQ(vec, (std::vector<std::string>{"S1", "S2"}));
  OsUsbInfo* p = probe.GetFirst();
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p->osusbfind.szSerialNumber, "S1");
  EXPECT_STREQ(p->osusbfind.szFolder, "fA") << "merged with the registered entry";

  EXPECT_EQ(probe.Probe(), OS_STS_ENDOFLIST) << "nothing changed";

  // The report of a withdrawn scanner lists it as removed: it is not found.
  Tell("drop 0");
  // S2 is still published, yet the walk below finds nothing: the report concerns the withdrawn S1,
  // and an unchanged device is not repeated in it. Results of the earlier probe are not carried
  // over.
  EXPECT_EQ(probe.Probe(), OS_STS_ENDOFLIST);
  EXPECT_EQ(probe.GetFirst(), nullptr);
}

// The numbers in the remarks are the owner's slots, counted over the add commands from 0, and the
// later drops rely on them. The replacement is published before the old entry is withdrawn, so
// each check finds the scanner somewhere.
TEST_F(PnpListTest, OnlineFollowsTheDeviceAcrossWiresAndSeesEveryRemoval) {
  // This setting lets the online check accept the same scanner on another wire; the steps from USB
  // to Ethernet and onwards rest on it.
  m_cfg.Set(OS_CFGTAG_FORCEONLINEIGNOREWIRE, m_strOn);
  Tell("add " + UsbEntry("S1", "\\\\.\\Usbscan1"));  // 0
  Tell("add " + UsbEntry("S2", "\\\\.\\Usbscan2"));  // 1: same model, other scanner
  COsUsbProbePnpList probe(nullptr, nullptr);
  ASSERT_EQ(probe.RegisterDevicesForProbe(kRegistered.c_str(), nullptr), OS_STS_SUCCESS);
  ASSERT_EQ(probe.Probe(), OS_STS_SUCCESS);
  OsUsbFind o;
  EXPECT_TRUE(probe.Online(&o, nullptr)) << "no change: the current device";
  EXPECT_STREQ(o.szDevicefilename, "\\\\.\\Usbscan1");

  // Unplugged from USB and reached over Ethernet; the other scanner of the
  // model stays where it was and is never taken for this one.
  Tell("add " + ListDevice("models", "A", "0x0001", "S1", "ether",
                           "<ipv4>127.0.0.7</ipv4><mdnsname>a-s1.local</mdnsname>"));  // 2
  Tell("drop 0");
  EXPECT_TRUE(probe.Online(&o, nullptr));
  EXPECT_STREQ(o.szMdnsName, "a-s1.local");
  // The old name in the message is empty, hence the two spaces: the USB entry had no mDNS name.
  EXPECT_TRUE(m_log.Has("changing device:  --> a-s1.local"));
  // Just the device now in use remains among the probed entries, although S2 is still published at
  // this point.
  EXPECT_EQ(probe.ProbedCount(), 1u);

  // The probe reads the same reader: the removal it did not see reaches it
  // all the same.
  Tell("drop 1");
  EXPECT_EQ(probe.Probe(), OS_STS_SUCCESS) << "the Ethernet entry added since";
  EXPECT_STREQ(probe.GetFirst()->osusbfind.szMdnsName, "a-s1.local");

  // Ethernet gone, a static address in its place.
  Tell("add " + ListDevice("models", "A", "0x0001", "", "staticip", "<ipdns>127.0.0.8</ipdns><ipv4>127.0.0.8</ipv4>"));
  Tell("drop 2");
  // The static entry has an empty serial number, so it cannot be matched against S1; it is
  // accepted all the same once the Ethernet entry is gone.
  EXPECT_TRUE(probe.Online(&o, nullptr));
  EXPECT_STREQ(o.szIpdns, "127.0.0.8");

  // Back on USB: USB outranks the static address.
  Tell("add " + UsbEntry("S1", "\\\\.\\Usbscan5"));  // 4
  // Slot 3, the static address, is still published here, so the choice of USB comes from its rank
  // and not from a lack of alternatives.
  EXPECT_TRUE(probe.Online(&o, nullptr));
  EXPECT_STREQ(o.szDevicefilename, "\\\\.\\Usbscan5");

  // Gone everywhere: reported once to the online check, which then stays
  // offline.
  Tell("drop 3");
  Tell("drop 4");
  EXPECT_FALSE(probe.Online(&o, nullptr));
  EXPECT_EQ(probe.ProbedCount(), 0u);
  // Nothing has changed since the last check. Earlier, no change meant that the current device was
  // still online; with the entries emptied there is no current device, so the answer must stay
  // false.
  EXPECT_FALSE(probe.Online(&o, nullptr));
  m_cfg.Set(OS_CFGTAG_FORCEONLINEIGNOREWIRE, m_strOff);
}

}  // namespace
