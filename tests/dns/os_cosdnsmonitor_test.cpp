// The querier's answer handling on crafted datagrams, one step below its
// threads: the filter, the devices built from records, their arrival,
// refresh, goodbye, expiry and adapter removal, the owner's callback and
// "net.list"; and the query packets it sends.
#include "os_cosdnsmonitor.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "dns_test_msg.h"
#include "os_cosdevicelist.h"
#include "os_cosdnsnics.h"
#include "os_cosmem.h"
#include "os_cosmonitorstate.h"
#include "test_access.h"
#include "test_files.h"
#include "test_log.h"
#include "test_process.h"
#include "../device/support/device_test_util.h"
// The querier's steps are internal: these tests drive them without its
// threads and sockets, which the namespace tests cover.
#include "internal/dns/cosdnsmonitor_impl.h"

namespace {

using dnstest::Answer;

uint32_t Ip(const char* a_sz) {
  in_addr a{};
  inet_pton(AF_INET, a_sz, &a);
  return ntohl(a.s_addr);
}

// Holds one querier that is never started: each test feeds it datagrams or calls its internal
// steps on the test's own thread, then looks at the collected events, the device list and
// "net.list".
class DnsMonitor : public ::testing::Test {
 protected:
  // Sets by hand what the tests need from a start: the service name, the callback and its owner.
  // MonitorStart is not called, so no socket or thread takes part and each step runs when the test
  // asks for it.
  DnsMonitor() {
    OsMonitorSetServiceRunning(true);
    mon = new COsDnsMonitor(&config, &filter);
    p = ostest::Impl(*mon);
    cosdnsmonitor::SetServiceNames(p, "_scanner._tcp.local");
    p->pfncallback = &DnsMonitor::OnEvent;
    p->pvOwner = this;
    lo = if_nametoindex("lo");
    // The driver's model data for the scanners the answers announce.
    OsUsbFind model = devtest::Device(OS_USBWIRE_ETHER, 0x4a9, 0x1234, "");
    std::strcpy(model.szFolder, "qxr_s1");
    std::strcpy(model.szModelName, "S1");
    // Differs on purpose from the displayname in kTxt, so that a test can tell which of the two
    // names ends up in the event.
    std::strcpy(model.szDeviceFriendlyName, "driver's name");
    EXPECT_TRUE(config.LinkCreate(&model));
  }
  // The querier was given pointers to config and filter, so it is deleted here in the body, before
  // the members are destroyed.
  ~DnsMonitor() override {
    delete mon;
    OsMonitorSetServiceRunning(false);
  }

  // Static because the querier takes a plain function pointer; the fixture comes back through
  // a_pv. The device is copied, so the tests can check it after the callback has returned and the
  // list has changed.
  static void OnEvent(OsUsbFind* a_posusbfind, void* a_pv) {
    DnsMonitor* t = static_cast<DnsMonitor*>(a_pv);
    t->events.push_back(*a_posusbfind);
    if (t->snapshotInCallback) {
      // The owner may call back into the querier from its callback.
      COsDeviceList* s = t->mon->CacheGetSnapshot();
      // Records only whether there was a snapshot: 1 for a list, 0 for null, which is what comes
      // back once the last scanner has gone.
      t->snapshotSizes.push_back(s != nullptr ? 1 : 0);
      OsMemDelete(s);
    }
  }

  // One datagram as the adapter layer hands it over from the loopback adapter.
  void Feed(const std::vector<uint8_t>& a_bytes) {
    // Zeroed as a whole before the fields are set, so that whatever is not filled in below reads
    // as zero or as an empty string.
    auto pkt = std::make_unique<OsDnsPacket>();
    std::memset(pkt.get(), 0, sizeof(*pkt));
    // A failed ASSERT returns from Feed alone, not from the test: the datagram is then not
    // handled, and the test's later checks fail as well.
    ASSERT_LE(a_bytes.size(), sizeof(pkt->abInline));
    std::memcpy(pkt->abInline, a_bytes.data(), a_bytes.size());
    pkt->u32Length = uint32_t(a_bytes.size());
    pkt->osnicaddress.u32Family = kOsNicFamilyInet;
    // The devices built from this datagram carry this index as their lAdapterIndex, and a vanished
    // adapter takes its scanners along by the same number.
    pkt->osnicaddress.u32AdapterIndex = lo;
    pkt->osnicaddress.u32Wire = OS_USBWIRE_ETHER;
    std::strcpy(pkt->osnicaddress.szDescription, "loopback");
    std::strcpy(pkt->osnicaddress.szGuid, "{00000000-0000-0000-0000-000000000001}");
    cosdnsmonitor::HandleDatagram(p, pkt.get());
    // Handling a datagram and telling the owner are two steps. Without this call the events the
    // tests count would stay pending, as the adapter test shows between its two calls.
    cosdnsmonitor::DeliverPending(p);
  }
  void Feed(const Answer& a_answer) { Feed(a_answer.Bytes()); }

