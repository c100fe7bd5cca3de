// The scanner service's online file between real processes: a copy of this
// program installed as the service program holds the file, this process is
// the client.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "os_coscfg.h"
#include "os_cosmonitor.h"
#include "os_cosusbvms.h"
#include "osp_namedsync.h"  // the instance object in the tests' own folder
#include "peer_process.h"
#include "test_log.h"
#include "../device/support/svcenv_test_util.h"  // the service tree; its named objects are a private folder (internal)

namespace {

using Clock = std::chrono::steady_clock;

int64_t MsSince(Clock::time_point a_time) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - a_time).count();
}

void Say(const std::string& a_str) {
  std::printf("%s\n", a_str.c_str());
  std::fflush(stdout);
}

}  // namespace

// The service side: a service-mode online object that goes online, says
// "ready <pid>" (or "failed" when it holds no lock), then on "offline" goes
// offline and says "ok". Arguments: shared folder, system folder, named
// object root.
OS_TEST_PEER(monitoronline_service) {
  if (argc < 4) return 2;
  ostest::TestMem mem;
  osp::NamedSyncSetRootForTests(argv[3]);
  svcenvtest::Cfg cfg(argv[1], argv[2]);
  char szName[256];
  int iObject = 0;
  if (OsUsbVmScannerServiceObjectName(uint64_t(::getpid()), szName, sizeof(szName))) {
    bool bExisted = false;
    iObject = osp::NamedSyncCreate(osp::SyncKind::Event, szName, false, false, &bExisted);
  }
  COsMonitorOnline online(OS_MONITOR_MODE_SERVICE);
  online.SetOnline();
  Say(online.IsOnline() ? "ready " + std::to_string(::getpid()) : std::string("failed"));
  char szLine[256];
  while (std::fgets(szLine, sizeof(szLine), stdin)) {
    if (std::strncmp(szLine, "offline", 7) == 0) {
      online.SetOffline();
      Say("ok");
    }
  }
  if (iObject != 0) osp::SyncClose(iObject);
  return 0;
}

namespace {

class OnlineFile : public svcenvtest::TreeTest {
 protected:
  std::string Online() const { return m_tree.Lists() + "/online"; }

  // One service process started from the installed program; true once it
  // holds the file.
  struct Service {
    ostest::ThreadPeer peer{10000};
    bool bRunning = false;
    std::string strFirst;
    bool Start(OnlineFile* a_ptest) {
      if (peer.Start("monitoronline_service", {a_ptest->m_strShared, a_ptest->m_strSystem, a_ptest->m_strNamed},
                     a_ptest->m_strProgram.c_str()) != OS_STS_SUCCESS) {
        return false;
      }
      bRunning = true;
      strFirst = peer.ReadLine();
      return strFirst.rfind("ready ", 0) == 0;
    }
    bool Command(const std::string& a_str) {
      const std::string str = a_str + "\n";
      uint32_t u32Written = 0;
      if (peer.Thread()->Write(str.data(), uint32_t(str.size()), &u32Written, 5000) != OS_STS_SUCCESS) return false;
      return peer.ReadLine() == "ok";
    }
    ~Service() {
      if (bRunning) peer.Kill();
    }
  };

  bool ClientSeesOnline() {
    COsMonitorOnline online(OS_MONITOR_MODE_CLIENT);
    const bool b = online.IsOnline();
    online.Abort();
    return b;
  }
};

TEST_F(OnlineFile, ClientSeesTheServiceAndAKilledServiceAtOnceOffline) {
  EXPECT_FALSE(ClientSeesOnline());
  EXPECT_TRUE(m_log.Has("vmscannerservice is offline...<alice>")) << m_log.Contents();
  Service service;
  ASSERT_TRUE(service.Start(this)) << service.strFirst;
  EXPECT_TRUE(std::filesystem::exists(Online()));
  for (const char* szForce : {"1", "3", "0"}) {
    SCOPED_TRACE(szForce);
    m_cfg.Set(OS_CFGTAG_FORCEVMSTESTONLINE, szForce);
    EXPECT_TRUE(ClientSeesOnline()) << m_log.Contents();
  }
  service.peer.Kill();
  service.bRunning = false;
  // The killed service left its file behind; nobody holds it.
  EXPECT_TRUE(std::filesystem::exists(Online()));
  const auto time = Clock::now();
  EXPECT_FALSE(ClientSeesOnline());
  EXPECT_LT(MsSince(time), 1000);
}

TEST_F(OnlineFile, ServiceGoingOfflineDeletesItsFile) {
  Service service;
  ASSERT_TRUE(service.Start(this)) << service.strFirst;
  ASSERT_TRUE(service.Command("offline"));
  EXPECT_FALSE(std::filesystem::exists(Online()));
  EXPECT_FALSE(ClientSeesOnline());
}

// A second service instance cannot take the lock; its going offline must
// leave the live one's file where it is.
TEST_F(OnlineFile, SecondServiceThatFailsToLockLeavesTheLiveFile) {
  Service live;
  ASSERT_TRUE(live.Start(this)) << live.strFirst;
  Service second;
  EXPECT_FALSE(second.Start(this));
  EXPECT_EQ(second.strFirst, "failed");
  ASSERT_TRUE(second.Command("offline"));
  EXPECT_TRUE(std::filesystem::exists(Online()));
  EXPECT_TRUE(ClientSeesOnline()) << m_log.Contents();
}

TEST_F(OnlineFile, ModesAndRepeatedCalls) {
  {
    COsMonitorOnline online(OS_MONITOR_MODE_CLIENT);
    online.SetOnline();
    EXPECT_TRUE(m_log.Has("Mode should be monitor...3"));
    EXPECT_FALSE(std::filesystem::exists(Online()));
  }
  {
    COsMonitorOnline online(EOSMONITORMODE(7));
    EXPECT_TRUE(m_log.Has("Unrecognized monitor mode...7"));
    EXPECT_FALSE(online.IsOnline());
    EXPECT_TRUE(m_log.Has("vmscannerservice is offline...(no object)"));
  }
  {
    COsMonitorOnline online(OS_MONITOR_MODE_SERVICE);
    EXPECT_FALSE(online.IsOnline());
    online.SetOnline();
    EXPECT_TRUE(online.IsOnline());
    online.SetOnline();
    EXPECT_TRUE(m_log.Has("We're already online..."));
    EXPECT_TRUE(online.IsOnline());
    online.SetOffline();
    EXPECT_FALSE(online.IsOnline());
    EXPECT_FALSE(std::filesystem::exists(Online()));
  }
}

}  // namespace
