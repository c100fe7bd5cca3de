// Attaches named resources to a program file in the resource footer.
//   qxrres append <program> NAME=FILE...  the footer appended to the program
//                                          (resources already there are kept
//                                          unless replaced by name)
//   qxrres area <out> NAME=FILE...         the resource area alone, for
//                                          objcopy --add-section .qxrqxrqxr=<out>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// The footer writer: the public update members fill the entry table from its top, and this tool keeps its entries in
// argument order.
#include "internal/files/cosresource_footer.h"

namespace {

bool ReadAll(const std::string& a_strPath, std::vector<uint8_t>* a_pvec) {
  std::ifstream ifs(a_strPath, std::ios::binary);
  if (!ifs) return false;
  a_pvec->assign(std::istreambuf_iterator<char>(ifs), std::istreambuf_iterator<char>());
  return !ifs.bad();
}

// Through a temporary file beside the target, then a rename, keeping the mode.
bool WriteAll(const std::string& a_strPath, const std::vector<uint8_t>& a_vec, mode_t a_mode) {
  std::string strTmp = a_strPath + ".XXXXXX";
  const int fd = mkstemp(strTmp.data());
  if (fd < 0) return false;
  size_t sizeDone = 0;
  while (sizeDone < a_vec.size()) {
    const ssize_t ssize = write(fd, a_vec.data() + sizeDone, a_vec.size() - sizeDone);
    if (ssize <= 0) break;
    sizeDone += size_t(ssize);
  }
  const bool bOk = sizeDone == a_vec.size() && fchmod(fd, a_mode) == 0 && close(fd) == 0;
  if (!bOk || rename(strTmp.c_str(), a_strPath.c_str()) != 0) {
    unlink(strTmp.c_str());
    return false;
  }
  return true;
}

int Usage() {
  std::fprintf(stderr, "usage: qxrres append <program> NAME=FILE...\n       qxrres area <out> NAME=FILE...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return Usage();
  const std::string strMode = argv[1];
  const std::string strTarget = argv[2];
  if (strMode != "append" && strMode != "area") return Usage();

  std::vector<uint8_t> vecProgram;
  std::vector<cosresource::Resource> vecResource;
  mode_t mode = 0644;
  if (strMode == "append") {
    struct stat st;
    if (stat(strTarget.c_str(), &st) != 0 || !ReadAll(strTarget, &vecProgram)) {
      std::fprintf(stderr, "qxrres: cannot read <%s>\n", strTarget.c_str());
      return 1;
    }
    mode = st.st_mode & 07777;
    uint8_t au8Footer[cosresource::kFooterSize];
    cosresource::FooterPlace place;
    switch (cosresource::ReadAppended(vecProgram.data(), vecProgram.size(), au8Footer, &place)) {
      case cosresource::Found::kFooter:
        vecResource = cosresource::ListResources(vecProgram.data(), au8Footer);
        vecProgram.resize(place.u64AreaStart);
        break;
      case cosresource::Found::kBad:
        std::fprintf(stderr, "qxrres: damaged resource footer in <%s>\n", strTarget.c_str());
        return 1;
      case cosresource::Found::kNone: break;
    }
  }
  for (int i = 3; i < argc; ++i) {
    const char* szEq = std::strchr(argv[i], '=');
    if (szEq == nullptr || szEq == argv[i]) return Usage();
    cosresource::Resource res{std::string(argv[i], size_t(szEq - argv[i])), {}};
    if (!ReadAll(szEq + 1, &res.vecData)) {
      std::fprintf(stderr, "qxrres: cannot read <%s>\n", szEq + 1);
      return 1;
    }
    bool bReplaced = false;
    for (auto& old : vecResource) {
      if (strcasecmp(old.strName.c_str(), res.strName.c_str()) == 0) {
        old.vecData = res.vecData;
        bReplaced = true;
      }
    }
    if (!bReplaced) vecResource.push_back(std::move(res));
  }
  std::vector<uint8_t> vecArea;
  if (!cosresource::BuildArea(vecResource, &vecArea)) {
    std::fprintf(stderr, "qxrres: at most 63 resources with names of 1 to 31 characters\n");
    return 1;
  }
  vecProgram.insert(vecProgram.end(), vecArea.begin(), vecArea.end());
  if (!WriteAll(strTarget, vecProgram, mode)) {
    std::fprintf(stderr, "qxrres: cannot write <%s>\n", strTarget.c_str());
    return 1;
  }
  return 0;
}
