// Driving the test model libraries (tests/cmake/TestModels.cmake,
// support/models/test_model.cpp) from a test: their control folder, the
// script they answer from, the log of the tasks they got and the commands
// that make them fire their registered callbacks.
//
// Script rules, one a line, first due rule wins, default success:
//   "[<model>/]<task> <action> [<count>]"
// task: interfaceopen, resourcelock, sessionbegin, registercallback,
// setocpbuttons, resourceunlock, monitorbegin, userchanged, monitorend,
// sessionend, interfaceclose, ... or "*". action: success, busy, null (the
// entry answers NULL), crash (a real SIGSEGV inside the entry),
// status=<word>, languages=<code>,<code> (a success listing <value> codes).
// With a count the rule holds for that many tasks, then the next rule (or
// success) answers: "sessionbegin busy 2" is busy twice, then success.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "test_log.h"

namespace ostest {

// The variable the libraries read at each call; it reaches peers and
// children through the environment.
inline constexpr char kTestModelDirVariable[] = "QXR_TESTMODEL_DIR";

// One record of the libraries' log. entry: "ScannerEntry", "DeviceEvent",
// "DeviceEventHttp", "callback" (a callback fired: name is the callback's
// name, text the callback text), "load" or "unload", "overlap" (a task that
// came while another was held inside the entry: name and text are that
// task's, which is also logged under its entry). model: the library's model
// folder. name: the task's name (its first element).
struct ModelTask {
  std::string entry;
  std::string model;
  std::string name;
  std::string text;
};

// Copies a built model folder ("<TEST_MODELS_ROOT>/<folder>") into a
// SystemDirectory, optionally under another folder name (the libraries take
// their model name from the folder they are loaded from).
inline void InstallModel(const std::string& a_strRoot, const std::string& a_strFolder,
                         const std::string& a_strSystemDirectory, const std::string& a_strAs = "") {
  namespace fs = std::filesystem;
  const fs::path pathTo = fs::path(a_strSystemDirectory) / (a_strAs.empty() ? a_strFolder : a_strAs);
  fs::create_directories(pathTo);
  fs::copy(fs::path(a_strRoot) / a_strFolder, pathTo,
           fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

// The control folder of one test: a fresh temporary folder named in the
// environment for the scope of the object.
class TestModels {
 public:
  TestModels() : m_env(kTestModelDirVariable, m_dir.Path().c_str()) {}
  TestModels(const TestModels&) = delete;
  TestModels& operator=(const TestModels&) = delete;

  const std::string& Dir() const { return m_dir.Path(); }

  // Replaces the script and forgets how often its rules were used.
  void Script(const std::string& a_strRules) {
    std::filesystem::remove_all(m_dir.File("uses"));
    WriteFile(m_dir.File("script"), a_strRules);
  }

  std::vector<ModelTask> Tasks() const {
    std::vector<ModelTask> vec;
    const std::string str = ReadFile(m_dir.File("tasks.log"));
    size_t pos = 0;
    while (pos < str.size()) {
      const size_t posLine = str.find('\n', pos);
      if (posLine == std::string::npos || str.compare(pos, 4, "@@@ ") != 0) break;
      char szEntry[64] = "", szModel[128] = "", szName[64] = "";
      size_t size = 0;
      if (std::sscanf(str.substr(pos, posLine - pos).c_str(), "@@@ %63s %127s %63s %zu", szEntry, szModel, szName,
                      &size) != 4 ||
          posLine + 1 + size + 1 > str.size())
        break;
      vec.push_back({szEntry, szModel, szName, str.substr(posLine + 1, size)});
      pos = posLine + 1 + size + 1;
    }
    return vec;
  }
  // The records of one entry (or of the three task entries when empty),
  // optionally of one model.
  std::vector<ModelTask> Tasks(const std::string& a_strEntry, const std::string& a_strModel = "") const {
    std::vector<ModelTask> vec;
    for (ModelTask& t : Tasks()) {
      const bool bTask = t.entry == "ScannerEntry" || t.entry == "DeviceEvent" || t.entry == "DeviceEventHttp";
      if ((a_strEntry.empty() ? bTask : t.entry == a_strEntry) && (a_strModel.empty() || t.model == a_strModel))
        vec.push_back(std::move(t));
    }
    return vec;
  }
  // The task names in order (tasks only).
  std::vector<std::string> Names(const std::string& a_strModel = "") const {
    std::vector<std::string> vec;
    for (const ModelTask& t : Tasks("", a_strModel)) vec.push_back(t.name);
    return vec;
  }
  size_t Count(const std::string& a_strName, const std::string& a_strModel = "") const {
    size_t size = 0;
    for (const ModelTask& t : Tasks())
      size += t.entry != "overlap" && t.name == a_strName && (a_strModel.empty() || t.model == a_strModel);
    return size;
  }
  // Waits (bounded) until the log holds at least a_sizeCount records named
  // a_strName (a task, or a fired callback's name; overlaps not counted).
  bool WaitFor(const std::string& a_strName, size_t a_sizeCount = 1, int a_iTimeoutMs = 10000,
               const std::string& a_strModel = "") const {
    return WaitUntil([&] { return Count(a_strName, a_strModel) >= a_sizeCount; }, a_iTimeoutMs);
  }
  static bool WaitUntil(const std::function<bool()>& a_fn, int a_iTimeoutMs) {
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(a_iTimeoutMs);
    while (!a_fn()) {
      if (std::chrono::steady_clock::now() >= tEnd) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  // The userargumentptr texts of the successful "buttonevent" registrations
  // as the libraries got them, in order.
  std::vector<std::string> Registrations(const std::string& a_strModel = "") const {
    std::vector<std::string> vec;
    for (const ModelTask& t : Tasks("", a_strModel)) {
      if (t.name != "registercallback" || t.text.find("<callbackname>buttonevent<") == std::string::npos) continue;
      const size_t pos = t.text.find("<userargumentptr>");
      const size_t posEnd = t.text.find("</userargumentptr>");
      if (pos != std::string::npos && posEnd != std::string::npos)
        vec.push_back(t.text.substr(pos + 17, posEnd - pos - 17));
    }
    return vec;
  }

  // A command for the libraries' threads, which only read commands written
  // after they were loaded: wait for the registration first.
  void Command(const std::string& a_strLine) {
    std::FILE* pf = std::fopen(m_dir.File("commands").c_str(), "a");
    ASSERT_NE(pf, nullptr);
    std::fputs((a_strLine + "\n").c_str(), pf);
    std::fclose(pf);
  }
  // target: "*", a registration's userargumentptr text, or "#<n>". folder
  // (and serial) give the press a device record with that model folder.
  void PressButton(const std::string& a_strModel, const std::string& a_strTarget, int a_iButton,
                   const std::string& a_strFolder = "", const std::string& a_strSerial = "") {
    std::string str = "button " + a_strModel + " " + a_strTarget + " " + std::to_string(a_iButton);
    if (!a_strFolder.empty()) str += " " + a_strFolder + (a_strSerial.empty() ? "" : " " + a_strSerial);
    Command(str);
  }
  void ConnectionChange(const std::string& a_strModel, const std::string& a_strTarget, bool a_bOnline) {
    Command("connection " + a_strModel + " " + a_strTarget + (a_bOnline ? " online" : " offline"));
  }

 private:
  TempDir m_dir;
  ScopedEnv m_env;
};

}  // namespace ostest
