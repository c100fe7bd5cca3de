// The list-files client following the lists that a stand-in service (a copy
// of this program installed as the service program) writes and its
// "online" lock.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "os_cosdevicelist.h"
#include "os_cosencode.h"
#include "os_cosusbnewpnplist.h"
#include "os_cosusbvms.h"
#include "peer_process.h"
#include "support/svcenv_test_util.h"
#include "test_files.h"

namespace {

constexpr char kNull[] = "<list>";

// What the client called back, in order: kNull for a list change.
class Calls {
 public:
  static void Callback(void* a_pvUser, const char* a_szText) {
    Calls* p = static_cast<Calls*>(a_pvUser);
    std::lock_guard<std::mutex> lock(p->m_mutex);
    p->m_vec.push_back(a_szText ? a_szText : kNull);
    p->m_cv.notify_all();
  }
  // Waits until there are more than a_sizeSeen calls; the calls.
  std::vector<std::string> WaitBeyond(size_t a_sizeSeen, int a_iMs) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cv.wait_for(lock, std::chrono::milliseconds(a_iMs), [&] { return m_vec.size() > a_sizeSeen; });
    return m_vec;
  }
  std::vector<std::string> Now() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_vec;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::vector<std::string> m_vec;
};

std::string Device(const std::string& a_strSerial) {
  return "\t<device>\r\n\t\t<group>models</group>\r\n\t\t<devicetype>adf</"
         "devicetype>\r\n\t\t<model><![CDATA[qx-1200]]></model>\r\n"
         "\t\t<folder><![CDATA[qxrmodel]]></folder>\r\n\t\t<vmscannerservice>true</"
         "vmscannerservice>\r\n\t\t<usb>\r\n\t\t\t<vid>0x4b8</vid>\r\n"
         "\t\t\t<pid>0x13a</pid>\r\n\t\t\t<serialnumber><![CDATA[" +
         a_strSerial + "]]></serialnumber>\r\n\t\t</usb>\r\n\t</device>\r\n";
}

std::string ListText(const std::vector<std::string>& a_serials, bool a_bCompact = false) {
  std::string str = "<devicelist>\r\n";
  for (const std::string& strSerial : a_serials) str += Device(strSerial);
  str += "</devicelist>\r\n";
  if (a_bCompact) {
    std::string strCompact;
    for (char c : str) {
      if (c != '\r' && c != '\n' && c != '\t' && c != ' ') strCompact += c;
    }
    return strCompact;
  }
  return str;
}

struct Change {
  std::string strSerial;
  int32_t lPnp;
  bool operator==(const Change& a_o) const { return strSerial == a_o.strSerial && lPnp == a_o.lPnp; }
};

std::ostream& operator<<(std::ostream& a_os, const Change& a_c) { return a_os << a_c.strSerial << ":" << a_c.lPnp; }

// The poll's changes (empty for NULL), the list deleted.
std::vector<Change> Changes(COsDeviceList* a_posdevicelist) {
  std::vector<Change> vec;
  if (a_posdevicelist == nullptr) return vec;
  for (OsUsbFind* p = a_posdevicelist->GetFirst("test", __FILE__, __LINE__, true); p; p = a_posdevicelist->GetNext(p)) {
    vec.push_back({p->szSerialNumber, p->lPnp});
  }
  a_posdevicelist->Unlock();
  delete a_posdevicelist;
  return vec;
}

class NewPnpListTest : public svcenvtest::TreeTest {
 protected:
  ~NewPnpListTest() override {
    m_pclient.reset();
    if (m_ppeer) m_ppeer->Kill();
    m_ppeer.reset();
  }

  std::string Lists() const { return m_tree.Lists(); }
  std::string ListFile() const { return Lists() + "/" + svcenvtest::kModel + ".pnp.list"; }
  std::string EventsFile() const { return Lists() + "/" + svcenvtest::kModel + ".events"; }

