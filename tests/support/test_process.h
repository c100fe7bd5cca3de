// Other programs run by a test: to their end, or started and read from.
// Programs get an argument vector, never a shell command line.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace ostest {

// How RunProgram wires a program's standard streams.
struct RunOptions {
  // Standard output: captured here, else written to strOutFile, else
  // dropped.
  std::string* pstrOut = nullptr;
  std::string strOutFile;
  // Standard error: dropped, joined to standard output, or the test's own.
  enum class Err { kDrop, kWithOut, kKeep } err = Err::kDrop;
  // Standard input: this file, else /dev/null.
  std::string strInFile;
  // Runs without the test's LD_PRELOAD (umockdev's, a sanitizer's runtime).
  bool bNoPreload = false;
};

// Runs a program to its end (argv[0] found on PATH unless it holds a
// slash): its exit code, -1 when it could not start, -2 when a signal
// ended it.
int RunProgram(const std::vector<std::string>& a_args, const RunOptions& a_options = {});
// The same with its standard output captured (standard error dropped).
int RunProgram(const std::vector<std::string>& a_args, std::string* a_pstrOut);
// Options that write both output streams into the file.
RunOptions OutputTo(const std::string& a_strFile);

// Waits for a started process: its exit code, -1 when it did not end in
// time (it is then killed), -2 - signal when a signal ended it.
int WaitExit(pid_t a_pid, int a_iTimeoutMs);

// Starts a program (found on PATH) and reads the first line it writes to its
// standard output (without the line feed): its pid, -1 when it could not
// start. The caller ends it by that pid.
pid_t StartReadingFirstLine(const std::vector<std::string>& a_args, std::string* a_pstrLine);

}  // namespace ostest
