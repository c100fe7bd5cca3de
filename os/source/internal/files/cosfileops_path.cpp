/*
 * Builds the absolute path as text, starting from "/" and adding the components of the current
 * folder and then of the path, with the buffer ended by a zero after each.
 */
#include "internal/files/cosfileops_path.h"

#include <cstring>

#include "osp_fs.h"

namespace cosfileops {

namespace {

bool IsSeparator(char a_ch) { return a_ch == '/' || a_ch == '\\'; }

}  // namespace

bool FullPath(const char* a_szPath, char* a_szOut, size_t a_sizeOut) {
  if (a_szOut == nullptr || a_sizeOut < 2) return false;
  a_szOut[0] = 0;
  if (a_szPath == nullptr) return false;
  char szCwd[4096] = "";
  // An absolute path leaves szCwd empty, so it adds nothing. An empty path counts as relative and
  // gives the current folder.
  if (!IsSeparator(a_szPath[0]) && osp::FsGetCwd(szCwd, sizeof(szCwd)) != 0) return false;
  // The components of the current folder first, then those of the path.
  size_t sizeOut = 0;
  a_szOut[sizeOut++] = '/';
  a_szOut[sizeOut] = 0;
  const char* aszParts[2] = {szCwd, a_szPath};
  for (const char* szText : aszParts) {
    const char* pch = szText;
    while (*pch != 0) {
      while (IsSeparator(*pch)) ++pch;
      if (*pch == 0) break;
      const char* pchEnd = pch;
      while (*pchEnd != 0 && !IsSeparator(*pchEnd)) ++pchEnd;
      const size_t sizePart = static_cast<size_t>(pchEnd - pch);
      if (sizePart == 1 && pch[0] == '.') {
        // nothing
      } else if (sizePart == 2 && pch[0] == '.' && pch[1] == '.') {
        // Back one component, never above the root.
        while (sizeOut > 1 && a_szOut[sizeOut - 1] == '/') --sizeOut;
        while (sizeOut > 1 && a_szOut[sizeOut - 1] != '/') --sizeOut;
        // Takes the separator as well: "/a/b" was cut to "/a/" and becomes "/a", while "/a" was
        // cut to "/" and stays.
        if (sizeOut > 1) --sizeOut;
      } else {
        if (a_szOut[sizeOut - 1] != '/') {
          if (sizeOut + 1 >= a_sizeOut) {
            a_szOut[0] = 0;
            return false;
          }
          a_szOut[sizeOut++] = '/';
        }
        // Room is kept for the final zero: with 8 bytes "/usr/li" fits and "/usr/lib" is refused.
        if (sizeOut + sizePart >= a_sizeOut) {
          a_szOut[0] = 0;
          return false;
        }
        std::memcpy(a_szOut + sizeOut, pch, sizePart);
        sizeOut += sizePart;
      }
      a_szOut[sizeOut] = 0;
      pch = pchEnd;
    }
  }
  const size_t sizeIn = std::strlen(a_szPath);
  // The root already ends in a separator, so "/a/../" gives "/" and not "//".
  if (sizeIn > 0 && IsSeparator(a_szPath[sizeIn - 1]) && a_szOut[sizeOut - 1] != '/') {
    if (sizeOut + 1 >= a_sizeOut) {
      a_szOut[0] = 0;
      return false;
    }
    a_szOut[sizeOut++] = '/';
  }
  a_szOut[sizeOut] = 0;
  return true;
}

}  // namespace cosfileops