  void StartService() {
    char szName[256];
    ASSERT_TRUE(OsUsbVmScannerServiceObjectName(0, szName, sizeof(szName)));
    const std::string strPrefix = std::string(szName).substr(0, std::strlen(szName) - 1);
    m_ppeer = std::make_unique<ostest::ThreadPeer>(10000);
    ASSERT_EQ(m_ppeer->Start("svcenv_service",
                             {Lists() + "/online", strPrefix, m_strNamed, "-", "-", ListFile(), EventsFile()},
                             m_strProgram.c_str()),
              OS_STS_SUCCESS);
    ASSERT_EQ(m_ppeer->ReadLine().rfind("ready ", 0), 0u);
  }
  void KillService() {
    m_ppeer->Kill();
    m_ppeer.reset();
  }
  // The service writes the text into its list or events file.
  void Write(const char* a_szWhich, const std::string& a_strText) {
    const std::string strSource = m_dir.File("source");
    ostest::WriteFile(strSource, a_strText);
    const std::string strLine = std::string(a_szWhich) + " " + strSource + "\n";
    uint32_t u32Written = 0;
    ASSERT_EQ(m_ppeer->Thread()->Write(strLine.data(), uint32_t(strLine.size()), &u32Written, 5000), OS_STS_SUCCESS);
    ASSERT_EQ(m_ppeer->ReadLine(), "ok");
  }
  void StartClient() {
    m_pclient = std::make_unique<COsUsbNewPnpList>(nullptr);
    ASSERT_EQ(m_pclient->MonitorStart(Calls::Callback, &m_calls), OS_STS_SUCCESS);
  }

  std::unique_ptr<ostest::ThreadPeer> m_ppeer;
  Calls m_calls;
  std::unique_ptr<COsUsbNewPnpList> m_pclient;
};

TEST_F(NewPnpListTest, FollowsEveryDeviceOfTheModel) {
  StartService();
  Write("list", ListText({"A1", "B1"}));
  StartClient();
  ASSERT_EQ(m_calls.WaitBeyond(0, 5000), std::vector<std::string>{kNull});
  EXPECT_EQ(Changes(m_pclient->Poll()), (std::vector<Change>{{"A1", 1}, {"B1", 1}}));
  EXPECT_TRUE(Changes(m_pclient->Poll()).empty());

  // Another layout of the same list: no call, nothing to poll.
  Write("list", ListText({"A1", "B1"}, true));
  EXPECT_EQ(m_calls.WaitBeyond(1, 1500).size(), 1u);
  EXPECT_TRUE(Changes(m_pclient->Poll()).empty());

  // The second device changed: told, and only that one.
  Write("list", ListText({"A1", "B2"}));
  ASSERT_EQ(m_calls.WaitBeyond(1, 5000).size(), 2u);
  EXPECT_EQ(Changes(m_pclient->Poll()), (std::vector<Change>{{"B1", 2}, {"B2", 1}}));

  // A device added behind the first.
  Write("list", ListText({"A1", "B2", "C1"}));
  ASSERT_EQ(m_calls.WaitBeyond(2, 5000).size(), 3u);
  EXPECT_EQ(Changes(m_pclient->Poll()), (std::vector<Change>{{"C1", 1}}));
}

TEST_F(NewPnpListTest, EventsRecordsAreReportedOncePerChange) {
  StartService();
  Write("list", ListText({"A1"}));
  StartClient();
  ASSERT_EQ(m_calls.WaitBeyond(0, 5000).size(), 1u);
  Write("events", "<event>button1</event>");
  EXPECT_EQ(m_calls.WaitBeyond(1, 5000), (std::vector<std::string>{kNull, "<event>button1</event>"}));
  // Another change in the folder with the same record: not again.
  Write("list", ListText({"A1"}, true));
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_EQ(m_calls.Now().size(), 2u);
  Write("events", "<event>button2</event>");
  EXPECT_EQ(m_calls.WaitBeyond(2, 5000).back(), "<event>button2</event>");
}

