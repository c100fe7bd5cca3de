// The DNS record store: refresh and replacement by adapter, type and owner
// name, ageing by time to live, withdrawal of an instance with its pointer,
// the join into a device, and its bound.
#include "os_cosdnsrecord.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "test_log.h"

namespace {

constexpr uint16_t kA = 1, kPtr = 12, kTxt = 16, kAaaa = 28, kSrv = 33;

// Records are large: they live on the heap.
std::unique_ptr<OsDnsRecord> Rec(uint16_t type, const char* name, uint32_t ttl, uint32_t adapter = 1) {
  auto r = std::make_unique<OsDnsRecord>();
  // Zeroing the whole record matters to the builders below: each sets only its own part of the
  // data, and Txt counts up from the zero left in u32Count.
  std::memset(r.get(), 0, sizeof(*r));
  r->u16Type = type;
  r->u32Ttl = ttl;
  std::strcpy(r->szName, name);
  r->osnicaddress.u32AdapterIndex = adapter;
  // JoinsSrvPtrTxtAndAIntoOneDevice expects this value back as OS_USBWIRE_ETHER, so the two must
  // change together.
  r->osnicaddress.u32Wire = 2;
  std::strcpy(r->osnicaddress.szDescription, "veth0");
  std::strcpy(r->osnicaddress.szGuid, "{00000000-0000-0000-0000-0a0000000001}");
  return r;
}

// The owner name is the service and the instance is only the data. Two pointers of one service on
// one adapter therefore share a key, whatever they point to.
std::unique_ptr<OsDnsRecord> Ptr(const char* target, uint32_t ttl = 4500, uint32_t adapter = 1,
                                 const char* service = "_scanner._tcp.local") {
  auto r = Rec(kPtr, service, ttl, adapter);
  std::strcpy(r->data.szPtrTarget, target);
  return r;
}

std::unique_ptr<OsDnsRecord> Srv(const char* instance, const char* host, uint16_t port, uint32_t ttl = 120,
                                 uint32_t adapter = 1) {
  auto r = Rec(kSrv, instance, ttl, adapter);
  std::strcpy(r->data.srv.szTarget, host);
  r->data.srv.u16Port = port;
  r->data.srv.u16Priority = 1;
  r->data.srv.u16Weight = 2;
  return r;
}

std::unique_ptr<OsDnsRecord> Txt(const char* instance, const std::vector<std::string>& texts, uint32_t ttl = 4500,
                                 uint32_t adapter = 1) {
  auto r = Rec(kTxt, instance, ttl, adapter);
  // The count is the index of the next free slot and grows with each string, empty ones included,
  // so a list of three ends with u32Count 3.
  for (const std::string& s : texts) std::strcpy(r->data.txt.aszText[r->data.txt.u32Count++], s.c_str());
  return r;
}

std::unique_ptr<OsDnsRecord> Addr(const char* host, uint8_t last, uint32_t ttl = 120, uint32_t adapter = 1) {
  auto r = Rec(kA, host, ttl, adapter);
  const uint8_t ab[4] = {10, 0, 0, last};
  std::memcpy(r->data.abIpv4, ab, 4);
  return r;
}

// One batch as the capture path stores it.
void Store(COsDnsRecordMgr& mgr, const std::vector<const OsDnsRecord*>& recs) {
  // The flag is true for the batch's first record and false for the rest, and one unlock closes
  // them all. An empty list would reach the unlock with no locking call before it, so callers pass
  // at least one record.
  bool first = true;
  for (const OsDnsRecord* r : recs) {
    mgr.UpdateAndLock1(r, first, true);
    first = false;
  }
  mgr.UpdateAndUnlock();
}

// A null record with the last flag false makes a pass that stores nothing and drops what has
// expired. Store does not have that effect: a record with a TTL of zero is still counted after it.
void Age(COsDnsRecordMgr& mgr) {
  mgr.UpdateAndLock1(nullptr, true, false);
  mgr.UpdateAndUnlock();
}

std::vector<OsUsbFind> Devices(COsDnsRecordMgr& mgr) {
  std::vector<OsUsbFind> v;
  auto d = std::make_unique<OsUsbFind>();
  // Each step of the walk fills the same buffer again, so a device has to be copied out before the
  // next call. The walk holds the store's lock, and the unlock after the loop is needed even when
  // no device was found.
  for (OsDnsRecord* s = mgr.GetFirstDevice("DnsRecordTest", __FILE__, __LINE__, d.get(), true); s != nullptr;
       s = mgr.GetNextDevice(s, d.get())) {
    v.push_back(*d);
  }
  mgr.Unlock();
  return v;
}

class DnsRecordMgr : public ::testing::Test {
 protected:
  // Members are destroyed in reverse order, so the store goes first, while the memory and log
  // helpers still exist.
  ostest::TestMem mem;
  ostest::TestLog log;
  COsDnsRecordMgr mgr;
};

TEST_F(DnsRecordMgr, EmptyUntilTheFirstRecord) {
  EXPECT_TRUE(mgr.IsEmpty());
  Age(mgr);
  EXPECT_TRUE(mgr.IsEmpty());
  EXPECT_TRUE(Devices(mgr).empty());
}

TEST_F(DnsRecordMgr, SameAdapterTypeAndNameReplaceOtherwiseAdd) {
  auto p1 = Ptr("One._scanner._tcp.local");
  auto p2 = Ptr("Two._scanner._tcp.local");
  Store(mgr, {p1.get(), p2.get()});
  EXPECT_EQ(mgr.GetCount(), 1u);  // the later pointer replaced the first
  // Names in DNS ignore case: this is the same record again.
  auto p3 = Ptr("Three._scanner._tcp.local", 4500, 1, "_Scanner._TCP.Local");
  auto p4 = Ptr("One._scanner._tcp.local", 4500, 2);
  auto a = Addr("one.local", 7);
  // From one record to three: p3 replaces the stored pointer, p4 is added for its adapter 2, and
  // the address is added for its type and name.
  Store(mgr, {p3.get(), p4.get(), a.get()});
  EXPECT_EQ(mgr.GetCount(), 3u);
}

TEST_F(DnsRecordMgr, AZeroTtlRecordIsStoredAndGoesAtTheNextAgeing) {
  // In multicast DNS a TTL of zero announces that a record is withdrawn. The store keeps it until
  // an ageing pass, so the count is 1 before Age and 0 after.
  auto a = Addr("one.local", 7, 0);
  Store(mgr, {a.get()});
  EXPECT_EQ(mgr.GetCount(), 1u);
  Age(mgr);
  EXPECT_EQ(mgr.GetCount(), 0u);
  EXPECT_TRUE(mgr.IsEmpty());
}

TEST_F(DnsRecordMgr, APointerThatExpiresWithdrawsItsInstanceOnItsAdapterOnly) {
  // Only this pointer has run out; the other six records still have 120 seconds or more. What else
  // disappears is therefore due to the withdrawal, not to age: adapter 1 loses PTR, SRV, TXT, A
  // and AAAA, 7 - 5 = 2.
  auto ptr = Ptr("One._scanner._tcp.local", 0);
  auto srv = Srv("One._scanner._tcp.local", "one.local", 9400);
  auto txt = Txt("One._scanner._tcp.local", {"vid=04a9"});
  auto a = Addr("one.local", 7);
  auto aaaa = Rec(kAaaa, "one.local", 120);
  auto aOther = Addr("one.local", 7, 120, 2);
  auto srvOther = Srv("One._scanner._tcp.local", "one.local", 9400, 120, 2);
  Store(mgr, {ptr.get(), srv.get(), txt.get(), a.get(), aaaa.get(), aOther.get(), srvOther.get()});
  EXPECT_EQ(mgr.GetCount(), 7u);
  Age(mgr);
  EXPECT_EQ(mgr.GetCount(), 2u);  // adapter 2's A and SRV stay
}

TEST_F(DnsRecordMgr, JoinsSrvPtrTxtAndAIntoOneDevice) {
  auto ptr = Ptr("One._scanner._tcp.local", 4500);
  auto srv = Srv("One._scanner._tcp.local", "one.local", 9400, 120);
  // The keys come in mixed case and the ids with and without 0x, because the join has to accept
  // both. The empty second string must not end the list early.
  auto txt = Txt("One._scanner._tcp.local",
                 {"displayname=Scanner One", "", "VID=04A9", "pid=0x1A2B", "SN=XY123", "lockportin=9401",
                  "eventportin=9402", "mdl=Model 1", "mfg=Maker"},
                 60);
  auto a = Addr("ONE.local", 7, 100);  // host names ignore case too
  Store(mgr, {ptr.get(), srv.get(), txt.get(), a.get()});
  std::vector<OsUsbFind> v = Devices(mgr);
  ASSERT_EQ(v.size(), 1u);
  const OsUsbFind& d = v[0];
  // The device lives as long as its shortest-lived record: of 4500, 120, 60 and 100 the TXT
  // record's 60 is the least.
  EXPECT_EQ(d.lTtl, 60u);
  EXPECT_STREQ(d.szMdnsName, "One._scanner._tcp.local");
  EXPECT_STREQ(d.szService, "_scanner._tcp.local");
  // The spelling comes from the SRV target, not from the address record's ONE.local.
  EXPECT_STREQ(d.szHost, "one.local");
  EXPECT_STREQ(d.szLockPortOut, "9400");
  EXPECT_EQ(d.u16Priority, 1);
  EXPECT_EQ(d.u16Weight, 2);
  EXPECT_EQ(d.abIpv4[3], 7);
  EXPECT_EQ(d.lVid, 0x04a9u);
  // Ids are read as hexadecimal: 0x1A2B is 4096 + 2560 + 32 + 11 = 6699.
  EXPECT_EQ(d.lPid, 6699u);
  EXPECT_STREQ(d.szSerialNumber, "XY123");
  EXPECT_STREQ(d.szNetSerialNumber, "XY123");
  EXPECT_STREQ(d.szDeviceFriendlyName, "Scanner One");
  EXPECT_STREQ(d.szLockPortIn, "9401");
  EXPECT_STREQ(d.szEventPortIn, "9402");
  EXPECT_STREQ(d.szMdl, "Model 1");
  EXPECT_STREQ(d.szMfg, "Maker");
  EXPECT_EQ(d.lAdapterIndex, 1);
  EXPECT_EQ(d.eosusbwire, OS_USBWIRE_ETHER);
  EXPECT_STREQ(d.szAdapterDescription, "veth0");
  // The join gives the address as four bytes in abIpv4 and leaves the text form empty.
  EXPECT_EQ(d.szIpv4[0], 0);
  // The strings one after the other, the empty one left out.
  EXPECT_STREQ(d.acTxt, "displayname=Scanner One");
  EXPECT_STREQ(d.acTxt + std::strlen(d.acTxt) + 1, "VID=04A9");
}

TEST_F(DnsRecordMgr, AnInstanceWithoutAnIpv4AddressYieldsNoDevice) {
  auto ptr = Ptr("One._scanner._tcp.local");
  auto srv = Srv("One._scanner._tcp.local", "one.local", 9400);
  auto txt = Txt("One._scanner._tcp.local", {"vid=1"});
  auto aaaa = Rec(kAaaa, "one.local", 120);
  // The host does have an IPv4 address, but on adapter 2. The join stays within the SRV record's
  // adapter, and the AAAA record on adapter 1 is no substitute.
  auto aElsewhere = Addr("one.local", 7, 120, 2);
  Store(mgr, {ptr.get(), srv.get(), txt.get(), aaaa.get(), aElsewhere.get()});
  EXPECT_TRUE(Devices(mgr).empty());
}

TEST_F(DnsRecordMgr, TxtStringsFillTheDeviceTextToItsLastByte) {
  // Three strings of 255 bytes take 768 with their NULs; the fourth fits
  // when the whole stays within 1,023 bytes, leaving the final NUL.
  struct Case {
    size_t last;
    bool fits;
  };
  // With its NUL the last string takes 255 bytes or 256, so the totals are 768 + 255 = 1,023 and
  // 768 + 256 = 1,024. The fitting case has to run first: the log is not cleared between the two,
  // and an earlier overflow message would still be found.
  for (const Case& c : {Case{254, true}, Case{255, false}}) {
    auto d = std::make_unique<OsUsbFind>();
    std::memset(d.get(), 0, sizeof(*d));
    auto txt =
        Txt("x", {std::string(255, 'a'), std::string(255, 'b'), std::string(255, 'c'), std::string(c.last, 'd')});
    EXPECT_EQ(OsDnsTxtToDevice(&txt->data.txt, d.get()), c.fits) << c.last;
    EXPECT_EQ(log.Has("Data overflow!!!"), !c.fits) << c.last;
    // What fitted stays.
    EXPECT_EQ(std::string(d->acTxt + 512), std::string(255, 'c'));
  }
}

TEST_F(DnsRecordMgr, GrowthIsBounded) {
  std::vector<std::unique_ptr<OsDnsRecord>> recs;
  // The names all differ, so none of these replaces another, and the last ten meet a full store.
  for (uint32_t i = 0; i < COsDnsRecordMgr::kMaxRecords + 10; i++) {
    recs.push_back(Addr(("host" + std::to_string(i) + ".local").c_str(), 1));
  }
  std::vector<const OsDnsRecord*> ptrs;
  for (auto& r : recs) ptrs.push_back(r.get());
  Store(mgr, ptrs);
  EXPECT_EQ(mgr.GetCount(), COsDnsRecordMgr::kMaxRecords);
  EXPECT_TRUE(log.Has("record store full"));
  // A stored record is still refreshed.
  auto again = Addr("host0.local", 9);
  Store(mgr, {again.get()});
  EXPECT_EQ(mgr.GetCount(), COsDnsRecordMgr::kMaxRecords);
}

}  // namespace