  // Counts under the list's lock: GetFirst is asked to take it, and the walk must reach Unlock
  // even when the list is empty, so do not return from inside the loop.
  size_t Devices() {
    size_t n = 0;
    for (OsUsbFind* d = p->posdevicelist->GetFirst("test", __FILE__, __LINE__, true); d;
         d = p->posdevicelist->GetNext(d))
      n++;
    p->posdevicelist->Unlock();
    return n;
  }
  // Reads the file anew at each call, so a test sees what the last step wrote; keep the result in
  // a variable to check one state several times.
  std::string NetList() { return ostest::ReadFile(cfg.Lists() + "/net.list"); }

  // The order of these members matters: cfg is built from dir's path, and members are destroyed in
  // reverse, so mem and log outlast the lists and the directory.
  ostest::TestMem mem;
  ostest::TestLog log{0x2005};
  ostest::TempDir dir;
  devtest::Cfg cfg{dir.Path()};
  COsDeviceList config;
  COsDeviceList filter;
  COsDnsMonitor* mon = nullptr;
  COsDnsMonitorImpl* p = nullptr;
  uint32_t lo = 0;
  std::vector<OsUsbFind> events;
  bool snapshotInCallback = false;
  std::vector<int> snapshotSizes;
};

// The vid and pid are hexadecimal text and match the model linked in the fixture: "04a9" is 0x4a9.
// The "]]>" in mdl would end an XML CDATA section early, so it tests that "net.list" stays well
// formed.
const std::vector<std::string> kTxt = {"displayname=Scan One", "vid=04a9", "pid=1234", "sn=SN1", "mdl=M]]>1"};

TEST_F(DnsMonitor, OneDatagramAnnouncesTheScannerOnceAndWritesNetList) {
  Answer a;
  a.Instance("Scan One", "scanone.local", Ip("127.0.0.9"), 9400, kTxt);
  Feed(a);
  ASSERT_EQ(events.size(), 1u);
  // A reference into the vector, which another event could move. All checks through it therefore
  // come before the next Feed.
  const OsUsbFind& d = events[0];
  EXPECT_EQ(d.lPnp, 1);
  EXPECT_STREQ(d.szMdnsName, "Scan One._scanner._tcp.local");
  EXPECT_STREQ(d.szService, "_scanner._tcp.local");
  EXPECT_STREQ(d.szHost, "scanone.local");
  EXPECT_STREQ(d.szLockPortOut, "9400");
  EXPECT_STREQ(d.szIpv4, "127.0.0.9");
  EXPECT_EQ(d.lVid, 0x4a9u);
  EXPECT_EQ(d.lPid, 0x1234u);
  EXPECT_STREQ(d.szNetSerialNumber, "SN1");
  EXPECT_STREQ(d.szDeviceFriendlyName, "Scan One");  // the scanner's own name stays
  // The folder is not in any record: it comes from the driver's model data, found by the vid and
  // pid of the TXT record.
  EXPECT_STREQ(d.szFolder, "qxr_s1");
  EXPECT_EQ(d.lAdapterIndex, int32_t(lo));
  EXPECT_STREQ(d.szNicGuid, "{00000000-0000-0000-0000-000000000001}");
  // The same answer again refreshes; it announces nothing new.
  Feed(a);
  EXPECT_EQ(events.size(), 1u);
  EXPECT_EQ(Devices(), 1u);
  const std::string list = NetList();
  EXPECT_NE(list.find("Scan One._scanner._tcp.local"), std::string::npos) << list;
  const std::string path = cfg.Lists() + "/net.list";
  ostest::RunOptions options;
  options.err = ostest::RunOptions::Err::kKeep;  // xmllint's complaints in the test's output
  // xmllint ends with 0 only for a well-formed file, which covers the "]]>" in the model name.
  EXPECT_EQ(ostest::RunProgram({"xmllint", "--noout", path}, options), 0) << list;
}

TEST_F(DnsMonitor, RecordsInSeparateDatagramsAnnounceOnceTheLastCompletesIt) {
  const std::string inst = "Scan Two._scanner._tcp.local";
  // PTR, SRV and TXT arrive one at a time. Together they give name, port and ids but no IPv4
  // address, so the owner hears nothing yet.
  Feed(Answer().Ptr("_scanner._tcp.local", inst));
  Feed(Answer().Srv(inst, "scantwo.local", 9500));
  Feed(Answer().Txt(inst, kTxt));
  EXPECT_TRUE(events.empty());
  // A refresh of known hosts alone holds no service record: nothing happens.
  Feed(Answer().A("scantwo.local", Ip("127.0.0.10")));
  EXPECT_TRUE(events.empty());
  // The address counts this time because a service record travels in the same datagram; the SRV
  // heard earlier ties scantwo.local to the instance.
  Feed(Answer().Txt(inst, kTxt).A("scantwo.local", Ip("127.0.0.10")));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_STREQ(events[0].szIpv4, "127.0.0.10");
}

TEST_F(DnsMonitor, AnAddressBeforeTheSrvThatNamesItsHostJoinsTheSameDevice) {
  const std::string inst = "Scan Two._scanner._tcp.local";
  // When the A record is read in packet order, no device has the host scantwo.local yet; only the
  // SRV after it makes the link. The address must still reach that one device.
  Feed(Answer()
           .Ptr("_scanner._tcp.local", inst)
           .A("scantwo.local", Ip("127.0.0.10"))
           .Srv(inst, "scantwo.local", 9500)
           .Txt(inst, kTxt));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_STREQ(events[0].szIpv4, "127.0.0.10");
  EXPECT_EQ(Devices(), 1u);
}

TEST_F(DnsMonitor, AGoodbyeRemovesTheScannerAndTellsTheOwner) {
  Feed(Answer().Instance("Scan One", "scanone.local", Ip("127.0.0.9"), 9400, kTxt));
  ASSERT_EQ(events.size(), 1u);
  // The last argument is the TTL, and 0 is the mDNS goodbye. The SRV alone is enough to withdraw
  // the scanner, without the PTR and TXT.
  Feed(Answer().Srv("Scan One._scanner._tcp.local", "scanone.local", 9400, 0));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].lPnp, 2);
  EXPECT_EQ(events[1].lTtl, 0u);
  EXPECT_EQ(Devices(), 0u);
  EXPECT_EQ(NetList().find("Scan One"), std::string::npos);
}

