// The files the scanner service writes for its clients, tried the way an
// attacker who may write the lists folder would: a link planted under a
// file's name leads to a file in a folder only root may enter.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "os_cosdevicelist.h"
#include "os_cosdnsnics.h"
#include "os_cosmem.h"
#include "os_cosmonitor.h"
#include "os_cosmonitorcache.h"
#include "os_cosmonitorstate.h"
#include "os_cosusbhttp.h"
#include "os_cosusbpnplist.h"
#include "support/monitor_test_util.h"
#include "test_files.h"
#include "test_log.h"

namespace {

using montest::kModel;

using ostest::ScopedUmask;

constexpr mode_t kUmasks[] = {0, 002, 077};
// What the private file holds: text, nothing (a new slot file would be
// made in it), or no file at all (one would be created).
const char* const kTargets[] = {"root only\n", "", nullptr};

const std::string kDevice =
    "<device>\r\n\t\t<folder><![CDATA[qxrmodel]]></folder>\r\n\t\t<usb>\r\n\t\t\t<vid>0x4a9</vid>\r\n\t\t\t<pid>0x1234"
    "</pid>\r\n\t\t\t<serialnumber><![CDATA[SN1]]></serialnumber>\r\n\t\t</usb>\r\n\t</device>\r\n";
const std::string kButtons =
    "<ocpbuttons>\n\t<button>\n\t\t<buttonnumber>1</buttonnumber>\n\t\t<owner>any</owner>\n"
    "\t\t<program>/usr/bin/true</program>\n\t</button>\n</ocpbuttons>\n";

struct stat Entry(const std::string& a_str) {
  struct stat st {};
  EXPECT_EQ(::lstat(a_str.c_str(), &st), 0) << a_str;
  return st;
}

// One private tree of the service, and a root-only folder beside it whose
// file a planted link leads to.
class ServiceFiles : public ::testing::Test {
 protected:
  ServiceFiles() {
    OsMonitorSetServiceRunning(true);
    std::filesystem::create_directories(m_strPrivate);
    ::chmod(m_strPrivate.c_str(), 0700);
  }
  ~ServiceFiles() override { OsMonitorSetServiceRunning(false); }

  // A link under the name to the private file, with the content given (or
  // none at all).
  void Plant(const std::string& a_strName, const char* a_szTarget) {
    std::filesystem::remove(m_strTarget);
    if (a_szTarget != nullptr) {
      ostest::WriteFile(m_strTarget, a_szTarget);
      ASSERT_EQ(::chmod(m_strTarget.c_str(), 0600), 0);
    }
    ASSERT_EQ(::symlink(m_strTarget.c_str(), a_strName.c_str()), 0);
  }
  // The private file as the link found it.
  void ExpectTargetUntouched(const char* a_szTarget) {
    if (a_szTarget == nullptr) {
      EXPECT_FALSE(std::filesystem::exists(m_strTarget));
      return;
    }
    EXPECT_EQ(ostest::ReadFile(m_strTarget), a_szTarget);
    EXPECT_EQ(Entry(m_strTarget).st_mode & 07777, 0600u);
  }

