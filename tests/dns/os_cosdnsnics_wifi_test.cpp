// Joining and reverting Wi-Fi networks on request, against a scripted
// Wi-Fi service that keeps stored profiles, their labels and the adapter's
// current network the way the real one does.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "../device/support/device_test_util.h"
// The backend record, its selection and the profile-document reader are the
// adapter layer's internals: the test puts its scripted service in their
// place and reads documents directly.
#include "internal/dns/cosdnsnics_wifi.h"
#include "internal/dns/cosdnsnics_wifijoin.h"
#include "os_cosdnsnics.h"
#include "osp_wifi.h"
#include "test_files.h"
#include "test_log.h"

namespace {

using Lines = std::vector<std::string>;

using devtest::Hex;

// The length travels with the pointer, so SSIDs holding zero bytes or lacking a terminator survive
// the conversion.
std::string Bytes(const uint8_t* a_pb, size_t a_size) {
  return std::string(reinterpret_cast<const char*>(a_pb), a_size);
}

// The scripted service: one adapter "wl0", its stored profiles and the
// network it is on. Every change asked of it is written down.
struct Air {
  // The label sits beside the settings, not inside them, because it is written and read through
  // calls of its own. Storing new settings under the same name therefore has to clear it
  // separately.
  struct Profile {
    osp::WifiProfileSettings settings;
    std::string strLabel;
  };
  std::vector<Profile> vprofile;
  // The two strings below mean something only while this is true. A disconnect or a deleted
  // profile clears just this flag and leaves the old names behind, so check it before reading
  // them.
  bool bOn = false;
  std::string strSsid;     // while on a network
  std::string strProfile;  // ... through this profile ("" when by SSID)
  Lines lines;             // the changes asked for
  // An errno value that both connect calls return while it is non-zero. It stays set until a test
  // resets it, and the attempt is still written to the lines first.
  int iConnectFails = 0;
  // The same for storing a profile: the request is noted, then refused before anything in the
  // model changes.
  int iSetFails = 0;
  // Told once when a join by profile begins, which then takes a while.
  std::promise<void>* ppromiseConnecting = nullptr;