TEST_F(DnsMonitor, AnAddressGoodbyeWithdrawsTheAddressNotTheScanner) {
  Feed(Answer().Instance("Scan One", "scanone.local", Ip("127.0.0.9"), 9400, kTxt));
  ASSERT_EQ(events.size(), 1u);
  // A move: the new address, then the old one's goodbye (and the other way round).
  const std::string inst = "Scan One._scanner._tcp.local";
  // The address goes from .9 to .19 here and from .19 to .29 in the next datagram, where the
  // goodbye comes first. The SRV with its normal TTL keeps the service itself alive in both.
  Feed(Answer()
           .Srv(inst, "scanone.local", 9400)
           .A("scanone.local", Ip("127.0.0.19"))
           .A("scanone.local", Ip("127.0.0.9"), 0));
  Feed(Answer()
           .Srv(inst, "scanone.local", 9400)
           .A("scanone.local", Ip("127.0.0.19"), 0)
           .A("scanone.local", Ip("127.0.0.29")));
  // Each move is told to the owner, at the address the scanner has now.
  ASSERT_EQ(events.size(), 3u);
  // Both moves come as arrivals (1) with the new address. No removal (2) is told in between, not
  // even when the old address is withdrawn before the new one is read.
  EXPECT_EQ(events[1].lPnp, 1);
  EXPECT_STREQ(events[1].szIpv4, "127.0.0.19");
  EXPECT_EQ(events[2].lPnp, 1);
  EXPECT_STREQ(events[2].szIpv4, "127.0.0.29");
  COsDeviceList* s = mon->CacheGetSnapshot();
  ASSERT_NE(s, nullptr);
  OsUsbFind* d = s->GetFirst("test", __FILE__, __LINE__, true);
  ASSERT_NE(d, nullptr);
  EXPECT_STREQ(d->szIpv4, "127.0.0.29");
  // One entry only: the moves changed the device in place. The snapshot is the caller's own list,
  // so it is unlocked and then deleted.
  EXPECT_EQ(s->GetNext(d), nullptr);
  s->Unlock();
  OsMemDelete(s);
}

