/*
 * Builds a repeatable tree of test files and compares two trees, first by their sorted relative
 * paths and then by the bytes of each file. The listing marks real folders with a trailing slash,
 * and the comparison relies on that mark to know which entries not to open. Content comes from
 * fixed text and a seeded generator, so two calls make equal trees.
 */
#include "os_coszip_support.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace ziptest {

namespace fs = std::filesystem;

bool Have(const char* a_szProgram) {
  // PATH is not consulted: a tool installed outside these three folders counts as absent.
  for (const char* sz : {"/usr/bin/", "/bin/", "/usr/local/bin/"}) {
    if (access((std::string(sz) + a_szProgram).c_str(), X_OK) == 0) return true;
  }
  return false;
}

std::string Bytes(size_t a_size, unsigned a_uSeed) {
  // The standard fixes this generator's sequence, so one seed gives the same bytes on each run.
  std::mt19937 rng(a_uSeed);
  std::string str(a_size, '\0');
  for (char& ch : str) ch = char(rng());
  return str;
}

void MakeTree(const std::string& a_strRoot) {
  fs::create_directories(a_strRoot + "/a/b");
  fs::create_directories(a_strRoot + "/empty");
  std::ostringstream oss;
  for (int i = 0; i < 20000; ++i) oss << "line " << i << " of a log that repeats itself\n";
  std::ofstream(a_strRoot + "/log.txt") << oss.str();
  std::ofstream(a_strRoot + "/a/b/random.bin", std::ios::binary) << Bytes(150000, 7);
  std::ofstream(a_strRoot + "/a/nothing.txt");
  std::ofstream(a_strRoot + "/a/b/c.txt") << "nested";
}

std::vector<std::string> List(const std::string& a_strRoot) {
  std::vector<std::string> vec;
  for (const auto& entry : fs::recursive_directory_iterator(a_strRoot)) {
    // is_directory follows links, so a link to a folder needs the second test to be listed without
    // a slash.
    vec.push_back(entry.path().lexically_relative(a_strRoot).string() +
                  (entry.is_directory() && !entry.is_symlink() ? "/" : ""));
  }
  std::sort(vec.begin(), vec.end());
  return vec;
}

bool SameTree(const std::string& a_strA, const std::string& a_strB, std::string* a_pstrWhy) {
  const std::vector<std::string> vecA = List(a_strA);
  const std::vector<std::string> vecB = List(a_strB);
  // Once the lists are equal, one loop over vecA covers both trees.
  if (vecA != vecB) {
    *a_pstrWhy = "different entries: " + std::to_string(vecA.size()) + " and " + std::to_string(vecB.size());
    return false;
  }
  for (const std::string& str : vecA) {
    if (str.back() == '/') continue;
    std::ifstream ifsA(a_strA + "/" + str, std::ios::binary);
    std::ifstream ifsB(a_strB + "/" + str, std::ios::binary);
    const std::string strA((std::istreambuf_iterator<char>(ifsA)), std::istreambuf_iterator<char>());
    const std::string strB((std::istreambuf_iterator<char>(ifsB)), std::istreambuf_iterator<char>());
    if (strA != strB) {
      *a_pstrWhy = "different bytes in " + str;
      return false;
    }
  }
  return true;
}

}  // namespace ziptest
