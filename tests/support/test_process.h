// Other programs run by a test: to their end, or started and read from.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace ostest {

// Runs a program (found on PATH) to its end, its output dropped: its exit
// code, -1 when it could not run.
int RunProgram(const std::vector<std::string>& a_args);
// Starts a program (found on PATH) and reads the first line it writes to its
// standard output (without the line feed): its pid, -1 when it could not
// start. The caller ends it by that pid.
pid_t StartReadingFirstLine(const std::vector<std::string>& a_args, std::string* a_pstrLine);

}  // namespace ostest
