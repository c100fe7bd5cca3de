/*
 * Checks two text parsers without a network or a file: one collects DNS search suffixes from
 * resolver configuration text, the other finds a device's IPv4 address by mDNS name in an XML
 * device list. A small wrapper for each supplies the output buffers and turns the result into a
 * value that can be compared. The cases share no state, so their order is free.
 */
#include "os_cosdnsresolver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// The two readers of outside text are internal; their cases are checked on
// them directly, the resolver itself end to end in the device tests.
#include "internal/device/cosdnsnics_resolvconf.h"
#include "internal/device/cosdnsresolver_netlist.h"

namespace {

std::vector<std::string> Suffixes(const char* a_szText) {
  char aszSuffix[cosdnsnics::kSuffixes][cosdnsnics::kSuffixSize];
  const size_t sizeCount = cosdnsnics::DnsSuffixes(a_szText, aszSuffix, cosdnsnics::kSuffixes);
  return std::vector<std::string>(aszSuffix, aszSuffix + sizeCount);
}

TEST(ResolvConfSuffixes, LastSearchOrDomainLineWins) {
  using V = std::vector<std::string>;
  struct Case {
    const char* szText;
    V vstr;
  };
  // The 300-character suffix is dropped, and the one after it on the same line is still taken.
  const std::string strLong = "search " + std::string(300, 'a') + " ok.lan\n";
  const Case acase[] = {
      {"nameserver 10.0.0.1\n", V{}},
      {"search a.lan b.lan\n", V{"a.lan", "b.lan"}},
      {"domain corp.lan\n", V{"corp.lan"}},
      {"domain corp.lan\nsearch a.lan\n", V{"a.lan"}},
      {"search a.lan\ndomain corp.lan\n", V{"corp.lan"}},
      {"  search\ta.lan.  b.lan\r\n", V{"a.lan", "b.lan"}},
      {"searching x.lan\n#search y.lan\n", V{}},
      {"search a b c d e f g h\n", V{"a", "b", "c", "d", "e", "f"}},
      {strLong.c_str(), V{"ok.lan"}},
      {"search", V{}},
  };
  for (const Case& c : acase) EXPECT_EQ(Suffixes(c.szText), c.vstr) << c.szText;
}

std::string Find(const char* a_szList, const char* a_szName, size_t a_sizeOut = 64) {
  // The buffer starts without a NUL, and the result is read as a string even when nothing was
  // found, so the search must terminate it in both outcomes.
  std::vector<char> vch(a_sizeOut, 'x');
  const bool b = cosdnsresolver::FindInNetList(a_szList, a_szName, vch.data(), vch.size());
  return std::string(b ? "found " : "none ") + vch.data();
}

TEST(NetListSearch, MatchesNetworkDevicesByTheirMdnsName) {
  const char* szList =
      "<device><usb><mdnsname>Scan1._scanner._tcp.local</mdnsname><ipv4>10.0.0.9</ipv4></usb></device>"
      "<device><ether><mdnsname>Scan1._scanner._tcp.local</mdnsname><ipv4>10.0.0.1</ipv4></ether></device>"
      "<device><wifi><mdnsname><![CDATA[Scan2.local]]></mdnsname><ipv4><![CDATA[10.0.0.2]]></ipv4></wifi></device>"
      "<device><ether><mdnsname>Scan3.lan</mdnsname><ipv4>10.0.0.3</ipv4></ether></device>";
  // The USB entry of the same name comes first and is passed over. The service part is ignored,
  // and a name without a dot is tried under .local, which is why Scan3 fails and Scan3.lan
  // succeeds.
  EXPECT_EQ(Find(szList, "scan1.LOCAL"), "found 10.0.0.1");
  EXPECT_EQ(Find(szList, "Scan2"), "found 10.0.0.2");
  EXPECT_EQ(Find(szList, "Scan3"), "none ");
  EXPECT_EQ(Find(szList, "Scan3.lan"), "found 10.0.0.3");
  EXPECT_EQ(Find(szList, "Scan4"), "none ");
  // An address larger than the caller's buffer is no address.
  EXPECT_EQ(Find(szList, "Scan1.local", 5), "found ");
  EXPECT_EQ(Find("<device><ether><mdnsname>Scan1.local</mdnsname>", "Scan1"), "none ");
}

}  // namespace