  // The pointer leads into the vector, so it holds only until a profile is added or erased. The
  // comparison is exact, case included.
  Profile* Find(const char* a_szName) {
    for (Profile& profile : vprofile)
      if (std::strcmp(profile.settings.szName, a_szName) == 0) return &profile;
    return nullptr;
  }
  // A stored profile of a network; the label may be empty.
  void Store(const std::string& a_strName, const std::string& a_strSsid, const std::string& a_strLabel = "") {
    // Goes straight into the model and adds nothing to the lines, so a test's preparation doesn't
    // show up among the changes it later expects. The SSID is copied without a length check and
    // must fit abSsid.
    Profile profile{};
    SStrCpy(profile.settings.szName, sizeof(profile.settings.szName), a_strName.c_str());
    std::memcpy(profile.settings.abSsid, a_strSsid.data(), a_strSsid.size());
    profile.settings.u8SsidLength = uint8_t(a_strSsid.size());
    profile.settings.bAutoConnect = true;
    profile.strLabel = a_strLabel;
    vprofile.push_back(profile);
  }
  // Serves both sides: the connect calls use it to finish a join, and tests use it to place the
  // adapter on a network as if the user had done so. It records no line.
  void On(const std::string& a_strSsid, const std::string& a_strProfile) {
    bOn = true;
    strSsid = a_strSsid;
    strProfile = a_strProfile;
  }
};

// The backend is a table of plain functions with no object of its own. AirOpen passes this pointer
// out as the handle, and the calls that need the model cast it back.
Air* s_pair = nullptr;
constexpr char kIf[] = "wl0";

const char* SecurityName(osp::WifiSecurity a_wifisecurity) {
  switch (a_wifisecurity) {
    case osp::WifiSecurity::Open: return "open";
    case osp::WifiSecurity::WpaPsk: return "wpa-psk";
    case osp::WifiSecurity::Sae: return "sae";
  }
  // Reached only by a value outside the three listed; with no default in the switch, a compiler
  // can still warn when a new kind is added to the enum.
  return "?";
}

// With no model in place this answers like a machine without a wireless adapter.
int AirOpen(void** a_ppv) {
  *a_ppv = s_pair;
  return s_pair != nullptr ? 0 : ENODEV;
}
// The model belongs to the fixture and outlives any handle, so there is nothing to release.
void AirClose(void*) {}
// With room for zero names it reports success and a count of zero.
int AirInterfaces(void*, char (*a_asz)[64], size_t a_sizeMax, size_t* a_psize) {
  *a_psize = 0;
  if (a_sizeMax > 0) SStrCpy(a_asz[(*a_psize)++], 64, kIf);
  return 0;
}
// Two different refusals: ENODEV for an adapter other than wl0, ENOTCONN for wl0 while it is on no
// network.
int AirCurrent(void* a_pv, const char* a_szIf, osp::WifiNetwork* a_p) {
  Air& air = *static_cast<Air*>(a_pv);
  if (std::strcmp(a_szIf, kIf) != 0) return ENODEV;
  if (!air.bOn) return ENOTCONN;
  // Clearing first leaves zeros behind a short SSID and in the fields not filled in here.
  std::memset(a_p, 0, sizeof(*a_p));
  std::memcpy(a_p->abSsid, air.strSsid.data(), air.strSsid.size());
  a_p->u8SsidLength = uint8_t(air.strSsid.size());
  SStrCpy(a_p->szProfile, sizeof(a_p->szProfile), air.strProfile.c_str());
  a_p->bConnected = true;
  return 0;
}
// The scripted air shows no networks, yet the call succeeds, so a join in these tests can't depend
// on a scan having found its network.
int AirNetworks(void*, const char*, osp::WifiNetwork*, size_t, size_t* a_psize) {
  *a_psize = 0;
  return 0;
}
int AirScan(void*, const char*) { return 0; }
// Profiles come out in the order they were stored. When the caller's array is full the rest are
// dropped without an error.
int AirProfiles(void* a_pv, const char* a_szIf, osp::WifiProfile* a_p, size_t a_sizeMax, size_t* a_psize) {
  Air& air = *static_cast<Air*>(a_pv);
  *a_psize = 0;
  if (std::strcmp(a_szIf, kIf) != 0) return ENODEV;
  for (const Air::Profile& profile : air.vprofile) {
    if (*a_psize == a_sizeMax) break;
    osp::WifiProfile& wp = a_p[(*a_psize)++];
    std::memset(&wp, 0, sizeof(wp));
    SStrCpy(wp.szName, sizeof(wp.szName), profile.settings.szName);
    std::memcpy(wp.abSsid, profile.settings.abSsid, sizeof(wp.abSsid));
    wp.u8SsidLength = profile.settings.u8SsidLength;
    wp.bAutoConnect = profile.settings.bAutoConnect;
  }
  return 0;
}
int AirConnect(void* a_pv, const char*, const char* a_szProfile) {
  Air& air = *static_cast<Air*>(a_pv);
  if (air.ppromiseConnecting != nullptr) {
    // The pointer is cleared before the promise is fulfilled, so a later connect skips this block;
    // fulfilling one promise twice would throw.
    std::exchange(air.ppromiseConnecting, nullptr)->set_value();
    // Keeps the join unfinished long enough for another thread to attempt a revert in the
    // meantime.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // Written after the pause and before the failure check, so a refused join leaves a line too, and
  // the line's place shows when the join really took effect.
  air.lines.push_back(std::string("connect ") + (a_szProfile ? a_szProfile : "-"));
  if (air.iConnectFails != 0) return air.iConnectFails;
  Air::Profile* pprofile = a_szProfile != nullptr ? air.Find(a_szProfile) : nullptr;
  // A null name or an unknown profile ends here, with the adapter still where it was.
  if (pprofile == nullptr) return ENOENT;
  air.On(Bytes(pprofile->settings.abSsid, pprofile->settings.u8SsidLength), a_szProfile);
  return 0;
}
int AirSetProfile(void* a_pv, const char*, const osp::WifiProfileSettings* a_p) {
  Air& air = *static_cast<Air*>(a_pv);
  // Holds the name, the security and the connection mode but not the key, so tests compare the key
  // through the stored settings.
  air.lines.push_back(std::string("set ") + a_p->szName + " " + SecurityName(a_p->wifisecurity) +
                      (a_p->bAutoConnect ? " auto" : " manual"));
  if (air.iSetFails != 0) return air.iSetFails;
  Air::Profile* pprofile = air.Find(a_p->szName);
  // An unknown name adds a profile and a known one is overwritten in place, whatever network it
  // was for. Protecting a user's profile of the same name is thus up to the caller.
  if (pprofile == nullptr) {
    air.vprofile.push_back({});
    pprofile = &air.vprofile.back();
  }
  pprofile->settings = *a_p;
  // Storing drops the old label, so the label has to be written after the settings. In the
  // opposite order a profile would end up without its owner mark.
  pprofile->strLabel.clear();
  return 0;
}
int AirDeleteProfile(void* a_pv, const char*, const char* a_szProfile) {
  Air& air = *static_cast<Air*>(a_pv);
  air.lines.push_back(std::string("delete ") + a_szProfile);
  for (auto it = air.vprofile.begin(); it != air.vprofile.end(); ++it) {
    if (std::strcmp(it->settings.szName, a_szProfile) != 0) continue;
    // Erasing invalidates the iterator, which is harmless because the function returns without
    // another turn of the loop.
    air.vprofile.erase(it);
    // The network of a profile that goes is left.
    if (air.bOn && air.strProfile == a_szProfile) air.bOn = false;
    return 0;
  }
  return ENOENT;
}
// ENOENT means no such profile, ENODATA a profile without a label. A label longer than the
// caller's buffer is cut to fit and still reported as success.
int AirGetLabel(void* a_pv, const char*, const char* a_szProfile, uint8_t* a_pb, size_t a_sizeMax, size_t* a_psize) {
  Air& air = *static_cast<Air*>(a_pv);
  *a_psize = 0;
  Air::Profile* pprofile = air.Find(a_szProfile);
  if (pprofile == nullptr) return ENOENT;
  if (pprofile->strLabel.empty()) return ENODATA;
  *a_psize = std::min(a_sizeMax, pprofile->strLabel.size());
  std::memcpy(a_pb, pprofile->strLabel.data(), *a_psize);
  return 0;
}
int AirSetLabel(void* a_pv, const char*, const char* a_szProfile, const uint8_t* a_pb, size_t a_size) {
  Air& air = *static_cast<Air*>(a_pv);
  air.lines.push_back(std::string("label ") + a_szProfile);
  Air::Profile* pprofile = air.Find(a_szProfile);
  if (pprofile == nullptr) return ENOENT;
  // Replaces the whole label rather than adding to it; the bytes are taken by length and may
  // include zeros.
  pprofile->strLabel.assign(reinterpret_cast<const char*>(a_pb), a_size);
  return 0;
}
int AirConnectSsid(void* a_pv, const char*, const uint8_t* a_pb, size_t a_size) {
  Air& air = *static_cast<Air*>(a_pv);
  air.lines.push_back("connectssid " + Hex(Bytes(a_pb, a_size)));
  if (air.iConnectFails != 0) return air.iConnectFails;
  // A join by SSID needs no stored profile, so the profile name stays empty and deleting a profile
  // later doesn't take the adapter off this network.
  air.On(Bytes(a_pb, a_size), "");
  return 0;
}
int AirDisconnect(void* a_pv, const char*) {
  Air& air = *static_cast<Air*>(a_pv);
  air.lines.push_back("disconnect");
  air.bOn = false;
  return 0;
}

// The entries are matched by position, so their order must follow the fields of the backend
// record. Two functions of the same signature, such as AirConnect and AirDeleteProfile, could be
// swapped without a compile error.
const osp::WifiBackend kAir = {"air",       AirOpen,        AirClose,     AirInterfaces, AirCurrent,       AirNetworks,
                               AirScan,     AirProfiles,    AirConnect,   AirSetProfile, AirDeleteProfile, AirGetLabel,
                               AirSetLabel, AirConnectSsid, AirDisconnect};

// Built from the array's size, since the label is raw bytes and not a terminated string.
const std::string kOurs(reinterpret_cast<const char*>(cosdnsnics::kabOwnerLabel), sizeof(cosdnsnics::kabOwnerLabel));
constexpr char kGuid[] = "{01234567-89ab-4cde-8f01-23456789abcd}";

// A request for the network, as the service's clients write them.
std::string Request(const std::string& a_strSsidElements, bool a_bSave = true, const std::string& a_strMore = "") {
  // The adapter is named wl0, the same as kIf. Extra elements go in behind the SSID, which lets a
  // test add a profile name or padding without writing a request of its own.
  return std::string("<nic>\n\t<save>") + (a_bSave ? "true" : "false") +
         "</save>\n\t<nicfriendlyname><![CDATA[wl0]]></nicfriendlyname>\n\t<nicguid>" + kGuid + "</nicguid>\n\t" +
         a_strSsidElements + a_strMore + "\n</nic>";
}
// CDATA lets markup characters through unescaped, but an SSID containing "]]>" would end the
// section early; such names go through ByHex.
std::string ByName(const std::string& a_strSsid) { return "<ssidname><![CDATA[" + a_strSsid + "]]></ssidname>"; }
std::string ByHex(const std::string& a_strSsid) { return "<ssidnamehex>" + Hex(a_strSsid) + "</ssidnamehex>"; }

std::string SecuredDocument(const std::string& a_strName, const std::string& a_strSsid, const std::string& a_strKey) {
  // The name, SSID and key are inserted as they are, so a caller must escape markup itself, as in
  // "Office &amp; lab". WPA2PSK and manual here are what later appear as "wpa-psk manual" in the
  // lines.
  return "<?xml version=\"1.0\"?>\n<WLANProfile>\n\t<name>" + a_strName +
         "</name>\n\t<SSIDConfig>\n\t\t<SSID>\n\t\t\t<hex>" + Hex(a_strSsid) + "</hex>\n\t\t\t<name>" + a_strSsid +
         "</name>\n\t\t</SSID>\n\t</SSIDConfig>\n\t<connectionType>ESS</connectionType>\n\t<connectionMode>manual"
         "</connectionMode>\n\t<MSM>\n\t\t<security>\n\t\t\t<authEncryption>\n\t\t\t\t<authentication>WPA2PSK"
         "</authentication>\n\t\t\t\t<encryption>AES</encryption>\n\t\t\t\t<useOneX>false</useOneX>\n\t\t\t"
         "</authEncryption>\n\t\t\t<sharedKey>\n\t\t\t\t<keyType>passPhrase</keyType>\n\t\t\t\t<protected>false"
         "</protected>\n\t\t\t\t<keyMaterial>" +
         a_strKey + "</keyMaterial>\n\t\t\t</sharedKey>\n\t\t</security>\n\t</MSM>\n</WLANProfile>";
}

// Puts a fresh model, a fresh lists folder and a new COsDnsNics under each test, so a connection
// saved by one test can't reach the next.
class WifiJoin : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(m_cfg.Lists());
    // The model has to be in place before anything opens the backend, as AirOpen would otherwise
    // answer ENODEV.
    s_pair = &m_air;
    cosdnsnics::SetWifiBackend(&kAir);
    m_posdnsnics = new COsDnsNics(nullptr);
  }
  void TearDown() override {
    // The object goes first, while the scripted backend and its model are both still there for
    // whatever its destructor may ask.
    delete m_posdnsnics;
    cosdnsnics::SetWifiBackend(nullptr);
    s_pair = nullptr;
  }
  std::string Path(const std::string& a_strName = "join.req") const { return m_cfg.Lists() + "/" + a_strName; }
  bool Set(const std::string& a_strXml) { return m_posdnsnics->NicsSet(Path().c_str(), a_strXml.c_str()); }
  bool Revert() { return m_posdnsnics->NicsRevert(Path("revert.req").c_str(), ""); }
  // Empties the list as it reads, so each expectation covers only what was asked since the
  // previous call. Calling it for its effect alone discards the lines of a preparing step.
  Lines Changes() {
    Lines lines = m_air.lines;
    m_air.lines.clear();
    return lines;
  }

