// The split-stream reader over outside files. The input is written to a
// file and read back as a stream into an output file in a private folder.
// A stream that fails leaves no output; one that succeeds leaves a file of
// the size it reports and the input just after the stream.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "os_cosfile.h"
#include "os_cosfileops.h"
#include "os_cosfilesplit.h"
#include "os_cosmem.h"
#include "../fuzz_check.h"

namespace {

using osfuzz::Check;

// A folder of the process's own, removed at exit.
class Folder {
 public:
  Folder() {
    const char* szTmp = std::getenv("TMPDIR");
    m_str = std::string(szTmp && *szTmp ? szTmp : "/tmp") + "/cosfilesplit-fuzz-XXXXXX";
    Check(::mkdtemp(m_str.data()) != nullptr);
  }
  ~Folder() { OsFileDeleteTree(m_str.c_str(), false); }
  const std::string& Path() const { return m_str; }

 private:
  std::string m_str;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* a_pu8Data, size_t a_sizeData) {
  static COsMem* s_posmem = g_posmem ? g_posmem : new COsMem(OS_MEMMETHOD_GLOBALALLOC, true);
  (void)s_posmem;
  static const Folder s_folder;
  const std::string strInput = s_folder.Path() + "/input";
  const std::string strOutput = s_folder.Path() + "/output";
  // A fresh file each time: rewriting a truncated one waits for the disk.
  ::unlink(strInput.c_str());
  FILE* pfile = std::fopen(strInput.c_str(), "wb");
  Check(pfile != nullptr);
  Check(a_sizeData == 0 || std::fwrite(a_pu8Data, 1, a_sizeData, pfile) == a_sizeData);
  std::fclose(pfile);

  COsFile osfile;
  Check(osfile.Open(strInput.c_str(), OS_FILEOPEN_OPEN, OS_FILEACCESS_READ, OS_FILESHARE_READ) == OS_STS_SUCCESS);
  uint64_t u64Original = 7;
  const EOSSTS eossts = OsFileSplitRead(strOutput.c_str(), &u64Original, &osfile, a_sizeData, nullptr, nullptr);
  osfile.Close();
  struct stat st;
  const bool bExists = ::stat(strOutput.c_str(), &st) == 0;
  if (eossts != OS_STS_SUCCESS) {
    Check(!bExists && u64Original == 0);
    return 0;
  }
  Check(bExists && static_cast<uint64_t>(st.st_size) == u64Original);
  ::unlink(strOutput.c_str());
  return 0;
}
