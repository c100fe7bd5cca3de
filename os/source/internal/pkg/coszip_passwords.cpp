/*
 * Finds the scrambled material that belongs to a brand and a kind, and has PasswordFromMaterial
 * turn it into a zip password. MaterialFor looks first in the configured brand data, then falls
 * back to BrandMaterial, which tries the configuration and then the built-in defaults.
 * EntryPassword starts from a parsed package comment and writes to the caller's buffer, while
 * OsZipGetPassword returns a pointer to one static buffer, so a later call overwrites an earlier
 * result.
 */
#include "internal/pkg/coszip_passwords.h"

#include <cstring>

#include "internal/cfg/coscfg_tags.h"
#include "internal/core/cosstring_case.h"
#include "os_coscfg.h"
#include "os_cosglobals.h"
#include "os_cosstring.h"

namespace coszip {

namespace {

// The text of <element> in the configured brand data (CDATA unwrapped), or
// the empty text.
void BrandElement(const char* a_szElement, char* a_szOut, size_t a_sizeOut) {
  a_szOut[0] = 0;
  if (g_poscfg == nullptr) return;
  const char* szBrand = g_poscfg->GetBrandText(0);
  char szOpen[32];
  char szClose[32];
  SStrPrintf(szOpen, sizeof(szOpen), "<%s>", a_szElement);
  SStrPrintf(szClose, sizeof(szClose), "</%s>", a_szElement);
  // This is a plain text search: the first exact "<element>" counts, and a tag with attributes is
  // not found.
  const char* pchStart = szBrand ? std::strstr(szBrand, szOpen) : nullptr;
  if (pchStart == nullptr) return;
  pchStart += std::strlen(szOpen);
  const char* pchEnd = std::strstr(pchStart, szClose);
  if (pchEnd == nullptr) return;
  // At least 12 characters are needed so that the 9 of the opening and the 3 of the closing mark
  // cannot overlap.
  if (std::strncmp(pchStart, "<![CDATA[", 9) == 0 && pchEnd - pchStart >= 12 &&
      std::strncmp(pchEnd - 3, "]]>", 3) == 0) {
    pchStart += 9;
    pchEnd -= 3;
  }
  if (SStrNcpy(a_szOut, a_sizeOut, pchStart, size_t(pchEnd - pchStart)) != 0) a_szOut[0] = 0;
}

}  // namespace

const char* OwnBrand() {
  return g_poscfg != nullptr ? g_poscfg->Get(OS_CFGSECTION_BRAND, OS_CFGTAG_COMPANYNAMESHORT) : "";
}

void MaterialFor(const char* a_szKind, const char* a_szBrand, char* a_szOut, size_t a_sizeOut) {
  a_szOut[0] = 0;
  // The test for an empty brand matters without a configuration: OwnBrand is then empty too, and
  // the two would compare equal.
  if (a_szBrand[0] != 0 && cosstring::CompareNoCase(a_szBrand, OwnBrand()) == 0) {
    BrandElement(std::strcmp(a_szKind, "service") == 0 ? "slg" : "tlg", a_szOut, a_sizeOut);
  }
  if (a_szOut[0] == 0) SStrCpy(a_szOut, a_sizeOut, BrandMaterial(a_szBrand));
}

namespace {

char s_szPassword[kPasswordSize];

}  // namespace

char* PasswordBuffer() { return s_szPassword; }

const char* BrandMaterial(const char* a_szBrand) {
  // A null or unknown brand keeps the default tag.
  int32_t i32Tag = OS_CFGTAG_ZIPPASSWORDDEFAULT;
  if (a_szBrand != nullptr) {
    if (cosstring::CompareNoCase(a_szBrand, "Vorel") == 0) i32Tag = OS_CFGTAG_ZIPPASSWORDVOREL;
    if (cosstring::CompareNoCase(a_szBrand, "Corvel") == 0) i32Tag = OS_CFGTAG_ZIPPASSWORDCORVEL;
    if (cosstring::CompareNoCase(a_szBrand, "Mirabelt") == 0) i32Tag = OS_CFGTAG_ZIPPASSWORDMIRABELT;
  }
  if (g_poscfg != nullptr) {
    const char* sz = g_poscfg->Get(OS_CFGSECTION_MAIN, i32Tag);
    if (sz[0] != 0) return sz;
  }
  for (size_t i = 0; i < coscfg::s_sizeCfgTagDefaults; ++i) {
    const coscfg::CfgTagDefault& d = coscfg::s_acfgtagdefault[i];
    if (d.i32Section == OS_CFGSECTION_MAIN && d.i32Tag == i32Tag) return d.szDefault;
  }
  // PasswordFromMaterial refuses empty material, so this ends in no password.
  return "";
}

bool EntryPassword(const PackageComment& a_packagecomment, char* a_szOut, size_t a_sizeOut) {
  const bool bService = std::strcmp(a_packagecomment.szType, "5") == 0;
  if (!bService && std::strcmp(a_packagecomment.szType, "7") != 0) return false;
  const char* szKind = bService ? "service" : "trace";
  // Type "7" takes this installation's own brand and ignores the one in the comment.
  const char* szBrand = bService ? a_packagecomment.szBrand : OwnBrand();
  char szMaterial[512];
  MaterialFor(szKind, szBrand, szMaterial, sizeof(szMaterial));
  const bool bOk = PasswordFromMaterial(szKind, szBrand, szMaterial, a_szOut, a_sizeOut);
  std::memset(szMaterial, 0, sizeof(szMaterial));
  return bOk;
}

}  // namespace coszip

const char* OsZipGetPassword(const char* a_szKind, const char* a_szBrand, const char* a_szMaterial) {
  char* szOut = coszip::PasswordBuffer();
  szOut[0] = 0;
  if (a_szKind == nullptr || (std::strcmp(a_szKind, "service") != 0 && std::strcmp(a_szKind, "trace") != 0)) {
    return szOut;
  }
  // Both must be given to be used; if either is null, the other is ignored and the own brand is
  // looked up.
  if (a_szBrand != nullptr && a_szMaterial != nullptr) {
    coszip::PasswordFromMaterial(a_szKind, a_szBrand, a_szMaterial, szOut, coszip::kPasswordSize);
    return szOut;
  }
  char szBrand[128];
  SStrNcpy(szBrand, sizeof(szBrand), coszip::OwnBrand(), sizeof(szBrand) - 1);
  if (szBrand[0] == 0) return szOut;  // no brand data
  char szMaterial[512];
  coszip::MaterialFor(a_szKind, szBrand, szMaterial, sizeof(szMaterial));
  // The result is not checked because a failure leaves szOut empty, which is what the caller then
  // gets.
  coszip::PasswordFromMaterial(a_szKind, szBrand, szMaterial, szOut, coszip::kPasswordSize);
  std::memset(szMaterial, 0, sizeof(szMaterial));
  return szOut;
}
