// The readers of the Linux tools' texts: lsusb -v, udevadm monitor, and the
// choice of a tool's path. The recorded texts in data/ come from the real
// lsusb and udevadm against the umockdev fake scanner; the others follow the
// tools' documented formats.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "os_coslinuxtools.h"
#include "os_cosstring.h"
#include "support/device_test_util.h"
// The path chooser is a platform function: its table runs on a real folder.
#include "osp_toolpath.h"
#include "test_files.h"
#include "test_log.h"

namespace {

using devtest::Device;

// Two recordings are each read by two tests, once with no device list and once with one that
// filters, so a newly recorded text needs its expected values brought up to date in both places.
std::string Data(const char* a_szName) { return ostest::ReadFile(std::string(TOOLS_DATA_DIR) + "/" + a_szName); }

// The part of a completed OsUsbOpen that differs between the listed devices, in a form the tables
// can write down. The version is the parser's own code, such as 0x200, and the endpoints keep the
// order of their pipe slots.
struct UsbRecord {
  uint32_t u32Vid;
  uint32_t u32Pid;
  std::string strSerial;
  uint32_t u32Version;
  std::vector<uint8_t> vecEndpoints;
};

// Feeds the text line by line, as the runner would. ParseLine gathers a device in osusbopen over
// many calls and returns true on the call that completes it; only then is the structure copied
// out.
std::vector<UsbRecord> ListRecords(COsLinuxLsUsb* a_plsusb, const std::string& a_strText) {
  std::vector<UsbRecord> vec;
  OsUsbOpen osusbopen;
  std::memset(&osusbopen, 0, sizeof(osusbopen));
  // The listing's last device ends with the output, as the runner ends it.
  std::vector<std::string> vecLines = ostest::SplitLines(a_strText);
  // An empty line closes a device block, so without this one the last device would stay unfinished
  // and be missing from the result.
  vecLines.push_back("");
  for (const std::string& strLine : vecLines) {
    if (!a_plsusb->ParseLine(&osusbopen, (strLine + "\n").c_str())) continue;
    UsbRecord r{osusbopen.osusbfind.lVid,
                osusbopen.osusbfind.lPid,
                osusbopen.osusbfind.szSerialNumber,
                osusbopen.osusbfind.eosusbversion,
                {}};
    // These values are the same for each listed device, so they are checked here and not in the
    // tables. The checks are EXPECT because an ASSERT cannot be used in a function that returns a
    // value.
    EXPECT_EQ(osusbopen.osusbfind.eosusbwire, OS_USBWIRE_USB);
    EXPECT_EQ(osusbopen.osusbfind.lPnp, 1);
    EXPECT_STREQ(osusbopen.osusbfind.szUsbSerialNumber, osusbopen.osusbfind.szSerialNumber);
    // The pipes are an array in the structure and an unfilled slot is zero from the memset, so
    // endpoint 0 means "no entry" here.
    for (const OsUsbOpenPipe& pipe : osusbopen.aosusbopenpipe)
      if (pipe.ucEndpoint != 0) r.vecEndpoints.push_back(pipe.ucEndpoint);
    vec.push_back(r);
    // The next device must start from zeros, otherwise endpoints, serial number or version of the
    // one just finished could show up in its record.
    std::memset(&osusbopen, 0, sizeof(osusbopen));
  }
  return vec;
}

void ExpectRecords(const std::vector<UsbRecord>& a_vecGot, const std::vector<UsbRecord>& a_vecWant) {
  // A different count leaves this helper at once, which keeps the loop below from indexing past
  // the shorter vector. It does not end the calling test, so the table's later cases still run.
  ASSERT_EQ(a_vecGot.size(), a_vecWant.size());
  for (size_t i = 0; i < a_vecWant.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(a_vecGot[i].u32Vid, a_vecWant[i].u32Vid);
    EXPECT_EQ(a_vecGot[i].u32Pid, a_vecWant[i].u32Pid);
    EXPECT_EQ(a_vecGot[i].strSerial, a_vecWant[i].strSerial);
    EXPECT_EQ(a_vecGot[i].u32Version, a_vecWant[i].u32Version);
    EXPECT_EQ(a_vecGot[i].vecEndpoints, a_vecWant[i].vecEndpoints);
  }
}

// A device block in lsusb -v's layout, with the interfaces given as
// (endpoint address, wMaxPacketSize) lists.
std::string LsUsbBlock(const char* a_szIdLine, const char* a_szSerial,
                       const std::vector<std::vector<std::pair<int, int>>>& a_vecInterfaces) {
  // The block opens with an empty line, which also closes a block placed before it. bcdUSB is 2.00
  // in each block, yet the cases expect 0x200 and 0x300: the version has to come from the packet
  // sizes, not from this field.
  std::string str = std::string("\n") + a_szIdLine + "\nDevice Descriptor:\n  bcdUSB               2.00\n";
  str += std::string("  iSerial                 3 ") + a_szSerial + "\n  Configuration Descriptor:\n";
  for (const auto& vecEndpoints : a_vecInterfaces) {
    str += "    Interface Descriptor:\n      bInterfaceClass       255 Vendor Specific Class\n";
    for (const auto& ep : vecEndpoints) {
      char sz[256];
      // The low 11 bits of wMaxPacketSize are the size and the bits above them count extra
      // transactions: 0x1400 & 0x7ff is 0x400, so the line says 1024 bytes.
      std::snprintf(sz, sizeof(sz),
                    "      Endpoint Descriptor:\n        bEndpointAddress     0x%02x  EP 1 IN\n"
                    "        wMaxPacketSize     0x%04x  1x %d bytes\n",
                    ep.first, ep.second, ep.second & 0x7ff);
      str += sz;
    }
  }
  return str + "Device Status:     0x0000\n  (Bus Powered)\n";
}

TEST(LinuxLsUsbParse, TableOfListings) {
  ostest::TestMem mem;
  ostest::TestLog log;
  struct Case {
    const char* szWhat;
    std::string strText;
    std::vector<UsbRecord> vecWant;
  };
  // In the case with three interfaces only 0x82 is left, so the first interface's 0x81 does not
  // stay in the record. The third interface counts for nothing at all: its 0x400 packets would
  // otherwise lift the version from 0x200 to 0x300. In the B2 case the sizes run 64, 512, 64 and
  // the version stays at 0x200 after the last one.
  const std::vector<Case> acase = {
      {"recorded from the fake scanners and the root hub",
       Data("lsusb_v.txt"),
       {{0x3a5e, 0x0202, "", 0x101, {0x81, 0x02}},
        {0x3a5e, 0x0101, "SN0001", 0x200, {0x81, 0x02, 0x83}},
        {0x1d6b, 0x0002, "", 0x101, {0x81}}}},
      {"a third interface's endpoints are not recorded",
       LsUsbBlock("Bus 002 Device 004: ID 3a5e:0303 Maker", "A1", {{{0x81, 0x200}}, {{0x82, 0x200}}, {{0x83, 0x400}}}),
       {{0x3a5e, 0x0303, "A1", 0x200, {0x82}}}},
      {"the version only rises: 64 then 512",
       LsUsbBlock("Bus 002 Device 004: ID 3a5e:0404 Maker", "B2", {{{0x81, 0x40}, {0x02, 0x200}, {0x83, 0x40}}}),
       {{0x3a5e, 0x0404, "B2", 0x200, {0x81, 0x02, 0x83}}}},
      {"1024 bytes and high-bandwidth bits tell USB 3",
       LsUsbBlock("Bus 003 Device 002: ID 3a5e:0505 Maker", "C3", {{{0x81, 0x1400}}}),
       {{0x3a5e, 0x0505, "C3", 0x300, {0x81}}}},
      {"a zero id or a Bus line without an id adds nothing",
       LsUsbBlock("Bus 001 Device 009: ID 0000:0505 Maker", "D4", {{{0x81, 0x40}}}) +
           LsUsbBlock("Bus 001 Device 010: no id here", "E5", {{{0x81, 0x40}}}),
       {}},
  };
  for (const Case& c : acase) {
    SCOPED_TRACE(c.szWhat);
    // A null owner list means no filter, so each device with a valid id is reported. A parser per
    // case keeps state from one text out of the next.
    COsLinuxLsUsb lsusb(nullptr);
    ExpectRecords(ListRecords(&lsusb, c.strText), c.vecWant);
  }
}

// The recording holds three devices and the owner list knows one of them, so the other two must be
// dropped. Folder and model name can only come from the owner's entry, while the serial number,
// empty in that entry, has to come from the listing.
TEST(LinuxLsUsbParse, OwnerListFiltersAndEnriches) {
  ostest::TestMem mem;
  ostest::TestLog log;
  COsDeviceList owner;
  OsUsbFind o = Device(OS_USBWIRE_USB, 0x3a5e, 0x0101, "");
  SStrCpy(o.szFolder, sizeof(o.szFolder), "qxr_fake");
  SStrCpy(o.szModelName, sizeof(o.szModelName), "Fake 100");
  ASSERT_TRUE(owner.LinkCreate(&o));
  COsLinuxLsUsb lsusb(&owner);
  OsUsbOpen osusbopen;
  std::memset(&osusbopen, 0, sizeof(osusbopen));
  std::vector<OsUsbFind> vec;
  // No closing empty line is added here: the wanted scanner is not the last device of the
  // recording, so the text after it completes it.
  for (const std::string& strLine : ostest::SplitLines(Data("lsusb_v.txt"))) {
    if (!lsusb.ParseLine(&osusbopen, (strLine + "\n").c_str())) continue;
    vec.push_back(osusbopen.osusbfind);
    std::memset(&osusbopen, 0, sizeof(osusbopen));
  }
  ASSERT_EQ(vec.size(), 1u);
  EXPECT_EQ(vec[0].lPid, 0x0101u);
  EXPECT_STREQ(vec[0].szFolder, "qxr_fake");
  EXPECT_STREQ(vec[0].szModelName, "Fake 100");
  EXPECT_STREQ(vec[0].szSerialNumber, "SN0001");
  // The owner list is free again after every look-up.
  EXPECT_NE(owner.GetFirst("test", __FILE__, __LINE__, true), nullptr);
  owner.Unlock();
}

// The configuration is left without OS_CFGTAG_FORCEUSELSUSB, the setting that lets the listing
// run.
TEST(LinuxLsUsbParse, ListingRunsOnlyWhenForced) {
  ostest::TestMem mem;
  ostest::TestLog log;
  ostest::TempDir dir;
  devtest::Cfg cfg(dir.Path());
  COsLinuxLsUsb lsusb(nullptr);
  EXPECT_EQ(lsusb.GetFirstAndLock(), nullptr);
  // Called although nothing was returned, so the pair GetFirstAndLock and ClearAndUnlock has to
  // work for an empty result too.
  lsusb.ClearAndUnlock();
  // A null result alone could also come from a run that found nothing; the absence of "Spawn" in
  // the log shows that no tool was started.
  EXPECT_EQ(log.Has("Spawn"), false);
}

// The fields of OsUsbFind that a USB event sets. lPnp is 1 for a plugged device and 2 for an
// unplugged one.
struct Event {
  int32_t lPnp;
  uint32_t u32Wire;
  uint32_t u32Vid;
  uint32_t u32Pid;
  std::string strSerial;
  uint32_t u32Revision;
};

// Unlike ListRecords this never clears the structure between events, so a value the parser carried
// over from an earlier event would show in a later one or complete a block that should not
// complete.
std::vector<Event> UsbEvents(COsLinuxUdevadm* a_pudevadm, const std::string& a_strText) {
  std::vector<Event> vec;
  OsUsbFind o;
  std::memset(&o, 0, sizeof(o));
  // The newline is put back because the parser is given whole lines, as they are read from the
  // tool.
  for (const std::string& strLine : ostest::SplitLines(a_strText)) {
    if (!a_pudevadm->ParseLineUsb(&o, (strLine + "\n").c_str())) continue;
    vec.push_back({o.lPnp, o.eosusbwire, o.lVid, o.lPid, o.szSerialNumber, o.lRevision});
    EXPECT_STREQ(o.szUsbSerialNumber, o.szSerialNumber);
  }
  return vec;
}

// An event block of udevadm monitor --udev --property.
std::string UdevBlock(const char* a_szAction, const char* a_szPath, const char* a_szSubsystem,
                      const std::vector<std::string>& a_vecProperties) {
  // Action, path and subsystem stand both in the header line and as properties, as in the tool's
  // output. The empty line at the end separates the block from the next one.
  std::string str =
      std::string("UDEV  [1234.567890] ") + a_szAction + "      " + a_szPath + " (" + a_szSubsystem + ")\n";
  str += std::string("ACTION=") + a_szAction + "\nDEVPATH=" + a_szPath + "\nSUBSYSTEM=" + a_szSubsystem + "\n";
  for (const std::string& s : a_vecProperties) str += s + "\n";
  return str + "\n";
}

TEST(LinuxUdevadmParse, UsbEventsTable) {
  ostest::TestMem mem;
  ostest::TestLog log;
  // The revision and serial number follow the model id, so an event completed as soon as both ids
  // are known would miss them. "0213" is read as hexadecimal 0x213, the carriage return after X77
  // must be cut off, and the longer ID_SERIAL must not replace the short serial number.
  const std::vector<std::string> vecFull = {"DEVTYPE=usb_device",
                                            "ID_VENDOR_ID=3a5e",
                                            "ID_MODEL_ID=0707",
                                            "ID_REVISION=0213",
                                            "ID_SERIAL_SHORT=X77\r",
                                            "ID_VENDOR=FakeMaker",
                                            "ID_SERIAL=FakeMaker_Fake_X77"};
  // Carries the same two ids as the device itself, so only DEVTYPE tells the two apart. Its add
  // and its remove must both report nothing, which leaves one event out of three blocks.
  const std::vector<std::string> vecInterface = {"DEVTYPE=usb_interface", "ID_VENDOR_ID=3a5e", "ID_MODEL_ID=0707",
                                                 "INTERFACE=255/0/0"};
  struct Case {
    const char* szWhat;
    std::string strText;
    std::vector<Event> vecWant;
  };
  const std::vector<Case> acase = {
      {"recorded: two plugs and an unplug",
       Data("udevadm_usb.txt"),
       {{1, 1, 0x3a5e, 0x0101, "", 0}, {1, 1, 0x3a5e, 0x0202, "", 0}, {2, 1, 0x3a5e, 0x0101, "", 0}}},
      {"serial and revision of a real system's event",
       UdevBlock("add", "/devices/pci0000:00/0000:00:14.0/usb1/1-4", "usb", vecFull),
       {{1, 1, 0x3a5e, 0x0707, "X77", 0x213}}},
      {"the interface's event does not add the device again",
       UdevBlock("add", "/devices/pci0000:00/0000:00:14.0/usb1/1-4", "usb", vecFull) +
           UdevBlock("add", "/devices/pci0000:00/0000:00:14.0/usb1/1-4/1-4:1.0", "usb", vecInterface) +
           UdevBlock("remove", "/devices/pci0000:00/0000:00:14.0/usb1/1-4/1-4:1.0", "usb", vecInterface),
       {{1, 1, 0x3a5e, 0x0707, "X77", 0x213}}},
      {"without a model id the block never completes",
       UdevBlock("add", "/devices/usb1/1-5", "usb", {"DEVTYPE=usb_device", "ID_VENDOR_ID=3a5e"}),
       {}},
      {"a network adapter's ids are not a USB device",
       UdevBlock("add", "/devices/usb1/1-6/1-6:1.0/net/enx001122334455", "net",
                 {"ID_VENDOR_ID=3a5e", "ID_MODEL_ID=0808", "INTERFACE=enx001122334455"}),
       {}},
  };
  for (const Case& c : acase) {
    SCOPED_TRACE(c.szWhat);
    COsLinuxUdevadm udevadm(nullptr);
    const std::vector<Event> vec = UsbEvents(&udevadm, c.strText);
    // This ASSERT stands in the test itself, so a wrong count ends the whole table; it guards the
    // indexing below.
    ASSERT_EQ(vec.size(), c.vecWant.size());
    for (size_t i = 0; i < vec.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(vec[i].lPnp, c.vecWant[i].lPnp);
      EXPECT_EQ(vec[i].u32Wire, c.vecWant[i].u32Wire);
      EXPECT_EQ(vec[i].u32Vid, c.vecWant[i].u32Vid);
      EXPECT_EQ(vec[i].u32Pid, c.vecWant[i].u32Pid);
      EXPECT_EQ(vec[i].strSerial, c.vecWant[i].strSerial);
      EXPECT_EQ(vec[i].u32Revision, c.vecWant[i].u32Revision);
    }
  }
}

// The recording plugs 0101 and 0202 and then unplugs 0101. Only 0202 is known, so one event is
// left, and the filter applies to the unplug as well as to the plug.
TEST(LinuxUdevadmParse, KnownDevicesFilterAndEnrich) {
  ostest::TestMem mem;
  ostest::TestLog log;
  COsDeviceList known;
  OsUsbFind o = Device(OS_USBWIRE_USB, 0x3a5e, 0x0202, "");
  SStrCpy(o.szFolder, sizeof(o.szFolder), "qxr_two");
  ASSERT_TRUE(known.LinkCreate(&o));
  COsLinuxUdevadm udevadm(&known);
  OsUsbFind e;
  std::memset(&e, 0, sizeof(e));
  std::vector<std::string> vecFolders;
  for (const std::string& strLine : ostest::SplitLines(Data("udevadm_usb.txt")))
    if (udevadm.ParseLineUsb(&e, (strLine + "\n").c_str())) vecFolders.push_back(e.szFolder);
  // Comparing the whole vector checks the number of events and the folder taken from the known
  // entry in one step.
  EXPECT_EQ(vecFolders, std::vector<std::string>{"qxr_two"});
}

// The interfaces' kinds as a system would tell them.
uint32_t FakeIfType(const char* a_szName) {
  const std::string str = a_szName;
  if (str == "enp0s31f6" || str == "eth0" || str == "eno1") return 6;
  if (str == "wlan0" || str == "wlp2s0") return 71;
  if (str == "lo") return 24;
  if (str == "tun0") return 1;
  return 0;  // gone
}

TEST(LinuxUdevadmParse, NetEventsByTypeNotName) {
  ostest::TestMem mem;
  ostest::TestLog log;
  // The expected fields hold for blocks that never complete too: they are what the parser had
  // gathered by the end of the text. A wire of 0 means that no kind was set.
  struct Case {
    const char* szWhat;
    std::string strText;
    bool bComplete;
    int32_t lPnp;
    uint32_t u32Wire;
    const char* szName;
    const char* szDescription;
    const char* szGuid;
    int32_t lIndex;
  };
  // eth9 gets type 0 from the reader and stays incomplete despite its name, while enp5s0 also has
  // type 0 but completes, because a removal needs no type. In the loopback and tunnel case both
  // blocks go through one structure, so name and index are those of tun0, the later one.
  const std::vector<Case> acase = {
      {"an Ethernet adapter with a Debian name",
       UdevBlock("add", "/devices/pci0000:00/0000:00:1f.6/net/enp0s31f6", "net",
                 {"INTERFACE=enp0s31f6", "IFINDEX=2", "ID_NET_NAME_MAC=enx3c5282aabbcc",
                  "ID_OUI_FROM_DATABASE=Some Maker", "ID_MODEL_FROM_DATABASE=Ethernet Connection I219-LM"}),
       true, 1, OS_USBWIRE_ETHER, "enp0s31f6", "Ethernet Connection I219-LM", "enx3c5282aabbcc", 2},
      {"the maker only while there is no model",
       UdevBlock("add", "/devices/pci0000:00/0000:00:19.0/net/eno1", "net",
                 {"INTERFACE=eno1", "IFINDEX=3", "ID_OUI_FROM_DATABASE=Some Maker"}),
       true, 1, OS_USBWIRE_ETHER, "eno1", "Some Maker", "", 3},
      {"Wi-Fi by its device type",
       UdevBlock("add", "/devices/pci0000:00/0000:02:00.0/net/wlp2s0", "net",
                 {"INTERFACE=wlp2s0", "IFINDEX=4", "DEVTYPE=wlan"}),
       true, 1, OS_USBWIRE_WIFI, "wlp2s0", "", "", 4},
      {"Wi-Fi by the system's type",
       UdevBlock("add", "/devices/virtual/net/wlan0", "net", {"INTERFACE=wlan0", "IFINDEX=5"}), true, 1,
       OS_USBWIRE_WIFI, "wlan0", "", "", 5},
      {"a name like eth that the system does not hold is not Ethernet",
       UdevBlock("add", "/devices/virtual/net/eth9", "net", {"INTERFACE=eth9", "IFINDEX=6"}), false, 1, 0, "eth9", "",
       "", 6},
      {"loopback and tunnels never complete",
       UdevBlock("add", "/devices/virtual/net/lo", "net", {"INTERFACE=lo", "IFINDEX=1"}) +
           UdevBlock("add", "/devices/virtual/net/tun0", "net", {"INTERFACE=tun0", "IFINDEX=7"}),
       false, 1, 0, "tun0", "", "", 7},
      {"a removed interface completes by its name",
       UdevBlock("remove", "/devices/virtual/net/enp5s0", "net", {"INTERFACE=enp5s0", "IFINDEX=8"}), true, 2, 0,
       "enp5s0", "", "", 8},
  };
  for (const Case& c : acase) {
    SCOPED_TRACE(c.szWhat);
    COsLinuxUdevadm udevadm(nullptr);
    // Has to be set before the first line is parsed, or the parser would ask the real system about
    // names it does not have.
    udevadm.SetIfTypeReader(FakeIfType);
    OsUsbFind o;
    std::memset(&o, 0, sizeof(o));
    // Completions are counted, not just noted, so a block that reports itself twice fails the
    // case.
    int iComplete = 0;
    for (const std::string& strLine : ostest::SplitLines(c.strText))
      if (udevadm.ParseLineNet(&o, (strLine + "\n").c_str())) ++iComplete;
    EXPECT_EQ(iComplete, c.bComplete ? 1 : 0);
    EXPECT_EQ(o.lPnp, c.lPnp);
    EXPECT_EQ(uint32_t(o.eosusbwire), c.u32Wire);
    EXPECT_STREQ(o.szNicFriendlyName, c.szName);
    EXPECT_STREQ(o.szAdapterDescription, c.szDescription);
    EXPECT_STREQ(o.szNicGuid, c.szGuid);
    EXPECT_EQ(o.lAdapterIndex, c.lIndex);
  }
}

TEST(LinuxToolPath, FirstExecutableFileOfTheList) {
  ostest::TestMem mem;
  ostest::TempDir dir;
  const std::string strPlain = dir.File("plain");
  const std::string strTool = dir.File("tool");
  const std::string strOther = dir.File("other");
  ostest::WriteFile(strPlain, "x");
  ostest::WriteFile(strTool, "#!/bin/sh\n");
  ostest::WriteFile(strOther, "#!/bin/sh\n");
  // The execute bit is what sets the tool and the other file apart from the plain one, which is
  // left without it.
  ASSERT_EQ(::chmod(strTool.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(strOther.c_str(), 0755), 0);
  struct Case {
    const char* szWhat;
    std::vector<std::string> vecPaths;
    int iWant;  // index, -1 none
  };
  // In the first case the folder is passed over although folders normally carry execute
  // permission, so that permission alone is not enough. Indexes count the skipped entries too:
  // missing is 0, the folder 1, the plain file 2, and the tool is found at 3.
  const std::vector<Case> acase = {
      {"missing, folder and plain file are passed over",
       {dir.File("missing"), dir.Path(), strPlain, strTool, strOther},
       3},
      {"the first of two", {strOther, strTool}, 0},
      {"a relative name is never taken", {"tool", strTool}, 1},
      {"none", {dir.File("missing"), strPlain}, -1},
  };
  for (const Case& c : acase) {
    SCOPED_TRACE(c.szWhat);
    // The pointers refer to the strings inside the case, which outlive the call.
    std::vector<const char*> vec;
    for (const std::string& s : c.vecPaths) vec.push_back(s.c_str());
    // 99 lies outside each of the lists, so an index that was never written cannot pass for a
    // right answer.
    size_t sizeIndex = 99;
    const int iError = osp::FirstExecutable(vec.data(), vec.size(), &sizeIndex);
    // When nothing is found only the error counts; the index is not looked at.
    if (c.iWant < 0) {
      EXPECT_NE(iError, 0);
    } else {
      EXPECT_EQ(iError, 0);
      EXPECT_EQ(sizeIndex, size_t(c.iWant));
    }
  }
  // Here udevadm is in /usr/bin only; the design's /sbin/udevadm is missing.
  char szPath[256];
  // The fallback to the second path can be seen only on a machine with this layout, so the check
  // is made only there.
  if (::access("/sbin/udevadm", X_OK) != 0 && ::access("/usr/bin/udevadm", X_OK) == 0) {
    ASSERT_EQ(OsLinuxToolPath(OS_LINUXTOOL_UDEVADM, szPath, sizeof(szPath)), OS_STS_SUCCESS);
    EXPECT_STREQ(szPath, "/usr/bin/udevadm");
  }
}

}  // namespace
