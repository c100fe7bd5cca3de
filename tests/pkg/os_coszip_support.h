// What the zip tests share: trees of test files, and comparing trees.
#pragma once

#include <string>
#include <vector>

namespace ziptest {

bool Have(const char* a_szProgram);
// A tree: text that compresses, random bytes, an empty file, a nested file,
// a folder with nothing in it.
void MakeTree(const std::string& a_strRoot);
// Every file and folder below a, with the same bytes below b, and nothing
// more in b.
bool SameTree(const std::string& a_strA, const std::string& a_strB, std::string* a_pstrWhy);
// Every path below the folder, relative, sorted.
std::vector<std::string> List(const std::string& a_strRoot);
std::string Bytes(size_t a_size, unsigned a_uSeed);

}  // namespace ziptest