// A withdrawn service goes at once, whatever address records of its host
// (which stays) come with the goodbye or after it.
TEST_F(DnsMonitor, AGoodbyeBesideItsHostsAddressesRemovesTheScanner) {
  const std::string inst = "Scan One._scanner._tcp.local";
  // Builds a new answer at each call, so a case can add addresses to its own copy. All three
  // service records have TTL 0, while addresses added later keep a normal one.
  auto Goodbye = [&] {
    return Answer().Ptr("_scanner._tcp.local", inst, 0).Srv(inst, "scanone.local", 9400, 0).Txt(inst, kTxt, 0);
  };
  struct Case {
    const char* szName;
    Answer answer;
  };
  const Case acase[] = {
      {"the goodbye alone", Goodbye()},
      {"the addresses after it", Goodbye().A("scanone.local", Ip("127.0.0.9")).Aaaa("scanone.local")},
      {"the addresses first", Answer()
                                  .A("scanone.local", Ip("127.0.0.9"))
                                  .Aaaa("scanone.local")
                                  .Ptr("_scanner._tcp.local", inst, 0)
                                  .Srv(inst, "scanone.local", 9400, 0)
                                  .Txt(inst, kTxt, 0)},
      {"the SRV's goodbye and an address",
       Answer().Srv(inst, "scanone.local", 9400, 0).A("scanone.local", Ip("127.0.0.9"))},
  };
  for (const Case& c : acase) {
    SCOPED_TRACE(c.szName);
    // All cases share one querier. The events are cleared, but the device list is not: each case
    // relies on the one before having removed its scanner.
    events.clear();
    Feed(Answer().Instance("Scan One", "scanone.local", Ip("127.0.0.9"), 9400, kTxt));
    ASSERT_EQ(events.size(), 1u);
    ASSERT_NE(NetList().find("Scan One"), std::string::npos);
    Feed(c.answer);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].lPnp, 2);
    EXPECT_STREQ(events[1].szMdnsName, inst.c_str());
    EXPECT_EQ(Devices(), 0u);
    // Searches for the host name rather than the scanner's, so an entry rebuilt from the address
    // records alone would be found too.
    EXPECT_EQ(NetList().find("scanone"), std::string::npos) << NetList();
    // The goodbye again, with the host's addresses: nothing comes back.
    Feed(Goodbye().A("scanone.local", Ip("127.0.0.9")));
    EXPECT_EQ(events.size(), 2u);
    EXPECT_EQ(Devices(), 0u);
    EXPECT_EQ(NetList().find("scanone"), std::string::npos) << NetList();
  }
}

TEST_F(DnsMonitor, TwoScannersOfOneHostAreTwoAndAGoodbyeTakesOnlyItsOwn) {
  const std::string one = "Scan One._scanner._tcp.local";
  const std::string two = "Scan Two._scanner._tcp.local";
  const std::vector<std::string> txt2 = {"displayname=Scan Two", "vid=04a9", "pid=1234", "sn=SN2"};
  // One A record serves both instances, as their SRV records name the same host. The port comes
  // from each one's own SRV, and that must keep them apart.
  Feed(Answer()
           .Ptr("_scanner._tcp.local", one)
           .Srv(one, "box.local", 9400)
           .Txt(one, kTxt)
           .Ptr("_scanner._tcp.local", two)
           .Srv(two, "box.local", 9500)
           .Txt(two, txt2)
           .A("box.local", Ip("127.0.0.9")));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(Devices(), 2u);
  // The checks go by instance name, so the order in which the two are announced does not matter.
  for (const OsUsbFind& e : events) {
    EXPECT_STREQ(e.szIpv4, "127.0.0.9");
    EXPECT_STREQ(e.szLockPortOut, std::string(e.szMdnsName) == one ? "9400" : "9500");
  }
  // The address of the shared host comes with a live TTL beside the goodbye. It must neither bring
  // back the first scanner nor remove the second.
  Feed(Answer()
           .Ptr("_scanner._tcp.local", one, 0)
           .Srv(one, "box.local", 9400, 0)
           .Txt(one, kTxt, 0)
           .A("box.local", Ip("127.0.0.9")));
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2].lPnp, 2);
  EXPECT_STREQ(events[2].szMdnsName, one.c_str());
  ASSERT_EQ(Devices(), 1u);
  const std::string list = NetList();
  EXPECT_EQ(list.find("Scan One"), std::string::npos) << list;
  EXPECT_NE(list.find(two), std::string::npos) << list;
  // The one left keeps its own port, and its host's address refreshes it.
  COsDeviceList* s = mon->CacheGetSnapshot();
  ASSERT_NE(s, nullptr);
  OsUsbFind* d = s->GetFirst("test", __FILE__, __LINE__, true);
  ASSERT_NE(d, nullptr);
  EXPECT_STREQ(d->szMdnsName, two.c_str());
  EXPECT_STREQ(d->szLockPortOut, "9500");
  EXPECT_NE(d->lTtl, 0u);
  s->Unlock();
  OsMemDelete(s);
}

