// Peers of the scanner-service tests: a stand-in for the service program
// (run from a copy of this program placed where the service is installed)
// and a driver process that starts the service on the desktop.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "os_coscfg.h"
#include "os_cosfile.h"
#include "os_cosfileio.h"
#include "os_cosusbvms.h"
#include "osp_namedsync.h"  // the tests' own folder of named objects
#include "peer_process.h"
#include "support/svcenv_test_util.h"
#include "test_files.h"
#include "test_log.h"

namespace {

std::string Arg(int argc, char** argv, int a_i, const char* a_szVariable) {
  if (argc > a_i) return argv[a_i] == std::string("-") ? "" : argv[a_i];
  const char* sz = std::getenv(a_szVariable);
  return sz ? sz : "";
}

void Say(const char* a_sz) {
  std::printf("%s\n", a_sz);
  std::fflush(stdout);
}

}  // namespace

// The service: holds its lock on "online", makes its instance object, then
// follows commands on standard input ("list <file>", "events <file>": copy
// the file's text into the model's list or events file under its lock).
// At the end of its input it keeps running until it is killed. Arguments
// (or, started by the library with its own arguments, the variables):
// online file, object prefix, named-object root, mode ("nolock",
// "noobject"), marker file, list file, events file.
OS_TEST_PEER(svcenv_service) {
  const bool bOwnArgs = argc >= 8;
  const auto Get = [&](int a_i, const char* a_szVariable) {
    return bOwnArgs ? Arg(argc, argv, a_i, a_szVariable) : Arg(0, argv, a_i, a_szVariable);
  };
  const std::string strOnline = Get(1, svcenvtest::kOnline);
  const std::string strObject = Get(2, svcenvtest::kObject);
  const std::string strNamed = Get(3, svcenvtest::kNamed);
  const std::string strMode = Get(4, svcenvtest::kMode);
  const std::string strMarker = Get(5, svcenvtest::kMarker);
  const std::string strList = Get(6, svcenvtest::kList);
  const std::string strEvents = Get(7, svcenvtest::kEvents);
  ostest::TestMem mem;
  if (!strNamed.empty()) osp::NamedSyncSetRootForTests(strNamed.c_str());
  COsFile osfileOnline;
  if (osfileOnline.Open(strOnline.c_str(), OS_FILEOPEN_OPENORCREATE, OS_FILEACCESS_READWRITE, OS_FILESHARE_READWRITE) !=
      OS_STS_SUCCESS) {
    return 2;
  }
  if (strMode != "nolock" && osfileOnline.Lock(0, 1, 0, nullptr, false, false) != OS_STS_SUCCESS) return 3;
  int iObject = 0;
  if (strMode != "noobject" && !strObject.empty()) {
    const std::string strName = strObject + std::to_string(::getpid());
    bool bExisted = false;
    iObject = osp::NamedSyncCreate(osp::SyncKind::Event, strName.c_str(), false, false, &bExisted);
    if (iObject == 0) return 4;
  }
  if (!strMarker.empty()) {
    std::string strLine = std::to_string(::getpid());
    for (int i = 1; i < argc; ++i) strLine += std::string(" ") + argv[i];
    strLine += "\n";
    OsFileWriteFile(strMarker.c_str(), strLine.c_str(), true, true, 5000, 0, true);
  }
  Say(("ready " + std::to_string(::getpid())).c_str());
  char szLine[4096];
  while (std::fgets(szLine, sizeof(szLine), stdin)) {
    szLine[std::strcspn(szLine, "\n")] = '\0';
    const char* szSpace = std::strchr(szLine, ' ');
    const std::string strCommand(szLine, szSpace ? size_t(szSpace - szLine) : std::strlen(szLine));
    const std::string strTarget = strCommand == "list" ? strList : strCommand == "events" ? strEvents : "";
    if (strTarget.empty() || szSpace == nullptr) {
      Say("bad");
      continue;
    }
    const std::string strText = ostest::ReadFile(szSpace + 1);
    Say(OsFileWriteFile(strTarget.c_str(), strText.c_str(), true, true, 10000, uint32_t(strText.size()), false) ==
                OS_STS_SUCCESS
            ? "ok"
            : "failed");
  }
  for (;;) ::pause();
}

// A driver process that starts the service on the desktop: shared root,
// system folder, start wait (ms); the started copy runs svcenv_service
// with the variables this process has.
OS_TEST_PEER(svcenv_desktop) {
  if (argc < 4) return 2;
  ostest::TestMem mem;
  ostest::TestLog log(0x5);
  svcenvtest::Cfg cfg(argv[1], argv[2]);
  cfg.Set(OS_CFGTAG_FORCESTARTDESKTOPVMSCANNERSERVICETIMEOUT, argv[3]);
  if (const char* szNamed = std::getenv(svcenvtest::kNamed)) osp::NamedSyncSetRootForTests(szNamed);
  ::setenv(ostest::kPeerVariable, "svcenv_service", 1);
  // Both peers start together when the test lets them.
  char szGo[16];
  if (std::fgets(szGo, sizeof(szGo), stdin) == nullptr) return 3;
  StartVmscannerserviceDesktop();
  Say("done");
  return 0;
}
