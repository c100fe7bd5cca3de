// The mDNS socket list: entries per adapter address, the grace period of
// new entries, and the sweep that closes the sockets of vanished addresses.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "os_cossocketinfo.h"
#include "test_log.h"

namespace {

// Whole seconds, the fraction dropped, so two reads a moment apart can differ by 1.
int64_t MonotonicSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec;
}

// Only EBADF means the number is not open; a failure for another reason counts as open.
bool IsOpen(int a_iFd) { return ::fcntl(a_iFd, F_GETFD) != -1 || errno != EBADF; }

// Every socket made here is recorded in m_viFd, while the list under test closes some of them
// itself. The tests compare the two sides through IsOpen.
class SocketInfoList : public ::testing::Test {
 protected:
  ~SocketInfoList() override {
    // Sockets that a sweep or Remove has closed are skipped, so no number is closed twice here.
    for (int iFd : m_viFd)
      if (IsOpen(iFd)) ::close(iFd);
  }
  int Socket() {
    const int iFd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // At least 3 rules out both a failed call (-1) and the standard streams.
    EXPECT_GE(iFd, 3);
    m_viFd.push_back(iFd);
    return iFd;
  }
  // An entry of an IPv4 address (family 2) or an IPv6 one (23) with two
  // real sockets.
  OsSocketInfo Entry(uint32_t a_u32Index, const char* a_szAddress, uint32_t a_u32Family = kOsNicFamilyInet) {
    OsSocketInfo ossocketinfo{};
    ossocketinfo.osnicaddress.u32Family = a_u32Family;
    ossocketinfo.osnicaddress.u32AdapterIndex = a_u32Index;
    // inet_pton needs the platform's own constants: on Linux AF_INET6 is 10, not the 23 that the
    // entry stores.
    if (a_u32Family == kOsNicFamilyInet)
      inet_pton(AF_INET, a_szAddress, &ossocketinfo.osnicaddress.sockaddrin.sin_addr);
    else
      inet_pton(AF_INET6, a_szAddress, &ossocketinfo.osnicaddress.sockaddrin6.sin6_addr);
    ossocketinfo.iMulticastSocket = Socket();
    ossocketinfo.iQuerySocket = Socket();
    return ossocketinfo;
  }
  // The pointers lead to the list's own entries, so a test can change a flag or stamp through
  // them. They must not be used once their entry is removed.
  std::vector<OsSocketInfo*> Entries() {
    std::vector<OsSocketInfo*> v;
    for (OsSocketInfo* p = m_list.GetFirst("test", __FILE__, __LINE__); p != nullptr; p = m_list.GetNext(p))
      v.push_back(p);
    // Needed once after the walk, also when the list is empty.
    m_list.Unlock();
    return v;
  }
  // Callback of the sweep; a_pv is the caller's vector of strings. It reads the IPv4 member only,
  // so it suits lists of IPv4 entries.
  static void Collect(void* a_pv, OsSocketInfo* a_p) {
    char sz[64] = "";
    inet_ntop(AF_INET, &a_p->osnicaddress.sockaddrin.sin_addr, sz, sizeof(sz));
    static_cast<std::vector<std::string>*>(a_pv)->push_back(sz);
  }

  // Declared before m_list, so both helpers exist before the list and are destroyed after it.
  ostest::TestMem m_testmem;
  ostest::TestLog m_testlog;
  std::vector<int> m_viFd;
  COsSocketInfoList m_list;
};

TEST_F(SocketInfoList, NewEntriesKeepTheirFoundFlagForTheGracePeriodOnTheMonotonicClock) {
  const OsSocketInfo ossocketinfo = Entry(3, "10.0.0.1");
  ASSERT_TRUE(m_list.Add(&ossocketinfo));
  OsSocketInfo* p = Entries().at(0);
  // Entry left the flag 0, so the 1 was set by Add.
  EXPECT_EQ(1, p->bFound);
  // Stamped by the monotonic clock: setting the wall clock moves no grace.
  EXPECT_LE(std::abs(p->i64Stamp - MonotonicSeconds()), 1);
  // Clocks that lie close together cannot be told apart, so the check is skipped then.
  if (std::abs(time(nullptr) - MonotonicSeconds()) > 10) {
    EXPECT_GT(std::abs(p->i64Stamp - time(nullptr)), 5);
  }

  struct Case {
    int64_t i64Age;
    uint8_t bFound;
  };
  // The limit lies between 4 and 5: an age of 4 seconds keeps the flag, an age of 5 loses it.
  for (const Case& c : {Case{0, 1}, Case{4, 1}, Case{5, 0}, Case{6, 0}}) {
    SCOPED_TRACE(c.i64Age);
    // Set again each time, as the case before may have cleared it.
    p->bFound = 1;
    p->i64Stamp = MonotonicSeconds() - c.i64Age;
    m_list.ClearAllAdapterFound();
    EXPECT_EQ(c.bFound, p->bFound);
  }
}