// A scanner that stops without a goodbye and is announced at once by a
// new responder: another host, address and lock port.
TEST_F(DnsMonitor, AScannerAnnouncedFromANewPlaceIsToldToTheOwnerAgain) {
  Feed(Answer().Instance("Scan One", "scanone.local", Ip("127.0.0.9"), 9400, kTxt));
  ASSERT_EQ(events.size(), 1u);
  // The instance name is the same while host, address and port all change. The name decides
  // identity, so this updates the known device and does not add a second one.
  Feed(Answer().Instance("Scan One", "scanone-2.local", Ip("127.0.0.19"), 9410, kTxt));
  ASSERT_EQ(events.size(), 2u);
  // The move is told as one more arrival, with no removal before it; an owner must take an arrival
  // for a known name as an update.
  EXPECT_EQ(events[1].lPnp, 1);
  EXPECT_STREQ(events[1].szIpv4, "127.0.0.19");
  EXPECT_STREQ(events[1].szLockPortOut, "9410");
  EXPECT_STREQ(events[1].szFolder, "qxr_s1");
  EXPECT_EQ(Devices(), 1u);
  EXPECT_NE(NetList().find("127.0.0.19"), std::string::npos) << NetList();
  // Heard again where it is: nothing new to tell.
  Feed(Answer().Instance("Scan One", "scanone-2.local", Ip("127.0.0.19"), 9410, kTxt));
  EXPECT_EQ(events.size(), 2u);
}

TEST_F(DnsMonitor, TheOwnerMayCallBackIntoTheQuerierFromItsCallback) {
  snapshotInCallback = true;
  // A snapshot taken while the device list were still locked would never
  // return: run it where a hang shows as a failure.
  auto done = std::async(std::launch::async, [this] {
    Feed(Answer().Instance("Scan One", "scanone.local", Ip("127.0.0.9"), 9400, kTxt));
    Feed(Answer().Srv("Scan One._scanner._tcp.local", "scanone.local", 9400, 0));
  });
  if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "the callback ran with the device list locked";
    // A plain return would not end the test: the future of std::async waits in its destructor for
    // the thread that hangs. Leaving the process at once reports the failure instead.
    std::_Exit(1);
  }
  // The arrival finds a list; the goodbye finds null, because the device has left the list before
  // the owner is told.
  EXPECT_EQ(snapshotSizes, (std::vector<int>{1, 0}));
}

TEST_F(DnsMonitor, DevicesWithEmptyNamesAreNotOneDevice) {
  // Two instances whose hosts are not known yet: the empty host names say
  // nothing about identity.
  for (const char* inst : {"y._scanner._tcp.local", "x._scanner._tcp.local"}) {
    OsUsbFind w = devtest::Zero();
    w.lAdapterIndex = int32_t(lo);
    std::strcpy(w.szMdnsName, inst);
    w.lTtl = 120;
    // Type 12 is PTR. The call goes straight to the step that matches a record to a device, with
    // no datagram and no filter before it. The TTL is 120 because 0 would mean a goodbye.
    ASSERT_TRUE(cosdnsmonitor::AddServiceRecord(p, 12, &w));
  }
  EXPECT_EQ(Devices(), 2u);
  OsUsbFind w = devtest::Zero();
  w.lAdapterIndex = int32_t(lo);
  std::strcpy(w.szMdnsName, "i._scanner._tcp.local");
  w.lTtl = 120;
  ASSERT_TRUE(cosdnsmonitor::AddServiceRecord(p, 12, &w));
  EXPECT_EQ(Devices(), 3u);
  // Names compare as DNS names do, without regard to case.
  std::strcpy(w.szMdnsName, "I._SCANNER._tcp.local");
  // Type 16 is TXT. It matches the device started by the PTR although the case differs, so the
  // count stays at 3.
  ASSERT_TRUE(cosdnsmonitor::AddServiceRecord(p, 16, &w));
  EXPECT_EQ(Devices(), 3u);
  // An address names a host, not a scanner: alone it starts no device.
  OsUsbFind a = devtest::Zero();
  a.lAdapterIndex = int32_t(lo);
  std::strcpy(a.szHost, "z.local");
  a.lTtl = 120;
  // Type 1 is A. With no device on z.local the record has nothing to join, and the false result
  // says so.
  EXPECT_FALSE(cosdnsmonitor::AddServiceRecord(p, 1, &a));
  EXPECT_EQ(Devices(), 3u);
}

