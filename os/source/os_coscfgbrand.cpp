/*
 * Reads the marked-up brand text into fixed members of the configuration data and points the
 * Brand-section tags at those members. OsCfgBrandSet picks the source: a name from the environment
 * ends the work early, otherwise the resource text lands in m_szBrand and OsCfgBrandApply extracts
 * its elements. Because the tags hold pointers into the same data block, that block has to live as
 * long as the tags are read. The two COsCfg methods at the end format the brand and version texts
 * into process-wide buffers, so a later call overwrites what an earlier one returned.
 */
#include "os_coscfgbrand.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal/cfg/coscfg_impl.h"
#include "internal/core/cosstring_case.h"
#include "os_coscfg.h"
#include "os_coscfgenv.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosresource.h"

namespace {

// A value buffer of kTagDataMax + 1 bytes holds the longest accepted value with its terminator.
constexpr size_t kTagDataMax = 254;
// The maker's division, the product family of every brand.
const char s_szProductFamily[] = "Vorel Scan";

char s_szBrandText[2048];
char s_szVersion[32];

// The table keeps the pointer, not the text, so callers pass members of the same OsCfgData and
// never a local buffer.
void SetTag(OsCfgData* a_p, int32_t a_i32Tag, const char* a_sz) {
  a_p->OsCfgValueTable[OS_CFGSECTION_BRAND][a_i32Tag] = a_sz;
}

// Only a found, non-empty element changes its member and tag.
void TakeElement(OsCfgData* a_p, const char* a_szTag, char* a_szMember, size_t a_sizeMember, int32_t a_i32Tag) {
  // The value goes through a local buffer so that a missing or refused element leaves the member
  // with its earlier text.
  char szValue[kTagDataMax + 1];
  if (!OsCfgBrandGetTagData(a_p->m_szBrand, a_szTag, szValue, sizeof(szValue))) return;
  SStrNcpy(a_szMember, a_sizeMember, szValue, a_sizeMember - 1);
  SetTag(a_p, a_i32Tag, a_szMember);
}

// Base 0 accepts hexadecimal and octal forms: "0x1F" gives 31 and "010" gives 8. NULL, empty and
// non-numeric texts give 0.
long ToLong(const char* a_sz) { return std::strtol(a_sz ? a_sz : "", OsCfgGetEndPointer(), 0); }

}  // namespace

// The output is emptied before the other arguments are checked, so a false answer leaves an empty
// text whenever there is a buffer. The tag must match exactly: an opening tag with attributes is
// not found.
bool OsCfgBrandGetTagData(const char* a_szXml, const char* a_szTag, char* a_szValue, size_t a_sizeValue) {
  if (a_szValue == nullptr || a_sizeValue == 0) return false;
  a_szValue[0] = 0;
  if (a_szXml == nullptr || a_szTag == nullptr || a_szTag[0] == 0) return false;
  char szOpen[80];
  char szClose[80];
  // snprintf returns the length it needed, so a result of 80 or more means a cut tag. The closing
  // form is the longer one, with three extra characters, so names up to 76 characters pass.
  if (std::snprintf(szOpen, sizeof(szOpen), "<%s>", a_szTag) >= int(sizeof(szOpen)) ||
      std::snprintf(szClose, sizeof(szClose), "</%s>", a_szTag) >= int(sizeof(szClose))) {
    return false;
  }
  const char* szStart = std::strstr(a_szXml, szOpen);
  if (szStart == nullptr) return false;
  szStart += std::strlen(szOpen);
  const char* szEnd = nullptr;
  static const char szCdataOpen[] = "<![CDATA[";
  static const char szCdataClose[] = "]]>";
  // Inside CDATA the closing tag may appear as text: end after the wrapper.
  const char* szLead = szStart;
  while (*szLead == ' ' || *szLead == '\t' || *szLead == '\r' || *szLead == '\n') ++szLead;
  // Leading blanks are skipped for this test only; a plain value keeps them because szStart has
  // not moved.
  if (std::strncmp(szLead, szCdataOpen, sizeof(szCdataOpen) - 1) == 0) {
    const char* szData = szLead + sizeof(szCdataOpen) - 1;
    const char* szDataEnd = std::strstr(szData, szCdataClose);
    if (szDataEnd == nullptr) return false;
    // The closing tag must still follow the wrapper, but the value ends at "]]>". So
    // "<a><![CDATA[x</a>y]]></a>" gives "x</a>y".
    szEnd = std::strstr(szDataEnd, szClose);
    if (szEnd == nullptr) return false;
    szStart = szData;
    szEnd = szDataEnd;
  } else {
    szEnd = std::strstr(szStart, szClose);
    if (szEnd == nullptr) return false;
  }
  const size_t sizeText = size_t(szEnd - szStart);
  // An oversized value is refused rather than cut, so callers never store half a name or address.
  if (sizeText == 0 || sizeText > kTagDataMax || sizeText >= a_sizeValue) return false;
  std::memcpy(a_szValue, szStart, sizeText);
  a_szValue[sizeText] = 0;
  return true;
}

