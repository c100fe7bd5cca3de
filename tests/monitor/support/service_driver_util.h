// An installed driver that works through the scanner service, for tests that
// run a service monitor: without one the service reports itself uninstalled
// and its construction ends early. The program's test models
// (cmake/TestModels.cmake) hold it as "qxrsvc".
#pragma once

#include <filesystem>
#include <string>

#include "test_models.h"

namespace svcdriver {

inline void Install(const std::string& a_strSystemDirectory) {
  ostest::InstallModel(TEST_MODELS_ROOT, "qxrsvc", a_strSystemDirectory);
  // Without its device-event library no filter is primed for it: the
  // service starts "not configured", with an empty filter list.
  std::filesystem::remove(a_strSystemDirectory + "/qxrsvc/lib/deviceevent.so");
}

}  // namespace svcdriver
