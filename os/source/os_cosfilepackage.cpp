// COsFile's package members: each checks the object, then runs the package
// code on the caller's thread.
#include "os_cosfilepackage.h"

#include "internal/core/cosimpl.h"
#include "internal/files/cosfile_impl.h"
#include "internal/pkg/cosfilepackage_internal.h"
#include "os_cosfile.h"

// The package code gets only the arguments, never the implementation object: the pointer is
// fetched just to refuse a call on an object that has none, which is logged and answered with
// OS_STS_FAIL. The unnamed reserved parameter is accepted but not passed on, so its value has no
// effect here.
EOSSTS COsFile::Package(const char* a_szPackage, const char* a_szSource, bool a_bIncludeImages, uint32_t a_u32Mode,
                        bool a_bRecurse, uint32_t a_u32Method, uint32_t /*a_u32Reserved*/, const char* a_szRoot) {
  COsFileImpl* p = m_posfileimpl;
  COSIMPL_OR_RETURN(p, OS_LOG_ERROR, "m_posfileimpl is null...", OS_STS_FAIL);
  return cosfilepackage::Package(a_szPackage, a_szSource, a_bIncludeImages, a_u32Mode, a_bRecurse, a_u32Method,
                                 a_szRoot);
}

// The destination comes first and the package second, whereas Package takes the package first.
// Both are plain text pointers, so the compiler will not notice a swap.
EOSSTS COsFile::Unpackage(const char* a_szDestination, const char* a_szPackage, bool a_bKeepExisting,
                          OsFilePackageCallback a_pfncallback, OsFilePackageProgress* a_posfilepackageprogress,
                          bool a_bDump) {
  COsFileImpl* p = m_posfileimpl;
  COSIMPL_OR_RETURN(p, OS_LOG_ERROR, "m_posfileimpl is null...", OS_STS_FAIL);
  return cosfilepackage::Unpackage(a_szDestination, a_szPackage, a_bKeepExisting, a_pfncallback,
                                   a_posfilepackageprogress, a_bDump);
}

// The request belongs to the caller and is handed on by pointer; this object keeps no reference to
// it. The same request is what the other PackageData members take, so it carries the state between
// those calls.
EOSSTS COsFile::PackageDataInit(OsFilePackageRequest* a_posfilepackagerequest, bool a_bIncludeImages,
                                OsFilePackageCallback a_pfncallback, uint32_t a_u32User) {
  COsFileImpl* p = m_posfileimpl;
  COSIMPL_OR_RETURN(p, OS_LOG_ERROR, "m_posfileimpl is null...", OS_STS_FAIL);
  return OsFilePackageDataInit(a_posfilepackagerequest, a_bIncludeImages, a_pfncallback, a_u32User);
}

// The root follows the source directly here, but is the last argument of Package. The two final
// flags are both bool, so exchanging recurse and delete-sources would compile silently.
EOSSTS COsFile::PackageDataAddDirectory(OsFilePackageRequest* a_posfilepackagerequest, const char* a_szSource,
                                        const char* a_szRoot, bool a_bRecurse, bool a_bDeleteSources) {
  COsFileImpl* p = m_posfileimpl;
  COSIMPL_OR_RETURN(p, OS_LOG_ERROR, "m_posfileimpl is null...", OS_STS_FAIL);
  return OsFilePackageDataAddDirectory(a_posfilepackagerequest, a_szSource, a_szRoot, a_bRecurse, a_bDeleteSources);
}

// The status of the build is returned unchanged, and the request is not freed here; that stays a
// separate call to PackageDataFree.
EOSSTS COsFile::PackageDataBuild(OsFilePackageRequest* a_posfilepackagerequest, const char* a_szTarget,
                                 bool a_bOverwrite) {
  COsFileImpl* p = m_posfileimpl;
  COSIMPL_OR_RETURN(p, OS_LOG_ERROR, "m_posfileimpl is null...", OS_STS_FAIL);
  return OsFilePackageDataBuild(a_posfilepackagerequest, a_szTarget, a_bOverwrite);
}

void COsFile::PackageDataFree(OsFilePackageRequest* a_posfilepackagerequest) {
  COsFileImpl* p = m_posfileimpl;
  // No status argument is given because the method returns void. With a null implementation the
  // log entry is the only sign that the request was not passed on.
  COSIMPL_OR_RETURN(p, OS_LOG_ERROR, "m_posfileimpl is null...");
  OsFilePackageDataFree(a_posfilepackagerequest);
}