void OsCfgBrandApply(OsCfgData* a_p) {
  if (a_p == nullptr) return;
  char szValue[kTagDataMax + 1];
  // The product family is set only together with a company name; without that element both keep
  // their earlier values.
  if (OsCfgBrandGetTagData(a_p->m_szBrand, "companyname", szValue, sizeof(szValue))) {
    SStrNcpy(a_p->m_szCompanyName, sizeof(a_p->m_szCompanyName), szValue, sizeof(a_p->m_szCompanyName) - 1);
    SetTag(a_p, OS_CFGTAG_COMPANYNAME, a_p->m_szCompanyName);
    SStrCpy(a_p->m_szProductFamily, sizeof(a_p->m_szProductFamily), s_szProductFamily);
    SetTag(a_p, OS_CFGTAG_PRODUCTFAMILY, a_p->m_szProductFamily);
  }
  if (OsCfgBrandGetTagData(a_p->m_szBrand, "companynameshort", szValue, sizeof(szValue))) {
    SStrNcpy(a_p->m_szCompanyNameShort, sizeof(a_p->m_szCompanyNameShort), szValue,
             sizeof(a_p->m_szCompanyNameShort) - 1);
    SetTag(a_p, OS_CFGTAG_COMPANYNAMESHORT, a_p->m_szCompanyNameShort);
    // The root folder follows the short name, with "Vorel" in any letter case mapped to
    // "qxr_vorel". Without the element, the folder name set earlier stays.
    SStrCpy(
        a_p->m_szRootDirectory, sizeof(a_p->m_szRootDirectory),
        cosstring::CompareNoCase(a_p->m_szCompanyNameShort, "Vorel") == 0 ? "qxr_vorel" : a_p->m_szCompanyNameShort);
  }
  TakeElement(a_p, "copyright", a_p->m_szCopyright, sizeof(a_p->m_szCopyright), OS_CFGTAG_COPYRIGHT);
  TakeElement(a_p, "productname", a_p->m_szProductName, sizeof(a_p->m_szProductName), OS_CFGTAG_PRODUCTNAME);
  TakeElement(a_p, "urlcompany", a_p->m_szUrlCompany, sizeof(a_p->m_szUrlCompany), OS_CFGTAG_URLCOMPANY);
  TakeElement(a_p, "urlsupport", a_p->m_szUrlSupport, sizeof(a_p->m_szUrlSupport), OS_CFGTAG_URLSUPPORT);
  TakeElement(a_p, "urlsupportmodel", a_p->m_szUrlSupportModel, sizeof(a_p->m_szUrlSupportModel),
              OS_CFGTAG_URLSUPPORTMODEL);
  TakeElement(a_p, "macmfgidentity", a_p->m_szMacMfgIdentity, sizeof(a_p->m_szMacMfgIdentity),
              OS_CFGTAG_MACMFGIDENTITY);

  // The service name: the company name without blanks, dots and commas.
  size_t sizeOut = 0;
  // Seven characters are held back for "scanner", so at most 247 characters of the company name
  // are taken even if the member is larger.
  const size_t sizeMax = std::min<size_t>(kTagDataMax, sizeof(a_p->m_szServiceName) - 1) - (sizeof("scanner") - 1);
  // "Vorel Scan, Inc." becomes "vorelscaninc" and, with the suffix, "vorelscanincscanner". An
  // empty company name leaves just "scanner".
  for (const char* sz = a_p->m_szCompanyName; *sz != 0 && sizeOut < sizeMax; ++sz) {
    if (*sz == ' ' || *sz == '.' || *sz == ',') continue;
    // The cast matters: tolower is undefined for negative values, which a plain char above 0x7f
    // can have.
    a_p->m_szServiceName[sizeOut++] = char(std::tolower(static_cast<unsigned char>(*sz)));
  }
  a_p->m_szServiceName[sizeOut] = 0;
  SStrCat(a_p->m_szServiceName, sizeof(a_p->m_szServiceName), "scanner");
  SetTag(a_p, OS_CFGTAG_SERVICENAME, a_p->m_szServiceName);

  TakeElement(a_p, "defaultlanguage", a_p->m_szDefaultLanguageOnNoMatch, sizeof(a_p->m_szDefaultLanguageOnNoMatch),
              OS_CFGTAG_DEFAULTLANGUAGEONNOMATCH);
  TakeElement(a_p, "supportedlanguages", a_p->m_szSupportedLanguages, sizeof(a_p->m_szSupportedLanguages),
              OS_CFGTAG_SUPPORTEDLANGUAGES);
  TakeElement(a_p, "qimtitle", a_p->m_szQimTitle, sizeof(a_p->m_szQimTitle), OS_CFGTAG_QIMTITLE);
}

