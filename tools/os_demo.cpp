// Placeholder demo until the host exists.
#include <cstdio>

#include "os_cosstring.h"

int main() {
  char sz[32];
  SStrCpy(sz, sizeof(sz), "hello");
  std::printf("%s\n", sz);
  return 0;
}