  ostest::TestMem m_testmem;
  ostest::TestLog m_testlog{0x5};
  ostest::TempDir m_root;
  // Initialized from m_root's path, so it must stay declared after m_root.
  devtest::Cfg m_cfg{m_root.Path()};
  Air m_air;
  COsDnsNics* m_posdnsnics = nullptr;
};

TEST_F(WifiJoin, AnOpenNetworkGetsALabelledProfileOfItsOwnAndIsJoinedThroughIt) {
  ASSERT_TRUE(Set(Request(ByName("Lab"))));
  // The order matters as much as the content: AirSetProfile clears the label, so the label follows
  // it, and the profile must exist before the join can go through it.
  EXPECT_EQ((Lines{"set Lab open auto", "label Lab", "connect Lab"}), Changes());
  ASSERT_EQ(1u, m_air.vprofile.size());
  EXPECT_EQ("4c6162", Hex(Bytes(m_air.vprofile[0].settings.abSsid, m_air.vprofile[0].settings.u8SsidLength)));
  EXPECT_EQ(kOurs, m_air.vprofile[0].strLabel);
  EXPECT_TRUE(m_air.bOn);
  EXPECT_TRUE(m_testlog.Has("usbpnp>>> COsDnsNics::NicsSet: exit."));
  // On the network already: nothing is stored, joined or saved.
  ASSERT_TRUE(Set(Request(ByHex("Lab"), true, "<ssidprofile>Other</ssidprofile>")));
  // The second request names the network in hex and asks for another profile name, yet the SSID
  // bytes alone decide that the adapter is already there.
  EXPECT_EQ(Lines{}, Changes());
  EXPECT_TRUE(
      m_testlog.Has("usbpnp>>> COsDnsNics::NicsSet: exit we're already connected to this SSID...<Lab> <4c6162>"));
}