void OsCfgBrandSet(OsCfgData* a_p) {
  if (a_p == nullptr) return;
  a_p->m_szRootDirectory[0] = 0;
  if (GetEnv("QXR_COMPANYNAMESHORT", nullptr, sizeof(a_p->m_szRootDirectory), a_p->m_szRootDirectory, false) ==
          OS_STS_SUCCESS &&
      a_p->m_szRootDirectory[0] != 0) {
    // One environment text serves as root folder, company name and short name.
    SStrNcpy(a_p->m_szCompanyName, sizeof(a_p->m_szCompanyName), a_p->m_szRootDirectory,
             sizeof(a_p->m_szCompanyName) - 1);
    SStrNcpy(a_p->m_szCompanyNameShort, sizeof(a_p->m_szCompanyNameShort), a_p->m_szRootDirectory,
             sizeof(a_p->m_szCompanyNameShort) - 1);
    SetTag(a_p, OS_CFGTAG_COMPANYNAME, a_p->m_szCompanyName);
    SetTag(a_p, OS_CFGTAG_COMPANYNAMESHORT, a_p->m_szCompanyNameShort);
    // The resource is not opened on this path, so m_szBrand and the remaining brand tags keep what
    // they held.
    return;
  }
  // Set before the resource is tried, so every failure below still leaves a usable folder name.
  SStrCpy(a_p->m_szRootDirectory, sizeof(a_p->m_szRootDirectory), "qxr_vorel");
  COsResource* posresource = OsMemNew(COsResource);
  if (posresource == nullptr) return;
  if (posresource->Open("OsResourceGetLocal", "BRAND", OS_RESOURCETYPE_RCDATA) != OS_STS_SUCCESS) {
    OsMemDelete(posresource);
    return;
  }
  size_t sizeCopy = posresource->GetSize();
  if (sizeCopy >= sizeof(a_p->m_szBrand)) {
    OSLOG(OS_LOG_ALWAYS, "m_szBrand too small...");
    sizeCopy = sizeof(a_p->m_szBrand) - 1;  // keeps the head of the text
  }
  // The bytes are copied while the resource is still open, and the terminator is added here
  // instead of being expected in the data.
  std::memcpy(a_p->m_szBrand, posresource->GetData(), sizeCopy);
  a_p->m_szBrand[sizeCopy] = 0;
  posresource->Close();
  OsMemDelete(posresource);
  OsCfgBrandApply(a_p);
}

