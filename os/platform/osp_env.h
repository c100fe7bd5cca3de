// The process environment behind one lock: glibc's setenv and unsetenv are
// not safe against readers in other threads, so every read and write of the
// library goes through here and copies the value out under the lock.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace osp {

// True with the value when the variable exists.
bool EnvGet(const char* a_szName, std::string* a_pstrValue);
// The value into the buffer: 0 found and copied, ENOENT missing, ERANGE when
// the value and its terminator need more than the size (*a_psizeNeeded says
// how much, terminator included; the buffer is left empty).
int EnvGetInto(const char* a_szName, char* a_szValue, size_t a_sizeValue, size_t* a_psizeNeeded);
bool EnvExists(const char* a_szName);
// 0 or an errno value; a NULL value removes the variable.
int EnvSet(const char* a_szName, const char* a_szValue);
// A copy of the whole environment ("NAME=value" texts), for a child process.
std::vector<std::string> EnvSnapshot();
// The same into a vector; false when the process has no environment at all
// (cleared), as against an empty one.
bool EnvSnapshot(std::vector<std::string>* a_pvstrEnvironment);

}  // namespace osp