TEST_F(WifiJoin, AStoredProfileOfTheNetworkIsReusedWhateverItsNameOrHexCase) {
  // A profile of a different network comes first in the list, so taking the first entry without
  // comparing SSIDs would join Home.
  m_air.Store("Home", "Home");
  m_air.Store("Bench scanner", "Scanner");
  std::string strUpper = Hex("Scanner");
  // The cast keeps toupper defined, since passing it a negative char is not.
  for (char& c : strUpper) c = char(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_TRUE(Set(Request("<ssidnamehex>" + strUpper + "</ssidnamehex>")));
  // Neither "set" nor "label" appears: a reused profile is not rewritten and doesn't become ours,
  // which is what later keeps it from being deleted.
  EXPECT_EQ(Lines{"connect Bench scanner"}, Changes());
  EXPECT_EQ(2u, m_air.vprofile.size());
  EXPECT_TRUE(m_testlog.Has("usbpnp>>> WlanGetProfileList(1)...Bench scanner (we'll use this profile)"));
}

TEST_F(WifiJoin, ASecuredProfileBesideTheRequestIsStoredAndItsKeyNeverLogged) {
  const std::string strKey = "Wh1sper-Of-The-Lab";
  // The request file is join.req, and the profile is looked for under the same base name with the
  // extension .profile.
  ostest::WriteFile(Path("join.profile"), SecuredDocument("Office &amp; lab", "Lab", strKey));
  ASSERT_TRUE(Set(Request(ByName("Lab"))));
  // The escaped ampersand in the document arrives decoded in the stored name. The mode stays
  // manual as the document says, unlike a profile made for an open network, which is automatic.
  EXPECT_EQ((Lines{"set Office & lab wpa-psk manual", "label Office & lab", "connect Office & lab"}), Changes());
  ASSERT_EQ(1u, m_air.vprofile.size());
  EXPECT_EQ(strKey, m_air.vprofile[0].settings.szKey);
  EXPECT_TRUE(m_testlog.Has("usbpnp>>> COsDnsNics::NicsSet: exit."));
  EXPECT_EQ(std::string::npos, m_testlog.Contents().find(strKey));
  // Nor when the service refuses the profile.
  m_air.vprofile.clear();
  // Without this the second request would end at once as already connected and never reach the
  // refused store.
  m_air.bOn = false;
  m_air.iSetFails = EIO;
  EXPECT_FALSE(Set(Request(ByName("Lab"))));
  EXPECT_EQ(std::string::npos, m_testlog.Contents().find(strKey));
}

TEST_F(WifiJoin, RevertGoesBackToWhereTheAdapterWas) {
  // Each case fixes where the adapter was, whether Lab was already stored, and what happened
  // between the join and the revert. Together these decide whether a profile is deleted, a network
  // rejoined or nothing done.
  struct Case {
    const char* szWhat;
    bool bBefore;            // on Home through the user's profile
    bool bStored;            // a profile of Lab without our label
    std::string strMovedTo;  // the user moved on to this network after the join
    Lines linesRevert;       // what the revert asks
    std::string strAfter;    // the network after the revert, "" for none
  };
  const Case acase[] = {
      {"from no network, our profile: it goes, and the adapter with it", false, false, "", {"delete Lab"}, ""},
      {"from no network, the user's profile: it stays, the adapter leaves", false, true, "", {"disconnect"}, ""},
      {"from Home: our profile goes and Home comes back", true, false, "", {"delete Lab", "connect Home"}, "Home"},
      {"from Home through the user's profile of Lab", true, true, "", {"connect Home"}, "Home"},
      {"the user moved on: left alone", true, false, "Cafe", {}, "Cafe"},
      {"the user went back already: left alone", true, false, "Home", {}, "Home"},
  };
  for (const Case& c : acase) {
    SCOPED_TRACE(c.szWhat);
    // Assigned in place, so s_pair still points at it. COsDnsNics is the same object across cases,
    // and the revert at the end of each one leaves no saved connection for the next.
    m_air = Air{};
    m_air.Store("Home", "Home");
    if (c.bBefore) m_air.On("Home", "Home");
    if (c.bStored) m_air.Store("Lab", "Lab");
    ASSERT_TRUE(Set(Request(ByName("Lab"))));
    // Drops the join's own lines, leaving the revert's alone to compare.
    Changes();
    // A user's move is made directly in the model, so COsDnsNics learns of it only by asking for
    // the current network.
    if (!c.strMovedTo.empty()) m_air.On(c.strMovedTo, c.strMovedTo);
    // True also when the adapter is left alone; having nothing to do is not a failure.
    EXPECT_TRUE(Revert());
    EXPECT_EQ(c.linesRevert, Changes());
    EXPECT_EQ(c.strAfter, m_air.bOn ? m_air.strSsid : "");
    EXPECT_NE(nullptr, m_air.Find("Home"));
    // The saved connection is used up.
    EXPECT_TRUE(Revert());
    // A second revert must not repeat the deletion or the rejoin.
    EXPECT_EQ(Lines{}, Changes());
    EXPECT_TRUE(m_testlog.Has("usbpnp>>> COsDnsNics::NicsRevert: exit nothing to revert to..."));
  }
}

TEST_F(WifiJoin, ARevertWaitsForTheJoinInProgress) {
  std::promise<void> promise;
  std::future<void> future = promise.get_future();
  m_air.ppromiseConnecting = &promise;
  // Written by the joining thread and read only after thread.join(), which orders the two accesses
  // without an atomic.
  bool bJoined = false;
  std::thread thread([&] { bJoined = Set(Request(ByName("Lab"))); });
  // Returns once the join is inside AirConnect, so the revert below surely starts in the middle of
  // it rather than before.
  future.wait();
  EXPECT_TRUE(Revert());
  thread.join();
  EXPECT_TRUE(bJoined);
  // The connect line is written only after the pause, so "delete Lab" behind it shows that the
  // revert waited. One that ran early would have found no saved connection and deleted nothing.
  EXPECT_EQ((Lines{"set Lab open auto", "label Lab", "connect Lab", "delete Lab"}), Changes());
  EXPECT_FALSE(m_air.bOn);
}

TEST_F(WifiJoin, AJoinRemovesThePreviousProfileOnlyWhenItIsOurs) {
  // The label alone tells whether the profile left behind may be deleted. It counts as ours when
  // it begins with our bytes, so kOurs followed by "v2" matches, while a foreign or empty label
  // leaves the profile alone.
  struct Case {
    const char* szWhat;
    std::string strLabel;
    Lines lines;
  };
  const Case acase[] = {
      {"ours", kOurs, {"set Lab open auto", "label Lab", "connect Lab", "delete Old"}},
      {"ours, with more behind the label",
       kOurs + "v2",
       {"set Lab open auto", "label Lab", "connect Lab", "delete Old"}},
      {"another program's label", "someone-else-label", {"set Lab open auto", "label Lab", "connect Lab"}},
      {"no label", "", {"set Lab open auto", "label Lab", "connect Lab"}},
  };
  for (const Case& c : acase) {
    SCOPED_TRACE(c.szWhat);
    m_air = Air{};
    m_air.Store("Old", "Old", c.strLabel);
    m_air.On("Old", "Old");
    // The request doesn't save, which shows that removing the previous profile is independent of
    // saving a connection to revert to.
    ASSERT_TRUE(Set(Request(ByName("Lab"), false)));
    // The old profile goes only after the new join succeeded. Deleting it earlier would take the
    // adapter off its network before there was another.
    EXPECT_EQ(c.lines, Changes());
  }
  // Without a saving join there is nothing to revert.
  EXPECT_TRUE(Revert());
  EXPECT_EQ(Lines{}, Changes());
}

TEST_F(WifiJoin, AFailingJoinAnswersFalseKeepsItsProfileAndSavesNothing) {
  m_air.Store("Home", "Home");
  m_air.On("Home", "Home");
  m_air.iConnectFails = EIO;
  EXPECT_FALSE(Set(Request(ByName("Lab"))));
  EXPECT_EQ((Lines{"set Lab open auto", "label Lab", "connect Lab"}), Changes());
  // The 5 is EIO as set above, passed through from the connect call.
  EXPECT_TRUE(m_testlog.Has("usbpnp>>> COsDnsNics::NicsSet: exit WlanConnect failed...5 <Lab> <4c6162> <Lab>"));
  // The failed join leaves its new profile stored, and the adapter remains on Home because
  // AirConnect returns before moving it.
  EXPECT_NE(nullptr, m_air.Find("Lab"));
  EXPECT_TRUE(Revert());
  EXPECT_EQ(Lines{}, Changes());

  // A refused profile: nothing is joined.
  m_air.iConnectFails = 0;
  m_air.iSetFails = EPERM;
  EXPECT_FALSE(Set(Request(ByName("Cafe"))));
  // The refusal ends the request at once: no label and no connect follow.
  EXPECT_EQ(Lines{"set Cafe open auto"}, Changes());
  // The 1 is EPERM as set above.
  EXPECT_TRUE(m_testlog.Has("usbpnp>>> COsDnsNics::NicsSet: exit WlanSetProfile failed...1 0"));

  // A user's profile of another network is not overwritten by name.
  m_air.iSetFails = 0;
  // The request is for Cafe but names the profile Home, which belongs to another network.
  // AirSetProfile would overwrite it, so the refusal must come before the service is asked for any
  // change.
  EXPECT_FALSE(Set(Request(ByName("Cafe"), true, "<ssidprofile>Home</ssidprofile>")));
  EXPECT_EQ(Lines{}, Changes());
  EXPECT_EQ("Home", Bytes(m_air.Find("Home")->settings.abSsid, m_air.Find("Home")->settings.u8SsidLength));
  EXPECT_EQ("Home", m_air.strSsid);
}

TEST_F(WifiJoin, RequestsThatAreNotWellFormedOrNotTheServicesOwnAreRefused) {
  // Longer than an element of the request may be, though the request as a whole is still short
  // enough to be read.
  const std::string strLong(300, 'x');
  // Each case breaks one rule and names the log text that belongs to it, so a request refused for
  // some other reason fails the test. The 66 hex digits make 33 bytes, one more than an SSID may
  // have.
  struct Case {
    const char* szWhat;
    std::string strPath;
    std::string strXml;
    std::string strLog;
  };
  const Case acase[] = {
      {"empty", Path(), "", "exit null or empty argument..."},
      {"no adapter name", Path(), "<nic><nicguid>" + std::string(kGuid) + "</nicguid><ssidname>Lab</ssidname></nic>",
       "exit null or empty argument..."},
      {"no network", Path(), Request(""), "exit null or empty argument..."},
      {"66 hex digits", Path(), Request("<ssidnamehex>" + std::string(66, 'a') + "</ssidnamehex>"),
       "exit SSID is greater then 32...<> <" + std::string(66, 'a') + ">"},
      {"33 characters", Path(), Request(ByName(std::string(33, 'n'))), "exit SSID is greater then 32...<"},
      {"not hex", Path(), Request("<ssidnamehex>4c61zz</ssidnamehex>"), "exit bad SSID hex...<4c61zz>"},
      {"bad guid", Path(),
       "<nic><nicfriendlyname>wl0</nicfriendlyname><nicguid>{nope}</nicguid><ssidname>Lab</ssidname></nic>",
       "exit bad guid...<{nope}>"},
      {"an element too long to hold", Path(),
       Request(ByName("Lab"), true, "<ssidprofile>" + strLong + "</ssidprofile>"),
       "exit argument too long...<ssidprofile>"},
      {"a request too long to be one", Path(), Request(ByName("Lab"), true, std::string(20000, ' ')),
       "exit request too long..."},
      {"no request file", "", Request(ByName("Lab")), "exit request file outside the lists folder...<>"},
      {"a request file elsewhere", m_root.File("join.req"), Request(ByName("Lab")),
       "exit request file outside the lists folder...<" + m_root.File("join.req") + ">"},
      {"a request file below the lists folder", Path("sub/join.req"), Request(ByName("Lab")),
       "exit request file outside the lists folder..."},
      {"a request file named through ..", Path("../lists/join.req"), Request(ByName("Lab")),
       "exit request file outside the lists folder..."},
  };
  for (const Case& c : acase) {
    SCOPED_TRACE(c.szWhat);
    // Called directly because Set() always uses the usual path, while several cases are about the
    // path itself.
    EXPECT_FALSE(m_posdnsnics->NicsSet(c.strPath.c_str(), c.strXml.c_str()));
    EXPECT_TRUE(m_testlog.Has("usbpnp>>> COsDnsNics::NicsSet: " + c.strLog)) << c.strLog;
    // Refused requests must leave the service unchanged, not merely answer false.
    EXPECT_EQ(Lines{}, Changes());
  }
  EXPECT_FALSE(m_posdnsnics->NicsSet(Path().c_str(), nullptr));
  EXPECT_FALSE(m_posdnsnics->NicsRevert(nullptr, ""));
  EXPECT_TRUE(m_testlog.Has("usbpnp>>> COsDnsNics::NicsRevert: exit null argument..."));
  EXPECT_TRUE(m_air.vprofile.empty());
}

TEST_F(WifiJoin, AProfileFileIsReadOnlyBesideARequestInTheListsFolder) {
  // A folder above the lists with a dot in its name: the profile's name
  // comes from the request's file name alone.
  ostest::TempDir tempdir;
  // Replacing the extension by searching the whole path for its last dot would go wrong here: with
  // a request named just "join", the dot found is the one in "service.d", giving "service.profile"
  // above the lists folder.
  const std::string strRoot = tempdir.Path() + "/service.d";
  devtest::Cfg cfg(strRoot);
  std::filesystem::create_directories(cfg.Lists());
  // Lies exactly where that mistaken name would lead, and is for the requested network, so only
  // the choice of path keeps it from being used.
  ostest::WriteFile(tempdir.Path() + "/service.profile", SecuredDocument("Planted", "Lab", "planted-key-123"));
  ASSERT_TRUE(m_posdnsnics->NicsSet((cfg.Lists() + "/join").c_str(), Request(ByName("Lab")).c_str()));
  // An open profile named Lab shows that no document was found; the planted one would have given
  // "set Planted wpa-psk manual".
  EXPECT_EQ((Lines{"set Lab open auto", "label Lab", "connect Lab"}), Changes());

  // The file beside an extensionless request is used.
  m_air = Air{};
  ostest::WriteFile(cfg.Lists() + "/join.profile", SecuredDocument("Lab secured", "Lab", "right-key-456"));
  ASSERT_TRUE(m_posdnsnics->NicsSet((cfg.Lists() + "/join").c_str(), Request(ByName("Lab")).c_str()));
  EXPECT_EQ((Lines{"set Lab secured wpa-psk manual", "label Lab secured", "connect Lab secured"}), Changes());

  // A profile for another network than the request's is not stored.
  m_air = Air{};
  // Valid in itself, but for the SSID Elsewhere while the request asks for Lab.
  ostest::WriteFile(cfg.Lists() + "/join.profile", SecuredDocument("Elsewhere", "Elsewhere", "other-key-789"));
  // The mismatch fails the whole request; it doesn't fall back to an open profile for Lab.
  EXPECT_FALSE(m_posdnsnics->NicsSet((cfg.Lists() + "/join").c_str(), Request(ByName("Lab")).c_str()));
  EXPECT_EQ(Lines{}, Changes());
  // Nor one that cannot be read whole: it must not become an open one.
  ostest::WriteFile(cfg.Lists() + "/join.profile", std::string(70000, ' '));
  EXPECT_FALSE(m_posdnsnics->NicsSet((cfg.Lists() + "/join").c_str(), Request(ByName("Lab")).c_str()));
  EXPECT_EQ(Lines{}, Changes());
}

TEST_F(WifiJoin, SsidsAndNamesFromTheAirCannotAddToTheProfileDocument) {
  struct Case {
    const char* szWhat;
    std::string strSsid;
    std::string strProfile;  // <ssidprofile>, CDATA
    std::string strName;     // the stored profile's name
  };
  const Case acase[] = {
      {"markup in the SSID", "a</name></SSIDConfig><MSM>", "", "a</name></SSIDConfig><MSM>"},
      {"a CDATA end and an entity", "x]]>&amp;y", "", "x]]>&amp;y"},
      {"bytes XML does not allow", std::string("\xff\x01<b", 4), "",
       "?"
       "?<b"},
      {"markup in the profile name", "Lab", "P&Q<WLANProfile>", "P&Q<WLANProfile>"},
  };
  for (const Case& c : acase) {
    SCOPED_TRACE(c.szWhat);
    m_air = Air{};
    const std::string strMore =
        c.strProfile.empty() ? "" : "<ssidprofile><![CDATA[" + c.strProfile + "]]></ssidprofile>";
    // The SSID is sent in hex because some cases hold "]]>" or bytes that XML forbids, which CDATA
    // couldn't carry.
    ASSERT_TRUE(Set(Request(ByHex(c.strSsid), true, strMore)));
    ASSERT_EQ(1u, m_air.vprofile.size());
    const osp::WifiProfileSettings& s = m_air.vprofile[0].settings;
    EXPECT_EQ(c.strName, s.szName);
    // The SSID is compared byte for byte, since the adapter could not find a network under a
    // substituted name.
    EXPECT_EQ(c.strSsid, Bytes(s.abSsid, s.u8SsidLength));
    // Markup that took effect as elements could have changed the security or the mode, so both
    // must still be those of a plain open profile.
    EXPECT_EQ(osp::WifiSecurity::Open, s.wifisecurity);
    EXPECT_TRUE(s.bAutoConnect);
  }
}

TEST(WifiProfileDocument, ReadsTheNetworkAndItsPersonalSecurity) {
  const std::string strSsidConfig = "<SSIDConfig><SSID><hex>4C6162</hex><name>Lab</name></SSID></SSIDConfig>";
  // The pieces are put in unescaped, so a case can supply entities, CDATA or broken references and
  // have the reader see them exactly so.
  auto Doc = [&](const std::string& a_strName, const std::string& a_strSsidConfig, const std::string& a_strMode,
                 const std::string& a_strSecurity) {
    return "<WLANProfile><name>" + a_strName + "</name>" + a_strSsidConfig + "<connectionMode>" + a_strMode +
           "</connectionMode><MSM><security>" + a_strSecurity + "</security></MSM></WLANProfile>";
  };
  auto Auth = [](const char* a_szAuth, const char* a_szEnc, const char* a_szOneX = "false") {
    return std::string("<authEncryption><authentication>") + a_szAuth + "</authentication><encryption>" + a_szEnc +
           "</encryption><useOneX>" + a_szOneX + "</useOneX></authEncryption>";
  };
  auto Key = [](const char* a_szType, const std::string& a_strKey, const char* a_szProtected = "false") {
    return std::string("<sharedKey><keyType>") + a_szType + "</keyType><protected>" + a_szProtected +
           "</protected><keyMaterial>" + a_strKey + "</keyMaterial></sharedKey>";
  };
  // A network key is given as 64 hex digits, which is 256 bits, whereas a passphrase is text of 8
  // to 63 characters.
  const std::string strHexKey(64, 'b');
  // The fields after bOk count only for documents that are accepted; refused ones fill them with
  // placeholders that are not compared.
  struct Case {
    const char* szWhat;
    std::string strDocument;
    bool bOk;
    std::string strName;
    std::string strSsid;
    osp::WifiSecurity wifisecurity;
    bool bAuto;
    std::string strKey;
  };
  const osp::WifiSecurity open = osp::WifiSecurity::Open;
  const osp::WifiSecurity psk = osp::WifiSecurity::WpaPsk;
  const Case acase[] = {
      {"open", Doc("Lab", strSsidConfig, "auto", Auth("open", "none")), true, "Lab", "Lab", open, true, ""},
      {"WPA2 passphrase, manual",
       Doc("Lab", strSsidConfig, "manual", Auth("WPA2PSK", "AES") + Key("passPhrase", "pass&amp;word")), true, "Lab",
       "Lab", psk, false, "pass&word"},
      {"WPA network key", Doc("Lab", strSsidConfig, "auto", Auth("WPAPSK", "TKIP") + Key("networkKey", strHexKey)),
       true, "Lab", "Lab", psk, true, strHexKey},
      {"WPA3", Doc("Lab", strSsidConfig, "auto", Auth("WPA3SAE", "AES") + Key("passPhrase", "long enough")), true,
       "Lab", "Lab", osp::WifiSecurity::Sae, true, "long enough"},
      {"the SSID by name, the profile name in CDATA and references",
       Doc("<![CDATA[a<b]]>&#x263A;&#65;", "<SSIDConfig><SSID><name>Caf&#233;</name></SSID></SSIDConfig>", "auto",
           Auth("open", "none")),
       true,
       "a<b\xe2\x98\xba"
       "A",
       "Caf\xc3\xa9", open, true, ""},
      {"the SSID's own name is not the profile's",
       "<WLANProfile>" + strSsidConfig + "<name>Later</name><MSM>" + Auth("open", "none") + "</MSM></WLANProfile>",
       true, "Later", "Lab", open, true, ""},
      {"no SSIDConfig", Doc("Lab", "", "auto", Auth("open", "none")), false, "", "", open, true, ""},
      {"odd hex", Doc("Lab", "<SSIDConfig><SSID><hex>4C616</hex></SSID></SSIDConfig>", "auto", Auth("open", "none")),
       false, "", "", open, true, ""},
      {"no name", Doc("", strSsidConfig, "auto", Auth("open", "none")), false, "", "", open, true, ""},
      {"a broken reference", Doc("L&bogus;", strSsidConfig, "auto", Auth("open", "none")), false, "", "", open, true,
       ""},
      {"no security", "<WLANProfile><name>Lab</name>" + strSsidConfig + "</WLANProfile>", false, "", "", open, true,
       ""},
      {"enterprise", Doc("Lab", strSsidConfig, "auto", Auth("WPA2", "AES", "true")), false, "", "", open, true, ""},
      {"WEP", Doc("Lab", strSsidConfig, "auto", Auth("open", "WEP") + Key("networkKey", "0123456789")), false, "", "",
       open, true, ""},
      {"a protected key",
       Doc("Lab", strSsidConfig, "auto", Auth("WPA2PSK", "AES") + Key("passPhrase", "01000000D08C9DDF", "true")), false,
       "", "", open, true, ""},
      {"a passphrase too short", Doc("Lab", strSsidConfig, "auto", Auth("WPA2PSK", "AES") + Key("passPhrase", "short")),
       false, "", "", open, true, ""},
      {"a secured network without a key", Doc("Lab", strSsidConfig, "auto", Auth("WPA2PSK", "AES")), false, "", "",
       open, true, ""},
  };
  for (const Case& c : acase) {
    SCOPED_TRACE(c.szWhat);
    // Cleared for each case, so a value left by the previous document can't satisfy a comparison.
    osp::WifiProfileSettings s{};
    const char* szWhy = "";
    // Stops the test on a mismatch, since the settings are worth comparing only after success; the
    // reader's own reason is printed with it.
    ASSERT_EQ(c.bOk, cosdnsnics::ProfileFromDocument(c.strDocument.c_str(), &s, &szWhy)) << szWhy;
    if (!c.bOk) continue;
    // References are decoded to UTF-8: &#x263A; becomes e2 98 ba, &#65; becomes A, and in the SSID
    // &#233; becomes c3 a9.
    EXPECT_EQ(c.strName, s.szName);
    EXPECT_EQ(c.strSsid, Bytes(s.abSsid, s.u8SsidLength));
    EXPECT_EQ(c.wifisecurity, s.wifisecurity);
    EXPECT_EQ(c.bAuto, s.bAutoConnect);
    EXPECT_EQ(c.strKey, s.szKey);
  }
}

// The real service: this machine runs none, and the calls say so cleanly.
TEST(WifiJoinNetworkManager, AnswersNoWirelessAdapterWhenItIsNotRunning) {
  // Skipped only when both the system bus socket and NetworkManager's run directory exist; with
  // either missing, opening is expected to fail.
  if (::access("/run/dbus/system_bus_socket", F_OK) == 0 && ::access("/run/NetworkManager", F_OK) == 0)
    GTEST_SKIP() << "NetworkManager may be running here";
  ostest::TestMem testmem;
  ostest::TestLog testlog{0x5};
  ostest::TempDir root;
  devtest::Cfg cfg(root.Path());
  // Makes sure that no scripted backend is selected, so the requests below meet the machine as it
  // is.
  cosdnsnics::SetWifiBackend(nullptr);
  const osp::WifiBackend* pb = osp::WifiBackendNetworkManager();
  void* pv = nullptr;
  // The same answer AirOpen gives without a model, so callers can treat a missing service like a
  // missing adapter.
  EXPECT_EQ(ENODEV, pb->pfnOpen(&pv));
  osp::WifiProfileSettings settings{};
  size_t size = 0;
  uint8_t ab[16];
  // A failed open leaves no handle, and these calls must answer a null one with EINVAL instead of
  // using it.
  EXPECT_EQ(EINVAL, pb->pfnSetProfile(nullptr, kIf, &settings));
  EXPECT_EQ(EINVAL, pb->pfnDeleteProfile(nullptr, kIf, "Lab"));
  EXPECT_EQ(EINVAL, pb->pfnGetProfileLabel(nullptr, kIf, "Lab", ab, sizeof(ab), &size));
  EXPECT_EQ(EINVAL, pb->pfnSetProfileLabel(nullptr, kIf, "Lab", ab, sizeof(ab)));
  EXPECT_EQ(EINVAL, pb->pfnConnectSsid(nullptr, kIf, ab, 3));
  EXPECT_EQ(EINVAL, pb->pfnDisconnect(nullptr, kIf));

  std::filesystem::create_directories(cfg.Lists());
  COsDnsNics osdnsnics(nullptr);
  // The request is well formed and its file lies in the lists folder, so the absent service is the
  // only reason left for the refusal.
  EXPECT_FALSE(osdnsnics.NicsSet((cfg.Lists() + "/join.req").c_str(), Request(ByName("Lab")).c_str()));
  EXPECT_TRUE(testlog.Has("usbpnp>>> COsDnsNics::NicsSet: exit WLAN not installed..."));
  // Joining fails without the service, but reverting succeeds, as there is nothing to undo.
  EXPECT_TRUE(osdnsnics.NicsRevert("revert.req", ""));
  EXPECT_TRUE(testlog.Has("usbpnp>>> COsDnsNics::NicsRevert: exit WLAN not installed..."));
}

}  // namespace