// The test looks at the raw brand text but the answer comes from m_szCopyright, so OsCfgBrandApply
// must have run first.
bool OsCfgBrandGetCopyright(const OsCfgData* a_p, char* a_szOut, size_t a_sizeOut) {
  if (a_szOut == nullptr || a_sizeOut == 0) return false;
  a_szOut[0] = 0;
  if (a_p == nullptr || std::strstr(a_p->m_szBrand, "<copyright>") == nullptr) return false;
  SStrNcpy(a_szOut, a_sizeOut, a_p->m_szCopyright, a_sizeOut - 1);
  return true;
}

const char* COsCfg::GetBrandText(int32_t a_i32Indent) {
  if (m_poscfgimpl == nullptr || m_poscfgimpl->Data() == nullptr) return "";
  const char* szBrand = m_poscfgimpl->Data()->m_szBrand;
  if (a_i32Indent == 0) return szBrand;
  // A negative indent adds no tabs but still goes through the line loop, so blank lines are
  // dropped, unlike with 0.
  const int iIndent = a_i32Indent < 0 ? 0 : int(a_i32Indent);
  size_t sizeUsed = 0;
  s_szBrandText[0] = 0;
  const char* sz = szBrand;
  while (*sz != 0) {
    const char* szLine = sz;
    while (*sz != 0 && *sz != '\r' && *sz != '\n') ++sz;
    const int iLine = int(sz - szLine);
    while (*sz == '\r' || *sz == '\n') ++sz;
    if (iLine == 0) continue;
    // The precision limits the tabs and the width pads on the left: indent 2 gives two tabs,
    // indent 6 gives two spaces and then the four tabs available.
    const int iWritten = std::snprintf(s_szBrandText + sizeUsed, sizeof(s_szBrandText) - sizeUsed, "%*.*s%.*s\n",
                                       iIndent, iIndent, "\t\t\t\t", iLine, szLine);
    if (iWritten < 0 || size_t(iWritten) >= sizeof(s_szBrandText) - sizeUsed) {
      s_szBrandText[sizeUsed] = 0;  // whole lines only
      break;
    }
    sizeUsed += size_t(iWritten);
  }
  return s_szBrandText;
}

const char* COsCfg::GetVersionResource() {
  s_szVersion[0] = 0;
  if (m_poscfgimpl == nullptr || m_poscfgimpl->Data() == nullptr) return s_szVersion;
  // With overridden version tags the resource is not even asked, so the override always wins.
  if (!m_poscfgimpl->Data()->m_bVersionOverridden &&
      OsResourceGet("OsResourceGetLocal", s_szVersion, sizeof(s_szVersion), "VERSION", true) == OS_STS_SUCCESS) {
    return s_szVersion;
  }
  // An unset tag reads as empty text, which ToLong turns into 0.
  OsVersionFormatFields(s_szVersion, sizeof(s_szVersion), true,
                        int32_t(ToLong(Get(OS_CFGSECTION_MAIN, OS_CFGTAG_VERSION_MAJORNUM))),
                        int32_t(ToLong(Get(OS_CFGSECTION_MAIN, OS_CFGTAG_VERSION_MINORNUM))),
                        int32_t(ToLong(Get(OS_CFGSECTION_MAIN, OS_CFGTAG_VERSION_PATCHNUM))),
                        int32_t(ToLong(Get(OS_CFGSECTION_MAIN, OS_CFGTAG_VERSION_BUILDNUM))));
  return s_szVersion;
}
