// Checks of the event channel's texts by outside readers: Python and
// xmllint.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "test_files.h"
#include "test_process.h"

namespace httptest {

// Runs a Python snippet with the text on standard input; its output.
inline std::string Python(const ostest::TempDir& a_dir, const std::string& a_strScript, const std::string& a_strInput) {
  const std::string strScript = a_dir.File("check.py");
  const std::string strInput = a_dir.File("input.txt");
  const std::string strOutput = a_dir.File("output.txt");
  ostest::WriteFile(strScript, a_strScript);
  ostest::WriteFile(strInput, a_strInput);
  ostest::RunOptions options = ostest::OutputTo(strOutput);
  options.strInFile = strInput;
  const int i = ostest::RunProgram({"/usr/bin/python3", strScript}, options);
  const std::string str = ostest::ReadFile(strOutput);
  EXPECT_EQ(i, 0) << str;
  return str;
}

// xmllint's verdict on a text.
inline bool WellFormed(const ostest::TempDir& a_dir, const std::string& a_str) {
  const std::string strPath = a_dir.File("check.xml");
  ostest::WriteFile(strPath, a_str);
  std::string strErr;
  ostest::RunOptions options;
  options.pstrOut = &strErr;
  options.err = ostest::RunOptions::Err::kWithOut;
  const int i = ostest::RunProgram({"xmllint", "--noout", strPath}, options);
  if (i != 0) ADD_FAILURE() << strErr << a_str;
  return i == 0;
}

}  // namespace httptest