TEST_F(DnsMonitor, AMalformedDatagramIsDroppedWithOneTraceLine) {
  Answer a;
  a.Instance("Scan One", "scanone.local", Ip("127.0.0.9"), 9400, kTxt);
  std::vector<uint8_t> bytes = a.Bytes();
  // Byte 7 is the low byte of the header's answer count, so the parser runs out of data after the
  // real records.
  bytes[7] = 9;  // more answers than it holds
  Feed(bytes);
  bytes = a.Bytes();
  // The first name starts right after the 12-byte header. 0xC0 with 12 is a compression pointer to
  // offset 12, its own place, which a decoder without a limit would follow for ever.
  bytes[12] = 0xC0;  // the first name points at itself
  bytes[13] = 12;
  Feed(bytes);
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(Devices(), 0u);
  // The records in front of the broken place are given up too: a datagram counts as a whole or not
  // at all.
  EXPECT_EQ(p->i32Records, 0);
  EXPECT_EQ(log.Count("malformed datagram dropped"), 2);
}

TEST_F(DnsMonitor, TheFilterKeepsServiceRecordsAndTheAddressesTheyName) {
  // Another service: nothing is kept.
  Feed(Answer().Instance("P", "p.local", Ip("127.0.0.3"), 631, {"x=1"}, "_ipp._tcp.local"));
  EXPECT_EQ(Devices(), 0u);
  // A service name written in capitals is the same service.
  const std::string inst = "Scan One._SCANNER._TCP.local";
  Answer a;
  a.Ptr("_SCANNER._TCP.local", inst).Srv(inst, "scanone.local", 9400).Txt(inst, kTxt);
  a.A("scanone.local", Ip("127.0.0.9")).A("stranger.local", Ip("127.0.0.66")).Aaaa("scanone.local");
  Feed(a);
  ASSERT_EQ(events.size(), 1u);
  int kept = 0, dropped = 0;
  // The filter does not close the gaps: a dropped record stays in the array with its type set to
  // 0xFFFF. Code that walks the records has to skip those.
  for (int32_t i = 0; i < p->i32Records; i++) (p->aosdnsrecord[i].u16Type == 0xFFFF ? dropped : kept)++;
  // PTR, SRV, TXT and both addresses of scanone.local. The AAAA is kept as well, though it does
  // not lead to an announcement by itself.
  EXPECT_EQ(kept, 5);
  EXPECT_EQ(dropped, 1);  // the stranger's address
}

TEST_F(DnsMonitor, AnInstanceWithOnlyAnIpv6AddressIsNeverAnnounced) {
  const std::string inst = "Six._scanner._tcp.local";
  Feed(Answer().Ptr("_scanner._tcp.local", inst).Srv(inst, "six.local", 9400).Txt(inst, kTxt).Aaaa("six.local"));
  EXPECT_TRUE(events.empty());
  // The device is in the list, waiting for an IPv4 address; being listed and being announced are
  // separate states.
  EXPECT_EQ(Devices(), 1u);
}

TEST_F(DnsMonitor, ASilentScannerGoesWithTheNextDatagramAfterItsExpiry) {
  ostest::ScopedEnv env("OSTEST_TIME_DIVISOR", "130");  // 1 s
  Feed(Answer().Instance("Scan One", "scanone.local", Ip("127.0.0.9"), 9400, kTxt));
  ASSERT_EQ(events.size(), 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));
  EXPECT_EQ(Devices(), 1u);  // nothing handled since: it stays
  // Any handled datagram makes the querier look for expired devices. The removal of the first
  // scanner is told before the arrival of the second, hence the order of events 1 and 2.
  Feed(Answer().Instance("Scan Two", "scantwo.local", Ip("127.0.0.10"), 9400, kTxt));
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1].lPnp, 2);
  EXPECT_STREQ(events[1].szMdnsName, "Scan One._scanner._tcp.local");
  EXPECT_EQ(events[2].lPnp, 1);
  EXPECT_EQ(Devices(), 1u);
}

TEST_F(DnsMonitor, AVanishedAdapterTakesItsScannersAlong) {
  Feed(Answer().Instance("Scan One", "scanone.local", Ip("127.0.0.9"), 9400, kTxt));
  ASSERT_EQ(events.size(), 1u);
  OsSocketInfo info{};
  // An index none of the devices has: the callback must leave the scanners of other adapters
  // alone.
  info.osnicaddress.u32AdapterIndex = lo + 100;
  cosdnsmonitor::AdapterCallback(p, &info);
  cosdnsmonitor::DeliverPending(p);
  EXPECT_EQ(Devices(), 1u);
  info.osnicaddress.u32AdapterIndex = lo;
  cosdnsmonitor::AdapterCallback(p, &info);
  EXPECT_EQ(events.size(), 1u);  // told once the adapter layer lets go
  cosdnsmonitor::DeliverPending(p);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].lPnp, 2);
  EXPECT_EQ(Devices(), 0u);
}