  ostest::TestMem m_mem;
  ostest::TestLog m_log{0x5};
  ostest::TempDir m_dir;
  const std::string m_strPrivate = m_dir.Path() + "/private";
  const std::string m_strTarget = m_strPrivate + "/target";
};

// --- whole files ------------------------------------------------------------

// How the service comes to write a file, in a tree of its own; n makes every
// write's content new (the lists skip a write of what they wrote last).
struct Writer {
  const char* szName;
  std::function<void(montest::Tree&, int n)> fnWrite;
  const char* szContent;  // a part the written file holds
  const char* szFolder = "vmscannerservice/lists";
  mode_t mode = 0644;  // 0664: the drivers write the file too
};

// The driver's device configuration the service primes a family's filter
// from.
const char kDeviceConfig[] =
    "<deviceconfig>\r\n<devicelist><![CDATA[\r\n<device>\r\n<usb>\r\n<vid>0x4a9</vid>\r\n</usb>\r\n</device>\r\n]]>"
    "</devicelist>\r\n</deviceconfig>\r\n";

void UpdateList(const char* a_szName, EOSUSBWIRE a_eosusbwire, int a_n) {
  COsDeviceList list;
  OsUsbFind o = montest::Record(a_eosusbwire, 0x4a9, 0x1234, ("SN" + std::to_string(a_n)).c_str(), kModel);
  SStrCpy(o.szIpv4, sizeof(o.szIpv4), ("10.9.8." + std::to_string(a_n % 250 + 1)).c_str());
  ASSERT_TRUE(list.LinkCreate(&o));
  EXPECT_EQ(COsDeviceList::UpdateFile(a_szName, &list, nullptr, nullptr, nullptr, false, false, __FILE__, __LINE__),
            OS_STS_SUCCESS);
}

const Writer kWriters[] = {
    {"usb.list", [](montest::Tree&, int a_n) { UpdateList("usb.list", OS_USBWIRE_USB, a_n); }, "<serialnumber>"},
    {"net.list", [](montest::Tree&, int a_n) { UpdateList("net.list", OS_USBWIRE_ETHER, a_n); }, "10.9.8."},
    {"qxrmodel.pnp.list", [](montest::Tree&, int a_n) { UpdateList("qxrmodel.pnp.list", OS_USBWIRE_USB, a_n); },
     "<serialnumber>"},
    {"qxrmodel.events",
     [](montest::Tree& a_tree, int) {
       const std::string strButtons = a_tree.strShared + "/vmscannerservice/filters/qxrmodel.buttons";
       std::filesystem::create_directories(a_tree.strShared + "/vmscannerservice/filters");
       ostest::WriteFile(strButtons, kButtons);
       ASSERT_EQ(::chmod(strButtons.c_str(), 0644), 0);  // a buttons file the service trusts
       COsMonitorCache cache(false, kDevice.c_str(), "true", "7", "alice", nullptr, nullptr);
       OsUsbFind o = montest::Record(OS_USBWIRE_USB, 0x4a9, 0x1234, "SN1", kModel);
       char szPointer[32];
       std::snprintf(szPointer, sizeof(szPointer), "%p", static_cast<void*>(&cache));
       const std::string strPress = std::string("<callback><callbackname>buttonevent</callbackname><userargumentptr>") +
                                    szPointer + "</userargumentptr><buttonnumber>1</buttonnumber></callback>";
       COsMonitorCache::CallbackButtonEvent(strPress.c_str(), &o);
     },
     "\"Event\":\"1\""},
    {"user.list",
     [](montest::Tree&, int) {
       COsMonitorCache cache(false, kDevice.c_str(), "true", "7", "alice", nullptr, nullptr);
       cache.MonitorUserChanged("true", "7", "bob");
     },
     "bob"},
    {"pcid.txt",
     [](montest::Tree& a_tree, int) {
       char szPcid[64] = {};
       COsUsbHttp http(-1, a_tree.Lists().c_str(), nullptr, 0, szPcid, sizeof(szPcid), 1);
       EXPECT_NE(szPcid[0], '\0');
     },
     "-"},
    {"nic.list",
     [](montest::Tree&, int) {
       COsDnsNics nics(nullptr);
       bool bChanged = false;
       EXPECT_TRUE(nics.UpdateList(&bChanged, nullptr, nullptr));
     },
     "<niclist>"},
    {"qxrmodel.filter",
     [](montest::Tree&, int) { EXPECT_TRUE(COsUsbHttp::PrimeFilterFile(0, nullptr, kDeviceConfig)); },
     "<vid>0x4a9</vid>", "vmscannerservice/filters", 0664},
};

TEST_F(ServiceFiles, APlantedLinkIsReplacedByTheServicesOwnFileWithItsModeUnderEveryUmask) {
  int n = 0;
  for (const Writer& writer : kWriters) {
    for (const char* szTarget : kTargets) {
      for (const mode_t modeUmask : kUmasks) {
        SCOPED_TRACE(std::string(writer.szName) + " target " + (szTarget ? "<" + std::string(szTarget) + ">" : "none") +
                     " umask " + std::to_string(modeUmask));
        montest::Tree tree;
        const std::string strName = tree.strShared + "/" + writer.szFolder + "/" + writer.szName;
        std::filesystem::create_directories(tree.strShared + "/" + writer.szFolder);
        Plant(strName, szTarget);
        {
          ScopedUmask umask(modeUmask);
          writer.fnWrite(tree, ++n);
        }
        ExpectTargetUntouched(szTarget);
        const struct stat st = Entry(strName);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, writer.mode);
        EXPECT_NE(ostest::ReadFile(strName).find(writer.szContent), std::string::npos) << ostest::ReadFile(strName);
      }
    }
  }
}

// --- files that stay open ---------------------------------------------------

// The shared slot file and the service's online file: a link under the name
// is refused, and a file the service makes has its mode whatever the umask.
struct KeptOpen {
  const char* szName;
  // Opens the file through its object and closes it again: whether the
  // object could use it, and the mode of the name while it was open.
  std::function<bool(const std::string&, mode_t*)> fnOpen;
  mode_t modeCreated;
};