TEST_F(SocketInfoList, TheSweepClosesOnlyTheVanishedAddressOfAnAdapterWithTwo) {
  const OsSocketInfo ossocketinfoKept = Entry(7, "10.0.0.1");
  const OsSocketInfo ossocketinfoGone = Entry(7, "10.0.0.2");
  ASSERT_TRUE(m_list.Add(&ossocketinfoKept));
  ASSERT_TRUE(m_list.Add(&ossocketinfoGone));
  // Entries come in the order they were added, so index 1 is 10.0.0.2. Both share adapter 7, so
  // only the flag separates them.
  Entries().at(1)->bFound = 0;
  std::vector<std::string> vstrRemoved;
  bool bRemoved = false;
  EXPECT_TRUE(m_list.RemoveAllUnusedAdapters(Collect, &vstrRemoved, &bRemoved));
  EXPECT_TRUE(bRemoved);
  EXPECT_EQ(std::vector<std::string>{"10.0.0.2"}, vstrRemoved);
  const std::vector<OsSocketInfo*> v = Entries();
  ASSERT_EQ(1u, v.size());
  EXPECT_EQ(ossocketinfoKept.osnicaddress.sockaddrin.sin_addr.s_addr, v[0]->osnicaddress.sockaddrin.sin_addr.s_addr);
  EXPECT_TRUE(IsOpen(ossocketinfoKept.iMulticastSocket));
  EXPECT_TRUE(IsOpen(ossocketinfoKept.iQuerySocket));
  EXPECT_FALSE(IsOpen(ossocketinfoGone.iMulticastSocket));
  EXPECT_FALSE(IsOpen(ossocketinfoGone.iQuerySocket));
}

TEST_F(SocketInfoList, ASweepWithEveryEntryFoundRemovesNothing) {
  const OsSocketInfo ossocketinfo = Entry(7, "10.0.0.1");
  ASSERT_TRUE(m_list.Add(&ossocketinfo));
  std::vector<std::string> vstrRemoved;
  bool bRemoved = false;
  // The sweep returns true here too; bRemoved alone tells whether something went.
  EXPECT_TRUE(m_list.RemoveAllUnusedAdapters(Collect, &vstrRemoved, &bRemoved));
  EXPECT_FALSE(bRemoved);
  EXPECT_TRUE(vstrRemoved.empty());
  EXPECT_EQ(1u, Entries().size());
}

TEST_F(SocketInfoList, RemoveClosesOneEntryOfTheAdapterEvenWhenTwoShareItsIndex) {
  const OsSocketInfo ossocketinfo4 = Entry(5, "10.0.0.1");
  const OsSocketInfo ossocketinfo6 = Entry(5, "fe80::1", kOsNicFamilyInet6);
  ASSERT_TRUE(m_list.Add(&ossocketinfo4));
  ASSERT_TRUE(m_list.Add(&ossocketinfo6));
  m_list.Remove(&ossocketinfo6, false);
  const std::vector<OsSocketInfo*> v = Entries();
  ASSERT_EQ(1u, v.size());
  EXPECT_EQ(kOsNicFamilyInet, v[0]->osnicaddress.u32Family);
  EXPECT_TRUE(IsOpen(ossocketinfo4.iMulticastSocket));
  // Checked before the next Entry call, whose new sockets could take the freed numbers and make
  // them look open.
  EXPECT_FALSE(IsOpen(ossocketinfo6.iMulticastSocket));
  EXPECT_FALSE(IsOpen(ossocketinfo6.iQuerySocket));
  // An address no entry has removes nothing and leaves the list unlocked.
  const OsSocketInfo ossocketinfoOther = Entry(9, "10.0.0.9");
  m_list.Remove(&ossocketinfoOther, false);
  EXPECT_EQ(1u, Entries().size());
}

TEST_F(SocketInfoList, CastBitsAccumulate) {
  const OsSocketInfo ossocketinfo = Entry(5, "10.0.0.1");
  ASSERT_TRUE(m_list.Add(&ossocketinfo));
  m_list.SetCast(&ossocketinfo, kOsSocketInfoCastUnicast);
  m_list.SetCast(&ossocketinfo, kOsSocketInfoCastMulticast);
  // Both bits together; had the second call overwritten the first, one bit would be missing.
  EXPECT_EQ(3u, Entries().at(0)->u32Cast);
  // Takes the list's own entry, where SetCast was given the caller's struct.
  m_list.SetUnicastSent(Entries().at(0), true);
  EXPECT_EQ(1, Entries().at(0)->bUnicastSent);
}

}  // namespace