TEST_F(DnsMonitor, StaticIpScannersAreSeededFromTheDriversAndTheFilter) {
  OsUsbFind c = devtest::Device(OS_USBPIPE_STATICIP, 0x4b8, 0x140, "");
  std::strcpy(c.szFolder, "qxr_s1");
  ASSERT_TRUE(config.LinkCreate(&c));
  // The two lists each give one half: config says which driver folder handles the model, the
  // filter gives the address to use. The seeding pairs them by vid and pid into one device.
  OsUsbFind f = devtest::Device(OS_USBPIPE_STATICIP, 0x4b8, 0x140, "");
  std::strcpy(f.szIpv4, "10.1.2.3");
  ASSERT_TRUE(filter.LinkCreate(&f));
  cosdnsmonitor::SeedStaticIp(p);
  COsDeviceList* s = mon->CacheGetSnapshot();
  ASSERT_NE(s, nullptr);
  OsUsbFind* d = s->GetFirst("test", __FILE__, __LINE__, true);
  ASSERT_NE(d, nullptr);
  EXPECT_STREQ(d->szIpv4, "10.1.2.3");
  // The largest positive 32-bit value: no record ever refreshes such a scanner, so it must not
  // expire like one that was heard.
  EXPECT_EQ(d->lTtl, 0x7FFFFFFFu);
  EXPECT_EQ(d->bInUse, 1);
  EXPECT_EQ(d->bFound, 1);
  EXPECT_EQ(s->GetNext(d), nullptr);
  s->Unlock();
  OsMemDelete(s);
  EXPECT_TRUE(events.empty());
}

TEST_F(DnsMonitor, TheCapturePathJoinsDevicesThroughTheRecordStore) {
  Answer a;
  a.Instance("Scan One", "scanone.local", Ip("127.0.0.9"), 9400, kTxt);
  a.Instance("Scan Two", "scantwo.local", Ip("127.0.0.10"), 9500, kTxt);
  p->posdnsrecordmgr = OsMemNew(COsDnsRecordMgr);  // made by the start, deleted by the stop
  auto pkt = std::make_unique<OsDnsPacket>();
  std::memset(pkt.get(), 0, sizeof(*pkt));
  pkt->osnicaddress.u32AdapterIndex = lo;
  pkt->osnicaddress.u32Wire = OS_USBWIRE_ETHER;
  // The message is passed beside the packet, which only supplies the adapter here; its own buffer
  // stays zeroed.
  ASSERT_TRUE(cosdnsmonitor::CaptureResourceRecords(p, pkt.get(), a.Bytes().data(), a.Bytes().size()));
  // Both instances carry the same TXT data, serial number included, and are still two devices
  // because their names differ.
  EXPECT_EQ(Devices(), 2u);
  // The same again finds both: nothing is added or removed.
  ASSERT_TRUE(cosdnsmonitor::CaptureResourceRecords(p, pkt.get(), a.Bytes().data(), a.Bytes().size()));
  EXPECT_EQ(Devices(), 2u);
  EXPECT_TRUE(events.empty());
  COsDeviceList* s = mon->CacheGetSnapshot();
  ASSERT_NE(s, nullptr);
  OsUsbFind* d = s->GetFirst("test", __FILE__, __LINE__, true);
  ASSERT_NE(d, nullptr);
  EXPECT_STREQ(d->szMdnsName, "Scan One._scanner._tcp.local");
  EXPECT_EQ(d->abIpv4[3], 9);
  EXPECT_STREQ(d->szLockPortOut, "9400");
  s->Unlock();
  OsMemDelete(s);
}