mode_t ModeOf(const std::string& a_str) {
  struct stat st {};
  return ::lstat(a_str.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

const KeptOpen kKeptOpen[] = {
    {"pnp.list",
     [](const std::string& a_strName, mode_t* a_pmode) {
       COsUsbPnpList list(nullptr, nullptr, nullptr);
       *a_pmode = ModeOf(a_strName);
       return list.IsUsable();
     },
     0664},  // every client writes its own slots
    {"vmscannerservice/lists/online",
     [](const std::string& a_strName, mode_t* a_pmode) {
       COsMonitorOnline online(OS_MONITOR_MODE_SERVICE);
       online.SetOnline();
       *a_pmode = ModeOf(a_strName);
       return online.IsOnline();
     },
     0644},
};

TEST_F(ServiceFiles, APlantedLinkUnderAKeptOpenFileIsRefusedAndAMadeFileHasItsMode) {
  for (const KeptOpen& kept : kKeptOpen) {
    for (const char* szTarget : kTargets) {
      SCOPED_TRACE(std::string(kept.szName) + " target " + (szTarget ? "<" + std::string(szTarget) + ">" : "none"));
      montest::Tree tree;
      const std::string strName = tree.strShared + "/" + kept.szName;
      Plant(strName, szTarget);
      mode_t mode = 0;
      EXPECT_FALSE(kept.fnOpen(strName, &mode));
      ExpectTargetUntouched(szTarget);
      EXPECT_TRUE(S_ISLNK(Entry(strName).st_mode));
    }
    for (const mode_t modeUmask : kUmasks) {
      SCOPED_TRACE(std::string(kept.szName) + " umask " + std::to_string(modeUmask));
      montest::Tree tree;
      mode_t mode = 0;
      {
        ScopedUmask umask(modeUmask);
        EXPECT_TRUE(kept.fnOpen(tree.strShared + "/" + kept.szName, &mode));
      }
      EXPECT_EQ(mode, kept.modeCreated);
    }
  }
}

// --- files the service reads --------------------------------------------

// What the root-only file holds: a scanner and a PC id no client may learn.
constexpr char kSecret[] = "ROOTONLY9";
// A list of one network scanner of the family, as the service writes it.
std::string SecretList() {
  COsDeviceList list;
  OsUsbFind o = montest::Record(OS_USBWIRE_ETHER, 0x4a9, 0x1234, kSecret, kModel);
  EXPECT_TRUE(list.LinkCreate(&o));
  char* sz = COsDeviceList::CreateDeviceList(&list, false, nullptr, nullptr, 0, nullptr, false, false, nullptr, false,
                                             false, false);
  const std::string str = sz != nullptr ? sz : "";
  if (sz != nullptr) OsMemFree(sz, __FILE__, __LINE__, OS_LOG_MEM, true);
  return str;
}
constexpr char kSecretPcid[] = "0badc0de-0000-4000-8000-00000000f00d";

// The service's online file held by this process, as the snapshot and the
// adapter list need it.
void GoOnline(montest::Monitor* a_pmon) {
  OsMemDelete(a_pmon->p->m_posmonitoronline);
  a_pmon->p->m_posmonitoronline = OsMemNew(COsMonitorOnline, OS_MONITOR_MODE_SERVICE);
  a_pmon->p->m_posmonitoronline->SetOnline();
  ASSERT_TRUE(a_pmon->p->m_posmonitoronline->IsOnline());
}

std::string Snapshot(montest::Monitor* a_pmon, EOSUSBWIRE a_eosusbwire) {
  COsDeviceList* posdevicelist = (*a_pmon)->MonitorGetSnapshot(true, false, a_eosusbwire);
  if (posdevicelist == nullptr) return "";
  std::string str;
  for (OsUsbFind* p = posdevicelist->GetFirst("test", __FILE__, __LINE__, true); p != nullptr;
       p = posdevicelist->GetNext(p))
    str += std::string(p->szSerialNumber) + " ";
  posdevicelist->Unlock();
  OsMemDelete(posdevicelist);
  return str;
}

// A public call that reads one file of the service's folders, and what it
// hands out or writes from it afterwards.
struct Reader {
  const char* szName;
  std::function<std::string(const montest::Tree&)> fnPath;
  std::string (*fnSecret)();  // what the root-only file holds
  std::function<std::string(montest::Tree&, const std::string& a_strPath)> fnRead;
};

std::string Filters(const montest::Tree& a_tree) { return a_tree.strShared + "/vmscannerservice/filters"; }

std::string SecretPcid() { return kSecretPcid; }

const Reader kReaders[] = {
    {"filter primed from the device configuration",
     [](const montest::Tree& a_tree) { return Filters(a_tree) + "/qxrmodel.filter"; }, SecretList,
     [](montest::Tree&, const std::string& a_strPath) {
       COsUsbHttp::PrimeFilterFile(0, nullptr, kDeviceConfig);
       struct stat st {};
       return ::lstat(a_strPath.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? ostest::ReadFile(a_strPath) : std::string();
     }},
    {"filter the driver asks for", [](const montest::Tree& a_tree) { return a_tree.strFilters + "/qxrmodel.filter"; },
     SecretList,
     [](montest::Tree& a_tree, const std::string&) {
       montest::Monitor mon(OS_MONITOR_MODE_SNAPSHOT, a_tree);
       return mon.p != nullptr ? std::string(mon->FilterGet()) : std::string();
     }},
    {"net.list snapshot", [](const montest::Tree& a_tree) { return a_tree.List("net.list"); }, SecretList,
     [](montest::Tree& a_tree, const std::string&) {
       montest::Monitor mon(OS_MONITOR_MODE_SNAPSHOT, a_tree);
       if (mon.p == nullptr) return std::string();
       OsUsbFind o = montest::Record(OS_USBWIRE_ETHER, 0x4a9, 0x1234, "", kModel);
       EXPECT_TRUE(mon.p->m_posdevicelistconfig->LinkCreate(&o));
       GoOnline(&mon);
       return Snapshot(&mon, OS_USBWIRE_ETHER);
     }},
    {"nic.list", [](const montest::Tree& a_tree) { return a_tree.List("nic.list"); }, SecretList,
     [](montest::Tree& a_tree, const std::string&) {
       montest::Monitor mon(OS_MONITOR_MODE_SNAPSHOT, a_tree);
       if (mon.p == nullptr) return std::string();
       GoOnline(&mon);
       char* sz = mon->NicsGet();
       const std::string str = sz != nullptr ? sz : "";
       if (sz != nullptr) OsMemFree(sz, __FILE__, __LINE__, OS_LOG_MEM, true);
       return str;
     }},
    {"pcid.txt", [](const montest::Tree& a_tree) { return a_tree.List("pcid.txt"); }, SecretPcid,
     [](montest::Tree& a_tree, const std::string&) {
       char szPcid[64] = {};
       COsUsbHttp http(-1, a_tree.Lists().c_str(), nullptr, 0, szPcid, sizeof(szPcid), 1);
       return std::string(szPcid);
     }},
};

TEST_F(ServiceFiles, APlantedLinkIsNotReadThrough) {
  for (const Reader& reader : kReaders) {
    SCOPED_TRACE(reader.szName);
    montest::Tree tree;
    const std::string strName = reader.fnPath(tree);
    std::filesystem::create_directories(std::filesystem::path(strName).parent_path());
    const std::string strSecret = reader.fnSecret();
    Plant(strName, strSecret.c_str());
    const std::string strOut = reader.fnRead(tree, strName);
    EXPECT_EQ(strOut.find(reader.fnSecret == SecretPcid ? kSecretPcid : kSecret), std::string::npos) << strOut;
    ExpectTargetUntouched(strSecret.c_str());
  }
}

// A reader blocked in the open of a pipe is let go by a writer's open; the
// released call has failed the row already.
bool WaitOrRelease(std::future<std::string>* a_pfuture, const std::string& a_strFifo) {
  if (a_pfuture->wait_for(std::chrono::seconds(5)) == std::future_status::ready) return true;
  while (a_pfuture->wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
    const int iFd = ::open(a_strFifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (iFd >= 0) ::close(iFd);
  }
  return false;
}

TEST_F(ServiceFiles, APipeUnderTheNameDoesNotBlockTheRead) {
  for (const Reader& reader : kReaders) {
    SCOPED_TRACE(reader.szName);
    montest::Tree tree;
    const std::string strName = reader.fnPath(tree);
    std::filesystem::create_directories(std::filesystem::path(strName).parent_path());
    ASSERT_EQ(::mkfifo(strName.c_str(), 0660), 0);
    std::future<std::string> future = std::async(std::launch::async, [&] { return reader.fnRead(tree, strName); });
    EXPECT_TRUE(WaitOrRelease(&future, strName));
    future.get();
    std::filesystem::remove(strName);
  }
}

}  // namespace
