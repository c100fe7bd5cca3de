/*
 * Looks up names and ids in lists that end with a null name, and masks secret values meant for the
 * log. A search by name answers 0 for not found, so an entry with id 0 would look missing. Masking
 * goes by the tag alone, whatever the section.
 */
#include <cctype>

#include "internal/cfg/coscfg_tags.h"

namespace coscfg {

bool CfgSameName(const char* a_sz1, const char* a_sz2) {
  const unsigned char* psz1 = reinterpret_cast<const unsigned char*>(a_sz1);
  const unsigned char* psz2 = reinterpret_cast<const unsigned char*>(a_sz2);
  // Stops at a difference or at the end of the first text; the comparison after it tells whether
  // both ended together.
  for (; *psz1 != 0 && std::tolower(*psz1) == std::tolower(*psz2); ++psz1, ++psz2) {}
  return std::tolower(*psz1) == std::tolower(*psz2);
}

int32_t CfgNamedIdFind(const OsCfgNamedId* a_posnamedid, const char* a_szName) {
  if (a_posnamedid == nullptr || a_szName == nullptr) {
    return 0;
  }
  for (const OsCfgNamedId* p = a_posnamedid; p->szName != nullptr; ++p) {
    if (CfgSameName(p->szName, a_szName)) {
      return p->i32Id;
    }
  }
  return 0;
}

// Unlike CfgNamedIdFind, this needs a list that is not null.
const char* CfgNamedIdName(const OsCfgNamedId* a_posnamedid, int32_t a_i32Id) {
  for (const OsCfgNamedId* p = a_posnamedid; p->szName != nullptr; ++p) {
    if (p->i32Id == a_i32Id) {
      return p->szName;
    }
  }
  return nullptr;
}

bool CfgIsSecretTag(int32_t a_i32Tag) {
  return (a_i32Tag >= OS_CFGTAG_PDFRASTERPFXPASSWORD00 && a_i32Tag <= OS_CFGTAG_PDFRASTERPFXPASSWORD03) ||
         (a_i32Tag >= OS_CFGTAG_ZIPPASSWORDVOREL && a_i32Tag <= OS_CFGTAG_ZIPPASSWORDDEFAULT) ||
         a_i32Tag == OS_CFGTAG_FORCEHTTPSCLIENTCERTIFICATE;  // may end in the key's pass phrase
}

const char* CfgValueForLog(int32_t a_i32Tag, const char* a_szValue) {
  if (a_szValue == nullptr) {
    return "";
  }
  // The mask has a fixed length, so it does not show the secret's length; an empty secret stays
  // visibly empty.
  if (CfgIsSecretTag(a_i32Tag) && a_szValue[0] != 0) {
    return "****";
  }
  return a_szValue;
}

}  // namespace coscfg