TEST(DnsMonitorQuery, ServiceListsAndTheQueryPackets) {
  ostest::TestMem mem;
  COsDeviceList config, filter;
  COsDnsMonitor mon(&config, &filter);
  COsDnsMonitorImpl* p = ostest::Impl(mon);
  // Null, an empty text and a lone comma all leave no service name to ask for, so the start is
  // refused.
  EXPECT_FALSE(mon.MonitorStart(nullptr, nullptr, nullptr));
  EXPECT_FALSE(mon.MonitorStart("", nullptr, nullptr));
  EXPECT_FALSE(mon.MonitorStart(",", nullptr, nullptr));
  EXPECT_EQ(mon.SendQuery(OS_DNSQUERY_UNICAST, 1, 0), OS_STS_FAIL);
  // Empty pieces between commas are skipped and not counted.
  EXPECT_EQ(cosdnsmonitor::SetServiceNames(p, ",_scanner._tcp.local,"), 1);
  // The list holds eight names. The ninth is left out without an error, so the result is 8 and "h"
  // is the last one kept.
  EXPECT_EQ(cosdnsmonitor::SetServiceNames(p, "a,b,c,d,e,f,g,h,i"), 8);
  EXPECT_STREQ(p->aszService[7], "h");
  ASSERT_EQ(cosdnsmonitor::SetServiceNames(p, "_scanner._tcp.local"), 1);
  uint8_t ab[512];
  // Id 0x1234, no flags, one question; then the name as length-prefixed labels, type 12 (PTR) and
  // class 0x8001. The top bit of the class asks for a unicast reply. That makes 12 + 21 + 4 = 37
  // bytes.
  const uint8_t kQu[] = {0x12, 0x34, 0, 0,   0,   1,   0,   0, 0,   0,   0,   0,   8,   '_', 's', 'c', 'a',  'n', 'n',
                         'e',  'r',  4, '_', 't', 'c', 'p', 5, 'l', 'o', 'c', 'a', 'l', 0,   0,   12,  0x80, 1};
  ASSERT_EQ(cosdnsmonitor::BuildQuery(p, ab, sizeof(ab), 0x1234, 0x8001), 37u);
  EXPECT_EQ(std::memcmp(ab, kQu, 37), 0);
  ASSERT_EQ(cosdnsmonitor::BuildQuery(p, ab, sizeof(ab), 0, 1), 37u);
  EXPECT_EQ(ab[0] | ab[1], 0);
  EXPECT_EQ(ab[35], 0);
  EXPECT_EQ(ab[36], 1);
  // Two names, two questions.
  ASSERT_EQ(cosdnsmonitor::SetServiceNames(p, "_scanner._tcp.local,_uscan._tcp.local"), 2);
  // The second question is written in full, with no pointer to the shared "_tcp.local": 7 + 5 + 6
  // + 1 bytes of name and 4 of type and class make 23.
  EXPECT_EQ(cosdnsmonitor::BuildQuery(p, ab, sizeof(ab), 0, 1), 37u + 23u);
  EXPECT_EQ(ab[5], 2);
}

TEST(DnsMonitorNames, TypesClassesAndNamesOfAMessage) {
  struct Case {
    uint32_t value;
    const char* type;
    const char* klass;
  };
  // A type is looked up as the whole number, a class without its top bit, which becomes QU or QM:
  // 0x80FF is class 255 with the bit set, so "ALL/QU". Unknown values print in full as
  // hexadecimal.
  for (const Case& c : {Case{1, "A", "INTERNET/QM"}, Case{33, "SRV", "0x21"}, Case{99, "0x63", "0x63"},
                        Case{0x8001, "0x8001", "INTERNET/QU"}, Case{255, "ALL", "ALL/QM"},
                        Case{0xFF01, "WINS", "0xff01"}, Case{41, "OPT", "0x29"}, Case{0x80FF, "0x80ff", "ALL/QU"}}) {
    EXPECT_STREQ(COsDnsMonitor::TypeName(c.value), c.type) << c.value;
    EXPECT_STREQ(COsDnsMonitor::ClassName(c.value), c.klass) << c.value;
  }
  dnstest::Msg m;
  // "local" takes bytes 12 to 18 with its closing zero, so "host" starts at 19 and ends in a
  // pointer back to 12.
  m.Header(0, 0).Name("local").Label("host").Ptr(12);
  char sz[32] = "";
  size_t cursor = 19;
  ASSERT_TRUE(COsDnsMonitor::DecodeName(sz, sizeof(sz), m.b.data(), m.Size(), &cursor, 0));
  EXPECT_STREQ(sz, "host.local");
  // The cursor stops after the two pointer bytes, not after the name they lead to, so that reading
  // can go on with the next field.
  EXPECT_EQ(cursor, m.Size());
  size_t at = 12;
  // With 1 as the last argument the name is appended to the text already in sz and the cursor
  // stays where it was; with 0 the text is replaced and the cursor moves on.
  ASSERT_TRUE(COsDnsMonitor::DecodeName(sz, sizeof(sz), m.b.data(), m.Size(), &at, 1));
  EXPECT_STREQ(sz, "host.locallocal");
  EXPECT_EQ(at, 12u);
  // A size the text does not fit: never written past.
  char small[6];
  cursor = 19;
  // "host.local" needs 11 bytes with its end. The call fails and leaves an empty string, not a
  // shortened name that could pass for another host.
  EXPECT_FALSE(COsDnsMonitor::DecodeName(small, sizeof(small), m.b.data(), m.Size(), &cursor, 0));
  EXPECT_EQ(small[0], 0);
}

}  // namespace
