// A child that reads the settings its parent published and prints them
// (peer "args"): the status line, the source line, then the text, then "END"
// followed by one line per published variable: "<name>=set" or "<name>=missing".
#include <cstdio>

#include "os_cosargs.h"
#include "os_coscfgenv.h"
#include "peer_process.h"

OS_TEST_PEER(args) {
  char szText[OS_ARGUMENTS_SIZE];
  const EOSSTS eossts = OsServicesReadArguments(szText, sizeof(szText), false);
  std::printf("status=%d\n", static_cast<int>(eossts));
  std::printf("source=%s\n", OsServicesGetArgumentsSource());
  std::printf("%s\nEND\n", szText);
  const char* const aszNames[] = {"QXR_OSSERVICESARGUMENTS", "QXR_OSSERVICESARGUMENTSUNICODE",
                                  "QXR_OSSERVICESARGUMENTSB64", "QXR_OSSERVICESARGUMENTSDISABLED"};
  for (const char* szName : aszNames) {
    std::printf("%s=%s\n", szName, GetEnvIsMissing(szName) ? "missing" : "set");
  }
  return 0;
}