// The service killed: its files stay, its lock goes. One call, from the
// thread that watches the service, and the poll tells the devices removed.
TEST_F(NewPnpListTest, ServiceGoneIsToldOnceAndItsDevicesRemoved) {
  StartService();
  Write("list", ListText({"A1", "B1"}));
  StartClient();
  ASSERT_EQ(m_calls.WaitBeyond(0, 5000).size(), 1u);
  EXPECT_EQ(Changes(m_pclient->Poll()).size(), 2u);
  KillService();
  const auto time = std::chrono::steady_clock::now();
  ASSERT_EQ(m_calls.WaitBeyond(1, 5000).size(), 2u);
  EXPECT_LT(std::chrono::steady_clock::now() - time, std::chrono::milliseconds(2500));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(m_calls.Now().size(), 2u);
  EXPECT_EQ(Changes(m_pclient->Poll()), (std::vector<Change>{{"A1", 2}, {"B1", 2}}));
  EXPECT_TRUE(Changes(m_pclient->Poll()).empty());

  // Back again with the same list: the devices are added again.
  StartService();
  Write("list", ListText({"A1", "B1"}));
  ASSERT_EQ(m_calls.WaitBeyond(2, 5000).size(), 3u);
  EXPECT_EQ(Changes(m_pclient->Poll()).size(), 2u);
}

// A list whose checksum happens to be 0 is a list like any other.
TEST_F(NewPnpListTest, ListWithChecksumZeroIsOnline) {
  std::mt19937 rng(7);
  const char szAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::string strSerial(10, '0');
  std::string strCompact = ListText({strSerial}, true);
  const size_t sizeAt = strCompact.find(strSerial);
  bool bFound = false;
  for (int i = 0; i < 4000000 && !bFound; ++i) {
    for (char& c : strSerial) c = szAlphabet[rng() % (sizeof(szAlphabet) - 1)];
    strCompact.replace(sizeAt, strSerial.size(), strSerial);
    bFound = OsMemChecksum(strCompact.data(), int64_t(strCompact.size())) == 0;
  }
  ASSERT_TRUE(bFound);
  StartService();
  Write("list", ListText({strSerial}));
  StartClient();
  ASSERT_EQ(m_calls.WaitBeyond(0, 5000).size(), 1u);
  EXPECT_EQ(Changes(m_pclient->Poll()), (std::vector<Change>{{strSerial, 1}}));
  EXPECT_TRUE(Changes(m_pclient->Poll()).empty());
}

// The list file gone while the service runs: told, and its devices removed.
TEST_F(NewPnpListTest, ListRemovedWhileTheServiceRuns) {
  StartService();
  Write("list", ListText({"A1"}));
  StartClient();
  ASSERT_EQ(m_calls.WaitBeyond(0, 5000).size(), 1u);
  EXPECT_EQ(Changes(m_pclient->Poll()).size(), 1u);
  ASSERT_EQ(::unlink(ListFile().c_str()), 0);
  ASSERT_EQ(m_calls.WaitBeyond(1, 5000).size(), 2u);
  EXPECT_EQ(Changes(m_pclient->Poll()), (std::vector<Change>{{"A1", 2}}));
  EXPECT_TRUE(Changes(m_pclient->Poll()).empty());
}

// Stopped and started again: the owner hears of the lists as they are.
TEST_F(NewPnpListTest, RestartTellsTheListsAgain) {
  StartService();
  Write("list", ListText({"A1"}));
  Write("events", "<event>button1</event>");
  StartClient();
  ASSERT_EQ(m_calls.WaitBeyond(1, 5000).size(), 2u);
  EXPECT_EQ(Changes(m_pclient->Poll()).size(), 1u);
  m_pclient->MonitorStop();
  ASSERT_EQ(m_pclient->MonitorStart(Calls::Callback, &m_calls), OS_STS_SUCCESS);
  EXPECT_EQ(m_calls.WaitBeyond(3, 5000),
            (std::vector<std::string>{kNull, "<event>button1</event>", kNull, "<event>button1</event>"}));
  EXPECT_EQ(Changes(m_pclient->Poll()), (std::vector<Change>{{"A1", 1}}));
}

}  // namespace
