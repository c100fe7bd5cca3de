/*
 * Puts a thin shell over COsZipImpl: the constructor makes the implementation, the destructor
 * deletes it, and the archive methods hand it their arguments unchanged. Each of those methods
 * first asks Missing about m_poszipimpl, so an unusable implementation ends in a log line and
 * OS_STS_FAIL, or in an untouched buffer from the two getters. OsZipSetComment needs no COsZip
 * object.
 */
#include "os_coszip.h"

#include "internal/core/cosimpl.h"
#include "internal/pkg/coszip_impl.h"
#include "os_coslog.h"

namespace {

// Every method answers this way without its implementation.
bool Missing(const COsZipImpl* a_poszipimpl) {
  // True means stop: callers return at once or, in the getters, skip the call. The line below is
  // logged on every refused call, not just the first.
  if (cosimpl::Usable(a_poszipimpl)) return false;
  OSLOG(OS_LOG_ERROR, "m_poszipimpl is null...");
  return true;
}

}  // namespace

// The constructor has no status to return, so a caller learns of an unusable implementation from a
// later call.
COsZip::COsZip() { m_poszipimpl = cosimpl::New<COsZipImpl>(__FILE__, __LINE__, "COsZipImpl"); }

COsZip::~COsZip() { cosimpl::Delete(m_poszipimpl, __FILE__, __LINE__); }

EOSSTS COsZip::Compress(const char* a_szZipFile, const char* a_szPassword, const char* a_szComment,
                        const char* a_szSource, bool a_bDeflate, OsFilePackageCallback a_pfncallback,
                        OsFilePackageProgress* a_posfilepackageprogress) {
  if (Missing(m_poszipimpl)) return OS_STS_FAIL;
  return m_poszipimpl->Compress(a_szZipFile, a_szPassword, a_szComment, a_szSource, a_bDeflate, a_pfncallback,
                                a_posfilepackageprogress);
}

EOSSTS COsZip::CompressStart(const char* a_szZipFile, const char* a_szPassword, bool a_bBaseName, bool a_bNested) {
  if (Missing(m_poszipimpl)) return OS_STS_FAIL;
  return m_poszipimpl->CompressStart(a_szZipFile, a_szPassword, a_bBaseName, a_bNested);
}

EOSSTS COsZip::CompressItem(const OsFileInfo* a_posfileinfo, bool a_bDeflate, OsFilePackageCallback a_pfncallback,
                            OsFilePackageProgress* a_posfilepackageprogress, void** a_ppvView,
                            const char* a_szPassword, const char* a_szName, const char* a_szPackageType) {
  if (Missing(m_poszipimpl)) return OS_STS_FAIL;
  return m_poszipimpl->CompressItem(a_posfileinfo, a_bDeflate, a_pfncallback, a_posfilepackageprogress, a_ppvView,
                                    a_szPassword, a_szName, a_szPackageType);
}

EOSSTS COsZip::CompressFinalize(EOSSTS a_eosstsStatus, const char* a_szComment) {
  if (Missing(m_poszipimpl)) return OS_STS_FAIL;
  return m_poszipimpl->CompressFinalize(a_eosstsStatus, a_szComment);
}

// With no status to return, a missing implementation leaves a_szOut as the caller had it; set it
// to the empty text beforehand if it is read afterwards.
void COsZip::GetRootFolder(char* a_szOut, size_t a_sizeOut) {
  if (!Missing(m_poszipimpl)) m_poszipimpl->GetRootFolder(a_szOut, a_sizeOut);
}

void COsZip::GetZipName(char* a_szOut, size_t a_sizeOut) {
  if (!Missing(m_poszipimpl)) m_poszipimpl->GetZipName(a_szOut, a_sizeOut);
}

EOSSTS COsZip::Decompress(const char* a_szZipFile, const char* a_szPassword, const char* a_szDestination,
                          OsFilePackageCallback a_pfncallback, OsFilePackageProgress* a_posfilepackageprogress,
                          bool a_bLogPackage) {
  if (Missing(m_poszipimpl)) return OS_STS_FAIL;
  return m_poszipimpl->Decompress(a_szZipFile, a_szPassword, a_szDestination, a_pfncallback, a_posfilepackageprogress,
                                  a_bLogPackage);
}

void OsZipSetComment(const char* a_szComment) { coszip::SetDefaultComment(a_szComment); }
